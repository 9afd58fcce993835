"""The memory engine.

``LocalRecallbase``, the agent memory database, can be imported from the
package itself. The package also answers to the top-level name ``zonvik``
when its parent folder is on the module search path (the developer programs
import it that way); that name is an alias whose modules are the very modules
of ``velmora_mcp.zonvik``.
"""
import importlib as _importlib
import sys as _sys

if __name__ != "velmora_mcp.zonvik":
    # Reached as a top-level package: hand over to the one real package.
    import os as _os

    try:
        import velmora_mcp  # noqa: F401
    except ImportError:
        # Run from a checkout without an install: velmora_mcp sits two folders up.
        _sys.path.append(_os.path.dirname(_os.path.dirname(_os.path.dirname(_os.path.abspath(__file__)))))
    from velmora_mcp._aliases import alias_package

    alias_package(__name__, "velmora_mcp.zonvik")
else:
    # Names of the package's own namespace, loaded on first use so that
    # importing one module of the package does not load them all.
    _EXPORTS = {"LocalRecallbase": "recallbase"}
    __all__ = list(_EXPORTS)

    def __getattr__(name):
        module = _EXPORTS.get(name)
        if module is None:
            raise AttributeError("module %r has no attribute %r" % (__name__, name))
        value = getattr(_importlib.import_module(__name__ + "." + module), name)
        globals()[name] = value
        return value

    def __dir__():
        return sorted(set(globals()) | set(_EXPORTS))
