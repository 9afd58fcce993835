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

from typing import TYPE_CHECKING as _TYPE_CHECKING  # noqa: E402

if _TYPE_CHECKING:
    # What type checkers and editors follow; at run time the names load lazily.
    # Each is imported "as" itself: an explicit re-export, which a checker
    # that takes no implicit ones (mypy --strict) also accepts.
    from .codedesk import Codedesk as Codedesk
    from .codeembeds import Codeembeds as Codeembeds
    from .codefinder import Codefinder as Codefinder
    from .codeingest import Codeingest as Codeingest
    from .flowtree import BSTIndex as BSTIndex, ContextTreeBuilder as ContextTreeBuilder
    from .flowtree import retrieve_path as retrieve_path
