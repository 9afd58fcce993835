"""Our stand-in for the coding context store (file contexts, chunk cache,
global index), backed by files under the code root."""
from velmora_mcp._native import chunkvault as _n

CodingContextStore = _n.CodingContextStore
