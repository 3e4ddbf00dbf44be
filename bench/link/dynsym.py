#!/usr/bin/env python3
"""Time of the version steps and of sizing .dynsym, .hash, .gnu.hash and .dynstr.

Usage: dynsym.py TOV_DYNSYM_RUN DEF_O [--symbols N ...] [--runs N] [--literal] [--optimize]
                  [--scan]

TOV_DYNSYM_RUN is tests/tov/link/elf/tov_dynsym_run of the build, DEF_O any small ARM
object with a .text section (the link fixtures' def.o). For each --symbols count (by
default 50,000 and 100,000) the runner makes a shared output exporting that many symbols,
half of them under four version nodes (one wildcard pattern each, or with --literal every
name listed), with both hash styles, and times the version definitions and references and
the sizing step; the best of --runs runs (3) is printed, then the growth of each step from
one count to the next. Goal: linear (twice the symbols, at most about 2.2 times the time).
--optimize asks for the bucket-size search of optimised outputs. The runner indexes the
literal patterns by name as a linker does; --scan times the lookup that tries every
pattern instead (quadratic with --literal).
"""

import argparse
import subprocess
import sys
import tempfile


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tool")
    p.add_argument("def_o")
    p.add_argument("--symbols", type=int, nargs="+", default=[50000, 100000])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--literal", action="store_true")
    p.add_argument("--optimize", action="store_true")
    p.add_argument("--scan", action="store_true")
    a = p.parse_args()
    flags = ((["--literal"] if a.literal else []) + (["--optimize"] if a.optimize else []) +
             (["--scan"] if a.scan else []))
    previous = None
    with tempfile.TemporaryDirectory(prefix="dynsym-bench-") as scratch:
        for count in a.symbols:
            best = None
            for _ in range(a.runs):
                out = subprocess.run([a.tool, a.def_o, scratch, str(count)] + flags, check=True,
                                     capture_output=True, text=True).stdout.split()
                fields = dict(zip(out[0::2], out[1::2]))
                times = [float(fields[k]) for k in ("define", "reference", "size")]
                best = times if best is None else [min(x, y) for x, y in zip(best, times)]
            print("symbols %d (buckets %s): define %.1f ms, reference %.1f ms, size %.1f ms" %
                  (count, fields["buckets"], best[0], best[1], best[2]))
            if previous:
                print("  growth x%.2f x%.2f x%.2f for x%.2f symbols" %
                      (best[0] / max(previous[1][0], 1e-3), best[1] / max(previous[1][1], 1e-3),
                       best[2] / max(previous[1][2], 1e-3), count / previous[0]))
            previous = (count, best)
    return 0


if __name__ == "__main__":
    sys.exit(main())
