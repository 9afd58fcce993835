#!/usr/bin/env python3
"""The Python API's side of embedbank_bench: over the agent folder and data
the C++ bench wrote, times LocalEmbedbank.semantic_search and hybrid_search,
Blendseek.retrieve, and LocalRecallbase.semantic_search_memory and
hybrid_search_memory over the same memories as the agent's record file,
through the Python API (clients whose caches hold the query vectors), and the numpy floor of the same semantic
search (the N x dim float32 matrix times the query, cosine by norms, then a
top-k, on one thread as the search). Warns when the API's best hit is not numpy's. Prints one
JSON line of {operation: [p50_ms, p95_ms]}.

Usage: embedbank_api_side.py <data dir> <store root> <repetitions>"""
import hashlib
import json
import os
import shutil
import sys
import tempfile

# One thread for numpy's mat-vec, as the search runs on one: a floor of the
# same work, and no BLAS threads left spinning beside the searches timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support"))
import program_args  # noqa: E402
from velmora_mcp.zonvik.blendseek import Blendseek  # noqa: E402
from velmora_mcp.zonvik.embedbank import LocalEmbedbank  # noqa: E402
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient  # noqa: E402
from velmora_mcp.zonvik.recallbase import LocalRecallbase  # noqa: E402

from bench_support import load_search_data, timed  # noqa: E402

TOP_K = 10


def main():
    program_args.arg_count(3, 3, "<data dir> <store root> <repetitions>")
    data, root, reps = sys.argv[1], sys.argv[2], program_args.positive_int("repetitions", sys.argv[3])
    memories, queries, matrix = load_search_data(data)
    dim = matrix.shape[1]
    norms = np.linalg.norm(matrix, axis=1)
    qvecs = [np.asarray(q["vector"], dtype=np.float32) for q in queries]
    texts = [q["text"] for q in queries]

    def flat(i):
        q = qvecs[i % len(qvecs)]
        scores = (matrix @ q) / (norms * np.linalg.norm(q))
        top = np.argpartition(-scores, TOP_K)[:TOP_K]
        return top[np.argsort(-scores[top], kind="stable")]

    # The memory database's store and client are the process-wide ones, with
    # their cache in the root.
    cached = {hashlib.sha256(t.encode()).hexdigest()[:16]: q["vector"] for t, q in zip(texts, queries)}
    os.makedirs(os.path.join(root, ".embedding_cache"), exist_ok=True)
    with open(os.path.join(root, ".embedding_cache", "embedding_cache.json"), "w", encoding="utf-8") as f:
        json.dump(cached, f)
    shutil.copy(os.path.join(data, "memories.json"), os.path.join(root, "agents", "agent", "memories.json"))
    with tempfile.TemporaryDirectory() as cache:
        with open(os.path.join(cache, "embedding_cache.json"), "w", encoding="utf-8") as f:
            json.dump(cached, f)
        client = RemoteEmbeddingClient(cache_path=cache, dimension=dim)
        bank = LocalEmbedbank(root, embedding_client=client, auto_embed=False)
        retriever = Blendseek(bank)
        for i in range(len(texts)):
            hits = bank.semantic_search("agent", texts[i], memories, TOP_K)
            if hits[0]["id"] != memories[flat(i)[0]]["id"]:
                print("warning: the best hit differs from numpy's", file=sys.stderr)
        out = {
            "semantic_search": timed(reps, lambda i: bank.semantic_search("agent", texts[i % 8], memories, TOP_K)),
            "hybrid_search": timed(reps, lambda i: bank.hybrid_search("agent", texts[i % 8], memories, TOP_K)),
            "retrieve": timed(reps, lambda i: retriever.retrieve("agent", texts[i % 8], memories, TOP_K)),
            "numpy": timed(reps, flat),
        }
        store = LocalRecallbase(root)
        store.semantic_search_memory("agent", texts[0], TOP_K)  # loads the services and the vectors
        out["semantic_search_memory"] = timed(
            reps, lambda i: store.semantic_search_memory("agent", texts[i % 8], TOP_K))
        out["hybrid_search_memory"] = timed(reps, lambda i: store.hybrid_search_memory("agent", texts[i % 8], TOP_K))
    print(json.dumps(out))


if __name__ == "__main__":
    main()
