// Branch stubs of ARM links: the choice of a stub for one branch, as a table over the
// relocation, the instruction sets at both ends, the output architecture, position
// independence, execute-only code and the distance (with the edges of every branch's
// reach); the writing of a short ARMv4T stub, in and out of its B's reach; then real
// links by tov_link of code placed far apart with --section-start,
// whose every branch is followed through its stub by a small evaluator of the stubs'
// instructions to the function and instruction set it reaches, compared with ld.lld's
// link of the same objects, and run under qemu-arm-static when it is installed. The
// execute-only (MOVW/MOVT) and TLS-call stubs, which ld.lld does not make, are decoded
// word by word against their templates with the relocated fields worked out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_link_fixture.h"
#include "tests/tov/arm/arm_linked_file.h"
#include "tests/tov/arm/arm_stub_eval.h"
#include "tov/arm/elf32-arm-stubs.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elflink.h"
#include "tov/section.h"

namespace {

enum : unsigned {
  THM_CALL = 10,
  PLT32 = 27,
  CALL = 28,
  JUMP24 = 29,
  THM_JUMP24 = 30,
  THM_JUMP19 = 51,
  TLS_CALL = 91,
  THM_TLS_CALL = 93,
};

// The output architectures of the table: Tag_CPU_arch, Tag_CPU_arch_profile and
// Tag_THUMB_ISA_use.
struct Arch {
  const char *name;
  unsigned cpu_arch, profile, thumb_isa;
};
constexpr Arch kV4t{"v4t", 2, 0, 1}, kV5te{"v5te", 4, 0, 1}, kV7a{"v7-a", 10, 'A', 2},
    kV6m{"v6-m", 11, 'M', 1}, kV7m{"v7-m", 10, 'M', 2}, kV8mBase{"v8-m.base", 16, 'M', 1};

constexpr tov_vma kText = 0x10000000;

struct Row {
  unsigned reloc;
  arm_st_branch_type to;  // the destination's state as the symbol gives it
  const Arch *arch;
  bool blx, pic, purecode;
  int64_t offset;  // destination minus the branch's address
  elf32_arm_stub_type expected;
  bool absolute = false;    // the destination lies in the absolute section
  bool nacl = false;        // the link's target OS is NaCl
  bool pic_veneer = false;  // --pic-veneer instead of a position-independent output
  bool plt = false;         // a global symbol with a PLT entry at the destination
};

constexpr arm_st_branch_type ARM = TARGET_STATE_ARM, THUMB = TARGET_STATE_THUMB,
                             ANY = TARGET_STATE_ANY, UNKNOWN = TARGET_STATE_UNKNOWN;
constexpr int64_t kFar = 0x3000000, kNear = 0x1000;

const Row kRows[] = {
    // Thumb to Thumb on outputs with ARM state.
    {THM_CALL, THUMB, &kV7a, true, true, false, kFar, ARM_STUB_LONG_PIC_BX},
    {THM_CALL, THUMB, &kV7a, true, false, false, kFar, ARM_STUB_LONG_PIC_BX, false, false, true},
    {THM_CALL, THUMB, &kV7a, false, true, false, kFar, ARM_STUB_LONG_V4T_THUMB_TO_THUMB_PIC},
    {THM_JUMP24, THUMB, &kV7a, true, true, false, kFar, ARM_STUB_LONG_V4T_THUMB_TO_THUMB_PIC},
    {THM_CALL, THUMB, &kV7a, true, false, false, kFar, ARM_STUB_LONG_ABS},
    {THM_CALL, THUMB, &kV4t, false, false, false, kFar, ARM_STUB_LONG_V4T_THUMB_TO_THUMB},
    {THM_JUMP24, THUMB, &kV7a, true, false, false, kFar, ARM_STUB_LONG_V4T_THUMB_TO_THUMB},
    {THM_CALL, THUMB, &kV7a, true, false, false, kNear, ARM_STUB_NONE},
    // Thumb to Thumb on Thumb-only outputs.
    {THM_CALL, THUMB, &kV7m, false, false, true, kFar, ARM_STUB_LONG_THUMB2_PURECODE},
    {THM_CALL, THUMB, &kV8mBase, false, false, true, kFar, ARM_STUB_LONG_THUMB2_PURECODE},
    {THM_CALL, THUMB, &kV6m, false, false, true, kFar, ARM_STUB_LONG_THUMB_ONLY},
    {THM_CALL, THUMB, &kV7m, false, true, false, kFar, ARM_STUB_LONG_THUMB_ONLY_PIC},
    {THM_CALL, THUMB, &kV6m, false, true, false, kFar, ARM_STUB_LONG_THUMB_ONLY_PIC},
    {THM_CALL, THUMB, &kV7m, false, false, false, kFar, ARM_STUB_LONG_THUMB2},
    {THM_CALL, THUMB, &kV6m, false, false, false, kFar, ARM_STUB_LONG_THUMB_ONLY},
    {THM_CALL, UNKNOWN, &kV6m, false, false, false, kFar, ARM_STUB_NONE},
    {THM_CALL, ARM, &kV7m, false, false, false, kFar, ARM_STUB_NONE},
    {THM_CALL, ARM, &kV7m, false, false, false, kFar, ARM_STUB_LONG_THUMB2, true},
    // Thumb to ARM.
    {THM_TLS_CALL, ARM, &kV7a, true, true, false, kFar, ARM_STUB_LONG_TLS_CALL_PIC},
    {THM_TLS_CALL, ARM, &kV4t, false, true, false, kNear, ARM_STUB_LONG_V4T_THUMB_TLS_PIC},
    {THM_CALL, ARM, &kV7a, true, true, false, kFar, ARM_STUB_LONG_ARM_PIC},
    {THM_CALL, ARM, &kV4t, false, true, false, kNear, ARM_STUB_LONG_V4T_THUMB_TO_ARM_PIC},
    {THM_JUMP24, ARM, &kV7a, true, true, false, kNear, ARM_STUB_LONG_V4T_THUMB_TO_ARM_PIC},
    {THM_CALL, ARM, &kV7a, true, false, false, kFar, ARM_STUB_LONG_ABS},
    {THM_CALL, ARM, &kV7a, true, false, false, kNear, ARM_STUB_NONE},
    {THM_CALL, ARM, &kV4t, false, false, false, kNear, ARM_STUB_SHORT_V4T_THUMB_TO_ARM},
    {THM_CALL, ARM, &kV4t, false, false, false, 4194304, ARM_STUB_SHORT_V4T_THUMB_TO_ARM},
    {THM_CALL, ARM, &kV4t, false, false, false, 4194306, ARM_STUB_LONG_V4T_THUMB_TO_ARM},
    {THM_CALL, ARM, &kV4t, false, false, false, -4194300, ARM_STUB_SHORT_V4T_THUMB_TO_ARM},
    {THM_CALL, ARM, &kV4t, false, false, false, -4194302, ARM_STUB_LONG_V4T_THUMB_TO_ARM},
    {THM_JUMP24, ARM, &kV7a, true, false, false, kNear, ARM_STUB_SHORT_V4T_THUMB_TO_ARM},
    {THM_JUMP19, ARM, &kV7a, true, false, false, kNear, ARM_STUB_SHORT_V4T_THUMB_TO_ARM},
    // ARM to Thumb.
    {CALL, THUMB, &kV7a, true, false, false, kNear, ARM_STUB_NONE},
    {CALL, THUMB, &kV7a, true, false, false, 33554438, ARM_STUB_NONE},
    {CALL, THUMB, &kV7a, true, false, false, 33554440, ARM_STUB_LONG_ABS},
    {CALL, THUMB, &kV7a, true, false, false, -33554424, ARM_STUB_NONE},
    {CALL, THUMB, &kV7a, true, false, false, -33554426, ARM_STUB_LONG_ABS},
    {CALL, THUMB, &kV4t, false, false, false, kNear, ARM_STUB_LONG_V4T_ARM_TO_THUMB},
    {CALL, THUMB, &kV4t, false, true, false, kNear, ARM_STUB_LONG_V4T_ARM_TO_THUMB_PIC},
    {JUMP24, THUMB, &kV7a, true, false, false, kNear, ARM_STUB_LONG_ABS},
    {JUMP24, THUMB, &kV7a, true, true, false, kNear, ARM_STUB_LONG_PIC_BX},
    {PLT32, THUMB, &kV7a, true, false, false, kNear, ARM_STUB_LONG_ABS},
    // ARM to ARM.
    {CALL, ARM, &kV7a, true, false, false, 33554436, ARM_STUB_NONE},
    {CALL, ARM, &kV7a, true, false, false, 33554440, ARM_STUB_LONG_ABS},
    {CALL, ARM, &kV7a, true, false, false, -33554424, ARM_STUB_NONE},
    {CALL, ARM, &kV7a, true, false, false, -33554428, ARM_STUB_LONG_ABS},
    {JUMP24, ARM, &kV4t, false, false, false, kFar, ARM_STUB_LONG_ABS},
    {CALL, ARM, &kV7a, true, true, false, kFar, ARM_STUB_LONG_ARM_PIC},
    {TLS_CALL, ARM, &kV7a, true, true, false, kFar, ARM_STUB_LONG_TLS_CALL_PIC},
    {CALL, ARM, &kV7a, true, true, false, kFar, ARM_STUB_LONG_NACL_PIC, false, true},
    {CALL, ARM, &kV7a, true, false, false, kFar, ARM_STUB_LONG_NACL, false, true},
    {CALL, UNKNOWN, &kV7a, true, false, false, kFar, ARM_STUB_LONG_ABS},
    // The reach of Thumb branches.
    {THM_CALL, THUMB, &kV5te, true, false, false, 4194304, ARM_STUB_NONE},
    {THM_CALL, THUMB, &kV5te, true, false, false, 4194306, ARM_STUB_LONG_ABS},
    {THM_CALL, THUMB, &kV5te, true, false, false, -4194300, ARM_STUB_NONE},
    {THM_CALL, THUMB, &kV5te, true, false, false, -4194302, ARM_STUB_LONG_ABS},
    {THM_CALL, THUMB, &kV7a, true, false, false, 16777216, ARM_STUB_NONE},
    {THM_CALL, THUMB, &kV7a, true, false, false, 16777218, ARM_STUB_LONG_ABS},
    {THM_CALL, THUMB, &kV7a, true, false, false, -16777212, ARM_STUB_NONE},
    {THM_CALL, THUMB, &kV7a, true, false, false, -16777214, ARM_STUB_LONG_ABS},
    {THM_JUMP19, THUMB, &kV7a, true, false, false, 1048578, ARM_STUB_NONE},
    {THM_JUMP19, THUMB, &kV7a, true, false, false, 1048580, ARM_STUB_LONG_V4T_THUMB_TO_THUMB},
    {THM_JUMP19, THUMB, &kV7a, true, false, false, -1048572, ARM_STUB_NONE},
    {THM_JUMP19, THUMB, &kV7a, true, false, false, -1048574, ARM_STUB_LONG_V4T_THUMB_TO_THUMB},
    // Through a PLT entry, which is entered in ARM state (or by its Thumb entry 4 bytes
    // before it, without BLX): a stub only for a distance beyond the branch's reach.
    {THM_CALL, THUMB, &kV7a, true, false, false, kNear, ARM_STUB_NONE, false, false, false, true},
    {THM_CALL, THUMB, &kV7a, true, false, false, kFar, ARM_STUB_LONG_ABS, false, false, false,
     true},
    {THM_CALL, THUMB, &kV4t, false, false, false, kNear, ARM_STUB_NONE, false, false, false, true},
    {THM_CALL, THUMB, &kV4t, false, false, false, 0x500000, ARM_STUB_LONG_V4T_THUMB_TO_ARM, false,
     false, false, true},
    {CALL, THUMB, &kV7a, true, false, false, kNear, ARM_STUB_NONE, false, false, false, true},
    {CALL, THUMB, &kV7a, true, false, false, kFar, ARM_STUB_LONG_ABS, false, false, false, true},
    // Section symbols never need one.
    {CALL, ANY, &kV7a, true, false, false, kFar, ARM_STUB_NONE},
    {THM_CALL, ANY, &kV4t, false, false, false, kFar, ARM_STUB_NONE},
};

std::string describe(const Row &r) {
  return "reloc " + std::to_string(r.reloc) + " to state " + std::to_string(r.to) + " on " +
         r.arch->name + (r.blx ? " blx" : "") + (r.pic ? " pic" : "") +
         (r.pic_veneer ? " pic-veneer" : "") + (r.purecode ? " purecode" : "") +
         (r.nacl ? " nacl" : "") + (r.absolute ? " absolute" : "") + (r.plt ? " plt" : "") +
         " offset " + std::to_string(r.offset);
}

TEST(ArmStubChoice, EveryRowAndEdge) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(describe(row));
    armtest::LinkOutput link(&elf32_littlearm_target);
    ASSERT_NE(link.table(), nullptr);
    link.info.output_kind = row.pic ? 1 : 0;
    link.flags() = 0x05000000;  // EABI 5: interworking is on
    tov *out = link.output;
    tov_elf_add_attribute_int(out, ELF_ATTR_VENDOR_PROC, 6, row.arch->cpu_arch);
    if (row.arch->profile)
      tov_elf_add_attribute_int(out, ELF_ATTR_VENDOR_PROC, 7, row.arch->profile);
    tov_elf_add_attribute_int(out, ELF_ATTR_VENDOR_PROC, 9, row.arch->thumb_isa);
    elf32_arm_link_table *table = link.table();
    table->use_blx = row.blx;
    table->pic_veneer = row.pic_veneer;
    if (row.nacl) table->elf.target_os = 3;
    asection *text = tov_add_section_with_flags(out, ".text", TOV_SF_CODE | TOV_SF_OCCUPIES_MEMORY);
    asection *input = tov_add_section_with_flags(
        out, ".text.in",
        TOV_SF_CODE | TOV_SF_OCCUPIES_MEMORY | (row.purecode ? TOV_SF_PURE_CODE : 0));
    asection *far = tov_add_section_with_flags(out, ".far", TOV_SF_CODE | TOV_SF_OCCUPIES_MEMORY);
    ASSERT_TRUE(text && input && far);
    text->virtual_address = kText;
    input->destination_section = text;
    input->offset_in_destination = 0x40;
    Elf_Internal_Rela rel{};
    rel.r_offset = 0x10;
    rel.r_info = (uint64_t{5} << 8) | row.reloc;
    const tov_vma location = kText + 0x50;
    const auto destination = static_cast<tov_vma>(static_cast<int64_t>(location) + row.offset);
    elf32_arm_link_entry *symbol = nullptr;
    if (row.plt) {
      // The symbol's own definition lies elsewhere: its PLT entry, 0x10 into ".plt", is
      // at the destination.
      symbol = elf32_arm_entry(
          elf_entry(tov_link_hash_lookup(link.info.link_table, "f", true, false, false)));
      ASSERT_NE(symbol, nullptr);
      symbol->elf.plt_ref = 0x10;
      asection *plt = tov_add_section_with_flags(out, ".plt", TOV_SF_CODE | TOV_SF_OCCUPIES_MEMORY);
      plt->destination_section = plt;
      plt->virtual_address = destination - 0x10;
      table->elf.plt_section = plt;
    }
    arm_st_branch_type state = row.to;
    const elf32_arm_stub_type got = elf32_arm_choose_stub_type(
        &link.info, input, &rel, 2, &state, symbol, row.plt ? kText + 0x8000000 : destination,
        row.absolute ? &tov_abs_section : far, out, "f");
    EXPECT_EQ(got, row.expected);
    // A stub reaches the destination in the state it has (a PLT entry's ARM one), the
    // absolute Thumb-only case and a destination of unknown state aside.
    if (got != ARM_STUB_NONE && row.to != UNKNOWN && !row.absolute)
      EXPECT_EQ(state, row.plt ? ARM : row.to);
  }
}

// The templates' sizes are the sums of their words'.
TEST(ArmStubChoice, TemplateSizes) {
  const std::map<elf32_arm_stub_type, int32_t> sizes = {
      {ARM_STUB_LONG_ABS, 8},
      {ARM_STUB_LONG_V4T_ARM_TO_THUMB, 12},
      {ARM_STUB_LONG_THUMB_ONLY, 16},
      {ARM_STUB_LONG_V4T_THUMB_TO_THUMB, 16},
      {ARM_STUB_LONG_V4T_THUMB_TO_ARM, 12},
      {ARM_STUB_SHORT_V4T_THUMB_TO_ARM, 8},
      {ARM_STUB_LONG_ARM_PIC, 12},
      {ARM_STUB_LONG_PIC_BX, 16},
      {ARM_STUB_LONG_V4T_THUMB_TO_THUMB_PIC, 20},
      {ARM_STUB_LONG_V4T_ARM_TO_THUMB_PIC, 16},
      {ARM_STUB_LONG_V4T_THUMB_TO_ARM_PIC, 16},
      {ARM_STUB_LONG_THUMB_ONLY_PIC, 16},
      {ARM_STUB_LONG_TLS_CALL_PIC, 12},
      {ARM_STUB_LONG_V4T_THUMB_TLS_PIC, 16},
      {ARM_STUB_LONG_NACL, 32},
      {ARM_STUB_LONG_NACL_PIC, 32},
      {ARM_STUB_CMSE_SECURE_GATEWAY, 8},
      {ARM_STUB_CORTEX_A8_COND_BRANCH, 10},
      {ARM_STUB_CORTEX_A8_BRANCH, 4},
      {ARM_STUB_CORTEX_A8_CALL, 4},
      {ARM_STUB_CORTEX_A8_CALL_EXCHANGE, 4},
      {ARM_STUB_LONG_THUMB2, 8},
      {ARM_STUB_LONG_THUMB2_PURECODE, 12},
  };
  for (const auto &[type, size] : sizes) EXPECT_EQ(elf32_arm_stub_size(type), size) << type;
}

// A stub's key: its group, then the global symbol with the addend, or for a local symbol
// the destination section and symbol index (none for the TLS calls), then the stub type.
TEST(ArmStubKeys, BySymbolOrBySection) {
  struct row {
    unsigned group;  // 0: no group section
    const char *symbol;
    unsigned destination;
    unsigned rel_type, index;
    int64_t addend;
    elf32_arm_stub_type type;
    const char *key;
  };
  const row rows[] = {
      {0x2a, "callee", 0, CALL, 5, 4, ARM_STUB_LONG_ABS, "0000002a_callee+4_1"},
      {0, "f", 0, THM_CALL, 1, 0, ARM_STUB_LONG_THUMB2, "00000000_f+0_22"},
      {0x12345678, "g", 0, CALL, 1, -4, ARM_STUB_LONG_ABS, "12345678_g+fffffffc_1"},
      {7, nullptr, 0x1f, CALL, 0x33, 0x10, ARM_STUB_LONG_ARM_PIC, "00000007_1f:33+10_7"},
      {7, nullptr, 0, TLS_CALL, 0x33, 0, ARM_STUB_LONG_TLS_CALL_PIC, "00000007_0:0+0_13"},
  };
  for (const row &r : rows) {
    asection group{}, destination{};
    group.id = r.group;
    destination.id = r.destination;
    elf32_arm_link_entry entry{};
    entry.elf.root.root.string = r.symbol;
    Elf_Internal_Rela rel{};
    rel.r_info = (static_cast<uint64_t>(r.index) << 8) | r.rel_type;
    rel.r_addend = r.addend;
    char *key =
        elf32_arm_make_stub_key(r.group ? &group : nullptr, r.destination ? &destination : nullptr,
                                r.symbol ? &entry : nullptr, &rel, r.type);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, r.key);
    free(key);
  }
}

// The short ARMv4T Thumb-to-ARM stub written into its section: "bx pc", the branch back
// over it, and an ARM B to the destination; a destination beyond that B's reach fails the
// writing instead of leaving a wrong branch.
TEST(ArmStubWriting, ShortV4tStubAndItsReach) {
  for (const tov_vma distance : {tov_vma{0x100000}, tov_vma{0x3000000}}) {
    SCOPED_TRACE(distance);
    armtest::LinkOutput link(&elf32_littlearm_target);
    ASSERT_NE(link.table(), nullptr);
    tov *out = link.output;
    auto section = [&](const char *name, tov_vma vma, uint64_t size) {
      asection *sec = tov_add_section_with_flags(
          out, name, TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_CODE | TOV_SF_FILE_DATA);
      sec->virtual_address = vma;
      sec->size = size;
      sec->destination_section = sec;
      return sec;
    };
    asection *stubs = section(".text.__stub", 0x10000, 8);
    asection *target = section(".far", 0x10000 + distance, 16);
    elf32_arm_link_table *table = link.table();
    table->stub_file = out;
    const auto &v4t = elf32_arm_stub_templates[ARM_STUB_SHORT_V4T_THUMB_TO_ARM];
    elf32_arm_stub_entry *stub =
        armtest::add_stub(table, "short", stubs, ~uint64_t{0}, ARM_STUB_SHORT_V4T_THUMB_TO_ARM,
                          v4t.insns, v4t.count, 8);
    ASSERT_NE(stub, nullptr);
    stub->target_section = target;
    stub->target_value = 4;
    stub->branch_type = TARGET_STATE_ARM;
    stub->symbol_name = const_cast<char *>("__f_from_thumb");
    const bool written = tov_elf32_arm_write_all_stubs(&link.info);
    if (distance > 0x2000000) {
      EXPECT_FALSE(written);
      continue;
    }
    ASSERT_TRUE(written);
    ASSERT_EQ(stubs->size, 8u);
    const tov_byte *c = stubs->contents;
    EXPECT_EQ(c[0] | c[1] << 8, 0x4778);
    EXPECT_EQ(c[2] | c[3] << 8, 0xe7fd);
    const uint32_t b = c[4] | c[5] << 8 | c[6] << 16 | static_cast<uint32_t>(c[7]) << 24;
    const armdecode::ArmBranch branch = armdecode::arm_branch(b, 0x10004);
    EXPECT_TRUE(branch.is_branch && !branch.link);
    EXPECT_EQ(branch.target, 0x10000 + distance + 4);
  }
}

// A stub is written only into the room its section was sized with: a section whose room
// is smaller than the stub, or a stub placed past the room, fails the writing and leaves
// the bytes after the room alone.
TEST(ArmStubWriting, StubMustFitItsRoom) {
  struct Case {
    uint64_t room;
    uint64_t offset;  // ~0: placed at the end of what is written
    bool fits;
  };
  const Case kCases[] = {
      {8, ~uint64_t{0}, true}, {4, ~uint64_t{0}, false}, {16, 12, false}, {8, 16, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.room) + " " + std::to_string(c.offset));
    armtest::LinkOutput link(&elf32_littlearm_target);
    ASSERT_NE(link.table(), nullptr);
    tov *out = link.output;
    asection *stubs = tov_add_section_with_flags(
        out, ".text.__stub",
        TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_CODE | TOV_SF_FILE_DATA);
    stubs->virtual_address = 0x10000;
    stubs->size = c.room;
    stubs->destination_section = stubs;
    elf32_arm_link_table *table = link.table();
    table->stub_file = out;
    const auto &abs = elf32_arm_stub_templates[ARM_STUB_LONG_ABS];
    elf32_arm_stub_entry *stub = armtest::add_stub(table, "long", stubs, c.offset,
                                                   ARM_STUB_LONG_ABS, abs.insns, abs.count, 8);
    ASSERT_NE(stub, nullptr);
    stub->target_section = &tov_abs_section;
    stub->target_value = 0x12345678;
    stub->branch_type = TARGET_STATE_ARM;
    stub->symbol_name = const_cast<char *>("__f_veneer");
    EXPECT_EQ(tov_elf32_arm_write_all_stubs(&link.info), c.fits);
    if (!c.fits) continue;
    const uint64_t at = c.offset == ~uint64_t{0} ? 0 : c.offset;
    const tov_byte *p = stubs->contents + at;
    EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24, 0xe51ff004u);
    EXPECT_EQ(p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24, 0x12345678u);
  }
}

// A linked file read back with the library: its loaded bytes by address and its
// symbols.
class Linked : public armtest::LinkedFile {
 public:
  explicit Linked(const std::string &path, bool big = false)
      : LinkedFile(path, big ? "elf32-bigarm" : "elf32-littlearm") {
    if (!LinkedFile::ok() || !loaded_.load(file_, big)) return;
    // A Thumb function's address without its state bit.
    for (armtest::LinkedSymbol &s : symbols_) s.address &= ~uint64_t{1};
    ok_ = true;
  }
  bool ok() const { return ok_; }

  std::optional<uint32_t> bytes(uint64_t address, unsigned count) const {
    return loaded_.bytes(address, count);
  }
  // The address of the first run of these words in the loaded bytes, or ~0.
  uint64_t find_words(const std::vector<uint32_t> &words) const {
    for (const auto &[start, data] : loaded_.sections())
      for (uint64_t at = start; at + 4 * words.size() <= start + data.size(); at += 4) {
        size_t i = 0;
        while (i < words.size() && bytes(at + 4 * i, 4) == std::optional<uint32_t>(words[i])) ++i;
        if (i == words.size()) return at;
      }
    return ~uint64_t{0};
  }
  // The names of the symbols at an address.
  std::vector<std::string> names_at(uint64_t address) const {
    std::vector<std::string> names;
    for (const auto &s : symbols_)
      if (s.address == address) names.push_back(s.name);
    return names;
  }
  flagword flags_of(const std::string &name) const {
    for (const auto &s : symbols_)
      if (s.name == name) return s.flags;
    return 0;
  }
  // The mapping symbols from `from` (inclusive) to `to` (exclusive), in address order.
  std::vector<std::pair<uint64_t, char>> mapping(uint64_t from, uint64_t to) const {
    std::vector<std::pair<uint64_t, char>> m;
    for (const auto &s : symbols_)
      if (s.address >= from && s.address < to && armtest::is_mapping_symbol(s.name))
        m.push_back({s.address, s.name[1]});
    std::sort(m.begin(), m.end());
    return m;
  }
  // The evaluator's view, whose functions are the named ones.
  armstubeval::Image image(const std::vector<std::string> &functions) const {
    return armtest::stub_eval_image(loaded_, functions,
                                    [this](const std::string &f) { return address_of(f); });
  }

 private:
  bool ok_ = false;
  armtest::LoadedBytes loaded_;
};

// A branch relocation of an input: its section's first function (the anchor the output
// address comes from), its offset there, its target and whether it is a Thumb one.
struct Branch {
  std::string anchor;
  uint64_t offset;
  std::string target;
  bool thumb;
};

// The branch relocations of an object in the sections of `anchors`, through the library.
std::vector<Branch> branches_of(
    const std::string &path, const std::map<std::string, std::string> &anchors, bool big = false,
    const std::vector<std::string> &kinds = armtest::kBranchRelocations) {
  std::vector<Branch> out;
  const armtest::InputBranches input =
      armtest::input_branches(path, big ? "elf32-bigarm" : "elf32-littlearm", kinds);
  if (!input.ok) {
    ADD_FAILURE() << "cannot read " << path;
    return out;
  }
  for (const armtest::InputBranch &b : input.branches) {
    const auto anchor = anchors.find(b.section);
    if (anchor != anchors.end()) out.push_back({anchor->second, b.offset, b.target, b.thumb});
  }
  return out;
}

const std::vector<std::string> kFarFunctions = {"_start", "anear", "tnear", "other",
                                                "afar",   "ajump", "tfar",  "tjump"};
const std::map<std::string, bool> kThumbFunction = {
    {"anear", false}, {"tnear", true}, {"afar", false}, {"ajump", false},
    {"tfar", true},   {"tjump", true}, {"other", false}};
const std::map<std::string, std::string> kFarAnchors = {
    {".text", "_start"}, {".far", "afar"}, {".text.other", "other"}};

struct FarLink {
  std::string path;
  std::vector<armstubeval::Reached> reached;  // per branch of branches_of()
  std::vector<uint64_t> first_step;           // where each branch itself goes
};

std::string far_fixture() { return std::string(STUB_FIXTURES) + "/far.o"; }

// The scratch directory of this process, made once (making it again empties it).
const std::string &scratch() {
  static const std::string dir = testrun::scratch_dir("arm-stubs");
  return dir;
}

// Follows every branch relocation of far.o in a linked image.
void follow_all(const Linked &linked, const std::vector<Branch> &branches, FarLink &link) {
  const armstubeval::Image im = linked.image(kFarFunctions);
  for (const Branch &b : branches) {
    const uint64_t site = linked.address_of(b.anchor) + b.offset;
    link.reached.push_back(armstubeval::follow(im, site, b.thumb));
    // Where the branch instruction goes: a stub, or the function itself.
    armstubeval::Image one = im;
    one.function_at = [](uint64_t) { return std::string("x"); };
    uint64_t to = 0;
    if (b.thumb) {
      const auto hi = linked.bytes(site, 2), lo = linked.bytes(site + 2, 2);
      if (hi && lo) to = armdecode::thumb_long_branch(*hi, *lo, site).target;
    } else if (const auto w = linked.bytes(site, 4)) {
      to = armdecode::arm_branch(*w, site).target;
    }
    link.first_step.push_back(to);
  }
}

constexpr const char *kNearText = ".text=0x20000", *kFarText = ".far=0x2420000";

// tov_link's link of far.o with --section-start and extra options.
bool link_far(const std::string &name, const std::vector<std::string> &extra, FarLink &link,
              const std::string &fixture = far_fixture(), bool big = false) {
  link.path = scratch() + "/" + name;
  std::vector<std::string> args = {"--target",
                                   big ? "elf32-bigarm" : "elf32-littlearm",
                                   "--section-start",
                                   kNearText,
                                   "--section-start",
                                   kFarText,
                                   "-o",
                                   link.path};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(fixture);
  const testrun::Result r = testrun::run(TOV_LINK_PATH, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

struct FarCase {
  const char *fixture;
  const char *far_anchor;            // the first function of ".far"
  std::vector<std::string> options;  // of both links
  size_t branches;
  int status;        // the exit status of a run, or -1 for none
  const char *cpu;   // qemu's -cpu
  bool lld = true;   // ld.lld links it as the architecture allows
  bool big = false;  // big-endian
};

const FarCase kFarCases[] = {
    {"far.o", "afar", {"-static"}, 9, 63, "cortex-a8"},       // ARMv7-A, ARM _start
    {"farthumb.o", "afar", {"-static"}, 8, 40, "cortex-a8"},  // ARMv7-A, Thumb _start
    {"farv6m.o", "tfar", {"-static"}, 2, -1, ""},             // ARMv6-M, Thumb-1 reach
    {"far.o", "afar", {"-pie"}, 9, -1, ""},                   // position-independent stubs
    // ARMv4T has no BLX, which ld.lld's stubs use: the evaluation and the run on an
    // ARMv4T CPU stand alone.
    {"farv4t.o", "afar", {"-static"}, 6, 60, "ti925t", false},
    // Big-endian ARMv7-A, run by the big-endian emulator (ld.lld 14's output of it does
    // not run).
    {"farbe.o", "afar", {"-static"}, 9, 63, "cortex-a8", false, true},
};

// Every branch relocation of the far programs reaches its own symbol in that symbol's
// instruction set, through stubs where needed; the same holds for ld.lld's link of the
// same object, and both run with the same exit status.
TEST(ArmStubLinks, FarProgramsReachEveryTarget) {
  for (const FarCase &c : kFarCases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.options[0]);
    const std::string fixture = std::string(STUB_FIXTURES) + "/" + c.fixture;
    const std::map<std::string, std::string> anchors = {
        {".text", "_start"}, {".far", c.far_anchor}, {".text.other", "other"}};
    const std::vector<Branch> branches = branches_of(fixture, anchors, c.big);
    ASSERT_EQ(branches.size(), c.branches);
    FarLink ours;
    const std::string name = std::string(c.fixture) + c.options[0];
    ASSERT_TRUE(link_far(name + ".out", c.options, ours, fixture, c.big));
    Linked linked(ours.path, c.big);
    ASSERT_TRUE(linked.ok());
    EXPECT_EQ(linked.address_of("_start"), 0x20000u);
    EXPECT_EQ(linked.address_of(c.far_anchor), 0x2420000u);
    follow_all(linked, branches, ours);
    for (size_t i = 0; i < branches.size(); ++i) {
      SCOPED_TRACE(branches[i].anchor + "+" + std::to_string(branches[i].offset) + " to " +
                   branches[i].target);
      EXPECT_EQ(ours.reached[i],
                (armstubeval::Reached{branches[i].target, kThumbFunction.at(branches[i].target)}))
          << ours.reached[i].name << " thumb " << ours.reached[i].thumb;
      // The gap is beyond every branch's reach: each goes through a stub.
      EXPECT_GT(ours.reached[i].steps, 0);
    }
    if (!c.lld) {
      const std::string qemu = c.big ? STUB_QEMU_EB : STUB_QEMU;
      if (qemu.empty() || c.status < 0) continue;
      const testrun::Result run = testrun::run(qemu, {"-cpu", c.cpu, ours.path});
      EXPECT_EQ(run.status, c.status) << run.err;
      continue;
    }
    if (std::string(STUB_LD_LLD).empty()) continue;
    const std::string lld_out = scratch() + "/" + name + ".lld";
    std::vector<std::string> args = {std::string("--section-start=") + kNearText,
                                     std::string("--section-start=") + kFarText, "-o", lld_out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(fixture);
    const testrun::Result l = testrun::run(STUB_LD_LLD, args);
    ASSERT_EQ(l.status, 0) << l.err;
    {
      Linked lld(lld_out);
      ASSERT_TRUE(lld.ok());
      FarLink theirs;
      follow_all(lld, branches, theirs);
      for (size_t i = 0; i < branches.size(); ++i)
        EXPECT_EQ(ours.reached[i], theirs.reached[i]) << branches[i].target;
    }
    if (std::string(STUB_QEMU).empty() || c.status < 0) continue;
    const testrun::Result run_ours = testrun::run(STUB_QEMU, {"-cpu", c.cpu, ours.path});
    const testrun::Result run_lld = testrun::run(STUB_QEMU, {"-cpu", c.cpu, lld_out});
    EXPECT_EQ(run_ours.status, c.status) << run_ours.err;
    EXPECT_EQ(run_lld.status, c.status) << run_lld.err;
  }
}

// Two calls of afar from one stub group share its stub; with every section a group of
// its own (a tiny negative group size: stubs only after the branches) each has its own.
TEST(ArmStubLinks, SharedWithinAGroupOnly) {
  const std::vector<Branch> branches = branches_of(far_fixture(), kFarAnchors);
  std::vector<size_t> to_afar;
  for (size_t i = 0; i < branches.size(); ++i)
    if (branches[i].target == "afar" && branches[i].anchor != "afar") to_afar.push_back(i);
  ASSERT_EQ(to_afar.size(), 2u);
  for (const auto &[name, extra, shared] :
       std::vector<std::tuple<std::string, std::vector<std::string>, bool>>{
           {"one-group.out", {}, true}, {"two-groups.out", {"--stub-group-size=-4"}, false}}) {
    SCOPED_TRACE(name);
    FarLink link;
    std::vector<std::string> options = {"-static"};
    options.insert(options.end(), extra.begin(), extra.end());
    ASSERT_TRUE(link_far(name, options, link));
    Linked linked(link.path);
    ASSERT_TRUE(linked.ok());
    follow_all(linked, branches, link);
    const uint64_t a = link.first_step[to_afar[0]], b = link.first_step[to_afar[1]];
    EXPECT_EQ(a == b, shared) << std::hex << a << " " << b;
    EXPECT_EQ(link.reached[to_afar[0]].name, "afar");
    EXPECT_EQ(link.reached[to_afar[1]].name, "afar");
  }
}

// A stub carries a local function symbol of its name, "$a" over ARM code, "$t" over Thumb
// code and "$d" over its offset word; --pic-veneer stubs reach the same places.
TEST(ArmStubLinks, StubSymbolsAndPicVeneers) {
  const std::vector<Branch> branches = branches_of(far_fixture(), kFarAnchors);
  FarLink link;
  ASSERT_TRUE(link_far("far-pic.out", {"-static", "--pic-veneer"}, link));
  Linked linked(link.path);
  ASSERT_TRUE(linked.ok());
  follow_all(linked, branches, link);
  for (size_t i = 0; i < branches.size(); ++i) {
    EXPECT_EQ(link.reached[i].name, branches[i].target);
    EXPECT_EQ(link.reached[i].thumb, kThumbFunction.at(branches[i].target));
    // The stub the branch goes to starts with a name of the veneer kinds and a mapping
    // symbol.
    const std::vector<std::string> names = linked.names_at(link.first_step[i]);
    std::string stub;
    for (const std::string &n : names)
      if (n.rfind("__" + branches[i].target + "_", 0) == 0) stub = n;
    ASSERT_FALSE(stub.empty()) << branches[i].target;
    const flagword flags = linked.flags_of(stub);
    EXPECT_TRUE((flags & TOV_SYM_FUNCTION) && (flags & TOV_SYM_LOCAL)) << stub;
    // The PIC stubs of this ARMv7-A link: ARM code and its offset word ("$a", "$d"), or a
    // Thumb "bx pc" before them ("$t", "$a", "$d").
    std::string kinds;
    for (const auto &m : linked.mapping(link.first_step[i], link.first_step[i] + 20))
      kinds += m.second;
    EXPECT_TRUE(kinds.rfind("ad", 0) == 0 || kinds.rfind("tad", 0) == 0) << stub << " " << kinds;
  }
  if (std::string(STUB_QEMU).empty()) GTEST_SKIP() << "no qemu-arm-static";
  EXPECT_EQ(testrun::run(STUB_QEMU, {"-cpu", "cortex-a8", link.path}).status, 63);
}

// --section-start and --stub-group-size take only their own forms.
TEST(ArmStubLinks, OptionErrors) {
  for (const std::vector<std::string> &bad : {std::vector<std::string>{"--section-start", "far"},
                                              {"--section-start", ".far=zz"},
                                              {"--stub-group-size=x"},
                                              {"--stub-group-size="}}) {
    std::vector<std::string> args = {"--target", "elf32-littlearm", "-static", "-o",
                                     scratch() + "/bad.out"};
    args.insert(args.end(), bad.begin(), bad.end());
    args.push_back(far_fixture());
    EXPECT_EQ(testrun::run(TOV_LINK_PATH, args).status, 2) << bad[0];
  }
}

// Where the branch at `site` goes, and whether it enters ARM code (BLX, or an ARM B/BL).
std::pair<uint64_t, bool> branch_target(const Linked &linked, uint64_t site, bool thumb) {
  if (thumb) {
    const auto hi = linked.bytes(site, 2), lo = linked.bytes(site + 2, 2);
    if (!hi || !lo) return {0, false};
    const armdecode::ThumbBranch b = armdecode::thumb_long_branch(*hi, *lo, site);
    return {b.target, b.kind == armdecode::ThumbBranchKind::blx};
  }
  const auto w = linked.bytes(site, 4);
  if (!w) return {0, false};
  const armdecode::ArmBranch b = armdecode::arm_branch(*w, site);
  return {b.target, !b.blx};
}

// A Thumb-2 MOVW or MOVT (`base`, destination register already in place) with its
// 16-bit immediate: i:imm4 in the first halfword, imm3:imm8 in the second.
std::pair<uint32_t, uint32_t> thumb_mov16(uint32_t base, uint32_t imm) {
  return {(base >> 16) | ((imm >> 1) & 0x400) | (imm >> 12),
          (base & 0xffff) | ((imm & 0x700) << 4) | (imm & 0xff)};
}

// Execute-only Thumb code of an M-profile output: each far call goes through the
// 12-byte stub that builds the destination (bit 0 set, Thumb) with MOVW and MOVT into ip
// and enters it by "bx ip", with no literal word a load would read.
TEST(ArmStubTemplates, PurecodeStubBuildsTheDestination) {
  const std::string fixture = std::string(STUB_FIXTURES) + "/purecode.o";
  const std::vector<Branch> branches =
      branches_of(fixture, {{".text.pure", "_start"}, {".far", "tfar"}});
  ASSERT_EQ(branches.size(), 2u);
  FarLink link;
  ASSERT_TRUE(link_far("purecode.out", {"-static"}, link, fixture));
  Linked linked(link.path);
  ASSERT_TRUE(linked.ok());
  const armstubeval::Image image = linked.image({"tfar", "tnear"});
  for (const Branch &b : branches) {
    SCOPED_TRACE(b.anchor + " to " + b.target);
    const uint64_t site = linked.address_of(b.anchor) + b.offset;
    const auto [stub, arm] = branch_target(linked, site, true);
    EXPECT_FALSE(arm);
    const uint32_t to = static_cast<uint32_t>(linked.address_of(b.target)) | 1;
    const auto movw = thumb_mov16(0xf2400c00, to & 0xffff),
               movt = thumb_mov16(0xf2c00c00, to >> 16);
    const uint32_t expected[] = {movw.first, movw.second, movt.first, movt.second, 0x4760, 0xbf00};
    for (size_t i = 0; i < std::size(expected); ++i)
      EXPECT_EQ(linked.bytes(stub + 2 * i, 2), std::optional<uint32_t>(expected[i]))
          << "halfword " << i << " of the stub at 0x" << std::hex << stub;
    EXPECT_EQ(armstubeval::follow(image, site, true), (armstubeval::Reached{b.target, true}));
  }
}

struct TlsCase {
  const char *fixture;
  // The stub of the ARM and of the Thumb call: 13, the ARM PIC load of the trampoline's
  // offset (reached by BLX from Thumb), or 14, the same after "bx pc" for ARMv4T.
  elf32_arm_stub_type arm_stub, thumb_stub;
};

// The TLS-descriptor calls of a shared library whose code lies 64 MiB from its ".plt"
// reach the call trampoline there through their stubs: "ldr r1, [pc]" of a word that
// holds the trampoline's distance from the "add pc" that follows (less 4, as the add
// reads pc 8 ahead), whether in the ARM stub or after the Thumb stub's "bx pc".
TEST(ArmStubTemplates, TlsCallStubsReachTheTrampoline) {
  const TlsCase cases[] = {
      {"tls-v7a.o", ARM_STUB_LONG_TLS_CALL_PIC, ARM_STUB_LONG_TLS_CALL_PIC},
      {"tls-v4t.o", ARM_STUB_LONG_TLS_CALL_PIC, ARM_STUB_LONG_V4T_THUMB_TLS_PIC},
  };
  for (const TlsCase &c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string fixture = std::string(STUB_FIXTURES) + "/" + c.fixture;
    const std::vector<Branch> calls = branches_of(fixture, {{".text", "tls_arm"}}, false,
                                                  {"R_ARM_TLS_CALL", "R_ARM_THM_TLS_CALL"});
    ASSERT_EQ(calls.size(), 2u);
    const std::string out = scratch() + "/" + c.fixture + ".so";
    const testrun::Result r =
        testrun::run(TOV_LINK_PATH, {"--target", "elf32-littlearm", "-shared", "--section-start",
                                     ".text=0x4000000", "-o", out, fixture});
    ASSERT_EQ(r.status, 0) << r.err;
    Linked linked(out);
    ASSERT_TRUE(linked.ok());
    // add r0, lr, r0; ldr r1, [r0, #4]; bx r1
    const uint64_t trampoline = linked.find_words({0xe08e0000, 0xe5901004, 0xe12fff11});
    ASSERT_NE(trampoline, ~uint64_t{0});
    armstubeval::Image image = linked.image({});
    image.function_at = [trampoline](uint64_t a) {
      return a == trampoline ? std::string("trampoline") : std::string();
    };
    for (const Branch &call : calls) {
      SCOPED_TRACE(call.thumb ? "Thumb" : "ARM");
      const uint64_t site = linked.address_of(call.anchor) + call.offset;
      const auto [stub, arm] = branch_target(linked, site, call.thumb);
      const elf32_arm_stub_type type = call.thumb ? c.thumb_stub : c.arm_stub;
      EXPECT_EQ(arm, type == ARM_STUB_LONG_TLS_CALL_PIC);
      uint64_t code = stub;
      if (type == ARM_STUB_LONG_V4T_THUMB_TLS_PIC) {
        EXPECT_EQ(linked.bytes(stub, 2), std::optional<uint32_t>(0x4778));      // bx pc
        EXPECT_EQ(linked.bytes(stub + 2, 2), std::optional<uint32_t>(0xe7fd));  // b .-2
        code += 4;
      }
      EXPECT_EQ(linked.bytes(code, 4), std::optional<uint32_t>(0xe59f1000));      // ldr r1, [pc]
      const uint32_t add = type == ARM_STUB_LONG_V4T_THUMB_TLS_PIC ? 0xe081f00f   // add pc, r1, pc
                                                                   : 0xe08ff001;  // add pc, pc, r1
      EXPECT_EQ(linked.bytes(code + 4, 4), std::optional<uint32_t>(add));
      const uint64_t word = code + 8;
      EXPECT_EQ(linked.bytes(word, 4),
                std::optional<uint32_t>(static_cast<uint32_t>(trampoline - 4 - word)));
      const armstubeval::Reached to = armstubeval::follow(image, site, call.thumb);
      EXPECT_EQ(to, (armstubeval::Reached{"trampoline", false}));
      EXPECT_GT(to.steps, 1);
    }
  }
}

}  // namespace
