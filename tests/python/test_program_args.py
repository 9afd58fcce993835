"""The developer programs under scripts/ and bench/ refuse a bad argument or
setting at once, before any work, with a message naming it and a non-zero
exit; and the native sweep fails its run when a row ended badly."""
import os
import pathlib
import signal
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "dev"

# Program, arguments, environment, and what the message must name. Each runs
# well under the timeout only because it stops before its work.
PYTHON_CASES = [
    ("scripts/store_repro.py", ["1", "nativesweep"], {"NATIVE_ONLY": "bogus"}, "NATIVE_ONLY"),
    ("scripts/store_repro.py", ["1", "nativesweep"], {"NATIVE_STRIDE": "0"}, "NATIVE_STRIDE"),
    ("scripts/store_repro.py", ["1", "nativesweep"], {"NATIVE_STRIDE": "-3"}, "NATIVE_STRIDE"),
    ("scripts/store_repro.py", ["1", "nativesweep"], {"NATIVE_STRIDE": "x"}, "NATIVE_STRIDE"),
    ("scripts/store_repro.py", ["1", "nativesweep"], {"NATIVE_JOBS": "0"}, "NATIVE_JOBS"),
    ("scripts/store_repro.py", ["1", "nativesweep"], {"NATIVE_JOBS": "abc"}, "NATIVE_JOBS"),
    # A bad setting of a later mode stops the run before the first mode.
    ("scripts/store_repro.py", ["1", "fork", "sweep"], {"SWEEP_ONLY": "nosuch"}, "SWEEP_ONLY"),
    ("scripts/store_repro.py", ["1", "helpersweep"], {"HELPER_ONLY": "nosuch"}, "HELPER_ONLY"),
    ("scripts/store_repro.py", ["1", "helpersweep"], {"HELPER_RUNS": "-1"}, "HELPER_RUNS"),
    ("scripts/store_repro.py", ["0", "fork"], {}, "tries"),
    ("scripts/store_repro.py", ["1", "main"], {}, "mode"),
    ("scripts/gen_codefinder_vocab.py", [], {}, "arguments"),
    ("scripts/gen_codefinder_vocab.py", ["/nonexistent.md"], {}, "document"),
    ("bench/recallbase_bench.py", ["abc"], {}, "sizes"),
    ("bench/recallbase_bench.py", ["0"], {}, "sizes"),
    ("bench/recallbase_bench.py", ["-5"], {}, "sizes"),
    ("bench/recallbase_bench.py", ["1000,"], {}, "sizes"),
    ("bench/recallbase_bench.py", ["1000", "2"], {}, "arguments"),
    ("bench/recallbase_bench.py", ["10"], {"VELMORA_DURABLE_WRITES": "yes"}, "VELMORA_DURABLE_WRITES"),
    ("bench/cache_start_bench.py", ["0"], {}, "texts"),
    ("bench/cache_start_bench.py", ["10", "1e3"], {}, "runs"),
    ("bench/cache_start_bench.py", ["10", "2", "/nonexistent:python"], {}, "build"),
    ("bench/cold_load_bench.py", [" 10"], {}, "memories"),
    ("bench/cold_load_bench.py", ["10", "2", "/tmp"], {}, "build"),
    ("bench/change_cost_bench.py", [], {"BENCH_MEMORIES": "0"}, "BENCH_MEMORIES"),
    ("bench/change_cost_bench.py", [], {"BENCH_FILES": "1_000"}, "BENCH_FILES"),
    ("bench/change_cost_bench.py", [], {"BENCH_REPS": "-1"}, "BENCH_REPS"),
    ("bench/change_cost_bench.py", ["/tmp"], {}, "build"),
    ("bench/chunker_bench.py", [], {"BENCH_CHUNK_MB": "0"}, "BENCH_CHUNK_MB"),
    ("bench/chunker_bench.py", [], {"BENCH_CHUNK_MB": "nan"}, "BENCH_CHUNK_MB"),
    ("bench/chunker_bench.py", [], {"BENCH_REPS": "x"}, "BENCH_REPS"),
    ("bench/chunker_bench.py", [], {"BENCH_LANGUAGES": "python,cobol"}, "BENCH_LANGUAGES"),
    ("bench/chunker_bench.py", ["/tmp"], {}, "build"),
    ("bench/embedbank_api_bench.py", ["1000,-1"], {}, "sizes"),
    ("bench/embedbank_api_bench.py", ["10", "0"], {}, "reps"),
    ("bench/embedbank_api_side.py", ["data", "root", "0"], {}, "repetitions"),
    ("bench/embedbank_api_side.py", ["data"], {}, "arguments"),
    ("bench/embedbank_bench_ref.py", ["data", "x"], {}, "repetitions"),
    ("bench/later_steps_bench.py", ["0"], {}, "memories"),
    ("bench/later_steps_bench.py", ["10", "-2"], {}, "runs"),
    ("bench/leftover_bench.py", ["/tmp"], {}, "build"),
    ("bench/memory_races.py", ["0"], {}, "rounds"),
    ("bench/memory_races.py", ["5", "nosuch"], {}, "race"),
    ("bench/sessiondesk_reference.py", ["data.json", "root", "0"], {}, "rounds"),
    ("bench/soak_bench.py", ["--minutes", "0"], {}, "--minutes"),
    ("bench/soak_bench.py", ["--one-call-streams", "x"], {}, "--one-call-streams"),
    ("bench/soak_bench.py", ["--python", "/nonexistent"], {}, "--python"),
    ("bench/soak_bench.py", ["--pythonpath", "/tmp"], {}, "--pythonpath"),
    ("bench/write_cost_bench.py", [], {"VELMORA_DURABLE_WRITES": "true"}, "VELMORA_DURABLE_WRITES"),
]

CXX_CASES = [
    ("blobvault_bench", ["abc"], {}, "cycles"),
    ("blobvault_bench", ["10", "20"], {}, "arguments"),
    ("codedesk_bench", ["10", "10", "0"], {}, "dim"),
    ("codefinder_bench", ["10", "10", "10", "-1"], {}, "threads"),
    ("codefinder_scale_bench", ["99999999999"], {}, "chunks"),
    ("codeindex_bench", ["10", "x"], {}, "chunks_per_file"),
    ("coldstart_bench", ["5"], {}, "chunks"),
    ("desk_race_bench", ["3", "kil"], {}, "kill"),
    ("embedbank_bench", ["1000,x"], {}, "sizes"),
    ("embedbank_bench", ["", "8", "1", "-1"], {}, "adds"),
    ("embedding_bench", ["0"], {}, "texts"),
    ("json_bench", ["d"], {}, "part"),
    ("json_bench", [], {"VM_BENCH_PYTHON": "/nonexistent"}, "VM_BENCH_PYTHON"),
    ("sessiondesk_bench", ["1e3"], {}, "rounds"),
    ("base_io_bench", ["1"], {}, "arguments"),
    ("embed_service_bench", ["1"], {}, "arguments"),
    ("text_regex_bench", ["1"], {}, "arguments"),
]

SHELL_CASES = [
    ("scripts/sanitize.sh", ["asan", "0"], {}, "shards"),
    ("scripts/sanitize.sh", ["asan", "abc"], {}, "shards"),
    ("scripts/sanitize.sh", ["bogus"], {}, "preset"),
    ("scripts/sanitize.sh", ["python"], {"VM_JOBS": "0"}, "VM_JOBS"),
    ("scripts/setup.sh", [], {"VM_JOBS": "x"}, "VM_JOBS"),
    ("scripts/test.sh", [], {"VM_JOBS": "-1"}, "VM_JOBS"),
]


def run(command, env, timeout=60):
    """Runs `command` in a process group of its own, which is ended whole if
    it outlives `timeout` (a check that no longer stops a build or a sweep
    early must not leave it running)."""
    proc = subprocess.Popen(command, cwd=ROOT, env=dict(os.environ, PYTHONPATH=str(ROOT / "python"), **env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"{command} ran on past {timeout} s")
    return proc.returncode, out, err


def assert_refused(command, env, name):
    code, out, err = run(command, env)
    assert code == 2, (code, out, err)
    assert name in err and "must be" in err, err
    assert "Traceback" not in err and out == "", (out, err)


@pytest.mark.parametrize("program, args, env, name", PYTHON_CASES)
def test_python_programs_refuse_bad_arguments_and_settings(program, args, env, name):
    assert_refused([sys.executable, program, *args], env, name)


@pytest.mark.parametrize("program, args, env, name", CXX_CASES)
def test_cxx_benchmarks_refuse_bad_arguments_and_settings(program, args, env, name):
    if not (BUILD / program).exists():
        pytest.skip(f"{program} is not built")
    assert_refused([str(BUILD / program), *args], env, name)


@pytest.mark.parametrize("program, args, env, name", SHELL_CASES)
def test_scripts_refuse_bad_arguments_and_settings(program, args, env, name):
    assert_refused(["bash", program, *args], env, name)


def test_a_sweep_row_that_ended_badly_fails_the_run():
    # A durability setting the package refuses makes the row's first write
    # raise: the row's child ends at once with status 1.
    code, out, err = run([sys.executable, "scripts/store_repro.py", "1", "nativesweep"],
                         {"NATIVE_ONLY": "memory:add_document", "VELMORA_DURABLE_WRITES": "bogus"}, timeout=120)
    assert code == 1, (code, out, err)
    assert "1 rows, 0 bad lines, 1 rows ended badly" in out, out
    assert "failed: nativesweep" in err, err
