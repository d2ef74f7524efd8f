// Training metrics recorder: one record per batch, optional epoch records,
// statistics, analyses and the three JSON metric files.
//
// The recorder's state lives in the instance __dict__ (as plain attributes a
// caller may read or replace), so every operation reads it back through
// attribute access and applies the interpreter's own number protocol to it.
// Only the per-record loops, which dominate a save, take C++ fast paths.
#include "common/vcore.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace {

// Logger name passed to vcore::Logger when the module loads; the record classes are also created
// under it.
constexpr const char *MODULE = "vantor.ml.statledger";

// Process-lifetime objects: leaked on purpose, so nothing is released after
// the interpreter has finalised.
struct Globals {
    // New references taken in the module init and never released: the two record classes,
    // pathlib.Path and dataclasses.asdict.
    PyObject *batch_cls, *epoch_cls, *path_cls, *asdict;
    // A cached int 0, used both as the right-hand side of comparisons and as the value stored for
    // "no data" results, so those results are the integer 0 and not 0.0.
    PyObject *zero;
    vcore::Logger *log;
} G;

// Interned attribute and key names.
struct Names {
// One X-macro list of every name, expanded twice below (field declarations and interning) so the
// two can never get out of step.
#define VNAMES(X)                                                                            \
    X(log_dir) X(save_interval) X(batch_metrics) X(epoch_metrics) X(total_circuits_executed) \
    X(total_time_ms) X(start_time) X(current_epoch_batches) X(batch_idx) X(epoch) X(loss)    \
    X(gradient_norm) X(n_circuits) X(time_ms) X(learning_rate) X(timestamp)                 \
    X(cache_hit_rate) X(method_used) X(param_variance) X(avg_loss) X(min_loss) X(max_loss)   \
    X(total_circuits) X(avg_gradient_norm) X(hit_rate) X(append) X(clear) X(mkdir)           \
    X(parents) X(exist_ok) X(_save_metrics) X(get_statistics)
// Each name becomes a PyObject* field of N, holding an interned str.
#define VDECL(n) PyObject *n;
    VNAMES(VDECL)
#undef VDECL
} N;

// Interns every name once; interning lets read_fields compare instance-dict keys by pointer
// identity.
void init_names() {
// On the first failure the current Python error is raised, and the names after it stay null.
#define VINIT(n)                                        \
    N.n = PyUnicode_InternFromString(#n);               \
    if (!N.n) vcore::raise_current();
    VNAMES(VINIT)
#undef VINIT
}

// ---------------------------------------------------------------- helpers

nb::object steal_or_raise(PyObject *o) {
    // A null result from the C API means a Python error is already set, so it is rethrown;
    // otherwise the new reference is owned by the returned object.
    if (!o) vcore::raise_current();
    return nb::steal(o);
}

// Plain attribute lookup, so properties, __getattr__ and instance attributes set by callers all
// take effect.
nb::object getattr(nb::handle o, PyObject *name) { return steal_or_raise(PyObject_GetAttr(o.ptr(), name)); }

void setattr(nb::handle o, PyObject *name, nb::handle v) {
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) != 0) vcore::raise_current();
}

nb::object pyfloat(double d) { return steal_or_raise(PyFloat_FromDouble(d)); }
nb::object pyint(Py_ssize_t n) { return steal_or_raise(PyLong_FromSsize_t(n)); }

// PyObject_IsTrue returns -1 on error, which must not be read as true.
bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) vcore::raise_current();
    return r != 0;
}

double as_double(nb::handle o) {
    // Exact floats are read directly; anything else goes through __float__/__index__ and may run
    // Python code.
    if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    double d = PyFloat_AsDouble(o.ptr());
    // -1.0 is a valid result, so only a set error marks a failure.
    if (d == -1.0 && PyErr_Occurred()) vcore::raise_current();
    return d;
}

void seq_append(nb::handle seq, nb::handle item) {
    // Exact lists are appended in C; any other sequence (or list subclass) gets its own append
    // method called.
    if (PyList_CheckExact(seq.ptr())) {
        if (PyList_Append(seq.ptr(), item.ptr()) != 0) vcore::raise_current();
        return;
    }
    steal_or_raise(PyObject_CallMethodOneArg(seq.ptr(), N.append, item.ptr()));
}

void seq_clear(nb::handle seq) {
    if (PyList_CheckExact(seq.ptr())) {
        // Deleting the slice [0, len) empties an exact list in place, so every holder of the same
        // list sees it emptied.
        if (PyList_SetSlice(seq.ptr(), 0, PyList_GET_SIZE(seq.ptr()), nullptr) != 0)
            vcore::raise_current();
        return;
    }
    // Non-list containers must provide a clear() method.
    steal_or_raise(PyObject_CallMethodNoArgs(seq.ptr(), N.clear));
}

// A list to walk: the attribute itself when it is a list, else a list made
// from it (as a for loop over it would see it).
nb::list as_list(nb::handle seq) {
    // PyList_Check also accepts list subclasses, which are then walked directly without a copy.
    if (PyList_Check(seq.ptr())) return nb::borrow<nb::list>(seq);
    // For tuples, deques and other iterables, a snapshot copy is taken once before the walk.
    return nb::steal<nb::list>(steal_or_raise(PySequence_List(seq.ptr())).release());
}

// Walks a list by index, re-reading its length, as the interpreter's list
// iterator does; each item is held while the callback runs.
template <class F> void each(const nb::list &l, F &&f) {
    // The size is read again on each pass because the callback may run Python code that shrinks
    // the list; a stale length would read past its end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l.ptr()); ++i) {
        // The item is borrowed into an owned reference, so it stays alive even if the callback
        // removes it from the list.
        nb::object it = nb::borrow(PyList_GET_ITEM(l.ptr(), i));
        f(it);
    }
}

// numpy's pairwise summation, so means and sums agree with numpy's to the bit.
double pairwise_sum(const double *a, size_t n) {
    // Below 8 items a plain left-to-right sum is used. For n = 20: r[0..7] start from a[0..7], the
    // strided loop adds a[8..15], the eight partials are combined pairwise, then a[16..19] are
    // added one by one.
    if (n < 8) {
        double r = 0.;
        for (size_t i = 0; i < n; ++i) r += a[i];
        return r;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // Above 128 items the range is split at half, rounded down to a multiple of 8: n = 200 gives
    // n2 = 96, so the halves hold 96 and 104 items.
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Adding 0.0 makes an empty vector sum to 0.0 and turns a -0.0 total into 0.0.
double vsum(const std::vector<double> &v) { return 0.0 + pairwise_sum(v.data(), v.size()); }
// An empty vector gives 0/0 = NaN; every caller checks for emptiness first.
double vmean(const std::vector<double> &v) { return vsum(v) / (double) v.size(); }

// Minimum and maximum propagate NaN, as numpy's do.
double vmin(const std::vector<double> &v) {
    // Needs at least one element; v[0] seeds the running minimum, and the first NaN met is
    // returned at once.
    double m = v[0];
    for (double x : v) {
        if (std::isnan(x)) return x;
        if (x < m) m = x;
    }
    return m;
}

// Same contract as vmin: non-empty input, and the first NaN wins.
double vmax(const std::vector<double> &v) {
    double m = v[0];
    for (double x : v) {
        if (std::isnan(x)) return x;
        if (x > m) m = x;
    }
    return m;
}

// Keyed by an interned name object; the overload below takes a C string and builds the key itself.
void set_item(nb::dict &d, PyObject *key, nb::handle v) {
    if (PyDict_SetItem(d.ptr(), key, v.ptr()) != 0) vcore::raise_current();
}

void set_item(nb::dict &d, const char *key, nb::handle v) {
    if (PyDict_SetItemString(d.ptr(), key, v.ptr()) != 0) vcore::raise_current();
}

// Calls the method by name on the instance, so a subclass override of get_statistics or
// _save_metrics is the one that runs.
nb::object call_method(nb::handle self, PyObject *name) {
    return steal_or_raise(PyObject_CallMethodNoArgs(self.ptr(), name));
}

// ---------------------------------------------------------------- record fields

// Field names of a record class in order, with what the fast paths need.
struct RecordLayout {
    // The exact class this layout describes; instances of subclasses are never read through the
    // fast paths.
    PyObject *cls = nullptr;
    // Stays 0 when no tag could be assigned, which turns off the dict fast path of read_fields.
    unsigned int version = 0; // the class's type version when the module loaded
    // Interned field names, in the order the record's constructor takes them.
    std::vector<PyObject *> names;
    // ",\n    \"name\": " as json.dumps(indent=2) writes it, zero-padded to 32
    // bytes so that it is copied in one fixed-size move.
    struct Prefix {
        // Only the first len bytes are meaningful; the rest are zero so a fixed 32-byte copy never
        // carries stray text.
        char text[32];
        size_t len;
    };
    std::vector<Prefix> prefixes;

    // Builds one JSON prefix per field at load time. For "batch_idx", the first field, the prefix
    // is "\n    \"batch_idx\": " (18 bytes); later fields start with a comma.
    void init(PyObject *c, std::initializer_list<PyObject *> fields) {
        cls = c;
        // Assigning a version tag now lets read_fields detect any later change to the class, since
        // changing a type's attributes discards its tag.
        if (PyUnstable_Type_AssignVersionTag((PyTypeObject *) c))
            version = ((PyTypeObject *) c)->tp_version_tag;
        names.assign(fields.begin(), fields.end());
        bool first = true;
        for (PyObject *n : names) {
            std::string p = first ? "\n    " : ",\n    ";
            first = false;
            vcore::append_json_string(p, n);
            p += ": ";
            // A later field's prefix is 10 bytes plus the quoted name, so names longer than 22
            // plain ASCII characters are refused here.
            if (p.size() > 32) vcore::raise(PyExc_RuntimeError, "record field name too long");
            Prefix pre{};
            std::memcpy(pre.text, p.data(), p.size());
            pre.len = p.size();
            prefixes.push_back(pre);
        }
    }
};

// Filled by the module init once the record classes exist; read by every save and statistics pass.
RecordLayout BATCH_LAYOUT, EPOCH_LAYOUT;

// Reads fields [0, count) of `rec` into out (only those set in `want` on the
// general path). A record of the exact class, whose class is unchanged since
// load and whose instance dict holds the fields first and in order, is read
// straight from that dict: nothing on the class can shadow them then, so the
// result is what attribute access gives, without a lookup per field. Those
// references are borrowed from the dict (valid until Python code runs);
// otherwise `hold` owns them.
void read_fields(PyObject *rec, const RecordLayout &lay, size_t count, uint32_t want, PyObject **out,
                 nb::object *hold) {
    PyTypeObject *tp = Py_TYPE(rec);
    // The fast path needs the exact class and an unchanged version tag, because a class attribute
    // added later could shadow a field.
    if (tp == (PyTypeObject *) lay.cls && lay.version != 0 && tp->tp_version_tag == lay.version) {
        // Returns a new reference to the instance dict, or null with an error set.
        PyObject *d = PyObject_GenericGetDict(rec, nullptr);
        if (d) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            size_t j = 0;
            while (j < count && PyDict_Next(d, &pos, &k, &v) && k == lay.names[j]) out[j++] = v;
            // Dropping this reference does not free the dict, so the borrowed values in out stay
            // valid.
            Py_DECREF(d); // the record keeps its dict
            // All requested positions matched. Note that this fills every field below count, not
            // only those in want.
            if (j == count) return;
        } else {
            // A record without a usable dict falls through to ordinary attribute access.
            PyErr_Clear();
        }
    }
    for (size_t j = 0; j < count; ++j) {
        out[j] = nullptr;
        // On the general path, fields not in want are left null and must not be read.
        if (want & (1u << j)) {
            hold[j] = getattr(rec, lay.names[j]);
            out[j] = hold[j].ptr();
        }
    }
}

// Values whose conversion to a double runs no Python code.
inline bool plain_value(PyObject *v) { return PyFloat_CheckExact(v) || PyLong_CheckExact(v) || v == Py_None; }

// Bit mask for field position i, used to build the want masks passed to read_fields.
constexpr uint32_t bit(int i) { return 1u << i; }
// Field positions in BatchMetrics.
enum { B_LOSS = 2, B_GRAD = 3, B_CIRCUITS = 4, B_TIME = 5, B_HIT = 8, B_COUNT = 11 };
// Fields that get_statistics reads: loss, time_ms, n_circuits and cache_hit_rate.
constexpr uint32_t STAT_FIELDS = bit(B_LOSS) | bit(B_TIME) | bit(B_CIRCUITS) | bit(B_HIT);

// ---------------------------------------------------------------- JSON text

// Growable output buffer written through a raw pointer: the per-value
// appends of a save are too small to pay for std::string's bookkeeping.
class Buf {
public:
    Buf() = default;
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    // Memory comes from realloc, so it is released with free.
    ~Buf() { std::free(b_); }

    // Room for n more bytes at p.
    char *room(size_t n) {
        // Capacity check before any write; callers may reserve more than they finally commit.
        if ((size_t) (e_ - p_) < n) grow(n);
        return p_;
    }
    // Pairs with room(): the caller writes through the returned pointer and then commits the new
    // end.
    void commit(char *np) { p_ = np; }
    void put(const char *s, size_t n) {
        std::memcpy(room(n), s, n);
        p_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put(char c) {
        *room(1) = c;
        ++p_;
    }
    size_t size() const { return (size_t) (p_ - b_); }
    // Rolls the end back to an earlier size(), discarding a partially written record.
    void truncate(size_t n) { p_ = b_ + n; }
    std::string_view view() const { return {b_, size()}; }

private:
    char *b_ = nullptr, *p_ = nullptr, *e_ = nullptr;
    void grow(size_t n) {
        // Grows to at least double the capacity, with 4096 bytes of slack: the first room(10) on
        // an empty buffer allocates 4106 bytes.
        size_t len = size(), cap = std::max<size_t>((size_t) (e_ - b_) * 2, len + n + 4096);
        char *nb_ = (char *) std::realloc(b_, cap);
        // A failed realloc leaves the old block in place, so the destructor still frees it.
        if (!nb_) throw std::bad_alloc();
        b_ = nb_;
        p_ = nb_ + len;
        e_ = nb_ + cap;
    }
};

// Shortest round-trip digits of a double (Schubfach), so that the text is
// repr()'s. g = floor(10^j * 2^(127 - floor(log2 10^j))) + 1 for
// j in [-292, 324], built once from exact integers when the module loads.
uint64_t POW10_G[617][2];

// The table is built by running Python integer arithmetic, which is exact at any size, instead of
// hard-coding it.
void init_pow10_table() {
    nb::dict ns;
    ns["__builtins__"] = nb::module_::import_("builtins");
    const char *src =
        "def _t():\n"
        "    out = []\n"
        "    for j in range(-292, 325):\n"
        "        e = (j * 1741647) >> 19\n"
        "        if j >= 0:\n"
        "            g = (10**j << (127 - e)) if e <= 127 else (10**j >> (e - 127))\n"
        "        else:\n"
        "            g = (1 << (127 - e)) // 10**-j\n"
        "        out.append((g + 1).to_bytes(16, 'little'))\n"
        "    return b''.join(out)\n"
        "table = _t()\n";
    // Runs the generator in a private namespace that has only builtins.
    steal_or_raise(PyRun_String(src, Py_file_input, ns.ptr(), ns.ptr()));
    nb::bytes t = nb::borrow<nb::bytes>(ns["table"]);
    // 617 entries of 16 bytes each; any other size aborts the module load.
    if (t.size() != sizeof POW10_G) vcore::raise(PyExc_RuntimeError, "bad power table");
    for (size_t j = 0; j < 617; ++j) {
        // Each entry is stored little-endian, so the first 8 bytes are the low word ([1]) and the
        // next 8 the high word ([0]).
        std::memcpy(&POW10_G[j][1], t.c_str() + 16 * j, 8);
        std::memcpy(&POW10_G[j][0], t.c_str() + 16 * j + 8, 8);
    }
}

// 128-bit unsigned integer, a compiler extension, needed for the 64x128-bit products.
typedef unsigned __int128 u128;

// floor(cp * g / 2^128), rounded to odd; false when the fraction is too small
// to tell an exact integer from a near one (rare; the caller falls back).
inline bool scaled_round_odd(const uint64_t *g, uint64_t cp, uint64_t &out) {
    // Splits the 64x128-bit product into two 128-bit partial products, using g[0] as the high word
    // and g[1] as the low word.
    u128 lo = (u128) g[1] * cp, hi = (u128) g[0] * cp;
    uint64_t mid = (uint64_t) hi + (uint64_t) (lo >> 64);
    // Adds the carry out of the middle word into the top word.
    uint64_t top = (uint64_t) (hi >> 64) + (mid < (uint64_t) hi);
    // A zero middle word is refused, because the bits below it (from lo) are not looked at.
    if (mid == 0) return false;
    // ORing in the low bit records that discarded nonzero bits remain, which keeps later
    // comparisons exact.
    out = top | 1;
    return true;
}

// v > 0 and finite: the shortest digits that read back as v, nearest to v
// (ties to even), as digits * 10^exp10 (digits may carry trailing zeros).
inline bool shortest_digits(double v, uint64_t &digits, int &exp10) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    uint64_t f = bits & ((1ULL << 52) - 1);
    // Biased exponent; 0 means a subnormal, with no implicit leading bit.
    int e = (int) (bits >> 52) & 0x7ff;
    uint64_t c;
    int q;
    if (e) {
        c = f | (1ULL << 52);
        q = e - 1075;
        // An integer below 2^53 is returned directly: for 3.0, q = -51 and c = 3 * 2^51, so digits
        // = 3 and exp10 = 0.
        if (q <= 0 && q >= -52 && (c & ((1ULL << -q) - 1)) == 0) { // a small integer
            digits = c >> -q;
            exp10 = 0;
            return true;
        }
    } else {
        c = f;
        q = -1074;
    }
    // Ties are allowed at the interval's ends only when the significand is even.
    bool even = (c & 1) == 0;
    // At an exact power of two (above the smallest normal), the gap below is half the gap above,
    // so the lower bound moves closer.
    bool closer = f == 0 && e > 1; // the lower neighbour is nearer
    // The value and its two rounding bounds, scaled by 4 so that halfway points stay integers.
    uint64_t cbl = 4 * c - 2 + closer, cb = 4 * c, cbr = 4 * c + 2;
    int k = closer ? (q * 315653 - 131237) >> 20 : (q * 315653) >> 20;
    int j = -k;
    int h = q + ((j * 1741647) >> 19) + 1;
    const uint64_t *g = POW10_G[j + 292];
    uint64_t vbl, vb, vbr;
    // If any of the three scalings cannot be decided, the caller falls back to the library repr.
    if (!scaled_round_odd(g, cbl << h, vbl) || !scaled_round_odd(g, cb << h, vb) ||
        !scaled_round_odd(g, cbr << h, vbr))
        return false;
    // Shrinks the interval by one unit at each end when the significand is odd, so ties at the
    // bounds are left out.
    uint64_t lower = vbl + !even, upper = vbr - !even;
    uint64_t s = vb >> 2;
    // First tries one fewer digit (s / 10). It is accepted when exactly one of its two candidates,
    // sp or sp + 1, lies inside the bounds.
    if (s >= 10) {
        uint64_t sp = s / 10;
        bool upin = lower <= 40 * sp, wpin = 40 * sp + 40 <= upper;
        if (upin != wpin) {
            digits = sp + wpin;
            exp10 = k + 1;
            return true;
        }
    }
    // Same test at full length, for the candidates s and s + 1.
    bool uin = lower <= 4 * s, win = 4 * s + 4 <= upper;
    exp10 = k;
    if (uin != win) {
        digits = s + win;
        return true;
    }
    uint64_t mid = 4 * s + 2;
    // Both or neither candidate fit, so the value nearest to vb is taken; an exact tie goes to the
    // even one.
    digits = s + (vb > mid || (vb == mid && (s & 1)));
    return true;
}

// The two-character text of 00 to 99, indexed by 2 * n.
const char DIGIT_PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                           "4041424344454647484950515253545556575859606162636465666768697071727374757677787980"
                           "81828384858687888990919293949596979899";

// Writes v (below 10^8) as exactly 8 digits, leading zeros included.
inline void write8(char *p, uint32_t v) {
    uint32_t a = v / 10000, b = v % 10000;
    std::memcpy(p, DIGIT_PAIRS + (a / 100) * 2, 2);
    std::memcpy(p + 2, DIGIT_PAIRS + (a % 100) * 2, 2);
    std::memcpy(p + 4, DIGIT_PAIRS + (b / 100) * 2, 2);
    std::memcpy(p + 6, DIGIT_PAIRS + (b % 100) * 2, 2);
}

// A double as json.dumps writes it: repr() for finite values, NaN, Infinity.
void put_double(Buf &out, double x) {
    // Python's json module writes non-finite floats as these bare words, not as quoted strings.
    if (!std::isfinite(x)) {
        out.put(std::isnan(x) ? std::string_view("NaN") : x > 0 ? "Infinity" : "-Infinity");
        return;
    }
    // Zero is handled here because shortest_digits needs v > 0; the sign of -0.0 is kept.
    if (x == 0) {
        out.put(std::signbit(x) ? std::string_view("-0.0") : "0.0");
        return;
    }
    uint64_t d;
    int ex;
    // Fallback for the rare undecidable case; it is slower but gives the same text.
    if (!shortest_digits(std::fabs(x), d, ex)) {
        std::string s;
        vcore::append_float_repr(s, x);
        out.put(s);
        return;
    }
    // 17 digit characters, then trim the zeros at both ends.
    char buf[64];
    // At most 17 significant digits: one leading digit, then two 8-digit groups.
    uint64_t hi = d / 100000000;
    buf[0] = (char) ('0' + hi / 100000000);
    write8(buf + 1, (uint32_t) (hi % 100000000));
    write8(buf + 9, (uint32_t) (d % 100000000));
    int b = 0, en = 17;
    while (buf[b] == '0') ++b;
    while (buf[en - 1] == '0') --en;
    // Dropping trailing zeros raises the exponent by their count. Example d = 1500, ex = -3: buf
    // ends "...001500", dg = "15", ex becomes -1, decpt = 1, and the output is "1.5".
    ex += 17 - en;
    const char *dg = buf + b;
    int nd = en - b, decpt = nd + ex;

    // 64 bytes covers the sign, the padding zeros and the fixed 24-byte digit copies below, which
    // may copy more than the nd bytes that are kept.
    char *o = out.room(64);
    if (x < 0) *o++ = '-';
    // repr switches to exponent form at 1e16 and below 1e-4: 0.001 has decpt = -2 and prints
    // "0.001", while 1e-05 has decpt = -4 and prints "1e-05".
    if (decpt > -4 && decpt <= 16) { // fixed notation, as repr() uses it
        if (decpt <= 0) {
            std::memcpy(o, "0.000000", 8);
            // Keeps "0." plus -decpt zeros of the padding block; for decpt = -2 that is "0.00".
            o += 2 - decpt;
            std::memcpy(o, dg, 24);
            o += nd;
        } else if (decpt >= nd) {
            std::memcpy(o, dg, 24);
            o += nd;
            // Integral values get zero padding and then ".0", as in "100.0".
            std::memcpy(o, "0000000000000000", 16);
            o += decpt - nd;
            *o++ = '.';
            *o++ = '0';
        } else {
            std::memcpy(o, dg, 24);
            o += decpt;
            *o++ = '.';
            std::memcpy(o, dg + decpt, 24);
            o += nd - decpt;
        }
    } else {
        int e10 = decpt - 1;
        *o++ = dg[0];
        if (nd > 1) {
            *o++ = '.';
            std::memcpy(o, dg + 1, 24);
            o += nd - 1;
        }
        *o++ = 'e';
        *o++ = e10 < 0 ? '-' : '+';
        int ae = e10 < 0 ? -e10 : e10;
        // Exponents of three digits (e.g. e+300) take an extra leading digit; shorter ones always
        // show two digits, e.g. "e-05".
        if (ae >= 100) {
            *o++ = (char) ('0' + ae / 100);
            ae %= 100;
        }
        *o++ = (char) ('0' + ae / 10);
        *o++ = (char) ('0' + ae % 10);
    }
    out.commit(o);
}

// A str as json.dumps writes it; plain printable ASCII is copied as it is.
void put_string(Buf &out, PyObject *v) {
    // The fast path applies only to ASCII strings made of printable characters without quote or
    // backslash, which json.dumps copies as they are.
    if (PyUnicode_IS_ASCII(v)) {
        const char *d = (const char *) PyUnicode_DATA(v);
        size_t n = (size_t) PyUnicode_GET_LENGTH(v), i = 0;
        while (i < n && d[i] >= 0x20 && d[i] <= 0x7e && d[i] != '"' && d[i] != '\\') ++i;
        if (i == n) {
            char *o = out.room(n + 2);
            *o++ = '"';
            std::memcpy(o, d, n);
            o[n] = '"';
            out.commit(o + n + 1);
            return;
        }
    }
    // Anything with escapes or non-ASCII text is encoded by the shared JSON string writer.
    std::string s;
    vcore::append_json_string(s, v);
    out.put(s);
}

// Writes a scalar value the way json.dumps does; false for anything that
// needs the general path (containers, other objects).
bool put_scalar(Buf &out, PyObject *v) {
    // PyFloat_Check also accepts float subclasses, which are written from their raw double.
    if (PyFloat_Check(v)) {
        put_double(out, PyFloat_AS_DOUBLE(v));
    } else if (v == Py_None) {
        out.put("null", 4);
    } else if (v == Py_True) {
        out.put("true", 4);
    } else if (v == Py_False) {
        out.put("false", 5);
    } else if (PyLong_Check(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) vcore::raise_current();
        // Integers beyond 64 bits use int's own repr, not a subclass's.
        if (overflow) {
            nb::object r = steal_or_raise(PyLong_Type.tp_repr(v));
            Py_ssize_t n;
            const char *s = PyUnicode_AsUTF8AndSize(r.ptr(), &n);
            if (!s) vcore::raise_current();
            out.put(s, (size_t) n);
        } else {
            // The longest long long is 20 characters, so 24 bytes is enough.
            char *o = out.room(24);
            out.commit(std::to_chars(o, o + 24, x).ptr);
        }
    } else if (PyUnicode_Check(v)) {
        put_string(out, v);
    } else {
        // Lists, dicts and other objects make the caller drop the fast path for the whole record.
        return false;
    }
    return true;
}

// Writes `text` (json.dumps output) with every line after the first indented
// by `indent` more spaces; strings in it hold no raw line breaks.
void put_reindented(Buf &out, const std::string &text, size_t indent) {
    // Every newline is followed by the extra indent, so a nested dump sits at the depth of the
    // surrounding array.
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.put(std::string_view(text).substr(start));
            return;
        }
        out.put(text.data() + start, nl + 1 - start);
        char *o = out.room(indent);
        std::memset(o, ' ', indent);
        out.commit(o + indent);
        start = nl + 1;
    }
}

// One record as the object dataclasses.asdict() gives, written in place.
// Records holding only scalars are written field by field; anything else
// goes through asdict() itself.
void put_record(Buf &out, const RecordLayout &lay, PyObject *rec) {
    // Remembers where this record starts, so a failed fast write can be undone.
    size_t mark = out.size();
    if (Py_TYPE(rec) == (PyTypeObject *) lay.cls) {
        // 16 slots cover both layouts (11 and 9 fields).
        PyObject *vals[16];
        nb::object hold[16];
        size_t n = lay.names.size();
        read_fields(rec, lay, n, ~0u, vals, hold);
        // The fixed 32-byte prefix copy below relies on the zero padding made in
        // RecordLayout::init; only pre.len bytes are committed.
        out.put('{');
        bool ok = true;
        for (size_t j = 0; j < n && ok; ++j) {
            const RecordLayout::Prefix &pre = lay.prefixes[j];
            char *o = out.room(32);
            std::memcpy(o, pre.text, 32);
            out.commit(o + pre.len);
            ok = put_scalar(out, vals[j]);
        }
        if (ok) {
            out.put("\n  }", 4);
            return;
        }
        // A value that is not a scalar was found, so the partial record is discarded and rewritten
        // through asdict.
        out.truncate(mark);
    }
    // Also the path for subclass instances, and for other objects in the list if asdict accepts
    // them.
    nb::object d = steal_or_raise(PyObject_CallOneArg(G.asdict, rec));
    // Indent 2 matches the record's position inside the top-level array.
    put_reindented(out, vcore::json_dumps(d), 2);
}

void records_json(Buf &out, nb::handle seq, const RecordLayout &lay) {
    nb::list l = as_list(seq);
    // An empty list is written as "[]", with no line breaks.
    if (PyList_GET_SIZE(l.ptr()) == 0) {
        out.put("[]", 2);
        return;
    }
    // Reserves space for the whole array at once: 1000 batch records of 11 fields reserve 1000 *
    // 360 + 16 bytes.
    out.room((size_t) PyList_GET_SIZE(l.ptr()) * (lay.names.size() * 32 + 8) + 16);
    out.put('[');
    bool first = true;
    each(l, [&](nb::handle rec) {
        out.put(first ? std::string_view("\n  ") : ",\n  ");
        first = false;
        put_record(out, lay, rec.ptr());
    });
    out.put("\n]", 2);
}

std::string file_path(nb::handle dir, const char *name) {
    // Joins with the / operator, so log_dir may be any object that supports it with a str.
    nb::object p = steal_or_raise(PyNumber_TrueDivide(dir.ptr(), nb::str(name).ptr()));
    nb::object fs = steal_or_raise(PyOS_FSPath(p.ptr()));
    // The path is turned into the filesystem encoding's bytes before it is handed to the C++ file
    // writer.
    if (PyUnicode_Check(fs.ptr())) fs = steal_or_raise(PyUnicode_EncodeFSDefault(fs.ptr()));
    return std::string(PyBytes_AS_STRING(fs.ptr()), (size_t) PyBytes_GET_SIZE(fs.ptr()));
}

// ---------------------------------------------------------------- the recorder

struct Statledger {};
using Self = nb::handle_t<Statledger>;

void save_metrics(Self self);

// Returns an empty dict when batch_metrics is falsy; otherwise one dict of totals, means and rates
// over all batch records.
nb::dict get_statistics(Self self) {
    nb::dict stats;
    nb::object bm = getattr(self, N.batch_metrics);
    // An empty or otherwise falsy batch_metrics gives an empty dict, not zeros.
    if (!truthy(bm)) return stats;
    nb::list l = as_list(bm);

    std::vector<double> losses, times, circuits, hits;
    size_t n = (size_t) PyList_GET_SIZE(l.ptr());
    losses.reserve(n);
    times.reserve(n);
    circuits.reserve(n);
    hits.reserve(n);
    nb::object last_loss;
    each(l, [&](nb::handle rec) {
        PyObject *v[B_COUNT];
        nb::object hold[B_COUNT];
        // Reads the first 9 fields (up to cache_hit_rate); only the four in STAT_FIELDS are
        // needed.
        read_fields(rec.ptr(), BATCH_LAYOUT, B_HIT + 1, STAT_FIELDS, v, hold);
        // Values borrowed from a record's dict may become invalid when Python code runs, so any
        // value whose float conversion could run code is held first.
        if (!(plain_value(v[B_LOSS]) && plain_value(v[B_TIME]) && plain_value(v[B_CIRCUITS]) &&
              plain_value(v[B_HIT])))
            for (int j : {B_LOSS, B_TIME, B_CIRCUITS, B_HIT}) hold[j] = nb::borrow(v[j]);
        losses.push_back(as_double(v[B_LOSS]));
        times.push_back(as_double(v[B_TIME]));
        circuits.push_back(as_double(v[B_CIRCUITS]));
        // Batches without a cache hit rate are left out of that mean instead of counting as 0.
        if (v[B_HIT] != Py_None) hits.push_back(as_double(v[B_HIT]));
        // final_loss keeps the last record's original object, not its double.
        last_loss = nb::borrow(v[B_LOSS]);
    });
    // Repeats the emptiness check because the snapshot may be empty even though the attribute was
    // truthy.
    if (losses.empty()) return stats; // emptied while being read

    // Subtraction goes through the number protocol, so a replaced start_time of any numeric type
    // works.
    nb::object runtime = steal_or_raise(
        PyNumber_Subtract(pyfloat(vcore::now_s()).ptr(), getattr(self, N.start_time).ptr()));
    nb::object tc = getattr(self, N.total_circuits_executed);
    nb::object tt = getattr(self, N.total_time_ms);
    nb::object em = getattr(self, N.epoch_metrics);
    // len() of epoch_metrics; the sizing error is raised as a Python error.
    Py_ssize_t n_epochs = PyObject_Size(em.ptr());
    if (n_epochs < 0) vcore::raise_current();

    set_item(stats, "total_batches", pyint((Py_ssize_t) losses.size()));
    set_item(stats, "total_epochs", pyint(n_epochs));
    set_item(stats, "total_circuits", tc);
    set_item(stats, "total_time_ms", tt);
    set_item(stats, "total_runtime_s", runtime);
    set_item(stats, "final_loss", last_loss);
    set_item(stats, "min_loss", pyfloat(vmin(losses)));
    set_item(stats, "max_loss", pyfloat(vmax(losses)));
    set_item(stats, "avg_loss", pyfloat(vmean(losses)));
    set_item(stats, "avg_batch_time_ms", pyfloat(vmean(times)));
    set_item(stats, "total_batch_time_s", pyfloat(vsum(times) / 1000.0));
    set_item(stats, "avg_circuits_per_batch", pyfloat(vmean(circuits)));

    // A runtime that is not above 0 gives the int 0 instead of a division.
    int pos = PyObject_RichCompareBool(runtime.ptr(), G.zero, Py_GT);
    if (pos < 0) vcore::raise_current();
    set_item(stats, "circuits_per_second",
             pos ? steal_or_raise(PyNumber_TrueDivide(tc.ptr(), runtime.ptr())) : nb::borrow(G.zero));
    // Guards against division by zero circuits; ms_per_circuit is then int 0.
    pos = PyObject_RichCompareBool(tc.ptr(), G.zero, Py_GT);
    if (pos < 0) vcore::raise_current();
    set_item(stats, "ms_per_circuit",
             pos ? steal_or_raise(PyNumber_TrueDivide(tt.ptr(), tc.ptr())) : nb::borrow(G.zero));
    // Added only when at least one batch reported a hit rate.
    if (!hits.empty()) set_item(stats, "avg_cache_hit_rate", pyfloat(vmean(hits)));
    return stats;
}

// Writes the three files in a fixed order (batch records, epoch records, statistics); a failure
// skips the files after it, and files already written stay as they are.
void save_metrics(Self self) {
    nb::object dir = getattr(self, N.log_dir);
    // A recorder built without a log directory never writes.
    if (dir.is_none()) return;
    try {
        {
            Buf text;
            // Each buffer lives only inside its own block, so the batch text is freed before the
            // epoch text is built.
            records_json(text, getattr(self, N.batch_metrics), BATCH_LAYOUT);
            vcore::write_file_atomic(file_path(dir, "batch_metrics.json"), text.view());
        }
        {
            Buf text;
            records_json(text, getattr(self, N.epoch_metrics), EPOCH_LAYOUT);
            vcore::write_file_atomic(file_path(dir, "epoch_metrics.json"), text.view());
        }
        // Statistics go through the method, so an override also shapes what is saved.
        nb::object stats = call_method(self, N.get_statistics);
        vcore::write_file_atomic(file_path(dir, "statistics.json"), vcore::json_dumps(stats));
        if (G.log->enabled(vcore::DEBUG)) G.log->debug("Saved metrics to " + vcore::str_of(dir));
    } catch (nb::python_error &e) {
        // Ordinary errors only; KeyboardInterrupt and SystemExit go on up.
        if (!e.matches(PyExc_Exception)) throw;
        // The error is logged instead of raised, so training continues after a failed save.
        std::string msg = "Error saving metrics: " + vcore::str_of(e.value());
        G.log->error(msg);
    } catch (const std::bad_alloc &) {
        // An allocation failure while building the text is logged the same way.
        G.log->error("Error saving metrics: ");
    }
}

// Sets up every attribute as a plain instance attribute before the C++ object is marked as
// constructed.
void init_ledger(nb::pointer_and_handle<Statledger> v, nb::handle log_dir, nb::handle save_interval) {
    nb::object text = vcore::arg_opt_str(log_dir, "log_dir");
    nb::object interval = vcore::arg_int(save_interval, "save_interval");
    nb::handle self = v.h;

    nb::object dir = nb::none();
    // Both None and an empty string mean no log directory.
    if (!text.is_none() && PyUnicode_GET_LENGTH(text.ptr()) > 0)
        dir = steal_or_raise(PyObject_CallOneArg(G.path_cls, text.ptr()));
    setattr(self, N.log_dir, dir);
    setattr(self, N.save_interval, interval);
    setattr(self, N.batch_metrics, nb::list());
    setattr(self, N.epoch_metrics, nb::list());
    // Circuit totals start as int 0 and time totals as 0.0; log_batch accumulates onto whatever
    // objects these are.
    setattr(self, N.total_circuits_executed, G.zero);
    setattr(self, N.total_time_ms, pyfloat(0.0));
    setattr(self, N.start_time, pyfloat(vcore::now_s()));
    setattr(self, N.current_epoch_batches, nb::list());
    // Creates the directory tree now, so later saves need not.
    if (!dir.is_none()) {
        nb::object mkdir = getattr(dir, N.mkdir);
        nb::dict kw;
        set_item(kw, N.parents, Py_True);
        set_item(kw, N.exist_ok, Py_True);
        mkdir(**kw);
        G.log->info("Performance metrics will be saved to: " + vcore::str_of(dir));
    }
    // Runs last, so an error above leaves the instance unconstructed.
    new (v.p) Statledger();
}

// Builds one BatchMetrics record, appends it to both batch lists, updates the running totals, and
// may save.
void log_batch(Self self, nb::handle batch_idx, nb::handle epoch, nb::handle loss,
               nb::handle gradient_norm, nb::handle n_circuits, nb::handle time_ms,
               nb::handle learning_rate, nb::handle cache_stats, nb::handle method_used) {
    // All arguments are converted before any state changes, so a bad argument leaves the recorder
    // untouched.
    nb::object bi = vcore::arg_int(batch_idx, "batch_idx");
    nb::object ep = vcore::arg_int(epoch, "epoch");
    double loss_d = vcore::arg_double(loss);
    double grad_d = vcore::arg_double(gradient_norm);
    nb::object nc = vcore::arg_int(n_circuits, "n_circuits");
    double time_d = vcore::arg_double(time_ms);
    double lr_d = vcore::arg_double(learning_rate);
    nb::object cs = vcore::arg_opt_dict(cache_stats, "cache_stats");
    nb::object method = vcore::arg_opt_str(method_used, "method_used");

    nb::object hit = nb::none();
    // The hit rate is taken from a non-empty cache_stats dict only; a missing "hit_rate" key
    // leaves it None.
    if (!cs.is_none() && PyDict_GET_SIZE(cs.ptr()) > 0) {
        PyObject *h = PyDict_GetItemWithError(cs.ptr(), N.hit_rate);
        if (h) hit = nb::borrow(h);
        else if (PyErr_Occurred()) vcore::raise_current();
    }

    nb::object loss_o = pyfloat(loss_d), grad_o = pyfloat(grad_d), time_o = pyfloat(time_d),
               lr_o = pyfloat(lr_d), ts_o = pyfloat(vcore::now_s());
    // Positional order matches the BatchMetrics field order; param_variance keeps its default.
    PyObject *args[] = {bi.ptr(), ep.ptr(), loss_o.ptr(), grad_o.ptr(), nc.ptr(),
                        time_o.ptr(), lr_o.ptr(), ts_o.ptr(), hit.ptr(), method.ptr()};
    nb::object rec = steal_or_raise(PyObject_Vectorcall(G.batch_cls, args, 10, nullptr));

    // The same record object goes into both lists, so changing it through one list also shows in
    // the other.
    seq_append(getattr(self, N.batch_metrics), rec);
    seq_append(getattr(self, N.current_epoch_batches), rec);
    // In-place add lets a mutable total object update itself; the result is stored back either
    // way.
    setattr(self, N.total_circuits_executed,
            steal_or_raise(PyNumber_InPlaceAdd(getattr(self, N.total_circuits_executed).ptr(), nc.ptr())));
    setattr(self, N.total_time_ms,
            steal_or_raise(PyNumber_InPlaceAdd(getattr(self, N.total_time_ms).ptr(), time_o.ptr())));

    // A save interval of 0 means no periodic save.
    nb::object interval = getattr(self, N.save_interval);
    if (truthy(interval)) {
        // The count is the length of batch_metrics, so after reset() the periodic saves count from
        // zero again.
        Py_ssize_t count = PyObject_Size(getattr(self, N.batch_metrics).ptr());
        if (count < 0) vcore::raise_current();
        // With interval 10, a save happens on the 10th, 20th, ... recorded batch; Python's % also
        // accepts a negative interval.
        nb::object rem = steal_or_raise(PyNumber_Remainder(pyint(count).ptr(), interval.ptr()));
        int due = PyObject_RichCompareBool(rem.ptr(), G.zero, Py_EQ);
        if (due < 0) vcore::raise_current();
        // Goes through attribute lookup, so a replaced _save_metrics is called.
        if (due) call_method(self, N._save_metrics);
    }

    // The message is only built when debug logging is on.
    if (G.log->enabled(vcore::DEBUG)) {
        std::string m = "Batch " + vcore::str_of(bi) + " epoch " + vcore::str_of(ep) +
                        ": loss=" + vcore::fixed(loss_d, 4) +
                        ", ||\xe2\x88\x87||=" + vcore::fixed(grad_d, 4) +
                        ", circuits=" + vcore::str_of(nc) + ", time=" + vcore::fixed(time_d, 2) + "ms";
        G.log->debug(m);
    }
}

// Turns the batches gathered since the last epoch into one EpochMetrics record, appends it, clears
// the gathered batches and saves.
void log_epoch(Self self, nb::handle epoch) {
    nb::object ep = vcore::arg_int(epoch, "epoch");
    nb::object cur = getattr(self, N.current_epoch_batches);
    // An empty or falsy batch list logs a warning and records nothing.
    if (!truthy(cur)) {
        G.log->warning("No batches recorded for epoch " + vcore::str_of(ep));
        return;
    }
    nb::list l = as_list(cur);
    std::vector<double> losses, grads, times, hits;
    nb::object circuits = nb::borrow(G.zero);
    each(l, [&](nb::handle rec) {
        PyObject *v[B_COUNT];
        nb::object hold[B_COUNT];
        read_fields(rec.ptr(), BATCH_LAYOUT, B_HIT + 1, STAT_FIELDS | bit(B_GRAD), v, hold);
        // Every value is held, since PyNumber_Add below may run Python code.
        for (int j : {B_LOSS, B_GRAD, B_TIME, B_CIRCUITS, B_HIT}) hold[j] = nb::borrow(v[j]);
        losses.push_back(as_double(v[B_LOSS]));
        grads.push_back(as_double(v[B_GRAD]));
        times.push_back(as_double(v[B_TIME]));
        // Circuits are summed with Python addition, so the total keeps the integer type of the
        // fields.
        circuits = steal_or_raise(PyNumber_Add(circuits.ptr(), v[B_CIRCUITS]));
        if (v[B_HIT] != Py_None) hits.push_back(as_double(v[B_HIT]));
    });
    // The snapshot may still be empty even though the attribute was truthy.
    if (losses.empty()) {
        G.log->warning("No batches recorded for epoch " + vcore::str_of(ep));
        return;
    }
    double avg = vmean(losses), lo = vmin(losses), hi = vmax(losses), total_ms = vsum(times);
    double grad = vmean(grads);
    nb::object hit = hits.empty() ? nb::none() : pyfloat(vmean(hits));
    double stamp = vcore::now_s(); // taken after the aggregates
    // Positional order matches the EpochMetrics fields.
    nb::object rec = nb::handle(G.epoch_cls)(ep, avg, lo, hi, total_ms, circuits, grad, stamp, hit);
    seq_append(getattr(self, N.epoch_metrics), rec);
    if (G.log->enabled(vcore::INFO))
        G.log->info("Epoch " + vcore::str_of(ep) + " completed: avg_loss=" + vcore::fixed(avg, 4) +
                    ", time=" + vcore::fixed(total_ms / 1000.0, 2) + "s, circuits=" +
                    vcore::str_of(circuits));
    // Cleared only after the epoch record has been appended.
    seq_clear(getattr(self, N.current_epoch_batches));
    call_method(self, N._save_metrics);
}

// Empties the three lists in place and restarts the totals and the clock; log_dir and
// save_interval are kept.
void reset(Self self) {
    seq_clear(getattr(self, N.batch_metrics));
    seq_clear(getattr(self, N.epoch_metrics));
    seq_clear(getattr(self, N.current_epoch_batches));
    setattr(self, N.total_circuits_executed, G.zero);
    setattr(self, N.total_time_ms, pyfloat(0.0));
    setattr(self, N.start_time, pyfloat(vcore::now_s()));
    G.log->info("Reset statledger");
}

// Built from get_statistics, with 0 for any key that is missing (all of them when there are no
// batches).
std::string repr(Self self) {
    nb::object stats = call_method(self, N.get_statistics);
    auto get = [&](const char *k) -> nb::object {
        nb::object v = steal_or_raise(PyObject_CallMethod(stats.ptr(), "get", "sO", k, G.zero));
        return v;
    };
    return "Statledger(batches=" + vcore::str_of(get("total_batches")) +
           ", epochs=" + vcore::str_of(get("total_epochs")) +
           ", circuits=" + vcore::str_of(get("total_circuits")) +
           ", time=" + vcore::format_obj(get("total_runtime_s"), ".1f") + "s)";
}

// Lists of raw field values per record, read by attribute access, so the types are not changed.
nb::dict get_convergence_data(Self self) {
    struct Col {
        const char *key;
        PyObject *field;
        bool epochs;
    };
    // Four columns come from the batch records and two from the epoch records.
    const Col cols[] = {{"batch_losses", N.loss, false},          {"batch_times", N.time_ms, false},
                        {"batch_circuits", N.n_circuits, false},  {"gradient_norms", N.gradient_norm, false},
                        {"epoch_avg_losses", N.avg_loss, true},   {"epoch_times", N.total_time_ms, true}};
    nb::list batches = as_list(getattr(self, N.batch_metrics));
    nb::list epochs = as_list(getattr(self, N.epoch_metrics));
    nb::dict out;
    for (const Col &c : cols) {
        nb::list vals;
        each(c.epochs ? epochs : batches, [&](nb::handle rec) { vals.append(getattr(rec, c.field)); });
        set_item(out, c.key, vals);
    }
    return out;
}

// Milliseconds per circuit of one batch: a double, or the integer 0 for a
// batch without circuits.
struct PerCircuit {
    // Undefined when has_circuits is false; the value is then 0.0.
    double value;
    bool has_circuits;
};

// Finds the five slowest batches and the per-circuit time spread over all batches.
nb::dict identify_bottlenecks(Self self) {
    nb::dict out;
    nb::object bm = getattr(self, N.batch_metrics);
    if (!truthy(bm)) return out;
    nb::list l = as_list(bm);

    std::vector<nb::object> time_objs, circuit_objs;
    std::vector<double> times;
    std::vector<PerCircuit> per;
    // The C++ sort is used only when every time is an exact float and none is NaN; anything else
    // falls back to the interpreter's ordering.
    bool plain = true; // every time a float that orders totally
    each(l, [&](nb::handle rec) {
        nb::object t = getattr(rec, N.time_ms), c = getattr(rec, N.n_circuits);
        double td = as_double(t);
        if (!PyFloat_CheckExact(t.ptr()) || std::isnan(td)) plain = false;
        // A batch with no circuits is not divided; its per-circuit value becomes int 0.
        int pos = PyObject_RichCompareBool(c.ptr(), G.zero, Py_GT);
        if (pos < 0) vcore::raise_current();
        per.push_back(pos ? PerCircuit{td / as_double(c), true} : PerCircuit{0.0, false});
        times.push_back(td);
        time_objs.push_back(std::move(t));
        circuit_objs.push_back(std::move(c));
    });
    size_t n = times.size();
    if (n == 0) return out;

    // The five slowest, largest time first; equal times keep recording order.
    std::vector<Py_ssize_t> order;
    // k is at most 5 and never more than the number of batches.
    size_t k = std::min<size_t>(5, n);
    if (plain) {
        order.resize(n);
        for (size_t i = 0; i < n; ++i) order[i] = (Py_ssize_t) i;
        std::partial_sort(order.begin(), order.begin() + (Py_ssize_t) k, order.end(),
                          [&](Py_ssize_t a, Py_ssize_t b) {
                              // Larger time first, with ties broken by lower index, which matches
                              // a stable sort with reverse=True: times [5, 9, 5, 9, 1, 7] give
                              // indices 1, 3, 5, 0, 2.
                              return times[(size_t) a] > times[(size_t) b] ||
                                     (times[(size_t) a] == times[(size_t) b] && a < b);
                          });
        order.resize(k);
    } else {
        // NaN or non-float times: let the interpreter's sort decide, as
        // sorted(..., reverse=True) would.
        nb::list tl;
        for (auto &t : time_objs) tl.append(t);
        nb::list idx;
        for (size_t i = 0; i < n; ++i) idx.append(pyint((Py_ssize_t) i));
        nb::dict kw;
        // Sorting indices keyed by their time objects keeps Python's stable ordering and its
        // comparison rules.
        kw["key"] = tl.attr("__getitem__");
        kw["reverse"] = true;
        idx.attr("sort")(**kw);
        for (size_t i = 0; i < k; ++i) order.push_back(PyLong_AsSsize_t(PyList_GET_ITEM(idx.ptr(), (Py_ssize_t) i)));
    }

    auto per_obj = [&](const PerCircuit &p) { return p.has_circuits ? pyfloat(p.value) : nb::borrow(G.zero); };
    nb::list slowest;
    for (Py_ssize_t i : order) {
        nb::dict e;
        // batch_idx here is the position in batch_metrics, not the record's batch_idx field.
        set_item(e, "batch_idx", pyint(i));
        set_item(e, "time_ms", time_objs[(size_t) i]);
        set_item(e, "circuits", circuit_objs[(size_t) i]);
        set_item(e, "efficiency_ms_per_circuit", per_obj(per[(size_t) i]));
        slowest.append(e);
    }
    std::vector<double> vals;
    bool any = false;
    for (const PerCircuit &p : per) {
        // Batches without circuits add 0.0 to the mean and to the min/max below.
        vals.push_back(p.value);
        any = any || p.has_circuits;
    }
    set_item(out, "slowest_batches", slowest);
    set_item(out, "avg_ms_per_circuit", pyfloat(vmean(vals)));
    // With no batch that has circuits, the int 0 is stored instead.
    set_item(out, "max_ms_per_circuit", any ? pyfloat(vmax(vals)) : nb::borrow(G.zero));
    set_item(out, "min_ms_per_circuit", any ? pyfloat(vmin(vals)) : nb::borrow(G.zero));
    return out;
}

// Compares a baseline number of circuits per batch with the recorded mean.
nb::dict estimate_speedup(Self self, nb::handle baseline_circuits_per_batch) {
    nb::object baseline = vcore::arg_int(baseline_circuits_per_batch, "baseline_circuits_per_batch");
    nb::dict out;
    nb::object bm = getattr(self, N.batch_metrics);
    if (!truthy(bm)) return out;
    std::vector<double> circuits, times;
    each(as_list(bm), [&](nb::handle rec) {
        circuits.push_back(as_double(getattr(rec, N.n_circuits)));
        times.push_back(as_double(getattr(rec, N.time_ms)));
    });
    // The snapshot may still be empty even though the attribute was truthy.
    if (circuits.empty()) return out;
    double base = PyLong_AsDouble(baseline.ptr());
    if (base == -1.0 && PyErr_Occurred()) vcore::raise_current();
    double mean_c = vmean(circuits), mean_t = vmean(times);
    // With base 96 and a mean of 24 circuits, the factor is 4 and circuits_saved_per_batch is 72.
    double factor = base / mean_c;
    set_item(out, "circuit_reduction_factor", pyfloat(factor));
    set_item(out, "estimated_time_speedup", pyfloat(mean_t * factor / mean_t));
    set_item(out, "avg_circuits_actual", pyfloat(mean_c));
    // The baseline is returned as the int object it was given.
    set_item(out, "avg_circuits_baseline", baseline);
    set_item(out, "circuits_saved_per_batch", pyfloat(base - mean_c));
    return out;
}

} // namespace

// The order matters here: names are needed by the layouts, and the power table is needed by any
// save.
NB_MODULE(statledger, m) {
    nb::module_::import_("numpy"); // a hard requirement of the package's metrics
    init_names();
    init_pow10_table();
    // A new reference that is never released, as with the other globals.
    G.zero = PyLong_FromLong(0);
    G.path_cls = vcore::import_attr("pathlib", "Path").release().ptr();
    G.asdict = vcore::import_attr("dataclasses", "asdict").release().ptr();
    G.log = new vcore::Logger(MODULE);

    using F = vcore::Field;
    nb::object none = nb::none();
    // Field order here must match BATCH_LAYOUT and the B_* positions used by the statistics code.
    nb::object batch = vcore::make_record(
        MODULE, "BatchMetrics",
        {F{"batch_idx", "int"}, F{"epoch", "int"}, F{"loss", "float"}, F{"gradient_norm", "float"},
         F{"n_circuits", "int"}, F{"time_ms", "float"}, F{"learning_rate", "float"},
         F{"timestamp", "float"}, F{"cache_hit_rate", "Optional[float]", F::Value, none},
         F{"method_used", "Optional[str]", F::Value, none},
         F{"param_variance", "Optional[float]", F::Value, none}});
    nb::object epoch = vcore::make_record(
        MODULE, "EpochMetrics",
        {F{"epoch", "int"}, F{"avg_loss", "float"}, F{"min_loss", "float"}, F{"max_loss", "float"},
         F{"total_time_ms", "float"}, F{"total_circuits", "int"}, F{"avg_gradient_norm", "float"},
         F{"timestamp", "float"}, F{"cache_hit_rate", "Optional[float]", F::Value, none}});
    m.attr("BatchMetrics") = batch;
    m.attr("EpochMetrics") = epoch;
    // The extra reference keeps each class alive for G even if its module attribute is replaced.
    G.batch_cls = batch.inc_ref().ptr();
    G.epoch_cls = epoch.inc_ref().ptr();
    // Names are listed in the same order as the class fields; read_fields relies on this order.
    BATCH_LAYOUT.init(G.batch_cls, {N.batch_idx, N.epoch, N.loss, N.gradient_norm, N.n_circuits, N.time_ms,
                                    N.learning_rate, N.timestamp, N.cache_hit_rate, N.method_used,
                                    N.param_variance});
    EPOCH_LAYOUT.init(G.epoch_cls, {N.epoch, N.avg_loss, N.min_loss, N.max_loss, N.total_time_ms,
                                    N.total_circuits, N.avg_gradient_norm, N.timestamp, N.cache_hit_rate});

    // dynamic_attr gives instances a __dict__, which holds all of the recorder's state.
    nb::class_<Statledger>(m, "Statledger", nb::dynamic_attr())
        .def("__init__", &init_ledger, nb::arg("log_dir").none() = nb::none(),
             nb::arg("save_interval").none() = 10)
        .def("log_batch", &log_batch, nb::arg("batch_idx").none(), nb::arg("epoch").none(),
             nb::arg("loss").none(), nb::arg("gradient_norm").none(), nb::arg("n_circuits").none(),
             nb::arg("time_ms").none(), nb::arg("learning_rate").none(),
             nb::arg("cache_stats").none() = nb::none(), nb::arg("method_used").none() = nb::none())
        .def("log_epoch", &log_epoch, nb::arg("epoch").none())
        .def("_save_metrics", &save_metrics)
        .def("get_statistics", &get_statistics)
        .def("reset", &reset)
        .def("__repr__", &repr)
        .def("get_convergence_data", &get_convergence_data)
        .def("identify_bottlenecks", &identify_bottlenecks)
        .def("estimate_speedup", &estimate_speedup,
             nb::arg("baseline_circuits_per_batch").none() = 96);
}
