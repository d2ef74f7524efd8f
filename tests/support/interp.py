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


def function(params, qualname, returns=inspect.Signature.empty, is_async=False):
    """A Python function of the given inspect.Parameter list (defaults and
    annotations kept as the objects they are), named `qualname`."""
    ns = {}

    def named(value, tag):
        ns[tag] = value
        return _Named(tag)

    plain = []
    for i, p in enumerate(params):
        if p.default is not p.empty:
            p = p.replace(default=named(p.default, f"_d{i}"))
        if p.annotation is not p.empty:
            p = p.replace(annotation=named(p.annotation, f"_a{i}"))
        plain.append(p)
    if returns is not inspect.Signature.empty:
        returns = named(returns, "_r")
    sig = inspect.Signature(plain, return_annotation=returns)
    exec(f"{'async ' if is_async else ''}def f{sig}: pass", ns)
    fn = ns["f"]
    fn.__qualname__, fn.__name__ = qualname, qualname.rpartition(".")[2]
    return fn


def like(obj, qualname):
    """A Python function with the parameters of obj, named `qualname`: its
    refusals are the interpreter's texts for a call of obj. For a class or a
    bound method it comes bound to a stand-in self, as such a call binds self
    first."""
    params = list(inspect.signature(obj).parameters.values())
    bound = isinstance(obj, type) or inspect.ismethod(obj)
    if bound:
        params.insert(0, inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD))
    fn = function([p.replace(annotation=p.empty) for p in params], qualname)
    return fn.__get__(object()) if bound else fn
