"""Entries someone else placed where a store's data file belongs (a FIFO, a
device link, a folder, a link to a file outside the data folder), met through
the Python API: every call answers at once (an error or a failed load), no
write goes through a link, nothing outside the data folder changes.

Each table row runs its calls in a child interpreter with a time limit, so a
blocking read fails the row instead of hanging the suite."""
import hashlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

SOURCE = "/src/a.py"

# Where each data file sits in the data folder, and the calls that read and
# write it ({root}, {url} filled in).
DATA_FILES = {
    "vectors": ("agents/a/vectors.json", """
        from velmora_mcp.zonvik_coding import codeembeds
        class Client:
            def embed(self, text): return [1.0, 0.5]
            def embed_batch(self, texts): return [[1.0, 0.5] for _ in texts]
        attempt(lambda: codeembeds.Codeembeds({root!r}, embedding_client=Client()).load_vectors("a"))
        attempt(lambda: codeembeds.Codeembeds({root!r}, embedding_client=Client()).add_vector("a", "h1", "x"))
    """),
    "context": ("agents/a/file_contexts/" + hashlib.sha256(SOURCE.encode()).hexdigest() + ".json", """
        from velmora_mcp.zonvik_coding import chunkvault
        attempt(lambda: chunkvault.CodingContextStore({root!r}).load_agent_data("a", "file_contexts"))
        attempt(lambda: chunkvault.CodingContextStore({root!r}).store_file_chunks(
            "a", {source!r}, [{{"hash_id": "h1", "content": "x = 1"}}], "python"))
    """),
    "cache": ("embedding_cache.json", """
        from velmora_mcp.zonvik import embedding
        client = embedding.RemoteEmbeddingClient(api_url={url!r}, cache_path={root!r}, timeout=5)
        attempt(lambda: client.embed("x"))
        attempt(client.save_cache)
    """),
}

CHILD = """
import sys
def attempt(call):
    try:
        call()
    except Exception as e:
        print(type(e).__name__, e, file=sys.stderr)
"""


def plant(kind, entry, outside):
    if kind == "fifo":
        os.mkfifo(entry)
    elif kind == "device_link":
        os.symlink("/dev/null", entry)
    elif kind == "folder":
        os.mkdir(entry)
    else:
        os.symlink(outside, entry)


@pytest.mark.parametrize("kind", ["fifo", "device_link", "folder", "outside_link"])
@pytest.mark.parametrize("name", sorted(DATA_FILES))
def test_planted_entry_answers_at_once_and_is_never_written_through(name, kind, tmp_path, embed_service):
    rel, calls = DATA_FILES[name]
    root = tmp_path / "data"
    entry = root / rel
    entry.parent.mkdir(parents=True)
    outside = tmp_path / "outside.json"
    outside.write_text('{"keep": [1.0]}')
    before = os.stat(outside)
    plant(kind, entry, outside)
    planted = os.lstat(entry)

    code = CHILD + textwrap.dedent(calls).format(root=str(root), url=embed_service.rest_url, source=SOURCE)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr

    after = os.stat(outside)
    assert outside.read_text() == '{"keep": [1.0]}'
    assert (after.st_mtime_ns, after.st_ino) == (before.st_mtime_ns, before.st_ino)
    # Still what was planted, set aside, or replaced by a regular file of the store's own.
    if os.path.lexists(entry):
        now = os.lstat(entry)
        if now.st_ino != planted.st_ino:
            assert entry.is_file() and not entry.is_symlink()
            json.loads(entry.read_text())
