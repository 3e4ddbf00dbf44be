#!/usr/bin/env python3
"""Dynamic ARM link of a generated shared library of N exported functions and of an
executable calling every one of them through the PLT, and of the sqlite3 shell (the
amalgamation and shell.c) as a dynamic executable and as a PIE against libc.so.6 and
libm.so.6, and of libsqlite3.so: tov_link beside ld.lld, the same inputs in the same order. Prints each linker's
wall time (best of R runs) and peak memory (maximum resident set of the linker process)
for each output, the generated executable's PLT size, and whether each sqlite3 shell runs
a small query under qemu-arm-static.

Usage: bench/armlink/dynamic.py [--functions N] [--runs R] [--build DIR]

The armhf sysroot comes from scripts/make-armhf-sysroot (build/armhf-sysroot); tov_link
from the release build (build/release/tests/tov/link/tov_link); the sqlite sources from
bench/armlink/fetch-sqlite.sh (build/sqlite-amalgamation; without them the sqlite links
are left out).
"""

import argparse
import os
import shutil
import subprocess

from common import (NEED_SYSROOT, NEED_TOV_LINK, ROOT, SQLITE, SYSROOT, TOV_LINK, measure,
                    require_paths, require_tools)


def generate(build, count):
    """The library's and the executable's sources, compiled once per count."""
    lib_c = os.path.join(build, "gen-lib-%d.c" % count)
    main_c = os.path.join(build, "gen-main-%d.c" % count)
    with open(lib_c, "w") as f:
        for i in range(count):
            f.write("int f%d(int x) { return x + %d; }\n" % (i, i % 7))
    with open(main_c, "w") as f:
        for i in range(count):
            f.write("int f%d(int);\n" % i)
        f.write("int main(void) {\n  int s = 0;\n")
        for i in range(count):
            f.write("  s = f%d(s);\n" % i)
        f.write("  return s & 0x7f;\n}\n")
    flags = ["clang", "--target=armv7a-linux-gnueabihf", "-O1", "-c"]
    lib_o = lib_c[:-2] + ".o"
    main_o = main_c[:-2] + ".o"
    subprocess.run(flags + ["-fPIC", lib_c, "-o", lib_o], check=True)
    subprocess.run(flags + ["-fno-pic", main_c, "-o", main_o], check=True)
    return lib_o, main_o


def best(argv, runs):
    """(best wall seconds, peak kilobytes) of runs of argv, or None if one fails."""
    status, wall, peak = measure(argv, runs)
    return (wall, peak) if status == 0 else None


def compile_sqlite(build, sysroot, source):
    """sqlite3.o and shell.o for a dynamic executable (-fno-pic) and for a PIE (-fPIE), and
    sqlite3.o for a shared library (-fPIC)."""
    flags = ["clang", "--target=armv7a-linux-gnueabihf", "--sysroot=" + sysroot, "-O1", "-w",
             "-I", source]
    objects = {}
    for kind, pic in (("exec", "-fno-pic"), ("pie", "-fPIE"), ("lib", "-fPIC")):
        objects[kind] = []
        for name in ("sqlite3",) if kind == "lib" else ("sqlite3", "shell"):
            src = os.path.join(source, name + ".c")
            obj = os.path.join(build, "%s-dyn-%s.o" % (name, kind))
            if not os.path.exists(obj) or os.path.getmtime(obj) < os.path.getmtime(src):
                subprocess.run(flags + [pic, "-c", src, "-o", obj], check=True)
            objects[kind].append(obj)
    return objects


def sqlite_runs(qemu, sysroot, shell):
    """Whether the linked shell answers a query with an aggregate and printf."""
    if not qemu:
        return "-"
    env = dict(os.environ, QEMU_LD_PREFIX=sysroot)
    query = subprocess.run([qemu, shell, ":memory:",
                            "create table t(x); insert into t values (1),(2),(39);"
                            " select printf('%d:%.1f', sum(x), avg(x)) from t;"],
                           capture_output=True, text=True, env=env)
    if query.returncode == 0 and query.stdout.strip() == "42:14.0":
        return "runs"
    return "does not run (exit %d: %s)" % (query.returncode, query.stdout.strip()[:40])


def plt_size(path):
    """The size of ".plt" in a little-endian ELF32 file."""
    with open(path, "rb") as f:
        b = f.read()
    u32 = lambda at: int.from_bytes(b[at:at + 4], "little")
    u16 = lambda at: int.from_bytes(b[at:at + 2], "little")
    shoff, shnum, shstrndx = u32(32), u16(48), u16(50)
    names = u32(shoff + shstrndx * 40 + 16)
    for i in range(shnum):
        h = shoff + i * 40
        start = names + u32(h)
        if b[start:b.index(b"\0", start)] == b".plt":
            return u32(h + 20)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--functions", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench-armlink"))
    args = parser.parse_args()

    sysroot, tov_link = SYSROOT, TOV_LINK
    require_paths("dynamic.py", (NEED_SYSROOT, NEED_TOV_LINK))
    require_tools("dynamic.py", ("ld.lld",), "ld.lld is not installed")
    lld = shutil.which("ld.lld")
    os.makedirs(args.build, exist_ok=True)

    lib_o, main_o = generate(args.build, args.functions)
    lib = os.path.join(sysroot, "usr/lib/arm-linux-gnueabihf")
    slib = os.path.join(sysroot, "lib/arm-linux-gnueabihf")
    print("%d exported functions, %d runs each" % (args.functions, args.runs))
    for name, linker in (("tov_link", [tov_link, "--target", "elf32-littlearm"]),
                         ("ld.lld", [lld])):
        so = os.path.join(args.build, "libgen-%s.so" % name)
        exe = os.path.join(args.build, "gen-%s" % name)
        lib_run = best(linker + ["-shared", "-soname", "libgen.so", "-o", so, lib_o], args.runs)
        exe_run = best(linker + ["--dynamic-linker", "/lib/ld-linux-armhf.so.3", "-o", exe,
                                 os.path.join(lib, "crt1.o"), os.path.join(lib, "crti.o"),
                                 main_o, so, os.path.join(slib, "libc.so.6"),
                                 os.path.join(lib, "libc_nonshared.a"),
                                 os.path.join(slib, "ld-linux-armhf.so.3"),
                                 os.path.join(lib, "crtn.o")], args.runs)
        for what, result in (("library", lib_run), ("executable", exe_run)):
            if result is None:
                print("%-9s %-10s failed" % (name, what))
            else:
                print("%-9s %-10s %8.3f s %9d KiB" % (name, what, result[0], result[1]))
        if exe_run is not None:
            print("%-9s .plt of the executable: %d bytes" % (name, plt_size(exe)))

    source = SQLITE
    if not os.path.exists(os.path.join(source, "sqlite3.c")):
        print("no sqlite amalgamation in %s (bench/armlink/fetch-sqlite.sh): sqlite links left out"
              % source)
        return
    objects = compile_sqlite(args.build, sysroot, source)
    gcc = os.path.join(sysroot, "usr/lib/gcc/arm-linux-gnueabihf/12")
    qemu = shutil.which("qemu-arm-static")
    print("sqlite3 shell (sqlite3.o + shell.o, -O1) against libc.so.6 and libm.so.6")
    for kind in ("exec", "pie", "lib"):
        pie = kind != "exec"
        start = [] if kind == "lib" else [os.path.join(lib, "Scrt1.o" if pie else "crt1.o")]
        inputs = (start + [os.path.join(lib, "crti.o"),
                           os.path.join(gcc, "crtbeginS.o" if pie else "crtbegin.o")] +
                  objects[kind] +
                  [os.path.join(slib, "libm.so.6"), os.path.join(gcc, "libgcc.a"),
                   os.path.join(slib, "libc.so.6"), os.path.join(lib, "libc_nonshared.a"),
                   os.path.join(slib, "ld-linux-armhf.so.3"),
                   os.path.join(gcc, "crtendS.o" if pie else "crtend.o"),
                   os.path.join(lib, "crtn.o")])
        for name, linker in (("tov_link", [tov_link, "--target", "elf32-littlearm"]),
                             ("ld.lld", [lld])):
            out = os.path.join(args.build, "sqlite3-dyn-%s-%s" % (kind, name.replace(".", "")))
            if kind == "lib":
                mode = ["-shared", "-soname", "libsqlite3.so.0"]
            else:
                mode = (["-pie"] if pie else []) + ["--dynamic-linker", "/lib/ld-linux-armhf.so.3"]
            result = best(linker + mode + ["-o", out] + inputs, args.runs)
            what = {"exec": "sqlite exe", "pie": "sqlite PIE", "lib": "sqlite .so"}[kind]
            if result is None:
                print("%-9s %-10s failed" % (name, what))
            else:
                runs = "" if kind == "lib" else sqlite_runs(qemu, sysroot, out)
                print("%-9s %-10s %8.3f s %9d KiB  %s" % (name, what, result[0], result[1], runs))


if __name__ == "__main__":
    main()
