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

    def _add_ansatz(self, circuit: QuantumCircuit, params: np.ndarray) -> None:
        n, k = self.n_qubits, 0
        for _ in range(self.depth):
            for q in range(n):
                circuit.ry(q, float(params[k]))
                circuit.rz(q, float(params[k + 1]))
                k += 2
            for q in range(n - 1):
                circuit.cz(q, q + 1)
        for q in range(n):
            circuit.ry(q, float(params[k]))
            k += 1
