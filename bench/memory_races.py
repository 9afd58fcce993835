"""Counts what each race of the memory side loses or undoes when two
processes share one data folder (tests/support/memory_races.py holds the
races): one line per race, {"rounds": n, "undone": k}.

Usage: python3 bench/memory_races.py [rounds=120] [race ...]
(races: clear, rollback, unreadable-log; all when none is named)
"""
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from memory_races import SCENARIOS  # noqa: E402
import program_args  # noqa: E402


def main():
    rounds = program_args.arg(1, "rounds (argument 1)", 120, program_args.positive_int)
    names = [program_args.one_of("race", name, list(SCENARIOS)) for name in sys.argv[2:]] or list(SCENARIOS)
    for name in names:
        with tempfile.TemporaryDirectory() as root:
            print(name, json.dumps(SCENARIOS[name](root, rounds)), flush=True)


if __name__ == "__main__":
    main()
