#!/usr/bin/env python3
"""Static ARM link of sqlite3 (the amalgamation and its shell) against the armhf C library:
tov_link beside ld.lld, the same inputs in the same order. Prints each linker's wall time
(best of N runs) and peak memory (maximum resident set of the linker process), and whether
each linked shell runs a small query under qemu-arm-static.

Usage: bench/armlink/static.py [--runs N] [--build DIR]

The sources come from bench/armlink/fetch-sqlite.sh (into build/sqlite-amalgamation); the
armhf sysroot from scripts/make-armhf-sysroot (build/armhf-sysroot); tov_link from the
release build (build/release/tests/tov/link/tov_link).
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_measured(argv, stdout=subprocess.DEVNULL):
    """Runs argv; returns (exit status, wall seconds, peak resident kilobytes)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.stderr.write(err)
    return proc.returncode, wall, usage.ru_maxrss


def compile_objects(build, sysroot, source):
    flags = ["--target=armv7a-linux-gnueabihf", "--sysroot=" + sysroot, "-O2",
             "-DSQLITE_THREADSAFE=0", "-DSQLITE_OMIT_LOAD_EXTENSION", "-w"]
    objects = []
    for name in ("sqlite3", "shell"):
        src = os.path.join(source, name + ".c")
        obj = os.path.join(build, name + ".o")
        if not os.path.exists(obj) or os.path.getmtime(obj) < os.path.getmtime(src):
            subprocess.run(["clang"] + flags + ["-I", source, "-c", src, "-o", obj], check=True)
        objects.append(obj)
    return objects


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench-armlink"))
    args = parser.parse_args()

    sysroot = os.path.join(ROOT, "build", "armhf-sysroot")
    source = os.path.join(ROOT, "build", "sqlite-amalgamation")
    tov_link = os.path.join(ROOT, "build", "release", "tests", "tov", "link", "tov_link")
    lld = shutil.which("ld.lld")
    for path, what in ((sysroot, "the armhf sysroot (scripts/make-armhf-sysroot)"),
                       (os.path.join(source, "sqlite3.c"),
                        "the sqlite amalgamation (bench/armlink/fetch-sqlite.sh)"),
                       (tov_link, "tov_link (the release build)")):
        if not os.path.exists(path):
            sys.exit("static.py: missing " + what + ": " + path)
    if not lld:
        sys.exit("static.py: ld.lld is not installed")
    os.makedirs(args.build, exist_ok=True)

    objects = compile_objects(args.build, sysroot, source)
    lib = os.path.join(sysroot, "usr/lib/arm-linux-gnueabihf")
    gcc = os.path.join(sysroot, "usr/lib/gcc/arm-linux-gnueabihf/12")
    inputs = ([os.path.join(lib, "crt1.o"), os.path.join(lib, "crti.o"),
               os.path.join(gcc, "crtbeginT.o")] + objects +
              [os.path.join(lib, "libc.a"), os.path.join(lib, "libm.a"),
               os.path.join(gcc, "libgcc.a"), os.path.join(gcc, "libgcc_eh.a"),
               os.path.join(lib, "libc.a"), os.path.join(gcc, "crtend.o"),
               os.path.join(lib, "crtn.o")])
    size = sum(os.path.getsize(o) for o in objects)
    print("inputs: sqlite3.o + shell.o (%.1f MB of objects), libc.a, libm.a, libgcc.a, libgcc_eh.a"
          % (size / 1e6))

    linkers = [
        ("tov_link", lambda out: [tov_link, "--target", "elf32-littlearm", "-static", "-o", out]),
        ("ld.lld", lambda out: [lld, "-static", "-o", out]),
    ]
    qemu = shutil.which("qemu-arm-static")
    print("%-10s %10s %12s  %s" % ("linker", "wall (s)", "peak (MB)", "shell runs"))
    for name, command in linkers:
        out = os.path.join(args.build, "sqlite3-" + name.replace(".", "") + ".elf")
        best, peak, status = None, 0, 0
        for _ in range(args.runs):
            status, wall, rss = run_measured(command(out) + inputs)
            if status != 0:
                break
            best = wall if best is None else min(best, wall)
            peak = max(peak, rss)
        if status != 0:
            print("%-10s %10s %12s  %s" % (name, "-", "-", "link failed (exit %d)" % status))
            continue
        runs = "-"
        if qemu:
            query = subprocess.run([qemu, out, ":memory:",
                                    "create table t(x); insert into t values (1),(2),(39);"
                                    " select sum(x) from t;"],
                                   capture_output=True, text=True)
            runs = "yes" if query.returncode == 0 and query.stdout.strip() == "42" else \
                "no (exit %d: %s)" % (query.returncode, query.stdout.strip()[:40])
        print("%-10s %10.3f %12.1f  %s" % (name, best, peak / 1024.0, runs))


if __name__ == "__main__":
    main()
