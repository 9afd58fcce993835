"""Several processes on one data folder, as a tool server and a
command-line program run side by side, each perhaps in a container of its
own: embedding clients sharing a cache folder keep each other's entries when
they save, a store starting in another pid namespace leaves a live writer's
temporary files alone, and stores starting in a loop never take a writer's
owner file while it is being made."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

import strace_steps
import unnamed_files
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
    assert sorted(os.listdir(cache_dir)) == ["embedding_cache.index", "embedding_cache.json"]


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


LOOPING_STARTER = """
import os, sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
root, ready, stop = sys.argv[1:4]
LocalRecallbase(root, enable_vectors=False)
open(ready, "w").close()
while not os.path.exists(stop):
    LocalRecallbase(root, enable_vectors=False).list_memories("a")  # clears what dead writers left
"""

WRITER = """
import sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
if sys.argv[2] == "named":
    import unnamed_files
    unnamed_files.refuse()
store = LocalRecallbase(sys.argv[1], enable_vectors=False)
failed = []
for i in range(3):
    for call in (lambda: store.add_memory("a", "memory %d" % i), lambda: store.add_memory("w%d" % i, "gone"),
                 lambda: store.delete_agent("w%d" % i)):
        try:
            call()
        except OSError as e:
            failed.append("%s: %s" % (type(e).__name__, e))
print(len(failed), failed[:3])
"""


@pytest.mark.parametrize("way", ["unnamed", "named"])
def test_stores_starting_in_a_loop_never_take_an_owner_file_being_made(tmp_path, way):
    # The writer's locks are slowed (strace), so each owner file it makes
    # takes 150 ms to be made and locked, while three other processes start
    # stores, each clearing what dead writers left, in a loop. Its owner
    # files are made unnamed, or the named way (as where a file system
    # cannot make unnamed files).
    if strace_steps.unavailable():
        pytest.skip(strace_steps.unavailable())
    if way == "named" and unnamed_files.unavailable():
        pytest.skip(unnamed_files.unavailable())
    root = str(tmp_path / "data")
    LocalRecallbase(root, enable_vectors=False).add_memory("a", "first")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    stop = str(tmp_path / "stop")
    ready = [str(tmp_path / ("ready%d" % k)) for k in range(3)]
    starters = [subprocess.Popen([sys.executable, "-c", LOOPING_STARTER, root, r, stop], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for r in ready]
    try:
        deadline = time.monotonic() + 60
        while not all(os.path.exists(r) for r in ready):
            assert all(s.poll() is None for s in starters) and time.monotonic() < deadline
            time.sleep(0.02)
        slowed = strace_steps.command([sys.executable, "-c", WRITER, root, way], os.devnull, "flock",
                                      "flock:delay_enter=150000")
        writer = subprocess.run(slowed, env=env, capture_output=True, text=True, timeout=300)
    finally:
        open(stop, "w").close()
        errors = [s.communicate(timeout=60)[1] for s in starters]
    assert writer.returncode == 0, writer.stderr[-2000:]
    assert writer.stdout.startswith("0 "), writer.stdout
    assert all(s.returncode == 0 for s in starters), errors
    contents = [m["content"] for m in LocalRecallbase(root, enable_vectors=False).list_memories("a")]
    assert sorted(contents) == ["first"] + ["memory %d" % i for i in range(3)]
    assert LocalRecallbase(root, enable_vectors=False).list_agents() == ["a"]
    # Nothing the writer made is left under a name of the store's own.
    assert [n for f, _, names in os.walk(root) for n in names if n.startswith(".tmp-")] == []


SESSION = """
import json, sys
from velmora_mcp.zonvik.sessiondesk import Sessiondesk


class Paused:
    # Standard error that stops at the line a load of a file cut short
    # prints once its lock is released, until the parent says go on.
    def __init__(self, real):
        self.real, self.waited = real, False

    def write(self, text):
        if "Loaded only" in text and not self.waited:
            self.waited = True
            print("paused", flush=True)
            sys.stdin.readline()
        return self.real.write(text)

    def flush(self):
        self.real.flush()


root, step = sys.argv[1:3]
desk = Sessiondesk(root)
if step == "session_start":
    sys.stderr = Paused(sys.stderr)
    print(json.dumps(desk.session_start("a")["context_loaded"]), flush=True)
else:
    desk.session_start("a")
    print("paused", flush=True)
    sys.stdin.readline()
    print(json.dumps(desk.session_end("a", "what was said")["checkpoint_created"]), flush=True)
"""


@pytest.mark.parametrize("made_again", [False, True], ids=["deleted", "made-again"])
@pytest.mark.parametrize("step", ["session_start", "session_end"])
def test_a_session_of_an_agent_another_process_deletes_brings_nothing_back(tmp_path, step, made_again):
    # A session's writes come after its start read the agent: the start's
    # log entry, the end's checkpoint. The child pauses after that read (the
    # start's read of a memories file cut short, as a killed append leaves
    # it, prints a line once its lock is released; the end is a call of its
    # own) while this process deletes the agent, and perhaps makes it again.
    # The session must write into the folder it read or nowhere: never make
    # the agent again, never give the new agent an entry or a checkpoint of
    # a session opened on the old one.
    root = str(tmp_path / "data")
    store = LocalRecallbase(root, enable_vectors=False)
    store.add_memory("a", "first memory of the agent")
    store.add_memory("a", "second memory of the agent")
    if step == "session_start":
        path = os.path.join(store._get_agent_path("a"), "memories.json")
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) - 40)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", SESSION, root, step], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "paused\n"
        assert store.delete_agent("a") is True
        if made_again:
            again = store.add_memory("a", "made again")
        child.stdin.write("go\n")
        child.stdin.flush()
        answer = json.loads(child.stdout.readline())
    finally:
        _, err = child.communicate(timeout=120)
    assert child.returncode == 0, err[-2000:]
    if made_again:
        assert [m["id"] for m in store.list_memories("a")] == [again]
        assert [entry["resource_id"] for entry in store.list_logs("a")] == [again]
        assert store.list_checkpoints("a") == []
    else:
        assert store.list_agents() == [] and os.listdir(os.path.join(root, "agents")) == []
    # The start read the one whole memory of the cut file; the end tells it
    # made no checkpoint.
    assert answer == (1 if step == "session_start" else False)


# A maker of owner files the named way (as where a file system cannot make
# unnamed files) killed at each step it takes while it may hold a folder's
# making lock (".tmp-making"): the history's folder and the agent's. The next
# process, making its owner files unnamed, clears what the maker left of its
# making with its first call on those folders.
KILLED_MAKER = """
import os, sys
import unnamed_files
from velmora_mcp.zonvik.recallbase import LocalRecallbase
unnamed_files.refuse()
store = LocalRecallbase(sys.argv[1], enable_vectors=False)
os.access(%r, os.F_OK)
store.add_memory("a", "second")
os.access(%r, os.F_OK)
""" % (strace_steps.BEGINS, strace_steps.ENDS)

NEXT_CALLS = {"add_memory": 'store.add_memory("a", "third")', "delete_agent": 'store.delete_agent("a")'}


def making_left(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names
                  if name == ".tmp-making" or (name.startswith(".tmp-") and name.endswith(".new")))


@pytest.mark.parametrize("next_call", list(NEXT_CALLS))
def test_a_making_lock_a_killed_maker_left_goes_with_the_next_processs_call(tmp_path, next_call):
    if strace_steps.unavailable() or unnamed_files.unavailable():
        pytest.skip(strace_steps.unavailable() or unnamed_files.unavailable())
    template = str(tmp_path / "template")
    LocalRecallbase(template, enable_vectors=False).add_memory("a", "first")
    strace_steps.make_object_folders(os.path.join(template, ".zonvik"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    args = [sys.executable, "-c", KILLED_MAKER]
    dry = str(tmp_path / "dry")
    shutil.copytree(template, dry)
    calls = "openat,flock,renameat2,unlink"
    r, trace = strace_steps.run(args + [dry], trace=calls + "," + strace_steps.MARK_TRACE, paths=True, env=env)
    assert r.returncode == 0, r.stderr
    steps = [step for where in (".tmp-making", ".new") for step in strace_steps.steps_between_marks(trace, where=where)]
    assert len(steps) >= 14, steps  # two makings at least: the history's folder and the agent's

    def one(k):
        root = str(tmp_path / ("r%d" % k))
        shutil.copytree(template, root)
        r, _ = strace_steps.run(args + [root], trace=steps[k][0], env=env,
                                inject=strace_steps.fault(steps[k], "signal=KILL"))
        assert r.returncode == -signal.SIGKILL, r.stderr
        left = making_left(root)
        after = subprocess.run([sys.executable, "-c", "import sys\nfrom velmora_mcp.zonvik.recallbase import "
                                "LocalRecallbase\nstore = LocalRecallbase(sys.argv[1], enable_vectors=False)\n"
                                + NEXT_CALLS[next_call], root], env=env, capture_output=True, text=True, timeout=120)
        return steps[k], left, after.returncode, after.stderr[-300:], making_left(root)

    runs = strace_steps.in_parallel(one, range(len(steps)), workers=4)
    assert [run for run in runs if run[2] != 0 or run[4]] == []
    assert sum(1 for run in runs if run[1]) >= len(steps) // 2  # the kills left a making behind
