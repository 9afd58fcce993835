"""The vector side of the agent memory database: the lazily loaded vector
store and retriever (here fakes installed as the modules the store
imports), their status lines, and every fall-back to keyword search."""
import json
import os
import sys
import types

import pytest

from embed_service import embed_text
from velmora_mcp.zonvik.recallbase import LocalRecallbase

BANK = "velmora_mcp.zonvik.embedbank"
SEEK = "velmora_mcp.zonvik.blendseek"


class FakeBank:
    def __init__(self, root_path):
        self.root_path = root_path
        self.calls = []
        self.fail_search = False

    def add_vector(self, agent_id, entry_id, text):
        self.calls.append(("add_vector", agent_id, entry_id, text))
        return [1.0]

    def semantic_search(self, agent_id, query, memories, top_k=5, threshold=0.0):
        if self.fail_search:
            raise RuntimeError("index broken")
        return [dict(m, semantic_score=0.5) for m in memories][:top_k]

    def add_vectors_batch(self, agent_id, entries):
        self.calls.append(("batch", agent_id, len(entries)))
        return len(entries)

    def get_stats(self, agent_id):
        return {"agent_id": agent_id, "vector_count": 3, "dimension": 8, "cache_size": 1}


class FakeRetriever:
    def __init__(self, embedbank, config):
        self.embedbank, self.config = embedbank, config
        self.calls = []
        self.fail = False

    def retrieve(self, agent_id, query, memories, top_k=None, enable_reflection=None, **weights):
        self.calls.append((agent_id, query, len(memories), top_k, weights))
        if self.fail:
            raise ValueError("no vectors")
        return [dict(m, hybrid_score=0.9, semantic_score=0.8, keyword_score=1.0) for m in memories][:top_k or 5]


class RetrievalConfig:
    def __init__(self, **kw):
        self.kw = kw


@pytest.fixture
def services(monkeypatch):
    made = {}

    def get_embedbank(root_path="./.zonvik_data"):
        made.setdefault("bank", FakeBank(root_path))
        return made["bank"]

    def get_retriever(embedbank=None, config=None):
        made.setdefault("retriever", FakeRetriever(embedbank, config))
        return made["retriever"]

    bank = types.ModuleType(BANK)
    bank.get_embedbank = get_embedbank
    seek = types.ModuleType(SEEK)
    seek.get_retriever = get_retriever
    seek.RetrievalConfig = RetrievalConfig
    monkeypatch.setitem(sys.modules, BANK, bank)
    monkeypatch.setitem(sys.modules, SEEK, seek)
    return made


def lines(capsys):
    return [l for l in capsys.readouterr().err.splitlines() if l.startswith("[")]


def test_vectors_off_answers_from_keywords(tmp_path, capsys):
    store = LocalRecallbase(str(tmp_path), enable_vectors=False)
    store.add_memory("a", "coffee in the morning")
    hits = store.hybrid_search_memory("a", "coffee")
    assert "score" in hits[0] and "hybrid_score" not in hits[0]
    assert lines(capsys) == []
    assert store.semantic_search_memory("a", "coffee") == hits
    assert lines(capsys) == ["[Recallbase] Vectors not enabled, using keyword search"]
    assert store.ensure_memory_vectors("a") == 0
    assert store.get_vector_stats("a") == {"error": "Vectors not enabled"}
    assert store.embedbank is None and store.blendseek is None


def test_blocked_vector_module_turns_vectors_off_once(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, BANK, None)
    store = LocalRecallbase(str(tmp_path))
    store.add_memory("a", "coffee one")
    store.add_memory("a", "coffee two")
    out = lines(capsys)
    assert len(out) == 1 and out[0].startswith("[Recallbase] Vector store not available: ")
    assert store.enable_vectors is False
    assert store.count_memories("a") == 2


def test_services_come_up_on_first_use(tmp_path, capsys, services):
    store = LocalRecallbase(str(tmp_path))
    assert services == {} and lines(capsys) == []
    mid = store.add_memory("a", "content", lossless_restatement="restated text")
    assert lines(capsys) == ["[Recallbase] Vector store initialized (singleton)"]
    bank = services["bank"]
    assert bank.root_path == str(store.root_path)
    assert bank.calls == [("add_vector", "a", mid, "restated text")]
    assert store.embedbank is bank and store._embedbank is bank

    hits = store.hybrid_search_memory("a", "restated")
    assert lines(capsys) == ["[Recallbase] Hybrid retriever initialized (singleton)"]
    retriever = services["retriever"]
    assert retriever.embedbank is bank
    assert retriever.config.kw == {"semantic_weight": 0.6, "keyword_weight": 0.4, "enable_reflection": False}
    assert hits[0]["hybrid_score"] == 0.9 and retriever.calls[-1][4] == {}
    store.hybrid_search_memory("a", "restated", top_k=0, semantic_weight=1, keyword_weight=0.0)
    assert retriever.calls[-1][3:] == (0, {"semantic_weight": 1.0, "keyword_weight": 0.0})

    assert store.ensure_memory_vectors("a") == 1
    assert store.get_vector_stats("a")["vector_count"] == 3
    assert store.semantic_search_memory("a", "x")[0]["semantic_score"] == 0.5


def test_blendseek_first_brings_up_the_store(tmp_path, capsys, services):
    store = LocalRecallbase(str(tmp_path))
    assert store.blendseek is services["retriever"]
    assert lines(capsys) == ["[Recallbase] Vector store initialized (singleton)",
                             "[Recallbase] Hybrid retriever initialized (singleton)"]


def test_failures_fall_back_to_keyword_search(tmp_path, capsys, services):
    store = LocalRecallbase(str(tmp_path))
    store.add_memory("a", "coffee beans")
    store.blendseek.fail = True
    services["bank"].fail_search = True
    capsys.readouterr()
    hits = store.hybrid_search_memory("a", "coffee")
    assert "score" in hits[0]
    assert lines(capsys) == ["[Recallbase] Hybrid search failed, falling back to keyword: no vectors"]
    assert store.semantic_search_memory("a", "coffee") == hits
    assert lines(capsys) == ["[Recallbase] Semantic search failed: index broken"]
    assert store.hybrid_search_memory("a", "coffee", memory_type="none") == []
    assert store.hybrid_search_memory("a", "coffee", top_k=0) == []
    with pytest.raises(TypeError, match="semantic_weight must be float, not str"):
        store.hybrid_search_memory("a", "coffee", semantic_weight="high")


def test_blocked_retriever_is_retried_every_time(tmp_path, capsys, services, monkeypatch):
    monkeypatch.setitem(sys.modules, SEEK, None)
    store = LocalRecallbase(str(tmp_path))
    store.add_memory("a", "coffee beans")
    capsys.readouterr()
    for _ in range(2):
        assert "score" in store.hybrid_search_memory("a", "coffee")[0]
        [line] = lines(capsys)
        assert line.startswith("[Recallbase] Hybrid retriever not available: ")
    assert store.enable_vectors is True


def test_changed_text_is_embedded_again(tmp_path, capsys, services):
    store = LocalRecallbase(str(tmp_path))
    mid = store.add_memory("a", "old text")
    bank = services["bank"]
    store.update_memory("a", mid, {"topic": "same text"})
    store.update_memory("a", mid, {"lossless_restatement": "new text"})
    assert bank.calls[1:] == [("add_vector", "a", mid, "new text")]


def test_changed_content_is_embedded_when_the_restatement_follows_it(tmp_path, services):
    store = LocalRecallbase(str(tmp_path))
    copied = store.add_memory("a", "Deploys happen on Friday")
    written = store.add_memory("a", "Deploys happen on Friday", lossless_restatement="Release day is Friday")
    bank = services["bank"]
    del bank.calls[:]
    store.update_memory("a", copied, {"content": "Deploys happen on Monday"})
    store.update_memory("a", written, {"content": "Deploys happen on Monday"})
    assert bank.calls == [("add_vector", "a", copied, "Deploys happen on Monday")]


def test_embedding_errors_outside_the_store_print_one_line(tmp_path, capsys, services):
    store = LocalRecallbase(str(tmp_path))
    store.add_memory("a", "first")

    def broken(*args):
        raise KeyError("vec")

    services["bank"].add_vector = broken
    capsys.readouterr()
    mid = store.add_memory("a", "second")
    assert lines(capsys) == [f"[Recallbase] Failed to generate vector for {mid}: 'vec'"]
    assert store.count_logs("a") == 2


@pytest.fixture
def real_services(embed_service, monkeypatch):
    """The process-wide vector store and retriever of our own modules, over
    the loopback embedding service; fresh before and after the test."""
    from velmora_mcp.zonvik.blendseek import reset_retriever
    from velmora_mcp.zonvik.embedbank import reset_embedbank
    from velmora_mcp.zonvik.embedding import reset_embedding_client

    def reset():
        reset_retriever()
        reset_embedbank()
        reset_embedding_client()

    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    reset()
    yield
    reset()


def test_a_calls_weights_reach_our_retriever(tmp_path, real_services, capsys):
    store = LocalRecallbase(str(tmp_path))
    for text in ["coffee roaster in the morning", "morning walk", "coffee beans and a grinder for the kitchen",
                 "python backend project review"]:
        store.add_memory("a", text)

    def blend(*weights):
        hits = store.hybrid_search_memory("a", "coffee morning", 5, None, *weights)
        return {h["content"]: (h["hybrid_score"], h["semantic_score"], h["keyword_score"]) for h in hits}

    default = blend()
    for sw, kw in [(1, 0), (0, 1.0), (0.25, 0.75)]:
        for hybrid, semantic, keyword in blend(sw, kw).values():
            assert hybrid == pytest.approx(sw * semantic + kw * keyword, abs=0.0006)  # rounded to 3 places
    assert not [line for line in lines(capsys) if "failed" in line]
    assert any(h != s for h, s, _ in default.values())
    # The process-wide retriever keeps its own blend.
    assert blend() == default == blend(0.6, 0.4)


def test_our_services_answer_as_their_python_calls(tmp_path, real_services, monkeypatch):
    from velmora_mcp.zonvik import embedbank as bank_module
    from velmora_mcp.zonvik.blendseek import get_retriever

    store = LocalRecallbase(str(tmp_path))
    for text, kind in [("coffee roaster in the morning", "episodic"), ("morning walk", "semantic"),
                       ("coffee beans and a grinder", "episodic"), ("python backend review", "semantic")]:
        store.add_memory("a", text, memory_type=kind)
    records = store._load_agent_data("a", "memories")
    episodic = [r for r in records if r["memory_type"] == "episodic"]
    bank = bank_module.get_embedbank(str(tmp_path))
    for query in ("coffee morning", "review"):
        assert store.semantic_search_memory("a", query, 3) == bank.semantic_search("a", query, records, 3)
        assert store.semantic_search_memory("a", query, 3, "episodic") == bank.semantic_search("a", query, episodic, 3)
        assert store.hybrid_search_memory("a", query, 3) == get_retriever().retrieve("a", query, records, 3)

    # A subclass of our store keeps its own search.
    class Tagged(bank_module.LocalEmbedbank):
        def semantic_search(self, *args, **kwargs):
            return [dict(h, tagged=True) for h in super().semantic_search(*args, **kwargs)]

    tagged = Tagged(str(tmp_path))
    monkeypatch.setattr(bank_module, "get_embedbank", lambda root_path="./.zonvik_data": tagged)
    hits = LocalRecallbase(str(tmp_path)).semantic_search_memory("a", "coffee morning", 3)
    assert hits and all(h["tagged"] for h in hits)

    # So does one whose writing method is its own, on its class or on the
    # object (one that overrides none is used as ours).
    added = []

    class Noting(bank_module.LocalEmbedbank):
        def add_vector(self, agent_id, entry_id, text):
            added.append(entry_id)

    class Plain(bank_module.LocalEmbedbank):
        pass

    noted_on_object = Plain(str(tmp_path))
    noted_on_object.add_vector = lambda agent_id, entry_id, text: added.append(entry_id)
    for bank in (Noting(str(tmp_path)), noted_on_object):
        monkeypatch.setattr(bank_module, "get_embedbank", lambda root_path="./.zonvik_data", bank=bank: bank)
        added.clear()
        mid = LocalRecallbase(str(tmp_path)).add_memory("a", "tea in the evening")
        assert added == [mid]


def vector_ids(root, agent="a"):
    path = os.path.join(root, "agents", agent, "vectors.json")
    if not os.path.exists(path):
        return set()
    with open(path) as f:
        return set(json.load(f))


def test_each_data_folder_keeps_its_own_vectors(tmp_path, real_services):
    # A host that opens a second data folder (or switches projects through
    # get_sessiondesk) after the process-wide store was made for the first.
    from velmora_mcp.zonvik.blendseek import get_retriever
    from velmora_mcp.zonvik.embedbank import get_embedbank
    from velmora_mcp.zonvik.sessiondesk import get_sessiondesk

    first, second, third = (str(tmp_path / name) for name in ("A", "B", "C"))
    a = LocalRecallbase(first)
    kept = a.add_memory("a", "coffee beans in the first folder")
    b = LocalRecallbase(second)
    added = {b.add_memory("a", f"coffee roaster number {i}") for i in range(3)}
    assert b.semantic_search_memory("a", "coffee roaster", 3)[0]["id"] in added
    assert {h["id"] for h in b.hybrid_search_memory("a", "coffee roaster", 5)} == added
    assert b.ensure_memory_vectors("a") == 0
    assert vector_ids(second) == added and vector_ids(first) == {kept}

    # One store per folder, and the process-wide ones stay the first root's.
    assert str(b.embedbank.root_path) == second and b.blendseek.embedbank is b.embedbank
    assert LocalRecallbase(second).embedbank is b.embedbank
    assert get_embedbank() is get_embedbank(second) is a.embedbank
    assert str(a.embedbank.root_path) == first and get_retriever().embedbank is a.embedbank

    desk = get_sessiondesk(third)
    desk.store.add_memory("a", "coffee grinder in the third folder")
    assert len(vector_ids(third)) == 1 and vector_ids(first) == {kept}

    assert b.delete_agent("a") is True
    assert not os.path.exists(os.path.join(second, "agents", "a"))
    assert vector_ids(first) == {kept} and a.count_memories("a") == 1


def file_entries(root, agent="a"):
    """The ids of the vector file's entries, an id given again (a replaced
    vector appended) counted each time."""
    with open(os.path.join(root, "agents", agent, "vectors.json")) as f:
        return [key for key, _ in json.load(f, object_pairs_hook=lambda pairs: pairs)]


def answers(store):
    return [[(h["id"], h.get("semantic_score"), h.get("hybrid_score")) for h in search("a", query, 8)]
            for search in (store.semantic_search_memory, store.hybrid_search_memory)
            for query in ("coffee note 190", "beans")]


def changed_and_back(store, mid, times):
    text = store.get_memory_by_id("a", mid)["content"]
    for i in range(times):
        store.update_memory("a", mid, {"content": f"a passing thought {i}"})
        store.update_memory("a", mid, {"content": text})


def changed_with_vectors_off_and_back(root, store, mid):
    text = store.get_memory_by_id("a", mid)["content"]
    assert update_with_vectors_off(root, mid, {"content": "a passing thought"}) is True
    store.update_memory("a", mid, {"content": text})


# A change after the deletions that rewrites the vector file, each leaving
# the texts as they were: updates appended until the deleted memories'
# vectors bring on a compaction; an update in a process that keeps vectors
# off (a removal); a search embedding a memory whose vector was removed.
REWRITES = {
    "20 updates": lambda root, store, mid: changed_and_back(store, mid, 10),
    "vectors off": changed_with_vectors_off_and_back,
    "search": lambda root, store, mid: store.embedbank.delete_vector("a", mid),
}


@pytest.mark.parametrize("change", sorted(REWRITES))
def test_deleted_memories_vectors_go_with_the_next_rewrite(tmp_path, real_services, change):
    root = str(tmp_path)
    store = LocalRecallbase(root)
    store.import_memories("a", {"memories": [{"content": f"coffee note {i}"} for i in range(200)]}, "append")
    assert store.ensure_memory_vectors("a") == 200
    ids = [m["id"] for m in store.list_memories("a", limit=200)]
    for mid in ids[:150]:
        assert store.delete_memory("a", mid) is True
    assert len(file_entries(root)) == 200  # a deletion leaves the file as it was
    before = answers(store)
    REWRITES[change](root, store, ids[199])
    assert answers(store) == before
    entries = file_entries(root)
    assert set(entries) == set(ids[150:]) and len(entries) <= 100


def test_a_vector_store_used_alone_keeps_every_vector_it_was_given(tmp_path, real_services):
    from velmora_mcp.zonvik.embedbank import LocalEmbedbank

    root = str(tmp_path)
    bank = LocalEmbedbank(root)
    for i in range(10):
        assert bank.add_vector("a", f"entry {i}", f"coffee note {i}") is not None
    for i in range(30):
        assert bank.add_vector("a", "entry 0", f"tea note {i}") is not None
    entries = file_entries(root)
    assert set(entries) == {f"entry {i}" for i in range(10)} and len(entries) <= 20  # compacted, none lost


def test_an_update_whose_text_cannot_be_embedded_drops_the_older_texts_vector(tmp_path, real_services, embed_service):
    # The embedding service is down for the update: the new text is stored,
    # and the vector of the text the memory no longer holds goes, so the
    # next search embeds the text it holds and finds it by that at 1.0.
    root = str(tmp_path)
    store = LocalRecallbase(root)
    mid = store.add_memory("a", "coffee beans from the market")
    other = store.add_memory("a", "tea in the evening")
    embed_service.script([{"when": "rest", "status": 503}])
    assert store.update_memory("a", mid, {"content": "a walk by the river"}) is True
    assert vector_ids(root) == {other}
    embed_service.script([])
    hits = store.semantic_search_memory("a", "a walk by the river", 2)
    assert hits[0]["id"] == mid and hits[0]["semantic_score"] == pytest.approx(1.0)
    assert vector_ids(root) == {mid, other}


def stored_vectors(root, agent="a"):
    path = os.path.join(root, "agents", agent, "vectors.json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def zeros_and(value, dim=768):
    return "[" + ", ".join([value] + ["0.0"] * (dim - 1)) + "]"


def update_with_vectors_off(root, mid, updates):
    # A second process that keeps vectors off, as a command-line program may.
    return LocalRecallbase(root, enable_vectors=False).update_memory("a", mid, updates)


# An update whose new text gets no vector: the service fails it, answers
# with no usable vector, or is not asked at all. The memory keeps no vector
# of the text it no longer holds.
UNEMBEDDED_UPDATES = {
    "500": ([{"when": "rest", "status": 500}], None),
    "dropped connection": ([{"when": "rest", "drop": True}], None),
    "zero vector": ([{"when": "rest", "body": zeros_and("0.0")}], None),
    "nan": ([{"when": "rest", "body": zeros_and("NaN")}], None),
    "infinity": ([{"when": "rest", "body": zeros_and("Infinity")}], None),
    "vectors off": ([], update_with_vectors_off),
}


@pytest.mark.parametrize("case", sorted(UNEMBEDDED_UPDATES))
def test_an_update_left_without_a_vector_keeps_none_of_the_older_text(tmp_path, real_services, embed_service, capsys,
                                                                       case):
    rules, update = UNEMBEDDED_UPDATES[case]
    root = str(tmp_path)
    store = LocalRecallbase(root)
    mid = store.add_memory("a", "coffee beans from the market")
    other = store.add_memory("a", "tea in the evening")
    embed_service.script(rules)
    new = {"content": "a walk by the river"}
    assert (store.update_memory("a", mid, new) if update is None else update(root, mid, new)) is True
    assert set(stored_vectors(root)) == {other}
    embed_service.script([])
    hits = store.semantic_search_memory("a", "a walk by the river", 2)
    assert hits[0]["id"] == mid and hits[0]["semantic_score"] == pytest.approx(1.0)
    assert stored_vectors(root)[mid] == pytest.approx(embed_text("a walk by the river", 768), abs=1e-6)
    assert "Semantic search failed" not in capsys.readouterr().err


def test_an_update_to_an_empty_text_keeps_no_vector_of_the_older_one(tmp_path, real_services):
    root = str(tmp_path)
    store = LocalRecallbase(root)
    mid = store.add_memory("a", "coffee beans from the market")
    store.add_memory("a", "tea in the evening")
    assert store.update_memory("a", mid, {"content": ""}) is True
    assert mid not in stored_vectors(root)
    assert mid not in [h["id"] for h in store.semantic_search_memory("a", "coffee beans from the market", 5)]


def test_an_odd_vector_length_is_embedded_again_never_turning_search_off(tmp_path, real_services, embed_service,
                                                                         capsys):
    # One answer of another length (on an update, in a batch), then a change
    # of model for every text: each search compares only vectors of the
    # query's length, embeds again the memories whose vector is not, and
    # answers from vectors, for every memory.
    root = str(tmp_path)
    store = LocalRecallbase(root)
    updated = store.add_memory("a", "coffee beans from the market")
    embed_service.script([{"when": "rest", "contains": "river", "dim": 8}])
    store.update_memory("a", updated, {"content": "a walk by the river"})
    off = LocalRecallbase(root, enable_vectors=False)
    batched = off.add_memory("a", "tea in the evening")
    embed_service.script([{"when": "rest", "contains": "evening", "dim": 32}])
    assert store.ensure_memory_vectors("a") == 1
    assert [len(stored_vectors(root)[m]) for m in (updated, batched)] == [8, 32]
    embed_service.script([])
    for mid, text in [(updated, "a walk by the river"), (batched, "tea in the evening")]:
        hits = store.semantic_search_memory("a", text, 2)
        assert hits[0]["id"] == mid and hits[0]["semantic_score"] == pytest.approx(1.0)
    assert {len(v) for v in stored_vectors(root).values()} == {768}

    # Another model: once a text the cache does not hold is answered, the
    # cached vectors of the older length are asked for again.
    embed_service.script([{"when": "rest", "dim": 16}])
    hits = store.hybrid_search_memory("a", "evening tea in the", 2)
    assert hits[0]["id"] == batched and hits[0]["semantic_score"] == pytest.approx(1.0)
    assert {len(v) for v in stored_vectors(root).values()} == {16}
    assert "failed" not in capsys.readouterr().err


def test_a_batch_stores_no_vector_holding_nan(tmp_path, real_services, embed_service):
    root = str(tmp_path)
    off = LocalRecallbase(root, enable_vectors=False)
    bad = off.add_memory("a", "coffee beans from the market")
    good = off.add_memory("a", "tea in the evening")
    embed_service.script([{"when": "rest", "contains": "coffee", "body": zeros_and("NaN")}])
    store = LocalRecallbase(root)
    assert store.ensure_memory_vectors("a") == 1
    assert set(stored_vectors(root)) == {good}
    embed_service.script([])
    hits = store.semantic_search_memory("a", "coffee beans from the market", 2)
    assert hits[0]["id"] == bad and hits[0]["semantic_score"] == pytest.approx(1.0)


# A query the service cannot embed, while every memory holds a vector: the
# service fails the call, drops it, or answers zeros (the client's own
# answer for a failed call).
UNEMBEDDED_QUERIES = {
    "500": [{"when": "rest", "status": 500}],
    "dropped connection": [{"when": "rest", "drop": True}],
    "zero vector": [{"when": "rest", "body": zeros_and("0.0")}],
}


@pytest.mark.parametrize("case", sorted(UNEMBEDDED_QUERIES))
def test_a_query_that_cannot_be_embedded_finds_nothing_by_vectors(tmp_path, real_services, embed_service, capsys,
                                                                   case):
    from velmora_mcp.zonvik.embedbank import LocalEmbedbank

    root = str(tmp_path)
    store = LocalRecallbase(root)
    for text in ["coffee in the morning", "The cat is named Tom", "a morning walk by the river"]:
        store.add_memory("a", text)
    memories = store.list_memories("a")
    assert set(stored_vectors(root)) == {m["id"] for m in memories}
    query = "coffee morning"
    # With the service up, every memory is scored, a similarity of 0.0 too
    # (another text than the query: the client caches what it embedded).
    scored = {h["content"]: h["semantic_score"] for h in store.semantic_search_memory("a", "morning coffee", 5)}
    assert scored["The cat is named Tom"] == 0.0 and len(scored) == 3

    embed_service.script(UNEMBEDDED_QUERIES[case])
    keyword = store.search_memory("a", query, 5)
    assert {h["content"] for h in keyword} == {"coffee in the morning", "a morning walk by the river"}
    assert LocalEmbedbank(root).semantic_search("a", query, memories) == []
    assert store.semantic_search_memory("a", query, 5) == keyword
    # The blend keeps its keyword part: the same memories, no vector score.
    hybrid = store.hybrid_search_memory("a", query, 5)
    assert [h["id"] for h in hybrid] == [h["id"] for h in keyword]
    assert {h["semantic_score"] for h in hybrid} == {0.0}
    err = capsys.readouterr().err
    assert "[Embedbank] Failed to embed query" in err and "[Recallbase] Semantic search failed" in err
