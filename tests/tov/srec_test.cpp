// S-records, plain and with symbols: the fixtures, written records, round trips and
// malformed records.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/tov/hex_fixture.h"

namespace {

using hextest::InSection;
using hextest::OutSection;

using namespace std::string_literals;

// One fixture and what reading it must give. The vectors are compared with ==, so sections and
// symbols must also come back in the order listed.
struct FixtureCase {
  const char *file;
  const char *target;
  std::vector<InSection> sections;
  tov_vma start;
  std::vector<std::pair<std::string, tov_vma>> symbols;
};

TEST(Srec, FixturesGiveTheirSectionsSymbolsAndStart) {
  // The s suffix keeps the explicit \0 as part of the expected contents. A string built from a
  // plain char pointer would stop before it and come out one byte short.
  const std::vector<InSection> s19 = {
      {".sec1", 0x1000, "plain S19 text at 0x1000\0"s},
      {".sec2", 0x2000, "another S19 string\0"s},
  };
  const FixtureCase cases[] = {
      {"hello.s19", "srec", s19, 0x1000, {}},
      {"hello.s28", "srec", {{".sec1", 0x123456, "S28 text at 0x123456\0"s}}, 0x123456, {}},
      {"hello.s37",
       "srec",
       {{".sec1", 0x08000000, "S37 text at 0x08000000\0"s},
        {".sec2", 0x08001000, "more S37 text\0"s}},
       0x08000000,
       {}},
      {"symbols.srec", "symbolsrec", s19, 0x1000, {{"_start", 0x1000}, {"message", 0x2000}}},
      {"inline-symbols.s19", "srec", s19, 0x1000, {{"first", 0x1000}, {"second", 0x2000}}},
      // A blank line, a line of blanks and a "$" line after the last data record.
      {"trailing.s19", "srec", s19, 0x1000, {}},
  };
  for (const FixtureCase &c : cases) {
    SCOPED_TRACE(c.file);
    hextest::Opened o = hextest::open_and_read(hextest::fixture(c.file));
    // Fatal, because the checks below use o.file. A fixture that can't be read therefore ends the
    // whole test, and the cases after it do not run.
    ASSERT_TRUE(o.ok) << tov_error_message(tov_get_error());
    EXPECT_EQ(o.target, c.target);
    EXPECT_EQ(o.sections, c.sections);
    EXPECT_EQ(o.file->start_address, c.start);
    std::vector<std::pair<std::string, tov_vma>> symbols;
    for (asymbol *s : o.symbols) {
      symbols.emplace_back(s->name, s->value);
      // The symbols belong to the absolute section, so value is the full address and not an
      // offset: message has 0x2000 itself, although .sec2 starts there.
      EXPECT_EQ(s->section, &tov_abs_section);
      EXPECT_EQ(s->flags, TOV_SYM_GLOBAL);
    }
    EXPECT_EQ(symbols, c.symbols);
    // The flag must agree with the symbol list in both directions: set for symbols.srec and
    // inline-symbols.s19, clear for the other fixtures.
    EXPECT_EQ((o.file->flags & TOV_FILE_HAS_SYMBOLS) != 0, !c.symbols.empty());
  }
}

// Runs the body in a fresh directory, so that the file name "o.s19" (which the header
// record carries) is the same on every run.
template <class F>
void in_scratch_dir(const std::string &name, F body) {
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(testrun::scratch_dir(name).c_str()), 0);
  body();
  ASSERT_EQ(chdir(saved), 0);
}

// Gives n consecutive byte values from first on, wrapping after 0xff: bytes_of(3, 0xfe) is FE
// 00-terminated by nothing special, just FE FF 00. The length is held by the string, so zero bytes
// are kept.
std::string bytes_of(size_t n, unsigned first = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((first + i) & 0xff);
  return s;
}

// Compares whole files byte for byte, checksums and CRLF line ends included. The record type is
// chosen for the file, not per record: 32 bytes at 0xfff0 end at 0x1000f, so even the record at
// 0xFFF0 is S2, and the terminator is S8 although the start address is 0.
TEST(Srec, WrittenRecords) {
  struct Case {
    const char *what;
    std::vector<OutSection> sections;
    tov_vma start;
    bool always_s3;
    std::string text;
  };
  // Count 08 covers two address bytes, the five characters of "o.s19" and the checksum. The bytes
  // 08 to 39 add up to 0x182; the complement of the low byte 0x82 is 7D.
  const std::string header = "S00800006F2E7331397D\r\n";
  const Case cases[] = {
      {"S1 data and S9",
       {{"a", 0x1000, "AB"}},
       0x1000,
       false,
       header + "S1051000414267\r\nS9031000EC\r\n"},
      {"data ending above 0xFFFF switches to S2 and S8",
       {{"a", 0xfff0, bytes_of(32)}},
       0,
       false,
       header + "S21400FFF0000102030405060708090A0B0C0D0E0F84\r\n"
                "S214010000101112131415161718191A1B1C1D1E1F72\r\nS804000000FB\r\n"},
      {"always S3",
       {{"a", 0x10, "Z"}},
       0x10,
       true,
       header + "S306000000105A8F\r\nS70500000010EA\r\n"},
      {"out of order by address",
       {{"b", 0x21, "y"}, {"a", 0x20, "x"}},
       0,
       false,
       header + "S10400207863\r\nS10400217961\r\nS9030000FC\r\n"},
      {"not loaded: nothing written",
       {{"bss", 0x40, "zz", TOV_SF_OCCUPIES_MEMORY | TOV_SF_FILE_DATA}},
       0,
       false,
       header + "S9030000FC\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    in_scratch_dir("tov-srec-write", [&] {
      // A global that the writer reads, so it is reset right after the write. The write is checked
      // with EXPECT, not ASSERT, so that a failure still reaches the reset and later cases are
      // unaffected.
      tov_srec_always_s3 = c.always_s3;
      EXPECT_TRUE(hextest::write_sections("o.s19", "srec", c.sections, c.start));
      tov_srec_always_s3 = false;
      EXPECT_EQ(hextest::slurp("o.s19"), c.text);
    });
  }
}

// The count field is one byte, at most 255. With two address bytes and a checksum that leaves 252
// data bytes, so 300 bytes are split into 252 and 48. A length of 0 is raised to 1, as the writer
// could otherwise make no progress.
TEST(Srec, RecordLengthIsBroughtIntoRange) {
  struct Case {
    unsigned length;
    size_t bytes;
    std::vector<size_t> per_record;
    unsigned kept;
  };
  const Case cases[] = {
      {0, 3, {1, 1, 1}, 1},
      {300, 300, {252, 48}, 252},
      {16, 40, {16, 16, 8}, 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    const std::string path = testrun::scratch_dir("tov-srec-len") + "/o.s19";
    tov_srec_record_length = c.length;
    EXPECT_TRUE(hextest::write_sections(path, "srec", {{"a", 0, bytes_of(c.bytes)}}));
    // The writer stores the adjusted length back in the global, which is why it is checked before
    // being set back to 16, the length the other expected texts rely on.
    EXPECT_EQ(tov_srec_record_length, c.kept);
    tov_srec_record_length = 16;
    std::vector<size_t> per_record;
    std::string text = hextest::slurp(path);
    // The S0 header comes first, so the first S1 record also follows a newline. The two digits at
    // at + 3 are the count; taking off 3 for address and checksum leaves the data bytes, for
    // example 0x13 - 3 = 16.
    for (size_t at = text.find("\nS1"); at != std::string::npos; at = text.find("\nS1", at + 1))
      per_record.push_back(std::stoul(text.substr(at + 3, 2), nullptr, 16) - 3);
    EXPECT_EQ(per_record, c.per_record);
  }
}

// Count 2B is 43: two address bytes, 40 characters and the checksum. With no sections, the header
// and the S9 record are the entire output.
TEST(Srec, HeaderRecordCarriesTheFirst40CharactersOfTheName) {
  in_scratch_dir("tov-srec-name", [] {
    const std::string name = "0123456789012345678901234567890123456789-and-more.srec";
    EXPECT_TRUE(hextest::write_sections(name, "srec", {}));
    EXPECT_EQ(hextest::slurp(name),
              "S02B000030313233343536373839303132333435363738393031323334353637383930313233343536"
              "373839A0\r\nS9030000FC\r\n");
  });
}

TEST(Srec, SymbolHeaderIsWrittenForSymbolsrec) {
  in_scratch_dir("tov-srec-sym", [] {
    tov *file = nullptr;
    // Passing &file leaves the file open, so that symbols can be attached before tov_close.
    ASSERT_TRUE(hextest::write_sections("o.s19", "symbolsrec", {{".text", 0x1000, "AB"}}, 0x1000,
                                        nullptr, &file));
    asymbol *text_symbol = file->target->new_symbol(file);
    text_symbol->name = "entry";
    // Relative to its section: 1 in .text at 0x1000 is written as $1001. The absolute symbol below
    // is written with its value unchanged.
    text_symbol->value = 1;
    text_symbol->flags = TOV_SYM_GLOBAL;
    text_symbol->section = file->sections;
    asymbol *abs_symbol = file->target->new_symbol(file);
    abs_symbol->name = "limit";
    abs_symbol->value = 0x4000;
    abs_symbol->flags = TOV_SYM_GLOBAL;
    abs_symbol->section = &tov_abs_section;
    // The table ends with a null pointer that symbol_count leaves out. It is a local array, so it
    // has to stay alive until tov_close has written the symbols.
    asymbol *table[] = {text_symbol, abs_symbol, nullptr};
    file->symbol_table = table;
    file->symbol_count = 2;
    ASSERT_TRUE(tov_close(file));
    const std::string text = hextest::slurp("o.s19");
    EXPECT_EQ(text,
              "$$ o.s19\r\n  entry $1001\r\n  limit $4000\r\n$$ \r\n"
              "S00800006F2E7331397D\r\nS1051000414267\r\nS9031000EC\r\n");
    hextest::Opened o = hextest::open_and_read("o.s19");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.target, "symbolsrec");
    ASSERT_EQ(o.symbols.size(), 2u);
    EXPECT_STREQ(o.symbols[0]->name, "entry");
    // Read back as the full address, since the format records no section for a symbol.
    EXPECT_EQ(o.symbols[0]->value, 0x1001u);
  });
}

TEST(Srec, RoundTripKeepsSectionsAndContents) {
  const std::string big = bytes_of(5000, 9);
  for (const char *target : {"srec", "symbolsrec"}) {
    SCOPED_TRACE(target);
    // The bases call for 16, 24 and 32-bit addresses. For 0x100 the data ends at 0x4100 + 5000 =
    // 0x5488, still within 16 bits.
    for (tov_vma base : {tov_vma{0x100}, tov_vma{0x120000}, tov_vma{0x20000000}}) {
      const std::vector<OutSection> out = {
          {".text", base, "some code"},
          {".data", base + 0x4000, big},
      };
      const std::string path = testrun::scratch_dir("tov-srec-rt") + "/rt.srec";
      ASSERT_TRUE(hextest::write_sections(path, target, out, base));
      hextest::Opened o = hextest::open_and_read(path, target);
      ASSERT_TRUE(o.ok) << tov_error_message(tov_get_error());
      // Section names are not stored in the records, so .text and .data return as .sec1 and .sec2.
      // The address gap keeps them apart, while the many records of big must join into one
      // section.
      const std::vector<InSection> expected = {{".sec1", base, "some code"},
                                               {".sec2", base + 0x4000, big}};
      EXPECT_EQ(o.sections, expected);
      EXPECT_EQ(o.file->start_address, base);
    }
  }
}

struct Malformed {
  const char *file;
  std::string message;  // after "<path>"
  tov_error_type error;
};

TEST(Srec, MalformedRecords) {
  // In odd-digits.s19 the reader meets the carriage return, octal 015, where a hex digit is due.
  // An empty message means that nothing at all may be reported, not even the path.
  const Malformed cases[] = {
      {"bad-checksum.s19", ":2: bad checksum in S-record file\n", TOV_ERR_BAD_VALUE},
      {"odd-digits.s19", ":2: unexpected character `\\015' in S-record file\n", TOV_ERR_BAD_VALUE},
      {"non-hex.s19", ":2: unexpected character `G' in S-record file\n", TOV_ERR_BAD_VALUE},
      {"bad-char.s19", ":2: unexpected character `#' in S-record file\n", TOV_ERR_BAD_VALUE},
      {"short-count.s19", ":2: byte count 2 too small\n", TOV_ERR_BAD_VALUE},
      {"truncated.s19", "", TOV_ERR_TRUNCATED},
      {"s-word.txt", "", TOV_ERR_WRONG_FORMAT},
  };
  for (const Malformed &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = hextest::fixture(c.file);
    tovtest::FilePtr file(tov_open_for_reading(path.c_str(), "srec"));
    ASSERT_TRUE(file);
    hextest::Messages messages;
    // Calls the target's own recognizer directly, so the error and message checked are those of
    // this one reader. The message collector has to exist before the call.
    EXPECT_EQ(srec_target.recognize[TOV_FORMAT_OBJECT](file.get()), nullptr);
    EXPECT_EQ(tov_get_error(), c.error);
    EXPECT_EQ(messages.str(), c.message.empty() ? "" : path + c.message);
  }
}

TEST(Srec, ScanEdgeCases) {
  struct Case {
    const char *what;
    std::string text;
    bool ok;
    size_t sections;
  };
  // Count 0x13 is 19: two address bytes, 16 data bytes and the checksum. This record fills 0x0 to
  // 0xF and the next starts at 0x10, so the two are contiguous.
  const std::string s1 = "S1130000000102030405060708090A0B0C0D0E0F74\n";
  const std::string s1b = "S1130010101112131415161718191A1B1C1D1E1F64\n";
  // A symbol line ends the current section, even when the next address follows on. A cut "$" line
  // or run of blanks is accepted, but a cut symbol is an error.
  const Case cases[] = {
      {"two contiguous records: one section", s1 + s1b, true, 1},
      {"a symbol line between them: two", s1 + " sym 10\n" + s1b, true, 2},
      {"anything after the termination record is never read", s1 + "S9030000FC\n#garbage", true, 1},
      {"a '$' line cut by the end of the file", s1 + "$$ no newline", true, 1},
      {"a line of blanks cut by the end of the file", s1 + "   ", true, 1},
      {"a symbol cut by the end of the file", s1 + " sym 10", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tovtest::scratch_file("edge.s19", c.text);
    hextest::Opened o = hextest::open_and_read(path, "srec");
    EXPECT_EQ(o.ok, c.ok);
    // The section count is compared only after a successful read, so the 0 in the failing case is
    // not checked.
    if (c.ok) EXPECT_EQ(o.sections.size(), c.sections);
  }
}

// The section is sized when the format is recognized, but the contents are parsed from the file
// again on request. Swapping the file in between makes the two passes disagree, and the second
// must fail with an error.
TEST(Srec, RecordsThatNoLongerFitTheSectionAreAnErrorNotAnOverflow) {
  // Works on a scratch copy, because the same path is overwritten below.
  const std::string path = testrun::write_file(testrun::scratch_dir("tov-srec-long") + "/f.s19",
                                               hextest::slurp(hextest::fixture("one-record.s19")));
  tovtest::FilePtr file(tov_open_for_reading(path.c_str(), nullptr));
  ASSERT_TRUE(tov_recognize_format(file.get(), TOV_FORMAT_OBJECT));
  ASSERT_EQ(file->section_count, 1u);
  testrun::write_file(path, hextest::slurp(hextest::fixture("long-record.s19")));
  // Reopened on the next read, so that no buffered text of the old file is seen.
  ASSERT_TRUE(tov_cache_close_stream(file.get()));
  char buffer[16];
  EXPECT_FALSE(tov_get_section_contents(file.get(), file->sections, buffer, 0, sizeof buffer));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
}

}  // namespace
