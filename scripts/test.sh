#!/usr/bin/env bash
# Builds the core, its C++ tests and the extension module, then runs every
# test: ctest for the C++ core, pytest for the Python surface.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build build/dev -j "$jobs"

status=0
ctest --test-dir build/dev -j "$jobs" --output-on-failure --timeout 900 || status=1
PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q tests/python || status=1
exit $status
