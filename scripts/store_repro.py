"""Runs the store layer's recovery and concurrency scenarios many times and
prints, for each, how many tries lost or undid something (or hung).

    PYTHONPATH=python .venv/bin/python scripts/store_repro.py [tries]

Scenarios:
  fork     a child forked while a thread of its parent writes writes too
  shared   the same, the child writing with the parent's own store object
  crowd    `fork` in six processes side by side, every CPU kept busy
  reload   a child forked while a thread of its parent reads a changed
           20,000-record file adds one memory: no record is lost
  memlimit a load of a 40,000-record file that runs out of memory (address
           space limit, then lifted) loses no record afterwards
  cut      a vector file / record list holding an append's comma without its
           tail (a power cut) keeps its entries through the next add
  delete   a writer waiting for an agent folder that is removed and made
           again by others never writes into the new folder while another
           process holds its lock
  fulldisk appends that stop partway (file size limit) lose no vector
  links    a link in place of <root>/agents or <root>/.zonvik is never
           written or deleted through
"""
import fcntl
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik_coding import codeembeds

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HERE, "tests", "support"))
from child_wait import wait_bounded  # noqa: E402

ENV = dict(os.environ, PYTHONPATH=os.path.join(HERE, "python"))


class Client:
    dimension = 3
    _cache = {}

    def embed(self, text):
        return [0.5] * 40

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]


def fork(tries, root, shared=False):
    store = LocalRecallbase(root, enable_vectors=False)
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            store.add_memory("shared", "thread")

    t = threading.Thread(target=writer)
    t.start()
    hung = failed = crashed = 0
    slowest = 0.0
    for n in range(tries):
        pid = os.fork()
        if pid == 0:
            try:
                child = store if shared else LocalRecallbase(root, enable_vectors=False)
                child.add_memory("shared", f"child {n}")
                os._exit(0)
            except BaseException:
                os._exit(1)
        t0 = time.monotonic()
        code = wait_bounded(pid, 60)
        slowest = max(slowest, time.monotonic() - t0)
        hung += code is None
        failed += code not in (None, 0)
        crashed += code is not None and code < 0
    stop.set()
    t.join()
    return f"{hung} hung, {failed} failed, {crashed} killed by a signal; the slowest child took {slowest:.1f} s"


def shared(tries, root):
    return fork(tries, root, shared=True)


def crowd(tries, root, processes=6):
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 2)]
    try:
        runs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), str(tries), "fork"], env=ENV,
                                 stdout=subprocess.PIPE, text=True) for _ in range(processes)]
        outs = [r.communicate(timeout=3600)[0] for r in runs]
    finally:
        for b in busy:
            b.kill()
            b.wait()
    counts = [re.search(r"(\d+) hung, (\d+) failed, (\d+) killed", o) for o in outs]
    if not all(counts):
        return f"a process did not finish: {outs}"
    hung, failed, killed = ([int(c.group(k)) for c in counts] for k in (1, 2, 3))
    return (f"{processes} processes x {tries} forks: children killed by a signal per process {killed}, "
            f"{sum(failed)} failed in all, {sum(hung)} hung (a minute); slowest children "
            f"{[float(re.search(r'took ([0-9.]+) s', o).group(1)) for o in outs]} s")


def memory_records(count, size):
    """`count` memory records with `size` characters of content each."""
    return [{"id": f"m{i:06d}", "content": "c" * size, "lossless_restatement": "c" * size,
             "memory_type": "note", "keywords": [], "persons": [], "entities": [], "topic": "",
             "importance": 0.5, "metadata": {}, "agent_id": "big",
             "created_at": "2026-01-01T00:00:00", "updated_at": "2026-01-01T00:00:00"} for i in range(count)]


def put_file(path, data):
    """Replaces the file as another process's write does (a new file renamed in place)."""
    with open(path + ".other", "w") as f:
        f.write(data)
    os.replace(path + ".other", path)


def reload(tries, root, count=20000):
    rng = random.Random(11)
    store = LocalRecallbase(root, enable_vectors=False)
    store.add_memory("big", "first")
    path = os.path.join(root, "agents", "big", "memories.json")
    base = json.dumps(memory_records(count, 40), indent=2)
    put_file(path, base)
    t0 = time.monotonic()
    store.count_memories("big")
    load_time = time.monotonic() - t0
    go, done = threading.Event(), threading.Event()

    def reader():
        while True:
            go.wait()
            go.clear()
            if stop:
                return
            store.count_memories("big")
            done.set()

    stop = False
    t = threading.Thread(target=reader)
    t.start()
    results = {}
    for kind in ("shared", "new"):
        lost_tries = lost_most = failed = corrupt = 0
        for n in range(tries):
            put_file(path, base)  # another process changed the file: the next call reads it again
            done.clear()
            go.set()
            time.sleep(rng.uniform(0, load_time))
            pid = os.fork()
            if pid == 0:
                try:
                    child = store if kind == "shared" else LocalRecallbase(root, enable_vectors=False)
                    child.add_memory("big", f"child {n}")
                    os._exit(0)
                except BaseException:
                    os._exit(1)
            code = wait_bounded(pid, 60)
            done.wait(60)
            failed += code != 0
            with open(path) as f:
                try:
                    have = len(json.load(f))
                except ValueError:  # written over in the middle: every record lost to a reader
                    have = 0
                    corrupt += 1
            lost = count + (code == 0) - have
            lost_tries += lost > 0
            lost_most = max(lost_most, lost)
        results[kind] = (f"{kind} store: {lost_tries} tries lost records (at most {lost_most}; {corrupt} files "
                         f"left unreadable), {failed} children failed")
    stop = True
    go.set()
    t.join()
    return "; ".join(results.values())


LOAD_LIMITED = """
import resource, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
root, extra = sys.argv[1], int(sys.argv[2])
store = LocalRecallbase(root, enable_vectors=False)
try:  # an error raised in the native code first loads the C library's unwinder before the limit
    store.count_memories("")
except ValueError:
    pass
size = int(open("/proc/self/stat").read().split(")")[1].split()[20])  # vsize
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
raised = 0
resource.setrlimit(resource.RLIMIT_AS, (size + extra, hard))
try:
    store.count_memories("big")
except MemoryError:
    raised = 1
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
counted = store.count_memories("big")
store.add_memory("big", "after")
print(raised, counted)
"""


def memlimit(tries, root, count=40000):
    LocalRecallbase(root, enable_vectors=False).add_memory("big", "first")
    path = os.path.join(root, "agents", "big", "memories.json")
    base = json.dumps(memory_records(count, 1150), indent=2)
    raised = lost_tries = lost_most = miscounted = corrupt = aborted = 0
    for n in range(tries):
        put_file(path, base)
        extra = (40 + n * 24) << 20
        out = subprocess.run([sys.executable, "-c", LOAD_LIMITED, root, str(extra)], env=ENV,
                             capture_output=True, text=True, timeout=600)
        fields = out.stdout.split()
        if out.returncode != 0 or len(fields) != 2:
            aborted += 1  # e.g. the C library itself failing under the limit: nothing was written
            print(f"limit +{extra >> 20} MB: exit {out.returncode}: {out.stderr.strip()[-200:]}", flush=True)
            continue
        raised += fields[0] == "1"
        miscounted += int(fields[1]) != count
        with open(path) as f:
            try:
                lost = count + 1 - len(json.load(f))
            except ValueError:
                lost = count + 1
                corrupt += 1
        lost_tries += lost > 0
        lost_most = max(lost_most, lost)
    return (f"{len(base) >> 20} MB file: {raised} loads raised MemoryError, {miscounted} counted wrong after, "
            f"{lost_tries} lost records (at most {lost_most}; {corrupt} files left unreadable), "
            f"{aborted} processes stopped by the limit")


def cut(tries, root):
    rng = random.Random(7)
    lost_vectors = lost_records = 0
    for n in range(tries):
        bank = LocalEmbedbank(os.path.join(root, f"bank{n}"), embedding_client=Client())
        for m in ("m0", "m1", "m2"):
            bank.add_vector("ag", m, "text")
        path = bank._get_vectors_path("ag")
        text = open(path).read()
        tail = ' "m9": [' + "0.5, " * 10
        with open(path, "w") as f:  # the comma landed, a piece of the tail or none
            f.write(text[:-1] + "," + tail[:rng.randrange(len(tail))])
        bank = LocalEmbedbank(os.path.join(root, f"bank{n}"), embedding_client=Client())
        bank.add_vector("ag", "m3", "text")
        lost_vectors += list(bank._load_vectors("ag"))[:3] != ["m0", "m1", "m2"]

        recall = LocalRecallbase(os.path.join(root, f"recall{n}"), enable_vectors=False)
        ids = [recall.add_memory("a", f"memory {i}") for i in range(3)]
        path = os.path.join(root, f"recall{n}", "agents", "a", "memories.json")
        text = open(path).read()
        tail = ',\n  {\n    "id": "cut",\n    "content": "' + "y" * 20
        with open(path, "w") as f:
            f.write(text[:-2] + tail[:1 + rng.randrange(len(tail) - 1)])
        recall = LocalRecallbase(os.path.join(root, f"recall{n}"), enable_vectors=False)
        recall.add_memory("a", "after")
        lost_records += [m["id"] for m in recall._load_agent_data("a", "memories")][:3] != ids
    return f"vector files: {lost_vectors} lost entries, record lists: {lost_records} lost records"


WAITER = """
import sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
LocalRecallbase(sys.argv[1], enable_vectors=False).add_memory("keeper", "waiter")
"""


def delete(tries, root):
    bad = 0
    for n in range(tries):
        base = os.path.join(root, f"d{n}")
        LocalRecallbase(base, enable_vectors=False).add_memory("keeper", "first")
        folder = os.path.join(base, "agents", "keeper")
        old = os.open(folder, os.O_RDONLY)
        fcntl.flock(old, fcntl.LOCK_EX)  # as the process that deletes it
        p = subprocess.Popen([sys.executable, "-c", WAITER, base], env=ENV)
        time.sleep(2.0)  # the waiter is in its lock by now
        shutil.rmtree(folder)
        os.mkdir(folder)
        new = os.open(folder, os.O_RDONLY)
        fcntl.flock(new, fcntl.LOCK_EX)  # a third process holds the new folder
        os.close(old)
        time.sleep(1.0)
        bad += bool(os.listdir(folder))  # wrote while the new folder's lock was held elsewhere
        os.close(new)
        p.wait(timeout=60)
    return f"{bad} wrote while another held the folder"


FULL = """
import resource, signal, sys
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik_coding import codeembeds
class Client:
    dimension = 3
    _cache = {}
    def embed(self, text): return [0.5] * 40
    def embed_batch(self, texts): return [self.embed(t) for t in texts]
kind, root, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
if kind == "code":
    s = codeembeds.Codeembeds(root, embedding_client=Client())
    add = lambda k: s.add_vector("a", k, "x")
else:
    s = LocalEmbedbank(root, embedding_client=Client())
    add = lambda k: s.add_vector("a", k, "x")
add("k1")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
for k in ("k2", "k3"):
    try:
        add(k)
    except OSError:
        pass
"""


def fulldisk(tries, root):
    rng = random.Random(3)
    lost = {"code": 0, "memory": 0}
    for n in range(tries):
        for kind in lost:
            base = os.path.join(root, f"{kind}{n}")
            if kind == "code":
                s = codeembeds.Codeembeds(base, embedding_client=Client())
            else:
                s = LocalEmbedbank(base, embedding_client=Client())
            s.add_vector("a", "k0", "x")
            size = os.path.getsize(os.path.join(base, "agents", "a", "vectors.json"))
            subprocess.run([sys.executable, "-c", FULL, kind, base, str(size * 2 + rng.randrange(1, 150))],
                           env=ENV, capture_output=True, timeout=60)
            s = codeembeds.Codeembeds(base, embedding_client=Client()) if kind == "code" else \
                LocalEmbedbank(base, embedding_client=Client())
            s.add_vector("a", "k4", "x")
            keys = list(s._load_vectors("a"))
            lost[kind] += not {"k0", "k1", "k4"} <= set(keys)
    return f"code vectors: {lost['code']} lost, memory vectors: {lost['memory']} lost"


def links(tries, root):
    through = 0
    calls = [
        ("agents", lambda r: LocalRecallbase(r, enable_vectors=False).add_memory("w", "x")),
        ("agents", lambda r: LocalRecallbase(r, enable_vectors=False).delete_agent("keeper")),
        ("agents", lambda r: LocalEmbedbank(r, embedding_client=Client())._save_vectors("w", {"m": [1.0]})),
        (".zonvik", lambda r: LocalRecallbase(r, enable_vectors=False).create_checkpoint("w", "c")),
    ]
    for n in range(tries):
        folder, call = calls[n % len(calls)]
        base = os.path.join(root, f"l{n}")
        outside = os.path.join(root, f"outside{n}")
        os.makedirs(os.path.join(outside, "keeper"))
        open(os.path.join(outside, "keeper", "memories.json"), "w").write("[]")
        if folder == ".zonvik":
            LocalRecallbase(base, enable_vectors=False).add_memory("w", "x")
            shutil.rmtree(os.path.join(base, folder))
        else:
            os.makedirs(base)
        os.symlink(outside, os.path.join(base, folder))
        try:
            call(base)
        except OSError:
            pass
        found = [os.path.join(d, f) for d, _, fs in os.walk(outside) for f in fs]
        through += found != [os.path.join(outside, "keeper", "memories.json")]
    return f"{through} wrote or deleted through the link"


def main():
    tries = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    only = sys.argv[2:] or ["fork", "shared", "cut", "delete", "fulldisk", "links", "reload", "memlimit"]
    for name in only:
        with tempfile.TemporaryDirectory() as root:
            t0 = time.monotonic()
            result = globals()[name](tries, root)
            print(f"{name:9s} {tries} tries: {result}  ({time.monotonic() - t0:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
