"""Registry of groups of correlated, entangled entities."""

import dataclasses
from typing import Any, Optional

__all__ = ['EntangledGroup', 'Pairbook']

@dataclasses.dataclass
class EntangledGroup:
    group_id: str
    entity_ids: set[str]
    correlation_strength: float
    metadata: dict[str, Any] = ...

class Pairbook:
    """Named groups of correlated entities with a reverse index by entity."""
    def __init__(self) -> None:
        """An empty registry."""
        ...
    def create_entangled_group(self, group_id: str, entity_ids: list[str], correlation_strength: float = 0.85) -> EntangledGroup:
        """Stores a new group of the listed entities and returns its record."""
        ...
    def add_entity_to_group(self, group_id: str, entity_id: str) -> None:
        """Adds an entity to a stored group."""
        ...
    def remove_entity_from_group(self, group_id: str, entity_id: str) -> None:
        """Takes an entity out of a group; a group left without members is deleted."""
        ...
    def update_entity(self, entity_id: str, new_data: dict[str, Any]) -> list[str]:
        """Ids of the entities sharing a group with the entity; changes nothing."""
        ...
    def get_entangled_partners(self, entity_id: str) -> list[str]:
        """Ids of the entities sharing a group with the entity, each once."""
        ...
    def measure_correlation(self, entity_a: str, entity_b: str) -> Optional[float]:
        """Strongest correlation of the groups both entities share, or None."""
        ...
    def get_group(self, group_id: str) -> Optional[EntangledGroup]:
        """The stored group, or None."""
        ...
    def get_groups_for_entity(self, entity_id: str) -> list[EntangledGroup]:
        """The stored groups that hold the entity."""
        ...
