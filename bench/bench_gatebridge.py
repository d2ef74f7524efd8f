"""Result conversion of CirqIonQBackend against the ways a user would count the same rows.

Measured in one run, on the same measurement rows (numpy, one row per shot):
- ours: ``_convert_result`` on a Cirq ``Result`` holding the rows: counts keyed by bit string
  (qubit 0 leftmost), in first-seen order, and the probabilities;
- counter: a tuned plain-Python loop, ``collections.Counter`` over the rows' bit strings
  (rows taken with ``tolist()``), then the probabilities from the counts;
- histogram: Cirq's own ``Result.histogram(key="result")`` (integer keys, no probabilities).

Prints ``name: ratio`` lines, the peer's time over ours (above 1: ours is faster), as the median
and the minimum of alternating rounds.

    python bench/bench_gatebridge.py --shots 100000 --qubits 20 --rounds 15
"""
from __future__ import annotations

import argparse
import collections
import statistics
import time

import cirq
import numpy as np

from vantor.backends.gatebridge import CirqIonQBackend


def counter_loop(rows: np.ndarray, shots: int):
    counts = collections.Counter("".join(map(str, row)) for row in rows.tolist())
    probabilities = {key: n / shots for key, n in counts.items()}
    return counts, probabilities


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shots", type=int, default=100_000)
    ap.add_argument("--qubits", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    rng = np.random.default_rng(args.seed)
    # Cirq's simulators hand measurements back as int8 rows.
    rows = rng.integers(0, 2, size=(args.shots, args.qubits), dtype=np.int8)
    result = cirq.ResultDict(params=cirq.ParamResolver({}), measurements={"result": rows})
    backend = CirqIonQBackend("bench-key-not-used")

    # The three agree on what they count.
    ours = backend._convert_result(result, args.shots, None)
    counts, _ = counter_loop(rows, args.shots)
    hist = result.histogram(key="result")
    assert ours.counts == dict(counts)
    assert {int(k, 2): n for k, n in ours.counts.items()} == dict(hist)

    runs = {
        "ours": lambda: backend._convert_result(result, args.shots, None),
        "counter": lambda: counter_loop(rows, args.shots),
        "histogram": lambda: result.histogram(key="result"),
    }
    for fn in runs.values():  # warm-up
        fn()
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, fn in runs.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)

    ours_t = times["ours"]
    print(f"# {args.shots} shots of {args.qubits} qubits, {args.rounds} rounds; "
          f"ours: median {statistics.median(ours_t) * 1e3:.2f} ms, min {min(ours_t) * 1e3:.2f} ms")
    for peer in ("counter", "histogram"):
        peer_t = times[peer]
        print(f"{peer}_median: {statistics.median(peer_t) / statistics.median(ours_t):.2f}")
        print(f"{peer}_min: {min(peer_t) / min(ours_t):.2f}")


if __name__ == "__main__":
    main()
