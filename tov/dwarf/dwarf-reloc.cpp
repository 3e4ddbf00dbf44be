// The debug readers' view of a relocatable object: a section's contents with its
// relocations applied, got from the file's target exactly as a link would get them, but
// through a throw-away link whose only input and output is the file itself.

#include <cstdarg>
#include <cstdlib>

#include "tov/compress.h"
#include "tov/link.h"
#include "tov/tov.h"

namespace {

// Relocation problems met while reading debug sections are nobody's business: the
// section is still delivered with the field as the relocation left it.
void _tov_relocated_read_noop(tov_link_info *, tov_link_hash_entry *, tov *, asection *, tov_vma) {}
void _tov_relocated_read_noop_common(tov_link_info *, tov_link_hash_entry *, tov *,
                                     tov_link_symbol_state, tov_size_type) {}
void _tov_relocated_read_noop_set(tov_link_info *, tov_link_hash_entry *, tov_reloc_code, tov *,
                                  asection *, tov_vma) {}
void _tov_relocated_read_noop_constructor(tov_link_info *, bool, const char *, tov *, asection *,
                                          tov_vma) {}
void _tov_relocated_read_noop_warning(tov_link_info *, const char *, const char *, tov *,
                                      asection *, tov_vma) {}
void _tov_relocated_read_noop_undefined(tov_link_info *, const char *, tov *, asection *, tov_vma,
                                        bool) {}
void _tov_relocated_read_noop_overflow(tov_link_info *, tov_link_hash_entry *, const char *,
                                       const char *, tov_vma, tov *, asection *, tov_vma) {}
void _tov_relocated_read_noop_hazard(tov_link_info *, const char *, tov *, asection *, tov_vma) {}
void _tov_relocated_read_noop_orphan(tov_link_info *, const char *, tov *, asection *, tov_vma) {}
void _tov_relocated_read_noop_message(const char *, ...) {}

constexpr tov_link_callbacks kQuietCallbacks = {
    .accept_archive_member = nullptr,
    .duplicate_definition = _tov_relocated_read_noop,
    .common_symbol_conflict = _tov_relocated_read_noop_common,
    .add_set_element = _tov_relocated_read_noop_set,
    .constructor_symbol = _tov_relocated_read_noop_constructor,
    .symbol_warning = _tov_relocated_read_noop_warning,
    .undefined_reference = _tov_relocated_read_noop_undefined,
    .reloc_value_overflow = _tov_relocated_read_noop_overflow,
    .reloc_hazard_report = _tov_relocated_read_noop_hazard,
    .orphan_reloc_order = _tov_relocated_read_noop_orphan,
    .symbol_notice = nullptr,
    .error_message = _tov_relocated_read_noop_message,
    .info_message = nullptr,
    .map_message = nullptr,
};

struct section_placement {
  tov_vma offset_in_destination;
  asection *destination_section;
};

struct placement_data {
  section_placement *saved;
  uint32_t count;
};

bool relocatable_object(const tov *file) {
  return (file->flags & (TOV_FILE_HAS_RELOCS | TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) ==
         TOV_FILE_HAS_RELOCS;
}

}  // namespace

// Every section is placed as its own output section at offset 0 while a relocated read
// runs, unless a link already placed it; debug sections always are, so that section
// offsets between them stay relative to each section's start.
void _tov_save_section_placement(tov *, asection *section, void *p) {
  auto *d = static_cast<placement_data *>(p);
  if (section->index >= d->count) return;
  d->saved[section->index] = {section->offset_in_destination, section->destination_section};
  if ((section->flags & TOV_SF_DEBUG_INFO) || !section->destination_section) {
    section->destination_section = section;
    section->offset_in_destination = 0;
  }
}

void _tov_restore_section_placement(tov *, asection *section, void *p) {
  auto *d = static_cast<placement_data *>(p);
  if (section->index >= d->count) return;
  section->offset_in_destination = d->saved[section->index].offset_in_destination;
  section->destination_section = d->saved[section->index].destination_section;
}

tov_byte *tov_read_section_relocated(tov *file, asection *section, tov_byte *buffer,
                                     asymbol **symbols) {
  if (!relocatable_object(file) || !(section->flags & TOV_SF_HAS_RELOCATIONS)) {
    if (!tov_read_whole_section(file, section, &buffer)) return nullptr;
    return buffer;
  }

  tov_link_info info{};
  info.output_file = file;
  info.input_files = file;
  info.input_files_tail = &file->link.next;
  info.callbacks = &kQuietCallbacks;

  // The file is the link's output, so its link field holds the table for the call.
  auto saved_link = file->link;
  bool saved_output_of_link = file->output_of_link;
  file->link.next = nullptr;
  file->output_of_link = 0;
  info.link_table = _tov_generic_new_link_table(file);
  if (!info.link_table) {
    file->link = saved_link;
    file->output_of_link = saved_output_of_link;
    return nullptr;
  }

  tov_link_order order{};
  order.kind = TOV_LINK_ORDER_INDIRECT;
  order.size = section->size;
  order.input_section = section;

  tov_byte *result = nullptr;
  placement_data placement{};
  placement.count = file->section_count;
  placement.saved = static_cast<section_placement *>(
      tov_malloc(uint64_t{file->section_count} * sizeof(section_placement)));
  if (placement.saved) {
    tov_map_over_sections(file, _tov_save_section_placement, &placement);
    bool have_symbols = symbols != nullptr;
    if (!have_symbols && _tov_generic_link_read_symbols(file)) {
      symbols = file->symbol_table;
      have_symbols = true;
    }
    if (have_symbols)
      result = tov_relocated_contents_for_order(file, &info, &order, buffer, false, symbols);
    tov_map_over_sections(file, _tov_restore_section_placement, &placement);
    free(placement.saved);
  }

  _tov_link_hash_table_free(file);
  file->link = saved_link;
  file->output_of_link = saved_output_of_link;
  return result;
}
