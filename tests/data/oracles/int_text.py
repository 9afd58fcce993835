"""Python's int(text) for texts given one per line as UTF-8 hex.

Per text: the value clamped to the int64 range, or "E" and the
ValueError message as UTF-8 hex.
"""
import sys

LO, HI = -(1 << 63), (1 << 63) - 1


def main():
    out = []
    for line in sys.stdin:
        s = bytes.fromhex(line.strip()).decode("utf-8")
        try:
            out.append(str(min(max(int(s), LO), HI)) + "\n")
        except ValueError as e:
            out.append("E" + str(e).encode("utf-8").hex() + "\n")
    sys.stdout.writelines(out)


main()
