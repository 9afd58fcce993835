"""What a write costs, for one build or two side by side: the system calls
one write makes (counted under strace, all threads) and its time (p50/p95
in ms, without strace), for add_memory, add_document, update_memory (a
rewrite of the records), commit_state (of one memory staged before it, not
timed nor counted, onto a line that grows by a commit each time) and a
memory vector's add (its embedding from a loopback service); and
update_memory of a memory that has a vector, beside 1000 vectors. Each write takes a temporary
name, and with it an owner file, in every folder it writes. Record writes
are durable unless VELMORA_DURABLE_WRITES=0.

Usage: python3 bench/write_cost_bench.py [python-dir ...] (default: this
checkout's python/; give an older build's python/ folder as a second one to
compare). Needs strace for the counts.
"""
import collections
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
import strace_steps  # noqa: E402
REPS = 200
VECTORS_STORED = 1000  # in the agent of "update_memory+vector"
COUNTED_REPS = 20
BEGINS, ENDS = "/vm-bench-writes-begin", "/vm-bench-writes-end"
# The kinds shown apart: those a temporary name's owner file takes.
KINDS = ("openat", "flock", "linkat", "newfstatat", "unlink")

CHILD = """
import json, os, sys
sys.path.insert(0, %r)
from bench_support import timed
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
from velmora_mcp.zonvik.recallbase import LocalRecallbase
root, url, reps, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
store = LocalRecallbase(root, enable_vectors=False)
bank = LocalEmbedbank(root + "-vectors", embedding_client=RemoteEmbeddingClient(api_url=url, timeout=30))
WRITES = {
    "add_memory": lambda i: store.add_memory("a", "memory %%d" %% i),
    "add_document": lambda i: store.add_document("a", "d%%d.txt" %% i, "document %%d" %% i),
    "update_memory": lambda i: store.update_memory("a", first, {"content": "changed %%d" %% i}),
    # Of a memory whose vector a process with vectors on stored: the vector
    # of the text it no longer holds goes (a rewrite of the vector file).
    "update_memory+vector": lambda i: store.update_memory("v", embedded[i], {"content": "changed %%d" %% i}),
    "commit_state": lambda i: store.commit_state("c", "commit %%d" %% i),
    "vector add": lambda i: bank.add_vector("a", "v%%d" %% i, "vector text %%d" %% i),
}
# What a write needs before it, neither timed nor counted.
BEFORE = {"commit_state": lambda i: store.add_memory("c", "staged %%d" %% i)}
first = store.add_memory("a", "first")
embedded = [store.add_memory("v", "embedded memory %%d" %% i) for i in range(max(reps, %d) + 1)]
LocalEmbedbank(root, embedding_client=bank.embedding_client).add_vectors_batch("v", store.list_memories("v", limit=10**6))
for name, write in WRITES.items():
    BEFORE.get(name, lambda i: None)(-1)
    write(-1)  # files made, the connection open
out = {}
for name, write in WRITES.items():
    if count == "count":
        for i in range(reps):
            BEFORE.get(name, lambda i: None)(i)
            os.access(%r + name, os.F_OK)
            write(i)
            os.access(%r + name, os.F_OK)
    else:
        out[name] = timed(reps, write, BEFORE.get(name))
print(json.dumps(out))
""" % (HERE, VECTORS_STORED, BEGINS, ENDS)

def calls_per_write(log, reps):
    """{write: {kind: calls per write}} from a log of the counting child."""
    counts, current = {}, None
    for name, _, line in strace_steps.numbered(log):
        if BEGINS in line or ENDS in line:
            current = line.split(BEGINS)[1].split('"')[0] if BEGINS in line else None
            if current:
                counts.setdefault(current, collections.Counter())
            continue
        if current:
            counts[current][name] += 1
    return {w: dict({k: c[k] / reps for k in KINDS}, all=sum(c.values()) / reps) for w, c in counts.items()}


def side(build, url, work):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    timing = os.path.join(work, "timing")
    r = subprocess.run([sys.executable, "-c", CHILD, timing, url, str(REPS), "time"], env=env,
                       capture_output=True, text=True, timeout=1800)
    if r.returncode != 0:
        sys.exit(r.stderr[-3000:])
    times = json.loads(r.stdout.strip().splitlines()[-1])
    r, log = strace_steps.run([sys.executable, "-c", CHILD, os.path.join(work, "count"), url, str(COUNTED_REPS),
                               "count"], env=env, timeout=1800)
    if r.returncode != 0:
        sys.exit(r.stderr[-3000:])
    return times, calls_per_write(log, COUNTED_REPS)


def main():
    builds = [program_args.package_dir("a build", b) for b in sys.argv[1:]] or [os.path.join(HERE, "..", "python")]
    durable = program_args.durable_writes()
    why = strace_steps.unavailable()
    if why:
        sys.exit(why)
    service = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "embed_service.py"), "--dim", "384"],
                               stdout=subprocess.PIPE, text=True)
    try:
        url = "http://127.0.0.1:%s/embed" % service.stdout.readline().split()[1]
        results = []
        for build in builds:
            work = tempfile.mkdtemp(prefix="write-cost-bench-")
            try:
                results.append(side(build, url, work))
            finally:
                shutil.rmtree(work, ignore_errors=True)
    finally:
        service.terminate()
        service.wait()
    print("durable writes %s; calls per write over %d writes, times over %d" % (
        durable, COUNTED_REPS, REPS))
    print("%-34s" % "" + "".join("%-26s" % os.path.abspath(b)[-25:] for b in builds))
    for write in results[0][0]:
        print("%-34s" % (write + ", p50 / p95 ms") + "".join("%-26s" % ("%.3f / %.3f" % tuple(t[write]))
                                                               for t, _ in results))
        for kind in ("all",) + KINDS:
            print("%-34s" % ("  %s calls" % kind) + "".join("%-26.1f" % c[write][kind] for _, c in results))


if __name__ == "__main__":
    main()
