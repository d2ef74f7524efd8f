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

// A new float64 array shaped like the float64 array `like`, writable: a copy
// made by ndarray.copy, which costs a fraction of numpy.empty_like's
// dispatch for the short vectors of a step (the contents are overwritten).
nb::object new_like(nb::handle like, F64 &out) {
    PyObject *args[] = {like.ptr()};
    nb::object a = own(PyObject_Vectorcall(G.ndarray_copy, args, 1, nullptr));
    if (!out.open_doubles(a.ptr(), true)) vcore::raise(PyExc_RuntimeError, "ndarray.copy gave no float64 buffer");
    return a;
}

// Euclidean norm as numpy.linalg.norm computes it (sqrt of x.dot(x) for a
// float vector); other inputs go to numpy itself.
double grad_norm(nb::handle g) {
    F64 v(g.ptr());
    if (v.ok() && v.ndim() == 1) {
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
