// Secure-gateway veneers of ARMv8-M secure code, linked by tov_link: the entry functions
// of clang -mcmse objects get ".gnu.sgstubs" veneers (SG, then B.W to the function), the
// import library lists them, and a later link given that library keeps each listed veneer
// where it was. The errors of bad special symbols, of import libraries that break a rule
// and of a veneer out of its function's reach end the link with status 1. No reference
// linker makes these veneers: the expected addresses follow from where the links put
// ".gnu.sgstubs" (0x40000) and from the 8-byte veneer in a section ending on 32 bytes.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_insn_decode.h"
#include "tests/tov/arm/arm_link_fixture.h"
#include "tests/tov/arm/arm_linked_file.h"
#include "tov/arm/elf32-arm-stubs.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-internal.h"
#include "tov/elf/elf-tov.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/tov.h"

namespace {

std::string fixture(const std::string &name) { return std::string(CMSE_FIXTURES) + "/" + name; }

// The function-local static is set on the first call, so the tests in this process share one
// directory. Outputs therefore need distinct names: "first" belongs to first_library(), and the
// table tests use their row's name.
const std::string &scratch() {
  static const std::string dir = testrun::scratch_dir("arm-cmse");
  return dir;
}

constexpr uint64_t kGateways = 0x40000;  // where the links put ".gnu.sgstubs"
constexpr uint32_t kSg = 0xe97f;         // each halfword of SG

// What a linked program or an import library holds, read with the library.
struct Symbol {
  uint64_t address = 0;  // without the Thumb bit
  uint64_t size = 0;
  flagword flags = 0;
  std::string section;
  unsigned char elf_type = 0, binding = 0, branch_type = 0;
  int32_t shndx = 0;
};

// The constructor copies what the tests need into its own maps and closes the file, so no pointer
// into the library outlives it. When the file cannot be opened or recognized, ok() stays false and
// the maps stay empty, which is how the refusal tests see that a link left no output.
class Image {
 public:
  explicit Image(const std::string &path) {
    tov *file = tov_open_for_reading(path.c_str(), "elf32-littlearm");
    if (!file) return;
    // A file that opens but is not an object still has to be closed on this early way out.
    if (!tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
      tov_close(file);
      return;
    }
    for (asection *s = file->sections; s; s = s->next)
      sections_[s->name] = {s->virtual_address, s->size};
    const bool loaded = loaded_.load(file);
    const std::optional<std::vector<asymbol *>> table = armtest::symbol_table(file);
    // Without a symbol table the loop runs over an empty vector. The missing table then shows in
    // ok_ below, not as a crash here.
    for (asymbol *sym : table ? *table : std::vector<asymbol *>{}) {
      if (!sym || !sym->name || !*sym->name || (sym->flags & (TOV_SYM_SECTION | TOV_SYM_FILE)))
        continue;
      // Local symbols are left out because the map is keyed by name: a local could otherwise
      // replace a global of the same name.
      if (!(sym->flags & (TOV_SYM_GLOBAL | TOV_SYM_WEAK))) continue;
      // The cast relies on the symbols coming from an ELF target, which is what the open call
      // above asked for by name.
      const auto *elf = reinterpret_cast<const elf_symbol *>(sym);
      Elf_Internal_Sym internal = elf->internal;
      Symbol out;
      // A symbol's value counts from the start of its section, so the section's address is added:
      // value 8 in a section at 0x40000 gives 0x40008.
      out.address = sym->value + (sym->section ? sym->section->virtual_address : 0);
      out.size = internal.st_size;
      out.flags = sym->flags;
      out.section = sym->section ? sym->section->name : "";
      // st_info packs two fields: the type in the low four bits, the binding above them. A global
      // function has 0x12, which splits into type 2 and binding 1.
      out.elf_type = static_cast<unsigned char>(internal.st_info & 0xf);
      out.binding = static_cast<unsigned char>(internal.st_info >> 4);
      // The address carries no Thumb bit here, so whether a function is Thumb code has to be read
      // from the target's own part of the symbol.
      out.branch_type = elf_symbol_target_internal(internal);
      out.shndx = internal.st_shndx;
      symbols_[sym->name] = out;
    }
    ok_ = loaded && table;
    tov_close(file);
  }
  bool ok() const { return ok_; }
  const std::map<std::string, Symbol> &symbols() const { return symbols_; }
  std::optional<Symbol> symbol(const std::string &name) const {
    auto s = symbols_.find(name);
    if (s == symbols_.end()) return std::nullopt;
    return s->second;
  }
  // A missing name gives all ones, far above the 32-bit range, so a comparison with a real address
  // fails instead of crashing. Two missing names would compare equal, so check first that one of
  // them is there, as expect_import_library does by comparing the listed names.
  uint64_t address(const std::string &name) const {
    auto s = symbols_.find(name);
    return s == symbols_.end() ? ~uint64_t{0} : s->second.address;
  }
  std::optional<std::pair<uint64_t, uint64_t>> section(const std::string &name) const {
    auto s = sections_.find(name);
    if (s == sections_.end()) return std::nullopt;
    return s->second;
  }
  std::optional<uint32_t> half(uint64_t address) const { return loaded_.bytes(address, 2); }

 private:
  bool ok_ = false;
  std::map<std::string, Symbol> symbols_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> sections_;
  armtest::LoadedBytes loaded_;
};

testrun::Result link(const std::vector<std::string> &extra, const std::string &input,
                     const std::string &out, uint64_t gateways = kGateways) {
  char start[64];
  // The default address gives ".gnu.sgstubs=0x40000". The longest text is 13 characters, "0x" and
  // 16 hex digits, 31 in all, so 64 bytes leave room.
  snprintf(start, sizeof start, ".gnu.sgstubs=0x%llx", static_cast<unsigned long long>(gateways));
  std::vector<std::string> args = {"--target", "elf32-littlearm", "-static", "--section-start",
                                   start};
  // The caller's options go between the fixed ones and the output and input. The link's status is
  // not checked here, since many callers expect it to fail.
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-o", out, fixture(input)});
  return testrun::run(TOV_LINK_PATH, args);
}

// The veneer at `at` enters the secure function `function` of the program: SG, then B.W.
void expect_veneer(const Image &program, uint64_t at, const std::string &function) {
  SCOPED_TRACE(function);
  EXPECT_EQ(program.half(at), std::optional<uint32_t>(kSg));
  EXPECT_EQ(program.half(at + 2), std::optional<uint32_t>(kSg));
  // A 32-bit Thumb instruction is stored as two halfwords, the leading one at the lower address,
  // so hi comes from at + 4 and lo from at + 6.
  const auto hi = program.half(at + 4), lo = program.half(at + 6);
  // ASSERT leaves this helper but not the test that called it. It guards the two dereferences
  // below.
  ASSERT_TRUE(hi && lo);
  // The offset of B.W is relative to the branch itself, which lies after the 4 bytes of SG, so the
  // decoder needs at + 4 and not the veneer's start.
  const armdecode::ThumbBranch b = armdecode::thumb_long_branch(*hi, *lo, at + 4);
  EXPECT_EQ(b.kind, armdecode::ThumbBranchKind::b_w);
  // An entry function has two names in the program: the plain one is the veneer's address, the one
  // with the "__acle_se_" prefix is the body's. The branch must reach the body; the plain name
  // would lead back to the veneer.
  EXPECT_EQ(b.target, program.address("__acle_se_" + function));
}

// An import library lists exactly these entry functions, each an absolute global Thumb
// function of 8 bytes at its veneer's address in the program.
void expect_import_library(const Image &library, const Image &program,
                           const std::set<std::string> &entries) {
  // The names are gathered while their symbols are checked, so the comparison at the end catches
  // an entry that is missing as well as one too many.
  std::set<std::string> listed;
  for (const auto &[name, s] : library.symbols()) {
    SCOPED_TRACE(name);
    listed.insert(name);
    EXPECT_EQ(s.section, "*ABS*");
    EXPECT_EQ(s.shndx, SHN_ABS);
    EXPECT_EQ(s.binding, 1);   // STB_GLOBAL
    EXPECT_EQ(s.elf_type, 2);  // STT_FUNC
    EXPECT_EQ(s.branch_type, TARGET_STATE_THUMB);
    // The size is that of the veneer, 4 bytes of SG and 4 of B.W, and not that of the function
    // behind it.
    EXPECT_EQ(s.size, 8u);
    EXPECT_EQ(s.address, program.address(name));
    EXPECT_EQ(program.symbol(name)->section, ".gnu.sgstubs");
    // The section starts at a multiple of 8 and holds 8-byte slots, so an address such as 0x40004
    // would point into the middle of a veneer.
    EXPECT_EQ(s.address % 8, 0u);
  }
  EXPECT_EQ(listed, entries);
}

// The entry functions of secure-v1.o and of its build with a section per function. Tests that
// count slots rely on there being three: 3 * 8 = 24 bytes.
const std::set<std::string> kFirstEntries = {"entry_add", "entry_get", "entry_gone"};

// The first link, whose import library the later ones read.
const std::string &first_library() {
  // The static's initializer runs the link once, for whichever test asks first, so the tests can
  // run alone or in any order. It also leaves the linked program at scratch() + "/first", which
  // other tests open.
  static const std::string library = [] {
    const std::string lib = scratch() + "/first.lib";
    const testrun::Result r =
        link({"--cmse-implib", "--out-implib", lib}, "secure-v1.o", scratch() + "/first");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda returning a
    // string cannot do.
    EXPECT_EQ(r.status, 0) << r.err;
    return lib;
  }();
  return library;
}

TEST(ArmCmse, FirstLinkMakesOneVeneerPerEntryFunction) {
  // This call must come before the program is opened, because the link behind it is what writes
  // "/first".
  const std::string lib = first_library();
  Image program(scratch() + "/first"), library(lib);
  ASSERT_TRUE(program.ok());
  ASSERT_TRUE(library.ok());
  // Three veneers of 8 bytes from the start of the section, which ends on 32 bytes.
  EXPECT_EQ(program.section(".gnu.sgstubs"),
            (std::optional<std::pair<uint64_t, uint64_t>>({kGateways, 32})));
  expect_import_library(library, program, kFirstEntries);
  // Which function gets which slot is left open. Three distinct multiples of 8 from 0x40000 up to
  // but not including 0x40018 can only be 0x40000, 0x40008 and 0x40010, so the slots are filled
  // without gaps.
  std::set<uint64_t> slots;
  for (const std::string &f : kFirstEntries) {
    const uint64_t at = library.address(f);
    EXPECT_GE(at, kGateways);
    EXPECT_LT(at, kGateways + 24);
    slots.insert(at);
    expect_veneer(program, at, f);
  }
  EXPECT_EQ(slots.size(), 3u);
  // Functions without a special symbol have no veneer.
  EXPECT_EQ(program.symbol("helper")->section, ".text");
}

// A single entry function: its veneer alone, the section padded to 32 bytes.
TEST(ArmCmse, OneEntryFunctionFillsAThirtyTwoByteSection) {
  const std::string out = scratch() + "/one", lib = out + ".lib";
  const testrun::Result r = link({"--cmse-implib", "--out-implib", lib}, "secure-one.o", out);
  ASSERT_EQ(r.status, 0) << r.err;
  Image program(out), library(lib);
  EXPECT_EQ(program.section(".gnu.sgstubs"),
            (std::optional<std::pair<uint64_t, uint64_t>>({kGateways, 32})));
  expect_import_library(library, program, {"entry_only"});
  // With a single veneer there is no choice of slot: it has to be the first one.
  EXPECT_EQ(library.address("entry_only"), kGateways);
  expect_veneer(program, kGateways, "entry_only");
}

// Without --cmse-implib an import library lists every global symbol the inputs define,
// as for any ELF link.
TEST(ArmCmse, PlainImportLibraryListsEveryDefinedGlobal) {
  const std::string out = scratch() + "/plain", lib = out + ".lib";
  const testrun::Result r = link({"--out-implib", lib}, "secure-one.o", out);
  ASSERT_EQ(r.status, 0) << r.err;
  Image program(out), library(lib);
  ASSERT_TRUE(library.ok());
  std::set<std::string> listed;
  for (const auto &[name, s] : library.symbols()) {
    listed.insert(name);
    EXPECT_EQ(s.address, program.address(name)) << name;
  }
  // Nothing is filtered here: "_start" and the special symbol stand beside the entry function,
  // while the same input linked with --cmse-implib lists entry_only alone.
  EXPECT_EQ(listed, (std::set<std::string>{"_start", "__acle_se_entry_only", "entry_only"}));
}

// The second link keeps entry_get and entry_add at their addresses, keeps entry_gone's
// slot zero-filled, and puts the new entry_new after all of them.
TEST(ArmCmse, SecondLinkKeepsTheListedVeneersInPlace) {
  const std::string first = first_library();
  const std::string out = scratch() + "/second", lib = out + ".lib";
  const testrun::Result r =
      link({"--cmse-implib", "--in-implib", first, "--out-implib", lib}, "secure-v2.o", out);
  ASSERT_EQ(r.status, 0) << r.err;
  // A vanished entry function is reported, but it does not fail the link by itself: the status
  // above is 0.
  EXPECT_NE(r.err.find("tov_link: entry function `entry_gone' disappeared from secure code\n"),
            std::string::npos)
      << r.err;
  Image before(first), program(out), library(lib);
  ASSERT_TRUE(program.ok());
  ASSERT_TRUE(library.ok());
  expect_import_library(library, program, {"entry_add", "entry_get", "entry_new"});
  for (const char *kept : {"entry_add", "entry_get"}) {
    EXPECT_EQ(library.address(kept), before.address(kept)) << kept;
    expect_veneer(program, library.address(kept), kept);
  }
  // The three old slots take 24 bytes, so the new veneer starts at 0x40018. It must not take
  // entry_gone's slot: code built against the first library and still calling entry_gone would
  // then run entry_new.
  EXPECT_EQ(library.address("entry_new"), kGateways + 24);
  expect_veneer(program, kGateways + 24, "entry_new");
  // The address comes from the first library, since the new program and library no longer have the
  // name.
  const uint64_t gone = before.address("entry_gone");
  // The slot is four halfwords, at offsets 0, 2, 4 and 6. They must read as zeros, so no SG is
  // left there to enter secure code through.
  for (uint64_t at = gone; at < gone + 8; at += 2)
    EXPECT_EQ(program.half(at), std::optional<uint32_t>(0)) << std::hex << at;
  EXPECT_FALSE(program.symbol("entry_gone"));
  // Four slots of 8 bytes, the empty one included, fill the 32 bytes exactly, so the size is the
  // same as after the first link.
  EXPECT_EQ(program.section(".gnu.sgstubs"),
            (std::optional<std::pair<uint64_t, uint64_t>>({kGateways, 32})));
}

// With --gc-sections the entry functions stay, whatever calls them; helper goes.
TEST(ArmCmse, GarbageCollectionKeepsEntryFunctions) {
  const std::string out = scratch() + "/collected", lib = out + ".lib";
  const testrun::Result r =
      link({"--gc-sections", "--print-gc-sections", "--cmse-implib", "--out-implib", lib},
           "secure-v1-sections.o", out);
  ASSERT_EQ(r.status, 0) << r.err;
  // This shows that the collection took place. Without it the next check, which looks for the
  // absence of a message, would also pass if nothing had been collected.
  EXPECT_NE(r.err.find("removing unused section '.text.helper'"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("removing unused section '.text.entry_"), std::string::npos) << r.err;
  Image program(out), library(lib);
  expect_import_library(library, program, kFirstEntries);
  for (const std::string &f : kFirstEntries) expect_veneer(program, library.address(f), f);
}

// One link that must fail. Options and messages go through the same placeholders, which the test
// replaces: besides "@first" these are "@broken", "@below" and "@far" for prepared libraries,
// "@out" for the output library and "@in" for the input object.
struct Refusal {
  const char *name;
  std::vector<std::string> options;  // "@first" stands for the first link's library
  const char *input;
  uint64_t gateways;
  // The lines are looked for one by one, so their order is not checked and further output does no
  // harm. The "tov_link: " prefix is added by the test and must not be written here.
  std::vector<std::string> messages;  // each a whole line of standard error
};

// Several rows change one thing in a link that passes elsewhere. "no_output_library" is the second
// link without --out-implib, so entry_new cannot be recorded; "moved_gateways" puts the section at
// 0x40100 while the library's veneers start at 0x40000. Rows with several messages also check that
// the link goes on after the first error and reports the rest.
const Refusal kRefusals[] = {
    {"no_output_library",
     {"--cmse-implib", "--in-implib", "@first"},
     "secure-v2.o",
     kGateways,
     {"entry function `entry_gone' disappeared from secure code",
      "new entry function(s) introduced but no output import library specified:", "  entry_new"}},
    {"input_library_without_cmse_implib",
     {"--in-implib", "@first", "--out-implib", "@out"},
     "secure-v1.o",
     kGateways,
     {"@first: --in-implib only supported for Secure Gateway import libraries"}},
    {"visibility_changed",
     {"--cmse-implib", "--in-implib", "@first", "--out-implib", "@out"},
     "secure-weak.o",
     kGateways,
     {"@first: visibility of symbol `entry_add' has changed"}},
    {"non_entry_function",
     {"--cmse-implib", "--in-implib", "@first", "--out-implib", "@out"},
     "secure-plain.o",
     kGateways,
     {"`entry_get' refers to a non entry function"}},
    {"moved_gateways",
     {"--cmse-implib", "--in-implib", "@first", "--out-implib", "@out"},
     "secure-v1.o",
     kGateways + 0x100,
     {"start address of `.gnu.sgstubs' is different from previous link"}},
    {"broken_library",
     {"--cmse-implib", "--in-implib", "@broken", "--out-implib", "@out"},
     "secure-v1.o",
     kGateways,
     {"@broken: incorrect size for symbol `entry_get'",
      "offset of veneer for entry function `entry_add' not a multiple of its size",
      "@broken: invalid import library entry: `entry_gone'; symbol should be absolute, global "
      "and refer to Thumb functions"}},
    {"library_below_gateways",
     {"--cmse-implib", "--in-implib", "@below", "--out-implib", "@out"},
     "secure-v1.o",
     kGateways,
     {"start address of `.gnu.sgstubs' is different from previous link"}},
    {"library_veneer_too_deep",
     {"--cmse-implib", "--in-implib", "@far", "--out-implib", "@out"},
     "secure-one.o",
     kGateways,
     {"@far: veneer of entry function `entry_only' lies 0x2000000 bytes into `.gnu.sgstubs'"}},
    {"bad_special_symbols",
     {},
     "specials.o",
     kGateways,
     {"@in: invalid special symbol `__acle_se_hidden'; it must be a global or weak function "
      "symbol",
      "@in: absent standard symbol `lonely'",
      "@in: invalid standard symbol `datum'; it must be a global or weak function symbol",
      "@in: invalid special symbol `__acle_se_marker'; it must be a global or weak function "
      "symbol",
      "@in: entry function `hollow' is empty",
      "@in: `split' and its special symbol are in different sections"}},
    {"not_armv8m",
     {},
     "v7m.o",
     kGateways,
     {"@in: special symbol `__acle_se_early' only allowed for ARMv8-M architecture or later"}},
};

// GoogleTest finds this overload through the type's namespace and prints the row's name in place
// of the struct's raw bytes.
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class ArmCmseRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ArmCmseRefusal, FailsWithItsMessages) {
  const Refusal &c = GetParam();
  const std::string out = scratch() + "/" + c.name, lib = out + ".lib";
  auto expand = [&](std::string text) {
    // The list is built on each call, so first_library() has run before a row's link reads its
    // library. Repeated calls cost nothing more, since that link is done once.
    const std::pair<std::string, std::string> names[] = {{"@first", first_library()},
                                                         {"@broken", fixture("implib-broken.o")},
                                                         {"@below", fixture("implib-below.o")},
                                                         {"@far", fixture("implib-far.o")},
                                                         {"@out", lib},
                                                         {"@in", fixture(c.input)}};
    // Each placeholder is replaced until none is left, so a replacement must not contain its own
    // placeholder, or the inner loop would not end.
    for (const auto &[from, to] : names)
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
  };
  std::vector<std::string> options;
  for (const std::string &o : c.options) options.push_back(expand(o));
  const testrun::Result r = link(options, c.input, out, c.gateways);
  // Status 1 means that the link itself failed. A command line that is refused gives 2, as the
  // option table below shows, so a mistyped option in a row cannot pass for the expected failure.
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string &m : c.messages)
    EXPECT_NE(r.err.find("tov_link: " + expand(m) + "\n"), std::string::npos)
        << expand(m) << "\n---\n"
        << r.err;
  // A link that fails leaves neither its output nor an import library behind.
  EXPECT_FALSE(Image(out).ok());
  EXPECT_FALSE(Image(lib).ok());
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ArmCmseRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &i) { return i.param.name; });

// A veneer more than 16 MiB from its function cannot reach it: the link ends at once.
TEST(ArmCmse, VeneerOutOfReachEndsTheLink) {
  const std::string out = scratch() + "/far";
  // 32 MiB, twice the distance a B.W can span.
  constexpr uint64_t kFar = 0x2000000;
  const testrun::Result r =
      link({"--cmse-implib", "--out-implib", out + ".lib"}, "secure-v1.o", out, kFar);
  EXPECT_EQ(r.status, 1);
  // The functions lie where the first link put them: ".text" is laid out alike.
  first_library();
  Image near(scratch() + "/first");
  std::set<std::string> lines;
  // The link stops at the first veneer it cannot connect, the one at the start of the section, so
  // the veneer address is kFar in each line. Which function owns that slot is not fixed, so one
  // candidate line is made per entry function.
  for (const std::string &f : kFirstEntries) {
    char line[160];
    snprintf(line, sizeof line,
             "ERROR: CMSE stub (.gnu.sgstubs section) too far (%#llx) from destination (%#llx)\n",
             static_cast<unsigned long long>(kFar),
             static_cast<unsigned long long>(near.address("__acle_se_" + f)));
    lines.insert(line);
  }
  bool found = false;
  // One of the three candidates is enough, since the link ends before it can report a second.
  for (const std::string &l : lines) found |= r.err.find(l) != std::string::npos;
  EXPECT_TRUE(found) << r.err;
  EXPECT_FALSE(Image(out).ok());
}

}  // namespace

namespace {

struct OptionCase {
  const char *name;
  std::vector<std::string> args;  // "@in" stands for an input, "@out" for the output
  // 2 in the rows whose command line is itself wrong, 1 where the options are good but the file
  // they name is missing.
  int status;
  // Unlike in the refusal table, the "tov_link: " prefix is part of the text.
  const char *message;  // a whole line of standard error
};

// In the first row --in-implib stands last, so no argument follows that could be taken as its
// file. In the last row "@out.missing" becomes the output path with ".missing" added, a file that
// no test here creates.
const OptionCase kOptionCases[] = {
    {"in_implib_without_file",
     {"--target", "elf32-littlearm", "-o", "@out", "@in", "--in-implib"},
     2,
     "tov_link: --in-implib needs a file"},
    {"out_implib_empty",
     {"--target", "elf32-littlearm", "--out-implib=", "-o", "@out", "@in"},
     2,
     "tov_link: --out-implib needs a file"},
    {"test_double",
     {"--target", "elf32-testarm", "--cmse-implib", "-o", "@out", "@in"},
     2,
     "tov_link: --cmse-implib: an option of the ARM vectors, not of elf32-testarm"},
    {"missing_input_library",
     {"--cmse-implib", "--in-implib", "@out.missing", "-o", "@out", "@in"},
     1,
     "tov_link: @out.missing: No such file or directory"},
};

class ArmCmseOption : public testing::TestWithParam<OptionCase> {};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

TEST_P(ArmCmseOption, IsRefused) {
  const OptionCase &c = GetParam();
  const std::string out = scratch() + "/" + c.name;
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find("@out")) != std::string::npos;) text.replace(at, 4, out);
    // The input is the object that links without error in the tests above, so a failure comes from
    // the options and not from the input.
    for (size_t at; (at = text.find("@in")) != std::string::npos;)
      text.replace(at, 3, fixture("secure-one.o"));
    return text;
  };
  std::vector<std::string> args;
  for (const std::string &a : c.args) args.push_back(expand(a));
  // The linker is run directly and not through link(), because rows choose their own target or
  // leave it out, and one must end in an option without its value.
  const testrun::Result r = testrun::run(TOV_LINK_PATH, args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(expand(c.message) + "\n"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, ArmCmseOption, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionCase> &i) { return i.param.name; });

}  // namespace

namespace {

// The error hook gets no context argument, so the text is collected in a global. A test has to
// clear it before installing the hook.
std::string g_messages;

// Print callback for the library's formatter. Each call appends, so a message handed over in
// pieces comes out joined. A piece is cut at 511 characters, while the returned count is that of
// the full text.
int append_message(void *, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_messages += text;
  return n;
}

void capture_message(const char *format, va_list ap) {
  _tov_doprnt(append_message, nullptr, format, ap);
  // The newline marks the end of one message, so a comparison with the whole text also shows how
  // many were reported.
  g_messages += '\n';
}

// The veneers go only into an output section ".gnu.sgstubs" the link provides.
TEST(ArmCmseLibrary, VeneersNeedTheirOutputSection) {
  armtest::LinkOutput link;
  // The fatal check stands before the hook is installed, so leaving the test here cannot leave the
  // hook in place.
  ASSERT_NE(link.table(), nullptr);
  // The output section is looked up in the table's output file. Nothing in this test adds a
  // ".gnu.sgstubs" section to it.
  link.table()->output = link.output;
  g_messages.clear();
  const tov_error_handler_type previous = tov_install_error_hook(capture_message);
  asection *veneers = elf32_arm_stub_section_for_group(nullptr, nullptr, link.table(),
                                                       ARM_STUB_CMSE_SECURE_GATEWAY);
  // The former hook is put back before the checks, so later tests in the process report errors as
  // usual whatever happens below.
  tov_install_error_hook(previous);
  EXPECT_EQ(veneers, nullptr);
  EXPECT_EQ(g_messages, "no address assigned to the veneers output section .gnu.sgstubs\n");
  // The failed call must leave the field null, so that the table does not claim a veneer section
  // that was not made.
  EXPECT_EQ(link.table()->cmse_stub_section, nullptr);
}

}  // namespace
