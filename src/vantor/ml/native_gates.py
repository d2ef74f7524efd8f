"""Compiles circuit maps to IonQ's native gates: gpi, gpi2 and ms.

Z rotations are never sent: they are tracked as a per-qubit phase frame that
shifts the phases of later pulses on that qubit (a "virtual Z"). The frame left
at the end of the circuit acts just before measurement in the Z basis and is
dropped, so the compiled circuit equals the input up to final Z rotations.
Output phases are in turns (fractions of a full turn), as IonQ expects.
"""

from __future__ import annotations

import copy
import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from ..backends import local_simulator as sim

_TURN = 2.0 * math.pi
_EPS = 1e-10

_ONE_QUBIT = {
    "h": sim.H, "x": sim.X, "not": sim.X, "y": sim.Y, "z": sim.Z, "s": sim.S,
    "si": sim.S.conj().T, "t": sim.T, "ti": sim.T.conj().T, "v": sim.V, "vi": sim.V.conj().T,
    "i": sim.I2, "id": sim.I2,
}
_ROTATIONS = {"rx": sim.rx, "ry": sim.ry, "rz": sim.rz, "p": lambda a: np.diag([1, np.exp(1j * a)])}


def _zyz(u: np.ndarray) -> tuple[float, float, float]:
    """Angles (alpha, beta, gamma) with u = phase * Rz(alpha) Ry(beta) Rz(gamma)."""
    v = u / np.sqrt(np.linalg.det(u))
    a, b = v[0, 0], v[1, 0]
    beta = 2.0 * math.atan2(abs(b), abs(a))
    arg_a = float(np.angle(a)) if abs(a) > _EPS else 0.0
    arg_b = float(np.angle(b)) if abs(b) > _EPS else 0.0
    return arg_b - arg_a, beta, -arg_a - arg_b


def _near(x: float, target: float) -> bool:
    return abs(x - target) < 1e-9


class IonQNativeGateCompiler:
    """``optimize_depth`` merges each run of single-qubit gates on a qubit into
    one rotation before lowering it; ``optimize_fidelity`` lowers rotations to
    the fewest pulses (none for pure Z rotations, one GPI or GPI2 where that
    suffices) instead of always two GPI2 pulses."""

    def __init__(self, optimize_depth: bool = True, optimize_fidelity: bool = True):
        self.optimize_depth = bool(optimize_depth)
        self.optimize_fidelity = bool(optimize_fidelity)
        self.circuits_compiled = 0
        self.total_gates_compiled = 0
        self.native_gates_emitted = 0
        self.total_gates_reduced = 0
        self._naive_native_gates = 0

    # parsing ------------------------------------------------------------------
    @staticmethod
    def _qubit_list(gate: Mapping[str, Any]) -> list[int]:
        if gate.get("target") is not None:
            return [int(gate["target"])]
        return [int(q) for q in gate.get("targets", [])]

    def _parse(self, circuit: Mapping[str, Any]) -> tuple[int, list[tuple]]:
        """Operations ("u", q, matrix) and ("ms", a, b, phase_a, phase_b, angle) in radians."""
        n = int(circuit["qubits"])
        ops: list[tuple] = []

        def one(q: int, u: np.ndarray) -> None:
            ops.append(("u", q, u))

        def cnot(c: int, t: int) -> None:
            one(c, sim.ry(-math.pi / 2))
            one(c, sim.rx(-math.pi / 2))
            one(t, sim.rx(math.pi / 2))
            ops.append(("ms", c, t, 0.0, 0.0, math.pi / 4))
            one(c, sim.ry(math.pi / 2))

        for gate in circuit["circuit"]:
            name = str(gate["gate"]).lower()
            qubits = self._qubit_list(gate)
            control = gate.get("control")
            if control is not None or name in ("cnot", "cx", "cz", "swap", "ms"):
                pair = [int(control)] + qubits[:1] if control is not None else qubits[:2]
                if len(pair) != 2 or pair[0] == pair[1]:
                    raise ValueError(f"gate {name!r} needs two distinct qubits")
                a, b = pair
                if name in ("x", "not", "cnot", "cx"):
                    cnot(a, b)
                elif name in ("z", "cz"):
                    one(b, sim.H)
                    cnot(a, b)
                    one(b, sim.H)
                elif name == "swap" and control is None:
                    cnot(a, b)
                    cnot(b, a)
                    cnot(a, b)
                elif name == "ms" and control is None:
                    p0, p1 = gate.get("phases", [0.0, 0.0])
                    ops.append(("ms", a, b, p0 * _TURN, p1 * _TURN, gate.get("angle", 0.25) * math.pi))
                else:
                    raise ValueError(f"unsupported gate {name!r}")
                continue
            if name in _ONE_QUBIT:
                u = _ONE_QUBIT[name]
            elif name in _ROTATIONS:
                u = _ROTATIONS[name](float(gate["rotation"]))
            elif name == "gpi":
                u = sim.gpi(float(gate["phase"]) * _TURN)
            elif name == "gpi2":
                u = sim.gpi2(float(gate["phase"]) * _TURN)
            else:
                raise ValueError(f"unsupported gate {name!r}")
            if not qubits:
                raise ValueError(f"gate {name!r} names no qubit")
            for q in qubits:
                one(q, u)
        for op in ops:
            for q in (op[1],) if op[0] == "u" else op[1:3]:
                if not 0 <= q < n:
                    raise ValueError(f"qubit {q} outside a {n}-qubit circuit")
        return n, ops

    # lowering -----------------------------------------------------------------
    def _lower(self, n: int, ops: list[tuple], merge: bool, fewest: bool) -> list[dict[str, Any]]:
        out: list[dict[str, Any]] = []
        frame = [0.0] * n
        pending: list[np.ndarray | None] = [None] * n

        def pulse(kind: str, q: int, axis: float) -> None:
            out.append({"gate": kind, "target": q, "phase": ((axis - frame[q]) / _TURN) % 1.0})

        def lower(q: int, u: np.ndarray) -> None:
            alpha, beta, gamma = _zyz(u)
            frame[q] += gamma
            if fewest and _near(beta, 0.0):
                pass
            elif fewest and _near(beta, math.pi / 2):
                pulse("gpi2", q, math.pi / 2)
            elif fewest and _near(beta, math.pi):
                pulse("gpi", q, math.pi / 2)
            else:
                # Ry(beta) = GPI2(0) Rz(-beta) GPI2(pi)
                pulse("gpi2", q, math.pi)
                frame[q] -= beta
                pulse("gpi2", q, 0.0)
            frame[q] += alpha

        def flush(q: int) -> None:
            if pending[q] is not None:
                lower(q, pending[q])
                pending[q] = None

        for op in ops:
            if op[0] == "u":
                _, q, u = op
                if merge:
                    pending[q] = u if pending[q] is None else u @ pending[q]
                else:
                    lower(q, u)
                continue
            _, a, b, pa, pb, angle = op
            flush(a)
            flush(b)
            gate = {
                "gate": "ms",
                "targets": [a, b],
                "phases": [((pa - frame[a]) / _TURN) % 1.0, ((pb - frame[b]) / _TURN) % 1.0],
            }
            if not _near(angle, math.pi / 4):
                gate["angle"] = angle / math.pi
            out.append(gate)
        for q in range(n):
            flush(q)
        return out

    # public -------------------------------------------------------------------
    def compile_circuit(self, circuit: Mapping[str, Any]) -> dict[str, Any]:
        """A new native circuit map; the given map is only read."""
        n, ops = self._parse(circuit)
        native = self._lower(n, ops, self.optimize_depth, self.optimize_fidelity)
        naive = len(self._lower(n, ops, False, False))
        compiled = {k: copy.deepcopy(v) for k, v in circuit.items() if k not in ("qubits", "circuit")}
        compiled = {"qubits": n, "circuit": native, **compiled, "gateset": "native"}
        self.circuits_compiled += 1
        self.total_gates_compiled += len(circuit["circuit"])
        self.native_gates_emitted += len(native)
        self._naive_native_gates += naive
        self.total_gates_reduced += max(0, naive - len(native))
        return compiled

    def get_stats(self) -> dict[str, Any]:
        naive = self._naive_native_gates
        return {
            "circuits_compiled": self.circuits_compiled,
            "total_gates_compiled": self.total_gates_compiled,
            "native_gates_emitted": self.native_gates_emitted,
            "total_gates_reduced": self.total_gates_reduced,
            "avg_reduction_pct": 100.0 * self.total_gates_reduced / naive if naive else 0.0,
        }
