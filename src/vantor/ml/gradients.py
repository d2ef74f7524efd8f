"""Parameter-shift gradients and the gradient record shared by all estimators."""

from __future__ import annotations

import asyncio
import math
import time
from dataclasses import dataclass
from typing import Any, Callable, Iterable

import numpy as np


@dataclass
class GradientResult:
    gradients: np.ndarray
    function_value: float
    n_circuit_executions: int
    computation_time_ms: float = 0.0
    method: str | None = None


async def run_circuits(backend: Any, circuits: list, shots: int) -> list:
    """Run circuits concurrently on one backend; results in circuit order."""
    return list(await asyncio.gather(*(backend.execute_circuit(c, shots) for c in circuits)))


def free_indices(n: int, frozen: Iterable[int] | None) -> list[int]:
    frozen_set = {int(i) for i in (frozen or ())}
    return [i for i in range(n) if i not in frozen_set]


class _CircuitEstimator:
    """Runs circuits on ``backend`` and keeps the running circuit tally."""

    backend: Any
    total_circuit_executions: int

    async def _execute(self, circuits: list, shots: int) -> list:
        return await run_circuits(self.backend, circuits, shots)

    def _result(
        self, start: float, grad: np.ndarray, value: float, n_circuits: int, method: str
    ) -> GradientResult:
        """Count ``n_circuits`` and package an estimate begun at ``start``."""
        self.total_circuit_executions += n_circuits
        return GradientResult(
            gradients=grad,
            function_value=value,
            n_circuit_executions=n_circuits,
            computation_time_ms=(time.perf_counter() - start) * 1000.0,
            method=method,
        )


class QuantumGradientComputer(_CircuitEstimator):
    """Exact-in-expectation gradients by the shift rule.

    Every parameter of the package's layers drives one rotation exp(-i t P / 2),
    for which d<O>/dt = (<O>(t+s) - <O>(t-s)) / (2 sin s). Applied to a loss
    that is not linear in the measured expectations this is an approximation.
    """

    def __init__(self, backend: Any, shots: int = 1000, shift: float = math.pi / 2):
        if not 0.0 < abs(math.sin(shift)):
            raise ValueError("shift must not be a multiple of pi")
        self.backend = backend
        self.shots = int(shots)
        self.shift = float(shift)
        self.total_circuit_executions = 0

    async def compute_gradients(
        self,
        circuit_builder: Callable[[np.ndarray], Any],
        loss_function: Callable[[Any], float],
        parameters: np.ndarray,
        frozen_indices: Iterable[int] | None = None,
        shots: int | None = None,
    ) -> GradientResult:
        start = time.perf_counter()
        shots = self.shots if shots is None else int(shots)
        theta = np.asarray(parameters, dtype=float).copy()
        free = free_indices(theta.size, frozen_indices)
        # Build every circuit before running any: the builder swaps the
        # layer's parameters and must not overlap with itself.
        circuits = [circuit_builder(theta.copy())]
        for i in free:
            for sign in (1.0, -1.0):
                shifted = theta.copy()
                shifted[i] += sign * self.shift
                circuits.append(circuit_builder(shifted))
        results = await self._execute(circuits, shots)
        losses = [float(loss_function(r)) for r in results]
        grad = np.zeros_like(theta)
        denom = 2.0 * math.sin(self.shift)
        for k, i in enumerate(free):
            grad[i] = (losses[1 + 2 * k] - losses[2 + 2 * k]) / denom
        return self._result(start, grad, losses[0], len(circuits), "parameter_shift")
