"""The checks of the developer programs' settings and arguments (the
programs under scripts/ and bench/). A bad value ends the program before it
starts any work, with one line on standard error naming the setting or
argument and the value given, and exit status 2; a value that is not given
(an environment variable unset or empty, an argument left out) takes the
program's default."""
import argparse
import math
import os
import re
import sys

_WHOLE = re.compile(r"[0-9]+")  # no sign, space, "_" or exponent: int() takes more than a user means


def refuse(name, value, want):
    """Ends the program: `name` must be `want`, not `value`."""
    print(f"{os.path.basename(sys.argv[0])}: {name} must be {want}, not {value!r}", file=sys.stderr, flush=True)
    sys.exit(2)


def _whole(text, least):
    return int(text) if _WHOLE.fullmatch(text) and int(text) >= least else None


def positive_int(name, text):
    """`text` as a whole number of at least 1."""
    value = _whole(text, 1)
    return value if value is not None else refuse(name, text, "a positive whole number")


def count(name, text):
    """`text` as a whole number of at least 0."""
    value = _whole(text, 0)
    return value if value is not None else refuse(name, text, "a whole number of at least 0")


def positive_number(name, text):
    """`text` as a finite number greater than 0 (2, 0.5)."""
    try:
        value = float(text) if re.fullmatch(r"[0-9.]+", text) else None
    except ValueError:
        value = None
    return value if value is not None and math.isfinite(value) and value > 0 else refuse(
        name, text, "a number greater than 0")


def positive_ints(name, text):
    """`text` as a comma-separated list of positive whole numbers (1000,10000)."""
    values = [_whole(part, 1) for part in text.split(",")]
    return values if None not in values else refuse(name, text, "positive whole numbers separated by commas")


def names(name, text, known, what=None):
    """`text` as a comma-separated list of names out of `known` (`what`
    tells them in the message, else they are listed); empty parts are left
    out."""
    given = [part for part in text.split(",") if part]
    if any(part not in known for part in given):
        refuse(name, text, what or "names out of " + ", ".join(known))
    return given


def one_of(name, text, known):
    """`text` as one name out of `known`."""
    return text if text in known else refuse(name, text, "one of " + ", ".join(known))


def arg(index, name, default, check):
    """sys.argv[index] through `check(name, text)`, or `default` when the
    program was given fewer arguments."""
    return check(name, sys.argv[index]) if len(sys.argv) > index else default


def env(name, default, check):
    """The environment variable `name` through `check(name, text)`, or
    `default` when it is unset or empty."""
    text = os.environ.get(name, "")
    return check(name, text) if text else default


def arg_count(least, most, usage):
    """Refuses fewer than `least` or more than `most` arguments; `usage`
    names the ones taken."""
    if not least <= len(sys.argv) - 1 <= most:
        refuse("the arguments", " ".join(sys.argv[1:]), usage)


def package_dir(name, path):
    """`path` as a folder holding the velmora_mcp package (a build's python/)."""
    if not os.path.isfile(os.path.join(path, "velmora_mcp", "__init__.py")):
        refuse(name, path, "a folder holding the velmora_mcp package (a build's python/ folder)")
    return path


def durable_writes():
    """How VELMORA_DURABLE_WRITES sets record writes, for a benchmark's
    heading; any value the package refuses ends the program here, before a
    first write raises."""
    text = os.environ.get("VELMORA_DURABLE_WRITES", "")
    if text not in ("", "0", "1"):
        refuse("VELMORA_DURABLE_WRITES", text, "unset, empty, 0 or 1")
    return {"": "on (default)", "0": "off", "1": "on"}[text]


def positive_int_type(text):
    """argparse's `type` for a positive whole number: argparse names the
    option in its message and exits with status 2."""
    value = _whole(text, 1)
    if value is None:
        raise argparse.ArgumentTypeError(f"must be a positive whole number, not {text!r}")
    return value
