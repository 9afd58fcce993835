"""Code flow tree, symbol index and path lookup"""

from typing import Any


class FlowNode:
    """
    One node of a code flow tree: a type ("start", "processing", "end", ...),
    a text, a line number and its children. A node may be added to several
    parents; ``to_dict`` reports a cycle as ValueError.
    """

    @property
    def id(self) -> str:
        """The node's id (str)."""

    @property
    def type(self) -> str:
        """The node's type (str)."""

    @property
    def content(self) -> str:
        """The node's text (str)."""

    @property
    def line_number(self) -> int:
        """The node's line (int)."""

    @property
    def parent_id(self) -> object:
        """The id of the node it was last added to, or None."""

    @property
    def scope_variables(self) -> object:
        """The node's scope variables (a list)."""

    @property
    def children(self) -> list[FlowNode]:
        """The child nodes in the order added (a new list)."""

    def add_child(self, child: FlowNode) -> None:
        """Append ``child`` (a FlowNode) and set its parent id to this node's id."""

    def to_dict(self) -> dict[str, Any]:
        """
        The subtree as nested dicts with "id", "type", "content", "line", "scope"
        and "children". Raises ValueError when a node is its own ancestor.
        """

    def __init__(self, node_type: str, content: str, line_number: int, scope_variables: list[Any] | None = None) -> None:
        """
        A node of type ``node_type`` (str) with ``content`` (str) at ``line_number``
        (int); ``scope_variables`` is a list or None (empty). Its id is 8 characters of a new UUID.
        """

class BSTNode:
    """
    One node of the symbol index: a key, the node ids stored under it, and two subtrees.
    """

    @property
    def key(self) -> str:
        """The symbol (str)."""

    @property
    def value(self) -> object:
        """
        The flow node ids stored under the key, in insertion order (a list of str).
        """

    @property
    def left(self) -> BSTNode:
        """The subtree of smaller keys, or None."""

    @property
    def right(self) -> BSTNode:
        """The subtree of greater keys, or None."""

    def __init__(self, key: str, value: list[str]) -> None:
        """A node for ``key`` (str) holding ``value`` (a list of str ids)."""

class BSTIndex:
    """
    The symbol index: a binary search tree from a symbol (compared by code
    point) to the ids of the flow nodes that carry it. Not thread-safe.
    """

    def __init__(self) -> None:
        """An empty index."""

    @property
    def root(self) -> BSTNode:
        """The root BSTNode, or None when the index is empty."""

    def insert(self, key: str, node_id: str) -> None:
        """
        Add ``node_id`` (str) under ``key`` (str); an id already there is not repeated.
        """

    def search(self, key: str) -> list[str]:
        """The ids stored under exactly ``key`` (str), or an empty list."""

    def to_dict(self) -> dict[str, list[str]]:
        """The index as a dict of key to list of ids, keys in pre-order."""

    def _insert_recursive(self, node: BSTNode | None, key: str, node_id: str) -> BSTNode: ...

    def _search_recursive(self, node: BSTNode | None, key: str) -> list[str]: ...

    def _flatten(self, node: BSTNode | None, flat_index: dict[str, Any]) -> None: ...

class ContextTreeBuilder:
    """
    Builds a code flow tree for one file's chunks (a start node, one node per
    chunk, an end node) and fills its symbol index with each chunk's name and
    keywords. The index and node map are kept across builds. Not thread-safe.
    """

    def __init__(self) -> None:
        """A builder with an empty index."""

    @property
    def bst(self) -> BSTIndex:
        """The builder's BSTIndex."""

    @property
    def node_map(self) -> dict[str, FlowNode]:
        """The nodes built so far, as a dict of id to FlowNode."""

    def build(self, chunks: list[dict[str, Any]], file_path: str = '') -> dict[str, Any]:
        """
        Build the tree of ``chunks`` (a list of chunk dicts with "content",
        "summary", "start_line", "end_line", "keywords", "name") of the file
        ``file_path`` (str, default ""). Returns {"tree": ..., "index": ...} as
        dicts, or {"error": text, "tree": None, "index": None} when a chunk cannot
        be made into a node.
        """

    @staticmethod
    def _truncate_content(content: str, max_length: int = 500) -> str: ...

def retrieve_path(tree_data: dict[str, Any], index_data: dict[str, Any], query: str) -> list[list[dict[str, Any]]]:
    """
    The flow paths to the nodes a symbol index lists under ``query`` (str).
    ``tree_data`` is a flow tree as nested node dicts (the "tree" of ``ContextTreeBuilder.build``);
    ``index_data`` is the index as nested node dicts with "key", "value", "left" and "right".
    Returns a list of paths, each a list of steps {"type", "content", "line"} from the root;
    ids with no node in the tree are skipped.
    """

def _search_bst_dict(node: dict[str, Any] | None, key: str) -> list[str]: ...

def _find_path_to_node(current_node: dict[str, Any], target_id: str, current_path: list[Any] | None = None) -> list[dict[str, Any]] | None: ...

def detect_language(file_path: str) -> str:
    """
    The language of ``file_path`` (str) by its extension: "python", "javascript", "typescript", "html", else "other".
    """
