#!/usr/bin/env python3
"""Cold loads and searches of both sides, for one build or several side by
side (each given by the folder holding its `velmora_mcp` package).

Data: one memory agent of N memories, each with a vector of 768 numbers
(a vector file read in pieces), and one code agent of 520 indexed files
whose vectors have 768 numbers (tests/support/helper_allocs.py makes both,
with the loopback embedding service). Each build runs in a process of its
own over the same data; "cold" runs follow a new stamp of the files read
(so the call reads them again), "warm" runs repeat the call. p50 in ms over
`runs` runs.

Usage: python3 bench/cold_load_bench.py [memories=10000] [runs=7] [build_python_dir ...]
       (default build: this checkout's python/)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SUPPORT = os.path.join(ROOT, "tests", "support")
sys.path.insert(0, SUPPORT)
import program_args  # noqa: E402

CHILD = r"""
import json, os, statistics, sys, time
import helper_allocs as h
url, root, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.environ["REMOTE_EMBEDDING_URL"] = url
from velmora_mcp.zonvik.recallbase import LocalRecallbase
from velmora_mcp.zonvik_coding.codedesk import Codedesk
memory, code = os.path.join(root, "memory"), os.path.join(root, "code")
store, desk = LocalRecallbase(memory), Codedesk(code)
cold = [os.path.join(memory, "agents", h.AGENT, "vectors.json"),
        os.path.join(code, "agents", h.CODE_AGENT, "vectors.json"),
        os.path.join(code, "agents", h.CODE_AGENT, "file_contexts")]
calls = {"semantic_search_memory": lambda: store.semantic_search_memory(h.AGENT, "deploys on friday", 5),
         "hybrid_search_memory": lambda: store.hybrid_search_memory(h.AGENT, "deploys on friday", 5),
         "search_codebase": lambda: desk.search_codebase(h.CODE_AGENT, "deploy check", top_k=5)}
for f in calls.values():
    f()  # the query embeddings cached, the libraries loaded
out = {}
for name, f in calls.items():
    for kind in ("cold", "warm"):
        times = []
        for _ in range(runs):
            if kind == "cold":
                h.restamp(*cold)
            t0 = time.perf_counter()
            f()
            times.append((time.perf_counter() - t0) * 1000)
        out[f"{name} {kind}"] = statistics.median(times)
print(json.dumps(out))
"""


def main():
    memories = program_args.arg(1, "memories (argument 1)", 10000, program_args.positive_int)
    runs = program_args.arg(2, "runs (argument 2)", 7, program_args.positive_int)
    builds = [program_args.package_dir("a build", b) for b in sys.argv[3:]] or [os.path.join(ROOT, "python")]
    from embed_service_control import LoopbackEmbedService

    import helper_allocs

    with tempfile.TemporaryDirectory() as root, LoopbackEmbedService() as service:
        helper_allocs.MEMORIES = memories
        env = dict(os.environ, REMOTE_EMBEDDING_URL=service.gradio_url,
                   PYTHONPATH=os.pathsep.join([builds[0], SUPPORT]))
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c",
                        "import helper_allocs as h, sys; h.MEMORIES = int(sys.argv[2]); "
                        "h.make_memories(sys.argv[1] + '/memory'); h.make_code(sys.argv[1] + '/code', sys.argv[1] + '/repo')",
                        root, str(memories)], env=env, check=True, capture_output=True)
        size = os.path.getsize(os.path.join(root, "memory", "agents", helper_allocs.AGENT, "vectors.json"))
        print(f"{memories} memories ({size / 1e6:.0f} MB of vectors), 520 code files; made in "
              f"{time.perf_counter() - t0:.0f} s; p50 ms over {runs} runs")
        results = []
        for build in builds:
            env["PYTHONPATH"] = os.pathsep.join([build, SUPPORT])
            out = subprocess.run([sys.executable, "-c", CHILD, service.gradio_url, root, str(runs)], env=env,
                                 check=True, capture_output=True, text=True)
            results.append(json.loads(out.stdout.splitlines()[-1]))
        print(f"{'':34s}" + "".join(f"{os.path.basename(os.path.dirname(b)) or b:>14s}" for b in builds))
        for key in results[0]:
            print(f"{key:34s}" + "".join(f"{r[key]:14.1f}" for r in results))


if __name__ == "__main__":
    main()
