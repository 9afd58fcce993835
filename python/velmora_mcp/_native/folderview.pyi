"""Virtual folder tree over an agent memory database"""

from typing import Any

import velmora_mcp._native.recallbase
import velmora_mcp.zonvik.folderview


FOLDER_RIGHTS: list[tuple[str, bool, bool, bool, bool, bool, bool]]

class LocalFolderview:
    """
    One agent's records in an agent memory database shown as a virtual folder
    tree: "context/<memory type>", "documents/knowledge", "documents/references",
    "checkpoints/snapshots", "checkpoints/sessions", "logs/activity" and
    "logs/errors", each record a file with a generated name ending in its id.

    Paths are never file-system paths: every call becomes calls of the store, so
    no path reaches outside the data folder. Errors of the store pass out
    unchanged; a wrong argument type raises TypeError.
    """

    @property
    def store(self) -> object:
        """The store the view works on."""

    def list_dir(self, agent_id: str, path: str = '') -> list[dict[str, Any]]:
        """
        The entries of the folder at ``path`` (str, default "" for the root) of the
        agent ``agent_id`` (str): a list of entry dicts with "name", "path", "type"
        ("directory" or "file"), "size", "last_modified", "content_type" and "id".
        """

    def read_file(self, agent_id: str, virtual_path: str) -> dict[str, Any] | None:
        """
        The record behind the listed file ``virtual_path`` (str) of the agent, as a
        dict with "content", "metadata" and "type"; None when the path names none.
        """

    def write_file(self, agent_id: str, virtual_path: str, content: str, metadata: dict[str, Any] | None = None, *, actor: str | None = None) -> str | None:
        """
        Add a memory (path "context/<type>") or a document (path
        "documents/<folder>" or "documents/<folder>/<name>") with ``content`` (str)
        and ``metadata`` (dict or None). Returns the new record's id, or None for any
        other path. With ``actor`` (keyword only: "user" or "agent"), a folder the
        actor may not write in is refused and None returned.
        """

    def delete_file(self, agent_id: str, virtual_path: str, *, actor: str | None = None) -> bool:
        """
        Delete the record behind the listed file ``virtual_path`` (str). Returns True
        when one was removed. With ``actor`` (keyword only: "user" or "agent"), a
        folder the actor may not delete in is refused (False).
        """

    def get_stats(self, agent_id: str) -> dict[str, Any]:
        """
        The agent's record counts: a dict with "agent_id", "context", "documents",
        "checkpoints" and "logs" (each a dict of counts per leaf folder),
        "total_memories" and "total_documents".
        """

    def check_permission(self, folder_type: velmora_mcp.zonvik.folderview.FolderType, actor: str, action: str) -> bool:
        """
        Whether ``actor`` ("user" or "agent", str) may do ``action`` ("read",
        "write" or "delete", str) in the folder ``folder_type`` (a FolderType).
        Unknown folders, actors and actions give False.
        """

    def _create_node(self, name: str, is_dir: bool, path: str, size: int = 0, date: str | None = None, content_type: str = 'file', id: str | None = None) -> dict[str, Any]: ...

    def _memories_to_nodes(self, memories: list[dict[str, Any]], base_path: str) -> list[dict[str, Any]]: ...

    def _documents_to_nodes(self, documents: list[dict[str, Any]], base_path: str) -> list[dict[str, Any]]: ...

    def _checkpoints_to_nodes(self, checkpoints: list[dict[str, Any]], base_path: str) -> list[dict[str, Any]]: ...

    def _logs_to_nodes(self, logs: list[dict[str, Any]], base_path: str) -> list[dict[str, Any]]: ...

    def __init__(self, store: velmora_mcp._native.recallbase.LocalRecallbase) -> None:
        """
        View ``store``: a LocalRecallbase, or any object answering its list, lookup,
        add, delete and count calls.
        """
