// Section garbage collection through the test double: the virtual-table records and their
// faults (inheritance cycles, slots outside the table, a child smaller than its parent),
// the collection of a vtable fixture, and a reference chain far deeper than any stack.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"

namespace {

std::string fixture(const char *name) { return std::string(ELFLINK_FIXTURES) + "/gc/" + name; }

const tov_target *dbl() { return test_double_little_target(); }

asection *section_named(tov *file, const char *name) {
  for (asection *s = file->sections; s; s = s->next)
    if (strcmp(s->name, name) == 0) return s;
  return nullptr;
}

elf_vtable_record *record(elf_link_hash_entry *h) {
  return static_cast<elf_vtable_record *>(h->vtable_info);
}

bool propagate_all(tov_link_info &info) {
  bool ok = true;
  tov_link_hash_traverse(
      info.link_table,
      [](tov_link_hash_entry *e, void *data) {
        return _tov_elf_gc_propagate_vtable(elf_entry(e), data);
      },
      &ok);
  return ok;
}

bool has_text(const ElfLinkClient &client, const char *text) {
  for (const std::string &m : client.messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

bool collect(ElfLinkClient &client, const char *entry) {
  tov_link_info &info = client.info();
  for (tov *in = info.input_files; in; in = in->link.next)
    if (!in->target->link_scan_relocs(in, &info)) return false;
  static tov_link_name_node root;
  root = {nullptr, entry};
  info.gc_root_names = &root;
  return info.output_file->target->link_drop_unused_sections(info.output_file, &info);
}

struct VtableCase : ::testing::Test {
  ElfLinkClient client{dbl(), 0};
  tov *file = nullptr;
  elf_link_hash_entry *base = nullptr, *derived = nullptr;
  void SetUp() override {
    ASSERT_TRUE(client.add(fixture("gcstart.o")));
    ASSERT_TRUE(client.add(fixture("gcvt.o")));
    file = client.input(1);
    base = client.entry("_ZTV4Base");
    derived = client.entry("_ZTV7Derived");
    ASSERT_TRUE(base && derived);
    for (tov *in = client.info().input_files; in; in = in->link.next)
      ASSERT_TRUE(in->target->link_scan_relocs(in, &client.info()));
  }
  asection *table_section(elf_link_hash_entry *h) { return h->root.def_section; }
};

TEST_F(VtableCase, TheScanRecordsParentsAndSlots) {
  ASSERT_NE(record(derived), nullptr);
  EXPECT_EQ(record(derived)->parent, base);
  ASSERT_NE(record(base), nullptr);
  EXPECT_EQ(record(base)->parent, ELF_VTABLE_NO_PARENT);
  ASSERT_NE(record(derived)->used, nullptr);
  EXPECT_EQ(record(derived)->size, 8u);  // the table's symbol size
  EXPECT_TRUE(record(derived)->used[0]);
  EXPECT_FALSE(record(derived)->used[1]);
}

TEST_F(VtableCase, AnInheritanceCycleIsCorruptNotEndless) {
  record(base)->parent = derived;
  EXPECT_FALSE(propagate_all(client.info()));
  EXPECT_TRUE(has_text(client, "corrupt VTENTRY entry"));
}

TEST_F(VtableCase, ATableThatIsItsOwnParentIsCorrupt) {
  record(base)->parent = base;
  EXPECT_FALSE(propagate_all(client.info()));
  EXPECT_TRUE(has_text(client, "corrupt VTENTRY entry"));
}

TEST_F(VtableCase, SlotsOutsideTheTableAreCorrupt) {
  asection *text = section_named(file, ".text.main");
  ASSERT_NE(text, nullptr);
  const struct {
    tov_vma addend;
    bool ok;
  } rows[] = {
      {4, true},                  // the last slot of an 8-byte table
      {8, false},                 // one past the table
      {~tov_vma{0} - 1, false},   // addend plus the slot width wraps around
      {tov_vma{1} << 40, false},  // far past the table, no allocation attempted
  };
  for (const auto &r : rows) {
    client.clear_messages();
    EXPECT_EQ(_tov_elf_note_vtable_use(file, text, derived, r.addend), r.ok) << r.addend;
    EXPECT_EQ(has_text(client, "corrupt VTENTRY entry"), !r.ok) << r.addend;
  }
  EXPECT_FALSE(_tov_elf_note_vtable_use(file, text, nullptr, 0));
}

TEST_F(VtableCase, AChildSmallerThanItsParentGrowsBeforeTheSlotsAreAdded) {
  // The child has one slot of its own, the parent two used ones.
  elf_vtable_record *child = record(derived);
  bool *small = static_cast<bool *>(tov_pool_zalloc(file, 2));
  small[1] = true;
  child->used = small + 1;
  child->size = 4;
  asection *text = section_named(file, ".text.main");
  ASSERT_TRUE(_tov_elf_note_vtable_use(file, text, base, 0));
  ASSERT_TRUE(_tov_elf_note_vtable_use(file, text, base, 4));
  ASSERT_TRUE(propagate_all(client.info()));
  ASSERT_EQ(child->size, 8u);
  EXPECT_TRUE(child->used[0]);
  EXPECT_TRUE(child->used[1]);
  EXPECT_TRUE(child->used[-1]);
}

TEST(Gc, UnusedVtableSlotsKeepNothing) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("gcstart.o")));
  ASSERT_TRUE(client.add(fixture("gcvt.o")));
  ASSERT_TRUE(collect(client, "_start"));
  tov *vt = client.input(1);
  // main loads slot 0 of the derived table; nothing loads slot 1 of either table.
  EXPECT_FALSE(section_named(vt, ".text.slot0")->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  EXPECT_TRUE(section_named(vt, ".text.slot1")->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  EXPECT_FALSE(section_named(vt, ".data.rel.ro._ZTV4Base")->flags & TOV_SF_REMOVED_FROM_OUTPUT);
}

TEST(Gc, AChainDeeperThanTheStackIsMarkedWhole) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("gcstart.o")));
  ASSERT_TRUE(client.add(fixture("gcchain.o")));
  ASSERT_TRUE(collect(client, "_start"));
  tov *chain = client.input(1);
  unsigned kept = 0, removed = 0;
  for (asection *s = chain->sections; s; s = s->next) {
    if (strncmp(s->name, ".text.f", 7) != 0) continue;
    (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) ? ++removed : ++kept;
  }
  EXPECT_EQ(kept, 20000u);
  EXPECT_EQ(removed, 0u);
  EXPECT_TRUE(section_named(chain, ".text.unused")->flags & TOV_SF_REMOVED_FROM_OUTPUT);
}

TEST(Gc, ALinkWithoutAnElfTableOnlyWarns) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("gcstart.o")));
  tov *out = client.info().output_file;
  // Seen as a table of another kind, the link cannot be collected.
  client.info().link_table->kind = TOV_LINK_TABLE_GENERIC;
  bool ok = out->target->link_drop_unused_sections(out, &client.info());
  client.info().link_table->kind = TOV_LINK_TABLE_ELF;
  ASSERT_TRUE(ok);
  EXPECT_TRUE(has_text(client, "warning: gc-sections option ignored"));
  for (asection *s = client.input(0)->sections; s; s = s->next)
    EXPECT_FALSE(s->flags & TOV_SF_REMOVED_FROM_OUTPUT) << s->name;
}

// The merged ".debug_str" of a -g link is no larger than the one ld.lld writes for the
// same objects: each string once, and tails of longer strings inside them.
TEST(MergeDebugStrings, NoLargerThanLldsForAGLink) {
  tov *lld = tov_open_for_reading(fixture("dbg.lld").c_str(), "elf32-littlearm");
  ASSERT_NE(lld, nullptr);
  ASSERT_TRUE(tov_recognize_format(lld, TOV_FORMAT_OBJECT));
  asection *lld_strings = section_named(lld, ".debug_str");
  ASSERT_NE(lld_strings, nullptr);
  const uint64_t lld_size = lld_strings->size;
  tov_close(lld);

  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("dbga.o")));
  ASSERT_TRUE(client.add(fixture("dbgb.o")));
  // Every input ".debug_str" goes to one output section.
  asection out{};
  out.name = ".debug_str";
  uint64_t input_size = 0;
  for (size_t i = 0; i < 2; ++i)
    if (asection *s = section_named(client.input(i), ".debug_str")) {
      ASSERT_TRUE(s->flags & TOV_SF_MERGEABLE);
      s->destination_section = &out;
      input_size += s->size;
    }
  tov_link_info &info = client.info();
  ASSERT_TRUE(_tov_elf_merge_mergeable_sections(info.output_file, &info));
  uint64_t merged = 0;
  for (size_t i = 0; i < 2; ++i)
    if (asection *s = section_named(client.input(i), ".debug_str"))
      if (!(s->flags & TOV_SF_REMOVED_FROM_OUTPUT)) merged += s->size;
  EXPECT_LT(merged, input_size);  // the types' names and members are in both units
  EXPECT_LE(merged, lld_size);
}

}  // namespace
