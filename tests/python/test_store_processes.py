"""Several processes on one data folder, as a tool server and a
command-line program run side by side, each perhaps in a container of its
own: embedding clients sharing a cache folder keep each other's entries when
they save, and a store starting in another pid namespace leaves a live
writer's temporary files alone."""
import json
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

from velmora_mcp.zonvik.recallbase import LocalRecallbase

CHILD = """
import sys
from velmora_mcp.zonvik import embedding
client = embedding.RemoteEmbeddingClient(api_url=sys.argv[1], cache_path=sys.argv[2], timeout=5)
for i in range(150):  # a flush at every hundredth entry, then the final save
    client.embed(sys.argv[3] + str(i))
client.save_cache()
"""


def test_processes_sharing_a_cache_folder_keep_each_others_entries(embed_service, tmp_path):
    cache_dir = tmp_path / "cache"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    children = [subprocess.Popen([sys.executable, "-c", CHILD, embed_service.rest_url, str(cache_dir), f"p{k}-"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for k in range(4)]
    for child in children:
        _, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        assert "Failed" not in err, err
    cached = json.loads((cache_dir / "embedding_cache.json").read_text(encoding="utf-8"))
    assert len(cached) == 4 * 150
    assert sorted(os.listdir(cache_dir)) == ["embedding_cache.json"]


SLOWED_WRITER = """
import sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(sys.argv[1], enable_vectors=False)
try:
    store.add_memory("a", "written while another store starts")
    print("stored")
except OSError as e:
    print(type(e).__name__, e)
"""

STARTER = """
import sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
LocalRecallbase(sys.argv[1], enable_vectors=False)
"""

# A new pid namespace, as a container has: its first process has id 1; the
# child of a shell there has another id (2), which no process in a second new
# namespace has.
IN_NAMESPACE = ["unshare", "--pid", "--fork"]
UNDER_SHELL = ["sh", "-c", '"$@"; exit $?', "sh"]


def test_a_store_started_in_another_pid_namespace_leaves_a_live_writers_temporary_file(tmp_path):
    # The writer's renames are slowed (strace) so that its history object
    # waits under a temporary name while the other store starts and clears
    # what dead writers left in the same folders.
    if not shutil.which("strace") or not shutil.which("unshare"):
        pytest.skip("strace or unshare is not installed")
    if subprocess.run(IN_NAMESPACE + ["true"], capture_output=True, timeout=60).returncode != 0:
        pytest.skip("no pid namespace can be made here")
    root = str(tmp_path / "data")
    LocalRecallbase(root, enable_vectors=False).add_memory("a", "first")
    history = os.path.join(root, ".zonvik")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    slowed = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=rename", "-e", "inject=rename:delay_enter=2000000"]
    writer = subprocess.Popen(slowed + IN_NAMESPACE + UNDER_SHELL + [sys.executable, "-c", SLOWED_WRITER, root],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not any(re.fullmatch(r"\.tmp-[0-9a-f]+-\d+", name) for name in os.listdir(history)):
            assert writer.poll() is None and time.monotonic() < deadline, writer.communicate()
            time.sleep(0.02)
        started = subprocess.run(IN_NAMESPACE + [sys.executable, "-c", STARTER, root], env=env, capture_output=True,
                                 text=True, timeout=60)
        assert started.returncode == 0, started.stderr
    finally:
        out, err = writer.communicate(timeout=120)
    assert out.split() == ["stored"], (out, err[-2000:])
    contents = [m["content"] for m in LocalRecallbase(root, enable_vectors=False).list_memories("a")]
    assert sorted(contents) == ["first", "written while another store starts"]
