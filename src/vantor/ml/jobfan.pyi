"""Concurrent IonQ job submission: an asynchronous client of the IonQ REST job API."""

import dataclasses
import enum
import logging
from typing import Any, Dict, Optional

logger: logging.Logger

class JobStatus(enum.Enum):
    """The state of an IonQ job."""
    READY = 'ready'
    SUBMITTED = 'submitted'
    RUNNING = 'running'
    COMPLETED = 'completed'
    CANCELED = 'canceled'
    FAILED = 'failed'

@dataclasses.dataclass
class BatchJobResult:
    """The outcome of one job: its status, histogram, error and execution time."""
    job_id: str
    status: JobStatus
    measurements: Optional[Dict[str, int]] = ...
    error: Optional[str] = ...
    execution_time_ms: Optional[float] = ...

class Jobfan:
    """Asynchronous client of the IonQ job API over one pooled HTTP session.

    Submits, polls and cancels many jobs at once, with retries and back-off."""
    def __init__(self, api_key: str, max_connections: int = 5, timeout: float = 120.0, retry_attempts: int = 3, base_url: str = 'https://api.ionq.co/v0.4') -> None:
        """A client of the IonQ job API; the session opens on first need."""
        ...
    async def _ensure_session(self) -> None:
        """Opens the pooled session when there is none or it is closed."""
        ...
    async def close(self) -> None:
        """Closes the session, if open."""
        ...
    async def __aenter__(self) -> 'Jobfan':
        """Opens the session."""
        ...
    async def __aexit__(self, exc_type, exc_val, exc_tb) -> None:
        """Closes the session; exceptions pass."""
        ...
    async def submit_batch(self, circuits: list[dict[str, Any]], target: str = 'simulator', shots: int = 1000, name_prefix: str = 'batch') -> list[str]:
        """Submits one job per circuit, all at once, and returns their ids in circuit order."""
        ...
    async def _submit_concurrent(self, circuits: list[dict[str, Any]], target: str, shots: int, name_prefix: str) -> list[str]:
        """Submits every circuit at once; the first failure in circuit order is raised."""
        ...
    async def _submit_single_with_retry(self, circuit: dict[str, Any], target: str, shots: int, name: str) -> str:
        """Submits one circuit, retrying with exponential back-off."""
        ...
    async def _submit_single(self, circuit: dict[str, Any], target: str, shots: int, name: str) -> str:
        """Submits one circuit and returns its job id."""
        ...
    async def get_results_parallel(self, job_ids: list[str], polling_interval: float = 0.2, timeout: float = 120.0) -> list[BatchJobResult]:
        """Polls every job at once until it ends or times out; one record per id, in id order."""
        ...
    async def _poll_single_job(self, job_id: str, polling_interval: float, timeout: float) -> BatchJobResult:
        """Polls one job with a growing interval until it ends or its time limit passes."""
        ...
    async def _get_job_status(self, job_id: str) -> JobStatus:
        """The job's current status."""
        ...
    async def _get_job_result(self, job_id: str, status: JobStatus) -> BatchJobResult:
        """The record of a job that ended with `status`."""
        ...
    async def cancel_jobs(self, job_ids: list[str]) -> None:
        """Cancels every job at once; errors are dropped."""
        ...
    async def _cancel_single_job(self, job_id: str) -> None:
        """Cancels one job."""
        ...
    def get_stats(self) -> dict[str, Any]:
        """The client's call counters."""
        ...

async def example_batch_submission() -> None:
    """Submits twenty two-qubit circuits to the simulator, polls them and logs how many completed."""
    ...

def _main() -> None:
    """Runs the demonstration as the module run as a program would."""
    ...
