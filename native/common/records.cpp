// Records and enumerations made through the host (dataclasses, enum), and
// import_attr.
#include "vcore.hpp"


namespace vcore {

nb::object import_attr(const char *module, const char *attr) {
    return nb::module_::import_(module).attr(attr);
}

nb::object make_record(const char *module, const char *name,
                       std::initializer_list<Field> fields, nb::handle namespace_) {
    nb::object dataclasses = nb::module_::import_("dataclasses");
    nb::object field = dataclasses.attr("field");
    nb::list specs;
    for (const Field &f : fields) {
        nb::dict kw;
        if (f.kind == Field::Value) kw["default"] = f.dflt;
        else if (f.kind == Field::Factory) kw["default_factory"] = f.dflt;
        if (!f.repr) kw["repr"] = false;
        if (kw.size() == 0)
            specs.append(nb::make_tuple(f.name, f.annotation));
        else
            specs.append(nb::make_tuple(f.name, f.annotation, field(**kw)));
    }
    nb::dict kw;
    kw["module"] = module;
    if (namespace_.is_valid()) kw["namespace"] = namespace_;
    return dataclasses.attr("make_dataclass")(name, specs, **kw);
}

nb::object make_str_enum(const char *module, const char *name,
                         std::initializer_list<std::pair<const char *, const char *>> members) {
    nb::list items;
    for (auto &m : members) items.append(nb::make_tuple(m.first, m.second));
    nb::dict kw;
    kw["module"] = module;
    kw["qualname"] = name;
    return import_attr("enum", "Enum")(name, items, **kw);
}

} // namespace vcore
