#!/usr/bin/env python3
"""ARM branch stubs at scale: N functions in 100 objects (half ARM, half Thumb), split into
two groups 40 MiB apart (output sections ".lo_code" and ".hi_code", placed with
--section-start), every function calling ten functions of the other group, so that every
call needs a long-branch stub. tov_link and ld.lld link the same objects; prints each
linker's wall time (best of N runs) and peak memory (maximum resident set of the linker
process), and tov_link's stub sizing passes and stubs (its map's "stubs" record), for
several sizes, with tov_link's time per branch relocation and pass.

Before the figures a small program whose _start calls a chain of functions through the gap
(ARM and Thumb alternately) is linked by tov_link and run under qemu-arm-static; it exits
with the sum of the chain's constants.

Usage: bench/armlink/stubs.py [--runs N] [--sizes 5000,10000,20000] [--build DIR]
"""

import argparse
import os
import shutil
import subprocess

from common import NEED_TOV_LINK, ROOT, TOV_LINK, measure, require_paths, require_tools, \
    run_measured, stub_record

OBJECTS = 100
CALLS = 10
LO, HI = 0x10000, 0x10000 + 40 * 1024 * 1024


def assemble(text, obj):
    subprocess.run(["llvm-mc", "-triple=armv7a-none-eabi", "-filetype=obj", "-o", obj, "-"],
                   input=text.encode(), check=True)


def function(name, thumb, body):
    mode = ".thumb\n.thumb_func\n" if thumb else ".arm\n"
    return (".globl %s\n.type %s,%%function\n.p2align 2\n%s%s:\n%s.size %s, .-%s\n"
            % (name, name, mode, name, body, name, name))


def make_objects(build, n):
    """Writes the 100 objects of an n-function link; returns their paths. Objects 0..49
    go low, 50..99 high; even objects are ARM, odd ones Thumb. Function i lives in object
    i % 100; a low function calls high ones and the other way round."""
    folder = os.path.join(build, "n%d" % n)
    os.makedirs(folder, exist_ok=True)
    low = [i for i in range(n) if i % OBJECTS < OBJECTS // 2]
    high = [i for i in range(n) if i % OBJECTS >= OBJECTS // 2]
    paths = []
    for o in range(OBJECTS):
        path = os.path.join(folder, "f%d.o" % o)
        paths.append(path)
        if os.path.exists(path):
            continue
        section = ".lo_code" if o < OBJECTS // 2 else ".hi_code"
        others = high if o < OBJECTS // 2 else low
        parts = ['.syntax unified\n.section %s,"ax",%%progbits\n' % section]
        if o == 0:
            parts.append(function("_start", False, "mov r7, #1\nmov r0, #0\nsvc #0\n"))
        for i in range(o, n, OBJECTS):
            calls = "".join("bl f%d\n" % others[(i * 7 + k * 1009) % len(others)]
                            for k in range(CALLS))
            parts.append(function("f%d" % i, o % 2 == 1,
                                  "push {r4, lr}\n" + calls + "pop {r4, pc}\n"))
        assemble("".join(parts), path)
    return paths


def linkers(tov_link, lld):
    starts = ["--section-start", ".lo_code=%x" % LO, "--section-start", ".hi_code=%x" % HI]
    return [
        ("tov_link", lambda out, extra: [tov_link, "--target", "elf32-littlearm", "-static"] +
         starts + extra + ["-o", out]),
        ("ld.lld", lambda out, extra: [lld, "-static"] + starts + ["-o", out]),
    ]


def check_run(build, tov_link, lld):
    """A chain of eight functions alternating between the groups and between ARM and Thumb;
    each adds its constant to r0 and calls the next."""
    qemu = shutil.which("qemu-arm-static")
    if not qemu:
        print("run check: qemu-arm-static is not installed")
        return
    folder = os.path.join(build, "chain")
    os.makedirs(folder, exist_ok=True)
    chain = 8
    expected = 0
    objs = []
    for half, section in enumerate((".lo_code", ".hi_code")):
        parts = ['.syntax unified\n.section %s,"ax",%%progbits\n' % section]
        if half == 0:
            parts.append(function("_start", False,
                                  "mov r0, #0\nbl c0\nmov r7, #1\nsvc #0\n"))
        for i in range(half, chain, 2):
            k = 3 * i + 1
            expected += k
            call = "bl c%d\n" % (i + 1) if i + 1 < chain else ""
            add = "adds r0, #%d\n" % k if i % 4 >= 2 else "add r0, r0, #%d\n" % k
            parts.append(function("c%d" % i, i % 4 >= 2,
                                  "push {r4, lr}\n" + add + call + "pop {r4, pc}\n"))
        path = os.path.join(folder, "chain%d.o" % half)
        assemble("".join(parts), path)
        objs.append(path)
    for name, command in linkers(tov_link, lld):
        out = os.path.join(folder, "chain-" + name.replace(".", "") + ".elf")
        status, _, _ = run_measured(command(out, []) + objs)
        if status != 0:
            print("run check %-8s: link failed (exit %d)" % (name, status))
            continue
        got = subprocess.run([qemu, out]).returncode
        print("run check %-8s: exit %d, expected %d: %s"
              % (name, got, expected, "yes" if got == expected else "NO"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default="5000,10000,20000")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench-armstubs"))
    args = parser.parse_args()

    tov_link = TOV_LINK
    require_paths("stubs.py", (NEED_TOV_LINK,))
    require_tools("stubs.py", ("ld.lld", "llvm-mc"), "ld.lld and llvm-mc must be installed")
    lld = shutil.which("ld.lld")
    os.makedirs(args.build, exist_ok=True)

    check_run(args.build, tov_link, lld)
    print("%-8s %-9s %8s %10s %10s %7s %7s %12s"
          % ("funcs", "linker", "relocs", "wall (s)", "peak (MB)", "passes", "stubs",
             "ns/reloc/pass"))
    for n in (int(s) for s in args.sizes.split(",")):
        objects = make_objects(args.build, n)
        relocs = n * CALLS
        for name, command in linkers(tov_link, lld):
            out = os.path.join(args.build, "n%d-%s.elf" % (n, name.replace(".", "")))
            map_path = out + ".map"
            extra = ["--map", map_path] if name == "tov_link" else []
            status, best, peak = measure(command(out, extra) + objects, args.runs)
            if status != 0:
                print("%-8d %-9s %8d  link failed (exit %d)" % (n, name, relocs, status))
                continue
            passes, stubs = stub_record(map_path) if extra else (None, None)
            per = "%12.1f" % (best * 1e9 / (relocs * passes)) if passes else "%12s" % "-"
            print("%-8d %-9s %8d %10.3f %10.1f %7s %7s %s"
                  % (n, name, relocs, best, peak / 1024.0,
                     passes if passes else "-", stubs if stubs is not None else "-", per))


if __name__ == "__main__":
    main()
