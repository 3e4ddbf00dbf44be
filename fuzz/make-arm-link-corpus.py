#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_arm_link: the ARM link fixtures alone and in pairs, split
at the target's marker, each with a few settings of the link-choice byte (byte 15). The
regress-* inputs beside them are faults the target found, kept as they were."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "tov", "link", "fixtures")
OUT = os.path.join(HERE, "corpus", "arm_link")
SPLIT = b"--tov-fuzz-split--"

SINGLES = ["start", "main", "other", "unwind", "movw", "symbols", "wrap", "big-be"]
PAIRS = [("start", "main"), ("start", "other"), ("group-one", "group-two"),
         ("linkonce1", "linkonce2"), ("start", "unwind")]
# static with collection, PIE without, shared library, relocatable, static with every option
CHOICES = {"static": 0x00, "pie": 0x03, "shared": 0x06, "reloc": 0x05, "opts": 0xf8}


def read(name):
    with open(os.path.join(FIXTURES, name + ".o"), "rb") as f:
        return f.read()


def with_choice(data, choice):
    return data[:15] + bytes([choice]) + data[16:]


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in SINGLES:
        for label, choice in CHOICES.items():
            with open(os.path.join(OUT, f"{name}-{label}"), "wb") as f:
                f.write(with_choice(read(name), choice))
    for a, b in PAIRS:
        for label in ("static", "shared"):
            with open(os.path.join(OUT, f"{a}+{b}-{label}"), "wb") as f:
                f.write(with_choice(read(a), CHOICES[label]) + SPLIT + read(b))
    return 0


if __name__ == "__main__":
    sys.exit(main())
