// The generic ELF32 target vectors "elf32-little" and "elf32-big", their back-end record
// and the ELF32 class layout. They accept ELF32 files of any machine and lose to every
// processor vector (detect_priority 2).

#include "tov/archive.h"
#include "tov/archive-write.h"
#include "tov/compress.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-secserv.h"
#include "tov/elf/elf-segmap.h"
#include "tov/elf/elf-symbols.h"
#include "tov/elf/elf-tov.h"
#include "tov/elf/elf-write.h"
#include "tov/link-output.h"

// clang-format off
const elf_class_layout tov_elf32_layout = {
    .ehdr_size = ELF32_EHDR_SIZE,
    .phdr_size = ELF32_PHDR_SIZE,
    .shdr_size = ELF32_SHDR_SIZE,
    .rel_size = ELF32_REL_SIZE,
    .rela_size = ELF32_RELA_SIZE,
    .sym_size = ELF32_SYM_SIZE,
    .dyn_size = ELF32_DYN_SIZE,
    .note_header_size = 13,
    .hash_entry_size = 4,
    .relocs_per_external = 1,
    .arch_bits = 32,
    .file_align_log2 = 2,
    .elf_class = ELFCLASS32,
    .elf_version = EV_CURRENT,
    .write_program_headers = tov_elf32_write_program_headers,
    .write_headers = tov_elf32_write_headers,
    .checksum_contents = tov_elf32_checksum_contents,
    .write_relocs = tov_elf32_write_relocs,
    .swap_symbol_in = tov_elf32_swap_symbol_in,
    .swap_symbol_out = tov_elf32_swap_symbol_out,
    .read_relocs = tov_elf32_read_relocations,
    .read_symbol_table = tov_elf32_read_symbol_table,
    .swap_dyn_in = tov_elf32_swap_dyn_in,
    .swap_dyn_out = tov_elf32_swap_dyn_out,
    .swap_rel_in = tov_elf32_swap_rel_in,
    .swap_rel_out = tov_elf32_swap_rel_out,
    .swap_rela_in = tov_elf32_swap_rela_in,
    .swap_rela_out = tov_elf32_swap_rela_out,
};

const elf_backend_link_hooks elf32_generic_link_hooks = {
    .choose_symbol_base_sections = _tov_empty_hook,
    .dynamic_reloc_sort_class = _tov_elf_default_dynamic_reloc_sort_class,
    .add_c_library_version_need = _tov_elf_add_relr_version_need,
};

// Hooks whose routines belong to the ELF link support or the ELF writer (archive symbol
// lookup, dynamic-symbol and garbage-collection hooks, header editing and filling,
// property merging) are null until those parts exist; generic code treats a null hook as
// "no step".
const elf_backend_data elf32_generic_backend = {
    .arch = 0,
    .target_id = 44,
    .target_os = 0,
    .elf_machine_code = EM_NONE,
    .elf_osabi = 0,
    .max_page_size = 1,
    .min_page_size = 1,
    .common_page_size = 1,
    .segment_align = 0,
    .dynamic_section_flags = ELF_DYNAMIC_SECTION_FLAGS,
    .rela_howto = tov_elf32_generic_rela_howto,
    .rel_howto = tov_elf32_generic_rel_howto,
    .make_section_for_header = _tov_elf_create_section_from_header,
    .get_special_section = _tov_elf_get_special_section,
    .make_sections_for_segment = _tov_elf_make_segment_section,
    .last_write_step = _tov_elf_final_write_check,
    .edit_headers = _tov_elf_edit_headers,
    .fill_file_header = _tov_elf_fill_file_header,
    .read_from_memory = _tov_elf32_read_from_memory,
    .core_image_build_id = tov_elf32_core_read_build_id,
    .is_function_type = _tov_elf_type_is_function,
    .function_symbol_size = _tov_elf_function_symbol_size,
    .reloc_section_by_name = _tov_elf_reloc_section_by_name,
    .copy_os_section_links = _tov_elf_copy_secondary_reloc_fields,
    .link_order_error_reporter = _tov_report_message,
    .layout = &tov_elf32_layout,
    .obj_attrs_section_type = SHT_GNU_ATTRIBUTES,
    .init_secondary_reloc_section = _tov_elf_init_secondary_reloc_section,
    .read_secondary_relocs = _tov_elf_read_secondary_relocs,
    .write_secondary_relocs = _tov_elf_write_secondary_relocs,
    .tls_alignment_mode = 1,
    .stack_segment_align = 16,
    .flags = ELF_GENERIC_BACKEND_FLAGS,
    .link = &elf32_generic_link_hooks,
};

#define ELF32_GENERIC_VECTOR(NAME, ORDER, BE, TWIN)                                         \
  {                                                                                        \
    .name = NAME, .flavour = TOV_FLAVOUR_ELF, .data_endianness = ORDER,                    \
    .header_endianness = ORDER, .file_flags_mask = ELF_VECTOR_FILE_FLAGS_MASK,             \
    .section_flags_mask = ELF_VECTOR_SECTION_FLAGS_MASK,                                   \
    .symbol_prefix_char = 0, .member_name_pad_char = '/', .member_name_max_length = 15,      \
    .detect_priority = 2, .keep_all_section_symbols = true,                                 \
    .data_get_u64 = tov_get_##BE##64, .data_get_s64 = tov_get_signed_##BE##64,               \
    .data_put_64 = tov_put_##BE##64, .data_get_u32 = tov_get_##BE##32,                       \
    .data_get_s32 = tov_get_signed_##BE##32, .data_put_32 = tov_put_##BE##32,                \
    .data_get_u16 = tov_get_##BE##16, .data_get_s16 = tov_get_signed_##BE##16,               \
    .data_put_16 = tov_put_##BE##16, .header_get_u64 = tov_get_##BE##64,                     \
    .header_get_s64 = tov_get_signed_##BE##64, .header_put_64 = tov_put_##BE##64,            \
    .header_get_u32 = tov_get_##BE##32, .header_get_s32 = tov_get_signed_##BE##32,           \
    .header_put_32 = tov_put_##BE##32, .header_get_u16 = tov_get_##BE##16,                   \
    .header_get_s16 = tov_get_signed_##BE##16, .header_put_16 = tov_put_##BE##16,            \
    .recognize = {_tov_recognize_nothing, tov_elf32_recognize_object, _tov_archive_recognize, \
                  tov_elf32_recognize_core},                                                \
    .init_new_file = {_tov_invalid_operation_false, tov_elf_make_object_data,               \
                      _tov_archive_init_new_file, tov_elf_make_core_data},                \
    .write_file = {_tov_invalid_operation_false, _tov_elf_write_object_contents,            \
                   _tov_archive_write_file, _tov_elf_write_core_contents},                  \
    .release_on_close = _tov_generic_release_on_close,                                         \
    .discard_cached_data = _tov_elf_discard_cached_data,                                    \
    .init_new_section = _tov_elf_init_new_section,                                          \
    .read_section_contents = _tov_generic_get_section_contents,                             \
    .open_memory_image = _tov_elf_open_memory_image,                                        \
    .compression_headers = &elf_compression_header_ops,                                     \
    .copy_file_private = _tov_elf_copy_file_private,                                        \
    .merge_file_private = _tov_merge_private_noop,                                          \
    .prepare_section_private = _tov_elf_prepare_section_private,                    \
    .copy_section_private = _tov_elf_copy_section_private,                          \
    .copy_symbol_private = _tov_elf_copy_symbol_private,                            \
    .copy_header_private = _tov_elf_copy_header_private,                            \
    .set_file_private_flags = _tov_set_private_flags_noop,                                  \
    .print_file_private = _tov_elf_print_file_private,                              \
    .core_command = tov_elf32_core_command,                                                  \
    .core_signal = tov_elf32_core_signal,                                                    \
    .core_matches_program = tov_elf32_core_matches_program,                                  \
    .core_process_id = tov_elf32_core_process_id,                                            \
    .read_archive_map = _tov_read_archive_map,                                                \
    .read_long_names = _tov_read_long_names,                                                  \
    .build_long_names = _tov_build_slash_long_names,                                         \
    .store_member_name = tov_dont_truncate_arname,                                           \
    .write_archive_map = _tov_write_coff_archive_map,                                        \
    .read_member_header = _tov_read_member_header,                                            \
    .write_member_header = _tov_write_member_header,                                         \
    .open_next_member = _tov_generic_open_next_member,                                         \
    .member_at_map_index = _tov_member_at_map_index,                                    \
    .member_stat = _tov_generic_member_stat,                                                   \
    .refresh_map_timestamp = _tov_return_true,                                               \
    .symbol_array_size = _tov_elf_symbol_array_size,                                         \
    .read_symbols = _tov_elf_read_symbols,                                                   \
    .new_symbol = _tov_elf_new_symbol,                                                       \
    .dump_symbol = _tov_elf_dump_symbol,                                                      \
    .describe_symbol = _tov_elf_describe_symbol,                                             \
    .symbol_version_text = _tov_elf_symbol_version_text,                                     \
    .local_label_test = _tov_elf_local_label_test,                                           \
    .is_format_marker_symbol = _tov_no_marker_symbols,                                       \
    .symbol_line_entries = _tov_elf_get_lineno,                                              \
    .find_source_position = _tov_elf_find_source_position,                                   \
    .find_source_position_alt = _tov_elf_find_source_position_alt,                           \
    .find_symbol_source_line = _tov_elf_find_symbol_source_line,                             \
    .find_inlined_caller = _tov_elf_find_inlined_caller,                                     \
    .new_debug_symbol = _tov_no_debug_symbol,                                                \
    .read_compact_symbols = _tov_generic_read_compact_symbols,                               \
    .expand_compact_symbol = _tov_generic_expand_compact_symbol,                             \
    .reloc_array_size = _tov_elf_reloc_array_size,                                           \
    .read_relocs = _tov_elf_read_relocs,                                                     \
    .attach_relocs = _tov_generic_attach_relocs,                                             \
    .howto_by_code = _tov_default_howto_by_code,                                             \
    .howto_by_name = _tov_no_howto_by_name,                                                  \
    .set_architecture = _tov_elf_set_architecture,                                           \
    .write_section_contents = _tov_elf_write_section_contents,                               \
    .headers_size = _tov_elf_headers_size,                                                   \
    .relocated_contents = _tov_generic_relocated_contents,                                   \
    .relax_pass = _tov_generic_relax_pass,                                                   \
    .new_link_table = _tov_generic_new_link_table,                                           \
    .link_enter_symbols = tov_elf32_generic_link_enter_symbols,                              \
    .link_symbols_only = _tov_generic_link_symbols_only,                                     \
    .link_copy_symbol_kind = _tov_generic_copy_symbol_kind,                                  \
    .link_write_output = _tov_elf_link_write_output,                                               \
    .link_section_splittable = _tov_generic_section_not_splittable,                          \
    .link_scan_relocs = _tov_elf_check_file_relocs,                                          \
    .link_drop_unused_sections = _tov_elf_drop_unused_sections,                              \
    .link_match_section_flags = _tov_elf_section_flags_from_names,                           \
    .link_merge_mergeable = _tov_elf_merge_mergeable,                                        \
    .section_in_group = _tov_elf_section_in_group,                                           \
    .section_group_signature = _tov_elf_section_group_signature,                             \
    .drop_section_group = _tov_drop_group_noop,                                              \
    .link_dedup_section = _tov_elf_dedup_linkonce_section,                                   \
    .link_allocate_common = _tov_generic_allocate_common,                                    \
    .link_make_symbol_local = _tov_elf_hide_symbol_for_output,                               \
    .link_section_bound_symbol = _tov_generic_section_bound_symbol,                          \
    .dynamic_symbol_array_size = _tov_elf_dynamic_symbol_array_size,                         \
    .read_dynamic_symbols = _tov_elf_read_dynamic_symbols,                                   \
    .make_synthetic_symbols = _tov_elf_make_synthetic_symbols,                               \
    .dynamic_reloc_array_size = _tov_elf_dynamic_reloc_array_size,                           \
    .read_dynamic_relocs = _tov_elf_read_dynamic_relocs,                                     \
    .opposite_endian_target = &TWIN,                                                         \
    .backend_record = &elf32_generic_backend,                                                \
  }

const tov_target elf32_little_target =
    ELF32_GENERIC_VECTOR("elf32-little", TOV_ORDER_LITTLE_ENDIAN, le, elf32_big_target);
const tov_target elf32_big_target =
    ELF32_GENERIC_VECTOR("elf32-big", TOV_ORDER_BIG_ENDIAN, be, elf32_little_target);
// clang-format on
