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

using vcore::check;
using vcore::getattr;
using vcore::own;

// Objects made once at import; leaked on purpose so that nothing is
// released after the interpreter has gone.
PyObject *g_record;       // EntangledGroup
PyObject *g_record_kw;    // ("group_id", "entity_ids", "correlation_strength")

// m.get(k): the value, or a null object when absent.
nb::object map_get(PyObject *m, PyObject *k) {
    PyObject *r = nullptr;
    check(PyMapping_GetOptionalItem(m, k, &r));
    return nb::steal(r);
}

void set_add(PyObject *s, PyObject *x) {
    if (PySet_CheckExact(s)) check(PySet_Add(s, x));
    else own(PyObject_CallMethodOneArg(s, VANTOR_ID(add), x));
}
void set_discard(PyObject *s, PyObject *x) {
    if (PySet_CheckExact(s)) check(PySet_Discard(s, x));
    else own(PyObject_CallMethodOneArg(s, VANTOR_ID(discard), x));
}
bool is_empty(PyObject *s) {
    if (PyAnySet_CheckExact(s)) return PySet_GET_SIZE(s) == 0;
    return !vcore::truthy(s);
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
        check(PySet_Add(acc, x));
    }
    if (PyErr_Occurred()) vcore::raise_current();
}

// entity_to_groups[entity].add(group_id), creating the entry when missing.
void index_add(PyObject *e2g, PyObject *entity, PyObject *group_id) {
    nb::object entry = map_get(e2g, entity);
    if (!entry) {
        entry = own(PySet_New(nullptr));
        check(PyObject_SetItem(e2g, entity, entry.ptr()));
    }
    set_add(entry.ptr(), group_id);
}

// entity_to_groups[entity].discard(group_id), deleting the entry it empties.
void index_discard(PyObject *e2g, PyObject *entity, PyObject *group_id) {
    nb::object entry = map_get(e2g, entity);
    if (!entry) return;
    set_discard(entry.ptr(), group_id);
    if (is_empty(entry.ptr())) check(PyObject_DelItem(e2g, entity));
}

// ------------------------------------------------------------ arguments
// Arguments bind in C; what does not bind goes to the class body's stubs
// for the interpreter's own errors (see vcore::Signature).
vcore::Signature sig_init{"__init__"};
vcore::Signature sig_create{"create_entangled_group"};
vcore::Signature sig_add{"add_entity_to_group"};
vcore::Signature sig_remove{"remove_entity_from_group"};
vcore::Signature sig_update{"update_entity"};
vcore::Signature sig_partners{"get_entangled_partners"};
vcore::Signature sig_measure{"measure_correlation"};
vcore::Signature sig_get_group{"get_group"};
vcore::Signature sig_for_entity{"get_groups_for_entity"};

using Args = PyObject *const *;

// ------------------------------------------------------------ operations
PyObject *pb_init(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<0>(sig_init, self, args, nargs, kwnames, [&](PyObject **) {
        vcore::setattr(self, VANTOR_ID(groups), own(PyDict_New()));
        vcore::setattr(self, VANTOR_ID(entity_to_groups), own(PyDict_New()));
        return nb::none();
    });
}

PyObject *pb_create(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<3>(sig_create, self, args, nargs, kwnames, [&](PyObject **a) {
        // Strength first, then the two ids, as callers rely on which error wins.
        PyObject *given = a[2]; // the stub's default when not passed
        double strength = vcore::arg_double(given);
        PyObject *group_id = vcore::arg_str(a[0], "group_id").ptr();
        nb::list ids = vcore::arg_list(a[1], "entity_ids");
        if (!(strength >= 0.0 && strength <= 1.0))
            vcore::raise(PyExc_ValueError, "Correlation strength must be between 0 and 1");

        nb::object groups = getattr(self, VANTOR_ID(groups));
        nb::object e2g = getattr(self, VANTOR_ID(entity_to_groups));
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
            nb::object old_members = own(PySequence_List(getattr(old.ptr(), VANTOR_ID(entity_ids)).ptr()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old_members.ptr()); ++i) {
                PyObject *m = PyList_GET_ITEM(old_members.ptr(), i);
                int kept = PySet_Contains(members.ptr(), m);
                check(kept);
                if (!kept) index_discard(e2g.ptr(), m, group_id);
            }
        }
        check(PyObject_SetItem(groups.ptr(), group_id, record.ptr()));

        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
            nb::object entity = nb::borrow(PyList_GET_ITEM(ids.ptr(), i));
            index_add(e2g.ptr(), entity.ptr(), group_id);
        }
        return record;
    });
}

PyObject *pb_add(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<2>(sig_add, self, args, nargs, kwnames, [&](PyObject **a) {
        PyObject *group_id = vcore::arg_str(a[0], "group_id").ptr();
        PyObject *entity_id = vcore::arg_str(a[1], "entity_id").ptr();
        nb::object groups = getattr(self, VANTOR_ID(groups));
        nb::object group = map_get(groups.ptr(), group_id);
        if (!group) {
            PyErr_Format(PyExc_ValueError, "Group %U does not exist", group_id);
            vcore::raise_current();
        }
        set_add(getattr(group.ptr(), VANTOR_ID(entity_ids)).ptr(), entity_id);
        index_add(getattr(self, VANTOR_ID(entity_to_groups)).ptr(), entity_id, group_id);
        return nb::none();
    });
}

PyObject *pb_remove(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<2>(sig_remove, self, args, nargs, kwnames, [&](PyObject **a) {
        PyObject *group_id = vcore::arg_str(a[0], "group_id").ptr();
        PyObject *entity_id = vcore::arg_str(a[1], "entity_id").ptr();
        nb::object groups = getattr(self, VANTOR_ID(groups));
        if (nb::object group = map_get(groups.ptr(), group_id)) {
            nb::object members = getattr(group.ptr(), VANTOR_ID(entity_ids));
            set_discard(members.ptr(), entity_id);
            if (is_empty(members.ptr())) check(PyObject_DelItem(groups.ptr(), group_id));
        }
        index_discard(getattr(self, VANTOR_ID(entity_to_groups)).ptr(), entity_id, group_id);
        return nb::none();
    });
}

// Members of the entity's groups except the entity itself, each once.
nb::object partners_of(PyObject *self, PyObject *entity_id) {
    nb::object entry = map_get(getattr(self, VANTOR_ID(entity_to_groups)).ptr(), entity_id);
    if (!entry) return own(PyList_New(0));
    nb::object groups = getattr(self, VANTOR_ID(groups));
    nb::object acc = own(PySet_New(nullptr));
    nb::object it = own(PyObject_GetIter(entry.ptr()));
    while (PyObject *gid = PyIter_Next(it.ptr())) {
        nb::object hold = nb::steal(gid);
        nb::object group = own(PyObject_GetItem(groups.ptr(), gid));
        set_update(acc.ptr(), getattr(group.ptr(), VANTOR_ID(entity_ids)).ptr());
    }
    if (PyErr_Occurred()) vcore::raise_current();
    check(PySet_Discard(acc.ptr(), entity_id));
    return own(PySequence_List(acc.ptr()));
}

PyObject *pb_update(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<2>(sig_update, self, args, nargs, kwnames, [&](PyObject **a) {
        return partners_of(self, vcore::arg_str(a[0], "entity_id").ptr());
    });
}

PyObject *pb_partners(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<1>(sig_partners, self, args, nargs, kwnames, [&](PyObject **a) {
        return partners_of(self, vcore::arg_str(a[0], "entity_id").ptr());
    });
}

PyObject *pb_measure(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<2>(sig_measure, self, args, nargs, kwnames, [&](PyObject **a) -> nb::object {
        PyObject *ea = vcore::arg_str(a[0], "entity_a").ptr();
        PyObject *eb = vcore::arg_str(a[1], "entity_b").ptr();
        nb::object e2g = getattr(self, VANTOR_ID(entity_to_groups));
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
                check(both);
                if (!both) continue;
            }
            if (!shared) {
                shared = true;
                groups = getattr(self, VANTOR_ID(groups));
            }
            nb::object group = own(PyObject_GetItem(groups.ptr(), gid));
            nb::object s = getattr(group.ptr(), VANTOR_ID(correlation_strength));
            double v = vcore::arg_double(s);
            if (v > best_value) {
                best_value = v;
                best = s;
            }
        }
        if (PyErr_Occurred()) vcore::raise_current();
        if (!shared) return nb::none();
        if (best && PyFloat_CheckExact(best.ptr())) return best;
        return own(PyFloat_FromDouble(best_value));
    });
}

PyObject *pb_get_group(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<1>(sig_get_group, self, args, nargs, kwnames, [&](PyObject **a) -> nb::object {
        PyObject *group_id = vcore::arg_str(a[0], "group_id").ptr();
        nb::object group = map_get(getattr(self, VANTOR_ID(groups)).ptr(), group_id);
        return group ? group : nb::none();
    });
}

PyObject *pb_for_entity(PyObject *self, Args args, Py_ssize_t nargs, PyObject *kwnames) {
    return vcore::bound_call<1>(sig_for_entity, self, args, nargs, kwnames, [&](PyObject **a) {
        PyObject *entity_id = vcore::arg_str(a[0], "entity_id").ptr();
        nb::object out = own(PyList_New(0));
        nb::object entry = map_get(getattr(self, VANTOR_ID(entity_to_groups)).ptr(), entity_id);
        if (!entry) return out;
        nb::object groups = getattr(self, VANTOR_ID(groups));
        nb::object it = own(PyObject_GetIter(entry.ptr()));
        while (PyObject *gid = PyIter_Next(it.ptr())) {
            nb::object hold = nb::steal(gid);
            if (nb::object group = map_get(groups.ptr(), gid)) check(PyList_Append(out.ptr(), group.ptr()));
        }
        if (PyErr_Occurred()) vcore::raise_current();
        return out;
    });
}

PyMethodDef methods[] = {
    // The text signatures come from the class body's stubs (see add_methods).
    {"__init__", VANTOR_FASTCALL(pb_init), "An empty registry."},
    {"create_entangled_group", VANTOR_FASTCALL(pb_create),
     "Stores a new group of the listed entities and returns its record."},
    {"add_entity_to_group", VANTOR_FASTCALL(pb_add), "Adds an entity to a stored group."},
    {"remove_entity_from_group", VANTOR_FASTCALL(pb_remove),
     "Takes an entity out of a group; a group left without members is deleted."},
    {"update_entity", VANTOR_FASTCALL(pb_update),
     "Ids of the entities sharing a group with the entity; changes nothing."},
    {"get_entangled_partners", VANTOR_FASTCALL(pb_partners),
     "Ids of the entities sharing a group with the entity, each once."},
    {"measure_correlation", VANTOR_FASTCALL(pb_measure),
     "Strongest correlation of the groups both entities share, or None."},
    {"get_group", VANTOR_FASTCALL(pb_get_group), "The stored group, or None."},
    {"get_groups_for_entity", VANTOR_FASTCALL(pb_for_entity), "The stored groups that hold the entity."},
    {nullptr, nullptr, 0, nullptr},
};

// The class body, with stubs that only bind arguments (see `bind`).
// `inspect` cannot bind a C method descriptor to a class, so the class
// states its call signature itself; a subclass with a constructor of its
// own gets None, and `inspect` then reads that constructor.
const char *class_source = R"(
class _CallSignature:
    def __get__(self, obj, cls):
        if obj is not None:
            raise AttributeError(f"'{type(obj).__name__}' object has no attribute '__signature__'")
        import inspect
        if (inspect.getattr_static(cls, "__init__") is Pairbook.__dict__["__init__"]
                and cls.__new__ is object.__new__ and type(cls).__call__ is type.__call__):
            return inspect.Signature()
        return None

class Pairbook:
    """Named groups of correlated entities with a reverse index by entity."""
    __signature__ = _CallSignature()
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

nb::object make_pairbook(const char *module) {
    nb::object cls = vcore::class_from_source(module, "Pairbook", class_source);
    for (vcore::Signature *sig : {&sig_init, &sig_create, &sig_add, &sig_remove, &sig_update, &sig_partners,
                                  &sig_measure, &sig_get_group, &sig_for_entity})
        sig->load(cls);
    vcore::add_methods(cls, methods);
    return cls;
}

} // namespace

VANTOR_MODULE(pairbook, m) {
    const char *module = "vantor.core.pairbook";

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
