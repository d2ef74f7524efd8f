"""Quantum natural gradient: shift-rule gradients and a cached metric matrix."""

import dataclasses
import logging
import numpy as np
from typing import Any, Callable, Dict, Tuple
from vantor.backends.quantum_backend import QuantumBackend
from vantor.ml.gradients import GradientResult

logger: logging.Logger

@dataclasses.dataclass
class QFIMResult:
    qfim: np.ndarray
    computation_time_ms: float
    n_circuit_executions: int
    cache_hit: bool = ...

class Curvestep:
    """Quantum natural-gradient steps on a backend.

    Each step takes the shift-rule gradient of the caller's loss (all 2n shifted evaluations run
    at once), a metric matrix F, and returns inv(F + regularization * I) @ gradient.

    The metric is a deliberate approximation, not the quantum Fisher information of the circuit:
    its diagonal is 1 + 0.1 * |parameter| and its off-diagonal entries 0.1 * exp(-|i - j| / n);
    no circuit is run for it. Matrices are cached first-in-first-out under a key made of the
    circuit function's __name__ and the parameter count alone, so later steps with other
    parameter values, or another function of the same name and size, reuse the stored matrix."""
    def __init__(self, backend: QuantumBackend, regularization: float = 0.01, cache_size: int = 100, parameter_shift_delta: float = 1.5707963267948966, use_qfim_cache: bool = True) -> None:
        """A natural-gradient estimator running its circuits on `backend`."""
        ...
    async def estimate_natural_gradient(self, circuit_fn: Callable[[np.ndarray], Dict[str, Any]], parameters: np.ndarray, loss_fn: Callable[[np.ndarray], float], shots: int = 1000, batch_x: Any = None, batch_y: Any = None) -> GradientResult:
        """One natural-gradient step: shift-rule gradient, metric matrix, regularised inverse times gradient."""
        ...
    async def _parameter_shift_gradient(self, circuit_fn: Callable[[np.ndarray], Dict[str, Any]], parameters: np.ndarray, loss_fn: Callable[[np.ndarray], float], shots: int) -> Tuple[np.ndarray, int]:
        """The shift-rule gradient, all 2n evaluations at once, and the execution count 2n."""
        ...
    async def _evaluate_loss(self, circuit_fn: Callable[[np.ndarray], Dict[str, Any]], parameters: np.ndarray, loss_fn: Callable[[np.ndarray], float], shots: int) -> float:
        """Runs the circuit for `parameters` on the backend, then returns the loss at them."""
        ...
    async def _compute_qfim(self, circuit_fn: Callable[[np.ndarray], Dict[str, Any]], parameters: np.ndarray, shots: int) -> QFIMResult:
        """The metric matrix for `parameters`, from the cache when it holds one."""
        ...
    def _invert_qfim(self, qfim: np.ndarray) -> np.ndarray:
        """The inverse of qfim plus regularization times the identity (pseudo-inverse when singular)."""
        ...
    def _get_cache_key(self, circuit_fn: Callable[..., Any], parameters: np.ndarray) -> str:
        """The cache key: MD5 of the circuit function's name and the parameter count."""
        ...
    def get_statistics(self) -> Dict[str, Any]:
        """Cache size, hits, misses, hit rate and regularization."""
        ...
    def clear_cache(self) -> None:
        """Empties the metric cache and resets its counters."""
        ...
