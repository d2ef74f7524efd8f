// Native functions made from rows, the classes and modules built from them,
// and the registry that stubs are written from.
#include "classdef.hpp"

#include <cstring>
#include <string>

namespace vcore {

// A row's Python face: called like a function of the host (bound as a
// method when found on a class), with the signature of the row's text.
struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Method *row;
    PyObject *(*invoke)(PyObject *const *bound) noexcept; // the row's, for a sync row
    Co (*start)(PyObject *const *bound);                  // the row's, for an asynchronous row
    PyObject *name, *qualname, *module, *doc;
    PyObject *stub;      // a host function of the same signature: texts of binding errors
    PyObject *signature; // inspect.Signature, made when first asked for
    int n_positional;    // parameters that may be given by position (self included)
    int n_posonly;
    int n_params;
    bool varkw;          // the last parameter is **name
    PyObject *names[kMaxParams];    // interned
    PyObject *defaults[kMaxParams]; // owned; null: required
    PyObject *coroutine_marker;     // what inspect.markcoroutinefunction set, or null
};

namespace {

PyTypeObject *g_function_type = nullptr;

NativeFunction *as_fn(PyObject *o) { return reinterpret_cast<NativeFunction *>(o); }

// ---------------------------------------------------------------- binding

// Binds the call into out[0..n_params), defaults filled in; for a `**name`
// parameter, the keywords no other parameter takes go into a new dict, held
// by `extra`. A call that does not bind cleanly goes to the stub, which
// raises the interpreter's own error for it; false then.
bool bind(NativeFunction *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out,
          nb::object &extra) {
    const int n = f->n_params;
    const int named = n - (int) f->varkw;
    bool fine = nargs <= f->n_positional;
    for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (f->varkw) {
        extra = nb::steal(PyDict_New());
        if (!extra.is_valid()) return false;
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; fine && k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int at = -1;
        for (int i = f->n_posonly; i < named && at < 0; ++i)
            if (key == f->names[i] || PyUnicode_Compare(key, f->names[i]) == 0) at = i;
        if (at < 0 && f->varkw) {
            if (PyDict_SetItem(extra.ptr(), key, args[nargs + k]) < 0) return false;
        } else if (at < 0 || out[at]) {
            fine = false;
        } else {
            out[at] = args[nargs + k];
        }
    }
    for (int i = 0; fine && i < named; ++i)
        if (!out[i] && !(out[i] = f->defaults[i])) fine = false;
    if (f->varkw) out[n - 1] = extra.ptr();
    if (fine) return true;

    PyObject *r = PyObject_Vectorcall(f->stub, args, (size_t) nargs, kwnames);
    if (r) {
        Py_DECREF(r);
        PyErr_Format(PyExc_SystemError, "%U(): arguments not bound", f->qualname);
    }
    return false;
}

// The row's body on bound arguments: its result, or for an asynchronous row
// the coroutine object that drives its frame.
[[gnu::always_inline]] inline PyObject *run(NativeFunction *f, PyObject *const *args) noexcept {
    if (f->invoke) return f->invoke(args);
    return start_coroutine(f->start, args, f->name, f->qualname);
}

// Every call: its arguments bound to the parameters, then the body run.
PyObject *fn_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    NativeFunction *f = as_fn(callable);
    PyObject *bound[kMaxParams];
    nb::object extra; // the dict of a **name parameter, held while the body runs (or its frame holds it)
    if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound, extra)) return nullptr;
    return run(f, bound);
}

// ---------------------------------------------------------------- the type

PyObject *fn_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *fn_repr(PyObject *self) { return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self); }

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    NativeFunction *f = as_fn(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->stub);
    Py_VISIT(f->signature);
    Py_VISIT(f->doc);
    Py_VISIT(f->coroutine_marker);
    for (int i = 0; i < f->n_params; ++i) Py_VISIT(f->defaults[i]);
    return 0;
}

void fn_dealloc(PyObject *self) {
    NativeFunction *f = as_fn(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->stub);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->coroutine_marker);
    for (int i = 0; i < f->n_params; ++i) Py_CLEAR(f->defaults[i]);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_fn(self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_fn(self)->qualname); }
PyObject *get_module(PyObject *self, void *) { return Py_NewRef(as_fn(self)->module); }
PyObject *get_doc(PyObject *self, void *) { return Py_NewRef(as_fn(self)->doc); }
PyObject *get_signature(PyObject *self, void *) {
    NativeFunction *f = as_fn(self);
    if (!f->signature) {
        PyObject *inspect = PyImport_ImportModule("inspect");
        if (!inspect) return nullptr;
        PyObject *sig = PyObject_CallMethod(inspect, "signature", "O", f->stub);
        Py_DECREF(inspect);
        if (!sig) return nullptr;
        if (f->signature) Py_DECREF(sig); // made meanwhile, by another thread
        else f->signature = sig;
    }
    return Py_NewRef(f->signature);
}
PyObject *stub_attr(PyObject *self, const char *name) { return PyObject_GetAttrString(as_fn(self)->stub, name); }
PyObject *get_annotations(PyObject *self, void *) { return stub_attr(self, "__annotations__"); }
PyObject *get_defaults(PyObject *self, void *) { return stub_attr(self, "__defaults__"); }
// A copy: the defaults a call binds are those of the signature text.
PyObject *get_kwdefaults(PyObject *self, void *) {
    PyObject *d = stub_attr(self, "__kwdefaults__");
    if (!d || d == Py_None) return d;
    PyObject *copy = PyDict_Copy(d);
    Py_DECREF(d);
    return copy;
}
// The mark inspect.markcoroutinefunction sets, which
// inspect.iscoroutinefunction (and so help() and asyncio) reads; a function
// of an asynchronous row is marked when it is made.
PyObject *get_coroutine_marker(PyObject *self, void *) {
    if (PyObject *mark = as_fn(self)->coroutine_marker) return Py_NewRef(mark);
    PyErr_SetString(PyExc_AttributeError, "_is_coroutine_marker");
    return nullptr;
}
int set_coroutine_marker(PyObject *self, PyObject *v, void *) {
    NativeFunction *f = as_fn(self);
    if (!v && !f->coroutine_marker) {
        PyErr_SetString(PyExc_AttributeError, "_is_coroutine_marker");
        return -1;
    }
    Py_XSETREF(f->coroutine_marker, Py_XNewRef(v));
    return 0;
}

// Pickled by reference, as functions are.
PyObject *fn_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_fn(self)->qualname); }

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"_is_coroutine_marker", get_coroutine_marker, set_coroutine_marker, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, (Py_ssize_t) offsetof(NativeFunction, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot fn_slots[] = {
    {Py_tp_members, (void *) fn_members},
    {Py_tp_dealloc, (void *) fn_dealloc},
    {Py_tp_traverse, (void *) fn_traverse},
    {Py_tp_repr, (void *) fn_repr},
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_descr_get, (void *) fn_get},
    {Py_tp_getset, (void *) fn_getset},
    {Py_tp_methods, (void *) fn_methods},
    {0, nullptr}};

PyTypeObject *function_type() {
    if (g_function_type) return g_function_type;
    static PyType_Spec spec = {"vantor.native_function", (int) sizeof(NativeFunction), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                   Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               fn_slots};
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) raise_current();
    g_function_type = (PyTypeObject *) t; // lives for the process
    return g_function_type;
}

// ---------------------------------------------------------------- stubs

// The namespace that signature texts are read in: typing's names, those of
// collections.abc, then the module's own.
nb::dict annotation_namespace(PyObject *module_dict) {
    static PyObject *const library = [] { // the libraries' part, made once
        nb::dict names;
        for (const char *mod : {"collections.abc", "typing"}) {
            nb::object m = nb::module_::import_(mod);
            for (nb::handle n : m.attr("__all__")) names[n] = m.attr(n);
        }
        return keep(names);
    }();
    nb::dict ns = nb::steal<nb::dict>(own(PyDict_Copy(library)).release());
    check(PyDict_Update(ns.ptr(), module_dict));
    ns["__builtins__"] = nb::module_::import_("builtins");
    return ns;
}

nb::object make_stub(const Method &row, PyObject *ns, PyObject *qualname, PyObject *module) {
    std::string src = std::string("def ") + row.name + row.sig + ": pass\n";
    nb::dict local;
    own(PyRun_String(src.c_str(), Py_file_input, ns, local.ptr()));
    nb::object stub = local[row.name];
    setattr(stub, VANTOR_ID(__qualname__), qualname);
    setattr(stub, VANTOR_ID(__module__), module);
    return stub;
}

nb::object function_of(Method &row, const char *owner, PyObject *ns, PyObject *module) {
    std::string q = owner ? std::string(owner) + "." + row.name : std::string(row.name);
    nb::object name = nb::steal(intern(row.name));
    nb::object qualname = pystr(q);
    nb::object stub = make_stub(row, ns, qualname.ptr(), module);

    nb::object code = getattr(stub, VANTOR_ID(__code__));
    auto int_attr = [&](const char *a) { return nb::cast<int>(code.attr(a)); };
    int argc = int_attr("co_argcount"), posonly = int_attr("co_posonlyargcount"),
        kwonly = int_attr("co_kwonlyargcount");
    bool varkw = (int_attr("co_flags") & CO_VARKEYWORDS) != 0;
    if (varkw != row.varkw || argc + kwonly + (int) varkw != row.nparams)
        raise(PyExc_ImportError, q + ": signature text and body disagree on the parameters");
    nb::object varnames = code.attr("co_varnames");
    nb::object defaults = getattr(stub, VANTOR_ID(__defaults__));
    nb::object kwdefaults = getattr(stub, VANTOR_ID(__kwdefaults__));

    NativeFunction *f = PyObject_GC_New(NativeFunction, function_type());
    if (!f) raise_current();
    f->vectorcall = fn_vectorcall;
    f->row = &row;
    f->invoke = row.kind == Method::Sync ? row.invoke : nullptr;
    f->start = row.start;
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = Py_NewRef(module);
    f->doc = row.doc ? pystr(row.doc).release().ptr() : Py_NewRef(Py_None);
    f->stub = stub.release().ptr();
    f->signature = nullptr;
    f->n_positional = argc;
    f->n_posonly = posonly;
    f->n_params = row.nparams;
    f->varkw = varkw;
    f->coroutine_marker = nullptr;
    for (int i = 0; i < row.nparams; ++i) f->names[i] = f->defaults[i] = nullptr;
    nb::object fn = nb::steal((PyObject *) f);
    Py_ssize_t n_def = defaults.is_none() ? 0 : PyTuple_GET_SIZE(defaults.ptr());
    for (int i = 0; i < row.nparams; ++i) {
        PyObject *pname = PyTuple_GET_ITEM(varnames.ptr(), i);
        Py_INCREF(pname);
        PyUnicode_InternInPlace(&pname);
        f->names[i] = pname; // interned names live for the process
        if (i < argc && i >= argc - n_def)
            f->defaults[i] = Py_NewRef(PyTuple_GET_ITEM(defaults.ptr(), i - (argc - n_def)));
        if (i >= argc && !kwdefaults.is_none()) check(PyDict_GetItemRef(kwdefaults.ptr(), pname, &f->defaults[i]));
    }
    PyObject_GC_Track((PyObject *) f);
    if (row.kind == Method::Coroutine) import_attr("inspect", "markcoroutinefunction")(fn);
    // The row keeps the function of the module made last (a module loaded
    // again remakes them); instances of an earlier class then see their
    // method as an override, and call it through the host.
    Py_XDECREF((PyObject *) row.func);
    row.func = (NativeFunction *) Py_NewRef((PyObject *) f);
    return fn;
}

// ---------------------------------------------------------------- registry

struct ClassInfo {
    std::string name;
    ClassDef *def;
};
struct ModuleInfo {
    std::string name;
    std::vector<ClassInfo> classes;
    std::vector<Method *> functions;
    std::vector<std::pair<std::string, std::string>> attributes; // name, annotation
    std::vector<std::string> records, enums;
    std::vector<std::pair<std::string, std::vector<Method *>>> record_methods;
};

std::vector<ModuleInfo> &registry() {
    static auto *r = new std::vector<ModuleInfo>();
    return *r;
}

ModuleInfo &info_of(const char *module) {
    for (ModuleInfo &m : registry())
        if (m.name == module) return m;
    registry().push_back(ModuleInfo{module, {}, {}, {}, {}, {}, {}});
    return registry().back();
}

nb::object rows_of(const std::vector<Method *> &rows) {
    nb::list out;
    for (const Method *m : rows) {
        nb::dict d;
        d["name"] = m->name;
        d["sig"] = m->sig;
        d["doc"] = m->doc ? nb::object(pystr(m->doc)) : nb::none();
        d["async"] = nb::bool_(m->kind == Method::Coroutine);
        out.append(d);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------- Module

// The namespace is kept for the process: bodies find the module's names in it.
Module::Module(nb::module_ &m, const char *dotted_name, const char *doc)
    : dict_(keep(m.attr("__dict__"))), name_(dotted_name) {
    m.attr("__doc__") = doc;
    ModuleInfo &info = info_of(dotted_name);
    info = ModuleInfo{dotted_name, {}, {}, {}, {}, {}, {}}; // a module loaded again starts afresh
}

nb::object Module::add_class(ClassDef &c) {
    nb::dict ns_text = annotation_namespace(dict_);
    nb::object module = pystr(name_);
    nb::list bases;
    for (const char *dotted : c.bases) {
        std::string d(dotted);
        size_t dot = d.rfind('.');
        bases.append(import_name(d.substr(0, dot).c_str(), d.substr(dot + 1).c_str()));
    }
    nb::dict ns;
    ns["__module__"] = module;
    ns["__qualname__"] = c.name;
    ns["__doc__"] = c.doc;
    for (Method *row : c.rows) {
        if (!row->is_method) raise(PyExc_ImportError, std::string(c.name) + ": a function row among the methods");
        ns[row->name] = function_of(*row, c.name, ns_text.ptr(), module.ptr());
    }
    nb::tuple bt = nb::tuple(bases);
    nb::handle meta = bt.size() ? nb::handle((PyObject *) Py_TYPE(bt[0].ptr())) : nb::handle((PyObject *) &PyType_Type);
    nb::object cls = meta(c.name, bt, ns);
    check(PyDict_SetItemString(dict_, c.name, cls.ptr()));
    c.made = cls;
    info_of(name_).classes.push_back(ClassInfo{c.name, &c});
    return cls;
}

void Module::add_functions(std::initializer_list<Method *> rows) {
    nb::dict ns_text = annotation_namespace(dict_);
    nb::object module = pystr(name_);
    for (Method *row : rows) {
        if (row->is_method) raise(PyExc_ImportError, std::string(row->name) + ": a method row among the functions");
        nb::object f = function_of(*row, nullptr, ns_text.ptr(), module.ptr());
        check(PyDict_SetItemString(dict_, row->name, f.ptr()));
        info_of(name_).functions.push_back(row);
    }
}

void Module::add(const char *name, nb::handle value, const char *annotation) {
    check(PyDict_SetItemString(dict_, name, value.ptr()));
    if (annotation && *annotation) info_of(name_).attributes.emplace_back(name, annotation);
}

Logger Module::add_logger() {
    add("logger", import_attr("logging", "getLogger")(name_), "logging.Logger");
    return Logger(dict_);
}

nb::object Module::make_function(Method &row) {
    nb::dict ns_text = annotation_namespace(dict_);
    nb::object module = pystr(name_);
    return function_of(row, nullptr, ns_text.ptr(), module.ptr());
}

nb::object Module::add_record(const char *name, std::initializer_list<Field> fields,
                              std::initializer_list<Method *> rows, const char *doc) {
    nb::dict ns_text = annotation_namespace(dict_);
    nb::object module = pystr(name_);
    nb::dict ns;
    std::vector<Method *> made;
    for (Method *row : rows) {
        if (!row->is_method) raise(PyExc_ImportError, std::string(name) + ": a function row among the methods");
        ns[row->name] = function_of(*row, name, ns_text.ptr(), module.ptr());
        made.push_back(row);
    }
    nb::object r = make_record(name_, name, fields, rows.size() ? nb::handle(ns) : nb::handle());
    if (doc) setattr(r, VANTOR_ID(__doc__), pystr(doc));
    check(PyDict_SetItemString(dict_, name, r.ptr()));
    ModuleInfo &info = info_of(name_);
    info.records.emplace_back(name);
    if (!made.empty()) info.record_methods.emplace_back(name, std::move(made));
    return r;
}

nb::object Module::add_enum(const char *name, std::initializer_list<std::pair<const char *, const char *>> members,
                            const char *doc) {
    nb::object e = make_str_enum(name_, name, members);
    if (doc) setattr(e, VANTOR_ID(__doc__), pystr(doc));
    check(PyDict_SetItemString(dict_, name, e.ptr()));
    info_of(name_).enums.emplace_back(name);
    return e;
}

nb::object global(PyObject *module_dict, PyObject *name) {
    PyObject *v = nullptr;
    if (check(PyDict_GetItemRef(module_dict, name, &v)) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        raise_current();
    }
    return nb::steal(v);
}

// ---------------------------------------------------------------- calls on self

nb::object override_of(const Method &m, nb::handle self) {
    // A row left out of its ClassDef has no function to compare with.
    if (!m.func)
        raise(PyExc_SystemError, std::string(m.name) + "(): called on self, but its row belongs to no class made");
    nb::object b = getattr(self, m.func->name);
    PyObject *p = b.ptr();
    if (PyMethod_Check(p) && PyMethod_GET_FUNCTION(p) == (PyObject *) m.func && PyMethod_GET_SELF(p) == self.ptr())
        return nb::object();
    return b;
}

namespace detail {

nb::object call_with(nb::handle fn, PyObject *const *args, size_t n) {
    return own(PyObject_Vectorcall(fn.ptr(), args, n, nullptr));
}

nb::object call_with_varkw(nb::handle fn, PyObject *const *args, size_t n) {
    if (n == 0) raise(PyExc_SystemError, "a **name row called without its keywords");
    nb::object pos = own(PyTuple_New((Py_ssize_t) n - 1));
    for (size_t i = 0; i + 1 < n; ++i) PyTuple_SET_ITEM(pos.ptr(), (Py_ssize_t) i, Py_NewRef(args[i]));
    nb::object kw = nb::borrow(args[n - 1]);
    if (!PyDict_Check(kw.ptr())) { // a mapping: the call takes a dict
        nb::object d = own(PyDict_New());
        check(PyDict_Merge(d.ptr(), kw.ptr(), 1));
        kw = d;
    }
    return own(PyObject_Call(fn.ptr(), pos.ptr(), kw.ptr()));
}

void misuse(const Method &m) {
    raise(PyExc_SystemError, std::string(m.name) + "(): called on self with the wrong kind or count");
}

} // namespace detail

// ---------------------------------------------------------------- registry

nb::object definitions(const char *module) {
    for (const ModuleInfo &found : registry()) {
        if (found.name != module) continue;
        // A copy: making the objects below may run the host's code, which
        // may load a module and so grow the registry.
        const ModuleInfo m = found;
        nb::dict d;
        nb::list classes;
        for (const ClassInfo &c : m.classes) {
            nb::dict cd;
            cd["name"] = c.def->name;
            cd["doc"] = c.def->doc;
            nb::list bases;
            for (const char *b : c.def->bases) bases.append(b);
            cd["bases"] = bases;
            cd["methods"] = rows_of(c.def->rows);
            classes.append(cd);
        }
        d["classes"] = classes;
        d["functions"] = rows_of(m.functions);
        nb::list attrs;
        for (auto &a : m.attributes) attrs.append(nb::make_tuple(a.first, a.second));
        d["attributes"] = attrs;
        nb::list records, enums;
        for (auto &r : m.records) records.append(r);
        for (auto &e : m.enums) enums.append(e);
        d["records"] = records;
        nb::dict record_methods; // record name -> its method rows, for records that have some
        for (auto &rm : m.record_methods) record_methods[rm.first.c_str()] = rows_of(rm.second);
        d["record_methods"] = record_methods;
        d["enums"] = enums;
        return d;
    }
    return nb::none();
}

} // namespace vcore
