#include "vcore.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vcore {

std::string str_of(nb::handle v) {
    PyObject *s = PyObject_Str(v.ptr());
    if (!s) raise_current();
    nb::object hold = nb::steal(s);
    Py_ssize_t n;
    const char *u = PyUnicode_AsUTF8AndSize(s, &n);
    if (!u) raise_current();
    return std::string(u, (size_t) n);
}

std::string fixed(double x, int decimals) {
    char *p = PyOS_double_to_string(x, 'f', decimals, 0, nullptr);
    if (!p) raise_current();
    std::string r(p);
    PyMem_Free(p);
    return r;
}

std::string format_obj(nb::handle v, const char *spec) {
    nb::str s(spec);
    PyObject *r = PyObject_Format(v.ptr(), s.ptr());
    if (!r) raise_current();
    nb::object hold = nb::steal(r);
    Py_ssize_t n;
    const char *u = PyUnicode_AsUTF8AndSize(r, &n);
    if (!u) raise_current();
    return std::string(u, (size_t) n);
}

void append_int(std::string &out, long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// repr() of a finite or non-finite double: the shortest round-trip digits,
// fixed notation for decimal exponents in [-4, 16), exponent form otherwise.
void append_float_repr(std::string &out, double x) {
    if (std::isnan(x)) { out += "nan"; return; }
    if (std::isinf(x)) { out += x > 0 ? "inf" : "-inf"; return; }
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char *p = buf, *end = res.ptr;
    if (*p == '-') { out += '-'; ++p; }
    char digits[24];
    int nd = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int e = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, e);
    int decpt = e + 1;
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append((size_t) -decpt, '0');
            out.append(digits, (size_t) nd);
        } else if (decpt >= nd) {
            out.append(digits, (size_t) nd);
            out.append((size_t) (decpt - nd), '0');
            out += ".0";
        } else {
            out.append(digits, (size_t) decpt);
            out += '.';
            out.append(digits + decpt, (size_t) (nd - decpt));
        }
    } else {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits + 1, (size_t) (nd - 1));
        }
        out += 'e';
        out += e < 0 ? '-' : '+';
        int ae = e < 0 ? -e : e;
        if (ae < 10) out += '0';
        append_int(out, ae);
    }
}

std::string float_repr(double x) {
    std::string s;
    append_float_repr(s, x);
    return s;
}

} // namespace vcore
