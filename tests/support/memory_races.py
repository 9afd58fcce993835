"""Races of the memory side, each played by two processes on one data folder
as a tool server and a command-line program run side by side: this process
and one child interpreter. Each function repeats its race `rounds` times and
answers {"rounds": n, "undone": k} (k: rounds that lost or undid something
the caller had been told was done). The tests run a few rounds;
bench/memory_races.py runs hundreds and prints the counts.

Waits are bounded: a round whose other side never shows up raises
TimeoutError rather than hang.
"""
import os
import pathlib
import subprocess
import sys
import textwrap
import time

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"
WAIT_SECONDS = 60


def _child(code, *args, stdin=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(PYTHON_DIR), env.get("PYTHONPATH", "")])
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env, text=True,
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _wait_for(predicate, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.001)


def _stop(child, stop_file):
    pathlib.Path(stop_file).touch()
    _, err = child.communicate(timeout=WAIT_SECONDS)
    if child.returncode != 0:
        raise RuntimeError(f"child failed: {err}")


EMBEDDER = """
class Embedder:
    # A duck-typed embedding client: one fixed, non-zero vector per text.
    dimension = 3
    _cache = {}

    def embed(self, text):
        return [1.0, float(len(text)), 0.5]

    def cosine_similarity(self, a, b):
        return 0.0
"""

ADDER = EMBEDDER + """
import os, sys
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
bank = LocalEmbedbank(sys.argv[1], embedding_client=Embedder())
i = 0
while not os.path.exists(sys.argv[2]):
    bank.add_vector("agent", f"v{i}", "text")
    i += 1
"""


def clear_race(root, rounds):
    """One process adds memory vectors in a loop; this one clears them. A clear
    is undone when a vector stored before it is back after the adder's next
    save."""
    from velmora_mcp.zonvik.embedbank import LocalEmbedbank

    namespace = {}
    exec(EMBEDDER, namespace)
    bank = LocalEmbedbank(str(root), embedding_client=namespace["Embedder"]())
    stop = os.path.join(str(root), "stop")
    child = _child(ADDER, root, stop)
    undone = 0
    try:
        _wait_for(lambda: bank._load_vectors("agent"), "the adder's first vector")
        for _ in range(rounds):
            before = set(bank._load_vectors("agent"))
            bank.clear_vectors("agent")

            def saved_again():
                ids = set(bank._load_vectors("agent"))
                return ids if ids - before else None

            after = _wait_for(saved_again, "the adder's next save")
            undone += bool(after & before)
    finally:
        _stop(child, stop)
    return {"rounds": rounds, "undone": undone}


COMMITTER = """
import os, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(sys.argv[1], enable_vectors=False)
i = 0
while not os.path.exists(sys.argv[2]):
    store.add_memory("a", f"memory {i}")
    store.commit_state("a", f"commit {i}")
    i += 1
"""


def rollback_race(root, rounds):
    """One process commits to agent "a" in a loop; this one rolls "a" back to
    a commit of its own (made on agent "b", so no commit of "a" leads to it).
    A rollback is undone when the next head of "a" does not descend from the
    commit it rolled back to."""
    from velmora_mcp.zonvik.recallbase import LocalRecallbase

    store = LocalRecallbase(str(root), enable_vectors=False)
    stop = os.path.join(str(root), "stop")
    child = _child(COMMITTER, root, stop)
    undone = 0

    def head():
        history = store.get_history("a", 1)
        return history[0]["sha"] if history else None

    try:
        _wait_for(head, "the committer's first commit")
        for r in range(rounds):
            store.add_memory("b", f"marker {r}")
            target = store.commit_state("b", f"marker {r}")
            assert "error" not in store.rollback("a", target)
            _wait_for(lambda: head() != target, "the committer's next commit")
            line = [entry["sha"] for entry in store.get_history("a", 10**6)]
            undone += target not in line
    finally:
        _stop(child, stop)
    return {"rounds": rounds, "undone": undone}


BREAKER = """
import os, sys
# On each line read, replaces the agent's activity log by bytes that are not
# JSON (whole, by a rename, as any writer would), then answers.
for line in sys.stdin:
    path = line.strip()
    with open(path + ".tmp", "w") as f:
        f.write('[{"id": "cut')
    os.replace(path + ".tmp", path)
    print("broken", flush=True)
"""


def unreadable_log(root, rounds, attempts=3):
    """The other process leaves the agent's activity log unreadable; this one
    adds a memory (even rounds) or a document (odd rounds) and retries a call
    that raises, up to `attempts` calls. A round is undone when the record is
    not stored exactly once, or when no call answered success."""
    from velmora_mcp.zonvik.recallbase import LocalRecallbase

    store = LocalRecallbase(str(root), enable_vectors=False)
    store.count_memories("agent")  # makes the agent's files
    logs = os.path.join(str(store._get_agent_path("agent")), "logs.json")
    child = _child(BREAKER, stdin=subprocess.PIPE)
    undone = 0
    try:
        for r in range(rounds):
            child.stdin.write(logs + "\n")
            child.stdin.flush()
            if child.stdout.readline().strip() != "broken":
                raise RuntimeError("the breaker did not answer")
            text = f"note {r}"
            succeeded = False
            for _ in range(attempts):
                try:
                    if r % 2 == 0:
                        store.add_memory("agent", text)
                    else:
                        store.add_document("agent", f"{r}.md", text)
                    succeeded = True
                    break
                except (ValueError, TypeError, OSError):
                    continue
            kind = "memories" if r % 2 == 0 else "documents"
            stored = sum(1 for record in store._load_agent_data("agent", kind) if record["content"] == text)
            undone += not succeeded or stored != 1
    finally:
        child.communicate(timeout=WAIT_SECONDS)  # closes its input: it ends
    return {"rounds": rounds, "undone": undone}


SCENARIOS = {"clear": clear_race, "rollback": rollback_race, "unreadable-log": unreadable_log}
