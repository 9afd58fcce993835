"""A straightforward Python rendering of the memory vector store's searches
and of the memory retriever, kept as the reference the native code is
compared against (differential tests and the benchmark).

Vectors come from the embedding client under test (``embed``); cosine
similarity is passed in (``cosine``), so the reference can reproduce the
native float32 arithmetic exactly.
"""
import re
from datetime import datetime, timedelta

import numpy as np

STOPWORDS = set("""a an the is are was were be been being have has had do does did will would could should may
might must shall can need to of in for on with at by from as into through during before after and but if or because
until while about against up down out off over under i me my we our you your he him his she her it its they them
their what which who whom this that these those am how when where why all each few more most other some such no
nor not only own same so than too very just user agent memory loves like likes""".split())

QUERY_STOPWORDS = set("""a an the is are was were be been being have has had do does did will would could should
may might must shall can need to of in for on with at by from as what when where why how who which that this these
those and but or if because until while about against i me my we our you your he him his she her it its they them
their am all each few more most other some such no nor not only own same so than too very just user agent tell know
remember recall find search get show""".split())

TIME_PATTERNS = [
    (r"\btoday\b", "today", timedelta(days=0)),
    (r"\byesterday\b", "yesterday", timedelta(days=1)),
    (r"\blast\s+week\b", "last_week", timedelta(weeks=1)),
    (r"\blast\s+month\b", "last_month", timedelta(days=30)),
    (r"\bthis\s+week\b", "this_week", timedelta(weeks=1)),
    (r"\bthis\s+month\b", "this_month", timedelta(days=30)),
    (r"\brecent(ly)?\b", "recent", timedelta(days=7)),
]
QUESTION_WORDS = ["what", "when", "where", "why", "how", "who", "which"]


def native_cosine(a, b):
    """The native float32 cosine: eight float32 accumulators, float32 norms,
    the quotient in double precision."""
    a = np.asarray(a, dtype=np.float32)
    b = np.asarray(b, dtype=np.float32)

    def dot(x, y):
        n = len(x)
        acc = np.zeros(8, dtype=np.float32)
        prod = x * y
        full = n - n % 8
        for row in prod[:full].reshape(-1, 8):
            acc = acc + row
        for i in range(full, n):
            acc[i % 8] = acc[i % 8] + prod[i]
        return (acc[0] + acc[1] + (acc[2] + acc[3])) + (acc[4] + acc[5] + (acc[6] + acc[7]))

    n1 = float(np.sqrt(dot(a, a)))
    n2 = float(np.sqrt(dot(b, b)))
    if n1 == 0.0 or n2 == 0.0:
        return 0.0
    return float(dot(a, b)) / (n1 * n2)


def f32_list(values):
    return [float(x) for x in np.asarray(values, dtype=np.float32)]


class ReferenceBank:
    """The vector store's searches over an in-memory {id: list} map."""

    def __init__(self, embed, cosine, auto_embed=True):
        self.embed = embed
        self.cosine = cosine
        self.auto_embed = auto_embed
        self.vectors = {}

    def add_vector(self, agent_id, entry_id, text):
        values = self.embed(text)
        if not any(values):
            return None
        self.vectors[entry_id] = f32_list(values)
        return values

    def keyword_search(self, query, memories, top_k=5):
        pieces = query.lower().split()
        words = [w for w in pieces if w not in STOPWORDS and len(w) >= 3]
        if not words:
            words = [w for w in pieces if len(w) >= 3]
        if not words:
            return []
        results = []
        for memory in memories:
            text = (memory.get("lossless_restatement") or memory.get("content", "")).lower()
            keywords = [k.lower() for k in memory.get("keywords", [])]
            topic = memory.get("topic", "").lower()
            persons = [p.lower() for p in memory.get("persons", [])]
            score = 0.0
            matched = 0
            if len(words) >= 2 and " ".join(words) in text:
                score += 2.0
            for word in words:
                word_score = 0.0
                if word in text:
                    matched += 1
                    word_score += 0.3 + 0.05 * len(word)
                for kw in keywords:
                    if word in kw or kw in word:
                        word_score += 0.6
                        break
                if word in topic:
                    word_score += 0.4
                for p in persons:
                    if word in p:
                        word_score += 0.5
                        break
                score += word_score
            score *= 0.5 + matched / len(words)
            score *= 1 + memory.get("importance", 0.5)
            if score > 0.3 and matched >= 1:
                hit = dict(memory)
                hit["keyword_score"] = round(score, 3)
                results.append(hit)
        results.sort(key=lambda r: r["keyword_score"], reverse=True)
        return results[:top_k]

    def semantic_search(self, agent_id, query, memories, top_k=5, threshold=0.0):
        if not memories:
            return []
        q = self.embed(query)
        vectors = dict(self.vectors)
        results = []
        for memory in memories:
            entry_id = memory.get("id")
            if not entry_id:
                continue
            if entry_id in vectors:
                vec = vectors[entry_id]
            elif self.auto_embed:
                text = memory.get("lossless_restatement") or memory.get("content", "")
                if not text:
                    continue
                vec = self.add_vector(agent_id, entry_id, text)
                if not vec:
                    continue
            else:
                continue
            sim = self.cosine(q, vec)
            if sim >= threshold:
                hit = dict(memory)
                hit["semantic_score"] = float(sim)
                results.append(hit)
        results.sort(key=lambda r: r["semantic_score"], reverse=True)
        return results[:top_k]

    def hybrid_search(self, agent_id, query, memories, top_k=5, semantic_weight=0.6, keyword_weight=0.4,
                      threshold=0.0):
        if not memories:
            return []
        k_sub = min(top_k * 3, len(memories))
        semantic = self.semantic_search(agent_id=agent_id, query=query, memories=memories, top_k=k_sub,
                                        threshold=0.0)
        keyword = self.keyword_search(query=query, memories=memories, top_k=k_sub)
        entries = {}
        max_sem = max((r.get("semantic_score", 0) for r in semantic), default=1.0) or 1.0
        for r in semantic:
            rid = r.get("id")
            if rid:
                entries[rid] = {"entry": r, "semantic": r.get("semantic_score", 0) / max_sem, "keyword": 0.0}
        max_kw = max((r.get("keyword_score", 0) for r in keyword), default=1.0) or 1.0
        for r in keyword:
            rid = r.get("id")
            if not rid:
                continue
            norm = r.get("keyword_score", 0) / max_kw
            if rid in entries:
                entries[rid]["keyword"] = norm
            else:
                entries[rid] = {"entry": r, "semantic": 0.0, "keyword": norm}
        results = []
        for data in entries.values():
            blend = semantic_weight * data["semantic"] + keyword_weight * data["keyword"]
            if blend >= threshold:
                hit = dict(data["entry"])
                hit["hybrid_score"] = round(blend, 3)
                hit["semantic_score"] = round(data["semantic"], 3)
                hit["keyword_score"] = round(data["keyword"], 3)
                results.append(hit)
        results.sort(key=lambda r: r["hybrid_score"], reverse=True)
        return results[:top_k]


class ReferenceRetriever:
    """The retriever over a ReferenceBank, with a fixed clock."""

    def __init__(self, bank, now, final_top_k=5, semantic_weight=0.6, keyword_weight=0.4,
                 enable_reflection=False, max_reflection_rounds=2):
        self.bank = bank
        self.now = now
        self.final_top_k = final_top_k
        self.semantic_weight = semantic_weight
        self.keyword_weight = keyword_weight
        self.enable_reflection = enable_reflection
        self.max_reflection_rounds = max_reflection_rounds

    def retrieve(self, agent_id, query, memories, top_k=None, enable_reflection=None):
        top_k = top_k or self.final_top_k
        if not memories:
            return []
        analysis = self.analyze_query(query)
        adjusted_k = self.compute_dynamic_k(analysis, top_k)
        results = self.bank.hybrid_search(agent_id=agent_id, query=query, memories=memories, top_k=adjusted_k,
                                          semantic_weight=self.semantic_weight, keyword_weight=self.keyword_weight)
        if analysis["persons"] or analysis["time_filter"]:
            results = self.apply_symbolic_filter(results, analysis)
        use = enable_reflection if enable_reflection is not None else self.enable_reflection
        if use and len(results) < top_k:
            results = self.retrieve_with_reflection(agent_id, query, memories, results, analysis, top_k)
        return results[:top_k]

    def analyze_query(self, query):
        lower = query.lower()
        words = lower.split()
        persons = [w for w in query.split() if w[0].isupper() and len(w) >= 2 and w.lower() not in QUERY_STOPWORDS]
        time_filter = self.extract_time_filter(lower)
        keywords = [w for w in words if w not in QUERY_STOPWORDS and len(w) >= 3]
        return {"keywords": keywords, "persons": persons, "time_filter": time_filter, "entities": [],
                "complexity": self.estimate_complexity(query, keywords, persons, time_filter),
                "original_query": query}

    def extract_time_filter(self, query):
        for pattern, kind, span in TIME_PATTERNS:
            if re.search(pattern, query, re.IGNORECASE):
                return {"type": kind, "start": (self.now - span).isoformat(), "end": self.now.isoformat()}
        return None

    @staticmethod
    def estimate_complexity(query, keywords, persons, time_filter):
        c = 0.0
        c += min(len(query.split()) / 20, 0.3)
        c += min(len(keywords) / 10, 0.2)
        if persons:
            c += min(len(persons) / 5, 0.2)
        if time_filter:
            c += 0.1
        if any(q in query.lower() for q in QUESTION_WORDS):
            c += 0.1
        if " and " in query.lower() or "," in query:
            c += 0.1
        return min(c, 1.0)

    @staticmethod
    def compute_dynamic_k(analysis, base_k):
        complexity = analysis.get("complexity", 0.5)
        k_dyn = int(base_k * (1 + 1.0 * complexity))
        return max(base_k, min(k_dyn, 3 * base_k))

    @staticmethod
    def apply_symbolic_filter(results, analysis):
        filtered = list(results)
        if analysis.get("persons"):
            targets = [p.lower() for p in analysis["persons"]]
            for i, r in enumerate(filtered):
                mine = [p.lower() for p in r.get("persons", [])]
                match = sum(1 for t in targets if t in mine)
                if match > 0:
                    r = dict(r)
                    r["hybrid_score"] = r.get("hybrid_score", 0) + 0.2 * match
                    filtered[i] = r
        tf = analysis.get("time_filter")
        if tf:
            start = datetime.fromisoformat(tf["start"]).date()
            end = datetime.fromisoformat(tf["end"]).date()
            kept = []
            for r in filtered:
                ts = r.get("created_at") or r.get("timestamp")
                if not ts:
                    kept.append(r)
                    continue
                try:
                    d = datetime.fromisoformat(ts.replace("Z", "+00:00")).date()
                except (ValueError, AttributeError, TypeError):
                    kept.append(r)
                    continue
                if start <= d <= end:
                    kept.append(r)
            filtered = kept
        filtered.sort(key=lambda r: r.get("hybrid_score", 0), reverse=True)
        return filtered

    def retrieve_with_reflection(self, agent_id, query, memories, initial, analysis, target_k):
        current = list(initial)
        seen = {r.get("id") for r in current if r.get("id")}
        for _ in range(self.max_reflection_rounds):
            if len(current) >= target_k:
                break
            queries = self.generate_additional_queries(query, analysis, current)
            if not queries:
                break
            for q in queries:
                for hit in self.bank.hybrid_search(agent_id=agent_id, query=q, memories=memories, top_k=target_k,
                                                   semantic_weight=self.semantic_weight,
                                                   keyword_weight=self.keyword_weight):
                    rid = hit.get("id")
                    if rid and rid not in seen:
                        hit["hybrid_score"] = hit.get("hybrid_score", 0) * 0.9
                        current.append(hit)
                        seen.add(rid)
            current.sort(key=lambda r: r.get("hybrid_score", 0), reverse=True)
        return current

    @staticmethod
    def generate_additional_queries(query, analysis, current):
        keywords = analysis.get("keywords", [])
        if not keywords:
            return []
        extra = [k for k in keywords[:3] if len(k) > 3]
        if len(keywords) >= 2:
            extra.append(keywords[0] + " " + keywords[1])
        persons = analysis.get("persons", [])
        if persons:
            extra.extend(persons[:2])
        return extra[:3]
