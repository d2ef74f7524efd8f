"""SPSA over a whole batch at once, all circuits submitted together."""

from __future__ import annotations

import time
from typing import Any, Callable

import numpy as np

from .gradients import GradientResult
from .spsa import SPSAGradientEstimator


class ParallelSPSAEstimator(SPSAGradientEstimator):
    """One shared perturbation for the batch; for every sample the circuits at
    theta, theta + c*delta and theta - c*delta run in one concurrent submission
    (through the batch manager when one is given).

    The estimate's ``function_value`` is the loss summed over the batch at the
    current parameters, its ``gradients`` the SPSA gradient of the mean loss.
    """

    method_name = "spsa_parallel"

    def __init__(
        self,
        backend: Any,
        batch_manager: Any = None,
        c_initial: float = 0.1,
        a_initial: float = 0.01,
        seed: int | None = None,
    ):
        super().__init__(backend, c_initial=c_initial, a_initial=a_initial, seed=seed)
        self.batch_manager = batch_manager

    def _gradient_samples(self, n_samples: int) -> list[int]:
        return list(range(n_samples))

    async def _execute(self, circuits: list, shots: int) -> list:
        if self.batch_manager is not None:
            return await self.batch_manager.execute_circuits(circuits, shots)
        return await super()._execute(circuits, shots)

    async def estimate_batch_gradient(
        self,
        model: Any,
        batch_x,
        batch_y,
        loss_function: Callable[[Any, Any], float],
        shots: int = 1000,
    ) -> GradientResult:
        start = time.perf_counter()
        layer = model.quantum_layer
        out_dim = model.output_dim
        theta = np.asarray(layer.parameters, dtype=float).copy()
        samples = list(zip(batch_x, batch_y))
        chosen = self._gradient_samples(len(samples))
        c, delta = self._draw(theta.size, layer._frozen_params)

        circuits = [layer.circuit_for(x, theta) for x, _ in samples]
        for j in chosen:
            x = samples[j][0]
            circuits.append(layer.circuit_for(x, theta + c * delta))
            circuits.append(layer.circuit_for(x, theta - c * delta))
        results = await self._execute(circuits, int(shots))

        def loss(result, y) -> float:
            return float(loss_function(layer._process_measurements(result)[:out_dim], y))

        n = len(samples)
        value = sum(loss(results[i], y) for i, (_, y) in enumerate(samples))
        diffs = [
            loss(results[n + 2 * k], samples[j][1]) - loss(results[n + 2 * k + 1], samples[j][1])
            for k, j in enumerate(chosen)
        ]
        grad = self._combine(diffs, c, delta)
        return self._result(start, grad, float(value), len(circuits), self.method_name)


class SubsampledSPSAEstimator(ParallelSPSAEstimator):
    """As the parallel estimator, but the gradient uses a random subset of at
    most ``subsample_size`` samples; the loss still covers the whole batch."""

    method_name = "spsa_subsampled"

    def __init__(
        self,
        backend: Any,
        batch_manager: Any = None,
        subsample_size: int = 5,
        c_initial: float = 0.1,
        a_initial: float = 0.01,
        seed: int | None = None,
    ):
        super().__init__(backend, batch_manager, c_initial=c_initial, a_initial=a_initial, seed=seed)
        if int(subsample_size) < 1:
            raise ValueError("subsample_size must be at least 1")
        self.subsample_size = int(subsample_size)

    def _gradient_samples(self, n_samples: int) -> list[int]:
        k = min(self.subsample_size, n_samples)
        return sorted(int(i) for i in self.rng.choice(n_samples, size=k, replace=False))
