"""The memory vector store"""

import pathlib
from typing import Any

import velmora_mcp._native.embedding


class LocalEmbedbank:
    """
    The memory vector store: one embedding per memory id for each agent, kept
    in <root>/agents/<agent>/vectors.json, and keyword, semantic and hybrid
    search over memory records the caller hands in (lists of memory dicts with
    "id" and text). Safe to use from several threads and processes.

    A failed embedding (an all-zero vector) is never stored; a failed save is
    reported by the call's result and one "[Embedbank] " line.
    """

    @property
    def root_path(self) -> pathlib.Path:
        """The store's folder (pathlib.Path, absolute)."""

    @property
    def auto_embed(self) -> bool:
        """The auto_embed setting given (bool)."""

    @property
    def embedding_client(self) -> object:
        """The client that embeds texts."""

    def _get_agent_path(self, agent_id: str) -> pathlib.Path: ...

    def _get_vectors_path(self, agent_id: str) -> pathlib.Path: ...

    @staticmethod
    def _to_list(vector: velmora_mcp._native.embedding.Float32Array | velmora_mcp._native.embedding.PlainVector | list[float]) -> list[float]: ...

    def _load_vectors(self, agent_id: str) -> dict[str, Any]: ...

    def _save_vectors(self, agent_id: str, vectors: dict[str, Any]) -> None: ...

    def add_vector(self, agent_id: str, entry_id: str, text: str) -> list[float] | None:
        """
        Embed ``text`` (str) and store the vector as ``entry_id`` (str) of the agent
        ``agent_id`` (str); an existing entry keeps its place. Returns the stored
        vector as a list of floats, or None when embedding or saving failed.
        """

    def add_vectors_batch(self, agent_id: str, entries: list[dict[str, Any]]) -> int:
        """
        Embed every record of ``entries`` (a list of memory dicts) that has an id and
        a text but no stored vector, and save once. Returns the number added (0 after
        a failed save).
        """

    def get_vector(self, agent_id: str, entry_id: str) -> velmora_mcp._native.embedding.Float32Array | velmora_mcp._native.embedding.PlainVector | None:
        """The stored vector of ``entry_id`` (str) of the agent, or None."""

    def delete_vector(self, agent_id: str, entry_id: str) -> bool:
        """
        Delete the vector of ``entry_id`` (str). Returns True when one was removed and saved.
        """

    def get_stats(self, agent_id: str) -> dict[str, Any]:
        """
        A dict with "agent_id", "vector_count", "dimension" and "cache_size" (the client's cache entries).
        """

    def clear_vectors(self, agent_id: str) -> None:
        """
        Delete the agent's vector file and forget its vectors. Raises OSError when the file cannot be removed.
        """

    def keyword_search(self, query: str, memories: list[dict[str, Any]], top_k: int = 5) -> list[dict[str, Any]]:
        """
        Rank ``memories`` (a list of memory dicts) by the words of ``query`` (str).
        Returns at most ``top_k`` (int, default 5) copies of the matching records,
        best first, each with "keyword_score".
        """

    def semantic_search(self, agent_id: str, query: str, memories: list[dict[str, Any]], top_k: int = 5, threshold: float = 0.0) -> list[dict[str, Any]]:
        """
        Rank the agent's ``memories`` (a list of memory dicts) by cosine similarity of
        their stored vectors to the embedding of ``query`` (str). Returns at most
        ``top_k`` (int, default 5) copies with "semantic_score" >= ``threshold``
        (float, default 0.0), best first; an empty list when the query cannot be embedded.
        """

    def hybrid_search(self, agent_id: str, query: str, memories: list[dict[str, Any]], top_k: int = 5, semantic_weight: float = 0.6, keyword_weight: float = 0.4, threshold: float = 0.0) -> list[dict[str, Any]]:
        """
        Combine semantic and keyword ranking of the agent's ``memories`` (a list of memory dicts).
        Each hit's "hybrid_score" is ``semantic_weight`` (default 0.6) times its semantic score plus
        ``keyword_weight`` (default 0.4) times its keyword score, each scaled by the best of its kind,
        rounded to 3 places; hits below ``threshold`` (float, default 0.0) are dropped. Returns at most
        ``top_k`` (int, default 5) copies, best first, with "hybrid_score", "semantic_score" and "keyword_score".
        """

    def __init__(self, root_path: str = './.zonvik_data', embedding_client: velmora_mcp._native.embedding.RemoteEmbeddingClient | None = None, auto_embed: bool = True) -> None:
        """
        Open the store at ``root_path`` (str, default "./.zonvik_data"; made absolute
        and created).

        Args:
            embedding_client: an object with ``embed(text)``, or None for the
                process-wide client (cache under <root>/.embedding_cache).
            auto_embed: taken by truth, default True.
        """

def get_embedbank(root_path: str = './.zonvik_data') -> LocalEmbedbank:
    """
    The process-wide LocalEmbedbank, created on first use at ``root_path`` (str,
    default "./.zonvik_data"); later calls return the same store. A LocalRecallbase
    uses the store of its own folder: this one when its root is this store's.
    """

def reset_embedbank() -> None:
    """
    Forget the process-wide store; the next get_embedbank() creates a new one.
    """

def _embedbank_singleton() -> LocalEmbedbank: ...
