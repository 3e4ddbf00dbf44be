"""What the ARM link benchmarks share: where the tree keeps their inputs and tools, the
checks that these are there, running a linker with its wall time and peak memory measured,
the sqlite objects and static link inputs, tov_link's "stubs" map record, and the sqlite
shell's query under qemu-arm-static."""

import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SYSROOT = os.path.join(ROOT, "build", "armhf-sysroot")
SQLITE = os.path.join(ROOT, "build", "sqlite-amalgamation")
TOV_LINK = os.path.join(ROOT, "build", "release", "tests", "tov", "link", "tov_link")

# (path, what it is) pairs for require_paths.
NEED_SYSROOT = (SYSROOT, "the armhf sysroot (scripts/make-armhf-sysroot)")
NEED_SQLITE = (os.path.join(SQLITE, "sqlite3.c"),
               "the sqlite amalgamation (bench/armlink/fetch-sqlite.sh)")
NEED_TOV_LINK = (TOV_LINK, "tov_link (the release build)")


def require_paths(script, needs):
    """Ends the run, naming what is missing, unless every (path, what) pair's path exists."""
    for path, what in needs:
        if not os.path.exists(path):
            sys.exit("%s: missing %s: %s" % (script, what, path))


def require_tools(script, tools, message):
    """Ends the run with "script: message" unless every named program is on PATH."""
    if not all(shutil.which(tool) for tool in tools):
        sys.exit("%s: %s" % (script, message))


def run_measured(argv):
    """Runs argv; returns (exit status, wall seconds, peak resident kilobytes)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.stderr.write(err)
    return code, wall, usage.ru_maxrss


def measure(argv, runs):
    """Runs argv up to runs times, stopping at the first failure; returns (exit status of
    the last run, best wall seconds, peak resident kilobytes over the runs)."""
    best, peak, status = None, 0, 0
    for _ in range(runs):
        status, wall, rss = run_measured(argv)
        if status != 0:
            break
        best = wall if best is None else min(best, wall)
        peak = max(peak, rss)
    return status, best, peak


def compile_sqlite(build, sysroot, source, extra_flags=(), suffix=""):
    """sqlite3.o and shell.o at -O2 for armv7a (named NAME+suffix.o in build), compiled
    again only where the source is newer."""
    flags = ["--target=armv7a-linux-gnueabihf", "--sysroot=" + sysroot, "-O2"] + \
        list(extra_flags) + ["-DSQLITE_THREADSAFE=0", "-DSQLITE_OMIT_LOAD_EXTENSION", "-w"]
    objects = []
    for name in ("sqlite3", "shell"):
        src = os.path.join(source, name + ".c")
        obj = os.path.join(build, name + suffix + ".o")
        if not os.path.exists(obj) or os.path.getmtime(obj) < os.path.getmtime(src):
            subprocess.run(["clang"] + flags + ["-I", source, "-c", src, "-o", obj], check=True)
        objects.append(obj)
    return objects


def static_inputs(sysroot, objects):
    """The inputs of a static armhf executable around objects, in link order."""
    lib = os.path.join(sysroot, "usr/lib/arm-linux-gnueabihf")
    gcc = os.path.join(sysroot, "usr/lib/gcc/arm-linux-gnueabihf/12")
    return ([os.path.join(lib, "crt1.o"), os.path.join(lib, "crti.o"),
             os.path.join(gcc, "crtbeginT.o")] + objects +
            [os.path.join(lib, "libc.a"), os.path.join(lib, "libm.a"),
             os.path.join(gcc, "libgcc.a"), os.path.join(gcc, "libgcc_eh.a"),
             os.path.join(lib, "libc.a"), os.path.join(gcc, "crtend.o"),
             os.path.join(lib, "crtn.o")])


def shell_query(qemu, shell, cpu=None):
    """Whether a static sqlite shell sums a small table under qemu ("yes", or "no" with its
    exit status and output); "-" without qemu."""
    if not qemu:
        return "-"
    argv = [qemu] + (["-cpu", cpu] if cpu else []) + [
        shell, ":memory:",
        "create table t(x); insert into t values (1),(2),(39); select sum(x) from t;"]
    query = subprocess.run(argv, capture_output=True, text=True)
    if query.returncode == 0 and query.stdout.strip() == "42":
        return "yes"
    return "no (exit %d: %s)" % (query.returncode, query.stdout.strip()[:40])


def stub_record(map_path):
    """The stub sizing passes and stubs made, from tov_link's map "stubs" record."""
    with open(map_path) as m:
        for line in m:
            fields = line.split()
            if fields and fields[0] == "stubs":
                return int(fields[1], 16), int(fields[2], 16)
    return None, None
