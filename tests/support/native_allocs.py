"""The failing allocator of failing_malloc.c, built once per source text
into the temporary folder and preloaded into a child process (LD_PRELOAD),
where `_selftest.call_failing(..., native=True)` arms it around one call."""
import hashlib
import os
import subprocess
import tempfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failing_malloc.c")


def library():
    """The path of the built library, built when missing (atomically, so
    that runs side by side never load a half-written one)."""
    with open(SOURCE, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    path = os.path.join(tempfile.gettempdir(), "vm-failing-malloc-%s.so" % digest)
    if not os.path.exists(path):
        fd, partial = tempfile.mkstemp(suffix=".so", dir=os.path.dirname(path))
        os.close(fd)
        try:
            subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", partial, SOURCE], check=True)
            os.replace(partial, path)
        finally:
            if os.path.exists(partial):
                os.unlink(partial)
    return path


def preloaded(env):
    """`env` with the failing allocator preloaded."""
    return dict(env, LD_PRELOAD=library())
