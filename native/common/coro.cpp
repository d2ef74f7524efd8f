// Coroutine bridge: the Python coroutine object that drives a C++ Co frame.
#include "coro.hpp"

#include <new>
#include <string_view>
#include <unordered_map>

namespace vcore {

namespace {

enum State : unsigned char { Created, Suspended, Running, Done };

} // namespace

namespace detail {
constinit thread_local FrameRefs *running_frame __attribute__((tls_model("initial-exec"))) = nullptr;
}

struct CoroObject {
    PyObject_HEAD
    Co::handle_type root;                  // owned frame, null once finished
    std::coroutine_handle<> leaf;          // innermost frame awaiting `delegate`
    Co::promise_type *leaf_promise;
    Co::promise_type::PyAwait *waiter;     // the awaiter inside `leaf`
    PyObject *delegate;                    // __await__ iterator being stepped
    PyObject *yielded;                     // first value yielded by a new delegate
    PyObject *name;
    PyObject *qualname;
    State state;
};

namespace {

PyTypeObject *g_type = nullptr;

inline CoroObject *as_coro(PyObject *o) { return reinterpret_cast<CoroObject *>(o); }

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
    if (PyObject_GetOptionalAttr(it, VANTOR_ID(close), &meth) < 0) return -1;
    if (!meth) return 0;
    PyObject *r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The exception that throw(typ[, val[, tb]]) raises, normalised as a
// generator does (new reference), or null with the refusal set.
PyObject *thrown_exception(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) tb = nullptr;
    else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(typ)) {
        PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
        // Always an instance after this: the one made, or the error making
        // it raised (thrown in its place, as a generator's throw() does).
        PyErr_NormalizeException(&t, &v, &b);
        Py_XDECREF(t);
        if (b) PyException_SetTraceback(v, b);
        Py_XDECREF(b);
        return v;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb) PyException_SetTraceback(typ, tb);
        return Py_NewRef(typ);
    }
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
}

// Frees the frame; destructors of its locals run (with the GIL held) with no
// error set: one set before is kept aside and set again after, one that a
// destructor leaves is reported.
void destroy_frame(CoroObject *self) {
    Py_CLEAR(self->delegate);
    Py_CLEAR(self->yielded);
    self->waiter = nullptr;
    self->leaf = {};
    self->leaf_promise = nullptr;
    if (Co::handle_type h = std::exchange(self->root, {})) {
        PyObject *saved = PyErr_GetRaisedException();
        h.destroy();
        if (PyErr_Occurred()) PyErr_WriteUnraisable((PyObject *) self);
        if (saved) PyErr_SetRaisedException(saved);
    }
}

// Runs the frame from `leaf` until it suspends on a delegate that yielded,
// or the root body ends. `none_surfaces`: the caller raises whatever error
// is set when the body returns None (it takes the null of tp_iternext as
// the end, then raises what is set), so the check for an error the body
// left set is its own then.
[[gnu::always_inline]] inline PySendResult run_frame(CoroObject *self, PyObject **out, bool none_surfaces = false) {
    FrameRefs *outer = std::exchange(detail::running_frame, &self->leaf_promise->refs);
    self->leaf.resume();
    detail::running_frame = outer;
    if (self->yielded) {
        self->state = Suspended;
        *out = std::exchange(self->yielded, nullptr);
        if (PyErr_Occurred()) PyErr_Clear(); // never carried across a suspension
        return PYGEN_NEXT;
    }
    Co::promise_type &p = self->root.promise();
    PyObject *exc = std::exchange(p.exc, nullptr);
    PyObject *res = std::exchange(p.result, nullptr);
    // An error the body left set ends it with that error.
    if (!exc && !(none_surfaces && (!res || res == Py_None)) && PyErr_Occurred())
        exc = PyErr_GetRaisedException();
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

// Continues after a step of the delegate: `r` and `o` are what the step gave
// (the error is set for PYGEN_ERROR); a return or an error goes to the
// awaiting frame.
PySendResult after_delegate(CoroObject *self, PySendResult r, PyObject *o, PyObject **out,
                            bool none_surfaces = false) {
    if (r == PYGEN_NEXT) {
        self->state = Suspended;
        *out = o;
        return PYGEN_NEXT;
    }
    Py_CLEAR(self->delegate);
    Co::promise_type::PyAwait *w = std::exchange(self->waiter, nullptr);
    if (r == PYGEN_RETURN) w->set_value(o);
    else w->set_error(PyErr_GetRaisedException());
    return run_frame(self, out, none_surfaces);
}

// Refuses a step of a running or finished coroutine (true with the error set).
bool refused(CoroObject *self) {
    if (self->state == Running) PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    else if (self->state == Done)
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    else return false;
    return true;
}

// The one step behind send, __next__ and am_send.
template <bool NoneSurfaces = false>
[[gnu::always_inline]] inline PySendResult step(CoroObject *self, PyObject *val, PyObject **out) {
    *out = nullptr;
    if (refused(self)) return PYGEN_ERROR;
    if (self->state == Created) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        self->state = Running;
        self->leaf = self->root;
        self->leaf_promise = &self->root.promise();
        return run_frame(self, out, NoneSurfaces);
    }
    self->state = Running;
    PyObject *o = nullptr;
    PySendResult r = PyIter_Send(self->delegate, val, &o);
    return after_delegate(self, r, o, out, NoneSurfaces);
}

// throw() while suspended on a delegate: as in `async def`, the arguments go
// down to the delegate as given, and whatever it raises (a refusal of the
// arguments included) comes up through the awaiting frame.
PySendResult throw_down(CoroObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject **out) {
    PyObject *typ = args[0], *val = nargs > 1 ? args[1] : nullptr, *tb = nargs > 2 ? args[2] : nullptr;
    PyObject *d = self->delegate;
    PyObject *o = nullptr;
    *out = nullptr;
    self->state = Running;
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        if (close_iter(d) == 0) {
            PyObject *exc = thrown_exception(typ, val, tb);
            if (!exc) { // refused before the frame sees it
                self->state = Suspended;
                return PYGEN_ERROR;
            }
            PyErr_SetRaisedException(exc);
        }
        return after_delegate(self, PYGEN_ERROR, nullptr, out);
    }
    if (PyGen_CheckExact(d) || PyCoro_CheckExact(d)) {
        // The innermost frame refuses bad arguments with these very errors;
        // normalising here spares a second deprecation warning.
        PyObject *exc = thrown_exception(typ, val, tb);
        if (!exc) return after_delegate(self, PYGEN_ERROR, nullptr, out);
        PyObject *r = PyObject_CallMethodOneArg(d, VANTOR_ID(throw), exc);
        Py_DECREF(exc);
        PySendResult k = finish_call(r, &o);
        return after_delegate(self, k, o, out);
    }
    PyObject *meth;
    if (PyObject_GetOptionalAttr(d, VANTOR_ID(throw), &meth) < 0) {
        self->state = Suspended;
        return PYGEN_ERROR;
    }
    if (!meth) { // raised at the await itself
        PyObject *exc = thrown_exception(typ, val, tb);
        if (!exc) {
            self->state = Suspended;
            return PYGEN_ERROR;
        }
        PyErr_SetRaisedException(exc);
        return after_delegate(self, PYGEN_ERROR, nullptr, out);
    }
    PyObject *r = PyObject_Vectorcall(meth, args, (size_t) nargs, nullptr);
    Py_DECREF(meth);
    PySendResult k = finish_call(r, &o);
    return after_delegate(self, k, o, out);
}

// True when `o` is a coroutine that another await is suspended in.
bool awaited_already(PyObject *o) {
    if (Py_TYPE(o) == g_type) return as_coro(o)->state == Suspended;
    if (!PyCoro_CheckExact(o)) return false;
    PyObject *yf = PyObject_GetAttr(o, VANTOR_ID(cr_await));
    if (!yf) {
        PyErr_Clear();
        return false;
    }
    bool busy = yf != Py_None;
    Py_DECREF(yf);
    return busy;
}

PyObject *refuse_second_awaiter() {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
}

// ------------------------------------------------------------- Python type

PyObject *coro_send(PyObject *o, PyObject *arg) {
    PyObject *res;
    PySendResult r = step(as_coro(o), arg, &res);
    if (r == PYGEN_RETURN) { set_stop_iteration(res); return nullptr; }
    return res;
}

PySendResult coro_am_send(PyObject *o, PyObject *arg, PyObject **res) {
    return step(as_coro(o), arg, res);
}

PyObject *coro_iternext(PyObject *o) {
    PyObject *res;
    PySendResult r = step<true>(as_coro(o), Py_None, &res);
    if (r == PYGEN_RETURN) {
        if (res == Py_None) Py_DECREF(res); // plain end of iteration (or the error left set)
        else set_stop_iteration(res);
        return nullptr;
    }
    return res;
}

// throw(exc) / throw(type[, value[, traceback]]), as generators take it.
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
    CoroObject *self = as_coro(o);
    PyObject *res = nullptr;
    PySendResult r;
    if (self->state == Suspended) {
        r = throw_down(self, args, nargs, &res);
    } else {
        PyObject *exc = thrown_exception(args[0], nargs > 1 ? args[1] : nullptr,
                                         nargs > 2 ? args[2] : nullptr);
        if (!exc || refused(self)) {
            Py_XDECREF(exc);
            return nullptr;
        }
        // Thrown into a body that has not started: it ends with the exception.
        destroy_frame(self);
        self->state = Done;
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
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

// `await coro` from the interpreter: a second awaiter is refused as for
// `async def`.
PyObject *coro_await(PyObject *o) {
    if (awaited_already(o)) return refuse_second_awaiter();
    return Py_NewRef(o);
}

PyObject *coro_repr(PyObject *o) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(o)->qualname, o);
}

// As the interpreter warns of an `async def` never awaited (through
// warnings._warn_unawaited_coroutine): warnings.warn with the same text,
// category and source, at the frame that dropped the coroutine (stacklevel
// 1 from here is the interpreter's 2 from its Python helper). Should that
// fail but by the warning raised as an error, the error is reported and the
// warning given through the C API, as the interpreter does.
void warn_unawaited(CoroObject *self) {
    PyObject *o = (PyObject *) self;
    bool warned = false;
    PyObject *msg = PyUnicode_FromFormat("coroutine '%S' was never awaited", self->qualname);
    PyObject *warnings = msg ? PyImport_ImportModule("warnings") : nullptr;
    PyObject *warn = warnings ? PyObject_GetAttr(warnings, VANTOR_ID(warn)) : nullptr;
    Py_XDECREF(warnings);
    if (warn) {
        PyObject *r = nullptr;
        try {
            static PyObject *const kw_warn = kw_names({"category", "stacklevel", "source"});
            nb::object one = pyint(1);
            r = call_kw(warn, {msg}, {PyExc_RuntimeWarning, one, o}, kw_warn).release().ptr();
        } catch (...) {
            PyErr_SetRaisedException(exception_from_current());
        }
        Py_DECREF(warn);
        if (r || PyErr_ExceptionMatches(PyExc_RuntimeWarning)) warned = true;
        Py_XDECREF(r);
    }
    Py_XDECREF(msg);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(o);
    if (!warned &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", self->qualname) < 0)
        PyErr_WriteUnraisable(o);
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

// Everything the frames hold: each frame of the await chain, from the root
// to the innermost, with its parameters and Refs.
int coro_traverse(PyObject *o, visitproc visit, void *arg) {
    CoroObject *self = as_coro(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->delegate);
    Py_VISIT(self->yielded);
    if (self->root)
        for (const Co::promise_type *p = &self->root.promise(); p; p = p->child)
            if (int r = p->traverse(visit, arg)) return r;
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    return 0;
}

int coro_clear(PyObject *o) {
    CoroObject *self = as_coro(o);
    // A running frame uses its delegate and what it holds right now.
    if (self->state == Running) return 0;
    destroy_frame(self);
    self->state = Done;
    return 0;
}

void coro_dealloc(PyObject *o) {
    CoroObject *self = as_coro(o);
    // Still tracked while the finaliser runs: the never-awaited warning may
    // keep the object (as its source), and the collector must see it then.
    // A coroutine that has ended has nothing left to finalise.
    if (self->state != Done) {
        if (PyObject_CallFinalizerFromDealloc(o) < 0) return; // resurrected
        PyObject_GC_UnTrack(o);
        destroy_frame(self);
    } else {
        // Ended: its frame is gone and it holds no delegate.
        PyObject_GC_UnTrack(o);
    }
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
    if (void *p = PyMem_Malloc(n)) return p;
    throw std::bad_alloc();
}

void Co::promise_type::operator delete(void *p) noexcept { PyMem_Free(p); }

void Co::promise_type::unhandled_exception() noexcept {
    Py_CLEAR(exc);
    exc = guard_stop_iteration(exception_from_current());
}

Co::promise_type::PyAwait Co::promise_type::await_transform(nb::handle awaitable) noexcept {
    return PyAwait(awaitable.ptr());
}

Co::promise_type::PyAwait Co::promise_type::await_transform(nb::object &&awaitable) noexcept {
    PyObject *a = awaitable.release().ptr();
    return PyAwait(a, a);
}

Co::promise_type::EitherAwait Co::promise_type::await_transform(Awaitable &&a) noexcept {
    if (a.is_co_) return EitherAwait{PyAwait(nullptr), CoAwait(a.co_.release()), true};
    PyObject *o = a.obj_.release().ptr();
    return EitherAwait{PyAwait(o, o), CoAwait(handle_type{}), false};
}

Co::promise_type::CoAwait Co::promise_type::await_transform(Co &&co) noexcept {
    return CoAwait(co.release());
}

Co::promise_type::CoAwait Co::promise_type::await_transform(Co &co) noexcept {
    return CoAwait(co.release());
}

// ------------------------------------------------------------- PyAwait

Co::promise_type::PyAwait::~PyAwait() {
    if (st != Pending) Py_DECREF(v);
    Py_XDECREF(taken);
}

namespace {
// True for a generator made by types.coroutine (its code is an iterable
// coroutine): `await` takes it as its own iterator.
// (-1 with the error set when its code cannot be read.)
int iterable_coroutine(PyObject *o) {
    if (!PyGen_CheckExact(o)) return 0;
    PyObject *code = PyObject_GetAttr(o, VANTOR_ID(gi_code));
    PyObject *flags = code ? PyObject_GetAttr(code, VANTOR_ID(co_flags)) : nullptr;
    Py_XDECREF(code);
    if (!flags) return -1;
    long f = PyLong_AsLong(flags);
    Py_DECREF(flags);
    if (f == -1 && PyErr_Occurred()) return -1;
    return (f & CO_ITERABLE_COROUTINE) != 0;
}

// The iterator an `await` expression steps: the object itself for a
// coroutine, else what __await__ returns (checked as the interpreter does).
PyObject *awaitable_iter(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    int own_iter = PyCoro_CheckExact(o) ? 1 : iterable_coroutine(o);
    if (own_iter < 0) return nullptr;
    if (own_iter) {
        if (awaited_already(o)) return refuse_second_awaiter();
        return Py_NewRef(o);
    }
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     t->tp_name);
        return nullptr;
    }
    PyObject *res = getter(o);
    if (!res) return nullptr;
    int coroutine = PyCoro_CheckExact(res) ? 1 : iterable_coroutine(res);
    if (coroutine != 0) {
        if (coroutine > 0) PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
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
    if (!PyErr_Occurred()) return false;
    set_error(PyErr_GetRaisedException());
    return true;
}

// The first step runs here, where the driver is known: a delegate that
// yields is handed to it; a result or an error resumes the body at once.
bool Co::promise_type::PyAwait::await_suspend(handle_type h) noexcept {
    PyObject *it = awaitable_iter(v);
    if (!it) {
        set_error(PyErr_GetRaisedException());
        return false;
    }
    // As `await` does: from here on only the iterator is kept.
    Py_CLEAR(taken);
    PyObject *o = nullptr;
    switch (PyIter_Send(it, Py_None, &o)) {
        case PYGEN_NEXT: {
            CoroObject *d = h.promise().driver;
            d->delegate = it;
            d->yielded = o;
            d->leaf = h;
            d->leaf_promise = &h.promise();
            d->waiter = this;
            return true;
        }
        case PYGEN_RETURN:
            set_value(o);
            break;
        case PYGEN_ERROR:
            set_error(PyErr_GetRaisedException());
            break;
    }
    Py_DECREF(it);
    return false;
}

nb::object Co::promise_type::PyAwait::await_resume() {
    PyObject *r = v;
    bool failed = st == Error;
    st = Pending; // ownership leaves with the value
    if (failed) reraise(nb::steal(r));
    return nb::steal(r);
}

// ------------------------------------------------------------- CoAwait

std::coroutine_handle<> Co::promise_type::CoAwait::await_suspend(handle_type h) noexcept {
    promise_type &cp = child.promise(), &me = h.promise();
    cp.driver = me.driver;
    cp.parent = h;
    cp.parent_promise = &me;
    me.child = &cp;
    detail::running_frame = &cp.refs;
    return child;
}

nb::object Co::promise_type::CoAwait::await_resume() {
    if (!child) raise(PyExc_RuntimeError, "awaited an empty coroutine");
    promise_type &cp = child.promise();
    if (cp.parent_promise) cp.parent_promise->child = nullptr;
    if (PyObject *e = std::exchange(cp.exc, nullptr)) reraise(nb::steal(e));
    PyObject *r = std::exchange(cp.result, nullptr);
    return nb::steal(r ? r : Py_NewRef(Py_None));
}

// ------------------------------------------------------------- public

nb::handle coroutine_type() { return (PyObject *) ensure_type(); }

nb::object make_coroutine(PyObject *name, PyObject *qualname, Co body) {
    CoroObject *self = PyObject_GC_New(CoroObject, ensure_type());
    if (!self) raise_current();
    self->root = body.release();
    self->root.promise().driver = self;
    self->leaf = {};
    self->leaf_promise = nullptr;
    self->waiter = nullptr;
    self->delegate = nullptr;
    self->yielded = nullptr;
    self->name = Py_NewRef(name);
    self->qualname = Py_NewRef(qualname);
    self->state = Created;
    PyObject_GC_Track((PyObject *) self);
    return nb::steal((PyObject *) self);
}

PyObject *start_coroutine(Co (*start)(PyObject *const *), PyObject *const *args, PyObject *name,
                          PyObject *qualname) noexcept {
    try {
        return make_coroutine(name, qualname, start(args)).release().ptr();
    } catch (...) {
        PyErr_SetRaisedException(exception_from_current());
    }
    return nullptr;
}

namespace {
// One str per distinct name, kept for the process: coroutines of a method
// share their names. (Interning per call would cost a table probe and, on
// this interpreter, memory of its own.)
PyObject *shared_name(const char *s) {
    static auto *cache = new std::unordered_map<std::string_view, PyObject *>();
    auto it = cache->find(s);
    if (it != cache->end()) return it->second;
    PyObject *o = PyUnicode_FromString(s);
    if (!o) raise_current();
    Py_ssize_t n = 0;
    const char *text = PyUnicode_AsUTF8AndSize(o, &n);
    if (!text) { Py_DECREF(o); raise_current(); }
    cache->emplace(std::string_view(text, (size_t) n), o);
    return o;
}
} // namespace

nb::object make_coroutine(const char *name, const char *qualname, Co body) {
    PyObject *n = shared_name(name), *q = shared_name(qualname);
    return make_coroutine(n, q, std::move(body));
}

} // namespace vcore
