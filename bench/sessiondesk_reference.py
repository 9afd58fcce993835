"""A straightforward Python rendering of the folder view's listing and
statistics and of the session desk's session start, summary and knowledge
overview, over the store as its Part describes it: every call loads the
agent's record file, filters, sorts and slices; every change rewrites it.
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


# ---- the folder view ----

FOLDER_TYPES = {("checkpoints", "snapshots"): ("snapshots", "snapshot"),
                ("checkpoints", "sessions"): ("sessions", "session"),
                ("logs", "activity"): ("activity", "mutation", "access"), ("logs", "errors"): ("errors", "error")}


def create_node(name, is_dir, path, size=0, date=None, content_type="file", id=None):
    return {"name": name, "path": path.strip("/"), "type": "directory" if is_dir else "file", "size": size,
            "last_modified": date if date else datetime.now().isoformat(), "content_type": content_type, "id": id}


def _stamp(r):
    ts = r.get("created_at", "")[:19].replace(":", "-") or "unknown"
    rid = str(r["id"]) if "id" in r else "unknown"
    return ts, rid, rid[:8]


def memories_to_nodes(records, base):
    out = []
    for m in records:
        try:
            ts, rid, short = _stamp(m)
            name = f"{ts}_{short}.json"
            content = m.get("content", "") or m.get("lossless_restatement", "")
            out.append(create_node(name, False, f"{base}/{name}", len(str(content)), m.get("created_at"), "json", rid))
        except Exception:
            pass
    return out


def documents_to_nodes(records, base):
    out = []
    for d in records:
        try:
            ts, rid, short = _stamp(d)
            name = d["filename"] if "filename" in d else f"Doc_{short}.md"
            out.append(create_node(name, False, f"{base}/{name}", d.get("size_bytes", 0), d.get("created_at"),
                                   d.get("content_type", "markdown"), rid))
        except Exception:
            pass
    return out


def checkpoints_to_nodes(records, base):
    out = []
    for c in records:
        try:
            ts, rid, short = _stamp(c)
            name = f"Checkpoint_{ts}_{short}.json"
            out.append(create_node(name, False, f"{base}/{name}", len(str(c.get("metadata", {}))),
                                   c.get("created_at"), "json", rid))
        except Exception:
            pass
    return out


def logs_to_nodes(records, base):
    out = []
    for entry in records:
        try:
            ts, rid, short = _stamp(entry)
            name = f"Log_{ts}_{short}.txt"
            out.append(create_node(name, False, f"{base}/{name}", len(str(entry.get("details", {}))),
                                   entry.get("created_at"), "text", rid))
        except Exception:
            pass
    return out


def list_dir(store, agent_id, path=""):
    parts = path.strip("/").split("/")
    category = parts[0].lower()
    kind = parts[1]
    if category == "context":
        return memories_to_nodes(store.list_memories(agent_id, kind, limit=100), "context/" + kind)
    if category == "documents":
        return documents_to_nodes(store.list_documents(agent_id, kind, limit=100), "documents/" + kind)
    types = FOLDER_TYPES.get((category, kind), (kind,))
    if category == "checkpoints":
        recs = [c for c in store.list_checkpoints(agent_id, None, limit=sys.maxsize)
                if c.get("checkpoint_type") in types][:50]
        return checkpoints_to_nodes(recs, "checkpoints/" + kind)
    recs = [entry for entry in store.list_logs(agent_id, None, limit=sys.maxsize) if entry.get("log_type") in types][:100]
    return logs_to_nodes(recs, "logs/" + kind)


def get_stats(store, agent_id):
    def count(fn, category, kind):
        return sum(fn(agent_id, t) for t in FOLDER_TYPES.get((category, kind), (kind,)))

    ctx = {k: count(store.count_memories, "context", k) for k in ("episodic", "semantic", "procedural", "working")}
    docs = {k: count(store.count_documents, "documents", k) for k in ("knowledge", "references")}
    cps = {k: count(store.count_checkpoints, "checkpoints", k) for k in ("snapshots", "sessions")}
    logs = {k: count(store.count_logs, "logs", k) for k in ("activity", "errors")}
    return {"agent_id": agent_id, "context": ctx, "documents": docs, "checkpoints": cps, "logs": logs,
            "total_memories": sum(ctx.values()), "total_documents": sum(docs.values())}


# ---- the session desk ----

SESSIONS = {}


def session_start(store, agent_id, auto_pull_context=True):
    session_id = str(uuid.uuid4())
    SESSIONS[agent_id] = {"agent_id": agent_id, "session_id": session_id, "working_memory": []}
    store._ensure_agent(agent_id)
    context = []
    if auto_pull_context:
        context = store.list_memories(agent_id, limit=10)[:5]
        SESSIONS[agent_id]["working_memory"] = context
    store._log_activity(agent_id, "access", "session_start", "session", session_id, "system", "system")
    return {"status": "OK", "session_id": session_id, "agent_id": agent_id, "context_loaded": len(context),
            "message": f"Session started for agent {agent_id}"}


def memory_summary(store, agent_id, focus_topic=None, summary_length="medium"):
    records = store.list_memories(agent_id, limit=100)
    if focus_topic:
        records = [m for m in records if focus_topic.lower() in str(m).lower()]
    groups = {}
    for m in records:
        topic = m.get("topic", "general")
        groups.setdefault(topic, []).append(m.get("lossless_restatement") or m.get("content", ""))
    lines = []
    for topic, texts in groups.items():
        lines.append(f"**{topic}**: {len(texts)} memories")
        if summary_length in ("medium", "detailed"):
            for text in texts[:3]:
                lines.append(f"  - {text[:100]}...")
    return {"status": "OK", "summary": "\n".join(lines), "topics": list(groups), "total_memories": len(records)}


def what_do_i_know(store, agent_id):
    memories = store.list_memories(agent_id, limit=50)
    persons, topics = {}, {}
    for m in memories:
        for p in m.get("persons", []):
            persons[p] = None
        if m.get("topic"):
            topics[m["topic"]] = None
    recent = []
    for m in memories[:5]:
        text = m["lossless_restatement"] if "lossless_restatement" in m else m.get("content", "")
        recent.append(text[:100])
    return {"status": "OK", "total_memories": len(memories), "known_persons": list(persons), "topics": list(topics),
            "recent_context": recent}


FOLDERS = ["context/episodic", "context/semantic", "context/procedural", "context/working", "documents/knowledge",
           "documents/references", "checkpoints/snapshots", "checkpoints/sessions", "logs/activity", "logs/errors"]


def main():
    data_file, root, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    data = make_data()
    with open(data_file, "w") as f:
        json.dump(data, f)
    store = Store(root)
    store._ensure_agent("bench")
    for kind, records in data["bench"].items():
        store._save("bench", kind, records)
    ops = [("list_dir " + folder, lambda folder=folder: list_dir(store, "bench", folder)) for folder in FOLDERS]
    ops += [("get_folder_stats", lambda: get_stats(store, "bench")),
            ("session_start", lambda: session_start(store, "bench")),
            ("memory_summary", lambda: memory_summary(store, "bench")),
            ("what_do_i_know", lambda: what_do_i_know(store, "bench"))]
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
