"""History records of velmora_mcp.zonvik.blobvault: map forms, canonical text and ids."""
import json
import random

import pytest

from velmora_mcp._native import blobvault as native
from velmora_mcp.zonvik.blobvault import (
    CognitiveTree,
    MemoryBlob,
    MemoryCommit,
    ObjectType,
    TreeEntry,
)

WORKED_TEXT = (
    '{"content": "caf\\u00e9", "created_at": "2025-01-02T03:04:05.678901", "importance": 0.5, '
    '"keywords": ["coffee"], "memory_type": "episodic", "metadata": {"entry_id": "m1"}, '
    '"persons": ["Alice"], "tags": [], "type": "blob"}'
)


def worked_blob(**changes):
    fields = dict(content="café", keywords=["coffee"], persons=["Alice"], metadata={"entry_id": "m1"},
                  created_at="2025-01-02T03:04:05.678901")
    fields.update(changes)
    return MemoryBlob(**fields)


def test_golden_ids():
    blob = worked_blob()
    assert native.canonical_text(blob.to_dict()) == WORKED_TEXT
    assert blob.sha == "a70941fce2f8d95ee2dbd55c5f6d0bb73470680387b5790430207565ddb31c4b"
    assert CognitiveTree().sha == "930964e448bb04f06087300d960125ad99efae521678bd75d92232165770d684"
    assert CognitiveTree.from_dict({}).sha == CognitiveTree().sha


@pytest.mark.parametrize(
    "content, escaped",
    [("é", "\\u00e9"), ("\U0001F600", "\\ud83d\\ude00"), ("a\nb", "a\\nb"), ("\x7f", "\\u007f")],
)
def test_content_escapes(content, escaped):
    text = native.canonical_text(worked_blob(content=content).to_dict())
    assert f'"content": "{escaped}"' in text
    assert text.isascii()


def test_number_kinds_and_fields_change_the_id():
    as_int, as_float = worked_blob(importance=1), worked_blob(importance=1.0)
    assert '"importance": 1,' in native.canonical_text(as_int.to_dict())
    assert '"importance": 1.0,' in native.canonical_text(as_float.to_dict())
    assert as_int.sha != as_float.sha
    assert MemoryBlob.from_dict(as_int.to_dict()).importance == 1
    assert type(MemoryBlob.from_dict(as_int.to_dict()).importance) is int
    assert worked_blob(created_at="2025-01-02T03:04:05").sha != worked_blob().sha
    c = MemoryCommit("t", "m", "a", "x", timestamp="2025-01-01T00:00:00")
    assert MemoryCommit("t", "m", "a", "x", timestamp="2025-01-01T00:00:01").sha != c.sha


def test_defaults_and_map_forms():
    blob = MemoryBlob("only content")
    assert (blob.memory_type, blob.importance, blob.tags, blob.keywords, blob.persons, blob.metadata) == (
        "episodic", 0.5, [], [], [], {})
    assert blob.tags is not MemoryBlob("x").tags
    assert isinstance(blob.created_at, str) and blob.created_at[4] == "-" and blob.created_at[10] == "T"
    text = native.canonical_text(blob.to_dict())
    assert text.startswith('{"content": ') and text.endswith('"type": "blob"}')
    assert list(blob.to_dict()) == ["type", "content", "memory_type", "importance", "tags", "keywords",
                                    "persons", "metadata", "created_at"]
    commit = MemoryCommit("t", "m", "a", "x")
    assert list(commit.to_dict()) == ["type", "tree", "parents", "author", "agent_id", "message",
                                      "timestamp", "stats"]
    assert list(TreeEntry("m", "s", "p", "n").to_dict()) == ["mode", "sha", "path", "name"]
    assert ObjectType.BLOB == "blob" and ObjectType("tree") is ObjectType.TREE
    for record in (blob, CognitiveTree([TreeEntry("m", "s", "p", "n")]), commit):
        assert type(record).from_dict(record.to_dict()).sha == record.sha


def test_from_dict_defaults_and_failures():
    blob = MemoryBlob.from_dict({"content": "x", "type": "tree"})
    assert (blob.memory_type, blob.importance, blob.tags, blob.metadata) == ("episodic", 0.5, [], {})
    commit = MemoryCommit.from_dict({"tree": "t", "message": "m"})
    assert (commit.author, commit.agent_id, commit.parents, commit.stats) == ("system", "system", [], {})
    with pytest.raises(KeyError) as e:
        MemoryBlob.from_dict({})
    assert str(e.value) == "'content'"
    with pytest.raises(KeyError, match="tree"):
        MemoryCommit.from_dict({})
    entry = {"mode": "m", "sha": "s", "path": "p", "name": "n"}
    for bad in ({**entry, "type": "x"}, {"mode": "m", "sha": "s", "path": "p"}, None):
        with pytest.raises(TypeError):
            CognitiveTree.from_dict({"entries": [entry, bad]})
    with pytest.raises(TypeError, match="data must be dict, not list"):
        MemoryBlob.from_dict([])


def test_tree_entries():
    tree = CognitiveTree()
    first, second = TreeEntry("m", "s1", "p", "a"), TreeEntry("m", "s2", "p", "b")
    before = tree.sha
    tree.add_entry(first)
    tree.add_entry(second)
    assert tree.sha != before
    assert tree.get_entry("p") is first
    assert tree.get_entry("P") is None
    assert tree.entries == [first, second]
    with pytest.raises(TypeError, match="path must be str, not int"):
        tree.get_entry(1)


def random_text(rng):
    pools = ["abcXYZ ", "\"\\/\n\r\t\b\f\x00\x1f\x7f", "éüß中文", "\U0001F600\U00010000\uffff\ud7ff"]
    return "".join(rng.choice(rng.choice(pools)) for _ in range(rng.randrange(0, 8)))


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 3 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, -1, 2**63 - 1, -(2**63), 2**64 - 1, rng.randrange(-10**6, 10**6)])
    if kind == 2:
        return rng.choice([
            rng.uniform(-1e3, 1e3), rng.random() * 10 ** rng.randrange(-30, 30), 1e15, 1e16, 1e-5,
            1e-4, -0.0, 0.0, 5e-324, 1.7976931348623157e308, float("inf"), float("-inf"),
            rng.randrange(-1000, 1000) / 8,
        ])
    if kind in (3, 4):
        return random_text(rng)
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(5))}


def test_canonical_text_matches_json_dumps():
    rng = random.Random(7101)
    for _ in range(3000):
        value = {random_text(rng): random_value(rng) for _ in range(rng.randrange(6))}
        assert native.canonical_text(value) == json.dumps(value, sort_keys=True), value
    nan_text = native.canonical_text({"x": float("nan")})
    assert nan_text == json.dumps({"x": float("nan")}, sort_keys=True)
