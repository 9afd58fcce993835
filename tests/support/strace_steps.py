"""The system calls one call of a child makes, read from an strace log: the
child marks where the call begins and ends with os.access on two paths that
do not exist, and the log (written with -o, tracing the access calls too)
gives the position of each of the call's own steps among all calls of its
name, for an inject=...:when=N that fails that step alone."""
import re

BEGINS = "/vm-first-call-begins"
ENDS = "/vm-first-call-ends"
MARK_TRACE = "access,faccessat,faccessat2"


def steps_between_marks(log_path, calls):
    """[(syscall, n)]: the n-th call of that syscall falls between the marks."""
    seen, steps, inside = dict.fromkeys(calls, 0), [], False
    with open(log_path) as f:
        for line in f:
            if BEGINS in line or ENDS in line:
                inside = BEGINS in line
                continue
            for name in calls:
                if re.search(r"(^|\s)%s\(" % name, line):
                    seen[name] += 1
                    if inside:
                        steps.append((name, seen[name]))
    return steps
