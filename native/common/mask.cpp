// API keys kept out of log lines and errors: the keys an object has used,
// the forms in which a text may quote them, and the walk that masks an
// error in place. Finding the forms in a text and putting the mask in their
// place is the kernel's (keyscan.hpp).
//
// A key shows in many forms: as it is; as an HTTP client sends it (UTF-8,
// what cannot be encoded dropped); escaped as repr(), ascii() and JSON
// write it, and as repr() writes its UTF-8 bytes; misread (its UTF-8 bytes
// read as Latin-1, its Latin-1 bytes read as UTF-8); and, in bytes, in the
// UTF-8 of each of these and in Latin-1, as a header carries it.
#include "keyscan.hpp"
#include "vcore.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vcore {

// ---------------------------------------------------------------- the forms of a key

namespace {

using keyscan::masked_text;
using keyscan::shows;
using keyscan::Trace;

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

// How many KeyForms and Forms were made (key_work).
size_t forms_made = 0, finders_made = 0;

// Every form of one key (an exact str of min_length characters or more),
// made once per key.
struct KeyForms {
    std::vector<std::string> text;  // in a str, as its UTF-8
    std::vector<std::string> bytes; // in bytes and bytearrays

    explicit KeyForms(nb::handle key) {
        ++forms_made;
        std::vector<nb::object> bases{nb::borrow(key)};
        // As an HTTP client sends it: UTF-8, lone surrogates dropped.
        nb::object sent_bytes = own(PyUnicode_AsEncodedString(key.ptr(), "utf-8", "ignore"));
        nb::object sent = own(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(sent_bytes.ptr()),
                                                   PyBytes_GET_SIZE(sent_bytes.ptr()), "strict"));
        if (PyUnicode_GetLength(sent.ptr()) >= KeyMasker::min_length) {
            if (!equal(sent, key)) bases.push_back(sent);
            add(bytes, bytes_text(sent_bytes.ptr()));
        }
        nb::object quote = pystr("\"");
        for (const nb::object &b : bases) {
            add(text, text_of(b));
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
            add(text, json.substr(1, json.size() - 2));
        }
        // Misread: its UTF-8 bytes read as Latin-1, its Latin-1 bytes as
        // UTF-8 (the bytes that are no UTF-8 as surrogates).
        std::string_view sb = bytes_view(sent_bytes.ptr());
        if (std::any_of(sb.begin(), sb.end(), [](char c) { return (unsigned char) c >= 0x80; }))
            add(text, text_of(own(PyUnicode_DecodeLatin1(sb.data(), (Py_ssize_t) sb.size(), nullptr))));
        if (PyObject *latin = PyUnicode_AsLatin1String(key.ptr())) {
            nb::object l = nb::steal(latin);
            add(bytes, bytes_text(latin));
            nb::object misread = own(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(latin), PyBytes_GET_SIZE(latin), "surrogateescape"));
            if (!equal(misread, key)) add(text, text_of(misread));
        } else {
            clear_ordinary_error(); // not Latin-1: no such bytes
        }
        for (const std::string &f : text) add(bytes, f);
    }

private:
    // A key has a dozen forms at most: a search drops the repeats.
    static void add(std::vector<std::string> &to, std::string f) {
        if (!f.empty() && std::find(to.begin(), to.end(), f) == to.end()) to.push_back(std::move(f));
    }
    void add_inner(nb::handle quoted, size_t head, size_t tail) {
        std::string t = text_of(quoted);
        if (t.size() >= head + tail) add(text, t.substr(head, t.size() - head - tail));
    }
};

using Keys = std::vector<std::shared_ptr<const KeyForms>>;

std::vector<std::string_view> all_of(const Keys &keys, std::vector<std::string> KeyForms::*which) {
    std::vector<std::string_view> out;
    for (const auto &k : keys)
        for (const std::string &f : (*k).*which) out.emplace_back(f);
    return out;
}

} // namespace

// The finders of a set of keys: made from the keys' forms, in time linear in
// their total length.
struct KeyMasker::Forms {
    keyscan::Finder text;  // in a str, as its UTF-8
    keyscan::Finder bytes; // in bytes and bytearrays

    explicit Forms(const Keys &keys) : text(all_of(keys, &KeyForms::text)), bytes(all_of(keys, &KeyForms::bytes)) {
        ++finders_made;
    }
};

std::pair<size_t, size_t> key_work() { return {forms_made, finders_made}; }

// ---------------------------------------------------------------- keys noted for their owners

namespace {

// What the masker knows of one owner. Pure C++ but for the weak reference:
// nothing in it runs code when it goes.
struct Noted {
    nb::object ref;                          // a weak reference to the owner; none for one that takes none
    Keys keys;                               // the forms of each key noted, in the order noted
    std::unordered_set<std::string> texts;   // the keys noted, so that each is noted once
    std::shared_ptr<const KeyMasker::Forms> all; // the finders of the noted keys, made when first needed
    std::string current;                     // a key read from the owner's attribute, not noted,
    std::shared_ptr<const KeyMasker::Forms> with_current; // and the finders of the noted keys with it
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

// The entry of the live owner `o`, or null (an entry under its address left
// by an owner gone is none of its). Valid until the next call into Python.
Noted *entry_of(PyObject *o) {
    auto it = noted().find(o);
    if (it == noted().end()) return nullptr;
    if (!it->second.ref.is_none() && !refers_to(it->second.ref, o)) return nullptr;
    return &it->second;
}

// The entry of `o`, made when it has none, with a weak reference that lets
// it go with the owner. An owner without weak references gets one only
// when `always` (its notes stay under its address: a later object there has
// them masked too); else null.
Noted *made_entry(PyObject *o, bool always) {
    if (Noted *e = entry_of(o)) return e;
    // Made before the map is touched: making it may run the collector, whose
    // callbacks change the map.
    nb::object ref = nb::none();
    nb::object addr = own(PyLong_FromVoidPtr(o));
    nb::object cb = own(PyCFunction_New(&forget_def, addr.ptr()));
    if (PyObject *r = PyWeakref_NewRef(o, cb.ptr())) {
        ref = nb::steal(r);
    } else {
        clear_ordinary_error();
        if (!always) return nullptr;
    }
    Noted fresh;
    fresh.ref = std::move(ref);
    Noted &e = noted()[o];
    std::swap(e, fresh); // what an owner gone left there goes with `fresh`
    return &e;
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
    nb::object k = key_text(key);
    if (!k.is_valid()) return;
    std::string text = text_of(k);
    PyObject *o = owner.ptr();
    if (Noted *e = entry_of(o); e && e->texts.count(text)) return;
    auto forms = std::make_shared<const KeyForms>(k);
    Noted *e = made_entry(o, true);
    if (!e->texts.insert(std::move(text)).second) return;
    e->keys.push_back(std::move(forms));
    e->all.reset();
    e->with_current.reset();
    e->current.clear();
}

// ---------------------------------------------------------------- the masker

KeyMasker::KeyMasker(nb::handle owner, nb::handle current) {
    if (!current.is_valid()) {
        blind_ = true;
        return;
    }
    nb::object k = key_text(current);
    std::string text = k.is_valid() ? text_of(k) : std::string();
    PyObject *o = owner.ptr();
    Noted *e = entry_of(o);
    if (!k.is_valid() || (e && e->texts.count(text))) {
        if (!e || e->keys.empty()) return;
        if (!e->all) e->all = std::make_shared<const Forms>(e->keys);
        forms_ = e->all;
        return;
    }
    if (e && e->with_current && e->current == text) {
        forms_ = e->with_current;
        return;
    }
    auto mine = std::make_shared<const KeyForms>(k);
    e = made_entry(o, false);
    Keys keys;
    if (e) keys = e->keys;
    keys.push_back(std::move(mine));
    auto forms = std::make_shared<const Forms>(keys);
    if (e) {
        e->current = std::move(text);
        e->with_current = forms;
    }
    forms_ = std::move(forms);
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

// The instance dict, read without running the type's attribute lookup.
nb::object instance_dict(nb::handle v) {
    PyObject *d = PyObject_GenericGetDict(v.ptr(), nullptr);
    if (!d) {
        clear_ordinary_error(); // no dict
        return nb::object();
    }
    return nb::steal(d);
}

// The member descriptors along the type's MRO: __slots__ of classes, fields
// of built-in types.
std::vector<nb::object> member_descriptors(PyTypeObject *tp) {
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
    return found;
}

nb::object member_get(nb::handle d, nb::handle obj) {
    auto get = (descrgetfunc) PyType_GetSlot(Py_TYPE(d.ptr()), Py_tp_descr_get);
    PyObject *v = get(d.ptr(), obj.ptr(), (PyObject *) Py_TYPE(obj.ptr()));
    if (!v) {
        clear_ordinary_error(); // an empty slot
        return nb::object();
    }
    return nb::steal(v);
}

// false when the field cannot be set (read-only, or of another type).
bool member_set(nb::handle d, nb::handle obj, nb::handle value) {
    auto set = (descrsetfunc) PyType_GetSlot(Py_TYPE(d.ptr()), Py_tp_descr_set);
    if (set(d.ptr(), obj.ptr(), value.ptr()) == 0) return true;
    clear_ordinary_error();
    return false;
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
            if (shows(f_.text, vcore::str_of(e)) || shows(f_.text, text_of(own(PyObject_Repr(e.ptr())))))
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
        if (PyUnicode_Check(o)) return shows(f_.text, TextOf(o).view) ? Held::Copyable : Held::No;
        if (PyBytes_Check(o) || PyByteArray_Check(o)) return shows(f_.bytes, bytes_view(o)) ? Held::Copyable : Held::No;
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
            return shows(f_.bytes, bytes_view(b.ptr())) ? Held::Stuck : Held::No;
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

    // The member descriptors along the type's MRO, once per type.
    const std::vector<nb::object> &members(PyTypeObject *tp) {
        if (auto it = members_.find((PyObject *) tp); it != members_.end()) return it->second.second;
        std::vector<nb::object> found = member_descriptors(tp);
        auto &slot = members_[(PyObject *) tp];
        slot = {nb::borrow((PyObject *) tp), std::move(found)};
        return slot.second;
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
            if (PyDict_GET_SIZE(out.ptr()) != n) throw Unmaskable{"two keys of a map would mask to one"};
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
        nb::object set = own((PySet_CheckExact(o) ? PySet_New : PyFrozenSet_New)(out.ptr()));
        if (PySet_GET_SIZE(set.ptr()) != n) throw Unmaskable{"two items of a set would mask to one"};
        return set;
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
            if (nb::object m = value(v); !m.is(v) && !member_set(d, e, m))
                throw Unmaskable{"a field of the error that holds the key cannot be rewritten"};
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
                    setattr(e, VANTOR_ID(start), pyint(keyscan::moved(trace, text, s, false)));
                    setattr(e, VANTOR_ID(end), pyint(keyscan::moved(trace, text, t, true)));
                }
            }
        }
        if (!from_fields) return false;
        PyException_SetArgs(e.ptr(), unicode_fields(e).ptr());
        return true;
    }
};

} // namespace

namespace {

// Every key in `exc` masked in place, along its chain; or why it cannot be.
std::optional<std::string> mask_in_place(const KeyMasker::Forms &f, nb::handle exc) {
    try {
        ErrorMask fix(f, true, exc);
        if (fix.run()) {
            // Everything the error shows, read again from the start.
            ErrorMask check(f, false, exc);
            check.run();
            check.check_texts();
        } else {
            fix.check_texts();
        }
        return std::nullopt;
    } catch (nb::python_error &e) {
        if (!is_error(e)) throw;
        return "masking raised " + py_type_name(e.value());
    } catch (const Unmaskable &u) {
        return u.why;
    }
}

// KeyboardInterrupt, SystemExit, CancelledError: what no `except Exception` catches.
bool is_interrupt(nb::handle exc) { return !PyObject_TypeCheck(exc.ptr(), (PyTypeObject *) PyExc_Exception); }

void cut_chain(nb::handle exc) {
    PyException_SetContext(exc.ptr(), nullptr);
    PyException_SetCause(exc.ptr(), nullptr); // sets __suppress_context__ too
}

// What an error holds itself let go: its args, its fields and slots (None
// where they take it), its attributes and notes.
void strip(nb::handle exc) {
    nb::object none = own(PyTuple_New(0));
    PyException_SetArgs(exc.ptr(), none.ptr());
    for (const nb::object &d : member_descriptors(Py_TYPE(exc.ptr()))) member_set(d, exc, nb::none());
    if (nb::object dict = instance_dict(exc); dict.is_valid() && PyDict_Check(dict.ptr())) PyDict_Clear(dict.ptr());
}

} // namespace

nb::object KeyMasker::error(nb::handle exc, std::string_view what) const {
    if (!PyExceptionInstance_Check(exc.ptr()) || masks_nothing()) return nb::borrow(exc);
    std::optional<std::string> why;
    if (blind_) why = "the key could not be read";
    else why = mask_in_place(*forms_, exc);
    if (!why) return nb::borrow(exc);
    return refuse(exc, what, *why);
}

nb::object KeyMasker::refuse(nb::handle exc, std::string_view what, std::string_view why) const {
    if (!PyExceptionInstance_Check(exc.ptr()) || !is_interrupt(exc)) return refusal(what, why);
    // An interrupt keeps its type and identity, so that no handler of
    // errors swallows a Ctrl-C, an exit or a cancellation: its chain is cut;
    // then, should it still hold a key, what it holds itself goes; in the
    // end a new one of its type stands in.
    cut_chain(exc);
    if (!forms_) { // the key could not be read, or a caller found a key it cannot mask
        strip(exc);
        return nb::borrow(exc);
    }
    if (!mask_in_place(*forms_, exc)) return nb::borrow(exc);
    strip(exc);
    if (!mask_in_place(*forms_, exc)) return nb::borrow(exc);
    nb::object fresh = nb::steal(PyObject_CallNoArgs((PyObject *) Py_TYPE(exc.ptr())));
    if (!fresh.is_valid()) {
        clear_ordinary_error();
    } else if (PyExceptionInstance_Check(fresh.ptr())) {
        cut_chain(fresh);
        if (!mask_in_place(*forms_, fresh)) return fresh;
    }
    return refusal(what, why);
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
