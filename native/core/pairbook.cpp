// Registry of entangled-entity groups with a reverse index from entity id to
// the ids of the groups holding it.
//
// `Pairbook` is an ordinary class of the host (instance dict, weak references,
// pickling, subclassing all behave as for a class written in the host's
// language); its methods bind as Python functions do. Its two maps live in
// the instance dict as `groups` and `entity_to_groups`, so callers see and
// may replace the very objects the methods work on; every method looks them
// up per call.
#include "common/classdef.hpp"

namespace {

using vcore::call_method;
using vcore::check;
using vcore::getattr;
using vcore::own;

// Module state, kept for the process: the namespace, where the record class
// is found when used, and the keywords the record is made with.
struct State {
    PyObject *dict;
    PyObject *kw_record; // ("group_id", "entity_ids", "correlation_strength")
};
State S;

// m.get(k): the value, or a null object when absent.
nb::object map_get(PyObject *m, PyObject *k) {
    PyObject *r = nullptr;
    check(PyMapping_GetOptionalItem(m, k, &r));
    return nb::steal(r);
}

// An exact set is changed directly. Any other object gets its own add method called, so a subclass
// or replacement container applies its own rules, and the method's return value is dropped.
void set_add(PyObject *s, PyObject *x) {
    if (PySet_CheckExact(s)) check(PySet_Add(s, x));
    else own(PyObject_CallMethodOneArg(s, VANTOR_ID(add), x));
}
// Same split as set_add. For an exact set, discarding a value that is not present is not an error.
void set_discard(PyObject *s, PyObject *x) {
    if (PySet_CheckExact(s)) check(PySet_Discard(s, x));
    else own(PyObject_CallMethodOneArg(s, VANTOR_ID(discard), x));
}
// entity_to_groups[entity].add(group_id), creating the entry when missing.
void index_add(PyObject *e2g, PyObject *entity, PyObject *group_id) {
    // The index is read through the mapping protocol, so a caller-supplied mapping in
    // entity_to_groups works the same way as the default dict.
    nb::object entry = map_get(e2g, entity);
    // For a dict, the new empty set is stored before the add below, so the add changes the very
    // set the index holds.
    if (!entry) {
        entry = own(PySet_New(nullptr));
        check(PyObject_SetItem(e2g, entity, entry.ptr()));
    }
    set_add(entry.ptr(), group_id);
}

// entity_to_groups[entity].discard(group_id), deleting the entry it empties.
void index_discard(PyObject *e2g, PyObject *entity, PyObject *group_id) {
    // An entity with no entry has nothing to discard, and no error is raised.
    nb::object entry = map_get(e2g, entity);
    if (!entry) return;
    set_discard(entry.ptr(), group_id);
    // An emptied entry is removed so the index never keeps an entity mapped to no groups. For
    // example, {"e": {"g1"}} with g1 discarded becomes {}, and lookups of "e" then take their
    // absent path.
    if (!vcore::truthy(entry)) check(PyObject_DelItem(e2g, entity));
}

// ------------------------------------------------------------ operations
nb::object init(nb::handle self_) {
    PyObject *self = self_.ptr();
    // Both maps are replaced with new dicts, so calling __init__ again on a live instance drops
    // every stored group and index entry.
    vcore::setattr(self, VANTOR_ID(groups), own(PyDict_New()));
    vcore::setattr(self, VANTOR_ID(entity_to_groups), own(PyDict_New()));
    return nb::none();
}

nb::object create_entangled_group(nb::handle self_, nb::handle group_id_arg, nb::handle entity_ids_arg,
                                  nb::handle strength_arg) {
    PyObject *self = self_.ptr();
    // Strength first, then the two ids, as callers rely on which error wins.
    PyObject *given = strength_arg.ptr(); // the stub's default when not passed
    // The strength is converted before the ids are checked, so a bad strength together with a bad
    // id reports the strength error.
    double strength = vcore::arg_double(given);
    PyObject *group_id = vcore::arg_str(group_id_arg.ptr(), "group_id").ptr();
    nb::list ids = vcore::arg_list(entity_ids_arg.ptr(), "entity_ids");
    // Written as a negated range test so NaN, for which every comparison is false, is rejected
    // too. For example, 1.0 passes and 1.2 raises.
    if (!(strength >= 0.0 && strength <= 1.0))
        vcore::raise(PyExc_ValueError, "Correlation strength must be between 0 and 1");

    // Both maps are fetched for this call only, so a caller's replacement of either attribute
    // takes effect on the next call.
    nb::object groups = getattr(self, VANTOR_ID(groups));
    nb::object e2g = getattr(self, VANTOR_ID(entity_to_groups));
    // Unhashable members fail here, before anything is stored.
    nb::object members = own(PySet_New(ids.ptr()));
    // An exact float argument is stored as the very object given. An int or float subclass is
    // stored as its converted float, so 1 is kept as 1.0.
    nb::object stored_strength = PyFloat_CheckExact(given) ? nb::borrow(given)
                                                            : own(PyFloat_FromDouble(strength));
    // EntangledGroup is looked up in the module namespace on each call, and the record is built
    // before either map is touched. A failing lookup or constructor therefore leaves the registry
    // as it was.
    nb::object record_cls = vcore::global(S.dict, VANTOR_ID(EntangledGroup));
    nb::object record = vcore::call_kw(record_cls, {group_id, members, stored_strength}, S.kw_record);

    // A group stored under the same id is replaced: its members that the
    // new group does not keep leave the reverse index first, so that no
    // entry names a group that does not hold the entity.
    nb::object old = map_get(groups.ptr(), group_id);
    // Example: old members {a, b} and new members {b, c}. Only a loses the group id here; b keeps
    // it, and c gains it in the loop below.
    if (old) {
        // The old members are copied into a list, so the loop walks a fixed snapshot while the
        // index is being changed.
        nb::object old_members = own(PySequence_List(getattr(old.ptr(), VANTOR_ID(entity_ids)).ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old_members.ptr()); ++i) {
            // held: its __hash__ and __eq__ may drop every other reference to it
            nb::object m = nb::borrow(PyList_GET_ITEM(old_members.ptr(), i));
            // PySet_Contains returns -1 on error (for example when a member's hash raises), 0 when
            // absent and 1 when present. check turns the -1 into an exception.
            int kept = PySet_Contains(members.ptr(), m.ptr());
            check(kept);
            if (!kept) index_discard(e2g.ptr(), m.ptr(), group_id);
        }
    }
    // The new record replaces any old one under this id before the index is filled.
    check(PyObject_SetItem(groups.ptr(), group_id, record.ptr()));

    // The loop walks the argument list rather than the set, so a duplicated id calls index_add
    // twice. The second call adds nothing new.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
        nb::object entity = nb::borrow(PyList_GET_ITEM(ids.ptr(), i));
        index_add(e2g.ptr(), entity.ptr(), group_id);
    }
    // The caller gets the same record object that is stored in groups.
    return record;
}

nb::object add_entity_to_group(nb::handle self_, nb::handle group_id_arg, nb::handle entity_id_arg) {
    PyObject *self = self_.ptr();
    // Both ids are checked as str before the group is looked up, so a bad id raises even when the
    // group is missing.
    PyObject *group_id = vcore::arg_str(group_id_arg.ptr(), "group_id").ptr();
    PyObject *entity_id = vcore::arg_str(entity_id_arg.ptr(), "entity_id").ptr();
    nb::object groups = getattr(self, VANTOR_ID(groups));
    nb::object group = map_get(groups.ptr(), group_id);
    if (!group) {
        // PyErr_Format sets the pending ValueError and raise_current throws it. The group id is
        // formatted with %U, which relies on arg_str having returned a str.
        PyErr_Format(PyExc_ValueError, "Group %U does not exist", group_id);
        vcore::raise_current();
    }
    // The stored record's own entity_ids is changed in place; the record itself is not replaced.
    // Adding an entity that is already a member changes nothing on either side.
    set_add(getattr(group.ptr(), VANTOR_ID(entity_ids)).ptr(), entity_id);
    index_add(getattr(self, VANTOR_ID(entity_to_groups)).ptr(), entity_id, group_id);
    return nb::none();
}

nb::object remove_entity_from_group(nb::handle self_, nb::handle group_id_arg, nb::handle entity_id_arg) {
    PyObject *self = self_.ptr();
    PyObject *group_id = vcore::arg_str(group_id_arg.ptr(), "group_id").ptr();
    PyObject *entity_id = vcore::arg_str(entity_id_arg.ptr(), "entity_id").ptr();
    nb::object groups = getattr(self, VANTOR_ID(groups));
    // Removing from a group that does not exist raises no error and changes no group.
    if (nb::object group = map_get(groups.ptr(), group_id)) {
        nb::object members = getattr(group.ptr(), VANTOR_ID(entity_ids));
        set_discard(members.ptr(), entity_id);
        // A group left without members is deleted from groups. Its id has already left this
        // entity's index entry by the next line, and the other members were discarded earlier.
        if (!vcore::truthy(members)) check(PyObject_DelItem(groups.ptr(), group_id));
    }
    // This runs whether or not the group exists, so an index entry naming an absent group is
    // cleared as well.
    index_discard(getattr(self, VANTOR_ID(entity_to_groups)).ptr(), entity_id, group_id);
    return nb::none();
}

// Members of the entity's groups except the entity itself, each once.
nb::object partners_of(PyObject *self, PyObject *entity_id) {
    nb::object entry = map_get(getattr(self, VANTOR_ID(entity_to_groups)).ptr(), entity_id);
    // An entity with no index entry has no partners; the result is a new empty list, not None.
    if (!entry) return own(PyList_New(0));
    nb::object groups = getattr(self, VANTOR_ID(groups));
    nb::object acc = own(PySet_New(nullptr));
    nb::object it = own(PyObject_GetIter(entry.ptr()));
    // PyIter_Next returns null both when iteration ends and when it fails. The PyErr_Occurred
    // check after the loop tells the two apart.
    while (PyObject *gid = PyIter_Next(it.ptr())) {
        nb::object hold = nb::steal(gid);
        // A group id in the index that groups does not hold raises KeyError here.
        // get_groups_for_entity skips such ids instead.
        nb::object group = own(PyObject_GetItem(groups.ptr(), gid));
        // update is called as a method, so any iterable entity_ids is accepted. Example: a in g1
        // {a, b} and g2 {a, c} collects {a, b, c}.
        call_method(acc, VANTOR_ID(update), {getattr(group.ptr(), VANTOR_ID(entity_ids))});
    }
    if (PyErr_Occurred()) vcore::raise_current();
    // The entity itself is dropped, so the example above yields b and c, in set iteration order.
    check(PySet_Discard(acc.ptr(), entity_id));
    return own(PySequence_List(acc.ptr()));
}

// The third argument is never read. The result is the same as from get_entangled_partners, and
// nothing is changed.
nb::object update_entity(nb::handle self_, nb::handle entity_id_arg, nb::handle) {
    PyObject *self = self_.ptr();
    return partners_of(self, vcore::arg_str(entity_id_arg.ptr(), "entity_id").ptr());
}

nb::object get_entangled_partners(nb::handle self_, nb::handle entity_id_arg) {
    PyObject *self = self_.ptr();
    return partners_of(self, vcore::arg_str(entity_id_arg.ptr(), "entity_id").ptr());
}

nb::object measure_correlation(nb::handle self_, nb::handle a_arg, nb::handle b_arg) {
    PyObject *self = self_.ptr();
    PyObject *ea = vcore::arg_str(a_arg.ptr(), "entity_a").ptr();
    PyObject *eb = vcore::arg_str(b_arg.ptr(), "entity_b").ptr();
    nb::object e2g = getattr(self, VANTOR_ID(entity_to_groups));
    nb::object ga = map_get(e2g.ptr(), ea);
    // If either entity has no index entry, the result is None rather than 0.0.
    if (!ga) return nb::none();
    nb::object gb = map_get(e2g.ptr(), eb);
    if (!gb) return nb::none();
    // For sets, & is the intersection: the ids of the groups holding both entities.
    nb::object shared_ids = own(PyNumber_And(ga.ptr(), gb.ptr()));

    nb::object groups;
    nb::object best;
    bool shared = false;
    double best_value = 0.0;
    nb::object it = own(PyObject_GetIter(shared_ids.ptr()));
    while (PyObject *gid = PyIter_Next(it.ptr())) {
        nb::object hold = nb::steal(gid);
        // groups is fetched only once a shared id is found, and only on the first one.
        if (!shared) {
            shared = true;
            groups = getattr(self, VANTOR_ID(groups));
        }
        nb::object group = own(PyObject_GetItem(groups.ptr(), gid));
        nb::object s = getattr(group.ptr(), VANTOR_ID(correlation_strength));
        double v = vcore::arg_double(s);
        // The comparison is strict and starts from 0.0, so ties keep the first group seen in
        // iteration order, and a strength of 0.0 never becomes best. Example: shared g1 at 0.5 and
        // g2 at 0.9 gives 0.9.
        if (v > best_value) {
            best_value = v;
            best = s;
        }
    }
    if (PyErr_Occurred()) vcore::raise_current();
    // No shared group gives None, which is distinct from a shared group whose strength is 0.0.
    if (!shared) return nb::none();
    // An exact float is returned as the stored object itself. Any other numeric strength is
    // returned as its converted float, and the 0.0 case above is returned as a new 0.0.
    if (best && PyFloat_CheckExact(best.ptr())) return best;
    return own(PyFloat_FromDouble(best_value));
}

nb::object get_group(nb::handle self_, nb::handle group_id_arg) {
    PyObject *self = self_.ptr();
    PyObject *group_id = vcore::arg_str(group_id_arg.ptr(), "group_id").ptr();
    nb::object group = map_get(getattr(self, VANTOR_ID(groups)).ptr(), group_id);
    // A missing group gives None instead of raising.
    return group ? group : nb::none();
}

nb::object get_groups_for_entity(nb::handle self_, nb::handle entity_id_arg) {
    PyObject *self = self_.ptr();
    PyObject *entity_id = vcore::arg_str(entity_id_arg.ptr(), "entity_id").ptr();
    nb::object out = own(PyList_New(0));
    nb::object entry = map_get(getattr(self, VANTOR_ID(entity_to_groups)).ptr(), entity_id);
    if (!entry) return out;
    nb::object groups = getattr(self, VANTOR_ID(groups));
    nb::object it = own(PyObject_GetIter(entry.ptr()));
    while (PyObject *gid = PyIter_Next(it.ptr())) {
        nb::object hold = nb::steal(gid);
        // Ids the index holds but groups lacks are skipped. The list follows the index set's
        // iteration order.
        if (nb::object group = map_get(groups.ptr(), gid)) check(PyList_Append(out.ptr(), group.ptr()));
    }
    if (PyErr_Occurred()) vcore::raise_current();
    return out;
}

constinit vcore::Method m_init = vcore::method<init>("__init__", "(self)", "An empty registry.");
// Per the comment in create_entangled_group, the default written in this signature is the value
// strength_arg carries when the caller omits the strength.
constinit vcore::Method m_create_entangled_group = vcore::method<create_entangled_group>(
    "create_entangled_group",
    "(self, group_id: str, entity_ids: list[str], correlation_strength: float = 0.85) -> EntangledGroup",
    "Stores a new group of the listed entities and returns its record.");
constinit vcore::Method m_add_entity_to_group = vcore::method<add_entity_to_group>(
    "add_entity_to_group", "(self, group_id: str, entity_id: str) -> None", "Adds an entity to a stored group.");
constinit vcore::Method m_remove_entity_from_group = vcore::method<remove_entity_from_group>(
    "remove_entity_from_group", "(self, group_id: str, entity_id: str) -> None",
    "Takes an entity out of a group; a group left without members is deleted.");
constinit vcore::Method m_update_entity = vcore::method<update_entity>(
    "update_entity", "(self, entity_id: str, new_data: dict[str, Any]) -> list[str]",
    "Ids of the entities sharing a group with the entity; changes nothing.");
constinit vcore::Method m_get_entangled_partners = vcore::method<get_entangled_partners>(
    "get_entangled_partners", "(self, entity_id: str) -> list[str]",
    "Ids of the entities sharing a group with the entity, each once.");
constinit vcore::Method m_measure_correlation = vcore::method<measure_correlation>(
    "measure_correlation", "(self, entity_a: str, entity_b: str) -> Optional[float]",
    "Strongest correlation of the groups both entities share, or None.");
constinit vcore::Method m_get_group = vcore::method<get_group>(
    "get_group", "(self, group_id: str) -> Optional[EntangledGroup]", "The stored group, or None.");
constinit vcore::Method m_get_groups_for_entity = vcore::method<get_groups_for_entity>(
    "get_groups_for_entity", "(self, entity_id: str) -> list[EntangledGroup]",
    "The stored groups that hold the entity.");

// update_entity and get_entangled_partners share partners_of, so a change there alters both
// methods.
vcore::ClassDef Pairbook{"Pairbook",
                         "Named groups of correlated entities with a reverse index by entity.",
                         {&m_init, &m_create_entangled_group, &m_add_entity_to_group, &m_remove_entity_from_group,
                          &m_update_entity, &m_get_entangled_partners, &m_measure_correlation, &m_get_group,
                          &m_get_groups_for_entity}};

} // namespace

VANTOR_MODULE(pairbook, m) {
    vcore::Module mod(m, "vantor.core.pairbook", "Registry of groups of correlated, entangled entities.");
    // The namespace is kept for the life of the process, so EntangledGroup can be found in it on
    // each call to create_entangled_group.
    S.dict = mod.dict();
    // These names match the record's first three fields, in the order create_entangled_group
    // passes its values.
    S.kw_record = vcore::kw_names({"group_id", "entity_ids", "correlation_strength"});
    // metadata uses a factory of the dict type, so each record gets its own new dict.
    // create_entangled_group never passes it.
    mod.add_record("EntangledGroup",
                   {
                       {"group_id", "str"},
                       {"entity_ids", "set[str]"},
                       {"correlation_strength", "float"},
                       {"metadata", "dict[str, Any]", vcore::Field::Factory,
                        nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type))},
                   });
    mod.add_class(Pairbook);
    nb::list all;
    all.append("EntangledGroup");
    all.append("Pairbook");
    // __all__ exports exactly the record and the class.
    mod.add("__all__", all);
}
