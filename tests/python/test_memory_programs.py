"""The demonstration, the vector storage diagnostic and the search diagnostic,
each run as a program in a fresh working folder against the loopback
embedding service, compared with golden texts in which only ids, timestamps
and the working folder are masked.

Set VM_UPDATE_GOLDEN=1 to rewrite the golden texts from a run (then review
the diff).
"""
import importlib.util
import json
import os
import pathlib
import re
import socket

import pytest

from programs import PYTHON_DIR, run_module, run_python

GOLDEN = pathlib.Path(__file__).resolve().parents[1] / "data" / "programs"



def _needs(*modules):
    missing = [m for m in modules if importlib.util.find_spec("velmora_mcp.zonvik." + m) is None]
    return pytest.mark.skipif(bool(missing), reason="not built yet: " + ", ".join(missing))


needs_store = _needs("recallbase")
needs_vectors = _needs("recallbase", "embedbank", "blendseek")
needs_desk = _needs("recallbase", "embedbank", "blendseek", "sessiondesk")

EMBEDDING_VARIABLES = ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "VELMORA_API_URL", "EMBEDDING_API_KEY",
                       "VELMORA_API_KEY", "HF_TOKEN", "REMOTE_EMBEDDING_DIMENSION")

_MASKS = [
    (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>"),
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?"), "<time>"),
    # Id and sha prefixes where the programs print them.
    (re.compile(r"(Session started: |Committed: |Second commit: |Added: |      - )[0-9a-f]{8}\b"), r"\1<id>"),
    (re.compile(r"'[0-9a-f]{8}'"), "'<id>'"),
]


def mask(text, cwd):
    text = text.replace(str(cwd), "<cwd>")
    for pattern, replacement in _MASKS:
        text = pattern.sub(replacement, text)
    return text


def assert_golden(name, text):
    path = GOLDEN / name
    if os.environ.get("VM_UPDATE_GOLDEN"):
        path.write_text(text, encoding="utf-8")
    assert text == path.read_text(encoding="utf-8")


def service_env(url):
    env = {name: "" for name in EMBEDDING_VARIABLES}
    env["REMOTE_EMBEDDING_URL"] = url
    return env


@pytest.fixture
def loopback_env(embed_service):
    return service_env(embed_service.gradio_url)


def closed_port_url():
    # A loopback port that was just free: connections to it are refused.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "https://127.0.0.1:%d/gradio_api/call/embed_dense" % port


@needs_desk
def test_demonstration_twice(tmp_path, loopback_env):
    first = run_module("velmora_mcp.zonvik.example", tmp_path, env=loopback_env)
    assert first.returncode == 0, first.stderr
    out = mask(first.stdout, tmp_path)
    assert_golden("example_first.txt", out)
    # The lines fixed by the program's own rules, whatever the facade does.
    for line in ["   'My birthday is March 15th...' -> 1 facts extracted",
                 "   'I love coffee in the morning...' -> 1 facts extracted",
                 "   'Just a random comment about th...' -> 0 facts extracted",
                 "      - Orlen prefers Python over JavaScript for backend development... (score: 2.70)",
                 "Data stored in: <cwd>/.zonvik_example"]:
        assert line in out.splitlines()

    # The export file is Python's own JSON text of what the facade exports.
    exported = run_python(["-c", "import json, sys; sys.path.insert(0, sys.argv[1]);"
                           "from zonvik.localfacade import LocalAPI;"
                           "print(json.dumps(LocalAPI('./.zonvik_example').export_memories('demo-agent'), indent=2))",
                           str(PYTHON_DIR / "velmora_mcp")],
                          tmp_path, env=loopback_env)
    assert exported.returncode == 0, exported.stderr
    # The file is Python's JSON text of the bundle (two-space indent, ASCII
    # escapes, no final newline); the memories are those the store exports.
    # The time and the checkpoints differ: the session ended after the export.
    written = (tmp_path / ".zonvik_example" / "export.json").read_text(encoding="ascii")
    bundle, again = json.loads(written), json.loads(exported.stdout)
    assert json.dumps(bundle, indent=2) == written
    assert list(bundle) == list(again) and bundle["memories"] == again["memories"]

    # A second run works on top of the first one's data.
    second = run_module("velmora_mcp.zonvik.example", tmp_path, env=loopback_env)
    assert second.returncode == 0, second.stderr
    assert_golden("example_second.txt", mask(second.stdout, tmp_path))


@needs_desk
def test_demonstration_without_embedding_service(tmp_path):
    out = run_module("velmora_mcp.zonvik.example", tmp_path, env=service_env(closed_port_url()), timeout=60)
    assert out.returncode == 0, out.stderr
    assert "Demo Complete!" in out.stdout
    assert "[Embedding] " in out.stderr


@needs_store
@pytest.mark.parametrize("answer,removed", [
    ("y\n", True), (" Y \n", True), ("yes\n", False), ("n\n", False), ("\n", False)])
def test_vector_diagnostic_cleanup_answer(tmp_path, loopback_env, answer, removed):
    out = run_module("velmora_mcp.zonvik.embedprobe", tmp_path, env=loopback_env, stdin=answer)
    assert out.returncode == 0, out.stderr
    assert not (tmp_path / ".zonvik_test_data").exists() if removed else (tmp_path / ".zonvik_test_data").is_dir()
    assert out.stdout.endswith("Clean up test data? (y/n): " + ("\n✓ Test data cleaned up\n" if removed else ""))


@needs_vectors
def test_vector_diagnostic_golden(tmp_path, loopback_env):
    out = run_module("velmora_mcp.zonvik.embedprobe", tmp_path, env=loopback_env, stdin="n\n")
    assert out.returncode == 0, out.stderr
    assert "Traceback" not in out.stderr
    assert_golden("embedprobe.txt", mask(out.stdout, tmp_path))


@needs_store
def test_vector_diagnostic_end_of_input_keeps_data(tmp_path, loopback_env):
    out = run_module("velmora_mcp.zonvik.embedprobe", tmp_path, env=loopback_env, stdin="")
    assert out.returncode != 0 and "EOFError" in out.stderr
    assert (tmp_path / ".zonvik_test_data").is_dir()


@needs_store
def test_vector_diagnostic_loaded_not_run(tmp_path):
    out = run_python(["-c", "import sys, velmora_mcp.zonvik.embedprobe as p;"
                      "assert sys.path[0] == str(p.zonvik_path.parent);"
                      "import velmora_mcp.zonvik as z; assert p.LocalRecallbase is z.LocalRecallbase"], tmp_path)
    assert (out.returncode, out.stdout) == (0, ""), out.stderr
    assert list(tmp_path.iterdir()) == []


@needs_store
def test_vector_diagnostic_as_main_loads_the_core_once(tmp_path, loopback_env):
    # What `python -m` does, followed by a look at what got loaded.
    code = ("import runpy, sys\n"
            "try:\n"
            "    runpy.run_module('velmora_mcp.zonvik.embedprobe', run_name='__main__', alter_sys=True)\n"
            "finally:\n"
            "    print('native:', sorted(m for m in sys.modules if m.rsplit('.', 1)[-1] == '_native'),"
            " sys.modules['zonvik'] is sys.modules['velmora_mcp.zonvik'], file=sys.stderr)\n")
    out = run_python(["-c", code], tmp_path, env=loopback_env, stdin="n\n")
    assert out.returncode == 0, out.stderr
    assert "native: ['velmora_mcp._native'] True" in out.stderr.splitlines()
    assert "All tests completed!" in out.stdout


@needs_desk
def test_search_diagnostic_twice(tmp_path, loopback_env):
    runs = [run_module("velmora_mcp.zonvik.queryprobe", tmp_path, env=loopback_env) for _ in range(2)]
    for out in runs:
        assert out.returncode == 0, out.stderr
        assert not (tmp_path / ".zonvik_search_test").exists()
    # The second run sees nothing of the first.
    assert runs[0].stdout == runs[1].stdout
    assert_golden("queryprobe.txt", mask(runs[0].stdout, tmp_path))
