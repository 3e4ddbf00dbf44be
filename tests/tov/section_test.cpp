// Sections: creation, lookup by name, same-name sections, unique names, the static
// sections, contents reads and iteration.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/file_fixture.h"

namespace {

using tovtest::bare_file;

TEST(Sections, AddedSectionsAreListedAndNumberedInOrder) {
  auto file = bare_file();
  uint32_t first_id = _tov_section_id_counter;
  asection *a = tov_add_section_with_flags(file.get(), ".text", TOV_SF_CODE);
  asection *b = tov_add_section(file.get(), ".data");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(file->sections, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->prev, a);
  EXPECT_EQ(file->last_section, b);
  EXPECT_EQ(file->section_count, 2u);
  EXPECT_EQ(a->index, 0u);
  EXPECT_EQ(b->index, 1u);
  EXPECT_EQ(a->id, first_id);
  EXPECT_EQ(b->id, first_id + 1);
  EXPECT_EQ(_tov_section_id_counter, first_id + 2);
  EXPECT_EQ(a->owner, file.get());
  EXPECT_EQ(a->flags, TOV_SF_CODE);
  // The generic section hook gives every section its section symbol.
  ASSERT_NE(a->symbol, nullptr);
  EXPECT_STREQ(a->symbol->name, ".text");
  EXPECT_EQ(a->symbol->flags, TOV_SYM_SECTION);
  EXPECT_EQ(a->symbol->section, a);
  EXPECT_EQ(a->symbol->owner, file.get());
}

TEST(Sections, SameNameSectionsAreFoundOneAfterAnother) {
  auto file = bare_file();
  asection *first = tov_add_section(file.get(), ".text");
  asection *second = tov_add_section(file.get(), ".text");
  tov_add_section(file.get(), ".data");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(tov_lookup_section(file.get(), ".text"), first);
  EXPECT_EQ(tov_next_same_name_section(file.get(), first), second);
  EXPECT_EQ(tov_next_same_name_section(file.get(), second), nullptr);
  EXPECT_EQ(tov_lookup_section(file.get(), ".bss"), nullptr);
  EXPECT_EQ(tov_lookup_section(file.get(), nullptr), nullptr);
}

TEST(Sections, NextSameNameContinuesIntoLaterLinkInputs) {
  auto a = bare_file();
  auto b = bare_file();
  auto c = bare_file();
  a->link.next = b.get();
  b->link.next = c.get();
  asection *in_a = tov_add_section(a.get(), ".text");
  asection *in_c = tov_add_section(c.get(), ".text");
  EXPECT_EQ(tov_next_same_name_section(a.get(), in_a), in_c);
  EXPECT_EQ(tov_next_same_name_section(nullptr, in_a), nullptr);
}

TEST(Sections, CreateRefusesExistingAndStaticNamesWithoutError) {
  auto file = bare_file();
  ASSERT_NE(tov_create_section(file.get(), ".text"), nullptr);
  for (const char *name : {".text", "*ABS*", "*COM*", "*UND*", "*IND*"}) {
    tov_set_error(TOV_ERR_NONE);
    EXPECT_EQ(tov_create_section(file.get(), name), nullptr) << name;
    EXPECT_EQ(tov_get_error(), TOV_ERR_NONE) << name;
  }
  EXPECT_EQ(tov_create_section(file.get(), nullptr), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_EQ(tov_create_section(nullptr, ".x"), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_EQ(file->section_count, 1u);
}

TEST(Sections, GetOrMakeGivesStaticSectionsAndExistingOnes) {
  auto file = bare_file();
  EXPECT_EQ(_tov_get_or_make_section(file.get(), "*UND*"), &tov_und_section);
  EXPECT_EQ(_tov_get_or_make_section(file.get(), "*ABS*"), &tov_abs_section);
  asection *s = _tov_get_or_make_section(file.get(), ".text");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(_tov_get_or_make_section(file.get(), ".text"), s);
  EXPECT_EQ(file->section_count, 1u);
}

TEST(Sections, NothingIsAddedOnceWritingStarted) {
  auto file = bare_file();
  asection *s = tov_add_section(file.get(), ".text");
  file->writing_started = 1;
  EXPECT_EQ(tov_add_section(file.get(), ".data"), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_EQ(tov_create_section(file.get(), ".data"), nullptr);
  EXPECT_EQ(_tov_get_or_make_section(file.get(), ".data"), nullptr);
  EXPECT_FALSE(tov_set_section_size(s, 4));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_FALSE(tov_set_section_size(&tov_abs_section, 4));
}

TEST(Sections, StaticSections) {
  struct Case {
    asection *section;
    const char *name;
    uint32_t id;
    flagword flags;
  };
  const Case cases[] = {
      {&tov_com_section, "*COM*", 0, TOV_SF_COMMON_SYMBOLS},
      {&tov_und_section, "*UND*", 1, 0},
      {&tov_abs_section, "*ABS*", 2, 0},
      {&tov_ind_section, "*IND*", 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.section->name, c.name);
    EXPECT_EQ(c.section->id, c.id);
    EXPECT_EQ(c.section->flags, c.flags);
    EXPECT_EQ(c.section->gc_keep, 1u);
    EXPECT_EQ(c.section->destination_section, c.section);
    EXPECT_EQ(c.section->owner, nullptr);
    ASSERT_NE(c.section->symbol, nullptr);
    EXPECT_STREQ(c.section->symbol->name, c.name);
    EXPECT_EQ(c.section->symbol->flags, TOV_SYM_SECTION);
    EXPECT_EQ(c.section->symbol->section, c.section);
    EXPECT_EQ(c.section->symbol->owner, nullptr);
    EXPECT_EQ(c.section->symbol->value, 0u);
    EXPECT_TRUE(tov_is_static_section(c.section));
  }
}

TEST(Sections, UniqueNames) {
  struct Case {
    std::vector<const char *> existing;
    const char *templ;
    int start;  // 0: no count given
    const char *name;
    int stored;
  };
  const Case cases[] = {
      {{".text", ".text.1"}, ".text", 0, ".text.2", 0},
      {{".text", ".text.1"}, ".text", 1, ".text.2", 3},
      {{}, ".data", 0, ".data.1", 0},
      {{".bss.5"}, ".bss", 5, ".bss.6", 7},
  };
  for (const Case &c : cases) {
    auto file = bare_file();
    for (const char *n : c.existing) ASSERT_NE(tov_add_section(file.get(), n), nullptr);
    int count = c.start;
    char *name = tov_get_unique_section_name(file.get(), c.templ, c.start ? &count : nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name);
    if (c.start) EXPECT_EQ(count, c.stored);
  }
}

TEST(Sections, ManySectionsStayFindableAsTheTableGrows) {
  auto file = bare_file();
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back(".s" + std::to_string(i));
  for (const std::string &n : names) ASSERT_NE(tov_add_section(file.get(), n.c_str()), nullptr);
  tov_add_section(file.get(), names[42].c_str());
  EXPECT_EQ(file->section_count, 5001u);
  for (size_t i = 0; i < names.size(); ++i) {
    asection *s = tov_lookup_section(file.get(), names[i].c_str());
    ASSERT_NE(s, nullptr) << names[i];
    EXPECT_EQ(s->index, i);
  }
  asection *dup = tov_next_same_name_section(file.get(), tov_lookup_section(file.get(), ".s42"));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->index, 5000u);
}

// Sections are entered into the name table only when a lookup needs it; until then the
// first lookups scan them. Both must answer as a table filled section by section does,
// same-name chains and growth of the table included.
TEST(Sections, NameLookupsAnswerAlikeWhenTheTableIsFilledLate) {
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back(".s" + std::to_string(i % 23));
  names.push_back(".text");
  names.push_back(".text");
  names.push_back(".text");

  auto early = bare_file();
  auto late = bare_file();
  auto always = [](tov *, asection *, void *) { return true; };
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_NE(tov_add_section(early.get(), names[i].c_str()), nullptr);
    ASSERT_NE(tov_add_section(late.get(), names[i].c_str()), nullptr);
    // A lookup along same-name chains fills the early file's table at once; every later
    // section of that file is entered as it is made.
    if (i == 0) tov_lookup_section_matching(early.get(), names[0].c_str(), always, nullptr);
  }

  auto index_of = [](const asection *s) { return s ? static_cast<long>(s->index) : -1L; };
  std::vector<std::string> asked = {".s0", ".s7", ".s22", ".text", ".none", ".s"};
  // More rounds than lookups that a scan serves: the later ones go through the table.
  for (int round = 0; round < 3; ++round)
    for (const std::string &n : asked)
      EXPECT_EQ(index_of(tov_lookup_section(late.get(), n.c_str())),
                index_of(tov_lookup_section(early.get(), n.c_str())))
          << n << " round " << round;

  for (asection *a = early->sections, *b = late->sections; a && b; a = a->next, b = b->next)
    EXPECT_EQ(index_of(tov_next_same_name_section(late.get(), b)),
              index_of(tov_next_same_name_section(early.get(), a)))
        << a->name << " " << a->index;
  // The third ".text" is chained directly after the first, as a table filled early has it.
  asection *text = tov_lookup_section(late.get(), ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(index_of(tov_next_same_name_section(late.get(), text)), 62);
}

TEST(Sections, RenameMovesTheNameEntry) {
  auto file = bare_file();
  asection *s = tov_add_section(file.get(), ".zdebug_info");
  tov_rename_section(s, ".debug_info");
  EXPECT_EQ(tov_lookup_section(file.get(), ".debug_info"), s);
  EXPECT_EQ(tov_lookup_section(file.get(), ".zdebug_info"), nullptr);
  EXPECT_STREQ(s->name, ".debug_info");
}

TEST(Sections, MatchingLookups) {
  auto file = bare_file();
  tov_add_section(file.get(), ".got");
  asection *made = tov_add_section_with_flags(file.get(), ".got", TOV_SF_MADE_BY_LINKER);
  asection *data = tov_add_section_with_flags(file.get(), ".data", TOV_SF_DATA);
  EXPECT_EQ(tov_lookup_linker_created_section(file.get(), ".got"), made);
  EXPECT_EQ(tov_lookup_linker_created_section(file.get(), ".data"), nullptr);
  auto is_data = [](tov *, asection *s, void *) { return (s->flags & TOV_SF_DATA) != 0; };
  EXPECT_EQ(tov_find_first_section_matching(file.get(), is_data, nullptr), data);
  EXPECT_EQ(tov_lookup_section_matching(file.get(), ".got", is_data, nullptr), nullptr);
}

TEST(Sections, ResetForgetsEverySection) {
  auto file = bare_file();
  tov_add_section(file.get(), ".text");
  tov_add_section(file.get(), ".data");
  _tov_reset_section_list(file.get());
  EXPECT_EQ(file->section_count, 0u);
  EXPECT_EQ(file->sections, nullptr);
  EXPECT_EQ(file->last_section, nullptr);
  EXPECT_EQ(file->section_table.count, 0u);
  EXPECT_EQ(tov_lookup_section(file.get(), ".text"), nullptr);
  _tov_reset_section_list(file.get());  // an empty table is left alone
  asection *s = tov_add_section(file.get(), ".text");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->index, 0u);
  EXPECT_EQ(tov_lookup_section(file.get(), ".text"), s);
}

TEST(Sections, MapOverVisitsInListOrder) {
  auto file = bare_file();
  for (const char *n : {".a", ".b", ".c"}) tov_add_section(file.get(), n);
  std::string seen;
  tov_map_over_sections(
      file.get(), [](tov *, asection *s, void *d) { *static_cast<std::string *>(d) += s->name; },
      &seen);
  EXPECT_EQ(seen, ".a.b.c");
}

TEST(SectionsDeathTest, AddingWhileMappingIsAnInternalError) {
  auto file = bare_file();
  tov_add_section(file.get(), ".a");
  EXPECT_EXIT(
      tov_map_over_sections(
          file.get(), [](tov *f, asection *, void *) { tov_add_section(f, ".b"); }, nullptr),
      testing::ExitedWithCode(1), "internal error, aborting at section.c");
}

TEST(Sections, ContentsOfSectionsWithoutFileDataAreZeros) {
  auto file = bare_file();
  asection *bss = tov_add_section_with_flags(file.get(), ".bss", TOV_SF_OCCUPIES_MEMORY);
  bss->size = 16;
  unsigned char buf[8];
  memset(buf, 0xff, sizeof buf);
  EXPECT_TRUE(tov_get_section_contents(file.get(), bss, buf, 4, sizeof buf));
  for (unsigned char c : buf) EXPECT_EQ(c, 0);
}

TEST(Sections, ContentsReadsAreBoundedBySize) {
  auto file = bare_file();
  static unsigned char bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  asection *s =
      tov_add_section_with_flags(file.get(), ".data", TOV_SF_FILE_DATA | TOV_SF_CONTENTS_IN_MEMORY);
  s->size = sizeof bytes;
  s->contents = bytes;
  struct Case {
    file_ptr offset;
    tov_size_type count;
    bool ok;
  };
  const Case cases[] = {{8, 4, false}, {8, 2, true},   {0, 10, true},
                        {11, 0, true}, {11, 1, false}, {-1, 1, false}};
  unsigned char buf[16];
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
    tov_set_error(TOV_ERR_NONE);
    EXPECT_EQ(tov_get_section_contents(file.get(), s, buf, c.offset, c.count), c.ok);
    if (!c.ok) EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
    if (c.ok && c.count) EXPECT_EQ(memcmp(buf, bytes + c.offset, c.count), 0);
  }
  EXPECT_FALSE(tov_get_section_contents(file.get(), nullptr, buf, 0, 1));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  EXPECT_FALSE(tov_get_section_contents(file.get(), s, nullptr, 0, 1));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  // In-memory contents that went missing.
  s->contents = nullptr;
  EXPECT_FALSE(tov_get_section_contents(file.get(), s, buf, 0, 1));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_FALSE(s->flags & TOV_SF_CONTENTS_IN_MEMORY);
}

TEST(Sections, SettingContentsChecksFlagsRangeAndAccess) {
  auto file = bare_file();
  asection *bss = tov_add_section_with_flags(file.get(), ".bss", TOV_SF_OCCUPIES_MEMORY);
  asection *data = tov_add_section_with_flags(file.get(), ".data", TOV_SF_FILE_DATA);
  bss->size = data->size = 4;
  const char text[] = "abcd";
  EXPECT_FALSE(tov_set_section_contents(file.get(), bss, text, 0, 4));
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_CONTENTS);
  EXPECT_FALSE(tov_set_section_contents(file.get(), data, text, 1, 4));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  EXPECT_FALSE(tov_set_section_contents(file.get(), data, text, 0, 4));  // opened for reading
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

TEST(Sections, SizePlausibility) {
  const std::string path = tovtest::scratch_file("plausible.bin", std::string(100, 'x'));
  tovtest::FilePtr file(tov_open_for_reading(path.c_str(), "binary"));
  ASSERT_TRUE(file);
  asection *s = tov_add_section_with_flags(file.get(), ".s", TOV_SF_FILE_DATA);
  struct Case {
    tov_size_type size;
    file_ptr offset;
    unsigned compression;
    tov_size_type stored;
    bool implausible;
    tov_error_type error;
  };
  const Case cases[] = {
      {100, 0, 0, 0, false, TOV_ERR_NONE},
      {60, 40, 0, 0, false, TOV_ERR_NONE},
      {61, 40, 0, 0, true, TOV_ERR_TRUNCATED},
      {10, 101, 0, 0, true, TOV_ERR_TRUNCATED},
      {0, 500, 0, 0, false, TOV_ERR_NONE},
      {1000, 0, TOV_COMPRESSION_ZLIB_ON_READ, 50, false, TOV_ERR_NONE},
      {1010, 0, TOV_COMPRESSION_ZSTD_ON_READ, 50, true, TOV_ERR_BAD_VALUE},
      {500, 60, TOV_COMPRESSION_ZLIB_ON_READ, 50, true, TOV_ERR_TRUNCATED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << "@" << c.offset);
    s->size = c.size;
    s->file_offset = c.offset;
    s->compression_state = c.compression;
    s->stored_size = c.stored;
    tov_set_error(TOV_ERR_NONE);
    EXPECT_EQ(_tov_section_size_implausible(file.get(), s), c.implausible);
    EXPECT_EQ(tov_get_error(), c.error);
  }
  s->flags |= TOV_SF_CONTENTS_IN_MEMORY;
  s->size = 1000;
  s->compression_state = 0;
  EXPECT_FALSE(_tov_section_size_implausible(file.get(), s));
}

}  // namespace
