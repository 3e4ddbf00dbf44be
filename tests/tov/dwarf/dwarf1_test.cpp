// The DWARF 1 reader on an ARM object whose .debug entries and .line tables were written
// field by field (fixtures/dwarf1/make-fixtures.sh), and on entries made in memory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/file_fixture.h"
#include "tov/dwarf/dwarf1.h"
#include "tov/elf/elf-tov.h"
#include "tov/tov.h"

namespace {

using Bytes = std::vector<tov_byte>;

// Owns one opened fixture. Lookups on the same object share the reader state kept in the file's
// ELF data, so a later lookup can be answered from units parsed by an earlier one.
class Dwarf1Object {
 public:
  explicit Dwarf1Object(const char *name) {
    std::string path = std::string(TOV_SOURCE_DIR) + "/tests/tov/dwarf/fixtures/" + name;
    file_.reset(tov_open_for_reading(path.c_str(), nullptr));
    // A file that can't be opened and one that is not recognised both end as a null file(), which
    // tests must check before any lookup.
    if (file_ && !tov_recognize_format(file_.get(), TOV_FORMAT_OBJECT)) file_.reset();
  }
  // The state hangs off the file's ELF data, so it has to be freed here, in the destructor body,
  // before the member file_ is destroyed and closes the file.
  ~Dwarf1Object() {
    if (file_)
      _tov_dwarf1_free_debug_info(file_.get(), &elf_file_data_of(file_.get())->dwarf1_info);
  }
  tov *file() { return file_.get(); }

  struct Result {
    bool found;
    std::string file, function;
    unsigned line;
  };
  Result lookup(const char *section_name, tov_vma offset) {
    asection *s = tov_lookup_section(file(), section_name);
    // Start values that no expected row contains. A miss is expected to give "" and 0, so the test
    // also proves that the reader clears its outputs instead of leaving them alone. A null name is
    // turned into "" below.
    const char *file_name = "unset", *function = "unset";
    unsigned line = 99;
    bool found =
        _tov_dwarf1_find_source_position(file(), nullptr, s, offset, &file_name, &function, &line);
    return {found, file_name ? file_name : "", function ? function : "", line};
  }

 private:
  tovtest::FilePtr file_;
};

TEST(Dwarf1Lookup, UnitsLinesAndFunctions) {
  Dwarf1Object object("dwarf1/units.o");
  ASSERT_NE(object.file(), nullptr);
  struct Case {
    tov_vma offset;
    bool found;
    const char *file, *function;
    unsigned line;
  };
  const Case kCases[] = {
      // alpha is a global symbol: only the relocated .debug puts the unit at 0x10.
      {0x08, false, "", "", 0},
      {0x10, true, "one.c", "alpha", 5},
      {0x1c, true, "one.c", "alpha", 6},
      {0x24, true, "one.c", "beta", 7},
      // The last line entry only ends the one before it; the function is still named.
      {0x40, true, "", "beta", 0},
      {0x47, true, "", "beta", 0},
      {0x48, false, "", "", 0},
      // A line table longer than .line gives the entries that are there.
      {0x110, true, "two.c", "gamma", 20},
      {0x130, true, "two.c", "gamma", 21},
      {0x13f, true, "two.c", "gamma", 21},
      // The unit after one whose sibling points back is never reached.
      {0x210, false, "", "", 0},
      {0x10, true, "one.c", "alpha", 5},  // a unit parsed before answers again
  };
  for (const Case &c : kCases) {
    Dwarf1Object::Result r = object.lookup(".text", c.offset);
    EXPECT_EQ(r.found, c.found) << std::hex << c.offset;
    EXPECT_EQ(r.file, c.file) << std::hex << c.offset;
    EXPECT_EQ(r.function, c.function) << std::hex << c.offset;
    EXPECT_EQ(r.line, c.line) << std::hex << c.offset;
  }
}

TEST(Dwarf1Lookup, SiblingRightAfterTheUnitMeansNoChildren) {
  Dwarf1Object object("dwarf1/nochild.o");
  ASSERT_NE(object.file(), nullptr);
  Dwarf1Object::Result r = object.lookup(".text", 0x10);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.file, "four.c");
  // The unit has no children to search for a function, yet its line table still gives file and
  // line.
  EXPECT_EQ(r.function, "");
  EXPECT_EQ(r.line, 30u);
}

TEST(Dwarf1Lookup, ThroughTheNearestLineSlot) {
  Dwarf1Object object("dwarf1/units.o");
  ASSERT_NE(object.file(), nullptr);
  asection *text = tov_lookup_section(object.file(), ".text");
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0, discriminator = 0;
  // Goes through the target's function pointer instead of calling the DWARF 1 reader directly; the
  // answer must match the 0x24 row of the direct lookup.
  ASSERT_TRUE(object.file()->target->find_source_position(object.file(), nullptr, text, 0x24, &file,
                                                          &function, &line, &discriminator));
  EXPECT_STREQ(file, "one.c");
  EXPECT_STREQ(function, "beta");
  EXPECT_EQ(line, 7u);
}

TEST(Dwarf1Lookup, FileWithoutDebugSection) {
  Dwarf1Object object("../../fixtures/stabs/lines.o");
  ASSERT_NE(object.file(), nullptr);
  // The second round meets the state left by the first and must miss as well.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(object.lookup(".text", 0x100).found);
  auto *state = static_cast<dwarf1_debug *>(elf_file_data_of(object.file())->dwarf1_info);
  ASSERT_NE(state, nullptr);
  // The state exists without any section contents, which is how a file already searched in vain
  // differs from one not yet searched.
  EXPECT_EQ(state->debug, nullptr);
}

// Entries made in memory, little-endian, for the parser's bounds.
struct EntryCase {
  const char *what;
  Bytes bytes;
  // When false, the parser must refuse the entry and the fields below are not compared.
  bool valid;
  uint32_t length;
  uint16_t tag;
  const char *name;  // NULL: none
  uint32_t low, sibling;
};

TEST(Dwarf1ParseDie, Bounds) {
  // An entry is a 4-byte length that counts itself, a 2-byte tag, then attributes of a 2-byte code
  // and a value. The name and address row adds up to 4 + 2 + (2 + 2) + (2 + 4) = 16. Some rows
  // carry bytes after the entry: the name row of length 10 has its NUL at index 10, so a parser
  // bounded by the buffer instead of the entry would wrongly accept the name. The length
  // 0xffffffff checks that a huge block can't wrap the bounds test.
  const EntryCase kCases[] = {
      {"too short for a length", {3, 0, 0}, false, 0, 0, nullptr, 0, 0},
      {"length 4", {4, 0, 0, 0}, false, 0, 0, nullptr, 0, 0},
      {"longer than what is left", {9, 0, 0, 0, 0x11, 0, 0}, false, 0, 0, nullptr, 0, 0},
      {"filler", {5, 0, 0, 0, 0x77}, true, 5, 0, nullptr, 0, 0},
      {"tag only", {6, 0, 0, 0, 0x11, 0}, true, 6, 0x11, nullptr, 0, 0},
      {"name and low address",
       {16, 0, 0, 0, 0x11, 0, 0x38, 0, 'a', 0, 0x11, 0x01, 0x78, 0x56, 0x34, 0x12},
       true,
       16,
       0x11,
       "a",
       0x12345678,
       0},
      {"a 4-byte value cut by the entry end",
       {10, 0, 0, 0, 0x11, 0, 0x12, 0, 0x40, 0, 0, 0},
       true,
       10,
       0x11,
       nullptr,
       0,
       0},
      {"a name without NUL in the entry",
       {10, 0, 0, 0, 0x11, 0, 0x38, 0, 'a', 'b', 0},
       true,
       10,
       0x11,
       nullptr,
       0,
       0},
      {"a block past the entry end",
       {11, 0, 0, 0, 0x11, 0, 0x23, 0, 5, 0, 1},
       false,
       0,
       0,
       nullptr,
       0,
       0},
      {"a 4-byte block past the entry end",
       {14, 0, 0, 0, 0x11, 0, 0x24, 0, 0xff, 0xff, 0xff, 0xff, 0, 0},
       false,
       0,
       0,
       nullptr,
       0,
       0},
      {"sibling", {12, 0, 0, 0, 0x11, 0, 0x12, 0, 0x20, 0, 0, 0}, true, 12, 0x11, nullptr, 0, 0x20},
  };
  // The parser takes the byte order from the file's target, so a bare little-endian file is
  // enough.
  tovtest::FilePtr file = tovtest::bare_file(&elf32_little_target);
  for (const EntryCase &c : kCases) {
    dwarf1_die die;
    Bytes b = c.bytes;
    bool ok = _tov_dwarf1_parse_die(file.get(), &die, b.data(), b.data() + b.size());
    EXPECT_EQ(ok, c.valid) << c.what;
    // A refused entry has no fields worth comparing, and a wrong verdict was reported just above.
    if (!ok || !c.valid) continue;
    EXPECT_EQ(die.length, c.length) << c.what;
    EXPECT_EQ(die.tag, c.tag) << c.what;
    if (c.name)
      EXPECT_STREQ(die.name, c.name) << c.what;
    else
      EXPECT_EQ(die.name, nullptr) << c.what;
    EXPECT_EQ(die.low_pc, c.low) << c.what;
    EXPECT_EQ(die.sibling, c.sibling) << c.what;
  }
}

}  // namespace
