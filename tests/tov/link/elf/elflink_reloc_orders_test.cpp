// Relocation link orders written into output relocation sections, and complex
// relocations stored into the bit fields their addends describe.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tests/tov/link/elf/reloc-test-vectors.h"

namespace {

// ---------------------------------------------------------------------------------------
// Complex relocations

uint64_t field(unsigned start, unsigned length, unsigned word, unsigned chunk, bool lsb0,
               bool is_signed = false, bool truncate = false) {
  // Bits 0-5 hold start, 6-11 length, 18-21 word size, 22-25 chunk size, and 27, 28 and 29 the
  // three flags. Nothing is masked, so an argument too wide for its place would spill into the
  // next one: start and length must stay below 64, word and chunk below 16. field(7, 8, 4, 4,
  // true) gives 0x9100207.
  return uint64_t{start} | uint64_t{length} << 6 | uint64_t{word} << 18 | uint64_t{chunk} << 22 |
         uint64_t{lsb0} << 27 | uint64_t{is_signed} << 28 | uint64_t{truncate} << 29;
}

// One row of the table below. The addend is not a number to add: it describes the bit field, and
// the value to store comes separately.
struct ComplexCase {
  const char *what;
  const char *vector;
  uint64_t addend;
  uint64_t offset;
  uint64_t value;
  // before must not be empty, since its first byte also picks the fill for the rest of the
  // section. after is compared with the 8-byte half of the section that holds the offset.
  std::vector<uint8_t> before, after;  // the first bytes of the 16-byte section
  tov_reloc_status_type status;
};

// With lsb0 set, start is the number of the field's top bit counted from the least significant
// one, so start 7 with length 8 covers bits 7 to 0. Without it, start counts down from the most
// significant bit, so start 0 with length 8 covers bits 31 to 24 of a 4-byte word. An overflowing
// value still has its low bits stored, as the signed 128 case shows with its 0x80.
TEST(ComplexRelocs, FieldsLengthsShiftsAndBounds) {
  // Zeros show which bits a store sets; ones show which bits it clears. Clearing bits 19-12 of an
  // all-ones word leaves 0xfff00fff, which as two little-endian halves, the higher first, reads f0
  // ff ff 0f.
  const std::vector<uint8_t> zero(8, 0), ones(8, 0xff);
  const ComplexCase cases[] = {
      {"low byte, lsb0",
       "elf32-littlearm",
       field(7, 8, 4, 4, true),
       0,
       0xab,
       zero,
       {0xab, 0, 0, 0, 0, 0, 0, 0},
       TOV_RELOC_STATUS_OK},
      {"top byte counted from the top",
       "elf32-littlearm",
       field(0, 8, 4, 4, false),
       0,
       0xab,
       zero,
       {0, 0, 0, 0xab, 0, 0, 0, 0},
       TOV_RELOC_STATUS_OK},
      {"big-endian word",
       "elf32-bigarm",
       field(7, 8, 4, 4, true),
       0,
       0x12,
       zero,
       {0, 0, 0, 0x12, 0, 0, 0, 0},
       TOV_RELOC_STATUS_OK},
      // The half at the lower address is the more significant one.
      {"two halves",
       "elf32-littlearm",
       field(31, 32, 4, 2, true),
       0,
       0xdeadbeef,
       {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0},
       {0xad, 0xde, 0xef, 0xbe, 0, 0, 0, 0},
       TOV_RELOC_STATUS_OK},
      {"two halves keep the other bits",
       "elf32-littlearm",
       field(19, 8, 4, 2, true),
       0,
       0,
       {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0},
       {0xf0, 0xff, 0xff, 0x0f, 0, 0, 0, 0},
       TOV_RELOC_STATUS_OK},
      {"bits kept around the field",
       "elf32-littlearm",
       field(11, 4, 4, 4, true),
       0,
       0,
       ones,
       {0xff, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       TOV_RELOC_STATUS_OK},
      {"byte chunks",
       "elf32-littlearm",
       field(15, 16, 2, 1, true),
       2,
       0x1234,
       zero,
       {0, 0, 0x12, 0x34, 0, 0, 0, 0},
       TOV_RELOC_STATUS_OK},
      {"one 8-byte chunk",
       "elf32-littlearm",
       field(62, 63, 8, 8, true),
       0,
       0x0102030405060708,
       zero,
       {8, 7, 6, 5, 4, 3, 2, 1},
       TOV_RELOC_STATUS_OK},
      {"8-byte word of 4-byte chunks",
       "elf32-littlearm",
       field(63, 8, 8, 4, true),
       0,
       0x5a,
       zero,
       {0, 0, 0, 0x5a, 0, 0, 0, 0},
       TOV_RELOC_STATUS_OK},
      {"unsigned overflow", "elf32-littlearm", field(7, 8, 4, 4, true), 0, 0x100, zero, zero,
       TOV_RELOC_STATUS_OVERFLOW},
      {"truncated",
       "elf32-littlearm",
       field(7, 8, 4, 4, true, false, true),
       0,
       0x1ff,
       zero,
       {0xff, 0, 0, 0, 0, 0, 0, 0},
       TOV_RELOC_STATUS_OK},
      {"signed -1 fits",
       "elf32-littlearm",
       field(7, 8, 4, 4, true, true),
       0,
       ~uint64_t{0},
       zero,
       {0xff, 0, 0, 0, 0, 0, 0, 0},
       TOV_RELOC_STATUS_OK},
      {"signed 128 overflows",
       "elf32-littlearm",
       field(7, 8, 4, 4, true, true),
       0,
       0x80,
       zero,
       {0x80, 0, 0, 0, 0, 0, 0, 0},
       TOV_RELOC_STATUS_OVERFLOW},
      {"word at the end",
       "elf32-littlearm",
       field(7, 8, 4, 4, true),
       12,
       1,
       zero,
       {0, 0, 0, 0, 1, 0, 0, 0},
       TOV_RELOC_STATUS_OK},
      {"word past the end", "elf32-littlearm", field(7, 8, 4, 4, true), 13, 1, ones, ones,
       TOV_RELOC_STATUS_OUT_OF_RANGE},
      {"offset far past the end", "elf32-littlearm", field(7, 8, 4, 4, true), ~uint64_t{0} - 1, 1,
       ones, ones, TOV_RELOC_STATUS_OUT_OF_RANGE},
      {"length 0", "elf32-littlearm", field(7, 0, 4, 4, true), 0, 1, ones, ones,
       TOV_RELOC_STATUS_NOT_SUPPORTED},
      {"lsb0 field below bit 0", "elf32-littlearm", field(2, 8, 4, 4, true), 0, 1, ones, ones,
       TOV_RELOC_STATUS_NOT_SUPPORTED},
      {"field past the word's end", "elf32-littlearm", field(30, 8, 4, 4, false), 0, 1, ones, ones,
       TOV_RELOC_STATUS_NOT_SUPPORTED},
      {"lsb0 start past the word", "elf32-littlearm", field(40, 8, 4, 4, true), 0, 1, ones, ones,
       TOV_RELOC_STATUS_NOT_SUPPORTED},
      {"chunk of 3", "elf32-littlearm", field(7, 8, 3, 3, true), 0, 1, ones, ones,
       TOV_RELOC_STATUS_NOT_SUPPORTED},
      {"chunk 0", "elf32-littlearm", field(7, 8, 4, 0, true), 0, 1, ones, ones,
       TOV_RELOC_STATUS_NOT_SUPPORTED},
      {"word below the chunk", "elf32-littlearm", field(7, 8, 2, 4, true), 0, 1, ones, ones,
       TOV_RELOC_STATUS_NOT_SUPPORTED},
      {"word of 12", "elf32-littlearm", field(7, 8, 12, 4, true), 0, 1, ones, ones,
       TOV_RELOC_STATUS_NOT_SUPPORTED},
      {"word not whole chunks", "elf32-littlearm", field(7, 8, 6, 4, true), 0, 1, ones, ones,
       TOV_RELOC_STATUS_NOT_SUPPORTED},
      {"8-byte chunk in a 4-byte word", "elf32-littlearm", field(7, 8, 4, 8, true), 0, 1, ones,
       ones, TOV_RELOC_STATUS_NOT_SUPPORTED},
  };
  // A failed ASSERT leaves the whole test, so later rows are not run; a failed EXPECT goes on to
  // the next row.
  for (const ComplexCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a new output, whose vector decides the byte order within a chunk.
    ScratchOutput out(c.vector);
    ASSERT_NE(out.file, nullptr);
    asection *s = tov_add_section_with_flags(out.file, ".data", TOV_SF_FILE_DATA);
    ASSERT_NE(s, nullptr);
    // With 16 bytes, a 4-byte word at offset 12 ends exactly at the limit and one at 13 would need
    // a 17th byte. For the offset 2^64 - 2, adding 4 wraps round to 2, so the row only passes if
    // the range check is not fooled by that sum.
    s->size = 16;
    // Fills the bytes that before does not cover. The rows with a bad offset rely on this: offset
    // 13 is checked in the upper half, which must still be all ones.
    std::vector<uint8_t> contents(16, c.before[0] == 0xff ? 0xff : 0);
    std::copy(c.before.begin(), c.before.end(), contents.begin());
    Elf_Internal_Rela rel{c.offset, 0, static_cast<int64_t>(c.addend)};
    // Cleared for each row, so that an error left by an earlier row cannot satisfy the check
    // below.
    tov_set_error(TOV_ERR_NONE);
    EXPECT_EQ(_tov_elf_apply_complex_reloc(out.file, s, contents.data(), &rel, c.value), c.status);
    if (c.status == TOV_RELOC_STATUS_NOT_SUPPORTED) EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
    // Offsets 8 to 15 look at the upper half of the section. The others, including the huge one
    // that lies outside it, look at the lower half.
    const size_t at = c.offset < 16 && c.offset >= 8 ? 8 : 0;
    EXPECT_EQ(std::vector<uint8_t>(contents.begin() + static_cast<long>(at),
                                   contents.begin() + static_cast<long>(at) + 8),
              c.after);
  }
}

TEST(ComplexRelocs, AddendFieldsDecode) {
  // The numbers differ from each other and is_signed differs from truncate, so a decoder that
  // mixes up two fields or flags is noticed.
  elf_complex_reloc_field f = elf_decode_complex_reloc_addend(field(33, 17, 8, 2, true, true));
  EXPECT_EQ(f.start, 33u);
  EXPECT_EQ(f.length, 17u);
  EXPECT_EQ(f.word_size, 8u);
  EXPECT_EQ(f.chunk_size, 2u);
  EXPECT_TRUE(f.lsb0);
  EXPECT_TRUE(f.is_signed);
  EXPECT_FALSE(f.truncate);
  // The operand length (bits 12-17) and bit 26 are not part of the field.
  f = elf_decode_complex_reloc_addend(uint64_t{0x3f} << 12 | uint64_t{1} << 26 | 1u << 29);
  // The ignored bits lie right beside fields that are read: bit 12 follows the length and bit 26
  // comes just before lsb0. A mask or shift that is off by one would make one of these nonzero.
  EXPECT_EQ(f.start, 0u);
  EXPECT_EQ(f.length, 0u);
  EXPECT_FALSE(f.lsb0);
  EXPECT_TRUE(f.truncate);
}

// ---------------------------------------------------------------------------------------
// Relocation link orders

// An output with ".text" (0x1000, section symbol 1) and ".data" (0x8000, symbol 3, 16
// bytes held in memory) whose four relocation slots are REL or RELA by the vector.
class RelocOrders {
 public:
  RelocOrders(const std::string &vector, unsigned kind)
      : client(test_double_little_target(), kind), out(vector) {
    // Without an output nothing is set up, and the destructor makes the same test before it
    // touches reloc_data. A test must check out.file before it uses the other members.
    if (!out.file) return;
    placeholder = client.info().output_file;
    client.info().output_file = out.file;
    // The table is copied so that the two replacements affect this link only. The link info then
    // points into this object, as do the headers below, so the object must stay where it was
    // built.
    callbacks = *client.info().callbacks;
    // The callbacks are plain function pointers, so the lambdas cannot capture this object and
    // record into the static list instead.
    callbacks.orphan_reloc_order = [](tov_link_info *, const char *name, tov *, asection *,
                                      tov_vma) { orphans().push_back(name); };
    callbacks.reloc_value_overflow = [](tov_link_info *, tov_link_hash_entry *, const char *name,
                                        const char *, tov_vma, tov *, asection *, tov_vma) {
      orphans().push_back(std::string("overflow ") + name);
    };
    client.info().callbacks = &callbacks;
    // The list outlives each object; without this a test would see the names recorded by the one
    // before it.
    orphans().clear();
    const flagword loaded = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA;
    text = tov_add_section_with_flags(out.file, ".text", loaded | TOV_SF_CODE);
    data = tov_add_section_with_flags(out.file, ".data", loaded | TOV_SF_DATA);
    in_text = tov_add_section_with_flags(out.file, ".text.in", loaded | TOV_SF_CODE);
    text->virtual_address = 0x1000;
    text->size = 0x100;
    text->format_index = 1;
    data->virtual_address = 0x8000;
    data->size = 16;
    data->format_index = 3;
    // Symbols are defined in this section, which lies at 0x20 inside ".text" and therefore at
    // address 0x1020.
    in_text->destination_section = text;
    in_text->offset_in_destination = 0x20;
    // ".data" collects its bytes in memory (no file position yet).
    Elf_Internal_Shdr &dh = elf_section_info_of(data)->header;
    dh.sh_offset = ~uint64_t{0};
    dh.sh_size = 16;
    dh.contents = data_bytes;
    out.file->writing_started = 1;

    // Only "elf32-little" is treated as RELA here; another vector name gets REL slots.
    bool rel = vector != "elf32-little";
    entry_size = rel ? out.layout()->rel_size : out.layout()->rela_size;
    header.sh_type = rel ? SHT_REL : SHT_RELA;
    header.sh_entsize = entry_size;
    // The size sets the capacity: room for four entries, after which a further order has to fail.
    header.sh_size = 4 * entry_size;
    header.contents = reloc_bytes;
    tov_elf_section_reloc_data &slot =
        rel ? elf_section_info_of(data)->rel : elf_section_info_of(data)->rela;
    slot.header = &header;
    // Runs parallel to the relocations: slot i belongs to relocation i.
    slot.symbol_entries = entries;
    reloc_data = &slot;
  }
  // Takes back the pointers to arrays and headers inside this object before out and client are
  // destroyed, so that neither finds them afterwards.
  ~RelocOrders() {
    if (!out.file) return;
    reloc_data->header = nullptr;
    reloc_data->symbol_entries = nullptr;
    elf_section_info_of(data)->header.contents = nullptr;
    // out is declared after client and so is destroyed first; the client must not be left pointing
    // at that output.
    client.info().output_file = placeholder;
  }

  static std::vector<std::string> &orphans() {
    static std::vector<std::string> names;
    return names;
  }
  // Sets the symbol's state directly, with no input file behind it. Defined and weak defined
  // symbols are placed at 0x10 in ".text.in"; other states get no section or value.
  elf_link_hash_entry *define(const char *name, tov_link_symbol_state type) {
    tov_link_hash_entry *h =
        tov_link_hash_lookup(client.info().link_table, name, true, true, false);
    h->type = type;
    if (type == TOV_LINK_SYM_DEFINED || type == TOV_LINK_SYM_WEAK_DEFINED) {
      h->def_section = in_text;
      h->def_value = 0x10;
    }
    return elf_entry(h);
  }
  // Builds one order for ".data" and hands it to the linker. offset is relative to the section.
  // Only the target that the kind selects is stored, so name is ignored for a section order and
  // section for a symbol order.
  bool write(tov_link_order_type kind, tov_reloc_code code, tov_vma offset, tov_vma addend,
             const char *name = nullptr, asection *section = nullptr) {
    tov_link_order_reloc request{};
    request.code = code;
    if (kind == TOV_LINK_ORDER_SECTION_RELOC)
      request.section = section;
    else
      request.name = name;
    request.addend = addend;
    tov_link_order order{};
    order.kind = kind;
    order.offset = offset;
    order.reloc = &request;
    return elf_reloc_link_order(out.file, &client.info(), data, &order);
  }
  // Reads entry i back through the format's own swap routine. Entries are numbered in the order
  // they were written, not by offset.
  Elf_Internal_Rela written(unsigned i) {
    Elf_Internal_Rela r{};
    if (header.sh_type == SHT_REL)
      out.layout()->swap_rel_in(out.file, reloc_bytes + i * entry_size, &r);
    else
      out.layout()->swap_rela_in(out.file, reloc_bytes + i * entry_size, &r);
    return r;
  }
  // Reads four bytes as a little-endian word; at may be at most 12.
  uint32_t data_word(unsigned at) {
    return static_cast<uint32_t>(data_bytes[at] | data_bytes[at + 1] << 8 |
                                 data_bytes[at + 2] << 16 | data_bytes[at + 3] << 24);
  }

  ElfLinkClient client;
  ScratchOutput out;
  tov *placeholder = nullptr;
  tov_link_callbacks callbacks{};
  asection *text = nullptr, *data = nullptr, *in_text = nullptr;
  tov_byte data_bytes[16] = {};
  // Four entries of 12 bytes, the size of a 32-bit RELA entry; the 8-byte REL entries fit as well.
  tov_byte reloc_bytes[4 * 12] = {};
  Elf_Internal_Shdr header{};
  // A null slot means the symbol index in the relocation is already final.
  elf_link_hash_entry *entries[4] = {};
  tov_elf_section_reloc_data *reloc_data = nullptr;
  unsigned entry_size = 0;
};

TEST(RelocLinkOrders, RelOrdersOfEveryKind) {
  RelocOrders l("elf32-littlearm", 0);
  ASSERT_NE(l.out.file, nullptr);
  elf_link_hash_entry *g = l.define("g", TOV_LINK_SYM_DEFINED);
  elf_link_hash_entry *u = l.define("u", TOV_LINK_SYM_UNDEFINED);
  ASSERT_TRUE(g && u);
  // Against a section: its section symbol; the addend goes into the contents (REL).
  EXPECT_TRUE(l.write(TOV_LINK_ORDER_SECTION_RELOC, TOV_RELOC_32, 0, 0x44, nullptr, l.text));
  // Against a defined symbol: its output section's symbol, the addend moved by the
  // section's place.
  EXPECT_TRUE(l.write(TOV_LINK_ORDER_SYMBOL_RELOC, TOV_RELOC_32, 4, 4, "g"));
  // Against an undefined symbol: index 0 now, the entry in the slot for the final index.
  EXPECT_TRUE(l.write(TOV_LINK_ORDER_SYMBOL_RELOC, TOV_RELOC_32, 8, 0, "u"));
  // Against no symbol at all: reported, index 0.
  EXPECT_TRUE(l.write(TOV_LINK_ORDER_SYMBOL_RELOC, TOV_RELOC_32, 12, 0, "missing"));
  EXPECT_EQ(l.reloc_data->count, 4u);

  // r_info is the symbol index shifted left by 8, or'ed with the type. For "g" the contents are 4
  // + 0x1000 + 0x20 = 0x1024: the address of ".text", the place of ".text.in" in it and the
  // addend, without the symbol's own 0x10. The section order keeps its plain 0x44.
  const struct {
    uint64_t offset, info;
    elf_link_hash_entry *slot;
    uint32_t contents;
  } expected[] = {
      {0x8000, 1 << 8 | kArmAbs32, nullptr, 0x44},
      {0x8004, 1 << 8 | kArmAbs32, nullptr, 0x1024},
      {0x8008, 0 << 8 | kArmAbs32, u, 0},
      {0x800c, 0 << 8 | kArmAbs32, nullptr, 0},
  };
  for (unsigned i = 0; i < 4; ++i) {
    Elf_Internal_Rela r = l.written(i);
    EXPECT_EQ(r.r_offset, expected[i].offset) << i;
    EXPECT_EQ(r.r_info, expected[i].info) << i;
    EXPECT_EQ(l.entries[i], expected[i].slot) << i;
    EXPECT_EQ(l.data_word(4 * i), expected[i].contents) << i;
  }
  // The undefined symbol is marked with -2 because a relocation now refers to it. "g" keeps -1,
  // since its relocation went to the section symbol instead.
  EXPECT_EQ(u->index, -2);
  EXPECT_EQ(g->index, -1);
  EXPECT_EQ(RelocOrders::orphans(), std::vector<std::string>{"missing"});

  // The four slots are used: a fifth order is refused, nothing written past them.
  EXPECT_FALSE(l.write(TOV_LINK_ORDER_SECTION_RELOC, TOV_RELOC_32, 0, 0, nullptr, l.text));
  EXPECT_EQ(l.reloc_data->count, 4u);
}

// An addend too wide for the field is reported with the section's or the symbol's name;
// the relocation is written all the same.
TEST(RelocLinkOrders, AddendOverflowingItsFieldIsReported) {
  RelocOrders l("elf32-littlearm", 0);
  ASSERT_NE(l.out.file, nullptr);
  l.define("g", TOV_LINK_SYM_DEFINED);
  // 0x12345 needs 17 bits and the field has 16. The order still returns true: overflow is reported
  // through the callback, not as a failure.
  EXPECT_TRUE(l.write(TOV_LINK_ORDER_SECTION_RELOC, TOV_RELOC_16, 0, 0x12345, nullptr, l.text));
  EXPECT_TRUE(l.write(TOV_LINK_ORDER_SYMBOL_RELOC, TOV_RELOC_16, 4, 0x7fff0000, "g"));
  EXPECT_TRUE(l.write(TOV_LINK_ORDER_SECTION_RELOC, TOV_RELOC_16, 8, 0x1234, nullptr, l.text));
  // The third addend, 0x1234, fits its field and adds no entry.
  EXPECT_EQ(RelocOrders::orphans(), (std::vector<std::string>{"overflow .text", "overflow g"}));
  EXPECT_EQ(l.reloc_data->count, 3u);
  EXPECT_EQ(l.data_bytes[8] | l.data_bytes[9] << 8, 0x1234);
  EXPECT_EQ(l.written(2).r_info, uint64_t{1} << 8 | 5);  // R_ARM_ABS16
}

TEST(RelocLinkOrders, RelaKeepsTheAddendInTheRelocation) {
  RelocOrders l("elf32-little", 0);
  ASSERT_NE(l.out.file, nullptr);
  // A weak definition is resolved like a strong one, to its output section's symbol.
  l.define("g", TOV_LINK_SYM_WEAK_DEFINED);
  EXPECT_TRUE(l.write(TOV_LINK_ORDER_SECTION_RELOC, TOV_RELOC_CTOR, 0, 0x44, nullptr, l.data));
  EXPECT_TRUE(l.write(TOV_LINK_ORDER_SYMBOL_RELOC, TOV_RELOC_CTOR, 8, 4, "g"));
  Elf_Internal_Rela r = l.written(0);
  EXPECT_EQ(r.r_offset, 0x8000u);
  // The target is ".data" itself, whose section symbol is 3; the type in the low byte is 0.
  EXPECT_EQ(r.r_info, uint64_t{3} << 8);
  EXPECT_EQ(r.r_addend, 0x44);
  r = l.written(1);
  EXPECT_EQ(r.r_offset, 0x8008u);
  EXPECT_EQ(r.r_info, uint64_t{1} << 8);
  EXPECT_EQ(r.r_addend, 0x1024);
  // The addends are in the relocations, so the section's bytes must stay zero; writing them here
  // too would count them twice.
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(l.data_bytes[i], 0) << i;
}

TEST(RelocLinkOrders, RelocatableOffsetsStayInTheSection) {
  RelocOrders l("elf32-little", 2);
  ASSERT_NE(l.out.file, nullptr);
  EXPECT_TRUE(l.write(TOV_LINK_ORDER_SECTION_RELOC, TOV_RELOC_CTOR, 12, 0, nullptr, l.text));
  // In this kind of link r_offset is the bare offset 12, where the other tests get the section's
  // address added, which here would give 0x800c.
  EXPECT_EQ(l.written(0).r_offset, 12u);
}

TEST(RelocLinkOrders, UnknownRelocationCodeFails) {
  RelocOrders l("elf32-little", 0);
  ASSERT_NE(l.out.file, nullptr);
  tov_set_error(TOV_ERR_NONE);
  // This code belongs to ARM and the generic ELF vector has no relocation for it.
  EXPECT_FALSE(
      l.write(TOV_LINK_ORDER_SECTION_RELOC, TOV_RELOC_ARM_RELATIVE, 0, 0, nullptr, l.text));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  // The refused order must not use up a slot.
  EXPECT_EQ(l.reloc_data->count, 0u);
}

}  // namespace
