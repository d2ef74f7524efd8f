// The quantum model: a circuit layer of the package and its output size.
#include "fitloop.hpp"

namespace fitloop {

// The layer output cut to `output_dim` entries (the object itself when its
// length already matches).
nb::object cut_output(nb::handle out, nb::handle output_dim) {
    // The length is turned into a host int so it can be compared with output_dim by the host's own
    // equality.
    nb::object len = pyint(length(out));
    // When the layer already gives exactly output_dim entries, the very object it returned is
    // handed back and no slice is taken.
    if (vcore::equal(len, output_dim)) return nb::borrow(out);
    // The slice is out[:output_dim], with start and step none. For a layer giving 8 values and an
    // output_dim of 3, the result holds the first 3. An output_dim above the length keeps every
    // entry, under slice rules.
    nb::object sl = own(PySlice_New(nullptr, output_dim.ptr(), nullptr));
    return own(PyObject_GetItem(out.ptr(), sl.ptr()));
}

// QuantumModel's bodies and rows, apart from the trainer's of the same names.
namespace model {
namespace {

// The four sizes are checked in order, so the first non-int among input_dim, n_qubits, output_dim
// and depth raises before any attribute is set. hardware_efficient is only tested for truth.
void init(nb::handle self, nb::handle input_dim, nb::handle n_qubits, nb::handle output_dim,
          nb::handle backend, nb::handle depth, nb::handle hardware_efficient) {
    nb::object in = vcore::arg_int(input_dim, "input_dim");
    nb::object nq = vcore::arg_int(n_qubits, "n_qubits");
    nb::object out = vcore::arg_int(output_dim, "output_dim");
    nb::object dp = vcore::arg_int(depth, "depth");
    bool he = truthy(hardware_efficient);
    setattr(self, VANTOR_ID(input_dim), in);
    setattr(self, VANTOR_ID(n_qubits), nq);
    setattr(self, VANTOR_ID(output_dim), out);
    setattr(self, VANTOR_ID(backend), backend);
    setattr(self, VANTOR_ID(depth), dp);
    // Stored as the exact bool True or False, whatever truthy value the caller passed.
    setattr(self, VANTOR_ID(hardware_efficient), he ? Py_True : Py_False);
    nb::object layer;
    if (he) {
        // Both layer kinds get the same three values as the keywords n_qubits, depth and backend,
        // in the order of S.kw_layer.
        layer = vcore::call_kw(module_global(VANTOR_ID(HardwareEfficientQuantumLayer)), {nq, dp, backend},
                               S.kw_layer);
        setattr(self, VANTOR_ID(quantum_layer), layer);
        nb::object n = getattr(layer, VANTOR_ID(n_parameters));
        // The level check keeps the parameter count from being turned into text when INFO logging
        // is off.
        if (S.log.enabled(vcore::INFO))
            S.log.info(vcore::KeyMasker(), "Using hardware-efficient layer with " + vcore::str_of(n) + " parameters");
    } else {
        layer = vcore::call_kw(module_global(VANTOR_ID(QuantumLayer)), {nq, dp, backend}, S.kw_layer);
        setattr(self, VANTOR_ID(quantum_layer), layer);
    }
    // The model exposes the layer's parameters object under its own name. load_state binds it
    // again, because restoring the layer may replace it.
    setattr(self, VANTOR_ID(parameters), getattr(layer, VANTOR_ID(parameters)));
}

nb::object save_state(nb::handle self) {
    nb::dict cfg;
    cfg["input_dim"] = getattr(self, VANTOR_ID(input_dim));
    cfg["n_qubits"] = getattr(self, VANTOR_ID(n_qubits));
    cfg["output_dim"] = getattr(self, VANTOR_ID(output_dim));
    cfg["depth"] = getattr(self, VANTOR_ID(depth));
    // The configuration part holds the four sizes only. backend and hardware_efficient are not
    // saved, so a restore goes into whatever layer this model was built with.
    nb::object layer_state = own(PyObject_CallMethodNoArgs(getattr(self, VANTOR_ID(quantum_layer)).ptr(), VANTOR_ID(save_state)));
    nb::dict st;
    st["config"] = cfg;
    st["quantum_layer"] = layer_state;
    return st;
}

void load_state(nb::handle self, nb::handle state) {
    nb::dict st = vcore::arg_dict(state, "state");
    // The lookup gives a borrowed reference. A missing key with no error pending becomes
    // KeyError('quantum_layer'); an error raised by the lookup itself is raised as it is.
    PyObject *ls = PyDict_GetItemWithError(st.ptr(), VANTOR_ID(quantum_layer));
    if (!ls) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, VANTOR_ID(quantum_layer));
        raise_current();
    }
    // hold keeps the layer state alive during the call. A borrowed reference would not outlive the
    // dict dropping the entry.
    nb::object hold = nb::borrow(ls);
    nb::object layer = getattr(self, VANTOR_ID(quantum_layer));
    // Only the layer state is read, and the saved config entry is ignored. The call's result is
    // discarded, and own raises when the call failed.
    own(PyObject_CallMethodOneArg(layer.ptr(), VANTOR_ID(load_state), ls));
    setattr(self, VANTOR_ID(parameters), getattr(layer, VANTOR_ID(parameters)));
}

// model.forward(x, shots): the layer's output cut to output_dim.
vcore::Co forward_body(nb::handle self, nb::handle x, nb::handle shots) {
    // The result of the layer's forward is awaited, so that forward must return an awaitable.
    nb::object out = co_await own(PyObject_CallMethodObjArgs(getattr(self, VANTOR_ID(quantum_layer)).ptr(),
                                                             VANTOR_ID(forward), x.ptr(), shots.ptr(), nullptr));
    co_return cut_output(out, getattr(self, VANTOR_ID(output_dim)));
}

vcore::Co forward(nb::handle self, nb::handle x, nb::handle shots) {
    // shots is checked when forward is called, so a non-int raises at the call, before the
    // coroutine exists, rather than at the await.
    return forward_body(self, x, vcore::arg_int(shots, "shots"));
}

// Defaults: depth 4 and the plain QuantumLayer.
constinit vcore::Method m_init = vcore::method<init>(
    "__init__",
    "(self, input_dim: int, n_qubits: int, output_dim: int, backend: Any, depth: int = 4, "
    "hardware_efficient: bool = False)",
    "A model on a parameterised circuit layer of the package.");
constinit vcore::Method m_forward = vcore::method<forward>(
    "forward", "(self, x: Any, shots: int = 1000) -> Any", "The model's outputs for one input.");
constinit vcore::Method m_save_state = vcore::method<save_state>(
    "save_state", "(self) -> dict[str, Any]", "The model's state: its configuration and its layer's state.");
constinit vcore::Method m_load_state = vcore::method<load_state>(
    "load_state", "(self, state: dict[str, Any]) -> None", "Restores the layer from a saved state.");

} // namespace
} // namespace model

vcore::ClassDef QuantumModel{"QuantumModel",
                             "A quantum model: a parameterised circuit layer and its output size.",
                             {&model::m_init, &model::m_forward, &model::m_save_state, &model::m_load_state}};

} // namespace fitloop
