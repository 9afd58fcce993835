"""The agent memory database through its Python surface: records and their
id rules, keyword search against the plain Python rendering, the agent id
checks, checkpoints and history, export and import."""
import datetime
import fcntl
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

import recallbase_reference as reference
from velmora_mcp.zonvik.recallbase import LocalRecallbase


@pytest.fixture
def store(tmp_path):
    return LocalRecallbase(str(tmp_path / "data"), enable_vectors=False)



def agent_file(store, agent, name):
    return store._get_agent_path(agent) / name


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# ---- keyword search ----

DIAGNOSTIC = [
    ("I love coffee in the morning", ["coffee", "morning", "preference", "beverage"], "preferences"),
    ("Orlen is building an AI context storage system called zonvik", ["project", "zonvik", "AI", "storage"], "work"),
    ("User prefers Python over JavaScript for backend development",
     ["Python", "JavaScript", "programming", "backend"], "preferences"),
    ("The user's favorite color is blue", ["color", "blue", "favorite"], "preferences"),
]


@pytest.mark.parametrize("query,score", [
    ("What does user love to have in morning?", 1.65),
    ("coffee morning", 5.513),
    ("building project zonvik", 4.375),
    ("Python programming", 2.7),
    ("favorite color", 10.012),
])
def test_search_scores_of_the_diagnostic(store, query, score):
    for text, keywords, topic in DIAGNOSTIC:
        store.add_memory("test", text, memory_type="semantic", lossless_restatement=text, keywords=keywords,
                         topic=topic)
    [hit] = store.search_memory("test", query)
    assert hit["score"] == score


def test_search_worked_example(store):
    store.add_memory("a", "my favorite roaster sells coffee beans online", keywords=["coffee", "roaster"],
                     topic="shopping", importance=0.8)
    [hit] = store.search_memory("a", "favorite roaster")
    assert (hit["score"], hit["matched_words"], hit["total_query_words"]) == (10.665, 2, 2)
    assert list(hit)[-3:] == ["score", "matched_words", "total_query_words"]


SEARCH_RECORDS = [
    {"id": "m1", "content": "coffee? with friends", "lossless_restatement": "", "keywords": ["drink"],
     "topic": "food", "persons": ["Ana"], "importance": 0.0, "memory_type": "episodic", "created_at": "1"},
    {"id": "m2", "content": "x", "lossless_restatement": "The user drinks coffee daily", "keywords": [""],
     "topic": "", "persons": [], "memory_type": "semantic", "created_at": "2"},
    {"id": "m3", "content": "what is it about ana and coffee", "keywords": ["coffee"], "topic": "coffee talk",
     "persons": ["ana maria"], "importance": 0.5, "memory_type": "episodic", "created_at": "3",
     "score": 99, "matched_words": 7},
    {"id": "m4", "content": "only keyword here", "keywords": ["coffee"], "topic": "coffee",
     "persons": ["coffee"], "importance": 1, "memory_type": "episodic", "created_at": "4"},
    {"id": "m5", "content": "coffee coffee", "keywords": [], "topic": "", "persons": [],
     "importance": 0.5, "memory_type": "Episodic", "created_at": "5"},
]

SEARCH_CASES = [
    ("", 5, None), ("   ", 5, None), ("is it", 5, None), ("what is it", 5, None), ("coffee?", 5, None),
    ("coffee", 5, None), ("coffee coffee", 5, None), ("COFFEE with ANA", 5, None), ("coffee", 0, None),
    ("coffee", -1, None), ("coffee", 2, None), ("coffee", 5, "episodic"), ("coffee", 5, ""),
    ("drinks coffee", 5, None), ("ana", 5, None),
]


@pytest.mark.parametrize("query,top_k,memory_type", SEARCH_CASES)
def test_search_matches_the_python_rendering(tmp_path, query, top_k, memory_type):
    ours = LocalRecallbase(str(tmp_path / "n"), enable_vectors=False)
    theirs = reference.ReferenceRecallbase(str(tmp_path / "p"))
    for s in (ours, theirs):
        s._save_agent_data("a", "memories", [dict(r) for r in SEARCH_RECORDS])
    assert ours.search_memory("a", query, top_k, memory_type) == theirs.search_memory("a", query, top_k,
                                                                                       memory_type)


def test_search_of_a_malformed_record_fails(store):
    store._save_agent_data("a", "memories", [{"id": "x", "content": "coffee", "topic": None}])
    with pytest.raises(AttributeError):
        store.search_memory("a", "coffee")
    assert len(store.STOPWORDS) == 136 and "agent" in store.STOPWORDS


# ---- ids, listings, updates ----

def test_prefix_lookup_and_exact_change(store):
    full = "4f2a0000-aaaa-4bbb-8ccc-000000000000"
    store._save_agent_data("a", "memories", [{"id": full, "created_at": "1"}, {"id": "4f2a", "created_at": "2"},
                                             {"id": 7, "created_at": "3"}])
    before = agent_file(store, "a", "memories.json").read_bytes()
    assert store.get_memory_by_id("a", "4f2a")["id"] == full
    assert store.get_memory_by_id("a", "") is None  # every id starts with "": it names none
    assert store.get_memory_by_id("a", "7")["id"] == 7
    assert store.get_memory_by_id("a", "nope") is None
    assert store.update_memory("a", full[:8], {"topic": "t"}) is False
    assert store.delete_memory("a", full[:8]) is False
    assert agent_file(store, "a", "memories.json").read_bytes() == before
    assert store.count_logs("a") == 0
    assert store.delete_memory("a", "4f2a") is True
    assert store.delete_memory("a", "4f2a") is False
    assert [m["id"] for m in store.list_memories("a")] == [7, full]


@pytest.mark.parametrize("call,error,message", [(call, TypeError, message) for call, message in [
    (lambda s, mid: s.add_memory("a", "release notes", keywords=["v1", 2024]), r"^keywords\[1\] must be str, not int$"),
    (lambda s, mid: s.add_memory("a", "release notes", persons=[7]), r"^persons\[0\] must be str, not int$"),
    (lambda s, mid: s.add_memory("a", "release notes", entities=[None]), r"^entities\[0\] must be str, not NoneType$"),
    (lambda s, mid: s.add_memory("a", "release notes", keywords=[{"x"}]), "not JSON serializable"),
    (lambda s, mid: s.update_memory("a", mid, {"topic": "t", "keywords": [2024]}),
     r"^updates\['keywords'\]\[0\] must be str, not int$"),
    (lambda s, mid: s.update_memory("a", mid, {"persons": "Ana"}), r"^updates\['persons'\] must be list, not str$"),
    (lambda s, mid: s.update_memory("a", mid, {"entities": None}),
     r"^updates\['entities'\] must be list, not NoneType$"),
    # The other fields add_memory takes hold their kinds too: every search,
    # listing and summary reads them so.
    (lambda s, mid: s.update_memory("a", mid, {"lossless_restatement": 5}),
     r"^updates\['lossless_restatement'\] must be str, not int$"),
    (lambda s, mid: s.update_memory("a", mid, {"lossless_restatement": None}),
     r"^updates\['lossless_restatement'\] must be str, not NoneType$"),
    (lambda s, mid: s.update_memory("a", mid, {"topic": 5}), r"^updates\['topic'\] must be str, not int$"),
    (lambda s, mid: s.update_memory("a", mid, {"topic": None}), r"^updates\['topic'\] must be str, not NoneType$"),
    (lambda s, mid: s.update_memory("a", mid, {"content": ["x"]}), r"^updates\['content'\] must be str, not list$"),
    (lambda s, mid: s.update_memory("a", mid, {"importance": "high"}),
     r"^updates\['importance'\] must be float, not str$"),
    (lambda s, mid: s.update_memory("a", mid, {"importance": None}),
     r"^updates\['importance'\] must be float, not NoneType$"),
    (lambda s, mid: s.update_memory("a", mid, {"memory_type": 1}), r"^updates\['memory_type'\] must be str, not int$"),
    (lambda s, mid: s.update_memory("a", mid, {"metadata": []}),
     r"^updates\['metadata'\] must be dict or None, not list$"),
    (lambda s, mid: s.update_memory("a", mid, {"agent_id": 7}), r"^updates\['agent_id'\] must be str, not int$"),
    # The first bad key refuses the whole update, the good keys before it too.
    (lambda s, mid: s.update_memory("a", mid, {"extra": 1, "content": "new", "topic": 2}),
     r"^updates\['topic'\] must be str, not int$"),
    (lambda s, mid: s.add_document("a", "d.md", "x", tags=["ok", 1.5]), r"^tags\[1\] must be str, not float$"),
    (lambda s, mid: s.add_document("a", "d.md", "x", tags=[datetime.date(2024, 1, 1)]), "not JSON serializable"),
    (lambda s, mid: s.dag.add("x", keywords=[2024]), r"^keywords\[0\] must be str, not int$"),
    (lambda s, mid: s.dag.add("x", tags=[True]), r"^tags\[0\] must be str, not bool$"),
]] + [
    # An importance that is no finite number ranks a memory out of every
    # search (NaN) or ahead of all (inf), and strict JSON readers refuse it.
    (lambda s, mid: s.add_memory("a", "release notes", importance=float("nan")), ValueError,
     r"^importance must be a finite number, not nan$"),
    (lambda s, mid: s.add_memory("a", "release notes", importance=float("inf")), ValueError,
     r"^importance must be a finite number, not inf$"),
    (lambda s, mid: s.add_memory("a", "release notes", importance=float("-inf")), ValueError,
     r"^importance must be a finite number, not -inf$"),
    (lambda s, mid: s.update_memory("a", mid, {"content": "new", "importance": float("nan")}), ValueError,
     r"^updates\['importance'\] must be a finite number, not nan$"),
    (lambda s, mid: s.update_memory("a", mid, {"importance": float("inf")}), ValueError,
     r"^updates\['importance'\] must be a finite number, not inf$"),
    (lambda s, mid: s.update_memory("a", mid, {"importance": float("-inf")}), ValueError,
     r"^updates\['importance'\] must be a finite number, not -inf$"),
] + [
    # An int no float can hold breaks every search that scores it, so each
    # path that stores an importance refuses it as add_memory's argument does.
    (call, OverflowError, r"^int too large to convert to float$") for call in [
        lambda s, mid: s.add_memory("a", "release notes", importance=10**400),
        lambda s, mid: s.update_memory("a", mid, {"importance": 10**400}),
        lambda s, mid: s.update_memory("a", mid, {"content": "new", "importance": -10**400}),
        lambda s, mid: s.import_memories("a", {"memories": [{"content": "ok"}, {"importance": 10**400}]}),
        lambda s, mid: s.import_memories("a", {"memories": [{"importance": -10**400}]}, "replace"),
    ]
])
def test_a_list_of_text_refuses_other_items_before_anything_is_written(store, call, error, message):
    mid = store.add_memory("a", "release notes", keywords=["release"], persons=["Ana"])
    files = ("memories.json", "documents.json", "logs.json")
    before = {n: agent_file(store, "a", n).read_bytes() for n in files}
    staged = store.dag.status()["staged"]
    with pytest.raises(error, match=message):
        call(store, mid)
    assert {n: agent_file(store, "a", n).read_bytes() for n in files} == before
    assert store.dag.status()["staged"] == staged
    assert [m["id"] for m in store.search_memory("a", "release")] == [mid]


def test_lists_of_text_pass_unchanged(store):
    mid = store.add_memory("a", "x", keywords=["", "K"], persons=[], entities=None)
    assert store.update_memory("a", mid, {"persons": ["Ana"], "entities": []}) is True
    record = store.get_memory_by_id("a", mid)
    assert (record["keywords"], record["persons"], record["entities"]) == (["", "K"], ["Ana"], [])
    doc = store.add_document("a", "d.md", "x", tags=["t"])
    assert store.get_document_by_id("a", doc)["tags"] == ["t"]


def test_updates_of_the_kinds_add_memory_takes_keep_every_read_working(store):
    from velmora_mcp.zonvik.sessiondesk import Sessiondesk

    mid = store.add_memory("a", "release notes", keywords=["release"], topic="ship", persons=["Ana"])
    updates = {"importance": True, "metadata": None, "topic": "", "keywords": [], "memory_type": "semantic",
               "lossless_restatement": "release notes for v2", "extra": {"n": [1, None]}}
    assert store.update_memory("a", mid, updates) is True
    store.add_memory("a", "second release", topic="ship")
    record = store.get_memory_by_id("a", mid)
    assert {k: record[k] for k in updates} == updates
    assert {m["id"] for m in store.search_memory("a", "release")} >= {mid}
    assert mid in {m["id"] for m in store.hybrid_search_memory("a", "release")}
    assert store.count_memories("a", "semantic") == 1
    assert [m["id"] for m in store.export_memories("a")["memories"]][0] == mid
    desk = Sessiondesk(str(store.root_path))
    assert desk.what_do_i_know("a")["total_memories"] == 2
    assert desk.memory_summary("a")["status"] == "OK"
    assert desk.list_memories("a")["status"] == "OK"


@pytest.mark.parametrize("added, updates, finds, misses", [
    # The restatement add_memory copied from the content follows new content.
    ({}, {"content": "Deploys happen on Monday"}, "monday", "friday"),
    # One the caller wrote stays, and search keeps finding the memory by it.
    ({"lossless_restatement": "Release day is Friday"}, {"content": "Deploys happen on Monday"}, "friday", "monday"),
    # One the update sets is taken as given.
    ({}, {"content": "Deploys happen on Monday", "lossless_restatement": "Deploys wait for Sunday"}, "sunday",
     "monday"),
])
def test_changed_content_reaches_keyword_search_through_a_copied_restatement(store, added, updates, finds, misses):
    mid = store.add_memory("a", "Deploys happen on Friday", **added)
    assert store.update_memory("a", mid, updates) is True
    assert [m["id"] for m in store.search_memory("a", finds)] == [mid]
    assert store.search_memory("a", misses) == []
    assert store.get_memory_by_id("a", mid)["content"] == "Deploys happen on Monday"


def test_update_rules(store):
    mid = store.add_memory("a", "text", topic="old")
    assert store.update_memory("a", mid, {"id": "other", "topic": "new", "updated_at": "2000-01-01",
                                          "extra": 1}) is True
    record = store.get_memory_by_id("a", mid)
    assert record["id"] == mid and record["topic"] == "new" and record["updated_at"] > "2000"
    assert list(record)[-1] == "extra"
    assert store.update_memory("a", mid, {}) is True
    assert [e["action"] for e in store.list_logs("a")].count("update") == 2


def test_listing_order_and_slices_match_python(tmp_path):
    records = [{"id": str(i), "memory_type": t, "created_at": c}
               for i, (t, c) in enumerate([("a", "2"), ("b", "3"), ("a", "2"), ("a", "9"), ("b", "1")])]
    records.append({"id": "undated", "memory_type": "a"})
    # Many records sharing few timestamps, for listings of a short head.
    records += [{"id": f"r{i}", "memory_type": "ab"[i % 2], "created_at": str(i * 7 % 5)} for i in range(40)]
    ours = LocalRecallbase(str(tmp_path / "n"), enable_vectors=False)
    theirs = reference.ReferenceRecallbase(str(tmp_path / "p"))
    for s in (ours, theirs):
        s._save_agent_data("x", "memories", records)
    for args in [(None, 50, 0), ("a", 50, 0), ("", 50, 0), (None, 2, 1), (None, 2, -3), (None, -1, 0),
                 ("A", 50, 0), (None, 50, 10), (None, 3, 0), ("b", 4, 2), (None, 0, 0)]:
        assert ours.list_memories("x", *args) == theirs.list_memories("x", *args), args
        assert ours.count_memories("x", args[0]) == theirs.count_memories("x", args[0])


def test_listing_with_mixed_created_at_kinds_fails(store):
    store._save_agent_data("a", "logs", [{"created_at": "x"}, {"created_at": 3}])
    with pytest.raises(TypeError, match="not supported between instances"):
        store.list_logs("a")


# ---- foundation ----

def test_safe_ids_share_a_folder(store):
    for agent in ["a/b", "a.b", "a b", "a_b"]:
        store.add_memory(agent, agent)
    assert sorted(store.list_agents()) == ["a_b"]
    assert [m["agent_id"] for m in store.list_memories("a_b")][::-1] == ["a/b", "a.b", "a b", "a_b"]
    assert store._get_agent_path("cafe\u0301").name == "cafe_"
    assert store._get_agent_path("caf\u00e9").name == "caf\u00e9"
    assert store._get_agent_path("x\u00b2\u00bd-_").name == "x\u00b2\u00bd-_"


def test_the_memory_history_keeps_each_id_as_given(store):
    # Ids that share a folder stage, commit and keep a head each.
    for agent in ["a/b", "a.b"]:
        store.add_memory(agent, agent)
    store.commit_state("a/b", "one")
    assert [(c["message"], c["stats"]) for c in store.get_history("a/b")] == [("one", {"added": 1, "total": 1})]
    assert store.get_history("a.b") == []
    # A "/" names a folder of heads: no id holds a head and such a folder.
    for first, second, error in [("team", "team/alice", FileExistsError), ("x/y", "x", IsADirectoryError)]:
        store.add_memory(first, first)
        assert store.commit_state(first, first)
        store.add_memory(second, second)
        with pytest.raises(error):
            store.commit_state(second, second)


@pytest.mark.parametrize("agent", ["", "a\\b", "a\x00b", "a//b", "./a", "a/..", ".", "/a", "a/"])
def test_bad_agent_ids_are_refused_before_any_disk_access(store, agent):
    store.add_memory("keep", "kept")
    calls = [
        lambda: store.delete_agent(agent), lambda: store.add_memory(agent, "x"),
        lambda: store.count_memories(agent), lambda: store.create_checkpoint(agent, "c"),
        lambda: store.get_agent_stats(agent), lambda: store.import_memories(agent, {}),
        lambda: store._load_agent_data(agent, "memories"), lambda: store.get_history(agent),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="Invalid agent id"):
            call()
    assert store.list_agents() == ["keep"]
    assert store.count_memories("keep") == 1


def test_default_files_and_record_file_rules(store):
    assert store.count_memories("new") == 0
    folder = store._get_agent_path("new")
    assert sorted(os.listdir(folder)) == ["checkpoints.json", "documents.json", "logs.json", "memories.json",
                                          "settings.json"]
    assert list(read_json(folder / "settings.json")) == ["created_at"]
    assert store._load_agent_data("new", "notes") == [] and not (folder / "notes.json").exists()
    with pytest.raises(TypeError):
        store._load_agent_data("new", "settings")
    (folder / "memories.json").write_text("null")
    assert store.list_memories("new") == []
    store.add_memory("new", "after null")
    assert len(read_json(folder / "memories.json")) == 1


def test_a_vanished_agents_folder_fails_every_access_and_is_not_made_again(store):
    store.add_memory("a", "one")
    agents = store.root_path / "agents"
    shutil.rmtree(agents)  # a data disk no longer mounted
    calls = [lambda: store.count_memories("a"), lambda: store.add_memory("a", "two"),
             lambda: store.list_documents("new"), lambda: store._ensure_agent("new"),
             lambda: store._log_activity("a", "access", "x", "memory", "m", "agent", "a")]
    for call in calls:
        with pytest.raises(FileNotFoundError):
            call()
        assert not agents.exists()


def test_a_file_that_fails_to_load_is_never_overwritten(store):
    store.add_memory("a", "one")
    folder = store._get_agent_path("a")
    path = folder / "memories.json"
    path.write_bytes(b"[{broken")
    # A change of the records needs them: it fails and leaves the file.
    with pytest.raises(json.JSONDecodeError):
        store.add_memory("a", "two")
    assert path.read_bytes() == b"[{broken"
    # Replacing them whole keeps the broken file aside, under a new name.
    assert store.import_memories("a", {"memories": [{"content": "new"}]}, "replace")["imported"] == 1
    [aside] = [p for p in os.listdir(folder) if p.startswith("memories.json.corrupt-")]
    assert (folder / aside).read_bytes() == b"[{broken"
    assert [m["content"] for m in store.list_memories("a")] == ["new"]
    path.write_bytes(b"{}")
    store._save_agent_data("a", "memories", [])
    assert len([p for p in os.listdir(folder) if p.startswith("memories.json.corrupt-")]) == 2
    assert store.count_memories("a") == 0


@pytest.mark.parametrize("plant", ["symlink", "fifo", "folder"])
def test_something_planted_in_place_of_a_record_file_is_refused(store, tmp_path, plant):
    store.add_memory("a", "one")
    path = store._get_agent_path("a") / "memories.json"
    target = tmp_path / "elsewhere.json"
    target.write_text("[]")
    path.unlink()
    if plant == "symlink":
        path.symlink_to(target)
    elif plant == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()
    calls = [lambda: store.add_memory("a", "two"), lambda: store.list_memories("a"),
             lambda: store.search_memory("a", "one"), lambda: store._save_agent_data("a", "memories", []),
             lambda: store.import_memories("a", {"memories": []}, "replace")]
    for call in calls:
        with pytest.raises(OSError):
            call()
    assert target.read_text() == "[]"
    if plant == "symlink":
        assert path.is_symlink()


def test_log_keeps_the_newest_thousand(store):
    store._save_agent_data("a", "logs", [{"id": str(i)} for i in range(1005)])
    store._log_activity("a", "access", "session_start", "session", "s1", "system", "system")
    logs = store._load_agent_data("a", "logs")
    assert len(logs) == 1000 and logs[0]["id"] == "6" and logs[-1]["resource_id"] == "s1"
    assert logs[-1]["details"] == {}


@pytest.mark.parametrize("bad", [b'[{"id": "cut', b'{"not": "a list"}', b"[\xff]"])
def test_an_unreadable_log_is_kept_aside_and_the_change_is_made_once(store, bad):
    mid = store.add_memory("a", "first")
    folder = store._get_agent_path("a")
    changes = [
        ("add_memory", lambda: store.add_memory("a", "second"), lambda: store.count_memories("a") == 2),
        ("add_document", lambda: store.add_document("a", "d.md", "text"), lambda: store.count_documents("a") == 1),
        ("update_memory", lambda: store.update_memory("a", mid, {"topic": "t"}),
         lambda: store.get_memory_by_id("a", mid)["topic"] == "t"),
        ("create_checkpoint", lambda: store.create_checkpoint("a", "c"), lambda: store.count_checkpoints("a") == 1),
    ]
    for n, (name, change, done) in enumerate(changes, 1):
        (folder / "logs.json").write_bytes(bad)
        change()  # once, without an error
        assert done(), name
        [entry] = store.list_logs("a")
        assert entry["resource_type"] == name.split("_")[1], name
        asides = sorted(p for p in os.listdir(folder) if p.startswith("logs.json.corrupt-"))
        assert len(asides) == n and all((folder / p).read_bytes() == bad for p in asides), name


def test_a_change_whose_log_cannot_be_written_answers_and_is_stored_once(store, capsys):
    mid = store.add_memory("a", "first")
    doc = store.add_document("a", "d.md", "text")
    logs = store._get_agent_path("a") / "logs.json"
    logs.unlink()
    logs.mkdir()  # every append to the log now fails
    changes = [
        (lambda: store.add_memory("a", "second"), lambda: store.count_memories("a") == 2),
        (lambda: store.add_document("a", "e.md", "text"), lambda: store.count_documents("a") == 2),
        (lambda: store.update_memory("a", mid, {"content": "changed"}),
         lambda: store.get_memory_by_id("a", mid)["content"] == "changed"),
        (lambda: store.create_checkpoint("a", "c"), lambda: store.count_checkpoints("a") == 1),
        (lambda: store.delete_document("a", doc), lambda: store.count_documents("a") == 1),
    ]
    for n, (change, done) in enumerate(changes):
        change()  # answers: raising would have a caller who retries store it twice
        assert done(), n
        [line] = [l for l in capsys.readouterr().err.splitlines() if l.startswith("[")]
        assert line.startswith("[Recallbase] Failed to log activity for ") and "Is a directory" in line, line
    with pytest.raises(OSError):  # a direct log call still raises
        store._log_activity("a", "access", "x", "memory", "m", "agent", "a")


def test_a_memory_whose_history_cannot_be_written_is_not_stored(store):
    store.add_memory("a", "first")
    objects = store.root_path / ".zonvik" / "objects"
    shutil.rmtree(objects)
    objects.write_text("not a folder")
    with pytest.raises(OSError):
        store.add_memory("a", "second")
    assert [m["content"] for m in store.list_memories("a")] == ["first"]
    assert store.count_logs("a") == 1
    os.remove(objects)
    objects.mkdir()
    store.add_memory("a", "third")
    # Only what was stored is staged: the first memory and the third.
    assert store.get_agent_stats("a")["memories"]["total"] == 2
    store.create_checkpoint("a", "c")
    [commit] = store.get_history("a", 1)
    assert commit["stats"]["added"] == 2


def test_a_checkpoint_list_that_fails_to_load_fails_before_the_commit(store):
    store.add_memory("a", "staged")
    path = store._get_agent_path("a") / "checkpoints.json"
    path.write_bytes(b"[{broken")
    with pytest.raises(json.JSONDecodeError):
        store.create_checkpoint("a", "fails")
    assert store.get_history("a") == []  # the memory is still staged, not committed
    path.write_text("[]")
    store.create_checkpoint("a", "works")
    [commit] = store.get_history("a")
    assert commit["stats"]["added"] == 1
    assert [c["commit_hash"] for c in store.list_checkpoints("a")] == [commit["sha"]]


def test_a_config_made_meanwhile_by_another_process_is_kept(tmp_path):
    """The config is made under the root folder's lock: a store set up while
    another process holds it waits, then reads the config made meanwhile."""
    root = tmp_path / "r"
    root.mkdir()
    held = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(held, fcntl.LOCK_EX)
    setup = subprocess.Popen(
        [sys.executable, "-c", "import sys; from velmora_mcp.zonvik.recallbase import LocalRecallbase; "
         "print(LocalRecallbase(sys.argv[1], enable_vectors=False)._config)", str(root)],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), stdout=subprocess.PIPE, text=True)
    try:
        for _ in range(100):  # a setup that ignores the lock writes its config at once
            assert not (root / "config.json").exists()
            time.sleep(0.005)
        (root / "config.json").write_text('{"made": "meanwhile"}')
    finally:
        os.close(held)
    out, _ = setup.communicate(timeout=120)
    assert out.strip() == "{'made': 'meanwhile'}"
    assert (root / "config.json").read_text() == '{"made": "meanwhile"}'


def test_config_is_kept_and_remade(tmp_path):
    root = tmp_path / "r"
    first = LocalRecallbase(str(root), enable_vectors=False)
    assert list(first._config) == ["version", "created_at", "default_agent"]
    (root / "config.json").write_text('[1, "own"]')
    assert LocalRecallbase(str(root), enable_vectors=False)._config == [1, "own"]
    assert (root / "config.json").read_text() == '[1, "own"]'


# ---- documents ----

def test_documents(store):
    a = store.add_document("a", "f.md", "\u00e4\u00f6\u00fc")
    store.add_document("a", "f.md", "", folder="other", tags=["t"])
    doc = store.get_document_by_id("a", a[:8])
    assert doc["size_bytes"] == 6 and (doc["folder"], doc["content_type"], doc["description"]) == (
        "knowledge", "markdown", "")
    assert doc["tags"] == [] and doc["metadata"] == {}
    assert store.count_documents("a", "") == 2 and store.count_documents("a", "other") == 1
    assert store.list_documents("a", limit=0) == [] and len(store.list_documents("a", limit=-1)) == 1
    assert store.delete_document("a", a[:8]) is False and store.delete_document("a", a) is True
    delete = store.list_logs("a")[0]
    assert (delete["action"], delete["actor_type"], delete["resource_id"]) == ("delete", "user", a)


# ---- checkpoints and history ----

def test_checkpoint_hash_sequence_and_history(store):
    cp0 = store.create_checkpoint("a", "empty")
    store.add_memory("a", "one", memory_type="semantic")
    store.add_memory("a", "two", memory_type="unusual")
    cp1 = store.create_checkpoint("a", "first name", metadata={})
    cp2 = store.create_checkpoint("a", "again")
    records = {c["id"]: c for c in store.list_checkpoints("a")}
    assert records[cp0]["commit_hash"] is None and records[cp2]["commit_hash"] is None
    sha = records[cp1]["commit_hash"]
    assert len(sha) == 64 and records[cp1]["memory_counts"] == {"episodic": 0, "semantic": 1, "procedural": 0,
                                                                "working": 0}
    assert list(records[cp1]) == ["id", "agent_id", "checkpoint_type", "name", "description", "commit_hash",
                                  "memory_counts", "metadata", "created_at"]
    [entry] = store.get_history("a")
    assert (entry["sha"], entry["message"], entry["stats"]) == (sha, "Checkpoint: first name",
                                                                {"added": 2, "total": 2})
    assert store.commit_state("a", "nothing") is None
    assert store.dag.current_agent == "a"
    assert store.get_history("a", 0) == []
    assert store.rollback("a", "0" * 64) == {"error": "Commit not found"}


def test_one_agents_checkpoint_commits_only_its_own_memories(store):
    store.add_memory("a", "from a")
    store.add_memory("b", "from b")
    cp = store.create_checkpoint("b", "b only")
    assert store.get_checkpoint_by_id("b", cp)["commit_hash"] is not None
    [b_commit] = store.get_history("b")
    assert b_commit["stats"] == {"added": 1, "total": 1}
    sha = store.commit_state("a", "a's turn")
    [a_commit] = store.get_history("a")
    assert a_commit["sha"] == sha and a_commit["stats"] == {"added": 1, "total": 1}
    assert store.get_agent_stats("b")["dag_history"] == 1


def test_history_errors_other_than_nothing_staged_reach_the_caller(store):
    store.add_memory("a", "staged")
    refs = store.root_path / ".zonvik" / "refs" / "agents"
    os.rmdir(refs)
    refs.write_text("not a folder")
    with pytest.raises(OSError):
        store.create_checkpoint("a", "fails")
    with pytest.raises(OSError):
        store.commit_state("a", "fails")
    assert store.count_checkpoints("a") == 0


def test_dag_history_is_capped_and_survives_agent_removal(store):
    for i in range(105):
        store.add_memory("a", f"m{i}")
        store.commit_state("a", f"c{i}")
    stats = store.get_agent_stats("a")
    assert stats["dag_history"] == 100 and stats["memories"]["total"] == 105
    assert store.delete_agent("a") is True and store.delete_agent("a") is False
    assert store.count_memories("a") == 0 and len(store.get_history("a", 3)) == 3


# ---- export and import ----

def test_export_then_import_gives_new_ids(store):
    store.add_memory("a", "one", keywords=["k"])
    store.add_memory("a", "two")
    store.add_document("a", "d.md", "doc")
    bundle = store.export_memories("a")
    assert list(bundle) == ["version", "agent_id", "exported_at", "memories", "documents", "checkpoints"]
    old = [m["id"] for m in bundle["memories"]]
    assert store.import_memories("b", bundle) == {"status": "success", "imported": 2}
    new = [m["id"] for m in store.list_memories("b")]
    assert not set(old) & set(new)
    assert [m["id"] for m in bundle["memories"]] == new[::-1]
    assert all("imported_at" in m for m in bundle["memories"])
    assert store.import_memories("b", bundle)["imported"] == 2 and store.count_memories("b") == 4


def test_an_import_of_no_memories_still_makes_the_agent(store):
    for agent, bundle in [("new", {"memories": []}), ("bare", {})]:
        assert store.import_memories(agent, bundle) == {"status": "success", "imported": 0}
        assert sorted(p.name for p in store._get_agent_path(agent).iterdir()) == [
            "checkpoints.json", "documents.json", "logs.json", "memories.json", "settings.json"]
        assert read_json(agent_file(store, agent, "memories.json")) == []
    assert sorted(store.list_agents()) == ["bare", "new"]


def test_replace_restores_the_bundles_documents(store):
    store.add_memory("a", "old")
    store.add_document("a", "old.md", "old")
    store.create_checkpoint("a", "kept")
    bundle = {"memories": [{"content": "new"}], "documents": [{"id": "d1", "filename": "n.md", "content": "n"}]}
    assert store.import_memories("a", bundle, "replace")["imported"] == 1
    assert [m["content"] for m in store.list_memories("a")] == ["new"]
    assert [d["id"] for d in store.list_documents("a")] == ["d1"]
    assert store.count_checkpoints("a") == 1
    assert store.import_memories("a", {}, "replace") == {"status": "success", "imported": 0}
    assert store.count_memories("a") == 0 and store.count_documents("a") == 0


@pytest.mark.parametrize("bundle,message", [
    ({"memories": {"a": 1}}, "must be a list"),
    ({"memories": [{"content": "ok"}, "text"]}, "memory 1 of the bundle must be a dict"),
    ({"memories": [{"keywords": ["a", 1]}]}, "'keywords' must be a list of str"),
    ({"memories": [{"importance": "high"}]}, "'importance' must be a number"),
    ({"memories": [{"content": "ok"}, {"importance": float("nan")}]},
     "^memory 1 of the bundle: 'importance' must be a finite number, not nan$"),
    ({"memories": [{"importance": float("inf")}]}, "'importance' must be a finite number, not inf$"),
    ({"memories": [{"importance": float("-inf")}]}, "'importance' must be a finite number, not -inf$"),
    ({"memories": [{"metadata": []}]}, "'metadata' must be dict"),
    ({"memories": [{"created_at": None}]}, "'created_at' must be str"),
    ({"memories": [], "documents": [{"tags": "x"}]}, "document 0 of the bundle: 'tags'"),
])
def test_a_bad_bundle_is_refused_before_anything_changes(store, bundle, message):
    store.add_memory("a", "kept")
    store.add_document("a", "kept.md", "kept")
    before = {n: agent_file(store, "a", n).read_bytes() for n in ("memories.json", "documents.json")}
    with pytest.raises(ValueError, match=message):
        store.import_memories("a", bundle, "replace")
    assert {n: agent_file(store, "a", n).read_bytes() for n in before} == before


def test_values_with_no_json_form_are_stored_in_text_form(tmp_path, recall_fixed_values):
    from datetime import datetime
    from pathlib import PurePosixPath

    odd = {"when": datetime(2025, 1, 2, 3, 4, 5), "where": PurePosixPath("/a/b"), "set": {"x"}, "ok": [1, (2, 3)]}
    roots = {}
    for name, make in [("native", lambda r: LocalRecallbase(r, enable_vectors=False)),
                       ("python", reference.ReferenceRecallbase)]:
        recall_fixed_values()
        store = make(str(tmp_path / name))
        mid = store.add_memory("a", "text")
        assert store.update_memory("a", mid, dict(odd)) is True
        store.add_document("a", "d.md", "body", tags=["t"], metadata=dict(odd))
        store.create_checkpoint("a", "c", metadata=dict(odd))
        store._log_activity("a", "access", "x", "y", "z", "system", "system", dict(odd))
        assert store.get_memory_by_id("a", mid)["when"] == "2025-01-02 03:04:05"
        roots[name] = store._get_agent_path("a")
    for f in ("memories.json", "documents.json", "checkpoints.json", "logs.json"):
        assert (roots["native"] / f).read_bytes() == (roots["python"] / f).read_bytes(), f


def test_values_with_no_json_form_are_refused_before_writing(store):
    with pytest.raises(TypeError, match="not JSON serializable"):
        store.add_memory("a", "x", metadata={"when": object()})
    with pytest.raises(TypeError, match="importance must be float, not str"):
        store.add_memory("a", "x", importance="high")
    assert store.count_memories("a") == 0 and store.count_logs("a") == 0
