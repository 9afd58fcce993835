"""Environment settings a new user meets: a value the system cannot use is
refused with the variable named, and nothing is stored; a good value works.
Each row runs in a child process, as a user's program starts: the settings
are read once, at first use."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parents[2]

# A memory store, one memory, then one file indexed; answers what happened
# as one JSON line: the first error raised (type and message) or "stored".
CHILD = r"""
import json, sys
from velmora_mcp import agentrules
from velmora_mcp.zonvik import LocalRecallbase
from velmora_mcp.zonvik_coding import Codedesk

root = sys.argv[1]
try:
    LocalRecallbase(root + "/memory").add_memory("a", "deploys happen on friday")
    answer = Codedesk(root + "/code").index_file("a", agentrules.__file__)
    print(json.dumps({"stored": answer["status"]}))
except Exception as error:
    print(json.dumps({"raised": type(error).__name__, "message": str(error)}))
"""

DIMENSION_REFUSED = "REMOTE_EMBEDDING_DIMENSION must be a whole number from 1 to 65536, not {!r}"
DURABLE_REFUSED = "VELMORA_DURABLE_WRITES must be 1 (every write durable) or 0 (none), or unset, not {!r}"

CASES = [
    # (variable, value, refusal message or None for a value that works)
    ("REMOTE_EMBEDDING_DIMENSION", "abc", DIMENSION_REFUSED),
    ("REMOTE_EMBEDDING_DIMENSION", "0", DIMENSION_REFUSED),
    ("REMOTE_EMBEDDING_DIMENSION", "-1", DIMENSION_REFUSED),
    ("REMOTE_EMBEDDING_DIMENSION", "2000000000", DIMENSION_REFUSED),
    ("REMOTE_EMBEDDING_DIMENSION", "99999999999999999999", DIMENSION_REFUSED),
    ("REMOTE_EMBEDDING_DIMENSION", "384", None),
    ("REMOTE_EMBEDDING_DIMENSION", " 1_024 ", None),
    ("VELMORA_DURABLE_WRITES", "true", DURABLE_REFUSED),
    ("VELMORA_DURABLE_WRITES", "yes", DURABLE_REFUSED),
    ("VELMORA_DURABLE_WRITES", "false", DURABLE_REFUSED),
    ("VELMORA_DURABLE_WRITES", "2", DURABLE_REFUSED),
    ("VELMORA_DURABLE_WRITES", " 1", DURABLE_REFUSED),
    ("VELMORA_DURABLE_WRITES", "1", None),
    ("VELMORA_DURABLE_WRITES", "0", None),
    ("VELMORA_DURABLE_WRITES", "", None),
]


def run_child(tmp_path, variable, value, embed_url):
    env = dict(os.environ, PYTHONPATH=str(HERE / "python"), REMOTE_EMBEDDING_URL=embed_url)
    for name in ("REMOTE_EMBEDDING_DIMENSION", "VELMORA_DURABLE_WRITES"):
        env.pop(name, None)
    env[variable] = value
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("variable,value,refused", CASES, ids=[f"{v}={x!r}" for v, x, _ in CASES])
def test_a_setting_is_refused_with_its_name_or_works(tmp_path, embed_service, variable, value, refused):
    got = run_child(tmp_path, variable, value, embed_service.rest_url)
    if refused is None:
        assert got == {"stored": "stored"}
        return
    assert got == {"raised": "ValueError", "message": refused.format(value)}
    # Nothing of the memory or of the indexed file reached the disk.
    stored = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert not [p for p in stored if "/agents/" in p or p.startswith("code/")], stored
