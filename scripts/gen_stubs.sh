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
PYTHONPATH="$PWD/python" .venv/bin/python -m nanobind.stubgen -q -r -P --exclude-values \
  -m velmora_mcp._native -O "$out" -M "$out/py.typed"
