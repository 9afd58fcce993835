"""The memory vector store through the package: scores, the vectors.json
bytes, printed lines, and the mended failure paths."""
import glob
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from velmora_mcp.zonvik import embedbank as eb_module
from velmora_mcp.zonvik.embedbank import LocalEmbedbank, get_embedbank, reset_embedbank
from velmora_mcp.zonvik.embedding import HAS_ARRAY_LIBRARY, RemoteEmbeddingClient, reset_embedding_client

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))) + "/python"


class FakeClient:
    """A duck-typed embedding client: vectors from a table (default: a bag of
    letters), failures on request, calls counted."""

    def __init__(self, table=None, fail=(), zero=()):
        self.table = dict(table or {})
        self.fail = set(fail)
        self.zero = set(zero)
        self.calls = []
        self.dimension = 3
        self._cache = {"x": 1}

    def embed(self, text):
        self.calls.append(text)
        if text in self.fail:
            raise RuntimeError("boom")
        if text in self.zero:
            return [0.0, 0.0, 0.0]
        if text in self.table:
            return list(self.table[text])
        return [float(len(text)), float(text.count("a")) + 0.5, 0.25]

    def cosine_similarity(self, a, b):
        a, b = np.asarray(list(a), dtype=np.float64), np.asarray(list(b), dtype=np.float64)
        na, nb = np.linalg.norm(a), np.linalg.norm(b)
        return 0.0 if na == 0 or nb == 0 else float(a @ b / (na * nb))


def f32(values):
    """A stored vector's elements as the store hands them back: float32 in the
    array backing, the list itself in the list backing."""
    if not HAS_ARRAY_LIBRARY:
        return list(values)
    return [float(x) for x in np.asarray(values, dtype=np.float32)]


def file_text(bank, agent):
    with open(bank._get_vectors_path(agent), encoding="utf-8") as f:
        return f.read()


MEMORY_A = {"id": "a", "content": "User's favourite pizza is margherita", "keywords": ["pizza", "food"],
            "topic": "food", "persons": [], "importance": 0.5}
MEMORY_B = {"id": "b", "content": "Alice ordered pizza with mushrooms", "keywords": ["order"],
            "persons": ["Alice"], "importance": 0.8}


@pytest.mark.parametrize("query, memories, expected", [
    ("What are my favourite pizza toppings?", [MEMORY_B, MEMORY_A], [("a", 3.325), ("b", 0.825)]),
    ("favourite pizza", [MEMORY_A], [("a", 8.775)]),
    ("is it ok", [MEMORY_A], []),                                   # no word of 3+ characters
    ("   ", [MEMORY_A], []),
    ("the user loves it", [{"id": "s", "content": "the user loves it"}], [("s", 7.875)]),  # stop words fall back
    ("art", [{"id": "p", "content": "a party"}], [("p", 1.013)]),  # substring, not whole word
    ("pizza", [{"id": "k", "content": "x", "keywords": ["pizzeria"], "topic": "pizza"}], []),  # text unmatched
    ("pizza", [{"id": "z", "content": "pizza", "importance": -1}], []),
    ("pizza", [{"id": "i", "content": "pizza", "importance": 0}], [("i", 0.825)]),
    ("pizza pizza", [{"id": "r", "content": "pizza pizza"}], [("r", 6.975)]),
])
def test_keyword_scores(query, memories, expected):
    got = _store().keyword_search(query, memories, 5)
    assert [(h["id"], h["keyword_score"]) for h in got] == expected


_STORE = {}


def _store(tmp="/tmp/vm_embedbank_keyword"):
    if "s" not in _STORE:
        _STORE["s"] = LocalEmbedbank(tmp, embedding_client=FakeClient())
    return _STORE["s"]


def test_keyword_hits_are_copies_with_the_key_in_place_and_python_slices():
    store = _store()
    memories = [{"id": str(i), "keyword_score": -1, "content": "pizza", "importance": 0.5} for i in range(4)]
    hits = store.keyword_search("pizza", memories, 10)
    assert [list(h) for h in hits][0] == ["id", "keyword_score", "content", "importance"]
    assert memories[0]["keyword_score"] == -1
    assert [h["id"] for h in hits] == ["0", "1", "2", "3"]  # equal scores keep their order
    assert store.keyword_search("pizza", memories, 0) == []
    assert [h["id"] for h in store.keyword_search("pizza", memories, -1)] == ["0", "1", "2"]
    assert store.keyword_search("pizza", memories, -9) == []


def test_hybrid_blends_scaled_scores():
    table = {"q": [1.0, 0.0, 0.0], "one": [0.8, 0.6, 0.0], "two": [0.4, 0.9165151389911680, 0.0]}

    class Exact(FakeClient):
        def cosine_similarity(self, a, b):
            return {0.8: 0.8, 0.4: 0.4}[round(list(b)[0], 6)]

    store = LocalEmbedbank("/tmp/vm_embedbank_hybrid", embedding_client=Exact(table))
    store.clear_vectors("h")
    memories = [{"id": "m1", "content": "one", "keywords": ["q"], "lossless_restatement": "one"},
                {"id": "m2", "content": "two"}]
    # keyword search on "qqq" matches only m1 (through its text "qqq one")
    memories[0]["content"] = memories[0]["lossless_restatement"] = "one"
    store.add_vector("h", "m1", "one")
    store.add_vector("h", "m2", "two")
    memories[0]["lossless_restatement"] = "qqq"
    hits = store.hybrid_search("h", "q qqq", memories, 2)
    assert [(h["id"], h["hybrid_score"], h["semantic_score"], h["keyword_score"]) for h in hits] == [
        ("m1", 1.0, 1.0, 1.0), ("m2", 0.3, 0.5, 0.0)]
    assert list(hits[0])[-3:] == ["semantic_score", "hybrid_score", "keyword_score"]


def test_vectors_file_loads_as_json_dump_through_every_change(tmp_path):
    # A replaced vector is appended, the later entry of its id winning, so
    # between rewrites the file's bytes are not json.dump's: what every
    # reader gets, json.load's mapping in its key order, is. A removal
    # rewrites the file, with json.dump's bytes.
    def loaded():
        return list(json.loads(file_text(bank, agent)).items())

    v1, v2, v3, v4 = [0.1, 0.2, 0.3], [1e-05, -2.5, 1e16], [0.7, 0.1, 0.9], [3.0, 0.3, 0.6]
    client = FakeClient({"t1": v1, "t2": v2, "t3": v3, "t4": v4})
    bank = LocalEmbedbank(str(tmp_path), embedding_client=client)
    agent = "team/α"
    assert bank.add_vector(agent, "m1", "t1") == v1
    assert file_text(bank, agent) == json.dumps({"m1": v1})
    bank.add_vector(agent, "m2", "t2")
    # A change writes what it changed: the other vectors keep their numbers
    # (handed out by this store as float32 elements, as its cache holds them).
    assert loaded() == [("m1", v1), ("m2", v2)]
    assert bank._load_vectors(agent) == {"m1": f32(v1), "m2": f32(v2)}
    bank.add_vector(agent, "m1", "t3")  # replaced: the id keeps its place
    assert loaded() == [("m1", v3), ("m2", v2)]
    # The vector the file holds, given again (a search and a writer embedding
    # one memory at once): nothing is written, so no reader meets a write.
    path = bank._get_vectors_path(agent)
    before, text = os.stat(path), file_text(bank, agent)
    bank.add_vector(agent, "m1", "t3")
    after = os.stat(path)
    assert file_text(bank, agent) == text
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (before.st_ino, before.st_size, before.st_mtime_ns)
    assert bank.delete_vector(agent, "m2") is True
    assert bank.delete_vector(agent, "m2") is False
    assert file_text(bank, agent) == json.dumps({"m1": v3})
    entries = [{"id": "m4", "lossless_restatement": "", "content": "t4"}, {"id": "m1", "content": "t1"},
               {"id": "m5", "content": ""}, {"id": "m4", "content": "t2"}, {"content": "t2"}]
    assert bank.add_vectors_batch(agent, entries) == 1
    assert loaded() == [("m1", v3), ("m4", v4)]
    assert os.path.basename(os.path.dirname(bank._get_vectors_path(agent))) == "team_α"
    # A new store reads the file's own numbers.
    fresh = LocalEmbedbank(str(tmp_path), embedding_client=client)
    assert fresh._load_vectors(agent) == {"m1": v3, "m4": v4}
    assert fresh.get_stats(agent) == {"agent_id": agent, "vector_count": 2, "dimension": 3, "cache_size": 1}


def test_printed_lines(tmp_path, capsys):
    client = FakeClient(fail={"bad", "broken query"})
    bank = LocalEmbedbank(str(tmp_path), embedding_client=client)
    entries = [{"id": "m1", "content": "good"}, {"id": "m2", "content": "bad"}]
    assert bank.add_vectors_batch("ag", entries) == 1
    out, err = capsys.readouterr()
    assert out == "[Embedbank] Failed to embed m2: boom\n"
    assert err == "[Embedbank] Added 1 vectors for ag\n"
    assert bank.add_vector("ag", "m3", "bad") is None
    assert bank.semantic_search("ag", "broken query", entries) == []
    bank.clear_vectors("nobody")
    out, err = capsys.readouterr()
    assert out == ""
    assert err == ("[Embedbank] Failed to add vector: boom\n[Embedbank] Failed to embed query: boom\n"
                   "[Embedbank] Cleared vectors for nobody\n")


def test_failed_embedding_is_never_stored(tmp_path, capsys):
    client = FakeClient(zero={"empty"})
    bank = LocalEmbedbank(str(tmp_path), embedding_client=client)
    assert bank.add_vector("ag", "m1", "empty") is None
    assert bank.add_vectors_batch("ag", [{"id": "m1", "content": "empty"}]) == 0
    assert "Added" not in capsys.readouterr().err
    memories = [{"id": "m1", "content": "empty"}]
    assert bank.semantic_search("ag", "query", memories) == []
    assert bank.semantic_search("ag", "query", memories) == []
    assert client.calls.count("empty") == 4  # asked again every time
    assert not os.path.exists(bank._get_vectors_path("ag"))


def test_unreadable_file_is_moved_aside_before_a_save(tmp_path, capsys):
    bank = LocalEmbedbank(str(tmp_path), embedding_client=FakeClient())
    path = str(bank._get_vectors_path("ag"))
    os.makedirs(os.path.dirname(path))
    for broken in ("null", "[1, 2]", '{"m0": "text"}', "{broken"):
        with open(path, "w") as f:
            f.write(broken)
        assert bank._load_vectors("ag") == {}
        assert bank._load_vectors("ag") == {}  # tried again, not cached
        assert capsys.readouterr().err.count("[Embedbank] Failed to load vectors: ") == 2
    bank.add_vector("ag", "m1", "abc")
    assert list(json.loads(file_text(bank, "ag"))) == ["m1"]
    aside = glob.glob(path + ".corrupt-*")
    assert len(aside) == 1 and open(aside[0]).read() == "{broken"


def test_a_linked_agent_folder_is_never_written_through(tmp_path, capsys):
    # Someone replaced the agent's folder by a link to a folder outside the
    # data folder: the save fails with its line and nothing lands outside.
    outside = tmp_path / "outside"
    outside.mkdir()
    bank = LocalEmbedbank(str(tmp_path / "data"), embedding_client=FakeClient())
    os.makedirs(tmp_path / "data" / "agents")
    os.symlink(outside, tmp_path / "data" / "agents" / "ag")
    assert bank.add_vector("ag", "m1", "abc") is None
    assert "[Embedbank] " in capsys.readouterr().err
    assert os.listdir(outside) == []


def test_ids_sharing_a_file_share_their_vectors(tmp_path):
    bank = LocalEmbedbank(str(tmp_path), embedding_client=FakeClient())
    bank.add_vector("team/alpha", "m1", "one")
    bank.add_vector("team.alpha", "m2", "two")
    assert list(bank._load_vectors("team/alpha")) == ["m1", "m2"]
    assert list(json.loads(file_text(bank, "team_alpha"))) == ["m1", "m2"]


def test_writes_of_another_store_or_process_are_seen(tmp_path):
    client = FakeClient()
    first = LocalEmbedbank(str(tmp_path), embedding_client=client)
    second = LocalEmbedbank(str(tmp_path), embedding_client=client)
    first.add_vector("ag", "m1", "one")
    second.add_vector("ag", "m2", "two")
    first.add_vector("ag", "m3", "three")
    assert list(json.loads(file_text(first, "ag"))) == ["m1", "m2", "m3"]
    # Someone else replaces the file.
    path = str(first._get_vectors_path("ag"))
    with open(path + ".tmp", "w") as f:
        json.dump({"x": [1, 2, 3]}, f)
    os.replace(path + ".tmp", path)
    assert first._load_vectors("ag") == {"x": [1, 2, 3]}
    assert first.get_vector("ag", "m1") is None


def test_failed_save_is_reported(tmp_path):
    # A file-size limit makes the write fail; the store must say so.
    script = textwrap.dedent("""
        import resource, signal, sys
        sys.path.insert(0, %r)
        from velmora_mcp.zonvik.embedbank import LocalEmbedbank
        class C:
            dimension = 3
            _cache = {}
            def embed(self, text):
                return [0.5] * 100
        bank = LocalEmbedbank(sys.argv[1], embedding_client=C())
        for m in ("m0", "m1", "m4"):
            bank.add_vector("ag", m, "x")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (800, 800))
        print(bank.add_vector("ag", "m2", "y"))
        print(bank.delete_vector("ag", "m1"))
        print(bank.add_vectors_batch("ag", [{"id": "m3", "content": "z"}]))
        print(sorted(bank._load_vectors("ag")))
    """) % PYTHON_DIR
    r = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert r.stdout.splitlines() == ["None", "False", "0", "['m0', 'm1', 'm4']"], r.stderr
    lines = [l for l in r.stderr.splitlines() if l.startswith("[Embedbank]")]
    assert len(lines) == 3 and all(l.startswith("[Embedbank] Failed to save vectors: [Errno 27]") for l in lines)


@pytest.mark.parametrize("call, message", [
    (lambda b: b.add_vector("a", 1, "t"), "entry_id must be str, not int"),
    (lambda b: b.add_vectors_batch("a", ({"id": "x"},)), "entries must be list, not tuple"),
    (lambda b: b.semantic_search("a", "q", [], "5"), "top_k must be int, not str"),
    (lambda b: b.hybrid_search("a", "q", [], 5, "x"), "semantic_weight must be float, not str"),
    (lambda b: b.keyword_search(None, []), "query must be str, not NoneType"),
    (lambda b: b.keyword_search("pizza", ["text"]), "'str' object has no attribute 'get'"),
    (lambda b: b.keyword_search("pizza", [{"topic": None}]), "'NoneType' object has no attribute 'lower'"),
])
def test_argument_and_record_errors(call, message):
    with pytest.raises((TypeError, AttributeError), match="^" + __import__("re").escape(message) + "$"):
        call(_store())


class Truth:
    def __bool__(self):
        raise ValueError("no truth value")


@pytest.mark.parametrize("records, auto_embed, error, message", [
    ([{"id": "m", "content": "x"}, "text"], True, AttributeError, "'str' object has no attribute 'get'"),
    ([{"id": Truth(), "content": "x"}], True, ValueError, "no truth value"),
    ([{"id": 7, "content": "x"}], True, TypeError, "entry_id must be str, not int"),
    ([{"id": "m", "lossless_restatement": 5}], True, TypeError, "text must be str, not int"),
    ([{"id": "m", "content": ["x"]}], True, TypeError, "text must be str, not list"),
    ([{"id": 7, "content": "x"}, {"id": "n", "tags": {1}}], False, None, None),
])
def test_vector_search_record_errors(tmp_path, records, auto_embed, error, message):
    bank = LocalEmbedbank(str(tmp_path), embedding_client=FakeClient(fail={"boom"}), auto_embed=auto_embed)
    for search in (bank.semantic_search, bank.hybrid_search):
        if error is None:
            assert search("a", "query", records) == []
            continue
        with pytest.raises(error, match="^" + __import__("re").escape(message) + "$"):
            search("a", "query", records)
    # A query that cannot be embedded reads no record: the keyword half of a
    # hybrid search still does.
    assert bank.semantic_search("a", "boom", [1, {"id": Truth()}]) == []
    with pytest.raises(AttributeError, match="^'int' object has no attribute 'get'$"):
        bank.hybrid_search("a", "boom", [1])


def test_process_wide_store(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    reset_embedbank()
    reset_embedding_client()
    try:
        with pytest.raises(TypeError, match="root_path must be str, not int"):
            get_embedbank(5)
        (tmp_path / "a_file").write_text("x")
        with pytest.raises(FileExistsError):
            get_embedbank("a_file")
        assert eb_module._embedbank_singleton is None
        reset_embedding_client()  # that attempt fixed the client's cache directory
        got = []
        threads = [threading.Thread(target=lambda: got.append(get_embedbank(root_path="first"))) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(g is got[0] for g in got)
        assert str(got[0].root_path) == str(tmp_path / "first")
        assert get_embedbank("second") is got[0]
        assert got[0].embedding_client._cache_path == str(tmp_path / "first" / ".embedding_cache")
        reset_embedbank()
        assert str(get_embedbank("second").root_path) == str(tmp_path / "second")
    finally:
        reset_embedbank()
        reset_embedding_client()


def test_concurrent_adds_and_searches_lose_nothing(tmp_path, embed_service):
    client = RemoteEmbeddingClient(api_url=embed_service.rest_url, timeout=5)
    bank = LocalEmbedbank(str(tmp_path), embedding_client=client)
    path = bank._get_vectors_path("shared")
    rounds, writers = 6, 8
    barrier = threading.Barrier(writers + 1)
    memories = [{"id": "w%d-%d" % (w, r), "content": "note %d about topic %d" % (w, r)}
                for w in range(writers) for r in range(rounds)]
    errors = []

    def writer(w):
        try:
            for r in range(rounds):
                assert bank.add_vector("shared", "w%d-%d" % (w, r), "note %d about topic %d" % (w, r))
                barrier.wait(timeout=60)
                barrier.wait(timeout=60)
        except Exception as e:  # reported below
            errors.append(e)

    def searcher():
        try:
            for _ in range(20):
                bank.hybrid_search("shared", "note about topic", memories[::rounds], 5)
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
    threads += [threading.Thread(target=searcher) for _ in range(2)]
    for t in threads:
        t.start()
    for r in range(rounds):
        barrier.wait(timeout=60)  # every writer finished this round
        with open(path, encoding="utf-8") as f:
            assert len(json.load(f)) == writers * (r + 1)
        barrier.wait(timeout=60)
    for t in threads:
        t.join(timeout=120)
    assert not errors
    assert len(LocalEmbedbank(str(tmp_path), embedding_client=client)._load_vectors("shared")) == writers * rounds


def test_a_repeated_id_is_embedded_again_when_its_first_entry_failed(tmp_path, capsys):
    client = FakeClient(fail={"bad"}, zero={"empty"})
    bank = LocalEmbedbank(str(tmp_path), embedding_client=client)
    entries = [{"id": "m1", "content": "bad"}, {"id": "m1", "content": "good"},
               {"id": "m1", "content": 5},  # never read: m1 has its vector by then
               {"id": "m2", "content": "empty"}, {"id": "m2", "content": "fine"}, {"id": "m2", "content": "late"}]
    assert bank.add_vectors_batch("ag", entries) == 2
    assert client.calls == ["bad", "good", "empty", "fine"]
    assert file_text(bank, "ag") == json.dumps({"m1": client.embed("good"), "m2": client.embed("fine")})
    assert capsys.readouterr().out == ("[Embedbank] Failed to embed m1: boom\n"
                                       "[Embedbank] Failed to embed m2: the embedding service gave no vector\n")


class ReferenceVectors:
    """The store's file and cache rules in plain Python: a load served by the
    file gives its numbers as stored, a load served by the cache gives the
    cached vectors' elements, a save writes the lists it is given, and a
    change writes what it changed, every other vector keeping the numbers the
    file holds."""

    def __init__(self, root, client):
        self.root, self.client, self.cache = root, client, {}

    def path(self, agent):
        return os.path.join(self.root, "agents", agent, "vectors.json")

    @staticmethod
    def create_vector(values):
        return np.asarray(values, dtype=np.float32) if HAS_ARRAY_LIBRARY else list(values)

    @staticmethod
    def to_list(vector):
        return vector.tolist() if hasattr(vector, "tolist") else list(vector)

    def _load_vectors(self, agent):
        if agent in self.cache:
            return {k: self.to_list(v) for k, v in self.cache[agent].items()}
        if not os.path.exists(self.path(agent)):
            return {}
        with open(self.path(agent), encoding="utf-8") as f:
            data = json.load(f)
        self.cache[agent] = {k: self.create_vector(v) for k, v in data.items()}
        return data

    def _save_vectors(self, agent, vectors):
        os.makedirs(os.path.dirname(self.path(agent)), exist_ok=True)
        with open(self.path(agent), "w", encoding="utf-8") as f:
            json.dump(vectors, f)
        self.cache[agent] = {k: self.create_vector(v) for k, v in vectors.items()}

    def _stored(self, agent):
        if not os.path.exists(self.path(agent)):
            return {}
        with open(self.path(agent), encoding="utf-8") as f:
            return json.load(f)

    def add_vector(self, agent, entry_id, text):
        embedding = list(self.client.embed(text))
        self._load_vectors(agent)
        stored = self._stored(agent)
        stored[entry_id] = embedding
        self._save_vectors(agent, stored)
        return embedding

    def add_vectors_batch(self, agent, entries):
        vectors, stored, added = self._load_vectors(agent), self._stored(agent), 0
        for entry in entries:
            if entry["id"] not in vectors:
                vectors[entry["id"]] = stored[entry["id"]] = list(self.client.embed(entry["content"]))
                added += 1
        if added:
            self._save_vectors(agent, stored)
        return added

    def delete_vector(self, agent, entry_id):
        if entry_id not in self._load_vectors(agent):
            return False
        stored = self._stored(agent)
        del stored[entry_id]
        self._save_vectors(agent, stored)
        return True

    def get_stats(self, agent):
        return len(self._load_vectors(agent))


TABLE = {"t1": [0.1, 0.2, 0.7], "t2": [1e-05, -2.5, 1e16], "t3": [0.5, 0.25, 0.125]}
STEPS = {
    # The store's first look is a load: the file's numbers, then the cache's.
    "load first": [("_load_vectors",), ("_load_vectors",), ("add_vector", "m3", "t1"), ("_load_vectors",),
                   ("add_vector", "m4", "t2"), ("delete_vector", "m3"), ("_load_vectors",)],
    # The first look is a change: it keeps the file's numbers, the next does not.
    "change first": [("add_vector", "m3", "t1"), ("add_vector", "m4", "t3"), ("_load_vectors",)],
    "batch first": [("add_vectors_batch", [{"id": "m1", "content": "t3"}, {"id": "m3", "content": "t2"}]),
                    ("add_vectors_batch", [{"id": "m4", "content": "t1"}]), ("_load_vectors",)],
    "delete first": [("delete_vector", "m1"), ("_load_vectors",), ("add_vector", "m1", "t3")],
    "stats first": [("get_stats",), ("add_vector", "m3", "t3")],
    "nothing deleted": [("get_stats",), ("delete_vector", "nope"), ("add_vector", "m3", "t3")],
    # A save writes what it is given; the cache holds vectors of it.
    "save": [("_save_vectors", {"b": [1, 2.5], "c": [0.1, 1e16], "d": [-0.0, 3]}), ("_load_vectors",),
             ("add_vector", "e", "t1"), ("_save_vectors", {"b": [3, 4]}), ("add_vectors_batch",
                                                                       [{"id": "f", "content": "t2"}])],
}


@pytest.mark.parametrize("steps", STEPS.values(), ids=list(STEPS))
def test_number_forms_follow_the_file_and_cache_rules(tmp_path, steps):
    # Written by someone else before the store looks: integers, and floats
    # that a 32-bit vector rounds.
    start = '{"m1": [1, 2, -3], "m2": [0.1, 0.5, 1e16]}'
    roots = {}
    for name in ("store", "reference"):
        roots[name] = str(tmp_path / name)
        os.makedirs(os.path.join(roots[name], "agents", "ag"))
        with open(os.path.join(roots[name], "agents", "ag", "vectors.json"), "w") as f:
            f.write(start)
    client = FakeClient(TABLE)
    bank = LocalEmbedbank(roots["store"], embedding_client=client)
    ref = ReferenceVectors(roots["reference"], client)
    for step in steps:
        name, args = step[0], step[1:]
        got = getattr(bank, name)("ag", *args)
        want = getattr(ref, name)("ag", *args)
        if name == "get_stats":
            got = got["vector_count"]
        if name == "_load_vectors":
            # Integers must stay integers, not merely compare equal.
            got, want = json.dumps(got), json.dumps(want)
        assert got == want, step
        # A replaced vector is appended until the file is compacted: the
        # mapping json.load gives (key order and number kinds kept, so
        # compared as its json.dumps text) is the reference's.
        ours, theirs = file_text(bank, "ag"), open(ref.path("ag"), encoding="utf-8").read()
        assert json.dumps(json.loads(ours)) == json.dumps(json.loads(theirs)), step


def test_a_change_after_a_search_appends_to_a_file_another_writer_made(tmp_path):
    # Written by json.dump with numbers a 32-bit vector rounds, then loaded by
    # a search: the first change appends its vector and leaves every other
    # byte as it was.
    dense = {"m%d" % i: [(i * 31 + j) / 7 for j in range(32)] for i in range(50)}
    path = os.path.join(str(tmp_path), "agents", "ag", "vectors.json")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        json.dump(dense, f)
    before = os.stat(path)
    text = open(path).read()
    bank = LocalEmbedbank(str(tmp_path), embedding_client=FakeClient({"q": dense["m1"], "new": [0.1] * 32}))
    memories = [{"id": "m1", "content": "c"}]
    assert [r["id"] for r in bank.semantic_search("ag", "q", memories)] == ["m1"]
    vector = bank.add_vector("ag", "m1", "new")
    assert file_text(bank, "ag") == text[:-1] + ', "m1": %s}' % json.dumps(vector)
    assert os.stat(path).st_ino == before.st_ino


HOLDER = textwrap.dedent("""
    import json, sys
    from velmora_mcp.zonvik.embedbank import LocalEmbedbank

    class Unused:
        dimension = 3
        def embed(self, text):
            raise RuntimeError("the holder only reads")

    bank = LocalEmbedbank(sys.argv[1], embedding_client=Unused())
    for line in sys.stdin:
        print(json.dumps(list(bank._load_vectors("ag").items())), flush=True)
""")


def test_a_second_process_sees_every_change(tmp_path):
    # A process holding the file loaded reads each change: appended
    # replacements (the later entry winning), compactions and removals. Its
    # mapping is json.load's, in the same key order. Values a 32-bit vector
    # holds exactly, so the holder's stored vectors give the file's numbers.
    table = {"t%d" % i: [float(i), i / 2, i / 4] for i in range(1, 12)}
    bank = LocalEmbedbank(str(tmp_path), embedding_client=FakeClient(table))
    steps = [("add", "m1", "t1"), ("add", "m2", "t2"), ("add", "m1", "t3"), ("add", "m1", "t4"),
             ("add", "m2", "t5"), ("add", "m1", "t6"), ("add", "m1", "t7"), ("delete", "m2"),
             ("add", "m3", "t8"), ("add", "m3", "t9"), ("add", "m2", "t10")]
    expected = {}
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(tmp_path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
    try:
        for step in steps:
            if step[0] == "add":
                assert bank.add_vector("ag", step[1], step[2]) == table[step[2]]
                expected[step[1]] = table[step[2]]
            else:
                assert bank.delete_vector("ag", step[1]) is True
                del expected[step[1]]
            holder.stdin.write("load\n")
            holder.stdin.flush()
            seen = [tuple(item) for item in json.loads(holder.stdout.readline())]
            assert seen == list(expected.items()), step
            assert list(json.loads(file_text(bank, "ag")).items()) == list(expected.items()), step
    finally:
        holder.stdin.close()
        holder.wait()
