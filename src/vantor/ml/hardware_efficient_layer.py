"""Hardware-efficient ansatz: nearest-neighbour CZ entanglers only."""

from __future__ import annotations

import numpy as np

from ..backends.quantum_backend import QuantumCircuit
from .quantum_layer import QuantumLayer


class HardwareEfficientQuantumLayer(QuantumLayer):
    """``depth`` blocks of RY and RZ on every qubit with a CZ chain, then a
    closing RY on every qubit, so the last entangler is followed by rotations."""

    def _count_parameters(self) -> int:
        return self.n_qubits * (2 * self.depth + 1)

    def _entangle(self, circuit: QuantumCircuit, a: int, b: int) -> None:
        circuit.cz(a, b)

    def _add_ansatz(self, circuit: QuantumCircuit, params: np.ndarray) -> None:
        k = self._add_blocks(circuit, params)
        for q in range(self.n_qubits):
            circuit.ry(q, float(params[k]))
            k += 1
