// The symbols of the final link: the pending-symbol buffer that collects ".symtab" and
// writes it in one piece, the global symbols of the link table with their ".dynsym",
// ".hash" and ".gnu.version" entries, the representability check of a dynamic symbol's
// section index, the import library, the final link's local-name table and the spare
// entries at the end of ".dynamic".

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

// Parked in st_name of a pending symbol that has no name. elf_link_flush_output_symbols turns it
// into offset 0 instead of looking it up in the string table.
constexpr uint64_t kNoName = ~uint64_t{0};
constexpr uint64_t DT_RELACOUNT = 0x6ffffff9, DT_RELCOUNT = 0x6ffffffa, DT_RELRSZ = 35,
                   DT_RELR = 36, DT_RELRENT = 37;
constexpr uint32_t SHT_RELA_TYPE = 4, SHT_REL_TYPE = 9;
// Top bit of a 16-bit ".gnu.version" entry; the version number uses the bits below it, so the two
// can be combined with an OR.
constexpr uint16_t kHiddenVersion = 0x8000;
// First of the section indexes that ELF reserves. A real section with this number or a higher one
// cannot be told from a reserved index in a 16-bit st_shndx.
constexpr uint32_t kMaxSections = 0xff00;

// A file without a target counts as little-endian.
bool big_endian(const tov *file) {
  return file->target && file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

// Works byte by byte, so p needs no alignment; size may be at most 8. The bytes 01 02 give 0x0102
// in a big-endian file and 0x0201 in a little-endian one.
uint64_t get_word(const tov *file, const tov_byte *p, unsigned size) {
  uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i)
    v = big_endian(file) ? v << 8 | p[i] : v | uint64_t{p[i]} << (8 * i);
  return v;
}

// Counterpart of get_word. Bits of v above the given size are dropped silently, so the caller must
// know that the value fits.
void put_word(const tov *file, tov_byte *p, unsigned size, uint64_t v) {
  for (unsigned i = 0; i < size; ++i) {
    // With size 4 the first byte takes shift 24 in a big-endian file and shift 0 in a
    // little-endian one.
    unsigned shift = big_endian(file) ? 8 * (size - 1 - i) : 8 * i;
    p[i] = static_cast<tov_byte>(v >> shift);
  }
}

// Null unless the output has an ELF target and its format data, so has_symtab can be asked about
// an output of another flavour.
elf_file_data *elf_data(tov *output) {
  if (!output->target || output->target->flavour != TOV_FLAVOUR_ELF || !output->format_data)
    return nullptr;
  return elf_file_data_of(output);
}

bool has_symtab(tov *output) {
  elf_file_data *d = elf_data(output);
  // Section index 0 is the ELF null section, so zero stands for an output without ".symtab".
  return d && d->symbol_table_index != 0;
}

// "name@@VER" of a shared library's default version as "name@VER"; null when out of memory.
const char *last_version_only(tov *output, const char *name) {
  const char *first = strchr(name, '@'), *last = strrchr(name, '@');
  // A name with no '@' or just one comes back as the same pointer, without a copy.
  if (!first || first == last) return name;
  // For "foo@@V1", first is at 3 and last at 4: head is 3, tail is 3 ("@V1"), and the 7 bytes
  // allocated hold "foo@V1" with its terminator.
  size_t head = static_cast<size_t>(first - name), tail = strlen(last);
  auto *text = static_cast<char *>(tov_pool_alloc(output, head + tail + 1));
  if (!text) return nullptr;
  memcpy(text, name, head);
  memcpy(text + head, last, tail + 1);
  return text;
}

// The local name with the next suffix of its table entry: name.0, name.1, ...
const char *unique_local_name(elf_final_link_info *flinfo, const char *name) {
  auto *e = reinterpret_cast<elf_local_name_entry *>(
      tov_hash_lookup(&flinfo->local_name_table, name, true, true));
  if (!e) return nullptr;
  // Zero marks an entry fresh from elf_final_link_string_entry_init; the length is measured once
  // and reused for later symbols of the same name.
  if (e->length == 0) e->length = strlen(name);
  char suffix[24];
  // The counter is printed in hexadecimal: the first "foo" becomes "foo.0", the eleventh "foo.a".
  // A dot, 16 digits and the terminator need 18 bytes, so the buffer is large enough.
  int n = snprintf(suffix, sizeof suffix, ".%" PRIx64, e->counter);
  if (n <= 0) return nullptr;
  auto *text = static_cast<char *>(tov_pool_alloc(flinfo->output, e->length + n + 1));
  if (!text) return nullptr;
  memcpy(text, name, e->length);
  memcpy(text + e->length, suffix, static_cast<size_t>(n) + 1);
  // Advanced only once the text exists, so a failed allocation uses up no suffix.
  ++e->counter;
  return text;
}

// The ELF index of an output section; SHN_BAD when it has none.
int32_t output_section_index(asection *os) {
  // The special sections and common sections are matched first because they map to reserved
  // indexes, not to an entry in the section header table.
  if (os == &tov_abs_section) return SHN_ABS;
  if (os == &tov_und_section) return SHN_UNDEF;
  if (os->flags & TOV_SF_COMMON_SYMBOLS) return SHN_COMMON;
  elf_section_info *si = elf_section_info_of(os);
  // Index 0 belongs to the null section, so here it means that no header index was assigned.
  if (!si || si->elf_index == 0) return SHN_BAD;
  return static_cast<int32_t>(si->elf_index);
}

bool is_plugin(const tov *file) { return file && (file->flags & TOV_FILE_PLUGIN_PLACEHOLDER); }

bool is_undefined(const elf_link_hash_entry *h) {
  return h->root.type == TOV_LINK_SYM_UNDEFINED || h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED;
}
bool is_defined(const elf_link_hash_entry *h) {
  return h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED;
}

// The file a symbol's definition comes from, through alias entries.
tov *defining_file(tov *output, elf_link_hash_entry *h) {
  elf_link_hash_entry *r = elf_link_real_entry(h);
  // Falls back to the output whenever no owning file can be named, so the result can go straight
  // into a "%pB" message.
  if (!r || !is_defined(r) || !r->root.def_section) return output;
  asection *s = r->root.def_section;
  if (s == &tov_abs_section || !s->owner) return output;
  return s->owner;
}

// Gives two answers. *should_strip says that one of the listed grounds for stripping holds; the
// return value may also be true for a weak undefined symbol without such a ground. The caller can
// take back only the second kind, after the backend has completed the dynamic symbol.
bool strip_decision(elf_final_link_info *flinfo, elf_link_hash_entry *h, bool *should_strip) {
  tov_link_info *info = flinfo->info;
  bool s = false;
  // Known only through shared libraries, or not seen at all: no object of the link defines or
  // mentions it, so ".symtab" has no use for it.
  if ((h->def_in_shared() || h->ref_from_shared() || h->root.type == TOV_LINK_SYM_UNSEEN) &&
      !h->def_in_object() && !h->ref_from_object()) {
    s = true;
  } else if (info->strip_mode == 3) {
    s = true;
  } else if (info->strip_mode == 2 &&
             (!info->keep_names ||
              !tov_hash_lookup(info->keep_names, h->root.root.string, false, false))) {
    // Mode 2 keeps just the names found in keep_names; without that table it strips like mode 3.
    s = true;
  } else if (is_defined(h) && h->root.def_section &&
             ((info->strip_discarded && elflink_section_is_discarded(h->root.def_section)) ||
              (!(h->root.def_section->flags & TOV_SF_MADE_BY_LINKER) &&
               is_plugin(h->root.def_section->owner)))) {
    // The definition lies in a discarded section, or in a plugin placeholder file whose sections
    // hold no final code. Sections made by the linker are exempt from the placeholder test.
    s = true;
  } else if (is_undefined(h) && is_plugin(h->root.undef_owner)) {
    s = true;
  }
  *should_strip = s;
  // A weak undefined symbol that no output relocation uses is dropped provisionally: the result is
  // true while *should_strip stays false.
  if (!s && h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED && !h->in_output_relocs()) return true;
  return s;
}

// The ".gnu.version" entry of a dynamic symbol.
uint16_t version_entry(tov_link_info *info, elf_link_hash_entry *h) {
  uint16_t v;
  // Catches a definition that carries neither the object nor the shared-library flag; it is
  // numbered from the output's own version tree too.
  bool common_definition = h->root.type == TOV_LINK_SYM_DEFINED && !h->def_in_shared();
  if (h->def_in_object() || common_definition) {
    const auto *node = static_cast<const tov_version_tree *>(h->version_info);
    // Index 1 is the plain global version, so a symbol without a node gets 1. A node with version
    // 2 becomes 3, or 4 when a default version entry takes up one more number.
    v = node ? static_cast<uint16_t>(node->version + 1 + (info->create_default_version ? 1 : 0))
             : 1;
  } else {
    const auto *def = static_cast<const Elf_Internal_Verdef *>(h->version_info);
    // Here version_info is read as a library's version definition instead of a tree node; the test
    // above decides which type the pointer has, so the two must stay in step.
    unsigned cls = def && def->vd_owner
                       ? static_cast<unsigned>(tov_elf_dynamic_library_flags(def->vd_owner))
                       : 0;
    if (!def ||
        (cls & (ELF_DYN_LIB_AS_NEEDED | ELF_DYN_LIB_LOADED_FOR_NEEDED | ELF_DYN_LIB_NO_NEEDED)))
      v = 1;
    else
      v = static_cast<uint16_t>(def->vd_exp_refno + 1);
  }
  // Set only on versions that this output defines itself; a reference to a library's hidden
  // version keeps its plain number.
  if (h->version_state() == ELF_VERSION_HIDDEN && h->def_in_object()) v |= kHiddenVersion;
  return v;
}

// Writes the dynamic symbol of h with its ".hash" chain and ".gnu.version" entry.
bool output_dynamic_symbol(elf_final_link_info *flinfo, elf_link_hash_entry *h,
                           Elf_Internal_Sym sym) {
  tov_link_info *info = flinfo->info;
  tov *output = flinfo->output;
  elf_link_table *table = elf_table_of(info);
  // A name that still carries "@VERSION" but has no version record cannot be given a proper
  // ".gnu.version" entry, so the link fails. A trailing '@' with nothing after it is let through.
  if (!h->version_info && (info->output_kind > 1 || h->ref_from_shared() || !h->def_in_object())) {
    const char *at = strrchr(h->root.root.string, '@');
    if (at && at[1]) {
      _tov_report_message("%pB: no symbol version section for versioned symbol `%s'", output,
                          h->root.root.string);
      return false;
    }
  }
  // sym is a by-value copy, so this ".dynstr" offset does not reach the caller, which goes on to
  // give the same symbol a ".symtab" name.
  sym.st_name = h->dynstr_offset;
  // Must precede the swap below, which passes no slot for an extended section index: ".dynsym" has
  // to hold the index in st_shndx itself.
  if (!elf_link_check_section_count(output, &sym)) return false;
  if (info->callbacks && info->callbacks->announce_dynamic_symbol)
    info->callbacks->announce_dynamic_symbol(info, static_cast<uint64_t>(h->dynsym_index), &sym);
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  asection *dynsym = table->dynsym_section;
  uint64_t index = static_cast<uint64_t>(h->dynsym_index);
  // As an unsigned value a dynsym_index of -1 is huge, so this bound rejects it along with indexes
  // past the end of the section.
  if (!dynsym->contents || index >= dynsym->size / layout->sym_size) {
    elflink_soft_assert(10853);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  layout->swap_symbol_out(output, &sym, dynsym->contents + index * layout->sym_size, nullptr);

  asection *hash = flinfo->hash_section;
  if (hash && hash->contents && table->hash_bucket_count) {
    elf_section_info *si = elf_section_info_of(hash);
    // The word size comes from the section header because some ELF targets use 8-byte ".hash"
    // entries instead of the usual 4.
    uint64_t e = si ? si->header.sh_entsize : 0;
    if (e != 1 && e != 2 && e != 4 && e != 8)
      _tov_abort_internal_error("elflink", 10880, "elf_link_output_extsym");
    uint64_t bucket = h->alias_or_hash.hash % table->hash_bucket_count;
    // Two header words come first, then the buckets, then one chain word per dynamic symbol. With
    // 3 buckets, 4-byte words, hash 7 and index 5, the bucket is 1 at byte 12 and the chain word
    // is at (3 + 2 + 5) * 4 = 40.
    uint64_t bucket_at = (bucket + 2) * e, chain_at = (table->hash_bucket_count + 2 + index) * e;
    if (chain_at + e > hash->size || bucket_at + e > hash->size) {
      elflink_soft_assert(10890);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    unsigned w = static_cast<unsigned>(e);
    // Pushes the symbol on the front of its chain, so the old head must be read before it is
    // overwritten. If 9 follows 5 in a bucket, the bucket holds 9 and chain word 9 holds 5.
    // Entering the head symbol twice would make its chain word point to itself and lookups would
    // loop.
    uint64_t previous = get_word(output, hash->contents + bucket_at, w);
    put_word(output, hash->contents + bucket_at, w, index);
    put_word(output, hash->contents + chain_at, w, previous);
  }

  asection *versym = flinfo->versym_section;
  // Entries are two bytes each and run parallel to ".dynsym", so the same index serves both.
  if (versym && versym->contents && index * 2 + 2 <= versym->size)
    put_word(output, versym->contents + index * 2, 2, version_entry(info, h));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The final link's state

tov_hash_entry *elf_final_link_string_entry_init(tov_hash_entry *memory, tov_hash_table *table,
                                                 const char *name) {
  // Null memory asks for a new entry. It must be allocated at the full elf_local_name_entry size,
  // since the base constructor knows only the tov_hash_entry part.
  if (!memory) {
    memory = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(elf_local_name_entry)));
    if (!memory) return nullptr;
  }
  tov_hash_entry *e = tov_hash_default_entry_ctor(memory, table, name);
  if (!e) return nullptr;
  auto *entry = reinterpret_cast<elf_local_name_entry *>(e);
  // unique_local_name relies on both zeros: length 0 means not yet measured, and counter 0 yields
  // the first suffix.
  entry->length = 0;
  entry->counter = 0;
  return e;
}

void elf_final_link_free(tov *, elf_final_link_info *flinfo) {
  _tov_elf_strtab_free(flinfo->symbol_strings);
  flinfo->symbol_strings = nullptr;
  free(flinfo->contents_buffer);
  free(flinfo->external_reloc_buffer);
  free(flinfo->internal_reloc_buffer);
  free(flinfo->external_symbol_buffer);
  free(flinfo->local_shndx_buffer);
  free(flinfo->internal_symbol_buffer);
  free(flinfo->local_indexes);
  free(flinfo->local_sections);
  flinfo->contents_buffer = nullptr;
  flinfo->external_reloc_buffer = nullptr;
  flinfo->internal_reloc_buffer = nullptr;
  flinfo->external_symbol_buffer = nullptr;
  flinfo->local_shndx_buffer = nullptr;
  flinfo->internal_symbol_buffer = nullptr;
  flinfo->local_indexes = nullptr;
  flinfo->local_sections = nullptr;
  // The field can hold the marker ELF_SHNDX_NEEDED instead of a heap pointer, and the marker must
  // not be passed to free.
  if (flinfo->shndx_buffer != ELF_SHNDX_NEEDED) free(flinfo->shndx_buffer);
  flinfo->shndx_buffer = nullptr;
  elf_complex_name_index_free(flinfo);
}

// ---------------------------------------------------------------------------------------
// The pending-symbol buffer

int elf_link_add_output_symbol(elf_final_link_info *flinfo, const char *name, Elf_Internal_Sym *sym,
                               asection *input_section, elf_link_hash_entry *h) {
  tov *output = flinfo->output;
  tov_link_info *info = flinfo->info;
  elf_link_table *table = elf_table_of(info);
  if (!table || !has_symtab(output)) {
    elflink_soft_assert(10510);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return 0;
  }
  const elf_backend_link_hooks *hooks = elf_backend_of(output)->link;
  if (hooks && hooks->output_symbol) {
    int r = hooks->output_symbol(info, name, sym, input_section, h);
    // A hook result of 0 is a failure; any other value except 1 leaves the symbol out without an
    // error. Either way no index is used up here.
    if (r != 1) return r;
  }
  elf_file_data *od = elf_file_data_of(output);
  if (elf_st_type(sym->st_info) == STT_GNU_IFUNC) od->object_flags |= ELF_OBJECT_HAS_GNU_IFUNC;
  if (elf_st_bind(sym->st_info) == STB_GNU_UNIQUE) od->object_flags |= ELF_OBJECT_HAS_GNU_UNIQUE;

  if (!name || !*name) {
    // Stored in the caller's symbol; the real offset 0 is filled in at flush time.
    sym->st_name = kNoName;
  } else {
    // A definition in a shared library is only a reference from this output, so "foo@@V1" is
    // written with a single '@'.
    if (h && h->version_state() == ELF_VERSION_DEFAULT && h->def_in_shared()) {
      name = last_version_only(output, name);
    } else if (!h && info->unique_local_names &&
               flinfo->local_name_table.entry_ctor /* the table was made */ &&
               elf_st_bind(sym->st_info) == STB_LOCAL && elf_st_type(sym->st_info) != STT_FILE &&
               elf_st_type(sym->st_info) != STT_SECTION) {
      // Only ordinary local symbols of an input get here (h is null). File and section symbols
      // keep their names, as do globals that were made local.
      name = unique_local_name(flinfo, name);
    }
    if (!name) return 0;
    uint64_t index = _tov_elf_strtab_add_string(flinfo->symbol_strings, name, false);
    if (index == ELF_STRTAB_FAILED) return 0;
    // This is an index into the string table builder, not a byte offset. The flush replaces it
    // with the final offset.
    sym->st_name = index;
  }

  uint64_t count = output->symbol_count;
  if (table->pending_symbol_capacity <= count) {
    // Capacity runs 20, 40, 80 and so on, so adding many symbols costs few reallocations.
    uint64_t capacity = table->pending_symbol_capacity ? table->pending_symbol_capacity * 2 : 20;
    auto *grown = static_cast<elf_pending_output_symbol *>(
        tov_realloc(table->pending_symbols, capacity * sizeof(elf_pending_output_symbol)));
    // The old array and its capacity are still in place at this point, so a failure loses none of
    // the symbols already collected.
    if (!grown) return 0;
    table->pending_symbols = grown;
    table->pending_symbol_capacity = capacity;
  }
  // The symbol's place in ".symtab" is fixed now, as the number of symbols added before it.
  // elf_link_output_extsym depends on that when it records h->index.
  table->pending_symbols[count] = {*sym, count};
  ++output->symbol_count;
  return 1;
}

bool elf_link_flush_output_symbols(elf_final_link_info *flinfo) {
  tov *output = flinfo->output;
  tov_link_info *info = flinfo->info;
  elf_link_table *table = elf_table_of(info);
  uint64_t count = output->symbol_count;
  // Comes before the checks on the table and ".symtab", so an output without symbols succeeds even
  // when it has neither.
  if (count == 0) return true;
  if (!table || !has_symtab(output)) {
    elflink_soft_assert(10580);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  uint64_t size = count * layout->sym_size;
  auto *buffer = static_cast<tov_byte *>(tov_malloc(size));
  if (!buffer) return false;
  // A non-null value, marker or real buffer, means extended section indexes are wanted. The new
  // buffer has one zeroed word per symbol; zero is what ELF expects for a symbol whose index fits
  // in st_shndx.
  if (flinfo->shndx_buffer) {
    if (flinfo->shndx_buffer != ELF_SHNDX_NEEDED) free(flinfo->shndx_buffer);
    flinfo->shndx_buffer = static_cast<uint32_t *>(tov_zmalloc(count * sizeof(uint32_t)));
    if (!flinfo->shndx_buffer) {
      free(buffer);
      return false;
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    elf_pending_output_symbol &p = table->pending_symbols[i];
    // Overwrites the string index in place, so the buffer can be flushed only once: a second run
    // would take the offset for an index.
    p.symbol.st_name = p.symbol.st_name == kNoName
                           ? 0
                           : _tov_elf_strtab_final_offset(flinfo->symbol_strings, p.symbol.st_name);
    // Called after the name is resolved, so the callback sees st_name as it will stand in the
    // file.
    if (info->callbacks && info->callbacks->announce_symbol)
      info->callbacks->announce_symbol(info, p.destination_index, &p.symbol);
    uint64_t at = p.destination_index;
    if (at >= count) {
      elflink_soft_assert(10610);
      continue;
    }
    layout->swap_symbol_out(output, &p.symbol, buffer + at * layout->sym_size,
                            flinfo->shndx_buffer ? flinfo->shndx_buffer + at : nullptr);
  }
  // sh_size counts the bytes already written, so the block is appended behind them. It grows only
  // after a complete write; ten 24-byte symbols add 240.
  Elf_Internal_Shdr &header = elf_file_data_of(output)->symbol_table_header;
  bool ok =
      tov_seek(output, static_cast<file_ptr>(header.sh_offset + header.sh_size), SEEK_SET) == 0 &&
      tov_write(buffer, size, output) == size;
  if (ok) header.sh_size += size;
  free(buffer);
  return ok;
}

bool elf_link_check_section_count(tov *output, Elf_Internal_Sym *sym) {
  uint32_t index = static_cast<uint32_t>(sym->st_shndx);
  // Reserved indexes are small negative numbers in memory, so as unsigned values they lie at the
  // very top and pass. Of the real ones 0xfeff passes and 0xff00 is refused.
  if (index < kMaxSections || index >= 0xffffff00u) return true;
  _tov_report_message("%pB: too many sections: %d (>= %d)", output,
                      static_cast<int>(output->section_count), static_cast<int>(kMaxSections));
  tov_set_error(TOV_ERR_NONREPRESENTABLE_SECTION);
  return false;
}

// ---------------------------------------------------------------------------------------
// Global symbols

bool elf_link_output_extsym(tov_hash_entry *bh, elf_output_extsym_state *state) {
  elf_final_link_info *flinfo = state->flinfo;
  tov_link_info *info = flinfo->info;
  tov *output = flinfo->output;
  elf_link_table *table = elf_table_of(info);
  // Each false return of this function goes through here, so state->failed is set whenever a
  // symbol fails.
  auto fail = [state] {
    state->failed = true;
    return false;
  };
  if (!table) return fail();
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  // The wrapper only carries a warning; the symbol to write is the one behind it, and there is
  // none if that entry was never seen.
  if (h->root.type == TOV_LINK_SYM_WARNING_WRAPPER) {
    h = elf_entry(h->root.target);
    if (!h || h->root.type == TOV_LINK_SYM_UNSEEN) return true;
  }
  // The table is walked once for symbols made local and once for the rest, because ELF wants all
  // local symbols ahead of the globals in ".symtab". This test makes each entry count in just one
  // of the walks.
  if (state->local_pass != h->made_local()) return true;
  const elf_backend_data *backend = elf_backend_of(output);
  const elf_backend_link_hooks *hooks = backend->link;
  const char *name = h->root.root.string;

  if (h->root.type == TOV_LINK_SYM_UNDEFINED) {
    bool ignore = hooks && hooks->ignore_undefined_symbol && hooks->ignore_undefined_symbol(h);
    // Reports a symbol that a shared library strongly needs and nothing defines. One that objects
    // also reference is reported here only under gc_sections. A versioned definition that
    // satisfies the reference silences it, as does unresolved_in_shared set to 1.
    if (!ignore && h->strong_ref_from_shared() && (!h->ref_from_object() || info->gc_sections) &&
        !elf_link_check_versioned_symbol(info, backend, h) && info->unresolved_in_shared != 1 &&
        info->callbacks && info->callbacks->undefined_reference)
      info->callbacks->undefined_reference(
          info, name, h->ref_from_object() ? nullptr : h->root.undef_owner, nullptr, 0,
          info->unresolved_in_shared == 0 && !info->warn_unresolved);
    // Index -3 keeps an undefined symbol out of the output, but only after the report above had
    // its chance.
    if (h->index == -3) return true;
  }

  // The object's definition was made local, so a shared library that strongly refers to it could
  // not bind to it at run time. That is an error unless some shared library defines the symbol
  // too.
  if (info->output_kind <= 1 && h->made_local() && h->ref_from_shared() && h->def_in_object() &&
      !h->has_shared_def() && h->strong_ref_from_shared() &&
      !elf_link_check_versioned_symbol(info, backend, h)) {
    unsigned vis = h->visibility();
    const char *format = vis == STV_INTERNAL
                             ? "%pB: internal symbol `%s' in %pB is referenced by DSO"
                         : vis == STV_HIDDEN ? "%pB: hidden symbol `%s' in %pB is referenced by DSO"
                                             : "%pB: local symbol `%s' in %pB is referenced by DSO";
    _tov_report_message(format, output, name, defining_file(output, h));
    tov_set_error(TOV_ERR_BAD_VALUE);
    return fail();
  }

  bool should_strip = false;
  // Index -2 demands a ".symtab" entry, so stripping is not even considered; the end of this
  // function aborts if the entry is then left out.
  bool strip = h->index == -2 ? false : strip_decision(flinfo, h, &should_strip);
  // Even a stripped symbol must go on if it has a dynamic index, is an indirect function or was
  // made local, since the backend may still have to complete it.
  if (strip && h->dynsym_index == -1 && h->elf_type() != STT_GNU_IFUNC && !h->made_local())
    return true;

  Elf_Internal_Sym sym{};
  sym.st_size = h->size;
  sym.st_other = static_cast<unsigned char>(h->elf_other());
  asection *input_section = nullptr;
  switch (h->root.type) {
    case TOV_LINK_SYM_UNDEFINED:
    case TOV_LINK_SYM_WEAK_UNDEFINED:
      input_section = &tov_und_section;
      sym.st_shndx = SHN_UNDEF;
      break;
    case TOV_LINK_SYM_DEFINED:
    case TOV_LINK_SYM_WEAK_DEFINED: {
      input_section = h->root.def_section;
      asection *os = input_section ? input_section->destination_section : nullptr;
      // A symbol the link defines on an output section itself ("_TLS_MODULE_BASE_" on
      // the first TLS section) lies in that section.
      if (!os && input_section && input_section->owner == output) os = input_section;
      if (os) {
        sym.st_shndx = output_section_index(os);
        if (sym.st_shndx == SHN_BAD) {
          _tov_report_message("%pB: could not find output section %pA for input section %pA",
                              output, os, input_section);
          tov_set_error(TOV_ERR_NONREPRESENTABLE_SECTION);
          return fail();
        }
        // A def_value of 0x10 in an input section placed at offset 0x200 gives 0x210, which is the
        // final value for output kind 2. Other kinds add the section address, so 0x401000 makes it
        // 0x401210.
        sym.st_value = h->root.def_value + input_section->offset_in_destination;
        if (info->output_kind != 2) {
          sym.st_value += os->virtual_address;
          // Thread-local symbols hold an offset from the start of the TLS block, not an address,
          // so the base is taken off again.
          if (h->elf_type() == STT_TLS && table->tls_section)
            sym.st_value -= table->tls_section->virtual_address;
        }
      } else {
        // No place in the output: normally the definition sits in a shared library, and the symbol
        // is written as undefined. Any other file here trips the assertion, but the link goes on.
        if (input_section && input_section->owner &&
            !(input_section->owner->flags & TOV_FILE_DYNAMIC))
          elflink_soft_assert(10700);
        sym.st_shndx = SHN_UNDEF;
        input_section = &tov_und_section;
      }
      break;
    }
    case TOV_LINK_SYM_COMMON:
      input_section = h->root.common ? h->root.common->section : &tov_com_section;
      sym.st_shndx = hooks && hooks->common_symbols_index
                         ? static_cast<int32_t>(hooks->common_symbols_index(input_section))
                         : SHN_COMMON;
      // ELF keeps the alignment of a common symbol in st_value: an align_log2 of 3 is stored as 8.
      sym.st_value = uint64_t{1} << (h->root.common ? h->root.common->align_log2 : 0);
      break;
    case TOV_LINK_SYM_ALIAS:
      return true;
    default:
      _tov_abort_internal_error("elflink", 10720, "elf_link_output_extsym");
  }

  unsigned type = h->elf_type();
  if (type == STT_OBJECT || type == STT_COMMON) {
    if (h->root.type == TOV_LINK_SYM_COMMON) {
      type = static_cast<unsigned>(elf_link_convert_common_type(info, static_cast<int>(type)));
    } else if (is_defined(h)) {
      bool common = hooks && hooks->is_common_symbol ? hooks->is_common_symbol(output, &h->root)
                                                     : _tov_elf_is_common_symbol(&sym);
      // A common symbol that has been given storage is by now an ordinary definition, so
      // STT_COMMON falls back to STT_OBJECT unless the symbol still counts as common.
      type = common
                 ? static_cast<unsigned>(elf_link_convert_common_type(info, static_cast<int>(type)))
                 : STT_OBJECT;
    }
  }
  unsigned bind;
  if (h->made_local()) {
    bind = STB_LOCAL;
    // The low two bits are the visibility, which means nothing on a local symbol: hidden (2)
    // becomes default (0). The remaining bits stay.
    sym.st_other &= ~3u;
  } else if (h->unique_global() && h->def_in_object()) {
    bind = STB_GNU_UNIQUE;
  } else if (h->root.type == TOV_LINK_SYM_WEAK_DEFINED ||
             h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED) {
    bind = STB_WEAK;
  } else {
    bind = STB_GLOBAL;
  }
  sym.st_info = static_cast<unsigned char>(elf_st_info(bind, type));
  elf_symbol_target_internal(sym) = static_cast<unsigned char>(h->target_specific_bits());

  bool pic = info->output_kind & 1;
  if (((h->elf_type() == STT_GNU_IFUNC && h->def_in_object() && info->output_kind != 2) ||
       (table->dynamic_sections_made && (h->dynsym_index != -1 || h->made_local()) &&
        (!h->made_local() || (pic && (h->visibility() == STV_DEFAULT ||
                                      h->root.type != TOV_LINK_SYM_WEAK_UNDEFINED)))))) {
    // The hook gets the symbol by address and may change it, which is why the tests below read
    // section index, binding and visibility from sym again.
    if (hooks && hooks->complete_dynamic_symbol &&
        !hooks->complete_dynamic_symbol(output, info, h, &sym))
      return fail();
    // Takes back a provisional strip, such as that of an unused weak undefined symbol, but not one
    // that rests on a real ground.
    if (!should_strip) strip = false;
  }

  // An undefined symbol takes its binding from how the objects refer to it: one strong reference
  // makes it global, otherwise it is weak. An indirect function turns into a plain one, as only
  // its definer can resolve it.
  if (sym.st_shndx == SHN_UNDEF && h->ref_from_object() &&
      (elf_st_bind(sym.st_info) == STB_GLOBAL || elf_st_bind(sym.st_info) == STB_WEAK)) {
    unsigned t = elf_st_type(sym.st_info);
    if (t == STT_GNU_IFUNC) t = STT_FUNC;
    sym.st_info = static_cast<unsigned char>(
        elf_st_info(h->strong_ref_from_object() ? STB_GLOBAL : STB_WEAK, t));
  }
  // The size was learned from the shared library's definition and says nothing about an undefined
  // entry.
  if (sym.st_shndx == SHN_UNDEF && !h->def_in_object() && h->def_in_shared()) sym.st_size = 0;

  // Non-default visibility promises a definition inside this output, so a strong reference left
  // undefined can never be met. Symbols made local had these bits cleared above and do not get
  // here.
  if (info->output_kind != 2 && elf_st_visibility(sym.st_other) != STV_DEFAULT &&
      elf_st_bind(sym.st_info) != STB_WEAK && h->root.type == TOV_LINK_SYM_UNDEFINED &&
      !h->def_in_object()) {
    unsigned vis = elf_st_visibility(sym.st_other);
    const char *format = vis == STV_PROTECTED  ? "%pB: protected symbol `%s' isn't defined"
                         : vis == STV_INTERNAL ? "%pB: internal symbol `%s' isn't defined"
                                               : "%pB: hidden symbol `%s' isn't defined";
    _tov_report_message(format, output, name);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return fail();
  }

  asection *dynsym = table->dynsym_section;
  if (h->dynsym_index != -1 && table->dynamic_sections_made && dynsym &&
      dynsym->destination_section != &tov_abs_section) {
    // Done before the strip test below, so stripping empties ".symtab" without touching ".dynsym".
    if (!output_dynamic_symbol(flinfo, h, sym)) return fail();
  } else if (input_section == &tov_und_section && h->index != -2 &&
             !(h->gc_kept() && elf_st_bind(sym.st_info) == STB_GLOBAL) && info->output_kind != 2) {
    // An undefined symbol with no dynamic entry is left out, except under index -2, for output
    // kind 2, or when it is global and kept by section garbage collection.
    return true;
  }

  if (strip || (input_section && (input_section->flags & TOV_SF_REMOVED_FROM_OUTPUT))) return true;

  // Locals in ".symtab" belong to the file symbol before them. A nameless one, added once ahead of
  // the first symbol made local, keeps these from being taken for the last input file's.
  if (state->local_pass && !state->file_symbol_done && flinfo->file_symbol_count != 0) {
    Elf_Internal_Sym file_sym{};
    file_sym.st_info = static_cast<unsigned char>(elf_st_info(STB_LOCAL, STT_FILE));
    file_sym.st_shndx = SHN_ABS;
    if (!elf_link_add_output_symbol(flinfo, nullptr, &file_sym, &tov_und_section, nullptr))
      return fail();
    state->file_symbol_done = true;
  }

  // Read before the call, which raises symbol_count when it adds the symbol.
  int64_t index = output->symbol_count;
  int r = elf_link_add_output_symbol(flinfo, name, &sym, input_section, h);
  if (r == 0) return fail();
  if (r == 1)
    h->index = index;
  else if (h->index == -2)
    _tov_abort_internal_error("elflink", 10780, "elf_link_output_extsym");
  return true;
}

// ---------------------------------------------------------------------------------------
// The import library

bool elf_write_import_library(tov *output, tov_link_info *info) {
  tov *implib = info->output_import_library;
  if (!implib || !tov_set_format(implib, TOV_FORMAT_OBJECT)) return false;
  // Only the flags an object of the library's vector can hold: the output may carry
  // others, such as being made in memory.
  if (!tov_set_file_flags(implib, output->flags & ~(TOV_FILE_HAS_RELOCS | TOV_FILE_EXECUTABLE) &
                                      implib->target->file_flags_mask) ||
      !tov_set_start_address(implib, 0))
    return false;
  // A refusal to set the machine is tolerated as long as the library already has the same
  // architecture.
  if (!implib->target->set_architecture(implib, tov_get_arch(output),
                                        tov_get_machine_number(output)) &&
      tov_get_arch(implib) != tov_get_arch(output)) {
    _tov_report_message("%pB: file not recognized", output);
    return false;
  }
  long bytes = output->target->symbol_array_size(output);
  if (bytes < 0) return false;
  auto **symbols = static_cast<asymbol **>(tov_malloc(static_cast<tov_size_type>(bytes)));
  if (!symbols) return false;
  bool ok = false;
  long count = output->target->read_symbols(output, symbols);
  if (count >= 0 && output->target->copy_header_private(output, implib)) {
    const elf_backend_link_hooks *hooks = elf_backend_of(output)->link;
    // The filter packs the symbols to keep at the front of the array and returns their number; a
    // negative result ends in failure below.
    count = hooks && hooks->import_library_symbol_filter
                ? hooks->import_library_symbol_filter(output, info, symbols, count)
                : tov_elf_filter_import_symbols(output, info, symbols, count);
    if (count == 0) {
      tov_set_error(TOV_ERR_NO_SYMBOLS);
      _tov_report_message("%pB: no symbol found for import library", implib);
    } else if (count > 0) {
      // Allocated from the library's own pool because the table must outlive the free of symbols
      // below; the extra slot holds the closing null.
      auto **kept = static_cast<asymbol **>(
          tov_pool_alloc(implib, static_cast<tov_size_type>(count + 1) * sizeof(asymbol *)));
      ok = kept != nullptr;
      for (long i = 0; ok && i < count; ++i) {
        asymbol *from = symbols[i];
        auto *to = reinterpret_cast<elf_symbol *>(_tov_elf_new_symbol(implib));
        if (!to) {
          ok = false;
          break;
        }
        const elf_symbol *from_elf = reinterpret_cast<const elf_symbol *>(from);
        // Copies everything first; the owner, section and value of the output are then replaced,
        // so the order matters.
        to->base = *from;
        to->base.owner = implib;
        to->internal = from_elf->internal;
        to->version = from_elf->version;
        // The library has no sections to match, so each symbol becomes absolute: value 0x20 in a
        // section at 0x8000 is stored as 0x8020.
        tov_vma value = from->value + (from->section ? from->section->virtual_address : 0);
        to->base.section = &tov_abs_section;
        to->base.value = value;
        to->internal.st_value = value;
        to->internal.st_shndx = SHN_ABS;
        kept[i] = &to->base;
      }
      if (ok) {
        kept[count] = nullptr;
        ok = tov_set_symbol_table(implib, kept, static_cast<unsigned>(count)) &&
             output->target->copy_file_private(output, implib) && tov_close(implib);
        // Cleared only after a successful close, so that nobody uses the closed file again. After
        // a failure the pointer stays with the caller.
        if (ok) info->output_import_library = nullptr;
      }
    }
  }
  free(symbols);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Spare ".dynamic" entries

void elf_fill_spare_dynamic_tags(tov *dynamic_file, tov_byte *contents, uint64_t count,
                                 uint64_t relative_count, uint32_t reloc_type, tov_vma relr_address,
                                 tov_size_type relr_size, uint64_t relr_entry_size) {
  const elf_class_layout *layout = elf_backend_of(dynamic_file)->layout;
  const unsigned size = layout->dyn_size;
  // With five free slots the relative count takes the first, the three RELR tags the next three,
  // and the last stays DT_NULL. With four, only three are left after the count, so the RELR tags
  // are dropped without a message.
  for (uint64_t i = 0; i < count; ++i) {
    Elf_Internal_Dyn dyn;
    layout->swap_dyn_in(dynamic_file, contents + i * size, &dyn);
    if (dyn.d_tag != DT_NULL) continue;
    const uint64_t free_slots = count - i;  // this DT_NULL and those after it
    // Every tag written here leaves at least one DT_NULL behind it.
    if (relative_count && free_slots >= 2) {
      uint64_t tag = reloc_type == SHT_REL_TYPE    ? DT_RELCOUNT
                     : reloc_type == SHT_RELA_TYPE ? DT_RELACOUNT
                                                   : DT_NULL;
      if (tag != DT_NULL) {
        Elf_Internal_Dyn out{tag, relative_count};
        layout->swap_dyn_out(dynamic_file, &out, contents + i * size);
      }
      relative_count = 0;
      continue;
    }
    // Reached with a count still set only when a single free slot is left; it is given up, as that
    // slot must end the table.
    relative_count = 0;
    if (relr_entry_size) {
      if (free_slots >= 4) {
        // The three tags are written together or not at all, since the dynamic linker needs
        // address, size and entry size to use the table.
        const Elf_Internal_Dyn relr[3] = {
            {DT_RELR, relr_address}, {DT_RELRSZ, relr_size}, {DT_RELRENT, relr_entry_size}};
        for (unsigned k = 0; k < 3; ++k)
          layout->swap_dyn_out(dynamic_file, &relr[k], contents + (i + k) * size);
        // Together with the loop's own step this moves past the three slots just filled.
        i += 2;
      }
      // Cleared whether or not there was room, so the tags are tried once, at the first free slot
      // that the relative count leaves.
      relr_entry_size = 0;
    }
  }
}
