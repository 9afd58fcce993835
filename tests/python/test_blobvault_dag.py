"""The Python surface of Blobvault and MemoryDAG: argument gates, exception
classes, records handed out, and thread safety of staging."""
import os
import threading
import zlib
from pathlib import Path

import pytest

from velmora_mcp.zonvik import blobvault
from velmora_mcp.zonvik.blobvault import Blobvault, MemoryBlob, MemoryDAG, NothingToCommitError


@pytest.fixture
def dag(tmp_path):
    return MemoryDAG(str(tmp_path / ".zonvik"))


def test_module_names():
    for name in ("ObjectType", "MemoryBlob", "TreeEntry", "CognitiveTree", "MemoryCommit",
                 "Blobvault", "MemoryDAG"):
        assert hasattr(blobvault, name)


def test_nothing_to_commit_is_its_own_value_error(dag):
    assert issubclass(NothingToCommitError, ValueError)
    with pytest.raises(NothingToCommitError, match=r"^Nothing to commit \(staging area empty\)$"):
        dag.commit("m")
    # Other misuse is a plain ValueError, which callers catching only the
    # empty-staging case must not swallow.
    dag.set_agent("a/../b")
    dag.add("x")
    with pytest.raises(ValueError, match="^Invalid ref name: a/../b$") as e:
        dag.commit("m")
    assert not isinstance(e.value, NothingToCommitError)
    with pytest.raises(ValueError, match="^No commit to tag$"):
        dag.tag("t", "")


def test_argument_gates(dag, tmp_path):
    cases = [
        (lambda: MemoryDAG(None), "root_path must be str, not NoneType"),
        (lambda: Blobvault(1), "root_path must be str, not int"),
        (lambda: dag.add("x", keywords="k"), "keywords must be list or None, not str"),
        (lambda: dag.add("x", metadata=[]), "metadata must be dict or None, not list"),
        (lambda: dag.add(None), "content must be str, not NoneType"),
        (lambda: dag.add("x", tags=("t",)), "tags must be list or None, not tuple"),
        (lambda: dag.log("2"), "limit must be int, not str"),
        (lambda: dag.commit("m", author=3), "author must be str or None, not int"),
        (lambda: dag.search(None), "query must be str, not NoneType"),
        (lambda: dag.store.write_object([], "a" * 64), "obj_data must be dict, not list"),
        (lambda: dag.set_agent(None), "agent_id must be str, not NoneType"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
            call()
    with pytest.raises(TypeError):
        dag.add("x", importance="high")
    assert dag.index == []


def test_records_and_values_handed_out(dag):
    sha = dag.add("one", importance=1, tags=[], metadata={})
    blob = dag.store.get_blob(sha)
    assert isinstance(blob, MemoryBlob) and blob.sha == sha
    assert blob.importance == 1.0 and type(blob.importance) is float
    assert [b.sha for b in dag.index] == [sha]
    assert dag.index is not dag.index
    head = dag.commit("m")
    assert dag.store.get_commit(head).tree_sha == dag.show(head)["tree"]["sha"]
    assert dag.store.get_tree(head) is None
    assert dag.store.get_blob("nope") is None
    assert dag.current_agent == "default" and dag._current_agent == "default"
    assert dag.log(limit=2.9) == dag.log(limit=True) == dag.log()
    assert dag.log(0) == [] and dag.log(-3) == []
    assert list(dag.status()) == ["staged", "memories", "current_agent", "head"]
    assert dag.store.list_agent_refs() == {"default": head}
    assert os.path.isabs(dag.store.root_path)
    for content in ("two", "three", "four"):
        dag.add(content)
    dag.commit("more")
    assert len(dag.search("", limit=2.9)) == 2
    assert len(dag.search("", limit=-1.5)) == 3


def test_corrupt_object_raises_zlib_error(dag):
    sha = dag.add("x")
    with open(dag.store._object_path(sha), "wb") as f:
        f.write(b"garbage")
    with pytest.raises(zlib.error):
        dag.store.get_blob(sha)


def test_concurrent_adds_from_threads_lose_nothing(dag):
    per_thread, threads = 50, 8
    barrier = threading.Barrier(threads)

    def work(t):
        barrier.wait()
        for i in range(per_thread):
            dag.add(f"{t}-{i}")

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    assert len(dag.index) == per_thread * threads
    dag.commit("all")
    assert dag.export_state()["memory_count"] == per_thread * threads



def _python_folder_error(folder):
    """What creating `folder` with its parents raises in Python itself."""
    try:
        Path(folder).mkdir(parents=True, exist_ok=True)
    except OSError as e:
        return type(e), str(e)
    raise AssertionError("no error")


@pytest.mark.parametrize("nested", ["team/alpha", "team/alpha/beta"])
def test_a_ref_below_an_existing_ref_fails_as_python_folder_creation(dag, tmp_path, nested):
    dag.add("x")
    head = dag.commit("m")
    refs = os.path.join(dag.store.root_path, "refs")
    for make, family in ((dag.branch, "heads"), (dag.tag, "tags")):
        make("team")
        # The same folders, made by Python in a copy of the situation.
        mirror = tmp_path / "mirror" / family
        mirror.mkdir(parents=True)
        (mirror / "team").write_text(head)
        kind, text = _python_folder_error(str(mirror / os.path.dirname(nested)))
        with pytest.raises(OSError) as e:
            make(nested)
        assert type(e.value) is kind
        assert str(e.value) == text.replace(str(mirror), os.path.join(refs, family))
        with open(os.path.join(refs, family, "team"), encoding="utf-8") as f:
            assert f.read() == head
