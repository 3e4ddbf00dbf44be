// The ARM link table of each variant, its entries and stub entries, the link options,
// the BLX decision, the link's part of the file header, and the list of ARM slots that
// are still unbuilt.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/tov/arm/arm_link_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/elf/elf-attrs.h"
#include "tov/hash.h"

namespace {

using armtest::LinkOutput;

// Checks the ARM back end's link support through its public calls and by reading its tables
// directly. One test walks every vector below and compares its function slots with the lists of
// unbuilt ones. The others mostly make a LinkOutput, act on its output and link info, and read the
// result from the ARM table, the output's own ARM data or the file header. Order matters in
// places: options are stored before BLX use is settled, and the long PLT flag is process-wide, so
// it has to be cleared again for later tests.
const tov_target *const kVectors[] = {
    &elf32_littlearm_target,         &elf32_bigarm_target,          &elf32_littlearm_nacl_target,
    &elf32_bigarm_nacl_target,       &elf32_littlearm_fdpic_target, &elf32_bigarm_fdpic_target,
    &elf32_littlearm_vxworks_target, &elf32_bigarm_vxworks_target,
};

// ---------------------------------------------------------------------------------------
// Slots still unbuilt

// The ARM slots that still answer "invalid operation". Work that builds one removes it
// from here.
const std::set<std::string> kUnbuiltVectorSlots = {};
// Names are matched against the stringised field names in the test below, so an entry has to be
// spelled exactly like the slot. The test narrows some entries to a single back end.
const std::set<std::string> kUnbuiltLinkHooks = {
    "emit_relocs",  // VxWorks only
};

template <class Slot>
bool unbuilt(Slot slot) {
  // Slot is deduced from the field, so each slot is compared with the placeholder instantiated for
  // its own signature, and no cast is needed.
  return slot == _tov_unavailable_slot<Slot>;
}

// Expands to a name and flag pair. Stringising the same token that selects the field keeps the two
// from drifting apart. It relies on a local called t being in scope, as LINK_HOOK relies on l.
#define VECTOR_SLOT(name) \
  { #name, unbuilt(t.name) }
#define LINK_HOOK(name) \
  { #name, unbuilt(l.name) }

// The comparison runs both ways: a placeholder missing from the lists fails, and so does a listed
// slot that has since been built. That is why building a slot and removing its name belong in one
// change.
TEST(ArmUnbuiltSlots, AreExactlyTheListedOnes) {
  for (const tov_target *target : kVectors) {
    SCOPED_TRACE(target->name);
    const tov_target &t = *target;
    const std::pair<const char *, bool> vector_slots[] = {
        VECTOR_SLOT(copy_file_private),      VECTOR_SLOT(merge_file_private),
        VECTOR_SLOT(set_file_private_flags), VECTOR_SLOT(print_file_private),
        VECTOR_SLOT(new_link_table),         VECTOR_SLOT(link_enter_symbols),
        VECTOR_SLOT(link_copy_symbol_kind),  VECTOR_SLOT(link_write_output),
        VECTOR_SLOT(link_merge_mergeable),   VECTOR_SLOT(link_section_bound_symbol),
        VECTOR_SLOT(make_synthetic_symbols), VECTOR_SLOT(howto_by_code),
        VECTOR_SLOT(howto_by_name),
    };
    for (const auto &[name, is_unbuilt] : vector_slots)
      EXPECT_EQ(is_unbuilt, kUnbuiltVectorSlots.count(name) == 1) << name;

    // The typed pointer serves twice: it leads to the link hooks, and its address tells below
    // which variant's back end is being checked.
    const auto *backend = static_cast<const elf_backend_data *>(t.backend_record);
    const elf_backend_link_hooks &l = *backend->link;
    const std::pair<const char *, bool> link_hooks[] = {
        LINK_HOOK(add_symbol),
        LINK_HOOK(create_dynamic_sections),
        LINK_HOOK(skip_section_dynamic_symbol),
        LINK_HOOK(check_relocs),
        LINK_HOOK(settle_dynamic_symbol),
        LINK_HOOK(first_sizing_pass),
        LINK_HOOK(second_sizing_pass),
        LINK_HOOK(choose_symbol_base_sections),
        LINK_HOOK(complete_dynamic_symbol),
        LINK_HOOK(complete_dynamic_sections),
        LINK_HOOK(before_writing_object),
        LINK_HOOK(gc_reloc_target_section),
        LINK_HOOK(gc_second_mark_pass),
        LINK_HOOK(emit_extra_local_symbols),
        LINK_HOOK(import_library_symbol_filter),
        LINK_HOOK(transfer_indirect_symbol_info),
        LINK_HOOK(emit_relocs),
        LINK_HOOK(update_relocs),
        LINK_HOOK(dynamic_reloc_sort_class),
        LINK_HOOK(write_section),
    };
    // EXPECT rather than ASSERT lets one run report every slot that disagrees, for every vector.
    for (const auto &[name, is_unbuilt] : link_hooks) {
      bool listed = kUnbuiltLinkHooks.count(name) == 1;
      std::string slot = name;
      if (slot == "skip_section_dynamic_symbol")
        listed = listed && backend == &elf32_arm_fdpic_backend;
      // A listed hook counts as unbuilt for the VxWorks back end alone. For
      // elf32_littlearm_target, listed starts true for "emit_relocs" and turns false here, so a
      // placeholder in that slot would fail the test.
      if (slot == "emit_relocs") listed = listed && backend == &elf32_arm_vxworks_backend;
      EXPECT_EQ(is_unbuilt, listed) << name;
    }

    // The two hooks whose failure value is not the generic one answer "invalid
    // operation" by being called.
    if (kUnbuiltLinkHooks.count("relocate_section")) {
      tov_set_error(TOV_ERR_NONE);
      EXPECT_EQ(l.relocate_section(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr),
                0);
      EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
    }
    if (kUnbuiltLinkHooks.count("extra_reloc_count")) {
      tov_set_error(TOV_ERR_NONE);
      EXPECT_EQ(l.extra_reloc_count(nullptr), 0u);
      EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
    }
  }
}

#undef VECTOR_SLOT
#undef LINK_HOOK

// ---------------------------------------------------------------------------------------
// The link table

TEST(ArmLinkTable, EachVariantMakesItsTable) {
  // The values a new table must hold before any option is applied; fields that are the same for
  // all variants are checked as constants in the loop.
  struct Row {
    const tov_target *vector;
    uint64_t plt_header_size, plt_entry_size;
    bool use_rel;
    int32_t fdpic;
    uint32_t target_os;
  };
  // NaCl differs in its PLT sizes (64 and 16 against 20 and 12), FDPIC in its flag alone, and
  // VxWorks in using RELA relocations, hence use_rel false. Only NaCl and VxWorks have a nonzero
  // target_os.
  const Row rows[] = {
      {&elf32_littlearm_target, 20, 12, true, 0, 0},
      {&elf32_bigarm_target, 20, 12, true, 0, 0},
      {&elf32_littlearm_nacl_target, 64, 16, true, 0, 3},
      {&elf32_littlearm_fdpic_target, 20, 12, true, 1, 0},
      {&elf32_bigarm_fdpic_target, 20, 12, true, 1, 0},
      {&elf32_littlearm_vxworks_target, 20, 12, false, 0, 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.vector->name);
    LinkOutput link(r.vector);
    elf32_arm_link_table *t = link.table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->elf.root.kind, TOV_LINK_TABLE_ELF);
    // This id is what marks an ELF link table as ARM's; elf32_arm_table_of gives null once it is
    // changed, as OtherTablesAreNotArmTables shows.
    EXPECT_EQ(t->elf.target_id, ARM_ELF_DATA);
    EXPECT_EQ(t->elf.target_os, r.target_os);
    EXPECT_EQ(t->elf.root.free_table, &elf32_arm_release_link_table);
    // The generic hash code knows entries only by this size. If it were smaller than the ARM
    // entry, the ARM fields behind the generic part would lie outside the entry.
    EXPECT_EQ(t->elf.root.root.entry_size, sizeof(elf32_arm_link_entry));
    // The output and the table point at each other, so either one leads to the other.
    EXPECT_EQ(link.output->link.table, &t->elf.root);
    EXPECT_EQ(t->output, link.output);
    EXPECT_EQ(t->plt_header_size, r.plt_header_size);
    EXPECT_EQ(t->plt_entry_size, r.plt_entry_size);
    EXPECT_EQ(t->use_rel, r.use_rel);
    EXPECT_EQ(t->fdpic, r.fdpic);
    // The TARGET2 default stands until options are stored, and it also remains after a refused
    // TARGET2 text.
    EXPECT_EQ(t->target2_reloc, R_ARM_REL32);
    EXPECT_EQ(t->vfp11_fix, VFP11_FIX_NONE);
    EXPECT_EQ(t->use_blx, 0);
    EXPECT_EQ(t->byteswap_code, 0);
    EXPECT_EQ(t->glue_owner, nullptr);
    EXPECT_EQ(t->stub_hash.entry_size, sizeof(elf32_arm_stub_entry));
  }
}

// The request affects tables when they are made, not when they are read: the table made before it
// keeps 12, while the one made after it gets 16. NaCl entries are 16 either way.
TEST(ArmLinkTable, LongPltEntriesForTablesMadeAfterTheRequest) {
  LinkOutput before;
  tov_elf32_arm_select_long_plt();
  LinkOutput plain;
  LinkOutput nacl(&elf32_littlearm_nacl_target);
  // Cleared before the first ASSERT, because a failing ASSERT returns from the test and would
  // otherwise leave the flag set for the tests that follow.
  elf32_arm_long_plt_flag = 0;  // process-wide: later tests start without it
  ASSERT_NE(before.table(), nullptr);
  ASSERT_NE(plain.table(), nullptr);
  ASSERT_NE(nacl.table(), nullptr);
  EXPECT_EQ(before.table()->plt_entry_size, 12u);
  EXPECT_EQ(plain.table()->plt_entry_size, 16u);
  EXPECT_EQ(nacl.table()->plt_entry_size, 16u);
}

TEST(ArmLinkTable, EntriesStartWithTheArmInitialValues) {
  LinkOutput link;
  ASSERT_NE(link.table(), nullptr);
  // The table is new, so this lookup has to create the entry, and what is read below is what the
  // entry constructor left there.
  auto *e = elf32_arm_entry(
      elf_entry(tov_link_hash_lookup(link.info.link_table, "f", true, true, false)));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->elf.root.root.string, "f");
  EXPECT_EQ(e->elf.dynsym_index, -1);
  EXPECT_EQ(e->elf.got_ref, 0);  // ARM counts references
  EXPECT_EQ(e->plt_refs.thumb_refs, 0);
  EXPECT_EQ(e->plt_refs.maybe_thumb_refs, 0);
  EXPECT_EQ(e->plt_refs.noncall_refs, 0u);
  // Unset offsets are all ones here and -1 in the function descriptor fields, not 0, so that an
  // offset of 0 stays distinct from one not yet assigned.
  EXPECT_EQ(e->plt_refs.got_offset, ~uint64_t{0});
  EXPECT_EQ(e->tls_kinds, GOT_UNKNOWN);
  EXPECT_FALSE(e->in_iplt);
  EXPECT_EQ(e->tls_desc_got_offset, ~uint64_t{0});
  EXPECT_EQ(e->arm_glue_symbol, nullptr);
  EXPECT_EQ(e->last_stub, nullptr);
  EXPECT_EQ(e->fdpic_refs.funcdesc_refs, 0u);
  EXPECT_EQ(e->funcdesc_offset, -1);
  EXPECT_EQ(e->got_funcdesc_offset, -1);

  // Stub entries live in a second hash table inside the ARM table. The cast from the generic entry
  // is valid only while root stays the first member of elf32_arm_stub_entry.
  auto *s = reinterpret_cast<elf32_arm_stub_entry *>(
      tov_hash_lookup(&link.table()->stub_hash, "00000001_f+0_1", true, true));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->root.string, "00000001_f+0_1");
  EXPECT_EQ(s->offset, ~uint64_t{0});
  // A count of -1 means that no template has been chosen yet, which differs from a template of
  // zero words.
  EXPECT_EQ(s->template_words, -1);
  EXPECT_EQ(s->stub_type, ARM_STUB_NONE);
  EXPECT_EQ(s->section, nullptr);
  EXPECT_EQ(s->symbol, nullptr);
  EXPECT_EQ(s->symbol_name, nullptr);
}

TEST(ArmLinkTable, ReleasedWithTheOutput) {
  LinkOutput link;
  ASSERT_NE(link.table(), nullptr);
  // A stub entry and a group array are put in place first, so that the release meets a table with
  // contents and not just a fresh one.
  ASSERT_NE(tov_hash_lookup(&link.table()->stub_hash, "s", true, true), nullptr);
  link.table()->stub_groups =
      static_cast<elf32_arm_stub_group *>(calloc(4, sizeof(elf32_arm_stub_group)));
  elf32_arm_release_link_table(link.output);
  EXPECT_EQ(link.output->link.table, nullptr);
  EXPECT_FALSE(link.output->output_of_link);
  // The release is given the output and clears the output's pointer, but the link info still holds
  // the old address. It has to be cleared by hand before elf32_arm_table_of looks at it, or the
  // lookup would read freed memory.
  link.info.link_table = nullptr;
  EXPECT_EQ(elf32_arm_table_of(&link.info), nullptr);
}

TEST(ArmLinkTable, OtherTablesAreNotArmTables) {
  LinkOutput link;
  tov_link_info none{};
  EXPECT_EQ(elf32_arm_table_of(&none), nullptr);
  EXPECT_EQ(elf32_arm_table_of(nullptr), nullptr);
  // An ELF table of another back end.
  elf32_arm_link_table *table = link.table();
  ASSERT_NE(table, nullptr);
  // Everything else in the table is still ARM's, so the id alone is enough to have it refused.
  table->elf.target_id = 0;
  EXPECT_EQ(elf32_arm_table_of(&link.info), nullptr);
  // Restored before the fixture is destroyed, so that its cleanup meets the table as it was made.
  table->elf.target_id = ARM_ELF_DATA;
}

// ---------------------------------------------------------------------------------------
// Options

class ArmLinkOptions : public tovtest::MessageTest {};

TEST_F(ArmLinkOptions, StoredInTheTableAndTheOutputsData) {
  LinkOutput link;
  // Value initialisation zeroes every option, so a test needs to set only those it is about.
  elf32_arm_link_options o{};
  o.target1_is_rel = 1;
  o.target2_type = "abs";
  o.fix_v4bx = 2;
  o.vfp11_fix = VFP11_FIX_SCALAR;
  o.stm32l4xx_fix = 1;
  o.no_enum_size_warning = 1;
  o.no_wchar_size_warning = 1;
  o.pic_veneer = 1;
  // A negative value has to come through unchanged; turning it into 0 or 1 would lose the third
  // state.
  o.fix_cortex_a8 = -1;
  o.fix_arm1176 = 1;
  o.cmse_implib = 1;
  // Any valid handle will do here, as only the pointer is compared afterwards.
  o.in_implib = link.output;
  ASSERT_TRUE(tov_elf32_arm_set_link_options(link.output, &link.info, &o));
  elf32_arm_link_table *t = link.table();
  EXPECT_EQ(t->target1_is_rel, 1);
  EXPECT_EQ(t->target2_reloc, R_ARM_ABS32);
  EXPECT_EQ(t->fix_v4bx, 2);
  EXPECT_EQ(t->vfp11_fix, VFP11_FIX_SCALAR);
  EXPECT_EQ(t->stm32l4xx_fix, 1);
  EXPECT_EQ(t->pic_veneer, 1);
  EXPECT_EQ(t->fix_cortex_a8, -1);
  EXPECT_EQ(t->fix_arm1176, 1);
  EXPECT_EQ(t->cmse_implib, 1);
  EXPECT_EQ(t->in_implib, link.output);
  // The two warning switches go to the output's ARM data and not to the link table, which is why
  // they can be set without an ARM table.
  EXPECT_EQ(elf32_arm_data_of(link.output)->quiet_enum_size, 1);
  EXPECT_EQ(elf32_arm_data_of(link.output)->quiet_wchar_size, 1);
  EXPECT_TRUE(tovtest::messages.empty());

  // BE8 is not part of the options structure; it has its own call, which takes only the link info.
  tov_elf32_arm_set_be8(&link.info, 1);
  EXPECT_EQ(t->byteswap_code, 1);
}

TEST_F(ArmLinkOptions, Target2Texts) {
  struct Row {
    const tov_target *vector;
    const char *text;
    bool ok;
    unsigned type;
  };
  // Texts are matched exactly, case included. A null text keeps the default, and a bad one is
  // refused with the default still in place. For FDPIC the text is not even checked, so "bogus"
  // succeeds.
  const Row rows[] = {
      {&elf32_littlearm_target, "rel", true, R_ARM_REL32},
      {&elf32_littlearm_target, "abs", true, R_ARM_ABS32},
      {&elf32_littlearm_target, "got-rel", true, R_ARM_GOT_PREL},
      {&elf32_littlearm_target, nullptr, true, R_ARM_REL32},  // not given
      {&elf32_littlearm_target, "bogus", false, R_ARM_REL32},
      {&elf32_littlearm_target, "REL", false, R_ARM_REL32},
      // FDPIC reaches TARGET2 data through the GOT whatever the text says.
      {&elf32_littlearm_fdpic_target, "abs", true, R_ARM_GOT32},
      {&elf32_littlearm_fdpic_target, "bogus", true, R_ARM_GOT32},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text ? r.text : "(none)");
    // The message list is shared by all rows, so what one row reported must be gone before the
    // next one counts.
    tovtest::messages.clear();
    LinkOutput link(r.vector);
    elf32_arm_link_options o{};
    o.target2_type = r.text;
    // Acts as a probe: it ends up as 1 only if the call went on to store options, which shows that
    // the text is checked before anything is written.
    o.target1_is_rel = 1;
    // Cleared so that the error read after a refusal must come from this call.
    tov_set_error(TOV_ERR_NONE);
    EXPECT_EQ(tov_elf32_arm_set_link_options(link.output, &link.info, &o), r.ok);
    EXPECT_EQ(link.table()->target2_reloc, r.type);
    if (r.ok) {
      EXPECT_TRUE(tovtest::messages.empty());
      EXPECT_EQ(link.table()->target1_is_rel, 1);
    } else {
      ASSERT_EQ(tovtest::messages.size(), 1u);
      // Builds the text from r.text, so a row with a null text must expect success; appending null
      // to a string is undefined.
      EXPECT_EQ(tovtest::messages[0],
                std::string("invalid TARGET2 relocation type '") + r.text + "'");
      EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
      EXPECT_EQ(link.table()->target1_is_rel, 0);  // a refused call stores nothing
    }
  }
}

// The options are all zero, so the 1 found in the table comes from the variant and not from the
// caller.
TEST_F(ArmLinkOptions, FdpicLinksUsePicVeneers) {
  LinkOutput link(&elf32_littlearm_fdpic_target);
  elf32_arm_link_options o{};
  ASSERT_TRUE(tov_elf32_arm_set_link_options(link.output, &link.info, &o));
  EXPECT_EQ(link.table()->pic_veneer, 1);
}

TEST_F(ArmLinkOptions, BlxRequestedStaysWhateverTheArchitectureSays) {
  struct Row {
    int option;
    unsigned cpu_arch;
    int fix_arm1176;
    int use_blx;
  };
  // The result is the option or the architecture rule, whichever says yes. Without the ARM1176 fix
  // the rule accepts 3 but not 2. With it, 8 and 10 pass while 9 does not, so it is no plain
  // threshold: {0, 9, 1, 0} gives 0, but {1, 9, 1, 1} keeps the requested 1.
  const Row rows[] = {
      {0, 2, 0, 0},                 // v4T has no BLX
      {0, 3, 0, 1},                 // v5T has
      {1, 2, 0, 1},                 // asked for: kept
      {1, 1, 0, 1},  {0, 9, 1, 0},  // the ARM1176 rule: v6K no
      {0, 8, 1, 1},                 // v6T2 yes
      {0, 10, 1, 1}, {1, 9, 1, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.option << " " << r.cpu_arch << " " << r.fix_arm1176);
    LinkOutput link;
    // The decision reads the architecture from the output's attributes, so the tag has to be there
    // before BLX use is settled.
    ASSERT_NE(
        tov_elf_add_attribute_int(link.output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch, r.cpu_arch),
        nullptr);
    elf32_arm_link_options o{};
    o.use_blx = r.option;
    o.fix_arm1176 = r.fix_arm1176;
    ASSERT_TRUE(tov_elf32_arm_set_link_options(link.output, &link.info, &o));
    // Has to follow the option call, since it starts from the use_blx and fix_arm1176 values
    // stored in the table.
    elf32_arm_settle_use_blx(&link.info);
    EXPECT_EQ(link.table()->use_blx, r.use_blx);
    // Settling again changes nothing.
    elf32_arm_settle_use_blx(&link.info);
    EXPECT_EQ(link.table()->use_blx, r.use_blx);
  }
}

TEST_F(ArmLinkOptions, WithoutAnArmTableOnlyTheOutputsSwitchesAreSet) {
  LinkOutput link;
  // This link info has no table although its output does. The calls look for the table through the
  // info, so the ARM table of the same output stays untouched, as the last check confirms.
  tov_link_info generic{};
  generic.output_file = link.output;
  elf32_arm_link_options o{};
  o.no_wchar_size_warning = 1;
  EXPECT_TRUE(tov_elf32_arm_set_link_options(link.output, &generic, &o));
  EXPECT_EQ(elf32_arm_data_of(link.output)->quiet_wchar_size, 1);
  tov_elf32_arm_set_be8(&generic, 1);  // nothing to set
  elf32_arm_settle_use_blx(&generic);
  EXPECT_EQ(link.table()->byteswap_code, 0);
}

// ---------------------------------------------------------------------------------------
// The file header of a link's output

TEST(ArmLinkHeader, Be8AndFdpicComeFromTheTable) {
  // In the header BE8 is a flag bit, whereas FDPIC is recorded in the OSABI byte and leaves the
  // flags alone.
  LinkOutput be8(&elf32_bigarm_target, TOV_FILE_EXECUTABLE);
  // Presets EABI version 5. The call adds its bits to that: 0x05000000 with 0x00800000 for BE8 and
  // 0x00000200 for soft float gives 0x05800200.
  be8.flags() = 0x05000000;
  tov_elf32_arm_set_be8(&be8.info, 1);
  ASSERT_TRUE(elf32_arm_set_file_header(be8.output, &be8.info));
  EXPECT_EQ(be8.flags(), 0x05800200u);  // BE8, and soft float without Tag_ABI_VFP_args

  LinkOutput fdpic(&elf32_littlearm_fdpic_target, TOV_FILE_EXECUTABLE);
  fdpic.flags() = 0x05000000;
  ASSERT_TRUE(elf32_arm_set_file_header(fdpic.output, &fdpic.info));
  EXPECT_EQ(elf_file_data_of(fdpic.output)->header.e_ident[EI_OSABI], ELFOSABI_ARM_FDPIC);
  EXPECT_EQ(fdpic.flags(), 0x05000200u);
}

}  // namespace
