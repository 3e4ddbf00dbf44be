// The generic relocation codes: fixed values, a complete name table, the name lookup.

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <string_view>

#include "tov/reloc.h"

namespace {

struct Row {
  unsigned value;
  tov_reloc_code code;
  const char *name;
};

// Every row of the data file, with the enumerator it produced.
const Row kRows[] = {
#define TOV_RELOC_CODE(name, value) {value, name, #name},
#include "tov/reloc-codes.def"
#undef TOV_RELOC_CODE
};

TEST(RelocCodes, RowsRunFromOneToTheLastCodeWithoutGapsOrRepeats) {
  ASSERT_EQ(std::size(kRows), 2531u);
  std::set<std::string_view> names;
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const Row &row = kRows[i];
    EXPECT_EQ(row.value, i + 1) << row.name;
    EXPECT_EQ(static_cast<unsigned>(row.code), row.value) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
  }
  EXPECT_EQ(static_cast<unsigned>(TOV_RELOC_UNUSED), 2532u);
}

TEST(RelocCodes, NamesFollowTheNamingScheme) {
  for (const Row &row : kRows) {
    std::string_view name = row.name;
    // Only the Blackfin stack-machine codes carry the ARELOC prefix.
    bool bfin_stack = row.value >= 926 && row.value <= 945;
    std::string_view prefix = bfin_stack ? "TOV_ARELOC_BFIN_" : "TOV_RELOC_";
    EXPECT_TRUE(name.starts_with(prefix)) << row.value << " " << name;
    EXPECT_GT(name.size(), prefix.size()) << row.value;
  }
}

TEST(RelocCodes, NameTableGivesEveryCodeItsOwnName) {
  for (const Row &row : kRows) {
    const char *text = tov_reloc_code_name(row.code);
    ASSERT_NE(text, nullptr) << row.value;
    EXPECT_STREQ(text, row.name);
  }
}

TEST(RelocCodes, FixedValues) {
  struct Case {
    tov_reloc_code code;
    unsigned value;
    const char *name;
  };
  const Case kCases[] = {
      {TOV_RELOC_64, 1, "TOV_RELOC_64"},
      {TOV_RELOC_32, 2, "TOV_RELOC_32"},
      {TOV_RELOC_24_PCREL, 10, "TOV_RELOC_24_PCREL"},
      {TOV_RELOC_NONE, 72, "TOV_RELOC_NONE"},
      {TOV_RELOC_CTOR, 610, "TOV_RELOC_CTOR"},
      {TOV_RELOC_ARM_PCREL_BRANCH, 611, "TOV_RELOC_ARM_PCREL_BRANCH"},
      {TOV_RELOC_ARM_PCREL_CALL, 614, "TOV_RELOC_ARM_PCREL_CALL"},
      {TOV_RELOC_BFIN_PLTPC, 925, "TOV_RELOC_BFIN_PLTPC"},
      {TOV_ARELOC_BFIN_PUSH, 926, "TOV_ARELOC_BFIN_PUSH"},
      {TOV_ARELOC_BFIN_ADDR, 945, "TOV_ARELOC_BFIN_ADDR"},
      {TOV_RELOC_D10V_10_PCREL_R, 946, "TOV_RELOC_D10V_10_PCREL_R"},
      {TOV_RELOC_LARCH_TLS_DESC_PCREL20_S2, 2531, "TOV_RELOC_LARCH_TLS_DESC_PCREL20_S2"},
  };
  for (const Case &c : kCases) {
    EXPECT_EQ(static_cast<unsigned>(c.code), c.value) << c.name;
    EXPECT_STREQ(tov_reloc_code_name(c.code), c.name);
  }
}

TEST(RelocCodes, MarkersAndValuesPastTheEnd) {
  EXPECT_STREQ(tov_reloc_code_name(TOV_RELOC_UNINITIALIZED), "@@uninitialized@@");
  EXPECT_STREQ(tov_reloc_code_name(TOV_RELOC_UNUSED), "@@overflow: TOV_RELOC_UNUSED@@");
  EXPECT_EQ(tov_reloc_code_name(static_cast<tov_reloc_code>(2533)), nullptr);
  EXPECT_EQ(tov_reloc_code_name(static_cast<tov_reloc_code>(UINT_MAX)), nullptr);
}

}  // namespace
