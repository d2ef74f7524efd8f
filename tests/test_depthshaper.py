import copy
import inspect
import logging
import math
import random
import sys

import numpy as np
import pytest

from vantor.ml.depthshaper import Depthshaper

LOGGER = "vantor.ml.depthshaper"
TWO_PI = 2 * math.pi
ARROW = "\u2192"


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def rx(q, a, **kw):
    return {"gate": "rx", "target": q, "rotation": a, **kw}


def g(name, q=0, **kw):
    return {"gate": name, "target": q, **kw}


def cx(c, t):
    return {"gate": "cnot", "control": c, "target": t}


# ---------------------------------------------------------------- a literal model of the passes


def ref_qubits(gate):
    t = gate.get("target")
    if t is not None:
        return [t]
    ts = gate.get("targets")
    if ts is not None:
        ts[0]
        return list(ts)
    return None


def ref_controlled(gate):
    return "control" in gate or "controls" in gate


def ref_merge(gates):
    if len(gates) < 2:
        return gates
    out, i = [], 0
    while i < len(gates):
        gate = gates[i]
        name = gate.get("gate", "")
        if name not in ("rx", "ry", "rz") or ref_controlled(gate):
            out.append(gate)
            i += 1
            continue
        q = ref_qubits(gate)
        total = gate.get("rotation", 0.0)
        j = i + 1
        while j < len(gates):
            nxt = gates[j]
            if nxt.get("gate", "") == name and not ref_controlled(nxt) and ref_qubits(nxt) == q:
                total += nxt.get("rotation", 0.0)
                j += 1
            else:
                break
        merged = dict(gate)
        merged["rotation"] = total % TWO_PI
        out.append(merged)
        i = j
    return out


def ref_identity(gates, threshold):
    out = []
    for gate in gates:
        if gate.get("gate", "") in ("rx", "ry", "rz", "p") and not ref_controlled(gate):
            a = abs(gate.get("rotation", 0.0)) % TWO_PI
            if a < threshold or a > TWO_PI - threshold:
                continue
        out.append(gate)
    return out


def ref_prune(gates, target):
    depth = len(gates)
    if depth <= target:
        return gates
    pos = [i for i, gate in enumerate(gates) if gate.get("gate", "") in ("cnot", "cz", "swap", "ms")]
    if len(pos) <= 2:
        return gates
    middle = pos[1:-1]
    count = min(depth - target, len(middle))
    step = len(middle) / max(1, count)
    drop = {middle[int(k * step)] for k in range(count)}
    return [gate for i, gate in enumerate(gates) if i not in drop]


def ref_optimize(circuit, target, merging, removal, pruning, threshold):
    gates = circuit.get("circuit", [])
    if merging:
        gates = ref_merge(gates)
    if removal:
        gates = ref_identity(gates, threshold)
    if pruning and len(gates) > target:
        gates = ref_prune(gates, target)
    return {"qubits": circuit.get("qubits", 0), "circuit": gates}


ANGLES = [0.0, 1e-7, -1e-7, 1e-6, 0.4, -0.4, math.pi, -math.pi, TWO_PI, TWO_PI - 1e-7, 4 * math.pi + 1e-7,
          7.0, -0.5, 1, 3, -2]


def random_gate(rng, n_qubits=3):
    name = rng.choice(["rx", "rx", "ry", "rz", "rz", "p", "h", "cnot", "cz", "swap", "ms", "u3"])
    gate = {"gate": name}
    if name in ("cnot", "cz", "swap", "ms"):
        a, b = rng.sample(range(n_qubits), 2)
        gate["control"] = a
        gate["target"] = b
        return gate
    shape = rng.random()
    if shape < 0.7:
        gate["target"] = rng.randrange(n_qubits)
    elif shape < 0.85:
        gate["targets"] = rng.sample(range(n_qubits), rng.choice([1, 1, 2]))
    else:
        gate["target"] = None
        gate["targets"] = [rng.randrange(n_qubits)]
    if rng.random() < 0.12:
        others = [q for q in range(n_qubits) if q not in ref_qubits(gate)]
        if others:
            if rng.random() < 0.5:
                gate["control"] = rng.choice(others)
            else:
                gate["controls"] = others[:1]
    if name != "h" and rng.random() < 0.95:
        gate["rotation"] = rng.choice(ANGLES) if rng.random() < 0.6 else rng.uniform(-10, 10)
    if rng.random() < 0.1:
        gate["phase"] = 0.25
    return gate


def random_circuit(rng, n, n_qubits=3):
    return {"qubits": n_qubits, "circuit": [random_gate(rng, n_qubits) for _ in range(n)], "name": "c"}


def same_structure(result, gates):
    """Kept gates are the input's own maps; rewritten ones are new maps."""
    ids = {id(x) for x in gates}
    for out in result:
        if id(out) not in ids:
            assert out.get("gate") in ("rx", "ry", "rz")


# ---------------------------------------------------------------- schedules


@pytest.mark.parametrize(
    "schedule, initial, minimum, total, expected",
    [
        ("linear", 4, 2, 10, [4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 2]),
        ("exponential", 4, 2, 10, [4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3]),
        ("step", 4, 2, 10, [4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2]),
        ("step", 5, 2, 10, [5, 5, 5, 4, 4, 4, 4, 2, 2, 2, 2]),
        ("linear", 2, 4, 4, [2, 3, 3, 4, 4]),  # minimum above the start: the schedule rises
        ("exponential", 6, 1, 4, [6, 4, 3, 2, 2]),
    ],
)
def test_schedule_tables(schedule, initial, minimum, total, expected):
    d = Depthshaper(initial, minimum, schedule)
    got = []
    for epoch in range(total + 1):
        value = d.get_depth_for_epoch(epoch, total)
        assert type(value) is int and d.current_depth == value
        got.append(value)
    assert got == expected


@pytest.mark.parametrize(
    "schedule, epoch, total, expected",
    [
        ("linear", 1, 0, 2),      # a total of 0 divides by 1
        ("linear", 0, -5, 4),
        ("linear", 20, 10, 0),    # past the end: below the minimum
        ("linear", -5, 10, 5),    # negative progress rises above the start
        ("step", 3, 10, 3),       # progress 0.3 takes the middle value
        ("step", 7, 10, 2),       # progress 0.7 takes the minimum
        ("exponential", 10**6, 10, 2),   # the exponential underflows: the minimum
        ("linear", 10**20, 3 * 10**19, -2),
    ],
)
def test_schedule_edges(schedule, epoch, total, expected):
    assert Depthshaper(adaptation_schedule=schedule).get_depth_for_epoch(epoch, total) == expected


def test_schedule_reads_fields_afresh_and_keeps_integer_ends():
    d = Depthshaper(adaptation_schedule="step")
    d.initial_depth = 10**30 + 1  # taken as it is, not through a double
    assert d.get_depth_for_epoch(0, 10) == 10**30 + 1
    d.min_depth = 2.5
    assert d.get_depth_for_epoch(9, 10) == 3
    d.adaptation_schedule = "linear"
    d.initial_depth, d.min_depth = 8, 0
    assert d.get_depth_for_epoch(1, 4) == 6


def test_unknown_schedule_warns_at_every_evaluation(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    d = Depthshaper(adaptation_schedule="cosine")
    assert [d.get_depth_for_epoch(e, 10) for e in (0, 5, 10)] == [4, 3, 2]
    assert messages(caplog, logging.WARNING) == ["Unknown schedule 'cosine', using linear"] * 3


# ---------------------------------------------------------------- merging


@pytest.mark.parametrize(
    "gates, expected",
    [
        # adjacent runs on one qubit and axis merge; the sum is floored into [0, 2π)
        ([rx(0, 0.4), rx(0, -0.4)], [rx(0, 0.0)]),
        ([rx(0, math.pi), rx(0, math.pi)], [rx(0, 0.0)]),
        ([rx(0, 1.0), rx(0, 2.0), rx(0, 3.0), g("h")], [rx(0, 6.0), g("h")]),
        # a run of one in a longer list is normalised too
        ([rx(0, 7.0), g("h")], [rx(0, 7.0 - TWO_PI), g("h")]),
        ([rx(0, -0.5), g("h")], [rx(0, TWO_PI - 0.5), g("h")]),
        # only adjacent gates, same axis, same qubit
        ([rx(0, 0.1), g("h", 1), rx(0, 0.2)], [rx(0, 0.1), g("h", 1), rx(0, 0.2)]),
        ([rx(0, 0.1), g("ry", 0, rotation=0.2)], [rx(0, 0.1), g("ry", 0, rotation=0.2)]),
        ([rx(0, 0.1), rx(1, 0.2)], [rx(0, 0.1), rx(1, 0.2)]),
        # "p" gates never merge and keep their angle
        ([g("p", rotation=7.0), g("p", rotation=7.0)], [g("p", rotation=7.0), g("p", rotation=7.0)]),
        # a missing angle counts as 0.0 and gains the key
        ([g("rz"), g("rz", rotation=1.0)], [g("rz", rotation=1.0)]),
        # a single-element "targets" list names the same qubit as "target"
        ([{"gate": "rz", "targets": [2], "rotation": 0.5}, g("rz", 2, rotation=0.25)],
         [{"gate": "rz", "targets": [2], "rotation": 0.75}]),
        ([{"gate": "rz", "target": None, "targets": [1], "rotation": 0.5}, g("rz", 1, rotation=0.25)],
         [{"gate": "rz", "target": None, "targets": [1], "rotation": 0.75}]),
        ([g("rz", 2.0, rotation=0.5), g("rz", np.int64(2), rotation=0.5)], [g("rz", 2.0, rotation=1.0)]),
        ([{"gate": "rx", "targets": [0, 1], "rotation": 1.0}, {"gate": "rx", "targets": (0, 1), "rotation": 1.0}],
         [{"gate": "rx", "targets": [0, 1], "rotation": 2.0}]),
        ([{"gate": "rx", "rotation": 1.0}, {"gate": "rx", "rotation": 1.0}], [{"gate": "rx", "rotation": 2.0}]),
        # other keys ride along on the copy of the run's first gate
        ([rx(0, 0.5, phase=0.1, extra="x"), rx(0, 0.5)], [rx(0, 1.0, phase=0.1, extra="x")]),
        ([g("RX", rotation=1.0), g("RX", rotation=1.0)], [g("RX", rotation=1.0), g("RX", rotation=1.0)]),
    ],
)
def test_merge_table(gates, expected):
    before = copy.deepcopy(gates)
    out = Depthshaper()._merge_rotations(gates)
    assert out == expected
    assert [list(x) for x in out] == [list(x) for x in expected]  # key order
    assert gates == before and out is not gates
    for x in out:
        if x.get("gate") in ("rx", "ry", "rz"):
            assert all(x is not y for y in gates)
        else:
            assert any(x is y for y in gates)


@pytest.mark.parametrize("gates", [[], [rx(0, 7.0)], [g("h")], [42]])
def test_merge_of_fewer_than_two_gates_returns_the_list_itself(gates):
    before = copy.deepcopy(gates)
    assert Depthshaper()._merge_rotations(gates) is gates
    assert gates == before


@pytest.mark.parametrize(
    "gates, merged",
    [
        # a different qubit list: the gates act on different qubits
        ([{"gate": "rz", "targets": [2, 3], "rotation": 0.5}, g("rz", 2, rotation=0.5)], False),
        ([g("rz", 2, rotation=0.5), {"gate": "rz", "targets": [2, 3], "rotation": 0.5}], False),
        ([{"gate": "rz", "targets": [2, 3], "rotation": 0.5}, {"gate": "rz", "targets": [2, 4], "rotation": 0.5}],
         False),
        ([{"gate": "rz", "targets": [2, 3], "rotation": 0.5}, {"gate": "rz", "targets": [3, 2], "rotation": 0.5}],
         False),
        # a controlled rotation is not a rotation of its target alone
        ([rx(0, 0.5, control=1), rx(0, 0.5)], False),
        ([rx(0, 0.5), rx(0, 0.5, control=1)], False),
        ([rx(0, 0.5, control=1), rx(0, 0.5, control=1)], False),
        ([rx(0, 0.5, controls=[1, 2]), rx(0, 0.5, controls=[1, 2])], False),
        ([rx(0, 0.5, control=None), rx(0, 0.5)], False),
    ],
)
def test_merge_keeps_gates_on_other_qubits_and_controlled_gates(gates, merged):
    out = Depthshaper()._merge_rotations(gates)
    assert len(out) == 2
    for before, after in zip(gates, out):
        if "control" in before or "controls" in before:
            assert after is before  # passed through untouched, angle not normalised
        else:
            assert after == before and after is not before


def test_qubits_compared_by_value_and_unhashable_values():
    a = {"gate": "rx", "target": [0, 1], "rotation": 1.0}
    b = {"gate": "rx", "target": [0, 1], "rotation": 1.0}
    c = {"gate": "rx", "target": "q0", "rotation": 1.0}
    d = {"gate": "rx", "target": "q0", "rotation": 1.0}
    out = Depthshaper()._merge_rotations([a, b, c, d])
    assert out == [{"gate": "rx", "target": [0, 1], "rotation": 2.0}, {"gate": "rx", "target": "q0", "rotation": 2.0}]
    big = 10**30
    out = Depthshaper()._merge_rotations([rx(big, 1.0), rx(big, 1.0), rx(big + 1, 1.0)])
    assert [x["rotation"] for x in out] == [2.0, 1.0]


# ---------------------------------------------------------------- identity removal


@pytest.mark.parametrize(
    "gate, threshold, removed",
    [
        (rx(0, 1e-6), 1e-6, False),  # strict comparison
        (rx(0, 1e-7), 1e-6, True),
        (rx(0, -1e-7), 1e-6, True),
        (g("ry", rotation=TWO_PI - 1e-7), 1e-6, True),
        (g("rz", rotation=4 * math.pi + 1e-7), 1e-6, True),
        (g("rz", rotation=-4 * math.pi), 1e-6, True),
        (g("p", rotation=0), 1e-6, True),
        (g("p", rotation=0.5), 1e-6, False),
        (g("rz"), 1e-6, True),  # no angle counts as 0
        (g("h"), 1e-6, False),
        (g("h", rotation=0.0), 1e-6, False),
        (g("u3", rotation=0.0), 1e-6, False),
        (cx(0, 1), 1e-6, False),
        (rx(0, 0.0), 0.0, False),
        (rx(0, 0.0), -1.0, False),
        (rx(0, 3.0), 3.2, True),  # above π every rotation goes
        (g("p", rotation=-3.0), 3.2, True),
        (rx(0, math.nan), 1e-6, False),
        # controlled rotations are never dropped: controlled rx(2π) is not the identity
        (rx(0, TWO_PI, control=1), 1e-6, False),
        (g("p", 1, rotation=0.0, controls=[0]), 1e-6, False),
        (rx(0, 0.0, control=None), 1e-6, False),
    ],
)
def test_identity_table(gate, threshold, removed):
    h = g("h", 1)
    gates = [h, gate]
    out = Depthshaper()._remove_identity_gates(gates, threshold)
    assert out is not gates
    assert out[0] is h
    assert (out == [h]) is removed
    if not removed:
        assert out[1] is gate


# ---------------------------------------------------------------- pruning


def names_of(gates):
    return [x["gate"] for x in gates]


def test_prune_spreads_removals_over_the_middle():
    gates = [g(n) for n in ["cnot", "rx", "cnot", "ry", "cnot", "rz", "cnot", "h", "cnot", "rx"]]
    out = Depthshaper()._prune_entanglement(gates, 8)
    assert len(out) == 8 and out[0] is gates[0]
    assert [i for i, x in enumerate(gates) if all(x is not y for y in out)] == [2, 4]


def test_prune_keeps_first_and_last_and_non_entangling_gates():
    gates = [g("h"), g("cz"), g("rx"), g("swap"), g("ry"), g("ms"), g("h"), g("h")]
    out = Depthshaper()._prune_entanglement(gates, 2)
    assert names_of(out) == ["h", "cz", "rx", "ry", "ms", "h", "h"]


@pytest.mark.parametrize(
    "remove_count, marked",
    [(1, [0]), (2, [0, 3]), (3, [0, 2, 4]), (4, [0, 1, 3, 5]), (5, [0, 1, 2, 4, 5]), (6, [0, 1, 2, 3, 4, 5]),
     (7, [0, 1, 2, 3, 4, 5, 6]), (9, [0, 1, 2, 3, 4, 5, 6])],
)
def test_prune_marks_with_seven_middle_gates(remove_count, marked):
    gates = [g("cnot", rotation=i) for i in range(9)] + [g("h") for _ in range(6)]
    out = Depthshaper()._prune_entanglement(gates, len(gates) - remove_count)
    removed = [x["rotation"] - 1 for x in gates if all(x is not y for y in out)]
    assert removed == marked


@pytest.mark.parametrize(
    "gates, target",
    [
        ([g("cnot")] + [g("h")] * 10 + [g("cz")], 1),  # two entangling gates
        ([g("h")] * 12, 0),                            # none
        ([g("cnot")] * 5, 5),                          # not above the target
        ([g("cnot")] * 5, 10**30),
    ],
)
def test_prune_returns_the_same_list(gates, target):
    assert Depthshaper()._prune_entanglement(gates, target) is gates


def test_prune_with_a_hugely_negative_target_removes_every_middle_gate():
    gates = [g("cnot")] * 6
    assert len(Depthshaper()._prune_entanglement(gates, -(10**40))) == 2


def test_compute_depth_counts_gates():
    assert Depthshaper()._compute_depth([]) == 0
    assert Depthshaper()._compute_depth([1, "x", None]) == 3


# ---------------------------------------------------------------- optimize_circuit


def test_optimize_empty_map(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    d = Depthshaper()
    assert d.optimize_circuit({}) == {"qubits": 0, "circuit": []}
    assert messages(caplog, logging.DEBUG) == [
        f"Circuit optimization: 0{ARROW}0 depth, 0{ARROW}0 gates, techniques=['gate_merging', 'identity_removal']"
    ]


def test_optimize_logs_counts_and_techniques(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    gates = [cx(0, 1), rx(0, 0.3), rx(0, -0.3), cx(1, 2), g("h"), cx(0, 2), g("h", 1), cx(2, 0)]
    circuit = {"name": "x", "qubits": 3, "circuit": gates, "shots": 9}
    out = Depthshaper().optimize_circuit(circuit, target_depth=4)
    assert list(out) == ["qubits", "circuit"]
    assert names_of(out["circuit"]) == ["cnot", "h", "h", "cnot"]
    assert messages(caplog, logging.DEBUG)[-1] == (
        f"Circuit optimization: 8{ARROW}4 depth, 8{ARROW}4 gates, "
        "techniques=['gate_merging', 'identity_removal', 'entanglement_pruning']")


@pytest.mark.parametrize(
    "gates, target, recorded",
    [
        ([g("h")] * 3, 3, False),                         # not above the target after the first passes
        ([rx(0, 0.1), rx(0, 0.1), g("h"), g("h")], 3, False),
        ([g("cnot"), g("h"), g("h"), g("cz")], 1, True),  # runs, removes nothing
        ([g("cnot")] * 4, 1, True),
    ],
)
def test_pruning_recorded_when_it_runs(caplog, gates, target, recorded):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    Depthshaper().optimize_circuit({"circuit": gates}, target)
    assert ("'entanglement_pruning'" in messages(caplog, logging.DEBUG)[-1]) is recorded


def test_optimize_target_sources():
    d = Depthshaper()
    gates = [g("cnot")] * 6
    assert len(d.optimize_circuit({"circuit": gates}, epoch=10, total_epochs=10)["circuit"]) == 2
    assert d.current_depth == 2
    assert len(d.optimize_circuit({"circuit": gates}, target_depth=5, epoch=0, total_epochs=10)["circuit"]) == 5
    assert d.current_depth == 2
    assert len(d.optimize_circuit({"circuit": gates}, epoch=0)["circuit"]) == 2  # current_depth
    d.current_depth = 4
    assert len(d.optimize_circuit({"circuit": gates})["circuit"]) == 4
    d.current_depth = 4.5  # compared as given, then cut to an integer for the pass
    assert len(d.optimize_circuit({"circuit": gates})["circuit"]) == 4


def test_optimize_ownership_and_switches():
    gates = [rx(0, 0.2), rx(0, 0.3), g("h"), g("p", rotation=0.0)]
    circuit = {"qubits": 5, "circuit": gates}
    before = copy.deepcopy(circuit)
    d = Depthshaper(enable_gate_merging=False, enable_identity_removal=0, enable_entanglement_pruning="")
    out = d.optimize_circuit(circuit)
    assert out["circuit"] is gates and out is not circuit
    d.enable_identity_removal = 1
    out = d.optimize_circuit(circuit)
    assert out["circuit"] is not gates and out["circuit"] == gates[:3]
    d.enable_gate_merging = True
    d.identity_threshold = 0.6
    assert d.optimize_circuit(circuit)["circuit"] == [g("h")]
    assert circuit == before
    # a single gate skips merging's list; removal still builds one
    one = [g("h")]
    assert Depthshaper().optimize_circuit({"circuit": one})["circuit"] is not one
    assert Depthshaper(enable_identity_removal=False).optimize_circuit({"circuit": one})["circuit"] is one


def test_optimize_keeps_qubits_value_and_accepts_keywords():
    marker = object()
    out = Depthshaper().optimize_circuit(circuit={"circuit": [], "qubits": marker}, target_depth=None,
                                         epoch=None, total_epochs=None)
    assert out["qubits"] is marker


class Overriding(Depthshaper):
    """Every pass replaced by a call of its own: optimize_circuit takes the row by row road."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.calls = []

    def _merge_rotations(self, gates):
        self.calls.append("merge")
        return super()._merge_rotations(gates)

    def _remove_identity_gates(self, gates, threshold):
        self.calls.append("identity")
        return super()._remove_identity_gates(gates, threshold)

    def _prune_entanglement(self, gates, target_depth):
        self.calls.append("prune")
        return super()._prune_entanglement(gates, target_depth)

    def _compute_depth(self, gates):
        self.calls.append("depth")
        return super()._compute_depth(gates)


def test_optimize_calls_the_passes_on_the_object():
    d = Overriding()
    d.optimize_circuit({"circuit": [g("cnot")] * 5}, target_depth=2)
    assert d.calls == ["merge", "identity", "depth", "prune", "depth", "depth"]
    d.calls.clear()
    d.get_depth_for_epoch = lambda epoch, total: 99
    d.optimize_circuit({"circuit": [g("cnot")] * 5}, epoch=1, total_epochs=2)
    assert d.calls == ["merge", "identity", "depth", "depth"]


@pytest.mark.parametrize("seed", range(12))
def test_optimize_matches_a_literal_model(seed):
    rng = random.Random(seed)
    circuit = random_circuit(rng, rng.randrange(0, 60))
    gates = circuit["circuit"]
    before = copy.deepcopy(circuit)
    for merging in (True, False):
        for removal in (True, False):
            for target in (0, 5, 30):
                threshold = rng.choice([1e-6, 0.0, 0.5, 4.0])
                expected = ref_optimize(circuit, target, merging, removal, True, threshold)
                for cls in (Depthshaper, Overriding):
                    d = cls(enable_gate_merging=merging, enable_identity_removal=removal,
                            identity_threshold=threshold)
                    out = d.optimize_circuit(circuit, target)
                    assert out == expected
                    assert [list(x) for x in out["circuit"]] == [list(x) for x in expected["circuit"]]
                    same_structure(out["circuit"], gates)
    assert circuit == before


class Fields:
    def __init__(self, gate):
        self.__dict__.update(gate)


class Text(str):
    pass


def reshaped(gate, how):
    """The same gate map held in a dict table of another shape."""
    if how == "deleted":  # a deleted entry in the table
        d = {"junk": 0, **gate}
        del d["junk"]
    elif how == "reversed":  # entries in another order
        d = dict(reversed(gate.items()))
    elif how == "split":  # an instance's dict: keys shared, values apart
        d = vars(Fields(gate))
    elif how == "other key":  # a key that is not a text
        d = {**gate, 7: "x"}
    elif how == "text subclass":
        d = {Text(k) if k == "gate" else k: v for k, v in gate.items()}
    elif how == "wide":  # two-byte indices
        d = {**{f"k{i}": i for i in range(200)}, **gate}
    else:
        d = dict(gate)
    return d


@pytest.mark.parametrize("seed", range(6))
def test_gate_maps_in_every_dict_table_shape(seed):
    rng = random.Random(seed)
    circuit = random_circuit(rng, 80)
    hows = ["plain", "deleted", "reversed", "split", "other key", "text subclass", "wide"]
    circuit["circuit"] = [reshaped(x, rng.choice(hows)) if isinstance(x, dict) else x for x in circuit["circuit"]]
    for target in (0, 40):
        expected = ref_optimize(circuit, target, True, True, True, 1e-6)
        for cls in (Depthshaper, Overriding):
            assert cls().optimize_circuit(circuit, target) == expected


@pytest.mark.parametrize("threshold", [0.0, 1e-6, 5e-4, 1e-3, 2e-3, 0.5])
def test_merged_angles_near_a_whole_turn_against_every_threshold(threshold):
    # Runs whose sums land just off a whole turn, at the usual thresholds and
    # above them, each beside a gate it does not merge with.
    sums = [0.0, 5e-7, -5e-7, 5e-4, -5e-4, 1.5e-3, TWO_PI - 2e-3, 0.5, 3.0]
    gates = []
    for k, total in enumerate(sums):
        gates += [{"gate": "ry", "target": 1, "rotation": total - 0.25, "tag": k},
                  {"gate": "ry", "target": 1, "rotation": 0.25}, g("h", 1)]
    circuit = {"qubits": 2, "circuit": gates}
    before = copy.deepcopy(circuit)
    for merging in (True, False):
        expected = ref_optimize(circuit, 0, merging, True, False, threshold)
        d = Depthshaper(enable_gate_merging=merging, enable_entanglement_pruning=False,
                        identity_threshold=threshold)
        out = d.optimize_circuit(circuit)
        assert out == expected
        assert [list(x) for x in out["circuit"]] == [list(x) for x in expected["circuit"]]
        same_structure(out["circuit"], gates)
        assert d._merge_rotations(gates) == ref_merge(gates)
    assert circuit == before


@pytest.mark.parametrize("angle, kept", [(0, False), (True, True), (False, False), (2**60, True), (-1e-9, False)])
def test_phase_angles_after_merging(angle, kept):
    # "p" gates are not merged; identity removal still reads their angle.
    gates = [rx(0, 1.0), g("p", 1, rotation=angle), rx(0, 1.0), g("p", 1, rotation=None)]
    d = Depthshaper()
    with pytest.raises(TypeError):
        d.optimize_circuit({"circuit": gates})
    out = d.optimize_circuit({"circuit": gates[:3]})["circuit"]
    assert out == ref_optimize({"circuit": gates[:3]}, 4, True, True, True, 1e-6)["circuit"]
    assert (gates[1] in out) is kept


# ---------------------------------------------------------------- what the passes compute


def single_qubit(name, angle):
    c, s = math.cos(angle / 2), math.sin(angle / 2)
    if name == "rx":
        return np.array([[c, -1j * s], [-1j * s, c]])
    if name == "ry":
        return np.array([[c, -s], [s, c]])
    if name == "rz":
        return np.diag([np.exp(-1j * angle / 2), np.exp(1j * angle / 2)])
    if name == "p":
        return np.diag([1, np.exp(1j * angle)])
    if name == "h":
        return np.array([[1, 1], [1, -1]]) / math.sqrt(2)
    if name in ("cnot", "x"):
        return np.array([[0, 1], [1, 0]])
    if name == "cz":
        return np.diag([1, -1])
    raise ValueError(name)


def apply(state, n, gate):
    """One gate on a state vector: the single-qubit matrix on every target, under every control."""
    name = gate["gate"]
    m = single_qubit(name, gate.get("rotation", 0.0))
    targets = [gate["target"]] if gate.get("target") is not None else list(gate["targets"])
    controls = list(gate.get("controls", []))
    if "control" in gate:
        controls.append(gate["control"])
    psi = state.reshape([2] * n)
    for t in targets:
        idx = [slice(None)] * n
        for c in controls:
            idx[c] = 1
        sub = psi[tuple(idx)]
        axis = t - sum(1 for c in controls if c < t)
        sub = np.moveaxis(np.tensordot(m, np.moveaxis(sub, axis, 0), axes=1), 0, axis)
        psi = psi.copy()
        psi[tuple(idx)] = sub
    return psi.reshape(-1)


def unitary(gates, n):
    cols = []
    for k in range(2**n):
        state = np.zeros(2**n, dtype=complex)
        state[k] = 1
        for gate in gates:
            state = apply(state, n, gate)
        cols.append(state)
    return np.array(cols).T


def assert_same_up_to_phase(u, v):
    k = np.argmax(np.abs(u))
    phase = v.flat[k] / u.flat[k]
    assert abs(abs(phase) - 1) < 1e-6
    np.testing.assert_allclose(v, phase * u, atol=2e-6)


MENDED_CASES = [
    # merged on the first qubit of a longer list
    [{"gate": "rz", "targets": [0, 1], "rotation": 0.7}, g("rz", 0, rotation=0.4)],
    [{"gate": "rx", "targets": [1, 2], "rotation": 0.7}, {"gate": "rx", "targets": [1, 0], "rotation": 0.4}],
    # controlled rotations merged or dropped as if uncontrolled
    [g("h", 0), g("h", 1), rx(0, 0.9, control=1), rx(0, 0.5)],
    [g("h", 0), g("h", 1), rx(0, TWO_PI, control=1)],
    [g("h", 0), g("h", 1), g("h", 2), rx(0, 1.1, controls=[1, 2]), rx(0, 1.1, controls=[1, 2])],
    [g("h", 0), g("h", 1), g("p", 0, rotation=TWO_PI - 1e-9, control=1), g("ry", 0, rotation=-TWO_PI, control=1)],
]


@pytest.mark.parametrize("gates", MENDED_CASES)
def test_merging_and_removal_keep_the_unitary_on_mended_cases(gates):
    d = Depthshaper(enable_entanglement_pruning=False)
    out = d.optimize_circuit({"qubits": 3, "circuit": gates})["circuit"]
    assert_same_up_to_phase(unitary(gates, 3), unitary(out, 3))


@pytest.mark.parametrize("seed", range(40))
def test_merging_and_removal_keep_the_unitary(seed):
    rng = random.Random(seed)
    gates = []
    for _ in range(rng.randrange(2, 25)):
        gate = random_gate(rng)
        gate.pop("phase", None)
        if gate["gate"] in ("swap", "ms", "u3"):
            gate = g("h", rng.randrange(3))
        if gate["gate"] in ("cnot", "cz"):
            gate = {"gate": gate["gate"], "control": gate["control"], "target": gate["target"]}
        gates.append(gate)
    d = Depthshaper(enable_entanglement_pruning=False)
    out = d.optimize_circuit({"qubits": 3, "circuit": gates})["circuit"]
    assert_same_up_to_phase(unitary(gates, 3), unitary(out, 3))


# ---------------------------------------------------------------- statistics and construction


def test_statistics_and_fields(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    d = Depthshaper(5.9, True, "step", [], "yes", None, 3)
    assert (d.initial_depth, d.min_depth, d.current_depth, d.identity_threshold) == (5, 1, 5, 3.0)
    assert type(d.identity_threshold) is float and type(d.enable_gate_merging) is bool
    stats = d.get_statistics()
    assert stats == {
        "current_depth": 5, "min_depth": 1, "initial_depth": 5, "adaptation_schedule": "step",
        "optimizations_enabled": {"gate_merging": False, "identity_removal": True, "entanglement_pruning": False},
    }
    assert list(stats) == ["current_depth", "min_depth", "initial_depth", "adaptation_schedule",
                           "optimizations_enabled"]
    assert list(stats["optimizations_enabled"]) == ["gate_merging", "identity_removal", "entanglement_pruning"]
    stats["min_depth"] = 0
    d.get_depth_for_epoch(9, 10)
    d.enable_gate_merging = "given"
    again = d.get_statistics()
    assert again["current_depth"] == 1 and again["min_depth"] == 1 and again is not stats
    assert again["optimizations_enabled"]["gate_merging"] == "given"
    assert messages(caplog, logging.INFO) == [f"Initialized depthshaper: depth 5{ARROW}1, schedule=step"]


def test_defaults_and_signatures():
    d = Depthshaper()
    assert (d.initial_depth, d.min_depth, d.adaptation_schedule, d.identity_threshold) == (4, 2, "linear", 1e-6)
    assert (d.enable_gate_merging, d.enable_identity_removal, d.enable_entanglement_pruning) == (True,) * 3
    sigs = {
        "get_depth_for_epoch": "(epoch: int, total_epochs: int) -> int",
        "optimize_circuit": "(circuit: dict[str, typing.Any], target_depth: Optional[int] = None, "
                            "epoch: Optional[int] = None, total_epochs: Optional[int] = None) -> dict[str, typing.Any]",
        "_compute_depth": "(gates: list[typing.Any]) -> int",
        "get_statistics": "() -> dict[str, typing.Any]",
    }
    for name, text in sigs.items():
        assert str(inspect.signature(getattr(d, name))) == text
        assert getattr(Depthshaper, name).__doc__
    assert Depthshaper.__doc__ and "Controlled" in Depthshaper.__doc__


# ---------------------------------------------------------------- argument errors


def expected_type(name, expected, value):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})"


class DictLike(dict):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: Depthshaper("4"), expected_type("initial_depth", "int", "4")),
        (lambda d: Depthshaper(4, None), expected_type("min_depth", "int", None)),
        (lambda d: Depthshaper(adaptation_schedule=None), expected_type("adaptation_schedule", "str", None)),
        (lambda d: Depthshaper(adaptation_schedule=b"step"), expected_type("adaptation_schedule", "str", b"")),
        (lambda d: d.get_depth_for_epoch("1", 10), expected_type("epoch", "int", "")),
        (lambda d: d.get_depth_for_epoch(1, [10]), expected_type("total_epochs", "int", [])),
        (lambda d: d.optimize_circuit([]), expected_type("circuit", "dict", [])),
        (lambda d: d.optimize_circuit(DictLike()), expected_type("circuit", "dict", DictLike())),
        (lambda d: d.optimize_circuit({}, "3"), expected_type("target_depth", "int", "")),
        (lambda d: d.optimize_circuit({}, None, "0", 3), expected_type("epoch", "int", "")),
        (lambda d: d.optimize_circuit({}, None, 0, "3"), expected_type("total_epochs", "int", "")),
        (lambda d: d._merge_rotations((rx(0, 1), rx(0, 1))), expected_type("gates", "list", ())),
        (lambda d: d._remove_identity_gates(None, 0.1), expected_type("gates", "list", None)),
        (lambda d: d._prune_entanglement({}, 2), expected_type("gates", "list", {})),
        (lambda d: d._prune_entanglement([], "2"), expected_type("target_depth", "int", "")),
        (lambda d: d._compute_depth("ab"), expected_type("gates", "list", "")),
        # a "circuit" entry that is not a list fails in the first pass that takes it
        (lambda d: d.optimize_circuit({"circuit": (g("h"),)}), expected_type("gates", "list", ())),
        (lambda d: Depthshaper(enable_gate_merging=False, enable_identity_removal=False).optimize_circuit(
            {"circuit": "ab"}), expected_type("gates", "list", "")),
    ],
)
def test_argument_type_errors(call, message):
    d = Depthshaper()
    before = dict(vars(d))
    with pytest.raises(TypeError) as info:
        call(d)
    assert str(info.value) == message
    assert vars(d) == before


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda d: Depthshaper(identity_threshold="x"), TypeError),
        (lambda d: Depthshaper(identity_threshold=None), TypeError),
        (lambda d: d._remove_identity_gates([], "0.1"), TypeError),
        (lambda d: Depthshaper(math.nan), ValueError),
        (lambda d: Depthshaper(2, math.inf), OverflowError),
        (lambda d: Depthshaper(enable_gate_merging=np.array([1, 2])), ValueError),
        (lambda d: Depthshaper(1, 2, "linear", True, True, True, 1e-6, 9), TypeError),
        (lambda d: Depthshaper(depth=3), TypeError),
        (lambda d: d.get_depth_for_epoch(1), TypeError),
        (lambda d: d.optimize_circuit({}, foo=1), TypeError),
        (lambda d: d._prune_entanglement([], math.nan), ValueError),
    ],
)
def test_other_argument_errors(call, error):
    d = Depthshaper()
    before = dict(vars(d))
    with pytest.raises(error):
        call(d)
    assert vars(d) == before


def test_failed_reinit_changes_nothing():
    d = Depthshaper(7, 3)
    with pytest.raises(TypeError):
        d.__init__(1, 1, None)
    assert (d.initial_depth, d.min_depth, d.adaptation_schedule) == (7, 3, "linear")


@pytest.mark.parametrize(
    "value, converted", [(3.9, 3), (-3.9, -3), (True, 1), (np.int64(6), 6), (np.float32(2.5), 2)]
)
def test_integer_parameters_are_truncated(value, converted):
    d = Depthshaper(value, value)
    assert type(d.initial_depth) is int and d.initial_depth == converted
    assert d.get_depth_for_epoch(value, 10) == converted
    gates = [g("cnot")] * (abs(converted) + 4)
    assert len(d._prune_entanglement(gates, value)) == max(2, min(len(gates), converted))


# ---------------------------------------------------------------- malformed gates


@pytest.mark.parametrize(
    "gates, error",
    [
        ([g("h"), 42], AttributeError),
        ([rx(0, 1.0), None], AttributeError),
        ([rx(0, None), g("h")], TypeError),
        ([rx(0, 1.0), rx(0, "x")], TypeError),
        ([g("h"), {"gate": "rx", "targets": [], "rotation": 1.0}], IndexError),
        # the gate after a rotation has its qubits read whatever its name
        ([rx(0, 1.0), {"gate": "h", "targets": []}], IndexError),
        ([rx(0, 1.0), {"gate": "h", "targets": 5}], TypeError),
    ],
)
def test_malformed_gates_in_merging(gates, error):
    with pytest.raises(error):
        Depthshaper()._merge_rotations(gates)


@pytest.mark.parametrize(
    "gates, error",
    [([g("h"), "rx"], AttributeError), ([g("p", rotation=None)], TypeError), ([rx(0, [1])], TypeError)],
)
def test_malformed_gates_in_identity_removal(gates, error):
    with pytest.raises(error):
        Depthshaper()._remove_identity_gates(gates, 1e-6)


def test_gates_not_read_where_a_pass_does_not_need_them():
    d = Depthshaper()
    assert d._remove_identity_gates([g("h", rotation=None), g("h", targets=[])], 0.1) == [
        g("h", rotation=None), g("h", targets=[])]
    assert d._merge_rotations([g("h", targets=[]), g("p", rotation=None)]) == [
        g("h", targets=[]), g("p", rotation=None)]
    assert d._prune_entanglement([3, 4, 5], 3) == [3, 4, 5]  # not above the target: names not read
    with pytest.raises(AttributeError):
        d._prune_entanglement([g("cnot"), 3, g("cz"), g("ms")], 1)


def test_failure_leaves_object_unchanged_but_scheduled_depth():
    d = Depthshaper()
    with pytest.raises(TypeError):
        d.optimize_circuit({"circuit": [rx(0, None), rx(0, 1.0)]}, epoch=10, total_epochs=10)
    assert d.current_depth == 2
    with pytest.raises(AttributeError):
        d.optimize_circuit({"circuit": [g("h"), 1]}, target_depth=9)
    assert d.current_depth == 2


def test_gate_maps_that_are_not_dicts():
    class Gate:
        def __init__(self, **kw):
            self.kw = kw

        def get(self, key, default=None):
            return self.kw.get(key, default)

        def __contains__(self, key):
            return key in self.kw

        def keys(self):
            return self.kw.keys()

        def __getitem__(self, key):
            return self.kw[key]

    a, b = Gate(gate="rx", target=0, rotation=0.5), Gate(gate="rx", target=0, rotation=0.25)
    out = Depthshaper()._merge_rotations([a, b, Gate(gate="h", target=0)])
    assert out[0] == {"gate": "rx", "target": 0, "rotation": 0.75} and type(out[0]) is dict
    c = Gate(gate="rx", target=0, rotation=0.5, control=1)
    assert Depthshaper()._merge_rotations([c, c]) == [c, c]


# ---------------------------------------------------------------- callbacks that change the input


def test_callbacks_that_change_the_list_do_not_break_a_pass():
    """The list is walked as the interpreter's iterator walks it, re-reading its length."""
    gates = []
    h1 = g("h", 1)

    class Angle:
        def __float__(self):
            del gates[2:]
            return 0.5

    class Qubit:
        def __index__(self):
            gates.append(h1)
            return 0

    gates[:] = [rx(0, Angle()), rx(Qubit(), 0.25), g("h"), rx(0, 1.0)]
    out = Depthshaper().optimize_circuit({"circuit": gates})["circuit"]
    assert out == [{"gate": "rx", "target": 0, "rotation": 0.75}, h1]
    assert out[1] is h1

    class Evil(dict):
        def get(self, key, default=None):
            gates.clear()
            return super().get(key, default)

    gates[:] = [Evil(gate="rx", target=0, rotation=7.0), rx(0, 1.0), Evil(gate="p", rotation=0.0)]
    out = Depthshaper().optimize_circuit({"circuit": gates})["circuit"]
    assert out == [{"gate": "rx", "target": 0, "rotation": 7.0 - TWO_PI}] and type(out[0]) is dict


def test_failing_passes_release_the_gate_maps():
    d = Depthshaper()
    tail = [rx(0, 0.5), g("h", 1), rx(1, 0.25)]
    cases = [
        (d._merge_rotations, (tail + [rx(0, None)],)),
        (d._remove_identity_gates, (tail + [g("p", rotation="x")], 1e-6)),
        (d._prune_entanglement, ([g("cnot"), g("cz"), g("ms")] + tail + [5], 1)),
        (d.optimize_circuit, ({"circuit": tail + [{"gate": "rz", "targets": []}]},)),
    ]
    for fn, args in cases:
        gates = args[0]["circuit"] if isinstance(args[0], dict) else args[0]
        before = [sys.getrefcount(x) for x in gates]
        for _ in range(3):
            with pytest.raises((TypeError, AttributeError, IndexError)):
                fn(*args)
        assert [sys.getrefcount(x) for x in gates] == before
    gates = tail * 3
    before = [sys.getrefcount(x) for x in gates]
    out = d.optimize_circuit({"circuit": gates}, 2)
    del out
    assert [sys.getrefcount(x) for x in gates] == before


class HashEmpties:
    """A qubit value whose hash empties the list that holds it."""

    def __hash__(self):
        HOLDER.clear()
        return 1


class EqEmpties:
    """An unhashable qubit value whose equality empties the list that holds it."""

    __hash__ = None

    def __eq__(self, other):
        HOLDER.clear()
        return False


class CollidingEqEmpties:
    """Hashable, all with one hash: a look-up among them runs this equality."""

    def __hash__(self):
        return 1

    def __eq__(self, other):
        HOLDER.clear()
        return False


HOLDER = []


@pytest.mark.parametrize(
    "first, make",
    [
        (g("h"), HashEmpties),
        # compared with an earlier unhashable qubit value
        (rx([0], 0.3), EqEmpties),
        # a look-up that meets an earlier value of the same hash
        (rx(CollidingEqEmpties(), 0.3), CollidingEqEmpties),
    ],
    ids=["hash", "eq", "colliding eq"],
)
def test_qubit_value_that_empties_its_own_list(first, make):
    # The value is held only by its one-element "targets" list until the
    # pass reads it; the pass must keep it alive while it hashes and compares.
    for call in (lambda gates: Depthshaper()._merge_rotations(gates),
                 lambda gates: Depthshaper().optimize_circuit({"circuit": gates})["circuit"]):
        HOLDER[:] = [make()]
        second = {"gate": "rx", "targets": HOLDER, "rotation": 0.1}
        out = call([first, second, rx(0, 0.2)])
        assert HOLDER == []
        assert [x.get("rotation") for x in out] == [x.get("rotation") for x in [first, second, rx(0, 0.2)]]


def test_pruning_measures_a_list_changed_while_its_switch_is_read():
    gates = [g("cnot")] * 5

    class Growing(Depthshaper):
        @property
        def enable_entanglement_pruning(self):
            gates.extend([g("cnot")] * 4)
            return True

        @enable_entanglement_pruning.setter
        def enable_entanglement_pruning(self, value):
            pass

    class GrowingRows(Growing, Overriding):
        pass

    outs = []
    for cls in (Growing, GrowingRows):
        gates[:] = [g("cnot")] * 5
        d = cls(enable_gate_merging=False, enable_identity_removal=False)
        outs.append(len(d.optimize_circuit({"circuit": gates}, 2)["circuit"]))
    # the pass measures 9 gates and drops all 7 in the middle
    assert outs == [2, 2]
