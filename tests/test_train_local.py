"""The main job, examples/train_local.py, run as a user runs it: a subprocess."""

import importlib.util
import json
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


def run_example(tmp_path, *args):
    return subprocess.run([sys.executable, str(SCRIPT), *args, "--runs-dir", str(tmp_path)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)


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
