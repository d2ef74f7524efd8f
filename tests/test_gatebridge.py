"""CirqIonQBackend: translation with real Cirq, result conversion, job calls against an in-process
IonQ service, capabilities and cost."""
import asyncio
import enum
import functools
import http.server
import importlib
import inspect
import json
import logging
import os
import subprocess
import sys
import threading
import traceback
import types
import weakref
from fractions import Fraction

import cirq
import cirq_ionq
import numpy as np
import pytest

from support.fake_cirq_ionq import FakeClient, FakeService, ScriptedJob
from support.fakes import losing_key
from support.interp import raised
from support.key_walk import key_holders, marker, reachable_texts
from vantor.backends import gatebridge
from vantor.backends.gatebridge import CirqIonQBackend
from vantor.backends.quantum_backend import (
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
)

KEY = "sk-gate-7c1e9a2b4d6f"
LOGGER = "vantor.backends.gatebridge"
META = {"backend": "cirq_ionq", "target": "simulator", "noise_model": None}


@pytest.fixture
def log(caplog):
    """The module's log lines as (level name, message), from the start of the test on."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def services(monkeypatch):
    """cirq_ionq.Service replaced by the in-process fake; the list of services made."""
    FakeService.created.clear()
    monkeypatch.setattr(FakeService, "refuse", None)
    monkeypatch.setattr(cirq_ionq, "Service", FakeService)
    return FakeService.created


def gate(gate_type, qubits, **parameters):
    return QuantumGate(gate_type, list(qubits), parameters)


class Obj:
    """A raw result of a given shape: the attributes passed and nothing else."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class OtherGate(enum.Enum):
    ISWAP = "iswap"


# ------------------------------------------------------------------ module and class

METHODS = [  # name, parameters (a trailing ** name is the options map), defaults, asynchronous
    ("__init__", ["self", "api_key", "target", "noise_model"], {"target": "simulator", "noise_model": None}, False),
    ("initialize", ["self"], {}, True),
    ("_convert_to_cirq", ["self", "circuit"], {}, False),
    ("_gate_to_cirq", ["self", "gate", "qubits"], {}, False),
    ("execute_circuit", ["self", "circuit", "shots", "**options"], {"shots": 1000}, True),
    ("_convert_result", ["self", "cirq_result", "total_shots", "original_circuit"], {}, False),
    ("get_capabilities", ["self"], {}, False),
    ("get_backend_info", ["self"], {}, False),
    ("_get_backend_type", ["self"], {}, False),
    ("_get_version", ["self"], {}, False),
    ("close", ["self"], {}, True),
    ("is_available", ["self"], {}, False),
    ("estimate_cost", ["self", "circuit", "shots"], {}, False),
    ("submit_job_async", ["self", "circuit", "shots", "**options"], {"shots": 1000}, True),
    ("check_job_status", ["self", "job_id"], {}, True),
    ("get_job_result", ["self", "job_id", "original_circuit"], {"original_circuit": None}, True),
    ("execute_circuit_sync", ["self", "circuit", "shots"], {"shots": 1000}, False),
]


def test_class_is_a_quantum_backend_with_the_operations_in_order():
    assert issubclass(CirqIonQBackend, QuantumBackend)
    assert not CirqIonQBackend.__abstractmethods__
    assert isinstance(CirqIonQBackend(KEY), QuantumBackend)
    own = [n for n in vars(CirqIonQBackend) if callable(vars(CirqIonQBackend)[n])]
    assert own == [m[0] for m in METHODS]
    assert CirqIonQBackend.__doc__ and gatebridge.__doc__
    assert isinstance(gatebridge.logger, logging.Logger) and gatebridge.logger.name == LOGGER


@pytest.mark.parametrize("name, params, defaults, is_async", METHODS, ids=[m[0] for m in METHODS])
def test_method_signatures(name, params, defaults, is_async):
    fn = getattr(CirqIonQBackend, name)
    sig = inspect.signature(fn)
    shown = [("**" + p.name) if p.kind is p.VAR_KEYWORD else p.name for p in sig.parameters.values()]
    assert shown == params
    assert {p.name: p.default for p in sig.parameters.values() if p.default is not p.empty} == defaults
    assert inspect.iscoroutinefunction(fn) is is_async
    assert fn.__doc__


def test_class_signature_and_annotations():
    assert str(inspect.signature(CirqIonQBackend)) == (
        "(api_key: str, target: str = 'simulator', noise_model: Optional[str] = None) -> None"
    )
    sig = inspect.signature(CirqIonQBackend.execute_circuit)
    assert sig.parameters["shots"].annotation is int
    assert sig.return_annotation is ExecutionResult


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


def test_cirq_is_not_imported_at_load():
    out = run_python(
        "import sys; import vantor.backends.gatebridge as g; "
        "print('cirq' in sys.modules, 'cirq_ionq' in sys.modules, g.np.__name__)"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "False", "numpy"]


@pytest.mark.parametrize("setup", [
    "sys.modules['vantor.backends.quantum_backend'] = None",
    "import vantor.backends.quantum_backend as q; del q.GateType",
])
def test_load_fails_without_the_backend_interface(setup):
    # refused as the interpreter refuses a Python module's `from ... import`
    out = run_python(
        f"import sys; {setup}\n"
        "def refusal(statement):\n"
        "    try:\n        exec(statement)\n"
        "    except ImportError as e:\n        return repr(e)\n"
        "print(refusal('import vantor.backends.gatebridge'))\n"
        "print(refusal('from vantor.backends.quantum_backend import GateType'))"
    )
    assert out.returncode == 0, out.stderr
    ours, theirs = out.stdout.splitlines()
    assert ours == theirs != "None"


# ------------------------------------------------------------------ construction

def test_construction_defaults_and_nothing_contacted(services, log):
    b = CirqIonQBackend(KEY)
    assert list(vars(b).items()) == [
        ("api_key", KEY), ("target", "simulator"), ("noise_model", None), ("_service", None), ("_initialized", False),
    ]
    assert b.is_available() is False
    assert services == [] and log() == []
    b2 = CirqIonQBackend(api_key="", target="qpu.unknown-9", noise_model="aria-1")
    assert (b2.api_key, b2.target, b2.noise_model) == ("", "qpu.unknown-9", "aria-1")


class Text(str):
    pass


@pytest.mark.parametrize("args, kwargs, name", [
    ((None,), {}, "api_key"),
    ((123,), {}, "api_key"),
    ((Text("k"),), {}, "api_key"),
    ((KEY, None), {}, "target"),
    ((KEY, b"simulator"), {}, "target"),
    ((KEY,), {"noise_model": 5}, "noise_model"),
])
def test_construction_refuses_wrong_types(args, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        CirqIonQBackend(*args, **kwargs)


class Host:
    """The same signatures written in Python: binding errors must read the same."""

    def __init__(self, api_key: str, target: str = "simulator", noise_model=None):
        pass

    async def execute_circuit(self, circuit, shots=1000, **options):
        pass

    def execute_circuit_sync(self, circuit, shots=1000):
        pass


def same_binding_error(ours, theirs, *args, **kwargs):
    with pytest.raises(TypeError) as a:
        ours(*args, **kwargs)
    with pytest.raises(TypeError) as b:
        theirs(*args, **kwargs)
    assert str(a.value).split("()")[-1] == str(b.value).split("()")[-1]


def test_construction_binding_errors_are_the_interpreters():
    for args, kwargs in [((), {}), ((KEY, "s", None, 1), {}), ((KEY,), {"colour": 1}), ((KEY,), {"api_key": KEY})]:
        same_binding_error(CirqIonQBackend, Host, *args, **kwargs)


def test_key_is_in_no_repr():
    b = CirqIonQBackend(KEY)
    assert KEY not in repr(b) and KEY not in str(b)


# ------------------------------------------------------------------ translation

Q = cirq.LineQubit.range(3)

GATES = [  # gate, expected Cirq operation (None: no operation)
    (gate(GateType.HADAMARD, [1]), cirq.H(Q[1])),
    (gate(GateType.PAULI_X, [0]), cirq.X(Q[0])),
    (gate(GateType.PAULI_Y, [2]), cirq.Y(Q[2])),
    (gate(GateType.PAULI_Z, [0]), cirq.Z(Q[0])),
    (gate(GateType.S, [1]), cirq.S(Q[1])),
    (gate(GateType.T, [2]), cirq.T(Q[2])),
    (gate(GateType.RX, [0], angle=0.25), cirq.rx(0.25)(Q[0])),
    (gate(GateType.RY, [1], angle=-1.5, unit="deg"), cirq.ry(-1.5)(Q[1])),  # further keys ignored
    (gate(GateType.RZ, [-1], angle=3.0), cirq.rz(3.0)(Q[2])),  # -1: the last qubit
    (gate(GateType.RX, [0], angle=0), cirq.rx(0)(Q[0])),  # nothing pruned
    (gate(GateType.CNOT, [2, 0], angle="unread"), cirq.CNOT(Q[2], Q[0])),  # control first
    (gate(GateType.CZ, [1, 2]), cirq.CZ(Q[1], Q[2])),
    (gate(GateType.SWAP, [2, 1]), cirq.SWAP(Q[2], Q[1])),
    (gate(GateType.MEASURE, [1]), None),
]


@pytest.mark.parametrize("g, expected", GATES, ids=[f"{g.gate_type.name}{g.qubits}" for g, _ in GATES])
def test_every_gate_type_translates_with_its_operands_in_order(g, expected, log):
    op = CirqIonQBackend(KEY)._gate_to_cirq(g, list(Q))
    if expected is None:
        assert op is None
    else:
        assert op == expected
        assert op.gate == expected.gate and op.qubits == expected.qubits  # symmetric gates compare unordered
    assert log() == []


def test_circuit_translation_keeps_order_and_warns_per_unsupported_gate(log):
    c = QuantumCircuit(3, [
        gate(GateType.HADAMARD, [0]),
        gate(OtherGate.ISWAP, [0, 1]),
        gate(GateType.CNOT, [0, 2]),
        gate(GateType.MEASURE, [2]),
        gate("toffoli", [0, 1, 2]),
        gate(GateType.RZ, [1], angle=0.5),
    ])
    out = CirqIonQBackend(KEY)._convert_to_cirq(c)
    assert isinstance(out, cirq.Circuit)
    expected = cirq.Circuit()
    for op in (cirq.H(Q[0]), cirq.CNOT(Q[0], Q[2]), cirq.rz(0.5)(Q[1])):
        expected.append(op)  # the default insertion strategy
    assert out == expected
    assert not out.has_measurements()
    assert log() == [
        ("WARNING", "Unsupported gate type: OtherGate.ISWAP"),
        ("WARNING", "Unsupported gate type: toffoli"),
    ]
    assert CirqIonQBackend(KEY)._convert_to_cirq(QuantumCircuit(4)) == cirq.Circuit()


@pytest.mark.parametrize("g, qubits, exc", [
    (object(), (Q[0],), TypeError),                                   # qubits not a list: checked first
    (gate(GateType.MEASURE, [0]), [], IndexError),                    # an empty line
    (gate(GateType.MEASURE, [3]), list(Q), IndexError),               # measurements map operands too
    (gate(OtherGate.ISWAP, [0, 7]), list(Q), IndexError),             # so do unsupported gates
    (gate(GateType.HADAMARD, ["0"]), list(Q), TypeError),
    (gate(GateType.RX, [0], theta=1.0), list(Q), KeyError),
    (gate(GateType.CNOT, [0]), list(Q), ValueError),                  # Cirq's own error
])
def test_translation_errors_propagate_unlogged(g, qubits, exc, log):
    with pytest.raises(exc):
        CirqIonQBackend(KEY)._gate_to_cirq(g, qubits)
    assert log() == []


def test_translation_calls_an_overridden_gate_translation():
    seen = []

    class Mine(CirqIonQBackend):
        def _gate_to_cirq(self, g, qubits):
            seen.append((g.gate_type, len(qubits)))
            return cirq.X(qubits[0])

    out = Mine(KEY)._convert_to_cirq(QuantumCircuit(2).h(1).measure_all())
    assert seen == [(GateType.HADAMARD, 2), (GateType.MEASURE, 2), (GateType.MEASURE, 2)]
    assert len(list(out.all_operations())) == 3


# ------------------------------------------------------------------ result conversion

def convert(result, shots, circuit=None, backend=None):
    return (backend or CirqIonQBackend(KEY))._convert_result(result, shots, circuit)


class OnlyGet:
    def __init__(self, data):
        self._data = data

    def get(self, key):
        return self._data.get(key)


SHAPES = [  # raw result, shots, counts, probabilities
    (Obj(measurement_dict={"result": [[0, 1], [0, 1], [1, 1]]}), 3, {"01": 2, "11": 1}, {"01": 2 / 3, "11": 1 / 3}),
    ({"result": [[1, 0, 0]]}, 4, {"100": 1}, {"100": 0.25}),  # rows are not compared with the shots
    (Obj(measurements={"result": np.array([[1, 1], [0, 1], [1, 1]])}), 3, {"11": 2, "01": 1}, {"11": 2 / 3, "01": 1 / 3}),
    (Obj(measurements=[[0, 0, 1]]), 2, {"001": 1}, {"001": 0.5}),  # not a map: the value itself
    (Obj(data=OnlyGet({"result": [[1], [1]]})), 2, {"1": 2}, {"1": 1.0}),  # only `get` is needed
    (Obj(measurements={"result": [[True, False], [False, True]]}), 2, {"10": 1, "01": 1}, {"10": 0.5, "01": 0.5}),
    ({"result": np.zeros((0, 3), dtype=np.int8)}, 5, {}, {}),
    ({"result": []}, 5, {}, {}),
]


@pytest.mark.parametrize("raw, shots, counts, probs", SHAPES)
def test_measurement_shapes(raw, shots, counts, probs, log):
    r = convert(raw, shots)
    assert isinstance(r, ExecutionResult)
    assert list(r.counts.items()) == list(counts.items())  # first-seen order
    assert list(r.probabilities.items()) == list(probs.items())
    assert r.total_shots == shots and r.metadata == META
    assert log() == []


def test_probabilities_shape_hands_on_the_very_map():
    pm = {"00": 0.5, "11": 0.5}
    raw = Obj(measurement_dict=lambda: {}, probabilities=lambda: pm, measurements={"result": [[1]]})
    r = convert(raw, 1001)
    assert r.counts == {"00": 500, "11": 500}  # truncated, not rounded
    assert r.probabilities is pm
    # A map without "result" also leads there.
    r = convert(Obj(measurement_dict={"other": 1}, probabilities=lambda: {"1": Fraction(1, 3)}), 10)
    assert r.counts == {"1": 3}


def test_unreadable_shapes_fall_back_to_uniform(log):
    c3 = QuantumCircuit(3)
    cases = [
        Obj(measurement_dict=lambda: {}, measurements={"result": [[1, 1, 1]]}, data={"result": [[1, 1, 1]]}),
        Obj(measurement_dict={"result": None}),
        Obj(measurement_dict={"x": 1}, probabilities={"000": 1.0}),  # not callable
        Obj(measurements={"other": [[1]]}),
        None,
        [[1, 0, 1]],
    ]
    for raw in cases:
        r = convert(raw, 1000, c3)
        assert list(r.counts) == ["000", "001", "010", "011", "100", "101", "110", "111"]
        assert set(r.counts.values()) == {125} and set(r.probabilities.values()) == {0.125}
    assert log() == [
        ("WARNING", f"Unexpected result format: {type(raw)}, using uniform distribution fallback") for raw in cases
    ]


def test_uniform_fallback_sizes(log):
    r = convert(None, 1000, QuantumCircuit(7))
    assert len(r.counts) == 128 and all(len(k) == 7 for k in r.counts)
    assert sum(r.counts.values()) == 896 and set(r.probabilities.values()) == {0.007}
    assert convert(None, 9, QuantumCircuit(0)).counts == {"0": 9}
    assert len(convert(None, 2**20, QuantumCircuit(20)).counts) == 2**20


@pytest.mark.parametrize("circuit, exc", [(None, AttributeError), (QuantumCircuit(21), ValueError),
                                          (QuantumCircuit(64), ValueError), (QuantumCircuit(2.0), TypeError)])
def test_uniform_fallback_refusals_come_after_the_warning(circuit, exc, log):
    with pytest.raises(exc):
        convert(None, 1000, circuit)
    assert log() == [("WARNING", f"Unexpected result format: {type(None)}, using uniform distribution fallback")]


def test_failing_probabilities_warn_then_fall_back(log):
    def boom():
        raise RuntimeError("boom")

    raw = Obj(measurement_dict=lambda: {}, probabilities=boom)
    r = convert(raw, 100, QuantumCircuit(1))
    assert r.counts == {"0": 50, "1": 50}
    assert log() == [
        ("WARNING", "Could not call probabilities() method: boom"),
        ("WARNING", f"Unexpected result format: {Obj}, using uniform distribution fallback"),
    ]
    for bad in (lambda: None, lambda: {"00": "half"}, lambda: [("00",)]):
        assert convert(Obj(measurement_dict=1, probabilities=bad), 4, QuantumCircuit(1)).counts == {"0": 2, "1": 2}


class Drawn:
    """An iterable item of ten values that counts how many were drawn from it."""

    def __init__(self):
        self.drawn = 0

    def __iter__(self):
        for i in range(10):
            self.drawn += 1
            yield str(i)


@pytest.mark.parametrize("make_item", [
    Drawn, lambda: ("00",), lambda: ["00", 0.5, 1], lambda: 5, lambda: iter([]),
], ids=["iterator", "one", "three", "int", "empty"])
def test_probability_items_unpack_as_the_interpreter_does(make_item, log):
    mine, theirs = make_item(), make_item()
    with pytest.raises((TypeError, ValueError)) as unpacking:
        key, value = theirs
    r = convert(Obj(measurement_dict=None, probabilities=lambda: Items(mine)), 4, QuantumCircuit(1))
    assert r.counts == {"0": 2, "1": 2}
    assert log()[0] == ("WARNING", f"Could not call probabilities() method: {unpacking.value}")
    assert getattr(mine, "drawn", None) == getattr(theirs, "drawn", None)  # no value beyond the third


class Items:
    """A probability map whose only item is the one given."""

    def __init__(self, item):
        self.item = item

    def items(self):
        return [self.item]


def test_shot_totals():
    rows = {"result": [[1], [0]]}
    assert convert(rows, 2.9).total_shots == 2
    assert convert(rows, 2.9).probabilities == {"1": 0.5, "0": 0.5}
    assert convert(rows, True).total_shots == 1
    for bad in ("1000", None):
        with pytest.raises(TypeError, match="Argument 'total_shots' has incorrect type"):
            convert(rows, bad)
    with pytest.raises(ZeroDivisionError):
        convert(rows, 0)
    r = convert(Obj(measurement_dict=None, probabilities=lambda: {"0": 1.0}), 0)
    assert r.counts == {"0": 0}


def test_metadata_is_read_when_the_result_is_built():
    b = CirqIonQBackend(KEY, "qpu.forte-1", "aria-1")
    b.target, b.noise_model = "qpu.aria-1", None
    assert convert({"result": [[0]]}, 1, backend=b).metadata == {
        "backend": "cirq_ionq", "target": "qpu.aria-1", "noise_model": None}


def test_probing_errors_other_than_missing_attributes_propagate():
    class Broken:
        @property
        def measurement_dict(self):
            raise KeyError("inside")

    with pytest.raises(KeyError):
        convert(Broken(), 10, QuantumCircuit(1))
    with pytest.raises(AttributeError):
        convert(Obj(data=[1, 2]), 10)


# Real cirq-ionq result objects, built offline from the installed classes.

def test_simulator_result_integer_keys_become_bit_strings(log):
    sim = cirq_ionq.SimulatorResult({0: 0.5, 6: 0.5}, 3, {"result": [0, 1, 2]}, 100)
    r = convert(sim, 1000, QuantumCircuit(3))
    # 6 = 0b110, big-endian: qubits 0 and 1 measured 1, qubit 0 leftmost.
    assert r.counts == {"000": 500, "110": 500}
    assert r.probabilities == {"000": 0.5, "110": 0.5}
    assert log() == []
    # Width from the circuit; without one, from the result.
    assert convert(cirq_ionq.SimulatorResult({1: 1.0}, 4, {}, 10), 10, QuantumCircuit(4)).counts == {"0001": 10}
    assert convert(cirq_ionq.SimulatorResult({1: 1.0}, 5, {}, 10), 10, None).counts == {"00001": 10}


def test_hardware_result_is_read_through_counts(log):
    qpu = cirq_ionq.QPUResult({4: 70, 1: 30}, 3, {"result": [0, 1, 2]})
    r = convert(qpu, 100, QuantumCircuit(3))
    assert list(r.counts.items()) == [("001", 30), ("100", 70)]  # cirq-ionq orders by value
    assert r.probabilities == {"001": 0.3, "100": 0.7}
    assert log() == []


def test_cirq_result_counts_agree_with_its_histogram():
    rows = np.random.default_rng(3).integers(0, 2, size=(500, 6), dtype=np.int8)
    res = cirq.ResultDict(params=cirq.ParamResolver({}), measurements={"result": rows})
    r = convert(res, 500)
    assert {int(k, 2): n for k, n in r.counts.items()} == dict(res.histogram(key="result"))


def reference(rows):
    """The rows counted as the interpreter reads them, in first-seen order."""
    counts = {}
    for row in rows:
        key = "".join(str(int(v)) for v in row)
        counts[key] = counts.get(key, 0) + 1
    return counts


def arrays():
    rng = np.random.default_rng(11)
    bits = rng.integers(0, 2, size=(300, 7))
    wide = rng.integers(0, 2, size=(40, 70))
    late = bits.copy()
    late[250, 3] = 2  # bit rows until the last fifty: recounted as digits
    yield from [
        bits.astype(np.int8), bits.astype(np.uint8), bits.astype(np.int16), bits.astype(np.uint16),
        bits.astype(np.int32), bits.astype(np.uint32), bits.astype(np.int64), bits.astype(np.uint64),
        bits.astype(bool), bits.astype(np.float64) * 1.9, bits.astype(object), bits.T, bits[::3, ::2],
        np.asfortranarray(bits), bits.astype(np.int64).byteswap().view(bits.dtype.newbyteorder()),
        late, rng.integers(-3, 4, size=(200, 5)).astype(np.int16), wide, wide.astype(np.int8),
        np.array([[2**63 - 1, -(2**63)], [0, 1]]), np.array([[2**64 - 1, 5]], dtype=np.uint64),
        np.zeros((4, 0), dtype=np.int8), np.zeros((3, 64), dtype=np.int8) + np.eye(3, 64, dtype=np.int8),
        (rng.integers(0, 4, size=(50, 4)).astype(np.uint8) * 85).view(bool),  # true held as 85, 170, 255
    ]


@pytest.mark.parametrize("rows", list(arrays()), ids=lambda a: f"{a.dtype}{a.shape}")
def test_counting_matches_the_interpreter_on_every_layout(rows):
    r = convert({"result": rows}, 1000)
    expected = reference(rows)
    assert list(r.counts.items()) == list(expected.items())
    assert list(r.probabilities.items()) == [(k, n / 1000) for k, n in expected.items()]
    assert len(set(map(id, r.probabilities.values()))) == len(expected)  # one division per key, as there


@pytest.mark.parametrize("data, exc", [
    (np.array([0, 1, 1]), TypeError),            # one-dimensional: rows are single numbers
    ([0, 1], TypeError),
    ([[0, 1], [1]], ValueError),                 # numpy refuses ragged rows
    (np.array([[0.0, np.nan]]), ValueError),
    (np.array([["1", "x"]], dtype=object), ValueError),
    (np.ones((2, 3, 2), dtype=np.int8), TypeError),  # rows of rows: int() of an array
])
def test_unreadable_rows_raise(data, exc, log):
    with pytest.raises(exc):
        convert({"result": data}, 10)
    assert log() == []


# ------------------------------------------------------------------ lifecycle and job calls

BELL = QuantumCircuit(3).h(0).cnot(0, 1)  # qubit 2 untouched, measured all the same


async def test_execute_circuit_end_to_end_on_the_simulator(services, log):
    b = CirqIonQBackend(KEY)
    assert b.is_available() is False
    r = await b.execute_circuit(BELL, 1000)
    assert r.counts == {"000": 500, "110": 500}
    assert r.probabilities == {"000": 0.5, "110": 0.5}
    assert r.total_shots == 1000 and r.metadata == META
    assert b.is_available() is True
    assert len(services) == 1 and services[0].api_key == KEY
    assert log() == [("INFO", "Initialized Cirq-IonQ backend: simulator")]
    job = services[0].client.jobs["job-1"]
    assert (job["name"], job["backend"], job["metadata"]["shots"]) == ("quantum_db_query", "simulator", "1000")


async def test_execute_circuit_on_hardware_reads_counts(services):
    b = CirqIonQBackend(KEY, "qpu.aria-1")
    r = await b.execute_circuit(QuantumCircuit(3).x(0), 50)
    assert r.counts == {"100": 50} and r.probabilities == {"100": 1.0}


class Recorder:
    """Wraps a service method, recording how it was called."""

    def __init__(self, fn):
        self.fn, self.calls = fn, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.fn(*args, **kwargs)


async def test_job_creation_receives_exactly_four_keywords(services):
    b = CirqIonQBackend(KEY, noise_model="aria-1")
    await b.initialize()
    create = b._service.create_job = Recorder(b._service.create_job)
    await b.execute_circuit(BELL, 500, name="mine", priority=3, noise="x")
    await b.execute_circuit(BELL, 100.9)
    await b.execute_circuit(BELL, name=None)
    [(args1, kw1), (_, kw2), (_, kw3)] = create.calls
    assert args1 == () and list(kw1) == ["circuit", "repetitions", "target", "name"]
    assert (kw1["repetitions"], kw1["target"], kw1["name"]) == (500, "simulator", "mine")
    assert (kw2["repetitions"], kw2["name"]) == (100, "quantum_db_query")
    assert (kw3["repetitions"], kw3["name"]) == (1000, None)
    sent = kw1["circuit"]
    assert list(sent.all_operations())[-1] == cirq.measure(*cirq.LineQubit.range(3), key="result")
    assert sent[:-1] == b._convert_to_cirq(BELL)


async def test_options_bind_as_keywords_and_shots_are_checked_at_the_call(services):
    b = CirqIonQBackend(KEY)
    await b.initialize()
    create = b._service.create_job = Recorder(b._service.create_job)
    await b.execute_circuit(circuit=BELL, shots=10, options="ignored")
    assert create.calls[0][1]["name"] == "quantum_db_query"
    for bad in ("10", None):
        with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
            b.execute_circuit(BELL, bad)  # no coroutine made: nothing left unawaited
        with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
            b.submit_job_async(BELL, bad)

    host = Host(KEY)
    for args, kwargs in [((), {}), ((BELL, 1, 2), {}), ((BELL,), {"circuit": BELL})]:
        same_binding_error(b.execute_circuit, host.execute_circuit, *args, **kwargs)
    same_binding_error(b.execute_circuit_sync, host.execute_circuit_sync, BELL, 10, name="x")


async def test_initialize_once_close_and_initialize_again(services, log):
    b = CirqIonQBackend(KEY)
    await b.close()
    assert b.is_available() is False and services == []
    await b.initialize()
    await b.initialize()
    first = b._service
    assert len(services) == 1
    await b.close()
    assert (b._service, b._initialized) == (None, False)
    await b.close()
    await b.execute_circuit(BELL, 10)
    assert len(services) == 2 and b._service is not first
    assert log() == [
        ("INFO", "Closed Cirq-IonQ backend"),
        ("INFO", "Initialized Cirq-IonQ backend: simulator"),
        ("INFO", "Closed Cirq-IonQ backend"),
        ("INFO", "Closed Cirq-IonQ backend"),
        ("INFO", "Initialized Cirq-IonQ backend: simulator"),
    ]


async def test_initialize_creates_the_real_service_with_the_key_only():
    b = CirqIonQBackend(KEY, "qpu.aria-1")
    await b.initialize()  # cirq-ionq's constructor contacts nothing
    assert type(b._service) is cirq_ionq.Service
    assert b._service.api_key == KEY and b._service._client.default_target is None


async def test_calls_started_together_share_one_service(services):
    b = CirqIonQBackend(KEY)
    results = await asyncio.gather(b.execute_circuit(BELL, 10), b.execute_circuit(BELL, 20))
    assert [r.total_shots for r in results] == [10, 20] and len(services) == 1


def job_calls(b):
    return [
        lambda: b.execute_circuit(BELL, 10),
        lambda: b.submit_job_async(BELL, 10),
        lambda: b.check_job_status("job-1"),
        lambda: b.get_job_result("job-1"),
    ]


@pytest.mark.parametrize("missing", ["cirq_ionq", "cirq"])
async def test_missing_packages_fail_every_job_call_unlogged(monkeypatch, services, log, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    b = CirqIonQBackend(KEY)
    for call in job_calls(b):
        with pytest.raises(ImportError, match=r"^cirq-ionq not installed\. .*pip install cirq-ionq"):
            await call()
    assert b.is_available() is False and services == [] and log() == []


async def test_a_refused_service_fails_every_call_until_it_can_be_made(monkeypatch, log):
    attempts = []

    def refusing(api_key=None):
        attempts.append(api_key)
        raise ValueError(f"key {api_key} refused")

    monkeypatch.setattr(cirq_ionq, "Service", refusing)
    b = CirqIonQBackend(KEY)
    for call in job_calls(b):
        with pytest.raises(RuntimeError) as err:
            await call()
        assert str(err.value) == "Failed to initialize Cirq-IonQ backend: key <redacted> refused"
        assert err.value.__context__ is None
        assert b.is_available() is False
    assert attempts == [KEY] * 4 and log() == []
    monkeypatch.setattr(cirq_ionq, "Service", FakeService)
    assert (await b.execute_circuit(BELL, 10)).total_shots == 10


# Keys of several lengths and characters: the shortest that is masked, ones with characters
# special in regular expressions, format strings, markup and repr(), ones outside ASCII (Latin-1
# ones among them), ones with a character pasted along with the key or decoded badly (a zero-width
# space, a lone surrogate), and one that holds the mask text. Each has a distinctive ASCII run that
# the key walk looks for.
SECRET_KEYS = [
    "Wk7q",
    KEY,
    r"a.b*c+?(x)[y]{2}^$|\d-Rg4Tz",
    "%s %(key)s {0} <b>&amp; Hn5Vb",
    "tab\tquote'\"line\nslash\\ Mc8Yj",
    "ключ-ü€\U0001d11e-Lp2Xs",
    "clé-ñandú-Gs6Pe",
    "Wk7q\u200b",
    "sk-gate-\ud800-Bd3Qf",
    "sk-<redacted>-Pw6NdR2yT",
]


def quoting_error(cls, key):
    """An error of `cls` quoting the key every way, in its text and in what it holds."""
    sent = key.encode("utf-8", "surrogatepass")
    exc = cls(f"key {key} refused; header {'apiKey ' + key!r}; sent {sent!r}")
    exc.request = {"headers": [("Authorization", f"apiKey {key}")], "key": sent}
    return exc


def shown_texts(e):
    """What an error shows: every text reachable from it (bytes decoded as they would be shown),
    its str(), repr() and traceback."""
    return [t if isinstance(t, str) else bytes(t).decode("utf-8", "backslashreplace")
            for _, t in reachable_texts(e)] + [str(e), repr(e), "".join(traceback.format_exception(e))]


def quoting(texts, key):
    run = marker(key)
    return [t for t in texts if run in t]


@pytest.mark.parametrize("cls, replaced_by", [
    (ValueError, RuntimeError), (cirq_ionq.IonQException, RuntimeError), (ImportError, ImportError),
    (UnicodeEncodeError, RuntimeError),
])
@pytest.mark.parametrize("key", SECRET_KEYS)
async def test_a_replaced_service_error_keeps_nothing_of_the_key(services, log, key, cls, replaced_by):
    if cls is UnicodeEncodeError:
        FakeService.refuse = lambda api_key: UnicodeEncodeError("latin-1", "apiKey " + api_key, 7, 8, "odd")
    else:
        FakeService.refuse = lambda api_key: quoting_error(cls, api_key)
    b = CirqIonQBackend(key)
    for call in [b.initialize, *job_calls(b)]:
        with pytest.raises(replaced_by) as err:
            await call()
        e = err.value
        assert type(e) is replaced_by
        assert (e.__context__, e.__cause__, e.__suppress_context__) == (None, None, True)
        assert quoting(shown_texts(e), key) == [] and key_holders(e, key) == []
    if cls is ValueError:
        header, sent = repr("apiKey " + key), repr(key.encode("utf-8", "surrogatepass"))
        assert str(e) == (f"Failed to initialize Cirq-IonQ backend: key <redacted> refused; "
                          f"header {header[0]}apiKey <redacted>{header[-1]}; sent b{sent[1]}<redacted>{sent[-1]}")
    assert services == [] and log() == [] and b.is_available() is False


@pytest.mark.parametrize("key, shown", [("k3y", "k3y"), ("k3y!", "<redacted>"), ("κλει", "<redacted>")])
async def test_keys_of_four_characters_or_more_are_masked(services, key, shown):
    FakeService.refuse = lambda api_key: ValueError(f"key {api_key} refused")
    with pytest.raises(RuntimeError, match=f"^Failed to initialize Cirq-IonQ backend: key {shown} refused$"):
        await CirqIonQBackend(key).initialize()


def keyed_error(key, shared):
    """An IonQ error holding the key everywhere an error can: its args, an attribute holding
    containers (one of them the service's own, one that holds itself), a note, and a cause and a
    context that hold it too (a UnicodeEncodeError, as a header that cannot carry the key gives)."""
    exc = quoting_error(cirq_ionq.IonQException, key)
    loop = [key, key.encode("utf-8", "surrogatepass")]
    loop.append(loop)
    exc.trail = (loop, {key: frozenset({key})}, shared)
    exc.add_note(f"while sending {key!r}")
    exc.__cause__ = UnicodeEncodeError("latin-1", f"apiKey {key}", 7, 7 + len(key), "header")
    exc.__context__ = KeyError(bytearray(key.encode("utf-8", "surrogatepass")))
    exc.__context__.__context__ = exc  # a loop ends the walk too
    return exc


def run_sync(b, circuit, shots):
    """execute_circuit_sync on an event loop of its own, as a caller outside any loop calls it."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        return b.execute_circuit_sync(circuit, shots)
    finally:
        asyncio.set_event_loop(None)
        loop.close()


@pytest.mark.parametrize("key", SECRET_KEYS)
async def test_errors_let_through_keep_their_identity_without_the_key(services, log, key):
    b = CirqIonQBackend(key)
    await b.initialize()
    shared = {"Authorization": f"apiKey {key}"}  # state of the library's own, which must keep working
    raised = []

    def fail(*args, **kwargs):
        raised.append(keyed_error(key, shared))
        raise raised[-1]

    b._service.create_job = fail
    b._service.get_job = fail
    calls = [lambda: b.execute_circuit(BELL, 1), lambda: b.submit_job_async(BELL, 1),
             lambda: b.get_job_result("j"), lambda: asyncio.to_thread(run_sync, b, BELL, 1)]
    for call in calls:
        with pytest.raises(cirq_ionq.IonQException) as err:
            await call()
        e = err.value
        assert e is raised[-1] and type(e) is cirq_ionq.IonQException and e.__cause__.__context__ is None
        assert quoting(shown_texts(e), key) == [] and key_holders(e, key) == []
        assert str(e) == (f"Status code: None, Message: 'key <redacted> refused; header "
                          f"{repr('apiKey ' + key)[0]}apiKey <redacted>{repr('apiKey ' + key)[-1]}; sent "
                          f"{repr(key.encode('utf-8', 'surrogatepass'))[:2]}<redacted>"
                          f"{repr(key.encode('utf-8', 'surrogatepass'))[-1]}'")
        assert e.__notes__ == [f"while sending {repr(key)[0]}<redacted>{repr(key)[-1]}"]
        loop, keyed, kept = e.trail
        assert loop[:2] == ["<redacted>", b"<redacted>"] and loop[2] is loop
        assert keyed == {"<redacted>": frozenset({"<redacted>"})} and kept == {"Authorization": "apiKey <redacted>"}
        cause = e.__cause__
        assert cause.args == (cause.encoding, cause.object, cause.start, cause.end, cause.reason)
        assert (cause.object, cause.object[cause.start:cause.end]) == ("apiKey <redacted>", "<redacted>")
        assert e.__context__.args == (bytearray(b"<redacted>"),)
    assert shared == {"Authorization": f"apiKey {key}"}
    assert await b.check_job_status("j") == "failed"
    b._service.get_job = lambda job_id: ScriptedJob(Obj(measurement_dict=None, probabilities=fail))
    await b.get_job_result("j", QuantumCircuit(1))
    lines = log()[1:]
    assert [msg.split(":")[0] for _, msg in lines] == [
        "Circuit execution failed", "Job submission failed", "Error fetching job result", "Circuit execution failed",
        "Error checking job status", "Could not call probabilities() method", "Unexpected result format",
    ]
    assert all("<redacted>" in msg for _, msg in lines[:6])
    assert quoting([msg for _, msg in lines], key) == []


# Keys with a character that an HTTP header cannot carry, and the shortest such key that is masked.
UNSENDABLE_KEYS = ["K3y-Secret-777\u200b", "K3y-\ud800Secret-777", "Wk7q\u200b"]


@pytest.mark.parametrize("key", UNSENDABLE_KEYS)
async def test_a_key_that_no_header_can_carry_stays_out_of_cirq_ionqs_error(monkeypatch, log, key):
    # cirq-ionq itself fails while it builds the request, before anything is sent (nothing listens on
    # port 9 anyway), with a UnicodeEncodeError that holds the whole header text.
    monkeypatch.setattr(cirq_ionq, "Service", functools.partial(
        cirq_ionq.Service, remote_host="http://127.0.0.1:9", max_retry_seconds=0))
    b = CirqIonQBackend(key)
    await b.initialize()
    calls = [b.execute_circuit(BELL, 10), b.submit_job_async(BELL, 10), b.get_job_result("j"),
             asyncio.to_thread(run_sync, b, BELL, 10)]
    for call in calls:
        with pytest.raises(UnicodeEncodeError) as err:
            await call
        e = err.value
        assert quoting(shown_texts(e), key) == [] and key_holders(e, key) == []
        assert e.object == "apiKey <redacted>" and e.object[e.start:e.end] == "<redacted>"
        assert e.args == (e.encoding, e.object, e.start, e.end, e.reason)
        assert str(e) == f"'latin-1' codec can't encode characters in position 7-16: {e.reason}"
    assert await b.check_job_status("j") == "failed"
    lines = log()[1:]
    assert [msg.split(":")[0] for _, msg in lines] == [
        "Circuit execution failed", "Job submission failed", "Error fetching job result", "Circuit execution failed",
        "Error checking job status"]
    assert all("codec can't encode character" in msg for _, msg in lines)  # the odd character named
    assert quoting([msg for _, msg in lines], key) == []


class KeyInItsText(Exception):
    """An error whose text comes from where no masking reaches."""

    def __init__(self, key):
        super().__init__("refused")
        self._text = lambda: f"refused {key}"

    def __str__(self):
        return self._text()


async def test_an_error_whose_key_cannot_be_masked_is_replaced(services, log):
    b = CirqIonQBackend(KEY)
    await b.initialize()

    def fail(*args, **kwargs):
        raise KeyInItsText(KEY)

    b._service.create_job = fail
    with pytest.raises(RuntimeError) as err:
        await b.execute_circuit(BELL, 1)
    e = err.value
    assert str(e) == "the API key cannot be masked in the error of a job call: an error's text shows the key from " \
                     "where it cannot be reached"
    assert (e.__context__, e.__cause__, e.__suppress_context__) == (None, None, True)
    assert quoting(shown_texts(e), KEY) == [] and log()[1:] == [("ERROR", "Circuit execution failed: " + str(e))]


async def test_a_key_assigned_after_the_service_was_made_is_masked_with_the_first(monkeypatch, log):
    # The service keeps the key it was made with, so cirq-ionq's errors quote that one; the key
    # assigned since is masked too.
    first, second = "K3y-Secret-777\u200b", "Another-Key-Zx5Qr"
    monkeypatch.setattr(cirq_ionq, "Service", functools.partial(
        cirq_ionq.Service, remote_host="http://127.0.0.1:9", max_retry_seconds=0))
    b = CirqIonQBackend(first)
    with pytest.raises(UnicodeEncodeError):
        await b.execute_circuit(BELL, 10)
    b.api_key = second
    with pytest.raises(UnicodeEncodeError) as err:
        await b.execute_circuit(BELL, 10)
    e = err.value
    assert e.object == "apiKey <redacted>" and quoting(shown_texts(e), first) == []
    assert quoting([msg for _, msg in log()], first) == []
    # A text quoting the new key is masked as well.
    b._service.create_job = lambda **kw: (_ for _ in ()).throw(ValueError(f"{second} replaces {first}"))
    with pytest.raises(ValueError, match="^<redacted> replaces <redacted>$"):
        await b.execute_circuit(BELL, 10)


# cirq-ionq takes the key from the environment, CIRQ_IONQ_API_KEY before IONQ_API_KEY, when the
# backend gives none (an empty key, or api_key set to None after construction).
ENV_KEYS = ["CIRQ_IONQ_API_KEY", "IONQ_API_KEY"]


def keyless_backend(how):
    b = CirqIonQBackend("" if how == "empty" else KEY)
    if how == "none-later":
        b.api_key = None
    return b


@pytest.mark.parametrize("how", ["empty", "none-later"])
@pytest.mark.parametrize("variable", ENV_KEYS)
async def test_a_key_from_the_environment_stays_out_of_cirq_ionqs_error(monkeypatch, log, variable, how):
    key = "Env-Key-Secret-Qw4Zt\u200b"  # pasted with a zero-width space: no header can carry it
    for name in ENV_KEYS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv(variable, key)
    monkeypatch.setattr(cirq_ionq, "Service", functools.partial(
        cirq_ionq.Service, remote_host="http://127.0.0.1:9", max_retry_seconds=0))
    b = keyless_backend(how)
    with pytest.raises(UnicodeEncodeError) as err:
        await b.execute_circuit(BELL, 10)
    e = err.value
    assert b._service.api_key == key  # what cirq-ionq took
    assert e.object == "apiKey <redacted>" and quoting(shown_texts(e), key) == [] and key_holders(e, key) == []
    assert log()[-1][1].startswith("Circuit execution failed: ")
    assert quoting([msg for _, msg in log()], key) == []


async def test_a_key_from_the_environment_is_masked_when_the_service_refuses_it(monkeypatch, services):
    key = "env-key-Rt6Mv"
    monkeypatch.delenv("CIRQ_IONQ_API_KEY", raising=False)
    monkeypatch.setenv("IONQ_API_KEY", key)
    FakeService.refuse = lambda api_key: ValueError(f"key {api_key or os.environ['IONQ_API_KEY']} refused")
    with pytest.raises(RuntimeError, match="^Failed to initialize Cirq-IonQ backend: key <redacted> refused$"):
        await CirqIonQBackend("").initialize()


class QuotingHandler(http.server.BaseHTTPRequestHandler):
    """Refuses every request with 400 and a JSON body that quotes its Authorization header."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = json.dumps({"error": {"message": "refused " + self.headers.get("Authorization", "")}}).encode()
        self.send_response(400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST

    def log_message(self, *args):
        pass


@pytest.fixture
def quoting_server():
    """A server in a thread of its own: cirq-ionq's requests block the event loop."""
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuotingHandler)
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()
    thread.join()
    srv.server_close()


@pytest.mark.parametrize("how", ["empty", "none-later"])
async def test_a_key_from_the_environment_quoted_by_the_server_is_masked(monkeypatch, log, quoting_server, how):
    key = "env-key-Hd5Lp"
    for name in ENV_KEYS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("IONQ_API_KEY", key)
    monkeypatch.setattr(cirq_ionq, "Service", functools.partial(
        cirq_ionq.Service, remote_host=quoting_server, max_retry_seconds=0))
    b = keyless_backend(how)
    calls = [b.execute_circuit(BELL, 10), b.submit_job_async(BELL, 10)]
    for call in calls:
        with pytest.raises(cirq_ionq.IonQException) as err:
            await call
        e = err.value
        assert "refused apiKey <redacted>" in str(e) and e.status_code == 400
        assert quoting(shown_texts(e), key) == [] and key_holders(e, key) == []
    assert [level for level, _ in log()[1:]] == ["ERROR", "ERROR"]
    assert quoting([msg for _, msg in log()], key) == []

# How a text or bytes may quote a key, written here from what Python and HTTP libraries do, not from
# the masker's own list.
QUOTED = {
    "repr": repr,
    "ascii": ascii,
    "json": json.dumps,
    "utf-8 bytes": lambda k: k.encode("utf-8", "surrogatepass"),
    "repr of utf-8 bytes": lambda k: repr(k.encode("utf-8", "surrogatepass")),
    "latin-1 bytes": lambda k: k.encode("latin-1"),
    "as sent over http": lambda k: k.encode("utf-8", "ignore").decode(),
    "utf-8 read as latin-1": lambda k: k.encode("utf-8", "ignore").decode("latin-1"),
    "latin-1 read as utf-8": lambda k: k.encode("latin-1").decode("utf-8", "surrogateescape"),
}
QUOTED_KEYS = {"latin-1": "clé-ñandú-Gs6Pe", "surrogate": "sk-\ud800cl\xe9-Bd3Qf", "quotes": "it's \"Qm4Zr\"\\"}


async def job_failing_with(key, raised):
    """What execute_circuit lets through when the service's job creation raises `raised`."""
    b = CirqIonQBackend(key)
    await b.initialize()

    def fail(**kw):
        raise raised

    b._service.create_job = fail
    with pytest.raises(BaseException) as err:
        await b.execute_circuit(BELL, 1)
    return err.value


def quoted_forms():
    """(key, form name, the key so quoted) for every form a key has."""
    for name, key in QUOTED_KEYS.items():
        for form, write in QUOTED.items():
            try:
                yield pytest.param(key, write(key), id=f"{name}-{form}")
            except UnicodeEncodeError:  # no Latin-1 bytes for this key
                pass


@pytest.mark.parametrize("key, quoted", list(quoted_forms()))
async def test_every_form_of_the_key_is_masked(services, log, key, quoted):
    raised = ValueError("refused:", quoted)
    assert await job_failing_with(key, raised) is raised and raised.args[0] == "refused:"
    assert quoting(shown_texts(raised), key) == [] and key_holders(raised, key) == []
    assert quoting([msg for _, msg in log()], key) == [] and "<redacted>" in log()[-1][1]


@pytest.mark.parametrize("key, text, shown", [
    ("dact", "refused dact, dacted", "refused <redacted>, <redacted>ed"),        # inside the mask text
    ("<redacted>", "refused <redacted>", "refused <redacted>"),                  # the mask text itself
    ("ab<redacted>cd", "refused abab<redacted>cdcd", "refused <redacted>"),      # masking makes it again
    ("sk-<redacted>-Pw6NdR2yT", "k sk-<redacted>-Pw6NdR2yT", "k <redacted>"),
])
async def test_keys_that_meet_the_mask_text_are_masked_without_giving_up(services, log, key, text, shown):
    raised = ValueError(text)
    assert await job_failing_with(key, raised) is raised and str(raised) == shown
    assert log()[-1] == ("ERROR", "Circuit execution failed: " + shown)


LosesItsKey = losing_key(CirqIonQBackend)


async def test_a_key_that_cannot_be_read_fails_closed(services, log):
    b = LosesItsKey(KEY)
    await b.initialize()

    def fail(*args, **kwargs):
        raise ValueError(f"refused {KEY}")

    b._service.create_job = fail
    b.lost = LookupError("no key today")
    with pytest.raises(RuntimeError) as err:
        await b.execute_circuit(BELL, 1)
    e = err.value
    assert str(e) == "the API key cannot be masked in the error of a job call: the key could not be read"
    assert (e.__context__, e.__cause__, e.__suppress_context__) == (None, None, True)
    assert log()[1:] == [("ERROR", "<redacted>")]  # nothing of a line whose keys are unknown
    # Anything but an ordinary error, reading the key, goes on in place of the job's error.
    b.lost = Halt()
    with pytest.raises(Halt):
        await b.execute_circuit(BELL, 1)


class Reply:
    """A response as an HTTP library keeps it, with the request's headers."""

    def __init__(self, key):
        self.request = types.SimpleNamespace(headers={"Authorization": f"apiKey {key}"})
        self.status_code = 401


class Detailed(Exception):
    __slots__ = ("detail",)


def json_error(key):
    try:
        json.loads(f'{{"error": "apiKey {key}"')
    except json.JSONDecodeError as e:
        return e


def slotted(key):
    e = Detailed("refused")
    e.detail = f"apiKey {key}"
    return e


# Errors that hold the key in a field of their own: rewritten in place, the error kept.
KEPT = [
    (lambda k: ImportError("no module", name=f"ionq_{k}", path=f"/keys/{k}.py"),
     lambda e: (e.name, e.path) == ("ionq_<redacted>", "/keys/<redacted>.py")),
    (lambda k: AttributeError("no attribute", name="token", obj=f"apiKey {k}"),
     lambda e: e.obj == "apiKey <redacted>"),
    (slotted, lambda e: e.detail == "apiKey <redacted>"),
    # Its position and message still tell of the reply as it came.
    (json_error, lambda e: e.doc == '{"error": "apiKey <redacted>"' and e.pos == 34 and "(char 34)" in str(e)),
    (lambda k: OSError(13, "denied", f"/keys/{k}"), lambda e: e.filename == "/keys/<redacted>"),
]
# Errors that hold the key where it cannot be rewritten: replaced.
REPLACED = [
    (lambda k: AttributeError("no attribute", name="token", obj=FakeService(api_key=k)), "an object hung on the error"),
    (lambda k: setattr(e := cirq_ionq.IonQException("refused", 401), "response", Reply(k)) or e,
     "an object hung on the error"),
    (lambda k: ExceptionGroup(f"refused {k}", [ValueError("x")]), "a field of the error"),
    # Masked, the key and the mask text would be one: no entry is dropped.
    (lambda k: setattr(e := ValueError("refused"), "seen", {f"apiKey {k}": 1, "apiKey <redacted>": 2}) or e,
     "two keys of a map would mask to one"),
    (lambda k: setattr(e := ValueError("refused"), "seen", {k, "<redacted>"}) or e,
     "two items of a set would mask to one"),
]


@pytest.mark.parametrize("make, check", KEPT, ids=["import", "attribute", "slots", "json", "os"])
async def test_errors_with_the_key_in_their_own_fields_are_masked_in_place(services, log, make, check):
    key = "clé-ñandú-Gs6Pe"
    raised = make(key)
    assert await job_failing_with(key, raised) is raised and check(raised)
    assert quoting(shown_texts(raised), key) == [] and key_holders(raised, key) == []


@pytest.mark.parametrize("make, why", REPLACED, ids=["attribute-obj", "hung-response", "read-only-field",
                                                     "map-collision", "set-collision"])
async def test_errors_with_the_key_out_of_reach_are_replaced(services, log, make, why):
    e = await job_failing_with(KEY, make(KEY))
    assert type(e) is RuntimeError and str(e).startswith(f"the API key cannot be masked in the error of a job call: {why}")
    assert (e.__context__, e.__cause__) == (None, None) and key_holders(e, KEY) == []


async def test_the_walk_reaches_objects_four_levels_down_and_no_further(services):
    # e.value.a.b.c holds the key three objects down from the error's own value: found, and the
    # error replaced; one level further it is not looked at.
    def nested(levels):
        top = obj = types.SimpleNamespace()
        for _ in range(levels - 1):
            obj.inner = types.SimpleNamespace()
            obj = obj.inner
        obj.text = f"apiKey {KEY}"
        return top

    for levels, kept in [(4, False), (5, True)]:
        raised = ValueError("refused")
        raised.value = nested(levels)
        assert (await job_failing_with(KEY, raised) is raised) is kept


# UnicodeErrors with text that is not ASCII before the key, keys with characters of U+0080 to
# U+00FF, and a span inside the key or after it: the span follows the text, in characters for a
# str and in bytes for bytes.
PREFIX, SUFFIX = "Schlüssel – apiKey ", " — gesendet €"
UNICODE_KEYS = ["clé-ñandú-Gs6Pe", "sk-plain-Tq4Wn"]


def unicode_error(cls, key, where):
    text = PREFIX + key + SUFFIX
    at = len(PREFIX) + 2 if where == "in-key" else text.index("€")
    if cls is UnicodeDecodeError:
        data = text.encode("utf-8")
        at = len((PREFIX + key[:2]).encode()) if where == "in-key" else data.index("€".encode())
        return cls("utf-8", data, at, at + 1, "odd byte")
    if cls is UnicodeTranslateError:
        return cls(text, at, at + 1, "odd character")
    return cls("latin-1", text, at, at + 1, "odd character")


@pytest.mark.parametrize("where", ["in-key", "after-key"])
@pytest.mark.parametrize("cls", [UnicodeEncodeError, UnicodeDecodeError, UnicodeTranslateError])
@pytest.mark.parametrize("key", UNICODE_KEYS)
async def test_unicode_errors_keep_their_span_on_the_same_text(services, key, cls, where):
    raised = unicode_error(cls, key, where)
    pointed = raised.object[raised.start:raised.end]
    e = await job_failing_with(key, raised)
    masked = PREFIX + "<redacted>" + SUFFIX
    assert e is raised and e.object == (masked.encode() if cls is UnicodeDecodeError else masked)
    assert e.object[e.start:e.end] == (b"<redacted>" if where == "in-key" and cls is UnicodeDecodeError
                                       else "<redacted>" if where == "in-key" else pointed)
    fields = (e.object, e.start, e.end, e.reason)
    assert e.args == (fields if cls is UnicodeTranslateError else (e.encoding, *fields))
    assert quoting(shown_texts(e), key) == []


async def test_result_selection(services, log):
    b = CirqIonQBackend(KEY)
    await b.initialize()
    seen = []
    b._convert_result = lambda result, shots, circuit: seen.append((result, shots, circuit)) or "converted"
    first, second = Obj(), Obj()
    jobs = iter([ScriptedJob([first, second, Obj()]), ScriptedJob(second), ScriptedJob([]),
                 ScriptedJob([]), ScriptedJob(first, repetitions=77), ScriptedJob(second)])
    b._service.create_job = lambda **kw: next(jobs)
    b._service.get_job = lambda job_id: next(jobs)
    assert await b.execute_circuit(BELL, 5) == "converted"
    assert await b.execute_circuit(BELL, 6) == "converted"
    with pytest.raises(ValueError, match="^No results returned from IonQ job$"):
        await b.execute_circuit(BELL, 7)
    with pytest.raises(ValueError, match="^No results returned from IonQ job$"):
        await b.get_job_result("j")
    assert await b.get_job_result("j", BELL) == "converted"
    assert await b.get_job_result("j") == "converted"
    assert seen == [(first, 5, BELL), (second, 6, BELL), (first, 77, BELL), (second, 1000, None)]
    assert log()[1:] == [
        ("ERROR", "Circuit execution failed: No results returned from IonQ job"),
        ("ERROR", "Error fetching job result: No results returned from IonQ job"),
    ]


async def test_job_failures_are_logged_and_raised_again(services, log):
    b = CirqIonQBackend(KEY)
    await b.initialize()
    failure = RuntimeError(f"401 Unauthorized for key {KEY}")

    def fail(*args, **kwargs):
        raise failure

    b._service.create_job = fail
    b._service.get_job = fail
    for call in (b.execute_circuit(BELL, 1), b.submit_job_async(BELL, 1), b.get_job_result("j")):
        with pytest.raises(RuntimeError) as err:
            await call
        assert err.value is failure
    assert await b.check_job_status("j") == "failed"
    masked = "401 Unauthorized for key <redacted>"
    assert log()[1:] == [
        ("ERROR", f"Circuit execution failed: {masked}"),
        ("ERROR", f"Job submission failed: {masked}"),
        ("ERROR", f"Error fetching job result: {masked}"),
        ("ERROR", f"Error checking job status: {masked}"),
    ]


async def test_untranslatable_circuit_fails_before_the_job_unlogged(services, log):
    b = CirqIonQBackend(KEY)
    bad = QuantumCircuit(1, [gate(GateType.RX, [0])])
    for call in (b.execute_circuit, b.submit_job_async):
        with pytest.raises(KeyError):
            await call(bad, 10)
    with pytest.raises(AttributeError):
        await b.execute_circuit(object(), 10)
    assert log() == [("INFO", "Initialized Cirq-IonQ backend: simulator")]


class Halt(BaseException):
    pass


async def test_interrupts_pass_through_unlogged(services, log):
    b = CirqIonQBackend(KEY)
    await b.initialize()

    def halt(*args, **kwargs):
        raise Halt()

    b._service.get_job = halt
    with pytest.raises(Halt):
        await b.check_job_status("j")
    with pytest.raises(Halt):
        await b.get_job_result("j")
    assert log()[1:] == []


class Hung:
    """An object of the caller's hung on an error: masking cannot rewrite it."""

    def __init__(self, key):
        self.header = f"apiKey {key}"


def out_of_reach(key):
    e = ValueError("refused")
    e.response = Hung(key)
    return e


def interrupted(key, *, context=None, args=(), **attrs):
    e = KeyboardInterrupt(*args)
    e.__context__ = context
    e.__dict__.update(attrs)
    return e


SHOWN_BY = weakref.WeakKeyDictionary()  # interrupts whose text shows a key kept apart from them


class Stop(KeyboardInterrupt):
    def __str__(self):
        return SHOWN_BY.get(self, "stop")


class AlwaysShown(KeyboardInterrupt):
    key = ""

    def __str__(self):
        return type(self).key


def shown_by_registry(key):
    e = Stop()
    SHOWN_BY[e] = f"stop {key}"
    return e


def shown_by_type(key):
    AlwaysShown.key = f"stop {key}"
    return AlwaysShown()


# An interrupt keeps its type and, where it can be made to hold no key, its identity: its own texts
# masked; a key out of reach in its chain cut off; a key out of reach in what it holds itself let
# go of; its text showing a key from elsewhere, a new one of its type; only where even that shows
# the key, the RuntimeError.
INTERRUPTS = {
    "chain": (lambda k: interrupted(k, context=out_of_reach(k), args=("stopped",)),
              lambda e, made: e is made and e.args == ("stopped",)),
    "own-args": (lambda k: interrupted(k, context=ValueError(f"refused {k}"), args=(f"while sending {k}",)),
                 lambda e, made: e is made and e.args == ("while sending <redacted>",)
                 and e.__context__.args == ("refused <redacted>",)),
    "own-hung": (lambda k: interrupted(k, args=(f"stopped {k}",), response=Hung(k)),
                 lambda e, made: e is made and e.args == () and not hasattr(e, "response")),
    "own-text": (shown_by_registry, lambda e, made: type(e) is Stop and e is not made and str(e) == "stop"),
    "text-of-its-type": (shown_by_type, lambda e, made: type(e) is RuntimeError),
}


@pytest.mark.parametrize("case", list(INTERRUPTS))
async def test_an_interrupt_keeps_its_type(services, log, case):
    make, check = INTERRUPTS[case]
    b = CirqIonQBackend(KEY)
    await b.initialize()
    made = make(KEY)

    def interrupt(**kw):
        raise made

    b._service.create_job = interrupt
    # Once initialised, a job call runs to its end in one step: driven here, the interrupt does
    # not reach the test's event loop.
    with pytest.raises(BaseException) as err:
        b.execute_circuit(BELL, 1).send(None)
    e = err.value
    assert check(e, made)
    if type(e) is not RuntimeError:
        assert e.__cause__ is None and e.__suppress_context__ == (case not in ("own-args",))
    assert quoting(shown_texts(e), KEY) == [] and key_holders(e, KEY) == []
    assert log()[1:] == []  # interrupts are not logged

async def test_submit_names_the_job_after_the_task_and_fetches_nothing(services, log):
    b = CirqIonQBackend(KEY)
    await b.initialize()
    create = b._service.create_job = Recorder(b._service.create_job)
    job_id = await asyncio.create_task(b.submit_job_async(BELL, 30), name="worker-7")
    named = await b.submit_job_async(BELL, name="given")
    assert (job_id, named) == ("job-1", "job-2")
    assert [kw["name"] for _, kw in create.calls] == ["quantum_ml_worker-7", "given"]
    assert [kw["repetitions"] for _, kw in create.calls] == [30, 1000]
    assert b._service.lookups == []
    assert log()[1:] == [("DEBUG", "Submitted job: job-1"), ("DEBUG", "Submitted job: job-2")]
    # The results come later, through the id.
    r = await b.get_job_result(job_id, BELL)
    assert r.counts == {"000": 15, "110": 15} and r.total_shots == 30


async def test_log_lines_are_masked_whole(services, log):
    # A job id is the service's text: the line quoting it is masked, the id returned as it came.
    b = CirqIonQBackend(KEY)
    await b.initialize()
    b._service.create_job = lambda **kw: types.SimpleNamespace(job_id=lambda: f"job-{KEY}")
    assert await b.submit_job_async(BELL, 10) == f"job-{KEY}"
    assert log()[-1] == ("DEBUG", "Submitted job: job-<redacted>")

async def test_submit_refuses_an_id_that_is_not_text(services, log):
    b = CirqIonQBackend(KEY)
    await b.initialize()
    b._service.create_job = lambda **kw: ScriptedJob(job_id=42)
    with pytest.raises(TypeError, match="Expected str, got int"):
        await b.submit_job_async(BELL)
    b._service.create_job = lambda **kw: ScriptedJob(job_id=None)
    assert await b.submit_job_async(BELL) is None
    assert log()[1:] == [
        ("DEBUG", "Submitted job: 42"),
        ("ERROR", "Job submission failed: Expected str, got int"),
        ("DEBUG", "Submitted job: None"),
    ]


def test_submit_outside_a_task_fails_even_with_a_name(services, log):
    b = CirqIonQBackend(KEY)
    coro = b.submit_job_async(BELL, 10, name="given")
    with pytest.raises(RuntimeError) as e:
        coro.send(None)
    assert str(e.value) == raised(asyncio.current_task)[1]
    assert log()[-1] == ("ERROR", f"Job submission failed: {e.value}")


@pytest.mark.parametrize("status, word", [
    ("completed", "completed"), ("COMPLETED", "completed"), ("success", "completed"), ("incomplete", "completed"),
    ("failed", "failed"), ("canceled", "failed"), ("error", "failed"), ("Cancelled by user", "failed"),
    ("deleted", "failed"),
    ("running", "running"),
    ("submitted", "submitted"), ("ready", "submitted"), ("queued", "submitted"), ("", "submitted"),
])
async def test_status_words(services, status, word):
    b = CirqIonQBackend(KEY)
    await b.initialize()
    b._service.get_job = lambda job_id: ScriptedJob(status=status)
    assert await b.check_job_status("j") == word


@pytest.mark.parametrize("state, word", [
    ("completed", "completed"), ("failed", "failed"), ("canceled", "failed"), ("deleted", "failed"),
    ("running", "running"), ("submitted", "submitted"), ("ready", "submitted"),
])
async def test_status_of_real_jobs_in_each_ionq_state(services, state, word, log):
    b = CirqIonQBackend(KEY)
    job_id = await b.submit_job_async(BELL, 10)
    b._service.client.jobs[job_id]["status"] = state
    assert await b.check_job_status(job_id) == word
    assert await b.check_job_status("no-such-job") == "failed"
    assert log()[-1] == ("ERROR", "Error checking job status: Status code: 404, Message: 'Job no-such-job not found'")


async def test_job_id_is_checked_at_the_call(services):
    b = CirqIonQBackend(KEY)
    for call in (b.check_job_status, b.get_job_result):
        with pytest.raises(TypeError, match="Argument 'job_id' has incorrect type"):
            call(None)


async def test_get_job_result_through_real_jobs(services, log):
    b = CirqIonQBackend(KEY, "qpu.forte-1")
    job_id = await b.submit_job_async(QuantumCircuit(2).x(1), 40)
    r = await b.get_job_result(job_id)  # no circuit: the width comes from the result
    assert (r.counts, r.total_shots) == ({"01": 40}, 40)
    # An unreadable result with no circuit to fall back on.
    b._service.get_job = lambda job_id: ScriptedJob(Obj())
    with pytest.raises(AttributeError):
        await b.get_job_result(job_id)
    assert log()[-2:] == [
        ("WARNING", f"Unexpected result format: {Obj}, using uniform distribution fallback"),
        ("ERROR", "Error fetching job result: " + raised(lambda circuit: circuit.n_qubits, None)[1]),
    ]


def test_execute_circuit_sync(services, monkeypatch, log):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        b = CirqIonQBackend(KEY)
        r = CirqIonQBackend(KEY).execute_circuit_sync(BELL, 10)
        assert r == loop.run_until_complete(b.execute_circuit(BELL, 10))
    finally:
        asyncio.set_event_loop(None)
        loop.close()
    asked = []
    monkeypatch.setattr(asyncio, "get_event_loop", lambda: asked.append(1))
    with pytest.raises(NotImplementedError, match="^Sync execution with native circuit not fully supported$"):
        CirqIonQBackend(KEY).execute_circuit_sync(cirq.Circuit(cirq.X(cirq.LineQubit(0))))
    assert asked == [1]
    assert log()[-1] == ("WARNING", "Sync execution with native circuit - may not work correctly")


async def test_execute_circuit_sync_inside_a_running_loop_is_refused(services):
    async def nothing():
        pass

    with pytest.raises(RuntimeError) as e:
        CirqIonQBackend(KEY).execute_circuit_sync(BELL, 10)
    coro = nothing()
    assert str(e.value) == raised(asyncio.get_event_loop().run_until_complete, coro)[1]
    coro.close()
    # the refused coroutine is closed, so nothing warns that it was never awaited


def test_fakes_match_the_real_signatures():
    from cirq_ionq.ionq_client import _IonQClient

    pairs = [
        (FakeService.__init__, cirq_ionq.Service.__init__),
        (FakeService.create_job, cirq_ionq.Service.create_job),
        (FakeService.get_job, cirq_ionq.Service.get_job),
        (FakeClient.get_job, _IonQClient.get_job),
        (FakeClient.get_results, _IonQClient.get_results),
        (ScriptedJob.results, cirq_ionq.Job.results),
        (ScriptedJob.status, cirq_ionq.Job.status),
        (ScriptedJob.job_id, cirq_ionq.Job.job_id),
    ]
    for fake, real in pairs:
        shape = lambda f: [(p.name, p.kind, p.default) for p in inspect.signature(f).parameters.values()]
        assert shape(fake) == shape(real), fake.__qualname__


# ------------------------------------------------------------------ capabilities, information and cost

@pytest.mark.parametrize("target, max_qubits, kind", [
    ("simulator", 29, BackendType.SIMULATOR),
    ("qpu.aria-1", 25, BackendType.QPU),
    ("qpu.forte-1", 32, BackendType.QPU),
    ("qpu.harmony", 11, BackendType.QPU),
    ("Simulator", 11, BackendType.QPU),  # case-sensitive
    ("forte-aria", 25, BackendType.QPU),  # aria is tested first
    ("simulator.forte", 29, BackendType.SIMULATOR),
])
def test_target_table(target, max_qubits, kind):
    b = CirqIonQBackend(KEY, target)
    caps = b.get_capabilities()
    assert (caps.max_qubits, caps.backend_type) == (max_qubits, kind)
    assert b._get_backend_type() is kind
    assert b.get_backend_info()["backend_type"] == kind.value


def test_capabilities_are_fixed_and_new_each_time():
    b = CirqIonQBackend(KEY)
    caps = b.get_capabilities()
    assert isinstance(caps, BackendCapabilities)
    G = GateType
    assert caps.supported_gates == [G.HADAMARD, G.PAULI_X, G.PAULI_Y, G.PAULI_Z, G.RX, G.RY, G.RZ, G.CNOT, G.CZ,
                                    G.SWAP, G.S, G.T, G.MEASURE]
    assert caps.native_gate_set == [G.RX, G.RY, G.RZ, G.CNOT]
    assert (caps.supports_mid_circuit_measurement, caps.supports_reset, caps.max_shots, caps.connectivity) == (
        False, False, 10000, None)
    again = b.get_capabilities()
    again.supported_gates.clear()
    again.native_gate_set.append(G.T)
    assert len(caps.supported_gates) == 13 and len(caps.native_gate_set) == 4


def test_backend_info(monkeypatch, log):
    b = CirqIonQBackend(KEY, "qpu.aria-1")
    info = b.get_backend_info()
    assert list(info.items()) == [("provider", "IonQ"), ("sdk", "cirq"), ("target", "qpu.aria-1"),
                                  ("version", cirq.__version__), ("backend_type", "qpu")]
    assert log() == []
    monkeypatch.setitem(sys.modules, "cirq", None)
    assert b.get_backend_info()["version"] == "unknown"
    assert b._get_version() == "unknown"
    halted = raised(importlib.import_module, "cirq")[1]
    assert log() == [("WARNING", f"Could not determine Cirq version: {halted}")] * 2


def test_version_of_a_broken_cirq(monkeypatch, log):
    b = CirqIonQBackend(KEY)
    monkeypatch.delattr(cirq, "__version__")
    assert b._get_version() == "unknown"
    missing = raised(lambda: cirq.__version__)[1]
    assert log() == [("WARNING", f"Could not determine Cirq version: {missing}")]
    monkeypatch.setattr(cirq, "__version__", None, raising=False)
    assert b._get_version() is None
    monkeypatch.setattr(cirq, "__version__", 1.7)
    with pytest.raises(TypeError):
        b.get_backend_info()


def test_backend_info_calls_the_overridable_helpers_in_order():
    order = []

    class Mine(CirqIonQBackend):
        def _get_version(self):
            order.append("version")
            return "9.9"

        def _get_backend_type(self):
            order.append("type")
            return BackendType.QPU

    info = Mine(KEY).get_backend_info()
    assert order == ["version", "type"] and (info["version"], info["backend_type"]) == ("9.9", "qpu")


def circuit_of(n_measure, n_other):
    return QuantumCircuit(2, [gate(GateType.MEASURE, [0])] * n_measure + [gate(GateType.HADAMARD, [0])] * n_other)


@pytest.mark.parametrize("target, circuit, shots, cost", [
    ("qpu.aria-1", circuit_of(1, 2), 100, 0.002),
    ("qpu.aria-1", circuit_of(0, 10), 1000, 0.1),
    ("qpu.aria-1", circuit_of(0, 12), 1000, 0.12000000000000001),
    ("qpu.aria-1", circuit_of(3, 0), 1000, 0.0),
    ("qpu.aria-1", circuit_of(0, 1), 12.9, 12 * 1e-5),
    ("Simulator", circuit_of(0, 2), 10, 0.0002),
    ("simulator", object(), 10**6, 0.0),  # the circuit is not read
])
def test_estimate_cost(target, circuit, shots, cost):
    got = CirqIonQBackend(KEY, target).estimate_cost(circuit, shots)
    assert type(got) is float and got == cost


def test_estimate_cost_errors():
    b = CirqIonQBackend(KEY, "qpu.aria-1")
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        b.estimate_cost(circuit_of(0, 1), "1000")
    with pytest.raises(TypeError):
        b.estimate_cost(circuit_of(0, 1), 10, 3)
    with pytest.raises(AttributeError):
        b.estimate_cost(object(), 10)
