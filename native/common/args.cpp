// Errors and argument checks: the C++ exception in flight as the Python one,
// the walk along an error's chain, and parameters checked with the
// interpreter's conversions and texts.
#include "vcore.hpp"

#include <new>
#include <stdexcept>

namespace vcore {

// Throws the Python error already pending as a C++ exception, so it must only be called right
// after a C API call that set one.
[[noreturn]] void raise_current() { throw nb::python_error(); }

// The interpreter's error state takes the new reference to `exc`, and `python_error` then captures
// it, so the caller's handle stays its own.
[[noreturn]] void reraise(nb::handle exc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

// Anything that is not an exception instance is ignored, as is one already returned by `next`, so
// feeding `None` or a repeat is harmless.
void ErrorChain::add(nb::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr()) && !known_.count(exc.ptr())) todo_.push_back(nb::borrow(exc));
}

// Walks the chain depth first, taking from the back of the queue: for A with cause B and context
// C, C is pushed last, so the order is A, then C and its own chain, then B. `known_` stops cycles
// and repeats, and `visited_` holds a reference to each returned object so its address in `known_`
// cannot be reused by a new object. Returns a null object once the queue is empty.
nb::object ErrorChain::next() {
    while (!todo_.empty()) {
        nb::object e = std::move(todo_.back());
        todo_.pop_back();
        // Skips an exception queued twice before it was visited.
        if (!known_.insert(e.ptr()).second) continue;
        visited_.push_back(e);
        if (PyObject *cause = PyException_GetCause(e.ptr())) todo_.push_back(nb::steal(cause));
        if (PyObject *context = PyException_GetContext(e.ptr())) todo_.push_back(nb::steal(context));
        return e;
    }
    return nb::object();
}

// Returns the exception rather than raising it; clearing both links means it shows no "during
// handling" chain when raised later.
nb::object unchained_error(PyObject *type, const std::string &msg) {
    nb::object text = str_from_text(msg);
    nb::object exc = own(PyObject_CallOneArg(type, text.ptr()));
    PyException_SetContext(exc.ptr(), nullptr);
    PyException_SetCause(exc.ptr(), nullptr); // sets __suppress_context__ too
    return exc;
}

[[noreturn]] void raise(PyObject *exc_type, const std::string &msg) {
    // From data and size: a message may carry a NUL from the caller's text.
    nb::object m = str_from_text(msg);
    PyErr_SetObject(exc_type, m.ptr());
    throw nb::python_error();
}

namespace {
// Sets the Python error matching the C++ exception in flight.
void set_from_cpp_exception() noexcept {
    // Rethrows the exception in flight so the handlers below can sort it by type, so this must
    // only be called inside a catch block. `std::exception` must stay after its subclasses, and
    // `...` last.
    try {
        throw;
    } catch (nb::builtin_exception &e) {
        // Any nanobind kind not matched below stays a `RuntimeError`.
        PyObject *t = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: t = PyExc_StopIteration; break;
            case nb::exception_type::index_error: t = PyExc_IndexError; break;
            case nb::exception_type::key_error: t = PyExc_KeyError; break;
            case nb::exception_type::value_error: t = PyExc_ValueError; break;
            case nb::exception_type::type_error: t = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: t = PyExc_BufferError; break;
            case nb::exception_type::import_error: t = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: t = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(t, e.what());
    } catch (const std::bad_alloc &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}
} // namespace

// Returns a new reference to the exception object for the exception in flight, leaving no Python
// error pending, and is called from inside a catch block. A `python_error` whose value was already
// restored falls through to whatever is pending, or to a `SystemError` if nothing is.
PyObject *exception_from_current() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        PyObject *v = e.value().ptr();
        if (v) return Py_NewRef(v);
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "python_error rethrown after restore()");
    } catch (...) {
        // A Python error already pending is the real one (a C API call
        // failed first).
        if (!PyErr_Occurred()) set_from_cpp_exception();
    }
    // Takes the pending exception and clears it, so the caller owns the only reference.
    return PyErr_GetRaisedException();
}

// `PyType_GetName` returns a new reference, which `steal` takes over.
std::string py_type_name(nb::handle v) {
    PyObject *n = PyType_GetName(Py_TYPE(v.ptr()));
    if (!n) raise_current();
    nb::object name = nb::steal(n);
    return nb::cast<std::string>(name);
}

// Builds, for example, "Argument 'count' has incorrect type (expected int, got str)".
[[noreturn]] void type_mismatch(nb::handle v, const char *name, const char *expected) {
    std::string msg = "Argument '";
    msg += name;
    msg += "' has incorrect type (expected ";
    msg += expected;
    msg += ", got ";
    msg += py_type_name(v);
    msg += ")";
    raise(PyExc_TypeError, msg);
}

// Floats are truncated toward zero (2.7 gives 2, -2.7 gives -2). Objects with `__index__` convert
// exactly. Others with `__float__` go through `int()` if they also have `__int__`, and otherwise
// through a double. Anything else raises `TypeError`. The float test comes first, so float
// subclasses are truncated too.
nb::object arg_int(nb::handle v, const char *name) {
    PyObject *o = v.ptr();
    PyObject *r = nullptr;
    if (PyFloat_Check(o)) {
        r = PyLong_FromDouble(PyFloat_AS_DOUBLE(o));
    } else if (PyIndex_Check(o)) {
        r = PyNumber_Index(o);
    } else if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float) {
        if (Py_TYPE(o)->tp_as_number->nb_int) {
            r = PyNumber_Long(o);
        } else {
            double d = PyFloat_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred()) raise_current();
            r = PyLong_FromDouble(d);
        }
    } else {
        type_mismatch(v, name, "int");
    }
    if (!r) raise_current();
    return nb::steal(r);
}

// Raises `OverflowError` for values outside the range of `long long`; -1 is a valid result, so
// only a pending error marks failure.
long long arg_ll(nb::handle v, const char *name) {
    nb::object i = arg_int(v, name);
    long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) raise_current();
    return r;
}

// Raises whatever the float conversion raises; a result of -1.0 counts as an error only when an
// error is pending.
double arg_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    return d;
}

// Only an exact `str` passes, so subclasses get the `TypeError`; the borrow gives the caller a new
// reference.
nb::str arg_str(nb::handle v, const char *name) {
    if (!PyUnicode_CheckExact(v.ptr())) type_mismatch(v, name, "str");
    return nb::borrow<nb::str>(v);
}

nb::object arg_opt_str(nb::handle v, const char *name) {
    if (v.is_none()) return nb::none();
    return arg_str(v, name);
}

nb::list arg_list(nb::handle v, const char *name) {
    if (!PyList_CheckExact(v.ptr())) type_mismatch(v, name, "list");
    return nb::borrow<nb::list>(v);
}

nb::dict arg_dict(nb::handle v, const char *name) {
    if (!PyDict_CheckExact(v.ptr())) type_mismatch(v, name, "dict");
    return nb::borrow<nb::dict>(v);
}

nb::object arg_opt_dict(nb::handle v, const char *name) {
    if (v.is_none()) return nb::none();
    return arg_dict(v, name);
}

// Returns `None` or the bool itself; `type_mismatch` never returns, so no value is needed after
// it.
nb::object arg_opt_bool(nb::handle v, const char *name) {
    if (v.is_none() || PyBool_Check(v.ptr())) return nb::borrow(v);
    type_mismatch(v, name, "bool");
}

} // namespace vcore
