"""The typed stubs: written from the rows, and true to the built modules."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import stubgen  # noqa: E402


@pytest.mark.parametrize("name", stubgen.available())
def test_committed_stub_is_what_the_rows_give(name):
    committed = stubgen.path_of(name)
    assert committed.exists(), f"no stub for {name}: run tools/stubgen.py"
    assert committed.read_text() == stubgen.Stub(name).text(), f"{committed} is stale: run tools/stubgen.py"


def test_stubtest_finds_the_stubs_true_to_the_modules(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", *stubgen.available()],
                          capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]


def test_package_is_marked_typed():
    import vantor
    assert (pathlib.Path(vantor.__file__).parent / "py.typed").exists()
