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


def file_digests(root):
    """Every file under root with the SHA-256 of its bytes."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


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


def sweep_writes(writes, names, digests, prepare=lambda name: None, kept=None, retry=True, native=False, stride=1,
                 harmless=lambda path: False):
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
    was stored, so that answer must name what it stored, stored once. A
    file a raise left that was not there before is no change when
    `harmless(path)` says so (a history object that nothing names)."""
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
                    after = {path: digest for path, digest in digests().items()
                             if path in before or not harmless(path)}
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
