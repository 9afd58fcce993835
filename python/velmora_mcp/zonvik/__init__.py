"""The memory engine."""

__all__ = ["LocalRecallbase"]


def __getattr__(name):
    # Loaded on first use, so importing one module of the package does not
    # load the agent memory database.
    if name == "LocalRecallbase":
        from velmora_mcp.zonvik.recallbase import LocalRecallbase

        return LocalRecallbase
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
