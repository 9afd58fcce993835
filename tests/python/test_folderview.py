"""The folder view over a Python store object: enums and records, the
permission table, listings and file round trips through the adapter."""
import dataclasses
import re

import pytest

import fake_recallbase
from velmora_mcp.zonvik import folderview as fv
from velmora_mcp.zonvik.folderview import (
    FOLDER_PERMISSIONS, AccessLevel, FileNode, FolderPermissions, FolderType, LocalFolderview)

ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


@pytest.fixture
def store():
    return fake_recallbase.FakeRecallbase()


@pytest.fixture
def view(store):
    return LocalFolderview(store)


def test_enums_are_not_their_texts():
    assert [m.value for m in FolderType] == [
        "context/episodic", "context/semantic", "context/procedural", "context/working", "documents/knowledge",
        "documents/references", "checkpoints/snapshots", "checkpoints/sessions", "logs/activity", "logs/errors"]
    assert FolderType.EPISODIC != "context/episodic"
    assert AccessLevel.READ != "read" and AccessLevel("append") is AccessLevel.APPEND
    assert [m.value for m in AccessLevel] == ["read", "write", "append", "delete", "full", "none"]


def test_records_are_dataclasses():
    for cls in (FileNode, fv.FileContent, fv.FolderStats, FolderPermissions):
        assert dataclasses.is_dataclass(cls)
    node = FileNode("n", "/a/b/", "file")
    assert ISO.match(node.last_modified)
    assert node.to_dict() == {"name": "n", "path": "a/b", "type": "file", "size": 0,
                              "last_modified": node.last_modified, "content_type": "file", "id": None}
    assert FolderPermissions() == FolderPermissions(True, False, False, True, True, False)
    assert [f.name for f in dataclasses.fields(fv.FolderStats)] == [
        "agent_id", "context", "documents", "checkpoints", "logs", "total_memories", "total_documents"]


def test_permission_table_and_check(view):
    assert list(FOLDER_PERMISSIONS) == list(FolderType)
    assert FOLDER_PERMISSIONS[FolderType.KNOWLEDGE] == FolderPermissions(True, True, True, True, False, False)
    for folder, perms in FOLDER_PERMISSIONS.items():
        for actor in ("user", "agent"):
            for action in ("read", "write", "delete"):
                assert view.check_permission(folder, actor, action) is getattr(perms, actor + "_" + action)
            assert view.check_permission(folder, actor, "append") is False
            assert view.check_permission(folder, actor, "full") is False
            assert view.check_permission(folder.value, actor, "read") is False
        assert view.check_permission(folder, "User", "read") is False
        assert view.check_permission(folder, "system", "read") is False
    with pytest.raises(TypeError, match="actor must be str, not int"):
        view.check_permission(FolderType.EPISODIC, 1, "read")


def test_listing_through_a_python_store(view, store):
    assert view.store is store
    root = view.list_dir("a")
    assert [n["name"] for n in root] == ["context", "documents", "checkpoints", "logs", "agents"]
    assert all(ISO.match(n["last_modified"]) for n in root)
    store.data["a"] = {k: [] for k in store.KINDS}
    store.data["a"]["memories"] = [
        {"id": "3f2a9c1e-aaaa", "content": "likes tea", "memory_type": "episodic",
         "created_at": "2025-03-07T14:05:09.123456"},
    ]
    nodes = view.list_dir("a", "context/episodic")
    assert nodes == [{"name": "2025-03-07T14-05-09_3f2a9c1e.json",
                      "path": "context/episodic/2025-03-07T14-05-09_3f2a9c1e.json", "type": "file", "size": 9,
                      "last_modified": "2025-03-07T14:05:09.123456", "content_type": "json",
                      "id": "3f2a9c1e-aaaa"}]
    # The filter goes by position, the limit by name.
    assert store.calls == ["list_memories"]
    assert [n["path"] for n in view.list_dir("zz", "agents")] == ["agents/a"]
    assert view._create_node("d", True, "/x/")["path"] == "x"


def test_file_round_trip_through_a_python_store(view, store):
    mid = view.write_file("a", "context/semantic", "prefers tea", {"src": "chat"})
    name = view.list_dir("a", "context/semantic")[0]["name"]
    content = view.read_file("a", "context/other/" + name)
    assert list(content) == ["content", "metadata", "type"]
    assert content["metadata"] == {"src": "chat"}
    assert '"id": "%s"' % mid in content["content"]
    doc = view.write_file("a", "documents/knowledge/notes.md", "# Notes")
    assert view.read_file("a", "documents/knowledge/notes.md") == {
        "content": "# Notes", "metadata": {}, "type": "markdown"}
    assert view.delete_file("a", "documents/knowledge/notes.md") is True
    assert store.get_document_by_id("a", doc) is None
    assert view.delete_file("a", "context/semantic/" + name, actor="agent") is False
    assert view.delete_file("a", "context/semantic/" + name) is True
    assert view.write_file("a", "documents/knowledge", "x", actor="agent") is None
    with pytest.raises(TypeError, match="metadata must be dict or None, not list"):
        view.write_file("a", "context/semantic", "x", [])
    with pytest.raises(TypeError, match="virtual_path must be str, not NoneType"):
        view.read_file("a", None)


def test_store_errors_pass_unchanged(view, store):
    boom = ValueError("broken record file")

    def fail(*args, **kwargs):
        raise boom

    store.list_memories = fail
    with pytest.raises(ValueError) as info:
        view.list_dir("a", "context/episodic")
    assert info.value is boom

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    store.count_memories = interrupt
    with pytest.raises(KeyboardInterrupt):
        view.get_stats("a")
