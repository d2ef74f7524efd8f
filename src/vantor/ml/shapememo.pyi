"""Circuit template and binding cache: circuits of one structure are built once, then bound."""

import dataclasses
import logging
import numpy as np
from typing import Any, Callable, Dict, List, Optional, OrderedDict

logger: logging.Logger

@dataclasses.dataclass
class CircuitTemplate:
    structure_hash: str
    gate_sequence: List[Dict[str, Any]]
    n_qubits: int
    n_parameters: int
    metadata: Dict[str, Any]

class Shapememo:
    """Two-level least-recently-used cache of circuit templates and bound circuit maps.

    A repeated request is answered from the bound cache; a new parameter vector for a
    known structure is bound into its template; only a new structure calls the builder."""
    def __init__(self, max_templates: int = 100, max_bound_circuits: int = 1000, enable_statistics: bool = True) -> None:
        """An empty cache of at most `max_templates` templates and `max_bound_circuits` bound circuits."""
        ...
    def get_or_build(self, structure_key: str, parameters: np.ndarray, input_data: np.ndarray, builder_func: Callable[[np.ndarray, np.ndarray], Dict[str, Any]], n_qubits: int, metadata: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        """The circuit for the structure and parameters: cached, bound from a template, or built."""
        ...
    def _hash_parameters(self, parameters: np.ndarray, input_data: np.ndarray) -> str:
        """16 hexadecimal characters of MD5 over the values rounded to six decimals."""
        ...
    def _extract_template(self, circuit: Dict[str, Any], structure_key: str, n_qubits: int, parameters: np.ndarray, metadata: Optional[Dict[str, Any]]) -> CircuitTemplate:
        """The circuit's structure with every angle replaced by a parameter slot."""
        ...
    def _bind_parameters(self, template: CircuitTemplate, parameters: np.ndarray, input_data: np.ndarray) -> Dict[str, Any]:
        """A new circuit map from the template with parameter k in slot k."""
        ...
    def _add_to_template_cache(self, key: str, template: CircuitTemplate) -> None:
        """Stores a template, evicting the least recently used one when full."""
        ...
    def _add_to_bound_cache(self, key: str, circuit: Dict[str, Any]) -> None:
        """Stores a bound circuit, evicting the least recently used one when full."""
        ...
    def _move_to_end(self, cache: OrderedDict, key: str) -> None:
        """Marks the key most recently used."""
        ...
    def clear(self) -> None:
        """Empties both caches."""
        ...
    def clear_bound_cache(self) -> None:
        """Empties the bound cache, keeping the templates."""
        ...
    def get_stats(self) -> Dict[str, Any]:
        """Sizes, hit counters and rates, time saved and a memory estimate."""
        ...
    def print_stats(self) -> None:
        """Deprecated: logs a warning, then the report."""
        ...
    def log_stats(self) -> None:
        """Logs the statistics report line by line."""
        ...

def example_circuit_builder(parameters: np.ndarray, input_data: np.ndarray) -> Dict[str, Any]:
    """Four RY rotations from the first four parameters, then a CNOT chain on four qubits."""
    ...

def _main() -> None:
    """Runs the demonstration as the module run as a program would."""
    ...
