"""The code vector store: per-agent chunk vectors keyed by chunk hash."""
from velmora_mcp._native import codeembeds as _n
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient, get_embedding_client  # noqa: F401

Codeembeds = _n.Codeembeds
