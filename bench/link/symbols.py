#!/usr/bin/env python3
"""Time of entering symbols into an ELF link (the symbol step of the test linker client).

Usage: symbols.py TOV_LINK [--objects N] [--globals N] [--library N] [--members N]
                  [--runs N] [--dir PATH] [--no-instructions] [--ld-lld PATH] [--llvm-mc PATH] [--llvm-ar PATH]

TOV_LINK is the built test linker client (tests/tov/link/tov_link), run as
`tov_link --target elf32-testarm --stop-after=symbols INPUT...`. Generates N objects (2000)
of G globals each (50), every second one also referring to G symbols of a shared library;
a shared library of L exported symbols (50000), half of them under version nodes of a
version script; and an archive of M members (2000), one global each, of which the objects
refer to every tenth. Objects and members are written byte by byte here (ELF32 ARM
relocatable files: .text, .symtab, .strtab, .shstrtab); the library is assembled with
llvm-mc and linked with ld.lld. Then times the symbol step of the whole link, at the
given counts and at twice every count, and prints the best time of each and their ratio
(a linear step gives about 2).

Wall times on a busy machine stretch with the load and with the larger link's memory
traffic (its symbol table outgrows the caches); so, where valgrind is installed (and unless
--no-instructions), each link also runs once under callgrind and the ratio of the
instructions executed is printed beside the time ratio: the same figure whatever else the
machine is doing.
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


def elf_object(path, defined, undefined):
    """An ELF32 little-endian ARM relocatable object defining `defined` functions in
    .text and referring to `undefined` names."""
    strtab = bytearray(b"\0")
    syms = [struct.pack("<IIIBBH", 0, 0, 0, 0, 0, 0)]
    for name in defined:
        off = len(strtab)
        strtab += name.encode() + b"\0"
        syms.append(struct.pack("<IIIBBH", off, 4 * (len(syms) - 1), 4, 0x12, 0, 1))
    for name in undefined:
        off = len(strtab)
        strtab += name.encode() + b"\0"
        syms.append(struct.pack("<IIIBBH", off, 0, 0, 0x10, 0, 0))
    text = b"\x1e\xff\x2f\xe1" * max(1, len(defined))
    shstr = b"\0.text\0.symtab\0.strtab\0.shstrtab\0"
    symtab = b"".join(syms)
    body = bytearray(52)
    offs = {}
    for key, data in (("text", text), ("symtab", symtab), ("strtab", bytes(strtab)), ("shstrtab", shstr)):
        while len(body) % 4:
            body += b"\0"
        offs[key] = len(body)
        body += data
    while len(body) % 4:
        body += b"\0"
    shoff = len(body)
    shdrs = [bytes(40),
             struct.pack("<10I", 1, 1, 6, 0, offs["text"], len(text), 0, 0, 4, 0),
             struct.pack("<10I", 7, 2, 0, 0, offs["symtab"], len(symtab), 3, 1, 4, 16),
             struct.pack("<10I", 15, 3, 0, 0, offs["strtab"], len(strtab), 0, 0, 1, 0),
             struct.pack("<10I", 23, 3, 0, 0, offs["shstrtab"], len(shstr), 0, 0, 1, 0)]
    body += b"".join(shdrs)
    ident = b"\x7fELF\x01\x01\x01\x00" + bytes(8)
    header = ident + struct.pack("<HHIIIIIHHHHHH", 1, 40, 1, 0, 0, shoff, 0x05000000, 52, 0, 0,
                                 40, len(shdrs), 4)
    body[0:52] = header
    with open(path, "wb") as f:
        f.write(body)


def build(work, n_obj, n_glob, n_lib, n_mem, tools):
    ld_lld, llvm_mc, llvm_ar = tools
    os.makedirs(work, exist_ok=True)
    # The shared library.
    with open(os.path.join(work, "lib.s"), "w") as f:
        f.write("  .text\n")
        for k in range(n_lib):
            f.write(f"  .globl lib_{k}\n  .type lib_{k}, %function\nlib_{k}:\n  bx lr\n")
    with open(os.path.join(work, "lib.map"), "w") as f:
        half = n_lib // 2
        f.write("V1 {\n  global:\n")
        for k in range(0, half, 2):
            f.write(f"    lib_{k};\n")
        f.write("};\nV2 {\n  global:\n")
        for k in range(1, half, 2):
            f.write(f"    lib_{k};\n")
        f.write("} V1;\n")
    subprocess.run([llvm_mc, "-triple=armv7a-unknown-freebsd", "-filetype=obj",
                    os.path.join(work, "lib.s"), "-o", os.path.join(work, "lib.o")], check=True)
    subprocess.run([ld_lld, "-shared", "-soname", "libbench.so",
                    "--version-script=" + os.path.join(work, "lib.map"), "--undefined-version",
                    "-o", os.path.join(work, "libbench.so"), os.path.join(work, "lib.o")], check=True)
    # The archive.
    members = []
    for m in range(n_mem):
        p = os.path.join(work, f"m{m}.o")
        elf_object(p, [f"member_{m}"], [])
        members.append(p)
    archive = os.path.join(work, "libmembers.a")
    if os.path.exists(archive):
        os.unlink(archive)
    subprocess.run([llvm_ar, "rcs", archive] + members, check=True)
    # The objects.
    objects = []
    for i in range(n_obj):
        p = os.path.join(work, f"o{i}.o")
        undefined = [f"member_{(i * 10) % n_mem}"]
        if i % 2 == 0:
            undefined += [f"lib_{(i * n_glob + j) % n_lib}" for j in range(n_glob)]
        elf_object(p, [f"obj_{i}_{j}" for j in range(n_glob)], undefined)
        objects.append(p)
    return objects + [archive, os.path.join(work, "libbench.so")]


def best_time(program, inputs, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([program, "--target", "elf32-testarm", "--stop-after=symbols"] + inputs,
                       check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best


def instructions(program, inputs):
    """Instructions executed by one symbol step, counted by callgrind."""
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                             program, "--target", "elf32-testarm", "--stop-after=symbols"] + inputs,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = result.stderr.decode(errors="replace")
    found = re.search(r"Collected\s*:\s*(\d+)", err) or re.search(r"I\s+refs:\s+([\d,]+)", err)
    if result.returncode != 0 or not found:
        sys.exit("the link under callgrind failed: " + err)
    return int(found.group(1).replace(",", ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--objects", type=int, default=2000)
    ap.add_argument("--globals", type=int, default=50)
    ap.add_argument("--library", type=int, default=50000)
    ap.add_argument("--members", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir")
    ap.add_argument("--no-instructions", action="store_true")
    ap.add_argument("--ld-lld", default=shutil.which("ld.lld") or "ld.lld")
    ap.add_argument("--llvm-mc", default=shutil.which("llvm-mc") or "llvm-mc")
    ap.add_argument("--llvm-ar", default=shutil.which("llvm-ar") or "llvm-ar")
    a = ap.parse_args()
    base = a.dir or tempfile.mkdtemp(prefix="tov-bench-link-")
    tools = (a.ld_lld, a.llvm_mc, a.llvm_ar)
    results = []
    counts = []
    count_instructions = not a.no_instructions and shutil.which("valgrind")
    for scale in (1, 2):
        work = os.path.join(base, f"x{scale}")
        inputs = build(work, a.objects * scale, a.globals, a.library * scale, a.members * scale, tools)
        t = best_time(a.program, inputs, a.runs)
        results.append(t)
        print(f"objects {a.objects * scale}, globals each {a.globals}, library symbols "
              f"{a.library * scale}, archive members {a.members * scale}: {t:.3f} s")
        if count_instructions:
            counts.append(instructions(a.program, inputs))
            print(f"  instructions: {counts[-1]:,}")
    print(f"ratio of the doubled link: {results[1] / results[0]:.2f}")
    if counts:
        print(f"ratio of the doubled link's instructions: {counts[1] / counts[0]:.2f}")
    if not a.dir:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
