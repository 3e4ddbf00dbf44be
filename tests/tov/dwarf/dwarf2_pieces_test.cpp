// The pieces of the DWARF reader on sections built byte by byte: attribute forms, unit
// headers, abbreviation tables, line programs, range lists, the address trie, origins and
// the lookups of one unit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/dwarf/dwarf_builder.h"

using namespace dwtest;

namespace {

// ---------------------------------------------------------------------------------------
// Attribute forms

struct FormCase {
  // The label also becomes the test's name once every character other than a letter or digit is
  // turned into an underscore, so two labels must still differ after that change.
  const char *label;
  uint32_t form;
  std::string bytes;
  int version;
  // A row with ok set to false is checked for its message and the error code alone; its value,
  // text and consumed entries are not looked at.
  bool ok;
  uint64_t value;    // integer forms
  const char *text;  // string forms (nullptr: a null string)
  // Where the cursor must stand after a successful read. This catches a form that gives the right
  // value but would leave the next attribute starting at the wrong byte.
  size_t consumed;
  const char *message;  // expected start of the message, or ""
};

// Rows whose bytes contain a NUL pass an explicit length, because a std::string made from a plain
// literal ends at the first NUL. Multi-byte values are little-endian. The udata row decodes as
// 0x65 + (0x0e << 7) + (0x26 << 14) = 101 + 1792 + 622592 = 624485, and the single sdata byte 0x7f
// has its sign bit (0x40) set, so it reads as -1.
const FormCase kForms[] = {
    {"data1", DW_FORM_data1, "\x7f", 4, true, 0x7f, nullptr, 1, ""},
    {"data2", DW_FORM_data2, std::string("\x34\x12", 2), 4, true, 0x1234, nullptr, 2, ""},
    {"data4", DW_FORM_data4, "\x78\x56\x34\x12", 4, true, 0x12345678, nullptr, 4, ""},
    {"data8", DW_FORM_data8, std::string("\x01\0\0\0\0\0\0\x80", 8), 4, true, 0x8000000000000001,
     nullptr, 8, ""},
    {"data4 cut off reads 0", DW_FORM_data4, "\x78\x56", 4, true, 0, nullptr, 2, ""},
    {"sdata", DW_FORM_sdata, "\x7f", 4, true, ~uint64_t{0}, nullptr, 1, ""},
    {"udata", DW_FORM_udata, "\xe5\x8e\x26", 4, true, 624485, nullptr, 3, ""},
    {"string", DW_FORM_string, std::string("abc\0x", 5), 4, true, 0, "abc", 4, ""},
    {"empty string is null", DW_FORM_string, std::string("\0x", 2), 4, true, 0, nullptr, 1, ""},
    {"string without NUL is null", DW_FORM_string, "abc", 4, true, 0, nullptr, 3, ""},
    {"flag_present has no bytes", DW_FORM_flag_present, "", 4, true, 1, nullptr, 0, ""},
    {"ref_addr in version 2 has the address size", DW_FORM_ref_addr,
     std::string("\x10\0\0\0\0\0\0\0", 8), 2, true, 0x10, nullptr, 8, ""},
    {"ref_addr in version 4 has the offset size", DW_FORM_ref_addr,
     std::string("\x10\0\0\0\0\0\0\0", 8), 4, true, 0x10, nullptr, 4, ""},
    {"indirect names the form", DW_FORM_indirect, "\x0b\x05", 4, true, 5, nullptr, 2, ""},
    {"indirect may not name itself", DW_FORM_indirect, "\x16\x0b\x05", 4, false, 0, nullptr, 0,
     "DWARF error: invalid or unhandled FORM value: 0x16"},
    {"unknown form", 0x99, "\x01", 4, false, 0, nullptr, 0,
     "DWARF error: invalid or unhandled FORM value: 0x99"},
    {"nothing left", DW_FORM_data1, "", 4, false, 0, nullptr, 0,
     "DWARF error: info pointer extends beyond end of attributes"},
};

// The instantiation below registers the parameterized suite as Forms/FormTest, so the plain TEST
// that also uses the name FormTest is a separate suite and does not need this fixture.
class FormTest : public ::testing::TestWithParam<FormCase> {};

// Reads one attribute from the row's bytes and checks the value, the string or the failure,
// together with the number of bytes taken.
TEST_P(FormTest, ReadsValue) {
  const FormCase &k = GetParam();
  comp_unit unit{};
  unit.version = k.version;
  // The address size and the offset size differ on purpose of the ref_addr rows: with equal sizes,
  // reading 8 bytes for version 2 and 4 bytes for version 4 could not be told apart.
  unit.address_size = 8;
  unit.offset_size = 4;
  Messages messages;
  tov_io::ByteCursor c(k.bytes.data(), k.bytes.size());
  dwarf2_attribute a{};
  bool ok = _tov_dwarf2_read_form_value(&a, k.form, 0, &unit, c);
  ASSERT_EQ(ok, k.ok);
  if (!ok) {
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a prefix test. The rows can leave out the end of a message.
    EXPECT_EQ(Messages::text().rfind(k.message, 0), 0u) << Messages::text();
    EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
    return;
  }
  EXPECT_EQ(c.pos(), k.consumed);
  // The form stored in the attribute decides which member of the union holds the result, so it is
  // asked before either member is read.
  if (_tov_dwarf2_form_is_string(&a)) {
    if (k.text)
      EXPECT_STREQ(a.u.str, k.text);
    else
      EXPECT_EQ(a.u.str, nullptr);
  } else {
    EXPECT_EQ(a.u.val, k.value);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names. "data4 cut off reads 0"
// becomes data4_cut_off_reads_0.
INSTANTIATE_TEST_SUITE_P(Forms, FormTest, ::testing::ValuesIn(kForms), [](const auto &info) {
  std::string n;
  // The cast to unsigned char matters because isalnum is undefined for negative values other than
  // EOF, which a plain char may hold.
  for (const char *p = info.param.label; *p; ++p)
    n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

// An implicit constant is stored in the abbreviation and not in the entry. The cursor is therefore
// empty, and the read must still succeed with the value handed in as the third argument. Callers
// then see an ordinary signed constant and need no case for this form.
TEST(FormTest, ImplicitConstIsReportedAsSdata) {
  comp_unit unit{};
  unit.version = 5;
  unit.address_size = 4;
  unit.offset_size = 4;
  tov_io::ByteCursor c("", 0);
  dwarf2_attribute a{};
  ASSERT_TRUE(_tov_dwarf2_read_form_value(&a, DW_FORM_implicit_const, -7, &unit, c));
  EXPECT_EQ(a.form, DW_FORM_sdata);
  EXPECT_EQ(a.u.sval, -7);
}

// ---------------------------------------------------------------------------------------
// Units

const std::vector<Abbrev> kCuAbbrevs = {
    {1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}}},
};

// The info string is the entire .debug_info section of the case. The message is compared in full,
// so an empty one means that the list must end silently.
struct HeaderCase {
  const char *label;
  std::string info;
  const char *message;
};

// An entry for kCuAbbrevs: the abbreviation number, then the name stored inline with its NUL. That
// abbreviation has no children, so no closing zero byte follows.
std::string cu_entry() { return Bytes().uleb(1).str("u.c").s; }

// The arguments of unit() are the version, the offset into .debug_abbrev, the entries and, where
// given, the address size. The last row declares 100 bytes but supplies just the two bytes of the
// version, and it must end the list without a message, as the two filler rows do.
std::vector<HeaderCase> header_cases() {
  return {
      {"version 6", unit(6, 0, cu_entry()),
       "DWARF error: found dwarf version '6', this reader only handles version 2, 3, 4 and 5 "
       "information\n"},
      {"address size 3", unit(4, 0, cu_entry(), 3),
       "DWARF error: found address size '3', this reader can only handle address sizes '2', "
       "'4' and '8'\n"},
      {"address size 16", unit(4, 0, cu_entry(), 16),
       "DWARF error: found address size '16', this reader can not handle sizes greater than "
       "'8'\n"},
      {"zero length is filler", std::string(8, '\0'), ""},
      {"first abbreviation 0 is filler", unit(4, 0, std::string(1, '\0')), ""},
      {"unknown abbreviation", unit(4, 0, Bytes().uleb(9).s),
       "DWARF error: could not find abbrev number 9\n"},
      {"length beyond the section", Bytes().u32(100).u16(4).s, ""},
  };
}

TEST(UnitTest, HeadersThatEndTheUnitList) {
  for (const HeaderCase &k : header_cases()) {
    SCOPED_TRACE(k.label);
    // A new image for every case keeps the reader's state and position from carrying over from the
    // case before.
    Image image({{".debug_info", k.info}, {".debug_abbrev", abbrev_table(kCuAbbrevs)}});
    Messages messages;
    EXPECT_EQ(image.next_unit(), nullptr);
    EXPECT_EQ(Messages::text(), k.message);
    // Asking again after the end must not resume behind the header that was refused; the list
    // stays ended.
    EXPECT_EQ(image.next_unit(), nullptr);
  }
}

// Both headers give abbreviation offset 0. The pointers must be equal, not merely the contents,
// which shows that the table was parsed once and reused although the units have different
// versions.
TEST(UnitTest, UnitsSharingAnAbbreviationOffsetShareOneTable) {
  std::string info = unit(4, 0, cu_entry()) + unit(2, 0, cu_entry());
  Image image({{".debug_info", info}, {".debug_abbrev", abbrev_table(kCuAbbrevs)}});
  comp_unit *a = image.next_unit();
  comp_unit *b = image.next_unit();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->abbrevs, b->abbrevs);
  EXPECT_STREQ(b->name, "u.c");
  EXPECT_EQ(b->version, 2);
  EXPECT_EQ(image.next_unit(), nullptr);
}

// The name is an index that cannot be resolved when it is read, because the base it counts from is
// a later attribute of the same entry. The reader has to come back to it. With base 8 and index 1
// the slot is at 8 + 1 * 4 = 12 in .debug_str_offsets; it holds 5, and "junk" with its NUL fills
// bytes 0 to 4 of .debug_str, so offset 5 is "unit.c".
TEST(UnitTest, IndexedNameBeforeItsBase) {
  std::vector<Abbrev> abbrevs = {
      {1,
       DW_TAG_compile_unit,
       false,
       {{DW_AT_name, DW_FORM_strx1}, {DW_AT_str_offsets_base, DW_FORM_sec_offset}}}};
  Bytes str;
  str.str("junk").str("unit.c");
  Bytes offsets;
  // The length 12 counts what follows it: two bytes of version, two of padding and two 4-byte
  // entries. The entries therefore start at offset 8, the base that the unit names. Entry 0 holds
  // 99, which lies outside the 12 bytes of .debug_str.
  offsets.u32(12).u16(5).u16(0).u32(99).u32(5);  // header, then entries 0 and 1
  std::string info = unit(5, 0, Bytes().uleb(1).u8(1).u32(8).s);
  Image image({{".debug_info", info},
               {".debug_abbrev", abbrev_table(abbrevs)},
               {".debug_str", str.s},
               {".debug_str_offsets", offsets.s}});
  comp_unit *u = image.next_unit();
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->name, "unit.c");
  EXPECT_EQ(u->str_offsets_base, 8u);
}

// Abbreviation numbers are unique within a table, so meeting number 1 again marks the start of
// another table. The reader must keep entries 1 and 2, with a count of 2, and must not let the
// later variable entry replace the first one.
TEST(UnitTest, AbbreviationTableStopsAtARepeatedNumber) {
  std::string abbrev =
      abbrev_table({{1, DW_TAG_compile_unit, true, {}}, {2, DW_TAG_subprogram, false, {}}});
  abbrev.pop_back();  // no terminator: the next unit's table follows
  abbrev += abbrev_table({{1, DW_TAG_variable, false, {}}});
  Image image({{".debug_abbrev", abbrev}, {".debug_info", unit(4, 0, cu_entry())}});
  // Loads the sections without reading a unit, so that the table at offset 0 can be requested
  // directly below.
  ASSERT_TRUE(image.load());
  const dwarf2_abbrev_table *t = _tov_dwarf2_read_abbrevs(&image.state()->main_file, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->count, 2u);
  EXPECT_EQ(_tov_dwarf2_lookup_abbrev(t, 2)->tag, DW_TAG_subprogram);
  // A number that the table does not hold gives a null pointer, which callers have to check before
  // they use the entry.
  EXPECT_EQ(_tov_dwarf2_lookup_abbrev(t, 3), nullptr);
}

// An offset equal to the size names the first byte past the section, so the bounds check has to
// refuse equality as well as larger values.
TEST(UnitTest, SectionOffsetEqualToTheSizeIsRefused) {
  std::string abbrev = abbrev_table(kCuAbbrevs);
  Image image({{".debug_abbrev", abbrev},
               {".debug_info", unit(4, static_cast<uint32_t>(abbrev.size()), cu_entry())}});
  Messages messages;
  EXPECT_EQ(image.next_unit(), nullptr);
  EXPECT_EQ(Messages::text(), "DWARF error: offset (" + std::to_string(abbrev.size()) +
                                  ") greater than or equal to .debug_abbrev size (" +
                                  std::to_string(abbrev.size()) + ")\n");
}

// ---------------------------------------------------------------------------------------
// Line programs and units with functions

// A unit with a line program: name, stmt_list, low_pc, high_pc (data4), language C.
const Abbrev kCu = {1,
                    DW_TAG_compile_unit,
                    true,
                    {{DW_AT_name, DW_FORM_string},
                     {DW_AT_comp_dir, DW_FORM_string},
                     {DW_AT_stmt_list, DW_FORM_sec_offset},
                     {DW_AT_low_pc, DW_FORM_addr},
                     {DW_AT_high_pc, DW_FORM_data4},
                     {DW_AT_language, DW_FORM_data1}}};

// Writes the attributes in the exact order and sizes of kCu; a change to one must be made in the
// other. The high_pc is a constant and not an address, so it is a length: low 0x1000 and size 8
// cover [0x1000, 0x1008). The statement list offset is 0, the first program in .debug_line. Since
// kCu has children, callers must add a zero byte after the last child, even when there are none.
std::string cu_start(tov_vma low, uint32_t size, const char *comp_dir = "/work") {
  return Bytes().uleb(1).str("a.c").str(comp_dir).u32(0).u32(low).u32(size).u8(0x0c).s;
}

struct LineLookup {
  bool found;
  std::string file;
  unsigned line;
};

// The line table must have been decoded before this call. A null file name is turned into "(null)"
// so that tests can compare it as a string, and the null last argument means that no discriminator
// is wanted.
LineLookup lookup_line(comp_unit *u, tov_vma address) {
  const char *file = nullptr;
  unsigned line = 0;
  bool found = _tov_dwarf2_lookup_line(u->line_table, address, &file, &line, nullptr);
  return {found, file ? file : "(null)", line};
}

TEST(LineTest, Dwarf5TableWithOnlyFileZero) {
  Program p;
  p.set_file(0).set_address(0x1000).advance_line(4).copy().advance_pc(8).end_sequence();
  std::string line = line_program(5, v5_tables({"/src"}, {{"a.c", 0}}), p.b.s);
  Image image({{".debug_abbrev", abbrev_table({kCu})},
               {".debug_info", unit(5, 0, cu_start(0x1000, 8) + std::string(1, '\0'))},
               {".debug_line", line}});
  Messages messages;
  comp_unit *u = image.next_unit();
  ASSERT_NE(u, nullptr);
  ASSERT_TRUE(_tov_dwarf2_decode_line_table(u));
  LineLookup l = lookup_line(u, 0x1004);
  EXPECT_TRUE(l.found);
  EXPECT_EQ(l.file, "/src/a.c");
  EXPECT_EQ(l.line, 5u);
  EXPECT_EQ(Messages::text(), "");
}

// Two rows use file 3 in a table that has just file 0. The exact comparison of the text proves
// that one message is given for both. The table still decodes, and the rows stay usable with a
// placeholder name.
TEST(LineTest, RowWithAFileNumberWithoutEntryIsReportedOnce) {
  Program p;
  p.set_file(3).set_address(0x1000).copy().advance_pc(2).copy().advance_pc(2).end_sequence();
  std::string line = line_program(5, v5_tables({"/src"}, {{"a.c", 0}}), p.b.s);
  Image image({{".debug_abbrev", abbrev_table({kCu})},
               {".debug_info", unit(5, 0, cu_start(0x1000, 8) + std::string(1, '\0'))},
               {".debug_line", line}});
  Messages messages;
  comp_unit *u = image.next_unit();
  ASSERT_TRUE(u && _tov_dwarf2_decode_line_table(u));
  EXPECT_EQ(Messages::text(), "DWARF error: mangled line number section (bad file number)\n");
  EXPECT_EQ(lookup_line(u, 0x1000).file, "<unknown>");
}

// Before version 5 files are numbered from 1, and 0 stands for no file. It is therefore a legal
// value here: the placeholder is returned as for a bad number, but nothing is reported.
TEST(LineTest, Version4FileZeroIsUnknownWithoutMessage) {
  Program p;
  p.set_file(0).set_address(0x1000).copy().advance_pc(2).end_sequence();
  std::string line = line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s);
  Image image({{".debug_abbrev", abbrev_table({kCu})},
               {".debug_info", unit(4, 0, cu_start(0x1000, 8) + std::string(1, '\0'))},
               {".debug_line", line}});
  Messages messages;
  comp_unit *u = image.next_unit();
  ASSERT_TRUE(u && _tov_dwarf2_decode_line_table(u));
  EXPECT_EQ(lookup_line(u, 0x1000).file, "<unknown>");
  EXPECT_EQ(Messages::text(), "");
}

// The length of 4 covers the opcode, its one-byte operand 7 and two bytes of padding. A reader
// that went on right after the operand would run the 0xee bytes as opcodes and change the address
// or line of the next row. The expected line is 1 + 2 = 3.
TEST(LineTest, ExtendedOpcodeContinuesAfterItsLength) {
  Program p;
  p.set_address(0x1000)
      .raw(Bytes().u8(0).uleb(4).u8(4).uleb(7).u8(0xee).u8(0xee).s)  // discriminator + padding
      .advance_line(2)
      .copy()
      .advance_pc(4)
      .end_sequence();
  std::string line = line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s);
  Image image({{".debug_abbrev", abbrev_table({kCu})},
               {".debug_info", unit(4, 0, cu_start(0x1000, 8) + std::string(1, '\0'))},
               {".debug_line", line}});
  comp_unit *u = image.next_unit();
  ASSERT_TRUE(u && _tov_dwarf2_decode_line_table(u));
  const char *file = nullptr;
  unsigned l = 0, discriminator = 0;
  // Calls the lookup directly because the lookup_line helper does not pass the discriminator on.
  ASSERT_TRUE(_tov_dwarf2_lookup_line(u->line_table, 0x1002, &file, &l, &discriminator));
  EXPECT_EQ(l, 3u);
  EXPECT_EQ(discriminator, 7u);
  EXPECT_STREQ(file, "/work/a.c");
}

// The opcode claims 40 bytes, but the program ends right after its first one. The good row copied
// before it does not save the table: decoding fails as a whole and the unit is marked with an
// error.
TEST(LineTest, ExtendedOpcodeRunningOutOfTheProgramFailsTheTable) {
  Program p;
  p.set_address(0x1000).copy().raw(Bytes().u8(0).uleb(40).u8(4).s);
  std::string line = line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s);
  Image image({{".debug_abbrev", abbrev_table({kCu})},
               {".debug_info", unit(4, 0, cu_start(0x1000, 8) + std::string(1, '\0'))},
               {".debug_line", line}});
  Messages messages;
  comp_unit *u = image.next_unit();
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(_tov_dwarf2_decode_line_table(u));
  EXPECT_TRUE(u->error);
  EXPECT_EQ(Messages::text(), "DWARF error: mangled line number section\n");
}

// A damaged advance far past the largest line wraps the register; the row keeps the low
// 32 bits as any line does.
TEST(LineTest, HugeLineAdvancesWrap) {
  Program p;
  // In the low 32 bits INT64_MAX is 0xffffffff, or -1. The register thus goes from 1 to 0 and then
  // to 10, the line expected below.
  p.set_address(0x1000).advance_line(INT64_MAX).advance_line(10).copy().advance_pc(4);
  p.end_sequence();
  std::string line = line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s);
  Image image({{".debug_abbrev", abbrev_table({kCu})},
               {".debug_info", unit(4, 0, cu_start(0x1000, 8) + std::string(1, '\0'))},
               {".debug_line", line}});
  comp_unit *u = image.next_unit();
  ASSERT_TRUE(u && _tov_dwarf2_decode_line_table(u));
  EXPECT_EQ(lookup_line(u, 0x1000).line, 10u);
}

TEST(LineTest, RowsAndSequences) {
  Program p;
  // Sequence A [0x1000, 0x1100): two rows at 0x1000 (the later wins), one at 0x1080.
  p.set_address(0x1000).advance_line(9).copy().advance_line(1).copy();
  p.advance_pc(0x80).advance_line(1).copy().advance_pc(0x80).end_sequence();
  // Sequence B [0x1010, 0x1020) lies inside A and is dropped.
  p.set_address(0x1010).advance_line(99).copy().advance_pc(0x10).end_sequence();
  // Sequence C [0x10f0, 0x1200) overlaps A's end and starts at 0x1100 instead.
  p.set_address(0x10f0).advance_line(199).copy().advance_pc(0x10).advance_line(1).copy();
  p.advance_pc(0x100).end_sequence();
  std::string line = line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s);
  Image image({{".debug_abbrev", abbrev_table({kCu})},
               {".debug_info", unit(4, 0, cu_start(0x1000, 8) + std::string(1, '\0'))},
               {".debug_line", line}});
  comp_unit *u = image.next_unit();
  ASSERT_TRUE(u && _tov_dwarf2_decode_line_table(u));
  // A and the shortened C remain. B is not kept as a nested sequence, which leaves the sequences
  // free of overlap and lets an address belong to at most one of them.
  EXPECT_EQ(u->line_table->sequence_count, 2u);
  struct {
    tov_vma address;
    bool found;
    unsigned line;
  } const kRows[] = {{0x1000, true, 11}, {0x1015, true, 11},  {0x1080, true, 12},
                     {0x10f8, true, 12}, {0x1100, true, 201}, {0x11ff, true, 201},
                     {0x1200, false, 0}, {0xfff, false, 0}};
  for (const auto &r : kRows) {
    SCOPED_TRACE(r.address);
    LineLookup l = lookup_line(u, r.address);
    EXPECT_EQ(l.found, r.found);
    if (r.found) EXPECT_EQ(l.line, r.line);
  }
}

TEST(LineTest, ProgramWithoutEndOfSequenceKeepsItsRowsButAddsNoRange) {
  Program p;
  p.set_address(0x1000)
      .advance_line(4)
      .copy()
      .advance_pc(4)
      .advance_line(1)
      .copy()
      .advance_pc(4)
      .copy();
  // The unit has no low_pc or high_pc, so a range in it could come from nowhere but the line
  // program. That makes the check of ranges.high below meaningful.
  const std::vector<Abbrev> abbrevs = {
      {1, DW_TAG_compile_unit, false, {{DW_AT_stmt_list, DW_FORM_sec_offset}}}};
  Image image({{".debug_abbrev", abbrev_table(abbrevs)},
               {".debug_info", unit(4, 0, Bytes().uleb(1).u32(0).s)},
               {".debug_line", line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s)}});
  comp_unit *u = image.next_unit();
  ASSERT_TRUE(u && _tov_dwarf2_decode_line_table(u));
  EXPECT_EQ(lookup_line(u, 0x1004).line, 6u);
  EXPECT_EQ(u->ranges.high, 0u);
}

// A special opcode is split into its address and line advance by dividing by the line range, so a
// range of 0 cannot be used there. The header alone is no reason to fail: a program made of
// standard and extended opcodes never divides and must decode.
TEST(LineTest, LineRangeZeroFailsAtTheFirstSpecialOpcode) {
  for (bool special : {false, true}) {
    SCOPED_TRACE(special);
    Program p;
    p.set_address(0x1000).copy();
    // The byte 0x20 lies above the standard opcodes and is therefore run as a special opcode.
    if (special) p.raw(std::string(1, '\x20'));
    p.advance_pc(4).end_sequence();
    Image image({{".debug_abbrev", abbrev_table({kCu})},
                 {".debug_info", unit(4, 0, cu_start(0x1000, 8) + std::string(1, '\0'))},
                 {".debug_line", line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s, -5, 0)}});
    comp_unit *u = image.next_unit();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(_tov_dwarf2_decode_line_table(u), !special);
  }
}

// An absolute file name ignores its directory, here 1. A relative name is put behind its
// directory, and if that is relative too, behind the unit's compilation directory: "/work" + "rel"
// + "in_rel.c". Directory 0 is the compilation directory itself. The program needs no rows, since
// names are resolved from the tables.
TEST(LineTest, FileNames) {
  std::string tables = v4_tables(
      {"/abs", "rel"}, {{"/root.c", 1}, {"in_abs.c", 1}, {"in_rel.c", 2}, {"no_dir.c", 0}});
  Image image({{".debug_abbrev", abbrev_table({kCu})},
               {".debug_info", unit(4, 0, cu_start(0x1000, 8) + std::string(1, '\0'))},
               {".debug_line", line_program(4, tables, Program().end_sequence().b.s)}});
  comp_unit *u = image.next_unit();
  ASSERT_TRUE(u && _tov_dwarf2_decode_line_table(u));
  dwarf2_line_table *t = u->line_table;
  EXPECT_STREQ(_tov_dwarf2_line_file_name(t, 1), "/root.c");
  EXPECT_STREQ(_tov_dwarf2_line_file_name(t, 2), "/abs/in_abs.c");
  EXPECT_STREQ(_tov_dwarf2_line_file_name(t, 3), "/work/rel/in_rel.c");
  EXPECT_STREQ(_tov_dwarf2_line_file_name(t, 4), "/work/no_dir.c");
  EXPECT_STREQ(_tov_dwarf2_line_file_name(t, 0), "<unknown>");
  // The path is built once and shared by every row and declaration that names it.
  EXPECT_EQ(_tov_dwarf2_line_file_name(t, 3), _tov_dwarf2_line_file_name(t, 3));
}

// ---------------------------------------------------------------------------------------
// Functions, inlined calls and ranges

// Abbreviations of the function tests.
const std::vector<Abbrev> kFuncAbbrevs = {
    kCu,
    {2,
     DW_TAG_subprogram,
     true,
     {{DW_AT_name, DW_FORM_string},
      {DW_AT_low_pc, DW_FORM_addr},
      {DW_AT_high_pc, DW_FORM_data4},
      {DW_AT_decl_file, DW_FORM_data1},
      {DW_AT_decl_line, DW_FORM_data1}}},
    {3,
     DW_TAG_inlined_subroutine,
     true,
     {{DW_AT_abstract_origin, DW_FORM_ref4},
      {DW_AT_low_pc, DW_FORM_addr},
      {DW_AT_high_pc, DW_FORM_data4},
      {DW_AT_call_file, DW_FORM_data1},
      {DW_AT_call_line, DW_FORM_data1}}},
    {4, DW_TAG_subprogram, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_decl_line, DW_FORM_data1}}},
    {5,
     DW_TAG_subprogram,
     false,
     {{DW_AT_name, DW_FORM_string}, {DW_AT_ranges, DW_FORM_sec_offset}}},
    {6, DW_TAG_subprogram, false, {{DW_AT_specification, DW_FORM_ref4}}},
    {7, DW_TAG_subprogram, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_ranges, DW_FORM_rnglistx}}},
    {8,
     DW_TAG_subprogram,
     false,
     {{DW_AT_specification, DW_FORM_ref4}, {DW_AT_decl_line, DW_FORM_data1}}},
};

// Entries of one unit, with the offsets of the entries they refer to patched in.
struct UnitBuilder {
  Bytes b;
  unsigned version;
  // The size of the unit header in bytes: 4 for the length, 2 for the version, 4 for the
  // abbreviation offset and 1 for the address size make 11. Version 5 adds one byte for the unit
  // type.
  size_t header;
  explicit UnitBuilder(unsigned v) : version(v), header(v >= 5 ? 12 : 11) {}
  // The offset of the next entry to be written, counted from the start of the unit as DW_FORM_ref4
  // needs it. It must be taken before the entry is appended, and entries have to be written before
  // those that refer to them.
  size_t offset() const { return header + b.size(); }
};

struct Found {
  bool ok;
  std::string file;
  std::string function;
  unsigned line;
};

// The lookup takes an offset into the section, so the section's address is subtracted from the
// absolute address that the tests use. The state lives in image.slot(), and repeated calls on one
// image continue with what earlier calls have read. A true ok does not promise a file name.
Found find(Image &image, asection *text, tov_vma address) {
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0;
  int r = _tov_dwarf2_find_source_position_alt(
      image.file(), nullptr, nullptr, nullptr, text, address - text->virtual_address, &file,
      &function, &line, nullptr, dwarf_debug_section_names, image.slot());
  return {r != 0, file ? file : "(null)", function ? function : "(null)", line};
}

// The ranges nest as outer [0x1000, 0x1100), mid [0x1010, 0x1080) and inner [0x1020, 0x1030). The
// two inlined calls take their names through references to declarations that have no addresses of
// their own.
TEST(FunctionTest, NestedInlinedCallsAndTheirCallers) {
  UnitBuilder u(4);
  u.b.raw(cu_start(0x1000, 0x100));
  size_t mid_decl = u.offset();
  u.b.uleb(4).str("mid").u8(20);
  size_t inner_decl = u.offset();
  u.b.uleb(4).str("inner").u8(30);
  u.b.uleb(2).str("outer").u32(0x1000).u32(0x100).u8(1).u8(10);
  u.b.uleb(3).u32(mid_decl).u32(0x1010).u32(0x70).u8(1).u8(11);
  u.b.uleb(3).u32(inner_decl).u32(0x1020).u32(0x10).u8(1).u8(21);
  u.b.u8(0).u8(0).u8(0).u8(0);  // inner, mid, outer, unit
  Program p;
  p.set_address(0x1000).advance_line(9).copy().advance_pc(0x20).advance_line(20).copy();
  p.advance_pc(0xe0).end_sequence();
  Image image({{".debug_abbrev", abbrev_table(kFuncAbbrevs)},
               {".debug_info", unit(4, 0, u.b.s)},
               {".debug_line", line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s)}});
  asection *text = image.code(".text", 0x1000, 0x100);

  Found f = find(image, text, 0x1024);
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.function, "inner");
  EXPECT_EQ(f.file, "/work/a.c");
  EXPECT_EQ(f.line, 30u);
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0;
  ASSERT_TRUE(_tov_dwarf2_find_inlined_caller(image.file(), &file, &function, &line, image.slot()));
  EXPECT_STREQ(function, "mid");
  EXPECT_EQ(line, 21u);
  EXPECT_STREQ(file, "/work/a.c");
  ASSERT_TRUE(_tov_dwarf2_find_inlined_caller(image.file(), &file, &function, &line, image.slot()));
  EXPECT_STREQ(function, "outer");
  EXPECT_EQ(line, 11u);
  EXPECT_FALSE(
      _tov_dwarf2_find_inlined_caller(image.file(), &file, &function, &line, image.slot()));

  // The innermost function that covers the address is named: 0x1010 is the first address of mid,
  // and 0x1090 lies behind mid's end at 0x1080, which leaves outer.
  EXPECT_EQ(find(image, text, 0x1010).function, "mid");
  EXPECT_EQ(find(image, text, 0x1090).function, "outer");
  EXPECT_EQ(find(image, text, 0x1000).line, 10u);
}

TEST(FunctionTest, ScatteredRangesAndEmptyOnes) {
  // .debug_ranges: [0, 0x10) from the unit's base 0x1000, a base change to 0x9000, then
  // [+0, +0x10), an empty entry and a reversed one, end.
  Bytes ranges;
  // A first word with all bits set selects a new base, here 0x9000, for the pairs after it. The
  // function "split" thus covers [0x1000, 0x1010) and [0x9000, 0x9010).
  ranges.u32(0).u32(0x10).u32(0xffffffff).u32(0x9000).u32(0).u32(0x10);
  ranges.u32(0x20).u32(0x20).u32(0x40).u32(0x30).u32(0).u32(0);
  UnitBuilder u(4);
  // The unit is given [0x1000, 0xa000), so that every address asked for below reaches this unit. A
  // "(null)" function then means that none of its functions matched, not that the unit was missed.
  u.b.raw(cu_start(0x1000, 0x9000));
  u.b.uleb(5).str("split").u32(0);
  u.b.uleb(2).str("middle").u32(0x2000).u32(0x1000).u8(1).u8(5);
  u.b.uleb(2).str("empty").u32(0x3000).u32(0).u8(1).u8(6);
  u.b.u8(0).u8(0).u8(0);
  Image image(
      {{".debug_abbrev", abbrev_table(kFuncAbbrevs)},
       {".debug_info", unit(4, 0, u.b.s)},
       {".debug_ranges", ranges.s},
       {".debug_line",
        line_program(4, v4_tables({}, {{"a.c", 0}}),
                     Program().set_address(0x1000).copy().advance_pc(0x9000).end_sequence().b.s)}});
  asection *text = image.code(".text", 0x1000, 0xa000);
  EXPECT_EQ(find(image, text, 0x1008).function, "split");
  EXPECT_EQ(find(image, text, 0x900f).function, "split");
  EXPECT_EQ(find(image, text, 0x2fff).function, "middle");
  // Neither the empty function nor the empty and reversed list entries hold anything.
  EXPECT_EQ(find(image, text, 0x3000).function, "(null)");
  // 0x9035 lies between the two ends of the reversed entry, 0x9040 and 0x9030, and 0x9020 is the
  // start of the empty one. Swapping the ends or treating an end as inclusive would wrongly give
  // "split".
  EXPECT_EQ(find(image, text, 0x9035).function, "(null)");
  EXPECT_EQ(find(image, text, 0x9020).function, "(null)");
}

TEST(FunctionTest, Dwarf5IndexedRangeLists) {
  // .debug_addr: header then addresses 0x1000, 0x5000, 0x7000.
  Bytes addr;
  addr.u32(16).u16(5).u8(4).u8(0).u32(0x1000).u32(0x5000).u32(0x7000);
  // .debug_rnglists: header, offsets table of two lists, then the lists.
  Bytes lists;
  Bytes list0, list1;
  // Index 1 makes 0x5000 the base, so the offset pair is [0x5000, 0x5010). The next entry starts
  // at address 0 of the table, 0x1000, and is 0x20 long: [0x1000, 0x1020).
  list0.u8(DW_RLE_base_addressx).uleb(1).u8(DW_RLE_offset_pair).uleb(0).uleb(0x10);
  list0.u8(DW_RLE_startx_length).uleb(0).uleb(0x20).u8(DW_RLE_end_of_list);
  list1.u8(DW_RLE_startx_endx).uleb(2).uleb(1).u8(DW_RLE_startx_endx).uleb(1).uleb(2);
  list1.u8(DW_RLE_end_of_list);
  Bytes body;
  // The offsets count from the start of this offsets table. The first list lies behind its two
  // 4-byte slots, at 8, and the second one follows the bytes of the first.
  body.u32(8).u32(8 + list0.size()).raw(list0.s).raw(list1.s);
  lists.u32(8 + body.size()).u16(5).u8(4).u8(0).u32(2).raw(body.s);
  // The shared abbreviations are copied before the two base attributes are added. They go behind
  // the language, so the values 8 and 12 must follow cu_start in this order. Each base skips the
  // header of its section: 8 bytes in .debug_addr and 12 in .debug_rnglists.
  std::vector<Abbrev> abbrevs = kFuncAbbrevs;
  abbrevs[0].attrs.push_back({DW_AT_addr_base, DW_FORM_sec_offset});
  abbrevs[0].attrs.push_back({DW_AT_rnglists_base, DW_FORM_sec_offset});
  UnitBuilder u(5);
  u.b.raw(cu_start(0x1000, 0x7000)).u32(8).u32(12);
  u.b.uleb(7).str("first").uleb(0);
  u.b.uleb(7).str("second").uleb(1);
  u.b.u8(0);
  Image image({{".debug_abbrev", abbrev_table(abbrevs)},
               {".debug_info", unit(5, 0, u.b.s)},
               {".debug_addr", addr.s},
               {".debug_rnglists", lists.s},
               {".debug_line", line_program(5, v5_tables({"/w"}, {{"a.c", 0}}),
                                            Program()
                                                .set_file(0)
                                                .set_address(0x1000)
                                                .copy()
                                                .advance_pc(0x7000)
                                                .end_sequence()
                                                .b.s)}});
  asection *text = image.code(".text", 0x1000, 0x8000);
  // Both functions cover 0x5008, and the one with the narrower range, [0x5000, 0x5010), is
  // expected. From 0x5010 on, just the second function matches, up to 0x6fff.
  EXPECT_EQ(find(image, text, 0x5008).function, "first");
  EXPECT_EQ(find(image, text, 0x101f).function, "first");
  EXPECT_EQ(find(image, text, 0x5010).function, "second");
  // The second list's first entry runs from 0x7000 down to 0x5000: empty.
  EXPECT_EQ(find(image, text, 0x6fff).function, "second");
  EXPECT_EQ(find(image, text, 0x7000).function, "(null)");
}

// [0x1000, 0x1010) and [0x1010, 0x1020) touch and must be joined, while [0x1040, 0x1050) starts
// after a gap and stays a range of its own. The first range is stored in the function itself and
// further ones hang on its next pointer.
TEST(FunctionTest, AdjacentRangesOfAFunctionAreOneRange) {
  Bytes ranges;
  ranges.u32(0).u32(0x10).u32(0x10).u32(0x20).u32(0x40).u32(0x50).u32(0).u32(0);
  UnitBuilder u(4);
  u.b.raw(cu_start(0x1000, 0x100));
  u.b.uleb(5).str("f").u32(0);
  u.b.u8(0);
  Image image({{".debug_abbrev", abbrev_table(kFuncAbbrevs)},
               {".debug_info", unit(4, 0, u.b.s)},
               {".debug_ranges", ranges.s},
               {".debug_line",
                line_program(4, v4_tables({}, {{"a.c", 0}}), Program().end_sequence().b.s)}});
  comp_unit *c = image.next_unit();
  // Scans the unit directly instead of looking up an address, because the test examines the stored
  // ranges and not the result of a search.
  ASSERT_TRUE(c && scan_unit_for_symbols(c));
  const dwarf2_range &r = c->functions[0]->ranges;
  EXPECT_EQ(r.low, 0x1000u);
  EXPECT_EQ(r.high, 0x1020u);
  ASSERT_NE(r.next, nullptr);
  EXPECT_EQ(r.next->low, 0x1040u);
  EXPECT_EQ(r.next->next, nullptr);
}

TEST(FunctionTest, AddressBetweenTwoSequencesGivesTheFunctionWithoutFile) {
  UnitBuilder u(4);
  u.b.raw(cu_start(0x1000, 0x100));
  u.b.uleb(2).str("f").u32(0x1000).u32(0x100).u8(1).u8(3).u8(0);
  u.b.u8(0);
  Program p;
  p.set_address(0x1000).copy().advance_pc(0x10).end_sequence();
  p.set_address(0x1080).copy().advance_pc(0x10).end_sequence();
  Image image({{".debug_abbrev", abbrev_table(kFuncAbbrevs)},
               {".debug_info", unit(4, 0, u.b.s)},
               {".debug_line", line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s)}});
  asection *text = image.code(".text", 0x1000, 0x100);
  Found f = find(image, text, 0x1040);
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.function, "f");
  EXPECT_EQ(f.file, "(null)");
  EXPECT_EQ(f.line, 0u);
}

// The length counts the entries of a chain, the named declaration included. A chain of 100 entries
// is followed to its end and one of 101 is refused, which pins the limit from both sides. The
// limit also keeps entries that refer to each other in a circle from being followed without end.
TEST(FunctionTest, SpecificationChains) {
  for (unsigned length : {50u, 100u, 101u}) {
    SCOPED_TRACE(length);
    UnitBuilder u(4);
    u.b.raw(cu_start(0x1000, 0x100));
    size_t named = u.offset();
    u.b.uleb(4).str("declared").u8(7);
    size_t previous = named;
    // Adds length - 1 entries that hold nothing but a reference to the one before, so the last
    // function has to fetch its name and line from the far end of the chain.
    for (unsigned i = 1; i < length; ++i) {
      size_t at = u.offset();
      u.b.uleb(6).u32(previous);
      previous = at;
    }
    u.b.u8(0);
    Image image({{".debug_abbrev", abbrev_table(kFuncAbbrevs)},
                 {".debug_info", unit(4, 0, u.b.s)},
                 {".debug_line",
                  line_program(4, v4_tables({}, {{"a.c", 0}}), Program().end_sequence().b.s)}});
    Messages messages;
    comp_unit *c = image.next_unit();
    ASSERT_NE(c, nullptr);
    bool ok = scan_unit_for_symbols(c);
    if (length <= 100) {
      EXPECT_TRUE(ok);
      EXPECT_STREQ(c->functions[c->function_count - 1]->name, "declared");
      EXPECT_EQ(c->functions[c->function_count - 1]->decl_line, 7u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(Messages::text(), "DWARF error: abstract instance recursion detected\n");
    }
  }
}

TEST(FunctionTest, AttributesAfterASpecificationWinOverTheDeclaration) {
  UnitBuilder u(4);
  u.b.raw(cu_start(0x1000, 0x100));
  // f -> middle -> declared; middle's line comes after its own specification.
  size_t declared = u.offset();
  u.b.uleb(4).str("declared").u8(3);
  size_t middle = u.offset();
  u.b.uleb(8).u32(declared).u8(9);
  u.b.uleb(6).u32(middle);
  u.b.u8(0);
  Image image({{".debug_abbrev", abbrev_table(kFuncAbbrevs)},
               {".debug_info", unit(4, 0, u.b.s)},
               {".debug_line",
                line_program(4, v4_tables({}, {{"a.c", 0}}), Program().end_sequence().b.s)}});
  comp_unit *c = image.next_unit();
  ASSERT_TRUE(c && scan_unit_for_symbols(c));
  dwarf2_function *f = c->functions[c->function_count - 1];
  EXPECT_STREQ(f->name, "declared");
  EXPECT_EQ(f->decl_line, 9u);
}

// ---------------------------------------------------------------------------------------
// The address trie

TEST(TrieTest, ManyUnitsSplitLeavesAndStillFindEveryRange) {
  auto file = tovtest::bare_file();
  // The vector gets its full size here and must not grow later, since the trie is handed pointers
  // to its elements.
  std::vector<comp_unit> units(600);
  dwarf2_trie_node *root = _tov_dwarf2_new_trie_leaf(file.get(), DWARF2_TRIE_LEAF_SIZE);
  for (size_t i = 0; i < units.size(); ++i) {
    tov_vma low = 0x10000 + i * 0x1000;
    // The units have separate ranges of 0x800 bytes, placed 0x1000 apart. An insertion may replace
    // the root, so the returned node has to be kept; going on with the old pointer would lose
    // entries.
    root = _tov_dwarf2_trie_insert(file.get(), root, 0, 0, &units[i], low, low + 0x800);
    ASSERT_NE(root, nullptr);
  }
  // Ranges that all cover one bucket make its leaf grow instead of split.
  for (size_t i = 0; i < 40; ++i) {
    root = _tov_dwarf2_trie_insert(file.get(), root, 0, 0, &units[i], 0, ~tov_vma{0});
    ASSERT_NE(root, nullptr);
  }
  // The root began as a leaf with DWARF2_TRIE_LEAF_SIZE places. A room of 0 shows that it is no
  // longer that leaf and that the insertions did split it.
  EXPECT_EQ(root->room, 0u);
  // Samples every seventh unit and asks for the middle of its range: 0x400 bytes into 0x800.
  for (size_t i = 0; i < units.size(); i += 7) {
    tov_vma at = 0x10000 + i * 0x1000 + 0x400;
    const dwarf2_trie_leaf *leaf = _tov_dwarf2_trie_leaf_for(root, at);
    ASSERT_NE(leaf, nullptr);
    bool seen = false;
    // A leaf holds whatever touches its bucket, so it may list units that do not contain the
    // address. Users of the trie must compare the bounds of each entry, as done here.
    for (uint32_t k = 0; k < leaf->used; ++k)
      if (leaf->entries[k].unit == &units[i] && leaf->entries[k].low <= at &&
          at < leaf->entries[k].high)
        seen = true;
    EXPECT_TRUE(seen) << i;
  }
}

TEST(TrieTest, EmptyAndReversedRangesAreNotInserted) {
  auto file = tovtest::bare_file();
  comp_unit u{};
  dwarf2_trie_node *root = _tov_dwarf2_new_trie_leaf(file.get(), DWARF2_TRIE_LEAF_SIZE);
  root = _tov_dwarf2_trie_insert(file.get(), root, 0, 0, &u, 0x20, 0x20);
  root = _tov_dwarf2_trie_insert(file.get(), root, 0, 0, &u, 0x40, 0x30);
  // The cast is valid because two refused insertions cannot have split the root, which is still
  // the leaf created above.
  EXPECT_EQ(reinterpret_cast<dwarf2_trie_leaf *>(root)->used, 0u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Symbol lookups, several info sections, units found only through their line tables,
// relocatable objects

const std::vector<Abbrev> kSymbolAbbrevs = {
    kCu,
    {2,
     DW_TAG_subprogram,
     false,
     {{DW_AT_name, DW_FORM_string},
      {DW_AT_low_pc, DW_FORM_addr},
      {DW_AT_high_pc, DW_FORM_data4},
      {DW_AT_decl_file, DW_FORM_data1},
      {DW_AT_decl_line, DW_FORM_data1}}},
    {3,
     DW_TAG_variable,
     false,
     {{DW_AT_name, DW_FORM_string},
      {DW_AT_decl_file, DW_FORM_data1},
      {DW_AT_decl_line, DW_FORM_data1},
      {DW_AT_external, DW_FORM_flag_present},
      {DW_AT_location, DW_FORM_exprloc}}},
};

TEST(SymbolTest, DeclarationsOfFunctionsAndVariablesBeforeAndAfterTheNameHashes) {
  UnitBuilder u(4);
  u.b.raw(cu_start(0x1000, 0x100));
  u.b.uleb(2).str("work").u32(0x1000).u32(0x40).u8(1).u8(12);
  // The location is 5 bytes long: the operation 0x03 and the 4-byte address 0x8000. The external
  // flag is stored in the abbreviation alone and has no byte here.
  u.b.uleb(3).str("total").u8(1).u8(3).uleb(5).u8(0x03).u32(0x8000);
  u.b.u8(0);
  Image image(
      {{".debug_abbrev", abbrev_table(kSymbolAbbrevs)},
       {".debug_info", unit(4, 0, u.b.s)},
       {".debug_line",
        line_program(4, v4_tables({}, {{"a.c", 0}}),
                     Program().set_address(0x1000).copy().advance_pc(0x100).end_sequence().b.s)}});
  asection *text = image.code(".text", 0x1000, 0x100);
  asection *data = image.code(".data", 0x8000, 0x10);
  // The helper creates code sections, so the flag is cleared to make this one a data section.
  data->flags &= ~TOV_SF_CODE;
  // The symbol's address is 0x1000 + 0x10, inside the range of "work" but not at its start; the
  // name and the range together select the function. The "nothing" symbol also lies within that
  // range and must fail because its name does not match.
  asymbol function{image.file(), "work", 0x10, TOV_SYM_FUNCTION | TOV_SYM_GLOBAL, text, {}};
  asymbol variable{image.file(), "total", 0, TOV_SYM_GLOBAL | TOV_SYM_OBJECT, data, {}};
  asymbol unknown{image.file(), "nothing", 0x20, TOV_SYM_FUNCTION | TOV_SYM_GLOBAL, text, {}};
  // The lookups are repeated until the reader changes from searching the units to its name hashes,
  // which the state checked after the loop confirms. The answers, including the failure for the
  // unknown name, must be the same before and after the change.
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const char *file = nullptr;
    unsigned line = 0;
    ASSERT_EQ(_tov_dwarf2_find_source_position(image.file(), nullptr, &function, nullptr, 0, &file,
                                               nullptr, &line, nullptr, dwarf_debug_section_names,
                                               image.slot()),
              1);
    EXPECT_STREQ(file, "/work/a.c");
    EXPECT_EQ(line, 12u);
    ASSERT_EQ(_tov_dwarf2_find_source_position(image.file(), nullptr, &variable, nullptr, 0, &file,
                                               nullptr, &line, nullptr, dwarf_debug_section_names,
                                               image.slot()),
              1);
    EXPECT_EQ(line, 3u);
    EXPECT_EQ(_tov_dwarf2_find_source_position(image.file(), nullptr, &unknown, nullptr, 0, &file,
                                               nullptr, &line, nullptr, dwarf_debug_section_names,
                                               image.slot()),
              0);
  }
  EXPECT_EQ(image.state()->name_hash_state, 1u);

  // A data address that a symbol names is answered with the variable's declaration.
  asymbol *symbols[] = {&variable, nullptr};
  const char *file = nullptr, *name = nullptr;
  unsigned line = 0;
  _tov_dwarf2_find_source_position(image.file(), symbols, nullptr, data, 0, &file, &name, &line,
                                   nullptr, dwarf_debug_section_names, image.slot());
  EXPECT_STREQ(file, "/work/a.c");
  EXPECT_EQ(line, 3u);
}

// Static locations: DW_OP_addr holds the address; DW_OP_addrx and DW_OP_constx index the
// unit's own table in .debug_addr, which a second unit's table follows here.
struct LocationCase {
  const char *label;
  // The bare expression. The test writes its length in front of it, as DW_FORM_exprloc requires.
  std::string expression;
  // Whether the unit carries an address base. Without one, an index has nothing to count from and
  // no address can be given.
  bool with_base;
  uint64_t address;  // 0: none
};

// An address counts if the expression consists of that one operation; with 0x9f behind it there is
// none. Index 3 would be at 8 + 3 * 4 = 20, still inside the section but in the header of the
// second table, so the unit's own table must set the bound. The huge index is 2^64 - 1, and 8 +
// index * 4 would wrap around to 4, so the check must not rely on that sum.
const LocationCase kLocations[] = {
    {"addr", std::string("\x03\x00\x80\x00\x00", 5), true, 0x8000},
    {"addr then another operation", std::string("\x03\x00\x80\x00\x00\x9f", 6), true, 0},
    {"addrx", "\xa1\x01", true, 0x5000},
    {"addrx of a two-byte index", std::string("\xa1\x82\x00", 3), true, 0x7000},
    {"constx", std::string("\xa2\x00", 2), true, 0x1000},
    {"addrx then another operation", "\xa1\x01\x9f", true, 0},
    {"addrx past the unit's table", "\xa1\x03", true, 0},
    {"addrx past the section", "\xa1\x40", true, 0},
    {"addrx of a huge index", "\xa1\xff\xff\xff\xff\xff\xff\xff\xff\x7f", true, 0},
    {"addrx with its index cut short", "\xa1\x81", true, 0},
    {"addrx without an address base", "\xa1\x01", false, 0},
};

TEST(VariableTest, StaticLocations) {
  Bytes addr;
  // The unit's table: the length 16 covers 4 more header bytes and three addresses, which makes 20
  // bytes in the section. The second table adds 16, for 36 in total.
  addr.u32(16).u16(5).u8(4).u8(0).u32(0x1000).u32(0x5000).u32(0x7000);
  addr.u32(12).u16(5).u8(4).u8(0).u32(0x9000).u32(0x9100);
  for (const LocationCase &k : kLocations) {
    SCOPED_TRACE(k.label);
    std::vector<Abbrev> abbrevs = {kCu,
                                   {2,
                                    DW_TAG_variable,
                                    false,
                                    {{DW_AT_name, DW_FORM_string},
                                     {DW_AT_decl_file, DW_FORM_data1},
                                     {DW_AT_decl_line, DW_FORM_data1},
                                     {DW_AT_location, DW_FORM_exprloc}}}};
    UnitBuilder u(5);
    u.b.raw(cu_start(0x1000, 0x10));
    // The abbreviation and the entry have to gain the attribute together, or the bytes after it
    // would be read as the wrong attributes.
    if (k.with_base) {
      abbrevs[0].attrs.push_back({DW_AT_addr_base, DW_FORM_sec_offset});
      u.b.u32(8);
    }
    u.b.uleb(2).str("v").u8(0).u8(7).uleb(k.expression.size()).raw(k.expression);
    u.b.u8(0);
    Image image({{".debug_abbrev", abbrev_table(abbrevs)},
                 {".debug_info", unit(5, 0, u.b.s)},
                 {".debug_addr", addr.s},
                 {".debug_line", line_program(5, v5_tables({"/w"}, {{"a.c", 0}}),
                                              Program()
                                                  .set_file(0)
                                                  .set_address(0x1000)
                                                  .copy()
                                                  .advance_pc(0x10)
                                                  .end_sequence()
                                                  .b.s)}});
    Messages messages;
    comp_unit *unit = image.next_unit();
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(scan_unit_for_symbols(unit));
    ASSERT_EQ(unit->variable_count, 1u);
    EXPECT_EQ(unit->variables[0]->address, k.address);
    EXPECT_FALSE(unit->variables[0]->on_stack);
    // An expression that gives no address is not an error in the data, so even the cut-off and
    // out-of-range rows must pass without a message.
    EXPECT_EQ(Messages::text(), "");
  }
}

// The second unit is in a link-once section and is reached by simply asking for the next one. The
// total size shows that the two sections are joined without any bytes between them.
TEST(LoadTest, SeveralInfoSectionsAreReadAsOne) {
  std::string first = unit(4, 0, Bytes().uleb(1).str("one.c").s);
  std::string second = unit(4, 0, Bytes().uleb(1).str("two.c").s);
  Image image({{".debug_abbrev", abbrev_table(kCuAbbrevs)},
               {".debug_info", first},
               {".gnu.linkonce.wi.x", second}});
  comp_unit *a = image.next_unit();
  comp_unit *b = image.next_unit();
  ASSERT_TRUE(a && b);
  EXPECT_STREQ(a->name, "one.c");
  EXPECT_STREQ(b->name, "two.c");
  EXPECT_EQ(image.state()->main_file.info_size, first.size() + second.size());
}

// There is no plain .debug_info section at all, so a link-once section has to be enough on its own
// to start reading.
TEST(LoadTest, LoneLinkOnceInfoSection) {
  Image image({{".debug_abbrev", abbrev_table(kCuAbbrevs)},
               {".gnu.linkonce.wi.only", unit(4, 0, Bytes().uleb(1).str("w.c").s)}});
  comp_unit *a = image.next_unit();
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "w.c");
}

TEST(LoadTest, CompressedSectionNameIsFoundWhenThePlainOneIsMissing) {
  Image image({{".debug_abbrev", abbrev_table(kCuAbbrevs)},
               {".zdebug_info", unit(4, 0, Bytes().uleb(1).str("z.c").s)}});
  comp_unit *a = image.next_unit();
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "z.c");
}

TEST(LoadTest, MissingSectionIsReported) {
  Image image({{".debug_info", unit(4, 0, Bytes().uleb(1).str("z.c").s)}});
  Messages messages;
  EXPECT_EQ(image.next_unit(), nullptr);
  EXPECT_EQ(Messages::text(), "DWARF error: can't find .debug_abbrev section.\n");
}

// A section whose load failed is not loaded again: its message comes once, and every later
// use fails at once with the first failure's error; other sections of the file still load.
TEST(LoadTest, FailedLoadIsRememberedPerSectionAndFile) {
  Image image({{".debug_info", unit(4, 0, Bytes().uleb(1).str("z.c").s)},
               {".debug_abbrev", abbrev_table({kCu})}});
  ASSERT_TRUE(image.load());
  dwarf2_debug_file *f = &image.state()->main_file;
  Messages messages;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Clearing the error in every round makes sure that the code checked below was set again by
    // this call and is not left over from the first failure.
    tov_set_error(TOV_ERR_NONE);
    EXPECT_FALSE(_tov_dwarf2_load_section(f, dwarf_debug_section_names, DWARF_SECTION_STR, nullptr,
                                          4, &f->str_buffer, &f->str_size));
    EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
    EXPECT_EQ(f->str_buffer, nullptr);
  }
  EXPECT_EQ(Messages::text(), "DWARF error: can't find .debug_str section.\n");
  // The remembered failure belongs to .debug_str; the abbreviations of the same file must load as
  // usual.
  EXPECT_TRUE(_tov_dwarf2_load_section(f, dwarf_debug_section_names, DWARF_SECTION_ABBREV, nullptr,
                                       0, &f->abbrev_buffer, &f->abbrev_size));
  // A bad offset into a loaded section is reported at every use.
  for (int round = 0; round < 2; ++round)
    EXPECT_FALSE(_tov_dwarf2_load_section(f, dwarf_debug_section_names, DWARF_SECTION_ABBREV,
                                          nullptr, 1000, &f->abbrev_buffer, &f->abbrev_size));
  // The size of 18 is that of kCu's table: 3 bytes for number, tag and children flag, 6 attributes
  // of 2 bytes each, 2 zeros that end the attributes and 1 that ends the table.
  EXPECT_EQ(Messages::text(),
            "DWARF error: can't find .debug_str section.\n"
            "DWARF error: offset (1000) greater than or equal to .debug_abbrev size (18)\n"
            "DWARF error: offset (1000) greater than or equal to .debug_abbrev size (18)\n");
}

TEST(LookupTest, UnitWithoutRangesIsFoundThroughItsLineTableAndTriedOnce) {
  // The unit has no address attributes, so its range [0x4000, 0x4010) can be learned solely by
  // decoding its line table. The first lookup has to do this for the units kept in a list of their
  // own.
  const std::vector<Abbrev> abbrevs = {{1,
                                        DW_TAG_compile_unit,
                                        false,
                                        {{DW_AT_name, DW_FORM_string},
                                         {DW_AT_stmt_list, DW_FORM_sec_offset},
                                         {DW_AT_language, DW_FORM_data1}}}};
  std::string info = unit(4, 0, Bytes().uleb(1).str("a.c").u32(0).u8(0x0c).s);
  Program p;
  p.set_address(0x4000).advance_line(41).copy().advance_pc(0x10).end_sequence();
  Image image({{".debug_abbrev", abbrev_table(abbrevs)},
               {".debug_info", info},
               {".debug_line", line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s)}});
  asection *text = image.code(".text", 0x4000, 0x100);
  Found f = find(image, text, 0x4008);
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.line, 42u);
  // The unit has left the list, so later lookups do not go through its line table in search of
  // ranges again.
  EXPECT_EQ(image.state()->main_file.units_without_ranges, nullptr);
  // Now the trie knows the unit.
  EXPECT_EQ(find(image, text, 0x4004).line, 42u);
  // The address is still inside the .text section but is the exclusive end of the sequence, so
  // neither the line table nor the trie may answer for it.
  EXPECT_FALSE(find(image, text, 0x4010).ok);
}

// In a relocatable object both sections start at 0, and an address alone cannot tell them apart.
// The reader gives them temporary addresses for its own use, which must respect the alignment of
// 2^4 = 16.
TEST(LookupTest, RelocatableObjectSectionsGetDistinctTemporaryAddresses) {
  Image image({{".debug_abbrev", abbrev_table(kCuAbbrevs)},
               {".debug_info", unit(4, 0, Bytes().uleb(1).str("r.c").s)}});
  image.file()->flags = TOV_FILE_HAS_RELOCS;
  asection *a = image.code(".text.a", 0, 0x30);
  asection *b = image.code(".text.b", 0, 0x30);
  a->align_log2 = b->align_log2 = 4;
  const char *file, *function;
  unsigned line;
  // The lookup is made for its effect on the state, which places the sections when it is first set
  // up.
  _tov_dwarf2_find_source_position(image.file(), nullptr, nullptr, b, 4, &file, &function, &line,
                                   nullptr, dwarf_debug_section_names, image.slot());
  dwarf2_debug *state = image.state();
  ASSERT_NE(state, nullptr);
  ASSERT_GT(state->placed_count, 1);
  tov_vma ta = 0, tb = 0;
  for (int i = 0; i < state->placed_count; ++i) {
    if (state->placed_sections[i].section == a) ta = state->placed_sections[i].temporary_address;
    if (state->placed_sections[i].section == b) tb = state->placed_sections[i].temporary_address;
  }
  EXPECT_NE(ta, tb);
  EXPECT_EQ(tb % 16, 0u);
  // The temporary addresses are kept in the reader's state. The sections must show their own
  // address again after the lookup, as other users of the file read it.
  EXPECT_EQ(a->virtual_address, 0u);
  EXPECT_EQ(b->virtual_address, 0u);
}

TEST(LookupTest, DeclarationFileThroughAnotherUnitNeedsOnlyItsLineTable) {
  // Unit 1 declares "shared" (file 2 of its table); unit 2's function names it through
  // DW_FORM_ref_addr.
  const std::vector<Abbrev> abbrevs = {
      kCu,
      {2,
       DW_TAG_subprogram,
       false,
       {{DW_AT_name, DW_FORM_string},
        {DW_AT_decl_file, DW_FORM_data1},
        {DW_AT_decl_line, DW_FORM_data1}}},
      {3,
       DW_TAG_subprogram,
       false,
       {{DW_AT_specification, DW_FORM_ref_addr},
        {DW_AT_low_pc, DW_FORM_addr},
        {DW_AT_high_pc, DW_FORM_data4}}},
  };
  UnitBuilder one(4);
  one.b.raw(cu_start(0x1000, 0x10));
  // DW_FORM_ref_addr counts from the start of the section, not of the unit. The offset can be used
  // unchanged because this unit comes first; with anything in front of it, that size would have to
  // be added.
  size_t decl = one.offset();
  one.b.uleb(2).str("shared").u8(2).u8(77).u8(0);
  std::string u1 = unit(4, 0, one.b.s);
  UnitBuilder two(4);
  two.b.raw(Bytes().uleb(1).str("b.c").str("/work").u32(0).u32(0x2000).u32(0x100).u8(0x0c).s);
  two.b.uleb(3).u32(decl).u32(0x2000).u32(0x20).u8(0);
  // Both units name offset 0 and so use this one program. File 2 is "h.h", and the rows cover unit
  // 2's addresses alone.
  std::string line =
      line_program(4, v4_tables({}, {{"a.c", 0}, {"h.h", 0}}),
                   Program().set_address(0x2000).copy().advance_pc(0x100).end_sequence().b.s);
  Image image({{".debug_abbrev", abbrev_table(abbrevs)},
               {".debug_info", u1 + unit(4, 0, two.b.s)},
               {".debug_line", line}});
  asection *text = image.code(".text", 0x1000, 0x2000);
  // Reads unit 1 ahead of the lookup and keeps the pointer, so that its state can be examined
  // afterwards.
  comp_unit *first = image.next_unit();
  ASSERT_NE(first, nullptr);
  Found f = find(image, text, 0x2008);
  EXPECT_EQ(f.function, "shared");
  // The list starts with the unit read last, which is unit 2 once the lookup has reached it.
  comp_unit *second = image.state()->main_file.units;
  ASSERT_NE(second, first);
  ASSERT_EQ(second->function_count, 1u);
  EXPECT_STREQ(second->functions[0]->decl_file, "/work/h.h");
  EXPECT_EQ(second->functions[0]->decl_line, 77u);
  // Turning unit 1's file number into a path needs its line table and nothing else. A full scan of
  // its entries for one borrowed declaration would be wasted work, so the unit must remain
  // unscanned.
  EXPECT_TRUE(first->line_decoded);
  EXPECT_FALSE(first->scanned);
}

}  // namespace
