"""A large agent and the child program of the runs that make its answers
with the address space capped a little above what the process uses (the
out-of-memory tests and scripts/store_repro.py).

The child (run as `python -c CAPPED_ANSWER root call expression extra [cold]`)
opens the store of `root`, makes the answer of `call` once, then again with
RLIMIT_AS at the address space in use plus `extra` bytes, then once more
with the limit lifted. With "cold", the agent's record files are touched
before the capped answer, so that it reads them again under the cap. It
prints one JSON line: "outcome" ("answered", "MemoryError", "wrong answer"
or the other error) and "after" (whether the next call answered as the
first did)."""
import contextlib
import hashlib
import json
import os
import re

from memory_limit import CAP_ADDRESS_SPACE

AGENT = "big"

# The answer-heavy calls, by name: each is the expression the child evaluates
# with `store` and `agent` in scope.
CALLS = {
    "export": "store.export_memories(agent)",
    "list": "store.list_memories(agent, limit=100000)",
    "search": "store.search_memory(agent, 'memory parsing values', top_k=100000)",
    "history": "store.get_history(agent, 1000)",
    "logs": "store.list_logs(agent, limit=100000)",
    "stats": "store.get_agent_stats(agent)",
    "documents": "store.list_documents(agent, limit=100000)",
}

CAPPED_ANSWER = (r"""
import json, os, resource, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
root, name, expression, extra = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
cold = sys.argv[5:] == ["cold"]
store = LocalRecallbase(root, enable_vectors=False)
agent = %r


def answer():
    got = eval(expression)
    if isinstance(got, dict):
        got.pop("exported_at", None)  # the one field that differs between two calls
    return got


expected = answer()
if cold:  # a new stamp (ctime) on each record file: the cached lists are read again
    folder = os.path.join(root, "agents", agent)
    for file_name in os.listdir(folder):
        if file_name.endswith(".json"):
            os.utime(os.path.join(folder, file_name))
""" + CAP_ADDRESS_SPACE + r"""
try:
    got = answer()
except MemoryError:
    got = MemoryError
except Exception as e:
    got = e
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
if got is MemoryError:
    outcome = "MemoryError"
elif isinstance(got, Exception):
    outcome = "%%s: %%s" %% (type(got).__name__, str(got)[:120])
else:
    outcome = "answered" if got == expected else "wrong answer"
got = None
after = "same" if answer() == expected else "different"
print(json.dumps({"outcome": outcome, "after": after}))
""") % AGENT


def metadata(i):
    """Nested metadata of memory i: dicts in lists in dicts, every kind of number."""
    return {
        "source": {"kind": "chat", "turn": i, "weight": i / 7, "tags": ["t%d" % (i % 13), "x", {"deep": [i, -i, 0.5]}]},
        "scores": [i * 0.25, i, 2**70 + i, -(2**63)],
        "flags": {"pinned": i % 2 == 0, "note": None, "path": ["a", "b", {"c": "value %d" % i}]},
    }


def make_agent(root, memories=3000, documents=50, commits=40):
    """The agent of `memories` memories with nested metadata, `documents`
    documents and `commits` commits (each of one added memory) under the store
    of `root`."""
    from velmora_mcp.zonvik.recallbase import LocalRecallbase

    store = LocalRecallbase(root, enable_vectors=False)
    for c in range(commits):
        store.add_memory(AGENT, "memory %d about parsing values" % c, keywords=["parse", "c%d" % c],
                         persons=["Ada"], topic="parsing", metadata=metadata(c))
        store.commit_state(AGENT, "commit %d" % c)
    bundle = {"memories": [{"content": "memory %d about parsing values in module %d" % (i, i % 17),
                            "memory_type": ("episodic", "semantic", "procedural")[i % 3],
                            "keywords": ["parse", "m%d" % i], "persons": ["Ada", "Lin"], "topic": "parsing",
                            "importance": (i % 10) / 10, "metadata": metadata(i)}
                           for i in range(commits, memories)]}
    store.import_memories(AGENT, bundle)
    for d in range(documents):
        store.add_document(AGENT, "notes-%d.md" % d, "notes on parsing values, part %d\n" % d * 40,
                           metadata={"part": d, "refs": [{"line": d, "of": [1, 2.5]}]})
    return store


def file_digests(root, reached_only=False):
    """Every file under root with the SHA-256 of its bytes. With
    `reached_only`, a history's object files that no ref reaches are left
    out: a writing call that raised may leave such an object, as agreed
    (nothing reads it, and a later write of the same id replaces it)."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    if reached_only:
        for history in {os.path.dirname(os.path.dirname(os.path.dirname(path))) for path in out
                        if os.path.basename(os.path.dirname(os.path.dirname(path))) == "objects"}:
            reached = reached_objects(os.path.join(root, history))
            objects = os.path.join(history, "objects") + os.sep
            out = {path: digest for path, digest in out.items()
                   if not path.startswith(objects) or path[len(objects):].replace(os.sep, "") in reached}
    return out


def reached_objects(history):
    """The ids of the objects of the history folder `history` that HEAD and
    the refs reach (a commit's tree and parents, a tree's entries); an
    object that is missing or cannot be read reaches nothing further."""
    refs = [os.path.join(history, "HEAD")]
    for folder, _, names in os.walk(os.path.join(history, "refs")):
        refs += [os.path.join(folder, name) for name in names]
    reached = set()
    for path in refs:
        with contextlib.suppress(OSError), open(path, "rb") as f:
            reached |= _reached_from(history, f.read().decode(errors="replace").strip())
    return reached


# What each object reaches, by (history folder, id), for objects whose every
# reached object could be read: a sweep digests its folder before each run,
# and the history grows by a commit a run. An object rewritten meanwhile
# shows in its own digest all the same.
_REACHED = {}


def _links(history, sha):
    """The ids object `sha` names, or None when it cannot be read."""
    import zlib

    try:
        with open(os.path.join(history, "objects", sha[:2], sha[2:]), "rb") as f:
            data = json.loads(zlib.decompress(f.read()))
    except (OSError, ValueError, zlib.error):
        return None
    if not isinstance(data, dict):
        return []
    ids = [data.get("tree")] + list(data.get("parents") or [])
    ids += [entry.get("sha") for entry in data.get("entries") or [] if isinstance(entry, dict)]
    return [i for i in ids if isinstance(i, str) and re.fullmatch(r"[0-9a-f]{64}", i)]


def _reached_from(history, sha):
    """The ids object `sha` reaches, itself included (none for a value that
    is no object id)."""
    if not re.fullmatch(r"[0-9a-f]{64}", sha):
        return frozenset()
    # Depth first without recursion (a line of history is long): an object's
    # set is made once every object it names has one.
    made, stack = {}, [sha]
    while stack:
        top = stack[-1]
        if (history, top) in _REACHED or top in made:
            stack.pop()
            continue
        links = _links(history, top)
        pending = [i for i in links or [] if (history, i) not in _REACHED and i not in made and i not in stack]
        if pending:
            stack += pending
            continue
        stack.pop()
        sets = [_REACHED.get((history, i)) or made.get(i) or {i} for i in links or []]
        made[top] = frozenset({top}).union(*sets)
        if links is not None and all((history, i) in _REACHED for i in links):
            _REACHED[(history, top)] = made[top]
    return _REACHED.get((history, sha)) or made[sha]


def changed_names(before, after):
    """The paths two file_digests answers differ in, their random parts (a
    temporary name's token, a time) made alike, so that lines of one kind
    read alike."""
    names = {path for path in before.keys() | after.keys() if before.get(path) != after.get(path)}
    alike = {re.sub(r"\.tmp-[0-9a-f]{16}|kept-[0-9T:.-]+|[0-9a-f]{64}|[0-9a-f]{2}(?=/)", "<>", path) for path in names}
    return " ".join(sorted(alike))


def sweep_mode():
    """The allocator a sweep fails and its stride, as the test that runs
    the child sets them: VM_SWEEP_NATIVE=1 for the malloc family,
    VM_SWEEP_STRIDE=k for every k-th n."""
    return {"native": os.environ.get("VM_SWEEP_NATIVE") == "1", "stride": int(os.environ.get("VM_SWEEP_STRIDE", "1"))}


# A run that has not returned after this many seconds hangs: the child
# prints every thread's stack and ends, and its last line names the run.
HANG_SECONDS = 60


def sweep_writes(writes, names, digests, prepare=lambda name: None, kept=None, retry=True, native=False, stride=1):
    """Runs each write of `names` with its n-th allocation failing, for
    every n until the call makes fewer, once alone and once with every
    later one failing too: the interpreter's allocations, or with `native`
    the calling thread's malloc family (the failing allocator preloaded, see
    native_allocs.py); `stride` takes every stride-th n only, from an offset
    of its own for each name. `writes` maps a name to (the arguments of one
    run, made before it; the call; whether its answer names what it
    stored); `digests()` hashes the data folders; `prepare(name)` runs
    before a name's runs. Each call runs once plainly first, so that a file
    or cache made once is there before the runs. Prints one line per run
    before it (so that the last line names a run that ended the process or
    hung), a line "bad ..." for a run that raised anything but MemoryError,
    raised with a file changed (or with the caller's own state changed:
    `kept[name](args)` says it is as it was), or answered with an answer
    that does not name what it stored, and "done <name> <n>" after a name's
    runs. With `retry`, a run that raised is tried again plainly: nothing
    was stored, so that answer must name what it stored, stored once."""
    import faulthandler
    import zlib

    from velmora_mcp._native import _selftest

    for name in names:
        prepare(name)
        args, call, names_stored = writes[name]
        unchanged = (kept or {}).get(name, lambda a: True)
        a = args()
        assert names_stored(call(a), a), name
        for every_after in (False, True):
            n = 1 + zlib.crc32(name.encode()) % stride - stride
            while True:
                n += stride
                a = args()
                before = digests()
                print(name, every_after, n, flush=True)
                faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
                try:
                    got, counted = _selftest.call_failing(n, every_after, lambda: call(a), native)
                except MemoryError:
                    got, counted = MemoryError, n
                except Exception as e:
                    got, counted = e, n
                faulthandler.cancel_dump_traceback_later()
                if got is MemoryError:
                    after = digests()
                    if after != before:
                        print("bad", name, every_after, n, "raised MemoryError with files changed:",
                              changed_names(before, after), flush=True)
                    if not unchanged(a):
                        print("bad", name, every_after, n, "raised MemoryError with the caller's state changed",
                              flush=True)
                    if retry:
                        try:
                            retried = call(a)
                            if not names_stored(retried, a):
                                print("bad", name, every_after, n, "retry answered", repr(retried)[:100], flush=True)
                        except Exception as e:
                            print("bad", name, every_after, n, "retry raised", type(e).__name__, flush=True)
                elif isinstance(got, Exception):
                    print("bad", name, every_after, n, "raised", type(got).__name__, str(got)[:100], flush=True)
                elif not names_stored(got, a):
                    print("bad", name, every_after, n, "answered", repr(got)[:100], flush=True)
                if counted < n:
                    break
        print("done", name, n, flush=True)
