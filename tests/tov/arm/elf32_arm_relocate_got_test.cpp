// Applying the GOT and TLS relocations of a static ARM executable: one table with a row
// per kind whose expected field and GOT words are worked out from S, P, the addend, the
// GOT's addresses and the TLS block; the rewriting of descriptor sequences, decoded; and
// damaged offsets and back references, which must leave every byte alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/tov/arm/arm_fixture.h"
#include "tests/tov/arm/arm_link_fixture.h"
#include "tov/arm/elf32-arm-howto.h"
#include "tov/arm/elf32-arm-relocate.h"
#include "tov/elf/elf-attrs.h"
#include "tov/section.h"

namespace {

constexpr uint64_t kTextAddress = 0x08000000;
constexpr uint64_t kTextOffset = 0x100;  // the input section's place in ".text"
// Offsets that are relative to the GOT are measured from here, the start of the output section,
// and not from kGot. An entry at GOT offset 8 therefore gives the field 0x20 + 8 = 0x28 for
// R_ARM_GOT32.
constexpr uint64_t kGotSection = 0x0a000000;
constexpr uint64_t kGotOffset = 0x20;  // ".got" inside its output section
constexpr uint64_t kGot = kGotSection + kGotOffset;
constexpr uint64_t kGotPlt = 0x0b000010;
// Descriptor offsets in ".got.plt" count from behind the jump table, so a descriptor at offset 8
// lies at kGotPlt + 8 + 8 = 0x0b000020.
constexpr uint64_t kJumpTable = 8;
constexpr uint64_t kTlsBase = 0x09000000;
constexpr uint64_t kSize = 0x40;   // of the input section and of the GOT
// The guard bytes hold 0xa5 from the start, so a write that runs past the section or the GOT shows
// up as a changed byte.
constexpr uint64_t kGuard = 16;    // bytes past both, never touched
constexpr uint64_t kPlace = 0x10;  // r_offset of most rows
// P of the usual place: 0x08000000 + 0x100 + 0x10 = 0x08000110. The expected fields below subtract
// this value.
constexpr uint64_t kP = kTextAddress + kTextOffset + kPlace;

constexpr unsigned R_ARM_TARGET2 = 41;
constexpr unsigned R_ARM_GOTOFF32 = 24, R_ARM_GOTPC = 25;
constexpr unsigned R_ARM_TLS_GOTDESC = 90, R_ARM_TLS_CALL = 91, R_ARM_TLS_DESCSEQ = 92,
                   R_ARM_THM_TLS_CALL = 93, R_ARM_THM_TLS_DESCSEQ = 129;
constexpr unsigned R_ARM_TLS_GD32 = 104, R_ARM_TLS_LDM32 = 105, R_ARM_TLS_LDO32 = 106,
                   R_ARM_TLS_IE32 = 107, R_ARM_TLS_LE32 = 108;

constexpr tov_reloc_status_type OK = TOV_RELOC_STATUS_OK;
constexpr tov_reloc_status_type REFUSED = TOV_RELOC_STATUS_NOT_SUPPORTED;
constexpr tov_reloc_status_type OUT_OF_RANGE = TOV_RELOC_STATUS_OUT_OF_RANGE;

// With REL the addend is read from the word at the place; with RELA it comes from the relocation
// entry.
enum Form { REL, RELA };

// The link a row sets up.
struct LinkSetup {
  bool global = true;
  bool thumb = false;  // the symbol's branch type
  bool undefined_weak = false;
  // Entries are word aligned, which leaves bit 0 free as the mark "already filled": 0x8 becomes
  // 0x9 once the entry at offset 8 has been written. A test that starts with 0x9 therefore expects
  // no write to the GOT.
  int64_t got = 0x8;  // the symbol's GOT offset (a local's in the file's array)
  // A bit set. A symbol with both GOT_TLS_GD and GOT_TLS_IE owns three words: the module and
  // offset pair first, then the initial-exec word.
  unsigned char kinds = GOT_NORMAL;
  // All ones stands for "no descriptor".
  uint64_t desc = ~uint64_t{0};  // the TLS descriptor's offset in ".got.plt"
  // Uses the same bit 0 mark as `got`, so it reads 0x19 after the first use.
  int64_t ldm = 0x18;            // the local-dynamic slot
  // Moves the variables away from the thread pointer: the 8 bytes in front of the block are
  // rounded up to its alignment. A variable at 0x14 is at 0x14 + 8 with alignment 8 (log2 of 3),
  // and at 0x14 + 16 with alignment 16.
  unsigned tls_align_log2 = 3;
  unsigned output_kind = 0;
  unsigned target2 = R_ARM_REL32;
  // Selects the architecture attributes of the output, which decide whether a deleted Thumb call
  // becomes one 32-bit NOP or two 16-bit ones.
  bool thumb2 = true;
};

// One input section, the GOT, ".got.plt" and the TLS block of a static link, and the
// symbol (global or local index 1) that a relocation refers to.
class Link {
 public:
  // Wires the sections, the link table, the symbol entry and the local arrays together. Many of
  // these hold raw pointers to members of this object, so the byte vectors must keep their size
  // and the object must stay where it was built.
  explicit Link(const LinkSetup &s)
      : setup_(s),
        input_(armtest::arm_file()),
        text_bytes_(kSize + kGuard, 0xa5),
        got_bytes_(kSize + kGuard, 0xa5) {
    text_out_.name = ".text";
    text_out_.virtual_address = kTextAddress;
    text_.name = ".text";
    text_.size = kSize;
    text_.flags = TOV_SF_OCCUPIES_MEMORY;
    text_.destination_section = &text_out_;
    text_.offset_in_destination = kTextOffset;
    text_.owner = input_.get();
    // The GOT proper starts as zeros while its guard keeps 0xa5. A row can then tell an entry that
    // was left alone (0) from one that was filled.
    std::fill(got_bytes_.begin(), got_bytes_.begin() + kSize, 0);
    got_out_.name = ".got";
    got_out_.virtual_address = kGotSection;
    got_.name = ".got";
    got_.size = kSize;
    got_.contents = got_bytes_.data();
    got_.destination_section = &got_out_;
    got_.offset_in_destination = kGotOffset;
    // The address is split between the output section and a non-zero offset inside it, so a
    // computation that forgets either part misses kGotPlt.
    got_plt_out_.virtual_address = kGotPlt - 0x10;
    got_plt_.destination_section = &got_plt_out_;
    got_plt_.offset_in_destination = 0x10;
    tls_.name = ".tdata";
    tls_.virtual_address = kTlsBase;
    tls_.align_log2 = s.tls_align_log2;

    // Attribute values 10 and 3 are ARMv7 and ARMv5T. Tag 9 on the next line is the Thumb
    // instruction set in use: 2 for Thumb-2, 1 for 16-bit Thumb.
    tov_elf_add_attribute_int(link_.output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch, s.thumb2 ? 10 : 3);
    tov_elf_add_attribute_int(link_.output, ELF_ATTR_VENDOR_PROC, 9, s.thumb2 ? 2 : 1);
    elf32_arm_link_table *table = link_.table();
    table->elf.got_section = &got_;
    table->elf.got_plt_section = &got_plt_;
    table->elf.tls_section = &tls_;
    table->got_plt_jump_table_size = kJumpTable;
    table->tls_ldm_got = s.ldm;
    table->target2_reloc = s.target2;
    link_.info.output_kind = s.output_kind;

    // The entry is filled in even when the row wants a local symbol; apply() decides whether the
    // routine gets to see it.
    entry_.elf.root.type = s.undefined_weak ? TOV_LINK_SYM_WEAK_UNDEFINED : TOV_LINK_SYM_DEFINED;
    entry_.elf.plt_ref = -1;
    entry_.elf.dynsym_index = -1;
    entry_.elf.got_ref = s.got;
    entry_.tls_kinds = s.kinds;
    entry_.tls_desc_got_offset = s.desc;

    elf32_arm_file_data *data = armtest::arm_data(input_.get());
    // Four locals, of which index 1 alone has an entry. The range 0..3 in the message about a bad
    // index comes from this count.
    local_got_.assign(4, -1);
    local_kinds_.assign(4, 0);
    local_desc_.assign(4, ~uint64_t{0});
    local_got_[1] = s.got;
    local_kinds_[1] = s.kinds;
    local_desc_[1] = s.desc;
    // The file data borrows the vectors of this object; the destructor has to take the pointers
    // back.
    data->elf.local_got_refcounts = local_got_.data();
    data->local_tls_kinds = local_kinds_.data();
    data->local_tls_desc_got = local_desc_.data();
    data->local_count = 4;
  }
  // Detaches the borrowed arrays before the members go. The vectors are declared after input_ and
  // so are destroyed first, which would leave the file with dangling pointers while it is being
  // closed.
  ~Link() {
    elf32_arm_file_data *data = armtest::arm_data(input_.get());
    data->elf.local_got_refcounts = nullptr;
    data->local_tls_kinds = nullptr;
    data->local_tls_desc_got = nullptr;
    data->local_count = 0;
  }
  // A copy would share pointers into the first object's buffers, so copying is ruled out.
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  // Applies one relocation to the section and returns its status. It can be called several times
  // on one Link: the marks in the GOT offsets carry over, which the tests of second uses depend
  // on.
  tov_reloc_status_type apply(unsigned type, Form form, uint64_t offset, int64_t addend, uint64_t S,
                              uint64_t symbol_index = 1) {
    link_.table()->use_rel = form == REL;
    // The symbol index sits above bit 8 and the type in the low byte: index 1 with type 104 gives
    // 0x168. A REL entry gets the addend 0, because its real addend is in the section's bytes.
    Elf_Internal_Rela rel{offset, (symbol_index << 8) | type, form == RELA ? addend : 0};
    elf32_arm_reloc_symbol symbol;
    // An undefined weak symbol has the value 0 and lies in the undefined section, whatever S the
    // caller passes.
    symbol.value = setup_.undefined_weak ? 0 : S;
    symbol.section = setup_.undefined_weak ? &tov_und_section : &text_;
    symbol.name = "var";
    symbol.type = 6;  // STT_TLS or an object; the routine does not ask
    symbol.branch_type = setup_.thumb ? TARGET_STATE_THUMB : TARGET_STATE_ARM;
    // With a null entry the symbol counts as local, and the routine finds its GOT offset, kinds
    // and descriptor through the symbol index in the file's arrays.
    symbol.entry = setup_.global ? &entry_.elf : nullptr;
    bool unresolved = true;
    char *message = nullptr;
    return elf32_arm_final_link_relocate(elf32_arm_howto_of_type(type), input_.get(), link_.output,
                                         &text_, std::span<tov_byte>(text_bytes_.data(), kSize),
                                         &rel, symbol, &link_.info, &unresolved, &message);
  }

  // These accessors are little-endian and go byte by byte, so they also work at places that are
  // not word aligned.
  uint32_t get16(uint64_t at) const { return text_bytes_[at] | (text_bytes_[at + 1] << 8); }
  uint32_t get32(uint64_t at) const { return get16(at) | (get16(at + 2) << 16); }
  void put16(uint64_t at, uint32_t v) {
    text_bytes_[at] = static_cast<tov_byte>(v);
    text_bytes_[at + 1] = static_cast<tov_byte>(v >> 8);
  }
  void put32(uint64_t at, uint32_t v) {
    put16(at, v & 0xffff);
    put16(at + 2, v >> 16);
  }
  uint32_t got32(uint64_t at) const {
    return got_bytes_[at] | (got_bytes_[at + 1] << 8) | (got_bytes_[at + 2] << 16) |
           (static_cast<uint32_t>(got_bytes_[at + 3]) << 24);
  }
  // Lets a test plant a marker in an entry that is already filled, to show that a later relocation
  // does not fill it again.
  void set_got32(uint64_t at, uint32_t v) {
    for (unsigned i = 0; i < 4; i++) got_bytes_[at + i] = static_cast<tov_byte>(v >> (8 * i));
  }
  // Returns the offset with its mark, so 9 means "entry at 8, filled".
  int64_t got_offset() const { return setup_.global ? entry_.elf.got_ref : local_got_[1]; }
  int64_t ldm() { return link_.table()->tls_ldm_got; }
  std::vector<tov_byte> &text() { return text_bytes_; }
  std::vector<tov_byte> &got() { return got_bytes_; }

 private:
  LinkSetup setup_;
  tovtest::FilePtr input_;
  armtest::LinkOutput link_;
  asection text_out_{}, text_{}, got_out_{}, got_{}, got_plt_out_{}, got_plt_{}, tls_{};
  elf32_arm_link_entry entry_{};
  std::vector<int64_t> local_got_;
  std::vector<unsigned char> local_kinds_;
  std::vector<uint64_t> local_desc_;
  std::vector<tov_byte> text_bytes_, got_bytes_;
};

// What a row expects: the field and the GOT words it leaves.
struct GotWord {
  // Counted from the start of the GOT, without kGotOffset.
  uint64_t offset;
  uint32_t value;
};

// One relocation applied once to a fresh Link. When the status is not OK the text must be
// unchanged, and `field` is ignored.
struct Row {
  const char *name;
  unsigned type;
  Form form;
  uint32_t in_place;  // the word at the place before (the addend of REL rows)
  int64_t addend;     // RELA rows
  uint64_t S;
  LinkSetup setup;
  tov_reloc_status_type status;
  // Wider than the field on purpose: a negative distance wraps here and is cut to 32 bits for the
  // comparison.
  uint64_t field;  // expected word at the place (when OK)
  std::vector<GotWord> got;
  // The default is -2 because -1 already means "no entry" in the offset arrays.
  int64_t got_offset_after = -2;  // the offset with its bit 0 (-2: not checked)
};

// The offset in the block is 0x14. That is the value expected in the second word of a
// general-dynamic pair and in an LDO32 field; thread-pointer offsets add the 8 or 16 bytes in
// front of the block.
constexpr uint64_t kVar = kTlsBase + 0x14;  // a thread-local variable
constexpr uint64_t kData = 0x08800040;      // a data object

// Takes its argument by value, so a set-up shared by several rows is not altered.
LinkSetup local(LinkSetup s) {
  s.global = false;
  return s;
}
LinkSetup with_kinds(unsigned char kinds, int64_t got = 0x8) {
  LinkSetup s;
  s.kinds = kinds;
  s.got = got;
  return s;
}

// Rows that need the same unusual set-up share one of the objects below; the others build theirs
// in place. Every row starts from its own Link, so the order of the rows does not matter.
std::vector<Row> rows() {
  LinkSetup thumb;
  thumb.thumb = true;
  LinkSetup pie;
  pie.output_kind = 1;
  LinkSetup shared;
  shared.output_kind = 3;
  LinkSetup target2_got;
  target2_got.target2 = R_ARM_GOT_PREL;
  LinkSetup initialised;
  // Offset 8 with the filled mark set. The row that uses it expects the word at 8 to remain 0,
  // although the field is computed as usual.
  initialised.got = 0x9;
  LinkSetup align16 = with_kinds(GOT_TLS_IE);
  align16.tls_align_log2 = 4;
  // The pair lies at 8 and 12 and the initial-exec word at 16, so a row of either kind must pick
  // its own word.
  const unsigned char gd_ie = GOT_TLS_GD | GOT_TLS_IE;
  // Worked rows: gotoff32_rel gives 0x08800040 + 4 - 0x0a000000 = 0xfe800044 in 32 bits.
  // gd32_global gives 0x0a000020 + 8 + 0x18 - 0x08000110 = 0x01ffff30; its pair is module 1 and
  // offset 0x14. Both gotdesc_global rows end at 0x01ffff20: ARM takes 8 from 0x10 and Thumb takes
  // 5 from 0xd, the extra 1 being the Thumb bit. gotdesc_local becomes local exec, so its field is
  // 0x1c and its GOT entry stays unfilled.
  return {
      {"gotoff32_rel", R_ARM_GOTOFF32, REL, 4, 0, kData, {}, OK, kData + 4 - kGotSection, {}},
      {"gotoff32_rela_thumb",
       R_ARM_GOTOFF32,
       RELA,
       0,
       2,
       kData,
       thumb,
       OK,
       kData + 1 + 2 - kGotSection,
       {}},
      {"gotpc_rel", R_ARM_GOTPC, REL, 8, 0, kData, {}, OK, kGotSection + 8 - kP, {}},
      {"gotpc_rela", R_ARM_GOTPC, RELA, 0, -4, kData, {}, OK, kGotSection - 4 - kP, {}},
      {"got32_global", R_ARM_GOT32, REL, 0, 0, kData, {}, OK, kGotOffset + 8, {{8, kData}}, 9},
      {"got32_global_thumb",
       R_ARM_GOT32,
       REL,
       0,
       0,
       kData,
       thumb,
       OK,
       kGotOffset + 8,
       {{8, kData | 1}},
       9},
      {"got32_local",
       R_ARM_GOT32,
       REL,
       0,
       0,
       kData,
       local({}),
       OK,
       kGotOffset + 8,
       {{8, kData}},
       9},
      {"got32_rela_addend",
       R_ARM_GOT32,
       RELA,
       0,
       12,
       kData,
       {},
       OK,
       kGotOffset + 8 + 12,
       {{8, kData}},
       9},
      {"got32_filled_once",
       R_ARM_GOT32,
       REL,
       0,
       0,
       kData,
       initialised,
       OK,
       kGotOffset + 8,
       {{8, 0}},
       9},
      {"got_prel",
       R_ARM_GOT_PREL,
       REL,
       0xfffffffc,
       0,
       kData,
       {},
       OK,
       kGotSection + kGotOffset + 8 - 4 - kP,
       {{8, kData}},
       9},
      {"target2_got_rel",
       R_ARM_TARGET2,
       REL,
       0,
       0,
       kData,
       target2_got,
       OK,
       kGotSection + kGotOffset + 8 - kP,
       {{8, kData}},
       9},
      {"got32_pie_refused", R_ARM_GOT32, REL, 0, 0, kData, pie, REFUSED, 0, {{8, 0}}, 8},
      {"gd32_global",
       R_ARM_TLS_GD32,
       REL,
       0x18,
       0,
       kVar,
       with_kinds(GOT_TLS_GD),
       OK,
       kGot + 8 + 0x18 - kP,
       {{8, 1}, {12, 0x14}},
       9},
      {"gd32_local_with_ie",
       R_ARM_TLS_GD32,
       REL,
       0x18,
       0,
       kVar,
       local(with_kinds(gd_ie)),
       OK,
       kGot + 8 + 0x18 - kP,
       {{8, 1}, {12, 0x14}, {16, 0x14 + 8}},
       9},
      {"ie32_after_gd_pair",
       R_ARM_TLS_IE32,
       REL,
       0x10,
       0,
       kVar,
       with_kinds(gd_ie),
       OK,
       kGot + 16 + 0x10 - kP,
       {{8, 1}, {12, 0x14}, {16, 0x14 + 8}},
       9},
      {"ie32_global",
       R_ARM_TLS_IE32,
       RELA,
       0,
       4,
       kVar,
       with_kinds(GOT_TLS_IE),
       OK,
       kGot + 8 + 4 - kP,
       {{8, 0x14 + 8}},
       9},
      {"ie32_start_of_block",
       R_ARM_TLS_IE32,
       REL,
       0,
       0,
       kTlsBase,
       with_kinds(GOT_TLS_IE),
       OK,
       kGot + 8 - kP,
       {{8, 8}},
       9},
      {"ie32_block_aligned_16",
       R_ARM_TLS_IE32,
       REL,
       0,
       0,
       kVar,
       align16,
       OK,
       kGot + 8 - kP,
       {{8, 0x14 + 16}},
       9},
      {"gd32_shared_refused",
       R_ARM_TLS_GD32,
       REL,
       0,
       0,
       kVar,
       [] {
         // This row needs two changes to the defaults. The refusal has to come before the entry is
         // filled, which is why both words are still 0 and the offset still 8.
         LinkSetup s = with_kinds(GOT_TLS_GD);
         s.output_kind = 3;
         return s;
       }(),
       REFUSED,
       0,
       {{8, 0}, {12, 0}},
       8},
      {"ie32_without_its_entry",
       R_ARM_TLS_IE32,
       REL,
       0,
       0,
       kVar,
       with_kinds(GOT_TLS_GD),
       REFUSED,
       0,
       {{8, 0}, {12, 0}},
       8},
      {"ldm32", R_ARM_TLS_LDM32, REL, 0x20, 0, kVar, {}, OK, kGot + 0x18 + 0x20 - kP, {{0x18, 1}}},
      {"ldo32", R_ARM_TLS_LDO32, REL, 0x4, 0, kVar, {}, OK, 0x14 + 4, {}},
      {"le32", R_ARM_TLS_LE32, REL, 0x4, 0, kVar, {}, OK, 0x14 + 8 + 4, {}},
      {"le32_rela_aligned_16", R_ARM_TLS_LE32, RELA, 0, 0, kVar, align16, OK, 0x14 + 16, {}},
      {"le32_shared_refused", R_ARM_TLS_LE32, REL, 0x4, 0, kVar, shared, REFUSED, 0, {}},
      // Relaxed descriptors: the word names the instruction 0x10 (ARM) or 0xc (Thumb,
      // odd) bytes back; initial exec keeps the distance less the PC bias.
      {"gotdesc_global_arm",
       R_ARM_TLS_GOTDESC,
       REL,
       0x10,
       0,
       kVar,
       with_kinds(GOT_TLS_IE | GOT_TLS_GDESC),
       OK,
       0x10 - 8 + kGot + 8 - kP,
       {{8, 0x14 + 8}},
       9},
      {"gotdesc_global_thumb",
       R_ARM_TLS_GOTDESC,
       REL,
       0xd,
       0,
       kVar,
       with_kinds(GOT_TLS_IE | GOT_TLS_GDESC),
       OK,
       0xd - 5 + kGot + 8 - kP,
       {{8, 0x14 + 8}},
       9},
      {"gotdesc_local",
       R_ARM_TLS_GOTDESC,
       REL,
       0x10,
       0,
       kVar,
       local(with_kinds(GOT_TLS_GDESC)),
       OK,
       0x14 + 8,
       {{8, 0}},
       8},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of its bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class GotTlsRelocation : public testing::TestWithParam<Row> {};

// Checks the status, the field, the GOT words, the filled mark and both guards of one row.
TEST_P(GotTlsRelocation, Field) {
  const Row &row = GetParam();
  armtest::Messages messages;
  Link link(row.setup);
  link.put32(kPlace, row.in_place);
  // Taken after the in-place word was written, so the comparison for a refused row covers that
  // word as well.
  const std::vector<tov_byte> before = link.text();
  EXPECT_EQ(link.apply(row.type, row.form, kPlace, row.addend, row.S), row.status);
  if (row.status == OK)
    EXPECT_EQ(link.get32(kPlace), static_cast<uint32_t>(row.field));
  else
    EXPECT_EQ(link.text(), before);
  // Checked for refused rows too: there the listed words must still be 0.
  for (const GotWord &w : row.got)
    EXPECT_EQ(link.got32(w.offset), w.value) << "GOT word at " << w.offset;
  if (row.got_offset_after != -2) EXPECT_EQ(link.got_offset(), row.got_offset_after);
  // Both buffers have the same size and guard, so one loop serves for the two.
  for (uint64_t i = kSize; i < kSize + kGuard; i++) {
    EXPECT_EQ(link.text()[i], 0xa5);
    EXPECT_EQ(link.got()[i], 0xa5);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, GotTlsRelocation, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) {
                           // The name becomes part of the test's name, so it has to be unique and
                           // made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// Output kind 3 is a shared object, where the distance from the thread pointer is not known at
// link time. The message has to name the section, the offset in it and the relocation.
TEST(Elf32ArmRelocateGot, LocalExecInASharedObjectIsReported) {
  LinkSetup s;
  s.output_kind = 3;
  armtest::Messages messages;
  Link link(s);
  link.put32(kPlace, 0);
  EXPECT_EQ(link.apply(R_ARM_TLS_LE32, REL, kPlace, 0, kVar), REFUSED);
  EXPECT_NE(messages.str().find("(.text+0x10): R_ARM_TLS_LE32 relocation not permitted in shared "
                                "object"),
            std::string::npos)
      << messages.str();
}

TEST(Elf32ArmRelocateGot, LocalIndexPastTheLocalsIsReported) {
  armtest::Messages messages;
  Link link(local(with_kinds(GOT_TLS_IE)));
  link.put32(kPlace, 0);
  const std::vector<tov_byte> got = link.got();
  // Index 9 is past the four locals set up by Link. It must be caught before the arrays are
  // indexed, and neither the GOT nor the field may change.
  EXPECT_EQ(link.apply(R_ARM_TLS_IE32, REL, kPlace, 0, kVar, 9), REFUSED);
  EXPECT_NE(messages.str().find("expected symbol index in range 0..3 but found local symbol with "
                                "index 9"),
            std::string::npos)
      << messages.str();
  EXPECT_EQ(link.got(), got);
  EXPECT_EQ(link.get32(kPlace), 0u);
}

// An undefined weak symbol keeps its descriptor call, which needs the TLS trampoline of
// a dynamic link.
TEST(Elf32ArmRelocateGot, DescriptorCallOfAnUndefinedWeakSymbolIsRefused) {
  // The offset 0x9 marks the entry as filled, so the refusal concerns the instruction and not the
  // GOT.
  LinkSetup s = with_kinds(GOT_TLS_GDESC, 0x9);
  s.undefined_weak = true;
  for (unsigned type : {R_ARM_TLS_CALL, R_ARM_THM_TLS_CALL, R_ARM_TLS_DESCSEQ}) {
    // A fresh Link for each type keeps a change made by one from hiding in the next.
    Link link(s);
    link.put32(kPlace, 0xe08f0000);
    EXPECT_EQ(link.apply(type, REL, kPlace, 0, 0), REFUSED) << type;
    EXPECT_EQ(link.get32(kPlace), 0xe08f0000u);
  }
}

TEST(Elf32ArmRelocateGot, SecondUseFindsTheEntryFilled) {
  Link link({});
  link.put32(kPlace, 0);
  link.put32(kPlace + 4, 0);
  ASSERT_EQ(link.apply(R_ARM_GOT32, REL, kPlace, 0, kData), OK);
  EXPECT_EQ(link.got_offset(), 9);
  link.set_got32(8, 0x5a5a5a5a);  // a second fill would overwrite this
  // The second use passes another symbol value. If the entry were filled again it would read kData
  // + 0x100 instead of the marker.
  ASSERT_EQ(link.apply(R_ARM_GOT32, REL, kPlace + 4, 0, kData + 0x100), OK);
  EXPECT_EQ(link.got32(8), 0x5a5a5a5au);
  EXPECT_EQ(link.get32(kPlace + 4), kGotOffset + 8);
}

// The module word is shared by the whole link, so its mark is in the link table and not with a
// symbol. The first use writes 1; the planted 7 has to survive the second.
TEST(Elf32ArmRelocateGot, LocalDynamicSlotIsFilledOnce) {
  Link link({});
  link.put32(kPlace, 0);
  ASSERT_EQ(link.apply(R_ARM_TLS_LDM32, REL, kPlace, 0, kVar), OK);
  EXPECT_EQ(link.ldm(), 0x19);
  link.set_got32(0x18, 7);
  ASSERT_EQ(link.apply(R_ARM_TLS_LDM32, REL, kPlace, 0, kVar), OK);
  EXPECT_EQ(link.got32(0x18), 7u);
}

// A general-dynamic access and a relaxed descriptor of one symbol: the descriptor's load
// uses the initial-exec word behind the pair, never the module word.
TEST(Elf32ArmRelocateGot, RelaxedDescriptorBesideGeneralDynamic) {
  Link link(with_kinds(GOT_TLS_GD | GOT_TLS_IE));
  link.put32(kPlace, 0);
  link.put32(kPlace + 4, 0x10);
  // This first relocation fills all three words of the symbol and sets the mark, so the descriptor
  // that follows finds its initial-exec word ready.
  ASSERT_EQ(link.apply(R_ARM_TLS_GD32, REL, kPlace, 0, kVar), OK);
  ASSERT_EQ(link.apply(R_ARM_TLS_GOTDESC, REL, kPlace + 4, 0, kVar), OK);
  // The place is kP + 4 here: 0x10 - 8 + 0x0a000030 - 0x08000114 = 0x01ffff24. Using the word at 8
  // instead of 16 would give a result 8 lower.
  EXPECT_EQ(link.get32(kPlace + 4), static_cast<uint32_t>(0x10 - 8 + kGot + 16 - (kP + 4)));
  EXPECT_EQ(link.got32(8), 1u);
  EXPECT_EQ(link.got32(12), 0x14u);
  EXPECT_EQ(link.got32(16), 0x14u + 8);
}

// A descriptor that stays (an undefined weak symbol), its entry already filled: the word
// names the instruction that uses it, which decides the PC bias.
struct BackReference {
  const char *name;
  // The distance from the place back to the instruction, with bit 0 set for Thumb code: 0xd at the
  // place 0x10 means a Thumb instruction at 0x10 - 0xc = 4.
  uint32_t word;     // at the place
  uint64_t insn_at;  // where the instruction is put
  uint32_t insn;     // a 32-bit Thumb instruction has its first halfword in bits 16-31
  bool thumb32;
  // What is added to the distance between slot and place; the word itself is added as well. It
  // includes the removal of the Thumb bit.
  int64_t bias;
  tov_reloc_status_type status;
  const char *message;
};

TEST(Elf32ArmRelocateGot, DescriptorBackReference) {
  const BackReference cases[] = {
      {"arm_blx", 0x10, 0x0, 0xfa000000, false, -4, OK, ""},
      {"arm_bl", 0x8, 0x8, 0xeb000000, false, -4, OK, ""},
      {"arm_add", 0xc, 0x4, 0xe0800000, false, -8, OK, ""},
      {"thumb_add", 0x11, 0x0, 0x4478, false, -5, OK, ""},
      {"thumb_blx", 0xd, 0x4, 0xf000e800, true, -6, OK, ""},
      {"arm_sub", 0x10, 0x0, 0xe2400001, false, 0, REFUSED,
       "unexpected ARM instruction '0xe2400001' referenced by TLS_GOTDESC"},
      {"thumb_mov", 0x11, 0x0, 0x4608, false, 0, REFUSED,
       "unexpected Thumb instruction '0x4608' referenced by TLS_GOTDESC"},
  };
  for (const BackReference &c : cases) {
    SCOPED_TRACE(c.name);
    armtest::Messages messages;
    LinkSetup s = with_kinds(GOT_TLS_GDESC, 0x9);
    // The weak symbol keeps its descriptor, so the result refers to the slot in ".got.plt" and not
    // to an initial-exec word in the GOT.
    s.undefined_weak = true;
    s.desc = 0x8;
    Link link(s);
    // A 32-bit Thumb instruction is stored as two halfwords with the first at the lower address.
    // Writing it with put32 would swap them.
    if (c.thumb32) {
      link.put16(c.insn_at, c.insn >> 16);
      link.put16(c.insn_at + 2, c.insn & 0xffff);
    } else if (c.insn <= 0xffff) {
      link.put16(c.insn_at, c.insn);
    } else {
      link.put32(c.insn_at, c.insn);
    }
    link.put32(kPlace, c.word);
    EXPECT_EQ(link.apply(R_ARM_TLS_GOTDESC, REL, kPlace, 0, 0), c.status);
    if (c.status == OK) {
      // The slot less the instruction's PC: PC = instruction + 8 (ARM) or + 4 (Thumb).
      const uint64_t insn_address = kP - (c.word & ~1u);
      // For arm_add: the instruction is at 0x08000110 - 0xc = 0x08000104 and its PC reads
      // 0x0800010c, so the field is 0x0b000020 - 0x0800010c = 0x02ffff14.
      const uint64_t pc = insn_address + (c.word & 1 ? 4 : 8);
      const uint64_t slot = kGotPlt + 8 + kJumpTable;
      // This second derivation holds for the ADD forms, which use the PC. The call forms come out
      // relative to the return address instead: the instruction + 4 for ARM, and + 5 for Thumb,
      // where bit 0 of that address is set.
      if (c.bias == -8 || c.bias == -5)
        EXPECT_EQ(link.get32(kPlace), static_cast<uint32_t>(slot - pc));
      EXPECT_EQ(link.get32(kPlace), static_cast<uint32_t>(c.bias + slot - kP + c.word));
    } else {
      // An instruction that is not recognised leaves the word as it was, and the message quotes
      // the instruction.
      EXPECT_EQ(link.get32(kPlace), c.word);
      EXPECT_NE(messages.str().find(c.message), std::string::npos) << messages.str();
    }
  }
}

// ---------------------------------------------------------------------------------------
// Rewritten descriptor sequences

struct Rewrite {
  // One instruction of a descriptor sequence before its rewrite, and a check that decodes what
  // replaced it.
  const char *name;
  unsigned type;
  bool global;  // initial exec; local symbols become local exec
  bool thumb2;
  uint32_t before;  // Thumb pairs: first halfword in bits 16-31; halfwords alone
  // The value 5 is not a size: it tells a Thumb pair, written as two halfwords, from a 4-byte ARM
  // word.
  unsigned width;   // 2, 4 (ARM word) or 5 (Thumb pair)
  tov_reloc_status_type status;
  // Called for refused rows as well, where it confirms that the instruction is unchanged.
  std::function<void(uint32_t)> check;
};

// Small decoders of the instructions the rewrites produce.
struct ArmLoad {
  bool is_load;
  unsigned rt, rn;
  bool register_offset;
  unsigned rm;
  uint32_t imm;
};
// Accepts one shape of load: condition AL, word sized, offset added, no write-back. For a register
// offset `imm` still holds the low 12 bits, so read `rm` there.
ArmLoad arm_load(uint32_t w) {
  ArmLoad l{};
  l.is_load = (w >> 28) == 0xe && ((w >> 26) & 3) == 1 && ((w >> 20) & 1) && ((w >> 22) & 1) == 0 &&
              ((w >> 24) & 1) && ((w >> 23) & 1) && ((w >> 21) & 1) == 0;
  l.register_offset = (w >> 25) & 1;
  l.rt = (w >> 12) & 0xf;
  l.rn = (w >> 16) & 0xf;
  l.rm = w & 0xf;
  l.imm = w & 0xfff;
  if (l.register_offset && (w & 0xff0) != 0) l.is_load = false;  // no shift
  return l;
}
// MOV rd, rm (register, no shift); nop when rd == rm == r0.
bool arm_mov(uint32_t w, unsigned *rd, unsigned *rm) {
  // The mask leaves out the register fields and requires a zero shift. 0xe1a00000 itself is MOV
  // r0, r0, which serves as a NOP on cores without the hint instruction.
  if ((w & 0xfff00ff0) != 0xe1a00000) return false;
  *rd = (w >> 12) & 0xf;
  *rm = w & 0xf;
  return true;
}

auto arm_is_mov(unsigned rd, unsigned rm) {
  return [=](uint32_t w) {
    // 99 is no register number, so an output that was not set cannot pass by chance.
    unsigned d = 99, m = 99;
    ASSERT_TRUE(arm_mov(w, &d, &m)) << std::hex << w;
    EXPECT_EQ(d, rd);
    EXPECT_EQ(m, rm);
  };
}
// The last argument is compared with the offset register or with the immediate, depending on
// register_offset.
auto arm_is_load(unsigned rt, unsigned rn, bool register_offset, unsigned rm_or_imm) {
  return [=](uint32_t w) {
    const ArmLoad l = arm_load(w);
    ASSERT_TRUE(l.is_load) << std::hex << w;
    EXPECT_EQ(l.rt, rt);
    EXPECT_EQ(l.rn, rn);
    EXPECT_EQ(l.register_offset, register_offset);
    EXPECT_EQ(register_offset ? l.rm : l.imm, rm_or_imm);
  };
}
auto same(uint32_t expected) {
  return [=](uint32_t w) { EXPECT_EQ(w, expected) << std::hex << w; };
}
// Thumb: ADD rdn, pc (T2 of ADD register with rm = pc).
auto thumb_add_pc(unsigned rdn) {
  return [=](uint32_t h) {
    // The mask keeps the opcode and the source register, which must be 15, and skips the
    // destination. That is split: bits 0-2 hold its low part and bit 7 its top bit, which the next
    // line moves to bit 3.
    ASSERT_EQ(h & 0xff78, 0x4478u) << std::hex << h;
    EXPECT_EQ((h & 7) | ((h >> 4) & 8), rdn);
  };
}
// Thumb: LDR rt, [rn, #imm5*4].
auto thumb_ldr(unsigned rt, unsigned rn, unsigned offset) {
  return [=](uint32_t h) {
    ASSERT_EQ(h & 0xf800, 0x6800u) << std::hex << h;
    EXPECT_EQ(h & 7, rt);
    EXPECT_EQ((h >> 3) & 7, rn);
    // The field counts words: 0x6841 holds 1 there and so loads from rn + 4.
    EXPECT_EQ(((h >> 6) & 0x1f) * 4, offset);
  };
}
// Thumb: MOV rd, rm (high registers form).
auto thumb_mov(unsigned rd, unsigned rm) {
  // Here too the top bit of rd sits apart, in bit 7. 0x46c0 decodes as MOV r8, r8, the NOP of
  // 16-bit Thumb code.
  return [=](uint32_t h) {
    ASSERT_EQ(h & 0xff00, 0x4600u) << std::hex << h;
    EXPECT_EQ((h & 7) | ((h >> 4) & 8), rd);
    EXPECT_EQ((h >> 3) & 0xf, rm);
  };
}
// Hands each halfword to a check of its own, for a 32-bit call that is replaced by two 16-bit
// instructions.
auto thumb_pair(std::function<void(uint32_t)> first, std::function<void(uint32_t)> second) {
  return [=](uint32_t pair) {
    first(pair >> 16);
    second(pair & 0xffff);
  };
}

TEST(Elf32ArmRelocateGot, DescriptorSequencesRewritten) {
  // For initial exec the call turns into a load of the thread-pointer offset: LDR r0, [pc, r0] in
  // ARM code, ADD r0, pc and LDR r0, [r0] in Thumb. In the longer sequence the load of r1 drops
  // its offset 4 and BLX r1 becomes MOV r0, r1. For local exec r0 already holds the offset, so the
  // instructions become NOPs, except that ARM's ADD r2, pc, r3 becomes MOV r2, r3.
  const Rewrite cases[] = {
      {"call_ie", R_ARM_TLS_CALL, true, true, 0xebfffffe, 4, OK, arm_is_load(0, 15, true, 0)},
      {"call_le", R_ARM_TLS_CALL, false, true, 0xebfffffe, 4, OK, arm_is_mov(0, 0)},
      {"add_ie", R_ARM_TLS_DESCSEQ, true, true, 0xe08f2003, 4, OK, same(0xe08f2003)},
      {"add_le", R_ARM_TLS_DESCSEQ, false, true, 0xe08f2003, 4, OK, arm_is_mov(2, 3)},
      {"load_ie", R_ARM_TLS_DESCSEQ, true, true, 0xe5901004, 4, OK, arm_is_load(1, 0, false, 0)},
      {"load_le", R_ARM_TLS_DESCSEQ, false, true, 0xe5901004, 4, OK, arm_is_mov(0, 0)},
      {"blx_ie", R_ARM_TLS_DESCSEQ, true, true, 0xe12fff31, 4, OK, arm_is_mov(0, 1)},
      {"blx_le", R_ARM_TLS_DESCSEQ, false, true, 0xe12fff31, 4, OK, arm_is_mov(0, 0)},
      {"arm_other", R_ARM_TLS_DESCSEQ, true, true, 0xe3a00000, 4, REFUSED, same(0xe3a00000)},
      {"thumb_call_ie", R_ARM_THM_TLS_CALL, true, true, 0xf000f800, 5, OK,
       thumb_pair(thumb_add_pc(0), thumb_ldr(0, 0, 0))},
      {"thumb_call_le_thumb2", R_ARM_THM_TLS_CALL, false, true, 0xf000f800, 5, OK,
       same(0xf3af8000)},
      {"thumb_call_le_thumb1", R_ARM_THM_TLS_CALL, false, false, 0xf000f800, 5, OK,
       same(0xbf00bf00)},
      {"thumb_add_ie", R_ARM_THM_TLS_DESCSEQ, true, true, 0x4478, 2, OK, thumb_add_pc(0)},
      {"thumb_add_le", R_ARM_THM_TLS_DESCSEQ, false, true, 0x4478, 2, OK, thumb_mov(8, 8)},
      {"thumb_load_ie", R_ARM_THM_TLS_DESCSEQ, true, true, 0x6841, 2, OK, thumb_ldr(1, 0, 0)},
      {"thumb_load_le", R_ARM_THM_TLS_DESCSEQ, false, true, 0x6841, 2, OK, thumb_mov(8, 8)},
      {"thumb_blx_ie", R_ARM_THM_TLS_DESCSEQ, true, true, 0x4788, 2, OK, thumb_mov(0, 1)},
      {"thumb_blx_le", R_ARM_THM_TLS_DESCSEQ, false, true, 0x4788, 2, OK, thumb_mov(8, 8)},
      {"thumb_other", R_ARM_THM_TLS_DESCSEQ, true, true, 0x2000, 2, REFUSED, same(0x2000)},
  };
  for (const Rewrite &c : cases) {
    SCOPED_TRACE(c.name);
    armtest::Messages messages;
    LinkSetup s = with_kinds(GOT_TLS_IE);
    // A global symbol keeps its GOT entry and goes to initial exec; a local one is resolved fully
    // to local exec.
    s.global = c.global;
    s.thumb2 = c.thumb2;
    Link link(s);
    if (c.width == 2) link.put16(kPlace, c.before);
    if (c.width == 4) link.put32(kPlace, c.before);
    if (c.width == 5) {
      link.put16(kPlace, c.before >> 16);
      link.put16(kPlace + 2, c.before & 0xffff);
    }
    const std::vector<tov_byte> got_before = link.got();
    EXPECT_EQ(link.apply(c.type, REL, kPlace, 0, kVar), c.status);
    // Read back in the form in which it was written, so a pair has its first halfword on top
    // again.
    const uint32_t after = c.width == 2   ? link.get16(kPlace)
                           : c.width == 4 ? link.get32(kPlace)
                                          : (link.get16(kPlace) << 16) | link.get16(kPlace + 2);
    c.check(after);
    // A 16-bit rewrite must not spill into the halfword behind it, which still has the fill
    // pattern.
    if (c.width == 2) EXPECT_EQ(link.get16(kPlace + 2), 0xa5a5u);  // the next halfword
    EXPECT_EQ(link.got(), got_before);  // the GOT entry is the load's, filled by its word
    if (c.status != OK)
      EXPECT_NE(messages.str().find("in TLS trampoline"), std::string::npos) << messages.str();
  }
}

// ---------------------------------------------------------------------------------------
// Damaged offsets: nothing read or written outside the section or the GOT

struct Damaged {
  const char *name;
  unsigned type;
  uint64_t offset;
  LinkSetup setup;
  uint32_t word;  // put at kPlace when the case relies on it
};

// Each case breaks one bound: the field against the section, the instruction a descriptor word
// refers to against the section, or a slot against the GOT.
TEST(Elf32ArmRelocateGot, DamagedOffsetsAreOutOfRange) {
  LinkSetup weak_desc = with_kinds(GOT_TLS_GDESC, 0x9);
  weak_desc.undefined_weak = true;
  weak_desc.desc = 0;
  // The far offset is 2 below the wrap of 64 bits, so offset + 4 would come out as 2 and pass a
  // careless comparison. The back references start from place 0x10: 0x40 leads to -0x30, and -0x30
  // to 0x40, the section's end. -0x2e + 1 is a Thumb reference to 0x3e, where one halfword is
  // left. In the GOT, an entry at 0x3e needs bytes up to 0x42, and the pair at 0x38 puts its
  // initial-exec word at 0x40.
  const Damaged cases[] = {
      {"thumb_descseq_past_end", R_ARM_THM_TLS_DESCSEQ, kSize - 1, {}, 0},
      {"thumb_call_past_end", R_ARM_THM_TLS_CALL, kSize - 2, {}, 0},
      {"call_past_end", R_ARM_TLS_CALL, kSize - 3, {}, 0},
      {"descseq_past_end", R_ARM_TLS_DESCSEQ, kSize - 2, {}, 0},
      {"gotdesc_past_end", R_ARM_TLS_GOTDESC, kSize - 2, with_kinds(GOT_TLS_IE), 0},
      {"gotdesc_far_offset", R_ARM_TLS_GOTDESC, ~uint64_t{0} - 1, with_kinds(GOT_TLS_IE), 0},
      {"gd32_past_end", R_ARM_TLS_GD32, kSize - 3, with_kinds(GOT_TLS_GD), 0},
      {"back_reference_before_start", R_ARM_TLS_GOTDESC, kPlace, weak_desc, 0x40},
      {"back_reference_past_end", R_ARM_TLS_GOTDESC, kPlace, weak_desc,
       static_cast<uint32_t>(-0x30)},
      {"back_reference_thumb_pair_cut", R_ARM_TLS_GOTDESC, kPlace, weak_desc,
       static_cast<uint32_t>(-0x2e + 1)},
      {"back_reference_most_negative", R_ARM_TLS_GOTDESC, kPlace, weak_desc, 0x80000000},
      {"got_entry_past_got", R_ARM_GOT32, kPlace, with_kinds(GOT_NORMAL, 0x3e), 0},
      {"tls_pair_past_got", R_ARM_TLS_IE32, kPlace, with_kinds(GOT_TLS_GD | GOT_TLS_IE, 0x38), 0},
      {"ldm_slot_past_got", R_ARM_TLS_LDM32, kPlace,
       [] {
         // The slot would begin exactly at the end of the GOT.
         LinkSetup s;
         s.ldm = 0x40;
         return s;
       }(),
       0},
  };
  for (const Damaged &c : cases) {
    SCOPED_TRACE(c.name);
    Link link(c.setup);
    link.put32(kPlace, c.word);
    // Needed by the cut pair: the halfword at 0x3e announces a second one at 0x40, which is
    // outside the section.
    link.put16(kSize - 2, 0xf000);  // the first half of a 32-bit Thumb instruction
    const std::vector<tov_byte> text = link.text();
    const std::vector<tov_byte> got = link.got();
    // Besides the status, the whole text and the whole GOT, guards included, are compared with
    // copies taken before the call.
    EXPECT_EQ(link.apply(c.type, REL, c.offset, 0, kVar), OUT_OF_RANGE);
    EXPECT_EQ(link.text(), text);
    EXPECT_EQ(link.got(), got);
  }
}

}  // namespace
