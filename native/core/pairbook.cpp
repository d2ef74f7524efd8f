// Registry of entangled-entity groups with a reverse index from entity id to
// the ids of the groups holding it.
//
// `Pairbook` is an ordinary class of the host (instance dict, weak references,
// pickling, subclassing all behave as for a class written in the host's
// language); its methods are C method descriptors. Its two maps live in the
// instance dict as `groups` and `entity_to_groups`, so callers see and may
// replace the very objects the methods work on; every method looks them up
// per call.
#include "common/vcore.hpp"

#include <vector>

namespace {

// ------------------------------------------------------------ small helpers
nb::object own(PyObject *p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}
void ok(int rc) {
    if (rc < 0) throw nb::python_error();
}

// Interned names and objects made once at import; leaked on purpose so that
// nothing is released after the interpreter has gone.
PyObject *s_groups, *s_entity_to_groups, *s_entity_ids, *s_correlation_strength;
PyObject *s_add, *s_discard;
PyObject *g_record;       // EntangledGroup
PyObject *g_record_kw;    // ("group_id", "entity_ids", "correlation_strength")
PyObject *g_default_strength;

nb::object getattr(PyObject *o, PyObject *name) { return own(PyObject_GetAttr(o, name)); }

// m.get(k): the value, or a null object when absent.
nb::object map_get(PyObject *m, PyObject *k) {
    PyObject *r = nullptr;
    ok(PyMapping_GetOptionalItem(m, k, &r));
    return nb::steal(r);
}

void set_add(PyObject *s, PyObject *x) {
    if (PySet_CheckExact(s)) ok(PySet_Add(s, x));
    else own(PyObject_CallMethodOneArg(s, s_add, x));
}
void set_discard(PyObject *s, PyObject *x) {
    if (PySet_CheckExact(s)) ok(PySet_Discard(s, x));
    else own(PyObject_CallMethodOneArg(s, s_discard, x));
}
bool is_empty(PyObject *s) {
    if (PyAnySet_CheckExact(s)) return PySet_GET_SIZE(s) == 0;
    int t = PyObject_IsTrue(s);
    ok(t);
    return t == 0;
}

// Adds every element of `items` to the exact set `acc`.
void set_update(PyObject *acc, PyObject *items) {
    if (PyAnySet_Check(items)) {
        own(PyNumber_InPlaceOr(acc, items));
        return;
    }
    nb::object it = own(PyObject_GetIter(items));
    while (PyObject *x = PyIter_Next(it.ptr())) {
        nb::object hold = nb::steal(x);
        ok(PySet_Add(acc, x));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// entity_to_groups[entity].add(group_id), creating the entry when missing.
void index_add(PyObject *e2g, PyObject *entity, PyObject *group_id) {
    nb::object entry = map_get(e2g, entity);
    if (!entry) {
        entry = own(PySet_New(nullptr));
        ok(PyObject_SetItem(e2g, entity, entry.ptr()));
    }
    set_add(entry.ptr(), group_id);
}

// entity_to_groups[entity].discard(group_id), deleting the entry it empties.
void index_discard(PyObject *e2g, PyObject *entity, PyObject *group_id) {
    nb::object entry = map_get(e2g, entity);
    if (!entry) return;
    set_discard(entry.ptr(), group_id);
    if (is_empty(entry.ptr())) ok(PyObject_DelItem(e2g, entity));
}

// ------------------------------------------------------------ arguments
// The host's argument binding, done fast in C. Whatever does not bind
// cleanly is handed to a stub with the same signature, written in the host's
// language, so every binding error carries the host's own text (including
// its "Did you mean" hints).
struct Sig {
    const char *name;
    std::vector<PyObject *> params; // interned names
    int required;
    PyObject *stub = nullptr;
};

bool bind(Sig &sig, PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          PyObject **out) {
    const Py_ssize_t n = (Py_ssize_t)sig.params.size();
    bool fine = nargs <= n;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; fine && k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t at = -1;
        for (Py_ssize_t i = 0; i < n && at < 0; ++i)
            if (key == sig.params[i]) at = i;
        for (Py_ssize_t i = 0; i < n && at < 0; ++i)
            if (PyUnicode_Check(key) && PyUnicode_Compare(key, sig.params[i]) == 0) at = i;
        if (at < 0 || out[at]) fine = false;
        else out[at] = args[nargs + k];
    }
    for (int i = 0; fine && i < sig.required; ++i)
        if (!out[i]) fine = false;
    if (fine) return true;

    std::vector<PyObject *> full((size_t)(nargs + nkw + 1));
    full[0] = self;
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) full[(size_t)i + 1] = args[i];
    PyObject *r = PyObject_Vectorcall(sig.stub, full.data(), (size_t)nargs + 1, kwnames);
    if (r) {
        Py_DECREF(r);
        PyErr_Format(PyExc_SystemError, "%s(): arguments not bound", sig.name);
    }
    return false;
}

Sig sig_init{"__init__", {}, 0};
Sig sig_create{"create_entangled_group", {}, 2};
Sig sig_add{"add_entity_to_group", {}, 2};
Sig sig_remove{"remove_entity_from_group", {}, 2};
Sig sig_update{"update_entity", {}, 2};
Sig sig_partners{"get_entangled_partners", {}, 1};
Sig sig_measure{"measure_correlation", {}, 2};
Sig sig_get_group{"get_group", {}, 1};
Sig sig_for_entity{"get_groups_for_entity", {}, 1};

// Runs a method body, turning C++ exceptions into the pending Python error.
template <typename F> PyObject *guard(F &&body) {
    try {
        return body().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (std::exception &e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

#define BIND(sig, count)                                                                    \
    PyObject *a[count > 0 ? count : 1];                                                     \
    if (!bind(sig, self, args, nargs, kwnames, a)) return nullptr

using Args = PyObject *const *;

// ------------------------------------------------------------ operations
PyObject *pb_init(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    BIND(sig_init, 0);
    (void)a;
    return guard([&] {
        nb::object groups = own(PyDict_New());
        ok(PyObject_SetAttr(self, s_groups, groups.ptr()));
        nb::object e2g = own(PyDict_New());
        ok(PyObject_SetAttr(self, s_entity_to_groups, e2g.ptr()));
        return nb::none();
    });
}

PyObject *pb_create(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    BIND(sig_create, 3);
    return guard([&] {
        // Strength first, then the two ids, as callers rely on which error wins.
        PyObject *given = a[2] ? a[2] : g_default_strength;
        double strength = vcore::arg_double(given);
        PyObject *group_id = vcore::arg_str(a[0], "group_id").ptr();
        nb::list ids = vcore::arg_list(a[1], "entity_ids");
        if (!(strength >= 0.0 && strength <= 1.0))
            vcore::raise(PyExc_ValueError, "Correlation strength must be between 0 and 1");

        nb::object groups = getattr(self, s_groups);
        nb::object e2g = getattr(self, s_entity_to_groups);
        // Unhashable members fail here, before anything is stored.
        nb::object members = own(PySet_New(ids.ptr()));
        nb::object stored_strength = PyFloat_CheckExact(given) ? nb::borrow(given)
                                                                : own(PyFloat_FromDouble(strength));
        PyObject *call[] = {group_id, members.ptr(), stored_strength.ptr()};
        nb::object record = own(PyObject_Vectorcall(g_record, call, 0, g_record_kw));

        // A group stored under the same id is replaced: its members that the
        // new group does not keep leave the reverse index first, so that no
        // entry names a group that does not hold the entity.
        nb::object old = map_get(groups.ptr(), group_id);
        if (old) {
            nb::object old_members = own(PySequence_List(getattr(old.ptr(), s_entity_ids).ptr()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old_members.ptr()); ++i) {
                PyObject *m = PyList_GET_ITEM(old_members.ptr(), i);
                int kept = PySet_Contains(members.ptr(), m);
                ok(kept);
                if (!kept) index_discard(e2g.ptr(), m, group_id);
            }
        }
        ok(PyObject_SetItem(groups.ptr(), group_id, record.ptr()));

        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
            nb::object entity = nb::borrow(PyList_GET_ITEM(ids.ptr(), i));
            index_add(e2g.ptr(), entity.ptr(), group_id);
        }
        return record;
    });
}

PyObject *pb_add(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    BIND(sig_add, 2);
    return guard([&] {
        PyObject *group_id = vcore::arg_str(a[0], "group_id").ptr();
        PyObject *entity_id = vcore::arg_str(a[1], "entity_id").ptr();
        nb::object groups = getattr(self, s_groups);
        nb::object group = map_get(groups.ptr(), group_id);
        if (!group) {
            PyErr_Format(PyExc_ValueError, "Group %U does not exist", group_id);
            throw nb::python_error();
        }
        set_add(getattr(group.ptr(), s_entity_ids).ptr(), entity_id);
        index_add(getattr(self, s_entity_to_groups).ptr(), entity_id, group_id);
        return nb::none();
    });
}

PyObject *pb_remove(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    BIND(sig_remove, 2);
    return guard([&] {
        PyObject *group_id = vcore::arg_str(a[0], "group_id").ptr();
        PyObject *entity_id = vcore::arg_str(a[1], "entity_id").ptr();
        nb::object groups = getattr(self, s_groups);
        if (nb::object group = map_get(groups.ptr(), group_id)) {
            nb::object members = getattr(group.ptr(), s_entity_ids);
            set_discard(members.ptr(), entity_id);
            if (is_empty(members.ptr())) ok(PyObject_DelItem(groups.ptr(), group_id));
        }
        index_discard(getattr(self, s_entity_to_groups).ptr(), entity_id, group_id);
        return nb::none();
    });
}

// Members of the entity's groups except the entity itself, each once.
nb::object partners_of(PyObject *self, PyObject *entity_id) {
    nb::object entry = map_get(getattr(self, s_entity_to_groups).ptr(), entity_id);
    if (!entry) return own(PyList_New(0));
    nb::object groups = getattr(self, s_groups);
    nb::object acc = own(PySet_New(nullptr));
    nb::object it = own(PyObject_GetIter(entry.ptr()));
    while (PyObject *gid = PyIter_Next(it.ptr())) {
        nb::object hold = nb::steal(gid);
        nb::object group = own(PyObject_GetItem(groups.ptr(), gid));
        set_update(acc.ptr(), getattr(group.ptr(), s_entity_ids).ptr());
    }
    if (PyErr_Occurred()) throw nb::python_error();
    ok(PySet_Discard(acc.ptr(), entity_id));
    return own(PySequence_List(acc.ptr()));
}

PyObject *pb_update(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    BIND(sig_update, 2);
    return guard([&] { return partners_of(self, vcore::arg_str(a[0], "entity_id").ptr()); });
}

PyObject *pb_partners(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    BIND(sig_partners, 1);
    return guard([&] { return partners_of(self, vcore::arg_str(a[0], "entity_id").ptr()); });
}

PyObject *pb_measure(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    BIND(sig_measure, 2);
    return guard([&]() -> nb::object {
        PyObject *ea = vcore::arg_str(a[0], "entity_a").ptr();
        PyObject *eb = vcore::arg_str(a[1], "entity_b").ptr();
        nb::object e2g = getattr(self, s_entity_to_groups);
        nb::object ga = map_get(e2g.ptr(), ea);
        if (!ga) return nb::none();
        nb::object gb = map_get(e2g.ptr(), eb);
        if (!gb) return nb::none();
        // Walk the smaller of two plain sets and probe the other rather than
        // building their intersection; anything else intersects as the host does.
        nb::object walk, probe;
        if (PySet_CheckExact(ga.ptr()) && PySet_CheckExact(gb.ptr())) {
            bool a_smaller = PySet_GET_SIZE(ga.ptr()) <= PySet_GET_SIZE(gb.ptr());
            walk = a_smaller ? ga : gb;
            probe = a_smaller ? gb : ga;
        } else {
            walk = own(PyNumber_And(ga.ptr(), gb.ptr()));
        }

        nb::object groups;
        nb::object best;
        bool shared = false;
        double best_value = 0.0;
        nb::object it = own(PyObject_GetIter(walk.ptr()));
        while (PyObject *gid = PyIter_Next(it.ptr())) {
            nb::object hold = nb::steal(gid);
            if (probe) {
                int both = PySet_Contains(probe.ptr(), gid);
                ok(both);
                if (!both) continue;
            }
            if (!shared) {
                shared = true;
                groups = getattr(self, s_groups);
            }
            nb::object group = own(PyObject_GetItem(groups.ptr(), gid));
            nb::object s = getattr(group.ptr(), s_correlation_strength);
            double v = vcore::arg_double(s);
            if (v > best_value) {
                best_value = v;
                best = s;
            }
        }
        if (PyErr_Occurred()) throw nb::python_error();
        if (!shared) return nb::none();
        if (best && PyFloat_CheckExact(best.ptr())) return best;
        return own(PyFloat_FromDouble(best_value));
    });
}

PyObject *pb_get_group(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    BIND(sig_get_group, 1);
    return guard([&]() -> nb::object {
        PyObject *group_id = vcore::arg_str(a[0], "group_id").ptr();
        nb::object group = map_get(getattr(self, s_groups).ptr(), group_id);
        return group ? group : nb::none();
    });
}

PyObject *pb_for_entity(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    BIND(sig_for_entity, 1);
    return guard([&] {
        PyObject *entity_id = vcore::arg_str(a[0], "entity_id").ptr();
        nb::object out = own(PyList_New(0));
        nb::object entry = map_get(getattr(self, s_entity_to_groups).ptr(), entity_id);
        if (!entry) return out;
        nb::object groups = getattr(self, s_groups);
        nb::object it = own(PyObject_GetIter(entry.ptr()));
        while (PyObject *gid = PyIter_Next(it.ptr())) {
            nb::object hold = nb::steal(gid);
            if (nb::object group = map_get(groups.ptr(), gid)) ok(PyList_Append(out.ptr(), group.ptr()));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return out;
    });
}

#define METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef methods[] = {
    {"__init__", METHOD(pb_init), "__init__($self)\n--\n\nAn empty registry."},
    {"create_entangled_group", METHOD(pb_create),
     "create_entangled_group($self, group_id, entity_ids, correlation_strength=0.85)\n--\n\n"
     "Stores a new group of the listed entities and returns its record."},
    {"add_entity_to_group", METHOD(pb_add),
     "add_entity_to_group($self, group_id, entity_id)\n--\n\nAdds an entity to a stored group."},
    {"remove_entity_from_group", METHOD(pb_remove),
     "remove_entity_from_group($self, group_id, entity_id)\n--\n\n"
     "Takes an entity out of a group; a group left without members is deleted."},
    {"update_entity", METHOD(pb_update),
     "update_entity($self, entity_id, new_data)\n--\n\n"
     "Ids of the entities sharing a group with the entity; changes nothing."},
    {"get_entangled_partners", METHOD(pb_partners),
     "get_entangled_partners($self, entity_id)\n--\n\n"
     "Ids of the entities sharing a group with the entity, each once."},
    {"measure_correlation", METHOD(pb_measure),
     "measure_correlation($self, entity_a, entity_b)\n--\n\n"
     "Strongest correlation of the groups both entities share, or None."},
    {"get_group", METHOD(pb_get_group),
     "get_group($self, group_id)\n--\n\nThe stored group, or None."},
    {"get_groups_for_entity", METHOD(pb_for_entity),
     "get_groups_for_entity($self, entity_id)\n--\n\nThe stored groups that hold the entity."},
    {nullptr, nullptr, 0, nullptr},
};

// The class body, with stubs that only bind arguments (see `bind`).
const char *class_source = R"(
class Pairbook:
    """Named groups of correlated entities with a reverse index by entity."""
    def __init__(self): pass
    def create_entangled_group(self, group_id, entity_ids, correlation_strength=0.85): pass
    def add_entity_to_group(self, group_id, entity_id): pass
    def remove_entity_from_group(self, group_id, entity_id): pass
    def update_entity(self, entity_id, new_data): pass
    def get_entangled_partners(self, entity_id): pass
    def measure_correlation(self, entity_a, entity_b): pass
    def get_group(self, group_id): pass
    def get_groups_for_entity(self, entity_id): pass
)";

PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;
}

nb::object make_pairbook(const char *module) {
    nb::dict ns;
    ns["__name__"] = module;
    ns["__builtins__"] = nb::module_::import_("builtins");
    own(PyRun_String(class_source, Py_file_input, ns.ptr(), ns.ptr()));
    nb::object cls = ns["Pairbook"];

    Sig *sigs[] = {&sig_init, &sig_create, &sig_add, &sig_remove, &sig_update,
                   &sig_partners, &sig_measure, &sig_get_group, &sig_for_entity};
    nb::object inspect_sig = vcore::import_attr("inspect", "signature");
    for (Sig *sig : sigs) {
        // The stub's parameters, less `self`, are the method's parameters.
        nb::object stub = cls.attr(sig->name);
        sig->stub = stub.inc_ref().ptr();
        nb::object params = inspect_sig(stub).attr("parameters");
        bool first = true;
        for (nb::handle p : params) {
            if (first) {
                first = false;
                continue;
            }
            sig->params.push_back(intern(nb::cast<std::string>(p).c_str()));
        }
    }
    for (PyMethodDef *d = methods; d->ml_name; ++d) {
        nb::object descr = own(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), d));
        ok(PyObject_SetAttrString(cls.ptr(), d->ml_name, descr.ptr()));
    }
    return cls;
}

} // namespace

NB_MODULE(pairbook, m) {
    const char *module = "vantor.core.pairbook";
    s_groups = intern("groups");
    s_entity_to_groups = intern("entity_to_groups");
    s_entity_ids = intern("entity_ids");
    s_correlation_strength = intern("correlation_strength");
    s_add = intern("add");
    s_discard = intern("discard");
    g_default_strength = PyFloat_FromDouble(0.85);
    if (!g_default_strength) throw nb::python_error();

    nb::object record = vcore::make_record(
        module, "EntangledGroup",
        {
            {"group_id", "str"},
            {"entity_ids", "set[str]"},
            {"correlation_strength", "float"},
            {"metadata", "dict[str, Any]", vcore::Field::Factory,
             nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type))},
        });
    g_record = record.inc_ref().ptr();
    g_record_kw = nb::make_tuple("group_id", "entity_ids", "correlation_strength").inc_ref().ptr();

    m.attr("EntangledGroup") = record;
    m.attr("Pairbook") = make_pairbook(module);
    nb::list all;
    all.append("EntangledGroup");
    all.append("Pairbook");
    m.attr("__all__") = all;
}
