"""RemoteEmbeddingClient from Python, against the loopback embedding service."""
import hashlib
import json
import os
import threading
import urllib.error
import urllib.request

import pytest

from velmora_mcp.zonvik import embedding as emb

ENV_NAMES = ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "VELMORA_API_URL", "EMBEDDING_API_KEY",
             "VELMORA_API_KEY", "HF_TOKEN", "REMOTE_EMBEDDING_DIMENSION")


@pytest.fixture(autouse=True)
def clean_state(monkeypatch):
    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    emb.reset_embedding_client()
    yield
    emb.reset_embedding_client()


def err_lines(capsys):
    return capsys.readouterr().err.splitlines()


@pytest.mark.parametrize("kwargs, message", [
    ({"api_url": 1}, "api_url must be str or None, not int"),
    ({"api_key": b"k"}, "api_key must be str or None, not bytes"),
    ({"model_name": None}, "model_name must be str, not NoneType"),
    ({"dimension": "8"}, "dimension must be int or None, not str"),
    ({"timeout": None}, "timeout must be int, not NoneType"),
    ({"cache_path": 3}, "cache_path must be str or None, not int"),
    # Numbers are checked before texts.
    ({"api_url": 1, "timeout": "x"}, "timeout must be int, not str"),
])
def test_constructor_gates(kwargs, message):
    with pytest.raises(TypeError) as e:
        emb.RemoteEmbeddingClient(**kwargs)
    assert str(e.value) == message


def test_defaults_and_status_lines(capsys, monkeypatch):
    c = emb.RemoteEmbeddingClient()
    assert c.api_url == emb.RemoteEmbeddingClient.DEFAULT_API_URL == \
        "https://localhost:7860/gradio_api/call/embed_dense"
    assert c.api_key is None and c.dimension == 768 and c.timeout == 60 and c._is_gradio
    assert c.model_name == "dense-embedding" and c.cache_embeddings is True and c._cache_path is None
    assert err_lines(capsys) == ["[Embedding] Using Gradio API: https://localhost:7860/gradio_api/call/embed_dense",
                                 "[Embedding] Dimension: 768"]
    monkeypatch.setenv("EMBEDDING_API_URL", "http://e/embed")
    monkeypatch.setenv("VELMORA_API_KEY", "k")
    monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", " 12 ")
    c = emb.RemoteEmbeddingClient(api_url="", cache_embeddings=0)
    assert (c.api_url, c.api_key, c.dimension, c._is_gradio, c.cache_embeddings) == \
        ("http://e/embed", "k", 12, False, False)
    for bad in ("abc", "0", "-1", "2000000000", "99999999999999999999"):
        monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", bad)
        with pytest.raises(ValueError) as refused:
            emb.RemoteEmbeddingClient()
        assert str(refused.value) == \
            "REMOTE_EMBEDDING_DIMENSION must be a whole number from 1 to 65536, not " + repr(bad)
    assert emb.RemoteEmbeddingClient(dimension=4.9).dimension == 4


def test_embed_caches_the_same_object(embed_service, capsys):
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url)
    a = c.embed("hello world")
    b = c.embed("hello world")
    assert a is b
    assert len(a) == 768 and abs(emb.vector_norm(a) - 1.0) < 1e-6
    assert len(embed_service.requests()) == 1
    assert len(c._cache) == 1 and c._get_cache_key("hello world") in c._cache
    assert c._get_cache_key("hello") == "2cf24dba5fb0a30e"
    with pytest.raises(TypeError, match="text must be str, not int"):
        c.embed(1)
    with pytest.raises(UnicodeEncodeError):
        c.embed("\udcff")


NOT_FINITE = "[Embedding] API request failed: the embedding holds a value that is not a finite number"


@pytest.mark.parametrize("rule, line", [
    ({"status": 503}, "[Embedding] API HTTP error 503: Service Unavailable"),
    # A NaN or an infinity (JSON's extension, as Python writes them) is a
    # malformed answer.
    ({"body": "[0.5, NaN, 0.25]"}, NOT_FINITE),
    ({"body": "[0.5, Infinity, 0.25]"}, NOT_FINITE),
    ({"body": "[-Infinity, 0.5]"}, NOT_FINITE),
], ids=["503", "nan", "infinity", "minus-infinity"])
def test_failure_returns_zeros_without_caching(embed_service, capsys, rule, line):
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, dimension=5)
    capsys.readouterr()
    embed_service.script([dict(rule, when="rest", times=1)])
    z = c.embed("outage")
    assert z.tolist() == [0.0] * 5
    assert err_lines(capsys) == [line]
    assert len(c._cache) == 0
    v = c.embed("outage")
    assert len(v) == 768 and c.dimension == 768
    assert len(embed_service.requests()) == 2


def test_gradio_call_and_poll(embed_service, capsys):
    c = emb.RemoteEmbeddingClient(api_url=embed_service.gradio_url, api_key="sekret")
    capsys.readouterr()
    embed_service.script([{"when": "gradio_get", "lines": ["event: complete", "data: [[3, 4]]"]}])
    v = c._call_api("caf\u00e9")
    assert v.tolist() == pytest.approx([0.6, 0.8], abs=1e-7)
    assert c.dimension == 2
    reqs = embed_service.requests()
    assert [r["method"] for r in reqs] == ["POST", "GET"]
    assert reqs[0]["body"] == '{"data": ["caf\\u00e9"]}'
    assert all(r["headers"]["Authorization"] == "Bearer sekret" for r in reqs)
    assert "sekret" not in capsys.readouterr().err


def test_each_call_style_on_its_own_raises_what_the_request_raised(embed_service, capsys):
    rest = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, dimension=3)
    gradio = emb.RemoteEmbeddingClient(api_url=embed_service.gradio_url, dimension=3)
    headers = {"Content-Type": "application/json", "X-Trace": "t1"}
    want = rest._call_api("hello world").tolist()
    embed_service.reset()
    assert rest._call_rest_api("hello world", headers).tolist() == want
    assert gradio._call_gradio_api("hello world", headers).tolist() == want
    reqs = embed_service.requests()
    assert [r["method"] for r in reqs] == ["POST", "POST", "GET"]
    assert all(r["headers"]["X-Trace"] == "t1" and "Authorization" not in r["headers"] for r in reqs)
    capsys.readouterr()
    # Polls that end without a vector: the timeout line and zeros.
    embed_service.script([{"when": "gradio_get", "lines": ["event: complete", "data: null"]}])
    assert gradio._call_gradio_api("x", headers).tolist() == [0.0] * 768
    assert err_lines(capsys) == ["[Embedding] Gradio API timeout waiting for result"]
    # Every other failure reaches the caller, nothing printed.
    embed_service.script([{"when": "rest", "status": 503}, {"when": "gradio_post", "body": "not json"}])
    with pytest.raises(urllib.error.HTTPError, match="^HTTP Error 503: Service Unavailable$") as e:
        rest._call_rest_api("x", headers)
    assert e.value.code == 503
    with pytest.raises(json.JSONDecodeError):
        gradio._call_gradio_api("x", headers)
    embed_service.script([{"when": "rest", "body": '{"vector": [1]}'}])
    with pytest.raises(ValueError, match="^Unknown embedding response format: dict$"):
        rest._call_rest_api("x", headers)
    with pytest.raises(urllib.error.URLError):
        emb.RemoteEmbeddingClient(api_url="http://127.0.0.1:9/embed")._call_rest_api("x", headers)
    embed_service.script([{"when": "rest", "delay": 2.5}])
    with pytest.raises(TimeoutError, match="^timed out$"):
        emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, timeout=1)._call_rest_api("x", headers)
    assert "[Embedding] API" not in capsys.readouterr().err
    # Headers that would break the request are refused before it is sent.
    embed_service.reset()
    for bad, kind in [(("x", [("a", "b")]), TypeError), ((1, {}), TypeError), (("x", {"A": 1}), TypeError),
                      (("x", {"A": "b\r\nInjected: 1"}), ValueError), (("x", {"A:B": "c"}), ValueError)]:
        with pytest.raises(kind):
            rest._call_rest_api(*bad)
    assert embed_service.requests() == []


def test_empty_header_values_are_sent_as_urllib_sends_them(embed_service):
    headers = {"Content-Type": "", "X-Empty": "", "X-Blank": "  ", "X-Spaced": " a b ", "X-Trace": "t1"}

    def given(request):  # the caller's headers as the service read them (names without case)
        seen = {k.lower(): v for k, v in request["headers"].items()}
        return {k: seen.get(k.lower()) for k in headers}

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    opener.open(urllib.request.Request(embed_service.rest_url, data=b'{"inputs": "x"}', headers=headers),
                timeout=30).read()
    [by_urllib] = [given(r) for r in embed_service.requests()]
    assert by_urllib["Content-Type"] == ""
    embed_service.reset()
    rest = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, dimension=3)
    gradio = emb.RemoteEmbeddingClient(api_url=embed_service.gradio_url, dimension=3)
    rest._call_rest_api("x", headers)
    gradio._call_gradio_api("x", headers)
    reqs = embed_service.requests()
    assert [r["method"] for r in reqs] == ["POST", "POST", "GET"]
    assert [given(r) for r in reqs] == [by_urllib] * 3


def test_cache_file_load_and_save_on_request(tmp_path, embed_service, capsys):
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(tmp_path))
    c._load_cache()  # no file yet: nothing
    c.embed("one")
    c._save_cache()
    path = tmp_path / "embedding_cache.json"
    written = json.loads(path.read_text())
    assert list(written) == [c._get_cache_key("one")]
    c.embed("two")
    path.write_text(json.dumps({"k1": [1, 2], "k2": [0.5]}))
    capsys.readouterr()
    c._load_cache()  # replaces the map with the file's entries
    assert err_lines(capsys) == ["[Embedding] Loaded 2 cached embeddings"]
    assert len(c._cache) == 2 and "k1" in c._cache and c._get_cache_key("two") not in c._cache
    c._save_cache()  # nothing new: the file is left as it is
    assert path.read_text() == json.dumps({"k1": [1, 2], "k2": [0.5]})
    path.write_text("[1]")
    c._load_cache()
    assert err_lines(capsys)[0].startswith("[Embedding] Failed to load cache: ")
    assert len(c._cache) == 2
    assert not emb.RemoteEmbeddingClient(api_url=embed_service.rest_url)._load_cache()


def test_parsers_from_python():
    c = emb.RemoteEmbeddingClient(api_url="http://127.0.0.1:9/embed")
    assert c._parse_gradio_result([{"vector": [1.0], "dense_embedding": [2.0]}]) == [2.0]
    assert c._parse_gradio_result([["x"]]) is None
    assert c._parse_response({"data": [{"embedding": [1]}]}) == [1]
    with pytest.raises(ValueError, match="Unknown embedding response format: dict"):
        c._parse_response({"vector": [0.1]})
    with pytest.raises(TypeError):
        c._finalize_embedding(None)
    v = c._finalize_embedding([0, 0, 0, 0])
    assert v.tolist() == [0.0] * 4 and c.dimension == 4


def test_batch_in_order_with_workers(embed_service, capsys):
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url)
    capsys.readouterr()
    texts = ["word%d shared" % i for i in range(250)]
    batch = c.embed_batch(texts, max_workers=10)
    assert err_lines(capsys) == ["[Embedding] Batch embedding 250 texts with 10 workers..."]
    assert batch.shape == (250, 768) and len(batch) == 250
    assert len(embed_service.requests()) == 250
    for i in (0, 17, 249):
        assert batch[i].tolist() == c.embed(texts[i]).tolist()
    assert c.embed_batch([]) == []
    assert err_lines(capsys) == []
    with pytest.raises(TypeError, match="text must be str, not int"):
        c.embed_batch(["a", 3, "b", None])
    with pytest.raises(ValueError):
        c.embed_batch(["a"], max_workers=0)


def test_long_batch_prints_its_progress(embed_service, capsys):
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_embeddings=False)
    capsys.readouterr()
    c.embed_batch(["text %d" % i for i in range(2000)], max_workers=16)
    assert err_lines(capsys) == ["[Embedding] Batch embedding 2000 texts with 16 workers...",
                                 "[Embedding] Batch progress: 1000/2000 texts embedded"]


def test_batch_from_several_python_threads(embed_service):
    c = emb.RemoteEmbeddingClient(api_url=embed_service.gradio_url)
    results = {}

    def run(k):
        results[k] = c.embed_batch(["t%d-%d" % (k, i) for i in range(10)], max_workers=4).tolist()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [0, 1, 2, 3] and all(len(r) == 10 for r in results.values())
    assert len(c._cache) == 40


def test_cache_file_bytes_match_json_dumps(embed_service, tmp_path, capsys):
    cache_dir = tmp_path / "cache"
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(cache_dir))
    texts = ["alpha", "beta gamma", "caf\u00e9 \U0001F600"]
    vecs = [c.embed(t) for t in texts]
    embed_service.script([{"when": "rest", "body": "[1e-07, 123456789.0, 0.25]"}])
    texts.append("tiny")
    vecs.append(c.embed("tiny"))
    c.save_cache()
    expected = json.dumps({hashlib.sha256(t.encode()).hexdigest()[:16]: v.tolist() for t, v in zip(texts, vecs)})
    assert (cache_dir / "embedding_cache.json").read_text(encoding="utf-8") == expected
    capsys.readouterr()
    again = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(cache_dir))
    assert err_lines(capsys)[0] == "[Embedding] Loaded 4 cached embeddings"
    assert again.embed("alpha").tolist() == vecs[0].tolist()
    again.clear_cache()
    assert len(again._cache) == 0 and not (cache_dir / "embedding_cache.json").exists()


def test_process_wide_client(embed_service, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    with pytest.raises(TypeError, match="cache_path must be str or None, not int"):
        emb.get_embedding_client(1)
    assert emb._embedding_client_singleton is None
    got = []
    threads = [threading.Thread(target=lambda: got.append(emb.get_embedding_client(str(tmp_path / "a"))))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(g is got[0] for g in got)
    assert emb.get_embedding_client(str(tmp_path / "b")) is got[0]
    assert got[0]._cache_path == str(tmp_path / "a")
    assert emb._embedding_client_singleton is got[0]
    assert err_lines(capsys) == ["[Embedding] Using REST API: " + embed_service.rest_url, "[Embedding] Dimension: 768"]
    v = emb.get_embedding("one two")
    assert emb.get_embedding("one two") is v
    assert emb.get_embeddings(["one two", "three"]).shape == (2, 768)
    emb.reset_embedding_client()
    fresh = emb.get_embedding_client()
    assert fresh is not got[0] and fresh._cache_path is None
    assert len(got[0].embed("still works")) == 768

    class Duck:
        def embed(self, text):
            return "duck:" + text

    assert emb.get_embedding("x", client=Duck()) == "duck:x"


def cache_keys(c, texts):
    return [c._get_cache_key(t) for t in texts]


def test_cache_keeps_the_newest_entries(embed_service, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("VELMORA_EMBEDDING_CACHE_ENTRIES", "100")
    texts = ["text %d" % i for i in range(200)]
    # In the file: a write that finds the cache a quarter over the bound
    # keeps the newest 100, in their order, in the file and in memory.
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(tmp_path))
    for t in texts:
        c.embed(t)
    path = tmp_path / "embedding_cache.json"
    assert list(json.loads(path.read_text())) == cache_keys(c, texts[100:])
    assert len(c._cache) == 100 and cache_keys(c, texts[:1])[0] not in c._cache
    embed_service.reset()
    fresh = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(tmp_path))
    assert fresh.embed(texts[150]).tolist() == c.embed(texts[150]).tolist()
    assert embed_service.requests() == []
    fresh.embed(texts[5])  # dropped: asked again
    assert len(embed_service.requests()) == 1
    # Without a file the map is the whole cache: never more than a quarter over.
    bare = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url)
    for t in texts:
        bare.embed(t)
        assert len(bare._cache) <= 125
    assert cache_keys(bare, texts[-1:])[0] in bare._cache and cache_keys(bare, texts[:1])[0] not in bare._cache


@pytest.mark.parametrize("value", ["0", "-3", "ten", "1.5"])
def test_cache_bound_setting_is_refused_unless_a_whole_number(monkeypatch, value):
    monkeypatch.setenv("VELMORA_EMBEDDING_CACHE_ENTRIES", value)
    with pytest.raises(ValueError) as refused:
        emb.RemoteEmbeddingClient()
    assert str(refused.value) == \
        "VELMORA_EMBEDDING_CACHE_ENTRIES must be a whole number of at least 1, not " + repr(value)


@pytest.mark.parametrize("index", ["stale", "garbage", "missing"])
def test_cache_index_is_trusted_only_for_its_own_file(embed_service, tmp_path, capsys, index):
    # The index names where each value lies in the very file it was written
    # for; another file at the path (here another writer's, the same keys
    # with other values at other places) is read by its own bytes.
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(tmp_path))
    texts = ["word %d" % i for i in range(100)]
    for t in texts:
        c.embed(t)
    index_path = tmp_path / "embedding_cache.index"
    assert index_path.exists()
    other = {k: [float(i), 0.5, 0.25] for i, k in enumerate(reversed(cache_keys(c, texts)))}
    (tmp_path / "embedding_cache.json").write_text(json.dumps(other))
    if index == "garbage":
        index_path.write_bytes(b"\xff 1 2\n12 x\n")
    elif index == "missing":
        index_path.unlink()
    embed_service.reset()
    again = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(tmp_path))
    for t in (texts[0], texts[57], texts[99]):
        assert again.embed(t).tolist() == other[again._get_cache_key(t)]
    assert embed_service.requests() == []
    again.embed("new text")
    again.save_cache()  # appended to the other writer's file
    written = json.loads((tmp_path / "embedding_cache.json").read_text())
    assert list(written) == list(other) + [again._get_cache_key("new text")]
    again.clear_cache()
    assert sorted(os.listdir(tmp_path)) == []


def test_a_vector_read_from_the_file_of_another_length_is_asked_again(embed_service, tmp_path, capsys):
    # An entry read from the file on first use keeps the rule of every
    # cached vector: once the service has answered another length, it is
    # asked for again, and the new vector replaces it in the file.
    key = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url)._get_cache_key("old model")
    (tmp_path / "embedding_cache.json").write_text(json.dumps({key: [0.6, 0.8, 0.0]}))
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(tmp_path))
    assert c.embed("old model").tolist() == [0.6000000238418579, 0.800000011920929, 0.0]
    assert embed_service.requests() == []
    c.embed("new model")
    assert len(c.embed("old model")) == 768 and len(embed_service.requests()) == 2
    c.save_cache()
    assert len(json.loads((tmp_path / "embedding_cache.json").read_text())[key]) == 768
