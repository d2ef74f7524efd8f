// Shared core of the vantor extension modules: C API helpers, argument
// checks, the interpreter's text forms, the JSON text writer, whole-file
// writes, value records, module loading and logging. Classes and functions
// are made from rows (classdef.hpp); asynchronous bodies run on the bridge
// (coro.hpp). Built once as a shared library beside the package's modules.
#pragma once

#include "api.hpp"
#include "floats.hpp"
#include "keyscan.hpp"
#include "md5.hpp"
#include "numview.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace vcore {

// ---------------------------------------------------------------- errors
// Raise with the interpreter's error indicator already set.
[[noreturn]] VCORE_API void raise_current();
[[noreturn]] VCORE_API void raise(PyObject *exc_type, const std::string &msg);
// The C++ exception in flight as a Python exception object (new reference):
// a Python error as the very object raised, the binding library's and the
// standard library's errors as the matching Python types, anything else as
// SystemError. Call inside a catch handler only.
VCORE_API PyObject *exception_from_current() noexcept;
// Raises `exc` (an exception instance) as the very object: it becomes the
// raised exception, then nb::python_error carries it.
[[noreturn]] VCORE_API void reraise(nb::handle exc);
// True for ordinary errors (subclasses of Exception); false for
// CancelledError, KeyboardInterrupt, SystemExit and other BaseExceptions,
// which generic handlers must rethrow.
inline bool is_error(const nb::python_error &e) { return e.matches(PyExc_Exception); }
// An error and every error chained to it (its __cause__ and __context__,
// and theirs), each handed out once by next(); a loop in the chain ends
// there. add() puts in one more error to walk, found elsewhere (in args,
// say); anything that is not an exception instance is passed over.
class VCORE_API ErrorChain {
public:
    explicit ErrorChain(nb::handle exc) { add(exc); }
    void add(nb::handle exc);
    // The next error not handed out yet, its cause and context queued; no
    // object once the walk is over.
    nb::object next();
    // The errors handed out so far.
    const std::vector<nb::object> &visited() const { return visited_; }

private:
    std::vector<nb::object> todo_, visited_;
    std::unordered_set<PyObject *> known_; // of visited_, which holds them
};
// A new `type(msg)` with no cause and no context, as `raise ... from None`
// leaves it: to raise in place of an error that nothing of may stay
// reachable (it quotes a key, say).
VCORE_API nb::object unchained_error(PyObject *type, const std::string &msg);
// After a failed C API call: clears a pending ordinary error; raises any
// other (KeyboardInterrupt, SystemExit, ...) rather than swallow it.
inline void clear_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
    PyErr_Clear();
}

// ---------------------------------------------------------------- C API results
// A new reference from the C API, or its pending error raised.
inline nb::object own(PyObject *p) {
    if (!p) raise_current();
    return nb::steal(p);
}
// A C API status or size: a negative one means an error is pending, raised
// here; anything else comes back as it is.
template <typename T> inline T check(T rc) {
    if (rc < 0) raise_current();
    return rc;
}
// o.name.
inline nb::object getattr(nb::handle o, PyObject *name) { return own(PyObject_GetAttr(o.ptr(), name)); }
inline void setattr(nb::handle o, PyObject *name, nb::handle v) {
    check(PyObject_SetAttr(o.ptr(), name, v.ptr()));
}
inline bool truthy(nb::handle v) { return check(PyObject_IsTrue(v.ptr())) != 0; }
inline nb::object pyfloat(double d) { return own(PyFloat_FromDouble(d)); }
inline nb::object pyint(long long v) { return own(PyLong_FromLongLong(v)); }
// Text made by text_of/str_of (UTF-8, lone surrogates as surrogatepass
// bytes) back as the str it came from.
VCORE_API nb::object str_from_text(std::string_view t);
inline nb::object pystr(std::string_view text) { return str_from_text(text); }
// o.name(*args), through the vectorcall protocol.
VCORE_API nb::object call_method(nb::handle o, PyObject *name, std::initializer_list<nb::handle> args = {});
// Calls with keywords, through the vectorcall protocol. The keyword values
// go in braces, their names in a tuple made by kw_names() when the module
// loads, one name per value and in the same order. `fn(x, y=a, z=b)`,
// `o.run(y=a, z=b)` and `fn(*xs, y=a)` are:
//
//     nb::object calls(nb::handle fn, nb::handle o, nb::handle x, nb::handle xs, nb::handle a, nb::handle b,
//                      PyObject *kw_yz, PyObject *kw_y) { // kw_yz = kw_names({"y", "z"}), kw_y = kw_names({"y"})
//         nb::object r = vcore::call_kw(fn, {x}, {a, b}, kw_yz);
//         r = vcore::call_kw(fn, {a, b}, kw_yz);                      // fn(y=a, z=b)
//         r = vcore::call_method_kw(o, VANTOR_ID(run), {a, b}, kw_yz);
//         r = vcore::call_method_kw(o, VANTOR_ID(run), {x}, {a, b}, kw_yz);
//         return vcore::call_star_kw(fn, xs, {a}, kw_y);             // xs a tuple
//     }
//
// The arrays are sized by the values written at the call, so their counts
// are fixed when it compiles; names not as many as the keyword values raise
// SystemError. The values in braces are evaluated left to right, as the
// host evaluates a call's arguments.
// The tuple of those names, interned (as a caller's compiled keywords are: a
// callee matches them by address before it compares text), kept for the
// process.
VCORE_API PyObject *kw_names(std::initializer_list<const char *> names);
namespace detail {
[[noreturn]] VCORE_API void kw_names_mismatch(PyObject *names, size_t nkw);
inline void check_kw_names(PyObject *names, size_t nkw) {
    if (!names || !PyTuple_Check(names) || (size_t) PyTuple_GET_SIZE(names) != nkw) kw_names_mismatch(names, nkw);
}
// a[0, P) the positional values, a[P, P + K) the keyword ones.
template <size_t P, size_t K>
void fill_args(PyObject **a, const nb::handle (&pos)[P], const nb::handle (&kw)[K]) {
    for (size_t i = 0; i < P; ++i) a[i] = pos[i].ptr();
    for (size_t i = 0; i < K; ++i) a[P + i] = kw[i].ptr();
}
} // namespace detail
template <size_t P, size_t K>
nb::object call_kw(nb::handle fn, const nb::handle (&pos)[P], const nb::handle (&kw)[K], PyObject *names) {
    detail::check_kw_names(names, K);
    // Slot 0 left free: a bound method puts its self there rather than copy.
    PyObject *a[1 + P + K];
    a[0] = nullptr;
    detail::fill_args(a + 1, pos, kw);
    return own(PyObject_Vectorcall(fn.ptr(), a + 1, P | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}
template <size_t K> nb::object call_kw(nb::handle fn, const nb::handle (&kw)[K], PyObject *names) {
    detail::check_kw_names(names, K);
    PyObject *a[1 + K];
    a[0] = nullptr;
    for (size_t i = 0; i < K; ++i) a[1 + i] = kw[i].ptr();
    return own(PyObject_Vectorcall(fn.ptr(), a + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}
template <size_t P, size_t K>
nb::object call_method_kw(nb::handle o, PyObject *name, const nb::handle (&pos)[P], const nb::handle (&kw)[K],
                          PyObject *names) {
    detail::check_kw_names(names, K);
    PyObject *a[1 + P + K];
    a[0] = o.ptr();
    detail::fill_args(a + 1, pos, kw);
    return own(PyObject_VectorcallMethod(name, a, (1 + P) | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}
namespace detail {
VCORE_API nb::object call_star_kw(nb::handle fn, nb::handle pos, const nb::handle *kw, size_t nkw, PyObject *names);
} // namespace detail
// As many positional values as a tuple holds, known only when it runs.
template <size_t K>
nb::object call_star_kw(nb::handle fn, nb::handle pos_tuple, const nb::handle (&kw)[K], PyObject *names) {
    detail::check_kw_names(names, K);
    return detail::call_star_kw(fn, pos_tuple, kw, K, names);
}
template <size_t K>
nb::object call_method_kw(nb::handle o, PyObject *name, const nb::handle (&kw)[K], PyObject *names) {
    detail::check_kw_names(names, K);
    PyObject *a[1 + K];
    a[0] = o.ptr();
    for (size_t i = 0; i < K; ++i) a[1 + i] = kw[i].ptr();
    return own(PyObject_VectorcallMethod(name, a, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

// ---------------------------------------------------------------- names
// An interned str, raising on failure.
VCORE_API PyObject *intern(const char *s);
// The interned str `s`, made once per process and kept for its lifetime.
#define VANTOR_ID(s)                                                                              \
    ([]() -> PyObject * {                                                                         \
        static PyObject *const vantor_id_ = ::vcore::intern(#s);                                  \
        return vantor_id_;                                                                        \
    }())

// ---------------------------------------------------------------- arguments
// Type name as the interpreter shows it (`type(v).__name__`).
VCORE_API std::string py_type_name(nb::handle v);

// TypeError "Argument '{name}' has incorrect type (expected {type}, got {...})".
[[noreturn]] VCORE_API void type_mismatch(nb::handle v, const char *name, const char *expected);

// Integer parameter: an int as it is; any other number truncated toward zero
// (NaN and infinities raise the host's ValueError/OverflowError); anything
// else raises the TypeError above. Returns an exact Python int.
VCORE_API nb::object arg_int(nb::handle v, const char *name);
VCORE_API long long arg_ll(nb::handle v, const char *name);
// Double parameter: the interpreter's float conversion and its TypeError.
VCORE_API double arg_double(nb::handle v);
// Exact-type parameters (subtypes refused); the _opt forms also take None.
VCORE_API nb::str arg_str(nb::handle v, const char *name);
VCORE_API nb::object arg_opt_str(nb::handle v, const char *name);
VCORE_API nb::list arg_list(nb::handle v, const char *name);
VCORE_API nb::dict arg_dict(nb::handle v, const char *name);
VCORE_API nb::object arg_opt_dict(nb::handle v, const char *name);
// Exactly True, False or None (the integers 0 and 1 refused, as "bool").
VCORE_API nb::object arg_opt_bool(nb::handle v, const char *name);

// ---------------------------------------------------------------- text forms
VCORE_API std::string_view utf8(nb::handle s);                    // a str's strict UTF-8, valid while it lives
VCORE_API std::string text_of(nb::handle s);                      // a str's text, lone surrogates kept
VCORE_API std::string str_of(nb::handle v);                       // str(v), as text_of
VCORE_API std::string fixed(double x, int decimals);              // f"{x:.{decimals}f}"
VCORE_API std::string format_obj(nb::handle v, const char *spec); // format(v, spec)

// ---------------------------------------------------------------- API keys
// API keys kept out of everything the package shows: log lines, and the
// errors it raises or lets through (mask.cpp). One masker for every module:
// one list of the forms in which a text may quote a key, one mask, one
// minimum length, one walk of an error.

// Notes that `owner` made a service or a session with `key`, so that the
// owner's masker masks that key too once the owner's attribute holds
// another. Kept while the owner lives. None, or a key shorter than
// KeyMasker::min_length, notes nothing.
VCORE_API void note_key(nb::handle owner, nb::handle key);

// How many times, since the process started, the forms of a key and the
// finders of an owner's keys were made: the tests hold the masker to making
// each once.
VCORE_API std::pair<size_t, size_t> key_work();

class VCORE_API KeyMasker {
public:
    // What stands in a text where a key stood.
    static constexpr std::string_view mask = keyscan::mask;
    // Shorter texts are no credential, and masking them would blank out
    // ordinary words.
    static constexpr Py_ssize_t min_length = 4;

    // A masker of no key: it changes nothing.
    KeyMasker() = default;
    // The keys noted for `owner` and `current`, its key as read now (a str,
    // or anything else by its str(); None adds nothing). A null `current`
    // is a key that could not be read: the masker then fails closed.
    KeyMasker(nb::handle owner, nb::handle current);
    // The same with `current` read as owner.<attr> now: any ordinary error
    // reading it (a missing attribute included) makes the masker fail
    // closed; any other error propagates.
    static KeyMasker of(nb::handle owner, PyObject *attr);

    bool masks_nothing() const { return !blind_ && !forms_; }
    // `t` with every form of every key replaced by the mask; when failing
    // closed, the mask alone.
    std::string text(std::string_view t) const;
    // str(v), so masked.
    std::string str_of(nb::handle v) const;
    // `exc` itself, every key masked inside it in place: its args, its own
    // fields and __slots__, its attributes and notes, along its cause and
    // context; containers it holds are replaced by masked copies, never
    // changed. Where a key sits that cannot be rewritten (an object hung on
    // the error, a read-only field, a text made elsewhere, two entries of a
    // map that would mask to one) or the masker fails closed, what refuse()
    // gives, to raise in its place. An error that holds no key comes back
    // untouched.
    nb::object error(nb::handle exc, std::string_view what) const;
    // The text of an error for a log line: str() of what error() gives (the
    // error masked in place, or what stands in for it), masked again.
    std::string error_text(nb::handle exc, std::string_view what) const;
    // What stands in for `exc` where a key in it cannot be masked (`why`):
    // for an ordinary error, refusal(what, why); an interrupt (any error
    // that is no Exception: KeyboardInterrupt, SystemExit, CancelledError)
    // keeps its type and identity, its chain cut and, should it still show
    // a key, what it holds itself dropped.
    nb::object refuse(nb::handle exc, std::string_view what, std::string_view why) const;
    // What stands in for an error whose key cannot be masked: RuntimeError
    // "the API key cannot be masked in the error of <what>: <why>", with no
    // cause and no context.
    static nb::object refusal(std::string_view what, std::string_view why);

    struct Forms; // mask.cpp

private:
    std::shared_ptr<const Forms> forms_; // none: no key to mask
    bool blind_ = false;
};

// ---------------------------------------------------------------- text buffer
// Growable byte buffer written through a raw pointer: the many small appends
// of a JSON text cost a bounds check each and nothing more.
class VCORE_API OutBuf {
public:
    OutBuf() = default;
    OutBuf(const OutBuf &) = delete;
    OutBuf &operator=(const OutBuf &) = delete;
    ~OutBuf() { std::free(b_); }

    // Room for n more bytes at the returned pointer; commit() the new end.
    char *room(size_t n) {
        if ((size_t) (e_ - p_) < n) grow(n);
        return p_;
    }
    void commit(char *end) { p_ = end; }
    void put(const char *s, size_t n) {
        std::memcpy(room(n), s, n);
        p_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put(char c) {
        *room(1) = c;
        ++p_;
    }
    void reserve(size_t n) { room(n); }
    size_t size() const { return (size_t) (p_ - b_); }
    void truncate(size_t n) { p_ = b_ + n; }
    std::string_view view() const { return {b_, size()}; }
    std::string str() const { return std::string(view()); }

private:
    char *b_ = nullptr, *p_ = nullptr, *e_ = nullptr;
    void grow(size_t n);
};

// ---------------------------------------------------------------- JSON
// Text of json.dumps(value, indent=2), byte for byte.
VCORE_API std::string json_dumps(nb::handle value);

// The member names of flat records (objects of scalar values) written at
// one nesting depth, each encoded once with the line break and indent that
// precede it, so a record costs one copy per member and its values.
// `depth` counts the containers around the members: 2 for records that are
// the items of a top-level list.
struct VCORE_API JsonRecordShape {
    JsonRecordShape() = default;
    JsonRecordShape(const std::vector<PyObject *> &names, size_t depth); // str names
    size_t depth = 0;
    std::vector<std::string> lines; // "\n" or ",\n", the indent, the quoted name, ": "
    // The lines again, each at the start of a LINE-byte slot (padded), so
    // that a line is copied as one fixed block; `fits` when all are shorter.
    static constexpr size_t LINE = 64;
    std::vector<char> slots;
    bool fits = false;
    size_t room = 0; // bytes a record may need, a value of a number's width after each line
};

// Incremental writer with the same layout, for callers that write their own
// records without building maps first.
class VCORE_API JsonWriter {
public:
    OutBuf out;

    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void key_obj(nb::handle k); // a map key as json.dumps converts it
    void value(nb::handle v);        // any JSON-able Python value
    void value_null() { item(); out.put("null", 4); }
    void value_bool(bool b) { item(); b ? out.put("true", 4) : out.put("false", 5); }
    void value_int(long long v);
    void value_double(double d);
    // Writes a str, int, float, bool or None (subclasses included) and
    // returns true; anything else is left unwritten and gives false. Runs
    // none of the host's code: subclasses are written as their base.
    bool scalar(nb::handle v);
    // A record whose members are shape's names with `values` (one per name;
    // they may be borrowed, as a record runs no code of the host), as an
    // object with those members. Gives false, having written nothing, when
    // a value is not a scalar.
    bool record(const JsonRecordShape &shape, PyObject *const *values);

    // A point to return to, so that a caller can drop what it wrote since
    // (for instance a record found to need another path half-way).
    struct Mark {
        size_t size, depth;
        char top;
        bool after_key;
    };
    Mark mark() const { return {out.size(), any_.size(), any_.empty() ? '0' : any_.back(), after_key_}; }
    void rollback(const Mark &m) {
        out.truncate(m.size);
        any_.resize(m.depth);
        if (!any_.empty()) any_.back() = m.top;
        after_key_ = m.after_key;
    }
private:
    std::string any_; // per open container: '1' once it holds an item
    std::vector<PyObject *> markers_; // containers being written (cycle check)
    bool after_key_ = false;
    void open(char c);
    void close(char c);
    void item() {
        if (after_key_) after_key_ = false;
        else if (!any_.empty()) next_line();
    }
    void next_line() { // ",\n" or "\n", then the indent of the open container
        size_t d = 2 * any_.size();
        char *o = out.room(d + 2);
        if (any_.back() == '1') *o++ = ',';
        else any_.back() = '1';
        *o++ = '\n';
        std::memset(o, ' ', d);
        out.commit(o + d);
    }
    void key_done() {
        out.put(": ", 2);
        after_key_ = true;
    }
};

// ---------------------------------------------------------------- files
// A file written whole through a temporary file in the same folder: the
// constructor creates the temporary file, write() appends to it, commit()
// renames it over `path`; a file never committed leaves no trace (the
// destructor removes the temporary file). So a long text can be written in
// pieces as it is made, and a failure half-way still never leaves a partial
// file. Raises OSError naming `path`; the system calls run with the
// interpreter's lock released.
class VCORE_API AtomicFile {
public:
    explicit AtomicFile(const std::string &path);
    // A path-like object (str, bytes or os.PathLike), converted as open()
    // converts it: os.fspath, then the file system encoding for a str.
    explicit AtomicFile(nb::handle path);
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile();
    void write(std::string_view data);
    void commit();

private:
    std::string path_, dir_, base_, tmp_;
    int fd_ = -1;
    void forget() noexcept;
    [[noreturn]] void fail(int err);
};

// Writes the file whole through a temporary file in the same folder and a
// rename, so a failed write never leaves a partial file behind. Raises
// OSError (naming `path`) on failure.
VCORE_API void write_file_atomic(const std::string &path, std::string_view data);
// The same for a path-like object (str, bytes or os.PathLike), converted as
// open() converts it: os.fspath, then the file system encoding for a str.
VCORE_API void write_file_atomic(nb::handle path, std::string_view data);

// ---------------------------------------------------------------- records
struct Field {
    const char *name;
    const char *annotation;
    enum Kind { Required, Value, Factory } kind = Required;
    nb::object dflt = nb::none(); // default value, or factory for Factory
    bool repr = true;
};
// A dataclass made by the host's `dataclasses`, placed in `module`.
VCORE_API nb::object make_record(const char *module, const char *name,
                       std::initializer_list<Field> fields,
                       nb::handle namespace_ = nb::handle());

// ---------------------------------------------------------------- enums
VCORE_API nb::object make_str_enum(const char *module, const char *name,
                         std::initializer_list<std::pair<const char *, const char *>> members);

// ---------------------------------------------------------------- logging
enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

// A module's logger as the module's functions find it: its global `logger`,
// looked up at every use (a caller may replace it).
class VCORE_API Logger {
public:
    Logger() = default;
    explicit Logger(PyObject *module_dict);
    bool enabled(int level) const;
    void log(int level, std::string_view msg) const; // text as made by text_of/str_of
    void log(int level, nb::handle msg) const;       // a str
    template <class M> void debug(const M &m) const { log(DEBUG, m); }
    template <class M> void info(const M &m) const { log(INFO, m); }
    template <class M> void warning(const M &m) const { log(WARNING, m); }
    template <class M> void error(const M &m) const { log(ERROR, m); }
    nb::object object() const;

    // Logs under another name while the scope lasts, and under the module's
    // own again when it ends, by an error too: a module's demonstration logs
    // under "__main__", as the module run as a program would.
    class Scope {
    public:
        Scope(Logger &lg, const char *name);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        Logger &lg_;
        PyObject *saved_; // owned
    };

private:
    PyObject *dict_ = nullptr;
};

// The logger of a module whose objects hold API keys. Every line leaves
// the module here, masked whole with the keys of the object that writes it
// (KeyMasker::text), so that no text a line quotes (an error, a job id or
// anything else a server sent) carries a key into a log. A line that is a
// literal alone quotes nothing and needs no owner; a line of an object
// that holds no key says so with `KeyMasker()`.
class VCORE_API KeyedLogger {
public:
    using Keys = KeyMasker (*)(nb::handle owner);
    KeyedLogger() = default;
    KeyedLogger(Logger log, Keys keys) : log_(log), keys_(keys) {}
    bool enabled(int level) const { return log_.enabled(level); }
    void log(int level, nb::handle owner, std::string_view msg) const { log_.log(level, keys_(owner).text(msg)); }
    void log(int level, const KeyMasker &keys, std::string_view msg) const { log_.log(level, keys.text(msg)); }
    template <size_t N> void log(int level, const char (&literal)[N]) const {
        log_.log(level, std::string_view(literal, N - 1));
    }
    void debug(nb::handle owner, std::string_view m) const { log(DEBUG, owner, m); }
    void info(nb::handle owner, std::string_view m) const { log(INFO, owner, m); }
    void warning(nb::handle owner, std::string_view m) const { log(WARNING, owner, m); }
    void error(nb::handle owner, std::string_view m) const { log(ERROR, owner, m); }
    void debug(const KeyMasker &keys, std::string_view m) const { log(DEBUG, keys, m); }
    void info(const KeyMasker &keys, std::string_view m) const { log(INFO, keys, m); }
    void warning(const KeyMasker &keys, std::string_view m) const { log(WARNING, keys, m); }
    void error(const KeyMasker &keys, std::string_view m) const { log(ERROR, keys, m); }
    template <size_t N> void debug(const char (&literal)[N]) const { log(DEBUG, literal); }
    template <size_t N> void info(const char (&literal)[N]) const { log(INFO, literal); }
    template <size_t N> void warning(const char (&literal)[N]) const { log(WARNING, literal); }
    template <size_t N> void error(const char (&literal)[N]) const { log(ERROR, literal); }
    // The logger underneath, for what logs under another name for a while
    // (Logger::Scope): its lines still leave through this one.
    Logger &plain() { return log_; }

private:
    Logger log_;
    Keys keys_ = nullptr;
};

// ---------------------------------------------------------------- imports
// `from module import name`: an absent name raises ImportError, as the
// statement does.
VCORE_API nb::object import_name(const char *module, const char *name);
// The same, binding each name in `m`.
VCORE_API void from_import(nb::module_ &m, const char *module, std::initializer_list<const char *> names);

// ---------------------------------------------------------------- module load
// Like NB_MODULE, but a failed load raises the real error rather than the
// binding library's ImportError wrapped around it, as a failing statement in
// a Python module would. The core is imported first (vantor._vantor_core),
// so that the binding library's own module set-up gives the core its state.
#define VANTOR_MODULE(name, variable)                                                            \
    extern "C" PyObject *PyInit_##name##_body(void);                                              \
    static int (*vantor_exec_##name)(PyObject *) = nullptr;                                       \
    static int vantor_exec_wrap_##name(PyObject *m) { return ::vcore::module_exec(vantor_exec_##name, m); } \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void) {                                          \
        return ::vcore::module_def(PyInit_##name##_body(), &vantor_exec_##name, &vantor_exec_wrap_##name); \
    }                                                                                             \
    static void vantor_body_##name(nb::module_ &);                                                \
    NB_MODULE(name##_body, variable) { ::vcore::module_body(variable, &vantor_body_##name); }      \
    static void vantor_body_##name(nb::module_ &variable)

// Helpers of VANTOR_MODULE: route the definition's exec slot through `wrap`
// (keeping the original in *inner); import the core, then run *inner, and
// put the error the body raised in place of the ImportError around it; run
// the body, noting the Python error it raises.
VCORE_API PyObject *module_def(PyObject *def, int (**inner)(PyObject *), int (*wrap)(PyObject *));
VCORE_API int module_exec(int (*inner)(PyObject *), PyObject *m);
VCORE_API void module_body(nb::module_ &m, void (*body)(nb::module_ &));

// ---------------------------------------------------------------- async for
class Co; // coro.hpp
// The asynchronous iterator of `async for x in obj`, with the interpreter's
// TypeErrors for objects that are not asynchronously iterable.
VCORE_API nb::object async_iter(nb::handle obj);
// One step of `async for`: the next item of `it`; at the end
// (StopAsyncIteration) `done` is set and the result is None. `done` must
// outlive the step (a local of the awaiting body).
VCORE_API Co async_next_item(nb::handle it, bool &done);

// ---------------------------------------------------------------- small Python forms
// `out[0], ..., out[n-1] = v`: the interpreter's TypeError for a value that is
// not iterable and its ValueErrors for too few or too many values.
VCORE_API void unpack(nb::handle v, nb::object *out, size_t n);

// While it lives, `exc` is the exception being handled, as inside an `except`
// block: whatever is raised meanwhile gets it as `__context__`, as the
// interpreter chains errors raised in a handler. For sync code only.
class Handling {
public:
    explicit Handling(nb::handle exc) noexcept : saved_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;
    ~Handling() {
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }

private:
    PyObject *saved_;
};

// ---------------------------------------------------------------- arrays
// numpy arrays read in place through numpy's own C API: the one way the
// modules read arrays (anything else that holds numbers is converted by
// numpy first). import_numpy() loads numpy's API table into the core, once
// for the process; a later call only checks that it is there. A module that
// reads arrays calls it when it loads.
VCORE_API void import_numpy();

// A numpy array's memory, seen in place. The view holds the array, not its
// memory: between opening it and its last use nothing may run Python code
// (a call into Python, an allocation), since code run meanwhile may resize
// the array and move its memory. Release first and open again after.
class VCORE_API ArrayView {
public:
    ArrayView() = default;
    ArrayView(const ArrayView &) = delete;
    ArrayView &operator=(const ArrayView &) = delete;
    ~ArrayView() { release(); }
    // A float64 array in native byte order, C-ordered and aligned; when
    // asked, writable and owning its memory (another owner's memory is not
    // this code's to write). False for anything else.
    bool open(nb::handle o, bool writable = false);
    // open(), or TypeError "{what} is not a C-ordered float64 array".
    void open_or_raise(nb::handle o, const char *what, bool writable = false);
    // Read-only, any strides, elements of any type in numview.hpp's Elem.
    // False for anything else.
    bool open_numeric(nb::handle o);
    void release() noexcept;
    bool ok() const { return obj_ != nullptr; }
    double *data() const { return (double *) data_; } // open() views only
    Py_ssize_t size() const { return size_; }
    int ndim() const { return ndim_; }
    Py_ssize_t dim(int i) const { return shape_[i]; }
    // Both open, with the same dimensions.
    bool same_shape(const ArrayView &o) const {
        if (!ok() || !o.ok() || ndim_ != o.ndim_) return false;
        for (int i = 0; i < ndim_; ++i)
            if (shape_[i] != o.shape_[i]) return false;
        return true;
    }
    // The open view as kernels take it.
    NumView nums() const { return {data_, ndim_, shape_, strides_, elem_}; }

private:
    PyObject *obj_ = nullptr; // held while open
    char *data_ = nullptr;
    int ndim_ = 0;
    const Py_ssize_t *shape_ = nullptr, *strides_ = nullptr;
    Py_ssize_t size_ = 0;
    Elem elem_ = Elem::F64;
    bool take(PyObject *o);
};

// A new C-ordered float64 array of those dimensions, its contents
// unspecified (numpy.empty's array).
VCORE_API nb::object new_f64_array(int ndim, const Py_ssize_t *dims);

// `obj.name += by` (by default 1), by the operands' own in-place addition.
VCORE_API void add_to(nb::handle obj, PyObject *name, nb::handle by);
VCORE_API void add_to(nb::handle obj, PyObject *name);
// The truth of `a == b` as containers test it (identical objects are equal).
inline bool equal(nb::handle a, nb::handle b) { return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0; }
// len(v).
inline Py_ssize_t length(nb::handle v) { return check(PyObject_Size(v.ptr())); }

// An object kept for the process (released never, so nothing is torn down
// after the interpreter): the one way the core and the modules keep one,
// always of an object made checked (own(), pyint(), an import, ...).
inline PyObject *keep(nb::object o) { return o.release().ptr(); }

// ---------------------------------------------------------------- misc
// time.time() itself, looked up on the time module when called (a caller
// may replace it, as for Python code that calls time.time()).
VCORE_API double time_time();
VCORE_API nb::object import_attr(const char *module, const char *attr);

} // namespace vcore
