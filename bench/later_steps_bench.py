"""What the later steps of a memory call cost: the record step, then the
vector and the activity-log entry, each written into the very agent folder
the record step used (a descriptor of it held until the last step, checked
against the folder at the path when the step locks it).

Times, median and 95th percentile over many runs, against the loopback
embedding service (tests/support/embed_service.py):
  add_memory with vectors off (record + log entry), with vectors on
  (record + vector + log entry); update_memory of a memory's text (record,
  then the new text's vector, stored once the memory is read again under
  the lock where it goes); semantic_search_memory over N memories
  that all have a vector (the record read holds the folder), and over N
  plus one memory that has none (that vector is computed and stored).
Run it from two checkouts to compare them side by side.

Record writes are durable (fsync) unless VELMORA_DURABLE_WRITES=0; run both
ways, as the sync hides most other costs of a write.

Usage: python3 bench/later_steps_bench.py [memories=1000] [runs=200]
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from bench_support import timed  # noqa: E402
from embed_service_control import LoopbackEmbedService  # noqa: E402
import program_args  # noqa: E402
from velmora_mcp.zonvik.recallbase import LocalRecallbase  # noqa: E402

AGENT = "bench-agent"


def row(name, figures):
    print(f"  {name:<44} p50 {figures[0]:8.3f} ms  p95 {figures[1]:8.3f} ms", flush=True)


def main():
    program_args.arg_count(0, 2, "[memories] [runs]")
    n = program_args.arg(1, "memories (argument 1)", 1000, program_args.positive_int)
    runs = program_args.arg(2, "runs (argument 2)", 200, program_args.positive_int)
    print("durable record writes:", program_args.durable_writes())
    with LoopbackEmbedService() as service, tempfile.TemporaryDirectory(prefix="later-steps-bench-") as tmp:
        os.environ["REMOTE_EMBEDDING_URL"] = service.rest_url
        plain = LocalRecallbase(tmp, enable_vectors=False)
        store = LocalRecallbase(tmp)
        seeded = [store.add_memory(AGENT, f"seed memory {i} about coffee and the morning project") for i in range(n)]
        store.semantic_search_memory(AGENT, "warm up")
        row("add_memory, vectors off",
            timed(runs, lambda i: plain.add_memory(AGENT, f"plain memory {i}")))
        row("add_memory, vectors on",
            timed(runs, lambda i: store.add_memory(AGENT, f"vector memory {i} on the garden")))
        row("update_memory, new text",
            timed(runs, lambda i: store.update_memory(AGENT, seeded[(i * 7919) % n], {"content": f"changed {i}"})))
        row(f"semantic_search_memory, {n}+ with vectors",
            timed(runs, lambda i: store.semantic_search_memory(AGENT, "coffee morning")))
        row(f"semantic_search_memory, one without a vector",
            timed(runs, lambda i: store.semantic_search_memory(AGENT, "coffee morning"),
                  before=lambda i: plain.add_memory(AGENT, f"unembedded memory {i} of music")))


if __name__ == "__main__":
    main()
