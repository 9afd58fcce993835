"""Stored files of the wrong shape: a failed load with the tool's own answer,
the file moved aside, never library text and never a crash."""
import glob
import json
import os

import pytest

AGENT = "agent-1"


@pytest.fixture
def desk(tmp_path, embed_service, monkeypatch):
    from velmora_mcp.zonvik.embedding import reset_embedding_client

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    reset_embedding_client()
    (tmp_path / "a.py").write_text("import json\n\ndef f():\n    return g()\n")
    (tmp_path / "b.py").write_text("import a\n\ndef g():\n    return 1\n")
    yield fresh_desk(tmp_path)
    reset_embedding_client()


def fresh_desk(tmp_path):
    """A Codedesk as another process opening the same folder would have it."""
    from velmora_mcp.zonvik_coding import Codedesk

    return Codedesk(str(tmp_path / "store"))


def context_files(root):
    return sorted(glob.glob(os.path.join(root, "store", "agents", AGENT, "file_contexts", "*.json")))


GOOD = {"order": 0, "context": {"file_path": "a.py", "chunks": [], "language": "python"},
        "imports": [{"module": "json", "line": 1}], "source": None}

BAD_CONTEXTS = [
    "not json",
    "[]",
    json.dumps({**GOOD, "imports": [{"line": 1}]}),  # an import without "module"
    json.dumps({**GOOD, "imports": [{"module": 3}]}),
    json.dumps({**GOOD, "imports": {"module": "json"}}),
    json.dumps({**GOOD, "imports": [{"module": "json", "names": 5}]}),
    json.dumps({**GOOD, "context": []}),
    json.dumps({**GOOD, "context": {"chunks": []}}),
    json.dumps({**GOOD, "order": "0"}),
    json.dumps({k: v for k, v in GOOD.items() if k != "order"}),
    "[" * 20000 + "]" * 20000,
]


@pytest.mark.parametrize("text", BAD_CONTEXTS, ids=range(len(BAD_CONTEXTS)))
def test_corrupt_context_file_is_moved_aside(desk, tmp_path, text):
    desk.index_file(AGENT, "a.py")
    desk.index_file(AGENT, "b.py")
    first = context_files(tmp_path)[0]
    with open(first, "w") as f:
        f.write(text)
    desk = fresh_desk(tmp_path)
    # Every tool that reads the contexts works on with the file it can read.
    graph = desk.dependency_graph(AGENT, ["a.py", "b.py"], depth=2)
    assert graph["status"] == "ok"
    assert len(desk.store._load_agent_data(AGENT, "file_contexts")) == 1
    assert desk.circular_dependency_check(AGENT)["module_count"] == 1
    assert desk.list_indexed_files(AGENT)["total"] == 1
    kept = glob.glob(first + ".corrupt-*")
    assert len(kept) == 1 and open(kept[0]).read() == text
    # The file indexed again is stored afresh.
    desk.index_file(AGENT, "a.py")
    desk.index_file(AGENT, "b.py")
    assert len(desk.store._load_agent_data(AGENT, "file_contexts")) == 2


SNAPSHOT_CHUNK_BREAKS = [
    lambda c: c.pop("hash_id"),
    lambda c: c.pop("name"),
    lambda c: c.clear() or c.update({"x": 1}),
]


@pytest.mark.parametrize("brk", range(len(SNAPSHOT_CHUNK_BREAKS)))
def test_snapshot_of_the_wrong_shape_cannot_be_compared(desk, tmp_path, brk):
    desk.index_file(AGENT, "a.py")
    sha_a = desk.create_snapshot(AGENT, "one")["sha"]
    desk.index_file(AGENT, "b.py")
    sha_b = desk.create_snapshot(AGENT, "two")["sha"]
    assert desk.compare_snapshots(AGENT, sha_a, sha_b)["status"] == "ok"
    path = glob.glob(os.path.join(tmp_path, "store", "snapshots", AGENT, sha_a + ".json"))[0]
    snap = json.load(open(path))
    SNAPSHOT_CHUNK_BREAKS[brk](snap["files"]["a.py"]["chunks"][0])
    json.dump(snap, open(path, "w"))
    failed = {"status": "error",
              "message": "Could not compare snapshots %s vs %s. Check SHAs or .zonvik availability." % (sha_a, sha_b)}
    assert desk.compare_snapshots(AGENT, sha_a, sha_b) == failed
    for text in ("{", "[]", '{"files": []}', '{"files": {"a.py": []}}', '{"files": {"a.py": {"chunks": 1}}}'):
        open(path, "w").write(text)
        assert desk.compare_snapshots(AGENT, sha_a, sha_b) == failed


def test_corrupt_cache_entry_and_global_index(desk, tmp_path, embed_service):
    desk.index_file(AGENT, "a.py")
    cached = glob.glob(os.path.join(tmp_path, "store", "chunk_cache", "*.json"))
    assert cached
    for path, text in zip(cached, ['{"vector": "abc"}', "[1]", "{", '{"vector": [1, "x"]}']):
        open(path, "w").write(text)
    index = os.path.join(tmp_path, "store", "global_index.json")
    open(index, "w").write("[]")
    desk = fresh_desk(tmp_path)
    # Another agent finds no usable cached vector and embeds afresh.
    assert desk.index_file("agent-2", "a.py")["status"] == "stored"
    assert len(desk.embedbank._load_vectors("agent-2")) == len(cached)
    assert desk.store._global_index == {}
    assert glob.glob(index + ".corrupt-*")
    assert len(glob.glob(os.path.join(tmp_path, "store", "chunk_cache", "*.corrupt-*"))) == min(4, len(cached))
    # A record that did not load counts as absent: written again, whole.
    chunks = [c for context in desk.store._load_agent_data("agent-2", "file_contexts") for c in context["chunks"]]
    assert len(chunks) == len(cached)
    for chunk in chunks:
        assert fresh_desk(tmp_path).store.get_cached_chunk(chunk["hash_id"])["content"] == chunk["content"]
    assert all(isinstance(json.load(open(path)), dict) for path in cached)


def test_store_records_without_a_path_are_a_key_error(desk):
    with pytest.raises(KeyError, match="file_path"):
        desk.store._save_agent_data(AGENT, "file_contexts", [{"chunks": []}])
