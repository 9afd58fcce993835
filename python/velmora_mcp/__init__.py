"""velmora_mcp: local memory and code-context engine for AI coding assistants."""
