"""What the Python sides of the memory benchmarks share: the p50/p95 timer
and the search data the C++ bench writes (memories.json, queries.json and
the float32 matrix vectors.f32)."""
import json
import os
import time


def timed(reps, op, before=None):
    """Runs op(i) for i in range(reps), each after before(i) when given,
    which is not timed; [p50_ms, p95_ms] of the runs."""
    times = []
    for i in range(reps):
        if before:
            before(i)
        start = time.perf_counter()
        op(i)
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    return [times[len(times) // 2], times[max(0, -(-len(times) * 95 // 100) - 1)]]


def load_search_data(data):
    """(memories, queries, matrix) from the folder the C++ bench wrote."""
    import numpy as np  # after the caller has set numpy's thread settings

    with open(os.path.join(data, "memories.json"), encoding="utf-8") as f:
        memories = json.load(f)
    with open(os.path.join(data, "queries.json"), encoding="utf-8") as f:
        queries = json.load(f)
    dim = len(queries[0]["vector"])
    matrix = np.fromfile(os.path.join(data, "vectors.f32"), dtype=np.float32).reshape(len(memories), dim)
    return memories, queries, matrix
