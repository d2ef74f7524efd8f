// The backend's API key kept out of errors: the text of an error for a log
// line, and the errors that the job calls let through, masked in place.
//
// cirq-ionq's errors may quote the key: a key with a character that an HTTP
// header cannot carry fails while the request is built, and the
// UnicodeEncodeError holds the whole header text. Such an error still leaves
// the job call as the very object raised, with every form of the key
// replaced: in its args, its attributes (UnicodeError's fields, notes), and
// along its cause and context.
#include "gatebridge.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gatebridge {
namespace {

// Shorter texts are no credential, and masking them would blank out
// ordinary words.
constexpr Py_ssize_t kMaskedKeyLength = 4;
constexpr std::string_view kRedacted = "<redacted>";

// The backend's key when it is one to mask: a str of kMaskedKeyLength or
// more characters, as an exact str (no __repr__ of a subclass runs on it).
nb::object key_to_mask(nb::handle self) {
    PyObject *k = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), VANTOR_ID(api_key), &k) < 0) vcore::clear_ordinary_error();
    nb::object key = nb::steal(k);
    if (!key.is_valid() || !PyUnicode_Check(key.ptr()) || PyUnicode_GetLength(key.ptr()) < kMaskedKeyLength)
        return nb::object();
    return own(PyUnicode_FromObject(key.ptr()));
}

// The forms in which an error text may quote the key: as it is, and escaped
// inside quotes as repr() and ascii() write it and as repr() writes its
// UTF-8 bytes (an HTTP library quotes a header value so), each with either
// quote style.
std::vector<std::string> key_forms(nb::handle plain) {
    std::vector<std::string> forms{vcore::text_of(plain)};
    auto add = [&](nb::handle quoted, size_t head, size_t tail) {
        std::string t = vcore::text_of(quoted);
        if (t.size() < head + tail) return;
        t = t.substr(head, t.size() - head - tail);
        if (std::find(forms.begin(), forms.end(), t) == forms.end()) forms.push_back(std::move(t));
    };
    // With a '"' appended, repr() always picks single quotes and escapes a
    // quote in the key.
    nb::object dq = pystr("\"");
    nb::object both = own(PyUnicode_Concat(plain.ptr(), dq.ptr()));
    for (auto [s, tail] : {std::pair{plain.ptr(), (size_t) 1}, std::pair{both.ptr(), (size_t) 2}}) {
        add(own(PyObject_Repr(s)), 1, tail);
        add(own(PyObject_ASCII(s)), 1, tail);
        nb::object bytes = own(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
        add(own(PyObject_Repr(bytes.ptr())), 2, tail);
    }
    return forms;
}

using Spans = std::vector<std::pair<size_t, size_t>>;

struct Forms {
    std::vector<std::string> text;  // in a str, as its UTF-8 text
    std::vector<std::string> bytes; // in bytes: the same, and the key's Latin-1 bytes (an HTTP header's)
};

Forms forms_of(nb::handle key) {
    Forms f{key_forms(key), {}};
    f.bytes = f.text;
    if (PyObject *latin = PyUnicode_AsLatin1String(key.ptr())) {
        std::string b(PyBytes_AS_STRING(latin), (size_t) PyBytes_GET_SIZE(latin));
        Py_DECREF(latin);
        if (std::find(f.bytes.begin(), f.bytes.end(), b) == f.bytes.end()) f.bytes.push_back(std::move(b));
    } else {
        vcore::clear_ordinary_error(); // not Latin-1: no such bytes
    }
    return f;
}

bool holds(std::string_view t, const std::vector<std::string> &forms) {
    for (const std::string &s : forms)
        if (t.find(s) != std::string_view::npos) return true;
    return false;
}

std::string bytes_text(PyObject *o) {
    if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), (size_t) PyBytes_GET_SIZE(o));
    return std::string(PyByteArray_AS_STRING(o), (size_t) PyByteArray_GET_SIZE(o));
}

// A position in a str, from a UTF-8 offset of its text (lone surrogates as
// surrogatepass bytes: one leading byte per character all the same).
Py_ssize_t chars_before(std::string_view text, size_t offset) {
    Py_ssize_t n = 0;
    for (size_t i = 0; i < offset; ++i) n += ((unsigned char) text[i] & 0xC0) != 0x80;
    return n;
}

// Raised while masking: the error cannot be masked, and is replaced.
struct Unmaskable {
    std::string why;
};

class Masker {
public:
    Masker(const Forms &f, nb::handle exc) : f_(f), errors_(exc) {}

    // The error and every error reachable from it through args, attributes,
    // cause and context, each masked in place once.
    void mask() {
        while (nb::object e = errors_.next()) mask_one(e);
    }

    // Whether str() or repr() of an error masked here still shows the key
    // (an error that makes its text from somewhere else).
    bool still_shown() const {
        for (const nb::object &e : errors_.visited())
            if (holds(vcore::str_of(e), f_.text) || holds(vcore::text_of(own(PyObject_Repr(e.ptr()))), f_.text))
                return true;
        return false;
    }

private:
    const Forms &f_;
    vcore::ErrorChain errors_;
    std::vector<std::pair<PyObject *, nb::object>> copies_; // containers copied so far (a cycle meets them again)

    // Recursion through nested containers, as deep as the interpreter allows.
    struct Nest {
        Nest() {
            if (Py_EnterRecursiveCall(" while masking the API key")) vcore::raise_current();
        }
        Nest(const Nest &) = delete;
        ~Nest() { Py_LeaveRecursiveCall(); }
    };

    static bool is_container(PyObject *o) {
        return PyTuple_CheckExact(o) || PyList_CheckExact(o) || PyDict_CheckExact(o) || PySet_CheckExact(o) ||
               PyFrozenSet_CheckExact(o);
    }

    // Whether `v` holds the key, itself or in a container it holds. Errors
    // met on the way are masked in place, so they need no copy.
    bool holds_key(nb::handle v, std::vector<PyObject *> &seen) {
        PyObject *o = v.ptr();
        if (PyUnicode_Check(o)) return holds(vcore::text_of(v), f_.text);
        if (PyBytes_Check(o) || PyByteArray_Check(o)) return holds(bytes_text(o), f_.bytes);
        if (PyExceptionInstance_Check(o)) {
            errors_.add(v);
            return false;
        }
        if (!is_container(o) || std::find(seen.begin(), seen.end(), o) != seen.end()) return false;
        seen.push_back(o);
        Nest nest;
        bool found = false;
        if (PyDict_CheckExact(o)) {
            nb::object items = own(PyDict_Items(o)); // a snapshot: reading may run code
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
                found |= holds_key(PyTuple_GET_ITEM(pair.ptr(), 0), seen);
                found |= holds_key(PyTuple_GET_ITEM(pair.ptr(), 1), seen);
            }
        } else {
            nb::object items = own(PySequence_List(o));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
                found |= holds_key(item, seen);
            }
        }
        return found;
    }

    bool holds_key(nb::handle v) {
        std::vector<PyObject *> seen;
        return holds_key(v, seen);
    }

    nb::object masked_text(nb::handle s, Spans *spans = nullptr) {
        std::string t = vcore::text_of(s);
        vcore::blank_out(t, f_.text, kRedacted, spans);
        return vcore::str_from_text(t);
    }

    nb::object masked_bytes(nb::handle b, Spans *spans = nullptr) {
        std::string t = bytes_text(b.ptr());
        vcore::blank_out(t, f_.bytes, kRedacted, spans);
        if (PyByteArray_Check(b.ptr())) return own(PyByteArray_FromStringAndSize(t.data(), (Py_ssize_t) t.size()));
        return own(PyBytes_FromStringAndSize(t.data(), (Py_ssize_t) t.size()));
    }

    // A copy of `v` without the key, for a value that holds it: a str or
    // bytes masked, a container rebuilt from masked items (the container
    // itself may be shared with the library's own state, so it is not
    // changed). Anything else stays as it is.
    nb::object masked(nb::handle v) {
        PyObject *o = v.ptr();
        if (PyUnicode_Check(o)) return masked_text(v);
        if (PyBytes_Check(o) || PyByteArray_Check(o)) return masked_bytes(v);
        if (!is_container(o)) return nb::borrow(v);
        for (const auto &[from, to] : copies_)
            if (from == o) return to;
        Nest nest;
        if (PyDict_CheckExact(o)) {
            nb::dict out;
            copies_.emplace_back(o, out);
            nb::object items = own(PyDict_Items(o));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
                nb::object k = masked(PyTuple_GET_ITEM(pair.ptr(), 0));
                check(PyDict_SetItem(out.ptr(), k.ptr(), masked(PyTuple_GET_ITEM(pair.ptr(), 1)).ptr()));
            }
            return out;
        }
        nb::object items = own(PySequence_List(o));
        nb::list out;
        if (PyList_CheckExact(o)) copies_.emplace_back(o, out);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            out.append(masked(item));
        }
        if (PyList_CheckExact(o)) return out;
        if (PyTuple_CheckExact(o)) return own(PyList_AsTuple(out.ptr()));
        return own((PySet_CheckExact(o) ? PySet_New : PyFrozenSet_New)(out.ptr()));
    }

    // v itself, or its masked copy when it holds the key.
    nb::object value(nb::handle v) { return holds_key(v) ? masked(v) : nb::borrow(v); }

    // A UnicodeError's own fields, which its text is made from and which
    // are kept apart from its args. The span it reports is moved with the
    // text: onto the mask where it lay in the key.
    void mask_unicode_fields(nb::handle e) {
        for (PyObject *name : {VANTOR_ID(encoding), VANTOR_ID(reason)}) {
            PyObject *v = nullptr;
            if (check(PyObject_GetOptionalAttr(e.ptr(), name, &v)) == 0) continue;
            nb::object held = nb::steal(v);
            if (nb::object m = value(held); !m.is(held)) setattr(e, name, m);
        }
        PyObject *obj = nullptr;
        if (check(PyObject_GetOptionalAttr(e.ptr(), VANTOR_ID(object), &obj)) == 0) return;
        nb::object object = nb::steal(obj);
        bool text = PyUnicode_Check(obj);
        if (!(text || PyBytes_Check(obj) || PyByteArray_Check(obj)) || !holds_key(object)) return;
        std::string before = text ? vcore::text_of(object) : bytes_text(obj);
        Spans spans;
        nb::object m = text ? masked_text(object, &spans) : masked_bytes(object, &spans);
        auto pos = [&](size_t offset) -> Py_ssize_t {
            return text ? chars_before(before, offset) : (Py_ssize_t) offset;
        };
        const Py_ssize_t mask_len = (Py_ssize_t) kRedacted.size(); // ASCII: as long in characters as in bytes
        // Where a position of the old text lies in the new one; `end` marks
        // an exclusive end, which moves to the end of a mask it falls in.
        auto moved = [&](Py_ssize_t p, bool end) {
            Py_ssize_t shift = 0;
            for (auto [off, len] : spans) {
                Py_ssize_t b = pos(off), e2 = pos(off + len);
                if (end ? p <= b : p < b) break;
                if (end ? p <= e2 : p < e2) return b + shift + (end ? mask_len : 0);
                shift += mask_len - (e2 - b);
            }
            return p + shift;
        };
        nb::object start = getattr(e, VANTOR_ID(start)), stop = getattr(e, VANTOR_ID(end));
        setattr(e, VANTOR_ID(object), m);
        if (PyLong_Check(start.ptr()) && PyLong_Check(stop.ptr())) {
            Py_ssize_t s = PyLong_AsSsize_t(start.ptr()), t = PyLong_AsSsize_t(stop.ptr());
            if ((s == -1 || t == -1) && PyErr_Occurred()) vcore::raise_current();
            setattr(e, VANTOR_ID(start), vcore::pyint(moved(s, false)));
            setattr(e, VANTOR_ID(end), vcore::pyint(moved(t, true)));
        }
    }

    // A UnicodeError's fields in the order its constructor takes them, or
    // no object for a UnicodeError that has none.
    static nb::object unicode_fields(nb::handle e) {
        bool translate = PyObject_TypeCheck(e.ptr(), (PyTypeObject *) PyExc_UnicodeTranslateError);
        nb::list out;
        for (PyObject *name : {VANTOR_ID(encoding), VANTOR_ID(object), VANTOR_ID(start), VANTOR_ID(end),
                               VANTOR_ID(reason)}) {
            if (translate && name == VANTOR_ID(encoding)) continue;
            PyObject *v = nullptr;
            if (check(PyObject_GetOptionalAttr(e.ptr(), name, &v)) == 0) return nb::object();
            out.append(nb::steal(v));
        }
        return own(PyList_AsTuple(out.ptr()));
    }

    void mask_one(nb::handle e) {
        nb::object args = getattr(e, VANTOR_ID(args));
        bool args_done = false;
        if (PyObject_TypeCheck(e.ptr(), (PyTypeObject *) PyExc_UnicodeError)) {
            nb::object before = unicode_fields(e);
            mask_unicode_fields(e);
            // args made by the constructor from the fields follow them, so
            // that the two keep telling the same.
            if (before.is_valid() && vcore::equal(args, before)) {
                setattr(e, VANTOR_ID(args), unicode_fields(e));
                args_done = true;
            }
        }
        if (!args_done)
            if (nb::object m = value(args); !m.is(args)) setattr(e, VANTOR_ID(args), m);
        // Attributes, __notes__ among them: the masked value goes into the
        // instance's own dict, as the attribute was found there.
        PyObject *d = nullptr;
        if (check(PyObject_GetOptionalAttr(e.ptr(), VANTOR_ID(__dict__), &d)) == 0) return;
        nb::object dict = nb::steal(d);
        if (!PyDict_Check(d)) return;
        nb::object items = own(PyDict_Items(d));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            nb::handle k = PyTuple_GET_ITEM(pair.ptr(), 0), v = PyTuple_GET_ITEM(pair.ptr(), 1);
            if (nb::object m = value(v); !m.is(v)) check(PyDict_SetItem(d, k.ptr(), m.ptr()));
        }
    }
};

constexpr const char *kUnmaskable = "the API key cannot be masked in the error of a job call: ";

} // namespace

nb::object replacement(PyObject *type, const std::string &msg) {
    nb::object text = pystr(msg);
    nb::object exc = own(PyObject_CallOneArg(type, text.ptr()));
    PyException_SetContext(exc.ptr(), nullptr);
    PyException_SetCause(exc.ptr(), nullptr); // sets __suppress_context__ too
    return exc;
}

std::string error_text(nb::handle self, nb::handle exc) {
    std::string text = vcore::str_of(exc);
    nb::object key = key_to_mask(self);
    if (key.is_valid()) vcore::blank_out(text, key_forms(key), kRedacted);
    return text;
}

nb::object without_key(nb::handle self, nb::handle exc) {
    try {
        nb::object key = key_to_mask(self);
        if (!key.is_valid() || !PyExceptionInstance_Check(exc.ptr())) return nb::borrow(exc);
        Forms forms = forms_of(key);
        Masker m(forms, exc);
        m.mask();
        if (m.still_shown()) throw Unmaskable{"an error's text shows the key from where it cannot be reached"};
        return nb::borrow(exc);
    } catch (nb::python_error &e) {
        if (!vcore::is_error(e)) throw;
        return replacement(PyExc_RuntimeError,
                           std::string(kUnmaskable) + "masking raised " + vcore::py_type_name(e.value()));
    } catch (const Unmaskable &u) {
        return replacement(PyExc_RuntimeError, std::string(kUnmaskable) + u.why);
    }
}

} // namespace gatebridge
