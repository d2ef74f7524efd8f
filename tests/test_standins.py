"""Behaviour of the package's outside components: simulator, layers,
gradient estimators and the native-gate compiler."""

import asyncio
import copy
import json
import math

import numpy as np
import pytest

from vantor.backends.local_simulator import (
    LocalSimulatorBackend,
    circuit_unitary,
    exact_probabilities,
)
from vantor.backends.quantum_backend import QuantumCircuit
from vantor.ml.adaptive_optimizer import AdaptiveGradientOptimizer
from vantor.ml.circuit_batch_manager import CircuitBatchManager
from vantor.ml.gradients import QuantumGradientComputer
from vantor.ml.hardware_efficient_layer import HardwareEfficientQuantumLayer
from vantor.ml.native_gates import IonQNativeGateCompiler
from vantor.ml.parallel_spsa import ParallelSPSAEstimator, SubsampledSPSAEstimator
from vantor.ml.quantum_layer import QuantumLayer
from vantor.ml.spsa import SPSAGradientEstimator

LAYERS = [QuantumLayer, HardwareEfficientQuantumLayer]
WEIGHTS = np.array([1.0, -0.5, 0.25])
X = np.array([0.3, -1.1, 0.7])


def exact_z(layer, x, params):
    """<Z_i> of every qubit from the exact state vector (qubit 0 leftmost)."""
    probs = exact_probabilities(layer.circuit_for(x, params))
    n = layer.n_qubits
    bits = (np.arange(2**n)[:, None] >> np.arange(n - 1, -1, -1)) & 1
    return probs @ (1.0 - 2.0 * bits)


def finite_difference(f, theta, h=1e-5):
    grad = np.zeros_like(theta)
    for i in range(theta.size):
        e = np.zeros_like(theta)
        e[i] = h
        grad[i] = (f(theta + e) - f(theta - e)) / (2 * h)
    return grad


def make_layer(cls, seed=7):
    return cls(n_qubits=3, depth=2, backend=LocalSimulatorBackend(exact=True), seed=seed)


# simulator ---------------------------------------------------------------------

BELL_OBJECT = QuantumCircuit(2).h(0).cnot(0, 1).measure_all()
BELL_MAP = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}


@pytest.mark.parametrize(
    "circuit, expected",
    [
        (BELL_OBJECT, {"00": 0.5, "11": 0.5}),
        (BELL_MAP, {"00": 0.5, "11": 0.5}),
        (QuantumCircuit(3).h(0).cnot(0, 1).cnot(1, 2), {"000": 0.5, "111": 0.5}),
        # qubit 0 is the leftmost bit
        (QuantumCircuit(3).x(0), {"100": 1.0}),
        ({"qubits": 2, "circuit": [{"gate": "x", "target": 1}, {"gate": "swap", "targets": [0, 1]}]}, {"10": 1.0}),
        (QuantumCircuit(1).ry(0, 2 * math.pi / 3), {"0": 0.25, "1": 0.75}),
        # ms(0, 0) on |00> gives (|00> - i|11>)/sqrt(2)
        ({"qubits": 2, "circuit": [{"gate": "ms", "targets": [0, 1], "phases": [0, 0]}]}, {"00": 0.5, "11": 0.5}),
    ],
)
async def test_simulator_exact_distribution(circuit, expected):
    result = await LocalSimulatorBackend(exact=True).execute_circuit(circuit, 1000)
    assert result.probabilities == pytest.approx(expected)
    assert sum(result.counts.values()) == result.total_shots == 1000


async def test_sampled_counts_follow_seed_and_support():
    runs = [await LocalSimulatorBackend(seed=3).execute_circuit(BELL_OBJECT, 4000) for _ in range(2)]
    assert runs[0].counts == runs[1].counts
    assert set(runs[0].counts) == {"00", "11"}
    assert sum(runs[0].counts.values()) == 4000
    assert abs(runs[0].probabilities["00"] - 0.5) < 0.05


async def test_executions_interleave_on_one_loop():
    backend = LocalSimulatorBackend(seed=0)
    tasks = [asyncio.create_task(backend.execute_circuit(BELL_MAP, 10)) for _ in range(5)]
    await asyncio.sleep(0)
    # every call has started and is suspended; none ran to the end first
    assert not any(t.done() for t in tasks)
    results = await asyncio.gather(*tasks)
    assert len(results) == 5 and backend.executions == 5


@pytest.mark.parametrize("bad", [{"qubits": 1, "circuit": [{"gate": "h", "target": 1}]},
                                 {"qubits": 2, "circuit": [{"gate": "frob", "target": 0}]}])
async def test_simulator_rejects_bad_circuits(bad):
    with pytest.raises(ValueError):
        await LocalSimulatorBackend().execute_circuit(bad, 10)


# gradients ---------------------------------------------------------------------


def per_sample_functions(layer, x, weights):
    def builder(params):
        return layer.circuit_for(x, params)

    def loss(result):
        return float(weights @ layer._process_measurements(result))

    return builder, loss


@pytest.mark.parametrize("layer_cls", LAYERS)
async def test_parameter_shift_matches_finite_difference(layer_cls):
    layer = make_layer(layer_cls)
    frozen = [1, 4]
    builder, loss = per_sample_functions(layer, X, WEIGHTS)
    theta = layer.parameters.copy()

    result = await QuantumGradientComputer(layer.backend).compute_gradients(
        circuit_builder=builder, loss_function=loss, parameters=theta, frozen_indices=frozen
    )

    f = lambda p: WEIGHTS @ exact_z(layer, X, p)
    expected = finite_difference(f, theta)
    expected[frozen] = 0.0
    np.testing.assert_allclose(result.gradients, expected, atol=1e-6)
    assert np.abs(expected).max() > 0.1  # the check is not vacuous
    assert result.function_value == pytest.approx(f(theta))
    assert result.n_circuit_executions == 1 + 2 * (theta.size - len(frozen))
    np.testing.assert_array_equal(layer.parameters, theta)


@pytest.mark.parametrize("estimator_cls", [SPSAGradientEstimator, AdaptiveGradientOptimizer])
async def test_per_sample_spsa_with_one_free_parameter_is_a_central_difference(estimator_cls):
    # With a single free parameter the +-1 perturbation makes SPSA an exact
    # central difference of step c, whatever sign was drawn.
    layer = make_layer(QuantumLayer)
    free = 5
    frozen = [i for i in range(layer.n_parameters) if i != free]
    builder, loss = per_sample_functions(layer, X, WEIGHTS)
    kwargs = {"enable_adaptation": True, "max_shift_parameters": 0} if estimator_cls is AdaptiveGradientOptimizer else {}
    estimator = estimator_cls(layer.backend, c_initial=1e-4, seed=1, **kwargs)

    result = await estimator.estimate_gradient(
        circuit_builder=builder, loss_function=loss, parameters=layer.parameters,
        frozen_indices=frozen, shots=100,
    )

    f = lambda p: WEIGHTS @ exact_z(layer, X, p)
    expected = np.zeros(layer.n_parameters)
    expected[free] = finite_difference(f, layer.parameters)[free]
    np.testing.assert_allclose(result.gradients, expected, atol=1e-6)
    assert result.method == "spsa" and result.n_circuit_executions == 3


@pytest.mark.parametrize("max_shift, method", [(100, "parameter_shift"), (0, "spsa")])
async def test_adaptive_optimizer_picks_method_by_parameter_count(max_shift, method):
    layer = make_layer(QuantumLayer)
    builder, loss = per_sample_functions(layer, X, WEIGHTS)
    opt = AdaptiveGradientOptimizer(layer.backend, enable_adaptation=True, max_shift_parameters=max_shift)
    result = await opt.estimate_gradient(builder, loss, layer.parameters, [], 100)
    assert result.method == method


class _Model:
    def __init__(self, layer, output_dim):
        self.quantum_layer = layer
        self.output_dim = output_dim


def _mse(pred, target):
    return float(np.mean((np.asarray(pred) - np.asarray(target)) ** 2))


@pytest.mark.parametrize("use_manager", [False, True])
@pytest.mark.parametrize("estimator_cls", [ParallelSPSAEstimator, SubsampledSPSAEstimator])
async def test_batch_spsa_matches_gradient_of_mean_loss(estimator_cls, use_manager):
    layer = make_layer(HardwareEfficientQuantumLayer)
    free = 2
    layer.freeze_parameters(i for i in range(layer.n_parameters) if i != free)
    model = _Model(layer, output_dim=2)
    rng = np.random.default_rng(0)
    batch_x, batch_y = rng.uniform(-1, 1, (3, 3)), rng.uniform(-1, 1, (3, 2))
    manager = CircuitBatchManager(layer.backend, max_batch_size=4) if use_manager else None
    kwargs = {"subsample_size": 3} if estimator_cls is SubsampledSPSAEstimator else {}
    estimator = estimator_cls(backend=layer.backend, batch_manager=manager, c_initial=1e-4, seed=2, **kwargs)

    result = await estimator.estimate_batch_gradient(
        model=model, batch_x=batch_x, batch_y=batch_y, loss_function=_mse, shots=100
    )

    losses = lambda p: [_mse(exact_z(layer, x, p)[:2], y) for x, y in zip(batch_x, batch_y)]
    expected = np.zeros(layer.n_parameters)
    expected[free] = finite_difference(lambda p: np.mean(losses(p)), layer.parameters)[free]
    np.testing.assert_allclose(result.gradients, expected, atol=1e-6)
    assert result.function_value == pytest.approx(sum(losses(layer.parameters)))
    assert result.n_circuit_executions == 9
    if manager is not None:
        assert manager.get_stats()["total_batches"] == 3


# native-gate compiler ----------------------------------------------------------------

COMPILER_CASES = [
    BELL_MAP,
    # a half turn (one gpi pulse) after a virtual Z, between entanglers
    {"qubits": 2, "circuit": [{"gate": "rz", "target": 0, "rotation": 0.4}, {"gate": "x", "target": 0},
                              {"gate": "ms", "targets": [1, 0]}, {"gate": "x", "target": 0},
                              {"gate": "ms", "targets": [0, 1]}]},
    {"qubits": 1, "circuit": [{"gate": "rz", "target": 0, "rotation": 0.4}, {"gate": "h", "target": 0},
                              {"gate": "t", "target": 0}, {"gate": "rx", "targets": [0], "rotation": -1.3}]},
    {"qubits": 3, "circuit": [{"gate": "ry", "target": 2, "rotation": 0.9}, {"gate": "cz", "targets": [2, 0]},
                              {"gate": "p", "target": 0, "rotation": 1.7}, {"gate": "swap", "targets": [0, 1]},
                              {"gate": "x", "control": 1, "target": 2}, {"gate": "s", "target": 1}]},
    {"qubits": 2, "circuit": [{"gate": "gpi2", "target": 0, "phase": 0.1},
                              {"gate": "ms", "targets": [0, 1], "phases": [0.2, 0.7]},
                              {"gate": "rz", "target": 1, "rotation": 2.0}, {"gate": "cnot", "control": 1, "target": 0}],
     "name": "extra keys travel"},
]


@pytest.mark.parametrize("optimize", [True, False])
@pytest.mark.parametrize("circuit", COMPILER_CASES)
def test_native_compilation_is_equivalent_and_leaves_input_alone(circuit, optimize):
    before = copy.deepcopy(circuit)
    compiler = IonQNativeGateCompiler(optimize_depth=optimize, optimize_fidelity=optimize)

    compiled = compiler.compile_circuit(circuit)

    assert circuit == before
    assert {g["gate"] for g in compiled["circuit"]} <= {"gpi", "gpi2", "ms"}
    assert compiled["gateset"] == "native" and compiled["qubits"] == circuit["qubits"]
    assert all(compiled[k] == v for k, v in circuit.items() if k not in ("qubits", "circuit"))
    # Equal up to Z rotations just before measurement: W = U_native U^dagger is diagonal.
    w = circuit_unitary(compiled) @ circuit_unitary(circuit).conj().T
    np.testing.assert_allclose(w - np.diag(np.diag(w)), 0.0, atol=1e-9)
    np.testing.assert_allclose(np.abs(np.diag(w)), 1.0, atol=1e-9)


def test_native_compiler_statistics_and_merging():
    compiler = IonQNativeGateCompiler(optimize_depth=True, optimize_fidelity=True)
    # rx(a) rx(-a) merges to the identity, rz costs no pulse
    out = compiler.compile_circuit({"qubits": 1, "circuit": [
        {"gate": "rx", "target": 0, "rotation": 0.8}, {"gate": "rx", "target": 0, "rotation": -0.8},
        {"gate": "rz", "target": 0, "rotation": 0.3}]})
    assert out["circuit"] == []
    compiler.compile_circuit(BELL_MAP)
    stats = compiler.get_stats()
    assert type(stats) is dict
    assert stats["total_gates_compiled"] == 5
    assert stats["total_gates_reduced"] > 0 and 0.0 < stats["avg_reduction_pct"] <= 100.0
    with pytest.raises(ValueError):
        compiler.compile_circuit({"qubits": 1, "circuit": [{"gate": "toffoli", "target": 0}]})


# layers ------------------------------------------------------------------------------


@pytest.mark.parametrize("layer_cls", LAYERS)
async def test_layer_forward_and_state_round_trip(layer_cls):
    layer = make_layer(layer_cls, seed=11)
    layer.freeze_parameters([0, 3])
    out = await layer.forward(X, 1000)
    np.testing.assert_allclose(out, exact_z(layer, X, layer.parameters), atol=1e-12)

    # the checkpoint writer stores arrays as lists inside JSON
    state = json.loads(json.dumps(layer.save_state(), default=lambda a: a.tolist()))
    other = make_layer(layer_cls, seed=99)
    assert not np.allclose(other.parameters, layer.parameters)
    other.load_state(state)

    np.testing.assert_array_equal(other.parameters, layer.parameters)
    assert other._frozen_params == [0, 3]
    np.testing.assert_allclose(await other.forward(X, 1000), out, atol=1e-12)

    # saved state and installed vectors are copies, not views of live arrays
    snapshot = layer.save_state()
    layer.parameters += 0.25
    new_params = layer.parameters + 0.25
    layer.update_parameters(new_params)
    new_params[:] = 0.0
    np.testing.assert_array_equal(snapshot["parameters"], other.parameters)
    np.testing.assert_allclose(layer.parameters, other.parameters + 0.5)
    assert not np.allclose(await layer.forward(X, 1000), out)


def test_layer_rejects_state_of_another_shape():
    small = QuantumLayer(n_qubits=2, depth=1, seed=0)
    with pytest.raises(ValueError):
        small.load_state(make_layer(HardwareEfficientQuantumLayer).save_state())
