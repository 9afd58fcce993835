"""What left-overs of killed processes cost a memory store, for one build or
two side by side.

For each build it makes, with that build, a data folder of 200 agents and
the left-overs killed processes leave in it: writers killed (strace) at the
rename of their history object (a temporary file in the history folder) and
delete_agent calls killed while emptying the agent's folder (a temporary
folder in agents/). Then, on fresh copies of that folder with and without
the left-overs, it times LocalRecallbase construction (which clears them),
the first add_memory on an agent (which clears its folder's), and later
add_memory calls. Times are p50/p95 in ms. Record writes are durable unless
VELMORA_DURABLE_WRITES=0.

Usage: python3 bench/leftover_bench.py [python-dir ...] (default: this
checkout's python/; give an older build's python/ folder as a second one to
compare). Needs strace.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import program_args  # noqa: E402
AGENTS = 200
KILLED_WRITERS = 10
KILLED_DELETES = 10
REPS = 15
LATER_REPS = 200

WRITE = """
import sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
LocalRecallbase(sys.argv[1], enable_vectors=False).add_memory("a0", "killed at its history object's rename")
"""

DELETE = """
import sys
from velmora_mcp.zonvik.recallbase import LocalRecallbase
LocalRecallbase(sys.argv[1], enable_vectors=False).delete_agent("gone")
"""


def killed(code, root, inject, env):
    subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=" + inject.split(":")[0], "-e",
                    "inject=" + inject,
                    sys.executable, "-c", code, root], env=env, capture_output=True, timeout=120)


def make_template(work, env):
    """A data folder of AGENTS agents (clean), and a copy holding the
    left-overs (with_leftovers); the names of the left-overs."""
    from velmora_mcp.zonvik.recallbase import LocalRecallbase

    clean = os.path.join(work, "clean")
    store = LocalRecallbase(clean, enable_vectors=False)
    for i in range(AGENTS):
        store.add_memory("a%d" % i, "memory of agent %d" % i)
    dirty = os.path.join(work, "with_leftovers")
    shutil.copytree(clean, dirty)
    # Each killed call in a scratch folder of its own, so that no clean-up
    # of an earlier left-over comes first; what it left is moved in.
    runs = [(WRITE, "rename", ".zonvik")] * KILLED_WRITERS + [(DELETE, "unlinkat", "agents")] * KILLED_DELETES
    for n, (code, syscall, top) in enumerate(runs):
        scratch = os.path.join(work, "scratch%d" % n)
        LocalRecallbase(scratch, enable_vectors=False).add_memory("gone" if top == "agents" else "a0", "x")
        killed(code, scratch, syscall + ":signal=KILL:when=1", env)
        for name in os.listdir(os.path.join(scratch, top)):
            if name.startswith(".tmp-"):
                os.rename(os.path.join(scratch, top, name), os.path.join(dirty, top, name))
    left = sorted(os.path.join(top, name) for top in ("agents", ".zonvik")
                  for name in os.listdir(os.path.join(dirty, top)) if name.startswith(".tmp-"))
    return clean, dirty, left


def side(python_dir):
    """Runs in a child whose path holds `python_dir`: prints the figures."""
    sys.path.insert(0, HERE)
    from bench_support import timed
    from velmora_mcp.zonvik.recallbase import LocalRecallbase

    env = dict(os.environ, PYTHONPATH=python_dir)
    work = tempfile.mkdtemp(prefix="leftover-bench-")
    try:
        clean, dirty, left = make_template(work, env)
        out = {"leftovers": len(left)}
        for label, template in (("clean", clean), ("left-overs", dirty)):
            copies = []
            for i in range(REPS):
                copy = os.path.join(work, "%s-%d" % (label, i))
                shutil.copytree(template, copy, symlinks=True)
                copies.append(copy)
            stores = []
            out["construct, " + label] = timed(REPS, lambda i: stores.append(
                LocalRecallbase(copies[i], enable_vectors=False)))
            out["first add_memory, " + label] = timed(REPS, lambda i: stores[i].add_memory("a0", "first"))
            out["later add_memory, " + label] = timed(LATER_REPS, lambda i: stores[0].add_memory("a0", "later %d" % i))
            remaining = sum(name.startswith(".tmp-") for c in copies for top in ("agents", ".zonvik")
                            for name in os.listdir(os.path.join(c, top)))
            out["left after, " + label] = remaining
        print(json.dumps(out))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--side":
        side(sys.argv[2])
        return
    builds = [program_args.package_dir("a build", b) for b in sys.argv[1:]] or [os.path.join(HERE, "..", "python")]
    durable = program_args.durable_writes()
    if not shutil.which("strace"):
        sys.exit("strace is not installed")
    results = []
    for build in builds:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
        r = subprocess.run([sys.executable, __file__, "--side", os.path.abspath(build)], env=env,
                           capture_output=True, text=True, timeout=1800)
        if r.returncode != 0:
            sys.exit(r.stderr[-3000:])
        results.append(json.loads(r.stdout.strip().splitlines()[-1]))
    print("left-overs made: %s (%d agents; durable writes %s)" % (
        ", ".join(str(r["leftovers"]) for r in results), AGENTS, durable))
    print("%-32s" % "p50 / p95 ms" + "".join("%-26s" % os.path.abspath(b)[-25:] for b in builds))
    for key in results[0]:
        if key == "leftovers":
            continue
        cells = []
        for r in results:
            v = r[key]
            cells.append("%-26s" % (("%.2f / %.2f" % tuple(v)) if isinstance(v, list) else v))
        print("%-32s" % key + "".join(cells))


if __name__ == "__main__":
    main()
