"""A numpy state-vector simulator that serves as the default backend.

It accepts the package's ``QuantumCircuit`` objects and circuit maps
({"qubits": n, "circuit": [gate maps]}), including IonQ's native gates
(gpi, gpi2, ms, with phases in turns as IonQ defines them).
Bit strings put qubit 0 leftmost.
"""

from __future__ import annotations

import asyncio
import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from .quantum_backend import (
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    GateType,
    QuantumBackend,
)

_S2 = 1.0 / math.sqrt(2.0)
I2 = np.eye(2, dtype=complex)
H = np.array([[1, 1], [1, -1]], dtype=complex) * _S2
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
Z = np.diag([1, -1]).astype(complex)
S = np.diag([1, 1j])
T = np.diag([1, np.exp(1j * math.pi / 4)])
V = np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2  # square root of X
CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex)
CZ = np.diag([1, 1, 1, -1]).astype(complex)
SWAP = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=complex)


def rx(theta: float) -> np.ndarray:
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def ry(theta: float) -> np.ndarray:
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def rz(theta: float) -> np.ndarray:
    return np.diag([np.exp(-0.5j * theta), np.exp(0.5j * theta)])


def gpi(phi: float) -> np.ndarray:
    """IonQ GPI; ``phi`` in radians."""
    return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])


def gpi2(phi: float) -> np.ndarray:
    """IonQ GPI2; ``phi`` in radians."""
    return np.array([[1, -1j * np.exp(-1j * phi)], [-1j * np.exp(1j * phi), 1]]) * _S2


def ms(phi0: float, phi1: float, theta: float = math.pi / 4) -> np.ndarray:
    """IonQ Molmer-Sorensen gate exp(-i theta sigma_phi0 x sigma_phi1); radians."""
    sig = np.kron(gpi(phi0), gpi(phi1))
    return math.cos(theta) * np.eye(4) - 1j * math.sin(theta) * sig


_FIXED_1Q = {
    "h": H, "x": X, "not": X, "y": Y, "z": Z, "s": S, "si": S.conj().T,
    "t": T, "ti": T.conj().T, "v": V, "vi": V.conj().T, "i": I2, "id": I2,
}
_ROT_1Q = {"rx": rx, "ry": ry, "rz": rz, "p": lambda a: np.diag([1, np.exp(1j * a)])}
_TURN = 2.0 * math.pi

_MODEL_1Q = {
    GateType.HADAMARD: H, GateType.PAULI_X: X, GateType.PAULI_Y: Y,
    GateType.PAULI_Z: Z, GateType.S: S, GateType.T: T,
}
_MODEL_ROT = {GateType.RX: rx, GateType.RY: ry, GateType.RZ: rz}
_MODEL_2Q = {GateType.CNOT: CNOT, GateType.CZ: CZ, GateType.SWAP: SWAP}


def _map_gate_ops(gate: Mapping[str, Any]) -> list[tuple[np.ndarray, list[int]]]:
    name = str(gate["gate"]).lower()
    targets = gate.get("targets")
    if gate.get("target") is not None:
        targets = [gate["target"]]
    targets = [int(q) for q in (targets or [])]
    if name == "measure":
        return []
    control = gate.get("control")
    if control is not None or name in ("cnot", "cx", "cz"):
        if name in ("x", "not", "cnot", "cx"):
            mat = CNOT
        elif name in ("z", "cz"):
            mat = CZ
        else:
            raise ValueError(f"unsupported controlled gate {name!r}")
        qubits = [int(control), targets[0]] if control is not None else targets[:2]
        return [(mat, qubits)]
    if name == "swap":
        return [(SWAP, targets[:2])]
    if name == "ms":
        phases = gate.get("phases", [0.0, 0.0])
        angle = gate.get("angle", 0.25)
        mat = ms(phases[0] * _TURN, phases[1] * _TURN, angle * math.pi)
        return [(mat, targets[:2])]
    if name in _FIXED_1Q:
        mat = _FIXED_1Q[name]
    elif name in _ROT_1Q:
        mat = _ROT_1Q[name](float(gate["rotation"]))
    elif name == "gpi":
        mat = gpi(float(gate["phase"]) * _TURN)
    elif name == "gpi2":
        mat = gpi2(float(gate["phase"]) * _TURN)
    else:
        raise ValueError(f"unsupported gate {name!r}")
    return [(mat, [q]) for q in targets]


def _model_gate_ops(gate) -> list[tuple[np.ndarray, list[int]]]:
    kind = gate.gate_type
    qubits = [int(q) for q in gate.qubits]
    if kind == GateType.MEASURE:
        return []
    if kind in _MODEL_1Q:
        return [(_MODEL_1Q[kind], qubits)]
    if kind in _MODEL_ROT:
        return [(_MODEL_ROT[kind](float(gate.parameters["angle"])), qubits)]
    if kind in _MODEL_2Q:
        return [(_MODEL_2Q[kind], qubits)]
    raise ValueError(f"unsupported gate type {kind}")


def circuit_operations(circuit) -> tuple[int, list[tuple[np.ndarray, list[int]]]]:
    """Qubit count and (matrix, qubits) operations of a circuit object or map."""
    if isinstance(circuit, Mapping):
        n = int(circuit["qubits"])
        ops = [op for g in circuit["circuit"] for op in _map_gate_ops(g)]
    else:
        n = int(circuit.n_qubits)
        ops = [op for g in circuit.gates for op in _model_gate_ops(g)]
    for _, qubits in ops:
        if len(set(qubits)) != len(qubits) or any(not 0 <= q < n for q in qubits):
            raise ValueError(f"invalid qubits {qubits} for a {n}-qubit circuit")
    return n, ops


def _apply(state: np.ndarray, mat: np.ndarray, qubits: list[int]) -> np.ndarray:
    # state has one axis per qubit (qubit 0 first) plus a trailing column axis
    k = len(qubits)
    out = np.tensordot(mat.reshape((2,) * (2 * k)), state, axes=(list(range(k, 2 * k)), qubits))
    return np.moveaxis(out, list(range(k)), qubits)


def _evolve(circuit, columns: np.ndarray) -> np.ndarray:
    n, ops = circuit_operations(circuit)
    state = columns.reshape((2,) * n + (columns.shape[-1],))
    for mat, qubits in ops:
        state = _apply(state, mat, qubits)
    return state.reshape(2**n, columns.shape[-1])


def statevector(circuit) -> np.ndarray:
    """Exact final amplitudes, starting from |0...0>."""
    n, _ = circuit_operations(circuit)
    start = np.zeros((2**n, 1), dtype=complex)
    start[0, 0] = 1.0
    return _evolve(circuit, start)[:, 0]


def circuit_unitary(circuit) -> np.ndarray:
    n, _ = circuit_operations(circuit)
    return _evolve(circuit, np.eye(2**n, dtype=complex))


def exact_probabilities(circuit) -> np.ndarray:
    p = np.abs(statevector(circuit)) ** 2
    return p / p.sum()


def _apportion(probs: np.ndarray, shots: int) -> np.ndarray:
    # Largest-remainder rounding so exact counts still add up to the shot count.
    raw = probs * shots
    counts = np.floor(raw).astype(np.int64)
    short = shots - int(counts.sum())
    if short > 0:
        counts[np.argsort(-(raw - counts), kind="stable")[:short]] += 1
    return counts


class LocalSimulatorBackend(QuantumBackend):
    """State-vector simulator.

    With ``exact`` true the result's probabilities are the exact ones (and the
    counts their rounding); otherwise counts are sampled with a numpy generator
    seeded by ``seed`` and probabilities are the observed frequencies.
    """

    def __init__(self, seed: int | None = None, exact: bool = False, max_qubits: int = 20):
        self.exact = bool(exact)
        self.max_qubits = int(max_qubits)
        self.rng = np.random.default_rng(seed)
        self.executions = 0

    def _run(self, circuit, shots: int) -> ExecutionResult:
        n, _ = circuit_operations(circuit)
        if n > self.max_qubits:
            raise ValueError(f"circuit has {n} qubits, simulator allows {self.max_qubits}")
        if shots < 1:
            raise ValueError("shots must be at least 1")
        probs = exact_probabilities(circuit)
        counts = _apportion(probs, shots) if self.exact else self.rng.multinomial(shots, probs)
        keys = [format(i, f"0{n}b") if n else "" for i in range(2**n)]
        count_map = {keys[i]: int(c) for i, c in enumerate(counts) if c}
        if self.exact:
            prob_map = {keys[i]: float(p) for i, p in enumerate(probs) if p > 1e-15}
        else:
            prob_map = {k: c / shots for k, c in count_map.items()}
        self.executions += 1
        return ExecutionResult(
            counts=count_map,
            probabilities=prob_map,
            total_shots=shots,
            metadata={"backend": "local_simulator", "exact": self.exact},
        )

    async def execute_circuit(self, circuit, shots: int = 1000) -> ExecutionResult:
        shots = int(shots)
        # Yield once so that many calls started together really interleave.
        await asyncio.sleep(0)
        return self._run(circuit, shots)

    def statevector(self, circuit) -> np.ndarray:
        return statevector(circuit)

    def get_capabilities(self) -> BackendCapabilities:
        return BackendCapabilities(
            max_qubits=self.max_qubits,
            supported_gates=list(GateType),
            backend_type=BackendType.SIMULATOR,
            max_shots=1_000_000,
            native_gate_set=list(GateType),
        )

    def get_backend_info(self) -> dict[str, Any]:
        return {
            "provider": "vantor",
            "name": "local_simulator",
            "backend_type": BackendType.SIMULATOR.value,
            "max_qubits": self.max_qubits,
            "exact": self.exact,
        }


__all__ = [
    "LocalSimulatorBackend", "statevector", "circuit_unitary",
    "exact_probabilities", "circuit_operations", "rx", "ry", "rz", "gpi", "gpi2", "ms",
]
