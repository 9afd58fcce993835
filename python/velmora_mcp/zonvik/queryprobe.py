"""Search diagnostic: keyword memory search through the local facade on a
fresh store.

Loading this module runs the whole diagnostic, whether it is run or imported:
it removes ./.zonvik_search_test in the working folder, stores four known
memories for the agent "test" there, prints the hit count and every hit with
its score for five queries, and removes the folder again.

    python -m velmora_mcp.zonvik.queryprobe
"""
import os
import shutil
import sys
from typing import TYPE_CHECKING

parent_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, parent_dir)

if TYPE_CHECKING:  # the same module, under the name checkers resolve
    from velmora_mcp.zonvik.localfacade import LocalAPI
else:
    from zonvik.localfacade import LocalAPI

_MEMORIES = [
    {"lossless_restatement": "I love coffee in the morning",
     "keywords": ["coffee", "morning", "preference", "beverage"], "topic": "preferences"},
    {"lossless_restatement": "Orlen is building an AI context storage system called zonvik",
     "keywords": ["project", "zonvik", "AI", "storage"], "topic": "work"},
    {"lossless_restatement": "User prefers Python over JavaScript for backend development",
     "keywords": ["Python", "JavaScript", "programming", "backend"], "topic": "preferences"},
    {"lossless_restatement": "The user's favorite color is blue",
     "keywords": ["color", "blue", "favorite"], "topic": "preferences"},
]
# (header line, query sent); the third header quotes a question, not the query.
_QUERIES = [
    ("1. Query: 'What does user love to have in morning?'", "What does user love to have in morning?"),
    ("2. Query: 'coffee morning'", "coffee morning"),
    ("3. Query: 'What is the user building?'", "building project zonvik"),
    ("4. Query: 'Python programming'", "Python programming"),
    ("5. Query: 'favorite color'", "favorite color"),
]

test_path = "./.zonvik_search_test"
if os.path.exists(test_path):
    shutil.rmtree(test_path)
api = LocalAPI(test_path)

print("Adding test memories...")
for _memory in _MEMORIES:
    api.add_memory("test", [_memory])

print("=" * 60)
print("Search Tests")
print("=" * 60)
for _header, _query in _QUERIES:
    print()
    print(_header)
    results = api.search_memory("test", _query)
    print(f"   Results: {results['count']}")
    for r in results["results"]:
        print(f"   - {r['lossless_restatement'][:50]}... (score: {r['score']})")

print()
print("=" * 60)
print("Search tests complete!")
shutil.rmtree(test_path)
