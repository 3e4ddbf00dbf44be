// Architecture lookups over the chain, the default hooks and the "unknown" record.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tov/tov.h"

namespace {

TEST(ArchLookup, ByNumber) {
  struct Case {
    tov_arch_kind arch;
    unsigned long mach;
    const char *printable;  // nullptr: no record
  };
  // The rows cover both ends of the ARM numbers, 0 and 28, the gap at 11 and the first number past
  // the end, 29. Other architectures find nothing, because the chain holds ARM records alone.
  const Case kCases[] = {
      {TOV_ARCH_ARM, 0, "arm"},  // machine 0 means the default record, not "arm_any"
      {TOV_ARCH_ARM, 1, "armv2"},     {TOV_ARCH_ARM, 10, "xscale"},
      {TOV_ARCH_ARM, 11, nullptr},  // the number is not used
      {TOV_ARCH_ARM, 12, "iwmmxt"},   {TOV_ARCH_ARM, 19, "armv7"},
      {TOV_ARCH_ARM, 28, "armv9-a"},  {TOV_ARCH_ARM, 29, nullptr},
      {TOV_ARCH_UNKNOWN, 0, nullptr},  // the "unknown" record is not on the chain
      {TOV_ARCH_M68K, 4, nullptr},    {static_cast<tov_arch_kind>(86), 0, nullptr},
  };
  for (const Case &c : kCases) {
    const tov_arch_record *r = tov_find_arch_record(c.arch, c.mach);
    SCOPED_TRACE(testing::Message() << c.arch << "/" << c.mach);
    if (c.printable == nullptr) {
      EXPECT_EQ(r, nullptr);
      // A pair without a record gets the text "UNKNOWN!", which differs from the "unknown" that
      // the unknown record prints.
      EXPECT_STREQ(tov_arch_machine_display_name(c.arch, c.mach), "UNKNOWN!");
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r->printable_name, c.printable);
      // For the machine 0 row this shows that the default record itself carries the number 0, so
      // the lookup did not land on a record with another number.
      EXPECT_EQ(r->mach, c.mach);
      EXPECT_STREQ(tov_arch_machine_display_name(c.arch, c.mach), c.printable);
    }
    // Checked for the rows without a record too: an unknown pair falls back to one octet and is
    // not reported as an error value.
    EXPECT_EQ(tov_arch_target_byte_octets(c.arch, c.mach), 1u);
  }
}

TEST(ArchLookup, ByName) {
  struct Case {
    const char *text;
    const char *printable;  // nullptr: no record
  };
  // Case does not matter, and a processor name such as cortex-a8 leads to its architecture, armv7,
  // alone or after "arm:". The prefix has to be the right one, so "thumb:cortex-a8" fails. "68020"
  // and "unknown" fail because no record on the chain answers to them, although the default text
  // hook accepts both for suitable records, as MatchesText shows.
  const Case kCases[] = {
      {"arm", "arm"},
      {"ARM", "arm"},
      {"armv5te", "armv5te"},
      {"ARMv7", "armv7"},
      {"armv8-m.base", "armv8-m.base"},
      {"cortex-a8", "armv7"},
      {"arm:cortex-a8", "armv7"},
      {"unknown", nullptr},
      {"", nullptr},
      {"68020", nullptr},
      {"thumb:cortex-a8", nullptr},
  };
  for (const Case &c : kCases) {
    const tov_arch_record *r = tov_find_arch_by_string(c.text);
    if (c.printable == nullptr) {
      EXPECT_EQ(r, nullptr) << c.text;
    } else {
      ASSERT_NE(r, nullptr) << c.text;
      EXPECT_STREQ(r->printable_name, c.printable) << c.text;
    }
  }
}

TEST(ArchLookup, PrintableNamesInChainOrder) {
  // The caller owns the returned array, which ends with a null pointer, and frees it with free.
  // The names are copied into strings before that and are not freed one by one.
  const char **names = tov_list_arch_printable_names();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (const char **p = names; *p != nullptr; ++p) got.push_back(*p);
  free(names);

  std::vector<std::string> want;
  for (const tov_arch_record *r = tov_arch_records; r != nullptr; r = r->next)
    want.push_back(r->printable_name);
  EXPECT_EQ(got, want);
  // An ASSERT, because front and back below are undefined on an empty vector.
  ASSERT_EQ(got.size(), 29u);
  EXPECT_EQ(got.front(), "arm");
  EXPECT_EQ(got.back(), "arm_any");
}

TEST(ArchRecords, UnknownRecord) {
  const tov_arch_record &u = unknown_arch_record;
  EXPECT_EQ(u.arch, TOV_ARCH_UNKNOWN);
  EXPECT_EQ(u.mach, 0u);
  EXPECT_STREQ(u.arch_name, "unknown");
  EXPECT_STREQ(u.printable_name, "unknown");
  EXPECT_EQ(u.word_bits, 32);
  EXPECT_EQ(u.address_bits, 32);
  EXPECT_EQ(u.byte_bits, 8);
  EXPECT_EQ(u.default_section_align, 2u);
  EXPECT_TRUE(u.is_default);
  // The record is linked to nothing, so a copy made by make_record starts out off the chain as
  // well.
  EXPECT_EQ(u.next, nullptr);
  EXPECT_EQ(u.pick_compatible, &tov_arch_pick_compatible_default);
  EXPECT_EQ(u.matches_text, &tov_arch_matches_text_default);
  EXPECT_EQ(u.fill_pattern, &tov_arch_zero_fill_pattern);
}

// Records of other architectures, for the default hooks; none is on the chain.
tov_arch_record make_record(tov_arch_kind arch, unsigned long mach, const char *arch_name,
                            const char *printable, bool is_default, int word_bits = 32) {
  // Starting from the unknown record brings in the default hooks, 8-bit bytes and a null next
  // pointer. The names passed in this file are string literals, so they outlive the records that
  // refer to them.
  tov_arch_record r = unknown_arch_record;
  r.arch = arch;
  r.mach = mach;
  r.arch_name = arch_name;
  r.printable_name = printable;
  r.is_default = is_default;
  r.word_bits = word_bits;
  return r;
}

TEST(ArchDefaultHooks, MatchesText) {
  const tov_arch_record m68k = make_record(TOV_ARCH_M68K, 0, "m68k", "m68k", true);
  // The machine number is 4 while users write 68020, so matching by digits needs a translation
  // from processor number to machine number. Likewise 5200 stands for machine 10 and 7750 for SH
  // machine 64; for MIPS the two numbers are both 3000.
  const tov_arch_record m68020 = make_record(TOV_ARCH_M68K, 4, "m68k", "m68k:68020", false);
  const tov_arch_record cf5200 = make_record(TOV_ARCH_M68K, 10, "m68k", "m68k:5200", false);
  const tov_arch_record sh4 = make_record(TOV_ARCH_SH, 64, "sh", "sh4", false);
  const tov_arch_record mips = make_record(TOV_ARCH_MIPS, 3000, "mips", "mips:3000", false);
  struct Case {
    const tov_arch_record *record;
    const char *text;
    bool match;
  };
  // Whole names are compared without regard to case, so "M68K:68020" matches. The route by number
  // is stricter: for "sh:7750" the exact prefix "sh" and the colon are passed over, 7750 becomes
  // SH machine 64 and that equals the record's, whereas "SH:7750" does not get past the prefix.
  const Case kCases[] = {
      {&unknown_arch_record, "unknown", true},  // the architecture name of a default record
      {&unknown_arch_record, "UNKNOWN", true},
      {&unknown_arch_record, "68020", false},
      {&unknown_arch_record, "arm", false},
      {&m68k, "m68k", true},
      {&m68k, "M68K", true},
      {&m68k, "m68k:", true},    // the architecture name alone, with its colon
      {&m68020, "m68k", false},  // not the default record
      {&m68020, "m68k:68020", true},
      {&m68020, "M68K:68020", true},
      {&m68020, "m68k68020", true},    // the printable name without its colon
      {&m68020, "68020", true},        // the processor number alone
      {&m68020, "m68k:68020x", true},  // nothing after the number is looked at
      {&m68020, "68000", false},
      {&m68020, "68021", false},                    // no such number
      {&m68020, "m68k:cpu32", false},               // no number
      {&m68020, "99999999999999999999999", false},  // a number far past any processor
      {&cf5200, "5200", true},
      {&cf5200, "5206", false},
      {&sh4, "sh4", true},
      {&sh4, "shsh4", true},   // architecture name, then the printable name
      {&sh4, "sh:sh4", true},  // ... with a colon between
      {&sh4, "sh:7750", true},
      {&sh4, "7750", true},
      {&sh4, "SH:7750", false},  // the architecture name before a number is exact
      {&mips, "4000", false},
      {&mips, "mips:3000", true},
      {&mips, "3000", true},
  };
  for (const Case &c : kCases)
    EXPECT_EQ(tov_arch_matches_text_default(c.record, c.text), c.match)
        << c.record->printable_name << " / " << c.text;
}

TEST(ArchDefaultHooks, PickCompatible) {
  const tov_arch_record m68k = make_record(TOV_ARCH_M68K, 0, "m68k", "m68k", true);
  const tov_arch_record m68020 = make_record(TOV_ARCH_M68K, 4, "m68k", "m68k:68020", false);
  // Equal to m68020 in its fields but a separate object, so that the tie rows can tell which
  // argument came back.
  const tov_arch_record m68020b = make_record(TOV_ARCH_M68K, 4, "m68k", "m68k:68020", false);
  // Machine 5 is larger than the 4 of m68020, so this record would win on machine number alone;
  // its 64-bit words are what make the pair incompatible.
  const tov_arch_record wide = make_record(TOV_ARCH_M68K, 5, "m68k", "m68k:68030", false, 64);
  const tov_arch_record sh4 = make_record(TOV_ARCH_SH, 64, "sh", "sh4", false);
  struct Case {
    const tov_arch_record *a, *b, *want;
  };
  const Case kCases[] = {
      {&m68k, &m68020, &m68020},    {&m68020, &m68k, &m68020},      // the larger machine
      {&m68020, &m68020b, &m68020}, {&m68020b, &m68020, &m68020b},  // equal: the first
      {&m68020, &sh4, nullptr},                                     // other architecture
      {&m68020, &wide, nullptr},                                    // other word size
  };
  // Pointers are compared: the hook has to return one of its two arguments, or null, and not a
  // record with equal contents.
  for (const Case &c : kCases)
    EXPECT_EQ(tov_arch_pick_compatible_default(c.a, c.b), c.want)
        << c.a->printable_name << " + " << c.b->printable_name;
}

TEST(ArchDefaultHooks, ZeroFillPattern) {
  // A count of 0 is included because it still has to give a non-null block, as null would read as
  // failure. The caller releases the block with free.
  for (tov_size_type count : {tov_size_type{0}, tov_size_type{1}, tov_size_type{37}}) {
    for (bool big : {false, true}) {
      tov_byte *fill = tov_arch_zero_fill_pattern(count, big, true);
      ASSERT_NE(fill, nullptr);
      for (tov_size_type i = 0; i < count; ++i) EXPECT_EQ(fill[i], 0) << i;
      free(fill);
    }
  }
}

}  // namespace
