"""A part built on first use and kept for later calls (an agent's memory
history, the vector stores, the retriever, the record files, the code
contexts) is kept only once whole. Its first build fails in a child process,
for want of a file descriptor (an open-file limit) or by an I/O error (EIO
injected by strace at each open, mkdir or flock of the first call); the
process lives, and once the cause has gone the same object answers as a new
one does."""
import inspect
import json
import os
import shutil
import subprocess
import sys

import pytest

import strace_steps
from strace_steps import MARK_TRACE, make_object_folders, steps_between_marks
from velmora_mcp.zonvik.recallbase import LocalRecallbase

PYTHON_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "python")


class Client:
    dimension = 3
    _cache = {}

    def embed(self, text):
        return [float(len(text)), 1.0, 0.5]

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]


# The child: the part's own lines (make, first, answer) after Client.
CHILD = r"""
import json, os, resource, sys
sys.path.insert(0, sys.argv[1])
root, kind, free = sys.argv[2], sys.argv[3], int(sys.argv[4])

%s

def lowest_free():
    fds = {int(name) for name in os.listdir("/proc/self/fd")}
    return min(set(range(len(fds) + 1)) - fds)


first_object = make()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if kind == "descriptors":
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free() + free, hard))
os.access(%r, os.F_OK)
try:
    # The vector stores log a failed add and answer None.
    failed = first(first_object) is None
except OSError as e:
    failed = True
os.access(%r, os.F_OK)
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
used = answer(first_object)
print(json.dumps({"failed": failed, "used": used, "new": answer(make(), fresh=True)}))
"""

HISTORY = """
from velmora_mcp.zonvik.recallbase import LocalRecallbase
make = lambda: LocalRecallbase(root, enable_vectors=False)
first = lambda o: o.add_memory("a", "the new memory")
def answer(o, fresh=False):
    if not fresh:
        o.add_memory("a", "added after")
        o.commit_state("a", "after")
        o.rollback("a", o.get_history("a", 1)[0]["sha"])
    return o.get_history("a", 50)
"""

RECORDS = """
from velmora_mcp.zonvik.recallbase import LocalRecallbase
make = lambda: LocalRecallbase(root, enable_vectors=False)
first = lambda o: o.search_memory("a", "memory 3")
def answer(o, fresh=False):
    if not fresh:
        o.update_memory("a", o.list_memories("a", limit=1)[0]["id"], {"importance": 0.9})
    return [(m["content"], m["importance"]) for m in o.list_memories("a", limit=50)]
"""

MEMORY_VECTORS = """
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
make = lambda: LocalEmbedbank(root, embedding_client=Client())
first = lambda o: o.add_vector("a", "new", "the new text")
def answer(o, fresh=False):
    if not fresh:
        o.add_vector("a", "after", "added after")
    return o.get_stats("a")["vector_count"]
"""

CODE_VECTORS = MEMORY_VECTORS.replace("from velmora_mcp.zonvik.embedbank import LocalEmbedbank",
                                      "from velmora_mcp.zonvik_coding.codeembeds import Codeembeds").replace(
    "LocalEmbedbank(", "Codeembeds(")

RETRIEVER = """
from velmora_mcp.zonvik.recallbase import LocalRecallbase
make = lambda: LocalRecallbase(root)
first = lambda o: o.hybrid_search_memory("a", "memory 3")
def answer(o, fresh=False):
    return [m["id"] for m in o.hybrid_search_memory("a", "memory 3")]
"""

CONTEXTS = """
from velmora_mcp.zonvik_coding.codedesk import Codedesk
make = lambda: Codedesk(root)
first = lambda o: o.list_indexed_files("a")
def answer(o, fresh=False):
    return sorted(f["file_path"] for f in o.list_indexed_files("a")["files"])
"""


def memory_setup(root):
    store = LocalRecallbase(root, enable_vectors=False)
    for i in range(5):
        store.add_memory("a", "memory %d" % i)
    store.commit_state("a", "five memories")
    make_object_folders(os.path.join(root, ".zonvik"))


def memory_vector_setup(root):
    from velmora_mcp.zonvik.embedbank import LocalEmbedbank

    store = LocalEmbedbank(root, embedding_client=Client())
    for i in range(5):
        store.add_vector("a", "v%d" % i, "text %d" % i)


def code_vector_setup(root):
    from velmora_mcp.zonvik_coding.codeembeds import Codeembeds

    store = Codeembeds(root, embedding_client=Client())
    for i in range(5):
        store.add_vector("a", "v%d" % i, "text %d" % i)


def retriever_setup(root):
    memory_setup(root)
    LocalRecallbase(root).ensure_memory_vectors("a")


def contexts_setup(root):
    from velmora_mcp.zonvik_coding.codedesk import Codedesk

    desk = Codedesk(root)
    for i in range(3):
        chunks = [{"hash_id": "f%d" % i, "content": "def f%d(): pass" % i, "name": "f%d" % i, "type": "function"}]
        desk.store.store_file_chunks("a", "f%d.py" % i, chunks, "python", "")


PARTS = {
    "memory history": (HISTORY, memory_setup),
    "record files": (RECORDS, memory_setup),
    "memory vectors": (MEMORY_VECTORS, memory_vector_setup),
    "code vectors": (CODE_VECTORS, code_vector_setup),
    "retriever": (RETRIEVER, retriever_setup),
    "code contexts": (CONTEXTS, contexts_setup),
}
STEP_CALLS = ("openat", "mkdir", "flock")


def run(body, root, kind, free=0, trace=None, inject=None):
    """The child's run; under strace (its log in the run's `log`) when
    `trace` or `inject` is given."""
    code = CHILD % (inspect.getsource(Client) + body, strace_steps.BEGINS, strace_steps.ENDS)
    args = [sys.executable, "-c", code, PYTHON_DIR, root, kind, str(free)]
    if not (trace or inject):
        return subprocess.run(args, capture_output=True, text=True, timeout=120)
    r, r.log = strace_steps.run(args, trace=trace, inject=inject, timeout=120)
    return r


def first_call_steps(body, root):
    """(syscall, n): the n-th call of that syscall in the child is one the
    first call makes, counted in a run over a copy of the data."""
    dry = root + "-dry"
    shutil.copytree(root, dry)
    r = run(body, dry, "eio", trace="%s,%s" % (",".join(STEP_CALLS), MARK_TRACE))
    assert r.returncode == 0, r.stderr
    return steps_between_marks(r.log, STEP_CALLS)


@pytest.mark.parametrize("part", sorted(PARTS))
def test_a_failed_first_build_leaves_nothing_behind(tmp_path, monkeypatch, embed_service, part):
    body, setup = PARTS[part]
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    monkeypatch.chdir(tmp_path)  # the indexed file names are relative to here
    template = str(tmp_path / "template")
    setup(template)
    runs = [("descriptors", free, None) for free in range(4)]
    if not strace_steps.unavailable():
        runs += [("eio", 0, step) for step in first_call_steps(body, template)]
    failed = 0
    for n, (kind, free, step) in enumerate(runs):
        root = str(tmp_path / ("r%d" % n))
        shutil.copytree(template, root)
        r = run(body, root, kind, free, trace=step and step[0], inject=step and strace_steps.fault(step))
        assert r.returncode == 0, (kind, free, step, r.returncode, r.stderr[-600:])
        out = json.loads(r.stdout.strip().splitlines()[-1])
        assert out["used"] == out["new"], (kind, free, step, out)
        failed += out["failed"]
        shutil.rmtree(root)
    assert failed >= 3, runs  # the failures reached the first call


# The vector store's module, first imported by add_memory: one stat of its
# files that fails (Python's import takes it for a missing file) never makes
# a module not installed that turns vectors off, nor a call's error saying
# the module is missing: it is looked up again and imported once more.
VECTOR_LOAD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
root = sys.argv[2]
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(root)
os.access(%r, os.F_OK)
try:
    store.add_memory("a", "first memory")
    first = "answered"
except Exception as e:
    first = type(e).__name__
os.access(%r, os.F_OK)
second = store.add_memory("a", "second memory")
path = os.path.join(root, "agents", "a", "vectors.json")
vectors = json.load(open(path)) if os.path.exists(path) else {}
memories = [m["content"] for m in store.list_memories("a")]
print(json.dumps({"first": first, "vector": second in vectors, "memories": sorted(memories),
                  "enabled": store.enable_vectors}))
""" % (strace_steps.BEGINS, strace_steps.ENDS)


def test_a_failed_load_of_the_vector_module_turns_no_vectors_off(tmp_path, monkeypatch, embed_service):
    if strace_steps.unavailable():
        pytest.skip(strace_steps.unavailable())
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    args = [sys.executable, "-c", VECTOR_LOAD, PYTHON_DIR]
    dry = str(tmp_path / "dry")
    r, log = strace_steps.run(args + [dry], trace=",".join(strace_steps.STAT_CALLS))
    assert r.returncode == 0, r.stderr
    # The stats of the module's own files while add_memory first imports it.
    steps = strace_steps.steps_between_marks(log, strace_steps.STAT_CALLS, where="zonvik/embedbank")
    assert steps
    for n, (step, fault) in enumerate((s, f) for s in steps for f in ("error=EIO", "error=ENOMEM")):
        root = str(tmp_path / ("r%d" % n))
        r, log = strace_steps.run(args + [root], trace=step[0], inject=strace_steps.fault(step, fault))
        assert r.returncode == 0, (step, fault, r.stderr[-600:])
        assert "zonvik/embedbank" in strace_steps.injected(log), (step, fault)  # the failure reached the import
        out = json.loads(r.stdout.strip().splitlines()[-1])
        # The next add_memory stores its vector; a first call that raised
        # stored nothing, and raised what happened, never a missing module.
        assert out["enabled"] and out["vector"], (step, fault, out)
        assert out["first"] in ("answered", "OSError", "MemoryError"), (step, fault, out)
        stored = ["first memory", "second memory"] if out["first"] == "answered" else ["second memory"]
        assert out["memories"] == stored, (step, fault, out)
