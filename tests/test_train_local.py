"""The main job, examples/train_local.py: run as a user runs it, in a subprocess, and its run folders."""

import errno
import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "examples" / "train_local.py"


@pytest.fixture(scope="module")
def script():
    spec = importlib.util.spec_from_file_location("train_local", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_example(tmp_path, *args, runs_dir=None):
    runs_dir = tmp_path if runs_dir is None else runs_dir
    return subprocess.run([sys.executable, str(SCRIPT), *args, "--runs-dir", str(runs_dir)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)


def assert_usage_error(out, error):
    """argparse's refusal: exit status 2, the usage, then one error line; no traceback."""
    assert out.returncode == 2 and out.stdout == ""
    *usage, last = out.stderr.splitlines()
    assert usage[0].startswith("usage: train_local.py ") and all(line.startswith(" ") for line in usage[1:])
    assert last == f"train_local.py: error: {error}"


def test_main_job_example(tmp_path):
    out = run_example(tmp_path, "--epochs", "5")
    assert out.returncode == 0, out.stderr
    losses = [float(line.split("Loss=")[1].split(",")[0]) for line in out.stderr.splitlines()
              if "vantor.ml.fitloop INFO Epoch" in line and "/5:" in line]
    assert len(losses) == 5 and losses[-1] < 0.5 * losses[0]
    folder = Path(out.stdout.splitlines()[0].split("Run folder: ")[1])
    assert folder.parent == tmp_path.resolve()
    assert sorted(p.name for p in (folder / "checkpoints").iterdir()) == ["checkpoint_epoch_4.json"]
    checkpoint = json.loads((folder / "checkpoints" / "checkpoint_epoch_4.json").read_text())
    assert checkpoint["config"]["batch_size"] == 8
    # every batch and every epoch is in the metric files (48 samples in batches of 8)
    metrics = folder / "metrics"
    batches = json.loads((metrics / "batch_metrics.json").read_text())
    epochs = json.loads((metrics / "epoch_metrics.json").read_text())
    stats = json.loads((metrics / "statistics.json").read_text())
    assert len(batches) == 30 and [e["epoch"] for e in epochs] == [0, 1, 2, 3, 4]
    assert stats["total_batches"] == 30 and stats["total_epochs"] == 5
    assert "Batches: 30 over 5 epochs" in out.stderr and "against a baseline of 96 (reduction factor" in out.stderr
    assert [line.split(":")[0].strip() for line in out.stdout.splitlines()[1:]] == ["checkpoints", "metrics"]


@pytest.mark.parametrize("epochs", ["0", "-3"])
def test_main_job_refuses_fewer_than_one_epoch(tmp_path, epochs):
    out = run_example(tmp_path, "--epochs", epochs)
    assert out.returncode == 2 and out.stdout == ""
    assert f"argument --epochs: at least one epoch is needed, not {int(epochs)}" in out.stderr
    assert list(tmp_path.iterdir()) == []



def test_main_job_prints_only_folders_that_exist(tmp_path):
    out = run_example(tmp_path, "--epochs", "2")  # fewer epochs than the checkpoint interval
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert [line.split(":")[0].strip() for line in lines[1:]] == ["metrics"]
    assert not (Path(lines[0].split("Run folder: ")[1]) / "checkpoints").exists()


@pytest.mark.parametrize("flag, value, error", [
    ("--seed", "-1", "a seed is 0 or more, not -1"),           # numpy's generators refuse it mid-run
    ("--epochs", "1.5", "a whole number is needed, not '1.5'"),   # not argparse's name of the check
])
def test_main_job_refuses_a_number_it_cannot_use(tmp_path, flag, value, error):
    out = run_example(tmp_path, flag, value)
    assert_usage_error(out, f"argument {flag}: {error}")
    assert list(tmp_path.iterdir()) == []


def test_main_job_interrupted_says_so_in_one_line(tmp_path):
    # as Ctrl-C does: SIGINT once training is under way
    proc = subprocess.Popen([sys.executable, str(SCRIPT), "--runs-dir", str(tmp_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    for line in proc.stderr:
        if "Epoch 0, Batch 3:" in line:
            proc.send_signal(signal.SIGINT)
            break
    out, err = proc.communicate(timeout=300)
    (folder,) = tmp_path.iterdir()
    assert proc.returncode == 130 and out == ""
    assert "Traceback" not in err and err.splitlines()[-1] == (
        f"Interrupted; what the run saved so far is in {folder.resolve()}")
    assert (folder / "metrics" / "batch_metrics.json").exists()


def test_runs_in_the_same_second_get_folders_of_their_own(script, tmp_path):
    second = time.localtime(1_700_000_000)
    runs = tmp_path / "runs" / "nested"                  # made with its parents
    first = script.make_run_folder(runs, second)
    # several at once, as concurrent runs would: each claims a name atomically
    made, start = [], threading.Barrier(6)

    def claim():
        start.wait()
        made.append(script.make_run_folder(runs, second))

    threads = [threading.Thread(target=claim) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    later = script.make_run_folder(runs, time.localtime(1_700_000_001))
    folders = [first, *made, later]
    assert all(f.is_dir() and f.parent == runs for f in folders)
    assert len(set(folders)) == 8 and sorted(runs.iterdir()) == sorted(folders)
    # the time comes first, so names sort by time; a later run of the same second sorts after
    stamp = time.strftime("train_local_%Y%m%d_%H%M%S", second)
    assert sorted(f.name for f in folders) == [stamp, *(f"{stamp}_{n:03d}" for n in range(2, 8)), later.name]
    assert first.name == stamp


def a_file(tmp):
    (tmp / "notes.txt").write_text("kept\n")
    return tmp / "notes.txt"


def read_only_folder(tmp):
    folder = tmp / "locked"
    folder.mkdir(mode=0o555)
    try:
        (folder / "probe").mkdir()
    except PermissionError:
        return folder
    pytest.skip("permission bits do not stop this user (root); the /proc cases cover a folder that refuses root")


NOT_ON_LINUX = pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs Linux's /proc")


CANNOT = "cannot make a run folder in '{}': "


@pytest.mark.parametrize("runs_dir, error", [
    pytest.param(a_file, CANNOT + "it exists and is not a folder", id="a file"),
    pytest.param(lambda tmp: a_file(tmp) / "runs", CANNOT + os.strerror(errno.ENOTDIR), id="under a file"),
    pytest.param(read_only_folder, CANNOT + os.strerror(errno.EACCES), id="read-only folder"),
    # /proc is a folder that takes no new entry, even from root
    pytest.param(lambda tmp: Path("/proc"), CANNOT + os.strerror(errno.ENOENT), id="/proc", marks=NOT_ON_LINUX),
    pytest.param(lambda tmp: Path("/proc/vantor/runs"), CANNOT + os.strerror(errno.ENOENT), id="under /proc",
                 marks=NOT_ON_LINUX),
    # refused, rather than taken as the current folder (the subprocess's is tmp_path)
    pytest.param(lambda tmp: "", "an empty path names no folder", id="empty"),
])
def test_main_job_refuses_a_runs_dir_it_cannot_write(tmp_path, runs_dir, error):
    runs_dir = runs_dir(tmp_path)
    before = sorted(tmp_path.rglob("*"))
    out = run_example(tmp_path, "--epochs", "1", runs_dir=runs_dir)
    assert_usage_error(out, "argument --runs-dir: " + error.format(runs_dir))
    assert sorted(tmp_path.rglob("*")) == before         # nothing made, nothing trained


def test_main_job_help_gives_each_flag_and_its_default(tmp_path):
    out = subprocess.run([sys.executable, str(SCRIPT), "--help"], capture_output=True, text=True,
                         cwd=tmp_path, env={**os.environ, "COLUMNS": "200"}, timeout=60)
    assert out.returncode == 0
    defaults = {line.split()[0]: re.search(r" \S.* \(default: (.*)\)$", line)
                for line in out.stdout.splitlines() if line.startswith("  --")}
    assert {flag: m and m[1] for flag, m in defaults.items()} == {
        "--epochs": "15", "--seed": "7", "--runs-dir": "runs"}


# Runs the script as __main__ and, once the trainer logs a line that starts with
# the given text ("" for at once), makes one fault of the environment.
LAUNCHER = '''\
import logging, os, resource, runpy, signal, sys
from pathlib import Path

script, trigger, fault, *args = sys.argv[1:]
runs = Path(args[args.index("--runs-dir") + 1])


def limit_file_size():
    # Writes past 200 bytes fail with EFBIG from here on (a checkpoint takes
    # about 2 kB): a real failed write, as a full disk gives, even for root.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (200, resource.RLIM_INFINITY))


def move_run_folder():
    # moved away, what it holds kept, and a file put where it was
    (run,) = runs.iterdir()
    run.rename(run.with_name(run.name + ".moved"))
    run.write_text("")


def validation_opens_a_missing_file():
    from vantor.ml.fitloop import Fitloop

    async def validate(self, model, loader):
        return open(runs / "missing.json")
    Fitloop.validate = validate


class Trigger(logging.Handler):
    fired = False

    def emit(self, record):
        if not self.fired and record.getMessage().startswith(trigger):
            self.fired = True
            globals()[fault]()


if trigger:
    logging.getLogger("vantor.ml.fitloop").addHandler(Trigger())
else:
    globals()[fault]()
sys.argv = [script, *args]
runpy.run_path(script, run_name="__main__")
'''


def run_with_fault(tmp_path, trigger, fault):
    launcher = tmp_path / "train_local_launcher.py"
    launcher.write_text(LAUNCHER)
    return subprocess.run([sys.executable, str(launcher), str(SCRIPT), trigger, fault,
                           "--epochs", "10", "--runs-dir", str(tmp_path / "runs")],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)


@pytest.mark.parametrize("trigger, fault, epoch, reason, checkpoints, batches", [
    # the second checkpoint's write fails; the first stays
    pytest.param("Saved checkpoint to ", "limit_file_size", 9, "File too large", [4], 30,
                 id="writes refused after the first checkpoint"),
    # the save's mkdir fails before the first checkpoint
    pytest.param("Epoch 2/", "move_run_folder", 4, "Not a directory", [], 18,
                 id="run folder replaced by a file"),
])
def test_main_job_stops_in_one_line_when_a_checkpoint_cannot_be_saved(tmp_path, trigger, fault, epoch, reason,
                                                                       checkpoints, batches):
    out = run_with_fault(tmp_path, trigger, fault)
    runs = tmp_path / "runs"
    (folder,) = (p for p in runs.iterdir() if not p.name.endswith(".moved"))
    assert out.returncode == 1 and out.stdout == ""
    assert "Traceback" not in out.stderr and out.stderr.splitlines()[-1] == (
        f"Stopped: the checkpoint of epoch {epoch} could not be saved ({reason}); "
        f"what the run saved so far is in {folder.resolve()}")
    # the metric saves failed too, were logged, and the run went on to the checkpoint
    assert "ERROR Error saving metrics: [Errno" in out.stderr
    # what was saved before the fault is whole, and no temporary file is left
    files = [p for p in runs.rglob("*") if p.is_file()]
    assert [p for p in files if p.name.endswith(".tmp")] == []
    saved = {p.relative_to(runs).as_posix().split("/", 1)[1]: json.loads(p.read_text())
             for p in files if p.suffix == ".json"}
    assert sorted(saved) == [*(f"checkpoints/checkpoint_epoch_{e}.json" for e in checkpoints),
                             "metrics/batch_metrics.json", "metrics/epoch_metrics.json", "metrics/statistics.json"]
    assert len(saved["metrics/batch_metrics.json"]) == saved["metrics/statistics.json"]["total_batches"] == batches
    assert [saved[f"checkpoints/checkpoint_epoch_{e}.json"]["epoch"] for e in checkpoints] == checkpoints


def test_main_job_shows_the_traceback_of_any_other_os_error(tmp_path):
    out = run_with_fault(tmp_path, "", "validation_opens_a_missing_file")
    assert out.returncode == 1 and "Traceback" in out.stderr
    assert out.stderr.splitlines()[-1].startswith("FileNotFoundError: [Errno 2] No such file or directory: ")
