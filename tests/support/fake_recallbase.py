"""An in-memory agent memory database answering the calls the folder view and
the session desk make, with the store's rules: listings newest first (ties in
file order) then sliced, lookups by id prefix, deletions by exact id, counts
with the listing's filter. Every call is recorded in ``calls``.

``install(monkeypatch)`` puts it in place of ``velmora_mcp.zonvik.recallbase``
so ``Sessiondesk(root_path)`` opens one.
"""
import itertools
import sys
import types

_ids = itertools.count()
_clock = itertools.count()


def _new_id():
    n = next(_ids)
    return "%08x-0000-4000-8000-%012d" % (0xA0000000 + n, n)


def _stamp():
    n = next(_clock)
    return "2025-03-07T%02d:%02d:%02d.123456" % (n // 3600 % 24, n // 60 % 60, n % 60)


class FakeRecallbase:
    KINDS = {"memories": "memory_type", "documents": "folder", "checkpoints": "checkpoint_type", "logs": "log_type"}

    def __init__(self, root_path="./.zonvik_data"):
        self.root_path = root_path
        self.data = {}
        self.calls = []

    def _list(self, agent_id, kind):
        return self.data.setdefault(agent_id, {k: [] for k in self.KINDS})[kind]

    def _listing(self, name, kind, agent_id, filt=None, limit=50, offset=0):
        self.calls.append(name)
        key = self.KINDS[kind]
        records = [r for r in self._list(agent_id, kind) if not filt or r.get(key) == filt]
        records = sorted(records, key=lambda r: r.get("created_at", ""), reverse=True)
        return records[offset:offset + limit]

    def list_memories(self, agent_id, memory_type=None, limit=50, offset=0):
        return self._listing("list_memories", "memories", agent_id, memory_type, limit, offset)

    def list_documents(self, agent_id, folder=None, limit=50):
        return self._listing("list_documents", "documents", agent_id, folder, limit)

    def list_checkpoints(self, agent_id, checkpoint_type=None, limit=20):
        return self._listing("list_checkpoints", "checkpoints", agent_id, checkpoint_type, limit)

    def list_logs(self, agent_id, log_type=None, limit=100):
        return self._listing("list_logs", "logs", agent_id, log_type, limit)

    def list_agents(self):
        self.calls.append("list_agents")
        return list(self.data)

    def _get(self, kind, agent_id, rid):
        self.calls.append("get_" + kind)
        for r in self._list(agent_id, kind):
            if r.get("id", "").startswith(rid):
                return r
        return None

    def get_memory_by_id(self, agent_id, memory_id):
        return self._get("memories", agent_id, memory_id)

    def get_document_by_id(self, agent_id, doc_id):
        return self._get("documents", agent_id, doc_id)

    def get_checkpoint_by_id(self, agent_id, cp_id):
        return self._get("checkpoints", agent_id, cp_id)

    def get_log_by_id(self, agent_id, log_id):
        return self._get("logs", agent_id, log_id)

    def _delete(self, kind, agent_id, rid):
        self.calls.append("delete_" + kind)
        records = self._list(agent_id, kind)
        for i, r in enumerate(records):
            if r.get("id") == rid:
                del records[i]
                return True
        return False

    def delete_memory(self, agent_id, memory_id):
        return self._delete("memories", agent_id, memory_id)

    def delete_document(self, agent_id, doc_id):
        return self._delete("documents", agent_id, doc_id)

    def delete_checkpoint(self, agent_id, cp_id):
        return self._delete("checkpoints", agent_id, cp_id)

    def delete_log(self, agent_id, log_id):
        return self._delete("logs", agent_id, log_id)

    def _count(self, kind, agent_id, filt):
        self.calls.append("count_" + kind)
        key = self.KINDS[kind]
        return sum(1 for r in self._list(agent_id, kind) if not filt or r.get(key) == filt)

    def count_memories(self, agent_id, memory_type=None):
        return self._count("memories", agent_id, memory_type)

    def count_documents(self, agent_id, folder=None):
        return self._count("documents", agent_id, folder)

    def count_checkpoints(self, agent_id, checkpoint_type=None):
        return self._count("checkpoints", agent_id, checkpoint_type)

    def count_logs(self, agent_id, log_type=None):
        return self._count("logs", agent_id, log_type)

    def add_memory(self, agent_id, content, memory_type="episodic", lossless_restatement=None, keywords=None,
                   persons=None, entities=None, topic=None, importance=0.5, metadata=None):
        self.calls.append("add_memory")
        if not isinstance(content, str) or not isinstance(memory_type, str):
            raise TypeError("content and memory_type must be str")
        record = {
            "id": _new_id(), "content": content, "lossless_restatement": lossless_restatement or content,
            "memory_type": memory_type, "keywords": keywords or [], "persons": persons or [],
            "entities": entities or [], "topic": topic or "", "importance": float(importance),
            "metadata": metadata or {}, "agent_id": agent_id, "created_at": _stamp(),
        }
        self._list(agent_id, "memories").append(record)
        return record["id"]

    def add_document(self, agent_id, filename, content, folder="knowledge", content_type="markdown",
                     description="", tags=None, metadata=None):
        self.calls.append("add_document")
        record = {"id": _new_id(), "filename": filename, "content": content, "folder": folder,
                  "content_type": content_type, "size_bytes": len(content.encode()), "metadata": metadata or {},
                  "agent_id": agent_id, "created_at": _stamp()}
        self._list(agent_id, "documents").append(record)
        return record["id"]

    def create_checkpoint(self, agent_id, name, checkpoint_type="snapshot", description="", metadata=None):
        self.calls.append("create_checkpoint")
        record = {"id": _new_id(), "agent_id": agent_id, "checkpoint_type": checkpoint_type, "name": name,
                  "description": description, "metadata": metadata or {}, "created_at": _stamp()}
        self._list(agent_id, "checkpoints").append(record)
        return record["id"]

    def _ensure_agent(self, agent_id):
        self.calls.append("_ensure_agent")
        self._list(agent_id, "memories")

    def _log_activity(self, agent_id, log_type, action, resource_type, resource_id, actor_type, actor_id,
                      details=None):
        self.calls.append("_log_activity")
        self._list(agent_id, "logs").append({
            "id": _new_id(), "agent_id": agent_id, "log_type": log_type, "action": action,
            "resource_type": resource_type, "resource_id": resource_id, "actor_type": actor_type,
            "actor_id": actor_id, "details": details or {}, "created_at": _stamp()})

    def search_memory(self, agent_id, query, top_k=5, memory_type=None):
        self.calls.append("search_memory")
        words = query.lower().split()
        hits = [dict(m, score=1.0) for m in self._list(agent_id, "memories")
                if any(w in m["lossless_restatement"].lower() for w in words)]
        return hits[:top_k]

    def get_agent_stats(self, agent_id):
        self.calls.append("get_agent_stats")
        mems = self._list(agent_id, "memories")
        by_type = {t: sum(1 for m in mems if m["memory_type"] == t)
                   for t in ("episodic", "semantic", "procedural", "working")}
        return {"agent_id": agent_id, "memories": {"total": len(mems), **by_type},
                "documents": len(self._list(agent_id, "documents")),
                "checkpoints": len(self._list(agent_id, "checkpoints")),
                "logs": len(self._list(agent_id, "logs")), "dag_history": 0}

    def export_memories(self, agent_id):
        self.calls.append("export_memories")
        return {"version": "1.0.0", "agent_id": agent_id, "memories": list(self._list(agent_id, "memories"))}

    def import_memories(self, agent_id, export_data, merge_mode="append"):
        self.calls.append("import_memories:" + merge_mode)
        self.last_bundle = export_data
        return {"status": "success", "imported": len(export_data.get("memories", []))}


def install(monkeypatch):
    """Makes ``velmora_mcp.zonvik.recallbase`` the fake; answers the module."""
    module = types.ModuleType("velmora_mcp.zonvik.recallbase")
    module.LocalRecallbase = FakeRecallbase
    monkeypatch.setitem(sys.modules, "velmora_mcp.zonvik.recallbase", module)
    return module
