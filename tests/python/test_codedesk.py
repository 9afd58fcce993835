"""Codedesk from Python: the whole tool loop over a small fixture repository,
against the loopback embedding service."""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURE = os.path.join(TESTS, "data", "codedesk_repo")
PYTHON_DIR = os.path.join(os.path.dirname(TESTS), "python")
AGENT = "agent-1"


@pytest.fixture
def repo(tmp_path, monkeypatch):
    root = tmp_path / "repo"
    shutil.copytree(FIXTURE, root)
    monkeypatch.chdir(root)
    return root


@pytest.fixture
def desk(repo, embed_service, monkeypatch):
    from velmora_mcp.zonvik.embedding import reset_embedding_client
    from velmora_mcp.zonvik_coding.codedesk import Codedesk

    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    reset_embedding_client()
    yield Codedesk(str(repo / ".zonvik_coding"))
    reset_embedding_client()


FILES = ["src/app/store.py", "src/app/models.py", "lib/utils.py", "src/app/search.ts"]


def test_full_tool_loop(desk, repo, embed_service):
    assert list(desk.performance_profile(AGENT)["profile"]) == ["indexing", "retrieval", "search", "embedding"]
    for path in FILES:
        r = desk.index_file(AGENT, path)
        assert r["status"] == "stored", r
    assert desk.performance_profile(AGENT)["profile"]["indexing"]["count"] == 4

    res = desk.search_codebase(AGENT, "save item to database", top_k=3, trace_calls=True, group_by="semantic_purpose")
    assert list(res)[-2:] == ["call_chain", "grouped_results"]
    assert res["count"] >= 1
    assert any(line.startswith("store.py:Store") for line in res["call_chain"])
    assert any(line == "  \u2192 self.db.insert [line 11]" for line in res["call_chain"])
    assert list(res["grouped_results"]) == ["storage_operations", "search_operations", "encoding_operations",
                                            "llm_interactions", "other"]
    assert sum(len(v) for v in res["grouped_results"].values()) == res["count"]
    plain = desk.get_mem(AGENT, "save item to database", 3)
    assert "call_chain" not in plain and "grouped_results" not in plain

    brief = desk.summarize_context(AGENT, "./src//app/store.py")
    assert list(brief) == ["status", "verbosity", "file", "language", "summary"]
    assert brief["summary"] == ("store.py (python): 5 chunks \u2014 1 blocks, 1 classs, 2 methods, 1 functions. "
                                "Key: Store, load")
    detailed = desk.summarize_context(AGENT, "src/app/store.py", "detailed")
    assert detailed["total_chunks"] == 5 and list(detailed["chunks"][0]) == ["name", "type", "content", "summary", "keywords"]
    normal = desk.summarize_context(AGENT, "src/app/store.py", "normal")
    assert normal["freshness"] == "fresh" and "units" in normal["code_flow"]

    graph = desk.dependency_graph(AGENT, ["src/app/store.py", "lib/utils.py"], depth=2)
    store_report = graph["results"]["src/app/store.py"]
    assert store_report["imports"] == ["json", ".models", "lib"]
    assert store_report["imported_by"] == ["src/app/models.py"]
    assert list(store_report["external_packages"]) == ["json"]
    utils_report = graph["results"]["lib/utils.py"]
    assert {c["caller"] for c in utils_report["called_by"]} == {"Store", "Store.save", "load"}
    assert utils_report["unused_functions"] == []

    usage = desk.usage_analysis(AGENT, "src/app/store.py")
    assert [f["name"] for f in usage["functions_defined"]] == ["Store.save", "Store.flush", "load"]
    assert [f["name"] for f in usage["functions_unused"]] == ["Store.save", "load"]
    # Our chunks carry no line markers, so a signature counts as a mention.
    assert usage["parameters_unused"] == []
    cycles = desk.circular_dependency_check(AGENT)
    assert cycles == {"has_circular_deps": False, "cycles_found": [], "graph_type": "DAG", "module_count": 4}

    # Edit one file: only the changed chunk costs an embedding request.
    before = len(embed_service.requests())
    unchanged = desk.delta_update(AGENT, "src/app/store.py")
    assert (unchanged["chunks_added"], unchanged["chunks_removed"]) == (0, 0)
    assert len(embed_service.requests()) == before
    text = (repo / "src/app/store.py").read_text().replace("self.db.commit()", "self.db.commit()\n        self.db.close()")
    (repo / "src/app/store.py").write_text(text)
    assert desk.summarize_context(AGENT, "src/app/store.py", "normal")["freshness"] == "fresh"  # re-indexed
    delta = desk.delta_update(AGENT, "src/app/store.py")
    assert list(delta) == ["status", "file_path", "chunks_added", "chunks_removed", "chunks_unchanged", "total_chunks"]
    assert delta["status"] == "delta_applied" and delta["chunks_added"] == 0
    res2 = desk.search_codebase(AGENT, "close the database", top_k=2)
    assert res2["status"] == "search_results"

    listing = desk.list_directory(AGENT)
    assert listing["path"] == "/" and [i["name"] for i in listing["items"]] == ["python", "typescript"]
    assert desk.list_directory(AGENT, "typescript")["count"] == 1
    snap_a = desk.create_snapshot(AGENT)
    assert list(snap_a) == ["status", "sha", "message"] and snap_a["message"] == "Snapshot"
    (repo / "lib/utils.py").write_text("def encode(item):\n    return str(item)\n")
    desk.delta_update(AGENT, "lib/utils.py")
    snap_b = desk.create_snapshot(AGENT, "after")
    diff = desk.compare_snapshots(AGENT, snap_a["sha"], snap_b["sha"])
    assert diff["status"] == "ok" and diff["diff"]["files_modified"][0]["file_path"] == "lib/utils.py"
    bad = desk.compare_snapshots(AGENT, "../../etc/passwd", snap_b["sha"])
    assert bad == {"status": "error", "message": "Could not compare snapshots ../../etc/passwd vs " + snap_b["sha"]
                   + ". Check SHAs or .zonvik availability."}

    assert desk.cache_stats(AGENT)["files_cached"] == 4
    assert desk.get_token_savings(AGENT)["files_indexed"] == 4
    assert desk.usage_report(AGENT)["files_indexed"] == 4
    assert [f["file_path"] for f in desk.list_mems(AGENT, 2, 1)["files"]] == FILES[1:3]

    os.remove(repo / "src/app/models.py")
    stale = desk.invalidate_cache(AGENT, scope="stale")
    assert stale["files"] == ["src/app/models.py"] and stale["invalidated"] == 1
    one = desk.invalidate_cache(AGENT, "src/app/search.ts")
    assert list(one) == ["status", "scope", "file_path", "vectors_cleaned"] and one["status"] == "invalidated"
    assert desk.remove_index(AGENT, "lib/utils.py") is True
    assert desk.delete_mem(AGENT, "lib/utils.py") is False
    everything = desk.invalidate_cache(AGENT, None, "all")
    assert everything["invalidated"] == 1
    assert desk.list_indexed_files(AGENT)["total"] == 0
    assert desk.performance_profile(AGENT)["profile"]["search"]["count"] == 3


def test_argument_gates(desk):
    from velmora_mcp.zonvik_coding.codedesk import Codedesk

    cases = [
        (lambda: Codedesk(root_path=None), "root_path must be str, not NoneType"),
        (lambda: desk.list_indexed_files(AGENT, limit="2"), "limit must be int, not str"),
        (lambda: desk.performance_profile(3), "agent_id must be str, not int"),
        (lambda: desk.index_file(AGENT, "a.py", chunks=("x",)), "chunks must be list or None, not tuple"),
        (lambda: desk.search_codebase(AGENT, "q", top_k="3"), "top_k must be int, not str"),
        (lambda: desk.summarize_context(AGENT, "a.py", None), "verbosity must be str, not NoneType"),
        (lambda: desk.dependency_graph(AGENT, "a.py"), "file_paths must be list, not str"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message
    with pytest.raises(TypeError):
        desk.usage_report()
    assert desk.list_indexed_files(AGENT, limit=2.9)["limit"] == 2


def test_errors_answered_as_results(desk, repo):
    os.mkfifo(repo / "pipe.py")
    assert desk.index_file(AGENT, "missing.py") == {"status": "error",
                                                     "message": "File not found for auto-chunking: missing.py"}
    r = desk.index_file(AGENT, "pipe.py")
    assert r == {"status": "error", "message": "Auto-chunking failed: Not a regular file: 'pipe.py'"}
    assert desk.delta_update(AGENT, "src")["message"] == "Chunking failed: [Errno 21] Is a directory: 'src'"
    assert desk.invalidate_cache(AGENT, "a.py", "FILE") == {
        "status": "error", "message": "Invalid scope 'FILE'. Use 'file', 'stale', or 'all'."}
    assert desk.dependency_graph(AGENT, ["f%d.py" % i for i in range(11)]) == {
        "status": "error", "message": "Too many file paths. Please limit to 10 files per call."}


def test_source_size_limit(desk, repo, monkeypatch):
    big = repo / "big.py"
    big.write_text("x = 1\n" * 20)  # 120 bytes
    monkeypatch.setenv("VELMORA_MAX_SOURCE_BYTES", "100")
    refused = "File too large to index: 'big.py' has 120 bytes, over the limit of 100 (VELMORA_MAX_SOURCE_BYTES)"
    assert desk.index_file(AGENT, "big.py") == {"status": "error", "message": "Auto-chunking failed: " + refused}
    assert desk.delta_update(AGENT, "big.py") == {"status": "error", "message": "Chunking failed: " + refused}
    assert desk.list_indexed_files(AGENT)["total"] == 0
    # Chunks handed in are the caller's business.
    assert desk.index_file(AGENT, "big.py", [{"name": "x", "content": "x = 1"}])["status"] == "stored"
    # Unset or empty is the default.
    for setting in ("120", "", "5242880", None):
        if setting is None:
            monkeypatch.delenv("VELMORA_MAX_SOURCE_BYTES")
        else:
            monkeypatch.setenv("VELMORA_MAX_SOURCE_BYTES", setting)
        assert desk.delta_update(AGENT, "big.py")["status"] == "delta_applied", setting


@pytest.mark.parametrize("setting", ["abc", "-1", "0", "1e3", "12.5", " 100", "100 ", "+120", "1_000", "0x100",
                                     "99999999999999999999", "10\udcff"])
def test_a_source_size_limit_that_is_no_number_is_refused(desk, repo, monkeypatch, setting):
    # Never the default in its place: the files would be judged by a limit
    # nobody chose.
    (repo / "small.py").write_text("x = 1\n")
    monkeypatch.setenv("VELMORA_MAX_SOURCE_BYTES", setting)
    shown = repr(setting).replace("\\udcff", "\ufffd")  # bytes that are no UTF-8 are shown replaced
    refused = "VELMORA_MAX_SOURCE_BYTES must be a positive whole number of bytes, not " + shown
    assert desk.index_file(AGENT, "small.py") == {"status": "error", "message": "Auto-chunking failed: " + refused}
    assert desk.delta_update(AGENT, "small.py") == {"status": "error", "message": "Chunking failed: " + refused}
    assert desk.list_indexed_files(AGENT)["total"] == 0


class ListStore:
    """A store double that answers lists where maps are required."""
    root_path = "."

    def __init__(self):
        self.calls = []

    def get_usage_report(self, agent_id):
        self.calls.append(("get_usage_report", agent_id))
        return ["not", "a", "map"]

    def delete_code_mem(self, agent_id, file_path):
        return ["passed", "on"]

    def get_detailed_cache_stats(self, agent_id):
        return None


def test_store_double(desk):
    double = ListStore()
    desk.store = double
    assert desk.store is double
    with pytest.raises(TypeError) as err:
        desk.usage_report(AGENT)
    assert str(err.value) == "usage_report must return dict or None, not list"
    assert double.calls == [("get_usage_report", AGENT)]
    assert desk.remove_index(AGENT, "x.py") == ["passed", "on"]
    assert desk.cache_stats(AGENT) is None
    with pytest.raises(AttributeError):
        desk.get_token_savings(AGENT)


def test_chunking_engine_is_loaded_in_the_call(desk, repo, monkeypatch):
    import sys

    import velmora_mcp.zonvik_coding.splitwork as splitwork

    def broken(path):
        raise ValueError("no language for " + path)

    original = splitwork.detect_language
    monkeypatch.setattr(splitwork, "detect_language", broken)
    with pytest.raises(ValueError, match="no language for a.py"):
        desk.index_file(AGENT, "a.py", [])
    monkeypatch.setattr(splitwork, "detect_language", original)
    monkeypatch.setitem(sys.modules, "velmora_mcp.zonvik_coding.splitwork", None)
    with pytest.raises(ImportError):
        desk.delta_update(AGENT, "lib/utils.py")


def test_services_are_the_ones_the_tools_use(desk, repo):
    from velmora_mcp.zonvik_coding import Codeembeds, Codefinder, Codeingest, codefolders

    assert isinstance(desk.embedbank, Codeembeds)
    assert isinstance(desk.builder, Codeingest)
    assert isinstance(desk.retriever, Codefinder)
    assert isinstance(desk.folderview, codefolders.Codefolders)
    # Built once, over one another, and never replaced.
    assert desk.builder is desk.builder
    assert desk.builder.store is desk.store and desk.retriever.store is desk.store
    assert desk.folderview.store is desk.store
    assert desk.builder.embedbank is desk.embedbank and desk.retriever.embedbank is desk.embedbank
    assert desk.builder.embedding_client is desk.embedbank.embedding_client

    # What the tools store is what the attributes see, and the other way round.
    desk.index_file(AGENT, "lib/utils.py")
    stored = desk.store._load_agent_data(AGENT, "file_contexts")[0]["chunks"]
    vectors = desk.embedbank._load_vectors(AGENT)
    assert stored and all(c["hash_id"] in vectors for c in stored)
    assert desk.retriever.search(AGENT, "utils")["count"] >= 1
    desk.builder.process_file_chunks(agent_id=AGENT, file_path="x.py", language="python",
                                     chunks=[{"name": "extra", "type": "function", "content": "def extra(): pass"}])
    assert "x.py" in [f["file_path"] for f in desk.list_indexed_files(AGENT)["files"]]


class NamelessChunk:
    def __init__(self, record):
        self.record = record

    def to_dict(self):
        return dict(self.record)


class NamelessEngine:
    """A chunker whose units carry null fields."""

    @staticmethod
    def get_chunker(language):
        return NamelessEngine()

    def chunk_file(self, content, path):
        return [NamelessChunk({"name": None, "type": "function", "content": content, "summary": None}),
                NamelessChunk({"name": "f", "type": None, "content": None, "summary": ""})]


def test_null_chunk_fields_read_as_none_text(desk, repo, monkeypatch, embed_service):
    import velmora_mcp.zonvik_coding.splitwork as splitwork

    monkeypatch.setattr(splitwork, "Splitwork", NamelessEngine)
    r = desk.index_file(AGENT, "lib/utils.py")
    assert r["status"] == "stored", r
    chunks = desk.store._load_agent_data(AGENT, "file_contexts")[0]["chunks"]
    assert [c["summary"] for c in chunks] == ["Code unit: None", "Code unit: f"]
    texts = [json.loads(q["body"])["inputs"] for q in embed_service.requests()]
    assert any(t.startswith("function None\nCode unit: None\n") and "What does None do?" in t for t in texts), texts
    from velmora_mcp.zonvik_coding import Codeingest
    assert Codeingest._generate_qa_hints({"name": None, "type": "class"}) == [
        "What does the None class do?", "How does None work?"]


def test_engine_errors_that_reach_the_caller(desk, repo, monkeypatch):
    import velmora_mcp.zonvik_coding.splitwork as splitwork

    # A chunking module without its chunker class: an error, not a result.
    with monkeypatch.context() as m:
        m.delattr(splitwork, "Splitwork")
        with pytest.raises(AttributeError, match="Splitwork"):
            desk.index_file(AGENT, "lib/utils.py")
        with pytest.raises(AttributeError, match="Splitwork"):
            desk.delta_update(AGENT, "lib/utils.py")
        # Chunks given: the chunker class is not needed.
        assert desk.index_file(AGENT, "lib/utils.py", [])["status"] == "stored"

    # A language that is not text: the ingestion refuses it, whichever tool.
    for language in (7, None, ["python"]):
        monkeypatch.setattr(splitwork, "detect_language", lambda path, language=language: language)
        for call in (lambda: desk.index_file(AGENT, "lib/utils.py"), lambda: desk.delta_update(AGENT, "lib/utils.py"),
                     lambda: desk.index_file(AGENT, "lib/utils.py", [])):
            with pytest.raises(TypeError) as err:
                call()
            assert str(err.value) == "language must be str, not " + type(language).__name__


def test_packages_export_their_entry_points():
    import subprocess
    import sys

    code = ("import sys, velmora_mcp.zonvik_coding as c, velmora_mcp.zonvik as z\n"
            "assert 'velmora_mcp.zonvik_coding.codedesk' not in sys.modules\n"
            "from velmora_mcp.zonvik_coding import Codedesk, Codeembeds, Codeingest, Codefinder, retrieve_path\n"
            "from velmora_mcp.zonvik_coding.codedesk import Codedesk as D\n"
            "assert Codedesk is D\n"
            "from velmora_mcp.zonvik import MemoryDAG, MemoryBlob, get_embedding_client, NothingToCommitError\n"
            "from velmora_mcp.zonvik import LocalRecallbase, Sessiondesk, get_sessiondesk, LocalFolderview\n"
            "from velmora_mcp.zonvik_coding import *\n"
            "assert 'Codedesk' in dir(c) and 'MemoryDAG' in dir(z)\n"
            "try:\n    c.Nothing\nexcept AttributeError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "module 'velmora_mcp.zonvik_coding' has no attribute 'Nothing'\n"


# Indexes one file of the fixture repository in a process of its own.
INDEXER = """
import json, sys
from velmora_mcp.zonvik_coding.codedesk import Codedesk
root, call, path = sys.argv[1:4]
print(json.dumps(getattr(Codedesk(root), call)("agent-1", path)["status"]))
"""

# What an editor, a formatter or a checkout does to the file meanwhile.
EDITS = {
    "written": lambda path: path.write_text(path.read_text() + "\n\ndef saved_by_the_editor():\n    pass\n"),
    "removed": os.remove,
}

# Each call held at one of its embedding requests (the first chunk's, the
# last's; delta_update embeds only the chunk the edit before it changed).
HELD_CALLS = [
    ("index_file", "import json"),
    ("index_file", "function load"),
    ("delta_update", "function load"),
]


def wait_for_request(embed_service, text):
    deadline = time.monotonic() + 60
    while not any(text in r["body"] for r in embed_service.requests()):
        assert time.monotonic() < deadline, "no embedding request for " + text
        time.sleep(0.005)


@pytest.mark.parametrize("call, held", HELD_CALLS)
def test_an_embedding_waited_on_holds_up_no_other_step_of_the_agent(desk, repo, embed_service, call, held):
    # A file's chunks are embedded before the agent's lock is taken: while
    # the embedding service keeps one call waiting, another process indexes
    # and edits another file of the same agent, and the held call then ends
    # as it would alone.
    path, other = "src/app/store.py", "lib/utils.py"
    if call == "delta_update":
        assert desk.index_file(AGENT, path)["status"] == "stored"
        source = repo / path
        source.write_text(source.read_text().replace("json.loads(data)", "json.loads(data or '{}')"))
        embed_service.reset()
    embed_service.script([{"when": "rest", "contains": held, "hold": True}])
    answers = []
    worker = threading.Thread(target=lambda: answers.append(getattr(desk, call)(AGENT, path)["status"]))
    worker.start()
    try:
        wait_for_request(embed_service, held)
        for other_call in ("index_file", "delta_update"):
            done = subprocess.run([sys.executable, "-c", INDEXER, desk.store.root_path, other_call, other],
                                  env=dict(os.environ, PYTHONPATH=PYTHON_DIR), capture_output=True, text=True,
                                  timeout=120)
            assert done.returncode == 0, done.stderr
            assert json.loads(done.stdout) == ("stored" if other_call == "index_file" else "delta_applied")
        assert worker.is_alive()  # still waiting on its embedding
    finally:
        embed_service.release()
        worker.join(120)
    assert answers == ["delta_applied" if call == "delta_update" else "stored"]
    for name in (path, other):
        assert desk.store.retrieve_file_context(AGENT, name)["freshness"] == "fresh"
    contexts = desk.store._load_agent_data(AGENT, "file_contexts")
    vectors = desk.embedbank._load_vectors(AGENT)
    hashes = {c["hash_id"] for context in contexts for c in context["chunks"]}
    assert len(contexts) == 2 and hashes and hashes <= set(vectors)


@pytest.mark.parametrize("runner", ["thread", "process"])
@pytest.mark.parametrize("edit", sorted(EDITS))
@pytest.mark.parametrize("call, held", HELD_CALLS)
def test_a_file_changed_while_it_is_indexed_reads_stale(desk, repo, embed_service, call, held, edit, runner):
    # The context keeps the stamp of the text its chunks were cut from, so
    # a file written or removed while they are embedded is stale: the
    # summary indexes it again, the statistics count it stale and the stale
    # scope drops it.
    path = "src/app/store.py"
    source = repo / path
    if call == "delta_update":
        assert desk.index_file(AGENT, path)["status"] == "stored"
        source.write_text(source.read_text().replace("json.loads(data)", "json.loads(data or '{}')"))
        embed_service.reset()  # the requests of the first index
    embed_service.script([{"when": "rest", "contains": held, "hold": True}])
    answers = []
    if runner == "thread":
        worker = threading.Thread(target=lambda: answers.append(getattr(desk, call)(AGENT, path)["status"]))
    else:
        child = subprocess.Popen([sys.executable, "-c", INDEXER, desk.store.root_path, call, path],
                                 env=dict(os.environ, PYTHONPATH=PYTHON_DIR),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        worker = threading.Thread(target=lambda: answers.append(json.loads(child.communicate(timeout=120)[0])))
    worker.start()
    try:
        wait_for_request(embed_service, held)
        EDITS[edit](source)
    finally:
        embed_service.release()
        worker.join(120)
    assert answers == ["delta_applied" if call == "delta_update" else "stored"]

    assert desk.store.retrieve_file_context(AGENT, path)["freshness"] == "stale"
    stats = desk.cache_stats(AGENT)
    assert (stats["fresh_files"], stats["stale_files"]) == (0, 1)
    if edit == "written":
        # The summary indexes the file again, from the text it holds now.
        assert desk.summarize_context(AGENT, path, "normal")["freshness"] == "fresh"
        assert "saved_by_the_editor" in json.dumps(desk.store._load_agent_data(AGENT, "file_contexts"))
        return
    assert desk.invalidate_cache(AGENT, scope="stale")["files"] == [path]
    assert desk.cache_stats(AGENT)["files_cached"] == 0
