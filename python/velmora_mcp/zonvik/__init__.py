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
        # Each is imported "as" itself: an explicit re-export, which a checker
        # that takes no implicit ones (mypy --strict) also accepts.
        from .blobvault import Blobvault as Blobvault, CognitiveTree as CognitiveTree
        from .blobvault import MemoryBlob as MemoryBlob, MemoryCommit as MemoryCommit, MemoryDAG as MemoryDAG
        from .blobvault import NothingToCommitError as NothingToCommitError, ObjectType as ObjectType
        from .blobvault import TreeEntry as TreeEntry
        from .embedding import RemoteEmbeddingClient as RemoteEmbeddingClient, create_vector as create_vector
        from .embedding import get_embedding as get_embedding, get_embedding_client as get_embedding_client
        from .embedding import get_embeddings as get_embeddings, reset_embedding_client as reset_embedding_client
        from .folderview import LocalFolderview as LocalFolderview
        from .recallbase import LocalRecallbase as LocalRecallbase
        from .sessiondesk import Sessiondesk as Sessiondesk, get_sessiondesk as get_sessiondesk
