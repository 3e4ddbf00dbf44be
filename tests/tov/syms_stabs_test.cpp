// Stabs line lookup on ARM objects whose .stab entries were written one by one (see
// fixtures/stabs/make-fixtures.sh for the entries and the addresses they name).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/file_fixture.h"
#include "tov/elf/elf-tov.h"
#include "tov/syms-stabs.h"
#include "tov/tov.h"

namespace {

// Lives at namespace scope and keeps its contents between tests, so a test that compares it has to
// clear it first.
std::vector<std::string> messages;
// Formats into a fixed buffer, so a message longer than 511 characters is stored cut short.
void collect(const char *format, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, format, ap);
  messages.emplace_back(text);
}

// Opens a fixture, loads its symbols and owns the slot that its lookups share, so a later lookup
// on the same object starts from the state an earlier one left. When opening or recognition fails,
// file() is null, and tests must check that before calling lookup().
class StabsObject {
 public:
  explicit StabsObject(const char *name) {
    path_ = std::string(TOV_SOURCE_DIR) + "/tests/tov/fixtures/stabs/" + name;
    file_.reset(tov_open_for_reading(path_.c_str(), nullptr));
    if (file_ && !tov_recognize_format(file_.get(), TOV_FORMAT_OBJECT)) file_.reset();
    if (!file_) return;
    long bytes = file_->target->symbol_array_size(file_.get());
    if (bytes > 0) {
      // The size is in bytes: 32 bytes make four entries where pointers take eight. With a size of
      // zero or less, or a failed read, the vector stays empty.
      symbols_.resize(static_cast<size_t>(bytes) / sizeof(asymbol *));
      if (file_->target->read_symbols(file_.get(), symbols_.data()) < 0) symbols_.clear();
    }
  }
  // The body of a destructor runs before the members are destroyed, so the slot is released while
  // the file it belongs to is still open.
  ~StabsObject() {
    if (file_) _tov_stabs_free_info(file_.get(), &slot_);
  }
  tov *file() { return file_.get(); }
  const std::string &path() const { return path_; }

  struct Result {
    bool ok, found;
    std::string file, function;
    bool file_is_null;
    unsigned line;
  };
  Result lookup(tov_vma offset) {
    asection *text = tov_lookup_section(file(), ".text");
    bool found = true;
    // None of these starting values is an answer the tests expect, so an output that the lookup
    // leaves alone shows up as a mismatch.
    const char *file_name = "unset", *function = "unset";
    unsigned line = 99;
    bool ok = _tov_stabs_find_source_position(file(), symbols_.data(), text, offset, &found,
                                              &file_name, &function, &line, &slot_);
    // A std::string cannot be built from a null pointer, so null names become empty ones. For the
    // file name, file_is_null keeps the difference.
    return {ok,  found, file_name ? file_name : "", function ? function : "", file_name == nullptr,
            line};
  }
  void *slot_ = nullptr;

 private:
  std::string path_;
  tovtest::FilePtr file_;
  std::vector<asymbol *> symbols_;
};

TEST(StabsLookup, LinesFilesAndFunctions) {
  StabsObject object("lines.o");
  ASSERT_NE(object.file(), nullptr);
  struct Case {
    tov_vma offset;
    const char *file, *function;
    unsigned line;
  };
  const Case kCases[] = {
      {0x100, "/src/a.c", "main", 10},
      {0x107, "/src/a.c", "main", 10},
      {0x10c, "/src/a.c", "main", 11},
      {0x114, "/src/inc.h", "main", 3},  // an included file's lines
      {0x11c, "/src/a.c", "main", 12},
      {0x13e, "/src/a.c", "main", 0},     // an included file's start has no line yet
      {0x140, "/src/a.c", "helper", 20},  // before the first line: the first line seen
      {0x146, "/src/a.c", "helper", 21},
      {0x204, "/abs/b.c", "", 5},       // a file without functions
      {0x10c, "/src/a.c", "main", 11},  // again, from the remembered line
      {0x108, "/src/a.c", "main", 11},
      {0x104, "/src/a.c", "main", 10},
  };
  for (const Case &c : kCases) {
    StabsObject::Result r = object.lookup(c.offset);
    EXPECT_TRUE(r.ok) << std::hex << c.offset;
    EXPECT_TRUE(r.found) << std::hex << c.offset;
    EXPECT_EQ(r.file, c.file) << std::hex << c.offset;
    EXPECT_EQ(r.function, c.function) << std::hex << c.offset;
    EXPECT_EQ(r.line, c.line) << std::hex << c.offset;
  }
}

TEST(StabsLookup, NothingToSay) {
  StabsObject object("lines.o");
  ASSERT_NE(object.file(), nullptr);
  // Below the first function: the file's own name, no line.
  StabsObject::Result r = object.lookup(0xf0);
  // Finding nothing is not a failure: the call succeeds, and only the found flag tells the two
  // outcomes apart.
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.file, object.file()->filename);
  EXPECT_EQ(r.function, "");
  EXPECT_EQ(r.line, 0u);

  // An included-file name outside the strings gives no file name.
  r = object.lookup(0x134);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.file_is_null);
  EXPECT_EQ(r.function, "main");
  EXPECT_EQ(r.line, 13u);
}

TEST(StabsLookup, FilesWithoutUsableStabs) {
  for (const char *name : {"empty.o"}) {
    StabsObject object(name);
    ASSERT_NE(object.file(), nullptr);
    // The second round meets the record that the first one left in the slot and must give the same
    // answer.
    for (int i = 0; i < 2; ++i) {
      StabsObject::Result r = object.lookup(0x100);
      EXPECT_TRUE(r.ok);
      EXPECT_FALSE(r.found);
    }
    // A record is made even when there is nothing to look up; its null section is what marks it as
    // having no stabs.
    ASSERT_NE(object.slot_, nullptr);
    EXPECT_EQ(static_cast<tov_stabs_info *>(object.slot_)->stab_section, nullptr);
  }
}

TEST(StabsLookup, PcRelativeRelocationIsRefused) {
  messages.clear();
  tov_error_handler_type saved = tov_install_error_hook(collect);
  StabsObject object("pcrel.o");
  ASSERT_NE(object.file(), nullptr);
  StabsObject::Result r = object.lookup(0x100);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_EQ(messages, std::vector<std::string>{"unsupported .stab relocation"});
  r = object.lookup(0x100);  // the record stays disabled
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.found);
  tov_install_error_hook(saved);
}

TEST(StabsLookup, ThroughTheNearestLineSlot) {
  StabsObject object("lines.o");
  ASSERT_NE(object.file(), nullptr);
  asection *text = tov_lookup_section(object.file(), ".text");
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0, discriminator = 0;
  // This route goes through the target vector, passes no symbols and keeps its record in the ELF
  // file data instead of in slot_.
  ASSERT_TRUE(object.file()->target->find_source_position(object.file(), nullptr, text, 0x114,
                                                          &file, &function, &line, &discriminator));
  EXPECT_STREQ(file, "/src/inc.h");
  EXPECT_STREQ(function, "main");
  EXPECT_EQ(line, 3u);
  // The destructor frees only slot_, which is still null because lookup() was never called, so the
  // record held by the file data is freed here.
  _tov_stabs_free_info(object.file(), &elf_file_data_of(object.file())->stabs_info);
}

}  // namespace
