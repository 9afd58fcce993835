#!/usr/bin/env python3
"""A soak run as users run the system: one long-lived process beside a stream
of one-call processes on the same data folder, for a number of minutes.

The long-lived process runs threads that add, update, delete and search
memories, make checkpoints, and edit, re-index and search code files. Each
one-call process is a fresh Python process that imports the package, opens
the store and makes one call (add, update, delete, search or delta_update).
Both memory agents are held at a steady size from the start (the long-lived
process's deleting thread keeps its agent near 2,000 memories; the one-call
agent starts with 300 and each one-call add is matched by a one-call delete;
the long-lived process keeps its newest 60 checkpoints), so the drift
measured is that of history, not of agents that only grow.
Vectors come from the loopback embedding service
(tests/support/embed_service.py, dense 768-number vectors).

Each minute it prints the p50 of every call kind in the long-lived process
and in the one-call processes (the call itself, and for one-call processes
also the whole process: import, open and call), the long-lived process's
RSS, and the size and entry count of the embedding cache files, the memory
and code vector files and the chunk cache. At the end: each call's drift
(p50 of the last 3 minutes over the first 3) and the long-lived process's
RSS at the end over that after minute 5 (shorter runs use their halves).

Another build runs the same way through --python and --pythonpath, so two
builds can run side by side, each on a folder of its own:

    python3 bench/soak_bench.py --minutes 30 &
    python3 bench/soak_bench.py --minutes 30 --python /work/old/.venv/bin/python \\
        --pythonpath /work/old/python --label old

Usage: soak_bench.py [--minutes 30] [--python EXE] [--pythonpath DIR]
                     [--data DIR] [--one-call-streams 2] [--label NAME]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERVICE = os.path.join(ROOT, "tests", "support", "embed_service.py")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import program_args  # noqa: E402

AGENT = "soak"            # the long-lived process's memory agent
ONE_CALL_AGENT = "soak-oc"  # memories the one-call processes add, update and delete
ONE_CALL_MEMORIES = 300   # the one-call agent's memories, held steady from the start
CHECKPOINTS = 60          # the long-lived process's agent keeps its newest checkpoints
CODE_AGENT = "soak-code"
LIVE_MEMORIES = 2000      # the deleting thread keeps about this many
CODE_FILES = 120          # files 0..99 edited by the long-lived process, the rest by one-call processes
LONG_CODE_FILES = 100

WORDS = ("deploy friday coffee garden music river budget review cache index search vector memory agent "
         "server client build test release branch merge commit token parser queue worker thread lock "
         "file folder network storage backup restore metric alert dashboard ticket sprint design").split()


def text_of(rng, tag):
    return "%s %s" % (" ".join(rng.choice(WORDS) for _ in range(12)), tag)


def code_text(i, edit):
    body = "".join("def f%d_%d(x):\n    return x * %d + %d\n\n" % (i, j, j + 1, edit) for j in range(6))
    return "# module %d, edit %d\n\nclass C%d:\n    def run(self):\n        return %d\n\n%s" % (i, edit, i, edit, body)


def write_code(src, i, edit):
    path = os.path.join(src, "m%03d.py" % i)
    with open(path, "w", encoding="utf-8") as f:
        f.write(code_text(i, edit))
    return path


# ---- The long-lived process (run by the build under test). ----

def long_lived(data, seconds):
    from velmora_mcp.zonvik import LocalRecallbase
    from velmora_mcp.zonvik_coding import Codedesk

    store = LocalRecallbase(os.path.join(data, "memory"))
    desk = Codedesk(os.path.join(data, "code"))
    src = os.path.join(data, "src")
    out_lock = threading.Lock()

    def emit(record):
        with out_lock:
            sys.stdout.write(json.dumps(record) + "\n")
            sys.stdout.flush()

    rng = random.Random(1)
    live = [store.add_memory(AGENT, text_of(rng, "seed %d" % i)) for i in range(LIVE_MEMORIES)]
    # The one-call agent starts at its steady size too, so the drift measured
    # is that of history, not of an agent that only grows.
    one_call_ids = [store.add_memory(ONE_CALL_AGENT, text_of(rng, "oc seed %d" % i))
                    for i in range(ONE_CALL_MEMORIES)]
    live_lock = threading.Lock()
    for i in range(CODE_FILES):
        desk.index_file(CODE_AGENT, write_code(src, i, 0))
    emit({"ready": True, "one_call_ids": one_call_ids})
    end = time.monotonic() + seconds
    counter = [0]

    def timed(op, fn):
        t0 = time.perf_counter()
        fn()
        emit({"op": op, "ms": (time.perf_counter() - t0) * 1000, "t": time.time()})

    def pick():
        with live_lock:
            return live[rng.randrange(len(live))] if live else None

    def adder():
        r = random.Random(2)
        while time.monotonic() < end:
            counter[0] += 1
            tag = "a%d" % counter[0]

            def add():
                mid = store.add_memory(AGENT, text_of(r, tag))
                with live_lock:
                    live.append(mid)
            timed("add", add)

    def updater():
        r = random.Random(3)
        n = 0
        while time.monotonic() < end:
            mid = pick()
            n += 1
            if mid:
                timed("update", lambda: store.update_memory(AGENT, mid, {"content": text_of(r, "u%d" % n)}))

    def deleter():
        while time.monotonic() < end:
            with live_lock:
                over = len(live) > LIVE_MEMORIES
                mid = live.pop(0) if over else None
            if mid is None:
                time.sleep(0.05)
                continue
            timed("delete", lambda: store.delete_memory(AGENT, mid))

    def searcher():
        r = random.Random(4)
        kinds = (("search", store.search_memory), ("semantic", store.semantic_search_memory),
                 ("hybrid", store.hybrid_search_memory))
        n = 0
        while time.monotonic() < end:
            name, fn = kinds[n % 3]
            n += 1
            query = " ".join(r.choice(WORDS) for _ in range(3))
            timed(name, lambda: fn(AGENT, query, 5))

    def checkpointer():
        # The agent keeps its newest checkpoints only, so the list it holds
        # stays the same size over the run.
        n, held = 0, []

        def create():
            held.append(store.create_checkpoint(AGENT, "cp %d" % n))
        while time.monotonic() < end:
            n += 1
            timed("checkpoint", create)
            if len(held) > CHECKPOINTS:
                timed("delete_checkpoint", lambda: store.delete_checkpoint(AGENT, held.pop(0)))
            time.sleep(1.0)

    def coder():
        r = random.Random(5)
        edits = [0] * LONG_CODE_FILES
        n = 0
        while time.monotonic() < end:
            i = r.randrange(LONG_CODE_FILES)
            edits[i] += 1
            path = write_code(src, i, edits[i])
            n += 1
            if n % 10 == 0:
                timed("reindex_file", lambda: desk.reindex_file(CODE_AGENT, path))
            else:
                timed("delta_update", lambda: desk.delta_update(CODE_AGENT, path))
            if n % 5 == 0:
                timed("search_codebase", lambda: desk.search_codebase(CODE_AGENT, "return x times", top_k=5))

    threads = [threading.Thread(target=f) for f in (adder, updater, deleter, searcher, checkpointer, coder)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


# ---- A one-call process (run by the build under test). ----

def one_call(data, op, arg):
    t0 = time.perf_counter()
    if op == "delta_update":
        from velmora_mcp.zonvik_coding import Codedesk
        opened = Codedesk(os.path.join(data, "code"))
    else:
        from velmora_mcp.zonvik import LocalRecallbase
        opened = LocalRecallbase(os.path.join(data, "memory"))
    t1 = time.perf_counter()
    if op == "add":
        result = opened.add_memory(ONE_CALL_AGENT, arg)
    elif op == "update":
        mid, text = arg.split(" ", 1)
        result = opened.update_memory(ONE_CALL_AGENT, mid, {"content": text})
    elif op == "delete":
        result = opened.delete_memory(ONE_CALL_AGENT, arg)
    elif op == "search":
        result = len(opened.hybrid_search_memory(AGENT, arg, 5))
    else:
        result = opened.delta_update(CODE_AGENT, arg)["status"]
    t2 = time.perf_counter()
    print(json.dumps({"call_ms": (t2 - t1) * 1000, "process_ms": (t2 - t0) * 1000, "result": result}))


# ---- The driver (any Python). ----

def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def count_entries(path):
    """Entries of a {id: [numbers]} file (a repeated id counted each time)."""
    n, tail = 0, b""
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 24)
            if not block:
                return n
            chunk = tail + block
            n += chunk.count(b'": [')
            tail = chunk[-3:]


def file_figures(data):
    """{name: (MB, entries)} of the embedding caches, vector files and chunk cache."""
    figures = {}

    def add(name, size, entries):
        mb, n = figures.get(name, (0.0, 0))
        figures[name] = (mb + size / 1e6, n + entries)

    for top, dirs, files in os.walk(data):
        rel = os.path.relpath(top, data)
        for name in files:
            path = os.path.join(top, name)
            try:
                if name == "embedding_cache.json":
                    add("embedding cache", os.path.getsize(path), count_entries(path))
                elif name == "vectors.json":
                    kind = "code vectors" if rel.startswith("code") else "memory vectors"
                    add(kind, os.path.getsize(path), count_entries(path))
                elif os.path.basename(top) == "chunk_cache":
                    add("chunk cache", os.path.getsize(path), 1)
            except OSError:
                pass
    return figures


class Soak:
    def __init__(self, args):
        self.args = args
        self.started = None
        self.samples = []  # (seconds since start, kind, ms)
        self.rss = []      # (seconds since start, MB)
        self.lock = threading.Lock()
        self.failures = 0
        self.stop = threading.Event()

    def record(self, kind, ms):
        with self.lock:
            self.samples.append((time.monotonic() - self.started, kind, ms))

    def env(self, url):
        env = dict(os.environ, REMOTE_EMBEDDING_URL=url, PYTHONPATH=self.args.pythonpath)
        return env

    def read_long_lived(self, proc):
        for line in proc.stdout:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if "op" in rec and self.started is not None:
                self.record("long " + rec["op"], rec["ms"])

    def one_call_stream(self, k, env, data, src, ids):
        """One-call processes in turn. `ids`: this stream's share of the
        one-call agent's memories; each add is matched by a delete of the
        stream's oldest, so the agent keeps its size."""
        rng = random.Random(100 + k)
        ops = ("add", "update", "search", "delta_update", "delete")
        edits, n = {}, k
        while not self.stop.is_set():
            op = ops[n % len(ops)]
            n += 1
            if op == "add":
                arg = text_of(rng, "oc%d-%d" % (k, n))
            elif op == "update":
                if not ids:
                    continue
                arg = "%s %s" % (rng.choice(ids), text_of(rng, "ocu%d-%d" % (k, n)))
            elif op == "delete":
                if not ids:
                    continue
                arg = ids.pop(0)
            elif op == "search":
                arg = " ".join(rng.choice(WORDS) for _ in range(3))
            else:
                # Each stream edits files of its own, apart from the long-lived process's.
                i = LONG_CODE_FILES + k + self.args.one_call_streams * rng.randrange(
                    (CODE_FILES - LONG_CODE_FILES) // self.args.one_call_streams)
                edits[i] = edits.get(i, 0) + 1
                arg = write_code(src, i, 1000 * (k + 1) + edits[i])
            t0 = time.perf_counter()
            done = subprocess.run([self.args.python, __file__, "--role", "one", "--data", data, "--op", op,
                                   "--arg", arg], env=env, capture_output=True, text=True)
            wall = (time.perf_counter() - t0) * 1000
            try:
                rec = json.loads(done.stdout.strip().splitlines()[-1])
            except (ValueError, IndexError):
                with self.lock:
                    self.failures += 1
                sys.stderr.write("one-call %s failed: %s\n" % (op, done.stderr[-500:]))
                continue
            if op == "add":
                ids.append(rec["result"])
            self.record("one " + op, rec["call_ms"])
            self.record("one %s (process)" % op, rec["process_ms"])
            self.record("one process wall", wall)

    def minute_report(self, minute, proc, data):
        lo, hi = (minute - 1) * 60, minute * 60
        with self.lock:
            rows = {}
            for t, kind, ms in self.samples:
                if lo <= t < hi:
                    rows.setdefault(kind, []).append(ms)
        mb = rss_mb(proc.pid)
        if mb is not None:
            self.rss.append((minute, mb))
        files = file_figures(data)
        print("[%s] minute %d: long-lived RSS %s MB" % (self.args.label, minute,
                                                        "%.0f" % mb if mb is not None else "?"), flush=True)
        for kind in sorted(rows):
            print("    %-30s p50 %9.1f ms  (n=%d)" % (kind, statistics.median(rows[kind]), len(rows[kind])))
        for name in sorted(files):
            size, n = files[name]
            print("    %-30s %9.1f MB  %8d %s" % (name, size, n, "files" if name == "chunk cache" else "entries"))
        sys.stdout.flush()

    def drift(self, minutes):
        k = min(3, max(1, minutes // 2))
        first, last = {}, {}
        with self.lock:
            for t, kind, ms in self.samples:
                if t < k * 60:
                    first.setdefault(kind, []).append(ms)
                if (minutes - k) * 60 <= t < minutes * 60:
                    last.setdefault(kind, []).append(ms)
        print("[%s] drift: p50 of the last %d minutes over the first %d" % (self.args.label, k, k))
        for kind in sorted(set(first) & set(last)):
            a, b = statistics.median(first[kind]), statistics.median(last[kind])
            print("    %-30s %9.1f -> %9.1f ms  x%.2f" % (kind, a, b, b / a if a else float("inf")))
        base_minute = min(5, max(1, minutes // 2))
        base = [mb for m, mb in self.rss if m == base_minute]
        if base and self.rss:
            end = self.rss[-1][1]
            print("    long-lived RSS after minute %d: %.0f MB, at the end: %.0f MB  x%.2f"
                  % (base_minute, base[0], end, end / base[0]))
        print("    one-call processes that failed: %d" % self.failures, flush=True)

    def run(self):
        a = self.args
        data = a.data or tempfile.mkdtemp(prefix="soak-%s-" % a.label)
        src = os.path.join(data, "src")
        os.makedirs(src, exist_ok=True)
        service = subprocess.Popen([sys.executable, SERVICE, "--dim", "768", "--dense", "--exit-on-stdin-eof"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(service.stdout.readline().split()[1])
            env = self.env("http://127.0.0.1:%d/gradio_api/call/embed_dense" % port)
            print("[%s] data folder %s, build %s, %d minutes" % (a.label, data, a.pythonpath, a.minutes), flush=True)
            # The long-lived process's standard error (its status lines) goes
            # to a log of its own, kept.
            log_path = os.path.join(tempfile.gettempdir(), "soak-%s-long-lived.log" % a.label)
            print("[%s] long-lived process's standard error: %s" % (a.label, log_path), flush=True)
            log = open(log_path, "w")
            proc = subprocess.Popen([a.python, __file__, "--role", "long", "--data", data,
                                     "--seconds", str(a.minutes * 60)],
                                    env=env, stdout=subprocess.PIPE, stderr=log, text=True)
            log.close()
            first = json.loads(proc.stdout.readline())
            assert first.get("ready"), first
            self.started = time.monotonic()
            reader = threading.Thread(target=self.read_long_lived, args=(proc,), daemon=True)
            reader.start()
            held = first["one_call_ids"]
            streams = [threading.Thread(target=self.one_call_stream,
                                        args=(k, env, data, src, held[k::a.one_call_streams]), daemon=True)
                       for k in range(a.one_call_streams)]
            for s in streams:
                s.start()
            for minute in range(1, a.minutes + 1):
                time.sleep(max(0.0, self.started + minute * 60 - time.monotonic()))
                self.minute_report(minute, proc, data)
            self.stop.set()
            proc.wait()
            reader.join()
            for s in streams:
                s.join()
            self.drift(a.minutes)
        finally:
            service.stdin.close()
            service.wait()
            if not a.data and not a.keep:
                shutil.rmtree(data, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--minutes", type=program_args.positive_int_type, default=30)
    p.add_argument("--python", default=sys.executable, help="the interpreter of the build under test")
    p.add_argument("--pythonpath", default=os.path.join(ROOT, "python"),
                   help="the folder holding the build's velmora_mcp package")
    p.add_argument("--data", help="data folder (default: a new temporary one, removed at the end)")
    p.add_argument("--keep", action="store_true", help="keep the temporary data folder")
    p.add_argument("--one-call-streams", type=program_args.positive_int_type, default=2,
                   help="one-call processes running at once")
    p.add_argument("--label", default="build")
    p.add_argument("--role", choices=("long", "one"), help=argparse.SUPPRESS)
    p.add_argument("--seconds", type=float, help=argparse.SUPPRESS)
    p.add_argument("--op", help=argparse.SUPPRESS)
    p.add_argument("--arg", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.role == "long":
        long_lived(args.data, args.seconds)
    elif args.role == "one":
        one_call(args.data, args.op, args.arg)
    else:
        if not shutil.which(args.python):
            p.error(f"argument --python: must be an interpreter that runs, not {args.python!r}")
        program_args.package_dir("--pythonpath", args.pythonpath)
        Soak(args).run()


if __name__ == "__main__":
    main()
