"""The code-context engine.

Its main names load on first use, so importing the package alone loads
nothing else::

    from velmora_mcp.zonvik_coding import Codedesk
"""
from velmora_mcp._lazy import lazy_exports

# Public name -> the module of this package that defines it.
_EXPORTS = {
    "Codedesk": "codedesk",
    "Codeembeds": "codeembeds",
    "Codeingest": "codeingest",
    "Codefinder": "codefinder",
    "ContextTreeBuilder": "flowtree",
    "BSTIndex": "flowtree",
    "retrieve_path": "flowtree",
}

__all__ = sorted(_EXPORTS)

__getattr__, __dir__ = lazy_exports(__name__, _EXPORTS)
