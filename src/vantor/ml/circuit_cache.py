"""Least-recently-used caches for compiled circuits and execution results."""

from __future__ import annotations

import hashlib
from collections import OrderedDict
from collections.abc import Mapping
from typing import Any


def circuit_key(circuit: Any, shots: int | None = None) -> str:
    """A stable digest of a circuit object or circuit map (and the shot count)."""
    if isinstance(circuit, Mapping):
        text = repr((circuit.get("qubits"), [sorted(g.items()) for g in circuit.get("circuit", [])]))
    else:
        text = repr(
            (
                circuit.n_qubits,
                [(g.gate_type.value, list(g.qubits), sorted(g.parameters.items())) for g in circuit.gates],
            )
        )
    if shots is not None:
        text += f"|{int(shots)}"
    return hashlib.md5(text.encode()).hexdigest()


class _LRU:
    def __init__(self, capacity: int):
        self.capacity = max(0, int(capacity))
        self.items: OrderedDict[str, Any] = OrderedDict()
        self.evictions = 0

    def get(self, key: str, default: Any = None) -> Any:
        if key not in self.items:
            return default
        self.items.move_to_end(key)
        return self.items[key]

    def put(self, key: str, value: Any) -> None:
        self.items[key] = value
        self.items.move_to_end(key)
        while len(self.items) > self.capacity:
            self.items.popitem(last=False)
            self.evictions += 1


class QuantumCircuitCache:
    def __init__(self, max_compiled_circuits: int = 1000, max_results: int = 5000):
        self._compiled = _LRU(max_compiled_circuits)
        self._results = _LRU(max_results)
        self.hits = 0
        self.misses = 0

    def _lookup(self, lru: _LRU, key: str) -> Any:
        value = lru.get(key)
        if key in lru.items:
            self.hits += 1
        else:
            self.misses += 1
        return value

    def get_compiled(self, key: str) -> Any:
        return self._lookup(self._compiled, key)

    def put_compiled(self, key: str, compiled: Any) -> None:
        self._compiled.put(key, compiled)

    def get_result(self, key: str) -> Any:
        return self._lookup(self._results, key)

    def put_result(self, key: str, result: Any) -> None:
        self._results.put(key, result)

    def clear(self) -> None:
        self._compiled.items.clear()
        self._results.items.clear()
        self.hits = self.misses = 0

    def get_stats(self) -> dict[str, Any]:
        lookups = self.hits + self.misses
        return {
            "hits": self.hits,
            "misses": self.misses,
            "hit_rate": self.hits / lookups if lookups else 0.0,
            "compiled_circuits": len(self._compiled.items),
            "cached_results": len(self._results.items),
            "evictions": self._compiled.evictions + self._results.evictions,
        }
