// The modules' loggers and the wall clock.
#include "vcore.hpp"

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

Logger::Scope::Scope(Logger &lg, const char *name) : lg_(lg), saved_(lg.object().release().ptr()) {
    nb::object as_program = import_attr("logging", "getLogger")(name);
    check(PyDict_SetItem(lg.dict_, VANTOR_ID(logger), as_program.ptr()));
}

Logger::Scope::~Scope() {
    PyObject *exc = PyErr_GetRaisedException();
    if (PyDict_SetItem(lg_.dict_, VANTOR_ID(logger), saved_) < 0) PyErr_WriteUnraisable(saved_);
    Py_DECREF(saved_);
    PyErr_SetRaisedException(exc);
}

// Truthiness, as `if logger.isEnabledFor(level):` reads the answer. For a
// plain logger whose isEnabledFor is logging's own, the method's fast path
// is taken in place: `disabled`, then the answer the logger caches per
// level; anything else (a first look-up, a logger class of the caller's, a
// patched method) calls the method.
bool Logger::enabled(int level) const {
    static PyObject *logger_type = import_attr("logging", "Logger").release().ptr();
    static PyObject *root_type = import_attr("logging", "RootLogger").release().ptr();
    static PyObject *is_enabled = nb::object(nb::handle(logger_type).attr("isEnabledFor")).release().ptr();
    nb::object lg = object();
    nb::object lv = pyint(level);
    PyObject *tp = (PyObject *) Py_TYPE(lg.ptr());
    if ((tp == logger_type || tp == root_type) && finds_own(lg, VANTOR_ID(isEnabledFor), is_enabled)) {
        if (truthy(getattr(lg, VANTOR_ID(disabled)))) return false;
        nb::object cache = getattr(lg, VANTOR_ID(_cache));
        if (PyDict_CheckExact(cache.ptr())) {
            PyObject *v = nullptr;
            if (check(PyDict_GetItemRef(cache.ptr(), lv.ptr(), &v))) return truthy(nb::steal(v));
        }
    }
    return truthy(call_method(lg, VANTOR_ID(isEnabledFor), {lv}));
}

// Logger.log tests the level itself: a caller that tested first pays no
// third test here.
void Logger::log(int level, nb::handle msg) const { call_method(object(), VANTOR_ID(log), {pyint(level), msg}); }

void Logger::log(int level, std::string_view msg) const { log(level, str_from_text(msg)); }

// The interpreter's time.time() reads this clock.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

double time_time() {
    static PyObject *time_module = own(PyImport_ImportModule("time")).release().ptr();
    static PyObject *builtin = getattr(time_module, VANTOR_ID(time)).release().ptr();
    // A plain module's attribute is its dict entry, read there directly; the
    // host's own time.time is done in place, as it computes the value.
    nb::object t;
    PyObject *fn = nullptr;
    if (Py_IS_TYPE(time_module, &PyModule_Type) &&
        check(PyDict_GetItemRef(PyModule_GetDict(time_module), VANTOR_ID(time), &fn))) {
        nb::object f = nb::steal(fn);
        if (fn == builtin) {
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
