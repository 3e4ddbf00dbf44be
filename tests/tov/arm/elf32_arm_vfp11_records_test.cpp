// VFP11 erratum records of every type, made by hand: a branch to an ARM veneer (0) or to
// a Thumb veneer (1) with its veneer (2 or 3). The location step gives each end the
// address of its partner's symbol, and the writer puts B to the veneer in place of the
// VFP instruction, and the instruction then B back into the veneer, the same for both
// kinds. A record whose symbol is missing is reported and stays unlocated.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/link/elf/link-client.h"
#include "tov/arm/elf32-arm-errata.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

std::string fixture(const char *name) { return std::string(ERRATA_FIXTURES) + "/" + name; }

constexpr tov_vma kText = 0x8000;
constexpr tov_vma kUnlocated = ~tov_vma{0};
constexpr uint32_t kFmuls = 0xee200a81;  // vmul.f32 s0, s1, s2

uint32_t word_at(const std::vector<unsigned char> &bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

struct RecordCase {
  const char *what;
  uint32_t branch_type, veneer_type;
  bool symbols;  // "__vfp11_veneer_7" and "__vfp11_veneer_7_r" defined
};

const RecordCase kCases[] = {
    {"branch to an ARM veneer", 0, 2, true},
    {"branch to a Thumb veneer", 1, 3, true},
    {"Thumb veneer without its symbols", 1, 3, false},
};

TEST(ArmVfp11Records, EachTypeIsLocatedAndWritten) {
  for (const RecordCase &c : kCases) {
    SCOPED_TRACE(c.what);
    ElfLinkClient client(&elf32_littlearm_target, 0, "recs");
    ASSERT_TRUE(client.add(fixture("vfp11.o")));
    asection *text = tov_lookup_section(client.input(0), ".text");
    ASSERT_NE(text, nullptr);
    ASSERT_GE(text->size, 0x28u);
    text->destination_section = text;
    text->virtual_address = kText;
    text->offset_in_destination = 0;
    elf32_arm_section_link_data *link = elf32_arm_section_link_data_of(text);
    ASSERT_NE(link, nullptr);
    // The VFP instruction at 4 (the branch record's place is the instruction after it),
    // its veneer at 0x20.
    if (c.symbols) {
      ASSERT_TRUE(
          elf32_arm_errata_add_symbol(&client.info(), text, "__vfp11_veneer_7", 0x20, true));
      ASSERT_TRUE(
          elf32_arm_errata_add_symbol(&client.info(), text, "__vfp11_veneer_7_r", 8, false));
    }
    elf32_vfp11_erratum_list veneer{nullptr, kUnlocated, nullptr, 7, c.veneer_type};
    elf32_vfp11_erratum_list branch{&veneer, kUnlocated, &veneer, kFmuls, c.branch_type};
    veneer.partner = &branch;
    link->vfp11_erratum_list = &branch;

    tov_elf32_arm_vfp11_fix_veneer_locations(client.input(0), &client.info());
    std::vector<unsigned char> bytes(text->size, 0x55);
    EXPECT_TRUE(elf32_arm_write_vfp11_errata(client.output(), &client.info(), text, bytes.data()));
    link->vfp11_erratum_list = nullptr;
    if (!c.symbols) {
      EXPECT_EQ(veneer.vma, kUnlocated);
      EXPECT_EQ(branch.vma, kUnlocated);
      // Named after the input the record belongs to.
      EXPECT_TRUE(client.has_message(fixture("vfp11.o") +
                                     ": unable to find VFP11 veneer `__vfp11_veneer_7'"))
          << testing::PrintToString(client.messages());
      EXPECT_EQ(bytes, std::vector<unsigned char>(text->size, 0x55));
      continue;
    }
    EXPECT_EQ(veneer.vma, kText + 0x20);
    EXPECT_EQ(branch.vma, kText + 8);
    // B (condition of the instruction) to 0x8020 from 0x8004: (0x20 - 4 - 8) / 4 = 5.
    EXPECT_EQ(word_at(bytes, 4), 0xea000005u);
    // The veneer: the instruction, then B from 0x8024 back to 0x8008: (8 - 0x24 - 8) / 4.
    EXPECT_EQ(word_at(bytes, 0x20), kFmuls);
    EXPECT_EQ(word_at(bytes, 0x24), 0xeafffff7u);
    EXPECT_EQ(word_at(bytes, 0), 0x55555555u);
    EXPECT_EQ(word_at(bytes, 8), 0x55555555u);
  }
}

}  // namespace
