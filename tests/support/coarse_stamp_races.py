"""A process holding a file loaded while another process changes it, where the
file system keeps whole-second times and hands a freed inode number out again
at once: the writer's changes bring the file back on the holder's inode number
at the holder's size within the holder's second, so every stat field the holder
remembers is met again by a file with other content.

Each scenario runs `rounds` rounds in which that happened (a round where it did
not is played again, a bounded number of times) and answers
{"met": n, "stale": s, "lost": l}: s rounds in which the holder answered its old
view, l in which the holder's own next write put its old view over the
writer's acknowledged change. Run it on a coarse file system (an ext4 image
made with 128-byte inodes), or on a file system that reuses inode numbers with
the holder's stamps cut to whole seconds (the `_selftest.whole_second_stamps`
switch); the writer is another interpreter, so no cache is shared.
"""
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import time

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"
AGENT = "ag"
PLAYS_PER_ROUND = 8  # plays at most per counted round
WRITES_PER_PLAY = 40  # the writer's changes at most, per play

COMMON = """
import json, os, sys

def dense(seed):
    # One text length for every seed; values a 32-bit float holds exactly.
    return [1 + ((seed * 7 + i) % 8) / 8 for i in range(64)]

class Embedder:
    # A duck-typed embedding client: the text is the seed of its vector.
    dimension = 64
    _cache = {}

    def embed(self, text):
        return dense(int(text))

    def cosine_similarity(self, a, b):
        return 0.0
"""

# The writer: for each request, changes the file again and again until it
# stands on the asked inode number at the asked size; answers the last value
# it was told was stored.
WRITER = COMMON + """
kind, root = sys.argv[1], sys.argv[2]
if kind == "records":
    from velmora_mcp.zonvik.recallbase import LocalRecallbase
    store = LocalRecallbase(root, enable_vectors=False)
    def write(key, n):
        value = (0.6, 0.7)[n % 2]
        assert store.update_memory("ag", key, {"importance": value})
        return value
elif kind == "memory vectors":
    from velmora_mcp.zonvik.embedbank import LocalEmbedbank
    bank = LocalEmbedbank(root, embedding_client=Embedder())
    def write(key, n):
        assert bank.add_vector("ag", key, str(n)) is not None
        return n
else:
    from velmora_mcp.zonvik_coding.codeembeds import Codeembeds
    store = Codeembeds(root_path=root, embedding_client=Embedder())
    def write(key, n):
        store.add_vector_raw("ag", key, dense(n))
        return n
for line in sys.stdin:
    ask = json.loads(line)
    value = None
    for n in range(ask["seed"], ask["seed"] + ask["writes"]):
        value = write(ask["key"], n)
        st = os.stat(ask["path"])
        if (st.st_ino, st.st_size) == (ask["ino"], ask["size"]):
            break
    print(json.dumps({"value": value}), flush=True)
"""


class Writer:
    def __init__(self, kind, root):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(PYTHON_DIR), env.get("PYTHONPATH", "")])
        env["VELMORA_DURABLE_WRITES"] = "0"
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), kind, root], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def change_until(self, path, key, seed, held):
        self.proc.stdin.write(json.dumps({"path": path, "key": key, "seed": seed, "writes": WRITES_PER_PLAY,
                                          "ino": held.st_ino, "size": held.st_size}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("writer failed: " + self.proc.stderr.read())
        return json.loads(line)["value"]

    def close(self):
        _, err = self.proc.communicate("", timeout=60)
        if self.proc.returncode != 0:
            raise RuntimeError("writer failed: " + err)


def _second_begun():
    # A play starts early in a second, so the writer is done within it.
    while time.time() % 1 > 0.25:
        time.sleep(0.01)


def _met(held, now):
    """The file is back on the holder's inode number at its size, within the
    second its times were in."""
    def seen(st):
        return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns // 10**9, st.st_ctime_ns // 10**9
    return seen(held) == seen(now)


def _play(root, rounds, holder):
    """`holder(writer)` gives the file's path and a play: play(seed) -> (held
    stat, the writer's value, the holder's answer, the value on disk after
    the holder's own next write)."""
    counts = {"met": 0, "stale": 0, "lost": 0}
    path, kind, play = holder
    writer = Writer(kind, root)
    try:
        for n in range(rounds * PLAYS_PER_ROUND):
            if counts["met"] == rounds:
                break
            _second_begun()
            held, met, written, answered, kept = play(writer, 1000 * (n + 1))
            if not met:
                continue
            counts["met"] += 1
            counts["stale"] += answered != written
            counts["lost"] += kept != written
    finally:
        writer.close()
    return counts


def records(root, rounds):
    """The holder (a long-lived LocalRecallbase) has read memories.json;
    the writer updates m1's importance; the holder then updates m2."""
    from velmora_mcp.zonvik.recallbase import LocalRecallbase

    store = LocalRecallbase(root, enable_vectors=False)
    m1 = store.add_memory(AGENT, "first memory", importance=0.5)
    m2 = store.add_memory(AGENT, "second memory", importance=0.5)
    path = os.path.join(_agent_dir(root), "memories.json")

    def importance(mid):
        with open(path) as f:
            return next(r["importance"] for r in json.load(f) if r["id"] == mid)

    def play(writer, seed):
        assert store.update_memory(AGENT, m2, {"importance": 0.3})  # the holder's file: read, written, stamped
        held = os.stat(path)
        written = writer.change_until(path, m1, seed, held)
        met = _met(held, os.stat(path))
        answered = store.get_memory_by_id(AGENT, m1)["importance"]
        assert store.update_memory(AGENT, m2, {"importance": 0.4})
        return held, met, written, answered, importance(m1)

    return _play(root, rounds, (path, "records", play))


def _agent_dir(root):
    agents = os.path.join(root, "agents")
    (name,) = os.listdir(agents)
    return os.path.join(agents, name)


def _vectors(root, rounds, kind, store, path):
    namespace = {}
    exec(COMMON, namespace)
    dense = namespace["dense"]
    add = ((lambda key, n: store.add_vector(AGENT, key, str(n))) if kind == "memory vectors"
           else (lambda key, n: store.add_vector_raw(AGENT, key, dense(n))))
    add("k1", 1)
    add("k2", 2)
    store.delete_vector(AGENT, "k2")

    def on_disk(key):
        with open(path) as f:
            return json.load(f).get(key)

    def play(writer, seed):
        add("k2", 2)  # the holder's file: appended to, stamped
        held = os.stat(path)
        written = writer.change_until(path, "k1", seed, held)
        met = _met(held, os.stat(path))
        answered = store.get_vector(AGENT, "k1")
        store.delete_vector(AGENT, "k2")  # a removal: the holder rewrites the file whole
        kept = on_disk("k1")
        return held, met, dense(written), list(answered) if answered is not None else None, kept

    return _play(root, rounds, (path, kind, play))


def memory_vectors(root, rounds):
    """The holder (a long-lived LocalEmbedbank) holds the vector file; the
    writer replaces k1's vector (appends, then a compaction); the holder
    answers k1 and then removes k2, rewriting the file whole."""
    from velmora_mcp.zonvik.embedbank import LocalEmbedbank

    namespace = {}
    exec(COMMON, namespace)
    bank = LocalEmbedbank(root, embedding_client=namespace["Embedder"]())
    return _vectors(root, rounds, "memory vectors", bank, str(bank._get_vectors_path(AGENT)))


def code_vectors(root, rounds):
    """The same with the code side's vector file (Codeembeds)."""
    from velmora_mcp.zonvik_coding.codeembeds import Codeembeds

    namespace = {}
    exec(COMMON, namespace)
    store = Codeembeds(root_path=root, embedding_client=namespace["Embedder"]())
    return _vectors(root, rounds, "code vectors", store, str(store._get_vectors_path(AGENT)))


SCENARIOS = {"records": records, "memory vectors": memory_vectors, "code vectors": code_vectors}
