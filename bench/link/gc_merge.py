#!/usr/bin/env python3
"""Time and peak memory of section garbage collection and merging in tov_link.

Usage: gc_merge.py TOV_LINK [--merge-run TOV_MERGE_RUN] [--functions N ...] [--objects N]
                   [--runs N] [--target NAME] [--dir PATH]

Makes (in --dir, default a temporary directory) a program of N functions (by default
20,000 and 40,000) spread over --objects (200) ARM C objects compiled by clang with
-ffunction-sections -fdata-sections -g: every even function calls the next even one, so
that half of the program is reachable from main and half is not; every function has a
string literal drawn from 50, and every unit describes the same structure types, so that
".rodata.str1.1" and ".debug_str" repeat between objects. Each program is run through
`tov_link --target NAME --gc-sections --stop-after=merge` (or --stop-after=gc while
tov_link stops no later than that, the merge then timed through TOV_MERGE_RUN, which
enters the same objects and merges their mergeable sections). Printed per count: the best
wall time of the runs, the peak memory of the process against the inputs' size, and the
growth of the time from one count to the next. Goals: under 1.5 s for 20,000 functions,
twice the functions in at most 2.2 times the time, peak memory within 3 times the inputs.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

CLANG = ["clang", "--target=armv7a-linux-gnueabihf", "-marm", "-fno-pic", "-ffreestanding",
         "-nostdlib", "-O1", "-g", "-ffunction-sections", "-fdata-sections", "-c"]

# The same types in every unit: their names and members are the strings .debug_str repeats.
TYPES = """struct shared_record_type { int counter_value; unsigned long long total_bytes_seen;
  const char *label_text; struct shared_record_type *next_record; };
struct shared_config_type { int verbosity_level; int maximum_retries; double scale_factor; };
"""


def make_program(directory, functions, objects):
    per = max(1, functions // objects)
    paths = []
    sources = []
    for k in range(objects):
        lines = [TYPES]
        first, last = k * per, min(functions, (k + 1) * per)
        for f in range(first, last):
            lines.append("int fn_%d(int, struct shared_record_type *);" % (f + 2))
        for f in range(first, last):
            callee = ("fn_%d(x + %d, r)" % (f + 2, f)
                      if f % 2 == 0 and f + 2 < functions else "x")
            lines.append("__attribute__((noinline)) int fn_%d(int x, struct shared_record_type *r)"
                         " { static const char s[] = \"repeated text %d\"; "
                         "return %s + s[x & 7] + r->counter_value; }" % (f, f % 50, callee))
        lines.append("int config_%d(struct shared_config_type *c) { return c->maximum_retries; }"
                     % k)
        if k == 0:
            lines.append("struct shared_record_type root_record;")
            lines.append("int main(void) { return fn_0(1, &root_record); }")
            lines.append("void _start(void) { main(); for (;;) ; }")
        src = os.path.join(directory, "u%d.c" % k)
        with open(src, "w") as out:
            out.write("\n".join(lines) + "\n")
        sources.append(src)
        paths.append(src[:-2] + ".o")
    missing = [s for s in sources if not os.path.exists(s[:-2] + ".o")]
    with ThreadPoolExecutor(max_workers=5) as pool:
        list(pool.map(lambda s: subprocess.run(CLANG + [s, "-o", s[:-2] + ".o"], check=True),
                      missing))
    return paths


def run_one(command):
    """Wall time and peak memory of one run, the child waited for with its own usage."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    out = child.stdout.read().decode(errors="replace")
    err = child.stderr.read().decode(errors="replace")
    code = os.waitstatus_to_exitcode(status)
    return elapsed, usage.ru_maxrss, code, out, err


def best_of(command, runs):
    best, peak, out = None, 0, ""
    for _ in range(runs):
        elapsed, kb, code, out, err = run_one(command)
        if code != 0:
            sys.exit("%s failed (%d): %s" % (command[0], code, err))
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, kb)
    return best, peak, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tov_link")
    parser.add_argument("--merge-run", help="tov_merge_run, for a tov_link without the merge step")
    parser.add_argument("--functions", type=int, nargs="*", default=[20000, 40000])
    parser.add_argument("--objects", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--target", default="elf32-testarm")
    parser.add_argument("--dir")
    args = parser.parse_args()
    top = args.dir or tempfile.mkdtemp(prefix="gc-merge-bench-")
    link = [args.tov_link, "--target", args.target, "--gc-sections"]
    # Whether tov_link has the merge step yet: it refuses a step it lacks with status 2.
    _, _, code, _, _ = run_one(link + ["--stop-after=merge", "/dev/null"])
    has_merge = code != 2
    step = "merge" if has_merge else "gc"
    if not has_merge and not args.merge_run:
        print("tov_link stops after gc at the latest: give --merge-run for the merge figures")
    previous = None
    try:
        for n in args.functions:
            d = os.path.join(top, "f%d" % n)
            os.makedirs(d, exist_ok=True)
            objects = make_program(d, n, args.objects)
            size = sum(os.path.getsize(o) for o in objects)
            best, peak_kb, _ = best_of(link + ["--stop-after=" + step] + objects, args.runs)
            line = "%6d functions, inputs %.1f MB: --stop-after=%s %.3f s, peak %.1f MB (x%.2f)" % (
                n, size / 1e6, step, best, peak_kb / 1024, peak_kb * 1024 / size)
            if previous:
                line += ", time x%.2f for x%.2f functions" % (best / previous[1], n / previous[0])
            print(line)
            if not has_merge and args.merge_run:
                whole, merge_kb, out = best_of([args.merge_run] + objects, args.runs)
                merge = min(float(l.split()[1]) for l in out.splitlines()
                            if l.startswith("seconds "))
                print("        merge alone %.3f s (entering and merging %.3f s, peak %.1f MB, x%.2f)"
                      % (merge, whole, merge_kb / 1024, merge_kb * 1024 / size))
                for l in out.splitlines():
                    if l.startswith(".debug_str ") or l.startswith(".rodata.str"):
                        name, inb, outb = l.split()
                        print("          %-16s input %9d bytes, merged %8d bytes"
                              % (name, int(inb), int(outb)))
            previous = (n, best)
    finally:
        if not args.dir:
            shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
