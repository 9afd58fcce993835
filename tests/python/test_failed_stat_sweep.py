"""A failed stat is never a missing file, over every memory call: each call
that reads or writes an agent's records, its history or its vectors runs in
a child process with one stat-family system call (newfstatat, statx, fstat,
access, faccessat2, readlink) failing with EIO, for each such call it makes
up to the 40th of each kind. No run answers with a file lost or changed or
with an answer other than a plain run's (one read from an empty file),
raises with part of its change, or loses an activity-log entry."""
import pytest

import call_sweep
import strace_steps


def test_no_failed_stat_is_taken_for_a_missing_file(tmp_path, embed_service):
    if strace_steps.unavailable():
        pytest.skip(strace_steps.unavailable())
    env = call_sweep.child_env(embed_service.rest_url)
    calls = call_sweep.WRITING_CALLS + call_sweep.READING_CALLS
    counts, examples, per_call = call_sweep.stat_sweep(str(tmp_path), calls, env)
    assert all(per_call.values()), per_call  # every call met failing stats
    faults = {k: v for k, v in counts.items() if k != "runs" and v}
    assert not faults, call_sweep.tell(counts, examples, per_call)
