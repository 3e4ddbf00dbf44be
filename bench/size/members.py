#!/usr/bin/env python3
"""Time and peak memory of size over a large archive, and over a large ARM executable.

Usage: members.py SIZE [--members N] [--kind elf|hex] [--runs N] [--dir PATH]
                       [--exe-mib MIB] [-- extra size options]

Writes (into --dir, default a temporary directory) an archive of N members (3,000 by
default) with a GNU long-name table and a COFF symbol map holding one symbol per member.
The members are copies of one small ARM object made with llvm-mc (--kind elf), or Intel
Hex files of 2 KiB of data (--kind hex). Every tenth member is ten times larger, so the
peak memory can be compared with that of an archive of the largest member alone. With
--exe-mib, an ARM executable whose text is that many MiB is linked with ld.lld and
timed as well. Prints the best time of the runs and the peak resident memory of size.
"""

import argparse
import os
import resource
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


def elf_object(workdir, words):
    src = os.path.join(workdir, "m.s")
    obj = os.path.join(workdir, "m.o")
    with open(src, "w") as f:
        f.write(".text\n.globl f\nf:\n" + "  nop\n" * words + ".data\n.word 1\n.bss\n.space 64\n")
    subprocess.run(["llvm-mc", "-triple=" + TRIPLE, "-filetype=obj", "-o", obj, src], check=True)
    with open(obj, "rb") as f:
        return f.read()


def write_archive(path, members):
    """members: list of (name, data, symbol). GNU format: long names, a COFF map."""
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


def peak_memory_kib(command):
    if os.path.exists("/usr/bin/time"):
        r = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        return int(r.stderr.split()[-1])
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def best_time(command, runs):
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def report(label, command, runs):
    r = subprocess.run(command, capture_output=True)
    lines = r.stdout.count(b"\n")
    errors = r.stderr.count(b"\n")
    print(f"{label}: exit {r.returncode}, {lines} lines out, {errors} lines of messages")
    if errors:
        print("  first message: " + r.stderr.splitlines()[0].decode(errors="replace"))
    print(f"  best of {runs}: {best_time(command, runs) * 1000:.1f} ms, "
          f"peak memory: {peak_memory_kib(command)} KiB")


def main():
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    ap = argparse.ArgumentParser()
    ap.add_argument("size")
    ap.add_argument("--members", type=int, default=3000)
    ap.add_argument("--kind", choices=("elf", "hex"), default="elf")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir")
    ap.add_argument("--exe-mib", type=int, default=0)
    args = ap.parse_args(argv[: argv.index("--")] if "--" in argv else argv)

    tmp = None
    workdir = args.dir
    if workdir is None:
        tmp = tempfile.TemporaryDirectory()
        workdir = tmp.name
    os.makedirs(workdir, exist_ok=True)

    if args.kind == "elf" and shutil.which("llvm-mc"):
        small, large = elf_object(workdir, 512), elf_object(workdir, 5120)
    else:
        args.kind = "hex"
        small, large = ihex(bytes(range(256)) * 8), ihex(bytes(range(256)) * 80)
    members = []
    for i in range(args.members):
        data = large if i % 10 == 9 else small
        members.append((b"member_with_a_long_name_%05d.o" % i, data, b"symbol_%05d" % i))
    many = os.path.join(workdir, "many.a")
    write_archive(many, members)
    one = os.path.join(workdir, "largest.a")
    write_archive(one, [(b"largest_member.o", large, b"symbol")])

    print(f"archive: {args.members} {args.kind} members, {os.path.getsize(many)} bytes; "
          f"options: {' '.join(extra) or '(default)'}")
    report("many members", [args.size, *extra, many], args.runs)
    report("largest member alone", [args.size, *extra, one], args.runs)

    if args.exe_mib and shutil.which("llvm-mc") and shutil.which("ld.lld"):
        src = os.path.join(workdir, "big.s")
        with open(src, "w") as f:
            f.write(".text\n.globl _start\n_start:\n  .space %d\n.data\n.word 1\n.bss\n.space 4096\n"
                    % (args.exe_mib << 20))
        obj = os.path.join(workdir, "big.o")
        exe = os.path.join(workdir, "big")
        subprocess.run(["llvm-mc", "-triple=" + TRIPLE, "-filetype=obj", "-o", obj, src], check=True)
        subprocess.run(["ld.lld", "-o", exe, obj], check=True)
        report(f"ARM executable of {args.exe_mib} MiB text", [args.size, *extra, exe], args.runs)

    if tmp is not None:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
