"""The code tools"""

from typing import Any

import velmora_mcp._native.chunkvault
import velmora_mcp._native.codeembeds
import velmora_mcp._native.codefinder
import velmora_mcp._native.codefolders
import velmora_mcp._native.codeingest


class Codedesk:
    """
    The code tools behind the agent tool server: indexing, search, caches,
    reports, dependency analysis, the file view and snapshots over one data folder.

    Every ``agent_id`` is a str, and a wrong argument type raises TypeError.
    Expected failures are answered with {"status": "error", "message": ...};
    other errors propagate.
    """

    @property
    def store(self) -> velmora_mcp._native.chunkvault.CodingContextStore:
        """
        The coding context store the tools use; may be replaced by another store object.
        """

    @store.setter
    def store(self, value: object, /) -> None: ...

    @property
    def embedbank(self) -> velmora_mcp._native.codeembeds.Codeembeds:
        """The code vector store (Codeembeds)."""

    @property
    def builder(self) -> velmora_mcp._native.codeingest.Codeingest:
        """The ingestion pipeline (Codeingest)."""

    @property
    def retriever(self) -> velmora_mcp._native.codefinder.Codefinder:
        """The code search (Codefinder)."""

    @property
    def folderview(self) -> velmora_mcp._native.codefolders.Codefolders:
        """The coding file system (Codefolders)."""

    @property
    def _perf_tracker(self) -> object: ...

    def _record_perf(self, op: str, elapsed_ms: float) -> None: ...

    def _estimate_file_tokens(self, file_path: str) -> int: ...

    def list_directory(self, agent_id: str, path: str = '') -> dict[str, Any]:
        """
        The entries at ``path`` (str, default "" for the root) of the agent's indexed
        files by language. Returns a dict with "status", "path", "items" and "count".
        """

    def get_token_savings(self, agent_id: str) -> dict[str, Any]:
        """The store's token savings report for the agent (a dict)."""

    def dependency_graph(self, agent_id: str, file_paths: list[str], depth: int = 1) -> dict[str, Any]:
        """
        The dependencies of each file of ``file_paths`` (a list of str): imports,
        importers, calls to and from other files, external packages and unused
        functions; with ``depth`` (int, default 1) above 1 also the transitive
        imports. Returns a dict with "status" and "results" (one report per file).
        """

    def delta_update(self, agent_id: str, file_path: str) -> dict[str, Any]:
        """
        Re-chunk ``file_path`` (str) and store only what changed since it was
        indexed. Returns a dict with "status" ("delta_applied", or "partial" when
        the new vectors or the removal of those no file uses any longer could not be
        saved, logged), "file_path", "chunks_added", "chunks_removed",
        "chunks_unchanged" and "total_chunks"; an error answer when the file does not
        exist. A deleted file is not dropped: the answer is {"status": "error",
        "message": "File not found: <path>"}, and its stored chunks stay searchable
        until ``invalidate_cache(agent_id, file_path)`` or
        ``invalidate_cache(agent_id, scope="stale")`` drops them.
        """

    def cache_stats(self, agent_id: str) -> dict[str, Any]:
        """The store's detailed cache statistics for the agent (a dict)."""

    def invalidate_cache(self, agent_id: str, file_path: str | None = None, scope: str = 'file') -> dict[str, Any]:
        """
        Drop cached contexts and their vectors.

        ``scope`` (str, default "file"): "file" drops ``file_path`` (str); "stale"
        drops every file changed or removed since indexing; "all" drops everything of
        the agent. Returns a dict with "status" ("invalidated", "not_found", or
        "partial" when the contexts are dropped but their vectors could not be, logged,
        or for "all" the global index could not be saved or, saved, flushed to the
        disk, which its "message" says),
        "scope" and "vectors_cleaned" (the number of chunk ids of the dropped files,
        0 when their vectors could not be dropped; an id that never had a vector counts
        too), and the files or count invalidated.
        """

    def summarize_context(self, agent_id: str, file_path: str, verbosity: str = 'brief') -> dict[str, Any]:
        """
        A summary of the stored context of ``file_path`` (str).
        ``verbosity`` (str, default "brief"): "brief" gives one summary line,
        "detailed" every chunk's name, type, content, summary and keywords, any other
        value the code flow and freshness. Returns a dict with "status", "verbosity",
        "file" and "language" and those fields.
        """

    def create_snapshot(self, agent_id: str, message: str = 'Snapshot') -> dict[str, Any]:
        """
        Save a snapshot of the agent's file contexts with ``message`` (str, default
        "Snapshot"). Returns a dict with "status", "sha" and "message", or an error answer.
        """

    def compare_snapshots(self, agent_id: str, sha_a: str, sha_b: str) -> dict[str, Any]:
        """
        The files added, removed and modified between snapshots ``sha_a`` and
        ``sha_b`` (str). Returns a dict with "status", "sha_a", "sha_b" and "diff",
        or an error answer when a snapshot is unknown.
        """

    def usage_report(self, agent_id: str) -> dict[str, Any]:
        """The store's usage report for the agent (a dict)."""

    def performance_profile(self, agent_id: str) -> dict[str, Any]:
        """
        The tools' timing counters: a dict with "status" and "profile" (count and average ms per operation).
        """

    def usage_analysis(self, agent_id: str, file_path: str) -> dict[str, Any]:
        """
        Which functions of ``file_path`` (str) are defined, used from other files or
        unused, and which parameters are unused. Returns a dict with those lists.
        """

    def circular_dependency_check(self, agent_id: str) -> dict[str, Any]:
        """
        Import cycles among the agent's files. Returns a dict with
        "has_circular_deps", "cycles_found", "graph_type" ("DAG" or "DCG") and "module_count".
        """

    def index_file(self, agent_id: str, file_path: str, chunks: list[dict[str, Any]] | None = None) -> dict[str, Any] | None:
        """
        Index ``file_path`` (str) for the agent: chunk it (when ``chunks`` is None) or take ``chunks``
        (a list of chunk dicts), embed new chunks and store them. Returns the store's answer (a dict),
        or an error answer when the file is missing or cannot be chunked.
        """

    def reindex_file(self, agent_id: str, file_path: str, chunks: list[dict[str, Any]] | None = None) -> dict[str, Any] | None:
        """
        Index ``file_path`` (str) for the agent: chunk it (when ``chunks`` is None) or take ``chunks``
        (a list of chunk dicts), embed new chunks and store them. Returns the store's answer (a dict),
        or an error answer when the file is missing or cannot be chunked.
        """

    def create_mem(self, agent_id: str, file_path: str, chunks: list[dict[str, Any]] | None = None) -> dict[str, Any] | None:
        """
        Index ``file_path`` (str) for the agent: chunk it (when ``chunks`` is None) or take ``chunks``
        (a list of chunk dicts), embed new chunks and store them. Returns the store's answer (a dict),
        or an error answer when the file is missing or cannot be chunked.
        """

    def update_mem(self, agent_id: str, file_path: str, chunks: list[dict[str, Any]] | None = None) -> dict[str, Any] | None:
        """
        Index ``file_path`` (str) for the agent: chunk it (when ``chunks`` is None) or take ``chunks``
        (a list of chunk dicts), embed new chunks and store them. Returns the store's answer (a dict),
        or an error answer when the file is missing or cannot be chunked.
        """

    def _ingest_file(self, agent_id: str, file_path: str, chunks: list[dict[str, Any]] | None = None) -> dict[str, Any] | None: ...

    def search_codebase(self, agent_id: str, query: str, top_k: int = 5, file_paths: list[str] | None = None, trace_calls: bool = False, group_by: str | None = None) -> dict[str, Any]:
        """
        Search the agent's indexed code for ``query`` (str); see Codefinder.search.

        Args:
            top_k: hits wanted (int, default 5).
            file_paths: a list of file paths to search in, or None for all.
            trace_calls: add a "call_chain" of the hits' calls (taken by truth, default False).
            group_by: "semantic_purpose" adds "grouped_results" by purpose; None (default) adds nothing.
        """

    def get_mem(self, agent_id: str, query: str, top_k: int = 5, file_paths: list[str] | None = None) -> dict[str, Any]:
        """Same as ``search_codebase`` without call tracing or grouping."""

    def list_indexed_files(self, agent_id: str, limit: int = 50, offset: int = 0) -> dict[str, Any]:
        """
        A page of the agent's indexed files, ``limit`` (int, default 50) from ``offset`` (int, default 0),
        as the store's listing returns it.
        """

    def list_mems(self, agent_id: str, limit: int = 50, offset: int = 0) -> dict[str, Any]:
        """
        A page of the agent's indexed files, ``limit`` (int, default 50) from ``offset`` (int, default 0),
        as the store's listing returns it.
        """

    def remove_index(self, agent_id: str, file_path: str) -> bool:
        """
        Remove the agent's index of ``file_path`` (str). Returns True when the file was indexed.
        """

    def delete_mem(self, agent_id: str, file_path: str) -> bool:
        """
        Remove the agent's index of ``file_path`` (str). Returns True when the file was indexed.
        """

    def __init__(self, root_path: str = './.zonvik_coding') -> None:
        """
        Open the tools over ``root_path`` (str, default "./.zonvik_coding"): a
        CodingContextStore, a Codeembeds, a Codeingest, a Codefinder and a
        Codefolders under it.
        """
