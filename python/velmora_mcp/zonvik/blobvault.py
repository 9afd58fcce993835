"""Content-addressed memory history.

Blobs, trees and commits are immutable objects named by the SHA-256 of their
canonical JSON text and stored zlib-compressed under ``objects/``; refs name
each agent's head, branches and tags. ``Blobvault`` (the store) and
``MemoryDAG`` (staging, commit, history, checkout, branches, tags, export and
search) are native; the record types live here as dataclasses, and their
canonical text and id come from the native core.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import Any, Dict, List, Optional

from velmora_mcp import _native
from velmora_mcp._native import blobvault as _n

Blobvault = _n.Blobvault
MemoryDAG = _n.MemoryDAG
# Raised by MemoryDAG.commit when nothing is staged; a ValueError, so callers
# may catch either.
NothingToCommitError = _native.NothingToCommitError

__all__ = [
    "ObjectType",
    "MemoryBlob",
    "TreeEntry",
    "CognitiveTree",
    "MemoryCommit",
    "Blobvault",
    "MemoryDAG",
    "NothingToCommitError",
]


def _require(value: Any, kind: type, name: str) -> None:
    # Exact-type argument check, worded like the native gates.
    if type(value) is not kind:
        raise TypeError(f"{name} must be {kind.__name__}, not {type(value).__name__}")


class ObjectType(str, Enum):
    """Kind of a stored object; each member equals the text stored under "type"."""

    BLOB = "blob"
    TREE = "tree"
    COMMIT = "commit"


@dataclass
class MemoryBlob:
    """One memory as stored in the history: its text and its attributes.

    ``memory_type`` defaults to "episodic", ``importance`` to 0.5 and
    ``created_at`` to the current time (ISO 8601).
    """

    content: str
    memory_type: str = "episodic"
    importance: float = 0.5
    tags: List[str] = field(default_factory=list)
    keywords: List[str] = field(default_factory=list)
    persons: List[str] = field(default_factory=list)
    metadata: Dict[str, Any] = field(default_factory=dict)
    created_at: str = field(default_factory=_n.now_iso)

    def to_dict(self) -> Dict[str, Any]:
        """The blob's stored map: "type" ("blob"), then every field in order."""
        return {
            "type": ObjectType.BLOB.value,
            "content": self.content,
            "memory_type": self.memory_type,
            "importance": self.importance,
            "tags": self.tags,
            "keywords": self.keywords,
            "persons": self.persons,
            "metadata": self.metadata,
            "created_at": self.created_at,
        }

    @classmethod
    def from_dict(cls, data: Dict[str, Any]) -> "MemoryBlob":
        """Rebuild a blob from its stored map.

        ``data`` must be a dict holding "content"; missing fields take their
        defaults ("created_at" the current time). Raises TypeError when
        ``data`` is not a dict and KeyError when "content" is missing.
        """
        # Values are adopted as stored: an integral importance stays an integer.
        _require(data, dict, "data")
        return cls(
            content=data["content"],
            memory_type=data.get("memory_type", "episodic"),
            importance=data.get("importance", 0.5),
            tags=data["tags"] if "tags" in data else [],
            keywords=data["keywords"] if "keywords" in data else [],
            persons=data["persons"] if "persons" in data else [],
            metadata=data["metadata"] if "metadata" in data else {},
            created_at=data["created_at"] if "created_at" in data else _n.now_iso(),
        )

    @property
    def sha(self) -> str:
        """The object id: SHA-256 (64 lower-case hex digits) of the canonical JSON of ``to_dict()``."""
        return _n.object_id(self.to_dict())


@dataclass
class TreeEntry:
    """One reference from a tree to a blob: file ``mode``, blob ``sha``, ``path`` and ``name``."""

    mode: str
    sha: str
    path: str
    name: str

    def to_dict(self) -> Dict[str, Any]:
        """The entry's map: "mode", "sha", "path", "name"."""
        return {"mode": self.mode, "sha": self.sha, "path": self.path, "name": self.name}


@dataclass
class CognitiveTree:
    """One snapshot: entries in insertion order, duplicates allowed."""

    entries: List[TreeEntry] = field(default_factory=list)

    def add_entry(self, entry: TreeEntry) -> None:
        """Append ``entry``; an entry with the same path is kept too."""
        self.entries.append(entry)

    def get_entry(self, path: str) -> Optional[TreeEntry]:
        """The first entry whose path equals ``path`` (a str), or None.

        Raises TypeError when ``path`` is not a str.
        """
        _require(path, str, "path")
        for entry in self.entries:
            if entry.path == path:
                return entry
        return None

    def to_dict(self) -> Dict[str, Any]:
        """The tree's stored map: "type" ("tree") and the entries' maps in order."""
        return {"type": ObjectType.TREE.value, "entries": [e.to_dict() for e in self.entries]}

    @classmethod
    def from_dict(cls, data: Dict[str, Any]) -> "CognitiveTree":
        """Rebuild a tree from its stored map (a dict; "entries" defaults to none).

        Raises TypeError when ``data`` is not a dict or an entry does not hold
        exactly the keys "mode", "sha", "path" and "name".
        """
        # Each element must hold exactly the four entry keys; anything else is
        # the TypeError of the keyword call.
        _require(data, dict, "data")
        return cls(entries=[TreeEntry(**element) for element in data.get("entries", [])])

    @property
    def sha(self) -> str:
        """The object id: SHA-256 (64 lower-case hex digits) of the canonical JSON of ``to_dict()``."""
        return _n.object_id(self.to_dict())


@dataclass
class MemoryCommit:
    """One commit on an agent's line of history.

    ``tree_sha`` names the snapshot, ``parents`` the earlier commits (none
    for the first); ``timestamp`` defaults to the current time.
    """

    tree_sha: str
    message: str
    author: str
    agent_id: str
    parents: List[str] = field(default_factory=list)
    timestamp: str = field(default_factory=_n.now_iso)
    stats: Dict[str, int] = field(default_factory=dict)

    def to_dict(self) -> Dict[str, Any]:
        """The commit's stored map: "type" ("commit"), "tree", "parents",
        "author", "agent_id", "message", "timestamp", "stats"."""
        return {
            "type": ObjectType.COMMIT.value,
            "tree": self.tree_sha,
            "parents": self.parents,
            "author": self.author,
            "agent_id": self.agent_id,
            "message": self.message,
            "timestamp": self.timestamp,
            "stats": self.stats,
        }

    @classmethod
    def from_dict(cls, data: Dict[str, Any]) -> "MemoryCommit":
        """Rebuild a commit from its stored map.

        ``data`` must be a dict holding "tree" and "message"; "author" and
        "agent_id" default to "system", "timestamp" to the current time.
        Raises TypeError when ``data`` is not a dict and KeyError when a
        required key is missing.
        """
        _require(data, dict, "data")
        tree_sha = data["tree"]
        message = data["message"]
        return cls(
            tree_sha=tree_sha,
            message=message,
            author=data.get("author", "system"),
            agent_id=data.get("agent_id", "system"),
            parents=data["parents"] if "parents" in data else [],
            timestamp=data["timestamp"] if "timestamp" in data else _n.now_iso(),
            stats=data["stats"] if "stats" in data else {},
        )

    @property
    def sha(self) -> str:
        """The object id: SHA-256 (64 lower-case hex digits) of the canonical JSON of ``to_dict()``."""
        return _n.object_id(self.to_dict())


# The store rebuilds records read from disk with these classes' from_dict.
_n._register_record_types(MemoryBlob, CognitiveTree, MemoryCommit)
