// The modules' loggers and the wall clock.
#include "vcore.hpp"

namespace vcore {

Logger::Logger(PyObject *module_dict) : dict_(module_dict) {}

// The global `logger` of the module, as its functions find it when they run.
nb::object Logger::object() const {
    PyObject *v = nullptr;
    if (check(PyDict_GetItemRef(dict_, VANTOR_ID(logger), &v)) == 0) {
        PyErr_SetString(PyExc_NameError, "name 'logger' is not defined");
        raise_current();
    }
    return nb::steal(v);
}

Logger::Scope::Scope(Logger &lg, const char *name) : lg_(lg), saved_(nullptr) {
    nb::object saved = lg.object();
    nb::object as_program = import_attr("logging", "getLogger")(name);
    check(PyDict_SetItem(lg.dict_, VANTOR_ID(logger), as_program.ptr()));
    saved_ = saved.release().ptr();
}

Logger::Scope::~Scope() {
    PyObject *exc = PyErr_GetRaisedException();
    if (PyDict_SetItem(lg_.dict_, VANTOR_ID(logger), saved_) < 0) PyErr_WriteUnraisable(saved_);
    Py_DECREF(saved_);
    PyErr_SetRaisedException(exc);
}

// Truthiness, as `if logger.isEnabledFor(level):` reads the answer.
bool Logger::enabled(int level) const { return truthy(call_method(object(), VANTOR_ID(isEnabledFor), {pyint(level)})); }

// Logger.log tests the level itself: a caller that tested first pays no
// third test here.
void Logger::log(int level, nb::handle msg) const { call_method(object(), VANTOR_ID(log), {pyint(level), msg}); }

void Logger::log(int level, std::string_view msg) const { log(level, str_from_text(msg)); }

// time.time(), looked up on the module when called.
double time_time() {
    static PyObject *const time_module = keep(own(PyImport_ImportModule("time")));
    nb::object t = call_method(time_module, VANTOR_ID(time));
    double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) raise_current();
    return v;
}

} // namespace vcore
