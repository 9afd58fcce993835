"""Python's round(x, n) for doubles given one per line as float.hex text.

Per value: repr(round(x, n)) for n in 3, 1, 0, -1, -3, space-separated;
"OverflowError" where Python raises it.
"""
import sys

NDIGITS = (3, 1, 0, -1, -3)


def rounded(x, n):
    try:
        return repr(round(x, n))
    except OverflowError:
        return "OverflowError"


def main():
    out = []
    for line in sys.stdin:
        x = float.fromhex(line.strip())
        out.append(" ".join(rounded(x, n) for n in NDIGITS) + "\n")
    sys.stdout.writelines(out)


main()
