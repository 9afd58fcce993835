#!/usr/bin/env python3
"""The Python rendering's side of embedbank_bench: times the reference
searches (tests/python/memory_reference.py) over the data the C++ bench
wrote, and prints one JSON line of {operation: [p50_ms, p95_ms]}.

Usage: embedbank_bench_ref.py <data dir> <repetitions>"""
import json
import os
import sys
from datetime import datetime

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support"))
import program_args  # noqa: E402
from memory_reference import ReferenceBank, ReferenceRetriever  # noqa: E402

from bench_support import load_search_data, timed  # noqa: E402


def main():
    program_args.arg_count(2, 2, "<data dir> <repetitions>")
    data, reps = sys.argv[1], program_args.positive_int("repetitions", sys.argv[2])
    memories, queries, matrix = load_search_data(data)
    cached = {q["text"]: q["vector"] for q in queries}

    def cosine(q, stored):
        # As the store does per memory: create_vector of the stored list,
        # then the client's cosine_similarity.
        a = np.asarray(q, dtype=np.float32)
        b = np.asarray(stored, dtype=np.float32)
        na, nb = np.linalg.norm(a), np.linalg.norm(b)
        return 0.0 if na == 0 or nb == 0 else float(np.dot(a, b) / (na * nb))

    bank = ReferenceBank(lambda t: cached[t], cosine)
    bank.vectors = {m["id"]: row for m, row in zip(memories, matrix.tolist())}
    retriever = ReferenceRetriever(bank, datetime.now())
    ops = {
        "keyword_search": lambda q: bank.keyword_search(q, memories, 10),
        "semantic_search": lambda q: bank.semantic_search("agent", q, memories, 10),
        "hybrid_search": lambda q: bank.hybrid_search("agent", q, memories, 10),
        "retrieve": lambda q: retriever.retrieve("agent", q, memories, 10),
    }
    out = {}
    for name, op in ops.items():
        out[name] = timed(reps, lambda i: op(queries[i % len(queries)]["text"]))
    print(json.dumps(out))


if __name__ == "__main__":
    main()
