"""Trainer set-up: module load, configuration records, model, component
choice, optimiser state and the three optimiser steps."""

import asyncio
import dataclasses
import json
import logging
import subprocess
import sys
import textwrap
import types

import weakref

import numpy as np
import pytest

from support.interp import raised
from vantor.ml import fitloop
from vantor.ml.fitloop import Fitloop, QuantumModel, TrainingConfig, TrainingMetrics

LOGGER = "vantor.ml.fitloop"


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# ----------------------------------------------------------------- module load

LOAD_SCRIPT = r"""
import importlib.abc, json, logging, sys, types

messages = []
class Grab(logging.Handler):
    def emit(self, record):
        if record.name == "vantor.ml.fitloop":
            messages.append([record.levelname, record.getMessage()])
logging.getLogger().addHandler(Grab())
logging.getLogger().setLevel(logging.DEBUG)

def fake(name, *classes):
    mod = types.ModuleType(name)
    for c in classes:
        setattr(mod, c, type(c, (), {}))
    sys.modules[name] = mod

class Explode(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def __init__(self, target, exc):
        self.target, self.exc = target, exc
    def find_spec(self, name, path=None, target=None):
        if name == self.target:
            import importlib.util
            return importlib.util.spec_from_loader(name, self)
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        raise self.exc

V34 = {"vantor.ml.lotrunner": ["Lotrunner"], "vantor.ml.jobfan": ["Jobfan"],
       "vantor.ml.native_gates": ["IonQNativeGateCompiler"], "vantor.ml.shapememo": ["Shapememo"]}
V35 = {"vantor.ml.spreadrun": ["Spreadrun", "BackendConfig"], "vantor.ml.depthshaper": ["Depthshaper"],
       "vantor.ml.shot_allocator": ["AdaptiveShotAllocator"], "vantor.ml.curvestep": ["Curvestep"]}
for name, classes in {**V34, **V35}.items():
    fake(name, *classes)

SETUP

try:
    import vantor.ml.fitloop as f
except BaseException as e:
    print(json.dumps({"error": type(e).__name__, "text": str(e), "messages": messages}))
else:
    print(json.dumps({"v34": f.V3_4_AVAILABLE, "v35": f.V3_5_AVAILABLE, "messages": messages,
                      "lotrunner_bound": hasattr(f, "Lotrunner"),
                      "curvestep_bound": hasattr(f, "Curvestep")}))
"""

W34 = ["WARNING", "v3.4 components not available, using v3.3.1 fallback"]
W35 = ["WARNING", "v3.5 components not available, using v3.4 fallback"]


def load_variant(setup):
    script = LOAD_SCRIPT.replace("SETUP", textwrap.dedent(setup))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "setup, expected",
    [
        ("", {"v34": True, "v35": True, "messages": []}),
        # a member missing: that group's flag and warning only, the other group still tried
        ('sys.modules["vantor.ml.jobfan"] = None',
         {"v34": False, "v35": True, "messages": [W34]}),
        ('del sys.modules["vantor.ml.curvestep"]; sys.modules["vantor.ml.curvestep"] = None',
         {"v34": True, "v35": False, "messages": [W35]}),
        # a module without the imported name is an ImportError too
        ('del sys.modules["vantor.ml.shapememo"].Shapememo',
         {"v34": False, "v35": True, "messages": [W34]}),
        ('sys.modules["vantor.ml.lotrunner"] = None; sys.modules["vantor.ml.depthshaper"] = None',
         {"v34": False, "v35": False, "messages": [W34, W35]}),
    ],
    ids=["all-present", "jobfan-missing", "curvestep-missing", "name-missing", "both-missing"],
)
def test_import_groups(setup, expected):
    got = load_variant(setup)
    assert {k: got[k] for k in expected} == expected


def test_both_groups_load_with_the_real_modules():
    script = textwrap.dedent("""
        import json, logging
        messages = []
        class Grab(logging.Handler):
            def emit(self, record):
                if record.name == "vantor.ml.fitloop":
                    messages.append(record.getMessage())
        logging.getLogger().addHandler(Grab())
        logging.getLogger().setLevel(logging.DEBUG)
        import vantor.ml.fitloop as f
        from vantor.ml.curvestep import Curvestep
        from vantor.ml.lotrunner import Lotrunner
        print(json.dumps([f.V3_4_AVAILABLE, f.V3_5_AVAILABLE, messages,
                          f.Curvestep is Curvestep, f.Lotrunner is Lotrunner]))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [True, True, [], True, True]


def test_group_names_are_bound_up_to_the_failure():
    got = load_variant('sys.modules["vantor.ml.jobfan"] = None')
    assert got["lotrunner_bound"] and got["curvestep_bound"]


@pytest.mark.parametrize(
    "setup, error",
    [
        ('sys.modules["vantor.backends.backend_manager"] = None', "ModuleNotFoundError"),
        ('sys.modules["vantor.ml.statledger"] = None', "ModuleNotFoundError"),
        ('sys.modules["vantor.ml.spsa"] = types.ModuleType("vantor.ml.spsa")', "ImportError"),
        ('del sys.modules["vantor.ml.jobfan"]; sys.meta_path.insert(0, Explode("vantor.ml.jobfan", RuntimeError("boom")))',
         "RuntimeError"),
        ('del sys.modules["vantor.ml.depthshaper"]; sys.meta_path.insert(0, Explode("vantor.ml.depthshaper", ValueError("bad")))',
         "ValueError"),
    ],
    ids=["backend-manager", "statledger", "spsa-name", "v34-runtime-error", "v35-value-error"],
)
def test_load_failures_propagate(setup, error):
    got = load_variant(setup)
    assert got["error"] == error


def test_module_names():
    assert fitloop.logger is logging.getLogger(LOGGER)
    assert isinstance(fitloop.V3_4_AVAILABLE, bool) and isinstance(fitloop.V3_5_AVAILABLE, bool)
    from vantor.ml.statledger import Statledger
    from vantor.ml.gradients import GradientResult
    assert fitloop.Statledger is Statledger and fitloop.GradientResult is GradientResult
    for cls in (TrainingConfig, TrainingMetrics, QuantumModel, Fitloop):
        assert cls.__module__ == "vantor.ml.fitloop"


# ----------------------------------------------------------------- records

DEFAULTS = {
    "pinecone_environment": "us-east-1", "pinecone_index_name": "quantum-ml-training",
    "quantum_sdk": "mock", "quantum_api_key": None, "quantum_target": "simulator",
    "learning_rate": 0.01, "batch_size": 32, "epochs": 100, "n_qubits": 10, "circuit_depth": 4,
    "entanglement": "linear", "optimizer": "adam", "gradient_method": "spsa_subsampled",
    "momentum": 0.9, "weight_decay": 0.0, "shots_per_circuit": 1000, "max_concurrent_circuits": 5,
    "use_gradient_clipping": True, "gradient_clip_value": 1.0, "checkpoint_interval": 10,
    "checkpoint_directory": "./checkpoints", "log_interval": 10, "track_gradients": True,
    "enable_circuit_cache": True, "enable_batch_execution": True, "enable_circuit_batching": True,
    "cache_size": 1000, "batch_timeout": 60.0, "max_parallel_circuits": 50,
    "hardware_efficient_ansatz": True, "spsa_c_initial": 0.1, "spsa_a_initial": 0.01,
    "gradient_subsample_size": 5, "batch_submission_timeout": 60.0,
    "enable_performance_tracking": True, "performance_log_dir": None,
    "use_concurrent_submission": True, "use_batch_api": True, "use_native_gates": True,
    "enable_smart_caching": True, "adaptive_batch_sizing": False, "connection_pool_size": 5,
    "max_queue_wait_time": 120.0, "enable_all_v34_features": False, "enable_multi_backend": False,
    "backend_configs": None, "adaptive_circuit_depth": False,
    "circuit_depth_schedule": "exponential", "min_circuit_depth": 2, "max_circuit_depth": 4,
    "adaptive_shot_allocation": False, "min_shots": 500, "max_shots": 2000, "base_shots": 1000,
    "use_natural_gradient": False, "natural_gradient_regularization": 0.01, "qfim_cache_size": 100,
    "enable_circuit_optimization": False, "gate_merging": True, "identity_removal": True,
    "entanglement_pruning": True, "enable_all_v35_features": False,
}


def test_config_fields_and_defaults(caplog):
    caplog.set_level(logging.DEBUG)
    c = TrainingConfig(pinecone_api_key="k")
    names = [f.name for f in dataclasses.fields(c)]
    assert names == ["pinecone_api_key", *DEFAULTS]
    assert len(names) == 63
    for name, value in DEFAULTS.items():
        got = getattr(c, name)
        assert got == value and type(got) is type(value), name
    assert records(caplog) == []


def test_config_construction_rules():
    positional = TrainingConfig("k", "eu-west-1", "idx")
    assert (positional.pinecone_environment, positional.pinecone_index_name) == ("eu-west-1", "idx")
    assert positional == TrainingConfig("k", pinecone_environment="eu-west-1", pinecone_index_name="idx")
    assert positional != TrainingConfig("k2", pinecone_environment="eu-west-1", pinecone_index_name="idx")
    stored = TrainingConfig("k", learning_rate="fast")   # stored as given, not checked
    assert stored.learning_rate == "fast"
    stored.epochs = 3
    assert stored.epochs == 3
    for bad in (lambda: TrainingConfig(), lambda: TrainingConfig("k", nope=1),
                lambda: TrainingConfig("k", pinecone_api_key="j"),
                lambda: TrainingConfig(*range(64))):
        with pytest.raises(TypeError):
            bad()


def test_api_keys_stay_out_of_repr():
    c = TrainingConfig("pc-secret-123", quantum_api_key="ionq-secret-456")
    text = repr(c) + str(c)
    assert "pc-secret-123" not in text and "ionq-secret-456" not in text
    assert "pinecone_environment='us-east-1'" in text


V34_SWITCHES = ["use_concurrent_submission", "use_native_gates", "enable_smart_caching",
                "adaptive_batch_sizing", "enable_circuit_cache", "enable_batch_execution",
                "hardware_efficient_ansatz"]
V35_ONLY = ["enable_multi_backend", "adaptive_circuit_depth", "adaptive_shot_allocation",
            "use_natural_gradient", "enable_circuit_optimization"]
ALL_OFF = {name: False for name in V34_SWITCHES + V35_ONLY}
DEPRECATED = ("WARNING", "use_batch_api is deprecated, use use_concurrent_submission instead. "
                         "Setting use_concurrent_submission=True")


@pytest.mark.parametrize(
    "kwargs, expected, logged",
    [
        ({"use_concurrent_submission": False}, {"use_concurrent_submission": True, "use_batch_api": True},
         [DEPRECATED]),
        ({"use_concurrent_submission": False, "use_batch_api": False},
         {"use_concurrent_submission": False}, []),
        ({**ALL_OFF, "use_batch_api": False, "enable_all_v34_features": True},
         {**{n: True for n in V34_SWITCHES}, **{n: False for n in V35_ONLY}},
         [("INFO", "All v3.4 features enabled")]),
        ({**ALL_OFF, "use_batch_api": False, "enable_all_v34_features": True,
          "enable_all_v35_features": True},
         {n: True for n in V34_SWITCHES + V35_ONLY},
         [("INFO", "All v3.5 features enabled for maximum performance")]),
        # the switches only set; the deprecation rule still runs first
        ({**ALL_OFF, "enable_all_v35_features": True},
         {n: True for n in V34_SWITCHES + V35_ONLY},
         [DEPRECATED, ("INFO", "All v3.5 features enabled for maximum performance")]),
        ({"enable_circuit_cache": False, "enable_all_v34_features": 1}, {"enable_circuit_cache": True},
         [("INFO", "All v3.4 features enabled")]),
        ({"max_circuit_depth": 0, "base_shots": 0}, {"max_circuit_depth": 0, "base_shots": 0}, []),
        ({"circuit_depth": 7, "shots_per_circuit": 10}, {"max_circuit_depth": 7, "base_shots": 10}, []),
        ({"max_circuit_depth": 9, "base_shots": 123}, {"max_circuit_depth": 9, "base_shots": 123}, []),
    ],
    ids=["deprecated", "both-off", "v34", "both-all", "v35-after-deprecation", "cache-forced",
         "zeros-kept", "derived", "given"],
)
def test_post_init_rules(caplog, kwargs, expected, logged):
    caplog.set_level(logging.DEBUG)
    c = TrainingConfig("k", **kwargs)
    assert {k: getattr(c, k) for k in expected} == expected
    assert records(caplog) == logged


def test_post_init_runs_again_on_current_values():
    c = TrainingConfig("k", circuit_depth=7)
    c.circuit_depth = 2
    assert c.max_circuit_depth == 7           # derived once
    c.max_circuit_depth = None
    c.enable_all_v34_features = True
    c.use_native_gates = False
    assert c.__post_init__() is None
    assert c.max_circuit_depth == 2 and c.use_native_gates is True


def test_training_metrics_record():
    m = TrainingMetrics(epoch=0, loss=0.5)
    assert dataclasses.astuple(m) == (0, 0.5, None, 0.0, 0.0, 0.0, 0.0, 0)
    assert [f.name for f in dataclasses.fields(m)] == [
        "epoch", "loss", "accuracy", "gradient_norm", "learning_rate",
        "circuit_execution_time_ms", "epoch_time_ms", "n_circuit_executions"]
    assert TrainingMetrics(1, 2.0, None, 3.0) == TrainingMetrics(epoch=1, loss=2.0, gradient_norm=3.0)
    with pytest.raises(TypeError):
        TrainingMetrics(epoch=1)


# ----------------------------------------------------------------- model

class FakeLayer:
    built = []

    def __init__(self, **kw):
        FakeLayer.built.append((type(self).__name__, kw))
        self.kw = kw
        self.parameters = np.arange(3.0)
        self.n_parameters = 3
        self.loaded = []

    def save_state(self):
        return {"parameters": self.parameters.copy()}

    def load_state(self, state):
        self.loaded.append(state)
        self.parameters = np.array(state["parameters"], dtype=float)


class FakeHELayer(FakeLayer):
    pass


@pytest.fixture
def fake_layers(monkeypatch):
    FakeLayer.built = []
    monkeypatch.setattr(fitloop, "QuantumLayer", FakeLayer)
    monkeypatch.setattr(fitloop, "HardwareEfficientQuantumLayer", FakeHELayer)
    return FakeLayer.built


def test_model_construction(fake_layers, caplog):
    caplog.set_level(logging.DEBUG)
    backend = object()
    m = QuantumModel(4, 2, 2, backend)
    assert fake_layers == [("FakeLayer", {"n_qubits": 2, "depth": 4, "backend": backend})]
    assert (m.input_dim, m.n_qubits, m.output_dim, m.depth, m.hardware_efficient) == (4, 2, 2, 4, False)
    assert m.backend is backend and m.parameters is m.quantum_layer.parameters
    assert records(caplog) == []

    he = QuantumModel(input_dim=4.9, n_qubits=2, output_dim=1, backend=None, depth=3.9,
                      hardware_efficient="yes")
    assert fake_layers[-1] == ("FakeHELayer", {"n_qubits": 2, "depth": 3, "backend": None})
    assert (he.input_dim, he.depth, he.hardware_efficient) == (4, 3, True)
    assert type(he.depth) is int
    assert records(caplog) == [("INFO", "Using hardware-efficient layer with 3 parameters")]


@pytest.mark.parametrize("level", [logging.INFO, logging.WARNING])
def test_model_reads_the_parameter_count_at_any_log_level(fake_layers, monkeypatch, caplog, level):
    class Countless(FakeHELayer):
        def __init__(self, **kw):
            super().__init__(**kw)
            del self.n_parameters

    caplog.set_level(level, logger=LOGGER)
    monkeypatch.setattr(fitloop, "HardwareEfficientQuantumLayer", Countless)
    with pytest.raises(AttributeError) as err:
        QuantumModel(4, 2, 2, None, hardware_efficient=True)
    assert str(err.value) == raised(lambda layer: layer.n_parameters, object.__new__(Countless))[1]


@pytest.mark.parametrize("field", ["input_dim", "n_qubits", "output_dim", "depth"])
@pytest.mark.parametrize("bad", ["2", None])
def test_model_integer_arguments(fake_layers, field, bad):
    args = {"input_dim": 4, "n_qubits": 2, "output_dim": 2, "backend": None, "depth": 2, field: bad}
    with pytest.raises(TypeError) as err:
        QuantumModel(**args)
    assert str(err.value) == (f"Argument '{field}' has incorrect type "
                              f"(expected int, got {type(bad).__name__})")
    assert fake_layers == []


def test_model_state_round_trip(fake_layers):
    m = QuantumModel(4, 2, 2, None)
    state = m.save_state()
    assert list(state) == ["config", "quantum_layer"]
    assert list(state["config"].items()) == [("input_dim", 4), ("n_qubits", 2), ("output_dim", 2), ("depth", 4)]

    m.load_state({"quantum_layer": {"parameters": [7.0, 8.0, 9.0]}})
    assert m.quantum_layer.loaded == [{"parameters": [7.0, 8.0, 9.0]}]
    assert m.parameters is m.quantum_layer.parameters
    np.testing.assert_array_equal(m.parameters, [7.0, 8.0, 9.0])

    before = m.parameters
    with pytest.raises(KeyError, match="quantum_layer"):
        m.load_state({"config": {}})
    for bad in (None, [("quantum_layer", {})], type("D", (dict,), {})(quantum_layer={})):
        with pytest.raises(TypeError, match="Argument 'state' has incorrect type"):
            m.load_state(bad)
    assert m.parameters is before and len(m.quantum_layer.loaded) == 1


# ----------------------------------------------------------------- trainer set-up

class Backend:
    def get_backend_info(self):
        return {"name": "fake"}


class Manager:
    def __init__(self):
        self.backend = Backend()
        self.calls = 0

    def get_backend(self):
        self.calls += 1
        return self.backend


COMPONENTS = ["CircuitBatchManager", "AdaptiveGradientOptimizer", "SPSAGradientEstimator",
              "QuantumGradientComputer", "QuantumCircuitCache", "Statledger", "QuantumDataEncoder"]


@pytest.fixture
def built(monkeypatch):
    """Every component the trainer builds, replaced by a recorder."""
    calls = []

    def recorder(name):
        def init(self, *args, **kw):
            self.args, self.kw = args, kw
            calls.append((name, args, kw))
        return type(name, (), {"__init__": init})

    for name in COMPONENTS:
        monkeypatch.setattr(fitloop, name, recorder(name))
    spsa = types.ModuleType("vantor.ml.parallel_spsa")
    spsa.ParallelSPSAEstimator = recorder("ParallelSPSAEstimator")
    spsa.SubsampledSPSAEstimator = recorder("SubsampledSPSAEstimator")
    monkeypatch.setitem(sys.modules, "vantor.ml.parallel_spsa", spsa)
    return calls


def test_defaults_build_every_component(built, caplog):
    caplog.set_level(logging.DEBUG)
    manager = Manager()
    cfg = TrainingConfig("k")
    t = Fitloop(cfg, manager)
    b = manager.backend
    assert manager.calls == 1 and t.config is cfg and t.backend_manager is manager and t.backend is b
    bm = t.batch_manager
    assert [c[0] for c in built] == ["CircuitBatchManager", "SubsampledSPSAEstimator",
                                     "QuantumCircuitCache", "Statledger", "QuantumDataEncoder"]
    assert built[0][1:] == ((b,), {"max_batch_size": 50, "timeout": 60.0})
    assert built[1][1:] == ((), {"backend": b, "batch_manager": bm, "subsample_size": 5,
                                 "c_initial": 0.1, "a_initial": 0.01})
    assert built[2][1:] == ((), {"max_compiled_circuits": 1000, "max_results": 5000})
    assert built[3][1:] == ((), {"log_dir": None, "save_interval": 10})
    assert built[4][1:] == ((), {})
    assert type(t.gradient_computer).__name__ == "SubsampledSPSAEstimator"
    assert records(caplog) == [("INFO", "Using subsampled SPSA gradient estimator (v3.3.1, subsample=5)")]
    assert t.optimizer_state == {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-08}
    assert (t.current_epoch, t.training_history) == (0, [])
    assert t.loss_function == t._default_loss_function
    assert (t._pinecone_client, t._pinecone_index, t._pinecone_initialized,
            t._training_vectors_stored, t._enable_vector_storage) == (None, None, False, 0, False)


@pytest.mark.parametrize(
    "settings, estimator, args, kwargs, message",
    [
        ({"gradient_method": "spsa_parallel", "enable_circuit_batching": False, "spsa_c_initial": 0.2},
         "ParallelSPSAEstimator", (), {"backend": "B", "batch_manager": None, "c_initial": 0.2, "a_initial": 0.01},
         "Using parallel SPSA gradient estimator (v3.3.1)"),
        ({"gradient_subsample_size": 7.5, "enable_circuit_batching": False}, "SubsampledSPSAEstimator", (),
         {"backend": "B", "batch_manager": None, "subsample_size": 7.5, "c_initial": 0.1, "a_initial": 0.01},
         "Using subsampled SPSA gradient estimator (v3.3.1, subsample=7.5)"),
        ({"gradient_method": "adaptive"}, "AdaptiveGradientOptimizer", ("B",), {"enable_adaptation": True},
         "Using adaptive gradient optimizer (v3.3)"),
        ({"gradient_method": "spsa", "spsa_a_initial": 0.5}, "SPSAGradientEstimator", ("B",),
         {"c_initial": 0.1, "a_initial": 0.5}, "Using SPSA gradient estimator (v3.3)"),
        ({"gradient_method": "SPSA"}, "QuantumGradientComputer", ("B",), {},
         "Using parameter shift gradient computation"),
        ({"gradient_method": ""}, "QuantumGradientComputer", ("B",), {},
         "Using parameter shift gradient computation"),
        ({"gradient_method": None}, "QuantumGradientComputer", ("B",), {},
         "Using parameter shift gradient computation"),
    ],
    ids=["parallel-no-batching", "subsampled", "adaptive", "spsa", "capitals", "empty", "none"],
)
def test_estimator_choice(built, caplog, settings, estimator, args, kwargs, message):
    caplog.set_level(logging.DEBUG)
    manager = Manager()
    manager.backend = "B"
    t = Fitloop(TrainingConfig("k", **settings), manager)
    chosen = [c for c in built if c[0] == estimator]
    assert chosen == [(estimator, args, kwargs)]
    assert t.gradient_computer.kw == kwargs
    assert records(caplog) == [("INFO", message)]


def test_switched_off_components(built):
    cfg = TrainingConfig("k", enable_circuit_cache=False, enable_performance_tracking=False,
                         enable_circuit_batching=False, gradient_method="spsa")
    t = Fitloop(cfg, Manager())
    assert t.circuit_cache is None and t.statledger is None and t.batch_manager is None
    assert [c[0] for c in built] == ["SPSAGradientEstimator", "QuantumDataEncoder"]


def test_statledger_gets_log_dir(built, tmp_path):
    Fitloop(TrainingConfig("k", performance_log_dir=str(tmp_path), log_interval=3), Manager())
    assert [c for c in built if c[0] == "Statledger"] == [
        ("Statledger", (), {"log_dir": str(tmp_path), "save_interval": 3})]


def test_construction_failures_propagate(monkeypatch):
    class Broken:
        def get_backend(self):
            raise ConnectionError("no backend")

    with pytest.raises(ConnectionError):
        Fitloop(TrainingConfig("k"), Broken())
    monkeypatch.setitem(sys.modules, "vantor.ml.parallel_spsa", None)
    with pytest.raises(ImportError):
        Fitloop(TrainingConfig("k"), Manager())
    with pytest.raises(TypeError):   # the real Statledger refuses a path object
        import pathlib
        Fitloop(TrainingConfig("k", gradient_method="spsa", performance_log_dir=pathlib.Path("x")), Manager())


@pytest.mark.parametrize("method, name", [("spsa_parallel", "ParallelSPSAEstimator"),
                                          ("spsa_subsampled", "SubsampledSPSAEstimator")])
def test_parallel_spsa_class_missing_is_an_import_error(monkeypatch, method, name):
    spsa = types.ModuleType("vantor.ml.parallel_spsa")
    monkeypatch.setitem(sys.modules, "vantor.ml.parallel_spsa", spsa)
    with pytest.raises(ImportError) as err:
        Fitloop(TrainingConfig("k", gradient_method=method), Manager())
    assert str(err.value) == raised(exec, f"from vantor.ml.parallel_spsa import {name}")[1]
    assert err.value.name == "vantor.ml.parallel_spsa"


@pytest.mark.parametrize(
    "optimizer, momentum, state",
    [
        ("adam", 0.9, {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-08}),
        ("sgd", 0.5, {"velocity": None, "momentum": 0.5}),
        ("Adam", 0.9, {}),
        ("rmsprop", 0.9, {}),
    ],
)
def test_optimizer_state_map(built, optimizer, momentum, state):
    cfg = TrainingConfig("k", optimizer=optimizer, momentum=momentum)
    t = Fitloop(cfg, Manager())
    assert t.optimizer_state == state and list(t.optimizer_state) == list(state)
    cfg.momentum = 0.7
    assert t.optimizer_state == state
    assert t._initialize_optimizer() is not t.optimizer_state


def test_real_components_build():
    from vantor.backends.backend_manager import BackendManager
    t = Fitloop(TrainingConfig("k"), BackendManager())
    from vantor.ml.parallel_spsa import SubsampledSPSAEstimator
    from vantor.ml.statledger import Statledger
    assert isinstance(t.gradient_computer, SubsampledSPSAEstimator)
    assert isinstance(t.statledger, Statledger)


# ----------------------------------------------------------------- loss

def test_default_loss_and_replacement(built):
    t = Fitloop(TrainingConfig("k"), Manager())
    assert t._default_loss_function(np.array([1.0, 2.0]), np.array([1.0, 4.0])) == 2.0
    assert t.loss_function(np.array([1, 2]), [1, 4]) == 2.0
    assert t._default_loss_function(np.ones(3), np.ones(3)) == 0.0
    assert t._default_loss_function(predictions=np.array([3.0]), targets=1.0) == 4.0
    with pytest.raises(ValueError):
        t._default_loss_function(np.ones(3), np.ones(2))

    def mae(p, y):
        return float(np.mean(np.abs(np.asarray(p) - np.asarray(y))))
    assert t.set_loss_function(mae) is None
    assert t.loss_function is mae
    t.set_loss_function(None)
    assert t.loss_function is None


# ----------------------------------------------------------------- optimiser steps

@pytest.fixture
def trainer(built):
    return Fitloop(TrainingConfig("k", learning_rate=0.01), Manager())


def adam_reference(p, g, state, lr):
    """The Adam formulas in their stated order, in plain numpy; `lr` may be a
    callable, read where the rule reads the learning rate."""
    if state["m"] is None:
        state["m"], state["v"] = np.zeros_like(p), np.zeros_like(p)
    state["t"] += 1
    state["m"] = state["beta1"] * state["m"] + (1 - state["beta1"]) * g
    state["v"] = state["beta2"] * state["v"] + (1 - state["beta2"]) * g ** 2
    m_hat = state["m"] / (1 - state["beta1"] ** state["t"])
    v_hat = state["v"] / (1 - state["beta2"] ** state["t"])
    return p - (lr() if callable(lr) else lr) * m_hat / (np.sqrt(v_hat) + state["epsilon"])


def test_adam_first_step_by_hand(trainer):
    p = np.array([1.0, 1.0, 1.0])
    g = np.array([0.5, -2.0, 0.0])
    out = trainer._optimizer_step(p, g)
    np.testing.assert_allclose(out, [0.99, 1.01, 1.0], rtol=0, atol=1e-9)
    assert out[2] == 1.0
    s = trainer.optimizer_state
    assert s["t"] == 1 and type(s["t"]) is int
    np.testing.assert_allclose(s["m"], 0.1 * g)
    np.testing.assert_allclose(s["v"], 0.001 * g ** 2)
    np.testing.assert_array_equal(p, [1.0, 1.0, 1.0])   # argument untouched


def test_adam_matches_the_formulas_bit_for_bit(trainer):
    rng = np.random.default_rng(7)
    ref = {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-08}
    p = rng.normal(size=50)
    for step in range(5):
        g = rng.normal(size=50) * 10 ** rng.uniform(-6, 3, size=50)
        if step == 3:
            trainer.config.learning_rate = 0.25
            trainer.optimizer_state["beta1"] = ref["beta1"] = 0.5
        m_before = trainer.optimizer_state["m"]
        got = trainer._adam_step(parameters=p, gradients=g)
        want = adam_reference(p, g, ref, trainer.config.learning_rate)
        assert got.tobytes() == want.tobytes()
        assert trainer.optimizer_state["m"].tobytes() == ref["m"].tobytes()
        assert trainer.optimizer_state["v"].tobytes() == ref["v"].tobytes()
        assert trainer.optimizer_state["m"] is not m_before      # replaced, not updated in place
        p = got
    assert trainer.optimizer_state["t"] == 5


def test_adam_vectors_someone_can_still_see_are_never_reused(trainer):
    # A step may reuse a replaced vector that nothing refers to any more; a
    # vector a caller holds, a view of a caller's array or a vector with a
    # weak reference stays as the rule leaves it, and results stay exact.
    rng = np.random.default_rng(11)
    ref = {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-08}
    p = rng.normal(size=8)
    backing = np.zeros(16)
    held, weak = [], []
    for step in range(8):
        s = trainer.optimizer_state
        if step == 3:  # the moments as views of the caller's array
            backing[:8], backing[8:] = s["m"], s["v"]
            s["m"], s["v"] = backing[:8], backing[8:]
            ref["m"], ref["v"] = backing[:8].copy(), backing[8:].copy()
            kept = backing.copy()
        if step == 5:
            weak.append(weakref.ref(s["m"]))
        if step % 2:
            held.append((s["v"], s["v"].copy()))
        g = rng.normal(size=8)
        got = trainer._adam_step(p, g)
        want = adam_reference(p, g, ref, 0.01)
        assert got.tobytes() == want.tobytes()
        assert s["m"].tobytes() == ref["m"].tobytes() and s["v"].tobytes() == ref["v"].tobytes()
        p = got if step % 3 else got.copy()  # the result alone, or a copy of it
    assert backing.tobytes() == kept.tobytes()
    assert all(a.tobytes() == before.tobytes() for a, before in held)
    assert [w() for w in weak] == [None]  # freed, as the replaced vector is in the rule


@pytest.mark.parametrize(
    "p, g",
    [
        (np.array([1.0, 2.0], dtype=np.float32), np.array([0.5, -0.5], dtype=np.float32)),
        (np.array([1, 2]), np.array([3, -4])),
        ([1.0, 2.0], np.array([0.5, -0.5])),
        (np.arange(6.0).reshape(2, 3), np.ones((2, 3))),
        (np.arange(6.0)[::2], np.ones(3)),
    ],
    ids=["float32", "int", "list", "matrix", "strided"],
)
def test_adam_other_inputs_follow_numpy(trainer, p, g):
    ref = {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-08}
    for _ in range(2):
        got = trainer._adam_step(p, g)
        want = adam_reference(np.asarray(p) if isinstance(p, list) else p, g, ref, 0.01)
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype


def test_adam_restored_state_and_empty_vector(trainer):
    s = trainer.optimizer_state
    s.update(m=np.array([0.5, 0.5]), v=np.array([1.0, 1.0]), t=41)
    ref = dict(s)
    got = trainer._adam_step(np.zeros(2), np.ones(2))
    np.testing.assert_array_equal(got, adam_reference(np.zeros(2), np.ones(2), ref, 0.01))
    assert s["t"] == 42

    fresh = {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-08}
    trainer.optimizer_state = fresh
    out = trainer._adam_step(np.array([]), np.array([]))
    assert out.shape == (0,) and fresh["t"] == 1


def test_sgd_steps(built):
    t = Fitloop(TrainingConfig("k", optimizer="sgd", learning_rate=0.1, momentum=0.9), Manager())
    p = np.array([1.0, -1.0])
    g = np.array([1.0, 2.0])
    first = t._optimizer_step(p, g)
    np.testing.assert_array_equal(first, p - 0.1 * g)
    np.testing.assert_array_equal(t.optimizer_state["velocity"], 0.1 * g)
    second = t._sgd_step(first, g)
    np.testing.assert_allclose(second, first - 1.9 * 0.1 * g)
    velocity = t.optimizer_state["velocity"]
    assert velocity.tobytes() == (0.9 * (0.1 * g) + 0.1 * g).tobytes()
    t.optimizer_state["momentum"] = 0.0
    np.testing.assert_array_equal(t._sgd_step(p, g), p - 0.1 * g)
    assert t.optimizer_state["velocity"] is not velocity
    # non-float operands take numpy's own arithmetic
    t.optimizer_state["velocity"] = None
    out = t._sgd_step(np.array([1, 2], dtype=np.float32), np.array([1, 1], dtype=np.float32))
    assert out.dtype == np.float32


class MeddlingConfig:
    """A configuration whose learning rate, when read, replaces the values of
    the optimiser state."""

    def __init__(self, optimizer, trainer, replacements):
        self.optimizer, self.trainer, self.replacements = optimizer, trainer, replacements

    @property
    def learning_rate(self):
        self.trainer.optimizer_state.update(self.replacements())
        return 0.01


def adam_as_written(self, parameters, gradients):
    """The Adam step as the rule reads and writes the trainer's state."""
    return adam_reference(parameters, gradients, self.optimizer_state, lambda: self.config.learning_rate)


def sgd_as_written(self, parameters, gradients):
    s = self.optimizer_state
    if s["velocity"] is None:
        s["velocity"] = np.zeros_like(parameters)
    s["velocity"] = s["momentum"] * s["velocity"] + self.config.learning_rate * gradients
    return parameters - s["velocity"]


@pytest.mark.parametrize("rule", ["adam", "sgd"])
@pytest.mark.parametrize("first", [False, True], ids=["later-step", "first-step"])
def test_learning_rate_that_replaces_the_state(built, rule, first):
    # Values made here are held by the state alone: replacing them frees them.
    def state():
        if rule == "adam":
            return {"m": None if first else np.full(3, float("0.5")), "v": None if first else np.full(3, 2.0),
                    "t": int("3"), "beta1": float("0.8"), "beta2": float("0.99"), "epsilon": float("1e-8")}
        return {"velocity": None if first else np.full(3, 0.5), "momentum": float("0.7")}

    def replacements():
        if rule == "adam":
            return {"m": np.full(3, 9.0), "v": np.full(3, 9.0), "t": int("50"), "beta1": float("0.1"),
                    "beta2": float("0.2"), "epsilon": float("0.5")}
        return {"velocity": np.full(3, 9.0), "momentum": float("0.1")}

    outcomes = []
    for step in (getattr(Fitloop, f"_{rule}_step"), adam_as_written if rule == "adam" else sgd_as_written):
        t = Fitloop(TrainingConfig("k", optimizer=rule), Manager())
        t.optimizer_state = state()
        t.config = MeddlingConfig(rule, t, replacements)
        out = step(t, np.array([1.0, 2.0, 3.0]), np.array([0.5, -0.5, 2.0]))
        kept = {k: v.tobytes() if isinstance(v, np.ndarray) else v for k, v in t.optimizer_state.items()}
        outcomes.append((out.tobytes(), kept))
    assert outcomes[0] == outcomes[1]

class RecordingMomentum(float):
    """A momentum that notes when the rule multiplies the velocity by it."""

    def __mul__(self, other):
        self.log.append("momentum * velocity")
        return float(self) * other


class MeddlingRate:
    """A configuration whose learning rate, when read, first runs `meddle`."""

    def __init__(self, optimizer, meddle, rate):
        self.optimizer, self.meddle, self.rate = optimizer, meddle, rate

    @property
    def learning_rate(self):
        self.meddle()
        return self.rate


# The rule, its momentum (SGD), and what the learning rate's property does:
# to the state's arrays in place, or to the parameter vector (a resize
# without reference check moves its memory).
MEDDLES = {
    "adam: moments changed in place": ("adam", None, lambda s, p, log: (s["m"].fill(9.0), s["v"].fill(9.0))),
    "adam: parameters resized": ("adam", None, lambda s, p, log: p.resize(50_000, refcheck=False)),
    "sgd: velocity changed in place": ("sgd", float, lambda s, p, log: s["velocity"].fill(9.0)),
    "sgd: momentum * velocity formed first": ("sgd", RecordingMomentum, lambda s, p, log: log.append("rate")),
}


@pytest.mark.parametrize("rate", [0.01, np.float64(0.01)], ids=["float", "numpy-float"])
@pytest.mark.parametrize("rule, momentum, meddle", list(MEDDLES.values()), ids=list(MEDDLES))
def test_learning_rate_that_meddles_with_the_arrays(built, rule, momentum, meddle, rate):
    # The rule forms the new moments (or momentum * velocity) before it reads
    # the learning rate and reads `parameters` after it: the step keeps no
    # view of an array across that read.
    outcomes = []
    for step in (getattr(Fitloop, f"_{rule}_step"), adam_as_written if rule == "adam" else sgd_as_written):
        t = Fitloop(TrainingConfig("k", optimizer=rule), Manager())
        log = []
        if rule == "adam":
            t.optimizer_state.update(m=np.full(3, 0.5), v=np.full(3, 2.0), t=3)
        else:
            mo = momentum(0.7)
            if isinstance(mo, RecordingMomentum):
                mo.log = log
            t.optimizer_state.update(velocity=np.full(3, 0.5), momentum=mo)
        p = np.array([1.0, 2.0, 3.0])
        t.config = MeddlingRate(rule, lambda: meddle(t.optimizer_state, p, log), rate)
        try:
            out = step(t, p, np.array([0.5, -0.5, 2.0]))
            outcome = ("returned", out.dtype, out.tobytes())
        except ValueError as e:
            outcome = ("raised", str(e))
        kept = {k: v.tobytes() if isinstance(v, np.ndarray) else v for k, v in t.optimizer_state.items()}
        outcomes.append((outcome, kept, log))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("optimizer", ["Adam", "SGD", "plain", 3])
def test_plain_step(built, optimizer):
    t = Fitloop(TrainingConfig("k", learning_rate=0.5), Manager())
    t.config.optimizer = optimizer
    before = dict(t.optimizer_state)
    p, g = np.array([1.0, 2.0]), np.array([0.5, -1.0])
    out = t._optimizer_step(p, g)
    np.testing.assert_array_equal(out, [0.75, 2.5])
    assert out is not p and t.optimizer_state == before
    t.config.learning_rate = 1
    np.testing.assert_array_equal(t._optimizer_step(p, g), [0.5, 3.0])


def test_state_of_another_rule_fails_before_changing(built):
    t = Fitloop(TrainingConfig("k"), Manager())
    t.config.optimizer = "sgd"
    before = dict(t.optimizer_state)
    with pytest.raises(KeyError, match="velocity"):
        t._optimizer_step(np.ones(2), np.ones(2))
    t.config.optimizer = "adam"
    t.optimizer_state = {}
    with pytest.raises(KeyError, match="'m'"):
        t._optimizer_step(np.ones(2), np.ones(2))
    assert before["t"] == 0 and t.optimizer_state == {}


def test_shape_mismatch_raises_numpy_error(trainer):
    with pytest.raises(ValueError):
        trainer._optimizer_step(np.ones(3), np.ones(2))


class OutputLayer(FakeLayer):
    def __init__(self, **kw):
        super().__init__(**kw)
        self.output = None
        self.calls = []

    async def forward(self, x, shots):
        self.calls.append((x, shots))
        return self.output


@pytest.mark.parametrize(
    "output, expected, same",
    [
        (np.array([1.0, 2.0, 3.0, 4.0]), [1.0, 2.0], False),
        (np.array([5.0]), [5.0], False),
        ([7.0, 8.0], [7.0, 8.0], True),
        ((1, 2, 3), (1, 2), False),
    ],
    ids=["longer", "shorter", "exact-is-same-object", "tuple"],
)
async def test_model_forward_slicing(monkeypatch, output, expected, same):
    monkeypatch.setattr(fitloop, "QuantumLayer", OutputLayer)
    m = QuantumModel(4, 2, 2, None)
    m.quantum_layer.output = output
    x = np.array([0.1, 0.2])
    got = await m.forward(x)
    assert list(got) == list(expected) and type(got) is type(output)
    assert (got is output) == same
    assert m.quantum_layer.calls == [(x, 1000)]
    await m.forward(x, shots=10.0)
    assert m.quantum_layer.calls[-1] == (x, 10) and type(m.quantum_layer.calls[-1][1]) is int


async def test_model_forward_errors(monkeypatch):
    monkeypatch.setattr(fitloop, "QuantumLayer", OutputLayer)
    m = QuantumModel(4, 2, 2, None)
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        m.forward([0.0], shots="many")           # raised by the call itself
    assert m.quantum_layer.calls == []
    m.quantum_layer.output = 3.0
    with pytest.raises(TypeError):
        await m.forward([0.0])
    coro = m.forward([0.0])
    assert asyncio.iscoroutine(coro)
    coro.close()
