// numpy arrays read in place through numpy's C API: float64 views for the
// optimisers and the metric matrix, numeric views of any element type and
// strides for digests.
#include "vcore.hpp"

#include <type_traits>

// Names numpy's table of C API pointers; without `NO_IMPORT_ARRAY`, this file is where that table
// lives.
#define PY_ARRAY_UNIQUE_SYMBOL vantor_core_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

namespace vcore {

// `NumView`'s dimensions and strides are numpy's `npy_intp` arrays used in place, so these types
// must be the same.
static_assert(std::is_same_v<Py_ssize_t, std::ptrdiff_t> && std::is_same_v<npy_intp, Py_ssize_t>,
              "NumView's dimensions are numpy's own");

// Must run before any `ArrayView::take`, which otherwise raises `SystemError`.
void import_numpy() {
    if (PyArray_ImportNumPyAPI() < 0) raise_current();
}

namespace {

// The element type of a numpy type number in native byte order, or false.
bool elem_of(PyArrayObject *a, Elem &out) {
    // Byte-swapped arrays are refused. Integer kinds are mapped by item size, because the width of
    // C `long` differs between platforms: an 8-byte `NPY_LONG` gives `I64`, a 4-byte one `I32`.
    if (!PyArray_ISNOTSWAPPED(a)) return false;
    auto sized = [&](Elem e1, Elem e2, Elem e4, Elem e8) {
        switch (PyArray_ITEMSIZE(a)) {
            case 1: out = e1; return true;
            case 2: out = e2; return true;
            case 4: out = e4; return true;
            case 8: out = e8; return true;
        }
        return false;
    };
    switch (PyArray_TYPE(a)) {
        case NPY_DOUBLE: out = Elem::F64; return true;
        case NPY_FLOAT: out = Elem::F32; return true;
        case NPY_BOOL: out = Elem::Bool; return true;
        case NPY_BYTE: case NPY_SHORT: case NPY_INT: case NPY_LONG: case NPY_LONGLONG:
            return sized(Elem::I8, Elem::I16, Elem::I32, Elem::I64);
        case NPY_UBYTE: case NPY_USHORT: case NPY_UINT: case NPY_ULONG: case NPY_ULONGLONG:
            return sized(Elem::U8, Elem::U16, Elem::U32, Elem::U64);
    }
    return false;
}

} // namespace

// Returns false, holding nothing, for non-arrays and unsupported dtypes. Otherwise it holds a new
// reference, and the data, shape and strides pointers are the array's own, valid only while `obj_`
// is held.
bool ArrayView::take(PyObject *o) {
    release();
    if (!PyArray_API) raise(PyExc_SystemError, "arrays read before numpy's C API was loaded");
    if (!o || !PyArray_Check(o)) return false;
    PyArrayObject *a = (PyArrayObject *) o;
    if (!elem_of(a, elem_)) return false;
    obj_ = Py_NewRef(o);
    data_ = PyArray_BYTES(a);
    ndim_ = PyArray_NDIM(a);
    shape_ = PyArray_DIMS(a);
    strides_ = PyArray_STRIDES(a);
    size_ = PyArray_SIZE(a);
    return true;
}

// A writable view also requires the array to own its data, so a writable slice or view of another
// array is refused.
bool ArrayView::open(nb::handle o, bool writable) {
    if (!take(o.ptr())) return false;
    PyArrayObject *a = (PyArrayObject *) obj_;
    bool fits = elem_ == Elem::F64 && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
                (!writable || (PyArray_ISWRITEABLE(a) && PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA)));
    if (!fits) release();
    return fits;
}

void ArrayView::open_or_raise(nb::handle o, const char *what, bool writable) {
    if (!open(o, writable)) raise(PyExc_TypeError, std::string(what) + " is not a C-ordered float64 array");
}

bool ArrayView::open_numeric(nb::handle o) { return take(o.ptr()); }

// Leaves `obj_` null, so releasing twice does nothing.
void ArrayView::release() noexcept { Py_CLEAR(obj_); }

// The new array's elements are not initialised.
nb::object new_f64_array(int ndim, const Py_ssize_t *dims) {
    return own(PyArray_SimpleNew(ndim, const_cast<npy_intp *>(dims), NPY_DOUBLE));
}

} // namespace vcore
