"""In-process stand-in for the `pinecone` client library.

`install(monkeypatch)` puts modules `pinecone` and `pinecone.grpc` into
`sys.modules`; the returned `FakePinecone` records every call in `calls` and
fails on demand (`fail["list_indexes"] = exc`, `fail["upsert"] = exc`, ...).
Signatures follow the real client for the calls the trainer makes.
"""

from __future__ import annotations

import sys
import types
from typing import Any


class FakePinecone:
    def __init__(self, existing: tuple[str, ...] = ()):
        self.indexes: dict[str, dict[str, Any]] = {name: {} for name in existing}
        self.calls: list[tuple[str, dict[str, Any]]] = []
        self.upserted: list[dict[str, Any]] = []
        self.fail: dict[str, BaseException] = {}

    def _record(self, _call: str, /, **args: Any) -> None:
        self.calls.append((_call, args))
        exc = self.fail.get(_call)
        if exc is not None:
            raise exc

    def modules(self) -> tuple[types.ModuleType, types.ModuleType]:
        fake = self

        class ServerlessSpec:
            def __init__(self, *, cloud: str, region: str, read_capacity=None, schema=None):
                self.cloud, self.region = cloud, region

            def __eq__(self, other):
                return isinstance(other, ServerlessSpec) and (self.cloud, self.region) == (other.cloud, other.region)

            def __repr__(self):
                return f"ServerlessSpec(cloud={self.cloud!r}, region={self.region!r})"

        class IndexDescription:
            def __init__(self, name: str):
                self.name = name

        class GRPCIndex:
            def __init__(self, name: str):
                self.name = name

            def upsert(self, *, vectors, namespace: str = "", batch_size=None, max_concurrency: int = 8,
                       show_progress: bool = True, timeout=None, total_timeout=None):
                fake._record("upsert", index=self.name, vectors=vectors)
                fake.upserted.extend(vectors)
                return {"upserted_count": len(vectors)}

        class PineconeGRPC:
            def __init__(self, api_key=None, *, host=None, **kwargs):
                fake._record("PineconeGRPC", api_key=api_key)
                self.api_key = api_key

            def list_indexes(self):
                fake._record("list_indexes")
                return [IndexDescription(n) for n in fake.indexes]

            def create_index(self, name, spec=None, dimension=None, metric=None, timeout=None,
                             deletion_protection=None, vector_type=None, tags=None, **legacy_kwargs):
                fake._record("create_index", name=name, spec=spec, dimension=dimension, metric=metric)
                fake.indexes[name] = {"dimension": dimension, "metric": metric, "spec": spec}

            def Index(self, name: str = "", host: str = "", **kwargs):
                fake._record("Index", name=name)
                return GRPCIndex(name)

        root = types.ModuleType("pinecone")
        root.ServerlessSpec = ServerlessSpec
        grpc = types.ModuleType("pinecone.grpc")
        grpc.PineconeGRPC = PineconeGRPC
        grpc.GRPCIndex = GRPCIndex
        root.grpc = grpc
        root.__path__ = []   # a package, so `pinecone.grpc` imports as a submodule
        return root, grpc

    def names(self) -> list[str]:
        return [c[0] for c in self.calls]


def install(monkeypatch, existing: tuple[str, ...] = ()) -> FakePinecone:
    fake = FakePinecone(existing)
    root, grpc = fake.modules()
    monkeypatch.setitem(sys.modules, "pinecone", root)
    monkeypatch.setitem(sys.modules, "pinecone.grpc", grpc)
    return fake


def uninstall(monkeypatch) -> None:
    """Make the library look absent."""
    monkeypatch.setitem(sys.modules, "pinecone", None)
    monkeypatch.setitem(sys.modules, "pinecone.grpc", None)
