"""Simultaneous-perturbation stochastic approximation (SPSA) gradients."""

from __future__ import annotations

import time
from typing import Any, Callable, Iterable

import numpy as np

from .gradients import GradientResult, _CircuitEstimator, free_indices


class SPSAGradientEstimator(_CircuitEstimator):
    """Two-point SPSA: three circuits per estimate, whatever the parameter count.

    The perturbation size follows c_k = c_initial / (k + 1) ** gamma. The
    step-size schedule a_k (``step_size``) is offered to callers that run their
    own SPSA update; the trainer uses its own optimiser instead.
    """

    def __init__(
        self,
        backend: Any,
        c_initial: float = 0.1,
        a_initial: float = 0.01,
        alpha: float = 0.602,
        gamma: float = 0.101,
        seed: int | None = None,
    ):
        if c_initial <= 0:
            raise ValueError("c_initial must be positive")
        self.backend = backend
        self.c_initial = float(c_initial)
        self.a_initial = float(a_initial)
        self.alpha = float(alpha)
        self.gamma = float(gamma)
        self.rng = np.random.default_rng(seed)
        self.iteration = 0
        self.total_circuit_executions = 0

    def perturbation_size(self, k: int | None = None) -> float:
        k = self.iteration if k is None else k
        return self.c_initial / (k + 1) ** self.gamma

    def step_size(self, k: int | None = None) -> float:
        k = self.iteration if k is None else k
        return self.a_initial / (k + 1) ** self.alpha

    def _draw(self, n: int, frozen: Iterable[int] | None) -> tuple[float, np.ndarray]:
        """Perturbation size and a +-1 direction that is 0 on frozen parameters."""
        c = self.perturbation_size()
        delta = np.zeros(n)
        free = free_indices(n, frozen)
        delta[free] = self.rng.choice([-1.0, 1.0], size=len(free))
        self.iteration += 1
        return c, delta

    @staticmethod
    def _combine(diffs: list[float], c: float, delta: np.ndarray) -> np.ndarray:
        """The gradient from loss differences L(theta + c delta) - L(theta - c delta),
        averaged; 1/delta_i equals delta_i for +-1 entries, and frozen entries stay 0."""
        if not diffs:
            return np.zeros_like(delta)
        return (np.mean(diffs) / (2.0 * c)) * delta

    async def estimate_gradient(
        self,
        circuit_builder: Callable[[np.ndarray], Any],
        loss_function: Callable[[Any], float],
        parameters: np.ndarray,
        frozen_indices: Iterable[int] | None = None,
        shots: int = 1000,
    ) -> GradientResult:
        start = time.perf_counter()
        theta = np.asarray(parameters, dtype=float).copy()
        c, delta = self._draw(theta.size, frozen_indices)
        circuits = [circuit_builder(p) for p in (theta.copy(), theta + c * delta, theta - c * delta)]
        results = await self._execute(circuits, int(shots))
        l0, lp, lm = (float(loss_function(r)) for r in results)
        return self._result(start, self._combine([lp - lm], c, delta), l0, 3, "spsa")
