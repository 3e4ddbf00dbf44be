// The code and data maps of input sections, read from the mapping symbols of objects
// assembled here (maps/make-map-fixtures.sh), and the order of map entries.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/tov/arm/arm_fixture.h"
#include "tov/arm/elf32-arm-link.h"

namespace {

using Spans = std::vector<std::pair<tov_vma, char>>;

// Opens an object file, has its mapping symbols read into per-section maps, and compares those
// maps with the expected spans. Object holds the open file for the length of a test, and spans()
// copies a section's map into start and type pairs that compare directly. Maps exist only after
// tov_elf32_arm_read_mapping_symbols has run, so spans() gives an empty list before that. The last
// two tests skip the symbols and call the map's append and compare functions themselves.
struct Object {
  explicit Object(const std::string &path, const char *vector = "elf32-littlearm") {
    file = tov_open_for_reading(path.c_str(), vector);
    if (!file || !tov_recognize_format(file, TOV_FORMAT_OBJECT))
      ADD_FAILURE() << path << ": " << tov_error_message(tov_get_error());
  }
  ~Object() {
    if (file) tov_close(file);
  }
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;

  Spans spans(const char *section_name) const {
    Spans out;
    asection *s = tov_lookup_section(file, section_name);
    EXPECT_NE(s, nullptr) << section_name;
    elf32_arm_section_info *info = elf32_arm_section_data_of(s);
    if (!info || !info->link) return out;
    for (uint32_t i = 0; i < info->link->map_count; ++i)
      out.push_back({info->link->map[i].vma, info->link->map[i].type});
    return out;
  }
  tov *file = nullptr;
};

std::string map_fixture(const char *name) { return std::string(MAP_FIXTURES) + "/" + name; }

TEST(ArmMappingSymbols, EachSectionGetsItsSpansInSymbolOrder) {
  Object o(map_fixture("spans.o"));
  ASSERT_NE(o.file, nullptr);
  EXPECT_TRUE(o.spans(".text").empty());  // nothing before the maps are read
  tov_elf32_arm_read_mapping_symbols(o.file);
  // A span has no stored end: it runs to the start of the next one, so 'a' covers 0 to 7 and 't'
  // covers 8 to 11.
  EXPECT_EQ(o.spans(".text"), (Spans{{0, 'a'}, {8, 't'}, {0xc, 'd'}}));
  // "$t.extra" counts as "$t"; "$tx" and the global "$a" are no mapping symbols.
  EXPECT_EQ(o.spans(".text.two"), (Spans{{0, 'a'}, {4, 't'}}));
}

TEST(ArmMappingSymbols, ADataSectionIsOneDataSpan) {
  Object o(map_fixture("data.o"));
  ASSERT_NE(o.file, nullptr);
  tov_elf32_arm_read_mapping_symbols(o.file);
  EXPECT_EQ(o.spans(".text"), (Spans{{0, 'd'}}));
}

TEST(ArmMappingSymbols, FilesOfOtherBackEndsAreLeftAlone) {
  // The generic ELF vector's sections have no ARM data to hold maps.
  Object o(armtest::fixture("i386.o"), "elf32-little");
  ASSERT_NE(o.file, nullptr);
  tov_elf32_arm_read_mapping_symbols(o.file);
  // A null file must be accepted and ignored.
  tov_elf32_arm_read_mapping_symbols(nullptr);
  for (asection *s = o.file->sections; s; s = s->next)
    EXPECT_EQ(elf32_arm_section_data_of(s), nullptr) << s->name;
}

TEST(ArmMappingSymbols, TheRoomGrowsByDoubling) {
  Object o(map_fixture("spans.o"));
  ASSERT_NE(o.file, nullptr);
  asection *text = tov_lookup_section(o.file, ".text");
  ASSERT_NE(text, nullptr);
  // Entries are appended straight to a map that is still empty. The 100 of them outgrow a room of
  // 64, so doubling ends at 128.
  for (unsigned i = 0; i < 100; ++i) elf32_arm_section_map_add(text, i % 2 ? 't' : 'a', 2 * i);
  const elf32_arm_section_link_data *link = elf32_arm_section_data_of(text)->link;
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->map_count, 100u);
  EXPECT_EQ(link->map_room, 128u);
  for (unsigned i = 0; i < 100; ++i) {
    EXPECT_EQ(link->map[i].vma, 2 * i);
    EXPECT_EQ(link->map[i].type, i % 2 ? 't' : 'a');
  }
}

TEST(ArmMappingSymbols, EntriesOrderByStartThenType) {
  const elf32_arm_map_entry a0{0, 'a'}, d0{0, 'd'}, t4{4, 't'}, a4{4, 'a'};
  EXPECT_LT(elf32_arm_compare_map_entries(&a0, &d0), 0);
  EXPECT_GT(elf32_arm_compare_map_entries(&d0, &a0), 0);
  // The start decides first: 'd' sorts after 'a', yet d0 comes before a4 because 0 is below 4. The
  // type only settles equal starts, as with t4 and a4.
  EXPECT_LT(elf32_arm_compare_map_entries(&d0, &a4), 0);
  EXPECT_GT(elf32_arm_compare_map_entries(&t4, &a4), 0);
  EXPECT_EQ(elf32_arm_compare_map_entries(&t4, &t4), 0);
}

}  // namespace
