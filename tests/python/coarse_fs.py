"""A folder on a file system that keeps whole-second file times.

ext4 made with 128-byte inodes has no room for the nanoseconds of a file's
times, so two writes within one second leave the same times: the clock a
file's stamp is read with is then as coarse as it gets. The image is
loop-mounted, which needs root; elsewhere the test is skipped with the reason.
"""
import gc
import os
import shutil
import subprocess

import pytest


@pytest.fixture
def coarse_dir(tmp_path):
    """A pathlib.Path of an empty folder on a fresh whole-second ext4 image."""
    if os.geteuid() != 0:
        pytest.skip("loop-mounting an ext4 image needs root")
    for tool in ("mkfs.ext4", "mount", "umount"):
        if shutil.which(tool) is None:
            pytest.skip(tool + " is not installed")
    image = tmp_path / "coarse.img"
    mount_point = tmp_path / "mnt"
    mount_point.mkdir()
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    made = subprocess.run(["mkfs.ext4", "-q", "-I", "128", "-F", str(image)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("mkfs.ext4 failed: " + made.stderr.strip())
    mounted = subprocess.run(["mount", "-o", "loop", str(image), str(mount_point)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("cannot loop-mount an image here: " + mounted.stderr.strip())
    folder = mount_point / "data"
    folder.mkdir()
    try:
        yield folder
    finally:
        gc.collect()  # objects of the test that still hold a file open
        if subprocess.run(["umount", str(mount_point)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(mount_point)], capture_output=True)  # detached once closed
