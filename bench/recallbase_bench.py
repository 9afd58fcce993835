"""Agent memory database benchmark, through the Python API.

One agent with N memories (400-character texts, five keywords, one person,
mixed types, some non-ASCII), 1,000 log entries, 200 documents and 100
checkpoints. For each N it times, beside the plain Python rendering of the
same operations (tests/support/recallbase_reference.py) in the same run:
add_memory (vectors off), a three-word search_memory, list_memories(50),
get_agent_stats, create_checkpoint (after one staged memory) and
export_memories; then importing memories into an empty agent: as many as
the largest N, at most 10,000, and a tenth of that, which the Python
rendering imports too (it rewrites the whole file per item, so its time
grows with the square of the count).
Before timing, both sides run the same calls with the clock and ids fixed
and their files are compared byte for byte.

Record writes are durable (fsync) unless VELMORA_DURABLE_WRITES=0; the
Python rendering never syncs, so run both ways to see what durability costs.

Usage: PYTHONPATH=python:tests/support python3 bench/recallbase_bench.py [sizes=1000,10000,50000]

The default sizes take 4 to 5 minutes, most of it the Python rendering (at
50,000 memories, and its import of 1,000); `1000` alone about 15 seconds.
Each step it starts is told on standard error.
"""
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import program_args  # noqa: E402
import recallbase_reference as reference  # noqa: E402
from velmora_mcp._native import _selftest  # noqa: E402
from velmora_mcp.zonvik.recallbase import LocalRecallbase  # noqa: E402

AGENT = "bench-agent"
WORDS = ("coffee roaster morning project storage python backend color travel music garden budget meeting "
         "deadline review release database index search vector memory kernel network design café naïve "
         "Grüße straße déjà-vu 東京 😀").split()
TYPES = ["episodic", "semantic", "procedural", "working"]


def text(rng, n=400):
    out = []
    while sum(len(w) + 1 for w in out) < n:
        out.append(rng.choice(WORDS))
    return " ".join(out)[:n]


def memory(rng, i):
    return {
        "id": f"{i:08x}-0000-4000-8000-{rng.getrandbits(48):012x}",
        "content": text(rng), "lossless_restatement": text(rng), "memory_type": TYPES[i % 4],
        "keywords": rng.sample(WORDS, 5), "persons": [rng.choice(["Ana", "Bo", "Zoë", "Orlen"])], "entities": [],
        "topic": rng.choice(WORDS), "importance": round(rng.random(), 2), "metadata": {"n": i},
        "agent_id": AGENT, "created_at": f"2026-01-{1 + i % 28:02d}T10:{i % 60:02d}:00.{i:06d}",
        "updated_at": "2026-01-01T00:00:00",
    }


def seed(root, n, rng):
    store = LocalRecallbase(root, enable_vectors=False)
    store._save_agent_data(AGENT, "memories", [memory(rng, i) for i in range(n)])
    store._save_agent_data(AGENT, "logs", [
        {"id": f"log-{i}", "agent_id": AGENT, "log_type": "mutation", "action": "create", "resource_type": "memory",
         "resource_id": f"m{i}", "actor_type": "agent", "actor_id": AGENT, "details": {},
         "created_at": f"2026-01-01T00:00:{i % 60:02d}"} for i in range(1000)])
    store._save_agent_data(AGENT, "documents", [
        {"id": f"doc-{i}", "filename": f"d{i}.md", "content": text(rng, 800), "folder": "knowledge",
         "content_type": "markdown", "size_bytes": 800, "description": "", "tags": [], "metadata": {},
         "agent_id": AGENT, "created_at": f"2026-01-02T00:00:{i % 60:02d}", "updated_at": ""} for i in range(200)])
    store._save_agent_data(AGENT, "checkpoints", [
        {"id": f"cp-{i}", "agent_id": AGENT, "checkpoint_type": "snapshot", "name": f"c{i}", "description": "",
         "commit_hash": None, "memory_counts": {t: 0 for t in TYPES}, "metadata": {},
         "created_at": f"2026-01-03T00:00:{i % 60:02d}"} for i in range(100)])


def folder_bytes(root):
    folder = os.path.join(root, "agents", AGENT)
    out = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            with open(os.path.join(folder, name), "rb") as f:
                out[name] = f.read()
    return out


def check_same_files(base, tmp):
    """Runs one of each write on copies of the seeded data, both sides with
    the same clock and ids, and compares the agent's files."""
    reference.use_native_clock_and_ids()
    roots = {}
    for side in ("native", "python"):
        root = os.path.join(tmp, "check-" + side)
        shutil.copytree(base, root)
        _selftest.fix_clock(1_760_000_000)
        _selftest.fix_ids(True)
        store = LocalRecallbase(root, enable_vectors=False) if side == "native" else reference.ReferenceRecallbase(root)
        store.add_memory(AGENT, "checked memory ☕", keywords=["k"], persons=["Zoë"], importance=1)
        store.create_checkpoint(AGENT, "checked")
        store.import_memories(AGENT, {"memories": [{"content": f"imported {i}"} for i in range(20)]})
        roots[side] = root
    _selftest.fix_clock(None)
    _selftest.fix_ids(False)
    same = folder_bytes(roots["native"]) == folder_bytes(roots["python"])
    for root in roots.values():
        shutil.rmtree(root)
    return same


def step(text):
    """One line of progress on standard error, with the seconds since start."""
    print(f"[{time.perf_counter() - START:6.0f} s] {text}", file=sys.stderr, flush=True)


START = time.perf_counter()


def timed(fn, reps, before=None):
    times = []
    for _ in range(reps):
        if before:
            before()
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    p95 = times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]
    return statistics.median(times), p95


def row(name, ours, theirs, reps):
    ratio = theirs[0] / ours[0] if ours[0] > 0 else float("inf")
    print(f"  {name:<26} native p50 {ours[0]:9.3f} ms  p95 {ours[1]:9.3f} ms | python p50 {theirs[0]:10.1f} ms"
          f"  p95 {theirs[1]:10.1f} ms ({reps[1]} runs) | x{ratio:,.0f}", flush=True)


def bench_size(n, tmp):
    rng = random.Random(n)
    base = os.path.join(tmp, f"base-{n}")
    step(f"N = {n:,}: seeding and comparing the files of both sides")
    seed(base, n, rng)
    print(f"\nN = {n:,} memories; files byte-identical: {check_same_files(base, tmp)}", flush=True)
    native_root, python_root = os.path.join(tmp, f"native-{n}"), os.path.join(tmp, f"python-{n}")
    shutil.copytree(base, native_root)
    shutil.copytree(base, python_root)
    ours = LocalRecallbase(native_root, enable_vectors=False)
    theirs = reference.ReferenceRecallbase(python_root)
    ours.count_memories(AGENT)  # the first call reads the files once
    slow = 2 if n >= 50_000 else (3 if n >= 10_000 else 10)
    reps = (50, slow)
    ops = [
        ("add_memory", lambda s: s.add_memory(AGENT, text(rng), memory_type="semantic", keywords=["a", "b"]), None),
        ("search_memory (3 words)", lambda s: s.search_memory(AGENT, "coffee morning roaster"), None),
        ("list_memories(50)", lambda s: s.list_memories(AGENT, limit=50), None),
        ("get_agent_stats", lambda s: s.get_agent_stats(AGENT), None),
        ("create_checkpoint", lambda s: s.create_checkpoint(AGENT, "bench"),
         lambda s: s.add_memory(AGENT, "staged", memory_type="working")),
        ("export_memories", lambda s: s.export_memories(AGENT), None),
    ]
    for name, op, prep in ops:
        step(f"N = {n:,}: {name} ({reps[0]} native runs, {reps[1]} python runs)")
        a = timed(lambda: op(ours), reps[0], (lambda: prep(ours)) if prep else None)
        b = timed(lambda: op(theirs), reps[1], (lambda: prep(theirs)) if prep else None)
        row(name, a, b, reps)
    for root in (base, native_root, python_root):
        shutil.rmtree(root)


def bench_import(tmp, count):
    """Imports `count` memories natively, and a tenth of them on both sides.
    The Python rendering rewrites the whole file per item (quadratic): the
    tenth keeps its run short, and its figure for `count` is estimated."""
    few = max(1, count // 10)
    step(f"import_memories: {count:,} items native, {few:,} on both sides")
    rng = random.Random(7)
    items = [memory(rng, i) for i in range(count)]
    native_ms = {}
    for n in (count, few):
        store = LocalRecallbase(os.path.join(tmp, f"import-native-{n}"), enable_vectors=False)
        t0 = time.perf_counter()
        store.import_memories("importer", {"memories": [dict(m) for m in items[:n]]})
        native_ms[n] = (time.perf_counter() - t0) * 1000
    py = reference.ReferenceRecallbase(os.path.join(tmp, "import-python"))
    t0 = time.perf_counter()
    py.import_memories("importer", {"memories": [dict(m) for m in items[:few]]})
    py_ms = (time.perf_counter() - t0) * 1000
    print(f"\nimport_memories: native {count:,} items {native_ms[count]:.1f} ms, {few:,} items {native_ms[few]:.1f} ms"
          f" | python {few:,} items {py_ms:.1f} ms (x{py_ms / native_ms[few]:,.0f} at {few:,} items;"
          f" {count:,} would take about {py_ms * (count / few) ** 2 / 1000:.0f} s)")


def main():
    program_args.arg_count(0, 1, "[sizes]")
    sizes = program_args.arg(1, "sizes (argument 1)", [1000, 10000, 50000], program_args.positive_ints)
    print("durable record writes:", program_args.durable_writes())
    with tempfile.TemporaryDirectory(prefix="recallbase-bench-") as tmp:
        for n in sizes:
            bench_size(n, tmp)
        bench_import(tmp, min(max(sizes), 10_000))


if __name__ == "__main__":
    main()
