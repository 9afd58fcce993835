"""A folder on a file system that keeps whole-second times and hands a freed
inode number out again at once: an ext4 image made with 128-byte inodes,
loop-mounted for one test. Tests import the `coarse_dir` fixture from here;
where the test does not run as root, or the image cannot be made or mounted,
it skips saying why."""
import gc
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

IMAGE_MB = 64


def _run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)


@pytest.fixture
def coarse_dir():
    """An empty folder (pathlib.Path) on a fresh ext4 image with whole-second
    times; unmounted and removed after the test."""
    if os.geteuid() != 0:
        pytest.skip("loop-mounting an ext4 image needs root")
    mkfs, mount = shutil.which("mkfs.ext4"), shutil.which("mount")
    if not mkfs or not mount:
        pytest.skip("mkfs.ext4 or mount is not installed")
    work = pathlib.Path(tempfile.mkdtemp(prefix="coarse-fs-"))
    image, point = work / "fs.img", work / "mnt"
    point.mkdir()
    try:
        with open(image, "wb") as f:
            f.truncate(IMAGE_MB << 20)
        made = _run(mkfs, "-q", "-F", "-I", "128", str(image))
        if made.returncode != 0:
            pytest.skip("mkfs.ext4 -I 128 failed: " + made.stdout.strip())
        mounted = _run(mount, "-o", "loop", str(image), str(point))
        if mounted.returncode != 0:
            pytest.skip("loop mount failed: " + mounted.stdout.strip())
        try:
            folder = point / "data"
            folder.mkdir()
            yield folder
        finally:
            gc.collect()  # objects of the test that still hold a file open
            umount = shutil.which("umount") or "umount"
            if _run(umount, str(point)).returncode != 0:
                _run(umount, "-l", str(point))  # detached once the last file closes
    finally:
        shutil.rmtree(work, ignore_errors=True)
