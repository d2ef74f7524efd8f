"""The demonstration launcher as a user meets it."""
import argparse
import asyncio
import inspect
import os
import subprocess
import sys

import pytest

from support.interp import raised
from support.ionq_server import ECHOES
from support.key_walk import marker
from vantor.ml import jobfan, lotrunner
from vantor.ml.jobfan import Jobfan


def launch(*args, **env):
    return subprocess.run([sys.executable, "-m", "vantor.demo", *args], capture_output=True, text=True,
                          cwd="/", timeout=120, env=dict(os.environ, **env))


def argparse_refusal(args):
    """argparse's own refusal of args by a parser of one positional argument, `name`."""
    class Refusing(argparse.ArgumentParser):
        def error(self, message):
            raise LookupError(message)

    p = Refusing()
    p.add_argument("name")
    return raised(p.parse_args, args)[1]


@pytest.mark.parametrize("args, code, expected", [
    (["nothing"], 2, "error: no demonstration named 'nothing'; the demonstrations are:\n  jobfan "),
    ([], 2, "error: " + argparse_refusal([])),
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


@pytest.mark.parametrize("value, problem", [
    ("{addr}", "has no http:// or https:// in front"),
    ("ftp://{addr}", "has the scheme 'ftp'"),
    ("http:{addr}", "has no host"),
    ("https:///v0.4", "has no host"),
    ("http://[::1/v0.4", "does not parse (Invalid IPv6 URL)"),
], ids=["no-scheme", "ftp", "no-slashes", "no-host", "unparsable"])
@pytest.mark.parametrize("name", ["jobfan", "lotrunner"])
async def test_base_url_that_is_no_http_url_stops_before_any_request(server, name, value, problem):
    value = value.format(addr=server.base_url.split("://", 1)[1])
    env = dict(os.environ, IONQ_BASE_URL=value, IONQ_API_KEY="demo-key-5")
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "vantor.demo", name,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env, cwd="/")
    out, err = await asyncio.wait_for(proc.communicate(), 120)
    assert proc.returncode == 1 and out == b""
    assert err.decode().splitlines() == [
        f"vantor.demo: the {name} demonstration failed: IONQ_BASE_URL must be an http or https URL with a host,"
        f" such as http://127.0.0.1:8080/v0.4; {value!r} {problem}"]
    assert server.requests == []


class Stop(Exception):
    """Ends a demonstration where its session would open."""


@pytest.mark.parametrize("value", [None, ""], ids=["unset", "empty"])
async def test_empty_base_url_counts_as_unset(monkeypatch, value):
    if value is None:
        monkeypatch.delenv("IONQ_BASE_URL", raising=False)
    else:
        monkeypatch.setenv("IONQ_BASE_URL", value)
    addresses = []

    class Stopped(Jobfan):
        async def _ensure_session(self):
            addresses.append(self.base_url)
            raise Stop

    monkeypatch.setattr(jobfan, "Jobfan", Stopped)
    monkeypatch.setattr(lotrunner, "Jobfan", Stopped)
    with pytest.raises(Stop):
        await jobfan.example_batch_submission()
    with pytest.raises(Stop):
        await lotrunner.example_v3_4_execution()
    default = inspect.signature(Jobfan).parameters["base_url"].default
    assert addresses == [default, default] and default.startswith("https://")


async def demonstration(name, server, key):
    """(exit status, standard output, standard error as text) of the demonstration run against the
    local server with the key, as a program of its own."""
    env = dict(os.environ, IONQ_BASE_URL=server.base_url, IONQ_API_KEY=key)
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "vantor.demo", name,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env, cwd="/")
    out, err = await asyncio.wait_for(proc.communicate(), 120)
    return proc.returncode, out, err.decode("utf-8", "backslashreplace")

@pytest.mark.parametrize("name", ["jobfan", "lotrunner"])
async def test_a_server_quoting_the_key_back_shows_it_nowhere(server, name):
    # Every submission is refused with the Authorization header quoted back in the reason phrase:
    # the demonstration fails, and neither its log nor its last line shows the key.
    key = "demo-clé-Kq3Zt\u200b"
    server.fault(method="POST", times=1000, **ECHOES["reason"][0])
    code, out, text = await demonstration(name, server, key)
    assert code == 1 and out == b""
    assert text.splitlines()[-1].startswith(f"vantor.demo: the {name} demonstration failed: ")
    assert "<redacted>" in text and marker(key) not in text
    assert {r.headers["Authorization"] for r in server.of("POST")} == {"Bearer " + key}


@pytest.mark.parametrize("name", ["jobfan", "lotrunner"])
async def test_a_job_id_quoting_the_key_shows_it_nowhere(server, name):
    # The server names every job after the key, as sent, and fails the first poll of one: the
    # demonstration completes, and the error line it logs about that job shows no key.
    key = "demo-Kq3Zt-pin"
    server.id_for = lambda n, body: f"{key}-{n}"
    server.fault("status", method="GET", job=f"{key}-0", status=500)
    code, out, text = await demonstration(name, server, key)
    assert code == 0 and out == b"", text
    assert "Error polling job <redacted>-0: " in text and "Completed 20 circuits" in text
    assert marker(key) not in text

