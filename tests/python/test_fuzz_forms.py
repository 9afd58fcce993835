"""Mutation fuzzing of every parsed file form and every embedding-service
answer form (tests/support/fuzz_forms.py), each form in its own child
interpreter: a crash is a non-zero exit with the input left behind, a hang
is the time-out, and every exception must be of an expected kind with no
library text. Fixed seeds and a bounded count keep the run repeatable and
short; VELMORA_FUZZ_INPUTS sets another count per form."""
import json
import os
import subprocess
import sys
import time

import pytest

FORMS = ["code_vectors", "embedding_cache", "context_files", "snapshots", "history_objects", "history_refs",
         "memory_records",
         "rest_answer", "gradio_call_answer", "gradio_poll_answer"]
SEED = 20261214
TIME_LIMIT = 240  # seconds per form, far above a normal run's few seconds
CHILD = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "fuzz_forms.py")


@pytest.fixture(scope="module")
def fuzz_runs(tmp_path_factory):
    """Runs every form at once; returns {form: (returncode or "timeout", stdout, workdir)}."""
    count = int(os.environ.get("VELMORA_FUZZ_INPUTS", "2000"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = {}
    for form in FORMS:
        work = tmp_path_factory.mktemp(form)
        procs[form] = (subprocess.Popen([sys.executable, CHILD, form, str(SEED), str(count), str(work)],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env),
                       work)
    deadline = time.monotonic() + TIME_LIMIT
    runs = {}
    for form, (proc, work) in procs.items():
        try:
            out, _ = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
            runs[form] = (proc.returncode, out, work)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            runs[form] = ("timeout", "", work)
    return count, runs


@pytest.mark.parametrize("form", FORMS)
def test_no_crash_no_hang_only_expected_errors(fuzz_runs, form):
    count, runs = fuzz_runs
    code, out, work = runs[form]
    last = os.path.join(work, "current.bin")
    where = "last input: %r; messages: %s" % (open(last, "rb").read()[:300] if os.path.exists(last) else None,
                                              os.path.join(work, "stderr.txt"))
    assert code == 0, "%s ended with %s; %s" % (form, code, where)
    summary = json.loads(out.splitlines()[-1])
    assert summary["inputs"] == count
    assert summary["unexpected"] == [], summary
