"""Rule texts that tell AI coding clients to use the code tools.

Constants only: each client's text, ``CLIENT_RULES`` (client key to the
target path, the text, the write mode and a label) and ``SUPPORTED_CLIENTS``.
The texts live in the native core.
"""
from velmora_mcp._native import agentrules as _n

CURSOR_RULES = _n.CURSOR_RULES
CLAUDE_RULES = _n.CLAUDE_RULES
GEMINI_RULES = _n.GEMINI_RULES
WINDSURF_RULES = _n.WINDSURF_RULES
COPILOT_RULES = _n.COPILOT_RULES
CLIENT_RULES = _n.CLIENT_RULES
SUPPORTED_CLIENTS = _n.SUPPORTED_CLIENTS

del _n
