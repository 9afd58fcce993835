"""The memory retriever"""

from typing import Any

import velmora_mcp._native.embedbank
import velmora_mcp.zonvik.blendseek


class Blendseek:
    """
    The memory retriever: hybrid search over memory records with query
    analysis, a search depth that grows with the query's complexity, a boost for
    persons the query names, a time window, and optional reflection rounds.
    Keeps no state between calls; safe from several threads.
    """

    @property
    def embedbank(self) -> object:
        """The vector store searched."""

    @property
    def config(self) -> object:
        """The configuration given (None when none was)."""

    def retrieve(self, agent_id: str, query: str, memories: list[dict[str, Any]], top_k: int | None = None, enable_reflection: bool | None = None) -> list[dict[str, Any]]:
        """
        The memories of ``memories`` (a list of memory dicts) that best answer
        ``query`` (str) for agent ``agent_id`` (str), best first by "hybrid_score".

        ``top_k`` (int, or None/0 for the configuration's final_top_k) caps the
        list; ``enable_reflection`` (bool or None for the configuration's) runs up
        to max_reflection_rounds extra searches while too few hits are held.
        Errors of the vector store propagate.
        """

    def _analyze_query(self, query: str) -> dict[str, Any]: ...

    def _get_stopwords(self) -> set[str]: ...

    def _extract_time_filter(self, query: str) -> dict[str, Any] | None: ...

    def _estimate_complexity(self, query: str, keywords: list[str], persons: list[str], time_filter: dict[str, Any] | None) -> float: ...

    def _compute_dynamic_k(self, query_analysis: dict[str, Any], base_k: int) -> int: ...

    def _apply_symbolic_filter(self, results: list[dict[str, Any]], query_analysis: dict[str, Any]) -> list[dict[str, Any]]: ...

    def _retrieve_with_reflection(self, agent_id: str, original_query: str, memories: list[dict[str, Any]], initial_results: list[dict[str, Any]], query_analysis: dict[str, Any], target_k: int) -> list[dict[str, Any]]: ...

    def _generate_additional_queries(self, original_query: str, query_analysis: dict[str, Any], current_results: list[dict[str, Any]]) -> list[str]: ...

    def search_semantic_only(self, agent_id: str, query: str, memories: list[dict[str, Any]], top_k: int = 5) -> list[dict[str, Any]]:
        """
        The vector store's semantic search of ``memories`` for ``query`` (str), at most ``top_k`` (int, default 5) hits.
        """

    def search_keyword_only(self, query: str, memories: list[dict[str, Any]], top_k: int = 5) -> list[dict[str, Any]]:
        """
        The vector store's keyword search of ``memories`` for ``query`` (str), at most ``top_k`` (int, default 5) hits.
        """

    def __init__(self, embedbank: velmora_mcp._native.embedbank.LocalEmbedbank | None = None, config: velmora_mcp.zonvik.blendseek.RetrievalConfig | None = None) -> None:
        """
        A retriever over ``embedbank`` (a LocalEmbedbank or an object with its
        search calls; None for the process-wide store) with ``config`` (a
        RetrievalConfig or None for the defaults). The configuration's values are
        read when used; a value of the wrong kind fails then.
        """

def get_retriever(embedbank: velmora_mcp._native.embedbank.LocalEmbedbank | None = None, config: velmora_mcp.zonvik.blendseek.RetrievalConfig | None = None) -> Blendseek:
    """
    The process-wide Blendseek, created on first use over ``embedbank`` and
    ``config`` (each None for the defaults); later calls return the same one and
    ignore their arguments.
    """

def reset_retriever() -> None:
    """
    Forget the process-wide retriever; the next get_retriever() creates a new one.
    """

def _retriever_singleton() -> Blendseek: ...
