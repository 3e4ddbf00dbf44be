// Programs against the armhf C library linked statically by tov_link through the ARM
// vectors and by ld.lld: a C program with thread-local variables, an indirect function
// and printf (ARM and Thumb builds), and a C++ program that throws and catches through
// libstdc++.a; both links run under qemu-arm-static with the same output and exit
// status. Branches that cannot change the instruction set themselves go through stubs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tov/link/elf/shell_command.h"
#include "tov/elf/elf-symbols.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

std::string fixture(const std::string &name) { return std::string(LIBC_RUN_FIXTURES) + "/" + name; }

std::string scratch(const std::string &name) {
  return std::string(TOV_TEST_DATA_DIR) + "/" + name + "." + std::to_string(getpid());
}

using linkshell::exists;
using linkshell::read_file;
using linkshell::run_result;

run_result run_command(const std::string &command) {
  return linkshell::run_command(command, scratch("libc-run"));
}

// The inputs of a link, one a line, as one command-line text.
std::string inputs_of(const std::string &name) {
  std::ifstream in(fixture(name + ".inputs"));
  std::string line, all;
  while (std::getline(in, line))
    if (!line.empty()) all += " " + line;
  return all;
}

struct program_case {
  const char *name;         // the fixture's base name
  const char *stdout_text;  // what the program prints, from its source
  int status;               // its exit status, from its source
};

const program_case kPrograms[] = {
    {"tls-ifunc-arm", "counter=43 zero=1 text=tls-ok add=42\n 3.14 pi\n", 7},
    {"tls-ifunc-thumb", "counter=43 zero=1 text=tls-ok add=42\n 3.14 pi\n", 7},
    {"throw-catch",
     "unwound inner\nunwound outer\nouter(1) = 3\nunwound inner\nunwound outer\n"
     "caught: too big: 3\n",
     3},
    {"throw-catch-thumb",
     "unwound inner\nunwound outer\nouter(1) = 3\nunwound inner\nunwound outer\n"
     "caught: too big: 3\n",
     3},
};

// Empty when the programs can be run; otherwise why not.
std::string why_not_runnable() {
  if (!exists(fixture("tls-ifunc-arm.lld")))
    return "no armhf sysroot (scripts/make-armhf-sysroot makes it): the programs are not built";
  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || !exists(qemu)) return "qemu-arm-static is not installed";
  return "";
}

// The programs whose fixtures were built: a sysroot without libstdc++ (made before the
// script unpacked it) builds no C++ program.
constexpr const char *kNoCxx =
    "the armhf sysroot has no libstdc++ (scripts/make-armhf-sysroot remakes it): the C++ "
    "program is not built";
bool built(const program_case &c) { return exists(fixture(std::string(c.name) + ".lld")); }

// The reference links do what the sources say, so that a difference below is ours.
TEST(TovLinkLibcRun, LldLinksPrintWhatTheSourcesSay) {
  const std::string why = why_not_runnable();
  if (!why.empty()) GTEST_SKIP() << why;
  bool skipped = false;
  for (const program_case &c : kPrograms) {
    SCOPED_TRACE(c.name);
    if (!built(c)) {
      skipped = true;
      continue;
    }
    const run_result r = run_command(std::string(QEMU_ARM_PATH) + " " + fixture(c.name) + ".lld");
    EXPECT_EQ(r.out, c.stdout_text);
    EXPECT_EQ(r.status, c.status);
  }
  if (skipped) GTEST_SKIP() << kNoCxx;
}

// Every program linked by tov_link from the inputs of ld.lld's link, in the same order,
// runs with ld.lld's output and exit status. TARGET2 is GOT-relative, as GNU/Linux has it
// (and ld.lld by default): libstdc++'s exception tables reach their type information
// through the GOT.
TEST(TovLinkLibcRun, OurLinksRunLikeLld) {
  const std::string why = why_not_runnable();
  if (!why.empty()) GTEST_SKIP() << why;
  bool skipped = false;
  for (const program_case &c : kPrograms) {
    SCOPED_TRACE(c.name);
    if (!built(c)) {
      skipped = true;
      continue;
    }
    const std::string out = scratch(std::string(c.name) + ".tov");
    const run_result link = run_command(std::string(TOV_LINK_PATH) +
                                        " --target elf32-littlearm --target2=got-rel -static -o " +
                                        out + inputs_of(c.name));
    ASSERT_EQ(link.status, 0) << link.err;
    EXPECT_EQ(link.err, "");
    const run_result ours = run_command(std::string(QEMU_ARM_PATH) + " " + out);
    const run_result lld = run_command(std::string(QEMU_ARM_PATH) + " " + fixture(c.name) + ".lld");
    EXPECT_EQ(ours.out, lld.out);
    EXPECT_EQ(ours.status, lld.status);
    unlink(out.c_str());
  }
  if (skipped) GTEST_SKIP() << kNoCxx;
}

// An ARM B into Thumb code and a Thumb B.W into ARM code go through stubs placed after
// their group's code; the program then exits as ld.lld's link of it does.
TEST(TovLinkLibcRun, BranchesThatCannotChangeStateGoThroughStubs) {
  const std::string out = scratch("thumb-to-arm");
  const std::string map = scratch("thumb-to-arm.map");
  const run_result r = run_command(std::string(TOV_LINK_PATH) + " --target elf32-littlearm -o " +
                                   out + " --map " + map + " " + fixture("thumb-to-arm.o"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(map).find(".text.__stub\t.text\t"), std::string::npos);
  unlink(map.c_str());
  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || !exists(qemu)) {
    unlink(out.c_str());
    GTEST_SKIP() << "qemu-arm-static is not installed: the program is linked but not run";
  }
  EXPECT_EQ(run_command(qemu + " " + out).status, 42);
  EXPECT_EQ(run_command(qemu + " " + fixture("thumb-to-arm.lld")).status, 42);
  unlink(out.c_str());
}

// The ELF symbol values of a linked file's symbols, by name, read back with the library.
std::map<std::string, uint64_t> symbol_values(const std::string &path) {
  std::map<std::string, uint64_t> values;
  tov *file = tov_open_for_reading(path.c_str(), "elf32-littlearm");
  if (!file) return values;
  if (tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    const long size = file->target->symbol_array_size(file);
    std::vector<asymbol *> symbols(size > 0 ? static_cast<size_t>(size) / sizeof(asymbol *) + 1
                                            : 1);
    const long n = size > 0 ? file->target->read_symbols(file, symbols.data()) : 0;
    for (long i = 0; i < n; ++i)
      values[symbols[i]->name] =
          reinterpret_cast<const elf_symbol *>(symbols[i])->internal.st_value;
  }
  tov_close(file);
  return values;
}

// The address of an output section, read back with the library; 0 when absent.
uint64_t section_address(const std::string &path, const char *name) {
  uint64_t address = 0;
  tov *file = tov_open_for_reading(path.c_str(), "elf32-littlearm");
  if (!file) return 0;
  if (tov_recognize_format(file, TOV_FORMAT_OBJECT))
    for (asection *s = file->sections; s; s = s->next)
      if (strcmp(s->name, name) == 0) address = s->virtual_address;
  tov_close(file);
  return address;
}

// The GOT-relative relocations (GOT32 in the C library's setjmp, which the C++ program's
// unwinder reaches, GOTOFF32, GOTPC) measure
// from the start of the output ".got", which ".got.plt" heads: there stands
// _GLOBAL_OFFSET_TABLE_.
TEST(TovLinkLibcRun, GotOriginIsWhereTheGlobalOffsetTableSymbolStands) {
  const std::string why = why_not_runnable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string out = scratch("got-origin");
  const std::string map = scratch("got-origin.map");
  const run_result link =
      run_command(std::string(TOV_LINK_PATH) + " --target elf32-littlearm -static --map " + map +
                  " -o " + out + inputs_of("tls-ifunc-arm"));
  ASSERT_EQ(link.status, 0) << link.err;
  const std::string records = read_file(map);
  EXPECT_NE(records.find("\t.got.plt\t.got\t0\t"), std::string::npos);
  EXPECT_EQ(records.find("output\t.got.plt\t"), std::string::npos);
  const uint64_t got = section_address(out, ".got");
  EXPECT_NE(got, 0u);
  EXPECT_EQ(symbol_values(out)["_GLOBAL_OFFSET_TABLE_"], got);
  unlink(out.c_str());
  unlink(map.c_str());
}

// The little-endian word at an address of a linked file, read back with the library.
uint32_t word_at(const std::string &path, uint64_t address) {
  uint32_t word = 0xdeadbeef;
  tov *file = tov_open_for_reading(path.c_str(), "elf32-littlearm");
  if (!file) return word;
  if (tov_recognize_format(file, TOV_FORMAT_OBJECT))
    for (asection *s = file->sections; s; s = s->next) {
      tov_byte b[4];
      if (!(s->flags & TOV_SF_FILE_DATA) || address < s->virtual_address ||
          address + 4 > s->virtual_address + s->size ||
          !tov_get_section_contents(file, s, b, static_cast<file_ptr>(address - s->virtual_address),
                                    4))
        continue;
      word = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
  tov_close(file);
  return word;
}

// ARMv4T has no BLX: an ARM BL into Thumb code goes through the 12-byte ARM stub that
// loads the Thumb address (bit 0 set) and BXes to it, a Thumb BL into ARM code (within
// the Thumb-1 reach) through the 8-byte "bx pc" stub that branches on in ARM state.
// ld.lld is no reference here (it would use BLX); the targets are the symbols'.
TEST(TovLinkLibcRun, Armv4tCallsBetweenStatesGoThroughStubs) {
  const std::string out = scratch("v4t-calls");
  const run_result r = run_command(std::string(TOV_LINK_PATH) + " --target elf32-littlearm -o " +
                                   out + " " + fixture("v4t-calls.o"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, uint64_t> v = symbol_values(out);
  ASSERT_TRUE(v.count("__thumb_add_from_arm") && v.count("__arm_add_from_thumb"));
  const uint64_t to_thumb = v["__thumb_add_from_arm"], to_arm = v["__arm_add_from_thumb"] & ~1u;
  // ldr ip, [pc]; bx ip; the Thumb destination.
  EXPECT_EQ(word_at(out, to_thumb), 0xe59fc000u);
  EXPECT_EQ(word_at(out, to_thumb + 4), 0xe12fff1cu);
  EXPECT_EQ(word_at(out, to_thumb + 8), (v["thumb_add"] & ~uint64_t{1}) | 1u);
  // bx pc; b.n back (never taken); b arm_add.
  EXPECT_EQ(word_at(out, to_arm), 0xe7fd4778u);
  const uint32_t b = word_at(out, to_arm + 4);
  EXPECT_EQ(b >> 24, 0xeau);
  const int32_t words = static_cast<int32_t>(b << 8) >> 8;
  EXPECT_EQ(to_arm + 4 + 8 + static_cast<int64_t>(words) * 4, v["arm_add"]);
  const std::string qemu = QEMU_ARM_PATH;
  if (!qemu.empty() && exists(qemu)) EXPECT_EQ(run_command(qemu + " " + out).status, 42);
  unlink(out.c_str());
}

// __start_NAME and __stop_NAME bound every input section named NAME, wherever the
// layout put them; thread-local symbols are offsets into the TLS segment.
TEST(TovLinkLibcRun, BoundSymbolsSpanTheirOutputSectionAndTlsSymbolsAreOffsets) {
  const std::string out = scratch("bounds");
  const run_result r = run_command(std::string(TOV_LINK_PATH) + " --target elf32-littlearm -o " +
                                   out + " " + fixture("bounds-a.o") + " " + fixture("bounds-b.o"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, uint64_t> values = symbol_values(out);
  ASSERT_TRUE(values.count("__start_myset") && values.count("__stop_myset"));
  EXPECT_EQ(values["__stop_myset"] - values["__start_myset"], 8u);
  EXPECT_EQ(values["tls_first"], 0u);
  EXPECT_EQ(values["tls_second"], 4u);
  const std::string qemu = QEMU_ARM_PATH;
  if (!qemu.empty() && exists(qemu)) {
    EXPECT_EQ(run_command(qemu + " " + out).status, 42);
    EXPECT_EQ(run_command(qemu + " " + fixture("bounds.lld")).status, 42);
  }
  unlink(out.c_str());
}

}  // namespace
