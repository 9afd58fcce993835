"""The memory retriever through the package: query analysis, depth, the
symbolic filter, reflection rounds and the process-wide retriever."""
import threading
from datetime import datetime, timedelta

import pytest

from velmora_mcp import _native
from velmora_mcp.zonvik import blendseek as bs_module
from velmora_mcp.zonvik.blendseek import Blendseek, RetrievalConfig, get_retriever, reset_retriever
from velmora_mcp.zonvik.embedbank import reset_embedbank
from velmora_mcp.zonvik.embedding import reset_embedding_client

NOW = 1700000000  # 2023-11-14 22:13:20 UTC


class FakeBank:
    """A duck-typed vector store answering hybrid searches from a table."""

    def __init__(self, answers=None):
        self.answers = answers or {}
        self.calls = []

    def hybrid_search(self, agent_id, query, memories, top_k=5, semantic_weight=0.6, keyword_weight=0.4):
        self.calls.append((query, top_k, semantic_weight, keyword_weight))
        return [dict(h) for h in self.answers.get(query, [])][:top_k]

    def semantic_search(self, agent_id, query, memories, top_k=5):
        return [{"id": "s"}]

    def keyword_search(self, query, memories, top_k=5):
        return [{"id": "k"}]


@pytest.fixture
def seek():
    _native._selftest.set_clock(NOW)
    yield Blendseek(FakeBank(), RetrievalConfig())
    _native._selftest.set_clock(None)


@pytest.mark.parametrize("query, keywords, persons, complexity", [
    ("What did Alice say?", ["alice", "say?"], ["Alice"], 0.7000000000000001),
    ("show me the logs", ["logs"], [], 0.4),
    ("Meeting with Bob and Carol yesterday", ["meeting", "bob", "carol", "yesterday"], ["Meeting", "Bob", "Carol"],
     0.8999999999999999),
    ("Recently, what did Dana and Eve plan for the Berlin trip last week?",
     ["recently,", "dana", "eve", "plan", "berlin", "trip", "last", "week?"],
     ["Recently,", "Dana", "Eve", "Berlin"], 0.9999999999999999),
    ("I", [], [], 0.05),
    ("(Bob) met AI and Bob-Smith", ["(bob)", "met", "bob-smith"], ["AI", "Bob-Smith"], 0.75),
    ("Alice met Alice", ["alice", "met", "alice"], ["Alice", "Alice"], 0.55),
    ("   ", [], [], 0.0),
])
def test_query_analysis(seek, query, keywords, persons, complexity):
    a = seek._analyze_query(query)
    assert list(a) == ["keywords", "persons", "time_filter", "entities", "complexity", "original_query"]
    assert (a["keywords"], a["persons"], a["complexity"], a["original_query"]) == (keywords, persons, complexity, query)


def iso(dt):
    return dt.isoformat()


@pytest.mark.parametrize("query, kind, days", [
    ("yesterday and today", "today", 0),
    ("yesterday", "yesterday", 1),
    ("last\tweek", "last_week", 7),
    ("last   month", "last_month", 30),
    ("LAST WEEK", "last_week", 7),
    ("this week", "this_week", 7),
    ("this month", "this_month", 30),
    ("recently", "recent", 7),
    ("yeſterday", "yesterday", 1),              # IGNORECASE relates ſ to s
    ("last\u2003week", "last_week", 7),         # Unicode white space
    ("lastweek", None, 0),
    ("recents", None, 0),
    ("today_x", None, 0),                      # "_" is a word character
    ("éyesterday", None, 0),                   # so is é
])
def test_time_filter(seek, query, kind, days):
    tf = seek._extract_time_filter(query)
    if kind is None:
        assert tf is None
        return
    now = datetime.fromtimestamp(NOW)
    assert tf == {"type": kind, "start": iso(now - timedelta(days=days)), "end": iso(now)}


@pytest.mark.parametrize("base_k, analysis, expected", [
    (5, {"complexity": 0.0}, 5), (5, {"complexity": 0.1}, 5), (5, {"complexity": 0.35}, 6), (5, {}, 7),
    (5, {"complexity": 1.0}, 10), (3, {"complexity": 0.2}, 3), (10, {"complexity": 0.7}, 17),
    (-2, {"complexity": 0.5}, -2), (4.9, {"complexity": 0.5}, 6),
])
def test_dynamic_k(seek, base_k, analysis, expected):
    assert seek._compute_dynamic_k(analysis, base_k) == expected


def test_symbolic_filter(seek):
    now = datetime.fromtimestamp(NOW)
    hits = [
        {"id": "a", "hybrid_score": 0.6, "created_at": iso(now - timedelta(hours=1))},
        {"id": "b", "hybrid_score": 0.5, "persons": ["alice", "Bob"], "created_at": iso(now + timedelta(minutes=5))},
        {"id": "c", "hybrid_score": 0.523, "persons": ["Alice", "Alice"]},
        {"id": "d", "hybrid_score": 0.9, "created_at": iso(now - timedelta(days=1))},
        {"id": "e", "created_at": "", "timestamp": now.date().isoformat(), "persons": ["Alice"]},
        {"id": "f", "hybrid_score": 0.1, "created_at": "soon"},
        {"id": "g", "hybrid_score": 0.1, "timestamp": 5},
        {"id": "h", "hybrid_score": 0.1, "created_at": (now + timedelta(days=1)).date().isoformat() + "T01:00:00Z"},
    ]
    analysis = {"persons": ["Alice"], "time_filter": seek._extract_time_filter("today")}
    out = seek._apply_symbolic_filter(hits, analysis)
    assert [(h["id"], h.get("hybrid_score")) for h in out] == [
        ("c", 0.7230000000000001), ("b", 0.7), ("a", 0.6), ("e", 0.2), ("f", 0.1), ("g", 0.1)]
    assert hits[1]["hybrid_score"] == 0.5 and list(out[3])[-1] == "hybrid_score"
    twice = seek._apply_symbolic_filter([{"id": "x", "hybrid_score": 0.0, "persons": ["Alice"]},
                                         {"id": "y", "hybrid_score": 0.0, "persons": ["Alice,", "Ali"]}],
                                        {"persons": ["Alice", "Alice"], "time_filter": None})
    assert [(h["id"], h["hybrid_score"]) for h in twice] == [("x", 0.4), ("y", 0.0)]
    same = [{"id": i, "hybrid_score": 0.5} for i in "pqr"]
    assert seek._apply_symbolic_filter(same, {"persons": [], "time_filter": None}) == same
    with pytest.raises(ValueError, match="Invalid isoformat string"):
        seek._apply_symbolic_filter(same, {"time_filter": {"type": "today", "start": "soon", "end": "x"}})


@pytest.mark.parametrize("keywords, persons, expected", [
    (["garden", "project", "deadline"], ["Alice"], ["garden", "project", "deadline"]),
    (["tea", "meeting", "alice"], ["Alice"], ["meeting", "alice", "tea meeting"]),
    (["cat", "dog"], [], ["cat dog"]),
    (["meeting"], ["Bob", "Carol", "Dave"], ["meeting", "Bob", "Carol"]),
    (["abc"], [], []),
    ([], ["Al"], []),
])
def test_additional_queries(seek, keywords, persons, expected):
    assert seek._generate_additional_queries("q", {"keywords": keywords, "persons": persons}, []) == expected


def test_reflection_rounds():
    bank = FakeBank({"meeting": [{"id": "a", "hybrid_score": 0.9}, {"id": "c", "hybrid_score": 0.8},
                                 {"id": "d", "hybrid_score": 0.5}, {"id": "", "hybrid_score": 0.99}]})
    seek = Blendseek(bank, RetrievalConfig())
    initial = [{"id": "a", "hybrid_score": 0.6}, {"id": "b", "hybrid_score": 0.5}]
    analysis = {"keywords": ["meeting"], "persons": []}
    out = seek._retrieve_with_reflection("ag", "q", [{}], initial, analysis, 5)
    assert [(h["id"], h["hybrid_score"]) for h in out] == [("c", 0.7200000000000001), ("a", 0.6), ("b", 0.5),
                                                           ("d", 0.45)]
    assert len(bank.calls) == 2 and initial[0] == {"id": "a", "hybrid_score": 0.6}
    assert Blendseek(bank, RetrievalConfig(max_reflection_rounds=0))._retrieve_with_reflection(
        "ag", "q", [{}], initial[::-1], analysis, 5) == initial[::-1]
    with pytest.raises(TypeError, match="target_k must be int, not NoneType"):
        seek._retrieve_with_reflection("ag", "q", [], [], analysis, None)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        Blendseek(bank, RetrievalConfig(max_reflection_rounds=2.0))._retrieve_with_reflection(
            "ag", "q", [{}], [], analysis, 5)


def test_retrieve_depth_switches_and_errors():
    hits = [{"id": str(i), "hybrid_score": 1.0 - i / 10} for i in range(10)]
    bank = FakeBank({"plain words": hits, "plain": hits[:2], "words": []})
    seek = Blendseek(bank, RetrievalConfig(enable_reflection=True, semantic_weight=1, keyword_weight=0))
    assert seek.retrieve("ag", "q", []) == [] and bank.calls == []
    got = seek.retrieve("ag", "plain words", [{}], top_k=0)
    assert [h["id"] for h in got] == ["0", "1", "2", "3", "4"]
    assert bank.calls == [("plain words", 6, 1.0, 0.0)]  # 5 * (1 + 0.2), reflection not needed
    assert len(seek.retrieve("ag", "plain words", [{}], top_k=3)) == 3
    bank.answers["plain words"] = hits[:1]
    bank.calls.clear()
    got = seek.retrieve("ag", "plain words", [{}], top_k=3, enable_reflection=True)
    # Two rounds of the same three follow-up queries; the second adds nothing.
    assert [c[0] for c in bank.calls] == ["plain words"] + ["plain", "words", "plain words"] * 2
    assert [h["id"] for h in got] == ["0", "1"]
    bank.calls.clear()
    seek.retrieve("ag", "plain words", [{}], top_k=3, enable_reflection=False)
    assert len(bank.calls) == 1
    with pytest.raises(TypeError, match="enable_reflection must be bool or None, not int"):
        seek.retrieve("ag", "q", [], enable_reflection=1)
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        Blendseek(bank, RetrievalConfig(final_top_k="5")).retrieve("ag", "q", [])
    with pytest.raises(TypeError, match="base_k must be int, not NoneType"):
        Blendseek(bank, RetrievalConfig(final_top_k=None)).retrieve("ag", "q", [{}])
    assert seek.search_semantic_only("ag", "q", []) == [{"id": "s"}]
    assert seek.search_keyword_only("q", []) == [{"id": "k"}]


def test_process_wide_retriever(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    reset_retriever()
    reset_embedbank()
    reset_embedding_client()
    try:
        a, b = RetrievalConfig(final_top_k=3), RetrievalConfig(final_top_k=4)
        got = []
        threads = [threading.Thread(target=lambda: got.append(get_retriever(config=a))) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(g is got[0] for g in got) and got[0].config is a
        assert get_retriever(config=b) is got[0]
        assert bs_module._retriever_singleton is got[0]
        assert str(got[0].embedbank.root_path) == str(tmp_path / ".zonvik_data")
        reset_retriever()
        fresh = get_retriever(embedbank=FakeBank(), config=b)
        assert fresh is not got[0] and fresh.config is b and isinstance(fresh.embedbank, FakeBank)
        assert Blendseek().config == RetrievalConfig()
    finally:
        reset_retriever()
        reset_embedbank()
        reset_embedding_client()
