"""Parameterised circuit layer: encoding, trainable rotations, measurement."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Iterable

import numpy as np

from ..backends.local_simulator import LocalSimulatorBackend
from ..backends.quantum_backend import QuantumCircuit
from .data_encoder import QuantumDataEncoder


def _as_int(value: Any, name: str) -> int:
    if isinstance(value, (str, bytes)) or value is None:
        raise TypeError(f"{name} must be a number")
    out = int(value)
    if out < 1:
        raise ValueError(f"{name} must be at least 1")
    return out


def expectations_z(result: Any, n_qubits: int) -> np.ndarray:
    """<Z_i> for every qubit from a result's probabilities (or counts).

    Bit strings hold qubit 0 leftmost. A plain map is taken as counts.
    """
    if isinstance(result, Mapping):
        dist = result
    else:
        dist = getattr(result, "probabilities", None) or result.counts
    total = float(sum(dist.values()))
    out = np.zeros(n_qubits)
    if total <= 0.0:
        return out
    for bits, weight in dist.items():
        if len(bits) != n_qubits:
            raise ValueError(f"outcome {bits!r} does not have {n_qubits} bits")
        signs = np.array([1.0 if b == "0" else -1.0 for b in bits])
        out += signs * weight
    return out / total


class QuantumLayer:
    """Angle-encoded input, then ``depth`` blocks of RY and RZ on every qubit
    followed by a CNOT chain, then measurement of all qubits.

    Predictions are the Z expectation values of the qubits, one per qubit.
    """

    def __init__(
        self,
        n_qubits: int = 4,
        depth: int = 2,
        backend: Any = None,
        seed: int | None = None,
        frozen_params: Iterable[int] | None = None,
    ):
        self.n_qubits = _as_int(n_qubits, "n_qubits")
        self.depth = _as_int(depth, "depth")
        self.backend = backend if backend is not None else LocalSimulatorBackend()
        self.encoder = QuantumDataEncoder()
        self.n_parameters = self._count_parameters()
        rng = np.random.default_rng(seed)
        self.parameters = rng.uniform(-np.pi, np.pi, self.n_parameters)
        self._frozen_params: list[int] = []
        self.freeze_parameters(frozen_params or ())

    # structure -------------------------------------------------------------
    def _count_parameters(self) -> int:
        return 2 * self.n_qubits * self.depth

    def _entangle(self, circuit: QuantumCircuit, a: int, b: int) -> None:
        circuit.cnot(a, b)

    def _add_blocks(self, circuit: QuantumCircuit, params: np.ndarray) -> int:
        """``depth`` blocks of RY and RZ on every qubit, each followed by an
        entangler chain; returns the index of the first unused parameter."""
        n, k = self.n_qubits, 0
        for _ in range(self.depth):
            for q in range(n):
                circuit.ry(q, float(params[k]))
                circuit.rz(q, float(params[k + 1]))
                k += 2
            for q in range(n - 1):
                self._entangle(circuit, q, q + 1)
        return k

    def _add_ansatz(self, circuit: QuantumCircuit, params: np.ndarray) -> None:
        self._add_blocks(circuit, params)

    def circuit_for(self, x, params) -> QuantumCircuit:
        """The circuit for input ``x`` under ``params``; the layer is untouched."""
        params = np.asarray(params, dtype=float)
        if params.shape != (self.n_parameters,):
            raise ValueError(
                f"expected {self.n_parameters} parameters, got shape {params.shape}"
            )
        circuit = self.encoder.encode(x, self.n_qubits)
        self._add_ansatz(circuit, params)
        return circuit.measure_all()

    def build_circuit(self, x) -> QuantumCircuit:
        return self.circuit_for(x, self.parameters)

    # execution ---------------------------------------------------------------
    async def forward(self, x, shots: int = 1000) -> np.ndarray:
        result = await self.backend.execute_circuit(self.build_circuit(x), int(shots))
        return self._process_measurements(result)

    def _process_measurements(self, result: Any) -> np.ndarray:
        return expectations_z(result, self.n_qubits)

    # parameters ------------------------------------------------------------
    def update_parameters(self, new_parameters) -> None:
        arr = np.array(new_parameters, dtype=float)
        if arr.shape != (self.n_parameters,):
            raise ValueError(f"expected {self.n_parameters} parameters, got shape {arr.shape}")
        self.parameters = arr

    def freeze_parameters(self, indices: Iterable[int]) -> None:
        for i in indices:
            i = int(i)
            if not 0 <= i < self.n_parameters:
                raise IndexError(f"parameter index {i} out of range")
            if i not in self._frozen_params:
                self._frozen_params.append(i)

    def unfreeze_parameters(self, indices: Iterable[int] | None = None) -> None:
        drop = None if indices is None else {int(i) for i in indices}
        self._frozen_params = [] if drop is None else [i for i in self._frozen_params if i not in drop]

    # state -------------------------------------------------------------------
    def save_state(self) -> dict[str, Any]:
        return {
            "layer": type(self).__name__,
            "n_qubits": self.n_qubits,
            "depth": self.depth,
            "parameters": self.parameters.copy(),
            "frozen_params": list(self._frozen_params),
        }

    def load_state(self, state: Mapping[str, Any]) -> None:
        params = np.array(state["parameters"], dtype=float)
        if params.shape != (self.n_parameters,):
            raise ValueError(
                f"state holds {params.size} parameters, this layer has {self.n_parameters}"
            )
        frozen = [int(i) for i in state.get("frozen_params", [])]
        self.parameters = params
        self._frozen_params = []
        self.freeze_parameters(frozen)
