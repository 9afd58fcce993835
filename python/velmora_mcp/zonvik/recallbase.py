"""The agent memory database.

``LocalRecallbase`` keeps each agent's memories, documents, checkpoints and
activity log as JSON files under the memory root, searches memories by
keywords or through the memory vector store and retriever (loaded from
``velmora_mcp.zonvik.embedbank`` and ``.blendseek`` on first use), and stages
each new memory in the memory history. The class is native.
"""
from velmora_mcp._native import recallbase as _n

# The history this store writes, and the record types of the platform; the
# module needs them to load.
from velmora_mcp.zonvik.blobvault import MemoryBlob, MemoryDAG  # noqa: F401
from velmora_mcp.zonvik.recordkinds import ActivityLog, Checkpoint, MemoryEntry  # noqa: F401

LocalRecallbase = _n.LocalRecallbase

__all__ = ["LocalRecallbase"]
