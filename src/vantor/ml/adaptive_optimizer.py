"""Chooses between parameter-shift and SPSA gradients per call."""

from __future__ import annotations

from typing import Any, Callable, Iterable

import numpy as np

from .gradients import GradientResult, QuantumGradientComputer, free_indices
from .spsa import SPSAGradientEstimator


class AdaptiveGradientOptimizer:
    """Parameter shift costs 2n + 1 circuits, SPSA 3. With adaptation on, the
    shift rule is used while the free parameters number at most
    ``max_shift_parameters`` and SPSA beyond; with adaptation off, always the
    shift rule."""

    def __init__(
        self,
        backend: Any,
        enable_adaptation: bool = True,
        max_shift_parameters: int = 16,
        c_initial: float = 0.1,
        seed: int | None = None,
    ):
        self.backend = backend
        self.enable_adaptation = bool(enable_adaptation)
        self.max_shift_parameters = int(max_shift_parameters)
        self.shift = QuantumGradientComputer(backend)
        self.spsa = SPSAGradientEstimator(backend, c_initial=c_initial, seed=seed)
        self.method_counts = {"parameter_shift": 0, "spsa": 0}

    def choose_method(self, n_free: int) -> str:
        if self.enable_adaptation and n_free > self.max_shift_parameters:
            return "spsa"
        return "parameter_shift"

    async def estimate_gradient(
        self,
        circuit_builder: Callable[[np.ndarray], Any],
        loss_function: Callable[[Any], float],
        parameters: np.ndarray,
        frozen_indices: Iterable[int] | None = None,
        shots: int = 1000,
    ) -> GradientResult:
        n_free = len(free_indices(np.size(parameters), frozen_indices))
        method = self.choose_method(n_free)
        self.method_counts[method] += 1
        if method == "spsa":
            return await self.spsa.estimate_gradient(
                circuit_builder, loss_function, parameters, frozen_indices, shots
            )
        return await self.shift.compute_gradients(
            circuit_builder, loss_function, parameters, frozen_indices, shots
        )
