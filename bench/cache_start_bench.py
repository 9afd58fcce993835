#!/usr/bin/env python3
"""What a large embedding cache costs a fresh process: the time and peak
memory of a new Python process's import, open (LocalRecallbase) and first
add_memory, over a data folder whose embedding cache holds N texts (768
numbers each, float32 values as a real model gives them, about 17 KB of
JSON per vector) and over one with no cache. Vectors come from the loopback
embedding service. Runs alternate between the two folders; p50 over `runs`.

Each build is given as "python_executable:package_dir" (default: this
checkout's .venv and python/). The cache file is written by this script as
an older version would leave it (no index beside it); the first run of a
build may read its keys once, so the p50 is over the runs after it.

Usage: python3 bench/cache_start_bench.py [texts=20000] [runs=7] [build ...]
"""
import array
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from embed_service_control import LoopbackEmbedService  # noqa: E402
import program_args  # noqa: E402

CHILD = r"""
import resource, sys, time
t0 = time.perf_counter()
from velmora_mcp.zonvik import LocalRecallbase
store = LocalRecallbase(sys.argv[1])
store.add_memory("agent", "a new memory number " + sys.argv[2])
print(time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
"""


def write_cache(path, texts):
    rng = random.Random(7)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("{")
        for i in range(texts):
            v = [rng.gauss(0.0, 1.0) for _ in range(768)]
            norm = sum(x * x for x in v) ** 0.5
            v = array.array("f", [x / norm for x in v]).tolist()
            key = hashlib.sha256(("cached text %d" % i).encode()).hexdigest()[:16]
            f.write((", " if i else "") + json.dumps(key) + ": " + json.dumps(v))
        f.write("}")


def main():
    texts = program_args.arg(1, "texts (argument 1)", 20000, program_args.positive_int)
    runs = program_args.arg(2, "runs (argument 2)", 7, program_args.positive_int)
    builds = sys.argv[3:] or ["%s:%s" % (os.path.join(ROOT, ".venv", "bin", "python"), os.path.join(ROOT, "python"))]
    for build in builds:
        python, _, package = build.rpartition(":")
        if not (os.path.isfile(python) and os.access(python, os.X_OK)):
            program_args.refuse("a build", build, "python_executable:package_dir, the executable a file that runs")
        program_args.package_dir("a build's package_dir", package)
    with tempfile.TemporaryDirectory(prefix="cache-start-") as tmp, LoopbackEmbedService() as service:
        source = os.path.join(tmp, "embedding_cache.json")
        write_cache(source, texts)
        print("cache of %d texts: %.0f MB" % (texts, os.path.getsize(source) / 1e6), flush=True)
        for build in builds:
            python, package = build.rsplit(":", 1)
            env = dict(os.environ, PYTHONPATH=package, REMOTE_EMBEDDING_URL=service.rest_url)
            folders = {"no cache": os.path.join(tmp, "none"), "cache": os.path.join(tmp, "cached")}
            for folder in folders.values():
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
            os.makedirs(os.path.join(folders["cache"], ".embedding_cache"))
            shutil.copy(source, os.path.join(folders["cache"], ".embedding_cache", "embedding_cache.json"))
            figures = {name: [] for name in folders}
            for run in range(runs + 1):
                for name, folder in folders.items():
                    done = subprocess.run([python, "-c", CHILD, folder, str(run)], env=env, capture_output=True,
                                          text=True, check=True)
                    seconds, peak = map(float, done.stdout.split())
                    if run == 0:
                        print("  %s, %s, first run: %.3f s, %.0f MB" % (package, name, seconds, peak))
                    else:
                        figures[name].append((seconds, peak))
            p50 = {name: (statistics.median(s for s, _ in f), statistics.median(m for _, m in f))
                   for name, f in figures.items()}
            for name, (s, m) in p50.items():
                print("  %s, %s: p50 %.3f s, peak %.0f MB" % (package, name, s, m))
            (s0, m0), (s1, m1) = p50["no cache"], p50["cache"]
            print("  %s: the cache costs x%.2f the time and %+.0f MB of peak memory" % (package, s1 / s0, m1 - m0),
                  flush=True)


if __name__ == "__main__":
    main()
