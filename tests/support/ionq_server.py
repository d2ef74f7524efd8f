"""A local stand-in for the IonQ job API (POST /jobs, GET and DELETE /jobs/{id}).

Runs on 127.0.0.1 on a free port inside the caller's event loop. Jobs follow a
scripted list of statuses (one entry per GET of the job, the last repeating);
faults can be injected per request; every request is recorded.
"""
from __future__ import annotations

import asyncio
import itertools
import json
import pickle
from dataclasses import dataclass, field
from typing import Any, Callable

from aiohttp import web

from support.key_walk import key_forms, key_holders

# Captured at import so tests that replace asyncio.sleep do not change the server.
_sleep = asyncio.sleep

DEFAULT_HISTOGRAM = {"0": 500, "3": 500}


@dataclass
class Recorded:
    method: str
    raw_path: str
    headers: dict
    body: Any  # decoded JSON, raw text when it does not decode, None when empty


@dataclass
class Job:
    id: str
    name: str | None
    script: list  # statuses, one per GET; the last repeats
    reply_extra: dict = field(default_factory=dict)  # merged into every GET reply
    gets: int = 0
    deleted: bool = False


@dataclass
class Fault:
    """One injected fault for requests that match; `times` counts down."""

    kind: str  # "status", "delay", "malformed", "drop", "no_id", "raw", "redirect"
    method: str | None = None
    job: str | None = None  # job id (GET/DELETE) or job name (POST)
    times: int = 1
    status: int = 500
    delay: float = 0.0
    body: str = ""
    content_type: str = "application/json"  # of a "raw" reply
    location: str | None = None  # of a "redirect"; None: the same resource again

    def matches(self, method: str, key: str | None) -> bool:
        if self.times <= 0:
            return False
        if self.method and self.method != method:
            return False
        return self.job is None or self.job == key


class IonQServer:
    def __init__(self):
        self.latency = 0.0  # added to every request, real time
        self.requests: list[Recorded] = []
        self.jobs: dict[str, Job] = {}
        self.faults: list[Fault] = []
        self.in_flight = 0
        self.peak_in_flight = 0
        self.id_for: Callable[[int, Any], str] = lambda n, body: f"job-{n:04d}"
        self.reply_delay: Callable[[Any], float] | None = None  # POST body -> seconds
        self._ids = itertools.count()
        self._runner: web.AppRunner | None = None
        self.base_url = ""

    # -------------------------------------------------------------- control
    def fault(self, kind: str, **kw) -> Fault:
        f = Fault(kind, **kw)
        self.faults.append(f)
        return f

    def add_job(self, job_id: str, script: list, **extra) -> Job:
        job = Job(job_id, None, list(script), dict(extra))
        self.jobs[job_id] = job
        return job

    def of(self, method: str) -> list[Recorded]:
        return [r for r in self.requests if r.method == method]

    # -------------------------------------------------------------- lifecycle
    async def start(self) -> str:
        app = web.Application()
        app.router.add_post("/v0.4/jobs", self._create)
        app.router.add_get("/v0.4/jobs/{job_id}", self._get)
        app.router.add_delete("/v0.4/jobs/{job_id}", self._delete)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        port = self._runner.addresses[0][1]
        self.base_url = f"http://127.0.0.1:{port}/v0.4"
        return self.base_url

    async def close(self) -> None:
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None

    async def __aenter__(self) -> "IonQServer":
        await self.start()
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    # -------------------------------------------------------------- handlers
    async def _enter(self, request: web.Request) -> Any:
        self.in_flight += 1
        self.peak_in_flight = max(self.peak_in_flight, self.in_flight)
        text = await request.text()
        try:
            body = json.loads(text) if text else None
        except ValueError:
            body = text
        self.requests.append(Recorded(request.method, request.raw_path, dict(request.headers), body))
        if self.latency:
            await _sleep(self.latency)
        return body

    def _take_fault(self, method: str, key: str | None) -> Fault | None:
        for f in self.faults:
            if f.matches(method, key):
                f.times -= 1
                return f
        return None

    async def _apply(self, f: Fault | None, request: web.Request) -> web.StreamResponse | None:
        if f is None:
            return None
        if f.kind == "status":
            return web.json_response({"error": {"message": "injected"}}, status=f.status)
        if f.kind == "delay":
            await _sleep(f.delay)
            return None
        if f.kind == "malformed":
            return web.Response(text="{not json", content_type="application/json")
        if f.kind == "raw":
            return web.Response(text=f.body, content_type=f.content_type)
        if f.kind == "redirect":  # by default to the same resource, which the client follows
            location = request.path + "?again=1" if f.location is None else f.location
            return web.Response(status=307, headers={"Location": location})
        if f.kind == "drop":
            request.transport.abort()
            raise asyncio.CancelledError  # nothing is sent back
        return None

    async def _create(self, request: web.Request) -> web.StreamResponse:
        try:
            body = await self._enter(request)
            name = body.get("name") if isinstance(body, dict) else None
            f = self._take_fault("POST", name)
            if self.reply_delay is not None:
                await _sleep(self.reply_delay(body))
            if f is not None and f.kind == "no_id":
                return web.json_response({"status": "submitted"})
            r = await self._apply(f, request)
            if r is not None:
                return r
            n = next(self._ids)
            job_id = self.id_for(n, body)
            self.jobs[job_id] = Job(job_id, name, ["completed"])
            return web.json_response({"id": job_id, "status": "ready"})
        finally:
            self.in_flight -= 1

    def _reply(self, job: Job) -> dict:
        status = job.script[min(job.gets, len(job.script) - 1)]
        job.gets += 1
        reply: dict = {"id": job.id, "status": status}
        if status == "completed":
            reply["execution_time"] = 42
            reply["data"] = {"histogram": dict(DEFAULT_HISTOGRAM)}
        elif status == "failed":
            reply["failure"] = {"error": "job failed on the device"}
        reply.update(job.reply_extra)
        return {k: v for k, v in reply.items() if v is not REMOVE}

    async def _job_request(self, request: web.Request, method: str) -> web.StreamResponse | Job:
        """The job a GET or DELETE names, or the reply that ends the request first."""
        await self._enter(request)
        job_id = request.match_info["job_id"]
        r = await self._apply(self._take_fault(method, job_id), request)
        if r is not None:
            return r
        job = self.jobs.get(job_id)
        if job is None:
            return web.json_response({"error": "not found"}, status=404)
        return job

    async def _get(self, request: web.Request) -> web.StreamResponse:
        try:
            job = await self._job_request(request, "GET")
            return job if isinstance(job, web.StreamResponse) else web.json_response(self._reply(job))
        finally:
            self.in_flight -= 1

    async def _delete(self, request: web.Request) -> web.StreamResponse:
        try:
            job = await self._job_request(request, "DELETE")
            if isinstance(job, web.StreamResponse):
                return job
            job.deleted = True
            return web.json_response({"id": request.match_info["job_id"], "status": "canceled"})
        finally:
            self.in_flight -= 1


class _Remove:
    def __repr__(self) -> str:
        return "REMOVE"


# Put in a job's reply_extra to drop a key from its replies.
REMOVE = _Remove()


def assert_key_kept_out(err, key: str, records=()) -> None:
    """Nothing reachable from `err`, its texts, the log records or its pickle holds `key`, in any
    of its quoted forms."""
    assert key_holders(err, key) == []
    forms = key_forms(key)
    shown = [str(err), repr(err)] + [r.getMessage() for r in records] + [repr(r.args) for r in records]
    assert not [t for t in shown if any(f in t for f in forms)]
    try:
        data = pickle.dumps(err)
    except TypeError as e:  # aiohttp's request details do not pickle
        assert not any(f in str(e) for f in forms)
    else:
        assert key.encode("utf-8", "surrogatepass") not in data and key_holders(pickle.loads(data), key) == []
