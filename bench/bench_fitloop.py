"""Trainer overhead per batch against a plain Python loop.

Both sides take the same steps for every batch: ask an instant estimator for
the batch gradient, clip it by norm, take an Adam step, install the new
parameters in the layer and report the batch to a Statledger. The estimator
answers at once and no circuit runs, so what is measured is the trainer's own
work. Prints `name: ratio` lines (plain loop time / trainer time; above 1
means the trainer is faster).

    python bench/bench_fitloop.py [--batches N] [--params P] [--repeat R]
"""

from __future__ import annotations

import argparse
import asyncio
import time

import numpy as np

from vantor.ml.fitloop import Fitloop, QuantumModel, TrainingConfig
from vantor.ml.gradients import GradientResult
from vantor.ml.statledger import Statledger


class InstantBackend:
    def get_backend_info(self):
        return {"name": "instant"}

    async def execute_circuit(self, circuit, shots):
        raise AssertionError("no circuit runs in this benchmark")


class Manager:
    def __init__(self):
        self.backend = InstantBackend()

    def get_backend(self):
        return self.backend


class InstantEstimator:
    def __init__(self, n_params: int, seed: int = 0):
        rng = np.random.default_rng(seed)
        self.answers = [GradientResult(gradients=rng.normal(size=n_params) * s, function_value=0.5 * s,
                                       n_circuit_executions=3, method="spsa")
                        for s in (0.2, 5.0, 0.7, 3.0)]
        self.k = 0

    async def estimate_batch_gradient(self, model, batch_x, batch_y, loss_function, shots):
        self.k += 1
        return self.answers[self.k % 4]


class Cache:
    def get_stats(self):
        return {"hit_rate": 0.5}


def make_config() -> TrainingConfig:
    return TrainingConfig("", gradient_method="parameter_shift", learning_rate=0.01, log_interval=1_000_000,
                          use_gradient_clipping=True, gradient_clip_value=1.0)


class PlainTrainer:
    """The same batch step written as plain Python over numpy."""

    def __init__(self, config, estimator):
        self.config = config
        self.gradient_computer = estimator
        self.circuit_cache = Cache()
        self.statledger = Statledger(save_interval=config.log_interval)
        self.current_epoch = 0
        self.state = {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-08}
        self.count = 0

    def adam(self, p, g):
        s = self.state
        if s["m"] is None:
            s["m"], s["v"] = np.zeros_like(p), np.zeros_like(p)
        s["t"] += 1
        s["m"] = s["beta1"] * s["m"] + (1 - s["beta1"]) * g
        s["v"] = s["beta2"] * s["v"] + (1 - s["beta2"]) * g ** 2
        m_hat = s["m"] / (1 - s["beta1"] ** s["t"])
        v_hat = s["v"] / (1 - s["beta2"] ** s["t"])
        return p - self.config.learning_rate * m_hat / (np.sqrt(v_hat) + s["epsilon"])

    async def train_batch(self, model, batch_x, batch_y):
        start = time.time()
        if len(batch_x) == 0:
            raise ValueError("cannot train on an empty batch")
        layer = model.quantum_layer
        est = await self.gradient_computer.estimate_batch_gradient(
            model=model, batch_x=batch_x, batch_y=batch_y, loss_function=None,
            shots=self.config.shots_per_circuit)
        grads = est.gradients
        if self.config.use_gradient_clipping:
            norm = np.linalg.norm(grads)
            if norm > self.config.gradient_clip_value:
                grads = grads * (self.config.gradient_clip_value / norm)
        new = self.adam(layer.parameters, grads)
        layer.update_parameters(new)
        time_ms = (time.time() - start) * 1000
        loss = est.function_value / len(batch_x)
        norm = float(np.linalg.norm(grads))
        self.statledger.log_batch(batch_idx=self.count, epoch=self.current_epoch, loss=loss, gradient_norm=norm,
                                  n_circuits=est.n_circuit_executions, time_ms=time_ms,
                                  learning_rate=self.config.learning_rate,
                                  cache_stats=self.circuit_cache.get_stats(),
                                  method_used=getattr(est, "method", None))
        self.count += 1
        return {"loss": loss, "gradient_norm": norm, "n_circuits": est.n_circuit_executions,
                "circuit_time_ms": time_ms}


def make_model(n_params: int) -> QuantumModel:
    model = QuantumModel(4, 4, 1, InstantBackend(), depth=max(1, n_params // 8))
    model.quantum_layer.update_parameters(np.zeros(model.quantum_layer.n_parameters))
    return model


async def run(trainer, model, batches: int) -> float:
    bx = [np.zeros(4)] * 8
    by = [np.zeros(1)] * 8
    start = time.perf_counter()
    for _ in range(batches):
        await trainer.train_batch(model, bx, by)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=5000)
    parser.add_argument("--params", type=int, default=32)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    model = make_model(args.params)
    n = model.quantum_layer.n_parameters
    native = Fitloop(make_config(), Manager())
    native.gradient_computer = InstantEstimator(n)
    native.circuit_cache = Cache()
    plain = PlainTrainer(make_config(), InstantEstimator(n))

    best_native = best_plain = float("inf")
    for _ in range(args.repeat):
        best_native = min(best_native, asyncio.run(run(native, model, args.batches)))
        best_plain = min(best_plain, asyncio.run(run(plain, model, args.batches)))
        native.statledger.reset()
        plain.statledger.reset()

    per_native = best_native / args.batches * 1e6
    per_plain = best_plain / args.batches * 1e6
    print(f"fitloop.train_batch: {per_native:.1f} us/batch ({n} parameters)")
    print(f"plain python loop: {per_plain:.1f} us/batch")
    print(f"train_batch vs plain python loop: {per_plain / per_native:.2f}")


if __name__ == "__main__":
    main()
