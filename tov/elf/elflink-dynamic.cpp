// The sections a dynamic link makes itself (GOT, PLT, ".dynsym", ".dynstr", ".dynamic",
// hash and version sections, copy-relocation space), the entries of ".dynamic", DT_NEEDED
// entries, the dynamic reloc section of an input section, section start and stop
// symbols, and the standard dynamic tags.

#include <cstdlib>
#include <cstring>

#include "tov/elf/elf-segmap.h"
#include "tov/elf/elflink.h"
#include "tov/tov.h"
#include "tov/writer.h"

namespace {

constexpr uint64_t DT_PLTGOT = 3, DT_RELASZ = 8, DT_RELAENT = 9, DT_RELSZ = 18, DT_RELENT = 19,
                   DT_PLTREL = 20, DT_DEBUG = 21, DT_TEXTREL = 22, DT_TLSDESC_PLT = 0x6ffffef6,
                   DT_TLSDESC_GOT = 0x6ffffef7;
constexpr uint32_t DF_TEXTREL = 0x4;

bool is_shared_or_plugin(const tov *f) {
  return f->flags & (TOV_FILE_DYNAMIC | TOV_FILE_PLUGIN_PLACEHOLDER);
}

// align is the exponent of a power of two, so 3 asks for 8 bytes. Null means that the section
// could not be added or that the exponent is over 62; the second case sets TOV_ERR_BAD_VALUE here.
asection *make(tov *file, const char *name, flagword flags, unsigned align) {
  asection *s = tov_add_section_with_flags(file, name, flags);
  if (!s) return nullptr;
  if (align > 62) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return nullptr;
  }
  s->align_log2 = align;
  return s;
}

void set_entry_size(asection *s, unsigned size) {
  if (elf_section_info *si = elf_section_info_of(s)) si->header.sh_entsize = size;
}

}  // namespace

elf_link_hash_entry *_tov_elf_define_section_start_symbol(tov *file, tov_link_info *info,
                                                          asection *section, const char *name) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return nullptr;
  tov_link_hash_entry *existing = tov_link_hash_lookup(info->link_table, name, false, false, false);
  // Reset to unseen, the old entry no longer stands as a definition or reference when the add call
  // below enters the name again; bh keeps pointing at that entry, or starts null when there is
  // none.
  if (existing) existing->type = TOV_LINK_SYM_UNSEEN;  // left by an unused as-needed library
  tov_link_hash_entry *bh = existing;
  const elf_backend_data *b = elf_backend_of(file);
  if (!_tov_generic_link_add_one_symbol(info, file, name, TOV_SYM_GLOBAL, section, 0, nullptr,
                                        false, elf_backend_flag(b, ELF_BACKEND_LINK_COLLECT), &bh))
    return nullptr;
  if (!bh) {
    elflink_soft_assert(171);
    return nullptr;
  }
  elf_link_hash_entry *h = elf_entry(bh);
  h->set_def_in_object();
  h->set_foreign_origin(false);
  h->root.link_flags |= TOV_LINK_BUILT_IN_DEFINITION;
  h->set_elf_type(STT_OBJECT);
  if (h->visibility() != STV_INTERNAL) h->set_visibility(STV_HIDDEN);
  elflink_hide(info, h, true);
  return h;
}

// Makes the GOT sections once per link: got_section doubles as the mark that they exist, so a call
// after the first returns at once, as may happen when the PLT maker below calls in.
bool _tov_elf_make_got_sections(tov *file, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return false;
  if (table->got_section) return true;
  const elf_backend_data *b = elf_backend_of(file);
  flagword f = b->dynamic_section_flags;
  unsigned a = b->layout->file_align_log2;
  bool rela = elf_backend_flag(b, ELF_BACKEND_RELA_PLTS_AND_COPIES);
  table->got_reloc_section = make(file, rela ? ".rela.got" : ".rel.got", f | TOV_SF_READ_ONLY, a);
  if (!table->got_reloc_section) return false;
  table->got_section = make(file, ".got", f, a);
  if (!table->got_section) return false;
  // last ends up as .got.plt where the back end wants one and as .got otherwise. Both the reserved
  // header and _GLOBAL_OFFSET_TABLE_ belong to that section.
  asection *last = table->got_section;
  if (elf_backend_flag(b, ELF_BACKEND_WANT_GOT_PLT)) {
    table->got_plt_section = make(file, ".got.plt", f, a);
    if (!table->got_plt_section) return false;
    last = table->got_plt_section;
  }
  // The header is reserved right after the section is made, so entries allocated later start
  // behind it: with a header of 24 bytes the first one lands at offset 24.
  last->size += b->link ? b->link->got_header_size : 0;
  if (elf_backend_flag(b, ELF_BACKEND_WANT_GOT_SYMBOL)) {
    table->got_symbol =
        _tov_elf_define_section_start_symbol(file, info, last, "_GLOBAL_OFFSET_TABLE_");
    if (!table->got_symbol) return false;
  }
  return true;
}

// Picks the file that will own the dynamic sections, makes them in it, and then has the back end
// add its own through a hook that must exist. Once all of this has succeeded, further calls return
// at once.
bool _tov_elf_create_dynamic_tables(tov *file, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return false;
  if (table->dynamic_sections_made) return true;
  if (!table->dynamic_file) {
    tov *chosen = file;
    // A shared library or plugin file is passed over in favour of the first ordinary ELF input
    // with the link's target id. This matters for tov_elf_append_needed_entry, which passes its
    // library. If no input fits, the given file is used after all.
    if (is_shared_or_plugin(file)) {
      for (tov *in = info->input_files; in; in = in->link.next) {
        if (is_shared_or_plugin(in) || (in->flags & TOV_FILE_LINKER_CREATED)) continue;
        if (!in->target || in->target->flavour != TOV_FLAVOUR_ELF || !in->format_data) continue;
        if ((elf_file_data_of(in)->object_flags & ELF_OBJECT_TARGET_ID_MASK) != table->target_id)
          continue;
        chosen = in;
        break;
      }
    }
    table->dynamic_file = chosen;
  }
  if (!table->dynamic_strings && !(table->dynamic_strings = _tov_elf_strtab_init())) return false;
  tov *d = table->dynamic_file;
  const elf_backend_data *b = elf_backend_of(d);
  flagword f = b->dynamic_section_flags;
  flagword ro = f | TOV_SF_READ_ONLY;
  unsigned a = b->layout->file_align_log2;
  if (info->output_kind <= 1 && info->has_interpreter && !make(d, ".interp", ro, 0)) return false;
  if (!make(d, ".gnu.version_d", ro, a)) return false;
  if (!make(d, ".gnu.version", ro, 1)) return false;
  if (!make(d, ".gnu.version_r", ro, a)) return false;
  if (!(table->dynsym_section = make(d, ".dynsym", ro, a))) return false;
  if (!make(d, ".dynstr", ro, 0)) return false;
  // .dynamic takes f without the read-only flag added for its neighbours: the run-time linker may
  // write into it, for instance to fill in DT_DEBUG.
  if (!(table->dynamic_section = make(d, ".dynamic", f, a))) return false;
  table->dynamic_symbol =
      _tov_elf_define_section_start_symbol(d, info, table->dynamic_section, "_DYNAMIC");
  if (!table->dynamic_symbol) return false;
  if (info->emit_sysv_hash) {
    asection *s = make(d, ".hash", ro, a);
    if (!s) return false;
    set_entry_size(s, b->layout->hash_entry_size);
  }
  if (info->emit_bloom_hash && !(b->link && b->link->xhash_record_position)) {
    asection *s = make(d, ".gnu.hash", ro, a);
    if (!s) return false;
    // In a 64-bit file the table mixes 8-byte filter words with 4-byte buckets and chains, so no
    // single entry size fits and 0 is recorded; in a 32-bit file each word has 4 bytes.
    set_entry_size(s, b->layout->arch_bits == 64 ? 0 : 4);
  }
  if (info->pack_relative_relocs && !(table->relr_section = make(d, ".relr.dyn", ro, a)))
    return false;
  if (!b->link || !b->link->create_dynamic_sections || !b->link->create_dynamic_sections(d, info))
    return false;
  // Set last, because _tov_elf_append_standard_dynamic_tags takes this flag as proof that the
  // sections are there.
  table->dynamic_sections_made = true;
  return true;
}

bool _tov_elf_create_plt_sections(tov *file, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return false;
  const elf_backend_data *b = elf_backend_of(file);
  flagword f = b->dynamic_section_flags;
  flagword ro = f | TOV_SF_READ_ONLY;
  unsigned a = b->layout->file_align_log2;
  // A PLT that is not loaded loses the code, loaded and file-data flags; the usual one is loaded
  // code that occupies memory.
  flagword plt_flags = elf_backend_flag(b, ELF_BACKEND_PLT_NOT_LOADED)
                           ? f & ~(TOV_SF_CODE | TOV_SF_LOADED | TOV_SF_FILE_DATA)
                           : f | TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_CODE;
  if (elf_backend_flag(b, ELF_BACKEND_PLT_READONLY)) plt_flags |= TOV_SF_READ_ONLY;
  unsigned plt_align =
      (b->flags & ELF_BACKEND_PLT_ALIGNMENT_MASK) >> ELF_BACKEND_PLT_ALIGNMENT_SHIFT;
  if (!(table->plt_section = make(file, ".plt", plt_flags, plt_align))) return false;
  if (elf_backend_flag(b, ELF_BACKEND_WANT_PLT_SYMBOL)) {
    table->plt_symbol = _tov_elf_define_section_start_symbol(file, info, table->plt_section,
                                                             "_PROCEDURE_LINKAGE_TABLE_");
    if (!table->plt_symbol) return false;
  }
  bool rela = elf_backend_flag(b, ELF_BACKEND_RELA_PLTS_AND_COPIES);
  if (!(table->plt_reloc_section = make(file, rela ? ".rela.plt" : ".rel.plt", ro, a)))
    return false;
  if (!_tov_elf_make_got_sections(file, info)) return false;
  // .dynbss has neither the loaded nor the file-data flag: it takes memory but no file space, like
  // .bss. Its alignment starts at 0, and _tov_elf_place_copy_symbol raises it as symbols move in.
  if (elf_backend_flag(b, ELF_BACKEND_WANT_DYNBSS)) {
    if (!(table->dynbss_section =
              make(file, ".dynbss", TOV_SF_OCCUPIES_MEMORY | TOV_SF_MADE_BY_LINKER, 0)))
      return false;
    if (elf_backend_flag(b, ELF_BACKEND_WANT_DYNRELRO) &&
        !(table->data_rel_ro_section = make(file, ".data.rel.ro", f, 0)))
      return false;
    if (info->output_kind <= 1) {
      if (!(table->bss_copy_reloc_section = make(file, rela ? ".rela.bss" : ".rel.bss", ro, a)))
        return false;
      if (elf_backend_flag(b, ELF_BACKEND_WANT_DYNRELRO) &&
          !(table->data_rel_ro_copy_reloc_section =
                make(file, rela ? ".rela.data.rel.ro" : ".rel.data.rel.ro", ro, a)))
        return false;
    }
  }
  return true;
}

// Finds the first thread-local section and gives it the largest alignment of the unbroken run of
// thread-local sections that starts there, since the run forms one TLS segment. With exponents 3
// for .tdata and 5 for .tbss, .tdata ends up with 5. Without such a section the result, also
// stored in tls_section, is null.
asection *_tov_elf_find_tls_sections(tov *output, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  asection *first = nullptr;
  for (asection *s = output->sections; s; s = s->next)
    if (s->flags & TOV_SF_THREAD_LOCAL) {
      first = s;
      break;
    }
  if (first) {
    unsigned align = first->align_log2;
    for (asection *s = first; s && (s->flags & TOV_SF_THREAD_LOCAL); s = s->next)
      if (s->align_log2 > align) align = s->align_log2;
    first->align_log2 = align;
  }
  if (table) table->tls_section = first;
  return first;
}

// Grows the contents of .dynamic by one entry and writes it at the old end. With 16-byte entries
// and a size of 32, the buffer grows to 48 and the entry goes to offset 32. Entries keep the order
// of the calls.
bool _tov_elf_append_dynamic_tag(tov_link_info *info, tov_vma tag, tov_vma value) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return false;
  // _tov_elf_number_dynamic_symbols gives section symbols an index only when this flag is set, so
  // the reloc tags have to be added before the numbering.
  if (tag == DT_RELA || tag == DT_REL) table->has_dynamic_relocs = true;
  asection *s = table->dynamic_section;
  if (!s) {
    elflink_soft_assert(3752);
    return false;
  }
  tov *d = table->dynamic_file;
  const elf_class_layout *layout = elf_backend_of(d)->layout;
  tov_size_type size = s->size + layout->dyn_size;
  auto *grown = static_cast<tov_byte *>(tov_realloc(s->contents, size));
  if (!grown) return false;
  s->contents = grown;
  Elf_Internal_Dyn dyn{tag, value};
  layout->swap_dyn_out(d, &dyn, s->contents + s->size);
  // The size moves only after the entry is written; a failed realloc returns earlier and leaves
  // both fields as they were.
  s->size = size;
  return true;
}

uint64_t elflink_dynamic_entry_count(tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table || !table->dynamic_section) return 0;
  return table->dynamic_section->size / elf_backend_of(table->dynamic_file)->layout->dyn_size;
}

bool elflink_dynamic_entry(tov_link_info *info, uint64_t i, Elf_Internal_Dyn *out) {
  // This bound also covers a missing table or section, as the count is then 0; the uses below need
  // no check of their own.
  if (i >= elflink_dynamic_entry_count(info)) return false;
  elf_link_table *table = elf_table_of(info);
  const elf_class_layout *layout = elf_backend_of(table->dynamic_file)->layout;
  layout->swap_dyn_in(table->dynamic_file, table->dynamic_section->contents + i * layout->dyn_size,
                      out);
  return true;
}

// Needs input sections already mapped to output sections. It unlinks empty dynamic reloc and PLT
// sections from the output, drops the .dynamic entries that described the PLT relocs, and has the
// segments planned again. Output kind 2 and links without dynamic sections are left alone.
bool _tov_elf_strip_empty_dynamic_relocs(tov_link_info *info) {
  if (info->output_kind == 2) return true;
  elf_link_table *table = elf_table_of(info);
  if (!table) return false;
  if (!table->dynamic_file || !table->dynamic_section) return true;
  tov *output = info->output_file;
  asection *plt_out = table->plt_section ? table->plt_section->destination_section : nullptr;
  asection *pltrel_out =
      table->plt_reloc_section ? table->plt_reloc_section->destination_section : nullptr;
  bool removed = false, plt_removed = false;
  // link is the address of the pointer that leads to the current section, so the head and a middle
  // section are unlinked alike. After a removal it stays put, because it already leads to the next
  // section.
  for (asection **link = &output->sections; *link;) {
    asection *s = *link;
    bool dyn = strcmp(s->name, ".rela.dyn") == 0 || strcmp(s->name, ".rel.dyn") == 0;
    if (s->size == 0 && (dyn || s == plt_out || s == pltrel_out)) {
      *link = s->next;
      if (s->next) s->next->prev = s->prev;
      if (output->last_section == s) output->last_section = s->prev;
      --output->section_count;
      removed = true;
      // An empty .rela.dyn or .rel.dyn is marked itself, whereas for the PLT sections the mark
      // goes to the linker-made section that was mapped there, so that its destination no longer
      // leads to the unlinked section.
      if (dyn) {
        s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
        s->destination_section = &tov_abs_section;
      } else {
        asection *in = s == plt_out ? table->plt_section : table->plt_reloc_section;
        in->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
        in->destination_section = &tov_abs_section;
        if (s == plt_out) plt_removed = true;
      }
      continue;
    }
    link = &s->next;
  }
  asection *d = table->dynamic_section;
  // Compacts the entries in place without changing the section size. From NEEDED, PLTRELSZ,
  // PLTREL, JMPREL, NULL the first stays, NULL moves from slot 4 to slot 1, kept ends at 2, and
  // slots 2 to 4 are written as NULL.
  if (plt_removed && d->size) {
    const elf_class_layout *layout = elf_backend_of(table->dynamic_file)->layout;
    uint64_t n = d->size / layout->dyn_size, kept = 0;
    for (uint64_t i = 0; i < n; ++i) {
      Elf_Internal_Dyn dyn;
      layout->swap_dyn_in(table->dynamic_file, d->contents + i * layout->dyn_size, &dyn);
      if (dyn.d_tag == DT_PLTRELSZ || dyn.d_tag == DT_PLTREL || dyn.d_tag == DT_JMPREL) continue;
      if (kept != i)
        memmove(d->contents + kept * layout->dyn_size, d->contents + i * layout->dyn_size,
                layout->dyn_size);
      ++kept;
    }
    // The freed tail holds DT_NULL entries: copies of the last entry would repeat it.
    Elf_Internal_Dyn null_entry{DT_NULL, 0};
    for (uint64_t i = kept; i < n; ++i)
      layout->swap_dyn_out(table->dynamic_file, &null_entry, d->contents + i * layout->dyn_size);
  }
  // The segments planned so far may hold the removed sections: plan them again.
  if (removed && output->target->flavour == TOV_FLAVOUR_ELF && output->format_data &&
      elf_file_data_of(output)->output) {
    elf_file_data_of(output)->output->segment_plan = nullptr;
    if (!_tov_elf_plan_program_headers(output, info, nullptr)) return false;
  }
  return true;
}

// Returns 0 when a DT_NEEDED entry was added, 1 when the library was already listed, and -1 on
// failure.
int tov_elf_append_needed_entry(tov *library, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return -1;
  if (!table->dynamic_strings && !(table->dynamic_strings = _tov_elf_strtab_init())) return -1;
  const char *name = tov_elf_shared_object_name(library);
  if (!name) name = library->filename;
  uint64_t before = table->dynamic_strings->count;
  uint64_t index = _tov_elf_strtab_add_string(table->dynamic_strings, name, false);
  if (index == ELF_STRTAB_FAILED) return -1;
  // An index below the earlier count means that the name was in the string table before. Only then
  // can an entry for it exist, so only then are the entries scanned.
  if (index < before) {
    uint64_t n = elflink_dynamic_entry_count(info);
    for (uint64_t i = 0; i < n; ++i) {
      Elf_Internal_Dyn dyn;
      elflink_dynamic_entry(info, i, &dyn);
      if (dyn.d_tag == DT_NEEDED && dyn.d_val == index) {
        // No new entry will hold the string, so the use that the add call counted is given back.
        _tov_elf_strtab_drop_ref(table->dynamic_strings, index);
        return 1;
      }
    }
  }
  if (!_tov_elf_create_dynamic_tables(library, info)) return -1;
  return _tov_elf_append_dynamic_tag(info, DT_NEEDED, index) ? 0 : -1;
}

// ---------------------------------------------------------------------------------------
// Dynamic reloc sections

namespace {

// Joins prefix and name: ".rela" and ".text" need 5 + 5 + 1 = 11 bytes for ".rela.text". The
// memory comes from the file's pool, so the callers do not free it.
char *reloc_section_name(tov *file, const asection *section, bool is_rela) {
  if (!section->name) return nullptr;
  const char *prefix = is_rela ? ".rela" : ".rel";
  size_t n = strlen(prefix) + strlen(section->name) + 1;
  char *name = static_cast<char *>(tov_pool_alloc(file, n));
  if (name) {
    strcpy(name, prefix);
    strcat(name, section->name);
  }
  return name;
}

}  // namespace

// Only looks: null means that no such section was found, or no name could be built. A hit is
// cached in the section info, and a cached section is returned without regard to is_rela.
asection *_tov_elf_find_dynamic_reloc_section(tov *file, asection *section, bool is_rela) {
  elf_section_info *si = elf_section_info_of(section);
  if (si && si->dynamic_reloc_section) return si->dynamic_reloc_section;
  char *name = reloc_section_name(file, section, is_rela);
  if (!name) return nullptr;
  asection *s = tov_lookup_linker_created_section(file, name);
  if (s && si) si->dynamic_reloc_section = s;
  return s;
}

asection *_tov_elf_find_or_make_dynamic_reloc_section(asection *section, tov *dynamic_file,
                                                      unsigned alignment_power, tov *file,
                                                      bool is_rela) {
  elf_section_info *si = elf_section_info_of(section);
  if (si && si->dynamic_reloc_section) return si->dynamic_reloc_section;
  char *name = reloc_section_name(file, section, is_rela);
  if (!name) return nullptr;
  asection *s = tov_lookup_linker_created_section(dynamic_file, name);
  if (!s) {
    flagword f =
        TOV_SF_FILE_DATA | TOV_SF_READ_ONLY | TOV_SF_CONTENTS_IN_MEMORY | TOV_SF_MADE_BY_LINKER;
    // Relocs take memory at run time only if the section they apply to does; those for debug data,
    // say, stay in the file.
    if (section->flags & TOV_SF_OCCUPIES_MEMORY) f |= TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED;
    s = alignment_power > 62 ? nullptr : tov_add_section_with_flags(dynamic_file, name, f);
    if (s) {
      s->align_log2 = alignment_power;
      if (elf_section_info *rsi = elf_section_info_of(s))
        rsi->header.sh_type = is_rela ? SHT_RELA : SHT_REL;
    }
  }
  // A null stored after a failure reads as not cached, so the next call tries again.
  if (si) si->dynamic_reloc_section = s;
  return s;
}

namespace {

// reloc_count is the write cursor, so contents must have been allocated for all records
// beforehand. With 24-byte records and a count of 2 the record starts at 48: a section of 72 bytes
// just holds it, one of 71 does not.
bool add_reloc_entry(tov *output, asection *s, const Elf_Internal_Rela *r, bool rela, int line) {
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  uint64_t size = rela ? layout->rela_size : layout->rel_size;
  // The count is widened before the multiplication. The test below compares at with the size
  // first, so that the subtraction after it cannot wrap.
  uint64_t at = uint64_t{s->reloc_count} * size;
  // A record past the section's end is not written: the link fails instead of writing
  // beyond the contents.
  if (!s->contents || at > s->size || s->size - at < size) {
    elflink_soft_assert(line);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  if (rela)
    layout->swap_rela_out(output, r, s->contents + at);
  else
    layout->swap_rel_out(output, r, s->contents + at);
  ++s->reloc_count;
  return true;
}

}  // namespace

bool _tov_elf_add_rela_entry(tov *output, asection *s, const Elf_Internal_Rela *r) {
  return add_reloc_entry(output, s, r, true, 15599);
}

bool _tov_elf_add_rel_entry(tov *output, asection *s, const Elf_Internal_Rela *r) {
  return add_reloc_entry(output, s, r, false, 15610);
}

// ---------------------------------------------------------------------------------------
// Section-bound symbols and the standard tags

tov_link_hash_entry *_tov_elf_define_section_bound_symbol(tov_link_info *info, const char *name,
                                                          asection *section) {
  // Null has several meanings here: nothing wanted the name, it is already linker-defined, or
  // exporting it failed.
  if (!info->link_table) return nullptr;
  tov_link_hash_entry *bh = tov_link_hash_lookup(info->link_table, name, false, false, true);
  if (!bh || (bh->link_flags & TOV_LINK_LINKER_DEFINED)) return nullptr;
  elf_link_hash_entry *h = elf_entry(bh);
  bool undefined = bh->type == TOV_LINK_SYM_UNDEFINED || bh->type == TOV_LINK_SYM_WEAK_UNDEFINED;
  // A definition in a shared library does not stop the takeover. The version is cleared below
  // because it may have come with that definition.
  bool referenced = (h->ref_from_object() || h->def_in_shared()) && !h->def_in_object() &&
                    bh->type != TOV_LINK_SYM_COMMON;
  if (!undefined && !referenced) return nullptr;
  h->version_info = nullptr;
  bh->type = TOV_LINK_SYM_DEFINED;
  bh->def_section = section;
  bh->def_value = 0;
  h->set_def_in_object();
  h->set_def_in_shared(false);
  // binds_symbolically tests this mark, so references from inside a shared output can bind to this
  // definition rather than to another module's symbol of the same name.
  h->set_section_bound();
  h->vtable_info = section;
  if (name[0] == '.') {
    elflink_hide(info, h, true);
  } else if (h->visibility() == STV_DEFAULT) {
    h->set_visibility(info->bound_symbol_visibility);
    if ((h->ref_from_shared() || h->def_in_shared()) && !tov_elf_add_dynamic_symbol(info, h))
      return nullptr;
  }
  return bh;
}

// Relocs are counted by input section, but the output section decides whether they hit read-only
// memory. The input section is returned so that messages can name it and its owner.
asection *_tov_elf_readonly_dynrelocs_section(elf_link_hash_entry *h) {
  for (elf_dynamic_reloc_counter *p = h->dynamic_relocs; p; p = p->next) {
    asection *out = p->section ? p->section->destination_section : nullptr;
    if (out && (out->flags & TOV_SF_READ_ONLY)) return p->section;
  }
  return nullptr;
}

bool _tov_elf_warn_readonly_dynrelocs(elf_link_hash_entry *h, tov_link_info *info) {
  if (h->root.type == TOV_LINK_SYM_ALIAS) return true;
  asection *s = _tov_elf_readonly_dynrelocs_section(h);
  if (!s) return true;
  info->dynamic_flags |= DF_TEXTREL;
  if (info->callbacks && info->callbacks->map_message)
    info->callbacks->map_message(
        "%pB: dynamic relocation against `%pT' in read-only section `%pA'\n", s->owner,
        h->root.root.string, s);
  if (info->textrel_check_mode && info->callbacks && info->callbacks->error_message)
    info->callbacks->error_message(
        "%P: %pB: warning: relocation against `%s' in read-only section `%pA'\n", s->owner,
        h->root.root.string, s);
  // One such reloc settles DF_TEXTREL, so false reports the find to the table walk.
  return false;
}

namespace {

struct readonly_walk {
  tov_link_info *info;
};

bool warn_readonly_entry(tov_link_hash_entry *e, void *data) {
  return _tov_elf_warn_readonly_dynrelocs(elf_entry(e), static_cast<readonly_walk *>(data)->info);
}

}  // namespace

// Runs before addresses and sizes are final. Values that depend on them go in as 0, which reserves
// the entry's room in .dynamic; DT_PLTREL and the entry-size tags already get their real values.
bool _tov_elf_append_standard_dynamic_tags(tov *output, tov_link_info *info,
                                           bool need_dynamic_relocs) {
  elf_link_table *table = elf_table_of(info);
  if (!table || !table->dynamic_sections_made) return true;
  const elf_backend_data *b = elf_backend_of(output);
  bool rela = elf_backend_flag(b, ELF_BACKEND_RELA_PLTS_AND_COPIES);
  auto add = [&](uint64_t tag, uint64_t value) {
    return _tov_elf_append_dynamic_tag(info, tag, value);
  };
  if (info->output_kind <= 1 && !add(DT_DEBUG, 0)) return false;
  if ((table->needs_dt_pltgot || (table->plt_section && table->plt_section->size)) &&
      !add(DT_PLTGOT, 0))
    return false;
  // These three tags go in together; _tov_elf_strip_empty_dynamic_relocs takes out the same three
  // if the output .plt proves empty.
  if (table->needs_dt_jmprel || (table->plt_reloc_section && table->plt_reloc_section->size)) {
    if (!add(DT_PLTRELSZ, 0) || !add(DT_PLTREL, rela ? DT_RELA : DT_REL) || !add(DT_JMPREL, 0))
      return false;
  }
  if (table->tlsdesc_plt_offset && (!add(DT_TLSDESC_PLT, 0) || !add(DT_TLSDESC_GOT, 0)))
    return false;
  if (need_dynamic_relocs) {
    bool ok = rela ? add(DT_RELA, 0) && add(DT_RELASZ, 0) && add(DT_RELAENT, b->layout->rela_size)
                   : add(DT_REL, 0) && add(DT_RELSZ, 0) && add(DT_RELENT, b->layout->rel_size);
    if (!ok) return false;
    // A flag set earlier makes the walk needless. It is tested again afterwards because the walk
    // itself may set it.
    if (!(info->dynamic_flags & DF_TEXTREL)) {
      readonly_walk walk{info};
      tov_link_hash_traverse(info->link_table, warn_readonly_entry, &walk);
    }
    if (info->dynamic_flags & DF_TEXTREL) {
      // Indirect function resolvers can run while relocations are still being applied, when text
      // pages made writable for that may not be executable.
      if (table->has_ifunc_resolvers && info->callbacks && info->callbacks->error_message)
        info->callbacks->error_message(
            "%P: warning: YINT indirect functions with DT_TEXTREL may result in a segfault at "
            "runtime; recompile with %s\n",
            info->output_kind == 3 ? "-fPIC" : "-fPIE");
      if (!add(DT_TEXTREL, 0)) return false;
    }
  }
  return true;
}
