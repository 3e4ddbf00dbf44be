// The relocation core on byte buffers: the overflow kinds, fields with an in-place
// addend, pc-relative values, masks, range checks and the default relocation slots.

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "tov/tov.h"

namespace {

using Bytes = std::vector<tov_byte>;

// A file object that only carries what relocation needs: a byte order and 32-bit
// addresses.
struct TestFile {
  // Starts from a copy of the binary target, so every slot not set below keeps that target's
  // value. The byte order and the six accessors have to change together: a mix would read a field
  // in one order and store it in the other.
  explicit TestFile(bool big_endian) {
    target = binary_target;
    target.flavour = TOV_FLAVOUR_ELF;
    target.data_endianness = big_endian ? TOV_ORDER_BIG_ENDIAN : TOV_ORDER_LITTLE_ENDIAN;
    target.data_get_u16 = big_endian ? tov_get_be16 : tov_get_le16;
    target.data_put_16 = big_endian ? tov_put_be16 : tov_put_le16;
    target.data_get_u32 = big_endian ? tov_get_be32 : tov_get_le32;
    target.data_put_32 = big_endian ? tov_put_be32 : tov_put_le32;
    target.data_get_u64 = big_endian ? tov_get_be64 : tov_get_le64;
    target.data_put_64 = big_endian ? tov_put_be64 : tov_put_le64;
    // file points at the target member of this same object. A copied TestFile would still refer to
    // the target of the first one, so build a fresh object for each case.
    file.target = &target;
    file.architecture = tov_find_arch_record(TOV_ARCH_ARM, 0);
    // Range checks depend on the access mode: with read access a section's original size is the
    // limit when it is set. OriginalSizeBoundsReadsButNotWrites switches the mode to show the
    // difference.
    file.access_mode = TOV_ACCESS_READ;
  }
  tov_target target;
  tov file{};
};

// Takes only what the constants below vary. Members not named here, among them negate,
// addend_in_contents, pc_from_field and special_handler, keep their default values; a test that
// needs one copies a constant and sets it in the copy.
constexpr reloc_howto_type howto(unsigned size, unsigned bits, unsigned shift, unsigned pos,
                                 complain_overflow check, uint64_t addend_mask, uint64_t field_mask,
                                 bool pcrel = false) {
  return reloc_howto_type{.type = 1,
                          .size_bytes = size,
                          .bit_size = bits,
                          .right_shift = shift,
                          .bit_pos = pos,
                          .overflow_check = check,
                          .pc_relative = pcrel,
                          .addend_mask = addend_mask,
                          .field_mask = field_mask,
                          .name = "TEST"};
}

constexpr reloc_howto_type kAbs32 =
    howto(4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0xffffffff, 0xffffffff);
// An ARM-style branch: a signed word offset in the low 24 bits, the condition and opcode
// above it kept.
constexpr reloc_howto_type kBranch24 =
    howto(4, 24, 2, 0, COMPLAIN_OVERFLOW_SIGNED, 0x00ffffff, 0x00ffffff, true);
constexpr reloc_howto_type kUnsigned8 = howto(1, 8, 0, 0, COMPLAIN_OVERFLOW_UNSIGNED, 0xff, 0xff);
constexpr reloc_howto_type kSigned16 = howto(2, 16, 0, 0, COMPLAIN_OVERFLOW_SIGNED, 0xffff, 0xffff);
// None of the accessors set in TestFile is three bytes wide, so this width gets cases of its own
// in both byte orders.
constexpr reloc_howto_type kField24 =
    howto(3, 24, 0, 0, COMPLAIN_OVERFLOW_NONE, 0xffffff, 0xffffff);
// A 12-bit field at bit 4 of a halfword whose addend is not in place.
constexpr reloc_howto_type kMid12 = howto(2, 12, 0, 4, COMPLAIN_OVERFLOW_UNSIGNED, 0, 0xfff0);
constexpr reloc_howto_type kAbs64 =
    howto(8, 64, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, ~uint64_t{0}, ~uint64_t{0});

// Checks the overflow test alone, with no contents involved: the value passed is the whole sum
// before any shift, and address_bits says how many of its low bits count.
TEST(RelocOverflow, KindsOfTheTest) {
  struct Case {
    complain_overflow how;
    unsigned bits, shift, address_bits;
    tov_vma value;
    tov_reloc_status_type status;
  };
  const auto OK = TOV_RELOC_STATUS_OK, OVER = TOV_RELOC_STATUS_OVERFLOW;
  // An 8-bit unsigned field takes up to 0xff, a signed one -0x80 to 0x7f. The either-sign kind
  // wants the bits above the field all clear or all set within the address width: 0xff and -1
  // pass, while 0x1ff has only bit 8 set there and fails. The shifted cases sit on the limits:
  // 0x3fffffc >> 2 is 0xffffff, the largest 24-bit value, and -0x2000000 >> 2 is -0x800000, the
  // smallest signed one.
  const Case kCases[] = {
      {COMPLAIN_OVERFLOW_NONE, 8, 0, 32, 0x12345678, OK},
      {COMPLAIN_OVERFLOW_UNSIGNED, 0, 0, 32, 0x12345678, OK},  // no significant bits
      {COMPLAIN_OVERFLOW_UNSIGNED, 8, 0, 32, 0xff, OK},
      {COMPLAIN_OVERFLOW_UNSIGNED, 8, 0, 32, 0x100, OVER},
      {COMPLAIN_OVERFLOW_UNSIGNED, 8, 0, 32, tov_vma(-1), OVER},
      {COMPLAIN_OVERFLOW_SIGNED, 8, 0, 32, 0x7f, OK},
      {COMPLAIN_OVERFLOW_SIGNED, 8, 0, 32, 0x80, OVER},
      {COMPLAIN_OVERFLOW_SIGNED, 8, 0, 32, tov_vma(-128), OK},
      {COMPLAIN_OVERFLOW_SIGNED, 8, 0, 32, tov_vma(-129), OVER},
      {COMPLAIN_OVERFLOW_EITHER_SIGN, 8, 0, 32, 0xff, OK},
      {COMPLAIN_OVERFLOW_EITHER_SIGN, 8, 0, 32, tov_vma(-1), OK},
      {COMPLAIN_OVERFLOW_EITHER_SIGN, 8, 0, 32, 0x100, OVER},
      {COMPLAIN_OVERFLOW_EITHER_SIGN, 8, 0, 32, 0x1ff, OVER},
      // Addresses wrap: the bits above the address width do not count.
      {COMPLAIN_OVERFLOW_EITHER_SIGN, 32, 0, 32, 0x1234567800000010, OK},
      {COMPLAIN_OVERFLOW_UNSIGNED, 32, 0, 32, 0x100000000, OK},
      // A 64-bit field never overflows.
      {COMPLAIN_OVERFLOW_EITHER_SIGN, 64, 0, 64, 0x8000000000000000, OK},
      {COMPLAIN_OVERFLOW_SIGNED, 64, 0, 64, 0x8000000000000000, OK},
      // The value is tested after its right shift.
      {COMPLAIN_OVERFLOW_UNSIGNED, 24, 2, 32, 0x3fffffc, OK},
      {COMPLAIN_OVERFLOW_UNSIGNED, 24, 2, 32, 0x4000000, OVER},
      {COMPLAIN_OVERFLOW_SIGNED, 24, 2, 32, tov_vma(-0x2000000), OK},
      {COMPLAIN_OVERFLOW_SIGNED, 24, 2, 32, tov_vma(-0x2000004), OVER},
  };
  for (const Case &c : kCases)
    EXPECT_EQ(tov_check_overflow(c.how, c.bits, c.shift, c.address_bits, c.value), c.status)
        << c.how << " " << c.bits << " " << c.shift << " " << std::hex << c.value;
}

// _tov_relocate_contents reads the addend through addend_mask, adds the shifted relocation and
// stores the sum through field_mask. It is given no section, so a pc-relative howto changes
// nothing here: the caller must already have subtracted the place.
TEST(RelocContents, FieldsWithAnAddendInPlace) {
  struct Case {
    const char *what;
    const reloc_howto_type *howto;
    bool big_endian;
    Bytes before;
    tov_vma relocation;
    Bytes after;
    tov_reloc_status_type status;
  };
  const auto OK = TOV_RELOC_STATUS_OK, OVER = TOV_RELOC_STATUS_OVERFLOW;
  // Overflow is reported but the truncated sum is stored all the same: 0xf0 + 0x20 is 0x110 and
  // leaves 0x10. For the branch, 0x100 >> 2 is 0x40 and joins the addend 1 to give 0x41; 0xfffffe
  // counts as -2 and cancels 8 >> 2; 0x2000000 >> 2 is 0x800000, one past the signed top. In the
  // 12-bit case the word 0xa00f loses its old field, as the addend mask is 0, and becomes 0x1230
  // with the low 0xf kept, 0x123f.
  const Case kCases[] = {
      {"abs32 adds to the addend", &kAbs32, false, {0x10, 0, 0, 0}, 0x1000, {0x10, 0x10, 0, 0}, OK},
      {"abs32 big-endian", &kAbs32, true, {0, 0, 0, 0x10}, 0x1000, {0, 0, 0x10, 0x10}, OK},
      {"abs32 wraps with 32-bit addresses",
       &kAbs32,
       false,
       {0xff, 0xff, 0xff, 0xff},
       1,
       {0, 0, 0, 0},
       OK},
      {"branch keeps the opcode byte",
       &kBranch24,
       false,
       {0x01, 0, 0, 0xeb},
       0x100,
       {0x41, 0, 0, 0xeb},
       OK},
      {"branch with a negative addend",
       &kBranch24,
       false,
       {0xfe, 0xff, 0xff, 0xeb},
       0x8,
       {0x00, 0, 0, 0xeb},
       OK},
      {"branch out of reach",
       &kBranch24,
       false,
       {0, 0, 0, 0xeb},
       0x2000000,
       {0, 0, 0x80, 0xeb},
       OVER},
      {"unsigned sum of addend and value", &kUnsigned8, false, {0xf0}, 0x0f, {0xff}, OK},
      {"unsigned sum passes the field", &kUnsigned8, false, {0xf0}, 0x20, {0x10}, OVER},
      {"signed sum stays", &kSigned16, false, {0xf0, 0xff}, 0x20, {0x10, 0x00}, OK},
      {"signed sum passes the top", &kSigned16, false, {0xf0, 0x7f}, 0x20, {0x10, 0x80}, OVER},
      {"24-bit little-endian", &kField24, false, {1, 2, 3}, 0x010101, {2, 3, 4}, OK},
      {"24-bit big-endian", &kField24, true, {1, 2, 3}, 0x010101, {2, 3, 4}, OK},
      {"bit position, other bits kept", &kMid12, false, {0x0f, 0xa0}, 0x123, {0x3f, 0x12}, OK},
      {"64-bit field",
       &kAbs64,
       false,
       {1, 0, 0, 0, 0, 0, 0, 0x80},
       1,
       {2, 0, 0, 0, 0, 0, 0, 0x80},
       OK},
  };
  for (const Case &c : kCases) {
    TestFile f(c.big_endian);
    // The field is patched in place, so each case works on a copy and the table stays as written.
    Bytes data = c.before;
    EXPECT_EQ(_tov_relocate_contents(c.howto, &f.file, c.relocation, data, 0), c.status) << c.what;
    EXPECT_EQ(data, c.after) << c.what;
  }
}

// With negate set the relocation is subtracted from the addend in place: 0x10 - 4 is 0x0c.
TEST(RelocContents, NegatedValue) {
  reloc_howto_type h = kAbs32;
  h.negate = 1;
  TestFile f(false);
  Bytes data = {0x10, 0, 0, 0};
  EXPECT_EQ(_tov_relocate_contents(&h, &f.file, 4, data, 0), TOV_RELOC_STATUS_OK);
  EXPECT_EQ(data, (Bytes{0x0c, 0, 0, 0}));
}

// One input section placed at an output address, a symbol section, and a relocation.
struct Placement {
  // The input section lands at 0x8000 + 0x20 = 0x8020 and the symbol at 0x8000 + 0x100 + 4 =
  // 0x8104; the expected words in the tests below derive from these two. No howto is set, so each
  // test supplies its own.
  Placement() {
    output.virtual_address = 0x8000;
    input.name = ".text";
    input.size = 16;
    input.destination_section = &output;
    input.offset_in_destination = 0x20;
    symsec.destination_section = &output;
    symsec.offset_in_destination = 0x100;
    symbol.section = &symsec;
    symbol.value = 4;
    // The relocation reaches its symbol through a pointer to a pointer, as it would through a
    // symbol table. Both point into this object, so a Placement must not be copied, and it has to
    // outlive the use of its reloc.
    slot = &symbol;
    reloc.symbol_slot = &slot;
  }
  asection output{}, input{}, symsec{};
  asymbol symbol{};
  asymbol *slot;
  arelent reloc{};
};

// A null output file asks for the final application: the full address goes into the contents and
// the relocation entry keeps its address.
TEST(RelocApply, FinalApplicationInPlace) {
  struct Case {
    const char *what;
    reloc_howto_type howto;
    tov_size_type address;
    tov_vma addend;
    asection *symbol_section;  // NULL: the placed symbol section
    flagword symbol_flags;
    uint32_t expected;  // the word at `address` afterwards (the field started as 0x10)
    tov_reloc_status_type status;
  };
  const auto OK = TOV_RELOC_STATUS_OK;
  // The constants cannot be changed, so variants are made from copies. pcrel_field builds on pcrel
  // because pc_from_field only refines a pc-relative value: it also subtracts the field's offset
  // in the section.
  reloc_howto_type pcrel = kAbs32;
  pcrel.pc_relative = 1;
  reloc_howto_type pcrel_field = pcrel;
  pcrel_field.pc_from_field = 1;
  reloc_howto_type mid = kMid12;
  // The symbol at 0x8104 less the place 0x8020 is 0xe4, and the 0x10 in place makes 0xf4; counting
  // from the field at 8 takes off 8 more, 0xec. In the undefined section the symbol's value 4
  // still counts, 4 + 2 + 0x10 = 0x16, whereas a common symbol's value is left out and only 0x10
  // remains. The overflow case sums to 0x8104 + 0xff00 = 0x18004, far beyond 12 bits.
  const Case kCases[] = {
      // symbol 4 + its section at 0x8000 + 0x100 + addend 2 + in-place 0x10
      {"absolute", kAbs32, 0, 2, nullptr, 0, 0x8116, OK},
      // minus the input section's place, 0x8000 + 0x20
      {"pc-relative", pcrel, 0, 0, nullptr, 0, 0xf4, OK},
      {"pc-relative from the field", pcrel_field, 8, 0, nullptr, 0, 0xec, OK},
      {"undefined weak is no error", kAbs32, 0, 2, &tov_und_section, TOV_SYM_WEAK, 0x16, OK},
      {"undefined is reported and still placed", kAbs32, 0, 2, &tov_und_section, 0, 0x16,
       TOV_RELOC_STATUS_UNDEFINED},
      {"common symbols count 0", kAbs32, 0, 0, &tov_com_section, 0, 0x10, OK},
      {"a field at 12 fits 16 bytes", kAbs32, 12, 0, nullptr, 0, 0x8114, OK},
      {"a field at 13 does not", kAbs32, 13, 0, nullptr, 0, 0, TOV_RELOC_STATUS_OUT_OF_RANGE},
      {"the overflow test", mid, 0, 0xff00, nullptr, 0, 0, TOV_RELOC_STATUS_OVERFLOW},
  };
  for (const Case &c : kCases) {
    TestFile f(false);
    Placement p;
    if (c.symbol_section) p.symbol.section = c.symbol_section;
    p.symbol.flags = c.symbol_flags;
    p.reloc.howto = &c.howto;
    p.reloc.address = c.address;
    p.reloc.addend = c.addend;
    Bytes data(16, 0);
    // Seeds the low byte of the field with the addend in place. The guard skips address 13, where
    // a four-byte field would end at 17, past the 16 bytes.
    if (c.address + 4 <= data.size()) data[c.address] = 0x10;
    char *message = nullptr;
    EXPECT_EQ(tov_apply_relocation(&f.file, &p.reloc, data, &p.input, nullptr, &message), c.status)
        << c.what;
    // These two cases check the status alone. At address 13, reading the word back would also run
    // past the end of data.
    if (c.status == TOV_RELOC_STATUS_OUT_OF_RANGE || c.status == TOV_RELOC_STATUS_OVERFLOW)
      continue;
    EXPECT_EQ(tov_get_le32(&data[c.address]), c.expected) << c.what;
    EXPECT_EQ(p.reloc.address, c.address) << c.what;  // a final application keeps it
  }
}

// A field of no bytes may sit right at the end: 16 + 0 does not pass the section's 16 bytes, while
// 17 does, though nothing would be stored there either.
TEST(RelocApply, FieldOfSizeZeroAtTheEnd) {
  TestFile f(false);
  Placement p;
  p.reloc.howto = &tov_none_howto;
  p.reloc.address = 16;
  Bytes data(16, 0);
  EXPECT_EQ(tov_apply_relocation(&f.file, &p.reloc, data, &p.input, nullptr, nullptr),
            TOV_RELOC_STATUS_OK);
  p.reloc.address = 17;
  EXPECT_EQ(tov_apply_relocation(&f.file, &p.reloc, data, &p.input, nullptr, nullptr),
            TOV_RELOC_STATUS_OUT_OF_RANGE);
}

// With a four-byte field, offset 4 ends exactly at the original size 8 and offset 5 ends at 9.
// Under write access the limit is the current size, so 12 + 4 = 16 fits; read-write access counts
// as reading and falls back to 8.
TEST(RelocApply, OriginalSizeBoundsReadsButNotWrites) {
  TestFile f(false);
  asection s{};
  s.size = 16;
  s.original_size = 8;
  EXPECT_TRUE(_tov_reloc_offset_in_range(&kAbs32, &f.file, &s, 4));
  EXPECT_FALSE(_tov_reloc_offset_in_range(&kAbs32, &f.file, &s, 5));
  f.file.access_mode = TOV_ACCESS_WRITE;
  EXPECT_TRUE(_tov_reloc_offset_in_range(&kAbs32, &f.file, &s, 12));
  f.file.access_mode = TOV_ACCESS_READ_WRITE;
  EXPECT_FALSE(_tov_reloc_offset_in_range(&kAbs32, &f.file, &s, 12));
}

// A non-null output file selects relocatable output, where the entry itself is rewritten for the
// next link: its address moves by the input section's offset in the output, 4 + 0x20 = 0x24.
TEST(RelocApply, RelocatableOutputMovesTheEntry) {
  TestFile f(false);
  tov out{};
  Placement p;
  reloc_howto_type rela = kAbs32;  // addend not in the contents
  rela.addend_in_contents = 0;
  p.reloc.howto = &rela;
  p.reloc.address = 4;
  p.reloc.addend = 2;
  Bytes data(16, 0);
  EXPECT_EQ(tov_apply_relocation(&f.file, &p.reloc, data, &p.input, &out, nullptr),
            TOV_RELOC_STATUS_OK);
  EXPECT_EQ(p.reloc.address, 0x24u);
  EXPECT_EQ(p.reloc.addend, 0x106u);  // 4 + the symbol section's offset 0x100 + 2
  // With the addend kept in the entry the contents must stay untouched. The next part relies on
  // this too, since it reuses data and expects to start from zeros.
  EXPECT_EQ(data, Bytes(16, 0));

  // With the addend in place the contents receive the value as well.
  reloc_howto_type rel = kAbs32;
  // In this mode the output section's address is counted as well, 0x8000 + 0x100 + 4 = 0x8104,
  // where the entry-only case above left 0x8000 out.
  rel.addend_in_contents = 1;
  Placement q;
  q.reloc.howto = &rel;
  q.reloc.address = 0;
  EXPECT_EQ(tov_apply_relocation(&f.file, &q.reloc, data, &q.input, &out, nullptr),
            TOV_RELOC_STATUS_OK);
  EXPECT_EQ(q.reloc.addend, 0x8104u);
  EXPECT_EQ(tov_get_le32(data.data()), 0x8104u);

  // Against an absolute symbol only the address moves.
  Placement a;
  // An absolute symbol does not move with any section, so there is no value to adjust; the entry's
  // address still goes from 0 to 0x20.
  a.symbol.section = &tov_abs_section;
  a.reloc.howto = &rel;
  EXPECT_EQ(tov_apply_relocation(&f.file, &a.reloc, data, &a.input, &out, nullptr),
            TOV_RELOC_STATUS_OK);
  EXPECT_EQ(a.reloc.address, 0x20u);
}

tov_reloc_status_type handler_ok(tov *, arelent *, asymbol *, void *, asection *, tov *, char **) {
  return TOV_RELOC_STATUS_OK;
}
// This status hands the relocation back to the general code, which then applies it as if there
// were no handler.
tov_reloc_status_type handler_continue(tov *, arelent *, asymbol *, void *, asection *, tov *,
                                       char **) {
  return TOV_RELOC_STATUS_DEFAULT_PROCESSING;
}
// The message is a string literal, so whoever receives it must neither write to it nor free it.
tov_reloc_status_type handler_hazard(tov *, arelent *, asymbol *, void *, asection *, tov *,
                                     char **message) {
  *message = const_cast<char *>("careful");
  return TOV_RELOC_STATUS_HAZARD;
}

// Any status but the one for default processing ends the application: it is returned as it is and
// the word stays 0. When the handler asks to continue, the general code stores 0x8104 and its own
// status is the result.
TEST(RelocApply, SpecialHandlers) {
  struct Case {
    tov_reloc_special_handler handler;
    tov_reloc_status_type status;
    uint32_t word;
  };
  const Case kCases[] = {
      {handler_ok, TOV_RELOC_STATUS_OK, 0},
      {handler_hazard, TOV_RELOC_STATUS_HAZARD, 0},
      {handler_continue, TOV_RELOC_STATUS_OK, 0x8104},
  };
  for (const Case &c : kCases) {
    TestFile f(false);
    Placement p;
    reloc_howto_type h = kAbs32;
    h.special_handler = c.handler;
    p.reloc.howto = &h;
    Bytes data(16, 0);
    char *message = nullptr;
    EXPECT_EQ(tov_apply_relocation(&f.file, &p.reloc, data, &p.input, nullptr, &message), c.status);
    EXPECT_EQ(tov_get_le32(data.data()), c.word);
  }
}

// Placement leaves howto null. Both entry points must notice that before they look at a size or a
// mask, and answer with the undefined status.
TEST(RelocApply, WithoutDescription) {
  TestFile f(false);
  Placement p;
  Bytes data(16, 0);
  EXPECT_EQ(tov_apply_relocation(&f.file, &p.reloc, data, &p.input, nullptr, nullptr),
            TOV_RELOC_STATUS_UNDEFINED);
  EXPECT_EQ(tov_apply_relocation_relocatable(&f.file, &p.reloc, data, 0, &p.input, nullptr),
            TOV_RELOC_STATUS_UNDEFINED);
}

// Unlike a final application this uses the sections' own addresses and ignores their placement in
// the output, so 0x8000 plays no part. The result goes into both the entry's addend and the
// contents.
TEST(RelocApply, RelocatableInstall) {
  TestFile f(false);
  Placement p;
  p.symsec.virtual_address = 0x400;
  p.input.virtual_address = 0x40;
  reloc_howto_type h = kAbs32;
  h.addend_in_contents = 1;
  h.pc_relative = 1;
  h.pc_from_field = 1;
  p.reloc.howto = &h;
  p.reloc.address = 0x44;  // relative to the section; the buffer starts at offset 0x40
  p.reloc.addend = 0;
  Bytes data(16, 0);
  EXPECT_EQ(tov_apply_relocation_relocatable(&f.file, &p.reloc, data, 0x40, &p.input, nullptr),
            TOV_RELOC_STATUS_OUT_OF_RANGE);  // 0x44 lies past the 16-byte section
  // Now 0x44 + 4 lies inside the section, and the field is at 0x44 - 0x40 = 4 in the buffer. The
  // expected value is 0x404 - 0x84 = 0x380.
  p.input.size = 0x50;
  p.reloc.addend = 0;  // the failed install already stored its value there
  // 4 + 0x400 - 0x40 - 0x44
  EXPECT_EQ(tov_apply_relocation_relocatable(&f.file, &p.reloc, data, 0x40, &p.input, nullptr),
            TOV_RELOC_STATUS_OK);
  EXPECT_EQ(tov_get_le32(&data[4]), 0x380u);
  EXPECT_EQ(p.reloc.addend, 0x380u);
}

// The linker's routine takes the symbol's value and the addend as separate numbers instead of an
// entry. Offset 5 fails because 5 + 4 is 9 in an 8-byte section; at 4 the result is 0x2008 -
// 0x1014 = 0xff4.
TEST(RelocLinkField, RangeAndPcRelative) {
  TestFile f(false);
  asection output{}, input{};
  output.virtual_address = 0x1000;
  input.size = 8;
  input.destination_section = &output;
  input.offset_in_destination = 0x10;
  Bytes data(8, 0);
  EXPECT_EQ(_tov_link_relocate_field(&kAbs32, &f.file, &input, data, 5, 1, 0),
            TOV_RELOC_STATUS_OUT_OF_RANGE);
  reloc_howto_type h = kAbs32;
  h.pc_relative = 1;
  h.pc_from_field = 1;
  EXPECT_EQ(_tov_link_relocate_field(&h, &f.file, &input, data, 4, 0x2000, 8), TOV_RELOC_STATUS_OK);
  EXPECT_EQ(tov_get_le32(&data[4]), 0x2008u - 0x1010u - 4u);
}

// Clearing goes through field_mask, so bits outside the field survive. The word is 0x12345678:
// with the mask 0xffff0000 its low half 0x5678 stays.
TEST(RelocClearField, DiscardedSymbols) {
  struct Case {
    const char *section;
    const reloc_howto_type *howto;
    Bytes after;
  };
  const reloc_howto_type high_bits = howto(4, 16, 0, 16, COMPLAIN_OVERFLOW_NONE, 0, 0xffff0000);
  // In .debug_ranges a cleared field gets 1 instead of 0, but only when the field includes bit 0.
  // The high-half howto does not, so its field becomes plain zero.
  const Case kCases[] = {
      {".debug_info", &kAbs32, {0, 0, 0, 0}},
      // A range list entry stays non-zero, so it does not end the list.
      {".debug_ranges", &kAbs32, {1, 0, 0, 0}},
      {".debug_ranges", &high_bits, {0x78, 0x56, 0, 0}},
  };
  for (const Case &c : kCases) {
    TestFile f(false);
    asection s{};
    s.name = c.section;
    s.size = 4;
    Bytes data = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(_tov_clear_reloc_field(c.howto, &f.file, &s, data, 0), TOV_RELOC_STATUS_OK);
    EXPECT_EQ(data, c.after) << c.section;
    EXPECT_EQ(_tov_clear_reloc_field(c.howto, &f.file, &s, data, 1), TOV_RELOC_STATUS_OUT_OF_RANGE);
  }
}

// Every routine that patches a field, on a field that ends exactly at the end of the
// contents and on one a byte further: the section itself is larger, so only the contents'
// own size stands between the store and the bytes that follow them.
TEST(RelocBounds, FieldsAtTheEndOfTheContents) {
  // The guard bytes belong to the same vector but lie outside the span, so a store that runs over
  // lands in owned memory and shows up in the comparison.
  constexpr size_t kContents = 16, kGuard = 8;
  constexpr tov_vma kValue = 0x1122334455667788;
  enum Routine { kRelocateContents, kLinkField, kApply, kApplyRelocatable, kWrite };
  const Routine kRoutines[] = {kRelocateContents, kLinkField, kApply, kApplyRelocatable, kWrite};
  for (unsigned width : {1u, 2u, 3u, 4u, 8u})
    for (bool big_endian : {false, true})
      for (bool one_short : {false, true})
        for (Routine routine : kRoutines) {
          // Names the combination in a failure message, since all of them share the same
          // expectations.
          SCOPED_TRACE(testing::Message()
                       << "width " << width << (big_endian ? " big" : " little")
                       << (one_short ? " one byte short" : " fits") << " routine " << routine);
          // Width 8 needs its own branch: shifting a 64-bit value by 64 is undefined.
          const tov_vma mask = width == 8 ? ~tov_vma{0} : (tov_vma{1} << (8 * width)) - 1;
          reloc_howto_type h = howto(width, 8 * width, 0, 0, COMPLAIN_OVERFLOW_NONE, mask, mask);
          h.addend_in_contents = 1;
          const tov_vma value = kValue & mask;
          // The last offset that fits, or one more. For width 4 these are 12 and 13; for width 1
          // the second is 16, already the first guard byte.
          const size_t octets = kContents - width + (one_short ? 1 : 0);

          TestFile f(big_endian);
          Bytes storage(kContents + kGuard, 0);
          for (size_t i = kContents; i < storage.size(); ++i) storage[i] = 0xaa;
          const Bytes before = storage;
          std::span<tov_byte> contents(storage.data(), kContents);

          // The zeroed symbol section adds nothing, so the sum is exactly the symbol's value and
          // all five routines have to store the same bytes.
          asection symsec{};
          asection input{};
          input.name = ".data";
          // Keeps the section's own range check out of the way: the furthest field ends at 0x20 +
          // 17 = 49, still below 64.
          input.size = 64;
          asymbol symbol{};
          symbol.section = &symsec;
          symbol.value = value;
          asymbol *slot = &symbol;
          arelent reloc{};
          reloc.symbol_slot = &slot;
          reloc.howto = &h;

          tov_reloc_status_type status = TOV_RELOC_STATUS_OK;
          tov_set_error(TOV_ERR_NONE);
          switch (routine) {
            case kRelocateContents:
              status = _tov_relocate_contents(&h, &f.file, value, contents, octets);
              break;
            case kLinkField:
              status = _tov_link_relocate_field(&h, &f.file, &input, contents, octets, value, 0);
              break;
            case kApply:
              reloc.address = octets;
              status = tov_apply_relocation(&f.file, &reloc, contents, &input, nullptr, nullptr);
              break;
            case kApplyRelocatable:
              // The buffer holds the section from octet 0x20 on.
              reloc.address = 0x20 + octets;
              status = tov_apply_relocation_relocatable(&f.file, &reloc, contents, 0x20, &input,
                                                        nullptr);
              break;
            case kWrite:
              // write_reloc reports through its return value and the error state, so its failure
              // is turned into the status the shared checks below expect.
              if (!write_reloc(&f.file, value, contents, octets, &h)) {
                EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
                status = TOV_RELOC_STATUS_OUT_OF_RANGE;
              }
              break;
          }

          if (one_short) {
            EXPECT_EQ(status, TOV_RELOC_STATUS_OUT_OF_RANGE);
            EXPECT_EQ(storage, before);
            // read_reloc returns 0 on failure, which could also be a real field value; only the
            // error tells them apart. It is reset first so that an error left by the routine above
            // cannot satisfy the check.
            tov_set_error(TOV_ERR_NONE);
            EXPECT_EQ(read_reloc(&f.file, contents, octets, &h), 0u);
            EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
            continue;
          }
          EXPECT_EQ(status, TOV_RELOC_STATUS_OK);
          Bytes expected = before;
          for (unsigned i = 0; i < width; ++i) {
            // Little-endian puts the low byte first, big-endian the high one. For width 3 the
            // value is 0x667788: byte 0 is 0x88 with shift 0, or 0x66 with shift 16.
            unsigned shift = 8 * (big_endian ? width - 1 - i : i);
            expected[octets + i] = static_cast<tov_byte>(value >> shift);
          }
          EXPECT_EQ(storage, expected);
          EXPECT_EQ(read_reloc(&f.file, contents, octets, &h), value);
        }
}

TEST(RelocBounds, ClearingAFieldAtTheEnd) {
  for (bool big_endian : {false, true}) {
    TestFile f(big_endian);
    asection s{};
    s.name = ".debug_info";
    s.size = 64;  // larger than the bytes held
    Bytes storage(12, 0x5a);
    std::span<tov_byte> contents(storage.data(), 8);
    // 5 + 4 is 9, one past the 8 bytes of the span, though well inside the section's 64.
    EXPECT_EQ(_tov_clear_reloc_field(&kAbs32, &f.file, &s, contents, 5),
              TOV_RELOC_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(storage, Bytes(12, 0x5a));
    EXPECT_EQ(_tov_clear_reloc_field(&kAbs32, &f.file, &s, contents, 4), TOV_RELOC_STATUS_OK);
    EXPECT_EQ(storage, (Bytes{0x5a, 0x5a, 0x5a, 0x5a, 0, 0, 0, 0, 0x5a, 0x5a, 0x5a, 0x5a}));
  }
}

TEST(RelocBounds, RelocatableFieldBeforeTheBuffer) {
  TestFile f(false);
  Placement p;
  p.input.size = 0x50;
  reloc_howto_type h = kAbs32;
  h.addend_in_contents = 1;
  p.reloc.howto = &h;
  // The field lies within the section, as 0x3e + 4 is below 0x50, so only the comparison with the
  // buffer's start can refuse it. An unsigned 0x3e - 0x40 would wrap to a huge offset.
  p.reloc.address = 0x3e;  // the buffer starts at section offset 0x40
  Bytes data(16, 0);
  EXPECT_EQ(tov_apply_relocation_relocatable(&f.file, &p.reloc, data, 0x40, &p.input, nullptr),
            TOV_RELOC_STATUS_OUT_OF_RANGE);
  EXPECT_EQ(data, Bytes(16, 0));
}

// A handler addresses the contents from the section's start: it sees the buffer when the
// buffer starts there, and no pointer at all when the buffer starts further in.
void *g_handler_data;
tov_reloc_status_type handler_records(tov *, arelent *, asymbol *, void *data, asection *, tov *,
                                      char **) {
  g_handler_data = data;
  return TOV_RELOC_STATUS_OK;
}

TEST(RelocBounds, RelocatableHandlerSeesTheSectionStart) {
  TestFile f(false);
  Placement p;
  reloc_howto_type h = kAbs32;
  h.special_handler = handler_records;
  p.reloc.howto = &h;
  Bytes data(16, 0);
  g_handler_data = nullptr;
  EXPECT_EQ(tov_apply_relocation_relocatable(&f.file, &p.reloc, data, 0, &p.input, nullptr),
            TOV_RELOC_STATUS_OK);
  EXPECT_EQ(g_handler_data, data.data());
  // Preset to the opposite of what is expected, as before the first call, so the check passes only
  // if the handler really ran and stored its argument. The address 0 lies before this buffer, yet
  // the handler's OK is the result.
  g_handler_data = data.data();
  EXPECT_EQ(tov_apply_relocation_relocatable(&f.file, &p.reloc, data, 0x40, &p.input, nullptr),
            TOV_RELOC_STATUS_OK);
  EXPECT_EQ(g_handler_data, nullptr);
}

// The constructor code resolves by the architecture's address width, here 32 bits. A code without
// a default gives null and leaves the error state alone, whereas _tov_no_howto_by_code also sets
// an error.
TEST(RelocDefaults, HowtoByCode) {
  TestFile f(false);
  tov_set_error(TOV_ERR_NONE);
  EXPECT_EQ(_tov_default_howto_by_code(&f.file, TOV_RELOC_CTOR), &tov_vrt32_howto);
  EXPECT_STREQ(_tov_default_howto_by_code(&f.file, TOV_RELOC_CTOR)->name, "VRT32");
  EXPECT_EQ(_tov_default_howto_by_code(&f.file, static_cast<tov_reloc_code>(611)), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
  f.file.architecture = &unknown_arch_record;
  // The expectation holds only if the unknown architecture's addresses are not 32 bits wide, hence
  // the condition.
  if (unknown_arch_record.address_bits != 32)
    EXPECT_EQ(_tov_default_howto_by_code(&f.file, TOV_RELOC_CTOR), nullptr);
  EXPECT_EQ(_tov_no_howto_by_code(&f.file, TOV_RELOC_CTOR), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

// The section stores the caller's array pointer, not a copy of the list, so the array must live as
// long as the section uses it. A count of 0 clears the relocation flag again even when a list is
// passed.
TEST(RelocDefaults, AttachRelocs) {
  asection s{};
  arelent r{};
  arelent *list[] = {&r};
  _tov_generic_attach_relocs(nullptr, &s, list, 1);
  EXPECT_EQ(s.output_relocs, list);
  EXPECT_EQ(s.reloc_count, 1u);
  EXPECT_TRUE(s.flags & TOV_SF_HAS_RELOCATIONS);
  _tov_generic_attach_relocs(nullptr, &s, list, 0);
  EXPECT_FALSE(s.flags & TOV_SF_HAS_RELOCATIONS);
}

}  // namespace
