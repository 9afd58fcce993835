"""Embedding clients in several processes on one cache folder, as a tool
server and a command-line program run side by side: each keeps the others'
entries when it saves."""
import json
import os
import subprocess
import sys

CHILD = """
import sys
from velmora_mcp.zonvik import embedding
client = embedding.RemoteEmbeddingClient(api_url=sys.argv[1], cache_path=sys.argv[2], timeout=5)
for i in range(150):  # a flush at every hundredth entry, then the final save
    client.embed(sys.argv[3] + str(i))
client.save_cache()
"""


def test_processes_sharing_a_cache_folder_keep_each_others_entries(embed_service, tmp_path):
    cache_dir = tmp_path / "cache"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    children = [subprocess.Popen([sys.executable, "-c", CHILD, embed_service.rest_url, str(cache_dir), f"p{k}-"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for k in range(4)]
    for child in children:
        _, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        assert "Failed" not in err, err
    cached = json.loads((cache_dir / "embedding_cache.json").read_text(encoding="utf-8"))
    assert len(cached) == 4 * 150
    assert sorted(os.listdir(cache_dir)) == ["embedding_cache.json"]
