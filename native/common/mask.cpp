// API keys kept out of log lines and errors: the keys an object has used,
// the forms in which a text may quote them, the pass that masks a text, and
// the walk that masks an error in place.
//
// A key shows in many forms: as it is; as an HTTP client sends it (UTF-8,
// what cannot be encoded dropped); escaped as repr(), ascii() and JSON
// write it, and as repr() writes its UTF-8 bytes; misread (its UTF-8 bytes
// read as Latin-1, its Latin-1 bytes read as UTF-8); and, in bytes, in the
// UTF-8 of each of these and in Latin-1, as a header carries it.
#include "vcore.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vcore {

// ---------------------------------------------------------------- forms and the pass

namespace {

constexpr std::string_view kMask = KeyMasker::mask;
using Spans = std::vector<std::pair<size_t, size_t>>; // (offset, length) in the text before a pass

// Texts to find, with a table of their first bytes so that most places of a
// text cost one lookup.
struct FormSet {
    std::vector<std::string> forms;
    std::array<bool, 256> first{};

    void add(std::string f) {
        if (f.empty() || std::find(forms.begin(), forms.end(), f) != forms.end()) return;
        first[(unsigned char) f[0]] = true;
        forms.push_back(std::move(f));
    }
    bool empty() const { return forms.empty(); }

    // The length of the longest form at `i`, or 0.
    size_t at(std::string_view t, size_t i) const {
        if (!first[(unsigned char) t[i]]) return 0;
        size_t best = 0, room = t.size() - i;
        for (const std::string &f : forms)
            if (f.size() > best && f.size() <= room && std::memcmp(t.data() + i, f.data(), f.size()) == 0) best = f.size();
        return best;
    }

    // Whether a form begins inside the mask at `i` and reaches past its end:
    // then the mask there is not one that a pass put in.
    bool reaches_past(std::string_view t, size_t i) const {
        size_t end = i + kMask.size();
        for (size_t j = i + 1; j < end; ++j)
            if (size_t hit = at(t, j); hit && j + hit > end) return true;
        return false;
    }

    // One pass from the left. At each place the longest form found is
    // replaced by the mask; a mask met as it stands is passed over whole (a
    // key that is part of the mask text is not shown by it), unless a longer
    // form starts there or one reaches out of it. Without `out`, only
    // whether anything would be replaced. `spans` receives the places.
    bool pass(std::string_view t, std::string *out, Spans *spans) const {
        bool found = false;
        size_t copied = 0;
        for (size_t i = 0; i < t.size();) {
            size_t hit = at(t, i);
            if (hit <= kMask.size() && t.substr(i, kMask.size()) == kMask && !reaches_past(t, i)) {
                i += kMask.size();
                continue;
            }
            if (!hit) {
                ++i;
                continue;
            }
            if (!out) return true;
            found = true;
            out->append(t.substr(copied, i - copied));
            out->append(kMask);
            if (spans) spans->emplace_back(i, hit);
            i += hit;
            copied = i;
        }
        if (found) out->append(t.substr(copied));
        return found;
    }

    bool shows(std::string_view t) const { return !forms.empty() && pass(t, nullptr, nullptr); }
};

// A masked text can show a key again where the key holds the mask text
// ("ab" + mask + "cd" around a mask): passes run until none replaces
// anything. Beyond this many, nothing of the text is kept.
constexpr int kMaxPasses = 8;

// The passes that masked a text, for fields that point into it.
struct Trace {
    std::vector<std::pair<std::string, Spans>> passes; // the text before each pass, and its spans
    bool collapsed = false;                            // the whole text became the mask
};

// `t` masked, or nothing when it shows no key.
bool masked_text(const FormSet &fs, std::string_view t, std::string &out, Trace *trace = nullptr) {
    if (!fs.shows(t)) return false;
    std::string cur(t);
    for (int k = 0; k < kMaxPasses; ++k) {
        std::string next;
        Spans spans;
        if (!fs.pass(cur, &next, trace ? &spans : nullptr)) {
            out = std::move(cur);
            return true;
        }
        if (trace) trace->passes.emplace_back(std::move(cur), std::move(spans));
        cur = std::move(next);
    }
    if (!fs.shows(cur)) {
        out = std::move(cur);
        return true;
    }
    out = std::string(kMask);
    if (trace) trace->collapsed = true;
    return true;
}

// The text of a str as the forms are written (UTF-8; lone surrogates as
// their surrogatepass bytes), without a copy where the str caches its UTF-8.
struct TextOf {
    std::string_view view;
    std::string own;
    explicit TextOf(PyObject *s) {
        Py_ssize_t n;
        if (const char *u = PyUnicode_AsUTF8AndSize(s, &n)) {
            view = {u, (size_t) n};
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_current();
        PyErr_Clear();
        own = text_of(s);
        view = own;
    }
};

std::string_view bytes_view(PyObject *o) {
    if (PyBytes_Check(o)) return {PyBytes_AS_STRING(o), (size_t) PyBytes_GET_SIZE(o)};
    return {PyByteArray_AS_STRING(o), (size_t) PyByteArray_GET_SIZE(o)};
}

std::string bytes_text(PyObject *b) { return std::string(bytes_view(b)); }

} // namespace

struct KeyMasker::Forms {
    FormSet text;  // in a str, as its UTF-8
    FormSet bytes; // in bytes and bytearrays

    // Every form of one key (an exact str of min_length characters or more).
    void add_key(nb::handle key) {
        std::vector<nb::object> bases{nb::borrow(key)};
        // As an HTTP client sends it: UTF-8, lone surrogates dropped.
        nb::object sent_bytes = own(PyUnicode_AsEncodedString(key.ptr(), "utf-8", "ignore"));
        nb::object sent = own(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(sent_bytes.ptr()),
                                                   PyBytes_GET_SIZE(sent_bytes.ptr()), "strict"));
        if (PyUnicode_GetLength(sent.ptr()) >= min_length) {
            if (!equal(sent, key)) bases.push_back(sent);
            bytes.add(bytes_text(sent_bytes.ptr()));
        }
        nb::object quote = pystr("\"");
        for (const nb::object &b : bases) {
            text.add(text_of(b));
            // Escaped inside quotes, either style: with a '"' appended,
            // repr() picks single quotes and escapes a quote in the key.
            nb::object both = own(PyUnicode_Concat(b.ptr(), quote.ptr()));
            for (auto [s, tail] : {std::pair{b.ptr(), (size_t) 1}, std::pair{both.ptr(), (size_t) 2}}) {
                add_inner(own(PyObject_Repr(s)), 1, tail);
                add_inner(own(PyObject_ASCII(s)), 1, tail);
                nb::object utf8 = own(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
                add_inner(own(PyObject_Repr(utf8.ptr())), 2, tail);
            }
            std::string json = json_dumps(b);
            text.add(json.substr(1, json.size() - 2));
        }
        // Misread: its UTF-8 bytes read as Latin-1, its Latin-1 bytes as
        // UTF-8 (the bytes that are no UTF-8 as surrogates).
        std::string_view sb = bytes_view(sent_bytes.ptr());
        if (std::any_of(sb.begin(), sb.end(), [](char c) { return (unsigned char) c >= 0x80; }))
            text.add(text_of(own(PyUnicode_DecodeLatin1(sb.data(), (Py_ssize_t) sb.size(), nullptr))));
        if (PyObject *latin = PyUnicode_AsLatin1String(key.ptr())) {
            nb::object l = nb::steal(latin);
            bytes.add(bytes_text(latin));
            nb::object misread = own(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(latin), PyBytes_GET_SIZE(latin), "surrogateescape"));
            if (!equal(misread, key)) text.add(text_of(misread));
        } else {
            clear_ordinary_error(); // not Latin-1: no such bytes
        }
        for (const std::string &f : text.forms) bytes.add(f);
    }

private:
    void add_inner(nb::handle quoted, size_t head, size_t tail) {
        std::string t = text_of(quoted);
        if (t.size() >= head + tail) text.add(t.substr(head, t.size() - head - tail));
    }
};

// ---------------------------------------------------------------- keys noted for their owners

namespace {

struct Noted {
    nb::object ref; // a weak reference to the owner; none for one that takes none
    std::vector<nb::object> keys;
};

// Leaked on purpose, as the modules' state is: nothing of it is torn down
// after the interpreter.
std::unordered_map<PyObject *, Noted> &noted() {
    static auto *m = new std::unordered_map<PyObject *, Noted>();
    return *m;
}

// Called with the owner's weak reference when the owner goes; `self` holds
// the owner's address.
PyObject *forget_owner(PyObject *self, PyObject *ref) {
    void *owner = PyLong_AsVoidPtr(self);
    if (!owner && PyErr_Occurred()) return nullptr;
    Noted gone;
    auto it = noted().find((PyObject *) owner);
    if (it != noted().end() && it->second.ref.ptr() == ref) {
        gone = std::move(it->second);
        noted().erase(it);
    }
    Py_RETURN_NONE; // `gone` goes after the map no longer knows it
}

PyMethodDef forget_def = {"forget_owner", (PyCFunction) forget_owner, METH_O, nullptr};

// Whether `ref` still refers to `owner`.
bool refers_to(nb::handle ref, PyObject *owner) {
    if (!ref.is_valid() || ref.is_none()) return false;
    PyObject *target = nullptr;
    if (PyWeakref_GetRef(ref.ptr(), &target) < 0) raise_current();
    Py_XDECREF(target);
    return target == owner;
}

// The text of a key to mask, or no object: None and short keys are none.
nb::object key_text(nb::handle key) {
    if (key.is_none()) return nb::object();
    nb::object s = own(PyUnicode_Check(key.ptr()) ? PyUnicode_FromObject(key.ptr()) : PyObject_Str(key.ptr()));
    if (PyUnicode_GetLength(s.ptr()) < KeyMasker::min_length) return nb::object();
    return s;
}

} // namespace

void note_key(nb::handle owner, nb::handle key) {
    nb::object text = key_text(key);
    if (!text.is_valid()) return;
    PyObject *o = owner.ptr();
    bool fresh = true;
    if (auto it = noted().find(o); it != noted().end())
        fresh = !it->second.ref.is_none() && !refers_to(it->second.ref, o);
    nb::object ref = nb::none();
    if (fresh) {
        // Made before the map is touched: making it may run the collector,
        // whose callbacks change the map.
        nb::object addr = own(PyLong_FromVoidPtr(o));
        nb::object cb = own(PyCFunction_New(&forget_def, addr.ptr()));
        if (PyObject *r = PyWeakref_NewRef(o, cb.ptr())) {
            ref = nb::steal(r);
        } else {
            // An owner without weak references: its keys stay noted under
            // its address (a later object there has them masked too).
            clear_ordinary_error();
        }
    }
    Noted &entry = noted()[o];
    if (fresh) entry = Noted{ref, {}};
    for (const nb::object &k : entry.keys)
        if (PyUnicode_Compare(k.ptr(), text.ptr()) == 0) return;
    entry.keys.push_back(std::move(text));
}

// ---------------------------------------------------------------- the masker

KeyMasker::KeyMasker(nb::handle owner, nb::handle current) {
    std::vector<nb::object> keys;
    if (auto it = noted().find(owner.ptr());
        it != noted().end() && (it->second.ref.is_none() || refers_to(it->second.ref, owner.ptr())))
        keys = it->second.keys; // a copy: adding the forms runs code
    if (!current.is_valid()) {
        blind_ = true;
        return;
    }
    if (nb::object k = key_text(current); k.is_valid()) keys.push_back(std::move(k));
    if (keys.empty()) return;
    auto f = std::make_shared<Forms>();
    for (const nb::object &k : keys) f->add_key(k);
    forms_ = std::move(f);
}

KeyMasker KeyMasker::of(nb::handle owner, PyObject *attr) {
    PyObject *v = PyObject_GetAttr(owner.ptr(), attr);
    if (!v) {
        clear_ordinary_error();
        return KeyMasker(owner, nb::handle());
    }
    nb::object key = nb::steal(v);
    return KeyMasker(owner, key);
}

std::string KeyMasker::text(std::string_view t) const {
    if (blind_) return std::string(mask);
    std::string out;
    if (forms_ && masked_text(forms_->text, t, out)) return out;
    return std::string(t);
}

std::string KeyMasker::str_of(nb::handle v) const { return text(vcore::str_of(v)); }

// ---------------------------------------------------------------- an error masked in place

namespace {

// Where a key sits that cannot be rewritten.
struct Unmaskable {
    std::string why;
};

// How a value holds a key: not at all; only where a masked copy can stand
// in for it (texts, the host's plain containers); or somewhere no copy can
// reach (inside an object hung on the error).
enum class Held : unsigned char { No, Copyable, Stuck };

// How far into objects hung on an error the walk looks: the error's own
// values, their attributes, and theirs, four levels in all.
constexpr int kDepth = 4;

// Recursion through nested values, as deep as the interpreter allows.
struct Nest {
    Nest() {
        if (Py_EnterRecursiveCall(" while masking an API key")) raise_current();
    }
    Nest(const Nest &) = delete;
    ~Nest() { Py_LeaveRecursiveCall(); }
};

bool is_plain_container(PyObject *o) {
    return PyTuple_CheckExact(o) || PyList_CheckExact(o) || PyDict_CheckExact(o) || PySet_CheckExact(o) ||
           PyFrozenSet_CheckExact(o);
}

// Objects that are code or machinery, not data an error carries: the walk
// ends there.
bool is_machinery(PyObject *o) {
    return PyModule_Check(o) || PyType_Check(o) || PyFunction_Check(o) || PyCFunction_Check(o) || PyMethod_Check(o) ||
           PyCode_Check(o) || PyFrame_Check(o) || PyTraceBack_Check(o) || PyCoro_CheckExact(o) || PyGen_Check(o) ||
           PyAsyncGen_CheckExact(o) || PyCallIter_Check(o) || PySeqIter_Check(o) || PyWeakref_Check(o) ||
           Py_IS_TYPE(o, &PyMemberDescr_Type) || Py_IS_TYPE(o, &PyGetSetDescr_Type) ||
           Py_IS_TYPE(o, &PyMethodDescr_Type) || Py_IS_TYPE(o, &PyWrapperDescr_Type) || Py_IS_TYPE(o, &PyProperty_Type);
}

// The event loop reaches every connection of the process, the peers' own
// included: machinery too.
bool is_event_loop(PyObject *o) {
    static PyObject *const loop = keep(import_attr("asyncio", "AbstractEventLoop"));
    return check(PyObject_IsInstance(o, loop)) != 0;
}

bool is_deque(PyObject *o) {
    static PyObject *const deque = keep(import_attr("collections", "deque"));
    return PyObject_TypeCheck(o, (PyTypeObject *) deque);
}

bool is_scalar(PyObject *o) {
    return o == Py_None || o == Py_Ellipsis || o == Py_NotImplemented || PyLong_Check(o) || PyFloat_Check(o) ||
           PyComplex_Check(o);
}

// The items of a container of the host, subclasses included, read from its
// own storage (no overridden method runs), as a list.
nb::object items_of(PyObject *o) {
    if (PyDict_Check(o)) return own(PyDict_Items(o));
    if (PyList_Check(o)) return own(PyList_GetSlice(o, 0, PyList_GET_SIZE(o)));
    if (PyTuple_Check(o)) return own(PySequence_List(own(PyTuple_GetSlice(o, 0, PyTuple_GET_SIZE(o))).ptr()));
    nb::object copy = own(PyFrozenSet_New(o)); // a set's own storage
    return own(PySequence_List(copy.ptr()));
}

class ErrorMask {
public:
    // fix: rewrite what holds a key; otherwise only check that nothing does.
    ErrorMask(const KeyMasker::Forms &f, bool fix, nb::handle exc) : f_(f), fix_(fix), errors_(exc) {}

    // Masks (or checks) every error reachable; true when anything was
    // rewritten.
    bool run() {
        while (nb::object e = errors_.next()) one(e);
        return changed_;
    }

    // What str() and repr() of each error walked show: a text made from
    // somewhere else may still hold a key.
    void check_texts() const {
        for (const nb::object &e : errors_.visited())
            if (f_.text.shows(vcore::str_of(e)) || f_.text.shows(text_of(own(PyObject_Repr(e.ptr())))))
                throw Unmaskable{"an error's text shows the key from where it cannot be reached"};
    }

private:
    const KeyMasker::Forms &f_;
    bool fix_;
    bool changed_ = false;
    ErrorChain errors_;
    struct Seen {
        nb::object hold; // keeps the address from being reused while the walk lasts
        Held held;
        int depth;
    };
    std::unordered_map<PyObject *, Seen> seen_;
    std::unordered_map<PyObject *, std::pair<nb::object, nb::object>> copies_; // container -> (it, its copy)
    std::unordered_map<PyObject *, std::pair<nb::object, std::vector<nb::object>>> members_; // type -> member descriptors

    // ------------------------------------------------------------ finding

    Held held(nb::handle v, int depth) {
        PyObject *o = v.ptr();
        if (PyUnicode_Check(o)) return f_.text.shows(TextOf(o).view) ? Held::Copyable : Held::No;
        if (PyBytes_Check(o) || PyByteArray_Check(o)) return f_.bytes.shows(bytes_view(o)) ? Held::Copyable : Held::No;
        if (is_scalar(o) || is_machinery(o)) return Held::No;
        if (PyExceptionInstance_Check(o)) { // masked in place, as errors of its own
            errors_.add(v);
            return Held::No;
        }
        if (auto it = seen_.find(o); it != seen_.end() && it->second.depth <= depth) return it->second.held;
        seen_[o] = Seen{nb::borrow(v), Held::No, depth}; // while walked: a cycle back here adds nothing
        Held h = walk(v, depth);
        seen_[o].held = h; // looked up again: the walk may have grown the map
        return h;
    }

    static Held worst(Held a, Held b) { return a < b ? b : a; }

    Held walk(nb::handle v, int depth) {
        PyObject *o = v.ptr();
        Nest nest;
        Held h = Held::No;
        bool plain = is_plain_container(o);
        if (PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o)) {
            nb::object items = items_of(o);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
                if (PyTuple_CheckExact(item.ptr()) && PyDict_Check(o)) { // a (key, value) pair
                    h = worst(h, held(PyTuple_GET_ITEM(item.ptr(), 0), depth));
                    h = worst(h, held(PyTuple_GET_ITEM(item.ptr(), 1), depth));
                } else {
                    h = worst(h, held(item, depth));
                }
            }
            if (plain) return h;
        }
        if (PyMemoryView_Check(o)) { // a view of bytes: never copied
            nb::object b = own(PyBytes_FromObject(o));
            return f_.bytes.shows(bytes_view(b.ptr())) ? Held::Stuck : Held::No;
        }
        if (is_deque(o)) h = worst(h, held(own(PySequence_List(o)), depth));
        if (depth < kDepth && !is_event_loop(o)) h = worst(h, attributes(v, depth + 1));
        // Nothing hung on an error can be rewritten: a key found in it stays.
        return h == Held::No ? Held::No : Held::Stuck;
    }

    // What an object shows of itself: its instance dict, its member slots
    // (__slots__ of classes, fields of built-in types), and the items of a
    // mapping that is no dict (response headers, say).
    Held attributes(nb::handle v, int depth) {
        PyObject *o = v.ptr();
        Held h = Held::No;
        for (const nb::object &d : members(Py_TYPE(o))) {
            nb::object value = member_get(d, v);
            if (value.is_valid()) h = worst(h, held(value, depth));
        }
        if (nb::object dict = instance_dict(v); dict.is_valid()) h = worst(h, held(dict, depth));
        if (!PyDict_Check(o) && check(PyObject_IsInstance(o, mapping_abc()))) {
            nb::object items = own(PyMapping_Items(o));
            h = worst(h, held(items, depth));
        }
        return h;
    }

    static PyObject *mapping_abc() {
        static PyObject *const m = keep(import_attr("collections.abc", "Mapping"));
        return m;
    }

    // The instance dict, read without running the type's attribute lookup.
    static nb::object instance_dict(nb::handle v) {
        PyObject *d = PyObject_GenericGetDict(v.ptr(), nullptr);
        if (!d) {
            clear_ordinary_error(); // no dict
            return nb::object();
        }
        return nb::steal(d);
    }

    // The member descriptors along the type's MRO, once per type.
    const std::vector<nb::object> &members(PyTypeObject *tp) {
        if (auto it = members_.find((PyObject *) tp); it != members_.end()) return it->second.second;
        std::vector<nb::object> found;
        nb::object mro = own(PyObject_GetAttr((PyObject *) tp, VANTOR_ID(__mro__)));
        if (PyTuple_Check(mro.ptr())) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
                PyObject *cls = PyTuple_GET_ITEM(mro.ptr(), i);
                if (!PyType_Check(cls)) continue;
                nb::object dict = own(PyType_GetDict((PyTypeObject *) cls));
                Py_ssize_t pos = 0;
                PyObject *k, *d;
                while (PyDict_Next(dict.ptr(), &pos, &k, &d))
                    if (Py_IS_TYPE(d, &PyMemberDescr_Type)) found.push_back(nb::borrow(d));
            }
        }
        auto &slot = members_[(PyObject *) tp];
        slot = {nb::borrow((PyObject *) tp), std::move(found)};
        return slot.second;
    }

    static nb::object member_get(nb::handle d, nb::handle obj) {
        auto get = (descrgetfunc) PyType_GetSlot(Py_TYPE(d.ptr()), Py_tp_descr_get);
        PyObject *v = get(d.ptr(), obj.ptr(), (PyObject *) Py_TYPE(obj.ptr()));
        if (!v) {
            clear_ordinary_error(); // an empty slot
            return nb::object();
        }
        return nb::steal(v);
    }

    static void member_set(nb::handle d, nb::handle obj, nb::handle value) {
        auto set = (descrsetfunc) PyType_GetSlot(Py_TYPE(d.ptr()), Py_tp_descr_set);
        if (set(d.ptr(), obj.ptr(), value.ptr()) < 0) {
            clear_ordinary_error();
            throw Unmaskable{"a field of the error that holds the key cannot be rewritten"};
        }
    }

    // ------------------------------------------------------------ rewriting

    // `v`, or in its place a copy without the key: a text masked, a plain
    // container rebuilt from masked items (it may be shared with a
    // library's own state, so it is not changed).
    nb::object value(nb::handle v) {
        Held h = held(v, 0);
        if (h == Held::No) return nb::borrow(v);
        if (!fix_ || h == Held::Stuck) throw Unmaskable{h == Held::Stuck ? "an object hung on the error holds the key"
                                                                           : "masking left a key in the error"};
        changed_ = true;
        return copy(v);
    }

    nb::object masked_str(nb::handle s, Trace *trace = nullptr) {
        std::string out;
        if (!masked_text(f_.text, TextOf(s.ptr()).view, out, trace)) return own(PyUnicode_FromObject(s.ptr()));
        return str_from_text(out);
    }

    nb::object masked_bytes(nb::handle b, Trace *trace = nullptr) {
        std::string out;
        std::string_view t = bytes_view(b.ptr());
        if (!masked_text(f_.bytes, t, out, trace)) out = std::string(t);
        if (PyByteArray_Check(b.ptr())) return own(PyByteArray_FromStringAndSize(out.data(), (Py_ssize_t) out.size()));
        return own(PyBytes_FromStringAndSize(out.data(), (Py_ssize_t) out.size()));
    }

    nb::object copy(nb::handle v) {
        PyObject *o = v.ptr();
        if (PyUnicode_Check(o)) return masked_str(v);
        if (PyBytes_Check(o) || PyByteArray_Check(o)) return masked_bytes(v);
        if (held(v, 0) == Held::No) return nb::borrow(v);
        if (auto it = copies_.find(o); it != copies_.end()) return it->second.second;
        Nest nest;
        nb::object items = items_of(o);
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        if (PyDict_CheckExact(o)) {
            nb::object out = own(PyDict_New());
            copies_[o] = {nb::borrow(v), out};
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
                nb::object k = copy(PyTuple_GET_ITEM(pair.ptr(), 0));
                nb::object val = copy(PyTuple_GET_ITEM(pair.ptr(), 1));
                check(PyDict_SetItem(out.ptr(), k.ptr(), val.ptr()));
            }
            return out;
        }
        nb::object out = own(PyList_New(0));
        if (PyList_CheckExact(o)) copies_[o] = {nb::borrow(v), out};
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            check(PyList_Append(out.ptr(), copy(item).ptr()));
        }
        if (PyList_CheckExact(o)) return out;
        if (PyTuple_CheckExact(o)) return own(PyList_AsTuple(out.ptr()));
        return own((PySet_CheckExact(o) ? PySet_New : PyFrozenSet_New)(out.ptr()));
    }

    // ------------------------------------------------------------ one error

    void one(nb::handle e) {
        bool unicode = PyObject_TypeCheck(e.ptr(), (PyTypeObject *) PyExc_UnicodeError);
        bool args_done = unicode && fix_ && unicode_error(e);
        if (!args_done) {
            nb::object args = own(PyException_GetArgs(e.ptr()));
            if (nb::object m = value(args); !m.is(args)) PyException_SetArgs(e.ptr(), m.ptr());
        }
        for (const nb::object &d : members(Py_TYPE(e.ptr()))) {
            nb::object v = member_get(d, e);
            if (!v.is_valid()) continue;
            if (nb::object m = value(v); !m.is(v)) member_set(d, e, m);
        }
        // Attributes, __notes__ among them: the masked value goes into the
        // instance dict, where the attribute was found.
        nb::object dict = instance_dict(e);
        if (!dict.is_valid() || !PyDict_Check(dict.ptr())) return;
        nb::object items = own(PyDict_Items(dict.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
            nb::handle k = PyTuple_GET_ITEM(pair.ptr(), 0), v = PyTuple_GET_ITEM(pair.ptr(), 1);
            if (held(k, 0) != Held::No) throw Unmaskable{"an attribute of the error is named after the key"};
            if (nb::object m = value(v); !m.is(v)) check(PyDict_SetItem(dict.ptr(), k.ptr(), m.ptr()));
        }
    }

    // A UnicodeError's fields, which its text is made from and which are
    // kept apart from its args, in the order its constructor takes them; no
    // object for one that lacks any.
    static nb::object unicode_fields(nb::handle e) {
        bool translate = PyObject_TypeCheck(e.ptr(), (PyTypeObject *) PyExc_UnicodeTranslateError);
        nb::object out = own(PyList_New(0));
        for (PyObject *name : {VANTOR_ID(encoding), VANTOR_ID(object), VANTOR_ID(start), VANTOR_ID(end), VANTOR_ID(reason)}) {
            if (translate && name == VANTOR_ID(encoding)) continue;
            PyObject *v = nullptr;
            if (check(PyObject_GetOptionalAttr(e.ptr(), name, &v)) == 0) return nb::object();
            nb::object held = nb::steal(v);
            check(PyList_Append(out.ptr(), held.ptr()));
        }
        return own(PyList_AsTuple(out.ptr()));
    }

    // Masks a UnicodeError's fields; the span it reports moves with the
    // text, onto the mask where it lay in the key. Its args, when the
    // constructor made them from the fields, are made from them again, so
    // the two keep telling the same; then true.
    bool unicode_error(nb::handle e) {
        nb::object before = unicode_fields(e);
        nb::object args = own(PyException_GetArgs(e.ptr()));
        bool from_fields = before.is_valid() && equal(args, before);
        for (PyObject *name : {VANTOR_ID(encoding), VANTOR_ID(reason)}) {
            PyObject *v = nullptr;
            if (check(PyObject_GetOptionalAttr(e.ptr(), name, &v)) == 0) continue;
            nb::object held = nb::steal(v);
            if (nb::object m = value(held); !m.is(held)) setattr(e, name, m);
        }
        PyObject *obj = nullptr;
        if (check(PyObject_GetOptionalAttr(e.ptr(), VANTOR_ID(object), &obj)) != 0) {
            nb::object object = nb::steal(obj);
            bool text = PyUnicode_Check(obj);
            if ((text || PyBytes_Check(obj) || PyByteArray_Check(obj)) && held(object, 0) != Held::No) {
                changed_ = true;
                Trace trace;
                nb::object m = text ? masked_str(object, &trace) : masked_bytes(object, &trace);
                nb::object start = getattr(e, VANTOR_ID(start)), stop = getattr(e, VANTOR_ID(end));
                setattr(e, VANTOR_ID(object), m);
                if (PyLong_Check(start.ptr()) && PyLong_Check(stop.ptr())) {
                    Py_ssize_t s = PyLong_AsSsize_t(start.ptr()), t = PyLong_AsSsize_t(stop.ptr());
                    if ((s == -1 || t == -1) && PyErr_Occurred()) raise_current();
                    setattr(e, VANTOR_ID(start), pyint(moved(trace, text, s, false)));
                    setattr(e, VANTOR_ID(end), pyint(moved(trace, text, t, true)));
                }
            }
        }
        if (!from_fields) return false;
        PyException_SetArgs(e.ptr(), unicode_fields(e).ptr());
        return true;
    }

    // Where position `p` of the text before the passes lies after them: in
    // characters for a str, in bytes otherwise. `end` marks an exclusive
    // end, which moves to the end of a mask it falls in; a start falling in
    // a key moves to the start of its mask.
    static Py_ssize_t moved(const Trace &trace, bool text, Py_ssize_t p, bool end) {
        if (trace.collapsed) return end ? (Py_ssize_t) kMask.size() : 0;
        const Py_ssize_t mask_len = (Py_ssize_t) kMask.size(); // ASCII: as long in characters as in bytes
        for (const auto &[before, spans] : trace.passes) {
            // The spans' bounds as positions: characters counted in one
            // sweep (UTF-8 lead bytes; lone surrogates travel as
            // surrogatepass bytes, one lead byte each).
            std::vector<std::pair<Py_ssize_t, Py_ssize_t>> at;
            at.reserve(spans.size());
            size_t i = 0;
            Py_ssize_t chars = 0;
            auto advance = [&](size_t to) {
                if (!text) return (Py_ssize_t) to;
                for (; i < to; ++i) chars += ((unsigned char) before[i] & 0xC0) != 0x80;
                return chars;
            };
            for (auto [off, len] : spans) {
                Py_ssize_t b = advance(off);
                at.emplace_back(b, advance(off + len));
            }
            Py_ssize_t shift = 0, to = -1;
            for (auto [b, e2] : at) {
                if (end ? p <= b : p < b) break;
                if (end ? p <= e2 : p < e2) {
                    to = b + shift + (end ? mask_len : 0);
                    break;
                }
                shift += mask_len - (e2 - b);
            }
            p = to >= 0 ? to : p + shift;
        }
        return p;
    }
};

} // namespace

nb::object KeyMasker::error(nb::handle exc, std::string_view what) const {
    if (!PyExceptionInstance_Check(exc.ptr()) || masks_nothing()) return nb::borrow(exc);
    if (blind_) return refusal(what, "the key could not be read");
    try {
        ErrorMask fix(*forms_, true, exc);
        if (fix.run()) {
            // Everything the error shows, read again from the start.
            ErrorMask check(*forms_, false, exc);
            check.run();
            check.check_texts();
        } else {
            fix.check_texts();
        }
        return nb::borrow(exc);
    } catch (nb::python_error &e) {
        if (!is_error(e)) throw;
        return refusal(what, "masking raised " + py_type_name(e.value()));
    } catch (const Unmaskable &u) {
        return refusal(what, u.why);
    }
}

nb::object KeyMasker::refusal(std::string_view what, std::string_view why) {
    std::string msg = "the API key cannot be masked in the error of ";
    msg += what;
    msg += ": ";
    msg += why;
    return unchained_error(PyExc_RuntimeError, msg);
}

std::string KeyMasker::error_text(nb::handle exc, std::string_view what) const { return str_of(error(exc, what)); }

} // namespace vcore
