// Coroutine bridge: C++20 coroutines that asyncio drives like `async def`.
//
// A body is a function returning `vcore::Co`. Inside it, `co_await` takes any
// Python awaitable (a coroutine, a Future, an aiohttp request, asyncio.sleep)
// or another `vcore::Co`, and `co_return` hands back a Python object:
//
//     namespace {
//
//     vcore::Co read_more(nb::handle self) { co_return vcore::getattr(self, VANTOR_ID(more)); }
//
//     vcore::Co fetch_body(nb::handle self, nb::handle url) {
//         co_await vcore::sleep(0.0);                            // a Python awaitable
//         nb::object request = vcore::call_method(self, VANTOR_ID(get), {url});
//         vcore::Ref page = co_await std::move(request);         // its result, kept across the next await
//         nb::object more = co_await read_more(self);            // a nested Co
//         co_return nb::make_tuple(page, more);
//     }
//
//     // The row's function checks the arguments first, then starts the body;
//     // the row makes it a method whose calls return the coroutine object
//     // (classdef.hpp):
//     vcore::Co fetch(nb::handle self, nb::handle url) {
//         return fetch_body(self, vcore::arg_str(url, "url")); // raises before any coroutine exists
//     }
//     constinit vcore::Method m_fetch = vcore::method<fetch>(
//         "fetch", "(self, url: str) -> Any", "Fetches one page.");
//
//     } // namespace
//
// The returned object is a coroutine for asyncio (send/throw/close/__await__,
// registered with collections.abc.Coroutine). The body starts only when the
// object is first awaited or sent to.
//
// Rules for bodies:
// - Python parameters (nb::handle, nb::object and their kinds) are owned by
//   the frame from the call on: the collector sees them, and they stay valid
//   for the whole life of the frame, even when the caller passed temporaries.
// - A Python object kept in a local across a `co_await` lives in a
//   `vcore::Ref`, never in a plain nb::object: a Ref registers with the frame
//   that runs it, so the collector sees it (an nb::object there would hide a
//   reference, and any cycle through it would never be collected).
// - Don't keep an awaitable in a named local across its `co_await`: await the
//   expression itself (`co_await call_method(...)`), or move the local in
//   (`co_await std::move(x)`). The awaiter takes such a temporary and lets it
//   go after the first step, as the interpreter does.
// - Python errors surface as nb::python_error; the object inside is the very
//   exception raised, and rethrowing it (or letting it escape) keeps it.
// - `co_await` cannot stand in a catch handler: capture what you need there,
//   then await after the handler. A C++ catch does not set `__context__`.
// - Generic handlers must let CancelledError, KeyboardInterrupt and
//   SystemExit through: use `vcore::is_error(e)` (true only for subclasses of
//   Exception) before handling, and `throw;` otherwise.
// - No conditional operator (?:) yielding class temporaries inside a
//   `co_await` expression (GCC 12 destroys such temporaries twice), and no
//   braced lists there either (GCC 12 refuses them: "array used as
//   initializer"): compute the operand into a local first.
// - Lambdas used as bodies must not capture (captures live outside the frame).
// - close() (or dropping a suspended coroutine) destroys the frame: the
//   destructors of its locals run, catch handlers do not.
// - A C++ exception escaping the body becomes the matching Python exception;
//   a StopIteration escaping it becomes RuntimeError, as in `async def`.
#pragma once

#include "vcore.hpp"

#include <coroutine>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace vcore {

struct CoroObject; // the Python-visible coroutine that drives a Co
class Ref;

// What the frame being run on this thread holds, for Refs made while it runs.
struct FrameRefs {
    Ref *first = nullptr;
};
namespace detail {
// One pointer in the static TLS block (initial-exec): read on every step and
// every Ref, it must not cost a __tls_get_addr call.
extern VCORE_API constinit thread_local FrameRefs *running_frame __attribute__((tls_model("initial-exec")));
} // namespace detail

// A Python object held by a coroutine frame across suspensions, visible to
// the collector through the coroutine that runs the frame. Used like
// nb::object (it is a handle that owns its object); outside a frame it is a
// plain owned reference.
class Ref : public nb::handle {
public:
    Ref() noexcept { link(); }
    Ref(nb::object o) noexcept : nb::handle(o.release()) { link(); }
    Ref(nb::handle h) noexcept : nb::handle(Py_XNewRef(h.ptr())) { link(); }
    Ref(const Ref &o) noexcept : nb::handle(Py_XNewRef(o.ptr())) { link(); }
    Ref &operator=(nb::object o) noexcept {
        PyObject *old = m_ptr;
        m_ptr = o.release().ptr();
        Py_XDECREF(old);
        return *this;
    }
    Ref &operator=(const Ref &o) noexcept { return *this = nb::borrow(o.ptr()); }
    ~Ref() {
        unlink();
        clear();
    }
    nb::object get() const { return nb::borrow(m_ptr); }
    nb::object take() noexcept { return nb::steal(std::exchange(m_ptr, nullptr)); }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    void clear() noexcept { Py_CLEAR(m_ptr); }

    // Visits the objects held by the Refs of one frame.
    static int traverse(const FrameRefs &f, visitproc visit, void *arg) {
        for (Ref *r = f.first; r; r = r->next_) Py_VISIT(r->m_ptr);
        return 0;
    }

private:
    FrameRefs *frame_ = nullptr;
    Ref *prev_ = nullptr, *next_ = nullptr;
    void link() noexcept {
        frame_ = detail::running_frame;
        if (!frame_) return;
        next_ = frame_->first;
        if (next_) next_->prev_ = this;
        frame_->first = this;
    }
    void unlink() noexcept {
        if (!frame_) return;
        if (prev_) prev_->next_ = next_;
        else frame_->first = next_;
        if (next_) next_->prev_ = prev_;
        frame_ = nullptr;
    }
};

class Awaitable;

class VCORE_API Co {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct VCORE_API promise_type {
        CoroObject *driver = nullptr;       // set when the frame joins a driver
        std::coroutine_handle<> parent;     // the Co awaiting this one, if any
        promise_type *parent_promise = nullptr;
        promise_type *child = nullptr;      // the Co this one awaits, while it does
        PyObject *result = nullptr;         // owned: the co_return value
        PyObject *exc = nullptr;            // owned: the exception that ended the body
        FrameRefs refs;                     // the frame's Refs
        static constexpr int kMaxHeld = 12;
        int n_held = 0;                     // (before the array: one cache line for short bodies)
        PyObject *held[kMaxHeld];           // owned: the body's Python parameters

        promise_type() = default;
        // The body's Python parameters become the frame's own.
        template <class... A> explicit promise_type(A &...args) noexcept {
            static_assert(!(std::is_same_v<std::remove_cvref_t<A>, Ref> || ...),
                          "a body takes a handle or an object, not a Ref");
            constexpr int n = (0 + ... + (int) std::is_base_of_v<nb::handle, std::remove_cvref_t<A>>);
            static_assert(n <= kMaxHeld, "a coroutine body takes at most 12 Python parameters");
            (hold(args), ...);
        }
        template <class T> void hold(T &a) noexcept {
            if constexpr (std::is_base_of_v<nb::handle, std::remove_cvref_t<T>>)
                held[n_held++] = Py_XNewRef(a.ptr());
        }
        int traverse(visitproc visit, void *arg) const {
            for (int i = 0; i < n_held; ++i) Py_VISIT(held[i]);
            return Ref::traverse(refs, visit, arg);
        }

        // Frames live on the interpreter's allocator (the GIL is held here).
        static void *operator new(std::size_t n);
        static void operator delete(void *p) noexcept;

        Co get_return_object() noexcept { return Co(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }

        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(handle_type h) noexcept {
                promise_type &me = h.promise();
                std::coroutine_handle<> p = me.parent;
                if (!p) return std::noop_coroutine();
                detail::running_frame = &me.parent_promise->refs;
                return p;
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }

        template <class T>
            requires(!std::is_same_v<std::remove_cvref_t<T>, Ref>)
        void return_value(T &&v) {
            result = nb::cast(std::forward<T>(v)).release().ptr();
        }
        void return_value(const Ref &r) noexcept { result = Py_XNewRef(r.ptr()); }
        void unhandled_exception() noexcept;

        struct PyAwait;
        struct CoAwait;
        struct EitherAwait;
        PyAwait await_transform(nb::handle awaitable) noexcept;
        PyAwait await_transform(nb::object &&awaitable) noexcept; // a temporary: taken over
        CoAwait await_transform(Co &&co) noexcept;
        CoAwait await_transform(Co &co) noexcept;
        EitherAwait await_transform(Awaitable &&a) noexcept;

        ~promise_type() {
            Py_XDECREF(result);
            Py_XDECREF(exc);
            for (int i = 0; i < n_held; ++i) Py_XDECREF(held[i]);
        }
    };

    Co() = default;
    Co(Co &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Co &operator=(Co &&o) noexcept {
        if (this != &o) { reset(); h_ = std::exchange(o.h_, {}); }
        return *this;
    }
    Co(const Co &) = delete;
    ~Co() { reset(); }

    handle_type release() noexcept { return std::exchange(h_, {}); }
    void *address() const noexcept { return h_ ? h_.address() : nullptr; }

private:
    explicit Co(handle_type h) noexcept : h_(h) {}
    void reset() noexcept { if (h_) { h_.destroy(); h_ = {}; } }
    handle_type h_;
};

// The promise's awaiters, defined apart from the class that declares them.

// Awaiting a Python awaitable: its __await__ iterator is stepped, each
// value it yields goes up to the event loop, and its result (or error)
// comes back here.
struct Co::promise_type::PyAwait {
    // The awaitable (borrowed) until the first step; then the owned
    // result or exception.
    PyObject *v;
    // The awaitable when taken from a temporary: owned until the first
    // step has made its iterator, then let go.
    PyObject *taken = nullptr;
    enum : unsigned char { Pending, Value, Error } st = Pending;

    explicit PyAwait(PyObject *a, PyObject *owned = nullptr) noexcept : v(a), taken(owned) {}
    PyAwait(PyAwait &&o) noexcept
        : v(o.v), taken(std::exchange(o.taken, nullptr)), st(std::exchange(o.st, Pending)) {}
    PyAwait(const PyAwait &) = delete;
    ~PyAwait();
    void set_value(PyObject *r) noexcept { v = r; st = Value; }
    void set_error(PyObject *e) noexcept { v = e; st = Error; }
    bool await_ready() noexcept;
    bool await_suspend(handle_type h) noexcept;
    nb::object await_resume();
};

// Awaiting another Co: it runs in the same driver by symmetric transfer.
struct Co::promise_type::CoAwait {
    handle_type child;
    explicit CoAwait(handle_type c) noexcept : child(c) {}
    CoAwait(CoAwait &&o) noexcept : child(std::exchange(o.child, {})) {}
    CoAwait(const CoAwait &) = delete;
    ~CoAwait() { if (child) child.destroy(); }
    bool await_ready() noexcept { return !child; }
    std::coroutine_handle<> await_suspend(handle_type h) noexcept;
    nb::object await_resume();
};

// A Co or a Python awaitable, decided when the call is made (a method
// run in place, or its override).
struct Co::promise_type::EitherAwait {
    PyAwait py;
    CoAwait co;
    bool is_co;
    bool await_ready() noexcept { return is_co ? co.await_ready() : py.await_ready(); }
    std::coroutine_handle<> await_suspend(handle_type h) noexcept {
        if (is_co) return co.await_suspend(h);
        return py.await_suspend(h) ? std::noop_coroutine() : std::coroutine_handle<>(h);
    }
    nb::object await_resume() { return is_co ? co.await_resume() : py.await_resume(); }
};

class Awaitable {
public:
    explicit Awaitable(Co c) noexcept : co_(std::move(c)), is_co_(true) {}
    explicit Awaitable(nb::object o) noexcept : obj_(std::move(o)) {}
    Awaitable(Awaitable &&) noexcept = default;

private:
    friend struct Co::promise_type;
    Co co_;
    nb::object obj_;
    bool is_co_ = false;
};

// Wraps a body into the Python coroutine object. `name`/`qualname` show in
// reprs, task names and the never-awaited warning.
VCORE_API nb::object make_coroutine(const char *name, const char *qualname, Co body);
// The same with names already made (borrowed; methods keep theirs for good).
VCORE_API nb::object make_coroutine(PyObject *name, PyObject *qualname, Co body);
// start(args) wrapped the same way: a new reference, or null with the error
// set.
VCORE_API PyObject *start_coroutine(Co (*start)(PyObject *const *), PyObject *const *args, PyObject *name,
                                    PyObject *qualname) noexcept;

// The Python type of bridge coroutines (for tests and isinstance checks).
VCORE_API nb::handle coroutine_type();

// ---------------------------------------------------------------- helpers
// What the package's asynchronous bodies have in common.
//
// An error that must be handled with an await (leaving a scope, logging
// through an awaited call) is captured in the handler and awaited after it:
//
//     vcore::Co use(nb::handle cm) { // async with cm as v: await v.run()
//         vcore::Ref v = co_await vcore::scope_enter(cm), caught;
//         try {
//             co_await vcore::call_method(v, VANTOR_ID(run));
//         } catch (nb::python_error &e) {
//             if (!vcore::is_error(e)) throw;      // cancellation goes on
//             caught = nb::borrow(e.value());
//         }
//         co_await vcore::scope_exit(cm, caught);  // `async with` left by the error
//         if (caught) vcore::reraise(caught);
//         co_return nb::none();
//     }

// asyncio.sleep(seconds), asyncio looked up when called.
VCORE_API nb::object sleep(double seconds);
VCORE_API nb::object sleep(nb::handle seconds);

// `cm.__aenter__()` and `cm.__aexit__(type(exc), exc, exc.__traceback__)` (three
// Nones when `exc` is not valid): the awaitables of `async with cm`.
VCORE_API nb::object scope_enter(nb::handle cm);
VCORE_API nb::object scope_exit(nb::handle cm, nb::handle exc);

// fn(*args), fn taken from the caller, so that a body awaiting the result
// keeps no reference to it meanwhile.
template <typename... A> nb::object call_taken(nb::object &&fn, const A &...args) {
    nb::object f = std::move(fn);
    PyObject *a[] = {nb::handle(args).ptr()..., nullptr};
    return own(PyObject_Vectorcall(f.ptr(), a, sizeof...(A), nullptr));
}

// asyncio.gather(*awaitables, return_exceptions=...), gather looked up when
// called. The awaitables are taken; should the call fail, coroutines among
// them are closed unrun, so none warns that it was never awaited.
VCORE_API nb::object gather(std::vector<nb::object> &&awaitables, bool return_exceptions);
VCORE_API void close_unrun(std::vector<nb::object> &aws) noexcept;

// gather over make(i, items[i]) for each item of the list `items` (its
// length read anew at each step; each item held while make() runs, which
// may change the list), failures returned as values unless
// `return_exceptions` is false (the first failure is then raised).
template <class F> nb::object gather_each(nb::handle items, F &&make, bool return_exceptions = true) {
    std::vector<nb::object> aws;
    aws.reserve((size_t) PyList_GET_SIZE(items.ptr()));
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            aws.push_back(make(i, nb::handle(item)));
        }
    } catch (...) {
        close_unrun(aws);
        throw;
    }
    return gather(std::move(aws), return_exceptions);
}

// The gathered results as a list: the very list when gather gave one, else
// a list made from what it gave.
VCORE_API nb::object as_list(nb::object v);

} // namespace vcore
