// Relocations through the probe program's -r listing: each section's entries with their
// offsets, description names, symbols and addends, and the failure of a file whose
// relocations cannot be read.

#include <gtest/gtest.h>

#include <string>

#include "tests/common/run.h"

namespace {

// The path is built from TOV_SOURCE_DIR, which the build supplies, so it does not hang on the
// directory the test is started in.
std::string fixture(const std::string &name) {
  return std::string(TOV_SOURCE_DIR) + "/tests/tov/arm/fixtures/reloc/" + name;
}

// The -r lines of the output.
std::string reloc_lines(const std::string &out) {
  std::string lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // The newline stays with its line, so the collected lines can be compared with one literal.
    std::string line = out.substr(at, end - at + 1);
    // A prefix test, since rfind may match at position 0 alone. "relocations" starts with "reloc"
    // too, so a section's header line is kept along with its entries.
    if (line.rfind("reloc", 0) == 0) lines += line;
    at = end + 1;
  }
  return lines;
}

// The comparison is exact, so it also fixes the order of sections and entries. In .text the
// offsets step from 0xc to 0x14 because no entry is listed at 0x10.
TEST(ArmRelocProbe, ListsEachSectionsRelocations) {
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {"-r", fixture("insns.o")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(reloc_lines(r.out),
            "relocations .text: 6\n"
            "reloc offset=0x0 type=R_ARM_CALL symbol=far_func addend=0x0\n"
            "reloc offset=0x4 type=R_ARM_JUMP24 symbol=far_func addend=0x0\n"
            "reloc offset=0x8 type=R_ARM_MOVW_ABS_NC symbol=data_sym addend=0x0\n"
            "reloc offset=0xc type=R_ARM_MOVT_ABS symbol=data_sym addend=0x0\n"
            "reloc offset=0x14 type=R_ARM_THM_CALL symbol=far_func addend=0x0\n"
            "reloc offset=0x18 type=R_ARM_THM_JUMP24 symbol=far_func addend=0x0\n"
            "relocations .data: 3\n"
            "reloc offset=0x0 type=R_ARM_ABS32 symbol=data_sym addend=0x0\n"
            "reloc offset=0x4 type=R_ARM_REL32 symbol=far_func addend=0x0\n"
            "reloc offset=0x8 type=R_ARM_ABS32 symbol=start addend=0x0\n");
}

TEST(ArmRelocProbe, UnsupportedTypeFailsTheListing) {
  std::string path = fixture("arm-badtype.o");
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {"-r", path});
  EXPECT_EQ(r.status, 1);
  // Two lines are expected in this order: the reason with the type number, then the general
  // failure of the file.
  EXPECT_EQ(r.err, "tov_probe: " + path + ": unsupported relocation type 0x8b\ntov_probe: " + path +
                       ": bad value\n");
}

}  // namespace
