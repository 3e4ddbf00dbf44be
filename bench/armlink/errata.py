#!/usr/bin/env python3
"""The erratum scans at scale: the static link of sqlite3 (the amalgamation and its shell)
compiled for Thumb-2 (ARMv7-A) against the armhf C library, by tov_link with the Cortex-A8
fix and the STM32L4XX scan on, beside the same link with both off, and ld.lld's
--fix-cortex-a8 link of the same inputs. Prints each link's wall time (best of N runs),
peak memory (maximum resident set of the linker process), tov_link's stub sizing passes
and stubs made (its map's "stubs" record; the Cortex-A8 veneers are stubs), the erratum
sites left in the image (32-bit Thumb branches at an address ending in 0xffe after a
32-bit non-branch, with their target in their own page, found by a small scanner here),
and whether the linked shell answers a query under qemu-arm-static on a Cortex-A8.

Usage: bench/armlink/errata.py [--runs N] [--build DIR]

The sources come from bench/armlink/fetch-sqlite.sh (into build/sqlite-amalgamation); the
armhf sysroot from scripts/make-armhf-sysroot (build/armhf-sysroot); tov_link from the
release build (build/release/tests/tov/link/tov_link).
"""

import argparse
import os
import shutil
import struct

from common import (NEED_SQLITE, NEED_SYSROOT, NEED_TOV_LINK, ROOT, SQLITE, SYSROOT, TOV_LINK,
                    compile_sqlite, measure, require_paths, shell_query, stub_record,
                    static_inputs)


def read_image(path):
    """The loaded sections (address, bytes) and the Thumb spans of a little-endian ELF32
    executable, by its "$t", "$a" and "$d" mapping symbols."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2e)
    headers = [struct.unpack_from("<10I", data, shoff + shentsize * i) for i in range(shnum)]
    loaded = [(h[3], data[h[4]:h[4] + h[5]]) for h in headers if h[1] == 1 and h[2] & 2]
    marks = []
    for h in headers:
        if h[1] != 2:  # SHT_SYMTAB
            continue
        strtab = headers[h[6]]
        for at in range(h[4], h[4] + h[5], 16):
            name, value, _, _, _, _ = struct.unpack_from("<IIIBBH", data, at)
            start = strtab[4] + name
            text = data[start:data.index(b"\0", start)]
            if len(text) >= 2 and text[:1] == b"$" and (len(text) == 2 or text[2:3] == b"."):
                marks.append((value & ~1, chr(text[1])))
    marks.sort()
    spans = []
    for i, (start, kind) in enumerate(marks):
        if kind != "t":
            continue
        end = next((a for a, _ in marks[i + 1:] if a > start), None)
        for base, body in loaded:
            if base <= start < base + len(body):
                end = min(end, base + len(body)) if end is not None else base + len(body)
        if end is not None and end > start:
            spans.append((start, end))
    return loaded, spans


def erratum_sites(path):
    loaded, spans = read_image(path)

    def half(address):
        for base, body in loaded:
            if base <= address and address + 2 <= base + len(body):
                return struct.unpack_from("<H", body, address - base)[0]
        return None

    def sext(value, bits):
        sign = 1 << (bits - 1)
        value &= (sign << 1) - 1
        return (value ^ sign) - sign

    def target(at, hi, lo):
        if (hi & 0xf800) != 0xf000 or not lo & 0x8000:
            return None
        s = (hi >> 10) & 1
        if lo & 0x5000:  # B.W, BL, BLX
            i1 = ~(((lo >> 13) & 1) ^ s) & 1
            i2 = ~(((lo >> 11) & 1) ^ s) & 1
            offset = sext((s << 24) | (i1 << 23) | (i2 << 22) | ((hi & 0x3ff) << 12) |
                          ((lo & 0x7ff) << 1), 25)
            base = (at + 4) & ~3 if (lo & 0x5000) == 0x4000 else at + 4
            return base + offset
        if ((hi >> 7) & 7) == 7:  # conditions 14 and 15: not a branch
            return None
        offset = sext((s << 20) | (((lo >> 11) & 1) << 19) | (((lo >> 13) & 1) << 18) |
                      ((hi & 0x3f) << 12) | ((lo & 0x7ff) << 1), 21)
        return at + 4 + offset

    count = 0
    for start, end in spans:
        at, last_wide, last_branch = start, False, False
        while at + 2 <= end:
            hi = half(at)
            if hi is None:
                break
            wide = (hi & 0xe000) == 0xe000 and (hi & 0x1800) != 0
            branch = False
            if wide:
                lo = half(at + 2)
                if lo is None or at + 4 > end:
                    break
                to = target(at, hi, lo)
                branch = to is not None
                if branch and at & 0xfff == 0xffe and last_wide and not last_branch and \
                        to >> 12 == at >> 12:
                    count += 1
            at += 4 if wide else 2
            last_wide, last_branch = wide, branch
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench-armerrata"))
    args = parser.parse_args()

    sysroot, tov_link = SYSROOT, TOV_LINK
    require_paths("errata.py", (NEED_SYSROOT, NEED_SQLITE, NEED_TOV_LINK))
    lld = shutil.which("ld.lld")
    os.makedirs(args.build, exist_ok=True)

    objects = compile_sqlite(args.build, sysroot, SQLITE, ["-mthumb"], "-thumb")
    inputs = static_inputs(sysroot, objects)
    size = sum(os.path.getsize(o) for o in objects)
    print("inputs: sqlite3.o + shell.o for Thumb-2 (%.1f MB of objects), libc.a, libm.a, "
          "libgcc.a, libgcc_eh.a" % (size / 1e6))

    tov = [tov_link, "--target", "elf32-littlearm", "-static"]
    links = [
        ("tov_link, fixes on", tov + ["--fix-cortex-a8", "--fix-stm32l4xx-629360"], True),
        ("tov_link, fixes off", tov + ["--no-fix-cortex-a8"], True),
    ]
    if lld:
        links.append(("ld.lld --fix-cortex-a8", [lld, "-static", "--fix-cortex-a8"], False))
    qemu = shutil.which("qemu-arm-static")
    print("%-24s %9s %10s %7s %6s %6s  %s" %
          ("link", "wall (s)", "peak (MB)", "passes", "stubs", "sites", "shell runs"))
    for index, (name, command, ours) in enumerate(links):
        out = os.path.join(args.build, "sqlite3-%d.elf" % index)
        map_path = out + ".map"
        extra = ["--map", map_path] if ours else []
        status, best, peak = measure(command + extra + ["-o", out] + inputs, args.runs)
        if status != 0:
            print("%-24s %9s %10s %7s %6s %6s  %s" %
                  (name, "-", "-", "-", "-", "-", "link failed (exit %d)" % status))
            continue
        passes, stubs = stub_record(map_path) if ours else (None, None)
        runs = shell_query(qemu, out, "cortex-a8")
        print("%-24s %9.3f %10.1f %7s %6s %6d  %s" %
              (name, best, peak / 1024.0, passes if passes is not None else "-",
               stubs if stubs is not None else "-", erratum_sites(out), runs))


if __name__ == "__main__":
    main()
