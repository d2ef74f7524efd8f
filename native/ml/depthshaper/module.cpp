// Epoch-adaptive circuit simplification: a target gate count that follows a
// schedule over the epochs, and three passes over circuit maps (merging runs
// of rotations, dropping near-identity rotations, pruning entangling gates).
//
// The object's settings live in its instance dict and are read afresh by
// every call. The passes are kernels on plain gate records (kernels.cpp);
// the glue here reads the records from the gate maps, in the order in which
// a pass would read them, and builds the resulting list. A gate that carries
// "control" or "controls" is never merged and never dropped as a
// near-identity: its rotation is not a rotation of the whole circuit state.
#include "common/classdef.hpp"
#include "kernels.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace kern = depthshaper::kern;
using kern::Gate;
using kern::Kind;
using kern::QKey;
using kern::QTag;
using vcore::check;
using vcore::getattr;
using vcore::own;
using vcore::setattr;
using vcore::truthy;
using Self = nb::handle;

// Module state, made at load and kept for the process.
struct State {
    PyObject *dict;    // the module's namespace
    vcore::Logger log; // `logger`, found when logging
    PyObject *empty;   // "": the name of a gate without one
    PyObject *zero;    // 0.0: the angle of a gate without one
};
State S;

[[noreturn]] void raise_current() { vcore::raise_current(); }

// The characters of a text, when it holds one byte per character (any name
// the passes know does).
inline bool text_chars(PyObject *s, const char *&chars, size_t &n) {
    if (PyUnicode_KIND(s) != PyUnicode_1BYTE_KIND) return false;
    chars = (const char *) PyUnicode_1BYTE_DATA(s);
    n = (size_t) PyUnicode_GET_LENGTH(s);
    return true;
}

Kind classify(PyObject *name) {
    const char *s;
    size_t n;
    if (!PyUnicode_Check(name) || !text_chars(name, s, n)) return Kind::Other;
    return kern::kind_of(s, n);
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
    QKey element(nb::handle h) {
        // Held throughout: its hash, equality or __index__ may drop the
        // container's reference.
        nb::object held = nb::borrow(h);
        PyObject *o = held.ptr();
        if (PyLong_Check(o)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (v == -1 && PyErr_Occurred()) raise_current();
            if (!overflow) return {QTag::Int, v};
        } else if (PyFloat_Check(o)) {
            double d = PyFloat_AS_DOUBLE(o);
            if (d == std::trunc(d) && std::fabs(d) < 9.0e18) return {QTag::Int, (int64_t) d};
        } else if (PyIndex_Check(o)) {
            return element(own(PyNumber_Index(o)));
        }
        return other(o);
    }

    // The whole list: one element stands for itself.
    QKey list(PyObject *seq) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject **items = PySequence_Fast_ITEMS(seq);
        if (n == 1) return element(items[0]); // held by element() at once
        std::vector<QKey> keys;
        keys.reserve((size_t) n);
        // Each item held: canonicalising may run the host's code.
        std::vector<nb::object> held;
        held.reserve((size_t) n);
        for (Py_ssize_t k = 0; k < n; ++k) held.push_back(nb::borrow(items[k]));
        for (auto &x : held) keys.push_back(element(x));
        auto [it, fresh] = lists_.try_emplace(std::move(keys), (int64_t) lists_.size());
        return {QTag::List, it->second};
    }

private:
    nb::dict hashed_;               // value -> id
    std::vector<nb::object> plain_; // unhashable values, compared in turn
    std::map<std::vector<QKey>, int64_t> lists_;
    int64_t next_ = 0;

    // `o` is held by the caller.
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

// The entries of a gate map that the passes read, borrowed: valid only
// until the host's code next runs.
struct Fields {
    PyObject *gate = nullptr, *target = nullptr, *targets = nullptr, *rotation = nullptr;
    bool control = false; // "control" or "controls" present
};

// One sweep over a plain dict whose keys are all plain texts, where a key
// look-up could not run the host's code either. False for anything else.
inline bool scan(PyObject *g, Fields &f) {
    if (!PyDict_CheckExact(g)) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(g, &pos, &k, &v)) {
        const char *s;
        size_t n;
        if (!PyUnicode_CheckExact(k)) return false;
        if (!text_chars(k, s, n)) continue;
        switch (kern::field_of(s, n)) {
            case kern::Field::Gate: f.gate = v; break;
            case kern::Field::Target: f.target = v; break;
            case kern::Field::Targets: f.targets = v; break;
            case kern::Field::Rotation: f.rotation = v; break;
            case kern::Field::Control: f.control = true; break;
            case kern::Field::Other: break;
        }
    }
    return true;
}

// A plain integer as it is; false for what needs the host's conversions.
inline bool plain_int(PyObject *v, int64_t &out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return false;
    out = x;
    return true;
}

// The qubit list of a gate with a plain integer target, a one-element list
// of one, or neither key; false for anything else.
inline bool plain_qubits(const Fields &f, QKey &key) {
    if (f.target && f.target != Py_None) {
        key.tag = QTag::Int;
        return plain_int(f.target, key.v);
    }
    if (!f.targets || f.targets == Py_None) {
        key = {};
        return true;
    }
    if (!PyList_CheckExact(f.targets) || PyList_GET_SIZE(f.targets) != 1) return false;
    key.tag = QTag::Int;
    return plain_int(PyList_GET_ITEM(f.targets, 0), key.v);
}

// An absent angle (0.0), a plain float, or a plain integer a double holds.
inline bool plain_angle(PyObject *v, double &out) {
    if (!v) {
        out = 0.0;
        return true;
    }
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    int64_t i;
    if (plain_int(v, i) && i >= -(int64_t(1) << 53) && i <= (int64_t(1) << 53)) {
        out = (double) i;
        return true;
    }
    return false;
}

// A copy of the gate map as a plain dict, with "rotation" set to `angle`.
nb::object copy_with_angle(PyObject *g, double angle) {
    nb::object c = PyDict_CheckExact(g) ? own(PyDict_Copy(g)) : own(PyObject_CallOneArg((PyObject *) &PyDict_Type, g));
    check(PyDict_SetItem(c.ptr(), VANTOR_ID(rotation), vcore::pyfloat(angle).ptr()));
    return c;
}

// One pass's gates: the maps, held from the moment they are read from the
// list (a callback may change the list under us; it is walked as the
// interpreter's iterator walks it), the records read from them, and what
// builds the result.
class Pass {
public:
    enum Reads { Merge, Identity, Names };

    Pass(PyObject *list, Reads reads) {
        try {
            size_t size = (size_t) PyList_GET_SIZE(list);
            src_.reserve(size);
            gates_.reserve(size);
            bool after_rotation = false;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
                if ((size_t) i >= UINT32_MAX) vcore::raise(PyExc_OverflowError, "too many gates");
                src_.push_back(Py_NewRef(PyList_GET_ITEM(list, i)));
                gates_.push_back(Gate{0.0, 0, (uint32_t) i, Kind::Other, QTag::None, 0, false, false});
                n_ = (size_t) i + 1;
                switch (reads) {
                    case Merge: after_rotation = read_for_merge((size_t) i, after_rotation); break;
                    case Identity: read_for_identity((size_t) i); break;
                    case Names: read_name((size_t) i); break;
                }
            }
            names_known_ = true; // every kind of read takes each gate's name
        } catch (...) {
            release();
            throw;
        }
    }

    ~Pass() { release(); }

    Pass(const Pass &) = delete;
    Pass &operator=(const Pass &) = delete;

    size_t size() const { return n_; }

    // Further reads for the next pass over records made by an earlier one.
    void read_for_identity() {
        if (!pending_identity_) return;
        for (size_t k = 0; k < n_; ++k) {
            // Most records have all this pass needs from the first one.
            if (!identity_known(gates_[k])) read_for_identity(k);
        }
    }
    void read_names() {
        if (names_known_) return; // every record read so far has its name
        for (size_t k = 0; k < n_; ++k) read_name(k);
    }

    void merge() { n_ = kern::merge_rotations(gates_.data(), n_); }
    void remove_identities(double threshold) { n_ = kern::remove_identities(gates_.data(), n_, threshold); }
    // True when it ran past the count of entangling gates.
    bool prune(long long excess) { return kern::prune_entangling(gates_.data(), n_, excess); }

    // A new list of the maps, with copies of those whose angle changed; each
    // map's reference moves into it.
    nb::object build() {
        PyObject *list = PyList_New((Py_ssize_t) n_);
        if (!list) raise_current();
        nb::object hold = nb::steal(list);
        // Out of the collector's sight while half filled (gc.get_objects()).
        PyObject_GC_UnTrack(list);
        for (size_t k = 0; k < n_; ++k) {
            const Gate g = gates_[k];
            // The map's reference leaves the records before any copy runs
            // the host's code.
            nb::object map = nb::steal(src_[g.src]);
            src_[g.src] = nullptr;
            if (!map.is_valid()) vcore::raise(PyExc_SystemError, "gate map handed on twice");
            if (g.copy) map = copy_with_angle(map.ptr(), g.angle);
            PyList_SET_ITEM(list, (Py_ssize_t) k, map.release().ptr());
        }
        PyObject_GC_Track(list);
        return hold;
    }

private:
    std::vector<Gate> gates_;
    std::vector<PyObject *> src_; // owned; null once handed to a result
    size_t n_ = 0;
    size_t pending_identity_ = 0; // records the identity pass still has to read
    bool names_known_ = false;
    QubitTable table_;

    // Whether the identity pass has all it needs of the record.
    static bool identity_known(const Gate &g) {
        using namespace kern;
        return (g.known & (K_NAME | K_CONTROL)) == (K_NAME | K_CONTROL) &&
               (!is_identity_candidate(g.kind) || g.controlled || (g.known & K_ANGLE));
    }

    // Lets go of the maps not handed to a result.
    void release() {
        // Index by index: letting go of a map may run the host's code.
        for (size_t i = 0; i < src_.size(); ++i) {
            PyObject *map = src_[i];
            src_[i] = nullptr;
            Py_XDECREF(map);
        }
        src_.clear();
    }

    PyObject *map_of(size_t k) const { return src_[gates_[k].src]; }

    // What merging reads, gate by gate: the name; the control keys of a
    // rotation; the qubit list of a mergeable rotation and of the gate after
    // one; the angle of a mergeable rotation. Returns whether it is mergeable.
    bool read_for_merge(size_t k, bool after_rotation) {
        using namespace kern;
        Fields f;
        if (gates_[k].known == 0 && scan(map_of(k), f)) {
            // Everything at hand and plain: read in one sweep of the map.
            Gate &gate = gates_[k];
            Kind kind = f.gate ? classify(f.gate) : Kind::Other;
            bool m = is_rotation(kind) && !f.control;
            bool qubits = m || after_rotation;
            QKey key;
            double angle = 0.0;
            if ((!qubits || plain_qubits(f, key)) && (!m || plain_angle(f.rotation, angle))) {
                gate.kind = kind;
                gate.controlled = f.control;
                gate.known = K_NAME | K_CONTROL;
                if (qubits) {
                    gate.qtag = key.tag;
                    gate.qubit = key.v;
                    gate.known |= K_QUBIT;
                }
                // A "p" gate's angle too, for the identity pass, when it is
                // a plain number (otherwise that pass reads it, and fails).
                if (m || (kind == Kind::P && !f.control && plain_angle(f.rotation, angle))) {
                    gate.angle = angle;
                    gate.known |= K_ANGLE;
                }
                if (!identity_known(gate)) ++pending_identity_;
                return m;
            }
        }
        read_name(k);
        if (is_rotation(gates_[k].kind)) read_control(k);
        bool m = mergeable(gates_[k]);
        if (m || after_rotation) read_qubits(k);
        if (m) read_angle(k);
        if (!identity_known(gates_[k])) ++pending_identity_;
        return m;
    }

    void read_for_identity(size_t k) {
        using namespace kern;
        Fields f;
        if (gates_[k].known == 0 && scan(map_of(k), f)) {
            Gate &gate = gates_[k];
            Kind kind = f.gate ? classify(f.gate) : Kind::Other;
            double angle = 0.0;
            bool needs_angle = is_identity_candidate(kind) && !f.control;
            if (!needs_angle || plain_angle(f.rotation, angle)) {
                gate.kind = kind;
                gate.controlled = f.control;
                gate.known = K_NAME | K_CONTROL;
                if (needs_angle) {
                    gate.angle = angle;
                    gate.known |= K_ANGLE;
                }
                return;
            }
        }
        read_name(k);
        if (!is_identity_candidate(gates_[k].kind)) return;
        read_control(k);
        if (!gates_[k].controlled) read_angle(k);
    }

    void read_name(size_t k) {
        if (gates_[k].known & kern::K_NAME) return;
        nb::object v = gate_get(map_of(k), VANTOR_ID(gate), S.empty);
        Kind kind = classify(v.ptr());
        gates_[k].kind = kind;
        gates_[k].known |= kern::K_NAME;
    }

    void read_control(size_t k) {
        if (gates_[k].known & kern::K_CONTROL) return;
        PyObject *g = map_of(k); // held by the pass until the result is built
        bool c = gate_has(g, VANTOR_ID(control)) || gate_has(g, VANTOR_ID(controls));
        gates_[k].controlled = c;
        gates_[k].known |= kern::K_CONTROL;
    }

    // "target" when it is given and not none; else the "targets" list, whose
    // first element must exist; else none.
    void read_qubits(size_t k) {
        if (gates_[k].known & kern::K_QUBIT) return;
        PyObject *g = map_of(k);
        QKey key;
        nb::object target = gate_get(g, VANTOR_ID(target), Py_None);
        if (!target.is_none()) {
            key = table_.element(target);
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
                    key = table_.element(targets);
                }
            }
        }
        gates_[k].qtag = key.tag;
        gates_[k].qubit = key.v;
        gates_[k].known |= kern::K_QUBIT;
    }

    void read_angle(size_t k) {
        if (gates_[k].known & kern::K_ANGLE) return;
        nb::object r = gate_get(map_of(k), VANTOR_ID(rotation), S.zero);
        double a = PyFloat_AsDouble(r.ptr());
        if (a == -1.0 && PyErr_Occurred()) raise_current();
        gates_[k].angle = a;
        gates_[k].known |= kern::K_ANGLE;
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

extern vcore::Method m_get_depth_for_epoch, m_merge_rotations, m_remove_identity_gates, m_prune_entanglement,
    m_compute_depth;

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

enum class Schedule { Linear, Exponential, Step, Unknown };

// The schedule named by the field, tested in order with the host's equality.
Schedule schedule_of(nb::handle name) {
    if (check(PyObject_RichCompareBool(name.ptr(), VANTOR_ID(linear), Py_EQ))) return Schedule::Linear;
    if (check(PyObject_RichCompareBool(name.ptr(), VANTOR_ID(exponential), Py_EQ))) return Schedule::Exponential;
    if (check(PyObject_RichCompareBool(name.ptr(), VANTOR_ID(step), Py_EQ))) return Schedule::Step;
    return Schedule::Unknown;
}

void init(Self self, nb::handle initial_depth, nb::handle min_depth, nb::handle adaptation_schedule,
          nb::handle enable_gate_merging, nb::handle enable_identity_removal, nb::handle enable_entanglement_pruning,
          nb::handle identity_threshold) {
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
    S.log.info("Initialized depthshaper: depth " + vcore::str_of(initial) + "\xe2\x86\x92" + vcore::str_of(min) +
               ", schedule=" + vcore::text_of(schedule));
}

nb::object get_depth_for_epoch(Self self, nb::handle epoch, nb::handle total_epochs) {
    nb::object e = vcore::arg_int(epoch, "epoch");
    nb::object t = vcore::arg_int(total_epochs, "total_epochs");
    double progress = progress_of(e.ptr(), t.ptr());

    nb::object name = getattr(self, VANTOR_ID(adaptation_schedule));
    Schedule s = schedule_of(name);
    if (s == Schedule::Unknown) {
        S.log.warning("Unknown schedule '" + vcore::str_of(name) + "', using linear");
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
            depth = ceiling(kern::exponential_depth(as_double(m), span(i, m), progress));
            break;
        }
        case Schedule::Step:
            switch (kern::step_band(progress)) {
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
            depth = ceiling(kern::linear_depth(as_double(i), span(i, m), progress));
            break;
        }
    }
    setattr(self, VANTOR_ID(current_depth), depth);
    return depth;
}

nb::object merge_rotations(Self, nb::handle gates) {
    nb::list l = vcore::arg_list(gates, "gates");
    if (PyList_GET_SIZE(l.ptr()) < 2) return l;
    Pass p(l.ptr(), Pass::Merge);
    p.merge();
    return p.build();
}

nb::object remove_identity_gates(Self, nb::handle gates, nb::handle threshold) {
    nb::list l = vcore::arg_list(gates, "gates");
    double thr = vcore::arg_double(threshold);
    Pass p(l.ptr(), Pass::Identity);
    p.remove_identities(thr);
    return p.build();
}

// Python's `depth - target` for what _compute_depth gave, as a clamped count.
long long excess_of(nb::handle depth, nb::handle target) {
    nb::object diff = own(PyNumber_Subtract(depth.ptr(), target.ptr()));
    nb::object i = own(PyNumber_Index(diff.ptr()));
    return clamped(i.ptr());
}

nb::object prune_entanglement(Self self, nb::handle gates, nb::handle target_depth) {
    nb::list l = vcore::arg_list(gates, "gates");
    nb::object target = vcore::arg_int(target_depth, "target_depth");
    nb::object depth = vcore::call(m_compute_depth, self, l);
    if (check(PyObject_RichCompareBool(depth.ptr(), target.ptr(), Py_LE))) return l;
    long long excess = excess_of(depth, target);
    Pass p(l.ptr(), Pass::Names);
    if (!p.prune(excess)) return l;
    return p.build();
}

nb::object compute_depth(Self, nb::handle gates) {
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

bool overridden(const vcore::Method &m, Self self) { return vcore::override_of(m, self).is_valid(); }

nb::object optimize_circuit(Self self, nb::handle circuit_arg, nb::handle target_depth, nb::handle epoch,
                            nb::handle total_epochs) {
    nb::dict circuit = vcore::arg_dict(circuit_arg, "circuit");
    nb::object target = target_depth.is_none() ? nb::none() : vcore::arg_int(target_depth, "target_depth");
    nb::object e = epoch.is_none() ? nb::none() : vcore::arg_int(epoch, "epoch");
    nb::object t = total_epochs.is_none() ? nb::none() : vcore::arg_int(total_epochs, "total_epochs");

    if (target.is_none()) {
        if (!e.is_none() && !t.is_none()) target = vcore::call(m_get_depth_for_epoch, self, e, t);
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
    bool native = !overridden(m_merge_rotations, self) && !overridden(m_remove_identity_gates, self) &&
                  !overridden(m_prune_entanglement, self) && !overridden(m_compute_depth, self);
    if (native) {
        std::optional<Pass> pass;
        if (truthy(getattr(self, VANTOR_ID(enable_gate_merging)))) {
            vcore::arg_list(gates, "gates");
            if (PyList_GET_SIZE(gates.ptr()) >= 2) {
                pass.emplace(gates.ptr(), Pass::Merge);
                pass->merge();
            }
            techniques.push_back("gate_merging");
        }
        if (truthy(getattr(self, VANTOR_ID(enable_identity_removal)))) {
            nb::object thr = getattr(self, VANTOR_ID(identity_threshold));
            if (!pass) vcore::arg_list(gates, "gates");
            double threshold = vcore::arg_double(thr);
            if (pass) pass->read_for_identity();
            else pass.emplace(gates.ptr(), Pass::Identity);
            pass->remove_identities(threshold);
            techniques.push_back("identity_removal");
        }
        if (!pass) vcore::arg_list(gates, "gates");
        Py_ssize_t depth = pass ? (Py_ssize_t) pass->size() : PyList_GET_SIZE(gates.ptr());
        if (truthy(getattr(self, VANTOR_ID(enable_entanglement_pruning))) && depth_above(depth, target.ptr())) {
            long long to = clamped(vcore::arg_int(target, "target_depth").ptr());
            // Measured again, as the pass itself does: the code run since may
            // have changed the list.
            depth = pass ? (Py_ssize_t) pass->size() : PyList_GET_SIZE(gates.ptr());
            if (depth > to) {
                if (pass) {
                    pass->read_names();
                    pass->prune(depth - to);
                } else {
                    pass.emplace(gates.ptr(), Pass::Names);
                    if (!pass->prune(depth - to)) pass.reset(); // unchanged: the list itself
                }
            }
            techniques.push_back("entanglement_pruning");
        }
        if (pass) gates = pass->build();
        final_count = PyList_GET_SIZE(gates.ptr());
        final_depth = vcore::pyint(final_count);
    } else {
        if (truthy(getattr(self, VANTOR_ID(enable_gate_merging)))) {
            gates = vcore::call(m_merge_rotations, self, gates);
            techniques.push_back("gate_merging");
        }
        if (truthy(getattr(self, VANTOR_ID(enable_identity_removal)))) {
            gates = vcore::call(m_remove_identity_gates, self, gates, getattr(self, VANTOR_ID(identity_threshold)));
            techniques.push_back("identity_removal");
        }
        nb::object depth = vcore::call(m_compute_depth, self, gates);
        if (truthy(getattr(self, VANTOR_ID(enable_entanglement_pruning))) &&
            check(PyObject_RichCompareBool(depth.ptr(), target.ptr(), Py_GT))) {
            gates = vcore::call(m_prune_entanglement, self, gates, target);
            techniques.push_back("entanglement_pruning");
        }
        final_depth = vcore::call(m_compute_depth, self, gates);
        final_count = check(PyObject_Size(gates.ptr()));
    }

    if (S.log.enabled(vcore::DEBUG)) {
        std::string s = std::to_string(start);
        S.log.debug("Circuit optimization: " + s + "\xe2\x86\x92" + vcore::str_of(final_depth) + " depth, " + s +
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

constinit vcore::Method m_init = vcore::method<init>(
    "__init__",
    "(self, initial_depth: int = 4, min_depth: int = 2, adaptation_schedule: str = 'linear', "
    "enable_gate_merging: bool = True, enable_identity_removal: bool = True, "
    "enable_entanglement_pruning: bool = True, identity_threshold: float = 1e-06) -> None",
    "A simplifier whose target depth falls from `initial_depth` towards `min_depth`.");
constinit vcore::Method m_get_depth_for_epoch = vcore::method<get_depth_for_epoch>(
    "get_depth_for_epoch", "(self, epoch: int, total_epochs: int) -> int",
    "The scheduled depth for the epoch, stored as `current_depth`.");
constinit vcore::Method m_optimize_circuit = vcore::method<optimize_circuit>(
    "optimize_circuit",
    "(self, circuit: dict[str, Any], target_depth: Optional[int] = None, epoch: Optional[int] = None, "
    "total_epochs: Optional[int] = None) -> dict[str, Any]",
    "A simplified copy of the circuit map, holding only \"qubits\" and \"circuit\".");
constinit vcore::Method m_merge_rotations = vcore::method<merge_rotations>(
    "_merge_rotations", "(self, gates: list[Any]) -> list[Any]",
    "Merges adjacent rotations about one axis on the same qubits; angles normalised into [0, 2\xcf\x80).");
constinit vcore::Method m_remove_identity_gates = vcore::method<remove_identity_gates>(
    "_remove_identity_gates", "(self, gates: list[Any], threshold: float) -> list[Any]",
    "Drops rotations whose angle is within `threshold` of a whole turn.");
constinit vcore::Method m_prune_entanglement = vcore::method<prune_entanglement>(
    "_prune_entanglement", "(self, gates: list[Any], target_depth: int) -> list[Any]",
    "Removes middle entangling gates, evenly spread, towards `target_depth`.");
constinit vcore::Method m_compute_depth = vcore::method<compute_depth>(
    "_compute_depth", "(self, gates: list[Any]) -> int", "The number of gates.");
constinit vcore::Method m_get_statistics = vcore::method<get_statistics>(
    "get_statistics", "(self) -> dict[str, Any]", "The depths, the schedule and the switched-on passes.");

vcore::ClassDef Depthshaper{
    "Depthshaper",
    "Schedules a target depth (gate count) over the epochs and simplifies circuit maps towards it: merges "
    "runs of rotations, drops near-identity rotations and, as an approximation, prunes entangling gates. "
    "Controlled gates are never merged or dropped as identities.",
    {&m_init, &m_get_depth_for_epoch, &m_optimize_circuit, &m_merge_rotations, &m_remove_identity_gates,
     &m_prune_entanglement, &m_compute_depth, &m_get_statistics}};

} // namespace

VANTOR_MODULE(depthshaper, m) {
    vcore::Module mod(m, "vantor.ml.depthshaper",
                      "Epoch-adaptive circuit simplification: a depth schedule and rotation, identity and "
                      "entanglement passes over circuit maps.");
    S.dict = mod.dict();
    S.log = mod.add_logger();
    S.empty = vcore::keep(vcore::pystr(""));
    S.zero = vcore::keep(vcore::pyfloat(0.0));
    mod.add_class(Depthshaper);
    nb::list all;
    all.append("Depthshaper");
    mod.add("__all__", all);
}
