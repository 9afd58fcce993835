"""The embedding cache's index against the file system: a file rewritten
within one tick of a coarse clock, and the order in which the cache file and
an index naming it reach the disk."""
import json
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

from coarse_fs import coarse_dir  # noqa: F401 (a fixture)
from velmora_mcp.zonvik import embedding as emb

NUMBERS = [0.125, 0.375, 0.625, 0.875]


def _values(n):
    # Lists of one byte length each, so every place an index names in a
    # reordered file holds some other entry's value whole.
    return [[NUMBERS[i % 4], NUMBERS[i // 4 % 4], NUMBERS[i // 16 % 4]] for i in range(n)]


def _write_without_index(path, keys, values, order):
    # As a writer that leaves no index does: an older release's save, a
    # crash between the file's rename and the index's, a copy.
    tmp = str(path) + ".tmp"
    with open(tmp, "w") as f:
        json.dump({keys[i]: values[i] for i in order}, f)
    os.rename(tmp, path)


def _stamp(st):
    return [st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_mode]


def test_a_cache_file_rewritten_within_one_second_keeps_each_texts_vector(coarse_dir, embed_service, capsys):
    cache = coarse_dir / "cache"
    cache.mkdir()
    path, index = cache / "embedding_cache.json", cache / "embedding_cache.index"
    texts = ["text %d" % i for i in range(40)]
    keys = [emb.RemoteEmbeddingClient(api_url=embed_service.rest_url)._get_cache_key(t) for t in texts]
    values = _values(len(texts))
    met = wrong = rounds = 0
    while met < 6 and rounds < 40:
        rounds += 1
        time.sleep(1.02 - time.time() % 1)  # all of a round within one second
        _write_without_index(path, keys, values, range(40))
        emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(cache))  # leaves its index
        named = [int(x) for x in index.read_text().split("\n", 1)[0].split()[:6]]
        # Rewritten with the entries in another order until the file is back
        # on the inode number the index names, within the same second.
        for turn in range(1, 12):
            _write_without_index(path, keys, values, [(i + turn) % 40 for i in range(40)])
            if _stamp(os.stat(path)) == named:
                break
        if _stamp(os.stat(path)) != named:
            continue
        met += 1
        reader = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(cache))
        wrong += sum(reader.embed(t).tolist() != values[i] for i, t in enumerate(texts))
    with capsys.disabled():
        print("\nstamp met in %d of %d rounds, %d wrong vectors" % (met, rounds, wrong))
    assert met >= 6
    assert wrong == 0
    assert embed_service.requests() == []


def test_the_cache_file_is_on_the_disk_before_an_index_names_it(tmp_path, embed_service):
    # Whatever the durability setting: a power cut may take back bytes the
    # file system had not flushed, and an index in place that names them
    # would place values where the file holds zeros or nothing.
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    script = (
        "import sys\n"
        "from velmora_mcp.zonvik import embedding as emb\n"
        "c = emb.RemoteEmbeddingClient(api_url=sys.argv[1], cache_path=sys.argv[2])\n"
        "for i in range(250):\n"  # a whole file at the 100th, an append at the 200th, then a save
        "    c.embed('text %d' % i)\n"
        "c.save_cache()\n")
    trace = tmp_path / "trace"
    env = dict(os.environ, VELMORA_DURABLE_WRITES="0")
    run = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "signal=none", "-e",
                          "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", str(trace),
                          sys.executable, "-c", script, embed_service.rest_url, str(tmp_path / "cache")],
                         env=env, capture_output=True, text=True, timeout=120)
    if run.returncode != 0 and "ptrace" in run.stderr:
        pytest.skip("strace cannot trace here: " + run.stderr.strip())
    assert run.returncode == 0, run.stderr
    flushed = False
    indexes = 0
    for line in trace.read_text().splitlines():
        if re.search(r"\bf(data)?sync\(\d+<[^>]*/embedding_cache\.json>", line):
            flushed = True
        elif re.search(r"\brename", line) and re.search(r'"[^"]*/embedding_cache\.json"', line):
            flushed = False  # a new file in place, not flushed yet
        elif re.search(r"\brename", line) and re.search(r'"[^"]*/embedding_cache\.index"', line):
            indexes += 1
            assert flushed, "an index was put in place naming a cache file not flushed:\n" + line
    assert indexes == 3
