// Checkpoint files: written whole, read back all or nothing.
#include "fitloop.hpp"

namespace fitloop {

namespace {

// A new dict holding f(value) for each value of the dict `d`. f may run
// Python code (an array's tolist) that changes `d`: key and value are held
// while it runs, and a change of size fails as iterating the dict would.
template <typename F> nb::dict map_values(PyObject *d, F f) {
    nb::dict out;
    PyObject *k, *v;
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d);
    while (PyDict_Next(d, &pos, &k, &v)) {
        nb::object key = nb::borrow(k), value = nb::borrow(v);
        nb::object converted = f(value);
        if (PyDict_GET_SIZE(d) != size) vcore::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        out[key] = converted;
    }
    return out;
}

// Containers being converted, outermost first: a container met again inside
// itself is refused as json.dumps refuses it, and nesting deeper than the
// interpreter's limit raises RecursionError, instead of exhausting the stack.
struct ConvertGuard {
    std::vector<PyObject *> &path;
    ConvertGuard(std::vector<PyObject *> &p, PyObject *o, const char *where) : path(p) {
        for (PyObject *q : path)
            if (q == o) vcore::raise(PyExc_ValueError, "Circular reference detected");
        if (Py_EnterRecursiveCall(where)) raise_current();
        path.push_back(o);
    }
    ConvertGuard(const ConvertGuard &) = delete;
    ~ConvertGuard() {
        path.pop_back();
        Py_LeaveRecursiveCall();
    }
};

nb::object convert_arrays(nb::handle o, std::vector<PyObject *> &path) {
    PyObject *p = o.ptr();
    if (PyObject_TypeCheck(p, (PyTypeObject *) S.ndarray)) return own(PyObject_CallMethodNoArgs(p, VANTOR_ID(tolist)));
    if (!PyDict_Check(p) && !PyList_Check(p)) return nb::borrow(o);
    ConvertGuard guard(path, p, " while converting a checkpoint");
    if (PyDict_Check(p)) return map_values(p, [&](nb::handle v) { return convert_arrays(v, path); });
    nb::list l;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
        nb::object entry = nb::borrow(PyList_GET_ITEM(p, i)); // held: converting may change the list
        l.append(convert_arrays(entry, path));
    }
    return l;
}

nb::object convert_arrays(nb::handle o) {
    std::vector<PyObject *> path;
    return convert_arrays(o, path);
}

nb::object convert_to_arrays(nb::handle o) {
    PyObject *p = o.ptr();
    if (PyDict_Check(p)) {
        if (Py_EnterRecursiveCall(" while restoring a checkpoint")) raise_current();
        struct Leave { ~Leave() { Py_LeaveRecursiveCall(); } } leave;
        return map_values(p, convert_to_arrays);
    }
    if (PyList_Check(p)) return call1(S.array, o);
    return nb::borrow(o);
}

} // namespace

vcore::Co save_checkpoint_body(nb::handle self, nb::handle model, nb::handle epoch, nb::handle metrics) {
    nb::object cfg = getattr(self, VANTOR_ID(config));
    nb::object dir = vcore::import_attr("pathlib", "Path")(getattr(cfg, VANTOR_ID(checkpoint_directory)));
    vcore::call_method_kw(dir, VANTOR_ID(mkdir), {Py_True, Py_True}, S.kw_mkdir);
    nb::object path = dir.attr("joinpath")(pystr("checkpoint_epoch_" + vcore::str_of(epoch) + ".json"));

    nb::dict doc;
    doc["epoch"] = epoch;
    doc["model_state"] = own(PyObject_CallMethodNoArgs(model.ptr(), VANTOR_ID(save_state)));
    doc["optimizer_state"] = getattr(self, VANTOR_ID(optimizer_state));
    nb::dict mx;
    mx["loss"] = getattr(metrics, VANTOR_ID(loss));
    mx["gradient_norm"] = getattr(metrics, VANTOR_ID(gradient_norm));
    mx["learning_rate"] = getattr(metrics, VANTOR_ID(learning_rate));
    doc["metrics"] = mx;
    nb::dict cx;
    cx["learning_rate"] = getattr(cfg, VANTOR_ID(learning_rate));
    cx["optimizer"] = getattr(cfg, VANTOR_ID(optimizer));
    cx["batch_size"] = getattr(cfg, VANTOR_ID(batch_size));
    doc["config"] = cx;

    // Serialised in full before the file is touched, then written whole.
    std::string text = vcore::json_dumps(convert_arrays(doc));
    vcore::write_file_atomic(path, text);
    // A name the file system decoded with surrogates logs as the
    // interpreter's f-string shows it: str_of keeps its lone surrogates.
    if (S.log.enabled(vcore::INFO)) S.log.info(self, "Saved checkpoint to " + vcore::str_of(path));
    co_return nb::none();
}

// All or nothing: the document is read and its three members found before
// anything changes; the optimiser state is converted (which changes
// nothing) before the model loads, so that a state the model refuses, or
// one numpy cannot turn into arrays, leaves the trainer as it was.
vcore::Co load_checkpoint_body(nb::handle self, nb::handle path, nb::handle model) {
    nb::object file = vcore::import_attr("pathlib", "Path")(path);
    nb::object text = own(PyObject_CallMethodNoArgs(file.ptr(), VANTOR_ID(read_text)));
    nb::object doc = vcore::import_attr("json", "loads")(text);
    if (!PyDict_Check(doc.ptr()))
        vcore::raise(PyExc_TypeError, "checkpoint " + vcore::str_of(path) + " holds " + vcore::py_type_name(doc) +
                                          ", not a JSON object");
    // A missing member raises KeyError(key), as the lookup `doc[key]` would.
    auto part = [&](PyObject *key) -> nb::object {
        PyObject *v = PyDict_GetItemWithError(doc.ptr(), key);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            raise_current();
        }
        return nb::borrow(v);
    };
    nb::object model_state = part(VANTOR_ID(model_state));
    nb::object opt_state = part(VANTOR_ID(optimizer_state));
    nb::object epoch = part(VANTOR_ID(epoch));
    nb::object restored = convert_to_arrays(opt_state);

    own(PyObject_CallMethodOneArg(model.ptr(), VANTOR_ID(load_state), model_state.ptr()));
    setattr(self, VANTOR_ID(optimizer_state), restored);
    setattr(self, VANTOR_ID(current_epoch), epoch);
    if (S.log.enabled(vcore::INFO)) S.log.info(self, "Loaded checkpoint from epoch " + vcore::str_of(epoch));
    co_return nb::none();
}

} // namespace fitloop
