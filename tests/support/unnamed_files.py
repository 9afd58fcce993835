"""A process that cannot make unnamed files, as on a file system without
them: refuse() installs a seccomp filter under which every openat with
O_TMPFILE fails with EOPNOTSUPP, for the rest of the process (and its
children). Linux on x86_64 or aarch64 only (unavailable() says why not)."""
import ctypes
import errno
import platform
import struct

# openat's number, by machine.
_OPENAT = {"x86_64": 257, "aarch64": 56}
_UNNAMED_BIT = 0o20000000  # O_TMPFILE without O_DIRECTORY
_PR_SET_NO_NEW_PRIVS, _PR_SET_SECCOMP, _SECCOMP_MODE_FILTER = 38, 22, 2
_LD_ABS, _JEQ, _JSET, _RET = 0x20, 0x15, 0x45, 0x06
_RET_ERRNO, _RET_ALLOW = 0x00050000, 0x7FFF0000
_NR, _ARG2_LOW = 0, 32  # offsets in seccomp_data (little-endian)


def unavailable():
    """Why no filter can be installed here, or None."""
    if platform.system() != "Linux" or platform.machine() not in _OPENAT:
        return "no seccomp filter for %s %s" % (platform.system(), platform.machine())
    return None


def refuse():
    """From here on, this process's opens of an unnamed file fail."""
    program = [
        (_LD_ABS, 0, 0, _NR),
        (_JEQ, 0, 3, _OPENAT[platform.machine()]),
        (_LD_ABS, 0, 0, _ARG2_LOW),
        (_JSET, 0, 1, _UNNAMED_BIT),
        (_RET, 0, 0, _RET_ERRNO | errno.EOPNOTSUPP),
        (_RET, 0, 0, _RET_ALLOW),
    ]
    code = ctypes.create_string_buffer(b"".join(struct.pack("=HBBI", *op) for op in program))
    fprog = struct.pack("=HxxxxxxQ", len(program), ctypes.addressof(code))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    prog = ctypes.create_string_buffer(fprog)
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0 or \
            libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.addressof(prog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp filter refused")
