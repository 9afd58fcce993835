"""The local memory facade"""

from typing import Any


def vector_search_answer(hits: list[dict[str, Any]], score_key: str, kind: str) -> dict[str, Any]:
    """
    Wrap a vector search's hit list: {"status": "OK", "results", "count",
    "search_type"}. The type is `kind` when the first hit carries `score_key`,
    "keyword" when it does not (the store fell back), "none" without hits.
    """
