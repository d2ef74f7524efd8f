import gc
import warnings

import pytest


@pytest.fixture(autouse=True)
def no_unclosed_client_sessions(caplog):
    """No test may leave an HTTP session or connector open behind it."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
        gc.collect()
    texts = [str(w.message) for w in caught] + [r.getMessage() for r in caplog.records]
    assert not [t for t in texts if "Unclosed" in t]
