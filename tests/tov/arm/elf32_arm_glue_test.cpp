// Interworking glue and ARMv4 BX veneers in static links by tov_link: R_ARM_PC24 calls
// from ARM code into a Thumb function reach it through one "__thumb_func_from_arm" entry
// of ".glue_7" (the BX form on ARMv4T, the PC-loading form where BLX exists, the
// PC-relative form with --pic-veneer); BX instructions marked R_ARM_V4BX stay, become
// MOV PC, Rn (--fix-v4bx) or branch to a "__bx_rN" veneer of ".v4_bx"
// (--fix-v4bx-interworking); glue sections nothing needs leave the output; a Thumb
// function that a program without BLX exports moves to its glue and keeps its definition
// in "__real_thumb_func"; objects without an EABI version get the "interworking not
// enabled" warning; and the programs run under qemu-arm-static on a CPU of their
// architecture (ti925t for ARMv4T, which has no BLX; arm926 for ARMv5TE).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_linked_file.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/tov.h"

namespace {

std::string fixture(const std::string &name) { return std::string(GLUE_FIXTURES) + "/" + name; }

// Offsets in the ARM object's ".text", which the link places first.
constexpr uint64_t kFirstCall = 0x8, kSecondCall = 0x10;
constexpr uint64_t kBxR5 = 0x18, kBxPc = 0x1c, kBxLr = 0x2c;
constexpr uint64_t kThumbFunc = 0x30;  // the Thumb object follows the 0x30 bytes of ARM code

// A linked file read back with the library: section words and symbols.
class Linked : public armtest::LinkedFile {
 public:
  explicit Linked(const std::string &path) : LinkedFile(path) {}
  // The little-endian word at an address of a section.
  uint32_t word(const char *name, uint64_t address) const {
    asection *s = tov_lookup_section(file_, name);
    unsigned char b[4] = {};
    if (!s || address < s->virtual_address ||
        !tov_get_section_contents(file_, s, b, static_cast<file_ptr>(address - s->virtual_address),
                                  4))
      ADD_FAILURE() << "no word at " << std::hex << address << " in " << name;
    return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
  }
  using Symbol = armtest::LinkedSymbol;
  const Symbol *symbol(const std::string &name) const {
    for (const Symbol &s : symbols_)
      if (s.name == name) return &s;
    return nullptr;
  }
};

// Where an ARM B or BL at `address` goes.
uint64_t arm_branch_target(uint64_t address, uint32_t insn) {
  int64_t offset = insn & 0xffffff;
  if (offset & 0x800000) offset -= 0x1000000;
  return address + 8 + static_cast<uint64_t>(offset * 4);
}

// `variant` picks the objects of another making ("-noeabi").
std::string link(const std::string &arch, const std::vector<std::string> &options,
                 const std::string &label, testrun::Result *result,
                 const std::string &variant = "") {
  const std::string out = testrun::scratch_dir("arm-glue") + "/" + label;
  std::vector<std::string> args{"--target", "elf32-littlearm", "-static", "-o", out};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(fixture(arch + "-arm" + variant + ".o"));
  args.push_back(fixture(arch + "-thumb" + variant + ".o"));
  *result = testrun::run(TOV_LINK_PATH, args);
  return out;
}

struct GlueCase {
  const char *arch;
  std::vector<std::string> options;
  uint64_t entry_size;                 // bytes of one ARM-to-Thumb entry
  std::vector<uint32_t> instructions;  // before the data word
  bool pic;  // the data word is the distance from the "add" 8 bytes ahead, not an address
};
const GlueCase kGlueCases[] = {
    // ldr ip, [pc]; bx ip; the Thumb address.
    {"v4t", {}, 12, {0xe59fc000, 0xe12fff1c}, false},
    // ldr pc, [pc, #-4]; the Thumb address.
    {"v5te", {}, 8, {0xe51ff004}, false},
    // ldr ip, [pc, #4]; add ip, ip, pc; bx ip; the Thumb address less the end of the entry,
    // whether or not BLX is there.
    {"v4t", {"--pic-veneer"}, 16, {0xe59fc004, 0xe08cc00f, 0xe12fff1c}, true},
    {"v5te", {"--pic-veneer"}, 16, {0xe59fc004, 0xe08cc00f, 0xe12fff1c}, true},
};

// Two PC24 calls of one Thumb function share one glue entry; both branches reach it and
// its data word is the function's address with bit 0 set (in the position-independent
// form, its distance from the end of the entry, where the "add" reads the PC).
TEST(ArmGlue, Pc24CallsToThumbGoThroughOneGlueEntry) {
  for (const GlueCase &c : kGlueCases) {
    const std::string label = std::string(c.arch) + (c.pic ? "-pic" : "");
    SCOPED_TRACE(label);
    testrun::Result r;
    const std::string out = link(c.arch, c.options, label + "-glue", &r);
    ASSERT_EQ(r.status, 0) << r.err;
    Linked linked(out);
    ASSERT_TRUE(linked.ok());
    const asection *text = linked.section(".text");
    const asection *glue = linked.section(".glue_7");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(glue, nullptr);
    EXPECT_EQ(glue->size, c.entry_size);
    const Linked::Symbol *sym = linked.symbol("__thumb_func_from_arm");
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(sym->section, ".glue_7");
    EXPECT_EQ(sym->address, glue->virtual_address);
    EXPECT_TRUE(sym->flags & TOV_SYM_LOCAL);
    EXPECT_TRUE(sym->flags & TOV_SYM_FUNCTION);
    for (uint64_t call : {kFirstCall, kSecondCall}) {
      const uint64_t at = text->virtual_address + call;
      const uint32_t insn = linked.word(".text", at);
      EXPECT_EQ(insn >> 24, 0xebu) << "still a BL";
      EXPECT_EQ(arm_branch_target(at, insn), glue->virtual_address);
    }
    for (size_t i = 0; i < c.instructions.size(); ++i)
      EXPECT_EQ(linked.word(".glue_7", glue->virtual_address + 4 * i), c.instructions[i]);
    const uint64_t data = glue->virtual_address + c.entry_size - 4;
    const uint64_t thumb_func = (text->virtual_address + kThumbFunc) | 1;
    const uint32_t word = linked.word(".glue_7", data);
    if (c.pic)
      EXPECT_EQ((word + glue->virtual_address + 12) & 0xffffffff, thumb_func);
    else
      EXPECT_EQ(word, thumb_func);
    // Nothing asks for Thumb-to-ARM glue or BX veneers.
    EXPECT_EQ(linked.section(".glue_7t"), nullptr);
    EXPECT_EQ(linked.section(".v4_bx"), nullptr);
  }
}

struct BxCase {
  const char *label;
  std::vector<std::string> options;
  bool veneers;           // --fix-v4bx-interworking
  uint32_t bx_r5, bx_lr;  // without veneers: the words that replace BX r5 and BX lr
};
const BxCase kBxCases[] = {
    {"none", {}, false, 0xe12fff15, 0xe12fff1e},
    {"mov", {"--fix-v4bx"}, false, 0xe1a0f005, 0xe1a0f00e},
    {"veneer", {"--fix-v4bx-interworking"}, true, 0, 0},
};

// BX marked R_ARM_V4BX: left alone, made MOV PC, Rn, or sent to its register's veneer;
// BX of the PC needs no veneer.
TEST(ArmGlue, V4BxRelocationsByOption) {
  for (const BxCase &c : kBxCases) {
    SCOPED_TRACE(c.label);
    testrun::Result r;
    const std::string out = link("v4t", c.options, std::string("bx-") + c.label, &r);
    ASSERT_EQ(r.status, 0) << r.err;
    Linked linked(out);
    ASSERT_TRUE(linked.ok());
    const asection *text = linked.section(".text");
    ASSERT_NE(text, nullptr);
    const uint64_t base = text->virtual_address;
    EXPECT_EQ(linked.word(".text", base + kBxPc), c.options.empty() ? 0xe12fff1fu : 0xe1a0f00fu);
    if (!c.veneers) {
      EXPECT_EQ(linked.word(".text", base + kBxR5), c.bx_r5);
      EXPECT_EQ(linked.word(".text", base + kBxLr), c.bx_lr);
      EXPECT_EQ(linked.section(".v4_bx"), nullptr);
      continue;
    }
    const asection *v4bx = linked.section(".v4_bx");
    ASSERT_NE(v4bx, nullptr);
    EXPECT_EQ(v4bx->size, 24u);  // r5 and r14, 12 bytes each, in the order the scan met them
    const struct {
      const char *name;
      unsigned reg;
      uint64_t branch;
    } veneers[] = {{"__bx_r5", 5, kBxR5}, {"__bx_r14", 14, kBxLr}};
    for (const auto &v : veneers) {
      const Linked::Symbol *sym = linked.symbol(v.name);
      ASSERT_NE(sym, nullptr) << v.name;
      EXPECT_EQ(sym->section, ".v4_bx");
      EXPECT_TRUE(sym->flags & TOV_SYM_LOCAL);
      // tst rN, #1; moveq pc, rN; bx rN
      EXPECT_EQ(linked.word(".v4_bx", sym->address), 0xe3100001 + (v.reg << 16));
      EXPECT_EQ(linked.word(".v4_bx", sym->address + 4), 0x01a0f000 + v.reg);
      EXPECT_EQ(linked.word(".v4_bx", sym->address + 8), 0xe12fff10 + v.reg);
      const uint32_t insn = linked.word(".text", base + v.branch);
      EXPECT_EQ(insn >> 24, 0xeau) << "a B, keeping the BX's condition";
      EXPECT_EQ(arm_branch_target(base + v.branch, insn), sym->address);
    }
    EXPECT_EQ(linked.symbol("__bx_r5")->address, v4bx->virtual_address);
  }
}

// A dynamic ARMv4T program exporting thumb_func: the exported symbol is the glue entry,
// which the PC24 calls share, and "__real_thumb_func" keeps the Thumb definition.
TEST(ArmGlue, ExportedThumbFunctionMovesToItsGlue) {
  const std::string dir = testrun::scratch_dir("arm-glue");
  const std::string lib = dir + "/libglue.so", out = dir + "/exported";
  testrun::Result r = testrun::run(
      TOV_LINK_PATH, {"--target", "elf32-littlearm", "-shared", "-o", lib, fixture("v4t-lib.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = testrun::run(TOV_LINK_PATH, {"--target", "elf32-littlearm", "-E", "-o", out,
                                   fixture("v4t-arm.o"), fixture("v4t-thumb.o"), lib});
  ASSERT_EQ(r.status, 0) << r.err;
  Linked linked(out);
  ASSERT_TRUE(linked.ok());
  const asection *text = linked.section(".text");
  const asection *glue = linked.section(".glue_7");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(glue, nullptr);
  EXPECT_EQ(glue->size, 12u);
  const Linked::Symbol *real = linked.symbol("__real_thumb_func");
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->section, ".text");
  EXPECT_EQ(real->address & ~uint64_t{1}, text->virtual_address + kThumbFunc);
  EXPECT_TRUE(real->flags & TOV_SYM_LOCAL);
  const Linked::Symbol *exported = linked.symbol("thumb_func");
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(exported->section, ".glue_7");
  EXPECT_EQ(exported->address, glue->virtual_address);
  EXPECT_EQ(linked.word(".glue_7", glue->virtual_address), 0xe59fc000u);
  EXPECT_EQ(linked.word(".glue_7", glue->virtual_address + 8),
            (text->virtual_address + kThumbFunc) | 1);
  const uint64_t call = text->virtual_address + kFirstCall;
  EXPECT_EQ(arm_branch_target(call, linked.word(".text", call)), glue->virtual_address);
}

// The programs run on a CPU of their architecture: ARMv4T has BX but no BLX, so every
// change of state there goes through the glue, a stub or a veneer.
TEST(ArmGlue, ProgramsRun) {
  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || access(qemu.c_str(), X_OK) != 0)
    GTEST_SKIP() << "qemu-arm-static is not installed: the programs are linked but not run";
  const struct {
    const char *arch, *cpu;
    std::vector<std::string> options;
  } rows[] = {
      {"v4t", "ti925t", {}},
      {"v4t", "ti925t", {"--fix-v4bx-interworking"}},
      {"v5te", "arm926", {}},
      {"v5te", "arm926", {"--fix-v4bx-interworking"}},
      {"v4t", "ti925t", {"--pic-veneer"}},
      {"v5te", "arm926", {"--pic-veneer"}},
  };
  int serial = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.arch) + (row.options.empty() ? "" : " " + row.options[0]));
    testrun::Result r;
    const std::string out = link(row.arch, row.options, "run" + std::to_string(serial++), &r);
    ASSERT_EQ(r.status, 0) << r.err;
    const testrun::Result ran = testrun::run(qemu, {"-cpu", row.cpu, out});
    EXPECT_EQ(ran.status, 202) << ran.err;
  }
}

// Objects without an EABI version (and without the old ABI's interworking flag) do not
// say their code may be entered from the other instruction set: the first time the glue
// of a Thumb function of such an object is written, the link warns, naming the function,
// its object and the caller's; the stub of the Thumb call into ARM code warns likewise.
// The warnings do not stop the link, and the program still runs.
TEST(ArmGlue, InterworkingNotEnabledWarning) {
  testrun::Result r;
  const std::string out = link("v4t", {}, "noeabi", &r, "-noeabi");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string arm = fixture("v4t-arm-noeabi.o"), thumb = fixture("v4t-thumb-noeabi.o");
  const std::string glue_warning = "tov_link: " + thumb +
                                   "(thumb_func): warning: interworking not enabled; first "
                                   "occurrence: " +
                                   arm + ": ARM call to Thumb";
  const std::string stub_warning = "tov_link: " + arm +
                                   "(arm_func): warning: interworking not enabled; first "
                                   "occurrence: " +
                                   thumb + ": Thumb call to ARM";
  int glue = 0, stub = 0;
  size_t start = 0;
  while (start < r.err.size()) {
    size_t end = r.err.find('\n', start);
    if (end == std::string::npos) end = r.err.size();
    const std::string line = r.err.substr(start, end - start);
    if (line == glue_warning)
      ++glue;
    else if (line == stub_warning)
      ++stub;
    else
      ADD_FAILURE() << "unexpected: " << line;
    start = end + 1;
  }
  EXPECT_EQ(glue, 1) << r.err;
  EXPECT_GE(stub, 1) << r.err;
  const std::string qemu = QEMU_ARM_PATH;
  if (!qemu.empty() && access(qemu.c_str(), X_OK) == 0)
    EXPECT_EQ(testrun::run(qemu, {"-cpu", "ti925t", out}).status, 202);
  // The same objects with their EABI version link without a word.
  link("v4t", {}, "eabi", &r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
