// The "binary" target: a named raw image is one ".data" section with three symbols;
// detection over the target list never picks it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/tov/file_fixture.h"

namespace {

// Every test runs with YINTTARGET unset, so its result depends on the target name it passes and
// not on the caller's environment; the earlier value is put back afterwards.
class Binary : public testing::Test {
 protected:
  void SetUp() override {
    const char *v = getenv("YINTTARGET");
    had_env_ = v != nullptr;
    // The value is copied before unsetenv, because the pointer from getenv need not stay valid
    // once the environment changes.
    if (v) saved_env_ = v;
    unsetenv("YINTTARGET");
  }
  void TearDown() override {
    // had_env_ tells a variable that was unset from one set to an empty string; the latter is
    // restored as empty.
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
  // The explicit length 7 keeps the bytes from the NUL on; without it the string would end after 4
  // bytes. The literal is split because a hex escape takes in every hex digit that follows, so the
  // E would become part of it. The image begins like an ELF file, yet the named target must still
  // take it as raw data.
  const Case cases[] = {{"image.bin", std::string("\x7f"
                                                  "ELF\0\1\2",
                                                  7)},
                        {"empty.bin", ""}};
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
    // The '?' filler exposes a read that reports success without storing bytes. For the empty
    // image this is a zero-length read, which must still succeed.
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
  // Room for three symbol pointers and a closing null, at 8 bytes each: 4 * 8 = 32. Checking it
  // first also ensures that the array of four below is large enough.
  ASSERT_EQ(bytes, 32);
  asymbol *symbols[4];
  ASSERT_EQ(file->target->read_symbols(file.get(), symbols), 3);
  EXPECT_EQ(symbols[3], nullptr);
  std::string mangled = path;
  // The whole path as opened is mangled, not just its last part: "/tmp/a.bin" gives "_tmp_a_bin".
  // The cast matters because isalnum is undefined for negative char values.
  for (char &c : mangled)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  struct Expect {
    std::string name;
    tov_vma value;
    asection *section;
  };
  // For the 5-byte file, _end is the offset just past the last byte of .data, while _size is the
  // same number as an absolute value, tied to no section.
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
  // With no target name the choice is left to detection, which implicit_target records as 1.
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
  // A failed attempt must leave the target in place and the format unknown, so that the object
  // attempt below can start afresh.
  EXPECT_EQ(file->target, &binary_target);
  EXPECT_EQ(file->format, TOV_FORMAT_UNKNOWN);
  // The file is still recognisable as an object afterwards.
  EXPECT_TRUE(tov_recognize_format(file.get(), TOV_FORMAT_OBJECT));
}

}  // namespace

namespace {

// Reads a whole file.
std::string slurp(const std::string &path) {
  std::string bytes;
  // A file that can't be opened yields an empty string, just as an empty file does.
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
  }
  return bytes;
}

TEST_F(Binary, WritingPlacesSectionsAtTheirLoadAddresses) {
  struct Capture {
    static void hook(const char *format, va_list ap) {
      char text[256];
      vsnprintf(text, sizeof text, format, ap);
      printed() += text;
    }
    // A local class can't have static data members, so the text lives in a function-local static
    // that the plain function hook can reach.
    static std::string &printed() {
      static std::string s;
      return s;
    }
  };
  // The static text outlives the test, so a repeated run in one process would otherwise start with
  // old messages.
  Capture::printed().clear();
  tov_error_handler_type saved = tov_install_error_hook(Capture::hook);
  const std::string path = testrun::scratch_dir("tov-binary-write") + "/out.bin";
  tov *out = tov_open_for_writing(path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(tov_set_format(out, TOV_FORMAT_OBJECT));
  constexpr flagword kLoaded =
      TOV_SF_FILE_DATA | TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY | TOV_SF_DATA;
  struct Row {
    const char *name;
    flagword flags;
    tov_vma load;
    std::string data;
    file_ptr position;
  };
  // The base is 0x1000, the lowest load address among the loaded sections with contents. So .two
  // lands at 0x3000 - 0x1000 = 0x2000, and .bss, which doesn't lower the base, gets 0x800 - 0x1000
  // = -0x800.
  const Row rows[] = {
      {".one", kLoaded, 0x1000, "AAAA", 0},
      {".two", kLoaded, 0x3000, "BB", 0x2000},
      {".bss", TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED, 0x800, "", -0x800},  // no contents
  };
  std::vector<asection *> sections;
  for (const Row &r : rows) {
    asection *s = tov_create_section_with_flags(out, r.name, r.flags);
    ASSERT_NE(s, nullptr);
    s->load_address = s->virtual_address = r.load;
    // An empty data string marks a section without contents, which still gets a size of 16.
    ASSERT_TRUE(tov_set_section_size(s, r.data.empty() ? 16 : r.data.size()));
    sections.push_back(s);
  }
  for (size_t i = 0; i < 2; ++i)
    ASSERT_TRUE(
        tov_set_section_contents(out, sections[i], rows[i].data.data(), 0, rows[i].data.size()));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sections[i]->file_offset, rows[i].position) << i;
  EXPECT_TRUE(tov_close(out));
  tov_install_error_hook(saved);
  EXPECT_EQ(Capture::printed(), "");  // the section below the base has no contents
  // The length is 0x2000 plus the two bytes of .two. The gap after .one reads as zeros, and .bss
  // adds nothing.
  std::string expected(0x2002, '\0');
  expected.replace(0, 4, "AAAA");
  expected.replace(0x2000, 2, "BB");
  EXPECT_EQ(slurp(path), expected);
}

TEST_F(Binary, SectionBelowTheBaseThatIsNotLoadedIsWarnedAbout) {
  std::string printed;
  // Only a lambda without captures converts to a function pointer, so the hook reaches the local
  // string through this static pointer, set anew on each run.
  static std::string *sink;
  sink = &printed;
  tov_error_handler_type saved = tov_install_error_hook([](const char *format, va_list ap) {
    char text[256];
    tov_print_buffer buffer{text, sizeof text};
    _tov_doprnt(_tov_print_to_buffer, &buffer, format, ap);
    *sink += std::string(text, buffer.position);
  });
  const std::string path = testrun::scratch_dir("tov-binary-warn") + "/out.bin";
  tov *out = tov_open_for_writing(path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(tov_set_format(out, TOV_FORMAT_OBJECT));
  asection *base = tov_create_section_with_flags(
      out, ".text", TOV_SF_FILE_DATA | TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY);
  // Without TOV_SF_LOADED this section doesn't lower the base, which stays at 0x100, so its offset
  // is 0x10 - 0x100 = -0xf0. Unlike .bss in the test above it has contents, hence the warning.
  asection *low =
      tov_create_section_with_flags(out, ".low", TOV_SF_FILE_DATA | TOV_SF_OCCUPIES_MEMORY);
  base->load_address = 0x100;
  low->load_address = 0x10;
  tov_set_section_size(base, 4);
  tov_set_section_size(low, 4);
  EXPECT_TRUE(tov_set_section_contents(out, base, "abcd", 0, 4));
  EXPECT_EQ(low->file_offset, -0xf0);
  EXPECT_TRUE(tov_close(out));
  // The hook is removed only after tov_close, so messages from closing are caught too, and before
  // the string it writes to goes away.
  tov_install_error_hook(saved);
  // Comparing the whole text also proves that the warning came once and nothing else was printed.
  EXPECT_EQ(printed, "warning: writing section `.low' at huge (ie negative) file offset");
}

}  // namespace
