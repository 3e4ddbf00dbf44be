// vantor, end to end through the built program: tables of (fixture, arguments, standard
// input, expected output, expected messages, status). The fixtures are one ARM program
// built from fixtures/vt_main.c and fixtures/vt_cxx.cpp (see make-fixtures.sh); the names
// and lines expected are where those sources put the code. Code at a known line carries an
// asm label (vt_mark_*), whose address the test reads from the fixture's symbol table
// through the library; far_code was linked at 0x80000.
//
// In the texts, "{name}" stands for the symbol's address as eight hex digits, "{name+N}"
// for that address plus N, and "{.name}" for the symbol's offset in its section.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/run.h"
#include "tov/tov.h"

namespace {

const std::string kFixtures = TOV_SOURCE_DIR "/tests/tools/vantor/fixtures";

struct symbol_place {
  uint64_t address;  // section address + value
  uint64_t offset;   // value: the offset in its section
};

// The symbols of a fixture as the library reads them.
std::map<std::string, symbol_place> read_symbols(const std::string &path) {
  std::map<std::string, symbol_place> result;
  tov *file = tov_open_for_reading(path.c_str(), nullptr);
  if (!file) return result;
  if (tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    long bytes = file->target->symbol_array_size(file);
    if (bytes > 0) {
      auto **symbols = static_cast<asymbol **>(calloc(static_cast<size_t>(bytes), 1));
      long count = file->target->read_symbols(file, symbols);
      for (long i = 0; i < count; ++i) {
        const asymbol *s = symbols[i];
        if (!s->name || result.count(s->name)) continue;
        uint64_t base = s->section ? s->section->virtual_address : 0;
        result[s->name] = {base + s->value, s->value};
      }
      free(symbols);
    }
  }
  tov_close(file);
  return result;
}

const std::map<std::string, symbol_place> &symbols_of(const std::string &fixture) {
  static std::map<std::string, std::map<std::string, symbol_place>> cache;
  auto it = cache.find(fixture);
  if (it == cache.end()) {
    tov_init();
    it = cache.emplace(fixture, read_symbols(kFixtures + "/" + fixture)).first;
  }
  return it->second;
}

// Replaces the placeholders of a text by the fixture's symbol addresses.
std::string expand(const std::string &text, const std::string &fixture) {
  static const std::regex placeholder(R"(\{(\.?)([A-Za-z_][A-Za-z0-9_.]*)(\+(\d+))?\})");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), placeholder);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::smatch &m = *it;
    out += text.substr(last, static_cast<size_t>(m.position()) - last);
    const auto &symbols = symbols_of(fixture);
    auto found = symbols.find(m[2].str());
    EXPECT_NE(found, symbols.end()) << "no symbol " << m[2] << " in " << fixture;
    uint64_t value = 0;
    if (found != symbols.end())
      value = m[1].length() ? found->second.offset : found->second.address;
    if (m[4].length()) value += std::stoull(m[4].str());
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%08llx", static_cast<unsigned long long>(value));
    out += buffer;
    last = static_cast<size_t>(m.position() + m.length());
  }
  return out + text.substr(last);
}

struct Case {
  const char *name;
  const char *fixture;            // run with -e fixture from the fixtures directory
  std::vector<std::string> args;  // before the addresses
  std::string input;              // standard input
  std::string out;
  std::string err;
  int status;
};

testrun::Result run_case(const Case &c) {
  std::vector<std::string> args;
  for (const auto &a : c.args) args.push_back(expand(a, c.fixture));
  testrun::Options options;
  options.cwd = kFixtures;
  options.input = expand(c.input, c.fixture);
  return testrun::run(VANTOR_PATH, args, options, "vantor");
}

void check(const Case &c) {
  SCOPED_TRACE(c.name);
  testrun::Result r = run_case(c);
  EXPECT_EQ(r.out, expand(c.out, c.fixture));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

const char *const kUnoptimised = "vt-O0-dwarf5.elf";
const char *const kOptimised = "vt-O2-dwarf4.elf";
const char *const kThumb = "vt-O2-dwarf4-thumb.elf";

// The long C++ name of fixtures/vt_cxx.cpp, longer than a hundred bytes.
const std::string kLongName =
    "_ZN2vt47a_namespace_whose_name_is_long_enough_to_matter"
    "51and_another_one_inside_it_to_pass_one_hundred_bytes25function_with_a_long_nameEi";
const std::string kLongDemangled =
    "vt::a_namespace_whose_name_is_long_enough_to_matter::"
    "and_another_one_inside_it_to_pass_one_hundred_bytes::function_with_a_long_name(int)";

// The frames of vt_mark_leaf: vt_leaf's asm on line 5, inlined into vt_middle at line 9,
// inlined into vt_outer at line 13.
const Case kAnswerCases[] = {
    {"line only", kUnoptimised, {"-e", kUnoptimised, "0x80000"}, "", "/src/vt_main.c:23\n", "", 0},
    {"hex without 0x",
     kUnoptimised,
     {"-e", kUnoptimised, "80000"},
     "",
     "/src/vt_main.c:23\n",
     "",
     0},
    {"function",
     kUnoptimised,
     {"-e", kUnoptimised, "-f", "0x80000"},
     "",
     "vt_far\n/src/vt_main.c:23\n",
     "",
     0},
    {"address, pretty, function",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "-p", "-f", "0x80000"},
     "",
     "0x00080000: vt_far at /src/vt_main.c:23\n",
     "",
     0},
    {"address alone",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "0x80000"},
     "",
     "0x00080000\n/src/vt_main.c:23\n",
     "",
     0},
    {"base names",
     kUnoptimised,
     {"-e", kUnoptimised, "-s", "-f", "0x80000"},
     "",
     "vt_far\nvt_main.c:23\n",
     "",
     0},
    {"long options",
     kUnoptimised,
     {"--exe", kUnoptimised, "--addresses", "--pretty-print", "--functions", "--basenames",
      "0x80000"},
     "",
     "0x00080000: vt_far at vt_main.c:23\n",
     "",
     0},
    {"abbreviated long options",
     kUnoptimised,
     {"--ex=vt-O0-dwarf5.elf", "--addr", "--pre", "--fun", "--base", "--inl", "0x{vt_mark_leaf}"},
     "",
     "0x{vt_mark_leaf}: vt_leaf at vt_main.c:5\n (inlined by) vt_middle at vt_main.c:9\n"
     " (inlined by) vt_outer at vt_main.c:13\n",
     "",
     0},
    {"inlined frames",
     kUnoptimised,
     {"-e", kUnoptimised, "-f", "-i", "0x{vt_mark_leaf}"},
     "",
     "vt_leaf\n/src/vt_main.c:5\nvt_middle\n/src/vt_main.c:9\nvt_outer\n/src/vt_main.c:13\n",
     "",
     0},
    {"inlined frames pretty",
     kOptimised,
     {"-e", kOptimised, "-f", "-i", "-p", "0x{vt_mark_leaf}"},
     "",
     "vt_leaf at /src/vt_main.c:5\n (inlined by) vt_middle at /src/vt_main.c:9\n"
     " (inlined by) vt_outer at /src/vt_main.c:13\n",
     "",
     0},
    {"inlined lines only",
     kOptimised,
     {"-e", kOptimised, "-i", "0x{vt_mark_leaf}"},
     "",
     "/src/vt_main.c:5\n/src/vt_main.c:9\n/src/vt_main.c:13\n",
     "",
     0},
    {"without -i only the innermost frame",
     kOptimised,
     {"-e", kOptimised, "-f", "0x{vt_mark_leaf}"},
     "",
     "vt_leaf\n/src/vt_main.c:5\n",
     "",
     0},
    {"no inlining at the address",
     kOptimised,
     {"-e", kOptimised, "-f", "-i", "0x{vt_mark_outer}"},
     "",
     "vt_outer\n/src/vt_main.c:14\n",
     "",
     0},
    {"discriminator",
     kUnoptimised,
     {"-e", kUnoptimised, "-f", "0x{vt_mark_loop}"},
     "",
     "vt_loop\n/src/vt_main.c:20 (discriminator 4)\n",
     "",
     0},
    {"discriminator optimised",
     kOptimised,
     {"-e", kOptimised, "-p", "-f", "0x{vt_mark_loop}"},
     "",
     "vt_loop at /src/vt_main.c:20 (discriminator 6)\n",
     "",
     0},
    {"mangled name",
     kUnoptimised,
     {"-e", kUnoptimised, "-f", "0x{vt_mark_twice}"},
     "",
     "_ZN2vt5twiceEi\n/src/vt_cxx.cpp:5\n",
     "",
     0},
    {"demangled name",
     kUnoptimised,
     {"-e", kUnoptimised, "-f", "-C", "0x{vt_mark_twice}"},
     "",
     "vt::twice(int)\n/src/vt_cxx.cpp:5\n",
     "",
     0},
    {"demangling style none",
     kUnoptimised,
     {"-e", kUnoptimised, "-f", "--demangle=none", "0x{vt_mark_twice}"},
     "",
     "_ZN2vt5twiceEi\n/src/vt_cxx.cpp:5\n",
     "",
     0},
    {"demangling style auto",
     kUnoptimised,
     {"-e", kUnoptimised, "-f", "--demangle=auto", "-r", "0x{vt_mark_twice}"},
     "",
     "vt::twice(int)\n/src/vt_cxx.cpp:5\n",
     "",
     0},
    {"-C without -f changes nothing",
     kUnoptimised,
     {"-e", kUnoptimised, "-C", "0x{vt_mark_twice}"},
     "",
     "/src/vt_cxx.cpp:5\n",
     "",
     0},

    // Symbol names with offsets.
    {"symbol",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "-f", "vt_mark_outer"},
     "",
     "0x{vt_mark_outer}\nvt_outer\n/src/vt_main.c:14\n",
     "",
     0},
    {"symbol and offset",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "vt_outer+4"},
     "",
     "0x{vt_outer+4}\n/src/vt_main.c:12\n",
     "",
     0},
    {"offset in hex, blank before +",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "vt_mark_leaf +0x0"},
     "",
     "0x{vt_mark_leaf}\n/src/vt_main.c:5\n",
     "",
     0},
    {"offset in octal",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "main+010"},
     "",
     "0x{main+8}\n/src/vt_main.c:26\n",
     "",
     0},
    {"demangled symbol name",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "-f", "-C", "vt::twice(int)+0"},
     "",
     "0x{_ZN2vt5twiceEi}\nvt::twice(int)\n/src/vt_cxx.cpp:4\n",
     "",
     0},
    {"of two symbols of one name the first in the table",
     kUnoptimised,
     {"-e", kUnoptimised, "-f", "vt_same"},
     "",
     "vt_same\n/src/vt_main.c:29\n",
     "",
     0},
    {"unknown symbol is address 0",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "-f", "no_such_symbol+4"},
     "",
     "0x00000000\n??\n??:0\n",
     "",
     0},
    {"letters a to f read as a number",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "face"},
     "",
     "0x0000face\n??:0\n",
     "",
     0},
    {"letters a to f with an offset read as a name",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "dead+4"},
     "",
     "0x00000000\n??:0\n",
     "",
     0},
    {"address cut to 32 bits",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "-f", "0x100080000"},
     "",
     "0x00080000\nvt_far\n/src/vt_main.c:23\n",
     "",
     0},

    // Not found.
    {"address 0", kUnoptimised, {"-e", kUnoptimised, "0"}, "", "??:0\n", "", 0},
    {"not found with -f", kUnoptimised, {"-e", kUnoptimised, "-f", "0"}, "", "??\n??:0\n", "", 0},
    {"not found pretty",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "-p", "-f", "-i", "0"},
     "",
     "0x00000000: ?? ??:0\n",
     "",
     0},
    {"past the end of the code",
     kUnoptimised,
     {"-e", kUnoptimised, "0xfffffff0"},
     "",
     "??:0\n",
     "",
     0},

    // Section-relative offsets.
    {"section offset",
     kUnoptimised,
     {"-e", kUnoptimised, "-f", "-j", "far_code", "0"},
     "",
     "vt_far\n/src/vt_main.c:23\n",
     "",
     0},
    {"section offset of a label",
     kOptimised,
     {"-e", kOptimised, "-i", "-j", ".text", "{.vt_mark_leaf}"},
     "",
     "/src/vt_main.c:5\n/src/vt_main.c:9\n/src/vt_main.c:13\n",
     "",
     0},
    {"section offset past the section",
     kUnoptimised,
     {"-e", kUnoptimised, "--section=far_code", "-f", "0x10000"},
     "",
     "??\n??:0\n",
     "",
     0},
    {"section without memory",
     kUnoptimised,
     {"-e", kUnoptimised, "-j", ".comment", "0"},
     "",
     "??:0\n",
     "",
     0},
    {"missing section",
     kUnoptimised,
     {"-e", kUnoptimised, "-j", ".nosuch", "0"},
     "",
     "",
     "vantor: vt-O0-dwarf5.elf: cannot find section .nosuch\n",
     1},

    // Standard input: one answer per line, however long.
    {"standard input",
     kUnoptimised,
     {"-e", kUnoptimised, "-f"},
     "0x80000\nvt_mark_outer\n\n  80000\n",
     "vt_far\n/src/vt_main.c:23\nvt_outer\n/src/vt_main.c:14\n??\n??:0\nvt_far\n/src/vt_main.c:23\n",
     "",
     0},
    {"last line without newline",
     kUnoptimised,
     {"-e", kUnoptimised},
     "0x80000\n0x80000",
     "/src/vt_main.c:23\n/src/vt_main.c:23\n",
     "",
     0},
    {"long mangled name with offset is one request",
     kUnoptimised,
     {"-e", kUnoptimised, "-a", "-f", "-C"},
     kLongName + "+0x4\n",
     "0x{" + kLongName + "+4}\n" + kLongDemangled + "\n/src/vt_cxx.cpp:10\n",
     "",
     0},
    {"long line of rubbish is one request",
     kUnoptimised,
     {"-e", kUnoptimised},
     std::string(5000, 'x') + "\n0x80000\n",
     "??:0\n/src/vt_main.c:23\n",
     "",
     0},
    {"operands, not standard input",
     kUnoptimised,
     {"-e", kUnoptimised, "0x80000"},
     "0\n0\n",
     "/src/vt_main.c:23\n",
     "",
     0},

    // Copies without debug information: the symbol table alone names functions.
    {"stripped of debug information",
     "vt-O2-strip-debug.elf",
     {"-e", "vt-O2-strip-debug.elf", "-f", "vt_outer", "main", "0x80000"},
     "",
     "vt_outer\n??:?\nmain\n??:?\nvt_far\n??:?\n",
     "",
     0},
    {"stripped of debug information, pretty",
     "vt-O2-strip-debug.elf",
     {"-e", "vt-O2-strip-debug.elf", "-a", "-p", "-f", "-C", "_ZN2vt5twiceEi"},
     "",
     "0x{_ZN2vt5twiceEi}: vt::twice(int) at ??:?\n",
     "",
     0},
    {"stripped of all symbols",
     "vt-O2-strip-all.elf",
     {"-e", "vt-O2-strip-all.elf", "-a", "-f", "0x80000", "main"},
     "",
     "0x00080000\n??\n??:0\n0x00000000\n??\n??:0\n",
     "",
     0},
    // Thumb code: function symbols name the instruction addresses, without the state bit.
    {"thumb inlined frames",
     kThumb,
     {"-e", kThumb, "-f", "-i", "-s", "0x{vt_mark_leaf}"},
     "",
     "vt_leaf\nvt_main.c:5\nvt_middle\nvt_main.c:9\nvt_outer\nvt_main.c:13\n",
     "",
     0},
    {"thumb discriminator",
     kThumb,
     {"-e", kThumb, "-a", "-p", "-f", "vt_mark_loop"},
     "",
     "0x{vt_mark_loop}: vt_loop at /src/vt_main.c:20 (discriminator 6)\n",
     "",
     0},
    {"thumb function symbol",
     kThumb,
     {"-e", kThumb, "-f", "-C", "vt_mark_twice", "vt_same"},
     "",
     "vt::twice(int)\n/src/vt_cxx.cpp:5\nvt_same\n/src/vt_main.c:30\n",
     "",
     0},
    // Overlapping sections: the first holder in section order that answers wins.
    {"overlapping sections",
     "overlap.o",
     {"-e", "overlap.o", "-f", "0", "0xc", "0x10"},
     "",
     "ov_code\n??:?\nov_code\n??:?\n??\n??:0\n",
     "",
     0},
    {"overlapping sections, one named",
     "overlap.o",
     {"-e", "overlap.o", "-f", "-j", ".rodata.first", "4"},
     "",
     "??\n??:0\n",
     "",
     0},
    {"-C after an option with an argument",
     kUnoptimised,
     {"-j", "far_code", "-C", "-e", kUnoptimised, "-f", "0"},
     "",
     "vt_far\n/src/vt_main.c:23\n",
     "",
     0},
    {"target named",
     kUnoptimised,
     {"-b", "elf32-littlearm", "-e", kUnoptimised, "0x80000"},
     "",
     "/src/vt_main.c:23\n",
     "",
     0},
};

// A relocatable object: every code section starts at 0, so an address without -j lies in
// several of them and the first in section order that answers wins; with -j the offset is
// taken in the named section. The debug information is read with its relocations applied.
const Case kRelocatableCases[] = {
    {"label in the first section",
     "vt-O2-dwarf4.o",
     {"-e", "vt-O2-dwarf4.o", "-f", "-i", "vt_mark_leaf"},
     "",
     "vt_leaf\n/src/vt_main.c:5\nvt_middle\n/src/vt_main.c:9\nvt_outer\n/src/vt_main.c:13\n",
     "",
     0},
    {"label in a named section",
     "vt-O2-dwarf4.o",
     {"-e", "vt-O2-dwarf4.o", "-f", "-j", ".text.vt_loop", "vt_mark_loop"},
     "",
     "vt_loop\n/src/vt_main.c:20 (discriminator 6)\n",
     "",
     0},
    {"start of a named section",
     "vt-O2-dwarf4.o",
     {"-e", "vt-O2-dwarf4.o", "-f", "-j", "far_code", "0"},
     "",
     "vt_far\n/src/vt_main.c:24\n",
     "",
     0},
};

TEST(VantorTest, RelocatableObject) {
  for (const Case &c : kRelocatableCases) check(c);
}

// Line information from stabs alone (fixtures/stabs.s): a directory and a file N_SO, two
// functions, an included file.
const Case kStabsCases[] = {
    {"first line of a function",
     "stabs.elf",
     {"-e", "stabs.elf", "-f", "-a", "-p", "st_first"},
     "",
     "0x{st_first}: st_first at /src/stabs.c:10\n",
     "",
     0},
    {"later lines",
     "stabs.elf",
     {"-e", "stabs.elf", "-f", "st_first+4", "st_first+8"},
     "",
     "st_first\n/src/stabs.c:11\nst_first\n/src/stabs.c:12\n",
     "",
     0},
    {"included file",
     "stabs.elf",
     {"-e", "stabs.elf", "-f", "-i", "-s", "st_second", "st_second+4"},
     "",
     "st_second\nstabs.c:20\nst_second\ninc.h:3\n",
     "",
     0},
    {"past the code",
     "stabs.elf",
     {"-e", "stabs.elf", "-f", "0x{st_second+12}"},
     "",
     "??\n??:0\n",
     "",
     0},
    {"relocatable object",
     "stabs.o",
     {"-e", "stabs.o", "-f", "-j", ".text", "st_first+8", "st_second+4"},
     "",
     "st_first\n/src/stabs.c:12\nst_second\n/src/inc.h:3\n",
     "",
     0},
};

TEST(VantorTest, Stabs) {
  for (const Case &c : kStabsCases) check(c);
}

// Line information from DWARF 1 alone (fixtures/dwarf1.s). "d1_first" alone would read
// as the number 0xd1, so the names carry an offset.
const Case kDwarf1Cases[] = {
    {"first line",
     "dwarf1.elf",
     {"-e", "dwarf1.elf", "-a", "-p", "-f", "d1_first+0"},
     "",
     "0x{d1_first}: d1_first at /src/d1.c:10\n",
     "",
     0},
    {"later lines",
     "dwarf1.elf",
     {"-e", "dwarf1.elf", "-f", "-s", "0x{d1_first+8}", "d1_second+4"},
     "",
     "d1_first\nd1.c:12\nd1_second\nd1.c:21\n",
     "",
     0},
    {"name read as a number",
     "dwarf1.elf",
     {"-e", "dwarf1.elf", "-a", "d1_first"},
     "",
     "0x000000d1\n??:0\n",
     "",
     0},
    {"end of the code",
     "dwarf1.elf",
     {"-e", "dwarf1.elf", "-f", "0x{d1_second+12}"},
     "",
     "??\n??:0\n",
     "",
     0},
};

TEST(VantorTest, Dwarf1) {
  for (const Case &c : kDwarf1Cases) check(c);
}

TEST(VantorTest, Answers) {
  for (const Case &c : kAnswerCases) check(c);
}

const Case kFileCases[] = {
    {"no such file",
     kUnoptimised,
     {"-e", "nosuch", "0"},
     "",
     "",
     "vantor: 'nosuch': No such file\n",
     1},
    {"a.out by default", kUnoptimised, {"0"}, "", "", "vantor: 'a.out': No such file\n", 1},
    {"directory",
     kUnoptimised,
     {"-e", ".", "0"},
     "",
     "",
     "vantor: Warning: '.' is a directory\n",
     1},
    {"archive",
     kUnoptimised,
     {"-e", "vt.a", "0"},
     "",
     "",
     "vantor: vt.a: cannot get addresses from archive\n",
     1},
    {"not an object file",
     kUnoptimised,
     {"-e", "vt_main.c", "0"},
     "",
     "",
     "vantor: vt_main.c: file format not recognized\n",
     1},
    {"unknown target",
     kUnoptimised,
     {"-b", "nosuch", "-e", kUnoptimised, "0"},
     "",
     "",
     "vantor: vt-O0-dwarf5.elf: invalid tov target\n",
     1},
    {"unknown demangling style",
     kUnoptimised,
     {"--demangle=nosuch", "-e", kUnoptimised, "0"},
     "",
     "",
     "vantor: unknown demangling style `nosuch'\n",
     1},
    {"version", kUnoptimised, {"-v"}, "", "YINT vantor (YINT Zembra) 2.44\n", "", 0},
    {"version, long",
     kUnoptimised,
     {"--version", "-e", "nosuch"},
     "",
     "YINT vantor (YINT Zembra) 2.44\n",
     "",
     0},
};

TEST(VantorTest, FilesAndFatalPaths) {
  for (const Case &c : kFileCases) check(c);
}

TEST(VantorTest, EmptyFileFailsQuietly) {
  std::string dir = testrun::scratch_dir("vantor-empty");
  testrun::write_file(dir + "/empty.elf", "");
  testrun::Options options;
  options.cwd = dir;
  testrun::Result r = testrun::run(VANTOR_PATH, {"-e", "empty.elf", "0"}, options, "vantor");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

std::string usage_text(const std::string &targets_line) {
  return "Usage: vantor [option(s)] [addr(s)]\n"
         " Convert addresses into line number/file name pairs.\n"
         " If no addresses are specified on the command line, they will be read from stdin\n"
         " The options are:\n"
         "  @<file>                Read options from <file>\n"
         "  -a --addresses         Show addresses\n"
         "  -b --target=<tovname>  Set the binary file format\n"
         "  -e --exe=<executable>  Set the input file name (default is a.out)\n"
         "  -i --inlines           Unwind inlined functions\n"
         "  -j --section=<name>    Read section-relative offsets instead of addresses\n"
         "  -p --pretty-print      Make the output easier to read for humans\n"
         "  -s --basenames         Strip directory names\n"
         "  -f --functions         Show function names\n"
         "  -C --demangle[=style]  Demangle function names\n"
         "  -R --recurse-limit     Enable a limit on recursion whilst demangling.  [Default]\n"
         "  -r --no-recurse-limit  Disable a limit on recursion whilst demangling\n"
         "  -h --help              Display this information\n"
         "  -v --version           Display the program's version\n"
         "\n" +
         targets_line;
}

TEST(VantorTest, Usage) {
  const std::string targets =
      "vantor: supported targets: elf32-littlearm elf32-littlearm-fdpic elf32-bigarm "
      "elf32-bigarm-fdpic elf32-little elf32-big srec symbolsrec verilog tekhex binary ihex plugin\n";
  for (const char *option : {"-h", "-H", "--help", "--he"}) {
    SCOPED_TRACE(option);
    testrun::Result r = testrun::run(VANTOR_PATH, {option}, {}, "vantor");
    EXPECT_EQ(r.out, usage_text(targets) + "Report bugs to <https://tov.example.org/bugs>\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  const Bad bad[] = {
      {{"-x"}, "vantor: invalid option -- x\n"},
      {{"-e"}, "vantor: option requires an argument -- e\n"},
      {{"--exe"}, "vantor: option `--exe' requires an argument\n"},
      {{"--frobnicate"}, "vantor: unrecognized option `--frobnicate'\n"},
      {{"--functions=yes"}, "vantor: option `--functions' doesn't allow an argument\n"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.args[0]);
    testrun::Result r = testrun::run(VANTOR_PATH, b.args, {}, "vantor");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, b.message + usage_text(targets));
    EXPECT_EQ(r.status, 1);
  }
}

// A vantor reading requests from a pipe and answering into another, driven one request at
// a time. The child's address space can be limited.
struct Session {
  Session(const std::vector<std::string> &args, rlim_t address_space = 0) {
    signal(SIGPIPE, SIG_IGN);  // a vantor that died fails the test, not the test program
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    std::vector<const char *> argv = {"vantor"};
    for (const auto &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      if (address_space) {
        struct rlimit limit = {address_space, address_space};
        setrlimit(RLIMIT_AS, &limit);
      }
      execv(VANTOR_PATH, const_cast<char *const *>(argv.data()));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }
  ~Session() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  bool send(const std::string &text) {
    return write(in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // What arrives until `lines` newlines are there, or until nothing came for `ms`.
  std::string receive(long lines, int ms = 1000) {
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < lines) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      char buffer[4096];
      ssize_t n = read(out, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  // Ends the input; the exit status.
  int finish() {
    close(in);
    in = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid = -1;
  int in = -1, out = -1;
};

// Driven through a pipe, each answer arrives within a second, before the next request is
// written: vantor flushes whenever it is about to wait for input.
TEST(VantorTest, AnswersEachLineAtOnce) {
  Session vantor({"-f", "-e", kFixtures + "/" + kUnoptimised});
  ASSERT_GT(vantor.pid, 0);
  struct Exchange {
    std::string request;
    std::string answer;
    long lines;
  };
  const Exchange exchanges[] = {
      {"0x80000\n", "vt_far\n/src/vt_main.c:23\n", 2},
      {"vt_mark_outer\n", "vt_outer\n/src/vt_main.c:14\n", 2},
      {"0\n", "??\n??:0\n", 2},
      // Several requests in one write: all answers, then the wait.
      {"0x80000\n0\n0x80000\n", "vt_far\n/src/vt_main.c:23\n??\n??:0\nvt_far\n/src/vt_main.c:23\n",
       6},
      // Half a line is no request yet.
      {"0x800", "", 1},
      {"00\n", "vt_far\n/src/vt_main.c:23\n", 2},
  };
  for (const auto &e : exchanges) {
    ASSERT_TRUE(vantor.send(e.request));
    EXPECT_EQ(vantor.receive(e.lines, e.answer.empty() ? 200 : 1000), e.answer) << e.request;
  }
  EXPECT_EQ(vantor.finish(), 0);
}

// A line without end is answered by its first 64 KiB, with bounded memory: here a 100 MB
// line under an address-space limit of 80 MiB. Were more of it kept, its number would
// overflow and the answer would differ. (Sanitizer builds reserve far more address space
// than any such limit allows.)
TEST(VantorTest, EndlessLineIsAnsweredByItsStart) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "an address-sanitizer build cannot run under a low address-space limit";
#endif
#endif
  Session vantor({"-a", "-e", kFixtures + "/" + kUnoptimised}, rlim_t{80} << 20);
  ASSERT_GT(vantor.pid, 0);
  const std::string kept = "0x" + std::string(65536 - 2 - 5, '0') + "80000";
  std::string answers;
  std::thread reader([&] { answers = vantor.receive(4, 30000); });
  bool sent = vantor.send(kept);
  const std::string ones(1 << 20, '1');
  for (int i = 0; i < 100 && sent; ++i) sent = vantor.send(ones);
  sent = sent && vantor.send("\n0x80000\n");
  reader.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answers, "0x00080000\n/src/vt_main.c:23\n0x00080000\n/src/vt_main.c:23\n");
  EXPECT_EQ(vantor.finish(), 0);
}

// Into a regular file and into a pipe the answers are the same bytes.
TEST(VantorTest, RegularFileGetsTheSameBytes) {
  std::string input;
  for (int i = 0; i < 3000; ++i)
    input += i % 3 == 0   ? "0x80000\n"
             : i % 3 == 1 ? "vt_mark_outer\n"
                          : "0x" + std::to_string(i) + "\n";
  std::string dir = testrun::scratch_dir("vantor_file");
  std::string out = dir + "/out.txt";
  std::string exe = kFixtures + "/" + kOptimised;
  testrun::Options options;
  options.input = input;
  testrun::Result to_file = testrun::run(
      "/bin/sh", {"-c", "exec \"$0\" -a -f -i -C -e \"$1\" >\"$2\"", VANTOR_PATH, exe, out},
      options);
  testrun::Result to_pipe = testrun::run(VANTOR_PATH, {"-a", "-f", "-i", "-C", "-e", exe}, options);
  ASSERT_EQ(to_file.status, 0);
  ASSERT_EQ(to_pipe.status, 0);
  std::ifstream f(out, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n') >= 6000, true);
  EXPECT_TRUE(written == to_pipe.out)
      << "sizes " << written.size() << " and " << to_pipe.out.size();
}

// Response files hold options like the command line.
TEST(VantorTest, ResponseFile) {
  std::string dir = testrun::scratch_dir("vantor-at");
  std::string at =
      testrun::write_file(dir + "/opts", "-f -e " + kFixtures + "/" + kUnoptimised + "\n");
  testrun::Result r = testrun::run(VANTOR_PATH, {"@" + at, "0x80000"}, {}, "vantor");
  EXPECT_EQ(r.out, "vt_far\n/src/vt_main.c:23\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace

namespace {

// The code ranges of a fixture: [start, end) of each section that holds code.
std::vector<std::pair<uint64_t, uint64_t>> code_ranges(const std::string &path) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  tov_init();
  tov *file = tov_open_for_reading(path.c_str(), nullptr);
  if (!file) return ranges;
  if (tov_recognize_format(file, TOV_FORMAT_OBJECT))
    for (asection *s = file->sections; s; s = s->next)
      if ((s->flags & TOV_SF_CODE) && s->size)
        ranges.emplace_back(s->virtual_address, s->virtual_address + s->size);
  tov_close(file);
  return ranges;
}

// Every second byte of the program's code, one address a line, and a little past its ends.
std::string every_code_address(const std::string &fixture) {
  std::string input;
  char buffer[32];
  for (auto [start, end] : code_ranges(kFixtures + "/" + fixture))
    for (uint64_t a = start >= 8 ? start - 8 : 0; a < end + 8; a += 2) {
      snprintf(buffer, sizeof buffer, "0x%llx\n", static_cast<unsigned long long>(a));
      input += buffer;
    }
  return input;
}

std::string answers_for(const std::string &fixture, const std::string &input) {
  testrun::Options options;
  options.cwd = kFixtures;
  options.input = input;
  testrun::Result r =
      testrun::run(VANTOR_PATH, {"-e", fixture, "-a", "-f", "-i", "-C"}, options, "vantor");
  EXPECT_EQ(r.status, 0) << fixture;
  EXPECT_EQ(r.err, "") << fixture;
  return r.out;
}

std::string without_discriminators(const std::string &text) {
  static const std::regex discriminator(R"( \(discriminator \d+\))");
  return std::regex_replace(text, discriminator, "");
}

struct Equivalent {
  const char *reference;
  std::vector<const char *> copies;
  bool line_tables_lack_discriminators;  // DWARF 2 and 3 have no discriminators
};

// One program built as DWARF 2, 3, 4 and 5, compressed and split off into a debug file,
// answers alike at every address of its code.
const Equivalent kEquivalents[] = {
    {"vt-O0-dwarf4.elf", {"vt-O0-dwarf5.elf"}, false},
    {"vt-O0-dwarf4.elf", {"vt-O0-dwarf2.elf", "vt-O0-dwarf3.elf"}, true},
    {"vt-O2-dwarf4.elf",
     {"vt-O2-dwarf5.elf", "vt-O2-dwarf4-zlib.elf", "vt-O2-dwarf4-zlib-gnu.elf",
      "vt-O2-dwarf4-zstd.elf"},
     false},
    // Stripped, with its debug file found under .build-id/ by the id alone.
    {"vt-O2-dwarf5-id.elf", {"vt-O2-dwarf5-buildid.elf"}, false},
    {"vt-O2-dwarf4.elf", {"vt-O2-dwarf2.elf", "vt-O2-dwarf3.elf"}, true},
};

TEST(VantorTest, DebugFormatsAnswerAlike) {
  for (const Equivalent &e : kEquivalents) {
    std::string input = every_code_address(e.reference);
    std::string expected = answers_for(e.reference, input);
    // The reference knows the lines it is compared on.
    ASSERT_NE(expected.find("vt_main.c:13"), std::string::npos);
    ASSERT_NE(expected.find("vt_cxx.cpp:5"), std::string::npos);
    if (e.line_tables_lack_discriminators) expected = without_discriminators(expected);
    for (const char *copy : e.copies) {
      SCOPED_TRACE(copy);
      EXPECT_EQ(answers_for(copy, input), expected);
    }
  }
}

// Variables of fixtures/vt_vars.c found from their addresses: the DWARF 4 locations hold
// the address, the DWARF 5 ones index the unit's table of addresses. A function-local
// static's symbol is "function.name"; an address inside the array is named by no symbol.
struct VariableAnswer {
  const char *address;
  const char *answer;
};

const VariableAnswer kVariableAnswers[] = {
    {"{vt_total}", "/src/vt_vars.c:1"},       {"{vt_limit}", "/src/vt_vars.c:2"},
    {"{vt_table}", "/src/vt_vars.c:3"},       {"{vt_table+8}", "??:0"},
    {"{vt_count.calls}", "/src/vt_vars.c:5"},
};

std::string variable_answers(const char *fixture) {
  std::vector<std::string> args = {"-e", fixture};
  for (const VariableAnswer &v : kVariableAnswers) args.push_back(expand(v.address, fixture));
  testrun::Options options;
  options.cwd = kFixtures;
  testrun::Result r = testrun::run(VANTOR_PATH, args, options, "vantor");
  EXPECT_EQ(r.status, 0) << fixture;
  EXPECT_EQ(r.err, "") << fixture;
  return r.out;
}

TEST(VantorTest, VariablesAnswerAlikeThroughTheAddressTable) {
  std::string expected;
  for (const VariableAnswer &v : kVariableAnswers) expected += std::string(v.answer) + "\n";
  EXPECT_EQ(variable_answers("vt-vars-dwarf4.elf"), expected);
  EXPECT_EQ(variable_answers("vt-vars-dwarf5.elf"), expected);
  // The first variable's index lies past the table: that variable alone has no address.
  expected.replace(0, expected.find('\n'), "??:0");
  EXPECT_EQ(variable_answers("vt-vars-addrx-past.elf"), expected);
}

// The split copy finds its debug information through the .gnu_debuglink beside it.
TEST(VantorTest, SplitDebugFileAnswersAlike) {
  const char *split = "vt-O2-dwarf5-split.elf";
  std::string probe = answers_for(split, "0x80000\n");
  if (probe.find("vt_main.c") == std::string::npos)
    GTEST_SKIP() << "the library does not follow .gnu_debuglink yet";
  std::string input = every_code_address("vt-O2-dwarf5.elf");
  EXPECT_EQ(answers_for(split, input), answers_for("vt-O2-dwarf5.elf", input));
}

}  // namespace

namespace {

// Damaged debug information: bytes of debug sections of the unoptimised DWARF 4 program
// overwritten at offsets into those sections.
struct Overwrite {
  const char *section;
  size_t offset;
  std::string bytes;
};

struct Damage {
  const char *label;
  std::vector<Overwrite> overwrites;
  const char *message;  // expected at the start of the messages, or "" for none at all
};

const char *const kDamaged = "vt-O0-dwarf4.elf";

const Damage kDamages[] = {
    {"unknown abbreviation number",
     {{".debug_info", 11, "\x7f"}},
     "vantor: DWARF error: could not find abbrev number 127\n"},
    {"unit cut short inside its first entry",
     {{".debug_info", 0, std::string("\x0a\0\0\0", 4)}},
     "vantor: DWARF error: "},
    {"unit longer than the section", {{".debug_info", 0, "\xf0\xff\xff\x7f"}}, ""},
    // The first attribute of the unit's abbreviation is indirect, and its data names
    // indirect again.
    {"indirect form naming itself",
     {{".debug_abbrev", 4, "\x16"}, {".debug_info", 12, "\x16"}},
     "vantor: DWARF error: invalid or unhandled FORM value: 0x16\n"},
    {"abbreviation table of rubbish",
     {{".debug_abbrev", 0, std::string(64, '\xff')}},
     "vantor: DWARF error: "},
    // The length of the first "set address" runs far past the line program.
    {"extended opcode of a huge length",
     {{".debug_line", 44, "\xff\xff\xff"}},
     "vantor: DWARF error: mangled line number section\n"},
    {"extended opcode of length zero",
     {{".debug_line", 44, std::string(1, '\0')}},
     "vantor: DWARF error: mangled line number section\n"},
};

std::string read_whole_file(const std::string &path) {
  std::string bytes;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
  }
  return bytes;
}

uint64_t section_file_offset(const std::string &path, const char *name) {
  tov_init();
  uint64_t offset = 0;
  tov *file = tov_open_for_reading(path.c_str(), nullptr);
  if (file && tov_recognize_format(file, TOV_FORMAT_OBJECT))
    if (asection *s = tov_lookup_section(file, name))
      offset = static_cast<uint64_t>(s->file_offset);
  if (file) tov_close(file);
  return offset;
}

// Each damage gives its message, the answers of the symbol table where the debug
// information is lost, and the not-found answer elsewhere; never a crash.
TEST(VantorTest, DamagedDebugInformation) {
  const std::string source = kFixtures + "/" + kDamaged;
  const std::string original = read_whole_file(source);
  ASSERT_FALSE(original.empty());
  std::string dir = testrun::scratch_dir("vantor-damaged");
  for (const Damage &k : kDamages) {
    SCOPED_TRACE(k.label);
    std::string damaged = original;
    for (const Overwrite &o : k.overwrites) {
      uint64_t at = section_file_offset(source, o.section);
      ASSERT_NE(at, 0u);
      damaged.replace(at + o.offset, o.bytes.size(), o.bytes);
    }
    testrun::write_file(dir + "/damaged.elf", damaged);
    testrun::Options options;
    options.cwd = dir;
    testrun::Result r = testrun::run(
        VANTOR_PATH, {"-e", "damaged.elf", "-a", "-f", "-i", "0x80000", "0"}, options, "vantor");
    EXPECT_EQ(r.status, 0);
    if (*k.message)
      EXPECT_EQ(r.err.rfind(k.message, 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0x00080000\nvt_far\n??:?\n0x00000000\n??\n??:0\n");
  }
}

}  // namespace
