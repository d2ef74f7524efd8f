// The package's circuits as Cirq circuits on line qubits, gate by gate.
#include "gatebridge.hpp"

#include <vector>

namespace gatebridge {
namespace {

// `a == b` as the expression gives it: no identity shortcut, unlike vcore::equal.
bool equals(nb::handle a, nb::handle b) { return truthy(own(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }

// Cirq's counterpart of each gate type, in the order they are tried.
struct GateRow {
    PyObject *member;
    PyObject *cirq_name; // null: MEASURE, no operation
    bool rotation;       // cirq_name(angle) makes the gate
};

// Made once and never changed: iterating it across __eq__ calls is safe.
const std::vector<GateRow> &gate_rows() {
    static const std::vector<GateRow> rows = {
        {VANTOR_ID(MEASURE), nullptr, false}, {VANTOR_ID(HADAMARD), VANTOR_ID(H), false},
        {VANTOR_ID(PAULI_X), VANTOR_ID(X), false}, {VANTOR_ID(PAULI_Y), VANTOR_ID(Y), false},
        {VANTOR_ID(PAULI_Z), VANTOR_ID(Z), false}, {VANTOR_ID(S), VANTOR_ID(S), false},
        {VANTOR_ID(T), VANTOR_ID(T), false},       {VANTOR_ID(RX), VANTOR_ID(rx), true},
        {VANTOR_ID(RY), VANTOR_ID(ry), true},      {VANTOR_ID(RZ), VANTOR_ID(rz), true},
        {VANTOR_ID(CNOT), VANTOR_ID(CNOT), false}, {VANTOR_ID(CZ), VANTOR_ID(CZ), false},
        {VANTOR_ID(SWAP), VANTOR_ID(SWAP), false}};
    return rows;
}

} // namespace

nb::object gate_to_cirq(nb::handle self, nb::handle gate, nb::handle qubits_arg) {
    nb::list qubits = vcore::arg_list(qubits_arg, "qubits");
    nb::object cirq = import_cirq();
    // Operands first, for every gate: a bad index fails even a measurement.
    nb::list operands;
    nb::object indices = own(PyObject_GetIter(getattr(gate, VANTOR_ID(qubits)).ptr()));
    while (PyObject *i = PyIter_Next(indices.ptr())) {
        nb::object index = nb::steal(i);
        operands.append(own(PyObject_GetItem(qubits.ptr(), index.ptr())));
    }
    if (PyErr_Occurred()) vcore::raise_current();
    nb::object type = getattr(gate, VANTOR_ID(gate_type));
    nb::object gate_types = global(VANTOR_ID(GateType));
    for (const GateRow &row : gate_rows()) {
        if (!equals(type, getattr(gate_types, row.member))) continue;
        if (!row.cirq_name) return nb::none();
        nb::object g = getattr(cirq, row.cirq_name);
        if (row.rotation) {
            nb::object angle = own(PyObject_GetItem(getattr(gate, VANTOR_ID(parameters)).ptr(), VANTOR_ID(angle)));
            g = own(PyObject_CallOneArg(g.ptr(), angle.ptr()));
        }
        nb::object args = own(PyList_AsTuple(operands.ptr()));
        return own(PyObject_Call(g.ptr(), args.ptr(), nullptr));
    }
    if (S.log.enabled(vcore::WARNING)) S.log.warning(self, "Unsupported gate type: " + vcore::str_of(type));
    return nb::none();
}

nb::object line_qubits(nb::handle cirq, nb::handle circuit) {
    nb::object n = getattr(circuit, VANTOR_ID(n_qubits));
    return vcore::call_method(getattr(cirq, VANTOR_ID(LineQubit)), VANTOR_ID(range), {n});
}

nb::object convert_to_cirq(nb::handle self, nb::handle circuit) {
    nb::object cirq = import_cirq();
    nb::object qubits = line_qubits(cirq, circuit);
    nb::object out = own(PyObject_CallNoArgs(getattr(cirq, VANTOR_ID(Circuit)).ptr()));
    nb::object gates = own(PyObject_GetIter(getattr(circuit, VANTOR_ID(gates)).ptr()));
    while (PyObject *g = PyIter_Next(gates.ptr())) {
        nb::object gate = nb::steal(g);
        nb::object op = vcore::call(m_gate_to_cirq, self, gate, qubits);
        if (!op.is_none()) vcore::call_method(out, VANTOR_ID(append), {op});
    }
    if (PyErr_Occurred()) vcore::raise_current();
    return out;
}

} // namespace gatebridge
