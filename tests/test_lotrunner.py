"""Lotrunner: construction, batch execution, metrics, adaptive sizing, report and demonstration."""
import asyncio
import copy
import inspect
import json
import logging
import os
import re
import subprocess
import sys
from unittest import mock

import aiohttp
import pytest
from support.fakes import Clock
from support.interp import int_error, like, raised
from support.ionq_server import DEFAULT_HISTOGRAM, ECHOES, assert_key_kept_out
from vantor.ml import lotrunner
from vantor.ml.jobfan import BatchJobResult, Jobfan, JobStatus
from vantor.ml.lotrunner import Lotrunner, PerformanceMetrics
from vantor.ml.native_gates import IonQNativeGateCompiler
from vantor.ml.shapememo import Shapememo

KEY = "sk-pipeline-1a2b3c4d"
LOGGER = "vantor.ml.lotrunner"
CIRCUIT = {"qubits": 4, "circuit": [
    {"gate": "h", "target": 0},
    {"gate": "ry", "target": 1, "rotation": 0.5},
    {"gate": "cnot", "control": 0, "target": 1},
    {"gate": "rz", "target": 2, "rotation": 1.2},
]}


def circuits(n):
    return [copy.deepcopy(CIRCUIT) for _ in range(n)]


def batch_clock(prep_ms, submit_ms, poll_ms, total_ms, at=0.0):
    """The eight readings of one batch, giving these durations."""
    return [at, at, at + prep_ms / 1000, at + prep_ms / 1000, at + (prep_ms + submit_ms) / 1000,
            at + (prep_ms + submit_ms) / 1000, at + (prep_ms + submit_ms + poll_ms) / 1000, at + total_ms / 1000]


# ------------------------------------------------------------------ recording fakes


class FakeClient:
    """The job client as the pipeline uses it, recording every call."""

    made = []

    def __init__(self, api_key, max_connections=5):
        self.kwargs = {"api_key": api_key, "max_connections": max_connections}
        self.calls = []
        self.records = None  # job id -> BatchJobResult; default: completed
        self.total_api_calls = 0
        self.stats_extra = {"api_calls_saved": 4}
        FakeClient.made.append(self)

    async def __aenter__(self):
        self.calls.append(("enter",))
        return "not the pipeline"

    async def __aexit__(self, exc_type, exc_val, exc_tb):
        self.calls.append(("exit", exc_type, exc_val, exc_tb))
        return True  # would suppress: the pipeline must not

    async def submit_batch(self, circuits, target="simulator", shots=1000, name_prefix="batch"):
        self.calls.append(("submit", circuits, target, shots, name_prefix))
        self.total_api_calls += len(circuits)
        return [f"{name_prefix}-job-{i}" for i in range(len(circuits))]

    async def get_results_parallel(self, job_ids, *more):
        self.calls.append(("poll", job_ids, more))
        records = self.records or {}
        return [records.get(j, BatchJobResult(j, JobStatus.COMPLETED, {"0": 7}, None, 1.5)) for j in job_ids]

    def get_stats(self):
        self.calls.append(("stats",))
        return {"total_api_calls": self.total_api_calls, "total_circuits_submitted": self.total_api_calls,
                **self.stats_extra, "avg_circuits_per_call": 1.0 if self.total_api_calls else 0}


class FakeCompiler:
    """Compiles a circuit into a marker map; each gate counts as compiled, one per circuit as reduced."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        self.total_gates_compiled = 0
        self.total_gates_reduced = 0

    def compile_circuit(self, circuit):
        self.calls.append(("compile", circuit))
        self.total_gates_compiled += len(circuit["circuit"])
        self.total_gates_reduced += 1
        return {"compiled": circuit}

    def get_stats(self):
        self.calls.append(("stats",))
        return {"total_gates_compiled": self.total_gates_compiled,
                "total_gates_reduced": self.total_gates_reduced, "avg_reduction_pct": 12.25}


class FakeCache:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        self.stats = {"template_hits": 3, "template_misses": 1, "template_hit_rate": 0.75,
                      "bound_hit_rate": 0.5, "total_time_saved_ms": 70.6}

    def get_stats(self):
        self.calls.append(("stats",))
        return dict(self.stats)


class LocalJobfan(Jobfan):
    """The job client with a local dead address unless a test sets another:
    no test reaches the IonQ cloud by accident."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.base_url = "http://127.0.0.1:9/v0.4"


@pytest.fixture(autouse=True)
def local_only(monkeypatch):
    monkeypatch.setattr(lotrunner, "Jobfan", LocalJobfan)


@pytest.fixture
def fakes(monkeypatch):
    FakeClient.made = []
    monkeypatch.setattr(lotrunner, "Jobfan", FakeClient)
    monkeypatch.setattr(lotrunner, "IonQNativeGateCompiler", FakeCompiler)
    monkeypatch.setattr(lotrunner, "Shapememo", FakeCache)


# ------------------------------------------------------------------ records and construction


def test_performance_metrics_record():
    names = ["total_circuits", "total_batches", "circuit_prep_time_ms", "compilation_time_ms",
             "submission_time_ms", "execution_time_ms", "total_time_ms", "cache_hits", "cache_misses",
             "gates_compiled", "gates_reduced", "api_calls_made", "api_calls_saved"]
    m = PerformanceMetrics()
    assert list(inspect.signature(PerformanceMetrics).parameters) == names
    assert [getattr(m, n) for n in names] == [0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0, 0, 0, 0]
    assert [type(getattr(m, n)) for n in names[2:7]] == [float] * 5
    assert (m.get_throughput(), m.get_avg_batch_time_ms()) == (0.0, 0.0)
    assert PerformanceMetrics(total_circuits=10, total_time_ms=2000.0).get_throughput() == 5.0
    assert PerformanceMetrics(0, 4, total_time_ms=1000.0).get_avg_batch_time_ms() == 250.0
    assert PerformanceMetrics(1, 2) == PerformanceMetrics(total_circuits=1, total_batches=2) != m
    assert "total_circuits=0" in repr(m)


def test_construction(fakes):
    p = Lotrunner(KEY, connection_pool_size=5.9, max_batch_size=0)
    assert list(vars(p))[:13] == [
        "api_key", "use_batch_api", "use_native_gates", "use_smart_caching", "adaptive_batch_sizing",
        "max_batch_size", "target", "batch_client", "native_compiler", "circuit_cache", "metrics",
        "current_batch_size", "batch_history"]
    assert (p.api_key, p.use_batch_api, p.use_native_gates, p.use_smart_caching, p.adaptive_batch_sizing) == (
        KEY, True, True, True, False)
    assert (p.max_batch_size, p.current_batch_size, p.target, p.batch_history) == (0, 0, "simulator", [])
    assert p.batch_client.kwargs == {"api_key": KEY, "max_connections": 5}
    assert p.native_compiler.kwargs == {"optimize_depth": True, "optimize_fidelity": True}
    assert p.circuit_cache.kwargs == {"max_templates": 100, "max_bound_circuits": 1000}
    assert p.metrics == PerformanceMetrics()
    q = Lotrunner(KEY, None, 0, "", "yes", target="qpu.aria-1")
    assert (q.use_batch_api, q.use_native_gates, q.use_smart_caching, q.adaptive_batch_sizing) == (
        False, False, False, True)
    assert (q.batch_client, q.native_compiler, q.circuit_cache, q.target) == (None, None, None, "qpu.aria-1")


def test_real_components():
    p = Lotrunner(KEY, connection_pool_size=3)
    assert isinstance(p.batch_client, Jobfan) and p.batch_client.max_connections == 3
    assert p.batch_client.api_key == KEY and p.batch_client.session is None
    assert isinstance(p.native_compiler, IonQNativeGateCompiler)
    assert p.native_compiler.optimize_depth and p.native_compiler.optimize_fidelity
    assert isinstance(p.circuit_cache, Shapememo)
    assert (p.circuit_cache.max_templates, p.circuit_cache.max_bound_circuits) == (100, 1000)
    assert KEY not in repr(p)


class Str(str):
    pass


class Explodes:
    def __bool__(self):
        raise RuntimeError("no truth value")


def refusal(*args, **kwargs):
    """The interpreter's refusal of such a call of a Python constructor of the same parameters, as a pattern."""
    return "^" + re.escape(raised(like(Lotrunner, "Lotrunner.__init__"), *args, **kwargs)[1]) + "$"


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((None,), {}, TypeError, r"^Argument 'api_key' has incorrect type \(expected str, got NoneType\)$"),
    ((Str("k"),), {}, TypeError, r"^Argument 'api_key' has incorrect type \(expected str, got Str\)$"),
    ((KEY,), {"connection_pool_size": "5"}, TypeError,
     r"^Argument 'connection_pool_size' has incorrect type \(expected int, got str\)$"),
    ((KEY,), {"max_batch_size": None}, TypeError, r"'max_batch_size'.*expected int, got NoneType"),
    ((KEY,), {"target": 1}, TypeError, r"^Argument 'target' has incorrect type \(expected str, got int\)$"),
    ((None,), {"connection_pool_size": "5"}, TypeError, "connection_pool_size"),
    ((None,), {"adaptive_batch_sizing": Explodes()}, RuntimeError, "no truth value"),
    ((KEY,), {"connection_pool_size": float("nan")}, ValueError, "^" + re.escape(int_error(float("nan"))) + "$"),
    ((KEY,), {"pool_size": 5}, TypeError, refusal(KEY, pool_size=5)),
    ((), {}, TypeError, refusal()),
])
def test_constructor_refusals(fakes, args, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        Lotrunner(*args, **kwargs)
    assert FakeClient.made == []


async def test_scope(fakes):
    p = Lotrunner(KEY)
    async with p as entered:
        assert entered is p
    assert p.batch_client.calls == [("enter",), ("exit", None, None, None)]
    p.batch_client.calls.clear()
    boom = ValueError("boom")
    with pytest.raises(ValueError) as caught:
        async with p:
            raise boom
    assert caught.value is boom
    assert p.batch_client.calls[1][:3] == ("exit", ValueError, boom)
    assert await p.__aexit__(None, None, None) is None
    q = Lotrunner(KEY, False, False, False)
    assert await q.__aenter__() is q and await q.__aexit__(None, None, None) is None
    with pytest.raises(TypeError):
        await p.__aexit__(None, None)


# ------------------------------------------------------------------ batch execution with fakes


async def test_batch_with_recording_fakes(fakes, logs, monkeypatch):
    p = Lotrunner(KEY, target="qpu.harmony")
    given = circuits(3)
    records = {
        "run-job-1": BatchJobResult("run-job-1", JobStatus.FAILED, error="Timeout after 120.0s"),
        "run-job-2": BatchJobResult("run-job-2", JobStatus.COMPLETED, measurements={}, execution_time_ms=0),
    }
    p.batch_client.records = records
    monkeypatch.setattr("time.time", Clock(*batch_clock(10, 100, 1000, 2000)))
    results = await p.execute_batch(given, 500.7, None, "run")
    assert results == [
        {"job_id": "run-job-0", "status": "completed", "measurements": {"0": 7}, "execution_time_ms": 1.5},
        {"job_id": "run-job-1", "status": "failed", "error": "Timeout after 120.0s", "measurements": {}},
        {"job_id": "run-job-2", "status": "completed", "measurements": {}, "execution_time_ms": 0.0},
    ]
    assert [list(r) for r in results] == [["job_id", "status", "measurements", "execution_time_ms"],
                                          ["job_id", "status", "error", "measurements"],
                                          ["job_id", "status", "measurements", "execution_time_ms"]]
    assert results[2]["measurements"] is not records["run-job-2"].measurements
    client, compiler = p.batch_client, p.native_compiler
    assert [c for c in compiler.calls if c[0] == "compile"] == [("compile", c) for c in given]
    submit = client.calls[0]
    assert submit == ("submit", [{"compiled": c} for c in given], "qpu.harmony", 500, "run")
    assert client.calls[1] == ("poll", ["run-job-0", "run-job-1", "run-job-2"], ())
    m = p.metrics
    assert (m.total_circuits, m.total_batches) == (3, 1)
    assert m.circuit_prep_time_ms == (0.01 - 0.0) * 1000
    assert m.submission_time_ms == (0.11 - 0.01) * 1000
    assert m.execution_time_ms == (1.11 - 0.11) * 1000
    assert m.total_time_ms == 2000.0 and m.compilation_time_ms == 0.0
    assert (m.cache_hits, m.cache_misses, m.gates_compiled, m.gates_reduced) == (3, 1, 12, 3)
    assert (m.api_calls_made, m.api_calls_saved) == (3, 4)
    assert logs() == ["Executing batch of 3 circuits (v3.4 mode)",
                      "Batch complete: 3 circuits in 2000ms (667ms per circuit, 1.50 circuits/sec)"]
    assert p.batch_history == [] and p.current_batch_size == 50


async def test_gate_counters_grow_by_the_increase_of_the_compiler_totals(fakes, monkeypatch):
    p = Lotrunner(KEY)
    for expected in [(8, 2), (16, 4), (24, 6)]:
        await p.execute_batch(circuits(2))
        assert (p.metrics.gates_compiled, p.metrics.gates_reduced) == expected
    assert p.native_compiler.total_gates_compiled == 24
    # Batches left uncompiled add nothing; the next compiled one only its own gates.
    await p.execute_batch(circuits(5), compile_to_native=False)
    await p.execute_batch(circuits(1))
    assert (p.metrics.gates_compiled, p.metrics.gates_reduced) == (28, 7)


async def test_real_compiler_totals_in_the_metrics(fakes):
    p = Lotrunner(KEY)
    p.native_compiler = IonQNativeGateCompiler(optimize_depth=True, optimize_fidelity=True)
    await p.execute_batch(circuits(10))
    await p.execute_batch(circuits(10))
    stats = p.native_compiler.get_stats()
    assert p.metrics.gates_compiled == stats["total_gates_compiled"] == 80
    assert p.metrics.gates_reduced == stats["total_gates_reduced"]


async def test_throughput_is_over_all_batches(fakes, logs, monkeypatch):
    p = Lotrunner(KEY)
    monkeypatch.setattr("time.time", Clock(*batch_clock(1, 1, 1, 2000), *batch_clock(1, 1, 1, 1000, at=10.0)))
    await p.execute_batch(circuits(10))
    await p.execute_batch(circuits(10))
    assert logs()[-1] == "Batch complete: 10 circuits in 1000ms (100ms per circuit, 6.67 circuits/sec)"
    stats = p.get_performance_stats()
    assert stats["throughput_circuits_per_sec"] == 20 / 3.0
    assert (stats["total_batches"], stats["avg_batch_time_ms"], stats["total_time_s"]) == (2, 1500.0, 3.0)


async def test_empty_batch(fakes, logs, monkeypatch):
    p = Lotrunner(KEY)
    monkeypatch.setattr("time.time", Clock(*batch_clock(0, 0, 0, 5)))
    assert await p.execute_batch([]) == []
    assert (p.metrics.total_batches, p.metrics.total_circuits) == (1, 0)
    assert logs() == ["Executing batch of 0 circuits (v3.4 mode)",
                      "Batch complete: 0 circuits in 5ms (0ms per circuit, 0.00 circuits/sec)"]


async def test_compile_switch_per_call(fakes, monkeypatch):
    p = Lotrunner(KEY)
    given = circuits(2)
    with mock.patch("time.time", Clock(*batch_clock(10, 1, 1, 20))):
        await p.execute_batch(given, compile_to_native=False)
    assert p.native_compiler.calls == [] and p.metrics.gates_compiled == 0
    assert p.batch_client.calls[0][1] is given and p.metrics.circuit_prep_time_ms == 10.0
    q = Lotrunner(KEY, use_native_gates=False)
    await q.execute_batch(given, compile_to_native=True)
    assert q.batch_client.calls[0][1] is given and q.native_compiler is None
    r = Lotrunner(KEY, use_native_gates=False)
    r.native_compiler = FakeCompiler()
    await r.execute_batch(given)
    assert r.native_compiler.calls == []
    await r.execute_batch(given, compile_to_native=True)
    assert len(r.native_compiler.calls) == 3


@pytest.mark.parametrize("args, kwargs, text", [
    ((None,), {}, r"^Argument 'circuits' has incorrect type \(expected list, got NoneType\)$"),
    (((CIRCUIT,),), {}, r"^Argument 'circuits' has incorrect type \(expected list, got tuple\)$"),
    (([], "10"), {}, r"^Argument 'shots' has incorrect type \(expected int, got str\)$"),
    (([],), {"compile_to_native": 1}, r"^Argument 'compile_to_native' has incorrect type \(expected bool, got int\)$"),
    (([],), {"compile_to_native": 0}, r"expected bool, got int"),
    (([],), {"name_prefix": None}, r"^Argument 'name_prefix' has incorrect type \(expected str, got NoneType\)$"),
])
def test_execute_batch_refusals_come_before_anything_runs(fakes, logs, args, kwargs, text):
    p = Lotrunner(KEY)
    with pytest.raises(TypeError, match=text):
        p.execute_batch(*args, **kwargs)
    assert logs() == [] and p.batch_client.calls == []


async def test_steps_are_called_through_the_instance(fakes, logs):
    seen = []

    class Watching(Lotrunner):
        def _compile_circuits_to_native(self, circuits):
            seen.append(("compile", len(circuits)))
            return circuits

        def _update_metrics(self, n_circuits, prep_time, submit_time, poll_time, total_time):
            seen.append(("update", n_circuits))
            super()._update_metrics(n_circuits, prep_time, submit_time, poll_time, total_time)

        def _adjust_batch_size(self, batch_time_ms, n_circuits):
            seen.append(("adjust", type(batch_time_ms), n_circuits, self.metrics.total_batches))

    p = Watching(KEY, adaptive_batch_sizing=True)
    await p.execute_batch(circuits(2))
    assert seen == [("compile", 2), ("update", 2), ("adjust", float, 2, 1)]
    assert logs()[-1].startswith("Batch complete: 2 circuits")


# ------------------------------------------------------------------ failure paths


async def test_batch_api_switched_off(fakes, logs):
    p = Lotrunner(KEY, use_batch_api=False)
    with pytest.raises(NotImplementedError) as caught:
        await p.execute_batch(circuits(2))
    assert str(caught.value) == "Sequential submission not implemented in v3.4. Please enable use_batch_api=True"
    assert logs() == ["Executing batch of 2 circuits (v3.4 mode)", "Using sequential submission (batch API disabled)"]
    assert logs(logging.WARNING) == ["Using sequential submission (batch API disabled)"]
    assert p.metrics.total_batches == 0 and p.metrics.gates_compiled == 8  # compiled before the refusal
    with pytest.raises(NotImplementedError, match="^Sequential polling not implemented in v3.4. Please enable use_batch_api=True$"):
        await p._poll_sequential(["a"])
    with pytest.raises(TypeError, match="'job_ids'"):
        p._poll_sequential(("a",))
    with pytest.raises(TypeError, match="'shots'"):
        p._submit_sequential([], "1", "x")


async def test_switch_changed_during_submission_ends_in_sequential_polling(fakes, logs):
    p = Lotrunner(KEY)
    submit = p.batch_client.submit_batch

    async def switching(*args, **kwargs):
        p.use_batch_api = False
        return await submit(*args, **kwargs)

    p.batch_client.submit_batch = switching
    with pytest.raises(NotImplementedError, match="^Sequential polling"):
        await p.execute_batch(circuits(1))
    assert logs()[-1] == "Using sequential polling (batch API disabled)" and p.metrics.total_batches == 0


async def test_submission_failure_against_the_server(server, sleeps, logs):
    async with Lotrunner(KEY, use_native_gates=False) as p:
        p.batch_client.base_url = server.base_url
        server.fault("status", method="POST", job="batch_1", status=500, times=3)
        with pytest.raises(aiohttp.ClientResponseError) as caught:
            await p.execute_batch(circuits(3))
    assert caught.value.status == 500
    assert sleeps == [1, 2]
    assert p.metrics == PerformanceMetrics()
    assert logs() == ["Executing batch of 3 circuits (v3.4 mode)"]
    assert len(server.of("POST")) == 5 and server.of("GET") == []


# Faults of a submission, the server's replies that quote the Authorization header among them.
BATCH_FAULTS = {
    "redirect-loop": (dict(kind="redirect", times=1000), aiohttp.TooManyRedirects),
    "401": (dict(kind="status", status=401, times=3), aiohttp.ClientResponseError),
    **{f"echo-{name}": (dict(post, times=3), raises[0]) for name, (post, _, raises) in ECHOES.items()},
}


@pytest.mark.parametrize("fault", list(BATCH_FAULTS))
@pytest.mark.parametrize("key", ["Zq9w", KEY, "clé ünï \"'\\ ключ Xq7Rv"], ids=["short", "plain", "unicode"])
async def test_key_kept_out_of_the_errors_a_batch_raises(server, sleeps, caplog, key, fault):
    # The job client's error leaves the batch and the pipeline's scope as it is: masked.
    fault, raised = BATCH_FAULTS[fault]
    caplog.set_level(logging.DEBUG)
    server.fault(method="POST", job="batch_1", **fault)
    with pytest.raises(raised) as info:
        async with Lotrunner(key, use_native_gates=False) as p:
            p.batch_client.base_url = server.base_url
            await p.execute_batch(circuits(2))
    assert p.batch_client.session.closed and p.metrics.total_batches == 0
    assert type(info.value) is raised
    assert_key_kept_out(info.value, key, caplog.records)


class QuickJobfan(LocalJobfan):
    """Polls with a short time limit, so that a job can time out in a test."""

    async def get_results_parallel(self, job_ids, polling_interval=0.01, timeout=0.05):
        return await super().get_results_parallel(job_ids, polling_interval, timeout)


async def test_failed_and_timed_out_jobs_complete_the_batch(server, logs, monkeypatch):
    monkeypatch.setattr(lotrunner, "Jobfan", QuickJobfan)
    server.id_for = lambda n, body: body["name"]
    async with Lotrunner(KEY) as p:
        p.batch_client.base_url = server.base_url
        submit = p.batch_client.submit_batch

        async def scripted(*args, **kwargs):
            ids = await submit(*args, **kwargs)
            server.jobs["batch_1"].script = ["running", "failed"]
            server.jobs["batch_2"].script = ["running"]
            return ids

        p.batch_client.submit_batch = scripted
        results = await p.execute_batch(circuits(3))
    assert results == [
        {"job_id": "batch_0", "status": "completed", "measurements": DEFAULT_HISTOGRAM, "execution_time_ms": 42},
        {"job_id": "batch_1", "status": "failed", "error": "job failed on the device", "measurements": {}},
        {"job_id": "batch_2", "status": "failed", "error": "Timeout after 0.05s", "measurements": {}},
    ]
    assert (p.metrics.total_circuits, p.metrics.total_batches, p.metrics.api_calls_made) == (3, 1, 3)
    assert logs()[-1].startswith("Batch complete: 3 circuits in ")


async def test_pipeline_end_to_end_against_the_server(server, logs):
    server.id_for = lambda n, body: body["name"]
    # The first job answers last: the maps still follow the circuits.
    server.fault("delay", method="GET", job="job_0", delay=0.2)
    async with Lotrunner(KEY, connection_pool_size=2) as p:
        p.batch_client.base_url = server.base_url
        given = circuits(4)
        results = await p.execute_batch(given, shots=250, name_prefix="job")
        assert p.batch_client.session is not None and not p.batch_client.session.closed
    assert p.batch_client.session.closed
    assert [r["job_id"] for r in results] == ["job_0", "job_1", "job_2", "job_3"]
    assert all(r == {"job_id": r["job_id"], "status": "completed", "measurements": DEFAULT_HISTOGRAM,
                     "execution_time_ms": 42} for r in results)
    posts = server.of("POST")
    assert sorted(b.body["name"] for b in posts) == ["job_0", "job_1", "job_2", "job_3"]
    compiler = IonQNativeGateCompiler(optimize_depth=True, optimize_fidelity=True)
    assert all(b.body["input"] == compiler.compile_circuit(CIRCUIT) for b in posts)
    assert {(b.body["target"], b.body["shots"]) for b in posts} == {("simulator", 250)}
    assert {b.headers["Authorization"] for b in posts} == {f"Bearer {KEY}"}
    assert given == circuits(4)  # the caller's maps are only read
    assert server.peak_in_flight <= 2
    m = p.metrics
    assert (m.total_circuits, m.total_batches, m.api_calls_made, m.api_calls_saved) == (4, 1, 4, 0)
    assert (m.gates_compiled, m.cache_hits, m.cache_misses) == (16, 0, 0)
    assert m.total_time_ms >= m.execution_time_ms >= 200.0
    assert logs()[0] == "Executing batch of 4 circuits (v3.4 mode)"
    assert not any(KEY in line for line in logs())


# ------------------------------------------------------------------ adaptive sizing


def test_adaptive_steps(logs):
    p = Lotrunner(KEY, False, False, False, True)
    for _ in range(3):
        p._adjust_batch_size(1000, 10)
    assert p.current_batch_size == 50 and logs() == []  # 50 + 5 is bounded back to 50
    q = Lotrunner(KEY, False, False, False, True)
    sizes = []
    for _ in range(9):
        q._adjust_batch_size(6000.0, 10)
        sizes.append(q.current_batch_size)
    assert sizes == [45, 40, 35, 30, 25, 20, 15, 10, 10]
    assert logs() == [f"Adaptive: Decreasing batch size {a} \u2192 {a - 5}" for a in range(50, 10, -5)]
    assert q.batch_history == [6000.0] * 5
    assert q.get_recommended_batch_size() == 10


@pytest.mark.parametrize("start, max_size, batch_ms, after, line", [
    (12, 50, 6000, 10, "Adaptive: Decreasing batch size 12 \u2192 10"),
    (48, 50, 100, 50, "Adaptive: Increasing batch size 48 \u2192 50"),
    (50, 50, 100, 50, None),
    (10, 50, 9000, 10, None),
    (30, 50, 2800.0, 30, None),
    (30, 50, 5200, 30, None),
    (30, 50, 2799.9, 35, "Adaptive: Increasing batch size 30 \u2192 35"),
    (30, 50, 5200.1, 25, "Adaptive: Decreasing batch size 30 \u2192 25"),
    # sizes outside the bounds a caller set: each step minds only its own bound
    (60, 50, 100, 50, "Adaptive: Increasing batch size 60 \u2192 50"),
    (8, 5, 9000, 10, "Adaptive: Decreasing batch size 8 \u2192 10"),
])
def test_adaptive_step_table(logs, start, max_size, batch_ms, after, line):
    p = Lotrunner(KEY, False, False, False, True, max_batch_size=max_size)
    p.current_batch_size = start
    p._adjust_batch_size(batch_ms, 1)
    assert p.current_batch_size == after
    assert logs() == ([line] if line else [])
    assert p.batch_history == [float(batch_ms)] and type(p.batch_history[0]) is float


def test_adaptive_window_and_bounds(logs):
    p = Lotrunner(KEY, False, False, False, True)
    p.current_batch_size = 30
    for t in [1000, 1000, 1000, 1000]:
        p._adjust_batch_size(t, 1)
    assert p.current_batch_size == 50 and len(logs()) == 4  # 35, 40, 45, 50
    logs_before = len(logs())
    p._adjust_batch_size(20000, 1)  # mean 4800: no change
    p._adjust_batch_size(1000, 1)   # the first entry leaves: mean 4800 again
    assert p.current_batch_size == 50 and len(logs()) == logs_before
    assert p.batch_history == [1000.0, 1000.0, 1000.0, 20000.0, 1000.0]
    with pytest.raises(TypeError):
        p._adjust_batch_size("slow", 1)
    with pytest.raises(TypeError, match="'n_circuits'"):
        p._adjust_batch_size(1.0, "one")
    assert len(p.batch_history) == 5


def test_recommended_size():
    p = Lotrunner(KEY, False, False, False, max_batch_size=40.5)
    p.current_batch_size = 12
    assert p.get_recommended_batch_size() == 40
    p.adaptive_batch_sizing = True
    assert p.get_recommended_batch_size() == 12
    p.current_batch_size = 12.9
    assert p.get_recommended_batch_size() == 12 and type(p.get_recommended_batch_size()) is int


async def test_adaptive_step_through_batches(fakes, logs, monkeypatch):
    p = Lotrunner(KEY, adaptive_batch_sizing=True)
    monkeypatch.setattr("time.time", Clock(*batch_clock(1, 1, 1, 6000), *batch_clock(1, 1, 1, 6000, at=10)))
    await p.execute_batch(circuits(1))
    await p.execute_batch(circuits(1))
    assert p.batch_history == [6000.0, 6000.0] and p.current_batch_size == 40
    assert logs()[1:3] == ["Adaptive: Decreasing batch size 50 \u2192 45",
                           "Batch complete: 1 circuits in 6000ms (6000ms per circuit, 0.17 circuits/sec)"]


# ------------------------------------------------------------------ statistics and report

REPORT_HEAD = [
    "=" * 72, "LOTRUNNER - PERFORMANCE REPORT", "=" * 72,
    "Execution Summary:", "  Total Circuits: 0", "  Total Batches: 0", "  Total Time: 0.0s",
    "  Avg Batch Time: 0ms", "  Avg Throughput: 0.00 circuits/sec",
    "Features Enabled:",
]


def test_report_without_components(logs):
    p = Lotrunner(KEY, False, False, False, False)
    stats = p.get_performance_stats()
    assert list(stats) == ["total_circuits", "total_batches", "total_time_s", "avg_batch_time_ms",
                           "throughput_circuits_per_sec", "features_enabled", "circuit_cache",
                           "native_compiler", "batch_client"]
    assert stats["features_enabled"] == {"batch_api": False, "native_gates": False, "smart_caching": False,
                                         "adaptive_batch_sizing": False}
    assert (stats["circuit_cache"], stats["native_compiler"], stats["batch_client"]) == (None, None, None)
    assert (stats["total_time_s"], stats["avg_batch_time_ms"], stats["throughput_circuits_per_sec"]) == (0.0, 0.0, 0.0)
    p.log_performance_report()
    assert logs(logging.INFO) == REPORT_HEAD + [
        "  Batch Api: False", "  Native Gates: False", "  Smart Caching: False", "  Adaptive Batch Sizing: False",
        "=" * 72]


def test_report_with_components(fakes, logs):
    p = Lotrunner(KEY)
    p.log_performance_report()
    full = REPORT_HEAD + [
        "  Batch Api: True", "  Native Gates: True", "  Smart Caching: True", "  Adaptive Batch Sizing: False",
        "Circuit Cache:", "  Template Hit Rate: 75.0%", "  Bound Hit Rate: 50.0%", "  Time Saved: 71ms",
        "Native Gate Compiler:", "  Gates Compiled: 0", "  Gate Reduction: 12.2%",
        "Batch Client:", "  API Calls: 0", "  Circuits Submitted: 0", "  Avg Circuits/Call: 0.0",
        "=" * 72]
    assert logs() == full and len(full) == 26
    # get_stats order: cache, compiler, client
    order = []
    for name in ("circuit_cache", "native_compiler", "batch_client"):
        getattr(p, name).get_stats = (lambda n: (lambda: order.append(n) or {}))(name)
    assert p.get_performance_stats()["circuit_cache"] == {} and order == ["circuit_cache", "native_compiler",
                                                                           "batch_client"]


def test_report_variants(fakes, logs, caplog):
    p = Lotrunner(KEY, adaptive_batch_sizing=True)
    p.circuit_cache.stats.update(template_hit_rate=0, bound_hit_rate=0.5)
    p.batch_client.get_stats = lambda: {}
    p.print_performance_report()
    lines = logs()
    assert lines[0] == "print_performance_report() is deprecated, use log_performance_report() instead"
    assert [r.levelno for r in caplog.records if r.name == LOGGER] == [logging.WARNING] + [logging.INFO] * 22
    assert "  Adaptive Batch Sizing: True" in lines
    assert lines[15:18] == ["Circuit Cache:", "  Template Hit Rate: 0.0%", "  Bound Hit Rate: 50.0%"]
    assert "Batch Client:" not in lines
    a, b = p.get_performance_stats(), p.get_performance_stats()
    assert a is not b and a["features_enabled"] is not b["features_enabled"]
    a["features_enabled"]["batch_api"] = False
    assert p.use_batch_api is True and b["features_enabled"]["batch_api"] is True


def test_report_lines_are_masked_with_the_pipelines_keys(fakes, logs):
    # What the components report is their text, not the pipeline's: a line quoting the key the job
    # client was made with, or the key as it is now, is masked whole.
    p = Lotrunner(KEY)
    p.api_key = "sk-pipeline-other-Vc8Nq"
    p.batch_client.stats_extra = {"total_api_calls": f"quota of {KEY} and {p.api_key}"}
    p.log_performance_report()
    assert "  API Calls: quota of <redacted> and <redacted>" in logs()

def test_report_stops_at_a_missing_entry(fakes, logs):
    p = Lotrunner(KEY)
    del p.circuit_cache.stats["bound_hit_rate"]
    with pytest.raises(KeyError):
        p.log_performance_report()
    assert logs()[-2:] == ["Circuit Cache:", "  Template Hit Rate: 75.0%"]
    p.native_compiler.get_stats = lambda: (_ for _ in ()).throw(RuntimeError("stats broke"))
    before = len(logs())
    with pytest.raises(RuntimeError, match="stats broke"):
        p.log_performance_report()
    assert len(logs()) == before


async def test_metrics_update_reads(fakes):
    p = Lotrunner(KEY)
    p.batch_client.stats_extra = {}
    p._update_metrics(2.9, 1, 2, 3, 4)
    m = p.metrics
    assert (m.total_circuits, m.circuit_prep_time_ms, m.total_time_ms, m.api_calls_saved) == (2, 1.0, 4.0, 0)
    assert type(m.circuit_prep_time_ms) is float
    with pytest.raises(TypeError):
        p._update_metrics(1, "1", 2, 3, 4)
    del p.circuit_cache.stats["template_misses"]
    with pytest.raises(KeyError):
        p._update_metrics(1, 1, 1, 1, 1)
    assert m.total_batches == 2 and m.cache_hits == 3
    p.native_compiler.get_stats = lambda: {"total_gates_compiled": 1}
    with pytest.raises(KeyError):
        p._compile_circuits_to_native(circuits(1))
    assert (m.gates_compiled, m.gates_reduced) == (1, 0)


# ------------------------------------------------------------------ demonstration


def frozen_clock(monkeypatch, start):
    """time.time frozen at `start`; the demonstration's pipeline moves it to
    the value given when its batch returns (the local server reads the clock
    too, so readings cannot be counted)."""
    now = [start]
    monkeypatch.setattr("time.time", lambda: now[0])
    return now


def pipeline_ending_at(now, end, made):
    class Timed(Lotrunner):
        async def execute_batch(self, *args, **kwargs):
            results = await super().execute_batch(*args, **kwargs)
            now[0] = end
            return results

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    return Timed


async def test_demonstration_lines_and_report(server, logs, monkeypatch):
    monkeypatch.setenv("IONQ_BASE_URL", server.base_url)
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    made = []
    monkeypatch.setattr(lotrunner, "Lotrunner", pipeline_ending_at(frozen_clock(monkeypatch, 100.0), 112.34, made))
    assert await lotrunner.example_v3_4_execution() is None
    lines = logs()
    assert lines[0] == "Executing batch of 20 circuits (v3.4 mode)"
    assert lines[2:6] == ["Completed 20 circuits in 12.3s", "Expected v3.3.1 time: ~35s", "v3.4 time: 12.3s",
                          "Speedup: 2.8x"]
    report = lines[6:]
    assert len(report) == 26 and report[1] == "LOTRUNNER - PERFORMANCE REPORT"
    assert report[4:6] == ["  Total Circuits: 20", "  Total Batches: 1"]
    assert report[10:14] == ["  Batch Api: True", "  Native Gates: True", "  Smart Caching: True",
                             "  Adaptive Batch Sizing: False"]
    p = made[0]
    assert (p.api_key, p.target, p.max_batch_size, p.batch_client.max_connections) == ("demo_pin", "simulator", 50, 5)
    assert p.batch_client.session.closed
    posts = server.of("POST")
    assert len(posts) == 20 and {r.headers["Authorization"] for r in posts} == {"Bearer demo_pin"}
    assert {r.body["shots"] for r in posts} == {1000} and posts[0].body["input"]["gateset"] == "native"
    assert sorted(r.body["name"] for r in posts) == sorted(f"batch_{i}" for i in range(20))


async def test_demonstration_seventy_seconds(server, logs, monkeypatch):
    monkeypatch.setenv("IONQ_BASE_URL", server.base_url)
    monkeypatch.setattr(lotrunner, "Lotrunner", pipeline_ending_at(frozen_clock(monkeypatch, 0.0), 70.0, []))
    await lotrunner.example_v3_4_execution()
    assert logs()[5] == "Speedup: 0.5x"


async def test_demonstration_with_no_elapsed_time_fails_and_closes(server, logs, monkeypatch):
    monkeypatch.setenv("IONQ_BASE_URL", server.base_url)
    monkeypatch.setenv("IONQ_API_KEY", "")
    made = []
    monkeypatch.setattr(lotrunner, "Lotrunner", pipeline_ending_at(frozen_clock(monkeypatch, 5.0), 5.0, made))
    with pytest.raises(ZeroDivisionError):
        await lotrunner.example_v3_4_execution()
    assert logs()[-3:] == ["Completed 20 circuits in 0.0s", "Expected v3.3.1 time: ~35s", "v3.4 time: 0.0s"]
    assert made[0].api_key == "" and made[0].batch_client.session.closed


async def test_demonstration_through_launcher(server):
    env = dict(os.environ, IONQ_BASE_URL=server.base_url, IONQ_API_KEY="demo-key-77", PYTHONPATH="")
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "vantor.demo", "lotrunner",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env, cwd="/")
    out, err = await asyncio.wait_for(proc.communicate(), 120)
    text = err.decode()
    assert proc.returncode == 0, text
    assert out == b"" and "demo-key-77" not in text
    lines = [line for line in text.splitlines() if line.startswith("INFO:__main__:")]
    assert lines[0] == "INFO:__main__:Executing batch of 20 circuits (v3.4 mode)"
    assert lines[2].startswith("INFO:__main__:Completed 20 circuits in ")
    assert lines[3] == "INFO:__main__:Expected v3.3.1 time: ~35s"
    assert len(lines) == 6 + 26 and lines[-1] == "INFO:__main__:" + "=" * 72
    assert "INFO:vantor.ml.jobfan:Polling complete: 20/20 successful" in text
    assert {p.headers["Authorization"] for p in server.of("POST")} == {"Bearer demo-key-77"}


# ------------------------------------------------------------------ module loading

LOAD = """
import json, logging, sys
messages = []
class Keep(logging.Handler):
    def emit(self, record):
        messages.append([record.levelname, record.getMessage()])
logging.getLogger().addHandler(Keep())
SETUP
try:
    import vantor.ml.{module} as m
except BaseException as e:
    print(json.dumps({{"error": type(e).__name__, "messages": messages}}))
else:
    print(json.dumps({{"v34": getattr(m, "V3_4_AVAILABLE", None), "messages": messages}}))
"""


def load(module, setup=""):
    script = LOAD.format(module=module).replace("SETUP", setup)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_fitloop_loads_its_v34_group():
    got = load("fitloop")
    assert got["v34"] is True
    assert ["WARNING", "v3.4 components not available, using v3.3.1 fallback"] not in got["messages"]


@pytest.mark.parametrize("missing", ["vantor.ml.jobfan", "vantor.ml.shapememo", "vantor.ml.native_gates"])
def test_lotrunner_needs_its_components(missing):
    assert load("lotrunner", f'sys.modules["{missing}"] = None')["error"] == "ModuleNotFoundError"


def test_module_names():
    assert lotrunner.logger is logging.getLogger(LOGGER)
    assert lotrunner.JobStatus is JobStatus and lotrunner.BatchJobResult is BatchJobResult
    assert inspect.iscoroutinefunction(lotrunner.example_v3_4_execution)
    assert inspect.iscoroutinefunction(Lotrunner.execute_batch)
    assert list(inspect.signature(Lotrunner.execute_batch).parameters) == [
        "self", "circuits", "shots", "compile_to_native", "name_prefix"]
