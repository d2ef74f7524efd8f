// The JSON text writer: json.dumps(value, indent=2) byte for byte, and the
// growable buffer it writes into.
#include "vcore.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>

namespace vcore {

// The capacity at least doubles and always leaves 4096 bytes spare beyond the request: an empty
// buffer asked for 10 bytes grows to 4106. The write position is rebuilt from its offset because
// realloc may move the block.
void OutBuf::grow(size_t n) {
    size_t len = size(), cap = std::max<size_t>((size_t) (e_ - b_) * 2, len + n + 4096);
    char *nb_ = (char *) std::realloc(b_, cap);
    // A failed realloc leaves the old block in b_ untouched, so the buffer stays usable after the
    // exception.
    if (!nb_) throw std::bad_alloc();
    b_ = nb_;
    p_ = nb_ + len;
    e_ = nb_ + cap;
}

namespace {

const char HEX[] = "0123456789abcdef";

// Bytes json.dumps copies as they are: printable ASCII but '"' and '\\'.
struct PlainTable {
    bool t[256] = {};
    // Built at compile time. DEL (0x7f) and every byte from 0x80 up stay false, so they are
    // escaped.
    constexpr PlainTable() {
        for (int c = 0x20; c <= 0x7e; ++c) t[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable PLAIN;

inline bool plain(unsigned char c) { return PLAIN.t[c]; }

inline void put_u(OutBuf &out, unsigned c) {
    char b[6] = {'\\', 'u', HEX[(c >> 12) & 15], HEX[(c >> 8) & 15], HEX[(c >> 4) & 15], HEX[c & 15]};
    out.put(b, 6);
}

void put_char(OutBuf &out, Py_UCS4 c) {
    switch (c) {
    case '"': out.put("\\\"", 2); return;
    case '\\': out.put("\\\\", 2); return;
    case '\b': out.put("\\b", 2); return;
    case '\f': out.put("\\f", 2); return;
    case '\n': out.put("\\n", 2); return;
    case '\r': out.put("\\r", 2); return;
    case '\t': out.put("\\t", 2); return;
    default: break;
    }
    if (c >= 0x20 && c <= 0x7e) {
        out.put((char) c);
    } else if (c >= 0x10000) {
        unsigned v = c - 0x10000;
        put_u(out, 0xd800 | ((v >> 10) & 0x3ff));
        put_u(out, 0xdc00 | (v & 0x3ff));
    } else {
        put_u(out, c);
    }
}

// ASCII text in quotes, escaped as json.dumps escapes it.
void put_ascii(OutBuf &out, const unsigned char *d, size_t n) {
    // Finds the plain prefix first, so a string needing no escapes costs one scan and one copy.
    size_t i = 0;
    while (i < n && plain(d[i])) ++i;
    if (i == n) { // the common case: copied whole
        char *o = out.room(n + 2);
        *o++ = '"';
        std::memcpy(o, d, n);
        o[n] = '"';
        out.commit(o + n + 1);
        return;
    }
    out.put('"');
    out.put((const char *) d, i);
    // Escapes one byte, then copies the whole following run of plain bytes with a single put.
    while (i < n) {
        put_char(out, d[i++]);
        size_t j = i;
        while (j < n && plain(d[j])) ++j;
        out.put((const char *) d + i, j - i);
        i = j;
    }
    out.put('"');
}

void put_long_repr(OutBuf &out, PyObject *o) {
    // Calls int's own repr slot rather than the object's, so an int subclass with its own __repr__
    // still prints as a plain integer.
    nb::object r = own(PyLong_Type.tp_repr(o));
    out.put(utf8(r));
}

// A str, quoted and escaped as json.dumps writes it.
void append_json_string(OutBuf &out, nb::handle s) {
    PyObject *o = s.ptr();
    if (PyUnicode_IS_ASCII(o)) {
        put_ascii(out, (const unsigned char *) PyUnicode_DATA(o), (size_t) PyUnicode_GET_LENGTH(o));
        return;
    }
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    out.put('"');
    for (Py_ssize_t i = 0; i < n; ++i) put_char(out, PyUnicode_READ(kind, data, i));
    out.put('"');
}

// A double as json.dumps writes it (NaN and the infinities by name).
void append_json_double(OutBuf &out, double d) {
    if (std::isnan(d)) out.put("NaN", 3);
    else if (std::isinf(d)) d > 0 ? out.put("Infinity", 8) : out.put("-Infinity", 9);
    else out.commit(write_float_repr(out.room(kFloatReprRoom), d));
}

} // namespace

// ---------------------------------------------------------------- writer

JsonRecordShape::JsonRecordShape(const std::vector<PyObject *> &names, size_t depth_) : depth(depth_) {
    // Each field's line is built once: the separator, 2 * depth spaces, the quoted name and ": ".
    // With depth 1, names a and b give "\n  \"a\": " and ",\n  \"b\": ".
    for (size_t j = 0; j < names.size(); ++j) {
        OutBuf b;
        b.put(j ? ",\n" : "\n");
        for (size_t i = 0; i < 2 * depth; ++i) b.put(' ');
        append_json_string(b, names[j]);
        b.put(": ", 2);
        lines.push_back(b.str());
    }
    fits = true;
    // Each line is padded with spaces to LINE bytes, so record() can copy a fixed size. If any
    // line is too long, fits is false and record() copies exact lengths instead.
    slots.assign(lines.size() * LINE, ' ');
    for (size_t j = 0; j < lines.size(); ++j) {
        if (lines[j].size() >= LINE) fits = false;
        else std::memcpy(slots.data() + j * LINE, lines[j].data(), lines[j].size());
        // room covers the full LINE-byte copy even when the line is shorter, plus a number of up
        // to kFloatReprRoom bytes after it.
        room += std::max(LINE, lines[j].size()) + kFloatReprRoom;
    }
}

bool JsonWriter::record(const JsonRecordShape &shape, PyObject *const *values) {
    // On a value that scalar() cannot write, rollback to this mark leaves the buffer as it was
    // before the call, and false is returned.
    Mark start = mark();
    begin_object();
    size_t n = shape.lines.size();
    if (n == 0) {
        end_object();
        return true;
    }
    // The precomputed indentation fits only at the depth the shape was built for. Elsewhere each
    // key is copied from its opening quote on, dropping the separator and spaces.
    if (any_.size() != shape.depth) { // written elsewhere than the shape is for
        for (size_t j = 0; j < n; ++j) {
            std::string_view line = shape.lines[j];
            size_t name_at = line.find('"');
            item();
            out.put(line.substr(name_at));
            after_key_ = true;
            if (!scalar(values[j])) {
                rollback(start);
                return false;
            }
        }
        end_object();
        return true;
    }
    // The fast path writes its own separators without item(), so the object is marked non-empty
    // here; otherwise close() would omit the final newline and indentation.
    any_.back() = '1';
    // Room for every line and a number after each, taken once; only the
    // values written by scalar() (text, wide integers, NaN) take their own.
    constexpr size_t LINE = JsonRecordShape::LINE;
    const size_t need = shape.room;
    char *o = out.room(need);
    for (size_t j = 0; j < n; ++j) {
        size_t len = shape.lines[j].size();
        // The padding spaces are copied too, but o advances only by the line's length, so the
        // value overwrites them.
        if (shape.fits) std::memcpy(o, shape.slots.data() + j * LINE, LINE);
        else std::memcpy(o, shape.lines[j].data(), len);
        o += len;
        PyObject *v = values[j];
        long long x = 0;
        int overflow = 0;
        // The common exact types inline; the rest through scalar().
        if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
            o = write_float_repr(o, PyFloat_AS_DOUBLE(v));
        } else if (v == Py_None) {
            std::memcpy(o, "null", 4);
            o += 4;
        } else if (PyLong_CheckExact(v) && (x = PyLong_AsLongLongAndOverflow(v, &overflow), !overflow)) {
            o = std::to_chars(o, o + 24, x).ptr;
        } else {
            // What is written so far is committed so that scalar() appends after it. Room is then
            // taken again, because its writes may have moved the buffer.
            out.commit(o);
            after_key_ = true;
            if (!scalar(v)) {
                rollback(start);
                return false;
            }
            o = out.room(need);
        }
    }
    out.commit(o);
    end_object();
    return true;
}

void JsonWriter::open(char c) {
    item();
    out.put(c);
    any_.push_back('0');
}

// A container that had items closes on its own line, indented to the parent's depth: after the
// pop, depth 1 gives "\n  }". An empty one closes right after it opens, as [] or {}.
void JsonWriter::close(char c) {
    bool had = any_.back() == '1';
    any_.pop_back();
    if (had) {
        size_t d = 2 * any_.size();
        char *o = out.room(d + 1);
        *o++ = '\n';
        std::memset(o, ' ', d);
        out.commit(o + d);
    }
    out.put(c);
}

// Non-str keys are turned into strings as json.dumps turns them. True, False and None are tested
// before the int test because bool is an int subclass.
void JsonWriter::key_obj(nb::handle k) {
    PyObject *o = k.ptr();
    item();
    if (PyUnicode_Check(o)) {
        append_json_string(out, k);
    } else if (PyFloat_Check(o)) {
        out.put('"');
        append_json_double(out, PyFloat_AS_DOUBLE(o));
        out.put('"');
    } else if (o == Py_True) {
        out.put("\"true\"", 6);
    } else if (o == Py_False) {
        out.put("\"false\"", 7);
    } else if (o == Py_None) {
        out.put("\"null\"", 6);
    } else if (PyLong_Check(o)) {
        out.put('"');
        put_long_repr(out, o);
        out.put('"');
    } else {
        raise(PyExc_TypeError, "keys must be str, int, float, bool or None, not " + py_type_name(k));
    }
    key_done();
}

void JsonWriter::value_int(long long v) {
    item();
    // 24 bytes hold any long long; the longest, with its sign, is 20 characters.
    char *o = out.room(24);
    out.commit(std::to_chars(o, o + 24, v).ptr);
}

void JsonWriter::value_double(double d) {
    item();
    append_json_double(out, d);
}

// Returns false, without writing, for anything that is not a scalar. value() then tries containers
// and record() rolls back. True and False are tested before ints so they print as true and false,
// not 1 and 0.
bool JsonWriter::scalar(nb::handle v) {
    // Exact types and flag tests first: they cost no walk of the type's bases.
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) {
        value_double(PyFloat_AS_DOUBLE(o));
    } else if (o == Py_None) {
        value_null();
    } else if (o == Py_True || o == Py_False) {
        value_bool(o == Py_True);
    } else if (PyUnicode_Check(o)) {
        item();
        append_json_string(out, v);
    } else if (PyLong_Check(o)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        // A result of -1 with an error set means the conversion failed, not the value -1.
        if (x == -1 && PyErr_Occurred()) raise_current();
        if (!overflow) {
            value_int(x);
        } else {
            item();
            put_long_repr(out, o);
        }
    } else if (PyFloat_Check(o)) {
        value_double(PyFloat_AS_DOUBLE(o));
    } else {
        return false;
    }
    return true;
}

// Containers as json.dumps (its C encoder) walks them: a list, tuple or
// dict itself, read again at each step; a subclass of list or tuple as
// iterating it gives its items (list(o)), of dict as o.items() gives them.
// Every item is held while it is written: writing a value may run the
// host's code, which may change the container.
void JsonWriter::value(nb::handle v) {
    if (scalar(v)) return;
    PyObject *o = v.ptr();
    bool is_seq = PyList_Check(o) || PyTuple_Check(o);
    if (!is_seq && !PyDict_Check(o))
        raise(PyExc_TypeError, "Object of type " + py_type_name(v) + " is not JSON serializable");
    // LeaveCall undoes the recursion guard on every exit, including exceptions.
    if (Py_EnterRecursiveCall(" while encoding a JSON object")) raise_current();
    struct LeaveCall {
        ~LeaveCall() { Py_LeaveRecursiveCall(); }
    } leave_call;

    nb::object seq;
    if (is_seq) {
        seq = own(PySequence_Fast(o, "_iterencode_list needs a sequence"));
        // Empty containers are written before the cycle check and never marked, so the same empty
        // list may appear anywhere.
        if (PySequence_Fast_GET_SIZE(seq.ptr()) == 0) {
            begin_array();
            end_array();
            return;
        }
    } else if (PyDict_GET_SIZE(o) == 0) {
        begin_object();
        end_object();
        return;
    }
    // markers_ holds the containers on the current path. Leave pops this one on every exit, so a
    // container that merely appears twice is not a cycle.
    for (PyObject *m : markers_)
        if (m == o) raise(PyExc_ValueError, "Circular reference detected");
    markers_.push_back(o);
    struct Leave {
        std::vector<PyObject *> &m;
        ~Leave() { m.pop_back(); }
    } leave{markers_};

    if (is_seq) {
        begin_array();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
            value(item);
        }
        end_array();
        return;
    }
    begin_object();
    if (PyDict_CheckExact(o)) {
        Py_ssize_t pos = 0;
        PyObject *k, *val;
        while (PyDict_Next(o, &pos, &k, &val)) {
            nb::object key = nb::borrow(k), item = nb::borrow(val);
            key_obj(key);
            value(item);
        }
    } else {
        // PyMapping_Items returns a list, and each entry must be a 2-tuple before its key and
        // value are written.
        nb::object items = own(PyMapping_Items(o));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object kv = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            if (!PyTuple_Check(kv.ptr()) || PyTuple_GET_SIZE(kv.ptr()) != 2)
                raise(PyExc_ValueError, "items must return 2-tuples");
            key_obj(PyTuple_GET_ITEM(kv.ptr(), 0));
            value(PyTuple_GET_ITEM(kv.ptr(), 1));
        }
    }
    // A dict whose items() gave none still opens a line, as json.dumps does.
    if (any_.back() == '0') next_line();
    end_object();
}

std::string json_dumps(nb::handle value) {
    // Each call uses a fresh writer, so no depth, markers or text carry over between calls.
    JsonWriter w;
    w.value(value);
    return w.out.str();
}

} // namespace vcore
