#!/usr/bin/env bash
# Builds the C++ tests under a sanitizer preset (asan: address+undefined,
# tsan: thread) and runs them in parallel shards. Any sanitizer report fails
# the run; each shard's output is kept in build/<preset>/shard-<i>.log.
#   bash scripts/sanitize.sh asan|tsan [shards]
# Set VM_JOBS to bound the parallel compile jobs.
set -uo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: sanitize.sh asan|tsan [shards]}
shards=${2:-4}
case "$preset" in asan|tsan) ;; *) echo "unknown preset: $preset" >&2; exit 2 ;; esac

cmake --preset "$preset" >/dev/null && cmake --build "build/$preset" -j "${VM_JOBS:-$(nproc)}" || exit 1

supp="$PWD/tests/sanitizers"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
export TSAN_OPTIONS="second_deadlock_stack=1:halt_on_error=1"

pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    "build/$preset/vm_tests" >"build/$preset/shard-$i.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "shard $i: passed"
  else
    echo "shard $i: FAILED (build/$preset/shard-$i.log)"
    status=1
  fi
done
exit $status
