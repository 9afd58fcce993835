"""The calls that start threads of their own (a cold load of a large vector
file read in pieces, the contexts of many files, an embedding batch), run
with those threads' allocations failing, and the data they run over.

As a child program (with the failing allocator preloaded):

    helper_allocs.py <url> <root> <call> <runs>

runs <call> with every helper thread's n-th native allocation failing,
alone and from the n-th on, for n over the most allocations one thread made
in a plain run, every n when <runs> is 0, else about <runs> values of n
spread over that span. Each run starts cold: the files the call reads are
stamped anew, so the call reads them again on its threads. It prints one
line per run before it (so that the last line names a run that ended the
process), "bad ..." for a run that raised anything but MemoryError, answered
an empty search, or stored something while raising, and "done <call> <n>"."""
import ctypes
import json
import os
import sys

from embed_service import dense_text

AGENT = "big"
CODE_AGENT = "w"
VECTOR_SIZE = 768
# A vector file is read in pieces of 8 MiB and more: ~12 KB of JSON a vector.
MEMORIES = 1500
# The contexts of 512 files and more are read on several threads.
CODE_FILES = 520


def unit_vectors(count, seed):
    """Dense unit vectors as a real model gives them."""
    return [dense_text("%d %d" % (seed, i), VECTOR_SIZE) for i in range(count)]


def make_memories(root):
    """Agent AGENT of MEMORIES memories, each with a stored vector."""
    from velmora_mcp.zonvik.recallbase import LocalRecallbase

    store = LocalRecallbase(root, enable_vectors=False)
    store.import_memories(AGENT, {"memories": [{"content": "memory %d about deploys on friday" % i}
                                               for i in range(MEMORIES)]})
    ids = [m["id"] for m in store.list_memories(AGENT, limit=MEMORIES)]
    path = os.path.join(root, "agents", AGENT, "vectors.json")
    with open(path, "w") as f:
        json.dump(dict(zip(ids, unit_vectors(len(ids), 1))), f)


def make_code(root, repo):
    """Agent CODE_AGENT with CODE_FILES indexed files, its vector file made
    large by vectors of 768 numbers (written whole after the indexing)."""
    from velmora_mcp.zonvik_coding.codedesk import Codedesk

    os.makedirs(repo, exist_ok=True)
    desk = Codedesk(root)
    for i in range(CODE_FILES):
        path = os.path.join(repo, "m%d.py" % i)
        with open(path, "w") as f:
            f.write("def deploy_%d():\n    return %d\n\n\ndef check_%d(x):\n    return deploy_%d() + x\n" % (i, i, i, i))
        desk.index_file(CODE_AGENT, path)
    path = os.path.join(root, "agents", CODE_AGENT, "vectors.json")
    with open(path) as f:
        ids = list(json.load(f))
    with open(path, "w") as f:
        json.dump(dict(zip(ids, unit_vectors(len(ids), 2))), f)


def call_failing(n, every_after, fn):
    """fn() with every other thread's n-th allocation failing (every one from
    the n-th on when `every_after`): (fn's answer, the most allocations one
    thread counted). What fn raises is raised once the allocator is disarmed."""
    preloaded = ctypes.CDLL(None)
    preloaded.vm_failing_malloc_disarm_helpers.restype = ctypes.c_ulong
    preloaded.vm_failing_malloc_arm_helpers(ctypes.c_ulong(n), ctypes.c_int(every_after))
    try:
        got = fn()
    finally:
        counted = preloaded.vm_failing_malloc_disarm_helpers()
    return got, counted


def restamp(*paths):
    """New modification times, so that the next call reads these again."""
    for path in paths:
        stamp = os.stat(path).st_mtime_ns + 1_000_000_000
        os.utime(path, ns=(stamp, stamp))


def main():
    url, root, name, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    os.environ["REMOTE_EMBEDDING_URL"] = url
    from velmora_mcp.zonvik.embedbank import LocalEmbedbank
    from velmora_mcp.zonvik.recallbase import LocalRecallbase
    from velmora_mcp.zonvik_coding.codedesk import Codedesk

    memory_root, code_root = os.path.join(root, "memory"), os.path.join(root, "code")
    repo = os.path.join(root, "repo")
    vectors = os.path.join(memory_root, "agents", AGENT, "vectors.json")
    code_vectors = os.path.join(code_root, "agents", CODE_AGENT, "vectors.json")
    contexts = os.path.join(code_root, "agents", CODE_AGENT, "file_contexts")
    store = LocalRecallbase(memory_root)
    bank = LocalEmbedbank(memory_root)
    plain = LocalRecallbase(memory_root, enable_vectors=False)
    edited = [0]

    def memories():
        return len(plain.list_memories(AGENT, limit=10 ** 6))

    def without_vectors():
        # Memories the batch must embed, on its workers.
        for i in range(12):
            plain.add_memory(AGENT, "unembedded memory %d of run" % i)

    def edit_source():
        edited[0] += 1
        with open(os.path.join(repo, "m0.py"), "w") as f:
            f.write("def deploy_0():\n    return %d\n" % edited[0] + "".join(
                "\n\ndef more_%d():\n    return %d\n" % (k, k) for k in range(12)))

    # name: (call, what it reads cold, set-up before each run, kind)
    calls = {
        "semantic_search_memory": (lambda: store.semantic_search_memory(AGENT, "deploys on friday", 5),
                                   [vectors], None, "search"),
        "hybrid_search_memory": (lambda: store.hybrid_search_memory(AGENT, "deploys on friday", 5),
                                 [vectors], None, "search"),
        "LocalEmbedbank.semantic_search": (
            lambda: bank.semantic_search(AGENT, "deploys on friday", plain.list_memories(AGENT, limit=50), 5),
            [vectors], None, "search"),
        "add_memory": (lambda: store.add_memory(AGENT, "deploys moved to thursday"), [vectors], None, "add"),
        "ensure_memory_vectors": (lambda: store.ensure_memory_vectors(AGENT), [vectors], without_vectors, "count"),
        "index_file": (lambda: Codedesk(code_root).index_file(CODE_AGENT, os.path.join(repo, "m0.py")),
                       [code_vectors, contexts], edit_source, "index"),
        "search_codebase": (lambda: Codedesk(code_root).search_codebase(CODE_AGENT, "deploy check", top_k=3),
                            [code_vectors, contexts], None, "code search"),
    }
    call, cold, before, kind = calls[name]

    def run(n, every_after):
        if before:
            before()
        restamp(*cold)
        count = memories()
        try:
            got, counted = call_failing(n, every_after, call)
        except MemoryError:
            if kind == "add" and memories() != count:
                print("bad", name, every_after, n, "raised with the memory stored", flush=True)
            return MemoryError, n
        except Exception as e:
            print("bad", name, every_after, n, "raised", type(e).__name__, str(e)[:100], flush=True)
            return None, n
        if kind == "search" and not got:
            print("bad", name, every_after, n, "answered an empty search", flush=True)
        if kind == "code search" and not got.get("results"):
            print("bad", name, every_after, n, "answered an empty search", got, flush=True)
        if kind == "index" and got.get("status") != "stored":
            print("bad", name, every_after, n, "answered", str(got)[:200], flush=True)
        return got, counted

    _, most = run(1 << 40, False)  # a plain run: how many allocations its busiest thread made
    print("most", name, most, flush=True)
    if most < 10:
        print("bad", name, "started no thread that allocates", flush=True)
    stride = 1 if runs == 0 else max(1, most // runs)
    for every_after in (False, True):
        n = 1
        while n <= most:
            print(name, every_after, n, flush=True)
            run(n, every_after)
            n += stride
    print("done", name, most, flush=True)


if __name__ == "__main__":
    main()
