"""Our coding file system: a folder view of an agent's indexed files by
language, and snapshots of its file contexts."""
from velmora_mcp._native import codefolders as _n

Codefolders = _n.Codefolders
