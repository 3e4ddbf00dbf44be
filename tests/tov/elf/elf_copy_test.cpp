// Copies through tov_copy: every copy reads back as its input (sections, symbols,
// relocations), keeps its program headers, is accepted by ld.lld and llvm-objcopy when
// relocatable, and runs as its input does when it is a program. The inputs are made at
// build time by fixtures/make-copy-fixtures.sh and (against the C library of the armhf
// sysroot) fixtures/make-dynamic-fixtures.sh; the linked libraries and programs with
// versions come from fixtures/.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run.h"

namespace {

std::string made(const std::string &name) { return std::string(COPY_FIXTURES_DIR) + "/" + name; }
std::string committed(const std::string &name) {
  return std::string(TOV_SOURCE_DIR) + "/tests/tov/elf/fixtures/" + name;
}

std::string scratch(const std::string &name) {
  static const std::string dir = testrun::scratch_dir("elf-copy");
  return dir + "/" + name;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

testrun::Result copy(const std::vector<std::string> &args) {
  return testrun::run(TOV_COPY_PATH, args);
}

// What tov_probe reads back, without what a copy may change: file positions, the
// order of section headers (group sections are numbered first) and the member indices
// group contents hold.
std::vector<std::string> probe_lines(const std::string &path, bool dynamic) {
  std::vector<std::string> args{"-c", "-s", "-r"};
  if (dynamic) args.push_back("-D");
  args.push_back(path);
  testrun::Result r = testrun::run(TOV_PROBE_PATH, args);
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  bool skip_contents = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("section ", 0) == 0) {
      size_t flags = line.find("flags=0x");
      unsigned long f = std::stoul(line.substr(flags + 8, 8), nullptr, 16);
      skip_contents = (f & 0x02000000) != 0;
      line = "section" + line.substr(line.find(' ', 8));
      line = line.substr(0, line.find(" filepos="));
    } else if (line.rfind("contents ", 0) == 0) {
      if (skip_contents) continue;
      line = "contents" + line.substr(line.find(' ', 9));
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The program headers as the small reader beside the tests prints them; the file
// offset of a segment without file contents is left out (it carries nothing).
std::vector<std::string> program_headers(const std::string &path) {
  testrun::Result r = testrun::run(
      PYTHON3_PATH, {std::string(TOV_SOURCE_DIR) + "/tests/tov/elf/elfphdrs.py", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() == 8 && f[4] == "0x0") f[1] = "-";
    std::string joined;
    for (const std::string &w : f) joined += w + " ";
    lines.push_back(joined);
  }
  return lines;
}

// For every section header with an sh_link, "name -> linked name" (and the sh_info
// section's name for relocation sections), sorted: what the numbers mean, whatever they
// are in each file.
std::vector<std::string> section_links(const std::string &path) {
  std::string b = read_file(path);
  auto get = [&](size_t at, int width) {
    uint32_t v = 0;
    for (int i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  uint32_t shoff = get(32, 4), count = get(48, 2), names = get(50, 2);
  if (count == 0 && shoff) count = get(shoff + 20, 4);
  if (names == 0xffff) names = get(shoff + 24, 4);
  auto name = [&](uint32_t index) {
    if (index >= count) return std::string("?");
    uint32_t table = get(shoff + names * 40 + 16, 4);
    return std::string(b.c_str() + table + get(shoff + index * 40, 4));
  };
  std::vector<std::string> links;
  for (uint32_t i = 1; i < count && count < 1000; ++i) {
    size_t at = shoff + i * 40;
    uint32_t type = get(at + 4, 4), link = get(at + 24, 4), info = get(at + 28, 4);
    // An empty header of the OS and processor ranges gets no links on a copy.
    if (link == 0 || (type >= 0x60000000 && get(at + 20, 4) == 0)) continue;
    std::string line = name(i) + " -> " + name(link);
    if (type == 4 || type == 9) line += " for " + name(info);
    links.push_back(line);
  }
  std::sort(links.begin(), links.end());
  return links;
}

enum Kind { kRelocatable, kProgram, kLinked };

struct CopyCase {
  const char *name;
  std::string input;
  Kind kind;
};

const CopyCase kCases[] = {
    {"arm object with exidx and tls", made("prog.o"), kRelocatable},
    {"thumb object", made("thumb.o"), kRelocatable},
    {"tls object", made("tls.o"), kRelocatable},
    {"comdat groups", made("groups.o"), kRelocatable},
    {"compressed debug sections", made("debug-zlib.o"), kRelocatable},
    {"symbol table at 65277", made("many-65277.o"), kRelocatable},
    {"symbol table at 65278", made("many-65278.o"), kRelocatable},
    {"static program", made("prog"), kProgram},
    {"program with lma apart from vma", made("prog-lma"), kProgram},
    {"shared library, both hash styles", committed("sym-libv-both.so"), kLinked},
    {"shared library, sysv hash", committed("sym-libv-sysv.so"), kLinked},
    {"shared library, gnu hash", committed("sym-libv-gnu.so"), kLinked},
    // Linked with no interpreter and no C library, so only read back; the programs linked
    // against the sysroot's C library below are run too.
    {"dynamically linked program", committed("sym-exec"), kLinked},
};

// What every copy keeps of its input: what tov_probe reads back, the program headers and
// the section links.
void expect_read_back_equal(const std::string &input, const std::string &out, Kind kind) {
  EXPECT_EQ(probe_lines(out, kind == kLinked), probe_lines(input, kind == kLinked));
  EXPECT_EQ(program_headers(out), program_headers(input));
  EXPECT_EQ(section_links(out), section_links(input));
}

TEST(ElfCopy, RoundTrips) {
  for (const CopyCase &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = scratch(std::string("copy-") + std::to_string(&c - kCases));
    testrun::Result r = copy({c.input, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_read_back_equal(c.input, out, c.kind);
    if (c.kind == kRelocatable) {
      EXPECT_EQ(testrun::run(LD_LLD_PATH, {"-r", out, "-o", out + ".relinked"}).status, 0);
      EXPECT_EQ(testrun::run(LLVM_OBJCOPY_PATH, {out, "/dev/null"}).status, 0);
    }
    if (c.kind == kProgram) {
      testrun::Result want = testrun::run(QEMU_ARM_PATH, {c.input});
      testrun::Result got = testrun::run(QEMU_ARM_PATH, {out});
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.status, want.status);
    }
  }
}

// Dynamically linked programs, the library one of them needs, and the C library and
// dynamic loader of the armhf sysroot: each copy reads back as its input, and runs in
// the sysroot as its input does -- a program in its place, a library found first on the
// library path, the loader run as the program's interpreter.
#ifdef ARMHF_SYSROOT
enum Role { kRunsItself, kLoadedLibrary, kLoader };

struct DynamicCase {
  const char *name;
  std::string input;
  Role role;
  std::string program;  // what runs with a library or loader copy
  int status;           // what the input exits with
};

std::string dynamic(const std::string &name) {
  return std::string(DYNAMIC_FIXTURES_DIR) + "/" + name;
}
std::string in_sysroot(const std::string &path) { return std::string(ARMHF_SYSROOT) + path; }

// Runs an ARM program (through `loader` when given) in the sysroot with `library_path`
// as its library path; a loader asked to list what it loads says so on standard error.
testrun::Result run_in_sysroot(const std::string &program, const std::string &library_path,
                               const std::string &loader = "", bool list_loads = false) {
  std::vector<std::string> args{"-L", ARMHF_SYSROOT, "-E", "LD_LIBRARY_PATH=" + library_path,
                                "-U", "LD_PRELOAD"};
  if (list_loads) args.insert(args.end(), {"-E", "LD_DEBUG=libs"});
  if (!loader.empty()) args.push_back(loader);
  args.push_back(program);
  return testrun::run(QEMU_ARM_PATH, args);
}
#endif

TEST(ElfCopy, DynamicallyLinkedProgramsAndLibrariesRunAsTheirInputs) {
#ifndef ARMHF_SYSROOT
  GTEST_SKIP() << "no armhf sysroot (scripts/make-armhf-sysroot makes it in build/armhf-sysroot "
                  "and the next cmake configure finds it): dynamically linked programs not run";
#else
  const std::string fixtures = DYNAMIC_FIXTURES_DIR;
  const DynamicCase cases[] = {
      {"position-independent program with its own library", dynamic("dyn"), kRunsItself, "", 23},
      {"program at a fixed address, C library only", dynamic("libc-only"), kRunsItself, "", 17},
      {"versioned library of the program", dynamic("libgreet.so.1"), kLoadedLibrary, dynamic("dyn"),
       23},
      {"C library", in_sysroot("/lib/arm-linux-gnueabihf/libc.so.6"), kLoadedLibrary,
       dynamic("dyn"), 23},
      {"dynamic loader", in_sysroot("/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3"), kLoader,
       dynamic("libc-only"), 17},
  };
  for (const DynamicCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A library copy keeps its own name, in a folder of its own searched first.
    std::string folder = scratch(std::string("dynamic-") + std::to_string(&c - cases));
    std::string name = c.input.substr(c.input.rfind('/') + 1);
    std::string out = testrun::write_file(folder + "/" + name, "");
    testrun::Result r = copy({c.input, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_read_back_equal(c.input, out, kLinked);

    testrun::Result want, got;
    if (c.role == kRunsItself) {
      want = run_in_sysroot(c.input, fixtures);
      got = run_in_sysroot(out, fixtures);
    } else if (c.role == kLoadedLibrary) {
      want = run_in_sysroot(c.program, fixtures);
      got = run_in_sysroot(c.program, folder + ":" + fixtures, "", true);
      // The loader tells which file it started; a copy it could not use it would skip.
      EXPECT_NE(got.err.find("calling init: " + out + "\n"), std::string::npos) << got.err;
    } else {
      want = run_in_sysroot(c.program, fixtures);
      got = run_in_sysroot(c.program, fixtures, out);
    }
    EXPECT_EQ(want.status, c.status) << want.err;
    EXPECT_NE(want.out, "");
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.status, want.status) << got.err;
  }
#endif
}

TEST(ElfCopy, UnwindTableKeepsItsLinkToTheCode) {
  std::string out = scratch("exidx.o");
  ASSERT_EQ(copy({made("prog.o"), out}).status, 0);
  std::vector<std::string> links = section_links(out);
  EXPECT_NE(std::find(links.begin(), links.end(), ".ARM.exidx -> .text"), links.end());
}

// The symbol table's number decides whether the extended index table is needed.
TEST(ElfCopy, ExtendedIndexTableOnlyWhenNumbersReachTheReservedRange) {
  for (auto [input, wanted] : {std::pair{"many-65277.o", false}, std::pair{"many-65278.o", true}}) {
    SCOPED_TRACE(input);
    std::string out = scratch(std::string("shndx-") + input);
    ASSERT_EQ(copy({made(input), out}).status, 0);
    std::string bytes = read_file(out);
    EXPECT_EQ(bytes.find(std::string(".symtab_shndx\0", 14)) != std::string::npos, wanted);
  }
}

TEST(ElfCopy, CopiedObjectLinksIntoTheSameProgram) {
  std::string object = scratch("relink.o"), program = scratch("relinked");
  ASSERT_EQ(copy({made("prog.o"), object}).status, 0);
  ASSERT_EQ(testrun::run(LD_LLD_PATH, {"-static", object, "-o", program}).status, 0);
  testrun::Result r = testrun::run(QEMU_ARM_PATH, {program});
  EXPECT_EQ(r.out, "hello from tov\n");
  EXPECT_EQ(r.status, 42);
}

TEST(ElfCopy, RemovedSectionIsGoneAndTheProgramStillRuns) {
  std::string out = scratch("no-comment");
  ASSERT_EQ(copy({"-R", ".comment", made("prog"), out}).status, 0);
  std::vector<std::string> lines = probe_lines(out, false);
  for (const std::string &l : lines) EXPECT_EQ(l.find(" .comment "), std::string::npos) << l;
  EXPECT_EQ(program_headers(out), program_headers(made("prog")));
  testrun::Result r = testrun::run(QEMU_ARM_PATH, {out});
  EXPECT_EQ(r.out, "hello from tov\n");
  EXPECT_EQ(r.status, 42);
}

// The generic ELF vector lays a program out in pages of one byte, so its loads are aligned
// only as their sections are; copied back into the ARM vector, every load is laid out in the
// ARM back end's 4 KiB pages (file offset and address agree modulo the page), and the
// program runs as it did.
TEST(ElfCopy, ProgramThroughTheGenericVectorIsLaidOutInArmPages) {
  std::string generic = scratch("generic-prog"), out = scratch("generic-prog.arm");
  ASSERT_EQ(copy({"-O", "elf32-little", made("prog"), generic}).status, 0);
  testrun::Result r = copy({"-O", "elf32-littlearm", "-B", "arm", generic, out});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t loads = 0;
  for (const std::string &line : program_headers(out)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    ASSERT_EQ(f.size(), 8u) << line;
    if (f[0] != "0x1") continue;
    ++loads;
    uint64_t offset = std::stoull(f[1], nullptr, 16), vaddr = std::stoull(f[2], nullptr, 16);
    uint64_t align = std::stoull(f[7], nullptr, 16);
    EXPECT_GE(align, 0x1000u) << line;
    EXPECT_EQ(offset % 0x1000, vaddr % 0x1000) << line;
  }
  EXPECT_EQ(loads, 4u);
  testrun::Result run = testrun::run(QEMU_ARM_PATH, {out});
  EXPECT_EQ(run.out, "hello from tov\n");
  EXPECT_EQ(run.status, 42);
}

// A load address outside the section's segment makes a further segment of that type.
TEST(ElfCopy, LoadAddressOutsideItsSegmentMakesAnotherLoadSegment) {
  std::string out = scratch("moved-lma");
  ASSERT_EQ(copy({"--lma", ".data=0x90000", made("prog-lma"), out}).status, 0);
  auto loads = [](const std::vector<std::string> &headers) {
    return std::count_if(headers.begin(), headers.end(),
                         [](const std::string &l) { return l.rfind("0x1 ", 0) == 0; });
  };
  std::vector<std::string> before = program_headers(made("prog-lma"));
  std::vector<std::string> after = program_headers(out);
  EXPECT_EQ(loads(after), loads(before) + 1);
  bool moved = std::any_of(after.begin(), after.end(), [](const std::string &l) {
    return l.rfind("0x1 ", 0) == 0 && l.find(" 0x30000 0x90000 ") != std::string::npos;
  });
  EXPECT_TRUE(moved);
}

TEST(ElfCopy, RemovingOneMemberShrinksItsGroupByOneWord) {
  std::string out = scratch("one-member.o");
  ASSERT_EQ(copy({"-R", ".data.pair", made("groups.o"), out}).status, 0);
  auto group_sizes = [](const std::string &path) {
    std::vector<std::string> sizes;
    for (const std::string &l : probe_lines(path, false))
      if (l.find(" .group ") != std::string::npos) sizes.push_back(l.substr(l.find("size=")));
    std::sort(sizes.begin(), sizes.end());
    return sizes;
  };
  EXPECT_EQ(group_sizes(made("groups.o")),
            (std::vector<std::string>{"size=0x8 vma=0x0 lma=0x0", "size=0xc vma=0x0 lma=0x0"}));
  EXPECT_EQ(group_sizes(out),
            (std::vector<std::string>{"size=0x8 vma=0x0 lma=0x0", "size=0x8 vma=0x0 lma=0x0"}));
  EXPECT_EQ(testrun::run(LD_LLD_PATH, {"-r", out, "-o", out + ".relinked"}).status, 0);
}

// Raw binary and Intel Hex are what llvm-objcopy makes of the same program; the
// S-records read back with the loaded contents of the program.
TEST(ElfCopy, ProgramAsBinaryIntelHexAndSRecords) {
  for (const char *format : {"binary", "ihex"}) {
    SCOPED_TRACE(format);
    std::string ours = scratch(std::string("prog.") + format);
    std::string theirs = ours + ".llvm";
    ASSERT_EQ(copy({"-O", format, made("prog"), ours}).status, 0);
    ASSERT_EQ(testrun::run(LLVM_OBJCOPY_PATH, {"-O", format, made("prog"), theirs}).status, 0);
    EXPECT_EQ(read_file(ours), read_file(theirs));
  }
  std::string srec = scratch("prog.srec");
  ASSERT_EQ(copy({"-O", "srec", made("prog"), srec}).status, 0);
  std::string text = read_file(srec);
  EXPECT_EQ(text.rfind("S0", 0), 0u);
  testrun::Result back = testrun::run(TOV_PROBE_PATH, {"-c", srec});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("target: srec"), std::string::npos);
}

struct BadCopy {
  std::vector<std::string> args;
  std::string err;
};

TEST(ElfCopy, FailuresNameTheFileAndTheLibraryText) {
  std::string missing = scratch("missing.o");
  std::string text = testrun::write_file(scratch("text.o"), "not an object\n");
  const BadCopy cases[] = {
      {{missing, scratch("x1")}, "tov_copy: " + missing + ": No such file or directory\n"},
      {{text, scratch("x2")}, "tov_copy: " + text + ": file format not recognized\n"},
      {{"-O", "no-such-target", made("prog.o"), scratch("x3")},
       "tov_copy: " + scratch("x3") + ": invalid tov target\n"},
  };
  for (const BadCopy &c : cases) {
    testrun::Result r = copy(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// A load address for a section the input lacks fails before OUT is made; removing a
// section the input lacks is nothing to do and the copy succeeds.
TEST(ElfCopy, MissingSectionFailsALoadAddressButNotARemoval) {
  std::string in = made("prog.o");
  std::string lma_out = scratch("nosuch-lma");
  testrun::Result lma = copy({"--lma", "nosuch=0x100", in, lma_out});
  EXPECT_EQ(lma.status, 1);
  EXPECT_EQ(lma.err, "tov_copy: " + in + ": nosuch: no such section\n");
  EXPECT_NE(access(lma_out.c_str(), F_OK), 0);
  std::string removed_out = scratch("nosuch-removed");
  testrun::Result removed = copy({"-R", "nosuch", in, removed_out});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  EXPECT_EQ(access(removed_out.c_str(), F_OK), 0);
}

}  // namespace
