"""Several writers on one data folder: threads on two store objects, several
processes, and a writer killed at random moments. No record, log entry or
staged memory may be lost, and no commit may take another agent's memories.
An agent deleted while another call waits for it or is midway stays deleted,
unless that call stores the agent's record after the delete."""
import json
import os
import platform
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import strace_steps
from embed_service import embed_text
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


def wait_until(predicate, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.005)


FLOCK = {"x86_64": 73, "aarch64": 32}.get(platform.machine())  # the lock call's number


def locking(pid, folders):
    """Whether the process is at a lock call on one of `folders` (strace
    holds it back there)."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
        return fields[0] == str(FLOCK) and os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}") in folders
    except (OSError, ValueError, IndexError):
        return False  # not at a call, or its descriptor closed meanwhile


def finished(child):
    """(stdout, stderr) of a child, killed first when a check failed before its end."""
    if child.returncode is None and sys.exc_info()[0] is not None:
        child.kill()
    return child.communicate(timeout=120)


SECOND_DELETE = """
import json, os, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(sys.argv[1], enable_vectors=False)
print(os.getpid(), flush=True)
print(json.dumps(store.delete_agent("a")), flush=True)
"""


@pytest.mark.parametrize("kill_at", [None, 1, 2, 3, 4, 5, 6])
def test_of_two_deletes_one_answers_true_and_a_killed_one_brings_nothing_back(tmp_path, kill_at):
    # The second delete is at its first lock call (of the agents folder or
    # the agent's), held back by strace while this process deletes the
    # agent. Then it must find the agent gone: answer False, writing
    # nothing, so that a kill at any of its first renames leaves nothing of
    # the agent either.
    if strace_steps.unavailable() or FLOCK is None:
        pytest.skip(strace_steps.unavailable() or "no lock call number for " + platform.machine())
    root = str(tmp_path / "data")
    agents = os.path.join(root, "agents")
    store = LocalRecallbase(root, enable_vectors=False)
    injects = ["flock:delay_enter=2000000"] + ([f"rename:signal=KILL:when={kill_at}"] if kill_at else [])
    args = strace_steps.command([sys.executable, "-c", SECOND_DELETE, root], os.devnull, "flock,rename", injects)
    for _ in range(3 if kill_at is None else 1):
        store.add_memory("a", "kept until deleted")
        folders = {os.path.realpath(agents), os.path.realpath(os.path.join(agents, "a"))}
        second = subprocess.Popen(args, env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            pid = int(second.stdout.readline())
            wait_until(lambda: locking(pid, folders), "the second delete at its lock")
            first = store.delete_agent("a")
        finally:
            out, err = finished(second)
        # Killed, it answered nothing; should it have taken the lock first
        # after all (a stalled machine), its own delete answers True.
        assert second.returncode in (0, -signal.SIGKILL), err[-2000:]
        answers = [first] + [json.loads(line) for line in out.split()]
        assert answers.count(True) == 1, (answers, kill_at)
        assert store.list_agents() == [] and os.listdir(agents) == [], kill_at


RACING_CALL = """
import json, sys
from velmora_mcp.zonvik import embedbank
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.sessiondesk import Sessiondesk
root, call, mid, bank = sys.argv[1:5]
if bank == "subclass":
    class Plain(embedbank.LocalEmbedbank):
        # A host's class made from ours that overrides none of its methods.
        pass
    plain = Plain(root)
    embedbank.get_embedbank = lambda root_path="./.zonvik_data": plain
store = LocalRecallbase(root)
calls = {
    "add_memory": lambda: store.add_memory("a", "racing text"),
    "update_memory": lambda: store.update_memory("a", mid, {"content": "racing text"}),
    "ensure_memory_vectors": lambda: store.ensure_memory_vectors("a"),
    "semantic_search_memory": lambda: store.semantic_search_memory("a", "racing query"),
    "hybrid_search_memory": lambda: store.hybrid_search_memory("a", "racing query"),
    "auto_remember": lambda: Sessiondesk(root).auto_remember("a", "I like racing text")["stored"],
}
print(json.dumps(calls[call]()))
"""

# Each call with the text whose embedding request shows that its records
# are stored (or read) by now: a search embeds its query first, then the
# memory that has no vector yet.
RACING_CALLS = [
    ("add_memory", "racing text"),
    ("update_memory", "racing text"),
    ("ensure_memory_vectors", "stored before"),
    ("semantic_search_memory", "stored before"),
    ("hybrid_search_memory", "stored before"),
    ("auto_remember", "racing text"),
]


@pytest.mark.parametrize("bank", ["ours", "subclass"])
@pytest.mark.parametrize("made_again", [False, True], ids=["deleted", "made-again"])
@pytest.mark.parametrize("call, embedded", RACING_CALLS)
def test_a_delete_between_a_records_step_and_its_vector_brings_nothing_back(tmp_path, embed_service, call, embedded,
                                                                            made_again, bank):
    # The call's records are stored (or read) once its embedding request
    # reaches the service, which holds the answer back until this process
    # has deleted the agent, and perhaps made it again by adding a memory of
    # its own. The steps after (the vector, the activity-log entry, the
    # vectors a search computes) must write into the folder the records went
    # into or nowhere: never make the agent again (it would be listed holding
    # a vector and no memory), and never give the new agent a vector or log
    # entry of a memory it does not hold. So too when the vector store is of
    # a host's class made from ours that overrides none of its writes.
    root = str(tmp_path / "data")
    store = LocalRecallbase(root, enable_vectors=False)
    mid = store.add_memory("a", "stored before")
    embed_service.script([{"when": "rest", "contains": embedded, "hold": True}])
    child = subprocess.Popen([sys.executable, "-c", RACING_CALL, root, call, mid, bank],
                             env=dict(env(), REMOTE_EMBEDDING_URL=embed_service.rest_url),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: any(embedded in r["body"] for r in embed_service.requests()), "the call's embedding")
        assert store.delete_agent("a") is True
        if made_again:
            again = store.add_memory("a", "made again")
    finally:
        embed_service.release()
        out, err = finished(child)
    assert child.returncode == 0, err[-2000:]
    assert "Failed" not in err, err[-2000:]
    if not made_again:
        assert store.list_agents() == [] and os.listdir(os.path.join(root, "agents")) == []
        return
    assert store.list_agents() == ["a"]
    assert [m["id"] for m in store.list_memories("a")] == [again]
    assert [entry["resource_id"] for entry in store.list_logs("a")] == [again]
    assert "vectors.json" not in os.listdir(store._get_agent_path("a"))


LATE_WRITER = """
import json, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
store = LocalRecallbase(sys.argv[1])
print(json.dumps(store.add_memory("a", "before the delete")), flush=True)
sys.stdin.readline()
print(json.dumps(store.add_memory("a", "after the new agent")), flush=True)
"""


def test_a_call_after_the_agent_was_made_again_stores_all_its_steps_there(tmp_path, embed_service):
    # The other order: a process that wrote into the old agent (its caches
    # hold the old folder) stores a memory once the agent is deleted and made
    # again by another process. Every step of that call lands in the new
    # agent: its memory, its vector and its log entry.
    root = str(tmp_path / "data")
    store = LocalRecallbase(root, enable_vectors=False)
    child = subprocess.Popen([sys.executable, "-c", LATE_WRITER, root],
                             env=dict(env(), REMOTE_EMBEDDING_URL=embed_service.rest_url), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        json.loads(child.stdout.readline())
        assert store.delete_agent("a") is True
        again = store.add_memory("a", "made again")
        child.stdin.write("go\n")
        child.stdin.flush()
        late = json.loads(child.stdout.readline())
    finally:
        out, err = finished(child)
    assert child.returncode == 0, err[-2000:]
    assert sorted(m["id"] for m in store.list_memories("a")) == sorted([again, late])
    assert sorted(entry["resource_id"] for entry in store.list_logs("a")) == sorted([again, late])
    with open(os.path.join(store._get_agent_path("a"), "vectors.json"), encoding="utf-8") as f:
        assert list(json.load(f)) == [late]


# Changes a memory's text, or reads it to embed it, in a process of its own:
# the memory is the one stored as `text`. "score": the semantic score a
# search for `new` gives it.
TEXT_CHANGE = """
import json, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik.sessiondesk import Sessiondesk
root, call, text, new = sys.argv[1:5]
store = LocalRecallbase(root, enable_vectors=call != "update_memory_vectors_off")
[mid] = [m["id"] for m in store.list_memories("a") if m["lossless_restatement"] == text] or [None]
calls = {
    "add_memory": lambda: store.add_memory("a", new),
    "auto_remember": lambda: Sessiondesk(root).auto_remember("a", new)["stored"],
    "update_memory": lambda: store.update_memory("a", mid, {"content": new}),
    "update_memory_vectors_off": lambda: store.update_memory("a", mid, {"content": new}),
    "ensure_memory_vectors": lambda: store.ensure_memory_vectors("a"),
    "semantic_search_memory": lambda: bool(store.semantic_search_memory("a", "racing query")),
    "hybrid_search_memory": lambda: bool(store.hybrid_search_memory("a", "racing query")),
    "score": lambda: {h["id"]: h["semantic_score"] for h in store.semantic_search_memory("a", new, 10)}.get(mid),
}
print(json.dumps(calls[call]()))
"""

# How the other process updates the memory: to "the newer words", storing
# their vector ("embeds"), or with the service failing them ("fails"), or
# in a process that keeps vectors off ("vectors off"); or to an empty text
# ("empty"). Only "embeds" stores a vector.
NEWER = {"embeds": "the newer words", "fails": "the newer words", "vectors off": "the newer words", "empty": ""}

# Each race: the call held back at its embedding of `embedded` once it has
# stored (or read) the memory's text, while another process updates that
# memory. An add's memory (a session's batch: the fact it remembers) is the
# one it stores. Where the call embeds no vector of its own for the memory
# (an update's new text), the memory has a vector of its first text before
# the race.
STALE_VECTOR_RACES = [
    ("update_memory", "the older words", "the older words", "embeds"),
    ("update_memory", "the older words", "the older words", "empty"),
    ("update_memory", "the older words", "the older words", "vectors off"),
    ("add_memory", None, "the added words", "embeds"),
    ("auto_remember", "I like the added words", "I like the added words", "embeds"),
    ("semantic_search_memory", None, "stored before", "embeds"),
    ("semantic_search_memory", None, "stored before", "empty"),
    ("hybrid_search_memory", None, "stored before", "embeds"),
    ("hybrid_search_memory", None, "stored before", "vectors off"),
    ("ensure_memory_vectors", None, "stored before", "fails"),
    ("ensure_memory_vectors", None, "stored before", "vectors off"),
]


@pytest.mark.parametrize("call, new, embedded, updater", STALE_VECTOR_RACES)
def test_a_vector_step_stores_nothing_for_a_memory_changed_since_it_read_the_text(tmp_path, embed_service, call, new,
                                                                                  embedded, updater):
    # The call's embedding answer is held back until another process has
    # updated the memory (and stored the newer text's vector when it could
    # embed it). The call's own vector, of a text the memory no longer
    # holds, must not be stored, nor any vector of an older text stay: the
    # memory keeps the newer text's vector, or none, so the next search
    # embeds the text it holds.
    root = str(tmp_path / "data")
    child_env = dict(env(), REMOTE_EMBEDDING_URL=embed_service.rest_url)
    if embedded == "stored before":
        LocalRecallbase(root, enable_vectors=False).add_memory("a", "stored before")
    else:
        subprocess.run([sys.executable, "-c", TEXT_CHANGE, root, "add_memory", "", "stored before"], env=child_env,
                       check=True, capture_output=True, timeout=120)
    rules = [{"when": "rest", "contains": embedded, "hold": True}]
    if updater == "fails":
        rules.append({"when": "rest", "contains": "the newer words", "status": 500})
    embed_service.script(rules)
    child = subprocess.Popen([sys.executable, "-c", TEXT_CHANGE, root, call, "stored before", new or embedded],
                             env=child_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: any(embedded in r["body"] for r in embed_service.requests()), "the call's embedding")
        update = "update_memory_vectors_off" if updater == "vectors off" else "update_memory"
        updated = subprocess.run([sys.executable, "-c", TEXT_CHANGE, root, update, embedded, NEWER[updater]],
                                 env=child_env, capture_output=True, text=True, timeout=120)
        assert updated.stdout == "true\n", updated.stderr[-2000:]
    finally:
        embed_service.release()
        out, err = finished(child)
    assert child.returncode == 0, err[-2000:]
    assert "Failed" not in err, err[-2000:]
    store = LocalRecallbase(root, enable_vectors=False)
    [mid] = [m["id"] for m in store.list_memories("a") if m["lossless_restatement"] == NEWER[updater]]
    vectors_path = os.path.join(store._get_agent_path("a"), "vectors.json")
    stored = {}
    if os.path.exists(vectors_path):
        with open(vectors_path, encoding="utf-8") as f:
            stored = json.load(f)
    if updater == "embeds":
        assert stored[mid] == pytest.approx(embed_text("the newer words", len(stored[mid])), abs=1e-6)
    else:
        assert mid not in stored
    # A search then scores the memory by the text it holds, and by no other.
    embed_service.script([])

    def score(query):
        search = subprocess.run([sys.executable, "-c", TEXT_CHANGE, root, "score", NEWER[updater], query],
                                env=child_env, capture_output=True, text=True, timeout=120)
        assert search.returncode == 0, search.stderr[-2000:]
        return json.loads(search.stdout)

    if NEWER[updater]:
        assert score(NEWER[updater]) == pytest.approx(1.0)
    older = score(embedded)
    assert older is None or older < 0.99
