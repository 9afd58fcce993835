"""The native memory database against the plain Python rendering
(tests/support/recallbase_reference.py), driven by generated operations
with the clock and ids fixed: every result, every raised error's type and
every byte each side leaves on disk (records and history) must agree."""
import contextlib
import io
import json
import os
import random

import pytest

import recallbase_reference as reference
from velmora_mcp.zonvik.recallbase import LocalRecallbase

# "team/é" and "team.é" share one folder; "b c" and "b_c" too.
AGENTS = ["alpha", "team/\u00e9", "team.\u00e9", "b c", "b_c", "Zo\u00eb"]
WORDS = ["coffee", "morning", "roaster", "favorite", "Python", "the", "is", "what", "it", "user", "likes",
         "caf\u00e9", "K\u00f6ln", "\u00dcBER", "coffee?", "beans", "ab", "x", "project", "zonvik", "\u0130stanbul",
         "\U0001f600", "blue", "color"]
TYPES = ["episodic", "semantic", "procedural", "working", "Episodic", "custom"]


def words(rng, lo, hi):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(lo, hi)))


def maybe(rng, value, none=None):
    return value if rng.random() < 0.6 else none


class Driver:
    """Runs one generated program on one store. Ids are picked from what
    this side returned, so both sides pick alike while they agree."""

    def __init__(self, store, seed):
        self.store, self.rng = store, random.Random(seed)
        self.ids = {"memory": [], "document": [], "checkpoint": []}
        self.shas = []

    def agent(self):
        return self.rng.choice(AGENTS)

    def pick(self, kind):
        rng, ids = self.rng, self.ids[kind]
        choice = rng.random()
        if ids and choice < 0.6:
            return rng.choice(ids)
        if ids and choice < 0.8:
            return rng.choice(ids)[:8]
        return "" if choice < 0.9 else "00000000-nope"

    def number(self):
        return self.rng.choice([0, 1, 2, 3, 5, 50, -1, -2, 2.7, True])

    def type_filter(self):
        return self.rng.choice([None, "", "episodic", "semantic", "custom", "knowledge", "mutation", "snapshot",
                                "session"])

    # ---- operations ----
    def add_memory(self):
        rng = self.rng
        metadata = rng.choice([None, {}, {"src": "t", "n": [1, 2.5, None]}, {"entry_id": "mine", "ok": True}])
        mid = self.store.add_memory(
            self.agent(), words(rng, 0, 8), memory_type=rng.choice(TYPES),
            lossless_restatement=rng.choice([None, "", words(rng, 1, 6)]),
            keywords=maybe(rng, [rng.choice(WORDS) for _ in range(rng.randint(0, 3))] + rng.choice([[], [""]])),
            persons=maybe(rng, [rng.choice(["Ana", "Zo\u00eb", "Orlen"])]), entities=maybe(rng, ["e1"]),
            topic=rng.choice([None, "", "coffee talk", "travel"]),
            importance=rng.choice([0.5, 1, 0, 0.8, 7.5, -1, True, 0.25]), metadata=metadata)
        self.ids["memory"].append(mid)
        return mid

    def get_memory_by_id(self):
        return self.store.get_memory_by_id(self.agent(), self.pick("memory"))

    def update_memory(self):
        rng = self.rng
        updates = {k: v for k, v in [("id", "other"), ("topic", words(rng, 1, 2)), ("updated_at", "2000-01-01"),
                                     ("lossless_restatement", words(rng, 1, 4)), ("extra", [1, {"a": None}]),
                                     ("created_at", rng.choice(["2099-01-01", "1999", ""])), ("importance", 2)]
                   if rng.random() < 0.3}
        return self.store.update_memory(self.agent(), self.pick("memory"), updates)

    def delete_memory(self):
        return self.store.delete_memory(self.agent(), self.pick("memory"))

    def list_memories(self):
        return self.store.list_memories(self.agent(), self.type_filter(), self.number(), self.number())

    def count_memories(self):
        return self.store.count_memories(self.agent(), self.type_filter())

    def search_memory(self):
        rng = self.rng
        name = rng.choice(["search_memory", "hybrid_search_memory", "semantic_search_memory"])
        return getattr(self.store, name)(self.agent(), words(rng, 0, 4), self.number(), self.type_filter())

    def add_document(self):
        rng = self.rng
        did = self.store.add_document(self.agent(), rng.choice(["a.md", "notes.md"]), words(rng, 0, 5),
                                      folder=rng.choice(["knowledge", "other", ""]),
                                      tags=rng.choice([None, [], ["t"]]), metadata=rng.choice([None, {}, {"k": 1.0}]))
        self.ids["document"].append(did)
        return did

    def documents(self):
        rng, store, agent = self.rng, self.store, self.agent()
        op = rng.randrange(4)
        if op == 0:
            return store.get_document_by_id(agent, self.pick("document"))
        if op == 1:
            return store.list_documents(agent, self.type_filter(), self.number())
        if op == 2:
            return store.delete_document(agent, self.pick("document"))
        return store.count_documents(agent, self.type_filter())

    def create_checkpoint(self):
        rng = self.rng
        cid = self.store.create_checkpoint(self.agent(), words(rng, 1, 2), rng.choice(["snapshot", "session"]),
                                           metadata=rng.choice([None, {}, {"why": "test"}]))
        self.ids["checkpoint"].append(cid)
        return cid

    def checkpoints(self):
        rng, store, agent = self.rng, self.store, self.agent()
        op = rng.randrange(4)
        if op == 0:
            return store.get_checkpoint_by_id(agent, self.pick("checkpoint"))
        if op == 1:
            return store.list_checkpoints(agent, self.type_filter(), self.number())
        if op == 2:
            return store.delete_checkpoint(agent, self.pick("checkpoint"))
        return store.count_checkpoints(agent, self.type_filter())

    def history(self):
        # An agent that only ever uses the history has no folder.
        rng, store = self.rng, self.store
        agent = self.agent() if rng.random() < 0.8 else "history-only"
        op = rng.randrange(3)
        if op == 0:
            sha = store.commit_state(agent, words(rng, 1, 3))
            if sha:
                self.shas.append(sha)
            return sha
        if op == 1:
            return store.get_history(agent, self.number())
        return store.rollback(agent, rng.choice(self.shas) if self.shas and rng.random() < 0.8 else "0" * 64)

    def logs(self):
        rng, store, agent = self.rng, self.store, self.agent()
        op = rng.randrange(5)
        if op == 0:
            return store._log_activity(agent, "access", "session_start", "session", "s1", "system", "system",
                                       rng.choice([None, {}, {"n": 1}]))
        entries = store.list_logs(agent, self.type_filter(), self.number())
        log_id = rng.choice(entries)["id"] if entries and rng.random() < 0.7 else rng.choice(["", "nope"])
        if op == 1:
            return entries
        if op == 2:
            return store.get_log_by_id(agent, log_id[: rng.choice([8, 36])])
        if op == 3:
            return store.delete_log(agent, log_id)
        return store.count_logs(agent, self.type_filter())

    def agents(self):
        rng, store, agent = self.rng, self.store, self.agent()
        op = rng.randrange(6)
        if op == 0:
            return sorted(store.list_agents())
        if op == 1:
            return store.get_agent_stats(agent)
        if op == 2 and rng.random() < 0.3:
            return store.delete_agent(agent)
        if op == 3:
            return store.export_memories(agent)
        bundle = store.export_memories(self.agent())
        if rng.random() < 0.2:
            bundle["memories"].append(rng.choice(["text", {"importance": "high"}, {"keywords": [1]}]))
        return store.import_memories(agent, bundle, rng.choice(["append", "replace", "other"]))

    def raw_files(self):
        rng, store, agent = self.rng, self.store, self.agent()
        kind = rng.choice(["memories", "documents", "checkpoints", "logs"])
        choice = rng.random()
        if choice < 0.4:
            return store._load_agent_data(agent, kind)
        if choice < 0.5:
            return store._load_agent_data(agent, rng.choice(["settings", "notes"]))
        path = os.path.join(str(store._get_agent_path(agent)), kind + ".json")
        if choice < 0.6:
            if os.path.exists(path):
                os.remove(path)  # made again at the next access
            return None
        with open(path, "w", encoding="utf-8") as f:
            f.write(rng.choice(["null", "[]", '[{"id": "raw", "created_at": 5}]', '[{"id": "raw"}]']))
        return None

    OPS = [(add_memory, 8), (get_memory_by_id, 2), (update_memory, 2), (delete_memory, 1), (list_memories, 2),
           (count_memories, 1), (search_memory, 4), (add_document, 2), (documents, 2), (create_checkpoint, 2),
           (checkpoints, 2), (history, 2), (logs, 2), (agents, 2), (raw_files, 1)]

    def run(self, steps):
        ops = [op for op, weight in self.OPS for _ in range(weight)]
        out = []
        for _ in range(steps):
            op = self.rng.choice(ops)
            printed = io.StringIO()
            try:
                with contextlib.redirect_stderr(printed):
                    result = json.dumps(op(self), sort_keys=False)
            except Exception as e:  # noqa: BLE001 - the kind of error is what both sides must share
                result = "raised " + type(e).__name__
            out.append((op.__name__, result, printed.getvalue()))
        return out




@pytest.mark.parametrize("seed", range(6))
def test_generated_programs_agree_with_the_python_rendering(tmp_path, recall_fixed_values, seed):
    recall_fixed_values()
    ours = Driver(LocalRecallbase(str(tmp_path / "native"), enable_vectors=False), seed).run(250)
    recall_fixed_values()
    theirs = Driver(reference.ReferenceRecallbase(str(tmp_path / "python")), seed).run(250)
    for step, (a, b) in enumerate(zip(ours, theirs)):
        assert a == b, f"step {step}"
    native, python = reference.tree_files(tmp_path / "native"), reference.tree_files(tmp_path / "python")
    assert sorted(native) == sorted(python)
    for name in native:
        assert native[name] == python[name], name
