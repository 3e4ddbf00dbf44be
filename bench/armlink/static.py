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

from common import (NEED_SQLITE, NEED_SYSROOT, NEED_TOV_LINK, ROOT, SQLITE, SYSROOT, TOV_LINK,
                    compile_sqlite, measure, require_paths, require_tools, shell_query,
                    static_inputs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench-armlink"))
    args = parser.parse_args()

    sysroot, tov_link = SYSROOT, TOV_LINK
    require_paths("static.py", (NEED_SYSROOT, NEED_SQLITE, NEED_TOV_LINK))
    require_tools("static.py", ("ld.lld",), "ld.lld is not installed")
    lld = shutil.which("ld.lld")
    os.makedirs(args.build, exist_ok=True)

    objects = compile_sqlite(args.build, sysroot, SQLITE)
    inputs = static_inputs(sysroot, objects)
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
        status, best, peak = measure(command(out) + inputs, args.runs)
        if status != 0:
            print("%-10s %10s %12s  %s" % (name, "-", "-", "link failed (exit %d)" % status))
            continue
        runs = shell_query(qemu, out)
        print("%-10s %10.3f %12.1f  %s" % (name, best, peak / 1024.0, runs))


if __name__ == "__main__":
    main()
