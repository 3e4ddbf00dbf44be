#!/usr/bin/env python3
"""Cost per archive member of size, size -A and strings -d, and how it grows with archives.

Usage: archives.py BUILD_DIR [--members N] [--copies 1,10,30] [--runs N] [--dir PATH]
                  [--instructions]

BUILD_DIR is the build tree (it holds tools/size/size and tools/strings/strings). Writes
(into --dir, default a temporary directory) an archive of N ELF32 ARM relocatable members
(2,000 by default) made with llvm-mc and llvm-ar: each member has 10 to 20 sections (code,
data, read-only data and bss, a few function sections with their relocations, attributes,
the symbol and string tables), a long name, and the archive has a symbol map. Then runs
"size", "size -A" and "strings -d" over 1, 10 and 30 copies of it (hard links, each named
on the command line) and prints, for each, the best elapsed time of the runs, the
microseconds per member, the time per archive beyond start-up (equal figures mean the walk
is linear in the number of archives), and, when strace is installed, the system calls per
member counted with "strace -c -f". With --instructions (and valgrind installed) also the
instructions per member, counted with callgrind over two archives less one: a figure that
a loaded machine does not disturb.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TRIPLE = "armv7a-unknown-freebsd"


def member_source(index, extra_sections, note):
    """Assembly of one member: the four usual sections, `extra_sections` function sections
    (each with a call, so each gets a relocation section), the attributes, and with `note`
    one note section more."""
    lines = [".syntax unified", ".arm", ".eabi_attribute 6, 10", ".eabi_attribute 18, 4",
             ".text", ".globl entry_%d" % index, "entry_%d:" % index]
    lines += ["  add r0, r0, #%d" % k for k in range(24)]
    lines += ["  bx lr", ".data", ".globl table_%d" % index, "table_%d:" % index,
              "  .word 1, 2, 3, 4, 5, 6, 7, 8", ".section .rodata,\"a\"",
              "  .asciz \"member %d of the benchmark archive\"" % index, ".bss", "  .space 96"]
    for k in range(extra_sections):
        name = "helper_%d_%d" % (index, k)
        lines += [".section .text.%s,\"ax\",%%progbits" % name, ".globl " + name, name + ":",
                  "  push {r4, lr}", "  bl external_%d" % k, "  pop {r4, pc}"]
    if note:
        lines += [".section .note.member,\"\",%note", "  .word 4, 4, 1", "  .asciz \"tov\""]
    return "\n".join(lines) + "\n"


def make_members(workdir, count):
    """Object files for the archive. Assembling 2,000 sources takes long, so 11 shapes are
    assembled (10 to 20 sections, counting the null one) and each member is a copy of
    one, under its own name."""
    shapes = []
    for total in range(10, 21):
        # null, .strtab, .text, .data, .bss, .rodata, .ARM.attributes, .symtab: 8, then
        # two for every function section (its code and its relocations), and the note.
        functions, note = (total - 8) // 2, (total - 8) % 2
        src = os.path.join(workdir, "shape%d.s" % total)
        obj = os.path.join(workdir, "shape%d.o" % total)
        with open(src, "w") as f:
            f.write(member_source(total, functions, note))
        subprocess.run(["llvm-mc", "-triple=" + TRIPLE, "-filetype=obj", "-o", obj, src],
                       check=True)
        shapes.append(obj)
    members_dir = os.path.join(workdir, "members")
    os.makedirs(members_dir, exist_ok=True)
    paths = []
    for i in range(count):
        path = os.path.join(members_dir, "library_member_%05d.o" % i)
        shutil.copyfile(shapes[i % len(shapes)], path)
        paths.append(path)
    return paths


def section_count(path):
    with open(path, "rb") as f:
        data = f.read(52)
    return int.from_bytes(data[48:50], "little")


def best_time(argv, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if r.returncode != 0:
            sys.exit("%s exited with status %d" % (" ".join(argv[:2]), r.returncode))
        best = elapsed if best is None else min(best, elapsed)
    return best


def syscalls(argv, workdir):
    """Total system calls of the run and the counts of the busiest ones, or None."""
    if not shutil.which("strace"):
        return None
    out = os.path.join(workdir, "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", out] + argv, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    calls = {}
    total = None
    with open(out) as f:
        for row in f:
            fields = row.split()
            if len(fields) >= 5 and re.match(r"^[\d.]+$", fields[0]):
                name = fields[-1]
                number = int(fields[3])
                if name == "total":
                    total = number
                else:
                    calls[name] = number
    return total, sorted(calls.items(), key=lambda kv: -kv[1])[:4]


def instructions_per_member(argv, archives, members, workdir):
    """Instructions per member counted by callgrind: a run over two archives less a run
    over one, so that start-up cancels; None without valgrind."""
    if not shutil.which("valgrind"):
        return None
    counts = []
    for n in (1, 2):
        out = os.path.join(workdir, "callgrind.out")
        r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] +
                           argv + archives[:n], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        found = re.search(r"Collected : (\d+)", r.stderr)
        if not found:
            return None
        counts.append(int(found.group(1)))
    return (counts[1] - counts[0]) / members


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--members", type=int, default=2000)
    ap.add_argument("--copies", default="1,10,30")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir")
    ap.add_argument("--instructions", action="store_true",
                    help="also count instructions per member with callgrind")
    args = ap.parse_args()
    size = os.path.join(args.build, "tools/size/size")
    strings = os.path.join(args.build, "tools/strings/strings")
    copies = [int(c) for c in args.copies.split(",")]

    tmp = None
    workdir = args.dir
    if workdir is None:
        tmp = tempfile.TemporaryDirectory(prefix="size-archives-")
        workdir = tmp.name
    os.makedirs(workdir, exist_ok=True)

    members = make_members(workdir, args.members)
    archive = os.path.join(workdir, "library.a")
    if os.path.exists(archive):
        os.remove(archive)
    subprocess.run(["llvm-ar", "rcs", archive] + members, check=True)
    counts = sorted({section_count(m) for m in members})
    links = []
    for k in range(max(copies)):
        link = os.path.join(workdir, "copy%02d.a" % k)
        if os.path.exists(link):
            os.remove(link)
        try:
            os.link(archive, link)
        except OSError:
            shutil.copyfile(archive, link)
        links.append(link)
    single = members[0]
    print("archive: %d members of %d to %d sections, %d bytes, with a symbol map"
          % (args.members, counts[0], counts[-1], os.path.getsize(archive)))

    for label, tool in (("size", [size]), ("size -A", [size, "-A"]),
                        ("strings -d", [strings, "-d"])):
        # Start-up is a small figure subtracted from each run: measured with more runs, so
        # its noise does not swamp a cheap walk such as strings -d over one archive.
        start_up = best_time(tool + [single], max(3 * args.runs, 9))
        one = None
        for n in copies:
            argv = tool + links[:n]
            t = best_time(argv, args.runs)
            total_members = n * args.members
            per_archive = max(t - start_up, 0.0) / n
            if one is None:
                one = per_archive or 1e-9
            line = ("%-10s %2d archives: %8.1f ms, %5.2f us/member, %6.2f ms/archive beyond "
                    "start-up (x%.2f of one)" % (label, n, t * 1000, t * 1e6 / total_members,
                                                per_archive * 1000, per_archive / one))
            counted = syscalls(argv, workdir)
            if counted:
                total, top = counted
                line += ", %.2f system calls/member (%s)" % (
                    total / total_members, ", ".join("%s %d" % kv for kv in top))
            print(line)
        print("%-10s start-up (one small object): %.1f ms" % (label, start_up * 1000))
        if args.instructions:
            counted = instructions_per_member(tool, links, args.members, workdir)
            if counted is not None:
                print("%-10s %.0f instructions/member (callgrind, two archives less one)"
                      % (label, counted))

    if tmp is not None:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
