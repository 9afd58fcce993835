"""The memory folder view: one agent's records as a virtual folder tree.

``LocalFolderview`` (native) works over any store object answering the
agent memory database's list, lookup, add, delete and count calls. The
folder types, access levels, records and the permission table live here.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import Any, Dict, Optional

from velmora_mcp._native import folderview as _n
from velmora_mcp._native.blobvault import now_iso as _now_iso

LocalFolderview = _n.LocalFolderview

__all__ = [
    "FolderType", "AccessLevel", "FileNode", "FileContent", "FolderStats",
    "FolderPermissions", "FOLDER_PERMISSIONS", "LocalFolderview",
]


class FolderType(Enum):
    """The ten leaf folders; each value is the folder's path."""

    EPISODIC = "context/episodic"
    SEMANTIC = "context/semantic"
    PROCEDURAL = "context/procedural"
    WORKING = "context/working"
    KNOWLEDGE = "documents/knowledge"
    REFERENCES = "documents/references"
    SNAPSHOTS = "checkpoints/snapshots"
    SESSIONS = "checkpoints/sessions"
    ACTIVITY = "logs/activity"
    ERRORS = "logs/errors"


class AccessLevel(Enum):
    """An access right on a folder; each value is its name in lower case."""

    READ = "read"
    WRITE = "write"
    APPEND = "append"
    DELETE = "delete"
    FULL = "full"
    NONE = "none"


@dataclass
class FileNode:
    """One listing entry; the view hands out its ``to_dict()`` map."""

    name: str
    path: str
    type: str
    size: int = 0
    last_modified: str = field(default_factory=_now_iso)
    content_type: str = "file"
    id: Optional[str] = None

    def to_dict(self) -> Dict[str, Any]:
        """The entry as a map; "path" loses its leading and trailing slashes."""
        return {
            "name": self.name,
            "path": self.path.strip("/"),
            "type": self.type,
            "size": self.size,
            "last_modified": self.last_modified,
            "content_type": self.content_type,
            "id": self.id,
        }


@dataclass
class FileContent:
    """The fields of the map ``read_file`` answers, in its key order."""

    content: str
    metadata: Dict[str, Any] = field(default_factory=dict)
    type: str = "json"


@dataclass
class FolderStats:
    """The fields of the map ``get_stats`` answers, in its key order."""

    agent_id: str
    context: Dict[str, int] = field(default_factory=dict)
    documents: Dict[str, int] = field(default_factory=dict)
    checkpoints: Dict[str, int] = field(default_factory=dict)
    logs: Dict[str, int] = field(default_factory=dict)
    total_memories: int = 0
    total_documents: int = 0


@dataclass
class FolderPermissions:
    """Who may read, write and delete in one folder: the user and the agent."""

    user_read: bool = True
    user_write: bool = False
    user_delete: bool = False
    agent_read: bool = True
    agent_write: bool = True
    agent_delete: bool = False


# Built from the native table, which write_file and delete_file consult when
# given an actor.
FOLDER_PERMISSIONS: Dict[FolderType, FolderPermissions] = {
    FolderType(row[0]): FolderPermissions(*row[1:]) for row in _n.FOLDER_RIGHTS
}
