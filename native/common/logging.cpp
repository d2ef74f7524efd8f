// The modules' loggers and the wall clock.
#include "vcore.hpp"

#include <cstring>
#include <ctime>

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

namespace {
// The C function behind the time module's own `time`, from the module's
// method table (which no patch of the module's attributes changes).
PyCFunction time_impl(PyObject *time_module) {
    PyModuleDef *def = PyModule_GetDef(time_module);
    if (!def || !def->m_methods) {
        PyErr_Clear();
        return nullptr;
    }
    for (PyMethodDef *m = def->m_methods; m->ml_name; ++m)
        if (std::strcmp(m->ml_name, "time") == 0) return m->ml_meth;
    return nullptr;
}
} // namespace

double time_time() {
    static PyObject *time_module = own(PyImport_ImportModule("time")).release().ptr();
    static PyCFunction impl = time_impl(time_module);
    // A plain module's attribute is its dict entry, read there directly; the
    // host's own time.time is done in place, as it computes the value.
    nb::object t;
    PyObject *fn = nullptr;
    if (Py_IS_TYPE(time_module, &PyModule_Type) &&
        check(PyDict_GetItemRef(PyModule_GetDict(time_module), VANTOR_ID(time), &fn))) {
        nb::object f = nb::steal(fn);
        if (impl && PyCFunction_Check(fn) && PyCFunction_GET_FUNCTION(fn) == impl) {
            PyTime_t ns;
            if (PyTime_Time(&ns) < 0) raise_current();
            return PyTime_AsSecondsDouble(ns);
        }
        t = own(PyObject_CallNoArgs(fn));
    } else {
        t = call_method(time_module, VANTOR_ID(time));
    }
    double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) raise_current();
    return v;
}

} // namespace vcore
