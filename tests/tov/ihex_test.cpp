// Intel Hex: reading the fixtures, the records written for chosen contents, round trips,
// and malformed records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/hex_fixture.h"

namespace {

using hextest::InSection;
using hextest::OutSection;

using namespace std::string_literals;

// Tests Intel Hex in both directions, through the fixture helpers that write sections to a scratch
// file and read a file back into comparable sections. Writing is checked record by record as text,
// then by reading the output again. The format carries no section names, so sections read back are
// numbered .sec1, .sec2 and so on in file order. Failure tests look at both the library's error
// code and its message, with the message catcher created before the call that should fail.
TEST(Ihex, FixtureSectionsHoldTheTextsAtTheirAddresses) {
  hextest::Opened o = hextest::open_and_read(hextest::fixture("hello.hex"));
  ASSERT_TRUE(o.ok) << tov_error_message(tov_get_error());
  EXPECT_EQ(o.target, "ihex");
  // The s suffix keeps the NUL that ends each text, which a plain literal converted to std::string
  // would lose.
  const std::vector<InSection> expected = {
      {".sec1", 0x10000, "segment text at 0x10000\0"s},
      {".sec2", 0x08000100, "firmware version 1.2.3\0"s},
      {".sec3", 0x08000200, "second block of text\0"s},
  };
  EXPECT_EQ(o.sections, expected);
  EXPECT_EQ(o.file->start_address, 0x08000101u);
  EXPECT_TRUE(o.symbols.empty());
  for (asection *s = o.file->sections; s; s = s->next) EXPECT_EQ(s->flags, 0x103u);
}

TEST(Ihex, EndRecordAloneIsAnEmptyFile) {
  hextest::Opened o = hextest::open_and_read(hextest::fixture("empty.hex"));
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.sections.empty());
  EXPECT_EQ(o.file->start_address, 0u);
}

// Records of a file, CR LF separated.
std::vector<std::string> records_of(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A text that ends in CR LF gives no empty last record, because start then equals the size; a
  // last piece without the separator is still returned.
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Returns n bytes that count up from first and wrap after 0xff, so bytes_of(3, 254) is FE FF 00. A
// counting pattern makes lost or shifted bytes show up in comparisons.
std::string bytes_of(size_t n, unsigned first = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((first + i) & 0xff);
  return s;
}

TEST(Ihex, WrittenRecords) {
  struct Case {
    const char *what;
    std::vector<OutSection> sections;
    tov_vma start;
    std::vector<std::string> records;
  };
  // In the first case 8 bytes fit from 0x1fff8 to the end of the 64 KiB window, so the other 12
  // follow a new segment record at offset 0. Segment 1000 stands for 0x10000, as segments count
  // 16-byte steps. 0x12345678 is too high for segments and takes the linear form, upper half 1234
  // and offset 5678. A start address of 0 writes no start record. The last two digits make a
  // record's bytes sum to 0 modulo 256: 02 + 02 + 10 + EC = 0x100.
  const Case cases[] = {
      {"segment windows across 64 KiB",
       {{"a", 0x1fff8, bytes_of(20)}},
       0,
       {":020000021000EC", ":08FFF8000001020304050607E5", ":020000022000DC",
        ":0C00000008090A0B0C0D0E0F1011121352", ":00000001FF"}},
      {"extended linear address and a 32-bit start",
       {{"a", 0x12345678, "AB"}},
       0x12345678,
       {":020000041234B4", ":025678004142AD", ":0400000512345678E3", ":00000001FF"}},
      {"start segment address",
       {{"a", 0x10, "Z"}},
       0x1234,
       {":010010005A95", ":0400000300001234B3", ":00000001FF"}},
      {"sign-extended 64-bit address is cut to 32 bits",
       {{"a", 0xffffffff80001000u, "q"}},
       0,
       {":0200000480007A", ":01100000717E", ":00000001FF"}},
      {"sections set out of order come out by address",
       {{"b", 0x20, "2"}, {"a", 0x10, "1"}},
       0,
       {":0100100031BE", ":0100200032AD", ":00000001FF"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The scratch file is written and then read as raw text, so the reader of the library plays no
    // part in this check.
    const std::string path = testrun::scratch_dir("tov-ihex-write") + "/out.hex";
    ASSERT_TRUE(hextest::write_sections(path, "ihex", c.sections, c.start))
        << tov_error_message(tov_get_error());
    std::string text = hextest::slurp(path);
    // The last record must end in CR LF as well; records_of would accept a file without it.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    std::vector<std::string> records = records_of(text);
    EXPECT_EQ(records, c.records);
  }
}

TEST(Ihex, AddressesBeyond32BitsAreRefused) {
  hextest::Messages messages;
  const std::string path = testrun::scratch_dir("tov-ihex-64") + "/out.hex";
  // 0x100000000 has a bit above the low 32 and is not a sign-extended 32-bit value, unlike
  // 0xffffffff80001000 in the written records, so it cannot be cut down.
  EXPECT_FALSE(hextest::write_sections(path, "ihex", {{"a", 0x100000000u, "x"}}));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  EXPECT_EQ(messages.str(), path + " 64-bit address 0x100000000 out of range for Intel Hex file\n");
}

TEST(Ihex, RoundTripKeepsSectionsAndContents) {
  std::string big = bytes_of(40000, 7);
  // The 40000 bytes at 0x30000 end at 0x39c40, inside one 64 KiB window, so they come back as a
  // single section.
  const std::vector<OutSection> out = {
      {".text", 0x0, "code bytes here"},
      {".data", 0x30000, big},
      {".rodata", 0x08000000, "read only text\0"s},
      {".bss", 0x20000000, std::string(64, '\0'), TOV_SF_OCCUPIES_MEMORY},  // not loaded
  };
  const std::string path = testrun::scratch_dir("tov-ihex-rt") + "/rt.hex";
  ASSERT_TRUE(hextest::write_sections(path, "ihex", out, 0x30000))
      << tov_error_message(tov_get_error());
  hextest::Opened o = hextest::open_and_read(path);
  ASSERT_TRUE(o.ok) << tov_error_message(tov_get_error());
  EXPECT_EQ(o.target, "ihex");
  // There are three sections rather than four, as .bss is not loaded and leaves no records. The
  // others come back under generated names.
  const std::vector<InSection> expected = {
      {".sec1", 0x0, "code bytes here"},
      {".sec2", 0x30000, big},
      {".sec3", 0x08000000, "read only text\0"s},
  };
  EXPECT_EQ(o.sections, expected);
  EXPECT_EQ(o.file->start_address, 0x30000u);
}

TEST(Ihex, ContentsAcrossAddressWindowsComeBackAsOneSectionPerWindow) {
  // Each extended address record ends the run being read.
  std::string big = bytes_of(70000, 3);
  const std::string path = testrun::scratch_dir("tov-ihex-win") + "/win.hex";
  ASSERT_TRUE(hextest::write_sections(path, "ihex", {{".data", 0x0fff0, big}}));
  hextest::Opened o = hextest::open_and_read(path);
  ASSERT_TRUE(o.ok);
  // The 70000 bytes split at multiples of 0x10000: 0x10 bytes up to 0x10000, a full window of
  // 0x10000, and the remaining 4448 at 0x20000.
  const std::vector<InSection> expected = {
      {".sec1", 0x0fff0, big.substr(0, 0x10)},
      {".sec2", 0x10000, big.substr(0x10, 0x10000)},
      {".sec3", 0x20000, big.substr(0x10010)},
  };
  EXPECT_EQ(o.sections, expected);
}

// Recognition of one malformed file through the vector's own slot: its message and error.
struct Malformed {
  const char *file;
  std::string message;  // after "<path>"
  tov_error_type error;
};

TEST(Ihex, MalformedRecords) {
  const Malformed cases[] = {
      {"bad-checksum.hex", ":2: bad checksum in Intel Hex file (expected 142, found 0)\n",
       TOV_ERR_BAD_VALUE},
      {"odd-digits.hex", ":2: unexpected character `\\015' in Intel Hex file\n", TOV_ERR_BAD_VALUE},
      {"non-hex.hex", ":2: unexpected character `G' in Intel Hex file\n", TOV_ERR_BAD_VALUE},
      {"bad-char.hex", ":2: unexpected character `#' in Intel Hex file\n", TOV_ERR_BAD_VALUE},
      {"bad-type.hex", ":2: unrecognized ihex type 6 in Intel Hex file\n", TOV_ERR_BAD_VALUE},
      {"bad-start.hex", ":2: bad extended start address length in Intel Hex file\n",
       TOV_ERR_BAD_VALUE},
      {"truncated.hex", "", TOV_ERR_TRUNCATED},
      {"plain.txt", "", TOV_ERR_WRONG_FORMAT},
  };
  for (const Malformed &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = hextest::fixture(c.file);
    // The target is named, so detection does not pick a vector and even plain.txt reaches the
    // Intel Hex reader.
    tovtest::FilePtr file(tov_open_for_reading(path.c_str(), "ihex"));
    ASSERT_TRUE(file);
    hextest::Messages messages;
    // Calling the slot directly, not tov_recognize_format, shows the error code the reader itself
    // sets. A truncated file and one of another format differ only in that code, as neither gives
    // a message.
    EXPECT_EQ(ihex_target.recognize[TOV_FORMAT_OBJECT](file.get()), nullptr);
    EXPECT_EQ(tov_get_error(), c.error);
    EXPECT_EQ(messages.str(), c.message.empty() ? "" : path + c.message);
  }
}

TEST(Ihex, RecordsThatNoLongerFitTheSectionAreAnErrorNotAnOverflow) {
  // The file is read, then replaced by one whose first record holds twice the bytes.
  const std::string path = testrun::write_file(testrun::scratch_dir("tov-ihex-long") + "/f.hex",
                                               hextest::slurp(hextest::fixture("one-record.hex")));
  tovtest::FilePtr file(tov_open_for_reading(path.c_str(), nullptr));
  ASSERT_TRUE(tov_recognize_format(file.get(), TOV_FORMAT_OBJECT));
  // With exactly one section, file->sections below is the one made from the record that gets
  // replaced.
  ASSERT_EQ(file->section_count, 1u);
  testrun::write_file(path, hextest::slurp(hextest::fixture("long-record.hex")));
  // Reopened on the next read, so that no buffered text of the old file is seen.
  ASSERT_TRUE(tov_cache_close_stream(file.get()));
  hextest::Messages messages;
  char buffer[16];
  // The section keeps the size found during recognition, while its contents are parsed from the
  // text only now. The longer record therefore meets a section sized for the old file, and the
  // read must fail instead of storing the extra bytes.
  EXPECT_FALSE(tov_get_section_contents(file.get(), file->sections, buffer, 0, sizeof buffer));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  EXPECT_EQ(messages.str(), path + ": bad section length in ihex_read_section\n");
}

}  // namespace
