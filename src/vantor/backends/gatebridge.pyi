"""IonQ execution through Cirq: a quantum backend on IonQ's simulator and hardware."""

import logging
from typing import Any, Optional
from vantor.backends.quantum_backend import BackendCapabilities
from vantor.backends.quantum_backend import BackendType
from vantor.backends.quantum_backend import ExecutionResult
from vantor.backends.quantum_backend import QuantumBackend
from vantor.backends.quantum_backend import QuantumCircuit
from vantor.backends.quantum_backend import QuantumGate
import cirq

logger: logging.Logger

class CirqIonQBackend(QuantumBackend):
    """Quantum backend running the package's circuits on IonQ's simulator or hardware through Cirq.

    Circuits are translated into Cirq circuits on line qubits, measured over all qubits and sent as
    IonQ jobs through cirq-ionq's service; results come back as counts and probabilities."""
    def __init__(self, api_key: str, target: str = 'simulator', noise_model: Optional[str] = None) -> None:
        """A backend for the IonQ target; nothing is contacted until the first job call."""
        ...
    async def initialize(self) -> None:
        """Creates the IonQ service handle, once."""
        ...
    def _convert_to_cirq(self, circuit: QuantumCircuit) -> 'cirq.Circuit':
        """The circuit as a Cirq circuit on line qubits, without a measurement."""
        ...
    def _gate_to_cirq(self, gate: QuantumGate, qubits: list) -> 'Optional[cirq.Operation]':
        """The gate as a Cirq operation on the given line qubits; None for a measurement or an unsupported gate."""
        ...
    async def execute_circuit(self, circuit: QuantumCircuit, shots: int = 1000, **options: Any) -> ExecutionResult:
        """Runs the circuit as one IonQ job and returns its counts and probabilities."""
        ...
    def _convert_result(self, cirq_result: Any, total_shots: int, original_circuit: Optional[QuantumCircuit]) -> ExecutionResult:
        """The raw result of a job as an execution result."""
        ...
    def get_capabilities(self) -> BackendCapabilities:
        """What the target offers."""
        ...
    def get_backend_info(self) -> dict[str, Any]:
        """Provider, SDK, target, Cirq version and backend type."""
        ...
    def _get_backend_type(self) -> BackendType:
        """SIMULATOR for simulator targets, else QPU."""
        ...
    def _get_version(self) -> str:
        """The installed Cirq's version, or 'unknown'."""
        ...
    async def close(self) -> None:
        """Drops the service handle; the next job call creates a new one."""
        ...
    def is_available(self) -> bool:
        """Whether the service handle exists."""
        ...
    def estimate_cost(self, circuit: QuantumCircuit, shots: int) -> float:
        """Estimated cost of running the circuit: 0.0 on a simulator."""
        ...
    async def submit_job_async(self, circuit: QuantumCircuit, shots: int = 1000, **options: Any) -> str:
        """Submits the circuit as an IonQ job and returns its id without waiting for results."""
        ...
    async def check_job_status(self, job_id: str) -> str:
        """The job's state: 'completed', 'failed', 'running' or 'submitted'."""
        ...
    async def get_job_result(self, job_id: str, original_circuit: Optional[QuantumCircuit] = None) -> ExecutionResult:
        """Fetches and converts the results of a submitted job."""
        ...
    def execute_circuit_sync(self, circuit: Any, shots: int = 1000) -> ExecutionResult:
        """Runs execute_circuit to completion on the current event loop."""
        ...
