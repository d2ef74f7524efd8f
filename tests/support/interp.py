"""Texts the running interpreter produces, taken from it in the same case, so
that the tests hold the modules to the interpreter they run on, whatever its
release."""
import inspect
import math


def raised(fn, *args, **kwargs):
    """(type, text) of the exception that fn(*args, **kwargs) raises."""
    try:
        fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - what is raised is the answer
        return type(e), str(e)
    raise AssertionError(f"{fn!r} raised nothing")


async def raised_async(fn, *args, **kwargs):
    """(type, text) of the exception that awaiting fn(*args, **kwargs) raises."""
    try:
        await fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - what is raised is the answer
        return type(e), str(e)
    raise AssertionError(f"{fn!r} raised nothing")


def float_error(value):
    """The text of the interpreter's float conversion (PyFloat_AsDouble) refusing value."""
    return raised(math.isfinite, value)[1]


def int_error(value):
    """The text of the interpreter's int() refusing value (a NaN or an infinity)."""
    return raised(int, value)[1]


class _Named:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def like(obj, qualname):
    """A Python function with the parameters of obj, named `qualname`: its
    refusals are the interpreter's texts for a call of obj. For a class or a
    bound method it comes bound to a stand-in self, as such a call binds self
    first."""
    params = list(inspect.signature(obj).parameters.values())
    bound = isinstance(obj, type) or inspect.ismethod(obj)
    if bound:
        params.insert(0, inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD))
    ns = {}
    plain = []
    for i, p in enumerate(params):
        if p.default is not p.empty:
            ns[f"_d{i}"] = p.default
            p = p.replace(default=_Named(f"_d{i}"))
        plain.append(p.replace(annotation=p.empty))
    exec(f"def f{inspect.Signature(plain)}: pass", ns)
    fn = ns["f"]
    fn.__qualname__, fn.__name__ = qualname, qualname.rpartition(".")[2]
    return fn.__get__(object()) if bound else fn
