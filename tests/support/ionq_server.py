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
import traceback
from dataclasses import dataclass, field
from typing import Any, Callable

import aiohttp
from aiohttp import web

from support.key_walk import key_holders, marker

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
    """One injected fault for requests that match; `times` counts down.

    In `body`, `reason` and the texts of `reply`, "{auth}" stands for the request's Authorization
    header, as a gateway or a debugging proxy that echoes it back would quote it; "{auth_json}" for
    the header escaped as in a JSON text, "{auth_misread}" for its UTF-8 read as Latin-1."""

    kind: str  # "status", "delay", "malformed", "drop", "no_id", "raw", "reply", "redirect"
    method: str | None = None
    job: str | None = None  # job id (GET/DELETE) or job name (POST)
    times: int = 1
    status: int = 500
    delay: float = 0.0
    body: str = ""  # of a "raw" reply; of a "status" reply, its error message ("injected" when empty)
    content_type: str = "application/json"  # of a "raw" reply
    location: str | None = None  # of a "redirect"; None: the same resource again
    reason: str | None = None  # the reason phrase of a "status" reply
    reply: Any = None  # the JSON of a "reply" (status 200)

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
        auth = request.headers.get("Authorization", "")
        quoted = {
            "{auth}": auth,
            "{auth_json}": json.dumps(auth)[1:-1],  # as a JSON text writes it
            # As a server that reads headers as Latin-1 (as http.server does) writes it back in UTF-8.
            "{auth_misread}": auth.encode("utf-8", "surrogateescape").decode("latin-1"),
        }

        def fill(v):
            if isinstance(v, str):
                for mark, text in quoted.items():
                    v = v.replace(mark, text)
                return v
            if isinstance(v, dict):
                return {fill(k): fill(x) for k, x in v.items()}
            if isinstance(v, list):
                return [fill(x) for x in v]
            return v

        if f.kind == "status":
            return web.json_response({"error": {"message": fill(f.body or "injected")}}, status=f.status,
                                     reason=None if f.reason is None else fill(f.reason))
        if f.kind == "delay":
            await _sleep(f.delay)
            return None
        if f.kind == "malformed":
            return web.Response(text="{not json", content_type="application/json")
        if f.kind == "raw":
            return web.Response(text=fill(f.body), content_type=f.content_type)
        if f.kind == "reply":
            return web.json_response(fill(f.reply))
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


# Replies of a server that quotes the request's Authorization header back, as some gateways and
# debugging proxies do, with text that is not ASCII before it; for each, the faults of a
# submission (POST) and of a status request (GET), and what each raises in the client.
ECHOES = {
    "reason": (dict(kind="status", status=401, reason="Nicht autorisiert – {auth}"),) * 2
    + ((aiohttp.ClientResponseError,) * 2,),
    "text-body": (dict(kind="raw", body="Ungültiger Schlüssel – {auth}"),) * 2 + ((json.JSONDecodeError,) * 2,),
    "json-error": (dict(kind="status", status=401, body="Ungültiger Schlüssel – {auth}"),) * 2
    + ((aiohttp.ClientResponseError,) * 2,),
    "json-reply": (dict(kind="reply", reply={"error": {"message": "Ungültig – {auth}"}}),
                   dict(kind="reply", reply={"id": "j", "status": "Ungültig – {auth}"}),
                   (KeyError, ValueError)),
    "cut-json": (dict(kind="raw", body='{"error": "Ungültig – {auth_json}'),) * 2 + ((json.JSONDecodeError,) * 2,),
    "misread": (dict(kind="status", status=401, reason="Nicht autorisiert – {auth_misread}"),) * 2
    + ((aiohttp.ClientResponseError,) * 2,),
}


class _Remove:
    def __repr__(self) -> str:
        return "REMOVE"


# Put in a job's reply_extra to drop a key from its replies.
REMOVE = _Remove()


def assert_key_kept_out(err, key: str, records=()) -> None:
    """Nothing reachable from `err`, its texts and traceback, the log records or its pickle shows
    `key`, in any form (see key_walk.marker)."""
    run = marker(key)
    assert key_holders(err, key) == []
    shown = [str(err), repr(err), "".join(traceback.format_exception(err))]
    shown += [r.getMessage() for r in records] + [repr(r.args) for r in records]
    assert not [t for t in shown if run in t]
    try:
        data = pickle.dumps(err)
    except TypeError as e:  # aiohttp's request details do not pickle
        assert run not in str(e)
    else:
        assert run.encode() not in data and key_holders(pickle.loads(data), key) == []
