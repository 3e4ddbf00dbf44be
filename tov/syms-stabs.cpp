// Address-to-line lookup through stabs. The first call builds a sorted index of the
// functions (and of files without functions) that the stabs describe; every call then
// finds one address by a binary search, or from the line the previous call found, and
// walks the stabs of one function for its line.

#include "tov/syms-stabs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "support/strings.h"
#include "tov/tov.h"
#include "tov/writer.h"

namespace {

// Maps an address to a file, function and line, keeping its state in one tov_stabs_info record
// that hangs from the caller's slot. The first lookup loads both sections, relocates the stabs in
// place, counts the index entries, then fills the index in a second pass that must follow the same
// rules. Entries point into the loaded stabs and strings, so those buffers must live as long as
// the index. Later lookups reuse the index and the cached line. A record whose stab_section is
// null stays in the slot and makes later lookups find nothing without loading again.
struct stab_fields {
  uint32_t strx;
  unsigned type;
  uint16_t desc;
  uint32_t value;
};

// The 12 bytes hold strx at 0, type at 4, desc at 6 and value at 8; byte 5 is not read. The wider
// fields go through the target's data-order getters, so the buffer itself stays in file byte
// order.
stab_fields read_stab(const tov *file, const tov_byte *stab) {
  const tov_target *t = file->target;
  return {static_cast<uint32_t>(t->data_get_u32(stab)), stab[4],
          static_cast<uint16_t>(t->data_get_u16(stab + 6)),
          static_cast<uint32_t>(t->data_get_u32(stab + 8))};
}

// A name at index strx of the unit whose strings begin at base; NULL when it does not lie
// inside the string section.
char *name_at(const tov_stabs_info *info, const char *base, uint32_t strx) {
  if (base < info->strings) return nullptr;
  tov_size_type used = static_cast<tov_size_type>(base - info->strings);
  // Testing used first keeps the subtraction from wrapping. With string_size 100 and base 40 bytes
  // in, strx may be 0 to 59. The string ends inside the buffer because build() sets the last byte
  // to NUL.
  if (used >= info->string_size || strx >= info->string_size - used) return nullptr;
  return const_cast<char *>(base) + strx;
}

tov_size_type readable_size(const asection *s) {
  return s->original_size != 0 ? s->original_size : s->size;
}

// Runs only while the record is being built, so no cached entry can point into the freed index. It
// is fine after a partial load, since the record starts zeroed and free accepts NULL.
void disable(tov_stabs_info *info) {
  free(info->stabs);
  free(info->strings);
  free(info->index);
  info->stabs = nullptr;
  info->strings = nullptr;
  info->index = nullptr;
  info->index_count = 0;
  info->stab_section = nullptr;
}

// A relocatable file's .stab holds 32-bit values that still need their symbols' addresses;
// only plain 32-bit absolute relocations can be applied without a link.
bool apply_stab_relocations(tov *file, tov_stabs_info *info, asymbol **symbols) {
  long bytes = tov_reloc_array_size(file, info->stab_section);
  if (bytes < 0) return false;
  auto *relocs = static_cast<arelent **>(tov_malloc(static_cast<tov_size_type>(bytes)));
  if (!relocs) return false;
  long count = tov_read_relocs(file, info->stab_section, relocs, symbols);
  // The array has room for bytes / sizeof *relocs pointers, so a larger count would send the loop
  // past its end.
  if (count < 0 ||
      static_cast<unsigned long>(count) > static_cast<unsigned long>(bytes) / sizeof *relocs) {
    free(relocs);
    return false;
  }
  const unsigned opb = tov_file_target_byte_octets(file, info->stab_section);
  // The relocated words are changed in place, in the data byte order.
  const bool big = file->target->data_endianness != TOV_ORDER_LITTLE_ENDIAN;
  const std::span<tov_byte> stabs(info->stabs, info->stab_size);
  for (long i = 0; i < count; ++i) {
    arelent *r = relocs[i];
    const reloc_howto_type *h = r ? r->howto : nullptr;
    // A zero field mask changes no bits, so such an entry is skipped rather than rejected.
    if (!h || h->field_mask == 0) continue;
    tov_size_type octets = r->address * opb;
    asymbol *symbol = r->symbol_slot ? *r->symbol_slot : nullptr;
    // The last two tests work together: octets must leave room for four bytes, and an address
    // above octets shows that the multiplication wrapped. One entry that fails any test abandons
    // the whole set, and build() then drops the record.
    if (h->size_bytes != 4 || h->bit_size != 32 || h->right_shift != 0 || h->bit_pos != 0 ||
        h->pc_relative || h->field_mask != 0xffffffff || !symbol || !symbol->section ||
        info->stab_size < 4 || octets > info->stab_size - 4 || r->address > octets) {
      _tov_report_message("unsupported .stab relocation");
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      free(relocs);
      return false;
    }
    tov_vma word = file->target->data_get_u32(stabs.subspan(octets, 4).data());
    // The stored word counts as an addend only where addend_mask has bits. With a full mask, word
    // 0x10, symbol value 0x20, section address 0x1000 and addend 0 give 0x1030.
    word = (word & h->addend_mask) + symbol->value + symbol->section->virtual_address + r->addend;
    tov_io::with_byte_writer(
        big, [&](auto &w) { w.patch_at(octets, word, 4); }, std::in_place, stabs);
  }
  free(relocs);
  return true;
}

// Entries the index needs: one per named function, one per file without functions, and
// the end entry.
size_t count_index_entries(const tov *file, const tov_stabs_info *info) {
  const tov_byte *end = info->stabs + info->stab_size;
  size_t count = 0;
  bool pending = false;
  for (const tov_byte *p = info->stabs; p < end; p += STAB_ENTRY_SIZE) {
    stab_fields s = read_stab(file, p);
    if (s.type == N_FUN && s.strx != 0) {
      ++count;
      pending = false;
    } else if (s.type == N_SO) {
      if (pending) ++count;
      pending = s.strx != 0;
      if (pending && p + STAB_ENTRY_SIZE < end && p[STAB_ENTRY_SIZE + 4] == N_SO)
        p += STAB_ENTRY_SIZE;
    }
  }
  if (pending) ++count;
  return count;
}

// Returns the number of slots used, the end entry included. Each entry records its position in
// order so that the sort can keep file order between equal addresses.
int fill_index(const tov *file, tov_stabs_info *info, size_t capacity) {
  const tov_byte *end = info->stabs + info->stab_size;
  size_t n = 0;
  auto emit = [&](tov_vma address, const tov_byte *stab, const char *base, const char *dir,
                  const char *name, char *function) {
    if (n + 1 >= capacity) return;  // the last slot is the end entry's
    info->index[n] = {address, stab, base, dir, name, function, static_cast<int>(n)};
    ++n;
  };

  const char *base = info->strings;
  tov_size_type pending_length = 0;
  const char *dir = nullptr, *name = nullptr;
  const tov_byte *pending = nullptr;
  const char *pending_base = nullptr;
  for (const tov_byte *p = info->stabs; p < end && n < capacity - 1; p += STAB_ENTRY_SIZE) {
    stab_fields s = read_stab(file, p);
    switch (s.type) {
      case N_UNDF: {
        tov_size_type left = info->string_size - static_cast<tov_size_type>(base - info->strings);
        // A unit's strings start where the previous unit's end, so a header moves base by the
        // length the previous header gave. With units of 100 and 60 string bytes, the first header
        // leaves base at 0 and the second moves it to 100. A length that would leave the section
        // is ignored.
        if (pending_length <= left) base += pending_length;
        pending_length = s.value;
        break;
      }
      case N_SO:
        // The previous file had no named function, so it gets an entry of its own. This must come
        // before dir and name are overwritten for the new file.
        if (pending) {
          emit(read_stab(file, pending).value, pending, pending_base, dir, name, nullptr);
          pending = nullptr;
        }
        if (s.strx == 0) {
          name = nullptr;
          break;
        }
        pending = p;
        pending_base = base;
        name = name_at(info, base, s.strx);
        dir = nullptr;
        if (p + STAB_ENTRY_SIZE < end && p[STAB_ENTRY_SIZE + 4] == N_SO) {
          // The first stab of the pair was the directory, so its name moves to dir and the second
          // stab gives the file. pending stays on the first stab.
          p += STAB_ENTRY_SIZE;
          dir = name;
          name = name_at(info, base, read_stab(file, p).strx);
        }
        break;
      case N_SOL:
        name = name_at(info, base, s.strx);
        break;
      case N_FUN:
        // An N_FUN without a name starts no function and gets no entry.
        if (s.strx == 0) break;
        emit(s.value, p, base, dir, name, name_at(info, base, s.strx));
        // The function's entry now stands for the file, so the file needs none of its own.
        pending = nullptr;
        break;
      default:
        break;
    }
  }
  // The last file has no later N_SO to flush it when the section ends without one.
  if (pending) emit(read_stab(file, pending).value, pending, pending_base, dir, name, nullptr);
  // The end entry bounds the last function; nothing lies at or above its address.
  info->index[n] = {~tov_vma{0}, end, base, nullptr, nullptr, nullptr, static_cast<int>(n)};
  return static_cast<int>(n + 1);
}

// Builds the record on the first call. False for a failure the caller reports; the
// record is then disabled.
bool build(tov *file, tov_stabs_info *info, asymbol **symbols) {
  asection *stab = tov_lookup_section(file, ".stab");
  asection *str = tov_lookup_section(file, ".stabstr");
  if (!stab || !str) {
    stab = tov_lookup_section(file, "$GDB_SYMBOLS$");
    str = tov_lookup_section(file, "$GDB_STRINGS$");
  }
  // A file without stabs is no failure: stab_section stays null and the lookup reports nothing
  // found.
  if (!stab || !str) return true;
  if (!(stab->flags & TOV_SF_FILE_DATA) || !(str->flags & TOV_SF_FILE_DATA)) return false;
  // A trailing partial stab is cut off: 40 bytes become 36, three whole entries.
  info->stab_size = readable_size(stab) / STAB_ENTRY_SIZE * STAB_ENTRY_SIZE;
  info->string_size = readable_size(str);
  if (info->stab_size == 0 || info->string_size == 0) return false;

  tov_byte *strings = nullptr;
  if (!tov_malloc_and_get_section(file, stab, &info->stabs) ||
      !tov_malloc_and_get_section(file, str, &strings)) {
    disable(info);
    return false;
  }
  info->strings = reinterpret_cast<char *>(strings);
  info->strings[info->string_size - 1] = 0;
  info->stab_section = stab;
  info->string_section = str;

  // Relocation comes before indexing because the index copies addresses out of the stabs.
  if (!apply_stab_relocations(file, info, symbols)) {
    disable(info);
    return false;
  }

  size_t count = count_index_entries(file, info);
  if (count == 0) {
    disable(info);
    return true;
  }
  ++count;  // the end entry
  info->index = static_cast<tov_stabs_index_entry *>(
      tov_malloc(uint64_t{count} * sizeof(tov_stabs_index_entry)));
  if (!info->index) {
    disable(info);
    return false;
  }
  info->index_count = fill_index(file, info, count);
  // The lookup's binary search needs ascending addresses, and each entry's end is taken from its
  // neighbour.
  qsort(info->index, static_cast<size_t>(info->index_count), sizeof *info->index,
        _tov_stabs_index_compare);
  return true;
}

}  // namespace

int _tov_stabs_index_compare(const void *a, const void *b) {
  const auto *x = static_cast<const tov_stabs_index_entry *>(a);
  const auto *y = static_cast<const tov_stabs_index_entry *>(b);
  // The order tie-break makes the result definite, as qsort is not stable. Among entries with
  // equal addresses the search settles on the last one in file order.
  if (x->address != y->address) return x->address < y->address ? -1 : 1;
  return x->order < y->order ? -1 : x->order > y->order;
}

bool _tov_stabs_find_source_position(tov *file, asymbol **symbols, asection *section,
                                     tov_vma offset, bool *found, const char **file_name,
                                     const char **function, unsigned *line, void **slot) {
  *found = false;
  *file_name = file->filename;
  *function = nullptr;
  *line = 0;

  auto *info = static_cast<tov_stabs_info *>(*slot);
  if (!info) {
    info = static_cast<tov_stabs_info *>(tov_pool_zalloc(file, sizeof(tov_stabs_info)));
    if (!info) return false;
    *slot = info;
    // The slot is already set here, so a failed build is reported once and not tried again by
    // later calls.
    if (!build(file, info, symbols)) return false;
  }
  if (!info->stab_section || info->index_count < 2) return true;

  tov_vma address = offset + section->virtual_address;
  tov_stabs_index_entry *entry;
  const tov_byte *stab;
  const char *name;
  // The cached line can serve as a starting point only from its own address up to the next entry's
  // start; the scan below then resumes at that stab.
  if (info->cached_entry && address >= info->cached_address &&
      address < (info->cached_entry + 1)->address) {
    entry = info->cached_entry;
    stab = info->cached_stab;
    name = info->cached_file_name;
  } else {
    // high starts at the end entry and mid stays below high, so mid + 1 is a valid slot. With
    // entries at 0x100, 0x200 and the end, address 0x250 gives mid 1, which matches. An address
    // below the first entry matches none.
    int low = 0, high = info->index_count - 1;
    entry = nullptr;
    while (low != high) {
      int mid = (low + high) / 2;
      if (info->index[mid].address <= address && info->index[mid + 1].address > address) {
        entry = &info->index[mid];
        break;
      }
      if (info->index[mid].address > address)
        high = mid;
      else
        low = mid + 1;
    }
    if (!entry) return true;
    stab = entry->stab + STAB_ENTRY_SIZE;
    name = entry->file_name;
  }

  // The stabs of the entry's function or file end where the next entry's begin.
  const tov_byte *stop = (entry + 1)->stab;
  const tov_byte *stabs_end = info->stabs + info->stab_size;
  if (stop > stabs_end) stop = stabs_end;
  bool saw_line = false, saw_function = false;
  for (; stab < stop; stab += STAB_ENTRY_SIZE) {
    stab_fields s = read_stab(file, stab);
    bool done = false;
    switch (s.type) {
      case N_SOL:
        // A file change beyond the address does not apply to it. One that does apply clears the
        // line, which belonged to the previous file.
        if (s.value <= address) {
          name = name_at(info, entry->strings_base, s.strx);
          *line = 0;
        }
        break;
      case N_SLINE:
      case N_DSLINE:
      case N_BSLINE: {
        // Line values are relative to the function's start, but absolute in a file without
        // functions. In a function at 0x1000, value 0x14 means 0x1014.
        tov_vma line_address = s.value + (entry->function_name ? entry->address : 0);
        if (!saw_line || line_address <= address) {
          *line = s.desc;
          info->cached_entry = entry;
          info->cached_address = line_address;
          info->cached_stab = stab;
          info->cached_file_name = name;
        }
        if (line_address > address)
          done = true;
        else
          saw_line = true;
        break;
      }
      case N_FUN:
      case N_SO:
        // One such stab is let through before any line, because an entry for a directory and file
        // pair starts its scan at the pair's second N_SO.
        if (saw_function || saw_line)
          done = true;
        else
          saw_function = true;
        break;
      default:
        break;
    }
    if (done) break;
  }

  *found = true;
  const char *dir = entry->directory_name;
  if (!name || name[0] == '/' || !dir) {
    *file_name = name;
  } else {
    size_t dir_length = strlen(dir);
    const char *joined = info->joined_file_name;
    // Reusing the last joined name avoids taking pool memory on every lookup in the same file. The
    // directory and file are joined with no separator added, so "/src/" and "a.c" make "/src/a.c".
    if (joined && sup::path_name_ncompare(joined, dir, dir_length) == 0 &&
        sup::path_name_compare(joined + dir_length, name) == 0) {
      *file_name = joined;
    } else {
      size_t name_length = strlen(name);
      char *made = static_cast<char *>(tov_pool_alloc(file, dir_length + name_length + 1));
      if (!made) return false;
      memcpy(made, dir, dir_length);
      memcpy(made + dir_length, name, name_length + 1);
      info->joined_file_name = made;
      *file_name = made;
    }
  }
  if (entry->function_name) {
    // Cuts the type text off in the string buffer itself, so "main:F1" becomes "main" for good.
    // The caller's pointer leads into that buffer and is valid until _tov_stabs_free_info.
    if (char *colon = strchr(entry->function_name, ':')) *colon = 0;
    *function = entry->function_name;
  }
  return true;
}

// Frees only the malloc'd buffers; the record and joined names belong to the file's pool. Clearing
// the slot makes a later lookup build everything again.
void _tov_stabs_free_info(tov *, void **slot) {
  auto *info = static_cast<tov_stabs_info *>(*slot);
  if (!info) return;
  free(info->index);
  free(info->strings);
  free(info->stabs);
  info->index = nullptr;
  info->strings = nullptr;
  info->stabs = nullptr;
  *slot = nullptr;
}
