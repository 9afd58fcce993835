"""The code ingestion pipeline"""

from typing import Any

import velmora_mcp._native.chunkvault
import velmora_mcp._native.codeembeds
import velmora_mcp._native.embedding


class Codeingest:
    """
    Turns one file's chunks into stored chunk records for an agent.

    Each chunk (a copy; the caller's dicts are not changed) gets enriched
    keywords and a content hash ("hash_id", the SHA-256 of its content with white
    space collapsed); chunks whose hash has no vector yet take the chunk cache's
    vector or are embedded in one batch. The records go to the coding context
    store, whose answer is returned.
    """

    @property
    def store(self) -> object:
        """The coding context store written to."""

    @property
    def embedbank(self) -> object:
        """The code vector store written to."""

    @property
    def embedding_client(self) -> object:
        """The client that embeds chunks."""

    def process_file_chunks(self, agent_id: str, file_path: str, chunks: list[dict[str, Any]], language: str = 'auto', session_id: str = '') -> dict[str, Any] | None:
        """
        Store the chunks of file ``file_path`` (str) for agent ``agent_id`` (str).

        ``chunks`` is a list of chunk dicts (name, type, content, start_line,
        end_line, ...); ``language`` (str, default "auto") and ``session_id`` (str,
        default "") are recorded with them. Returns the store's answer to
        store_file_chunks (a dict or None). Raises TypeError when ``chunks`` is not a
        list or a chunk is not a dict.
        """

    @staticmethod
    def _enrich_keywords(chunk: dict[str, Any]) -> list[str]: ...

    def _prepare_embedding_text(self, chunk: dict[str, Any]) -> str: ...

    @staticmethod
    def _generate_qa_hints(chunk: dict[str, Any]) -> list[str]: ...

    def __init__(self, store: velmora_mcp._native.chunkvault.CodingContextStore, embedbank: velmora_mcp._native.codeembeds.Codeembeds, embedding_client: velmora_mcp._native.embedding.RemoteEmbeddingClient | None = None) -> None:
        """
        An ingester writing to ``store`` (a CodingContextStore or an object with its
        calls) and ``embedbank`` (a Codeembeds or an object with its calls).
        ``embedding_client`` (an object with ``embed``/``embed_batch``) embeds the
        chunks; when it is None or false the vector store's own client is used.
        """
