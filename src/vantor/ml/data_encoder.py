"""Turns classical feature vectors into circuit gates."""

from __future__ import annotations

import numpy as np

from ..backends.quantum_backend import GateType, QuantumCircuit, QuantumGate


class QuantumDataEncoder:
    """Angle encoding: feature j becomes RY(x_j) on qubit j mod n_qubits.

    Features beyond the qubit count wrap around, so consecutive rotations on
    one qubit add up; nothing is silently dropped.
    """

    def angle_encoding(self, x, n_qubits: int) -> list[QuantumGate]:
        if n_qubits < 1:
            raise ValueError("n_qubits must be at least 1")
        values = np.ravel(np.asarray(x, dtype=float))
        return [
            QuantumGate(GateType.RY, [j % n_qubits], {"angle": float(v)})
            for j, v in enumerate(values)
        ]

    def encode(self, x, n_qubits: int) -> QuantumCircuit:
        return QuantumCircuit(n_qubits, self.angle_encoding(x, n_qubits))

    @staticmethod
    def normalize(x, low: float = 0.0, high: float = np.pi) -> np.ndarray:
        """Rescale features linearly into [low, high] (constant input maps to low)."""
        v = np.asarray(x, dtype=float)
        span = v.max() - v.min() if v.size else 0.0
        if span == 0.0:
            return np.full_like(v, low)
        return low + (v - v.min()) * (high - low) / span
