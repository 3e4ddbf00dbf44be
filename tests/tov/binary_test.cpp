// The "binary" target: a named raw image is one ".data" section with three symbols;
// detection over the target list never picks it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/tov/file_fixture.h"

namespace {

class Binary : public testing::Test {
 protected:
  void SetUp() override {
    const char *v = getenv("YINTTARGET");
    had_env_ = v != nullptr;
    if (v) saved_env_ = v;
    unsetenv("YINTTARGET");
  }
  void TearDown() override {
    if (had_env_) setenv("YINTTARGET", saved_env_.c_str(), 1);
  }
  bool had_env_ = false;
  std::string saved_env_;
};

TEST_F(Binary, NamedTargetGivesOneDataSection) {
  struct Case {
    const char *name;
    std::string bytes;
  };
  const Case cases[] = {{"image.bin", std::string("\x7f" "ELF\0\1\2", 7)}, {"empty.bin", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tovtest::scratch_file(c.name, c.bytes);
    tovtest::FilePtr file(tov_open_for_reading(path.c_str(), "binary"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->implicit_target, 0u);
    ASSERT_TRUE(tov_recognize_format(file.get(), TOV_FORMAT_OBJECT));
    EXPECT_EQ(file->target, &binary_target);
    ASSERT_EQ(file->section_count, 1u);
    asection *s = file->sections;
    EXPECT_STREQ(s->name, ".data");
    EXPECT_EQ(s->flags, 0x123u);
    EXPECT_EQ(s->size, c.bytes.size());
    EXPECT_EQ(s->virtual_address, 0u);
    EXPECT_EQ(s->file_offset, 0);
    EXPECT_EQ(file->format_data, s);
    EXPECT_EQ(file->symbol_count, 3u);
    std::string contents(c.bytes.size(), '?');
    EXPECT_TRUE(tov_get_section_contents(file.get(), s, contents.data(), 0, contents.size()));
    EXPECT_EQ(contents, c.bytes);
  }
}

TEST_F(Binary, SymbolsAreNamedAfterTheFile) {
  const std::string path = tovtest::scratch_file("a.bin", "12345");
  tovtest::FilePtr file(tov_open_for_reading(path.c_str(), "binary"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(tov_recognize_format(file.get(), TOV_FORMAT_OBJECT));
  long bytes = file->target->symbol_array_size(file.get());
  ASSERT_EQ(bytes, 32);
  asymbol *symbols[4];
  ASSERT_EQ(file->target->read_symbols(file.get(), symbols), 3);
  EXPECT_EQ(symbols[3], nullptr);
  std::string mangled = path;
  for (char &c : mangled)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  struct Expect {
    std::string name;
    tov_vma value;
    asection *section;
  };
  const Expect expect[] = {{"_binary_" + mangled + "_start", 0, file->sections},
                           {"_binary_" + mangled + "_end", 5, file->sections},
                           {"_binary_" + mangled + "_size", 5, &tov_abs_section}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(symbols[i]->name, expect[i].name);
    EXPECT_EQ(symbols[i]->value, expect[i].value);
    EXPECT_EQ(symbols[i]->section, expect[i].section);
    EXPECT_EQ(symbols[i]->flags, TOV_SYM_GLOBAL);
    EXPECT_EQ(symbols[i]->owner, file.get());
  }
  tov_symbol_info_record info;
  file->target->describe_symbol(file.get(), symbols[1], &info);
  EXPECT_EQ(info.class_letter, 'D');
  EXPECT_EQ(info.value, 5u);
  file->target->describe_symbol(file.get(), symbols[2], &info);
  EXPECT_EQ(info.class_letter, 'A');
}

TEST_F(Binary, NeverChosenByDetection) {
  const std::string path = tovtest::scratch_file("plain.txt", "just text\n");
  tovtest::FilePtr file(tov_open_for_reading(path.c_str(), nullptr));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->implicit_target, 1u);
  EXPECT_FALSE(tov_recognize_format(file.get(), TOV_FORMAT_OBJECT));
  EXPECT_EQ(tov_get_error(), TOV_ERR_UNRECOGNIZED_FORMAT);
  EXPECT_EQ(file->sections, nullptr);
}

TEST_F(Binary, NamedForAnArchiveFailsAtOnce) {
  const std::string path = tovtest::scratch_file("notar.bin", "!<arch>\n");
  tovtest::FilePtr file(tov_open_for_reading(path.c_str(), "binary"));
  ASSERT_TRUE(file);
  EXPECT_FALSE(tov_recognize_format(file.get(), TOV_FORMAT_ARCHIVE));
  EXPECT_EQ(tov_get_error(), TOV_ERR_UNRECOGNIZED_FORMAT);
  EXPECT_EQ(file->target, &binary_target);
  EXPECT_EQ(file->format, TOV_FORMAT_UNKNOWN);
  // The file is still recognisable as an object afterwards.
  EXPECT_TRUE(tov_recognize_format(file.get(), TOV_FORMAT_OBJECT));
}

}  // namespace
