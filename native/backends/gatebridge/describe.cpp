// What the backend offers, what it is and what a run would cost, from its
// target text and fixed tables; nothing here needs the service.
#include "gatebridge.hpp"

namespace gatebridge {
namespace {

// max_qubits and simulator-ness of the target: case-sensitive substring
// tests, first match wins.
struct TargetClass {
    long long max_qubits;
    bool simulator;
};

// Tests are ordered, so a target containing both "simulator" and "forte" is classed as the
// simulator, with {29, true}.
TargetClass classify(nb::handle target) {
    // On a str target, PySequence_Contains is a case-sensitive substring test; check turns its -1
    // error result into a raised exception.
    auto has = [&](PyObject *word) { return check(PySequence_Contains(target.ptr(), word)) != 0; };
    if (has(VANTOR_ID(simulator))) return {29, true};
    if (has(VANTOR_ID(aria))) return {25, false};
    if (has(VANTOR_ID(forte))) return {32, false};
    // A target matching none of the three words gets 11 qubits and counts as hardware.
    return {11, false};
}

// Builds a list of GateType members that keeps the order of `names`, so the capability lists come
// out in the order written below.
nb::object members(nb::handle gate_types, std::initializer_list<PyObject *> names) {
    nb::list out;
    for (PyObject *n : names) out.append(getattr(gate_types, n));
    return out;
}

// BackendType is read from the module globals on every call, so a rebound global takes effect at
// once.
nb::object backend_type_member(bool simulator) {
    return getattr(global(VANTOR_ID(BackendType)), simulator ? VANTOR_ID(SIMULATOR) : VANTOR_ID(QPU));
}

} // namespace

// The values go positionally into S.kw_caps, which names BackendCapabilities' keywords in field
// order, so this list must keep that order. The result lists 13 supported gates, 4 native ones and
// a fixed shot limit of 10000.
nb::object get_capabilities(nb::handle self) {
    TargetClass tc = classify(getattr(self, VANTOR_ID(target)));
    nb::object gt = global(VANTOR_ID(GateType));
    nb::object supported = members(gt, {VANTOR_ID(HADAMARD), VANTOR_ID(PAULI_X), VANTOR_ID(PAULI_Y), VANTOR_ID(PAULI_Z),
                                        VANTOR_ID(RX), VANTOR_ID(RY), VANTOR_ID(RZ), VANTOR_ID(CNOT), VANTOR_ID(CZ),
                                        VANTOR_ID(SWAP), VANTOR_ID(S), VANTOR_ID(T), VANTOR_ID(MEASURE)});
    nb::object native = members(gt, {VANTOR_ID(RX), VANTOR_ID(RY), VANTOR_ID(RZ), VANTOR_ID(CNOT)});
    nb::object bt = backend_type_member(tc.simulator);
    nb::object max_qubits = vcore::pyint(tc.max_qubits), max_shots = vcore::pyint(10000);
    return call_kw(global(VANTOR_ID(BackendCapabilities)),
                   {max_qubits, supported, bt, Py_False, Py_False, max_shots, native, Py_None}, S.kw_caps);
}

// Uses only the "simulator" substring test, the same first test as classify, so it agrees with the
// type that get_capabilities reports.
nb::object get_backend_type(nb::handle self) {
    nb::object target = getattr(self, VANTOR_ID(target));
    return backend_type_member(check(PySequence_Contains(target.ptr(), VANTOR_ID(simulator))) != 0);
}

nb::object get_version(nb::handle self) {
    nb::object version;
    try {
        // Cirq is imported on every call. Only ImportError and AttributeError fall back to
        // "unknown"; any other error propagates.
        version = getattr(import_cirq(), VANTOR_ID(__version__));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        if (S.log.enabled(vcore::WARNING)) log_failure(vcore::WARNING, self, "Could not determine Cirq version: ", e.value());
        return pystr("unknown");
    }
    // None passes through as it is; any other non-str value is a TypeError.
    if (!version.is_none() && !PyUnicode_Check(version.ptr()))
        vcore::raise(PyExc_TypeError, "Cirq version must be str or None, not " + vcore::py_type_name(version));
    return version;
}

nb::object get_backend_info(nb::handle self) {
    nb::object target = getattr(self, VANTOR_ID(target));
    // Goes through the m_get_version and m_get_backend_type rows, so a missing Cirq shows here as
    // "unknown" rather than an error.
    nb::object version = vcore::call(m_get_version, self);
    nb::object bt = vcore::call(m_get_backend_type, self);
    // The dict carries the enum member's value, not the member itself.
    nb::object value = getattr(bt, VANTOR_ID(value));
    nb::dict d;
    d["provider"] = "IonQ";
    d["sdk"] = "cirq";
    d["target"] = target;
    d["version"] = version;
    d["backend_type"] = value;
    return d;
}

nb::object estimate_cost(nb::handle self, nb::handle circuit, nb::handle shots_arg) {
    // Shots are validated before the target is checked, so a bad shots argument raises even for a
    // simulator.
    nb::object shots = vcore::arg_int(shots_arg, "shots");
    nb::object target = getattr(self, VANTOR_ID(target));
    if (check(PySequence_Contains(target.ptr(), VANTOR_ID(simulator)))) return vcore::pyfloat(0.0);
    nb::object measure = getattr(global(VANTOR_ID(GateType)), VANTOR_ID(MEASURE));
    long long counted = 0;
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    nb::object gates = own(PyObject_GetIter(getattr(circuit, VANTOR_ID(gates)).ptr()));
    while (PyObject *g = PyIter_Next(gates.ptr())) {
        nb::object gate = nb::steal(g);
        nb::object type = getattr(gate, VANTOR_ID(gate_type));
        // Every gate whose type compares unequal to MEASURE is counted. For example, 3 gates plus
        // 1 measurement at 1000 shots gives 3 × 1000 = 3000, times 1e-5, which is 0.03.
        if (truthy(own(PyObject_RichCompare(type.ptr(), measure.ptr(), Py_NE)))) ++counted;
    }
    if (PyErr_Occurred()) vcore::raise_current();
    // The integer product first, then times the rate (not a division).
    nb::object n = vcore::pyint(counted);
    nb::object product = own(PyNumber_Multiply(n.ptr(), shots.ptr()));
    nb::object rate = vcore::pyfloat(1e-5);
    return own(PyNumber_Multiply(product.ptr(), rate.ptr()));
}

} // namespace gatebridge
