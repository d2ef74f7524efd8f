"""Depthshaper.optimize_circuit on one circuit map of 100,000 gates, against two peers.

- python: the same three passes written as tuned plain Python on the same circuit map
  (same result, checked), all passes on, pruning towards a target below the gate count;
- cirq: Cirq's own transformers doing the merge and drop passes on the equivalent,
  prebuilt cirq.Circuit: cirq.merge_operations merging adjacent rotations about one
  axis, then cirq.drop_negligible_operations; and, as the general form,
  cirq.merge_single_qubit_gates_to_phxz then cirq.drop_negligible_operations.
  Ours runs with pruning off for this comparison (Cirq has no such pass).

Ratios are the peer's time over ours (above 1: ours is faster), from alternating rounds:
`<name>_median` from the median times, `<name>_min` from the minimum times.
"""

import argparse
import logging
import math
import random
import statistics
import time

from vantor.ml.depthshaper import Depthshaper

TWO_PI = 2 * math.pi
ROT = frozenset(("rx", "ry", "rz"))
IDENT = frozenset(("rx", "ry", "rz", "p"))
ENT = frozenset(("cnot", "cz", "swap", "ms"))


# ---------------------------------------------------------------- the circuit


def build_circuit(n_gates, n_qubits, seed):
    """Layers of an encoding rotation, variational rotations (runs that merge), small
    angles that identity removal drops, a few controlled rotations, and a CNOT ladder.
    Qubits are named by "target", now and then by a one-element "targets" list."""
    rng = random.Random(seed)
    gates = []
    while len(gates) < n_gates:
        for q in range(n_qubits):
            gates.append({"gate": "rx", "target": q, "rotation": rng.uniform(-math.pi, math.pi)})
            gates.append({"gate": "rx", "target": q, "rotation": rng.uniform(-math.pi, math.pi)})
            ry = {"gate": "ry", "target": q, "rotation": rng.uniform(-math.pi, math.pi)}
            if rng.random() < 0.05:  # now and then the qubit given as a list
                ry = {"gate": "ry", "targets": [q], "rotation": ry["rotation"]}
            gates.append(ry)
            tiny = rng.random() < 0.3
            gates.append({"gate": "rz", "target": q, "rotation": rng.uniform(-1e-7, 1e-7) if tiny
                          else rng.uniform(-math.pi, math.pi)})
        for q in range(n_qubits - 1):
            gates.append({"gate": "cnot", "control": q, "target": q + 1})
        if rng.random() < 0.5:
            gates.append({"gate": "rz", "control": 0, "target": n_qubits - 1, "rotation": rng.uniform(0, 1)})
        gates.append({"gate": "p", "target": rng.randrange(n_qubits), "rotation": 0.0})
    return {"qubits": n_qubits, "circuit": gates[:n_gates]}


# ---------------------------------------------------------------- plain Python peer


def qubit_key(g):
    t = g.get("target")
    if t is not None:
        return t
    ts = g.get("targets")
    if ts is None:
        return None
    return ts[0] if len(ts) == 1 else tuple(ts)


def py_merge(gates):
    n = len(gates)
    if n < 2:
        return gates
    out = []
    append = out.append
    i = 0
    while i < n:
        g = gates[i]
        name = g.get("gate", "")
        if name not in ROT or "control" in g or "controls" in g:
            append(g)
            i += 1
            continue
        q = g.get("target")  # qubit_key(g), its common case inline
        if q is None:
            q = qubit_key(g)
        total = g.get("rotation", 0.0)
        j = i + 1
        while j < n:
            h = gates[j]
            if h.get("gate", "") != name or "control" in h or "controls" in h:
                break
            t = h.get("target")
            if (t if t is not None else qubit_key(h)) != q:
                break
            total += h.get("rotation", 0.0)
            j += 1
        m = g.copy()
        m["rotation"] = total % TWO_PI
        append(m)
        i = j
    return out


def py_remove_identity(gates, threshold):
    hi = TWO_PI - threshold
    out = []
    append = out.append
    for g in gates:
        if g.get("gate", "") in IDENT and "control" not in g and "controls" not in g:
            a = abs(g.get("rotation", 0.0)) % TWO_PI
            if a < threshold or a > hi:
                continue
        append(g)
    return out


def py_prune(gates, target):
    depth = len(gates)
    if depth <= target:
        return gates
    pos = [i for i, g in enumerate(gates) if g.get("gate", "") in ENT]
    if len(pos) <= 2:
        return gates
    middle = pos[1:-1]
    count = min(depth - target, len(middle))
    step = len(middle) / max(1, count)
    drop = {middle[int(k * step)] for k in range(count)}
    return [g for i, g in enumerate(gates) if i not in drop]


def py_optimize(circuit, target, pruning=True, threshold=1e-6):
    gates = circuit.get("circuit", [])
    gates = py_merge(gates)
    gates = py_remove_identity(gates, threshold)
    if pruning and len(gates) > target:
        gates = py_prune(gates, target)
    return {"qubits": circuit.get("qubits", 0), "circuit": gates}


# ---------------------------------------------------------------- Cirq peer


def to_cirq(circuit):
    import cirq

    qs = cirq.LineQubit.range(circuit["qubits"])
    one = {"rx": cirq.rx, "ry": cirq.ry, "rz": cirq.rz, "p": lambda a: cirq.ZPowGate(exponent=a / math.pi)}
    ops = []
    for g in circuit["circuit"]:
        name = g["gate"]
        target = g["target"] if g.get("target") is not None else g["targets"][0]
        if name == "cnot":
            ops.append(cirq.CNOT(qs[g["control"]], qs[target]))
        elif "control" in g:
            ops.append(one[name](g["rotation"]).controlled().on(qs[g["control"]], qs[target]))
        else:
            ops.append(one[name](g["rotation"]).on(qs[target]))
    return cirq.Circuit(ops)


def cirq_passes():
    import cirq

    kinds = (cirq.Rx, cirq.Ry, cirq.Rz)

    def merge_rotations(a, b):
        ga, gb = a.gate, b.gate
        kind = type(ga)
        if kind in kinds and type(gb) is kind and a.qubits == b.qubits:
            return kind(rads=(ga.exponent + gb.exponent) * math.pi).on(*a.qubits)
        return None

    def by_rotations(c):
        c = cirq.merge_operations(c, merge_rotations)
        return cirq.drop_negligible_operations(c, atol=1e-6)

    def by_phxz(c):
        c = cirq.merge_single_qubit_gates_to_phxz(c)
        return cirq.drop_negligible_operations(c, atol=1e-6)

    return by_rotations, by_phxz


# ---------------------------------------------------------------- timing


def _settle():
    """A call at the host's level: a collection that the timed call made due runs here, so
    that each side pays for the collections its own allocations cause."""


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    _settle()
    t = time.perf_counter() - t0
    del result  # both results freed outside the timing
    return t


def compare(name, ours, peer, rounds):
    ours()
    peer()  # warm-up
    mine, theirs = [], []
    for _ in range(rounds):
        mine.append(timed(ours))
        theirs.append(timed(peer))
    print(f"# {name}: ours median {statistics.median(mine) * 1e3:.1f} ms (min {min(mine) * 1e3:.1f}), "
          f"peer median {statistics.median(theirs) * 1e3:.1f} ms (min {min(theirs) * 1e3:.1f})")
    print(f"{name}_median: {statistics.median(theirs) / statistics.median(mine):.2f}")
    print(f"{name}_min: {min(theirs) / min(mine):.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gates", type=int, default=100_000)
    ap.add_argument("--qubits", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=9, help="alternating rounds against plain Python")
    ap.add_argument("--cirq-rounds", type=int, default=3, help="alternating rounds against Cirq")
    ap.add_argument("--no-cirq", action="store_true")
    args = ap.parse_args()
    logging.getLogger("vantor.ml.depthshaper").setLevel(logging.WARNING)

    circuit = build_circuit(args.gates, args.qubits, seed=7)
    target = int(args.gates * 0.6)

    shaper = Depthshaper()
    ours = shaper.optimize_circuit(circuit, target)
    if ours != py_optimize(circuit, target):
        raise SystemExit("the plain-Python passes give another circuit")
    print(f"# {args.gates} gates -> {len(ours['circuit'])} (target {target})")
    compare("optimize_circuit_vs_python", lambda: shaper.optimize_circuit(circuit, target),
            lambda: py_optimize(circuit, target), args.rounds)

    if args.no_cirq:
        return
    no_pruning = Depthshaper(enable_entanglement_pruning=False)
    cc = to_cirq(circuit)
    by_rotations, by_phxz = cirq_passes()
    print(f"# cirq: {len(list(cc.all_operations()))} operations -> "
          f"{len(list(by_rotations(cc).all_operations()))} (merge_operations), "
          f"ours {len(no_pruning.optimize_circuit(circuit)['circuit'])}")
    compare("optimize_circuit_vs_cirq_merge_operations", lambda: no_pruning.optimize_circuit(circuit),
            lambda: by_rotations(cc), args.cirq_rounds)
    compare("optimize_circuit_vs_cirq_merge_to_phxz", lambda: no_pruning.optimize_circuit(circuit),
            lambda: by_phxz(cc), args.cirq_rounds)


if __name__ == "__main__":
    main()
