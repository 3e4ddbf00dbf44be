// Generic symbol services: class letters, symbol information, flag summaries, local
// labels, the output symbol table and compact symbols.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/tov/file_fixture.h"

namespace {

using tovtest::bare_file;

// Builds one section for each kind of letter, then pairs sections with symbol flags. A letter
// comes from the section or from the flags, and for most sections its case tells global from
// local.
TEST(Symbols, ClassLetters) {
  auto file = bare_file();
  asection *text = tov_add_section_with_flags(file.get(), ".text", TOV_SF_CODE | TOV_SF_FILE_DATA);
  // These two differ only in what follows ".idata". With "$2" the name decides and gives 'I'; with
  // "x" the name does not count, and the code flag gives 'T'.
  asection *idata = tov_add_section_with_flags(file.get(), ".idata$2", TOV_SF_CODE);
  asection *idatax = tov_add_section_with_flags(file.get(), ".idatax", TOV_SF_CODE);
  asection *rodata = tov_add_section_with_flags(file.get(), ".rodata",
                                                TOV_SF_DATA | TOV_SF_READ_ONLY | TOV_SF_FILE_DATA);
  asection *sdata = tov_add_section_with_flags(file.get(), ".sdata",
                                               TOV_SF_DATA | TOV_SF_SMALL_DATA | TOV_SF_FILE_DATA);
  // There is no file data here, which is what makes the letter 'b'. The small-data pair splits the
  // same way: .sdata has file data and gives 'G', .sbss has none and gives 's'.
  asection *bss = tov_add_section_with_flags(file.get(), ".bss", TOV_SF_OCCUPIES_MEMORY);
  asection *sbss = tov_add_section_with_flags(file.get(), ".sbss", TOV_SF_SMALL_DATA);
  asection *debug =
      tov_add_section_with_flags(file.get(), ".debug_info", TOV_SF_DEBUG_INFO | TOV_SF_FILE_DATA);
  asection *note =
      tov_add_section_with_flags(file.get(), ".note", TOV_SF_READ_ONLY | TOV_SF_FILE_DATA);
  asection *other = tov_add_section_with_flags(file.get(), ".other", TOV_SF_FILE_DATA);
  asection *scommon =
      tov_add_section_with_flags(file.get(), ".scommon", TOV_SF_COMMON_SYMBOLS | TOV_SF_SMALL_DATA);
  struct Case {
    asection *section;
    flagword flags;
    int letter;
  };
  // A symbol that is neither local nor global gets '?' even in .text. Weak symbols use case
  // differently: lower case when undefined ('w', 'v'), upper case when defined ('W', 'V'). Unique
  // wins over global, and an indirect function wins over plain weak.
  const Case cases[] = {
      {text, TOV_SYM_GLOBAL, 'T'},
      {text, TOV_SYM_LOCAL, 't'},
      {text, 0, '?'},
      {idata, TOV_SYM_GLOBAL, 'I'},  // the name letter wins over the flags
      {idatax, TOV_SYM_GLOBAL, 'T'},
      {rodata, TOV_SYM_LOCAL, 'r'},
      {sdata, TOV_SYM_GLOBAL, 'G'},
      {bss, TOV_SYM_LOCAL, 'b'},
      {sbss, TOV_SYM_LOCAL, 's'},
      {debug, TOV_SYM_LOCAL, 'N'},
      {note, TOV_SYM_LOCAL, 'n'},
      {other, TOV_SYM_LOCAL, '?'},
      {other, TOV_SYM_GLOBAL, '?'},
      {&tov_abs_section, TOV_SYM_GLOBAL, 'A'},
      {&tov_abs_section, TOV_SYM_LOCAL, 'a'},
      {&tov_und_section, 0, 'U'},
      {&tov_und_section, TOV_SYM_WEAK, 'w'},
      {&tov_und_section, TOV_SYM_WEAK | TOV_SYM_OBJECT, 'v'},
      {text, TOV_SYM_WEAK | TOV_SYM_OBJECT, 'V'},
      {text, TOV_SYM_WEAK, 'W'},
      {text, TOV_SYM_WEAK | TOV_SYM_IFUNC, 'i'},
      {text, TOV_SYM_UNIQUE | TOV_SYM_GLOBAL, 'u'},
      {&tov_ind_section, TOV_SYM_GLOBAL, 'I'},
      {&tov_com_section, TOV_SYM_GLOBAL, 'C'},
      {scommon, TOV_SYM_GLOBAL | TOV_SYM_WEAK, 'c'},
      {nullptr, TOV_SYM_GLOBAL, '?'},
  };
  for (const Case &c : cases) {
    // Value initialization leaves the name null and the value zero, so the letter can depend only
    // on the section and flags set below.
    asymbol s{};
    s.section = c.section;
    s.flags = c.flags;
    EXPECT_EQ(tov_symbol_class_letter(&s), c.letter)
        << (c.section ? c.section->name : "(none)") << " 0x" << std::hex << c.flags;
  }
  EXPECT_EQ(tov_symbol_class_letter(nullptr), '?');
}

// Works from the name alone. After a known prefix the next character decides: the end of the name,
// '$', '.' or a digit is accepted, as in ".idata$4", ".pdata.x" and ".idata7", while the letter in
// ".idatax" is not.
TEST(Symbols, PeSectionNameLetters) {
  struct Case {
    const char *name;
    char letter;
  };
  const Case cases[] = {{".drectve", 'i'}, {".edata", 'e'},  {".idata$4", 'i'}, {".pdata.x", 'p'},
                        {".idata7", 'i'},  {".idatax", '?'}, {".text", '?'},    {"", '?'}};
  for (const Case &c : cases) EXPECT_EQ(_tov_pe_section_class_letter(c.name), c.letter) << c.name;
}

TEST(Symbols, InformationRecord) {
  asection sec{};
  sec.name = ".data";
  sec.flags = TOV_SF_DATA | TOV_SF_FILE_DATA;
  sec.virtual_address = 0x1000;
  asymbol s{};
  s.name = "x";
  s.value = 0x10;
  s.flags = TOV_SYM_GLOBAL;
  s.section = &sec;
  tov_symbol_info_record info;
  tov_symbol_info(&s, &info);
  EXPECT_EQ(info.class_letter, 'D');
  // The symbol's value is relative to its section, so the record adds the section address: 0x1000
  // + 0x10 = 0x1010.
  EXPECT_EQ(info.value, 0x1010u);
  EXPECT_STREQ(info.name, "x");
  s.section = &tov_und_section;  // undefined: value 0 whatever the field says
  s.name = tov_corrupt_symbol_name;
  tov_symbol_info(&s, &info);
  EXPECT_EQ(info.class_letter, 'U');
  EXPECT_EQ(info.value, 0u);
  EXPECT_STREQ(info.name, "<corrupt>");
}

// After eight hex digits and a space come seven fixed columns: binding, weak, constructor,
// warning, indirect, dynamic and kind. Local and global together print '!' in the first column,
// and a flag that is absent leaves a space, so "!w    F" has four blanks before the function
// letter.
TEST(Symbols, FlagSummary) {
  auto file = bare_file();
  asymbol s{};
  s.value = 0x1234;
  s.flags = TOV_SYM_LOCAL | TOV_SYM_GLOBAL | TOV_SYM_WEAK | TOV_SYM_FUNCTION;
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  tov_print_symbol_summary(file.get(), out, &s);
  s.flags = TOV_SYM_GLOBAL | TOV_SYM_INDIRECT | TOV_SYM_DYNAMIC | TOV_SYM_OBJECT |
            TOV_SYM_CONSTRUCTOR | TOV_SYM_WARNING;
  fputc('|', out);
  tov_print_symbol_summary(file.get(), out, &s);
  // The stream sets the buffer pointer and size on a flush or close, so the text may be read only
  // after this line. The buffer comes from malloc and is freed by the test.
  fclose(out);
  EXPECT_EQ(std::string(text), "00001234 !w    F|00001234 g CWIDO");
  free(text);
}

TEST(Symbols, LocalLabels) {
  auto file = bare_file();
  struct Case {
    const char *name;
    flagword flags;
    bool local;
  };
  // Both the name and the flags must agree. The ".L1" rows keep a fitting name and fail through
  // one flag each; "L1" has the right flag but lacks the dot. The last two rows check that a
  // missing or corrupt name is answered with false.
  const Case cases[] = {{".L1", TOV_SYM_LOCAL, true},
                        {"L1", TOV_SYM_LOCAL, false},
                        {".L1", TOV_SYM_GLOBAL, false},
                        {".L1", TOV_SYM_SECTION, false},
                        {".L1", TOV_SYM_FILE, false},
                        {".L1", TOV_SYM_WEAK, false},
                        {nullptr, 0, false},
                        {tov_corrupt_symbol_name, 0, false}};
  for (const Case &c : cases) {
    asymbol s{};
    s.name = c.name;
    s.flags = c.flags;
    EXPECT_EQ(tov_is_local_label(file.get(), &s), c.local) << (c.name ? c.name : "(null)");
  }
}

TEST(Symbols, OutputSymbolTableOnlyForObjectsNotBeingRead) {
  auto file = bare_file();
  asymbol *none[1] = {nullptr};
  EXPECT_FALSE(tov_set_symbol_table(file.get(), none, 0));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  file->access_mode = TOV_ACCESS_WRITE;
  EXPECT_TRUE(tov_set_symbol_table(file.get(), none, 0));
  // The file keeps the caller's pointer itself, so the array must live as long as the file uses
  // its symbol table.
  EXPECT_EQ(file->symbol_table, none);
  // The file is still in write mode at this point, so the format alone causes the refusal.
  file->format = TOV_FORMAT_ARCHIVE;
  EXPECT_FALSE(tov_set_symbol_table(file.get(), none, 0));
  // Put back before the file goes out of scope, so that its release does not happen in write mode.
  file->access_mode = TOV_ACCESS_READ;
}

TEST(Symbols, CompactSymbols) {
  const std::string path = tovtest::scratch_file("compact.bin", "abc");
  tovtest::FilePtr file(tov_open_for_reading(path.c_str(), "binary"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(tov_recognize_format(file.get(), TOV_FORMAT_OBJECT));
  void *array = nullptr;
  unsigned element_size = 0;
  // The result counts elements, not bytes, and element_size tells how far apart they are. The
  // array then belongs to the caller, who frees it.
  EXPECT_EQ(_tov_generic_read_compact_symbols(file.get(), false, &array, &element_size), 3);
  EXPECT_EQ(element_size, sizeof(asymbol *));
  asymbol **symbols = static_cast<asymbol **>(array);
  // Takes the address of an element, not the symbol: each element is a pointer, and expanding it
  // returns the symbol it points to. No scratch symbol is needed, hence the null last argument.
  EXPECT_EQ(_tov_generic_expand_compact_symbol(file.get(), false, &symbols[1], nullptr),
            symbols[1]);
  free(array);
  // The dynamic symbols of a non-ELF file cannot be counted.
  array = nullptr;
  // The failure is reported as -1, which differs from the 0 of a file that has no symbols, and the
  // output pointer is not touched.
  EXPECT_EQ(_tov_generic_read_compact_symbols(file.get(), true, &array, &element_size), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_SYMBOLS);
  EXPECT_EQ(array, nullptr);
}

TEST(Symbols, CompactSymbolsOfAFileWithoutSymbols) {
  // A copy, so that one slot can be replaced without changing the shared vector. It is declared
  // before the file and therefore outlives it.
  tov_target empty = binary_target;
  empty.symbol_array_size = _tov_empty_symbol_array_size;
  auto file = bare_file(&empty);
  // A marker that is never dereferenced. It shows that a count of zero leaves the output alone, so
  // a caller has nothing to free.
  void *array = reinterpret_cast<void *>(1);
  unsigned element_size = 0;
  EXPECT_EQ(_tov_generic_read_compact_symbols(file.get(), false, &array, &element_size), 0);
  EXPECT_EQ(array, reinterpret_cast<void *>(1));
}

// Reading no symbols is a success with a count of zero and leaves the error clear. The version,
// position, synthetic and compact stubs refuse instead: they set an error and return null, false
// or -1 according to their type.
TEST(Symbols, Stubs) {
  auto file = bare_file();
  tov_set_error(TOV_ERR_NONE);
  EXPECT_EQ(_tov_read_no_symbols(file.get(), nullptr), 0);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
  EXPECT_FALSE(_tov_no_local_labels(file.get(), ".L1"));
  EXPECT_EQ(_tov_no_symbol_version(file.get(), nullptr, false, nullptr), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  // The error code persists between calls, so it is cleared before each further refusal; otherwise
  // the code left by the previous stub would satisfy the check.
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(
      _tov_no_source_position(file.get(), nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  tov_set_error(TOV_ERR_NONE);
  EXPECT_EQ(_tov_no_synthetic_symbols(file.get(), 0, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  tov_set_error(TOV_ERR_NONE);
  EXPECT_EQ(_tov_no_compact_symbols(file.get(), false, nullptr, nullptr), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

}  // namespace
