"""The training loop: batch step, epochs, runs, validation and checkpoints."""

import asyncio
import json
import logging
import math
import os
import sys
import types
from pathlib import Path

import numpy as np
import pytest

from support.interp import raised, raised_async
from vantor.ml import fitloop
from vantor.ml.fitloop import Fitloop, QuantumModel, TrainingConfig, TrainingMetrics

LOGGER = "vantor.ml.fitloop"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]


# ----------------------------------------------------------------- fakes

class Layer:
    """A layer whose circuits and predictions are plain values."""

    def __init__(self, n_qubits=2, depth=1, backend=None):
        self.n_qubits, self.depth, self.backend = n_qubits, depth, backend
        self.n_parameters = 2
        self.parameters = np.array([0.5, -0.5])
        self._frozen_params = [1]
        self.installed = []
        self.loaded = []
        self.predictions = np.array([0.2, 0.4, 0.6])

    def build_circuit(self, x):
        if isinstance(x, str) and x == "bad":
            raise RuntimeError("cannot build")
        return ("circuit", x, self.parameters.copy())

    def _process_measurements(self, result):
        return self.predictions

    def update_parameters(self, new):
        self.installed.append(new)
        self.parameters = new
        return "ignored"

    async def forward(self, x, shots):
        return np.array([float(np.sum(x)), 0.0, 9.0])

    def save_state(self):
        return {"parameters": self.parameters.copy(), "frozen": list(self._frozen_params)}

    def load_state(self, state):
        if "parameters" not in state:
            raise KeyError("parameters")
        self.loaded.append(state)
        self.parameters = np.array(state["parameters"], dtype=float)


class Estimate:
    def __init__(self, gradients, function_value=1.0, n=3, method=None):
        self.gradients = np.asarray(gradients, dtype=float)
        self.function_value = function_value
        self.n_circuit_executions = n
        if method is not None:
            self.method = method


class BatchOnly:
    def __init__(self, grads=(0.1, 0.2), value=6.0, n=7, method="batch"):
        self.calls = []
        self.grads, self.value, self.n, self.method = grads, value, n, method

    async def estimate_batch_gradient(self, **kw):
        self.calls.append(("estimate_batch_gradient", kw))
        return Estimate(self.grads, self.value, self.n, self.method)


class Scripted:
    """Answers with scripted estimates, one per sample, and exercises the
    per-sample functions it gets."""

    def __init__(self, estimates):
        self.estimates = list(estimates)
        self.calls = []
        self.built = []
        self.losses = []

    async def _answer(self, **kw):
        self.calls.append((self.name, kw))
        params = kw["parameters"] + 1.0
        self.built.append(kw["circuit_builder"](params))
        self.losses.append(kw["loss_function"](result="counts"))
        await asyncio.sleep(0)
        return self.estimates.pop(0)



class PerSample(Scripted):
    name = "estimate_gradient"

    async def estimate_gradient(self, **kw):
        return await self._answer(**kw)


class ComputeOnly(Scripted):
    name = "compute_gradients"

    async def compute_gradients(self, **kw):
        return await self._answer(**kw)


class AllThree(BatchOnly):
    async def estimate_gradient(self, **kw):
        raise AssertionError("per-sample path used")

    async def compute_gradients(self, **kw):
        raise AssertionError("per-sample path used")


class Cache:
    def __init__(self):
        self.calls = 0

    def get_stats(self):
        self.calls += 1
        return {"hit_rate": 0.25, "hits": 1}


class Backend:
    def get_backend_info(self):
        return {"name": "fake", "qubits": 2}


class Manager:
    def get_backend(self):
        return Backend()


def Model(output_dim=2):
    """A QuantumModel over the fake layer (installed by the fixture below)."""
    return QuantumModel(4, 2, output_dim, None, depth=1)


@pytest.fixture(autouse=True)
def plain_layers(monkeypatch):
    monkeypatch.setattr(fitloop, "QuantumLayer", Layer)
    monkeypatch.setattr(fitloop, "HardwareEfficientQuantumLayer", Layer)


def make_trainer(estimator=None, **settings):
    settings.setdefault("gradient_method", "parameter_shift")
    settings.setdefault("use_gradient_clipping", False)
    t = Fitloop(TrainingConfig("", **settings), Manager())
    t.gradient_computer = estimator if estimator is not None else BatchOnly()
    t.circuit_cache = Cache()
    return t


def batches(t):
    return [(m.batch_idx, m.epoch, m.loss, m.n_circuits, m.method_used, m.cache_hit_rate)
            for m in t.statledger.batch_metrics]


class Loader:
    """An asynchronous data loader over a list of (inputs, targets) pairs."""

    def __init__(self, items):
        self.items = items

    def __aiter__(self):
        return self._gen()

    async def _gen(self):
        for item in self.items:
            await asyncio.sleep(0)
            yield item


def plain_batches(n, size=2):
    return [(np.ones((size, 2)) * i, np.zeros((size, 2))) for i in range(n)]


# ----------------------------------------------------------------- batch step

async def test_batch_path_uses_the_whole_estimate():
    est = BatchOnly(grads=(3.0, 4.0), value=6.0, n=7)
    t = make_trainer(est, optimizer="plain", learning_rate=1.0)
    model = Model()
    bx, by = [np.zeros(2)] * 3, [np.ones(2)] * 3
    start = model.quantum_layer.parameters.copy()
    result = await t.train_batch(model, bx, by)
    assert list(result) == ["loss", "gradient_norm", "n_circuits", "circuit_time_ms"]
    assert result["loss"] == 2.0 and result["gradient_norm"] == 5.0 and result["n_circuits"] == 7
    assert result["circuit_time_ms"] >= 0.0
    (name, kw), = est.calls
    assert kw["model"] is model and kw["batch_x"] is bx and kw["batch_y"] is by
    assert kw["loss_function"] == t.loss_function and kw["shots"] == 1000
    # not divided by the batch length
    np.testing.assert_array_equal(model.quantum_layer.parameters, start - [3.0, 4.0])
    assert batches(t) == [(0, 0, 2.0, 7, "batch", 0.25)]


async def test_per_sample_gradients_are_averaged_into_a_fresh_array():
    grads = [np.array([3.0, 0.0]), np.array([0.0, 3.0]), np.array([0.0, 0.0])]
    kept = [g.copy() for g in grads]
    est = PerSample([Estimate(g, 0.5, 2, "spsa") for g in grads])
    t = make_trainer(est, optimizer="plain", learning_rate=1.0)
    model = Model()
    result = await t.train_batch(model, [np.zeros(2)] * 3, [np.ones(2)] * 3)
    assert result["gradient_norm"] == pytest.approx(math.sqrt(2))
    assert result["loss"] == 0.5 and result["n_circuits"] == 6
    np.testing.assert_array_equal(model.quantum_layer.parameters, np.array([0.5, -0.5]) - [1.0, 1.0])
    for g, k in zip(grads, kept):
        np.testing.assert_array_equal(g, k)          # the estimator's arrays stay as they were


async def test_per_sample_integer_gradients_are_summed_as_float():
    est = PerSample([Estimate([1, 2]), Estimate([2, 2])])
    est.estimates[0].gradients = np.array([1, 2])
    est.estimates[1].gradients = np.array([2, 2])
    t = make_trainer(est, optimizer="plain", learning_rate=1.0)
    model = Model()
    await t.train_batch(model, [1, 2], [1, 2])
    np.testing.assert_array_equal(model.quantum_layer.parameters, [0.5 - 1.5, -0.5 - 2.0])


@pytest.mark.parametrize(
    "gradient, limit, passed, norm",
    [
        ([3.0, 4.0], 1.0, [0.6, 0.8], 1.0),
        ([0.6, 0.8], 1.0, [0.6, 0.8], 1.0),          # norm equal to the limit: not scaled
        ([0.3, 0.4], 1.0, [0.3, 0.4], 0.5),
        ([30.0, 40.0], 5, [3.0, 4.0], 5.0),
    ],
)
async def test_clipping(gradient, limit, passed, norm):
    t = make_trainer(BatchOnly(grads=gradient, value=1.0), use_gradient_clipping=True,
                     gradient_clip_value=limit, optimizer="plain", learning_rate=1.0)
    model = Model()
    before = model.quantum_layer.parameters.copy()
    result = await t.train_batch(model, [0], [0])
    np.testing.assert_allclose(before - model.quantum_layer.parameters, passed, rtol=1e-15)
    assert result["gradient_norm"] == pytest.approx(norm, rel=1e-15)
    assert t.statledger.batch_metrics[0].gradient_norm == result["gradient_norm"]


async def test_per_sample_calls_and_functions():
    est = PerSample([Estimate([0.0, 0.0], method="a"), Estimate([0.0, 0.0])])
    t = make_trainer(est, shots_per_circuit=123)
    model = Model()
    layer = model.quantum_layer
    before = layer.parameters
    await t.train_batch(model, ["x0", "x1"], [np.zeros(2), np.ones(2)])
    assert [c[0] for c in est.calls] == ["estimate_gradient"] * 2
    kw = est.calls[0][1]
    assert kw["shots"] == 123 and kw["frozen_indices"] is layer._frozen_params
    assert kw["parameters"] is before
    # the builder sees the trial parameters, then gives the layer its values back
    name, x, params = est.built[0]
    assert x == "x0" and list(params) == [1.5, 0.5]
    # predictions cut to output_dim, then the trainer's loss against the target
    assert est.losses == [pytest.approx(0.1), pytest.approx(0.5)]
    assert layer.parameters is not before and layer.installed[0] is layer.parameters
    # method of the last estimate, none when it has none
    assert batches(t)[0][4] is None


async def test_per_sample_loss_uses_current_loss_function():
    seen = []

    def loss(pred, y):
        seen.append((list(pred), y))
        return 0.75

    est = PerSample([Estimate([0.0, 0.0])])
    t = make_trainer(est)
    t.set_loss_function(loss)
    await t.train_batch(Model(output_dim=2), ["x"], ["target"])
    assert seen == [([0.2, 0.4], "target")] and est.losses == [0.75]


async def test_builder_restores_parameters_when_building_fails():
    est = PerSample([Estimate([0.0, 0.0])])
    t = make_trainer(est)
    model = Model()
    before = model.quantum_layer.parameters.copy()
    with pytest.raises(RuntimeError, match="cannot build"):
        await t.train_batch(model, ["bad"], ["y"])
    np.testing.assert_array_equal(model.quantum_layer.parameters, before)
    assert model.quantum_layer.installed == []


async def test_compute_only_gets_no_shots_and_a_new_list():
    est = ComputeOnly([Estimate([0.0, 0.0], method="m1"), Estimate([0.0, 0.0], method="m2")])
    t = make_trainer(est)
    model = Model()
    await t.train_batch(model, [1, 2], [1, 2])
    kw = est.calls[0][1]
    assert est.calls[0][0] == "compute_gradients" and "shots" not in kw
    assert kw["frozen_indices"] == [1] and kw["frozen_indices"] is not model.quantum_layer._frozen_params
    assert batches(t)[0][4] == "m2"


async def test_estimator_with_all_three_uses_the_batch_path():
    est = AllThree()
    t = make_trainer(est)
    await t.train_batch(Model(), [1, 2], [1])
    assert [c[0] for c in est.calls] == ["estimate_batch_gradient"]


async def test_estimator_without_methods_fails():
    t = make_trainer(object())
    model = Model()
    with pytest.raises(AttributeError):
        await t.train_batch(model, [1], [1])
    assert model.quantum_layer.installed == []


@pytest.mark.parametrize("estimator", [BatchOnly(), PerSample([])], ids=["batch", "per-sample"])
async def test_empty_batch_is_refused_before_anything_changes(estimator):
    t = make_trainer(estimator)
    model = Model()
    state = dict(t.optimizer_state)
    with pytest.raises(ValueError, match="empty batch"):
        await t.train_batch(model, [], [])
    assert estimator.calls == [] and model.quantum_layer.installed == []
    assert t.optimizer_state == state and t.statledger.batch_metrics == []


class Hollow:
    """Reports a length but yields nothing, as an index-only data frame does."""

    def __len__(self):
        return 3

    def __iter__(self):
        return iter(())


async def test_batch_that_yields_no_samples_fails_before_anything_changes():
    def mean_of_nothing(n):
        total = None
        total /= n

    est = PerSample([Estimate([1.0, 1.0])] * 3)
    t = make_trainer(est)
    model = Model()
    with pytest.raises(TypeError) as err:
        await t.train_batch(model, Hollow(), Hollow())
    assert (TypeError, str(err.value)) == raised(mean_of_nothing, len(Hollow()))
    assert est.calls == [] and model.quantum_layer.installed == []
    assert t.statledger.batch_metrics == []


async def test_per_sample_lengths_must_match():
    est = PerSample([Estimate([1.0, 1.0])] * 3)
    t = make_trainer(est)
    model = Model()
    with pytest.raises(ValueError, match="batch_x holds 3 samples but batch_y holds 2"):
        await t.train_batch(model, [1, 2, 3], [1, 2])
    assert est.calls == [] and model.quantum_layer.installed == []


async def test_without_recorder_or_cache_nothing_is_reported():
    t = make_trainer(BatchOnly(value=3.0), enable_performance_tracking=False)
    assert t.statledger is None
    result = await t.train_batch(Model(), [1, 2, 3], [1, 2, 3])
    assert t.circuit_cache.calls == 0 and result["loss"] == 1.0

    t = make_trainer(BatchOnly())
    t.circuit_cache = None
    await t.train_batch(Model(), [1], [1])
    assert batches(t)[0][5] is None


async def test_failures_propagate_without_installing():
    class Failing(BatchOnly):
        async def estimate_batch_gradient(self, **kw):
            raise ConnectionError("backend down")

    t = make_trainer(Failing())
    model = Model()
    with pytest.raises(ConnectionError):
        await t.train_batch(model, [1], [1])
    assert model.quantum_layer.installed == []


async def test_standalone_batches_report_current_epoch_and_running_count():
    t = make_trainer(BatchOnly())
    model = Model()
    t.current_epoch = 4
    for _ in range(3):
        await t.train_batch(model, [1], [1])
    assert [(b[0], b[1]) for b in batches(t)] == [(0, 4), (1, 4), (2, 4)]


async def test_overridden_optimizer_step_is_used():
    class Custom(Fitloop):
        def _optimizer_step(self, parameters, gradients):
            return np.array([42.0, 42.0])

    t = Custom(TrainingConfig("", gradient_method="x", use_gradient_clipping=False), Manager())
    t.gradient_computer = BatchOnly()
    model = Model()
    await t.train_batch(model, [1], [1])
    np.testing.assert_array_equal(model.quantum_layer.parameters, [42.0, 42.0])


async def test_adam_through_the_batch_step():
    t = make_trainer(BatchOnly(grads=(0.5, -2.0)), learning_rate=0.01)
    model = Model()
    await t.train_batch(model, [1], [1])
    np.testing.assert_allclose(model.quantum_layer.parameters, [0.49, -0.49], atol=1e-9)
    assert t.optimizer_state["t"] == 1


class Cycling:
    """Answers with the given gradients in turn."""

    def __init__(self, grads):
        self.grads, self.k = grads, 0

    async def estimate_batch_gradient(self, **kw):
        self.k += 1
        return Estimate(self.grads[self.k % len(self.grads)], 1.0, 3, "spsa")


async def test_steps_keep_to_the_rule_when_the_layer_keeps_only_copies():
    # A layer that copies what it is given leaves the step's vectors to the
    # trainer alone, free to serve later steps: parameters, moments and
    # reported norms stay those of the rule, and the parameters a caller
    # kept stay as they were.
    rng = np.random.default_rng(5)
    grads = [rng.normal(size=6) * s for s in (0.1, 4.0, 0.5, 9.0)]
    t = make_trainer(Cycling(grads), use_gradient_clipping=True, gradient_clip_value=1.0, learning_rate=0.05)
    model = Model()
    layer = model.quantum_layer
    layer.parameters = rng.normal(size=6)
    layer.update_parameters = lambda new: setattr(layer, "parameters", np.array(new, dtype=float))

    p = layer.parameters.copy()
    ref = {"m": None, "v": None, "t": 0}
    kept = []
    for k in range(1, 13):
        g = grads[k % 4]
        norm = math.sqrt(g.dot(g))
        if norm > 1.0:
            g = g * (1.0 / norm)
            norm = math.sqrt(g.dot(g))
        if ref["m"] is None:
            ref["m"], ref["v"] = np.zeros(6), np.zeros(6)
        ref["t"] += 1
        ref["m"] = 0.9 * ref["m"] + (1 - 0.9) * g
        ref["v"] = 0.999 * ref["v"] + (1 - 0.999) * g ** 2
        m_hat = ref["m"] / (1 - 0.9 ** ref["t"])
        v_hat = ref["v"] / (1 - 0.999 ** ref["t"])
        p = p - 0.05 * m_hat / (np.sqrt(v_hat) + 1e-08)
        if k % 4 == 0:
            kept.append((layer.parameters, layer.parameters.copy()))
        result = await t.train_batch(model, [1], [1])
        assert result["gradient_norm"] == norm
        assert layer.parameters.tobytes() == p.tobytes()
        assert t.optimizer_state["m"].tobytes() == ref["m"].tobytes()
    assert all(a.tobytes() == before.tobytes() for a, before in kept)


# ----------------------------------------------------------------- epochs and runs

async def test_epoch_reports_batch_index_and_epoch():
    t = make_trainer(BatchOnly())
    model = Model()
    await t.train_epoch(model, Loader(plain_batches(3)), 5)
    await t.train_epoch(model, Loader(plain_batches(2)), 6)
    assert [(b[0], b[1]) for b in batches(t)] == [(0, 5), (1, 5), (2, 5), (0, 6), (1, 6)]


async def test_epoch_record():
    est = BatchOnly(grads=(3.0, 4.0), value=2.0, n=5)
    t = make_trainer(est, learning_rate=0.05)
    model = Model()
    m = await t.train_epoch(model, Loader(plain_batches(4)), 2.9)
    assert isinstance(m, TrainingMetrics) and m.epoch == 2 and m.accuracy is None
    assert (m.loss, m.gradient_norm, m.learning_rate, m.n_circuit_executions) == (1.0, 5.0, 0.05, 20)
    assert m.epoch_time_ms >= m.circuit_execution_time_ms >= 0.0
    assert t.get_training_history() == [m] and t.get_training_history() is t.training_history


async def test_empty_loader_gives_zero_record(caplog):
    caplog.set_level(logging.INFO)
    t = make_trainer(BatchOnly(), epochs=1, checkpoint_interval=0)
    await t.train(Model(), Loader([]))
    m = t.training_history[0]
    assert (m.loss, m.gradient_norm, m.circuit_execution_time_ms, m.n_circuit_executions) == (0.0, 0.0, 0.0, 0)
    assert any(msg.startswith("Epoch 0/1: Loss=0.0000, Grad Norm=0.0000, Time=") for msg in messages(caplog))


@pytest.mark.parametrize("interval, n_batches, lines", [(3, 7, [3, 6]), (1, 2, [1, 2]), (10, 7, []), (0, 4, [])])
async def test_progress_cadence(caplog, interval, n_batches, lines):
    caplog.set_level(logging.INFO)
    t = make_trainer(BatchOnly(grads=(0.3, 0.4), value=1.0), log_interval=interval)
    await t.train_epoch(Model(), Loader(plain_batches(n_batches, size=4)), 3)
    progress = [m for m in messages(caplog) if m.startswith("Epoch 3, Batch")]
    assert progress == [f"Epoch 3, Batch {n}: Loss=0.2500, Grad Norm=0.5000" for n in lines]


async def test_log_interval_zero_makes_no_periodic_metric_files(tmp_path):
    t = make_trainer(BatchOnly(), log_interval=0, performance_log_dir=str(tmp_path), epochs=2,
                     checkpoint_interval=0)
    await t.train(Model(), Loader(plain_batches(3)))
    assert len(t.statledger.batch_metrics) == 6
    assert not (tmp_path / "batch_metrics.json").exists()


@pytest.mark.parametrize("interval, epochs, saved", [(10, 25, [9, 19]), (2, 5, [1, 3]), (0, 3, [])])
async def test_checkpoint_cadence(tmp_path, interval, epochs, saved):
    t = make_trainer(BatchOnly(), checkpoint_interval=interval, checkpoint_directory=str(tmp_path / "ck"))
    await t.train(Model(), Loader(plain_batches(1)), epochs=epochs)
    files = sorted(os.listdir(tmp_path / "ck")) if saved else []
    assert files == sorted(f"checkpoint_epoch_{e}.json" for e in saved)
    assert t.current_epoch == epochs - 1 and len(t.training_history) == epochs


async def test_run_messages_and_state(caplog, tmp_path):
    caplog.set_level(logging.INFO)
    t = make_trainer(BatchOnly(grads=(0.3, 0.4), value=2.0), checkpoint_interval=2,
                     checkpoint_directory=str(tmp_path), log_interval=100)
    model = Model()
    assert await t.train(model, Loader(plain_batches(2)), Loader([([np.ones(2)], [np.zeros(2)])]), 2) is None
    got = messages(caplog, "INFO")
    epoch_lines = [m for m in got if m.startswith("Epoch ")]
    start = got.index("Starting training for 2 epochs")
    assert got[start + 1:start + 3] == ["Model: 2 qubits, depth 1", "Backend: {'name': 'fake', 'qubits': 2}"]
    assert [m.split(": Loss=")[0] for m in epoch_lines] == ["Epoch 0/2", "Epoch 1/2"]
    assert epoch_lines[0].startswith("Epoch 0/2: Loss=1.0000, Grad Norm=0.5000, Time=")
    assert got.count("Validation Loss: 2.0000") == 2
    assert f"Saved checkpoint to {tmp_path}/checkpoint_epoch_1.json" in got
    assert got[-1] == "Training complete!"
    assert t.current_epoch == 1
    # the reported epochs are the epochs being trained
    assert [(b[0], b[1]) for b in batches(t)] == [(0, 0), (1, 0), (0, 1), (1, 1)]


class QuotingBackend(Backend):
    """A backend whose information quotes the Pinecone key (its own text, not the trainer's)."""

    def get_backend_info(self):
        return {"name": "fake", "endpoint": "https://example.invalid/?key=pc-key-Tr7Bn5"}


async def test_log_lines_are_masked_with_the_trainers_keys(caplog):
    caplog.set_level(logging.INFO)
    t = Fitloop(TrainingConfig("pc-key-Tr7Bn5", gradient_method="parameter_shift"), Manager())
    t.backend = QuotingBackend()
    t.gradient_computer = BatchOnly()
    await t.train(Model(), Loader([]), None, 1)
    got = messages(caplog, "INFO")
    assert "Backend: {'name': 'fake', 'endpoint': 'https://example.invalid/?key=<redacted>'}" in got
    assert not [m for m in got if "Tr7Bn5" in m]

class Unprintable:
    def __str__(self):
        raise RuntimeError("no text form")


class InfoBackend(Backend):
    def get_backend_info(self):
        return Unprintable()


def _drop(model, name):
    delattr(model, name)


class NoTimeEpoch(Fitloop):
    async def train_epoch(self, model, data_loader, epoch):
        return types.SimpleNamespace(loss=0.5, gradient_norm=0.25)


class NoLossValidation(Fitloop):
    async def validate(self, model, val_loader):
        return {"count": 0}


@pytest.mark.parametrize("level", [logging.INFO, logging.WARNING])
@pytest.mark.parametrize(
    "cls, prepare, error",
    [
        (Fitloop, lambda t, m: _drop(m, "n_qubits"), AttributeError),
        (Fitloop, lambda t, m: _drop(m, "depth"), AttributeError),
        (Fitloop, lambda t, m: setattr(t, "backend", InfoBackend()), RuntimeError),
        (NoTimeEpoch, None, AttributeError),
        (NoLossValidation, None, KeyError),
    ],
    ids=["no-n_qubits", "no-depth", "backend-info-text", "record-without-time", "validation-without-loss"],
)
async def test_logged_values_are_read_at_any_level(caplog, level, cls, prepare, error):
    caplog.set_level(level, logger=LOGGER)
    t = cls(TrainingConfig("", gradient_method="x", checkpoint_interval=0), Manager())
    t.gradient_computer = BatchOnly()
    model = Model()
    if prepare:
        prepare(t, model)
    with pytest.raises(error):
        await t.train(model, Loader(plain_batches(1)), Loader([]), epochs=1)


async def test_epochs_argument_and_configured_number():
    t = make_trainer(BatchOnly(), epochs=2, checkpoint_interval=0)
    await t.train(Model(), Loader(plain_batches(1)), epochs=0)
    await t.train(Model(), Loader(plain_batches(1)))
    await t.train(Model(), Loader(plain_batches(1)), epochs=1.9)
    assert [m.epoch for m in t.training_history] == [0, 1, 0, 1, 0]
    with pytest.raises(TypeError, match="Argument 'epochs' has incorrect type"):
        t.train(Model(), Loader([]), epochs="3")


async def test_configured_zero_and_none(caplog):
    caplog.set_level(logging.INFO)
    t = make_trainer(BatchOnly(), epochs=0)
    await t.train(Model(), Loader(plain_batches(1)))
    assert t.training_history == [] and messages(caplog)[-1] == "Training complete!"
    t.config.epochs = None
    caplog.clear()
    with pytest.raises(TypeError) as err:
        await t.train(Model(), Loader(plain_batches(1)))
    assert (type(err.value), str(err.value)) == raised(range, None)
    assert any(m.startswith("Backend: ") for m in messages(caplog))
    assert "Training complete!" not in messages(caplog)


async def test_validate():
    t = make_trainer(BatchOnly(), shots_per_circuit=50)
    calls = []

    class M(QuantumModel):
        async def forward(self, x, shots=1000):
            calls.append((list(x), shots))
            return np.array([float(np.sum(x))])

    assert await t.validate(M(4, 2, 1, None), Loader([])) == {"loss": 0.0, "count": 0}
    items = [([np.array([1.0]), np.array([2.0]), np.array([9.0])], [np.array([0.0]), np.array([0.0])]),
             ((np.array([3.0]),), (np.array([1.0]),))]
    result = await t.validate(M(4, 2, 1, None), Loader(items))
    assert list(result) == ["loss", "count"] and result["count"] == 3
    assert result["loss"] == pytest.approx((1 + 4 + 4) / 3)
    assert calls == [([1.0], 50), ([2.0], 50), ([3.0], 50)]
    assert t.statledger.batch_metrics == []


@pytest.mark.parametrize(
    "loader, error",
    [
        ([(1, 2)], TypeError),
        (Loader([(1, 2, 3)]), ValueError),
        (Loader([(1,)]), ValueError),
        (Loader([5]), TypeError),
    ],
)
async def test_loader_errors(loader, error):
    async def python_epoch(loader):
        async for batch_x, batch_y in loader:
            pass

    t = make_trainer(BatchOnly())
    with pytest.raises(error) as err:
        await t.train_epoch(Model(), loader, 0)
    assert (error, str(err.value)) == await raised_async(python_epoch, loader)
    assert t.training_history == []


async def test_failed_epoch_keeps_finished_records():
    class Flaky(BatchOnly):
        async def estimate_batch_gradient(self, **kw):
            if len(self.calls) == 2:
                raise RuntimeError("flaky")
            return await super().estimate_batch_gradient(**kw)

    t = make_trainer(Flaky(), checkpoint_interval=0)
    with pytest.raises(RuntimeError, match="flaky"):
        await t.train(Model(), Loader(plain_batches(1)), epochs=5)
    assert len(t.training_history) == 2 and t.current_epoch == 1


async def test_two_runs_accumulate_history():
    t = make_trainer(BatchOnly(), checkpoint_interval=0)
    for _ in range(2):
        await t.train(Model(), Loader(plain_batches(1)), epochs=3)
    assert [m.epoch for m in t.training_history] == [0, 1, 2, 0, 1, 2]


class PlainSub(Fitloop):
    pass


class CallsSuper(Fitloop):
    async def train_batch(self, model, batch_x, batch_y):
        await asyncio.sleep(0)
        return await super().train_batch(model, batch_x, batch_y)


class LateOverride(Fitloop):
    pass


def _late_train_batch(self, model, batch_x, batch_y):
    return Fitloop.train_batch(self, model, batch_x, batch_y)


LateOverride.train_batch = _late_train_batch


def on_instance(t):
    t.train_batch = lambda *args: Fitloop.train_batch(t, *args)
    return t


@pytest.mark.parametrize(
    "cls, adapt",
    [(Fitloop, None), (PlainSub, None), (CallsSuper, None), (LateOverride, None), (Fitloop, on_instance)],
    ids=["fitloop", "plain-subclass", "override-calls-super", "assigned-on-class", "assigned-on-instance"],
)
async def test_batches_report_their_place_whatever_the_class(cls, adapt):
    t = cls(TrainingConfig("", gradient_method="x", use_gradient_clipping=False, checkpoint_interval=0),
            Manager())
    t.gradient_computer = BatchOnly()
    if adapt:
        adapt(t)
    await t.train(Model(), Loader(plain_batches(2)), epochs=3)
    assert [(b[0], b[1]) for b in batches(t)] == [(0, 0), (1, 0), (0, 1), (1, 1), (0, 2), (1, 2)]
    # called on its own afterwards: the stand-alone rule
    await t.train_batch(Model(), [1], [1])
    await t.train_batch(Model(), [1], [1])
    assert [(b[0], b[1]) for b in batches(t)[-2:]] == [(0, 2), (1, 2)]


async def test_concurrent_epochs_keep_their_own_positions():
    t = CallsSuper(TrainingConfig("", gradient_method="x", use_gradient_clipping=False), Manager())
    t.gradient_computer = BatchOnly()
    other = make_trainer(BatchOnly())

    class Relay(CallsSuper):
        async def train_batch(self, model, batch_x, batch_y):
            await other.train_batch(model, batch_x, batch_y)     # another trainer: stand-alone
            return await super().train_batch(model, batch_x, batch_y)

    relay = Relay(TrainingConfig("", gradient_method="x", use_gradient_clipping=False), Manager())
    relay.gradient_computer = BatchOnly()
    await asyncio.gather(t.train_epoch(Model(), Loader(plain_batches(3)), 7),
                         t.train_epoch(Model(), Loader(plain_batches(2)), 8),
                         relay.train_epoch(Model(), Loader(plain_batches(2)), 4))
    assert sorted((b[0], b[1]) for b in batches(t)) == [(0, 7), (0, 8), (1, 7), (1, 8), (2, 7)]
    assert [(b[0], b[1]) for b in batches(relay)] == [(0, 4), (1, 4)]
    assert [(b[0], b[1]) for b in batches(other)] == [(0, 0), (1, 0)]


@pytest.mark.parametrize("rule", ["adam", "sgd"])
async def test_overridden_update_rule_is_used(rule):
    class Custom(Fitloop):
        def _adam_step(self, parameters, gradients):
            return np.array([1.0, 1.0])

        def _sgd_step(self, parameters, gradients):
            return np.array([2.0, 2.0])

    t = Custom(TrainingConfig("", gradient_method="x", optimizer=rule), Manager())
    t.gradient_computer = BatchOnly()
    model = Model()
    await t.train_batch(model, [1], [1])
    np.testing.assert_array_equal(model.quantum_layer.parameters, [1.0, 1.0] if rule == "adam" else [2.0, 2.0])


async def test_override_served_by_getattribute_is_used():
    class Routed(Fitloop):
        def __getattribute__(self, name):
            if name == "_optimizer_step":
                return lambda parameters, gradients: np.array([7.0, 7.0])
            return super().__getattribute__(name)

    t = Routed(TrainingConfig("", gradient_method="x"), Manager())
    t.gradient_computer = BatchOnly()
    model = Model()
    await t.train_batch(model, [1], [1])
    np.testing.assert_array_equal(model.quantum_layer.parameters, [7.0, 7.0])

async def test_overridden_train_batch_is_awaited_by_the_epoch():
    class Custom(Fitloop):
        async def train_batch(self, model, batch_x, batch_y):
            return {"loss": 1.0, "gradient_norm": 2.0, "n_circuits": 3, "circuit_time_ms": 4.0}

    t = Custom(TrainingConfig("", gradient_method="x"), Manager())
    m = await t.train_epoch(Model(), Loader(plain_batches(2)), 0)
    assert (m.loss, m.gradient_norm, m.n_circuit_executions, m.circuit_execution_time_ms) == (1.0, 2.0, 6, 4.0)


def test_coroutines_check_arguments_at_call():
    t = make_trainer(BatchOnly())
    with pytest.raises(TypeError, match="Argument 'epoch' has incorrect type"):
        t.train_epoch(Model(), Loader([]), "0")
    with pytest.raises(TypeError, match="Argument 'epoch' has incorrect type"):
        t.save_checkpoint(Model(), None, None)
    with pytest.raises(TypeError, match="Argument 'checkpoint_path' has incorrect type"):
        t.load_checkpoint(__import__("pathlib").Path("x.json"), Model())
    coro = t.train(Model(), Loader([]))
    assert asyncio.iscoroutine(coro)
    coro.close()


# ----------------------------------------------------------------- checkpoints

def metrics(loss=0.5):
    return TrainingMetrics(epoch=0, loss=loss, gradient_norm=0.25, learning_rate=0.01)


async def test_checkpoint_default_directory(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(tmp_path)
    t = make_trainer(BatchOnly(), batch_size=8)
    model = QuantumModel(4, 2, 2, None)
    await t.save_checkpoint(model, 9, metrics())
    path = tmp_path / "checkpoints" / "checkpoint_epoch_9.json"
    assert messages(caplog)[-1] == "Saved checkpoint to checkpoints/checkpoint_epoch_9.json"
    text = path.read_text()
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2)
    assert list(doc) == ["epoch", "model_state", "optimizer_state", "metrics", "config"]
    assert doc["epoch"] == 9
    assert doc["model_state"] == {"config": {"input_dim": 4, "n_qubits": 2, "output_dim": 2, "depth": 4},
                                  "quantum_layer": {"parameters": [0.5, -0.5], "frozen": [1]}}
    assert doc["optimizer_state"] == {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999,
                                      "epsilon": 1e-08}
    assert doc["metrics"] == {"loss": 0.5, "gradient_norm": 0.25, "learning_rate": 0.01}
    assert doc["config"] == {"learning_rate": 0.01, "optimizer": "adam", "batch_size": 8}
    assert os.listdir(path.parent) == ["checkpoint_epoch_9.json"]     # no temporary file left


async def test_checkpoint_epoch_conversion_and_replacement(tmp_path):
    t = make_trainer(BatchOnly(), checkpoint_directory=str(tmp_path / "a" / "b"))
    model = Model()
    await t.save_checkpoint(model, 3.7, metrics(1.0))
    await t.save_checkpoint(model, 3, metrics(2.0))
    doc = json.loads((tmp_path / "a" / "b" / "checkpoint_epoch_3.json").read_text())
    assert doc["epoch"] == 3 and doc["metrics"]["loss"] == 2.0
    assert os.listdir(tmp_path / "a" / "b") == ["checkpoint_epoch_3.json"]


@pytest.mark.parametrize("optimizer, steps", [("adam", 2), ("sgd", 2), ("adam", 0), ("sgd", 0), ("plain", 1)])
async def test_checkpoint_round_trip(tmp_path, optimizer, steps):
    t = make_trainer(BatchOnly(grads=(0.3, -0.7)), optimizer=optimizer, momentum=0.8,
                     checkpoint_directory=str(tmp_path))
    model = Model()
    for _ in range(steps):
        await t.train_batch(model, [1], [1])
    saved = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in t.optimizer_state.items()}
    await t.save_checkpoint(model, 7, metrics())
    assert all(isinstance(t.optimizer_state[k], np.ndarray) for k in ("m", "v", "velocity")
               if t.optimizer_state.get(k) is not None)

    other = make_trainer(BatchOnly(), optimizer=optimizer)
    restored_model = Model()
    restored_model.quantum_layer.parameters = np.zeros(2)
    await other.load_checkpoint(str(tmp_path / "checkpoint_epoch_7.json"), restored_model)
    assert other.current_epoch == 7
    assert list(other.optimizer_state) == list(saved)
    for k, v in saved.items():
        got = other.optimizer_state[k]
        if isinstance(v, np.ndarray):
            assert isinstance(got, np.ndarray) and got.tobytes() == v.tobytes()
        else:
            assert got == v and type(got) is type(v)
    np.testing.assert_array_equal(restored_model.quantum_layer.parameters, model.quantum_layer.parameters)
    assert restored_model.quantum_layer.loaded[0]["frozen"] == [1]
    # training continues from the restored state
    await other.train_batch(restored_model, [1], [1])


async def test_checkpoint_special_values(tmp_path):
    t = make_trainer(BatchOnly(), checkpoint_directory=str(tmp_path))
    model = Model()
    await t.save_checkpoint(model, 0, metrics(float("nan")))
    path = tmp_path / "checkpoint_epoch_0.json"
    assert '"loss": NaN' in path.read_text()
    doc = json.loads(path.read_text())
    doc["optimizer_state"] = {"grid": [[1.0, 2.0], [3.0, 4.0]], "n": 3}
    doc["model_state"]["quantum_layer"]["parameters"] = [1.0, 2.0]
    path.write_text(json.dumps(doc))
    await t.load_checkpoint(str(path), model)
    assert t.optimizer_state["grid"].shape == (2, 2) and t.optimizer_state["n"] == 3
    assert type(model.quantum_layer.loaded[-1]["parameters"]) is list
    doc["optimizer_state"] = {}
    path.write_text(json.dumps(doc))
    await t.load_checkpoint(str(path), model)
    assert t.optimizer_state == {}
    with pytest.raises(KeyError):
        t._optimizer_step(np.ones(2), np.ones(2))


async def test_failed_checkpoint_write_keeps_the_old_file(tmp_path):
    t = make_trainer(BatchOnly(), checkpoint_directory=str(tmp_path))
    model = Model()
    await t.save_checkpoint(model, 1, metrics())
    before = (tmp_path / "checkpoint_epoch_1.json").read_text()
    t.optimizer_state["extra"] = {1, 2}
    with pytest.raises(TypeError):
        await t.save_checkpoint(model, 1, metrics())
    assert (tmp_path / "checkpoint_epoch_1.json").read_text() == before
    assert os.listdir(tmp_path) == ["checkpoint_epoch_1.json"]
    with pytest.raises(AttributeError):
        await t.save_checkpoint(model, 2, object())
    (tmp_path / "file").write_text("")
    t.config.checkpoint_directory = str(tmp_path / "file")
    with pytest.raises(OSError):
        await t.save_checkpoint(model, 1, metrics())



class Meddler(np.ndarray):
    """An array whose conversion empties the state being saved."""

    def tolist(self):
        self.state.clear()
        return super().tolist()


async def test_state_changed_while_saving_fails_as_dict_iteration_does(tmp_path):
    t = make_trainer(BatchOnly(), checkpoint_directory=str(tmp_path))
    a = np.zeros(2).view(Meddler)
    # key and value held by the state alone, so emptying it frees them
    t.optimizer_state = a.state = {"-".join("ab"): a, "-".join("cd"): 1.0}
    del a
    with pytest.raises(RuntimeError) as err:
        await t.save_checkpoint(Model(), 1, metrics())

    def as_lists(d):
        return {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in d.items()}

    b = np.zeros(2).view(Meddler)
    b.state = {"-".join("ab"): b, "-".join("cd"): 1.0}
    assert (RuntimeError, str(err.value)) == raised(as_lists, b.state)
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(sys.getfilesystemencoding() != "utf-8", reason="needs a UTF-8 file system encoding")
async def test_checkpoint_folder_name_not_valid_utf8(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    folder = os.path.join(str(tmp_path), os.fsdecode(b"ck\xff"))
    t = make_trainer(BatchOnly(), checkpoint_directory=folder)
    await t.save_checkpoint(Model(), 1, metrics())
    path = Path(folder) / "checkpoint_epoch_1.json"
    assert os.listdir(os.fsencode(folder)) == [b"checkpoint_epoch_1.json"]
    assert messages(caplog)[-1] == f"Saved checkpoint to {path}"
    await t.load_checkpoint(str(path), Model())
    assert t.current_epoch == 1

GOOD = {"epoch": 5, "model_state": {"quantum_layer": {"parameters": [9.0, 9.0]}},
        "optimizer_state": {"m": [1.0, 1.0], "v": [1.0, 1.0], "t": 3, "beta1": 0.9, "beta2": 0.999,
                            "epsilon": 1e-08}}


@pytest.mark.parametrize(
    "content, error, key",
    [
        (None, FileNotFoundError, None),
        ("{not json", ValueError, None),
        ("[1, 2]", TypeError, None),
        ("null", TypeError, None),
        ({k: v for k, v in GOOD.items() if k != "model_state"}, KeyError, "model_state"),
        ({k: v for k, v in GOOD.items() if k != "optimizer_state"}, KeyError, "optimizer_state"),
        ({k: v for k, v in GOOD.items() if k != "epoch"}, KeyError, "epoch"),
        ({"epoch": 1}, KeyError, "model_state"),
        ({**GOOD, "model_state": [1]}, TypeError, None),                # refused by the model itself
        ({**GOOD, "optimizer_state": {"m": [[1.0], [1.0, 2.0]]}}, ValueError, None),
        ({**GOOD, "model_state": {"config": {}}}, KeyError, "quantum_layer"),  # refused by the model
        ({**GOOD, "model_state": {"quantum_layer": {}}}, KeyError, "parameters"),  # refused by the layer
    ],
    ids=["missing-file", "bad-json", "not-a-map", "null", "no-model-state", "no-optimizer-state", "no-epoch",
         "only-epoch", "model-list", "ragged", "model-refuses", "layer-refuses"],
)
async def test_load_checkpoint_is_all_or_nothing(tmp_path, content, error, key):
    path = tmp_path / "ck.json"
    if content is not None:
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    t = make_trainer(BatchOnly())
    model = QuantumModel(4, 2, 2, None)
    t.current_epoch = 2
    state = t.optimizer_state
    params = model.quantum_layer.parameters
    with pytest.raises(error) as err:
        await t.load_checkpoint(str(path), model)
    if key is not None:
        assert err.value.args == (key,)
    assert t.current_epoch == 2 and t.optimizer_state is state
    assert state == {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-08}
    assert model.quantum_layer.parameters is params and model.quantum_layer.loaded == []

    path.write_text(json.dumps(GOOD))
    await t.load_checkpoint(str(path), model)
    assert t.current_epoch == 5 and t.optimizer_state["t"] == 3


async def test_checkpoint_of_cyclic_or_deep_state_raises_and_writes_nothing(tmp_path):
    t = make_trainer(BatchOnly(), checkpoint_directory=str(tmp_path / "ck"))
    model = Model()
    metrics = TrainingMetrics(epoch=1, loss=0.5, gradient_norm=0.1, learning_rate=0.01)
    cyclic = [1.0]
    cyclic.append(cyclic)
    looped = {"a": {}}
    looped["a"]["back"] = looped
    deep = []
    for _ in range(200_000):
        deep = [deep]
    for state, error in [(cyclic, ValueError), (looped, ValueError), (deep, RecursionError)]:
        t.optimizer_state = {"m": state}
        with pytest.raises(error) as info:
            await t.save_checkpoint(model, 1, metrics)
        if error is ValueError:  # refused as json.dumps refuses it
            assert (error, str(info.value)) == raised(json.dumps, {"m": state})
    assert os.listdir(tmp_path / "ck") == []
    # the same object twice is no cycle
    shared = [1.0, 2.0]
    t.optimizer_state = {"m": shared, "v": shared}
    await t.save_checkpoint(model, 1, metrics)
    assert json.loads((tmp_path / "ck" / "checkpoint_epoch_1.json").read_text())["optimizer_state"] == {
        "m": shared, "v": shared}


async def test_checkpoint_of_a_diverged_state_round_trips(tmp_path):
    # Wide values in every field the writer fills (this once overran its buffer).
    t = make_trainer(BatchOnly(), optimizer="adam", checkpoint_directory=str(tmp_path))
    model = Model()
    wide = np.array([1765000000.123456, -1234567890123456.2, 12345678.123456789, 1e300, -5e-324] * 400)
    t.optimizer_state = {"m": wide, "v": wide * 3, "t": 10**30, "note": "x" * 4090}
    metrics = TrainingMetrics(epoch=3, loss=1e16 + 0.5, gradient_norm=123456789.5, learning_rate=0.01)
    await t.save_checkpoint(model, 3, metrics)
    text = (tmp_path / "checkpoint_epoch_3.json").read_text()
    doc = json.loads(text)
    assert doc["optimizer_state"]["m"] == wide.tolist() and doc["metrics"]["loss"] == 1e16 + 0.5
    assert text == json.dumps(doc, indent=2)


async def test_load_checkpoint_with_an_epoch_holding_a_lone_surrogate(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    path = tmp_path / "ck.json"
    path.write_text(json.dumps({**GOOD, "epoch": "\udcff"}))
    t = make_trainer(BatchOnly())
    model = QuantumModel(4, 2, 2, None)
    await t.load_checkpoint(str(path), model)
    assert t.current_epoch == "\udcff"
    assert messages(caplog)[-1] == "Loaded checkpoint from epoch \udcff"


@pytest.mark.parametrize("member, value", [("epoch", "5"), ("epoch", True), ("epoch", 2.5), ("epoch", None),
                                           ("optimizer_state", [1, 2]), ("optimizer_state", 7)])
async def test_load_checkpoint_takes_values_as_written(tmp_path, caplog, member, value):
    caplog.set_level(logging.INFO)
    path = tmp_path / "ck.json"
    path.write_text(json.dumps({**GOOD, member: value}))
    t = make_trainer(BatchOnly())
    model = QuantumModel(4, 2, 2, None)
    await t.load_checkpoint(str(path), model)
    np.testing.assert_array_equal(model.quantum_layer.parameters, [9.0, 9.0])
    if member == "epoch":
        assert t.current_epoch == value and type(t.current_epoch) is type(value)
        assert messages(caplog)[-1] == f"Loaded checkpoint from epoch {value}"
    elif isinstance(value, list):
        assert isinstance(t.optimizer_state, np.ndarray) and t.optimizer_state.tolist() == value
    else:
        assert t.optimizer_state == value


# ----------------------------------------------------------------- abandoned work

async def wait_for_good(**kw):
    await asyncio.get_running_loop().create_future()


class Forever:
    """An estimator whose every call waits for good."""

    def __init__(self, name):
        setattr(self, name, wait_for_good)


class EpochSuper(Fitloop):
    async def train_epoch(self, model, data_loader, epoch):
        return await super().train_epoch(model, data_loader, epoch)


def abandon(start):
    """Runs `start()` as a task until it waits, then closes its loop."""
    loop = asyncio.new_event_loop()
    try:
        loop.create_task(start())
        for _ in range(5):
            loop.run_until_complete(asyncio.sleep(0))
    finally:
        loop.close()


@pytest.mark.parametrize(
    "cls, name, run",
    [
        (Fitloop, "estimate_batch_gradient", lambda t, m: t.train_batch(m, [1, 2], [1, 2])),
        (Fitloop, "estimate_gradient", lambda t, m: t.train_batch(m, [1, 2], [1, 2])),
        (Fitloop, "compute_gradients", lambda t, m: t.train_batch(m, [1, 2], [1, 2])),
        (CallsSuper, "estimate_batch_gradient", lambda t, m: t.train_epoch(m, Loader(plain_batches(1)), 0)),
        (EpochSuper, "estimate_gradient", lambda t, m: t.train(m, Loader(plain_batches(1)), epochs=1)),
    ],
    ids=["batch", "per-sample", "compute", "overridden-batch", "overridden-epoch"],
)
def test_abandoned_training_is_collected(cls, name, run):
    import gc
    import weakref
    t = cls(TrainingConfig("", gradient_method="x", checkpoint_interval=0), Manager())
    t.gradient_computer = Forever(name)
    ref = weakref.ref(t)
    model = Model()
    abandon(lambda: run(t, model))
    del t, model
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("name", ["estimate_batch_gradient", "estimate_gradient", "compute_gradients"])
def test_suspended_step_kept_by_its_estimator_is_collected(name):
    # The frame holds the estimator across its wait, and the estimator holds
    # the pending coroutine: a cycle the collector must see whole.
    import gc
    import weakref
    made = []
    for _ in range(3):
        t = Fitloop(TrainingConfig("", gradient_method="x", checkpoint_interval=0), Manager())
        est = t.gradient_computer = Forever(name)
        model = Model()

        def start(t=t, est=est, model=model):
            est.owner = t.train_batch(model, [np.zeros(2)] * 2, [np.ones(2)] * 2)
            return est.owner

        abandon(start)
        made.append(weakref.ref(t))
        del t, est, model, start
    gc.collect()
    assert [r() for r in made] == [None] * 3


class Sentinel:
    pass


def test_abandoned_forward_is_collected():
    import gc
    import weakref

    class Stuck(Layer):
        async def forward(self, x, shots):
            await asyncio.get_running_loop().create_future()

    m = QuantumModel(4, 2, 2, None)
    m.quantum_layer = Stuck()
    x = Sentinel()
    refs = weakref.ref(x), weakref.ref(m)
    abandon(lambda: m.forward(x))
    del x, m
    gc.collect()
    assert [r() for r in refs] == [None, None]


# ----------------------------------------------------------------- on the simulator

class SimLoader:
    def __init__(self, xs, ys, batch):
        self.xs, self.ys, self.batch = xs, ys, batch

    def __aiter__(self):
        return self._gen()

    async def _gen(self):
        for i in range(0, len(self.xs), self.batch):
            yield self.xs[i:i + self.batch], self.ys[i:i + self.batch]


async def test_short_real_run_on_the_simulator(tmp_path, monkeypatch):
    monkeypatch.undo()                       # the package's own layers
    from vantor.backends.backend_manager import BackendManager
    rng = np.random.default_rng(3)
    xs = rng.uniform(0.0, np.pi, size=(8, 2))
    ys = np.cos(xs)                           # <Z> of an RX-like encoding, reachable by the layer
    manager = BackendManager(seed=5)
    cfg = TrainingConfig("", gradient_method="parameter_shift", learning_rate=0.1, shots_per_circuit=2000,
                         checkpoint_interval=2, checkpoint_directory=str(tmp_path / "ck"),
                         performance_log_dir=str(tmp_path / "metrics"), log_interval=2)
    model = QuantumModel(2, 2, 2, manager.get_backend(), depth=1)
    # A fixed start, with the seeded sampler, makes the run repeatable.
    layer = model.quantum_layer
    layer.update_parameters(np.random.default_rng(11).uniform(-np.pi, np.pi, size=layer.parameters.shape))
    trainer = Fitloop(cfg, manager)
    await trainer.train(model, SimLoader(xs, ys, 4), SimLoader(xs, ys, 8), epochs=4)
    losses = [m.loss for m in trainer.get_training_history()]
    assert losses[-1] < losses[0]
    assert sorted(os.listdir(tmp_path / "ck")) == ["checkpoint_epoch_1.json", "checkpoint_epoch_3.json"]
    assert (tmp_path / "metrics" / "batch_metrics.json").exists()
    assert trainer.statledger.batch_metrics[0].method_used == "parameter_shift"
