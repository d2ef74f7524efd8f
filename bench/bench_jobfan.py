"""Jobfan against a plain asyncio + aiohttp client making the same requests.

N circuits (1,000 by default) are submitted and polled to completion
against the local IonQ test server (in its own process, no added latency),
with the same pool size. Rounds of both clients alternate after a warm-up
of each. Wall time is mostly waiting on the server and on the polling
interval, which both clients share; the client's CPU time (this process
only, the server runs in another) shows the work each client does itself.

Prints per side the median and minimum wall and CPU time, then
`name: ratio` lines (jobfan / plain, from the medians, the ratio of the
minimums beside it; below 1 means Jobfan is faster or leaner) and the
ratio of the peak traced memory of one run each.

Then the cost of masking one error (one that holds no key) in a client
whose key was changed, a session made with each, few and many times (250
and 4,000 by default), in alternating rounds: the first error after the
changes, which makes the finders of all the keys, and one after it; and
the ratio of many to few (linear in the number of keys is 16x for the
default sizes).

    python bench/bench_jobfan.py [--circuits N] [--pool P] [--rounds R] [--keys FEW MANY]
"""
import argparse
import asyncio
import logging
import os
import sys
import time
import tracemalloc

import aiohttp

from _rounds import alternate, summary
from vantor.ml.jobfan import Jobfan

from _server import local_server

POOL = 5
KEY = "bench-key"
CIRCUIT = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}



async def run_jobfan(base, circuits, pool):
    async with Jobfan(KEY, max_connections=pool, base_url=base) as client:
        ids = await client.submit_batch(circuits)
        results = await client.get_results_parallel(ids)
    assert len(results) == len(circuits)
    assert all(r.status.value == "completed" for r in results)


async def run_plain(base, circuits, pool):
    headers = {"Authorization": f"Bearer {KEY}", "Content-Type": "application/json"}
    async with aiohttp.ClientSession(
        connector=aiohttp.TCPConnector(limit=pool),
        timeout=aiohttp.ClientTimeout(total=120.0),
        headers=headers,
    ) as s:
        async def submit(i, c):
            body = {"target": "simulator", "shots": 1000, "name": f"batch_{i}", "input": c}
            async with s.post(base + "/jobs", json=body) as r:
                r.raise_for_status()
                return (await r.json())["id"]

        async def poll(job_id):
            interval = 0.2
            while True:
                async with s.get(f"{base}/jobs/{job_id}") as r:
                    r.raise_for_status()
                    status = (await r.json())["status"]
                if status in ("completed", "failed", "canceled"):
                    async with s.get(f"{base}/jobs/{job_id}") as r:
                        r.raise_for_status()
                        reply = await r.json()
                    return status, reply.get("data", {}).get("histogram", {})
                await asyncio.sleep(interval)
                interval = min(interval * 1.5, 5.0)

        ids = await asyncio.gather(*(submit(i, c) for i, c in enumerate(circuits)))
        results = await asyncio.gather(*(poll(j) for j in ids), return_exceptions=True)
    assert len(results) == len(circuits)
    assert all(r[0] == "completed" for r in results)


def timed(fn, base, n, pool):
    """(wall seconds, CPU seconds of this process) of one run."""
    circuits = [dict(CIRCUIT) for _ in range(n)]
    w0, c0 = time.perf_counter(), time.process_time()
    asyncio.run(fn(base, circuits, pool))
    return time.perf_counter() - w0, time.process_time() - c0


def peak(fn, base, n, pool):
    circuits = [dict(CIRCUIT) for _ in range(n)]
    tracemalloc.start()
    asyncio.run(fn(base, circuits, pool))
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return top


class _Refusing:
    """A response scope that fails as it is entered, with an error of no key."""

    async def __aenter__(self):
        raise ValueError("the server refused the request")

    async def __aexit__(self, *exc):
        pass


class _Session:
    closed = False

    def get(self, url):
        return _Refusing()


async def rekeyed(keys):
    """A client whose key was changed `keys` times, a session made with each."""
    c = Jobfan("bench-key-first", base_url="http://127.0.0.1:9/v0.4")
    for i in range(keys):
        c.api_key = f"bench-key-{i:05d}"
        await c._ensure_session()
        await c.close()
    c.session = _Session()
    return c


def mask_once(c):
    """Seconds to have one request fail and its error masked."""
    t0 = time.perf_counter()
    try:
        c._get_job_status("j").send(None)
    except ValueError:
        pass
    return time.perf_counter() - t0


def masking(few, many, rounds):
    """(first, later) seconds per size, over alternating rounds of fresh clients."""
    out = {k: ([], []) for k in (few, many)}

    async def one(keys):
        c = await rekeyed(keys)
        first = mask_once(c)
        later = min(mask_once(c) for _ in range(20))
        out[keys][0].append(first)
        out[keys][1].append(later)
        return first

    alternate({k: (lambda k=k: asyncio.run(one(k))) for k in (few, many)}, rounds)
    # Warm-up rounds first: dropped.
    return {k: (v[0][1:], v[1][1:]) for k, v in out.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--circuits", type=int, default=1000)
    ap.add_argument("--pool", type=int, default=POOL, help="connections per client")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--keys", type=int, nargs=2, default=[250, 4000], metavar=("FEW", "MANY"),
                    help="how many times the masking clients' keys change")
    args = ap.parse_args()
    n, pool = args.circuits, args.pool
    logging.disable(logging.CRITICAL)
    with local_server() as base:
        runs = {"jobfan": [], "plain": []}

        def side(name, fn):
            def one():
                wall, cpu = timed(fn, base, n, pool)
                runs[name].append((wall, cpu))
                return wall
            return one

        alternate({"jobfan": side("jobfan", run_jobfan), "plain": side("plain", run_plain)}, args.rounds)
        mem_jf, mem_pl = peak(run_jobfan, base, n, pool), peak(run_plain, base, n, pool)
    # The first entry of each side is its warm-up round.
    wall = {k: [w for w, _ in v[1:]] for k, v in runs.items()}
    cpu = {k: [c for _, c in v[1:]] for k, v in runs.items()}
    for k in runs:
        (wm, wn), (cm, cn) = summary(wall[k]), summary(cpu[k])
        print(f"{k}: wall median {wm:.3f}s (min {wn:.3f}s), client CPU median {cm:.3f}s (min {cn:.3f}s) "
              f"for {n} circuits (pool {pool})")
    for what, d in (("wall", wall), ("client_cpu", cpu)):
        (jm, jn), (pm, pn) = summary(d["jobfan"]), summary(d["plain"])
        print(f"jobfan_vs_plain_{what}: {jm / pm:.3f} (min {jn / pn:.3f})")
    print(f"jobfan_vs_plain_peak_memory: {mem_jf / mem_pl:.3f}")

    few, many = args.keys
    costs = masking(few, many, args.rounds)
    for k, (first, later) in costs.items():
        (fm, fn), (lm, ln) = summary(first), summary(later)
        print(f"masking after {k} keys: first error median {fm * 1e3:.3f}ms (min {fn * 1e3:.3f}ms), "
              f"later errors median {lm * 1e6:.1f}us (min {ln * 1e6:.1f}us)")
    for i, what in enumerate(("first", "later")):
        (am, an), (bm, bn) = summary(costs[many][i]), summary(costs[few][i])
        print(f"masking_{what}_error_{many}_vs_{few}_keys: {am / bm:.2f} (min {an / bn:.2f}); "
              f"linear: {many / few:.0f}")


if __name__ == "__main__":
    main()
