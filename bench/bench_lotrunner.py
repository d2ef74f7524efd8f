"""Lotrunner.execute_batch against the same circuits through Jobfan directly.

A batch of circuits (200 by default) is submitted and polled to completion on
the local IonQ test server (in its own process, no added latency), once
through the pipeline and once through a bare job client with the same pool
size, in alternating rounds. The pipeline runs with its cache and metrics and
without native compilation, so both send the same circuits; a second
pipeline line with compilation on is printed for information.

Prints "lotrunner_vs_jobfan_wall (median|min): <ratio>" (below 1.05 means the
pipeline adds less than 5%).
"""
import argparse
import asyncio
import copy
import logging
import os
import statistics
import sys
import time

from vantor.ml.jobfan import Jobfan
from vantor.ml.lotrunner import Lotrunner

from _server import local_server

KEY = "bench-key"
CIRCUIT = {"qubits": 4, "circuit": [
    {"gate": "h", "target": 0},
    {"gate": "ry", "target": 1, "rotation": 0.5},
    {"gate": "cnot", "control": 0, "target": 1},
    {"gate": "rz", "target": 2, "rotation": 1.2},
]}



async def run_pipeline(base, circuits, pool, compile_to_native):
    async with Lotrunner(KEY, connection_pool_size=pool) as p:
        p.batch_client.base_url = base
        results = await p.execute_batch(circuits, compile_to_native=compile_to_native)
    assert len(results) == len(circuits) and all(r["status"] == "completed" for r in results)


async def run_jobfan(base, circuits, pool):
    async with Jobfan(KEY, max_connections=pool, base_url=base) as client:
        ids = await client.submit_batch(circuits)
        results = await client.get_results_parallel(ids)
    assert len(results) == len(circuits) and all(r.status.value == "completed" for r in results)


def timed(make, n):
    circuits = [copy.deepcopy(CIRCUIT) for _ in range(n)]
    t0 = time.perf_counter()
    asyncio.run(make(circuits))
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--circuits", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--pool", type=int, default=5)
    args = ap.parse_args()
    logging.disable(logging.CRITICAL)

    with local_server() as base:
        pipe = lambda c: run_pipeline(base, c, args.pool, False)  # noqa: E731
        pipe_native = lambda c: run_pipeline(base, c, args.pool, True)  # noqa: E731
        bare = lambda c: run_jobfan(base, c, args.pool)  # noqa: E731
        for make in (pipe, bare, pipe_native):  # warm every path
            timed(make, args.circuits)
        t_pipe, t_bare, t_native = [], [], []
        for _ in range(args.rounds):
            t_pipe.append(timed(pipe, args.circuits))
            t_bare.append(timed(bare, args.circuits))
            t_native.append(timed(pipe_native, args.circuits))

    med = statistics.median
    print(f"{args.circuits} circuits, pool {args.pool}, {args.rounds} rounds")
    print(f"lotrunner: median {med(t_pipe):.3f}s, min {min(t_pipe):.3f}s")
    print(f"jobfan: median {med(t_bare):.3f}s, min {min(t_bare):.3f}s")
    print(f"lotrunner with native compilation: median {med(t_native):.3f}s, min {min(t_native):.3f}s")
    print(f"lotrunner_vs_jobfan_wall (median): {med(t_pipe) / med(t_bare):.3f}")
    print(f"lotrunner_vs_jobfan_wall (min): {min(t_pipe) / min(t_bare):.3f}")
    print(f"lotrunner_native_vs_jobfan_wall (median, for information): {med(t_native) / med(t_bare):.3f}")


if __name__ == "__main__":
    main()
