"""Ctrl-C while the main thread is inside a long call: the call stops,
raises KeyboardInterrupt, and the files it works on stay whole. Each call
runs in a child, which catches the interrupt and exits with its own status;
the files are then loaded by another child."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parents[2]
SUPPORT = HERE / "tests" / "support"
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE / "python"), str(SUPPORT)]))
INTERRUPTED = 7


def _sigint_default():
    # The child's SIGINT is set here, never inherited: a test run started in
    # the background ignores it, and Python then keeps it ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

# Each call takes minutes unless it stops: 400 texts, 400 functions or 300
# memories embedded one by one against a service that answers after 0.5 s,
# or one text whose answer is held.
CALL = r"""
import os, sys
kind, root, source = sys.argv[1:4]
url = os.environ["REMOTE_EMBEDDING_URL"]
from velmora_mcp.zonvik.embedding import RemoteEmbeddingClient
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik_coding.codedesk import Codedesk
if kind == "embed_batch":
    client = RemoteEmbeddingClient(api_url=url, cache_embeddings=False)
    call = lambda: client.embed_batch(["text %d" % i for i in range(400)], max_workers=4)
elif kind == "held embed":
    client = RemoteEmbeddingClient(api_url=url, cache_embeddings=False)
    call = lambda: client.embed("held text")
elif kind == "index_file":
    desk = Codedesk(root)
    call = lambda: desk.index_file("a", source)
else:
    store = LocalRecallbase(root)
    call = lambda: store.semantic_search_memory("a", "deploys on friday", 5)
print("calling", flush=True)
try:
    call()
except KeyboardInterrupt:
    sys.exit(INTERRUPTED)
sys.exit(0)
""".replace("INTERRUPTED", str(INTERRUPTED))

# Loads what the call left: every file of the data folder reads, and none
# was set aside as damaged.
LOAD = r"""
import os, sys
root = sys.argv[1]
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik_coding.codedesk import Codedesk
memories = LocalRecallbase(root, enable_vectors=False).list_memories("a", limit=1000)
Codedesk(root).search_codebase("a", "function", top_k=3)
aside = [n for _, _, names in os.walk(root) for n in names if ".corrupt-" in n or ".kept-" in n]
print(len(memories), len(aside))
"""


# A memory's vector step runs once the memory is stored, and never raises: a
# Ctrl-C there waits for the step (its held answer let go) and is raised once
# the call returns, with the memory and its vector stored.
def test_ctrl_c_in_the_step_after_a_memory_is_stored_is_raised_once_the_call_returns(embed_service, tmp_path):
    root = str(tmp_path / "data")
    embed_service.script([{"when": "gradio_post", "hold": True, "contains": "held"}])
    add = ("import sys\nfrom velmora_mcp.zonvik.recallbase import LocalRecallbase\n"
           "store = LocalRecallbase(sys.argv[1])\nprint('calling', flush=True)\n"
           "try:\n    store.add_memory('a', 'a held memory')\nexcept KeyboardInterrupt:\n    sys.exit(%d)\n"
           % INTERRUPTED)
    child = subprocess.Popen([sys.executable, "-c", add, root], env=dict(ENV, REMOTE_EMBEDDING_URL=embed_service.gradio_url),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=_sigint_default)
    try:
        assert child.stdout.readline() == "calling\n"
        deadline = time.monotonic() + 60
        while not embed_service.requests() and time.monotonic() < deadline:
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        time.sleep(1)
        assert child.poll() is None  # still in the step
        embed_service.release()
        status = child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        embed_service.release()
    assert status == INTERRUPTED, child.stderr.read()[-600:]
    memories = json.loads((tmp_path / "data" / "agents" / "a" / "memories.json").read_text())
    vectors = json.loads((tmp_path / "data" / "agents" / "a" / "vectors.json").read_text())
    assert [m["id"] for m in memories] == list(vectors)


def _source(path):
    with open(path, "w") as f:
        f.write("".join("def handler_%d(request):\n    return request.value + %d\n\n" % (i, i) for i in range(400)))
    return str(path)


def _memories(root, count):
    made = ("import sys\nfrom velmora_mcp.zonvik.recallbase import LocalRecallbase\n"
            "s = LocalRecallbase(sys.argv[1], enable_vectors=False)\n"
            "for i in range(%d):\n    s.add_memory('a', 'deploys happen on friday %%d' %% i)" % count)
    subprocess.run([sys.executable, "-c", made, root], env=ENV, check=True, capture_output=True, timeout=300)


@pytest.mark.parametrize("kind", ["embed_batch", "held embed", "index_file", "semantic search without vectors"])
def test_ctrl_c_stops_a_long_call_with_its_files_whole(embed_service, tmp_path, kind):
    root = str(tmp_path / "data")
    if kind.startswith("semantic"):
        _memories(root, 300)
    rule = {"when": "gradio_post", "hold": True} if kind == "held embed" else {"when": "gradio_post", "delay": 0.5}
    embed_service.script([rule])
    child = subprocess.Popen([sys.executable, "-c", CALL, kind, root, _source(tmp_path / "handlers.py")],
                             env=dict(ENV, REMOTE_EMBEDDING_URL=embed_service.gradio_url), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=_sigint_default)
    try:
        assert child.stdout.readline() == "calling\n"
        # Well inside the call: its requests are under way.
        deadline = time.monotonic() + 60
        while not embed_service.requests() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        status = child.wait(timeout=60)
        seconds = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        embed_service.release()
    stderr = child.stderr.read()
    assert status == INTERRUPTED, (status, stderr[-600:])
    assert seconds < 10, seconds  # about 0.1 s; the bound only says it ended
    print("%s: ended %.2f s after SIGINT" % (kind, seconds))
    loaded = subprocess.run([sys.executable, "-c", LOAD, root], env=ENV, capture_output=True, text=True, timeout=300)
    assert loaded.returncode == 0, loaded.stderr[-600:]
    count, aside = map(int, loaded.stdout.split())
    assert aside == 0 and count == (300 if kind.startswith("semantic") else 0), loaded.stdout
