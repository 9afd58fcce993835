"""The coding file system"""

from typing import Any


class Codefolders:
    """
    A folder view of an agent's indexed files grouped by language, and snapshots
    of the agent's file contexts (one JSON file each, named by its SHA-256 id,
    under <root>/snapshots/<agent>). Snapshot ids are checked (64 lower-case hex
    digits) before they name a file.
    """

    def __init__(self, store: object) -> None:
        """
        A view over ``store``, a CodingContextStore or an object answering its file-context calls.
        """

    @property
    def store(self) -> object:
        """The coding context store viewed."""

    def list_dir(self, agent_id: str, path: str = '') -> dict[str, Any]:
        """
        The entries at ``path`` (str, default "") for agent ``agent_id`` (str): for
        "" or "/" one directory per language (with "file_count"); for "<language>"
        that language's files (with "chunk_count"); for a file path its chunks (with
        "start_line" and "end_line"); an empty list for anything else.
        """

    def commit_snapshot(self, agent_id: str, message: str = 'Snapshot') -> str | None:
        """
        Save the agent's file contexts as a snapshot with ``message`` (str, default
        "Snapshot"). Returns the snapshot id (str), or None when it could not be written.
        """

    def get_diff(self, agent_id: str, sha_a: str, sha_b: str) -> dict[str, Any]:
        """
        The files added, removed and modified from snapshot ``sha_a`` to ``sha_b``
        (str ids): a dict with "files_added", "files_removed" and "files_modified"
        (each modified file with "file_path", "chunks_added" and "chunks_removed").
        None when an id is malformed or names no snapshot of the agent.
        """
