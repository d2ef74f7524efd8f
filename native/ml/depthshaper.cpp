// Epoch-adaptive circuit simplification: a target gate count that follows a
// schedule over the epochs, and three passes over circuit maps (merging runs
// of rotations, dropping near-identity rotations, pruning entangling gates).
//
// The object's settings live in its instance dict and are read afresh by
// every call. The passes are kernels on plain gate records; the glue reads
// the records from the gate maps, in the order in which a pass would read
// them, and builds the resulting list. A gate that carries "control" or
// "controls" is never merged and never dropped as a near-identity: its
// rotation is not a rotation of the whole circuit state.
#include "common/classdef.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using vcore::check;
using vcore::getattr;
using vcore::own;
using vcore::setattr;
using vcore::truthy;
using Self = nb::handle;

vcore::Logger *g_log; // the module's logger, found when logging; process lifetime

// ================================================================ kernel
// Plain C++ on plain data: no Python object below this line until the glue.

constexpr double TWO_PI = 2.0 * 3.141592653589793;

enum class Kind : uint8_t { Other, RX, RY, RZ, P, Entangling };

inline bool is_rotation(Kind k) { return k == Kind::RX || k == Kind::RY || k == Kind::RZ; }
inline bool is_identity_candidate(Kind k) { return is_rotation(k) || k == Kind::P; }

// A gate's qubit list, compared by value: none, one integer qubit (a list of
// one integer is that qubit), or an interned id of anything else.
enum class QTag : uint8_t { None, Int, Other, List };
struct QKey {
    QTag tag = QTag::None;
    int64_t v = 0;
    bool operator==(const QKey &o) const { return tag == o.tag && v == o.v; }
    bool operator<(const QKey &o) const { return tag != o.tag ? tag < o.tag : v < o.v; }
};

// Fields read so far from the gate map.
enum : uint8_t { K_NAME = 1, K_CONTROL = 2, K_QUBIT = 4, K_ANGLE = 8 };

struct Gate {
    double angle = 0.0; // "rotation"
    QKey qubits;
    size_t src = 0;     // position of its map among the pass's source gates
    Kind kind = Kind::Other;
    uint8_t known = 0;
    bool controlled = false; // carries "control" or "controls"
    bool copy = false;       // comes out as a copy of its map with `angle`
};

inline bool mergeable(const Gate &g) { return is_rotation(g.kind) && !g.controlled; }

// The interpreter's float remainder: the sign of the divisor, positive zero.
inline double floored_mod(double x, double m) {
    double r = std::fmod(x, m);
    if (r != 0.0) {
        if ((m < 0) != (r < 0)) r += m;
    } else {
        r = std::copysign(0.0, m);
    }
    return r;
}

// Adjacent rotations about one axis on one qubit list become one rotation
// whose angle is their sum in [0, 2π); every other rotation of the list is
// normalised the same way. `in` holds at least two gates.
void merge_rotations(const std::vector<Gate> &in, std::vector<Gate> &out) {
    out.clear();
    out.reserve(in.size());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const Gate &g = in[i];
        if (!mergeable(g)) {
            out.push_back(g);
            ++i;
            continue;
        }
        double sum = g.angle;
        size_t j = i + 1;
        for (; j < n; ++j) {
            const Gate &h = in[j];
            if (!mergeable(h) || h.kind != g.kind || !(h.qubits == g.qubits)) break;
            sum += h.angle;
        }
        Gate m = g;
        m.angle = floored_mod(sum, TWO_PI);
        m.copy = true;
        out.push_back(m);
        i = j;
    }
}

// Rotations whose angle lies within `threshold` of a whole turn.
inline bool near_identity(const Gate &g, double threshold) {
    if (!is_identity_candidate(g.kind) || g.controlled) return false;
    double a = std::fmod(std::fabs(g.angle), TWO_PI);
    return a < threshold || a > TWO_PI - threshold;
}

void remove_identities(const std::vector<Gate> &in, double threshold, std::vector<Gate> &out) {
    out.clear();
    out.reserve(in.size());
    for (const Gate &g : in)
        if (!near_identity(g, threshold)) out.push_back(g);
}

// Marks up to `excess` entangling gates for removal, spread evenly over those
// between the first and the last entangling gate (which always stay).
// Returns false, marking nothing, when there are at most two.
bool prune_marks(const std::vector<Gate> &gates, long long excess, std::vector<char> &drop) {
    std::vector<size_t> pos;
    for (size_t i = 0; i < gates.size(); ++i)
        if (gates[i].kind == Kind::Entangling) pos.push_back(i);
    if (pos.size() <= 2) return false;
    const long long middle = (long long) pos.size() - 2;
    const long long remove = excess < middle ? excess : middle;
    const double step = (double) middle / (double) (remove > 1 ? remove : 1);
    drop.assign(gates.size(), 0);
    for (long long k = 0; k < remove; ++k) drop[pos[1 + (size_t) ((double) k * step)]] = 1;
    return true;
}

void apply_drops(std::vector<Gate> &gates, const std::vector<char> &drop) {
    size_t w = 0;
    for (size_t i = 0; i < gates.size(); ++i)
        if (!drop[i]) gates[w++] = gates[i];
    gates.resize(w);
}

enum class Schedule { Linear, Exponential, Step, Unknown };

inline double linear_depth(double initial, double span, double progress) { return initial - span * progress; }
inline double exponential_depth(double min, double span, double progress) {
    return min + span * std::exp(-3.0 * progress);
}
// The step schedule's band: 0 initial, 1 the middle value, 2 the minimum.
inline int step_band(double progress) { return progress < 0.3 ? 0 : progress < 0.7 ? 1 : 2; }

// ================================================================ glue

[[noreturn]] void raise_current() { vcore::raise_current(); }

Kind classify(PyObject *name) {
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name)) return Kind::Other;
    const char *s = (const char *) PyUnicode_DATA(name);
    switch (PyUnicode_GET_LENGTH(name)) {
        case 1: return s[0] == 'p' ? Kind::P : Kind::Other;
        case 2:
            if (s[0] == 'r') return s[1] == 'x' ? Kind::RX : s[1] == 'y' ? Kind::RY : s[1] == 'z' ? Kind::RZ : Kind::Other;
            if ((s[0] == 'c' && s[1] == 'z') || (s[0] == 'm' && s[1] == 's')) return Kind::Entangling;
            return Kind::Other;
        case 4:
            return (std::memcmp(s, "cnot", 4) == 0 || std::memcmp(s, "swap", 4) == 0) ? Kind::Entangling : Kind::Other;
        default: return Kind::Other;
    }
}

// gate.get(key, dflt), as the host reads a gate map: a plain dict directly,
// anything else through its `get` (AttributeError for what is not a map).
nb::object gate_get(PyObject *g, PyObject *key, PyObject *dflt) {
    if (PyDict_CheckExact(g)) {
        PyObject *v = nullptr;
        if (check(PyDict_GetItemRef(g, key, &v)) == 0) return nb::borrow(dflt);
        return nb::steal(v);
    }
    return own(PyObject_CallMethodObjArgs(g, VANTOR_ID(get), key, dflt, nullptr));
}

bool gate_has(PyObject *g, PyObject *key) {
    return check(PyDict_CheckExact(g) ? PyDict_Contains(g, key) : PySequence_Contains(g, key)) != 0;
}

// Canonical keys for qubit values met during one pass: integers (and values
// that convert losslessly to one) by value, anything else by the host's
// equality among themselves.
class QubitTable {
public:
    QKey element(PyObject *o) {
        if (PyLong_Check(o)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (v == -1 && PyErr_Occurred()) raise_current();
            if (!overflow) return {QTag::Int, v};
        } else if (PyFloat_Check(o)) {
            double d = PyFloat_AS_DOUBLE(o);
            if (d == std::trunc(d) && std::fabs(d) < 9.0e18) return {QTag::Int, (int64_t) d};
        } else if (PyIndex_Check(o)) {
            nb::object i = own(PyNumber_Index(o));
            return element(i.ptr());
        }
        return other(o);
    }

    // The whole list: one element stands for itself.
    QKey list(PyObject *seq) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject **items = PySequence_Fast_ITEMS(seq);
        if (n == 1) return element(items[0]);
        std::vector<QKey> keys;
        keys.reserve((size_t) n);
        // Each item held: canonicalising may run the host's code.
        std::vector<nb::object> held;
        held.reserve((size_t) n);
        for (Py_ssize_t k = 0; k < n; ++k) held.push_back(nb::borrow(items[k]));
        for (auto &x : held) keys.push_back(element(x.ptr()));
        auto [it, fresh] = lists_.try_emplace(std::move(keys), (int64_t) lists_.size());
        return {QTag::List, it->second};
    }

private:
    nb::dict hashed_;               // value -> id
    std::vector<nb::object> plain_; // unhashable values, compared in turn
    std::map<std::vector<QKey>, int64_t> lists_;
    int64_t next_ = 0;

    QKey other(PyObject *o) {
        if (PyObject_Hash(o) == -1) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_current();
            PyErr_Clear();
            for (size_t k = 0; k < plain_.size(); ++k) {
                nb::object rep = plain_[k];
                if (check(PyObject_RichCompareBool(o, rep.ptr(), Py_EQ))) return {QTag::Other, -(int64_t) k - 1};
            }
            plain_.push_back(nb::borrow(o));
            return {QTag::Other, -(int64_t) plain_.size()};
        }
        PyObject *id = nullptr;
        if (check(PyDict_GetItemRef(hashed_.ptr(), o, &id))) {
            nb::object hold = nb::steal(id);
            return {QTag::Other, PyLong_AsLongLong(id)};
        }
        int64_t v = next_++;
        check(PyDict_SetItem(hashed_.ptr(), o, vcore::pyint(v).ptr()));
        return {QTag::Other, v};
    }
};

// One pass's gates: the source maps (held, so the caller's list may change
// under us), the records read from them, and what builds the result.
class Pass {
public:
    std::vector<Gate> gates;

    // A snapshot of the list's maps.
    explicit Pass(PyObject *list) {
        Py_ssize_t n = PyList_GET_SIZE(list);
        src_.reserve((size_t) n);
        gates.resize((size_t) n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            src_.push_back(nb::borrow(PyList_GET_ITEM(list, i)));
            gates[(size_t) i].src = (size_t) i;
        }
    }

    // What merging reads, gate by gate: the name; the control keys of a
    // rotation; the qubit list of a mergeable rotation and of the gate after
    // one; the angle of a mergeable rotation.
    void prepare_merge() {
        bool after_rotation = false;
        for (size_t i = 0; i < gates.size(); ++i) {
            read_name(i);
            if (is_rotation(gates[i].kind)) read_control(i);
            bool m = mergeable(gates[i]);
            if (m || after_rotation) read_qubits(i);
            if (m) read_angle(i);
            after_rotation = m;
        }
    }

    void prepare_identity() {
        for (size_t i = 0; i < gates.size(); ++i) {
            read_name(i);
            if (!is_identity_candidate(gates[i].kind)) continue;
            read_control(i);
            if (!gates[i].controlled) read_angle(i);
        }
    }

    void prepare_prune() {
        for (size_t i = 0; i < gates.size(); ++i) read_name(i);
    }

    void merge() {
        std::vector<Gate> out;
        merge_rotations(gates, out);
        gates.swap(out);
    }

    void remove_identities(double threshold) {
        std::vector<Gate> out;
        ::remove_identities(gates, threshold, out);
        gates.swap(out);
    }

    // True when gates were marked (and removed).
    bool prune(long long excess) {
        std::vector<char> drop;
        if (!prune_marks(gates, excess, drop)) return false;
        apply_drops(gates, drop);
        return true;
    }

    // A new list: the source maps, and copies of those whose angle changed.
    nb::object build() {
        std::vector<nb::object> copies;
        for (const Gate &g : gates)
            if (g.copy) copies.push_back(copy_with_angle(src_[g.src].ptr(), g.angle));
        // No call into the host from here on: the list is never seen half-filled.
        PyObject *list = PyList_New((Py_ssize_t) gates.size());
        if (!list) raise_current();
        size_t c = 0;
        for (size_t i = 0; i < gates.size(); ++i) {
            const Gate &g = gates[i];
            PyObject *item = g.copy ? copies[c++].release().ptr() : Py_NewRef(src_[g.src].ptr());
            PyList_SET_ITEM(list, (Py_ssize_t) i, item);
        }
        return nb::steal(list);
    }

private:
    std::vector<nb::object> src_;
    QubitTable table_;

    PyObject *map_of(size_t i) const { return src_[gates[i].src].ptr(); }

    void read_name(size_t i) {
        if (gates[i].known & K_NAME) return;
        PyObject *g = map_of(i);
        Kind k;
        if (PyDict_CheckExact(g)) {
            PyObject *v = PyDict_GetItemWithError(g, VANTOR_ID(gate)); // borrowed, read at once
            if (!v && PyErr_Occurred()) raise_current();
            k = v ? classify(v) : Kind::Other;
        } else {
            nb::object v = gate_get(g, VANTOR_ID(gate), empty_text());
            k = classify(v.ptr());
        }
        gates[i].kind = k;
        gates[i].known |= K_NAME;
    }

    void read_control(size_t i) {
        if (gates[i].known & K_CONTROL) return;
        PyObject *g = map_of(i);
        bool c = gate_has(g, VANTOR_ID(control)) || gate_has(g, VANTOR_ID(controls));
        gates[i].controlled = c;
        gates[i].known |= K_CONTROL;
    }

    // "target" when it is given and not none; else the "targets" list, whose
    // first element must exist; else none.
    void read_qubits(size_t i) {
        if (gates[i].known & K_QUBIT) return;
        PyObject *g = map_of(i);
        QKey key;
        nb::object target = gate_get(g, VANTOR_ID(target), Py_None);
        if (!target.is_none()) {
            key = table_.element(target.ptr());
        } else {
            nb::object targets = gate_get(g, VANTOR_ID(targets), Py_None);
            if (!targets.is_none()) {
                // Its first element, for the host's errors on an empty or
                // unsubscriptable value.
                own(PyObject_GetItem(targets.ptr(), vcore::pyint(0).ptr()));
                PyObject *seq = PySequence_Fast(targets.ptr(), "");
                if (seq) {
                    nb::object hold = nb::steal(seq);
                    key = table_.list(seq);
                } else {
                    vcore::clear_ordinary_error();
                    key = table_.element(targets.ptr());
                }
            }
        }
        gates[i].qubits = key;
        gates[i].known |= K_QUBIT;
    }

    void read_angle(size_t i) {
        if (gates[i].known & K_ANGLE) return;
        PyObject *g = map_of(i);
        double a = 0.0;
        PyObject *v = nullptr;
        if (PyDict_CheckExact(g) && (v = PyDict_GetItemWithError(g, VANTOR_ID(rotation))) &&
            PyFloat_CheckExact(v)) {
            a = PyFloat_AS_DOUBLE(v);
        } else {
            if (!v && PyErr_Occurred()) raise_current();
            nb::object r = gate_get(g, VANTOR_ID(rotation), zero_angle());
            a = PyFloat_AsDouble(r.ptr());
            if (a == -1.0 && PyErr_Occurred()) raise_current();
        }
        gates[i].angle = a;
        gates[i].known |= K_ANGLE;
    }

    static PyObject *empty_text() {
        static PyObject *const s = PyUnicode_FromStringAndSize("", 0);
        return s;
    }
    static PyObject *zero_angle() {
        static PyObject *const z = PyFloat_FromDouble(0.0);
        return z;
    }

    static nb::object copy_with_angle(PyObject *g, double angle) {
        nb::object c = PyDict_CheckExact(g) ? own(PyDict_Copy(g))
                                            : own(PyObject_CallOneArg((PyObject *) &PyDict_Type, g));
        check(PyDict_SetItem(c.ptr(), VANTOR_ID(rotation), vcore::pyfloat(angle).ptr()));
        return c;
    }
};

// An integer object as a long long clamped well inside the range, so that
// depths and targets subtract without overflow (no gate list comes near).
long long clamped(PyObject *i) {
    constexpr long long LIM = 1LL << 62;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    if (v == -1 && PyErr_Occurred()) raise_current();
    if (overflow > 0 || v > LIM) return LIM;
    if (overflow < 0 || v < -LIM) return -LIM;
    return v;
}

// depth > target, as the host compares them.
bool depth_above(Py_ssize_t depth, PyObject *target) {
    if (PyLong_CheckExact(target)) return (long long) depth > clamped(target);
    return check(PyObject_RichCompareBool(vcore::pyint(depth).ptr(), target, Py_GT)) != 0;
}

// ---------------------------------------------------------------- rows

extern vcore::Method m_depth_for_epoch, m_merge, m_identity, m_prune, m_compute_depth;

// epoch / max(1, total_epochs), as true division of the two integers.
double progress_of(PyObject *epoch, PyObject *total) {
    constexpr long long EXACT = 1LL << 53;
    int oe = 0, ot = 0;
    long long e = PyLong_AsLongLongAndOverflow(epoch, &oe);
    long long t = PyLong_AsLongLongAndOverflow(total, &ot);
    if (PyErr_Occurred()) raise_current();
    if (!oe && !ot && e >= -EXACT && e <= EXACT && t <= EXACT) return (double) e / (double) (t > 1 ? t : 1);
    nb::object one = vcore::pyint(1);
    PyObject *den = check(PyObject_RichCompareBool(total, one.ptr(), Py_GT)) ? total : one.ptr();
    nb::object q = own(PyNumber_TrueDivide(epoch, den));
    return PyFloat_AS_DOUBLE(q.ptr());
}

double as_double(nb::handle v) { return vcore::arg_double(v); }

// The smallest integer not below `v`: an integer as it is.
nb::object ceiling(nb::handle v) {
    if (PyLong_CheckExact(v.ptr())) return nb::borrow(v);
    if (PyFloat_Check(v.ptr())) return own(PyLong_FromDouble(std::ceil(PyFloat_AS_DOUBLE(v.ptr()))));
    return vcore::import_attr("math", "ceil")(v);
}
nb::object ceiling(double d) { return own(PyLong_FromDouble(std::ceil(d))); }

// The schedule named by the field, tested in order with the host's equality.
Schedule schedule_of(nb::handle name) {
    if (check(PyObject_RichCompareBool(name.ptr(), VANTOR_ID(linear), Py_EQ))) return Schedule::Linear;
    if (check(PyObject_RichCompareBool(name.ptr(), VANTOR_ID(exponential), Py_EQ))) return Schedule::Exponential;
    if (check(PyObject_RichCompareBool(name.ptr(), VANTOR_ID(step), Py_EQ))) return Schedule::Step;
    return Schedule::Unknown;
}

void ds_init(Self self, nb::handle initial_depth, nb::handle min_depth, nb::handle adaptation_schedule,
             nb::handle enable_gate_merging, nb::handle enable_identity_removal,
             nb::handle enable_entanglement_pruning, nb::handle identity_threshold) {
    nb::object initial = vcore::arg_int(initial_depth, "initial_depth");
    nb::object min = vcore::arg_int(min_depth, "min_depth");
    nb::str schedule = vcore::arg_str(adaptation_schedule, "adaptation_schedule");
    nb::object merging = nb::bool_(truthy(enable_gate_merging));
    nb::object removal = nb::bool_(truthy(enable_identity_removal));
    nb::object pruning = nb::bool_(truthy(enable_entanglement_pruning));
    nb::object threshold = vcore::pyfloat(vcore::arg_double(identity_threshold));

    setattr(self, VANTOR_ID(initial_depth), initial);
    setattr(self, VANTOR_ID(min_depth), min);
    setattr(self, VANTOR_ID(adaptation_schedule), schedule);
    setattr(self, VANTOR_ID(enable_gate_merging), merging);
    setattr(self, VANTOR_ID(enable_identity_removal), removal);
    setattr(self, VANTOR_ID(enable_entanglement_pruning), pruning);
    setattr(self, VANTOR_ID(identity_threshold), threshold);
    setattr(self, VANTOR_ID(current_depth), initial);
    g_log->info("Initialized depthshaper: depth " + vcore::str_of(initial) + "\xe2\x86\x92" + vcore::str_of(min) +
                ", schedule=" + vcore::text_of(schedule));
}

nb::object get_depth_for_epoch(Self self, nb::handle epoch, nb::handle total_epochs) {
    nb::object e = vcore::arg_int(epoch, "epoch");
    nb::object t = vcore::arg_int(total_epochs, "total_epochs");
    double progress = progress_of(e.ptr(), t.ptr());

    nb::object name = getattr(self, VANTOR_ID(adaptation_schedule));
    Schedule s = schedule_of(name);
    if (s == Schedule::Unknown) {
        g_log->warning("Unknown schedule '" + vcore::str_of(name) + "', using linear");
        s = Schedule::Linear;
    }
    auto initial = [&] { return getattr(self, VANTOR_ID(initial_depth)); };
    auto min = [&] { return getattr(self, VANTOR_ID(min_depth)); };
    // initial − min, exactly as the host subtracts the two fields.
    auto span = [&](nb::handle i, nb::handle m) { return as_double(own(PyNumber_Subtract(i.ptr(), m.ptr()))); };

    nb::object depth;
    switch (s) {
        case Schedule::Exponential: {
            nb::object i = initial(), m = min();
            depth = ceiling(exponential_depth(as_double(m), span(i, m), progress));
            break;
        }
        case Schedule::Step:
            switch (step_band(progress)) {
                case 0: depth = ceiling(initial()); break;
                case 1: {
                    nb::object sum = own(PyNumber_Add(initial().ptr(), min().ptr()));
                    depth = ceiling(own(PyNumber_TrueDivide(sum.ptr(), vcore::pyint(2).ptr())));
                    break;
                }
                default: depth = ceiling(min()); break;
            }
            break;
        default: {
            nb::object i = initial(), m = min();
            depth = ceiling(linear_depth(as_double(i), span(i, m), progress));
            break;
        }
    }
    setattr(self, VANTOR_ID(current_depth), depth);
    return depth;
}

nb::object merge_rotations_row(Self, nb::handle gates) {
    nb::list l = vcore::arg_list(gates, "gates");
    if (PyList_GET_SIZE(l.ptr()) < 2) return l;
    Pass p(l.ptr());
    p.prepare_merge();
    p.merge();
    return p.build();
}

nb::object remove_identity_row(Self, nb::handle gates, nb::handle threshold) {
    nb::list l = vcore::arg_list(gates, "gates");
    double thr = vcore::arg_double(threshold);
    Pass p(l.ptr());
    p.prepare_identity();
    p.remove_identities(thr);
    return p.build();
}

// Python's `depth - target` for what _compute_depth gave, as a clamped count.
long long excess_of(nb::handle depth, nb::handle target) {
    nb::object diff = own(PyNumber_Subtract(depth.ptr(), target.ptr()));
    nb::object i = own(PyNumber_Index(diff.ptr()));
    return clamped(i.ptr());
}

nb::object prune_row(Self self, nb::handle gates, nb::handle target_depth) {
    nb::list l = vcore::arg_list(gates, "gates");
    nb::object target = vcore::arg_int(target_depth, "target_depth");
    nb::object depth = vcore::call(m_compute_depth, self, l);
    if (check(PyObject_RichCompareBool(depth.ptr(), target.ptr(), Py_LE))) return l;
    long long excess = excess_of(depth, target);
    Pass p(l.ptr());
    p.prepare_prune();
    if (!p.prune(excess)) return l;
    return p.build();
}

nb::object compute_depth_row(Self, nb::handle gates) {
    nb::list l = vcore::arg_list(gates, "gates");
    return vcore::pyint(PyList_GET_SIZE(l.ptr()));
}

std::string techniques_text(const std::vector<const char *> &names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += '\'';
        s += names[i];
        s += '\'';
    }
    return s + "]";
}

bool overridden(const vcore::Method &m, Self self) { return vcore::detail::override_of(m, self).is_valid(); }

nb::object optimize_circuit(Self self, nb::handle circuit_arg, nb::handle target_depth, nb::handle epoch,
                            nb::handle total_epochs) {
    nb::dict circuit = vcore::arg_dict(circuit_arg, "circuit");
    nb::object target = target_depth.is_none() ? nb::none() : vcore::arg_int(target_depth, "target_depth");
    nb::object e = epoch.is_none() ? nb::none() : vcore::arg_int(epoch, "epoch");
    nb::object t = total_epochs.is_none() ? nb::none() : vcore::arg_int(total_epochs, "total_epochs");

    if (target.is_none()) {
        if (!e.is_none() && !t.is_none()) target = vcore::call(m_depth_for_epoch, self, e, t);
        else target = getattr(self, VANTOR_ID(current_depth));
    }

    nb::object gates;
    {
        PyObject *g = nullptr;
        gates = check(PyDict_GetItemRef(circuit.ptr(), VANTOR_ID(circuit), &g)) ? nb::steal(g) : nb::list();
    }
    const Py_ssize_t start = check(PyObject_Size(gates.ptr()));
    std::vector<const char *> techniques;
    nb::object final_depth;
    Py_ssize_t final_count;

    // With none of the passes replaced, the gates stay records from the
    // first pass that reads them to the end, and one list is built.
    bool native = !overridden(m_merge, self) && !overridden(m_identity, self) && !overridden(m_prune, self) &&
                  !overridden(m_compute_depth, self);
    if (native) {
        std::unique_ptr<Pass> pass;
        auto records = [&] {
            if (!pass) pass = std::make_unique<Pass>(gates.ptr());
            return pass.get();
        };
        if (truthy(getattr(self, VANTOR_ID(enable_gate_merging)))) {
            vcore::arg_list(gates, "gates");
            if (PyList_GET_SIZE(gates.ptr()) >= 2) {
                Pass *p = records();
                p->prepare_merge();
                p->merge();
            }
            techniques.push_back("gate_merging");
        }
        if (truthy(getattr(self, VANTOR_ID(enable_identity_removal)))) {
            nb::object thr = getattr(self, VANTOR_ID(identity_threshold));
            if (!pass) vcore::arg_list(gates, "gates");
            double threshold = vcore::arg_double(thr);
            Pass *p = records();
            p->prepare_identity();
            p->remove_identities(threshold);
            techniques.push_back("identity_removal");
        }
        if (!pass) vcore::arg_list(gates, "gates");
        Py_ssize_t depth = pass ? (Py_ssize_t) pass->gates.size() : PyList_GET_SIZE(gates.ptr());
        if (truthy(getattr(self, VANTOR_ID(enable_entanglement_pruning))) && depth_above(depth, target.ptr())) {
            long long to = clamped(vcore::arg_int(target, "target_depth").ptr());
            if (depth > to) {
                Pass *p = records();
                p->prepare_prune();
                p->prune(depth - to);
            }
            techniques.push_back("entanglement_pruning");
        }
        if (pass) gates = pass->build();
        final_count = PyList_GET_SIZE(gates.ptr());
        if (g_log->enabled(vcore::DEBUG)) final_depth = vcore::pyint(final_count);
    } else {
        if (truthy(getattr(self, VANTOR_ID(enable_gate_merging)))) {
            gates = vcore::call(m_merge, self, gates);
            techniques.push_back("gate_merging");
        }
        if (truthy(getattr(self, VANTOR_ID(enable_identity_removal)))) {
            gates = vcore::call(m_identity, self, gates, getattr(self, VANTOR_ID(identity_threshold)));
            techniques.push_back("identity_removal");
        }
        nb::object depth = vcore::call(m_compute_depth, self, gates);
        if (truthy(getattr(self, VANTOR_ID(enable_entanglement_pruning))) &&
            check(PyObject_RichCompareBool(depth.ptr(), target.ptr(), Py_GT))) {
            gates = vcore::call(m_prune, self, gates, target);
            techniques.push_back("entanglement_pruning");
        }
        final_depth = vcore::call(m_compute_depth, self, gates);
        final_count = check(PyObject_Size(gates.ptr()));
    }

    if (g_log->enabled(vcore::DEBUG)) {
        std::string s = std::to_string(start);
        g_log->debug("Circuit optimization: " + s + "\xe2\x86\x92" + vcore::str_of(final_depth) + " depth, " + s +
                     "\xe2\x86\x92" + std::to_string(final_count) + " gates, techniques=" +
                     techniques_text(techniques));
    }

    nb::object qubits;
    {
        PyObject *q = nullptr;
        qubits = check(PyDict_GetItemRef(circuit.ptr(), VANTOR_ID(qubits), &q)) ? nb::steal(q) : vcore::pyint(0);
    }
    nb::dict out;
    check(PyDict_SetItem(out.ptr(), VANTOR_ID(qubits), qubits.ptr()));
    check(PyDict_SetItem(out.ptr(), VANTOR_ID(circuit), gates.ptr()));
    return out;
}

nb::object get_statistics(Self self) {
    nb::dict enabled;
    check(PyDict_SetItemString(enabled.ptr(), "gate_merging", getattr(self, VANTOR_ID(enable_gate_merging)).ptr()));
    check(PyDict_SetItemString(enabled.ptr(), "identity_removal",
                               getattr(self, VANTOR_ID(enable_identity_removal)).ptr()));
    check(PyDict_SetItemString(enabled.ptr(), "entanglement_pruning",
                               getattr(self, VANTOR_ID(enable_entanglement_pruning)).ptr()));
    nb::dict out;
    for (PyObject *k : {VANTOR_ID(current_depth), VANTOR_ID(min_depth), VANTOR_ID(initial_depth),
                        VANTOR_ID(adaptation_schedule)})
        check(PyDict_SetItem(out.ptr(), k, getattr(self, k).ptr()));
    check(PyDict_SetItemString(out.ptr(), "optimizations_enabled", enabled.ptr()));
    return out;
}

constinit vcore::Method m_init = vcore::method<ds_init>(
    "__init__",
    "(self, initial_depth: int = 4, min_depth: int = 2, adaptation_schedule: str = 'linear', "
    "enable_gate_merging: bool = True, enable_identity_removal: bool = True, "
    "enable_entanglement_pruning: bool = True, identity_threshold: float = 1e-06) -> None",
    "A simplifier whose target depth falls from `initial_depth` towards `min_depth`.");
constinit vcore::Method m_depth_for_epoch = vcore::method<get_depth_for_epoch>(
    "get_depth_for_epoch", "(self, epoch: int, total_epochs: int) -> int",
    "The scheduled depth for the epoch, stored as `current_depth`.");
constinit vcore::Method m_optimize = vcore::method<optimize_circuit>(
    "optimize_circuit",
    "(self, circuit: dict[str, Any], target_depth: Optional[int] = None, epoch: Optional[int] = None, "
    "total_epochs: Optional[int] = None) -> dict[str, Any]",
    "A simplified copy of the circuit map, holding only \"qubits\" and \"circuit\".");
constinit vcore::Method m_merge = vcore::method<merge_rotations_row>(
    "_merge_rotations", "(self, gates: list[Any]) -> list[Any]",
    "Merges adjacent rotations about one axis on the same qubits; angles normalised into [0, 2\xcf\x80).");
constinit vcore::Method m_identity = vcore::method<remove_identity_row>(
    "_remove_identity_gates", "(self, gates: list[Any], threshold: float) -> list[Any]",
    "Drops rotations whose angle is within `threshold` of a whole turn.");
constinit vcore::Method m_prune = vcore::method<prune_row>(
    "_prune_entanglement", "(self, gates: list[Any], target_depth: int) -> list[Any]",
    "Removes middle entangling gates, evenly spread, towards `target_depth`.");
constinit vcore::Method m_compute_depth = vcore::method<compute_depth_row>(
    "_compute_depth", "(self, gates: list[Any]) -> int", "The number of gates.");
constinit vcore::Method m_statistics = vcore::method<get_statistics>(
    "get_statistics", "(self) -> dict[str, Any]", "The depths, the schedule and the switched-on passes.");

vcore::ClassDef Depthshaper{
    "Depthshaper",
    "Schedules a target depth (gate count) over the epochs and simplifies circuit maps towards it: merges "
    "runs of rotations, drops near-identity rotations and, as an approximation, prunes entangling gates. "
    "Controlled gates are never merged or dropped as identities.",
    {&m_init, &m_depth_for_epoch, &m_optimize, &m_merge, &m_identity, &m_prune, &m_compute_depth,
     &m_statistics}};

} // namespace

VANTOR_MODULE(depthshaper, m) {
    vcore::Module mod(m, "vantor.ml.depthshaper",
                      "Epoch-adaptive circuit simplification: a depth schedule and rotation, identity and "
                      "entanglement passes over circuit maps.");
    g_log = new vcore::Logger(mod.add_logger());
    mod.add_class(Depthshaper);
    nb::list all;
    all.append("Depthshaper");
    mod.add("__all__", all);
}
