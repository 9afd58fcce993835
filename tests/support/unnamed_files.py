"""A process that cannot make unnamed files, as on a file system without
them: refuse() installs a seccomp filter under which every openat with
O_TMPFILE fails with EOPNOTSUPP, for the rest of the process (and its
children). Linux on x86_64 or aarch64 only (unavailable() says why not)."""
import errno
import platform

from seccomp_filter import ARG2_LOW, JEQ, JSET, LD_ABS, NR, RET, RET_ALLOW, RET_ERRNO, install, unavailable  # noqa: F401

# openat's number, by machine.
_OPENAT = {"x86_64": 257, "aarch64": 56}
_UNNAMED_BIT = 0o20000000  # O_TMPFILE without O_DIRECTORY


def refuse():
    """From here on, this process's opens of an unnamed file fail."""
    install([
        (LD_ABS, 0, 0, NR),
        (JEQ, 0, 3, _OPENAT[platform.machine()]),
        (LD_ABS, 0, 0, ARG2_LOW),
        (JSET, 0, 1, _UNNAMED_BIT),
        (RET, 0, 0, RET_ERRNO | errno.EOPNOTSUPP),
        (RET, 0, 0, RET_ALLOW),
    ])
