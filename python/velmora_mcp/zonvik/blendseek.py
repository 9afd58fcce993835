"""The memory retriever: query analysis, complexity-driven depth, person boost
and time window, and reflection rounds over the vector store's hybrid search."""
from dataclasses import dataclass

from velmora_mcp._native import blendseek as _n
from velmora_mcp.zonvik.embedbank import LocalEmbedbank, get_embedbank  # noqa: F401
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient  # noqa: F401


@dataclass
class RetrievalConfig:
    """Retrieval settings; values are kept as given and read when used.

    The retriever reads ``final_top_k`` (hits returned), ``semantic_weight``
    and ``keyword_weight`` (the mix of the hybrid score),
    ``enable_reflection`` and ``max_reflection_rounds``; the other fields are
    kept for callers and have no effect.
    """

    semantic_top_k: int = 10
    keyword_top_k: int = 10
    final_top_k: int = 5
    semantic_weight: float = 0.6
    keyword_weight: float = 0.4
    enable_query_expansion: bool = False
    enable_reflection: bool = False
    max_reflection_rounds: int = 2
    min_score_threshold: float = 0.1


Blendseek = _n.Blendseek
get_retriever = _n.get_retriever
reset_retriever = _n.reset_retriever

__all__ = ["RetrievalConfig", "Blendseek", "get_retriever", "reset_retriever"]


def __getattr__(name: str) -> object:
    # The process-wide retriever's slot, read live from the core.
    if name == "_retriever_singleton":
        return _n._retriever_singleton()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
