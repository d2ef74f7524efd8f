// Small forms of the host's language done through its C API: imports,
// method calls, module loading and `async for`.
#include "coro.hpp"
#include "vcore.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vcore {

PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) raise_current();
    return o;
}

nb::object call_method(nb::handle o, PyObject *name, std::initializer_list<nb::handle> args) {
    // On the stack for the usual few arguments: no allocation per call.
    constexpr size_t kInline = 8;
    PyObject *inline_[kInline + 1];
    std::vector<PyObject *> spill;
    PyObject **a = inline_;
    if (args.size() > kInline) {
        spill.resize(args.size() + 1);
        a = spill.data();
    }
    a[0] = o.ptr();
    size_t n = 1;
    for (nb::handle h : args) a[n++] = h.ptr();
    return own(PyObject_VectorcallMethod(name, a, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

PyObject *kw_names(std::initializer_list<const char *> names) {
    nb::object t = own(PyTuple_New((Py_ssize_t) names.size()));
    Py_ssize_t i = 0;
    for (const char *n : names) PyTuple_SET_ITEM(t.ptr(), i++, intern(n));
    return keep(std::move(t));
}

namespace detail {

void kw_names_mismatch(PyObject *names, size_t nkw) {
    if (!names || !PyTuple_Check(names))
        raise(PyExc_SystemError, "a call with " + std::to_string(nkw) + " keyword values has no tuple of names");
    raise(PyExc_SystemError, "a call with " + std::to_string(nkw) + " keyword values has " +
                                 std::to_string(PyTuple_GET_SIZE(names)) + " names for them");
}

nb::object call_star_kw(nb::handle fn, nb::handle pos, const nb::handle *kw, size_t nkw, PyObject *names) {
    if (!PyTuple_Check(pos.ptr())) raise(PyExc_SystemError, "call_star_kw's positional values are not a tuple");
    size_t np = (size_t) PyTuple_GET_SIZE(pos.ptr());
    std::vector<PyObject *> a(1 + np + nkw, nullptr); // slot 0 free for a bound method's self
    for (size_t i = 0; i < np; ++i) a[1 + i] = PyTuple_GET_ITEM(pos.ptr(), (Py_ssize_t) i); // the tuple holds them
    for (size_t i = 0; i < nkw; ++i) a[1 + np + i] = kw[i].ptr();
    return own(PyObject_Vectorcall(fn.ptr(), a.data() + 1, np | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

} // namespace detail

void add_to(nb::handle obj, PyObject *name, nb::handle by) {
    nb::object cur = getattr(obj, name);
    setattr(obj, name, own(PyNumber_InPlaceAdd(cur.ptr(), by.ptr())));
}

void add_to(nb::handle obj, PyObject *name) {
    static PyObject *const one = keep(pyint(1));
    add_to(obj, name, one);
}

// ---------------------------------------------------------------- imports

nb::object import_name(const char *module, const char *name) {
    nb::object fromlist = own(Py_BuildValue("[s]", name));
    nb::object mod = own(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    nb::object file = nb::getattr(mod, "__file__", nb::none());
    std::string where = file.is_none() ? "unknown location" : str_of(file);
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "' (" + where + ")";
    nb::object mname = nb::str(module), text = nb::str(msg.c_str(), msg.size());
    PyErr_SetImportError(text.ptr(), mname.ptr(), file.is_none() ? nullptr : file.ptr());
    raise_current();
}

void from_import(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    for (const char *n : names) {
        nb::object v = import_name(module, n);
        check(PyModule_AddObjectRef(m.ptr(), n, v.ptr()));
    }
}

// ---------------------------------------------------------------- module load

namespace {
// The Python error the body of the module being loaded raised (owned).
thread_local PyObject *load_error = nullptr;
} // namespace

PyObject *module_def(PyObject *def, int (**inner)(PyObject *), int (*wrap)(PyObject *)) {
    if (!def) return nullptr;
    if (PyObject_TypeCheck(def, &PyModuleDef_Type)) {
        for (PyModuleDef_Slot *s = ((PyModuleDef *) def)->m_slots; s && s->slot; ++s) {
            if (s->slot == Py_mod_exec && s->value != (void *) wrap) {
                *inner = (int (*)(PyObject *)) s->value;
                s->value = (void *) wrap;
            }
        }
    }
    return def;
}

int module_exec(int (*inner)(PyObject *), PyObject *m) {
    PyObject *core = PyImport_ImportModule("vantor._vantor_core");
    if (!core) return -1;
    Py_DECREF(core);
    // Saved and restored: a module's body may load another module.
    PyObject *outer = std::exchange(load_error, nullptr);
    int rc = inner(m);
    PyObject *raised = std::exchange(load_error, outer);
    if (rc == 0 || !raised) {
        Py_XDECREF(raised);
        return rc;
    }
    // The binding library reports it as an ImportError caused by it: the
    // error itself is raised instead.
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return -1;
}

void module_body(nb::module_ &m, void (*body)(nb::module_ &)) {
    try {
        body(m);
    } catch (nb::python_error &e) {
        if (PyObject *v = e.value().ptr()) Py_XSETREF(load_error, Py_NewRef(v));
        throw;
    }
}

} // namespace vcore

// The core as a module of its own, which every module imports first: the
// binding library's module set-up then gives this library the binding state
// that all modules of the package share.
NB_MODULE(_vantor_core, m) { m.doc() = "The shared core of vantor's native modules (no names of its own)."; }

namespace vcore {

// ---------------------------------------------------------------- async for

nb::object async_iter(nb::handle obj) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    if (!t->tp_as_async || !t->tp_as_async->am_aiter) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %s", t->tp_name);
        raise_current();
    }
    nb::object it = own(t->tp_as_async->am_aiter(obj.ptr()));
    PyTypeObject *it_t = Py_TYPE(it.ptr());
    if (!it_t->tp_as_async || !it_t->tp_as_async->am_anext) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' received an object from __aiter__ that does not implement __anext__: %s",
                     it_t->tp_name);
        raise_current();
    }
    return it;
}

// The step's awaitable is awaited as the expression itself, never kept in a
// local: the awaiter lets it go once stepped, so an abandoned pending step in
// a cycle stays collectable. StopAsyncIteration from __anext__ itself ends
// the loop too, as in `async for`.
Co async_next_item(nb::handle it, bool &done) {
    try {
        // Found anew at each step, as `async for` does: the iterator's class
        // may have changed or lost __anext__ since.
        PyTypeObject *t = Py_TYPE(it.ptr());
        unaryfunc anext = t->tp_as_async ? t->tp_as_async->am_anext : nullptr;
        if (!anext) {
            PyErr_Format(PyExc_TypeError, "'async for' requires an iterator with __anext__ method, got %.100s",
                         t->tp_name);
            raise_current();
        }
        co_return co_await own(anext(it.ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_StopAsyncIteration)) throw;
    }
    done = true;
    co_return nb::none();
}

// ---------------------------------------------------------------- small Python forms

// As the interpreter unpacks: every value taken, and the count checked,
// before any is stored (storing lets go of what `out` held, which may run
// the host's code and change what is being unpacked).
void unpack(nb::handle v, nb::object *out, size_t n) {
    PyObject *o = v.ptr();
    PyObject *it = PyObject_GetIter(o);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(o)->tp_iter && !PySequence_Check(o)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
        }
        raise_current();
    }
    nb::object iter = nb::steal(it);
    constexpr size_t kInline = 4;
    nb::object inline_[kInline];
    std::vector<nb::object> spill(n > kInline ? n : 0);
    nb::object *items = n > kInline ? spill.data() : inline_;
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = PyIter_Next(it);
        if (!x) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            raise_current();
        }
        items[i] = nb::steal(x);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    }
    if (PyErr_Occurred()) raise_current();
    for (size_t i = 0; i < n; ++i) out[i] = std::move(items[i]);
}

} // namespace vcore
