"""Rule texts for AI coding clients"""



CURSOR_RULES: str = ...

CLAUDE_RULES: str = ...

GEMINI_RULES: str = ...

WINDSURF_RULES: str = ...

COPILOT_RULES: str = ...

CLIENT_RULES: dict[str, dict[str, str]]

SUPPORTED_CLIENTS: list[str]
