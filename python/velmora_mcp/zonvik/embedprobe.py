"""Vector storage diagnostic for the agent memory database.

Run as the main program it builds a ``LocalRecallbase`` with vectors on over
./.zonvik_test_data in the working folder, stores five sample memories, runs
keyword search, hybrid search and the vector statistics over them, and then
asks on standard input whether to remove the data root ("y", in any letter
case and with surrounding blanks, removes it; anything else keeps it):

    python -m velmora_mcp.zonvik.embedprobe

Loading the module puts the folder above the memory package on the module
search path (when it is not there yet) and imports ``LocalRecallbase`` from
``zonvik``, the memory package's own top-level name; nothing runs unless the
module is the main program.
"""
from __future__ import annotations

import os
import pathlib
import shutil
import sys
import traceback
from typing import TYPE_CHECKING, Any

zonvik_path = pathlib.Path(__file__).parent.absolute()
if str(zonvik_path.parent) not in sys.path:
    sys.path.insert(0, str(zonvik_path.parent))

if TYPE_CHECKING:  # the same class, under the name checkers resolve
    from velmora_mcp.zonvik import LocalRecallbase
else:
    from zonvik import LocalRecallbase

TEST_AGENT_ID = "test-vector-agent"
DATA_ROOT = "./.zonvik_test_data"
RULE = "=" * 60

SAMPLE_MEMORIES: list[dict[str, Any]] = [
    {"content": "User's name is Alice",
     "lossless_restatement": "The user introduced themselves as Alice",
     "keywords": ["name", "Alice", "introduction"], "topic": "personal information"},
    {"content": "User likes Python programming",
     "lossless_restatement": "Alice expressed that she enjoys programming in Python",
     "keywords": ["Python", "programming", "preferences"], "topic": "technical preferences"},
    {"content": "User's favorite color is blue",
     "lossless_restatement": "Alice mentioned that her favorite color is blue",
     "keywords": ["color", "blue", "favorite", "preferences"], "topic": "personal preferences"},
    {"content": "User works at TechCorp",
     "lossless_restatement": "Alice works as a software engineer at TechCorp company",
     "keywords": ["work", "TechCorp", "software engineer", "job"], "topic": "employment"},
    {"content": "User prefers dark mode",
     "lossless_restatement": "Alice prefers using dark mode theme in applications",
     "keywords": ["dark mode", "theme", "preferences", "UI"], "topic": "UI preferences"},
]
KEYWORD_QUERIES = ["Python programming", "What is Alice's favorite color?",
                   "dark mode preferences", "Where does Alice work?"]
HYBRID_QUERIES = ["user's programming language preference", "personal details about the user",
                  "what theme does the user like", "employment information"]


def _header(title: str) -> None:
    print("\n" + RULE)
    print(title)
    print(RULE)


def _excerpt(hit: dict[str, Any]) -> str:
    text: str = hit.get("lossless_restatement", "")
    return text[:50]


def test_recallbase_with_vectors() -> LocalRecallbase:
    """Stage 1: build the store over ./.zonvik_test_data with vectors on and
    add the five sample memories. Returns the ``LocalRecallbase``."""
    _header("Test 1: Memory Store with Vector Search")
    store = LocalRecallbase(root_path=DATA_ROOT, enable_vectors=True)
    print("✓ Memory store created")
    print(f"  Root path: {store.root_path}")
    print(f"  Vectors enabled: {store.enable_vectors}")
    print(f"\n  Adding {len(SAMPLE_MEMORIES)} test memories...")
    for memory in SAMPLE_MEMORIES:
        memory_id = store.add_memory(agent_id=TEST_AGENT_ID, content=memory["content"],
                                     lossless_restatement=memory["lossless_restatement"],
                                     keywords=memory["keywords"], topic=memory["topic"])
        print(f"  ✓ Added: {memory_id[:8]}... - {memory['topic']}")
    return store


def test_keyword_search(store: LocalRecallbase) -> None:
    """Stage 2: print the three best keyword hits of each sample query.

    Args:
        store: the ``LocalRecallbase`` of stage 1. Errors propagate.
    """
    _header("Test 2: Keyword Search")
    for query in KEYWORD_QUERIES:
        print(f"\n  Query: '{query}'")
        hits = store.search_memory(TEST_AGENT_ID, query, top_k=3)
        if hits:
            for number, hit in enumerate(hits, 1):
                print(f"    {number}. [{hit.get('score', 0):.3f}] {_excerpt(hit)}...")
        else:
            print("    No results found")


def test_hybrid_search(store: LocalRecallbase) -> None:
    """Stage 3: print the three best hybrid hits of each sample query, with
    their hybrid, semantic and keyword scores, or their keyword score when
    the store fell back to keyword search. An error is printed for its query
    and the next query follows.

    Args:
        store: the ``LocalRecallbase`` of stage 1.
    """
    _header("Test 3: Hybrid Search (Semantic + Keyword)")
    for query in HYBRID_QUERIES:
        print(f"\n  Query: '{query}'")
        try:
            hits = store.hybrid_search_memory(TEST_AGENT_ID, query, top_k=3)
            if hits:
                for number, hit in enumerate(hits, 1):
                    hybrid = hit.get("hybrid_score", 0)
                    if hybrid:
                        print(f"    {number}. [H:{hybrid:.3f} S:{hit.get('semantic_score', 0):.3f} "
                              f"K:{hit.get('keyword_score', 0):.3f}] {_excerpt(hit)}...")
                    else:
                        print(f"    {number}. [score:{hit.get('score', 0):.3f}] {_excerpt(hit)}... "
                              "(keyword fallback)")
            else:
                print("    No results found")
        except Exception as error:  # noqa: BLE001  (report and go on with the next query)
            print(f"    Error: {error}")
            print("    (Hybrid search may require numpy and a working embedding API)")


def test_vector_stats(store: LocalRecallbase) -> None:
    """Stage 4: print the store's vector statistics for the test agent, or
    the error that getting them raised.

    Args:
        store: the ``LocalRecallbase`` of stage 1.
    """
    _header("Test 4: Vector Statistics")
    try:
        print(f"  Vector stats: {store.get_vector_stats(TEST_AGENT_ID)}")
    except Exception as error:  # noqa: BLE001
        print(f"  Error getting stats: {error}")


def cleanup_test_data() -> None:
    """Remove ./.zonvik_test_data with everything below it, when it exists,
    and say so; otherwise do nothing."""
    if os.path.exists(DATA_ROOT):
        shutil.rmtree(DATA_ROOT)
        print("\n✓ Test data cleaned up")


def main() -> None:
    """Run the four stages, then ask whether to remove the data root.

    A failing stage ends the run of the stages (its traceback goes to
    standard error); the question is asked in every case. End of input at
    the question raises EOFError and keeps the data.
    """
    print("\n" + RULE)
    print("  Zonvik Local - Vector Storage Engine Tests")
    print(RULE)
    try:
        store = test_recallbase_with_vectors()
        test_keyword_search(store)
        test_hybrid_search(store)
        test_vector_stats(store)
        print("\n" + RULE)
        print("  All tests completed!")
        print(RULE)
    except Exception as error:  # noqa: BLE001
        print(f"\n✗ Test failed with error: {error}")
        sys.stdout.flush()
        traceback.print_exc()
    finally:
        print("\n[Note: Test data is in .zonvik_test_data/]")
        answer = input("Clean up test data? (y/n): ")
        if answer.strip().lower() == "y":
            cleanup_test_data()


if __name__ == "__main__":
    main()
