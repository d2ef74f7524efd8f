"""Train a small quantum classifier on the local simulator.

Two classes of 4-feature points, made in code, are angle-encoded on 4 qubits;
the model's first output (<Z> of qubit 0) learns to tell them apart. The run
uses Adam with gradient clipping, validates every epoch, records every batch
and epoch in the metric files, writes checkpoints into a fresh folder under
runs/, logs its progress and, at the end, where the time went.

    python examples/train_local.py [--epochs N] [--seed S] [--runs-dir DIR]
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import sys
import time
from pathlib import Path

import numpy as np

from vantor.backends.backend_manager import BackendManager
from vantor.ml.fitloop import Fitloop, QuantumModel, TrainingConfig

N_QUBITS = 4


def make_data(n: int, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Class 0 clusters near small angles, class 1 near large ones; the
    target is +0.8 or -0.8 for the model's first output."""
    labels = rng.integers(0, 2, size=n)
    centres = np.where(labels[:, None] == 0, 0.5, 2.6)
    x = np.clip(centres + rng.normal(0.0, 0.35, size=(n, N_QUBITS)), 0.0, np.pi)
    y = np.where(labels == 0, 0.8, -0.8).reshape(n, 1)
    return x, y


class CheckpointNotSaved(Exception):
    """The checkpoint of an epoch could not be written; the OS error is the
    __cause__."""

    def __init__(self, epoch: int):
        super().__init__(epoch)
        self.epoch = epoch


class RecordingTrainer(Fitloop):
    """The trainer reports each batch to its Statledger; the epochs are the
    script's to record."""

    async def train_epoch(self, model, data_loader, epoch):
        metrics = await super().train_epoch(model, data_loader, epoch)
        self.statledger.log_epoch(epoch)
        return metrics

    async def save_checkpoint(self, model, epoch, metrics):
        # Marked here, so that only this save's OS errors (a full disk, a
        # folder it cannot make) end the run in one line; any other error,
        # an OSError elsewhere included, is a fault to see in full.
        try:
            await super().save_checkpoint(model, epoch, metrics)
        except OSError as exc:
            raise CheckpointNotSaved(epoch) from exc


class BatchLoader:
    """Asynchronous loader over in-memory arrays, shuffled every epoch."""

    def __init__(self, x: np.ndarray, y: np.ndarray, batch_size: int, seed: int | None = None):
        self.x, self.y, self.batch_size = x, y, batch_size
        self.rng = np.random.default_rng(seed) if seed is not None else None

    def __aiter__(self):
        return self._batches()

    async def _batches(self):
        order = np.arange(len(self.x))
        if self.rng is not None:
            self.rng.shuffle(order)
        for start in range(0, len(order), self.batch_size):
            idx = order[start:start + self.batch_size]
            yield self.x[idx], self.y[idx]


def accuracy(predictions: list[float], targets: np.ndarray) -> float:
    return float(np.mean(np.sign(predictions) == np.sign(targets[:, 0])))


def make_run_folder(runs_dir: Path, now: time.struct_time | None = None) -> Path:
    """Create a new run folder under runs_dir (made with its parents if
    missing) and return it. The name starts with the local time to the second,
    so names sort by time; runs started within the same second take the next
    free counter (_002, _003, ...), claimed atomically by mkdir."""
    runs_dir.mkdir(parents=True, exist_ok=True)
    stamp = time.strftime("train_local_%Y%m%d_%H%M%S", now if now is not None else time.localtime())
    n = 1
    while True:
        run_dir = runs_dir / (stamp if n == 1 else f"{stamp}_{n:03d}")
        try:
            run_dir.mkdir()
            return run_dir
        except FileExistsError:
            n += 1


async def main(epochs: int, seed: int, run_dir: Path) -> Path:
    rng = np.random.default_rng(seed)
    x_train, y_train = make_data(48, rng)
    x_val, y_val = make_data(16, rng)

    manager = BackendManager(seed=seed)
    config = TrainingConfig(
        pinecone_api_key="",                      # no vector storage in a local run
        n_qubits=N_QUBITS,
        circuit_depth=2,
        learning_rate=0.08,
        optimizer="adam",
        gradient_method="parameter_shift",
        shots_per_circuit=512,
        use_gradient_clipping=True,
        gradient_clip_value=1.0,
        checkpoint_interval=5,
        batch_size=8,
        checkpoint_directory=str(run_dir / "checkpoints"),
        performance_log_dir=str(run_dir / "metrics"),
        log_interval=3,
        epochs=epochs,
    )
    model = QuantumModel(input_dim=N_QUBITS, n_qubits=N_QUBITS, output_dim=1,
                         backend=manager.get_backend(), depth=2)
    # A seeded random start, so runs repeat; far from a solution on purpose.
    init = np.random.default_rng(seed + 1).uniform(-np.pi, np.pi, model.quantum_layer.n_parameters)
    model.quantum_layer.update_parameters(init)
    trainer = RecordingTrainer(config, manager)

    train_loader = BatchLoader(x_train, y_train, config.batch_size, seed=seed)
    await trainer.train(model, train_loader, BatchLoader(x_val, y_val, len(x_val)))

    history = trainer.get_training_history()
    predictions = [float((await model.forward(x, shots=2048))[0]) for x in x_val]
    log = logging.getLogger("train_local")
    log.info("Loss %.4f -> %.4f over %d epochs; validation accuracy %.0f%%",
             history[0].loss, history[-1].loss, len(history), 100 * accuracy(predictions, y_val))
    ledger = trainer.statledger
    stats, bottlenecks = ledger.get_statistics(), ledger.identify_bottlenecks()
    log.info("Batches: %d over %d epochs, %.1f ms on average, %.2f ms per circuit; slowest: %s",
             stats["total_batches"], stats["total_epochs"], stats["avg_batch_time_ms"],
             bottlenecks["avg_ms_per_circuit"],
             ", ".join(f"#{b['batch_idx']} ({b['time_ms']:.1f} ms, {b['circuits']} circuits)"
                       for b in bottlenecks["slowest_batches"]))
    speedup = ledger.estimate_speedup()
    log.info("Circuits per batch: %.1f against a baseline of %d (reduction factor %.2f, estimated time "
             "speedup %.2f)", speedup["avg_circuits_actual"], speedup["avg_circuits_baseline"],
             speedup["circuit_reduction_factor"], speedup["estimated_time_speedup"])
    return run_dir


def whole_number(text: str, least: int, too_small: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a whole number is needed, not {text!r}") from None
    if n < least:
        raise argparse.ArgumentTypeError(too_small.format(n))
    return n


def epoch_count(text: str) -> int:
    return whole_number(text, 1, "at least one epoch is needed, not {}")


def seed_value(text: str) -> int:
    return whole_number(text, 0, "a seed is 0 or more, not {}")     # numpy's generators take no negative seed


def folder_path(text: str) -> Path:
    if not text:                  # Path("") would quietly mean the current folder
        raise argparse.ArgumentTypeError("an empty path names no folder")
    return Path(text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=epoch_count, default=15, metavar="N",
                        help="number of epochs to train (default: %(default)s)")
    parser.add_argument("--seed", type=seed_value, default=7, metavar="S",
                        help="seed of the data, the starting parameters and the simulator's sampling, "
                             "so a run repeats (default: %(default)s)")
    parser.add_argument("--runs-dir", type=folder_path, default="runs", metavar="DIR",
                        help="folder that receives one new folder per run, made if missing "
                             "(default: %(default)s)")
    args = parser.parse_args()
    # The run folder comes first, so a folder that cannot be written is
    # reported before anything runs.
    try:
        run_dir = make_run_folder(args.runs_dir)
    except OSError as exc:
        reason = ("it exists and is not a folder" if isinstance(exc, FileExistsError)
                  else exc.strerror or str(exc))
        parser.error(f"argument --runs-dir: cannot make a run folder in {str(args.runs_dir)!r}: {reason}")
    # Resolved now: resolving a relative path later fails if the working folder has gone.
    shown = run_dir.resolve()
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(levelname)s %(message)s")
    try:
        folder = asyncio.run(main(args.epochs, args.seed, run_dir))
    except KeyboardInterrupt:
        # Ctrl-C: one line, not the traceback of a cancelled coroutine.
        print(f"Interrupted; what the run saved so far is in {shown}", file=sys.stderr)
        sys.exit(130)
    except CheckpointNotSaved as stop:
        # Files are written whole or not at all, so what is there is sound.
        reason = stop.__cause__.strerror or str(stop.__cause__)
        print(f"Stopped: the checkpoint of epoch {stop.epoch} could not be saved ({reason}); "
              f"what the run saved so far is in {shown}", file=sys.stderr)
        sys.exit(1)
    print(f"Run folder: {folder.resolve()}")
    for label, sub in (("checkpoints", "checkpoints"), ("metrics", "metrics")):
        if (folder / sub).is_dir():  # no checkpoint folder when no epoch reached the interval
            print(f"  {label + ':':12} {(folder / sub).resolve()}")
