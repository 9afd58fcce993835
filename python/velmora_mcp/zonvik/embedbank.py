"""The memory vector store: per-agent memory vectors, and keyword, semantic
and hybrid search over memory records."""
from velmora_mcp._native import embedbank as _n
from velmora_mcp.zonvik.embedding import (  # noqa: F401
    HAS_NUMPY, RemoteEmbeddingClient, create_vector, get_embedding_client, vector_dot, vector_norm, zeros_vector,
)

LocalEmbedbank = _n.LocalEmbedbank
get_embedbank = _n.get_embedbank
reset_embedbank = _n.reset_embedbank

__all__ = ["LocalEmbedbank", "get_embedbank", "reset_embedbank"]


def __getattr__(name: str) -> object:
    # The process-wide store's slot, read live from the core.
    if name == "_embedbank_singleton":
        return _n._embedbank_singleton()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
