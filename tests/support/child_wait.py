"""Waiting for a forked child without hanging the caller."""
import os
import time


def wait_bounded(pid, seconds=60):
    """The child's exit code, or None when it did not finish in time (then killed)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None
