"""Python's str methods on texts given one per line as UTF-8 hex.

Per text, "|"-separated: split(), splitlines(), strip(), lower(), upper(),
isupper(), " ".join(split()) (checked equal to the re.sub form), len(),
split(" "), the safe agent id. Lists are "h<hex>," per item.
"""
import re
import sys


def hx(s):
    return s.encode("utf-8").hex()


def lst(items):
    return "".join("h%s," % hx(x) for x in items)


def main():
    out = []
    for line in sys.stdin:
        s = bytes.fromhex(line.strip()).decode("utf-8")
        collapsed = " ".join(s.split())
        assert collapsed == re.sub(r"\s+", " ", s).strip(), repr(s)
        safe = "".join(c if c.isalnum() or c in "-_" else "_" for c in s)
        out.append("|".join([lst(s.split()), lst(s.splitlines()), hx(s.strip()), hx(s.lower()),
                             hx(s.upper()), "1" if s.isupper() else "0", hx(collapsed), str(len(s)),
                             lst(s.split(" ")), hx(safe)]) + "\n")
    sys.stdout.writelines(out)


main()
