"""What one change costs when an agent holds many dense vectors, for one
build or two side by side (give an older build's python/ folder to compare).

Memory side: one agent with MEMORIES memories and a 768-number vector each
(a vectors.json of about 170 MB). Times update_memory of a memory's text
(its vector replaced) and of its importance only (no vector change), and the
bytes each hands to write() (/proc/self/io wchar, the whole call); after
each, a second process that already searched times its next
semantic_search_memory (then once more, warm).

Code side: FILES source files of 20 functions each (CHUNKS chunks, one
vector each). Times delta_update of one file with 2 of its 20 functions
edited and the bytes it writes; a plain write of the vector file's bytes;
then a second process's next search_codebase after each edit, beside its
cold start (a new process's first search) and a warm search. The same
edits over an agent of an eighth of the files, made in turn with these,
show how the edit's cost follows the agent's size.

Both builds start from one seeded data folder, copied. The embedding
service is the loopback one with dense random unit vectors. Record writes
are durable unless VELMORA_DURABLE_WRITES=0. BENCH_MEMORIES (10000),
BENCH_FILES (500) and BENCH_REPS (15) set MEMORIES, FILES and the changes
timed.

Usage: python3 bench/change_cost_bench.py [python-dir ...] (default: this
checkout's python/).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
sys.path.insert(0, SUPPORT)
import program_args  # noqa: E402

MEMORIES = program_args.env("BENCH_MEMORIES", 10000, program_args.positive_int)
FILES = program_args.env("BENCH_FILES", 500, program_args.positive_int)  # 20 chunks each
SMALL_FILES = max(1, FILES // 8)
DIM = 768
REPS = program_args.env("BENCH_REPS", 15, program_args.positive_int)

# One process of the bench: reads commands on stdin, answers one JSON line
# each. Runs with the build under test on its PYTHONPATH.
CHILD = r'''
import json, os, random, sys, time
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik_coding.codedesk import Codedesk
root, src = sys.argv[1], sys.argv[2]
mem_root, code_root = os.path.join(root, "mem"), os.path.join(root, "code")

def wchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])

def measured(op):
    w0, t0 = wchar(), time.perf_counter()
    op()
    return {"ms": (time.perf_counter() - t0) * 1000, "bytes": wchar() - w0}

def source(n, revision):
    out = []
    for f in range(20):
        edited = revision if f < 2 else 0
        out.append("def f%d_%d(x, y):\n    total = x * %d + y * %d\n    return total + %d\n\n" % (n, f, f, n, edited))
    return "".join(out)

def unit(rng, dim):
    v = [rng.gauss(0.0, 1.0) for _ in range(dim)]
    s = sum(x * x for x in v) ** 0.5
    return [x / s for x in v]

store = desk = ids = None
for line in sys.stdin:
    cmd, *args = line.split()
    out = {}
    if cmd == "seed":
        memories, files, dim = map(int, args)
        if memories:
            LocalRecallbase(mem_root, enable_vectors=False).import_memories(
                "a", {"memories": [{"content": "memory number %d about topic %d" % (i, i % 97)}
                                   for i in range(memories)]})
            with open(os.path.join(mem_root, "agents", "a", "memories.json")) as f:
                mids = [m["id"] for m in json.load(f)]
            rng = random.Random(7)
            with open(os.path.join(mem_root, "agents", "a", "vectors.json"), "w") as f:
                json.dump({m: unit(rng, dim) for m in mids}, f)
        os.makedirs(src, exist_ok=True)
        d = Codedesk(code_root)
        for n in range(files):
            path = os.path.join(src, "m%d.py" % n)
            with open(path, "w") as f:
                f.write(source(n, 0))
            d.index_file("a", path)
    elif cmd == "open":
        desk = Codedesk(code_root)
        if os.path.exists(os.path.join(mem_root, "agents", "a", "memories.json")):
            store = LocalRecallbase(mem_root)
            with open(os.path.join(mem_root, "agents", "a", "memories.json")) as f:
                ids = [m["id"] for m in json.load(f)]
            store.semantic_search_memory("a", "warm up")
        desk.search_codebase("a", "total of x")
    elif cmd == "update_text":
        i = int(args[0])
        out = measured(lambda: store.update_memory("a", ids[i], {"content": "changed text %d of memory %d" % (i, i)}))
    elif cmd == "update_meta":
        i = int(args[0])
        out = measured(lambda: store.update_memory("a", ids[i], {"importance": 0.1 + (i % 7) / 10}))
    elif cmd == "delta":
        i, revision = int(args[0]), int(args[1])
        path = os.path.join(src, "m%d.py" % i)
        with open(path, "w") as f:
            f.write(source(i, revision))
        answer = {}
        out = measured(lambda: answer.update(desk.delta_update("a", path)))
        out["changed"] = [answer.get("status"), answer.get("chunks_added"), answer.get("chunks_removed")]
    elif cmd == "reset_src":
        for i in range(int(args[0])):
            with open(os.path.join(src, "m%d.py" % i), "w") as f:
                f.write(source(i, 0))
    elif cmd == "plain_write":
        with open(os.path.join(code_root, "agents", "a", "vectors.json"), "rb") as f:
            data = f.read()
        target = os.path.join(root, "plain-write")
        out = measured(lambda: open(target, "wb").write(data))
        out["file_bytes"] = len(data)
        os.unlink(target)
    elif cmd == "search_mem":
        out = measured(lambda: store.semantic_search_memory("a", "memory about topic %s" % args[0]))
    elif cmd == "search_code":
        out = measured(lambda: desk.search_codebase("a", "total of x and y %s" % args[0]))
    elif cmd == "cold_code":
        out = measured(lambda: Codedesk(code_root).search_codebase("a", "total of x"))
    print(json.dumps(out), flush=True)
'''


class Child:
    def __init__(self, build, root, src, env):
        self.p = subprocess.Popen([sys.executable, "-c", CHILD, root, src], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True,
                                  env=dict(env, PYTHONPATH=os.path.abspath(build)))

    def __call__(self, *cmd):
        self.p.stdin.write(" ".join(map(str, cmd)) + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        if not line:
            sys.exit("a bench process ended: %s" % " ".join(map(str, cmd)))
        return json.loads(line)

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def p50(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def side(build, seeded, small_seeded, work, env):
    # The data folders are copied; the sources stay where they were indexed
    # (the index names them by path), put back as they were. The agent of an
    # eighth of the files is edited in turn with the full one, so that both
    # meet the machine's load alike.
    root, small_root = os.path.join(work, "data"), os.path.join(work, "eighth")
    shutil.copytree(os.path.join(seeded, "data"), root)
    shutil.copytree(os.path.join(small_seeded, "data"), small_root)
    src, small_src = os.path.join(seeded, "src"), os.path.join(small_seeded, "src")
    writer, reader = Child(build, root, src, env), Child(build, root, src, env)
    small_writer = Child(build, small_root, small_src, env)
    figures = {}
    try:
        writer("reset_src", min(REPS, FILES))
        small_writer("reset_src", min(REPS, SMALL_FILES))
        writer("open")
        small_writer("open")
        reader("open")
        for name in ("update_meta", "update_text"):
            runs, firsts, warms = [], [], []
            for r in range(REPS):
                runs.append(writer(name, 100 + r))
                firsts.append(reader("search_mem", r)["ms"])
                warms.append(reader("search_mem", r)["ms"])
            figures[name] = {"ms": p50([x["ms"] for x in runs]), "bytes": p50([x["bytes"] for x in runs]),
                             "reader_first_ms": p50(firsts), "reader_warm_ms": p50(warms)}
        runs, small_runs, firsts, warms = [], [], [], []
        for r in range(REPS):
            # Texts of their own: an edit embedded for one side is no cache hit for the other.
            small_runs.append(small_writer("delta", r % SMALL_FILES, 100000 + r))
            runs.append(writer("delta", r % FILES, r + 1))
            firsts.append(reader("search_code", r)["ms"])
            warms.append(reader("search_code", r)["ms"])
        plain = writer("plain_write")
        colds = []
        for _ in range(3):
            cold = Child(build, root, src, env)
            colds.append(cold("cold_code")["ms"])
            cold.close()
        if any(x["changed"] != ["delta_applied", 2, 2] for x in runs + small_runs):
            sys.exit("an edit did not change 2 chunks: %r" % (runs + small_runs))
        ms, small_ms = p50([x["ms"] for x in runs]), p50([x["ms"] for x in small_runs])
        first, cold = p50(firsts), p50(colds)
        figures["delta_update"] = {"ms": ms, "bytes": p50([x["bytes"] for x in runs]),
                                   "reader_first_ms": first, "reader_warm_ms": p50(warms),
                                   "cold_ms": cold, "plain_write_ms": plain["ms"],
                                   "file_bytes": plain["file_bytes"], "eighth_ms": small_ms,
                                   "eighth_ratio": ms / small_ms, "first_over_cold": first / cold}
    finally:
        writer.close()
        small_writer.close()
        reader.close()
    return figures


def main():
    builds = [program_args.package_dir("a build", b) for b in sys.argv[1:]] or [os.path.join(HERE, "..", "python")]
    durable = program_args.durable_writes()
    service = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "embed_service.py"), "--dim", str(DIM),
                                "--dense", "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    work = tempfile.mkdtemp(prefix="change-cost-bench-")
    try:
        url = "http://127.0.0.1:%s/embed" % service.stdout.readline().split()[1]
        env = dict(os.environ, REMOTE_EMBEDDING_URL=url)
        seeded = os.path.join(work, "seeded")
        seeder = Child(builds[-1], os.path.join(seeded, "data"), os.path.join(seeded, "src"), env)
        seeder("seed", MEMORIES, FILES, DIM)
        seeder.close()
        small = os.path.join(work, "seeded-eighth")
        seeder = Child(builds[-1], os.path.join(small, "data"), os.path.join(small, "src"), env)
        seeder("seed", 0, SMALL_FILES, DIM)
        seeder.close()
        results = []
        for k, build in enumerate(builds):
            results.append(side(build, seeded, small, os.path.join(work, "side%d" % k), env))
    finally:
        service.terminate()
        service.wait()
        shutil.rmtree(work, ignore_errors=True)

    print("%d memories, %d chunks, %d-number vectors; p50 over %d changes; durable writes %s" % (
        MEMORIES, FILES * 20, DIM, REPS, durable))
    print("%-46s" % "" + "".join("%-22s" % os.path.abspath(b)[-21:] for b in builds))
    rows = [
        ("update_memory, text: ms", "update_text", "ms"),
        ("update_memory, text: bytes written", "update_text", "bytes"),
        ("update_memory, metadata: ms", "update_meta", "ms"),
        ("update_memory, metadata: bytes written", "update_meta", "bytes"),
        ("2nd process search after text update: ms", "update_text", "reader_first_ms"),
        ("2nd process search after metadata update: ms", "update_meta", "reader_first_ms"),
        ("2nd process memory search, warm: ms", "update_meta", "reader_warm_ms"),
        ("delta_update: ms", "delta_update", "ms"),
        ("delta_update: bytes written", "delta_update", "bytes"),
        ("code vector file: bytes", "delta_update", "file_bytes"),
        ("plain write of the vector file: ms", "delta_update", "plain_write_ms"),
        ("2nd process code search after edit: ms", "delta_update", "reader_first_ms"),
        ("code search, cold start: ms", "delta_update", "cold_ms"),
        ("code search, warm: ms", "delta_update", "reader_warm_ms"),
        ("2nd process search after edit / cold start", "delta_update", "first_over_cold"),
        ("delta_update at %d chunks: ms" % (SMALL_FILES * 20), "delta_update", "eighth_ms"),
        ("delta_update / its time at an eighth", "delta_update", "eighth_ratio"),
    ]
    for label, op, key in rows:
        print("%-46s" % label + "".join("%-22s" % ("%.1f" % r[op][key] if key.endswith("ms") else
                                                   "%d" % r[op][key] if key in ("bytes", "file_bytes") else
                                                   "%.2f" % r[op][key]) for r in results))
    print("\ngoals, last build:")
    r = results[-1]
    text, meta, delta = r["update_text"], r["update_meta"], r["delta_update"]
    goals = [
        ("text update writes <= metadata update + 256 KiB", text["bytes"] <= meta["bytes"] + 256 * 1024),
        ("text update time <= 3x metadata update", text["ms"] <= 3 * meta["ms"]),
        ("delta_update writes <= 2% of the vector file", delta["bytes"] <= 0.02 * delta["file_bytes"]),
        ("delta_update time <= half a plain write", delta["ms"] <= 0.5 * delta["plain_write_ms"]),
        ("2nd process memory search after text update <= 2x after metadata update",
         text["reader_first_ms"] <= 2 * meta["reader_first_ms"]),
        ("2nd process code search after edit <= 0.15 of cold start", delta["first_over_cold"] <= 0.15),
        ("delta_update time <= 1.2x its time at an eighth of the chunks", delta["eighth_ratio"] <= 1.2),
    ]
    for label, met in goals:
        print("  %-76s %s" % (label, "met" if met else "NOT met"))


if __name__ == "__main__":
    main()
