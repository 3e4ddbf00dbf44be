#!/usr/bin/env python3
"""A small ELF32 reader for the tests, independent of the library.

  elfphdrs.py FILE             one line per program header:
                               "TYPE OFFSET VADDR PADDR FILESZ MEMSZ FLAGS ALIGN" in hex
  elfphdrs.py --private FILE   the program headers, dynamic section and version records
                               in the layout of the ELF private-data listing
  elfphdrs.py --hash NAME      the ELF (SysV) hash of a name
"""

import struct
import sys


class Elf32:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 1:
            raise SystemExit("not an ELF32 file")
        self.data = data
        self.e = "<" if data[5] == 1 else ">"
        (self.e_type, self.e_machine, _, self.e_entry, self.e_phoff, self.e_shoff,
         self.e_flags, self.e_ehsize, self.e_phentsize, self.e_phnum, self.e_shentsize,
         self.e_shnum, self.e_shstrndx) = self.unpack("HHIIIIIHHHHHH", 16)
        self.phdrs = []
        for i in range(self.e_phnum):
            t, off, va, pa, fs, ms, fl, al = self.unpack("IIIIIIII", self.e_phoff + i * self.e_phentsize)
            self.phdrs.append(dict(type=t, offset=off, vaddr=va, paddr=pa, filesz=fs, memsz=ms,
                                   flags=fl, align=al))
        self.shdrs = []
        count = self.e_shnum
        if self.e_shoff and count == 0:
            count = self.unpack("I", self.e_shoff + 20)[0]
        for i in range(count if self.e_shoff else 0):
            name, t, fl, addr, off, size, link, info, al, es = self.unpack(
                "IIIIIIIIII", self.e_shoff + i * self.e_shentsize)
            self.shdrs.append(dict(name=name, type=t, flags=fl, addr=addr, offset=off, size=size,
                                   link=link, info=info, align=al, entsize=es))
        shstrndx = self.e_shstrndx
        if shstrndx == 0xffff and self.shdrs:
            shstrndx = self.shdrs[0]["link"]
        for s in self.shdrs:
            s["sname"] = self.string(shstrndx, s["name"]) if self.shdrs else ""

    def unpack(self, fmt, offset):
        return struct.unpack_from(self.e + fmt, self.data, offset)

    def string(self, section, offset):
        s = self.shdrs[section]
        start = s["offset"] + offset
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode()

    def section(self, name):
        for i, s in enumerate(self.shdrs):
            if s["sname"] == name:
                return i, s
        return None, None

    def by_type(self, t):
        for i, s in enumerate(self.shdrs):
            if s["type"] == t:
                return i, s
        return None, None


SEGMENT_NAMES = {0: "NULL", 1: "LOAD", 2: "DYNAMIC", 3: "INTERP", 4: "NOTE", 5: "SHLIB",
                 6: "PHDR", 7: "TLS", 0x6474e550: "EH_FRAME", 0x6474e551: "STACK",
                 0x6474e552: "RELRO", 0x6474e554: "SFRAME"}
STRING_TAGS = {1: "NEEDED", 14: "SONAME", 15: "RPATH", 29: "RUNPATH"}
NUMBER_TAGS = {2: "PLTRELSZ", 3: "PLTGOT", 4: "HASH", 5: "STRTAB", 6: "SYMTAB", 7: "RELA",
               8: "RELASZ", 9: "RELAENT", 10: "STRSZ", 11: "SYMENT", 12: "INIT", 13: "FINI",
               16: "SYMBOLIC", 17: "REL", 18: "RELSZ", 19: "RELENT", 20: "PLTREL", 21: "DEBUG",
               22: "TEXTREL", 23: "JMPREL", 24: "BIND_NOW", 25: "INIT_ARRAY", 26: "FINI_ARRAY",
               27: "INIT_ARRAYSZ", 28: "FINI_ARRAYSZ", 30: "FLAGS", 0x6ffffef5: "GNU_HASH",
               0x6ffffff0: "VERSYM", 0x6ffffffa: "RELCOUNT", 0x6ffffffb: "FLAGS_1",
               0x6ffffffc: "VERDEF", 0x6ffffffd: "VERDEFNUM", 0x6ffffffe: "VERNEED",
               0x6fffffff: "VERNEEDNUM"}


def log2_ceil(n):
    e = 0
    while (1 << e) < n:
        e += 1
    return e


def private_text(f):
    out = []
    if f.e_phnum:
        out.append("\nProgram Header:\n")
        for p in f.phdrs:
            name = SEGMENT_NAMES.get(p["type"], "0x%x" % p["type"])
            out.append("%8s off    0x%08x vaddr 0x%08x paddr 0x%08x align 2**%u\n"
                       % (name, p["offset"], p["vaddr"], p["paddr"], log2_ceil(p["align"])))
            fl = p["flags"]
            out.append("         filesz 0x%08x memsz 0x%08x flags %s%s%s%s\n"
                       % (p["filesz"], p["memsz"], "r" if fl & 4 else "-", "w" if fl & 2 else "-",
                          "x" if fl & 1 else "-", " %x" % (fl & 0xfffffff8) if fl & ~7 else ""))
    di, d = f.section(".dynamic")
    if d is not None and d["type"] != 8:
        out.append("\nDynamic Section:\n")
        for pos in range(0, d["size"] - d["size"] % 8, 8):
            tag, val = f.unpack("iI", d["offset"] + pos)
            if tag == 0:
                break
            if tag in STRING_TAGS:
                out.append("  %-20s %s\n" % (STRING_TAGS[tag], f.string(d["link"], val)))
            else:
                out.append("  %-20s 0x%08x\n" % (NUMBER_TAGS.get(tag, "%#x" % tag), val))
    vi, v = f.by_type(0x6ffffffd)
    if v is not None:
        out.append("\nVersion definitions:\n")
        pos = v["offset"]
        for _ in range(v["info"]):
            _, flags, ndx, cnt, hsh, aux, nxt = f.unpack("HHHHIII", pos)
            names = []
            apos = pos + aux
            for _ in range(cnt):
                vname, anext = f.unpack("II", apos)
                names.append(f.string(v["link"], vname))
                apos += anext
            out.append("%d 0x%02x 0x%08x %s\n" % (ndx, flags, hsh, names[0]))
            if len(names) > 1:
                out.append("\t" + "".join(n + " " for n in names[1:]) + "\n")
            pos += nxt
    ri, r = f.by_type(0x6ffffffe)
    if r is not None:
        out.append("\nVersion References:\n")
        pos = r["offset"]
        for _ in range(r["info"]):
            _, cnt, fname, aux, nxt = f.unpack("HHIII", pos)
            out.append("  required from %s:\n" % f.string(r["link"], fname))
            apos = pos + aux
            for _ in range(cnt):
                hsh, flags, other, vname, anext = f.unpack("IHHII", apos)
                out.append("    0x%08x 0x%02x %02d %s\n" % (hsh, flags, other, f.string(r["link"], vname)))
                apos += anext
            pos += nxt
    return "".join(out)


def elf_hash(name):
    h = 0
    for c in name.encode():
        h = ((h << 4) + c) & 0xffffffff
        g = h & 0xf0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xffffffff
    return h


def main(argv):
    if len(argv) == 3 and argv[1] == "--hash":
        print("0x%08x" % elf_hash(argv[2]))
        return 0
    private = len(argv) == 3 and argv[1] == "--private"
    if len(argv) != 2 and not private:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[-1], "rb") as fh:
        f = Elf32(fh.read())
    if private:
        sys.stdout.write(private_text(f))
        return 0
    for p in f.phdrs:
        print("0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x" % (
            p["type"], p["offset"], p["vaddr"], p["paddr"], p["filesz"], p["memsz"], p["flags"],
            p["align"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
