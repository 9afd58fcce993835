"""Checks that the protocol SDK provides the server class, its context type
and two message types.

Running or importing this module prints exactly one line: "Imports
successful", or "Import failed: " followed by the import error's message
(the module that was not found, or the missing name and its module). Errors
other than import errors raised while the SDK loads propagate. It writes no
files.

    python -m velmora_mcp.zonvik.loadcheck
"""
try:
    from mcp.server.fastmcp import FastMCP, Context  # noqa: F401
    # Whether the SDK has them is what this program reports, at run time.
    from mcp.types import UserMessage, SystemMessage  # type: ignore[attr-defined, unused-ignore]  # noqa: F401

    print("Imports successful")
except ImportError as error:
    print("Import failed: " + str(error))
