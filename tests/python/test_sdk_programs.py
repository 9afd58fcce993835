"""The protocol SDK type scan and import check, run as programs against a
small fake SDK and against the real one installed from PyPI."""
import importlib.util
import re
import textwrap

import pytest

from programs import run_module, run_python, write_tree

MESSAGE_TYPES = "class UserMessage: pass\nclass SystemMessage: pass\n"

# A fake SDK: a subpackage, modules failing at load with an ImportError and
# with another error, "Message" at the start, middle and end of names, a
# lower-case "message", a module without matches, and an imported name.
FAKE_SDK = {
    "mcp/__init__.py": "",
    "mcp/types.py": textwrap.dedent("""\
        class MessageHeader: pass
        class ServerMessageBody: pass
        class UserMessage: pass
        message_count = 0
        Other = 1
        """),
    "mcp/broken_import.py": "raise ImportError('helper library missing')\n",
    "mcp/broken_value.py": "raise ValueError('bad configuration')\n",
    "mcp/plain.py": "x = 1\n",
    "mcp/server/__init__.py": "",
    "mcp/server/session.py": "from mcp.types import UserMessage\nclass SessionMessages: pass\n",
}

FAKE_SCAN = """\
mcp.broken_import
  Error importing mcp.broken_import: helper library missing
mcp.broken_value
  Error importing mcp.broken_value: bad configuration
mcp.plain
mcp.server
mcp.server.session
  Found SessionMessages in mcp.server.session
  Found UserMessage in mcp.server.session
mcp.types
  Found MessageHeader in mcp.types
  Found ServerMessageBody in mcp.types
  Found UserMessage in mcp.types
"""


@pytest.mark.parametrize("how", [["-m", "velmora_mcp.zonvik.typescan"],
                                 ["-c", "import velmora_mcp.zonvik.typescan"]],
                         ids=["main", "imported"])
def test_typescan_of_fake_sdk(tmp_path, how):
    sdk = write_tree(tmp_path / "sdk", FAKE_SDK)
    work = tmp_path / "work"
    work.mkdir()
    out = run_python(how, work, path=[sdk], isolated=True)
    assert (out.returncode, out.stdout, out.stderr) == (0, FAKE_SCAN, "")
    assert list(work.iterdir()) == []


def test_typescan_stops_on_an_exit_request(tmp_path):
    sdk = write_tree(tmp_path / "sdk", {**FAKE_SDK, "mcp/aaa_exit.py": "raise SystemExit(3)\n"})
    out = run_module("velmora_mcp.zonvik.typescan", tmp_path, path=[sdk], isolated=True)
    assert (out.returncode, out.stdout) == (3, "mcp.aaa_exit\n")


def test_typescan_needs_the_types_module(tmp_path):
    sdk = write_tree(tmp_path / "sdk", {"mcp/__init__.py": ""})
    out = run_module("velmora_mcp.zonvik.typescan", tmp_path, path=[sdk], isolated=True)
    assert out.returncode != 0 and out.stdout == ""
    assert "No module named 'mcp.types'" in out.stderr


def _fake(files):
    return {"mcp/__init__.py": "", "mcp/server/__init__.py": "", **files}


FASTMCP_FULL = "class FastMCP: pass\nclass Context: pass\n"

LOADCHECK_CASES = [
    ("absent", {}, "Import failed: No module named 'mcp'\n"),
    ("complete", _fake({"mcp/server/fastmcp.py": FASTMCP_FULL, "mcp/types.py": MESSAGE_TYPES}),
     "Imports successful\n"),
    # The types module would fail loudly if it were loaded after the miss.
    ("no Context", _fake({"mcp/server/fastmcp.py": "class FastMCP: pass\n",
                          "mcp/types.py": "raise RuntimeError('must not load')\n"}),
     "Import failed: cannot import name 'Context' from 'mcp.server.fastmcp' ({sdk}/mcp/server/fastmcp.py)\n"),
    ("no fastmcp", _fake({"mcp/types.py": MESSAGE_TYPES}),
     "Import failed: No module named 'mcp.server.fastmcp'\n"),
    ("no SystemMessage", _fake({"mcp/server/fastmcp.py": FASTMCP_FULL,
                                "mcp/types.py": "class UserMessage: pass\n"}),
     "Import failed: cannot import name 'SystemMessage' from 'mcp.types' ({sdk}/mcp/types.py)\n"),
]


@pytest.mark.parametrize("files,expected", [c[1:] for c in LOADCHECK_CASES],
                         ids=[c[0] for c in LOADCHECK_CASES])
def test_loadcheck_of_fake_sdk(tmp_path, files, expected):
    sdk = write_tree(tmp_path / "sdk", files)
    out = run_module("velmora_mcp.zonvik.loadcheck", tmp_path, path=[sdk], isolated=True)
    assert (out.returncode, out.stdout, out.stderr) == (0, expected.format(sdk=sdk), "")


def test_loadcheck_lets_other_errors_through(tmp_path):
    sdk = write_tree(tmp_path / "sdk", _fake({"mcp/server/fastmcp.py": "raise ValueError('broken server')\n"}))
    out = run_module("velmora_mcp.zonvik.loadcheck", tmp_path, path=[sdk], isolated=True)
    assert out.returncode != 0 and out.stdout == ""
    assert "ValueError: broken server" in out.stderr


real_sdk = pytest.mark.skipif(importlib.util.find_spec("mcp") is None,
                              reason="the protocol SDK (requirements-dev.txt) is not installed")


@real_sdk
def test_loadcheck_of_real_sdk(tmp_path):
    # The 1.x SDK has the server class and its context, but its types module
    # has no UserMessage.
    types_file = importlib.util.find_spec("mcp.types").origin
    out = run_module("velmora_mcp.zonvik.loadcheck", tmp_path)
    assert (out.returncode, out.stdout) == (
        0, "Import failed: cannot import name 'UserMessage' from 'mcp.types' (%s)\n" % types_file)
    assert list(tmp_path.iterdir()) == []


@real_sdk
def test_typescan_of_real_sdk(tmp_path):
    out = run_module("velmora_mcp.zonvik.typescan", tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    modules = [line for line in lines if not line.startswith("  ")]
    assert all(m.startswith("mcp.") for m in modules) and len(set(modules)) == len(modules)
    assert {"mcp.types", "mcp.server.fastmcp", "mcp.client.session"} <= set(modules)
    found = [re.fullmatch(r"  Found (.+) in (mcp\.\S+)", line) for line in lines if line.startswith("  Found ")]
    assert found and all(f and "Message" in f[1] and f[2] in modules for f in found)
    at = lines.index("mcp.types")
    assert "  Found JSONRPCMessage in mcp.types" in lines[at:]
    assert list(tmp_path.iterdir()) == []
