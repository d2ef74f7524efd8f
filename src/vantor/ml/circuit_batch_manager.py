"""Runs lists of circuits on one backend in bounded, concurrent chunks."""

from __future__ import annotations

import asyncio
import time
from typing import Any


class CircuitBatchManager:
    """Splits a circuit list into chunks of at most ``max_batch_size``; each
    chunk runs concurrently (through the backend's ``execute_batch`` when it has
    one) and must finish within ``timeout`` seconds."""

    def __init__(self, backend: Any, max_batch_size: int = 50, timeout: float = 60.0):
        if int(max_batch_size) < 1:
            raise ValueError("max_batch_size must be at least 1")
        self.backend = backend
        self.max_batch_size = int(max_batch_size)
        self.timeout = float(timeout)
        self.total_circuits = 0
        self.total_batches = 0
        self.total_time_ms = 0.0

    async def _run_chunk(self, chunk: list, shots: int) -> list:
        batch = getattr(self.backend, "execute_batch", None)
        if batch is not None:
            results = list(await batch(chunk, shots))
            if len(results) != len(chunk):
                raise RuntimeError(f"backend returned {len(results)} results for {len(chunk)} circuits")
            return results
        return list(await asyncio.gather(*(self.backend.execute_circuit(c, shots) for c in chunk)))

    async def execute_circuits(self, circuits: list, shots: int = 1000) -> list:
        start = time.perf_counter()
        results: list = []
        for i in range(0, len(circuits), self.max_batch_size):
            chunk = list(circuits[i : i + self.max_batch_size])
            results.extend(await asyncio.wait_for(self._run_chunk(chunk, int(shots)), self.timeout))
            self.total_batches += 1
        self.total_circuits += len(circuits)
        self.total_time_ms += (time.perf_counter() - start) * 1000.0
        return results

    def get_stats(self) -> dict[str, Any]:
        return {
            "total_circuits": self.total_circuits,
            "total_batches": self.total_batches,
            "total_time_ms": self.total_time_ms,
            "avg_batch_size": self.total_circuits / self.total_batches if self.total_batches else 0.0,
        }
