"""What README.md shows a new user: its Python examples pass the type checkers
against the shipped stubs, and it says what the calls that do less than their
names suggest really do."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from type_checkers import mypy_errors, pyright_errors

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")

# Uses of the native classes' properties and of the demonstration's facade that
# only type-check when they are declared with their own types.
TYPED_USES = '''
from pathlib import Path

from velmora_mcp.zonvik import LocalRecallbase
from velmora_mcp.zonvik.embedbank import LocalEmbedbank
from velmora_mcp.zonvik.localfacade import LocalAPI
from velmora_mcp.zonvik.recallbase import LocalRecallbase as Recallbase
from velmora_mcp.zonvik.sessiondesk import Sessiondesk
from velmora_mcp.zonvik_coding import Codedesk, Codeembeds, Codefinder, Codeingest
from velmora_mcp.zonvik_coding.chunkvault import CodingContextStore

desk = Codedesk("./.zonvik_coding")
store: CodingContextStore = desk.store
index: Codeembeds = desk.embedbank
builder: Codeingest = desk.builder
finder: Codefinder = desk.retriever
db = LocalRecallbase("./.zonvik_data")
agents: Path = db.root_path / "agents"
bank: LocalEmbedbank | None = db.embedbank
held: Recallbase = Sessiondesk("./.zonvik_data").store
api = LocalAPI("./.zonvik_data")
sha: str | None = api.commit("demo-agent", "message")
history: list[dict[str, object]] = api.history("demo-agent", limit=3)
'''


def _sources(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", README, re.S)
    assert len(blocks) >= 2  # the entry points and the folder loop
    files = []
    for i, text in enumerate(blocks + [TYPED_USES]):
        path = tmp_path / ("readme_%d.py" % i)
        path.write_text(text, encoding="utf-8")
        files.append(str(path))
    return files


def test_readme_code_passes_mypy(tmp_path):
    # Strict, as a user may run it on their own code: untyped calls (the facade
    # without annotations) and names the packages do not export explicitly
    # count as errors. Errors inside the package's own modules, which a user's
    # check does not report for an installed package, are left out.
    errors = mypy_errors(["--follow-imports=silent", *_sources(tmp_path)], tmp_path)
    assert not errors, errors


def test_readme_code_passes_pyright(tmp_path):
    errors = pyright_errors(_sources(tmp_path), tmp_path)
    assert not errors, errors


def test_readme_first_example_runs_as_written(tmp_path):
    first = re.findall(r"```python\n(.*?)```", README, re.S)[0]
    # No embedding service: the searches find their hits by keywords.
    env = {k: v for k, v in os.environ.items() if not re.match(r"(REMOTE_EMBEDDING|EMBEDDING_API|VELMORA_API)", k)}
    env["PYTHONPATH"] = str(ROOT / "python")
    run = subprocess.run([sys.executable, "-c", first], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    out = run.stdout.splitlines()
    assert out[0].startswith("{'status': 'stored'") and "'chunks_stored': 1" in out[0], out
    assert "agentrules.py" in out[1] and out[2:] == ["Deploys happen on Friday"], out


@pytest.mark.parametrize("says", [
    # rollback moves a ref only, and needs the full sha the demonstration cuts.
    "moves only the agent's head in the memory history",
    "drop out of `get_history` and `log`",
    "It needs the full sha",
    "`rollback` needs the full sha",
    # Staged memories live in the process that added them.
    "those added by a process that ends before it commits never reach the history",
    "a later update or deletion of the memory does not reach the history",
    # A deleted file stays searchable until the stale scope drops it.
    '`{"status": "error", "message": "File not found: <path>"}` and leaves the file\'s chunks searchable',
    # Ids that share a folder keep a memory history each.
    "The memory history does not share: it keeps each id as given",
    "`commit_state(\"team/alice\", ...)` raises `FileExistsError`",
    # A source size limit that is no number is refused, not replaced.
    "makes every file fail the same way",
    # The loopback service does not stop on its input.
    "it never reads its input",
])
def test_readme_says_what_the_calls_do(says):
    assert says in " ".join(README.split())
