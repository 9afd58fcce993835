"""Values no caller should send: nested past any sane depth, self-holding, or
carrying a NUL. Each must raise the Python error Python itself would raise,
never crash the interpreter. The deep-nesting table runs in a child
interpreter so that a crash shows up as a failed case, not a lost run."""
import json
import subprocess
import sys

import pytest

DEPTH = 40000

# Each case builds VALUE (a hostile value) and passes it through one binding
# that takes JSON-like values. Names are "<binding>/<shape>".
CALLS = {
    "dag.add": "MemoryDAG(ROOT + '/dag').add('x', metadata={'m': VALUE})",
    "blob.sha": "MemoryBlob('x', metadata={'m': VALUE}).sha",
    "canonical_text": "blobvault._n.canonical_text(VALUE)",
    "desk.index_file": "desk().index_file('a', 'f.py', [{'name': 'n', 'content': 'x', 'keywords': VALUE}])",
    "desk.dependency_graph": "desk().dependency_graph('a', [VALUE])",
    "desk.search_codebase": "desk().search_codebase('a', 'q', file_paths=[VALUE])",
    "ingest.process_file_chunks": "desk().builder.process_file_chunks('a', 'f.py', [VALUE], 'python')",
    "tree_builder.build": "ContextTreeBuilder().build([VALUE], 'f.py')",
    "embeds.add_vector_raw": "desk().embedbank.add_vector_raw('a', 'h', [VALUE])",
    "recallbase.add_memory": "LocalRecallbase(ROOT + '/rb', False).add_memory('a', 'x', metadata={'m': VALUE})",
    "recallbase.import_memories": "LocalRecallbase(ROOT + '/rb', False).import_memories('a', {'memories': [VALUE]})",
    "folderview.write_file": "LocalFolderview(LocalRecallbase(ROOT + '/rb', False)).write_file("
                             "'a', '/memories/x.md', 'text', metadata={'m': VALUE})",
    "sessiondesk.import_memories": "Sessiondesk(ROOT + '/sd').import_memories('a', {'memories': [VALUE]})",
}
SHAPES = {
    "list": "v = []\nfor _ in range(DEPTH): v = [v]",
    "dict": "v = {}\nfor _ in range(DEPTH): v = {'k': v}",
    "mixed": "v = []\nfor i in range(DEPTH): v = [v] if i % 2 else {'k': v, 'n': 1}",
    "tuple": "v = ()\nfor _ in range(DEPTH): v = (v,)",
}

CHILD = r'''
import json, os, sys
from velmora_mcp.zonvik import LocalFolderview, LocalRecallbase, MemoryDAG, MemoryBlob, Sessiondesk
from velmora_mcp.zonvik import blobvault
from velmora_mcp.zonvik_coding import Codedesk, ContextTreeBuilder
ROOT, DEPTH = sys.argv[1], int(sys.argv[2])
_desk = []
def desk():
    if not _desk: _desk.append(Codedesk(ROOT + "/code"))
    return _desk[0]
cases = json.loads(sys.stdin.read())
for name, (shape, call) in cases.items():
    ns = {"DEPTH": DEPTH}
    exec(shape, ns)
    env = dict(globals(), VALUE=ns["v"])
    try:
        eval(call, env)
        out = ["ok", ""]
    except BaseException as e:
        out = [type(e).__name__, str(e)]
    print(json.dumps({name: out}), flush=True)
'''


def run_child(tmp_path, cases, depth=DEPTH):
    env = {"PYTHONPATH": ":".join(sys.path), "REMOTE_EMBEDDING_URL": "http://127.0.0.1:9/embed"}
    proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), str(depth)], input=json.dumps(cases),
                          capture_output=True, text=True, timeout=120, env=env)
    results = {}
    for line in proc.stdout.splitlines():
        results.update(json.loads(line))
    return proc, results


def test_deep_nesting_raises_recursion_error_everywhere(tmp_path):
    cases = {"%s/%s" % (c, s): (SHAPES[s], CALLS[c]) for c in CALLS for s in SHAPES}
    proc, results = run_child(tmp_path, cases)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert set(results) == set(cases)
    wrong = {k: v for k, v in results.items()
             if v != ["RecursionError", "maximum recursion depth exceeded while encoding a JSON object"]}
    assert wrong == {}


def test_values_just_inside_the_limit_still_work(tmp_path):
    # The limit is far above Python's own; the core copes with what passes it.
    cases = {"%s/%s" % (c, s): (SHAPES[s], CALLS[c])
             for c in ("blob.sha", "dag.add", "desk.index_file") for s in ("list", "dict")}
    proc, results = run_child(tmp_path, cases, depth=9990)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert results["blob.sha/list"][0] == "ok" and results["dag.add/dict"][0] == "ok"
    assert results["desk.index_file/list"][0] == "TypeError"  # keywords of lists are unhashable


def test_self_holding_values():
    from velmora_mcp.zonvik_coding.flowtree import _search_bst_dict, retrieve_path
    from velmora_mcp._native import _selftest as st

    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        st.roundtrip(loop)
    # Walks over a caller's nodes end even when a node holds itself.
    node = {"key": "m", "value": []}
    node["left"] = node["right"] = node
    with pytest.raises(RecursionError):
        _search_bst_dict(node, "z")
    tree = {"id": "a", "type": "t", "content": "c", "line": 1}
    tree["children"] = [tree]
    with pytest.raises(RecursionError):
        retrieve_path(tree, {"key": "q", "value": ["zz"]}, "q")


def test_too_deep_stored_document_is_a_recursion_error():
    from velmora_mcp._native import _selftest as st

    with pytest.raises(RecursionError, match="maximum recursion depth exceeded while decoding"):
        st.loads("[" * 20000 + "]" * 20000)


@pytest.mark.parametrize("kind, cls", [("value", ValueError), ("type", TypeError), ("runtime", RuntimeError), ("recursion", RecursionError),
                                       ("key", KeyError), ("os", OSError)])
def test_messages_keep_text_after_a_nul(kind, cls):
    from velmora_mcp._native import _selftest as st

    with pytest.raises(cls) as err:
        st.raise_error(kind, "name: n\x00tail")
    text = {"key": err.value.args[0], "os": getattr(err.value, "filename", None)}.get(kind, str(err.value))
    assert text.endswith("n\x00tail")


def test_ref_name_with_nul_is_quoted_whole(tmp_path):
    from velmora_mcp.zonvik import Blobvault, MemoryDAG

    for call in (lambda: Blobvault(str(tmp_path / "bv")).get_branch("n\x00"),
                 lambda: MemoryDAG(str(tmp_path / "dag")).checkout_branch("n\x00")):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == "Invalid ref name: n\x00"
