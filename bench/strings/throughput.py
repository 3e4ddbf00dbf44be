#!/usr/bin/env python3
"""Whole-file throughput of strings on a large mixed binary file.

Usage: throughput.py STRINGS [--size MIB] [--runs N] [--file PATH] [-- extra strings options]

Generates (once, into --file, default a temporary directory) a file of random binary data,
zero-filled stretches, ASCII text runs and UTF-16 text, then runs STRINGS over it several
times with its output sent to /dev/null and prints the best throughput in MB/s and the peak
resident memory of the program.
"""

import argparse
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

WORDS = (b"section symbol relocation archive member offset string table header "
         b"loader segment dynamic version note attribute property debug line").split()


def text_run(rng):
    words = [rng.choice(WORDS) for _ in range(rng.randint(1, 12))]
    return b" ".join(words)


def generate(path, size):
    rng = random.Random(4144)
    with open(path, "wb") as f:
        written = 0
        while written < size:
            kind = rng.random()
            if kind < 0.45:
                piece = rng.randbytes(rng.randint(16, 4096))
            elif kind < 0.65:
                piece = bytes(rng.randint(16, 2048))
            elif kind < 0.95:
                piece = b"\0".join(text_run(rng) for _ in range(rng.randint(1, 20))) + b"\0"
            else:
                piece = b"\0\0".join(text_run(rng).decode().encode("utf-16-le")
                                     for _ in range(rng.randint(1, 5)))
            piece = piece[: size - written]
            f.write(piece)
            written += len(piece)


def peak_memory_kib(command):
    """Peak resident memory of the program itself, through GNU time when it is there."""
    if os.path.exists("/usr/bin/time"):
        with open(os.devnull, "wb") as null:
            r = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=null,
                               stderr=subprocess.PIPE, check=True)
        return int(r.stderr.split()[-1])
    # Without it the children's figure also counts the interpreter forked before exec.
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("strings")
    ap.add_argument("--size", type=int, default=256, help="file size in MiB")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--file", help="where the generated file is kept (reused when present)")
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    args = ap.parse_args(argv[: argv.index("--")] if "--" in argv else argv)
    args.extra = extra

    size = args.size << 20
    tmp = None
    path = args.file
    if path is None:
        tmp = tempfile.TemporaryDirectory()
        path = os.path.join(tmp.name, "mixed.bin")
    if not os.path.exists(path) or os.path.getsize(path) != size:
        generate(path, size)

    best = None
    with open(os.devnull, "wb") as null:
        # One run first so the file is in the page cache.
        subprocess.run([args.strings, *args.extra, path], stdout=null, check=True)
        for _ in range(args.runs):
            start = time.perf_counter()
            subprocess.run([args.strings, *args.extra, path], stdout=null, check=True)
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
    out = subprocess.run([args.strings, *args.extra, path], capture_output=True, check=True).stdout
    peak_kib = peak_memory_kib([args.strings, *args.extra, path])

    print(f"file: {args.size} MiB mixed binary, options: {' '.join(args.extra) or '(default)'}")
    lines = out.count(b"\n")
    print(f"output: {len(out)} bytes, {lines} lines")
    print(f"best of {args.runs}: {best:.3f} s, {size / best / 1e6:.0f} MB/s")
    print(f"peak memory: {peak_kib} KiB")
    if tmp is not None:
        tmp.cleanup()


if __name__ == "__main__":
    sys.exit(main())
