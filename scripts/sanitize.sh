#!/usr/bin/env bash
# Builds the C++ tests under a sanitizer preset (asan: address+undefined,
# tsan: thread) and runs them in parallel shards. Any sanitizer report fails
# the run; each shard's output is kept in build/<preset>/shard-<i>.log.
#   bash scripts/sanitize.sh asan|tsan [shards]
# `python` builds the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer instead (preset asan-python) and runs the
# Python tests of the binding's threads, its hosts and process ends, its
# interrupts, values whose own code changes what a call reads, and its
# out-of-memory answers against it, in .venv's Python with the ASan runtime
# preloaded; the log is build/asan-python/pytest.log. Run scripts/setup.sh
# first.
#   bash scripts/sanitize.sh python
# Set VM_JOBS to bound the parallel compile jobs.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/positive_int.sh
preset=${1:-}
shards=${2:-4}
case "$preset" in
  asan|tsan|python) ;;
  *) echo "sanitize.sh: the preset (argument 1) must be asan, tsan or python, not '$preset'" >&2; exit 2 ;;
esac
positive_int "shards (argument 2)" "$shards"
[ -z "${VM_JOBS:-}" ] || positive_int VM_JOBS "$VM_JOBS"
[ $# -le 2 ] || { echo "sanitize.sh: the arguments must be a preset and a shard count, not '$*'" >&2; exit 2; }

supp="$PWD/tests/sanitizers"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="second_deadlock_stack=1:halt_on_error=1"

if [ "$preset" = python ]; then
  py=$root/.venv/bin/python
  build=build/asan-python
  cmake --preset asan-python -DPython_EXECUTABLE="$py" >/dev/null &&
    cmake --build "$build" --target _native -j "${VM_JOBS:-$(nproc)}" &&
    cmake --build build/dev --target neighbor_ext -j "${VM_JOBS:-$(nproc)}" || exit 1
  # The tests run from a copy of the package and the tests, with the
  # sanitized module in the package: the tests' child processes import the
  # package beside the tests they run from.
  tree=$build/tree
  rm -rf "$tree" && mkdir -p "$tree/build/dev" &&
    tar -C "$root" --exclude='*.so' --exclude='__pycache__' -cf - python tests | tar -C "$tree" -xf - &&
    cp "$build"/_native*.so "$tree/python/velmora_mcp/" &&
    ln -s "$root/build/dev/test_modules" "$tree/build/dev/test_modules" || exit 1
  # The interpreter is not built with the sanitizer: its own allocations at
  # exit are no leaks of ours, so leak detection is off. The C++ runtime is
  # preloaded after the ASan runtime, which must find it to intercept the
  # throws of another extension (the tests' neighbor module). The failing
  # allocator (LD_PRELOAD in place of the ASan runtime) and address-space
  # caps (ASan reserves terabytes of it) cannot run under ASan; those tests
  # are left out.
  export LD_PRELOAD="$(cc -print-file-name=libasan.so) $(cc -print-file-name=libstdc++.so.6)"
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1"
  # Of the out-of-memory answers: every answer's allocations failing in
  # turn, and the memory side's writes with the interpreter's allocations
  # failing (the other rows take many minutes each under ASan).
  oom="each_failing_allocation_of_an_answer or checked_forms or (interpreter and (add_memory or add_document"
  oom="$oom or checkpoint or import_ or session_ or auto_remember or folder_memory or folder_document))"
  log=$root/$build/pytest.log
  cd "$tree" &&
    PYTHONPATH="$PWD/python" "$py" -m pytest -q -p no:cacheprovider \
      tests/python/test_threads.py tests/python/test_host_conditions.py tests/python/test_helper_threads.py \
      tests/python/test_recallbase_concurrency.py tests/python/test_reentrant_values.py \
      tests/python/test_interrupts.py -k "not address_space_cap and not helper_thread_out_of_memory" \
      >"$log" 2>&1
  status=$?
  PYTHONPATH="$PWD/python" "$py" -m pytest -q -p no:cacheprovider tests/python/test_out_of_memory_answers.py \
    -k "$oom" >>"$log" 2>&1 || status=1
  grep -E "passed|failed" "$log"
  [ $status -eq 0 ] && echo "python: passed" || echo "python: FAILED ($build/pytest.log)"
  exit $status
fi

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
cmake --preset "$preset" >/dev/null && cmake --build "build/$preset" -j "${VM_JOBS:-$(nproc)}" || exit 1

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
