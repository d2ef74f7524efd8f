"""The local IonQ job API server of the tests, in a process of its own, for the benchmarks."""
from __future__ import annotations

import contextlib
import os
import subprocess
import sys

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")

SERVER = f"""
import asyncio, sys
sys.path.insert(0, {TESTS!r})
from support.ionq_server import IonQServer

async def main():
    srv = IonQServer()
    print(await srv.start(), flush=True)
    while True:
        srv.requests.clear()  # keep the server's own memory flat
        await asyncio.sleep(1)

asyncio.run(main())
"""


@contextlib.contextmanager
def local_server():
    """Yields the server's base URL (version path included) while it runs."""
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    try:
        yield server.stdout.readline().strip()
    finally:
        server.terminate()
        server.wait()
