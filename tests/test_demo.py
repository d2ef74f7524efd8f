"""The demonstration launcher as a user meets it."""
import os
import subprocess
import sys

import pytest


def launch(*args, **env):
    return subprocess.run([sys.executable, "-m", "vantor.demo", *args], capture_output=True, text=True,
                          cwd="/", timeout=120, env=dict(os.environ, **env))


@pytest.mark.parametrize("args, code, expected", [
    (["nothing"], 2, "error: no demonstration named 'nothing'; the demonstrations are:\n  jobfan "),
    ([], 2, "error: the following arguments are required: name"),
    (["--help"], 0, "Runs the demonstration of one of vantor's modules"),
])
def test_usage(args, code, expected):
    done = launch(*args)
    assert done.returncode == code
    text = done.stdout if code == 0 else done.stderr
    assert expected in text
    if code:
        assert "shapememo" in text and "lotrunner" in text or not args


def test_failed_demonstration_ends_with_one_line():
    # Nothing listens on port 9: every submission fails, after its retries.
    done = launch("jobfan", IONQ_BASE_URL="http://127.0.0.1:9/v0.4")
    assert done.returncode == 1 and done.stdout == ""
    lines = done.stderr.splitlines()
    assert lines[-1].startswith("vantor.demo: the jobfan demonstration failed: Cannot connect to host 127.0.0.1:9")
    assert "Traceback" not in done.stderr
    assert any(line.startswith("ERROR:__main__:Submission failed after 3 attempts") for line in lines)
