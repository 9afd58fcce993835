"""Sessiondesk through Python: construction over the store module, the
process-wide accessor, session records and the argument gates. The rules
themselves are tested in the C++ suite."""
import pytest

import fake_recallbase
from velmora_mcp._native import _selftest
from velmora_mcp.zonvik import sessiondesk as sdm
from velmora_mcp.zonvik.folderview import LocalFolderview


@pytest.fixture
def fake(monkeypatch):
    return fake_recallbase.install(monkeypatch)


def test_desk_opens_its_store_through_the_recallbase_module(fake, tmp_path):
    desk = sdm.Sessiondesk(str(tmp_path))
    assert isinstance(desk.store, fake_recallbase.FakeRecallbase)
    assert desk.store.root_path == str(tmp_path)
    assert isinstance(desk.fs, LocalFolderview) and desk.fs is desk.fs
    assert desk.fs.store is desk.store
    with pytest.raises(TypeError, match="root_path must be str, not NoneType"):
        sdm.Sessiondesk(None)


def test_missing_store_module_fails_construction(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "velmora_mcp.zonvik.recallbase", None)
    with pytest.raises(ImportError):
        sdm.Sessiondesk("x")


def test_get_sessiondesk_identity(fake):
    fresh = sdm._sessiondesk is None
    first = sdm.get_sessiondesk()
    if fresh:
        assert first.store.root_path == "./.zonvik_data"
    assert sdm.get_sessiondesk() is first and sdm.get_sessiondesk("") is first
    assert sdm._sessiondesk is first
    a = sdm.get_sessiondesk("root")
    b = sdm.get_sessiondesk("root")
    assert a is not b and a is not first
    assert sdm.get_sessiondesk() is b and sdm._sessiondesk is b
    assert b.store.root_path == "root"
    with pytest.raises(TypeError, match="root_path must be str or None, not int"):
        sdm.get_sessiondesk(3)


def test_sessions_are_session_context_records(fake):
    desk = sdm.Sessiondesk("r")
    desk.add_memory("a", [{"lossless_restatement": "I like tea"}, {"content": "ignored", "importance": 1}])
    started = desk.session_start("a")
    assert list(started) == ["status", "session_id", "agent_id", "context_loaded", "message"]
    for i in range(12):
        desk.search_memory("a", "q%d" % i)
    session = desk._sessions["a"]
    assert isinstance(session, sdm.SessionContext)
    assert session.session_id == started["session_id"]
    assert len(session.working_memory) == 2
    assert session.recent_queries == ["q%d" % i for i in range(2, 12)]
    snapshot = session.to_dict()
    assert list(snapshot) == ["agent_id", "session_id", "started_at", "last_activity", "working_memory_count",
                              "recent_queries", "conversation_summary", "key_points"]
    assert snapshot["recent_queries"] == ["q7", "q8", "q9", "q10", "q11"]
    stored = desk.store.data["a"]["memories"]
    assert [m["content"] for m in stored] == ["I like tea", ""]
    assert stored[1]["memory_type"] == "semantic" and stored[1]["importance"] == 1.0
    desk.session_start("b")
    desk.session_start("a")  # replaced in its place
    assert list(desk._sessions) == ["a", "b"]
    assert desk.session_end("a", "done")["checkpoint_created"] is True
    assert list(desk._sessions) == ["b"]


@pytest.mark.parametrize("undeletable", [(), ("first", "second"), ("second",)], ids=["cleaned", "none", "one"])
def test_a_batch_that_fails_partway_leaves_none_of_its_facts_in_a_store_of_the_host(fake, monkeypatch, capsys,
                                                                                    undeletable):
    desk = sdm.Sessiondesk("r")
    desk.add_memory("a", [{"lossless_restatement": "known"}])
    added, deleted = desk.store.add_memory, desk.store.delete_memory
    ids = {}

    def add_memory(agent_id, content, **kw):
        if content == "third":
            raise OSError(5, "Input/output error")
        ids[content] = added(agent_id, content, **kw)
        return ids[content]

    def delete_memory(agent_id, memory_id):
        if any(ids.get(t) == memory_id for t in undeletable):
            raise PermissionError(13, "Permission denied")
        return deleted(agent_id, memory_id)

    monkeypatch.setattr(desk.store, "add_memory", add_memory)
    monkeypatch.setattr(desk.store, "delete_memory", delete_memory)
    capsys.readouterr()
    with pytest.raises(OSError) as raised:
        desk.add_memory("a", [{"lossless_restatement": t} for t in ("first", "second", "third", "fourth")])
    assert type(raised.value) is OSError and raised.value.errno == 5  # the first error, as it came
    # The facts stored before the failing one are deleted again; any whose
    # delete failed too stay, and a line names them.
    assert [m["content"] for m in desk.store.data["a"]["memories"]] == ["known", *undeletable]
    err = capsys.readouterr().err
    if undeletable:
        assert err == ("[Sessiondesk] A failed batch left %d of its memories stored for a, as deleting them failed "
                       "([Errno 13] Permission denied): %s\n" % (len(undeletable),
                                                                 ", ".join(ids[t] for t in undeletable)))
    else:
        assert err == ""


def test_gates_and_pass_throughs(fake):
    desk = sdm.Sessiondesk("r")
    with pytest.raises(TypeError, match="conversation_summary must be str, not NoneType"):
        desk.conversation_checkpoint("a", None)
    with pytest.raises(TypeError, match="export_data must be dict, not NoneType"):
        desk.import_memories("a", None)
    with pytest.raises(TypeError, match="intended_response_topic must be str, not int"):
        desk.pre_response_check("hi", 1)
    bundle = {"memories": []}
    assert desk.import_memories("a", bundle) == {"status": "success", "imported": 0}
    assert desk.store.calls[-1] == "import_memories:append" and desk.store.last_bundle is bundle
    assert desk.search_memory("a", "x", enable_reflection=True) == desk.search_memory("a", "x")
    assert desk.list_memories("a", limit=2.9, offset=True)["limit"] == 2
    assert desk.read_file("a", "context/x/y_zz.json") == {"status": "ERROR", "error": "File not found"}
    assert "status" not in desk.get_folder_stats("a")
    assert desk.should_remember("")["confidence"] == 0.1
    bad = desk.store
    bad.export_memories = lambda agent_id: ["not", "a", "map"]
    with pytest.raises(TypeError, match="export_memories must return dict or None, not list"):
        desk.export_memories("a")


def test_phrase_lists():
    assert sdm.CORRECTION_WORDS == ["actually", "no,", "wrong", "correct"]
    assert sdm.PREFERENCE_TRIGGERS == ["i prefer", "i like", "i love", "i hate", "i don't like"]
    assert [len(getattr(sdm, n)) for n in ("WORK_TRIGGERS", "DATE_TRIGGERS", "IDENTITY_WORDS", "PREFERENCE_WORDS",
                                           "EXPLICIT_MEMORY_WORDS", "WORK_WORDS", "RECALL_QUESTION_WORDS")] == [
        4, 4, 3, 5, 3, 4, 4]


def test_a_write_to_a_store_of_the_host_that_runs_out_of_memory_leaves_no_record(fake):
    # A store the host hands in tells a new record's id only once it has
    # stored it, so the answer is made after: when making it runs out of
    # memory, the record is deleted again before MemoryError is raised.
    desk = sdm.Sessiondesk("r")
    writes = {
        "checkpoints": lambda: desk.conversation_checkpoint("a", "summary", ["point"])["checkpoint_id"],
        "memories": lambda: desk.fs.write_file("a", "context/semantic", "a memory"),
        "documents": lambda: desk.fs.write_file("a", "documents/knowledge/note.md", "a document"),
    }
    for kind, write in writes.items():
        write()
        records = desk.store.data["a"][kind]
        before = [r["id"] for r in records]
        raised, deleted = 0, False
        # The n-th allocation failing alone, then with every later one failing
        # too: the interpreter's free lists (what earlier tests left) decide
        # whether the one failing alone falls after the store.
        for every_after in (False, True):
            n = 0
            while True:
                n += 1
                # Each run starts from the same lists, so that it makes the
                # same allocations as the one before (a list's growth allocates).
                desk.store.calls = []
                desk.store.data["a"][kind] = list(records)
                try:
                    got, counted = _selftest.call_failing(n, every_after, write)
                except MemoryError:
                    raised += 1
                    deleted = deleted or "delete_" + kind in desk.store.calls
                    ids = [r["id"] for r in desk.store.data["a"][kind]]
                    if every_after:
                        # The delete runs out too: its record stays (a line
                        # names it), and the process lives on.
                        assert ids[:len(before)] == before and len(ids) <= len(before) + 1, (kind, n)
                    else:
                        assert ids == before, (kind, n)
                    continue
                assert [r["id"] for r in desk.store.data["a"][kind]] == before + [got], (kind, every_after, n)
                if counted < n:
                    break
        assert raised > 0 and deleted, kind  # some ran out once the record was stored


@pytest.mark.parametrize("summary", [None, "done"], ids=["closing only", "with a checkpoint"])
def test_a_session_end_that_runs_out_of_memory_leaves_the_session_open(fake, summary):
    desk = sdm.Sessiondesk("r")
    n, raised = 0, 0
    while True:
        n += 1
        started = desk.session_start("a", False)["session_id"]
        checkpoints = len(desk.store.data["a"]["checkpoints"])
        try:
            got, counted = _selftest.call_failing(n, False, lambda: desk.session_end("a", summary))
        except MemoryError:
            raised += 1
            assert desk._sessions["a"].session_id == started, n
            assert len(desk.store.data["a"]["checkpoints"]) == checkpoints, n
            continue
        assert "a" not in desk._sessions and got["checkpoint_created"] is (summary is not None), n
        assert len(desk.store.data["a"]["checkpoints"]) == checkpoints + (summary is not None), n
        if counted < n:
            break
    assert raised > 0
