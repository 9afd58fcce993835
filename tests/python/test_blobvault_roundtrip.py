"""A memory history store is plain zlib + JSON + SHA-256: a store written by the
MemoryDAG must be readable, and verifiable, by a reader built only from the
standard library, and a store written that way must be readable by the DAG."""
import hashlib
import json
import os
import zlib

from velmora_mcp.zonvik.blobvault import MemoryDAG


# ---- a plain reader and writer: zlib, json and hashlib only ----

def plain_read_all(root):
    """Every object of the store, each checked against its id, its canonical
    form and its file bytes (zlib.compress of the text)."""
    objects = {}
    base = os.path.join(root, "objects")
    for fan in os.listdir(base):
        for rest in os.listdir(os.path.join(base, fan)):
            with open(os.path.join(base, fan, rest), "rb") as f:
                raw = f.read()
            data = zlib.decompress(raw)
            assert zlib.compress(data) == raw
            sha = fan + rest
            assert hashlib.sha256(data).hexdigest() == sha
            obj = json.loads(data.decode("utf-8"))
            assert json.dumps(obj, sort_keys=True).encode("utf-8") == data
            objects[sha] = obj
    return objects


def plain_ref(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        return f.read().strip()


def plain_write(root, obj):
    data = json.dumps(obj, sort_keys=True).encode("utf-8")
    sha = hashlib.sha256(data).hexdigest()
    os.makedirs(os.path.join(root, "objects", sha[:2]), exist_ok=True)
    with open(os.path.join(root, "objects", sha[:2], sha[2:]), "wb") as f:
        f.write(zlib.compress(data))
    return sha


def plain_set_ref(root, rel, sha):
    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
    with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
        f.write(sha)


# ---- the two directions ----

def test_store_written_by_the_dag_reads_with_plain_python(tmp_path):
    root = str(tmp_path / ".zonvik")
    dag = MemoryDAG(root)
    dag.set_agent("team/alpha")
    contents = ["café ☕", "emoji \U0001F600 and a\nnewline", "del \x7f and \"quotes\" \\"]
    for i, content in enumerate(contents):
        dag.add(content, memory_type="semantic" if i else "episodic", importance=1,
                keywords=["k"], metadata={"entry_id": f"m{i}", "nested": {"B": 1, "a": [1.5, None]}})
        if i == 1:
            dag.commit("first")
    head = dag.commit("second", author="someone")

    objects = plain_read_all(root)
    assert len(objects) == 3 + 2 + 2
    assert plain_ref(root, "refs/agents/team/alpha") == head
    with open(os.path.join(root, "HEAD"), "rb") as f:
        assert f.read() == b"ref: refs/heads/main\n"

    commit = objects[head]
    assert commit["type"] == "commit" and commit["author"] == "someone"
    assert commit["agent_id"] == "team/alpha" and commit["stats"] == {"added": 1, "total": 3}
    parent = objects[commit["parents"][0]]
    assert parent["parents"] == [] and parent["stats"] == {"added": 2, "total": 2}
    entries = objects[commit["tree"]]["entries"]
    assert [objects[e["sha"]]["content"] for e in entries] == contents
    assert all(objects[e["sha"]]["importance"] == 1.0 for e in entries)
    assert all(type(objects[e["sha"]]["importance"]) is float for e in entries)
    assert entries[1]["name"] == "emoji \U0001F600 and a newline"
    assert entries[2]["path"] == "semantic/" + entries[2]["sha"][:12]


def test_store_written_by_plain_python_reads_with_the_dag(tmp_path):
    root = str(tmp_path / ".zonvik")
    blobs = [
        {"type": "blob", "content": "Tea with Ana", "memory_type": "episodic", "importance": 1,
         "tags": ["t"], "keywords": [], "persons": ["Ana"], "metadata": {}, "created_at": "2024-05-06T07:08:09"},
        {"type": "blob", "content": "tea tea", "memory_type": "semantic", "importance": 0.25,
         "tags": [], "keywords": ["tea"], "persons": [], "metadata": {"x": 1},
         "created_at": "2024-05-06T07:08:10.000001"},
    ]
    ids = [plain_write(root, b) for b in blobs]
    tree = {"type": "tree", "entries": [
        {"mode": b["memory_type"], "sha": s, "path": f"{b['memory_type']}/{s[:12]}", "name": b["content"][:30]}
        for b, s in zip(blobs, ids)]}
    tree_sha = plain_write(root, tree)
    commit = {"type": "commit", "tree": tree_sha, "parents": [], "author": "py", "agent_id": "ana",
              "message": "from python", "timestamp": "2024-05-06T07:09:00", "stats": {"added": 2, "total": 2}}
    commit_sha = plain_write(root, commit)
    plain_set_ref(root, "refs/agents/ana", commit_sha + "\n")

    dag = MemoryDAG(root)
    dag.set_agent("ana")
    log = dag.log()
    assert [(e["sha"], e["message"], e["author"]) for e in log] == [(commit_sha, "from python", "py")]
    state = dag.export_state()
    assert state["commit"] == commit_sha and state["agent"] == "ana" and state["memory_count"] == 2
    assert [m["content"] for m in state["memories"]] == ["Tea with Ana", "tea tea"]
    assert type(state["memories"][0]["importance"]) is int
    hits = dag.search("TEA")
    assert [(h["content"], h["score"]) for h in hits] == [("tea tea", 2 / 7), ("Tea with Ana", 1 / 12)]
    assert dag.store.get_blob(ids[0]).sha == ids[0]
    assert dag.store.get_commit(commit_sha).sha == commit_sha

    # A commit on top keeps the foreign entries first and is itself plain-readable.
    dag.add("more tea")
    new_head = dag.commit("on top")
    objects = plain_read_all(root)
    assert objects[new_head]["parents"] == [commit_sha]
    assert [e["sha"] for e in objects[objects[new_head]["tree"]]["entries"]][:2] == ids


def test_long_line_is_stored_as_python_would_store_it(tmp_path):
    # Big tree entries (long memory types) take each tree text well past
    # zlib's window; every object must still be zlib.compress of its text.
    root = str(tmp_path / ".zonvik")
    dag = MemoryDAG(root)
    for i in range(40):
        dag.add(f"memory {i} \u00e9", memory_type=f"t{i}-" + "xyz"[i % 3] * (2500 + 41 * i))
        head = dag.commit(f"c{i}")
    objects = plain_read_all(root)
    assert len(objects[objects[head]["tree"]]["entries"]) == 40
