"""The coroutine bridge against plain `async def`, in one run with alternating rounds.

- close: `await client.close()` on a client with no session: a native coroutine method that
  returns without suspending (Jobfan.close) against the same method written as `async def`.
- echo: a native coroutine method whose body only returns its argument, against the same
  `async def`: the bridge's own cost per call, with no work in the body.
- echo_unbound: the same called on the class (`Cls.echo(obj, v)`). The interpreter
  specialises calls of bound methods only for Python functions, so a bound native
  method pays a generic call on top; this line shows the bridge without it.
- sleep0: an `asyncio.sleep(0)` round trip from a native coroutine against one from `async def`.

Prints the median and minimum time per call of each side, then `name: ratio` lines
(native / async def, from the medians).
"""
import argparse
import asyncio
import statistics
import time

from vantor import _vcore
from vantor.ml.jobfan import Jobfan


class PlainClient:
    """The same close() as Python code."""

    def __init__(self):
        self.session = None

    async def close(self):
        session = self.session
        if session is not None and not session.closed:
            await session.close()


class PlainEcho:
    async def echo(self, v):
        return v


async def echo_loop(obj, n):
    echo = obj.echo
    for _ in range(n):
        await echo(None)


async def echo_unbound_loop(obj, n):
    echo = type(obj).echo
    for _ in range(n):
        await echo(obj, None)


async def close_loop(client, n):
    close = client.close
    for _ in range(n):
        await close()


async def sleep_loop(n):
    for _ in range(n):
        await asyncio.sleep(0)
    return n


def timed(make, n):
    t0 = time.perf_counter()
    asyncio.run(make())
    return (time.perf_counter() - t0) / n * 1e9


def compare(name, ours, peer, n, rounds):
    timed(ours, n // 10)  # warm-up
    timed(peer, n // 10)
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(ours, n))
        b.append(timed(peer, n))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name}: native median {ma:.0f} ns (min {min(a):.0f}), async def median {mb:.0f} ns (min {min(b):.0f})")
    return ma / mb


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=500_000, help="close() calls per round")
    ap.add_argument("--sleeps", type=int, default=200_000, help="sleep(0) round trips per round")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    native, plain = Jobfan("k"), PlainClient()
    ratios = {
        "bridge_close_vs_async_def": compare(
            "close", lambda: close_loop(native, args.calls), lambda: close_loop(plain, args.calls), args.calls,
            args.rounds),
        "bridge_echo_vs_async_def": compare(
            "echo", lambda: echo_loop(_vcore.KwProbe(), args.calls), lambda: echo_loop(PlainEcho(), args.calls),
            args.calls, args.rounds),
        "bridge_echo_unbound_vs_async_def": compare(
            "echo_unbound", lambda: echo_unbound_loop(_vcore.KwProbe(), args.calls),
            lambda: echo_unbound_loop(PlainEcho(), args.calls), args.calls, args.rounds),
        "bridge_sleep0_vs_async_def": compare(
            "sleep0", lambda: _vcore.sleep_loop(args.sleeps), lambda: sleep_loop(args.sleeps), args.sleeps,
            args.rounds),
    }
    for name, r in ratios.items():
        print(f"{name}: {r:.3f}")


if __name__ == "__main__":
    main()
