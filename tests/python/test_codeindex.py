import json
import logging
import os

import pytest

from velmora_mcp.zonvik_coding import chunkvault, codeembeds, codeingest, flowtree


class FakeClient:
    """An embedding client object of the caller's own."""

    def __init__(self):
        self.batches = []

    def embed(self, text):
        return [float(len(text)), 0.5]

    def embed_batch(self, texts):
        self.batches.append(list(texts))
        return [[float(len(t)), 0.5] for t in texts]


class RecordingStore:
    def __init__(self):
        self.calls = []

    def get_cached_chunk(self, hash_id):
        self.calls.append(("get_cached_chunk", hash_id))
        return None

    def cache_chunk(self, chunk):
        self.calls.append(("cache_chunk", dict(chunk)))

    def store_file_chunks(self, **kw):
        self.calls.append(("store_file_chunks", kw))
        return {"status": "ok"}


def test_vectors_file_bytes_match_json_dump(tmp_path):
    store = codeembeds.Codeembeds(root_path=str(tmp_path), embedding_client=FakeClient())
    data = {"h1": [0.1, 1e-05, 1e16, 0.0], "h\u00e9": [1.0, -2.5e-07], "h3": []}
    for k, v in data.items():
        store.add_vector_raw("team/a.b", k, v)
    path = tmp_path / "agents" / "team_a_b" / "vectors.json"
    assert path.read_bytes() == json.dumps(data).encode()
    assert store._get_vectors_path("team/a.b") == path
    assert store._load_vectors("team.a_b") == data  # aliased ids share one map
    assert store.get_stats("x") == {"agent_id": "x", "vector_count": 0, "dimension": 0}
    assert store.delete_vectors("team/a.b", ["h3", "h3", "zz"]) == 1
    with pytest.raises(TypeError, match="hash_ids must be list, not tuple"):
        store.delete_vectors("a", ("x",))


def test_ingestion_call_sequence_and_records(tmp_path):
    client = FakeClient()
    index = codeembeds.Codeembeds(root_path=str(tmp_path), embedding_client=client)
    store = RecordingStore()
    ingest = codeingest.Codeingest(store, index)
    assert ingest.embedding_client is client
    chunks = [{"name": "load", "type": "function", "content": "def load():\n  pass", "vector": [9.0]},
              {"name": "empty"}]
    before = json.dumps(chunks)
    assert ingest.process_file_chunks(agent_id="ag", file_path="m.py", chunks=chunks, language="python") == {"status": "ok"}
    assert json.dumps(chunks) == before
    kinds = [c[0] for c in store.calls]
    assert kinds == ["get_cached_chunk", "cache_chunk", "store_file_chunks"]
    cached = store.calls[1][1]
    assert "vector" not in cached and cached["embedding_id"] == cached["hash_id"]
    stored = store.calls[2][1]
    assert stored["session_id"] == "" and len(stored["chunks"]) == 2
    assert len(client.batches) == 1 and len(client.batches[0]) == 2
    assert list(index._load_vectors("ag")) == [cached["hash_id"]]


class FailingClient:
    """A caller's embedding client whose every call raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def embed(self, text):
        raise self.exc

    def embed_batch(self, texts):
        raise self.exc


class FailingIndex:
    """A caller's vector index that holds nothing and fails to store."""

    embedding_client = FakeClient()

    def get_vector(self, agent_id, hash_id):
        return None

    def add_vector_raw(self, agent_id, hash_id, vector):
        raise ValueError("index is read-only")


def test_errors_of_callers_objects_are_logged_as_their_message_and_interrupts_pass(tmp_path, caplog):
    chunks = [{"name": "f", "type": "function", "content": "def f(): pass"}]
    down = RuntimeError("service down")
    logged = [
        (lambda: codeembeds.Codeembeds(str(tmp_path / "v1"), embedding_client=FailingClient(down))
         .add_vector("a", "h", "text"),
         "[Codeembeds] Failed to add vector for h: service down"),
        (lambda: codeingest.Codeingest(RecordingStore(), codeembeds.Codeembeds(
            str(tmp_path / "v2"), embedding_client=FailingClient(down))).process_file_chunks("a", "m.py", chunks),
         "Batch embedding failed: service down"),
        (lambda: codeingest.Codeingest(RecordingStore(), FailingIndex()).process_file_chunks("a", "m.py", chunks),
         "Batch embedding failed: index is read-only"),
    ]
    for call, message in logged:
        caplog.clear()
        with caplog.at_level(logging.ERROR):
            call()
        assert [r.getMessage() for r in caplog.records] == [message]

    interrupted = codeembeds.Codeembeds(str(tmp_path / "v3"), embedding_client=FailingClient(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        interrupted.add_vector("a", "h", "text")
    with pytest.raises(KeyboardInterrupt):
        codeingest.Codeingest(RecordingStore(), interrupted).process_file_chunks("a", "m.py", chunks)


def test_ingestion_with_our_store_and_loopback_service(tmp_path, embed_service):
    from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient

    chunks = [{"name": "Cache.get", "type": "method", "content": "def get(self, k):\n    return self.db.query('kv', k)"}]
    client = RemoteEmbeddingClient(api_url=embed_service.rest_url, timeout=5)
    index = codeembeds.Codeembeds(root_path=str(tmp_path), embedding_client=client)
    store = chunkvault.CodingContextStore(root_path=str(tmp_path))
    result = codeingest.Codeingest(store, index).process_file_chunks(agent_id="a", file_path="c.py", chunks=chunks)
    assert result["status"] == "stored"
    contexts = store._load_agent_data("a", "file_contexts")
    assert [c["file_path"] for c in contexts] == ["c.py"]
    assert len(index._load_vectors("a")) == 1
    sent = len(embed_service.requests())
    fresh = codeembeds.Codeembeds(root_path=str(tmp_path), embedding_client=RemoteEmbeddingClient(api_url=embed_service.rest_url, timeout=5))
    codeingest.Codeingest(store, fresh).process_file_chunks(agent_id="a", file_path="c.py", chunks=chunks)
    assert len(embed_service.requests()) == sent


def test_static_helpers():
    chunk = {"name": "HTTPServer", "keywords": ["None", "a"]}
    assert codeingest.Codeingest._enrich_keywords(chunk) is chunk
    assert chunk["keywords"] == ["None", "HTTPServer", "server"]
    assert codeingest.Codeingest._generate_qa_hints({"name": "User", "type": "class"}) == [
        "What does the User class do?", "How does User work?"]
    with pytest.raises(TypeError, match="chunk must be dict, not list"):
        codeingest.Codeingest._enrich_keywords([])


def test_flow_tree_and_path_lookup():
    result = flowtree.ContextTreeBuilder().build([{"content": "x = 1", "keywords": ["k"]}], "src/a.py")
    tree = result["tree"]
    assert tree["content"] == "File: a.py"
    node_id = tree["children"][0]["id"]
    assert result["index"] == {"k": [node_id]}
    index = {"key": "k", "value": [node_id], "left": None, "right": None}
    assert flowtree.retrieve_path(tree, index, "k") == [[
        {"type": "start", "content": "File: a.py", "line": 1},
        {"type": "processing", "content": "x = 1", "line": 0}]]
    # A nested index deeper than any recursion limit.
    deep = {}
    node = deep
    for i in range(50000):
        node.update({"key": f"k{i:06d}", "value": [node_id], "left": None, "right": {}})
        node = node["right"]
    assert flowtree._search_bst_dict(deep, "k049999") == [node_id]
    with pytest.raises(KeyError):
        flowtree.retrieve_path(tree, result["index"], "k")
    assert flowtree.detect_language("x/Main.PY") == "python"
