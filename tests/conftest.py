import gc
import warnings

import pytest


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
    assert not [t for t in texts if "Unclosed" in t or "never awaited" in t]
