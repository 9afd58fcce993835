"""The layering of the C++ core, read from its #include lines: base depends
on nothing of ours, store only on base, no core file on the bindings, and
the JSON library reached only through base/json.hpp."""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
BINDINGS = SRC.parent / "python" / "bindings"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)

# Which of our top-level folders each layer may include.
ALLOWED = {"base": {"base"}, "store": {"base", "store"}}


def project_includes(path):
    for quote, target in INCLUDE.findall(path.read_text(encoding="utf-8")):
        yield quote, target


def core_files():
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".hpp", ".cpp", ".inc", ".h"})


@pytest.mark.parametrize("layer", sorted(ALLOWED))
def test_lower_layers_include_only_what_they_stand_on(layer):
    wrong = []
    for path in sorted((SRC / layer).rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".inc"}:
            continue
        for quote, target in project_includes(path):
            top = target.split("/", 1)[0]
            if quote == '"' and "/" in target and top not in ALLOWED[layer]:
                wrong.append(f"{path.relative_to(SRC)}: {target}")
    assert wrong == []


def test_no_core_file_includes_the_bindings():
    binding_headers = {p.name for p in BINDINGS.glob("*.hpp")}
    wrong = []
    for path in core_files():
        for _, target in project_includes(path):
            if "nanobind" in target or "bindings/" in target or target in binding_headers:
                wrong.append(f"{path.relative_to(SRC)}: {target}")
    assert wrong == []
    assert binding_headers  # the check looks at something


def test_the_json_library_is_included_only_through_one_header():
    # base/json.hpp declares how every value is freed before any code can
    # free one; a file that includes the library itself could free values
    # the library's way.
    roots = [SRC, BINDINGS, SRC.parent / "tests" / "cpp", SRC.parent / "bench"]
    files = [p for root in roots for p in sorted(root.rglob("*")) if p.suffix in {".hpp", ".cpp", ".inc", ".h"}]
    wrong = [f"{path.relative_to(SRC.parent)}: {target}" for path in files for _, target in project_includes(path)
             if target.startswith("nlohmann/") and path != SRC / "base" / "json.hpp"]
    assert wrong == []
    assert len(files) > 100
