// Small forms of the host's language done through its C API: imports,
// method calls, C methods with the interpreter's binding errors, classes from
// class statements, module loading and `async for`.
#include "coro.hpp"
#include "vcore.hpp"

#include <cstring>
#include <string>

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

// ---------------------------------------------------------------- attribute look-up

bool finds_own(nb::handle obj, PyObject *name, PyObject *descr) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
    if (_PyType_Lookup(tp, name) != descr) return false; // borrowed, from the type's cache
    if (!(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) && tp->tp_dictoffset == 0) return true;
    PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) {
        clear_ordinary_error();
        return false;
    }
    int shadowed = PyDict_Contains(d, name);
    Py_DECREF(d);
    if (shadowed < 0) {
        clear_ordinary_error();
        return false;
    }
    return shadowed == 0;
}

// ---------------------------------------------------------------- C methods

bool is_bound_c_method(nb::handle bound, nb::handle self, FastMethod fn) {
    PyObject *b = bound.ptr();
    return PyCFunction_Check(b) && PyCFunction_GET_SELF(b) == self.ptr() &&
           reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(b)) == reinterpret_cast<void (*)()>(fn);
}

namespace {

void load_signature(Signature &sig, nb::object stub, bool method) {
    nb::object params_ = import_attr("inspect", "signature")(stub).attr("parameters");
    nb::object empty = import_attr("inspect", "Parameter").attr("empty");
    sig.params.clear();
    sig.defaults.clear();
    sig.required = 0;
    sig.method = method;
    bool skip = method;
    for (nb::handle p : params_) {
        if (skip) { // self
            skip = false;
            continue;
        }
        sig.params.push_back(intern(nb::cast<std::string>(p).c_str()));
        nb::object d = params_[p].attr("default");
        // The stub keeps its defaults alive (the stub is kept for good).
        sig.defaults.push_back(d.is(empty) ? nullptr : d.ptr());
        if (d.is(empty)) sig.required = sig.params.size();
    }
    sig.stub = stub.release().ptr();
}

// "name(<parameters>)\n--\n\n<doc>" from a stub, "$self" marking the bound
// parameter of a method; kept for the process (a method table points at it).
const char *doc_with_signature(const char *name, nb::handle stub, const char *doc, bool method) {
    std::string params = str_of(import_attr("inspect", "signature")(stub));
    std::string *text = new std::string(name);
    if (method && params.compare(0, 5, "(self") == 0) {
        *text += "($";
        text->append(params, 1, std::string::npos);
    } else {
        *text += params;
    }
    *text += "\n--\n\n";
    if (doc) *text += doc;
    return text->c_str();
}

bool has_text_signature(const PyMethodDef *d) {
    size_t n = std::strlen(d->ml_name);
    return d->ml_doc && std::strncmp(d->ml_doc, d->ml_name, n) == 0 && d->ml_doc[n] == '(' &&
           std::strstr(d->ml_doc, ")\n--\n\n");
}

} // namespace

void Signature::load(nb::handle cls) { load_signature(*this, cls.attr(name), true); }

void Signature::load_function(nb::handle fn) { load_signature(*this, nb::borrow(fn), false); }

bool Signature::bind(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                     PyObject **out, bool with_defaults) const {
    const Py_ssize_t n = (Py_ssize_t) params.size();
    bool fine = nargs <= n;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; fine && k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t at = -1;
        for (Py_ssize_t i = 0; i < n && at < 0; ++i)
            if (key == params[(size_t) i]) at = i;
        for (Py_ssize_t i = 0; i < n && at < 0; ++i)
            if (PyUnicode_Check(key) && PyUnicode_Compare(key, params[(size_t) i]) == 0) at = i;
        if (at < 0 || out[at]) fine = false;
        else out[at] = args[nargs + k];
    }
    for (size_t i = 0; fine && i < required; ++i)
        if (!out[i]) fine = false;
    if (fine) {
        if (with_defaults)
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!out[i]) out[i] = defaults[(size_t) i];
        return true;
    }

    // The stub raises the interpreter's own error for this call.
    std::vector<PyObject *> full((size_t) (nargs + nkw + 1));
    size_t at = 0;
    if (method) full[at++] = self;
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) full[at++] = args[i];
    PyObject *r = PyObject_Vectorcall(stub, full.data(), (size_t) nargs + (method ? 1 : 0), kwnames);
    if (r) {
        Py_DECREF(r);
        PyErr_Format(PyExc_SystemError, "%s(): arguments not bound", name);
    }
    return false;
}

nb::dict namespace_from_source(const char *module, const char *source) {
    nb::dict ns;
    ns["__name__"] = module;
    ns["__builtins__"] = nb::module_::import_("builtins");
    own(PyRun_String(source, Py_file_input, ns.ptr(), ns.ptr()));
    return ns;
}

nb::object class_from_source(const char *module, const char *name, const char *source) {
    return namespace_from_source(module, source)[name];
}

void add_methods(nb::handle cls, PyMethodDef *table) {
    for (PyMethodDef *d = table; d->ml_name; ++d) {
        if (!has_text_signature(d)) {
            PyObject *stub = nullptr;
            check(PyObject_GetOptionalAttrString(cls.ptr(), d->ml_name, &stub));
            nb::object hold = nb::steal(stub);
            if (stub && PyFunction_Check(stub)) d->ml_doc = doc_with_signature(d->ml_name, stub, d->ml_doc, true);
        }
        nb::object descr = own(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), d));
        check(PyObject_SetAttrString(cls.ptr(), d->ml_name, descr.ptr()));
    }
}

void add_functions(nb::module_ &m, PyMethodDef *table, nb::handle stubs) {
    nb::object modname = getattr(m, VANTOR_ID(__name__));
    for (PyMethodDef *d = table; d->ml_name; ++d) {
        if (stubs.is_valid() && !has_text_signature(d)) {
            PyObject *stub = PyDict_GetItemString(stubs.ptr(), d->ml_name); // borrowed
            if (stub && PyFunction_Check(stub)) d->ml_doc = doc_with_signature(d->ml_name, stub, d->ml_doc, false);
        }
        nb::object f = own(PyCFunction_NewEx(d, nullptr, modname.ptr()));
        check(PyModule_AddObjectRef(m.ptr(), d->ml_name, f.ptr()));
    }
}

// ---------------------------------------------------------------- module load

namespace {

// The binding library reports a failed load as an ImportError wrapped around
// the real error: put the real error in its place.
void unwrap_load_error() {
    PyObject *exc = PyErr_GetRaisedException();
    if (exc && Py_IS_TYPE(exc, (PyTypeObject *) PyExc_ImportError)) {
        PyObject *cause = PyException_GetCause(exc);
        PyObject *text = PyObject_Str(exc);
        bool wrapper = text && PyUnicode_CompareWithASCIIString(
                                   text, "Encountered an error while initializing the extension.") == 0;
        Py_XDECREF(text);
        PyErr_Clear();
        if (cause && wrapper) {
            Py_DECREF(exc);
            PyErr_SetRaisedException(cause);
            return;
        }
        Py_XDECREF(cause);
    }
    PyErr_SetRaisedException(exc);
}

} // namespace

void share_binding_state(nanobind::detail::nb_internals *state) { nanobind::detail::internals = state; }

PyObject *module_def(PyObject *def, int (**inner)(PyObject *), int (*wrap)(PyObject *)) {
    if (!def) {
        unwrap_load_error();
        return nullptr;
    }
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
    if (inner(m) == 0) return 0;
    unwrap_load_error();
    return -1;
}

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
        co_return co_await own(Py_TYPE(it.ptr())->tp_as_async->am_anext(it.ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_StopAsyncIteration)) throw;
    }
    done = true;
    co_return nb::none();
}

} // namespace vcore
