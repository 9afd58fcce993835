"""Code flow tree, binary-search-tree symbol index, flow path lookup and
language detection. All of it lives in the native core."""
from velmora_mcp._native import flowtree as _n

FlowNode = _n.FlowNode
ContextTreeBuilder = _n.ContextTreeBuilder
BSTNode = _n.BSTNode
BSTIndex = _n.BSTIndex
retrieve_path = _n.retrieve_path
_search_bst_dict = _n._search_bst_dict
_find_path_to_node = _n._find_path_to_node
detect_language = _n.detect_language
