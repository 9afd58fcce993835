"""Values whose own Python code changes what a call is reading: a __str__
that clears or shrinks the list being converted or drops the dict being
walked; a __bool__, a __float__ or a key's __eq__ that clears the list or
record holding it; a finalizer that empties an import's list while its ids
are written back. Every call answers or raises; none crashes. The cases run
in a child interpreter, once with the default allocator and once with the
debugging one (which fills freed memory), so a crash is a failed case
naming itself."""
import json
import os
import subprocess
import sys

import pytest

CHILD = r'''
import json, sys, tempfile
from velmora_mcp.zonvik import LocalRecallbase
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik_coding.codefinder import Codefinder

class Acting:
    """Runs `act` from the Python code of the protocol named by the caller."""
    def __init__(self, act, result=None):
        self.act, self.result = act, result
    def __str__(self):
        self.act()
        return "hostile"
    def __bool__(self):
        self.act()
        return self.result

class ActingInt(int):
    def __float__(self):
        ACT[0]()
        return 1.0
ACT = [None]

class Dict(dict):
    """A dict whose memory is given back when it goes (no free list keeps it)."""

# The value a record call stores under "extra", made fresh for each call.
def stored_value(shape):
    if shape == "list_cleared":
        v = [None] + list(range(50))
        v[0] = Acting(v.clear)
        return v
    if shape == "list_shrunk":
        v = [None] + [object() for _ in range(50)]
        def shrink(): del v[2:]
        v[0] = Acting(shrink)
        return v
    if shape == "dict_dropped":  # the dict's only holder is the list its value clears
        outer = [None]
        outer[0] = Dict({"a": Acting(outer.clear), **{"k%d" % i: [object()] for i in range(40)}})
        return outer

def record_call(call, value):
    rb = LocalRecallbase(tempfile.mkdtemp(), False)
    if call == "update_memory":
        rb.update_memory("a", rb.add_memory("a", "text"), {"extra": value})
        return rb.list_memories("a")[0]["extra"]
    if call == "add_document":
        rb.add_document("a", "f.md", "text", metadata={"extra": value})
        return rb.export_memories("a")["documents"][0]["metadata"]["extra"]
    if call == "create_checkpoint":
        rb.create_checkpoint("a", "cp", metadata={"extra": value})
        return rb.export_memories("a")["checkpoints"][0]["metadata"]["extra"]
    if call == "import_memories":
        rb.import_memories("a", {"memories": [{"content": "x", "extra": value}]})
        return rb.list_memories("a")[0]["extra"]

class Vec:
    def __init__(self, data): self.data = data
    def tolist(self): return self.data

class Client:
    def __init__(self, vector): self.vector = vector
    def embed(self, text): return Vec(self.vector)
    def embed_batch(self, texts): return [self.embed(t) for t in texts]

def code_search(vectors_of, query):
    class Store:
        def _load_agent_data(self, agent_id, kind):
            return [{"file_path": "p.py", "chunks": [{"name": "parser", "summary": "the parser",
                                                       "content": "parser = 1", "hash_id": "h1"}]}]
    class Vectors:
        embedding_client = Client(query)
        def _load_vectors(self, agent_id): return vectors_of()
    return Codefinder(Store(), Vectors()).search("a", "parser")["count"]

def keyword_search():
    memories = [None] + [{"content": "alpha %d" % i} for i in range(30)]
    memories[0] = Dict(lossless_restatement=Acting(memories.clear, False), content="alpha", keywords=["alpha"])
    bank = LocalEmbedbank(tempfile.mkdtemp(), embedding_client=Client([1.0]))
    return len(bank.keyword_search("alpha", memories, 5))

def key_lookup_clears_keywords():
    # A key whose hash is that of "topic" runs its __eq__ when the search
    # looks the topic up, after it read the keywords.
    class Key:
        def __hash__(self): return hash("topic")
        def __eq__(self, other):
            record["keywords"].clear()
            return False
    record = {"content": "alpha0 beta", "keywords": ["".join(["alpha", str(i)]) for i in range(20)], Key(): 1}
    bank = LocalEmbedbank(tempfile.mkdtemp(), embedding_client=Client([1.0]))
    return [round(hit["keyword_score"], 6) for hit in bank.keyword_search("alpha0 alpha5", [record], 5)]

def semantic_search():
    record = {"id": "m1", "content": "alpha"}
    record["lossless_restatement"] = Acting(record.clear, True)
    bank = LocalEmbedbank(tempfile.mkdtemp(), embedding_client=Client([1.0, 0.0]))
    return len(bank.semantic_search("a", "alpha", [record], 5))

def vector_list_cleared():
    vector = [ActingInt(1)] + [1.0] * 40
    ACT[0] = vector.clear
    return code_search(lambda: {"h1": vector}, [1.0] * 41)

def vectors_dict_cleared():
    # Keys made at run time: the dict is their only holder.
    vectors = {"".join(["h", "1"]): [ActingInt(1)] + [1.0] * 40, **{"x%d" % i: [1.0] for i in range(40)}}
    ACT[0] = vectors.clear
    return code_search(lambda: vectors, [1.0] * 41)

def query_vector_cleared():
    query = [ActingInt(1)] + [1.0] * 40
    ACT[0] = query.clear
    return code_search(lambda: {"h1": [1.0] * 41}, query)

def import_write_back():
    memories = []
    class Finalized:
        def __del__(self): memories.clear()
    memories.append({"content": "x", "id": Finalized()})
    memories.extend({"content": "y%d" % i} for i in range(30))
    bundle = {"memories": memories}
    return LocalRecallbase(tempfile.mkdtemp(), False).import_memories("a", bundle)["imported"]

other_walks = {f.__name__: f for f in (keyword_search, key_lookup_clears_keywords, semantic_search, vector_list_cleared, vectors_dict_cleared,
                                        query_vector_cleared, import_write_back)}
cases = json.loads(sys.argv[1])
for name in cases:
    print(json.dumps({"started": name}), flush=True)
    call, _, shape = name.partition("/")
    try:
        out = ["ok", record_call(call, stored_value(shape)) if shape else other_walks[call]()]
    except Exception as e:
        out = [type(e).__name__, str(e)]
    print(json.dumps({name: out}, default=str), flush=True)
'''

RECORD_CALLS = ["update_memory", "add_document", "create_checkpoint", "import_memories"]
SHAPES = ["list_cleared", "list_shrunk", "dict_dropped"]
OTHER_WALKS = ["keyword_search", "key_lookup_clears_keywords", "semantic_search", "vector_list_cleared", "vectors_dict_cleared",
               "query_vector_cleared", "import_write_back"]
CASES = ["%s/%s" % (c, s) for c in RECORD_CALLS for s in SHAPES] + OTHER_WALKS


def run_cases(allocator):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONMALLOC=allocator,
               REMOTE_EMBEDDING_URL="http://127.0.0.1:9/embed")
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(CASES)], capture_output=True, text=True,
                          timeout=300, env=env)
    results, started = {}, None
    for line in proc.stdout.splitlines():
        row = json.loads(line)
        started = row.get("started", started)
        results.update({k: v for k, v in row.items() if k != "started"})
    assert proc.returncode == 0, ("ended by %d in %s" % (proc.returncode, started), proc.stderr[-2000:])
    return results


@pytest.mark.parametrize("allocator", ["pymalloc", "debug"])
def test_values_changing_what_a_call_reads_answer_or_raise(allocator):
    results = run_cases(allocator)
    assert list(results) == CASES
    # A record call stores a conversion of one state the value passed through:
    # the list as its first item's str() left it, the dropped dict whole.
    for call in RECORD_CALLS:
        assert results[call + "/list_cleared"] == ["ok", ["hostile"]], call
        status, shrunk = results[call + "/list_shrunk"]
        assert status == "ok" and len(shrunk) == 2 and shrunk[0] == "hostile", (call, shrunk)
        status, dropped = results[call + "/dict_dropped"]
        assert status == "ok" and len(dropped) == 1 and len(dropped[0]) == 41 and dropped[0]["a"] == "hostile"
    # The other walks answer, or raise what the value's own kind makes them
    # raise (a restatement that is no text cannot be embedded).
    assert results["keyword_search"] == ["ok", 1]
    # Python's own search has read the keywords (2 x 0.6) before the lookup clears them.
    assert results["key_lookup_clears_keywords"] == ["ok", [2.7]]
    assert results["semantic_search"][0] in ("ok", "TypeError")
    assert [results[name] for name in OTHER_WALKS[3:]] == [["ok", 1], ["ok", 1], ["ok", 1], ["ok", 31]]
