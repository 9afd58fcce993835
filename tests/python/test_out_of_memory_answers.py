"""Memory running out while an answer becomes Python values: the call raises
MemoryError or answers right, the process lives, the next call answers as
before, and nothing stored changes. A writing call that runs out raises
MemoryError with every file as it was, or answers with its change stored.

Three ways of running out: the interpreter's allocator failing the n-th
allocation of a call (every n in turn, once alone and once with every later
one failing too), the same with the calling thread's malloc family failing
(the core's, the libraries' and libc's allocations), and the address space
capped a little above what a child process uses."""
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import native_allocs
from answer_caps import CALLS, CAPPED_ANSWER, file_digests, make_agent

HERE = pathlib.Path(__file__).resolve().parents[2]
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE / "python"), str(HERE / "tests" / "support")]))

# Each call of the table (and a conversion of a nested value both ways) with
# its n-th allocation failing, for every n until the call makes fewer. One
# line per run before it, so that the last line names a run that ended the
# process; a line "bad ..." for a run that answered wrong, raised anything
# but MemoryError, or left the next call answering differently.
FAILING_ALLOCATIONS = r"""
import sys
from answer_caps import AGENT, CALLS, metadata
from velmora_mcp._native import _selftest
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.recallbase import LocalRecallbase

root, names = sys.argv[1], sys.argv[2:]
store, agent = LocalRecallbase(root, enable_vectors=False), AGENT
bank = LocalEmbedbank(root)
nested = {"records": [metadata(i) for i in range(6)], "text": "caf\u00e9 " * 30, "big": [2**80, -(2**64)],
          "empty": [{}, [], ""], "deep": [[[[{"k": 1.5}]]]]}
# Made before any allocation fails: the parser itself does not always set an
# error when one does.
calls = {name: eval("lambda: " + expression) for name, expression in CALLS.items()}
calls["roundtrip"] = lambda: _selftest.roundtrip(nested)
calls["keyword_search"] = lambda: bank.keyword_search("memory parsing", store.list_memories(agent, limit=100), 50)


def call(name):
    got = calls[name]()
    if isinstance(got, dict):
        got.pop("exported_at", None)  # the one field that differs between two calls
    return got


for name in names:
    expected = call(name)
    for every_after in (False, True):
        n = 0
        while True:
            n += 1
            print(name, every_after, n, flush=True)
            try:
                got, counted = _selftest.call_failing(n, every_after, lambda: call(name))
            except MemoryError:
                got, counted = MemoryError, n
            except Exception as e:
                print("bad", name, every_after, n, "raised", type(e).__name__, str(e)[:100], flush=True)
                got, counted = MemoryError, n
            if got is not MemoryError and got != expected:
                print("bad", name, every_after, n, "answered wrong", flush=True)
            if call(name) != expected:
                print("bad", name, every_after, n, "next call differs", flush=True)
            if counted < n:
                break
    print("done", name, n, flush=True)
"""


@pytest.fixture(scope="module")
def small_agent(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("small") / "data")
    make_agent(root, memories=40, documents=4, commits=4)
    return root


def test_each_failing_allocation_of_an_answer_raises_memory_error_or_answers(small_agent):
    names = sorted(CALLS) + ["roundtrip", "keyword_search"]
    before = file_digests(small_agent)
    out = subprocess.run([sys.executable, "-c", FAILING_ALLOCATIONS, small_agent] + names, env=ENV,
                         capture_output=True, text=True, timeout=1200)
    lines = out.stdout.splitlines()
    assert out.returncode == 0, f"ended by {out.returncode} at {lines[-1:]} {out.stderr[-300:]}"
    assert [line for line in lines if line.startswith("bad")] == []
    done = {line.split()[1]: int(line.split()[2]) for line in lines if line.startswith("done")}
    assert sorted(done) == sorted(names)
    assert min(done.values()) > 1  # every call ran with a failing allocation before one ran past its end
    assert done["export"] > 1000  # of the 40 records' dicts, lists, strs and numbers
    assert file_digests(small_agent) == before


# Each writing call with its n-th allocation failing, as FAILING_ALLOCATIONS
# runs the answers: a line "bad ..." for a run that raised anything but
# MemoryError, raised with a file changed (or with a change of the caller's
# own state: `kept`), or answered with an answer that does not name what it
# stored. A run that raised is tried again plainly, and that answer must
# name what it stored, stored once. The arguments of a run are made before
# its allocations fail (`args`); a run that answered leaves its change for
# the next. Each call runs once plainly first, so that a file or cache that is
# made once is there before the runs (the session desk's vector store, whose
# first making fails inside nanobind, see the README). The session batch runs
# without vectors and with them; the embedding service of REMOTE_EMBEDDING_URL
# refuses every connection, so that each memory takes the logged failed
# embedding after its records are stored; the vector store's rows and the
# updates' (LIVE_SERVICE_WRITES) embed from a live service, each text once,
# then from the client's cache in every run.
FAILING_WRITES = r"""
import itertools
import sys
from answer_caps import file_digests, sweep_mode, sweep_writes
import hashlib
import os
from velmora_mcp.zonvik.blobvault import CognitiveTree, MemoryBlob, MemoryCommit, MemoryDAG, TreeEntry
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.folderview import LocalFolderview
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.sessiondesk import Sessiondesk

root, names = sys.argv[1], sys.argv[2:]
agent = "w"
store = LocalRecallbase(root, enable_vectors=False)
vector_store = LocalRecallbase(root)
desk = Sessiondesk(root)
dag = MemoryDAG(os.path.join(root, "history"))
vault = dag.store
serial = itertools.count()
view = LocalFolderview(store)
bank = LocalEmbedbank(root)


def bundle():
    return {"memories": [{"content": "imported %d" % i, "metadata": {"n": [2**70 + i, "x"]}} for i in range(30)],
            "documents": [{"filename": "imported.txt", "content": "an imported document"}]}


def stored(kind):
    return {r["id"] for r in store._load_agent_data(agent, kind)}


def head():
    return store.get_history(agent, 1)[0]["sha"]


# A new commit of one memory on the agent's line, and its sha.
def committed():
    store.add_memory(agent, "committed %d" % next(serial))
    return store.commit_state(agent, "a commit")


def dag_committed():
    dag.add("committed %d" % next(serial))
    return dag.commit("a commit")


def checked_out(got, sha):
    return got["checked_out"] == sha and got["message"] == "a commit"


def imported(got, data):
    return got == {"status": "success", "imported": 30} and {m["id"] for m in data["memories"]} <= stored("memories")


def ids_of(kind, key, value):
    return [r["id"] for r in store._load_agent_data(agent, kind) if r.get(key) == value]


def session_ended(got, a):
    return (got == {"status": "OK", "message": "Session ended for agent w", "checkpoint_created": True}
            and len(ids_of("checkpoints", "description", a[1])) == 1 and agent not in desk._sessions)


def emptied():
    # A run that raised leaves the agent's lists to be read again by the
    # next call, whose allocations then grow with them: kept short, so that
    # the runs reach past the call's last allocation.
    for kind in ("memories", "documents", "checkpoints", "logs"):
        store._save_agent_data(agent, kind, [])


# name: (the arguments of one run, made before it; the call; whether its answer names what it stored)
WRITES = {
    "add_memory": (lambda: emptied() or ("a new memory", {"big": 2**70}),
                   lambda a: store.add_memory(agent, a[0], keywords=["new"], metadata=a[1]),
                   lambda got, a: got in stored("memories")),
    "add_document": (lambda: emptied() or ("new.txt", "a new document"),
                     lambda a: store.add_document(agent, a[0], a[1], tags=["new"]),
                     lambda got, a: got in stored("documents")),
    "create_checkpoint": (lambda: emptied() or store.add_memory(agent, "staged"),
                          lambda a: store.create_checkpoint(agent, "checkpoint"),
                          lambda got, a: got in stored("checkpoints")),
    "import_append": (lambda: emptied() or bundle(), lambda a: store.import_memories(agent, a, "append"), imported),
    "import_replace": (bundle, lambda a: store.import_memories(agent, a, "replace"), imported),
    "session_batch": (lambda: emptied() or [{"lossless_restatement": "fact %d" % i, "keywords": ["f"]} for i in range(4)],
                      lambda a: desk.add_memory(agent, a),
                      lambda got, a: got["count"] == 4 and set(got["entry_ids"]) <= stored("memories")),
}
WRITES["session_batch_vectors"] = WRITES["session_batch"]
# The history's writing calls. Each run moves a ref or writes an object that
# was not there, so that a change left behind shows in the files; the
# checkouts go back to the first commit from a new head each time.
HISTORY_WRITES = {
    "commit_state": (lambda: store.add_memory(agent, "staged %d" % next(serial)),
                     lambda a: store.commit_state(agent, "state"),
                     lambda got, a: got is not None and got == head()),
    "rollback": (lambda: committed(), lambda a: store.rollback(agent, first),
                 lambda got, a: checked_out(got, first) and head() == first),
    "dag_add": (lambda: ("blob %d" % next(serial), {"big": 2**70}),
                lambda a: dag.add(a[0], metadata=a[1]),
                lambda got, a: vault.get_blob(got).content == a[0]),
    "dag_commit": (lambda: dag.add("staged %d" % next(serial)), lambda a: dag.commit("a commit"),
                   lambda got, a: got == dag.store.get_agent_head(dag.current_agent)),
    "dag_branch": (lambda: "b%d" % next(serial), lambda a: dag.branch(a, dag_first),
                   lambda got, a: got == dag_first == dag.list_branches()[a]),
    "dag_tag": (lambda: "t%d" % next(serial), lambda a: dag.tag(a, dag_first),
                lambda got, a: got == dag_first == dag.list_tags()[a]),
    "dag_checkout": (dag_committed, lambda a: dag.checkout(dag_first),
                     lambda got, a: checked_out(got, dag_first) and dag.store.get_agent_head(dag.current_agent) == dag_first),
    "dag_checkout_branch": (dag_committed, lambda a: dag.checkout_branch("base"),
                            lambda got, a: checked_out(got, dag_first)
                            and dag.store.get_agent_head(dag.current_agent) == dag_first),
    "write_object": (lambda: ({"type": "note", "n": next(serial)}, hashlib.sha256(b"%d" % next(serial)).hexdigest()),
                     lambda a: vault.write_object(a[0], a[1]),
                     lambda got, a: got == a[1] and vault.read_object(got) == a[0]),
    "store_blob": (lambda: MemoryBlob("blob %d" % next(serial)), vault.store_blob,
                   lambda got, a: got == a.sha and vault.get_blob(got) == a),
    "store_tree": (lambda: CognitiveTree([TreeEntry("episodic", "0" * 64, "episodic/0", "n%d" % next(serial))]),
                   vault.store_tree, lambda got, a: got == a.sha and vault.get_tree(got) == a),
    "store_commit": (lambda: MemoryCommit("0" * 64, "m%d" % next(serial), "a", agent), vault.store_commit,
                     lambda got, a: got == a.sha and vault.get_commit(got) == a),
}
WRITES.update(HISTORY_WRITES)
if set(names) & set(HISTORY_WRITES):
    first, dag_first = committed(), dag_committed()
    dag.branch("base", dag_first)
WRITES.update({
    "conversation_checkpoint": (lambda: emptied() or "summary %d" % next(serial),
                                lambda a: desk.conversation_checkpoint(agent, a, ["point"]),
                                lambda got, a: ids_of("checkpoints", "description", a) == [got["checkpoint_id"]]),
    "session_end": (lambda: emptied() or (desk.session_start(agent, False)["session_id"], "summary %d" % next(serial)),
                    lambda a: desk.session_end(agent, a[1], ["point"]), session_ended),
    "auto_remember": (lambda: emptied() or "My name is Ada, I like tea and my project %d has a deadline" % next(serial),
                      lambda a: desk.auto_remember(agent, a),
                      lambda got, a: got["stored"] and len(ids_of("memories", "content", a)) == got["extracted_facts"] == 4),
    "folder_memory": (lambda: emptied() or "a memory written as a file %d" % next(serial),
                      lambda a: view.write_file(agent, "context/semantic", a, {"n": [2**70]}),
                      lambda got, a: ids_of("memories", "content", a) == [got]),
    "folder_document": (lambda: emptied() or "a document written as a file %d" % next(serial),
                        lambda a: view.write_file(agent, "documents/knowledge/note.md", a, {"n": [2**70]}),
                        lambda got, a: ids_of("documents", "content", a) == [got]),
    "add_vector": (lambda: "entry %d" % next(serial), lambda a: bank.add_vector(agent, a, "one text, embedded once"),
                   lambda got, a: got is not None and bank._load_vectors(agent).get(a) == got),
    # The session's log entry is a step after it opened: one that cannot be
    # written is told, never raised, and never written twice.
    "session_start": (lambda: desk.session_start(agent, False)["session_id"], lambda a: desk.session_start(agent),
                      lambda got, a: got["session_id"] == desk._sessions[agent].session_id != a
                      and [log["resource_id"] for log in store.list_logs(agent, limit=100000)].count(got["session_id"]) <= 1),
})
# The batch rows store more vectors than Python keeps small ints for, so that
# their count is a new object; the texts repeat, so each run embeds them from
# the client's cache.
BATCH = 260


def batch_stored(got, ids):
    return got == BATCH and all(bank.get_vector(agent, i) is not None for i in ids)


def imported_without_vectors():
    # A replace keeps the vectors of the memories it drops: cleared here, so
    # that the vector file stays one batch long over the runs.
    bank.clear_vectors(agent)
    bundle = {"memories": [{"content": "a fact to embed %d" % i} for i in range(BATCH)]}
    store.import_memories(agent, bundle, "replace")
    return [m["id"] for m in bundle["memories"]]


WRITES.update({
    # The vectors are cleared first, so that the file stays one batch long.
    "add_vectors_batch": (lambda: bank.clear_vectors(agent) or [{"id": "batch %d %d" % (next(serial), i),
                                                                 "content": "a text to embed %d" % i}
                                                                for i in range(BATCH)],
                          lambda a: bank.add_vectors_batch(agent, a), lambda got, a: batch_stored(got, [e["id"] for e in a])),
    "ensure_memory_vectors": (imported_without_vectors, lambda a: vector_store.ensure_memory_vectors(agent),
                              batch_stored),
})
# The calls that change or remove a record: each run's arguments make what it
# changes (a fresh agent for delete_agent), and the check reads the files again.


def memory_content(memory_id):
    found = [m["content"] for m in store._load_agent_data(agent, "memories") if m["id"] == memory_id]
    return found[0] if found else None


def logged():
    resource = "resource %d" % next(serial)
    store._log_activity(agent, "activity", "act", "memory", resource, "agent", "a")
    return ids_of("logs", "resource_id", resource)[0]


def folder_file():
    memory_id = view.write_file(agent, "context/semantic", "a file to delete %d" % next(serial))
    return memory_id, [e["path"] for e in view.list_dir(agent, "context/semantic") if e["id"] == memory_id][0]


def fresh_agent():
    # A run that answered may leave its moved folder when emptying it ran
    # out of memory: the next delete clears it first, and so does this one.
    store.delete_agent("never made")
    name = "gone%d" % next(serial)
    store.add_memory(name, "a memory of an agent to delete")
    return name


def vector_added():
    entry = "entry %d" % next(serial)
    assert bank.add_vector(agent, entry, "one text, embedded once") is not None
    return entry


def vectored_memory():
    # A memory with a vector of its text (embedded from the client's cache
    # after the first run), the only one the agent holds; the vector file
    # kept short over the runs, as a run that raised may leave a vector.
    emptied()
    bank.clear_vectors(agent)
    return vector_store.add_memory(agent, "a memory to update")


def updated(got, a):
    return got is True and memory_content(a[0]) == a[1]


# An update's new text, stored: with vectors off the old text's vector is
# removed, with vectors on the new text is embedded, and an empty text
# removes the old vector; each a step after the memory is stored.
WRITES.update({
    "update_memory": (lambda: (vectored_memory(), "updated %d" % next(serial)),
                      lambda a: store.update_memory(agent, a[0], {"content": a[1]}), updated),
    "update_memory_vectors": (lambda: (vectored_memory(), "an updated memory"),
                              lambda a: vector_store.update_memory(agent, a[0], {"content": a[1]}), updated),
    "update_memory_empty": (lambda: (vectored_memory(), ""),
                            lambda a: vector_store.update_memory(agent, a[0], {"content": a[1]}), updated),
})
WRITES.update({
    "delete_memory": (lambda: store.add_memory(agent, "to delete %d" % next(serial)),
                      lambda a: store.delete_memory(agent, a),
                      lambda got, a: got is True and a not in stored("memories")),
    "delete_document": (lambda: store.add_document(agent, "gone%d.txt" % next(serial), "a document to delete"),
                        lambda a: store.delete_document(agent, a),
                        lambda got, a: got is True and a not in stored("documents")),
    "delete_checkpoint": (lambda: store.create_checkpoint(agent, "checkpoint %d" % next(serial)),
                          lambda a: store.delete_checkpoint(agent, a),
                          lambda got, a: got is True and a not in stored("checkpoints")),
    "delete_log": (logged, lambda a: store.delete_log(agent, a),
                   lambda got, a: got is True and a not in stored("logs")),
    "delete_agent": (fresh_agent, lambda a: store.delete_agent(a),
                     lambda got, a: got is True and a not in store.list_agents()),
    "folder_delete": (folder_file, lambda a: view.delete_file(agent, a[1]),
                      lambda got, a: got is True and a[0] not in stored("memories")),
    "delete_vector": (vector_added, lambda a: bank.delete_vector(agent, a),
                      lambda got, a: got is True and a not in bank._load_vectors(agent)),
    "clear_vectors": (vector_added, lambda a: bank.clear_vectors(agent),
                      lambda got, a: got is None and bank._load_vectors(agent) == {}),
})
# The searches that store the vectors they compute for memories that had
# none: each run's memories have none (their texts, and the query, embedded
# from the client's cache after the first run). A search answers hits,
# never an empty list for memory running out; one that raised may have
# stored those vectors (each a stored memory's, which a retry finds), so
# their file is left out of its comparison.
SEARCH_TEXTS = ["deploys happen on friday %d" % i for i in range(3)]


def unembedded():
    emptied()
    bank.clear_vectors(agent)  # the vector file kept short over the runs
    for text in SEARCH_TEXTS:
        store.add_memory(agent, text)
    return store.list_memories(agent, limit=10)


def found(got, a):
    return bool(got) and {hit["id"] for hit in got} <= stored("memories")


SEARCHES = {
    "semantic_search_memory": (unembedded, lambda a: vector_store.semantic_search_memory(agent, "deploys on friday", 3),
                               found),
    "hybrid_search_memory": (unembedded, lambda a: vector_store.hybrid_search_memory(agent, "deploys on friday", 3),
                             found),
    "LocalEmbedbank.semantic_search": (unembedded, lambda a: bank.semantic_search(agent, "deploys on friday", a, 3),
                                       found),
}
WRITES.update(SEARCHES)
# What a run that raised must have left as it was, besides the files.
KEPT = {"session_end": lambda a: desk._sessions[agent].session_id == a[0],
        "session_start": lambda a: desk._sessions[agent].session_id == a}


searching = [False]


def vectors_for(name):
    desk.store.enable_vectors = name == "session_batch_vectors"
    searching[0] = name in SEARCHES


def digests():
    out = file_digests(root, reached_only=True)
    if searching[0]:
        out = {path: digest for path, digest in out.items() if os.path.basename(path) != "vectors.json"}
    return out


sweep_writes(WRITES, names, digests, vectors_for, kept=KEPT, **sweep_mode())
"""

WRITES = ["add_memory", "add_document", "create_checkpoint", "import_append", "import_replace", "session_batch",
          "session_batch_vectors", "conversation_checkpoint", "session_end", "auto_remember", "folder_memory",
          "folder_document", "add_vector", "session_start", "add_vectors_batch", "ensure_memory_vectors"]
WRITES += ["commit_state", "rollback", "dag_add", "dag_commit", "dag_branch", "dag_tag", "dag_checkout",
           "dag_checkout_branch", "write_object", "store_blob", "store_tree", "store_commit"]
WRITES += ["update_memory", "update_memory_vectors", "update_memory_empty", "delete_memory", "delete_document",
           "delete_checkpoint", "delete_log", "delete_agent", "folder_delete", "delete_vector", "clear_vectors"]
SEARCHES = ["semantic_search_memory", "hybrid_search_memory", "LocalEmbedbank.semantic_search"]
WRITES += SEARCHES


def assert_swept(out, name, allocates=True):
    """A sweep_writes child of one name ended well: no "bad" line, and (when
    the call `allocates`) the name ran with a failing allocation before one
    ran past its end."""
    lines = out.stdout.splitlines()
    assert out.returncode == 0, f"ended by {out.returncode} at {lines[-1:]} {out.stderr[-300:]}"
    assert [line for line in lines if line.startswith("bad")] == []
    assert [line.split()[:2] for line in lines if line.startswith("done")] == [["done", name]]
    assert int(lines[-1].split()[2]) > int(allocates)


# The calls whose answer is True or False make no object of the interpreter's:
# their interpreter rows only show that a plain run stores once.
NO_INTERPRETER_OBJECTS = {"update_memory", "update_memory_vectors", "update_memory_empty", "delete_memory",
                          "delete_document", "delete_checkpoint", "delete_log", "delete_agent", "folder_delete",
                          "delete_vector"}


# The writing calls swept with the native allocator failing, every
# NATIVE_STRIDE-th n from an offset of each call's own, so that the table
# runs in a few minutes; scripts/store_repro.py nativesweep takes every n.
NATIVE_STRIDE = 7
NATIVE_WRITES = []
# The history's rows, each a few seconds at every n; the commits' trees grow
# by an entry a run, so those two take every third n.
NATIVE_WRITES += ["commit_state", "rollback", "dag_add", "dag_commit", "dag_branch", "dag_tag", "dag_checkout",
                  "dag_checkout_branch", "write_object", "store_blob", "store_tree", "store_commit"]
NATIVE_STRIDES = dict.fromkeys(NATIVE_WRITES, 1) | {"commit_state": 3, "dag_commit": 3}
# The memory store's, the session desk's, the folder view's and the memory
# vector store's writing calls; the slowest (many allocations a call, or a
# batch of 260 vectors a run) at a stride of their own.
NATIVE_WRITES += ["add_memory", "update_memory", "update_memory_vectors", "update_memory_empty", "delete_memory",
                  "add_document", "delete_document", "create_checkpoint", "delete_checkpoint", "delete_log",
                  "delete_agent", "import_append", "import_replace", "ensure_memory_vectors", "session_batch",
                  "session_batch_vectors", "session_start", "session_end", "conversation_checkpoint", "auto_remember",
                  "folder_memory", "folder_document", "folder_delete", "add_vector", "add_vectors_batch",
                  "delete_vector", "clear_vectors"] + SEARCHES
# An update's steps after its record step are each a few allocations
# long: every n.
NATIVE_STRIDES |= {"update_memory": 1, "update_memory_vectors": 1, "update_memory_empty": 1}
NATIVE_STRIDES |= {"ensure_memory_vectors": 19, "auto_remember": 13, "add_vectors_batch": 13, "import_append": 13,
                   "session_batch_vectors": 11, "session_batch": 11}
ALLOCATORS = [(name, "interpreter") for name in WRITES] + [(name, "native") for name in NATIVE_WRITES]


def sweep_env(env, allocator, stride=NATIVE_STRIDE):
    """The child's environment for a sweep of `allocator`'s failures."""
    if allocator == "interpreter":
        return env
    return dict(native_allocs.preloaded(env), VM_SWEEP_NATIVE="1", VM_SWEEP_STRIDE=str(stride))


# The rows that embed from a live service; the others' service refuses.
LIVE_SERVICE_WRITES = ("add_vector", "add_vectors_batch", "ensure_memory_vectors", "delete_vector", "clear_vectors",
                       "update_memory", "update_memory_vectors", "update_memory_empty", *SEARCHES)


@pytest.mark.parametrize("name, allocator", ALLOCATORS)
def test_a_write_that_runs_out_of_memory_stored_nothing(request, tmp_path, name, allocator):
    with socket.socket() as closed:  # bound, never listening: connections to it are refused
        closed.bind(("127.0.0.1", 0))
        url = "http://127.0.0.1:%d/embed" % closed.getsockname()[1]
        if name in LIVE_SERVICE_WRITES:
            url = request.getfixturevalue("embed_service").rest_url
        out = subprocess.run([sys.executable, "-c", FAILING_WRITES, str(tmp_path / "data"), name],
                             env=sweep_env(dict(ENV, REMOTE_EMBEDDING_URL=url), allocator,
                                           NATIVE_STRIDES.get(name, NATIVE_STRIDE)),
                             capture_output=True, text=True, timeout=600)
    assert_swept(out, name, allocator == "native" or name not in NO_INTERPRETER_OBJECTS)


# The code side's writing calls, run as FAILING_WRITES runs the memory side's:
# each run's arguments (a source file edited, indexed or made stale) are
# made before its allocations fail, over a data folder of its own, and the
# vectors come from the loopback embedding service given as the first
# argument. A call that answered must have stored what it answered.
FAILING_CODE_WRITES = r"""
import hashlib, itertools, json, os, shutil, sys
from answer_caps import file_digests, sweep_mode, sweep_writes
from velmora_mcp.zonvik.embedding import reset_embedding_client
from velmora_mcp.zonvik_coding.codedesk import Codedesk

url, root, repo, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
os.environ["REMOTE_EMBEDDING_URL"] = url
reset_embedding_client()
agent = "w"
desk = Codedesk(root)
source = os.path.join(repo, "edited.py")
edits = itertools.count()
edited = itertools.count(1)


def digests():
    # The embedding client's cache of the service's vectors is left out: it
    # is written while a text is embedded (each hundredth new text), before
    # any answer exists, and holds no change of the call (a retry finds its
    # vector there).
    out = {path: digest for path, digest in file_digests(root).items()
           if not path.startswith(".embedding_cache" + os.sep)}
    if name_of_run[0] in VECTOR_ROWS:
        return out
    # The code tools' change is the context: vectors and chunk-cache entries
    # that no stored context names are a cache a raise may leave (the next
    # indexing takes them up); those a context names are compared by value.
    named = set()
    for path in out:
        if os.sep + "file_contexts" + os.sep in path:
            with open(os.path.join(root, path)) as f:
                for chunk in json.load(f)["context"]["chunks"]:
                    named.update(chunk.get(key) for key in ("hash_id", "embedding_id"))
    cached = {hashlib.sha256(h.encode()).hexdigest() + ".json" for h in named if isinstance(h, str)}
    for path in list(out):
        if path.startswith("chunk_cache" + os.sep) and os.path.basename(path) not in cached:
            del out[path]
        elif os.path.basename(path) == "vectors.json":
            with open(os.path.join(root, path)) as f:
                kept = sorted((h, v) for h, v in json.load(f).items() if h in named)
            if kept:
                out[path] = repr(kept)
            else:
                del out[path]
    return out


def edit(afresh=True):
    # A new text (of a new length, so that its stamp differs) with new chunks.
    # Every hundredth run starts the agent afresh, so that the files each run
    # compares stay small over a sweep of every n.
    if afresh and next(edited) % 100 == 0:
        desk.invalidate_cache(agent, scope="all")
        desk.embedbank.clear_vectors(agent)
        shutil.rmtree(os.path.join(root, "chunk_cache"), ignore_errors=True)
    n = next(edits)
    with open(source, "w") as f:
        f.write("def first_%d(x):\n    return x + %d  # %s\n\n\ndef second_%d(y):\n    return y * %d\n"
                % (n, n, "#" * n, n, n))
    return source


def indexed():
    edit()
    assert desk.index_file(agent, source)["status"] == "stored"
    return source


def context():
    found = [c for c in desk.store._load_agent_data(agent, "file_contexts") if c["file_path"] == source]
    return found[0] if found else None


def whole(got, statuses, count):
    # The answer names the context stored now, and each of its chunks has its vector.
    c = context()
    return (got.get("status") in statuses and c is not None and len(c["chunks"]) == count
            and all(desk.embedbank.get_vector(agent, chunk["hash_id"]) for chunk in c["chunks"]))


# A step after the context is stored or removed (dropping the vectors no
# context uses any more) that fails is told and answered "partial".
DROPPED = ("delta_applied", "partial")
GONE = ("invalidated", "partial")


def saved_vectors():
    # More vectors than Python keeps small ints for, so that the count
    # removed is a new object.
    hashes = ["v%d-%d" % (next(edits), i) for i in range(260)]
    desk.embedbank._save_vectors(agent, {h: [0.5, -1.0, 2.0] for h in hashes})
    return hashes


def snapshot_stored(got, a):
    return got["status"] == "ok" and os.path.exists(os.path.join(root, "snapshots", agent, got["sha"] + ".json"))


# name: (the arguments of one run, made before it; the call; whether its answer names what it stored)
WRITES = {
    "add_vector": (lambda: ("h%d" % next(edits), "the text of vector %d" % next(edits)),
                   lambda a: desk.embedbank.add_vector(agent, a[0], a[1]),
                   lambda got, a: got is not None and got == desk.embedbank.get_vector(agent, a[0])),
    "index_file": (edit, lambda a: desk.index_file(agent, a),
                   lambda got, a: whole(got, ["stored"], got.get("chunks_stored"))),
    "process_file_chunks": (lambda: [{"name": "f%d" % next(edits), "content": "def f(): return %d" % next(edits)}],
                            lambda a: desk.builder.process_file_chunks(agent, source, a, "python"),
                            lambda got, a: whole(got, ["stored"], 1)),
    "delta_update": (edit, lambda a: desk.delta_update(agent, a),
                     lambda got, a: whole(got, DROPPED, got.get("total_chunks"))),
    "invalidate_file": (indexed, lambda a: desk.invalidate_cache(agent, a),
                        lambda got, a: got["status"] in GONE and context() is None),
    "invalidate_stale": (lambda: (indexed(), edit(afresh=False)), lambda a: desk.invalidate_cache(agent, scope="stale"),
                         lambda got, a: got["status"] in GONE and got["invalidated"] == 1
                         and context() is None),
    "invalidate_all": (indexed, lambda a: desk.invalidate_cache(agent, scope="all"),
                       lambda got, a: got["status"] in GONE and got["invalidated"] == 1
                       and desk.store._load_agent_data(agent, "file_contexts") == []),
    "create_snapshot": (lambda: "snapshot %d" % next(edits), lambda a: desk.create_snapshot(agent, a),
                        snapshot_stored),
    "delete_vectors": (saved_vectors, lambda a: desk.embedbank.delete_vectors(agent, a),
                       lambda got, a: got == len(a) and desk.embedbank.get_vectors_batch(agent, a) == {}),
    "store_file_chunks": (lambda: [{"name": "f%d" % next(edits), "content": "import os\ndef f(): return %d" % next(edits)}],
                          lambda a: desk.store.store_file_chunks(agent, source, a, "python"),
                          lambda got, a: got == {"status": "stored", "file_path": source, "language": "python",
                                                 "chunks_stored": 1} and context()["chunks"] == a),
}

# The index_file aliases, the removals of one file's index, and the vector
# store's other writing calls.
# (Each bound method is made here: one made while allocations fail is one of
# the binding library's two accepted crashes, see the README.)
for alias in ("reindex_file", "create_mem", "update_mem"):
    WRITES[alias] = (edit, lambda a, call=getattr(desk, alias): call(agent, a), WRITES["index_file"][2])
for alias in ("remove_index", "delete_mem"):
    WRITES[alias] = (indexed, lambda a, call=getattr(desk, alias): call(agent, a),
                     lambda got, a: got is True and context() is None)


def one_vector():
    h = "v%d" % next(edits)
    desk.embedbank.add_vector_raw(agent, h, [0.5, -1.0, 2.0])
    return h


WRITES.update({
    "add_vector_raw": (lambda: ("r%d" % next(edits), [0.25, float(next(edits)), -3.0]),
                       lambda a: desk.embedbank.add_vector_raw(agent, a[0], a[1]),
                       lambda got, a: got is None and desk.embedbank.get_vector(agent, a[0]) == a[1]),
    "delete_vector": (one_vector, lambda a: desk.embedbank.delete_vector(agent, a),
                      lambda got, a: got is True and desk.embedbank.get_vector(agent, a) is None),
    "clear_vectors": (saved_vectors, lambda a: desk.embedbank.clear_vectors(agent),
                      lambda got, a: got is None and desk.embedbank.get_vectors_batch(agent, a) == {}),
})

# The embedding client's cache file, written by a client of its own: the
# entries embedded since go out with save_cache, appended in place, or the
# whole file after it was cleared. (Embed's own flush at every hundredth
# entry writes the same way and only prints its failure; its answer is a
# new wrapper of a shared vector, which the binding library cannot make
# without ending the process, see the README, so it has no row here.)
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
cache_dir = os.path.join(root, "client_cache")
client = RemoteEmbeddingClient(api_url=url, cache_path=cache_dir, timeout=30)


def cache_saved():
    import json
    with open(os.path.join(cache_dir, "embedding_cache.json")) as f:
        keys = list(json.load(f))
    return len(keys) == len(client._cache) and all(key in client._cache for key in keys)


def text_embedded():
    # A fresh file now and then, so that it stays small.
    if len(client._cache) > 150:
        client.clear_cache()
        client.save_cache()
    client.embed("cached text %d" % next(edits))


WRITES["save_cache"] = (text_embedded, lambda a: client.save_cache(), lambda got, a: got is None and cache_saved())

# The rows whose change is the vector file itself, compared whole.
VECTOR_ROWS = {"add_vector", "delete_vectors", "add_vector_raw", "delete_vector", "clear_vectors"}
name_of_run = [None]
sweep_writes(WRITES, names, digests, prepare=lambda name: name_of_run.__setitem__(0, name), **sweep_mode())
"""

CODE_WRITES = ["add_vector", "index_file", "process_file_chunks", "delta_update", "invalidate_file", "invalidate_stale",
               "invalidate_all", "create_snapshot", "delete_vectors", "store_file_chunks", "reindex_file", "create_mem",
               "update_mem"]


NATIVE_CODE_WRITES = list(CODE_WRITES)

# Native rows only, as these calls make no Python object: a file's index
# removed, the vector store's single changes, and the embedding client's
# cache file.
NATIVE_CODE_WRITES += ["remove_index", "delete_mem", "add_vector_raw", "delete_vector", "clear_vectors", "save_cache"]
CODE_ALLOCATORS = [(name, "interpreter") for name in CODE_WRITES] + [(name, "native") for name in NATIVE_CODE_WRITES]


@pytest.mark.parametrize("name, allocator", CODE_ALLOCATORS)
def test_a_code_write_that_runs_out_of_memory_stored_nothing(tmp_path, embed_service, name, allocator):
    (tmp_path / "repo").mkdir()
    out = subprocess.run([sys.executable, "-c", FAILING_CODE_WRITES, embed_service.rest_url, str(tmp_path / "data"),
                          str(tmp_path / "repo"), name], env=sweep_env(ENV, allocator), capture_output=True, text=True,
                         timeout=600)
    assert_swept(out, name)


@pytest.fixture(scope="module")
def large_agent(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("large") / "data")
    make_agent(root)
    return root


# Caps above the address space in use, in KB: 64 KB steps over the band where
# the large answers (export, list, search: several MB of Python objects) run
# out partway; a few caps for the small answers. Then each call reading the
# record files again under caps over 4-24 MB, in 448 KB steps: the whole band
# in 64 KB steps (scripts/store_repro.py answercap) takes minutes.
RUNS = [(name, kb, False) for name in ("export", "list", "search") for kb in range(4096, 8192 + 1, 64)]
RUNS += [(name, kb, False) for name in ("history", "logs", "stats", "documents") for kb in range(4096, 4096 + 4 * 64, 64)]
RUNS += [(name, kb, True) for name in ("export", "list", "search", "history", "logs", "stats")
         for kb in range(4096, 24 * 1024 + 1, 448)]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the address space in use is read from /proc")
def test_answers_of_a_large_agent_under_an_address_space_cap(large_agent):
    # Address randomisation off, so that a run repeats as it ran.
    prefix = ["setarch", "-R"] if shutil.which("setarch") else []
    before = file_digests(large_agent)

    def run(job):
        name, kb, cold = job
        out = subprocess.run(prefix + [sys.executable, "-c", CAPPED_ANSWER, large_agent, name, CALLS[name],
                                       str(kb << 10)] + ["cold"] * cold, env=ENV, capture_output=True, text=True,
                             timeout=600)
        label = f"{name} +{kb} KB{' cold' * cold}"
        try:
            tally = json.loads(out.stdout.strip().splitlines()[-1])
        except (IndexError, ValueError):
            return f"{label}: exit {out.returncode} {out.stderr.strip()[-200:]!r}"
        if tally["outcome"] not in ("answered", "MemoryError") or tally["after"] != "same":
            return f"{label}: {tally}"
        return None

    with ThreadPoolExecutor(max_workers=4) as pool:
        bad = [r for r in pool.map(run, RUNS) if r]
    assert bad == []
    assert file_digests(large_agent) == before


# Every object the bindings make is checked for null: nanobind's default
# constructors of containers do not check, nb::str of a C string turns a
# MemoryError into a RuntimeError, and PyDict_GetItemString and nb::hasattr
# take any error for "absent". common.hpp holds the checked forms.
UNCHECKED = re.compile(r"nb::(dict|list|set|tuple)( \w+(, \w+)*;|\(\))|nb::str\(\"|PyDict_GetItemString|nb::hasattr\(")


# The adapters' call(name, ...) takes the GIL itself, so its arguments are
# C++ values it converts once it holds it: an object made before (to_pystr,
# from_json, nb::int_) would be made, and freed, without the GIL.
MADE_BEFORE_THE_GIL = re.compile(r"\bcall\((\"\w+\"|name),[^;]*\b(to_pystr|from_json|nb::int_)\(")


def test_bindings_make_objects_only_through_checked_forms():
    sources = sorted((HERE / "python" / "bindings").rglob("*.[ch]pp"))
    found = [f"{p.relative_to(HERE)}:{n}: {line.strip()}"
             for p in sources for n, line in enumerate(p.read_text(encoding="utf-8").splitlines(), 1)
             if (UNCHECKED.search(line) or MADE_BEFORE_THE_GIL.search(line)) and not line.lstrip().startswith("//")]
    assert found == []
