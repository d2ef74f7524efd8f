"""Secrets in object graphs: what an error, and everything it holds, still shows of a key."""

from __future__ import annotations

import asyncio
import collections
import gc
import inspect
import re
import types

from multidict import MultiMapping

# Where a walk through an object graph ends: code, frames (suspended ones
# too) and the event loop, which reaches every connection of the process,
# the local server's included; none of them is data that an error carries.
_LEAVES = (types.ModuleType, type, types.FunctionType, types.BuiltinFunctionType, types.MethodType,
           types.MethodWrapperType, types.WrapperDescriptorType, types.MethodDescriptorType,
           types.CodeType, types.FrameType, types.TracebackType, types.CoroutineType, types.GeneratorType,
           types.AsyncGeneratorType, asyncio.AbstractEventLoop)
# Shown through properties of aiohttp's errors and responses, not kept under these names.
_SHOWN = ("request_info", "history", "headers", "url", "real_url")


def _children(obj):
    """(step, child) pairs for every object `obj` refers to or shows."""
    if isinstance(obj, BaseException):
        yield ".args", obj.args
        yield ".__cause__", obj.__cause__
        yield ".__context__", obj.__context__
    if isinstance(obj, (dict, MultiMapping)) or hasattr(obj, "items") and hasattr(obj, "keys"):
        try:
            pairs = list(obj.items())
        except Exception:
            pairs = []
        for k, v in pairs:
            yield f"[{k!r}:key]", k
            yield f"[{k!r}]", v
    elif isinstance(obj, (list, tuple, set, frozenset, collections.deque)):
        for i, v in enumerate(list(obj)):
            yield f"[{i}]", v
    for name in _SHOWN:
        try:
            inspect.getattr_static(obj, name)
            shown = getattr(obj, name)
        except Exception:
            continue
        yield "." + name, shown
    d = getattr(obj, "__dict__", None)
    if isinstance(d, dict):
        for k, v in list(d.items()):
            yield "." + str(k), v
    for cls in type(obj).__mro__:
        slots = cls.__dict__.get("__slots__", ())
        for slot in (slots,) if isinstance(slots, str) else slots:
            try:
                value = object.__getattribute__(obj, slot)
            except Exception:
                continue
            yield "." + slot, value
    for i, v in enumerate(gc.get_referents(obj)):
        yield f"<{i}>", v


def reachable_texts(root, limit: int = 500_000) -> list[tuple[str, str | bytes | bytearray | memoryview]]:
    """(path, text) for every str and bytes-like object reachable from `root`.

    Walks an exception's args, cause and context, every object's attributes
    and slots, what aiohttp's errors and responses show through properties
    (request details, history, headers), and the items of containers, named
    tuples and multidicts; it stops at modules, types, functions, code,
    frames (coroutines included), tracebacks and the event loop.
    """
    found = []
    seen = {}  # id -> object, held so that no id is reused by an object made during the walk
    todo = collections.deque([("e", root)])  # breadth first: the shortest path to each text
    while todo:
        path, obj = todo.popleft()
        if id(obj) in seen or obj is None or isinstance(obj, (bool, int, float, complex) + _LEAVES):
            continue
        seen[id(obj)] = obj
        assert len(seen) < limit, "the object graph is larger than expected"
        if isinstance(obj, (str, bytes, bytearray, memoryview)):
            found.append((path, obj))
            continue
        for step, child in _children(obj):
            todo.append((path + step, child))
    return found


def marker(key: str) -> str:
    """The key's longest run of ASCII letters and digits: every form in which a text can quote the
    key (escaped, encoded, misread) keeps it, and the test keys are made so that no other text holds
    it. A walk that looks for it finds forms that no list of forms names."""
    run = max(re.findall(r"[A-Za-z0-9]+", key), key=len, default="")
    assert len(run) >= 4, f"a test key needs a distinctive ASCII run: {key!r}"
    return run


def key_holders(root, key: str, limit: int = 500_000) -> list[str]:
    """The paths from `root` to every text or bytes that holds the key's marker."""
    run = marker(key)
    raw = run.encode()
    return [path for path, t in reachable_texts(root, limit)
            if (run in t if isinstance(t, str) else raw in bytes(t))]
