"""The files the agent memory database writes, byte for byte against the
plain Python rendering (json.dump(indent=2, default=str)), with the clock
and ids fixed so both sides write the same values; the history they stage
and commit is the same too."""
import json

import pytest

import recallbase_reference as reference
from velmora_mcp.zonvik.recallbase import LocalRecallbase



def scenario(store):
    agent = "team/é-ü"
    ids = [
        store.add_memory(agent, "Grüße aus Köln ☕ and 😀", memory_type="semantic", keywords=["köln", "coffee"],
                         persons=["Zoë"], topic="travel", importance=1, metadata={"src": {"n": [1, 2.5, None]}}),
        store.add_memory(agent, "plain text", lossless_restatement="", entities=["x"], importance=0.25),
        store.add_memory(agent, "line\nbreak \"quoted\" \\ tab\t", lossless_restatement="restated",
                         metadata={"entry_id": "mine", "ok": True}),
    ]
    store.update_memory(agent, ids[1], {"topic": "changed", "extra": [1, {"a": None}], "id": "ignored"})
    store.delete_memory(agent, ids[2])
    store.add_document(agent, "notes.md", "ünïcödé body", tags=["t"], metadata={"k": 1.0})
    store.create_checkpoint(agent, "first", metadata={"why": "test"})
    store.create_checkpoint(agent, "second")
    bundle = {"memories": [{"content": "imported", "keywords": ["a"], "importance": 0.9}]}
    store.import_memories("other", bundle)
    store.add_memory("other", "after import")
    store.create_checkpoint("other", "o1")
    return ids



def test_files_and_history_match_the_python_rendering(tmp_path, recall_fixed_values):
    recall_fixed_values()
    scenario(LocalRecallbase(str(tmp_path / "native"), enable_vectors=False))
    recall_fixed_values()
    scenario(reference.ReferenceRecallbase(str(tmp_path / "python")))

    ours, theirs = reference.tree_files(tmp_path / "native"), reference.tree_files(tmp_path / "python")
    assert sorted(ours) == sorted(theirs)
    for name in ours:
        assert ours[name] == theirs[name], name
        if name.endswith(".json"):
            # What a plain reader gets back, and that the bytes are its own dump.
            value = json.loads(ours[name])
            assert json.dumps(value, indent=2).encode() == ours[name]


def test_record_files_read_back_equal(tmp_path):
    store = LocalRecallbase(str(tmp_path), enable_vectors=False)
    mid = store.add_memory("a", "naïve café 😀", keywords=["ß"], metadata={"x": [1, 1.0, -0.0, 1e16]})
    with open(store._get_agent_path("a") / "memories.json", encoding="utf-8") as f:
        [record] = json.load(f)
    assert record == store.get_memory_by_id("a", mid)
    assert record["metadata"] == {"x": [1, 1.0, -0.0, 1e16]}
    assert type(record["metadata"]["x"][1]) is float
