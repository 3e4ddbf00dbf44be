// The VFP11 and STM32L4XX erratum workarounds: the VFP11 instruction classifier on single
// encodings, then links by tov_link of assembled fixtures, read back with the library.
// Each patched instruction must have become a branch to a veneer that holds the original
// instruction (VFP11) or its safe equivalent (STM32L4XX) and branches back to the
// instruction after the patched one.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_insn_decode.h"
#include "tests/tov/arm/arm_linked_file.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/arm/elf32-arm-errata.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

// ---------------------------------------------------------------------------------------
// The classifier

struct DecodeCase {
  const char *what;
  uint32_t insn;
  tov_arm_vfp11_pipe pipe;
  uint32_t write_mask;
  std::vector<int> registers;  // checked when the pipe is FMAC or DS
};

const DecodeCase kDecodeCases[] = {
    {"vmul.f32 s0, s1, s2", 0xee200a81, VFP11_PIPE_FMAC, 0x1, {1, 2}},
    {"vadd.f32 s1, s3, s4", 0xee710a82, VFP11_PIPE_FMAC, 0x2, {3, 4}},
    {"vmla.f32 s0, s1, s2 (accumulate: reads Fd)", 0xee000a81, VFP11_PIPE_FMAC, 0x1, {0, 1, 2}},
    {"vdiv.f32 s0, s1, s2", 0xee800a81, VFP11_PIPE_DS, 0x1, {1, 2}},
    {"vmul.f64 d1, d2, d3", 0xee221b03, VFP11_PIPE_FMAC, 0xc, {34, 35}},
    {"vsqrt.f32 s4, s5", 0xeeb12ae2, VFP11_PIPE_DS, 0x10, {}},
    // Double precision by its coprocessor field: Fd is taken as D0.
    {"vcvt.f32.f64 s0, d1 (reads Fm)", 0xeeb70bc1, VFP11_PIPE_FMAC, 0x3, {33}},
    {"vldr s3, [r0]", 0xedd01a00, VFP11_PIPE_LS, 0x8, {}},
    {"vldmia r0, {s2-s4}", 0xec901a03, VFP11_PIPE_LS, 0x1c, {}},
    {"vmov s1, r2 (single transfer)", 0xee002a90, VFP11_PIPE_LS, 0x2, {}},
    // Two registers from Fm = S31: the next one is numbered 32, D0.
    {"two-register transfer into S31 and the next", 0xec410a3f, VFP11_PIPE_LS, 0x80000003, {}},
    {"undefined load P:U:W = 0 with L", 0xec100a00, VFP11_PIPE_NONE, 0, {}},
    {"mov r0, r0", 0xe1a00000, VFP11_PIPE_NONE, 0, {}},
};

TEST(ArmVfp11Decode, ClassifiesPipelinesAndRegisters) {
  for (const DecodeCase &c : kDecodeCases) {
    uint32_t mask = 0;
    int registers[3] = {-1, -1, -1};
    int count = 0;
    EXPECT_EQ(tov_arm_vfp11_insn_decode(c.insn, &mask, registers, &count), c.pipe) << c.what;
    EXPECT_EQ(mask, c.write_mask) << c.what;
    if (c.pipe == VFP11_PIPE_FMAC || c.pipe == VFP11_PIPE_DS)
      EXPECT_EQ(std::vector<int>(registers, registers + count), c.registers) << c.what;
  }
}

// ---------------------------------------------------------------------------------------
// Links

// A linked program's ".text", read with the library.
class Linked : public armtest::LinkedFile {
 public:
  explicit Linked(const std::string &path) : LinkedFile(path) {
    if (!LinkedFile::ok()) return;
    text_ = tov_lookup_section(file_, ".text");
    if (!text_) return;
    bytes_.resize(text_->size);
    if (!tov_get_section_contents(file_, text_, bytes_.data(), 0, text_->size)) bytes_.clear();
  }
  bool ok() const { return text_ && bytes_.size() == text_->size; }
  uint64_t start() const { return text_->virtual_address; }
  uint64_t end() const { return text_->virtual_address + text_->size; }
  uint32_t word(uint64_t address) const {
    const uint64_t at = address - start();
    if (address < start() || at + 4 > bytes_.size()) return 0xdeadbeef;
    return bytes_[at] | bytes_[at + 1] << 8 | bytes_[at + 2] << 16 | uint32_t{bytes_[at + 3]} << 24;
  }
  uint32_t half(uint64_t address) const {
    const uint64_t at = address - start();
    if (address < start() || at + 2 > bytes_.size()) return 0xdead;
    return bytes_[at] | bytes_[at + 1] << 8;
  }
  // A 32-bit Thumb instruction, first halfword in bits 16-31.
  uint32_t thumb32(uint64_t address) const { return half(address) << 16 | half(address + 2); }

 private:
  asection *text_ = nullptr;
  std::vector<unsigned char> bytes_;
};

std::string fixture(const char *name) { return std::string(ERRATA_FIXTURES) + "/" + name; }

testrun::Result link(const std::string &out, const std::vector<std::string> &options,
                     const char *input) {
  std::vector<std::string> args = {"--target", "elf32-littlearm", "-static", "-o", out};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(fixture(input));
  return testrun::run(TOV_LINK_PATH, args);
}

// The loads of stm32.o, by offset from _start.
struct Load {
  uint32_t at;
  uint32_t insn;
  bool more_than_8;
};
constexpr Load kLoads[] = {
    {0x0, 0xe89003fe, true},   // LDMIA r0, {r1-r9}
    {0x4, 0xe89001fe, false},  // LDMIA r0, {r1-r8}
    {0x8, 0xecb10a10, true},   // VLDMIA r1!, {s0-s15}
    {0xc, 0xe93003fe, true},   // LDMDB r0!, {r1-r9}
    {0x10, 0xe89081fe, true},  // LDMIA r0, {r1-r8, pc}
};

// The VFP instructions of vfp11.o, by offset from _start (the start of ".text").
constexpr uint32_t kVfpAt[] = {0x0, 0x4, 0x8, 0x10, 0x14};
constexpr uint32_t kVfpInsn[] = {0xee200a81, 0xee710a82, 0xee632a23, 0xee343a24, 0xee255a86};

// The offsets whose instruction became a branch to a veneer; each veneer is checked.
std::vector<uint32_t> vfp11_patched(const Linked &l) {
  std::vector<uint32_t> patched;
  for (size_t i = 0; i < std::size(kVfpAt); ++i) {
    const uint64_t at = l.start() + kVfpAt[i];
    const uint32_t w = l.word(at);
    if (w == kVfpInsn[i]) continue;
    const armdecode::ArmBranch b = armdecode::arm_branch(w, at);
    EXPECT_TRUE(b.is_branch && !b.link && b.cond == 0xe) << std::hex << w;
    if (!b.is_branch) continue;
    // The veneer lies after the program's code, in ".text".
    EXPECT_GE(b.target, l.start() + 0x28);
    EXPECT_LE(b.target + 8, l.end());
    EXPECT_EQ(l.word(b.target), kVfpInsn[i]) << "the veneer runs the original instruction";
    const armdecode::ArmBranch back = armdecode::arm_branch(l.word(b.target + 4), b.target + 4);
    EXPECT_TRUE(back.is_branch && !back.link && back.cond == 0xe);
    EXPECT_EQ(back.target, at + 4) << "and branches back after it";
    patched.push_back(kVfpAt[i]);
  }
  return patched;
}

struct Vfp11Case {
  const char *what;
  const char *input;
  std::vector<std::string> options;
  std::vector<uint32_t> patched;
  bool warns;
};

TEST(ArmVfp11Link, ScansByModeAndPatchesThroughVeneers) {
  const Vfp11Case cases[] = {
      // FMULS s0, s1, s2 then FADDS s1, ...: one veneer; FMULS s5 has a MOV after it and
      // FMULS s10 two; the undefined encoding is no VFP instruction.
      {"scalar", "vfp11.o", {"--vfp11-denorm-fix=scalar"}, {0x0}, false},
      // Two instructions examined: FADDS s6 two on from FMULS s5, s6, s7 is a hazard too.
      {"vector", "vfp11.o", {"--vfp11-denorm-fix=vector"}, {0x0, 0x8}, false},
      // ARMv6 without a choice: no fix.
      {"default", "vfp11.o", {}, {}, false},
      // ARMv7 needs none: the choice is kept with a warning; by default none.
      {"ARMv7 scalar", "vfp11-v7.o", {"--vfp11-denorm-fix=scalar"}, {0x0}, true},
      {"ARMv7 default", "vfp11-v7.o", {}, {}, false},
  };
  const std::string dir = testrun::scratch_dir("arm-errata");
  int serial = 0;
  for (const Vfp11Case &c : cases) {
    const std::string out = dir + "/vfp11-" + std::to_string(serial++);
    const testrun::Result r = link(out, c.options, c.input);
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find("warning: selected VFP11 erratum workaround is not necessary for target "
                         "architecture") != std::string::npos,
              c.warns)
        << c.what << ": " << r.err;
    Linked l(out);
    ASSERT_TRUE(l.ok()) << c.what;
    EXPECT_EQ(vfp11_patched(l), c.patched) << c.what;
    // The undefined encoding is left as it is.
    EXPECT_EQ(l.word(l.start() + 0x20), 0xec100a00u) << c.what;
  }
}

// A relocatable link keeps the code as it is.
TEST(ArmVfp11Link, RelocatableLinkIsNotScanned) {
  const std::string dir = testrun::scratch_dir("arm-errata");
  for (const char *option : {"--vfp11-denorm-fix=vector", "--fix-stm32l4xx-629360=all"}) {
    const std::string out = dir + "/relocatable";
    const testrun::Result r =
        testrun::run(TOV_LINK_PATH, {"--target", "elf32-littlearm", "-r", "-o", out, option,
                                     fixture(option[2] == 'v' ? "vfp11.o" : "stm32.o")});
    ASSERT_EQ(r.status, 0) << r.err;
    Linked l(out);
    ASSERT_TRUE(l.ok());
    if (option[2] == 'v') {
      EXPECT_EQ(l.end() - l.start(), 0x28u);
      EXPECT_TRUE(vfp11_patched(l).empty());
    } else {
      EXPECT_EQ(l.end() - l.start(), 0x14u);
      for (const Load &load : kLoads) EXPECT_EQ(l.thumb32(l.start() + load.at), load.insn);
    }
  }
}

// The veneer runs the instruction it replaces: the program computes as it did.
TEST(ArmVfp11Link, PatchedProgramRuns) {
  if (std::string(QEMU_ARM_PATH).empty()) GTEST_SKIP() << "no qemu-arm-static";
  const std::string out = testrun::scratch_dir("arm-errata") + "/vfp11-run";
  const testrun::Result r = link(out, {"--vfp11-denorm-fix=scalar"}, "vfp11-run.o");
  ASSERT_EQ(r.status, 0) << r.err;
  {
    Linked l(out);
    ASSERT_TRUE(l.ok());
    // FMULS, after the literal load and four VLDRs, became a B.
    EXPECT_TRUE(armdecode::arm_branch(l.word(l.start() + 20), l.start() + 20).is_branch);
  }
  const testrun::Result run = testrun::run(QEMU_ARM_PATH, {out});
  EXPECT_EQ(run.status, 15) << run.err;
}

TEST(ArmVfp11Link, RefusesAnUnknownMode) {
  const std::string out = testrun::scratch_dir("arm-errata") + "/vfp11-bad";
  const testrun::Result r = link(out, {"--vfp11-denorm-fix=both"}, "vfp11.o");
  EXPECT_NE(r.status, 0);
}

// ---------------------------------------------------------------------------------------
// STM32L4XX

// One piece of a veneer: a 16-bit or 32-bit instruction, or a B.W back.
struct Piece {
  enum Kind { half, word, back } kind;
  uint32_t value;
};

constexpr uint32_t kUdfW = 0xf7f0a000;
constexpr uint32_t kUdf = 0xde00;

// The veneer of each load, from the encodings of the workaround: the loads in pieces of
// at most eight registers, the B.W back (none after a load of PC), UDF up to its size.
std::vector<Piece> expected_veneer(uint32_t insn) {
  switch (insn) {
    case 0xe89003fe:  // MOV r7, r0; LDMIA r7!, {r1-r6}; LDMIA r7, {r7-r9}; B.W; UDF
      return {{Piece::half, 0x4607},
              {Piece::word, 0xe8b7007e},
              {Piece::word, 0xe8970380},
              {Piece::back, 0},
              {Piece::half, kUdf}};
    case 0xe89001fe:  // unchanged (mode 2); B.W; UDF.W
      return {
          {Piece::word, 0xe89001fe}, {Piece::back, 0}, {Piece::word, kUdfW}, {Piece::word, kUdfW}};
    case 0xecb10a10:  // VLDMIA r1!, {s0-s7}; VLDMIA r1!, {s8-s15}; B.W; UDF.W to 24 bytes
      return {{Piece::word, 0xecb10a08}, {Piece::word, 0xecb14a08}, {Piece::back, 0},
              {Piece::word, kUdfW},      {Piece::word, kUdfW},      {Piece::word, kUdfW}};
    case 0xe93003fe:  // LDMDB r0!, {r7-r9}; LDMDB r0!, {r1-r6}; B.W; UDF.W
      return {{Piece::word, 0xe9300380},
              {Piece::word, 0xe930007e},
              {Piece::back, 0},
              {Piece::word, kUdfW}};
    case 0xe89081fe:  // MOV r7, r0; LDMIA r7!, {r1-r6}; LDMIA r7, {r7, r8, pc}; UDF; UDF.W
      return {{Piece::half, 0x4607},
              {Piece::word, 0xe8b7007e},
              {Piece::word, 0xe8978180},
              {Piece::half, kUdf},
              {Piece::word, kUdfW}};
  }
  return {};
}

// Checks the load at `at` (original `insn`): unchanged, or a B.W to its veneer. True when
// patched.
bool check_load(const Linked &l, uint64_t at, uint32_t insn) {
  const uint32_t w = l.thumb32(at);
  if (w == insn) return false;
  const armdecode::ThumbBranch b = armdecode::thumb_long_branch(w >> 16, w & 0xffff, at);
  EXPECT_EQ(b.kind, armdecode::ThumbBranchKind::b_w) << std::hex << w;
  if (b.kind != armdecode::ThumbBranchKind::b_w) return true;
  uint64_t v = b.target;
  for (const Piece &p : expected_veneer(insn)) {
    if (p.kind == Piece::half) {
      EXPECT_EQ(l.half(v), p.value) << std::hex << insn << " at veneer +" << v - b.target;
      v += 2;
      continue;
    }
    const uint32_t got = l.thumb32(v);
    if (p.kind == Piece::word) {
      EXPECT_EQ(got, p.value) << std::hex << insn << " at veneer +" << v - b.target;
    } else {
      const armdecode::ThumbBranch back = armdecode::thumb_long_branch(got >> 16, got & 0xffff, v);
      EXPECT_EQ(back.kind, armdecode::ThumbBranchKind::b_w) << std::hex << insn;
      EXPECT_EQ(back.target, at + 4) << std::hex << insn << ": back after the load";
    }
    v += 4;
  }
  return true;
}

TEST(ArmStm32l4xxLink, Mode1PatchesLongLoadsAndMode2All) {
  const std::string dir = testrun::scratch_dir("arm-errata");
  for (const bool all : {false, true}) {
    const std::string out = dir + (all ? "/stm32-all" : "/stm32-default");
    const testrun::Result r =
        link(out, {all ? "--fix-stm32l4xx-629360=all" : "--fix-stm32l4xx-629360"}, "stm32.o");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("not necessary"), std::string::npos) << r.err;
    Linked l(out);
    ASSERT_TRUE(l.ok());
    int patched = 0;
    for (const Load &load : kLoads) {
      const bool p = check_load(l, l.start() + load.at, load.insn);
      EXPECT_EQ(p, all || load.more_than_8) << std::hex << load.insn;
      patched += p;
    }
    EXPECT_EQ(patched, all ? 5 : 4);
  }
}

TEST(ArmStm32l4xxLink, WarnsOutsideArmv7em) {
  // ARMv6 ARM code has no multiple loads of this kind; the choice only warns.
  const std::string out = testrun::scratch_dir("arm-errata") + "/stm32-v6";
  const testrun::Result r = link(out, {"--fix-stm32l4xx-629360"}, "vfp11.o");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: selected STM32L4XX erratum workaround is not necessary for "
                       "target architecture"),
            std::string::npos)
      << r.err;
}

TEST(ArmStm32l4xxLink, LoadInsideAnItBlock) {
  const std::string dir = testrun::scratch_dir("arm-errata");
  // Second of three: no veneer can replace it; the link fails.
  testrun::Result r = link(dir + "/it", {"--fix-stm32l4xx-629360"}, "stm32-it.o");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("stm32-it.o(.text+0x6): error: multiple load detected in non-last IT "
                       "block instruction: STM32L4XX veneer cannot be generated; use vorc "
                       "option -mrestrict-it to generate only one instruction per IT block"),
            std::string::npos)
      << r.err;
  // Last of three: a veneer.
  r = link(dir + "/itlast", {"--fix-stm32l4xx-629360"}, "stm32-itlast.o");
  ASSERT_EQ(r.status, 0) << r.err;
  Linked l(dir + "/itlast");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(check_load(l, l.start() + 8, 0xe89003fe));
}

// The veneers do what the loads did: the program's exit status checks every loaded value
// and base register.
TEST(ArmStm32l4xxLink, PatchedProgramRuns) {
  if (std::string(QEMU_ARM_PATH).empty()) GTEST_SKIP() << "no qemu-arm-static";
  const std::string out = testrun::scratch_dir("arm-errata") + "/stm32-run";
  const testrun::Result r = link(out, {"--fix-stm32l4xx-629360"}, "stm32-run.o");
  ASSERT_EQ(r.status, 0) << r.err;
  {
    Linked l(out);
    ASSERT_TRUE(l.ok());
    // The first load, after a 16-bit literal load, became a B.W.
    const uint32_t w = l.thumb32(l.start() + 2);
    EXPECT_EQ(armdecode::thumb_long_branch(w >> 16, w & 0xffff, l.start() + 2).kind,
              armdecode::ThumbBranchKind::b_w)
        << std::hex << w;
  }
  const testrun::Result run = testrun::run(QEMU_ARM_PATH, {out});
  EXPECT_EQ(run.status, 168) << run.err;
}

// ---------------------------------------------------------------------------------------
// Branches out of reach

// The fixture's ".text" laid out at 0x8000 by hand, with made records of one branch and
// its veneer at `veneer`; the write must refuse them, fail the link and leave the bytes.
class FarVeneer : public ::testing::Test {
 protected:
  void open(const char *input) {
    ASSERT_TRUE(client_.add(fixture(input)));
    text_ = tov_lookup_section(client_.input(0), ".text");
    ASSERT_NE(text_, nullptr);
    text_->destination_section = text_;
    text_->virtual_address = 0x8000;
    text_->offset_in_destination = 0;
    link_ = elf32_arm_section_link_data_of(text_);
    ASSERT_NE(link_, nullptr);
    bytes_.assign(text_->size, 0x55);
  }
  ElfLinkClient client_{&elf32_littlearm_target, 0, "far"};
  asection *text_ = nullptr;
  elf32_arm_section_link_data *link_ = nullptr;
  std::vector<unsigned char> bytes_;
};

TEST_F(FarVeneer, Vfp11BranchOutOfRangeFailsTheLink) {
  open("vfp11.o");
  elf32_vfp11_erratum_list veneer{nullptr, 0x8008 + 0x2000000, nullptr, 0, 2};
  elf32_vfp11_erratum_list branch{nullptr, 0x8004, &veneer, 0xee200a81, 0};
  veneer.partner = &branch;
  link_->vfp11_erratum_list = &branch;
  EXPECT_FALSE(
      elf32_arm_write_vfp11_errata(client_.output(), &client_.info(), text_, bytes_.data()));
  EXPECT_TRUE(client_.failed());
  EXPECT_TRUE(client_.has_message("far: error: VFP11 veneer out of range"))
      << (client_.messages().empty() ? "" : client_.messages()[0]);
  EXPECT_EQ(bytes_, std::vector<unsigned char>(text_->size, 0x55));
  link_->vfp11_erratum_list = nullptr;
}

TEST_F(FarVeneer, Stm32l4xxBranchOutOfRangeFailsTheLink) {
  open("stm32.o");
  elf32_stm32l4xx_erratum_list veneer{nullptr, 0x8004 + 0x1000100, nullptr, 0, 1};
  elf32_stm32l4xx_erratum_list branch{nullptr, 0x8004, &veneer, 0xe89003fe, 0};
  veneer.partner = &branch;
  link_->stm32l4xx_erratum_list = &branch;
  EXPECT_FALSE(
      elf32_arm_write_stm32l4xx_errata(client_.output(), &client_.info(), text_, bytes_.data()));
  EXPECT_TRUE(client_.failed());
  EXPECT_TRUE(
      client_.has_message("far(0x8000): error: cannot create STM32L4XX veneer; jump out "
                          "of range by 256 bytes; cannot encode branch instruction"))
      << (client_.messages().empty() ? "" : client_.messages()[0]);
  EXPECT_EQ(bytes_, std::vector<unsigned char>(text_->size, 0x55));
  link_->stm32l4xx_erratum_list = nullptr;
}

}  // namespace
