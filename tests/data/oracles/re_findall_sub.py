"""Python's re.findall and re.sub for cases given one per line as
"<pattern hex> <flags> <subject hex>" (flags: 1 = IGNORECASE).

Per case: findall rows joined by ";", each row's fields as "h<hex>" joined
by ","; then "|" and the hex of re.sub(pattern, "<R>", subject).
"""
import re
import sys


def hx(s):
    return s.encode("utf-8").hex()


def main():
    out = []
    compiled = {}
    for line in sys.stdin:
        p_hex, flags, s_hex = line.rstrip("\n").split(" ")
        key = (p_hex, flags)
        if key not in compiled:
            pattern = bytes.fromhex(p_hex).decode("utf-8")
            compiled[key] = re.compile(pattern, re.IGNORECASE if flags == "1" else 0)
        rx = compiled[key]
        s = bytes.fromhex(s_hex).decode("utf-8")
        rows = []
        for m in rx.findall(s):
            fields = m if isinstance(m, tuple) else (m,)
            rows.append(",".join("h" + hx(x) for x in fields))
        out.append(";".join(rows) + "|" + hx(rx.sub("<R>", s)) + "\n")
    sys.stdout.writelines(out)


main()
