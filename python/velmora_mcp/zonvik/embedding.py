"""Embedding vectors, cosine similarity and the remote embedding service client.

All of it lives in the native core; this module re-exports its names.
"""
from velmora_mcp._native import embedding as _n

HAS_ARRAY_LIBRARY = _n.HAS_ARRAY_LIBRARY
HAS_NUMPY = HAS_ARRAY_LIBRARY

PlainVector = _n.PlainVector
create_vector = _n.create_vector
zeros_vector = _n.zeros_vector
vector_norm = _n.vector_norm
vector_dot = _n.vector_dot
stack_vectors = _n.stack_vectors

RemoteEmbeddingClient = _n.RemoteEmbeddingClient
get_embedding_client = _n.get_embedding_client
reset_embedding_client = _n.reset_embedding_client
get_embedding = _n.get_embedding
get_embeddings = _n.get_embeddings

__all__ = [
    "HAS_ARRAY_LIBRARY", "HAS_NUMPY", "PlainVector", "create_vector", "zeros_vector",
    "vector_norm", "vector_dot", "stack_vectors", "RemoteEmbeddingClient",
    "get_embedding_client", "reset_embedding_client", "get_embedding", "get_embeddings",
]


def __getattr__(name: str) -> object:
    # The process-wide client slot, read live from the core.
    if name == "_embedding_client_singleton":
        return _n._embedding_client_singleton()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
