#!/usr/bin/env python3
"""Mutation fuzzing of every file form the system parses and of every answer
form of the embedding service.

Run as a child process (one per form) by tests/python/test_fuzz_forms.py:

    fuzz_forms.py FORM SEED COUNT WORKDIR

For each of COUNT inputs, derived deterministically from SEED, it places a
mutated file (or service answer) where the system reads it, drives the
operations that read it, and notes what each raised. Before each input the
input is written to WORKDIR/current.bin, so a crash leaves the input that
caused it. The last stdout line is a JSON summary:
{"inputs": n, "raised": {kind: count}, "unexpected": [[index, kind, text], ...]}.

Expected kinds are the ones a stored file or an answer of the wrong shape
may raise: ValueError (JSONDecodeError, UnicodeDecodeError), TypeError,
KeyError, AttributeError, OSError, RecursionError and zlib.error. Anything
else, or any message holding a library's internal text, is unexpected.
"""
import hashlib
import http.server
import json
import os
import random
import shutil
import sys
import threading
import zlib

# A record of the wrong shape inside a well-formed file raises what Python's
# own operation on that value raises (AttributeError for "'list' object has
# no attribute 'lower'"), as the tools do for a caller's record of that shape.
EXPECTED = (ValueError, TypeError, KeyError, AttributeError, OSError, RecursionError, zlib.error)
LIBRARY_TEXT = ("[json.exception", "nlohmann", "basic_string", "std::", "vector::")
AGENT = "ag"

# Fragments worth splicing into JSON text.
TOKENS = [b"{", b"}", b"[", b"]", b'"', b":", b",", b"null", b"true", b"1e999", b"-0", b"NaN", b"-Infinity",
          b"18446744073709551616", b"\\u0000", b"\\ud800", b"\xff", b"\xc3", b"\x00", b"\n", b" ", b'"hash_id"',
          b'"name"', b'"module"', b'"chunks"', b'"files"', b'"context"', b'"tree"', b'"entries"', b'"data"',
          b"[" * 64, b"{}" * 8, b"\xe2\x80\xa8"]


def random_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 3 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.choice([0, -1, 1, 2 ** 63, -(2 ** 63) - 1, 2 ** 70])
    if kind == 3:
        return rng.choice([0.5, -1e308, 1e-320, float("nan"), float("inf")])
    if kind == 4:
        return rng.choice(["", "x", "a" * 300, "\u0000", "\u2028", "é", "../../etc", "a" * 64])
    if kind == 5:
        return rng.choice([[], {}])
    if kind == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(3))]
    if kind == 7:
        return {rng.choice(["name", "hash_id", "module", "x", ""]): random_value(rng, depth + 1)
                for _ in range(rng.randrange(3))}
    deep = []
    for _ in range(rng.choice([100, 2000, 12000])):
        deep = [deep]
    return deep


def nodes(doc, path=()):
    yield path, doc
    if isinstance(doc, dict):
        for k, v in doc.items():
            yield from nodes(v, path + (k,))
    elif isinstance(doc, list):
        for i, v in enumerate(doc):
            yield from nodes(v, path + (i,))


def mutate_json(rng, doc):
    """Replaces, removes or adds one value somewhere in the document."""
    doc = json.loads(json.dumps(doc))
    path, node = rng.choice(list(nodes(doc)))
    if not path:
        return random_value(rng)
    parent = doc
    for step in path[:-1]:
        parent = parent[step]
    action = rng.randrange(3)
    if action == 0:
        parent[path[-1]] = random_value(rng)
    elif action == 1:
        del parent[path[-1]]
    elif isinstance(node, dict):
        node[rng.choice(["name", "hash_id", "module", "order", "x"])] = random_value(rng)
    elif isinstance(node, list):
        node.append(random_value(rng))
    else:
        parent[path[-1]] = [node]
    return doc


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randrange(1, 4)):
        action = rng.randrange(5)
        pos = rng.randrange(len(data) + 1)
        if action == 0 and data:
            data[min(pos, len(data) - 1)] = rng.randrange(256)
        elif action == 1:
            del data[pos:pos + rng.randrange(1, 16)]
        elif action == 2:
            data[pos:pos] = rng.choice(TOKENS)
        elif action == 3:
            end = pos + rng.randrange(1, 32)
            data[pos:pos] = data[pos:end]
        else:
            del data[pos:]
    return bytes(data)


def mutated(rng, seeds):
    """One input: a seed document mutated as JSON, as bytes, or both."""
    seed = rng.choice(seeds)
    choice = rng.randrange(3)
    if choice == 0:
        return json.dumps(mutate_json(rng, seed)).encode()
    text = json.dumps(seed).encode()
    if choice == 1:
        return mutate_bytes(rng, text)
    return mutate_bytes(rng, json.dumps(mutate_json(rng, seed)).encode())


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def clear_aside(folder):
    for name in os.listdir(folder):
        if ".corrupt-" in name:
            os.unlink(os.path.join(folder, name))


# ---- The forms: each gives (seeds, place(data), operations) ----

def code_vectors(work):
    from velmora_mcp.zonvik_coding import Codeembeds

    root = os.path.join(work, "code")
    Codeembeds(root).add_vector_raw(AGENT, "h1", [0.25, -1.0, 3])
    path = Codeembeds(root)._get_vectors_path(AGENT)
    seeds = [json.load(open(path)), {"h1": [1.0, 2.0], "h2": []}, {"h": [1, 2.5e-5, -3]}]

    def place(data):
        write(str(path), data)
        clear_aside(os.path.dirname(str(path)))

    def run():
        e = Codeembeds(root)
        yield lambda: e._load_vectors(AGENT)
        yield lambda: e.get_vector(AGENT, "h1")
        yield lambda: e.get_vectors_batch(AGENT, ["h1", "h2"])
        yield lambda: e.get_stats(AGENT)
        yield lambda: e.add_vector_raw(AGENT, "h3", [0.5])
        yield lambda: Codeembeds(root)._load_vectors(AGENT)
    return seeds, place, run


def embedding_cache(work):
    from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient

    folder = os.path.join(work, "cache")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "embedding_cache.json")
    seeds = [{hashlib.sha256(b"t%d" % i).hexdigest()[:16]: [0.5, -0.25, 1.0] for i in range(3)},
             {"abc": [1, 2, 3]}]

    def place(data):
        write(path, data)
        clear_aside(folder)

    def run():
        box = []
        yield lambda: box.append(RemoteEmbeddingClient(api_url=DEAD_URL, cache_path=folder))
        if box:
            c = box[0]
            yield lambda: len(c._cache)
            yield lambda: c.embed("t0")
            yield lambda: c.save_cache()
    return seeds, place, run


def desk_over(work):
    from velmora_mcp.zonvik_coding import Codedesk

    return Codedesk(os.path.join(work, "desk"))


def context_files(work):
    os.chdir(work)
    write(os.path.join(work, "m.py"), b"import os\nfrom pkg import mod\n\ndef f(a):\n    return g(a)\n")
    write(os.path.join(work, "g.py"), b"import m\n\ndef g(x):\n    return m.f(x)\n")
    desk = desk_over(work)
    desk.index_file(AGENT, "m.py")
    desk.index_file(AGENT, "g.py")
    folder = os.path.join(work, "desk", "agents", AGENT, "file_contexts")
    files = sorted(os.path.join(folder, n) for n in os.listdir(folder))
    seeds = [json.load(open(f)) for f in files]
    originals = [open(f, "rb").read() for f in files]

    def place(data):
        for f, original in zip(files, originals):
            write(f, original)
        clear_aside(folder)
        write(files[0], data)

    def run():
        d = desk_over(work)
        yield lambda: d.store._load_agent_data(AGENT, "file_contexts")
        yield lambda: d.dependency_graph(AGENT, ["m.py", "g.py"], 2)
        yield lambda: d.circular_dependency_check(AGENT)
        yield lambda: d.usage_analysis(AGENT, "m.py")
        yield lambda: d.list_directory(AGENT, "")
        yield lambda: d.list_directory(AGENT, "python")
        yield lambda: d.list_indexed_files(AGENT)
        yield lambda: d.get_token_savings(AGENT)
        yield lambda: d.cache_stats(AGENT)
        yield lambda: d.usage_report(AGENT)
        yield lambda: d.store.retrieve_file_context(AGENT, "m.py")
        yield lambda: d.search_codebase(AGENT, "f", trace_calls=True, group_by="semantic_purpose")
        yield lambda: d.invalidate_cache(AGENT, None, "stale")
    return seeds, place, run


def snapshots(work):
    os.chdir(work)
    write(os.path.join(work, "m.py"), b"def f():\n    return 1\n\nclass K:\n    pass\n")
    desk = desk_over(work)
    desk.index_file(AGENT, "m.py")
    sha_a = desk.create_snapshot(AGENT, "a")["sha"]
    desk.index_file(AGENT, "n.py", [{"name": "n", "content": "n = 1"}])
    sha_b = desk.create_snapshot(AGENT, "b")["sha"]
    path = os.path.join(work, "desk", "snapshots", AGENT, sha_a + ".json")
    seeds = [json.load(open(path))]

    def place(data):
        write(path, data)

    def run():
        d = desk_over(work)
        yield lambda: d.compare_snapshots(AGENT, sha_a, sha_b)
        yield lambda: d.compare_snapshots(AGENT, sha_b, sha_a)
    return seeds, place, run


def history_objects(work):
    from velmora_mcp.zonvik import MemoryDAG

    root = os.path.join(work, "dag")
    dag = MemoryDAG(root)
    dag.set_agent(AGENT)
    dag.add("first memory", keywords=["k"], metadata={"m": [1, {"x": None}]})
    dag.add("second memory", memory_type="semantic")
    head = dag.commit("one")
    dag.add("third memory")
    dag.commit("two")
    objects = {}
    for d, _, names in os.walk(os.path.join(root, "objects")):
        for n in names:
            objects[os.path.join(d, n)] = open(os.path.join(d, n), "rb").read()
    seeds = [json.loads(zlib.decompress(v)) for v in objects.values()]
    paths = sorted(objects)
    box = {}

    def place(data):
        for p, v in objects.items():
            write(p, v)
        rng = box["rng"]
        target = rng.choice(paths)
        # Mostly well-compressed mutated JSON; sometimes damaged compression.
        blob = zlib.compress(data)
        if rng.randrange(4) == 0:
            blob = mutate_bytes(rng, blob)
        write(target, blob)
        box["sha"] = os.path.basename(os.path.dirname(target)) + os.path.basename(target)

    def run():
        d = MemoryDAG(root)
        d.set_agent(AGENT)
        sha = box["sha"]
        yield lambda: d.store.read_object(sha)
        yield lambda: d.store.get_blob(sha)
        yield lambda: d.store.get_tree(sha)
        yield lambda: d.store.get_commit(sha)
        yield lambda: d.log(10)
        yield lambda: d.show(sha)
        yield lambda: d.show(head)
        yield lambda: d.diff(head, sha)
        yield lambda: d.search("memory")
        yield lambda: d.export_state()
        yield lambda: d.checkout(sha)
    return seeds, place, run, box


def memory_records(work):
    from velmora_mcp.zonvik import LocalRecallbase

    root = os.path.join(work, "rb")
    rb = LocalRecallbase(root, False)
    mid = rb.add_memory(AGENT, "likes tea", keywords=["tea"], persons=["Ann"], metadata={"m": 1})
    rb.add_memory(AGENT, "works on parser", memory_type="semantic", importance=0.9)
    rb.add_document(AGENT, "notes", "some text")
    rb.create_checkpoint(AGENT, "cp", "manual", "d", {"state": [1]})
    folder = os.path.join(root, "agents", AGENT)
    files = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".json"))
    files.append(os.path.join(root, "config.json"))
    originals = {f: open(f, "rb").read() for f in files}
    seeds = [json.loads(v) for v in originals.values()]
    box = {}

    def place(data):
        for f, v in originals.items():
            write(f, v)
        clear_aside(folder)
        clear_aside(root)
        write(box["rng"].choice(files), data)

    def run():
        r = LocalRecallbase(root, False)
        yield lambda: r.list_memories(AGENT)
        yield lambda: r.get_memory_by_id(AGENT, mid)
        yield lambda: r.search_memory(AGENT, "tea")
        yield lambda: r.count_memories(AGENT)
        yield lambda: r.list_documents(AGENT)
        yield lambda: r.list_checkpoints(AGENT)
        yield lambda: r.list_logs(AGENT)
        yield lambda: r.get_agent_stats(AGENT)
        yield lambda: r.export_memories(AGENT)
        yield lambda: r.list_agents()
        yield lambda: r.update_memory(AGENT, mid, {"content": "likes green tea"})
        yield lambda: r.add_memory(AGENT, "one more")
    return seeds, place, run, box


REF_TOKENS = [b"", b"\n", b"a" * 64, b"A" * 64, b"g" * 64, b"../" * 5, b"\x00", b"\xff", b" ", b"ref: refs/heads/main",
              b"0" * 63, b"0" * 65, b"a" * 5000]


def history_refs(work):
    from velmora_mcp.zonvik import MemoryDAG

    root = os.path.join(work, "dag")
    dag = MemoryDAG(root)
    dag.set_agent(AGENT)
    dag.add("memory")
    sha = dag.commit("one")
    dag.branch("side")
    dag.tag("v1")
    refs = {}
    for d, _, names in os.walk(root):
        if "objects" in d:
            continue
        for n in names:
            refs[os.path.join(d, n)] = open(os.path.join(d, n), "rb").read()
    paths = sorted(refs)
    box = {}

    def place(data):
        for p, v in refs.items():
            write(p, v)
        write(box["rng"].choice(paths), data)

    def run():
        d = MemoryDAG(root)
        d.set_agent(AGENT)
        yield lambda: d.store.get_head()
        yield lambda: d.store.get_branch("side")
        yield lambda: d.store.get_tag("v1")
        yield lambda: d.store.get_agent_head(AGENT)
        yield lambda: d.store.list_agent_refs()
        yield lambda: d.list_branches()
        yield lambda: d.list_tags()
        yield lambda: d.log(5)
        yield lambda: d.checkout_branch("side")
        yield lambda: d.add("more") or d.commit("two")

    def inputs(rng):
        data = bytearray(sha.encode() if rng.randrange(2) else b"refs/heads/main")
        for _ in range(rng.randrange(1, 3)):
            pos = rng.randrange(len(data) + 1)
            if rng.randrange(2):
                data[pos:pos] = rng.choice(REF_TOKENS)
            else:
                del data[pos:pos + rng.randrange(1, 70)]
        return bytes(data)
    return None, place, run, box, inputs


# ---- Service answers: a loopback server that answers what the input says ----

DEAD_URL = "http://127.0.0.1:9/embed"


class Answers(http.server.BaseHTTPRequestHandler):
    # One answer per connection: nothing waits on an idle connection.
    protocol_version = "HTTP/1.0"
    queue = {}

    def log_message(self, *args):
        pass

    def _answer(self, key):
        body = self.queue.get(key, b"")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream" if key == "get" else "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self._answer("post")

    def do_GET(self):
        self._answer("get")


def answer_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answers)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def service_form(which):
    def form(work):
        from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient

        port = answer_server()
        vector = [0.5, -0.25, 0.125, 1.0]
        if which == "rest":
            url = "http://127.0.0.1:%d/embed" % port
            seeds = [vector, [vector], {"embedding": vector}, {"data": [{"embedding": vector}]},
                     {"dense_embedding": vector}, [{"embedding": vector}]]
        else:
            url = "http://127.0.0.1:%d/gradio_api/call/embed_dense" % port
            seeds = [{"event_id": "abc123"}, {"event_id": 7}, [vector]]
        stream_seed = ("event: complete\ndata: " + json.dumps([vector]) + "\n\n").encode()
        box = {}

        def place(data):
            Answers.queue.clear()
            if which == "gradio_poll":
                Answers.queue["post"] = b'{"event_id": "e1"}'
                Answers.queue["get"] = data
            else:
                Answers.queue["post"] = data
                Answers.queue["get"] = stream_seed

        def run():
            c = RemoteEmbeddingClient(api_url=url, dimension=4, timeout=5, cache_embeddings=False)
            yield lambda: c.embed("text")
            yield lambda: c.embed_batch(["a", "b"], 2)

        if which == "gradio_poll":
            def inputs(rng):
                lines = [b"event: generating", b"data: null", b"event: complete",
                         b"data: " + json.dumps([vector]).encode(), b"data: " + json.dumps(vector).encode(),
                         b"data: " + json.dumps(mutate_json(rng, [vector])).encode(), b"event: error", b"data:"]
                picked = [rng.choice(lines) for _ in range(rng.randrange(1, 6))]
                data = b"\n".join(picked) + b"\n\n"
                data = mutate_bytes(rng, data) if rng.randrange(2) else data
                # A stream that never completes is polled again for seconds,
                # as it should be; the fuzzing is about what the lines hold.
                return data + b"\nevent: complete\n\n"
            return None, place, run, box, inputs
        return seeds, place, run, box
    return form


FORMS = {
    "code_vectors": code_vectors,
    "embedding_cache": embedding_cache,
    "context_files": context_files,
    "snapshots": snapshots,
    "history_objects": history_objects,
    "history_refs": history_refs,
    "memory_records": memory_records,
    "rest_answer": service_form("rest"),
    "gradio_call_answer": service_form("gradio_call"),
    "gradio_poll_answer": service_form("gradio_poll"),
}


SAMPLES = {}  # a few messages of each kind, for whoever reads the summary


def attempt(step):
    """(kind, None) for an outcome we accept, (kind, text) for a finding;
    "StopIteration" when there are no more steps."""
    try:
        step()
        return ("ok", None)
    except StopIteration:
        return "StopIteration"
    except Exception as e:  # noqa: BLE001 - sorted below
        kind, text = type(e).__name__, str(e)
        seen = SAMPLES.setdefault(kind, [])
        if len(seen) < 3 and text[:80] not in seen:
            seen.append(text[:80])
        if isinstance(e, EXPECTED) and not any(t in text for t in LIBRARY_TEXT):
            return (kind, None)
        return (kind, text[:300])


def main():
    form, seed, count, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    os.environ["REMOTE_EMBEDDING_URL"] = DEAD_URL
    sys.setrecursionlimit(100000)
    # The status and failure lines of the system go to a file, not the test's output.
    sys.stderr = open(os.path.join(work, "stderr.txt"), "w")
    os.makedirs(os.path.join(work, "data"), exist_ok=True)
    setup = FORMS[form](os.path.join(work, "data"))
    seeds, place, run = setup[:3]
    box = setup[3] if len(setup) > 3 else {}
    make = setup[4] if len(setup) > 4 else (lambda rng: mutated(rng, seeds))
    rng = random.Random(seed)
    raised, unexpected = {}, []
    for i in range(count):
        data = make(rng)
        box["rng"] = rng
        with open(os.path.join(work, "current.bin"), "wb") as f:
            f.write(data)
        place(data)
        steps = run()
        while True:
            # Advancing the steps builds the objects under test: that may raise too.
            kind = attempt(lambda: steps.__next__()())
            if kind == "StopIteration":
                break
            raised[kind[0]] = raised.get(kind[0], 0) + 1
            if kind[1] is not None:
                unexpected.append([i, kind[0], kind[1]])
    sys.stdout.write(json.dumps({"inputs": count, "raised": raised, "samples": SAMPLES,
                                 "unexpected": unexpected[:50]}) + "\n")


if __name__ == "__main__":
    main()
