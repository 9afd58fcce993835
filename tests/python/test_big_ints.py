"""Integers beyond 64 bits wherever our JSON goes (record files, history
objects, vector files, the embedding cache, Python arguments), against
Python's json module and the plain Python rendering of the memory database."""
import json
import os

import pytest

import recallbase_reference as reference
from velmora_mcp._native import blobvault as native_blobvault
from velmora_mcp.zonvik import embedding as emb
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik_coding import codeembeds

BIG = [2**63, -2**63, 2**63 - 1, -2**63 - 1, 2**64, -2**64, 2**64 - 1, 10**20, -10**20, 10**399 + 7]


def outcome(call):
    try:
        return call()
    except Exception as e:  # compared by type and text
        return (type(e).__name__, str(e))


def big_scenario(store):
    agent = "ag"
    mid = store.add_memory(agent, "big numbers", keywords=["big"],
                           metadata={"n": BIG, "nested": {"k": [10**20, {"x": -2**64}]}})
    store.update_memory(agent, mid, {"extra": 2**64, "topic": "t"})
    store.add_document(agent, "d.md", "body", metadata={"size": 10**20})
    store.create_checkpoint(agent, "cp", metadata={"n": -10**20})
    return mid


def test_record_files_and_history_keep_them_like_python(tmp_path, recall_fixed_values):
    recall_fixed_values()
    mid = big_scenario(LocalRecallbase(str(tmp_path / "native"), enable_vectors=False))
    recall_fixed_values()
    big_scenario(reference.ReferenceRecallbase(str(tmp_path / "python")))
    ours, theirs = reference.tree_files(tmp_path / "native"), reference.tree_files(tmp_path / "python")
    assert sorted(ours) == sorted(theirs)
    for name in ours:  # record files and history objects, byte for byte
        assert ours[name] == theirs[name], name
    memory = LocalRecallbase(str(tmp_path / "native"), enable_vectors=False).get_memory_by_id("ag", mid)
    assert memory["metadata"]["n"] == BIG and all(type(x) is int for x in memory["metadata"]["n"])
    assert memory["extra"] == 2**64


def test_a_hand_written_record_file_reads_sorts_and_scores_like_python(tmp_path, recall_fixed_values):
    records = [
        {"id": "a", "content": "alpha big", "created_at": 2**64, "importance": 10**20, "n": -2**63 - 1},
        {"id": "b", "content": "beta big", "created_at": 2**64 + 1, "importance": 1},
        {"id": "c", "content": "gamma big", "created_at": float(2**64), "importance": 0.5},
        {"id": "d", "content": "delta", "created_at": 2**63, "importance": -(10**20)},
        {"id": "e", "content": "epsilon", "created_at": 2**63, "importance": 10**400},
    ]
    stores = [LocalRecallbase(str(tmp_path / "native"), enable_vectors=False),
              reference.ReferenceRecallbase(str(tmp_path / "python"))]
    for store in stores:
        store._ensure_agent("ag")
        with open(store._get_agent_path("ag") / "memories.json", "w") as f:
            json.dump(records, f, indent=2)
    calls = [
        lambda s: s.list_memories("ag"),
        lambda s: s.list_memories("ag", limit=2, offset=1),
        lambda s: s.search_memory("ag", "big"),
        lambda s: s.get_memory_by_id("ag", "a"),
        # Refused: float(10**400) overflows, so every later search would.
        lambda s: s.update_memory("ag", "b", {"importance": 10**400}),
        lambda s: s.search_memory("ag", "beta"),
        lambda s: s.search_memory("ag", "epsilon"),  # as written by another program: float() overflows
    ]
    for call in calls:
        answers = []
        for store in stores:
            recall_fixed_values()
            answers.append(outcome(lambda: call(store)))
        assert answers[0] == answers[1]
    assert answers[0][0] == "OverflowError"
    read = [(s._get_agent_path("ag") / "memories.json").read_bytes() for s in stores]
    assert read[0] == read[1]
    assert json.loads(read[0])[1]["importance"] == 1


def test_python_arguments_take_the_digits_json_dumps_writes(tmp_path):
    class Odd(int):
        def __repr__(self):
            return "odd"

        __str__ = __repr__

    store = LocalRecallbase(str(tmp_path), enable_vectors=False)
    metadata = {"odd": Odd(10**20), 10**20: "key", -(2**64): [Odd(-(2**70))]}
    mid = store.add_memory("ag", "x", metadata=metadata)
    path = store._get_agent_path("ag") / "memories.json"
    [record] = json.loads(path.read_text())
    assert json.dumps(record["metadata"]) == json.dumps(metadata)
    assert store.get_memory_by_id("ag", mid)["metadata"] == json.loads(json.dumps(metadata))
    value = {"n": BIG, "f": [1e20, 10**20]}
    assert native_blobvault.canonical_text(value) == json.dumps(value, sort_keys=True)
    # Past Python's digit limit json.dumps raises ValueError; nothing is written.
    huge = 10**4300
    with pytest.raises(ValueError) as ours:
        store.add_memory("ag", "y", metadata={"n": huge})
    with pytest.raises(ValueError) as theirs:
        json.dumps(huge)
    assert str(ours.value) == str(theirs.value)
    assert len(json.loads(path.read_text())) == 1


def test_a_record_file_past_the_digit_limit_fails_as_json_loads_does(tmp_path):
    store = LocalRecallbase(str(tmp_path), enable_vectors=False)
    store._ensure_agent("ag")
    text = '[{"id": "a", "n": 1%s}]' % ("0" * 4300)
    (store._get_agent_path("ag") / "memories.json").write_text(text)
    with pytest.raises(ValueError) as theirs:
        json.loads(text)
    assert outcome(lambda: store.list_memories("ag")) == ("ValueError", str(theirs.value))


class FakeClient:
    dimension = 2
    _cache = {}

    def embed(self, text):
        return [float(len(text)), 0.5]

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]


def test_code_vector_file_keeps_them_digit_for_digit(tmp_path):
    store = codeembeds.Codeembeds(root_path=str(tmp_path), embedding_client=FakeClient())
    data = {"h1": BIG + [0.5], "h2": [2**53 + 1, 1]}
    path = store._get_vectors_path("ag")
    os.makedirs(os.path.dirname(path))
    path.write_text(json.dumps(data))
    assert store._load_vectors("ag") == data
    store.add_vector_raw("ag", "h3", [1.0])
    assert path.read_text() == json.dumps({**data, "h3": [1.0]})
    store.delete_vectors("ag", ["h3"])
    assert path.read_text() == json.dumps(data)


def test_memory_vector_file_keeps_them_and_refuses_what_float_cannot_hold(tmp_path, capsys):
    bank = LocalEmbedbank(str(tmp_path), embedding_client=FakeClient())
    data = {"m1": BIG[:-1] + [0.5], "m2": [2**53 + 1, 1]}
    path = str(bank._get_vectors_path("ag"))
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        json.dump(data, f)
    vector = bank.add_vector("ag", "m3", "abc")
    with open(path) as f:
        assert f.read() == json.dumps({**data, "m3": vector})
    fresh = LocalEmbedbank(str(tmp_path), embedding_client=FakeClient())
    assert fresh._load_vectors("ag") == {**data, "m3": vector}
    with open(path, "w") as f:
        json.dump({"m1": [10**400]}, f)
    capsys.readouterr()
    assert fresh._load_vectors("ag") == {}
    assert capsys.readouterr().err == "[Embedbank] Failed to load vectors: int too large to convert to float\n"


@pytest.mark.parametrize("make", [
    lambda root: LocalEmbedbank(root, embedding_client=FakeClient()),
    lambda root: codeembeds.Codeembeds(root_path=root, embedding_client=FakeClient()),
], ids=["memory", "code"])
def test_saved_vectors_are_written_as_given(tmp_path, make):
    data = {"m1": [2**53 + 1, 2**64 + 1, 12345678901234567890123, -2**63 - 1, 3, 0.5, -0.0, 1e16],
            "m2": [True, False, 1.5], "m3": [0.25, 1]}
    store = make(str(tmp_path))
    store._save_vectors("ag", data)
    with open(store._get_vectors_path("ag")) as f:
        written = f.read()
    assert written == json.dumps(data)
    # The same bytes read back where no store held them yet: the same values, of the same kinds.
    path = str(store._get_vectors_path("bg"))
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write(written)
    assert json.dumps(store._load_vectors("bg")) == json.dumps(data)


def test_embedding_cache_and_service_answers(embed_service, tmp_path, capsys):
    cache_dir = tmp_path / "cache"
    cache_dir.mkdir()
    cache = cache_dir / "embedding_cache.json"
    cache.write_text(json.dumps({"k": [10**20, 0]}))
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(cache_dir))
    assert "[Embedding] Loaded 1 cached embeddings" in capsys.readouterr().err
    # A value no float holds is read only when its text is asked for, and
    # then counts as missing: the service is asked.
    cache.write_text(json.dumps({c._get_cache_key("big"): [10**400, 0]}))
    again = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(cache_dir), dimension=2)
    assert "[Embedding] Loaded 1 cached embeddings" in capsys.readouterr().err
    embed_service.script([{"when": "rest", "body": "[0, 2]"}])
    assert again.embed("big").tolist() == [0.0, 1.0]
    embed_service.script([{"when": "rest", "body": "[%d, 0]" % (-2**63 - 1)}])
    assert c.embed("served").tolist() == [-1.0, 0.0]


def test_code_search_takes_them_as_line_numbers():
    from test_codefinder import FixedClient, finder_over

    def search(end_line):
        chunk = {"name": "zz", "hash_id": "h2", "start_line": 100, "end_line": end_line}
        finder = finder_over([chunk], vectors={"h2": [1.0, 0.0]}, client=FixedClient(vector=[1.0, 0.0]))
        return finder.search("a", "line 120")["results"]

    # A span of 10**19 or 10**20 lines: both hold line 120, with no tightness.
    assert [h["score"] for h in search(10**20)] == [h["score"] for h in search(10**19)] == [0.8]
    assert search(10**20)[0]["chunk"]["end_line"] == 10**20
    # 20.0 / span overflows in Python as float(10**400) does.
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        search(10**400)
