"""Epoch-adaptive circuit simplification: a depth schedule and rotation, identity and entanglement passes over circuit maps."""

import logging
from typing import Any, Optional

__all__ = ['Depthshaper']
logger: logging.Logger

class Depthshaper:
    """Schedules a target depth (gate count) over the epochs and simplifies circuit maps towards it: merges runs of rotations, drops near-identity rotations and, as an approximation, prunes entangling gates. Controlled gates are never merged or dropped as identities."""
    def __init__(self, initial_depth: int = 4, min_depth: int = 2, adaptation_schedule: str = 'linear', enable_gate_merging: bool = True, enable_identity_removal: bool = True, enable_entanglement_pruning: bool = True, identity_threshold: float = 1e-06) -> None:
        """A simplifier whose target depth falls from `initial_depth` towards `min_depth`."""
        ...
    def get_depth_for_epoch(self, epoch: int, total_epochs: int) -> int:
        """The scheduled depth for the epoch, stored as `current_depth`."""
        ...
    def optimize_circuit(self, circuit: dict[str, Any], target_depth: Optional[int] = None, epoch: Optional[int] = None, total_epochs: Optional[int] = None) -> dict[str, Any]:
        """A simplified copy of the circuit map, holding only "qubits" and "circuit"."""
        ...
    def _merge_rotations(self, gates: list[Any]) -> list[Any]:
        """Merges adjacent rotations about one axis on the same qubits; angles normalised into [0, 2π)."""
        ...
    def _remove_identity_gates(self, gates: list[Any], threshold: float) -> list[Any]:
        """Drops rotations whose angle is within `threshold` of a whole turn."""
        ...
    def _prune_entanglement(self, gates: list[Any], target_depth: int) -> list[Any]:
        """Removes middle entangling gates, evenly spread, towards `target_depth`."""
        ...
    def _compute_depth(self, gates: list[Any]) -> int:
        """The number of gates."""
        ...
    def get_statistics(self) -> dict[str, Any]:
        """The depths, the schedule and the switched-on passes."""
        ...
