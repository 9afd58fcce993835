"""A straightforward Python rendering of the folder view's listing and
statistics and of the session desk's session start, summary and knowledge
overview (tests/support/sessiondesk_model.py), over a plain file store:
every call loads the agent's record file, filters, sorts and slices; every
change rewrites it.
sessiondesk_bench runs it and prints its figures beside the native ones.

Usage: sessiondesk_reference.py DATA_FILE ROOT ROUNDS
Writes the generated data set to DATA_FILE and the store's files under ROOT,
then prints one line per operation:
"<name> <p50 microseconds> <sha256 of the result's JSON>".
"""
import hashlib
import json
import os
import random
import statistics
import sys
import time
import uuid
from datetime import datetime

TYPES = ["episodic", "semantic", "procedural", "working"]


def make_data(n_memories=10000):
    rnd = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "café", "naïve", "project", "deadline", "tea", "python",
             "branch", "merge", "review", "schema", "index", "vector", "garden", "Zürich", "meeting", "design"]
    persons = ["Ana", "Bob", "Chen", "Dara", "Émile"]
    agent = {"memories": [], "documents": [], "checkpoints": [], "logs": []}
    for i in range(n_memories):
        text = " ".join(rnd.choice(words) for _ in range(70))[:400]
        stamp = "2025-%02d-%02dT%02d:%02d:%02d.%06d" % (1 + i // 40000 % 12, 1 + i // 1440 % 28, i // 60 % 24,
                                                       i % 60, i * 7 % 60, i + 1)
        agent["memories"].append({
            "id": "%08x-%04x-4%03x-8%03x-%012x" % (i * 2654435761 % 2**32, i % 65536, i % 4096, i % 4096, i),
            "content": text, "lossless_restatement": text, "memory_type": TYPES[i % 4],
            "keywords": rnd.sample(words, 5), "persons": [persons[i % 5]], "entities": [],
            "topic": "topic-%d" % (i % 20), "importance": 0.5, "metadata": {"entry": i}, "agent_id": "bench",
            "created_at": stamp, "updated_at": stamp})
    for i in range(200):
        agent["documents"].append({
            "id": "d%07x-0000-4000-8000-%012x" % (i, i), "filename": "doc_%d.md" % i, "content": "# doc %d" % i,
            "folder": ["knowledge", "references"][i % 2], "content_type": "markdown", "size_bytes": 8,
            "description": "", "tags": [], "metadata": {}, "agent_id": "bench",
            "created_at": "2025-06-01T00:%02d:%02d" % (i // 60, i % 60)})
    for i in range(100):
        agent["checkpoints"].append({
            "id": "c%07x-0000-4000-8000-%012x" % (i, i), "agent_id": "bench",
            "checkpoint_type": ["snapshot", "session"][i % 2], "name": "cp%d" % i, "description": "",
            "commit_hash": None, "memory_counts": {t: 0 for t in TYPES}, "metadata": {"key_points": ["k"]},
            "created_at": "2025-07-01T00:%02d:%02d" % (i // 60, i % 60)})
    for i in range(1000):
        agent["logs"].append({
            "id": "l%07x-0000-4000-8000-%012x" % (i, i), "agent_id": "bench",
            "log_type": ["mutation", "access", "error"][i % 3], "action": "create", "resource_type": "memory",
            "resource_id": "x", "actor_type": "agent", "actor_id": "bench", "details": {},
            "created_at": "2025-08-01T%02d:%02d:%02d" % (i // 3600, i // 60 % 60, i % 60)})
    return {"bench": agent}


class Store:
    KEYS = {"memories": "memory_type", "documents": "folder", "checkpoints": "checkpoint_type", "logs": "log_type"}

    def __init__(self, root):
        self.agents = os.path.join(root, "agents")

    def _path(self, agent_id, kind):
        return os.path.join(self.agents, agent_id, kind + ".json")

    def _ensure_agent(self, agent_id):
        folder = os.path.join(self.agents, agent_id)
        os.makedirs(folder, exist_ok=True)
        for kind in ("memories", "documents", "checkpoints", "logs"):
            if not os.path.exists(self._path(agent_id, kind)):
                self._save(agent_id, kind, [])
        if not os.path.exists(self._path(agent_id, "settings")):
            with open(self._path(agent_id, "settings"), "w") as f:
                json.dump({"created_at": datetime.now().isoformat()}, f, indent=2)

    def _load_agent_data(self, agent_id, kind):
        return self._load(agent_id, kind)

    def _load(self, agent_id, kind):
        self._ensure_agent(agent_id)
        with open(self._path(agent_id, kind), encoding="utf-8") as f:
            return json.load(f)

    def _save(self, agent_id, kind, records):
        with open(self._path(agent_id, kind), "w", encoding="utf-8") as f:
            json.dump(records, f, indent=2, default=str)

    def _list(self, kind, agent_id, filt, limit, offset=0):
        key = self.KEYS[kind]
        records = self._load(agent_id, kind)
        if filt:
            records = [r for r in records if r.get(key) == filt]
        records = sorted(records, key=lambda r: r.get("created_at", ""), reverse=True)
        return records[offset:offset + limit]

    def _count(self, kind, agent_id, filt):
        key = self.KEYS[kind]
        return len([r for r in self._load(agent_id, kind) if not filt or r.get(key) == filt])

    def list_memories(self, agent_id, memory_type=None, limit=50, offset=0):
        return self._list("memories", agent_id, memory_type, limit, offset)

    def list_documents(self, agent_id, folder=None, limit=50):
        return self._list("documents", agent_id, folder, limit)

    def list_checkpoints(self, agent_id, checkpoint_type=None, limit=20):
        return self._list("checkpoints", agent_id, checkpoint_type, limit)

    def list_logs(self, agent_id, log_type=None, limit=100):
        return self._list("logs", agent_id, log_type, limit)

    def count_memories(self, agent_id, memory_type=None):
        return self._count("memories", agent_id, memory_type)

    def count_documents(self, agent_id, folder=None):
        return self._count("documents", agent_id, folder)

    def count_checkpoints(self, agent_id, checkpoint_type=None):
        return self._count("checkpoints", agent_id, checkpoint_type)

    def count_logs(self, agent_id, log_type=None):
        return self._count("logs", agent_id, log_type)

    def _log_activity(self, agent_id, log_type, action, resource_type, resource_id, actor_type, actor_id):
        logs = self._load(agent_id, "logs")
        logs.append({"id": str(uuid.uuid4()), "agent_id": agent_id, "log_type": log_type, "action": action,
                     "resource_type": resource_type, "resource_id": resource_id, "actor_type": actor_type,
                     "actor_id": actor_id, "details": {}, "created_at": datetime.now().isoformat()})
        self._save(agent_id, "logs", logs[-1000:])


# The folder view and the session desk: the plain rendering the tests also
# check the native classes against.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import program_args  # noqa: E402
import sessiondesk_model  # noqa: E402


FOLDERS = ["context/episodic", "context/semantic", "context/procedural", "context/working", "documents/knowledge",
           "documents/references", "checkpoints/snapshots", "checkpoints/sessions", "logs/activity", "logs/errors"]


def main():
    program_args.arg_count(3, 3, "<data file> <store root> <rounds>")
    data_file, root, rounds = sys.argv[1], sys.argv[2], program_args.positive_int("rounds", sys.argv[3])
    data = make_data()
    with open(data_file, "w") as f:
        json.dump(data, f)
    store = Store(root)
    store._ensure_agent("bench")
    for kind, records in data["bench"].items():
        store._save("bench", kind, records)
    desk = sessiondesk_model.ModelDesk(store, lambda: str(uuid.uuid4()))
    ops = [("list_dir " + folder, lambda folder=folder: desk.fs.list_dir("bench", folder)) for folder in FOLDERS]
    ops += [("get_folder_stats", lambda: desk.get_folder_stats("bench")),
            ("session_start", lambda: desk.session_start("bench")),
            ("memory_summary", lambda: desk.memory_summary("bench")),
            ("what_do_i_know", lambda: desk.what_do_i_know("bench"))]
    for name, op in ops:
        times = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            result = op()
            times.append((time.perf_counter() - t0) * 1e6)
        digest = "-" if name == "session_start" else hashlib.sha256(json.dumps(result).encode()).hexdigest()
        print(name.replace(" ", ":"), "%.1f" % statistics.median(times), digest, flush=True)


if __name__ == "__main__":
    main()
