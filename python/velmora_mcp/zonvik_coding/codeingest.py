"""Code ingestion: one file's chunks into stored chunk records."""
from velmora_mcp._native import codeingest as _n
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient  # noqa: F401
from velmora_mcp.zonvik_coding.codeembeds import Codeembeds  # noqa: F401
from velmora_mcp.zonvik_coding.chunkvault import CodingContextStore  # noqa: F401
from velmora_mcp.zonvik_coding.chunkkinds import CodeChunk  # noqa: F401

Codeingest = _n.Codeingest
