// Float64 array views and the small forms of the host's language the
// trainer shares.
#include "fitloop.hpp"

namespace fitloop {

bool str_is(nb::handle v, PyObject *text) { return check(PyObject_RichCompareBool(v.ptr(), text, Py_EQ)) != 0; }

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

bool F64::open(nb::handle o, bool writable) {
    release();
    if (!o.is_valid() || (PyObject *) Py_TYPE(o.ptr()) != S.ndarray) return false;
    return vcore::ArrayView::open(o, writable);
}

Py_ssize_t Dims::size() const {
    Py_ssize_t n = 1;
    for (int i = 0; i < ndim; ++i) n *= d[i];
    return n;
}

bool Dims::read(const F64 &v) {
    ndim = -1;
    if (!v.ok() || v.ndim() > kMax) return false;
    for (int i = 0; i < v.ndim(); ++i) d[i] = v.dim(i);
    ndim = v.ndim();
    return true;
}

bool Dims::fit(const F64 &v) const {
    if (!v.ok() || v.ndim() != ndim) return false;
    for (int i = 0; i < ndim; ++i)
        if (v.dim(i) != d[i]) return false;
    return true;
}

bool dims_of(nb::handle o, Dims &out) {
    F64 v(o);
    return out.read(v);
}

nb::object new_f64(const Dims &dims) { return vcore::new_f64_array(dims.ndim, dims.d); }

// Euclidean norm as numpy.linalg.norm computes it (sqrt of x.dot(x) for a
// float vector); other inputs go to numpy itself.
double grad_norm(nb::handle g) {
    if (Dims dims; dims_of(g, dims) && dims.ndim == 1) {
        nb::object d = own(PyObject_CallMethodOneArg(g.ptr(), VANTOR_ID(dot), g.ptr()));
        double s = PyFloat_AsDouble(d.ptr());
        if (s == -1.0 && PyErr_Occurred()) raise_current();
        return std::sqrt(s);
    }
    nb::object n = call1(S.norm, g);
    double s = PyFloat_AsDouble(n.ptr());
    if (s == -1.0 && PyErr_Occurred()) raise_current();
    return s;
}

// `x % interval == 0` for a progress or checkpoint cadence; an interval of
// 0 switches the cadence off.
bool due(long long count, nb::handle interval) {
    nb::object zero = pyint(0);
    if (vcore::equal(interval, zero)) return false;
    nb::object c = pyint(count);
    nb::object rem = own(PyNumber_Remainder(c.ptr(), interval.ptr()));
    return vcore::equal(rem, zero);
}

} // namespace fitloop
