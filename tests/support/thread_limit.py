"""A process that can start no thread, as under a process limit that its
threads have reached: refuse() installs a seccomp filter under which every
clone that makes a thread fails with EAGAIN, for the rest of the process
(and its children). clone3 answers ENOSYS, so the C library falls back to
clone, whose flags the filter can read; a fork still works. Linux on x86_64
or aarch64 only (seccomp_filter.unavailable() says why not)."""
import errno
import platform

from seccomp_filter import ARG0_LOW, JEQ, JSET, LD_ABS, NR, RET, RET_ALLOW, RET_ERRNO, install, unavailable  # noqa: F401

_CLONE = {"x86_64": 56, "aarch64": 220}
_CLONE3 = 435
_CLONE_THREAD = 0x00010000


def refuse():
    """From here on, this process starts no thread."""
    install([
        (LD_ABS, 0, 0, NR),
        (JEQ, 0, 1, _CLONE3),
        (RET, 0, 0, RET_ERRNO | errno.ENOSYS),
        (JEQ, 0, 3, _CLONE[platform.machine()]),
        (LD_ABS, 0, 0, ARG0_LOW),
        (JSET, 0, 1, _CLONE_THREAD),
        (RET, 0, 0, RET_ERRNO | errno.EAGAIN),
        (RET, 0, 0, RET_ALLOW),
    ])
