#include "vcore.hpp"

namespace vcore {

std::string_view utf8(nb::handle s) {
    Py_ssize_t n;
    const char *u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!u) raise_current();
    return {u, (size_t) n};
}

std::string str_of(nb::handle v) { return std::string(utf8(own(PyObject_Str(v.ptr())))); }

std::string fixed(double x, int decimals) {
    char *p = PyOS_double_to_string(x, 'f', decimals, 0, nullptr);
    if (!p) raise_current();
    std::string r(p);
    PyMem_Free(p);
    return r;
}

std::string format_obj(nb::handle v, const char *spec) {
    nb::str s(spec);
    return std::string(utf8(own(PyObject_Format(v.ptr(), s.ptr()))));
}

} // namespace vcore
