"""A store holding a vector file loaded, while another process rewrites it
through a rename and the new file lands on the loaded file's inode number with
the same bytes before its closing brace: the holder must see the new file,
never take it for its own file grown by an append, and never write its old view
back."""
import json
import os

import pytest

from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik_coding import codeembeds


class UnusedClient:
    dimension = 3

    def embed(self, text):
        raise AssertionError("the holder only reads and removes")

    def embed_batch(self, texts):
        raise AssertionError("the holder only reads and removes")


def dense(seed):
    # One text length for every seed; values a 32-bit vector holds exactly.
    return [1 + ((seed * 7 + i) % 8) / 8 for i in range(128)]


def zero_tailed(seed):
    # As word-hash or sparse embeddings end: one number, then zeros.
    return [seed + 0.5] + [0.0] * 160


def rename_onto_inode(path, ino, text):
    """Writes `text` to a new file renamed over `path`, again and again,
    until the new file has inode number `ino` (freed once the file holding it
    is renamed over). False when the file system never hands it out again."""
    for n in range(400):
        tmp = "%s.w%d" % (path, n)
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)
        if os.stat(path).st_ino == ino:
            return True
    return False


def append_in_place(path, key, vector):
    # Another writer's append: the closing brace replaced by one more entry.
    with open(path, "r+") as f:
        f.seek(os.path.getsize(path) - 1)
        f.write(", %s: %s}" % (json.dumps(key), json.dumps(vector)))


def memory_holder(root):
    bank = LocalEmbedbank(root, embedding_client=UnusedClient())
    return bank, lambda: bank._load_vectors("ag"), lambda key: bank.delete_vector("ag", key)


def code_holder(root):
    store = codeembeds.Codeembeds(root_path=root, embedding_client=UnusedClient())
    return store, lambda: store._load_vectors("ag"), lambda key: store.delete_vectors("ag", [key])


CASES = {
    # One vector replaced by a compaction, then another appended.
    "memory, replaced": (memory_holder, dense, {"m1": 1, "m2": 2}, {"m1": 3, "m2": 2}),
    "code, replaced": (code_holder, dense, {"h1": 1, "h2": 2}, {"h1": 3, "h2": 2}),
    # Two cycles of "delete the oldest, store a new one" by the writer, with
    # vectors ending in zeros, so the last bytes stay the same.
    "code, deleted": (code_holder, zero_tailed, {"h1": 1, "h2": 2, "h3": 3}, {"h3": 3, "h4": 4, "h5": 5}),
}


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_a_rewrite_on_the_holders_inode_number_is_read_whole(tmp_path, case):
    make_holder, vector, first, rewritten = case
    store, load, remove = make_holder(str(tmp_path))
    path = str(store._get_vectors_path("ag"))
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        json.dump({k: vector(s) for k, s in first.items()}, f)
    assert load() == {k: vector(s) for k, s in first.items()}
    loaded = os.stat(path)

    # Another process rewrites the file; the new file has the loaded file's
    # inode number, size and last bytes, and is then appended to.
    text = json.dumps({k: vector(s) for k, s in rewritten.items()})
    assert len(text) == loaded.st_size
    if not rename_onto_inode(path, loaded.st_ino, text):
        pytest.skip("this file system does not hand a freed inode number out again")
    append_in_place(path, "new", vector(9))
    with open(path) as f:
        on_disk = json.load(f)
    assert os.stat(path).st_ino == loaded.st_ino

    assert load() == on_disk
    # The holder's own rewrite (a removal) starts from the file as it is.
    remove("new")
    del on_disk["new"]
    with open(path) as f:
        assert json.load(f) == on_disk
