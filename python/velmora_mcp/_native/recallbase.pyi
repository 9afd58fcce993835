"""The agent memory database"""

import pathlib
from typing import Any

import velmora_mcp._native.blendseek
import velmora_mcp._native.blobvault
import velmora_mcp._native.embedbank


class LocalRecallbase:
    """
    The agent memory database.

    Keeps each agent's memories, documents, checkpoints and activity log as JSON
    files under ``root_path``/agents/<agent>, searches memories by keywords or
    through the memory vector store and retriever, and stages each new memory in
    the agent's memory history (``dag``). Several threads, store objects and
    processes may share one root.

    The memory vectors stay under ``root_path`` too: the store uses the vector
    store of its own folder (``embedbank``), one per data folder in the process,
    shared by every LocalRecallbase on that folder. That is the store
    get_embedbank() answers when the process-wide store's first root is this
    folder (the first LocalRecallbase sets that root when nothing called
    get_embedbank before); a store opened later on another folder has its own.

    Every method taking ``agent_id`` raises ValueError "Invalid agent id: ..."
    for an empty id or one not usable as a ref name, and TypeError for an
    argument of the wrong type, before anything touches the disk.
    """

    STOPWORDS: set[str]

    @property
    def root_path(self) -> pathlib.Path:
        """The data folder (pathlib.Path)."""

    @property
    def agents_path(self) -> pathlib.Path:
        """The folder holding one folder per agent (pathlib.Path)."""

    @property
    def index_path(self) -> pathlib.Path:
        """The folder of the store's index files (pathlib.Path)."""

    @property
    def config_path(self) -> pathlib.Path:
        """The store's configuration file (pathlib.Path)."""

    @property
    def enable_vectors(self) -> bool:
        """
        Whether memories are embedded and vector search is used (bool; settable, taken by truth).
        """

    @enable_vectors.setter
    def enable_vectors(self, arg: object, /) -> None: ...

    @property
    def _config(self) -> object: ...

    @property
    def _agents_cache(self) -> object: ...

    @property
    def dag(self) -> velmora_mcp._native.blobvault.MemoryDAG:
        """
        The MemoryDAG of the agent whose history was used last ("default" at first).
        """

    @property
    def _embedbank(self) -> object: ...

    @property
    def _blendseek(self) -> object: ...

    @property
    def embedbank(self) -> velmora_mcp._native.embedbank.LocalEmbedbank | None:
        """
        The memory vector store of this data folder (``root_path``), loaded on first use; None while
        vectors are off or unavailable.
        """

    @property
    def blendseek(self) -> velmora_mcp._native.blendseek.Blendseek | None:
        """
        The memory retriever over ``embedbank`` (weights 0.6 / 0.4, no reflection): the process-wide
        one when it searches that store, otherwise this database's own. Loaded on first use; None
        while vectors are off or unavailable.
        """

    def _ensure_dirs(self) -> None: ...

    def _load_config(self) -> None: ...

    def _save_config(self) -> None: ...

    def _get_agent_path(self, agent_id: str) -> pathlib.Path: ...

    def _ensure_agent(self, agent_id: str) -> None: ...

    def _load_agent_data(self, agent_id: str, data_type: str) -> object: ...

    def _save_agent_data(self, agent_id: str, data_type: str, data: object) -> None: ...

    def _log_activity(self, agent_id: str, log_type: str, action: str, resource_type: str, resource_id: str, actor_type: str, actor_id: str, details: dict[str, Any] | None = None) -> None: ...

    def add_memory(self, agent_id: str, content: str, memory_type: str = 'episodic', lossless_restatement: str | None = None, keywords: list[str] | None = None, persons: list[str] | None = None, entities: list[str] | None = None, topic: str | None = None, importance: float = 0.5, metadata: dict[str, Any] | None = None) -> str:
        """
        Store a new memory and return its id (a UUID str).

        Args:
            agent_id: the agent.
            content: the memory's text (str).
            memory_type: str, default "episodic" (also "semantic", "procedural", "working").
            lossless_restatement: a self-contained rewording (str or None: the content).
            keywords, persons, entities: lists of str or None (empty); an item that is
                not a str is a TypeError, raised before anything is stored.
            topic: str or None.
            importance: a number, default 0.5; one that is not finite (NaN, an infinity)
                is a ValueError, and an int too large for a float an OverflowError,
                raised before anything is stored.
            metadata: dict or None (empty); its values must have a JSON form.

        The memory is staged in the agent's history (held by this process until
        ``commit_state``), embedded when vectors are on, and logged. A failed embedding
        is not raised: the memory is kept without a vector, and standard error gets the
        embedding client's "[Embedding] ..." lines and "[Embedbank] Failed to add
        vector: ..."; any other error of the vector store prints "[Recallbase] Failed
        to generate vector for ...".
        """

    def get_memory_by_id(self, agent_id: str, memory_id: str) -> dict[str, Any] | None:
        """
        The memory whose id is ``memory_id`` (a str) or starts with it, as a dict;
        None when there is none, and for an empty ``memory_id``.
        """

    def update_memory(self, agent_id: str, memory_id: str, updates: dict[str, Any]) -> bool:
        """
        Apply ``updates`` (a dict; "id" is ignored) to the memory whose id equals
        ``memory_id`` and set "updated_at". Returns True, or False when there is no
        such memory.

        A key that add_memory takes must hold a value of the kind add_memory takes:
        "content", "lossless_restatement", "memory_type", "topic" and "agent_id" a
        str, "importance" a number, "keywords", "persons" and "entities" lists of
        str (None for none of these), "metadata" a dict or None. Any other value
        raises TypeError before anything is written, an "importance" that is not
        finite (NaN, an infinity) ValueError, and one too large for a float
        OverflowError. Other keys are stored as given.

        Search reads "lossless_restatement". When "content" changes and the stored
        restatement is the old content (add_memory copied it, as it does when given
        none), and ``updates`` sets no restatement, the restatement follows the new
        content. A restatement the caller wrote stays as it is. When the restatement
        changes, the memory is embedded again (vectors on), so keyword and vector
        search find it by its new text.
        """

    def delete_memory(self, agent_id: str, memory_id: str) -> bool:
        """
        Delete the memory whose id equals ``memory_id``. Returns True, or False when there is none.
        Its vector stays in the agent's vector file until the agent is deleted; no search returns it.
        """

    def list_memories(self, agent_id: str, memory_type: str | None = None, limit: int = 50, offset: int = 0) -> list[dict[str, Any]]:
        """
        The agent's memories newest first (by "created_at"), as a list of dicts.
        ``memory_type`` (str or None) keeps one type; ``limit`` (int, default 50) and
        ``offset`` (int, default 0) slice the list as Python slices do.
        """

    def count_memories(self, agent_id: str, memory_type: str | None = None) -> int:
        """
        The number of the agent's memories, of ``memory_type`` only when given (str or None).
        """

    def search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str | None = None) -> list[dict[str, Any]]:
        """
        Keyword search over the agent's memories.

        ``query`` (str) is lower-cased and split at white space; its words of three or
        more characters that are not stop words are scored (all words of three or more
        characters when no other is left). A memory is a hit only when a query word
        occurs in its text (the restatement, else the content); keywords, topic and
        persons then add to its score but never make a hit on their own. Returns at
        most ``top_k`` (int, default 5) copies of the memories, best first, each with
        "score" (rounded to 3 places), "matched_words" and "total_query_words";
        ``memory_type`` (str or None) keeps one type.
        """

    def hybrid_search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str | None = None, semantic_weight: float = 0.6, keyword_weight: float = 0.4) -> list[dict[str, Any]]:
        """
        Search the agent's memories through the retriever, mixing semantic and
        keyword scores by ``semantic_weight`` (default 0.6) and ``keyword_weight``
        (default 0.4). Returns at most ``top_k`` (int, default 5) memories best first.
        Falls back to ``search_memory`` when vectors are off or unavailable, or the
        retriever fails (one "[Recallbase] " line is printed).
        """

    def semantic_search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str | None = None) -> list[dict[str, Any]]:
        """
        Search the agent's memories by embedding similarity to ``query`` (str).
        Returns at most ``top_k`` (int, default 5) memories best first; falls back to
        ``search_memory`` when vectors are off or unavailable, or the search fails.
        """

    def ensure_memory_vectors(self, agent_id: str) -> int:
        """
        Embed every memory of the agent that has no stored vector yet. Returns the number added (0 when vectors are off).
        """

    def get_vector_stats(self, agent_id: str) -> dict[str, Any]:
        """
        The vector store's statistics for the agent (a dict), or
        {"error": "Vectors not enabled"} when vectors are off or unavailable.
        """

    def add_document(self, agent_id: str, filename: str, content: str, folder: str = 'knowledge', content_type: str = 'markdown', description: str = '', tags: list[str] | None = None, metadata: dict[str, Any] | None = None) -> str:
        """
        Store a document and return its id (a UUID str).

        Args:
            agent_id: the agent.
            filename, content: str.
            folder: str, default "knowledge" (also "references").
            content_type: str, default "markdown".
            description: str, default "".
            tags: list or None; metadata: dict or None.
        """

    def get_document_by_id(self, agent_id: str, doc_id: str) -> dict[str, Any] | None:
        """
        The document whose id is ``doc_id`` (str) or starts with it, as a dict; None when there is none.
        """

    def list_documents(self, agent_id: str, folder: str | None = None, limit: int = 50) -> list[dict[str, Any]]:
        """
        The agent's documents newest first, of ``folder`` only when given (str or None), at most ``limit`` (int, default 50).
        """

    def delete_document(self, agent_id: str, doc_id: str) -> bool:
        """
        Delete the document whose id equals ``doc_id``. Returns True, or False when there is none.
        """

    def count_documents(self, agent_id: str, folder: str | None = None) -> int:
        """
        The number of the agent's documents, in ``folder`` only when given (str or None).
        """

    def create_checkpoint(self, agent_id: str, name: str, checkpoint_type: str = 'snapshot', description: str = '', metadata: dict[str, Any] | None = None) -> str:
        """
        Record a checkpoint: commit the agent's staged memories to its history and
        note the memory counts per type and the commit. Returns the checkpoint's id.

        Args:
            agent_id: the agent.
            name: str.
            checkpoint_type: str, default "snapshot" (also "session").
            description: str, default "".
            metadata: dict or None.
        """

    def get_checkpoint_by_id(self, agent_id: str, cp_id: str) -> dict[str, Any] | None:
        """
        The checkpoint whose id is ``cp_id`` (str) or starts with it, as a dict; None when there is none.
        """

    def list_checkpoints(self, agent_id: str, checkpoint_type: str | None = None, limit: int = 20) -> list[dict[str, Any]]:
        """
        The agent's checkpoints newest first, of ``checkpoint_type`` only when given (str or None), at most ``limit`` (int, default 20).
        """

    def delete_checkpoint(self, agent_id: str, cp_id: str) -> bool:
        """
        Delete the checkpoint whose id equals ``cp_id``. Returns True, or False when there is none.
        """

    def count_checkpoints(self, agent_id: str, checkpoint_type: str | None = None) -> int:
        """
        The number of the agent's checkpoints, of ``checkpoint_type`` only when given (str or None).
        """

    def commit_state(self, agent_id: str, message: str) -> str | None:
        """
        Commit the agent's staged memories with ``message`` (str). Returns the new commit's
        sha (64 hex digits), or None when nothing was staged.

        The staged memories (those added since the last commit) are held by this process:
        memories added by a process that ends before committing never reach the history.
        A commit keeps each memory as it was added, metadata included; a later update or
        deletion of the memory does not reach the history.
        """

    def get_history(self, agent_id: str, limit: int = 10) -> list[dict[str, Any]]:
        """
        The agent's commits, newest first, at most ``limit`` (int, default 10), as a list of dicts
        ("sha", "message", "author", "timestamp", "stats", "parents"). Only the commits
        reachable from the agent's head are listed: after ``rollback``, not those made past it.
        """

    def rollback(self, agent_id: str, commit_sha: str) -> dict[str, Any]:
        """
        Point the agent's head in the memory history at commit ``commit_sha``, as
        MemoryDAG.checkout does. ``commit_sha`` is the full sha (str, 64 hex digits, as
        ``commit_state`` and ``get_history`` give it); a shortened id is not found.

        Only the head moves: the agent's memories and other records, the staged memories
        and the stored commits stay as they are. Commits made past ``commit_sha`` drop out
        of ``get_history`` and ``log`` (``dag.show`` still finds them by their sha), and the
        agent's next commit takes ``commit_sha`` as its parent. Returns a dict with
        "checked_out", "message", "entries" and "timestamp", or {"error": "Commit not
        found"} (nothing changed).
        """

    def get_log_by_id(self, agent_id: str, log_id: str) -> dict[str, Any] | None:
        """
        The activity log entry whose id is ``log_id`` (str) or starts with it, as a dict; None when there is none.
        """

    def list_logs(self, agent_id: str, log_type: str | None = None, limit: int = 100) -> list[dict[str, Any]]:
        """
        The agent's activity log newest first, of ``log_type`` only when given (str or None), at most ``limit`` (int, default 100).
        """

    def delete_log(self, agent_id: str, log_id: str) -> bool:
        """
        Delete the log entry whose id equals ``log_id``. Returns True, or False when there is none.
        """

    def count_logs(self, agent_id: str, log_type: str | None = None) -> int:
        """
        The number of the agent's log entries, of ``log_type`` only when given (str or None).
        """

    def list_agents(self) -> list[str]:
        """The ids of the agents with a folder under the root, as a list of str."""

    def get_agent_stats(self, agent_id: str) -> dict[str, Any]:
        """
        The agent's counts: a dict with "agent_id", "memories" (a dict of "total"
        and each memory type), "documents", "checkpoints", "logs" and "dag_history".
        """

    def delete_agent(self, agent_id: str) -> bool:
        """
        Delete the agent's folder and everything in it. Returns True, or False when there was none.
        """

    def export_memories(self, agent_id: str) -> dict[str, Any]:
        """
        The agent's data as a bundle: a dict with "version" ("1.0.0"), "agent_id",
        "exported_at", and the lists "memories", "documents" and "checkpoints".
        """

    def import_memories(self, agent_id: str, export_data: dict[str, Any], merge_mode: str = 'append') -> dict[str, Any]:
        """
        Import the memories of a bundle made by ``export_memories``.

        ``export_data`` is a dict whose "memories" is a list of memory dicts; each
        imported memory gets a new "id" and "imported_at" (written into
        ``export_data`` too, before anything is stored: when the call raises,
        ``export_data`` may hold ids that were not stored, and a retry gives new
        ones). ``merge_mode`` "append" (the default) adds them;
        "replace" replaces the agent's memories, and its documents with the
        bundle's "documents". The whole bundle is checked first: ValueError for an
        item or field of the wrong kind, or an "importance" that is not finite;
        OverflowError for an "importance" too large for a float.
        Returns {"status": "success", "imported": n}.
        """

    def __init__(self, root_path: str = './.zonvik_data', enable_vectors: bool = True) -> None:
        """
        Open (and create) the memory root.

        Args:
            root_path: the data folder (str, default "./.zonvik_data").
            enable_vectors: embed memories and use vector search when the vector
                modules load (any value, taken by truth; default True).
        """
