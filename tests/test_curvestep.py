"""Curvestep: shift-rule gradients, the cached metric matrix and natural-gradient steps."""
import asyncio
import hashlib
import inspect
import logging
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support.interp import float_error, int_error, like, raised
from vantor.backends.local_simulator import LocalSimulatorBackend, statevector
from vantor.backends.quantum_backend import QuantumBackend
from vantor.ml import curvestep
from vantor.ml.curvestep import Curvestep, QFIMResult
from vantor.ml.gradients import GradientResult

LOGGER = "vantor.ml.curvestep"
P3 = np.array([0.5, -1.0, -2.0])


class Backend:
    """Records every run; each run passes the loop a few times, so that runs
    started together overlap. `fail` maps a circuit's "id" to the error it raises
    and to how many loop passes it waits before raising."""

    def __init__(self, passes=3, fail=None):
        self.passes = passes
        self.fail = fail or {}
        self.calls = []
        self.in_flight = 0
        self.peak = 0
        self.finished = []

    async def execute_circuit(self, *args, **kwargs):
        assert len(args) == 2 and not kwargs
        circuit, shots = args
        self.calls.append((circuit, shots))
        self.in_flight += 1
        self.peak = max(self.peak, self.in_flight)
        try:
            ident = circuit.get("id") if isinstance(circuit, dict) else None
            if ident in self.fail:
                error, wait = self.fail[ident]
                for _ in range(wait):
                    await asyncio.sleep(0)
                raise error
            for _ in range(self.passes):
                await asyncio.sleep(0)
            self.finished.append(ident)
            return {"counts": {}}
        finally:
            self.in_flight -= 1


def ansatz(p):
    """One RY per qubit, then a CNOT chain: a circuit map for the local simulator."""
    n = len(p)
    gates = [{"gate": "ry", "target": i, "rotation": float(x)} for i, x in enumerate(p)]
    gates += [{"gate": "cnot", "control": i, "target": i + 1} for i in range(n - 1)]
    return {"qubits": n, "circuit": gates}


def z0(p):
    """<Z> of qubit 0 after the ansatz, exactly."""
    probs = np.abs(statevector(ansatz(p))) ** 2
    n = len(p)
    signs = np.array([1.0 if format(k, f"0{n}b")[0] == "0" else -1.0 for k in range(2**n)])
    return float(probs @ signs)


def cos_sum(p):
    return float(np.sum(np.cos(p)))


def metric(p):
    """The metric matrix as numpy builds it from the formula."""
    n = len(p)
    f = np.zeros((n, n))
    for i in range(n):
        f[i, i] = 1.0 + abs(p[i]) * 0.1
        for j in range(i + 1, n):
            f[i, j] = f[j, i] = np.exp(-abs(i - j) / n) * 0.1
    return f


def shift_gradient(loss, p, delta=math.pi / 2):
    g = np.zeros(len(p))
    for i in range(len(p)):
        e = np.zeros(len(p))
        e[i] = delta
        g[i] = (loss(p + e) - loss(p - e)) / (2 * delta)
    return g


def run(coro):
    return asyncio.run(coro)


def named(name):
    """A circuit function of the given __name__ (its circuits carry no id)."""
    def circuit(p):
        return {"qubits": len(p), "circuit": []}
    circuit.__name__ = name
    return circuit


class Nameless:
    """A circuit function without a __name__."""

    def __call__(self, p):
        return {"qubits": 1, "circuit": []}


# ------------------------------------------------------------------ surface


def test_module_surface():
    assert [(f.name, f.type) for f in QFIMResult.__dataclass_fields__.values()] == [
        ("qfim", "np.ndarray"), ("computation_time_ms", "float"), ("n_circuit_executions", "int"),
        ("cache_hit", "bool")]
    r = QFIMResult(qfim=np.eye(1), computation_time_ms=1.5, n_circuit_executions=1)
    assert r.cache_hit is False
    assert str(inspect.signature(Curvestep)) == (
        "(backend: vantor.backends.quantum_backend.QuantumBackend, regularization: float = 0.01, "
        "cache_size: int = 100, parameter_shift_delta: float = 1.5707963267948966, "
        "use_qfim_cache: bool = True) -> None")
    assert inspect.signature(Curvestep).parameters["parameter_shift_delta"].default == np.pi / 2
    sig = inspect.signature(Curvestep.estimate_natural_gradient)
    assert list(sig.parameters) == ["self", "circuit_fn", "parameters", "loss_fn", "shots", "batch_x", "batch_y"]
    assert [p.default for p in list(sig.parameters.values())[4:]] == [1000, None, None]
    assert sig.return_annotation is GradientResult
    for name in ("estimate_natural_gradient", "_parameter_shift_gradient", "_evaluate_loss", "_compute_qfim"):
        assert inspect.iscoroutinefunction(getattr(Curvestep, name)), name
    for name in ("_invert_qfim", "_get_cache_key", "get_statistics", "clear_cache"):
        assert not inspect.iscoroutinefunction(getattr(Curvestep, name)), name
        assert getattr(Curvestep, name).__doc__
    assert "approximation" in Curvestep.__doc__
    assert curvestep.QuantumBackend is QuantumBackend and curvestep.GradientResult is GradientResult
    assert curvestep.logger.name == LOGGER


@pytest.mark.parametrize("missing", ["vantor.ml.gradients", "vantor.backends.quantum_backend"])
def test_module_does_not_load_without_its_package_modules(missing):
    code = textwrap.dedent(f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import vantor.ml.curvestep
        except ImportError as e:
            print("ImportError", e.name)
        else:
            print("loaded")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["ImportError", missing]


# ------------------------------------------------------------------ constructor


@pytest.mark.parametrize("kwargs, fields, line", [
    ({}, (0.01, 100, np.pi / 2, True), "regularization=0.01, cache_size=100"),
    ({"regularization": 1, "cache_size": 2.9, "parameter_shift_delta": 1, "use_qfim_cache": []},
     (1.0, 2, 1.0, False), "regularization=1.0, cache_size=2"),
    ({"cache_size": True, "use_qfim_cache": "yes"}, (0.01, 1, np.pi / 2, True), "regularization=0.01, cache_size=1"),
    ({"regularization": np.float32(0.5), "cache_size": -2.7}, (0.5, -2, np.pi / 2, True),
     "regularization=0.5, cache_size=-2"),
])
def test_constructor_fields_and_log(logs, kwargs, fields, line):
    backend = object()
    cs = Curvestep(backend, **kwargs)
    assert cs.backend is backend
    got = (cs.regularization, cs.cache_size, cs.parameter_shift_delta, cs.use_qfim_cache)
    assert got == fields
    assert [type(v) for v in got] == [float, int, float, bool]
    assert (cs.qfim_cache, cs.cache_hits, cs.cache_misses) == ({}, 0, 0)
    assert list(vars(cs)) == ["backend", "regularization", "cache_size", "parameter_shift_delta",
                              "use_qfim_cache", "qfim_cache", "cache_hits", "cache_misses"]
    assert logs(logging.INFO) == ["Initialized curvestep: " + line]


INIT = like(Curvestep, "Curvestep.__init__")


@pytest.mark.parametrize("kwargs, error, text", [
    ({"cache_size": "2"}, TypeError, "Argument 'cache_size' has incorrect type (expected int, got str)"),
    ({"cache_size": None}, TypeError, "Argument 'cache_size' has incorrect type (expected int, got NoneType)"),
    ({"cache_size": float("nan")}, ValueError, int_error(float("nan"))),
    ({"cache_size": float("inf")}, OverflowError, int_error(float("inf"))),
    ({"regularization": "0.1"}, TypeError, float_error("0.1")),
    ({"parameter_shift_delta": None}, TypeError, float_error(None)),
    ({"bogus": 1}, TypeError, raised(INIT, None, bogus=1)[1]),
])
def test_constructor_refusals(logs, kwargs, error, text):
    with pytest.raises(error) as e:
        Curvestep(None, **kwargs)
    assert str(e.value) == text
    assert logs() == []
    with pytest.raises(TypeError) as e:
        Curvestep()
    assert str(e.value) == raised(INIT)[1]


# ------------------------------------------------------------------ arguments of the operations


@pytest.mark.parametrize("method, args", [
    ("estimate_natural_gradient", (named("f"), P3, cos_sum)),
    ("_parameter_shift_gradient", (named("f"), P3, cos_sum)),
    ("_evaluate_loss", (named("f"), P3, cos_sum)),
    ("_compute_qfim", (named("f"), P3)),
])
def test_shots_checked_when_called(method, args):
    backend = Backend()
    cs = Curvestep(backend)
    fn = getattr(cs, method)
    # refused in the call itself: no coroutine exists to be left unawaited
    with pytest.raises(TypeError, match=r"^Argument 'shots' has incorrect type \(expected int, got str\)$"):
        fn(*args, "10")
    with pytest.raises(TypeError, match=r"got list\)$"):
        fn(*args, shots=[1])
    ref = like(fn, f"Curvestep.{method}")
    for wrong_args, wrong_kwargs in [(args, {"shot": 1}), (args[:-1], {})]:
        with pytest.raises(TypeError) as e:
            fn(*wrong_args, **wrong_kwargs)
        assert str(e.value) == raised(ref, *wrong_args, **wrong_kwargs)[1]
    assert backend.calls == [] and cs.cache_misses == 0
    # a float is cut toward zero and the backend gets the integer
    run(fn(*args, 3.9))
    assert {s for _, s in backend.calls} <= {3} and all(type(s) is int for _, s in backend.calls)


# ------------------------------------------------------------------ gradient


def test_shift_rule_with_the_default_shift_divides_by_pi():
    backend = Backend()
    cs = Curvestep(backend)
    p = np.array([0.3, -1.2, 2.0])
    grad, count = run(cs._parameter_shift_gradient(named("f"), p, cos_sum, 100))
    assert count == 6 and type(count) is int
    assert grad.dtype == np.float64 and grad.shape == (3,)
    # (cos(t + pi/2) - cos(t - pi/2)) / pi
    np.testing.assert_allclose(grad, -2.0 * np.sin(p) / np.pi, rtol=1e-14, atol=1e-15)
    assert len(backend.calls) == 6 and {s for _, s in backend.calls} == {100}


def test_small_shift_matches_the_derivative_and_finite_differences():
    def loss(p):
        return p[0] ** 3 + p[0] * p[1] - 2.0 * p[2] ** 2

    p = np.array([0.7, -1.3, 0.4])
    cs = Curvestep(Backend(passes=0), parameter_shift_delta=1e-4)
    grad, _ = run(cs._parameter_shift_gradient(named("f"), p, loss, 1))
    exact = np.array([3 * p[0] ** 2 + p[1], p[0], -4.0 * p[2]])
    np.testing.assert_allclose(grad, exact, rtol=1e-7)
    np.testing.assert_allclose(grad, shift_gradient(loss, p, 1e-4), rtol=1e-12)


def test_evaluations_take_shifted_copies_in_task_order():
    seen = []
    p = np.array([1.0, 2.0])
    before = p.copy()

    def circuit_fn(v):
        seen.append(v)
        return {"qubits": 2, "circuit": []}

    cs = Curvestep(Backend(), parameter_shift_delta=0.25)
    run(cs._parameter_shift_gradient(circuit_fn, p, cos_sum, 5))
    assert [list(v) for v in seen] == [[1.25, 2.0], [0.75, 2.0], [1.0, 2.25], [1.0, 1.75]]
    assert all(v is not p for v in seen) and len({id(v) for v in seen}) == 4
    assert np.array_equal(p, before)


def test_evaluation_runs_the_circuit_and_returns_the_loss_unchanged():
    backend = Backend()
    cs = Curvestep(backend)
    marker = object()
    circuit = {"qubits": 1, "circuit": []}
    p = np.array([0.1])
    got = run(cs._evaluate_loss(lambda v: circuit, p, lambda v: marker, 7))
    assert got is marker
    assert backend.calls == [(circuit, 7)] and backend.calls[0][0] is circuit


def test_losses_of_other_number_types_are_stored_as_doubles():
    cs = Curvestep(Backend(passes=0), parameter_shift_delta=0.5)
    grad, _ = run(cs._parameter_shift_gradient(named("f"), np.array([1.0, 2.0]), lambda v: int(v[0] * 4), 1))
    assert grad.dtype == np.float64 and list(grad) == [(6 - 2) / 1.0, 0.0]
    with pytest.raises(TypeError) as e:
        run(cs._parameter_shift_gradient(named("f"), np.array([1.0]), lambda v: "x", 1))
    assert str(e.value) == raised(lambda plus, minus: plus - minus, "x", "x")[1]


# ------------------------------------------------------------------ concurrency


def test_all_evaluations_are_in_flight_at_once():
    backend = Backend(passes=5)
    cs = Curvestep(backend)
    run(cs.estimate_natural_gradient(named("f"), np.arange(4.0), cos_sum))
    assert len(backend.calls) == 8 and backend.peak == 8


def test_every_evaluation_exists_before_any_starts():
    events = []

    class Watched(Curvestep):
        def _evaluate_loss(self, circuit_fn, parameters, loss_fn, shots):
            events.append(("create", list(parameters)))
            inner = super()._evaluate_loss(circuit_fn, parameters, loss_fn, shots)

            async def evaluation():
                events.append(("start", list(parameters)))
                return await inner

            return evaluation()

    cs = Watched(Backend(), parameter_shift_delta=1.0)
    result = run(cs.estimate_natural_gradient(named("f"), np.array([0.0, 10.0]), cos_sum))
    assert events[:4] == [("create", [1.0, 10.0]), ("create", [-1.0, 10.0]),
                                        ("create", [0.0, 11.0]), ("create", [0.0, 9.0])]
    assert sorted(e[0] for e in events[4:]) == ["start"] * 4
    assert result.n_circuit_executions == 6


class Boom(Exception):
    pass


def test_first_failure_fails_the_call_and_the_others_run_on():
    # Circuits carry the index of their evaluation: plus 0, minus 0, plus 1, ...
    order = iter(range(100))

    def circuit_fn(v):
        return {"id": next(order), "qubits": 1, "circuit": []}

    late, first = Boom("late"), Boom("first")
    # evaluation 0 fails late, evaluation 3 first
    backend = Backend(passes=6, fail={0: (late, 4), 3: (first, 0)})
    cs = Curvestep(backend)
    reported = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reported.append(ctx))
        with pytest.raises(Boom) as e:
            await cs.estimate_natural_gradient(circuit_fn, np.zeros(3), cos_sum)
        assert e.value is first
        for _ in range(20):
            await asyncio.sleep(0)

    run(main())
    # not cancelled: every other evaluation finished
    assert sorted(backend.finished) == [1, 2, 4, 5]
    assert reported == []
    assert cs.get_statistics() == {"cache_size": 0, "cache_hits": 0, "cache_misses": 0,
                                   "cache_hit_rate": 0.0, "regularization": 0.01}


def test_two_steps_at_once_on_one_object():
    backend = Backend()
    cs = Curvestep(backend)
    p, q = np.array([0.2, 0.4]), np.array([1.0, -1.0])

    async def main():
        return await asyncio.gather(cs.estimate_natural_gradient(named("f"), p, cos_sum),
                                    cs.estimate_natural_gradient(named("f"), q, cos_sum))

    a, b = run(main())
    assert (cs.cache_hits, cs.cache_misses) == (1, 1)
    assert sorted([a.n_circuit_executions, b.n_circuit_executions]) == [4, 6]
    assert len(backend.calls) == 8


# ------------------------------------------------------------------ the whole step


def test_natural_gradient_on_the_local_simulator(logs):
    backend = LocalSimulatorBackend(exact=True)
    cs = Curvestep(backend)
    p = np.array([0.4, -0.9, 1.3])
    r = run(cs.estimate_natural_gradient(ansatz, p, z0, shots=200))
    assert type(r) is GradientResult
    grad = shift_gradient(z0, p)
    # the loss is trigonometric of degree one in each angle: the shift rule gives
    # the derivative times 2/pi, which finite differences confirm
    h = 1e-6
    fd = np.array([(z0(p + h * e) - z0(p - h * e)) / (2 * h) for e in np.eye(3)])
    np.testing.assert_allclose(grad * np.pi / 2, fd, atol=1e-8)
    expected = np.linalg.inv(metric(p) + 0.01 * np.eye(3)) @ grad
    np.testing.assert_allclose(r.gradients, expected, rtol=1e-12, atol=1e-15)
    assert r.function_value == z0(p)
    assert r.n_circuit_executions == 9 and type(r.n_circuit_executions) is int
    assert isinstance(r.computation_time_ms, float) and r.computation_time_ms >= 0.0
    assert backend.executions == 6
    # next step, other values, same function and size: the first matrix again
    q = np.array([-0.2, 0.5, 2.2])
    r2 = run(cs.estimate_natural_gradient(ansatz, q, z0, shots=200))
    np.testing.assert_allclose(r2.gradients, np.linalg.inv(metric(p) + 0.01 * np.eye(3)) @ shift_gradient(z0, q),
                               rtol=1e-12, atol=1e-15)
    assert r2.n_circuit_executions == 6 and backend.executions == 12
    assert cs.get_statistics()["cache_hit_rate"] == 0.5


def test_batch_arguments_change_nothing():
    p = np.array([0.3, 0.6])
    a = run(Curvestep(Backend()).estimate_natural_gradient(named("f"), p, cos_sum, 10))
    b = run(Curvestep(Backend()).estimate_natural_gradient(named("f"), p, cos_sum, 10, batch_x=[[1, 2]],
                                                           batch_y=object()))
    assert np.array_equal(a.gradients, b.gradients)
    assert (a.function_value, a.n_circuit_executions) == (b.function_value, b.n_circuit_executions)


def test_empty_parameter_vector(logs):
    backend = Backend()
    calls = []
    cs = Curvestep(backend)
    r = run(cs.estimate_natural_gradient(lambda v: calls.append(v), np.zeros(0), lambda v: 1.5))
    assert r.gradients.shape == (0,) and r.n_circuit_executions == 0 and r.function_value == 1.5
    assert backend.calls == [] and calls == []
    rec = next(iter(cs.qfim_cache.values()))
    assert rec.qfim.shape == (0, 0) and rec.n_circuit_executions == 0


def test_log_lines_and_times_from_the_wall_clock(logs, monkeypatch):
    clock = iter([100.0, 200.0, 200.5, 101.0])
    monkeypatch.setattr("time.time", lambda: next(clock))
    cs = Curvestep(Backend())
    r = run(cs.estimate_natural_gradient(named("f"), P3, cos_sum, shots=2.9))
    assert r.computation_time_ms == 1000.0
    assert cs.qfim_cache[cs._get_cache_key(named("f"), P3)].computation_time_ms == 500.0
    assert logs(logging.DEBUG) == [
        "Computing natural gradient for 3 parameters (shots=2)",
        "QFIM computed: 3\u00d73 matrix, 3 executions, 500.00ms",
        "Natural gradient computed: 9 circuit executions, 1000.00ms, QFIM cache_hit=False",
    ]
    clock = iter([7.0, 7.00125])
    key = cs._get_cache_key(named("f"), P3)
    run(cs.estimate_natural_gradient(named("f"), P3 + 1, cos_sum))
    assert logs(logging.DEBUG)[3:] == [
        "Computing natural gradient for 3 parameters (shots=1000)",
        f"QFIM cache hit (key={key[:8]}...)",
        f"Natural gradient computed: 6 circuit executions, {(7.00125 - 7.0) * 1000:.2f}ms, QFIM cache_hit=True",
    ]
    assert logs(logging.WARNING) == []


def test_names_are_found_when_used(monkeypatch):
    made = []

    class Record:
        def __init__(self, **kw):
            made.append(kw)

    monkeypatch.setattr(curvestep, "GradientResult", Record)
    r = run(Curvestep(Backend()).estimate_natural_gradient(named("f"), P3, cos_sum))
    assert type(r) is Record
    assert list(made[0]) == ["gradients", "function_value", "n_circuit_executions", "computation_time_ms"]

    digests = []
    real = hashlib.md5

    def md5(data):
        digests.append(data)
        return real(data)

    monkeypatch.setattr(hashlib, "md5", md5)
    Curvestep(None)._get_cache_key(named("ansatz"), P3)
    assert digests == [b"ansatz_3"]


def test_overrides_are_honoured():
    class Plain(Curvestep):
        async def _compute_qfim(self, circuit_fn, parameters, shots):
            return QFIMResult(qfim=np.eye(len(parameters)) * 2.0, computation_time_ms=0.0,
                              n_circuit_executions=5, cache_hit=False)

        def _invert_qfim(self, qfim):
            return np.linalg.inv(qfim)

    p = np.array([0.3, 0.9])
    r = run(Plain(Backend()).estimate_natural_gradient(named("f"), p, cos_sum))
    np.testing.assert_allclose(r.gradients, shift_gradient(cos_sum, p) / 2.0, rtol=1e-14)
    assert r.n_circuit_executions == 4 + 5

    class Odd(Curvestep):
        async def _parameter_shift_gradient(self, circuit_fn, parameters, loss_fn, shots):
            return 7

    def unpack(pair):
        gradient, executions = pair

    with pytest.raises(TypeError) as e:
        run(Odd(Backend()).estimate_natural_gradient(named("f"), p, cos_sum))
    assert str(e.value) == raised(unpack, 7)[1]


def test_final_loss_failure_comes_after_the_matrix_step():
    p = np.array([0.5, 0.5])

    def loss(v):
        if np.array_equal(v, p):
            raise Boom("value")
        return 0.0

    backend = Backend()
    cs = Curvestep(backend)
    with pytest.raises(Boom, match="value"):
        run(cs.estimate_natural_gradient(named("f"), p, loss))
    assert len(backend.calls) == 4 and cs.cache_misses == 1 and len(cs.qfim_cache) == 1


# ------------------------------------------------------------------ metric matrix


@pytest.mark.parametrize("params, expected", [
    ([], np.zeros((0, 0))),
    ([-0.7], [[1.0 + 0.1 * 0.7]]),
    ([0.5, -1.0, -2.0], [[1.05, 0.0716531, 0.0513417], [0.0716531, 1.1, 0.0716531], [0.0513417, 0.0716531, 1.2]]),
])
def test_metric_values(params, expected):
    cs = Curvestep(None, use_qfim_cache=False)
    rec = run(cs._compute_qfim(named("f"), np.array(params, dtype=float), 1))
    assert type(rec) is QFIMResult and rec.cache_hit is False
    assert rec.n_circuit_executions == len(params) and type(rec.computation_time_ms) is float
    assert rec.qfim.dtype == np.float64 and rec.qfim.shape == (len(params),) * 2
    np.testing.assert_allclose(rec.qfim, np.array(expected).reshape(rec.qfim.shape), atol=5e-8)


def test_metric_equals_numpys_to_the_bit():
    rng = np.random.default_rng(3)
    cs = Curvestep(None, use_qfim_cache=False)
    for n in (2, 5, 17, 40):
        p = rng.normal(size=n)
        assert np.array_equal(run(cs._compute_qfim(named("f"), p, 1)).qfim, metric(p))
    # a plain list of numbers serves as well
    assert np.array_equal(run(cs._compute_qfim(named("f"), [1, -2], 1)).qfim, metric([1, -2]))


# ------------------------------------------------------------------ cache


def test_cache_key():
    cs = Curvestep(None)
    key = cs._get_cache_key(named("ansatz"), P3)
    assert key == hashlib.md5(b"ansatz_3").hexdigest()
    assert cs._get_cache_key(named("ansatz"), np.array([9.0, 9.0, 9.0])) == key
    assert cs._get_cache_key(named("ansatz\u00e9"), [0] * 12) == hashlib.md5("ansatz\u00e9_12".encode()).hexdigest()

    class Fn:
        __name__ = 7

    assert cs._get_cache_key(Fn(), P3) == hashlib.md5(b"7_3").hexdigest()
    with pytest.raises(UnicodeEncodeError):
        cs._get_cache_key(named("a\ud800"), P3)
    with pytest.raises(AttributeError) as e:
        cs._get_cache_key(object(), P3)
    assert str(e.value) == raised(lambda fn: fn.__name__, object())[1]


def test_hit_returns_a_copy_and_a_build_returns_the_stored_record():
    cs = Curvestep(None)
    built = run(cs._compute_qfim(named("f"), P3, 1))
    key = cs._get_cache_key(named("f"), P3)
    assert cs.qfim_cache[key] is built and list(cs.qfim_cache) == [key]
    hit = run(cs._compute_qfim(named("f"), np.array([5.0, 5.0, 5.0]), 1))
    assert (hit.cache_hit, hit.n_circuit_executions, hit.computation_time_ms) == (True, 0, 0.0)
    assert np.array_equal(hit.qfim, built.qfim) and hit.qfim is not built.qfim
    hit.qfim[0, 0] = 99.0
    assert built.qfim[0, 0] == 1.05 and cs.qfim_cache[key] is built
    assert (cs.cache_hits, cs.cache_misses) == (1, 1)


def step(cs, name, n=2):
    return run(cs.estimate_natural_gradient(named(name), np.ones(n), cos_sum))


def test_first_in_first_out_eviction():
    cs = Curvestep(Backend(passes=0), cache_size=2)
    key = {name: cs._get_cache_key(named(name), np.ones(2)) for name in "fgh"}
    step(cs, "f")
    step(cs, "g")
    assert step(cs, "f").n_circuit_executions == 4  # a hit, which moves nothing
    step(cs, "h")
    assert list(cs.qfim_cache) == [key["g"], key["h"]]
    assert step(cs, "f").n_circuit_executions == 6  # evicted: a miss again
    assert list(cs.qfim_cache) == [key["h"], key["f"]]
    assert cs.get_statistics()["cache_size"] == 2
    assert (cs.cache_hits, cs.cache_misses) == (1, 4)


@pytest.mark.parametrize("size", [0, -3])
def test_cache_of_size_zero_or_below_keeps_nothing(size):
    cs = Curvestep(Backend(passes=0), cache_size=size)
    for _ in range(3):
        assert step(cs, "f").n_circuit_executions == 6
    assert cs.get_statistics() == {"cache_size": 0, "cache_hits": 0, "cache_misses": 3,
                                   "cache_hit_rate": 0.0, "regularization": 0.01}


def test_cache_off():
    cs = Curvestep(Backend(passes=0), use_qfim_cache=False)
    # the name is never read with the cache off
    for _ in range(2):
        r = run(cs.estimate_natural_gradient(Nameless(), np.ones(3), cos_sum))
        assert r.n_circuit_executions == 9
    assert (cs.qfim_cache, cs.cache_hits, cs.cache_misses) == ({}, 0, 0)


def test_a_nameless_function_fails_the_matrix_step_after_the_evaluations():
    backend = Backend()
    cs = Curvestep(backend)
    with pytest.raises(AttributeError):
        run(cs.estimate_natural_gradient(Nameless(), np.ones(2), cos_sum))
    assert len(backend.calls) == 4 and (cs.cache_hits, cs.cache_misses) == (0, 0)


def test_statistics_and_clear(logs):
    cs = Curvestep(Backend(passes=0), regularization=0.2)
    stats = cs.get_statistics()
    assert list(stats) == ["cache_size", "cache_hits", "cache_misses", "cache_hit_rate", "regularization"]
    assert stats == {"cache_size": 0, "cache_hits": 0, "cache_misses": 0, "cache_hit_rate": 0.0,
                     "regularization": 0.2}
    step(cs, "f")
    step(cs, "f")
    step(cs, "g", 3)
    assert cs.get_statistics() == {"cache_size": 2, "cache_hits": 1, "cache_misses": 2,
                                   "cache_hit_rate": 1 / 3, "regularization": 0.2}
    assert cs.get_statistics() is not cs.get_statistics()
    cache = cs.qfim_cache
    before = len(logs())
    assert cs.clear_cache() is None
    assert len(logs()) == before
    assert cs.qfim_cache is cache and cache == {}
    assert (cs.cache_hits, cs.cache_misses, cs.regularization, cs.cache_size) == (0, 0, 0.2, 100)
    assert step(cs, "f").n_circuit_executions == 6
    assert cs.get_statistics()["cache_misses"] == 1


def test_fields_are_read_at_each_use():
    backend = Backend(passes=0)
    cs = Curvestep(backend)
    cs.parameter_shift_delta = 0.5
    grad, _ = run(cs._parameter_shift_gradient(named("f"), np.array([0.0]), lambda v: v[0] ** 2 + v[0], 1))
    assert grad[0] == pytest.approx(1.0)
    cs.regularization = 0.5
    np.testing.assert_allclose(cs._invert_qfim(np.eye(2)), np.eye(2) / 1.5)
    assert cs.get_statistics()["regularization"] == 0.5
    other = Backend(passes=0)
    cs.backend = other
    step(cs, "f")
    assert len(other.calls) == 4 and len(backend.calls) == 2
    cs.cache_size = 0
    step(cs, "g")
    assert len(cs.qfim_cache) == 1
    cs.qfim_cache = {}
    cs.use_qfim_cache = 0
    step(cs, "f")
    assert cs.qfim_cache == {} and cs.cache_misses == 2


# ------------------------------------------------------------------ inverse


def test_inverse_of_the_regularised_matrix(logs):
    cs = Curvestep(None, regularization=0.3)
    q = metric(P3)
    assert np.array_equal(cs._invert_qfim(q), np.linalg.inv(q + 0.3 * np.eye(3)))
    assert logs(logging.WARNING) == []


def test_singular_matrix_falls_back_to_the_pseudo_inverse_of_the_regularised_one(logs):
    cs = Curvestep(None, regularization=0.25)
    q = np.ones((2, 2)) - 0.25 * np.eye(2)  # q + 0.25 I is all ones: singular
    got = cs._invert_qfim(q)
    np.testing.assert_allclose(got, np.linalg.pinv(np.ones((2, 2))))
    np.testing.assert_allclose(got, np.full((2, 2), 0.25))
    assert not np.allclose(got, np.linalg.pinv(q))
    assert logs(logging.WARNING) == ["QFIM inversion failed, using pseudo-inverse"]


def test_a_step_through_a_singular_matrix(logs):
    # one parameter at 0: the metric is [[1.0]], and regularization -1 makes it zero
    cs = Curvestep(Backend(), regularization=-1.0)
    r = run(cs.estimate_natural_gradient(named("f"), np.zeros(1), lambda v: float(v[0])))
    assert list(r.gradients) == [0.0]
    assert logs(logging.WARNING) == ["QFIM inversion failed, using pseudo-inverse"]


def test_other_inversion_failures_propagate(logs, monkeypatch):
    cs = Curvestep(None)

    def broken(m):
        raise RuntimeError("inv")

    monkeypatch.setattr(np.linalg, "inv", broken)
    with pytest.raises(RuntimeError, match="inv"):
        cs._invert_qfim(np.eye(2))
    monkeypatch.undo()

    def failing_pinv(m):
        raise ValueError("pinv")

    monkeypatch.setattr(np.linalg, "pinv", failing_pinv)
    with pytest.raises(ValueError, match="pinv") as e:
        cs._invert_qfim(-0.01 * np.eye(2))
    # raised while the inversion's error was being handled
    assert isinstance(e.value.__context__, np.linalg.LinAlgError)
    assert logs(logging.WARNING) == ["QFIM inversion failed, using pseudo-inverse"]
    # a mismatched shape is no singular matrix
    with pytest.raises(ValueError) as e:
        cs._invert_qfim(np.ones((2, 3)))
    assert str(e.value) == raised(lambda q: q + cs.regularization * np.eye(len(q)), np.ones((2, 3)))[1]
