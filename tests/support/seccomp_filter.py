"""Installs a seccomp filter on the calling process (and the children it
starts later): install(program) takes classic BPF instructions as tuples
(code, jt, jf, k). Linux on x86_64 or aarch64 only (unavailable() says why
not)."""
import ctypes
import platform
import struct

MACHINES = ("x86_64", "aarch64")
LD_ABS, JEQ, JSET, RET = 0x20, 0x15, 0x45, 0x06
RET_ERRNO, RET_ALLOW = 0x00050000, 0x7FFF0000
NR, ARG0_LOW, ARG2_LOW = 0, 16, 32  # offsets in seccomp_data (little-endian)
_PR_SET_NO_NEW_PRIVS, _PR_SET_SECCOMP, _SECCOMP_MODE_FILTER = 38, 22, 2


def unavailable():
    """Why no filter can be installed here, or None."""
    if platform.system() != "Linux" or platform.machine() not in MACHINES:
        return "no seccomp filter for %s %s" % (platform.system(), platform.machine())
    return None


def install(program):
    code = ctypes.create_string_buffer(b"".join(struct.pack("=HBBI", *op) for op in program))
    fprog = struct.pack("=HxxxxxxQ", len(program), ctypes.addressof(code))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    prog = ctypes.create_string_buffer(fprog)
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0 or \
            libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.addressof(prog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp filter refused")
