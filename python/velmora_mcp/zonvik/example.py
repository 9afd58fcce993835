"""Demonstration: one agent walked through the memory engine end to end.

Run it from any folder; it keeps its data in ./.zonvik_example there, writes
the agent's export to ./.zonvik_example/export.json and removes nothing, so a
second run works on top of the first:

    python -m velmora_mcp.zonvik.example

Loading the module puts the folder above the memory package first on the
module search path and imports the local facade from ``zonvik``, the memory
package's own top-level name; ``main`` runs only when the module is the main
program.
"""
from __future__ import annotations

import json
import os
import sys
from typing import TYPE_CHECKING, Any

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

if TYPE_CHECKING:  # the same module, under the name checkers resolve
    from velmora_mcp.zonvik.localfacade import LocalAPI
else:
    from zonvik.localfacade import LocalAPI

DATA_ROOT = "./.zonvik_example"
EXPORT_FILE = "./.zonvik_example/export.json"
AGENT_ID = "demo-agent"
RULE = "=" * 60

SAMPLE_MEMORIES = [
    {"lossless_restatement": "The user's name is Orlen",
     "keywords": ["name", "Orlen", "identity"], "persons": ["Orlen"], "topic": "personal"},
    {"lossless_restatement": "Orlen prefers Python over JavaScript for backend development",
     "keywords": ["Python", "JavaScript", "backend", "preference"], "topic": "preferences"},
    {"lossless_restatement": "Orlen is building an AI context storage system called zonvik",
     "keywords": ["project", "zonvik", "AI", "context", "storage"], "topic": "work"},
]
FAVOURITE_COLOUR = {"lossless_restatement": "User's favorite color is blue",
                    "keywords": ["favorite", "color", "blue"], "topic": "preferences"}
MESSAGES = ["My birthday is March 15th", "I love coffee in the morning",
            "Just a random comment about the weather"]
KEY_POINTS = ["User's name is Orlen", "Prefers Python for backend", "Building zonvik project"]


def _print_vector_hits(answer: dict[str, Any], score_key: str) -> None:
    for hit in answer["results"][:3]:
        text = hit.get("lossless_restatement") or hit.get("content", "")
        score = hit.get(score_key) or hit.get("score", 0)
        print(f"         - [{score:.3f}] {text[:50]}...")


def main() -> None:
    """Run the eleven demonstration steps once, printing what each call returns.

    Takes no arguments and returns None. Errors are not handled: the first
    failing call ends the run with its traceback; what was stored stays.
    """
    print(RULE)
    print("Zonvik Local - Example Usage")
    print(RULE)
    api = LocalAPI(DATA_ROOT)
    agent_id = AGENT_ID

    print("\n1. Starting session...")
    session = api.session_start(agent_id)
    print(f"   Session started: {session['session_id'][:8]}...")

    print("\n2. Adding memories...")
    added = api.add_memory(agent_id, SAMPLE_MEMORIES)
    print(f"   Added {added['count']} memories")
    print(f"   Entry IDs: {[entry_id[:8] for entry_id in added['entry_ids']]}")

    print("\n3. Searching memories...")
    found = api.search_memory(agent_id, "Python")
    print(f"   Found {found['count']} results for 'Python':")
    for hit in found["results"][:3]:
        text = hit["lossless_restatement"] or hit["content"]
        print(f"      - {text[:60]}... (score: {hit['score']:.2f})")

    print("\n4. Testing auto-remember...")
    for message in MESSAGES:
        remembered = api.auto_remember(agent_id, message)
        print(f"   '{message[:30]}...' -> {remembered['extracted_facts']} facts extracted")

    print("\n5. Browsing virtual file system...")
    root = api.list_dir(agent_id, "")
    print(f"   Root folders: {[node['name'] for node in root['nodes']]}")
    context = api.list_dir(agent_id, "context")
    print(f"   Context types: {[node['name'] for node in context['nodes']]}")
    semantic = api.list_dir(agent_id, "context/semantic")
    print(f"   Semantic memories: {len(semantic['nodes'])} files")

    print("\n6. Getting agent statistics...")
    stats = api.get_agent_stats(agent_id)
    print(f"   Total memories: {stats['memories']['total']}")
    print(f"   - Episodic: {stats['memories']['episodic']}")
    print(f"   - Semantic: {stats['memories']['semantic']}")
    print(f"   - Procedural: {stats['memories']['procedural']}")
    print(f"   Documents: {stats['documents']}")
    print(f"   Checkpoints: {stats['checkpoints']}")

    print("\n7. Testing version control...")
    sha = api.commit(agent_id, "Initial memory load")
    if sha:
        print(f"   Committed: {sha[:8]}")
    api.add_memory(agent_id, [FAVOURITE_COLOUR])
    sha = api.commit(agent_id, "Added favorite color")
    if sha:
        print(f"   Second commit: {sha[:8]}")
    history = api.history(agent_id, limit=5)
    print(f"   History ({len(history)} commits):")
    for commit in history:
        print(f"      - {commit['sha'][:8]}: {commit['message']}")

    print("\n8. Testing Vector Search...")
    api.enable_vectors(True)

    print("\n   8a. Hybrid Search (semantic + keyword):")
    hybrid = api.hybrid_search(agent_id, "user preferences programming")
    print("       Query: 'user preferences programming'")
    print(f"       Found: {hybrid['count']} results (type: {hybrid.get('search_type', 'fallback')})")
    _print_vector_hits(hybrid, "hybrid_score")

    print("\n   8b. Semantic Search (vector similarity):")
    semantic_hits = api.semantic_search(agent_id, "what does the user enjoy")
    print("       Query: 'what does the user enjoy'")
    print(f"       Found: {semantic_hits['count']} results (type: {semantic_hits.get('search_type', 'fallback')})")
    _print_vector_hits(semantic_hits, "semantic_score")

    print("\n   8c. Vector Storage Stats:")
    vector_stats = api.get_vector_stats(agent_id)
    print(f"       Vectors stored: {vector_stats.get('vector_count', 0)}")
    print(f"       Dimension: {vector_stats.get('dimension', 'N/A')}")
    print(f"       Cache size: {vector_stats.get('cache_size', 0)}")

    print("\n   8d. Context-Aware Answer:")
    answer = api.get_context_answer(agent_id, "What does user loves to have in morning?")
    print("       Query: 'What does user loves to have in morning?'")
    print(f"       Sources found: {answer['source_count']}")
    for source in answer["sources"][:3]:
        print(f"         - {source['content'][:50]}...")

    print("\n9. Getting memory summary...")
    summary = api.memory_summary(agent_id)
    print(f"   Topics: {summary['topics']}")
    print(f"   Total memories: {summary['total_memories']}")

    print("\n10. Exporting memories...")
    export = api.export_memories(agent_id)
    print(f"   Exported {len(export.get('memories', []))} memories")
    print(f"   Export version: {export.get('version', 'unknown')}")
    with open(EXPORT_FILE, "w") as out:
        json.dump(export, out, indent=2)
    print(f"   Saved to: {EXPORT_FILE}")

    print("\n11. Ending session...")
    ended = api.session_end(agent_id, conversation_summary="Demo session showing all Zonvik features",
                            key_points=KEY_POINTS)
    print(f"   Session ended, checkpoint created: {ended['checkpoint_created']}")

    print("\n" + RULE)
    print("Demo Complete!")
    print(RULE)
    print(f"\nData stored in: {os.path.abspath(DATA_ROOT)}")
    print("\nYou can now:")
    print("  - Browse the JSON files to see stored data")
    print("  - Explore .zonvik/ for version control objects")
    print("  - Run this script again to see persistence")


if __name__ == "__main__":
    main()
