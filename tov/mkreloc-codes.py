#!/usr/bin/env python3
"""Regenerate tov/reloc-codes.def from the reference list of generic relocation codes.

The list is a text with one line per run of codes, each line giving the value of its
first name and the names that follow it with consecutive values:

    - 611: `TOV_RELOC_ARM_PCREL_BRANCH`, `TOV_RELOC_ARM_PCREL_BLX`, ...

Every other line is ignored.  The script refuses a list whose line values do not
continue the count, that repeats a name, or that does not end at the last code, so the
.def it writes holds exactly one row per value from 1 to the last code.

    mkreloc-codes.py LIST > tov/reloc-codes.def      (or the list on standard input)
"""
import re
import sys

LAST_CODE = 2531
LINE = re.compile(r"^- (\d+): (`[^`]+`(?:, `[^`]+`)*)\s*$")
NAME = re.compile(r"^TOV_A?RELOC_[A-Za-z0-9_]+$")


def fail(msg):
    sys.stderr.write("mkreloc-codes: %s\n" % msg)
    sys.exit(1)


def main():
    text = open(sys.argv[1]).read() if len(sys.argv) > 1 else sys.stdin.read()
    rows = []
    seen = set()
    for lineno, line in enumerate(text.splitlines(), 1):
        m = LINE.match(line)
        if not m:
            continue
        first = int(m.group(1))
        if first != len(rows) + 1:
            fail("line %d starts at %d, expected %d" % (lineno, first, len(rows) + 1))
        for name in re.findall(r"`([^`]+)`", m.group(2)):
            if not NAME.match(name):
                fail("line %d: malformed name %r" % (lineno, name))
            if name in seen:
                fail("line %d: %s listed twice" % (lineno, name))
            seen.add(name)
            rows.append(name)
    if len(rows) != LAST_CODE:
        fail("%d codes, expected %d" % (len(rows), LAST_CODE))

    out = sys.stdout
    out.write("// Generic relocation codes: one row per code, TOV_RELOC_CODE(name, value), in value\n")
    out.write("// order from 1 without gaps.  Value 0 (uninitialised) and the end marker are not rows.\n")
    out.write("// Included by tov/reloc.h for the enumeration and by tov/reloc.cpp for the name table.\n")
    out.write("// Made by tov/mkreloc-codes.py from the list of codes.  The values are shared by every\n")
    out.write("// part of the library and by the back ends' code maps: never renumber a row.\n")
    out.write("// No include guard: every includer defines TOV_RELOC_CODE first.\n")
    for value, name in enumerate(rows, 1):
        out.write("TOV_RELOC_CODE(%s, %d)\n" % (name, value))


if __name__ == "__main__":
    main()
