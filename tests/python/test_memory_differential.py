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
