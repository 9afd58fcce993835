#!/usr/bin/env bash
# Writes the type stubs of the native module, python/velmora_mcp/_native/*.pyi
# (one per area), from the module built in build/dev; py.typed marks the
# package as typed. Run it after changing what a binding shows (a def, its
# nb::sig, a docstring); tests/python/test_signatures.py fails while the
# committed stubs differ from what this writes.
#   bash scripts/gen_stubs.sh [output folder, default python/velmora_mcp]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-python/velmora_mcp}
rm -rf "$out/_native"
# Patterns applied to the generated stubs: a class built with a native
# factory keeps it as `_native_new`, for its __new__ slot only (the class's
# constructor is its __init__), so the factory is left out; module and class
# attributes holding tables get their item types, which stubgen cannot see in
# a value.
patterns=$(cat <<'END'
.*\._native_new:

.*\.LocalRecallbase\.STOPWORDS:
    STOPWORDS: set[str]

.*\.Codefinder\.(CONCEPT|SYNONYM)_MAP:
    \1_MAP: dict[str, set[str]]

.*\.agentrules\.CLIENT_RULES:
    CLIENT_RULES: dict[str, dict[str, str]]

.*\.agentrules\.SUPPORTED_CLIENTS:
    SUPPORTED_CLIENTS: list[str]

.*\.codefinder\.(_STOP_WORDS|_BROAD_INTENT_SIGNALS|FILE_EXTENSIONS):
    \1: set[str]

.*\.folderview\.FOLDER_RIGHTS:
    FOLDER_RIGHTS: list[tuple[str, bool, bool, bool, bool, bool, bool]]

.*\.sessiondesk\.([A-Z_]+_(TRIGGERS|WORDS)):
    \1: list[str]
END
)
PYTHONPATH="$PWD/python" .venv/bin/python -m nanobind.stubgen -q -r -P --exclude-values \
  -p <(printf '%s\n' "$patterns") \
  -m velmora_mcp._native -O "$out" -M "$out/py.typed"
