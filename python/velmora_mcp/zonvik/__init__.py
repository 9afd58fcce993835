"""The memory engine.

Its main names load on first use, so importing the package alone loads
nothing else (and prints nothing)::

    from velmora_mcp.zonvik import LocalRecallbase, MemoryDAG
"""
from velmora_mcp._lazy import lazy_exports

# Public name -> the module of this package that defines it.
_EXPORTS = {
    "LocalRecallbase": "recallbase",
    "LocalFolderview": "folderview",
    "Sessiondesk": "sessiondesk",
    "get_sessiondesk": "sessiondesk",
    "RemoteEmbeddingClient": "embedding",
    "get_embedding_client": "embedding",
    "reset_embedding_client": "embedding",
    "get_embedding": "embedding",
    "get_embeddings": "embedding",
    "create_vector": "embedding",
    "Blobvault": "blobvault",
    "MemoryDAG": "blobvault",
    "MemoryBlob": "blobvault",
    "MemoryCommit": "blobvault",
    "CognitiveTree": "blobvault",
    "TreeEntry": "blobvault",
    "ObjectType": "blobvault",
    "NothingToCommitError": "blobvault",
}

__all__ = sorted(_EXPORTS)

__getattr__, __dir__ = lazy_exports(__name__, _EXPORTS)
