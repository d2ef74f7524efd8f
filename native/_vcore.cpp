// Internal module: exposes the shared core so tests can hold it against the
// interpreter's own behaviour.
#include "common/classdef.hpp"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

namespace {

// Keyword names made by kw_names: ("a",), ("a", "b"), ("a", "b", "c"); none for 0.
PyObject *probe_names(int n) {
    // The three tuples are built on the first call and kept for the life of the process. Every
    // later call hands out the same objects, so callers only borrow them and must never release
    // them.
    static PyObject *const kw_a = vcore::kw_names({"a"}), *const kw_ab = vcore::kw_names({"a", "b"}),
                           *const kw_abc = vcore::kw_names({"a", "b", "c"});
    // Any n outside 0..3, negative numbers included, falls out of the switch and ends in the
    // ValueError below. For example, probe_names(4) never returns.
    switch (n) {
    case 0: return nullptr;
    case 1: return kw_a;
    case 2: return kw_ab;
    case 3: return kw_abc;
    }
    vcore::raise(PyExc_ValueError, "0 to 3 names");
}

} // namespace

// Most entries are thin lambdas over the core function of the same name. Parameters marked .none()
// admit None, so the core's own type check sees it and words the error, rather than the binding
// layer.
VANTOR_MODULE(_vcore, m) {
    m.def("json_dumps", [](nb::handle v) { return vcore::json_dumps(v); }, nb::arg("v").none());
    // What each module made from rows: the stubs are written from it.
    m.def("definitions", [](const char *module) { return vcore::definitions(module); });
    m.def("float_repr", [](double x) { return vcore::float_repr(x); });
    m.def("fixed", [](double x, int d) { return vcore::fixed(x, d); });
    // The name is passed through so a test can compare the message the core builds with the one
    // the interpreter gives for the same bad value.
    m.def("arg_int", [](nb::handle v, const char *name) { return vcore::arg_int(v, name); }, nb::arg("v").none(), nb::arg("name"));
    // Unlike its neighbours, arg_double takes no name, and its argument is not marked .none().
    m.def("arg_double", [](nb::handle v) { return vcore::arg_double(v); });
    m.def("arg_str", [](nb::handle v, const char *name) { return vcore::arg_str(v, name); }, nb::arg("v").none(), nb::arg("name"));
    m.def("arg_list", [](nb::handle v, const char *name) { return vcore::arg_list(v, name); });
    m.def("arg_dict", [](nb::handle v, const char *name) { return vcore::arg_dict(v, name); });
    // data is viewed in place as a string_view over the bytes object's buffer. The view stays
    // valid because `data` is alive for the whole call.
    m.def("write_file_atomic", [](nb::handle path, nb::bytes data) {
        vcore::write_file_atomic(path, std::string_view(data.c_str(), data.size()));
    });
    // `prior`: what the targets hold before (taken from the list), let go of as they are stored.
    m.def("unpack", [](nb::handle v, size_t n, nb::handle prior) {
        // Each slot starts as an empty object, standing for a target that held nothing before.
        std::vector<nb::object> out(n);
        // At most min(n, len(prior)) values are copied in. For example, n = 2 and prior = [x]
        // gives out = [x, empty].
        if (!prior.is_none()) {
            nb::list p = vcore::arg_list(prior, "prior");
            for (size_t i = 0; i < n && i < p.size(); ++i) out[i] = p[i];
            // Clearing the list drops its own references, so from here a prior value's lifetime
            // hangs on out[i] and on whatever the test itself still keeps.
            p.clear();
        }
        // The core writes into out[0..n) in place, replacing each prior value as it stores the new
        // one.
        vcore::unpack(v, out.data(), n);
        nb::list l;
        for (nb::object &o : out) l.append(o);
        return nb::tuple(l);
    }, nb::arg("v").none(), nb::arg("n"), nb::arg("prior").none() = nb::none());
    // MD5 fed in pieces of `chunk` bytes (0: all at once), as hex.
    m.def("md5_hex", [](nb::bytes data, size_t chunk) {
        const char *p = data.c_str();
        size_t n = data.size();
        vcore::Md5 h;
        // With chunk 0 the whole input is one piece. For empty input the step is forced to 1 so
        // the loop below advances; it then runs zero times, and only finish() is called.
        if (chunk == 0) chunk = n ? n : 1;
        // Each piece is `chunk` bytes, or whatever is left. For example, n = 10 and chunk = 4 feed
        // pieces of 4, 4 and 2 bytes.
        for (size_t at = 0; at < n; at += chunk) h.update(p + at, n - at < chunk ? n - at : chunk);
        unsigned char d[16];
        h.finish(d);
        // Two hex characters per digest byte, 32 in all. The buffer has no terminator, so the
        // string is built with an explicit length.
        char hex[32];
        vcore::hex_lower(d, 16, hex);
        return std::string(hex, 32);
    }, nb::arg("data"), nb::arg("chunk") = 0);
    m.def("time_time", [] { return vcore::time_time(); });
    // The key masker's kernel: `text` with every one of `forms` masked, or None where it shows none.
    m.def("mask_forms", [](std::vector<nb::bytes> forms, nb::bytes text) -> nb::object {
        // The views borrow the bytes held in `forms`, which outlives both the Finder and the
        // masked_text call.
        std::vector<std::string_view> views;
        for (const nb::bytes &f : forms) views.emplace_back(f.c_str(), f.size());
        std::string out;
        // masked_text reports through its return value whether `text` held any form. Only when it
        // did is `out` filled and returned.
        if (!vcore::keyscan::masked_text(vcore::keyscan::Finder(views), std::string_view(text.c_str(), text.size()), out))
            return nb::none();
        return nb::bytes(out.data(), out.size());
    });
    m.def("key_work", [] { return vcore::key_work(); });
    // Logger::enabled for the logger of that name, as a module holding it would ask.
    m.def("logger_enabled", [](const char *name, int level) {
        // A one-entry dict stands in for a module's namespace, with the logger stored under
        // "logger", and its pointer is what the Logger is given.
        nb::dict holder;
        holder["logger"] = vcore::import_attr("logging", "getLogger")(name);
        return vcore::Logger(holder.ptr()).enabled(level);
    });
    // Calls with the keyword values a and b, by `names` names (probe_names).
    m.def("kw_names", [](int names) {
        PyObject *t = probe_names(names);
        // No names gives None. Otherwise the cached tuple is borrowed, so Python gets a new
        // reference and the static keeps its own.
        return t ? nb::borrow(t) : nb::none();
    });
    m.def("call_kw", [](nb::handle fn, nb::handle a, nb::handle b, int names) {
        // a and b are always passed as values; `names` picks which of the cached keyword-name
        // tuples goes with them, or none.
        return vcore::call_kw(fn, {a, b}, probe_names(names));
    });
    m.def("call_kw_pos", [](nb::handle fn, nb::handle p, nb::handle a, nb::handle b, int names) {
        // As call_kw, with one further positional value p ahead of a and b.
        return vcore::call_kw(fn, {p}, {a, b}, probe_names(names));
    });
    m.def("call_method_kw", [](nb::handle o, nb::str name, nb::handle a, nb::handle b, int names) {
        // The method name is passed as the str object itself, not as C text.
        return vcore::call_method_kw(o, name.ptr(), {a, b}, probe_names(names));
    });
    m.def("call_method_kw_pos", [](nb::handle o, nb::str name, nb::handle p, nb::handle a, nb::handle b, int names) {
        return vcore::call_method_kw(o, name.ptr(), {p}, {a, b}, probe_names(names));
    });
    // These are block-scope declarations of the global functions defined further down. The
    // coroutine probes are registered before the rows.
    void register_coro_probes(nb::module_ &); // defined at the end of this file
    register_coro_probes(m);
    void register_row_probes(nb::module_ &);
    register_row_probes(m);
}

// ---------------------------------------------------------------------------
// Coroutine bridge probes: small native coroutines that the bridge tests
// drive through asyncio.
#include "common/coro.hpp"

#include <stdexcept>

namespace {

using vcore::Co;

// Calls on_exit(tag) when destroyed, so tests can watch frames unwind.
struct ExitProbe {
    // Borrowed: no reference of its own is taken, so the callable must outlive the probe, as the
    // caller's argument does.
    PyObject *fn;
    PyObject *tag;
    // The tag is owned: release() hands its reference to the probe, and the destructor drops it.
    ExitProbe(nb::handle f, nb::object t) : fn(f.ptr()), tag(t.release().ptr()) {}
    // Copying is deleted because a copy would drop the one owned tag reference a second time.
    ExitProbe(const ExitProbe &) = delete;
    ~ExitProbe() {
        // Any exception already raised, for example one unwinding this frame, is set aside. The
        // interpreter must not be called with an error pending, and a failing on_exit must not
        // replace the error.
        PyObject *saved = PyErr_GetRaisedException();
        PyObject *r = PyObject_CallOneArg(fn, tag);
        // A failure of on_exit is reported as unraisable, since a destructor cannot throw.
        if (!r) PyErr_WriteUnraisable(fn);
        Py_XDECREF(r);
        Py_DECREF(tag);
        // The saved exception, or none, is put back exactly as it was.
        PyErr_SetRaisedException(saved);
    }
};

Co await_one_body(nb::handle aw) {
    nb::object r = co_await aw;
    co_return r;
}

// The factory is called anew on each pass and each result awaited in turn. An n of 0 or less gives
// an empty list.
Co await_calls_body(nb::handle factory, long long n) {
    nb::list out;
    for (long long i = 0; i < n; ++i) out.append(co_await factory());
    co_return out;
}

// Each asyncio.sleep(0) yields to the loop once, so n passes mean n suspensions. The sleep
// attribute is looked up on every pass.
Co sleep_loop_body(long long n) {
    nb::object asyncio = nb::module_::import_("asyncio");
    nb::object zero = nb::int_(0);
    for (long long i = 0; i < n; ++i) co_await asyncio.attr("sleep")(zero);
    co_return nb::int_(n);
}

// The per-step probe ends with each pass, and the "body" probe last. For n = 2 run to completion,
// on_exit sees ("step", 0), ("step", 1), then "body". If the frame is torn down during the await
// of step 1, it sees ("step", 1), then "body".
Co guarded_body(nb::handle factory, long long n, nb::handle on_exit) {
    ExitProbe whole(on_exit, nb::str("body"));
    nb::list out;
    for (long long i = 0; i < n; ++i) {
        ExitProbe step(on_exit, nb::make_tuple("step", i));
        out.append(co_await factory());
    }
    co_return out;
}

// depth + 1 frames nest. Only the innermost awaits aw. For depth 2 the result is (2, (1, r)), and
// on a normal finish on_exit sees 0, then 1, then 2.
Co nested_body(nb::handle aw, long long depth, nb::handle on_exit) {
    ExitProbe probe(on_exit, nb::int_(depth));
    if (depth == 0) co_return co_await aw;
    nb::object inner = co_await nested_body(aw, depth - 1, on_exit);
    co_return nb::make_tuple(depth, inner);
}

Co catch_reraise_body(nb::handle aw, nb::handle seen) {
    try {
        nb::object r = co_await aw;
        co_return r;
    } catch (nb::python_error &e) {
        // borrow<nb::list> does no check of its own; "catch_reraise" ensures `seen` is a list when
        // the probe is made.
        nb::borrow<nb::list>(seen).append(e.value());
        throw;
    }
}

// Takes ordinary errors back as values and awaits `after` once the handler
// has ended; cancellation and other BaseExceptions pass.
Co recover_body(nb::handle aw, nb::handle after) {
    // The exception is kept here because C++ forbids co_await inside a handler, so the await of
    // `after` must come after the catch block ends.
    nb::object caught;
    try {
        nb::object r = co_await aw;
        co_return nb::make_tuple("ok", r);
    } catch (nb::python_error &e) {
        // Only ordinary errors are taken back as values. Anything else, such as cancellation,
        // propagates at once.
        if (!vcore::is_error(e)) throw;
        caught = nb::borrow(e.value());
    }
    nb::object later = co_await after;
    co_return nb::make_tuple("caught", caught, later);
}

Co return_body(nb::handle v) { co_return nb::borrow(v); }

// A faulty body: after awaiting `aw` (unless None), it returns `v` with an
// error left set.
Co error_left_set_body(nb::handle aw, nb::handle v) {
    // None means no await at all, so the error is left set without the coroutine ever suspending.
    if (!aw.is_none()) co_await aw;
    PyErr_SetString(PyExc_LookupError, "left set");
    co_return nb::borrow(v);
}

// Keeps what `make()` gives in a Ref of the innermost of `depth` nested
// frames while awaiting `aw`.
Co hold_body(nb::handle aw, nb::handle make, long long depth) {
    // Each level awaits the next, so only the innermost frame of `depth` keeps the object.
    if (depth > 0) co_return co_await hold_body(aw, make, depth - 1);
    // Held in a Ref across the suspension below, so the object must survive the frame being
    // parked.
    vcore::Ref kept = make();
    co_await aw;
    // Returns what the Ref holds once the await is over.
    co_return kept.get();
}

// `async for x in it: out.append(x)`, through the core's step.
Co async_for_body(nb::handle it) {
    nb::list out;
    for (;;) {
        bool done = false;
        // The core sets `done` when the iteration ends. The item it gives at that point is not
        // used.
        nb::object item = co_await vcore::async_next_item(it, done);
        if (done) break;
        out.append(item);
    }
    co_return out;
}

Co raise_after_body(nb::handle aw, nb::handle exc) {
    if (!aw.is_none()) co_await aw;
    // The error indicator is set from the instance and its own type, and python_error then takes
    // the indicator over and throws it into the bridge.
    PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

// Each kind selects one C++ exception. "int" throws a value that is not an exception class at all,
// and any other text gives the runtime_error at the end.
Co cpp_throw_body(nb::handle aw, std::string kind) {
    if (!aw.is_none()) co_await aw;
    if (kind == "out_of_range") throw std::out_of_range("index 7 out of range");
    if (kind == "invalid_argument") throw std::invalid_argument("bad argument");
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "value_error") throw nb::value_error("nb value error");
    if (kind == "int") throw 42;
    throw std::runtime_error("plain runtime error");
}

// The body is moved into a Python coroutine object whose qualified name is "probe." plus its name.
nb::object wrap(const char *name, Co body) {
    std::string q = std::string("probe.") + name;
    return vcore::make_coroutine(name, q.c_str(), std::move(body));
}

} // namespace

// gather over the items of the list `items`, each made into a coroutine
// returning it after hook(i) has run (which may change the list).
static nb::object gather_items(nb::handle items, nb::handle hook) {
    // The returned list is not kept: the call is made for its type check alone, and gather_each
    // works on `items` itself.
    vcore::arg_list(items, "items");
    // For each index, hook(i) runs first and may change the list. Each item is then wrapped in a
    // coroutine that only returns it.
    return vcore::gather_each(items, [&](Py_ssize_t i, nb::handle item) {
        hook(i);
        return wrap("gathered", return_body(item));
    });
}

void register_coro_probes(nb::module_ &m) {
    m.def("gather_items", &gather_items);
    // The core's coroutine type, returned as a new reference.
    m.def("coroutine_type", [] { return nb::borrow(vcore::coroutine_type()); });
    m.def("await_one", [](nb::handle aw) { return wrap("await_one", await_one_body(aw)); },
          nb::arg("aw").none());
    m.def("await_calls", [](nb::handle factory, nb::handle n) {
        // The count is converted here, so a bad n raises when await_calls(...) is called, before
        // any coroutine object exists.
        long long k = vcore::arg_ll(n, "n");
        return wrap("await_calls", await_calls_body(factory, k));
    });
    m.def("sleep_loop", [](nb::handle n) {
        return wrap("sleep_loop", sleep_loop_body(vcore::arg_ll(n, "n")));
    });
    m.def("guarded", [](nb::handle factory, nb::handle n, nb::handle on_exit) {
        long long k = vcore::arg_ll(n, "n");
        return wrap("guarded", guarded_body(factory, k, on_exit));
    });
    m.def("nested", [](nb::handle aw, nb::handle depth, nb::handle on_exit) {
        long long d = vcore::arg_ll(depth, "depth");
        return wrap("nested", nested_body(aw, d, on_exit));
    }, nb::arg("aw").none(), nb::arg("depth"), nb::arg("on_exit"));
    m.def("catch_reraise", [](nb::handle aw, nb::handle seen) {
        // Checked up front because catch_reraise_body later treats `seen` as a list without
        // checking.
        vcore::arg_list(seen, "seen");
        return wrap("catch_reraise", catch_reraise_body(aw, seen));
    });
    m.def("recover", [](nb::handle aw, nb::handle after) {
        return wrap("recover", recover_body(aw, after));
    }, nb::arg("aw").none(), nb::arg("after").none());
    m.def("hold", [](nb::handle aw, nb::handle make, nb::handle depth) {
        return wrap("hold", hold_body(aw, make, vcore::arg_ll(depth, "depth")));
    }, nb::arg("aw").none(), nb::arg("make"), nb::arg("depth"));
    m.def("return_value", [](nb::handle v) { return wrap("return_value", return_body(v)); },
          nb::arg("v").none());
    m.def("error_left_set", [](nb::handle aw, nb::handle v) {
        return wrap("error_left_set", error_left_set_body(aw, v));
    }, nb::arg("aw").none(), nb::arg("v").none());
    m.def("async_for", [](nb::handle iterable) {
        // The async iterator is taken eagerly, so an object that cannot be async-iterated fails at
        // the call rather than at the first await.
        nb::object it = vcore::async_iter(iterable);
        return wrap("async_for", async_for_body(it));
    }, nb::arg("iterable").none());
    m.def("raise_after", [](nb::handle aw, nb::handle exc) {
        // The object must be an exception instance, since raise_after_body uses its type as the
        // exception type.
        if (!PyExceptionInstance_Check(exc.ptr())) vcore::type_mismatch(exc, "exc", "BaseException");
        return wrap("raise_after", raise_after_body(aw, exc));
    }, nb::arg("aw").none(), nb::arg("exc"));
    m.def("cpp_throw", [](nb::handle aw, nb::handle kind) {
        // Held as a std::string because by-value parameters are copied into the coroutine frame,
        // so the text lives across the await.
        std::string k = nb::cast<std::string>(vcore::arg_str(kind, "kind"));
        return wrap("cpp_throw", cpp_throw_body(aw, k));
    }, nb::arg("aw").none(), nb::arg("kind"));
}

// ---------------------------------------------------------------------------
// Rows with a **name parameter, and calls of them on self.
#include "common/classdef.hpp"

namespace {

// Declared ahead so relay and relay_async can name these rows; the definitions below are
// constant-initialised.
extern vcore::Method m_collect, m_gather;

// self is ignored; the tuple shows how a, b and the extra keywords were bound.
nb::object collect(nb::handle, nb::handle a, nb::handle b, nb::handle kw) {
    return nb::make_tuple(a, b, kw);
}

nb::object relay(nb::handle self, nb::handle a) {
    nb::dict kw;
    kw["x"] = a;
    nb::object two = nb::int_(2);
    // Goes through the row with vcore::call rather than calling collect directly, so the call is
    // made on self.
    return vcore::call(m_collect, self, a, two, kw);
}

Co gather(nb::handle, nb::handle a, nb::handle kw) { co_return nb::make_tuple(a, kw); }

Co relay_async(nb::handle self, nb::handle a) {
    // The keyword dict is held in a Ref because it must live across the await below.
    vcore::Ref kw = nb::dict();
    kw.get()["y"] = a;
    nb::object r = co_await vcore::call_async(m_gather, self, a, kw);
    co_return r;
}

// constinit makes each row a compile-time constant, so it exists before any dynamic
// initialisation, including the uses through the extern declarations.
constinit vcore::Method m_collect = vcore::method<collect>(
    "collect", "(self, a, b=0, **kw)", "Its arguments, as bound.");
constinit vcore::Method m_relay = vcore::method<relay>(
    "relay", "(self, a)", "collect(a, 2, x=a), called on self.");
constinit vcore::Method m_gather = vcore::method<gather>(
    "gather", "(self, a, /, **kw)", "Its arguments, as bound.");
constinit vcore::Method m_relay_async = vcore::method<relay_async>(
    "relay_async", "(self, a)", "await gather(a, y=a), called on self.");

// Returns at once without awaiting, so a call measures only what the coroutine bridge itself
// costs.
Co echo(nb::handle, nb::handle a) { co_return nb::borrow(a); }

// The defaults exist only in the signature text below; the function returns whatever a and b
// arrive as.
nb::object defaults(nb::handle, nb::handle a, nb::handle b) { return nb::make_tuple(a, b); }

constinit vcore::Method m_defaults = vcore::method<defaults>(
    "defaults", "(self, a=2.5, *, b=(1, 'x'))", "Its arguments, as bound.");

constinit vcore::Method m_echo = vcore::method<echo>(
    "echo", "(self, a)", "Its argument, from a coroutine that never suspends (the bridge's own cost).");

// The six rows of this class. Other rows in this namespace, m_unmade among them, are left out.
vcore::ClassDef KwProbe{"KwProbe", "Rows that take further keywords.",
                        {&m_collect, &m_relay, &m_gather, &m_relay_async, &m_echo, &m_defaults}};

// Rows left out of every class, and calls of them on self: refused, as
// there is no function of the row to tell an override from.
nb::object unmade(nb::handle) { return nb::none(); }
Co unmade_async(nb::handle) { co_return nb::none(); }
// These two rows appear in no ClassDef; they are reached only through the call_unmade rows.
constinit vcore::Method m_unmade = vcore::method<unmade>("unmade", "(self)", "In no class.");
constinit vcore::Method m_unmade_async = vcore::method<unmade_async>("unmade_async", "(self)", "In no class.");

nb::object call_unmade(nb::handle self) { return vcore::call(m_unmade, self); }
Co call_unmade_async(nb::handle self) { co_return co_await vcore::call_async(m_unmade_async, self); }

constinit vcore::Method m_call_unmade = vcore::method<call_unmade>(
    "call_unmade", "(self)", "unmade(), called on self.");
constinit vcore::Method m_call_unmade_async = vcore::method<call_unmade_async>(
    "call_unmade_async", "(self)", "await unmade_async(), called on self.");

vcore::ClassDef UnmadeProbe{"UnmadeProbe", "Calls on self of rows that belong to no class.",
                            {&m_call_unmade, &m_call_unmade_async}};

} // namespace

void register_row_probes(nb::module_ &m) {
    // Rows are wrapped with this module name and docstring. The classes are added after the
    // functions defined on m above.
    vcore::Module mod(m, "vantor._vcore", "The shared core, exposed to the tests.");
    mod.add_class(KwProbe);
    mod.add_class(UnmadeProbe);
}
