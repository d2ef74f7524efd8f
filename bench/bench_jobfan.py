"""Jobfan against a plain asyncio + aiohttp client making the same requests.

1,000 circuits are submitted and polled to completion against the local IonQ
test server (in its own process, no added latency), with the same pool size.
Prints "jobfan_vs_plain_wall: <ratio>" and "jobfan_vs_plain_peak_memory: <ratio>".
"""
import asyncio
import logging
import os
import subprocess
import sys
import time
import tracemalloc

import aiohttp

from vantor.ml.jobfan import Jobfan

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
N = 1000
POOL = 5
ROUNDS = 7
KEY = "bench-key"
CIRCUIT = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}

SERVER = f"""
import asyncio, sys
sys.path.insert(0, {TESTS!r})
from support.ionq_server import IonQServer

async def main():
    srv = IonQServer()
    print(await srv.start(), flush=True)
    while True:
        srv.requests.clear()  # keep the server's own memory flat
        await asyncio.sleep(1)

asyncio.run(main())
"""


async def run_jobfan(base, circuits):
    async with Jobfan(KEY, max_connections=POOL, base_url=base) as client:
        ids = await client.submit_batch(circuits)
        results = await client.get_results_parallel(ids)
    assert len(results) == len(circuits)
    assert all(r.status.value == "completed" for r in results)


async def run_plain(base, circuits):
    headers = {"Authorization": f"Bearer {KEY}", "Content-Type": "application/json"}
    async with aiohttp.ClientSession(
        connector=aiohttp.TCPConnector(limit=POOL),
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


def timed(fn, base):
    circuits = [dict(CIRCUIT) for _ in range(N)]
    t0 = time.perf_counter()
    asyncio.run(fn(base, circuits))
    return time.perf_counter() - t0


def peak(fn, base):
    circuits = [dict(CIRCUIT) for _ in range(N)]
    tracemalloc.start()
    asyncio.run(fn(base, circuits))
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return top


def main():
    logging.disable(logging.CRITICAL)
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    try:
        base = server.stdout.readline().strip()
        timed(run_jobfan, base)  # warm both paths
        timed(run_plain, base)
        jf, pl = [], []
        for _ in range(ROUNDS):
            jf.append(timed(run_jobfan, base))
            pl.append(timed(run_plain, base))
        mem_jf, mem_pl = peak(run_jobfan, base), peak(run_plain, base)
    finally:
        server.terminate()
        server.wait()
    print(f"jobfan: {min(jf):.3f}s, plain: {min(pl):.3f}s for {N} circuits (pool {POOL})")
    print(f"jobfan_vs_plain_wall: {min(jf) / min(pl):.3f}")
    print(f"jobfan_vs_plain_peak_memory: {mem_jf / mem_pl:.3f}")


if __name__ == "__main__":
    main()
