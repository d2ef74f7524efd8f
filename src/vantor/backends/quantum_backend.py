"""Backend interface and the circuit object model shared by all backends."""

from __future__ import annotations

import abc
import enum
from dataclasses import dataclass, field
from typing import Any


class GateType(enum.Enum):
    HADAMARD = "h"
    PAULI_X = "x"
    PAULI_Y = "y"
    PAULI_Z = "z"
    S = "s"
    T = "t"
    RX = "rx"
    RY = "ry"
    RZ = "rz"
    CNOT = "cnot"
    CZ = "cz"
    SWAP = "swap"
    MEASURE = "measure"


class BackendType(enum.Enum):
    SIMULATOR = "simulator"
    QPU = "qpu"


@dataclass
class QuantumGate:
    gate_type: GateType
    qubits: list[int]
    parameters: dict[str, Any] = field(default_factory=dict)


@dataclass
class QuantumCircuit:
    n_qubits: int
    gates: list[QuantumGate] = field(default_factory=list)

    def add_gate(self, gate_type: GateType, qubits, **parameters) -> "QuantumCircuit":
        self.gates.append(QuantumGate(gate_type, list(qubits), dict(parameters)))
        return self

    def h(self, q: int) -> "QuantumCircuit":
        return self.add_gate(GateType.HADAMARD, [q])

    def x(self, q: int) -> "QuantumCircuit":
        return self.add_gate(GateType.PAULI_X, [q])

    def rx(self, q: int, angle: float) -> "QuantumCircuit":
        return self.add_gate(GateType.RX, [q], angle=angle)

    def ry(self, q: int, angle: float) -> "QuantumCircuit":
        return self.add_gate(GateType.RY, [q], angle=angle)

    def rz(self, q: int, angle: float) -> "QuantumCircuit":
        return self.add_gate(GateType.RZ, [q], angle=angle)

    def cnot(self, control: int, target: int) -> "QuantumCircuit":
        return self.add_gate(GateType.CNOT, [control, target])

    def cz(self, a: int, b: int) -> "QuantumCircuit":
        return self.add_gate(GateType.CZ, [a, b])

    def measure_all(self) -> "QuantumCircuit":
        for q in range(self.n_qubits):
            self.add_gate(GateType.MEASURE, [q])
        return self


@dataclass
class ExecutionResult:
    counts: dict[str, int]
    probabilities: dict[str, float]
    total_shots: int
    metadata: dict[str, Any] = field(default_factory=dict)


@dataclass
class BackendCapabilities:
    max_qubits: int
    supported_gates: list[GateType]
    backend_type: BackendType
    supports_mid_circuit_measurement: bool = False
    supports_reset: bool = False
    max_shots: int = 100_000
    native_gate_set: list[GateType] = field(default_factory=list)
    connectivity: Any = None


class QuantumBackend(abc.ABC):
    """A place where circuits run.

    Subclasses may skip this constructor: the base keeps no state of its own.
    Backends that can run many circuits in one request may add
    ``execute_batch(circuits, shots)``; the base does not offer it.
    """

    @abc.abstractmethod
    async def execute_circuit(self, circuit, shots: int = 1000) -> ExecutionResult:
        """Run one circuit and return its measurement counts."""

    @abc.abstractmethod
    def get_backend_info(self) -> dict[str, Any]:
        """Describe the backend."""

    def is_available(self) -> bool:
        return True
