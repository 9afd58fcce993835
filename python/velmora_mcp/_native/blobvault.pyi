from typing import Any

import velmora_mcp.zonvik.blobvault


def _register_record_types(blob: type, tree: type, commit: type) -> None: ...

def canonical_text(value: object) -> str:
    """
    The canonical JSON text of ``value``: ``json.dumps(value, sort_keys=True)``; its SHA-256 is an object's id.
    """

def object_id(value: object) -> str:
    """
    The object id of ``value``: SHA-256 (64 lower-case hex digits) of its canonical JSON text.
    """

def now_iso() -> str:
    """The current local time as an ISO 8601 text, as stored in records."""

class Blobvault:
    """
    The on-disk store of the memory history.

    Each blob, tree and commit is one zlib-compressed file objects/<2 hex>/<62
    hex> named by the SHA-256 of its canonical JSON text; refs (HEAD,
    refs/heads/<branch>, refs/tags/<tag>, refs/agents/<agent>) are one-line text
    files naming commits. Every file is replaced atomically; the store keeps no
    cache and may be shared by threads and processes. Object ids must be 64
    lower-case hex digits and ref names valid ref names (ValueError otherwise).
    """

    def __init__(self, root_path: str = './.zonvik') -> None:
        """
        Open the store at ``root_path`` (str, default "./.zonvik"), made absolute;
        creates its folders and, when missing, a HEAD naming "refs/heads/main".
        """

    @property
    def root_path(self) -> str:
        """The store's folder (absolute)."""

    @property
    def objects_path(self) -> str:
        """The folder of the object files."""

    @property
    def refs_path(self) -> str:
        """The folder of the refs."""

    @property
    def heads_path(self) -> str:
        """The folder of the branch refs."""

    @property
    def tags_path(self) -> str:
        """The folder of the tag refs."""

    @property
    def agents_path(self) -> str:
        """The folder of the agents' head refs."""

    def _ensure_dirs(self) -> None: ...

    def _object_path(self, sha: str) -> str: ...

    def write_object(self, obj_data: dict[str, Any], sha: str) -> str:
        """
        Write ``obj_data`` (a dict) under the id ``sha`` (str), replacing any file
        there; the id is not checked against the content. Returns ``sha``.
        """

    def read_object(self, sha: str) -> dict[str, Any] | None:
        """
        The stored dict of object ``sha`` (str); None for an invalid id or a missing
        object. Raises TypeError when the stored value is not a map.
        """

    def object_exists(self, sha: str) -> bool:
        """
        Whether an object file exists for ``sha`` (str); False for an invalid id.
        """

    def store_blob(self, blob: velmora_mcp.zonvik.blobvault.MemoryBlob) -> str:
        """
        Store a MemoryBlob under its own id unless already stored. Returns the id (str).
        """

    def store_tree(self, tree: velmora_mcp.zonvik.blobvault.CognitiveTree) -> str:
        """
        Store a CognitiveTree under its own id unless already stored. Returns the id (str).
        """

    def store_commit(self, commit: velmora_mcp.zonvik.blobvault.MemoryCommit) -> str:
        """
        Store a MemoryCommit under its own id unless already stored. Returns the id (str).
        """

    def get_blob(self, sha: str) -> dict[str, Any] | None:
        """
        The MemoryBlob stored as ``sha`` (str), or None when there is no blob of that id.
        """

    def get_tree(self, sha: str) -> dict[str, Any] | None:
        """
        The CognitiveTree stored as ``sha`` (str), or None when there is no tree of that id.
        """

    def get_commit(self, sha: str) -> dict[str, Any] | None:
        """
        The MemoryCommit stored as ``sha`` (str), or None when there is no commit of that id.
        """

    def get_head(self) -> str | None:
        """
        HEAD with one symbolic level resolved: the commit id it names, or None when
        the ref it names is missing. Raises OSError when HEAD is missing.
        """

    def set_head(self, ref_or_sha: str, symbolic: bool = True) -> None:
        """
        Point HEAD at ``ref_or_sha`` (str): as a symbolic ref ("ref: <path>") when
        ``symbolic`` (bool, default True), else as the value itself.
        """

    def _resolve_ref(self, ref_path: str) -> str | None: ...

    def update_ref(self, ref_path: str, sha: str) -> None:
        """
        Write ``sha`` (str) into the ref at ``ref_path`` (str, below the root), creating its folders.
        """

    def get_branch(self, name: str) -> str | None:
        """The commit id branch ``name`` (str) names, or None."""

    def set_branch(self, name: str, sha: str) -> None:
        """Point branch ``name`` (str) at commit ``sha`` (str)."""

    def list_branches(self) -> dict[str, str]:
        """The branches as a dict of name to commit id."""

    def create_tag(self, name: str, sha: str) -> None:
        """Create or move tag ``name`` (str) to commit ``sha`` (str)."""

    def get_tag(self, name: str) -> str | None:
        """The commit id tag ``name`` (str) names, or None."""

    def list_tags(self) -> dict[str, str]:
        """The tags as a dict of name to commit id."""

    def get_agent_head(self, agent_id: str) -> str | None:
        """The id of the last commit of agent ``agent_id`` (str), or None."""

    def set_agent_head(self, agent_id: str, sha: str) -> None:
        """Point the head of agent ``agent_id`` (str) at commit ``sha`` (str)."""

    def list_agent_refs(self) -> dict[str, str]:
        """The agents' heads as a dict of agent id to commit id."""

class MemoryDAG:
    """
    Staging, commits and history of memories over a Blobvault.

    Memories are staged with ``add`` and committed onto the current agent's line
    of history (its head ref) by ``commit``; the reading calls work on the
    current agent's line. Safe to use from several threads. "Not found" answers
    are dicts with a single "error" key, empty lists or None, as each call says.
    """

    def __init__(self, root_path: str = './.zonvik') -> None:
        """
        Open the history at ``root_path`` (str, default "./.zonvik") through a Blobvault.
        """

    @property
    def store(self) -> Blobvault:
        """The Blobvault the history lives in."""

    @property
    def index(self) -> list[Any]:
        """
        The staged memories as MemoryBlob records in staging order (a new list on each read).
        """

    @property
    def _current_agent(self) -> str: ...

    @property
    def current_agent(self) -> str:
        """
        The id of the agent whose line of history is used (str, "default" at first).
        """

    def set_agent(self, agent_id: str) -> None:
        """
        Make ``agent_id`` (str, a valid ref name) the current agent. Raises ValueError for an invalid id.
        """

    def add(self, content: str, memory_type: str = 'episodic', importance: float = 0.5, tags: list[str] | None = None, keywords: list[str] | None = None, persons: list[str] | None = None, metadata: dict[str, Any] | None = None) -> str:
        """
        Store a new memory blob and stage it. Returns its id (str).

        Args:
            content: the memory's text (str).
            memory_type: str, default "episodic".
            importance: a number, default 0.5.
            tags, keywords, persons: lists or None (empty).
            metadata: dict or None (empty).
        """

    def status(self) -> dict[str, Any]:
        """
        The staging state: a dict with "staged" (count), "memories" (each "sha" cut
        to 8 digits, "content" cut to 50 characters, "type"), "current_agent" and
        "head" (the agent's last commit id or None).
        """

    def reset(self) -> None:
        """Drop every staged memory (the stored blobs stay)."""

    def commit(self, message: str, author: str | None = None) -> str:
        """
        Commit every staged memory onto the current agent's line, with
        ``message`` (str) and ``author`` (str or None). The new tree keeps the
        parent's entries and adds the staged ones. Returns the commit id (str).
        Raises NothingToCommitError (a ValueError) when nothing is staged.
        """

    def log(self, limit: int = 10) -> list[dict[str, Any]]:
        """
        The current agent's commits reachable from its head, newest first, at most
        ``limit`` (int, default 10): dicts with "sha", "message", "author",
        "timestamp", "stats", "parents". After ``checkout`` of an older commit, the
        commits made past it are not listed (``show`` still finds them by their sha).
        """

    def show(self, sha: str) -> dict[str, Any]:
        """
        Commit ``sha`` (str) with its entries: a dict with "sha", "message",
        "author", "agent_id", "timestamp", "parents", "stats" and "tree" ("sha",
        "entries"); {"error": "Commit not found"} when there is none. Each entry
        ("mode", "sha", "path", "name") names a memory by type, blob sha and the
        start of its text; the memory as it was added, metadata included, is the blob
        (``store.get_blob(sha)``).
        """

    def diff(self, sha_a: str, sha_b: str) -> dict[str, Any]:
        """
        The memories added and removed between commits ``sha_a`` and ``sha_b``
        (str): a dict with "from", "to", "summary" ("added", "removed", "total_a",
        "total_b"), "added" and "removed".
        """

    def checkout(self, sha: str) -> dict[str, Any]:
        """
        Point the current agent's head at commit ``sha`` (the full sha, str), whichever
        agent made it; the staged memories and all stored objects stay as they are.
        Returns a dict with "checked_out", "message", "entries" (count) and
        "timestamp"; {"error": "Commit not found"} when there is none, and nothing changes.
        """

    def branch(self, name: str, from_sha: str | None = None) -> str:
        """
        Create or move branch ``name`` (str) to ``from_sha`` (str or None: the
        current agent's head). Returns the commit id. Raises ValueError
        "No commit to branch from" when there is none.
        """

    def checkout_branch(self, name: str) -> dict[str, Any]:
        """
        ``checkout`` of the commit branch ``name`` (str) names;
        {"error": "Branch '<name>' not found"} when there is none.
        """

    def list_branches(self) -> dict[str, str]:
        """The branches as a dict of name to commit id."""

    def tag(self, name: str, sha: str | None = None, message: str | None = None) -> str:
        """
        Create or move tag ``name`` (str) to ``sha`` (str or None: the current
        agent's head); ``message`` (str or None) is accepted and not stored.
        Returns the commit id. Raises ValueError "No commit to tag" when there is none.
        """

    def list_tags(self) -> dict[str, str]:
        """The tags as a dict of name to commit id."""

    def export_state(self, sha: str | None = None) -> dict[str, Any]:
        """
        Every memory of commit ``sha`` (str or None: the current agent's head): a
        dict with "commit", "message", "timestamp", "agent", "memory_count" and
        "memories"; {"error": ...} when there are no commits or the commit or tree is missing.
        """

    def search(self, query: str, memory_type: str | None = None, limit: int = 10) -> list[dict[str, Any]]:
        """
        Memories of the current agent's head whose text contains ``query`` (str),
        ignoring case, best first by occurrences per character; ``memory_type``
        (str or None) keeps one type, ``limit`` (int, default 10) caps the list.
        """
