"""The native memory vector store and retriever against the straightforward
Python rendering in memory_reference.py: generated memories and queries, the
loopback embedding service, a fixed clock; hits, order, keys and scores must
be identical."""
import random
from datetime import datetime, timedelta

import pytest

from memory_reference import ReferenceBank, ReferenceRetriever, native_cosine
from velmora_mcp import _native
from velmora_mcp.zonvik.blendseek import Blendseek, RetrievalConfig
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient

NOW = 1765000000  # a fixed instant; the reference reads the same local time
WORDS = ("pizza garden project deadline meeting coffee travel berlin budget report music piano dog cat "
         "review launch design python rust memory tea recipe movie book").split()
NAMES = ["Alice", "Bob", "Carol", "Dana"]
FILLER = ["the", "and", "with", "about", "today", "yesterday", "last week", "recently", "what", "how", "is", "a"]


def make_memories(rng, n):
    now = datetime.fromtimestamp(NOW)
    out = []
    for i in range(n):
        words = rng.sample(WORDS, rng.randint(2, 6))
        persons = rng.sample(NAMES, rng.randint(0, 2))
        text = " ".join(words + [p for p in persons])
        m = {"id": "m%03d" % i, "content": text, "lossless_restatement": rng.choice(["", text.upper(), text]),
             "memory_type": "fact", "keywords": rng.sample(WORDS, rng.randint(0, 3)), "persons": persons,
             "topic": rng.choice(["", "food", "work", "travel"]), "importance": rng.choice([0.0, 0.3, 0.5, 0.9, 1])}
        when = now - timedelta(days=rng.choice([0, 0, 1, 3, 6, 9, 29, 45]), hours=rng.randint(0, 5))
        choice = rng.randint(0, 4)
        if choice == 0:
            m["created_at"] = when.isoformat()
        elif choice == 1:
            m["created_at"] = when.strftime("%Y-%m-%dT%H:%M:%SZ")
        elif choice == 2:
            m["created_at"] = ""
            m["timestamp"] = when.date().isoformat()
        elif choice == 3:
            m["created_at"] = "soon"
        if rng.random() < 0.05:
            m["id"] = ""
        out.append(m)
    return out


def make_query(rng):
    parts = rng.sample(WORDS, rng.randint(1, 3)) + rng.sample(NAMES, rng.randint(0, 1))
    parts += rng.sample(FILLER, rng.randint(0, 3))
    rng.shuffle(parts)
    return " ".join(parts)


def items(hits):
    return [list(h.items()) for h in hits]


@pytest.fixture
def fixed_clock():
    _native._selftest.set_clock(NOW)
    yield datetime.fromtimestamp(NOW)
    _native._selftest.set_clock(None)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_searches_and_retrieval_match_the_reference(tmp_path, embed_service, fixed_clock, seed):
    rng = random.Random(seed)
    client = RemoteEmbeddingClient(api_url=embed_service.rest_url, timeout=5)
    bank = LocalEmbedbank(str(tmp_path), embedding_client=client)
    ref = ReferenceBank(lambda t: client.embed(t).tolist(), native_cosine)
    config = RetrievalConfig(enable_reflection=seed == 2)
    retriever = Blendseek(bank, config)
    ref_retriever = ReferenceRetriever(ref, fixed_clock, enable_reflection=seed == 2)
    memories = make_memories(rng, 40)
    for _ in range(12):
        query = make_query(rng)
        top_k = rng.choice([1, 3, 5, 8, 0, -2])
        subset = rng.sample(memories, rng.randint(1, len(memories)))
        assert items(bank.keyword_search(query, subset, top_k)) == items(ref.keyword_search(query, subset, top_k))
        assert items(bank.semantic_search("agent", query, subset, top_k)) == \
            items(ref.semantic_search("agent", query, subset, top_k))
        assert items(bank.hybrid_search("agent", query, subset, top_k)) == \
            items(ref.hybrid_search("agent", query, subset, top_k))
        k = top_k if top_k > 0 else None
        assert retriever._analyze_query(query) == ref_retriever.analyze_query(query)
        assert items(retriever.retrieve("agent", query, subset, k)) == \
            items(ref_retriever.retrieve("agent", query, subset, k))
    # Every memory with an id and a text got its vector stored on the way.
    stored = bank._load_vectors("agent")
    assert list(stored) == list(ref.vectors)
    assert stored == ref.vectors


class Record(dict):
    """A caller's own mapping type: hits are plain dicts of its items."""


class Text(str):
    pass


class Flag:
    """A restatement whose truth value is its own."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


def outcome(search, query, memories):
    try:
        hits = search(query, memories, 5)
    except Exception as e:  # noqa: BLE001 - the exception is the outcome compared
        return type(e).__name__, str(e)
    return [[(k, type(v).__name__, v) for k, v in h.items()] for h in hits]


BASE = {"id": "r", "content": "pizza in Berlin", "keywords": ["food"], "topic": "travel", "persons": ["Alice"],
        "importance": 0.5}


@pytest.mark.parametrize("change", [
    {},
    {"keyword_score": 9, "zz": 1},                      # the score key set in place, not appended
    {1: "int key", None: "none key", "when": datetime(2026, 1, 2), "tags": {"a"}, "pair": (1, 2)},
    {"lossless_restatement": ""}, {"lossless_restatement": None}, {"lossless_restatement": 0},
    {"lossless_restatement": Flag(False)}, {"lossless_restatement": Flag(True)}, {"lossless_restatement": 7},
    {"lossless_restatement": Text("PIZZA ΣΟΦΙΑΣ berlin")}, {"content": "İstanbul PIZZA straße ΟΔΟΣ"},
    {"content": 5}, {"content": None},
    {"keywords": ("pizza", Text("berlin"))}, {"keywords": ["food", 3]}, {"keywords": None}, {"keywords": 4},
    {"topic": None}, {"topic": Text("Pizza")}, {"persons": ("Berlin",)}, {"persons": [None]},
    {"importance": True}, {"importance": None}, {"importance": "high"}, {"importance": 10 ** 400},
    {"importance": 3}, {"importance": -1},
])
@pytest.mark.parametrize("drop", [(), ("content",), ("keywords", "topic", "persons", "importance")])
def test_keyword_search_reads_caller_records_as_the_reference(tmp_path, change, drop):
    bank = LocalEmbedbank(str(tmp_path), embedding_client=object())
    ref = ReferenceBank(None, None)
    record = {k: v for k, v in BASE.items() if k not in drop}
    record.update(change)
    memories = [dict(BASE, id="before"), record, Record(BASE, id="subclass"), dict(BASE, id="after")]
    for query in ("pizza berlin", "alice travel food", "ΣΟΦΙΑΣ", "nothing here", "a b"):
        assert outcome(bank.keyword_search, query, memories) == outcome(ref.keyword_search, query, memories)


def test_keyword_hits_are_shallow_copies_of_the_callers_dicts(tmp_path):
    bank = LocalEmbedbank(str(tmp_path), embedding_client=object())
    memories = [Record(BASE), dict(BASE, keyword_score=1.5)]
    hits = bank.keyword_search("pizza", memories, 5)
    assert [type(h) for h in hits] == [dict, dict]
    assert all(h is not m and h["keywords"] is m["keywords"] for h, m in zip(hits, memories))
    assert "keyword_score" not in memories[0] and memories[1]["keyword_score"] == 1.5


class Truth:
    """An id or restatement whose truth value is asked: refused, or its own."""

    def __init__(self, value=None):
        self.value = value

    def __bool__(self):
        if self.value is None:
            raise ValueError("no truth value")
        return self.value


@pytest.mark.parametrize("change", [
    {},
    {"semantic_score": 9, "hybrid_score": 8, "zz": 1},  # score keys set in place
    {1: "int key", None: "none key", "when": datetime(2026, 1, 2), "tags": {"a"}, "pair": (1, 2)},
    {"id": ""}, {"id": None}, {"id": 0}, {"id": Text("r-sub")},
    {"lossless_restatement": ""}, {"lossless_restatement": None}, {"lossless_restatement": Truth(False)},
    {"lossless_restatement": "ΣΟΦΙΑΣ pizza"}, {"content": ""}, {"content": None},
])
def test_vector_searches_read_caller_records_as_the_reference(tmp_path, embed_service, change):
    client = RemoteEmbeddingClient(api_url=embed_service.rest_url, timeout=5)
    bank = LocalEmbedbank(str(tmp_path), embedding_client=client)
    ref = ReferenceBank(lambda t: client.embed(t).tolist(), native_cosine)
    record = dict(BASE)
    record.update(change)
    memories = [dict(BASE, id="before", content="pizza tonight"), record, Record(BASE, id="subclass"),
                dict(BASE, id="after", content="travel to Berlin")]
    for query in ("pizza berlin", "alice travel food", "nothing here"):
        for top_k in (5, 2):
            assert outcome(lambda q, m, _: bank.semantic_search("a", q, m, top_k), query, memories) == \
                outcome(lambda q, m, _: ref.semantic_search("a", q, m, top_k), query, memories)
            assert outcome(lambda q, m, _: bank.hybrid_search("a", q, m, top_k), query, memories) == \
                outcome(lambda q, m, _: ref.hybrid_search("a", q, m, top_k), query, memories)


def test_vector_hits_are_shallow_copies_of_the_callers_dicts(tmp_path, embed_service):
    client = RemoteEmbeddingClient(api_url=embed_service.rest_url, timeout=5)
    bank = LocalEmbedbank(str(tmp_path), embedding_client=client)
    memories = [Record(BASE), dict(BASE, id="s", semantic_score=1.5, when={datetime(2026, 1, 2)})]
    retriever = Blendseek(bank)
    for hits in (bank.semantic_search("a", "pizza", memories, 5), bank.hybrid_search("a", "pizza", memories, 5),
                 retriever.search_semantic_only("a", "pizza", memories, 5),
                 retriever.search_keyword_only("pizza", memories, 5)):
        assert [type(h) for h in hits] == [dict, dict]
        by_id = {m["id"]: m for m in memories}
        assert all(h is not by_id[h["id"]] and h["keywords"] is by_id[h["id"]]["keywords"] for h in hits)
    assert "semantic_score" not in memories[0] and memories[1]["semantic_score"] == 1.5
    assert list(memories[1]) == ["id", "content", "keywords", "topic", "persons", "importance", "semantic_score",
                                 "when"]
