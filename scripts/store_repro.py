"""Runs the store layer's recovery and concurrency scenarios many times and
prints, for each, how many tries lost or undid something (or hung).

    PYTHONPATH=python .venv/bin/python scripts/store_repro.py [tries] [mode ...]

A tries count that is not a positive whole number, a mode not listed below or
a bad setting of a mode given (SWEEP_ONLY, NATIVE_*, HELPER_*) ends the run
before any mode starts, with a line naming it and status 2. The run exits
with status 1 when a row of nativesweep or a call of helpersweep ended badly
or printed bad lines.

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
  fullmem  add_memory and add_document on a disk that fills up (file size
           limit) at a random point, each call retried once after an error:
           a call that raised stored nothing, none stored twice
  logfail  logs.json that cannot be written (a folder in its place), and the
           history's object store that cannot be (a file in its place):
           add_memory, add_document, update_memory and create_checkpoint
           raise only when they stored nothing
  vanished the agents folder removed after construction: loads and saves
           fail with the file-system error and make nothing
  waitvec  a memory or code vector writer waiting for an agent folder's lock
           while the folder is removed stores its vector all the same
  damage   a few bytes changed inside one entry of a record list or a vector
           file: the next add drops no intact entry unless the original file
           is kept whole beside it
  torn     every state a power cut can leave of one append (each mix of old
           and new bytes in the closing positions, each tail length, the rest
           of the tail written or zero bytes): the file loads with every entry
           it held before the append
  pages    every state a power cut leaves of one real append spanning several
           4 KiB pages (each page written or not, the size grown or not: all
           subsets up to 7 pages, a sample of max(tries, 128) beyond) to
           memories.json,
           logs.json, memory vectors, code vectors and the embedding cache:
           failed loads, lost earlier entries, no copy kept of a file taken
           back in part, and whether the next add leaves a valid file with
           the earlier entries and the added one
  zeroed   a run of zero bytes ending on a page boundary inside the files of
           `pages` (1, 97, 2000 or 4096 bytes before each boundary; a bad block
           or a faulty copy, which a load cannot tell from an unwritten page),
           and 60 memories with bytes 5,000 to 8,191 of memories.json zeroed:
           of the states that load in part, how many print no line (or more
           than one, or a wrong count) over a load and the next add (each by
           a fresh store object), how many whole loads print one, and how many
           are written over without a copy; `pages` and `damage` count the
           same lines
  readers  plain json.load of the files while other processes append: torn
           reads
  kill     plain json.load of memories.json and logs.json after a writer is
           killed (kill -9) at a random moment
  importfull import_memories "replace" (20 memories, 1 document) under a file
           size limit drawn around the two files it writes: a call that
           raised left documents.json and memories.json as they were
  importkill the same imports, two bundles in turn, killed at a random moment:
           documents and memories of one bundle (a mix only when the kill
           fell between the two renames)
  cpfull   create_checkpoint under a file size limit drawn around what it
           writes: a call that raised left the history head where it was, and
           one retry stores a checkpoint naming a commit of the staged memories
  cpkill   add_memory and create_checkpoint in turn, killed at a random
           moment: the head commit is named by a checkpoint
  invalidate invalidate_cache(scope="all") over 11 indexed files, killed (strace
           fault injection) at each unlink and rename it makes, and with EIO at
           each context removal: no stored context without its vectors
  cachemerge an embedding client saves its cache while one read() of the
           file fails (EIO), after another process saved 5 entries it lacks:
           the save raises and the file stays byte-for-byte
  invalidateall invalidate_cache(scope="all") over 5 indexed files with EIO,
           and a kill, at each system call it makes on the data folder (one
           run each; `tries` unused): no answer counts a vector still on
           disk, no stored context is left without its vectors
  changeone delta_update of an edited file and invalidate_cache(scope="file"),
           with EIO at each system call on the data folder: no raise with the
           change made (but at the durable flush after a rename, by design)
  hostile  embed against a service sending endless headers, one endless
           header, a gzip bomb, 15 MB of events: the [Embedding] line and a
           zero vector, never MemoryError
  sweep    every writing call of both sides (memories, documents, history
           commits, checkpoints, rollback, branches and tags, import,
           delete_agent, the session calls, both vector stores, index_file,
           delta_update, remove_index) with EIO and with a kill (strace
           fault injection) at each system call it makes, up to the 40th of
           each kind: `tries` steps a call and mode sampled when it makes more.
           Counts calls that raised with part of their change, raised with
           all of it from a step that is not a flush, answered without all
           of it, raised at a flush with the change in place, agents half
           deleted, unloadable files, a kill that left neither the old nor
           the new state (nor a mix the README describes), and next calls
           failing in the same process or a fresh one
  statsweep every memory call (the writing calls of `sweep` and count,
           list and search of memories, list_documents, get_history) with
           EIO at each stat-family call it makes (newfstatat, statx, fstat,
           access, faccessat2, readlink), up to the 40th of each kind, the
           runs side by side: answers given with a file lost or changed or
           differing from the plain run's (an answer read from an empty
           file), raises with part of the change, log entries lost
  threads  each path that works on threads of its own (a 45 MB memory or
           code vector file loaded, then an add; the code contexts of 2,200
           files listed; a search over 4,400 chunks; a 12-chunk file indexed
           by the batch embedding) in a child that may start 0, 1, 2 or 4
           threads (RLIMIT_NPROC under a user id of its own): the same answer
           as without a limit, no abort, no file set aside, nothing reported
           stored that is not
  memcap   the same paths with the address space capped at what is in use
           plus 8 to 300 MB: no process ends by a signal or an abort, no file
           is set aside, and an answer given is the one without a cap
  histfd   a store over 5 committed memories whose first add_memory fails
           for want of a descriptor (the open-file limit at the descriptors
           in use): commit_state then under the limit, or with the limit
           lifted; no process ends by a signal, and commit_state,
           get_history, rollback and add_memory then answer as in a fresh
           process
  histeio  EIO (strace fault injection) at each mkdir, flock and openat of
           the history's first build, reached from add_memory, rollback and
           the session desk's add_memory, auto_remember, session_end and
           conversation_checkpoint: the same counts
  fdmix    open-file limits of 0 to 13 free descriptors around each call of
           a mix (memory add, update, commit, vector add and search, code
           index_file, search_codebase, invalidate_cache, the embedding
           cache's save): processes ended by a signal, answers of success
           for work not on disk, files set aside
  ascap    the public calls of both sides in turn (over 200 memories, a 45 MB
           vector file and 2,200 indexed files) with the address space capped
           at what is in use plus 4 to 400 MB (three caps a try) and two runs
           for each MB of 84 to 98: processes ended by a signal or an abort
  answercap the answers of a large agent (3,000 memories with nested metadata,
           50 documents, 40 commits): export_memories, list_memories,
           search_memory, get_history, list_logs, get_agent_stats and
           list_documents, each made in a child (address randomisation off)
           whose address space is capped at what it uses plus 4 to 24 MB in
           64 KB steps, once over the cached record files and once reading
           them again under the cap (`tries` unused): runs ended by a signal,
           errors other than MemoryError, wrong answers, next calls that
           differ, and files changed
  nativesweep every row of the out-of-memory tables' writing calls
           (tests/python/test_out_of_memory_answers.py, both sides) with the
           calling thread's n-th malloc failing, for every n (`tries` unused;
           NATIVE_ONLY=name,... for some rows, NATIVE_JOBS=k side by side,
           NATIVE_STRIDE=k for every k-th n):
           per row, its runs, its bad lines by kind, and a hang or exit.
           All 61 rows take over an hour; each row's start, progress (every
           minute) and end are told on standard error
  helpersweep the calls that start threads of their own (both sides' cold
           searches over a vector file read in pieces, add_memory, the
           embedding batches, index_file) with every helper thread's n-th
           malloc failing, alone and from the n-th on, for every n
           (`tries` unused; HELPER_ONLY=name,... for some calls,
           HELPER_RUNS=k for about k values of n a mode): per call, its runs,
           bad lines, and an exit
"""
import contextlib
import fcntl
import io
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from velmora_mcp.zonvik.blobvault import Blobvault
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik_coding import codeembeds
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HERE, "tests", "support"))
from child_wait import wait_bounded  # noqa: E402
from embed_service_control import LoopbackEmbedService  # noqa: E402
from memory_limit import LOAD_LIMITED  # noqa: E402
import call_sweep  # noqa: E402
import program_args  # noqa: E402
import strace_steps  # noqa: E402
from strace_steps import BEGINS, ENDS, MARK_TRACE, steps_between_marks  # noqa: E402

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


# The start of a child's script: both vector stores and a local client.
VECTOR_CHILD = """
import resource, signal, sys
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik_coding import codeembeds
class Client:
    dimension = 3
    _cache = {}
    def embed(self, text): return [0.5] * 40
    def embed_batch(self, texts): return [self.embed(t) for t in texts]
"""

FULL = VECTOR_CHILD + """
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


FULLMEM = """
import json, resource, signal, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
root, limit, kind, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
store = LocalRecallbase(root, enable_vectors=False)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
raised = []
for attempt in range(2):  # one retry after an error
    try:
        if kind == "memory":
            store.add_memory("a", tag)
        else:
            store.add_document("a", tag, tag)
        break
    except OSError:
        raised.append(attempt)
print(json.dumps(raised))
"""


def fullmem(tries, root):
    rng = random.Random(11)
    twice = raised_stored = raised = 0
    for n in range(tries):
        kind = ("memory", "document")[n % 2]
        base = os.path.join(root, f"f{n}")
        store = LocalRecallbase(base, enable_vectors=False)
        for i in range(5):
            store.add_memory("a", f"old {i}")
            store.add_document("a", f"old{i}", "x")
        for i in range(40):  # a log file larger than the record files
            store._log_activity("a", "access", "filler", "memory", str(i), "agent", "a")
        folder = os.path.join(base, "agents", "a")
        records = os.path.getsize(os.path.join(folder, "memories.json" if kind == "memory" else "documents.json"))
        logs = os.path.getsize(os.path.join(folder, "logs.json"))
        # Every other try the record file itself may not fit; else the log.
        limit = rng.randrange(records - 100, records + 700) if n % 4 < 2 else rng.randrange(records, logs + 600)
        tag = f"new-{n}"
        out = subprocess.run([sys.executable, "-c", FULLMEM, base, str(limit), kind, tag], env=ENV,
                             capture_output=True, text=True, timeout=60)
        errors = json.loads(out.stdout.strip().splitlines()[-1])
        data = LocalRecallbase(base, enable_vectors=False)._load_agent_data("a", "memories" if kind == "memory"
                                                                            else "documents")
        stored = sum(r.get("content") == tag or r.get("filename") == tag for r in data)
        raised += bool(errors)
        twice += stored > 1
        # Stored once when the last try answered, never when both raised.
        raised_stored += stored > (1 if len(errors) < 2 else 0)
    return f"{raised} calls raised, {raised_stored} raised after storing, {twice} stored twice"


def logfail(tries, root):
    raised_stored = answered = 0
    calls = ["add_memory", "add_document", "update_memory", "create_checkpoint", "add_memory history"]
    for n in range(tries):
        call = calls[n % len(calls)]
        base = os.path.join(root, f"g{n}")
        store = LocalRecallbase(base, enable_vectors=False)
        mid = store.add_memory("a", "first")
        store = LocalRecallbase(base, enable_vectors=False)
        if call == "add_memory history":
            objects = os.path.join(base, ".zonvik", "objects")
            shutil.rmtree(objects)
            open(objects, "w").close()
        else:
            logs = os.path.join(base, "agents", "a", "logs.json")
            os.remove(logs)
            os.mkdir(logs)
        before = {k: len(store._load_agent_data("a", k)) for k in ("memories", "documents", "checkpoints")}
        before_text = store.get_memory_by_id("a", mid)["content"]
        try:
            if call.startswith("add_memory"):
                store.add_memory("a", "second")
            elif call == "add_document":
                store.add_document("a", "d.txt", "text")
            elif call == "update_memory":
                store.update_memory("a", mid, {"content": "changed"})
            else:
                store.create_checkpoint("a", "cp")
            answered += 1
        except OSError:
            after = {k: len(store._load_agent_data("a", k)) for k in ("memories", "documents", "checkpoints")}
            raised_stored += after != before or store.get_memory_by_id("a", mid)["content"] != before_text
    return f"{answered} of {tries} answered, {raised_stored} raised after storing"


def vanished(tries, root):
    made = quiet = 0
    calls = [
        lambda s: s.count_memories("a"),
        lambda s: s.add_memory("a", "x"),
        lambda s: s.list_documents("fresh"),
        lambda s: s._ensure_agent("fresh"),
    ]
    for n in range(tries):
        base = os.path.join(root, f"v{n}")
        store = LocalRecallbase(base, enable_vectors=False)
        store.add_memory("a", "before")
        shutil.rmtree(os.path.join(base, "agents"))
        try:
            calls[n % len(calls)](store)
            quiet += 1
        except OSError:
            pass
        made += os.path.exists(os.path.join(base, "agents"))
    return f"{quiet} answered, {made} made the agents folder again"


WAITVEC = VECTOR_CHILD + """
kind, root = sys.argv[1], sys.argv[2]
store = (codeembeds.Codeembeds if kind == "code" else LocalEmbedbank)(root, embedding_client=Client())
store.add_vector("keeper", "waiter", "text")
"""


def waitvec(tries, root):
    lost = {"code": 0, "memory": 0}
    for n in range(tries):
        for kind in lost:
            base = os.path.join(root, f"{kind}{n}")
            folder = os.path.join(base, "agents", "keeper")
            os.makedirs(folder)
            old = os.open(folder, os.O_RDONLY)
            fcntl.flock(old, fcntl.LOCK_EX)  # as the process that deletes it
            p = subprocess.Popen([sys.executable, "-c", WAITVEC, kind, base], env=ENV, stderr=subprocess.DEVNULL)
            time.sleep(1.5)  # the waiter is in its lock by now
            shutil.rmtree(folder)
            os.close(old)
            p.wait(timeout=60)
            path = os.path.join(folder, "vectors.json")
            lost[kind] += not (os.path.exists(path) and "waiter" in json.load(open(path)))
    return f"code vectors: {lost['code']} lost, memory vectors: {lost['memory']} lost"
def _replace(path, data):
    # A new inode each time, so no store takes the file for one it read before.
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.replace(path + ".new", path)


def _record_spans(records):
    # The byte span of each record in json.dump(records, f, indent=2).
    spans, at = [], 4
    for r in records:
        text = json.dumps(r, indent=2).replace("\n", "\n  ")
        spans.append((at, at + len(text)))
        at += len(text) + 4
    return spans


def _vector_spans(keys, vectors):
    spans, at = [], 1
    for k in keys:
        text = json.dumps({k: vectors[k]})[1:-1]
        spans.append((at, at + len(text)))
        at += len(text) + 2
    return spans


def _aside_has(folder, data):
    return any(open(os.path.join(folder, n), "rb").read() == data for n in os.listdir(folder))


def _told(said, path):
    # The entry counts of the lines that tell of a load that kept part of the file at `path`.
    pattern = r"Loaded only the first (\d+) entr(?:y|ies) of " + re.escape(path) + ":"
    return [int(m.group(1)) for m in re.finditer(pattern, said)]


def _tell_count(r, state, kept, told):
    # One state's lines: a state that loads in part (`kept` entries) is told
    # once with that count; a whole one is not told.
    try:
        json.loads(state)
        r["told whole"] += bool(told)
    except ValueError:
        if kept is not None:
            r["in part"] += 1
            r["untold"] += told != [kept]


def _tell_text(r):
    return (f"{r['in part']} load in part, {r['untold']} of them not told once with their count, "
            f"{r['told whole']} whole loads told")


def damage(tries, root):
    rng = random.Random(11)
    dropped = {"records": 0, "memory vectors": 0, "code vectors": 0}
    told = {"in part": 0, "untold": 0, "told whole": 0}
    for n in range(tries):
        kind = list(dropped)[n % 3]
        base = os.path.join(root, f"g{n}")
        if kind == "records":
            store = LocalRecallbase(base, enable_vectors=False)
            for i in range(5):
                store.add_memory("a", f"memory {i} " + "z" * rng.randrange(30))
            path = os.path.join(base, "agents", "a", "memories.json")
            entries = json.load(open(path))
            keys = [r["id"] for r in entries]
            spans = _record_spans(entries)
        else:
            store = (LocalEmbedbank(base, embedding_client=Client()) if kind == "memory vectors"
                     else codeembeds.Codeembeds(base, embedding_client=Client()))
            for i in range(5):
                store.add_vector("a", f"m{i}", "text")
            path = os.path.join(base, "agents", "a", "vectors.json")
            vectors = json.load(open(path))
            keys = list(vectors)
            spans = _vector_spans(keys, vectors)
        data = bytearray(open(path, "rb").read())
        hit = rng.randrange(5)
        lo, hi = spans[hit]
        at = rng.randrange(lo, hi)
        for i in range(rng.randint(1, 4)):  # a few bytes changed inside one entry
            if at + i < hi:
                data[at + i] = rng.choice(b'abc019,:"{}[] \n\\')
        data = bytes(data)
        if kind == "records":
            load = lambda: LocalRecallbase(base, enable_vectors=False)._load_agent_data("a", "memories")
            add = lambda: LocalRecallbase(base, enable_vectors=False).add_memory("a", "after")
        else:
            make = ((lambda: LocalEmbedbank(base, embedding_client=Client())) if kind == "memory vectors"
                    else (lambda: codeembeds.Codeembeds(base, embedding_client=Client())))
            load = lambda: list(make()._load_vectors("a"))
            add = lambda: make().add_vector("a", "after", "text")
        _load_and_add(told, path, data, load, add)
        try:
            now = json.load(open(path))
            have = {r.get("id") for r in now} if kind == "records" else set(now)
        except Exception:
            have = set()
        intact = {k for i, k in enumerate(keys) if i != hit}
        if not intact <= have and not _aside_has(os.path.dirname(path), data):
            dropped[kind] += 1
    return (", ".join(f"{k}: {v} dropped intact entries, original not kept" for k, v in dropped.items()) +
            f"; {_tell_text(told)}")


def _torn_states(old, new, close, zeros):
    # Every state one append of `new` over `old` can leave: each mix of old
    # and new bytes in the closing positions, each length of the rest, the
    # remainder missing or zero bytes.
    n = len(close)
    at = len(old) - n
    mixes = {bytes(new[at + i] if pick >> i & 1 else old[at + i] for i in range(n)) for pick in range(1 << n)}
    for mix in sorted(mixes):
        for cut in range(at + n, len(new) + 1):
            yield old[:at] + mix + new[at + n:cut] + (b"\0" * (len(new) - cut) if zeros else b"")


def torn(tries, root):
    out = []
    for kind in ("records", "memory vectors"):
        base = os.path.join(root, kind.replace(" ", "_"))
        if kind == "records":
            store = LocalRecallbase(base, enable_vectors=False)
            for i in range(3):
                store.add_memory("a", f"memory {i}")
            path = os.path.join(base, "agents", "a", "memories.json")
            old = open(path, "rb").read()
            store.add_memory("a", "the torn one")
            close = b"\n]"
            load = lambda: [r["id"] for r in LocalRecallbase(base, enable_vectors=False)._load_agent_data("a", "memories")]
        else:
            store = LocalEmbedbank(base, embedding_client=Client())
            for i in range(3):
                store.add_vector("a", f"m{i}", "text")
            path = str(store._get_vectors_path("a"))
            old = open(path, "rb").read()
            store.add_vector("a", "torn", "text")
            close = b"}"
            load = lambda: list(LocalEmbedbank(base, embedding_client=Client())._load_vectors("a"))
        new = open(path, "rb").read()
        before = [r["id"] for r in json.loads(old)] if kind == "records" else list(json.loads(old))
        for zeros in (False, True):
            failed = total = 0
            for state in _torn_states(old, new, close, zeros):
                _replace(path, state)
                try:
                    ok = load()[:len(before)] == before
                except Exception:
                    ok = False
                failed += not ok
                total += 1
            out.append(f"{kind}: {failed} of {total} {'zero tails' if zeros else 'torn states'} fail")
    return "; ".join(out)


PAGE = 4096


def _page_states(old, new, close, rng, sample, exhaustive=7):
    # An append writes `new` from the old closing text on; after a power cut
    # each page it wrote holds its new bytes or its old state (the old bytes
    # below the old end, zeros beyond it), and the size is the old or the new.
    at = len(old) - len(close)
    pages = list(range(at // PAGE, (len(new) - 1) // PAGE + 1))
    if len(pages) <= exhaustive:
        picks = range(1 << len(pages))
    else:
        picks = sorted({0, (1 << len(pages)) - 1} | set(rng.sample(range(1 << len(pages)), sample)))
    for pick in picks:
        state = bytearray(old + b"\0" * (len(new) - len(old)))
        for j, page in enumerate(pages):
            if pick >> j & 1:
                state[page * PAGE:(page + 1) * PAGE] = new[page * PAGE:(page + 1) * PAGE]
        for grown in (False, True):
            yield bytes(state if grown else state[:len(old)])


class _Vectors:
    """A client whose vectors vary, so an append's text spans several pages."""
    dimension = 3
    _cache = {}

    def __init__(self, size):
        self.size = size

    def embed(self, text):
        r = random.Random(text)  # exact as 32-bit floats, as an embedding model gives them
        return [r.randrange(-1 << 20, 1 << 20) / 1024 for _ in range(self.size)]

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]


def _page_kinds(root, service, pad):
    # Per kind: the file, the append, a store's load of the earlier entries
    # it finds (given their keys), the next add, and the keys of the file's
    # entries as plain JSON reads them. The first entry is longer by
    # pad[kind] bytes, so the old file can end anywhere in its last page.
    big = "w" * 7000  # the content and its restatement: 14 KB
    base = os.path.join(root, "memories")
    store = LocalRecallbase(base, enable_vectors=False)
    for i in range(6):
        store.add_memory("a", f"memory {i}", topic="p" * pad.get("memories.json", 0) if i == 0 else None)
    yield ("memories.json", os.path.join(base, "agents", "a", "memories.json"),
           lambda: store.add_memory("a", "the long one " + big),
           lambda before: [r["id"] for r in LocalRecallbase(base, enable_vectors=False)._load_agent_data("a", "memories")],
           lambda: LocalRecallbase(base, enable_vectors=False).add_memory("a", "after"),
           lambda data: [r["id"] for r in data])

    base = os.path.join(root, "logs")
    store = LocalRecallbase(base, enable_vectors=False)
    for i in range(10):
        store._log_activity("a", "access", "read", "memory", str(i) + "p" * pad.get("logs.json", 0) * (i == 0),
                            "agent", "a")
    yield ("logs.json", os.path.join(base, "agents", "a", "logs.json"),
           lambda: store._log_activity("a", "access", "read", "memory", "long", "agent", "a", {"text": big * 2}),
           lambda before: [r["id"] for r in LocalRecallbase(base, enable_vectors=False)._load_agent_data("a", "logs")],
           lambda: LocalRecallbase(base, enable_vectors=False)._log_activity("a", "access", "read", "memory",
                                                                            "after", "agent", "a"),
           lambda data: [r["id"] for r in data])

    base = os.path.join(root, "memory_vectors")
    bank = LocalEmbedbank(base, embedding_client=_Vectors(160))
    for i in range(4):
        bank.add_vector("a", f"m{i}" + "p" * pad.get("memory vectors", 0) * (i == 0), f"text {i}")
    yield ("memory vectors", str(bank._get_vectors_path("a")),
           lambda: bank.add_vectors_batch("a", [{"id": f"b{i}", "content": f"batch {i}"} for i in range(8)]),
           lambda before: list(LocalEmbedbank(base, embedding_client=_Vectors(160))._load_vectors("a")),
           lambda: LocalEmbedbank(base, embedding_client=_Vectors(160)).add_vector("a", "after", "after"),
           list)

    base = os.path.join(root, "code_vectors")
    code = codeembeds.Codeembeds(base, embedding_client=_Vectors(96))
    for i in range(4):
        code.add_vector("a", f"h{i}" + "p" * pad.get("code vectors", 0) * (i == 0), f"text {i}")
    yield ("code vectors", os.path.join(base, "agents", "a", "vectors.json"),
           lambda: code.add_vector_raw("a", "long", _Vectors(2400).embed("long")),
           lambda before: list(codeembeds.Codeembeds(base, embedding_client=_Vectors(96))._load_vectors("a")),
           lambda: codeembeds.Codeembeds(base, embedding_client=_Vectors(96)).add_vector("a", "after", "after"),
           list)

    folder = os.path.join(root, "cache")
    cache = RemoteEmbeddingClient(api_url=service.rest_url, cache_path=folder)
    for i in range(100):
        cache.embed(f"first {i}")
    cache.save_cache()

    def more():
        for i in range(100):
            cache.embed(f"second {i}")
        cache.save_cache()

    def cached(before):
        # The cache tells only whether it holds a key and how many: the
        # earlier keys it holds, then a placeholder for each other entry.
        c = RemoteEmbeddingClient(api_url=service.rest_url, cache_path=folder)
        kept = [k for k in before if k in c._cache]
        return kept + [None] * (len(c._cache) - len(kept))

    def cache_add():
        c = RemoteEmbeddingClient(api_url=service.rest_url, cache_path=folder)
        c.embed("after")
        c.save_cache()

    yield ("embedding cache", os.path.join(folder, "embedding_cache.json"), more, cached, cache_add, list)


def pages(tries, root):
    rng = random.Random(13)
    results = {}
    service = LoopbackEmbedService(dim=24)
    try:
        # The old files as they come, then padded to end 0, 1 and 2 bytes
        # into a page: on the boundary, and with the closing text split
        # over two pages (the embedding cache's entries take no padding).
        natural = {name: os.path.getsize(path)
                   for name, path, *_ in _page_kinds(os.path.join(root, "natural"), service, {})}
        for end in (None, 0, 1, 2):
            pad = {} if end is None else {name: (end - size) % PAGE for name, size in natural.items()}
            for name, path, append, load, add, ids in _page_kinds(os.path.join(root, f"end{end}"), service, pad):
                if end is not None and name == "embedding cache":
                    continue
                if end is not None and os.path.getsize(path) % PAGE != end:
                    raise RuntimeError(f"{name}: the old file ends {os.path.getsize(path) % PAGE} bytes into a page")
                r = results.setdefault(name, {"pages": set(), "states": 0, "failed": 0, "lost": 0, "uncopied": 0,
                                              "in part": 0, "untold": 0, "told whole": 0})
                _page_round(r, path, append, load, add, ids, rng, max(tries, 128))
    finally:
        service.stop()
    return "; ".join(f"{name} ({'/'.join(map(str, sorted(r['pages'])))} pages, {r['states']} states): "
                     f"{r['failed']} fail to load, {r['lost']} lose earlier entries or the added one at the "
                     f"next add, {r['uncopied']} taken back without a copy; {_tell_text(r)}"
                     for name, r in results.items())


def _page_round(r, path, append, load, add, ids, rng, sample):
    old = open(path, "rb").read()
    before = ids(json.loads(old))
    ino = os.stat(path).st_ino
    append()
    new = open(path, "rb").read()
    close = b"}" if old.endswith(b"}") else b"\n]"
    if os.stat(path).st_ino != ino or not new.startswith(old[:-len(close)]):
        raise RuntimeError(f"{path}: the append was no append in place")
    r["pages"].add((len(new) - 1) // PAGE - (len(old) - len(close)) // PAGE + 1)
    folder = os.path.dirname(path)
    for state in _page_states(old, new, close, rng, sample):
        loaded = _load_and_add(r, path, state, lambda: load(before), add)
        r["failed"] += loaded is None or loaded[:len(before)] != before
        try:
            now = ids(json.load(open(path)))
            r["lost"] += now[:len(before)] != before or len(now) <= len(before)
        except Exception:
            r["lost"] += 1
        try:
            json.loads(state)
        except ValueError:
            r["uncopied"] += not _aside_has(folder, state)
        r["states"] += 1


def _load_and_add(r, path, state, load, add):
    # Puts `state` in place (no earlier copy beside it), loads it with a
    # fresh store object and adds an entry with another, and counts the
    # lines telling of a load in part. The entries loaded, None for a failed
    # load (a vector store's failed load is an empty map).
    folder = os.path.dirname(path)
    for f in os.listdir(folder):
        if ".corrupt-" in f:
            os.remove(os.path.join(folder, f))
    _replace(path, state)
    said = io.StringIO()
    loaded = None
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(said):
        try:
            loaded = load() or None
        except Exception:
            pass
        try:
            add()
        except Exception:
            pass
    _tell_count(r, state, loaded and len(loaded), _told(said.getvalue(), path))
    return loaded


def zeroed(tries, root):
    results = {}
    service = LoopbackEmbedService(dim=24)
    try:
        for name, path, append, load, add, ids in _page_kinds(root, service, {}):
            append()
            whole = open(path, "rb").read()
            before = ids(json.loads(whole))
            r = results[name] = {"states": 0, "failed": 0, "uncopied": 0, "in part": 0, "untold": 0,
                                 "told whole": 0}
            for boundary in range(PAGE, len(whole), PAGE):
                for run in (1, 97, 2000, PAGE):
                    state = whole[:boundary - run] + bytes(run) + whole[boundary:]
                    _zeroed_state(r, path, state, lambda: load(before), add)
        base = os.path.join(root, "sixty")
        store = LocalRecallbase(base, enable_vectors=False)
        for i in range(60):
            store.add_memory("a", f"memory {i}")
        path = os.path.join(base, "agents", "a", "memories.json")
        data = open(path, "rb").read()
        r = results["60 memories, bytes 5000-8191 zeroed"] = {"states": 0, "failed": 0, "uncopied": 0, "in part": 0,
                                                               "untold": 0, "told whole": 0}
        _zeroed_state(r, path, data[:5000] + bytes(8192 - 5000) + data[8192:],
                      lambda: LocalRecallbase(base, enable_vectors=False).list_memories("a", limit=100),
                      lambda: LocalRecallbase(base, enable_vectors=False).add_memory("a", "after"))
    finally:
        service.stop()
    return "; ".join(f"{name} ({r['states']} states): {r['failed']} fail to load, {_tell_text(r)}, "
                     f"{r['uncopied']} written over without a copy" for name, r in results.items())


def _zeroed_state(r, path, state, load, add):
    r["failed"] += _load_and_add(r, path, state, load, add) is None
    if open(path, "rb").read() != state:
        r["uncopied"] += not _aside_has(os.path.dirname(path), state)
    r["states"] += 1


APPENDER = """
import sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
class Client:
    dimension = 3
    _cache = {}
    def embed(self, text): return [0.5] * 40
    def embed_batch(self, texts): return [self.embed(t) for t in texts]
store = LocalRecallbase(sys.argv[1], enable_vectors=False)
bank = LocalEmbedbank(sys.argv[1], embedding_client=Client())
for i in range(int(sys.argv[3])):
    store.add_memory("a", sys.argv[2] + str(i))
    bank.add_vector("a", sys.argv[2] + str(i), "text")
"""


def readers(tries, root):
    LocalRecallbase(root, enable_vectors=False).add_memory("a", "first")
    LocalEmbedbank(root, embedding_client=Client()).add_vector("a", "first", "text")
    files = [os.path.join(root, "agents", "a", f) for f in ("memories.json", "logs.json", "vectors.json")]
    procs = [subprocess.Popen([sys.executable, "-c", APPENDER, root, f"p{k}-", str(tries * 3)], env=ENV)
             for k in range(3)]
    reads = 0
    torn_reads = {os.path.basename(path): 0 for path in files}
    while any(p.poll() is None for p in procs):
        for path in files:
            try:
                with open(path) as f:
                    json.load(f)
            except ValueError:
                torn_reads[os.path.basename(path)] += 1
            reads += 1
    return f"{sum(torn_reads.values())} torn of {reads} reads " + str(torn_reads)


KILLED = """
import sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(sys.argv[1], enable_vectors=False)
print("ready", flush=True)
i = 0
while True:
    store.add_memory("a", "memory %d " % i + "x" * (i % 300))
    i += 1
"""


def kill(tries, root):
    rng = random.Random(5)
    bad = {"memories.json": 0, "logs.json": 0}
    for n in range(tries):
        base = os.path.join(root, f"k{n}")
        p = subprocess.Popen([sys.executable, "-c", KILLED, base], env=ENV, stdout=subprocess.PIPE)
        p.stdout.readline()
        time.sleep(rng.uniform(0.05, 0.3))
        p.kill()
        p.wait(timeout=60)
        for name in bad:
            try:
                with open(os.path.join(base, "agents", "a", name)) as f:
                    json.load(f)
            except FileNotFoundError:
                pass
            except ValueError:
                bad[name] += 1
        shutil.rmtree(base)
    return ", ".join(f"{k}: {v} of {tries} fail json.load" for k, v in bad.items())


IMPORTER = """
import json, resource, signal, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
root, limit, bundles = sys.argv[1], int(sys.argv[2]), [json.load(open(p)) for p in sys.argv[3:]]
store = LocalRecallbase(root, enable_vectors=False)
if limit:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        store.import_memories("a", bundles[0], "replace")
        print("answered")
    except OSError:
        print("raised")
else:
    print("ready", flush=True)
    n = 0
    while True:  # the n-th import's records are numbered n
        store.import_memories("a", {"memories": [{"content": "%d memory %d " % (n, i) + "n" * 120}
                                                 for i in range(20)],
                                    "documents": [{"filename": "%d.txt" % n, "content": "d" * 150}]}, "replace")
        n += 1
"""


def _import_setup(root, name):
    base = os.path.join(root, name)
    store = LocalRecallbase(base, enable_vectors=False)
    for i in range(10):
        store.add_memory("a", f"old memory {i} " + "o" * 80)
    store.add_document("a", "old.txt", "old document " + "o" * 300)
    bundles = []
    for tag in ("A", "B"):
        bundle = {"memories": [{"content": f"{tag} memory {i} " + "n" * 120, "memory_type": "episodic"}
                               for i in range(20)],
                  "documents": [{"filename": f"{tag}.txt", "content": f"{tag} document " + "d" * 150}]}
        path = os.path.join(root, f"{name}-{tag}.json")
        with open(path, "w") as f:
            json.dump(bundle, f)
        bundles.append(path)
    return base, bundles


def _records(base):
    folder = os.path.join(base, "agents", "a")
    out = {}
    for name in ("documents.json", "memories.json"):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def importfull(tries, root):
    rng = random.Random(17)
    raised = changed = 0
    for n in range(tries):
        base, bundles = _import_setup(root, f"i{n}")
        # The sizes of the two files the import writes, from the same import
        # in a copy.
        probe = base + "-probe"
        shutil.copytree(base, probe)
        LocalRecallbase(probe, enable_vectors=False).import_memories("a", json.load(open(bundles[0])), "replace")
        sizes = sorted(len(b) for b in _records(probe).values())
        limit = rng.randrange(sizes[0] - 200, sizes[1] + 200)
        before = _records(base)
        out = subprocess.run([sys.executable, "-c", IMPORTER, base, str(limit), bundles[0]], env=ENV,
                             capture_output=True, text=True, timeout=60)
        if out.stdout.strip() == "raised":
            raised += 1
            changed += _records(base) != before
        elif out.stdout.strip() != "answered":
            raise RuntimeError(out.stderr)
    return f"{raised} of {tries} imports raised, {changed} raised after changing documents.json or memories.json"


def importkill(tries, root):
    rng = random.Random(19)
    window = other = 0
    for n in range(tries):
        base, _ = _import_setup(root, f"k{n}")
        p = subprocess.Popen([sys.executable, "-c", IMPORTER, base, "0"], env=ENV, stdout=subprocess.PIPE)
        p.stdout.readline()
        time.sleep(rng.uniform(0.02, 0.3))
        p.kill()
        p.wait(timeout=60)
        # Which import each file's records come from (-1: the records before).
        store = LocalRecallbase(base, enable_vectors=False)
        number = lambda text: -1 if text.startswith("old") else int(re.match(r"\d+", text).group())
        docs = {number(d["filename"]) for d in store._load_agent_data("a", "documents")}
        mems = {number(m["content"]) for m in store._load_agent_data("a", "memories")}
        if docs != mems:
            # The documents renamed into place, the memories not yet: the
            # window between the two renames.
            in_window = len(docs) == len(mems) == 1 and docs.pop() == mems.pop() + 1
            window += in_window
            other += not in_window
        shutil.rmtree(base)
    return (f"{window + other} of {tries} kills left documents and memories of different imports: {window} the "
            f"new documents beside the memories before them, {other} any other mix")


CHECKPOINTER = """
import json, resource, signal, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.blobvault import Blobvault
root, limit, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3]
store = LocalRecallbase(root, enable_vectors=False)
history = Blobvault(root + "/.zonvik")
if not limit:
    print("ready", flush=True)
    n = 0
    while True:
        store.add_memory("a", "loop %d" % n)
        store.create_checkpoint("a", "cp %d" % n)
        n += 1
staged = [store.add_memory("a", "%s staged %d" % (tag, i)) for i in range(3)]
out = {"head_before": history.get_agent_head("a")}
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
try:
    store.create_checkpoint("a", "first")
    out["raised"] = False
except OSError:
    out["raised"] = True
    out["head_after"] = history.get_agent_head("a")
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    cp = store.get_checkpoint_by_id("a", store.create_checkpoint("a", "retry"))
    commit = cp["commit_hash"] and history.get_commit(cp["commit_hash"])
    names = [e.name for e in history.get_tree(commit.tree_sha).entries] if commit else []
    out["retry_holds_staged"] = all("%s staged %d" % (tag, i) in names for i in range(3))
print(json.dumps(out))
"""


def cpfull(tries, root):
    rng = random.Random(23)
    raised = moved = bad_retry = 0
    for n in range(tries):
        base = os.path.join(root, f"c{n}")
        store = LocalRecallbase(base, enable_vectors=False)
        store.add_memory("a", "first")
        for i in range(8):  # a checkpoint list larger than the history objects
            store.create_checkpoint("a", f"old {i}", description="d" * 300)
        history = os.path.join(base, ".zonvik", "objects")
        objects = [os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(history) for f in fs]
        records = os.path.getsize(os.path.join(base, "agents", "a", "checkpoints.json"))
        limit = rng.randrange(min(objects) - 50, records + 600)
        out = subprocess.run([sys.executable, "-c", CHECKPOINTER, base, str(limit), f"t{n}"], env=ENV,
                             capture_output=True, text=True, timeout=60)
        result = json.loads(out.stdout.strip().splitlines()[-1])
        if result["raised"]:
            raised += 1
            moved += result["head_after"] != result["head_before"]
            bad_retry += not result["retry_holds_staged"]
    return (f"{raised} of {tries} checkpoints raised, {moved} raised after moving the head, "
            f"{bad_retry} retries stored no commit of the staged memories")


def cpkill(tries, root):
    rng = random.Random(29)
    unnamed = 0
    for n in range(tries):
        base = os.path.join(root, f"q{n}")
        p = subprocess.Popen([sys.executable, "-c", CHECKPOINTER, base, "0", "x"], env=ENV, stdout=subprocess.PIPE)
        p.stdout.readline()
        time.sleep(rng.uniform(0.05, 0.4))
        p.kill()
        p.wait(timeout=60)
        head = Blobvault(os.path.join(base, ".zonvik")).get_agent_head("a")
        named = {c["commit_hash"] for c in LocalRecallbase(base, enable_vectors=False)._load_agent_data("a", "checkpoints")}
        unnamed += head is not None and head not in named
        shutil.rmtree(base)
    return f"{unnamed} of {tries} kills left a head commit no checkpoint names"


INVALIDATOR = """
import json, sys
from velmora_mcp.zonvik_coding.codedesk import Codedesk
desk = Codedesk(sys.argv[1])
try:
    print(json.dumps(desk.invalidate_cache("a", None, "all")["status"]))
except OSError:
    print(json.dumps("raised"))
"""


def _code_state(base):
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    desk = Codedesk(base)
    contexts = desk.store._load_agent_data("a", "file_contexts")
    vectors = desk.embedbank._load_vectors("a")
    bare = sum(any(c["hash_id"] not in vectors for c in ctx["chunks"]) for ctx in contexts)
    return len(contexts), bare


def invalidate(tries, root):
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    if strace_steps.unavailable():
        return strace_steps.unavailable()
    template = os.path.join(root, "template")
    desk = Codedesk(template)
    for i in range(11):
        path = os.path.join(root, f"f{i}.py")
        with open(path, "w") as f:
            f.write("x = 1\n")
        chunks = [{"hash_id": f"h{i}-{j}", "content": f"def f{j}(): pass", "name": f"f{j}", "type": "function"}
                  for j in range(2)]
        desk.store.store_file_chunks("a", path, chunks, "python", "")
        for c in chunks:
            desk.embedbank.add_vector_raw("a", c["hash_id"], [0.1, 0.2, 0.3])

    def run(name, inject):
        base = os.path.join(root, name)
        shutil.copytree(template, base)
        out, log = strace_steps.run([sys.executable, "-c", INVALIDATOR, base], trace="unlink,rename", inject=inject,
                                    env=ENV, timeout=120)
        return base, out.stdout.strip(), log

    # Which unlink and rename calls the call makes in the data folder, by
    # their number among the calls of that name.
    _, status, log = run("dry", None)
    steps = [(name, n, "file_contexts" in line) for name, n, line in strace_steps.numbered(log)
             if os.path.join(root, "dry") in line]
    cases = [f"{name}:signal=KILL:when={k}" for name, k, _ in steps]
    cases += [f"{name}:error=EIO:when={k}" for name, k, context in steps if name == "unlink" and context]
    cases = (cases * (tries // len(cases) + 1))[:max(tries, len(cases))]
    bare_runs = raised = killed = 0
    left = []
    for n, inject in enumerate(cases):
        base, status, _ = run(f"r{n}", inject)
        stored, bare = _code_state(base)
        left.append(stored)
        bare_runs += bare > 0
        raised += status == '"raised"'
        killed += status == ""
        shutil.rmtree(base)
    return (f"{len(cases)} runs over {len(steps)} steps ({killed} killed, {raised} raised): "
            f"{bare_runs} left stored contexts without their vectors; contexts left per run {sorted(set(left))}")


def _sweep(root, template, child, args=(), kill=False, classes="%file,%desc"):
    """Fails each system call the call makes on the data folder (between the
    child's marks), one per run: EIO, and also a kill when `kill`. Yields
    (step, answer, base) for each run, the answer None when the child printed
    none; the caller looks at `base`, which is removed after."""
    def run(base, inject):
        out, trace = strace_steps.run([sys.executable, "-c", child, base] + list(args), trace=classes,
                                      inject=inject, paths=True, env=ENV)
        lines = out.stdout.strip().splitlines()
        return (lines[-1] if lines else ""), trace

    dry = os.path.join(root, "dry")
    shutil.copytree(template, dry)
    _, trace = run(dry, None)
    shutil.rmtree(dry)
    wanted, steps, previous = set(steps_between_marks(trace, where=dry)), [], ""
    for name, n, line in strace_steps.numbered(trace):
        if (name, n) in wanted:
            wanted.discard((name, n))
            # The durable flush once a file is renamed in place: its folder
            # opened and fsync'd (a failure there raises with the change
            # visible, by design).
            flush = name == "fsync" or (name == "openat" and "O_DIRECTORY" in line and " rename(" in previous)
            steps.append((name, n, flush))
        previous = line
    faults = ["error=EIO"] + (["signal=KILL"] if kill else [])
    for k, (name, n, flush, fault) in enumerate((*s, f) for s in steps for f in faults):
        base = os.path.join(root, f"r{k}")
        shutil.copytree(template, base)
        out, _ = run(base, strace_steps.fault((name, n), fault))
        try:
            answer = json.loads(out)
        except ValueError:
            answer = None
        yield f"{name}:{fault}:when={n}" + (" (flush)" if flush else ""), answer, base
        shutil.rmtree(base)


SWEEP_CALL = strace_steps.MARKS + """
import json, sys
root = sys.argv[1]
"""


CACHE_SAVER = SWEEP_CALL + """
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
client = RemoteEmbeddingClient(api_url=sys.argv[2], cache_path=root, timeout=30)
for i in range(3):
    client.embed("own %d" % i)
sys.stdout.write("ready\\n")
sys.stdout.flush()
sys.stdin.readline()  # meanwhile another process saves its entries
begin()
try:
    client.save_cache()
    print(json.dumps("saved"))
except OSError:
    print(json.dumps("raised"))
end()
"""


def cachemerge(tries, root):
    """Client A saves while one read() of the cache file fails with EIO,
    after another process (B) saved 5 entries A lacks."""
    if strace_steps.unavailable():
        return strace_steps.unavailable()
    service = LoopbackEmbedService(dim=8)
    other = ("import sys\nfrom velmora_mcp.zonvik.embedding import RemoteEmbeddingClient\n"
             "c = RemoteEmbeddingClient(api_url=sys.argv[2], cache_path=sys.argv[1], timeout=30)\n"
             "[c.embed('other %d' % i) for i in range(5)]\nc.save_cache()\n")

    def run(base, inject):
        os.makedirs(base)
        log = base + ".strace"
        a = subprocess.Popen(strace_steps.command([sys.executable, "-c", CACHE_SAVER, base, service.rest_url], log,
                                                  trace="read", inject=inject, paths=True), env=ENV,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert a.stdout.readline().strip() == "ready"
        subprocess.run([sys.executable, "-c", other, base, service.rest_url], env=ENV, check=True,
                       capture_output=True)
        path = os.path.join(base, "embedding_cache.json")
        with open(path, "rb") as f:
            before = f.read()
        out = a.communicate("go\n", timeout=120)[0].strip().splitlines()[-1]
        with open(path, "rb") as f:
            after = f.read()
        with open(log) as f:
            reads = [line for line in f if re.match(r"\d+\s+read\(", line)]
        return json.loads(out), before, after, reads

    try:
        # The first read of the cache file once the other process saved:
        # the merge's, by its number among all reads.
        _, _, _, reads = run(os.path.join(root, "dry"), None)
        start = next(k for k, line in enumerate(reads, 1) if "read(0<pipe:" in line)
        nth = next(k for k, line in enumerate(reads, 1)
                   if k > start and "embedding_cache.json>" in line)
        lost = raised = kept = 0
        for n in range(tries):
            out, before, after, _ = run(os.path.join(root, f"r{n}"), f"read:error=EIO:when={nth}")
            others = {k for k in json.loads(before)}
            lost += not others <= set(json.loads(after))
            raised += out == "raised"
            kept += after == before
    finally:
        service.stop()
    return f"{tries} runs (EIO at read #{nth}): {lost} lost the other process's entries, {raised} raised, {kept} left the file byte-for-byte"


INVALIDATE_ALL = SWEEP_CALL + """
from velmora_mcp.zonvik_coding.codedesk import Codedesk
desk = Codedesk(root)
begin()
try:
    print(json.dumps(desk.invalidate_cache("a", None, "all")))
except OSError as e:
    print(json.dumps("raised"))
end()
"""


def _indexed_template(root, files=5):
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    template = os.path.join(root, "template")
    desk = Codedesk(template)
    paths = []
    for i in range(files):
        path = os.path.join(root, f"f{i}.py")
        with open(path, "w") as f:
            f.write("def f%d():\n    return %d\n" % (i, i))
        chunks = [{"hash_id": f"h{i}-{j}", "content": f"def f{j}(): pass", "name": f"f{j}", "type": "function"}
                  for j in range(2)]
        desk.store.store_file_chunks("a", path, chunks, "python", "")
        for c in chunks:
            desk.embedbank.add_vector_raw("a", c["hash_id"], [0.1, 0.2, 0.3])
        paths.append(path)
    return template, paths


def invalidateall(tries, root):
    """invalidate_cache(scope="all") with EIO, and a kill, at each of its
    system calls: answers that count a vector still on disk, contexts
    stored without their vectors."""
    if strace_steps.unavailable():
        return strace_steps.unavailable()
    template, _ = _indexed_template(root)
    runs = raised = killed = 0
    answers, overcounted, bare_runs, made_raised = {}, [], [], []
    for step, answer, base in _sweep(root, template, INVALIDATE_ALL, kill=True):
        runs += 1
        if _code_state(base)[1]:
            bare_runs.append(step)
        killed += answer is None
        raised += answer == "raised"
        if answer == "raised" and _code_state(base)[0] == 0:
            made_raised.append(step)
        if isinstance(answer, dict):
            answers[answer["status"]] = answers.get(answer["status"], 0) + 1
            if answer.get("vectors_cleaned", 0) > 10 - _vector_count(base):
                overcounted.append(step)
    return (f"{runs} runs ({killed} killed, {raised} raised, answers {answers}): {len(overcounted)} answers "
            f"counted a vector still on disk {overcounted}; {len(bare_runs)} left stored contexts without their "
            f"vectors {bare_runs}; raised with every context removed: {made_raised}")


def _vector_count(base):
    path = os.path.join(base, "agents", "a", "vectors.json")
    try:
        with open(path) as f:
            return len(json.load(f))
    except FileNotFoundError:
        return 0


CHANGE_ONE = SWEEP_CALL + """
from velmora_mcp.zonvik_coding.codedesk import Codedesk
desk = Codedesk(root)
path = sys.argv[2]
begin()
try:
    if sys.argv[3] == "delta":
        answer = desk.delta_update("a", path)
    else:
        answer = desk.invalidate_cache("a", path, "file")
    print(json.dumps(answer))
except Exception as e:
    print(json.dumps({"raised": type(e).__name__}))
end()
"""


def _stored_chunks(base, path):
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    for ctx in Codedesk(base).store._load_agent_data("a", "file_contexts"):
        if ctx["file_path"] == path:
            return sorted(c["hash_id"] for c in ctx["chunks"])
    return None


def changeone(tries, root):
    """delta_update of an edited file, and invalidate_cache(scope="file"),
    with EIO at each of their system calls: raises with the change made."""
    if strace_steps.unavailable():
        return strace_steps.unavailable()
    template, paths = _indexed_template(root)
    target = paths[1]
    old = _stored_chunks(template, target)
    with open(target, "w") as f:
        f.write("def g():\n    return 'edited'\n")
    results = []
    for call in ("delta", "file"):
        runs = raised = 0
        answers, made_raised = {}, []
        for step, answer, base in _sweep(root, template, CHANGE_ONE, (target, call)):
            runs += 1
            answer = answer or {"raised": "no answer"}
            now = _stored_chunks(base, target)
            made = now is None if call == "file" else now not in (old, None)
            if "raised" in answer:
                raised += 1
                if made:
                    made_raised.append((step, answer["raised"]))
            else:
                answers[answer["status"]] = answers.get(answer["status"], 0) + 1
        flush = [m for m in made_raised if m[0].endswith("(flush)")]
        results.append(f"{'delta_update' if call == 'delta' else 'invalidate file'}: {runs} runs, {raised} raised, "
                       f"{len(made_raised) - len(flush)} raised with the change made "
                       f"{[m for m in made_raised if m not in flush]} (and {len(flush)} at the durable flush after "
                       f"its rename {flush}), answers {answers}")
    return "; ".join(results)


HOSTILE = {
    "many headers": {"when": "rest", "pad_headers": [10000000, 30]},
    "one endless header": {"when": "rest", "pad_headers": [1, 20000000]},
    "gzip bomb": {"when": "rest", "gzip_bomb": 1 << 30, "body": ""},
    "15 MB of events": {"when": "gradio_get", "lines": ["event: heartbeat", "data: null", ""], "repeat": 500000},
}


def hostile(tries, root):
    """embed against a service answering badly (HOSTILE): the failure line and
    a zero vector, never MemoryError."""
    service = LoopbackEmbedService(dim=8)
    child = ("import json, sys\nfrom velmora_mcp.zonvik.embedding import RemoteEmbeddingClient\n"
             "c = RemoteEmbeddingClient(api_url=sys.argv[1], dimension=8, timeout=30)\n"
             "try:\n    v = c.embed('x')\n    print(json.dumps(not any(v.tolist())))\n"
             "except Exception as e:\n    print(json.dumps(type(e).__name__))\n")
    results = []
    try:
        for name, rule in HOSTILE.items():
            counts = {}
            for _ in range(tries):
                service.script([rule])
                url = service.gradio_url if rule["when"].startswith("gradio") else service.rest_url
                r = subprocess.run([sys.executable, "-c", child, url], env=ENV, capture_output=True, text=True,
                                   timeout=300)
                out = json.loads(r.stdout.strip().splitlines()[-1]) if r.stdout.strip() else "no answer"
                # A failure line: not the constructor's own two lines.
                line = any(l.startswith("[Embedding] ") and not l.startswith(("[Embedding] Using ",
                                                                             "[Embedding] Dimension: "))
                           for l in r.stderr.splitlines())
                key = ("zero vector" if out is True else "a vector" if out is False else out) + (
                    " + line" if line else "")
                counts[key] = counts.get(key, 0) + 1
            results.append(f"{name}: {counts}")
    finally:
        service.stop()
    return "; ".join(results)
SWEEP_CALLS = call_sweep.WRITING_CALLS + call_sweep.CODE_CALLS
# Calls that only read or wait, never a step of a change.
SWEEP_SKIP = {"futex", "mmap", "munmap", "mprotect", "madvise", "brk", "rt_sigaction", "rt_sigprocmask", "getpid",
              "gettid", "clock_gettime", "clock_nanosleep", "sched_yield", "getrandom", "set_robust_list", "rseq",
              "exit_group", "exit", "access", "ioctl", "lseek", "getcwd", "uname", "sysinfo", "prlimit64", "getuid",
              "geteuid", "getgid", "getegid", "fcntl", "dup", "close", "sched_getaffinity", "poll", "mremap",
              "readlink", "kill", "getdents64", "statx", "newfstatat", "fstat", "stat", "lstat"}
FLUSHES = {"fsync", "fdatasync", "syncfs"}


def _sweep_state(base):
    """call_sweep.state without the activity logs: a log entry a call could
    not write is its printed line, by design."""
    seen, bad = call_sweep.state(base)
    return {k: v for k, v in seen.items() if not k.endswith("logs.json")}, bad


def _sweep_fresh(base):
    # The next calls in a fresh store (the parent has never opened this
    # folder): records, history, and the code side.
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    try:
        store = LocalRecallbase(base, enable_vectors=False)
        store.add_memory("a", "fresh")
        store.create_checkpoint("a", "fresh")
        store.list_memories("a")
        store.list_documents("a")
        chunks = [{"name": "fresh", "type": "function", "content": "def fresh():\n    return 1\n"}]
        answer = Codedesk(base).index_file("a", os.path.join(os.path.dirname(base), "repo", "after.py"), chunks=chunks)
        if answer.get("status") not in ("stored", "success", "partial"):
            return f"index_file answered {str(answer)[:80]}"
        return None
    except Exception as e:
        return type(e).__name__ + ": " + str(e)[:80]


def _sweep_settings():
    """SWEEP_ONLY=call,call... limits the sweep to those calls."""
    return {"calls": program_args.env("SWEEP_ONLY", [], lambda name, text: program_args.names(
        name, text, SWEEP_CALLS)) or SWEEP_CALLS}


def sweep(tries, root, calls):
    if strace_steps.unavailable():
        return strace_steps.unavailable()
    service = LoopbackEmbedService()
    os.environ["REMOTE_EMBEDDING_URL"] = service.rest_url
    ENV["REMOTE_EMBEDDING_URL"] = service.rest_url
    try:
        template = call_sweep.template(root, service.rest_url)
        rng = random.Random(41)
        lines = []
        totals = {}
        for call in calls:
            _, base, _ = call_sweep.run_call(template, os.path.join(root, f"{call}-stop"), call, ENV, stop=True)
            before, _ = _sweep_state(base)
            answer, base, trace = call_sweep.run_call(template, os.path.join(root, f"{call}-dry"), call, ENV)
            after, _ = _sweep_state(base)
            assert answer and answer["status"] == "answered", (call, answer)
            # Up to the 40th of each kind.
            steps = steps_between_marks(trace, skip=SWEEP_SKIP, limit=40)
            counts = dict.fromkeys(["runs", "part", "all-not-flush", "raised-at-flush", "answered-part", "half-deleted",
                                    "unloadable", "kill-other", "next-same", "next-fresh"], 0)
            examples, part_kinds = [], {}
            for mode in ("error=EIO", "signal=KILL"):
                sample = steps if len(steps) <= tries else sorted(rng.sample(steps, tries), key=steps.index)
                for n, (name, k) in enumerate(sample):
                    work = os.path.join(root, f"{call}-{mode[:3]}-{n}")
                    answer, left, made = call_sweep.run_call(template, work, call, ENV, f"{name}:{mode}:when={k}")
                    # A flush: an fsync, or the open of the folder it flushes.
                    flush = name in FLUSHES or (name == "openat" and "O_DIRECTORY" in made)
                    state, bad = _sweep_state(left)
                    base = os.path.join(work, "data")
                    counts["runs"] += 1
                    counts["unloadable"] += bool(bad)
                    step = f"{mode[:5]} {name}#{k}"
                    where = "before" if state == before else "after" if state == after else "other"
                    if where == "other":
                        # Which files differ from the state before and the state after.
                        step += " (" + ",".join(sorted(k.split(os.sep)[-1] for k in set(state) | set(before)
                                                        if state.get(k) != before.get(k))) + " / " + ",".join(
                            sorted(k.split(os.sep)[-1] for k in set(state) | set(after)
                                   if state.get(k) != after.get(k))) + ")"
                    if call == "delete_agent" and where == "other" and os.path.isdir(os.path.join(left, "agents", "a")):
                        counts["half-deleted"] += 1
                        examples.append(f"{step}: half deleted")
                    if answer is None:  # killed
                        if where == "other" and not _documented_mix(call, state, before, after):
                            counts["kill-other"] += 1
                            examples.append(f"{step}: killed, state neither before nor after")
                    elif answer["status"].startswith("raised"):
                        if where == "other" and not flush:
                            counts["part"] += 1
                            part_kinds[name] = part_kinds.get(name, 0) + 1
                            examples.append(f"{step}: {answer['status']} with part of the change")
                        elif where == "after" and not flush:
                            counts["all-not-flush"] += 1
                            examples.append(f"{step}: {answer['status']} with all of the change")
                        elif where != "before":
                            counts["raised-at-flush"] += 1  # the change in place, its vectors or log not made
                    elif where != "after":
                        counts["answered-part"] += 1
                        examples.append(f"{step}: answered, state {where}")
                    if answer is not None and answer["next"] != "ok":
                        counts["next-same"] += 1
                        examples.append(f"{step}: next call {answer['next']}")
                    fresh = _sweep_fresh(base)
                    if fresh:
                        counts["next-fresh"] += 1
                        examples.append(f"{step}: fresh call {fresh}")
                    if bad:
                        examples.append(f"{step}: unloadable {bad[:2]}")
                    shutil.rmtree(work)
            for key, v in counts.items():
                totals[key] = totals.get(key, 0) + v
            lines.append(f"\n  {call:22s} {len(steps):3d} steps: " + ", ".join(f"{v} {k}" for k, v in counts.items())
                         + (f"\n      part by step kind: {part_kinds}" if part_kinds else "")
                         + "".join(f"\n      {e}" for e in sorted(examples, key=lambda e: "raised" not in e)[:5]))
        return "".join(lines) + "\n  total: " + ", ".join(f"{v} {k}" for k, v in totals.items())
    finally:
        service.stop()


def statsweep(tries, root):
    """EIO at each stat-family call of the memory side's calls (`tries`
    unused)."""
    if strace_steps.unavailable():
        return strace_steps.unavailable()
    service = LoopbackEmbedService()
    try:
        env = dict(ENV, REMOTE_EMBEDDING_URL=service.rest_url)
        calls = call_sweep.WRITING_CALLS + call_sweep.READING_CALLS
        return "\n  " + call_sweep.tell(*call_sweep.stat_sweep(root, calls, env))
    finally:
        service.stop()


def _documented_mix(call, state, before, after):
    # What the README says a kill may leave between two steps: import's new
    # documents beside the old memories; a checkpoint's commit that no
    # checkpoint names yet; and the caches a change fills one entry at a time
    # around its records (the vectors of memories stored just before, the
    # vectors and cached chunks of a code file stored before the context
    # that names them) holding any part of their new entries.
    agent = os.path.join("agents", "a")
    new = {"import_replace": [os.path.join(agent, "documents.json")],
           "create_checkpoint": [os.path.join(".zonvik", "refs", "agents", "a")]}.get(call)
    keys = set(state) | set(before) | set(after)
    if new:
        return all(state.get(k) == after.get(k) for k in new) and all(
            state.get(k) == before.get(k) for k in keys if k not in new)
    caches = {k for k in keys if k.endswith("vectors.json") or k.startswith("chunk_cache")}
    items = lambda v: set(map(repr, v)) if isinstance(v, list) else {repr(v)} if v is not None else set()
    between = all(items(before.get(k)) & items(after.get(k)) <= items(state.get(k)) <=
                  items(before.get(k)) | items(after.get(k)) for k in caches)
    rest = keys - caches
    return between and (all(state.get(k) == before.get(k) for k in rest) or
                        all(state.get(k) == after.get(k) for k in rest))


RESOURCE_CHILD = r"""
import json, os, resource, sys
mode, path, root, param = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])


class Client:
    dimension = 768
    _cache = {}

    def embed(self, text):
        return [0.25] * 768

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]


def quiet(answer):
    # Timings and the run's own folder differ from run to run; the rest of
    # an answer must not.
    if isinstance(answer, dict):
        return {k: quiet(v) for k, v in answer.items() if "time" not in k and not k.endswith("_ms")}
    if isinstance(answer, list):
        return [quiet(v) for v in answer]
    if isinstance(answer, str):
        return answer.replace(os.path.dirname(os.path.dirname(root)), "<run>")
    return answer


if path in ("memvec", "codevec"):
    if path == "memvec":
        from velmora_mcp.zonvik.embedbank import LocalEmbedbank
        store = LocalEmbedbank(root, embedding_client=Client())
    else:
        from velmora_mcp.zonvik_coding import codeembeds
        store = codeembeds.Codeembeds(root, embedding_client=Client())
    op = lambda: len(store.add_vector("big", "added", "text") or [])
else:
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    desk = Codedesk(root)
    if path == "contexts":
        op = lambda: desk.list_indexed_files("big", limit=5000)
    elif path == "search":
        op = lambda: desk.search_codebase("big", "parse the value of item 17", top_k=10)
    else:
        new = os.path.join(os.path.dirname(root), "repo", "added.py")
        chunks = [{"name": "added%d" % i, "type": "function", "content": "def added%d(x):\n    return x * %d\n" % (i, i)}
                  for i in range(12)]
        op = lambda: desk.index_file("big", new, chunks=chunks)
try:  # loads the unwinder and the embedding client before any limit
    json.loads("{")
except ValueError:
    pass
# Then this child becomes a user of its own (the interpreter could not be
# started as one), owner of the run's folder: a thread limit counts this
# child's threads only.
uid = int(sys.argv[5])
for d, dirs, files in os.walk(os.path.dirname(os.path.dirname(root))):
    for name in dirs + files:
        os.lchown(os.path.join(d, name), uid, uid)
os.setgid(uid)
os.setuid(uid)
if mode == "threads" and param >= 0:
    in_use = len(os.listdir("/proc/self/task"))
    hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    resource.setrlimit(resource.RLIMIT_NPROC, (in_use + param, hard))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
if mode == "memcap":
    size = int(open("/proc/self/stat").read().split(")")[1].split()[20])
    resource.setrlimit(resource.RLIMIT_AS, (size + param, hard))
raised = None
try:
    answer = quiet(op())
except Exception as e:
    raised, answer = type(e).__name__ + ": " + str(e)[:100], None
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps({"raised": raised, "answer": answer}))
"""

RESOURCE_PATHS = ["memvec", "codevec", "contexts", "search", "batch"]


def _index_files(desk, agent, repo, numbers):
    # Source files m<i>.py of two small functions each, written and indexed.
    for i in numbers:
        path = os.path.join(repo, f"m{i}.py")
        chunks = [{"name": f"item{i}_{j}", "type": "function",
                   "content": f"def item{i}_{j}(value):\n    return parse(value, {i * 7 + j})\n"}
                  for j in range(2)]
        with open(path, "w") as f:
            f.write("".join(c["content"] for c in chunks))
        desk.index_file(agent, path, chunks=chunks)


@contextlib.contextmanager
def _loopback_service():
    # The loopback embedding service, named to this process and its children.
    service = LoopbackEmbedService()
    os.environ["REMOTE_EMBEDDING_URL"] = ENV["REMOTE_EMBEDDING_URL"] = service.rest_url
    try:
        yield service
    finally:
        service.stop()


def _resource_bases(root):
    # One data folder for each path, copied afresh for every run.
    rng = random.Random(3)
    vectors = {f"v{i}": [rng.uniform(-1, 1) for _ in range(768)] for i in range(3000)}
    bases = {}
    for path in ("memvec", "codevec"):
        base = os.path.join(root, path, "data")
        store = (LocalEmbedbank(base, embedding_client=Client()) if path == "memvec"
                 else codeembeds.Codeembeds(base, embedding_client=Client()))
        store.add_vector("big", "seed", "text")
        with open(os.path.join(base, "agents", "big", "vectors.json"), "w") as f:
            json.dump(vectors, f)
        bases[path] = base
    from velmora_mcp.zonvik.embedding import reset_embedding_client
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    # 2,200 indexed files of 2 chunks for the loads and the search; 3 for
    # the batch embedding of a new file, whose load stays on one thread.
    for name, files in (("code", 2200), ("small", 3)):
        repo = os.path.join(root, name, "repo")
        os.makedirs(repo)
        reset_embedding_client()
        _index_files(Codedesk(os.path.join(root, name, "data")), "big", repo, range(files))
        with open(os.path.join(repo, "added.py"), "w") as f:
            f.write("def added(x):\n    return x\n")
    for path in ("contexts", "search"):
        bases[path] = os.path.join(root, "code", "data")
    bases["batch"] = os.path.join(root, "small", "data")
    return bases


def _vector_keys(folder):
    try:
        with open(os.path.join(folder, "agents", "big", "vectors.json")) as f:
            return set(json.load(f))
    except (OSError, ValueError):
        return set()


def _resource_run(mode, path, base, param, n):
    # A copy of the data folder for the child, which runs as a user id of
    # this run alone.
    uid = 40000 + (os.getpid() * 97 + n) % 20000
    work = tempfile.mkdtemp(prefix="res")
    shutil.copytree(os.path.dirname(base), os.path.join(work, "d"), symlinks=True)
    os.chown(work, uid, uid)
    root = os.path.join(work, "d", os.path.basename(base))
    before = _vector_keys(root)
    out = subprocess.run([sys.executable, "-c", RESOURCE_CHILD, mode, path, root, str(param), str(uid)], env=ENV,
                         capture_output=True, text=True, timeout=900, cwd=work)
    aside = [name for _, _, files in os.walk(work) for name in files if ".corrupt" in name]
    after = _vector_keys(root)
    shutil.rmtree(work)
    try:
        result = json.loads(out.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        result = None
    return out, result, aside, before, after


def _resource_sweep(mode, tries, root, params):
    os.chmod(root, 0o755)
    with _loopback_service():
        bases = _resource_bases(root)
        lines = []
        for path in RESOURCE_PATHS:
            _, ref, _, _, _ = _resource_run("threads", path, bases[path], -1, 0)
            counts = {"runs": 0, "ended": 0, "aside": 0, "lost": 0, "differ": 0, "raised": 0, "logged": 0,
                      "unstored": 0}
            examples = []
            for n in range(tries):
                for param in params(n):
                    out, result, aside, before, after = _resource_run(mode, path, bases[path], param, n)
                    counts["runs"] += 1
                    if result is None:
                        counts["ended"] += 1
                        examples.append(f"{param}: exit {out.returncode} {out.stderr.strip()[-120:]!r}")
                        continue
                    counts["aside"] += bool(aside)
                    counts["lost"] += not before <= after
                    if result["raised"]:
                        counts["raised"] += 1
                        if mode == "threads" or not result["raised"].startswith("MemoryError"):
                            examples.append(f"{param}: {result['raised']}")
                    elif path in ("memvec", "codevec") and result["answer"] == 0:
                        counts["logged"] += 1  # add_vector's logged failure: it answers None
                    elif result["answer"] != ref["answer"]:
                        counts["differ"] += 1
                        examples.append(f"{param}: answer {str(result['answer'])[:100]}")
                    added = after - before
                    if path in ("memvec", "codevec") and result["answer"]:
                        counts["unstored"] += "added" not in added
                    if path == "batch" and not result["raised"] and isinstance(result["answer"], dict):
                        counts["unstored"] += len(added) < result["answer"].get("chunks_stored", 0)
            lines.append(f"\n  {path:8s} " + ", ".join(f"{v} {k}" for k, v in counts.items()) +
                         "".join(f"\n      {e}" for e in examples[:4]))
        return "".join(lines)


def threads(tries, root):
    return _resource_sweep("threads", tries, root, lambda n: [0, 1, 2, 4])


def memcap(tries, root):
    # Caps spread over 8 to 300 MB, a different set each try.
    return _resource_sweep("memcap", tries, root, lambda n: [(8 + (n * 37 + 73 * k) % 293) << 20 for k in range(3)])


# ---- a failed first build, then the next calls (histfd, histeio) ----

# The child: argv root, entry (the call that first builds the history), mode
# ("held": the limit kept for one commit_state, then lifted; "lifted"; "eio":
# strace injects the fault; "plain": no fault; "fresh": no first call).
# Prints what the first call did and the answers of the four calls after it;
# after a first call that failed, the data folder as it left it is copied to
# <root>-after for a fresh process to answer over.
HISTORY_CHILD = r"""
import json, os, resource, shutil, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.sessiondesk import Sessiondesk
root, entry, mode = sys.argv[1], sys.argv[2], sys.argv[3]
if entry.startswith("desk_"):
    desk = Sessiondesk(root)
    store = desk.store
    store.enable_vectors = False
else:
    store = LocalRecallbase(root, enable_vectors=False)
head = open(os.path.join(root, ".zonvik", "refs", "agents", "a")).read().strip()
first_calls = {
    "add_memory": lambda: store.add_memory("a", "the new memory"),
    "rollback": lambda: store.rollback("a", head),
    "desk_add_memory": lambda: desk.add_memory("a", [{"content": "the new memory"}]),
    "desk_auto_remember": lambda: desk.auto_remember("a", "important: the deadline is friday, remember this"),
    "desk_session_end": lambda: (desk.session_start("a", auto_pull_context=False),
                                 desk.session_end("a", "a summary", ["a point"])),
    "desk_conversation_checkpoint": lambda: desk.conversation_checkpoint("a", "a summary", ["a point"]),
}


def lowest_free():
    fds = {int(name) for name in os.listdir("/proc/self/fd")}
    return min(set(range(len(fds) + 1)) - fds)


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
first = "none"
if mode != "fresh":
    if mode in ("held", "lifted"):
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free(), hard))
    os.access(BEGINS, os.F_OK)
    try:
        out = first_calls[entry]()
        first = "answered" if "error" not in json.dumps(out, default=str) else "answered an error"
    except OSError as e:
        first = "OSError %d" % e.errno
    os.access(ENDS, os.F_OK)
    if mode == "held":
        try:
            store.commit_state("a", "under the limit")
        except OSError:
            pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    if first != "answered":
        shutil.copytree(root, root + "-after")  # what a fresh process would find
answers = {}
answers["commit_state"] = store.commit_state("a", "next")
answers["get_history"] = [c["message"] for c in store.get_history("a", 50)]
answers["rollback"] = store.rollback("a", head)
answers["add_memory"] = len(store.add_memory("a", "added after"))
answers["memories"] = len(store.list_memories("a", limit=100))
answers["commit_state"] = answers["commit_state"] and "a commit"
print(json.dumps({"first": first, "answers": answers}, default=str))
""".replace("BEGINS", repr(BEGINS)).replace("ENDS", repr(ENDS))

HISTORY_ENTRIES = ["add_memory", "rollback", "desk_add_memory", "desk_auto_remember", "desk_session_end",
                   "desk_conversation_checkpoint"]


def _history_template(root):
    template = os.path.join(root, "template")
    store = LocalRecallbase(template, enable_vectors=False)
    for i in range(5):
        store.add_memory("a", "memory %d" % i)
    store.commit_state("a", "five memories")
    return template


def _history_run(root, template, name, entry, mode, trace=None, inject=None):
    """(the child's run, its answer); under strace when `trace` or `inject`
    is given, the log then in the run's `log`."""
    base = os.path.join(root, name)
    shutil.copytree(template, base)
    args = [sys.executable, "-c", HISTORY_CHILD, base, entry, mode]
    if trace or inject:
        out, log = strace_steps.run(args, trace=trace, inject=inject, env=ENV)
        out.log = log
    else:
        out = subprocess.run(args, env=ENV, capture_output=True, text=True, timeout=300)
    shutil.rmtree(base)
    try:
        result = json.loads(out.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return out, None
    if os.path.isdir(base + "-after"):
        # The answers of a fresh process over what the failed call left.
        fresh = subprocess.run([sys.executable, "-c", HISTORY_CHILD, base + "-after", entry, "fresh"], env=ENV,
                               capture_output=True, text=True, timeout=300)
        result["fresh"] = json.loads(fresh.stdout.strip().splitlines()[-1])["answers"]
        shutil.rmtree(base + "-after")
    return out, result


def _history_tally(counts, examples, out, result, fresh, label):
    counts["runs"] += 1
    if result is None:
        counts["ended"] += 1
        examples.append(f"{label}: exit {out.returncode} {out.stderr.strip()[-100:]!r}")
        return
    counts["failed first"] += result["first"] != "answered"
    # After a call that answered, the answers of a process whose same call
    # answered; after one that failed, those of a fresh process.
    expected = fresh if result["first"] == "answered" else result["fresh"]
    if result["answers"] != expected:
        counts["differ"] += 1
        examples.append(f"{label}: {result['first']} {result['answers']} != {expected}")


def _history_plain(root, template, entry):
    # The answers after the same first call when nothing fails.
    return _history_run(root, template, "plain", entry, "plain")[1]["answers"]


def _history_lines(results):
    return "".join(f"\n  {name:30s} " + ", ".join(f"{v} {k}" for k, v in counts.items()) +
                   "".join(f"\n      {e}" for e in examples[:3]) for name, (counts, examples) in results.items())


def histfd(tries, root):
    template = _history_template(root)
    fresh = _history_plain(root, template, "add_memory")
    results = {}
    for mode in ("held", "lifted"):
        counts, examples = {"runs": 0, "ended": 0, "failed first": 0, "differ": 0}, []
        for n in range(tries):
            out, result = _history_run(root, template, f"r{n}", "add_memory", mode)
            _history_tally(counts, examples, out, result, fresh, f"{mode} {n}")
        results["add_memory, limit " + mode] = (counts, examples)
    return _history_lines(results)


def _first_call_steps(root, template, entry, calls=("mkdir", "flock", "openat")):
    """(syscall, n) of each call the first call makes, counted in a dry run."""
    out, _ = _history_run(root, template, "dry", entry, "eio", trace="%s,%s" % (",".join(calls), MARK_TRACE))
    return steps_between_marks(out.log, calls)


def histeio(tries, root):
    if strace_steps.unavailable():
        return strace_steps.unavailable()
    template = _history_template(root)
    results = {}
    for entry in HISTORY_ENTRIES:
        fresh = _history_plain(root, template, entry)
        steps = _first_call_steps(root, template, entry)
        counts, examples = {"runs": 0, "steps": len(steps), "ended": 0, "failed first": 0, "differ": 0}, []
        for k in range(max(1, tries // 10)):
            for name, nth in steps:
                out, result = _history_run(root, template, f"r{k}", entry, "eio", trace=name,
                                           inject=strace_steps.fault((name, nth)))
                _history_tally(counts, examples, out, result, fresh, f"{name} {nth}")
        results[entry] = (counts, examples)
    return _history_lines(results)


# ---- open-file limits around a mix of calls (fdmix) ----

FDMIX_CHILD = r"""
import glob, json, os, resource, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
from velmora_mcp.zonvik_coding.codedesk import Codedesk
mem, code, repo, free = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
store = LocalRecallbase(mem)
bank = LocalEmbedbank(mem)
desk = Codedesk(code)
client = RemoteEmbeddingClient(cache_path=os.path.join(mem, "client_cache"))
first_id = store.list_memories("a", limit=1)[0]["id"]
new_file = os.path.join(repo, "new.py")
chunks = [{"name": "fresh_function", "type": "function", "content": "def fresh_function():\n    return 7\n"}]
calls = [
    ("add_memory", lambda: store.add_memory("a", "a memory added under a limit")),
    ("update_memory", lambda: store.update_memory("a", first_id, {"importance": 0.875})),
    ("commit_state", lambda: store.commit_state("a", "under a limit")),
    ("add_vector", lambda: bank.add_vector("a", "limited", "a vector added under a limit") is not None),
    ("search_memory", lambda: len(store.search_memory("a", "memory"))),
    ("index_file", lambda: (desk.index_file("a", new_file, chunks=chunks) or {}).get("status")),
    ("search_codebase", lambda: desk.search_codebase("a", "parse value", top_k=3).get("count")),
    ("invalidate_cache", lambda: desk.invalidate_cache("a", os.path.join(repo, "m0.py"), "file").get("status")),
    ("cache_save", lambda: (client.embed("parsing values quickly"), client._save_cache(), len(client._cache))[-1]),
]


def lowest_free():
    fds = {int(name) for name in os.listdir("/proc/self/fd")}
    return min(set(range(len(fds) + 1)) - fds)


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
answers = {}
for name, call in calls:
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free() + free, hard))
    try:
        answers[name] = call()
    except Exception as e:
        answers[name] = "raised " + type(e).__name__
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
print(json.dumps(answers, default=str))
"""


def _fdmix_template(root):
    mem = os.path.join(root, "t", "mem")
    code = os.path.join(root, "t", "code")
    repo = os.path.join(root, "t", "repo")
    os.makedirs(repo)
    store = LocalRecallbase(mem)
    for i in range(5):
        store.add_memory("a", "memory %d about parsing values" % i)
    store.commit_state("a", "five memories")
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    _index_files(Codedesk(code), "a", repo, range(4))
    with open(os.path.join(repo, "new.py"), "w") as f:
        f.write("def fresh_function():\n    return 7\n")
    return os.path.join(root, "t")


def _fdmix_unstored(base, template, answers):
    """The calls that answered success for work that is not on disk."""
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    mem, code, repo = os.path.join(base, "mem"), os.path.join(base, "code"), os.path.join(template, "repo")
    store = LocalRecallbase(mem, enable_vectors=False)
    memories = store.list_memories("a", limit=100)
    unstored = []
    if isinstance(answers["add_memory"], str) and not answers["add_memory"].startswith("raised"):
        unstored += [] if any(m["id"] == answers["add_memory"] for m in memories) else ["add_memory"]
    if answers["update_memory"] is True and not any(m.get("importance") == 0.875 for m in memories):
        unstored.append("update_memory")
    if isinstance(answers["commit_state"], str) and not answers["commit_state"].startswith("raised"):
        if store.get_history("a", 1)[0]["sha"] != answers["commit_state"]:
            unstored.append("commit_state")
    if answers["add_vector"] is True:
        try:
            with open(os.path.join(mem, "agents", "a", "vectors.json")) as f:
                stored = "limited" in json.load(f)
        except (OSError, ValueError):
            stored = False
        if not stored:
            unstored.append("add_vector")
    listed = {f["file_path"] for f in Codedesk(code).list_indexed_files("a", limit=100)["files"]}
    if answers["index_file"] == "stored" and os.path.join(repo, "new.py") not in listed:
        unstored.append("index_file")
    if answers["invalidate_cache"] == "invalidated" and os.path.join(repo, "m0.py") in listed:
        unstored.append("invalidate_cache")
    if isinstance(answers["cache_save"], int):  # saved, no failure printed: the entries it held
        try:
            with open(os.path.join(mem, "client_cache", "embedding_cache.json")) as f:
                if len(json.load(f)) != answers["cache_save"]:
                    unstored.append("cache_save")
        except (OSError, ValueError):
            unstored.append("cache_save")
    return unstored


def fdmix(tries, root):
    with _loopback_service():
        template = _fdmix_template(root)
        counts = {"runs": 0, "ended": 0, "unstored": 0, "aside": 0, "raised": 0}
        examples = []
        for n in range(max(1, tries // 14)):
            for free in range(14):
                base = os.path.join(root, f"r{n}-{free}")
                shutil.copytree(template, base)
                out = subprocess.run([sys.executable, "-c", FDMIX_CHILD, os.path.join(base, "mem"),
                                      os.path.join(base, "code"), os.path.join(template, "repo"), str(free)],
                                     env=ENV, capture_output=True, text=True, timeout=300)
                counts["runs"] += 1
                try:
                    answers = json.loads(out.stdout.strip().splitlines()[-1])
                except (IndexError, ValueError):
                    counts["ended"] += 1
                    examples.append(f"{free}: exit {out.returncode} {out.stderr.strip()[-120:]!r}")
                    shutil.rmtree(base)
                    continue
                counts["raised"] += sum(str(v).startswith("raised") for v in answers.values())
                if "Failed to save cache" in out.stderr:
                    answers["cache_save"] = "logged"
                unstored = _fdmix_unstored(base, template, answers)
                counts["unstored"] += len(unstored)
                if unstored:
                    examples.append(f"{free}: unstored {unstored}")
                aside = [name for _, _, files in os.walk(base) for name in files if ".corrupt" in name]
                counts["aside"] += len(aside)
                if aside:
                    examples.append(f"{free}: aside {aside}")
                shutil.rmtree(base)
        return ", ".join(f"{v} {k}" for k, v in counts.items()) + "".join(f"\n      {e}" for e in examples[:6])


# ---- the address space capped around the public calls (ascap) ----

ASCAP_CHILD = r"""
import json, os, resource, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.sessiondesk import Sessiondesk
from velmora_mcp.zonvik_coding.codedesk import Codedesk
mem, code, repo, cap = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
store = LocalRecallbase(mem)
desk = Sessiondesk(mem)
bank = LocalEmbedbank(mem)
code_desk = Codedesk(code)
first_id = store.list_memories("a", limit=1)[0]["id"]
head = store.get_history("a", 1)[0]["sha"]
new_file = os.path.join(repo, "new.py")
chunks = [{"name": "fresh_function", "type": "function", "content": "def fresh_function():\n    return 7\n"}]
calls = [
    lambda: store.add_memory("a", "a memory added under a cap", keywords=["cap"]),
    lambda: store.update_memory("a", first_id, {"importance": 0.875}),
    lambda: store.search_memory("a", "memory parsing"),
    lambda: store.hybrid_search_memory("a", "memory parsing"),
    lambda: store.semantic_search_memory("a", "memory parsing"),
    lambda: store.list_memories("a"),
    lambda: store.commit_state("a", "under a cap"),
    lambda: store.get_history("a"),
    lambda: store.rollback("a", head),
    lambda: store.add_document("a", "notes.md", "some notes"),
    lambda: store.create_checkpoint("a", "cap checkpoint"),
    lambda: store.import_memories("a", store.export_memories("a")),
    lambda: store.get_vector_stats("a"),
    lambda: bank.add_vector("a", "capped", "a vector added under a cap"),
    lambda: bank.hybrid_search("a", "memory", store.list_memories("a"), top_k=3),
    lambda: bank.add_vectors_batch("a", [{"id": "b%d" % i, "text": "batch text %d" % i} for i in range(4)]),
    lambda: desk.session_start("a"),
    lambda: desk.add_memory("a", [{"content": "a desk memory under a cap"}]),
    lambda: desk.search_memory("a", "memory", enable_reflection=True),
    lambda: desk.get_context_answer("a", "what about parsing?"),
    lambda: desk.auto_remember("a", "Remember that the cap test runs nightly."),
    lambda: desk.memory_summary("a"),
    lambda: desk.what_do_i_know("a"),
    lambda: desk.conversation_checkpoint("a", "a summary", ["a point"]),
    lambda: desk.session_end("a", "a summary"),
    lambda: code_desk.index_file("a", new_file, chunks=chunks),
    lambda: code_desk.search_codebase("a", "parse value", top_k=3),
    lambda: code_desk.list_indexed_files("a"),
    lambda: code_desk.dependency_graph("a", [os.path.join(repo, "m1.py")]),
    lambda: code_desk.summarize_context("a", os.path.join(repo, "m1.py")),
    lambda: code_desk.cache_stats("a"),
    lambda: code_desk.delta_update("a", os.path.join(repo, "m2.py")),
    lambda: code_desk.create_snapshot("a"),
    lambda: code_desk.usage_report("a"),
    lambda: code_desk.circular_dependency_check("a"),
    lambda: code_desk.invalidate_cache("a", os.path.join(repo, "m0.py"), "file"),
    lambda: code_desk.invalidate_cache("a", None, "all"),
]
try:  # the unwinder loaded before any limit
    json.loads("{")
except ValueError:
    pass
size = int(open("/proc/self/stat").read().split(")")[1].split()[20])
resource.setrlimit(resource.RLIMIT_AS, (size + cap, resource.RLIM_INFINITY))
tally = {"answered": 0, "MemoryError": 0, "other": []}
for n, call in enumerate(calls):
    try:
        call()
        tally["answered"] += 1
    except MemoryError:
        tally["MemoryError"] += 1
    except Exception as e:
        tally["other"].append("call %d: %s: %s" % (n, type(e).__name__, str(e)[:80]))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps(tally))
"""


def _ascap_template(root):
    # The mix's data grown to where a cap bites: 200 memories with a vector
    # file of 3,000 more 768-number vectors (45 MB), and 2,200 indexed files.
    template = _fdmix_template(root)
    mem, code, repo = (os.path.join(template, d) for d in ("mem", "code", "repo"))
    store = LocalRecallbase(mem)
    for i in range(200):
        store.add_memory("a", "memory %d about parsing values in module %d" % (i, i % 17))
    path = os.path.join(mem, "agents", "a", "vectors.json")
    with open(path) as f:
        vectors = json.load(f)
    rng = random.Random(5)
    vectors.update({f"v{i}": [rng.uniform(-1, 1) for _ in range(768)] for i in range(3000)})
    with open(path, "w") as f:
        json.dump(vectors, f)
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    _index_files(Codedesk(code), "a", repo, range(4, 2200))
    return template


def ascap(tries, root):
    with _loopback_service():
        template = _ascap_template(root)
        # Caps in MB: three a try over 4 to 400, then two for each MB of the
        # band 84 to 98.
        caps = [4 + (n * 37 + 131 * k) % 397 for n in range(tries) for k in range(3)]
        caps += [mb for mb in range(84, 99) for _ in range(2)]
        counts = {"runs": 0, "ended": 0, "calls answered": 0, "MemoryError": 0, "other errors": 0}
        examples = []
        for n, cap in enumerate(caps):
            base = os.path.join(root, f"r{n}")
            shutil.copytree(template, base)
            out = subprocess.run([sys.executable, "-c", ASCAP_CHILD, os.path.join(base, "mem"),
                                  os.path.join(base, "code"), os.path.join(template, "repo"), str(cap << 20)],
                                 env=ENV, capture_output=True, text=True, timeout=600)
            shutil.rmtree(base)
            counts["runs"] += 1
            try:
                tally = json.loads(out.stdout.strip().splitlines()[-1])
            except (IndexError, ValueError):
                counts["ended"] += 1
                examples.append(f"{cap} MB: exit {out.returncode} {out.stderr.strip()[-160:]!r}")
                continue
            counts["calls answered"] += tally["answered"]
            counts["MemoryError"] += tally["MemoryError"]
            counts["other errors"] += len(tally["other"])
            examples += [f"{cap} MB: {e}" for e in tally["other"]]
        return ", ".join(f"{v} {k}" for k, v in counts.items()) + "".join(f"\n      {e}" for e in examples[:6])


# ---- the answers of a large agent with the address space capped (answercap) ----

def answercap(tries, root):
    from concurrent.futures import ThreadPoolExecutor
    from answer_caps import CALLS, CAPPED_ANSWER, file_digests, make_agent

    agent = os.path.join(root, "agent")
    make_agent(agent)
    before = file_digests(agent)
    prefix = ["setarch", "-R"] if shutil.which("setarch") else []
    runs = [(name, extra, cold) for cold in (False, True) for name in CALLS
            for extra in range(4 << 20, (24 << 20) + 1, 64 << 10)]

    def run(job):
        name, extra, cold = job
        out = subprocess.run(prefix + [sys.executable, "-c", CAPPED_ANSWER, agent, name, CALLS[name], str(extra)]
                             + ["cold"] * cold, env=ENV, capture_output=True, text=True, timeout=600)
        return name + " cold" * cold, extra, out

    counts = {"runs": 0, "signal": 0, "answered": 0, "MemoryError": 0, "other": 0, "next differs": 0}
    by_call = {}
    examples = []
    with ThreadPoolExecutor(max_workers=4) as pool:
        for name, extra, out in pool.map(run, runs):
            counts["runs"] += 1
            try:
                tally = json.loads(out.stdout.strip().splitlines()[-1])
            except (IndexError, ValueError):
                key = "signal" if out.returncode < 0 else "other"
                counts[key] += 1
                by_call[name] = by_call.get(name, 0) + 1
                examples.append(f"{name} +{extra >> 10} KB: exit {out.returncode} {out.stderr.strip()[-120:]!r}")
                continue
            outcome = tally["outcome"]
            counts[outcome if outcome in ("answered", "MemoryError") else "other"] += 1
            if outcome not in ("answered", "MemoryError"):
                examples.append(f"{name} +{extra >> 10} KB: {outcome}")
            if tally["after"] != "same":
                counts["next differs"] += 1
    after = file_digests(agent)
    counts["files changed"] = sum(1 for k in set(before) | set(after) if before.get(k) != after.get(k))
    ended = ", ".join(f"{k} {v}" for k, v in sorted(by_call.items()))
    return (", ".join(f"{v} {k}" for k, v in counts.items()) + (f" (ended: {ended})" if ended else "")
            + "".join(f"\n      {e}" for e in examples[:6]))

# ---- every writing call with its n-th native allocation failing (nativesweep) ----

# The row children running now, so that a SIGTERM ends them before the
# temporary folder they write into is removed; none starts once it came.
_children = set()
_children_lock = threading.Lock()
_stopping = False


def _stop_children(signum, frame):
    """SIGTERM: ends the running row children, then unwinds this process
    (SystemExit), which removes its temporary folder on the way out."""
    global _stopping
    with _children_lock:
        _stopping = True
        for child in _children:
            child.kill()
    raise SystemExit(128 + signum)


def _progress(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def _native_row(root, side, name, url, refused, stride):
    """One row of the out-of-memory tables swept natively at `stride` (the
    memory side's rows embed from `url` or `refused`, as the test's): its
    summary line, bad line count, and whether it ended badly. Tells its
    start, every minute of its runs and its end on standard error."""
    import test_out_of_memory_answers as oom

    if _stopping:
        return f"{side} {name}: not run (stopped)", 0, True
    folder = tempfile.mkdtemp(prefix=f"{side}-{name}-", dir=root)
    env = oom.sweep_env(oom.ENV, "native", stride=stride)
    if side == "memory":
        env["REMOTE_EMBEDDING_URL"] = url if name in oom.LIVE_SERVICE_WRITES else refused
        args = [oom.FAILING_WRITES, os.path.join(folder, "data"), name]
    else:
        os.mkdir(os.path.join(folder, "repo"))
        args = [oom.FAILING_CODE_WRITES, url, os.path.join(folder, "data"), os.path.join(folder, "repo"), name]
    t0 = time.monotonic()
    _progress(f"{side} {name}: started")
    lines = []
    with open(os.path.join(folder, "stderr"), "w+") as err:
        with _children_lock:
            if _stopping:
                return f"{side} {name}: not run (stopped)", 0, True
            child = subprocess.Popen([sys.executable, "-c"] + args, env=env, stdout=subprocess.PIPE, stderr=err,
                                     text=True)
            _children.add(child)
        hung = threading.Event()  # a row still running after 4 hours is ended and told as one
        timer = threading.Timer(4 * 3600, lambda: (hung.set(), child.kill()))
        timer.start()
        try:
            last_note = t0
            for line in child.stdout:
                lines.append(line.rstrip("\n"))
                if time.monotonic() - last_note >= 60:
                    last_note = time.monotonic()
                    _progress(f"{side} {name}: {len(lines)} lines so far ({last_note - t0:.0f} s)")
            code = child.wait()
        finally:
            timer.cancel()
            with _children_lock:
                _children.discard(child)
            child.stdout.close()
        err.seek(0)
        stderr = err.read()
    if hung.is_set():
        code = "timeout"
    runs = sum(1 for line in lines if not line.startswith(("bad", "done")))
    kinds = {}
    for line in lines:
        if line.startswith("bad"):
            # "bad <name> <every_after> <n> <what>": the what, numbers and
            # paths made alike, is the kind.
            kind = re.sub(r"'/[^']*'?|(?<![\w-])(?<!Errno )\d+(?![\w-])", "#", line.split(" ", 4)[4])[:90]
            kinds[kind] = kinds.get(kind, 0) + 1
    shutil.rmtree(folder, ignore_errors=True)
    if code == 0:
        end = "ended well"
    else:
        how = "hang" if "Timeout (" in stderr else f"exit {code}"
        end = f"{how} at {lines[-1] if lines else '-'!r}"
    bad = "".join(f"\n        {count} {kind}" for kind, count in sorted(kinds.items(), key=lambda kv: -kv[1]))
    _progress(f"{side} {name}: {end}, {runs} runs ({time.monotonic() - t0:.0f} s)")
    return (f"{side} {name}: {runs} runs, {sum(kinds.values())} bad, {end} ({time.monotonic() - t0:.0f} s){bad}",
            sum(kinds.values()), code != 0)


def _native_settings():
    """NATIVE_ONLY=name,... runs those rows (side:name for one side's only),
    NATIVE_JOBS=k runs k rows side by side (4), NATIVE_STRIDE=k takes every
    k-th n only (1)."""
    sys.path.insert(0, os.path.join(HERE, "tests", "python"))
    import test_out_of_memory_answers as oom

    rows = [("memory", name) for name in dict.fromkeys(oom.WRITES + oom.NATIVE_WRITES)]
    rows += [("code", name) for name in dict.fromkeys(oom.CODE_WRITES + oom.NATIVE_CODE_WRITES)]
    known = {name for _, name in rows} | {f"{side}:{name}" for side, name in rows}
    only = program_args.env("NATIVE_ONLY", [], lambda name, text: program_args.names(
        name, text, known, "row names of tests/python/test_out_of_memory_answers.py's write tables "
        "(name, memory:name or code:name)"))
    if only:
        rows = [(side, name) for side, name in rows if name in only or f"{side}:{name}" in only]
    return {"rows": rows, "jobs": program_args.env("NATIVE_JOBS", 4, program_args.positive_int),
            "stride": program_args.env("NATIVE_STRIDE", 1, program_args.positive_int)}


def nativesweep(tries, root, rows, jobs, stride):
    """Every row of test_out_of_memory_answers.py's two write tables with the
    calling thread's n-th malloc failing, for every n (`tries` unused), as
    _native_settings reads them. The rows' lines come in table order once
    each is done; each row's start, progress and end are told on standard
    error meanwhile. Fails when a row ended badly or printed bad lines."""
    from concurrent.futures import ThreadPoolExecutor

    _progress(f"nativesweep: {len(rows)} rows, {jobs} at a time")
    bad = ended = 0
    with contextlib.closing(socket.socket()) as closed, _loopback_service() as service, \
            ThreadPoolExecutor(jobs) as pool:
        closed.bind(("127.0.0.1", 0))  # bound, never listening: connections to it are refused
        refused = "http://127.0.0.1:%d/embed" % closed.getsockname()[1]
        for line, row_bad, row_ended in pool.map(
                lambda row: _native_row(root, *row, service.rest_url, refused, stride), rows):
            print("    " + line, flush=True)
            bad, ended = bad + row_bad, ended + row_ended
    return f"{len(rows)} rows, {bad} bad lines, {ended} rows ended badly", bool(bad or ended)


HELPER_CALLS = ["semantic_search_memory", "hybrid_search_memory", "LocalEmbedbank.semantic_search", "add_memory",
                "ensure_memory_vectors", "index_file", "search_codebase"]


def _helper_settings():
    """HELPER_ONLY=name,... sweeps those calls, HELPER_RUNS=k about k values
    of n a mode (0, the default: every n)."""
    return {"names": program_args.env("HELPER_ONLY", [], lambda name, text: program_args.names(
                name, text, HELPER_CALLS)) or HELPER_CALLS,
            "runs": program_args.env("HELPER_RUNS", 0, program_args.count)}


def helpersweep(tries, root, names, runs):
    """tests/support/helper_allocs.py's calls, each over a copy of one data
    folder, with every helper thread's n-th malloc failing, for every n.
    Fails when a call ended badly or printed bad lines."""
    import native_allocs
    import helper_allocs

    env = dict(ENV, PYTHONPATH=os.pathsep.join([os.path.join(HERE, "python"), os.path.join(HERE, "tests", "support")]))
    base = os.path.join(root, "base")
    results = []
    with _loopback_service() as service:
        subprocess.run([sys.executable, "-c", "import helper_allocs as h, sys; h.make_memories(sys.argv[1] + '/memory'); "
                        "h.make_code(sys.argv[1] + '/code', sys.argv[1] + '/repo')", base],
                       env=dict(env, REMOTE_EMBEDDING_URL=service.gradio_url), check=True, capture_output=True)
        for name in names:
            copy = os.path.join(root, name)
            shutil.copytree(base, copy)
            out = subprocess.run([sys.executable, helper_allocs.__file__, service.gradio_url, copy, name,
                                  str(runs)],
                                 env=native_allocs.preloaded(env), capture_output=True, text=True)
            lines = out.stdout.splitlines()
            runs = sum(line.startswith(name + " ") for line in lines)
            bad = [line for line in lines if line.startswith("bad")]
            print(f"    {name}: {runs} runs, {len(bad)} bad, exit {out.returncode}"
                  + (f" at {lines[-1]}" if out.returncode else ""), *bad[:3], sep="\n      ", flush=True)
            results.append(out.returncode != 0 or bool(bad))
            shutil.rmtree(copy)
    return f"{len(names)} calls, {sum(results)} ended badly", any(results)


# The modes, as the top of this file lists them; those with settings of
# their own read them before any mode starts.
MODES = ["fork", "shared", "crowd", "reload", "memlimit", "cut", "delete", "fulldisk", "links", "fullmem", "logfail",
         "vanished", "waitvec", "damage", "torn", "pages", "zeroed", "readers", "kill", "importfull", "importkill",
         "cpfull", "cpkill", "invalidate", "cachemerge", "invalidateall", "changeone", "hostile", "sweep", "statsweep",
         "threads", "memcap", "histfd", "histeio", "fdmix", "ascap", "answercap", "nativesweep", "helpersweep"]
MODE_SETTINGS = {"sweep": _sweep_settings, "nativesweep": _native_settings, "helpersweep": _helper_settings}


def main():
    """Runs the modes given (a default set when none is), each printing one
    result line; exits with status 1 when a mode that tells failure (a row
    or call of a sweep ended badly) failed."""
    tries = program_args.arg(1, "tries (argument 1)", 100, program_args.positive_int)
    only = [program_args.one_of("mode", name, MODES) for name in sys.argv[2:]] or [
        "fork", "shared", "cut", "delete", "fulldisk", "links", "fullmem", "logfail", "vanished", "waitvec", "damage",
        "torn", "pages", "readers", "kill", "reload", "memlimit"]
    settings = {name: MODE_SETTINGS[name]() for name in only if name in MODE_SETTINGS}
    signal.signal(signal.SIGTERM, _stop_children)
    failed = []
    for name in only:
        with tempfile.TemporaryDirectory() as root:
            t0 = time.monotonic()
            result = globals()[name](tries, root, **settings.get(name, {}))
            # A mode that can fail answers (its line, whether it failed).
            line, bad = result if isinstance(result, tuple) else (result, False)
            print(f"{name:9s} {tries} tries: {line}  ({time.monotonic() - t0:.0f} s)", flush=True)
            if bad:
                failed.append(name)
    if failed:
        print(f"{os.path.basename(sys.argv[0])}: failed: {', '.join(failed)}", file=sys.stderr, flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
