// Symbol versions: the version definitions (.gnu.version_d) and references
// (.gnu.version_r) of a dynamic object, read into linked records of the file's ELF data,
// and the version text of one symbol from its .gnu.version entry.
//
// The tables come from their sections or, for files without section headers, from the
// copies found through the dynamic segment. Every offset a record holds is checked
// against the table before it is followed, and every walk is bounded by the announced
// count, so neither a loop in the chains nor an offset past the end is followed.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-symbols.h"
#include "tov/file.h"
#include "tov/link.h"

namespace {

// The bytes of one version table: borrowed from the dynamic-segment copy, or obtained
// for the duration of the read.
struct table_bytes {
  const tov_byte *data = nullptr;
  uint64_t size = 0;
  void *base = nullptr;
  size_t map_length = 0;
  bool obtained = false;

  void release() {
    if (obtained) _tov_munmap_temporary(base, map_length);
    obtained = false;
    data = nullptr;
  }
};

// Reads the whole section that `header` describes. After success the caller must call release() on
// every way out; on failure `table` is left as it was and has nothing to release.
bool obtain(tov *file, const Elf_Internal_Shdr &header, table_bytes &table) {
  if (header.sh_offset > static_cast<uint64_t>(INT64_MAX) || header.sh_size > SIZE_MAX) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return false;
  }
  if (tov_seek(file, static_cast<file_ptr>(header.sh_offset), SEEK_SET) != 0) return false;
  void *data = nullptr;
  size_t length = static_cast<size_t>(header.sh_size);
  void *base = nullptr;
  if (!_tov_mmap_read_temporary(&data, &length, &base, file, false)) {
    if (data) _tov_munmap_temporary(base, length);
    if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
    return false;
  }
  table.data = static_cast<const tov_byte *>(data);
  table.size = header.sh_size;
  table.base = base;
  table.map_length = length;
  table.obtained = true;
  return true;
}

// Where the names of the version records come from.
struct name_source {
  tov *file;
  const elf_file_data *data;
  bool from_segment;  // the dynamic segment's string table
  bool have_header;
  unsigned string_section;

  // Null means the name cannot be had, and both readers treat that as an invalid table. The two
  // sources are never mixed: with `from_segment` set, an offset past the segment's strings is not
  // retried in the section.
  const char *operator()(uint64_t offset) const {
    if (from_segment) {
      if (!data->dynamic_segment_strtab || offset >= data->dynamic_segment_strtab_size)
        return nullptr;
      return data->dynamic_segment_strtab + offset;
    }
    if (!have_header || offset > UINT32_MAX) return nullptr;
    return tov_elf_section_string(file, string_section, static_cast<unsigned>(offset));
  }
};

// `invalid` makes the caller print a message and set TOV_ERR_BAD_VALUE; `fail` makes it return
// false without a message, with whatever error the failing step left.
enum class outcome { ok, fail, invalid };

// The reference table; `free_index` receives the largest vna_other seen.
outcome read_references(tov *file, elf_file_data *data, const name_source &name,
                        unsigned &free_index) {
  table_bytes table;
  uint64_t count;
  bool header = data->dynamic_segment_verneed == nullptr;
  if (!header) {
    count = data->dynamic_segment_version_counts[1];
    table.data = data->dynamic_segment_verneed;
    table.size = count * ELF_VERNEED_SIZE;
  } else {
    const Elf_Internal_Shdr &h = data->dynverref_hdr;
    // Dividing avoids a product that could wrap. With a nonzero count it also proves that the
    // table holds at least one record, which `last_start` relies on.
    if (h.sh_info > h.sh_size / ELF_VERNEED_SIZE) return outcome::invalid;
    if (!obtain(file, h, table)) return outcome::fail;
    count = h.sh_info;
  }
  if (count == 0) {
    table.release();
    return outcome::fail;
  }
  // Below 2^58 entries, the count times a record of up to 64 bytes still fits in 64 bits.
  if (count >= (uint64_t{1} << 58)) {
    table.release();
    tov_set_error(TOV_ERR_TOO_BIG);
    return outcome::fail;
  }
  auto *refs = static_cast<Elf_Internal_Verneed *>(
      tov_pool_zalloc(file, count * sizeof(Elf_Internal_Verneed)));
  if (!refs) {
    table.release();
    return outcome::fail;
  }
  data->verref = refs;

  // The last offset at which a 16-byte record still fits; references and their auxiliary entries
  // have the same size, so one limit serves both. In a 64-byte table it is 48. `pos` and `apos`
  // never pass it, so the subtractions below cannot wrap.
  const uint64_t last_start = table.size - ELF_VERNEED_SIZE;
  uint64_t pos = 0;
  uint64_t read = 0;
  outcome result = outcome::ok;
  while (read < count) {
    Elf_Internal_Verneed &ref = refs[read];
    _tov_elf_swap_verneed_in(file, table.data + pos, &ref);
    ref.vn_owner = file;
    ++read;
    ref.vn_file_name = name(ref.vn_file);
    if (!ref.vn_file_name) {
      result = outcome::invalid;
      break;
    }
    Elf_Internal_Vernaux *aux = nullptr;
    if (ref.vn_cnt != 0) {
      aux = static_cast<Elf_Internal_Vernaux *>(
          tov_pool_zalloc(file, ref.vn_cnt * sizeof(Elf_Internal_Vernaux)));
      if (!aux) {
        result = outcome::fail;
        break;
      }
    }
    ref.vn_aux_entries = aux;
    // Comparing with the room left, rather than adding first, keeps a huge vn_aux from wrapping:
    // with `last_start` 48 and `pos` 16, an offset of 33 is refused.
    if (ref.vn_aux > last_start - pos) {
      result = outcome::invalid;
      break;
    }
    uint64_t apos = pos + ref.vn_aux;
    for (unsigned j = 0; j < ref.vn_cnt; ++j) {
      Elf_Internal_Vernaux &a = aux[j];
      _tov_elf_swap_vernaux_in(file, table.data + apos, &a);
      a.vna_text = name(a.vna_name);
      if (!a.vna_text) {
        result = outcome::invalid;
        break;
      }
      if (a.vna_other > free_index) free_index = a.vna_other;
      a.vna_next_aux = nullptr;
      // The chain ended before the announced count, so vn_cnt is cut to the entries really read.
      // With vn_cnt 5 and a zero link in the second entry, it becomes 2.
      if (a.vna_next == 0) {
        ref.vn_cnt = static_cast<uint16_t>(j + 1);
        break;
      }
      // The last announced entry keeps a null link even if its vna_next points on, so the list
      // stays inside the array.
      if (j + 1 < ref.vn_cnt) a.vna_next_aux = &aux[j + 1];
      if (a.vna_next > last_start - apos) {
        result = outcome::invalid;
        break;
      }
      apos += a.vna_next;
    }
    if (result != outcome::ok) break;
    ref.vn_next_ref = nullptr;
    if (ref.vn_next == 0) break;
    // References read through the dynamic segment are chained like those of a section:
    // a symbol that needs a version of the second library must find it.
    if (read < count) ref.vn_next_ref = &refs[read];
    if (ref.vn_next > last_start - pos) {
      result = outcome::invalid;
      break;
    }
    pos += ref.vn_next;
  }
  table.release();
  if (result != outcome::ok) {
    data->verref = nullptr;
    data->verref_count = 0;
    return result;
  }
  data->verref_count = static_cast<uint32_t>(read);
  return outcome::ok;
}

// Works in two walks: the first finds the largest version index, which sizes the array; the second
// stores each definition at its index minus one, whatever its order in the file. Two definitions
// with the same index share a slot and the later one stays. With `make_default_version`,
// `free_index` comes back as the index of one extra empty slot at the end.
outcome read_definitions(tov *file, elf_file_data *data, const name_source &name,
                         bool make_default_version, unsigned &free_index) {
  table_bytes table;
  uint64_t count;
  if (data->dynamic_segment_verdef) {
    count = data->dynamic_segment_version_counts[0];
    table.data = data->dynamic_segment_verdef;
    table.size = count * ELF_VERDEF_SIZE;
  } else {
    const Elf_Internal_Shdr &h = data->dynverdef_hdr;
    if (h.sh_size < ELF_VERDEF_SIZE) return outcome::invalid;
    if (!obtain(file, h, table)) return outcome::fail;
    count = h.sh_info;
  }

  unsigned maxidx = 0;
  const uint64_t last_start = table.size >= ELF_VERDEF_SIZE ? table.size - ELF_VERDEF_SIZE : 0;
  if (count != 0 && table.size >= ELF_VERDEF_SIZE) {
    uint64_t pos = 0;
    for (uint64_t i = 0; i < count; ++i) {
      Elf_Internal_Verdef def;
      _tov_elf_swap_verdef_in(file, table.data + pos, &def);
      // VERSYM_VERSION drops the hidden bit. Index 0 marks a local symbol, never a definition, and
      // would also make the slot number `index - 1` wrap.
      unsigned index = def.vd_ndx & VERSYM_VERSION;
      if (index == 0) {
        table.release();
        return outcome::invalid;
      }
      if (index > maxidx) maxidx = index;
      if (def.vd_next == 0) break;
      if (def.vd_next > last_start - pos) {
        table.release();
        return outcome::invalid;
      }
      pos += def.vd_next;
    }
  }

  // The extra index must lie above both number ranges. With references up to 5 and definitions up
  // to 3 both variables become 6; with references up to 2 and definitions up to 3 both become 4.
  if (make_default_version) {
    if (free_index > maxidx)
      maxidx = ++free_index;
    else
      free_index = ++maxidx;
  } else if (maxidx == 0) {
    table.release();
    return outcome::fail;
  }

  // The zeroing matters: a slot for an index that the file skips keeps a null vd_owner, which
  // _tov_elf_symbol_version_text tests.
  auto *defs = static_cast<Elf_Internal_Verdef *>(
      tov_pool_zalloc(file, maxidx * sizeof(Elf_Internal_Verdef)));
  if (!defs) {
    table.release();
    return outcome::fail;
  }
  data->verdef = defs;
  data->verdef_count = maxidx;

  outcome result = outcome::ok;
  if (count != 0 && table.size >= ELF_VERDEF_SIZE) {
    // Auxiliary records are smaller than definitions (8 bytes against 20), so they get their own
    // limit. In a 28-byte table a definition can start no later than 8, an auxiliary entry as late
    // as 20. `pos` stays within the smaller limit, so `aux_last - pos` does not wrap.
    const uint64_t aux_last = table.size - ELF_VERDAUX_SIZE;
    uint64_t pos = 0;
    for (uint64_t i = 0; i < count && result == outcome::ok; ++i) {
      Elf_Internal_Verdef def{};
      _tov_elf_swap_verdef_in(file, table.data + pos, &def);
      unsigned index = def.vd_ndx & VERSYM_VERSION;
      if (index == 0 || index > maxidx) {
        result = outcome::invalid;
        break;
      }
      def.vd_owner = file;
      Elf_Internal_Verdaux *aux = nullptr;
      if (def.vd_cnt != 0) {
        aux = static_cast<Elf_Internal_Verdaux *>(
            tov_pool_zalloc(file, def.vd_cnt * sizeof(Elf_Internal_Verdaux)));
        if (!aux) {
          result = outcome::fail;
          break;
        }
      }
      def.vd_aux_entries = aux;
      if (def.vd_aux > aux_last - pos) {
        result = outcome::invalid;
        break;
      }
      uint64_t apos = pos + def.vd_aux;
      for (unsigned j = 0; j < def.vd_cnt; ++j) {
        Elf_Internal_Verdaux &a = aux[j];
        _tov_elf_swap_verdaux_in(file, table.data + apos, &a);
        a.vda_text = name(a.vda_name);
        if (!a.vda_text) {
          result = outcome::invalid;
          break;
        }
        a.vda_next_aux = nullptr;
        if (a.vda_next == 0) {
          def.vd_cnt = static_cast<uint16_t>(j + 1);
          break;
        }
        if (j + 1 < def.vd_cnt) a.vda_next_aux = &aux[j + 1];
        if (a.vda_next > aux_last - apos) {
          result = outcome::invalid;
          break;
        }
        apos += a.vda_next;
      }
      if (result != outcome::ok) break;
      def.vd_name = def.vd_cnt != 0 ? aux[0].vda_text : nullptr;
      // Links follow index order, not file order: the definition with index 2 points to the slot
      // of index 3, even if that slot stays empty.
      def.vd_next_def = index < maxidx ? &defs[index] : nullptr;
      defs[index - 1] = def;
      if (def.vd_next == 0) break;
      // Its bounds were tested by the first walk over the same records.
      pos += def.vd_next;
    }
  }
  table.release();
  if (result != outcome::ok) {
    data->verdef = nullptr;
    data->verdef_count = 0;
  }
  return result;
}

bool report_invalid(tov *file, const char *format) {
  _tov_report_message(format, file);
  tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}

}  // namespace

// References go first because their largest index feeds the choice of the default definition's
// index. Either table may be absent; with neither present and no default wanted, the result is
// true and nothing changes.
bool _tov_elf_read_version_tables(tov *file, bool make_default_version) {
  elf_file_data *data = elf_file_data_of(file);
  unsigned free_index = 0;
  bool from_segment = data->dynamic_segment_symbol_count != 0;

  if (data->dynverref_section != 0 || data->dynamic_segment_verneed) {
    name_source name{file, data, from_segment, data->dynamic_segment_verneed == nullptr,
                     data->dynverref_hdr.sh_link};
    switch (read_references(file, data, name, free_index)) {
      case outcome::ok:
        break;
      case outcome::fail:
        return false;
      case outcome::invalid:
        return report_invalid(file, "%pB: .gnu.version_r invalid entry");
    }
  }

  bool have_definitions = data->dynverdef_section != 0 || data->dynamic_segment_verdef;
  if (have_definitions) {
    name_source name{file, data, from_segment, data->dynamic_segment_verdef == nullptr,
                     data->dynverdef_hdr.sh_link};
    switch (read_definitions(file, data, name, make_default_version, free_index)) {
      case outcome::ok:
        break;
      case outcome::fail:
        return false;
      case outcome::invalid:
        return report_invalid(file, "%pB: .gnu.version_d invalid entry");
    }
  } else if (make_default_version) {
    // No definitions exist, so the new index only has to pass those of the references, and it is
    // at least 3: a largest index of 0 gives 3, and 5 gives 6.
    free_index = free_index < 3 ? 3 : free_index + 1;
    auto *defs = static_cast<Elf_Internal_Verdef *>(
        tov_pool_zalloc(file, free_index * sizeof(Elf_Internal_Verdef)));
    if (!defs) return false;
    data->verdef = defs;
    data->verdef_count = free_index;
  }

  if (!make_default_version) return true;

  // The definition that imported symbols of this library get: named after its
  // DT_SONAME.
  Elf_Internal_Verdef &def = data->verdef[free_index - 1];
  def.vd_version = 1;
  def.vd_flags = 0;
  def.vd_ndx = static_cast<uint16_t>(free_index);
  def.vd_cnt = 1;
  def.vd_owner = file;
  def.vd_name = tov_elf_shared_object_name(file);
  def.vd_next_def = nullptr;
  if (!def.vd_name) {
    data->verdef = nullptr;
    data->verdef_count = 0;
    return false;
  }
  auto *aux =
      static_cast<Elf_Internal_Verdaux *>(tov_pool_zalloc(file, sizeof(Elf_Internal_Verdaux)));
  if (!aux) {
    data->verdef = nullptr;
    data->verdef_count = 0;
    return false;
  }
  aux->vda_text = def.vd_name;
  def.vd_aux_entries = aux;
  return true;
}

// A null result means the file has no usable version data, and `hidden` is then not written. An
// empty string means there is nothing to show, and "<corrupt>" stands for an index that the tables
// do not explain.
const char *_tov_elf_symbol_version_text(tov *file, asymbol *symbol, bool base_wanted,
                                         bool *hidden) {
  elf_file_data *data = elf_file_data_of(file);
  bool usable = (data->dynversym_section != 0 &&
                 (data->dynverdef_section != 0 || data->dynverref_section != 0)) ||
                (data->dynamic_segment_versym &&
                 (data->dynamic_segment_verdef || data->dynamic_segment_verneed));
  if (!usable) return nullptr;

  unsigned version = reinterpret_cast<elf_symbol *>(symbol)->version;
  *hidden = (version & VERSYM_HIDDEN) != 0;
  // The entry is a 15-bit index with the hidden flag on top: 0x8003 is hidden version 3.
  unsigned index = version & VERSYM_VERSION;
  if (index == 0) return "";
  // Index 1 means the unversioned base unless the first definition is something else; then it is
  // looked up like the other indices.
  if (index == 1 && (data->verdef_count == 0 || data->verdef[0].vd_flags == VER_FLG_BASE))
    return base_wanted ? "Base" : "";

  // Indices above the definitions belong to versions needed from other libraries. The inner break
  // leaves only one reference's list, so if two references carry the index, the later one supplies
  // the text.
  if (index > data->verdef_count) {
    const char *answer = nullptr;
    for (Elf_Internal_Verneed *ref = data->verref; ref; ref = ref->vn_next_ref)
      for (Elf_Internal_Vernaux *a = ref->vn_aux_entries; a; a = a->vna_next_aux)
        if (a->vna_other == index) {
          *hidden = true;
          answer = a->vna_text;
          break;
        }
    return answer ? answer : "<corrupt>";
  }

  const Elf_Internal_Verdef &def = data->verdef[index - 1];
  // An index inside the array that no definition filled is defined by nothing.
  if (!def.vd_owner) return "<corrupt>";
  const char *name = def.vd_name;
  if (!name) return "";
  // The symbol that stands for a version definition bears the version's own name; showing the
  // version as well would only repeat it.
  if (!base_wanted && symbol->name && strcmp(name, symbol->name) == 0) return "";
  return name;
}

// ---------------------------------------------------------------------------------------
// Versions of the C library an output needs for what the link itself uses

namespace {

constexpr char kGlibc2[] = "GLIBC_2.";

// The minor number of a "GLIBC_2.N" name; -1 for other names.
long glibc2_number(const char *name) {
  if (!name || strncmp(name, kGlibc2, sizeof kGlibc2 - 1) != 0) return -1;
  const char *digits = name + sizeof kGlibc2 - 1;
  char *end = nullptr;
  unsigned long n = strtoul(digits, &end, 10);
  // strtoul stops at the first non-digit: "GLIBC_2.34" gives 34, "GLIBC_2.2.5" gives 2, and
  // "GLIBC_2.x" has no digits and gives -1.
  return end == digits || n > LONG_MAX ? -1 : static_cast<long>(n);
}

}  // namespace

// Adds missing names to the output's reference for its C library. `names` ends with a null
// pointer, and its strings must outlive the output's records, which keep the pointers instead of
// copies.
void _tov_elf_add_libc_version_need(elf_version_need_state *state, const char *const names[]) {
  if (!state || !state->info || !names) return;
  tov *output = state->info->output_file;
  if (!output || output->target->flavour != TOV_FLAVOUR_ELF || !output->format_data) return;
  Elf_Internal_Verneed *libc = nullptr;
  for (Elf_Internal_Verneed *ref = elf_file_data_of(output)->verref; ref && !libc;
       ref = ref->vn_next_ref) {
    tov *library = ref->vn_tovfile;
    if (!library || library->target->flavour != TOV_FLAVOUR_ELF) continue;
    const char *needed = tov_elf_shared_object_name(library);
    if (needed && strncmp(needed, "libc.so.", 8) == 0) libc = ref;
  }
  if (!libc) return;
  long smallest = -1;
  // Scans the current list anew for each name, so a name added in an earlier round is found if it
  // is listed twice. `smallest` is gathered only in the first round, before this function adds
  // anything, so it reflects what the output needed beforehand.
  auto present = [&](const char *name, bool note_numbers) {
    bool found = false;
    for (Elf_Internal_Vernaux *a = libc->vn_aux_entries; a; a = a->vna_next_aux) {
      if (a->vna_text && strcmp(a->vna_text, name) == 0) found = true;
      long n = note_numbers ? glibc2_number(a->vna_text) : -1;
      if (n >= 0 && (smallest < 0 || n < smallest)) smallest = n;
    }
    return found;
  };
  for (size_t i = 0; names[i]; ++i) {
    bool found = present(names[i], i == 0);
    // Without any "GLIBC_2." reference the output does not use that C library.
    if (smallest < 0) return;
    if (found) continue;
    // Names without a number, such as "GLIBC_ABI_DT_RELR", give -1 and skip the comparison. With
    // GLIBC_2.4 and GLIBC_2.34 present, `smallest` is 4, so an absent GLIBC_2.36 is added, while
    // GLIBC_2.3 ends the loop.
    long n = glibc2_number(names[i]);
    // A version no later than one the output already needs adds nothing, nor do the
    // names after it.
    if (n >= 0 && n <= smallest) return;
    auto *aux =
        static_cast<Elf_Internal_Vernaux *>(tov_pool_zalloc(output, sizeof(Elf_Internal_Vernaux)));
    if (!aux) {
      state->failed = true;
      return;
    }
    aux->vna_text = names[i];
    aux->vna_hash = tov_elf_hash(names[i]);
    aux->vna_flags = 0;
    aux->vna_other = static_cast<uint16_t>(++state->version_count);
    aux->vna_next_aux = libc->vn_aux_entries;
    libc->vn_aux_entries = aux;
    ++libc->vn_cnt;
  }
}

void _tov_elf_add_relr_version_need(elf_version_need_state *state) {
  // Static storage, because the added record keeps a pointer to the name.
  static const char *const relr[] = {"GLIBC_ABI_DT_RELR", nullptr};
  if (state && state->info && state->info->pack_relative_relocs)
    _tov_elf_add_libc_version_need(state, relr);
}
