// Float64 array views and the small forms of the host's language the
// trainer shares.
#include "fitloop.hpp"

namespace fitloop {

bool str_is(nb::handle v, const char *text) {
    if (PyUnicode_CheckExact(v.ptr())) return PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
    nb::object t = pystr(text);
    int r = check(PyObject_RichCompareBool(v.ptr(), t.ptr(), Py_EQ));
    return r != 0;
}

// A number that numpy would combine with float64 arrays exactly as a double.
bool plain_double(PyObject *o, double &d) {
    if (PyFloat_CheckExact(o)) {
        d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (v > (1LL << 53) || v < -(1LL << 53)) return false;
        d = (double) v;
        return true;
    }
    return false;
}

// A new float64 array shaped like the float64 array `like`, writable.
nb::object new_like(nb::handle like, F64 &out) {
    nb::object a = call1(G.empty_like, like);
    if (!out.open(a.ptr(), true)) vcore::raise(PyExc_RuntimeError, "numpy.empty_like gave no float64 buffer");
    return a;
}

// Euclidean norm as numpy.linalg.norm computes it (sqrt of x.dot(x) for a
// float vector); other inputs go to numpy itself.
double grad_norm(nb::handle g) {
    F64 v(g.ptr());
    if (v.ok && v.view.ndim == 1) {
        v.release();
        nb::object d = own(PyObject_CallMethodOneArg(g.ptr(), VANTOR_ID(dot), g.ptr()));
        double s = PyFloat_AsDouble(d.ptr());
        if (s == -1.0 && PyErr_Occurred()) raise_current();
        return std::sqrt(s);
    }
    nb::object n = call1(G.norm, g);
    double s = PyFloat_AsDouble(n.ptr());
    if (s == -1.0 && PyErr_Occurred()) raise_current();
    return s;
}

namespace {
bool is_f64_format(const char *f) {
    if (!f) return false;
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    return f[0] == 'd' && f[1] == '\0';
}
} // namespace

bool F64::open(PyObject *o, bool writable) {
    release();
    if (!o || (PyObject *) Py_TYPE(o) != G.ndarray) return false;
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o, &view, flags) != 0) {
        PyErr_Clear();
        return false;
    }
    if (view.itemsize != 8 || !is_f64_format(view.format)) {
        PyBuffer_Release(&view);
        return false;
    }
    ok = true;
    return true;
}

// The two values of a loader item, unpacked as `a, b = item` would.
std::pair<nb::object, nb::object> unpack2(nb::handle item) {
    PyObject *o = item.ptr();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        if (n == 2)
            return {nb::borrow(PySequence_Fast_GET_ITEM(o, 0)), nb::borrow(PySequence_Fast_GET_ITEM(o, 1))};
        if (n < 2) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        else PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise_current();
    }
    PyObject *it = PyObject_GetIter(o);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(o)->tp_name);
        }
        raise_current();
    }
    nb::object iter = nb::steal(it);
    nb::object vals[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) raise_current();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            raise_current();
        }
        vals[i] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise_current();
    }
    if (PyErr_Occurred()) raise_current();
    return {vals[0], vals[1]};
}

// `x % interval == 0` for a progress or checkpoint cadence; an interval of
// 0 switches the cadence off.
bool due(long long count, nb::handle interval) {
    PyObject *iv = interval.ptr();
    if (PyLong_CheckExact(iv)) {
        int overflow = 0;
        long long d = PyLong_AsLongLongAndOverflow(iv, &overflow);
        if (!overflow && !(d == -1 && PyErr_Occurred())) {
            if (d == 0) return false;
            long long r = count % d;
            return r == 0;
        }
        PyErr_Clear();
    }
    nb::object zero = pyint(0);
    int off = check(PyObject_RichCompareBool(iv, zero.ptr(), Py_EQ));
    if (off) return false;
    nb::object c = pyint(count);
    nb::object rem = own(PyNumber_Remainder(c.ptr(), iv));
    int eq = check(PyObject_RichCompareBool(rem.ptr(), zero.ptr(), Py_EQ));
    return eq != 0;
}

} // namespace fitloop
