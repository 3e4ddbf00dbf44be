// The DWARF reader on ARM executables made by clang from fixtures/inline.c (see
// fixtures/make-fixtures.sh): the same program with DWARF 4 and with DWARF 5, optimised so
// that square() is inlined into twice_square(), which is inlined into compute() and into
// far_away(), a function placed far from the others.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/tov/file_fixture.h"
#include "tov/dwarf/dwarf2.h"
#include "tov/elf/elf-tov.h"

namespace {

struct Answer {
  std::string function;
  std::string file;
  unsigned line;
  std::vector<std::tuple<std::string, std::string, unsigned>> callers;  // function, file, line
  bool operator<(const Answer &o) const {
    return std::tie(function, file, line, callers) < std::tie(o.function, o.file, o.line, o.callers);
  }
};

class ElfImage {
 public:
  explicit ElfImage(const std::string &name) {
    std::string path = std::string(TOV_SOURCE_DIR) + "/tests/tov/dwarf/fixtures/" + name;
    file_.reset(tov_open_for_reading(path.c_str(), nullptr));
    if (file_ && !tov_recognize_format(file_.get(), TOV_FORMAT_OBJECT)) file_.reset();
  }
  ~ElfImage() {
    if (file_) _tov_dwarf2_free_debug_info(file_.get(), slot());
  }
  tov *file() { return file_.get(); }
  dwarf2_debug **slot() { return &elf_file_data_of(file_.get())->dwarf2_info; }

  // Every answer of the reader for the code addresses of a section, one per instruction.
  std::set<Answer> answers(const char *section_name) {
    std::set<Answer> all;
    asection *s = tov_lookup_section(file(), section_name);
    if (!s) return all;
    for (tov_vma off = 0; off < s->size; off += 4) {
      const char *file_name = nullptr, *function = nullptr;
      unsigned line = 0;
      int r = _tov_dwarf2_find_source_position_alt(file(), nullptr, nullptr, nullptr, s, off,
                                                   &file_name, &function, &line, nullptr,
                                                   dwarf_debug_section_names, slot());
      if (!r) continue;
      Answer a{function ? function : "", file_name ? file_name : "", line, {}};
      while (_tov_dwarf2_find_inlined_caller(file(), &file_name, &function, &line, slot()))
        a.callers.emplace_back(function ? function : "", file_name ? file_name : "", line);
      all.insert(a);
    }
    return all;
  }

 private:
  tovtest::FilePtr file_;
};

std::string describe(const std::set<Answer> &answers) {
  std::string s;
  for (const Answer &a : answers) {
    s += a.function + " " + a.file + ":" + std::to_string(a.line);
    for (const auto &[f, file, line] : a.callers)
      s += " <- " + f + " " + file + ":" + std::to_string(line);
    s += "\n";
  }
  return s;
}

class InlineFixture : public ::testing::TestWithParam<const char *> {};

TEST_P(InlineFixture, InlinedCallsAndTheirCallers) {
  ElfImage image(GetParam());
  ASSERT_NE(image.file(), nullptr);
  std::set<Answer> text = image.answers(".text");
  std::set<Answer> far = image.answers("far_code");
  asection *far_section = tov_lookup_section(image.file(), "far_code");
  ASSERT_NE(far_section, nullptr);
  EXPECT_EQ(far_section->virtual_address, 0x80000u);
  SCOPED_TRACE(describe(text) + describe(far));
  const std::string src = "/src/inline.c";
  auto has = [](const std::set<Answer> &set, const Answer &want) { return set.count(want) > 0; };
  // square's body inside twice_square inside compute.
  EXPECT_TRUE(has(text, {"square", src, 3, {{"twice_square", src, 6}, {"compute", src, 9}}}));
  EXPECT_TRUE(has(text, {"main", src, 14, {}}));
  // The far function: its own lines, reached through a range far from the others.
  bool far_inlined = false;
  for (const Answer &a : far)
    if (a.function == "square" && !a.callers.empty() &&
        a.callers.back() == std::make_tuple(std::string("far_away"), src, 17u))
      far_inlined = true;
  EXPECT_TRUE(far_inlined);
}

INSTANTIATE_TEST_SUITE_P(Versions, InlineFixture,
                         ::testing::Values("inline-dwarf4.elf", "inline-dwarf5.elf"));

TEST(InlineFixture, BothVersionsGiveTheSameAnswers) {
  ElfImage four("inline-dwarf4.elf"), five("inline-dwarf5.elf");
  ASSERT_TRUE(four.file() && five.file());
  for (const char *section : {".text", "far_code"}) {
    SCOPED_TRACE(section);
    std::set<Answer> a = four.answers(section), b = five.answers(section);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(describe(a), describe(b));
  }
}

}  // namespace
