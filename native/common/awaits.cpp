// Helpers of the package's asynchronous bodies: sleeps, `async with`,
// gathering.
#include "coro.hpp"

namespace vcore {

// Imports `asyncio` on each call and returns the awaitable without awaiting it.
nb::object sleep(nb::handle seconds) {
    nb::object asyncio = nb::module_::import_("asyncio");
    return call_method(asyncio, VANTOR_ID(sleep), {seconds});
}

nb::object sleep(double seconds) { return sleep(pyfloat(seconds)); }

nb::object scope_enter(nb::handle cm) { return call_method(cm, VANTOR_ID(__aenter__)); }

// An invalid `exc` means a normal exit, passed as three `None`s; otherwise the type, the exception
// and its traceback, or `None`, are passed.
nb::object scope_exit(nb::handle cm, nb::handle exc) {
    if (!exc.is_valid()) return call_method(cm, VANTOR_ID(__aexit__), {Py_None, Py_None, Py_None});
    nb::handle type((PyObject *) Py_TYPE(exc.ptr()));
    nb::object tb = nb::none();
    if (PyObject *t = PyException_GetTraceback(exc.ptr())) tb = nb::steal(t);
    return call_method(cm, VANTOR_ID(__aexit__), {type, exc, tb});
}

// Only native coroutines and the package's coroutine type are closed, so they do not warn that
// they were never awaited. Errors from `close` are dropped, keeping this noexcept.
void close_unrun(std::vector<nb::object> &aws) noexcept {
    for (nb::object &a : aws) {
        if (!PyCoro_CheckExact(a.ptr()) && Py_TYPE(a.ptr()) != (PyTypeObject *) coroutine_type().ptr()) continue;
        PyObject *r = PyObject_CallMethodNoArgs(a.ptr(), VANTOR_ID(close));
        if (r) Py_DECREF(r);
        else PyErr_Clear();
    }
}

// If building the call or the call itself fails, the coroutines it was given are closed before the
// error propagates; on success, `gather` owns them.
nb::object gather(std::vector<nb::object> &&awaitables, bool return_exceptions) {
    std::vector<nb::object> aws = std::move(awaitables);
    try {
        nb::object asyncio = nb::module_::import_("asyncio");
        nb::object fn = getattr(asyncio, VANTOR_ID(gather));
        nb::object pos = own(PyTuple_New((Py_ssize_t) aws.size()));
        for (size_t i = 0; i < aws.size(); ++i) PyTuple_SET_ITEM(pos.ptr(), (Py_ssize_t) i, Py_NewRef(aws[i].ptr()));
        static PyObject *const kw_gather = kw_names({"return_exceptions"});
        return call_star_kw(fn, pos, {return_exceptions ? Py_True : Py_False}, kw_gather);
    } catch (...) {
        close_unrun(aws);
        throw;
    }
}

// An exact list is returned as is, with no copy made.
nb::object as_list(nb::object v) {
    if (PyList_CheckExact(v.ptr())) return v;
    return own(PySequence_List(v.ptr()));
}

} // namespace vcore
