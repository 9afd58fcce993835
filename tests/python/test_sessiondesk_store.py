"""The session desk end to end over a real data folder: a session, automatic
remembering, search, summary, virtual files, checkpoints and export through
our own agent memory database; afterwards a plain Python reader of the data
folder finds every record."""
import json
import os

import pytest

pytest.importorskip("velmora_mcp.zonvik.recallbase")

from velmora_mcp.zonvik.sessiondesk import Sessiondesk  # noqa: E402

AGENT = "agent-1"


@pytest.fixture
def desk(tmp_path, embed_service, monkeypatch):
    from velmora_mcp.zonvik.embedding import reset_embedding_client
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    reset_embedding_client()
    yield Sessiondesk(str(tmp_path / "data"))
    reset_embedding_client()


def read_records(root, kind):
    with open(os.path.join(root, "agents", "agent-1", kind + ".json"), encoding="utf-8") as f:
        return json.load(f)


def test_session_round_trip_leaves_every_record_on_disk(desk, tmp_path):
    root = str(tmp_path / "data")
    started = desk.session_start(AGENT)
    assert started["context_loaded"] == 0

    remembered = desk.auto_remember(AGENT, "My name is Ana and I love hiking")
    assert [f["topic"] for f in remembered["facts"]] == ["personal", "preferences"]
    added = desk.add_memory(AGENT, [{"lossless_restatement": "The project deadline is Friday", "topic": "work",
                                     "memory_type": "episodic", "persons": ["Ana"]}])
    assert added["count"] == 1

    found = desk.search_memory(AGENT, "hiking")
    assert found["count"] >= 1 and all("score" in hit for hit in found["results"])
    summary = desk.memory_summary(AGENT)
    assert summary["total_memories"] == 3 and set(summary["topics"]) == {"personal", "preferences", "work"}
    assert desk.what_do_i_know(AGENT)["known_persons"] == ["Ana"]

    semantic = desk.list_dir(AGENT, "context/semantic")
    assert semantic["count"] == 2
    opened = desk.read_file(AGENT, "context/semantic/" + semantic["nodes"][0]["name"])
    assert opened["status"] == "OK" and json.loads(opened["content"])["memory_type"] == "semantic"

    doc_id = desk.fs.write_file(AGENT, "documents/knowledge/notes.md", "# Notes")
    assert desk.read_file(AGENT, "documents/knowledge/notes.md")["content"] == "# Notes"

    checkpoint = desk.conversation_checkpoint(AGENT, "midpoint", ["deadline"])
    exported = desk.export_memories(AGENT)
    assert len(exported["memories"]) == 3
    assert desk.session_end(AGENT, "bye")["checkpoint_created"] is True

    stats = desk.get_folder_stats(AGENT)
    assert stats["context"]["semantic"] == 2 and stats["context"]["episodic"] == 1
    assert stats["checkpoints"]["sessions"] == 2
    assert stats["logs"]["activity"] >= 6
    assert desk.list_dir(AGENT, "checkpoints/sessions")["count"] == 2

    # A plain reader of the data folder sees all of it.
    memory_ids = [m["id"] for m in read_records(root, "memories")]
    assert memory_ids == [m["id"] for m in exported["memories"]] and added["entry_ids"][0] in memory_ids
    assert [d["id"] for d in read_records(root, "documents")] == [doc_id]
    checkpoints = read_records(root, "checkpoints")
    assert checkpoint["checkpoint_id"] in {c["id"] for c in checkpoints}
    assert [c["metadata"].get("session_id") for c in checkpoints] == [None, started["session_id"]]
    actions = [entry["action"] for entry in read_records(root, "logs")]
    assert actions.count("session_start") == 1 and actions.count("create") >= 5


def test_records_written_by_another_process_show_in_the_view(desk, tmp_path):
    import subprocess
    import sys

    root = str(tmp_path / "data")
    desk.session_start(AGENT)
    desk.fs.write_file(AGENT, "context/semantic", "written here")
    other = ("import sys; from velmora_mcp.zonvik.recallbase import LocalRecallbase; "
             "s = LocalRecallbase(sys.argv[1], enable_vectors=False); "
             "s.add_memory('agent-1', 'written elsewhere', memory_type='semantic'); "
             "s.add_document('agent-1', 'their.md', 'from the other side')")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", other, root], check=True, env=env, timeout=60)

    names = [n["name"] for n in desk.list_dir(AGENT, "context/semantic")["nodes"]]
    assert len(names) == 2
    texts = {json.loads(desk.read_file(AGENT, "context/semantic/" + n)["content"])["content"] for n in names}
    assert texts == {"written here", "written elsewhere"}
    assert desk.read_file(AGENT, "documents/knowledge/their.md")["content"] == "from the other side"
    assert desk.get_folder_stats(AGENT)["context"]["semantic"] == 2


@pytest.mark.parametrize("field, error, message", [
    ({"keywords": [2024]}, TypeError, r"^keywords\[0\] must be str, not int$"),
    ({"importance": float("nan")}, ValueError, r"^importance must be a finite number, not nan$"),
    ({"importance": 10**400}, OverflowError, r"^int too large to convert to float$"),
])
def test_a_fact_the_store_refuses_is_refused_and_search_keeps_working(desk, tmp_path, field, error, message):
    desk.add_memory(AGENT, [{"lossless_restatement": "release notes for the spring"}])
    with pytest.raises(error, match=message):
        desk.add_memory(AGENT, [{"lossless_restatement": "release notes", **field}])
    # Refused at the second fact of a batch: the first is not stored either.
    with pytest.raises(error, match=message):
        desk.add_memory(AGENT, [{"lossless_restatement": "spring plans"},
                                {"lossless_restatement": "release notes", **field}])
    assert len(read_records(str(tmp_path / "data"), "memories")) == 1
    assert desk.search_memory(AGENT, "release")["count"] == 1
