#!/usr/bin/env python3
"""Filter throughput of desmo on a large linker-map-like text.

Usage: throughput.py DESMO [--size MIB] [--runs N] [--file PATH] [--out PATH] [-- extra options]

Generates (once, into --file, default a temporary directory) a text of about --size MiB in
which about one word in ten is a mangled name (Itanium C++ of many shapes, legacy and v0 Rust,
D, broken ones) and the rest are the words, addresses, numbers, local labels and underscored
identifiers of a symbol listing. Runs DESMO over it with its output going to a regular file
(--out), first on a quarter of the text and then on all of it, and prints the best time, the
throughput, the peak resident memory and the time per MiB of both sizes (equal figures mean
the filter is linear in its input). `cat` over the same file gives the input-bound reference.
Then the whole text once more with desmo's output going into a pipe that is read at once
(the pipe run beside the file run), with the ratio of the two times.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

IDENTS = ("foo bar baz qux run init parse reader writer buffer node tree table entry value key "
          "index section symbol header loader segment stream cursor").split()
PLAIN = ("call jmp mov from to at in of the function offset size align load store "
         "text data bss rodata note debug").split()


def ident(rng):
    s = rng.choice(IDENTS)
    if rng.random() < 0.3:
        s += rng.choice(IDENTS).capitalize()
    return "%d%s" % (len(s), s)


def nested(rng, n):
    return "N" + "".join(ident(rng) for _ in range(n)) + "E"


def cxx_name(rng):
    builtin = "vcilmjxfdbsth"
    params = "".join(rng.choice(builtin) for _ in range(rng.randint(0, 4))) or "v"
    shapes = [
        lambda: "_Z" + ident(rng) + params,
        lambda: "_Z" + nested(rng, rng.randint(2, 4)) + params,
        lambda: "_ZN" + ident(rng) + ident(rng) + "C2Ev",
        lambda: "_ZN" + ident(rng) + ident(rng) + "D1Ev",
        lambda: "_ZTV" + ident(rng),
        lambda: "_ZTI" + nested(rng, 2),
        lambda: "_ZThn8_N" + ident(rng) + ident(rng) + "Ev",
        lambda: "_ZNSt6vectorIiSaIiEE9push_backERKi",
        lambda: "_ZNK" + ident(rng) + ident(rng) + "Ev",
        lambda: "_Z" + ident(rng) + "RKSs" + "PKc",
        lambda: "_Z" + ident(rng) + "IiEvT_",
        lambda: "_ZZ" + ident(rng) + "vENKUlvE_clEv",
        lambda: "_Z" + ident(rng) + "v.constprop.0",
        lambda: "_Z" + ident(rng) + "PFivE" + params,
        lambda: "_GLOBAL__sub_I_" + rng.choice(IDENTS) + ".cpp",
        lambda: "_ZN" + ident(rng) + "17h%016xE" % rng.getrandbits(64),
        lambda: "_RNvC%s%s" % (ident(rng), ident(rng)),
        lambda: "_RNvNtC%s%s%s" % (ident(rng), ident(rng), ident(rng)),
        lambda: "_D" + ident(rng) + ident(rng) + "FiZv",
        lambda: "_D" + ident(rng) + ident(rng) + "i",
        lambda: "_Z" + ident(rng)[:-1],  # broken: the identifier runs short
    ]
    return rng.choice(shapes)()


def other_word(rng):
    r = rng.random()
    if r < 0.45:
        return rng.choice(PLAIN)
    if r < 0.6:
        return "0x%08x" % rng.getrandbits(32)
    if r < 0.7:
        return str(rng.randint(0, 99999))
    if r < 0.8:
        return "_" * rng.randint(1, 2) + rng.choice(IDENTS)
    if r < 0.87:
        return ".L%d" % rng.randint(0, 9999)
    if r < 0.92:
        return rng.choice(("$a", "$t", "$d", "$x"))
    return rng.choice(IDENTS) + "." + rng.choice(("c", "o", "cpp", "h"))


def line(rng):
    words = []
    for _ in range(rng.randint(3, 14)):
        w = cxx_name(rng) if rng.random() < 0.10 else other_word(rng)
        if rng.random() < 0.03:
            w = rng.choice(".$") + w
        words.append(w)
    sep = rng.choice((" ", "  ", "\t", ", ", " <", "> ", " (", ") ", " = "))
    return sep.join(words) + "\n"


def generate(path, size):
    rng = random.Random(1)
    pool = [line(rng).encode() for _ in range(40000)]
    written = 0
    with open(path, "wb") as f:
        while written < size:
            chunk = b"".join(rng.choice(pool) for _ in range(4096))
            f.write(chunk)
            written += len(chunk)


def run_once(argv, infile, outfile):
    # GNU time reports the peak of the program alone, not of the process that forked it.
    with open(infile, "rb") as fin, open(outfile, "wb") as fout:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdin=fin, stdout=fout,
                              stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("%s exited with status %d" % (argv[0], proc.returncode))
    return elapsed, int(proc.stderr.split()[-1])


def best_into(argv, infile, outfile, runs):
    """The best time of ARGV reading INFILE with its output into the regular file OUTFILE,
    or, when that is None, into a pipe read at once (the same way for both)."""
    times = []
    for _ in range(runs):
        with open(infile, "rb") as fin:
            fout = open(outfile, "wb") if outfile else subprocess.PIPE
            start = time.perf_counter()
            proc = subprocess.Popen(argv, stdin=fin, stdout=fout)
            if outfile is None:
                while proc.stdout.read(1 << 20):
                    pass
            status = proc.wait()
            times.append(time.perf_counter() - start)
            if outfile:
                fout.close()
        if status != 0:
            sys.exit("%s exited with status %d" % (argv[0], status))
    return min(times)


def best(argv, infile, outfile, runs):
    times, peaks = [], []
    for _ in range(runs):
        t, rss = run_once(argv, infile, outfile)
        times.append(t)
        peaks.append(rss)
    return min(times), max(peaks)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("desmo")
    ap.add_argument("--size", type=int, default=100, help="MiB of text")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--file")
    ap.add_argument("--out")
    ap.add_argument("extra", nargs="*")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="desmo-bench-")
    path = args.file or os.path.join(tmp, "listing.txt")
    size = args.size << 20
    if not os.path.exists(path) or os.path.getsize(path) < size:
        t = time.perf_counter()
        generate(path, size)
        print("generated %s (%.0f MiB) in %.1f s" % (path, os.path.getsize(path) / 2**20,
                                                    time.perf_counter() - t))
    quarter = path + ".quarter"
    with open(path, "rb") as f, open(quarter, "wb") as q:
        q.write(f.read(os.path.getsize(path) // 4))
    out = args.out or os.path.join(tmp, "demangled.txt")

    argv = [args.desmo] + args.extra
    for label, infile in (("quarter", quarter), ("full", path)):
        mib = os.path.getsize(infile) / 2**20
        t_cat, _ = best(["cat"], infile, out, args.runs)
        t, rss = best(argv, infile, out, args.runs)
        print("%-7s %6.1f MiB: desmo %.3f s (%.0f MiB/s, %.2f ms/MiB), peak %.1f MiB; "
              "cat %.3f s" % (label, mib, t, mib / t, 1000 * t / mib, rss / 1024, t_cat))
    print("output: %s (%.0f MiB)" % (out, os.path.getsize(out) / 2**20))
    mib = os.path.getsize(path) / 2**20
    t_file = best_into(argv, path, out, args.runs)
    t_pipe = best_into(argv, path, None, args.runs)
    print("full    %6.1f MiB: into a regular file %.3f s, into a pipe %.3f s (x%.2f)"
          % (mib, t_file, t_pipe, t_pipe / t_file))
    os.remove(quarter)


if __name__ == "__main__":
    main()
