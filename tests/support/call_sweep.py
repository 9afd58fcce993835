"""The calls of both sides over one data folder, each run in a child process
over a copy of a template, and what a reader then sees in the folder: the
ground of the failed-step sweeps (scripts/store_repro.py and the tests).

A child runs one call between the marks of strace_steps, prints its status
and answer, copies the data folder as the call left it to <data>-state, then
makes the next calls in the same process (add_memory, create_checkpoint,
list_memories, and index_file on the code side) and says how they went."""
import json
import os
import re
import shutil
import sys

import strace_steps

HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CHILD = strace_steps.MARKS + r"""
import json, os, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.blobvault import Blobvault, MemoryDAG
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.sessiondesk import Sessiondesk
from velmora_mcp.zonvik_coding import codeembeds
from velmora_mcp.zonvik_coding.codedesk import Codedesk
name, root = sys.argv[1], sys.argv[2]
store = LocalRecallbase(root, enable_vectors=False)
history = Blobvault(root + "/.zonvik")
head = history.get_agent_head("a")
parent = history.get_commit(head).parents[0]
first_memory = store._load_agent_data("a", "memories")[0]["id"]
first_document = store._load_agent_data("a", "documents")[0]["id"]
repo = os.path.join(os.path.dirname(root), "repo")
CHUNKS = [{"name": "g%d" % j, "type": "function", "content": "def g%d(x):\n    return x + %d\n" % (j, j)}
          for j in range(2)]
if name in ("commit_state", "create_checkpoint"):
    for i in range(2):
        store.add_memory("a", "staged %d" % i)
dag = MemoryDAG(root + "/.zonvik")
dag.set_agent("a")
desk = Sessiondesk(root) if name.startswith("session") else None
code = Codedesk(root) if name in ("index_file", "delta_update", "remove_index") else None
bank = LocalEmbedbank(root) if name == "memory_vector" else None
cvec = codeembeds.Codeembeds(root) if name == "code_vector" else None
if desk and name != "session_start":
    desk.session_start("a", auto_pull_context=False)
OPS = {
    "add_memory": lambda: store.add_memory("a", "new memory", keywords=["new"]),
    "delete_memory": lambda: store.delete_memory("a", first_memory),
    "update_memory": lambda: store.update_memory("a", first_memory, {"content": "changed"}),
    "add_document": lambda: store.add_document("a", "new.txt", "new document"),
    "delete_document": lambda: store.delete_document("a", first_document),
    "commit_state": lambda: store.commit_state("a", "next"),
    "create_checkpoint": lambda: store.create_checkpoint("a", "next"),
    "rollback": lambda: store.rollback("a", parent),
    "branch": lambda: dag.branch("feature", parent),
    "tag": lambda: dag.tag("v2", head),
    "import_replace": lambda: store.import_memories("a", {"memories": [{"content": "imported %d" % i} for i in range(5)],
                                                          "documents": [{"filename": "i.txt", "content": "imp"}]},
                                                    "replace"),
    "delete_agent": lambda: store.delete_agent("a"),
    "session_start": lambda: desk.session_start("a", auto_pull_context=False),
    "session_add_memory": lambda: desk.add_memory("a", [{"lossless_restatement": "fact %d" % i} for i in range(4)]),
    "session_auto_remember": lambda: desk.auto_remember("a", "My name is Ana. I prefer tea. I like Rust."),
    "session_checkpoint": lambda: desk.conversation_checkpoint("a", "summary", ["point"]),
    "session_end": lambda: desk.session_end("a", "the end"),
    "memory_vector": lambda: bank.add_vector("a", "v-new", "a new vector text"),
    "code_vector": lambda: cvec.add_vector("a", "c-new", "def new(): pass"),
    "index_file": lambda: code.index_file("a", os.path.join(repo, "new.py"), chunks=CHUNKS),
    "delta_update": lambda: code.delta_update("a", os.path.join(repo, "m0.py")),
    "remove_index": lambda: code.remove_index("a", os.path.join(repo, "m1.py")),
    "count_memories": lambda: store.count_memories("a"),
    "list_memories": lambda: store.list_memories("a", limit=50),
    "search_memory": lambda: store.search_memory("a", "old memory"),
    "list_documents": lambda: store.list_documents("a"),
    "get_history": lambda: store.get_history("a", 20),
}
if os.environ.get("SWEEP_STOP"):
    sys.exit()  # the state the call starts from
answer = None
begin()
try:
    answer = OPS[name]()
    status = "answered"
except BaseException as e:
    status = "raised " + type(e).__name__
end()
import shutil
shutil.copytree(root, root + "-state", symlinks=True)  # the state the call left, for the parent
# The next calls in the same process.
try:
    store.add_memory("a", "after")
    store.create_checkpoint("a", "after")
    store.list_memories("a")
    if code:
        code.index_file("a", os.path.join(repo, "after.py"), chunks=CHUNKS)
    nxt = "ok"
except BaseException as e:
    nxt = type(e).__name__ + ": " + str(e)[:80]
print(json.dumps({"status": status, "answer": answer, "next": nxt}, default=repr))
"""

WRITING_CALLS = ["add_memory", "delete_memory", "update_memory", "add_document", "delete_document", "commit_state",
                 "create_checkpoint", "rollback", "branch", "tag", "import_replace", "delete_agent", "session_start",
                 "session_add_memory", "session_auto_remember", "session_checkpoint", "session_end", "memory_vector"]
CODE_CALLS = ["code_vector", "index_file", "delta_update", "remove_index"]
READING_CALLS = ["count_memories", "list_memories", "search_memory", "list_documents", "get_history"]

_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
_HEX = re.compile(r"^[0-9a-f]{40,64}$")
_TIME = re.compile(r"^\d{4}-\d\d-\d\dT|\d{8}_\d{6}|_\d{6}$")


def norm(v):
    """A stored value or an answer with its ids, hashes and times left out,
    so two runs of one call compare equal."""
    if isinstance(v, str):
        return "<id>" if _UUID.match(v) or _HEX.match(v) else "<time>" if _TIME.search(v) else v
    if isinstance(v, float):
        return round(v, 6)
    if isinstance(v, list):
        return [norm(x) for x in v]
    if isinstance(v, dict):
        return sorted((norm(k), repr(norm(x))) for k, x in v.items() if not k.endswith("_at") and k != "timestamp")
    return v


def state(base):
    """What a reader sees in the data folder (history objects aside, ids and
    times left out; the activity log apart, as a list), and the files that
    fail to load."""
    from velmora_mcp.zonvik.blobvault import Blobvault
    seen, unloadable = {}, []
    history = Blobvault(os.path.join(base, ".zonvik"))
    for folder, dirs, files in os.walk(base):
        rel_folder = os.path.relpath(folder, base)
        if ".tmp-" in rel_folder or rel_folder.startswith(os.path.join(".zonvik", "objects")):
            continue
        dirs.sort()
        for name in sorted(files):
            rel = os.path.join(rel_folder, name)
            path = os.path.join(folder, name)
            if name.startswith(".tmp-"):
                continue
            if ".corrupt" in name:
                unloadable.append(rel)
                continue
            with open(path, "rb") as f:
                data = f.read()
            if rel_folder.startswith(os.path.join(".zonvik", "refs")) or name == "HEAD":
                text = data.decode().strip()
                commit = history.get_commit(text) if _HEX.match(text) else None
                if commit is None and not text.startswith("ref: "):
                    unloadable.append(rel)
                tree = commit and history.get_tree(commit.tree_sha)
                seen[rel] = (commit.message, sorted(e.name for e in tree.entries)) if tree else text
                continue
            try:
                seen[rel] = norm(json.loads(data))
            except ValueError:
                unloadable.append(rel)
    agents = os.path.join(base, "agents")
    seen["listed"] = sorted(n for n in os.listdir(agents) if not n.startswith(".")) if os.path.isdir(agents) else []
    return seen, unloadable


def template(root, embedding_url, code=True):
    """Agent "a" with 3 memories, each committed, a document, a checkpoint
    and a memory vector; with `code`, also a code vector and 3 indexed files
    (one edited since, for delta_update). Returns the folder to copy."""
    from velmora_mcp.zonvik.embedbank import LocalEmbedbank
    from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
    client = RemoteEmbeddingClient(api_url=embedding_url, timeout=30)
    from velmora_mcp.zonvik.recallbase import LocalRecallbase
    base = os.path.join(root, "template", "data")
    repo = os.path.join(root, "template", "repo")
    os.makedirs(repo)
    store = LocalRecallbase(base, enable_vectors=False)
    for i in range(3):
        store.add_memory("a", f"old memory {i}", keywords=["old"])
        store.commit_state("a", f"commit {i}")
    store.add_document("a", "old.txt", "old document")
    # A new object's id never adds a folder (and its flush) to one run and
    # not another: the n-th call of a kind is the same step in every run.
    strace_steps.make_object_folders(os.path.join(base, ".zonvik"))
    store.create_checkpoint("a", "old")
    LocalEmbedbank(base, embedding_client=client).add_vector("a", "v-old", "an old vector")
    if code:
        from velmora_mcp.zonvik_coding import codeembeds
        from velmora_mcp.zonvik_coding.codedesk import Codedesk
        codeembeds.Codeembeds(base, embedding_client=client).add_vector("a", "c-old", "def old(): pass")
        desk = Codedesk(base)
        for i in range(3):
            path = os.path.join(repo, f"m{i}.py")
            with open(path, "w") as f:
                f.write(f"def f{i}(x):\n    return x * {i}\n")
            desk.index_file("a", path)
        with open(os.path.join(repo, "m0.py"), "a") as f:
            f.write("\ndef h(y):\n    return y\n")  # a change for delta_update
    for name in ("new.py", "after.py"):
        with open(os.path.join(repo, name), "w") as f:
            f.write("def g0(x):\n    return x\n")
    return os.path.dirname(base)


def run_call(template_dir, work, call, env, inject=None, stop=False, trace=None):
    """One run of `call` over a copy of the template at `work`. `inject` one
    strace tampering (only that syscall traced), else `trace` the syscalls
    logged; `stop`: only up to the call. Returns (the child's answer, None
    when it printed none, the data folder as the call left it, the log: of
    a run that injects, the line of the failed call)."""
    shutil.copytree(template_dir, work)
    base = os.path.join(work, "data")
    if stop:
        env = dict(env, SWEEP_STOP="1")
    if inject:
        trace = inject.split(":")[0]
    out, log = strace_steps.run([sys.executable, "-c", CHILD, call, base], trace=trace, inject=inject, env=env,
                                cwd=work)
    if inject:
        log = strace_steps.injected(log)
    try:
        answer = json.loads(out.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        answer = None
    # The child's copy, made before its next calls (a child that died during
    # the copy left its folder as the state).
    left = base + "-state" if answer and os.path.isdir(base + "-state") else base
    return answer, left, log


def child_env(embedding_url):
    return dict(os.environ, PYTHONPATH=os.environ.get("PYTHONPATH") or os.path.join(HERE, "python"),
                REMOTE_EMBEDDING_URL=embedding_url)


def stat_sweep(root, calls, env, limit=40, workers=None):
    """Fails each stat-family call (strace_steps.STAT_CALLS) that each of
    `calls` makes, up to the `limit`-th of each kind, with EIO, one per run,
    the runs side by side. Counts, over all runs: answers given with the
    folder not as the call leaves it, or differing from the answer of a run
    without the failure (a file lost or changed, an answer read from an
    empty file); raises with part of the change; activity-log entries lost;
    unloadable files; next calls in the same process failing; children that
    printed nothing. Returns (counts, examples, runs per call)."""
    template_dir = template(root, env["REMOTE_EMBEDDING_URL"], code=any(c in CODE_CALLS for c in calls))
    jobs, plain = [], {}
    for call in calls:
        _, left, _ = run_call(template_dir, os.path.join(root, call + "-stop"), call, env, stop=True)
        before, _ = state(left)
        answer, left, log = run_call(template_dir, os.path.join(root, call + "-dry"), call, env,
                                     trace=",".join(strace_steps.STAT_CALLS))
        assert answer and answer["status"] == "answered", (call, answer)
        after, _ = state(left)
        plain[call] = (before, after, norm(answer["answer"]))
        steps = strace_steps.steps_between_marks(log, strace_steps.STAT_CALLS, limit=limit)
        jobs += [(call, step) for step in steps]

    def one(job):
        call, step = job
        work = os.path.join(root, "%s-%s-%d" % (call, step[0], step[1]))
        try:
            answer, left, made = run_call(template_dir, work, call, env, inject=strace_steps.fault(step))
            return answer, state(left), made
        finally:
            shutil.rmtree(work, ignore_errors=True)

    counts = dict.fromkeys(["runs", "answered-wrong", "raised-part", "log-lost", "unloadable", "next-failed",
                            "no-answer"], 0)
    examples, per_call = [], dict.fromkeys(calls, 0)
    for (call, step), (answer, (seen, bad), made) in zip(jobs, strace_steps.in_parallel(one, jobs, workers)):
        before, after, plain_answer = plain[call]
        label = "%s %s#%d" % (call, step[0], step[1])
        per_call[call] += 1
        counts["runs"] += 1
        if bad:
            counts["unloadable"] += 1
            examples.append("%s: unloadable %s" % (label, bad[:2]))
        if answer is None:
            counts["no-answer"] += 1
            examples.append("%s: no answer" % label)
            continue
        if any(k in after and seen.get(k, [])[:len(v)] != v for k, v in before.items() if k.endswith("logs.json")):
            counts["log-lost"] += 1
            examples.append("%s: %s, log entries lost" % (label, answer["status"]))
        # A vector store's add answers None for a failure it logs.
        failed = answer["status"] != "answered" or (call == "memory_vector" and answer["answer"] is None)
        if not failed:
            wrong = _differing(seen, after, before, after, call)
            if wrong or norm(answer["answer"]) != plain_answer:
                counts["answered-wrong"] += 1
                examples.append("%s: answered %s, files %s" % (label, str(answer["answer"])[:60], wrong))
        elif _differing(seen, before, before, after, call):
            counts["raised-part"] += 1
            examples.append("%s: %s with part of the change %s" % (label, answer["status"],
                                                                   _differing(seen, before, before, after, call)))
        if answer["next"] != "ok":
            counts["next-failed"] += 1
            examples.append("%s: next call %s" % (label, answer["next"]))
    return counts, examples, per_call


def _differing(seen, want, before, after, call):
    """The files of `seen` that are not as in `want` (the folder before or
    after the call), the activity logs aside. The memory vector file, which
    a memory call fills after its records in a step whose failure is logged,
    may hold any part of what the call adds (not so for the vector store's
    own add)."""
    def items(v):
        return set(map(repr, v)) if isinstance(v, list) else {repr(v)} if v is not None else set()

    def between(k):
        old, new, now = items(before.get(k)), items(after.get(k)), items(seen.get(k))
        return old & new <= now <= old | new

    return sorted(k.split(os.sep)[-1] for k in set(seen) | set(want)
                  if not k.endswith("logs.json") and seen.get(k) != want.get(k)
                  and not (k.endswith("vectors.json") and call != "memory_vector" and between(k)))


def tell(counts, examples, per_call):
    """The sweep's counts as one report."""
    return (", ".join("%d %s" % (v, k) for k, v in counts.items()) + " over %d calls" % len(per_call)
            + "".join("\n      " + e for e in examples[:int(os.environ.get("SWEEP_EXAMPLES", "12"))]))

