"""The coroutine bridge: native coroutines driven by asyncio as `async def` ones are."""
import asyncio
import collections.abc
import gc
import subprocess
import sys
import textwrap
import types
import tracemalloc
import warnings

import pytest

from vantor import _vcore as v


class Yielder:
    """A loop-free awaitable: yields `tick` once, returns what is sent back."""

    def __init__(self, tick="tick"):
        self.tick = tick

    def __await__(self):
        got = yield self.tick
        return got


async def py_await_one(aw):
    return await aw


async def py_await_calls(factory, n):
    return [await factory() for _ in range(n)]


async def py_async_for(it):
    return [x async for x in it]


def outcome(fn, *args):
    """(kind, type, args) of calling fn, with StopIteration's value kept."""
    try:
        r = fn(*args)
    except StopIteration as e:
        return ("return", StopIteration, e.args)
    except BaseException as e:  # noqa: BLE001 - the outcome is what is compared
        return ("raise", type(e), e.args)
    return ("yield", None, r)


# ------------------------------------------------------------------ protocol


def interpreter_repr(c):
    """repr() of an `async def` coroutine of the same qualified name at the same address."""
    async def plain():
        pass

    plain.__qualname__ = c.__qualname__
    p = plain()
    p.close()
    return repr(p).replace(f"{id(p):#x}", f"{id(c):#x}")


def test_type_is_recognised_as_coroutine():
    c = v.return_value(1)
    try:
        assert asyncio.iscoroutine(c)
        assert isinstance(c, collections.abc.Coroutine)
        assert type(c) is v.coroutine_type()
        assert c.__name__ == "return_value"
        assert c.__qualname__ == "probe.return_value"
        assert repr(c) == interpreter_repr(c)
        assert c.cr_running is False and c.cr_await is None
    finally:
        c.close()


def test_body_starts_only_when_first_awaited():
    calls = []

    def factory():
        calls.append(1)
        return Yielder()

    c = v.await_calls(factory, 1)
    assert calls == []
    assert c.send(None) == "tick"
    assert calls == [1]
    assert c.cr_await is not None
    c.close()


@pytest.mark.parametrize("value", [None, 7, (1, 2), (), ValueError("as value"), [None]])
def test_return_value_travels_in_stop_iteration(value):
    async def plain_ret(x):
        return x

    native, plain = v.return_value(value), plain_ret(value)
    a, b = outcome(native.send, None), outcome(plain.send, None)
    assert a == b
    assert a[0] == "return"
    if value is not None:
        assert a[2][0] is value


async def test_await_gives_return_value_unchanged():
    exc = KeyError("k")
    assert await v.return_value(exc) is exc
    assert await v.return_value((exc,)) == (exc,)
    assert await v.await_one(v.return_value((1, 2))) == (1, 2)


def test_send_and_next_protocol_matches_async_def():
    native, plain = v.await_one(Yielder()), py_await_one(Yielder())
    assert outcome(native.send, 1) == outcome(plain.send, 1)  # non-None first
    assert outcome(native.send, None) == outcome(plain.send, None)
    assert outcome(native.send, "back") == outcome(plain.send, "back")
    assert outcome(native.send, None) == outcome(plain.send, None)  # reuse
    # __next__ is send(None); a None result ends iteration plainly
    c = v.await_one(Yielder())
    assert next(c) == "tick"
    assert outcome(c.__next__) == ("return", StopIteration, ())
    c = v.await_one(Yielder())
    assert list(c) == ["tick"]


@pytest.mark.parametrize("reenter", [lambda c: c.send(None), lambda c: c.close()], ids=["send", "close"])
def test_reentrant_send_and_close_are_refused(reenter):
    def refusal(make):
        holder = []
        c = make(lambda: reenter(holder[0]), 1)  # the coroutine is running right now
        holder.append(c)
        with pytest.raises(ValueError) as info:
            c.send(None)
        return str(info.value)

    assert refusal(v.await_calls) == refusal(py_await_calls)


def test_awaiting_a_non_awaitable_raises_like_await():
    async def plain():
        return await 5

    texts = []
    for c in (v.await_one(5), plain()):
        with pytest.raises(TypeError) as info:
            c.send(None)
        texts.append(str(info.value))
    assert texts[0] == texts[1]


# ------------------------------------------------------------------ exceptions


async def test_python_exception_leaves_native_frame_as_same_object():
    exc = ValueError("boom")

    async def fail():
        await asyncio.sleep(0)
        raise exc

    with pytest.raises(ValueError) as info:
        await v.await_one(fail())
    assert info.value is exc

    seen = []
    with pytest.raises(ValueError) as info:
        await v.catch_reraise(fail(), seen)
    assert seen == [exc] and seen[0] is exc and info.value is exc


async def test_exception_raised_by_native_body_is_the_given_object():
    exc = LookupError("from C++")
    with pytest.raises(LookupError) as info:
        await v.raise_after(asyncio.sleep(0), exc)
    assert info.value is exc


def test_thrown_exception_crosses_the_frame_unchanged():
    exc = OSError(5, "thrown")
    c = v.await_one(Yielder())
    c.send(None)
    with pytest.raises(OSError) as info:
        c.throw(exc)
    assert info.value is exc
    assert c.cr_suspended is False
    p = py_await_one(Yielder())
    p.send(None)
    with pytest.raises(OSError):
        p.throw(exc)
    reused = outcome(c.send, None)
    assert reused[:2] == ("raise", RuntimeError) and reused == outcome(p.send, None)


class NotBuilt(Exception):
    def __new__(cls, *args):
        return 5  # not an exception: the TypeError for it is thrown instead


class FailsToBuild(Exception):
    def __init__(self, *args):
        raise KeyError("while building")


def _throw_cases():
    return [
        ("instance", lambda: (ValueError("one"),)),
        ("class", lambda: (ValueError,)),
        ("class+value", lambda: (ValueError, "two")),
        ("class+instance", lambda: (ValueError, ValueError("three"))),
        ("class+tuple", lambda: (KeyError, ("a", "b"))),
        ("class+value+none", lambda: (ValueError, "four", None)),
        ("instance+none", lambda: (ValueError("five"), None)),
        ("no args", lambda: ()),
        ("four args", lambda: (ValueError, 1, None, None)),
        ("instance+value", lambda: (ValueError("x"), "y")),
        ("not an exception", lambda: (5,)),
        ("bad traceback", lambda: (ValueError, "v", 5)),
        ("class building no exception", lambda: (NotBuilt,)),
        ("class failing to build", lambda: (FailsToBuild, "v")),
    ]


@pytest.mark.parametrize("state", ["unstarted", "suspended"])
@pytest.mark.parametrize("label,make_args", _throw_cases())
def test_throw_matches_async_def(state, label, make_args):
    def drive(c):
        if state == "suspended":
            assert c.send(None) == "tick"
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            res = outcome(c.throw, *make_args())
        c.close()
        return res, [(x.category, str(x.message)) for x in w]

    native = drive(v.await_one(Yielder()))
    plain = drive(py_await_one(Yielder()))
    assert native == plain


def test_throw_with_traceback_keeps_it():
    try:
        raise ValueError("tb")
    except ValueError as e:
        tb = e.__traceback__
    c = v.await_one(Yielder())
    c.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError) as info:
            c.throw(ValueError, "x", tb)
    t = info.value.__traceback__
    frames = []
    while t is not None:
        frames.append(t.tb_frame)
        t = t.tb_next
    assert tb.tb_frame in frames


async def test_stop_iteration_in_body_becomes_runtime_error():
    async def plain():
        raise StopIteration(3)

    stop = StopIteration(3)
    with pytest.raises(RuntimeError) as native:
        await v.raise_after(None, stop)
    with pytest.raises(RuntimeError) as ref:
        await plain()
    assert str(native.value) == str(ref.value)
    assert native.value.__cause__ is stop
    assert native.value.__suppress_context__ is ref.value.__suppress_context__


def reuse_refusal():
    """What sending to a finished `async def` coroutine raises."""
    c = py_await_one(None)
    with pytest.raises(TypeError):
        c.send(None)
    return outcome(c.send, None)


def drive(how, coro):
    """Runs `coro` to its end the way `how` names: awaited by Python code, as a
    task, awaited by a native body, or stepped by send() or next()."""
    if how == "await":
        async def outer():
            return await coro
        return asyncio.run(outer())
    if how == "task":
        async def outer():
            return await asyncio.create_task(coro)
        return asyncio.run(outer())
    if how == "native":
        return asyncio.run(v.await_one(coro))
    step = coro.send if how == "send" else (lambda _: next(coro))
    while True:
        try:
            step(None)
        except StopIteration as e:
            return e.value


@pytest.mark.parametrize("how", ["await", "task", "native", "send", "next"])
@pytest.mark.parametrize("value", [None, 5])
@pytest.mark.parametrize("suspend_first", [False, True])
def test_error_left_set_by_a_body_ends_it_with_that_error(how, value, suspend_first):
    coro = v.error_left_set(asyncio.sleep(0) if suspend_first else None, value)
    with pytest.raises(LookupError, match="left set"):
        drive(how, coro)
    reused = outcome(coro.send, None)
    assert reused[:2] == ("raise", RuntimeError) and reused == reuse_refusal()


@pytest.mark.parametrize(
    "kind,exc_type,text",
    [
        ("out_of_range", IndexError, "index 7 out of range"),
        ("invalid_argument", ValueError, "bad argument"),
        ("value_error", ValueError, "nb value error"),
        ("bad_alloc", MemoryError, None),
        ("runtime", RuntimeError, "plain runtime error"),
        ("int", SystemError, "unknown C++ exception"),
    ],
)
@pytest.mark.parametrize("suspend_first", [False, True])
async def test_cpp_exception_becomes_python_exception(kind, exc_type, text, suspend_first):
    aw = asyncio.sleep(0) if suspend_first else None
    with pytest.raises(exc_type) as info:
        await v.cpp_throw(aw, kind)
    if text is not None:
        assert str(info.value) == text


async def test_generic_handler_recovers_errors_and_awaits_after():
    exc = ValueError("recoverable")

    async def fail():
        raise exc

    r = await v.recover(fail(), asyncio.sleep(0, "after"))
    assert r[0] == "caught" and r[1] is exc and r[2] == "after"
    assert await v.recover(asyncio.sleep(0, 5), None) == ("ok", 5)


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
def test_generic_handler_never_swallows_base_exceptions(exc_type):
    exc = exc_type()

    async def fail():
        raise exc

    after = asyncio.sleep(0)
    c = v.recover(fail(), after)
    with pytest.raises(exc_type) as info:
        c.send(None)
    assert info.value is exc
    after.close()


# ------------------------------------------------------------------ cancellation


def make_futures(n):
    loop = asyncio.get_running_loop()
    futs = [loop.create_future() for _ in range(n)]
    it = iter(futs)
    return futs, lambda: next(it)


@pytest.mark.parametrize("at", [0, 1, 2])
async def test_cancel_at_each_suspension_unwinds_frame(at):
    futs, factory = make_futures(3)
    exits = []
    task = asyncio.create_task(v.guarded(factory, 3, exits.append))
    for i in range(at):
        await asyncio.sleep(0)
        futs[i].set_result(i)
    await asyncio.sleep(0)
    assert exits == [("step", i) for i in range(at)]
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert exits == [("step", i) for i in range(at + 1)] + ["body"]


async def test_cancel_propagates_through_nested_native_frames():
    exits = []
    fut = asyncio.get_running_loop().create_future()
    task = asyncio.create_task(v.nested(fut, 3, exits.append))
    await asyncio.sleep(0)
    assert exits == []
    task.cancel("stop")
    with pytest.raises(asyncio.CancelledError):
        await task
    assert exits == [0, 1, 2, 3]  # innermost first
    assert fut.cancelled()


async def test_cancel_reaches_python_coroutine_awaited_by_native():
    events = []

    async def inner():
        try:
            await asyncio.sleep(10)
        finally:
            events.append("inner finally")

    task = asyncio.create_task(v.await_one(inner()))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert events == ["inner finally"]


async def test_wait_for_times_out_and_unwinds():
    exits = []
    fut = asyncio.get_running_loop().create_future()
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(v.nested(fut, 1, exits.append), timeout=0.01)
    assert exits == [0, 1]
    assert await asyncio.wait_for(v.await_one(asyncio.sleep(0, "in time")), timeout=5) == "in time"


# ------------------------------------------------------------------ close


def test_close_unstarted_is_clean():
    exits = []
    c = v.guarded(lambda: Yielder(), 2, exits.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert c.close() is None
        del c
        gc.collect()
    assert exits == []  # the body never ran


def test_close_suspended_unwinds_and_closes_delegate():
    exits = []
    closed = []

    class Closable(Yielder):
        def __await__(self):
            try:
                return (yield self.tick)
            finally:
                closed.append(True)

    c = v.guarded(lambda: Closable(), 2, exits.append)
    assert c.send(None) == "tick"
    assert c.close() is None
    assert exits == [("step", 0), "body"] and closed == [True]
    assert c.close() is None  # again: nothing more
    p = py_await_calls(lambda: Yielder(), 2)
    p.send(None)
    p.close()
    reused = outcome(c.send, None)
    assert reused[:2] == ("raise", RuntimeError) and reused == outcome(p.send, None)


def test_close_finished_returns_none():
    c = v.return_value(1)
    with pytest.raises(StopIteration):
        c.send(None)
    assert c.close() is None


def test_close_error_of_delegate_propagates():
    class BadClose:
        def __await__(self):
            return self

        def __iter__(self):
            return self

        def __next__(self):
            return "tick"

        def close(self):
            raise OSError("close failed")

    exits = []
    c = v.nested(BadClose(), 0, exits.append)
    c.send(None)
    with pytest.raises(OSError, match="close failed"):
        c.close()
    assert exits == [0]


# ------------------------------------------------------------------ asyncio services


async def test_gather_many_with_exceptions_as_values():
    errors = [ValueError(i) for i in range(50)]

    async def fail(e):
        await asyncio.sleep(0)
        raise e

    coros = []
    for i in range(100):
        if i % 2:
            coros.append(v.await_one(fail(errors[i // 2])))
        else:
            coros.append(v.nested(asyncio.sleep(0, i), 2, lambda _: None))
    results = await asyncio.gather(*coros, return_exceptions=True)
    for i, r in enumerate(results):
        if i % 2:
            assert r is errors[i // 2]
        else:
            assert r == (2, (1, i))


async def test_gathered_items_are_held_while_their_awaitables_are_made():
    keep = []

    def hook(i):  # the first call empties the list, and its memory is used again
        items.clear()
        keep.extend([i] for i in range(100))

    items = [[f"item {k}"] for k in range(3)]
    assert await v.gather_items(items, hook) == [["item 0"]]


class Codeless(collections.abc.Coroutine):
    """A coroutine with no code object, as ours, under a given name."""

    def __init__(self, qualname, value):
        self.__qualname__, self.value = qualname, value

    def send(self, _):
        raise StopIteration(self.value)

    def throw(self, *args):
        raise args[0]

    def __await__(self):
        return self


async def test_create_task_and_run():
    task = asyncio.create_task(v.sleep_loop(5), name="native")
    assert await task == 5
    other = asyncio.create_task(v.return_value(0), name="other")
    alike = asyncio.create_task(Codeless("probe.return_value", 0), name="other")
    assert repr(other) == repr(alike)
    assert await other == 0 and await alike == 0


def test_asyncio_run_accepts_native_coroutine():
    assert asyncio.run(v.await_one(asyncio.sleep(0, "ran"))) == "ran"


async def test_native_awaits_native_object_and_python_awaits_native():
    assert await v.await_one(v.await_one(v.return_value("deep"))) == "deep"

    async def py():
        return await v.sleep_loop(3)

    assert await v.await_one(py()) == 3


# ------------------------------------------------------------------ lifetime


async def plain_return_value():
    return 1


plain_return_value.__qualname__ = "probe.return_value"  # the async def twin of v.return_value


def never_awaited(make):
    """The warnings caught while the coroutine that make() gives is dropped unawaited."""
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        make()  # the coroutine is dropped here
        gc.collect()
    return w


def test_never_awaited_warns_like_the_interpreter():
    def warned(make):
        return [(x.category, str(x.message)) for x in never_awaited(make)]

    ours = warned(lambda: v.return_value(1))
    assert ours and ours == warned(plain_return_value)


def test_never_awaited_warning_points_where_the_interpreter_points():
    def dropped(make):
        [x] = [x for x in never_awaited(make) if x.category is RuntimeWarning]
        return x

    ours, theirs = dropped(lambda: v.return_value(1)), dropped(plain_return_value)
    assert ours.filename == theirs.filename == __file__ and ours.lineno == theirs.lineno
    assert type(ours.source) is v.coroutine_type()
    assert str(ours.message) == str(theirs.message)


def test_started_or_closed_coroutines_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = v.return_value(1)
        c.close()
        c = v.return_value(2)
        with pytest.raises(ValueError):
            c.throw(ValueError())
        del c
        gc.collect()


def test_suspended_coroutine_in_a_cycle_is_collected():
    exits = []

    def make_cycle():
        box = []

        def factory():
            box.append(Yielder())
            return box[-1]

        c = v.guarded(factory, 2, exits.append)
        box.append(c)  # coroutine -> factory -> box -> coroutine
        assert c.send(None) == "tick"

    make_cycle()
    assert exits == []
    gc.collect()
    assert exits == [("step", 0), "body"]


class Step:
    """A pending step that refers back to the coroutine awaiting it."""

    def __init__(self, owner):
        self.owner = owner

    def __await__(self):
        yield "tick"
        return 1


class Steps:
    """An asynchronous iterator whose steps refer back to its loop."""

    coro = None

    def __aiter__(self):
        return self

    def __anext__(self):
        return Step(self.coro)


@pytest.mark.parametrize("make", [
    lambda box: v.async_for(box),
    lambda box: v.await_calls(lambda: Step(box.coro), 3),
], ids=["async-for", "await-call"])
def test_dropped_pending_await_in_a_cycle_is_collected(make):
    # coroutine -> __await__ iterator -> step -> coroutine: nothing in the
    # frame may hold the step, or the collector cannot free the cycle.
    import weakref

    box = Steps()
    c = make(box)
    box.coro = c
    assert c.send(None) == "tick"
    ref = weakref.ref(box)
    del box, c
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("depth", [0, 3])
def test_what_a_suspended_frame_keeps_is_seen_by_the_collector(depth):
    # coroutine -> frame's Ref -> kept -> coroutine, in the innermost of
    # nested frames: the collector must see the Ref to free the cycle.
    import weakref

    class Kept:
        coro = None

    kept = Kept()
    c = v.hold(Yielder(), lambda: kept, depth)
    kept.coro = c
    assert c.send(None) == "tick"
    ref = weakref.ref(kept)
    del kept, c
    gc.collect()
    assert ref() is None


async def test_async_for_steps_until_the_end():
    async def agen():
        for i in range(3):
            await asyncio.sleep(0)
            yield i

    class Ends:
        def __aiter__(self):
            return self

        def __anext__(self):  # ends without an awaitable, as `async for` allows
            raise StopAsyncIteration

    assert await v.async_for(agen()) == [0, 1, 2]
    assert await v.async_for(Ends()) == []
    with pytest.raises(TypeError) as theirs:
        await py_async_for(3)
    with pytest.raises(TypeError) as ours:
        v.async_for(3)  # refused in the call, before a coroutine exists
    assert str(ours.value) == str(theirs.value)


def _loses_next():
    class LosesNext:  # its class gives up __anext__ after one item
        def __aiter__(self):
            return self

        async def __anext__(self):
            del type(self).__anext__
            return 1

    return LosesNext()


class _Plain:
    pass


def _changes_class():
    class ChangesClass:  # becomes a plain object after one item
        def __aiter__(self):
            return self

        async def __anext__(self):
            self.__class__ = _Plain
            return 1

    return ChangesClass()


@pytest.mark.parametrize("make", [_loses_next, _changes_class])
async def test_async_for_finds_anext_at_every_step(make):
    async def python_for(it):
        async for _ in it:
            pass

    with pytest.raises(TypeError) as theirs:
        await python_for(make())
    with pytest.raises(TypeError) as ours:
        await v.async_for(make())
    assert str(ours.value) == str(theirs.value)


def test_held_arguments_are_released():
    import weakref

    class Arg(Yielder):
        pass

    a = Arg()
    ref = weakref.ref(a)
    c = v.await_one(a)
    del a
    assert ref() is not None
    c.send(None)
    with pytest.raises(StopIteration):
        c.send(1)
    del c
    assert ref() is None


def test_no_leak_over_100000_awaits():
    done = asyncio.get_event_loop_policy().new_event_loop()

    async def fail():
        raise ValueError

    async def run(n):
        fut = asyncio.get_running_loop().create_future()
        fut.set_result(1)
        for i in range(n):
            await v.await_one(fut)
            if i % 10 == 0:
                try:
                    await v.await_one(fail())
                except ValueError:
                    pass
        await v.sleep_loop(n // 10)
        await asyncio.gather(*(v.return_value(i) for i in range(1000)))

    try:
        done.run_until_complete(run(1000))  # warm caches
        gc.collect()
        tracemalloc.start()
        before_objects = len(gc.get_objects())
        before_mem = tracemalloc.get_traced_memory()[0]
        done.run_until_complete(run(100_000))
        gc.collect()
        grown_mem = tracemalloc.get_traced_memory()[0] - before_mem
        grown_objects = len(gc.get_objects()) - before_objects
        tracemalloc.stop()
    finally:
        done.close()
    assert grown_objects < 100
    assert grown_mem < 200_000  # one leaked object per await would be megabytes


def test_runs_clean_under_dev_mode():
    script = textwrap.dedent(
        """
        import asyncio, gc
        from vantor import _vcore as v

        async def fail():
            await asyncio.sleep(0)
            raise ValueError("x")

        async def main():
            r = await asyncio.gather(*(v.await_one(fail()) for _ in range(20)),
                                     *(v.sleep_loop(3) for _ in range(20)),
                                     return_exceptions=True)
            assert sum(isinstance(x, ValueError) for x in r) == 20
            fut = asyncio.get_running_loop().create_future()
            t = asyncio.create_task(v.nested(fut, 2, lambda _: None))
            await asyncio.sleep(0)
            t.cancel()
            try:
                await t
            except asyncio.CancelledError:
                pass
            try:
                await asyncio.wait_for(v.await_one(asyncio.sleep(1)), 0.01)
            except TimeoutError:
                pass
            c = v.return_value(1)
            c.close()

        asyncio.run(main())
        gc.collect()
        print("ok")
        """
    )
    p = subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error", "-c", script],
        capture_output=True, text=True, timeout=120,
    )
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "ok"
    assert "Warning" not in p.stderr and "Traceback" not in p.stderr, p.stderr


# ------------------------------------------------------------------ generator-based coroutines


@types.coroutine
def gen_coro(x):
    got = yield "tick"
    return (x, got)


class AwaitReturnsGenCoro:
    def __await__(self):
        return gen_coro(0)


@pytest.mark.parametrize(
    "make",
    [lambda: gen_coro(1), lambda: AwaitReturnsGenCoro(), lambda: (_ for _ in ())],
    ids=["iterable coroutine", "__await__ gives one", "plain generator"],
)
def test_generator_based_coroutines_are_awaited_like_await(make):
    native, plain = v.await_one(make()), py_await_one(make())
    for arg in (None, "back"):
        assert outcome(native.send, arg) == outcome(plain.send, arg)


async def test_generator_based_coroutine_through_the_loop():
    @types.coroutine
    def hop():
        yield  # a bare yield is a loop round trip for a Task
        return "hopped"

    assert await v.await_one(hop()) == "hopped"


# ------------------------------------------------------------------ two awaiters


async def second_awaiter(target, awaiter):
    """The outcome of a second awaiter's first step, while a task awaits `target`."""
    fut = asyncio.get_running_loop().create_future()
    c = v.await_one(fut) if target == "native" else py_await_one(fut)
    wrap = v.await_one if awaiter == "native" else py_await_one
    first = asyncio.create_task(wrap(c))
    await asyncio.sleep(0)
    second = wrap(c)
    refused = outcome(second.send, None)
    fut.set_result(5)
    assert await first == 5  # the first awaiter is not disturbed
    return refused


# ("async def", "async def") is the reference each case is held against.
@pytest.mark.parametrize(("target", "awaiter"),
                         [("native", "native"), ("native", "async def"), ("async def", "native")])
async def test_second_awaiter_is_refused(target, awaiter):
    refused = await second_awaiter(target, awaiter)
    assert refused[:2] == ("raise", RuntimeError)
    assert refused == await second_awaiter("async def", "async def")


# ------------------------------------------------------------------ throw into a delegate


class ThrowIter:
    """A plain iterator as delegate: records what throw() receives."""

    def __init__(self):
        self.thrown = []
        self.n = 0

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        self.n += 1
        if self.n == 1:
            return "tick"
        raise StopIteration("done")

    def throw(self, *args):
        self.thrown.append(args)
        raise LookupError("thrown in")


DELEGATES = {
    "generator": lambda: Yielder(),
    "iterator": ThrowIter,
    "native": lambda: v.await_one(Yielder()),
}


@pytest.mark.parametrize("delegate", list(DELEGATES))
@pytest.mark.parametrize("label,make_args", _throw_cases())
def test_throw_into_suspended_delegate_matches_async_def(delegate, label, make_args):
    def drive(outer):
        inner = DELEGATES[delegate]()
        c = outer(inner)
        assert c.send(None) == "tick"
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            thrown = outcome(c.throw, *make_args())
        after = outcome(c.send, None)
        c.close()
        return (thrown, [(x.category, str(x.message)) for x in w], after,
                [tuple(map(repr, a)) for a in getattr(inner, "thrown", [])])

    assert drive(v.await_one) == drive(py_await_one)


# ------------------------------------------------------------------ lifetime, state


def test_coroutine_revived_by_the_warning_stays_collectable():
    import weakref

    class Box:
        pass

    box = Box()
    ref = weakref.ref(box)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        c = v.return_value(box)
        del c  # finalised: the warning keeps it as its source
    revived = [x.source for x in w if x.source is not None]
    assert len(revived) == 1
    assert gc.is_tracked(revived[0])
    box.coro = revived[0]  # box -> coroutine -> box
    del w, revived, box
    gc.collect()
    assert ref() is None


def test_inspect_state_of_started_coroutines():
    import inspect

    states = []

    def factory():
        states.append(inspect.getcoroutinestate(holder[0]))
        return Yielder()

    holder = [v.await_calls(factory, 1)]
    c = holder[0]
    assert c.send(None) == "tick"
    assert states == [inspect.CORO_RUNNING]
    assert inspect.getcoroutinestate(c) == inspect.CORO_SUSPENDED
    c.close()
    assert inspect.getcoroutinestate(c) == inspect.CORO_CLOSED
