"""The memory engine.

Its main names load on first use, so importing the package alone loads
nothing else (and prints nothing)::

    from velmora_mcp.zonvik import LocalRecallbase, MemoryDAG

The package also answers to the top-level name ``zonvik`` when its parent
folder is on the module search path (the developer programs import it that
way); that name is an alias whose modules are the very modules of
``velmora_mcp.zonvik``.
"""
if __name__ != "velmora_mcp.zonvik":
    # Reached as a top-level package: hand over to the one real package.
    import os as _os
    import sys as _sys

    try:
        import velmora_mcp  # noqa: F401
    except ImportError:
        # Run from a checkout without an install: velmora_mcp sits two folders up.
        _sys.path.append(_os.path.dirname(_os.path.dirname(_os.path.dirname(_os.path.abspath(__file__)))))
    from velmora_mcp._aliases import alias_package

    alias_package(__name__, "velmora_mcp.zonvik")
else:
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

    from typing import TYPE_CHECKING as _TYPE_CHECKING

    if _TYPE_CHECKING:
        # What type checkers and editors follow; at run time the names load lazily.
        from .blobvault import (Blobvault, CognitiveTree, MemoryBlob, MemoryCommit, MemoryDAG,
                                NothingToCommitError, ObjectType, TreeEntry)
        from .embedding import (RemoteEmbeddingClient, create_vector, get_embedding, get_embedding_client,
                                get_embeddings, reset_embedding_client)
        from .folderview import LocalFolderview
        from .recallbase import LocalRecallbase
        from .sessiondesk import Sessiondesk, get_sessiondesk
