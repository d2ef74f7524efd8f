"""Result conversion of CirqIonQBackend against the ways a user would count the same results.

Measured in one run, on one raw result of the shape chosen with ``--shape``:
- ``rows`` (default): a Cirq ``Result`` holding int8 measurement rows, one row per shot;
  peers: ``counter``, a tuned plain-Python loop (``collections.Counter`` over the rows' bit
  strings, rows taken with ``tolist()``, then the probabilities), and ``histogram``, Cirq's own
  ``Result.histogram(key="result")`` (integer keys, no probabilities);
- ``floats``: a map holding float64 rows (the path for rows the counting kernel does not read);
  peer: ``counter`` with each value written as ``str(int(v))``;
- ``simulator``: a cirq-ionq ``SimulatorResult`` with an outcome for every bit string of the
  register (integer keys); peer: ``comprehension``, its probabilities re-keyed with
  ``format(k, "0{n}b")`` and the counts taken from them.

ours is ``_convert_result``: counts keyed by bit string (qubit 0 leftmost) and probabilities.
Prints ``name: ratio`` lines, the peer's time over ours (above 1: ours is faster), as the median
and the minimum of alternating rounds.

    python bench/bench_gatebridge.py --shape rows --shots 100000 --qubits 20 --rounds 15
    python bench/bench_gatebridge.py --shape simulator --qubits 16
"""
from __future__ import annotations

import argparse
import collections
import statistics
import time

import cirq
import cirq_ionq
import numpy as np

from vantor.backends.gatebridge import CirqIonQBackend


def counter_loop(rows: np.ndarray, shots: int):
    counts = collections.Counter("".join(map(str, row)) for row in rows.tolist())
    probabilities = {key: n / shots for key, n in counts.items()}
    return counts, probabilities


def counter_loop_int(rows: np.ndarray, shots: int):
    counts = collections.Counter("".join([str(int(v)) for v in row]) for row in rows.tolist())
    probabilities = {key: n / shots for key, n in counts.items()}
    return counts, probabilities


def comprehension(result, shots: int, qubits: int):
    spec = f"0{qubits}b"
    probs = result.probabilities()
    counts = {format(k, spec): int(p * shots) for k, p in probs.items()}
    probabilities = {format(k, spec): p for k, p in probs.items()}
    return counts, probabilities


def workload(args, rng):
    """The raw result, its shots, and the peers, each checked against ours."""
    backend = CirqIonQBackend("bench-key-not-used")
    if args.shape == "simulator":
        probs = rng.random(2**args.qubits)
        probs /= probs.sum()
        result = cirq_ionq.SimulatorResult(
            {i: float(p) for i, p in enumerate(probs)}, args.qubits, {"result": list(range(args.qubits))}, args.shots
        )
        ours = backend._convert_result(result, args.shots, None)
        assert (ours.counts, ours.probabilities) == comprehension(result, args.shots, args.qubits)
        return result, {"comprehension": lambda: comprehension(result, args.shots, args.qubits)}
    # Cirq's simulators hand measurements back as int8 rows.
    rows = rng.integers(0, 2, size=(args.shots, args.qubits), dtype=np.int8)
    if args.shape == "floats":
        rows = rows.astype(np.float64)
        result = {"result": rows}
        ours = backend._convert_result(result, args.shots, None)
        assert ours.counts == dict(counter_loop_int(rows, args.shots)[0])
        return result, {"counter": lambda: counter_loop_int(rows, args.shots)}
    result = cirq.ResultDict(params=cirq.ParamResolver({}), measurements={"result": rows})
    ours = backend._convert_result(result, args.shots, None)
    assert ours.counts == dict(counter_loop(rows, args.shots)[0])
    assert {int(k, 2): n for k, n in ours.counts.items()} == dict(result.histogram(key="result"))
    return result, {
        "counter": lambda: counter_loop(rows, args.shots),
        "histogram": lambda: result.histogram(key="result"),
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shape", choices=["rows", "floats", "simulator"], default="rows")
    ap.add_argument("--shots", type=int, default=100_000)
    ap.add_argument("--qubits", type=int, default=None, help="default: 20, or 16 for --shape simulator")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    if args.qubits is None:
        args.qubits = 16 if args.shape == "simulator" else 20

    backend = CirqIonQBackend("bench-key-not-used")
    result, peers = workload(args, np.random.default_rng(args.seed))
    runs = {"ours": lambda: backend._convert_result(result, args.shots, None), **peers}
    for fn in runs.values():  # warm-up
        fn()
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, fn in runs.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)

    ours_t = times["ours"]
    print(f"# {args.shape}: {args.shots} shots of {args.qubits} qubits, {args.rounds} rounds; "
          f"ours: median {statistics.median(ours_t) * 1e3:.2f} ms, min {min(ours_t) * 1e3:.2f} ms")
    for peer in peers:
        peer_t = times[peer]
        print(f"{peer}_median: {statistics.median(peer_t) / statistics.median(ours_t):.2f}")
        print(f"{peer}_min: {min(peer_t) / min(ours_t):.2f}")


if __name__ == "__main__":
    main()
