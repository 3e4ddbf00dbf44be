// File-level queries and small public calls.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "demangle/demangle.h"
#include "tests/tov/file_fixture.h"

namespace {

using tovtest::bare_file;

// Checks small calls that query or change a file object: flags, address width, start address,
// number parsing and symbol decoding. The tests mostly take a bare_file, an object file open for
// reading with no stream behind it, and set the members that the call looks at, such as format,
// access mode or architecture. Refusals are judged by the returned value and, for the flags, by
// the error code as well.
TEST(FileQueries, SetFileFlags) {
  auto file = bare_file();
  file->format = TOV_FORMAT_ARCHIVE;
  EXPECT_FALSE(tov_set_file_flags(file.get(), TOV_FILE_EXECUTABLE));
  EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
  file->format = TOV_FORMAT_OBJECT;
  EXPECT_FALSE(tov_set_file_flags(file.get(), TOV_FILE_EXECUTABLE));  // opened for reading
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  file->access_mode = TOV_ACCESS_WRITE;
  EXPECT_TRUE(tov_set_file_flags(file.get(), TOV_FILE_EXECUTABLE));
  EXPECT_EQ(file->flags, TOV_FILE_EXECUTABLE);
  // A flag the format does not support is kept, but reported.
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(tov_set_file_flags(file.get(), TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_EQ(file->flags, TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC);
  // Set back so that closing does not treat the object as a file being written.
  file->access_mode = TOV_ACCESS_READ;
}

TEST(FileQueries, AddressesPrintByWidth) {
  auto file = bare_file();
  // Room for sixteen hex digits and the terminator.
  char text[17];
  tov_vma_to_string(file.get(), text, 5);  // the unknown architecture has 32-bit addresses
  EXPECT_STREQ(text, "00000005");
  tov_vma_to_string(file.get(), text, 0x123456789abcdef0);
  EXPECT_STREQ(text, "9abcdef0");
  tov_arch_record wide = unknown_arch_record;
  wide.address_bits = 64;
  file->architecture = &wide;
  tov_vma_to_string(file.get(), text, 5);
  EXPECT_STREQ(text, "0000000000000005");
  EXPECT_EQ(tov_address_size_bits(file.get()), 64u);
  // Locals are destroyed in reverse order, so wide goes before file; the pointer must not be left
  // on it.
  file->architecture = &unknown_arch_record;
  EXPECT_EQ(tov_address_size_bits(file.get()), 32u);
}

TEST(FileQueries, SmallCalls) {
  const char *end = nullptr;
  EXPECT_EQ(tov_parse_vma("0x1f rest", &end, 16), 0x1fu);
  EXPECT_STREQ(end, " rest");
  // The end pointer may be null when the caller does not need it.
  EXPECT_EQ(tov_parse_vma("777", nullptr, 8), 0777u);
  auto file = bare_file();
  EXPECT_TRUE(tov_set_start_address(file.get(), 0x8000));
  EXPECT_EQ(file->start_address, 0x8000u);
  EXPECT_TRUE(_tov_core_starts_with("FreeBSD", "Free"));
  EXPECT_FALSE(_tov_core_starts_with("Free", "FreeBSD"));
  EXPECT_EQ(_tov_get_gp_value(nullptr), 0u);
  EXPECT_EQ(tov_target_max_page_size("binary"), 0u);
  EXPECT_EQ(tov_target_common_page_size("binary"), 0u);
}

TEST(FileQueries, DemangleKeepsPrefixAndVersionSuffix) {
  // Declared before the file that points to it, so it outlives that file.
  tov_target underscored = binary_target;
  underscored.symbol_prefix_char = '_';
  auto plain = bare_file();
  auto prefixed = bare_file(&underscored);
  struct Case {
    tov *file;
    const char *name;
    const char *result;  // NULL: none
  };
  // For ._Z3foov@@VERS_1 the leading dot and the part from @@ on are set aside, _Z3foov becomes
  // foo(), and the pieces are joined again as .foo()@@VERS_1.
  const Case cases[] = {
      {plain.get(), "_Z3foov", "foo()"},
      {nullptr, "_Z3foov", "foo()"},
      {plain.get(), "._Z3foov@@VERS_1", ".foo()@@VERS_1"},
      {plain.get(), "$._Z3barv", "$.bar()"},
      {plain.get(), "_Z3bazv@V", "baz()@V"},
      {plain.get(), "main", nullptr},
      {plain.get(), ".main@@V", nullptr},
      {prefixed.get(), "__Z3foov", "foo()"},  // the target's leading character is dropped
      {prefixed.get(), "_main", "main"},      // and stays dropped when nothing decodes
  };
  for (const Case &c : cases) {
    char *r = tov_demangle_symbol(c.file, c.name, DEMANGLE_OPT_PARAMS);
    if (c.result) {
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_STREQ(r, c.result) << c.name;
    } else {
      EXPECT_EQ(r, nullptr) << c.name;
    }
    // The caller owns the string; free accepts the null of the undecoded cases.
    free(r);
  }
}

TEST(FileQueriesDeathTest, SettingTheGlobalPointerOfNoFile) {
  // Runs in a child process; the pattern leaves the source line number open.
  EXPECT_EXIT(tov_set_gp_value(nullptr, 0), testing::ExitedWithCode(1),
              "internal error, aborting at tov.c:[0-9]+ in void _tov_set_gp_value");
}

}  // namespace
