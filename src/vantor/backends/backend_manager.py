"""Chooses the backend that trainers run on."""

from __future__ import annotations

import logging
from typing import Any

from .local_simulator import LocalSimulatorBackend
from .quantum_backend import QuantumBackend

logger = logging.getLogger(__name__)


class BackendManager:
    """Named registry of backends; the local simulator is the default."""

    def __init__(self, default_backend: QuantumBackend | None = None, seed: int | None = None):
        self._backends: dict[str, Any] = {}
        self._default = "local_simulator"
        self._backends[self._default] = (
            default_backend if default_backend is not None else LocalSimulatorBackend(seed=seed)
        )

    def register_backend(self, name: str, backend: Any, make_default: bool = False) -> None:
        self._backends[name] = backend
        if make_default:
            self._default = name

    def get_backend(self, name: str | None = None) -> Any:
        key = self._default if name is None else name
        try:
            return self._backends[key]
        except KeyError:
            raise ValueError(f"Unknown backend: {key}") from None

    def list_backends(self) -> list[str]:
        return list(self._backends)


_manager: BackendManager | None = None


def get_backend(name: str | None = None) -> Any:
    """The process-wide manager's backend (the local simulator by default)."""
    global _manager
    if _manager is None:
        _manager = BackendManager()
    return _manager.get_backend(name)
