"""An in-process stand-in for cirq-ionq's `Service`, with no network at all.

Jobs are real `cirq_ionq.Job` objects over a fake HTTP client: every circuit sent is serialized by
cirq-ionq's own serializer (so a circuit IonQ would refuse fails here too), simulated with Cirq,
and answered with a histogram as IonQ's API gives it (keys little-endian: qubit 0 is the lowest
bit). cirq-ionq then turns that into its own result objects, `SimulatorResult` for the simulator
and `QPUResult` for "qpu..." targets, exactly as it does against the real service.

Every job is finished when created, so `Job.results()` never waits (the real client would poll
and retry for up to an hour). Tests script other states by editing `client.jobs[job_id]`, or
replace `create_job` / `get_job` on an instance. `FakeService.refuse`, when set, turns a key into
the error that creating the service raises.
"""
from __future__ import annotations

import itertools

import cirq
import cirq_ionq
import numpy as np


class FakeClient:
    """Answers what `cirq_ionq.Job` asks of its HTTP client, from the jobs held here."""

    def __init__(self) -> None:
        self.jobs: dict[str, dict] = {}
        self.histograms: dict[str, dict[str, float]] = {}

    def get_job(self, job_id: str) -> dict:
        if job_id not in self.jobs:
            raise cirq_ionq.IonQNotFoundException(f"Job {job_id} not found")
        return dict(self.jobs[job_id])

    def get_results(self, job_id: str, sharpen: bool | None = None, extra_query_params: dict | None = None):
        return dict(self.histograms[job_id])


def ionq_histogram(circuit: cirq.AbstractCircuit, n_qubits: int) -> dict[str, float]:
    """Outcome probabilities of the circuit, keyed as IonQ's API keys them (little-endian)."""
    qubits = cirq.LineQubit.range(n_qubits)
    state = cirq.final_state_vector(
        cirq.drop_terminal_measurements(circuit), qubit_order=qubits, dtype=np.complex128
    )
    probs = np.abs(state) ** 2
    out = {}
    for index, p in enumerate(probs):
        if p > 1e-12:
            # Cirq's index has qubit 0 as its highest bit; IonQ's as its lowest.
            little = int(format(index, f"0{n_qubits}b")[::-1], 2)
            out[str(little)] = round(float(p), 12)  # as IonQ rounds them
    return out


class FakeService:
    """`cirq_ionq.Service` with the same signatures, serving jobs from memory."""

    created: list["FakeService"] = []  # every service made, in order
    refuse = None  # None, or a function of the key giving the error the constructor raises

    def __init__(
        self,
        remote_host: str | None = None,
        api_key: str | None = None,
        default_target: str | None = None,
        api_version='v0.4',
        max_retry_seconds: int = 3600,
        job_settings: dict | None = None,
        verbose=False,
    ):
        if FakeService.refuse is not None:
            raise FakeService.refuse(api_key)
        self.api_key = api_key
        self.client = FakeClient()
        self.lookups: list[str] = []
        self._ids = itertools.count(1)
        FakeService.created.append(self)

    def create_job(
        self,
        circuit: cirq.AbstractCircuit,
        repetitions: int = 100,
        name: str | None = None,
        target: str | None = None,
        compilation: dict | None = None,
        error_mitigation: dict | None = None,
        noise: dict | None = None,
        metadata: dict | None = None,
        dry_run: bool = False,
        extra_query_params: dict | None = None,
    ) -> cirq_ionq.Job:
        program = cirq_ionq.Serializer().serialize_single_circuit(circuit)
        n_qubits = program.input["qubits"]
        job_id = f"job-{next(self._ids)}"
        self.client.jobs[job_id] = {
            "id": job_id,
            "status": "completed",
            "backend": target,
            "name": name,
            "metadata": {**program.metadata, "shots": str(repetitions)},
            "stats": {"qubits": str(n_qubits)},
        }
        self.client.histograms[job_id] = ionq_histogram(circuit, n_qubits)
        return cirq_ionq.Job(client=self.client, job_dict=self.client.get_job(job_id))

    def get_job(self, job_id: str) -> cirq_ionq.Job:
        self.lookups.append(job_id)
        return cirq_ionq.Job(client=self.client, job_dict=self.client.get_job(job_id))


class ScriptedJob:
    """A job whose answers are given: results (a value, or an exception to raise), status, id."""

    def __init__(self, results=None, status="completed", job_id="scripted-1", repetitions=None):
        self._results = results
        self._status = status
        self._job_id = job_id
        self.results_calls = 0
        if repetitions is not None:
            self.repetitions = lambda: repetitions

    def job_id(self):
        return self._job_id

    def status(self):
        if isinstance(self._status, BaseException):
            raise self._status
        return self._status

    def results(self, timeout_seconds: int = 7200, polling_seconds: int = 1, sharpen=None, extra_query_params=None):
        self.results_calls += 1
        if isinstance(self._results, BaseException):
            raise self._results
        return self._results
