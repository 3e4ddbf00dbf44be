#!/usr/bin/env python3
"""Time of writing libc-sized archives with tov_ar -D, against llvm-ar rcsD.

Usage: write.py TOV_AR [--members N ...] [--runs N] [--distinct N] [--dir PATH]

Makes (in --dir, default a temporary directory) ARM objects with llvm-mc: --distinct
different ones (100 by default), each defining eight functions, a data word and a common
symbol, copied to as many member files as the largest --members count asks (by default
2,000 and 4,000), every third one with a name too long for the header field. Each count
is written with a symbol map by tov_ar -D and by llvm-ar rcsD; the best time of the runs
is printed for both, with their ratio, and then the growth of tov_ar's time from one count
to the next. Goals: tov_ar at least as fast as llvm-ar, and twice the members in at most
2.2 times the time.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

TRIPLE = "armv7a-unknown-freebsd"


def object_source(k):
    lines = [".text"]
    for f in range(8):
        lines += [".globl fn_%d_%d" % (k, f), ".type fn_%d_%d,%%function" % (k, f),
                  "fn_%d_%d:" % (k, f)] + ["  add r0, r0, #%d" % (f + 1)] * (16 + k % 32) + [
                  "  bx lr"]
    lines += [".data", ".globl data_%d" % k, "data_%d: .word %d" % (k, k),
              ".comm common_%d,16,4" % k, ".section .rodata", ".asciz \"member %d\"" % k]
    return "\n".join(lines) + "\n"


def make_members(workdir, distinct, count):
    objects = []
    for k in range(distinct):
        src = os.path.join(workdir, "t%d.s" % k)
        obj = os.path.join(workdir, "t%d.o" % k)
        with open(src, "w") as f:
            f.write(object_source(k))
        subprocess.run(["llvm-mc", "-triple=" + TRIPLE, "-filetype=obj", "-o", obj, src],
                       check=True)
        with open(obj, "rb") as f:
            objects.append(f.read())
    names = []
    for i in range(count):
        name = ("m%04d.o" % i) if i % 3 else ("libc_member_with_long_name_%05d.o" % i)
        with open(os.path.join(workdir, name), "wb") as f:
            f.write(objects[i % distinct])
        names.append(name)
    return names


def timed(command, cwd, output):
    if os.path.exists(output):
        os.unlink(output)
    start = time.perf_counter()
    r = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("%s failed: %s" % (command[0], r.stderr.decode(errors="replace")))
    return elapsed


def best_times(commands, runs, cwd):
    """Best time of each (command, output) pair; the commands take turns, so that a
    machine busy with other work slows them alike."""
    best = [None] * len(commands)
    for _ in range(runs):
        for i, (command, output) in enumerate(commands):
            t = timed(command, cwd, output)
            best[i] = t if best[i] is None else min(best[i], t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tov_ar")
    ap.add_argument("--members", type=int, nargs="+", default=[2000, 4000])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--distinct", type=int, default=100)
    ap.add_argument("--dir")
    args = ap.parse_args()
    if not shutil.which("llvm-mc") or not shutil.which("llvm-ar"):
        sys.exit("llvm-mc and llvm-ar are needed")
    tov_ar = os.path.abspath(args.tov_ar)

    tmp = None
    workdir = args.dir
    if workdir is None:
        tmp = tempfile.TemporaryDirectory()
        workdir = tmp.name
    os.makedirs(workdir, exist_ok=True)
    names = make_members(workdir, args.distinct, max(args.members))

    previous = None
    for count in args.members:
        files = names[:count]
        ours, theirs = best_times(
            [([tov_ar, "-D", "ours.a"] + files, os.path.join(workdir, "ours.a")),
             (["llvm-ar", "rcsD", "theirs.a"] + files, os.path.join(workdir, "theirs.a"))],
            args.runs, workdir)
        size = os.path.getsize(os.path.join(workdir, "ours.a"))
        same = open(os.path.join(workdir, "ours.a"), "rb").read() == open(
            os.path.join(workdir, "theirs.a"), "rb").read()
        print("%d members (%d bytes): tov_ar -D %.1f ms, llvm-ar rcsD %.1f ms, ratio %.2f%s"
              % (count, size, ours * 1000, theirs * 1000, ours / theirs,
                 ", byte-identical" if same else ", archives differ"))
        if previous:
            print("  %d -> %d members: time x %.2f" % (previous[0], count, ours / previous[1]))
        previous = (count, ours)

    if tmp is not None:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
