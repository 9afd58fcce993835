"""The local memory facade: a small API over one ``Sessiondesk`` and its
agent memory database, for programs that drive the memory engine directly
(the demonstration and the search diagnostic).

Every call is handed to the session facade or to its store unchanged; the two
vector searches wrap the store's hit list, in the native core, in a map that
says which search answered.
"""
from __future__ import annotations

from typing import Any

from velmora_mcp._native import localfacade as _n
from velmora_mcp.zonvik.sessiondesk import Sessiondesk


class LocalAPI:
    """Memory engine facade over one data root.

    Args:
        root_path: the data root (text). It is created, with the store's
            folders and files, when missing.
    """

    def __init__(self, root_path: str) -> None:
        self._desk = Sessiondesk(root_path)
        self._store = self._desk.store

    def session_start(self, agent_id: str) -> dict[str, Any]:
        """Open a session for `agent_id` (text); returns the session map
        ("status", "session_id", "agent_id", "context_loaded", "message")."""
        return self._desk.session_start(agent_id)

    def session_end(self, agent_id: str, conversation_summary: str | None = None,
                    key_points: list[str] | None = None) -> dict[str, Any]:
        """Close the agent's session; a summary (text) or key points (list of
        texts) make a session checkpoint. Returns {"status", "message",
        "checkpoint_created"}."""
        return self._desk.session_end(agent_id, conversation_summary=conversation_summary,
                                      key_points=key_points)

    def add_memory(self, agent_id: str, memories: list[dict[str, Any]]) -> dict[str, Any]:
        """Store a list of memory fact maps ("lossless_restatement",
        "memory_type", "keywords", "persons", "entities", "topic",
        "importance", "metadata", all optional). Returns {"status",
        "entry_ids", "count"}. Each memory waits in this process for `commit`;
        a failed embedding is not raised: it prints "[Embedding] ..." and
        "[Embedbank] ..." lines on standard error."""
        return self._desk.add_memory(agent_id, memories)

    def search_memory(self, agent_id: str, query: str) -> dict[str, Any]:
        """Keyword search of the agent's memories (at most 5 hits). Returns
        {"status", "results", "count", "query"}; each hit carries "score"."""
        return self._desk.search_memory(agent_id, query)

    def auto_remember(self, agent_id: str, message: str) -> dict[str, Any]:
        """Store the facts that the phrase rules find in a user message.
        Returns the session facade's map, with "extracted_facts" (a count)."""
        return self._desk.auto_remember(agent_id, message)

    def list_dir(self, agent_id: str, path: str = "") -> dict[str, Any]:
        """List a folder of the agent's virtual folder tree ("" is the root).
        Returns {"status", "path", "nodes", "count"}; each node has "name"."""
        return self._desk.list_dir(agent_id, path)

    def get_agent_stats(self, agent_id: str) -> dict[str, Any]:
        """The agent's statistics map: "memories" (by type, with "total"),
        "documents", "checkpoints" and more."""
        return self._desk.get_agent_stats(agent_id)

    def commit(self, agent_id: str, message: str) -> str | None:
        """Commit the staged memories to the memory history with `message`.
        Returns the commit's full sha, or None when nothing was staged. Only
        the memories this process added since its last commit are staged."""
        return self._store.commit_state(agent_id, message)

    def history(self, agent_id: str, limit: int = 10) -> list[dict[str, Any]]:
        """The agent's commits, newest first, at most `limit` (an integer);
        each a map with "sha", "message", "author", "timestamp", "stats",
        "parents"."""
        return self._store.get_history(agent_id, limit)

    def enable_vectors(self, enabled: object) -> None:
        """Turn the store's vector side on or off (the truth value of
        `enabled`). Returns None."""
        self._store.enable_vectors = bool(enabled)

    def hybrid_search(self, agent_id: str, query: str) -> dict[str, Any]:
        """Hybrid (semantic and keyword) search of the agent's memories, at
        most 5 hits. Returns {"status", "results", "count", "search_type"}:
        "hybrid" when the hits carry "hybrid_score", "keyword" when the store
        fell back to keyword search, "none" without hits."""
        hits = self._store.hybrid_search_memory(agent_id, query)
        return _n.vector_search_answer(hits, "hybrid_score", "hybrid")

    def semantic_search(self, agent_id: str, query: str) -> dict[str, Any]:
        """Vector-similarity search of the agent's memories, at most 5 hits.
        Returns the map of `hybrid_search`, with "search_type" "semantic"
        when the hits carry "semantic_score"."""
        hits = self._store.semantic_search_memory(agent_id, query)
        return _n.vector_search_answer(hits, "semantic_score", "semantic")

    def get_vector_stats(self, agent_id: str) -> dict[str, Any]:
        """The vector store's statistics for the agent ("agent_id",
        "vector_count", "dimension", "cache_size"), or {"error": "Vectors not
        enabled"}."""
        return self._store.get_vector_stats(agent_id)

    def get_context_answer(self, agent_id: str, question: str) -> dict[str, Any]:
        """The memory texts that answer a question. Returns {"status",
        "context", "sources", "source_count"}."""
        return self._desk.get_context_answer(agent_id, question)

    def memory_summary(self, agent_id: str) -> dict[str, Any]:
        """A text overview of the agent's memories by topic. Returns
        {"status", "summary", "topics", "total_memories"}."""
        return self._desk.memory_summary(agent_id)

    def export_memories(self, agent_id: str) -> dict[str, Any]:
        """The agent's export bundle (JSON-ready maps and lists)."""
        return self._desk.export_memories(agent_id)
