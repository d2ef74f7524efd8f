import collections
import dataclasses
import errno
import gc
import json
import logging
import math
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

from support.interp import float_error, raised
from vantor.ml.statledger import BatchMetrics, EpochMetrics, Statledger

LOGGER = "vantor.ml.statledger"
FILES = ("batch_metrics.json", "epoch_metrics.json", "statistics.json")
STAT_KEYS = [
    "total_batches", "total_epochs", "total_circuits", "total_time_ms", "total_runtime_s",
    "final_loss", "min_loss", "max_loss", "avg_loss", "avg_batch_time_ms", "total_batch_time_s",
    "avg_circuits_per_batch", "circuits_per_second", "ms_per_circuit",
]


def batch(led, loss=0.5, n_circuits=4, time_ms=10.0, epoch=0, idx=0, **kw):
    led.log_batch(idx, epoch, loss, 0.1, n_circuits, time_ms, 0.01, **kw)


def dumped(records):
    return json.dumps([dataclasses.asdict(r) for r in records], indent=2)


def read(d, name):
    return (d / name).read_text()


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


# ------------------------------------------------------------------ records


def test_records_are_plain_value_records():
    names = [f.name for f in dataclasses.fields(BatchMetrics)]
    assert names == ["batch_idx", "epoch", "loss", "gradient_norm", "n_circuits", "time_ms",
                     "learning_rate", "timestamp", "cache_hit_rate", "method_used", "param_variance"]
    assert [f.name for f in dataclasses.fields(EpochMetrics)] == [
        "epoch", "avg_loss", "min_loss", "max_loss", "total_time_ms", "total_circuits",
        "avg_gradient_norm", "timestamp", "cache_hit_rate"]
    a = BatchMetrics(1, 2, 0.5, 0.1, 3, 4.0, 0.01, 9.0)
    b = BatchMetrics(batch_idx=1, epoch=2, loss=0.5, gradient_norm=0.1, n_circuits=3,
                     time_ms=4.0, learning_rate=0.01, timestamp=9.0)
    assert a == b and a.cache_hit_rate is None and a.method_used is None and a.param_variance is None
    b.loss = "stored as given"
    assert a != b
    assert BatchMetrics.__module__ == EpochMetrics.__module__ == LOGGER
    with pytest.raises(TypeError):
        EpochMetrics(0, 1.0)


# ------------------------------------------------------------------ construction


@pytest.mark.parametrize("log_dir", [None, ""])
def test_without_directory_nothing_is_written(tmp_path, monkeypatch, caplog, log_dir):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    monkeypatch.chdir(tmp_path)
    led = Statledger(log_dir, 1)
    assert led.log_dir is None
    batch(led)
    led.log_epoch(0)
    led._save_metrics()
    assert list(tmp_path.iterdir()) == []
    assert not any("aved" in m for m in messages(caplog, logging.DEBUG))
    assert messages(caplog, logging.INFO) == ["Epoch 0 completed: avg_loss=0.5000, time=0.01s, circuits=4"]


def test_construction_creates_nested_directory(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    target = tmp_path / "a" / "b" / "c"
    led = Statledger(str(target), save_interval=2.9)
    assert target.is_dir() and list(target.iterdir()) == []
    assert led.log_dir == target and isinstance(led.log_dir, pathlib.Path)
    assert messages(caplog, logging.INFO) == [f"Performance metrics will be saved to: {target}"]
    assert led.save_interval == 2 and type(led.save_interval) is int
    assert led.batch_metrics == led.epoch_metrics == led.current_epoch_batches == []
    assert type(led.batch_metrics) is list
    assert led.total_circuits_executed == 0 and type(led.total_circuits_executed) is int
    assert led.total_time_ms == 0.0 and type(led.total_time_ms) is float
    Statledger(str(target))  # an existing directory is fine
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        Statledger(str(tmp_path / "file" / "sub"))


def test_directory_name_not_valid_utf8(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    odd = os.fsdecode(bytes(tmp_path) + b"/caf\xff")
    s = Statledger(odd)
    s.log_batch(0, 0, 1.0, 0.5, 4, 10.0, 0.01)
    s.log_epoch(0)
    assert sorted(os.listdir(os.fsencode(odd))) == [b"batch_metrics.json", b"epoch_metrics.json",
                                                   b"statistics.json"]
    assert f"Performance metrics will be saved to: {odd}" in caplog.messages


def test_long_run_with_wide_floats(tmp_path):
    # Timestamps and other wide floats fill the writer's buffer at every
    # offset over a long run (this once overran it and crashed the process).
    import subprocess
    import textwrap
    script = textwrap.dedent(f"""
        import random
        from vantor.ml.statledger import Statledger
        r = random.Random(1); s = Statledger({str(tmp_path)!r}, save_interval=10)
        for epoch in range(700):
            for b in range(3):
                s.log_batch(b, epoch, r.random(), r.random(), 4, r.random() * 100, 0.01,
                            {{"hit_rate": r.random()}}, "spsa")
            s.log_epoch(epoch)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    batches = json.loads((tmp_path / "batch_metrics.json").read_text())
    assert len(batches) == 2100


def test_weak_references_and_subclasses_as_for_a_host_class():
    led = Statledger()
    ref = weakref.ref(led)
    assert ref() is led
    del led
    gc.collect()
    assert ref() is None

    class Sub(Statledger):
        def __init__(self, tag):
            super().__init__(None, 3)
            self.tag = tag

    sub = Sub("t")
    assert weakref.ref(sub)() is sub and (sub.tag, sub.save_interval) == ("t", 3)


def test_init_again_reruns_the_constructor(tmp_path, recwarn):
    led = Statledger(None, 4)
    batch(led)
    old = led.batch_metrics
    led.__init__(str(tmp_path / "d"), 5)
    assert (led.save_interval, led.log_dir) == (5, tmp_path / "d") and (tmp_path / "d").is_dir()
    assert led.batch_metrics == [] and led.batch_metrics is not old
    assert led.get_statistics() == {}
    Statledger.__init__(led)
    assert (led.save_interval, led.log_dir) == (10, None)
    with pytest.raises(TypeError, match="Argument 'save_interval' has incorrect type"):
        led.__init__(None, "x")
    assert led.save_interval == 10            # refused before any step
    batch(led)
    assert len(led.batch_metrics) == 1
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


class StrSub(str):
    pass


class DictSub(dict):
    pass


def _led():
    return Statledger()


def _full(**over):
    args = dict(batch_idx=0, epoch=0, loss=0.5, gradient_norm=0.1, n_circuits=1, time_ms=1.0,
                learning_rate=0.01)
    args.update(over)
    return args


def _msg(name, got, expected="int"):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("call, exc, text", [
    (lambda: Statledger(pathlib.Path("x")), TypeError, _msg("log_dir", "PosixPath", "str")),
    (lambda: Statledger(StrSub("x")), TypeError, _msg("log_dir", "StrSub", "str")),
    (lambda: Statledger(None, "3"), TypeError, _msg("save_interval", "str")),
    (lambda: Statledger(None, None), TypeError, _msg("save_interval", "NoneType")),
    (lambda: Statledger(None, float("nan")), ValueError, None),
    (lambda: Statledger(None, float("inf")), OverflowError, None),
    (lambda: _led().log_batch(**_full(batch_idx="1")), TypeError, _msg("batch_idx", "str")),
    (lambda: _led().log_batch(**_full(epoch=None)), TypeError, _msg("epoch", "NoneType")),
    (lambda: _led().log_batch(**_full(n_circuits=float("nan"))), ValueError, None),
    (lambda: _led().log_batch(**_full(loss="0.5")), TypeError, float_error("0.5")),
    (lambda: _led().log_batch(**_full(learning_rate=None)), TypeError, None),
    (lambda: _led().log_batch(**_full(cache_stats=[])), TypeError, _msg("cache_stats", "list", "dict")),
    (lambda: _led().log_batch(**_full(cache_stats=DictSub(hit_rate=1.0))), TypeError,
     _msg("cache_stats", "DictSub", "dict")),
    (lambda: _led().log_batch(**_full(cache_stats=collections.OrderedDict())), TypeError, None),
    (lambda: _led().log_batch(**_full(method_used=3)), TypeError, _msg("method_used", "int", "str")),
    (lambda: _led().log_batch(**_full(method_used=StrSub("spsa"))), TypeError, None),
    (lambda: _led().log_batch(0, 0, 0.5, 0.1, 1, 1.0), TypeError, None),
    (lambda: _led().log_epoch("1"), TypeError, _msg("epoch", "str")),
    (lambda: _led().log_epoch(), TypeError, None),
    (lambda: _led().estimate_speedup("96"), TypeError, _msg("baseline_circuits_per_batch", "str")),
    (lambda: _led().estimate_speedup(float("inf")), OverflowError, None),
    (lambda: _led().estimate_speedup(96, 1), TypeError, None),
    (lambda: _led().get_statistics(1), TypeError, None),
    (lambda: _led().reset(1), TypeError, None),
    (lambda: _led()._save_metrics(x=1), TypeError, None),
    (lambda: _led().get_convergence_data(1), TypeError, None),
    (lambda: _led().identify_bottlenecks(1), TypeError, None),
])
def test_argument_checks(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("bad", [
    dict(batch_idx="1"), dict(loss=object()), dict(cache_stats=DictSub()), dict(method_used=b"x"),
])
def test_rejected_batch_changes_nothing(bad):
    led = Statledger(None, 1)
    with pytest.raises(TypeError):
        led.log_batch(**_full(**bad))
    assert led.batch_metrics == led.current_epoch_batches == []
    assert led.total_circuits_executed == 0 and led.total_time_ms == 0.0


# ------------------------------------------------------------------ recording


def test_log_batch_converts_and_logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    led = Statledger()
    led.log_batch(4.7, -1.2, 1, 0.12345, 3.9, 45.678, 1, None, "spsa")
    rec = led.batch_metrics[0]
    assert (rec.batch_idx, rec.epoch, rec.n_circuits) == (4, -1, 3)
    assert all(type(v) is int for v in (rec.batch_idx, rec.epoch, rec.n_circuits))
    assert rec.loss == 1.0 and type(rec.loss) is float and type(rec.learning_rate) is float
    assert rec.method_used == "spsa" and rec.param_variance is None
    assert rec.cache_hit_rate is None
    assert messages(caplog, logging.DEBUG) == [
        "Batch 4 epoch -1: loss=1.0000, ||\u2207||=0.1235, circuits=3, time=45.68ms"]
    assert led.current_epoch_batches[0] is rec
    assert led.total_circuits_executed == 3 and led.total_time_ms == 45.678


def test_level_test_reads_truthiness_and_runs_once_per_message(caplog):
    # `if logger.isEnabledFor(level):` takes any truthy answer; the module asks
    # once, and logging.Logger.log once more, per message.
    caplog.set_level(logging.DEBUG)
    lg = logging.getLogger(LOGGER)
    asked = []

    def is_enabled_for(level):
        asked.append(level)
        return 1 if level == logging.DEBUG else 0

    lg.isEnabledFor = is_enabled_for
    try:
        led = Statledger()
        asked.clear()
        batch(led)
    finally:
        del lg.isEnabledFor
    assert messages(caplog, logging.DEBUG) == [
        "Batch 0 epoch 0: loss=0.5000, ||\u2207||=0.1000, circuits=4, time=10.00ms"]
    assert asked == [logging.DEBUG, logging.DEBUG]


@pytest.mark.parametrize("cache_stats, expected", [
    (None, None), ({}, None), ({"hits": 3}, None), ({"hit_rate": 0.0}, 0.0),
    ({"hit_rate": 1, "misses": 0}, 1), ({"hit_rate": "odd"}, "odd"),
])
def test_cache_hit_rate_is_read_unconverted(cache_stats, expected):
    led = Statledger()
    batch(led, cache_stats=cache_stats)
    got = led.batch_metrics[0].cache_hit_rate
    assert got == expected and type(got) is type(expected)


def test_log_epoch_aggregates_and_empties_the_buffer(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    led = Statledger(str(tmp_path), 100)
    batch(led, loss=0.5, n_circuits=3, time_ms=10.0, epoch=5, cache_stats={"hit_rate": None})
    batch(led, loss=0.25, n_circuits=4, time_ms=20.0, epoch=5, cache_stats={"hit_rate": 0.6})
    buffer = led.current_epoch_batches
    led.log_epoch(7)
    (rec,) = led.epoch_metrics
    assert (rec.epoch, rec.avg_loss, rec.min_loss, rec.max_loss) == (7, 0.375, 0.25, 0.5)
    assert rec.total_circuits == 7 and type(rec.total_circuits) is int
    assert rec.total_time_ms == 30.0 and rec.avg_gradient_norm == pytest.approx(0.1)
    assert rec.cache_hit_rate == 0.6
    assert led.current_epoch_batches == [] and buffer is led.current_epoch_batches
    assert len(led.batch_metrics) == 2
    assert messages(caplog, logging.INFO)[-1] == "Epoch 7 completed: avg_loss=0.3750, time=0.03s, circuits=7"
    # the save at the end of log_epoch writes the whole record
    assert read(tmp_path, "epoch_metrics.json") == dumped(led.epoch_metrics)

    batch(led)
    led.log_epoch(8)
    assert led.epoch_metrics[-1].cache_hit_rate is None


def test_log_epoch_without_batches_warns(tmp_path, caplog):
    led = Statledger(str(tmp_path))
    led.log_epoch(3)
    batch(led)
    led.log_epoch(4)
    led.log_epoch(5)
    assert messages(caplog, logging.WARNING) == ["No batches recorded for epoch 3",
                                                 "No batches recorded for epoch 5"]
    assert [e.epoch for e in led.epoch_metrics] == [4]


def test_log_epoch_failure_leaves_the_recorder_unchanged():
    led = Statledger()
    batch(led, cache_stats={"hit_rate": "x"})
    with pytest.raises(TypeError):
        led.log_epoch(0)
    assert led.epoch_metrics == [] and len(led.current_epoch_batches) == 1


# ------------------------------------------------------------------ save cadence


def saved_counts(led, d, n, **kw):
    """Batch count in the batch file after each of n more batches (None: no file)."""
    out = []
    for _ in range(n):
        batch(led, **kw)
        f = d / "batch_metrics.json"
        out.append(len(json.loads(f.read_text())) if f.exists() else None)
    return out


@pytest.mark.parametrize("interval, expected", [
    (1, [1, 2, 3, 4, 5, 6, 7]),
    (3, [None, None, 3, 3, 3, 6, 6]),
    (-3, [None, None, 3, 3, 3, 6, 6]),
])
def test_save_cadence_and_reset(tmp_path, interval, expected):
    led = Statledger(str(tmp_path), interval)
    assert saved_counts(led, tmp_path, 7) == expected
    led.log_epoch(0)  # always saves, whatever the interval
    assert len(json.loads(read(tmp_path, "batch_metrics.json"))) == 7
    led.reset()
    # reset writes nothing; the count starts again from the first batch after it
    assert len(json.loads(read(tmp_path, "batch_metrics.json"))) == 7
    after = saved_counts(led, tmp_path, abs(interval))
    assert after[-1] == abs(interval) and all(c == 7 for c in after[:-1])
    assert read(tmp_path, "epoch_metrics.json") == "[]"


def test_save_interval_zero_records_without_periodic_saves(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    led = Statledger(str(tmp_path), 0)
    for i in range(5):
        batch(led, idx=i)
    assert list(tmp_path.iterdir()) == []
    assert led.get_statistics()["total_batches"] == 5 and led.total_circuits_executed == 20
    assert len(messages(caplog, logging.DEBUG)) == 5
    led.log_epoch(0)
    assert read(tmp_path, "batch_metrics.json") == dumped(led.batch_metrics)
    assert messages(caplog, logging.DEBUG)[-1] == f"Saved metrics to {tmp_path}"


# ------------------------------------------------------------------ metric files


def test_empty_save(tmp_path):
    Statledger(str(tmp_path))._save_metrics()
    assert [read(tmp_path, f) for f in FILES] == ["[]", "[]", "{}"]


def check_statistics_file(led, d):
    text = read(d, "statistics.json")
    on_disk = json.loads(text)
    assert text == json.dumps(on_disk, indent=2)
    now = led.get_statistics()
    assert list(on_disk) == list(now)
    for k in ("total_runtime_s", "circuits_per_second"):  # these follow the clock
        on_disk[k] = now[k]
    assert json.dumps(on_disk) == json.dumps(now)


def test_files_match_json_dumps(tmp_path):
    led = Statledger(str(tmp_path), 1000)
    batch(led, loss=0.5, cache_stats={"hit_rate": 0.25}, method_used="spsa")
    batch(led, loss=float("nan"), method_used="m\u00e9thode \u2192 \U0001f600 \"q\" \\ \n\t")
    batch(led, loss=1e-7, time_ms=1e16, n_circuits=2**70, cache_stats={"hit_rate": 1})
    led.log_epoch(0)
    batch(led, loss=-0.0, time_ms=float("inf"), idx=-5)
    led._save_metrics()
    text = read(tmp_path, "batch_metrics.json")
    assert text == dumped(led.batch_metrics)
    assert '"loss": NaN' in text and '"param_variance": null' in text and "\\u00e9" in text
    assert read(tmp_path, "epoch_metrics.json") == dumped(led.epoch_metrics)
    check_statistics_file(led, tmp_path)


def test_doubles_are_written_as_repr(tmp_path):
    # Every magnitude and edge of the double format goes through the writer.
    rng = random.Random(1234)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(6000)]
    values += [rng.uniform(0, 500) for _ in range(2000)]
    values += [math.ldexp(1.0, e) for e in range(-1074, 1024, 7)]
    values += [5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308,
               1e-4, 9.999999999999999e-05, 1e16, 9999999999999998.0, 1e22, 1e23, 0.1, 0.3, 100.0,
               123456.789, 2.0**53 + 2, -1.5, 1e-320]
    values = [v for v in values if math.isfinite(v)]
    led = Statledger(str(tmp_path), 10**9)
    for i in range(0, len(values) - 3, 4):
        led.log_batch(i, 0, values[i], values[i + 1], 1, values[i + 2], values[i + 3])
    led._save_metrics()
    assert read(tmp_path, "batch_metrics.json") == dumped(led.batch_metrics)


def test_records_changed_by_the_caller_are_written_like_asdict(tmp_path, caplog):
    @dataclasses.dataclass
    class Inner:
        x: float
        tags: tuple

    led = Statledger(str(tmp_path))
    batch(led)
    batch(led)
    batch(led)
    led.batch_metrics[0].method_used = ["a", {"b": [1.5, None]}, ()]
    led.batch_metrics[1].method_used = Inner(0.5, (1, "y"))
    del led.batch_metrics[2].cache_hit_rate  # the class default shows through
    led.batch_metrics[2].extra = "ignored"
    led._save_metrics()
    assert read(tmp_path, "batch_metrics.json") == dumped(led.batch_metrics)

    led.batch_metrics.append(object())
    led._save_metrics()
    assert messages(caplog, logging.ERROR) == ["Error saving metrics: " + raised(dataclasses.asdict, object())[1]]


def test_long_file_written_in_pieces_replaces_the_old_one_only_whole(tmp_path, caplog):
    # A batch file of several hundred kilobytes goes to its temporary file in
    # pieces as it is made; a record failing after some pieces were written
    # leaves the previous file as it was and no temporary file behind.
    rng = random.Random(8)
    led = Statledger(str(tmp_path), 10**9)
    for i in range(2000):
        led.log_batch(i, i // 100, rng.random(), rng.random(), i, rng.uniform(1, 500), 0.01,
                      {"hit_rate": rng.random()} if i % 3 else None, "spsa" if i % 2 else None)
    led._save_metrics()
    whole = read(tmp_path, "batch_metrics.json")
    assert len(whole) > 600_000 and whole == dumped(led.batch_metrics)

    led.batch_metrics.append(object())
    led._save_metrics()
    assert messages(caplog, logging.ERROR) == ["Error saving metrics: " + raised(dataclasses.asdict, object())[1]]
    assert read(tmp_path, "batch_metrics.json") == whole
    assert sorted(os.listdir(tmp_path)) == sorted(FILES)


def test_removed_directory_logs_and_recovers(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    d = tmp_path / "logs"
    led = Statledger(str(d), 1)
    shutil.rmtree(d)
    batch(led)
    expected = FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(d / "batch_metrics.json"))
    assert messages(caplog, logging.ERROR) == [f"Error saving metrics: {expected}"]
    assert not any(m.startswith("Saved metrics") for m in messages(caplog, logging.DEBUG))
    assert len(led.batch_metrics) == 1
    d.mkdir()
    batch(led)
    assert read(d, "batch_metrics.json") == dumped(led.batch_metrics)
    assert messages(caplog, logging.DEBUG)[-2] == f"Saved metrics to {d}"


class FailingStats(Statledger):
    error = RuntimeError("boom")

    def get_statistics(self):
        raise self.error


def test_save_failure_in_statistics(tmp_path, caplog):
    led = FailingStats(str(tmp_path))
    batch(led)
    led._save_metrics()
    assert messages(caplog, logging.ERROR) == ["Error saving metrics: boom"]
    # the files before the failing step keep their new content
    assert read(tmp_path, "batch_metrics.json") == dumped(led.batch_metrics)
    assert read(tmp_path, "epoch_metrics.json") == "[]"
    assert not (tmp_path / "statistics.json").exists()
    led.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        led._save_metrics()


# ------------------------------------------------------------------ statistics


def test_fresh_and_reset_recorder():
    led = Statledger(None, 4)
    assert led.get_statistics() == {}
    assert repr(led) == "Statledger(batches=0, epochs=0, circuits=0, time=0.0s)"
    assert led  # no length or truth test of its own
    batch(led, n_circuits=3)
    batch(led, n_circuits=4)
    led.log_epoch(0)
    assert repr(led).startswith("Statledger(batches=2, epochs=1, circuits=7, time=")
    led.reset()
    assert led.get_statistics() == {}
    assert repr(led) == "Statledger(batches=0, epochs=0, circuits=0, time=0.0s)"
    assert led.save_interval == 4 and led.log_dir is None
    assert led.batch_metrics == led.epoch_metrics == led.current_epoch_batches == []
    batch(led, loss=0.7)
    batch(led, loss=0.3)
    assert led.get_statistics()["final_loss"] == 0.3


def test_statistics_map():
    led = Statledger()
    batch(led, loss=0.75, n_circuits=0, time_ms=12.5)
    s = led.get_statistics()
    assert list(s) == STAT_KEYS
    assert s["total_circuits"] == 0 and s["ms_per_circuit"] == 0 and type(s["ms_per_circuit"]) is int
    assert s["avg_circuits_per_batch"] == 0.0 and type(s["avg_circuits_per_batch"]) is float
    assert s["total_batch_time_s"] == 0.0125 and s["final_loss"] == 0.75
    assert s["total_runtime_s"] >= 0

    rng = random.Random(5)
    losses = [rng.random() for _ in range(999)]
    for loss in losses:
        batch(led, loss=loss, n_circuits=8)
    led.log_epoch(0)
    s = led.get_statistics()
    losses = [0.75] + losses
    assert s["total_batches"] == 1000 and s["total_epochs"] == 1 and s["total_circuits"] == 7992
    assert s["avg_loss"] == np.mean(losses) and s["min_loss"] == min(losses)
    assert s["max_loss"] == max(losses) and s["final_loss"] == losses[-1]
    assert s["ms_per_circuit"] == led.total_time_ms / 7992


@pytest.mark.parametrize("rates, expected", [
    ([None, 0.0, 0.5], 0.25), ([0.0], 0.0), ([None, None], "absent"),
])
def test_average_cache_hit_rate(rates, expected):
    led = Statledger()
    for r in rates:
        batch(led, cache_stats={"hit_rate": r})
    assert led.get_statistics().get("avg_cache_hit_rate", "absent") == expected


def test_nan_loss_spreads_to_the_loss_figures():
    led = Statledger()
    for loss in (0.5, float("nan"), 0.2):
        batch(led, loss=loss)
    s = led.get_statistics()
    assert all(math.isnan(s[k]) for k in ("min_loss", "max_loss", "avg_loss"))
    assert s["final_loss"] == 0.2


class Dropping:
    """A loss whose conversion empties the recorder's lists and the record's own fields."""

    def __init__(self, led):
        self.led = led

    def __float__(self):
        for rec in self.led.batch_metrics:
            vars(rec).clear()
        self.led.batch_metrics.clear()
        self.led.current_epoch_batches.clear()
        return 0.25


@pytest.mark.parametrize("step", ["get_statistics", "log_epoch"])
def test_fields_stay_held_while_a_conversion_drops_their_record(step):
    # The fields read before the conversion are not kept alive by anything
    # else once it has run (a wide int is freed at once, not pooled).
    led = Statledger()
    batch(led, n_circuits=10**30 + 1)
    batch(led)
    led.batch_metrics[0].loss = Dropping(led)
    if step == "get_statistics":
        s = led.get_statistics()
        assert (s["total_batches"], s["avg_loss"], s["avg_circuits_per_batch"]) == (1, 0.25, 1e30)
    else:
        led.log_epoch(0)
        (rec,) = led.epoch_metrics
        assert (rec.avg_loss, rec.total_circuits, rec.total_time_ms) == (0.25, 10**30 + 1, 10.0)


def test_fields_shadowed_on_the_record_class_are_read_through_it(tmp_path):
    # A property set on the record class wins over the value in the record,
    # as attribute access has it. Run apart: the class stays changed.
    code = textwrap.dedent(f"""
        import json, pathlib
        from vantor.ml.statledger import BatchMetrics, Statledger
        led = Statledger({str(tmp_path)!r})
        led.log_batch(0, 0, 0.5, 0.1, 4, 10.0, 0.01)
        led._save_metrics()
        before = led.get_statistics()["final_loss"]
        BatchMetrics.loss = property(lambda self: 2.0)
        after = led.get_statistics()["final_loss"]
        led._save_metrics()
        saved = json.loads((pathlib.Path({str(tmp_path)!r}) / "batch_metrics.json").read_text())
        print(before, after, saved[0]["loss"])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["0.5", "2.0", "2.0"]


# ------------------------------------------------------------------ analyses


def test_analyses_of_a_fresh_recorder():
    led = Statledger()
    assert led.get_convergence_data() == {
        "batch_losses": [], "batch_times": [], "batch_circuits": [], "gradient_norms": [],
        "epoch_avg_losses": [], "epoch_times": []}
    assert list(led.get_convergence_data()) == ["batch_losses", "batch_times", "batch_circuits",
                                                "gradient_norms", "epoch_avg_losses", "epoch_times"]
    assert led.identify_bottlenecks() == {} and led.estimate_speedup() == {}


def test_convergence_data():
    led = Statledger()
    batch(led, loss=0.5, time_ms=1.0, n_circuits=2)
    batch(led, loss=0.25, time_ms=3.0, n_circuits=4)
    led.log_epoch(0)
    assert led.get_convergence_data() == {
        "batch_losses": [0.5, 0.25], "batch_times": [1.0, 3.0], "batch_circuits": [2, 4],
        "gradient_norms": [0.1, 0.1], "epoch_avg_losses": [0.375], "epoch_times": [4.0]}


def test_bottlenecks_example():
    led = Statledger()
    for t, c in ((5.0, 2), (9.0, 0), (9.0, 3)):
        batch(led, time_ms=t, n_circuits=c, idx=42)
    b = led.identify_bottlenecks()
    assert b == {
        "slowest_batches": [
            {"batch_idx": 1, "time_ms": 9.0, "circuits": 0, "efficiency_ms_per_circuit": 0},
            {"batch_idx": 2, "time_ms": 9.0, "circuits": 3, "efficiency_ms_per_circuit": 3.0},
            {"batch_idx": 0, "time_ms": 5.0, "circuits": 2, "efficiency_ms_per_circuit": 2.5},
        ],
        "avg_ms_per_circuit": 5.5 / 3, "max_ms_per_circuit": 3.0, "min_ms_per_circuit": 0.0,
    }
    assert type(b["slowest_batches"][0]["efficiency_ms_per_circuit"]) is int
    assert type(b["min_ms_per_circuit"]) is float


@pytest.mark.parametrize("times, expected", [
    ([5.0, 9.0, 9.0, 1.0, 9.0, 7.0, 9.0], [1, 2, 4, 6, 5]),
    ([1.0, 2.0], [1, 0]),
    ([3.0, float("nan"), 4.0, 1.0], None),  # the interpreter's own ordering
])
def test_slowest_batches_order(times, expected):
    led = Statledger()
    batch(led)
    led.reset()
    for t in times:
        batch(led, time_ms=t, idx=100, epoch=3)
    got = [e["batch_idx"] for e in led.identify_bottlenecks()["slowest_batches"]]
    if expected is None:
        expected = sorted(range(len(times)), key=times.__getitem__, reverse=True)[:5]
    assert got == expected


def test_bottlenecks_without_circuits():
    led = Statledger()
    batch(led, n_circuits=0)
    batch(led, n_circuits=0)
    b = led.identify_bottlenecks()
    assert all(type(e["efficiency_ms_per_circuit"]) is int for e in b["slowest_batches"])
    assert type(b["max_ms_per_circuit"]) is int and type(b["min_ms_per_circuit"]) is int
    assert b["avg_ms_per_circuit"] == 0.0 and type(b["avg_ms_per_circuit"]) is float
    s = led.estimate_speedup()
    assert s["circuit_reduction_factor"] == math.inf and s["circuits_saved_per_batch"] == 96.0
    assert math.isnan(led.estimate_speedup(0)["circuit_reduction_factor"])


@pytest.mark.parametrize("baseline, expected", [
    ((), {"circuit_reduction_factor": 4.0, "estimated_time_speedup": 4.0, "avg_circuits_actual": 24.0,
          "avg_circuits_baseline": 96, "circuits_saved_per_batch": 72.0}),
    ((48.7,), {"circuit_reduction_factor": 2.0, "estimated_time_speedup": 2.0, "avg_circuits_actual": 24.0,
               "avg_circuits_baseline": 48, "circuits_saved_per_batch": 24.0}),
    ((12,), {"circuit_reduction_factor": 0.5, "estimated_time_speedup": 0.5, "avg_circuits_actual": 24.0,
             "avg_circuits_baseline": 12, "circuits_saved_per_batch": -12.0}),
])
def test_estimate_speedup(baseline, expected):
    led = Statledger()
    for _ in range(3):
        batch(led, n_circuits=24, time_ms=10.0)
    got = led.estimate_speedup(*baseline)
    assert got == expected and list(got) == list(expected)
    assert type(got["avg_circuits_baseline"]) is int
    led.reset()
    batch(led, n_circuits=24, time_ms=0.0)
    assert math.isnan(led.estimate_speedup()["estimated_time_speedup"])


def test_timestamps_read_the_clock_through_time_time(monkeypatch):
    monkeypatch.setattr("time.time", lambda: 1234.5)
    s = Statledger()
    s.log_batch(0, 0, 1.0, 0.5, 4, 10.0, 0.01)
    s.log_epoch(0)
    assert s.start_time == 1234.5
    assert (s.batch_metrics[0].timestamp, s.epoch_metrics[0].timestamp) == (1234.5, 1234.5)
    assert s.get_statistics()["total_runtime_s"] == 0.0
