import asyncio
import gc
import logging
import warnings

import pytest

from support.ionq_server import IonQServer


def _never_awaited_words():
    """The words the interpreter's warning for a coroutine never awaited puts after its name."""
    async def probe():
        pass

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe()
        gc.collect()
    [text] = [str(w.message) for w in caught]
    return text.partition(probe.__qualname__)[2].strip("'\" ")


NEVER_AWAITED = _never_awaited_words()


@pytest.fixture(autouse=True)
def no_stray_resources(caplog):
    """No test may leave an HTTP session open or a coroutine never awaited."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
        gc.collect()
    # What survives is the earlier tests' and the libraries' own: frozen, so
    # that the next test's collection looks only at what that test made.
    gc.freeze()
    # Records of the test's setup and call too, not only of this teardown.
    records = caplog.get_records("setup") + caplog.get_records("call") + caplog.records
    texts = [str(w.message) for w in caught] + [r.getMessage() for r in records]
    assert not [t for t in texts if "Unclosed" in t or NEVER_AWAITED in t]


@pytest.fixture
def sleeps(monkeypatch):
    """Replaces asyncio.sleep: records the waits, waits for nothing."""
    waits = []
    real = asyncio.sleep

    async def fake(delay, result=None):
        waits.append(delay)
        await real(0)
        return result

    monkeypatch.setattr(asyncio, "sleep", fake)
    return waits


@pytest.fixture
def logs(caplog, request):
    """The messages of the test module's logger (its LOGGER), by level."""
    name = request.module.LOGGER
    caplog.set_level(logging.DEBUG, logger=name)

    def lines(level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == name and (level is None or r.levelno == level)]

    lines.clear = caplog.clear
    return lines


@pytest.fixture
async def server():
    """A local IonQ job API on 127.0.0.1, for the test's event loop."""
    async with IonQServer() as srv:
        yield srv
