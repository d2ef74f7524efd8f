// Coroutine bridge: the Python coroutine object that drives a C++ Co frame.
#include "coro.hpp"

#include <new>
#include <stdexcept>
#include <typeinfo>

namespace vcore {

namespace {

enum State : unsigned char { Created, Suspended, Running, Done };

} // namespace

struct CoroObject {
    PyObject_HEAD
    Co::handle_type root;                  // owned frame, null once finished
    std::coroutine_handle<> leaf;          // innermost frame awaiting `delegate`
    Co::promise_type::PyAwait *waiter;     // the awaiter inside `leaf`
    PyObject *delegate;                    // __await__ iterator being stepped
    PyObject *yielded;                     // first value yielded by a new delegate
    PyObject *name;
    PyObject *qualname;
    PyObject *held;                        // tuple of objects the body borrows
    State state;
};

namespace {

PyTypeObject *g_type = nullptr;

// Turns the C++ exception in flight into a Python exception object (new ref).
PyObject *translate_current() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        PyObject *v = e.value().ptr();
        if (v) return Py_NewRef(v);
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "python_error rethrown after restore()");
    } catch (nb::builtin_exception &e) {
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
    return PyErr_GetRaisedException();
}

// As in `async def`: a StopIteration leaving the body would end the awaiting
// frame silently, so it becomes RuntimeError with the original as cause.
PyObject *guard_stop_iteration(PyObject *exc) noexcept {
    if (!PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) return exc;
    PyObject *msg = PyUnicode_FromString("coroutine raised StopIteration");
    PyObject *rt = msg ? PyObject_CallOneArg(PyExc_RuntimeError, msg) : nullptr;
    Py_XDECREF(msg);
    if (!rt) {
        Py_DECREF(exc);
        return PyErr_GetRaisedException();
    }
    PyException_SetCause(rt, Py_NewRef(exc));
    PyException_SetContext(rt, exc); // steals
    return rt;
}

// Sets StopIteration carrying `value` (stolen), built explicitly so that a
// tuple or an exception survives as the value.
void set_stop_iteration(PyObject *value) {
    PyObject *e = value == Py_None ? PyObject_CallNoArgs(PyExc_StopIteration)
                                   : PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (e) PyErr_SetRaisedException(e);
}

// Result of PyIter_Send-like steps on an iterator when the call raised:
// StopIteration is a return, anything else an error (left set).
PySendResult finish_call(PyObject *r, PyObject **out) {
    if (r) { *out = r; return PYGEN_NEXT; }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *e = PyErr_GetRaisedException();
        PyObject *v = PyObject_GetAttrString(e, "value");
        Py_DECREF(e);
        if (!v) { *out = nullptr; return PYGEN_ERROR; }
        *out = v;
        return PYGEN_RETURN;
    }
    *out = nullptr;
    return PYGEN_ERROR;
}

// Closes an iterator that has a close method; -1 with the error set on failure.
int close_iter(PyObject *it) {
    PyObject *meth;
    if (PyObject_GetOptionalAttrString(it, "close", &meth) < 0) return -1;
    if (!meth) return 0;
    PyObject *r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Throws `exc` into the delegate the way a yield-from delegation does.
PySendResult throw_into(PyObject *it, PyObject *exc, PyObject **out) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        if (close_iter(it) < 0) { *out = nullptr; return PYGEN_ERROR; }
        PyErr_SetRaisedException(Py_NewRef(exc));
        *out = nullptr;
        return PYGEN_ERROR;
    }
    PyObject *meth;
    if (PyObject_GetOptionalAttrString(it, "throw", &meth) < 0) { *out = nullptr; return PYGEN_ERROR; }
    if (!meth) {
        PyErr_SetRaisedException(Py_NewRef(exc));
        *out = nullptr;
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    return finish_call(r, out);
}

// Frees the frame; destructors of its locals run (with the GIL held).
void destroy_frame(CoroObject *self) {
    Py_CLEAR(self->delegate);
    Py_CLEAR(self->yielded);
    self->waiter = nullptr;
    self->leaf = {};
    if (Co::handle_type h = std::exchange(self->root, {})) {
        PyObject *saved = PyErr_GetRaisedException();
        h.destroy();
        if (PyErr_Occurred()) PyErr_WriteUnraisable((PyObject *) self);
        PyErr_SetRaisedException(saved);
    }
}

// Runs the frame from `leaf` until it suspends on a delegate that yielded,
// or the root body ends.
PySendResult run_frame(CoroObject *self, PyObject **out) {
    self->leaf.resume();
    if (self->yielded) {
        self->state = Suspended;
        *out = std::exchange(self->yielded, nullptr);
        if (PyErr_Occurred()) PyErr_Clear(); // never carried across a suspension
        return PYGEN_NEXT;
    }
    Co::promise_type &p = self->root.promise();
    PyObject *exc = std::exchange(p.exc, nullptr);
    PyObject *res = std::exchange(p.result, nullptr);
    if (!exc && PyErr_Occurred()) exc = PyErr_GetRaisedException();
    destroy_frame(self);
    self->state = Done;
    if (exc) {
        Py_XDECREF(res);
        PyErr_SetRaisedException(exc);
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = res ? res : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// The one step behind send, throw, __next__ and am_send. `exc` (borrowed) is
// thrown in when given, else `val` (borrowed) is sent.
PySendResult step(CoroObject *self, PyObject *val, PyObject *exc, PyObject **out) {
    *out = nullptr;
    switch (self->state) {
        case Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case Done:
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        case Created:
            if (exc) {
                destroy_frame(self);
                self->state = Done;
                PyErr_SetRaisedException(Py_NewRef(exc));
                return PYGEN_ERROR;
            }
            if (val != Py_None) {
                PyErr_SetString(PyExc_TypeError,
                                "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            self->state = Running;
            self->leaf = self->root;
            return run_frame(self, out);
        case Suspended:
            break;
    }
    self->state = Running;
    PyObject *o = nullptr;
    PySendResult r = exc ? throw_into(self->delegate, exc, &o)
                         : PyIter_Send(self->delegate, val, &o);
    if (r == PYGEN_NEXT) {
        self->state = Suspended;
        *out = o;
        return PYGEN_NEXT;
    }
    Py_CLEAR(self->delegate);
    Co::promise_type::PyAwait *w = std::exchange(self->waiter, nullptr);
    if (r == PYGEN_RETURN) w->result = o;
    else w->exc = PyErr_GetRaisedException();
    return run_frame(self, out);
}

// ------------------------------------------------------------- Python type

inline CoroObject *as_coro(PyObject *o) { return reinterpret_cast<CoroObject *>(o); }

PyObject *coro_send(PyObject *o, PyObject *arg) {
    PyObject *res;
    PySendResult r = step(as_coro(o), arg, nullptr, &res);
    if (r == PYGEN_RETURN) { set_stop_iteration(res); return nullptr; }
    return res;
}

PySendResult coro_am_send(PyObject *o, PyObject *arg, PyObject **res) {
    return step(as_coro(o), arg, nullptr, res);
}

PyObject *coro_iternext(PyObject *o) {
    PyObject *res;
    PySendResult r = step(as_coro(o), Py_None, nullptr, &res);
    if (r == PYGEN_RETURN) {
        if (res == Py_None) Py_DECREF(res); // plain end of iteration
        else set_stop_iteration(res);
        return nullptr;
    }
    return res;
}

// throw(exc) / throw(type[, value[, traceback]]), normalised as generators do.
PyObject *coro_throw(PyObject *o, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, "
                     "use the single-arg signature instead.", 1) < 0)
        return nullptr;
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : nullptr;
    PyObject *tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) tb = nullptr;
    else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    nb::object exc;
    if (PyExceptionClass_Check(typ)) {
        PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        if (!v) { Py_XDECREF(t); Py_XDECREF(b); return nullptr; }
        if (b) PyException_SetTraceback(v, b);
        Py_XDECREF(t);
        Py_XDECREF(b);
        exc = nb::steal(v);
        if (!PyExceptionInstance_Check(v)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(v)->tp_name);
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = nb::borrow(typ);
        if (tb) PyException_SetTraceback(typ, tb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    PyObject *res;
    PySendResult r = step(as_coro(o), Py_None, exc.ptr(), &res);
    if (r == PYGEN_RETURN) { set_stop_iteration(res); return nullptr; }
    return res;
}

// close(): destroys the frame (RAII unwinding) after closing the delegate.
PyObject *coro_close(PyObject *o, PyObject *) {
    CoroObject *self = as_coro(o);
    switch (self->state) {
        case Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        case Created:
        case Done:
            destroy_frame(self);
            self->state = Done;
            Py_RETURN_NONE;
        case Suspended:
            break;
    }
    self->state = Running;
    int rc = 0;
    if (self->delegate) {
        PyObject *d = std::exchange(self->delegate, nullptr);
        rc = close_iter(d);
        Py_DECREF(d);
    }
    PyObject *err = rc < 0 ? PyErr_GetRaisedException() : nullptr;
    destroy_frame(self);
    self->state = Done;
    if (err) { PyErr_SetRaisedException(err); return nullptr; }
    Py_RETURN_NONE;
}

PyObject *coro_await(PyObject *o) { return Py_NewRef(o); }

PyObject *coro_repr(PyObject *o) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(o)->qualname, o);
}

void warn_unawaited(CoroObject *self) {
    bool warned = false;
    PyObject *warnings = PyImport_ImportModule("warnings");
    if (warnings) {
        PyObject *fn = PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine");
        Py_DECREF(warnings);
        if (fn) {
            PyObject *r = PyObject_CallOneArg(fn, (PyObject *) self);
            Py_DECREF(fn);
            if (r || PyErr_ExceptionMatches(PyExc_RuntimeWarning)) warned = true;
            Py_XDECREF(r);
        }
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable((PyObject *) self);
    if (!warned &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                         self->qualname) < 0)
        PyErr_WriteUnraisable((PyObject *) self);
}

void coro_finalize(PyObject *o) {
    CoroObject *self = as_coro(o);
    if (self->state == Done) return;
    PyObject *saved = PyErr_GetRaisedException();
    if (self->state == Created) {
        warn_unawaited(self);
        destroy_frame(self);
        self->state = Done;
    } else if (self->state == Suspended) {
        PyObject *r = coro_close(o, nullptr);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(o);
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject *o, visitproc visit, void *arg) {
    CoroObject *self = as_coro(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->delegate);
    Py_VISIT(self->yielded);
    Py_VISIT(self->held);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    return 0;
}

int coro_clear(PyObject *o) {
    CoroObject *self = as_coro(o);
    if (self->state != Running) {
        // The frame borrows `held`: it goes first.
        destroy_frame(self);
        self->state = Done;
    }
    Py_CLEAR(self->delegate);
    Py_CLEAR(self->held);
    return 0;
}

void coro_dealloc(PyObject *o) {
    CoroObject *self = as_coro(o);
    PyObject_GC_UnTrack(o);
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return; // resurrected
    destroy_frame(self);
    Py_CLEAR(self->held);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyObject *get_name(PyObject *o, void *) { return Py_NewRef(as_coro(o)->name); }
PyObject *get_qualname(PyObject *o, void *) { return Py_NewRef(as_coro(o)->qualname); }

int set_text(PyObject **slot, PyObject *v, const char *what) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(v));
    return 0;
}
int set_name(PyObject *o, PyObject *v, void *) { return set_text(&as_coro(o)->name, v, "__name__"); }
int set_qualname(PyObject *o, PyObject *v, void *) {
    return set_text(&as_coro(o)->qualname, v, "__qualname__");
}
PyObject *get_running(PyObject *o, void *) { return PyBool_FromLong(as_coro(o)->state == Running); }
PyObject *get_suspended(PyObject *o, void *) { return PyBool_FromLong(as_coro(o)->state == Suspended); }
PyObject *get_await(PyObject *o, void *) {
    PyObject *d = as_coro(o)->delegate;
    return Py_NewRef(d ? d : Py_None);
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction) (void (*)(void)) coro_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", (PyCFunction) coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, (void *) coro_dealloc},
    {Py_tp_traverse, (void *) coro_traverse},
    {Py_tp_clear, (void *) coro_clear},
    {Py_tp_finalize, (void *) coro_finalize},
    {Py_tp_repr, (void *) coro_repr},
    {Py_tp_iter, (void *) PyObject_SelfIter},
    {Py_tp_iternext, (void *) coro_iternext},
    {Py_tp_methods, (void *) coro_methods},
    {Py_tp_getset, (void *) coro_getset},
    {Py_am_await, (void *) coro_await},
    {Py_am_send, (void *) coro_am_send},
    {0, nullptr}};

PyType_Spec coro_spec = {
    "vantor.native_coroutine", (int) sizeof(CoroObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    coro_slots};

PyTypeObject *ensure_type() {
    if (g_type) return g_type;
    PyObject *t = PyType_FromSpec(&coro_spec);
    if (!t) raise_current();
    // asyncio.iscoroutine, run, create_task and gather accept what the ABC knows.
    PyObject *abc = PyImport_ImportModule("collections.abc");
    PyObject *reg = abc ? PyObject_GetAttrString(abc, "Coroutine") : nullptr;
    Py_XDECREF(abc);
    PyObject *ok = reg ? PyObject_CallMethod(reg, "register", "O", t) : nullptr;
    Py_XDECREF(reg);
    if (!ok) { Py_DECREF(t); raise_current(); }
    Py_DECREF(ok);
    g_type = (PyTypeObject *) t; // lives for the process
    return g_type;
}

} // namespace

// ------------------------------------------------------------- promise

void *Co::promise_type::operator new(std::size_t n) {
    void *p = PyMem_Malloc(n);
    if (!p) throw std::bad_alloc();
    return p;
}

void Co::promise_type::operator delete(void *p) noexcept { PyMem_Free(p); }

Co::promise_type::~promise_type() {
    Py_XDECREF(result);
    Py_XDECREF(exc);
}

void Co::promise_type::unhandled_exception() noexcept {
    Py_CLEAR(exc);
    exc = guard_stop_iteration(translate_current());
}

Co::promise_type::PyAwait Co::promise_type::await_transform(nb::handle awaitable) noexcept {
    return PyAwait(awaitable.ptr());
}

Co::promise_type::CoAwait Co::promise_type::await_transform(Co &&co) noexcept {
    return CoAwait(co.release());
}

Co::promise_type::CoAwait Co::promise_type::await_transform(Co &co) noexcept {
    return CoAwait(co.release());
}

// ------------------------------------------------------------- PyAwait

Co::promise_type::PyAwait::PyAwait(PyAwait &&o) noexcept
    : aw(o.aw), it(std::exchange(o.it, nullptr)), yielded(std::exchange(o.yielded, nullptr)),
      result(std::exchange(o.result, nullptr)), exc(std::exchange(o.exc, nullptr)) {}

Co::promise_type::PyAwait::~PyAwait() {
    Py_XDECREF(it);
    Py_XDECREF(yielded);
    Py_XDECREF(result);
    Py_XDECREF(exc);
}

namespace {
// The iterator an `await` expression steps: the object itself for a
// coroutine, else what __await__ returns (checked as the interpreter does).
PyObject *awaitable_iter(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (PyCoro_CheckExact(o) || t == g_type) return Py_NewRef(o);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     t->tp_name);
        return nullptr;
    }
    PyObject *res = getter(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res)) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        Py_DECREF(res);
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}
} // namespace

bool Co::promise_type::PyAwait::await_ready() noexcept {
    // An error indicator left set by the body surfaces here, never crosses
    // the suspension.
    if (PyErr_Occurred()) { exc = PyErr_GetRaisedException(); return true; }
    it = awaitable_iter(aw);
    if (!it) { exc = PyErr_GetRaisedException(); return true; }
    PyObject *o = nullptr;
    switch (PyIter_Send(it, Py_None, &o)) {
        case PYGEN_NEXT:
            yielded = o;
            return false;
        case PYGEN_RETURN:
            result = o;
            break;
        case PYGEN_ERROR:
            exc = PyErr_GetRaisedException();
            break;
    }
    Py_CLEAR(it);
    return true;
}

void Co::promise_type::PyAwait::await_suspend(handle_type h) noexcept {
    CoroObject *d = h.promise().driver;
    d->delegate = std::exchange(it, nullptr);
    d->yielded = std::exchange(yielded, nullptr);
    d->leaf = h;
    d->waiter = this;
}

nb::object Co::promise_type::PyAwait::await_resume() {
    if (exc) {
        PyErr_SetRaisedException(std::exchange(exc, nullptr));
        throw nb::python_error();
    }
    PyObject *r = std::exchange(result, nullptr);
    return nb::steal(r ? r : Py_NewRef(Py_None));
}

// ------------------------------------------------------------- CoAwait

std::coroutine_handle<> Co::promise_type::CoAwait::await_suspend(handle_type h) noexcept {
    promise_type &cp = child.promise();
    cp.driver = h.promise().driver;
    cp.parent = h;
    return child;
}

nb::object Co::promise_type::CoAwait::await_resume() {
    if (!child) raise(PyExc_RuntimeError, "awaited an empty coroutine");
    promise_type &cp = child.promise();
    if (PyObject *e = std::exchange(cp.exc, nullptr)) {
        PyErr_SetRaisedException(e);
        throw nb::python_error();
    }
    PyObject *r = std::exchange(cp.result, nullptr);
    return nb::steal(r ? r : Py_NewRef(Py_None));
}

// ------------------------------------------------------------- public

nb::handle coroutine_type() { return (PyObject *) ensure_type(); }

nb::object make_coroutine(const char *name, const char *qualname, Co body,
                          std::initializer_list<nb::handle> held) {
    PyTypeObject *tp = ensure_type();
    nb::object n = nb::str(name), q = nb::str(qualname);
    nb::object h;
    if (held.size()) {
        PyObject *t = PyTuple_New((Py_ssize_t) held.size());
        if (!t) raise_current();
        Py_ssize_t i = 0;
        for (nb::handle x : held) PyTuple_SET_ITEM(t, i++, Py_NewRef(x.ptr()));
        h = nb::steal(t);
    }
    CoroObject *self = PyObject_GC_New(CoroObject, tp);
    if (!self) raise_current();
    self->root = body.release();
    self->root.promise().driver = self;
    self->leaf = {};
    self->waiter = nullptr;
    self->delegate = nullptr;
    self->yielded = nullptr;
    self->name = n.release().ptr();
    self->qualname = q.release().ptr();
    self->held = h.release().ptr();
    self->state = Created;
    PyObject_GC_Track((PyObject *) self);
    return nb::steal((PyObject *) self);
}

} // namespace vcore
