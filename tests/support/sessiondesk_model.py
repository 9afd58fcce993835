"""A plain Python rendering of the folder view and the session desk, written
the obvious way over any store object, with our agreed changes: documents are
found by their listed file name first, the checkpoint and log folders also
show the types the store writes, memory pages filter over every memory, and
file writes and deletions may name an actor the permission table is asked
about. The differential tests run it beside the native classes.

The current time comes from ``clock()`` (an ISO text) and session ids from
``new_session_id()``; a listing entry that takes the current time carries
``NOW`` so a comparison can accept whatever time the other side read.
"""
import sys
from datetime import datetime

NOW = object()

PREFERENCE_TRIGGERS = ["i prefer", "i like", "i love", "i hate", "i don't like"]
WORK_TRIGGERS = ["working on", "my project", "building", "developing"]
DATE_TRIGGERS = ["birthday", "deadline", "meeting", "appointment"]
IDENTITY_WORDS = ["my name", "i am", "i'm"]
PREFERENCE_WORDS = ["prefer", "like", "love", "hate", "favorite"]
EXPLICIT_MEMORY_WORDS = ["remember", "don't forget", "important"]
WORK_WORDS = ["work", "project", "building", "developing"]
RECALL_QUESTION_WORDS = ["what", "do you know", "remember", "tell me"]
CORRECTION_WORDS = ["actually", "no,", "wrong", "correct"]

RIGHTS = {  # folder: (user read, write, delete, agent read, write, delete)
    "context/episodic": (True, False, False, True, True, False),
    "context/semantic": (True, True, False, True, True, False),
    "context/procedural": (True, True, False, True, True, False),
    "context/working": (True, False, False, True, True, False),
    "documents/knowledge": (True, True, True, True, False, False),
    "documents/references": (True, True, True, True, False, False),
    "checkpoints/snapshots": (True, False, False, True, True, False),
    "checkpoints/sessions": (True, False, False, True, True, False),
    "logs/activity": (True, False, False, True, True, False),
    "logs/errors": (True, False, False, True, True, False),
}

# The types each checkpoint and log folder shows.
FOLDER_TYPES = {("checkpoints", "snapshots"): ("snapshots", "snapshot"),
                ("checkpoints", "sessions"): ("sessions", "session"),
                ("logs", "activity"): ("activity", "mutation", "access"),
                ("logs", "errors"): ("errors", "error")}

SUBFOLDERS = {"context": ["episodic", "semantic", "procedural", "working"], "documents": ["knowledge", "references"],
              "checkpoints": ["snapshots", "sessions"], "logs": ["activity", "errors"]}


def clock():
    return datetime.now().isoformat()


def permitted(folder, actor, action):
    rights = RIGHTS.get(folder)
    if rights is None or actor not in ("user", "agent") or action not in ("read", "write", "delete"):
        return False
    return rights[(0 if actor == "user" else 3) + ("read", "write", "delete").index(action)]


def id_part(name):
    return name.split("_")[-1].split(".")[0]


class ModelView:
    def __init__(self, store):
        self.store = store

    def _create_node(self, name, is_dir, path, size=0, date=None, content_type="file", id=None):
        return {"name": name, "path": path.strip("/"), "type": "directory" if is_dir else "file", "size": size,
                "last_modified": date if date else NOW, "content_type": content_type, "id": id}

    @staticmethod
    def _stamp(r):
        created = r.get("created_at", "")
        if not isinstance(created, str):
            raise TypeError("created_at")
        ts = created[:19].replace(":", "-") or "unknown"
        rid = str(r["id"]) if "id" in r else "unknown"
        return ts, rid, rid[:8]

    def _nodes(self, records, base, make):
        out = []
        for r in records:
            try:
                ts, rid, short = self._stamp(r)
                name, size, ctype = make(r, ts, short)
                out.append(self._create_node(name, False, f"{base}/{name}", size, r.get("created_at"), ctype, rid))
            except Exception:
                pass
        return out

    def _memories_to_nodes(self, records, base):
        def make(m, ts, short):
            return f"{ts}_{short}.json", len(str(m.get("content", "") or m.get("lossless_restatement", ""))), "json"
        return self._nodes(records, base, make)

    def _documents_to_nodes(self, records, base):
        def make(d, ts, short):
            name = d["filename"] if "filename" in d else f"Doc_{short}.md"
            size = d.get("size_bytes", 0)
            ctype = d.get("content_type", "markdown")
            if not isinstance(name, str) or not isinstance(ctype, str) or not isinstance(size, (int, float)):
                raise TypeError("document")
            return name, size, ctype
        return self._nodes(records, base, make)

    def _checkpoints_to_nodes(self, records, base):
        return self._nodes(records, base, lambda c, ts, short: (
            f"Checkpoint_{ts}_{short}.json", len(str(c.get("metadata", {}))), "json"))

    def _logs_to_nodes(self, records, base):
        return self._nodes(records, base, lambda entry, ts, short: (
            f"Log_{ts}_{short}.txt", len(str(entry.get("details", {}))), "text"))

    def list_dir(self, agent_id, path=""):
        path = path.strip("/")
        if not path:
            return [self._create_node(n, True, n) for n in ("context", "documents", "checkpoints", "logs", "agents")]
        parts = path.split("/")
        category = parts[0].lower()
        if category == "agents":
            if len(parts) == 1:
                return [self._create_node(a, True, f"agents/{a}") for a in self.store.list_agents()]
            return [self._create_node("context", True, f"agents/{parts[1]}/context"),
                    self._create_node("stats", False, f"agents/{parts[1]}/stats.json", content_type="json")]
        if category not in SUBFOLDERS:
            return []
        if len(parts) == 1:
            return [self._create_node(s, True, f"{category}/{s}") for s in SUBFOLDERS[category]]
        kind = parts[1]
        base = f"{category}/{kind}"
        if category == "context":
            return self._memories_to_nodes(self.store.list_memories(agent_id, kind, limit=100), base)
        if category == "documents":
            return self._documents_to_nodes(self.store.list_documents(agent_id, kind, limit=100), base)
        limit = 50 if category == "checkpoints" else 100
        lister = self.store.list_checkpoints if category == "checkpoints" else self.store.list_logs
        key = "checkpoint_type" if category == "checkpoints" else "log_type"
        types = FOLDER_TYPES.get((category, kind))
        if types:
            records = [r for r in lister(agent_id, None, limit=sys.maxsize) if r.get(key) in types][:limit]
        else:
            records = lister(agent_id, kind, limit=limit)
        make = self._checkpoints_to_nodes if category == "checkpoints" else self._logs_to_nodes
        return make(records, base)

    def _find(self, category, agent_id, name):
        if category == "documents":
            for d in self.store._load_agent_data(agent_id, "documents"):
                if d.get("filename") == name:
                    return d
        rid = id_part(name)
        if not rid:
            return None
        lookup = {"context": self.store.get_memory_by_id, "documents": self.store.get_document_by_id,
                  "checkpoints": self.store.get_checkpoint_by_id, "logs": self.store.get_log_by_id}.get(category)
        if lookup is None:
            return None
        return lookup(agent_id, rid) or None

    def read_file(self, agent_id, virtual_path):
        import json
        parts = virtual_path.strip("/").split("/")
        if len(parts) < 3:
            return None
        category = parts[0].lower()
        record = self._find(category, agent_id, parts[2])
        if record is None:
            return None
        if category == "context":
            return {"content": json.dumps(record, indent=2, sort_keys=True, default=str),
                    "metadata": record.get("metadata", {}), "type": "json"}
        if category == "documents":
            return {"content": record.get("content", ""), "metadata": record.get("metadata", {}),
                    "type": record.get("content_type", "markdown")}
        if category == "checkpoints":
            return {"content": json.dumps(record, indent=2, default=str), "metadata": record.get("metadata", {}),
                    "type": "json"}
        text = (f"{record.get('created_at', '')} - {record.get('action', '')}\n\nDetails:\n"
                f"{json.dumps(record.get('details', {}), indent=2)}")
        return {"content": text, "metadata": {}, "type": "text"}

    def write_file(self, agent_id, virtual_path, content, metadata=None, *, actor=None):
        parts = virtual_path.strip("/").split("/")
        if len(parts) < 2:
            return None
        if actor is not None and not permitted(parts[0].lower() + "/" + parts[1], actor, "write"):
            return None
        category, kind = parts[0].lower(), parts[1]
        m = metadata if metadata else {}
        if category == "context":
            return self.store.add_memory(agent_id=agent_id, content=content, memory_type=kind, metadata=m)
        if category == "documents":
            name = parts[2] if len(parts) > 2 else "doc_" + datetime.fromisoformat(clock()).strftime(
                "%Y%m%d_%H%M%S") + ".md"
            return self.store.add_document(agent_id=agent_id, filename=name, content=content, folder=kind,
                                           metadata=m)
        return None

    def delete_file(self, agent_id, virtual_path, *, actor=None):
        parts = virtual_path.strip("/").split("/")
        if len(parts) < 3:
            return False
        if actor is not None and not permitted(parts[0].lower() + "/" + parts[1], actor, "delete"):
            return False
        category = parts[0].lower()
        record = self._find(category, agent_id, parts[-1])
        if record is None:
            return False
        delete = {"context": self.store.delete_memory, "documents": self.store.delete_document,
                  "checkpoints": self.store.delete_checkpoint, "logs": self.store.delete_log}[category]
        return delete(agent_id, record["id"])

    def get_stats(self, agent_id):
        def count(fn, category, kind):
            return sum(fn(agent_id, t) for t in FOLDER_TYPES.get((category, kind), (kind,)))
        s = self.store
        ctx = {k: count(s.count_memories, "context", k) for k in SUBFOLDERS["context"]}
        docs = {k: count(s.count_documents, "documents", k) for k in SUBFOLDERS["documents"]}
        cps = {k: count(s.count_checkpoints, "checkpoints", k) for k in SUBFOLDERS["checkpoints"]}
        logs = {k: count(s.count_logs, "logs", k) for k in SUBFOLDERS["logs"]}
        return {"agent_id": agent_id, "context": ctx, "documents": docs, "checkpoints": cps, "logs": logs,
                "total_memories": sum(ctx.values()), "total_documents": sum(docs.values())}


class ModelDesk:
    def __init__(self, store, new_session_id):
        self.store = store
        self.fs = ModelView(store)
        self._sessions = {}
        self._new_session_id = new_session_id

    def session_start(self, agent_id, auto_pull_context=True):
        session_id = self._new_session_id()
        self._sessions[agent_id] = {"session_id": session_id, "working_memory": [], "recent_queries": []}
        self.store._ensure_agent(agent_id)
        context = []
        if auto_pull_context:
            context = self.store.list_memories(agent_id, limit=10)[:5]
            self._sessions[agent_id]["working_memory"] = context
        self.store._log_activity(agent_id, "access", "session_start", "session", session_id, "system", "system")
        return {"status": "OK", "session_id": session_id, "agent_id": agent_id, "context_loaded": len(context),
                "message": f"Session started for agent {agent_id}"}

    def session_end(self, agent_id, conversation_summary=None, key_points=None):
        session = self._sessions.get(agent_id)
        created = False
        if session and (conversation_summary or key_points):
            name = "Session_" + datetime.fromisoformat(clock()).strftime("%Y%m%d_%H%M%S")
            self.store.create_checkpoint(agent_id=agent_id, name=name, checkpoint_type="session",
                                         description=conversation_summary or "",
                                         metadata={"key_points": key_points or [],
                                                   "session_id": session["session_id"]})
            created = True
        self._sessions.pop(agent_id, None)
        return {"status": "OK", "message": f"Session ended for agent {agent_id}", "checkpoint_created": created}

    def conversation_checkpoint(self, agent_id, conversation_summary, key_points=None):
        name = "Checkpoint_" + datetime.fromisoformat(clock()).strftime("%H%M%S")
        cid = self.store.create_checkpoint(agent_id=agent_id, name=name, checkpoint_type="session",
                                           description=conversation_summary,
                                           metadata={"key_points": key_points or []})
        return {"status": "OK", "checkpoint_id": cid}

    def add_memory(self, agent_id, memories):
        ids = []
        for m in memories:
            text = m.get("lossless_restatement", "")
            ids.append(self.store.add_memory(
                agent_id=agent_id, content=text, lossless_restatement=text,
                memory_type=m.get("memory_type", "semantic"), keywords=m.get("keywords", []),
                persons=m.get("persons", []), entities=m.get("entities", []), topic=m.get("topic", ""),
                importance=m.get("importance", 0.5), metadata=m.get("metadata", {})))
        return {"status": "OK", "entry_ids": ids, "count": len(ids)}

    def search_memory(self, agent_id, query, top_k=5, enable_reflection=False):
        results = self.store.search_memory(agent_id, query, int(top_k))
        session = self._sessions.get(agent_id)
        if session:
            session["recent_queries"] = (session["recent_queries"] + [query])[-10:]
        return {"status": "OK", "results": results, "count": len(results), "query": query}

    def get_context_answer(self, agent_id, question):
        hits = self.store.search_memory(agent_id, question, top_k=10)
        context = []
        for h in hits:
            text = h.get("lossless_restatement") or h.get("content", "")
            if text:
                context.append(text)
        sources = [{"id": h["id"], "content": h.get("content", "")[:100]} for h in hits]
        return {"status": "OK", "context": context, "sources": sources, "source_count": len(hits)}

    def list_memories(self, agent_id, limit=50, offset=0, filter_topic=None, filter_person=None):
        limit, offset = int(limit), int(offset)
        records = self.store.list_memories(agent_id, limit=sys.maxsize)
        if filter_topic:
            records = [m for m in records if filter_topic.lower() in m.get("topic", "").lower()]
        if filter_person:
            records = [m for m in records if filter_person.lower() in str(m.get("persons", [])).lower()]
        return {"status": "OK", "memories": records[offset:offset + limit], "total": len(records),
                "offset": offset, "limit": limit}

    def memory_summary(self, agent_id, focus_topic=None, summary_length="medium"):
        records = self.store.list_memories(agent_id, limit=100)
        if focus_topic:
            records = [m for m in records if focus_topic.lower() in str(m).lower()]
        groups = {}
        for m in records:
            groups.setdefault(m.get("topic", "general"), []).append(
                m.get("lossless_restatement") or m.get("content", ""))
        lines = []
        for topic, texts in groups.items():
            lines.append(f"**{topic}**: {len(texts)} memories")
            if summary_length in ("medium", "detailed"):
                lines.extend(f"  - {t[:100]}..." for t in texts[:3])
        return {"status": "OK", "summary": "\n".join(lines), "topics": list(groups), "total_memories": len(records)}

    def auto_remember(self, agent_id, user_message):
        lower = user_message.lower()
        facts = []

        def fact(topic, keywords, memory_type):
            facts.append({"lossless_restatement": user_message, "topic": topic, "keywords": keywords,
                          "memory_type": memory_type})
        if any(p in lower for p in ("my name is", "i'm ", "i am ")):
            fact("personal", ["name", "identity"], "semantic")
        if any(p in lower for p in PREFERENCE_TRIGGERS):
            fact("preferences", ["preference", "like", "preference"], "semantic")
        if any(p in lower for p in WORK_TRIGGERS):
            fact("work", ["project", "work", "development"], "semantic")
        if any(p in lower for p in DATE_TRIGGERS):
            fact("dates", ["date", "event", "schedule"], "episodic")
        if not facts and len(user_message) > 50:
            fact("conversation", [], "episodic")
        if facts:
            self.add_memory(agent_id, facts)
        return {"status": "OK", "extracted_facts": len(facts), "facts": facts, "stored": bool(facts)}

    @staticmethod
    def should_remember(message):
        lower = message.lower()
        kinds = [(IDENTITY_WORDS, "personal_info", "Contains identity information"),
                 (PREFERENCE_WORDS, "preference", "Contains preference information"),
                 (EXPLICIT_MEMORY_WORDS, "explicit_memory", "User explicitly asked to remember"),
                 (WORK_WORDS, "work_context", "Contains work/project information")]
        recs = [{"type": t, "reason": r} for words, t, r in kinds if any(w in lower for w in words)]
        return {"should_remember": bool(recs), "recommendations": recs,
                "confidence": min(float(len(recs)) * 0.3 + 0.1, 1.0)}

    @staticmethod
    def pre_response_check(user_message, intended_response_topic):
        lower = user_message.lower()
        reminders = []
        if any(w in lower for w in RECALL_QUESTION_WORDS):
            reminders.append("Check memory before answering - user might be asking about stored info")
        if any(w in lower for w in CORRECTION_WORDS):
            reminders.append("User might be correcting previous information - update memory if needed")
        return {"status": "OK", "reminders": reminders, "check_memory": True,
                "user_message_length": len(user_message)}

    def am_i_missing_something(self, about_to_say, agent_id=None):
        warnings = []
        if "?" in about_to_say:
            warnings.append("You're about to ask a question - did you check memory first?")
        if agent_id:
            hits = self.store.search_memory(agent_id, about_to_say, top_k=3)
            if hits:
                warnings.append(f"Found {len(hits)} potentially relevant memories - consider referencing them")
        return {"status": "OK", "warnings": warnings, "has_issues": bool(warnings)}

    def get_memory_hints(self, agent_id):
        stats = self.store.get_agent_stats(agent_id)
        suggestions = []
        if stats["memories"]["total"] == 0:
            suggestions.append("No memories stored yet - start by remembering user preferences")
        if stats["memories"]["semantic"] < stats["memories"]["episodic"]:
            suggestions.append("Consider extracting semantic facts from episodic memories")
        if stats["checkpoints"] == 0:
            suggestions.append("Create checkpoints to track conversation milestones")
        return {"status": "OK", "suggestions": suggestions, "stats": stats}

    def what_do_i_know(self, agent_id):
        memories = self.store.list_memories(agent_id, limit=50)
        persons, topics = {}, {}
        for m in memories:
            for p in m.get("persons", []):
                persons.setdefault(p)
            if m.get("topic"):
                topics.setdefault(m["topic"])
        recent = [(m["lossless_restatement"] if "lossless_restatement" in m else m.get("content", ""))[:100]
                  for m in memories[:5]]
        return {"status": "OK", "total_memories": len(memories), "known_persons": list(persons),
                "topics": list(topics), "recent_context": recent}

    def get_agent_stats(self, agent_id):
        return self.store.get_agent_stats(agent_id)

    def list_dir(self, agent_id, path=""):
        nodes = self.fs.list_dir(agent_id, path)
        return {"status": "OK", "path": path, "nodes": nodes, "count": len(nodes)}

    def read_file(self, agent_id, path):
        content = self.fs.read_file(agent_id, path)
        if content:
            return {"status": "OK", "path": path, **content}
        return {"status": "ERROR", "error": "File not found"}

    def get_folder_stats(self, agent_id):
        return self.fs.get_stats(agent_id)

    def export_memories(self, agent_id):
        return self.store.export_memories(agent_id)
