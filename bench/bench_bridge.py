"""asyncio.sleep(0) round trips: a native coroutine against a plain `async def`.

Prints "bridge_sleep0_vs_async_def: <ratio>" (native time / async def time).
"""
import asyncio
import time

from vantor import _vcore

N = 200_000
ROUNDS = 5


async def plain_loop(n):
    for _ in range(n):
        await asyncio.sleep(0)
    return n


def best_of(make):
    best = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        asyncio.run(make())
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    native = best_of(lambda: _vcore.sleep_loop(N))
    plain = best_of(lambda: plain_loop(N))
    print(f"native: {native / N * 1e9:.0f} ns per round trip, async def: {plain / N * 1e9:.0f} ns")
    print(f"bridge_sleep0_vs_async_def: {native / plain:.3f}")


if __name__ == "__main__":
    main()
