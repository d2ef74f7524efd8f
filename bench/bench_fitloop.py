"""Trainer overhead per batch against a tuned plain Python loop.

Both sides take the same steps for every batch: ask an instant estimator for
the batch gradient, clip it by norm, take an Adam step, install the new
parameters in the layer and report the batch to a Statledger. The estimator
answers at once and no circuit runs, so what is measured is the trainer's own
work.

The peer is the batch step as a user would tune it in plain Python over
numpy: Adam's moments and scratch arrays preallocated and updated in place
(`out=`), one norm per gradient (`sqrt(g.dot(g))`, as numpy.linalg.norm
computes it; the clipped gradient's norm is taken again, as the trainer
reports it), the configuration read once. Both sides start from the same
parameters and get the same answers; the run stops if their parameters
differ in a single bit at the end, or if their batch records differ.

Prints per parameter count the median and minimum time per batch of each
side, then `name: ratio` lines (plain loop time / trainer time, from the
medians, the ratio of the minimums beside it; above 1 means the trainer is
faster).

    python bench/bench_fitloop.py [--params 32 256] [--batches N] [--rounds R]
"""

from __future__ import annotations

import argparse
import asyncio
import math
import statistics
import time

import numpy as np

from _rounds import alternate, ratio_line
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
        # Norms on both sides of the clip value, so both paths run.
        self.answers = [GradientResult(gradients=rng.normal(size=n_params) * s / math.sqrt(n_params),
                                       function_value=0.5 * s, n_circuit_executions=3, method="spsa")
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


class TunedTrainer:
    """The same batch step as tuned plain Python over numpy."""

    def __init__(self, config, estimator, n_params: int):
        self.config = config
        self.gradient_computer = estimator
        self.circuit_cache = Cache()
        self.statledger = Statledger(save_interval=config.log_interval)
        self.loss_function = None
        self.current_epoch = 0
        self.count = 0
        self.shots = config.shots_per_circuit
        self.lr = config.learning_rate
        self.clip = config.gradient_clip_value if config.use_gradient_clipping else None
        self.beta1, self.beta2, self.epsilon = 0.9, 0.999, 1e-08
        self.c1, self.c2 = 1 - self.beta1, 1 - self.beta2
        self.t = 0
        self.m, self.v = np.zeros(n_params), np.zeros(n_params)
        self.a, self.b, self.g, self.p = (np.empty(n_params) for _ in range(4))

    def adam(self, p, g):
        m, v, a, b = self.m, self.v, self.a, self.b
        self.t += 1
        np.multiply(m, self.beta1, out=m)
        np.multiply(g, self.c1, out=a)
        np.add(m, a, out=m)
        np.multiply(v, self.beta2, out=v)
        np.multiply(g, g, out=a)
        np.multiply(a, self.c2, out=a)
        np.add(v, a, out=v)
        np.divide(m, 1 - self.beta1 ** self.t, out=a)
        np.multiply(a, self.lr, out=a)
        np.divide(v, 1 - self.beta2 ** self.t, out=b)
        np.sqrt(b, out=b)
        np.add(b, self.epsilon, out=b)
        np.divide(a, b, out=a)
        return np.subtract(p, a, out=self.p)

    async def train_batch(self, model, batch_x, batch_y):
        start = time.time()
        n = len(batch_x)
        if n == 0:
            raise ValueError("cannot train on an empty batch")
        layer = model.quantum_layer
        est = await self.gradient_computer.estimate_batch_gradient(
            model=model, batch_x=batch_x, batch_y=batch_y, loss_function=self.loss_function, shots=self.shots)
        g = est.gradients
        norm = math.sqrt(g.dot(g))
        if self.clip is not None and norm > self.clip:
            g = np.multiply(g, self.clip / norm, out=self.g)
            norm = math.sqrt(g.dot(g))
        layer.update_parameters(self.adam(layer.parameters, g))
        time_ms = (time.time() - start) * 1000
        loss = est.function_value / n
        self.statledger.log_batch(batch_idx=self.count, epoch=self.current_epoch, loss=loss, gradient_norm=norm,
                                  n_circuits=est.n_circuit_executions, time_ms=time_ms, learning_rate=self.lr,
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
    train = trainer.train_batch
    start = time.perf_counter()
    for _ in range(batches):
        await train(model, bx, by)
    return time.perf_counter() - start


def same_records(a: Statledger, b: Statledger) -> bool:
    keys = ("batch_idx", "epoch", "loss", "gradient_norm", "n_circuits", "learning_rate", "cache_hit_rate",
            "method_used", "param_variance")
    return len(a.batch_metrics) == len(b.batch_metrics) and all(
        getattr(x, k) == getattr(y, k) for x, y in zip(a.batch_metrics, b.batch_metrics) for k in keys)


def compare(n_params: int, batches: int, rounds: int) -> str:
    models = {"trainer": make_model(n_params), "plain": make_model(n_params)}
    n = models["trainer"].quantum_layer.n_parameters
    native = Fitloop(make_config(), Manager())
    native.gradient_computer = InstantEstimator(n)
    native.circuit_cache = Cache()
    plain = TunedTrainer(make_config(), InstantEstimator(n), n)
    trainers = {"trainer": native, "plain": plain}

    # One round of both from a clean start, checked: the same parameters to
    # the bit and the same batch records.
    for name, tr in trainers.items():
        asyncio.run(run(tr, models[name], batches))
    pa, pb = (models[k].quantum_layer.parameters for k in ("trainer", "plain"))
    if pa.tobytes() != pb.tobytes():
        raise SystemExit(f"{n} parameters: the trainer and the plain loop end with different parameters")
    if not same_records(native.statledger, plain.statledger):
        raise SystemExit(f"{n} parameters: the trainer and the plain loop record different batches")

    def side(name):
        def one():
            t = asyncio.run(run(trainers[name], models[name], batches))
            trainers[name].statledger.reset()
            return t
        return one

    times = alternate({"trainer": side("trainer"), "plain": side("plain")}, rounds, warmup=0)
    us = {k: [t / batches * 1e6 for t in v] for k, v in times.items()}
    print(f"{n} parameters, us per batch (median / min): "
          + ", ".join(f"{k} {statistics.median(v):.2f} / {min(v):.2f}" for k, v in us.items()))
    return ratio_line(f"train_batch_vs_tuned_loop[{n}]", times["plain"], times["trainer"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--params", type=int, nargs="+", default=[32, 256], help="parameter counts")
    parser.add_argument("--batches", type=int, default=5000, help="batches per round")
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    lines = [compare(p, args.batches, args.rounds) for p in args.params]
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
