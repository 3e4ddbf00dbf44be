// The ARM header flags as printed, and the hooks the object-attribute code calls for the
// "aeabi" vendor.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "tests/tov/arm/arm_fixture.h"

namespace {

using armtest::arm_data;
using armtest::arm_file;

// What the vector's private-data printer writes for a file with these flags and OS ABI:
// the line of the flags (the generic ELF part before it is not looked at).
std::string printed_flags(uint32_t flags, unsigned char osabi = 0) {
  // Each call starts from a fresh file and sets the header fields directly, so a row can hold bit
  // patterns that no link would produce.
  auto file = arm_file();
  arm_data(file.get())->elf.header.e_flags = flags;
  arm_data(file.get())->elf.header.e_ident[EI_OSABI] = osabi;
  char *text = nullptr;
  size_t size = 0;
  // The stream is backed by memory: text and size are reliable only after a flush or close, so
  // fclose has to come before the string is built. The buffer is malloc storage that the caller
  // owns, hence the free.
  FILE *stream = open_memstream(&text, &size);
  EXPECT_TRUE(elf32_littlearm_target.print_file_private(file.get(), stream));
  fclose(stream);
  std::string out(text, size);
  free(text);
  size_t at = out.find("private flags = ");
  // When the label is missing the whole output comes back, so the failed comparison shows what was
  // really printed.
  return at == std::string::npos ? out : out.substr(at);
}

// Since printed_flags cuts only at the front, each row must match everything from the label to the
// end of the output, the newline included. Any text printed after the flags would fail every row.
TEST(ArmHeaderFlags, Printed) {
  struct Case {
    uint32_t flags;
    unsigned char osabi;
    const char *text;
  };
  // The top byte selects the EABI version, and that version decides how the lower bits read. In
  // 0x05000402 the version is 5, 0x400 prints as hard-float, and the leftover 0x2 gives the
  // unrecognised note. The same bit can change meaning: 0x200 is soft-float under version 5 but
  // unrecognised under version 4.
  const Case cases[] = {
      {0x05000402, 0,
       "private flags = 0x5000402: [Version5 EABI] [hard-float ABI] <Unrecognised flag bits "
       "set>\n"},
      {0, 0, "private flags = 0x0: [APCS-32] [FPA float format]\n"},
      {0x24, 0,
       "private flags = 0x24: [interworking enabled] [APCS-32] [FPA float format] [position "
       "independent]\n"},
      {0x7bc, 0,
       "private flags = 0x7bc: [interworking enabled] [APCS-26] [VFP float format] [floats "
       "passed in float registers] [position independent] [new ABI] [old ABI] [software "
       "FP]\n"},
      {0x05000000, 65, "private flags = 0x5000000: [Version5 EABI] [FDPIC ABI supplement]\n"},
      {0x05000200, 0, "private flags = 0x5000200: [Version5 EABI] [soft-float ABI]\n"},
      {0x05800000, 0, "private flags = 0x5800000: [Version5 EABI] [BE8]\n"},
      {0x05c00600, 0,
       "private flags = 0x5c00600: [Version5 EABI] [soft-float ABI] [hard-float ABI] [BE8] "
       "[LE8]\n"},
      {0x04400000, 0, "private flags = 0x4400000: [Version4 EABI] [LE8]\n"},
      {0x04000200, 0, "private flags = 0x4000200: [Version4 EABI] <Unrecognised flag bits set>\n"},
      {0x03000000, 0, "private flags = 0x3000000: [Version3 EABI]\n"},
      {0x03000008, 0, "private flags = 0x3000008: [Version3 EABI] <Unrecognised flag bits set>\n"},
      {0x02000018, 0,
       "private flags = 0x2000018: [Version2 EABI] [unsorted symbol table] [dynamic symbols "
       "use segment index] [mapping symbols precede others]\n"},
      {0x02000004, 0, "private flags = 0x2000004: [Version2 EABI] [sorted symbol table]\n"},
      {0x01000004, 0, "private flags = 0x1000004: [Version1 EABI] [sorted symbol table]\n"},
      {0x01000010, 0,
       "private flags = 0x1000010: [Version1 EABI] [unsorted symbol table] <Unrecognised flag "
       "bits set>\n"},
      // The relocatable-executable and position-independent bits in any version.
      {0x05000021, 0,
       "private flags = 0x5000021: [Version5 EABI] [relocatable executable] [position "
       "independent]\n"},
      {0x01, 0, "private flags = 0x1: [APCS-32] [FPA float format] [relocatable executable]\n"},
      {0x06000000, 0, "private flags = 0x6000000: <EABI version unrecognised>\n"},
      {0xff000040, 0,
       "private flags = 0xff000040: <EABI version unrecognised> <Unrecognised flag bits "
       "set>\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(printed_flags(c.flags, c.osabi), c.text) << c.flags;
}

// A null stream must come back as a false return plus a reported message, without ending the
// process. Only the file part of the assertion text is compared, so the check survives changes of
// line number in the source.
TEST(ArmHeaderFlags, NoStreamIsASoftAssertion) {
  armtest::Messages messages;
  auto file = arm_file();
  EXPECT_FALSE(elf32_arm_print_header_flags(file.get(), nullptr));
  EXPECT_NE(messages.text().find("assertion fail elf32-arm.c:"), std::string::npos);
}

// The low two bits of a type must not both be clear for any tag, known or not. Type 5 for tag 64
// passes because 5 & 3 is 1.
TEST(ArmAttributes, ArgumentTypes) {
  struct Case {
    int tag;
    int type;
  };
  // Among these rows, tags below 32 give 1 except 4 and 5, which give 2. Above 32, odd tags give 2
  // and even tags give 1, with 64 as the exception. The last row, 1001, shows that the parity rule
  // also holds for large tags.
  const Case cases[] = {
      {32, 3}, {64, 5}, {4, 2},  {5, 2},  {6, 1},  {0, 1},  {31, 1},
      {33, 2}, {34, 1}, {65, 2}, {66, 1}, {67, 2}, {76, 1}, {1001, 2},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(elf32_arm_backend.obj_attrs_arg_type(c.tag), c.type) << c.tag;
    EXPECT_NE(elf32_arm_backend.obj_attrs_arg_type(c.tag) & 3, 0) << c.tag;
  }
  // The sweep calls the function directly, not through the back-end table, and covers the tags
  // between the sampled rows.
  for (int tag = 0; tag < 200; ++tag) EXPECT_NE(elf32_arm_attribute_arg_type(tag) & 3, 0) << tag;
}

// Tags 67 and 64 are moved to the front, so the others shift to fill the gaps: position 4 yields
// tag 2 and position 65 yields 63. Position 66 then skips 64 and yields 65, 67 yields 66, and from
// 68 the checked positions equal their tags.
TEST(ArmAttributes, OutputOrderWritesEveryTagOnce) {
  EXPECT_EQ(elf32_arm_backend.obj_attrs_order(2), 67);
  EXPECT_EQ(elf32_arm_backend.obj_attrs_order(3), 64);
  EXPECT_EQ(elf32_arm_backend.obj_attrs_order(4), 2);
  EXPECT_EQ(elf32_arm_backend.obj_attrs_order(65), 63);
  EXPECT_EQ(elf32_arm_backend.obj_attrs_order(66), 65);
  EXPECT_EQ(elf32_arm_backend.obj_attrs_order(67), 66);
  EXPECT_EQ(elf32_arm_backend.obj_attrs_order(68), 68);
  EXPECT_EQ(elf32_arm_backend.obj_attrs_order(76), 76);
  std::set<int> tags;
  // Positions 2 to 76 are 75 values, and each result must lie in the same range. 75 distinct tags
  // therefore mean that none is lost or repeated; a single duplicate would leave the set at 74.
  for (int position = 2; position <= 76; ++position) {
    int tag = elf32_arm_attribute_output_order(position);
    EXPECT_GE(tag, 2);
    EXPECT_LE(tag, 76);
    tags.insert(tag);
  }
  EXPECT_EQ(tags.size(), 75u);
}

// The two tags lie on either side of 64: 0x45 is 69, which may be ignored with a warning, while
// 0x3f is 63, which a consumer has to understand, so the hook fails.
TEST(ArmAttributes, UnknownTags) {
  auto file = arm_file();
  tov_set_filename(file.get(), "in.o");
  {
    armtest::Messages messages;
    // The error is cleared first so that the later check proves the warning path leaves it alone,
    // not that an earlier call happened to.
    tov_set_error(TOV_ERR_NONE);
    EXPECT_TRUE(elf32_arm_backend.obj_attrs_handle_unknown(file.get(), 0x45));
    EXPECT_EQ(messages.text(), "warning: in.o: unknown EABI object attribute 69\n");
    EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
  }
  {
    armtest::Messages messages;
    EXPECT_FALSE(elf32_arm_backend.obj_attrs_handle_unknown(file.get(), 0x3f));
    EXPECT_EQ(messages.text(), "in.o: unknown mandatory EABI object attribute 63\n");
    EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  }
}

}  // namespace
