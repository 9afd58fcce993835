"""A straightforward Python rendering of the agent memory database, used as
the reference for the native ``LocalRecallbase``: tests compare results and
the files both write, and the benchmark times both in one run.

It follows the plain design word for word: every call reads the files it
needs, every change rewrites a whole file. It differs from that design only
where the native store mends a fault, and in the same way:

- agent ids that are empty or not valid history ref names are refused with
  a ValueError before any file is touched;
- a record file holding ``null`` reads as an empty list;
- each agent stages its memories in a history object of its own, so a
  checkpoint commits exactly that agent's memories;
- only the history's nothing-to-commit error means "no commit";
- an import bundle is checked whole before anything changes, and "replace"
  restores the bundle's documents; an import of no memories still makes the
  agent, as every other read or write of it does;
- the lists of text (a memory's keywords, persons and entities, in
  ``add_memory`` and in ``update_memory``'s changes, and a document's tags)
  refuse an item that is not text with a TypeError before anything is
  written;
- an empty memory id finds no memory;
- ``update_memory`` refuses an importance that is not a finite number once
  converted to a float (an int too large for one is float()'s OverflowError)
  before anything is written.

The vector paths are left out; both sides run with vectors off.
"""
from __future__ import annotations

import json
import math
import os
import shutil
import sys
import threading
import uuid
from datetime import datetime
from pathlib import Path
from typing import Any, Dict, List, Optional

from velmora_mcp.zonvik.blobvault import MemoryDAG, NothingToCommitError


def _now() -> str:
    return datetime.now().isoformat()


def _new_id() -> str:
    return str(uuid.uuid4())


def use_native_clock_and_ids() -> None:
    """Takes timestamps and ids from the native core, so that with its test
    clock and ids fixed both implementations write the same values."""
    global _now, _new_id
    from velmora_mcp._native import _selftest
    from velmora_mcp._native import blobvault

    _now = blobvault.now_iso
    _new_id = _selftest.uuid4


def tree_files(root) -> Dict[str, bytes]:
    """Every file under `root` (relative path -> bytes), to compare the trees
    two stores leave behind."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def safe_agent_id(agent_id: str) -> str:
    return "".join(ch if ch.isalnum() or ch in "-_" else "_" for ch in agent_id)


def _check_agent_id(agent_id: str) -> None:
    parts = agent_id.split("/")
    if (not agent_id or "\\" in agent_id or "\x00" in agent_id
            or any(p in ("", ".", "..") for p in parts)):
        raise ValueError(f"Invalid agent id: {agent_id!r}")


_MEMORY_KINDS = {
    "content": "text", "lossless_restatement": "text", "memory_type": "text", "keywords": "texts",
    "persons": "texts", "entities": "texts", "topic": "text", "importance": "number", "metadata": "map",
    "agent_id": "text", "created_at": "text", "updated_at": "text",
}
_DOCUMENT_KINDS = {
    "id": "text", "filename": "text", "content": "text", "folder": "text", "content_type": "text",
    "size_bytes": "number", "description": "text", "tags": "texts", "metadata": "map", "agent_id": "text",
    "created_at": "text", "updated_at": "text",
}


def _has_kind(value: Any, kind: str) -> bool:
    if kind == "text":
        return isinstance(value, str)
    if kind == "number":
        return isinstance(value, (int, float))
    if kind == "map":
        return isinstance(value, dict)
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def _check_texts(value: Any, name: str, none_ok: bool = True) -> None:
    if value is None and none_ok:
        return
    if not isinstance(value, list):
        raise TypeError(f"{name} must be list, not {type(value).__name__}")
    for i, item in enumerate(value):
        if not isinstance(item, str):
            raise TypeError(f"{name}[{i}] must be str, not {type(item).__name__}")


def _check_importance(value: Any, name: str) -> None:
    if not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be float, not {type(value).__name__}")
    number = float(value)  # OverflowError for an int no float can hold
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number, not {number!r}")


def _checked_items(bundle: Dict[str, Any], key: str, kinds: Dict[str, str]) -> List[Any]:
    items = bundle.get(key, [])
    if not isinstance(items, list):
        raise ValueError(f"export_data['{key}'] must be a list, not {type(items).__name__}")
    for item in items:
        if not isinstance(item, dict):
            raise ValueError(f"bundle item must be a dict, not {type(item).__name__}")
        for k, kind in kinds.items():
            if k in item and not _has_kind(item[k], kind):
                raise ValueError(f"bundle item: '{k}' has the wrong kind")
    return items


class ReferenceRecallbase:
    STOPWORDS = {
        "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do",
        "does", "did", "will", "would", "could", "should", "may", "might", "must", "shall", "can",
        "need", "dare", "to", "of", "in", "for", "on", "with", "at", "by", "from", "as", "into",
        "through", "during", "before", "after", "above", "below", "between", "under", "again",
        "further", "then", "once", "here", "there", "when", "where", "why", "how", "all", "each",
        "few", "more", "most", "other", "some", "such", "no", "nor", "not", "only", "own", "same",
        "so", "than", "too", "very", "just", "and", "but", "if", "or", "because", "until", "while",
        "about", "against", "up", "down", "out", "off", "over", "any", "both", "this", "that",
        "these", "those", "am", "i", "me", "my", "myself", "we", "our", "ours", "ourselves", "you",
        "your", "yours", "yourself", "yourselves", "he", "him", "his", "himself", "she", "her",
        "hers", "herself", "it", "its", "itself", "they", "them", "their", "theirs", "themselves",
        "what", "which", "who", "whom", "doing", "having", "loves", "like", "likes", "user", "agent",
    }

    def __init__(self, root_path: str = "./.zonvik_data", enable_vectors: bool = False):
        self.root_path = Path(root_path).absolute()
        self.agents_path = self.root_path / "agents"
        self.index_path = self.root_path / "index"
        self.config_path = self.root_path / "config.json"
        self.enable_vectors = bool(enable_vectors)
        self._lock = threading.RLock()
        self._agents_cache: Dict[str, Any] = {}
        self._config: Any = {}
        self.root_path.mkdir(parents=True, exist_ok=True)
        self.agents_path.mkdir(exist_ok=True)
        self.index_path.mkdir(exist_ok=True)
        if self.config_path.exists():
            with open(self.config_path, "r", encoding="utf-8") as f:
                self._config = json.load(f)
        else:
            self._config = {"version": "1.0.0", "created_at": _now(), "default_agent": "default"}
            with open(self.config_path, "w", encoding="utf-8") as f:
                json.dump(self._config, f, indent=2, default=str)
        self._dags: Dict[str, MemoryDAG] = {"default": MemoryDAG(str(self.root_path / ".zonvik"))}
        self.dag = self._dags["default"]

    def _history(self, agent_id: str) -> MemoryDAG:
        if agent_id not in self._dags:
            self._dags[agent_id] = MemoryDAG(str(self.root_path / ".zonvik"))
        self.dag = self._dags[agent_id]
        self.dag.set_agent(agent_id)
        return self.dag

    # ---- foundation ----
    def _get_agent_path(self, agent_id: str) -> Path:
        _check_agent_id(agent_id)
        return self.agents_path / safe_agent_id(agent_id)

    def _ensure_agent(self, agent_id: str) -> None:
        path = self._get_agent_path(agent_id)
        path.mkdir(exist_ok=True)
        for name in ("memories", "documents", "checkpoints", "logs"):
            f = path / f"{name}.json"
            if not f.exists():
                with open(f, "w", encoding="utf-8") as fh:
                    json.dump([], fh, indent=2)
        settings = path / "settings.json"
        if not settings.exists():
            with open(settings, "w", encoding="utf-8") as fh:
                json.dump({"created_at": _now()}, fh, indent=2)

    def _load_agent_data(self, agent_id: str, data_type: str) -> List[Dict[str, Any]]:
        self._ensure_agent(agent_id)
        file_path = self._get_agent_path(agent_id) / f"{data_type}.json"
        with self._lock:
            if file_path.exists():
                with open(file_path, "r", encoding="utf-8") as f:
                    data = json.load(f)
                if data is None:
                    return []
                if not isinstance(data, list):
                    raise TypeError(f"{data_type}.json must hold a list, not {type(data).__name__}")
                return data
        return []

    def _save_agent_data(self, agent_id: str, data_type: str, data: List[Dict[str, Any]]) -> None:
        self._ensure_agent(agent_id)
        file_path = self._get_agent_path(agent_id) / f"{data_type}.json"
        with self._lock:
            with open(file_path, "w", encoding="utf-8") as f:
                json.dump(data, f, indent=2, default=str)

    def _log_activity(self, agent_id, log_type, action, resource_type, resource_id, actor_type, actor_id,
                      details=None):
        _check_agent_id(agent_id)
        entry = {
            "id": _new_id(), "agent_id": agent_id, "log_type": log_type, "action": action,
            "resource_type": resource_type, "resource_id": resource_id, "actor_type": actor_type,
            "actor_id": actor_id, "details": details or {}, "created_at": _now(),
        }
        logs = self._load_agent_data(agent_id, "logs")
        logs.append(entry)
        if len(logs) > 1000:
            logs = logs[-1000:]
        self._save_agent_data(agent_id, "logs", logs)

    # ---- the pattern every record kind shares ----
    def _get_by_id(self, agent_id, data_type, record_id):
        for r in self._load_agent_data(agent_id, data_type):
            if r.get("id") == record_id or str(r.get("id", "")).startswith(record_id):
                return r
        return None

    def _delete_by_id(self, agent_id, data_type, record_id):
        records = self._load_agent_data(agent_id, data_type)
        for i, r in enumerate(records):
            if r.get("id") == record_id:
                records.pop(i)
                self._save_agent_data(agent_id, data_type, records)
                return True
        return False

    def _list(self, agent_id, data_type, key, value, limit, offset=0):
        limit, offset = int(limit), int(offset)  # integer arguments take any number's integer value
        records = self._load_agent_data(agent_id, data_type)
        if value:
            records = [r for r in records if r.get(key) == value]
        records = sorted(records, key=lambda r: r.get("created_at", ""), reverse=True)
        return records[offset:offset + limit]

    def _count(self, agent_id, data_type, key, value):
        records = self._load_agent_data(agent_id, data_type)
        if value:
            return len([r for r in records if r.get(key) == value])
        return len(records)

    # ---- memories ----
    def add_memory(self, agent_id, content, memory_type="episodic", lossless_restatement=None, keywords=None,
                   persons=None, entities=None, topic=None, importance=0.5, metadata=None):
        _check_agent_id(agent_id)
        for name, value in (("keywords", keywords), ("persons", persons), ("entities", entities)):
            _check_texts(value, name)
        json.dumps(metadata)  # a value with no JSON form is refused before anything is written
        memory_id = _new_id()
        now = _now()
        text = lossless_restatement or content
        record = {
            "id": memory_id, "content": content, "lossless_restatement": text, "memory_type": memory_type,
            "keywords": keywords or [], "persons": persons or [], "entities": entities or [],
            "topic": topic or "", "importance": float(importance), "metadata": metadata or {},
            "agent_id": agent_id, "created_at": now, "updated_at": now,
        }
        memories = self._load_agent_data(agent_id, "memories")
        memories.append(record)
        self._save_agent_data(agent_id, "memories", memories)
        self._history(agent_id).add(content=text, memory_type=memory_type, importance=float(importance),
                                    keywords=keywords, persons=persons,
                                    metadata={"entry_id": memory_id, **(metadata or {})})
        self._log_activity(agent_id, "mutation", "create", "memory", memory_id, "agent", agent_id)
        return memory_id

    def get_memory_by_id(self, agent_id, memory_id):
        found = self._get_by_id(agent_id, "memories", memory_id)
        return found if memory_id else None

    def update_memory(self, agent_id, memory_id, updates):
        for key in ("keywords", "persons", "entities"):
            if key in updates:
                _check_texts(updates[key], f"updates['{key}']", none_ok=False)
        if "importance" in updates:
            _check_importance(updates["importance"], "updates['importance']")
        memories = self._load_agent_data(agent_id, "memories")
        for m in memories:
            if m.get("id") == memory_id:
                for k, v in updates.items():
                    if k != "id":
                        m[k] = v
                m["updated_at"] = _now()
                self._save_agent_data(agent_id, "memories", memories)
                self._log_activity(agent_id, "mutation", "update", "memory", memory_id, "agent", agent_id)
                return True
        return False

    def delete_memory(self, agent_id, memory_id):
        if not self._delete_by_id(agent_id, "memories", memory_id):
            return False
        self._log_activity(agent_id, "mutation", "delete", "memory", memory_id, "agent", agent_id)
        return True

    def list_memories(self, agent_id, memory_type=None, limit=50, offset=0):
        return self._list(agent_id, "memories", "memory_type", memory_type, limit, offset)

    def count_memories(self, agent_id, memory_type=None):
        return self._count(agent_id, "memories", "memory_type", memory_type)

    # ---- search ----
    def search_memory(self, agent_id, query, top_k=5, memory_type=None):
        top_k = int(top_k)
        memories = self._load_agent_data(agent_id, "memories")
        all_words = query.lower().strip().split()
        words = [w for w in all_words if w not in self.STOPWORDS and len(w) > 2]
        if not words:
            words = [w for w in all_words if len(w) > 2]
        if not words:
            return []
        results = []
        for m in memories:
            if memory_type and m.get("memory_type") != memory_type:
                continue
            content = (m.get("lossless_restatement") or m.get("content", "")).lower()
            keywords = [k.lower() for k in m.get("keywords", [])]
            topic = m.get("topic", "").lower()
            persons = [p.lower() for p in m.get("persons", [])]
            score = 0.0
            matched = 0
            if len(words) >= 2 and " ".join(words) in content:
                score += 2.0
            for w in words:
                weight = 0.0
                if w in content:
                    matched += 1
                    weight += 0.3 + 0.05 * len(w)
                if any(w in k or k in w for k in keywords):
                    weight += 0.6
                if w in topic:
                    weight += 0.4
                if any(w in p for p in persons):
                    weight += 0.5
                score += weight
            score *= 0.5 + matched / len(words)
            score *= 1 + m.get("importance", 0.5)
            if score > 0.3 and matched > 0:
                hit = m.copy()
                hit["score"] = round(score, 3)
                hit["matched_words"] = matched
                hit["total_query_words"] = len(words)
                results.append(hit)
        results.sort(key=lambda h: h["score"], reverse=True)
        return results[:top_k]

    def _filtered(self, agent_id, memory_type):
        memories = self._load_agent_data(agent_id, "memories")
        if memory_type:
            memories = [m for m in memories if m.get("memory_type") == memory_type]
        return memories

    def hybrid_search_memory(self, agent_id, query, top_k=5, memory_type=None, semantic_weight=0.6,
                             keyword_weight=0.4):
        float(semantic_weight), float(keyword_weight)
        if not self._filtered(agent_id, memory_type):
            return []
        return self.search_memory(agent_id, query, top_k, memory_type)

    def semantic_search_memory(self, agent_id, query, top_k=5, memory_type=None):
        print("[Recallbase] Vectors not enabled, using keyword search", file=sys.stderr)
        return self.search_memory(agent_id, query, top_k, memory_type)

    def ensure_memory_vectors(self, agent_id):
        return 0

    def get_vector_stats(self, agent_id):
        return {"error": "Vectors not enabled"}

    # ---- documents ----
    def add_document(self, agent_id, filename, content, folder="knowledge", content_type="markdown",
                     description="", tags=None, metadata=None):
        _check_agent_id(agent_id)
        _check_texts(tags, "tags")
        doc_id = _new_id()
        doc = {
            "id": doc_id, "filename": filename, "content": content, "folder": folder,
            "content_type": content_type, "size_bytes": len(content.encode("utf-8")), "description": description,
            "tags": tags or [], "metadata": metadata or {}, "agent_id": agent_id,
            "created_at": _now(), "updated_at": _now(),
        }
        docs = self._load_agent_data(agent_id, "documents")
        docs.append(doc)
        self._save_agent_data(agent_id, "documents", docs)
        self._log_activity(agent_id, "mutation", "create", "document", doc_id, "user", agent_id)
        return doc_id

    def get_document_by_id(self, agent_id, doc_id):
        return self._get_by_id(agent_id, "documents", doc_id)

    def list_documents(self, agent_id, folder=None, limit=50):
        return self._list(agent_id, "documents", "folder", folder, limit)

    def delete_document(self, agent_id, doc_id):
        if not self._delete_by_id(agent_id, "documents", doc_id):
            return False
        self._log_activity(agent_id, "mutation", "delete", "document", doc_id, "user", agent_id)
        return True

    def count_documents(self, agent_id, folder=None):
        return self._count(agent_id, "documents", "folder", folder)

    # ---- checkpoints and history ----
    def create_checkpoint(self, agent_id, name, checkpoint_type="snapshot", description="", metadata=None):
        _check_agent_id(agent_id)
        cp_id = _new_id()
        counts = {t: self.count_memories(agent_id, t) for t in ("episodic", "semantic", "procedural", "working")}
        dag = self._history(agent_id)
        commit_hash = None
        try:
            if dag.index:
                commit_hash = dag.commit(f"Checkpoint: {name}")
        except NothingToCommitError:
            pass
        cp = {
            "id": cp_id, "agent_id": agent_id, "checkpoint_type": checkpoint_type, "name": name,
            "description": description, "commit_hash": commit_hash, "memory_counts": counts,
            "metadata": metadata or {}, "created_at": _now(),
        }
        cps = self._load_agent_data(agent_id, "checkpoints")
        cps.append(cp)
        self._save_agent_data(agent_id, "checkpoints", cps)
        self._log_activity(agent_id, "mutation", "create", "checkpoint", cp_id, "agent", agent_id)
        return cp_id

    def get_checkpoint_by_id(self, agent_id, cp_id):
        return self._get_by_id(agent_id, "checkpoints", cp_id)

    def list_checkpoints(self, agent_id, checkpoint_type=None, limit=20):
        return self._list(agent_id, "checkpoints", "checkpoint_type", checkpoint_type, limit)

    def delete_checkpoint(self, agent_id, cp_id):
        return self._delete_by_id(agent_id, "checkpoints", cp_id)

    def count_checkpoints(self, agent_id, checkpoint_type=None):
        return self._count(agent_id, "checkpoints", "checkpoint_type", checkpoint_type)

    def commit_state(self, agent_id, message):
        _check_agent_id(agent_id)
        try:
            return self._history(agent_id).commit(message)
        except NothingToCommitError:
            return None

    def get_history(self, agent_id, limit=10):
        _check_agent_id(agent_id)
        return self._history(agent_id).log(limit=int(limit))

    def rollback(self, agent_id, commit_sha):
        _check_agent_id(agent_id)
        return self._history(agent_id).checkout(commit_sha)

    # ---- activity log ----
    def get_log_by_id(self, agent_id, log_id):
        return self._get_by_id(agent_id, "logs", log_id)

    def list_logs(self, agent_id, log_type=None, limit=100):
        return self._list(agent_id, "logs", "log_type", log_type, limit)

    def delete_log(self, agent_id, log_id):
        return self._delete_by_id(agent_id, "logs", log_id)

    def count_logs(self, agent_id, log_type=None):
        return self._count(agent_id, "logs", "log_type", log_type)

    # ---- agents ----
    def list_agents(self):
        if not self.agents_path.exists():
            return []
        return [p.name for p in self.agents_path.iterdir() if p.is_dir()]

    def get_agent_stats(self, agent_id):
        stats = {
            "agent_id": agent_id,
            "memories": {
                "total": self.count_memories(agent_id),
                "episodic": self.count_memories(agent_id, "episodic"),
                "semantic": self.count_memories(agent_id, "semantic"),
                "procedural": self.count_memories(agent_id, "procedural"),
                "working": self.count_memories(agent_id, "working"),
            },
            "documents": self.count_documents(agent_id),
            "checkpoints": self.count_checkpoints(agent_id),
            "logs": self.count_logs(agent_id),
        }
        stats["dag_history"] = len(self._history(agent_id).log(limit=100))
        return stats

    def delete_agent(self, agent_id):
        path = self._get_agent_path(agent_id)
        if not path.exists():
            return False
        shutil.rmtree(path)
        return True

    def export_memories(self, agent_id):
        _check_agent_id(agent_id)
        return {
            "version": "1.0.0", "agent_id": agent_id, "exported_at": _now(),
            "memories": self._load_agent_data(agent_id, "memories"),
            "documents": self._load_agent_data(agent_id, "documents"),
            "checkpoints": self._load_agent_data(agent_id, "checkpoints"),
        }

    def import_memories(self, agent_id, export_data, merge_mode="append"):
        _check_agent_id(agent_id)
        _checked_items(export_data, "memories", _MEMORY_KINDS)
        if merge_mode == "replace":
            documents = _checked_items(export_data, "documents", _DOCUMENT_KINDS)
            self._save_agent_data(agent_id, "memories", [])
            self._save_agent_data(agent_id, "documents", documents)
        imported = 0
        for item in export_data.get("memories", []):
            item["id"] = _new_id()
            item["imported_at"] = _now()
            memories = self._load_agent_data(agent_id, "memories")
            memories.append(item)
            self._save_agent_data(agent_id, "memories", memories)
            imported += 1
        self._ensure_agent(agent_id)  # an import of nothing makes the agent too
        return {"status": "success", "imported": imported}
