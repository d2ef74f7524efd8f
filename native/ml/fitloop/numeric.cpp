// Float64 array views and the small forms of the host's language the
// trainer shares.
#include "fitloop.hpp"

#define NPY_NO_DEPRECATED_API NPY_API_VERSION
#include <numpy/ndarraytypes.h>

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

namespace {

PyArrayObject_fields *fields(PyObject *o) { return (PyArrayObject_fields *) o; }

constexpr int BEHAVED = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;

// An exact array of numpy's float64 descriptor, C-ordered and aligned, and
// when asked writable and owning its memory (a view may warn on writes, and
// memory of another owner is not this code's to write).
bool direct(PyObject *o, bool writable) {
    PyArrayObject_fields *a = fields(o);
    if ((PyObject *) a->descr != G.float64_dtype || (a->flags & BEHAVED) != BEHAVED ||
        a->nd > vcore::F64Buffer::kMaxDims)
        return false;
    constexpr int OWN_WRITABLE = NPY_ARRAY_WRITEABLE | NPY_ARRAY_OWNDATA;
    return !writable || ((a->flags & OWN_WRITABLE) == OWN_WRITABLE && !a->base);
}

} // namespace

bool F64::open(PyObject *o, bool writable) {
    release();
    if (!o || (PyObject *) Py_TYPE(o) != G.ndarray) return false;
    if (!direct(o, writable)) return vcore::F64Buffer::open(o, writable);
    PyArrayObject_fields *a = fields(o);
    static_assert(sizeof(npy_intp) == sizeof(Py_ssize_t));
    adopt(o, (double *) a->data, a->nd, (const Py_ssize_t *) a->dimensions);
    return true;
}

bool own_f64_array(PyObject *o) { return (PyObject *) Py_TYPE(o) == G.ndarray && direct(o, true); }

namespace {

// Float64 arrays that only this module still holds: the moments and
// parameters a step replaced, which nobody kept. new_like hands them out
// again, which spares numpy an allocation for every vector of every step.
// An array is taken back only when no other reference, view or weak
// reference to it exists and it owns its memory, so its reuse cannot be
// seen. Short vectors only, and a few: what one step replaces.
std::vector<PyObject *> spares;
constexpr size_t MAX_SPARES = 8;
constexpr Py_ssize_t MAX_SPARE_SIZE = 1 << 14;

} // namespace

void give_back(nb::object &a) {
    nb::object o = std::move(a);
    PyObject *p = o.ptr();
    if (!p || Py_REFCNT(p) != 1 || spares.size() >= MAX_SPARES || !own_f64_array(p)) return;
    PyArrayObject_fields *f = fields(p);
    npy_intp n = 1;
    for (int i = 0; i < f->nd; ++i) n *= f->dimensions[i];
    if (f->weakreflist || n > MAX_SPARE_SIZE) return;
    spares.push_back(o.release().ptr());
}

nb::object new_like(nb::handle like, const F64 &shape, F64 &out) {
    for (size_t i = spares.size(); i-- > 0;) {
        PyObject *s = spares[i];
        if (out.open(s, true) && out.same_shape(shape)) {
            spares.erase(spares.begin() + (std::ptrdiff_t) i);
            return nb::steal(s);
        }
        out.release();
    }
    // ndarray.copy costs a fraction of numpy.empty_like's dispatch.
    PyObject *args[] = {like.ptr()};
    nb::object a = own(PyObject_Vectorcall(G.ndarray_copy, args, 1, nullptr));
    if (!out.open(a.ptr(), true)) vcore::raise(PyExc_RuntimeError, "ndarray.copy gave no float64 buffer");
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
