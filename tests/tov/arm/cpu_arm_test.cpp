// The ARM architecture records, their hooks and the ARM processor names.

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "tov/arm/cpu-arm.h"
#include "tov/tov.h"

namespace {

// Compares the exact spelling and returns the first hit in chain order. A miss is recorded as a
// non-fatal failure and gives null, so the calling test runs on.
const tov_arch_record *record(const char *printable) {
  for (const tov_arch_record *r = arch_record_chain; r != nullptr; r = r->next)
    if (std::string(r->printable_name) == printable) return r;
  ADD_FAILURE() << "no record " << printable;
  return nullptr;
}

// toupper is defined only for EOF and unsigned char values, so each char is cast first to keep a
// negative one out.
std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Walks the chain in step with the table, so the order is pinned as well as the fields: a record
// added to the chain needs a row at the same place here.
TEST(ArmRecords, ChainOrderAndFields) {
  struct Want {
    unsigned long mach;
    const char *name;
  };
  // Number 11 has no row, and 0 stands both first and last, so a machine number alone does not
  // always identify a record.
  const Want kChain[] = {
      {0, "arm"},           {1, "armv2"},         {2, "armv2a"},          {3, "armv3"},
      {4, "armv3m"},        {5, "armv4"},         {6, "armv4t"},          {7, "armv5"},
      {8, "armv5t"},        {9, "armv5te"},       {10, "xscale"},         {12, "iwmmxt"},
      {13, "iwmmxt2"},      {14, "armv5tej"},     {15, "armv6"},          {16, "armv6kz"},
      {17, "armv6t2"},      {18, "armv6k"},       {19, "armv7"},          {20, "armv6-m"},
      {21, "armv6s-m"},     {22, "armv7e-m"},     {23, "armv8-a"},        {24, "armv8-r"},
      {25, "armv8-m.base"}, {26, "armv8-m.main"}, {27, "armv8.1-m.main"}, {28, "armv9-a"},
      {0, "arm_any"},
  };
  const tov_arch_record *r = arch_record_chain;
  for (const Want &w : kChain) {
    // Stops the test when the chain is shorter than the table, before the null record is read
    // below.
    ASSERT_NE(r, nullptr) << "chain ends before " << w.name;
    SCOPED_TRACE(w.name);
    EXPECT_STREQ(r->printable_name, w.name);
    EXPECT_EQ(r->mach, w.mach);
    EXPECT_EQ(r->arch, TOV_ARCH_ARM);
    EXPECT_STREQ(r->arch_name, "arm");
    EXPECT_EQ(r->word_bits, 32);
    EXPECT_EQ(r->address_bits, 32);
    EXPECT_EQ(r->byte_bits, 8);
    EXPECT_EQ(r->default_section_align, 4u);
    // Tells the two records of machine 0 apart: true for "arm" at the head, false for "arm_any" at
    // the end.
    EXPECT_EQ(r->is_default, r == arch_record_chain);  // only the first
    EXPECT_EQ(r->pick_compatible, &arm_arch_pick_compatible);
    EXPECT_EQ(r->matches_text, &arm_arch_matches_text);
    EXPECT_EQ(r->fill_pattern, &tov_arch_zero_fill_pattern);
    r = r->next;
  }
  EXPECT_EQ(r, nullptr) << "more than 29 records";
}

// Results are compared as pointers, so the hook has to return one of the chain's own records and
// not an equal copy.
TEST(ArmRecords, PickCompatible) {
  struct Case {
    const char *a, *b, *want;
  };
  // Pairs are given in both argument orders. Machines 9 and 19 give 19 either way, while "arm" and
  // "arm_any" are both 0, so there the order decides.
  const Case kCases[] = {
      {"armv5te", "armv7", "armv7"}, {"armv7", "armv5te", "armv7"},  // the higher machine
      {"arm", "armv4t", "armv4t"},   {"armv4t", "arm", "armv4t"},    // the default yields
      {"arm_any", "armv6", "armv6"}, {"armv6", "arm_any", "armv6"},
      {"arm", "arm_any", "arm"},     {"arm_any", "arm", "arm_any"},  // equal machines: a
      {"armv7", "armv7", "armv7"},
  };
  for (const Case &c : kCases)
    EXPECT_EQ(arm_arch_pick_compatible(record(c.a), record(c.b)), record(c.want))
        << c.a << " + " << c.b;
  // A record of another architecture gives null on either side, even against the default, which
  // yields to any higher ARM machine.
  EXPECT_EQ(arm_arch_pick_compatible(record("armv7"), &unknown_arch_record), nullptr);
  EXPECT_EQ(arm_arch_pick_compatible(&unknown_arch_record, record("arm")), nullptr);
}

TEST(ArmRecords, MatchesText) {
  struct Case {
    const char *record, *text;
    bool match;
  };
  // The hook answers for one record at a time, so "cortex-a8" is true for armv7 and false for
  // armv6. Before a colon, "ar" agrees with the first two letters of "arm" and an empty prefix has
  // nothing to disagree with, but "thumb" differs at its first letter.
  const Case kCases[] = {
      {"armv7", "armv7", true},
      {"armv7", "ARMV7", true},
      {"armv7", "cortex-a8", true},
      {"armv7", "Cortex-A8", true},
      {"armv7", "arm:cortex-a8", true},
      {"armv7", "ARM:cortex-a8", true},
      {"armv7", "ar:cortex-a8", true},  // the prefix counts only as far as it goes
      {"armv7", ":cortex-a8", true},
      {"armv7", "thumb:cortex-a8", false},
      {"armv7", "armv7:cortex-a8", false},  // a prefix longer than "arm"
      {"armv6", "cortex-a8", false},
      {"armv7", "arm:armv7", false},  // after a colon only processor names count
      {"arm", "arm", true},
      {"arm", "Arm", true},
      {"arm", "arm:arm", true},
      {"armv4", "arm", false},  // "arm" names only the default record
      {"arm_any", "arm", false},
      {"arm_any", "arm_any", true},
      {"armv7", "", false},
      {"armv7", "cortex", false},
  };
  for (const Case &c : kCases)
    EXPECT_EQ(arm_arch_matches_text(record(c.record), c.text), c.match)
        << c.record << " / " << c.text;
}

TEST(ArmProcessorNames, EachNamesTheRecordOfItsMachine) {
  // Every machine but 0 of the table has its record, so every name finds one; a name of
  // machine 0 finds the first record of machine 0, the default.
  std::set<std::string> seen;
  for (const arm_cpu_name &row : arm_cpu_names) {
    ASSERT_NE(row.name, nullptr);
    // Names are folded to upper case before they are compared. Lookup takes either case, so two
    // rows differing only in case would stand for the same text.
    EXPECT_TRUE(seen.insert(upper(row.name)).second) << row.name << " twice";
    // For "cortex-a8" this tries "cortex-a8", "CORTEX-A8" and "arm:CORTEX-A8".
    for (std::string text : {std::string(row.name), upper(row.name), "arm:" + upper(row.name)}) {
      const tov_arch_record *r = tov_find_arch_by_string(text.c_str());
      ASSERT_NE(r, nullptr) << text;
      EXPECT_EQ(r->mach, row.mach) << text;
    }
  }
  // Ties the count to the table: the last counted row has to be this name.
  EXPECT_STREQ(arm_cpu_names[ARM_CPU_NAME_COUNT - 1].name, "arm_any");
}

TEST(ArmProcessorNames, Samples) {
  struct Case {
    const char *text, *record;
  };
  // The test above takes the machine from the table itself, so a row with a wrong but existing
  // machine would pass there. These pairs state the expected record independently.
  const Case kCases[] = {
      {"arm2", "armv2"},
      {"arm250", "armv2a"},
      {"arm7di", "armv3"},
      {"arm7dmi", "armv3m"},
      {"strongarm1110", "armv4"},
      {"sa1", "armv4"},
      {"fa526", "armv4"},
      {"arm7tdmi", "armv4t"},
      {"ep9312", "armv4t"},
      {"arm10tdmi", "armv5t"},
      {"arm946e-s", "armv5te"},
      {"fmp626", "armv5te"},
      {"i80200", "xscale"},
      {"xscale", "xscale"},
      {"iwmmxt", "iwmmxt"},
      {"iwmmxt2", "iwmmxt2"},
      {"arm926ej-s", "armv5tej"},
      {"arm1136jf-s", "armv6"},
      {"arm1176jzf-s", "armv6kz"},
      {"arm1156t2-s", "armv6t2"},
      {"mpcorenovfp", "armv6k"},
      {"cortex-a15", "armv7"},
      {"marvell-whitney", "armv7"},
      {"cortex-m3", "armv7"},
      {"cortex-m0plus", "armv6s-m"},
      {"cortex-m7", "armv7e-m"},
      {"cortex-x1c", "armv8-a"},
      {"xgene2", "armv8-a"},
      {"exynos-m1", "armv8-a"},
      {"cortex-r52plus", "armv8-r"},
      {"cortex-m23", "armv8-m.base"},
      {"cortex-m35p", "armv8-m.main"},
      {"cortex-a710", "armv9-a"},
  };
  for (const Case &c : kCases) {
    const tov_arch_record *r = tov_find_arch_by_string(c.text);
    ASSERT_NE(r, nullptr) << c.text;
    EXPECT_STREQ(r->printable_name, c.record) << c.text;
  }
  // Machines that no processor name stands for.
  for (const char *none : {"armv5", "armv6-m", "armv8.1-m.main"}) {
    unsigned long mach = record(none)->mach;
    for (const arm_cpu_name &row : arm_cpu_names) EXPECT_NE(row.mach, mach) << row.name;
  }
}

// Here a is the input and b the output, and only b may change. Both are bare structures sharing
// one made-up ELF target, so no file is opened.
TEST(ArmRecords, CombineMachines) {
  tov_target elf{};
  elf.name = "elf32-littlearm";
  elf.flavour = TOV_FLAVOUR_ELF;
  elf.set_architecture = tov_generic_set_architecture;
  tov a{}, b{};
  a.target = b.target = &elf;
  struct Case {
    unsigned long in, out, want;
  };
  // Machine 0 acts differently here than in arm_arch_pick_compatible, where it yields to the other
  // record: an input of 0 turns an output of 19 into 0, and only an output of 0 gives way.
  const Case kCases[] = {
      {19, 9, 19},               // a later input raises the output
      {9, 19, 19},               // an output already above the input stays
      {19, 19, 19}, {0, 19, 0},  // an input of unknown machine makes the output's unknown
      {6, 0, 6},                 // an unknown output takes the input's
  };
  for (const Case &c : kCases) {
    // Both sides are set anew for each row, because the call before may have changed the output's
    // machine.
    a.architecture = tov_find_arch_record(TOV_ARCH_ARM, c.in);
    b.architecture = tov_find_arch_record(TOV_ARCH_ARM, c.out);
    EXPECT_TRUE(tov_arm_combine_machines(&a, &b)) << c.in << " into " << c.out;
    EXPECT_EQ(tov_get_machine_number(&b), c.want) << c.in << " into " << c.out;
    EXPECT_EQ(tov_get_machine_number(&a), c.in);
  }
}

}  // namespace
