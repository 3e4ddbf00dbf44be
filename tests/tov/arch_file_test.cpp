// The architecture of a file: setting it, asking for it, and whether two files combine.

#include <gtest/gtest.h>

#include "tov/tov.h"

namespace {

// Looks up the ARM record for a machine number, so tests can compare records by address. The
// EXPECT does not stop the test: for a number without a record it notes the failure and still
// hands null to the caller.
const tov_arch_record *arm(unsigned long mach) {
  const tov_arch_record *r = tov_find_arch_record(TOV_ARCH_ARM, mach);
  EXPECT_NE(r, nullptr) << mach;
  return r;
}

// Bare file objects: only the fields the architecture code reads are filled.
struct Files : testing::Test {
  tov_target elf{};
  tov_target binary{};
  tov_target srec{};
  tov a{}, b{};

  void SetUp() override {
    elf.name = "elf32-littlearm";
    elf.flavour = TOV_FLAVOUR_ELF;
    elf.set_architecture = tov_generic_set_architecture;
    binary.name = "binary";
    srec.name = "srec";
    srec.flavour = TOV_FLAVOUR_SREC;
    for (tov *f : {&a, &b}) {
      f->target = &elf;
      f->architecture = &unknown_arch_record;
    }
  }
};

TEST_F(Files, GenericSetArchitecture) {
  // Cleared first, so that the check after the two successful calls shows that neither of them set
  // an error.
  tov_set_error(TOV_ERR_NONE);
  EXPECT_TRUE(tov_generic_set_architecture(&a, TOV_ARCH_ARM, 19));
  EXPECT_EQ(tov_file_arch_record(&a), arm(19));
  EXPECT_EQ(tov_get_arch(&a), TOV_ARCH_ARM);
  EXPECT_EQ(tov_get_machine_number(&a), 19u);
  EXPECT_STREQ(tov_file_printable_arch_name(&a), "armv7");
  EXPECT_EQ(tov_file_byte_bits(&a), 8);
  EXPECT_EQ(tov_file_arch_address_bits(&a), 32);

  EXPECT_TRUE(tov_generic_set_architecture(&a, TOV_ARCH_ARM, 0));
  EXPECT_STREQ(tov_file_printable_arch_name(&a), "arm");
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);

  // A pair the chain does not know leaves the file unknown.
  EXPECT_FALSE(tov_generic_set_architecture(&a, TOV_ARCH_ARM, 11));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  // The file still held the plain "arm" record from the call before; a refused pair has to replace
  // it, not leave it standing.
  EXPECT_EQ(tov_file_arch_record(&a), &unknown_arch_record);
  EXPECT_STREQ(tov_file_printable_arch_name(&a), "unknown");

  tov_store_arch_record(&b, arm(9));
  EXPECT_STREQ(tov_file_printable_arch_name(&b), "armv5te");
}

TEST_F(Files, TargetByteOctets) {
  asection octets{};
  octets.flags = TOV_SF_OCTET_UNITS;
  asection plain{};
  // An ARM byte is 8 bits, so the answer is one octet whether the section carries the octet flag,
  // lacks it or is null.
  a.architecture = arm(19);
  EXPECT_EQ(tov_file_target_byte_octets(&a, &octets), 1u);
  EXPECT_EQ(tov_file_target_byte_octets(&a, &plain), 1u);
  EXPECT_EQ(tov_file_target_byte_octets(&a, nullptr), 1u);
  b.target = &srec;
  EXPECT_EQ(tov_file_target_byte_octets(&b, &octets), 1u);  // unknown: not on the chain
}

TEST_F(Files, CompatibleWhenBothKnown) {
  a.architecture = arm(9);
  b.architecture = arm(19);
  // The higher machine number wins in either argument order: 9 with 19 gives 19. Machine 0, the
  // plain "arm" record, gives way in the same manner, so 9 with 0 gives 9.
  EXPECT_EQ(tov_arch_compatible_with(&a, &b, false), arm(19));
  EXPECT_EQ(tov_arch_compatible_with(&b, &a, false), arm(19));
  b.architecture = arm(0);
  EXPECT_EQ(tov_arch_compatible_with(&a, &b, false), arm(9));
}

TEST_F(Files, CompatibleWithAnUnknownFile) {
  struct Case {
    const char *what;
    bool unknown_first;  // which file has the unknown record
    bool accept_unknown;
    unsigned plugin_status;  // of the unknown file
    bool unknown_is_binary;
    bool compatible;
  };
  const Case kCases[] = {
      {"plain", true, false, 0, false, false},
      {"plain, second", false, false, 0, false, false},
      {"accepted", true, true, 0, false, true},
      {"accepted, second", false, true, 0, false, true},
      {"claimed by a plug-in", true, false, 1, false, true},
      {"claimed by a plug-in, status 2", false, false, 2, false, true},
      {"offered, not claimed", true, false, 3, false, false},
      {"raw binary", true, false, 0, true, true},
      {"raw binary, second", false, false, 0, true, true},
  };
  for (const Case &c : kCases) {
    // Puts back the target and architecture of both files, since the row before changed them.
    // plugin_status is not reset there, which is why it is written below for the unknown file in
    // each row, 0 included.
    SetUp();
    tov *unknown = c.unknown_first ? &a : &b;
    tov *known = c.unknown_first ? &b : &a;
    known->architecture = arm(23);
    unknown->plugin_status = c.plugin_status;
    if (c.unknown_is_binary) unknown->target = &binary;
    // The arguments stay in the order a, b; unknown_first moves the unknown record between them
    // instead. A compatible pair yields the known file's record, not the unknown one.
    EXPECT_EQ(tov_arch_compatible_with(&a, &b, c.accept_unknown), c.compatible ? arm(23) : nullptr)
        << c.what;
  }
}

TEST_F(Files, BothUnknown) {
  // The first file decides: it is the one looked at for a plug-in or raw binary.
  EXPECT_EQ(tov_arch_compatible_with(&a, &b, false), nullptr);
  EXPECT_EQ(tov_arch_compatible_with(&a, &b, true), &unknown_arch_record);
  a.target = &binary;
  EXPECT_EQ(tov_arch_compatible_with(&a, &b, false), &unknown_arch_record);
  // With the arguments swapped the ELF file comes first, and a raw binary in second place no
  // longer helps. Beside a known file it did, as the "raw binary, second" row shows.
  EXPECT_EQ(tov_arch_compatible_with(&b, &a, false), nullptr);
}

}  // namespace
