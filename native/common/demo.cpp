// The demonstrations' helpers (declared in demo.hpp).
#include "demo.hpp"
#include "classdef.hpp"

#include <string>

namespace vcore {

// The log scope lasts until this function returns, so it covers the whole asyncio.run call, which
// blocks until the entry's coroutine finishes.
void run_as_program(Logger &log, PyObject *module_dict, PyObject *entry) {
    Logger::Scope as_program(log, "__main__");
    nb::object coro = global(module_dict, entry)();
    import_attr("asyncio", "run")(coro);
}

nb::object demo_base_url() {
    nb::object value = import_attr("os", "environ").attr("get")("IONQ_BASE_URL");
    // Both an unset variable (None) and an empty string give None, so a demonstration falls back
    // without any parsing.
    if (value.is_none() || !truthy(value)) return nb::none();
    std::string problem;
    try {
        // parsed as aiohttp parses the addresses it is given
        nb::object url = import_attr("yarl", "URL")(value);
        std::string scheme = str_of(url.attr("scheme"));
        if (scheme != "http" && scheme != "https") {
            // A value with no "://", such as "localhost:8080", gets the missing-prefix message
            // whatever scheme the parser read from it; otherwise the wrong scheme is quoted.
            if (str_of(value).find("://") == std::string::npos) problem = "has no http:// or https:// in front";
            else problem = "has the scheme " + str_of(own(PyObject_Repr(url.attr("scheme").ptr())));
        } else if (!truthy(url.attr("host"))) {
            problem = "has no host";
        }
    } catch (nb::python_error &e) {
        // Only parse failures (ValueError) become a message; any other error propagates unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        problem = "does not parse (" + str_of(e.value()) + ")";
    }
    // An empty problem means the URL passed every check.
    if (!problem.empty())
        raise(PyExc_ValueError, "IONQ_BASE_URL must be an http or https URL with a host, such as "
                                "http://127.0.0.1:8080/v0.4; " + str_of(own(PyObject_Repr(value.ptr()))) + " " + problem);
    // The original string is returned, not the parsed URL.
    return value;
}

} // namespace vcore
