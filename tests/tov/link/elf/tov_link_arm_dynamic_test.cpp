// Dynamic ARM links by tov_link through the elf32-littlearm vector against the armhf C
// library given by path: a C program as a dynamic executable and as a PIE (ARM and Thumb
// builds, lazy and -z now), and a shared library with hidden and exported functions,
// data and thread-local variables used by a PIE. Each runs under qemu-arm-static with
// the output and exit status of ld.lld's link of the same inputs, our library serves
// ld.lld's executable and the other way round, the dynamic relocations agree in meaning
// with ld.lld's, and every PLT entry loads its own GOT slot.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tov/link/elf/shell_command.h"
#include "tests/tov/link/compare/compare.h"
#include "tests/tov/link/compare/elf-image.h"

namespace {

std::string fixture(const std::string &name) {
  return std::string(ARM_DYNAMIC_FIXTURES) + "/" + name;
}

std::string scratch(const std::string &name) {
  return std::string(TOV_TEST_DATA_DIR) + "/arm-dynamic." + name + "." + std::to_string(getpid());
}

using linkshell::exists;
using linkshell::read_file;
using linkshell::run_result;

run_result run_command(const std::string &command) {
  return linkshell::run_command(command, scratch("run"));
}

// The inputs of a link, one a line, as one command-line text; the line "LIB" names
// `library`.
std::string inputs_of(const std::string &name, const std::string &library = "") {
  std::ifstream in(fixture(name + ".inputs"));
  std::string line, all;
  while (std::getline(in, line))
    if (!line.empty()) all += " " + (line == "LIB" ? library : line);
  return all;
}

// Empty when the programs can be linked and run; otherwise why not.
std::string why_not_runnable() {
  if (!exists(fixture("exe-arm.lld")))
    return "no armhf sysroot (scripts/make-armhf-sysroot makes it): the programs are not built";
  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || !exists(qemu)) return "qemu-arm-static is not installed";
  return "";
}

const char kInterp[] = " --dynamic-linker /lib/ld-linux-armhf.so.3";

run_result link(const std::string &options, const std::string &out, const std::string &inputs) {
  return run_command(std::string(TOV_LINK_PATH) + " --target elf32-littlearm " + options + kInterp +
                     " -o " + out + inputs);
}

// A program run under qemu with the sysroot's loader and libraries, and `library_dir`
// searched first.
run_result run_program(const std::string &path, const std::string &library_dir = "") {
  std::string command = std::string(QEMU_ARM_PATH) + " -L " ARMHF_SYSROOT;
  if (!library_dir.empty()) command += " -E LD_LIBRARY_PATH=" + library_dir;
  return run_command(command + " " + path);
}

linkcmp::Image load(const std::string &path) {
  linkcmp::Image image;
  std::string error;
  EXPECT_TRUE(linkcmp::load_image(path, &image, &error)) << error;
  return image;
}

// The "dynamic relocation TYPE 'SYM' xN" lines of a link, one a relocation.
std::multiset<std::string> dynamic_relocations(const linkcmp::Image &image) {
  std::multiset<std::string> lines;
  for (const std::string &line : linkcmp::describe_image(image)) {
    if (line.rfind("dynamic relocation ", 0) != 0) continue;
    const size_t times = line.rfind(" x");
    const int n = std::atoi(line.c_str() + times + 2);
    for (int i = 0; i < n; ++i) lines.insert(line.substr(0, times));
  }
  return lines;
}

size_t count_prefix(const std::multiset<std::string> &lines, const std::string &prefix) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

// The differences between two multisets of lines, as "only in A: LINE" and "only in B: LINE".
std::vector<std::string> differences(const std::multiset<std::string> &a,
                                     const std::multiset<std::string> &b) {
  std::vector<std::string> out, only_a, only_b;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  for (const std::string &l : only_a) out.push_back("only in ours: " + l);
  for (const std::string &l : only_b) out.push_back("only in ld.lld's: " + l);
  return out;
}

constexpr uint32_t kDtRelCount = 0x6ffffffa;
constexpr uint32_t kRArmJumpSlot = 22;

// Every entry of ".plt" after its 20-byte header, read in order (a Thumb entry's
// 4-byte "bx pc; b ." stub first), loads the GOT slot of the next R_ARM_JUMP_SLOT
// relocation; all relocations are reached, and each lazy slot holds the PLT header's
// address until the loader binds it. Empty when so; otherwise what is wrong.
std::vector<std::string> plt_problems(const linkcmp::Image &image) {
  std::vector<std::string> problems;
  std::vector<uint32_t> slots;
  for (const linkcmp::Reloc &r : image.dynamic_relocs)
    if (r.type == kRArmJumpSlot) slots.push_back(r.offset);
  const linkcmp::Section *plt = image.find_section(".plt");
  if (!plt) {
    if (!slots.empty()) problems.push_back("R_ARM_JUMP_SLOT relocations without a .plt");
    return problems;
  }
  uint32_t at = plt->addr + 20;
  for (size_t k = 0; k < slots.size(); ++k) {
    std::optional<uint32_t> stub = linkcmp::read_word(image, at);
    if (stub && *stub == 0xe7fd4778) at += 4;  // bx pc; b . (Thumb halfwords)
    std::optional<uint32_t> slot = linkcmp::plt_entry_slot(image, at);
    char where[80];
    snprintf(where, sizeof where, "entry %zu at %#x", k, at);
    if (!slot) {
      problems.push_back(std::string(where) + " does not decode");
      return problems;
    }
    if (*slot != slots[k])
      problems.push_back(std::string(where) + " loads " + std::to_string(*slot) + ", its slot is " +
                         std::to_string(slots[k]));
    std::optional<uint32_t> lazy = linkcmp::read_word(image, slots[k]);
    if (!lazy || *lazy != plt->addr)
      problems.push_back(std::string(where) + ": its slot does not hold the PLT header");
    at += 12;
  }
  if (at != plt->addr + plt->size) problems.push_back(".plt has more room than entries");
  return problems;
}

// What the program of prog.c prints and its exit status.
const char kProgramOutput[] = "args=1 has-env=1\nto stdout\nthrough a pointer\nlen-7\n";
constexpr int kProgramStatus = 5;

struct program_case {
  const char *name;     // the fixture's inputs, NAME.inputs
  const char *lld;      // ld.lld's link of them
  const char *options;  // tov_link's
  // The relocations in which our link differs from ld.lld's by design: where ld.lld
  // writes R_ARM_ABS32 for a pointer to a library function in the data of a dynamic
  // executable, the executable defines the function at its PLT entry (so that pointers
  // to it compare equal everywhere) and binds that entry; a PIE keeps the ABS32 and
  // also gives the function a PLT entry for that reference.
  std::vector<std::string> only_ours, only_lld;
};

const std::vector<program_case> &program_cases() {
  static const std::vector<program_case> cases = {
      {"exe-arm",
       "exe-arm",
       "",
       {"dynamic relocation R_ARM_JUMP_SLOT 'strlen@GLIBC_2.4'"},
       {"dynamic relocation R_ARM_ABS32 'strlen@GLIBC_2.4'"}},
      {"exe-thumb",
       "exe-thumb",
       "",
       {"dynamic relocation R_ARM_JUMP_SLOT 'strlen@GLIBC_2.4'"},
       {"dynamic relocation R_ARM_ABS32 'strlen@GLIBC_2.4'"}},
      {"pie-arm", "pie-arm", "-pie", {"dynamic relocation R_ARM_JUMP_SLOT 'strlen@GLIBC_2.4'"}, {}},
      {"pie-thumb",
       "pie-thumb",
       "-pie",
       {"dynamic relocation R_ARM_JUMP_SLOT 'strlen@GLIBC_2.4'"},
       {}},
      {"exe-arm",
       "nowexe-arm",
       "-z now",
       {"dynamic relocation R_ARM_JUMP_SLOT 'strlen@GLIBC_2.4'"},
       {"dynamic relocation R_ARM_ABS32 'strlen@GLIBC_2.4'"}},
      {"pie-thumb",
       "nowpie-thumb",
       "-pie -z now",
       {"dynamic relocation R_ARM_JUMP_SLOT 'strlen@GLIBC_2.4'"},
       {}},
  };
  return cases;
}

// The reference links do what the source says, so that a difference below is ours.
TEST(TovLinkArmDynamic, LldLinksPrintWhatTheSourceSays) {
  const std::string why = why_not_runnable();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const program_case &c : program_cases()) {
    SCOPED_TRACE(c.lld);
    const run_result r = run_program(fixture(std::string(c.lld) + ".lld"));
    EXPECT_EQ(r.out, kProgramOutput) << r.err;
    EXPECT_EQ(r.status, kProgramStatus);
  }
}

// The C program linked against libc.so.6, libc_nonshared.a and the loader, as a dynamic
// executable (which copies stdout and environ) and as a PIE: it runs like ld.lld's link,
// its dynamic relocations and DT_RELCOUNT mean what ld.lld's do, and its PLT entries
// each load their own slot.
TEST(TovLinkArmDynamic, ProgramsAgainstTheSharedCLibraryRunLikeLld) {
  const std::string why = why_not_runnable();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const program_case &c : program_cases()) {
    SCOPED_TRACE(std::string(c.name) + " " + c.options);
    const std::string out = scratch(c.lld);
    const run_result r = link(c.options, out, inputs_of(c.name));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const run_result ours = run_program(out);
    EXPECT_EQ(ours.out, kProgramOutput) << ours.err;
    EXPECT_EQ(ours.status, kProgramStatus);

    const linkcmp::Image mine = load(out), theirs = load(fixture(std::string(c.lld) + ".lld"));
    for (const std::string &line : linkcmp::check_image(mine, "ours")) ADD_FAILURE() << line;
    std::multiset<std::string> a = dynamic_relocations(mine), b = dynamic_relocations(theirs);
    for (const std::string &l : c.only_ours) {
      auto it = a.find(l);
      EXPECT_NE(it, a.end()) << l;
      if (it != a.end()) a.erase(it);
    }
    for (const std::string &l : c.only_lld) {
      auto it = b.find(l);
      EXPECT_NE(it, b.end()) << l;
      if (it != b.end()) b.erase(it);
    }
    for (const std::string &line : differences(a, b)) ADD_FAILURE() << line;
    if (std::string(c.name).rfind("exe", 0) == 0)
      EXPECT_EQ(count_prefix(a, "dynamic relocation R_ARM_COPY 'stdout@"), 1u);
    EXPECT_EQ(mine.dynamic_value(kDtRelCount).value_or(0),
              count_prefix(b, "dynamic relocation R_ARM_RELATIVE "));
    for (const std::string &line : plt_problems(mine)) ADD_FAILURE() << line;
    unlink(out.c_str());
  }
}

// What the C++ program of streams.cpp prints and its exit status.
const char kStreamsOutput[] =
    "a=3 b=2 c=1 \nchecked(4) = unwound parse\nunwound checked\n8\n"
    "checked(x) = unwound parse\nnot a number: x\n"
    "checked(12) = unwound parse\nunwound checked\ncaught: too big: 12\n";
constexpr int kStreamsStatus = 3;

// The C++ program (iostreams, a map, exceptions thrown through its frames and
// libstdc++'s) linked against libstdc++.so.6, libm.so.6, libgcc_s.so.1 and the C library
// as a dynamic executable and a PIE, ARM and Thumb: it runs like ld.lld's link, whose
// dynamic relocations ours equal. Its static constructor runs from DT_INIT_ARRAY.
// TARGET2 is GOT-relative, as GNU/Linux has it: the exception tables reach the type
// information of the library through the GOT.
TEST(TovLinkArmDynamic, CxxProgramAgainstSharedLibstdcxxRunsLikeLld) {
  const std::string why = why_not_runnable();
  if (!why.empty()) GTEST_SKIP() << why;
  // The sysroot's libraries, by their host path: the loader under qemu does not find
  // libm.so.6 for libstdc++.so.6 through its own search list.
  const std::string libraries = ARMHF_SYSROOT "/lib/arm-linux-gnueabihf";
  for (const char *name : {"cxx-exe-arm", "cxx-exe-thumb", "cxx-pie-arm", "cxx-pie-thumb"}) {
    SCOPED_TRACE(name);
    const std::string out = scratch(name);
    const bool pie = std::string(name).find("pie") != std::string::npos;
    const run_result r =
        link(std::string("--target2=got-rel") + (pie ? " -pie" : ""), out, inputs_of(name));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string lld = fixture(std::string(name) + ".lld");
    for (const std::string &path : {out, lld}) {
      const run_result ran = run_program(path, libraries);
      EXPECT_EQ(ran.out, kStreamsOutput) << path << ": " << ran.err;
      EXPECT_EQ(ran.status, kStreamsStatus) << path;
    }
    const linkcmp::Image mine = load(out), theirs = load(lld);
    for (const std::string &line : linkcmp::check_image(mine, "ours")) ADD_FAILURE() << line;
    for (const std::string &line :
         differences(dynamic_relocations(mine), dynamic_relocations(theirs)))
      ADD_FAILURE() << line;
    EXPECT_TRUE(mine.dynamic_value(25).has_value()) << "DT_INIT_ARRAY";
    for (const std::string &line : plt_problems(mine)) ADD_FAILURE() << line;
    unlink(out.c_str());
  }
}

// What the program of uselib.c prints with the library of lib.c, and its exit status.
const char kUseLibOutput[] = "call=49 value=40 table=1\nstep=27 gd=6 same=1 ie=13 own=100 zero=4\n";
constexpr int kUseLibStatus = 27;

// The library (hidden and exported functions, data, TLS in the general-dynamic,
// local-dynamic and initial-exec models) and a PIE using it, each linked by us and by
// ld.lld, and a dynamic executable of ours that copies the library's data: all run
// alike with either library, and our links equal ld.lld's in meaning.
TEST(TovLinkArmDynamic, SharedLibraryOfOursServesExecutablesOfBothLinkers) {
  const std::string why = why_not_runnable();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const char *state : {"arm", "thumb"}) {
    SCOPED_TRACE(state);
    const std::string soname = std::string("libad-") + state + ".so";
    const std::string dir = scratch(std::string("lib-") + state);
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    const std::string lib = dir + "/" + soname, prog = dir + "/use", exe = dir + "/usex";
    run_result r = link("-shared -soname " + soname, lib, inputs_of(std::string("lib-") + state));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = link("-pie", prog, inputs_of(std::string("use-") + state, lib));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A dynamic executable built without -fPIC copies the library's data objects.
    r = link("", exe, inputs_of(std::string("usex-") + state, lib));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Our ".dynsym" also holds the section symbols of text and data (unnamed); the
    // start files' hidden definitions stay global in our ".symtab", as hidden symbols of
    // an output do, where ld.lld makes them local.
    linkcmp::CompareOptions options;
    options.ignored_symbols = {"", "__TMC_END__", "__dso_handle", "_init", "_fini"};
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(linkcmp::compare_files(lib, fixture("lld/" + soname), options, &lines, &error))
        << error;
    for (const std::string &line : lines) ADD_FAILURE() << "library: " << line;
    lines.clear();
    ASSERT_TRUE(linkcmp::compare_files(prog, fixture(std::string("use-") + state + ".lld"), options,
                                       &lines, &error))
        << error;
    for (const std::string &line : lines) ADD_FAILURE() << "program: " << line;
    const linkcmp::Image library = load(lib);
    const std::multiset<std::string> relocs = dynamic_relocations(library);
    for (const char *line : {"dynamic relocation R_ARM_TLS_DTPMOD32 'lib_tls_gd'",
                             "dynamic relocation R_ARM_TLS_DTPOFF32 'lib_tls_gd'",
                             "dynamic relocation R_ARM_TLS_DTPMOD32",
                             "dynamic relocation R_ARM_TLS_TPOFF32 'lib_tls_ie'",
                             "dynamic relocation R_ARM_GLOB_DAT 'lib_value'"})
      EXPECT_EQ(relocs.count(line), 1u) << line;
    EXPECT_EQ(library.dynamic_value(kDtRelCount).value_or(0),
              count_prefix(relocs, "dynamic relocation R_ARM_RELATIVE "));
    for (const std::string &line : plt_problems(library)) ADD_FAILURE() << "library: " << line;
    for (const std::string &line : plt_problems(load(prog))) ADD_FAILURE() << "program: " << line;
    {
      const linkcmp::Image mine = load(exe),
                           theirs = load(fixture(std::string("usex-") + state + ".lld"));
      const std::multiset<std::string> ours = dynamic_relocations(mine);
      for (const std::string &line : differences(ours, dynamic_relocations(theirs)))
        ADD_FAILURE() << "executable: " << line;
      EXPECT_EQ(ours.count("dynamic relocation R_ARM_COPY 'lib_value'"), 1u);
      EXPECT_EQ(ours.count("dynamic relocation R_ARM_COPY 'lib_table'"), 1u);
      for (const std::string &line : plt_problems(mine)) ADD_FAILURE() << "executable: " << line;
    }

    const std::string lld_prog = fixture(std::string("use-") + state + ".lld");
    const std::string lld_dir = fixture("lld");
    const struct {
      const char *what;
      std::string program, library_dir;
    } pairs[] = {{"ours with ours", prog, dir},
                 {"ours with ld.lld's library", prog, lld_dir},
                 {"ld.lld's with our library", lld_prog, dir},
                 {"ld.lld's with ld.lld's library", lld_prog, lld_dir},
                 {"our executable with ours", exe, dir},
                 {"our executable with ld.lld's library", exe, lld_dir}};
    for (const auto &p : pairs) {
      SCOPED_TRACE(p.what);
      const run_result ran = run_program(p.program, p.library_dir);
      EXPECT_EQ(ran.out, kUseLibOutput) << ran.err;
      EXPECT_EQ(ran.status, kUseLibStatus);
    }
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
  }
}

}  // namespace
