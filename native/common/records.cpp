// Records and enumerations made through the host (dataclasses, enum), and
// import_attr.
#include "vcore.hpp"


namespace vcore {

// The import goes through the host on each call, and a failed import or a missing attribute
// surfaces as the host's exception.
nb::object import_attr(const char *module, const char *attr) {
    return nb::module_::import_(module).attr(attr);
}

namespace {

// dataclasses.field(...) for a field with a default or hidden from repr;
// no object for a plain one. One tuple of names per set of keywords.
nb::object field_of(nb::handle field, const Field &f) {
    // The tuples of keyword names are built on the first call and kept for the life of the
    // process.
    static PyObject *const kw_default = kw_names({"default"}), *const kw_factory = kw_names({"default_factory"}),
                           *const kw_hidden = kw_names({"repr"}),
                           *const kw_default_hidden = kw_names({"default", "repr"}),
                           *const kw_factory_hidden = kw_names({"default_factory", "repr"});
    switch (f.kind) {
    case Field::Value:
        // For Value the field's default is f.dflt itself, while a field hidden from repr adds
        // repr=False.
        return f.repr ? call_kw(field, {f.dflt}, kw_default) : call_kw(field, {f.dflt, Py_False}, kw_default_hidden);
    case Field::Factory:
        // For Factory, f.dflt is passed as default_factory and is called for each new record.
        return f.repr ? call_kw(field, {f.dflt}, kw_factory) : call_kw(field, {f.dflt, Py_False}, kw_factory_hidden);
    case Field::Required:
        break;
    }
    // A required field shown in repr gets no field() object, and an empty object marks that case
    // for make_record.
    return f.repr ? nb::object() : call_kw(field, {Py_False}, kw_hidden);
}

} // namespace

nb::object make_record(const char *module, const char *name,
                       std::initializer_list<Field> fields, nb::handle namespace_) {
    static PyObject *const kw_record = kw_names({"module"}), *const kw_record_in = kw_names({"module", "namespace"});
    nb::object dataclasses = nb::module_::import_("dataclasses");
    nb::object field = dataclasses.attr("field");
    nb::list specs;
    for (const Field &f : fields) {
        nb::object spec = field_of(field, f);
        // A field with a spec becomes (name, annotation, spec); a plain one becomes (name,
        // annotation).
        if (spec.is_valid())
            specs.append(nb::make_tuple(f.name, f.annotation, spec));
        else
            specs.append(nb::make_tuple(f.name, f.annotation));
    }
    nb::object make = dataclasses.attr("make_dataclass");
    nb::str name_s(name), module_s(module);
    // namespace is passed to make_dataclass only when the caller gave one, so the class body gets
    // extra names only then.
    if (namespace_.is_valid()) return call_kw(make, {name_s, specs}, {module_s, namespace_}, kw_record_in);
    return call_kw(make, {name_s, specs}, {module_s}, kw_record);
}

nb::object make_str_enum(const char *module, const char *name,
                         std::initializer_list<std::pair<const char *, const char *>> members) {
    static PyObject *const kw_enum = kw_names({"module", "qualname"});
    nb::list items;
    for (auto &m : members) items.append(nb::make_tuple(m.first, m.second));
    nb::str name_s(name);
    // This calls Enum's functional form with (member, value) pairs, setting module and giving the
    // plain name as the qualname.
    return call_kw(import_attr("enum", "Enum"), {name_s, items}, {nb::str(module), name_s}, kw_enum);
}

} // namespace vcore
