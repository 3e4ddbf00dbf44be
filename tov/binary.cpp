// The "binary" target: any file as a raw memory image. Reading presents the whole file
// as one ".data" section with three symbols; writing lays out every loaded section at
// its load address relative to the lowest one. Since every file would match, the
// recognizer accepts a file only when the caller named this target.

#include <sys/stat.h>

#include <cstring>

#include "tov/archive.h"
#include "tov/archive-write.h"
#include "tov/file.h"
#include "tov/link-output.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/target.h"

namespace {

// Reading and writing take separate paths through the hooks that binary_target lists. On reading,
// binary_recognize builds the single section and stores it in format_data, where
// binary_read_symbols later picks it up to derive the three symbols from its size. On writing,
// nothing is prepared in advance: the first non-empty call of binary_write_section_contents
// assigns file offsets to the whole section list, so sections, sizes and load addresses must be
// final by then. Later calls reuse those offsets and pass the bytes on to the generic writer.
constexpr flagword kDataFlags =
    TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_DATA | TOV_SF_FILE_DATA;
// Shared by the recognizer, the array size and the reader, which must agree; the row table in
// binary_read_symbols needs one entry for each.
constexpr int kSymbolCount = 3;

// Null means the file is refused, with no section made on the first two failure paths. Success
// returns a cleanup that has nothing to undo.
tov_cleanup binary_recognize(tov *file) {
  if (file->implicit_target) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return nullptr;
  }
  file->symbol_count = kSymbolCount;
  // The raw image has no header to give a length, so the size of the section can come only from
  // the file system.
  struct stat st;
  if (tov_stat(file, &st) != 0) {
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return nullptr;
  }
  asection *section = tov_create_section_with_flags(file, ".data", kDataFlags);
  if (!section) return nullptr;
  section->virtual_address = 0;
  section->size = static_cast<tov_size_type>(st.st_size);
  section->file_offset = 0;
  // binary_read_symbols depends on this pointer and fails with an invalid-operation error when it
  // is null.
  file->format_data = section;
  return _tov_nothing_to_undo;
}

// There is no header or private data to set up for an output file. The layout waits for the first
// write, and format_data is left untouched.
bool binary_init_new_file(tov *) { return true; }

// The offset counts from the start of the section, and the section of a recognized file starts at
// file offset 0. A short read counts as failure, even though part of the buffer may already be
// filled.
bool binary_read_section_contents(tov *file, asection *section, void *buffer, file_ptr offset,
                                  tov_size_type count) {
  if (tov_seek(file, section->file_offset + offset, SEEK_SET) != 0) return false;
  return tov_read(buffer, count, file) == count;
}

// The result is in bytes and includes room for the null pointer that ends the array: four
// pointers, or 32 bytes where a pointer takes 8.
long binary_symbol_array_size(tov *) { return (kSymbolCount + 1) * sizeof(asymbol *); }

// "_binary_<file name>_<suffix>" with every character that is not an ASCII letter or
// digit turned into '_'; the empty string when no memory is left.
const char *mangled_symbol_name(tov *file, const char *suffix) {
  const char *name = file->filename ? file->filename : "";
  // The two ones stand for the '_' before the suffix and the final NUL. For "a.bin" and "start"
  // this gives 8 + 5 + 1 + 5 + 1 = 20 bytes, which "_binary_a_bin_start" fills exactly.
  size_t size = strlen("_binary_") + strlen(name) + 1 + strlen(suffix) + 1;
  char *text = static_cast<char *>(tov_pool_alloc(file, size));
  if (!text) return "";
  snprintf(text, size, "_binary_%s_%s", name, suffix);
  // Replacement is byte by byte, so the length never changes and a two-byte UTF-8 character
  // becomes two underscores. Directory separators in the file name are replaced too.
  for (char *p = text; *p; ++p) {
    char c = *p;
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) *p = '_';
  }
  return text;
}

// The caller's array must have the room that binary_symbol_array_size asks for. Returns the number
// of symbols without the closing null, or -1 on failure.
long binary_read_symbols(tov *file, asymbol **symbols) {
  auto *section = static_cast<asection *>(file->format_data);
  if (!section) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return -1;
  }
  // One pool block holds all three symbols and the caller's array points into it, so the symbols
  // must not be freed one by one.
  auto *syms = static_cast<asymbol *>(tov_pool_alloc(file, kSymbolCount * sizeof(asymbol)));
  if (!syms) return -1;
  struct Row {
    const char *suffix;
    bool has_size;
    asection *section;
  };
  // For a 16-byte file, "start" is 0 and "end" is 16, both relative to the data section, so they
  // move with it when it is placed. "size" is also 16 but belongs to the absolute section, because
  // a length must stay the same wherever the data goes.
  const Row rows[kSymbolCount] = {
      {"start", false, section}, {"end", true, section}, {"size", true, &tov_abs_section}};
  for (int i = 0; i < kSymbolCount; ++i) {
    asymbol &s = syms[i];
    s.owner = file;
    s.name = mangled_symbol_name(file, rows[i].suffix);
    s.value = rows[i].has_size ? section->size : 0;
    s.flags = TOV_SYM_GLOBAL;
    s.section = rows[i].section;
    s.user_data.p = nullptr;
    symbols[i] = &s;
  }
  symbols[kSymbolCount] = nullptr;
  return kSymbolCount;
}

void binary_describe_symbol(tov *, asymbol *symbol, tov_symbol_info_record *info) {
  tov_symbol_info(symbol, info);
}

// A section that would be written into the image.
bool is_written(const asection *s) {
  // Both flags are required: a section that occupies memory without file data, such as
  // zero-initialized storage, adds no bytes. Empty sections are left out so that their addresses
  // cannot influence the start of the image.
  return (s->flags & (TOV_SF_FILE_DATA | TOV_SF_OCCUPIES_MEMORY)) ==
             (TOV_SF_FILE_DATA | TOV_SF_OCCUPIES_MEMORY) &&
         !(s->flags & TOV_SF_NEVER_LOAD) && s->size != 0;
}

bool binary_write_section_contents(tov *file, asection *section, const void *data, file_ptr offset,
                                   tov_size_type count) {
  // An empty write returns before the layout step, so it does not fix the offsets.
  if (count == 0) return true;
  if (!file->writing_started) {
    // The image starts at the lowest load address of the sections that are loaded.
    bool found = false;
    // Stays 0 when no section qualifies; offsets then equal the load addresses, scaled by the
    // octets per byte.
    tov_vma low = 0;
    for (asection *s = file->sections; s; s = s->next) {
      // Stricter than is_written alone: a section that has data and occupies memory but is not
      // loaded cannot lower the start of the image.
      if (!is_written(s) || !(s->flags & TOV_SF_LOADED)) continue;
      if (!found || s->load_address < low) low = s->load_address;
      found = true;
    }
    for (asection *s = file->sections; s; s = s->next) {
      // With one octet per byte, sections loaded at 0x8000 and 0x8100 get offsets 0 and 0x100. The
      // subtraction is unsigned, so an unloaded section at 0x7000 wraps around and becomes -0x1000
      // after the cast.
      file_ptr position = static_cast<file_ptr>(s->load_address - low) *
                          static_cast<file_ptr>(tov_file_target_byte_octets(file, s));
      s->file_offset = position;
      // Offsets are set for every section, but the warning is limited to those that would put
      // bytes in the image. It does not stop the layout.
      if (is_written(s) && position < 0)
        _tov_report_message("warning: writing section `%pA' at huge (ie negative) file offset", s);
    }
    // Set after the whole list has been placed, so that later writes keep the same offsets.
    file->writing_started = 1;
  }
  // Skipped sections report success, so a caller that writes out every section, debugging data
  // included, is not stopped by those that have no place in a memory image.
  if (!(section->flags & (TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY)) ||
      (section->flags & TOV_SF_NEVER_LOAD))
    return true;
  return _tov_generic_write_section_contents(file, section, data, offset, count);
}

}  // namespace

// clang-format off
const tov_target binary_target = {
    .name = "binary",
    .flavour = TOV_FLAVOUR_UNKNOWN,
    .data_endianness = TOV_ORDER_UNKNOWN,
    .header_endianness = TOV_ORDER_UNKNOWN,
    .file_flags_mask = TOV_FILE_EXECUTABLE,
    .section_flags_mask = TOV_RAW_FORMAT_SECTION_FLAGS_MASK,
    .symbol_prefix_char = 0,
    .member_name_pad_char = ' ',
    .member_name_max_length = 16,
    .detect_priority = 255,
    .keep_all_section_symbols = true,

    // Data of unknown byte order is read big-endian.
    .data_get_u64 = tov_get_be64, .data_get_s64 = tov_get_signed_be64, .data_put_64 = tov_put_be64,
    .data_get_u32 = tov_get_be32, .data_get_s32 = tov_get_signed_be32, .data_put_32 = tov_put_be32,
    .data_get_u16 = tov_get_be16, .data_get_s16 = tov_get_signed_be16, .data_put_16 = tov_put_be16,
    .header_get_u64 = tov_get_be64, .header_get_s64 = tov_get_signed_be64, .header_put_64 = tov_put_be64,
    .header_get_u32 = tov_get_be32, .header_get_s32 = tov_get_signed_be32, .header_put_32 = tov_put_be32,
    .header_get_u16 = tov_get_be16, .header_get_s16 = tov_get_signed_be16, .header_put_16 = tov_put_be16,

    .recognize = {_tov_recognize_nothing, binary_recognize, _tov_recognize_nothing,
                  _tov_recognize_nothing},
    .init_new_file = {_tov_invalid_operation_false, binary_init_new_file,
                      _tov_invalid_operation_false, _tov_invalid_operation_false},
    .write_file = {_tov_invalid_operation_false, _tov_return_true, _tov_invalid_operation_false,
                   _tov_invalid_operation_false},

    .release_on_close = _tov_generic_release_on_close,
    .discard_cached_data = _tov_generic_discard_cached_data,
    .init_new_section = _tov_generic_init_new_section,
    .read_section_contents = binary_read_section_contents,

    .copy_file_private = _tov_copy_private_noop,
    .merge_file_private = _tov_merge_private_noop,
    .prepare_section_private = _tov_prepare_section_private_noop,
    .copy_section_private = _tov_copy_section_private_noop,
    .copy_symbol_private = _tov_copy_symbol_private_noop,
    .copy_header_private = _tov_copy_private_noop,
    .set_file_private_flags = _tov_set_private_flags_noop,
    .print_file_private = _tov_print_private_noop,

    .core_command = _tov_no_core_command,
    .core_signal = _tov_no_core_signal,
    .core_matches_program = _tov_no_core_match,
    .core_process_id = _tov_no_core_process_id,

    .read_archive_map = _tov_invalid_operation_false,
    .read_long_names = _tov_invalid_operation_false,
    .build_long_names = _tov_build_no_long_names,
    .store_member_name = _tov_store_member_name_noop,
    .write_archive_map = _tov_write_no_archive_map,
    .read_member_header = _tov_invalid_operation_null,
    .write_member_header = _tov_no_member_header_write,
    .open_next_member = _tov_no_next_member,
    .member_at_map_index = _tov_no_member_at_map_index,
    .member_stat = _tov_generic_member_stat,
    .refresh_map_timestamp = _tov_invalid_operation_false,

    .symbol_array_size = binary_symbol_array_size,
    .read_symbols = binary_read_symbols,
    .new_symbol = _tov_generic_new_symbol,
    .dump_symbol = _tov_dump_symbol_noop,
    .describe_symbol = binary_describe_symbol,
    .symbol_version_text = _tov_no_symbol_version,
    .local_label_test = _tov_generic_local_label_test,
    .is_format_marker_symbol = _tov_no_marker_symbols,
    .symbol_line_entries = _tov_no_line_entries,
    .find_source_position = _tov_no_source_position,
    .find_source_position_alt = _tov_no_source_position_alt,
    .find_symbol_source_line = _tov_no_symbol_source_line,
    .find_inlined_caller = _tov_no_inlined_caller,
    .new_debug_symbol = _tov_no_debug_symbol,
    .read_compact_symbols = _tov_generic_read_compact_symbols,
    .expand_compact_symbol = _tov_generic_expand_compact_symbol,

    .reloc_array_size = _tov_no_relocs_array_size,
    .read_relocs = _tov_read_no_relocs,
    .attach_relocs = _tov_attach_relocs_ignored,
    .howto_by_code = _tov_no_howto_by_code,
    .howto_by_name = _tov_no_howto_by_name,

    .set_architecture = tov_generic_set_architecture,
    .write_section_contents = binary_write_section_contents,

    .headers_size = _tov_zero_headers_size,
    .relocated_contents = _tov_generic_relocated_contents,
    .relax_pass = _tov_generic_relax_pass,
    .new_link_table = _tov_generic_new_link_table,
    .link_enter_symbols = _tov_generic_link_enter_symbols,
    .link_symbols_only = _tov_generic_link_symbols_only,
    .link_copy_symbol_kind = _tov_generic_copy_symbol_kind,
    .link_write_output = _tov_generic_final_link,
    .link_section_splittable = _tov_generic_section_not_splittable,
    .link_scan_relocs = _tov_generic_scan_relocs_noop,
    .link_drop_unused_sections = _tov_drop_unused_sections_noop,
    .link_match_section_flags = _tov_generic_match_section_flags,
    .link_merge_mergeable = _tov_merge_mergeable_noop,
    .section_in_group = _tov_never_in_group,
    .section_group_signature = _tov_no_group_signature,
    .drop_section_group = _tov_drop_group_noop,
    .link_dedup_section = _tov_generic_link_dedup_section,
    .link_allocate_common = _tov_generic_allocate_common,
    .link_make_symbol_local = _tov_generic_make_symbol_local,
    .link_section_bound_symbol = _tov_generic_section_bound_symbol,

    .dynamic_symbol_array_size = _tov_invalid_operation_minus_one,
    .read_dynamic_symbols = _tov_read_no_symbols,
    .make_synthetic_symbols = _tov_no_synthetic_symbols,
    .dynamic_reloc_array_size = _tov_invalid_operation_minus_one,
    .read_dynamic_relocs = _tov_no_dynamic_relocs,

    .opposite_endian_target = nullptr,
    .backend_record = nullptr,
};
// clang-format on
