// Construction, the rows of `CirqIonQBackend`, and the module.
#include "gatebridge.hpp"

#include <string>

namespace gatebridge {

// Module-wide state shared by every backend method. The module body below fills it before the
// class is added, so no method runs while it is still empty. gate_to_cirq logs through S.log.
State S;

// Every argument is checked before the first setattr, so a bad argument leaves the instance
// without attributes. The service starts as None and _initialized as False, so nothing is
// contacted here. The error masking later reads api_key back from the instance.
void init(nb::handle self, nb::handle api_key, nb::handle target, nb::handle noise_model) {
    nb::str key = vcore::arg_str(api_key, "api_key");
    nb::str tgt = vcore::arg_str(target, "target");
    nb::object noise = vcore::arg_opt_str(noise_model, "noise_model");
    setattr(self, VANTOR_ID(api_key), key);
    setattr(self, VANTOR_ID(target), tgt);
    setattr(self, VANTOR_ID(noise_model), noise);
    setattr(self, VANTOR_ID(_service), Py_None);
    setattr(self, VANTOR_ID(_initialized), Py_False);
}

// Each entry binds a C++ function to its Python name, signature text and docstring.
// convert_to_cirq calls m_gate_to_cirq once per gate of a circuit.
constinit vcore::Method m_init = vcore::method<init>(
    "__init__", "(self, api_key: str, target: str = 'simulator', noise_model: Optional[str] = None) -> None",
    "A backend for the IonQ target; nothing is contacted until the first job call.");
constinit vcore::Method m_initialize = vcore::method<initialize>(
    "initialize", "(self) -> None", "Creates the IonQ service handle, once.");
constinit vcore::Method m_convert_to_cirq = vcore::method<convert_to_cirq>(
    "_convert_to_cirq", "(self, circuit: QuantumCircuit) -> 'cirq.Circuit'",
    "The circuit as a Cirq circuit on line qubits, without a measurement.");
constinit vcore::Method m_gate_to_cirq = vcore::method<gate_to_cirq>(
    "_gate_to_cirq", "(self, gate: QuantumGate, qubits: list) -> 'Optional[cirq.Operation]'",
    "The gate as a Cirq operation on the given line qubits; None for a measurement or an unsupported gate.");
constinit vcore::Method m_execute_circuit = vcore::method<execute_circuit>(
    "execute_circuit", "(self, circuit: QuantumCircuit, shots: int = 1000, **options: Any) -> ExecutionResult",
    "Runs the circuit as one IonQ job and returns its counts and probabilities.");
constinit vcore::Method m_convert_result = vcore::method<convert_result>(
    "_convert_result",
    "(self, cirq_result: Any, total_shots: int, original_circuit: Optional[QuantumCircuit]) -> ExecutionResult",
    "The raw result of a job as an execution result.");
constinit vcore::Method m_get_capabilities = vcore::method<get_capabilities>(
    "get_capabilities", "(self) -> BackendCapabilities", "What the target offers.");
constinit vcore::Method m_get_backend_info = vcore::method<get_backend_info>(
    "get_backend_info", "(self) -> dict[str, Any]", "Provider, SDK, target, Cirq version and backend type.");
constinit vcore::Method m_get_backend_type = vcore::method<get_backend_type>(
    "_get_backend_type", "(self) -> BackendType", "SIMULATOR for simulator targets, else QPU.");
constinit vcore::Method m_get_version = vcore::method<get_version>(
    "_get_version", "(self) -> str", "The installed Cirq's version, or 'unknown'.");
constinit vcore::Method m_close = vcore::method<close>(
    "close", "(self) -> None", "Drops the service handle; the next job call creates a new one.");
constinit vcore::Method m_is_available = vcore::method<is_available>(
    "is_available", "(self) -> bool", "Whether the service handle exists.");
constinit vcore::Method m_estimate_cost = vcore::method<estimate_cost>(
    "estimate_cost", "(self, circuit: QuantumCircuit, shots: int) -> float",
    "Estimated cost of running the circuit: 0.0 on a simulator.");
constinit vcore::Method m_submit_job_async = vcore::method<submit_job_async>(
    "submit_job_async", "(self, circuit: QuantumCircuit, shots: int = 1000, **options: Any) -> str",
    "Submits the circuit as an IonQ job and returns its id without waiting for results.");
constinit vcore::Method m_check_job_status = vcore::method<check_job_status>(
    "check_job_status", "(self, job_id: str) -> str",
    "The job's state: 'completed', 'failed', 'running' or 'submitted'.");
constinit vcore::Method m_get_job_result = vcore::method<get_job_result>(
    "get_job_result", "(self, job_id: str, original_circuit: Optional[QuantumCircuit] = None) -> ExecutionResult",
    "Fetches and converts the results of a submitted job.");
constinit vcore::Method m_execute_circuit_sync = vcore::method<execute_circuit_sync>(
    "execute_circuit_sync", "(self, circuit: Any, shots: int = 1000) -> ExecutionResult",
    "Runs execute_circuit to completion on the current event loop.");

namespace {

// The class is built from the 17 method entries above. Its base is given by dotted name, and that
// module is imported in the module body before add_class runs.
vcore::ClassDef CirqIonQBackend{
    "CirqIonQBackend",
    "Quantum backend running the package's circuits on IonQ's simulator or hardware through Cirq.\n\n"
    "Circuits are translated into Cirq circuits on line qubits, measured over all qubits and sent as\n"
    "IonQ jobs through cirq-ionq's service; results come back as counts and probabilities.",
    {&m_init, &m_initialize, &m_convert_to_cirq, &m_gate_to_cirq, &m_execute_circuit, &m_convert_result, &m_get_capabilities,
     &m_get_backend_info, &m_get_backend_type, &m_get_version, &m_close, &m_is_available, &m_estimate_cost,
     &m_submit_job_async, &m_check_job_status, &m_get_job_result, &m_execute_circuit_sync},
    {"vantor.backends.quantum_backend.QuantumBackend"}};

} // namespace
} // namespace gatebridge

using namespace gatebridge;

// The steps run in order: the state first, then the imports, then the logger, and the class last.
VANTOR_MODULE(gatebridge, m) {
    vcore::Module mod(m, "vantor.backends.gatebridge",
                      "IonQ execution through Cirq: a quantum backend on IonQ's simulator and hardware.");
    // The module's dict is kept so that later lookups, such as GateType in gate_to_cirq, find the
    // names added and imported below.
    S.dict = mod.dict();
    // These are prebuilt keyword-name tuples for calls made later: ExecutionResult,
    // BackendCapabilities, the job, and the api_key and key keywords. The order of the names must
    // match the order of the values the callers pass with them.
    S.kw_result = vcore::kw_names({"counts", "probabilities", "total_shots", "metadata"});
    S.kw_caps = vcore::kw_names({"max_qubits", "supported_gates", "backend_type", "supports_mid_circuit_measurement",
                                 "supports_reset", "max_shots", "native_gate_set", "connectivity"});
    S.kw_job = vcore::kw_names({"circuit", "repetitions", "target", "name"});
    S.kw_api_key = vcore::kw_names({"api_key"});
    S.kw_key = vcore::kw_names({"key"});
    // The "result" string is made once and kept for the module's lifetime.
    S.result_key = vcore::keep(vcore::pystr("result"));
    mod.add("asyncio", nb::module_::import_("asyncio"));
    mod.add("logging", nb::module_::import_("logging"));
    mod.add("np", nb::module_::import_("numpy"));
    // The tally of results reads NumPy arrays, so the NumPy C API is loaded here, before any
    // method can reach it.
    vcore::import_numpy(); // the result tally reads arrays
    // The backend interface is required: without it the module does not load.
    vcore::from_import(m, "vantor.backends.quantum_backend",
                       {"BackendCapabilities", "BackendType", "ExecutionResult", "GateType", "QuantumBackend",
                        "QuantumCircuit", "QuantumGate"});
    // The logger is made only after the imports. A failed import above therefore ends the load
    // before any logger exists.
    S.log = vcore::KeyedLogger(mod.add_logger(), keys_of);
    // The class is added last, once the state, the NumPy API and the base interface are all in
    // place.
    mod.add_class(CirqIonQBackend);
}
