// Raw job results as execution results: the shapes a result may take,
// probed in a fixed order, and the uniform distribution when none yields
// data.
#include "gatebridge.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

namespace gatebridge {
namespace {

// m["result"] when the map has that key, else None.
nb::object result_entry(nb::handle m) {
    // The key is tested first so that a map without "result" yields None instead of raising
    // KeyError from the lookup.
    if (!check(PySequence_Contains(m.ptr(), VANTOR_ID(result)))) return nb::none();
    return own(PyObject_GetItem(m.ptr(), VANTOR_ID(result)));
}

// An ASCII str of n characters, written by fill(char *).
template <class F> nb::object ascii_str(Py_ssize_t n, F &&fill) {
    // PyUnicode_New with maximum character 127 gives a compact ASCII string whose one-byte buffer
    // is filled in place, so fill must write exactly n characters.
    nb::object s = own(PyUnicode_New(n, 127));
    fill((char *) PyUnicode_1BYTE_DATA(s.ptr()));
    return s;
}

// The maps of a tally: counts and probabilities, keys in first-seen order.
void emit(const kern::Tally &t, Py_ssize_t cols, nb::handle total, nb::handle counts, nb::handle probs) {
    // Each stored outcome becomes one key in both maps. A count of 3 with total 4 gives a
    // probability of 0.75 by Python true division, so a total of 0 raises ZeroDivisionError.
    size_t n = t.counts.size();
    for (size_t i = 0; i < n; ++i) {
        nb::object key;
        // Packed tallies hold each outcome as an integer written out as cols characters. Otherwise
        // the stored text is copied byte for byte.
        if (t.packed) {
            uint64_t bits = t.bits[i];
            key = ascii_str(cols, [&](char *o) { kern::write_bits(o, bits, cols); });
        } else {
            const std::string &text = t.texts[i];
            key = ascii_str((Py_ssize_t) text.size(), [&](char *o) { std::memcpy(o, text.data(), text.size()); });
        }
        nb::object count = vcore::pyint(t.counts[i]);
        nb::object p = own(PyNumber_TrueDivide(count.ptr(), total.ptr()));
        check(PyDict_SetItem(counts.ptr(), key.ptr(), count.ptr()));
        check(PyDict_SetItem(probs.ptr(), key.ptr(), p.ptr()));
    }
}

// Counts the rows of an exact ndarray of integers or booleans in C++; false
// when its layout or element type is for the general path.
bool tally_array(nb::handle arr, kern::Tally &t, Py_ssize_t &cols) {
    vcore::ArrayView a;
    // Anything that is not a two-dimensional numeric array returns false, and the caller then
    // counts the rows through the interpreter.
    if (!a.open_numeric(arr) || a.ndim() != 2) return false;
    vcore::NumView v = a.nums();
    kern::Grid g{v.data, v.shape[0], v.shape[1], v.strides[0], v.strides[1]};
    // cols is set before the kernel runs. The caller reads it only when tally_grid succeeds.
    cols = g.cols;
    return kern::tally_grid(g, v.elem, t);
}

// The digits of int(v), appended.
void append_int_text(std::string &out, nb::handle v) {
    // int() is applied first, so floats are truncated and booleans become 1 or 0. The digits of a
    // row's values are joined with no separator, so the row [1, 0, 1] gives the key "101".
    nb::object i = own(PyNumber_Long(v.ptr()));
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) vcore::raise_current();
    // Values outside long long fall back to Python's own decimal text. The 24-byte buffer holds
    // any long long, whose longest form is 20 characters including the sign.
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
    // PyIter_Next returns null both at the end and on error. The error case is told apart by the
    // PyErr_Occurred checks after each loop.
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
        // PyDict_GetItemRef gives a new reference or null for an absent key. The running count is
        // read back, raised by one and stored again.
        check(PyDict_GetItemRef(counts.ptr(), text.ptr(), &old));
        long long n = old ? PyLong_AsLongLong(old) + 1 : 1;
        Py_XDECREF(old);
        nb::object c = vcore::pyint(n);
        check(PyDict_SetItem(counts.ptr(), text.ptr(), c.ptr()));
    }
    if (PyErr_Occurred()) vcore::raise_current();
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // Probabilities are derived only after every row is counted, in the map's insertion order, as
    // count divided by total.
    while (PyDict_Next(counts.ptr(), &pos, &k, &v)) {
        nb::object p = own(PyNumber_TrueDivide(v, total.ptr()));
        check(PyDict_SetItem(probs.ptr(), k, p.ptr()));
    }
}

nb::object metadata_of(nb::handle self) {
    // The metadata has a fixed backend name beside the backend's target and noise_model
    // attributes, read fresh on each call.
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
    // The positional values go in the order counts, probabilities, total, metadata, matched to the
    // keyword names held in S.kw_result.
    return call_kw(global(VANTOR_ID(ExecutionResult)), {counts, probs, total, meta}, S.kw_result);
}

// Outcome keys given as integers (cirq-ionq's results: qubit 0 the most
// significant bit) become bit strings of the circuit's width; other keys
// stay as they are.
struct KeyWidth {
    nb::handle result, circuit;
    // -1 marks a width not yet computed. get() resolves it at most once per KeyWidth and then
    // caches it.
    long long width = -1;
    long long get() {
        if (width >= 0) return width;
        nb::object w;
        // The circuit's n_qubits takes precedence. Without a circuit, the result's num_qubits() is
        // used if callable; otherwise the width is 0.
        if (!circuit.is_none()) w = getattr(circuit, VANTOR_ID(n_qubits));
        else if (nb::object f = attr_if_any(result, VANTOR_ID(num_qubits)); f.is_valid() && PyCallable_Check(f.ptr()))
            w = own(PyObject_CallNoArgs(f.ptr()));
        width = w.is_valid() ? vcore::arg_ll(w, "n_qubits") : 0;
        // A negative width is clamped to 0, so keys are then only as wide as their own bits.
        if (width < 0) width = 0;
        return width;
    }
};

nb::object outcome_key(nb::handle k, KeyWidth &width) {
    // Text keys and keys without __index__ are returned as the same object. read_reported relies
    // on that identity to tell whether any key was rewritten.
    if (PyUnicode_Check(k.ptr()) || !PyIndex_Check(k.ptr())) return nb::borrow(k);
    nb::object i = own(PyNumber_Index(k.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) vcore::raise_current();
    // A negative outcome cannot become a bit string and is rejected, whether it fits in long long
    // or overflows below it.
    if (overflow < 0 || v < 0) vcore::raise(PyExc_ValueError, "negative measurement outcome: " + vcore::str_of(i));
    long long w = width.get();
    // Keys too large for 64 bits, or widths beyond 64, go through Python's format with a
    // zero-padded binary spec such as "070b".
    if (overflow || w > 64) { // format(i, "0{w}b")
        std::string spec(1, '0');
        spec += std::to_string(w);
        spec += 'b';
        nb::object s = pystr(spec);
        return own(PyObject_Format(i.ptr(), s.ptr()));
    }
    // The key is at least the requested width, the value's bit length and one character. Outcome 5
    // with width 4 gives 4 characters; with width 2, its bit length of 3 widens it to 3.
    Py_ssize_t n = std::max<Py_ssize_t>({(Py_ssize_t) w, kern::bit_length((uint64_t) v), 1});
    return ascii_str(n, [&](char *o) { kern::write_bits(o, (uint64_t) v, n); });
}

// (key, value) of one item of items(), unpacked as `key, value = item`
// unpacks it: from an iterator, at most three values are drawn.
std::pair<nb::object, nb::object> pair_of(nb::handle item) {
    // Exact two-tuples, the usual items() entries, are split directly. Anything else goes through
    // iteration so that the errors match Python's own unpacking messages.
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1))};
    PyObject *it = PyObject_GetIter(item.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) vcore::raise_current();
        PyErr_Clear();
        vcore::raise(PyExc_TypeError, "cannot unpack non-iterable " + vcore::py_type_name(item) + " object");
    }
    nb::object iter = nb::steal(it);
    nb::object got[2];
    for (int n = 0; n < 2; ++n) {
        PyObject *x = PyIter_Next(iter.ptr());
        if (!x) {
            if (PyErr_Occurred()) vcore::raise_current();
            vcore::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
        }
        got[n] = nb::steal(x);
    }
    // One more value is drawn only to detect excess, so at most three are ever taken from the
    // iterator.
    if (PyObject *extra = PyIter_Next(iter.ptr())) {
        Py_DECREF(extra);
        vcore::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) vcore::raise_current();
    return {std::move(got[0]), std::move(got[1])};
}

// A result that reports probabilities (cirq-ionq's simulator results, keyed
// by integers) or counts (its hardware results, which have no
// probabilities): the maps, or no object after a warning when it cannot be
// read.
nb::object read_reported(nb::handle self, nb::handle result, nb::handle method, nb::handle total,
                         nb::handle circuit, bool probabilities) {
    try {
        // The reported map must provide items(). Each entry is unpacked and re-keyed before it is
        // stored.
        nb::object reported = own(PyObject_CallNoArgs(method.ptr()));
        nb::object items = own(PyObject_GetIter(vcore::call_method(reported, VANTOR_ID(items)).ptr()));
        KeyWidth width{result, circuit};
        nb::dict counts, probs;
        bool rekeyed = false;
        while (PyObject *x = PyIter_Next(items.ptr())) {
            nb::object item = nb::steal(x);
            auto [k, v] = pair_of(item);
            nb::object key = outcome_key(k, width);
            rekeyed |= !key.is(k);
            if (probabilities) {
                // Counts are derived by truncating probability times total: 0.333 with 10 shots
                // gives int(3.33) = 3.
                nb::object product = own(PyNumber_Multiply(v.ptr(), total.ptr()));
                nb::object c = own(PyNumber_Long(product.ptr()));
                check(PyDict_SetItem(counts.ptr(), key.ptr(), c.ptr()));
                check(PyDict_SetItem(probs.ptr(), key.ptr(), v.ptr()));
            } else {
                check(PyDict_SetItem(counts.ptr(), key.ptr(), v.ptr()));
                // Hardware-style counts keep their values, and each probability is the count
                // divided by total.
                nb::object p = own(PyNumber_TrueDivide(v.ptr(), total.ptr()));
                check(PyDict_SetItem(probs.ptr(), key.ptr(), p.ptr()));
            }
        }
        if (PyErr_Occurred()) vcore::raise_current();
        // A text-keyed probability map is handed on as the very map.
        nb::object p = probabilities && !rekeyed ? reported : nb::object(probs);
        return make_result(self, counts, p, total);
    } catch (nb::python_error &e) {
        // Only errors that vcore::is_error accepts are logged and absorbed. The invalid object
        // returned then leaves convert_result's data unset, which leads to the uniform fallback.
        if (!vcore::is_error(e)) throw;
        if (S.log.enabled(vcore::WARNING))
            log_failure(vcore::WARNING, self,
                        probabilities ? "Could not call probabilities() method: " : "Could not call counts() method: ",
                        e.value());
    }
    return nb::object();
}

// Every bit string of the circuit, in ascending order, with an equal share
// of the shots. 2^n entries: wider circuits are refused rather than
// enumerated.
constexpr long long kMaxUniformQubits = 20;

nb::object uniform(nb::handle self, nb::handle result, nb::handle total, nb::handle circuit) {
    if (S.log.enabled(vcore::WARNING)) {
        // Held: a metaclass's __str__ may reassign the result's __class__.
        nb::object type = nb::borrow((PyObject *) Py_TYPE(result.ptr()));
        S.log.warning(self, "Unexpected result format: " + vcore::str_of(type) + ", using uniform distribution fallback");
    }
    // n_qubits must be a Python int, including bool, and lie between 0 and kMaxUniformQubits (20
    // qubits, 1,048,576 keys).
    nb::object n_obj = getattr(circuit, VANTOR_ID(n_qubits));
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
    // Each key gets total // 2^n shots. With 1000 shots and n = 3 that is 125 per key and
    // probability 0.125; with 10 shots and n = 2 it is 2 each and 0.2, and 2 shots stay
    // unassigned.
    nb::object share = own(PyNumber_FloorDivide(total.ptr(), size.ptr()));
    nb::object prob = own(PyNumber_TrueDivide(share.ptr(), total.ptr()));
    nb::dict counts, probs;
    // Zero qubits still yields one key of one character, since m is 1.
    Py_ssize_t width = n ? (Py_ssize_t) n : 1;
    for (long long i = 0; i < m; ++i) {
        nb::object key = ascii_str(width, [&](char *o) { kern::write_bits(o, (uint64_t) i, width); });
        check(PyDict_SetItem(counts.ptr(), key.ptr(), share.ptr()));
        check(PyDict_SetItem(probs.ptr(), key.ptr(), prob.ptr()));
    }
    return make_result(self, counts, probs, total);
}

} // namespace

nb::object convert_result(nb::handle self, nb::handle result, nb::handle total_arg, nb::handle circuit) {
    // total_shots is normalised to an int object once and shared by every path below.
    nb::object total = vcore::arg_int(total_arg, "total_shots");
    nb::object data = nb::none();
    // Shapes are probed in a fixed order: measurement_dict, measurements, data, then a plain dict.
    // Once a result has an attribute, later probes are not tried.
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
        data = PyDict_Check(m.ptr()) ? result_entry(m) : m;
    } else if (nb::object d = attr_if_any(result, VANTOR_ID(data)); d.is_valid()) {
        // data.get("result") may return None, which also leads to the uniform fallback.
        data = vcore::call_method(d, VANTOR_ID(get), {VANTOR_ID(result)});
    } else if (PyDict_Check(result.ptr())) {
        data = result_entry(result);
    }
    // No data means no shape yielded outcomes, so every bit string of the circuit receives an
    // equal share.
    if (data.is_none()) return uniform(self, result, total, circuit);

    nb::object np = global(VANTOR_ID(np));
    nb::object ndarray = getattr(np, VANTOR_ID(ndarray));
    // Non-array data is converted with np.array so that the kernel can inspect it.
    if (!check(PyObject_IsInstance(data.ptr(), ndarray.ptr())))
        data = own(PyObject_CallOneArg(getattr(np, VANTOR_ID(array)).ptr(), data.ptr()));
    // Subclasses iterate their own way: only exact arrays take the kernel.
    kern::Tally t;
    Py_ssize_t cols = 0;
    // The kernel may still decline an exact array because of its layout or element type. Such
    // arrays are then counted row by row like any other data.
    if (Py_TYPE(data.ptr()) == (PyTypeObject *) ndarray.ptr() && tally_array(data, t, cols)) {
        nb::dict counts, probs;
        emit(t, cols, total, counts, probs);
        return make_result(self, counts, probs, total);
    }
    nb::dict counts, probs;
    tally_python(data, total, counts, probs);
    return make_result(self, counts, probs, total);
}

} // namespace gatebridge
