#!/usr/bin/env python3
"""Time and peak memory of vantor answering many addresses from standard input.

Usage: addresses.py VANTOR [--files N] [--functions N] [--addresses N] [--runs N] [--dir PATH]

VANTOR is the built program (tools/vantor/vantor). Writes N C++ files (300 by default) of
M functions each (20), in namespaces so that names are mangled, every function calling two
levels of inlined helpers; compiles them with clang for 32-bit ARM (-O2, DWARF 5,
-ffunction-sections) and links them with ld.lld. Picks K instruction addresses (100000)
at random in the code (seeded, so every run asks the same), and runs
"vantor -f -i -C -e PROGRAM" with them on standard input; then the same number of
symbol+offset requests (mangled function names with an offset into the function), and the
addresses again of a copy without debug information (symbol table only). Prints
for each the elapsed time (best of the runs), the answers per second and the peak resident
memory of the process. Then "vantor -a -f -i -C" reads the addresses from a pipe twice,
answering once into a regular file and once into a pipe, and prints both times, their
ratio and (when strace is installed) the write calls of the pipe run.
"""

import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

TRIPLE = "armv7a-unknown-freebsd"


def write_sources(directory, files, functions):
    paths = []
    for f in range(files):
        path = os.path.join(directory, "unit%d.cpp" % f)
        with open(path, "w") as out:
            out.write("namespace bench%d {\n" % f)
            out.write("static inline __attribute__((always_inline)) int leaf(int x) {\n"
                      "  return x * 3 + 1;\n}\n")
            out.write("static inline __attribute__((always_inline)) int mid(int x) {\n"
                      "  return leaf(x ^ 5) * 7;\n}\n")
            for i in range(functions):
                out.write("int function_%d(int a, int b) {\n"
                          "  int r = mid(a) + leaf(b) + %d;\n"
                          "  for (int i = 0; i < b; ++i) r += mid(r + i);\n"
                          "  return r * 2;\n}\n" % (i, i))
            out.write("}\n")
        paths.append(path)
    return paths


def build(directory, sources):
    objects = []
    procs = []
    for src in sources:
        obj = src + ".o"
        procs.append(subprocess.Popen(["clang", "--target=" + TRIPLE, "-O2", "-g", "-gdwarf-5",
                                       "-ffunction-sections", "-fno-exceptions", "-c", src,
                                       "-o", obj]))
        objects.append(obj)
        if len(procs) >= 4:
            for p in procs:
                p.wait()
            procs = []
    for p in procs:
        p.wait()
    exe = os.path.join(directory, "program.elf")
    subprocess.check_call(["ld.lld", "-e", "0", "-o", exe] + objects)
    return exe


def code_ranges_and_count(path):
    """[start, end) of every allocated executable section, from the ELF32 section headers,
    and the number of section headers."""
    data = open(path, "rb").read()
    little = data[5] == 1
    e = "<" if little else ">"
    shoff, = struct.unpack_from(e + "I", data, 32)
    shentsize, shnum = struct.unpack_from(e + "HH", data, 46)
    ranges = []
    for i in range(shnum):
        (_, _, flags, addr, _, size) = struct.unpack_from(e + "IIIIII", data, shoff + i * shentsize)
        if flags & 0x6 == 0x6 and size:  # SHF_ALLOC | SHF_EXECINSTR
            ranges.append((addr, addr + size))
    return ranges, shnum


def code_ranges(path):
    return code_ranges_and_count(path)[0]


def debug_size(path):
    """Total size of the .debug_* sections, the yardstick for the peak memory."""
    data = open(path, "rb").read()
    e = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(e + "I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from(e + "HHH", data, 46)
    names = struct.unpack_from(e + "10I", data, shoff + shstrndx * shentsize)[4]
    total = 0
    for i in range(shnum):
        header = struct.unpack_from(e + "10I", data, shoff + i * shentsize)
        name = data[names + header[0]:data.index(b"\0", names + header[0])]
        if name.startswith(b".debug_"):
            total += header[5]
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vantor")
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--functions", type=int, default=20)
    parser.add_argument("--addresses", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="vantor-bench-")
    os.makedirs(directory, exist_ok=True)
    exe = build(directory, write_sources(directory, args.files, args.functions))

    ranges = code_ranges(exe)
    print("debug sections: %.1f MiB" % (debug_size(exe) / 1048576.0))
    rng = random.Random(44)
    lines = []
    for _ in range(args.addresses):
        start, end = rng.choice(ranges)
        lines.append("0x%x\n" % (start + 4 * rng.randrange((end - start) // 4)))
    input_path = os.path.join(directory, "addresses.txt")
    with open(input_path, "w") as out:
        out.writelines(lines)
    names = []
    for _ in range(args.addresses):
        unit, fn = "bench%d" % rng.randrange(args.files), "function_%d" % rng.randrange(args.functions)
        names.append("_ZN%d%s%d%sEii+%d\n" % (len(unit), unit, len(fn), fn, 4 * rng.randrange(8)))
    names_path = os.path.join(directory, "symbols.txt")
    with open(names_path, "w") as out:
        out.writelines(names)

    stripped = os.path.join(directory, "stripped.elf")
    subprocess.check_call(["llvm-objcopy", "--strip-debug", exe, stripped])
    status = 0
    for kind, program, path in (("addresses", exe, input_path),
                                ("symbol+offset requests", exe, names_path),
                                ("addresses, symbols only", stripped, input_path)):
        status |= measure(args, program, kind, path)
    status |= pipe_and_file(args, exe, input_path, directory)
    return status


def run_from_pipe(argv, data, out_path):
    """Runs ARGV with DATA written into its standard input through a pipe, its output into
    the regular file OUT_PATH or, when that is None, into a pipe that is read at once. The
    elapsed time, or None when the program fails."""
    out = open(out_path, "wb") if out_path else subprocess.PIPE
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out)

    def feed():
        try:
            proc.stdin.write(data)
        finally:
            proc.stdin.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    if out_path is None:
        fd = proc.stdout.fileno()
        while os.read(fd, 1 << 20):
            pass
    status = proc.wait()
    elapsed = time.perf_counter() - start
    feeder.join()
    if out_path:
        out.close()
    return None if status != 0 else elapsed


def write_calls(argv, input_path):
    """The write calls of ARGV reading INPUT_PATH through a pipe and answering into a pipe,
    counted by strace; None without strace."""
    if not shutil.which("strace"):
        return None
    quoted = " ".join("'%s'" % a for a in argv)
    r = subprocess.run("cat '%s' | strace -f -c -e trace=write -o /dev/stderr %s | cat >/dev/null"
                       % (input_path, quoted), shell=True, stderr=subprocess.PIPE, text=True)
    for row in r.stderr.splitlines():
        fields = row.split()
        if fields and fields[-1] == "write" and re.match(r"^[\d.]+$", fields[0]):
            return int(fields[3])
    return 0


def pipe_and_file(args, exe, input_path, directory):
    argv = [args.vantor, "-a", "-f", "-i", "-C", "-e", exe]
    data = open(input_path, "rb").read()
    out_path = os.path.join(directory, "answers.txt")
    best = {"file": None, "pipe": None}
    for _ in range(args.runs):
        for kind, target in (("file", out_path), ("pipe", None)):
            t = run_from_pipe(argv, data, target)
            if t is None:
                print("vantor failed", file=sys.stderr)
                return 1
            best[kind] = t if best[kind] is None else min(best[kind], t)
    writes = write_calls(argv, input_path)
    print("%d addresses read from a pipe by vantor -a -f -i -C: into a regular file %.3f s, "
          "into a pipe %.3f s (x%.2f)%s" % (args.addresses, best["file"], best["pipe"],
                                            best["pipe"] / best["file"],
                                            "" if writes is None else ", %d write calls" % writes))
    return 0


def time_vantor(vantor, exe, input_path, runs):
    """Runs "vantor -f -i -C -e EXE" on the requests of INPUT_PATH RUNS times: the best
    elapsed time, the largest peak resident memory (KiB) and the answer lines, or None when
    vantor fails."""
    best = None
    peak = 0
    answers = 0
    for _ in range(runs):
        with open(input_path, "rb") as stdin:
            start = time.perf_counter()
            proc = subprocess.Popen([vantor, "-f", "-i", "-C", "-e", exe], stdin=stdin,
                                    stdout=subprocess.PIPE)
            out = proc.stdout.read()
            _, status, usage = os.wait4(proc.pid, 0)
            elapsed = time.perf_counter() - start
        if status != 0:
            print("vantor failed with status %d" % status, file=sys.stderr)
            return None
        answers = out.count(b"\n")
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, usage.ru_maxrss)
    return best, peak, answers


def measure(args, exe, kind, input_path):
    timed = time_vantor(args.vantor, exe, input_path, args.runs)
    if timed is None:
        return 1
    best, peak, answers = timed
    print("%d functions in %d units, %d %s: %.3f s, %.0f answers/s, %d output lines, "
          "peak memory %.1f MiB" % (args.files * args.functions, args.files, args.addresses,
                                    kind, best, args.addresses / best, answers, peak / 1024.0))
    return 0




if __name__ == "__main__":
    sys.exit(main())
