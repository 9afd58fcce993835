"""The code tools behind the agent tool server: Codedesk."""
from velmora_mcp.zonvik_coding import chunkvault, codeembeds, codefinder, codefolders, codeingest  # noqa: F401
from velmora_mcp._native import codedesk as _n

Codedesk = _n.Codedesk
