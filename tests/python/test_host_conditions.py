"""The module in the hosts that load it: threads that come and go, a process
that exits while calls run, another nanobind module beside it, a thread
limit with the service named by a host name, and a process with no thread
keys left. Whatever ends a process runs in a child."""
import gc
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading

import pytest

import seccomp_filter
from velmora_mcp._native import _selftest
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from embed_service_control import LoopbackEmbedService

HERE = pathlib.Path(__file__).resolve().parents[2]
SUPPORT = HERE / "tests" / "support"
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE / "python"), str(SUPPORT)]))
# Lines of ours or of the C++ runtime that a clean end never prints.
ABORT_TEXT = ("terminate called", "FATAL", "Fatal Python error")


def test_key_objects_do_not_outlive_the_threads_that_made_them(tmp_path):
    store = LocalRecallbase(str(tmp_path), enable_vectors=False)
    store.add_memory("a", "deploys on friday", metadata={"owner_team": 1})
    memory = store.list_memories("a")[0]
    keys = [k for k in memory if k == "content"] + [k for k in memory["metadata"] if k == "owner_team"]
    own = next(iter(_selftest.roundtrip({"a key of the caller": 1})))
    del memory
    before = [sys.getrefcount(k) for k in keys + [own]]

    def calls():
        store.list_memories("a")
        _selftest.roundtrip({"a key of the caller": 1})

    for _ in range(200):
        t = threading.Thread(target=calls)
        t.start()
        t.join()
    gc.collect()
    grown = [sys.getrefcount(k) - n for k, n in zip(keys + [own], before)]
    assert all(g < 5 for g in grown), grown


# Daemon threads inside calls of each kind when the program ends with its
# own status: the interpreter finalizes while they wait for the GIL, in a
# worker's call into Python, in Python code a call runs (a callback, a
# __bool__, the making of the exception it raises), or in the core.
EXIT_IN_CALLS = r"""
import os, sys, tempfile, threading, time
url, root, kind = sys.argv[1], sys.argv[2], sys.argv[3]
from velmora_mcp._native import _selftest
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
from velmora_mcp.zonvik_coding import codeembeds
class Busy:
    def __bool__(self):
        return sum(range(100000)) > 0
    def embed(self, text):
        return [1.0, 0.5] if self else []
unreachable = RemoteEmbeddingClient(api_url="http://127.0.0.1:9/embed", cache_embeddings=False)
def refused():
    try:
        unreachable._call_rest_api("text", {})
    except OSError:  # urllib.error.URLError, made by the translation
        pass
store = LocalRecallbase(root)
client = RemoteEmbeddingClient(api_url=url, cache_embeddings=False)
vectors = codeembeds.Codeembeds(tempfile.mkdtemp(), embedding_client=Busy())
calls = {"list": lambda: store.list_memories("a", limit=200),
         "search": lambda: store.hybrid_search_memory("a", "deploys on friday", 5),
         "batch": lambda: client.embed_batch(["text %d" % i for i in range(16)], max_workers=4),
         "callback": lambda: vectors.add_vector("a", str(time.perf_counter_ns()), "text"),
         "gate": lambda: _selftest.gate("bool", Busy()),
         "error": refused}
def index():
    # A new file each time: its chunks are made and embedded, none cached.
    n = next(files)
    path = os.path.join(sources, "m%d.py" % n)
    with open(path, "w") as f:
        f.write("".join("def f%d_%d(x):\n    return x + %d\n\n" % (n, i, i) for i in range(40)))
    desk.index_file("a", path)
if kind == "index":
    import itertools
    from velmora_mcp.zonvik_coding.codedesk import Codedesk
    desk, sources, files = Codedesk(tempfile.mkdtemp()), tempfile.mkdtemp(), itertools.count()
    calls["index"] = index
names = list(calls) if kind == "mixed" else [kind]
running = threading.Barrier(7)
def loop(i):
    call = calls[names[i % len(names)]]
    running.wait()
    while True:
        call()
for i in range(6):
    threading.Thread(target=loop, args=(i,), daemon=True).start()
running.wait()
time.sleep(0.3)
sys.exit(3)
"""


def _memories(url, root, count):
    made = ("import sys\nfrom velmora_mcp.zonvik.recallbase import LocalRecallbase\n"
            "s = LocalRecallbase(sys.argv[1])\n"
            "for i in range(%d):\n"
            "    s.add_memory('a', ['deploys happen on friday', 'lunch at noon', 'tests run nightly'][i %% 3]"
            " + ' %%d' %% i, metadata={'n': i})" % count)
    subprocess.run([sys.executable, "-c", made, root], env=dict(ENV, REMOTE_EMBEDDING_URL=url), check=True,
                   capture_output=True, timeout=300)


def test_a_process_exiting_with_calls_in_flight_ends_with_its_own_status(embed_service, tmp_path):
    _memories(embed_service.gradio_url, str(tmp_path), 60)
    # A port bound and not listening refuses every connection: each embedding
    # fails, and its line is written from inside the handler of that failure.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    refused = "://127.0.0.1:%d/embed" % closed.getsockname()[1]
    runs = [(embed_service.gradio_url, kind) for kind in ["list", "search", "batch", "callback", "gate", "error", "mixed"]]
    runs += [(scheme + refused, kind) for scheme in ["http", "https"] for kind in ["search", "batch", "mixed"]]
    with closed:
        for url, kind in runs * 2:
            out = subprocess.run([sys.executable, "-c", EXIT_IN_CALLS, url, str(tmp_path), kind],
                                 env=dict(ENV, REMOTE_EMBEDDING_URL=url), capture_output=True, text=True, timeout=300)
            assert out.returncode == 3, (url, kind, out.returncode, out.stderr[-400:])
            assert not any(text in out.stderr for text in ABORT_TEXT), (url, kind, out.stderr[-400:])


def test_a_process_exiting_with_calls_in_flight_over_tls_or_in_native_work_ends_with_its_own_status(
        embed_service, tls_embed_service, tls_cert, tmp_path):
    """Threads inside a TLS handshake (one the client trusts, through
    SSL_CERT_FILE, and one whose certificate it refuses) while OpenSSL's
    exit-time clean-up would run, and threads chunking and indexing files
    while static objects would be destroyed."""
    _memories(embed_service.gradio_url, str(tmp_path), 60)
    for service in (embed_service, tls_embed_service):
        service.script([{"when": "gradio_post", "delay": 0.4, "contains": "def f"}])
    trusted = dict(ENV, SSL_CERT_FILE=tls_cert[0])
    https, http = tls_embed_service.gradio_url, embed_service.gradio_url
    runs = [("https", https, trusted, kind) for kind in ["batch", "search", "mixed"]]
    runs += [("https refused", https, ENV, kind) for kind in ["batch", "search"]]
    runs += [("http", http, ENV, "index"), ("https", https, trusted, "index")]
    ended = {}
    for service, url, env, kind in runs * 20:
        out = subprocess.run([sys.executable, "-c", EXIT_IN_CALLS, url, str(tmp_path), kind],
                             env=dict(env, REMOTE_EMBEDDING_URL=url), capture_output=True, text=True, timeout=300)
        key = (service, kind)
        ended.setdefault(key, []).append(out.returncode)
        assert not any(text in out.stderr for text in ABORT_TEXT), (key, out.stderr[-400:])
    assert all(codes == [3] * len(codes) for codes in ended.values()), ended


def test_no_static_object_of_ours_is_destroyed_at_exit():
    """Every static object with a destructor registers it with __cxa_atexit
    when made; a thread still in a call at exit would find it destroyed.
    Ours are made with new and never destroyed: no function of our code (or
    load-time step of one of our files) registers one."""
    import velmora_mcp._native as native
    ours = {p.name for folder in ("src", "python/bindings") for p in (HERE / folder).rglob("*.cpp")}
    listing = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", native.__file__], capture_output=True,
                             text=True, check=True, timeout=600).stdout
    function, found = "", set()
    for line in listing.splitlines():
        if line.endswith(">:") and " <" in line:
            function = line.split(" <", 1)[1][:-2]
        elif "call" in line and "<__cxa_atexit" in line:
            loaded = function.startswith("_GLOBAL__sub_I_") and function[len("_GLOBAL__sub_I_"):] in ours
            if loaded or function.startswith(("vm::", "vmpy::")):
                found.add(function[:160])
    assert sorted(found) == []


@pytest.fixture(scope="module")
def neighbor_modules():
    """The folder holding neighbor_ext, another nanobind module (built with
    the tests; built here when the build tree lacks it)."""
    folder = HERE / "build" / "dev" / "test_modules"
    if not list(folder.glob("neighbor_ext*.so")):
        subprocess.run(["cmake", "--build", str(HERE / "build" / "dev"), "--target", "neighbor_ext"], check=True,
                       capture_output=True, timeout=600)
    return folder


BESIDE = r"""
import json, sys
sys.path.insert(0, sys.argv[2])
if sys.argv[1] == "neighbor first":
    import neighbor_ext
    from velmora_mcp._native import _selftest
    from velmora_mcp.zonvik.blobvault import MemoryDAG
else:
    from velmora_mcp._native import _selftest
    from velmora_mcp.zonvik.blobvault import MemoryDAG
    import neighbor_ext
def raised(call):
    try:
        call()
    except Exception as e:
        return type(e).__name__
got = {kind: raised(lambda: _selftest.raise_error(kind, "m")) for kind in ("value", "index", "overflow", "runtime")}
got["commit"] = raised(lambda: MemoryDAG(sys.argv[3]).commit("m"))
got.update({"neighbor " + kind: raised(lambda: neighbor_ext.raise_error(kind))
            for kind in ("out_of_range", "invalid_argument", "domain_error", "runtime_error")})
print(json.dumps(got))
"""


@pytest.mark.parametrize("order", ["ours first", "neighbor first"])
def test_exceptions_keep_their_types_beside_another_nanobind_module(neighbor_modules, tmp_path, order):
    out = subprocess.run([sys.executable, "-c", BESIDE, order, str(neighbor_modules), str(tmp_path)], env=ENV,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-400:]
    assert json.loads(out.stdout) == {
        "value": "ValueError", "index": "IndexError", "overflow": "OverflowError", "runtime": "RuntimeError",
        "commit": "NothingToCommitError",
        # nanobind's own translation, and the neighbor's translator for the rest
        "neighbor out_of_range": "IndexError", "neighbor invalid_argument": "ValueError",
        "neighbor domain_error": "ValueError", "neighbor runtime_error": "KeyError"}


NO_THREAD_KEYS = r"""
import ctypes, sys
libc = ctypes.CDLL(None)
key = ctypes.c_uint()
while libc.pthread_key_create(ctypes.byref(key), None) == 0:
    pass
try:
    from velmora_mcp._native import _selftest
    from velmora_mcp.zonvik.embedbank import LocalEmbedbank
except ImportError as e:
    print("ImportError")
    sys.exit(0)
print(_selftest.roundtrip({"a": [1, 2.5]}))
try:
    LocalEmbedbank(sys.argv[1]).keyword_search("deploys", [{"id": "1", "content": "deploys on friday"}], 1)
    print("answered")
except OSError as e:
    print("OSError", e.errno)
"""


def test_import_with_no_thread_keys_left_succeeds_or_raises_import_error(tmp_path):
    out = subprocess.run([sys.executable, "-c", NO_THREAD_KEYS, str(tmp_path)], env=ENV, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-400:]
    lines = out.stdout.splitlines()
    assert lines in (["ImportError"], ["{'a': [1, 2.5]}", "answered"], ["{'a': [1, 2.5]}", "OSError 11"]), lines


def _loopback_host_name():
    """(name, address): a name of this machine resolving to one loopback
    address only, other than "localhost", which libcurl answers itself."""
    names = [socket.gethostname()]
    try:
        with open("/etc/hosts") as hosts:
            names += [name for line in hosts for name in line.split("#")[0].split()[1:]]
    except OSError:
        pass
    for name in names:
        if name == "localhost" or name.endswith(".localhost"):
            continue
        try:
            found = {info[4][0] for info in socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM)}
        except OSError:
            continue
        if len(found) == 1 and next(iter(found)).startswith("127."):
            return name, found.pop()
    return None


# The answers of a child, after the thread limit where it is asked for:
# libraries and the unwinder are loaded before it, as in a host that limits
# itself once started.
UNDER_A_LIMIT = r"""
import json, sys
url, root, limited = sys.argv[1], sys.argv[2], sys.argv[3] == "limited"
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
store = LocalRecallbase(root)
client = RemoteEmbeddingClient(api_url=url, cache_embeddings=False)
try:
    json.loads("{")
except ValueError:
    pass
if limited:
    import thread_limit
    thread_limit.refuse()
rounded = lambda vectors: [[round(x, 6) for x in v] for v in vectors]
print(json.dumps({
    "batch": rounded(client.embed_batch(["alpha", "beta", "gamma"])),
    "semantic": [(m["id"], round(m["semantic_score"], 6)) for m in store.semantic_search_memory("a", "deploys friday", 3)],
    "hybrid": [m["id"] for m in store.hybrid_search_memory("a", "deploys friday", 3)]}))
"""


@pytest.mark.skipif(seccomp_filter.unavailable() is not None, reason=str(seccomp_filter.unavailable()))
def test_a_thread_limit_changes_no_answer_with_the_service_named_by_a_host_name(tmp_path):
    found = _loopback_host_name()
    if found is None:
        pytest.skip("no name of this machine resolves to a loopback address")
    name, address = found
    with LoopbackEmbedService(host_name=name, address=address) as service:
        by_address = service.gradio_url.replace(name, address)
        _memories(by_address, str(tmp_path), 12)

        def answers(url, limited):
            out = subprocess.run([sys.executable, "-c", UNDER_A_LIMIT, url, str(tmp_path), limited],
                                 env=dict(ENV, REMOTE_EMBEDDING_URL=url), capture_output=True, text=True, timeout=300)
            assert out.returncode == 0, out.stderr[-400:]
            return json.loads(out.stdout)

        unlimited = answers(by_address, "unlimited")
        assert all(any(v) for v in unlimited["batch"]) and unlimited["semantic"]
        assert answers(by_address, "limited") == unlimited
        assert answers(service.gradio_url, "limited") == unlimited


# The module refuses to load in a subinterpreter, whichever interpreter
# imports it first, and the main interpreter's objects, types and error
# mapping stay as they were, also once the subinterpreter is destroyed. A
# thread of the main interpreter writes diagnostic lines meanwhile.
IN_SUBINTERPRETERS = r"""
import json, sys, threading
import _xxsubinterpreters as interpreters
order, root = sys.argv[1], sys.argv[2]
PATH = "import sys; sys.path[:0] = %r\n" % (sys.path,)
def sub_import(sid, code):
    try:
        interpreters.run_string(sid, PATH + "sum(range(10**6))\n" + code)
        return "imported"
    except interpreters.RunFailedError as e:
        return str(e)
out = {}
sub = interpreters.create()
if order == "subinterpreter first":
    out["first"] = sub_import(sub, "import velmora_mcp._native")
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
store = LocalRecallbase(root, False)
mid = store.add_memory("a", "deploys on friday")
def answers():
    try:
        store.add_memory("../x", "text")
        error = None
    except ValueError as e:
        error = "ValueError"
    return [[m["id"] == mid for m in store.list_memories("a")], isinstance(LocalRecallbase(root, False), LocalRecallbase),
            error]
client = RemoteEmbeddingClient(api_url="http://127.0.0.1:9/embed", cache_embeddings=False)
threading.Thread(target=lambda: [client.embed("x") for _ in iter(int, 1)], daemon=True).start()
out["imports"] = [sub_import(sub, "import velmora_mcp._native"),
                  sub_import(sub, "from velmora_mcp.zonvik import LocalRecallbase")]
out["while"] = answers()
interpreters.destroy(sub)
other = interpreters.create()
out["imports"].append(sub_import(other, "import velmora_mcp.zonvik.recallbase"))
interpreters.destroy(other)
out["after"] = answers()
print(json.dumps(out))
"""


@pytest.mark.parametrize("order", ["main first", "subinterpreter first"])
def test_a_subinterpreter_import_raises_import_error_and_changes_nothing_of_the_main_one(tmp_path, order):
    pytest.importorskip("_xxsubinterpreters")
    out = subprocess.run([sys.executable, "-c", IN_SUBINTERPRETERS, order, str(tmp_path)], env=ENV,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    result = json.loads(out.stdout)
    refusal = ("<class 'ImportError'>: velmora_mcp._native can only be imported in the main interpreter, "
               "not in a subinterpreter")
    assert result.pop("imports") == [refusal] * 3
    assert result.pop("first", refusal) == refusal
    assert result == {"while": [[True], True, "ValueError"], "after": [[True], True, "ValueError"]}
    assert "[Embedding] API URL error" in out.stderr
