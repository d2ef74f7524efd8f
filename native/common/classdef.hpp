// One way to define the package's native classes and functions.
//
// A method is one row: its name, its Python signature text, its body and a
// one-line doc. Everything else comes from the rows: the class (an ordinary
// class of the host, which may derive from a Python class), `inspect`
// signatures and `help()` texts, argument binding with the interpreter's own
// TypeErrors, coroutine objects for asynchronous bodies, typed stubs, and
// calls of a method on `self` that honour overrides.
//
// Adding a method is one body and one row:
//
//     namespace {
//
//     // sync: returns a Python object (or void for None)
//     nb::object get_stats(nb::handle self) { return vcore::getattr(self, VANTOR_ID(stats)); }
//     // asynchronous: returns vcore::Co
//     vcore::Co close(nb::handle self) {
//         co_await vcore::call_method(self, VANTOR_ID(_close_session));
//         co_return nb::none();
//     }
//     // asynchronous, its arguments refused before a coroutine exists: a
//     // plain function checks them, then starts the body
//     vcore::Co fetch_body(nb::handle self, nb::handle url) {
//         nb::object request = vcore::call_method(self, VANTOR_ID(get), {url});
//         co_return co_await std::move(request);
//     }
//     vcore::Co fetch(nb::handle self, nb::handle url) { return fetch_body(self, vcore::arg_str(url, "url")); }
//
//     constinit vcore::Method m_get_stats = vcore::method<get_stats>(
//         "get_stats", "(self) -> dict[str, Any]", "The client's call counters.");
//     constinit vcore::Method m_close = vcore::method<close>(
//         "close", "(self) -> None", "Closes the session.");
//     constinit vcore::Method m_fetch = vcore::method<fetch>(
//         "fetch", "(self, url: str) -> dict[str, Any]", "Fetches one page.");
//
//     vcore::ClassDef Client{"Client", "Asynchronous client of a page service.", {&m_get_stats, &m_close, &m_fetch}};
//
//     } // namespace
//
//     VANTOR_MODULE(client, m) {
//         vcore::Module mod(m, "vantor.ml.client", "Module doc.");
//         mod.add_class(Client);
//     }
//
// A row is `m_` and the method's name (a module function's `f_` and the
// function's), leading underscores dropped and a dunder's trailing ones
// too: m_get_cache_key for `_get_cache_key`, m_aenter for `__aenter__`. A
// body is the row's name without the prefix; `<name>_body` is only the
// coroutine behind a plain function that checks the arguments.
//
// The signature text is a Python parameter list with annotations, an optional
// return annotation, `/` and `*` markers, literal defaults and an optional
// final `**name` (the body gets the further keywords as a dict); annotations
// may name anything of `typing`, `collections.abc` and the module's own
// namespace at the time the class is made. The body takes `nb::handle` for
// `self` and each parameter, in order; their count is checked against the
// text when the module compiles. Bodies receive the arguments as bound, with
// defaults filled in, and check their types themselves (vcore::arg_*).
//
// Inside a body, `vcore::call(m_x, self, args...)` calls method x on self:
// its own body runs in place unless a subclass, the class, the instance or a
// __getattribute__ puts something else under that name, which is then called
// through the host as `self.x(args...)`. For asynchronous rows,
// `co_await vcore::call_async(m_x, self, ...)` runs the body in the awaiting
// frame, or awaits what the override returns.
#pragma once

#include "coro.hpp"
#include "vcore.hpp"

#include <cstddef>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vcore {

inline constexpr int kMaxParams = 16; // self included

struct NativeFunction; // the Python object made from a row

// ---------------------------------------------------------------- signature text
namespace sigtext {

constexpr bool space(char c) { return c == ' ' || c == '\n' || c == '\t'; }

struct Params {
    int n = -1;          // parameters named, `/` and `*` markers not counted; -1: not a list
    bool varkw = false;  // the last one is `**name`
};

// The parameters of "(a, b: int = 1, *, c, **kw) -> X". Not a parameter list
// (unbalanced, or *args): n is -1.
consteval Params scan(const char *s) {
    int i = 0;
    while (space(s[i])) ++i;
    if (s[i] != '(') return {};
    ++i;
    int depth = 0, n = 0;
    bool item = false;    // the current item has a name
    bool marker = false;  // the current item is a bare / or *
    bool kw = false;      // the current item is **name
    bool last_kw = false;
    char quote = 0;
    for (;; ++i) {
        char c = s[i];
        if (!c) return {};
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') { quote = c; continue; }
        if (c == '(' || c == '[' || c == '{') { ++depth; continue; }
        if (depth > 0) {
            if (c == ')' || c == ']' || c == '}') --depth;
            continue;
        }
        if (c == ',' || c == ')') {
            if (item && !marker) {
                ++n;
                last_kw = kw;
            }
            if (c == ')') return {n, last_kw};
            item = marker = kw = false;
            continue;
        }
        if (space(c)) continue;
        if (!item && c == '*' && s[i + 1] == '*') { // **kwargs: one parameter, a dict
            ++i;
            item = kw = true;
            continue;
        }
        if (!item && (c == '/' || c == '*')) {
            if (s[i + 1] == '*' || (c == '*' && s[i + 1] != ',' && s[i + 1] != ')' && !space(s[i + 1])))
                return {}; // *args is not supported
            item = marker = true;
            continue;
        }
        if (!item) item = true;
    }
}

consteval int count(const char *s) { return scan(s).n; }
consteval bool varkw(const char *s) { return scan(s).varkw; }

// True when the first parameter is named `name`.
consteval bool first_is(const char *s, const char *name) {
    int i = 0;
    while (space(s[i]) || s[i] == '(') ++i;
    int k = 0;
    for (; name[k]; ++k)
        if (s[i + k] != name[k]) return false;
    char c = s[i + k];
    return c == ',' || c == ')' || c == ':' || space(c);
}

} // namespace sigtext

// ---------------------------------------------------------------- bodies
namespace detail {

template <class F> struct Body;
template <class R, class... A> struct Body<R (*)(A...)> {
    static constexpr int arity = (int) sizeof...(A);
    static constexpr bool coroutine = std::is_same_v<R, Co>;
    static constexpr bool all_handles = (std::is_same_v<std::remove_cvref_t<A>, nb::handle> && ...);
    using result = R;
};

// Runs the body on the bound arguments (self first for a method).
template <auto Fn, size_t... I>
inline auto apply(PyObject *const *a, std::index_sequence<I...>) {
    return Fn(nb::handle(a[I])...);
}

template <auto Fn> PyObject *invoke_sync(PyObject *const *a) noexcept {
    using B = Body<decltype(Fn)>;
    try {
        if constexpr (std::is_void_v<typename B::result>) {
            apply<Fn>(a, std::make_index_sequence<B::arity>{});
            return Py_NewRef(Py_None);
        } else {
            nb::object r = apply<Fn>(a, std::make_index_sequence<B::arity>{});
            return r.release().ptr();
        }
    } catch (...) {
        PyErr_SetRaisedException(exception_from_current());
    }
    return nullptr;
}

template <auto Fn> Co start(PyObject *const *a) {
    using B = Body<decltype(Fn)>;
    return apply<Fn>(a, std::make_index_sequence<B::arity>{});
}

[[noreturn]] VCORE_API void bad_signature(const char *why); // never defined: a compile-time stop

} // namespace detail

// ---------------------------------------------------------------- rows
struct Method {
    enum Kind : unsigned char { Sync, Coroutine };
    const char *name;
    const char *sig;
    const char *doc;
    Kind kind;
    bool is_method;     // takes self (false: a module function); calls on self look for overrides first
    int nparams;        // self included
    PyObject *(*invoke)(PyObject *const *bound) noexcept; // Sync
    Co (*start)(PyObject *const *bound);                  // Coroutine
    // Made with the class or module (process lifetime).
    NativeFunction *func = nullptr;
    // The last parameter is `**name`: the body gets the further keywords as
    // a new dict there.
    bool varkw = false;
};

// A method row: `sig` begins with self.
template <auto Fn> consteval Method method(const char *name, const char *sig, const char *doc) {
    using B = detail::Body<decltype(Fn)>;
    static_assert(B::all_handles, "a body takes nb::handle for self and every parameter");
    static_assert(B::arity <= kMaxParams, "too many parameters");
    if (sigtext::count(sig) < 0) detail::bad_signature("the signature text is not a parameter list");
    if (!sigtext::first_is(sig, "self")) detail::bad_signature("a method's first parameter is self");
    if (sigtext::count(sig) != B::arity) detail::bad_signature("the body and the signature text disagree on the parameters");
    Method m{name, sig, doc, B::coroutine ? Method::Coroutine : Method::Sync, true, B::arity,
             nullptr, nullptr};
    m.varkw = sigtext::varkw(sig);
    if constexpr (B::coroutine) m.start = &detail::start<Fn>;
    else m.invoke = &detail::invoke_sync<Fn>;
    return m;
}

// A module function row.
template <auto Fn> consteval Method function(const char *name, const char *sig, const char *doc) {
    using B = detail::Body<decltype(Fn)>;
    static_assert(B::all_handles, "a body takes nb::handle for every parameter");
    static_assert(B::arity <= kMaxParams, "too many parameters");
    if (sigtext::count(sig) < 0) detail::bad_signature("the signature text is not a parameter list");
    if (sigtext::count(sig) != B::arity) detail::bad_signature("the body and the signature text disagree on the parameters");
    Method m{name, sig, doc, B::coroutine ? Method::Coroutine : Method::Sync, false, B::arity,
             nullptr, nullptr};
    m.varkw = sigtext::varkw(sig);
    if constexpr (B::coroutine) m.start = &detail::start<Fn>;
    else m.invoke = &detail::invoke_sync<Fn>;
    return m;
}

// A class: its name, doc, rows, and the Python classes it derives from
// (dotted "module.Name" texts, imported when the class is made).
struct ClassDef {
    const char *name;
    const char *doc;
    std::vector<Method *> rows;
    std::vector<const char *> bases = {};
    nb::object made = nb::object(); // the class, once made
};

// ---------------------------------------------------------------- modules
// A module under construction, and afterwards the place where its bodies
// find the module's names when they run.
class VCORE_API Module {
public:
    Module(nb::module_ &m, const char *dotted_name, const char *doc);
    // Makes the class from its rows, binds it in the module and returns it.
    nb::object add_class(ClassDef &c);
    void add_functions(std::initializer_list<Method *> rows);
    // Binds `value` as a module attribute; `annotation` is its type in the
    // module's stub ("" leaves it out of the stub).
    void add(const char *name, nb::handle value, const char *annotation = "");
    // `logger = logging.getLogger(<module name>)`, and the Logger that finds
    // it when it logs.
    Logger add_logger();
    // A record (host dataclass) made for this module; each method row becomes
    // a method of the record (`Name.row`), made as a class's rows are.
    nb::object add_record(const char *name, std::initializer_list<Field> fields,
                          std::initializer_list<Method *> rows = {}, const char *doc = nullptr);
    // The function of a module-level row, not bound in the module.
    nb::object make_function(Method &row);
    nb::object add_enum(const char *name, std::initializer_list<std::pair<const char *, const char *>> members,
                        const char *doc = nullptr);
    PyObject *dict() const { return dict_; }
    const char *name() const { return name_; }

private:
    PyObject *dict_;
    const char *name_;
};

// The module's global `name`, looked up now, as a function of the module
// would find it (NameError when absent).
VCORE_API nb::object global(PyObject *module_dict, PyObject *name);

// ---------------------------------------------------------------- calls on self
// What answers to the row's name on self when it is not the row's own
// function (an override), else no object: the row's body may run in place.
VCORE_API nb::object override_of(const Method &m, nb::handle self);

namespace detail {
// fn(args[0], ..., args[n-1]).
VCORE_API nb::object call_with(nb::handle fn, PyObject *const *args, size_t n);
// The same for a row ending in `**name`: the last of the n arguments (a
// mapping) is passed as keywords.
VCORE_API nb::object call_with_varkw(nb::handle fn, PyObject *const *args, size_t n);
[[noreturn]] VCORE_API void misuse(const Method &m);
} // namespace detail

// method x of self, for a sync row: its body in place, or the override.
template <class... A> nb::object call(const Method &m, nb::handle self, const A &...args) {
    PyObject *a[] = {self.ptr(), nb::handle(args).ptr()...};
    if (m.is_method)
        if (nb::object over = override_of(m, self); over.is_valid())
            return m.varkw ? detail::call_with_varkw(over, a + 1, sizeof...(A))
                           : detail::call_with(over, a + 1, sizeof...(A));
    if (m.kind != Method::Sync || (int) sizeof...(A) + 1 != m.nparams) detail::misuse(m);
    return own(m.invoke(a));
}

// method x of self, for an asynchronous row, to be awaited: its body in
// place (in the awaiting frame's driver, with no coroutine object of its
// own), or what the override returns.
template <class... A> Awaitable call_async(const Method &m, nb::handle self, const A &...args) {
    PyObject *a[] = {self.ptr(), nb::handle(args).ptr()...};
    if (m.is_method)
        if (nb::object over = override_of(m, self); over.is_valid())
            return Awaitable(m.varkw ? detail::call_with_varkw(over, a + 1, sizeof...(A))
                                     : detail::call_with(over, a + 1, sizeof...(A)));
    if (m.kind != Method::Coroutine || (int) sizeof...(A) + 1 != m.nparams) detail::misuse(m);
    return Awaitable(m.start(a));
}

// ---------------------------------------------------------------- registry
// What stubs are made from: every module made through Module, with its
// classes, functions and annotated attributes.
VCORE_API nb::object definitions(const char *module);

} // namespace vcore
