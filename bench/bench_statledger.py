"""One metrics save of 10,000 recorded batches against json.dump(indent=2).

The peer writes the same three values (batch dicts, epoch dicts, statistics
map) with json.dump(..., indent=2) to files; both sides must produce the same
bytes.
"""

import dataclasses
import json
import logging
import pathlib
import random
import tempfile
import time

from vantor.ml.statledger import Statledger

N_BATCHES = 10_000
EPOCH_EVERY = 100
ROUNDS = 7


def build(log_dir):
    rng = random.Random(7)
    led = Statledger(log_dir=str(log_dir), save_interval=10**9)
    for i in range(N_BATCHES):
        stats = {"hit_rate": rng.random()} if i % 3 else None
        led.log_batch(i, i // EPOCH_EVERY, rng.uniform(0, 2), rng.random(), rng.randint(0, 64),
                      rng.uniform(5, 500), 0.01, stats, "spsa" if i % 2 else None)
        if (i + 1) % EPOCH_EVERY == 0:
            led.log_epoch(i // EPOCH_EVERY)
    return led


def best_of(fn):
    best = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    logging.getLogger("vantor.ml.statledger").setLevel(logging.WARNING)
    with tempfile.TemporaryDirectory() as tmp:
        ours_dir = pathlib.Path(tmp, "ours")
        peer_dir = pathlib.Path(tmp, "peer")
        peer_dir.mkdir()
        led = build(ours_dir)
        ours = best_of(led._save_metrics)

        batches = [dataclasses.asdict(b) for b in led.batch_metrics]
        epochs = [dataclasses.asdict(e) for e in led.epoch_metrics]
        # The runtime figure moves between calls: take the one just written.
        stats = json.loads((ours_dir / "statistics.json").read_text())

        def peer():
            for name, value in (("batch_metrics.json", batches), ("epoch_metrics.json", epochs),
                                ("statistics.json", stats)):
                with open(peer_dir / name, "w") as f:
                    json.dump(value, f, indent=2)

        theirs = best_of(peer)
        for name in ("batch_metrics.json", "epoch_metrics.json", "statistics.json"):
            a = (ours_dir / name).read_bytes()
            b = (peer_dir / name).read_bytes()
            if a != b:
                raise SystemExit(f"{name} differs from json.dump output")
        print(f"save_metrics_vs_json_dump: {theirs / ours:.1f}x")


if __name__ == "__main__":
    main()
