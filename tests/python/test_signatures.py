"""What help(), inspect.signature and the type stubs show of the native module:
the declared types and real defaults, for every bound callable."""
import filecmp
import inspect
import pathlib
import pydoc
import re
import subprocess
import types

import pytest

import velmora_mcp._native as native

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _native_callables():
    """(qualified name, nanobind function) for every function, method and
    static method of the native module and its areas."""
    found = []

    def walk(module, prefix):
        for name, value in sorted(vars(module).items()):
            if isinstance(value, types.ModuleType) and value.__name__.startswith("velmora_mcp._native."):
                walk(value, prefix + name + ".")
            elif hasattr(value, "__nb_signature__") and not isinstance(value, type):
                found.append((prefix + name, value))
            elif isinstance(value, type) and value.__module__.startswith("velmora_mcp._native"):
                for member, fn in vars(value).items():
                    # The factory of a class built with one is described by its __init__.
                    if member != "_native_new" and type(fn).__name__ in ("nb_func", "nb_method"):
                        found.append((prefix + name + "." + member, fn))

    walk(native, "")
    return found


def test_every_native_callable_shows_typed_parameters():
    # A gated parameter is bound as a handle that accepts None; without an
    # nb::sig it shows as `object | None`.
    untyped = []
    for name, fn in _native_callables():
        for text, _doc, _defaults in fn.__nb_signature__:
            if "object | None" in text:
                untyped.append(f"{name}: {text}")
    assert not untyped, "bound without a typed signature (add nb::sig):\n" + "\n".join(untyped)
    assert len(_native_callables()) > 250


def test_inspect_signature_works_for_every_native_callable():
    failed = []
    for name, fn in _native_callables():
        try:
            inspect.signature(fn)
        except (ValueError, TypeError, SyntaxError) as e:
            failed.append(f"{name}: {e}")
    assert not failed, "\n".join(failed)


@pytest.mark.parametrize("path, shown", [
    ("zonvik_coding.codedesk.Codedesk.index_file",
     "(self, agent_id: str, file_path: str, chunks: list[dict[str, typing.Any]] | None = None) "
     "-> dict[str, typing.Any] | None"),
    ("zonvik_coding.codedesk.Codedesk.update_mem",
     "(self, agent_id: str, file_path: str, chunks: list[dict[str, typing.Any]] | None = None) "
     "-> dict[str, typing.Any] | None"),
    ("zonvik_coding.codedesk.Codedesk.search_codebase",
     "(self, agent_id: str, query: str, top_k: int = 5, file_paths: list[str] | None = None, "
     "trace_calls: bool = False, group_by: str | None = None) -> dict[str, typing.Any]"),
    ("zonvik.recallbase.LocalRecallbase.search_memory",
     "(self, agent_id: str, query: str, top_k: int = 5, memory_type: str | None = None) "
     "-> list[dict[str, typing.Any]]"),
    ("zonvik.recallbase.LocalRecallbase.hybrid_search_memory",
     "(self, agent_id: str, query: str, top_k: int = 5, memory_type: str | None = None, "
     "semantic_weight: float = 0.6, keyword_weight: float = 0.4) -> list[dict[str, typing.Any]]"),
    ("zonvik.sessiondesk.Sessiondesk.get_memory_hints", "(self, agent_id: str) -> dict[str, typing.Any]"),
    ("zonvik.folderview.LocalFolderview.write_file",
     "(self, agent_id: str, virtual_path: str, content: str, "
     "metadata: dict[str, typing.Any] | None = None, *, "
     "actor: str | None = None) -> str | None"),
    ("zonvik.embedding.get_embedding_client",
     "(cache_path: str | None = None) -> velmora_mcp._native.embedding.RemoteEmbeddingClient"),
    ("zonvik.recallbase.LocalRecallbase",
     "(root_path: str = './.zonvik_data', enable_vectors: bool = True) -> None"),
    ("zonvik.embedding.RemoteEmbeddingClient",
     "(api_url: str | None = None, api_key: str | None = None, model_name: str = 'dense-embedding', "
     "dimension: int | None = None, timeout: int = 60, cache_embeddings: bool = True, "
     "cache_path: str | None = None) -> None"),
])
def test_signatures_as_inspect_and_help_show_them(path, shown):
    import importlib

    module_path, _, attr = path.rpartition(".")
    try:
        obj = getattr(importlib.import_module("velmora_mcp." + module_path), attr)
    except ModuleNotFoundError:
        module_path, _, cls = module_path.rpartition(".")
        obj = getattr(getattr(importlib.import_module("velmora_mcp." + module_path), cls), attr)
    assert str(inspect.signature(obj)) == shown
    if not isinstance(obj, type):
        # help() shows the same line, under the function's own name (names of
        # its own module without their module path).
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        assert text.count(attr + shown.replace(obj.__module__ + ".", "")) == 1, text


def test_bound_methods_drop_self_and_gates_keep_their_texts(tmp_path):
    from velmora_mcp.zonvik_coding import Codedesk

    desk = Codedesk(str(tmp_path / "code"))
    sig = inspect.signature(desk.list_indexed_files)
    assert str(sig) == "(agent_id: str, limit: int = 50, offset: int = 0) -> dict[str, typing.Any]"
    assert sig.parameters["limit"].default == 50 and sig.parameters["limit"].annotation is int
    # Only what is shown changed: None still reaches the gate, which words the error.
    with pytest.raises(TypeError, match=r"^agent_id must be str, not NoneType$"):
        desk.list_indexed_files(None)
    with pytest.raises(TypeError, match=r"^chunks must be list or None, not tuple$"):
        desk.index_file("a", "f.py", ())
    with pytest.raises(TypeError, match=r"^data must be list, not NoneType$"):
        desk.store._save_agent_data("a", "file_contexts", None)


def test_constructor_signatures_show_the_real_defaults():
    # A class built with a native factory keeps its arguments' real defaults on
    # the factory (rendered by nanobind); the __init__ text shown must agree.
    checked = 0
    for name, cls in _classes():
        new = cls.__dict__.get("_native_new")
        if not hasattr(new, "__nb_signature__"):
            continue
        text, _doc, defaults = new.__nb_signature__[-1]
        if "object | None" not in text:
            continue  # typed by its C++ parameters, shown as they are
        real = re.findall(r"(\w+): [^,)]*?(?: = \\(\d+))?(?=[,)])", text.split("(", 1)[1])
        shown = inspect.signature(cls.__init__).parameters
        names = [n for n, _ in real if n != "cls"]
        assert names == [n for n in shown if n != "self"], name
        for arg, index in real:
            if index:
                assert repr(shown[arg].default) == repr(defaults[int(index)]), (name, arg)
        checked += 1
    assert checked >= 14


@pytest.mark.parametrize("path", ["zonvik.recallbase.LocalRecallbase", "zonvik_coding.codedesk.Codedesk",
                                  "zonvik.sessiondesk.Sessiondesk"])
def test_help_shows_one_typed_constructor(path, tmp_path):
    import importlib

    module_path, _, name = path.rpartition(".")
    cls = getattr(importlib.import_module("velmora_mcp." + module_path), name)
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    entries = [line.strip(" |") for line in text.splitlines() if re.match(r" \|  (__init__|__new__)\b", line)]
    assert len(entries) == 1 and entries[0].startswith("__init__(self, root_path: str = '"), entries
    assert cls.__init__.__name__ == "__init__"
    # The factory still builds the object, also for a Python subclass, and
    # help()'s view of __new__ is object's, which refuses to build one.
    sub = type("Sub", (cls,), {})(str(tmp_path / "data"))
    assert type(sub).__name__ == "Sub" and isinstance(sub, cls)
    with pytest.raises(TypeError, match="is not safe"):
        cls.__new__(cls)


def _classes():
    out = []

    def walk(module):
        for name, value in vars(module).items():
            if isinstance(value, types.ModuleType) and value.__name__.startswith("velmora_mcp._native."):
                walk(value)
            elif isinstance(value, type) and value.__module__.startswith("velmora_mcp._native"):
                out.append((value.__qualname__, value))

    walk(native)
    return out


def test_committed_stubs_match_the_module(tmp_path):
    # The stubs are generated from the built module by scripts/gen_stubs.sh;
    # regenerate and compare, file by file.
    subprocess.run(["bash", str(ROOT / "scripts" / "gen_stubs.sh"), str(tmp_path)], check=True, cwd=ROOT)
    committed = ROOT / "python" / "velmora_mcp"
    fresh = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*") if p.is_file())
    assert pathlib.Path("py.typed") in fresh and pathlib.Path("_native/__init__.pyi") in fresh
    stale = [str(p) for p in fresh if not (committed / p).is_file()
             or not filecmp.cmp(committed / p, tmp_path / p, shallow=False)]
    extra = sorted(str(p.relative_to(committed)) for p in (committed / "_native").rglob("*.pyi")
                   if p.relative_to(committed) not in fresh)
    assert not stale and not extra, (
        "stubs differ from the module; run bash scripts/gen_stubs.sh\n" + "\n".join(stale + extra))
