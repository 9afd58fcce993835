"""Our stand-in for the memory record types the agent memory database imports.

The database keeps its records as plain maps; these dataclasses describe the
same records for code that wants typed values.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

__all__ = ["MemoryEntry", "Checkpoint", "ActivityLog"]


@dataclass
class MemoryEntry:
    """One memory of an agent."""

    id: str = ""
    content: str = ""
    lossless_restatement: str = ""
    memory_type: str = "episodic"
    keywords: List[str] = field(default_factory=list)
    persons: List[str] = field(default_factory=list)
    entities: List[str] = field(default_factory=list)
    topic: str = ""
    importance: float = 0.5
    metadata: Dict[str, Any] = field(default_factory=dict)
    agent_id: str = ""
    created_at: str = ""
    updated_at: str = ""


@dataclass
class Checkpoint:
    """A named note of an agent's memory counts and history commit."""

    id: str = ""
    agent_id: str = ""
    checkpoint_type: str = "snapshot"
    name: str = ""
    description: str = ""
    commit_hash: Optional[str] = None
    memory_counts: Dict[str, int] = field(default_factory=dict)
    metadata: Dict[str, Any] = field(default_factory=dict)
    created_at: str = ""


@dataclass
class ActivityLog:
    """One entry of an agent's activity log."""

    id: str = ""
    agent_id: str = ""
    log_type: str = ""
    action: str = ""
    resource_type: str = ""
    resource_id: str = ""
    actor_type: str = ""
    actor_id: str = ""
    details: Dict[str, Any] = field(default_factory=dict)
    created_at: str = ""
