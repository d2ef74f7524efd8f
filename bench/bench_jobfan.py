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

    python bench/bench_jobfan.py [--circuits N] [--pool P] [--rounds R]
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--circuits", type=int, default=1000)
    ap.add_argument("--pool", type=int, default=POOL, help="connections per client")
    ap.add_argument("--rounds", type=int, default=7)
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


if __name__ == "__main__":
    main()
