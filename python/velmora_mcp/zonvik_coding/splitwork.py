"""Our chunking engine: language detection and a chunker that cuts a source
file into functions, methods, classes and line windows."""
from velmora_mcp._native import splitwork as _n

detect_language = _n.detect_language
Splitwork = _n.Splitwork
Chunker = _n.Chunker
SourceChunk = _n.SourceChunk
