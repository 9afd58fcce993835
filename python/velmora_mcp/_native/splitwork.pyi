"""The chunking engine"""

from typing import Any


def detect_language(file_path: str) -> str:
    """
    The language of ``file_path`` (str) by its extension, ignoring case; "text" for unknown extensions.
    """

class SourceChunk:
    """One chunk cut from a source file."""

    def to_dict(self) -> dict[str, Any]:
        """
        The chunk as a dict: "name", "type" ("function", "method", "class" or
        "block"), "content", "summary", "keywords", "start_line" and "end_line"
        (1-based, inclusive), "calls", "parameters", "language", "file_path" and "token_count".
        """

    @property
    def name(self) -> object:
        """The chunk's name (a method's is "Class.method")."""

    @property
    def type(self) -> object:
        """The chunk's kind: "function", "method", "class" or "block"."""

class Chunker:
    """
    Cuts a source file into chunks: functions, methods and classes where the
    language is known, and windows of up to 50 lines for the rest.
    """

    @property
    def language(self) -> str:
        """The language this chunker was made for (str)."""

    def chunk_file(self, content: str, file_path: str) -> list[SourceChunk]:
        """
        The chunks of ``content`` (str, the whole file with LF line ends) of the
        file ``file_path`` (str), in order of their first line, as SourceChunk
        objects. A class chunk covers its methods, which also come as their own chunks.
        """

class Splitwork:
    """The chunking engine: hands out a chunker per language."""

    @staticmethod
    def get_chunker(language: str) -> Chunker:
        """
        The Chunker for ``language``; a language the engine does not know gets the
        fixed-window chunker.
        """
