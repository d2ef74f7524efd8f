"""Training metrics: per-batch and per-epoch records, statistics, analyses and metric files."""

import dataclasses
import logging
from typing import Any, Optional

logger: logging.Logger

@dataclasses.dataclass
class BatchMetrics:
    batch_idx: int
    epoch: int
    loss: float
    gradient_norm: float
    n_circuits: int
    time_ms: float
    learning_rate: float
    timestamp: float
    cache_hit_rate: Optional[float] = ...
    method_used: Optional[str] = ...
    param_variance: Optional[float] = ...

@dataclasses.dataclass
class EpochMetrics:
    epoch: int
    avg_loss: float
    min_loss: float
    max_loss: float
    total_time_ms: float
    total_circuits: int
    avg_gradient_norm: float
    timestamp: float
    cache_hit_rate: Optional[float] = ...

class Statledger:
    """Records every training batch and epoch, derives statistics and analyses, and rewrites three JSON metric files."""
    def __init__(self, log_dir: Optional[str] = None, save_interval: int = 10) -> None:
        """A recorder writing its metric files into `log_dir` (none: no files)."""
        ...
    def log_batch(self, batch_idx: int, epoch: int, loss: float, gradient_norm: float, n_circuits: int, time_ms: float, learning_rate: float, cache_stats: Optional[dict[str, Any]] = None, method_used: Optional[str] = None) -> None:
        """Records one training batch; every `save_interval` batches the files are rewritten."""
        ...
    def log_epoch(self, epoch: int) -> None:
        """Records the epoch from the batches since the last one."""
        ...
    def _save_metrics(self) -> None:
        """Rewrites the three metric files; a failure is logged."""
        ...
    def get_statistics(self) -> dict[str, Any]:
        """Totals, loss figures and rates over the recorded batches."""
        ...
    def reset(self) -> None:
        """Forgets every record."""
        ...
    def __repr__(self) -> str:
        """Counts and runtime at a glance."""
        ...
    def get_convergence_data(self) -> dict[str, list[Any]]:
        """The recorded series, batch by batch and epoch by epoch."""
        ...
    def identify_bottlenecks(self) -> dict[str, Any]:
        """Where the batches spend their time."""
        ...
    def estimate_speedup(self, baseline_circuits_per_batch: int = 96) -> dict[str, Any]:
        """The circuit and time savings against a baseline number of circuits per batch."""
        ...
