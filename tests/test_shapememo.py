"""Shapememo: parameter digest, templates, binding, the two LRU levels, statistics and report."""
import array
import hashlib
import inspect
import logging
import os
import subprocess
import sys
import warnings
from collections import OrderedDict
from unittest import mock

import numpy as np
import pytest
from support.fakes import Clock

from vantor.ml import shapememo
from vantor.ml.shapememo import CircuitTemplate, Shapememo, example_circuit_builder

LOGGER = "vantor.ml.shapememo"
KEY = "layer_0_depth_2"


def oracle(parameters, input_data):
    """The digest as numpy and hashlib compute it."""
    values = np.concatenate([np.asarray(parameters, dtype=np.float64).ravel(),
                             np.asarray(input_data, dtype=np.float64).ravel()])
    return hashlib.md5(np.round(values, 6).astype("<f8").tobytes()).hexdigest()[:16]


def counting_builder(calls, base=None):
    def build(parameters, input_data):
        calls.append((parameters, input_data))
        return (base or one_gate)(parameters, input_data)
    return build


def params(*values):
    return np.array(values, dtype=np.float64)


def one_gate(parameters, input_data):
    """A builder of one rotation: any non-empty parameter vector."""
    return {"qubits": 1, "circuit": [{"gate": "ry", "target": 0, "rotation": parameters[0]}]}


# ------------------------------------------------------------------ digest

F = np.array([0.1, -2.5, 3.25, 1e-9])
M = np.arange(12.0).reshape(3, 4) / 7

DIGEST_CASES = {
    "floats": (F, np.array([0.5, 0.25])),
    "sixth decimal down": (params(0.1234564999), params()),
    "sixth decimal up": (params(0.1234565001), params()),
    "half a millionth, ties to even": (params(0.0000005, 0.0000015, -0.0000025), params()),
    "large values": (params(1e15, -1e300, 2.0**60), params()),
    "negative zero": (params(-0.0), params()),
    "tiny negative rounds to negative zero": (params(-0.0000001), params()),
    "nan and infinities": (params(np.nan, np.inf, -np.inf), params(-np.nan)),
    "integer arrays": (np.array([1, -2, 3]), np.array([4], dtype=np.int32)),
    "unsigned and bool": (np.array([7, 2**64 - 1], dtype=np.uint64), np.array([True, False])),
    "float32": (np.array([0.1, 1e-7], dtype=np.float32), params()),
    "lists": ([0.1, 2, -3.5], [[1.5, 2.5], [3.5, 4.5]]),
    "python scalars": (2.5, 7),
    "numpy scalars": (np.float64(0.3), np.int64(3)),
    "two-dimensional": (M, M.T),
    "fortran order": (np.asfortranarray(M), params(1)),
    "strided view": (M[::2, ::-3], M[1]),
    "big-endian": (np.array([0.1, 2.0], dtype=">f8"), params()),
    "half precision": (np.array([0.1, 2.0], dtype=np.float16), params()),
    "object array": (np.array([0.1, 2], dtype=object), params()),
    "array module and memoryview": (array.array("d", [0.1, 0.2]), memoryview(np.array([0.3, 0.4]))),
    "array subclass": (M.view(type("Sub", (np.ndarray,), {})), params()),
    "empty": (params(), params()),
    "many values": (np.linspace(-3, 3, 1001), np.linspace(0, 1, 77)),
}


@pytest.mark.parametrize("p, d", list(DIGEST_CASES.values()), ids=list(DIGEST_CASES))
def test_digest_matches_numpy_and_hashlib(p, d):
    digest = Shapememo()._hash_parameters(p, d)
    assert digest == oracle(p, d)
    assert len(digest) == 16 and all(c in "0123456789abcdef" for c in digest)


def test_digest_properties():
    h = Shapememo()._hash_parameters
    assert h(params(), params()) == hashlib.md5(b"").hexdigest()[:16]
    # The split between the two arrays does not count.
    assert h(params(1.5, 2.5), params(3.5)) == h(params(1.5), params(2.5, 3.5))
    # Values equal at six decimals share a digest; -0.0000001 is negative zero.
    assert h(params(0.1234561), params(2)) == h(params(0.12345614), params(2))
    assert h(params(-0.0000001), params()) == h(params(-0.0), params()) != h(params(0.0), params())
    # Integers are their float values.
    assert h(np.array([1, 2]), [3]) == h(params(1.0, 2.0), params(3.0))


def test_digest_of_values_that_are_not_numbers_raises():
    with pytest.raises(ValueError):
        Shapememo()._hash_parameters(["a"], params())
    with pytest.raises(TypeError):
        Shapememo()._hash_parameters()


@pytest.mark.parametrize("dtype, other", [(np.float64, np.int64), (np.int64, np.float64), (np.float32, np.int32)])
@pytest.mark.parametrize("change", ["resize", "dtype"])
def test_digest_when_converting_one_array_changes_the_other(change, dtype, other):
    # The digest reads both arrays as they are after every conversion, and
    # holds no view of one while the other's conversion runs code.
    p = np.arange(4).astype(dtype)

    class Sneaky:
        def __float__(self):
            if change == "resize":
                p.resize(100_000, refcheck=False)  # moves the data
            else:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    p.dtype = other
            return 1.5

    digest = Shapememo()._hash_parameters(p, Sneaky())
    assert digest == oracle(p, [1.5])


# ------------------------------------------------------------------ templates and binding


def test_template_of_the_example_builder():
    p = params(0.1, 0.2, 0.3, 0.4)
    built = example_circuit_builder(p, params(9))
    t = Shapememo()._extract_template(built, KEY, 4, p, None)
    assert isinstance(t, CircuitTemplate)
    assert (t.structure_hash, t.n_qubits, t.n_parameters, t.metadata) == (KEY, 4, 4, {})
    assert t.gate_sequence == [
        {"gate": "ry", "target": 0, "rotation_param_idx": 0},
        {"gate": "ry", "target": 1, "rotation_param_idx": 1},
        {"gate": "ry", "target": 2, "rotation_param_idx": 2},
        {"gate": "ry", "target": 3, "rotation_param_idx": 3},
        {"gate": "cnot", "target": 1, "control": 0},
        {"gate": "cnot", "target": 2, "control": 1},
        {"gate": "cnot", "target": 3, "control": 2},
    ]


def test_template_slots_key_order_and_dropped_values():
    targets = [0, 1]
    circuit = {"qubits": 5, "circuit": [
        {"gate": "rz", "rotation": None, "target": 2, "extra": 1},
        {"phase": 0.3, "rotation": 0.2, "gate": "u"},
        {"gate": "ms", "targets": targets, "control": 4, "phase": 1},
        {"gate": "h"},
    ], "extra": "dropped"}
    meta = {"layer": 0}
    t = Shapememo()._extract_template(circuit, "s", 3.9, None, meta)
    assert t.n_qubits == 3 and t.n_parameters == 4 and t.metadata is meta
    seq = t.gate_sequence
    assert [list(g.items()) for g in seq] == [
        [("gate", "rz"), ("target", 2), ("rotation_param_idx", 0)],
        [("gate", "u"), ("target", None), ("rotation_param_idx", 1), ("phase_param_idx", 2)],
        [("gate", "ms"), ("target", None), ("phase_param_idx", 3), ("control", 4), ("targets", targets)],
        [("gate", "h"), ("target", None)],
    ]
    assert seq[2]["targets"] is targets
    bound = Shapememo()._bind_parameters(t, params(1, 2, 3), None)
    assert list(bound) == ["qubits", "circuit"] and bound["qubits"] == 3
    assert [list(g.items()) for g in bound["circuit"]] == [
        [("gate", "rz"), ("target", 2), ("rotation", 1.0)],
        [("gate", "u"), ("target", None), ("rotation", 2.0), ("phase", 3.0)],
        [("gate", "ms"), ("target", None), ("phase", 0.0), ("control", 4), ("targets", targets)],
        [("gate", "h"), ("target", None)],
    ]
    assert bound["circuit"][2]["targets"] is targets
    assert all(type(g.get("rotation", 0.0)) is float for g in bound["circuit"])


@pytest.mark.parametrize("parameters, expected", [
    (params(0.5), [0.5, 0.0, 0.0, 0.0]),
    (params(), [0.0, 0.0, 0.0, 0.0]),
    (params(1, 2, 3, 4, 5, 6), [1.0, 2.0, 3.0, 4.0]),
    ([1, 2.5], [1.0, 2.5, 0.0, 0.0]),
    (params(9, 8, 7, 6, 5)[::-2], [5.0, 7.0, 9.0, 0.0]),
])
def test_binding_reads_slots_from_the_vector(parameters, expected):
    t = Shapememo()._extract_template(example_circuit_builder(params(0, 0, 0, 0), None), KEY, 4, None, {})
    bound = Shapememo()._bind_parameters(t, parameters, params(123))
    assert [g["rotation"] for g in bound["circuit"][:4]] == expected
    assert bound == Shapememo()._bind_parameters(t, parameters, params(-1, 5))  # input data not read
    assert bound["circuit"][4] == {"gate": "cnot", "target": 1, "control": 0}
    assert list(bound["circuit"][4]) == ["gate", "target", "control"]


class MeddlingGate(dict):
    """A template gate (a dict subclass, so looked up through its methods)
    whose "gate" lookup first changes the parameter vector."""

    def __getitem__(self, key):
        if key == "gate":
            self.meddle()
        return super().__getitem__(key)


def bind_as_written(template, parameters):
    """Binding in the rule's order of look-ups."""
    gates = []
    for tg in template.gate_sequence:
        gate = {"gate": tg["gate"], "target": tg["target"]}
        for key, out in (("rotation_param_idx", "rotation"), ("phase_param_idx", "phase")):
            if key in tg:
                k = tg[key]
                gate[out] = float(parameters[k]) if k < len(parameters) else 0.0
        for key in ("control", "targets"):
            if key in tg:
                gate[key] = tg[key]
        gates.append(gate)
    return {"qubits": template.n_qubits, "circuit": gates}


@pytest.mark.parametrize("meddle", [
    lambda p: p.resize(1, refcheck=False),  # shrinks and moves the data
    lambda p: p.resize(10_000, refcheck=False),
    lambda p: setattr(p, "dtype", np.int64),  # the same bytes, read as integers
    lambda p: p.fill(7.0),
], ids=["shrunk", "grown", "dtype", "filled"])
def test_binding_reads_each_slot_as_the_vector_is_then(meddle):
    def bound_with(binder):
        p = np.array([0.5, 1.5, 2.5, 3.5])
        seq = [MeddlingGate(gate="ry", target=i, rotation_param_idx=i) for i in range(4)]
        seq[1].meddle = lambda: meddle(p)
        for g in seq[:1] + seq[2:]:
            g.meddle = lambda: None
        t = CircuitTemplate(structure_hash=KEY, gate_sequence=seq, n_qubits=4, n_parameters=4, metadata={})
        return binder(t, p)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        got = bound_with(lambda t, p: Shapememo()._bind_parameters(t, p, None))
        want = bound_with(bind_as_written)
    assert got == want


def test_template_edges():
    s = Shapememo()
    t = s._extract_template({"qubits": 2}, "k", 7, None, {})
    assert t.gate_sequence == [] and t.n_parameters == 0
    assert s._bind_parameters(t, params(1), None) == {"qubits": 7, "circuit": []}
    with pytest.raises(AttributeError):
        s._extract_template({"circuit": [5]}, "k", 1, None, None)
    with pytest.raises(TypeError):
        s._extract_template({"circuit": 5}, "k", 1, None, None)
    bad = s._extract_template({"circuit": [{"gate": "rx", "rotation": 0}]}, "k", 1, None, None)
    with pytest.raises(ValueError):
        s._bind_parameters(bad, np.array(["x"]), None)


@pytest.mark.parametrize("args, name, got", [
    (({}, "k", "3", None, None), "n_qubits", "str"),
    (([], 1, "3", None, None), "n_qubits", "str"),
    (([], "k", 1, None, None), "circuit", "list"),
    ((OrderedDict(), "k", 1, None, None), "circuit", "OrderedDict"),
    (({}, b"k", 1, None, None), "structure_key", "bytes"),
    (({}, "k", 1, None, []), "metadata", "list"),
])
def test_template_argument_checks(args, name, got):
    expected = {"n_qubits": "int", "circuit": "dict", "structure_key": "str", "metadata": "dict"}[name]
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"):
        Shapememo()._extract_template(*args)


def test_circuit_template_record():
    fields = ["structure_hash", "gate_sequence", "n_qubits", "n_parameters", "metadata"]
    assert list(inspect.signature(CircuitTemplate).parameters) == fields
    with pytest.raises(TypeError):
        CircuitTemplate(structure_hash="k")
    a = CircuitTemplate(structure_hash="k", gate_sequence=[], n_qubits=1, n_parameters=0, metadata={})
    assert a == CircuitTemplate("k", [], 1, 0, {}) != CircuitTemplate("k", [], 2, 0, {})


# ------------------------------------------------------------------ requests


def test_construction_and_signatures():
    s = Shapememo(max_templates=10.9, max_bound_circuits=True, enable_statistics=[])
    assert (s.max_templates, s.max_bound_circuits, s.enable_statistics) == (10, 1, False)
    assert type(s.template_cache) is OrderedDict and type(s.bound_cache) is OrderedDict
    assert (s.template_hits, s.template_misses, s.bound_hits, s.bound_misses) == (0, 0, 0, 0)
    assert s.total_time_saved_ms == 0.0 and type(s.total_time_saved_ms) is float
    d = Shapememo()
    assert (d.max_templates, d.max_bound_circuits, d.enable_statistics) == (100, 1000, True)
    with pytest.raises(TypeError, match=r"^Argument 'max_templates' has incorrect type \(expected int, got str\)$"):
        Shapememo("10")
    with pytest.raises(TypeError, match="max_bound_circuits"):
        Shapememo(1, None)
    sig = inspect.signature(Shapememo.get_or_build)
    assert list(sig.parameters) == ["self", "structure_key", "parameters", "input_data", "builder_func",
                                    "n_qubits", "metadata"]
    assert sig.parameters["metadata"].default is None
    with pytest.raises(TypeError):
        Shapememo().get_or_build(KEY, params(), params(), example_circuit_builder)


def test_first_second_and_repeated_request(monkeypatch):
    calls = []
    build = counting_builder(calls, example_circuit_builder)
    s = Shapememo()
    p1, d1 = params(0.1, 0.2, 0.3, 0.4), params(1, 2)
    first = s.get_or_build(KEY, p1, d1, build, 4)
    assert len(calls) == 1 and calls[0][0] is p1 and calls[0][1] is d1
    assert (s.bound_misses, s.template_misses, s.bound_hits, s.template_hits) == (1, 1, 0, 0)
    full1 = f"{KEY}_{oracle(p1, d1)}"
    assert list(s.bound_cache) == [full1] and s.bound_cache[full1] is first
    assert list(s.template_cache) == [KEY] and len(full1) == 32

    p2 = params(1.5, 2.5, 3.5, 4.5)
    monkeypatch.setattr("time.time", Clock(100.0, 100.004))
    second = s.get_or_build(KEY, p2, d1, build, 99)
    assert len(calls) == 1
    assert (s.bound_misses, s.template_hits) == (2, 1)
    assert second["qubits"] == 4 and [g["rotation"] for g in second["circuit"][:4]] == [1.5, 2.5, 3.5, 4.5]
    assert s.total_time_saved_ms == 25.0 - (100.004 - 100.0) * 1000
    assert s.bound_cache[f"{KEY}_{oracle(p2, d1)}"] is second

    monkeypatch.setattr("time.time", Clock(200.0, 200.5, 300.0, 300.1))
    saved = s.total_time_saved_ms
    third = s.get_or_build(KEY, params(1.5, 2.5, 3.5, 4.5), params(1, 2), build, 4)
    assert third is second and s.bound_hits == 1 and s.total_time_saved_ms == saved
    # Values equal at six decimals find the same bound entry.
    assert s.get_or_build(KEY, p2 + 1e-8, d1, build, 4) is second and s.bound_hits == 2
    assert list(s.bound_cache) == [full1, f"{KEY}_{oracle(p2, d1)}"]


def test_slow_template_hit_lowers_time_saved(monkeypatch):
    s = Shapememo()
    s.get_or_build(KEY, params(1, 2, 3, 4), params(), one_gate, 4)
    monkeypatch.setattr("time.time", Clock(10.0, 10.03))
    s.get_or_build(KEY, params(5, 6, 7, 8), params(), one_gate, 4)
    assert s.total_time_saved_ms == 25.0 - (10.03 - 10.0) * 1000 < 0


# Each step: (structure key, parameter value); the expected key orders of
# both caches after it, least recently used first, as (structure, value) pairs.
LRU_CASES = {
    "bound capacity 2 evicts the oldest": (1, 2, [
        ("A", 1, "miss", ["A"], [("A", 1)]),
        ("A", 2, "template", ["A"], [("A", 1), ("A", 2)]),
        ("A", 3, "template", ["A"], [("A", 2), ("A", 3)]),
    ]),
    "bound capacity 2, a hit refreshes": (5, 2, [
        ("A", 1, "miss", ["A"], [("A", 1)]),
        ("A", 2, "template", ["A"], [("A", 1), ("A", 2)]),
        ("A", 1, "bound", ["A"], [("A", 2), ("A", 1)]),
        ("A", 3, "template", ["A"], [("A", 1), ("A", 3)]),
    ]),
    "template capacity 1": (1, 10, [
        ("A", 1, "miss", ["A"], [("A", 1)]),
        ("B", 1, "miss", ["B"], [("A", 1), ("B", 1)]),
        ("A", 1, "bound", ["B"], [("B", 1), ("A", 1)]),
        ("A", 2, "miss", ["A"], [("B", 1), ("A", 1), ("A", 2)]),
    ]),
    "template capacity 2, refresh on template hit": (2, 10, [
        ("A", 1, "miss", ["A"], [("A", 1)]),
        ("B", 1, "miss", ["A", "B"], [("A", 1), ("B", 1)]),
        ("A", 2, "template", ["B", "A"], [("A", 1), ("B", 1), ("A", 2)]),
        ("C", 1, "miss", ["A", "C"], [("A", 1), ("B", 1), ("A", 2), ("C", 1)]),
        ("B", 2, "miss", ["C", "B"], [("A", 1), ("B", 1), ("A", 2), ("C", 1), ("B", 2)]),
    ]),
    "a bound hit leaves the template where it is": (2, 10, [
        ("A", 1, "miss", ["A"], [("A", 1)]),
        ("B", 1, "miss", ["A", "B"], [("A", 1), ("B", 1)]),
        ("A", 1, "bound", ["A", "B"], [("B", 1), ("A", 1)]),
        ("C", 1, "miss", ["B", "C"], [("B", 1), ("A", 1), ("C", 1)]),
        ("A", 1, "bound", ["B", "C"], [("B", 1), ("C", 1), ("A", 1)]),
    ]),
}


@pytest.mark.parametrize("max_templates, max_bound, steps", list(LRU_CASES.values()), ids=list(LRU_CASES))
def test_lru_order_and_eviction(max_templates, max_bound, steps):
    s = Shapememo(max_templates=max_templates, max_bound_circuits=max_bound)
    zero = params()

    def full(key, v):
        return f"{key}_{oracle(params(v), zero)}"

    for key, v, kind, templates, bound in steps:
        before = (s.bound_hits, s.template_hits, s.template_misses)
        s.get_or_build(key, params(v), zero, one_gate, 4)
        delta = tuple(a - b for a, b in zip((s.bound_hits, s.template_hits, s.template_misses), before))
        assert delta == {"bound": (1, 0, 0), "template": (0, 1, 0), "miss": (0, 0, 1)}[kind]
        assert list(s.template_cache) == templates
        assert list(s.bound_cache) == [full(k, x) for k, x in bound]
    assert s.template_hits + s.template_misses == s.bound_misses


def test_lowered_capacity_keeps_its_size():
    s = Shapememo(max_bound_circuits=5)
    for v in range(4):
        s.get_or_build(KEY, params(v), params(), one_gate, 4)
    s.max_bound_circuits = 2
    s.get_or_build(KEY, params(9), params(), one_gate, 4)
    assert len(s.bound_cache) == 4


@pytest.mark.parametrize("capacity", [0, -3])
def test_capacity_below_one_stores_nothing_and_raises_nothing(capacity, logs):
    calls = []
    build = counting_builder(calls)
    s = Shapememo(max_templates=capacity)
    first = s.get_or_build(KEY, params(1), params(), build, 4)
    assert first == one_gate(params(1), None) and s.bound_cache[next(iter(s.bound_cache))] is first
    assert len(s.template_cache) == 0 and len(s.bound_cache) == 1
    assert (s.bound_misses, s.template_misses, s.template_hits) == (1, 1, 0)
    s.get_or_build(KEY, params(2), params(), build, 4)
    assert len(calls) == 2 and s.template_misses == 2 and len(s.template_cache) == 0

    calls = []
    s = Shapememo(max_bound_circuits=capacity)
    s.get_or_build(KEY, params(1), params(), counting_builder(calls), 4)
    bound = s.get_or_build(KEY, params(2), params(), counting_builder(calls), 4)
    again = s.get_or_build(KEY, params(2), params(), counting_builder(calls), 4)
    assert len(calls) == 1 and len(s.bound_cache) == 0 and list(s.template_cache) == [KEY]
    assert (s.bound_misses, s.template_misses, s.template_hits, s.bound_hits) == (3, 1, 2, 0)
    assert again == bound and again is not bound
    assert s.total_time_saved_ms != 0.0
    assert not [line for line in logs() if "Error" in line]


def test_failures_propagate_and_counters_stay(logs):
    s = Shapememo()

    def broken(p, d):
        raise RuntimeError("builder broke")

    with pytest.raises(RuntimeError, match="builder broke"):
        s.get_or_build(KEY, params(1), params(), broken, 4)
    assert (s.bound_misses, s.template_misses) == (1, 1) and not s.template_cache and not s.bound_cache
    with pytest.raises(TypeError, match=r"^Argument 'circuit' has incorrect type \(expected dict, got list\)$"):
        s.get_or_build(KEY, params(1), params(), lambda p, d: [], 4)
    assert s.template_misses == 2 and not s.template_cache
    assert logs(logging.DEBUG) == [f"Cache MISS: Building circuit for {KEY[:16]}..."] * 2
    with pytest.raises(TypeError, match=r"^Argument 'n_qubits' has incorrect type \(expected int, got str\)$"):
        s.get_or_build(1, params(1), params(), broken, "4")
    with pytest.raises(TypeError, match=r"^Argument 'structure_key' has incorrect type \(expected str, got int\)$"):
        s.get_or_build(1, params(1), params(), broken, 4, [])
    with pytest.raises(TypeError, match=r"^Argument 'metadata' has incorrect type \(expected dict, got list\)$"):
        s.get_or_build(KEY, params(1), params(), broken, 4, [])
    assert s.bound_misses == 2
    with pytest.raises(KeyError):
        s._move_to_end(s.bound_cache, "absent")


def test_builder_reentering_the_cache_keeps_the_inner_entry():
    s = Shapememo()
    inner = []
    depth = []

    def build(p, d):
        if not depth:
            depth.append(1)
            inner.append(s.get_or_build(KEY, p, d, build, 4))
        return one_gate(p, d)

    outer = s.get_or_build(KEY, params(1), params(), build, 4)
    full = next(iter(s.bound_cache))
    assert len(s.bound_cache) == 1 and s.bound_cache[full] is inner[0] is not outer
    assert s.template_misses == 2


def test_debug_lines(logs, monkeypatch):
    s = Shapememo()
    long_key = "abcdefghijklmnopqrst"
    monkeypatch.setattr("time.time", Clock(0.0, 0.01, 1.0, 1.0025, 2.0, 2.000125))
    s.get_or_build(long_key, params(1), params(), one_gate, 4)
    s.get_or_build(long_key, params(2), params(), one_gate, 4)
    s.get_or_build(long_key, params(2), params(), one_gate, 4)
    assert logs() == [
        "Cache MISS: Building circuit for abcdefghijklmnop...",
        "Circuit built and cached in 10.00ms",
        "Cache HIT (template): abcdefghijklmnop... (2.50ms)",
        "Cache HIT (bound): abcdefghijklmnop... (0.13ms)",
    ]
    monkeypatch.setattr("time.time", Clock(0.0, 0.0, 0.0, 0.0))
    t = Shapememo()
    t.get_or_build("ab", params(3), params(), one_gate, 4)
    t.get_or_build("ab", params(3), params(), one_gate, 4)
    full = next(iter(t.bound_cache))
    logs_short = logs()[-3:]
    assert logs_short == ["Cache MISS: Building circuit for ab...", "Circuit built and cached in 0.00ms",
                          f"Cache HIT (bound): {full[:16]}... (0.00ms)"]


def test_logger_switches_are_honoured(caplog):
    s = Shapememo()
    s.get_or_build(KEY, params(1), params(), one_gate, 4)
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def hit_lines():
        caplog.clear()
        s.get_or_build(KEY, params(1), params(), one_gate, 4)
        return [r.getMessage() for r in caplog.records if r.name == LOGGER]

    assert len(hit_lines()) == 1
    shapememo.logger.disabled = True
    try:
        assert hit_lines() == []
    finally:
        shapememo.logger.disabled = False
    with mock.patch.object(shapememo.logger, "isEnabledFor", return_value=False) as asked:
        assert hit_lines() == [] and asked.call_args == mock.call(logging.DEBUG)
    logging.disable(logging.DEBUG)
    try:
        assert hit_lines() == []
    finally:
        logging.disable(logging.NOTSET)
    assert len(hit_lines()) == 1


def test_overrides_and_names_found_when_used(monkeypatch):
    moved = []

    class Recording(OrderedDict):
        def move_to_end(self, key, last=True):
            moved.append(key)
            super().move_to_end(key, last)

    monkeypatch.setattr(shapememo, "OrderedDict", Recording)

    class Custom(Shapememo):
        def _hash_parameters(self, parameters, input_data):
            return 7

    c = Custom()
    assert type(c.bound_cache) is Recording
    first = c.get_or_build(KEY, params(1), params(), one_gate, 4)
    assert c.get_or_build(KEY, params(2), params(), one_gate, 4) is first
    assert list(c.bound_cache) == [f"{KEY}_7"] and moved == [f"{KEY}_7"]

    s = Shapememo()
    s.get_or_build(KEY, params(1), params(), one_gate, 4)
    seen = []
    s._move_to_end = lambda cache, key: seen.append(key)
    s.get_or_build(KEY, params(1), params(), one_gate, 4)
    assert seen == [next(iter(s.bound_cache))]


def test_move_to_end_is_looked_up_on_the_cache():
    # `cache.move_to_end(key)`: an attribute of the cache instance itself
    # (an OrderedDict has an instance dict) is the one called.
    s = Shapememo()
    s.get_or_build(KEY, params(1), params(), one_gate, 4)
    seen = []
    s.bound_cache.move_to_end = seen.append
    s.get_or_build(KEY, params(1), params(), one_gate, 4)
    s._move_to_end(s.bound_cache, "k")
    assert seen == [next(iter(s.bound_cache)), "k"]


# ------------------------------------------------------------------ statistics and report

REPORT_NEW = [
    "=" * 60, "SHAPEMEMO STATISTICS", "=" * 60,
    "Template Cache:", "  Size: 0/100", "  Hits: 0", "  Misses: 0", "  Hit Rate: 0.0%",
    "Bound Circuit Cache:", "  Size: 0/1000", "  Hits: 0", "  Misses: 0", "  Hit Rate: 0.0%",
    "Performance:", "  Time Saved: 0ms", "  Memory Usage: 0.0KB", "=" * 60,
]


def test_new_cache_statistics_and_report(logs):
    s = Shapememo()
    stats = s.get_stats()
    assert list(stats.items()) == [
        ("template_cache_size", 0), ("bound_cache_size", 0), ("template_hits", 0), ("template_misses", 0),
        ("template_hit_rate", 0), ("bound_hits", 0), ("bound_misses", 0), ("bound_hit_rate", 0),
        ("total_time_saved_ms", 0.0), ("estimated_memory_kb", 0.0),
    ]
    assert type(stats["template_hit_rate"]) is int and type(stats["bound_hit_rate"]) is int
    assert stats is not s.get_stats()
    s.log_stats()
    assert logs(logging.INFO) == REPORT_NEW
    assert not logs(logging.WARNING)


def test_statistics_after_requests_clearing_and_print_stats(logs, caplog):
    s = Shapememo(max_templates=10, max_bound_circuits=100)
    rng = np.random.default_rng(1)
    for _ in range(20):
        s.get_or_build(KEY, rng.standard_normal(4), rng.standard_normal(4), one_gate, 4)
    s.get_or_build(KEY, params(1, 2, 3, 4), params(), one_gate, 4)
    s.get_or_build(KEY, params(1, 2, 3, 4), params(), one_gate, 4)
    s.total_time_saved_ms = -3.2
    stats = s.get_stats()
    assert {k: v for k, v in stats.items() if k != "total_time_saved_ms"} == {
        "template_cache_size": 1, "bound_cache_size": 21, "template_hits": 20, "template_misses": 1,
        "template_hit_rate": 20 / 21, "bound_hits": 1, "bound_misses": 21, "bound_hit_rate": 1 / 22,
        "estimated_memory_kb": 1 * 0.1 + 21 * 0.05,
    }
    caplog.clear()
    s.print_stats()
    lines = logs()
    assert lines[0] == "print_stats() is deprecated, use log_stats() instead"
    assert [r.levelno for r in caplog.records] == [logging.WARNING] + [logging.INFO] * 17
    assert lines[5:9] == ["  Size: 1/10", "  Hits: 20", "  Misses: 1", "  Hit Rate: 95.2%"]
    assert lines[10:14] == ["  Size: 21/100", "  Hits: 1", "  Misses: 21", "  Hit Rate: 4.5%"]
    assert lines[15:17] == ["  Time Saved: -3ms", "  Memory Usage: 1.2KB"]

    caplog.clear()
    s.clear_bound_cache()
    assert logs() == ["Bound circuit cache cleared"]
    assert (s.get_stats()["bound_cache_size"], s.get_stats()["template_cache_size"]) == (0, 1)
    s.get_or_build(KEY, params(9), params(), one_gate, 4)
    assert s.template_hits == 21
    caplog.clear()
    s.clear()
    assert logs() == ["Circuit cache cleared"]
    assert (s.get_stats()["bound_cache_size"], s.get_stats()["template_cache_size"]) == (0, 0)
    assert (s.template_hits, s.template_misses, s.bound_hits, s.bound_misses) == (21, 1, 1, 22)
    calls = []
    s.get_or_build(KEY, params(9), params(), counting_builder(calls), 4)
    assert len(calls) == 1


def test_example_builder():
    p = params(0.1, 0.2, 0.3, 0.4, 0.5)
    c = example_circuit_builder(p, "ignored")
    assert c == example_circuit_builder(parameters=p, input_data=None)
    assert list(c) == ["qubits", "circuit"] and c["qubits"] == 4
    assert [list(g) for g in c["circuit"]] == [["gate", "target", "rotation"]] * 4 + [["gate", "control", "target"]] * 3
    assert type(c["circuit"][0]["rotation"]) is np.float64
    with pytest.raises(IndexError):
        example_circuit_builder(params(1, 2, 3), None)


# ------------------------------------------------------------------ demonstration

DEMO_TAIL = [
    "Expected behavior:",
    "- First circuit: Template MISS + Bound MISS (build from scratch)",
    "- Remaining 19: Template HIT + Bound MISS (bind parameters)",
    "- 19x faster than rebuilding (0.05ms vs 25ms per circuit)",
]


def test_demonstration_logs_as_main(caplog):
    caplog.set_level(logging.INFO)
    shapememo._main()
    records = [(r.name, r.getMessage()) for r in caplog.records]
    assert {name for name, _ in records} == {"__main__"}
    lines = [m for _, m in records]
    assert lines[0] == "Simulating 20 circuits with same structure..."
    report = lines[1:18]
    assert report[:5] == REPORT_NEW[:4] + ["  Size: 1/10"]
    assert report[5:8] == ["  Hits: 19", "  Misses: 1", "  Hit Rate: 95.0%"]
    assert report[9:13] == ["  Size: 20/100", "  Hits: 0", "  Misses: 20", "  Hit Rate: 0.0%"]
    assert report[14].startswith("  Time Saved: ") and report[15] == "  Memory Usage: 1.1KB"
    assert lines[18:] == DEMO_TAIL
    assert shapememo.logger.name == LOGGER


def test_demonstration_through_launcher():
    env = dict(os.environ, PYTHONPATH="")
    proc = subprocess.run([sys.executable, "-m", "vantor.demo", "shapememo"], capture_output=True,
                          text=True, env=env, cwd="/", timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert lines[0] == "INFO:__main__:Simulating 20 circuits with same structure..."
    assert "INFO:__main__:  Hit Rate: 95.0%" in lines
    assert lines[-4:] == [f"INFO:__main__:{line}" for line in DEMO_TAIL]
