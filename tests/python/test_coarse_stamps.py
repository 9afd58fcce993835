"""A file that comes back on a holder's inode number at its size within its
second is another file: the holder reads it again, answers what it holds and
never writes its old view over it (tests/support/coarse_stamp_races.py). Once
on this machine's file system with the holder's stamps cut to whole seconds,
and once on a real whole-second file system (an ext4 image, as root)."""
import pytest

import coarse_stamp_races
from coarse_fs import coarse_dir  # noqa: F401  (a fixture)
from velmora_mcp._native import _selftest

ROUNDS = 6


@pytest.fixture(params=["handles", "no handles"])
def whole_second_stamps(request):
    """Stamps in whole seconds, with the file system's handles or (as where
    it gives none) without: the holder then reads the file every time."""
    _selftest.whole_second_stamps(True)
    _selftest.no_stamp_handles(request.param == "no handles")
    yield
    _selftest.whole_second_stamps(False)
    _selftest.no_stamp_handles(False)


@pytest.mark.parametrize("case", list(coarse_stamp_races.SCENARIOS))
def test_a_file_back_on_the_holders_stamp_is_read_again(tmp_path, whole_second_stamps, case):
    counts = coarse_stamp_races.SCENARIOS[case](str(tmp_path), ROUNDS)
    if counts["met"] == 0:
        pytest.skip("this file system does not hand a freed inode number out again")
    assert counts == {"met": ROUNDS, "stale": 0, "lost": 0}


@pytest.mark.parametrize("case", list(coarse_stamp_races.SCENARIOS))
def test_on_a_whole_second_file_system(coarse_dir, case):  # noqa: F811
    counts = coarse_stamp_races.SCENARIOS[case](str(coarse_dir), ROUNDS)
    assert counts == {"met": ROUNDS, "stale": 0, "lost": 0}
