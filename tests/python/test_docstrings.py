"""Every public class, function, method and property of the packages explains
itself, and the package initialisers export their entry points."""
import dataclasses
import enum
import importlib
import inspect

import pytest

MODULES = [
    "velmora_mcp",
    "velmora_mcp.agentrules",
    "velmora_mcp.zonvik",
    "velmora_mcp.zonvik.embedding",
    "velmora_mcp.zonvik.blobvault",
    "velmora_mcp.zonvik.embedbank",
    "velmora_mcp.zonvik.blendseek",
    "velmora_mcp.zonvik.recallbase",
    "velmora_mcp.zonvik.recordkinds",
    "velmora_mcp.zonvik.folderview",
    "velmora_mcp.zonvik.sessiondesk",
    "velmora_mcp.zonvik_coding",
    "velmora_mcp.zonvik_coding.codeembeds",
    "velmora_mcp.zonvik_coding.flowtree",
    "velmora_mcp.zonvik_coding.codeingest",
    "velmora_mcp.zonvik_coding.codefinder",
    "velmora_mcp.zonvik_coding.codedesk",
    "velmora_mcp.zonvik_coding.chunkvault",
    "velmora_mcp.zonvik_coding.chunkkinds",
    "velmora_mcp.zonvik_coding.splitwork",
    "velmora_mcp.zonvik_coding.codefolders",
]


def _public_names(module):
    names = getattr(module, "__all__", None)
    if names is not None:
        return list(names)
    # Without __all__: the public classes and functions the package defines.
    return [
        name for name, value in vars(module).items()
        if not name.startswith("_")
        and (inspect.isclass(value) or callable(value))
        and getattr(value, "__module__", "").startswith("velmora_mcp")
    ]


def _doc_texts(obj):
    """The written texts of obj's documentation, without generated signatures."""
    if isinstance(obj, property):
        obj = obj.fget if obj.__doc__ is None or getattr(obj.fget, "__nb_signature__", None) else obj
    signatures = getattr(obj, "__nb_signature__", None)
    if signatures is not None:
        # A native function: one (signature, text, defaults) per overload.
        return [text or "" for _, text, *_ in signatures]
    if isinstance(obj, (staticmethod, classmethod)):
        obj = obj.__func__
    doc = obj.__dict__.get("__doc__") if inspect.isclass(obj) else obj.__doc__
    doc = (doc or "").strip()
    if inspect.isclass(obj) and dataclasses.is_dataclass(obj) and doc.startswith(obj.__name__ + "("):
        doc = ""  # the signature dataclasses write when the class has no text
    return [doc]


def _members(cls):
    """(qualified name, object) for each public method and property of cls."""
    for name, value in vars(cls).items():
        if name.startswith("_") and name != "__init__":
            continue
        if isinstance(value, enum.Enum):
            continue
        if name == "__init__":
            # Native constructors carry their arguments' text; Python ones
            # are described by the class.
            if getattr(value, "__nb_signature__", None) is None:
                continue
        if dataclasses.is_dataclass(cls) and not callable(value) and not isinstance(value, property):
            continue
        if callable(value) or isinstance(value, (property, staticmethod, classmethod)) \
                or type(value).__name__ in ("nb_method", "nb_func", "nb_static_property"):
            yield f"{cls.__qualname__}.{name}", value


def _documentables():
    seen = set()
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        yield module_name, module
        for name in _public_names(module):
            value = getattr(module, name)
            if not (inspect.isclass(value) or callable(value)) or id(value) in seen:
                continue
            seen.add(id(value))
            yield f"{module_name}.{name}", value
            if inspect.isclass(value):
                for member_name, member in _members(value):
                    yield f"{module_name}.{member_name}", member


def test_every_public_name_has_a_written_docstring():
    missing = [name for name, obj in _documentables() if not all(t.strip() for t in _doc_texts(obj))]
    assert not missing, "no written docstring:\n" + "\n".join(missing)


def test_native_docstrings_show_the_signature_once(tmp_path):
    # help() shows a method's signature from __signature__, so its __doc__ is
    # the written text alone; a plain function shows its signature only through
    # nanobind's first __doc__ line, which it keeps.
    from velmora_mcp.zonvik import LocalRecallbase, get_embedding_client

    assert LocalRecallbase.add_memory.__doc__ == LocalRecallbase.add_memory.__nb_signature__[0][1]
    assert LocalRecallbase(str(tmp_path)).add_memory.__doc__.startswith("add_memory(")
    first, _, rest = get_embedding_client.__doc__.partition("\n")
    assert first.startswith("get_embedding_client(") and rest.strip()


@pytest.mark.parametrize("package, names", [
    ("velmora_mcp.zonvik", ["LocalRecallbase", "LocalFolderview", "Sessiondesk", "get_sessiondesk",
                            "RemoteEmbeddingClient", "get_embedding_client", "get_embedding",
                            "get_embeddings", "create_vector", "Blobvault", "MemoryDAG"]),
    ("velmora_mcp.zonvik_coding", ["Codedesk", "Codeembeds", "Codeingest", "Codefinder",
                                   "ContextTreeBuilder", "BSTIndex", "retrieve_path"]),
])
def test_initialisers_export_their_entry_points(package, names):
    module = importlib.import_module(package)
    for name in names:
        assert name in module.__all__
        assert getattr(module, name) is getattr(importlib.import_module(
            module._EXPORTS[name].join([package + ".", ""])), name)
    scope = {}
    exec(f"from {package} import {', '.join(names)}", scope)
    assert all(scope[name] is not None for name in names)


@pytest.mark.parametrize("module, name, says", [
    # A keyword hit needs a query word in the memory's own text.
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.search_memory", "a hit only when a query word"),
    # A root path builds a new process-wide desk each time.
    ("velmora_mcp.zonvik.sessiondesk", "get_sessiondesk", "builds a new"),
    # Pages come from a window of the newest memories, and "total" counts within it.
    ("velmora_mcp.zonvik.sessiondesk", "Sessiondesk.list_memories", "2 * ``limit`` newest"),
    ("velmora_mcp.zonvik.sessiondesk", "Sessiondesk.memory_summary", "100 newest"),
    # Rolling back moves a ref and nothing else, and only a full sha names a commit.
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.rollback", "Only the head moves"),
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.rollback", "a shortened id is not found"),
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.rollback", "drop out of ``get_history`` and ``log``"),
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.get_history", "not those made past it"),
    ("velmora_mcp.zonvik.blobvault", "MemoryDAG.checkout", "Point the current agent's head"),
    ("velmora_mcp.zonvik.blobvault", "MemoryDAG.log", "the commits made past it are not listed"),
    # Staged memories live in the process; history keeps memories as added.
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.commit_state", "held by this process"),
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.commit_state", "deletion of the memory does not reach"),
    ("velmora_mcp.zonvik.blobvault", "MemoryDAG.show", "metadata included, is the blob"),
    # The lines a failed embedding prints are the ones that really appear.
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.add_memory", '"[Embedding] ..."'),
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.add_memory", '"[Embedbank] Failed to add vector: ..."'),
    ("velmora_mcp.zonvik.sessiondesk", "Sessiondesk.add_memory", '"[Embedbank] ..."'),
    ("velmora_mcp.zonvik.localfacade", "LocalAPI.add_memory", '"[Embedbank] ..."'),
    # Lists of text refuse other items; an empty id names no memory.
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.add_memory", "an item that is not a str is a TypeError"),
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.get_memory_by_id", "and for an empty ``memory_id``"),
    # The ids an import writes into the caller's bundle come before it stores.
    ("velmora_mcp.zonvik.recallbase", "LocalRecallbase.import_memories",
     "when the call raises, ``export_data`` may hold ids that were not stored"),
    # A deleted file stays searchable until the stale scope drops it.
    ("velmora_mcp.zonvik_coding.codedesk", "Codedesk.delta_update", 'invalidate_cache(agent_id, scope="stale")'),
])
def test_docstrings_say_what_the_call_does(module, name, says):
    obj = importlib.import_module(module)
    for part in name.split("."):
        obj = getattr(obj, part)
    assert says in " ".join(obj.__doc__.split())
