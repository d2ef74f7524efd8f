"""Alternating timed rounds shared by the benchmark scripts.

Every contender runs once to warm up, then the contenders take turns round by
round (the order rotating, so none always runs first after the others), and
each keeps every round's time: a busy machine slows the rounds that overlap
its load, not one side's whole series.
"""

from __future__ import annotations

import statistics
import time
from typing import Callable


def timed(fn: Callable[[], object], reps: int = 1) -> float:
    """Seconds per call of fn, over `reps` calls in a row."""
    t0 = time.perf_counter()
    for _ in range(reps):
        fn()
    return (time.perf_counter() - t0) / reps


def alternate(contenders: dict[str, Callable[[], float]], rounds: int,
              warmup: int = 1) -> dict[str, list[float]]:
    """Each contender returns the time of one round; warm-up rounds are dropped."""
    names = list(contenders)
    for _ in range(warmup):
        for name in names:
            contenders[name]()
    times: dict[str, list[float]] = {name: [] for name in names}
    for r in range(rounds):
        k = r % len(names)
        for name in names[k:] + names[:k]:
            times[name].append(contenders[name]())
    return times


def summary(ts: list[float]) -> tuple[float, float]:
    """(median, minimum)."""
    return statistics.median(ts), min(ts)


def ratio_line(name: str, peer: list[float], ours: list[float]) -> str:
    """`name: <median ratio> (min <ratio of minimums>)`; above 1 means ours is faster."""
    (pm, pn), (om, on) = summary(peer), summary(ours)
    return f"{name}: {pm / om:.2f} (min {pn / on:.2f})"
