#include "vcore.hpp"

#include <ctime>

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

Logger::Logger(const char *name) {
    lg_ = import_attr("logging", "getLogger")(name);
}

Logger::Scope::Scope(Logger &lg, const char *name) : lg_(lg), saved_(lg.lg_) {
    lg.lg_ = import_attr("logging", "getLogger")(name);
}

bool Logger::enabled(int level) const {
    PyObject *r = PyObject_CallMethod(lg_.ptr(), "isEnabledFor", "i", level);
    if (!r) raise_current();
    bool b = r == Py_True;
    Py_DECREF(r);
    return b;
}

void Logger::log(int level, std::string_view msg) const {
    if (!enabled(level)) return;
    nb::object m = nb::steal(PyUnicode_DecodeUTF8(msg.data(), (Py_ssize_t) msg.size(), "replace"));
    if (!m.is_valid()) raise_current();
    lg_.attr("log")(level, m);
}

// The interpreter's time.time() and time.perf_counter() read these clocks.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

double perf_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

} // namespace vcore
