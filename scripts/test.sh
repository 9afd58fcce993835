#!/usr/bin/env bash
# Runs every test against one build: scripts/setup.sh prepares .venv and the
# build tree build/dev, this script builds the rest of that tree (the C++ tests
# and the benchmarks), then runs ctest for the C++ core and pytest, with .venv's
# Python, for the Python surface. Set VM_JOBS to bound the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/positive_int.sh
[ -z "${VM_JOBS:-}" ] || positive_int VM_JOBS "$VM_JOBS"
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

jobs=${VM_JOBS:-$(nproc)}
cmake --build build/dev -j "$jobs"

status=0
ctest --test-dir build/dev -j "$jobs" --output-on-failure --timeout 900 || status=1
PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}" .venv/bin/python -m pytest -q tests/python || status=1
exit $status
