// The eight ARM vectors, their back-end records and class layout, and the ARM per-file
// and per-section data.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tests/tov/arm/arm_fixture.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-link-tov.h"

namespace {

using armtest::arm_data;
using armtest::arm_file;

// Checks the ARM target vectors against tables of expected values, then the per-file and
// per-section data behind them, and finally how targets are registered and looked up. A row joins
// a vector to its opposite-endian twin, its back-end record and the generic vector of the same
// byte order, so slots that ARM does not replace can be compared with the generic ones. The data
// tests build files through the vectors' own initialisers and check that ARM data is told apart
// from other ELF data. The registry test relies on process-wide tables and restores the default
// target it changes.
struct VectorRow {
  const tov_target *vector;
  const char *name;
  tov_byte_order order;
  uint8_t priority;
  const tov_target *twin;
  const elf_backend_data *backend;
  const tov_target *generic;  // the generic vector of the same byte order
};

// The order of the rows matters: the linking test uses a row's position to pick its expected table
// maker. Little- and big-endian vectors alternate within each family, and the FDPIC pair alone has
// priority 128.
const VectorRow kVectors[] = {
    {&elf32_littlearm_target, "elf32-littlearm", TOV_ORDER_LITTLE_ENDIAN, 1, &elf32_bigarm_target,
     &elf32_arm_backend, &elf32_little_target},
    {&elf32_bigarm_target, "elf32-bigarm", TOV_ORDER_BIG_ENDIAN, 1, &elf32_littlearm_target,
     &elf32_arm_backend, &elf32_big_target},
    {&elf32_littlearm_nacl_target, "elf32-littlearm-nacl", TOV_ORDER_LITTLE_ENDIAN, 1,
     &elf32_bigarm_nacl_target, &elf32_arm_nacl_backend, &elf32_little_target},
    {&elf32_bigarm_nacl_target, "elf32-bigarm-nacl", TOV_ORDER_BIG_ENDIAN, 1,
     &elf32_littlearm_nacl_target, &elf32_arm_nacl_backend, &elf32_big_target},
    {&elf32_littlearm_fdpic_target, "elf32-littlearm-fdpic", TOV_ORDER_LITTLE_ENDIAN, 128,
     &elf32_bigarm_fdpic_target, &elf32_arm_fdpic_backend, &elf32_little_target},
    {&elf32_bigarm_fdpic_target, "elf32-bigarm-fdpic", TOV_ORDER_BIG_ENDIAN, 128,
     &elf32_littlearm_fdpic_target, &elf32_arm_fdpic_backend, &elf32_big_target},
    {&elf32_littlearm_vxworks_target, "elf32-littlearm-vxworks", TOV_ORDER_LITTLE_ENDIAN, 1,
     &elf32_bigarm_vxworks_target, &elf32_arm_vxworks_backend, &elf32_little_target},
    {&elf32_bigarm_vxworks_target, "elf32-bigarm-vxworks", TOV_ORDER_BIG_ENDIAN, 1,
     &elf32_littlearm_vxworks_target, &elf32_arm_vxworks_backend, &elf32_big_target},
};

// Separates the slots ARM fills itself from those it inherits. The former are compared with ARM
// functions by address, the latter with the generic vector's own slots, so a change to the generic
// vector needs no change here.
TEST(ArmVectors, Fields) {
  for (const VectorRow &r : kVectors) {
    SCOPED_TRACE(r.name);
    const tov_target &t = *r.vector;
    EXPECT_STREQ(t.name, r.name);
    EXPECT_EQ(t.flavour, TOV_FLAVOUR_ELF);
    EXPECT_EQ(t.data_endianness, r.order);
    EXPECT_EQ(t.header_endianness, r.order);
    EXPECT_EQ(t.detect_priority, r.priority);
    EXPECT_EQ(t.opposite_endian_target, r.twin);
    // Checking the link from the twin's side as well ensures that the pairing works in both
    // directions.
    EXPECT_EQ(r.twin->opposite_endian_target, r.vector);
    EXPECT_EQ(t.backend_record, r.backend);
    EXPECT_EQ(t.file_flags_mask, 0x00cec1ffu);
    EXPECT_EQ(t.section_flags_mask, 0x03c1a13fu);
    EXPECT_EQ(t.symbol_prefix_char, 0);
    EXPECT_EQ(t.member_name_pad_char, '/');
    EXPECT_EQ(t.member_name_max_length, 15);
    EXPECT_TRUE(t.keep_all_section_symbols);

    // The byte order of the generic vector of the same order.
    unsigned char b[4] = {0x11, 0x22, 0x33, 0x44};
    // These bytes read as 0x44332211 in little-endian order and 0x11223344 in big-endian order, so
    // an accessor of the wrong order cannot pass by chance.
    EXPECT_EQ(t.data_get_u32(b), r.generic->data_get_u32(b));
    EXPECT_EQ(t.header_get_u16(b), r.generic->header_get_u16(b));

    EXPECT_EQ(t.init_new_file[TOV_FORMAT_OBJECT], &elf32_arm_make_object_data);
    EXPECT_EQ(t.init_new_section, &elf32_arm_section_created);
    EXPECT_EQ(t.print_file_private, &elf32_arm_print_header_flags);
    EXPECT_EQ(t.is_format_marker_symbol, &elf32_arm_is_marker_symbol);
    EXPECT_EQ(t.find_inlined_caller, &elf32_arm_inlined_caller_lookup);
    // The rest is the generic vector's: recognisers, core and archive slots, symbols.
    for (unsigned f = 0; f < 4; ++f) EXPECT_EQ(t.recognize[f], r.generic->recognize[f]);
    EXPECT_EQ(t.init_new_file[TOV_FORMAT_CORE], r.generic->init_new_file[TOV_FORMAT_CORE]);
    EXPECT_EQ(t.read_archive_map, r.generic->read_archive_map);
    EXPECT_EQ(t.read_symbols, r.generic->read_symbols);
    EXPECT_EQ(t.set_architecture, r.generic->set_architecture);
  }
}

TEST(ArmVectors, LinkingAndFlagMergingSlots) {
  auto in = arm_file();
  auto out = arm_file();
  for (const VectorRow &r : kVectors) {
    SCOPED_TRACE(r.name);
    const tov_target &t = *r.vector;
    using Maker = decltype(tov_target::new_link_table);
    // Holds one entry per row of kVectors, in the same order. Both byte orders of a family share a
    // maker, so the entries come in equal pairs.
    const Maker makers[] = {
        elf32_arm_new_link_hash_table,         elf32_arm_new_link_hash_table,
        elf32_arm_nacl_new_link_hash_table,    elf32_arm_nacl_new_link_hash_table,
        elf32_arm_fdpic_new_link_hash_table,   elf32_arm_fdpic_new_link_hash_table,
        elf32_arm_vxworks_new_link_hash_table, elf32_arm_vxworks_new_link_hash_table};
    // r has to be a reference into kVectors for this subtraction to give its index. The third row,
    // for example, has index 2 and expects the NaCl maker.
    EXPECT_EQ(t.new_link_table, makers[&r - kVectors]);
    EXPECT_EQ(t.merge_file_private, &elf32_arm_merge_header_flags);
    // Cleared on every pass, so that the error checked below comes from this vector's call and not
    // from an earlier one.
    tov_set_error(TOV_ERR_NONE);
    EXPECT_FALSE(t.merge_file_private(in.get(), nullptr));  // no link to merge into
    EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
    EXPECT_EQ(t.copy_file_private, &elf32_arm_copy_header_flags);
    EXPECT_EQ(t.set_file_private_flags, &elf32_arm_store_header_flags);
    // The linking entry points must return false for a null link and not follow it.
    EXPECT_FALSE(t.link_enter_symbols(in.get(), nullptr));
    EXPECT_FALSE(t.link_write_output(out.get(), nullptr));
    EXPECT_FALSE(t.link_merge_mergeable(out.get(), nullptr));
    EXPECT_EQ(t.link_section_bound_symbol, &_tov_elf_define_section_bound_symbol);
    EXPECT_EQ(t.link_copy_symbol_kind, &_tov_elf_copy_symbol_type);
  }
}

// The four records differ only in target_os, osabi, flags and a few hooks. The rest is compared
// with the same constants for all of them, so a value changed for one variant alone is noticed.
TEST(ArmRecords, Constants) {
  struct Row {
    const elf_backend_data *backend;
    uint32_t target_os;
    uint32_t osabi;
    uint32_t flags;
  };
  // Each row states the complete flags word, so changing a single flag in a record means updating
  // its row here.
  const Row rows[] = {
      {&elf32_arm_backend, 0, 0, 0x113e4684},
      {&elf32_arm_nacl_backend, 3, 0, 0x113e8684},
      {&elf32_arm_fdpic_backend, 0, 65, 0x113e4684},
      {&elf32_arm_vxworks_backend, 2, 0, 0x113e4eb8},
  };
  for (const Row &r : rows) {
    const elf_backend_data &b = *r.backend;
    SCOPED_TRACE(testing::Message() << "target_os " << r.target_os << " osabi " << r.osabi);
    EXPECT_EQ(b.arch, TOV_ARCH_ARM);
    EXPECT_EQ(b.target_id, 5u);
    EXPECT_EQ(b.target_os, r.target_os);
    EXPECT_EQ(b.elf_machine_code, 40u);
    EXPECT_EQ(b.alternate_machine_code_1, 0u);
    EXPECT_EQ(b.elf_osabi, r.osabi);
    EXPECT_EQ(b.max_page_size, 0x1000u);
    EXPECT_EQ(b.min_page_size, 0x1000u);
    EXPECT_EQ(b.common_page_size, 0x1000u);
    EXPECT_EQ(b.segment_align, 0u);
    EXPECT_EQ(b.dynamic_section_flags, 0x104103u);
    EXPECT_EQ(b.link->got_header_size, 12u);
    EXPECT_STREQ(b.obj_attrs_vendor, "aeabi");
    EXPECT_STREQ(b.obj_attrs_section, ".ARM.attributes");
    EXPECT_EQ(b.obj_attrs_section_type, 0x70000003u);
    EXPECT_EQ(b.flags, r.flags);
    EXPECT_EQ(b.unread_constants[0], 1u);
    EXPECT_EQ(b.unread_constants[1], 16u);
    EXPECT_EQ(b.layout, &elf32_arm_layout);
    EXPECT_EQ(b.rela_howto, nullptr);
    EXPECT_EQ(b.object_recognised, &elf32_arm_object_recognised);
    EXPECT_EQ(b.make_section_for_header, &elf32_arm_section_from_processor_header);
    EXPECT_EQ(b.obj_attrs_handle_unknown, &elf32_arm_unknown_attribute);
    EXPECT_EQ(b.read_prstatus_note, &elf32_arm_read_core_prstatus);
    EXPECT_EQ(b.read_psinfo_note, &elf32_arm_read_core_psinfo);
    EXPECT_EQ(b.write_core_note, &elf32_arm_write_core_note);
    // Comparing two truth values tests both directions: the plain ARM record must have this hook,
    // and the other three must not.
    EXPECT_EQ(b.copy_os_section_links == &elf32_arm_copy_exidx_header_fields,
              r.backend == &elf32_arm_backend);
    // Here two records share the hook, the plain and the FDPIC one, and it must be absent from the
    // NaCl and VxWorks records.
    EXPECT_EQ(b.last_write_step == &elf32_arm_final_write_fixups,
              r.backend == &elf32_arm_backend || r.backend == &elf32_arm_fdpic_backend);
    // The dynamic sections belong to an ARM link only.
    EXPECT_EQ(b.link->create_dynamic_sections, &elf32_arm_create_dynamic_sections);
    EXPECT_EQ(b.link->dynamic_reloc_sort_class, &elf32_arm_dynamic_reloc_kind);
    tov_set_error(TOV_ERR_NONE);
    // With no file and no link there is nothing to identify as ARM, so the hook must refuse with a
    // format error before it uses either argument.
    EXPECT_FALSE(b.link->create_dynamic_sections(nullptr, nullptr));
    EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
    EXPECT_EQ(b.fill_file_header, &elf32_arm_set_file_header);
    EXPECT_EQ(b.extra_program_header_count, &elf32_arm_exidx_segment_count);
    // Null arguments throughout mean that the hook has to return 0 before it reads anything
    // through them.
    EXPECT_EQ(b.link->relocate_section(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr),
              0);
  }
}

// Only the two symbol converters may differ from the generic layout. Sizes, relocation reading and
// the symbol table reader are compared with the generic record, so a slot left empty in the ARM
// copy would fail here.
TEST(ArmRecords, LayoutIsTheElf32OneWithArmSymbolConverters) {
  const elf_class_layout &a = elf32_arm_layout, &g = tov_elf32_layout;
  EXPECT_EQ(a.sym_size, g.sym_size);
  EXPECT_EQ(a.ehdr_size, g.ehdr_size);
  EXPECT_EQ(a.arch_bits, 32);
  EXPECT_EQ(a.swap_symbol_in, &elf32_arm_read_symbol_with_branch_type);
  EXPECT_EQ(a.swap_symbol_out, &elf32_arm_write_symbol_with_thumb_bit);
  EXPECT_EQ(a.swap_rel_in, g.swap_rel_in);
  EXPECT_EQ(a.read_symbol_table, g.read_symbol_table);
}

TEST(ArmData, FileDataCarriesTheArmIdentifier) {
  auto file = arm_file();
  ASSERT_NE(file->format_data, nullptr);
  EXPECT_EQ(elf32_arm_data_of(file.get()), arm_data(file.get()));
  // The identifier sits in the low six bits of object_flags, and 5 is the target_id that the
  // back-end records carry. The mask leaves the other flag bits out of the comparison.
  EXPECT_EQ(arm_data(file.get())->elf.object_flags & 0x3f, 5u);
  EXPECT_EQ(arm_data(file.get())->local_count, 0u);
  EXPECT_EQ(arm_data(file.get())->elf.output, nullptr);  // read only

  // The ELF data of another back end, and files without ELF data, are not ARM.
  auto generic = tovtest::bare_file(&elf32_little_target);
  // The generic initialiser gives this file real ELF data, so a null result below must come from
  // the identifier and not from missing data.
  ASSERT_TRUE(elf32_little_target.init_new_file[TOV_FORMAT_OBJECT](generic.get()));
  EXPECT_EQ(elf32_arm_data_of(generic.get()), nullptr);
  EXPECT_EQ(elf32_arm_data_of(tovtest::bare_file().get()), nullptr);
  EXPECT_EQ(elf32_arm_data_of(nullptr), nullptr);
}

// Creating a section through an ARM file attaches the ARM section record, which contains the
// generic ELF part. The link record hangs off it and is made separately, so sections that are
// never linked do not need one.
TEST(ArmData, SectionsGetTheArmSectionData) {
  auto file = arm_file();
  asection *text = tov_create_section(file.get(), ".text");
  ASSERT_NE(text, nullptr);
  elf32_arm_section_info *info = elf32_arm_section_data_of(text);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(static_cast<void *>(info), text->backend_data);
  // The link records come on first use, cleared, and stay.
  EXPECT_EQ(info->link, nullptr);
  elf32_arm_section_link_data *link = elf32_arm_section_link_data_of(text);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(info->link, link);
  EXPECT_EQ(link->map_count, 0u);
  EXPECT_EQ(link->map, nullptr);
  EXPECT_EQ(link->exidx_edits, nullptr);
  // Asking again must return the same record, since a new one would lose whatever had been stored
  // in the first.
  EXPECT_EQ(elf32_arm_section_link_data_of(text), link);
  // The generic ELF part was filled in place: ".text" is a code section by name.
  EXPECT_EQ(info->elf.header.sh_type, SHT_PROGBITS);
  EXPECT_EQ(info->elf.header.sh_flags, SHF_ALLOC | SHF_EXECINSTR);
}

TEST(ArmData, LocalSymbolArrays) {
  auto file = arm_file();
  elf32_arm_file_data *data = arm_data(file.get());
  // In an ELF symbol table header, sh_info is the index of the first non-local symbol and so the
  // number of local ones. It is the length given to the arrays.
  data->elf.symbol_table_header.sh_info = 5;
  ASSERT_TRUE(elf32_arm_make_local_symbol_arrays(file.get()));
  EXPECT_EQ(data->local_count, 5u);
  ASSERT_NE(data->elf.local_got_refcounts, nullptr);
  ASSERT_NE(data->local_tls_kinds, nullptr);
  ASSERT_NE(data->local_tls_desc_got, nullptr);
  ASSERT_NE(data->local_iplt_info, nullptr);
  ASSERT_NE(data->local_fdpic_refs, nullptr);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(data->elf.local_got_refcounts[i], 0);
    EXPECT_EQ(data->local_iplt_info[i], nullptr);
    EXPECT_EQ(data->local_fdpic_refs[i].funcdesc_refs, 0u);
  }
  // A second call keeps what the first made.
  int64_t *got = data->elf.local_got_refcounts;
  // Raising the count after the arrays exist must not resize or replace them. local_count stays 5
  // and keeps describing their real length, so sh_info has to be final before the first call.
  data->elf.symbol_table_header.sh_info = 9;
  EXPECT_TRUE(elf32_arm_make_local_symbol_arrays(file.get()));
  EXPECT_EQ(data->elf.local_got_refcounts, got);
  EXPECT_EQ(data->local_count, 5u);
}

// The header count is 0 here, so there is nothing to hold. The call still succeeds, and so does a
// repeated one.
TEST(ArmData, NoLocalSymbols) {
  auto file = arm_file();
  ASSERT_TRUE(elf32_arm_make_local_symbol_arrays(file.get()));
  EXPECT_EQ(arm_data(file.get())->local_count, 0u);
  EXPECT_TRUE(elf32_arm_make_local_symbol_arrays(file.get()));
}

TEST(ArmData, LocalCountsThatCannotFitTheFileAreRefused) {
  auto file = arm_file();
  // An ELF32 symbol takes 16 bytes. Six need 96 and fit, while seven need 112 and do not, so the
  // two counts tried here lie on either side of the limit.
  file->cached_size = 100;  // a file of 100 bytes holds at most 6 symbols
  elf32_arm_file_data *data = arm_data(file.get());
  data->elf.symbol_table_header.sh_info = 7;
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(elf32_arm_make_local_symbol_arrays(file.get()));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  // The refusal leaves no array behind. Otherwise the retry with 6 would take the arrays as
  // already made and keep the wrong count.
  EXPECT_EQ(data->elf.local_got_refcounts, nullptr);
  data->elf.symbol_table_header.sh_info = 6;
  EXPECT_TRUE(elf32_arm_make_local_symbol_arrays(file.get()));
  EXPECT_EQ(data->local_count, 6u);

  auto generic = tovtest::bare_file(&elf32_little_target);
  ASSERT_TRUE(elf32_little_target.init_new_file[TOV_FORMAT_OBJECT](generic.get()));
  // Generic ELF data has no ARM fields to fill, so the call has to fail for such a file.
  EXPECT_FALSE(elf32_arm_make_local_symbol_arrays(generic.get()));
}

}  // namespace

namespace {

// Covers the order of the detection list, lookup by vector name and by triplet, the default target
// and the target information call. The NaCl and VxWorks vectors exist but are not registered, so
// searching the list never meets them and looking them up by name fails.
TEST(ArmRegistry, DetectionListDefaultAndTriplets) {
  // The ARM vectors come first, the plain and FDPIC ones of each byte order, ahead of the
  // generic ELF vectors.
  const tov_target *const kHead[] = {&elf32_littlearm_target, &elf32_littlearm_fdpic_target,
                                     &elf32_bigarm_target,    &elf32_bigarm_fdpic_target,
                                     &elf32_little_target,    &elf32_big_target};
  // Only the first six positions are fixed. Vectors added further down the list do not affect this
  // check.
  for (size_t i = 0; i < std::size(kHead); ++i) EXPECT_EQ(tov_search_targets[i], kHead[i]) << i;
  for (const tov_target *const *t = tov_search_targets; *t; ++t)
    for (const tov_target *hidden : {&elf32_littlearm_nacl_target, &elf32_bigarm_nacl_target,
                                     &elf32_littlearm_vxworks_target, &elf32_bigarm_vxworks_target})
      EXPECT_NE(*t, hidden);

  size_t rows = 0;
  while (tov_triplet_targets[rows].pattern) ++rows;
  // Counts the patterns up to the closing null entry, so adding or removing a triplet means
  // changing this number.
  EXPECT_EQ(rows, 23u);

  struct Case {
    const char *name;
    const tov_target *target;
  };
  // Names are either triplets matched by pattern or exact vector names. "armeb" and "armv7b"
  // select the big-endian vector, while an FDPIC triplet still gives the plain one, so the FDPIC
  // vectors are reached here only by their own names.
  const Case cases[] = {
      {"arm-gnueabi-freebsd14.4", &elf32_littlearm_target},
      {"armeb-unknown-freebsd13", &elf32_bigarm_target},
      {"armv7b-unknown-linux-gnueabi", &elf32_bigarm_target},
      {"armv7-unknown-linux-gnueabihf", &elf32_littlearm_target},
      {"arm-unknown-netbsd", &elf32_littlearm_target},
      {"armeb-unknown-netbsd", &elf32_bigarm_target},
      {"arm-qnx-nto7", &elf32_littlearm_target},
      {"armeb-none-elf", &elf32_bigarm_target},
      {"arm-none-eabi", &elf32_littlearm_target},
      {"arm-unknown-kfreebsd10-gnu", &elf32_littlearm_target},
      {"armv7-unknown-uclinuxfdpiceabi", &elf32_littlearm_target},
      {"arm9e-none-elf", &elf32_littlearm_target},
      {"elf32-littlearm-fdpic", &elf32_littlearm_fdpic_target},
      {"elf32-bigarm-fdpic", &elf32_bigarm_fdpic_target},
      {"elf32-littlearm-nacl", nullptr},
      {"elf32-bigarm-vxworks", nullptr},
      {"aarch64-unknown-freebsd14", nullptr},
  };
  for (const Case &c : cases) {
    // Reset before every lookup, because a failed row leaves its error behind and would otherwise
    // satisfy the check of a later one.
    tov_set_error(TOV_ERR_NONE);
    EXPECT_EQ(_tov_target_by_name(c.name), c.target) << c.name;
    if (!c.target) EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_TARGET) << c.name;
  }

  // The configured default, and the tools' default target naming it.
  const tov_target *saved = tov_default_targets[0];
  // The first default slot is emptied so that the lookup below has to fall back to the configured
  // target. This list is shared by the whole process, hence the saved copy that is put back at the
  // end.
  tov_default_targets[0] = nullptr;
  unsetenv("YINTTARGET");
  EXPECT_EQ(tov_find_target(nullptr, nullptr), &elf32_littlearm_target);
  EXPECT_TRUE(tov_set_default_target("arm-gnueabi-freebsd14.4"));
  EXPECT_EQ(tov_default_targets[0], &elf32_littlearm_target);
  tov_default_targets[0] = saved;

  // The starting values differ from the expected ones, so each output has to be written for the
  // checks to pass: true becomes false, 7 becomes 0 and "x" becomes null.
  bool big = true;
  int prefix = 7;
  const char *arch = "x";
  EXPECT_EQ(tov_get_target_info("elf32-littlearm", nullptr, &big, &prefix, &arch),
            &elf32_littlearm_target);
  EXPECT_FALSE(big);
  EXPECT_EQ(prefix, 0);
  EXPECT_EQ(arch, nullptr);
  // The first call left big false, so this one must actively set it to true.
  EXPECT_EQ(tov_get_target_info("elf32-bigarm", nullptr, &big, &prefix, &arch),
            &elf32_bigarm_target);
  EXPECT_TRUE(big);
}

}  // namespace
