#!/usr/bin/env python3
"""keyword_search of the memory vector store through the Python API, beside
the Python rendering (tests/python/memory_reference.py) in the same run: one
agent's N memories (400-character texts), eight queries, p50/p95 in ms. The
hits of both sides are compared before timing.

Usage: PYTHONPATH=python python3 bench/embedbank_api_bench.py [sizes=1000,10000,50000] [reps=30]
"""
import os
import random
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from memory_reference import ReferenceBank  # noqa: E402
from velmora_mcp.zonvik.embedbank import LocalEmbedbank  # noqa: E402

from bench_support import timed  # noqa: E402
import program_args  # noqa: E402


def vocabulary(rng):
    words = ["project", "deadline", "meeting", "pizza", "garden", "budget", "python", "review", "travel", "berlin",
             "coffee", "design", "launch", "report", "café", "naïve"]
    while len(words) < 3000:
        words.append("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 9))))
    return words


def make_memories(n, words, rng):
    out = []
    for i in range(n):
        text = ""
        while len(text) < 400:
            text += rng.choice(words) + " "
        text = text[:400]
        out.append({"id": "mem-%d" % i, "content": text, "lossless_restatement": text, "memory_type": "fact",
                    "keywords": [rng.choice(words), rng.choice(words)], "persons": [rng.choice("ABCDE") + "lice"],
                    "entities": [], "topic": rng.choice(words), "importance": 0.5, "metadata": {},
                    "agent_id": "agent", "created_at": "2026-01-01T00:00:00", "updated_at": "2026-01-01T00:00:00"})
    return out


def main():
    program_args.arg_count(0, 2, "[sizes] [reps]")
    sizes = program_args.arg(1, "sizes (argument 1)", [1000, 10000, 50000], program_args.positive_ints)
    reps = program_args.arg(2, "reps (argument 2)", 30, program_args.positive_int)
    with tempfile.TemporaryDirectory() as root:
        bank = LocalEmbedbank(root, embedding_client=object())
        ref = ReferenceBank(None, None)
        for n in sizes:
            rng = random.Random(42 + n)
            words = vocabulary(rng)
            memories = make_memories(n, words, rng)
            queries = ["%s %s %s %s" % (rng.choice(words), words[i], rng.choice(words),
                                        "with Alice" if i % 2 else "today") for i in range(8)]
            for q in queries:
                assert bank.keyword_search(q, memories, 10) == ref.keyword_search(q, memories, 10)
            ours = timed(reps, lambda i: bank.keyword_search(queries[i % 8], memories, 10))
            theirs = timed(max(3, reps // 5), lambda i: ref.keyword_search(queries[i % 8], memories, 10))
            print("N=%d keyword_search (ms, p50/p95): native %.3f %.3f   python %.3f %.3f   (%.1fx at p50)"
                  % (n, ours[0], ours[1], theirs[0], theirs[1], theirs[0] / ours[0]), flush=True)


if __name__ == "__main__":
    main()
