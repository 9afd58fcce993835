"""The build turns warnings into errors in the project's own sources only."""
import json
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMANDS = ROOT / "build" / "dev" / "compile_commands.json"


@pytest.mark.skipif(not COMMANDS.is_file(), reason="no configured build tree")
def test_werror_on_own_sources_only():
    entries = json.loads(COMMANDS.read_text())
    folders = [ROOT / f for f in ("src", "python/bindings", "tests/cpp", "bench")]
    own = [e for e in entries if any(pathlib.Path(e["file"]).resolve().is_relative_to(f) for f in folders)]
    others = [e for e in entries if e not in own]
    for folder in folders:
        assert any(pathlib.Path(e["file"]).resolve().is_relative_to(folder) for e in own), folder
    assert all("-Werror" in e["command"].split() for e in own)
    # nanobind's own library, built from its sources by nanobind_add_module.
    assert others and not any("-Werror" in e["command"].split() for e in others)
