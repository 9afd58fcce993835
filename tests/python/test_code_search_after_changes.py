"""A code search that already searched, and so holds the search data it built,
answers after every change another writer makes exactly as a search that
starts from the data on disk: edits, removals and new files, one after the
other."""
import json
import os
import time

import pytest

AGENT = "agent-1"
QUERIES = ["total of x and y", "load the user token", "cache entry", "save record", "f3_1"]


def source(n, revision=0, functions=6):
    out = []
    for f in range(functions):
        edited = revision if f < 2 else 0
        out.append("def f%d_%d(x, y):\n    total = x * %d + y * %d\n    return total + %d\n\n" % (n, f, f, n, edited))
    out.append("def load_user_%d(token):\n    return cache[token] + %d\n" % (n, revision))
    return "".join(out)


@pytest.fixture
def desks(tmp_path, embed_service, monkeypatch):
    from velmora_mcp.zonvik.embedding import reset_embedding_client
    from velmora_mcp.zonvik_coding.codedesk import Codedesk

    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    monkeypatch.chdir(tmp_path)
    reset_embedding_client()
    root = str(tmp_path / "data")
    yield root, Codedesk
    reset_embedding_client()


def answers(desk):
    return [json.dumps(desk.search_codebase(AGENT, q, top_k=8)) for q in QUERIES]


def test_a_holder_answers_as_a_fresh_search_after_each_change(desks, tmp_path):
    root, Codedesk = desks
    src = tmp_path / "src"
    src.mkdir()

    def write(n, revision=0, functions=6):
        path = str(src / ("m%d.py" % n))
        with open(path, "w") as f:
            f.write(source(n, revision, functions))
        return path

    writer = Codedesk(root)
    for n in range(8):
        assert writer.index_file(AGENT, write(n))["status"] == "stored"
    holder = Codedesk(root)
    answers(holder)  # builds its search data
    answers(writer)

    changes = [
        ("an edit", lambda: writer.delta_update(AGENT, write(2, 1))),
        ("the same file again", lambda: writer.delta_update(AGENT, write(2, 2))),
        ("an edit that drops functions", lambda: writer.delta_update(AGENT, write(5, 1, functions=2))),
        ("a new file", lambda: writer.index_file(AGENT, write(9))),
        ("a removal", lambda: writer.remove_index(AGENT, str(src / "m0.py"))),
        ("an edit back to the first text", lambda: writer.delta_update(AGENT, write(2, 0))),
        ("a file's cache invalidated", lambda: writer.invalidate_cache(AGENT, str(src / "m3.py"))),
        ("a removed file indexed again", lambda: writer.index_file(AGENT, write(0, 4))),
        ("two files in a row", lambda: (writer.delta_update(AGENT, write(1, 3)),
                                        writer.delta_update(AGENT, write(4, 3)))),
    ]
    for what, change in changes:
        time.sleep(0.02)  # the folder stamps tick between the reader's look and the change
        change()
        fresh = answers(Codedesk(root))
        assert answers(holder) == fresh, what
        assert answers(writer) == fresh, what
