"""The shared native core held against the interpreter's own behaviour."""
import asyncio
import hashlib
import inspect
import json
import math
import os
import random
import struct

import pytest

from support.interp import int_error, raised
from vantor import _vcore


def _random_double(rnd):
    while True:
        x = struct.unpack("d", struct.pack("Q", rnd.getrandbits(64)))[0]
        if not math.isnan(x):
            return x


def _random_value(rnd, depth=0):
    kind = rnd.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return _random_double(rnd)
    if kind == 1:
        return rnd.choice([0.0, -0.0, 1e-05, 1e16, 1e15, 0.1 + 0.2, 5e-324, 1.7976931348623157e308,
                           float("nan"), float("inf"), -float("inf"), 1e-4, 123456.789])
    if kind == 2:
        return rnd.choice([0, -1, 2**63, -(2**63) - 1, 10**40, rnd.getrandbits(70) - 2**69])
    if kind == 3:
        alphabet = "ab\"\\\b\f\n\r\t\x00\x1f\x7f é€😀\ud800"
        return "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(8)))
    if kind == 4:
        return rnd.choice([None, True, False])
    if kind == 5:
        return rnd.choice([[], {}, ()])
    if kind == 6:
        return [_random_value(rnd, depth + 1) for _ in range(rnd.randrange(5))]
    if kind == 7:
        return tuple(_random_value(rnd, depth + 1) for _ in range(rnd.randrange(3)))
    keys = ["k", "é", 1, 2.5, True, False, None, "z\n", -3, float("nan")]
    return {rnd.choice(keys): _random_value(rnd, depth + 1) for _ in range(rnd.randrange(5))}


def test_json_matches_json_dumps_on_generated_values():
    rnd = random.Random(7)
    for _ in range(3000):
        value = _random_value(rnd)
        assert _vcore.json_dumps(value) == json.dumps(value, indent=2), value


@pytest.mark.parametrize("value", [
    {"nested": {"list": [1, [2, [3, {}]], []], "m": {"a": None}}},
    [float("nan"), float("inf"), -float("inf"), -0.0, 1e-05, 1e16, 0.1 + 0.2, 1e308, 5e-324],
    [2**100, -(2**100), True, False, 0],
    ["\u00e9\u4e2d\U0001f600", "\x00\x01\x1f\x7f", "tab\tquote\"back\\"],
    [],
    {},
    "",
    {1: "int key", 2.5: "float key", None: "none key", True: "bool key"},
])
def test_json_fixed_cases(value):
    assert _vcore.json_dumps(value) == json.dumps(value, indent=2)


def test_json_subclasses_are_written_as_their_base():
    import enum

    class Level(enum.IntEnum):
        HIGH = 3

    class F(float):
        def __repr__(self):
            return "nope"

    class S(str):
        pass

    value = {S("k"): [Level.HIGH, F(1.5), S("v")]}
    assert _vcore.json_dumps(value) == json.dumps(value, indent=2)


@pytest.mark.parametrize("value, error", [
    ({(1, 2): 1}, TypeError),
    ([object()], TypeError),
    ({"s": {1, 2}}, TypeError),
])
def test_json_refuses_what_json_dumps_refuses(value, error):
    with pytest.raises(error) as ours:
        _vcore.json_dumps(value)
    with pytest.raises(error) as theirs:
        json.dumps(value, indent=2)
    assert str(ours.value) == str(theirs.value)


class _IterList(list):
    def __iter__(self):
        return iter([9])


class _IterTuple(tuple):
    def __iter__(self):
        return iter([7, [8]])


class _Items(dict):
    def __init__(self, items, **kw):
        super().__init__(**kw)
        self._items = items

    def items(self):
        return self._items


def _changes_its_holder(kind):
    """A container whose encoding runs code (a dict subclass's items()) that changes it."""
    class Changes(dict):
        def items(self):
            if kind is dict:
                outer.clear()
                outer.update(new=1, newer=2)
            else:
                outer.clear()
                outer.append("new")
            return [("k", 1)]

    outer = {"a": Changes(y=1), "b": 2, "c": 3} if kind is dict else [1, Changes(y=1), 2, 3]
    return outer


@pytest.mark.parametrize("make", [
    lambda: _IterList([1, 2]), lambda: _IterList(), lambda: [_IterTuple((1,))], lambda: {"t": _IterTuple()},
    lambda: _Items([("z", 1)], a=1), lambda: _Items([], a=1), lambda: {"n": _Items([("z", 1)])},
    lambda: _Items(iter([("z", [1])]), a=1), lambda: _Items([("z", 1, 2)], a=1), lambda: _Items([["z", 1]], a=1),
    lambda: _changes_its_holder(dict), lambda: _changes_its_holder(list),
])
def test_json_walks_containers_as_json_dumps_does(make):
    def outcome(dump):
        try:
            return dump(make())
        except (TypeError, ValueError) as e:
            return type(e), str(e)

    assert outcome(_vcore.json_dumps) == outcome(lambda v: json.dumps(v, indent=2))


def test_json_circular_reference():
    a = []
    a.append(a)
    with pytest.raises(ValueError) as e:
        _vcore.json_dumps(a)
    assert str(e.value) == raised(json.dumps, a)[1]
    shared = [1]
    assert _vcore.json_dumps([shared, shared]) == json.dumps([shared, shared], indent=2)


def test_float_repr_matches_repr():
    rnd = random.Random(3)
    for _ in range(100000):
        x = _random_double(rnd)
        assert _vcore.float_repr(x) == repr(x)
    for x in [0.0, -0.0, 1e-05, 0.0001, 1e16, 1e15, 9999999999999998.0, 0.1 + 0.2, 1.5, 100.0]:
        assert _vcore.float_repr(x) == repr(x)


def test_json_long_floats_at_every_offset_near_the_buffer_end():
    # Wide fixed-notation floats (timestamps, diverged values) written where
    # the text buffer is nearly full: each lands at every offset of its end.
    for x in (1765000000.123456, -1234567890123456.2, 12345678.123456789, 0.000123456789012345):
        for k in range(4050, 4150):
            value = ["x" * k, x, [x] * 3]
            assert _vcore.json_dumps(value) == json.dumps(value, indent=2)


def _edge_doubles():
    rnd = random.Random(11)
    for e in range(-1074, 1024):  # every power of two, with its neighbours
        x = 2.0**e
        yield from (x, math.nextafter(x, 0.0), math.nextafter(x, math.inf))
    for k in range(-323, 309):  # powers of ten as written and their neighbours
        x = float(f"1e{k}")
        yield from (x, math.nextafter(x, 0.0), math.nextafter(x, math.inf))
    for bits in (1, 2, 3, 0xFFFFFFFFFFFFF, 0x8000000000000, 0x10000000000000):  # edge subnormals
        yield struct.unpack("d", struct.pack("Q", bits))[0]
    for _ in range(20000):  # random subnormals
        yield struct.unpack("d", struct.pack("Q", rnd.getrandbits(52)))[0]
    yield from (1.7976931348623157e308, 2.2250738585072014e-308, 9007199254740993.0, 2.0**53, 2.0**53 + 2)


def test_float_repr_matches_repr_on_edges():
    for x in _edge_doubles():
        assert _vcore.float_repr(x) == repr(x)
        assert _vcore.float_repr(-x) == repr(-x)
    values = list(_edge_doubles())[:5000]
    assert _vcore.json_dumps(values) == json.dumps(values, indent=2)


@pytest.mark.parametrize("x", [0.5, 0.12345, 45.678, -0.0, 2.5, 0.125, 1e20, float("nan"), float("inf"), -float("inf")])
@pytest.mark.parametrize("digits", [1, 2, 4])
def test_fixed_matches_format(x, digits):
    assert _vcore.fixed(x, digits) == format(x, f".{digits}f")


@pytest.mark.parametrize("value, expected", [
    (5, 5), (2.9, 2), (-2.9, -2), (True, 1), (10**30, 10**30), (2.0**70, 2**70),
])
def test_integer_argument_truncates(value, expected):
    got = _vcore.arg_int(value, "n")
    assert got == expected and type(got) is int


@pytest.mark.parametrize("value, error, text", [
    ("5", TypeError, "Argument 'n' has incorrect type (expected int, got str)"),
    (None, TypeError, "Argument 'n' has incorrect type (expected int, got NoneType)"),
    ([1], TypeError, "Argument 'n' has incorrect type (expected int, got list)"),
    (float("nan"), ValueError, int_error(float("nan"))),
    (float("inf"), OverflowError, int_error(float("inf"))),
])
def test_integer_argument_refusals(value, error, text):
    with pytest.raises(error) as e:
        _vcore.arg_int(value, "n")
    assert str(e.value) == text


def test_exact_type_arguments():
    class S(str):
        pass

    class L(list):
        pass

    assert _vcore.arg_str("x", "name") == "x"
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got S\)$"):
        _vcore.arg_str(S("x"), "name")
    with pytest.raises(TypeError, match=r"expected list, got L\)$"):
        _vcore.arg_list(L(), "items")
    with pytest.raises(TypeError, match=r"expected dict, got list\)$"):
        _vcore.arg_dict([], "m")
    with pytest.raises(TypeError) as ours:
        _vcore.arg_double("x")
    with pytest.raises(TypeError) as theirs:
        math.sqrt("x")
    assert str(ours.value) == str(theirs.value)


def test_atomic_write_replaces_whole_and_leaves_no_temporary(tmp_path):
    target = tmp_path / "f.json"
    target.write_text("old")
    _vcore.write_file_atomic(str(target), b"new content")
    assert target.read_bytes() == b"new content"
    assert os.listdir(tmp_path) == ["f.json"]


def test_atomic_write_failure_keeps_old_file(tmp_path):
    missing = tmp_path / "gone" / "f.json"
    with pytest.raises(FileNotFoundError) as e:
        _vcore.write_file_atomic(str(missing), b"x")
    assert str(missing) in str(e.value)
    # A rename onto a folder fails after the data is written: the folder stays
    # as it was and no temporary file is left behind.
    target = tmp_path / "taken"
    target.mkdir()
    (target / "inside").write_text("old")
    with pytest.raises(IsADirectoryError):
        _vcore.write_file_atomic(str(target), b"new")
    assert sorted(os.listdir(tmp_path)) == ["taken"]
    assert (target / "inside").read_text() == "old"


def test_atomic_write_takes_paths_as_open_does(tmp_path):
    # A str, bytes or os.PathLike; a str in the file system encoding, so a
    # name that is not UTF-8 (kept as surrogates) lands on its own bytes.
    odd = os.fsdecode(b"caf\xe9.json")
    for path, name in [(tmp_path / "a.json", "a.json"), (os.fsencode(tmp_path / "b.json"), "b.json"),
                       (str(tmp_path / odd), odd), (tmp_path / odd, odd)]:
        _vcore.write_file_atomic(path, name.encode("utf-8", "surrogateescape"))
        assert (tmp_path / name).read_bytes() == name.encode("utf-8", "surrogateescape")
    assert b"caf\xe9.json" in os.listdir(os.fsencode(tmp_path))
    with pytest.raises(FileNotFoundError) as e:
        _vcore.write_file_atomic(tmp_path / "gone" / odd, b"x")
    assert e.value.filename == str(tmp_path / "gone" / odd)
    with pytest.raises(TypeError):
        _vcore.write_file_atomic(3, b"x")


def test_atomic_write_keeps_the_permission_bits(tmp_path):
    target = tmp_path / "m.json"
    target.write_text("old")
    for mode in (0o600, 0o640, 0o444):
        os.chmod(target, mode)
        _vcore.write_file_atomic(target, b"new")
        assert os.stat(target).st_mode & 0o7777 == mode and target.read_bytes() == b"new"
    fresh = tmp_path / "fresh.json"
    umask = os.umask(0o027)
    try:
        _vcore.write_file_atomic(fresh, b"x")
    finally:
        os.umask(umask)
    assert os.stat(fresh).st_mode & 0o777 == 0o640


def test_atomic_write_removes_what_killed_saves_left(tmp_path):
    import subprocess
    gone = subprocess.Popen(["true"])
    gone.wait()
    stale = [f".m.json.{gone.pid}.3.tmp", f".m.json.{os.getpid()}.999999.tmp"]
    kept = [f".m.json.1.4.tmp",            # a live process may still be saving
            ".other.json.1.5.tmp", f".m.json.5.{gone.pid}.6.tmp", ".m.json.tmp", "m.json.9.9.tmp"]
    for name in stale + kept:
        (tmp_path / name).write_text("partial")
    _vcore.write_file_atomic(tmp_path / "m.json", b"whole")
    assert sorted(os.listdir(tmp_path)) == sorted(kept + ["m.json"])


def test_concurrent_saves_never_share_a_temporary(tmp_path):
    import threading
    target = tmp_path / "c.json"
    payloads = [bytes([65 + i]) * 200000 for i in range(8)]
    errors = []

    def save(data):
        try:
            for _ in range(20):
                _vcore.write_file_atomic(target, data)
        except Exception as e:  # noqa: BLE001 - collected for the assertion
            errors.append(e)

    threads = [threading.Thread(target=save, args=(p,)) for p in payloads]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and target.read_bytes() in payloads
    assert os.listdir(tmp_path) == ["c.json"]


def test_atomic_write_refuses_a_nul_in_the_path(tmp_path):
    path = str(tmp_path / "a\0b")
    with pytest.raises(ValueError) as e:
        _vcore.write_file_atomic(path, b"x")
    assert str(e.value) == raised(open, path, "wb")[1]
    assert os.listdir(tmp_path) == []



class _Seq:
    """Iterable through __getitem__ only."""

    def __getitem__(self, i):
        if i < 3:
            return i
        raise IndexError(i)


@pytest.mark.parametrize("make", [
    lambda: (1, 2), lambda: [1, 2], lambda: (1,), lambda: [], lambda: (1, 2, 3), lambda: [1, 2, 3],
    lambda: "ab", lambda: "abc", lambda: {"a": 1, "b": 2}, lambda: iter([1, 2]), lambda: iter([1]),
    lambda: iter([1, 2, 3]), lambda: range(2), _Seq, lambda: 5, lambda: None, lambda: 2.5, object,
])
def test_unpack_matches_the_interpreter(make):
    try:
        a, b = make()
    except Exception as e:  # noqa: BLE001
        with pytest.raises(type(e)) as got:
            _vcore.unpack(make(), 2)
        assert str(got.value) == str(e)
    else:
        assert _vcore.unpack(make(), 2) == (a, b)


@pytest.mark.parametrize("make", [lambda s: s, iter])
def test_unpack_takes_every_value_before_letting_go_of_the_old_ones(make):
    class Drops:  # letting go of it empties the list being unpacked
        def __del__(self):
            source.clear()

    source = [[1], [2]]
    assert _vcore.unpack(make(source), 2, [Drops(), Drops()]) == ([1], [2])


def test_unpack_passes_an_iterator_error_on():
    def failing():
        yield 1
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        _vcore.unpack(failing(), 2)


def test_rows_with_a_keywords_parameter_bind_as_the_host_does():
    class Host:
        def collect(self, a, b=0, **kw):
            return (a, b, kw)

        def gather(self, a, /, **kw):
            return (a, kw)

    ours, host = _vcore.KwProbe(), Host()
    for name, args, kwargs in [
        ("collect", (1,), {}),
        ("collect", (1,), {"b": 3, "z": 4}),
        ("collect", (), {"a": 1, "kw": 2}),
        ("gather", (1,), {"a": 2}),  # a positional-only name goes to the keywords
    ]:
        assert inspect.signature(getattr(ours, name)) == inspect.signature(getattr(host, name))
        got = getattr(ours, name)(*args, **kwargs)
        if name == "gather":
            got = asyncio.run(got)
        assert got == getattr(host, name)(*args, **kwargs)
    for args, kwargs in [((), {}), ((1, 2, 3), {}), ((1,), {"a": 1}), ((), {"b": 1})]:
        with pytest.raises(TypeError) as a:
            ours.collect(*args, **kwargs)
        with pytest.raises(TypeError) as b:
            host.collect(*args, **kwargs)
        assert str(a.value).split("()")[-1] == str(b.value).split("()")[-1]


def test_calls_on_self_pass_keywords_to_an_override():
    probe = _vcore.KwProbe()
    assert probe.relay(5) == (5, 2, {"x": 5})
    assert asyncio.run(probe.relay_async(3)) == (3, {"y": 3})

    class Sub(_vcore.KwProbe):
        def collect(self, a, b=0, **kw):
            return ("sub", a, b, kw)

        async def gather(self, a, /, **kw):
            return ("sub", a, kw)

    assert Sub().relay(5) == ("sub", 5, 2, {"x": 5})
    assert asyncio.run(Sub().relay_async(3)) == ("sub", 3, {"y": 3})


def test_rows_bind_the_defaults_of_their_signature_text():
    import gc

    fn = _vcore.KwProbe.defaults
    fn.__kwdefaults__["b"] = "changed"  # a copy: changing it changes nothing
    assert fn.__kwdefaults__ == {"b": (1, "x")}
    # The function the signature was read from, reachable through the
    # collector, may lose its defaults: the row keeps its own.
    [stub] = [o for o in gc.get_referents(fn) if inspect.isfunction(o)]
    stub.__defaults__ = stub.__kwdefaults__ = None
    try:
        junk = [(k, f"{k}") for k in range(1000)] + [float(k) + 0.5 for k in range(1000)]  # reuses freed memory
        assert _vcore.KwProbe().defaults() == (2.5, (1, "x"))
        del junk
    finally:
        stub.__defaults__, stub.__kwdefaults__ = (2.5,), {"b": (1, "x")}


def test_asynchronous_rows_are_coroutine_functions():
    probe = _vcore.KwProbe()
    for fn, is_async in [(_vcore.KwProbe.gather, True), (probe.gather, True), (_vcore.KwProbe.collect, False),
                         (probe.collect, False)]:
        assert inspect.iscoroutinefunction(fn) is is_async
        assert asyncio.iscoroutinefunction(fn) is is_async


class _Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kw):
        self.calls.append((args, kw))
        return (args, list(kw.items()))

    def m(self, *args, **kw):
        return self(*args, **kw)


def test_keyword_names_are_one_interned_tuple_kept_for_the_process():
    import sys

    names = _vcore.kw_names(3)
    assert names == ("a", "b", "c")
    assert _vcore.kw_names(3) is names
    assert all(sys.intern(n) is n for n in names)


def test_calls_with_keywords_pass_positions_and_names_in_order():
    rec = _Recorder()
    assert _vcore.call_kw(rec, 1, 2, 2) == ((), [("a", 1), ("b", 2)])
    assert _vcore.call_kw_pos(rec, 0, 1, 2, 2) == ((0,), [("a", 1), ("b", 2)])
    assert _vcore.call_method_kw(rec, "m", 1, 2, 2) == ((), [("a", 1), ("b", 2)])
    assert _vcore.call_method_kw_pos(rec, "m", 0, 1, 2, 2) == ((0,), [("a", 1), ("b", 2)])

    # A bound method puts its self in the slot left free before the arguments.
    class Host:
        def f(self, *args, **kw):
            return (self, args, kw)

    host = Host()
    assert _vcore.call_kw_pos(host.f, 0, 1, 2, 2) == (host, (0,), {"a": 1, "b": 2})
    assert _vcore.call_kw(host.f, 1, 2, 2) == (host, (), {"a": 1, "b": 2})
    assert _vcore.call_method_kw_pos(host, "f", 0, 1, 2, 2) == (host, (0,), {"a": 1, "b": 2})

    def only(p, /, *, a, b):
        return (p, a, b)

    assert _vcore.call_kw_pos(only, "p", "x", "y", 2) == ("p", "x", "y")
    with pytest.raises(TypeError):
        _vcore.call_kw(only, "x", "y", 2)  # p is missing: nothing went by position


@pytest.mark.parametrize("names", [0, 1, 3])
@pytest.mark.parametrize("form", ["call_kw", "call_kw_pos", "call_method_kw", "call_method_kw_pos"])
def test_calls_with_keywords_refuse_names_not_as_many_as_the_values(form, names):
    rec = _Recorder()
    args = {
        "call_kw": (rec, 1, 2),
        "call_kw_pos": (rec, 0, 1, 2),
        "call_method_kw": (rec, "m", 1, 2),
        "call_method_kw_pos": (rec, "m", 0, 1, 2),
    }[form]
    with pytest.raises(SystemError, match="keyword"):
        getattr(_vcore, form)(*args, names)
    assert rec.calls == []


def test_a_call_on_self_of_a_row_in_no_class_is_refused():
    probe = _vcore.UnmadeProbe()
    with pytest.raises(SystemError, match="unmade"):
        probe.call_unmade()
    with pytest.raises(SystemError, match="unmade_async"):
        asyncio.run(probe.call_unmade_async())


def test_md5_matches_hashlib_across_block_boundaries():
    rng = random.Random(7)
    for n in list(range(0, 140)) + [255, 256, 1000, 4097]:
        data = bytes(rng.randrange(256) for _ in range(n))
        expected = hashlib.md5(data).hexdigest()
        assert _vcore.md5_hex(data) == expected, n
        for chunk in (1, 7, 55, 64, 65):
            assert _vcore.md5_hex(data, chunk) == expected, (n, chunk)


CLOCK_AND_LEVEL = """
import json, logging, time
from unittest import mock
with mock.patch("time.time", lambda: 12.5):
    from vantor import _vcore
    first = _vcore.time_time()
after = _vcore.time_time()
with mock.patch.object(logging.Logger, "isEnabledFor", lambda self, level: "yes"):
    patched = _vcore.logger_enabled("probe", 10)
plain = _vcore.logger_enabled("probe", 10)
logging.getLogger("probe").setLevel(logging.DEBUG)
lowered = _vcore.logger_enabled("probe", 10)
logging.getLogger("probe").disabled = True
disabled = _vcore.logger_enabled("probe", 40)
print(json.dumps([first, abs(after - time.time()) < 60, patched, plain, lowered, disabled]))
"""


def test_clock_and_level_checks_honour_patches_in_place_at_first_use():
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", CLOCK_AND_LEVEL], capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [12.5, True, True, False, True, False]


MASK = b"<redacted>"


def _masked_by_search(forms, text):
    """The key masker's passes written as a search at every place: at each, the longest form
    there becomes the mask, a mask met as it stands is passed over unless a form starts there
    that is longer or one inside it reaches past it; passes repeat until none changes anything
    (at most eight, then the whole text is the mask). None when no pass changes anything."""
    def longest(t, i):
        return max((len(f) for f in forms if f and t.startswith(f, i)), default=0)

    def one_pass(t):
        out, i, copied, found = b"", 0, 0, False
        while i < len(t):
            hit = longest(t, i)
            end = i + len(MASK)
            if hit <= len(MASK) and t[i:end] == MASK and not any(
                    (h := longest(t, j)) and j + h > end for j in range(i + 1, end)):
                i = end
                continue
            if not hit:
                i += 1
                continue
            found, out, i = True, out + t[copied:i] + MASK, i + hit
            copied = i
        return out + t[copied:] if found else None

    if one_pass(text) is None:
        return None
    for _ in range(8):
        following = one_pass(text)
        if following is None:
            return text
        text = following
    return text if one_pass(text) is None else MASK


def test_the_key_finder_masks_as_a_search_at_every_place_would():
    # Forms that overlap, nest, share prefixes and suffixes, hold pieces of the mask text or the
    # mask itself, over texts made of the same pieces; then many forms at once.
    rnd = random.Random(20261215)
    pieces = [b"a", b"b", b"ab", b"<", b">", b"red", b"act", b"ed", b"<redacted>", b"\xc3\xa9", b"\x00"]

    def made(lo, hi):
        return b"".join(rnd.choice(pieces) for _ in range(rnd.randint(lo, hi)))

    for _ in range(1500):
        forms = [made(1, 3) for _ in range(rnd.randint(1, 5))]
        text = made(0, 14)
        assert _vcore.mask_forms(forms, text) == _masked_by_search(forms, text), (forms, text)
    forms = list({b"k%04d-" % i + made(0, 2) for i in range(2000)})
    text = b" ".join(rnd.choice(forms)[: rnd.randint(3, 12)] for _ in range(300))
    assert _vcore.mask_forms(forms, text) == _masked_by_search(forms, text)
