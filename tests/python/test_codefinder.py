import importlib
import logging
import sys

import pytest

from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
from velmora_mcp.zonvik_coding import chunkvault, codeembeds, codeingest
from velmora_mcp.zonvik_coding import codefinder as cfmod
from velmora_mcp.zonvik_coding.codefinder import Codefinder


class Vec:
    def __init__(self, data):
        self.data = data

    def tolist(self):
        return self.data


class FixedClient:
    """Embeds every text as the same vector, or raises."""

    def __init__(self, vector=(1.0, 0.0), error=None):
        self.vector = list(vector)
        self.error = error  # (exception type, args), raised afresh on each call
        self.calls = []

    def embed(self, text):
        self.calls.append(text)
        if self.error:
            raise self.error[0](*self.error[1:])
        return Vec(self.vector)

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]


class DictStore:
    def __init__(self, contexts):
        self.contexts = contexts

    def _load_agent_data(self, agent_id, kind):
        assert kind == "file_contexts"
        return self.contexts


class DictVectors:
    def __init__(self, vectors, client=None):
        self.vectors = vectors
        self.embedding_client = client

    def _load_vectors(self, agent_id):
        return self.vectors


PARSER = {"name": "parser", "summary": "the parser", "content": "parser = 1", "hash_id": "h1"}


def finder_over(chunks, vectors=None, client=None, path="src/p.py"):
    client = client or FixedClient(vector=[])
    return Codefinder(DictStore([{"file_path": path, "chunks": chunks}]), DictVectors(vectors or {}, client))


def test_tables_and_module_names():
    assert len(cfmod._STOP_WORDS) == 81 and isinstance(cfmod._STOP_WORDS, set)
    assert len(cfmod._BROAD_INTENT_SIGNALS) == 10
    assert len(Codefinder.CONCEPT_MAP) == 25 and len(Codefinder.SYNONYM_MAP) == 17
    assert Codefinder.CONCEPT_MAP["json"] == {"jsonify", "json", "response", "api", "parse", "data"}
    assert cfmod.logger.name == "velmora_mcp.zonvik_coding.codefinder"


def test_module_needs_the_flow_tree(monkeypatch):
    monkeypatch.setitem(sys.modules, "velmora_mcp.zonvik_coding.flowtree", None)
    monkeypatch.delitem(sys.modules, "velmora_mcp.zonvik_coding.codefinder")
    with pytest.raises(ImportError):
        importlib.import_module("velmora_mcp.zonvik_coding.codefinder")


def test_static_helpers():
    assert Codefinder._decompose_compound("getUserById") == {"get", "user", "by", "id", "getuserbyid"}
    assert Codefinder._decompose_compound(token="@@") == set()
    assert Codefinder._extract_line_numbers("error 404 on port 8080 or 50000") == [404, 8080]
    assert Codefinder._detect_query_intent("which modules use the cache") == "usage"
    assert Codefinder._get_chunk_text_bag({"name": "UserService.login", "summary": "Handles user login (OAuth2).",
                                           "keywords": ["Auth"], "content": "def login(self): pass"}) == {
        "auth", "handles", "user", "login", "oauth2", "def", "self", "pass", "userservice.login", "userservice"}
    with pytest.raises(TypeError, match="chunk must be dict, not list"):
        Codefinder._get_chunk_text_bag([])
    with pytest.raises(TypeError, match="query must be str, not int"):
        Codefinder._detect_query_intent(3)


def test_expand_concepts_reads_tables_through_the_instance():
    f = finder_over([])
    assert f._expand_concepts({"protect"}) == {"protect", "security", "rate_limit", "throttle", "guard", "defend"}
    assert f._expand_concepts({"Auth"}) == {"Auth"}
    with pytest.raises(TypeError, match="keywords must be set, not list"):
        f._expand_concepts(["auth"])

    class Custom(Codefinder):
        CONCEPT_MAP = {"widget": {"gadget"}}

    c = Custom(DictStore([{"file_path": "w.py", "chunks": [{"name": "gadget_maker"}]}]),
               DictVectors({}, FixedClient(vector=[])))
    assert c._expand_concepts({"widget", "auth"}) == {"widget", "gadget", "auth"}
    # The chunk search expands with the subclass's table too.
    assert c.search("a", "widget")["count"] == 1
    assert Codefinder(c.store, c.embedbank).search("a", "widget")["count"] == 0


def test_constructor_takes_the_client_of_the_vector_index():
    client = FixedClient()
    f = Codefinder(DictStore([]), DictVectors({}, client))
    assert f.embedding_client is client
    other = FixedClient()
    assert Codefinder(DictStore([]), DictVectors({}, client), other).embedding_client is other

    class NoClient:
        pass

    with pytest.raises(AttributeError):
        Codefinder(DictStore([]), NoClient())


def test_argument_gates():
    f = finder_over([PARSER])
    with pytest.raises(TypeError, match="top_k must be int, not str"):
        f.search("a", "q", top_k="5")
    with pytest.raises(TypeError, match="agent_id must be str, not NoneType"):
        f.search(None, "q")
    with pytest.raises(TypeError, match="file_paths_filter must be list or None, not tuple"):
        f.search("a", "q", file_paths_filter=("src/p.py",))
    with pytest.raises(TypeError, match="route_tokens must be list or None, not tuple"):
        f._hybrid_search_chunks("a", "q", 5, 0.5, route_tokens=("x/y",))
    assert f.search("a", "parser", top_k=2.9)["count"] == 1


def test_search_calls_the_instances_chunk_search():
    seen = []

    class Spy(Codefinder):
        def _hybrid_search_chunks(self, *args, **kwargs):
            seen.append((args, kwargs))
            return [{"file_path": "x", "chunk": {}, "score": 0.5}]

    s = Spy(DictStore([]), DictVectors({}, FixedClient()))
    out = s.search("agent", "handlers for /api/login in routes.py", top_k=6, hybrid_alpha=1)
    assert seen == [(("agent", "handlers for /api/login in", 6, 1.0),
                     {"file_filter": "routes.py", "route_tokens": ["api/login"], "file_paths_filter": None})]
    assert isinstance(seen[0][0][3], float)
    assert list(out) == ["status", "query", "filter", "results", "count"]
    assert out["count"] == 1 and out["filter"] == "routes.py"


def test_scores_and_hits():
    f = finder_over([PARSER, {"name": "zz", "hash_id": "h2", "start_line": 100, "end_line": 140}],
                    vectors={"h2": [1.0, 0.0]}, client=FixedClient(vector=[1.0, 0.0]))
    out = f.search("a", "parser")
    assert out["results"][0] == {"file_path": "src/p.py",
                                 "chunk": {"name": "parser", "summary": "the parser", "content": "parser = 1"},
                                 "score": 0.65}
    assert out["results"][1]["score"] == 0.35
    line = f.search("a", "line 120")
    assert [h["score"] for h in line["results"]] == [1.0]  # 0.3 semantic + 0.7 line boost


def test_raising_client_logs_one_warning_and_search_goes_on(caplog):
    f = finder_over([PARSER], vectors={"h1": [1.0, 0.0]}, client=FixedClient(error=(RuntimeError, "down")))
    with caplog.at_level(logging.WARNING, logger="velmora_mcp.zonvik_coding.codefinder"):
        out = f.search("a", "parser")
    assert out["count"] == 1 and out["results"][0]["score"] == 0.65
    records = [r for r in caplog.records if r.name == "velmora_mcp.zonvik_coding.codefinder"]
    assert [r.getMessage() for r in records] == ["Embedding generation failed for query 'parser': down"]
    assert records[0].levelno == logging.WARNING


def test_interrupt_from_the_client_is_not_absorbed():
    f = finder_over([PARSER], client=FixedClient(error=(KeyboardInterrupt,)))
    with pytest.raises(KeyboardInterrupt) as info:
        f.search("a", "parser")
    del f, info


def test_malformed_record_fails_the_search():
    f = finder_over([PARSER, {"name": "bad", "summary": 5}])
    with pytest.raises(AttributeError):
        f.search("a", "parser")
    store_error = Codefinder(DictStore(None), DictVectors({}, FixedClient(vector=[])))
    with pytest.raises(TypeError):
        store_error.search("a", "parser")


def test_native_store_and_vector_index_match_a_foreign_pair(tmp_path, embed_service):
    client = RemoteEmbeddingClient(api_url=embed_service.rest_url, timeout=5)
    index = codeembeds.Codeembeds(root_path=str(tmp_path), embedding_client=client)
    store = chunkvault.CodingContextStore(root_path=str(tmp_path))
    ingest = codeingest.Codeingest(store, index)
    files = {
        "src/auth/login.py": [
            {"name": "login_user", "type": "function", "content": "def login_user(name, password):\n    return check(password)",
             "summary": "Logs the user in with a password", "start_line": 1, "end_line": 2},
            {"name": "AuthService.verify_token", "type": "method", "content": "def verify_token(self, token): ...",
             "summary": "Verifies a session token", "start_line": 10, "end_line": 30}],
        "src/cache.py": [
            {"name": "memoize", "type": "function", "content": "def memoize(fn):\n    cache = {}",
             "summary": "Caches results with a ttl", "start_line": 1, "end_line": 12}],
        "app/api/routes.py": [
            {"name": "list_users", "type": "function", "content": "@app.get('/api/users/list')\ndef list_users(): ...",
             "summary": "Lists users", "start_line": 5, "end_line": 9}],
    }
    for path, chunks in files.items():
        ingest.process_file_chunks(agent_id="a", file_path=path, chunks=chunks, language="python")
    native = Codefinder(store, index)
    foreign = Codefinder(DictStore(store._load_agent_data("a", "file_contexts")),
                         DictVectors(index._load_vectors("a"), client))
    queries = ["how does login verify the password token", "memoize", "handlers for /api/users",
               "line 20 of login.py", "show me all functions", "cache.py", "AuthService", ""]
    for q in queries:
        got = native.search("a", q, top_k=3)
        assert got == foreign.search("a", q, top_k=3), q
    assert native.search("a", "memoize")["results"][0]["chunk"]["name"] == "memoize"
    assert native.search("a", "login_user")["results"][0]["chunk"]["name"] == "login_user"
    # A later write is seen by the next search.
    ingest.process_file_chunks(agent_id="a", file_path="src/new.py", language="python",
                               chunks=[{"name": "brand_new_helper", "type": "function", "content": "pass"}])
    assert native.search("a", "brand_new_helper")["results"][0]["file_path"] == "src/new.py"
