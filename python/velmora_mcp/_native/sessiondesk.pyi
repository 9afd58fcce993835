"""Sessions and context over the agent memory database"""

from typing import Any

import velmora_mcp._native.folderview
import velmora_mcp._native.recallbase


PREFERENCE_TRIGGERS: list[str]

WORK_TRIGGERS: list[str]

DATE_TRIGGERS: list[str]

IDENTITY_WORDS: list[str]

PREFERENCE_WORDS: list[str]

EXPLICIT_MEMORY_WORDS: list[str]

WORK_WORDS: list[str]

RECALL_QUESTION_WORDS: list[str]

CORRECTION_WORDS: list[str]

class Sessiondesk:
    """
    Sessions and context over one agent memory database.

    Keeps at most one open session per agent (in memory only), turns user
    messages into memories, checks messages and answers against memory, and
    passes other calls to its store (``store``) and folder view (``fs``). Most
    calls answer a dict whose "status" is "OK"; errors of the store pass out
    unchanged. Every ``agent_id`` is a str; a wrong argument type raises TypeError.
    """

    @property
    def store(self) -> velmora_mcp._native.recallbase.LocalRecallbase:
        """The LocalRecallbase the desk works on."""

    @property
    def fs(self) -> velmora_mcp._native.folderview.LocalFolderview:
        """The LocalFolderview over the desk's store (made on first use)."""

    @property
    def _sessions(self) -> object: ...

    def session_start(self, agent_id: str, auto_pull_context: bool = True) -> dict[str, Any]:
        """
        Open a session for the agent, replacing one already open.

        With ``auto_pull_context`` (taken by truth, default True) the agent's five
        newest memories become the session's working memory. Returns a dict with
        "status", "session_id", "agent_id", "context_loaded" (how many) and "message".
        """

    def session_end(self, agent_id: str, conversation_summary: str | None = None, key_points: list[str] | None = None) -> dict[str, Any]:
        """
        Close the agent's open session.

        When a session is open and ``conversation_summary`` (str or None) or
        ``key_points`` (list or None) is non-empty, a "session" checkpoint records
        them, unless the agent was deleted since the session opened. Returns a dict
        with "status", "message" and "checkpoint_created" (bool).
        """

    def conversation_checkpoint(self, agent_id: str, conversation_summary: str, key_points: list[str] | None = None) -> dict[str, Any]:
        """
        Record a "session" checkpoint with ``conversation_summary`` (str) and
        ``key_points`` (list or None). Returns a dict with "status" and "checkpoint_id".
        """

    def add_memory(self, agent_id: str, memories: list[dict[str, Any]]) -> dict[str, Any]:
        """
        Store each fact of ``memories`` (a list of dicts) as a memory.

        Each dict may hold "lossless_restatement" (the text), "memory_type" (default
        "semantic"), "keywords", "persons", "entities", "topic", "importance"
        (default 0.5) and "metadata". Returns a dict with "status", "entry_ids" and "count".
        Each is stored by LocalRecallbase.add_memory: a failed embedding is not raised, it
        prints "[Embedding] ..." and "[Embedbank] ..." lines on standard error.
        """

    def search_memory(self, agent_id: str, query: str, top_k: int = 5, enable_reflection: bool = False) -> dict[str, Any]:
        """
        Keyword search of the agent's memories for ``query`` (str), at most
        ``top_k`` hits (int, default 5), noted among the session's recent queries.
        ``enable_reflection`` is accepted and has no effect. Returns a dict with
        "status", "results", "count" and "query".
        """

    def get_context_answer(self, agent_id: str, question: str) -> dict[str, Any]:
        """
        The texts of up to 10 memories matching ``question`` (str) by keywords.
        Returns a dict with "status", "context" (the texts), "sources" (each "id" and the first
        100 characters of "content") and "source_count".
        """

    def list_memories(self, agent_id: str, limit: int = 50, offset: int = 0, filter_topic: str | None = None, filter_person: str | None = None) -> dict[str, Any]:
        """
        A page of the agent's memories, newest first.

        The page is cut from the agent's 2 * ``limit`` newest memories (``limit`` int,
        default 50), from position ``offset`` (int, default 0): "total" counts the
        matches among those, and a page that starts beyond ``limit`` is cut short.
        ``filter_topic`` and ``filter_person`` (str or None) keep memories whose topic
        or persons contain the text, ignoring case. Returns a dict with "status",
        "memories", "total", "offset" and "limit".
        """

    def memory_summary(self, agent_id: str, focus_topic: str | None = None, summary_length: str = 'medium') -> dict[str, Any]:
        """
        A summary by topic of the agent's 100 newest memories; with ``focus_topic``
        (str or None) only those whose whole record, keys and values, contains it,
        ignoring case. ``summary_length`` (str, default "medium"): "medium" and
        "detailed" add up to three texts per topic, any other value gives the topic
        lines only. Returns a dict with "status", "summary", "topics" and
        "total_memories".
        """

    def auto_remember(self, agent_id: str, user_message: str) -> dict[str, Any]:
        """
        Store the facts ``user_message`` (str) states: identity, preferences, work
        and dates by their trigger phrases, or the whole message when none matches and
        it is longer than 50 characters. Returns a dict with "status",
        "extracted_facts", "facts" and "stored".
        """

    def should_remember(self, message: str) -> dict[str, Any]:
        """
        Whether ``message`` (str) holds something worth remembering. Returns a dict
        with "status", "should_remember" (bool), "recommendations" (each "type" and
        "reason") and "confidence" (0.1 to 1.0).
        """

    def pre_response_check(self, user_message: str, intended_response_topic: str) -> dict[str, Any]:
        """
        Reminders to consult memory before answering ``user_message`` (str);
        ``intended_response_topic`` (str) is accepted too. Returns a dict with
        "status", "reminders", "check_memory" (True) and "user_message_length".
        """

    def am_i_missing_something(self, about_to_say: str, agent_id: str | None = None) -> dict[str, Any]:
        """
        Warnings about ``about_to_say`` (str): a question not checked against
        memory, and, when ``agent_id`` is given (str or None), memories that match it.
        Returns a dict with "status", "warnings" and "has_issues".
        """

    def import_memories(self, agent_id: str, export_data: dict[str, Any], merge_mode: str = 'append') -> dict[str, Any]:
        """
        Import a bundle from ``export_memories`` into the agent's memories; see
        LocalRecallbase.import_memories. ``export_data`` is a dict, ``merge_mode``
        "append" (default) or "replace".
        """

    def list_dir(self, agent_id: str, path: str = '') -> dict[str, Any]:
        """
        The entries of folder ``path`` (str, default "" for the root) of the agent's
        folder view. Returns a dict with "status", "path", "nodes" and "count".
        """

    def read_file(self, agent_id: str, path: str) -> dict[str, Any]:
        """
        The record at ``path`` (str) of the agent's folder view. Returns a dict with
        "status" and "path" and the file's content, or {"status": "ERROR",
        "error": "File not found"}.
        """

    def get_memory_hints(self, agent_id: str) -> dict[str, Any]:
        """
        Suggestions for the agent's memory use (none stored yet, few semantic facts, no checkpoints).
        Returns a dict with "status", "suggestions" and "stats" (the agent's counts).
        """

    def what_do_i_know(self, agent_id: str) -> dict[str, Any]:
        """
        An overview of the agent's 50 newest memories. Returns a dict with "status",
        "total_memories", "known_persons", "topics" and "recent_context" (up to 5 texts).
        """

    def get_agent_stats(self, agent_id: str) -> dict[str, Any]:
        """The agent's counts, as LocalRecallbase.get_agent_stats returns them."""

    def get_folder_stats(self, agent_id: str) -> dict[str, Any]:
        """
        The record counts per folder of the agent's folder view, as LocalFolderview.get_stats returns them.
        """

    def export_memories(self, agent_id: str) -> dict[str, Any]:
        """
        The agent's data as a bundle, as LocalRecallbase.export_memories returns it.
        """

    def __init__(self, root_path: str = './.zonvik_data') -> None:
        """
        Open a desk over a LocalRecallbase at ``root_path`` (str, default "./.zonvik_data").
        """

def get_sessiondesk(root_path: str | None = None) -> Sessiondesk:
    """
    The process-wide Sessiondesk. A non-empty ``root_path`` (str) builds a new
    desk over it, which becomes the process-wide one; None or "" returns the
    current desk, built over "./.zonvik_data" on first use.
    """

def _sessiondesk_slot() -> Sessiondesk: ...
