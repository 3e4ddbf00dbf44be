#!/usr/bin/env python3
"""Time to copy linked executables with many sections, where the program headers are
kept (every section unchanged) or rebuilt (one loaded section removed).

Usage: segments.py TOV_COPY [--sections N,N,...] [--runs N] [--dir PATH]

For each count (default 4000,8000,16000) links (once, with llvm-mc and ld.lld, into
--dir, default a temporary directory) an ARM executable whose sections each hold one
allocated word, read-only and writable sections alternating in groups so that the file
has several loadable segments, then runs "TOV_COPY IN OUT" and
"TOV_COPY -R .s1 IN OUT" and prints the best wall time of --runs runs
(default 5) of each, with the time per section: doubling the sections should at most
double the times.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time


def generate(path, count):
    source = path + ".s"
    with open(source, "w") as out:
        out.write('\t.text\n\t.globl\t_start\n_start:\n\tbx\tlr\n')
        for i in range(count):
            flags = "aw" if (i // 500) % 2 else "a"
            out.write('\t.section\t.s%d,"%s",%%progbits\n\t.word\t%d\n' % (i, flags, i))
    obj = path + ".o"
    subprocess.run(["llvm-mc", "-triple=armv7a-unknown-freebsd", "-filetype=obj", source,
                    "-o", obj], check=True)
    subprocess.run(["ld.lld", "-e", "_start", "-o", path, obj], check=True,
                   stderr=subprocess.DEVNULL)
    os.unlink(source)
    os.unlink(obj)


def best_of(runs, command):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("copy")
    parser.add_argument("--sections", default="4000,8000,16000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="tov-elf-bench-")
    for count in [int(c) for c in args.sections.split(",")]:
        path = os.path.join(directory, "exec-%d" % count)
        if not os.path.exists(path):
            generate(path, count)
        out = path + ".copy"
        kept = best_of(args.runs, [args.copy, path, out])
        rebuilt = best_of(args.runs, [args.copy, "-R", ".s1", path, out])
        print("%6d sections: kept %.3f s (%.1f us/section), rebuilt %.3f s (%.1f us/section)"
              % (count, kept, kept / count * 1e6, rebuilt, rebuilt / count * 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
