"""Jobfan against a local IonQ job API server."""
import asyncio
import dataclasses
import enum
import functools
import json
import logging
import os
import sys
from unittest import mock

import aiohttp
import pytest
from multidict import CIMultiDict, CIMultiDictProxy
from yarl import URL

from support.fakes import losing_key
from support.interp import float_error, like, raised
from support.ionq_server import ECHOES, REMOVE, assert_key_kept_out
from vantor import _vcore
from vantor.ml import jobfan
from vantor.ml.jobfan import BatchJobResult, Jobfan, JobStatus

KEY = "sk-test-9f8e7d6c5b4a"
LOGGER = "vantor.ml.jobfan"
CIRCUIT = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}


def circuits(n):
    return [json.loads(json.dumps(CIRCUIT)) for _ in range(n)]


@pytest.fixture
async def client(server):
    c = Jobfan(KEY, base_url=server.base_url)
    yield c
    await c.close()


# ------------------------------------------------------------------ records


def test_job_status_enumeration():
    assert [m.name for m in JobStatus] == ["READY", "SUBMITTED", "RUNNING", "COMPLETED", "CANCELED", "FAILED"]
    assert [m.value for m in JobStatus] == ["ready", "submitted", "running", "completed", "canceled", "failed"]
    assert JobStatus("canceled") is JobStatus.CANCELED
    assert isinstance(JobStatus.COMPLETED, enum.Enum) and not isinstance(JobStatus.COMPLETED, str)
    assert JobStatus.COMPLETED != "completed" and JobStatus.COMPLETED.value == "completed"
    for bad in ("cancelled", "Completed", ""):
        with pytest.raises(ValueError):
            JobStatus(bad)


def test_batch_job_result_record():
    r = BatchJobResult("j1", JobStatus.FAILED)
    assert (r.measurements, r.error, r.execution_time_ms) == (None, None, None)
    assert r == BatchJobResult(job_id="j1", status=JobStatus.FAILED, measurements=None, error=None,
                               execution_time_ms=None)
    assert r != BatchJobResult("j1", JobStatus.FAILED, error="x")
    r.error = "changed"
    assert r.error == "changed"
    with pytest.raises(TypeError):
        hash(r)


# ------------------------------------------------------------------ construction


def test_new_client_state():
    c = Jobfan("k")
    assert list(vars(c)) == ["api_key", "base_url", "timeout", "retry_attempts", "session",
                             "max_connections", "total_api_calls", "total_circuits_submitted",
                             "api_calls_saved"]
    assert c.base_url.startswith("https://") and c.base_url.endswith("/v0.4")
    assert isinstance(c.timeout, aiohttp.ClientTimeout) and c.timeout.total == 120.0
    assert (c.session, c.max_connections, c.retry_attempts) == (None, 5, 3)
    assert (c.total_api_calls, c.total_circuits_submitted, c.api_calls_saved) == (0, 0, 0)
    c = Jobfan("k", 5.9, 60, 2.5, "http://x")
    assert (c.max_connections, c.retry_attempts, c.base_url) == (5, 2, "http://x")
    assert type(c.timeout.total) is float and c.timeout.total == 60.0
    assert KEY not in repr(Jobfan(KEY))


class S(str):
    pass


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: Jobfan(None), TypeError, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
        (lambda: Jobfan(S("k")), TypeError, "Argument 'api_key' has incorrect type (expected str, got S)"),
        (lambda: Jobfan("k", "5"), TypeError, "Argument 'max_connections' has incorrect type (expected int, got str)"),
        (lambda: Jobfan("k", timeout="x"), TypeError, float_error("x")),
        (lambda: Jobfan("k", retry_attempts=None), TypeError,
         "Argument 'retry_attempts' has incorrect type (expected int, got NoneType)"),
        (lambda: Jobfan("k", base_url=b"x"), TypeError, "Argument 'base_url' has incorrect type (expected str, got bytes)"),
        (lambda: Jobfan("k", retry_attempts=0), ValueError, "retry_attempts must be at least 1"),
        (lambda: Jobfan("k", retry_attempts=0.5), ValueError, "retry_attempts must be at least 1"),
        (lambda: Jobfan("k").submit_batch((CIRCUIT,)), TypeError,
         "Argument 'circuits' has incorrect type (expected list, got tuple)"),
        (lambda: Jobfan("k").submit_batch([], target=None), TypeError,
         "Argument 'target' has incorrect type (expected str, got NoneType)"),
        (lambda: Jobfan("k").submit_batch([], shots="9"), TypeError,
         "Argument 'shots' has incorrect type (expected int, got str)"),
        (lambda: Jobfan("k").submit_batch([], name_prefix=1), TypeError,
         "Argument 'name_prefix' has incorrect type (expected str, got int)"),
        (lambda: Jobfan("k")._submit_single_with_retry([], "t", 1, "n"), TypeError,
         "Argument 'circuit' has incorrect type (expected dict, got list)"),
        (lambda: Jobfan("k").get_results_parallel(None), TypeError,
         "Argument 'job_ids' has incorrect type (expected list, got NoneType)"),
        (lambda: Jobfan("k").get_results_parallel([], polling_interval="x"), TypeError, float_error("x")),
        (lambda: Jobfan("k").get_results_parallel([], timeout=None), TypeError, float_error(None)),
        (lambda: Jobfan("k")._poll_single_job(S("j"), 1, 1), TypeError,
         "Argument 'job_id' has incorrect type (expected str, got S)"),
        (lambda: Jobfan("k")._get_job_status(3), TypeError,
         "Argument 'job_id' has incorrect type (expected str, got int)"),
        (lambda: Jobfan("k").cancel_jobs(("a",)), TypeError,
         "Argument 'job_ids' has incorrect type (expected list, got tuple)"),
        (lambda: Jobfan("k")._cancel_single_job(None), TypeError,
         "Argument 'job_id' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_argument_checks(call, exc, text):
    # Raised by the call itself: no coroutine exists to be awaited.
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


@pytest.mark.parametrize(
    "make, qualname, args, kwargs",
    [
        (lambda: Jobfan, "Jobfan.__init__", (), {}),
        (lambda: Jobfan, "Jobfan.__init__", ("k", 1, 2, 3, "u", 6), {}),
        (lambda: Jobfan, "Jobfan.__init__", ("k",), {"api_key": "k"}),
        (lambda: Jobfan, "Jobfan.__init__", ("k",), {"pool": 3}),
        (lambda: Jobfan("k").submit_batch, "Jobfan.submit_batch", (), {}),
        (lambda: Jobfan("k")._submit_single, "Jobfan._submit_single", (CIRCUIT, "t", 1), {}),
        (lambda: Jobfan("k").get_stats, "Jobfan.get_stats", (1,), {}),
        (lambda: jobfan.example_batch_submission, "example_batch_submission", (1,), {}),
    ],
)
def test_wrong_calls_are_refused_as_a_python_function_refuses_them(make, qualname, args, kwargs):
    ours = make()
    with pytest.raises(TypeError) as info:
        ours(*args, **kwargs)  # by the call itself: no coroutine exists to be awaited
    assert str(info.value) == raised(like(ours, qualname), *args, **kwargs)[1]


# ------------------------------------------------------------------ session


async def test_session_lifecycle(server, client):
    assert client.session is None
    await client.close()  # never opened: nothing
    async with client as entered:
        assert entered is client
        first = client.session
        assert isinstance(first, aiohttp.ClientSession) and not first.closed
        await client._ensure_session()
        assert client.session is first  # no second session
    assert first.closed and client.session is first
    await client.close()  # already closed: nothing
    ids = await client.submit_batch(circuits(2))
    assert client.session is not first and not client.session.closed
    assert await client.cancel_jobs(ids) is None
    assert client.total_api_calls == 2
    assert server.requests  # all of it went through the new session


async def test_scope_lets_exception_through_and_closes(client):
    err = LookupError("inside")
    with pytest.raises(LookupError) as info:
        async with client:
            session = client.session
            raise err
    assert info.value is err and session.closed


async def test_headers_and_key_change_between_sessions(server, client):
    async with client:
        client.api_key = "other-key"
        await client.submit_batch(circuits(1))
    await client.submit_batch(circuits(1))
    auth = [r.headers["Authorization"] for r in server.of("POST")]
    assert auth == [f"Bearer {KEY}", "Bearer other-key"]
    assert all(r.headers["Content-Type"] == "application/json" for r in server.requests)


# ------------------------------------------------------------------ submission


async def test_submission_bodies_paths_and_order(server, client, logs):
    # The first circuit's reply comes last: ids still follow circuit order.
    server.reply_delay = lambda body: 0.05 if body["name"] == "batch_0" else 0.0
    server.id_for = lambda n, body: "id-" + body["name"]
    extra = {"qubits": 1, "circuit": [{"gate": "zz", "targets": [0], "phase": 0.5}], "note": "kept"}
    ids = await client.submit_batch([CIRCUIT, extra, CIRCUIT], shots=1000.0)
    assert ids == ["id-batch_0", "id-batch_1", "id-batch_2"]
    posts = server.of("POST")
    assert {r.raw_path for r in posts} == {"/v0.4/jobs"}
    bodies = sorted((r.body for r in posts), key=lambda b: b["name"])
    assert [list(b) for b in bodies] == [["target", "shots", "name", "input"]] * 3
    assert bodies[1] == {"target": "simulator", "shots": 1000, "name": "batch_1", "input": extra}
    assert type(bodies[0]["shots"]) is int
    assert (client.total_circuits_submitted, client.total_api_calls) == (3, 3)
    info = logs(logging.INFO)
    assert info[0] == "Submitting batch of 3 circuits to simulator (shots=1000)"
    assert info[1].startswith("Batch submission complete: 3 circuits, ") and info[1].endswith("ms per circuit")


async def test_empty_submission(server, client, logs):
    assert await client.submit_batch([], target="qpu.aria-1", shots=10, name_prefix="x") == []
    assert server.requests == []
    assert logs() == ["Submitting batch of 0 circuits to qpu.aria-1 (shots=10)",
                      logs()[1]]
    assert logs()[1].startswith("Batch submission complete: 0 circuits, ")
    assert logs()[1].endswith("ms total, 0.00ms per circuit")
    assert client.get_stats()["total_api_calls"] == 0


async def test_retry_then_success_backs_off(server, client, sleeps, logs):
    server.fault("status", method="POST", job="batch_1", status=503, times=2)
    ids = await client.submit_batch(circuits(3))
    assert len(set(ids)) == 3 and set(ids) <= set(server.jobs)
    assert [w for w in sleeps if w] == [1, 2]
    warn = logs(logging.WARNING)
    assert [w.split(": ")[0] for w in warn] == [
        "Submission failed (attempt 1), retrying in 1s",
        "Submission failed (attempt 2), retrying in 2s",
    ]
    assert "503" in warn[0]
    assert logs(logging.ERROR) == []
    assert client.total_circuits_submitted == 3


async def test_permanent_failure_raised_after_others_finish(server, client, sleeps, logs):
    server.fault("status", method="POST", job="batch_3", status=500, times=3)
    with pytest.raises(aiohttp.ClientResponseError) as info:
        await client.submit_batch(circuits(5))
    assert info.value.status == 500
    assert len(server.jobs) == 4  # the other four were created
    assert [w for w in sleeps if w] == [1, 2]
    errors = logs(logging.ERROR)
    assert errors[0] == "Submission failed after 3 attempts"
    assert errors[1].startswith("Circuit 3 submission failed: 500")
    assert len(errors) == 2
    assert client.get_stats() == {"total_api_calls": 0, "total_circuits_submitted": 0,
                                  "api_calls_saved": 0, "avg_circuits_per_call": 0}


async def test_first_failure_in_list_order_is_raised(server, client, sleeps, logs):
    server.fault("status", method="POST", job="batch_4", status=500, times=3)
    server.fault("status", method="POST", job="batch_1", status=401, times=3)
    with pytest.raises(aiohttp.ClientResponseError) as info:
        await client.submit_batch(circuits(5))
    assert info.value.status == 401
    circuit_lines = [e for e in logs(logging.ERROR) if e.startswith("Circuit ")]
    assert len(circuit_lines) == 1 and circuit_lines[0].startswith("Circuit 1 submission failed:")


async def test_single_attempt_setting(server, sleeps, logs):
    c = Jobfan(KEY, retry_attempts=1, base_url=server.base_url)
    server.fault("status", method="POST", status=429, times=1)
    try:
        with pytest.raises(aiohttp.ClientResponseError):
            await c.submit_batch(circuits(1))
    finally:
        await c.close()
    assert logs(logging.WARNING) == [] and [w for w in sleeps if w] == []
    assert "Submission failed after 1 attempts" in logs(logging.ERROR)


@pytest.mark.parametrize(
    "fault",
    [
        dict(kind="status", status=429),
        dict(kind="status", status=500),
        dict(kind="status", status=404),
        dict(kind="status", status=401),
        dict(kind="malformed"),
        dict(kind="no_id"),
        dict(kind="drop"),
        dict(kind="delay", delay=1.0),
    ],
    ids=lambda f: f["kind"] + str(f.get("status", "")),
)
async def test_faults_are_retried_and_no_circuit_is_lost(server, sleeps, fault):
    c = Jobfan(KEY, timeout=0.3, max_connections=2, base_url=server.base_url)
    server.fault(method="POST", times=2, **fault)
    try:
        ids = await c.submit_batch(circuits(6))
    finally:
        await c.close()
    assert len(ids) == 6 and len(set(ids)) == 6
    assert set(ids) <= set(server.jobs)
    names = {server.jobs[i].name for i in ids}
    assert names == {f"batch_{i}" for i in range(6)}


async def test_id_that_is_not_text_fails_the_attempt(server, client, sleeps):
    server.fault("raw", method="POST", body='{"id": 17}', times=3)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        await client.submit_batch(circuits(1))


async def test_non_map_circuit_raises_before_any_request(server, client, logs):
    with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type \\(expected dict, got str\\)"):
        await client.submit_batch([CIRCUIT, "h 0", CIRCUIT])
    assert server.requests == []
    assert logs(logging.INFO) == ["Submitting batch of 3 circuits to simulator (shots=1000)"]


# ------------------------------------------------------------------ polling


def growth(first, n):
    waits, w = [], first
    for _ in range(n):
        waits.append(w)
        w = min(w * 1.5, 5.0)
    return waits


async def test_polling_to_completion_with_growing_interval(server, client, sleeps, logs):
    server.add_job("j1", ["running", "running", "running", "completed"], execution_time=12.5)
    [rec] = await client.get_results_parallel(["j1"])
    assert rec == BatchJobResult("j1", JobStatus.COMPLETED, {"0": 500, "3": 500}, None, 12.5)
    assert sleeps == growth(0.2, 3)
    gets = server.of("GET")
    assert len(gets) == 5 and {g.raw_path for g in gets} == {"/v0.4/jobs/j1"}
    assert logs(logging.INFO)[0] == "Polling for 1 job results..."
    assert logs(logging.INFO)[1].startswith("Polling complete: 1/1 successful, ")


async def test_interval_caps_at_five_seconds(server, client, sleeps):
    server.add_job("long", ["running"] * 12 + ["completed"])
    await client.get_results_parallel(["long"])
    assert sleeps == growth(0.2, 12) and sleeps[-1] == 5.0 and sleeps[8] == 5.0
    server.add_job("slow", ["running", "running", "completed"])
    sleeps.clear()
    await client.get_results_parallel(["slow"], polling_interval=10)
    assert sleeps == [10.0, 5.0]


@pytest.mark.parametrize(
    "script,extra,expected",
    [
        (["failed"], {}, (JobStatus.FAILED, None, "job failed on the device", None)),
        (["failed"], {"failure": REMOVE}, (JobStatus.FAILED, None, None, None)),
        (["failed"], {"failure": {"code": 3}}, (JobStatus.FAILED, None, None, None)),
        (["canceled"], {}, (JobStatus.CANCELED, None, None, None)),
        (["completed"], {"data": REMOVE}, (JobStatus.COMPLETED, None, None, None)),
        (["completed"], {"data": {"shots": 3}}, (JobStatus.COMPLETED, {}, None, 42)),
        (["completed"], {"execution_time": REMOVE}, (JobStatus.COMPLETED, {"0": 500, "3": 500}, None, None)),
    ],
)
async def test_end_states_become_records(server, client, script, extra, expected):
    server.add_job("j", script, **extra)
    [rec] = await client.get_results_parallel(["j"])
    assert (rec.status, rec.measurements, rec.error, rec.execution_time_ms) == expected


@pytest.mark.parametrize(
    "extra", [{"status": "queued"}, {"status": REMOVE}, {"data": [1]}], ids=["unknown", "missing", "bad-data"]
)
async def test_unreadable_job_ends_with_timeout(server, client, sleeps, logs, extra):
    server.add_job("j", ["completed"], **extra)
    [rec] = await client.get_results_parallel(["j"], polling_interval=0.25, timeout=0.05)
    assert rec == BatchJobResult("j", JobStatus.FAILED, error="Timeout after 0.05s")
    errors = logs(logging.ERROR)
    assert errors and all(e.startswith("Error polling job j: ") for e in errors)
    assert set(sleeps) == {0.25}  # the interval does not grow after a failed cycle
    assert logs(logging.INFO)[-1].startswith("Polling complete: 0/1 successful, ")


@pytest.mark.parametrize("limit,text,most_gets", [(0, "Timeout after 0.0s", 1), (-1, "Timeout after -1.0s", 0)])
async def test_time_limit_checked_at_cycle_start(server, client, sleeps, limit, text, most_gets):
    server.add_job("j", ["running"])
    [rec] = await client.get_results_parallel(["j"], timeout=limit)
    assert rec == BatchJobResult("j", JobStatus.FAILED, error=text)
    # 0 ends as soon as the clock has moved: normally before the first request
    assert len(server.of("GET")) <= most_gets


async def test_mixed_outcomes_in_id_order(server, client, sleeps, logs):
    server.add_job("a", ["completed"])
    server.add_job("b", ["failed"])
    server.add_job("c", ["running"])
    recs = await client.get_results_parallel(["c", "a", "b", "a"], timeout=0.05)
    assert [(r.job_id, r.status) for r in recs] == [
        ("c", JobStatus.FAILED), ("a", JobStatus.COMPLETED), ("b", JobStatus.FAILED), ("a", JobStatus.COMPLETED)]
    assert recs[0].error == "Timeout after 0.05s"
    assert logs(logging.INFO)[-1].startswith("Polling complete: 2/4 successful, ")


async def test_poll_that_raises_becomes_failed_record(server, sleeps, logs):
    class Probe(Jobfan):
        def _poll_single_job(self, job_id, polling_interval, timeout):
            if job_id == "bad":
                async def boom():
                    raise ConnectionError("poll broke")
                return boom()
            return super()._poll_single_job(job_id, polling_interval, timeout)

    server.add_job("ok", ["completed"])
    c = Probe(KEY, base_url=server.base_url)
    try:
        recs = await c.get_results_parallel(["bad", "ok"])
    finally:
        await c.close()
    assert recs[0] == BatchJobResult("bad", JobStatus.FAILED, error="poll broke")
    assert recs[1].status is JobStatus.COMPLETED
    assert "Job bad polling failed: poll broke" in logs(logging.ERROR)


class Halt(BaseException):
    """Not an ordinary error: no generic handler may swallow it."""


class ResponseScope:
    """An aiohttp-like response scope that fails on entry or on the status test."""

    def __init__(self, error, on_entry):
        self.error, self.on_entry, self.exits = error, on_entry, []

    async def __aenter__(self):
        if self.on_entry:
            raise self.error
        return self

    def raise_for_status(self):
        raise self.error

    async def __aexit__(self, *exc):
        self.exits.append(exc[0])


class FakeSession:
    closed = False

    def __init__(self, scope):
        self.scope = scope

    def get(self, url):
        return self.scope


def failing_request_info(raised):
    class RequestError(Exception):
        @property
        def request_info(self):
            raise raised
    return RequestError("request failed")


def failing_headers(raised):
    class Info:
        @property
        def headers(self):
            raise raised

    err = aiohttp.ClientError("request failed")
    err.request_info = Info()
    return err


@pytest.mark.parametrize("make_error", [failing_request_info, failing_headers], ids=["request_info", "headers"])
@pytest.mark.parametrize("on_entry", [True, False], ids=["entry", "status"])
def test_masking_the_key_lets_only_ordinary_errors_pass(make_error, on_entry):
    # An ordinary error while masking leaves the request's own error as it
    # is; anything else (KeyboardInterrupt and the like) goes on in its place,
    # and the response scope, once entered, is still left.
    for raised, expected in [(LookupError("masking"), None), (Halt(), Halt)]:
        err = make_error(raised)
        scope = ResponseScope(err, on_entry)
        c = Jobfan(KEY)
        c.session = FakeSession(scope)
        with pytest.raises(BaseException) as info:
            c._get_job_status("j").send(None)
        assert info.value is (err if expected is None else raised)
        assert scope.exits == ([] if on_entry else [type(info.value)])


@pytest.mark.parametrize("attr", ["__class__", "status"])
async def test_result_check_lets_only_ordinary_errors_pass(attr):
    # The check of each polled result: an ordinary error reading its status
    # counts it as unfinished; anything else, from either test, goes on.
    def odd(raised):
        def fail(self):
            raise raised
        return type("Odd", (), {attr: property(fail)})()

    class Probe(Jobfan):
        def _poll_single_job(self, job_id, polling_interval, timeout):
            async def poll():
                return odd(LookupError("odd") if job_id == "plain" else Halt())
            return poll()

    c = Probe(KEY, base_url="http://127.0.0.1:9")
    try:
        if attr == "status":
            [rec] = await c.get_results_parallel(["plain"])
            assert type(rec).__name__ == "Odd"
        with pytest.raises(Halt):
            await c.get_results_parallel(["halt"])
    finally:
        await c.close()


async def test_overridden_steps_are_called(server, sleeps):
    calls = []

    class Counting(Jobfan):
        def _submit_single(self, circuit, target, shots, name):
            calls.append(("submit", name))
            return super()._submit_single(circuit, target, shots, name)

        def _get_job_status(self, job_id):
            calls.append(("status", job_id))
            return super()._get_job_status(job_id)

    c = Counting(KEY, base_url=server.base_url)

    async def result(job_id, status):
        calls.append(("result", job_id, status))
        return BatchJobResult(job_id, status, error="patched")

    c._get_job_result = result  # on the instance
    try:
        ids = await c.submit_batch(circuits(2))
        recs = await c.get_results_parallel(ids)
    finally:
        await c.close()
    assert sorted(calls, key=str) == sorted(
        [("submit", "batch_0"), ("submit", "batch_1"), ("status", ids[0]), ("status", ids[1]),
         ("result", ids[0], JobStatus.COMPLETED), ("result", ids[1], JobStatus.COMPLETED)], key=str)
    assert [r.error for r in recs] == ["patched", "patched"]


async def test_polling_survives_faults(server, client, sleeps):
    for i, kind in enumerate(["malformed", "drop", "status"]):
        server.add_job(f"j{i}", ["running", "completed"])
        server.fault(kind, method="GET", job=f"j{i}", status=500, times=2)
    recs = await client.get_results_parallel(["j0", "j1", "j2"])
    assert [r.status for r in recs] == [JobStatus.COMPLETED] * 3


async def test_non_text_id_raises_before_any_request(server, client):
    with pytest.raises(TypeError, match="Argument 'job_id' has incorrect type \\(expected str, got int\\)"):
        await client.get_results_parallel(["a", 7])
    with pytest.raises(TypeError, match="got NoneType"):
        await client.cancel_jobs([None])
    assert server.requests == []


async def test_empty_polling(server, client, logs):
    assert await client.get_results_parallel([]) == []
    assert server.requests == [] and client.session is not None
    assert logs()[0] == "Polling for 0 job results..."
    assert logs()[1].startswith("Polling complete: 0/0 successful, ")


# ------------------------------------------------------------------ pool, cancellation


async def test_pool_limit_holds(server):
    server.latency = 0.02
    c = Jobfan(KEY, max_connections=3, base_url=server.base_url)
    try:
        ids = await c.submit_batch(circuits(12))
        recs = await c.get_results_parallel(ids)
        await c.cancel_jobs(ids)
    finally:
        await c.close()
    assert len(recs) == 12
    assert server.peak_in_flight == 3


@pytest.mark.parametrize("stage", ["submit", "poll"])
async def test_cancelling_the_caller_mid_batch(server, client, stage):
    server.latency = 0.5
    if stage == "submit":
        work = client.submit_batch(circuits(10))
    else:
        for i in range(10):
            server.add_job(f"j{i}", ["running"])
        work = client.get_results_parallel([f"j{i}" for i in range(10)])
    task = asyncio.create_task(work)
    while server.in_flight < 5:
        await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(5):
        await asyncio.sleep(0)
    ours = [t for t in asyncio.all_tasks()
            if getattr(t.get_coro(), "__qualname__", "").startswith("Jobfan.")]
    assert ours == []
    await client.close()
    assert client.session.closed
    assert client.total_api_calls == 0


async def test_cancel_jobs(server, client, logs):
    server.add_job("a", ["running"])
    server.add_job("c", ["running"])
    await client.cancel_jobs([])
    assert server.requests == [] and client.session is not None
    await client.close()
    await client.cancel_jobs(["a", "missing", "c"])
    assert [r.raw_path for r in server.of("DELETE")] == ["/v0.4/jobs/a", "/v0.4/jobs/missing", "/v0.4/jobs/c"]
    assert server.jobs["a"].deleted and server.jobs["c"].deleted
    assert logs() == ["Canceled 0 jobs", "Canceled 3 jobs"]


@pytest.mark.parametrize(
    "job_id,path",
    [
        ("a/b", "a%2Fb"),
        ("..", "%2E%2E"),
        (".", "%2E"),
        ("x?y=1", "x%3Fy%3D1"),
        ("h#t", "h%23t"),
        ("../../admin", "..%2F..%2Fadmin"),
        ("sp ace", "sp%20ace"),
        ("Ordinary-id_1.2~", "Ordinary-id_1.2~"),
        ("0192f3a4-7b6c-7d8e-9f01-23456789abcd", "0192f3a4-7b6c-7d8e-9f01-23456789abcd"),
    ],
)
async def test_job_id_is_one_path_segment(server, client, sleeps, job_id, path):
    server.add_job(job_id, ["completed"])
    [rec] = await client.get_results_parallel([job_id], timeout=0.05)
    await client.cancel_jobs([job_id])
    assert {r.raw_path for r in server.requests} == {"/v0.4/jobs/" + path}
    assert rec.status is JobStatus.COMPLETED and server.jobs[job_id].deleted


async def test_every_address_reads_the_base_as_aiohttp_does(server, client, sleeps):
    # The base address as aiohttp reads any address (its dot segments
    # resolved), then the job id as one segment, whatever the id.
    client.base_url = server.base_url.replace("/v0.4", "/x/../v0.4")
    server.add_job("plain", ["completed"])
    server.add_job("a/b", ["completed"])
    await client.submit_batch(circuits(1))
    recs = await client.get_results_parallel(["plain", "a/b"], timeout=0.05)
    assert [r.status for r in recs] == [JobStatus.COMPLETED] * 2
    assert {r.raw_path for r in server.requests} == {"/v0.4/jobs", "/v0.4/jobs/plain", "/v0.4/jobs/a%2Fb"}


# ------------------------------------------------------------------ stats, key


async def test_stats(server, client, sleeps):
    s = client.get_stats()
    assert s == {"total_api_calls": 0, "total_circuits_submitted": 0, "api_calls_saved": 0,
                 "avg_circuits_per_call": 0}
    assert type(s["avg_circuits_per_call"]) is int and list(s) == list(s.keys())
    await client.submit_batch(circuits(20))
    assert client.get_stats() == {"total_api_calls": 20, "total_circuits_submitted": 20,
                                  "api_calls_saved": 0, "avg_circuits_per_call": 1.0}
    server.fault("status", method="POST", times=3)
    with pytest.raises(aiohttp.ClientResponseError):
        await client.submit_batch(circuits(1))
    await client.submit_batch(circuits(5))
    s2 = client.get_stats()
    assert (s2["total_api_calls"], s2["total_circuits_submitted"]) == (25, 25)
    s2["total_api_calls"] = -1
    assert client.get_stats()["total_api_calls"] == 25


async def test_key_never_logged_or_shown(server, client, sleeps, caplog):
    caplog.set_level(logging.DEBUG)
    server.fault("status", method="POST", status=401, times=3)
    server.add_job("j", ["running", "queued", "completed"])
    server.fault("status", method="GET", status=403, times=1)
    with pytest.raises(aiohttp.ClientResponseError) as info:
        await client.submit_batch(circuits(1))
    await client.get_results_parallel(["j", "none"], timeout=0.05)
    await client.cancel_jobs(["j"])
    assert caplog.records
    everything = [r.getMessage() for r in caplog.records] + [str(info.value), repr(info.value), repr(client)]
    assert not [t for t in everything if KEY in t]


async def test_key_masked_in_the_history_of_a_redirect(server, client):
    server.add_job("j", ["completed"])
    server.fault("redirect", method="GET", job="j")
    server.fault("status", method="GET", job="j", status=500)
    await client._ensure_session()
    with pytest.raises(aiohttp.ClientResponseError) as info:
        await client._get_job_status("j")
    err = info.value
    assert len(err.history) == 1 and len(server.of("GET")) == 2
    shown = [repr(err), str(err), repr(err.request_info)]
    shown += [repr(r.request_info) for r in err.history]
    shown += [str(dict(r.request_info.headers)) for r in err.history]
    assert not [t for t in shown if KEY in t]
    assert err.history[0].request_info.headers["Authorization"] == "Bearer <redacted>"
    # The fields that masking rests on (no public route sets a response's request details).
    response = err.history[0]
    assert response._request_info is response.request_info is response._cache["request_info"]


# Keys short and long, with characters outside ASCII (Latin-1 ones among them), quotes and
# blanks, with a character pasted along with the key or decoded badly (a zero-width space, a lone
# surrogate), and one that holds the mask text. Each has a distinctive ASCII run that the key walk
# looks for.
KEYS = ["Zq9w", KEY, "clé ünï \"'\\ ключ Xq7Rv", "k" * 300, "sk-pasted-Vq3Lx9\u200b", "sk-\udcffbad-Tz8Mw",
        "sk-<redacted>-Pw6NdR2yT"]
KEY_IDS = ["short", "plain", "unicode", "long", "zero-width", "surrogate", "holds-the-mask"]


# Faults of the status request of job "j", and what they raise.
TEXT = dict(kind="raw", body="<p>not json</p>", content_type="text/html")
REQUEST_FAULTS = {
    "401": ([dict(kind="status", status=401)], aiohttp.ClientResponseError),
    "redirect-then-500": ([dict(kind="redirect"), dict(kind="status", status=500)], aiohttp.ClientResponseError),
    "redirect-loop": ([dict(kind="redirect", times=100)], aiohttp.TooManyRedirects),
    "not-json": ([TEXT], aiohttp.ContentTypeError),
    "redirect-then-not-json": ([dict(kind="redirect"), TEXT], aiohttp.ContentTypeError),
    "malformed": ([dict(kind="malformed")], json.JSONDecodeError),
    "dropped": ([dict(kind="drop", times=2)], aiohttp.ClientConnectionError),
    "too-slow": ([dict(kind="delay", delay=1.0)], asyncio.TimeoutError),
    "redirect-to-ftp": ([dict(kind="redirect", location="ftp://127.0.0.1/x")], aiohttp.NonHttpUrlRedirectClientError),
    "redirect-to-no-url": ([dict(kind="redirect", location="http://[::1")], aiohttp.InvalidUrlRedirectClientError),
    "refused": (None, aiohttp.ClientConnectorError),  # nothing listens on port 9
}


@pytest.mark.parametrize("fault", list(REQUEST_FAULTS))
@pytest.mark.parametrize("key", KEYS, ids=KEY_IDS)
async def test_key_kept_out_of_request_errors(server, caplog, key, fault):
    faults, raised = REQUEST_FAULTS[fault]
    server.add_job("j", ["completed"])
    for f in faults or ():
        server.fault(method="GET", job="j", **f)
    base = server.base_url if faults else "http://127.0.0.1:9/v0.4"
    c = Jobfan(key, timeout=0.1, base_url=base)
    caplog.set_level(logging.DEBUG)
    try:
        await c._ensure_session()
        with pytest.raises(raised) as info:
            await c._get_job_status("j")
    finally:
        await c.close()
    err = info.value
    assert_key_kept_out(err, key, caplog.records)
    if isinstance(err, aiohttp.ClientResponseError):
        assert err.args[0] is err.request_info
        assert err.request_info.headers["Authorization"] == "Bearer <redacted>"
        assert all(r.request_info.headers["Authorization"] == "Bearer <redacted>" for r in err.history)
        assert len(err.history) == {"redirect-loop": 10}.get(fault, fault.startswith("redirect"))


@pytest.mark.parametrize("key", KEYS, ids=KEY_IDS)
async def test_key_kept_out_of_what_the_operations_raise_and_log(server, sleeps, caplog, key):
    caplog.set_level(logging.DEBUG)
    server.fault("redirect", method="POST", job="batch_1", times=1000)
    server.add_job("j", ["completed"])
    server.fault("status", method="GET", job="j", status=401, times=2)
    server.fault("redirect", method="DELETE", times=1000)
    c = Jobfan(key, base_url=server.base_url)
    try:
        with pytest.raises(aiohttp.TooManyRedirects) as info:
            await c.submit_batch(circuits(2))
        [rec] = await c.get_results_parallel(["j"])
        await c.cancel_jobs(["j"])
    finally:
        await c.close()
    assert rec.status is JobStatus.COMPLETED
    assert sum(m.startswith("Error polling job j: 401") for m in caplog.messages) == 2
    assert any(m.startswith("Circuit 1 submission failed: 0") for m in caplog.messages)
    assert_key_kept_out(info.value, key, caplog.records)


@pytest.mark.parametrize("echo", list(ECHOES))
@pytest.mark.parametrize("key", KEYS, ids=KEY_IDS)
async def test_key_quoted_back_by_the_server_is_masked(server, sleeps, caplog, key, echo):
    # The reply quotes the Authorization header: in a reason phrase, a body that is no JSON, a JSON
    # error body, or a reply where an id or a status should be. Every error the client raises or
    # logs keeps its type and identity, with the key masked inside it.
    post, get, (post_raises, get_raises) = ECHOES[echo]
    caplog.set_level(logging.DEBUG)
    server.fault(method="POST", times=3, **post)
    server.add_job("j", ["completed"])
    server.fault(method="GET", job="j", times=2, **get)
    c = Jobfan(key, base_url=server.base_url)
    raised = []
    real = Jobfan._submit_single

    async def recording(self, *args):
        try:
            return await real(self, *args)
        except BaseException as e:
            raised.append(e)
            raise

    try:
        with mock.patch.object(Jobfan, "_submit_single", recording):
            with pytest.raises(post_raises) as info:
                await c.submit_batch(circuits(1))
        [rec] = await c.get_results_parallel(["j"])
    finally:
        await c.close()
    err = info.value
    assert type(err) is post_raises and err is raised[-1] and len(raised) == 3
    assert rec.status is JobStatus.COMPLETED
    polled = [m for m in caplog.messages if m.startswith("Error polling job j: ")]
    assert len(polled) == 2 and sum(m.startswith("Circuit 0 submission failed: ") for m in caplog.messages) == 1
    assert_key_kept_out(err, key, caplog.records)
    quoted = {"reason": ("message", "Nicht autorisiert – Bearer <redacted>"),
              "misread": ("message", "Nicht autorisiert – Bearer <redacted>"),
              "text-body": ("doc", "Ungültiger Schlüssel – Bearer <redacted>"),
              "cut-json": ("doc", '{"error": "Ungültig – Bearer <redacted>')}
    if echo in quoted:
        field, text = quoted[echo]
        assert getattr(err, field) == text
    if echo == "json-reply":
        assert polled[0] == "Error polling job j: 'Ungültig – Bearer <redacted>' is not a valid JobStatus"


async def test_every_key_a_session_was_made_with_is_masked(server, caplog):
    # The open session keeps sending the key it was made with after api_key changes.
    first, second = "sk-first-Hb7Tw", "sk-second-Ym2Kr"
    server.add_job("j", ["completed"])
    server.fault("status", method="GET", job="j", status=401, reason="Unauthorized {auth}, not " + second)
    c = Jobfan(first, base_url=server.base_url)
    try:
        await c._ensure_session()
        c.api_key = second
        with pytest.raises(aiohttp.ClientResponseError) as info:
            await c._get_job_status("j")
    finally:
        await c.close()
    assert info.value.message == "Unauthorized Bearer <redacted>, not <redacted>"
    assert_key_kept_out(info.value, first)


async def test_a_job_id_quoting_the_key_is_masked_in_every_log_line(server, client, sleeps, logs):
    # The server names the job after the key: the id comes back as it came, the lines quoting it
    # are masked whole.
    server.id_for = lambda n, body: f"job-{KEY}-{n}"
    [job_id] = await client.submit_batch(circuits(1))
    assert job_id == f"job-{KEY}-0"
    server.fault("status", method="GET", job=job_id, status=500)
    [rec] = await client.get_results_parallel([job_id])
    assert rec.status is JobStatus.COMPLETED and rec.job_id == job_id
    # The request's address holds the key too, in aiohttp's URL object: the error is refused.
    assert [m for m in logs(logging.ERROR) if m.startswith("Error polling job ")] == [
        "Error polling job job-<redacted>-0: the API key cannot be masked in the error of a request: "
        "an object hung on the error holds the key"]
    assert [m for m in logs() if KEY in m] == []


async def test_masking_makes_each_keys_forms_once(server):
    # A client whose key changed many times: each key's forms are made once, when a session is
    # made with it, and the finders of all of them once, at the first error masked; noting a key
    # again makes nothing.
    c = Jobfan("sk-first-Jn4Wd", base_url=server.base_url)
    forms, finders = _vcore.key_work()
    for i in range(300):
        c.api_key = f"sk-{i:04d}-Jn4Wd"
        await c._ensure_session()
        await c.close()
    c.api_key = "sk-0007-Jn4Wd"
    await c._ensure_session()
    await c.close()
    assert _vcore.key_work() == (forms + 300, finders)
    for i in range(5):
        err = ValueError(f"refused sk-{i:04d}-Jn4Wd")
        c.session = FakeSession(ResponseScope(err, on_entry=True))
        with pytest.raises(ValueError, match="^refused <redacted>$"):
            c._get_job_status("j").send(None)
    assert _vcore.key_work() == (forms + 300, finders + 1)
    c.session = None


async def test_a_cancellation_keeps_its_type_with_the_key_out_of_reach():
    class Hung:
        def __init__(self, key):
            self.header = "Bearer " + key

    # Cancelled while handling a request's error that holds the key where masking cannot reach.
    cause = aiohttp.ClientError("refused")
    cause.response = Hung(KEY)
    cancelled = asyncio.CancelledError("cancelled by the caller")
    cancelled.__context__ = cause
    c = Jobfan(KEY)
    c.session = FakeSession(ResponseScope(cancelled, on_entry=True))
    with pytest.raises(asyncio.CancelledError) as info:
        c._get_job_status("j").send(None)  # driven here: the cancellation stays out of the test's loop
    e = info.value
    assert e is cancelled and e.args == ("cancelled by the caller",)
    assert (e.__context__, e.__cause__, e.__suppress_context__) == (None, None, True)
    assert_key_kept_out(e, KEY)

KeylessJobfan = losing_key(Jobfan)


async def test_a_key_that_cannot_be_read_fails_closed(server, caplog):
    caplog.set_level(logging.DEBUG)
    server.add_job("j", ["completed"])
    server.fault("status", method="GET", job="j", status=401, reason="Unauthorized {auth}")
    c = KeylessJobfan(KEY, base_url=server.base_url)
    try:
        await c._ensure_session()
        c.lost = LookupError("no key")
        with pytest.raises(RuntimeError) as info:
            await c._get_job_status("j")
    finally:
        await c.close()
    e = info.value
    assert str(e) == "the API key cannot be masked in the error of a request: the key could not be read"
    assert (e.__context__, e.__cause__) == (None, None)
    assert_key_kept_out(e, KEY, caplog.records)


def request_error(key, cls=aiohttp.ClientResponseError):
    url = URL("http://127.0.0.1:9/v0.4/jobs/j")
    info = aiohttp.RequestInfo(url, "GET", CIMultiDictProxy(CIMultiDict(Authorization="Bearer " + key)), url)
    return cls(info, (), status=401, message="Unauthorized")


async def test_key_masked_along_causes_and_contexts(server):
    # A request's error raised from or while handling errors that carry the key.
    err = aiohttp.ClientPayloadError("the body broke")
    err.__cause__ = request_error(KEY)
    err.__context__ = aiohttp.ClientConnectionError("reset")
    err.__context__.__context__ = request_error(KEY, aiohttp.ContentTypeError)
    err.__context__.__context__.__context__ = err  # a loop ends the walk too
    scope = ResponseScope(err, on_entry=False)
    c = Jobfan(KEY)
    c.session = FakeSession(scope)
    with pytest.raises(aiohttp.ClientPayloadError) as info:
        c._get_job_status("j").send(None)
    assert info.value is err and scope.exits == [aiohttp.ClientPayloadError]
    assert_key_kept_out(err, KEY)
    assert err.__cause__.args[0].headers["Authorization"] == "Bearer <redacted>"


def responses_keeping_details_elsewhere(how):
    """Responses of another aiohttp, which keeps a request's details elsewhere."""

    class Moved(aiohttp.ClientResponse):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._details = self.__dict__.pop("_request_info") if how == "renamed" else self._request_info

        @property
        def request_info(self):
            return self._details

    return Moved


@pytest.mark.parametrize("how", ["renamed", "cached-elsewhere"])
async def test_history_that_cannot_be_masked_fails_loudly(server, monkeypatch, how):
    # Masking a redirect's responses rests on aiohttp's own fields: without
    # them the request fails with an error saying so, never with the key.
    moved = responses_keeping_details_elsewhere(how)
    monkeypatch.setattr(aiohttp, "ClientSession", functools.partial(aiohttp.ClientSession, response_class=moved))
    server.add_job("j", ["completed"])
    server.fault("redirect", method="GET", job="j")
    server.fault("status", method="GET", job="j", status=500)
    c = Jobfan(KEY, base_url=server.base_url)
    try:
        await c._ensure_session()
        with pytest.raises(RuntimeError, match="^the API key cannot be masked in the error of a request: ") as info:
            await c._get_job_status("j")
    finally:
        await c.close()
    assert len(server.of("GET")) == 2
    assert_key_kept_out(info.value, KEY)


@pytest.mark.parametrize("on_entry", [True, False], ids=["entry", "status"])
def test_request_details_that_cannot_be_copied_fail_loudly(on_entry):
    # A request's details are copied with other headers by their _replace;
    # details of another shape that carry the key fail the request with an
    # error saying so, never with the key.
    @dataclasses.dataclass(frozen=True)
    class Details:
        url: URL
        method: str
        headers: CIMultiDictProxy
        real_url: URL

    url = URL("http://127.0.0.1:9/v0.4/jobs/j")
    err = aiohttp.ClientResponseError(
        Details(url, "GET", CIMultiDictProxy(CIMultiDict(Authorization="Bearer " + KEY)), url), (), status=401)
    scope = ResponseScope(err, on_entry)
    c = Jobfan(KEY)
    c.session = FakeSession(scope)
    with pytest.raises(RuntimeError, match=r"^the API key cannot be masked in the error of a request: .*_replace") as info:
        c._get_job_status("j").send(None)
    assert info.value.__context__ is None
    assert scope.exits == ([] if on_entry else [RuntimeError])
    assert_key_kept_out(info.value, KEY)


@pytest.mark.parametrize("shape", [tuple, iter], ids=["tuple", "iterator"])
async def test_gather_giving_other_than_a_list(server, client, monkeypatch, shape):
    # asyncio.gather is looked up when used; whatever sequence it gives is read
    # as the list of outcomes.
    real = asyncio.gather

    async def gather(*aws, **kw):
        return shape(await real(*aws, **kw))

    monkeypatch.setattr(asyncio, "gather", gather)
    ids = await client.submit_batch(circuits(2))
    results = await client.get_results_parallel(ids)
    assert type(ids) is list and type(results) is list
    assert [r.status for r in results] == [JobStatus.COMPLETED] * 2
    await client.cancel_jobs(ids)


class KeptOutcomes:
    """Lists of outcomes that asyncio.gather gives, kept for code that empties them."""

    def __init__(self):
        self.lists = []
        self.make = list  # the list given, from the outcomes of the real gather

    def empty(self):
        for outcomes in self.lists:
            outcomes.clear()


@pytest.fixture
def kept_outcomes(monkeypatch):
    kept = KeptOutcomes()
    real = asyncio.gather

    async def gather(*aws, **kw):
        kept.lists.append(kept.make(await real(*aws, **kw)))
        return kept.lists[-1]

    monkeypatch.setattr(asyncio, "gather", gather)
    return kept


async def test_failure_that_empties_the_outcomes_while_logged(server, client, kept_outcomes):
    # Logging a failed submission runs its __str__: the failure is held, not
    # read from the list of outcomes, while it is logged and raised.
    freed = []

    class Failure(Exception):
        def __str__(self):
            kept_outcomes.empty()
            return "failed"

        def __del__(self):
            freed.append(self.args)

    # The list is the only holder of the failure.
    kept_outcomes.make = lambda ids: ids[:1] + [Failure("made")] + ids[2:]
    with pytest.raises(Failure) as info:
        await client.submit_batch(circuits(3))
    assert freed == [] and info.value.args == ("made",)


async def test_results_that_empty_the_outcomes_while_read(server, kept_outcomes, logs):
    # Reading a polled record may run code (its status here) that changes the
    # list of outcomes: the walk reads its length again at every step.
    class Emptying:
        def __init__(self, job_id):
            self.job_id = job_id

        @property
        def status(self):
            kept_outcomes.empty()
            return JobStatus.COMPLETED

    class Probe(Jobfan):
        async def _poll_single_job(self, job_id, polling_interval, timeout):
            return Emptying(job_id)

    c = Probe(KEY, base_url=server.base_url)
    try:
        assert await c.get_results_parallel(["a", "b", "c"]) == []
    finally:
        await c.close()
    assert logs(logging.INFO)[-1].startswith("Polling complete: 1/3 successful, ")


async def test_job_id_with_a_lone_surrogate_keeps_every_result(server, client, sleeps, logs):
    server.add_job("good", ["completed"])
    odd = "\udcff"
    results = await client.get_results_parallel(["good", odd], timeout=0.01)
    assert [r.job_id for r in results] == ["good", odd]
    assert results[0].status is JobStatus.COMPLETED and results[1].status is JobStatus.FAILED
    assert any(line.startswith("Error polling job \udcff: ") for line in logs())


async def test_key_with_nul_reaches_the_header_whole(server):
    key = "sk-left\x00right"
    c = Jobfan(key, base_url=server.base_url)
    try:
        await c._ensure_session()
        assert c.session.headers["Authorization"] == "Bearer " + key
    finally:
        await c.close()


# ------------------------------------------------------------------ demonstration


async def test_demonstration_through_launcher(server):
    env = dict(os.environ, IONQ_BASE_URL=server.base_url, IONQ_API_KEY="demo-key-42")
    env["PYTHONPATH"] = ""
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "vantor.demo", "jobfan",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env, cwd="/",
    )
    out, err = await asyncio.wait_for(proc.communicate(), 120)
    text = err.decode()
    assert proc.returncode == 0, text
    assert out == b""
    assert "INFO:__main__:Submitting batch of 20 circuits to simulator (shots=1000)" in text
    assert "INFO:__main__:Completed 20 circuits" in text
    assert "demo-key-42" not in text
    posts = server.of("POST")
    assert len(posts) == 20 and posts[0].body["input"] == CIRCUIT
    assert {p.headers["Authorization"] for p in posts} == {"Bearer demo-key-42"}
    assert len(server.of("GET")) == 40


@pytest.mark.parametrize("outcome", ["completes", "fails"])
async def test_demonstration_logs_as_main_only_while_it_runs(server, sleeps, caplog, monkeypatch, outcome):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("IONQ_BASE_URL", server.base_url)
    if outcome == "fails":
        server.fault("status", method="POST", status=400, times=100)
        with pytest.raises(aiohttp.ClientResponseError):
            await asyncio.to_thread(jobfan._main)
    else:
        await asyncio.to_thread(jobfan._main)
    names = {r.name for r in caplog.records if r.getMessage().startswith("Submitting batch of 20")}
    assert names == {"__main__"}
    caplog.clear()
    c = Jobfan(KEY, base_url=server.base_url)
    try:
        await c.cancel_jobs([])
    finally:
        await c.close()
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(LOGGER, "Canceled 0 jobs")]


async def test_module_names_are_found_when_used(server, monkeypatch):
    # As in a Python module: replacing the class, a record or the logger in the
    # module's namespace takes effect at the next call.
    made = []

    class Recording(Jobfan):
        def __init__(self, *args, **kwargs):
            made.append(kwargs.get("base_url"))
            super().__init__(*args, **kwargs)

    class Result:
        def __init__(self, **fields):
            self.__dict__.update(fields)

    seen = []

    class Logger:
        def isEnabledFor(self, level):
            return True

        def log(self, level, msg):
            seen.append(msg)

    monkeypatch.setenv("IONQ_BASE_URL", server.base_url)
    monkeypatch.setattr(jobfan, "Jobfan", Recording)
    monkeypatch.setattr(jobfan, "BatchJobResult", Result)
    monkeypatch.setattr(jobfan, "logger", Logger())
    await jobfan.example_batch_submission()
    assert made == [server.base_url]
    assert "Completed 20 circuits" in seen
    c = Jobfan(KEY, base_url=server.base_url)
    try:
        server.add_job("j", ["completed"])
        (r,) = await c.get_results_parallel(["j"])
        assert type(r) is Result and r.status is JobStatus.COMPLETED
    finally:
        await c.close()


async def test_polls_read_the_clock_through_time_time(server, client, sleeps, monkeypatch):
    # As Python code calling time.time(): a replaced clock decides the time-outs.
    import itertools
    ticks = itertools.count(0.0, 1000.0)
    monkeypatch.setattr("time.time", lambda: next(ticks))
    server.add_job("j", ["running"])
    (r,) = await client.get_results_parallel(["j"], timeout=10.0)
    assert (r.status, r.error) == (JobStatus.FAILED, "Timeout after 10.0s")
    assert sum(1 for q in server.of("GET")) == 0
