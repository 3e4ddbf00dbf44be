// Link-time ".sframe": decoding and pruning the input sections once their code has been
// placed, merging the surviving FDEs and FREs into the link's one encoder, and writing
// the output ".sframe" at the end of the link.

#include "tov/elf/elflink-sframe.h"

#include <cstring>
#include <new>
#include <vector>

#include "tov/cursor.h"

// The decoders of input sections decoded but not merged yet; the link table owns them.
struct elf_sframe_decoder_list {
  // Slots are nulled when a decoder is dropped, not erased, because each record remembers its
  // decoder by index and erasing would shift the later ones.
  std::vector<sframe_decoder *> live;
};

namespace {

constexpr const char *kSource = "elf-sframe";

// Reports the broken expectation and lets the caller go on, so each call site must still pick its
// own way out, such as skipping the FDE or returning false.
void soft_assert(int line) { _tov_assertion_failed(kSource, line); }

bool is_elf_file(const tov *file) {
  return file && file->target && file->target->flavour == TOV_FLAVOUR_ELF && file->format_data;
}

elf_output_data *output_data_of(tov *output) {
  if (!is_elf_file(output)) return nullptr;
  return elf_file_data_of(output)->output;
}

// The input sections of an output section, in link order.
template <typename Visit>
bool for_each_input(asection *output_section, Visit visit) {
  // Link orders that are not indirect carry no input section and are skipped. A visitor that
  // returns false ends the walk at once, and that false is passed on.
  for (tov_link_order *o = output_section->first_link_order; o; o = o->next)
    if (o->kind == TOV_LINK_ORDER_INDIRECT && o->input_section && !visit(o->input_section))
      return false;
  return true;
}

// Keeps a decoder in the table's list; false when there is no room.
bool keep_decoder(elf_link_table *table, sframe_section_info *record) {
  // The list is created on first use, so a link that decodes no .sframe has none. On failure the
  // decoder still belongs to the caller, which has to release it.
  if (!table->sframe_decoders) {
    table->sframe_decoders = new (std::nothrow) elf_sframe_decoder_list;
    if (!table->sframe_decoders) return false;
  }
  std::vector<sframe_decoder *> &live = table->sframe_decoders->live;
  try {
    live.push_back(record->decoder);
  } catch (const std::bad_alloc &) {
    return false;
  }
  // The slot is the index just filled: the first decoder kept gets 0, the next 1. drop_decoder
  // uses it to find the entry without a search.
  record->decoder_slot = static_cast<uint32_t>(live.size() - 1);
  return true;
}

// Releases the decoder of a record and clears its place in the table's list.
void drop_decoder(elf_link_table *table, sframe_section_info *record) {
  // The slot must be cleared as well as the record's pointer, or _tov_elf_free_sframe_state would
  // release the same decoder a second time. The comparison keeps a stale slot from clearing
  // another record's decoder.
  if (table && table->sframe_decoders) {
    std::vector<sframe_decoder *> &live = table->sframe_decoders->live;
    if (record->decoder_slot < live.size() && live[record->decoder_slot] == record->decoder)
      live[record->decoder_slot] = nullptr;
  }
  sframe_decoder_release(&record->decoder);
}

// The 32-bit signed value at `offset` of the contents, in the output's data byte order.
bool read_s32(const tov_byte *contents, uint64_t size, uint64_t offset, bool big, int32_t *out) {
  tov_io::ByteCursor c(contents, size, big);
  // A field that runs past the contents shows up in ok(), so the value must not be used when the
  // result is false.
  c.seek(offset);
  *out = c.s32();
  return c.ok();
}

// The start of input FDE `i` relative to the output ".sframe".
bool rebased_start(const tov *output, const asection *section, const tov_byte *contents,
                   const sframe_section_info *record, uint32_t i, int32_t *start) {
  // The field holds a distance from its own place. Adding the field's offset in the section and
  // the section's offset in the output turns that into a distance from the start of the output
  // .sframe. For example, a value of 0x5000 in a field at 0x1c of a section placed at 0x100 gives
  // 0x511c.
  const bool big = output->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
  const bool made_by_linker = section->flags & TOV_SF_MADE_BY_LINKER;
  // Offset 0 can stand for "no relocation" because the section header occupies the start of the
  // section, so no FDE field lies there.
  const bool has_relocs = record->func_records[i].reloc_offset != 0;
  int64_t value;
  uint64_t field;
  if (!made_by_linker || has_relocs) {
    field = record->func_records[i].reloc_offset;
    int32_t v;
    if (!read_s32(contents, section->size, field, big, &v)) return false;
    value = v;
  } else {
    // Linker-made data (such as that of PLTs) carries no relocations: the first FDE's
    // field holds its pc-relative start, each later one an offset from it.
    if (i == 2) soft_assert(__LINE__);  // such data holds at most two FDEs
    // The field is that of the first FDE for every i, since later entries are offsets from the
    // first start. With a first value of 0x400 and a delta of 0x20, the second FDE starts from
    // 0x420 before the common adjustment below.
    field = sframe_decoder_header_size(record->decoder);
    int32_t v;
    if (!read_s32(contents, section->size, field, big, &v)) return false;
    value = v;
    if (i > 0) {
      int32_t delta;
      if (!read_s32(contents, section->size, field + uint64_t{SFRAME_FDE_SIZE} * i, big, &delta))
        return false;
      value += delta;
    }
  }
  // The sum is formed in 64 bits and then cut to the low 32, which the encoder takes as a signed
  // start.
  value += static_cast<int64_t>(field) + static_cast<int64_t>(section->offset_in_destination);
  *start = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
  return true;
}

}  // namespace

bool _tov_elf_has_sframe_output(tov_link_info *info) {
  if (!info || !info->output_file) return false;
  asection *out = tov_lookup_section(info->output_file, ".sframe");
  if (!out) return false;
  bool worth = false;
  for_each_input(out, [&worth](asection *s) {
    // The visitor stops the walk at the first input larger than a header, as one is enough to
    // settle the answer.
    if (s->size > SFRAME_HEADER_SIZE) worth = true;
    return !worth;
  });
  return worth;
}

// Ties FDE i to relocation i, which relies on the relocations being in FDE order with exactly one
// per FDE. The decoder must already be set in the record.
bool elf_sframe_read_func_relocs(tov *file, asection *section, sframe_section_info *record,
                                 elf_reloc_cursor *cursor) {
  record->fde_count = sframe_decoder_fde_count(record->decoder);
  record->func_records = nullptr;
  if (record->fde_count) {
    // The pool memory is zeroed, so every FDE begins as not deleted and without a relocation.
    record->func_records = static_cast<sframe_func_record *>(
        tov_pool_zalloc(file, uint64_t{record->fde_count} * sizeof(sframe_func_record)));
    if (!record->func_records) return false;
  }
  const bool has_relocs = cursor && cursor->relocs && cursor->current < cursor->end;
  // Linker-made data may lack relocations. Its records keep reloc_offset 0, which is how
  // rebased_start recognises the other layout of start fields.
  if ((section->flags & TOV_SF_MADE_BY_LINKER) && !has_relocs) return true;
  if (!cursor || !cursor->relocs) {
    // FDEs without the relocations of their starts have no known start.
    if (record->fde_count) {
      soft_assert(__LINE__);
      return false;
    }
    return true;
  }
  for (uint32_t i = 0; i < record->fde_count; ++i) {
    cursor->current = cursor->relocs + i;
    if (cursor->current >= cursor->end) {
      soft_assert(__LINE__);
      return false;
    }
    // reloc_offset has 32 bits, so a larger offset is refused instead of being cut short.
    if (cursor->current->r_offset > UINT32_MAX) {
      soft_assert(__LINE__);
      return false;
    }
    record->func_records[i].reloc_offset = static_cast<uint32_t>(cursor->current->r_offset);
    record->func_records[i].reloc_index = i;
    ++cursor->current;
  }
  // Surplus relocations are reported but do not reject the section, since every FDE has found its
  // own by now.
  if (cursor->current != cursor->end) soft_assert(__LINE__);
  return true;
}

bool _tov_elf_read_sframe_section(tov *file, tov_link_info *info, asection *section,
                                  elf_reloc_cursor *cursor) {
  // Returning here leaves the section as it was. The kind test also protects a section whose
  // private_info already belongs to another reader.
  if (section->size == 0 || !(section->flags & TOV_SF_FILE_DATA) ||
      section->special_info_kind != 0 || section->destination_section == &tov_abs_section ||
      !section->backend_data)
    return false;
  elf_link_table *table = elf_table_of(info);
  tov_byte *contents = nullptr;
  sframe_section_info *record = nullptr;
  // From here on each step runs only if the previous one succeeded, so that every outcome passes
  // the single unmapping and the single message below.
  bool ok = table && _tov_elf_mmap_section_contents(file, section, &contents);
  if (ok) {
    record = static_cast<sframe_section_info *>(tov_pool_zalloc(file, sizeof *record));
    ok = record != nullptr;
  }
  if (ok) {
    int error = 0;
    record->decoder = sframe_decode(contents, section->size, &error);
    ok = record->decoder != nullptr;
  }
  // The decoder is not in the table's list yet, so a failure here or in keep_decoder must release
  // it on the spot. The record itself stays in the file's pool.
  if (ok && !elf_sframe_read_func_relocs(file, section, record, cursor)) {
    sframe_decoder_release(&record->decoder);
    ok = false;
  }
  if (ok && !keep_decoder(table, record)) {
    sframe_decoder_release(&record->decoder);
    ok = false;
  }
  if (contents) _tov_elf_munmap_section_contents(section, contents);
  if (!ok) {
    _tov_report_message("error in %pB(%pA); no .sframe will be created", file, section);
    return false;
  }
  // The record is installed last. A section that failed earlier keeps kind 0, so
  // sframe_section_info_of returns null for it and neither pruning nor merging touches it.
  elf_section_info_of(section)->private_info = record;
  section->special_info_kind = ELF_SPECIAL_INFO_SFRAME;
  return true;
}

bool _tov_elf_prune_sframe_section(asection *section, elf_sframe_deleted_test deleted,
                                   elf_reloc_cursor *cursor) {
  sframe_section_info *record = sframe_section_info_of(section);
  if (!record || !cursor || !deleted) return false;
  // Without relocations there is nothing to ask the test about, so linker-made FDEs of that sort
  // are never flagged here.
  if (!cursor->relocs || cursor->relocs == cursor->end) return false;
  bool changed = false;
  const uint64_t reloc_count = static_cast<uint64_t>(cursor->end - cursor->relocs);
  for (uint32_t i = 0; i < record->fde_count; ++i) {
    sframe_func_record &f = record->func_records[i];
    // Every FDE of a section with relocations had one.
    if (f.reloc_offset == 0) soft_assert(__LINE__);
    if (f.reloc_index >= reloc_count) {
      soft_assert(__LINE__);
      continue;
    }
    // The test looks at the cursor's current relocation, so the cursor must be moved before each
    // call.
    cursor->current = cursor->relocs + f.reloc_index;
    if (deleted(f.reloc_offset, cursor)) {
      // The FDE is only flagged. _tov_elf_add_sframe_section leaves it out later, and the indexes
      // of the other FDEs stay valid in the decoder.
      f.deleted = 1;
      changed = true;
    }
  }
  return changed;
}

bool _tov_elf_remember_sframe_output(tov *output, tov_link_info *) {
  elf_output_data *od = output_data_of(output);
  asection *out = od ? tov_lookup_section(output, ".sframe") : nullptr;
  if (!out) return false;
  od->sframe_output = out;
  return true;
}

// Has to run before the inputs are merged, because it installs the records that
// _tov_elf_add_sframe_section requires.
int _tov_elf_discard_sframe_info(tov *output, tov_link_info *info,
                                 elf_sframe_deleted_test deleted) {
  asection *out = output ? tov_lookup_section(output, ".sframe") : nullptr;
  if (!out) return 0;
  bool changed = false, failed = false;
  for_each_input(out, [&](asection *s) {
    if (s->size == 0 || !is_elf_file(s->owner)) return true;
    elf_reloc_cursor cursor;
    if (!_tov_elf_gc_read_symbols(&cursor, info, s, elf_link_keep_memory(info))) {
      // A cursor that cannot be set up stops the walk, and the output section is then not
      // recorded. A section that merely cannot be decoded does not stop it.
      failed = true;
      return false;
    }
    const uint64_t size = s->size;
    if (_tov_elf_read_sframe_section(s->owner, info, s, &cursor) &&
        _tov_elf_prune_sframe_section(s, deleted, &cursor) && s->size != size)
      changed = true;
    return true;
  });
  if (failed || !_tov_elf_remember_sframe_output(output, info)) return -1;
  return changed ? 1 : 0;
}

// Returning false before the merge loop leaves the decoder in the table's list, where
// _tov_elf_free_sframe_state releases it.
bool _tov_elf_add_sframe_section(tov *output, tov_link_info *info, asection *section,
                                 const tov_byte *contents) {
  elf_link_table *table = elf_table_of(info);
  sframe_section_info *record = sframe_section_info_of(section);
  if (!table || !record || !record->decoder || !contents) return false;
  sframe_decoder *decoder = record->decoder;

  // The first section merged fixes the ABI and the fixed FP and RA offsets of the whole output.
  // Later sections are checked against its ABI and version.
  if (!table->sframe_encoder) {
    const uint8_t abi = sframe_decoder_abi(decoder);
    if (abi == 0) return false;
    int error = 0;
    table->sframe_encoder =
        sframe_encoder_create(SFRAME_VERSION_2, 0, abi, sframe_decoder_fixed_fp_offset(decoder),
                              sframe_decoder_fixed_ra_offset(decoder), &error);
    if (!table->sframe_encoder) return false;
  }
  elf_output_data *od = output_data_of(output);
  if (!od) return false;
  // Normally recorded by the discard step; the lookup covers a link in which that has not
  // happened.
  if (!od->sframe_output) {
    od->sframe_output = tov_lookup_section(output, ".sframe");
    if (!od->sframe_output) return false;
  }
  sframe_encoder *encoder = table->sframe_encoder;
  if (sframe_decoder_abi(decoder) != sframe_encoder_abi(encoder)) {
    _tov_report_message("input SFrame sections with different abi prevent .sframe generation");
    return false;
  }
  if (sframe_decoder_version(decoder) != SFRAME_VERSION_2 ||
      sframe_encoder_version(encoder) != SFRAME_VERSION_2) {
    _tov_report_message(
        "input SFrame sections with different format versions prevent .sframe generation");
    return false;
  }

  const bool relocatable = info->output_kind == 2;
  // Inputs are appended one after another, so this section's FDEs begin at the encoder's present
  // count. Deleted and skipped FDEs take no index, which is why added is counted apart from i.
  const uint32_t first = sframe_encoder_fde_count(encoder);
  uint32_t added = 0;
  for (uint32_t i = 0; i < record->fde_count && !table->sframe_merge_failed; ++i) {
    if (record->func_records[i].deleted) continue;
    uint32_t fre_count = 0, size = 0;
    int32_t start = 0;
    uint8_t info_byte = 0, rep_block = 0;
    if (sframe_decoder_read_fde(decoder, i, &fre_count, &size, &start, &info_byte, &rep_block) !=
        0) {
      soft_assert(__LINE__);
      continue;
    }
    // A relocatable output keeps the start as it was decoded; any other output needs it recomputed
    // from the relocated contents.
    if (!relocatable && !rebased_start(output, section, contents, record, i, &start)) {
      // The start field lies outside the section: the FDE cannot be placed.
      soft_assert(__LINE__);
      continue;
    }
    // The FDE has to go in before its FREs, since they are attached to it by index.
    if (sframe_encoder_append_fde(encoder, start, size, info_byte, rep_block, fre_count) != 0) {
      soft_assert(__LINE__);
      table->sframe_merge_failed = true;
      break;
    }
    ++added;
    for (uint32_t j = 0; j < fre_count; ++j) {
      sframe_fre fre;
      if (sframe_decoder_get_fre(decoder, i, j, &fre) != 0) continue;
      // With 5 FDEs already in the encoder and input FDE 0 deleted, FDE 1 makes added 1 and its
      // FREs go to 5 + 1 - 1 = 5; FDE 2 gets index 6.
      if (sframe_encoder_add_fre(encoder, first + added - 1, &fre) != 0) {
        soft_assert(__LINE__);
        table->sframe_merge_failed = true;
        break;
      }
    }
  }
  // Reached after a refused entry too, so true does not mean that everything was merged;
  // sframe_merge_failed carries that news to the emit step. The record stays, but its null decoder
  // makes a second merge fail.
  drop_decoder(table, record);
  return true;
}

bool _tov_elf_emit_sframe_section(tov *output, tov_link_info *info) {
  elf_output_data *od = output_data_of(output);
  elf_link_table *table = elf_table_of(info);
  if (!od || !od->sframe_output) return true;
  asection *section = od->sframe_output;
  if (table && table->sframe_merge_failed) {
    // The encoder lacks entries it was given: what it holds is not the inputs' data.
    _tov_report_message(
        "%pB(%pA): error: input SFrame sections could not be merged; no .sframe will be created",
        output, section);
    // The cause must be read while the encoder still exists, as the next line releases it.
    const bool no_memory = table->sframe_encoder && table->sframe_encoder->sfe_failed;
    sframe_encoder_release(&table->sframe_encoder);
    tov_set_error(no_memory ? TOV_ERR_NO_MEMORY : TOV_ERR_BAD_VALUE);
    return false;
  }
  size_t size = 0;
  int error = 0;
  const unsigned char *image =
      sframe_encoder_write_sframe(table ? table->sframe_encoder : nullptr, &size, &error);
  // Without an image the output section gets size 0.
  if (!image) size = 0;
  section->size = size;
  // A section with a destination is written into it at its own offset; one without is written to
  // directly from offset 0.
  asection *destination = section->destination_section ? section->destination_section : section;
  const file_ptr at =
      section->destination_section ? static_cast<file_ptr>(section->offset_in_destination) : 0;
  const bool stored = tov_set_section_contents(output, destination, image, at, size);
  if (stored && info->output_kind != 2 && section->backend_data)
    elf_section_info_of(section)->header.sh_size = size;
  // Released only after the image has been stored, and whether or not storing it succeeded.
  if (table) sframe_encoder_release(&table->sframe_encoder);
  return stored;
}

void _tov_elf_free_sframe_state(elf_link_table *table) {
  if (!table) return;
  sframe_encoder_release(&table->sframe_encoder);
  if (table->sframe_decoders) {
    // Slots of merged sections are already null here; the rest belong to sections that were read
    // but not merged.
    for (sframe_decoder *&d : table->sframe_decoders->live) sframe_decoder_release(&d);
    delete table->sframe_decoders;
    table->sframe_decoders = nullptr;
  }
  table->sframe_merge_failed = false;
}
