"""Hybrid code search"""

from typing import Any

import velmora_mcp._native.chunkvault
import velmora_mcp._native.codeembeds
import velmora_mcp._native.embedding


_STOP_WORDS: set[str]

_BROAD_INTENT_SIGNALS: set[str]

FILE_EXTENSIONS: set[str]

class Codefinder:
    """
    Hybrid code search over one agent's indexed chunks.

    A query is split into a file token (the first word with a known file
    extension, used as a file filter), route tokens (words with "/") and the
    rest; each chunk's score blends a semantic score (query vector against chunk
    vector) with an IDF-weighted lexical score and a boost for line numbers the
    query names. Searches may run from several threads at once.
    """

    CONCEPT_MAP: dict[str, set[str]]

    SYNONYM_MAP: dict[str, set[str]]

    @property
    def store(self) -> object:
        """The coding context store searched."""

    @property
    def embedbank(self) -> object:
        """The code vector store searched."""

    @property
    def embedding_client(self) -> object:
        """The client that embeds queries."""

    def search(self, agent_id: str, query: str, top_k: int = 5, hybrid_alpha: float = 0.55, file_paths_filter: list[str] | None = None) -> dict[str, Any]:
        """
        Search the agent's chunks for ``query`` (str).

        Args:
            agent_id: the agent (str).
            query: the words to look for; may name a file ("store.py") or a route ("/api/items").
            top_k: hits wanted (int, default 5); a broad query asking for 5 or more gets at least 8.
            hybrid_alpha: weight of the semantic score against the lexical one (float, default 0.55).
            file_paths_filter: a list of file paths to search in, or None for all.

        Returns a dict with "status" ("search_results"), "query" (without the file
        token), "filter" (the file token or None), "results" (each "file_path",
        "chunk" and "score", best first) and "count". When the query cannot be
        embedded a warning is logged and the lexical score alone ranks.
        """

    def _hybrid_search_chunks(self, agent_id: str, query: str, top_k: int, alpha: float, file_filter: str | None = None, route_tokens: list[str] | None = None, file_paths_filter: list[str] | None = None) -> list[dict[str, Any]]: ...

    @staticmethod
    def _decompose_compound(token: str) -> set[str]: ...

    @staticmethod
    def _extract_line_numbers(query: str) -> list[int]: ...

    @staticmethod
    def _detect_query_intent(query: str) -> str: ...

    def _expand_concepts(self, keywords: set[str]) -> set[str]: ...

    @staticmethod
    def _get_chunk_text_bag(chunk: dict[str, Any]) -> set[str]: ...

    def __init__(self, store: velmora_mcp._native.chunkvault.CodingContextStore, embedbank: velmora_mcp._native.codeembeds.Codeembeds, embedding_client: velmora_mcp._native.embedding.RemoteEmbeddingClient | None = None) -> None:
        """
        A search over ``store`` (a CodingContextStore or an object with its calls)
        and ``embedbank`` (a Codeembeds or an object with its calls).
        ``embedding_client`` embeds queries; when it is None or false the vector
        store's own client is used.
        """
