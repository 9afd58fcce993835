"""Several writers on one data folder: threads on two store objects, several
processes, and a writer killed at random moments. No record, log entry or
staged memory may be lost, and no commit may take another agent's memories."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from velmora_mcp.zonvik.recallbase import LocalRecallbase

PYTHON_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "python")


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = PYTHON_DIR + os.pathsep + e.get("PYTHONPATH", "")
    return e


def committed_entry_ids(store, agent):
    """The entry ids of the memories in the tree of the agent's head commit."""
    vault = store.dag.store
    [head] = store.get_history(agent, 1)
    tree = vault.get_tree(vault.get_commit(head["sha"]).tree_sha)
    return [vault.get_blob(e.sha).metadata["entry_id"] for e in tree.entries]


def test_threads_on_two_store_objects_lose_nothing(tmp_path):
    root = str(tmp_path)
    stores = [LocalRecallbase(root, enable_vectors=False), LocalRecallbase(root, enable_vectors=False)]
    per_thread = 40
    ids = {"a": [], "b": []}
    guard = threading.Lock()

    def work(n):
        store, agent = stores[n % 2], "ab"[n // 4]
        for i in range(per_thread):
            mid = store.add_memory(agent, f"thread {n} memory {i}")
            with guard:
                ids[agent].append(mid)
            if i % 10 == 9:
                store.create_checkpoint(agent, f"t{n}-{i}")

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    reader = LocalRecallbase(root, enable_vectors=False)
    for agent in "ab":
        assert sorted(m["id"] for m in reader._load_agent_data(agent, "memories")) == sorted(ids[agent])
        # Every add and every checkpoint left its log entry.
        assert reader.count_logs(agent) == 4 * per_thread + 4 * (per_thread // 10)
        for store in stores:
            store.commit_state(agent, "rest")
        assert sorted(committed_entry_ids(reader, agent)) == sorted(ids[agent])


WRITER = """
import sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(sys.argv[1], enable_vectors=False)
for i in range(int(sys.argv[3])):
    print(store.add_memory("shared", f"{sys.argv[2]} memory {i}"), flush=True)
store.create_checkpoint("shared", sys.argv[2])
"""


def test_processes_on_one_folder_lose_nothing(tmp_path):
    root = str(tmp_path)
    count = 30
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, root, f"p{n}", str(count)], stdout=subprocess.PIPE,
                              text=True, env=env()) for n in range(4)]
    acked = []
    for p in procs:
        out, _ = p.communicate(timeout=120)
        assert p.returncode == 0
        acked += out.split()
    store = LocalRecallbase(root, enable_vectors=False)
    assert sorted(m["id"] for m in store.list_memories("shared", limit=1000)) == sorted(acked)
    assert store.count_logs("shared") == 4 * count + 4
    # Each process committed its own memories on one line of history.
    history = store.get_history("shared", 10)
    assert len(history) == 4 and sum(c["stats"]["added"] for c in history) == 4 * count
    assert sorted(committed_entry_ids(store, "shared")) == sorted(acked)


def test_a_killed_writer_loses_no_acknowledged_record(tmp_path):
    # A record is appended in place over the list's closing bracket; a kill
    # that lands inside that write (the kernel stops a write to a file at a
    # page boundary for a fatal signal) leaves the list with a cut last
    # record, which is not JSON. Our next load takes back the whole records
    # and our next write rewrites the file whole, so each check is made
    # through our loader first and with json.load only after our own write.
    root = str(tmp_path)
    folder = os.path.join(root, "agents", "shared")
    rng = random.Random(15)
    acked = set()
    for n in range(100):
        p = subprocess.Popen([sys.executable, "-c", WRITER, root, "w", "100000"], stdout=subprocess.PIPE,
                             text=True, env=env())
        acked.add(p.stdout.readline().strip())  # started writing
        time.sleep(rng.uniform(0, 0.03))
        p.send_signal(signal.SIGKILL)
        out, _ = p.communicate(timeout=30)
        acked.update(out.split())
        store = LocalRecallbase(root, enable_vectors=False)
        assert acked <= {m["id"] for m in store._load_agent_data("shared", "memories")}
        store._load_agent_data("shared", "logs")
        acked.add(store.add_memory("shared", f"after kill {n}"))
        for name in ("memories.json", "logs.json", "documents.json", "checkpoints.json", "settings.json"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                json.load(f)
    with open(os.path.join(folder, "memories.json"), encoding="utf-8") as f:
        stored = {m["id"] for m in json.load(f)}
    assert acked <= stored


DELETER = """
import os, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(sys.argv[1], enable_vectors=False)
while not os.path.exists(sys.argv[2]):
    store.delete_agent("a")
"""

USER = """
import json, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(sys.argv[1], enable_vectors=False)
calls = [lambda: store.add_memory("a", "m"), lambda: store.list_memories("a"), lambda: store.search_memory("a", "m")]
raised = []
for i in range(int(sys.argv[3])):
    try:
        calls[i % 3]()
    except Exception as e:
        raised.append(repr(e))
open(sys.argv[2], "w").close()
print(json.dumps(raised))
"""


def test_calls_on_an_agent_another_process_deletes_over_and_over_never_fail(tmp_path):
    # Each mkdir is slowed (strace), so that the deleter often renames the
    # agent's folder away between the mkdir that found it and the next step:
    # the writer makes the folder again and stores there, a reader answers as
    # for a new agent.
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    root, stop = str(tmp_path / "data"), str(tmp_path / "stop")
    LocalRecallbase(root, enable_vectors=False).add_memory("a", "first")
    slowed = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=mkdir", "-e", "inject=mkdir:delay_exit=2000"]
    deleter = subprocess.Popen(slowed + [sys.executable, "-c", DELETER, root, stop], env=env(),
                               stderr=subprocess.PIPE, text=True)
    try:
        user = subprocess.run(slowed + [sys.executable, "-c", USER, root, stop, "300"], env=env(),
                              capture_output=True, text=True, timeout=300)
    finally:
        open(stop, "w").close()
        _, deleter_err = deleter.communicate(timeout=60)
    if "PTRACE" in user.stderr:
        pytest.skip("ptrace is not permitted here")
    assert user.returncode == 0 and deleter.returncode == 0, (user.stderr[-2000:], deleter_err[-2000:])
    assert json.loads(user.stdout) == []
    assert "[Recallbase] Failed" not in user.stderr, user.stderr[-2000:]  # every activity-log entry stored
