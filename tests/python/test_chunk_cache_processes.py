"""The chunk cache shared by every agent, changed by several processes at
once: one agent's edit drops the records of the chunks it no longer holds
while another agent, in another process, stores a file holding one of them."""
import json
import os
import random
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON_DIR = os.path.join(os.path.dirname(TESTS), "python")

# A worker process: runs one call per line of its input, each a JSON list
# [root, call, agent, path, delay in seconds], and answers the call's status.
WORKER = """
import json, sys, time
from velmora_mcp.zonvik_coding.codedesk import Codedesk
for line in sys.stdin:
    root, call, agent, path, delay = json.loads(line)
    desk = Codedesk(root)
    time.sleep(delay)
    print(json.dumps(getattr(desk, call)(agent, path)["status"]), flush=True)
"""

SHARED = "def shared_helper(values):\n    total = 0\n    for v in values:\n        total += v\n    return total\n"
ONLY_A = "def only_in_a(text):\n    return text.upper()\n"
ONLY_B = "def only_in_b(text):\n    return text.lower()\n"


class ProcessWorker:
    """Calls made in a process of its own, one at a time."""

    def __init__(self, log):
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
        with open(log, "w") as err:
            self.p = subprocess.Popen([sys.executable, "-c", WORKER], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=err, text=True)

    def send(self, *args):
        self.p.stdin.write(json.dumps(list(args)) + "\n")
        self.p.stdin.flush()

    def answer(self):
        line = self.p.stdout.readline()
        assert line, "the worker ended"
        return json.loads(line)

    def close(self):
        self.p.stdin.close()
        self.p.wait(60)


class ThreadWorker:
    """Calls made on a thread of this process, on the one store object of
    their folder that every such worker shares."""

    desks = {}

    def __init__(self, log):
        self.pool = ThreadPoolExecutor(1)

    def send(self, root, call, agent, path, delay):
        from velmora_mcp.zonvik_coding.codedesk import Codedesk

        desk = self.desks.setdefault(root, Codedesk(root))
        self.future = self.pool.submit(lambda: time.sleep(delay) or getattr(desk, call)(agent, path)["status"])

    def answer(self):
        return self.future.result(120)

    def close(self):
        self.pool.shutdown()
        self.desks.clear()


def records_lost(root):
    """The chunks a stored context names whose cached record does not load."""
    from velmora_mcp.zonvik_coding.codedesk import Codedesk

    store = Codedesk(root).store
    lost = []
    for agent in ("agent-a", "agent-b"):
        for context in store._load_agent_data(agent, "file_contexts"):
            lost += [c["hash_id"] for c in context["chunks"] if not store.get_cached_chunk(c["hash_id"])]
    return lost


@pytest.mark.parametrize("worker", [ProcessWorker, ThreadWorker])
def test_an_edit_that_drops_a_chunk_never_takes_the_record_another_agent_just_stored(embed_service, tmp_path,
                                                                                   monkeypatch, worker):
    # Agent a edits the shared chunk out of its file (its record is then
    # dropped, as no stored context names it) while agent b, in another
    # process or thread, indexes a file holding the same chunk: whichever
    # comes first, b's context names the chunk and its record is there.
    from velmora_mcp.zonvik.embedding import reset_embedding_client

    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    reset_embedding_client()
    iterations = int(os.environ.get("VM_RACE_ITERATIONS", "150"))
    editor, indexer = worker(tmp_path / "editor.log"), worker(tmp_path / "indexer.log")
    rng = random.Random(74)
    lost = {}
    try:
        for k in range(iterations):
            base = tmp_path / str(k)
            base.mkdir()
            root, a, b = str(base / "store"), base / "a.py", base / "b.py"
            a.write_text(SHARED + "\n\n" + ONLY_A)
            b.write_text(ONLY_B + "\n\n" + SHARED)
            editor.send(root, "index_file", "agent-a", str(a), 0)
            assert editor.answer() == "stored"
            a.write_text(ONLY_A)
            # Each side waits a little at random first, so that over the
            # rounds the edit's clean-up meets every step of the index.
            editor.send(root, "delta_update", "agent-a", str(a), rng.uniform(0, 0.01))
            indexer.send(root, "index_file", "agent-b", str(b), rng.uniform(0, 0.01))
            assert (editor.answer(), indexer.answer()) == ("delta_applied", "stored")
            if missing := records_lost(root):
                lost[k] = missing
    finally:
        editor.close()
        indexer.close()
        reset_embedding_client()
    assert not lost, f"{len(lost)} of {iterations} rounds lost a record"
