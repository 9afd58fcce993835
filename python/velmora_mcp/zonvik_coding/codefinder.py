"""Hybrid code search over an agent's indexed chunks (Codefinder)."""
import logging

from velmora_mcp._native import codefinder as _n
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient  # noqa: F401
from velmora_mcp.zonvik_coding.chunkvault import CodingContextStore  # noqa: F401
from velmora_mcp.zonvik_coding.codeembeds import Codeembeds  # noqa: F401
from velmora_mcp.zonvik_coding.flowtree import retrieve_path  # noqa: F401

logger = logging.getLogger(__name__)

_STOP_WORDS = _n._STOP_WORDS
_BROAD_INTENT_SIGNALS = _n._BROAD_INTENT_SIGNALS
Codefinder = _n.Codefinder
