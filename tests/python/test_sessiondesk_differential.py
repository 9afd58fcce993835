"""The native folder view and session desk against a plain Python rendering
(tests/support/sessiondesk_model.py), over generated messages, paths, records
and operations. Each side has its own copy of an in-memory store; both run
with the same fixed clock and ids, and after every operation the results and
the stores' contents must be equal."""
import copy
import itertools
import random
import sys
import types
from datetime import datetime

import pytest

import fake_recallbase
import sessiondesk_model as model
from velmora_mcp._native import _selftest
from velmora_mcp.zonvik.folderview import FolderType
from velmora_mcp.zonvik.sessiondesk import Sessiondesk

START = 1741356309  # a fixed second: every operation starts its clock here
START_ISO = datetime.fromtimestamp(START).isoformat()


class Store(fake_recallbase.FakeRecallbase):
    """The fake store with the lookup rule of ours (an id that is not text is
    compared in its text form, a missing one as the empty text), its record
    file reader, and a search that tolerates odd records."""

    def _get(self, kind, agent_id, rid):
        self.calls.append("get_" + kind)
        for r in self._list(agent_id, kind):
            if r.get("id") == rid or str(r.get("id", "")).startswith(rid):
                return r
        return None

    def _load_agent_data(self, agent_id, kind):
        return list(self._list(agent_id, kind))

    def search_memory(self, agent_id, query, top_k=5, memory_type=None):
        words = query.lower().split()
        hits = [dict(m, score=1.0) for m in self._list(agent_id, "memories")
                if any(w in str(m.get("lossless_restatement", "")).lower() for w in words)]
        return hits[:top_k]


def same(native, expected):
    if expected is model.NOW:
        return isinstance(native, str) and native[:19] == START_ISO[:19]
    if isinstance(expected, dict):
        return (isinstance(native, dict) and list(native) == list(expected)
                and all(same(native[k], v) for k, v in expected.items()))
    if isinstance(expected, list):
        return isinstance(native, list) and len(native) == len(expected) and all(map(same, native, expected))
    return type(native) is type(expected) and native == expected


class Pair:
    """The native desk and the model desk, each over its own store."""

    def __init__(self, monkeypatch):
        module = types.ModuleType("velmora_mcp.zonvik.recallbase")
        module.LocalRecallbase = Store
        monkeypatch.setitem(sys.modules, "velmora_mcp.zonvik.recallbase", module)
        self.native = Sessiondesk("root")
        self.model_ids = itertools.count(1)
        self.model = model.ModelDesk(Store("root"), lambda: "00000000-0000-4000-8000-%012d" % next(self.model_ids))
        monkeypatch.setattr(model, "clock", lambda: START_ISO)
        self.next_id = self.next_stamp = 0

    def seed(self, agent, kind, records):
        for store in (self.native.store, self.model.store):
            store._list(agent, kind).extend(copy.deepcopy(records))

    def _side(self, fn):
        fake_recallbase._ids = itertools.count(self.next_id)
        fake_recallbase._clock = itertools.count(self.next_stamp)
        _selftest.fix_clock(START)
        _selftest.fix_ids(True)
        try:
            return ("ok", fn())
        except Exception as e:  # the kind of failure must agree too
            return ("error", type(e).__name__)
        finally:
            _selftest.fix_ids(False)
            _selftest.fix_clock(None)

    def run(self, label, native_fn, model_fn):
        got = self._side(native_fn)
        self.model_ids = itertools.count(1)
        want = self._side(model_fn)
        self.next_id, self.next_stamp = next(fake_recallbase._ids), next(fake_recallbase._clock)
        assert got[0] == want[0] and same(got[1], want[1]), (label, got, want)
        assert self.native.store.data == self.model.store.data, label
        return got[1]

    def call(self, name, *args, **kwargs):
        return self.run((name, args, kwargs), lambda: getattr(self.native, name)(*args, **kwargs),
                        lambda: getattr(self.model, name)(*args, **kwargs))

    def fs(self, name, *args, **kwargs):
        return self.run(("fs." + name, args, kwargs), lambda: getattr(self.native.fs, name)(*args, **kwargs),
                        lambda: getattr(self.model.fs, name)(*args, **kwargs))


@pytest.fixture
def pair(monkeypatch):
    return Pair(monkeypatch)


PHRASES = ["my name is", "I'm ", "i am", "I AM ", "I prefer", "i like", "I don't like", "i hate", "whatever",
           "working on", "my project", "rebuilding", "developing", "birthday", "deadline", "meeting",
           "What a disappointment", "remember", "don't forget", "important", "favorite", "tell me", "do you know",
           "actually", "no,", "No ", "wrong", "incorrect", "?", "at work", "İstanbul", "ΣΟΦΟΣ", "I’m", "KELVIN \u212a"]
FILLER = ["tea", "the plan", "Ana", "Bob", "café", "ok", "x" * 30, "\U0001f600", "", " "]


def message(rnd):
    return "".join(rnd.choice(PHRASES + FILLER * 2) + rnd.choice(["", " ", ", "]) for _ in range(rnd.randint(0, 6)))


def fact(rnd):
    keys = {"lossless_restatement": message(rnd), "memory_type": rnd.choice(["semantic", "episodic", "working"]),
            "topic": rnd.choice(["", "work", "Work", "café"]), "persons": rnd.sample(["Ana", "Bob", "Émile"], 2),
            "keywords": ["k"], "importance": rnd.choice([0.5, 1, 0.9]), "metadata": {"n": rnd.randint(0, 9)},
            "content": "ignored"}
    return {k: v for k, v in keys.items() if rnd.random() < 0.7}


def odd_records():
    """Records a store may hold that the view must list, skip or find exactly."""
    memories = [
        {"id": "a0000000-dup-1", "content": "first", "memory_type": "episodic", "created_at": "2025-01-01T00:00:00"},
        {"id": "a0000000-dup-2", "content": "", "lossless_restatement": "second", "memory_type": "episodic",
         "created_at": "2025-01-01T00:00:00"},
        {"content": {"nested": [1, 2.5, None, True]}, "memory_type": "semantic"},  # no id, no created_at
        {"id": 7, "content": "numeric id", "memory_type": "semantic", "created_at": "2025-01-02T00:00:00.5"},
        {"id": "short", "content": "Zürich café ünïcödé", "memory_type": "Episodic", "created_at": "2025"},
    ]
    documents = [
        {"id": "a1111111-0000", "filename": "notes.md", "content": "notes", "folder": "knowledge",
         "size_bytes": 5, "created_at": "2025-02-01T00:00:00"},
        {"id": "a2222222-0000", "filename": "plan_a1111111.md", "content": "plan", "folder": "knowledge",
         "content_type": "text", "size_bytes": 4.5, "created_at": "2025-02-02T00:00:00"},
        {"id": "a3333333-0000", "content": "no name", "folder": "references", "created_at": "2025-02-03T00:00:00"},
        {"id": "a4444444-0000", "filename": 3, "content": "bad name", "folder": "references"},
        {"id": "a5555555-0000", "filename": "report_final.draft.md", "content": "draft", "folder": "knowledge",
         "size_bytes": "big"},
    ]
    checkpoints = [
        {"id": "c1", "checkpoint_type": "snapshot", "name": "s", "metadata": {"k": ["v", 1]},
         "created_at": "2025-03-01T00:00:00"},
        {"id": "c2", "checkpoint_type": "session", "name": "t", "created_at": "2025-03-01T00:00:00"},
        {"id": "c3", "checkpoint_type": "snapshots", "name": "u", "metadata": {}, "created_at": "2025-03-02"},
        {"id": "c4", "checkpoint_type": "Session", "name": "v", "metadata": {"q": "it's"}},
    ]
    logs = [
        {"id": "l1", "log_type": "mutation", "action": "create", "details": {"a": "é"},
         "created_at": "2025-04-01T00:00:00"},
        {"id": "l2", "log_type": "access", "action": "read", "created_at": "2025-04-01T00:00:00"},
        {"id": "l3", "log_type": "error", "action": "fail", "details": {"why": [1, {"x": None}]}},
        {"id": "l4", "log_type": "errors", "details": {}, "created_at": "2025-04-02T00:00:00"},
        {"id": "l5", "log_type": "activity", "action": 5, "created_at": "2025-04-03T00:00:00"},
    ]
    return {"memories": memories, "documents": documents, "checkpoints": checkpoints, "logs": logs}


LIST_PATHS = ["", "/", "//", "context", "CONTEXT/", "Context", "context/episodic", "context/semantic",
              "context/Episodic", "context//episodic", "context/episodic/extra/parts", "documents", "documents/knowledge",
              "documents/references", "checkpoints", "checkpoints/snapshots", "checkpoints/sessions",
              "checkpoints/Session", "checkpoints/", "checkpoints//x", "logs", "logs/activity", "logs/errors",
              "logs/mutation", "logs//", "agents", "agents/x", "agents/x/context", "agents//y", "agent", "logs2",
              "/context/working/"]


def file_paths(desk, agent):
    """Paths of listed files, and look-alikes that must find nothing or the
    right record."""
    paths = ["context/episodic", "agents/alpha/stats.json", "context/episodic/x_.json", "documents/knowledge/",
             "documents/knowledge/notes.md", "documents/x/plan_a1111111.md", "documents/knowledge/report_final.draft.md",
             "documents/knowledge/a1111111", "context/semantic/unknown_short.json", "logs/x/Log_unknown_l3.txt",
             "context/episodic/notes/x/2025_a0000000.json", "checkpoints/a/Checkpoint_x_c4.json", "other/a/b_c.json"]
    for folder in ("context//all", "documents/knowledge", "documents/references", "checkpoints/sessions",
                   "checkpoints/snapshots", "logs/activity", "logs/errors"):
        for node in desk.fs.list_dir(agent, folder):
            paths.append(node["path"])
    return paths


@pytest.mark.parametrize("seed", range(40))
def test_generated_operations_agree(pair, seed):
    rnd = random.Random(seed)
    agent = rnd.choice(["a", "team/a.b", "Ana ünï"])
    odd = odd_records()
    for kind, records in odd.items():
        pair.seed(agent, kind, records)
    pair.call("session_start", agent, auto_pull_context=rnd.random() < 0.8)
    for _ in range(60):
        op = rnd.randrange(16)
        if op == 0:
            pair.call("auto_remember", agent, message(rnd))
        elif op == 1:
            pair.call("add_memory", agent, [fact(rnd) for _ in range(rnd.randint(0, 3))])
        elif op == 2:
            pair.call("should_remember", message(rnd))
            pair.call("pre_response_check", message(rnd), "topic")
        elif op == 3:
            pair.call("am_i_missing_something", message(rnd), rnd.choice([None, "", agent, "nobody"]))
        elif op == 4:
            pair.call("search_memory", agent, message(rnd), top_k=rnd.choice([1, 3, 5, 2.7]))
            pair.call("get_context_answer", agent, rnd.choice(["tea", "café", "name", "x" * 30]))
        elif op == 5:
            pair.call("list_memories", agent, limit=rnd.choice([1, 2, 5, 50, 0, -1]),
                      offset=rnd.choice([0, 1, 3, 10, -2]), filter_topic=rnd.choice([None, "", "WORK", "caf", "x"]),
                      filter_person=rnd.choice([None, "", "ali", "ANA", "a', 'b", "émile"]))
        elif op == 6:
            pair.call("memory_summary", agent, focus_topic=rnd.choice([None, "", "topic", "café", "zzz"]),
                      summary_length=rnd.choice(["medium", "detailed", "brief", "Medium"]))
        elif op == 7:
            pair.call("what_do_i_know", agent)
            pair.call("get_memory_hints", agent)
        elif op == 8:
            pair.call("list_dir", agent, rnd.choice(LIST_PATHS))
        elif op == 9:
            pair.call("read_file", agent, rnd.choice(file_paths(pair.native, agent)))
        elif op == 10:
            pair.fs("delete_file", agent, rnd.choice(file_paths(pair.native, agent)),
                    actor=rnd.choice([None, None, "user", "agent", "User"]))
        elif op == 11:
            path = rnd.choice(["context", "context/semantic", "context/Preferences", "documents/knowledge",
                               "documents/references/a/b", "documents/knowledge/n.md", "checkpoints/snapshots",
                               "logs/activity", "agents/x", "CONTEXT/working"])
            pair.fs("write_file", agent, path, message(rnd), rnd.choice([None, {}, {"k": 1}]),
                    actor=rnd.choice([None, None, "user", "agent", "system"]))
        elif op == 12:
            pair.call("get_folder_stats", agent)
        elif op == 13:
            pair.call("conversation_checkpoint", agent, message(rnd), rnd.choice([None, [], ["p"]]))
        elif op == 14:
            pair.call("session_end", agent, rnd.choice([None, "", "summary"]), rnd.choice([None, [], ["k"]]))
            pair.call("session_start", agent, auto_pull_context=True)
        else:
            pair.call("export_memories", agent)
            pair.call("get_agent_stats", agent)
    for path in LIST_PATHS:
        pair.call("list_dir", agent, path)


def test_permission_answers_agree(pair):
    for folder in list(FolderType) + ["context/episodic"]:
        for actor in ("user", "agent", "User", "system"):
            for action in ("read", "write", "delete", "append", "full"):
                key = folder.value if isinstance(folder, FolderType) else None
                expected = model.permitted(key, actor, action) if key else False
                assert pair.native.fs.check_permission(folder, actor, action) is expected


@pytest.mark.parametrize("actor", [None, "user", "agent"])
def test_every_listed_file_reads_and_deletes_alike(pair, actor):
    for kind, records in odd_records().items():
        pair.seed("a", kind, records)
    pair.call("add_memory", "a", [{"lossless_restatement": "I like tea", "memory_type": "episodic"}])
    pair.fs("write_file", "a", "documents/knowledge/notes.md", "second notes")
    pair.call("session_start", "a")
    paths = file_paths(pair.native, "a")
    for path in paths:
        pair.call("read_file", "a", path)
    for path in paths:
        pair.fs("delete_file", "a", path, actor=actor)
        pair.call("get_folder_stats", "a")
