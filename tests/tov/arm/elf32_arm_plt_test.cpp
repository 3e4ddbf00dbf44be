// The ARM PLT writer on small made-up tables: each entry is decoded and the address it
// loads computed; the lazy GOT slots, the JUMP_SLOT relocations, the headers (ARM and
// Thumb-2, whose lazy jump must load .got.plt + 8), the long form chosen by the table's
// entry size alone, the Thumb stub, and Thumb B<c>.W calls through the PLT of a
// Thumb-only output.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/tov/arm/arm_fixture.h"
#include "tests/tov/arm/arm_insn_decode.h"
#include "tests/tov/arm/arm_link_fixture.h"
#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/arm/elf32-arm-howto.h"
#include "tov/arm/elf32-arm-relocate.h"
#include "tov/elf/elf-attrs.h"
#include "tov/section.h"

namespace {

constexpr uint64_t kPlt = 0x10000;
constexpr uint64_t kGotPlt = 0x20000;

uint32_t get32(const std::vector<tov_byte> &b, uint64_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}
uint32_t get16(const std::vector<tov_byte> &b, uint64_t at) { return b[at] | b[at + 1] << 8; }

// A made-up link with ".plt", ".got.plt" and ".rel.plt" of a dynamic link.
struct PltLink {
  explicit PltLink(bool thumb_only = false, uint64_t got_plt = kGotPlt) {
    tov *output = link.output;
    tov_elf_add_attribute_int(output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch, thumb_only ? 13 : 10);
    tov_elf_add_attribute_int(output, ELF_ATTR_VENDOR_PROC, 9, 2);  // Thumb-2
    if (thumb_only) tov_elf_add_attribute_int(output, ELF_ATTR_VENDOR_PROC, 7, 'M');
    elf32_arm_settle_thumb_only(&link.info);
    make(plt, ".plt", kPlt, plt_bytes, 0x100);
    make(got, ".got.plt", got_plt, got_bytes, 0x40);
    make(rel, ".rel.plt", 0x30000, rel_bytes, 0x40);
    elf32_arm_link_table *t = link.table();
    t->elf.plt_section = &plt;
    t->elf.got_plt_section = &got;
    t->elf.plt_reloc_section = &rel;
    t->use_blx = 1;
  }
  static void make(asection &s, const char *name, uint64_t vma, std::vector<tov_byte> &bytes,
                   uint64_t size) {
    bytes.assign(size, 0);
    s.name = name;
    s.virtual_address = vma;
    s.size = size;
    s.contents = bytes.data();
  }
  bool fill(uint64_t entry_offset, uint64_t got_offset, long dynindx,
            elf32_arm_plt_refs refs = {0, 0, 0, 0}) {
    refs.got_offset = got_offset;
    tov_vma offset = entry_offset;
    return elf32_arm_fill_plt_entry(link.output, &link.info, &offset, &refs, dynindx, 0);
  }
  elf32_arm_link_table *table() { return link.table(); }

  armtest::LinkOutput link;
  asection plt{}, got{}, rel{};
  std::vector<tov_byte> plt_bytes, got_bytes, rel_bytes;
};

// The slot an ARM entry (add ip, pc / add ip, ip ... / ldr pc, [ip, #]!) loads.
uint64_t arm_entry_slot(const std::vector<tov_byte> &b, uint64_t entry) {
  uint64_t ip = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const uint32_t w = get32(b, entry + 4 * i);
    const unsigned rot = 2 * ((w >> 8) & 0xf);
    const uint32_t imm = w & 0xff;
    const uint32_t value = rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
    if ((w & 0xfffff000) == 0xe28fc000)
      ip = kPlt + entry + 4 * i + 8 + value;
    else if ((w & 0xfffff000) == 0xe28cc000)
      ip += value;
    else if ((w & 0xfffff000) == 0xe5bcf000)
      return ip + (w & 0xfff);
    else
      return 0;
  }
  return 0;
}

// The 16-bit immediate of a Thumb-2 MOVW/MOVT (first halfword, second halfword).
uint32_t thumb_imm16(uint32_t first, uint32_t second) {
  return ((first & 0xf) << 12) | (((first >> 10) & 1) << 11) | (((second >> 12) & 7) << 8) |
         (second & 0xff);
}

TEST(ArmPltEntry, ShortEntryForADisplacementOf0x1000) {
  PltLink l;
  // Entry at .plt + 20, slot 12 of .got.plt: d = slot - (entry + 8) = 0x1000.
  const uint64_t got_plt = kPlt + 20 + 8 + 0x1000 - 12;
  PltLink m(false, got_plt);
  ASSERT_TRUE(m.fill(20, 12, 5));
  EXPECT_EQ(get32(m.plt_bytes, 20), 0xe28fc600u);
  EXPECT_EQ(get32(m.plt_bytes, 24), 0xe28cca01u);
  EXPECT_EQ(get32(m.plt_bytes, 28), 0xe5bcf000u);
  EXPECT_EQ(arm_entry_slot(m.plt_bytes, 20), got_plt + 12);
  // The lazy slot holds the PLT header's address; JUMP_SLOT with the dynamic index sits
  // at the entry's index.
  EXPECT_EQ(get32(m.got_bytes, 12), kPlt);
  EXPECT_EQ(get32(m.rel_bytes, 0), got_plt + 12);
  EXPECT_EQ(get32(m.rel_bytes, 4), (5u << 8) | 22u);
}

TEST(ArmPltEntry, TheTablesEntrySizeChoosesTheLongForm) {
  struct Row {
    uint64_t entry_size;
    bool flag;  // the process-wide long-PLT flag when the entry is written
    unsigned words;
  } rows[] = {{16, false, 4}, {12, true, 3}, {12, false, 3}, {16, true, 4}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.entry_size);
    // d = 0x10000000 for the long rows: the first word carries its top nibble.
    const uint64_t d = row.entry_size == 16 ? 0x10000000 : 0x1000;
    PltLink l(false, kPlt + 20 + 8 + d - 12);
    l.table()->plt_entry_size = row.entry_size;
    const int saved = elf32_arm_long_plt_flag;
    elf32_arm_long_plt_flag = row.flag;
    ASSERT_TRUE(l.fill(20, 12, 1));
    elf32_arm_long_plt_flag = saved;
    EXPECT_EQ(arm_entry_slot(l.plt_bytes, 20), kPlt + 20 + 8 + d);
    if (row.words == 4) EXPECT_EQ(get32(l.plt_bytes, 20), 0xe28fc201u);
    // Nothing is written past the entry's room.
    EXPECT_EQ(get32(l.plt_bytes, 20 + row.entry_size), 0u);
  }
}

TEST(ArmPltEntry, SeveralLongEntriesEachLoadTheirOwnSlot) {
  PltLink l;
  l.table()->plt_entry_size = 16;
  for (unsigned i = 0; i < 4; ++i) ASSERT_TRUE(l.fill(20 + 16 * i, 12 + 4 * i, 1 + i));
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(arm_entry_slot(l.plt_bytes, 20 + 16 * i), kGotPlt + 12 + 4 * i);
    EXPECT_EQ(get32(l.rel_bytes, 8 * i), kGotPlt + 12 + 4 * i);
    EXPECT_EQ(get32(l.rel_bytes, 8 * i + 4), ((1u + i) << 8) | 22u);
  }
}

TEST(ArmPltEntry, ThumbCallersWithoutBlxGetTheThumbStub) {
  PltLink l;
  l.table()->use_blx = 0;
  ASSERT_TRUE(l.fill(24, 12, 1, {0, 1, 0, 0}));  // a maybe-Thumb reference
  EXPECT_EQ(get16(l.plt_bytes, 20), 0x4778u);
  EXPECT_EQ(get16(l.plt_bytes, 22), 0xe7fdu);
  EXPECT_EQ(arm_entry_slot(l.plt_bytes, 24), kGotPlt + 12);
  EXPECT_EQ(get32(l.got_bytes, 12), kPlt);  // still the header
}

TEST(ArmPltEntry, ThumbOnlyOutputsGetThumb2EntriesAndOddLazySlots) {
  PltLink l(true);
  EXPECT_EQ(l.table()->thumb_only, 1);
  EXPECT_EQ(l.table()->plt_header_size, 16u);
  EXPECT_EQ(l.table()->plt_entry_size, 16u);
  ASSERT_TRUE(l.fill(16, 12, 2));
  // movw ip, #lo; movt ip, #hi; add ip, pc; ldr.w pc, [ip]
  const uint32_t lo = thumb_imm16(get16(l.plt_bytes, 16), get16(l.plt_bytes, 18));
  const uint32_t hi = thumb_imm16(get16(l.plt_bytes, 20), get16(l.plt_bytes, 22));
  EXPECT_EQ(get16(l.plt_bytes, 16) & 0xfbf0, 0xf240u);
  EXPECT_EQ(get16(l.plt_bytes, 20) & 0xfbf0, 0xf2c0u);
  EXPECT_EQ(get16(l.plt_bytes, 24), 0x44fcu);
  EXPECT_EQ(get16(l.plt_bytes, 26), 0xf8dcu);
  EXPECT_EQ(get16(l.plt_bytes, 28), 0xf000u);
  const uint64_t pc_at_add = kPlt + 16 + 8 + 4;
  EXPECT_EQ(pc_at_add + ((hi << 16) | lo), kGotPlt + 12);
  EXPECT_EQ(get32(l.got_bytes, 12), kPlt | 1);
}

TEST(ArmPltHeader, ArmAndThumb2HeadersLoadGotEntryTwo) {
  for (bool thumb_only : {false, true}) {
    SCOPED_TRACE(thumb_only);
    PltLink l(thumb_only);
    l.table()->elf.dynamic_sections_made = true;
    tov_set_error(TOV_ERR_NONE);
    // Without ".dynamic" only the soft assertion speaks; the header is written.
    ASSERT_TRUE(elf32_arm_write_dynamic_sections(l.link.output, &l.link.info, nullptr));
    uint64_t loaded;
    if (thumb_only) {
      // push {lr}; ldr.w lr, [pc, #8]; add lr, pc; ldr.w pc, [lr, #8]!
      EXPECT_EQ(get16(l.plt_bytes, 0), 0xb500u);
      EXPECT_EQ(get16(l.plt_bytes, 2), 0xf8dfu);
      EXPECT_EQ(get16(l.plt_bytes, 4), 0xe008u);
      EXPECT_EQ(get16(l.plt_bytes, 6), 0x44feu);
      EXPECT_EQ(get16(l.plt_bytes, 8), 0xf85eu);
      EXPECT_EQ(get16(l.plt_bytes, 10), 0xff08u);
      const uint64_t literal = ((kPlt + 2 + 4) & ~uint64_t{3}) + 8;  // the ldr.w's word
      EXPECT_EQ(literal, kPlt + 12);
      const uint64_t lr = get32(l.plt_bytes, literal - kPlt) + (kPlt + 6 + 4);
      loaded = lr + 8;
    } else {
      EXPECT_EQ(get32(l.plt_bytes, 0), 0xe52de004u);
      EXPECT_EQ(get32(l.plt_bytes, 4), 0xe59fe004u);
      EXPECT_EQ(get32(l.plt_bytes, 8), 0xe08fe00eu);
      EXPECT_EQ(get32(l.plt_bytes, 12), 0xe5bef008u);
      const uint64_t lr = get32(l.plt_bytes, 16) + (kPlt + 8 + 8);
      loaded = lr + 8;
    }
    EXPECT_EQ(loaded, kGotPlt + 8);
    // The GOT header: no ".dynamic" here, so word 0 is 0.
    EXPECT_EQ(get32(l.got_bytes, 0), 0u);
  }
}

// One Thumb B<c>.W (R_ARM_THM_JUMP19) through the PLT, from .text at 0x8000 + 0x10.
uint64_t jump19_target(bool thumb_only) {
  PltLink l(thumb_only);
  tovtest::FilePtr input = armtest::arm_file();
  asection out{}, text{};
  out.name = ".text";
  out.virtual_address = 0x8000;
  text.name = ".text";
  text.size = 0x40;
  text.flags = TOV_SF_OCCUPIES_MEMORY;
  text.destination_section = &out;
  text.owner = input.get();
  std::vector<tov_byte> bytes(0x40, 0);
  bytes[0x10] = 0x3f;  // beq.w . (0xf43f 0xaffe), REL addend -4
  bytes[0x11] = 0xf4;
  bytes[0x12] = 0xfe;
  bytes[0x13] = 0xaf;
  elf32_arm_link_entry entry{};
  entry.elf.plt_ref = 0x40;  // an entry in ".plt"
  entry.elf.root.type = TOV_LINK_SYM_UNDEFINED;
  entry.plt_refs.got_offset = 12;
  elf32_arm_reloc_symbol symbol;
  symbol.entry = &entry.elf;
  symbol.name = "f";
  symbol.section = &tov_und_section;
  symbol.branch_type = TARGET_STATE_UNKNOWN;
  Elf_Internal_Rela rel{0x10, (uint64_t{1} << 8) | 51, 0};
  bool unresolved = true;
  char *message = nullptr;
  EXPECT_EQ(
      elf32_arm_final_link_relocate(elf32_arm_howto_of_type(51), input.get(), l.link.output, &text,
                                    bytes, &rel, symbol, &l.link.info, &unresolved, &message),
      TOV_RELOC_STATUS_OK);
  EXPECT_FALSE(unresolved);
  return armdecode::thumb_cond_branch_w(get16(bytes, 0x10), get16(bytes, 0x12), 0x8010);
}

TEST(ArmPltCalls, ThumbConditionalBranchEntersThePltAsTheOutputNeeds) {
  // An ARM entry is entered through its Thumb stub; a Thumb-only output's entry is Thumb
  // code and is entered at its start.
  EXPECT_EQ(jump19_target(false), kPlt + 0x40 - 4);
  EXPECT_EQ(jump19_target(true), kPlt + 0x40);
}

TEST(ArmPltTemplates, NaclEntryBranchesToTheHeadersOffset44) {
  uint32_t words[4];
  elf32_arm_plt_nacl_entry(0x12345678, 64, words);
  EXPECT_EQ(words[0], 0xe305c678u);  // movw ip, #0x5678
  EXPECT_EQ(words[1], 0xe341c234u);  // movt ip, #0x1234
  const armdecode::ArmBranch b = armdecode::arm_branch(words[3], 64 + 12);
  ASSERT_TRUE(b.is_branch);
  EXPECT_EQ(b.target, 44u);
}

// R_ARM_ABS32 in a position-independent output becomes a dynamic relocation: RELATIVE
// (the place keeps the value in REL form) for a hidden or local symbol, ABS32 against
// the dynamic symbol for one bound at run time.
struct CopyCase {
  const char *name;
  unsigned output_kind;
  long dynsym_index;  // -1 not dynamic
  unsigned visibility;
  uint32_t reloc_info;
  uint32_t place;  // the word after the relocation
};

TEST(ArmDynamicCopy, DataWordsOfPositionIndependentOutputs) {
  const CopyCase rows[] = {
      {"hidden in a PIE", 1, -1, 2, 23, 0x9004},
      {"local to the library", 3, -1, 2, 23, 0x9004},
      {"exported by the library", 3, 7, 0, (7u << 8) | 2u, 0x4},
      {"defined by the PIE itself", 1, 7, 0, 23, 0x9004},
  };
  for (const CopyCase &c : rows) {
    SCOPED_TRACE(c.name);
    PltLink l;
    l.link.info.output_kind = c.output_kind;
    l.table()->elf.dynamic_sections_made = true;
    tovtest::FilePtr input = armtest::arm_file();
    asection out{}, data{}, reldyn{};
    std::vector<tov_byte> rel_bytes;
    PltLink::make(reldyn, ".rel.dyn", 0x500, rel_bytes, 8);
    elf_section_info info{};
    info.dynamic_reloc_section = &reldyn;
    out.name = ".data";
    out.virtual_address = 0x9000;
    data.name = ".data";
    data.size = 0x10;
    data.flags = TOV_SF_OCCUPIES_MEMORY;
    data.destination_section = &out;
    data.owner = input.get();
    data.backend_data = &info;
    std::vector<tov_byte> bytes(0x10, 0);
    bytes[0] = 4;  // REL addend 4
    elf32_arm_link_entry entry{};
    entry.elf.plt_ref = -1;
    entry.elf.dynsym_index = c.dynsym_index;
    entry.elf.root.type = TOV_LINK_SYM_DEFINED;
    entry.elf.set_visibility(c.visibility);
    entry.elf.set_def_in_object(true);
    elf32_arm_reloc_symbol symbol;
    symbol.entry = &entry.elf;
    symbol.name = "v";
    symbol.section = &data;
    symbol.value = 0x9000;
    symbol.branch_type = TARGET_STATE_ARM;
    Elf_Internal_Rela rel{0, (uint64_t{1} << 8) | 2, 0};
    bool unresolved = true;
    char *message = nullptr;
    EXPECT_EQ(
        elf32_arm_final_link_relocate(elf32_arm_howto_of_type(2), input.get(), l.link.output, &data,
                                      bytes, &rel, symbol, &l.link.info, &unresolved, &message),
        TOV_RELOC_STATUS_OK);
    EXPECT_FALSE(unresolved);
    EXPECT_EQ(reldyn.reloc_count, 1u);
    EXPECT_EQ(get32(rel_bytes, 0), 0x9000u);  // r_offset: the place's address
    EXPECT_EQ(get32(rel_bytes, 4), c.reloc_info);
    EXPECT_EQ(get32(bytes, 0), c.place);
  }
}

}  // namespace
