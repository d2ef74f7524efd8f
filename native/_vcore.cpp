// Internal module: exposes the shared core so tests can hold it against the
// interpreter's own behaviour.
#include "common/vcore.hpp"

NB_MODULE(_vcore, m) {
    m.def("json_dumps", [](nb::handle v) { return vcore::json_dumps(v); }, nb::arg("v").none());
    m.def("float_repr", [](double x) { return vcore::float_repr(x); });
    m.def("fixed", [](double x, int d) { return vcore::fixed(x, d); });
    m.def("arg_int", [](nb::handle v, const char *name) { return vcore::arg_int(v, name); }, nb::arg("v").none(), nb::arg("name"));
    m.def("arg_double", [](nb::handle v) { return vcore::arg_double(v); });
    m.def("arg_str", [](nb::handle v, const char *name) { return vcore::arg_str(v, name); }, nb::arg("v").none(), nb::arg("name"));
    m.def("arg_list", [](nb::handle v, const char *name) { return vcore::arg_list(v, name); });
    m.def("arg_dict", [](nb::handle v, const char *name) { return vcore::arg_dict(v, name); });
    m.def("write_file_atomic", [](const std::string &path, nb::bytes data) {
        vcore::write_file_atomic(path, std::string_view(data.c_str(), data.size()));
    });
}
