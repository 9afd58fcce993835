# Keyword enrichment, embedding text and question hints written directly with
# Python's re, as the reference for the differential test. Input: one JSON
# chunk per line on stdin. Output: one JSON line per chunk:
# [keywords, embedding text, call pairs].
import json
import re
import sys


def add(s, x):
    s[x] = None


def enrich(chunk):
    kw = {}
    for k in chunk.get("keywords", []):
        add(kw, k)
    name = chunk.get("name", "")
    if name:
        add(kw, name)
        for p in re.findall(r"[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)", name):
            if len(p) >= 2:
                add(kw, p.lower())
        if "_" in name:
            for p in name.split("_"):
                if len(p) >= 2:
                    add(kw, p.lower())
        if "." in name:
            for piece in name.split("."):
                add(kw, piece.lower())
                for p in re.findall(r"[a-z]+|[A-Z][a-z]*", piece):
                    if len(p) >= 2:
                        add(kw, p.lower())
    content = chunk.get("content", "")
    if content:
        for d in re.findall(r"@(\w+[\.\w]*)", content):
            add(kw, d.lower())
        tables = re.findall(r"\.(?:query|insert|update|delete|select|from)\s*\(\s*['\"](\w+)['\"]", content)
        for t in tables:
            add(kw, t.lower())
        for t in tables:
            add(kw, t.lower() + "_table")
        for r in re.findall(r"@\w+\.route\s*\(\s*['\"]([^'\"]+)['\"]", content):
            add(kw, r.lower())
            for p in r.split("/"):
                if p:
                    add(kw, p.lower())
        for inner in re.findall(r"methods\s*=\s*\[([^\]]+)\]", content):
            for m in re.findall(r"'(\w+)'", inner):
                add(kw, m.lower())
        for mod in re.findall(r"(?:from|import)\s+([\w.]+)", content):
            add(kw, mod.split(".")[-1].lower())
        for e in re.findall(r"(?:raise|except)\s+(\w+)", content):
            add(kw, e.lower())
        for r, m in re.findall(r"(\w+)\.(\w+)\s*\(", content):
            if len(r) >= 2 and r.lower() not in ("self", "cls"):
                add(kw, r.lower())
            if len(m) >= 2:
                add(kw, m.lower())
    summary = chunk.get("summary", "")
    if summary:
        for w in re.findall(r"\b([A-Z][a-z]+(?:[A-Z][a-z]+)*)\b", summary):
            add(kw, w.lower())
        for t in re.findall(r"\b(?:JWT|API|SQL|HTTP|REST|OAuth|TTL|Redis|CORS)\b", summary, re.IGNORECASE):
            add(kw, t.lower())
    t = chunk.get("type", "")
    if t:
        add(kw, t.lower())
    return [k for k in kw if len(k) >= 2 and k not in ("self", "cls", "none", "true", "false")]


def distinct(xs):
    return list(dict.fromkeys(xs))


def hints(chunk):
    name = chunk.get("name", "")
    ctype = chunk.get("type", "")
    content = chunk.get("content", "")
    summary = chunk.get("summary", "")
    q = []
    if ctype == "class":
        q += [f"What does the {name} class do?", f"How does {name} work?"]
    elif ctype in ("function", "method"):
        base = name.rsplit(".", 1)[-1]
        q += [f"What does {base} do?", f"How does {base} work?"]
        if "." in name:
            q.append(f"How does {name.split('.')[0]} handle {base}?")
    if content:
        if re.search(r"\.(?:query|insert|update|delete)\s*\(", content):
            for t in distinct(re.findall(r"\.(?:query|insert|update|delete)\s*\(\s*['\"](\w+)['\"]", content)):
                q += [f"Which functions interact with the {t} table?", f"How is the {t} table used?"]
        if re.search(r"\b(bcrypt|jwt|token|hash|encrypt|password)\b", content, re.I):
            q += ["How is security implemented?", "What security measures are in place?"]
        if re.search(r"\b(cache|ttl|memoize|lru)\b", content, re.I):
            q += ["How is caching used?", "How to improve performance?"]
        if re.search(r"\b(rate|throttle|limit)\b", content, re.I):
            q += ["How are API endpoints protected?", "What prevents too many requests?"]
        if re.search(r"\b(email|send_email|smtp)\b", content, re.I):
            q.append("How are emails sent?")
    if summary:
        s = summary.lower()
        if "reset" in s and "password" in s:
            q.append("What happens when a user forgets their password?")
        if "migration" in s:
            q.append("How are database schema changes managed?")
        if "refresh" in s and "token" in s:
            q.append("What happens when a token expires?")
    return q[:5]


def text(chunk):
    name = chunk.get("name", "")
    ctype = chunk.get("type", "")
    summary = chunk.get("summary", "")
    content = chunk.get("content", "")
    lines = []
    if name or ctype:
        lines.append(f"{ctype} {name}".strip())
    if "." in name:
        parent, method = name.rsplit(".", 1)
        lines.append(f"Method {method} of class {parent}")
    if summary:
        lines.append(summary)
    if content:
        lines.append(content[:600])
        d = re.findall(r"@\w+[\.\w]*(?:\([^)]*\))?", content)
        if d:
            lines.append("Decorators: " + ", ".join(d))
        m = re.findall(r"methods\s*=\s*\[([^\]]+)\]", content)
        if m:
            lines.append("HTTP methods: " + ", ".join(m))
        t = distinct(re.findall(r"\.(?:query|insert|update|delete|select|from)\s*\(\s*['\"](\w+)['\"]", content))
        if t:
            lines.append("Database tables: " + ", ".join(t))
        e = distinct(re.findall(r"(?:raise|except)\s+(\w+)", content))
        if e:
            lines.append("Exceptions: " + ", ".join(e))
    h = hints(chunk)
    if h:
        lines.append("Related questions: " + " | ".join(h))
    kws = chunk.get("keywords", [])
    if kws:
        lines.append("Keywords: " + ", ".join(kws))
    s, e = chunk.get("start_line", 0), chunk.get("end_line", 0)
    if s or e:
        lines.append(f"Lines: {s}-{e}")
    return "\n".join(lines)


for line in sys.stdin:
    chunk = json.loads(line)
    calls = re.findall(r"(\w+)\.(\w+)\s*\(", chunk.get("content", ""))
    enriched = enrich(chunk)
    sys.stdout.write(json.dumps([enriched, text(dict(chunk, keywords=enriched)), calls]) + "\n")
