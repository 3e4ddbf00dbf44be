#!/usr/bin/env python3
"""What format detection costs size: time and system calls per file or member.

Usage: detection.py SIZE [OTHER_SIZE ...] [--members N] [--files N] [--runs N] [--dir PATH]

Writes (into --dir, default a temporary directory) four inputs and runs every given size
program over each of them:
  - an archive of N ARM relocatable members (2,000 by default) with a symbol map;
  - an archive of N Intel Hex members (every ELF candidate is tried and refused);
  - N small files (1,000 by default): ARM objects, Intel Hex files and plain text in turn,
    given to one size command;
  - the same N files as Intel Hex and text only (no ARM object ends the search early).
Prints the best time of the runs in microseconds per member or file and, when strace is
installed, the read and lseek calls per member or file. Give the size of an earlier build
as a second program to compare the two.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

TRIPLE = "armv7a-unknown-freebsd"


def header(name, size):
    return b"%-16s%-12s%-6s%-6s%-8s%-10s`\n" % (name, b"0", b"0", b"0", b"644", b"%d" % size)


def ihex(data, address=0):
    out = []
    for i in range(0, len(data), 16):
        chunk = data[i:i + 16]
        a = address + i
        rec = bytes([len(chunk), (a >> 8) & 0xff, a & 0xff, 0]) + chunk
        out.append(b":" + rec.hex().upper().encode() + b"%02X\n" % ((-sum(rec)) & 0xff))
    return b"".join(out) + b":00000001FF\n"


def elf_object(workdir):
    src = os.path.join(workdir, "m.s")
    obj = os.path.join(workdir, "m.o")
    with open(src, "w") as f:
        f.write(".text\n.globl f\nf:\n  nop\n  nop\n.data\n.word 1\n.bss\n.space 64\n")
    subprocess.run(["llvm-mc", "-triple=" + TRIPLE, "-filetype=obj", "-o", obj, src], check=True)
    with open(obj, "rb") as f:
        return f.read()


def write_archive(path, members):
    """members: list of (name, data, symbol); GNU long names and a symbol map."""
    names = b""
    fields = []
    for name, _, _ in members:
        fields.append(b"/%d" % len(names))
        names += name + b"/\n"
    longnames = header(b"//", len(names)) + names + (b"\n" if len(names) & 1 else b"")
    symbols = b"".join(s + b"\0" for _, _, s in members)
    map_size = 4 + 4 * len(members) + len(symbols)
    map_size += map_size & 1
    offset = 8 + 60 + map_size + len(longnames)
    offsets = []
    for _, data, _ in members:
        offsets.append(offset)
        offset += 60 + len(data) + (len(data) & 1)
    armap = struct.pack(">I", len(members)) + b"".join(struct.pack(">I", o) for o in offsets)
    armap += symbols + (b"\0" if (4 + 4 * len(members) + len(symbols)) & 1 else b"")
    with open(path, "wb") as f:
        f.write(b"!<arch>\n" + header(b"/", len(armap)) + armap + longnames)
        for field, (_, data, _) in zip(fields, members):
            f.write(header(field, len(data)) + data + (b"\n" if len(data) & 1 else b""))


def best_time(command, runs):
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def system_calls(command, workdir):
    """The counts of read, lseek and all system calls, or None without strace."""
    if not shutil.which("strace"):
        return None
    out = os.path.join(workdir, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", out, *command], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    counts = {}
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m:
                counts[m.group(2)] = int(m.group(1))
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total\s*$", line)
            if m:
                counts["total"] = int(m.group(1))
    return counts


def measure(label, programs, args_of, units, runs, workdir):
    print(f"{label} ({units} members or files)")
    for program in programs:
        command = [program, *args_of()]
        r = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        t = best_time(command, runs)
        line = f"  {program}: exit {r.returncode}, {t * 1e6 / units:.2f} us each"
        calls = system_calls(command, workdir)
        if calls:
            line += (f", read {calls.get('read', 0) / units:.2f}, lseek "
                     f"{calls.get('lseek', 0) / units:.2f}, all calls "
                     f"{calls.get('total', 0) / units:.2f} each")
        print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--members", type=int, default=2000)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir")
    args = ap.parse_args()
    if not shutil.which("llvm-mc"):
        print("llvm-mc is needed to make the ARM members")
        return 1

    tmp = None
    workdir = args.dir
    if workdir is None:
        tmp = tempfile.TemporaryDirectory()
        workdir = tmp.name
    os.makedirs(workdir, exist_ok=True)

    arm = elf_object(workdir)
    hexdata = ihex(bytes(range(64)))
    text = b"just some words, not an object file\n" * 2

    arm_archive = os.path.join(workdir, "arm.a")
    write_archive(arm_archive, [(b"member_%05d.o" % i, arm, b"symbol_%05d" % i)
                                for i in range(args.members)])
    hex_archive = os.path.join(workdir, "hex.a")
    write_archive(hex_archive, [(b"member_%05d.hex" % i, hexdata, b"symbol_%05d" % i)
                                for i in range(args.members)])
    mixed, no_elf = [], []
    for i in range(args.files):
        kind = i % 3
        path = os.path.join(workdir, "file_%05d" % i)
        with open(path, "wb") as f:
            f.write((arm, hexdata, text)[kind])
        mixed.append(path)
        path = os.path.join(workdir, "other_%05d" % i)
        with open(path, "wb") as f:
            f.write(hexdata if i % 2 == 0 else text)
        no_elf.append(path)

    measure("archive of ARM objects", args.programs, lambda: [arm_archive], args.members,
            args.runs, workdir)
    measure("archive of Intel Hex members", args.programs, lambda: [hex_archive], args.members,
            args.runs, workdir)
    measure("small files: ARM objects, Intel Hex, text", args.programs, lambda: mixed,
            args.files, args.runs, workdir)
    measure("small files: Intel Hex and text", args.programs, lambda: no_elf, args.files,
            args.runs, workdir)

    if tmp is not None:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
