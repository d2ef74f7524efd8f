"""Training-vector storage in Pinecone, against an in-process fake client."""

import asyncio
import inspect
import logging
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent / "support"))
import fake_pinecone  # noqa: E402

from vantor.ml.fitloop import Fitloop, TrainingConfig  # noqa: E402

LOGGER = "vantor.ml.fitloop"
KEY = "pc-key-1234567"
SKIP = "Skipping Pinecone initialization (mock mode or no API key)"
ABSENT = "Pinecone package not installed. Checkpointing to Pinecone disabled."
READY = "Pinecone connection established for model checkpointing and vector storage"


class Manager:
    def get_backend(self):
        return object()


def trainer(key=KEY, **settings):
    return Fitloop(TrainingConfig(key, gradient_method="x", **settings), Manager())


def logged(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture(autouse=True)
def capture(caplog):
    caplog.set_level(logging.DEBUG)
    yield
    assert KEY not in caplog.text        # the key never reaches the log


STATS_OFF = {"enabled": False, "initialized": False, "vectors_stored": 0, "index_name": None}


@pytest.mark.parametrize("key", ["", "stub-tok", None])
async def test_no_key_skips_every_run(monkeypatch, caplog, key):
    fake = fake_pinecone.install(monkeypatch)
    t = trainer(key)
    caplog.clear()
    await t._init_pinecone()
    await t._init_pinecone()
    assert logged(caplog) == [("INFO", SKIP), ("INFO", SKIP)]
    assert fake.calls == [] and t.get_pinecone_stats() == STATS_OFF


@pytest.mark.parametrize("key", [KEY, ""])
async def test_library_absent_warns_every_run(monkeypatch, caplog, key):
    fake_pinecone.uninstall(monkeypatch)
    t = trainer(key)
    caplog.clear()
    await t._init_pinecone()
    await t._init_pinecone()
    assert logged(caplog) == [("WARNING", ABSENT)] * 2
    assert t.get_pinecone_stats() == STATS_OFF


async def test_new_index_is_created(monkeypatch, caplog):
    fake = fake_pinecone.install(monkeypatch, existing=("other",))
    t = trainer(pinecone_environment="eu-west-1")
    caplog.clear()
    await t._init_pinecone()
    assert fake.names() == ["PineconeGRPC", "list_indexes", "create_index", "Index"]
    assert fake.calls[0][1] == {"api_key": KEY}
    create = fake.calls[2][1]
    spec = sys.modules["pinecone"].ServerlessSpec(cloud="aws", region="eu-west-1")
    assert create == {"name": "quantum-ml-training", "dimension": 768, "metric": "cosine", "spec": spec}
    assert logged(caplog) == [("INFO", "Creating Pinecone index: quantum-ml-training"),
                              ("INFO", "Pinecone index 'quantum-ml-training' created successfully"),
                              ("INFO", READY)]
    stats = t.get_pinecone_stats()
    assert stats == {"enabled": True, "initialized": True, "vectors_stored": 0,
                     "index_name": "quantum-ml-training"}
    assert list(stats) == ["enabled", "initialized", "vectors_stored", "index_name"]
    assert t._pinecone_index.name == "quantum-ml-training" and t._pinecone_client is not None

    caplog.clear()
    await t._init_pinecone()                 # set up once; a second run reuses the index
    assert len(fake.calls) == 4 and logged(caplog) == []


async def test_existing_index_is_used(monkeypatch, caplog):
    fake = fake_pinecone.install(monkeypatch, existing=("quantum-ml-training",))
    t = trainer()
    caplog.clear()
    await t._init_pinecone()
    assert "create_index" not in fake.names()
    assert logged(caplog) == [("INFO", "Using existing Pinecone index: quantum-ml-training"), ("INFO", READY)]


async def test_failed_set_up_warns_without_the_key(monkeypatch, caplog):
    fake = fake_pinecone.install(monkeypatch)
    fake.fail["list_indexes"] = PermissionError(f"invalid api key {KEY}")
    t = trainer()
    caplog.clear()
    await t._init_pinecone()
    assert logged(caplog) == [("WARNING", "Failed to initialize Pinecone: invalid api key <redacted>. "
                                          "Continuing without Pinecone.")]
    assert t.get_pinecone_stats() == STATS_OFF
    del fake.fail["list_indexes"]
    await t._init_pinecone()                 # the next run tries again
    assert t.get_pinecone_stats()["initialized"] is True


async def ready(monkeypatch):
    fake = fake_pinecone.install(monkeypatch)
    t = trainer()
    await t._init_pinecone()
    return fake, t


async def test_upload_records(monkeypatch, caplog):
    fake, t = await ready(monkeypatch)
    caplog.clear()
    xs = [np.arange(10.0), np.arange(1000.0), np.arange(16).reshape(4, 4)]
    ys = [np.array([1.0, 0.0]), 1, np.array([[1, 2], [3, 4]])]
    await t._store_training_batch_to_pinecone(xs, ys, 0, 1)
    (name, call), = [c for c in fake.calls if c[0] == "upsert"]
    vectors = call["vectors"]
    assert [v["id"] for v in vectors] == ["train_e0_b1_s0", "train_e0_b1_s1", "train_e0_b1_s2"]
    assert all(list(v) == ["id", "values", "metadata"] for v in vectors)
    assert all(len(v["values"]) == 768 and type(v["values"]) is list for v in vectors)
    assert vectors[0]["values"] == [float(i) for i in range(10)] + [0.0] * 758
    assert vectors[1]["values"] == [float(i) for i in range(768)]
    assert vectors[2]["values"] == list(range(16)) + [0] * 752
    assert [v["metadata"] for v in vectors] == [
        {"epoch": 0, "batch": 1, "sample_idx": i, "label": label, "type": "training_data"}
        for i, label in enumerate(["[1.0, 0.0]", "1", "[[1, 2], [3, 4]]"])]
    assert t.get_pinecone_stats()["vectors_stored"] == 3
    assert logged(caplog) == [("DEBUG", "Stored 3 training vectors to Pinecone")]


@pytest.mark.parametrize(
    "target, label",
    [(np.array(1.0), "1.0"), ("cat", "cat"), (0.5, "0.5"), (np.float64(2.5), "2.5"), ([1, 2], "[1, 2]")],
)
async def test_labels(monkeypatch, target, label):
    fake, t = await ready(monkeypatch)
    await t._store_training_batch_to_pinecone([np.zeros(2)], [target], 1, 1)
    assert fake.upserted[0]["metadata"]["label"] == label


async def test_upload_edges(monkeypatch, caplog):
    fake, t = await ready(monkeypatch)
    await t._store_training_batch_to_pinecone([np.zeros(3)] * 4, [0, 1, 2], 2.9, 5)
    assert [v["id"] for v in fake.upserted] == ["train_e2_b5_s0", "train_e2_b5_s1", "train_e2_b5_s2"]
    assert fake.upserted[0]["metadata"]["epoch"] == 2
    caplog.clear()
    await t._store_training_batch_to_pinecone([], [], 0, 1)
    assert logged(caplog) == [] and t._training_vectors_stored == 3
    with pytest.raises(TypeError, match="Argument 'epoch' has incorrect type"):
        t._store_training_batch_to_pinecone([], [], "0", 1)
    with pytest.raises(TypeError, match="Argument 'batch_num' has incorrect type"):
        t._store_training_batch_to_pinecone([], [], 0, None)


async def test_failed_upload_warns_and_goes_on(monkeypatch, caplog):
    fake, t = await ready(monkeypatch)
    fake.fail["upsert"] = ConnectionError(f"timeout for key {KEY}")
    caplog.clear()
    await t._store_training_batch_to_pinecone([np.zeros(2)], [0], 0, 1)
    assert logged(caplog) == [("WARNING", "Failed to store training vectors to Pinecone: timeout for key <redacted>")]
    assert t._training_vectors_stored == 0
    del fake.fail["upsert"]
    await t._store_training_batch_to_pinecone([np.zeros(2)], [0], 0, 2)
    assert t._training_vectors_stored == 1
    caplog.clear()
    await t._store_training_batch_to_pinecone([[1.0, 2.0]], [0], 0, 3)     # a list cannot be flattened
    assert logged(caplog)[0][0] == "WARNING" and t._training_vectors_stored == 1


async def test_training_run_stores_every_batch(monkeypatch):
    fake = fake_pinecone.install(monkeypatch)

    class Estimator:
        async def estimate_batch_gradient(self, **kw):
            return type("E", (), {"gradients": np.zeros(2), "function_value": 0.0,
                                  "n_circuit_executions": 1})()

    class Layer:
        parameters = np.zeros(2)
        _frozen_params = []

        def update_parameters(self, p):
            self.parameters = p

    class Model:
        quantum_layer = Layer()
        n_qubits, depth, output_dim = 1, 1, 1

    class Loader:
        def __aiter__(self):
            return self._gen()

        async def _gen(self):
            for i in range(3):
                yield [np.full(2, i)], [i]

    t = trainer(checkpoint_interval=0)
    t.gradient_computer = Estimator()
    t.backend = type("B", (), {"get_backend_info": lambda self: "fake"})()
    await t.train(Model(), Loader(), epochs=2)
    assert [v["id"] for v in fake.upserted] == [f"train_e{e}_b{b}_s0" for e in range(2) for b in (1, 2, 3)]
    assert t.get_pinecone_stats()["vectors_stored"] == 6


def test_fake_matches_the_real_client():
    pinecone = pytest.importorskip("pinecone")
    grpc = pytest.importorskip("pinecone.grpc")
    fake_root, fake_grpc = fake_pinecone.FakePinecone().modules()
    pairs = [
        (grpc.PineconeGRPC.__init__, fake_grpc.PineconeGRPC.__init__, {"api_key"}),
        (grpc.PineconeGRPC.list_indexes, fake_grpc.PineconeGRPC.list_indexes, set()),
        (grpc.PineconeGRPC.create_index, fake_grpc.PineconeGRPC.create_index,
         {"name", "dimension", "metric", "spec"}),
        (grpc.PineconeGRPC.Index, fake_grpc.PineconeGRPC.Index, {"name"}),
        (pinecone.ServerlessSpec, fake_root.ServerlessSpec, {"cloud", "region"}),
        (grpc.GRPCIndex.upsert, fake_grpc.GRPCIndex.upsert, {"vectors"}),
    ]
    for real, fake, used in pairs:
        real_params = inspect.signature(real).parameters
        fake_params = inspect.signature(fake).parameters
        assert used <= set(real_params), real
        for name in used:
            assert real_params[name].kind == fake_params[name].kind, (real, name)
    # the index is opened with its name as the one positional argument
    assert list(inspect.signature(grpc.PineconeGRPC.Index).parameters)[1] == "name"


async def test_every_form_of_every_key_the_trainer_used_is_masked(monkeypatch, caplog):
    # The client keeps the key it was made with; the configuration may hold another by the time an
    # upload fails, and the client's error may quote either, escaped.
    first, second = "pc-clé-Nv5Rt", "pc-next-Jd8Hc"
    fake = fake_pinecone.install(monkeypatch)
    t = trainer(first)
    await t._init_pinecone()
    t.config.pinecone_api_key = second
    fake.fail["upsert"] = ConnectionError(f"sent {first.encode()!r} and {first!r}, not {second}")
    caplog.clear()
    await t._store_training_batch_to_pinecone([np.zeros(2)], [0], 0, 1)
    assert logged(caplog) == [("WARNING", "Failed to store training vectors to Pinecone: "
                                          "sent b'<redacted>' and '<redacted>', not <redacted>")]


class Halt(BaseException):
    pass


class KeylessConfig:
    """A configuration whose Pinecone key cannot be read."""

    def __init__(self, cfg, lost):
        self._cfg, self._lost = cfg, lost

    def __getattr__(self, name):
        if name == "pinecone_api_key":
            raise self._lost
        return getattr(self._cfg, name)


async def test_a_key_that_cannot_be_read_fails_closed(monkeypatch, caplog):
    fake, t = await ready(monkeypatch)
    fake.fail["upsert"] = ConnectionError(f"timeout for key {KEY}")
    t.config = KeylessConfig(t.config, LookupError("gone"))
    caplog.clear()
    await t._store_training_batch_to_pinecone([np.zeros(2)], [0], 0, 1)
    assert logged(caplog) == [("WARNING", "<redacted>")]  # nothing of a line whose keys are unknown
    # Anything but an ordinary error, reading the key, is not swallowed.
    t.config = KeylessConfig(t.config._cfg, Halt())
    with pytest.raises(Halt):
        await t._store_training_batch_to_pinecone([np.zeros(2)], [0], 0, 2)


class Hung:
    """An object of the client's hung on its error: masking cannot rewrite it."""

    def __init__(self, key):
        self.headers = {"Api-Key": key}


async def test_an_interrupt_goes_on_without_the_key(monkeypatch, caplog):
    # Interrupted while handling the client's error, which holds the key out of reach: the
    # interrupt goes on, the same, its chain cut.
    fake, t = await ready(monkeypatch)
    cause = ConnectionError("timeout")
    cause.request = Hung(KEY)
    stop = KeyboardInterrupt("stopped")
    stop.__context__ = cause
    fake.fail["upsert"] = stop
    caplog.clear()
    with pytest.raises(KeyboardInterrupt) as info:
        # Driven here: it runs to its end in one step, and the interrupt stays out of the test's loop.
        t._store_training_batch_to_pinecone([np.zeros(2)], [0], 0, 1).send(None)
    e = info.value
    assert e is stop and e.args == ("stopped",) and (e.__context__, e.__suppress_context__) == (None, True)
    assert logged(caplog) == []

