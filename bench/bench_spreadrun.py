"""Spreadrun.execute_distributed against the same work done by hand with asyncio.gather.

A list of small circuits is spread over instant fake backends (their
execute_circuit returns at once). The peer does what a user would write for
the same job: order the enabled backends by priority and availability, split
the circuits round-robin, gather one execute_circuit per circuit per backend,
gather the backends' runs with failures as values, time and record each run
in a statistics record, put the results back in circuit order and keep the
totals. Both sides run in one event loop, in alternating rounds.

Prints "spreadrun_vs_gather_median: <ratio>" and "spreadrun_vs_gather_min:
<ratio>" (our time over the peer's; below 1 is faster).
"""
import argparse
import asyncio
import dataclasses
import logging
import statistics
import time

from vantor.backends.quantum_backend import QuantumBackend
from vantor.ml.spreadrun import BackendConfig, Spreadrun

logger = logging.getLogger("bench.peer")


class Instant(QuantumBackend):
    def __init__(self, name):
        self.name = name

    async def execute_circuit(self, circuit, shots):
        return (self.name, circuit, shots)

    def get_backend_info(self):
        return {"name": self.name}


@dataclasses.dataclass
class Stats:
    total_circuits: int = 0
    total_time_ms: float = 0.0
    failures: int = 0
    average_time_ms: float = 0.0
    last_used: float | None = None
    availability: float = 1.0

    def update(self, ms, success=True):
        self.total_circuits += 1
        self.total_time_ms += ms
        self.average_time_ms = self.total_time_ms / self.total_circuits
        self.last_used = time.time()
        if not success:
            self.failures += 1
            self.availability = max(0.1, 1.0 - self.failures / self.total_circuits)


class ByHand:
    """The peer: the same distribution written directly with asyncio.gather."""

    def __init__(self, entries):
        self.entries = entries
        self.stats = {e.name: Stats() for e in entries}
        self.total_circuits = 0
        self.total_time_ms = 0.0

    async def run(self, entry, part, shots):
        start = time.time()
        execute = entry.backend.execute_circuit
        try:
            results = await asyncio.gather(*[execute(c, shots) for c in part])
        except Exception:
            self.stats[entry.name].update((time.time() - start) * 1000.0 / len(part), False)
            raise
        elapsed = (time.time() - start) * 1000.0
        self.stats[entry.name].update(elapsed / len(part), True)
        if logger.isEnabledFor(logging.DEBUG):
            logger.debug("Backend %s completed %d circuits in %.2fms", entry.name, len(part), elapsed)
        return results

    async def execute(self, circuits, shots=1000):
        start = time.time()
        stats = self.stats
        ordered = sorted((e for e in self.entries if e.enabled),
                         key=lambda e: (-e.priority, -stats[e.name].availability))
        n = len(ordered)
        parts = [circuits[k::n] for k in range(n)]
        outcomes = await asyncio.gather(*[self.run(e, p, shots) for e, p in zip(ordered, parts) if p],
                                        return_exceptions=True)
        results = [None] * len(circuits)
        for k, outcome in enumerate(outcomes):
            if isinstance(outcome, BaseException):
                raise outcome  # no fallback is needed here: the backends never fail
            results[k::n] = outcome
        elapsed = (time.time() - start) * 1000.0
        self.total_circuits += len(circuits)
        self.total_time_ms += elapsed
        if logger.isEnabledFor(logging.INFO):
            logger.info("Distributed execution complete: %d circuits, %.2fms total", len(circuits), elapsed)
        return results


async def timed(call, circuits, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        await call(circuits)
    return time.perf_counter() - t0


async def main_async(args):
    entries = [BackendConfig(Instant(f"b{i}"), f"b{i}") for i in range(args.backends)]
    ours = Spreadrun(entries)
    peer = ByHand(entries)
    circuits = [{"qubits": 2, "circuit": [{"gate": "h", "target": 0}], "id": i} for i in range(args.circuits)]
    if await ours.execute_distributed(circuits) != await peer.execute(circuits):
        raise SystemExit("the two sides disagree on the results")
    for _ in range(args.warmup):
        await timed(ours.execute_distributed, circuits, args.calls)
        await timed(peer.execute, circuits, args.calls)
    t_ours, t_peer = [], []
    for r in range(args.rounds):
        if r % 2:
            t_peer.append(await timed(peer.execute, circuits, args.calls))
            t_ours.append(await timed(ours.execute_distributed, circuits, args.calls))
        else:
            t_ours.append(await timed(ours.execute_distributed, circuits, args.calls))
            t_peer.append(await timed(peer.execute, circuits, args.calls))
    return t_ours, t_peer


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--circuits", type=int, default=1000)
    p.add_argument("--backends", type=int, default=4)
    p.add_argument("--calls", type=int, default=10, help="calls per timed round")
    p.add_argument("--rounds", type=int, default=31)
    p.add_argument("--warmup", type=int, default=3)
    args = p.parse_args()
    logging.getLogger("vantor.ml.spreadrun").setLevel(logging.WARNING)
    logger.setLevel(logging.WARNING)
    t_ours, t_peer = asyncio.run(main_async(args))
    ratios = [a / b for a, b in zip(t_ours, t_peer)]
    per_call = 1e3 / args.calls
    print(f"spreadrun: {min(t_ours) * per_call:.2f}ms, by hand: {min(t_peer) * per_call:.2f}ms per call "
          f"({args.circuits} circuits over {args.backends} backends)")
    print(f"spreadrun_vs_gather_median: {statistics.median(ratios):.3f}")
    print(f"spreadrun_vs_gather_min: {min(t_ours) / min(t_peer):.3f}")


if __name__ == "__main__":
    main()
