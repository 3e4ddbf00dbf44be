#pragma once
// Members for the archive-writing tests, made once per test program with llvm-mc and
// clang (ARM, Linux EABI, so that a linked program runs under qemu-arm-static), and a
// small parser of the archives written, so that expectations come from the layout.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run.h"

namespace arwtest {

inline std::string find_tool(const char *name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline constexpr char kTriple[] = "armv7a-unknown-linux-gnueabihf";

// Names of 15, 16 and 20 characters (the ELF field holds 15 and a '/').
inline const std::string kName15 = "fifteen_chars.o";
inline const std::string kName16 = "sixteen_chars1.o";
inline const std::string kName20a = "a-very-long-name-1.o";
inline const std::string kName20b = "a-very-long-name-2.o";

// The members every test uses, in one directory.
struct Members {
  bool ok = false;
  std::string why;
  std::string dir;
  std::string clang, mc, llvm_ar, lld, qemu;

  bool run(const std::vector<std::string> &args, const std::string &cwd = "") {
    testrun::Options options;
    options.cwd = cwd.empty() ? dir : cwd;
    testrun::Result r = testrun::run(args[0], {args.begin() + 1, args.end()}, options);
    if (r.status != 0) why = args[0] + ": " + r.err;
    return r.status == 0;
  }

  bool assemble(const std::string &out, const std::string &source) {
    testrun::write_file(dir + "/" + out + ".s", source);
    return run({mc, std::string("-triple=") + kTriple, "-filetype=obj", "-o", out, out + ".s"});
  }

  Members() {
    clang = find_tool("clang");
    mc = find_tool("llvm-mc");
    llvm_ar = find_tool("llvm-ar");
    lld = find_tool("ld.lld");
    qemu = find_tool("qemu-arm-static");
    if (clang.empty() || mc.empty() || llvm_ar.empty() || lld.empty()) {
      why = "clang, llvm-mc, llvm-ar or ld.lld is not installed";
      return;
    }
    dir = testrun::scratch_dir("arwrite-members");
    // a.o: a function, a weak definition, a common symbol, an undefined reference and a
    // local; only the defined globals, the weak one and the common one go to the map.
    ok = assemble("a.o",
                  ".text\n.globl f_a\n.type f_a,%function\nf_a: mov r0, #20\n bx lr\n"
                  ".weak w_a\nw_a: bx lr\nl_a: nop\n.comm c_a,8,4\n"
                  ".data\n.weak u_weak\n.word u_weak\n") &&
         assemble(kName15, ".text\n.globl f_15\nf_15: bx lr\n") &&
         assemble(kName16, ".text\n.globl f_16\nf_16: bx lr\n.globl g_16\n.set g_16, 0x1234\n") &&
         assemble(kName20b, ".data\n.globl d_20b\nd_20b: .word 5\n") && assemble("empty.o", "") &&
         assemble("start.o",
                  ".text\n.globl _start\n_start: bl f_a\n mov r4, r0\n bl f_long\n"
                  " add r0, r0, r4\n mov r7, #1\n svc #0\n");
    if (!ok) return;
    testrun::write_file(dir + "/long.c", "int f_long(void) { return 22; }\n");
    ok = run({clang, std::string("--target=") + kTriple, "-O1", "-c", "long.c", "-o", kName20a});
    if (!ok) return;
    testrun::write_file(dir + "/odd.txt", "abcdefg");         // 7 bytes
    testrun::write_file(dir + "/notes.txt", "plain text\n");  // not an object
    testrun::write_file(dir + "/data.hex", ":0400000001020304F2\n:00000001FF\n");
    mkdir((dir + "/sub").c_str(), 0755);
    testrun::write_file(dir + "/sub/" + kName20b, read_file(dir + "/" + kName20b));
  }

  std::string path(const std::string &name) const { return dir + "/" + name; }
};

inline Members &members() {
  static Members m;
  return m;
}

// One member of a written archive, as laid out in the file.
struct Entry {
  uint64_t header_offset;
  std::string header;      // the 60 bytes
  std::string name_field;  // the first 16 bytes
  uint64_t size;
  std::string data;  // empty for thin archives
};

// The members of an archive in file order, the special ones included; `ok` false when the
// layout is broken.
struct Parsed {
  bool ok = false;
  bool thin = false;
  std::vector<Entry> entries;
};

inline Parsed parse(const std::string &bytes) {
  Parsed p;
  if (bytes.size() < 8) return p;
  p.thin = bytes.compare(0, 8, "!<thin>\n") == 0;
  if (!p.thin && bytes.compare(0, 8, "!<arch>\n") != 0) return p;
  uint64_t pos = 8;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 60) return p;
    Entry e;
    e.header_offset = pos;
    e.header = bytes.substr(pos, 60);
    e.name_field = e.header.substr(0, 16);
    if (e.header.compare(58, 2, "`\n") != 0) return p;
    e.size = std::strtoull(e.header.substr(48, 10).c_str(), nullptr, 10);
    pos += 60;
    // Thin archives hold the data of their special members only.
    bool special = e.name_field[0] == '/' && (e.name_field[1] == ' ' || e.name_field[1] == '/' ||
                                              e.name_field.compare(0, 7, "/SYM64/") == 0);
    bool has_data = !p.thin || special || e.name_field.compare(0, 9, "__.SYMDEF") == 0;
    if (has_data) {
      if (e.size > bytes.size() - pos) return p;
      e.data = bytes.substr(pos, e.size);
      pos += e.size;
      if (pos & 1) {
        if (pos >= bytes.size() || bytes[pos] != '\n') return p;
        ++pos;
      }
    }
    p.entries.push_back(e);
  }
  p.ok = true;
  return p;
}

inline uint64_t be(const std::string &s, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The (name, member offset) pairs of a COFF ("/") or 64-bit map's data.
inline std::vector<std::pair<std::string, uint64_t>> map_entries(const std::string &data,
                                                                 int width) {
  std::vector<std::pair<std::string, uint64_t>> out;
  uint64_t count = be(data, 0, width);
  size_t names = width + width * count;
  for (uint64_t i = 0; i < count; ++i) {
    std::string name = data.c_str() + names;
    names += name.size() + 1;
    out.emplace_back(name, be(data, width + width * i, width));
  }
  return out;
}

}  // namespace arwtest
