#include "vcore.hpp"

#include <cmath>

namespace vcore {

namespace {

const char HEX[] = "0123456789abcdef";

inline void put_u(std::string &out, unsigned c) {
    char b[6] = {'\\', 'u', HEX[(c >> 12) & 15], HEX[(c >> 8) & 15], HEX[(c >> 4) & 15], HEX[c & 15]};
    out.append(b, 6);
}

inline void put_char(std::string &out, Py_UCS4 c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (c >= 0x20 && c <= 0x7e) {
        out += (char) c;
    } else if (c >= 0x10000) {
        unsigned v = c - 0x10000;
        put_u(out, 0xd800 | ((v >> 10) & 0x3ff));
        put_u(out, 0xdc00 | (v & 0x3ff));
    } else {
        put_u(out, c);
    }
}

inline bool plain_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

} // namespace

void append_json_string(std::string &out, nb::handle s) {
    PyObject *o = s.ptr();
    out += '"';
    if (PyUnicode_IS_ASCII(o)) {
        const unsigned char *d = (const unsigned char *) PyUnicode_DATA(o);
        Py_ssize_t n = PyUnicode_GET_LENGTH(o), i = 0;
        while (i < n) {
            Py_ssize_t j = i;
            while (j < n && plain_ascii(d[j])) ++j;
            out.append((const char *) d + i, (size_t) (j - i));
            if (j < n) put_char(out, d[j++]);
            i = j;
        }
    } else {
        int kind = PyUnicode_KIND(o);
        const void *data = PyUnicode_DATA(o);
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        for (Py_ssize_t i = 0; i < n; ++i) put_char(out, PyUnicode_READ(kind, data, i));
    }
    out += '"';
}

void append_json_string_utf8(std::string &out, std::string_view s) {
    nb::object u = nb::steal(PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t) s.size(), "surrogatepass"));
    if (!u.is_valid()) raise_current();
    append_json_string(out, u);
}

void append_json_double(std::string &out, double d) {
    if (std::isnan(d)) out += "NaN";
    else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
    else append_float_repr(out, d);
}

void JsonWriter::newline_indent(int d) {
    out += '\n';
    out.append((size_t) (2 * d), ' ');
}

void JsonWriter::item() {
    if (after_key_) { after_key_ = false; return; }
    if (any_.empty()) return;
    if (any_.back() == '1') out += ',';
    else any_.back() = '1';
    newline_indent((int) any_.size());
}

void JsonWriter::open(char c) {
    item();
    out += c;
    any_.push_back('0');
}

void JsonWriter::close(char c) {
    bool had = any_.back() == '1';
    any_.pop_back();
    if (had) newline_indent((int) any_.size());
    out += c;
}

void JsonWriter::key(std::string_view k) {
    item();
    append_json_string_utf8(out, k);
    out += ": ";
    after_key_ = true;
}

void JsonWriter::key_obj(nb::handle k) {
    PyObject *o = k.ptr();
    item();
    if (PyUnicode_Check(o)) {
        append_json_string(out, k);
    } else if (PyFloat_Check(o)) {
        out += '"';
        append_json_double(out, PyFloat_AS_DOUBLE(o));
        out += '"';
    } else if (o == Py_True) {
        out += "\"true\"";
    } else if (o == Py_False) {
        out += "\"false\"";
    } else if (o == Py_None) {
        out += "\"null\"";
    } else if (PyLong_Check(o)) {
        PyObject *r = PyLong_Type.tp_repr(o);
        if (!r) raise_current();
        nb::object hold = nb::steal(r);
        out += '"';
        out += PyUnicode_AsUTF8(r);
        out += '"';
    } else {
        raise(PyExc_TypeError, "keys must be str, int, float, bool or None, not " + py_type_name(k));
    }
    out += ": ";
    after_key_ = true;
}

void JsonWriter::value_double(double d) {
    item();
    append_json_double(out, d);
}

void JsonWriter::value_str(std::string_view utf8) {
    item();
    append_json_string_utf8(out, utf8);
}

void JsonWriter::value(nb::handle v) { value_rec(v, 0); }

void JsonWriter::value_rec(nb::handle v, int) {
    PyObject *o = v.ptr();
    if (PyUnicode_Check(o)) {
        item();
        append_json_string(out, v);
        return;
    }
    if (o == Py_None) { value_null(); return; }
    if (o == Py_True) { value_bool(true); return; }
    if (o == Py_False) { value_bool(false); return; }
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (x == -1 && PyErr_Occurred()) raise_current();
        if (!overflow) { value_int(x); return; }
        PyObject *r = PyLong_Type.tp_repr(o);
        if (!r) raise_current();
        nb::object hold = nb::steal(r);
        item();
        out += PyUnicode_AsUTF8(r);
        return;
    }
    if (PyFloat_Check(o)) { value_double(PyFloat_AS_DOUBLE(o)); return; }

    bool is_seq = PyList_Check(o) || PyTuple_Check(o);
    bool is_map = !is_seq && PyDict_Check(o);
    if (!is_seq && !is_map)
        raise(PyExc_TypeError, "Object of type " + py_type_name(v) + " is not JSON serializable");

    for (PyObject *m : markers_)
        if (m == o) raise(PyExc_ValueError, "Circular reference detected");
    if (Py_EnterRecursiveCall(" while encoding a JSON object")) raise_current();
    markers_.push_back(o);
    struct Leave {
        std::vector<PyObject *> &m;
        ~Leave() { m.pop_back(); Py_LeaveRecursiveCall(); }
    } leave{markers_};

    if (is_seq) {
        begin_array();
        if (PyList_Check(o)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
                nb::object it = nb::borrow(PyList_GET_ITEM(o, i));
                value_rec(it, 0);
            }
        } else {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) value_rec(PyTuple_GET_ITEM(o, i), 0);
        }
        end_array();
    } else {
        begin_object();
        if (PyDict_CheckExact(o)) {
            Py_ssize_t pos = 0;
            PyObject *k, *val;
            while (PyDict_Next(o, &pos, &k, &val)) {
                nb::object kk = nb::borrow(k), vv = nb::borrow(val);
                key_obj(kk);
                value_rec(vv, 0);
            }
        } else {
            nb::object items = nb::steal(PyObject_CallMethod(o, "items", nullptr));
            if (!items.is_valid()) raise_current();
            for (nb::handle kv : items) {
                key_obj(kv[0]);
                value_rec(kv[1], 0);
            }
        }
        end_object();
    }
}

std::string json_dumps(nb::handle value) {
    JsonWriter w;
    w.value(value);
    return std::move(w.out);
}

} // namespace vcore
