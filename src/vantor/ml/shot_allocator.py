"""Splits a shot budget over circuits by how noisy each estimate is."""

from __future__ import annotations

import math
from typing import Any, Sequence


class AdaptiveShotAllocator:
    """Shots proportional to each circuit's standard deviation (the allocation
    that minimises the summed variance for a fixed budget), clamped to
    [min_shots, max_shots]."""

    def __init__(self, base_shots: int = 1000, min_shots: int = 500, max_shots: int = 2000):
        if not 0 < int(min_shots) <= int(max_shots):
            raise ValueError("need 0 < min_shots <= max_shots")
        self.base_shots = int(base_shots)
        self.min_shots = int(min_shots)
        self.max_shots = int(max_shots)
        self.total_allocated = 0

    def _clamp(self, shots: float) -> int:
        return max(self.min_shots, min(self.max_shots, int(math.ceil(shots))))

    def allocate(self, variances: Sequence[float], total_shots: int | None = None) -> list[int]:
        n = len(variances)
        if n == 0:
            return []
        budget = self.base_shots * n if total_shots is None else int(total_shots)
        stds = [math.sqrt(max(0.0, float(v))) for v in variances]
        total = sum(stds)
        shares = [s / total for s in stds] if total > 0 else [1.0 / n] * n
        out = [self._clamp(budget * w) for w in shares]
        self.total_allocated += sum(out)
        return out

    def shots_for_precision(self, variance: float, target_std_error: float) -> int:
        """Shots so that the mean's standard error reaches the target."""
        if target_std_error <= 0:
            raise ValueError("target_std_error must be positive")
        return self._clamp(max(0.0, float(variance)) / target_std_error**2)

    def get_stats(self) -> dict[str, Any]:
        return {
            "base_shots": self.base_shots,
            "min_shots": self.min_shots,
            "max_shots": self.max_shots,
            "total_allocated": self.total_allocated,
        }
