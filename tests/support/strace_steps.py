"""The system calls one call of a child makes, read from an strace log: the
child marks where the call begins and ends with os.access on two paths that
do not exist, and the log (written with -o, tracing the access calls too)
gives the position of each of the call's own steps among all calls of its
name, for an inject=...:when=N that fails that step alone."""
import os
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


def make_object_folders(history_root):
    """Makes every fan-out folder of a history's objects. A new object's id
    is new each run, and a folder made for it adds a mkdir and a flush of its
    parent: with all of them there, a call makes the same steps in the run
    that counts them and in the run that fails one."""
    for n in range(256):
        os.makedirs(os.path.join(history_root, "objects", "%02x" % n), exist_ok=True)
