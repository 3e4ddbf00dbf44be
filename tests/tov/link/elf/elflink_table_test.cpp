// The ELF link table and its entries: the flag word, new entries, hiding, the transfer of
// an indirect symbol's data, the binding queries, dynamic symbols and strings, and the
// linker-made dynamic sections and entries.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"

namespace {

// Gives a test its own link client, and with it a link table, so entries, dynamic indexes and
// counts do not carry over from one test to the next. Tests obtain entries by name through the
// fixture, write the fields that symbol loading would otherwise have set, call one library routine
// and read the entry or table back. Order matters in several of them: an entry needs its root type
// before it is offered as a dynamic symbol, and needs a dynamic index before hiding or a transfer
// can take that index away. Output kind, version script and cache limits live in the client's link
// info and are written before the call that reads them.
class ElfTable : public testing::Test {
 protected:
  ElfLinkClient client{test_double_little_target(), 0};
  // Creates the entry when the name is new. The last argument is false, so a lookup does not go on
  // from an alias to its target.
  elf_link_hash_entry *make(const char *name) {
    return elf_entry(tov_link_hash_lookup(client.info().link_table, name, true, true, false));
  }
};

// Bits 34 and 35 are not in the table because they hold the version state, a field of more than
// one bit that is checked after the loop.
TEST_F(ElfTable, FlagsAreNamedBitsOfOneWord) {
  elf_link_hash_entry *h = make("f");
  ASSERT_NE(h, nullptr);
  h->elf_flags = 0;
  struct row {
    void (elf_link_hash_entry::*set)(bool);
    unsigned bit;
  } rows[] = {
      {&elf_link_hash_entry::set_ref_from_object, 24},
      {&elf_link_hash_entry::set_def_in_object, 25},
      {&elf_link_hash_entry::set_ref_from_shared, 26},
      {&elf_link_hash_entry::set_def_in_shared, 27},
      {&elf_link_hash_entry::set_strong_ref_from_object, 28},
      {&elf_link_hash_entry::set_strong_ref_from_ir, 29},
      {&elf_link_hash_entry::set_dynamic_settled, 30},
      {&elf_link_hash_entry::set_needs_copy_reloc, 31},
      {&elf_link_hash_entry::set_needs_plt_entry, 32},
      {&elf_link_hash_entry::set_foreign_origin, 33},
      {&elf_link_hash_entry::set_made_local, 36},
      {&elf_link_hash_entry::set_made_dynamic, 37},
      {&elf_link_hash_entry::set_gc_kept, 38},
      {&elf_link_hash_entry::set_direct_ref, 39},
      {&elf_link_hash_entry::set_has_shared_def, 40},
      {&elf_link_hash_entry::set_strong_ref_from_shared, 41},
      {&elf_link_hash_entry::set_address_compared, 42},
      {&elf_link_hash_entry::set_unique_global, 43},
      {&elf_link_hash_entry::set_protected_in_shared, 44},
      {&elf_link_hash_entry::set_section_bound, 45},
      {&elf_link_hash_entry::set_weak_alias_member, 46},
      {&elf_link_hash_entry::set_in_output_relocs, 47},
  };
  for (const row &r : rows) {
    // Starting from zero and comparing the whole word shows that a setter touches its own bit and
    // no neighbour; clearing must then bring the word back to zero.
    h->elf_flags = 0;
    (h->*r.set)(true);
    EXPECT_EQ(h->elf_flags, uint64_t{1} << r.bit) << r.bit;
    (h->*r.set)(false);
    EXPECT_EQ(h->elf_flags, 0u);
  }
  h->set_elf_type(STT_TLS);
  h->set_elf_other(0x12);
  h->set_target_specific_bits(0xab);
  h->set_version_state(ELF_VERSION_HIDDEN);
  // From the low end: type 6 in bits 0-7, other 0x12 in bits 8-15, target bits 0xab in bits 16-23,
  // nothing in the single flags from bit 24 up, and the hidden version state as 3 in bits 34-35,
  // which gives the leading 0xc.
  EXPECT_EQ(h->elf_flags, 0xc00ab1206ull);
  // Visibility is the low two bits of the other byte: 0x12 & 3 is 2, STV_HIDDEN. The remaining
  // bits of that byte must not disturb it.
  EXPECT_EQ(h->visibility(), STV_HIDDEN);
  EXPECT_EQ(h->elf_type(), STT_TLS);
}

TEST_F(ElfTable, NewEntriesStartAsTheBackEndCounts) {
  elf_link_hash_entry *h = make("n");
  // -1 means "no index"; 0 cannot serve for that, since ELF reserves symbol 0 for the null symbol.
  EXPECT_EQ(h->dynsym_index, -1);
  EXPECT_EQ(h->index, -1);
  EXPECT_TRUE(h->foreign_origin());
  // The ARM-like double counts GOT and PLT references.
  EXPECT_EQ(h->got_ref, 0);
  EXPECT_EQ(h->plt_ref, 0);
  EXPECT_EQ(client.table()->target_id, TEST_DOUBLE_TARGET_ID);
  // The null symbol is already counted, so the first symbol added gets index 1.
  EXPECT_EQ(client.table()->dynsym_count, 1u);
}

TEST_F(ElfTable, HidingKeepsAnIndirectFunctionsPlt) {
  elf_link_hash_entry *f = make("f"), *i = make("i");
  for (elf_link_hash_entry *h : {f, i}) {
    h->root.type = TOV_LINK_SYM_UNDEFINED;
    h->plt_ref = 3;
    h->set_needs_plt_entry();
    // Both entries get a dynamic index and a name string first, so that the checks after hiding
    // show these being taken back and not merely never set.
    ASSERT_TRUE(tov_elf_add_dynamic_symbol(&client.info(), h));
  }
  // From here on the type is the only difference between the two entries, so it alone accounts for
  // the different PLT results.
  i->set_elf_type(STT_GNU_IFUNC);
  _tov_elf_hide_symbol(&client.info(), f, true);
  _tov_elf_hide_symbol(&client.info(), i, true);
  EXPECT_FALSE(f->needs_plt_entry());
  // Hiding drops the count to -1, not to the 0 a new entry starts with.
  EXPECT_EQ(f->plt_ref, -1);
  EXPECT_TRUE(i->needs_plt_entry());
  EXPECT_EQ(i->plt_ref, 3);
  for (elf_link_hash_entry *h : {f, i}) {
    EXPECT_TRUE(h->made_local());
    EXPECT_EQ(h->dynsym_index, -1);
    EXPECT_EQ(h->dynstr_offset, 0u);
  }
}

TEST_F(ElfTable, HiddenUndefinedSymbolStillGetsADynamicIndex) {
  elf_link_hash_entry *d = make("d"), *u = make("u");
  d->root.type = TOV_LINK_SYM_DEFINED;
  u->root.type = TOV_LINK_SYM_UNDEFINED;
  d->set_visibility(STV_HIDDEN);
  u->set_visibility(STV_HIDDEN);
  // The call succeeds for the defined hidden symbol too, but makes it local instead of giving it
  // an index. Success therefore does not imply that dynsym_index is set.
  ASSERT_TRUE(tov_elf_add_dynamic_symbol(&client.info(), d));
  ASSERT_TRUE(tov_elf_add_dynamic_symbol(&client.info(), u));
  EXPECT_TRUE(d->made_local());
  EXPECT_EQ(d->dynsym_index, -1);
  // Index 1 and a count of 2 show that the hidden definition before it used up no slot.
  EXPECT_EQ(u->dynsym_index, 1);
  EXPECT_EQ(client.table()->dynsym_count, 2u);
}

TEST_F(ElfTable, VersionedNameAddsOnlyTheBareNameToDynstr) {
  elf_link_hash_entry *h = make("f@@V2");
  h->root.type = TOV_LINK_SYM_DEFINED;
  ASSERT_TRUE(tov_elf_add_dynamic_symbol(&client.info(), h));
  // At this stage dynstr_offset selects an element of the string table's entries; it is not a byte
  // offset into finished string data.
  EXPECT_STREQ(client.table()->dynamic_strings->entries[h->dynstr_offset]->head.string, "f");
}

TEST_F(ElfTable, TransferMergesCountersAndFlags) {
  elf_link_hash_entry *t = make("t"), *i = make("i");
  asection a{}, b{};
  // The counters are locals linked straight into the entries' lists: the target holds 1 relocation
  // for section a, the source 2 for a (both pc-relative) and 5 for b (one pc-relative).
  elf_dynamic_reloc_counter ta{nullptr, &a, 1, 0};
  elf_dynamic_reloc_counter ia2{nullptr, &b, 5, 1};
  elf_dynamic_reloc_counter ia1{&ia2, &a, 2, 2};
  t->dynamic_relocs = &ta;
  i->dynamic_relocs = &ia1;
  i->root.type = TOV_LINK_SYM_ALIAS;
  i->root.target = &t->root;
  i->set_ref_from_object();
  i->set_address_compared();
  i->set_ref_from_shared();
  i->got_ref = 4;
  t->got_ref = -1;
  // The entry takes its index while it is an undefined symbol and becomes an alias again before
  // the transfer. The type at the time of the transfer matters: a weak definition as source keeps
  // its counts and index, as the next test checks.
  i->root.type = TOV_LINK_SYM_UNDEFINED;
  ASSERT_TRUE(tov_elf_add_dynamic_symbol(&client.info(), i));
  i->root.type = TOV_LINK_SYM_ALIAS;
  t->set_version_state(ELF_VERSION_HIDDEN);
  _tov_elf_transfer_indirect_symbol_info(&client.info(), t, i);
  // Two nodes of one section become one with the counts summed.
  ASSERT_NE(t->dynamic_relocs, nullptr);
  unsigned nodes = 0;
  for (elf_dynamic_reloc_counter *p = t->dynamic_relocs; p; p = p->next) {
    ++nodes;
    if (p->section == &a) {
      // 1 + 2 relocations, of which 0 + 2 are pc-relative. Section b had no counter on the target,
      // so its node joins the list unchanged, making two nodes.
      EXPECT_EQ(p->count, 3u);
      EXPECT_EQ(p->pc_count, 2u);
    }
  }
  EXPECT_EQ(nodes, 2u);
  EXPECT_EQ(i->dynamic_relocs, nullptr);
  EXPECT_TRUE(t->ref_from_object());
  EXPECT_TRUE(t->address_compared());
  // A target with a hidden version keeps its own shared-reference flag.
  EXPECT_FALSE(t->ref_from_shared());
  // A negative target count is taken as zero before adding: -1 and 4 give 4, not 3. The source
  // goes back to 0, the starting count.
  EXPECT_EQ(t->got_ref, 4);
  EXPECT_EQ(i->got_ref, 0);
  // The index moves and is not shared: the target takes over 1 and the source returns to -1, so
  // one dynamic symbol does not stand for two entries.
  EXPECT_EQ(t->dynsym_index, 1);
  EXPECT_EQ(i->dynsym_index, -1);
}

TEST_F(ElfTable, TransferFromAWeakAliasMovesNoCountsOrIndex) {
  elf_link_hash_entry *t = make("t"), *w = make("w");
  w->root.type = TOV_LINK_SYM_UNDEFINED;
  ASSERT_TRUE(tov_elf_add_dynamic_symbol(&client.info(), w));
  // The source is a definition of its own here and not an alias, so only reference flags pass to
  // the target; its GOT count and dynamic index still belong to it.
  w->root.type = TOV_LINK_SYM_WEAK_DEFINED;
  w->got_ref = 2;
  w->set_direct_ref();
  _tov_elf_transfer_indirect_symbol_info(&client.info(), t, w);
  EXPECT_TRUE(t->direct_ref());
  EXPECT_EQ(t->got_ref, 0);
  EXPECT_EQ(w->got_ref, 2);
  EXPECT_EQ(t->dynsym_index, -1);
  EXPECT_EQ(w->dynsym_index, 1);
}

// The two binding queries over output kind, visibility, dynamic index and definition.
TEST_F(ElfTable, BindingQueriesTruthTable) {
  // In these rows the two answers are opposites. A default-visibility, dynamic, regularly defined
  // symbol is preemptible for kind 3; symbolic binding, a missing index, or hidden or protected
  // visibility makes it local, and so does kind 0 or 1. Without a regular definition, default
  // visibility leaves it preemptible even for kind 0, while internal visibility still makes it
  // local.
  struct row {
    unsigned kind;
    unsigned vis;
    bool dynamic;
    bool def_regular;
    bool symbolic;
    bool preemptible;
    bool local;
  } rows[] = {
      {3, STV_DEFAULT, true, true, false, true, false},
      {3, STV_DEFAULT, true, true, true, false, true},
      {3, STV_DEFAULT, false, true, false, false, true},
      {3, STV_HIDDEN, true, true, false, false, true},
      {3, STV_PROTECTED, true, true, false, false, true},
      {3, STV_DEFAULT, true, false, false, true, false},
      {0, STV_DEFAULT, true, true, false, false, true},
      {0, STV_DEFAULT, true, false, false, true, false},
      {1, STV_DEFAULT, true, true, false, false, true},
      {1, STV_INTERNAL, true, false, false, false, true},
  };
  int n = 0;
  for (const row &r : rows) {
    client.info().output_kind = r.kind;
    client.info().symbolic_binding = r.symbolic;
    // The rows share one table, so a fresh name is needed to get an entry without the flags and
    // index of the row before.
    std::string name = "q" + std::to_string(n++);
    elf_link_hash_entry *h = make(name.c_str());
    h->root.type = TOV_LINK_SYM_DEFINED;
    h->set_def_in_object(r.def_regular);
    h->set_def_in_shared(!r.def_regular);
    h->set_elf_type(STT_OBJECT);
    // The value 5 only has to differ from -1, which the entry otherwise keeps.
    if (r.dynamic) h->dynsym_index = 5;
    h->set_visibility(r.vis);
    EXPECT_EQ(_tov_elf_symbol_is_preemptible(h, &client.info(), false), r.preemptible) << name;
    EXPECT_EQ(_tov_elf_symbol_resolves_locally(h, &client.info(), false), r.local) << name;
  }
  // A null entry stands for a symbol with no hash entry, such as a local one: it cannot be
  // preempted and resolves locally.
  EXPECT_FALSE(_tov_elf_symbol_is_preemptible(nullptr, &client.info(), false));
  EXPECT_TRUE(_tov_elf_symbol_resolves_locally(nullptr, &client.info(), false));
}

TEST_F(ElfTable, ProtectedFunctionIsPreemptibleWhenAskedDataIsNot) {
  client.info().output_kind = 3;
  elf_link_hash_entry *f = make("pf"), *d = make("pd");
  for (elf_link_hash_entry *h : {f, d}) {
    h->root.type = TOV_LINK_SYM_DEFINED;
    h->set_def_in_object();
    h->dynsym_index = 3;
    h->set_visibility(STV_PROTECTED);
  }
  f->set_elf_type(STT_FUNC);
  d->set_elf_type(STT_OBJECT);
  // The last argument is true here, unlike in the truth table. With it a protected function counts
  // as preemptible, while protected data stays bound to its own definition.
  EXPECT_TRUE(_tov_elf_symbol_is_preemptible(f, &client.info(), true));
  EXPECT_FALSE(_tov_elf_symbol_is_preemptible(d, &client.info(), true));
}

TEST_F(ElfTable, VisibilityKeepsTheMostConstraining) {
  elf_link_hash_entry *h = make("v");
  struct row {
    unsigned before, incoming, after;
  } rows[] = {{STV_DEFAULT, STV_HIDDEN, STV_HIDDEN},
              {STV_HIDDEN, STV_PROTECTED, STV_HIDDEN},
              {STV_INTERNAL, STV_DEFAULT, STV_INTERNAL},
              {STV_PROTECTED, STV_INTERNAL, STV_INTERNAL},
              {STV_DEFAULT, STV_PROTECTED, STV_PROTECTED}};
  // Among non-default values the lower number constrains more: internal 1, hidden 2, protected 3.
  // Default is 0 but is the weakest, so a plain minimum would be wrong: hidden with protected
  // stays 2, yet default with protected becomes 3.
  for (const row &r : rows) {
    h->set_visibility(r.before);
    elf_merge_symbol_visibility(nullptr, h, r.incoming, nullptr, true, false);
    EXPECT_EQ(h->visibility(), r.after);
  }
  // A shared library's protected definition marks writable data only.
  asection ro{}, rw{};
  ro.flags = TOV_SF_READ_ONLY;
  // The read-only section is tried first, while the flag is still clear, since the writable one
  // sets it.
  h->set_protected_in_shared(false);
  elf_merge_symbol_visibility(nullptr, h, STV_PROTECTED, &ro, true, true);
  EXPECT_FALSE(h->protected_in_shared());
  elf_merge_symbol_visibility(nullptr, h, STV_PROTECTED, &rw, true, true);
  EXPECT_TRUE(h->protected_in_shared());
}

TEST_F(ElfTable, SectionFlagConditions) {
  // The leading 1 negates a condition. Linked through the last field, the two ask for SHF_ALLOC
  // (0x2) set and SHF_WRITE (0x1) clear, so 0x2 matches and 0x3 does not.
  section_flag_condition write{1, "SHF_WRITE", false, nullptr};
  section_flag_condition alloc{0, "SHF_ALLOC", false, &write};
  section_flag_conditions c{0, 0, &alloc, false};
  asection s{};
  elf_section_info si{};
  s.backend_data = &si;
  s.owner = client.info().output_file;
  si.header.sh_flags = 0x2;
  EXPECT_TRUE(_tov_elf_section_flags_from_names(&client.info(), &c, &s));
  // The same condition list serves both calls, so whatever the first call leaves in it must still
  // give the right answer for other section flags.
  si.header.sh_flags = 0x3;
  EXPECT_FALSE(_tov_elf_section_flags_from_names(&client.info(), &c, &s));
  section_flag_condition bad{0, "SHF_NOPE", false, nullptr};
  section_flag_conditions d{0, 0, &bad, false};
  EXPECT_FALSE(_tov_elf_section_flags_from_names(&client.info(), &d, &s));
  // An unknown name must fail again when the same conditions are reused for a further section, not
  // only when it is first met.
  EXPECT_FALSE(_tov_elf_section_flags_from_names(&client.info(), &d, &s));
  EXPECT_TRUE(client.has_message("unrecognized INPUT_SECTION_FLAG SHF_NOPE"));
}

TEST_F(ElfTable, CopySymbolPlacementAndItsOverflow) {
  asection data{}, dynbss{};
  data.align_log2 = 4;
  elf_link_hash_entry *h = make("c");
  h->root.type = TOV_LINK_SYM_DEFINED;
  h->root.def_section = &data;
  h->root.def_value = 0x1004;
  h->size = 4;
  dynbss.size = 1;
  ASSERT_TRUE(_tov_elf_place_copy_symbol(&client.info(), h, &dynbss));
  // The section allows 16-byte alignment, but address 0x1004 is only a multiple of 4, so the
  // alignment is 2^2. The size 1 is rounded up to 4, which becomes the symbol's place, and its 4
  // bytes bring the section to 8.
  EXPECT_EQ(dynbss.align_log2, 2u);
  EXPECT_EQ(h->root.def_value, 4u);
  EXPECT_EQ(dynbss.size, 8u);
  // A round past the top of the address space fails instead of wrapping.
  elf_link_hash_entry *o = make("o");
  o->root.type = TOV_LINK_SYM_DEFINED;
  o->root.def_section = &data;
  o->root.def_value = 0x1000;
  // Three bytes below the wrap point: rounding this up to the alignment of 0x1000 would pass the
  // top and come out as 0.
  dynbss.size = ~tov_vma{0} - 2;
  EXPECT_FALSE(_tov_elf_place_copy_symbol(&client.info(), o, &dynbss));
}

TEST_F(ElfTable, CacheBudgetKeepsARunningTotal) {
  tov_link_info &info = client.info();
  info.keep_memory = true;
  info.max_cache_size = 1000;
  info.cache_size = 100;
  info.input_pool_bytes = 500;
  // 100 + 500 is under the limit of 1000. The later 100 + 900 equals it and already fails, so the
  // total must stay strictly below. The pool bytes are not added into cache_size, which stays 100.
  EXPECT_TRUE(_tov_elf_link_dynamic_check(&info));
  EXPECT_EQ(info.cache_size, 100u);
  info.input_pool_bytes = 900;
  EXPECT_FALSE(_tov_elf_link_dynamic_check(&info));
  EXPECT_FALSE(info.keep_memory);
  info.input_pool_bytes = 0;
  EXPECT_FALSE(_tov_elf_link_dynamic_check(&info));  // off for good
  EXPECT_EQ(info.cache_size, 100u);
}

TEST_F(ElfTable, VersionScriptHidesLocalPatterns) {
  // "keep" matches both patterns; the literal global one must win over the local wildcard.
  tov_version_pattern global{nullptr, "keep", TOV_VERSION_LITERAL};
  tov_version_pattern local{nullptr, "*", 0};
  tov_version_tree v1{
      nullptr, "V1", 1, &global, &local, nullptr, 0, false, tov_version_match_wildcard};
  client.info().version_script = &v1;
  client.info().output_kind = 3;
  elf_link_hash_entry *keep = make("keep"), *drop = make("drop"), *ver = make("drop@V1");
  for (elf_link_hash_entry *h : {keep, drop, ver}) {
    h->root.type = TOV_LINK_SYM_DEFINED;
    h->set_def_in_object();
    // Dynamic indexes are given before the script is applied, so hiding has something to withdraw
    // from "drop" and "keep" can be seen to retain its own.
    ASSERT_TRUE(tov_elf_add_dynamic_symbol(&client.info(), h));
  }
  EXPECT_FALSE(_tov_elf_apply_version_script_hiding(&client.info(), keep));
  EXPECT_EQ(keep->version_info, &v1);
  EXPECT_NE(keep->dynsym_index, -1);
  EXPECT_TRUE(_tov_elf_apply_version_script_hiding(&client.info(), drop));
  EXPECT_TRUE(drop->made_local());
  EXPECT_EQ(drop->dynsym_index, -1);
  // "drop@V1" names node V1, whose local pattern takes the bare name.
  EXPECT_TRUE(_tov_elf_apply_version_script_hiding(&client.info(), ver));
  EXPECT_TRUE(v1.used);
  // A shared library's symbol is left alone.
  elf_link_hash_entry *lib = make("lib");
  lib->root.type = TOV_LINK_SYM_DEFINED;
  lib->set_def_in_shared();
  // True does not by itself mean "hidden": this entry gets true as well, yet is not made local.
  // Callers that need to know must look at made_local.
  EXPECT_TRUE(_tov_elf_apply_version_script_hiding(&client.info(), lib));
  EXPECT_FALSE(lib->made_local());
  // The version tree and its patterns are locals of this test, while the client lives on until the
  // fixture is destroyed, so the pointer is dropped first.
  client.info().version_script = nullptr;
}

TEST_F(ElfTable, SortOrdersAndSectionSymbolIndex) {
  elf_dynamic_reloc_sort_record r[3] = {};
  r[0] = {~uint64_t{0}, 0, {0x10, 0x201, 0}};
  r[1] = {~uint64_t{0}, 1, {0x20, 0x17, 0}};
  r[2] = {~uint64_t{0}, 0, {0x08, 0x201, 0}};
  // Class is compared before offset: the class 1 record comes first despite the highest offset,
  // 0x20. The other two agree in class and info, so their offsets order them, 0x08 before 0x10.
  qsort(r, 3, sizeof r[0], elf_compare_relocs_relative_first);
  EXPECT_EQ(r[0].reloc_class, 1);
  EXPECT_EQ(r[1].rela.r_offset, 0x08u);
  EXPECT_EQ(r[2].rela.r_offset, 0x10u);
  Elf_Internal_Sym syms[4] = {};
  syms[1].st_shndx = 3;
  syms[2].st_shndx = 3;
  syms[3].st_shndx = 3;
  syms[3].st_name = 9;
  elf_section_symbol_index *index = elf_sort_section_symbols(4, syms);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->heads[0].count, 1u);
  // The three symbols of section 3 are grouped under one head and keep their table order, so the
  // one named 9 is last. Symbol 0, whose section index is 0, is not among them.
  EXPECT_EQ(index->heads[1].count, 3u);
  EXPECT_EQ(index->heads[1].section_index, 3u);
  EXPECT_EQ(index->heads[1].symbols[2].st_name, 9u);
  // The caller owns the index and releases it with free.
  free(index);
  unsigned char le[4] = {1, 2, 3, 4};
  // This reader takes the first byte as the least significant, the swapped one takes it as the
  // most significant. The expected values suit a little-endian host.
  EXPECT_EQ(elf_get_u32_native(le), 0x04030201u);
  EXPECT_EQ(elf_get_u32_swapped(le), 0x01020304u);
}

}  // namespace
