// IonQ execution through Cirq: `CirqIonQBackend` translates the package's
// circuits into Cirq circuits, runs them through cirq-ionq and turns what
// comes back into execution results.
//
// Cirq and cirq-ionq are imported when used, every time, and their names
// read off the modules then, so that a replaced `cirq_ionq.Service` (or a
// missing package) shows at the next call.
//
//   module.cpp     construction, the rows, the class and the module
//   translate.cpp  package circuits and gates as Cirq circuits and operations
//   convert.cpp    raw job results as execution results
//   kernels.cpp    the counting kernels and the status table (plain C++)
//   jobs.cpp       the service handle and the job calls
//   describe.cpp   capabilities, backend information and cost
#pragma once

#include "common/classdef.hpp"

#include <string>

namespace gatebridge {

using vcore::call_kw;
using vcore::check;
using vcore::Co;
using vcore::getattr;
using vcore::own;
using vcore::pystr;
using vcore::setattr;
using vcore::truthy;

// Module state, made at load and kept for the process.
struct State {
    PyObject *dict;
    vcore::KeyedLogger log; // every line masked with the backend's keys
    PyObject *kw_result;  // ExecutionResult's keywords, in field order
    PyObject *kw_caps;    // BackendCapabilities' keywords, in field order
    PyObject *kw_job;     // create_job's keywords
    PyObject *kw_api_key; // ("api_key",)
    PyObject *kw_key;     // ("key",), of cirq.measure
    PyObject *result_key; // "result", the measurement's key
};
extern State S; // module.cpp

// The module's global `name`, looked up now.
inline nb::object global(PyObject *name) { return vcore::global(S.dict, name); }

// `import <name>`, through the import statement's own hook.
inline nb::object import_module(PyObject *name) { return own(PyImport_Import(name)); }
inline nb::object import_cirq() { return import_module(VANTOR_ID(cirq)); }

// getattr(o, name) when o has it; no object when reading raises
// AttributeError (any other error propagates), as hasattr() decides.
inline nb::object attr_if_any(nb::handle o, PyObject *name) {
    PyObject *v = nullptr;
    check(PyObject_GetOptionalAttr(o.ptr(), name, &v));
    return nb::steal(v);
}

// The backend's keys, to keep out of its log lines and errors: each key a
// service of it was made with, and `api_key` as it is now.
inline vcore::KeyMasker keys_of(nb::handle self) { return vcore::KeyMasker::of(self, VANTOR_ID(api_key)); }
// What the errors of the job calls are, for the masker's messages.
constexpr const char *kJobCall = "a job call";
// The text of an error for a message, the error masked.
inline std::string error_text(nb::handle self, nb::handle exc) { return keys_of(self).error_text(exc, kJobCall); }
// A log line quoting an error, one masker for the error and the line.
inline void log_failure(int level, nb::handle self, const std::string &prefix, nb::handle exc) {
    vcore::KeyMasker keys = keys_of(self);
    S.log.log(level, keys, prefix + vcore::str_of(keys.error(exc, kJobCall)));
}

// cirq.LineQubit.range(circuit.n_qubits).
nb::object line_qubits(nb::handle cirq, nb::handle circuit);

// The rows that bodies call on self (module.cpp).
extern vcore::Method m_initialize, m_convert_to_cirq, m_gate_to_cirq, m_convert_result, m_get_version, m_get_backend_type;

// Bodies of the rows.
void init(nb::handle self, nb::handle api_key, nb::handle target, nb::handle noise_model);
nb::object convert_to_cirq(nb::handle self, nb::handle circuit);
nb::object gate_to_cirq(nb::handle self, nb::handle gate, nb::handle qubits);
nb::object convert_result(nb::handle self, nb::handle result, nb::handle total_shots, nb::handle circuit);
Co initialize(nb::handle self);
Co close(nb::handle self);
nb::object is_available(nb::handle self);
Co execute_circuit(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options);
Co submit_job_async(nb::handle self, nb::handle circuit, nb::handle shots, nb::handle options);
Co check_job_status(nb::handle self, nb::handle job_id);
Co get_job_result(nb::handle self, nb::handle job_id, nb::handle circuit);
nb::object execute_circuit_sync(nb::handle self, nb::handle circuit, nb::handle shots);
nb::object get_capabilities(nb::handle self);
nb::object get_backend_info(nb::handle self);
nb::object get_backend_type(nb::handle self);
nb::object get_version(nb::handle self);
nb::object estimate_cost(nb::handle self, nb::handle circuit, nb::handle shots);

} // namespace gatebridge
