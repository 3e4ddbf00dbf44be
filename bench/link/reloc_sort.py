#!/usr/bin/env python3
"""Time of ordering output relocations: the fix-up and order by offset of one section's
relocations, and the order of ".rel.dyn".

Usage: reloc_sort.py TOV_RELOC_SORT_RUN [--counts N ...] [--runs N] [--dir PATH]

For each --counts value (by default 100,000, 200,000, 400,000 and 800,000) tov_reloc_sort_run
orders that many relocations: already in order, in reverse order, as 200 inputs each in
order whose places interleave, and ".rel.dyn" of 200 inputs, half of them relative. The
best time of the runs is printed, with the growth from one count to the next. Goal:
linear or n log n (twice the relocations, at most 2.3 times the time).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

STEPS = [("adjust", "sorted"), ("adjust", "reversed"), ("adjust", "inputs"), ("dynamic", None)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tool")
    p.add_argument("--counts", type=int, nargs="+", default=[100000, 200000, 400000, 800000])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--dir")
    a = p.parse_args()
    workdir = a.dir or tempfile.mkdtemp(prefix="reloc-sort-bench-")
    os.makedirs(workdir, exist_ok=True)
    try:
        for step, pattern in STEPS:
            label = step + (" " + pattern if pattern else "")
            previous = None
            for count in a.counts:
                best = None
                for _ in range(a.runs):
                    args = [a.tool, os.path.join(workdir, "out.o"), str(count), step]
                    if pattern:
                        args.append(pattern)
                    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
                    t = float([l for l in out.split("\n") if l.startswith("seconds ")][0].split()[1])
                    best = t if best is None else min(best, t)
                line = "%-16s %8d relocations: %.4f s" % (label, count, best)
                if previous and previous[1] > 0:
                    line += "  growth x%.2f for x%.2f" % (best / previous[1], count / previous[0])
                print(line)
                previous = (count, best)
    finally:
        if not a.dir:
            shutil.rmtree(workdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
