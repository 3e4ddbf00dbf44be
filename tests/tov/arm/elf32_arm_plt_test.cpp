// The ARM PLT writer on small made-up tables: each entry is decoded and the address it
// loads computed; the lazy GOT slots, the JUMP_SLOT relocations, the headers (ARM and
// Thumb-2, whose lazy jump must load .got.plt + 8), the long form chosen by the table's
// entry size alone, the Thumb stub, and Thumb B<c>.W calls through the PLT of a
// Thumb-only output.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/tov/arm/arm_fixture.h"
#include "tests/tov/arm/arm_insn_decode.h"
#include "tests/tov/arm/arm_link_fixture.h"
#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/arm/elf32-arm-howto.h"
#include "tov/arm/elf32-arm.h"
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
    s.destination_section = &s;  // its own output section, at its address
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

// The TLS entries of a shared object: relocations instead of the values an executable
// knows, each at its entry, and the descriptor's TLS_DESC after the PLT's relocations.
struct TlsLink {
  TlsLink() {
    l.link.info.output_kind = 3;
    elf32_arm_link_table *t = l.table();
    t->elf.dynamic_sections_made = true;
    PltLink::make(got, ".got", 0x40000, got_bytes, 0x20);
    PltLink::make(relgot, ".rel.got", 0x600, relgot_bytes, 0x20);
    tls.name = ".tdata";
    tls.virtual_address = 0x50000;
    t->elf.got_section = &got;
    t->elf.got_reloc_section = &relgot;
    t->elf.tls_section = &tls;
    text_out.name = ".text";
    text_out.virtual_address = 0x8000;
    text.name = ".text";
    text.size = 0x40;
    text.flags = TOV_SF_OCCUPIES_MEMORY;
    text.destination_section = &text_out;
    text.owner = input.get();
    code.assign(0x40, 0);
    entry.elf.plt_ref = -1;
    entry.elf.root.type = TOV_LINK_SYM_DEFINED;
    entry.elf.dynsym_index = 4;
    entry.elf.set_def_in_object(true);
    entry.elf.got_ref = 8;
    entry.tls_desc_got_offset = 0;
    symbol.entry = &entry.elf;
    symbol.name = "v";
    symbol.section = &tls;
    symbol.value = 0x50010;
    symbol.type = 6;
  }
  tov_reloc_status_type apply(unsigned type, uint64_t at = 0x10) {
    Elf_Internal_Rela rel{at, (uint64_t{1} << 8) | type, 0};
    bool unresolved = true;
    char *message = nullptr;
    return elf32_arm_final_link_relocate(elf32_arm_howto_of_type(type), input.get(), l.link.output,
                                         &text, code, &rel, symbol, &l.link.info, &unresolved,
                                         &message);
  }
  // The (offset, info) of relocation i of a REL section's bytes.
  static std::pair<uint32_t, uint32_t> rel_at(const std::vector<tov_byte> &b, unsigned i) {
    return {get32(b, 8 * i), get32(b, 8 * i + 4)};
  }

  PltLink l;
  tovtest::FilePtr input = armtest::arm_file();
  asection got{}, relgot{}, tls{}, text{}, text_out{};
  std::vector<tov_byte> got_bytes, relgot_bytes, code;
  elf32_arm_link_entry entry{};
  elf32_arm_reloc_symbol symbol;
};

TEST(ArmDynamicTls, SharedObjectEntriesGetTheirRelocations) {
  {
    SCOPED_TRACE("general dynamic");
    TlsLink t;
    t.entry.tls_kinds = GOT_TLS_GD;
    ASSERT_EQ(t.apply(104), TOV_RELOC_STATUS_OK);  // R_ARM_TLS_GD32
    ASSERT_EQ(t.relgot.reloc_count, 2u);
    EXPECT_EQ(TlsLink::rel_at(t.relgot_bytes, 0), std::make_pair(0x40008u, (4u << 8) | 17u));
    EXPECT_EQ(TlsLink::rel_at(t.relgot_bytes, 1), std::make_pair(0x4000cu, (4u << 8) | 18u));
    EXPECT_EQ(get32(t.got_bytes, 8), 0u);
    // The place reaches the pair: GOT entry - P.
    EXPECT_EQ(get32(t.code, 0x10), 0x40008u - 0x8010u);
    // A second use writes nothing more.
    ASSERT_EQ(t.apply(104, 0x14), TOV_RELOC_STATUS_OK);
    EXPECT_EQ(t.relgot.reloc_count, 2u);
  }
  {
    SCOPED_TRACE("initial exec of a hidden variable");
    TlsLink t;
    t.entry.tls_kinds = GOT_TLS_IE;
    t.entry.elf.set_visibility(2);
    t.entry.elf.set_def_in_object(true);
    t.entry.elf.set_made_local(true);
    t.entry.elf.dynsym_index = -1;
    ASSERT_EQ(t.apply(107), TOV_RELOC_STATUS_OK);  // R_ARM_TLS_IE32
    ASSERT_EQ(t.relgot.reloc_count, 1u);
    EXPECT_EQ(TlsLink::rel_at(t.relgot_bytes, 0), std::make_pair(0x40008u, 19u));
    EXPECT_EQ(get32(t.got_bytes, 8), 0x10u);  // the variable's offset in the block
  }
  {
    SCOPED_TRACE("local dynamic module");
    TlsLink t;
    t.l.table()->tls_ldm_got = 0x10;
    ASSERT_EQ(t.apply(105), TOV_RELOC_STATUS_OK);  // R_ARM_TLS_LDM32
    ASSERT_EQ(t.relgot.reloc_count, 1u);
    EXPECT_EQ(TlsLink::rel_at(t.relgot_bytes, 0), std::make_pair(0x40010u, 17u));
    EXPECT_EQ(t.l.table()->tls_ldm_got, 0x11);
  }
}

TEST(ArmDynamicTls, DescriptorCallsGoToTheTrampolineAndGetTlsDesc) {
  TlsLink t;
  elf32_arm_link_table *table = t.l.table();
  t.entry.tls_kinds = GOT_TLS_GDESC;
  t.entry.elf.got_ref = -2;
  table->tls_trampoline = 0x80;
  table->plt_reloc_count = 1;  // one PLT entry's JUMP_SLOT comes first
  table->got_plt_jump_table_size = 4;
  // TLS_CALL: bl to .plt + 0x80.
  t.code[0x10] = 0xfe;
  t.code[0x11] = 0xff;
  t.code[0x12] = 0xff;
  t.code[0x13] = 0xeb;
  // The slot-kind offset -2 stands for "in .got.plt"; the GOT entry itself is unused.
  t.entry.elf.got_ref = 0;
  ASSERT_EQ(t.apply(91), TOV_RELOC_STATUS_OK);
  const armdecode::ArmBranch b = armdecode::arm_branch(get32(t.code, 0x10), 0x8010);
  ASSERT_TRUE(b.is_branch);
  EXPECT_EQ(b.target, kPlt + 0x80);
  // TLS_DESC at .got.plt + descriptor + jump table, in the PLT relocation slot after the
  // entries' one.
  EXPECT_EQ(TlsLink::rel_at(t.l.rel_bytes, 1),
            std::make_pair(uint32_t(kGotPlt + 4), (4u << 8) | 13u));
  EXPECT_EQ(get32(t.l.got_bytes, 4), 0x80000004u);  // lazy: the symbol's index
  EXPECT_EQ(table->plt_reloc_count, 2u);
}

// A ".dynamic" of the table for one case: the table frees its contents when it is
// released, so the case's section is taken back from the table first.
struct Dynamic {
  Dynamic(elf32_arm_link_table *table, unsigned entries) : t(table) {
    s.name = ".dynamic";
    s.virtual_address = 0x21000;
    s.size = 8 * entries;
    s.contents = static_cast<tov_byte *>(calloc(entries, 8));
    s.destination_section = &s;
    t->elf.dynamic_section = &s;
  }
  ~Dynamic() {
    free(s.contents);
    t->elf.dynamic_section = nullptr;
  }
  Dynamic(const Dynamic &) = delete;
  Dynamic &operator=(const Dynamic &) = delete;
  elf32_arm_link_table *t;
  asection s{};
};

// The ARM entries of ".dynamic" are finished: the PLT's GOT, relocations and their
// size, DT_INIT of a Thumb function with bit 0, the TLS descriptor trampoline and slot;
// other tags are left alone.
TEST(ArmDynamicSections, DynamicEntriesAreFinished) {
  PltLink l;
  elf32_arm_link_table *t = l.table();
  t->elf.dynamic_sections_made = true;
  Dynamic d(t, 8);
  asection &dynamic = d.s;
  asection got{};
  std::vector<tov_byte> got_bytes;
  PltLink::make(got, ".got", 0x22000, got_bytes, 8);
  t->elf.got_section = &got;
  t->elf.tlsdesc_plt_offset = 0x60;
  t->elf.tlsdesc_got_offset = 4;
  l.rel.size = 0x18;
  asection *relplt = tov_add_section_with_flags(l.link.output, ".rel.plt", TOV_SF_OCCUPIES_MEMORY);
  ASSERT_NE(relplt, nullptr);
  relplt->virtual_address = 0x3000;
  tov_link_hash_entry *init =
      tov_link_hash_lookup(l.link.info.link_table, "init", true, false, false);
  ASSERT_NE(init, nullptr);
  elf_entry(init)->set_target_specific_bits(TARGET_STATE_THUMB);
  l.link.info.init_function_name = "init";
  const uint32_t tags[8][2] = {{2, 0},  {3, 0},          {23, 0},         {12, 0x9000},
                               {13, 0}, {0x6ffffef6, 0}, {0x6ffffef7, 0}, {5, 0x1234}};
  for (unsigned i = 0; i < 8; ++i) {
    for (unsigned b = 0; b < 4; ++b) {
      dynamic.contents[8 * i + b] = static_cast<tov_byte>(tags[i][0] >> (8 * b));
      dynamic.contents[8 * i + 4 + b] = static_cast<tov_byte>(tags[i][1] >> (8 * b));
    }
  }
  ASSERT_TRUE(elf32_arm_write_dynamic_sections(l.link.output, &l.link.info, nullptr));
  const std::vector<tov_byte> dynamic_bytes(dynamic.contents, dynamic.contents + dynamic.size);
  EXPECT_EQ(get32(dynamic_bytes, 4), 0x18u);         // DT_PLTRELSZ
  EXPECT_EQ(get32(dynamic_bytes, 12), kGotPlt);      // DT_PLTGOT
  EXPECT_EQ(get32(dynamic_bytes, 20), 0x3000u);      // DT_JMPREL
  EXPECT_EQ(get32(dynamic_bytes, 28), 0x9001u);      // DT_INIT, a Thumb function
  EXPECT_EQ(get32(dynamic_bytes, 36), 0u);           // DT_FINI: none named
  EXPECT_EQ(get32(dynamic_bytes, 44), kPlt + 0x60);  // DT_TLSDESC_PLT
  EXPECT_EQ(get32(dynamic_bytes, 52), 0x22004u);     // DT_TLSDESC_GOT
  EXPECT_EQ(get32(dynamic_bytes, 60), 0x1234u);      // DT_STRTAB, untouched
  EXPECT_EQ(get32(l.got_bytes, 0), 0x21000u);        // GOT[0]: the ".dynamic" address
  // The descriptor trampoline at .plt + 0x60 and its two data words.
  EXPECT_EQ(get32(l.plt_bytes, 0x60), 0xe52d2004u);
  EXPECT_EQ(get32(l.plt_bytes, 0x60 + 20), 0xe12fff12u);
  EXPECT_EQ(get32(l.plt_bytes, 0x60 + 24), 0x22004u - (kPlt + 0x60) - 20);
  EXPECT_EQ(get32(l.plt_bytes, 0x60 + 28), kGotPlt - (kPlt + 0x60) - 24);
}

TEST(ArmDynamicSections, DynamicRelocationsWithoutTheirSectionsFail) {
  PltLink l;
  l.table()->elf.dynamic_sections_made = true;
  Dynamic d(l.table(), 1);
  d.s.contents[0] = 23;  // DT_JMPREL, and the output has no ".rel.plt"
  EXPECT_FALSE(elf32_arm_write_dynamic_sections(l.link.output, &l.link.info, nullptr));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

// A data object of a shared library copied into the executable gets R_ARM_COPY at its
// new place.
TEST(ArmDynamicSymbol, CopiedDataGetsItsCopyRelocation) {
  PltLink l;
  elf32_arm_link_table *t = l.table();
  t->elf.dynamic_sections_made = true;
  asection dynbss{}, relbss{};
  std::vector<tov_byte> dynbss_bytes, relbss_bytes;
  PltLink::make(dynbss, ".dynbss", 0x24000, dynbss_bytes, 8);
  PltLink::make(relbss, ".rel.bss", 0x700, relbss_bytes, 8);
  t->elf.dynbss_section = &dynbss;
  t->elf.bss_copy_reloc_section = &relbss;
  elf32_arm_link_entry entry{};
  entry.elf.plt_ref = -1;
  entry.elf.root.type = TOV_LINK_SYM_DEFINED;
  entry.elf.root.def_section = &dynbss;
  entry.elf.root.def_value = 4;
  entry.elf.dynsym_index = 3;
  entry.elf.set_needs_copy_reloc(true);
  Elf_Internal_Sym sym{};
  ASSERT_TRUE(elf32_arm_write_dynamic_symbol(l.link.output, &l.link.info, &entry.elf, &sym));
  EXPECT_EQ(relbss.reloc_count, 1u);
  EXPECT_EQ(get32(relbss_bytes, 0), 0x24004u);
  EXPECT_EQ(get32(relbss_bytes, 4), (3u << 8) | 20u);
}

// The sort classes of dynamic relocations: by type, and an indirect function of
// ".dynsym" whatever the type; an index past ".dynsym" is not read.
TEST(ArmDynamicRelocs, SortClasses) {
  PltLink l;
  asection dynsym{};
  std::vector<tov_byte> bytes;
  PltLink::make(dynsym, ".dynsym", 0x200, bytes, 32);  // the null symbol and one more
  bytes[16 + 12] = 0x1a;                               // symbol 1: global, STT_GNU_IFUNC
  l.table()->elf.dynsym_section = &dynsym;
  struct Row {
    uint32_t info;
    int kind;
  } rows[] = {{23, 1},
              {(2u << 8) | 20, 2},
              {160, 3},
              {(1u << 8) | 2, 3},
              {(2u << 8) | 22, 4},
              {(2u << 8) | 2, 0},
              {(9u << 8) | 22, 4}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.info);
    const Elf_Internal_Rela rel{0, row.info, 0};
    EXPECT_EQ(elf32_arm_dynamic_reloc_kind(&l.link.info, &l.rel, &rel), row.kind);
  }
}

// The NaCl, FDPIC and VxWorks vectors place their generic "@plt" symbols at fixed-size
// entries after a 64-byte header; the plain vectors find theirs by walking the PLT.
TEST(ArmPltTemplates, VariantsPlaceTheirPltSymbolsByTheirGeometry) {
  asection plt{};
  plt.virtual_address = 0x8000;
  // A section of no file tells nothing: no symbol.
  EXPECT_EQ(elf32_arm_plt_entry_address(2, &plt, nullptr), ~tov_vma{0});
  // NaCl: a 64-byte header and 16-byte entries.
  armtest::LinkOutput nacl(&elf32_littlearm_nacl_target);
  plt.owner = nacl.output;
  EXPECT_EQ(elf32_arm_plt_entry_address(2, &plt, nullptr), 0x8000u + 64 + 32);
  // VxWorks: 24-byte entries, after a 16-byte header in an executable only.
  armtest::LinkOutput vxworks(&elf32_littlearm_vxworks_target);
  plt.owner = vxworks.output;
  EXPECT_EQ(elf32_arm_plt_entry_address(2, &plt, nullptr), 0x8000u + 48);
  elf_file_data_of(vxworks.output)->header.e_type = ET_EXEC;
  EXPECT_EQ(elf32_arm_plt_entry_address(2, &plt, nullptr), 0x8000u + 16 + 48);
  // FDPIC: no header, 40-byte lazy entries (by the relocation's index without a
  // ".got.plt" section to find its descriptor in).
  armtest::LinkOutput fdpic(&elf32_littlearm_fdpic_target);
  plt.owner = fdpic.output;
  EXPECT_EQ(elf32_arm_plt_entry_address(2, &plt, nullptr), 0x8000u + 80);
  plt.owner = nullptr;
  EXPECT_EQ(elf32_arm_nacl_backend.plt_symbol_value, elf32_arm_plt_entry_address);
  EXPECT_EQ(elf32_arm_fdpic_backend.plt_symbol_value, elf32_arm_plt_entry_address);
  EXPECT_EQ(elf32_arm_vxworks_backend.plt_symbol_value, elf32_arm_plt_entry_address);
  EXPECT_EQ(elf32_arm_backend.plt_symbol_value, nullptr);
}

}  // namespace
