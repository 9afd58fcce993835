"""The coding context store"""

from typing import Any


class CodingContextStore:
    """
    The coding context store: each agent's file contexts (one JSON file per
    indexed file), the chunk cache shared by all agents, and the global index,
    under the root folder. Every file is rewritten whole through a temporary file
    and a rename; file names are digests, so no caller text becomes a path.
    Thread-safe; ``agent_id`` arguments are str.
    """

    @property
    def root_path(self) -> str:
        """The store's folder (str, absolute)."""

    def store_file_chunks(self, agent_id: str, file_path: str, chunks: list[dict[str, Any]], language: str = 'auto', session_id: str = '') -> dict[str, Any]:
        """
        Store (or replace) the agent's context of ``file_path`` (str) with ``chunks``
        (a list of chunk dicts) and ``language`` (str, default "auto"); the imports
        found in the chunks are noted. ``session_id`` (str) is accepted and not used. Returns a
        dict with "status" ("stored"), "file_path", "language" and "chunks_stored".
        """

    def cache_chunk(self, chunk: dict[str, Any]) -> None:
        """Cache ``chunk`` (a dict with "hash_id") for all agents."""

    def get_cached_chunk(self, hash_id: str) -> dict[str, Any] | None:
        """The cached chunk record of ``hash_id`` (str), or None."""

    def _load_agent_data(self, agent_id: str, data_type: str) -> object: ...

    def _save_agent_data(self, agent_id: str, data_type: str, data: list[dict[str, Any]]) -> None: ...

    @property
    def _global_index(self) -> object: ...

    @_global_index.setter
    def _global_index(self, arg: object, /) -> None: ...

    def _save_global_index(self) -> None: ...

    def retrieve_file_context(self, agent_id: str, file_path: str) -> dict[str, Any]:
        """
        The agent's stored context of ``file_path`` (str, compared after normalisation): a dict with
        "status" ("cache_hit" or "cache_miss"), "freshness" ("fresh" or "stale"), "code_flow", ...
        """

    def get_file_imports(self, agent_id: str, file_path: str) -> list[dict[str, Any]]:
        """
        The import records {"module", "names", "line"} of the agent's stored file ``file_path`` (str);
        an empty list when the file is unknown.
        """

    def find_importers(self, agent_id: str, module_name: str) -> list[dict[str, Any]]:
        """
        Records {"file_path", ...} of the agent's files that import ``module_name`` (str, dotted).
        """

    def invalidate_with_vectors(self, agent_id: str, file_path: str) -> dict[str, Any]:
        """
        Remove the context of ``file_path`` (str). Returns a dict with "removed" (bool) and "hash_ids"
        (the chunk hashes whose vectors the caller may now delete).
        """

    def delete_code_mem(self, agent_id: str, file_path: str) -> bool:
        """
        Remove the context of ``file_path`` (str). Returns True when there was one.
        """

    def invalidate_stale(self, agent_id: str) -> dict[str, Any]:
        """
        Remove every context whose file changed or vanished since it was stored.
        Returns a dict with "invalidated" (count), "files" and "hash_ids".
        """

    def get_detailed_cache_stats(self, agent_id: str) -> dict[str, Any]:
        """The agent's cache figures (files, chunks, freshness) as a dict."""

    def get_token_savings_report(self, agent_id: str) -> dict[str, Any]:
        """The agent's token savings figures as a dict."""

    def get_usage_report(self, agent_id: str) -> dict[str, Any]:
        """The agent's usage figures as a dict."""

    def list_code_mems(self, agent_id: str, limit: int = 50, offset: int = 0) -> dict[str, Any]:
        """
        A page of the agent's indexed files: a dict with "status" ("ok"), "total",
        "limit" (int, default 50), "offset" (int, default 0) and "files" (each
        "file_path", "language", "chunk_count", ...).
        """

    def __init__(self, root_path: str = './.zonvik_coding') -> None:
        """
        Open the store at ``root_path`` (str, default "./.zonvik_coding"; made absolute).
        """
