"""Two processes on one data folder, as a tool server and a command-line
program run side by side: a clear, a rollback or a change made while the
other process works is never lost or undone (tests/support/memory_races.py;
bench/memory_races.py runs the same races hundreds of times)."""
import pytest

import memory_races


@pytest.mark.parametrize("race,rounds", [("clear", 30), ("rollback", 20), ("unreadable-log", 10)])
def test_nothing_is_undone_behind_a_users_back(tmp_path, race, rounds):
    assert memory_races.SCENARIOS[race](tmp_path, rounds) == {"rounds": rounds, "undone": 0}
