"""A call that raises has changed nothing: the calls that change several files
(import in "replace" mode, create_checkpoint, rollback, delete_agent, a
session's batch of facts, invalidate_cache of every file), each failed at one
of its steps in a child process: a file that cannot be written (a file size
limit, as on a full disk) or a system call that fails (EIO injected by
strace). A call whose change is made answers what it did instead (the cleanup
after invalidate_cache and delta_update), and a read that fails is never taken
for a missing or empty file (the embedding cache's merge, the vector file).
Nor is a stat that fails (EIO): no record file, HEAD, ref or agent is taken
for absent, and one made to refresh a cache once the change is in place
never fails the call. A delete_agent killed at any of its steps, then made
again, leaves none of the agent's files. Taking a temporary name raises the
stat or lock that failed, and leaves no owner file behind."""
import errno
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import strace_steps
from strace_steps import BEGINS, ENDS, MARK_TRACE, make_object_folders, steps_between_marks
from velmora_mcp.zonvik.blobvault import Blobvault
from velmora_mcp.zonvik.recallbase import LocalRecallbase

PYTHON_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "python")

# Run in the child before the call: a file size limit that only this call
# meets (SIGXFSZ ignored, so a write past it fails with EFBIG).
LIMIT = """
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (%d, resource.RLIM_INFINITY))
"""


def child_args(body, limit=None):
    """The command line of a child that runs `body` with `root` (its last
    argument) bound."""
    code = "import json, sys\nsys.path.insert(0, %r)\nroot = sys.argv[1]\n" % PYTHON_DIR
    code += textwrap.dedent(body).replace("SET_LIMIT", LIMIT % limit if limit else "pass")
    return [sys.executable, "-c", code]


def run_child(body, root, limit=None, fail=None, kill=False):
    """Runs `body` with `root` bound; `limit` a file size limit set just
    before the call, `fail` (syscall, path[, k[, n[, also]]]) the k-th call of that syscall on
    that path (1, the default, the first; -1 the last; ("after", other) the first
    once `other` has been called on that path) made to fail with EIO, and the n - 1
    calls of that syscall after it in the same thread too (on any path), and
    every call of the syscall `also` when given. A path ending in "/" stands
    for every path below it, one ending in "-" for every name it begins. The child prints a JSON value; with `kill` the
    step kills it instead, and None is returned."""
    args = child_args(body, limit)
    if fail:
        if strace_steps.unavailable():
            pytest.skip(strace_steps.unavailable())
        syscall, path, occurrence, count = (fail + (1, 1))[:4]
        # Which call of that syscall it is: counted in a run over a copy
        # (-y shows the path of a descriptor, as a folder's flush has).
        dry = root + "-dry"
        shutil.copytree(root, dry)
        after = occurrence[1] if isinstance(occurrence, tuple) else None
        r, traced = strace_steps.run(args + [dry], trace=syscall + ("," + after if after else ""), paths=True,
                                     timeout=120)
        assert r.returncode == 0, r.stderr
        path = path.replace(root, dry)
        targets = ['"%s' % path, "<%s" % path] if path.endswith(("/", "-")) else ['"%s"' % path, "<%s>" % path]
        found, seen_after = [], not after
        for name, n, line in strace_steps.numbered(traced):
            if any(t in line for t in targets):
                seen_after = seen_after or name == after
                if name == syscall and seen_after:
                    found.append((name, n))
        step = found[0] if after else found[occurrence - 1 if occurrence > 0 else occurrence]
        inject = [strace_steps.fault(step, "signal=KILL" if kill else "error=EIO", count=count)]
        also = fail[4:]
        inject += ["%s:error=EIO" % name for name in also]
        r, _ = strace_steps.run(args + [root], trace=",".join((syscall,) + also), inject=inject, timeout=120)
    else:
        r = subprocess.run(args + [root], capture_output=True, text=True, timeout=120)
    if kill:
        assert r.returncode == -signal.SIGKILL, r.stderr
        return None
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def folder_bytes(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


# ---- import_memories(..., "replace") ----

IMPORT = """
import contextlib, io
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(root, enable_vectors=False)
bundle = {"memories": [{"content": "new %d " % i + "m" * 800} for i in range(20)],
          "documents": [{"filename": "new.txt", "content": "d" * 100}]}
SET_LIMIT
told = io.StringIO()
try:
    with contextlib.redirect_stderr(told):
        store.import_memories("a", bundle, "replace")
    print(json.dumps("answered"))
except OSError as e:
    print(json.dumps({"raised": str(e), "lines": told.getvalue().splitlines()}))
"""


def import_setup(root):
    store = LocalRecallbase(root, enable_vectors=False)
    store.add_memory("a", "old memory")
    store.add_document("a", "old.txt", "old document")
    folder = os.path.join(root, "agents", "a")
    return {"records": folder_bytes(folder)}


def import_check(root, before, out):
    # The agent's folder holds the very files it held, and no temporary file.
    assert "raised" in out
    assert folder_bytes(os.path.join(root, "agents", "a")) == before["records"]


IMPORT_TOLD = IMPORT.replace('print(json.dumps("answered"))',
                             'print(json.dumps({"answered": True, "lines": told.getvalue().splitlines()}))')


def import_kept_told_check(root, before, out):
    # The import is made; the old documents' kept name could not be removed
    # after it: the file stays, and a line names it.
    folder = os.path.join(root, "agents", "a")
    files = folder_bytes(folder)
    kept = [name for name in files if name.startswith("documents.json.kept-")]
    assert out.get("answered") and len(kept) == 1, (out, sorted(files))
    assert files[kept[0]] == before["records"]["documents.json"]
    assert [line for line in out["lines"] if os.path.join(folder, kept[0]) in line], out["lines"]


def import_kept_check(root, before, out):
    # The old documents could not be put back: they stay on the disk under a
    # name of their own (no temporary name, which a later clean-up removes),
    # and a line names it.
    folder = os.path.join(root, "agents", "a")
    LocalRecallbase(root, enable_vectors=False).list_memories("a")  # clears what dead writers left in the folder
    files = folder_bytes(folder)
    kept = [name for name in files if name.startswith("documents.json.kept-")]
    assert len(kept) == 1 and files[kept[0]] == before["records"]["documents.json"], sorted(files)
    assert files["memories.json"] == before["records"]["memories.json"]
    assert set(files) == set(before["records"]) | set(kept)
    assert any(os.path.join(folder, kept[0]) in line for line in out["lines"]), out


# ---- create_checkpoint ----

CHECKPOINT = """
import contextlib, io
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.blobvault import Blobvault
store = LocalRecallbase(root, enable_vectors=False)
for i in range(3):
    store.add_memory("a", "staged %d" % i)
SET_LIMIT
told = io.StringIO()
try:
    with contextlib.redirect_stderr(told):
        store.create_checkpoint("a", "cp")
    print(json.dumps("answered"))
    sys.exit()
except OSError as e:
    error = str(e)
history = Blobvault(root + "/.zonvik")
then = [history.get_agent_head("a"), open(root + "/agents/a/checkpoints.json").read()]
# Retried with the disk writable again: the staged memories are still there.
import resource
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
retried = store.get_checkpoint_by_id("a", store.create_checkpoint("a", "again"))
print(json.dumps({"raised": True, "error": error, "lines": told.getvalue().splitlines(), "head_then": then,
                  "retried": retried}))
"""


def checkpoint_setup(root):
    store = LocalRecallbase(root, enable_vectors=False)
    store.add_memory("a", "committed")
    for i in range(6):  # a checkpoint list larger than any history object
        store.create_checkpoint("a", "old %d" % i, description="d" * 300)
    history = os.path.join(root, ".zonvik")
    make_object_folders(history)
    return {"head": Blobvault(history).get_agent_head("a"),
            "checkpoints": open(os.path.join(root, "agents", "a", "checkpoints.json"), "rb").read(),
            "count": len(store._load_agent_data("a", "checkpoints"))}


def checkpoint_check(root, before, out):
    assert out["raised"] is True
    assert out["head_then"] == [before["head"], before["checkpoints"].decode()]
    assert out["lines"] == []
    # One retry stores one checkpoint, naming a commit on the head's line
    # that holds the staged memories.
    history = Blobvault(os.path.join(root, ".zonvik"))
    sha = out["retried"]["commit_hash"]
    assert sha == history.get_agent_head("a")
    commit = history.get_commit(sha)
    assert commit.parents == [before["head"]]
    assert sorted(e.name for e in history.get_tree(commit.tree_sha).entries)[-3:] == ["staged 0", "staged 1",
                                                                                    "staged 2"]
    assert len(LocalRecallbase(root, enable_vectors=False)._load_agent_data("a", "checkpoints")) == before["count"] + 1


def checkpoint_head_left_check(root, before, out):
    # The head could not be moved back either: the call raises the error of
    # that move, the head stays on the new commit (whose parent is the old
    # head), no checkpoint names it, and a line names the ref and both
    # commits.
    assert out["raised"] is True and "refs/agents/a" in out["error"], out
    left, checkpoints = out["head_then"]
    assert checkpoints == before["checkpoints"].decode()
    history = Blobvault(os.path.join(root, ".zonvik"))
    assert left != before["head"] and history.get_commit(left).parents == [before["head"]]
    ref = os.path.join(root, ".zonvik", "refs", "agents", "a")
    assert [line for line in out["lines"] if ref in line and left in line and before["head"] in line], out["lines"]
    # A retry commits the staged memories on top of it and names its commit.
    sha = out["retried"]["commit_hash"]
    assert sha == history.get_agent_head("a") and history.get_commit(sha).parents == [left]
    assert len(records(root, "checkpoints")) == before["count"] + 1


# ---- invalidate_cache(agent_id, scope="all") ----

INVALIDATE = """
from velmora_mcp.zonvik_coding.codedesk import Codedesk
try:
    print(json.dumps(Codedesk(root).invalidate_cache("a", None, "all")["status"]))
except OSError:
    print(json.dumps("raised"))
"""

FILES = ["f%d.py" % i for i in range(5)]


def invalidate_setup(root):
    from velmora_mcp.zonvik_coding.codedesk import Codedesk

    desk = Codedesk(root)
    for name in FILES:
        chunks = [{"hash_id": "%s-%d" % (name, j), "content": "def f%d(): pass" % j, "name": "f%d" % j,
                   "type": "function"} for j in range(2)]
        desk.store.store_file_chunks("a", name, chunks, "python", "")
        for c in chunks:
            desk.embedbank.add_vector_raw("a", c["hash_id"], [0.1, 0.2, 0.3])
    return {}


def invalidate_check(root, before, out):
    from velmora_mcp.zonvik_coding.codedesk import Codedesk

    desk = Codedesk(root)
    stored = {c["file_path"] for c in desk.store._load_agent_data("a", "file_contexts")}
    vectors = set(desk.embedbank._load_vectors("a"))
    # Removed partway: every context left keeps both its vectors, every
    # removed one has lost them.
    assert 0 < len(stored) < len(FILES)
    assert vectors == {"%s-%d" % (name, j) for name in stored for j in range(2)}


# ---- rollback ----

ROLLBACK = """
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.blobvault import Blobvault
history = Blobvault(root + "/.zonvik")
target = history.get_commit(history.get_agent_head("a")).parents[0]
try:
    LocalRecallbase(root, enable_vectors=False).rollback("a", target)
    print(json.dumps("answered"))
except OSError:
    print(json.dumps("raised"))
"""


def rollback_setup(root):
    store = LocalRecallbase(root, enable_vectors=False)
    for name in ("first", "second"):
        store.add_memory("a", name)
        store.commit_state("a", name)
    history = Blobvault(os.path.join(root, ".zonvik"))
    head = history.get_agent_head("a")
    tree = history.get_commit(history.get_commit(head).parents[0]).tree_sha
    return {"head": head, "tree": os.path.join(root, ".zonvik", "objects", tree[:2], tree[2:])}


def rollback_check(root, before, out):
    assert Blobvault(os.path.join(root, ".zonvik")).get_agent_head("a") == before["head"]


# ---- delete_agent ----

DELETE = """
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(root, enable_vectors=False)
try:
    answer = store.delete_agent("a")
except OSError:
    print(json.dumps("raised"))
    sys.exit()
print(json.dumps({"raised": False, "answer": answer, "agents": store.list_agents()}))
"""


def delete_setup(root):
    before = import_setup(root)
    store = LocalRecallbase(root, enable_vectors=False)
    store.create_checkpoint("a", "cp")
    return {"records": folder_bytes(os.path.join(root, "agents", "a"))}


def delete_check(root, before, out):
    folder = os.path.join(root, "agents", "a")
    if out == "raised":
        # Failed before the agent's folder moved: the agent is whole.
        assert folder_bytes(folder) == before["records"]
        return
    # Failed while emptying the folder moved out of the way: the agent is
    # gone whole, and comes back empty when used again.
    assert out["answer"] is True and out["agents"] == []
    assert not os.path.exists(folder)
    store = LocalRecallbase(root, enable_vectors=False)
    assert store.list_agents() == []
    store.add_memory("a", "new")
    assert [m["content"] for m in store._load_agent_data("a", "memories")] == ["new"]
    assert store._load_agent_data("a", "documents") == []


# ---- Sessiondesk.add_memory and auto_remember: a batch of facts ----

FACTS = [{"lossless_restatement": "fact %d about the release" % i, "keywords": ["release"]} for i in range(5)]

SESSION_BATCH = """
from velmora_mcp.zonvik.sessiondesk import Sessiondesk
desk = Sessiondesk(root)
try:
    desk.add_memory("a", %r)
except OSError:
    print(json.dumps("raised"))
    sys.exit()
print(json.dumps("answered"))
""" % FACTS

SESSION_AUTO = """
from velmora_mcp.zonvik.sessiondesk import Sessiondesk
desk = Sessiondesk(root)
try:
    desk.auto_remember("a", "My name is Ana. I prefer tea. I like Rust.")  # two facts
except OSError:
    print(json.dumps("raised"))
    sys.exit()
print(json.dumps("answered"))
"""


def session_setup(root):
    from velmora_mcp.zonvik.sessiondesk import Sessiondesk

    Sessiondesk(root).add_memory("a", [{"lossless_restatement": "known before"}])
    return {"memories": open(os.path.join(root, "agents", "a", "memories.json"), "rb").read()}


def session_check(root, before, out):
    # Not one fact of the batch stored: a retry stores each fact once.
    assert open(os.path.join(root, "agents", "a", "memories.json"), "rb").read() == before["memories"]


# ---- the embedding cache's save, merging another process's entries ----

CACHE_SAVE = """
import os
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
client = RemoteEmbeddingClient(api_url="http://127.0.0.1:9/embed", cache_path=root)  # loads its own entries
os.replace(root + "/other.json", root + "/embedding_cache.json")  # another process saves its entries
try:
    client.save_cache()
    print(json.dumps("answered"))
except OSError:
    print(json.dumps("raised"))
"""


def cache_setup(root):
    os.makedirs(root)
    own = {"own%d" % i: [0.5, float(i)] for i in range(3)}
    with open(os.path.join(root, "embedding_cache.json"), "w") as f:
        json.dump(own, f)
    with open(os.path.join(root, "other.json"), "w") as f:
        json.dump(dict(own, **{"other%d" % i: [1.0, float(i)] for i in range(5)}), f)
    return {"other": open(os.path.join(root, "other.json"), "rb").read()}


def cache_check(root, before, out):
    # The read of the file failed: the save raised, and the other process's
    # file is as it left it.
    assert open(os.path.join(root, "embedding_cache.json"), "rb").read() == before["other"]


# ---- invalidate_cache (all, file) and delta_update, answering what they did ----

CODE_CALL = """
from velmora_mcp.zonvik_coding.codedesk import Codedesk
desk = Codedesk(root)
try:
    print(json.dumps({"raised": False, "answer": CALL}))
except OSError:
    print(json.dumps({"raised": True}))
"""
INVALIDATE_ALL = CODE_CALL.replace("CALL", 'desk.invalidate_cache("a", None, "all")')
INVALIDATE_FILE = CODE_CALL.replace("CALL", 'desk.invalidate_cache("a", "f1.py", "file")')
DELTA = CODE_CALL.replace("CALL", 'desk.delta_update("a", "f1.py")')


def vectors_on_disk(root):
    with open(os.path.join(root, "agents", "a", "vectors.json")) as f:
        return set(json.load(f))


def stored_files(root):
    from velmora_mcp.zonvik_coding.codedesk import Codedesk

    return {c["file_path"]: [k["hash_id"] for k in c["chunks"]]
            for c in Codedesk(root).store._load_agent_data("a", "file_contexts")}


def answered_check(status, stored):
    """The call answered `status` (its change made, the cleanup perhaps not)
    and left the contexts `stored(root)` names; every context left keeps its
    vectors, and the answer counts no more ids than vectors gone from the disk
    (every id here had one)."""
    def check(root, before, out):
        assert out["raised"] is False and out["answer"]["status"] == status, out
        files = stored_files(root)
        assert set(files) == stored(root)
        on_disk = vectors_on_disk(root)
        assert all(h in on_disk for name in files if name != "f1.py" for h in files[name])
        assert out["answer"].get("vectors_cleaned", 0) <= 10 - len(on_disk)
    return check


def index_unsaved_check(root, before, out):
    # Every context is gone with its vectors; the global index, saved last,
    # is not: the answer says both, with the keys of a whole answer first.
    answered_check("partial", lambda root: set())(root, before, out)
    answer = out["answer"]
    assert list(answer) == ["status", "scope", "invalidated", "vectors_cleaned", "message"], answer
    assert answer["invalidated"] == len(FILES) and answer["vectors_cleaned"] == 2 * len(FILES), answer
    assert "contexts were removed, but the global index could not be saved" in answer["message"], answer


def index_unflushed_check(root, before, out):
    # The global index is saved (the new, empty one), only its folder's flush
    # failed: the answer says it was saved and may not survive a power cut.
    answered_check("partial", lambda root: set())(root, before, out)
    with open(os.path.join(root, "global_index.json")) as f:
        assert json.load(f) == {}
    message = out["answer"]["message"]
    assert "global index was saved" in message and "may not survive a power cut" in message, message
    assert "could not be saved" not in message, message


def consistent_check(root, before, out):
    # Every context left keeps its vectors; an answer removed them all.
    files, on_disk = stored_files(root), vectors_on_disk(root)
    assert all(h in on_disk for name in files for h in files[name])
    if not out["raised"]:
        assert files == {} and out["answer"]["vectors_cleaned"] <= 10 - len(on_disk), out


def delta_setup(root):
    invalidate_setup(root)
    with open("f1.py", "w") as f:
        f.write("def edited():\n    return 1\n")
    return {}


# ---- embed, against a service that answers one header without end ----

ENDLESS_HEADER = """
sys.path.insert(0, %r)
from embed_service_control import LoopbackEmbedService
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
with LoopbackEmbedService(dim=4) as service:
    service.script([{"when": "rest", "pad_headers": [1, 50000000]}])
    client = RemoteEmbeddingClient(api_url=service.rest_url, dimension=4, timeout=30)
    try:
        print(json.dumps({"raised": False, "answer": client.embed("x").tolist()}))
    except Exception as e:
        print(json.dumps({"raised": True, "error": type(e).__name__}))
""" % os.path.join(os.path.dirname(PYTHON_DIR), "tests", "support")


def zero_vector_check(root, before, out):
    # The service's failure path: a zero vector, never MemoryError.
    assert out == {"raised": False, "answer": [0.0] * 4}


# ---- loads of a torn vector file, the folder's lock failing once ----

# An embedding client that answers at once, and the child's standard error
# kept in `told`.
CLIENT = """
import io
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik_coding.codeembeds import Codeembeds


class Client:
    dimension = 2
    _cache = {}

    def embed(self, text):
        return [1.0, 0.5]

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]


sys.stderr = told = io.StringIO()
"""

TORN_LOADS = CLIENT + """
store = STORE(root, embedding_client=Client())
sizes = [len(store._load_vectors("a")) for _ in range(3)]
print(json.dumps({"raised": False, "answer": sizes, "told": told.getvalue().splitlines()}))
"""


def torn_vectors_setup(root):
    path = os.path.join(root, "agents", "a", "vectors.json")
    os.makedirs(os.path.dirname(path))
    text = json.dumps({"h%d" % i: [0.5, float(i)] for i in range(3)})
    with open(path, "w") as f:  # an append cut short: a torn last entry
        f.write(text[:-1] + ', "cut": [0.5, 0.' + "\0" * 30)
    return {}


def told_once_check(prefix):
    """Every load answers the 3 whole entries; a load made once the lock can
    be had says, once, that it kept part of the file."""
    def check(root, before, out):
        path = os.path.join(root, "agents", "a", "vectors.json")
        assert out["answer"] == [3, 3, 3]
        told = "%sLoaded only the first 3 entries of %s: " % (prefix, path)
        assert [line[:len(told)] for line in out["told"]] == [told], out["told"]
    return check


# ---- an add over a vector file that fails to load, its stat failing ----

BANK_ADD = CLIENT + """
answer = LocalEmbedbank(root, embedding_client=Client()).add_vector("a", "new", "a new text")
print(json.dumps({"raised": False, "answer": answer, "told": told.getvalue().splitlines()}))
"""


def bad_vectors_setup(root):
    path = os.path.join(root, "agents", "a", "vectors.json")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write('{"h0": [0.5, 1.0], "h1": [0.5,')  # damaged within, not at its end
    return {"vectors": open(path, "rb").read()}


def bad_vectors_kept_check(root, before, out):
    # Whether the file changed since it was last read could not be told:
    # the add fails, printed with the stat's errno, before the file is loaded
    # (which would set it aside and start a new one).
    assert out["answer"] is None, out
    assert [line for line in out["told"] if line.startswith("[Embedbank] Failed to add vector: [Errno 5]")], out
    assert folder_bytes(os.path.join(root, "agents", "a")) == {"vectors.json": before["vectors"]}


# ---- the code side's stamp of a source file, its stat failing ----

INDEX_AGAIN = CODE_CALL.replace("CALL", 'desk.index_file("a", "f2.py", chunks=[{"hash_id": "f2.py-new", '
                                        '"content": "def g(): pass", "name": "g", "type": "function"}])')
INVALIDATE_STALE = CODE_CALL.replace("CALL", 'desk.invalidate_cache("a", None, "stale")')


def sources_setup(root):
    """invalidate_setup's files, each written in the working directory
    before it is indexed (a stored stamp of its own), then f1.py edited."""
    for name in FILES:
        with open(name, "w") as f:
            f.write("def %s(): pass\n" % name[:2])
    invalidate_setup(root)
    with open("f1.py", "a") as f:
        f.write("def edited(): pass\n")
    return {"files": stored_files(root), "vectors": vectors_on_disk(root)}


# Chunked from the file: the chunking engine's module is imported.
INDEX_CHUNKED = """
from velmora_mcp.zonvik_coding.codedesk import Codedesk
try:
    print(json.dumps({"answer": Codedesk(root).index_file("a", "f2.py")}))
except Exception as e:
    print(json.dumps({"raised": "%s: %s" % (type(e).__name__, e)}))
"""
CHUNK_ENGINE = os.path.join(PYTHON_DIR, "velmora_mcp", "zonvik_coding", "splitwork.py")


def chunked_check(root, before, out):
    # The failed look-up of the engine's file is no missing module: the file
    # is indexed from its own chunks.
    assert "answer" in out and "error" not in out["answer"], out
    assert stored_files(root)["f2.py"] != before["files"]["f2.py"]


def sources_unchanged_check(root, before, out):
    # A source that cannot be looked at is neither stored as missing nor
    # taken for changed: the call raises, every context and vector as it was.
    assert out == {"raised": True}, out
    assert stored_files(root) == before["files"] and vectors_on_disk(root) == before["vectors"]


# ---- invalidate_cache(scope="all") killed at a rename, then another code call ----

NEXT_CODE_CALLS = {
    "index_file": 'desk.index_file("a", "f2.py")',
    "delta_update": 'desk.delta_update("a", "f1.py")',
    "invalidate_cache of one file": 'desk.invalidate_cache("a", "f1.py", "file")',
}


def temporaries(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, dirs, files in os.walk(root) for name in files + dirs if name.startswith(".tmp-"))


# The agent's vector file, or the global index at the data folder's top level.
KILLED_RENAMES = [os.path.join("agents", "a", "vectors.json"), "global_index.json"]


@pytest.mark.parametrize("renamed", KILLED_RENAMES)
@pytest.mark.parametrize("call", list(NEXT_CODE_CALLS))
def test_what_a_killed_invalidate_all_left_in_the_code_folder_goes_with_the_next_code_call(tmp_path, monkeypatch,
                                                                                           call, renamed):
    root = str(tmp_path / "data")
    monkeypatch.chdir(tmp_path)  # the indexed file names are relative to here
    delta_setup(root)
    with open("f2.py", "w") as f:
        f.write("def second():\n    return 2\n")
    run_child(INVALIDATE_ALL, root, fail=("rename", os.path.join(root, renamed)), kill=True)
    assert any(os.path.dirname(name) == os.path.dirname(renamed) for name in temporaries(root)), temporaries(root)
    out = run_child(CODE_CALL.replace("CALL", NEXT_CODE_CALLS[call]), root)
    assert out["raised"] is False, out
    assert temporaries(root) == []



# The same call making its owner files the named way (as where a file system
# cannot make unnamed files), its first lock of the agent folder's making
# lock failing: the making lock goes with the call, or with the next one.
NAMED_INVALIDATE_ALL = ("sys.path.insert(0, %r)\nimport unnamed_files\nunnamed_files.refuse()\n"
                        % os.path.join(os.path.dirname(PYTHON_DIR), "tests", "support")) + INVALIDATE_ALL


def test_a_making_lock_whose_lock_failed_goes_with_the_call(tmp_path, monkeypatch):
    import unnamed_files

    if unnamed_files.unavailable():
        pytest.skip(unnamed_files.unavailable())
    root = str(tmp_path / "data")
    monkeypatch.chdir(tmp_path)
    delta_setup(root)
    making = os.path.join(root, "agents", "a", ".tmp-making")
    run_child(NAMED_INVALIDATE_ALL, root, fail=("flock", making))  # a step after the contexts' removal: answered
    assert temporaries(root) == []
    assert run_child(CODE_CALL.replace("CALL", NEXT_CODE_CALLS["index_file"]), root)["raised"] is False
    assert temporaries(root) == []

# ---- a first store start killed as it writes config.json, then another start ----

START = """
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik_coding.codedesk import Codedesk
STORE
print(json.dumps("started"))
"""


@pytest.mark.parametrize("store", ["LocalRecallbase(root, enable_vectors=False)", "Codedesk(root)"])
def test_what_a_killed_first_start_left_at_the_top_level_goes_with_the_next_start(tmp_path, store):
    root = str(tmp_path / "data")
    os.makedirs(root)
    first = START.replace("STORE", "LocalRecallbase(root, enable_vectors=False)")
    run_child(first, root, fail=("rename", os.path.join(root, "config.json")), kill=True)
    assert [name for name in temporaries(root) if os.sep not in name], temporaries(root)
    assert run_child(START.replace("STORE", store), root) == "started"
    assert temporaries(root) == []


def context_file(root, name):
    return os.path.join(root, "agents", "a", "file_contexts", hashlib.sha256(name.encode()).hexdigest() + ".json")


CASES = [
    # (call, failing step, child, size limit, failing syscall and path, setup, check)
    ("import", "the new documents file", IMPORT, 60, None, import_setup, import_check),
    ("import", "the new memories file", IMPORT, 4000, None, import_setup, import_check),
    ("import", "the documents' rename", IMPORT, None, ("rename", "agents/a/documents.json"), import_setup,
     import_check),
    ("checkpoint", "the checkpoint record", CHECKPOINT, "RECORD", None, checkpoint_setup, checkpoint_check),
    ("checkpoint", "the head's move", CHECKPOINT, None, ("rename", ".zonvik/refs/agents/a"), checkpoint_setup,
     checkpoint_check),
    ("invalidate all", "the third context's removal", INVALIDATE, None, ("unlink", FILES[2]), invalidate_setup,
     invalidate_check),
    # Steps after the first change: each is undone, or the change is whole.
    ("import", "the memories' rename", IMPORT, None, ("rename", "agents/a/memories.json"), import_setup,
     import_check),
    ("import", "the memories' rename and the old documents' return", IMPORT, None,
     ("rename", "agents/a/memories.json", 1, 2), import_setup, import_kept_check),
    # Every rename failing from the memories' on (no-replace ones too): the
    # old documents were kept under their own name before the change.
    ("import", "every rename from the memories' on", IMPORT, None,
     ("rename", "agents/a/memories.json", 1, 100, "renameat2"), import_setup, import_kept_check),
    # Made, and the old documents' kept name cannot be removed: told.
    ("import", "the removal of the old documents' kept name", IMPORT_TOLD, None,
     ("unlink", "agents/a/documents.json.kept-"), import_setup, import_kept_told_check),
    ("checkpoint", "the record's rename", CHECKPOINT, None, ("rename", "agents/a/checkpoints.json"),
     checkpoint_setup, checkpoint_check),
    ("checkpoint", "the flush of the head's folder", CHECKPOINT, None, ("fsync", ".zonvik/refs/agents"),
     checkpoint_setup, checkpoint_check),
    ("checkpoint", "the record's rename and the head's move back", CHECKPOINT, None,
     ("rename", "agents/a/checkpoints.json", 1, 2), checkpoint_setup, checkpoint_head_left_check),
    ("rollback", "the read of the target's tree", ROLLBACK, None, ("openat", "TREE"), rollback_setup,
     rollback_check),
    ("delete_agent", "the move of the agent's folder", DELETE, None, ("renameat2", "agents/a"), delete_setup,
     delete_check),
    ("delete_agent", "the removal of memories.json", DELETE, None, ("unlinkat", "memories.json"), delete_setup,
     delete_check),
    ("delete_agent", "the removal of the emptied folder", DELETE, None, ("rmdir", "agents/"), delete_setup,
     delete_check),
    ("session add_memory", "the second fact's history blob", SESSION_BATCH, None, ("rename", ".zonvik/objects/", 2),
     session_setup, session_check),
    ("session auto_remember", "the second fact's history blob", SESSION_AUTO, None, ("rename", ".zonvik/objects/", 2),
     session_setup, session_check),
    ("cache save", "the read of the file it merges", CACHE_SAVE, None, ("pread64", "embedding_cache.json", -1),
     cache_setup, cache_check),
    ("invalidate all", "the vector file's open", INVALIDATE_ALL, None, ("openat", "agents/a/vectors.json"),
     invalidate_setup, answered_check("invalidated", lambda root: set())),
    # The look-up of the context folder under the lock, before the removal:
    # an I/O error there is no missing folder.
    ("invalidate all", "the context folder's look-up", INVALIDATE_ALL, None,
     ("newfstatat", "agents/a/file_contexts", 10), invalidate_setup, consistent_check),
    # The global index, saved once every context is gone: answered, not raised.
    ("invalidate all", "the global index's look-up", INVALIDATE_ALL, None, ("newfstatat", "global_index.json"),
     invalidate_setup, index_unsaved_check),
    ("invalidate all", "the data folder's lock", INVALIDATE_ALL, None, ("flock", "."), invalidate_setup,
     index_unsaved_check),
    ("invalidate all", "the global index's write", INVALIDATE_ALL, None, ("write", "", -1), invalidate_setup,
     index_unsaved_check),
    ("invalidate all", "the global index's rename", INVALIDATE_ALL, None, ("rename", "global_index.json"),
     invalidate_setup, index_unsaved_check),
    ("invalidate all", "the flush of the global index's folder", INVALIDATE_ALL, None, ("fsync", ".", -1),
     invalidate_setup, index_unflushed_check),
    # A stat whose failure would decide what is written: it is raised.
    ("memory vectors' add", "the stat that tells whether the file changed", BANK_ADD, None,
     ("newfstatat", "agents/a/vectors.json"), bad_vectors_setup, bad_vectors_kept_check),
    ("index_file", "the stat of the source it stamps", INDEX_AGAIN, None, ("newfstatat", "source f2.py", -1),
     sources_setup, sources_unchanged_check),
    ("invalidate stale", "the stat of one source", INVALIDATE_STALE, None, ("newfstatat", "source f2.py"),
     sources_setup, sources_unchanged_check),
    ("index_file", "the stat of the chunking engine's module", INDEX_CHUNKED, None, ("newfstatat", CHUNK_ENGINE),
     sources_setup, chunked_check),
    ("embed", "a service's endless header", ENDLESS_HEADER, None, None, lambda root: {}, zero_vector_check),
    ("invalidate file", "the vector folder's lock", INVALIDATE_FILE, None, ("flock", "agents/a", -1),
     invalidate_setup, answered_check("partial", lambda root: set(FILES) - {"f1.py"})),
    ("delta_update", "the vector folder's lock", DELTA, None, ("flock", "agents/a", -1), delta_setup,
     answered_check("partial", lambda root: set(FILES))),
    # A load of a torn file that cannot take the folder's lock answers what
    # it read; a later one takes the lock and says the file is torn.
    ("code vectors' load", "the folder's lock", TORN_LOADS.replace("STORE", "Codeembeds"), None, ("openat", "agents/a"),
     torn_vectors_setup, told_once_check("[Codeembeds] ")),
    ("memory vectors' load", "the folder's lock", TORN_LOADS.replace("STORE", "LocalEmbedbank"), None,
     ("openat", "agents/a"), torn_vectors_setup, told_once_check("[Embedbank] ")),
]


@pytest.mark.parametrize("call, step, body, limit, fail, setup, check", CASES,
                         ids=["%s: %s" % (c[0], c[1]) for c in CASES])
def test_a_call_that_raises_changed_nothing(tmp_path, monkeypatch, call, step, body, limit, fail, setup, check):
    root = str(tmp_path / "data")
    monkeypatch.chdir(tmp_path)  # the indexed file names are relative to here
    before = setup(root)
    if limit == "RECORD":
        # Past every history object, short of the checkpoint list's new size.
        limit = len(before["checkpoints"]) + 100
    if fail:
        syscall, path = fail[:2]
        if path.startswith("source "):
            path = path[len("source "):]  # a source file, as indexed: relative to the working directory
        elif path in FILES:
            path = context_file(root, path)
        elif path == "TREE":
            path = before["tree"]
        elif path == ".":
            path = root  # the data folder itself
        elif syscall != "unlinkat":
            path = os.path.join(root, path)  # else a name alone, as unlinkat() is given it
        fail = (syscall, path) + fail[2:]
    out = run_child(body, root, limit, fail)
    # A dict is checked by the row's own check (which says whether the call
    # had to raise).
    assert out == "raised" or isinstance(out, dict), out
    check(root, before, out)


# ---- a stat that fails: never a missing file ----

STAT_CALL = """
from velmora_mcp.zonvik.recallbase import LocalRecallbase
try:
    store = LocalRecallbase(root, enable_vectors=False)  # opens the history
    BEFORE
    answer = CALL
except OSError as e:
    print(json.dumps({"raised": e.errno}))
    sys.exit()
print(json.dumps({"answer": answer}, default=str))
"""

IMPORTED = {"memories": [{"content": "imported %d" % i} for i in range(3)],
            "documents": [{"filename": "imported.txt", "content": "imported document"}]}


def stat_setup(root):
    """Agent "a" with 3 memories (2 committed), 1 document and 1 checkpoint;
    HEAD names the branch "dev"."""
    store = LocalRecallbase(root, enable_vectors=False)
    for i in range(3):
        store.add_memory("a", "old memory %d" % i)
        if i < 2:
            store.commit_state("a", "commit %d" % i)
    store.add_document("a", "old.txt", "old document")
    store.create_checkpoint("a", "old")
    history = os.path.join(root, ".zonvik")
    make_object_folders(history)
    Blobvault(history).set_head("refs/heads/dev", symbolic=True)
    return stored_bytes(root)


def stored_bytes(root):
    """The agent's record files, HEAD and every ref, byte for byte."""
    files = {}
    for top in (os.path.join(root, "agents"), os.path.join(root, ".zonvik", "refs")):
        for folder, _, names in os.walk(top):
            for name in names:
                if not name.startswith(".tmp-"):
                    files[os.path.relpath(os.path.join(folder, name), root)] = open(os.path.join(folder, name),
                                                                                    "rb").read()
    files["HEAD"] = open(os.path.join(root, ".zonvik", "HEAD"), "rb").read()
    return files


def records(root, kind):
    return LocalRecallbase(root, enable_vectors=False)._load_agent_data("a", kind)


def raised_unchanged(root, before, out):
    # EIO reaches the caller, and nothing was written in place of a file.
    assert out == {"raised": errno.EIO}, out
    assert stored_bytes(root) == before


def history_unchanged(root, before, out):
    # The call stored a memory first: only the history is looked at.
    assert out == {"raised": errno.EIO}, out
    now = stored_bytes(root)
    assert {k: v for k, v in now.items() if not k.startswith("agents")} == {
        k: v for k, v in before.items() if not k.startswith("agents")}


def stored_once(root, before, out):
    # The stat that refreshes the cache after the rename failed: the call
    # answers, and the memory is stored once.
    assert isinstance(out.get("answer"), str), out
    contents = [m["content"] for m in records(root, "memories")]
    assert contents == ["old memory 0", "old memory 1", "old memory 2", "new memory"]
    assert [m["id"] for m in records(root, "memories")][-1] == out["answer"]


def folder_unmade(root, before, out):
    # The stat that tells whether the new data folder is there failed: the
    # call raises before it makes anything (a folder made then would not be
    # flushed into its parent).
    assert out == {"raised": errno.EIO}, out
    assert not os.path.exists(os.path.join(root, "new")) and stored_bytes(root) == before


def appended_once(root, before, out):
    assert isinstance(out.get("answer"), str), out
    assert [m["content"] for m in records(root, "memories")][-2:] == ["first", "new memory"]


def imported_whole(root, before, out):
    assert out == {"answer": {"imported": 3, "skipped": 0, "errors": []}} or "answer" in out, out
    assert [m["content"] for m in records(root, "memories")] == ["imported %d" % i for i in range(3)]
    assert [d["filename"] for d in records(root, "documents")] == ["imported.txt"]


def checkpoint_named(root, before, out):
    # The checkpoint is stored, naming the commit the head now points at.
    assert isinstance(out.get("answer"), str), out
    history = Blobvault(os.path.join(root, ".zonvik"))
    new = [c for c in records(root, "checkpoints") if c["id"] == out["answer"]]
    assert len(new) == 1 and new[0]["commit_hash"] == history.get_agent_head("a")
    assert history.get_commit(new[0]["commit_hash"]) is not None


STAT_CASES = [
    # (call, the failing stat, the call, what the child does first, the stat's syscall, path and which, check)
    ("add_memory", "memories.json opened", 'store.add_memory("a", "new memory")', "",
     ("newfstatat", "agents/a/memories.json"), raised_unchanged),
    ("add_memory", "documents.json opened", 'store.add_memory("a", "new memory")', "",
     ("newfstatat", "agents/a/documents.json"), raised_unchanged),
    ("add_memory", "checkpoints.json opened", 'store.add_memory("a", "new memory")', "",
     ("newfstatat", "agents/a/checkpoints.json"), raised_unchanged),
    ("add_memory", "logs.json opened", 'store.add_memory("a", "new memory")', "",
     ("newfstatat", "agents/a/logs.json"), raised_unchanged),
    ("add_document", "documents.json opened", 'store.add_document("a", "new.txt", "new")', "",
     ("newfstatat", "agents/a/documents.json"), raised_unchanged),
    ("create_checkpoint", "checkpoints.json opened", 'store.create_checkpoint("a", "new")', "",
     ("newfstatat", "agents/a/checkpoints.json"), raised_unchanged),
    ("count_memories", "memories.json opened", 'store.count_memories("a")', "",
     ("newfstatat", "agents/a/memories.json"), raised_unchanged),
    ("list_memories", "memories.json opened", 'store.list_memories("a")', "",
     ("newfstatat", "agents/a/memories.json"), raised_unchanged),
    ("search_memory", "memories.json opened", 'store.search_memory("a", "old memory")', "",
     ("newfstatat", "agents/a/memories.json"), raised_unchanged),
    ("LocalRecallbase", "HEAD, as the history opens", 'store.get_history("a", 10)', "",
     ("newfstatat", ".zonvik/HEAD"), raised_unchanged),
    ("commit_state", "the agent's ref, read for the parent", 'store.commit_state("a", "next")',
     'store.add_memory("a", "staged")', ("newfstatat", ".zonvik/refs/agents/a", 3), history_unchanged),
    ("delete_agent", "the agent's folder", 'store.delete_agent("a")', "",
     ("newfstatat", "agents/a"), raised_unchanged),
    ("LocalRecallbase", "a new data folder, before it is made",
     'LocalRecallbase(root + "/new", enable_vectors=False).add_memory("a", "new memory")', "",
     ("newfstatat", "new"), folder_unmade),
    # Once the change is in place, the stat that refreshes the cache.
    ("add_memory", "memories.json after its rename", 'store.add_memory("a", "new memory")', "",
     ("newfstatat", "agents/a/memories.json", ("after", "rename")), stored_once),
    ("add_memory", "memories.json after an append in place", 'store.add_memory("a", "new memory")',
     'store.add_memory("a", "first")', ("newfstatat", "agents/a/memories.json", ("after", "pwrite64")),
     appended_once),
    ("import", "documents.json after its rename", 'store.import_memories("a", %r, "replace")' % IMPORTED, "",
     ("newfstatat", "agents/a/documents.json", ("after", "rename")), imported_whole),
    ("create_checkpoint", "checkpoints.json after its rename", 'store.create_checkpoint("a", "new")',
     'store.add_memory("a", "staged")', ("newfstatat", "agents/a/checkpoints.json", ("after", "rename")),
     checkpoint_named),
]


@pytest.mark.parametrize("call, step, expr, first, fail, check", STAT_CASES,
                         ids=["%s: %s" % (c[0], c[1]) for c in STAT_CASES])
def test_a_failed_stat_is_no_missing_file(tmp_path, call, step, expr, first, fail, check):
    root = str(tmp_path / "data")
    before = stat_setup(root)
    body = STAT_CALL.replace("BEFORE", first).replace("CALL", expr)
    out = run_child(body, root, fail=(fail[0], os.path.join(root, fail[1])) + fail[2:])
    check(root, before, out)

# ---- delete_agent killed at each of its steps, then made again ----

KILLED_DELETE = """
import os
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(root, enable_vectors=False)
os.access(%r, os.F_OK)
store.delete_agent("a")
os.access(%r, os.F_OK)
""" % (BEGINS, ENDS)

# Taking the agent's lock, moving its folder away, and each removal in it.
DELETE_STEPS = ("flock", "renameat2", "unlinkat", "rmdir")


@pytest.mark.parametrize("again", ["delete_agent", "a new store"])
def test_a_killed_delete_agent_leaves_nothing_of_the_agent_once_made_again(tmp_path, again):
    template = str(tmp_path / "template")
    before = delete_setup(template)
    args = child_args(KILLED_DELETE)
    if strace_steps.unavailable():
        pytest.skip(strace_steps.unavailable())
    # Each step's place among the calls of its name: counted in a run over a copy.
    dry = template + "-dry"
    shutil.copytree(template, dry)
    r, trace = strace_steps.run(args + [dry], trace="%s,%s" % (",".join(DELETE_STEPS), MARK_TRACE), timeout=120)
    assert r.returncode == 0, r.stderr
    steps = steps_between_marks(trace, DELETE_STEPS)
    assert [name for name, _ in steps].count("unlinkat") == len(before["records"]), steps
    for n, (syscall, k) in enumerate(steps):
        root = str(tmp_path / ("r%d" % n))
        shutil.copytree(template, root)
        store = LocalRecallbase(root, enable_vectors=False)  # made before the kill
        r, _ = strace_steps.run(args + [root], trace=syscall, inject=strace_steps.fault((syscall, k), "signal=KILL"),
                                timeout=120)
        assert r.returncode == -signal.SIGKILL, r.stderr
        agents, folder = os.path.join(root, "agents"), os.path.join(root, "agents", "a")
        whole = os.path.isdir(folder)  # killed before the folder moved away: the agent is whole
        if whole:
            assert folder_bytes(folder) == before["records"], (syscall, k)
        if again == "delete_agent":
            # Deleting again finishes the deletion; the answer says whether
            # the agent was still there.
            assert store.delete_agent("a") is whole, (syscall, k)
            assert os.listdir(agents) == [], (syscall, k)
        else:
            # A new store clears what the killed call left, and shows nothing of a deleted agent.
            assert LocalRecallbase(root, enable_vectors=False).list_agents() == (["a"] if whole else [])
            assert os.listdir(agents) == (["a"] if whole else []), (syscall, k)


# ---- delete_agent killed in a pid namespace (a container), finished from another ----

# The child runs as the first process (id 1) of a new pid namespace.
IN_NAMESPACE = ["unshare", "--pid", "--fork"]

AFTER_KILLED_DELETE = """
import os
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(root, enable_vectors=False)
try:
    answer = store.delete_agent(sys.argv[2])
except OSError as e:
    answer = str(e)
print(json.dumps({"pid": os.getpid(), "answer": answer, "agents": store.list_agents()}))
"""


def namespaces_unavailable():
    """Why no new pid namespace can be made here, or None."""
    if not shutil.which("unshare"):
        return "unshare is not installed"
    r = subprocess.run(IN_NAMESPACE + ["true"], capture_output=True, text=True, timeout=60)
    return None if r.returncode == 0 else "no pid namespace: " + r.stderr.strip()[-200:]


@pytest.mark.parametrize("where, agent, answer", [
    # A restarted container: the same process id as the killed deleter had.
    ("a new namespace", "b", True),
    ("a new namespace", "a", False),
    # Here that id is a live process (every namespace's first).
    ("this namespace", "a", False),
])
def test_a_delete_agent_killed_in_a_pid_namespace_is_finished_whatever_the_process_ids(tmp_path, where, agent, answer):
    for reason in (strace_steps.unavailable(), namespaces_unavailable()):
        if reason:
            pytest.skip(reason)
    root = str(tmp_path / "data")
    delete_setup(root)
    LocalRecallbase(root, enable_vectors=False).add_memory("b", "kept")
    args = IN_NAMESPACE + child_args(KILLED_DELETE)
    dry = root + "-dry"
    shutil.copytree(root, dry)
    r, trace = strace_steps.run(args + [dry], trace="unlinkat," + MARK_TRACE, timeout=120)
    assert r.returncode == 0, r.stderr
    first_removal = steps_between_marks(trace, ("unlinkat",))[0]
    strace_steps.run(args + [root], trace="unlinkat", inject=strace_steps.fault(first_removal, "signal=KILL"),
                     timeout=120)
    agents = os.path.join(root, "agents")
    # Killed while emptying the agent's folder, moved out of the way.
    assert not os.path.exists(os.path.join(agents, "a")) and len(os.listdir(agents)) > 1, os.listdir(agents)
    prefix = IN_NAMESPACE if where == "a new namespace" else []
    r = subprocess.run(prefix + child_args(AFTER_KILLED_DELETE) + [root, agent], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert (out["pid"] == 1) == (where == "a new namespace"), out
    # The deletion cut short is finished, the call answers as it should, and
    # nothing else is left.
    left = ["b"] if agent == "a" else []
    assert out["answer"] is answer and out["agents"] == left, out
    assert os.listdir(agents) == left


# ---- taking a temporary name: a failed stat or lock is raised as it happened ----

TAKING = strace_steps.MARKS + """
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(root, enable_vectors=False)
BEFORE
begin()
try:
    out = {"answer": CALL}
except OSError as e:
    out = {"raised": e.errno, "filename": e.filename}
end()
print(json.dumps(out, default=str))
"""

TAKING_CALLS = [
    # (call, the call, what the child does first: a commit's memory is staged in its process)
    ("delete_agent", 'store.delete_agent("a")', ""),
    ("add_memory", 'store.add_memory("a", "new memory")', ""),
    ("commit_state", 'store.commit_state("a", "next")', 'store.add_memory("a", "staged")'),
]


def taking_run(template, work, call, inject, trace=None):
    """One run of `call` over a copy of `template`: (the child's answer, the
    log, the data folder)."""
    root = os.path.join(work, "data")
    shutil.copytree(template, root)
    body = TAKING.replace("BEFORE", call[2]).replace("CALL", call[1])
    r, log = strace_steps.run(child_args(body) + [root], trace=trace or inject.split(":")[0], inject=inject,
                              paths=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1]), log, root


def taking_steps(tmp_path, call, syscall):
    """The folder of stat_setup as `template`, and the (step, line) of each
    call of `syscall` that `call` makes, counted in a run over a copy."""
    if strace_steps.unavailable():
        pytest.skip(strace_steps.unavailable())
    template = str(tmp_path / "template")
    stat_setup(template)
    _, log, _ = taking_run(template, str(tmp_path / "dry"), call, None, trace=syscall + "," + MARK_TRACE)
    lines = {(name, n): line for name, n, line in strace_steps.numbered(log)}
    steps = [(step, lines[step]) for step in steps_between_marks(log, (syscall,))]
    assert steps, log[-2000:]
    return template, steps


@pytest.mark.parametrize("call", TAKING_CALLS, ids=[c[0] for c in TAKING_CALLS])
def test_every_stat_failing_from_one_step_on_is_raised_as_it_failed(tmp_path, call):
    # From each stat of the call on, every stat fails (EIO): the call answers,
    # or raises EIO; never "no such file" for a file that is there.
    template, steps = taking_steps(tmp_path, call, "newfstatat")

    def one(step):
        out, _, _ = taking_run(template, str(tmp_path / ("n%d" % step[1])), call,
                               "newfstatat:error=EIO:when=%d+" % step[1])
        return step, out

    wrong = [(step, out) for step, out in strace_steps.in_parallel(one, [step for step, _ in steps])
             if "raised" in out and out["raised"] != errno.EIO]
    assert not wrong, "%d of %d runs: %s" % (len(wrong), len(steps), wrong[:3])


@pytest.mark.parametrize("call", TAKING_CALLS + [
    ("add_document", 'store.add_document("a", "new.txt", "new")', "")], ids=lambda c: c[0])
def test_an_owner_file_that_cannot_be_locked_is_raised_at_once_and_left_nowhere(tmp_path, call):
    # A file system without working locks: from the first lock of an owner
    # file on, every such lock fails (ENOLCK). The call raises ENOLCK with
    # its records as they were, and no file of its owner is left in any
    # folder.
    template, steps = taking_steps(tmp_path, call, "flock")
    # The folders' own locks wait; an owner file's is taken without waiting.
    first = next(step for step, line in steps if "LOCK_NB" in line)
    out, _, root = taking_run(template, str(tmp_path / "run"), call, "flock:error=ENOLCK:when=%d+" % first[1])
    assert out["raised"] == errno.ENOLCK and out["filename"], out
    left = temporaries(root)
    assert left == [], "%d owner files and names left: %s" % (len(left), left[:3])
    # The memory staged for a commit was stored before: only the history is looked at.
    unchanged = [k for k in stored_bytes(template) if call[0] != "commit_state" or not k.startswith("agents")]
    assert {k: stored_bytes(root).get(k) for k in unchanged} == {k: stored_bytes(template)[k] for k in unchanged}
