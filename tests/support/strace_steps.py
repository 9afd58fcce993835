"""Failed-step runs: a child process run under strace, once to count the
system calls one of its calls makes, then once per step with that one call
made to fail (error=EIO) or killed (signal=KILL).

The child marks where the call begins and ends with os.access on two paths
that do not exist (BEGINS, ENDS). strace numbers the calls it tampers with
per system call and per tracee (each thread or process): a step is
(syscall, n), the n-th call of that name in its thread, which
inject=<syscall>:<fault>:when=<n> fails alone. A run that injects traces only
the syscall it fails, which keeps it fast.

Used by scripts/store_repro.py and by the failed-step tests alike."""
import functools
import os
import re
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

BEGINS = "/vm-first-call-begins"
ENDS = "/vm-first-call-ends"
MARK_TRACE = "access,faccessat,faccessat2"
# The calls that stat a file: a failed one is never a missing file.
STAT_CALLS = ("newfstatat", "statx", "fstat", "access", "faccessat2", "readlink")
# The child's lines that mark the call (importable as they stand).
MARKS = "import os\nbegin = lambda: os.access(%r, os.F_OK)\nend = lambda: os.access(%r, os.F_OK)\n" % (BEGINS, ENDS)

_LINE = re.compile(r"(\d+)\s+(\w+)\(")


@functools.lru_cache(maxsize=None)
def unavailable():
    """Why strace cannot tamper here (not installed, ptrace refused), or None."""
    if not shutil.which("strace"):
        return "strace is not installed"
    r = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "inject=getpid:retval=1", "true"],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return "strace cannot run here: " + r.stderr.strip()[-200:]
    return None


def command(args, log, trace=None, inject=None, paths=False):
    """The strace command line that runs `args`, following its threads and
    children, its log written to `log`: `trace` the syscalls logged (a
    trace= set; all when None), `inject` one tampering (or a list of them,
    each of other syscalls), `paths` shows the path of each descriptor
    (-y)."""
    options = ["-y"] if paths else []
    options += ["-e", "trace=" + trace] if trace else []
    for one in [inject] if isinstance(inject, str) else inject or []:
        options += ["-e", "inject=" + one]
    return ["strace", "-f", "-qq", "-e", "signal=none", "-o", log] + options + list(args)


def run(args, trace=None, inject=None, paths=False, **kwargs):
    """Runs `args` under strace (command()); the other keywords go to
    subprocess.run, which captures text output and times out after 300 s
    unless told otherwise. Returns (the completed run, the log's text)."""
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 300)
    fd, log = tempfile.mkstemp(suffix=".strace")
    os.close(fd)
    try:
        done = subprocess.run(command(args, log, trace, inject, paths), **kwargs)
        with open(log, errors="replace") as f:
            return done, f.read()
    finally:
        os.remove(log)


def fault(step, kind="error=EIO", count=1):
    """The inject= value that fails `step` (syscall, n), and the count - 1
    calls of that syscall after it in the same thread."""
    when = "%d..%d" % (step[1], step[1] + count - 1) if count > 1 else str(step[1])
    return "%s:%s:when=%s" % (step[0], kind, when)


def numbered(trace):
    """(syscall, n, line) for each call of a log: n its number among the
    calls of that name in its thread, as inject's when= counts them."""
    seen = {}
    for line in trace.splitlines():
        m = _LINE.match(line)
        if not m:
            continue
        key = (m.group(1), m.group(2))
        seen[key] = seen.get(key, 0) + 1
        yield m.group(2), seen[key], line


def steps_between_marks(trace, calls=None, skip=(), where=None, limit=None):
    """The steps (syscall, n) of the call between the child's marks, in
    order: only `calls` when given, never those in `skip`, only lines that
    name `where` when given (a path; -y shows descriptors' paths), and up to
    the `limit`-th of each kind. Each step once, however many threads made
    it: its injection fails each of them."""
    steps, kinds, inside = [], {}, False
    for name, n, line in numbered(trace):
        if BEGINS in line or ENDS in line:
            inside = BEGINS in line
            continue
        if not inside or (calls and name not in calls) or name in skip or (where and where not in line):
            continue
        if (name, n) in steps or (limit and kinds.get(name, 0) >= limit):
            continue
        kinds[name] = kinds.get(name, 0) + 1
        steps.append((name, n))
    return steps


def injected(trace):
    """The line of the call a run failed (or killed), as it was made."""
    return next((line for line in trace.splitlines() if "INJECTED" in line or "SIGKILL" in line), "")


def in_parallel(work, items, workers=None):
    """work(item) for each item, on `workers` threads (one per CPU by
    default: each run waits on its child process); the results in order."""
    with ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 2) as pool:
        return list(pool.map(work, items))


def make_object_folders(history_root):
    """Makes every fan-out folder of a history's objects. A new object's id
    is new each run, and a folder made for it adds a mkdir and a flush of its
    parent: with all of them there, a call makes the same steps in the run
    that counts them and in the run that fails one."""
    for n in range(256):
        os.makedirs(os.path.join(history_root, "objects", "%02x" % n), exist_ok=True)
