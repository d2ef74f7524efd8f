"""Spreadrun: a pool of backends, round-robin partitions run at once, fallback
and per-backend statistics, against in-process fake backends and the local
simulator."""
import asyncio
import dataclasses
import gc
import inspect
import itertools
import logging
import math
import random
import re
import subprocess
import sys
import textwrap
from fractions import Fraction
from typing import NamedTuple
from unittest import mock

import pytest

from support.interp import float_error, raised
from vantor.backends.local_simulator import LocalSimulatorBackend
from vantor.backends.quantum_backend import QuantumBackend
from vantor.ml import spreadrun
from vantor.ml.spreadrun import BackendConfig, BackendStats, Spreadrun

LOGGER = "vantor.ml.spreadrun"


class Ran(NamedTuple):
    backend: str
    circuit: object
    shots: int


class Fake(QuantumBackend):
    """Answers Ran(name, circuit, shots) per circuit.

    `down`: True fails every call; an int fails that many first calls.
    `bad`: circuits whose call fails. `latency`: seconds each call takes.
    `gate`: an async callable awaited inside each call (to hold calls open).
    """

    def __init__(self, name, down=False, bad=(), latency=0.0, gate=None):
        self.name = name
        self.left = math.inf if down is True else int(down)
        self.bad = set(bad)
        self.latency = latency
        self.gate = gate
        self.calls = []

    def _fails(self):
        if self.left > 0:
            self.left -= 1
            return True
        return False

    async def execute_circuit(self, circuit, shots):
        self.calls.append((circuit, shots))
        if self.gate:
            await self.gate()
        await asyncio.sleep(self.latency)
        if self._fails() or circuit in self.bad:
            raise RuntimeError(f"{self.name} down")
        return Ran(self.name, circuit, shots)

    def get_backend_info(self):
        return {"name": self.name}


class BatchFake(Fake):
    """Runs a whole partition per call; `answer` may rework the result list."""

    def __init__(self, name, answer=None, **kw):
        super().__init__(name, **kw)
        self.answer = answer
        self.batches = []

    async def execute_batch(self, circuits, shots):
        self.batches.append((circuits, shots))
        await asyncio.sleep(self.latency)
        if self._fails():
            raise RuntimeError(f"{self.name} down")
        results = [Ran(self.name, c, shots) for c in circuits]
        return self.answer(results) if self.answer else results


def pool(*backends, **per_name):
    """Entries named after their backends; per_name gives BackendConfig fields."""
    return [BackendConfig(b, b.name, **per_name.get(b.name, {})) for b in backends]


def names(entries):
    return [e.name for e in entries]


def scrub(lines):
    """Log lines with their measured milliseconds blanked out."""
    return [re.sub(r"\d+\.\d\dms", "<t>ms", line) for line in lines]


def stats_view(sr):
    return {n: (s["total_circuits"], s["failures"], s["availability"])
            for n, s in sr.get_statistics()["backends"].items()}


# ------------------------------------------------------------------ records


def test_backend_config_record():
    b = Fake("A")
    c = BackendConfig(b, "A")
    assert dataclasses.is_dataclass(c)
    assert [f.name for f in dataclasses.fields(BackendConfig)] == [
        "backend", "name", "priority", "max_circuits", "enabled"]
    assert (c.backend, c.name, c.priority, c.max_circuits, c.enabled) == (b, "A", 0, 100, True)
    assert BackendConfig(b, "A", 3, 7, False) == BackendConfig(backend=b, name="A", priority=3,
                                                               max_circuits=7, enabled=False)
    # stored as given, not validated
    odd = BackendConfig(None, 5, priority="high", enabled=0)
    assert (odd.backend, odd.name, odd.priority, odd.enabled) == (None, 5, "high", 0)
    with pytest.raises(TypeError):
        BackendConfig(b)


def test_backend_stats_record_and_update_row():
    s = BackendStats()
    assert [f.name for f in dataclasses.fields(BackendStats)] == [
        "total_circuits", "total_time_ms", "failures", "average_time_ms", "last_used", "availability"]
    assert dataclasses.astuple(s) == (0, 0.0, 0, 0.0, None, 1.0)
    assert BackendStats(1, 2.0, 0, 2.0, 5.0, 0.5).availability == 0.5
    assert repr(s).startswith("BackendStats(total_circuits=0")
    assert str(inspect.signature(BackendStats.update)) == \
        "(self, execution_time_ms: float, success: bool = True) -> None"
    assert BackendStats.update.__qualname__ == "BackendStats.update"
    assert BackendStats.update.__module__ == "vantor.ml.spreadrun"


# ------------------------------------------------------------------ statistics records


def py_update(rec, ms, success=True):
    """The statistics rule, written plainly, to hold the native one against."""
    ms = float(ms)
    rec.total_circuits += 1
    rec.total_time_ms += ms
    rec.average_time_ms = rec.total_time_ms / rec.total_circuits
    rec.last_used = 1234.5
    if not success:
        rec.failures += 1
        a = 1.0 - rec.failures / rec.total_circuits
        rec.availability = a if a > 0.1 else 0.1


@pytest.mark.parametrize(
    "runs, availability, failures",
    [
        # a first failed run: 1 - 1/1 is not above 0.1
        ([False], 0.1, 1),
        # successes never raise it again
        ([False] + [True] * 9, 0.1, 1),
        # the next failure works it out anew: 2 failures in 11 runs
        ([False] + [True] * 9 + [False], 1.0 - 2 / 11, 2),
        # 3 failures in 4 runs
        ([True, False, False, False], 0.25, 3),
        ([True] * 5, 1.0, 0),
        ([True, False], 0.5, 1),
    ],
)
def test_availability(runs, availability, failures):
    s = BackendStats()
    for ok in runs:
        s.update(1.0, ok)
    assert (s.total_circuits, s.failures) == (len(runs), failures)
    assert s.availability == pytest.approx(availability, abs=0)


def test_update_records_times_and_clock():
    s = BackendStats()
    with mock.patch("time.time", return_value=777.25):
        s.update(10.0)
        s.update(30, success=True)
    # the mean over runs, whatever the partitions behind them
    assert (s.total_circuits, s.total_time_ms, s.average_time_ms, s.last_used) == (2, 40.0, 20.0, 777.25)
    assert type(s.total_time_ms) is float and type(s.total_circuits) is int
    s.update(Fraction(1, 2), [])  # any real number; the truth of `success`
    assert (s.total_time_ms, s.failures) == (40.5, 1)
    with pytest.raises(TypeError) as e:
        s.update("5")
    assert str(e.value) == float_error("5")
    with pytest.raises(TypeError):
        s.update(None)
    assert s.total_circuits == 3  # refused before anything changed


class Derived(BackendStats):
    """A caller's record class: its attribute access may be its own."""

    def __getattribute__(self, name):
        return super().__getattribute__(name)


@pytest.mark.parametrize(
    "make",
    [
        lambda: BackendStats(),
        lambda: BackendStats(total_circuits=2.0, total_time_ms=3, failures=True),
        lambda: BackendStats(total_circuits=2**62, total_time_ms=1.0, failures=2**61),
        lambda: BackendStats(total_circuits=Fraction(1, 3), total_time_ms=Fraction(1, 3), failures=0),
        lambda: Derived(total_circuits=4, total_time_ms=8.0, failures=1),
    ],
    ids=["plain", "float-and-bool-counts", "huge-counts", "fractions", "subclass"],
)
def test_update_follows_the_host_arithmetic(make):
    for script in ([True, False, True], [False, False]):
        ours, ref = make(), make()
        with mock.patch("time.time", return_value=1234.5):
            for i, ok in enumerate(script):
                ours.update(2.5 * (i + 1), ok)
                py_update(ref, 2.5 * (i + 1), ok)
        got, want = dataclasses.astuple(ours), dataclasses.astuple(ref)
        assert got == want
        assert [type(v) for v in got] == [type(v) for v in want]


def test_update_on_negative_count_raises_as_the_host_would():
    s = BackendStats(total_circuits=-1)
    with pytest.raises(ZeroDivisionError):
        s.update(1.0)


# ------------------------------------------------------------------ construction


def test_construction_keeps_the_list_and_makes_one_record_per_name(logs):
    a, b = Fake("A"), Fake("B")
    entries = [BackendConfig(a, "A"), BackendConfig(b, "B"), BackendConfig(Fake("x"), "A")]
    sr = Spreadrun(entries)
    assert sr.backends is entries
    assert list(sr.backend_stats) == ["A", "B"]
    assert all(type(s) is BackendStats and s == BackendStats() for s in sr.backend_stats.values())
    assert (sr.total_circuits_executed, sr.total_time_ms) == (0, 0.0)
    assert type(sr.total_time_ms) is float
    # the line counts and lists every entry, repeats included
    assert logs(logging.INFO) == ["Initialized spreadrun with 3 backends: ['A', 'B', 'A']"]


@pytest.mark.parametrize(
    "arg, exc, text",
    [
        ([], ValueError, "At least one backend must be provided"),
        ((), TypeError, "Argument 'backends' has incorrect type (expected list, got tuple)"),
        (None, TypeError, "Argument 'backends' has incorrect type (expected list, got NoneType)"),
        (type("Entries", (list,), {})([1]), TypeError,
         "Argument 'backends' has incorrect type (expected list, got Entries)"),
    ],
)
def test_construction_refuses(arg, exc, text, logs):
    with pytest.raises(exc) as e:
        Spreadrun(arg)
    assert str(e.value) == text
    assert logs() == []


def test_statistics_before_any_call():
    sr = Spreadrun(pool(Fake("A"), Fake("B")))
    assert sr.get_statistics() == {
        "total_circuits_executed": 0,
        "total_time_ms": 0.0,
        "average_time_per_circuit_ms": 0.0,
        "backends": {
            "A": {"total_circuits": 0, "average_time_ms": 0.0, "failures": 0, "availability": 1.0},
            "B": {"total_circuits": 0, "average_time_ms": 0.0, "failures": 0, "availability": 1.0},
        },
    }
    st = sr.get_statistics()
    assert list(st) == ["total_circuits_executed", "total_time_ms", "average_time_per_circuit_ms", "backends"]
    assert list(st["backends"]["A"]) == ["total_circuits", "average_time_ms", "failures", "availability"]
    assert sr.get_statistics() is not st


def test_statistics_report_the_records_and_totals():
    sr = Spreadrun(pool(Fake("A"), Fake("B")))
    sr.backend_stats["B"].update(4.0, False)
    sr.total_circuits_executed, sr.total_time_ms = 8, 20.0
    st = sr.get_statistics()
    assert st["average_time_per_circuit_ms"] == 2.5
    assert st["backends"]["B"] == {"total_circuits": 1, "average_time_ms": 4.0, "failures": 1,
                                   "availability": 0.1}


def test_reset_follows_the_current_list(logs):
    entries = pool(Fake("A"), Fake("B"))
    sr = Spreadrun(entries)
    old = sr.backend_stats
    sr.backend_stats["A"].update(5.0, False)
    sr.total_circuits_executed, sr.total_time_ms = 3, 9.0
    entries.append(BackendConfig(Fake("C"), "C"))
    del entries[1]
    logs.clear()
    sr.reset_statistics()
    assert list(sr.backend_stats) == ["A", "C"]
    assert sr.backend_stats is not old and sr.backend_stats["A"] == BackendStats()
    assert list(sr.get_statistics()["backends"]) == ["A", "C"]
    assert (sr.total_circuits_executed, sr.total_time_ms) == (0, 0.0)
    assert logs() == []


# ------------------------------------------------------------------ ordering


@pytest.mark.parametrize(
    "spec, expected",
    [
        # (name, priority, availability, enabled)
        ([("A", 1, 1.0, True), ("B", 5, 0.4, True), ("C", 5, 1.0, True)], ["C", "B", "A"]),
        ([("A", 0, 1.0, True), ("B", 0, 1.0, True), ("C", 0, 1.0, True)], ["A", "B", "C"]),
        ([("A", 2, 0.5, True), ("B", 2, 0.5, True), ("C", 3, 0.1, True)], ["C", "A", "B"]),
        ([("A", 9, 1.0, False), ("B", 0, 0.1, True), ("C", -4, 1.0, True)], ["B", "C"]),
        ([("A", 1, 1.0, False)], []),
    ],
)
def test_ordering(spec, expected):
    entries = [BackendConfig(Fake(n), n, priority=p, enabled=e) for n, p, _, e in spec]
    sr = Spreadrun(entries)
    for n, _, a, _ in spec:
        sr.backend_stats[n].availability = a
    got = sr._get_enabled_backends()
    assert type(got) is list and names(got) == expected
    assert got is not sr._get_enabled_backends()


def test_ordering_matches_the_host_sort_for_any_values():
    """Every kind of priority and availability sorts as sorting by
    (-priority, -availability) does, NaN and huge numbers included."""
    rng = random.Random(7)
    priorities = [0, 1, 5, -3, 2**70, -(2**63), 1.5, True, False, Fraction(7, 2)]
    availabilities = [1.0, 0.4, 0.1, 0.25, math.nan, 1, 0.0, -0.0, math.inf, Fraction(1, 3)]
    for _ in range(300):
        k = rng.randint(1, 7)
        entries = [BackendConfig(Fake(str(i)), rng.choice("abcdefg"), priority=rng.choice(priorities),
                                 enabled=rng.random() < 0.8) for i in range(k)]
        sr = Spreadrun(entries)
        for s in sr.backend_stats.values():
            s.availability = rng.choice(availabilities)
        want = sorted([e for e in entries if e.enabled],
                      key=lambda e: (-e.priority, -sr.backend_stats[e.name].availability))
        got = sr._get_enabled_backends()
        assert [id(e) for e in got] == [id(e) for e in want]


def test_ordering_is_worked_out_afresh():
    entries = pool(Fake("A"), Fake("B"), Fake("C"))
    sr = Spreadrun(entries)
    assert names(sr._get_enabled_backends()) == ["A", "B", "C"]
    entries[2].priority = 1
    entries[0].enabled = False
    sr.backend_stats["B"].availability = 0.5
    assert names(sr._get_enabled_backends()) == ["C", "B"]


def test_entry_added_without_record_fails_ordering_until_reset():
    entries = pool(Fake("A"))
    sr = Spreadrun(entries)
    entries.append(BackendConfig(Fake("N"), "N"))
    with pytest.raises(KeyError, match="N"):
        sr._get_enabled_backends()
    with pytest.raises(KeyError):
        asyncio.run(sr.execute_distributed(["c0"]))
    assert sr.backend_stats["A"].total_circuits == 0
    sr.reset_statistics()
    assert names(sr._get_enabled_backends()) == ["A", "N"]


def test_ordering_errors_come_from_the_values():
    sr = Spreadrun([BackendConfig(Fake("A"), "A", priority="high")])
    with pytest.raises(TypeError) as e:
        sr._get_enabled_backends()
    assert str(e.value) == raised(lambda priority: -priority, "high")[1]


# ------------------------------------------------------------------ partitioning


@pytest.mark.parametrize(
    "n_circuits, n_entries, parts, line",
    [
        (7, 3, [[0, 3, 6], [1, 4], [2, 5]], "Partitioned 7 circuits: 3 to A, 2 to B, 2 to C"),
        (2, 3, [[0], [1], []], "Partitioned 2 circuits: 1 to A, 1 to B, 0 to C"),
        (4, 1, [[0, 1, 2, 3]], "Partitioned 4 circuits: 4 to A"),
        (0, 2, [[], []], "Partitioned 0 circuits: 0 to A, 0 to B"),
        (5, 5, [[0], [1], [2], [3], [4]], "Partitioned 5 circuits: 1 to A, 1 to B, 1 to C, 1 to D, 1 to E"),
    ],
)
def test_partitioning(n_circuits, n_entries, parts, line, logs):
    entries = pool(*(Fake(n) for n in "ABCDE"[:n_entries]))
    sr = Spreadrun(entries)
    circuits = [{"id": i} for i in range(n_circuits)]
    logs.clear()
    got = sr._partition_circuits(circuits, entries)
    assert got == [[circuits[i] for i in p] for p in parts]
    # shared, not copied
    assert all(c is circuits[c["id"]] for p in got for c in p)
    assert logs(logging.DEBUG) == [line]


def test_partitioning_refuses_other_sequences():
    entries = pool(Fake("A"))
    sr = Spreadrun(entries)
    with pytest.raises(TypeError, match=r"Argument 'circuits' has incorrect type \(expected list, got tuple\)"):
        sr._partition_circuits((1, 2), entries)
    with pytest.raises(TypeError, match=r"Argument 'backends' has incorrect type \(expected list, got tuple\)"):
        sr._partition_circuits([1, 2], tuple(entries))
    with pytest.raises(ZeroDivisionError) as e:
        sr._partition_circuits([1], [])
    assert str(e.value) == raised(lambda i, n: i % n, 0, 0)[1]


# ------------------------------------------------------------------ distributed execution


def circuits(n):
    return [f"c{i}" for i in range(n)]


async def test_empty_list_does_nothing(logs):
    sr = Spreadrun(pool(Fake("A"), Fake("B"), A={"enabled": False}, B={"enabled": False}))
    logs.clear()
    before = sr.get_statistics()
    assert await sr.execute_distributed([]) == []
    assert logs() == [] and sr.get_statistics() == before


async def test_no_enabled_backend(logs):
    sr = Spreadrun(pool(Fake("A"), A={"enabled": False}))
    logs.clear()
    with pytest.raises(RuntimeError, match="^No enabled backends available$"):
        await sr.execute_distributed(circuits(2), 10)
    assert logs() == ["Distributing 2 circuits across 1 backends (shots=10)"]
    assert sr.get_statistics()["total_circuits_executed"] == 0


@pytest.mark.parametrize("kind", [Fake, BatchFake])
@pytest.mark.parametrize(
    "preserve, order",
    [
        ({}, [0, 1, 2, 3, 4, 5, 6]),
        ({"preserve_order": True}, [0, 1, 2, 3, 4, 5, 6]),
        ({"preserve_order": 1}, [0, 1, 2, 3, 4, 5, 6]),
        ({"preserve_order": False}, [0, 3, 6, 1, 4, 2, 5]),
        ({"preserve_order": []}, [0, 3, 6, 1, 4, 2, 5]),
    ],
)
async def test_result_order(kind, preserve, order):
    a, b, c = kind("A"), kind("B"), kind("C")
    sr = Spreadrun(pool(a, b, c))
    got = await sr.execute_distributed(circuits(7), 5, **preserve)
    assert [r.circuit for r in got] == [f"c{i}" for i in order]
    assert all(r.backend == "ABC"[i % 3] and r.shots == 5 for r, i in zip(got, order))


@pytest.mark.parametrize(
    "preserve, order",
    [(True, [0, 1, 2, 3, 4, 5, 6]), (False, [0, 3, 6, 1, 4, 2, 5])],
)
async def test_result_order_after_fallback(preserve, order):
    # A's partition (c0, c3, c6) is taken over by B, whose own part is c1, c4
    sr = Spreadrun(pool(Fake("A", down=True), Fake("B"), Fake("C")))
    got = await sr.execute_distributed(circuits(7), preserve_order=preserve)
    assert [r.circuit for r in got] == [f"c{i}" for i in order]
    assert {r.circuit: r.backend for r in got} == {
        "c0": "B", "c3": "B", "c6": "B", "c1": "B", "c4": "B", "c2": "C", "c5": "C"}


async def test_log_lines_and_statistics_of_a_fallback(logs):
    a, b, c = Fake("A", down=True), Fake("B"), Fake("C")
    sr = Spreadrun(pool(a, b, c))
    logs.clear()
    await sr.execute_distributed(circuits(7), 100)
    assert scrub(logs()) == [
        "Distributing 7 circuits across 3 backends (shots=100)",
        "Partitioned 7 circuits: 3 to A, 2 to B, 2 to C",
        "Executing 3 circuits on A (partition 0)",
        "Executing 2 circuits on B (partition 1)",
        "Executing 2 circuits on C (partition 2)",
        "Backend A failed after <t>ms: A down",
        "Backend B completed 2 circuits in <t>ms",
        "Backend C completed 2 circuits in <t>ms",
        "Backend A failed: A down",
        "Retrying 3 circuits on fallback backend B",
        "Executing 3 circuits on B (partition -1)",
        "Backend B completed 3 circuits in <t>ms",
        "Distributed execution complete: 7 circuits, <t>ms total, <t>ms per circuit",
    ]
    # C is never tried for A's circuits; B counts both its runs
    assert len(c.calls) == 2 and len(b.calls) == 5
    assert stats_view(sr) == {"A": (1, 1, 0.1), "B": (2, 0, 1.0), "C": (1, 0, 1.0)}
    assert sr.total_circuits_executed == 7 and sr.total_time_ms > 0


# The fallback matrix: which runs fail, and what becomes of each partition.
# Per backend, Fake's keywords (`down`, `bad`) and an optional priority.
@pytest.mark.parametrize(
    "setup, n, outcome, stats, retries",
    [
        # A's part goes to B; C is not tried
        ({"A": {"down": True}, "B": {}, "C": {}}, 3, "BBC",
         {"A": (1, 1), "B": (2, 0), "C": (1, 0)}, ["A->B"]),
        # B, first in order, fails A's circuit too: A's part goes on to C
        ({"B": {"bad": {"c2"}, "priority": 5}, "C": {"priority": 1}, "A": {"down": True}}, 3, "BCC",
         {"B": (2, 1), "C": (2, 0), "A": (1, 1)}, ["A->B", "A->C"]),
        # both fail their first call only: A's part on B, B's part on A
        ({"A": {"down": 1}, "B": {"down": 1}}, 4, "BABA",
         {"A": (2, 1), "B": (2, 1)}, ["A->B", "B->A"]),
        # the order of the moment counts: A and B failed, so both now stand
        # after C, which takes both parts
        ({"A": {"down": True}, "B": {"down": True}, "C": {}}, 3, "CCC",
         {"A": (1, 1), "B": (1, 1), "C": (3, 0)}, ["A->C", "B->C"]),
    ],
    ids=["first-fallback", "second-fallback", "swap", "by-availability"],
)
async def test_fallback_matrix(setup, n, outcome, stats, retries, logs):
    backends, per_name = [], {}
    for name, kw in setup.items():
        kw = dict(kw)
        if "priority" in kw:
            per_name[name] = {"priority": kw.pop("priority")}
        backends.append(Fake(name, **kw))
    sr = Spreadrun(pool(*backends, **per_name))
    logs.clear()
    got = await sr.execute_distributed(circuits(n))
    assert [r.circuit for r in got] == circuits(n)
    assert "".join(r.backend for r in got) == outcome
    assert {k: v[:2] for k, v in stats_view(sr).items()} == stats
    seen, failed = [], None
    for line in logs():
        if m := re.match(r"Backend (\w+) failed: ", line):
            failed = m[1]
        elif line.startswith("Retrying"):
            seen.append(f"{failed}->{line.split()[-1]}")
    assert seen == retries


async def test_fallback_skips_the_failed_name_and_disabled_entries(logs):
    # two entries named A: a failed part of one never goes to the other
    a1, a2, d = Fake("A", down=True), Fake("A"), Fake("D")
    entries = [BackendConfig(a1, "A"), BackendConfig(a2, "A"), BackendConfig(d, "D", enabled=False)]
    sr = Spreadrun(entries)
    logs.clear()
    with pytest.raises(RuntimeError, match="^All backends failed to execute 1 circuits$"):
        await sr.execute_distributed(circuits(2))
    assert not any(line.startswith("Retrying") for line in logs())
    assert d.calls == []
    # one record for both entries, updated by both runs
    assert stats_view(sr) == {"A": (2, 1, 0.1), "D": (0, 0, 1.0)}
    assert sr.total_circuits_executed == 0


async def test_single_entry_failing(logs):
    sr = Spreadrun(pool(Fake("A", down=True)))
    logs.clear()
    with pytest.raises(RuntimeError, match="^All backends failed to execute 3 circuits$"):
        await sr.execute_distributed(circuits(3))
    lines = scrub(logs())
    assert lines[-2:] == ["Backend A failed after <t>ms: A down", "Backend A failed: A down"]
    assert stats_view(sr) == {"A": (1, 1, 0.1)}
    assert (sr.total_circuits_executed, sr.total_time_ms) == (0, 0.0)


async def test_exhausted_fallback_ends_the_call(logs):
    a, b = Fake("A", down=True), Fake("B", down=True)
    sr = Spreadrun(pool(a, b))
    logs.clear()
    with pytest.raises(RuntimeError, match="^All backends failed to execute 2 circuits$"):
        await sr.execute_distributed(circuits(4))
    lines = scrub(logs())
    assert lines[-4:] == [
        "Retrying 2 circuits on fallback backend B",
        "Executing 2 circuits on B (partition -1)",
        "Backend B failed after <t>ms: B down",
        "Fallback backend B also failed: B down",
    ]
    # B's own failed part is not retried; the runs that ended stay recorded
    assert "Backend B failed: B down" not in lines
    assert stats_view(sr) == {"A": (1, 1, 0.1), "B": (2, 2, 0.1)}
    assert sr.total_circuits_executed == 0


async def test_two_circuits_over_three_entries():
    a, b, c = Fake("A"), Fake("B"), Fake("C")
    sr = Spreadrun(pool(a, b, c))
    got = await sr.execute_distributed(circuits(2))
    assert [r.backend for r in got] == ["A", "B"]
    assert c.calls == [] and sr.backend_stats["C"] == BackendStats()
    assert sr.backend_stats["A"].total_circuits == 1


async def test_batch_and_per_circuit_calls():
    batch, single = BatchFake("A"), Fake("B")
    sr = Spreadrun(pool(batch, single))
    cs = circuits(6)
    await sr.execute_distributed(cs, 12.9)
    # one call with the whole partition (the very circuit objects), shots cut to 12
    assert len(batch.batches) == 1 and batch.calls == []
    part, shots = batch.batches[0]
    assert part == ["c0", "c2", "c4"] and type(shots) is int and shots == 12
    assert all(x is y for x, y in zip(part, cs[::2]))
    assert single.calls == [("c1", 12), ("c3", 12), ("c5", 12)]


async def test_one_failing_circuit_fails_its_partition(logs):
    a, b = Fake("A", bad={"c2"}), Fake("B")
    sr = Spreadrun(pool(a, b))
    got = await sr.execute_distributed(circuits(4))
    # every circuit of A's part was started; none of their results is used
    assert [c for c, _ in a.calls] == ["c0", "c2"]
    assert [r.backend for r in got] == ["B", "B", "B", "B"]
    assert stats_view(sr) == {"A": (1, 1, 0.1), "B": (2, 0, 1.0)}


async def test_execute_batch_is_looked_up_when_used():
    a = Fake("A")
    sr = Spreadrun(pool(a))
    seen = []

    async def batch(circuits, shots):
        seen.append(list(circuits))
        return [("batch", c) for c in circuits]

    a.execute_batch = batch
    assert await sr.execute_distributed(circuits(2)) == [("batch", "c0"), ("batch", "c1")]
    del a.execute_batch
    assert [r.backend for r in await sr.execute_distributed(circuits(2))] == ["A", "A"]
    assert seen == [["c0", "c1"]] and len(a.calls) == 2


@pytest.mark.parametrize(
    "answer, error",
    [
        (lambda rs: rs + rs[:1], "Expected 2 results, got 3"),
        (lambda rs: rs[:1], "Expected 2 results, got 1"),
        (lambda rs: [], "Expected 2 results, got 0"),
        (tuple, "Expected list, got tuple"),
        (lambda rs: None, "Expected list, got NoneType"),
        (lambda rs: type("Results", (list,), {})(rs), "Expected list, got Results"),
    ],
    ids=["more", "fewer", "none-at-all", "tuple", "None", "list-subclass"],
)
@pytest.mark.parametrize("preserve", [True, False])
async def test_unusable_batch_value_is_a_failed_run(answer, error, preserve, logs):
    a, b = BatchFake("A", answer=answer), Fake("B")
    sr = Spreadrun(pool(a, b))
    logs.clear()
    got = await sr.execute_distributed(circuits(4), preserve_order=preserve)
    order = [0, 1, 2, 3] if preserve else [0, 2, 1, 3]
    # every result still stands for its own circuit
    assert [r.circuit for r in got] == [f"c{i}" for i in order]
    assert all(r.backend == "B" for r in got)
    lines = scrub(logs())
    assert f"Backend A failed after <t>ms: {error}" in lines
    assert f"Backend A failed: {error}" in lines
    assert "Retrying 2 circuits on fallback backend B" in lines
    assert stats_view(sr)["A"] == (1, 1, 0.1)


async def test_unusable_fallback_value_moves_on():
    # A fails, B answers with one result too many, C serves
    bad = BatchFake("B", answer=lambda rs: rs + rs)
    sr = Spreadrun(pool(Fake("A", down=True), bad, Fake("C")))
    got = await sr.execute_distributed(circuits(1))
    assert [r.backend for r in got] == ["C"]
    assert stats_view(sr)["B"] == (1, 1, 0.1)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda sr: sr.execute_distributed(("c0",)),
         "Argument 'circuits' has incorrect type (expected list, got tuple)"),
        (lambda sr: sr.execute_distributed(None),
         "Argument 'circuits' has incorrect type (expected list, got NoneType)"),
        (lambda sr: sr.execute_distributed(["c0"], "10"),
         "Argument 'shots' has incorrect type (expected int, got str)"),
        (lambda sr: sr._execute_on_backend(Fake("A"), ["c0"], 1, b"A", 0),
         "Argument 'backend_name' has incorrect type (expected str, got bytes)"),
        (lambda sr: sr._execute_on_backend(Fake("A"), ["c0"], 1, "A", "0"),
         "Argument 'partition_idx' has incorrect type (expected int, got str)"),
        (lambda sr: sr._backend_execute_batch(Fake("A"), {"c0"}, 1),
         "Argument 'circuits' has incorrect type (expected list, got set)"),
        (lambda sr: sr._execute_with_fallback(["c0"], None, None),
         "Argument 'shots' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_argument_checks_run_before_a_coroutine_exists(call, text):
    sr = Spreadrun(pool(Fake("A")))
    with pytest.raises(TypeError) as e:
        call(sr)
    assert str(e.value) == text


async def test_partition_run_records_its_time_per_circuit(logs):
    a = Fake("A")
    sr = Spreadrun(pool(a))
    logs.clear()
    with mock.patch("time.time", side_effect=[10.0, 10.5, 10.5]):
        got = await sr._execute_on_backend(a, circuits(4), 3.7, "A", 2)
    assert [r.shots for r in got] == [3, 3, 3, 3]
    s = sr.backend_stats["A"]
    assert (s.total_circuits, s.total_time_ms, s.average_time_ms, s.last_used) == (1, 125.0, 125.0, 10.5)
    assert logs() == ["Executing 4 circuits on A (partition 2)", "Backend A completed 4 circuits in 500.00ms"]

    logs.clear()
    a.left = 1
    with mock.patch("time.time", side_effect=[20.0, 20.25, 20.25]):
        with pytest.raises(RuntimeError, match="A down") as e:
            await sr._execute_on_backend(a, circuits(2), 1, "A", -1)
    assert logs() == ["Executing 2 circuits on A (partition -1)", "Backend A failed after 250.00ms: A down"]
    assert (s.total_circuits, s.total_time_ms, s.failures) == (2, 250.0, 1)
    # the failure travels on unchanged
    assert e.value.args == ("A down",)
    assert await sr._execute_on_backend(a, [], 1, "A", 0) == [] and s.total_circuits == 2


async def test_unknown_name_in_a_run_keeps_the_failure_as_context():
    sr = Spreadrun(pool(Fake("A")))
    with pytest.raises(KeyError) as e:
        await sr._execute_on_backend(Fake("X", down=True), ["c0"], 1, "X", 0)
    assert isinstance(e.value.__context__, RuntimeError)


async def test_totals_and_completion_line(logs):
    sr = Spreadrun(pool(Fake("A"), Fake("B")))
    logs.clear()
    # a clock that moves on 0.125 s at every reading: a call over two
    # partitions reads it 8 times (its start and end, each run's start and
    # end, each record's update)
    clock = itertools.count(100.0, 0.125)
    with mock.patch("time.time", side_effect=lambda: next(clock)):
        await sr.execute_distributed(circuits(4))
        await sr.execute_distributed(circuits(2))
    assert logs(logging.INFO)[1] == "Distributed execution complete: 4 circuits, 875.00ms total, 218.75ms per circuit"
    assert logs(logging.INFO)[3] == "Distributed execution complete: 2 circuits, 875.00ms total, 437.50ms per circuit"
    assert (sr.total_circuits_executed, sr.total_time_ms) == (6, 1750.0)


async def test_all_partitions_and_all_circuits_run_at_once():
    # each call waits until every one of the 6 calls has started: only calls
    # running at the same time get past the barrier
    barrier = asyncio.Barrier(6)

    async def gate():
        async with asyncio.timeout(5):
            await barrier.wait()

    backends = [Fake(n, gate=gate) for n in "ABC"]
    sr = Spreadrun(pool(*backends))
    got = await sr.execute_distributed(circuits(6))
    assert [r.circuit for r in got] == circuits(6)
    assert all(v[1] == 0 for v in stats_view(sr).values())


async def test_statistics_are_updated_as_runs_end(logs):
    slow, fast = Fake("A", latency=0.05), Fake("B")
    sr = Spreadrun(pool(slow, fast))
    logs.clear()
    await sr.execute_distributed(circuits(4))
    done = [line.split()[1] for line in logs(logging.DEBUG) if " completed " in line]
    assert done == ["B", "A"]
    assert sr.backend_stats["B"].last_used <= sr.backend_stats["A"].last_used


async def test_cancellation_is_no_backend_failure():
    started = asyncio.Event()

    async def hang():
        started.set()
        await asyncio.Event().wait()

    sr = Spreadrun(pool(Fake("A", gate=hang), Fake("B")))
    task = asyncio.create_task(sr.execute_distributed(circuits(4)))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert sr.backend_stats["A"].failures == 0
    assert sr.total_circuits_executed == 0


async def test_a_cancelled_run_is_not_taken_for_a_failure(logs):
    class Cancelling(Fake):
        async def execute_circuit(self, circuit, shots):
            raise asyncio.CancelledError()

    b = Fake("B")
    sr = Spreadrun(pool(Cancelling("A"), b))
    with pytest.raises(asyncio.CancelledError):
        await sr.execute_distributed(circuits(2))
    assert not any(line.startswith(("Retrying", "Backend A failed")) for line in logs())
    assert sr.backend_stats["A"] == BackendStats() and len(b.calls) == 1


async def test_overridden_steps_are_used():
    class Custom(Spreadrun):
        def _get_enabled_backends(self):
            return list(reversed(super()._get_enabled_backends()))

        async def _backend_execute_batch(self, backend, circuits, shots):
            results = await super()._backend_execute_batch(backend, circuits, shots)
            return [("seen", r) for r in results]

    sr = Custom(pool(Fake("A"), Fake("B")))
    got = await sr.execute_distributed(circuits(3))
    assert [(tag, r.backend, r.circuit) for tag, r in got] == [
        ("seen", "B", "c0"), ("seen", "A", "c1"), ("seen", "B", "c2")]


async def test_overridden_run_with_a_short_answer_gives_a_short_list():
    class Short(Spreadrun):
        async def _execute_on_backend(self, backend, circuits, shots, backend_name, partition_idx):
            return [(backend_name, c) for c in circuits[:1]]

    sr = Short(pool(Fake("A"), Fake("B")))
    assert await sr.execute_distributed(circuits(5)) == [("A", "c0"), ("B", "c1")]
    assert await sr.execute_distributed(circuits(5), preserve_order=False) == [("A", "c0"), ("B", "c1")]


# ------------------------------------------------------------------ code that runs mid-operation
# A name's text, a property, a truth test or an attribute look-up may run the
# caller's code, which may drop the last other reference to what is being
# worked on: the pool keeps what it still uses alive.


def drop_from_lists(obj):
    """Empties every list holding obj (the pool's own working lists too)."""
    for holder in gc.get_referrers(obj):
        if type(holder) is list:
            holder.clear()


@pytest.mark.parametrize("priority", [0, 0.5], ids=["plain", "host-sorted"])
def test_ordering_holds_an_entry_that_leaves_every_list(priority):
    class Leaving:
        enabled = True
        name = "A"
        backend = None

        @property
        def priority(self):
            drop_from_lists(self)
            return priority

    sr = Spreadrun([Leaving()])
    assert names(sr._get_enabled_backends()) == ["A"]
    assert sr.backends == []


def test_partition_line_reads_each_partition_when_used(logs):
    # The first name's text swaps the partitions for ranges; the line gives
    # the size of what each place holds when it is read.
    marker = {"id": 0}

    class Swapping(str):
        def __str__(self):
            for part in gc.get_referrers(marker):
                if type(part) is list and part is not cs:
                    for outer in gc.get_referrers(part):
                        if type(outer) is list:
                            outer[:] = [range(3) for _ in outer]
            return str.__str__(self)

    cs = [marker, {"id": 1}]
    entries = [BackendConfig(Fake("A"), Swapping("A")), BackendConfig(Fake("B"), "B")]
    sr = Spreadrun(entries)
    logs.clear()
    assert sr._partition_circuits(cs, entries) == [range(3), range(3)]
    assert logs(logging.DEBUG) == ["Partitioned 2 circuits: 1 to A, 3 to B"]


async def test_per_circuit_call_holds_its_circuit():
    # Looking up execute_circuit empties the caller's circuit list.
    cs = [{"id": 0}]

    class Emptying:
        def __getattribute__(self, name):
            if name == "execute_circuit":
                cs.clear()
            return object.__getattribute__(self, name)

        async def execute_circuit(self, circuit, shots):
            return (circuit, shots)

    sr = Spreadrun(pool(Fake("A")))
    assert await sr._backend_execute_batch(Emptying(), cs, 5) == [({"id": 0}, 5)]


async def test_runs_start_with_the_entry_read_before_the_partition_is_tested():
    # The entry list is the subclass's own; testing the first partition's
    # truth empties it, so only that partition runs, on the entry read first.
    ordered = pool(Fake("A"), Fake("B"))

    class Emptying(list):
        def __bool__(self):
            ordered.clear()
            return True

    class Keeping(Spreadrun):
        def _get_enabled_backends(self):
            return ordered

        def _partition_circuits(self, circuits, backends):
            return [Emptying(circuits[0::2]), Emptying(circuits[1::2])]

        async def _execute_on_backend(self, backend, circuits, shots, backend_name, partition_idx):
            return [(backend_name, partition_idx, c) for c in circuits]

    sr = Keeping(list(ordered))
    assert await sr.execute_distributed(circuits(4)) == [("A", 0, "c0"), ("A", 0, "c2")]


# ------------------------------------------------------------------ local simulators


def basis_circuit(i, n=3):
    """A circuit map preparing basis state |i> (qubit 0 leftmost)."""
    bits = format(i, f"0{n}b")
    return {"qubits": n, "circuit": [{"gate": "x", "target": q} for q, b in enumerate(bits) if b == "1"]}


@pytest.mark.parametrize("preserve", [True, False])
async def test_two_local_simulators(preserve):
    sims = [LocalSimulatorBackend(exact=True), LocalSimulatorBackend(exact=True)]
    sr = Spreadrun([BackendConfig(sims[0], "sim0"), BackendConfig(sims[1], "sim1")])
    got = await sr.execute_distributed([basis_circuit(i) for i in range(8)], 64, preserve_order=preserve)
    order = list(range(8)) if preserve else [0, 2, 4, 6, 1, 3, 5, 7]
    assert [r.counts for r in got] == [{format(i, "03b"): 64} for i in order]
    assert sims[0].executions == sims[1].executions == 4


async def test_local_simulator_failure_falls_back():
    # a one-qubit simulator refuses three-qubit circuits
    small, big = LocalSimulatorBackend(exact=True, max_qubits=1), LocalSimulatorBackend(exact=True)
    sr = Spreadrun([BackendConfig(small, "small", priority=1), BackendConfig(big, "big")])
    got = await sr.execute_distributed([basis_circuit(i) for i in range(8)], 10)
    assert [r.counts for r in got] == [{format(i, "03b"): 10} for i in range(8)]
    assert stats_view(sr) == {"small": (1, 1, 0.1), "big": (2, 0, 1.0)}


# ------------------------------------------------------------------ module


def test_module_surface():
    assert spreadrun.QuantumBackend is QuantumBackend
    assert spreadrun.logger.name == LOGGER
    assert spreadrun.__doc__ and Spreadrun.__doc__
    sigs = {
        "__init__": "(self, backends: list[vantor.ml.spreadrun.BackendConfig])",
        "get_statistics": "(self) -> dict[str, typing.Any]",
        "reset_statistics": "(self) -> None",
        "_get_enabled_backends": "(self) -> list[vantor.ml.spreadrun.BackendConfig]",
        "_partition_circuits": "(self, circuits: list[dict[str, typing.Any]], backends: "
                               "list[vantor.ml.spreadrun.BackendConfig]) -> list[list[dict[str, typing.Any]]]",
        "execute_distributed": "(self, circuits: list[dict[str, typing.Any]], shots: int = 1000, "
                               "preserve_order: bool = True) -> "
                               "list[vantor.backends.quantum_backend.ExecutionResult]",
        "_execute_on_backend": "(self, backend: vantor.backends.quantum_backend.QuantumBackend, "
                               "circuits: list[dict[str, typing.Any]], shots: int, backend_name: str, "
                               "partition_idx: int) -> list[vantor.backends.quantum_backend.ExecutionResult]",
        "_backend_execute_batch": "(self, backend: vantor.backends.quantum_backend.QuantumBackend, "
                                  "circuits: list[dict[str, typing.Any]], shots: int) -> "
                                  "list[vantor.backends.quantum_backend.ExecutionResult]",
        "_execute_with_fallback": "(self, circuits: list[dict[str, typing.Any]], shots: int, "
                                  "failed_backend: vantor.ml.spreadrun.BackendConfig) -> "
                                  "list[vantor.backends.quantum_backend.ExecutionResult]",
    }
    for name, sig in sigs.items():
        fn = getattr(Spreadrun, name)
        assert str(inspect.signature(fn)) == sig, name
        assert fn.__doc__, name
    for name in ("execute_distributed", "_execute_on_backend", "_backend_execute_batch", "_execute_with_fallback"):
        assert inspect.iscoroutinefunction(getattr(Spreadrun, name))


def test_module_needs_the_backend_interface():
    script = textwrap.dedent("""
        import sys
        sys.modules["vantor.backends.quantum_backend"] = None
        try:
            import vantor.ml.spreadrun
        except ImportError as e:
            print(type(e).__name__)
        else:
            print("loaded")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ModuleNotFoundError"
