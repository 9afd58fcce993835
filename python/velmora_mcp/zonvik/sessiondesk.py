"""Sessions and context over the agent memory database: ``Sessiondesk``.

``Sessiondesk`` and ``get_sessiondesk`` are native; a ``Sessiondesk`` opens
its store through ``velmora_mcp.zonvik.recallbase`` and keeps its sessions
in memory only. ``SessionContext`` is the record of one open session.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List

from velmora_mcp.zonvik import folderview, recallbase  # noqa: F401
from velmora_mcp._native import sessiondesk as _n
from velmora_mcp._native.blobvault import now_iso as _now_iso

Sessiondesk = _n.Sessiondesk
get_sessiondesk = _n.get_sessiondesk

PREFERENCE_TRIGGERS = _n.PREFERENCE_TRIGGERS
WORK_TRIGGERS = _n.WORK_TRIGGERS
DATE_TRIGGERS = _n.DATE_TRIGGERS
IDENTITY_WORDS = _n.IDENTITY_WORDS
PREFERENCE_WORDS = _n.PREFERENCE_WORDS
EXPLICIT_MEMORY_WORDS = _n.EXPLICIT_MEMORY_WORDS
WORK_WORDS = _n.WORK_WORDS
RECALL_QUESTION_WORDS = _n.RECALL_QUESTION_WORDS
CORRECTION_WORDS = _n.CORRECTION_WORDS

__all__ = ["SessionContext", "Sessiondesk", "get_sessiondesk"]


@dataclass
class SessionContext:
    """The state of one open session."""

    agent_id: str
    session_id: str
    started_at: str = field(default_factory=_now_iso)
    last_activity: str = field(default_factory=_now_iso)
    working_memory: List[Dict[str, Any]] = field(default_factory=list)
    recent_queries: List[str] = field(default_factory=list)
    conversation_summary: str = ""
    key_points: List[str] = field(default_factory=list)

    def to_dict(self) -> Dict[str, Any]:
        """A summary map: the ids and times, "working_memory_count", the last
        five "recent_queries", the summary and the key points."""
        return {
            "agent_id": self.agent_id,
            "session_id": self.session_id,
            "started_at": self.started_at,
            "last_activity": self.last_activity,
            "working_memory_count": len(self.working_memory),
            "recent_queries": self.recent_queries[-5:],
            "conversation_summary": self.conversation_summary,
            "key_points": self.key_points,
        }


def __getattr__(name: str) -> object:
    # The process-wide desk, read live from the core.
    if name == "_sessiondesk":
        return _n._sessiondesk_slot()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
