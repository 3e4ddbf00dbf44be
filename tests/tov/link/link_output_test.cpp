// The output side of the generic linker, routine by routine: fill orders, common
// allocation, duplicate linked-once sections, the closest surviving section, version
// patterns, the output-symbol decisions, relocation orders and the refusing slots.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tov/link.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/target.h"
#include "tov/tov.h"

// Builds the linker's structures by hand or from small fixture objects, calls one routine of the
// library directly and compares the fields, messages or file bytes it leaves behind. Tests that
// need an output file hold it in an Output, which closes it at the end of the scope, and many take
// their sections from data_section() or a fixture's helper. The callbacks of recording_callbacks()
// append to two global vectors, so a test that checks one of these clears it first or counts on a
// clear before it. The later tests go further and run the whole final link, or write an ELF file
// and read its headers back.
extern const tov_target verilog_target;

namespace {

// Ends in a slash, so a fixture's file name is appended as it stands.
const std::string kFixtures = std::string(TOV_SOURCE_DIR) + "/tests/tov/link/fixtures/";

// Reads in binary mode, so that the bytes compare exactly. A file that can't be opened gives an
// empty string and no error.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Messages sent to the link callbacks, formats with the first file and section names.
std::vector<std::string> g_messages;
// Names of the symbols reported as orphans by relocation orders, in the order of the reports.
std::vector<std::string> g_orphans;

// The format is kept unexpanded and the variable arguments are never read, which is why the
// expected messages still contain %pB and %pA.
void record_message(const char *format, ...) { g_messages.push_back(format); }
// A null name is stored as an empty string, because a std::string can't be made from a null
// pointer.
void record_orphan(tov_link_info *, const char *name, tov *, asection *, tov_vma) {
  g_orphans.push_back(name ? name : "");
}

// The slots not set here stay null. A test whose link may call another one has to fill it in, as
// the relocatable link does below.
tov_link_callbacks recording_callbacks() {
  tov_link_callbacks cb{};
  cb.orphan_reloc_order = record_orphan;
  cb.error_message = record_message;
  cb.info_message = record_message;
  return cb;
}

// Owns an output file in the scratch directory. A null `file` means that it is closed already, so
// code that closes it by hand must set the pointer to null, or the destructor closes it a second
// time. For the same reason an Output must not be copied.
struct Output {
  std::string path;
  tov *file = nullptr;
  explicit Output(const char *target, const char *name) {
    path = testrun::scratch_dir("link-output") + "/" + name;
    file = tov_open_for_writing(path.c_str(), target);
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(tov_set_format(file, TOV_FORMAT_OBJECT));
  }
  // An output still open at the end of a test is dropped without being written, so tests may leave
  // it half built.
  ~Output() {
    if (file) tov_close_without_writing(file);
  }
  // Closing comes before reading, since the bytes are complete only once the file is closed. It
  // can be called once, because `file` is null afterwards.
  std::string close() {
    EXPECT_TRUE(tov_close(file));
    file = nullptr;
    return read_file(path);
  }
};

// Makes a section that has bytes in the file and memory at run time. The size is fixed here,
// before a link order writes into the section.
asection *data_section(tov *file, const char *name, tov_size_type size) {
  asection *s = tov_create_section_with_flags(
      file, name, TOV_SF_FILE_DATA | TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY | TOV_SF_DATA);
  EXPECT_NE(s, nullptr);
  EXPECT_TRUE(tov_set_section_size(s, size));
  return s;
}

// Each pattern fills a section of 10 bytes. "ABCD" goes in twice for 8 bytes and its first 2 bytes
// fill the rest, while the pattern of 13 bytes is cut after 10.
TEST(LinkOrders, FillPatternsRepeatAndAreCut) {
  struct Case {
    const char *pattern;
    uint32_t fill_size;
    const char *expected;
  } cases[] = {
      {"ABCD", 4, "ABCDABCDAB"},
      {"Z", 1, "ZZZZZZZZZZ"},
      {"0123456789xyz", 13, "0123456789"},
      {"0123456789", 10, "0123456789"},
  };
  for (const Case &c : cases) {
    // Each case needs an output of its own, because close() ends the file in order to read it.
    Output out("binary", "fill.bin");
    asection *s = data_section(out.file, ".data", 10);
    tov_link_info info{};
    info.output_file = out.file;
    tov_link_order *o = tov_new_link_order(out.file, s);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(s->first_link_order, o);
    // A new order is linked into its section at once but has no kind yet; the caller must set the
    // kind, offset and size before the order is carried out.
    EXPECT_EQ(o->kind, TOV_LINK_ORDER_UNSET);
    o->kind = TOV_LINK_ORDER_DATA;
    o->offset = 0;
    o->size = 10;
    o->fill_size = c.fill_size;
    // The field isn't const but the pattern is a string literal, so the routine may only read
    // through it.
    o->fill = reinterpret_cast<tov_byte *>(const_cast<char *>(c.pattern));
    ASSERT_TRUE(_tov_default_link_order(out.file, &info, s, o));
    EXPECT_EQ(out.close(), c.expected) << c.pattern;
  }
}

TEST(LinkOrders, NewOrdersAreAppendedAndRelocationOrdersCounted) {
  Output out("binary", "orders.bin");
  asection *s = data_section(out.file, ".data", 4);
  tov_link_order_type kinds[] = {TOV_LINK_ORDER_INDIRECT, TOV_LINK_ORDER_SECTION_RELOC,
                                 TOV_LINK_ORDER_DATA, TOV_LINK_ORDER_SYMBOL_RELOC,
                                 TOV_LINK_ORDER_SYMBOL_RELOC};
  // Appends the five orders in the sequence of the array, so that the last one in the list is the
  // last symbol relocation.
  for (auto k : kinds) tov_new_link_order(out.file, s)->kind = k;
  EXPECT_EQ(s->last_link_order->kind, TOV_LINK_ORDER_SYMBOL_RELOC);
  // One section relocation and two symbol relocations make 3; the indirect order and the data
  // order are not counted. An empty list, given as null below, counts 0.
  EXPECT_EQ(_tov_count_reloc_link_orders(s->first_link_order), 3u);
  EXPECT_EQ(_tov_count_reloc_link_orders(nullptr), 0u);
}

TEST(LinkOutput, CommonIsAllocatedAtItsAlignment) {
  Output out("binary", "common.bin");
  asection *s = tov_create_section_with_flags(
      out.file, "COMMON", TOV_SF_COMMON_SYMBOLS | TOV_SF_FILE_DATA | TOV_SF_LOADED);
  ASSERT_NE(s, nullptr);
  s->size = 6;
  tov_link_info info{};
  info.output_file = out.file;
  // The alignment is given as a power of two: 2 stands for 4 bytes.
  tov_link_common_info common{2, s};
  tov_link_hash_entry h{};
  h.type = TOV_LINK_SYM_COMMON;
  h.common = &common;
  h.common_size = 12;
  ASSERT_TRUE(_tov_generic_allocate_common(out.file, &info, &h));
  EXPECT_EQ(h.type, TOV_LINK_SYM_DEFINED);
  EXPECT_EQ(h.def_section, s);
  // The section already holds 6 bytes, and 6 rounded up to a multiple of 4 is 8. The 12 bytes of
  // the symbol then end at 20, the new size of the section.
  EXPECT_EQ(h.def_value, 8u);
  EXPECT_EQ(s->size, 20u);
  EXPECT_EQ(s->align_log2, 2u);
  // Once the symbol is allocated the section is ordinary memory without bytes in the file, so the
  // flags for commons, file data and loading must all be gone.
  EXPECT_EQ(s->flags & (TOV_SF_COMMON_SYMBOLS | TOV_SF_FILE_DATA | TOV_SF_LOADED), 0u);
  EXPECT_TRUE(s->flags & TOV_SF_OCCUPIES_MEMORY);
}

TEST(LinkOutput, SectionStartSymbolDefinesOnlyReferencedNames) {
  Output out("binary", "bound.bin");
  tov_link_info info{};
  info.output_file = out.file;
  info.link_table = _tov_generic_new_link_table(out.file);
  ASSERT_NE(info.link_table, nullptr);
  asection *s = data_section(out.file, ".data", 4);
  tov_link_hash_entry *wanted =
      tov_link_hash_lookup(info.link_table, "__start_data", true, false, false);
  // The lookup above has just created the entry. Marking it undefined makes it look like a name
  // that an input refers to, which is the state the routine acts on.
  wanted->type = TOV_LINK_SYM_UNDEFINED;
  tov_link_hash_entry *linker =
      tov_link_hash_lookup(info.link_table, "__stop_data", true, false, false);
  linker->type = TOV_LINK_SYM_UNDEFINED;
  // This entry is undefined too, but the flag alone must keep the routine from defining it, hence
  // the null answer for "__stop_data" below.
  linker->link_flags = TOV_LINK_LINKER_DEFINED;
  EXPECT_EQ(_tov_generic_section_bound_symbol(&info, "__start_data", s), wanted);
  EXPECT_EQ(wanted->type, TOV_LINK_SYM_DEFINED);
  EXPECT_EQ(wanted->def_section, s);
  EXPECT_EQ(_tov_generic_section_bound_symbol(&info, "__stop_data", s), nullptr);
  EXPECT_EQ(_tov_generic_section_bound_symbol(&info, "__start_data", s), nullptr);  // defined now
  // This name was never entered in the table, so there is no reference to satisfy.
  EXPECT_EQ(_tov_generic_section_bound_symbol(&info, "unknown", s), nullptr);
}

// Two ELF inputs with the same linked-once section; the rule comes from the new one.
struct Duplicates : ::testing::Test {
  // `a` and `b` hold the same bytes in the shared section; `c` holds other bytes of the same size.
  tov *a = nullptr, *b = nullptr, *c = nullptr;
  void SetUp() override {
    a = open("linkonce1.o");
    b = open("linkonce2.o");
    c = open("linkonce3.o");
    // The vector is global, so messages from an earlier test would otherwise show up in the
    // comparisons.
    g_messages.clear();
  }
  void TearDown() override {
    for (tov *f : {a, b, c})
      if (f) tov_close(f);
  }
  // Static, so that the test of groups against linked-once sections can use it without this
  // fixture. The format has to be recognized before the sections are looked up.
  static tov *open(const char *name) {
    tov *f = tov_open_for_reading((kFixtures + name).c_str(), nullptr);
    EXPECT_NE(f, nullptr);
    EXPECT_TRUE(tov_recognize_format(f, TOV_FORMAT_OBJECT));
    return f;
  }
  static asection *once(tov *f) { return tov_lookup_section(f, ".gnu.linkonce.r.shared"); }
};

TEST_F(Duplicates, EachRuleReportsAndDiscards) {
  tov_link_callbacks cb = recording_callbacks();
  tov_link_info info{};
  info.callbacks = &cb;
  // Rule 0 discards in silence and rule 1 reports every duplicate. Rule 2 compares only the sizes,
  // so other bytes of the same size pass without a message. Rule 3 compares the contents too, but
  // a difference in size yields the size message alone. The duplicate is discarded in each case;
  // the rule decides only what is reported.
  struct Case {
    unsigned rule;
    bool other_contents;  // the kept section has other bytes of the same size
    // Added to the size of the kept section for the length of one call, to provoke a difference in
    // size without another fixture.
    tov_size_type kept_size_change;
    std::vector<std::string> messages;
  } cases[] = {
      {0, false, 0, {}},
      {1, false, 0, {"%pB: ignoring duplicate section `%pA'\n"}},
      {2, false, 0, {}},
      {2, true, 0, {}},
      {2, false, 1, {"%pB: duplicate section `%pA' has different size\n"}},
      {3, false, 0, {}},
      {3, true, 0, {"%pB: duplicate section `%pA' has different contents\n"}},
      {3, false, 1, {"%pB: duplicate section `%pA' has different size\n"}},
  };
  for (const Case &k : cases) {
    g_messages.clear();
    asection *kept = once(k.other_contents ? c : a);
    asection *mine = once(b);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(mine, nullptr);
    // The case before left its results in this same section. Unless they are cleared, the checks
    // below could pass on old values.
    mine->destination_section = nullptr;
    mine->replacement = nullptr;
    // The rule is a field inside the flags: its bits are cleared first, then the number of the
    // rule is shifted into place.
    mine->flags = (mine->flags & ~TOV_SF_DUPLICATE_RULE) | (k.rule << TOV_SF_DUPLICATE_RULE_SHIFT);
    kept->size += k.kept_size_change;
    // A list of one record, as the table of linked-once sections would hold it: no next record,
    // and the section that was kept.
    tov_linked_once_section record{nullptr, kept};
    EXPECT_TRUE(_tov_handle_duplicate_section(mine, &record, &info)) << k.rule;
    // The section is used again by later cases and belongs to an open file, so its real size is
    // put back.
    kept->size -= k.kept_size_change;
    // Being sent to the absolute section is what marks an input section as discarded;
    // `replacement` then leads to the copy that stays.
    EXPECT_EQ(mine->destination_section, &tov_abs_section);
    EXPECT_EQ(mine->replacement, kept);
    EXPECT_EQ(g_messages, k.messages) << "rule " << k.rule;
  }
}

TEST_F(Duplicates, RuleZeroReplacesAPlaceholderAndKeepsTheNewSection) {
  tov_link_callbacks cb = recording_callbacks();
  tov_link_info info{};
  info.callbacks = &cb;
  asection *kept = once(a);
  asection *mine = once(b);
  mine->flags &= ~TOV_SF_DUPLICATE_RULE;
  // Makes the file of the kept section a plugin's placeholder and the new file one that takes part
  // in link-time optimization. Under rule 0 the real section then takes over the record instead of
  // being thrown away.
  a->flags |= TOV_FILE_PLUGIN_PLACEHOLDER;
  b->lto_related_input = 1;
  tov_linked_once_section record{nullptr, kept};
  // False means that the new section stays in the link. The record now names it, so later
  // duplicates are measured against it.
  EXPECT_FALSE(_tov_handle_duplicate_section(mine, &record, &info));
  EXPECT_EQ(record.section, mine);
  EXPECT_NE(mine->destination_section, &tov_abs_section);
  // Both marks are taken off again before TearDown() closes the files.
  a->flags &= ~TOV_FILE_PLUGIN_PLACEHOLDER;
  b->lto_related_input = 0;
}

TEST_F(Duplicates, DedupKeepsTheFirstOfAName) {
  tov_link_callbacks cb = recording_callbacks();
  tov_link_info info{};
  info.callbacks = &cb;
  // The table is shared by the whole library: it must be set up before the first section is
  // offered and freed before it is set up again.
  ASSERT_TRUE(tov_already_linked_table_init());
  asection *first = once(a);
  asection *second = once(b);
  ASSERT_TRUE(first->flags & TOV_SF_LINKED_ONCE);
  // Both sections get rule 0, so that discarding the second is silent and the message list can be
  // expected to be empty at the end.
  first->flags &= ~TOV_SF_DUPLICATE_RULE;
  second->flags &= ~TOV_SF_DUPLICATE_RULE;
  // Through the generic routine of the non-ELF vectors and the ELF one.
  EXPECT_FALSE(_tov_generic_link_dedup_section(a, first, &info));
  EXPECT_TRUE(_tov_generic_link_dedup_section(b, second, &info));
  EXPECT_EQ(second->replacement, first);
  tov_linked_once_entry *e = tov_already_linked_table_lookup(".gnu.linkonce.r.shared");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->first, nullptr);
  EXPECT_EQ(e->first->section, first);
  // The discarded section is not recorded, so the list under this name still has one member.
  EXPECT_EQ(e->first->next, nullptr);
  tov_already_linked_table_free();

  // A fresh table forgets `first`. With the old one the second round would find it recorded
  // already and not start from nothing.
  ASSERT_TRUE(tov_already_linked_table_init());
  // Undoes the discarding done in the first round, so that the results below come from the
  // target's own routine.
  second->destination_section = nullptr;
  second->replacement = nullptr;
  EXPECT_FALSE(a->target->link_dedup_section(a, first, &info));
  EXPECT_TRUE(b->target->link_dedup_section(b, second, &info));
  EXPECT_EQ(second->replacement, first);
  // The ELF routine keys linked-once sections by the name after the kind letter.
  EXPECT_NE(tov_already_linked_table_lookup("shared")->first, nullptr);
  tov_already_linked_table_free();
  EXPECT_TRUE(g_messages.empty());
}

// A group of one section and a linked-once section of the same key replace each other
// only when they define the same symbols alike; the one offered first is kept.
TEST(GroupAgainstLinkedOnce, ReplaceEachOtherWhenTheyDefineTheSameSymbols) {
  tov_link_callbacks cb = recording_callbacks();
  struct Case {
    const char *first, *second;
    // Whether the second file's section is thrown away. Every pair appears in both orders, because
    // the result must not depend on which kind comes first.
    bool discarded;
  } cases[] = {
      {"linkonce-t.o", "group-one.o", true},
      {"group-one.o", "linkonce-t.o", true},
      {"linkonce-t.o", "group-weak.o", false},  // another binding
      {"group-weak.o", "linkonce-t.o", false},
      {"linkonce-t.o", "group-two.o", false},  // not a group of one
      {"group-two.o", "linkonce-t.o", false},
  };
  // The section handed to the linker is the group section if the file has one, and otherwise its
  // linked-once section.
  auto offered = [](tov *f) {
    asection *group = tov_lookup_section(f, ".group");
    return group ? group : tov_lookup_section(f, ".gnu.linkonce.t.dup");
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.first) + " then " + k.second);
    tov_link_info info{};
    info.callbacks = &cb;
    g_messages.clear();
    tov *a = Duplicates::open(k.first);
    tov *b = Duplicates::open(k.second);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(tov_already_linked_table_init());
    asection *kept = offered(a), *mine = offered(b);
    ASSERT_TRUE(kept && mine);
    // In a group file the code is the member .text.dup. A linked-once file has no such section,
    // and there the offered section is itself the code.
    asection *kept_code = tov_lookup_section(a, ".text.dup");
    if (!kept_code) kept_code = kept;
    asection *my_code = tov_lookup_section(b, ".text.dup");
    EXPECT_FALSE(a->target->link_dedup_section(a, kept, &info));
    EXPECT_EQ(b->target->link_dedup_section(b, mine, &info), k.discarded);
    EXPECT_EQ(mine->destination_section == &tov_abs_section, k.discarded);
    // Whichever way the comparison goes, the section offered first must stay.
    EXPECT_NE(kept->destination_section, &tov_abs_section);
    if (k.discarded) {
      // The discarded code names the kept code, the group's member or the linked-once one.
      asection *discarded_code = my_code ? my_code : mine;
      EXPECT_EQ(discarded_code->destination_section, &tov_abs_section);
      EXPECT_EQ(discarded_code->replacement, kept_code);
    } else if (my_code) {
      // When the group is not a duplicate its member must stay as well, not just the group
      // section.
      EXPECT_NE(my_code->destination_section, &tov_abs_section);
    }
    EXPECT_TRUE(g_messages.empty());
    // The records in the table point to sections of both files, so the table goes before the files
    // are closed.
    tov_already_linked_table_free();
    tov_close(b);
    tov_close(a);
  }
}

// The output sections of a removed-section case: prev, removed, next, unlinked from the
// list like a section the linker removed.
struct Removed : ::testing::Test {
  Output out{"binary", "removed.bin"};
  // Sections join the end of the list, so the order of the calls decides who is whose neighbour.
  asection *add(const char *name, flagword flags, tov_vma vma) {
    asection *s = tov_create_section_with_flags(out.file, name, flags);
    s->virtual_address = vma;
    return s;
  }
  // Takes the section out of the file's list but leaves its own prev and next as they were. Those
  // two pointers are what still tells where the removed section used to be.
  static void unlink_section(tov *file, asection *s) {
    if (s->prev)
      s->prev->next = s->next;
    else
      file->sections = s->next;
    if (s->next)
      s->next->prev = s->prev;
    else
      file->last_section = s->prev;
    // A removed section can be reached through the old pointers of another one, so it needs this
    // mark to be recognized as gone.
    s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
  }
};

// The base flags of a section that is loaded from the file. The .bss-like sections below carry
// only the memory flag.
constexpr flagword kAlloc = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA;

TEST_F(Removed, ClosestSurvivingSectionFollowsTheFlags) {
  asection *text = add(".text", kAlloc | TOV_SF_READ_ONLY | TOV_SF_CODE, 0x1000);
  asection *gone_ro = add(".gone_ro", kAlloc | TOV_SF_READ_ONLY, 0x1800);
  asection *gone_rw = add(".gone_rw", kAlloc, 0x1c00);
  asection *data = add(".data", kAlloc | TOV_SF_DATA, 0x2000);
  asection *bss = add(".bss", TOV_SF_OCCUPIES_MEMORY, 0x3000);
  // With both sections gone .text and .data are neighbours in the list, and each removed section
  // has one read-only and one writable candidate.
  unlink_section(out.file, gone_ro);
  unlink_section(out.file, gone_rw);
  // Read-only data between code and data goes to the read-only neighbour.
  EXPECT_EQ(_tov_closest_surviving_section(out.file, gone_ro, 0x1800), text);
  // Writable data goes to the writable neighbour.
  EXPECT_EQ(_tov_closest_surviving_section(out.file, gone_rw, 0x1c00), data);

  asection *gone_bss = add(".gone_bss", TOV_SF_OCCUPIES_MEMORY, 0x2800);
  // Move it between .data and .bss in the list, then remove it.
  unlink_section(out.file, gone_bss);
  // The section was created last and so stood after .bss. Only its own pointers are set: the list
  // already runs from .data to .bss, and the removed section must not appear in it.
  gone_bss->prev = data;
  gone_bss->next = bss;
  // Loaded .data before and unloaded .bss after: the loaded one before is preferred.
  EXPECT_EQ(_tov_closest_surviving_section(out.file, gone_bss, 0x2800), data);
  // A thread-local neighbour after differs from the removed section: the one before.
  bss->flags |= TOV_SF_THREAD_LOCAL;
  // Without its loaded flag .data no longer wins by being loaded, so the thread-local flag of .bss
  // is the only thing left to decide.
  data->flags &= ~TOV_SF_LOADED;
  EXPECT_EQ(_tov_closest_surviving_section(out.file, gone_bss, 0x2800), data);
  // Otherwise the unloaded one after, which matches it.
  bss->flags &= ~TOV_SF_THREAD_LOCAL;
  // The roles are swapped: now .data is the thread-local one, and .bss has the same flags as the
  // removed section.
  data->flags |= TOV_SF_THREAD_LOCAL;
  EXPECT_EQ(_tov_closest_surviving_section(out.file, gone_bss, 0x2800), bss);
}

TEST_F(Removed, AddressDecidesBetweenEqualNeighboursAndNothingLeftIsAbsolute) {
  asection *a = add(".a", kAlloc, 0x1000);
  asection *gone = add(".gone", kAlloc, 0x1400);
  asection *b = add(".b", kAlloc, 0x2000);
  unlink_section(out.file, gone);
  // The flags of both neighbours are equal, so the address decides. 0x1fff lies just below the
  // start of .b and goes to .a, while 0x2000 is the start of .b and goes there, so the offset into
  // the chosen section is not negative.
  EXPECT_EQ(_tov_closest_surviving_section(out.file, gone, 0x1fff), a);
  EXPECT_EQ(_tov_closest_surviving_section(out.file, gone, 0x2000), b);
  // The old pointers of `gone` still lead to these two, but both are now marked as removed, so no
  // section is left to choose.
  unlink_section(out.file, a);
  unlink_section(out.file, b);
  EXPECT_EQ(_tov_closest_surviving_section(out.file, gone, 0x1400), &tov_abs_section);
}

TEST_F(Removed, SymbolsMoveToTheClosestSection) {
  asection *text = add(".text", kAlloc | TOV_SF_READ_ONLY | TOV_SF_CODE, 0x1000);
  asection *gone = add(".gone", kAlloc | TOV_SF_READ_ONLY, 0x1800);
  // Gives the removed section a neighbour on the other side, so that .text has to be chosen and
  // isn't just the only one left.
  add(".data", kAlloc | TOV_SF_DATA, 0x2000);
  unlink_section(out.file, gone);
  // Stands for an input section placed 0x10 bytes into the removed output section.
  asection input{};
  input.destination_section = gone;
  input.offset_in_destination = 0x10;
  tov_link_info info{};
  info.output_file = out.file;
  info.link_table = _tov_generic_new_link_table(out.file);
  tov_link_hash_entry *h = tov_link_hash_lookup(info.link_table, "moved", true, false, false);
  h->type = TOV_LINK_SYM_DEFINED;
  h->def_section = &input;
  h->def_value = 4;
  _tov_fix_symbols_in_removed_sections(out.file, &info);
  EXPECT_EQ(h->def_section, text);
  // The address of the symbol must not change. It was 0x1800 + 0x10 + 4 = 0x1814, which is 0x814
  // bytes from the start of .text at 0x1000.
  EXPECT_EQ(h->def_value, 0x1800u + 0x10 + 4 - 0x1000);
}

// Version nodes built like a version script.
struct Versions : ::testing::Test {
  tov_version_pattern foo_star{nullptr, "foo*", 0};
  tov_version_pattern foo_bar{nullptr, "foo_bar", TOV_VERSION_LITERAL};
  tov_version_pattern star{nullptr, "*", 0};
  tov_version_pattern versioned{nullptr, "bar", TOV_VERSION_LITERAL | TOV_VERSION_SYMBOL_VERSION};
  tov_version_tree v1{}, v2{}, v3{};
  void SetUp() override {
    v1.name = "V1";
    v1.globals = &foo_star;
    v1.match = tov_version_match_wildcard;
    v2.name = "V2";
    v2.locals = &foo_bar;
    v2.globals = &versioned;
    v2.match = tov_version_match_wildcard;
    v3.name = "V3";
    v3.globals = &star;
    v3.match = tov_version_match_wildcard;
    v1.next = &v2;
    v2.next = &v3;
  }
};

TEST_F(Versions, PatternsDecideTheNodeAndTheHiding) {
  struct Case {
    const char *name;
    tov_version_tree *expected;
    bool hide;
  } cases[] = {
      {"foo_bar", &v2, true},  // a literal local beats the earlier wildcard global
      {"foo_x", &v1, false},   // a wildcard global
      {"zzz", &v3, false},     // only the global "*"
      {"bar", &v2, true},      // a symbol-version pattern hides
  };
  for (const Case &c : cases) {
    // Starts as the opposite of the expected answer, so a lookup that forgets to set the flag
    // fails the check below.
    bool hide = !c.hide;
    EXPECT_EQ(tov_version_for_symbol(&v1, c.name, &hide), c.expected) << c.name;
    EXPECT_EQ(hide, c.hide) << c.name;
    EXPECT_EQ(tov_symbol_hidden_by_version(&v1, c.name), c.hide) << c.name;
  }
  // The marks were left by the lookups in the loop: "foo_x" is matched by "foo*" and "zzz" by "*".
  EXPECT_TRUE(foo_star.flags & TOV_VERSION_USED);
  EXPECT_TRUE(star.flags & TOV_VERSION_USED);
  EXPECT_FALSE(foo_bar.flags & TOV_VERSION_USED);  // local patterns are not marked
  // Nothing matches: NULL, the flag untouched.
  v3.globals = nullptr;
  bool hide = true;
  EXPECT_EQ(tov_version_for_symbol(&v1, "zzz", &hide), nullptr);
  EXPECT_TRUE(hide);
  // A name that no node claims counts as visible.
  EXPECT_FALSE(tov_symbol_hidden_by_version(&v1, "zzz"));
  // A local "*" only: that node, hidden.
  tov_version_pattern local_star{nullptr, "*", 0};
  v3.locals = &local_star;
  EXPECT_EQ(tov_version_for_symbol(&v1, "zzz", &hide), &v3);
  EXPECT_TRUE(hide);
}

// A version tree made from text: nodes separated by ';', each "NAME:GLOBALS|LOCALS" with
// space-separated patterns; a pattern without '*', '?' or '[' is literal, one starting
// with '=' names a versioned symbol. A node named with a leading '!' matches through a
// routine of its own (the wildcard one, under another address).
struct TextTree {
  // The nodes and patterns point to one another and into the texts. A deque doesn't move its
  // elements when it grows at the end; in a vector these pointers would dangle after a
  // reallocation. A copy of the tree would still point into the original.
  std::deque<tov_version_pattern> patterns;
  std::deque<std::string> texts;
  std::deque<tov_version_tree> nodes;

  // Gives the same answers as the library's matcher, but code that compares the function pointer
  // sees an unfamiliar routine.
  static tov_version_pattern *own_match(tov_version_pattern *list, tov_version_pattern *previous,
                                        const char *name) {
    return tov_version_match_wildcard(list, previous, name);
  }

  // Reads "V1:a b c|*;V2:d e a|f" as two nodes: V1 with the globals a, b, c and the local "*",
  // then V2 with the globals d, e, a and the local f.
  explicit TextTree(const std::string &text) {
    std::stringstream nodes_in(text);
    std::string node_text;
    uint32_t number = 0;
    while (std::getline(nodes_in, node_text, ';')) {
      tov_version_tree &t = nodes.emplace_back();
      size_t colon = node_text.find(':');
      std::string name = node_text.substr(0, colon);
      t.match = tov_version_match_wildcard;
      if (!name.empty() && name[0] == '!') {
        t.match = own_match;
        name = name.substr(1);
      }
      // The node keeps only a pointer, so the characters have to be stored in `texts`, not in the
      // local string.
      t.name = texts.emplace_back(name).c_str();
      t.version = ++number;
      // An empty node has no colon, so find() gave npos. Adding 1 wraps round to 0 and the list is
      // the whole text, which is empty, so the node gets neither a name nor patterns.
      std::string lists = node_text.substr(colon + 1);
      size_t bar = lists.find('|');
      // Without a bar the count is npos and the whole list becomes global. For "|a b" the count is
      // 0, so the globals stay null.
      add(t.globals, lists.substr(0, bar));
      if (bar != std::string::npos) add(t.locals, lists.substr(bar + 1));
      // Nodes are chained in the order of the text, which is the order in which a lookup takes
      // them.
      if (nodes.size() > 1) nodes[nodes.size() - 2].next = &t;
    }
  }
  // Turns a list of words into a chain of patterns in the same order. "=bar" loses its sign and
  // becomes a literal for a versioned symbol; "a?c" is not marked literal because of the question
  // mark.
  void add(tov_version_pattern *&head, const std::string &list) {
    std::stringstream in(list);
    std::vector<tov_version_pattern *> made;
    for (std::string p; in >> p;) {
      uint32_t flags = 0;
      if (p[0] == '=') {
        flags |= TOV_VERSION_SYMBOL_VERSION;
        p = p.substr(1);
      }
      if (p.find_first_of("*?[") == std::string::npos) flags |= TOV_VERSION_LITERAL;
      made.push_back(&patterns.emplace_back(
          tov_version_pattern{nullptr, texts.emplace_back(p).c_str(), flags}));
    }
    // Writing the bound as i + 1 keeps an empty list from wrapping below zero. Such a list leaves
    // the head null.
    for (size_t i = 0; i + 1 < made.size(); ++i) made[i]->next = made[i + 1];
    head = made.empty() ? nullptr : made.front();
  }
  // Gives one digit for each pattern, in the order of the text, so two trees made from the same
  // text can be compared by their marks.
  std::string used() const {
    std::string bits;
    for (const tov_version_pattern &p : patterns) bits += (p.flags & TOV_VERSION_USED) ? '1' : '0';
    return bits;
  }
  // Nodes of different trees have different addresses, so their positions are compared instead. No
  // match, or a node of another tree, gives -1.
  int ordinal(const tov_version_tree *t) const {
    for (size_t i = 0; i < nodes.size(); ++i)
      if (&nodes[i] == t) return static_cast<int>(i);
    return -1;
  }
};

TEST(VersionIndex, AnswersEqualThoseOfTheScan) {
  const char *kScripts[] = {
      "V1:foo bar baz",
      "V1:foo*|*",
      "V1:a b c|*;V2:d e a|f",
      "V1:x* a|a;V2:a",  // a wildcard before the literal of its node, a local literal after
      "V1:p*|q;V2:q r|*;V3:*",
      "V1:|a b;V2:a*;V3:a",  // a local literal first
      "V1:=bar foo_*;V2:bar|foo_bar;V3:*",
      "V1:a a a|a;V2:a",          // the same name again and again
      "V1:b*;!V2:a c*|d;V3:a d",  // a node with a matcher of its own before a literal
      "V1:*;V2:*|*;V3:x",
      "V1:a?c [ab]d|e*;V2:abc;V3:ad",
      ";V1:a",  // an empty node first
  };
  const char *kNames[] = {"a",   "b",  "c",  "d",  "e",   "f",       "x",   "xa",
                          "p",   "pq", "q",  "r",  "foo", "foo_bar", "bar", "baz",
                          "abc", "ad", "bd", "ee", "c1",  "zzz",     "",    "*"};
  for (const char *script : kScripts) {
    // Two trees are needed, because a lookup marks the patterns it uses and the index hangs on the
    // first node. The plain one shows what the indexed one has to answer.
    TextTree scanned(script), indexed(script);
    ASSERT_TRUE(tov_version_index_tree(&indexed.nodes.front())) << script;
    ASSERT_NE(indexed.nodes.front().index, nullptr);
    for (const char *name : kNames) {
      bool hide_scan = false, hide_index = false;
      tov_version_tree *a = tov_version_for_symbol(&scanned.nodes.front(), name, &hide_scan);
      tov_version_tree *b = tov_version_for_symbol(&indexed.nodes.front(), name, &hide_index);
      EXPECT_EQ(scanned.ordinal(a), indexed.ordinal(b)) << script << " / " << name;
      EXPECT_EQ(hide_scan, hide_index) << script << " / " << name;
      // The marks add up from name to name. Checking them after each lookup points to the first
      // name at which the two ways part.
      EXPECT_EQ(scanned.used(), indexed.used()) << script << " / " << name;
    }
    // The index is freed through the node that holds it, while the tree still exists.
    tov_version_free_index(&indexed.nodes.front());
    EXPECT_EQ(indexed.nodes.front().index, nullptr);
  }
}

// A node appended after the index was made is still tried.
TEST(VersionIndex, NodesAppendedLaterAreTried) {
  TextTree tree("V1:a b");
  ASSERT_TRUE(tov_version_index_tree(&tree.nodes.front()));
  // The added node lives in a tree of its own, which has to outlast the lookups that pass through
  // it.
  TextTree more("V2:c*");
  tree.nodes.front().next = &more.nodes.front();
  bool hide = false;
  // "cat" is matched only by the added "c*", while "b" must still be found in the indexed first
  // node.
  EXPECT_EQ(tov_version_for_symbol(&tree.nodes.front(), "cat", &hide), &more.nodes.front());
  EXPECT_EQ(tov_version_for_symbol(&tree.nodes.front(), "b", &hide), &tree.nodes.front());
  tov_version_free_index(&tree.nodes.front());
}

TEST(LinkOutput, OutputSymbolDecisionsFollowStripAndDiscard) {
  tov *input = tov_open_for_reading((kFixtures + "start.o").c_str(), nullptr);
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(tov_recognize_format(input, TOV_FORMAT_OBJECT));
  asection *text = tov_lookup_section(input, ".text");
  asection merged{};
  merged.flags = TOV_SF_MERGEABLE;
  struct Case {
    const char *what;
    flagword flags;
    asection *section;
    const char *name;
    // In these cases strip 0 removes nothing, 1 the debugging symbols and 3 everything not marked
    // to be kept. Discard 0 drops only local labels of mergeable sections, and not in a
    // relocatable link; 1 drops no local, 2 drops the local labels and 3 all locals.
    unsigned strip, discard;
    bool relocatable;
    // 1 means write the symbol now and 0 leave it out at this point. -1 is the answer for a symbol
    // whose flags and section fit no known kind.
    int expected;
  } cases[] = {
      {"local", TOV_SYM_LOCAL, text, "x", 0, 1, false, 1},
      {"local, all locals discarded", TOV_SYM_LOCAL, text, "x", 0, 3, false, 0},
      {"local label, labels discarded", TOV_SYM_LOCAL, text, ".L1", 0, 2, false, 0},
      {"plain local, labels discarded", TOV_SYM_LOCAL, text, "x", 0, 2, false, 1},
      {"local label kept by default", TOV_SYM_LOCAL, text, ".L1", 0, 0, false, 1},
      {"local label of a mergeable section", TOV_SYM_LOCAL, &merged, ".L1", 0, 0, false, 0},
      {"local label of a mergeable section, -r", TOV_SYM_LOCAL, &merged, ".L1", 0, 0, true, 1},
      {"local warning", TOV_SYM_LOCAL | TOV_SYM_WARNING, text, "x", 0, 1, false, 0},
      {"local, strip all", TOV_SYM_LOCAL, text, "x", 3, 1, false, 0},
      {"kept local, strip all", TOV_SYM_LOCAL | TOV_SYM_KEEP, text, "x", 3, 1, false, 1},
      {"debugging", TOV_SYM_DEBUGGING, text, "d", 0, 1, false, 1},
      {"debugging, strip debugging", TOV_SYM_DEBUGGING, text, "d", 1, 1, false, 0},
      {"global waits for the table", TOV_SYM_GLOBAL, text, "g", 0, 1, false, 0},
      {"global written with its file", TOV_SYM_GLOBAL | TOV_SYM_NOT_AT_END, text, "g", 0, 1, false,
       1},
      {"undefined", 0, &tov_und_section, "u", 0, 1, false, 0},
      {"common", 0, &tov_com_section, "c", 0, 1, false, 0},
      {"indirect", 0, &tov_ind_section, "i", 0, 1, false, 0},
      {"constructor", TOV_SYM_CONSTRUCTOR, text, "k", 1, 1, false, 1},
      {"constructor, strip all", TOV_SYM_CONSTRUCTOR, text, "k", 3, 1, false, 0},
      {"unknown kind", 0, text, "z", 0, 1, false, -1},
  };
  for (const Case &c : cases) {
    tov_link_info info{};
    info.strip_mode = c.strip;
    info.discard_mode = c.discard;
    // 2 asks for relocatable output, the case that "-r" stands for in the table.
    info.output_kind = c.relocatable ? 2 : 0;
    asymbol s{};
    s.owner = input;
    s.name = c.name;
    s.flags = c.flags;
    s.section = c.section;
    EXPECT_EQ(_tov_generic_link_output_wanted(&info, input, &s), c.expected) << c.what;
  }
  // strip_mode 2 keeps the listed names only.
  tov_hash_table keep;
  ASSERT_TRUE(tov_hash_table_init(&keep, tov_hash_default_entry_ctor, sizeof(tov_hash_entry)));
  // Creates the entry: for this mode, being in the table is what puts a name on the list.
  tov_hash_lookup(&keep, "listed", true, true);
  tov_link_info info{};
  info.strip_mode = 2;
  // No local is discarded in this mode, so the two answers below depend on the list of names
  // alone.
  info.discard_mode = 1;
  info.keep_names = &keep;
  asymbol s{};
  s.owner = input;
  s.flags = TOV_SYM_LOCAL;
  s.section = text;
  s.name = "listed";
  EXPECT_EQ(_tov_generic_link_output_wanted(&info, input, &s), 1);
  s.name = "other";
  EXPECT_EQ(_tov_generic_link_output_wanted(&info, input, &s), 0);
  tov_hash_table_destroy(&keep);
  tov_close(input);
}

TEST(LinkOutput, SymbolRelocationOrderNeedsAWrittenSymbol) {
  Output out("elf32-little", "reloc.o");
  ASSERT_TRUE(out.file->target->set_architecture(out.file, TOV_ARCH_ARM, 0));
  tov_link_callbacks cb = recording_callbacks();
  tov_link_info info{};
  info.output_kind = 2;
  info.callbacks = &cb;
  info.output_file = out.file;
  info.link_table = _tov_generic_new_link_table(out.file);
  ASSERT_NE(info.link_table, nullptr);
  asection *s = data_section(out.file, ".data", 8);
  // Room for the relocations of the output section, supplied by the caller. Orders add to it at
  // the index given by reloc_count.
  arelent *slots[2] = {};
  s->output_relocs = slots;
  tov_link_order_reloc unknown{TOV_RELOC_CTOR, {}, 0};
  unknown.name = "nowhere";
  tov_link_order *o = tov_new_link_order(out.file, s);
  o->kind = TOV_LINK_ORDER_SYMBOL_RELOC;
  o->reloc = &unknown;
  g_orphans.clear();
  // Clears an error left from earlier, so that the value checked below was set by this call.
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(_tov_generic_reloc_link_order(out.file, &info, s, o));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  EXPECT_EQ(g_orphans, std::vector<std::string>{"nowhere"});

  // Known but not yet written: the same failure.
  tov_link_hash_lookup(info.link_table, "known", true, true, false)->type = TOV_LINK_SYM_DEFINED;
  unknown.name = "known";
  EXPECT_FALSE(_tov_generic_reloc_link_order(out.file, &info, s, o));
  // The list was not cleared in between, so 2 means one report for each failure.
  EXPECT_EQ(g_orphans.size(), 2u);
  // Neither of the refused orders may use up a slot.
  EXPECT_EQ(s->reloc_count, 0u);

  // Written: the relocation refers to the entry's output symbol.
  auto *g = reinterpret_cast<tov_generic_link_hash_entry *>(
      tov_link_hash_lookup(info.link_table, "known", false, false, false));
  // The entry can be seen as the larger type because the generic routine made the table. The flag
  // is set by hand here in place of writing the symbol.
  g->written = true;
  o->offset = 4;
  EXPECT_TRUE(_tov_generic_reloc_link_order(out.file, &info, s, o));
  ASSERT_EQ(s->reloc_count, 1u);
  // The slot points into the table's entry, not to a copy, so the table must live as long as the
  // relocation is used.
  EXPECT_EQ(slots[0]->symbol_slot, &g->output_symbol);
  EXPECT_EQ(slots[0]->address, 4u);
  // The array is local and goes away before the Output declared above it, so the section must let
  // go of it before the file is closed.
  s->output_relocs = nullptr;
}

TEST(LinkOutput, SymbolFromHashTakesTheEntryState) {
  asection sec{};
  tov_link_common_info common{2, &sec};
  struct Case {
    tov_link_symbol_state type;
    asection *section;
    tov_vma value;
    flagword flags;
  } cases[] = {
      {TOV_LINK_SYM_UNDEFINED, &tov_und_section, 0, 0},
      {TOV_LINK_SYM_WEAK_UNDEFINED, &tov_und_section, 0, TOV_SYM_WEAK},
      {TOV_LINK_SYM_DEFINED, &sec, 0x24, 0},
      {TOV_LINK_SYM_WEAK_DEFINED, &sec, 0x24, TOV_SYM_WEAK},
      {TOV_LINK_SYM_COMMON, &tov_com_section, 12, 0},
  };
  for (const Case &c : cases) {
    tov_link_hash_entry h{};
    h.type = c.type;
    if (c.type == TOV_LINK_SYM_COMMON) {
      h.common = &common;
      h.common_size = 12;
    } else if (c.type >= TOV_LINK_SYM_DEFINED) {
      h.def_section = &sec;
      h.def_value = 0x24;
    }
    asymbol s{};
    // A leftover value shows whether undefined symbols really get 0 written. For a common the
    // value is its size, 12, and not an address.
    s.value = 99;
    set_symbol_from_hash(&s, &h);
    EXPECT_EQ(s.section, c.section) << c.type;
    EXPECT_EQ(s.value, c.value) << c.type;
    EXPECT_EQ(s.flags, c.flags) << c.type;
  }
}

TEST(LinkOutput, VerilogRefusesToLink) {
  const tov_target &t = verilog_target;
  // A slot refuses when it returns false or null and also sets the error. The error is reset after
  // each check, or one refusal would make the next slot pass.
  auto refused = [](bool result) {
    bool ok = !result && tov_get_error() == TOV_ERR_INVALID_OPERATION;
    tov_set_error(TOV_ERR_NONE);
    return ok;
  };
  bool again = true;
  tov_set_error(TOV_ERR_NONE);
  // The slots get null arguments throughout: they have to answer without looking at them.
  EXPECT_TRUE(refused(t.relax_pass(nullptr, nullptr, nullptr, &again)));
  EXPECT_TRUE(refused(t.relocated_contents(nullptr, nullptr, nullptr, nullptr, false, nullptr)));
  EXPECT_TRUE(refused(t.link_match_section_flags(nullptr, nullptr, nullptr)));
  EXPECT_TRUE(refused(t.section_in_group(nullptr, nullptr)));
  EXPECT_TRUE(refused(t.section_group_signature(nullptr, nullptr)));
  EXPECT_TRUE(refused(t.drop_section_group(nullptr, nullptr)));
  EXPECT_TRUE(refused(t.new_link_table(nullptr)));
  EXPECT_TRUE(refused(t.link_section_splittable(nullptr, nullptr)));
  EXPECT_TRUE(refused(t.link_dedup_section(nullptr, nullptr, nullptr)));
  EXPECT_TRUE(refused(t.link_allocate_common(nullptr, nullptr, nullptr)));
  EXPECT_TRUE(refused(t.link_section_bound_symbol(nullptr, nullptr, nullptr)));
  EXPECT_TRUE(refused(t.link_write_output(nullptr, nullptr)));
  EXPECT_TRUE(refused(t.link_enter_symbols(nullptr, nullptr)));
  // The two that return nothing set no error.
  t.link_symbols_only(nullptr, nullptr);
  t.link_copy_symbol_kind(nullptr, nullptr, nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
  // Scanning relocations is not refused: this slot reports success and leaves the error alone.
  EXPECT_EQ(t.link_scan_relocs(nullptr, nullptr), true);
}

TEST(LinkOutput, ByteOrdersMustAgree) {
  tov *big = tov_open_for_reading((kFixtures + "big-be.o").c_str(), nullptr);
  tov *little = tov_open_for_reading((kFixtures + "start.o").c_str(), nullptr);
  ASSERT_TRUE(tov_recognize_format(big, TOV_FORMAT_OBJECT));
  ASSERT_TRUE(tov_recognize_format(little, TOV_FORMAT_OBJECT));
  tov_link_info info{};
  info.output_file = little;
  // With the same file as input and output the orders agree. The two calls after it pair a
  // big-endian with a little-endian file, once each way round, and both must fail.
  EXPECT_TRUE(_tov_generic_check_byte_order_agreement(little, &info));
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(_tov_generic_check_byte_order_agreement(big, &info));
  EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
  info.output_file = big;
  EXPECT_FALSE(_tov_generic_check_byte_order_agreement(little, &info));
  Output out("binary", "order.bin");  // unknown byte order agrees with both
  info.output_file = out.file;
  EXPECT_TRUE(_tov_generic_check_byte_order_agreement(big, &info));
  EXPECT_TRUE(_tov_generic_check_byte_order_agreement(little, &info));
  tov_close(big);
  tov_close(little);
}

TEST(LinkOutput, SectionFlagConditionsOfElfSections) {
  tov *f = tov_open_for_reading((kFixtures + "main.o").c_str(), nullptr);
  ASSERT_TRUE(tov_recognize_format(f, TOV_FORMAT_OBJECT));
  tov_link_callbacks cb = recording_callbacks();
  tov_link_info info{};
  info.callbacks = &cb;
  info.output_file = f;
  // The leading 1 turns the condition round. Chained after SHF_ALLOC it asks for sections that
  // take memory but can't be written.
  section_flag_condition write{1, "SHF_WRITE", false, nullptr};
  section_flag_condition alloc{0, "SHF_ALLOC", false, &write};
  section_flag_conditions c{0, 0, &alloc, false};
  // .rodata meets both conditions, .data fails because it is writable, and .comment fails because
  // it takes no memory. The first call also resolves the names, and the later ones use the same
  // conditions again.
  EXPECT_TRUE(f->target->link_match_section_flags(&info, &c, tov_lookup_section(f, ".rodata")));
  EXPECT_TRUE(c.flags_resolved);
  EXPECT_FALSE(f->target->link_match_section_flags(&info, &c, tov_lookup_section(f, ".data")));
  EXPECT_FALSE(f->target->link_match_section_flags(&info, &c, tov_lookup_section(f, ".comment")));
  section_flag_condition bad{0, "SHF_NONSENSE", false, nullptr};
  section_flag_conditions d{0, 0, &bad, false};
  g_messages.clear();
  EXPECT_FALSE(f->target->link_match_section_flags(&info, &d, tov_lookup_section(f, ".data")));
  // An unknown name fails the match and leaves the conditions unresolved, after one message.
  EXPECT_FALSE(d.flags_resolved);
  EXPECT_EQ(g_messages, std::vector<std::string>{"unrecognized INPUT_SECTION_FLAG %s\n"});
  tov_close(f);
}

}  // namespace

namespace {

// These four do nothing. They fill callback slots that would otherwise be null in the relocatable
// link, whose checks concern only the relocations.
void ignore_duplicate(tov_link_info *, tov_link_hash_entry *, tov *, asection *, tov_vma) {}
void ignore_common(tov_link_info *, tov_link_hash_entry *, tov *, tov_link_symbol_state,
                   tov_size_type) {}
void ignore_undefined(tov_link_info *, const char *, tov *, asection *, tov_vma, bool) {}
void ignore_overflow(tov_link_info *, tov_link_hash_entry *, const char *, const char *, tov_vma,
                     tov *, asection *, tov_vma) {}

// Holds names instead of pointers, because the output may refer to a symbol through another object
// than the input did.
struct KeptReloc {
  tov_vma address;
  std::string type, symbol;
  bool operator==(const KeptReloc &) const = default;
};

// The relocations of an input section as they are before the link moves them.
std::vector<KeptReloc> relocs_of(tov *file, asection *s, tov_vma moved_by) {
  std::vector<KeptReloc> out;
  // The size is in bytes, so it is divided by the size of a pointer to get the number of slots;
  // one more is kept spare.
  long size = tov_reloc_array_size(file, s);
  EXPECT_GT(size, 0);
  std::vector<arelent *> array(static_cast<size_t>(size) / sizeof(arelent *) + 1);
  long n = tov_read_relocs(file, s, array.data(), file->symbol_table);
  EXPECT_GE(n, 0);
  for (long i = 0; i < n; ++i)
    out.push_back(
        {array[i]->address + moved_by, array[i]->howto->name, (*array[i]->symbol_slot)->name});
  return out;
}

}  // namespace

TEST(RelocatableLink, EveryInputRelocationIsKeptAtItsMovedOffset) {
  tov *start = tov_open_for_reading((kFixtures + "start.o").c_str(), nullptr);
  tov *main_o = tov_open_for_reading((kFixtures + "main.o").c_str(), nullptr);
  ASSERT_TRUE(tov_recognize_format(start, TOV_FORMAT_OBJECT));
  ASSERT_TRUE(tov_recognize_format(main_o, TOV_FORMAT_OBJECT));
  Output out("elf32-little", "relocatable.o");
  ASSERT_TRUE(out.file->target->set_architecture(out.file, TOV_ARCH_ARM, 0));

  tov_link_callbacks cb = recording_callbacks();
  cb.duplicate_definition = ignore_duplicate;
  cb.common_symbol_conflict = ignore_common;
  cb.undefined_reference = ignore_undefined;
  cb.reloc_value_overflow = ignore_overflow;
  tov_link_info info{};
  info.output_kind = 2;
  info.callbacks = &cb;
  info.output_file = out.file;
  // The inputs form a list through link.next, which must end in null.
  info.input_files = start;
  start->link.next = main_o;
  main_o->link.next = nullptr;
  info.link_table = out.file->target->new_link_table(out.file);
  ASSERT_NE(info.link_table, nullptr);
  // Entering the symbols comes before relocs_of(), which uses the symbol table of each file.
  ASSERT_TRUE(_tov_generic_link_enter_symbols(start, &info));
  ASSERT_TRUE(_tov_generic_link_enter_symbols(main_o, &info));

  // .text: start.o's at 0, main.o's after it; .rodata: start.o's table.
  asection *t1 = tov_lookup_section(start, ".text");
  asection *t2 = tov_lookup_section(main_o, ".text");
  asection *r1 = tov_lookup_section(start, ".rodata.table");
  ASSERT_TRUE(t1 && t2 && r1);
  constexpr flagword kCode =
      TOV_SF_FILE_DATA | TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY | TOV_SF_CODE | TOV_SF_READ_ONLY;
  asection *text = tov_create_section_with_flags(out.file, ".text", kCode);
  asection *rodata = tov_create_section_with_flags(out.file, ".rodata", kCode & ~TOV_SF_CODE);
  // Rounds up to a multiple of 4, so that the second code section starts aligned: a size of 0x16
  // would give 0x18.
  tov_vma second = (t1->size + 3) & ~tov_vma{3};
  ASSERT_TRUE(tov_set_section_size(text, second + t2->size));
  ASSERT_TRUE(tov_set_section_size(rodata, r1->size));
  // Records the place twice, in the input section and in the order that copies it. The two offsets
  // must be equal, or the relocations would not move along with the bytes.
  auto place = [&](asection *in, asection *os, tov_vma offset) {
    in->destination_section = os;
    in->offset_in_destination = offset;
    tov_link_order *o = tov_new_link_order(out.file, os);
    o->kind = TOV_LINK_ORDER_INDIRECT;
    o->offset = offset;
    o->size = in->size;
    o->input_section = in;
  };
  place(t1, text, 0);
  place(t2, text, second);
  place(r1, rodata, 0);

  // Taken before the final link, which changes the addresses of the relocations.
  std::vector<KeptReloc> want_text = relocs_of(start, t1, 0);
  std::vector<KeptReloc> more = relocs_of(main_o, t2, second);
  want_text.insert(want_text.end(), more.begin(), more.end());
  std::vector<KeptReloc> want_rodata = relocs_of(start, r1, 0);
  ASSERT_EQ(want_text.size(), t1->reloc_count + t2->reloc_count);

  ASSERT_TRUE(_tov_generic_final_link(out.file, &info)) << tov_error_message(tov_get_error());
  auto kept = [](asection *os) {
    std::vector<KeptReloc> v;
    for (uint32_t i = 0; i < os->reloc_count; ++i)
      v.push_back({os->output_relocs[i]->address, os->output_relocs[i]->howto->name,
                   (*os->output_relocs[i]->symbol_slot)->name});
    return v;
  };
  EXPECT_TRUE(text->flags & TOV_SF_HAS_RELOCATIONS);
  // The order is compared too: first those of start.o, then those of main.o, as the orders were
  // appended.
  EXPECT_EQ(kept(text), want_text);
  EXPECT_EQ(kept(rodata), want_rodata);
  // Makes sure that the fixtures contain a call and a PREL31 relocation at all, so the comparison
  // covers both kinds.
  bool saw_call = false, saw_prel31 = false;
  for (const KeptReloc &k : want_text) saw_call |= k.type == "R_ARM_CALL";
  for (const KeptReloc &k : want_rodata) saw_prel31 |= k.type == "R_ARM_PREL31";
  EXPECT_TRUE(saw_call);
  EXPECT_TRUE(saw_prel31);

  // The output goes first, because its relocations may still refer to symbols of the inputs.
  // Setting `file` to null keeps the destructor from closing it again.
  tov_close_without_writing(out.file);
  out.file = nullptr;
  tov_close(start);
  tov_close(main_o);
}

// A damaged table whose aliases form a loop: every follow of the final link ends.
TEST(LinkOutput, AliasLoopsEndInTheFinalLink) {
  tov *input = tov_open_for_reading((kFixtures + "start.o").c_str(), nullptr);
  ASSERT_TRUE(tov_recognize_format(input, TOV_FORMAT_OBJECT));
  ASSERT_TRUE(_tov_generic_link_read_symbols(input));
  for (const char *target : {"binary", "elf32-little"}) {
    Output out(target, "loop.out");
    tov_link_callbacks cb = recording_callbacks();
    tov_link_info info{};
    info.callbacks = &cb;
    info.output_file = out.file;
    info.input_files = input;
    input->link.next = nullptr;
    info.link_table = _tov_generic_new_link_table(out.file);
    ASSERT_NE(info.link_table, nullptr);
    tov_link_hash_entry *a = tov_link_hash_lookup(info.link_table, "a", true, false, false);
    tov_link_hash_entry *b = tov_link_hash_lookup(info.link_table, "b", true, false, false);
    a->type = b->type = TOV_LINK_SYM_ALIAS;
    // Each entry is an alias of the other, so following them never reaches a real symbol.
    a->target = b;
    b->target = a;
    asymbol *start = nullptr;
    for (uint32_t i = 0; i < input->symbol_count; ++i)
      if (input->symbol_table[i] && !strcmp(input->symbol_table[i]->name, "_start"))
        start = input->symbol_table[i];
    ASSERT_NE(start, nullptr);
    // Ties a symbol of the input to the loop, so the link has to follow the aliases when it
    // handles _start.
    start->user_data.p = a;
    EXPECT_TRUE(_tov_generic_final_link(out.file, &info)) << target;
    // This lookup follows aliases as well. It must come back, and what it returns is still an
    // alias.
    EXPECT_EQ(tov_link_hash_lookup(info.link_table, "a", false, false, true)->type,
              TOV_LINK_SYM_ALIAS);
    // The entry belongs to the table of this round, and the next round makes a new one.
    start->user_data.p = nullptr;
    input->link.next = nullptr;
  }
  tov_close(input);
}

namespace {

// An elf32-little executable (a file that is not paged: every gap between sections gets
// its own PT_LOAD) of .text, .data and .bss, and the room its headers take.
struct GapOutput : Output {
  asection *text, *data, *bss;
  GapOutput() : Output("elf32-little", "gaps.elf") {
    tov_set_file_flags(file, TOV_FILE_EXECUTABLE);
    text = tov_create_section_with_flags(
        file, ".text",
        TOV_SF_FILE_DATA | TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY | TOV_SF_CODE | TOV_SF_READ_ONLY);
    data = data_section(file, ".data", 4);
    bss = tov_create_section_with_flags(file, ".bss", TOV_SF_OCCUPIES_MEMORY);
    EXPECT_TRUE(tov_set_section_size(text, 0x10));
    EXPECT_TRUE(tov_set_section_size(bss, 8));
    text->align_log2 = 2;
    data->align_log2 = 2;
    bss->align_log2 = 3;
  }
  // .text after the headers at 0x10000, .data and .bss each `gap` bytes after the end of
  // the section before.
  void place(tov_vma headers, tov_vma gap) {
    tov_vma a = 0x10000 + headers;
    for (asection *s : {text, data, bss}) {
      s->virtual_address = s->load_address = a;
      a += s->size + gap;
    }
  }
  int headers() { return file->target->headers_size(file, nullptr); }
};

// The room promised to a link covers the plan the writer then makes from the sections'
// addresses: asked once the sections are placed, again after they moved (the room only
// grows), or, when the sections moved after the last answer and need more, the write
// fails instead of shifting every section off its address.
TEST(ElfHeadersSize, TheRoomPromisedCoversThePlan) {
  struct Case {
    const char *name;
    tov_vma first_gap, second_gap;  // 0: contiguous; 8: .data and .bss get their own PT_LOAD
    bool ask_again;
    // An ELF32 header takes 52 bytes and each program header 32, so two segments need 116 bytes
    // and three need 148. In the case with fewer segments the second answer stays at 148, though
    // 116 would now do.
    int first, second;  // headers_size answers (0: not asked)
    bool written;
  } cases[] = {
      {"contiguous", 0, 0, false, 52 + 2 * 32, 0, true},
      {"gaps from the start", 8, 8, false, 52 + 3 * 32, 0, true},
      {"gaps after asking, asked again", 0, 8, true, 52 + 2 * 32, 52 + 3 * 32, true},
      {"fewer segments after asking", 8, 0, true, 52 + 3 * 32, 52 + 3 * 32, true},
      {"gaps after the last answer", 0, 8, false, 52 + 2 * 32, 0, false},
  };
  for (const Case &c : cases) {
    GapOutput out;
    // A first layout with no room for headers, made only so that there are addresses to judge the
    // segments by.
    out.place(0, c.first_gap);
    int first = out.headers();
    EXPECT_EQ(first, c.first) << c.name;
    // Moves the sections to just behind the promised room. If the gap changes here, the number of
    // segments changes after the answer was given.
    out.place(static_cast<tov_vma>(first), c.second_gap);
    int room = first;
    if (c.ask_again) {
      room = out.headers();
      EXPECT_EQ(room, c.second) << c.name;
      out.place(static_cast<tov_vma>(room), c.second_gap);
    }
    bool ok = tov_close(out.file);
    // Set to null even if the close failed, so that the destructor leaves the file alone.
    out.file = nullptr;
    EXPECT_EQ(ok, c.written) << c.name;
    if (!ok) {
      // Three segments need 148 bytes but only 116 were promised, so writing is refused and there
      // are no headers to look at.
      EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE) << c.name;
      continue;
    }
    // .text lies in the file where its address says: right after the promised room.
    std::string bytes = read_file(out.path);
    // Makes sure that the whole ELF header is there before fields are copied out of it.
    ASSERT_GE(bytes.size(), 52u) << c.name;
    uint32_t phoff, shoff;
    uint16_t phnum, shnum;
    // The offsets 28, 32, 44 and 48 are e_phoff, e_shoff, e_phnum and e_shnum of the ELF32 header.
    // They are copied out because the string's bytes need not be aligned for integers.
    memcpy(&phoff, bytes.data() + 28, 4);
    memcpy(&shoff, bytes.data() + 32, 4);
    memcpy(&phnum, bytes.data() + 44, 2);
    memcpy(&shnum, bytes.data() + 48, 2);
    EXPECT_EQ(phoff, 52u) << c.name;
    // The program headers may take less than the promised room, but never more.
    EXPECT_LE(52u + phnum * 32u, static_cast<unsigned>(room)) << c.name;
    // Section headers are 40 bytes each. The whole table must lie within the file before an entry
    // is read from it.
    ASSERT_LE(shoff + shnum * 40ull, bytes.size()) << c.name;
    uint32_t text_offset;
    memcpy(&text_offset, bytes.data() + shoff + 40 + 16, 4);  // section 1's sh_offset
    // For a room of 116 bytes .text has the address 0x10074 and must lie at 0x74 in the file, so
    // address and offset differ by exactly 0x10000.
    EXPECT_EQ(text_offset, static_cast<uint32_t>(room)) << c.name;
  }
}

}  // namespace
