"""Our stand-in for the code chunk type."""
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional


@dataclass
class CodeChunk:
    """One piece of a source file: its name, kind ("function", "class",
    "method", ...), text, lines (1-based, inclusive) and index data."""

    name: str = ""
    type: str = ""
    content: str = ""
    summary: str = ""
    keywords: List[str] = field(default_factory=list)
    start_line: int = 0
    end_line: int = 0
    hash_id: str = ""
    embedding_id: str = ""
    calls: List[Dict[str, Any]] = field(default_factory=list)
    parameters: List[Dict[str, Any]] = field(default_factory=list)
    file_path: Optional[str] = None
    token_count: Optional[int] = None
    language: Optional[str] = None
