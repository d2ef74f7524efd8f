// IonQ execution through Cirq: `CirqIonQBackend` translates the package's
// circuits into Cirq circuits, runs them through cirq-ionq and turns what
// comes back into execution results.
//
// Cirq and cirq-ionq are imported when used, every time, and their names
// read off the modules then, so that a replaced `cirq_ionq.Service` (or a
// missing package) shows at the next call.
#include "common/classdef.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using vcore::check;
using vcore::Co;
using vcore::getattr;
using vcore::own;
using vcore::pystr;
using vcore::setattr;
using vcore::truthy;

// Module state, made at load and kept for the process.
struct State {
    // The module's namespace dict, set at load. global() reads names from it at every call, so
    // replacing an entry takes effect at the next call.
    PyObject *dict;
    vcore::Logger log;
    // Each tuple names every argument of its call, in the order the handles are passed. For
    // example, kw_result pairs with {counts, probs, total, meta} in make_result.
    PyObject *kw_result;  // ExecutionResult's keywords, in field order
    PyObject *kw_caps;    // BackendCapabilities' keywords, in field order
    PyObject *kw_job;     // create_job's keywords
    PyObject *kw_api_key; // ("api_key",)
};
// Zero-initialised until the module body fills it in at load.
State S;

vcore::Logger &log() { return S.log; }
nb::object global(PyObject *name) { return vcore::global(S.dict, name); }

// `import <name>`, through the import statement's own hook.
nb::object import_module(PyObject *name) { return own(PyImport_Import(name)); }
nb::object import_cirq() { return import_module(VANTOR_ID(cirq)); }

// getattr(o, name) when o has it; no object when reading raises
// AttributeError (any other error propagates), as hasattr() decides.
nb::object attr_if_any(nb::handle o, PyObject *name) {
    PyObject *v = nullptr;
    // The call gives -1 on an error, which check raises; 0 with no object when the attribute is
    // missing; and 1 when it was found. Callers test is_valid().
    check(PyObject_GetOptionalAttr(o.ptr(), name, &v));
    return nb::steal(v);
}

// Uses Python ==, so a type's own __eq__ decides, and the truth of its result is what counts.
bool equals(nb::handle a, nb::handle b) { return truthy(own(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }

// m["result"] when the map has that key, else None.
nb::object result_entry(nb::handle m) {
    // Uses `in`, so any container with __contains__ and __getitem__ will do.
    if (!check(PySequence_Contains(m.ptr(), VANTOR_ID(result)))) return nb::none();
    return own(PyObject_GetItem(m.ptr(), VANTOR_ID(result)));
}

nb::object call_kw(nb::handle fn, std::initializer_list<nb::handle> args, PyObject *kwnames) {
    // Every argument goes as a keyword: nargs is 0 and kwnames must name all of them. There are at
    // most eight slots; the longest call here, BackendCapabilities, passes exactly eight.
    PyObject *a[8];
    size_t n = 0;
    for (nb::handle h : args) a[n++] = h.ptr();
    return own(PyObject_Vectorcall(fn.ptr(), a, 0, kwnames));
}

// The text of an error, with the backend's API key masked wherever it
// occurs, for messages this module writes. Texts shorter than 8 characters
// are no credential and would mask ordinary words.
std::string error_text(nb::handle self, nb::handle exc) {
    std::string text = vcore::str_of(exc);
    PyObject *k = nullptr;
    // A failure while reading api_key is dropped, leaving the text unmasked rather than raising
    // while an error message is being built.
    if (PyObject_GetOptionalAttr(self.ptr(), VANTOR_ID(api_key), &k) < 0) vcore::clear_ordinary_error();
    nb::object key = nb::steal(k);
    if (!key.is_valid() || !PyUnicode_Check(key.ptr())) return text;
    std::string ks = vcore::text_of(key);
    if (ks.size() < 8) return text;
    // The search resumes 10 characters on, the length of "<redacted>", so it never looks inside a
    // replacement it has just made. For example, the key "abcdefgh12" in "x abcdefgh12 y" gives "x
    // <redacted> y".
    for (size_t at = text.find(ks); at != std::string::npos; at = text.find(ks, at + 10))
        text.replace(at, ks.size(), "<redacted>");
    return text;
}

// Raises a new `type(msg)` in place of `context`, chained to it as a raise
// inside an except clause would be.
[[noreturn]] void raise_instead(PyObject *type, const std::string &msg, nb::handle context) {
    nb::object text = pystr(msg);
    nb::object exc = own(PyObject_CallOneArg(type, text.ptr()));
    // PyException_SetContext takes over a reference, hence the new one. The result is __context__
    // set as an implicit chain, not __cause__.
    PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    vcore::reraise(exc);
}

// ------------------------------------------------------------------ kernels
// Plain C++ on plain data: no Python object inside, so nothing can run in
// the middle of them.
namespace kern {

// check_job_status's answer for a lower-cased status text. A deleted job is
// over, and no result will come: it is a failure, not a job still waiting.
const char *status_word(std::string_view s) {
    // Checked in order, so a text with both a success word and a failure word counts as completed.
    // For example, "job failed" gives "failed", and "queued" gives "submitted".
    auto has = [&](std::string_view w) { return s.find(w) != std::string_view::npos; };
    if (has("complete") || has("success")) return "completed";
    if (has("fail") || has("error") || has("cancel") || has("deleted")) return "failed";
    if (has("running")) return "running";
    return "submitted";
}

// A 2-D grid of integers, as a buffer lays it out.
struct Grid {
    // Element (r, c) is at base + r*s0 + c*s1. Strides come from the buffer and may be any byte
    // offsets.
    const char *base;
    Py_ssize_t rows, cols, s0, s1; // strides in bytes
};

// Distinct rows in first-seen order, with their counts.
struct Tally {
    // Packed and text keys are never mixed in one tally: a failed bit pass clears what it counted
    // before the text pass starts.
    bool packed = true;             // rows of 0/1 in at most 64 columns: keys are bit patterns
    std::vector<uint64_t> bits;     // packed: first column in the highest bit
    std::vector<std::string> texts; // otherwise: the row's values in decimal, concatenated
    std::vector<long long> counts;
};

// Read through memcpy because the buffer's strides may leave elements unaligned.
template <class T> T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Open addressing from a bit pattern to its first-seen position.
class BitIndex {
public:
    // The capacity is a power of two, at least 16 and at least twice `expected`; shift_ keeps the
    // top lg bits of the hash. For example, expected 100 gives cap 256, lg 8 and shift 56.
    explicit BitIndex(size_t expected) {
        size_t cap = 16;
        int lg = 4;
        while (cap < 2 * expected) cap <<= 1, ++lg;
        slots_.assign(cap, 0);
        mask_ = cap - 1;
        shift_ = 64 - lg;
    }
    // The slot of `key`: 0 when new (the caller stores position + 1 there).
    uint32_t *find(uint64_t key, const std::vector<uint64_t> &keys) {
        // Multiplicative hashing on the top bits, then linear probing. A slot stores position + 1,
        // so 0 means empty. The loop ends because expected bounds the number of distinct keys,
        // keeping the table at most half full.
        size_t h = (size_t) ((key * 0x9E3779B97F4A7C15ULL) >> shift_);
        for (;; h = (h + 1) & mask_) {
            uint32_t s = slots_[h];
            if (s == 0 || keys[s - 1] == key) return &slots_[h];
        }
    }

private:
    std::vector<uint32_t> slots_;
    size_t mask_;
    int shift_;
};

// Counts rows of 0/1 values as bit patterns; false (and nothing counted) as
// soon as a value is neither 0 nor 1 or there are too many columns.
template <class T> bool tally_bits(const Grid &g, Tally &t) {
    // Packed keys fit 64 columns at most. Positions are stored as uint32 values plus one, which
    // bounds the row count.
    if (g.cols > 64 || g.rows >= (Py_ssize_t) UINT32_MAX) return false;
    size_t expected = (size_t) g.rows;
    // There are never more distinct patterns than 2^cols. For example, 3 columns over 1000 rows
    // gives expected 8 and so 16 slots.
    if (g.cols < 40 && ((size_t) 1 << g.cols) < expected) expected = (size_t) 1 << g.cols;
    BitIndex index(expected);
    t.packed = true;
    for (Py_ssize_t r = 0; r < g.rows; ++r) {
        const char *row = g.base + r * g.s0;
        uint64_t key = 0, bad = 0;
        for (Py_ssize_t c = 0; c < g.cols; ++c) {
            uint64_t u = (uint64_t) load<T>(row + c * g.s1);
            // The cast sign-extends signed values, and any value above 1 also leaves bits after
            // the shift. Either way the row is refused.
            bad |= u >> 1; // a negative value sets the high bits too
            // The first column ends in the highest used bit. For example, the row [1, 0, 1] gives
            // key 0b101 = 5.
            key = (key << 1) | (u & 1);
        }
        if (bad) {
            // What was counted so far is discarded, so the text pass starts from an empty tally.
            t.bits.clear();
            t.counts.clear();
            return false;
        }
        uint32_t *slot = index.find(key, t.bits);
        if (*slot) {
            ++t.counts[*slot - 1];
        } else {
            t.bits.push_back(key);
            t.counts.push_back(1);
            *slot = (uint32_t) t.bits.size();
        }
    }
    return true;
}

// Counts rows of any integers by their decimal text.
template <class T> void tally_digits(const Grid &g, Tally &t) {
    t.packed = false;
    std::unordered_map<std::string, size_t> index;
    std::string key;
    // 24 characters hold any 64-bit integer in decimal, sign included.
    char buf[24];
    for (Py_ssize_t r = 0; r < g.rows; ++r) {
        const char *row = g.base + r * g.s0;
        key.clear();
        for (Py_ssize_t c = 0; c < g.cols; ++c) {
            auto res = std::to_chars(buf, buf + sizeof buf, load<T>(row + c * g.s1));
            // Values are concatenated with no separator, as tally_python builds its keys, so both
            // paths give the same texts. For example, the row [2, -1] gives "2-1".
            key.append(buf, res.ptr);
        }
        // A new key is stored with the next position; a key seen before only bumps its count.
        auto [it, fresh] = index.try_emplace(key, t.texts.size());
        if (fresh) {
            t.texts.push_back(key);
            t.counts.push_back(1);
        } else {
            ++t.counts[it->second];
        }
    }
}

template <class T> void tally(const Grid &g, Tally &t) {
    // The bit pass is tried first; only when it refuses does the text pass run.
    if (!tally_bits<T>(g, t)) tally_digits<T>(g, t);
}

// The rows of a grid of `code` (a struct format letter) elements; false
// for element types counted elsewhere.
bool tally_grid(const Grid &g, char code, int size, Tally &t) {
    switch (code) {
        case '?':
        // '?' (bool) and 'B' are both read as uint8. Types are chosen by the format letter
        // together with the item size, so a letter whose size differs falls through to false.
        case 'B': if (size == 1) return tally<uint8_t>(g, t), true; break;
        case 'b': if (size == 1) return tally<int8_t>(g, t), true; break;
        case 'h': if (size == 2) return tally<int16_t>(g, t), true; break;
        case 'H': if (size == 2) return tally<uint16_t>(g, t), true; break;
        case 'i':
        case 'l':
        case 'q':
            if (size == 4) return tally<int32_t>(g, t), true;
            if (size == 8) return tally<int64_t>(g, t), true;
            break;
        case 'I':
        case 'L':
        case 'Q':
            if (size == 4) return tally<uint32_t>(g, t), true;
            if (size == 8) return tally<uint64_t>(g, t), true;
            break;
        // Float and other codes are left to the general path.
        default: break;
    }
    return false;
}

// `key` as `width` characters of 0 and 1, most significant first (more when
// the value needs them; at least one).
void write_bits(char *out, uint64_t key, Py_ssize_t width) {
    // Exactly `width` characters, from bit width-1 down to bit 0; every caller keeps width at 64
    // or below. For example, key 5 with width 4 gives "0101".
    for (Py_ssize_t j = 0; j < width; ++j) out[j] = (char) ('0' + ((key >> (width - 1 - j)) & 1));
}

// __builtin_clzll is undefined for 0, hence the separate case.
int bit_length(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

} // namespace kern

// ------------------------------------------------------------------ result conversion

// An ASCII str of n characters, written by fill(char *).
template <class F> nb::object ascii_str(Py_ssize_t n, F &&fill) {
    // A compact ASCII str of length n whose one-byte buffer `fill` must write completely with
    // characters below 128.
    nb::object s = own(PyUnicode_New(n, 127));
    fill((char *) PyUnicode_1BYTE_DATA(s.ptr()));
    return s;
}

// count / total as the interpreter's true division gives it.
nb::object share_of(long long count, nb::handle total) {
    int overflow = 0;
    // total must be an int; a conversion error is raised, and overflow sends the division to the
    // general path.
    long long t = PyLong_AsLongLongAndOverflow(total.ptr(), &overflow);
    if (t == -1 && PyErr_Occurred()) vcore::raise_current();
    const long long exact = 1LL << 53; // both exact as doubles: one correctly rounded division
    // When both values are below 2^53 they are exact doubles, and one IEEE division gives the same
    // correctly rounded result as Python's int / int. A zero total takes the general path and
    // raises ZeroDivisionError there. For example, 3 / 1000 gives 0.003.
    if (!overflow && t != 0 && t > -exact && t < exact && count < exact)
        return vcore::pyfloat((double) count / (double) t);
    nb::object c = vcore::pyint(count);
    return own(PyNumber_TrueDivide(c.ptr(), total.ptr()));
}



// The maps of a tally: counts and probabilities, keys in first-seen order.
void emit(const kern::Tally &t, Py_ssize_t cols, nb::handle total, nb::handle counts, nb::handle probs) {
    // Most rows of a wide register are seen a few times at most: the
    // probabilities of small counts are made once.
    constexpr long long kShared = 64;
    // Indexed by count and filled lazily. For example, 500 rows each seen once share one float
    // object for 1 / total.
    nb::object shared[kShared];
    size_t n = t.counts.size();
    for (size_t i = 0; i < n; ++i) {
        nb::object key;
        if (t.packed) {
            uint64_t bits = t.bits[i];
            key = ascii_str(cols, [&](char *o) { kern::write_bits(o, bits, cols); });
        } else {
            const std::string &text = t.texts[i];
            key = ascii_str((Py_ssize_t) text.size(), [&](char *o) { std::memcpy(o, text.data(), text.size()); });
        }
        long long c = t.counts[i];
        nb::object p;
        if (c < kShared) {
            if (!shared[c].is_valid()) shared[c] = share_of(c, total);
            p = shared[c];
        } else {
            p = share_of(c, total);
        }
        nb::object count = vcore::pyint(c);
        // Keys are distinct within a tally, so each set adds a new entry, in first-seen order.
        check(PyDict_SetItem(counts.ptr(), key.ptr(), count.ptr()));
        check(PyDict_SetItem(probs.ptr(), key.ptr(), p.ptr()));
    }
}

// Counts the rows of an exact ndarray of integers or booleans in C++; false
// when its layout or element type is for the general path.
bool tally_array(nb::handle arr, kern::Tally &t, Py_ssize_t &cols) {
    Py_buffer view;
    // PyBUF_RECORDS_RO asks for strides and the format. Objects that cannot give such a view are
    // quietly sent to the general path.
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_RECORDS_RO) < 0) {
        vcore::clear_ordinary_error();
        return false;
    }
    // Releases the view on every return below, the refusals included.
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.ndim != 2 || !view.format) return false;
    const char *f = view.format;
    // Native '@', standard '=' and little-endian '<' on a little-endian host all mean plain native
    // values here. Anything else, '>' for instance, is refused. Sizes are checked through itemsize
    // anyway.
    if (*f == '@' || *f == '=' || (*f == '<' && PY_LITTLE_ENDIAN)) ++f;
    // Only a single format letter is taken, so struct-like or multi-code formats go to the general
    // path.
    if (!f[0] || f[1]) return false;
    kern::Grid g{(const char *) view.buf, view.shape[0], view.shape[1], view.strides[0], view.strides[1]};
    // Set before tally_grid decides; callers use it only when the tally succeeds.
    cols = g.cols;
    return kern::tally_grid(g, f[0], (int) view.itemsize, t);
}

// The digits of int(v), appended.
void append_int_text(std::string &out, nb::handle v) {
    // Python's int(), so 1.0 gives "1" and True gives "1".
    nb::object i = own(PyNumber_Long(v.ptr()));
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) vcore::raise_current();
    // Values beyond 64 bits fall back to the interpreter's own decimal text.
    if (overflow) {
        out += vcore::str_of(i);
        return;
    }
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, res.ptr);
}

// Counts the rows of any array-like as the interpreter iterates it.
void tally_python(nb::handle data, nb::handle total, nb::handle counts, nb::handle probs) {
    nb::object rows = own(PyObject_GetIter(data.ptr()));
    std::string key;
    // PyIter_Next gives null both at the end and on an error, so each loop is followed by an error
    // check.
    while (PyObject *r = PyIter_Next(rows.ptr())) {
        nb::object row = nb::steal(r);
        nb::object values = own(PyObject_GetIter(row.ptr()));
        key.clear();
        while (PyObject *v = PyIter_Next(values.ptr())) {
            nb::object value = nb::steal(v);
            append_int_text(key, value);
        }
        if (PyErr_Occurred()) vcore::raise_current();
        nb::object text = vcore::str_from_text(key);
        PyObject *old = nullptr;
        check(PyDict_GetItemRef(counts.ptr(), text.ptr(), &old));
        // Read, add one, write back: each distinct row text keeps its first-seen position in the
        // dict.
        long long n = old ? PyLong_AsLongLong(old) + 1 : 1;
        Py_XDECREF(old);
        nb::object c = vcore::pyint(n);
        check(PyDict_SetItem(counts.ptr(), text.ptr(), c.ptr()));
    }
    if (PyErr_Occurred()) vcore::raise_current();
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // Probabilities are made only after all counts are final, in the dict's insertion order, each
    // dividing a count by the shot total and not by the row count.
    while (PyDict_Next(counts.ptr(), &pos, &k, &v)) {
        nb::object p = own(PyNumber_TrueDivide(v, total.ptr()));
        check(PyDict_SetItem(probs.ptr(), k, p.ptr()));
    }
}

nb::object metadata_of(nb::handle self) {
    nb::object target = getattr(self, VANTOR_ID(target));
    nb::object noise = getattr(self, VANTOR_ID(noise_model));
    nb::dict d;
    d["backend"] = "cirq_ionq";
    d["target"] = target;
    d["noise_model"] = noise;
    return d;
}

nb::object make_result(nb::handle self, nb::handle counts, nb::handle probs, nb::handle total) {
    nb::object meta = metadata_of(self);
    // ExecutionResult is looked up in the namespace on each call and given every value by keyword.
    return call_kw(global(VANTOR_ID(ExecutionResult)), {counts, probs, total, meta}, S.kw_result);
}

// Outcome keys given as integers (cirq-ionq's results: qubit 0 the most
// significant bit) become bit strings of the circuit's width; other keys
// stay as they are.
struct KeyWidth {
    nb::handle self_result, circuit;
    long long width = -1;
    // Computed once per result and only when the first integer key appears: the circuit's
    // n_qubits, else result.num_qubits() if callable, else 0. A negative width is clamped to 0.
    long long get() {
        if (width >= 0) return width;
        nb::object w;
        if (!circuit.is_none()) w = getattr(circuit, VANTOR_ID(n_qubits));
        else if (nb::object f = attr_if_any(self_result, VANTOR_ID(num_qubits)); f.is_valid() && PyCallable_Check(f.ptr()))
            w = own(PyObject_CallNoArgs(f.ptr()));
        width = w.is_valid() ? vcore::arg_ll(w, "n_qubits") : 0;
        if (width < 0) width = 0;
        return width;
    }
};

nb::object outcome_key(nb::handle k, KeyWidth &width) {
    // Strings and objects without __index__ are returned as the very same object, which
    // read_reported relies on to tell whether anything was rekeyed.
    if (PyUnicode_Check(k.ptr()) || !PyIndex_Check(k.ptr())) return nb::borrow(k);
    nb::object i = own(PyNumber_Index(k.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) vcore::raise_current();
    if (overflow < 0 || v < 0) vcore::raise(PyExc_ValueError, "negative measurement outcome: " + vcore::str_of(i));
    long long w = width.get();
    // Values beyond 64 bits or widths above 64 go through Python's format(), as write_bits takes
    // at most 64.
    if (overflow || w > 64) { // format(i, "0{w}b")
        std::string spec = "0" + std::to_string(w) + "b";
        nb::object s = pystr(spec);
        return own(PyObject_Format(i.ptr(), s.ptr()));
    }
    // At least the width, more when the value needs it, and never empty. For example, 5 with width
    // 4 gives "0101"; 5 with width 2 gives "101"; 0 with width 0 gives "0".
    Py_ssize_t n = std::max<Py_ssize_t>({(Py_ssize_t) w, kern::bit_length((uint64_t) v), 1});
    return ascii_str(n, [&](char *o) { kern::write_bits(o, (uint64_t) v, n); });
}

// (key, value) of one item of items().
std::pair<nb::object, nb::object> pair_of(nb::handle item) {
    // An exact 2-tuple, the usual shape of items(), skips the general iteration.
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1))};
    PyObject *it = PyObject_GetIter(item.ptr());
    if (!it) {
        // Only a TypeError is replaced, by the message the interpreter's own unpacking gives;
        // other errors from iter() propagate.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) vcore::raise_current();
        PyErr_Clear();
        vcore::raise(PyExc_TypeError, "cannot unpack non-iterable " + vcore::py_type_name(item) + " object");
    }
    nb::object iter = nb::steal(it);
    nb::object t = own(PySequence_Tuple(iter.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    // The wording follows the interpreter's messages for a == b unpacking.
    if (n > 2) vcore::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) vcore::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(t.ptr(), 1))};
}

// A result that reports probabilities (cirq-ionq's simulator results, keyed
// by integers) or counts (its hardware results, which have no
// probabilities): the maps, or no object after a warning when it cannot be
// read.
nb::object read_reported(nb::handle self, nb::handle result, nb::handle method, nb::handle total,
                         nb::handle circuit, bool probabilities) {
    try {
        // The whole body, make_result included, is inside the try, so any ordinary error here ends
        // in the warning below.
        nb::object reported = own(PyObject_CallNoArgs(method.ptr()));
        nb::object items = own(PyObject_GetIter(vcore::call_method(reported, VANTOR_ID(items)).ptr()));
        KeyWidth width{result, circuit};
        nb::dict counts, probs;
        bool rekeyed = false;
        while (PyObject *x = PyIter_Next(items.ptr())) {
            nb::object item = nb::steal(x);
            auto [k, v] = pair_of(item);
            nb::object key = outcome_key(k, width);
            // Set when any key was rewritten, because then the reported map no longer has the keys
            // the result uses.
            rekeyed |= !key.is(k);
            if (probabilities) {
                nb::object product = own(PyNumber_Multiply(v.ptr(), total.ptr()));
                // A count is int(p * total), truncated. For example, p 0.25 with 1000 shots gives
                // 250.
                nb::object c = own(PyNumber_Long(product.ptr()));
                check(PyDict_SetItem(counts.ptr(), key.ptr(), c.ptr()));
                check(PyDict_SetItem(probs.ptr(), key.ptr(), v.ptr()));
            } else {
                check(PyDict_SetItem(counts.ptr(), key.ptr(), v.ptr()));
                // Counts are passed through as reported, and each probability is count / total.
                nb::object p = own(PyNumber_TrueDivide(v.ptr(), total.ptr()));
                check(PyDict_SetItem(probs.ptr(), key.ptr(), p.ptr()));
            }
        }
        if (PyErr_Occurred()) vcore::raise_current();
        // A text-keyed probability map is handed on as the very map.
        nb::object p = probabilities && !rekeyed ? reported : nb::object(probs);
        return make_result(self, counts, p, total);
    } catch (nb::python_error &e) {
        // Cancellation and other non-ordinary exceptions propagate; ordinary ones are logged with
        // the key masked.
        if (!vcore::is_error(e)) throw;
        if (log().enabled(vcore::WARNING))
            log().warning(std::string(probabilities ? "Could not call probabilities() method: "
                                                    : "Could not call counts() method: ") +
                          error_text(self, e.value()));
    }
    // No object tells convert_result that the result could not be read; data is then still None,
    // and it takes the uniform fallback.
    return nb::object();
}

// Every bit string of the circuit, in ascending order, with an equal share
// of the shots. 2^n entries: wider circuits are refused rather than
// enumerated.
constexpr long long kMaxUniformQubits = 20;

nb::object uniform(nb::handle self, nb::handle result, nb::handle total, nb::handle circuit) {
    // The warning is logged before the qubit count is checked, so even a refused fallback leaves
    // it.
    if (log().enabled(vcore::WARNING))
        log().warning("Unexpected result format: " + vcore::str_of((PyObject *) Py_TYPE(result.ptr())) +
                      ", using uniform distribution fallback");
    nb::object n_obj = getattr(circuit, VANTOR_ID(n_qubits));
    // Only ints, bool included, are taken; objects with just __index__ are refused.
    if (!PyLong_Check(n_obj.ptr()))
        vcore::raise(PyExc_TypeError, "'" + vcore::py_type_name(n_obj) + "' object cannot be interpreted as an integer");
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(n_obj.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) vcore::raise_current();
    if (overflow < 0 || n < 0) vcore::raise(PyExc_ValueError, "n_qubits must not be negative, got " + vcore::str_of(n_obj));
    if (overflow || n > kMaxUniformQubits)
        vcore::raise(PyExc_ValueError, "Uniform fallback refused: " + vcore::str_of(n_obj) +
                                           " qubits would give 2**" + vcore::str_of(n_obj) +
                                           " outcomes (at most " + std::to_string(kMaxUniformQubits) + " qubits)");
    long long m = 1LL << n;
    nb::object size = vcore::pyint(m);
    // share = total // 2^n and prob = share / total. For example, 2 qubits and 1000 shots give 250
    // and 0.25; 10 qubits give 0 and 0.0. A zero total raises in the division below.
    nb::object share = own(PyNumber_FloorDivide(total.ptr(), size.ptr()));
    nb::object prob = own(PyNumber_TrueDivide(share.ptr(), total.ptr()));
    nb::dict counts, probs;
    // Zero qubits still give one entry, "0", since m is then 1.
    Py_ssize_t width = n ? (Py_ssize_t) n : 1;
    for (long long i = 0; i < m; ++i) {
        nb::object key = ascii_str(width, [&](char *o) { kern::write_bits(o, (uint64_t) i, width); });
        check(PyDict_SetItem(counts.ptr(), key.ptr(), share.ptr()));
        check(PyDict_SetItem(probs.ptr(), key.ptr(), prob.ptr()));
    }
    return make_result(self, counts, probs, total);
}

nb::object convert_result(nb::handle self, nb::handle result, nb::handle total_arg, nb::handle circuit) {
    // total is checked as an int before anything else is read from the result.
    nb::object total = vcore::arg_int(total_arg, "total_shots");
    nb::object data = nb::none();
    // Tried in this order, each only when the one before is absent: measurement_dict,
    // measurements, data, then a plain dict. Within measurement_dict, probabilities() is
    // preferred; counts() is looked at only when there is no probabilities attribute at all.
    if (nb::object md = attr_if_any(result, VANTOR_ID(measurement_dict)); md.is_valid()) {
        if (PyDict_Check(md.ptr()) && check(PySequence_Contains(md.ptr(), VANTOR_ID(result)))) {
            data = own(PyObject_GetItem(md.ptr(), VANTOR_ID(result)));
        } else if (nb::object p = attr_if_any(result, VANTOR_ID(probabilities)); p.is_valid()) {
            if (PyCallable_Check(p.ptr()))
                if (nb::object r = read_reported(self, result, p, total, circuit, true); r.is_valid()) return r;
        } else if (nb::object c = attr_if_any(result, VANTOR_ID(counts)); c.is_valid() && PyCallable_Check(c.ptr())) {
            if (nb::object r = read_reported(self, result, c, total, circuit, false); r.is_valid()) return r;
        }
    } else if (nb::object m = attr_if_any(result, VANTOR_ID(measurements)); m.is_valid()) {
        // A dict gives its "result" entry or None; anything else is taken as the data itself.
        data = PyDict_Check(m.ptr()) ? result_entry(m) : m;
    } else if (nb::object d = attr_if_any(result, VANTOR_ID(data)); d.is_valid()) {
        // data.get("result"), so a missing entry gives None and the uniform fallback.
        data = vcore::call_method(d, VANTOR_ID(get), {VANTOR_ID(result)});
    } else if (PyDict_Check(result.ptr())) {
        data = result_entry(result);
    }
    // Reached when nothing held data, and also after read_reported could not read a reported map.
    if (data.is_none()) return uniform(self, result, total, circuit);

    // np comes from the namespace at each call; anything that is not an ndarray is converted
    // first.
    nb::object np = global(VANTOR_ID(np));
    nb::object ndarray = getattr(np, VANTOR_ID(ndarray));
    if (!check(PyObject_IsInstance(data.ptr(), ndarray.ptr())))
        data = own(PyObject_CallOneArg(getattr(np, VANTOR_ID(array)).ptr(), data.ptr()));
    // Subclasses iterate their own way: only exact arrays take the kernel.
    kern::Tally t;
    Py_ssize_t cols = 0;
    // Only exact ndarrays are offered to the C++ kernel, and it can still decline: a float dtype,
    // a non-2-D shape or a foreign byte order goes to the Python path. For example,
    // [[0,1],[0,1],[1,0]] with 1000 shots gives counts {"01": 2, "10": 1} and probabilities 0.002
    // and 0.001.
    if (Py_TYPE(data.ptr()) == (PyTypeObject *) ndarray.ptr() && tally_array(data, t, cols)) {
        nb::dict counts, probs;
        emit(t, cols, total, counts, probs);
        return make_result(self, counts, probs, total);
    }
    nb::dict counts, probs;
    tally_python(data, total, counts, probs);
    return make_result(self, counts, probs, total);
}

// ------------------------------------------------------------------ translation

extern vcore::Method m_initialize, m_to_cirq, m_gate_to_cirq, m_convert_result, m_get_version, m_backend_type;

// Cirq's counterpart of each gate type, in the order they are tried.
struct GateRow {
    PyObject *member;
    PyObject *cirq_name; // null: MEASURE, no operation
    bool rotation;       // cirq_name(angle) makes the gate
};

// Built on first use. Rows are tried in this order, and the first GateType member equal to the
// gate's type decides.
std::vector<GateRow> &gate_rows() {
    static std::vector<GateRow> rows = {
        {VANTOR_ID(MEASURE), nullptr, false}, {VANTOR_ID(HADAMARD), VANTOR_ID(H), false},
        {VANTOR_ID(PAULI_X), VANTOR_ID(X), false}, {VANTOR_ID(PAULI_Y), VANTOR_ID(Y), false},
        {VANTOR_ID(PAULI_Z), VANTOR_ID(Z), false}, {VANTOR_ID(S), VANTOR_ID(S), false},
        {VANTOR_ID(T), VANTOR_ID(T), false},       {VANTOR_ID(RX), VANTOR_ID(rx), true},
        {VANTOR_ID(RY), VANTOR_ID(ry), true},      {VANTOR_ID(RZ), VANTOR_ID(rz), true},
        {VANTOR_ID(CNOT), VANTOR_ID(CNOT), false}, {VANTOR_ID(CZ), VANTOR_ID(CZ), false},
        {VANTOR_ID(SWAP), VANTOR_ID(SWAP), false}};
    return rows;
}

nb::object gate_to_cirq(nb::handle self, nb::handle gate, nb::handle qubits_arg) {
    (void) self;
    // The qubits must be a list, and cirq is imported even for a measurement.
    nb::list qubits = vcore::arg_list(qubits_arg, "qubits");
    nb::object cirq = import_cirq();
    // Operands first, for every gate: a bad index fails even a measurement.
    nb::list operands;
    nb::object indices = own(PyObject_GetIter(getattr(gate, VANTOR_ID(qubits)).ptr()));
    while (PyObject *i = PyIter_Next(indices.ptr())) {
        nb::object index = nb::steal(i);
        // Python indexing: an index out of range raises IndexError, and a negative one counts from
        // the end.
        operands.append(own(PyObject_GetItem(qubits.ptr(), index.ptr())));
    }
    if (PyErr_Occurred()) vcore::raise_current();
    nb::object type = getattr(gate, VANTOR_ID(gate_type));
    nb::object gate_types = global(VANTOR_ID(GateType));
    for (const GateRow &row : gate_rows()) {
        if (!equals(type, getattr(gate_types, row.member))) continue;
        if (!row.cirq_name) return nb::none();
        nb::object g = getattr(cirq, row.cirq_name);
        if (row.rotation) {
            // A rotation reads parameters["angle"], so a missing angle raises KeyError.
            // cirq.rx(angle) makes the gate, which is then applied to the operands.
            nb::object angle = own(PyObject_GetItem(getattr(gate, VANTOR_ID(parameters)).ptr(), VANTOR_ID(angle)));
            g = own(PyObject_CallOneArg(g.ptr(), angle.ptr()));
        }
        nb::object args = own(PyList_AsTuple(operands.ptr()));
        // Applied as g(*operands). For example, CNOT on indices [0, 1] gives cirq.CNOT(q0, q1).
        return own(PyObject_Call(g.ptr(), args.ptr(), nullptr));
    }
    // An unsupported type gives a warning and None, so convert_to_cirq skips it instead of
    // failing.
    if (log().enabled(vcore::WARNING)) log().warning("Unsupported gate type: " + vcore::str_of(type));
    return nb::none();
}

nb::object line_qubits(nb::handle cirq, nb::handle circuit) {
    nb::object n = getattr(circuit, VANTOR_ID(n_qubits));
    // cirq.LineQubit.range(n_qubits).
    return vcore::call_method(getattr(cirq, VANTOR_ID(LineQubit)), VANTOR_ID(range), {n});
}

nb::object convert_to_cirq(nb::handle self, nb::handle circuit) {
    nb::object cirq = import_cirq();
    // One qubit list is made and shared by every gate of the circuit.
    nb::object qubits = line_qubits(cirq, circuit);
    nb::object out = own(PyObject_CallNoArgs(getattr(cirq, VANTOR_ID(Circuit)).ptr()));
    nb::object gates = own(PyObject_GetIter(getattr(circuit, VANTOR_ID(gates)).ptr()));
    while (PyObject *g = PyIter_Next(gates.ptr())) {
        nb::object gate = nb::steal(g);
        // Through the row on self, so an overriding _gate_to_cirq is what runs. None, from a
        // measurement or an unsupported gate, adds nothing.
        nb::object op = vcore::call(m_gate_to_cirq, self, gate, qubits);
        if (!op.is_none()) vcore::call_method(out, VANTOR_ID(append), {op});
    }
    if (PyErr_Occurred()) vcore::raise_current();
    return out;
}

// ------------------------------------------------------------------ lifecycle and jobs

void do_initialize(nb::handle self) {
    // Already initialized means nothing happens: no import and no new service.
    if (truthy(getattr(self, VANTOR_ID(_initialized)))) return;
    try {
        import_cirq();
        nb::object ionq = import_module(VANTOR_ID(cirq_ionq));
        nb::object service_type = getattr(ionq, VANTOR_ID(Service));
        nb::object key = getattr(self, VANTOR_ID(api_key));
        // cirq_ionq.Service(api_key=key), read off the module at this call.
        nb::object service = call_kw(service_type, {key}, S.kw_api_key);
        setattr(self, VANTOR_ID(_service), service);
        // Set after the service is stored, so if storing the service fails, the backend is still
        // not reported as available.
        setattr(self, VANTOR_ID(_initialized), Py_True);
        if (log().enabled(vcore::INFO))
            log().info("Initialized Cirq-IonQ backend: " + vcore::str_of(getattr(self, VANTOR_ID(target))));
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        // ImportError, including ModuleNotFoundError, becomes an ImportError with the install
        // hint. Other ordinary errors become a RuntimeError with the key masked, and in both cases
        // the original is kept as __context__.
        if (e.matches(PyExc_ImportError))
            raise_instead(PyExc_ImportError, "cirq-ionq not installed. Install it with: pip install cirq-ionq", e.value());
        raise_instead(PyExc_RuntimeError, "Failed to initialize Cirq-IonQ backend: " + error_text(self, e.value()),
                      e.value());
    }
}

Co initialize_body(nb::handle self) {
    // Plain synchronous work: the coroutine never suspends.
    do_initialize(self);
    co_return nb::none();
}

Co close_body(nb::handle self) {
    // The next job call sees _initialized false and creates a new service.
    setattr(self, VANTOR_ID(_service), Py_None);
    setattr(self, VANTOR_ID(_initialized), Py_False);
    if (log().enabled(vcore::INFO)) log().info("Closed Cirq-IonQ backend");
    co_return nb::none();
}

// Returns the attribute's value as it stands, without converting it to bool.
nb::object is_available(nb::handle self) { return getattr(self, VANTOR_ID(_initialized)); }

// The translated circuit with one measurement of every qubit under "result".
nb::object prepare(nb::handle self, nb::handle circuit) {
    nb::object cirq = import_cirq();
    // Translated through the row on self, so an override of _convert_to_cirq is used.
    nb::object translated = vcore::call(m_to_cirq, self, circuit);
    nb::object qubits = line_qubits(cirq, circuit);
    nb::object args = own(PySequence_Tuple(qubits.ptr()));
    nb::dict kw;
    kw["key"] = "result";
    // cirq.measure(*qubits, key="result"). That key is what convert_result looks for under
    // measurement_dict and measurements.
    nb::object measure = own(PyObject_Call(getattr(cirq, VANTOR_ID(measure)).ptr(), args.ptr(), kw.ptr()));
    vcore::call_method(translated, VANTOR_ID(append), {measure});
    return translated;
}

nb::object service_of(nb::handle self) { return getattr(self, VANTOR_ID(_service)); }

nb::object create_job(nb::handle self, nb::handle prepared, nb::handle shots, nb::handle name) {
    nb::object service = service_of(self);
    nb::object target = getattr(self, VANTOR_ID(target));
    // service.create_job(circuit=..., repetitions=shots, target=..., name=...), all by keyword.
    return call_kw(getattr(service, VANTOR_ID(create_job)), {prepared, shots, target, name}, S.kw_job);
}

// The job's result: the first of a list, or the one result given.
nb::object select_result(nb::handle job) {
    nb::object results = vcore::call_method(job, VANTOR_ID(results));
    // Only lists, subclasses included, are unwrapped; a result of any other type is returned
    // whole.
    if (!PyList_Check(results.ptr())) return results;
    if (check(PyObject_Size(results.ptr())) == 0) vcore::raise(PyExc_ValueError, "No results returned from IonQ job");
    nb::object zero = vcore::pyint(0);
    return own(PyObject_GetItem(results.ptr(), zero.ptr()));
}

// options["name"] when given (None included), else `fallback`.
nb::object job_name(nb::handle options, nb::handle fallback) {
    // options is the **options dict, so name=None given explicitly is passed on as None.
    if (check(PySequence_Contains(options.ptr(), VANTOR_ID(name))))
        return own(PyObject_GetItem(options.ptr(), VANTOR_ID(name)));
    return nb::borrow(fallback);
}

void log_error(nb::handle self, const char *prefix, const nb::python_error &e) {
    if (log().enabled(vcore::ERROR)) log().error(prefix + error_text(self, e.value()));
}

nb::object run_execute(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    // Translation is outside the try, so its errors propagate without the execution log entry.
    nb::object prepared = prepare(self, circuit);
    try {
        nb::object fallback = pystr("quantum_db_query");
        nb::object name = job_name(options, fallback);
        nb::object job = create_job(self, prepared, shots, name);
        nb::object result = select_result(job);
        // The requested shots, not the number of rows returned, become total_shots. The result
        // goes through the row on self.
        return vcore::call(m_convert_result, self, result, shots, circuit);
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        log_error(self, "Circuit execution failed: ", e);
        throw;
    }
}

nb::object run_submit(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    nb::object prepared = prepare(self, circuit);
    try {
        nb::object task = vcore::call_method(global(VANTOR_ID(asyncio)), VANTOR_ID(current_task));
        // The fallback is built even when a name is given. For example, a task named "Task-3"
        // gives "quantum_ml_Task-3". With no current task, get_name fails, and that error is
        // logged and raised.
        nb::object fallback = pystr("quantum_ml_" + vcore::str_of(vcore::call_method(task, VANTOR_ID(get_name))));
        nb::object name = job_name(options, fallback);
        nb::object job = create_job(self, prepared, shots, name);
        nb::object job_id = vcore::call_method(job, VANTOR_ID(job_id));
        if (log().enabled(vcore::DEBUG)) log().debug("Submitted job: " + vcore::str_of(job_id));
        // The id is logged before its type is checked, and a non-str id raises inside the try, so
        // it is also logged.
        if (!job_id.is_none() && !PyUnicode_Check(job_id.ptr()))
            vcore::raise(PyExc_TypeError, "Expected str, got " + vcore::py_type_name(job_id));
        return job_id;
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        log_error(self, "Job submission failed: ", e);
        throw;
    }
}

nb::object run_status(nb::handle self, nb::handle job_id) {
    try {
        nb::object job = vcore::call_method(service_of(self), VANTOR_ID(get_job), {job_id});
        nb::object text = own(PyObject_Str(vcore::call_method(job, VANTOR_ID(status)).ptr()));
        std::string lowered = vcore::text_of(vcore::call_method(text, VANTOR_ID(lower)));
        // str(status()).lower() reduced to one of four words by status_word.
        return pystr(kern::status_word(lowered));
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        log_error(self, "Error checking job status: ", e);
    }
    // Ordinary errors are logged and reported as "failed" rather than raised.
    return pystr("failed");
}

nb::object run_result(nb::handle self, nb::handle job_id, nb::handle circuit) {
    try {
        nb::object job = vcore::call_method(service_of(self), VANTOR_ID(get_job), {job_id});
        nb::object result = select_result(job);
        // 1000 unless the job offers repetitions(), whose return value is then used as the shot
        // total.
        nb::object shots = vcore::pyint(1000);
        if (nb::object reps = attr_if_any(job, VANTOR_ID(repetitions)); reps.is_valid())
            shots = own(PyObject_CallNoArgs(reps.ptr()));
        return vcore::call(m_convert_result, self, result, shots, circuit);
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        log_error(self, "Error fetching job result: ", e);
        throw;
    }
}

// The first step of the four job calls, outside their own error handling.
// Nothing suspends after it.
Co ensure_initialized(nb::handle self) {
    // initialize is reached through the row on self, so an override runs, and only when
    // _initialized is falsy.
    if (!truthy(getattr(self, VANTOR_ID(_initialized)))) co_await vcore::call_async(m_initialize, self);
    co_return nb::none();
}

Co execute_body(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    co_await ensure_initialized(self);
    // run_execute is synchronous C++ with no await, so the loop gets control back only when this
    // coroutine ends.
    co_return run_execute(self, circuit, shots, options);
}

Co submit_body(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    co_await ensure_initialized(self);
    co_return run_submit(self, circuit, shots, options);
}

Co status_body(nb::handle self, nb::handle job_id) {
    co_await ensure_initialized(self);
    co_return run_status(self, job_id);
}

Co result_body(nb::handle self, nb::handle job_id, nb::handle circuit) {
    co_await ensure_initialized(self);
    co_return run_result(self, job_id, circuit);
}

// Entries: arguments are checked when the call is made, before the
// coroutine exists.
Co execute_circuit(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    // The entry returns the body's coroutine itself. A bad shots value raises when
    // execute_circuit(...) is called, before any coroutine object exists.
    return execute_body(self, circuit, vcore::arg_int(shots, "shots"), options);
}

Co submit_job_async(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options) {
    return submit_body(self, circuit, vcore::arg_int(shots, "shots"), options);
}

Co check_job_status(nb::handle self, nb::handle job_id) {
    // The job id must be a str before the coroutine is made.
    return status_body(self, vcore::arg_str(job_id, "job_id"));
}

Co get_job_result(nb::handle self, nb::handle job_id, nb::handle circuit) {
    return result_body(self, vcore::arg_str(job_id, "job_id"), circuit);
}

// A coroutine that the loop refused before it started is closed, so it does
// not also warn that it was never awaited.
void close_if_unstarted(nb::handle coro) noexcept {
    // Runs inside a catch block while an exception is in flight: that exception is set aside and
    // restored, and any error from the probe or from close() is dropped.
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *suspended = nullptr;
    // cr_suspended is False for a coroutine that is not parked at an await, which covers one the
    // loop refused before it started. close() then marks it closed.
    if (PyObject_GetOptionalAttr(coro.ptr(), VANTOR_ID(cr_suspended), &suspended) > 0 && suspended == Py_False) {
        PyObject *r = PyObject_CallMethodNoArgs(coro.ptr(), VANTOR_ID(close));
        Py_XDECREF(r);
    }
    Py_XDECREF(suspended);
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
}

nb::object execute_circuit_sync(nb::handle self, nb::handle circuit, nb::handle shots_arg) {
    nb::object shots = vcore::arg_int(shots_arg, "shots");
    // The loop is fetched before the circuit type is checked, so it is obtained even on the
    // refused path.
    nb::object loop = vcore::call_method(global(VANTOR_ID(asyncio)), VANTOR_ID(get_event_loop));
    nb::object circuit_type = global(VANTOR_ID(QuantumCircuit));
    if (check(PyObject_IsInstance(circuit.ptr(), circuit_type.ptr()))) {
        // Looked up by name on self, so an override of execute_circuit is what runs.
        nb::object coro = vcore::call_method(self, VANTOR_ID(execute_circuit), {circuit, shots});
        try {
            return vcore::call_method(loop, VANTOR_ID(run_until_complete), {coro});
        } catch (...) {
            close_if_unstarted(coro);
            throw;
        }
    }
    if (log().enabled(vcore::WARNING)) log().warning("Sync execution with native circuit - may not work correctly");
    // Anything that is not a QuantumCircuit gives a warning and then NotImplementedError.
    vcore::raise(PyExc_NotImplementedError, "Sync execution with native circuit not fully supported");
}

// ------------------------------------------------------------------ description and cost

// max_qubits and simulator-ness of the target: case-sensitive substring
// tests, first match wins.
struct TargetClass {
    long long max_qubits;
    bool simulator;
};

TargetClass classify(nb::handle target) {
    // Substring tests with `in` on the target text.
    auto has = [&](PyObject *word) { return check(PySequence_Contains(target.ptr(), word)) != 0; };
    // "simulator" is tested first, so a target with both "simulator" and "aria" counts as a
    // simulator. For example, "qpu.aria-1" gives 25 qubits on a QPU, and an unknown name gives 11.
    if (has(VANTOR_ID(simulator))) return {29, true};
    if (has(VANTOR_ID(aria))) return {25, false};
    if (has(VANTOR_ID(forte))) return {32, false};
    return {11, false};
}

nb::object members(nb::handle gate_types, std::initializer_list<PyObject *> names) {
    nb::list out;
    // Members of GateType are read at each call, in the order given.
    for (PyObject *n : names) out.append(getattr(gate_types, n));
    return out;
}

nb::object backend_type_member(bool simulator) {
    // GateType-like lookup of BackendType.SIMULATOR or BackendType.QPU in the namespace at each
    // call.
    return getattr(global(VANTOR_ID(BackendType)), simulator ? VANTOR_ID(SIMULATOR) : VANTOR_ID(QPU));
}

nb::object get_capabilities(nb::handle self) {
    TargetClass tc = classify(getattr(self, VANTOR_ID(target)));
    nb::object gt = global(VANTOR_ID(GateType));
    nb::object supported = members(gt, {VANTOR_ID(HADAMARD), VANTOR_ID(PAULI_X), VANTOR_ID(PAULI_Y), VANTOR_ID(PAULI_Z),
                                        VANTOR_ID(RX), VANTOR_ID(RY), VANTOR_ID(RZ), VANTOR_ID(CNOT), VANTOR_ID(CZ),
                                        VANTOR_ID(SWAP), VANTOR_ID(S), VANTOR_ID(T), VANTOR_ID(MEASURE)});
    nb::object native = members(gt, {VANTOR_ID(RX), VANTOR_ID(RY), VANTOR_ID(RZ), VANTOR_ID(CNOT)});
    nb::object bt = backend_type_member(tc.simulator);
    nb::object max_qubits = vcore::pyint(tc.max_qubits), max_shots = vcore::pyint(10000);
    // Positional order matches kw_caps: no mid-circuit measurement, no reset, at most 10000 shots,
    // and None for connectivity.
    return call_kw(global(VANTOR_ID(BackendCapabilities)),
                   {max_qubits, supported, bt, Py_False, Py_False, max_shots, native, Py_None}, S.kw_caps);
}

nb::object get_backend_type(nb::handle self) {
    nb::object target = getattr(self, VANTOR_ID(target));
    // The same "simulator" substring test as classify's first rule.
    return backend_type_member(check(PySequence_Contains(target.ptr(), VANTOR_ID(simulator))) != 0);
}

nb::object get_version(nb::handle self) {
    nb::object version;
    try {
        version = getattr(import_cirq(), VANTOR_ID(__version__));
    } catch (nb::python_error &e) {
        // Only ImportError and AttributeError, a missing cirq or a missing __version__, give
        // "unknown"; any other error propagates.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        if (log().enabled(vcore::WARNING)) log().warning("Could not determine Cirq version: " + error_text(self, e.value()));
        return pystr("unknown");
    }
    // None passes through as is; any other non-str value is a TypeError.
    if (!version.is_none() && !PyUnicode_Check(version.ptr()))
        vcore::raise(PyExc_TypeError, "Cirq version must be str or None, not " + vcore::py_type_name(version));
    return version;
}

nb::object get_backend_info(nb::handle self) {
    nb::object target = getattr(self, VANTOR_ID(target));
    // Both values come through rows on self, so overrides of _get_version and _get_backend_type
    // are used.
    nb::object version = vcore::call(m_get_version, self);
    nb::object bt = vcore::call(m_backend_type, self);
    nb::object value = getattr(bt, VANTOR_ID(value));
    nb::dict d;
    d["provider"] = "IonQ";
    d["sdk"] = "cirq";
    d["target"] = target;
    d["version"] = version;
    d["backend_type"] = value;
    return d;
}

nb::object estimate_cost(nb::handle self, nb::handle circuit, nb::handle shots_arg) {
    nb::object shots = vcore::arg_int(shots_arg, "shots");
    nb::object target = getattr(self, VANTOR_ID(target));
    // Simulator targets cost 0.0, and the circuit is not read at all.
    if (check(PySequence_Contains(target.ptr(), VANTOR_ID(simulator)))) return vcore::pyfloat(0.0);
    nb::object measure = getattr(global(VANTOR_ID(GateType)), VANTOR_ID(MEASURE));
    long long counted = 0;
    nb::object gates = own(PyObject_GetIter(getattr(circuit, VANTOR_ID(gates)).ptr()));
    while (PyObject *g = PyIter_Next(gates.ptr())) {
        nb::object gate = nb::steal(g);
        nb::object type = getattr(gate, VANTOR_ID(gate_type));
        // Python !=, so each gate whose type differs from MEASURE counts once.
        if (truthy(own(PyObject_RichCompare(type.ptr(), measure.ptr(), Py_NE)))) ++counted;
    }
    if (PyErr_Occurred()) vcore::raise_current();
    // The integer product first, then times the rate (not a division).
    nb::object n = vcore::pyint(counted);
    nb::object product = own(PyNumber_Multiply(n.ptr(), shots.ptr()));
    nb::object rate = vcore::pyfloat(1e-5);
    // For example, 5 non-measurement gates at 1000 shots give 5000 * 1e-5 = 0.05.
    return own(PyNumber_Multiply(product.ptr(), rate.ptr()));
}

// ------------------------------------------------------------------ construction

void init(nb::handle self, nb::handle api_key, nb::handle target, nb::handle noise_model) {
    // All three values are checked before any attribute is set, so a bad argument leaves the
    // instance untouched.
    nb::str key = vcore::arg_str(api_key, "api_key");
    nb::str tgt = vcore::arg_str(target, "target");
    nb::object noise = vcore::arg_opt_str(noise_model, "noise_model");
    setattr(self, VANTOR_ID(api_key), key);
    setattr(self, VANTOR_ID(target), tgt);
    setattr(self, VANTOR_ID(noise_model), noise);
    setattr(self, VANTOR_ID(_service), Py_None);
    setattr(self, VANTOR_ID(_initialized), Py_False);
}

// ------------------------------------------------------------------ rows

constinit vcore::Method m_init = vcore::method<init>(
    "__init__", "(self, api_key: str, target: str = 'simulator', noise_model: Optional[str] = None) -> None",
    "A backend for the IonQ target; nothing is contacted until the first job call.");
constinit vcore::Method m_initialize = vcore::method<initialize_body>(
    "initialize", "(self) -> None", "Creates the IonQ service handle, once.");
constinit vcore::Method m_to_cirq = vcore::method<convert_to_cirq>(
    "_convert_to_cirq", "(self, circuit: QuantumCircuit) -> 'cirq.Circuit'",
    "The circuit as a Cirq circuit on line qubits, without a measurement.");
constinit vcore::Method m_gate_to_cirq = vcore::method<gate_to_cirq>(
    "_gate_to_cirq", "(self, gate: QuantumGate, qubits: list) -> 'Optional[cirq.Operation]'",
    "The gate as a Cirq operation on the given line qubits; None for a measurement or an unsupported gate.");
// Of the options, only "name" is read, by job_name.
constinit vcore::Method m_execute = vcore::method<execute_circuit>(
    "execute_circuit", "(self, circuit: QuantumCircuit, shots: int = 1000, **options: Any) -> ExecutionResult",
    "Runs the circuit as one IonQ job and returns its counts and probabilities.");
constinit vcore::Method m_convert_result = vcore::method<convert_result>(
    "_convert_result",
    "(self, cirq_result: Any, total_shots: int, original_circuit: Optional[QuantumCircuit]) -> ExecutionResult",
    "The raw result of a job as an execution result.");
constinit vcore::Method m_capabilities = vcore::method<get_capabilities>(
    "get_capabilities", "(self) -> BackendCapabilities", "What the target offers.");
constinit vcore::Method m_info = vcore::method<get_backend_info>(
    "get_backend_info", "(self) -> dict[str, Any]", "Provider, SDK, target, Cirq version and backend type.");
constinit vcore::Method m_backend_type = vcore::method<get_backend_type>(
    "_get_backend_type", "(self) -> BackendType", "SIMULATOR for simulator targets, else QPU.");
constinit vcore::Method m_get_version = vcore::method<get_version>(
    "_get_version", "(self) -> str", "The installed Cirq's version, or 'unknown'.");
constinit vcore::Method m_close = vcore::method<close_body>(
    "close", "(self) -> None", "Drops the service handle; the next job call creates a new one.");
constinit vcore::Method m_is_available = vcore::method<is_available>(
    "is_available", "(self) -> bool", "Whether the service handle exists.");
constinit vcore::Method m_cost = vcore::method<estimate_cost>(
    "estimate_cost", "(self, circuit: QuantumCircuit, shots: int) -> float",
    "Estimated cost of running the circuit: 0.0 on a simulator.");
constinit vcore::Method m_submit = vcore::method<submit_job_async>(
    "submit_job_async", "(self, circuit: QuantumCircuit, shots: int = 1000, **options: Any) -> str",
    "Submits the circuit as an IonQ job and returns its id without waiting for results.");
constinit vcore::Method m_status = vcore::method<check_job_status>(
    "check_job_status", "(self, job_id: str) -> str",
    "The job's state: 'completed', 'failed', 'running' or 'submitted'.");
constinit vcore::Method m_result = vcore::method<get_job_result>(
    "get_job_result", "(self, job_id: str, original_circuit: Optional[QuantumCircuit] = None) -> ExecutionResult",
    "Fetches and converts the results of a submitted job.");
constinit vcore::Method m_sync = vcore::method<execute_circuit_sync>(
    "execute_circuit_sync", "(self, circuit: Any, shots: int = 1000) -> ExecutionResult",
    "Runs execute_circuit to completion on the current event loop.");

// Seventeen rows. The base class is named by its dotted path, the same module from_import loads at
// load.
vcore::ClassDef CirqIonQBackend{
    "CirqIonQBackend",
    "Quantum backend running the package's circuits on IonQ's simulator or hardware through Cirq.\n\n"
    "Circuits are translated into Cirq circuits on line qubits, measured over all qubits and sent as\n"
    "IonQ jobs through cirq-ionq's service; results come back as counts and probabilities.",
    {&m_init, &m_initialize, &m_to_cirq, &m_gate_to_cirq, &m_execute, &m_convert_result, &m_capabilities, &m_info,
     &m_backend_type, &m_get_version, &m_close, &m_is_available, &m_cost, &m_submit, &m_status, &m_result, &m_sync},
    {"vantor.backends.quantum_backend.QuantumBackend"}};

// The reference is handed to module state and never released.
PyObject *keep(nb::object o) { return o.release().ptr(); }

} // namespace

VANTOR_MODULE(gatebridge, m) {
    vcore::Module mod(m, "vantor.backends.gatebridge",
                      "IonQ execution through Cirq: a quantum backend on IonQ's simulator and hardware.");
    // Set first, because global() and the namespace entries below depend on it.
    S.dict = mod.dict();
    S.kw_result = keep(nb::make_tuple("counts", "probabilities", "total_shots", "metadata"));
    S.kw_caps = keep(nb::make_tuple("max_qubits", "supported_gates", "backend_type", "supports_mid_circuit_measurement",
                                    "supports_reset", "max_shots", "native_gate_set", "connectivity"));
    S.kw_job = keep(nb::make_tuple("circuit", "repetitions", "target", "name"));
    S.kw_api_key = keep(nb::make_tuple("api_key"));
    mod.add("asyncio", nb::module_::import_("asyncio"));
    mod.add("logging", nb::module_::import_("logging"));
    // numpy is imported at load, unlike cirq, so the module does not load without it.
    mod.add("np", nb::module_::import_("numpy"));
    // The backend interface is required: without it the module does not load.
    vcore::from_import(m, "vantor.backends.quantum_backend",
                       {"BackendCapabilities", "BackendType", "ExecutionResult", "GateType", "QuantumBackend",
                        "QuantumCircuit", "QuantumGate"});
    // The logger is taken after the namespace is filled, and the class is added last.
    S.log = mod.add_logger();
    mod.add_class(CirqIonQBackend);
}
