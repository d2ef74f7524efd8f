// Coroutine bridge: C++20 coroutines that asyncio drives like `async def`.
//
// A body is a function returning `vcore::Co`. Inside it, `co_await` takes any
// Python awaitable (a coroutine, a Future, an aiohttp request, asyncio.sleep)
// or another `vcore::Co`, and `co_return` hands back a Python object:
//
//     vcore::Co fetch_body(nb::handle self, nb::handle url) {
//         nb::object sleep = vcore::import_attr("asyncio", "sleep");
//         co_await sleep(0);                                    // Python awaitable
//         nb::object page = co_await self.attr("get")(url);     // its result
//         nb::object more = co_await helper_body(self);         // nested Co
//         co_return nb::make_tuple(page, more);
//     }
//
//     // The binding checks its arguments first, then wraps the body:
//     cls.def("fetch", [](nb::handle self, nb::handle url) {
//         vcore::arg_str(url, "url");                 // raises before any coroutine exists
//         return vcore::make_coroutine("fetch", "Client.fetch",
//                                      fetch_body(self, url), {self, url});
//     }, nb::arg("url").none());
//
// The returned object is a coroutine for asyncio (send/throw/close/__await__,
// registered with collections.abc.Coroutine). The body starts only when the
// object is first awaited or sent to.
//
// Rules for bodies:
// - Take Python parameters as nb::handle and list them in `held`: the
//   coroutine object owns them, the garbage collector sees them, and they stay
//   valid for the whole life of the frame. Locals that live across a
//   `co_await` may be nb::object, but must not close a reference cycle back to
//   the coroutine (the collector cannot see into the frame).
// - Don't keep an awaitable in a named local across its `co_await`: await the
//   expression itself (`co_await call_method(...)`), or move the local in
//   (`co_await std::move(x)`). The awaiter takes such a temporary and lets it
//   go after the first step, as the interpreter does; the collector then sees
//   what the suspension holds (the `__await__` iterator) and nothing hidden.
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
#include <utility>

namespace vcore {

struct CoroObject; // the Python-visible coroutine that drives a Co

class Co {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct promise_type {
        CoroObject *driver = nullptr;       // set when the frame joins a driver
        std::coroutine_handle<> parent;     // the Co awaiting this one, if any
        PyObject *result = nullptr;         // owned: the co_return value
        PyObject *exc = nullptr;            // owned: the exception that ended the body

        // Frames live on the interpreter's allocator (the GIL is held here).
        static void *operator new(std::size_t n);
        static void operator delete(void *p) noexcept;

        Co get_return_object() noexcept { return Co(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }

        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(handle_type h) noexcept {
                std::coroutine_handle<> p = h.promise().parent;
                return p ? p : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }

        template <class T> void return_value(T &&v) {
            result = nb::cast(std::forward<T>(v)).release().ptr();
        }
        void unhandled_exception() noexcept;

        struct PyAwait;
        struct CoAwait;
        PyAwait await_transform(nb::handle awaitable) noexcept;
        PyAwait await_transform(nb::object &&awaitable) noexcept; // a temporary: taken over
        CoAwait await_transform(Co &&co) noexcept;
        CoAwait await_transform(Co &co) noexcept;

        ~promise_type();
    };

    // Awaiting a Python awaitable: its __await__ iterator is stepped, each
    // value it yields goes up to the event loop, and its result (or error)
    // comes back here.
    struct promise_type::PyAwait {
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
    struct promise_type::CoAwait {
        handle_type child;
        explicit CoAwait(handle_type c) noexcept : child(c) {}
        CoAwait(CoAwait &&o) noexcept : child(std::exchange(o.child, {})) {}
        CoAwait(const CoAwait &) = delete;
        ~CoAwait() { if (child) child.destroy(); }
        bool await_ready() noexcept { return !child; }
        std::coroutine_handle<> await_suspend(handle_type h) noexcept;
        nb::object await_resume();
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

private:
    explicit Co(handle_type h) noexcept : h_(h) {}
    void reset() noexcept { if (h_) { h_.destroy(); h_ = {}; } }
    handle_type h_;
};

// Wraps a body into the Python coroutine object. `name`/`qualname` show in
// reprs, task names and the never-awaited warning. `held` objects are owned by
// the coroutine object (see the rules above).
nb::object make_coroutine(const char *name, const char *qualname, Co body,
                          std::initializer_list<nb::handle> held = {});
// The same with names already made (borrowed; methods keep theirs for good).
nb::object make_coroutine(PyObject *name, PyObject *qualname, Co body,
                          std::initializer_list<nb::handle> held = {});

// The Python type of bridge coroutines (for tests and isinstance checks).
nb::handle coroutine_type();

} // namespace vcore
