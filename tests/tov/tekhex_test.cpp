// Tektronix extended hex: the fixture, the sparse store, partial transfers, written
// records, round trips, malformed files and failed writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/hex_fixture.h"

namespace {

using hextest::InSection;
using hextest::OutSection;

using namespace std::string_literals;

TEST(Tekhex, FixtureSectionsAndSymbols) {
  // No target is named, so the check on o.target below shows that the format was recognized from
  // the contents.
  hextest::Opened o = hextest::open_and_read(hextest::fixture("hello.tek"));
  ASSERT_TRUE(o.ok) << tov_error_message(tov_get_error());
  EXPECT_EQ(o.target, "tekhex");
  // The data symbol of a code section goes to a second section of the same name.
  const std::vector<InSection> expected = {
      {".text", 0x2000, "Tektronix hex text\0"s},
      {".text", 0x0, ""},
  };
  EXPECT_EQ(o.sections, expected);
  asection *text = o.file->sections;
  EXPECT_EQ(text->flags, TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA | TOV_SF_CODE);
  EXPECT_EQ(text->next->flags,
            TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA | TOV_SF_DATA);
  struct Sym {
    std::string name;
    tov_vma value;
    flagword flags;
    asection *section;
    bool operator==(const Sym &) const = default;
  };
  std::vector<Sym> symbols;
  for (asymbol *s : o.symbols) symbols.push_back({s->name, s->value, s->flags, s->section});
  // Values are relative to the section: "start" lies at the section's address 0x2000 and so has
  // value 0. The absolute symbol keeps its full value, 0x4000.
  const std::vector<Sym> want = {
      {"start", 0x0, TOV_SYM_GLOBAL, text},
      {"counter", 0x10, TOV_SYM_LOCAL, text->next},
      {"limit", 0x4000, TOV_SYM_GLOBAL, &tov_abs_section},
  };
  EXPECT_TRUE(symbols == want);
  EXPECT_TRUE(o.file->flags & TOV_FILE_HAS_SYMBOLS);
}

TEST(Tekhex, TerminationRecordAloneIsAnEmptyFile) {
  hextest::Opened o = hextest::open_and_read(hextest::fixture("empty.tek"));
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.sections.empty());
  EXPECT_TRUE(o.symbols.empty());
}

TEST(Tekhex, ReadingEdgeCases) {
  struct Case {
    const char *what;
    std::string text;
    bool ok;
    std::vector<InSection> sections;
  };
  // In "%1264441FFE01020304", 12 is the length in hex (18 characters after the percent sign), 6
  // the record type, 44 the checksum, and 41FFE an address of four digits; data follows. The .a
  // record gives a range from 0x1ffe up to but not including 0x2002, so four bytes. A length must
  // cover at least the five header characters. The cut-short rows promise a two-character name and
  // a four-digit number but hold one character of each.
  const Case cases[] = {
      {"data across two chunks",
       "%1264441FFE01020304\n%133912.a141FFE42002\n%0781010\n",
       true,
       {{".a", 0x1ffe, "\1\2\3\4"s}}},
      {"zero bytes store nothing and read as zeros",
       "%1263A41FFE00000000\n%133912.a141FFE42002\n",
       true,
       {{".a", 0x1ffe, std::string(4, '\0')}}},
      {"a range whose high value is below its low value",
       "%133812.a142000410FF\n",
       true,
       {{".a", 0x2000, ""}}},
      {"a length field that is no hex number ends the file",
       "%133912.a141FFE42002\n%zz6000\n",
       true,
       {{".a", 0x1ffe, std::string(4, '\0')}}},
      {"a length below 5", "%0461010\n", false, {}},
      {"a name cut short", "%073322.\n", false, {}},
      {"a number cut short", "%0761241\n", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tovtest::scratch_file("edge.tek", c.text);
    hextest::Opened o = hextest::open_and_read(path, "tekhex");
    EXPECT_EQ(o.ok, c.ok);
    if (c.ok) EXPECT_EQ(o.sections, c.sections);
  }
}

TEST(Tekhex, PartialReadsAndWritesHonourTheirOffset) {
  const std::string path = testrun::scratch_dir("tov-tek-part") + "/part.tek";
  tov *out = nullptr;
  ASSERT_TRUE(hextest::write_sections(path, "tekhex", {{".d", 0x1ff0, std::string(0x20, '.')}}, 0,
                                      nullptr, &out));
  // Overwrite eight bytes in the middle; the range crosses a chunk boundary.
  ASSERT_TRUE(tov_set_section_contents(out, out->sections, "ABCDEFGH", 0xc, 8));
  ASSERT_TRUE(tov_close(out));

  tovtest::FilePtr in(tov_open_for_reading(path.c_str(), "tekhex"));
  ASSERT_TRUE(tov_recognize_format(in.get(), TOV_FORMAT_OBJECT));
  char buffer[8];
  ASSERT_TRUE(tov_get_section_contents(in.get(), in->sections, buffer, 0xc, sizeof buffer));
  EXPECT_EQ(std::string(buffer, sizeof buffer), "ABCDEFGH");
  // Reads the last six bytes, since 0x1a + 6 = 0x20, the size of the section. They lie beyond the
  // overwritten part and must still be dots.
  ASSERT_TRUE(tov_get_section_contents(in.get(), in->sections, buffer, 0x1a, 6));
  EXPECT_EQ(std::string(buffer, 6), "......");
}

TEST(Tekhex, WrittenRecords) {
  const std::string path = testrun::scratch_dir("tov-tek-write") + "/w.tek";
  tov *file = nullptr;
  ASSERT_TRUE(hextest::write_sections(
      path, "tekhex",
      {{".d", 0x100, "AB",
        TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA | TOV_SF_CODE}},
      0, nullptr, &file));
  asymbol *go = file->target->new_symbol(file);
  go->name = "go";
  go->value = 1;
  go->flags = TOV_SYM_GLOBAL;
  go->section = file->sections;
  asymbol *top = file->target->new_symbol(file);
  top->name = "top";
  top->value = 0x8000;
  top->flags = TOV_SYM_GLOBAL;
  top->section = &tov_abs_section;
  // The file holds a pointer to this local array, so it must stay alive until tov_close, which
  // writes the symbols.
  asymbol *table[] = {go, top, nullptr};
  file->symbol_table = table;
  file->symbol_count = 2;
  ASSERT_TRUE(tov_close(file));
  // The data record carries 32 bytes although the section has two: 4142 and then 30 zero bytes.
  // The next record gives the real range, 0x100 to 0x102. Symbols are written with their full
  // address, so "go" becomes 0x100 + 1 = 0x101, and numbers carry their digit count in front, as
  // in 3101.
  EXPECT_EQ(hextest::slurp(path), "%4962231004142" + std::string(60, '0') +
                                      "\n"
                                      "%113632.d131003102\n"
                                      "%103C52.d32go3101\n"
                                      "%153F85*ABS*23top48000\n"
                                      "%0781010\n");
}

TEST(Tekhex, LongSectionNamesAreCutTo16Characters) {
  const std::string path = testrun::scratch_dir("tov-tek-name") + "/n.tek";
  ASSERT_TRUE(hextest::write_sections(path, "tekhex", {{"abcdefghijklmnopqrst", 0, ""}}));
  const std::string text = hextest::slurp(path);
  // The leading 0 is the length digit, which stands for 16, and the sixteenth letter is 'p'. Then
  // come the range item 1 and two zero numbers, each written as 10.
  EXPECT_NE(text.find("0abcdefghijklmnop11010\n"), std::string::npos) << text;
}

TEST(Tekhex, UndefinedSymbolsFailTheWrite) {
  const std::string path = testrun::scratch_dir("tov-tek-und") + "/u.tek";
  tov *file = nullptr;
  ASSERT_TRUE(hextest::write_sections(path, "tekhex", {}, 0, nullptr, &file));
  asymbol *u = file->target->new_symbol(file);
  u->name = "missing";
  u->flags = TOV_SYM_GLOBAL;
  u->section = &tov_und_section;
  asymbol *table[] = {u, nullptr};
  file->symbol_table = table;
  file->symbol_count = 1;
  // The earlier steps accept the symbol; the failure appears only at the close, when the records
  // are written, so a caller must check its result.
  EXPECT_FALSE(tov_close(file));
  EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
}

TEST(Tekhex, RoundTripKeepsSectionsAndContents) {
  std::string big;
  // Yields the values 1 to 251 and no zero, so a lost byte cannot pass for a stored zero. The
  // period of 251 does not line up with power-of-two block sizes, so data put into the wrong block
  // would differ.
  for (int i = 0; i < 20000; ++i) big += static_cast<char>(i % 251 + 1);
  const std::vector<OutSection> out = {
      {".text", 0x8000, "code\0with\0zeros"s},
      {".data", 0x20001234, big},
  };
  const std::string path = testrun::scratch_dir("tov-tek-rt") + "/rt.tek";
  ASSERT_TRUE(hextest::write_sections(path, "tekhex", out));
  hextest::Opened o = hextest::open_and_read(path);
  ASSERT_TRUE(o.ok) << tov_error_message(tov_get_error());
  EXPECT_EQ(o.target, "tekhex");
  const std::vector<InSection> expected = {{".text", 0x8000, "code\0with\0zeros"s},
                                           {".data", 0x20001234, big}};
  EXPECT_EQ(o.sections, expected);
}

TEST(Tekhex, MalformedFilesAreRefused) {
  for (const char *name : {"short-length.tek", "truncated.tek", "bad-number.tek", "bad-item.tek",
                           "plain.txt", "colon.txt"}) {
    SCOPED_TRACE(name);
    tovtest::FilePtr file(tov_open_for_reading(hextest::fixture(name).c_str(), "tekhex"));
    ASSERT_TRUE(file);
    // Calls the format's own recognizer, so a null result comes from it alone. The files fail in
    // different ways, so the next check asks only that some error was set.
    EXPECT_EQ(tekhex_target.recognize[TOV_FORMAT_OBJECT](file.get()), nullptr);
    EXPECT_NE(tov_get_error(), TOV_ERR_NONE);
  }
}

TEST(Tekhex, AFullDiskFailsTheWriteWithoutStoppingTheProcess) {
  // /dev/full opens normally on Linux but fails each write for lack of space, so the error arises
  // while the data is written out, not at the open.
  std::string big(100000, 'x');
  EXPECT_FALSE(hextest::write_sections("/dev/full", "tekhex", {{".d", 0, big}}));
}

}  // namespace
