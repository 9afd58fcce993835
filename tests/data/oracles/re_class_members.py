"""Which code points each pattern matches, out of every code point except
the surrogates. Input lines: "<flags> <pattern as UTF-8 hex>" (flags: 1 =
IGNORECASE).

Per pattern: the matched code points as ranges "lo-hi" in hex, joined by ",".
"""
import re
import sys


def ranges(cps):
    out = []
    for cp in cps:
        if out and out[-1][1] + 1 == cp:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return ",".join("%x-%x" % (lo, hi) for lo, hi in out)


def main():
    subject = "".join(chr(cp) for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF)
    out = []
    for line in sys.stdin:
        flags, p_hex = line.split()
        pattern = bytes.fromhex(p_hex).decode("utf-8")
        hits = re.findall(pattern, subject, re.IGNORECASE if flags == "1" else 0)
        out.append(ranges(ord(h) for h in hits) + "\n")
    sys.stdout.writelines(out)


main()
