"""The store layer's recovery and concurrency paths met through the Python
API: a child forked while a thread writes or reads (with a store of its own
or with the parent's own store object), a load that runs out of memory,
files cut inside an in-place
append, a full disk during an append, and links planted in place of the
data folders."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik_coding import codeembeds
from child_wait import wait_bounded
from memory_limit import LOAD_LIMITED

PYTHON_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "python")


class Client:
    dimension = 3
    _cache = {}

    def embed(self, text):
        return [float(len(text)), 0.5, 0.25]


# A store per row, written by the parent's thread and by each child: (make
# one, write with it, the keys a fresh object finds on disk).
STORES = {
    "recallbase": (
        lambda root: LocalRecallbase(root, enable_vectors=False),
        lambda s, text: s.add_memory("shared", text),
        lambda root: {m["id"] for m in LocalRecallbase(root, enable_vectors=False).list_memories("shared", limit=100000)},
    ),
    "embedbank": (
        lambda root: LocalEmbedbank(root, embedding_client=Client()),
        lambda s, text: (s.add_vector("shared", text, text), text)[1],
        lambda root: set(LocalEmbedbank(root, embedding_client=Client())._load_vectors("shared")),
    ),
    "codeembeds": (
        lambda root: codeembeds.Codeembeds(root, embedding_client=Client()),
        lambda s, text: (s.add_vector("shared", text, text), text)[1],
        lambda root: set(codeembeds.Codeembeds(root, embedding_client=Client())._load_vectors("shared")),
    ),
}


ROUND = 1000


@pytest.mark.parametrize("kind, same_object", [
    ("recallbase", False),
    ("recallbase", True),
    ("embedbank", True),
    ("codeembeds", True),
])
def test_a_child_forked_while_a_thread_writes_writes_too(tmp_path, kind, same_object):
    # The fork may come while the thread holds a folder's lock or is inside
    # one of the shared object's own critical sections; the child, with an
    # object of its own or the parent's, must still find every lock free.
    # The thread writes up to ROUND entries around each fork, so the file
    # stays small however long the forks take under load; each fork waits
    # until the thread is at work on its round.
    make, write, stored = STORES[kind]
    root = str(tmp_path)
    store = make(root)
    turn = threading.Condition()
    allowed, written, stop = [0], [0], []

    def writer():
        while True:
            with turn:
                turn.wait_for(lambda: stop or written[0] < allowed[0])
                if stop:
                    return
            write(store, f"thread {written[0]}")
            with turn:
                written[0] += 1
                turn.notify_all()

    thread = threading.Thread(target=writer)
    thread.start()
    child_keys = []
    try:
        for n in range(40):
            with turn:
                allowed[0] += ROUND
                before = written[0]
                turn.notify_all()
                assert turn.wait_for(lambda: written[0] > before, timeout=60)
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    os.close(r)
                    child_store = store if same_object else make(root)
                    os.write(w, write(child_store, f"child {n}").encode())
                    code = 0
                finally:
                    os._exit(code)
            os.close(w)
            assert wait_bounded(pid, 20) == 0, f"fork {n}"
            child_keys.append(os.read(r, 200).decode())
            os.close(r)
    finally:
        with turn:
            stop.append(True)
            turn.notify_all()
        thread.join()
    assert set(child_keys) <= stored(root)


@pytest.mark.parametrize("kind", list(STORES))
def test_a_forked_child_clears_a_dead_writers_left_over_at_its_first_write(tmp_path, kind):
    # The parent has written the agent's folder (its first lock cleared it);
    # then a writer dies there, its owner file left unlocked. A forked child
    # is a new process: its first write clears the folder, with the very
    # store object of its parent.
    make, write, _ = STORES[kind]
    root = str(tmp_path)
    store = make(root)
    write(store, "parent")
    folder = os.path.join(root, "agents", "shared")
    left = [".tmp-0123456789abcdef", ".tmp-0123456789abcdef-0"]
    for name in left:
        open(os.path.join(folder, name), "w").close()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            write(store, "child")
            code = 0
        finally:
            os._exit(code)
    assert wait_bounded(pid, 20) == 0
    assert not set(left) & set(os.listdir(folder)), os.listdir(folder)


def memory_records(count, size):
    return [{"id": f"m{i:06d}", "content": "c" * size, "lossless_restatement": "c" * size, "memory_type": "note",
             "agent_id": "big"} for i in range(count)]


def replace_file(path, text):
    # As another process writes it: a new file renamed in place.
    with open(path + ".other", "w") as f:
        f.write(text)
    os.replace(path + ".other", path)


@pytest.mark.parametrize("same_object", [False, True])
def test_a_child_forked_while_its_parent_reads_a_changed_file_loses_no_record(tmp_path, same_object):
    # The parent's thread reads again a file another process replaced while
    # the main thread forks: the child must not take the list read so far
    # for the file (it would write the file back from it).
    root = str(tmp_path)
    store = LocalRecallbase(root, enable_vectors=False)
    store.add_memory("big", "first")
    path = os.path.join(root, "agents", "big", "memories.json")
    count = 10000
    base = json.dumps(memory_records(count, 40), indent=2)
    go, done = threading.Event(), threading.Event()
    stop = []

    def reader():
        while go.wait() and not stop:
            go.clear()
            store.count_memories("big")
            done.set()

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        for n in range(20):
            replace_file(path, base)
            done.clear()
            go.set()
            time.sleep(n * 0.0013)
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    child = store if same_object else LocalRecallbase(root, enable_vectors=False)
                    child.add_memory("big", f"child {n}")
                    code = 0
                finally:
                    os._exit(code)
            assert wait_bounded(pid, 60) == 0, f"fork {n}"
            assert done.wait(60)
            with open(path) as f:
                assert len(json.load(f)) == count + 1, f"fork {n}"
    finally:
        stop.append(True)
        go.set()
        thread.join()


def test_a_load_that_runs_out_of_memory_is_read_again(tmp_path):
    # A load stopped by a MemoryError partway, under address space limits
    # from too small for anything to ample, then lifted: the next calls read
    # the whole file again and the next write keeps every record.
    root = str(tmp_path)
    LocalRecallbase(root, enable_vectors=False).add_memory("big", "first")
    path = os.path.join(root, "agents", "big", "memories.json")
    count = 6000
    base = json.dumps(memory_records(count, 1000), indent=2)
    raised = 0
    for extra_mb in (4, 12, 20, 28, 36, 44, 60, 80, 120):
        replace_file(path, base)
        out = subprocess.run([sys.executable, "-c", LOAD_LIMITED, root, str(extra_mb << 20)],
                             env=dict(os.environ, PYTHONPATH=PYTHON_DIR), capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stderr[-2000:]
        was_raised, counted = map(int, out.stdout.split())
        raised += was_raised
        assert counted == count, f"limit +{extra_mb} MB"
        with open(path) as f:
            assert len(json.load(f)) == count + 1, f"limit +{extra_mb} MB"
    assert raised, "no limit stopped a load"


def test_a_cut_append_keeps_every_whole_entry(tmp_path):
    # A power cut can leave the comma of an append on disk without its tail.
    recall = LocalRecallbase(str(tmp_path / "recall"), enable_vectors=False)
    ids = [recall.add_memory("a", f"memory {i}") for i in range(3)]
    path = tmp_path / "recall" / "agents" / "a" / "memories.json"
    text = path.read_text()
    assert text.endswith("\n  }\n]")
    path.write_text(text[:-2] + ",\n")
    ids.append(recall.add_memory("a", "after the cut"))
    assert [m["id"] for m in json.loads(path.read_text())] == ids

    bank = LocalEmbedbank(str(tmp_path / "bank"), embedding_client=Client())
    for m in ("m0", "m1", "m2"):
        bank.add_vector("ag", m, "text")
    vectors = bank._get_vectors_path("ag")
    with open(vectors) as f:
        text = f.read()
    with open(vectors, "w") as f:
        f.write(text[:-1] + ",")
    bank.add_vector("ag", "m3", "text")
    assert list(bank._load_vectors("ag")) == ["m0", "m1", "m2", "m3"]


def _cache_client(service, root):
    from velmora_mcp.zonvik import embedding
    return embedding.RemoteEmbeddingClient(api_url=service.rest_url, cache_path=str(root), timeout=5)


# Every file that grows by appends in place: (its path under the root, three
# entries written, one more written by a fresh store object, its keys, the
# earlier keys a fresh store object loads, the prefix of its store's lines).
GROWING = {
    "memories": ("agents/a/memories.json",
                 lambda root, service: [LocalRecallbase(root, enable_vectors=False).add_memory("a", f"m{i}")
                                        for i in range(3)],
                 lambda root, service: LocalRecallbase(root, enable_vectors=False).add_memory("a", "after"),
                 lambda text: [r["id"] for r in json.loads(text)],
                 lambda root, service, before: [m["id"] for m in LocalRecallbase(
                     root, enable_vectors=False).list_memories("a", limit=100)],
                 "[Recallbase] "),
    "logs": ("agents/a/logs.json",
             lambda root, service: [LocalRecallbase(root, enable_vectors=False).add_memory("a", f"m{i}")
                                    for i in range(3)],
             lambda root, service: LocalRecallbase(root, enable_vectors=False).add_memory("a", "after"),
             lambda text: [r["id"] for r in json.loads(text)],
             lambda root, service, before: [r["id"] for r in LocalRecallbase(
                 root, enable_vectors=False)._load_agent_data("a", "logs")],
             "[Recallbase] "),
    "embedbank": ("agents/a/vectors.json",
                  lambda root, service: [LocalEmbedbank(root, embedding_client=Client()).add_vector("a", f"m{i}", "x")
                                         for i in range(3)],
                  lambda root, service: LocalEmbedbank(root, embedding_client=Client()).add_vector("a", "after", "x"),
                  lambda text: list(json.loads(text)),
                  lambda root, service, before: list(
                      LocalEmbedbank(root, embedding_client=Client())._load_vectors("a")),
                  "[Embedbank] "),
    "codeembeds": ("agents/a/vectors.json",
                   lambda root, service: [codeembeds.Codeembeds(root, embedding_client=Client()).add_vector(
                       "a", f"m{i}", "x") for i in range(3)],
                   lambda root, service: codeembeds.Codeembeds(root, embedding_client=Client()).add_vector(
                       "a", "after", "x"),
                   lambda text: list(json.loads(text)),
                   lambda root, service, before: list(
                       codeembeds.Codeembeds(root, embedding_client=Client())._load_vectors("a")),
                   "[Codeembeds] "),
    "embedding cache": ("embedding_cache.json",
                        lambda root, service: [(c.embed(f"m{i}"), c.save_cache())
                                               for c in [_cache_client(service, root)] for i in range(3)],
                        lambda root, service: (lambda c: (c.embed("after"), c.save_cache()))(_cache_client(service, root)),
                        lambda text: list(json.loads(text)),
                        lambda root, service, before: (lambda c: [k for k in before if k in c._cache])(
                            _cache_client(service, root)),
                        "[Embedding] "),
}


def _grown(tmp_path, embed_service, kind):
    rel, fill, add, keys, _, _ = GROWING[kind]
    root = str(tmp_path / "root")
    fill(root, embed_service)
    path = os.path.join(root, rel)
    with open(path, "rb") as f:
        text = f.read()
    return path, text, keys(text), lambda: add(root, embed_service), keys


def _kept_whole(path, data):
    folder = os.path.dirname(path)
    return any(open(os.path.join(folder, n), "rb").read() == data for n in os.listdir(folder))


def _torn(text, shape):
    if shape == "page":  # the page of the closing text never written, a later page of the append was
        return text + b"\0" * (-len(text) % 4096) + b'7], "cut": [0.5]}\n    "id": "cut"\n  }\n]'
    if text.endswith(b"\n]"):  # the closing text torn, a cut tail, zero bytes where the rest was
        return text[:-2] + b",]  {\n    \"id\": \"cut" + b"\0" * 30
    return text[:-1] + b', "cut": [0.5, 0.' + b"\0" * 30


@pytest.mark.parametrize("kind", list(GROWING))
@pytest.mark.parametrize("shape", ["cut", "page"])
def test_a_torn_append_keeps_every_whole_entry_and_a_copy_of_the_file(tmp_path, embed_service, kind, shape):
    path, text, before, add, keys = _grown(tmp_path, embed_service, kind)
    torn = _torn(text, shape)
    with open(path, "wb") as f:
        f.write(torn)
    add()
    with open(path, "rb") as f:
        now = keys(f.read())
    assert now[:len(before)] == before and len(now) == len(before) + 1
    assert _kept_whole(path, torn)


@pytest.mark.parametrize("kind", list(GROWING))
@pytest.mark.parametrize("shape", ["cut", "page", "whole"])
def test_a_load_that_keeps_part_of_a_file_says_so_once(tmp_path, embed_service, capsys, caplog, kind, shape):
    # Two fresh store objects load the file: a state taken back in part is
    # told once, naming the file and the entries kept; a whole file is not.
    path, text, before, _, _ = _grown(tmp_path, embed_service, kind)
    load, prefix = GROWING[kind][4:]
    if shape != "whole":
        with open(path, "wb") as f:
            f.write(_torn(text, shape))
    capsys.readouterr()
    caplog.clear()
    for _ in range(2):
        assert sorted(load(str(tmp_path / "root"), embed_service, before)) == sorted(before)
    lines = [line for line in capsys.readouterr().err.splitlines() + [r.getMessage() for r in caplog.records]
             if path in line]
    told = f"{prefix}Loaded only the first 3 entries of {path}: "
    assert [line[:len(told)] for line in lines] == ([] if shape == "whole" else [told])


def test_zeros_up_to_a_page_boundary_inside_the_entries_load_in_part_say_so_and_are_kept(tmp_path, capsys):
    # A bad block or a faulty copy leaves what a power cut's unwritten page
    # leaves: the load cannot tell them apart and keeps the entries before it.
    root = str(tmp_path)
    store = LocalRecallbase(root, enable_vectors=False)
    ids = [store.add_memory("a", f"memory {i}") for i in range(60)]
    path = os.path.join(root, "agents", "a", "memories.json")
    with open(path, "rb") as f:
        data = bytearray(f.read())
    data[5000:8192] = bytes(8192 - 5000)
    replace_file(path, data.decode())
    capsys.readouterr()
    kept = {m["id"] for m in LocalRecallbase(root, enable_vectors=False).list_memories("a", limit=100)}
    assert kept == set(ids[:len(kept)]) and 0 < len(kept) < 60
    LocalRecallbase(root, enable_vectors=False).add_memory("a", "after")
    told = [line for line in capsys.readouterr().err.splitlines() if path in line]
    assert [line.split(": ")[0] for line in told] == [f"[Recallbase] Loaded only the first {len(kept)} entries of {path}"]
    assert _kept_whole(path, bytes(data))


@pytest.mark.parametrize("kind", list(GROWING))
def test_damage_before_whole_entries_drops_none_of_them(tmp_path, embed_service, kind):
    # Bytes changed inside the second entry, the file still ending with its
    # closing text: no cut append, so no whole entry after it may be lost.
    path, text, before, add, keys = _grown(tmp_path, embed_service, kind)
    if text.endswith(b"\n]"):
        damaged = text.replace(b"\n  },\n  {\n    ", b"\n  },\n  {\n    Q", 1)
    else:
        damaged = text.replace(b', "', b', Q"', 1)
    assert damaged != text
    with open(path, "wb") as f:
        f.write(damaged)
    try:
        add()
    except ValueError:
        pass  # a record list that fails to load is refused, untouched
    assert _kept_whole(path, damaged)


def test_a_full_disk_during_a_record_append_loses_nothing(tmp_path):
    script = textwrap.dedent("""
        import resource, signal, sys
        sys.path.insert(0, %r)
        from velmora_mcp.zonvik.recallbase import LocalRecallbase
        store = LocalRecallbase(sys.argv[1], enable_vectors=False)
        for i in range(3):
            print(store.add_memory("a", "kept %%d" %% i))
        path = sys.argv[1] + "/agents/a/memories.json"
        before = open(path).read()
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 40, len(before) + 40))
        try:
            store.add_memory("a", "x" * 400)
        except OSError as e:
            print("failed", e.errno, file=sys.stderr)
        assert open(path).read() == before, "the failed append left its tail"
    """) % PYTHON_DIR
    r = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    store = LocalRecallbase(str(tmp_path), enable_vectors=False)
    kept = r.stdout.split()
    kept.append(store.add_memory("a", "space again"))
    assert [m["id"] for m in store._load_agent_data("a", "memories")] == kept


LINKED = [
    # (the folder replaced by a link, the call through it)
    ("agents", lambda root: LocalRecallbase(root, enable_vectors=False).add_memory("w", "x")),
    ("agents", lambda root: LocalRecallbase(root, enable_vectors=False).delete_agent("keeper")),
    ("agents", lambda root: LocalEmbedbank(root, embedding_client=Client())._save_vectors("w", {"m": [1.0]})),
    (".zonvik", lambda root: LocalRecallbase(root, enable_vectors=False).create_checkpoint("w", "c")),
]


@pytest.mark.parametrize("folder, call", LINKED)
def test_a_link_in_place_of_a_data_folder_is_refused(tmp_path, folder, call):
    root = tmp_path / "data"
    outside = tmp_path / "outside"
    (outside / "keeper").mkdir(parents=True)
    (outside / "keeper" / "memories.json").write_text("[]")
    if folder == ".zonvik":
        LocalRecallbase(str(root), enable_vectors=False).add_memory("w", "x")
        os.rename(root / folder, outside / "moved")
    else:
        root.mkdir()
    os.symlink(outside, root / folder)
    try:
        call(str(root))
    except OSError:
        pass
    found = sorted(os.path.relpath(os.path.join(d, f), outside) for d, _, fs in os.walk(outside) for f in fs)
    assert [f for f in found if not f.startswith("moved")] == ["keeper/memories.json"]
