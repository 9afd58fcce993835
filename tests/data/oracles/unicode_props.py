"""Python's answers for every code point outside the surrogates.

One output line per code point:
  category flags lower upper safe
flags: isspace isalnum isupper isprintable as 0/1; lower and upper are the
code points of c.lower() / c.upper() in hex joined by ",", or "=" when
unchanged; safe is the safe-agent-id form of c ("=" kept, "_" replaced).
The input file is ignored.
"""
import sys
import unicodedata


def mapped(c, m):
    return "=" if m == c else ",".join("%x" % ord(x) for x in m)


def main():
    out = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        flags = "%d%d%d%d" % (c.isspace(), c.isalnum(), c.isupper(), c.isprintable())
        safe = "=" if (c.isalnum() or c in "-_") else "_"
        out.append("%s %s %s %s %s\n" % (unicodedata.category(c), flags,
                                          mapped(c, c.lower()), mapped(c, c.upper()), safe))
    sys.stdout.writelines(out)


main()
