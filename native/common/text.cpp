// Text forms: a str's UTF-8, str(), fixed decimals and format().
#include "vcore.hpp"

#include <string>
#include <vector>

namespace vcore {

std::string_view utf8(nb::handle s) {
    Py_ssize_t n;
    const char *u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!u) raise_current();
    return {u, (size_t) n};
}

// A str with lone surrogates has no UTF-8 form: it travels as the
// surrogatepass bytes, which str_from_text turns back into the same str.
std::string text_of(nb::handle s) {
    Py_ssize_t n;
    if (const char *u = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(u, (size_t) n);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_current();
    PyErr_Clear();
    nb::object b = own(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t) PyBytes_GET_SIZE(b.ptr()));
}

nb::object str_from_text(std::string_view t) {
    if (PyObject *s = PyUnicode_DecodeUTF8(t.data(), (Py_ssize_t) t.size(), "surrogatepass")) return nb::steal(s);
    // Bytes that no str gave (a caller's raw bytes): shown, never refused.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) raise_current();
    PyErr_Clear();
    return own(PyUnicode_DecodeUTF8(t.data(), (Py_ssize_t) t.size(), "replace"));
}

std::string str_of(nb::handle v) { return text_of(own(PyObject_Str(v.ptr()))); }

std::string fixed(double x, int decimals) {
    char *p = PyOS_double_to_string(x, 'f', decimals, 0, nullptr);
    if (!p) raise_current();
    std::string r(p);
    PyMem_Free(p);
    return r;
}

std::string format_obj(nb::handle v, const char *spec) {
    nb::str s(spec);
    return text_of(own(PyObject_Format(v.ptr(), s.ptr())));
}

} // namespace vcore
