// Linked-once and group deduplication of an ELF link, the section kept for a discarded
// copy, the test whether a relocation refers to discarded code, and the discard pass that
// edits ".stab" and .eh_frame after placement.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/elf/elf-write.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/link-output.h"

namespace {

std::string fixture(const std::string &name) { return std::string(DEDUP_FIXTURES) + "/" + name; }

bool discarded(const asection *s) { return s->destination_section == &tov_abs_section; }

// A link whose inputs have their sections offered for deduplication as they come in.
struct DedupLink {
  ElfLinkClient client{test_double_little_target(), 0};
  std::vector<tov *> files;

  explicit DedupLink(const std::vector<std::string> &names) {
    client.offer_sections_first();
    for (const std::string &n : names) {
      EXPECT_TRUE(client.add(fixture(n))) << n;
      files.push_back(client.input(files.size()));
    }
  }
  asection *section(size_t file, const char *name) {
    asection *s = tov_lookup_section(files[file], name);
    EXPECT_NE(s, nullptr) << name;
    return s;
  }
  // The group section of file `file` that has a member called `member`.
  asection *group_of(size_t file, const char *member) {
    for (asection *s = files[file]->sections; s; s = s->next) {
      if (!(s->flags & TOV_SF_GROUP)) continue;
      for (asection *m : members(s))
        if (strcmp(m->name, member) == 0) return s;
    }
    ADD_FAILURE() << "no group of " << member;
    return nullptr;
  }
  // The members of a group section, from its first.
  static std::vector<asection *> members(asection *group) {
    std::vector<asection *> out;
    asection *first = elf_section_info_of(group)->next_in_group;
    for (asection *m = first; m && out.size() < 64;) {
      out.push_back(m);
      m = elf_section_info_of(m)->next_in_group;
      if (m == first) break;
    }
    return out;
  }
  // Every input section called `name` that stays in the link.
  size_t kept_copies(const char *name) {
    size_t n = 0;
    for (tov *f : files)
      for (asection *s = f->sections; s; s = s->next)
        if (strcmp(s->name, name) == 0 && !discarded(s)) ++n;
    return n;
  }
  std::string definer(const char *symbol) {
    elf_link_hash_entry *h = client.entry(symbol, true);
    if (!h || (h->root.type != TOV_LINK_SYM_DEFINED && h->root.type != TOV_LINK_SYM_WEAK_DEFINED))
      return "-";
    std::string path = h->root.def_section->owner->filename;
    return path.substr(path.rfind('/') + 1);
  }
};

// ---------------------------------------------------------------------------------------
// COMDAT groups of C++ units

TEST(GroupDedup, OneCopyOfEachInlineFunctionAndVtable) {
  DedupLink l({"cxx-a.o", "cxx-b.o"});
  EXPECT_TRUE(l.client.messages().empty());
  for (const char *name : {".text._Z5twicei", ".text._ZNK5Shape4areaEv", ".text._ZNK5Shape5sidesEv",
                           ".text._ZN5ShapeC2Ev", ".rodata._ZTV5Shape", ".text._Z6thricei"})
    EXPECT_EQ(l.kept_copies(name), 1u) << name;
  // The symbols of the dropped copies are the first unit's definitions.
  for (const char *symbol : {"_Z5twicei", "_ZTV5Shape", "_ZNK5Shape4areaEv", "_ZN5ShapeC2Ev"})
    EXPECT_EQ(l.definer(symbol), "cxx-a.o") << symbol;
  EXPECT_EQ(l.definer("_Z6thricei"), "cxx-b.o");
}

TEST(GroupDedup, GroupsAreKeptOrDroppedWhole) {
  DedupLink l({"cxx-a.o", "cxx-b.o"});
  struct Case {
    const char *member;
    bool dropped;  // in the second unit
  } cases[] = {
      {".text._Z5twicei", true},          {".text._ZNK5Shape4areaEv", true},
      {".text._ZNK5Shape5sidesEv", true}, {".text._ZN5ShapeC2Ev", true},
      {".rodata._ZTV5Shape", true},       {".text._Z6thricei", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.member);
    asection *mine = l.group_of(1, c.member);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(discarded(mine), c.dropped);
    std::vector<asection *> members = DedupLink::members(mine);
    EXPECT_GE(members.size(), 1u);
    asection *kept = c.dropped ? l.group_of(0, c.member) : nullptr;
    if (c.dropped) {
      ASSERT_NE(kept, nullptr);
      EXPECT_FALSE(discarded(kept));
      EXPECT_EQ(mine->replacement, kept);
    }
    for (asection *m : members) {
      EXPECT_EQ(discarded(m), c.dropped) << m->name;
      if (c.dropped) EXPECT_EQ(m->replacement, kept) << m->name;
    }
    if (kept)
      for (asection *m : DedupLink::members(kept)) EXPECT_FALSE(discarded(m)) << m->name;
  }
}

// A dropped member's kept section is the member of the kept group that defines the same
// symbols; a member defining none (an unwind table) has no kept section.
TEST(KeptSection, MemberOfTheKeptGroupDefiningTheSameSymbols) {
  DedupLink l({"cxx-a.o", "cxx-b.o"});
  struct Case {
    const char *name;
    bool found;
  } cases[] = {
      {".text._Z5twicei", true},
      {".text._ZN5ShapeC2Ev", true},
      {".rodata._ZTV5Shape", true},
      {".ARM.exidx.text._Z5twicei", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asection *mine = l.section(1, c.name);
    ASSERT_TRUE(mine && discarded(mine));
    asection *kept = _tov_elf_find_kept_section(mine, &l.client.info());
    EXPECT_EQ(kept, c.found ? l.section(0, c.name) : nullptr);
    EXPECT_EQ(mine->replacement, kept);
    // The answer stays.
    EXPECT_EQ(_tov_elf_find_kept_section(mine, &l.client.info()), kept);
  }
}

// ---------------------------------------------------------------------------------------
// Linked-once sections

TEST(LinkonceDedup, SecondCopyOfAPairIsDropped) {
  DedupLink l({"once-a.o", "once-b.o"});
  EXPECT_TRUE(l.client.messages().empty());
  for (const char *name : {".gnu.linkonce.t.helper", ".gnu.linkonce.r.helper"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(l.kept_copies(name), 1u);
    EXPECT_FALSE(discarded(l.section(0, name)));
    asection *mine = l.section(1, name);
    EXPECT_TRUE(discarded(mine));
    EXPECT_EQ(mine->replacement, l.section(0, name));
  }
  EXPECT_FALSE(discarded(l.section(1, ".text")));
  EXPECT_EQ(l.definer("helper"), "once-a.o");
  EXPECT_EQ(l.definer("user_b"), "once-b.o");
}

// ".gnu.linkonce.r.NAME" follows the ".gnu.linkonce.t.NAME" it came with: it goes when
// the text part kept is another file's.
TEST(LinkonceDedup, ReadOnlyPartFollowsItsTextPart) {
  struct Case {
    std::vector<std::string> files;
    size_t owner;  // of the read-only part
    bool read_only_dropped;
  } cases[] = {
      {{"text-only.o", "once-b.o"}, 1, true},
      {{"once-b.o", "text-only.o"}, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.files[0] + " then " + c.files[1]);
    DedupLink l(c.files);
    EXPECT_EQ(l.kept_copies(".gnu.linkonce.t.helper"), 1u);
    EXPECT_FALSE(discarded(l.section(0, ".gnu.linkonce.t.helper")));
    asection *ro = l.section(c.owner, ".gnu.linkonce.r.helper");
    EXPECT_EQ(discarded(ro), c.read_only_dropped);
    EXPECT_EQ(ro->replacement, nullptr);
  }
}

TEST(LinkonceDedup, PluginSectionMatchesAnyOfItsKey) {
  ElfLinkClient client(test_double_little_target(), 0);
  client.offer_sections_first();
  ASSERT_TRUE(client.add(fixture("text-only.o")));
  client.input(0)->flags |= TOV_FILE_PLUGIN_PLACEHOLDER;
  ASSERT_TRUE(client.add(fixture("once-b.o")));
  asection *kept = tov_lookup_section(client.input(0), ".gnu.linkonce.t.helper");
  for (const char *name : {".gnu.linkonce.t.helper", ".gnu.linkonce.r.helper"}) {
    asection *mine = tov_lookup_section(client.input(1), name);
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(discarded(mine)) << name;
    EXPECT_EQ(mine->replacement, kept) << name;
  }
  client.input(0)->flags &= ~TOV_FILE_PLUGIN_PLACEHOLDER;
}

// ---------------------------------------------------------------------------------------
// The discarded-section test

// The .data relocations of once-*.o, by offset (see make-dedup-fixtures.sh).
struct Query {
  uint64_t offset;
  bool in_first, in_second;  // the answer in once-a.o, in once-b.o (whose copy is dropped)
};
constexpr Query kQueries[] = {
    {0, false, true},    // global helper: defined by once-a.o
    {4, false, true},    // local label of the linked-once section
    {8, false, false},   // global user_a or user_b, defined in the file's kept .text
    {12, false, false},  // local label in .text
    {16, true, true},    // symbol index 0
    {20, false, false},  // no relocation
};

TEST(DeletedTest, AnswersByRelocation) {
  DedupLink l({"once-a.o", "once-b.o"});
  for (size_t f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    elf_reloc_cursor c{};
    ASSERT_TRUE(_tov_elf_gc_read_symbols(&c, &l.client.info(), l.section(f, ".data"), false));
    for (const Query &q : kQueries)
      EXPECT_EQ(elf_reloc_targets_discarded_section(q.offset, &c), f ? q.in_second : q.in_first)
          << q.offset;
  }
}

// A symbol of the file's own linked-once section, global or local, counts once that
// section is discarded or has a replacement.
TEST(DeletedTest, OwnSectionDiscardedOrReplaced) {
  struct Case {
    const char *state;
    bool answer;
  } cases[] = {{"kept", false}, {"discarded", true}, {"replaced", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.state);
    DedupLink l({"once-a.o"});
    asection *once = l.section(0, ".gnu.linkonce.t.helper");
    asection *text = l.section(0, ".text");
    if (strcmp(k.state, "discarded") == 0) once->destination_section = &tov_abs_section;
    if (strcmp(k.state, "replaced") == 0) once->replacement = text;
    elf_reloc_cursor c{};
    ASSERT_TRUE(_tov_elf_gc_read_symbols(&c, &l.client.info(), l.section(0, ".data"), false));
    EXPECT_EQ(elf_reloc_targets_discarded_section(0, &c), k.answer);  // global helper
    EXPECT_EQ(elf_reloc_targets_discarded_section(4, &c), k.answer);  // local label
    EXPECT_FALSE(elf_reloc_targets_discarded_section(8, &c));
    once->replacement = nullptr;
  }
}

// An index below the first global is a local symbol even when its binding says global: the
// link entries start at the first global and must not be indexed below it.
TEST(DeletedTest, IndexBelowFirstGlobalIsLocal) {
  DedupLink l({"once-a.o", "once-b.o"});
  elf_reloc_cursor c{};
  ASSERT_TRUE(_tov_elf_gc_read_symbols(&c, &l.client.info(), l.section(1, ".data"), false));
  const uint64_t index = c.relocs[1].r_info >> c.symbol_shift;
  ASSERT_LT(index, c.first_global);
  Elf_Internal_Sym &sym = c.local_symbols[index];
  const unsigned char saved = sym.st_info;
  sym.st_info = static_cast<unsigned char>((STB_GLOBAL << 4) | (saved & 0xf));
  EXPECT_TRUE(elf_reloc_targets_discarded_section(4, &c));
  c.current = c.relocs;
  EXPECT_FALSE(elf_reloc_targets_discarded_section(12, &c));
  sym.st_info = saved;
}

// A file whose locals are not all first: the binding decides, the relocations may come in
// any order and each answer is searched, not walked from the first relocation.
TEST(DeletedTest, BadSymbolTableSearchesUnorderedRelocations) {
  DedupLink l({"once-a.o", "once-b.o"});
  tov *file = l.files[1];
  elf_reloc_cursor good{};
  ASSERT_TRUE(_tov_elf_gc_read_symbols(&good, &l.client.info(), l.section(1, ".data"), false));
  elf_file_data *data = elf_file_data_of(file);
  const uint64_t total = data->symbol_table_header.sh_size / data->symbol_table_header.sh_entsize;
  std::vector<Elf_Internal_Sym> all(total);
  ASSERT_NE(tov_elf_get_elf_syms(file, &data->symbol_table_header, total, 0, all.data(), nullptr,
                                 nullptr),
            nullptr);
  std::vector<elf_link_hash_entry *> entries(total, nullptr);
  for (uint64_t i = good.first_global; i < total; ++i)
    entries[i] = good.entries[i - good.first_global];
  std::vector<Elf_Internal_Rela> reversed(const_cast<const Elf_Internal_Rela *>(good.relocs),
                                          good.end);
  std::reverse(reversed.begin(), reversed.end());

  elf_reloc_cursor bad = good;
  bad.bad_symbol_table = true;
  bad.first_global = 0;
  bad.local_count = total;
  bad.local_symbols = all.data();
  bad.entries = entries.data();
  bad.relocs = reversed.data();
  bad.current = bad.relocs;
  bad.end = bad.relocs + reversed.size();
  bad.by_offset = nullptr;
  for (int pass = 0; pass < 2; ++pass)  // the second pass uses the index made by the first
    for (const Query &q : kQueries)
      EXPECT_EQ(elf_reloc_targets_discarded_section(q.offset, &bad), q.in_second) << q.offset;
  EXPECT_NE(bad.by_offset, nullptr);
}

TEST(DeletedTest, NoCursorOrNoRelocations) {
  EXPECT_FALSE(elf_reloc_targets_discarded_section(0, nullptr));
  elf_reloc_cursor empty{};
  EXPECT_FALSE(elf_reloc_targets_discarded_section(0, &empty));
}

// ---------------------------------------------------------------------------------------
// The discard pass

// Places the named sections of every input into output sections of the same name, in
// input order.
void place(ElfLinkClient &client, const std::vector<const char *> &names) {
  tov *output = client.info().output_file;
  for (const char *name : names) {
    asection *out = _tov_get_or_make_section(output, name);
    ASSERT_NE(out, nullptr);
    for (tov *in = client.info().input_files; in; in = in->link.next) {
      asection *s = tov_lookup_section(in, name);
      if (!s || discarded(s)) continue;
      s->destination_section = out;
      tov_link_order *o = tov_new_link_order(output, out);
      ASSERT_NE(o, nullptr);
      o->kind = TOV_LINK_ORDER_INDIRECT;
      o->input_section = s;
      o->size = s->size;
    }
  }
}

TEST(DiscardPass, DropsStabsAndFdesOfDiscardedCode) {
  DedupLink l({"once-a.o", "once-b.o", "eh-empty.o"});
  place(l.client, {".stab", ".eh_frame"});
  asection *out_eh = tov_lookup_section(l.client.info().output_file, ".eh_frame");
  out_eh->align_log2 = 3;
  asection *stab_a = l.section(0, ".stab"), *stab_b = l.section(1, ".stab");
  asection *eh_a = l.section(0, ".eh_frame"), *eh_b = l.section(1, ".eh_frame");
  asection *eh_empty = l.section(2, ".eh_frame");
  ASSERT_EQ(stab_b->special_info_kind, 1u);
  const uint64_t eh_b_size = eh_b->size;
  // Entering the second copy already left out its header entry (the first one's stands
  // for the merged table).
  EXPECT_EQ(stab_a->size, 60u);
  EXPECT_EQ(stab_b->size, 48u);

  EXPECT_EQ(_tov_elf_drop_discarded_info(l.client.info().output_file, &l.client.info()), 1);
  // The N_FUN pair of helper goes from the second copy only.
  EXPECT_EQ(stab_a->size, 60u);
  EXPECT_EQ(stab_b->size, 24u);
  // Both inputs parsed; the second loses helper's FDE and its CIE (the first's serves).
  ASSERT_NE(eh_section_info_of(eh_a), nullptr);
  ASSERT_NE(eh_section_info_of(eh_b), nullptr);
  unsigned kept_fdes[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    eh_section_info *t = eh_section_info_of(i ? eh_b : eh_a);
    for (uint32_t k = 0; k < t->count; ++k)
      if (!t->entries[k].is_cie && !t->entries[k].is_removed) ++kept_fdes[i];
  }
  EXPECT_EQ(kept_fdes[0], 2u);
  EXPECT_EQ(kept_fdes[1], 1u);
  EXPECT_LT(eh_b->size, eh_b_size);
  // The empty last input adds no padding; the one before the last with entries ends on the
  // output's 8-byte alignment, the last one is not padded.
  EXPECT_TRUE(eh_empty->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  EXPECT_EQ(eh_a->size % 8, 0u);
  EXPECT_EQ(eh_a->size, 64u);
  EXPECT_EQ(eh_b->size % 4, 0u);
  EXPECT_NE(eh_b->size % 8, 0u);
  EXPECT_TRUE(l.client.messages().empty());
  for (asection *s : {eh_a, eh_b}) _tov_elf_release_eh_frame_cies(s);
}

// Links with nothing to edit pass: no ".stab", no .eh_frame, no ".sframe" output.
TEST(DiscardPass, LinkWithoutEditableSectionsSucceeds) {
  struct Case {
    std::vector<std::string> files;
    bool traditional;
    int result;
  } cases[] = {
      {{"cxx-a.o", "cxx-b.o"}, false, 0},
      {{"once-a.o", "once-b.o"}, false, 0},  // nothing placed
      {{"once-a.o", "once-b.o"}, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.files[0]);
    DedupLink l(c.files);
    l.client.info().traditional_format = c.traditional;
    if (c.traditional) place(l.client, {".stab", ".eh_frame"});
    EXPECT_EQ(_tov_elf_drop_discarded_info(l.client.info().output_file, &l.client.info()),
              c.result);
    if (c.traditional) {
      EXPECT_EQ(l.section(1, ".stab")->size, 48u);
      EXPECT_EQ(eh_section_info_of(l.section(1, ".eh_frame")), nullptr);
    }
  }
}

// Relocations that cannot be read fail the pass.
TEST(DiscardPass, UnreadableRelocationsFail) {
  for (const char *name : {".stab", ".eh_frame"}) {
    SCOPED_TRACE(name);
    DedupLink l({"once-a.o", "once-b.o"});
    place(l.client, {".stab", ".eh_frame"});
    asection *s = l.section(1, name);
    ASSERT_EQ(elf_section_info_of(s)->relocs, nullptr);
    const uint32_t saved = s->reloc_count;
    s->reloc_count = saved + 1000;  // more than its relocation section holds
    EXPECT_EQ(_tov_elf_drop_discarded_info(l.client.info().output_file, &l.client.info()), -1);
    s->reloc_count = saved;
    for (size_t f = 0; f < 2; ++f) _tov_elf_release_eh_frame_cies(l.section(f, ".eh_frame"));
  }
}

TEST(DiscardPass, GenericLinkTableIsLeftAlone) {
  ElfLinkClient client(&binary_target, 0);
  EXPECT_EQ(_tov_elf_drop_discarded_info(client.info().output_file, &client.info()), 0);
}

// The back ends' hook gets each ELF input with the symbol part of a cursor; its answer
// counts as a change.
struct HookCalls {
  std::vector<tov *> files;
  uint64_t locals = 0;
  bool answer = false;
};
HookCalls *g_hook = nullptr;
bool count_hook(tov *file, elf_reloc_cursor *cursor, tov_link_info *) {
  g_hook->files.push_back(file);
  if (cursor->file == file) g_hook->locals += cursor->local_count;
  return g_hook->answer;
}

TEST(DiscardPass, BackEndHookSeesEveryInput) {
  for (bool answer : {false, true}) {
    DedupLink l({"once-a.o", "once-b.o"});
    auto *hooks = const_cast<elf_backend_link_hooks *>(elf_link_hooks_of(l.files[0]));
    HookCalls calls;
    calls.answer = answer;
    g_hook = &calls;
    auto saved = hooks->discard_info;
    hooks->discard_info = count_hook;
    int r = _tov_elf_drop_discarded_info(l.client.info().output_file, &l.client.info());
    hooks->discard_info = saved;
    g_hook = nullptr;
    EXPECT_EQ(r, answer ? 1 : 0);
    EXPECT_EQ(calls.files, l.files);
    EXPECT_GT(calls.locals, 0u);
  }
}

// ---------------------------------------------------------------------------------------
// The compact form's entries after the discard pass

TEST(EhFrameEntries, FinishingDropsRemovedSortsAndLeavesRoomForTerminators) {
  ElfLinkClient client(test_double_little_target(), 0);
  client.info().eh_header_kind = 2;
  asection out{};
  out.virtual_address = 0x1000;
  // Code at 0x1000 (16 bytes), 0x1010 (8 bytes), 0x1020 (removed entry), 0x1030 (4 bytes).
  asection code[4]{};
  const tov_vma at[4] = {0x30, 0x00, 0x20, 0x10};
  const tov_size_type size[4] = {4, 16, 8, 8};
  asection entry[4]{};
  elf_section_info info[4]{};
  for (int i = 0; i < 4; ++i) {
    code[i].destination_section = &out;
    code[i].offset_in_destination = at[i];
    code[i].size = size[i];
    entry[i].size = 8;
    entry[i].backend_data = &info[i];
    info[i].private_info = &code[i];
  }
  entry[2].flags |= TOV_SF_REMOVED_FROM_OUTPUT;
  eh_hdr_state &hdr = client.table()->eh_hdr;
  hdr.entry_sections = static_cast<asection **>(tov_malloc(4 * sizeof(asection *)));
  ASSERT_NE(hdr.entry_sections, nullptr);
  for (int i = 0; i < 4; ++i) hdr.entry_sections[i] = &entry[i];
  hdr.entry_count = hdr.entry_capacity = 4;
  _tov_elf_finish_eh_frame_reading(&client.info());
  ASSERT_EQ(hdr.entry_count, 3u);
  EXPECT_EQ(hdr.entry_sections[0], &entry[1]);  // 0x1000..0x1010: the next starts there
  EXPECT_EQ(hdr.entry_sections[1], &entry[3]);  // 0x1010..0x1018: a gap to 0x1030
  EXPECT_EQ(hdr.entry_sections[2], &entry[0]);  // the last
  EXPECT_EQ(entry[1].size, 8u);
  EXPECT_EQ(entry[3].size, 16u);
  EXPECT_EQ(entry[3].original_size, 8u);
  EXPECT_EQ(entry[0].size, 16u);
  EXPECT_EQ(entry[2].size, 8u);
  // The array goes with the link table.
}

// A back end that counts ".eh_frame." plus a suffix as .eh_frame ignores relocations in
// those sections against discarded code as in .eh_frame itself.
TEST(DiscardPolicy, EhFramePrefixSectionsOfABackEnd) {
  ElfLinkClient client(test_double_little_target(), 0);
  tov *out = client.info().output_file;
  auto *hooks = const_cast<elf_backend_link_hooks *>(elf_backend_of(out)->link);
  struct Case {
    const char *name;
    uint32_t action;
  } cases[] = {{".eh_frame.text", 0}, {".eh_frame.", 3}, {".eh_frame", 0}, {".eh_framex", 3}};
  const bool saved = hooks->eh_frame_prefix_sections;
  hooks->eh_frame_prefix_sections = true;
  for (const Case &c : cases) {
    asection s{};
    s.name = c.name;
    s.owner = out;
    EXPECT_EQ(_tov_elf_discarded_reloc_policy_default(&s), c.action) << c.name;
  }
  hooks->eh_frame_prefix_sections = saved;
}

}  // namespace
