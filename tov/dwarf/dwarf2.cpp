// The DWARF 2 to 5 reader of a file: its state (kept in a slot of the file's ELF data),
// separate debug files, the temporary section addresses of relocatable objects, and the
// nearest-line, symbol-line and inlined-caller lookups.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "support/hashtab.h"
#include "support/splay.h"
#include "tov/dwarf/dwarf2-internal.h"
#include "tov/opncls-debug.h"

namespace {

// Both finders in open_separate_debug_file receive this as the directory to search for separate
// debug files.
constexpr const char kDebugDirectory[] = "/usr/local/lib/debug";

// A section's address in the image being described: through its output section when it
// has one.
tov_vma section_address(const asection *s) {
  if (s->destination_section)
    return s->destination_section->virtual_address + s->offset_in_destination;
  return s->virtual_address;
}

// Reads the symbols once into memory from the file's pool. The file's fields are set only after
// both target calls succeed, so a failed read leaves symbol_table null and a later call tries
// again.
bool read_symbol_table(tov *file) {
  if (file->symbol_table) return true;
  long bytes = file->target->symbol_array_size(file);
  if (bytes < 0) return false;
  auto *symbols = static_cast<asymbol **>(tov_pool_alloc(file, static_cast<tov_size_type>(bytes)));
  if (!symbols) return false;
  long count = file->target->read_symbols(file, symbols);
  if (count < 0) return false;
  file->symbol_table = symbols;
  file->symbol_count = static_cast<uint32_t>(count);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Temporary section addresses of relocatable objects, whose sections all start at 0

namespace {

// Matches the uncompressed info section name exactly, or by the 17 characters of the linkonce
// prefix, whose final dot is part of the match.
bool is_debug_info_section(const dwarf2_debug *state, const asection *s) {
  return strcmp(s->name, _tov_dwarf2_names(state)[DWARF_SECTION_INFO].uncompressed_name) == 0 ||
         strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0;
}

// A section already mapped into another section gets its address through that one (see
// section_address), so a temporary address of its own would have no effect. Debugging sections are
// kept in even when mapped.
bool skipped(const asection *s) {
  return s->destination_section && s->destination_section != s && !(s->flags & TOV_SF_DEBUG_INFO);
}

}  // namespace

// Gives the sections of a relocatable object distinct addresses, so that one address identifies
// one place among the code and data. placed_count holds the progress: 0 means not worked out yet,
// a positive value is the length of placed_sections, and -1 means there was nothing to place. A
// false return comes before any section has been moved. The caller must later call
// _tov_dwarf2_restore_vmas.
bool _tov_dwarf2_assign_temp_vmas(tov *file, dwarf2_debug *state) {
  // The layout was worked out by an earlier lookup and then undone by the restore, so it is only
  // put back.
  if (state->placed_count > 0) {
    for (int i = 0; i < state->placed_count; ++i)
      state->placed_sections[i].section->virtual_address =
          state->placed_sections[i].temporary_address;
    return true;
  }
  if (state->placed_count < 0) return true;
  // The owner must be set before this call, or the info sections of a separate debug file are left
  // out of the layout.
  tov *debug = state->main_file.owner;
  tov *files[2] = {file, debug != file ? debug : nullptr};
  uint64_t count = 0;
  for (tov *f : files) {
    if (!f) continue;
    for (asection *s = f->sections; s; s = s->next) {
      if (skipped(s)) continue;
      // From a separate debug file only the info sections count; sections that occupy memory are
      // taken from the object itself. The placing loop below must select exactly the same
      // sections, because this count sizes its array.
      if (is_debug_info_section(state, s) || (f == file && (s->flags & TOV_SF_OCCUPIES_MEMORY)))
        ++count;
    }
  }
  // A single section has nothing to overlap with, so its address stays as it is, and -1 spares
  // later calls the counting.
  if (count < 2) {
    state->placed_count = -1;
    return true;
  }
  // placed_count is a signed int, so a larger count could not be stored in it.
  if (count > INT32_MAX) return false;
  auto *placed =
      static_cast<dwarf2_placed_section *>(tov_malloc(sizeof(dwarf2_placed_section) * count));
  if (!placed) return false;
  state->placed_sections = placed;
  // Two independent series, each starting at 0 and running on across both files: one for info
  // sections, one for the rest. An info section may therefore share addresses with a code section,
  // but not with another info section.
  tov_vma next_debug = 0, next_other = 0;
  int n = 0;
  for (tov *f : files) {
    if (!f) continue;
    for (asection *s = f->sections; s; s = s->next) {
      if (skipped(s)) continue;
      bool debug_info = is_debug_info_section(state, s);
      if (!debug_info && !(f == file && (s->flags & TOV_SF_OCCUPIES_MEMORY))) continue;
      tov_vma &next = debug_info ? next_debug : next_other;
      // A shift by 64 or more is undefined for a 64-bit value, so such an alignment becomes 0 and
      // the section is placed without rounding.
      tov_vma align = s->align_log2 < 64 ? tov_vma{1} << s->align_log2 : 0;
      // Rounds up to the alignment: with next at 0x13 and align_log2 of 4, align is 16 and the
      // section goes to (0x13 + 0xf) & ~0xf = 0x20.
      tov_vma at = align > 1 ? (next + align - 1) & ~(align - 1) : next;
      // Both addresses are kept: the temporary one for later lookups, the regular one for the
      // restore. The regular one must be read before the assignment below overwrites it.
      placed[n++] = {s, at, s->virtual_address};
      s->virtual_address = at;
      // original_size, when nonzero, takes precedence over size for the room a section takes up.
      next = at + (s->original_size ? s->original_size : s->size);
    }
  }
  state->placed_count = n;
  // The sections of the separate file take over the addresses of their counterparts in the object,
  // so that symbols read from the debug file resolve to the same addresses. Sections are paired by
  // position and must also agree in name; the walk ends at the first debugging section of the
  // debug file.
  if (debug && debug != file) {
    asection *d = debug->sections;
    for (asection *s = file->sections; s && d; s = s->next, d = d->next) {
      if (d->flags & TOV_SF_DEBUG_INFO) break;
      if (strcmp(s->name, d->name) == 0) {
        d->destination_section = s->destination_section;
        d->offset_in_destination = s->offset_in_destination;
        d->virtual_address = s->virtual_address;
      }
    }
  }
  return true;
}

// Puts the regular addresses back but keeps the recorded layout for the next lookup. A
// placed_count of 0 or -1 makes the loop do nothing, so this may be called when nothing was
// placed.
void _tov_dwarf2_restore_vmas(dwarf2_debug *state) {
  if (!state) return;
  for (int i = 0; i < state->placed_count; ++i)
    state->placed_sections[i].section->virtual_address = state->placed_sections[i].regular_address;
}

// ---------------------------------------------------------------------------------------
// Building the state

namespace {

// Releases the heap memory hanging off one file's units, then its caches and section buffers. The
// unit structures themselves are not freed here.
void free_file(dwarf2_debug_file *f) {
  for (comp_unit *u = f->units; u; u = u->older) {
    // Several units may point at the shared line table; it is skipped here and released once after
    // the loop, which avoids freeing it twice.
    if (u->line_table && u->line_table != f->shared_line_table)
      _tov_dwarf2_free_line_table(u->line_table);
    free(u->functions);
    free(u->variables);
    free(u->lookup);
    u->functions = nullptr;
    u->variables = nullptr;
    u->lookup = nullptr;
  }
  _tov_dwarf2_free_line_table(f->shared_line_table);
  if (f->abbrev_cache) sup::open_hash_destroy(f->abbrev_cache);
  if (f->unit_tree) sup::splay_dict_destroy(f->unit_tree);
  for (tov_byte *b :
       {f->info_buffer, f->abbrev_buffer, f->line_buffer, f->str_buffer, f->str_offsets_buffer,
        f->addr_buffer, f->line_str_buffer, f->ranges_buffer, f->rnglists_buffer})
    free(b);
}

// Releases what the state owns but not the state structure, which comes from the file's pool and
// may be reused by _tov_dwarf2_load_debug_info.
void free_state(dwarf2_debug *state) {
  if (state->variable_names) tov_hash_table_destroy(state->variable_names);
  if (state->function_names) tov_hash_table_destroy(state->function_names);
  free_file(&state->main_file);
  free_file(&state->alt_file);
  free(state->saved_vmas);
  free(state->placed_sections);
  _tov_dwarf2_free_data_symbol_index(&state->data_symbols);
  // The main file may be the object itself or a file handed in by the caller, so it is closed only
  // when this reader opened it. The alternate file is always opened here and so is always closed.
  if (state->close_main_file && state->main_file.owner) tov_close(state->main_file.owner);
  if (state->alt_file.owner) tov_close(state->alt_file.owner);
}

// Tells whether the state still describes this file: same id, same section count and the same
// address for each section. The saved addresses are the regular ones, so the comparison only works
// while no temporary addresses are in force; this is one reason each lookup must restore them
// before it returns.
bool still_valid(const dwarf2_debug *state, const tov *file) {
  if (state->file_id != file->id || state->saved_vma_count != file->section_count) return false;
  uint32_t i = 0;
  for (const asection *s = file->sections; s; s = s->next, ++i)
    if (i >= state->saved_vma_count || state->saved_vmas[i] != section_address(s)) return false;
  return true;
}

// Opens the separate debug file of a file without debug information of its own.
tov *open_separate_debug_file(tov *file, const dwarf_debug_section *names) {
  char *path = nullptr;
  // The build-id is tried first, and the debug link is consulted only if that gave no path. Either
  // service may be unset.
  if (_tov_dwarf2_services.find_build_id_debug_file)
    path = _tov_dwarf2_services.find_build_id_debug_file(file, kDebugDirectory);
  if (!path && _tov_dwarf2_services.find_debuglink_file)
    path = _tov_dwarf2_services.find_debuglink_file(file, kDebugDirectory);
  if (!path) return nullptr;
  tov *debug = tov_open_debug_candidate(path);
  free(path);
  if (!debug) return nullptr;
  // The flag is set before the format is recognized and the sections are looked up.
  debug->flags |= TOV_FILE_DECOMPRESS;
  // A candidate is accepted only if it is an object file, has an info section and its symbols can
  // be read, since the lookups use those symbols for function names. Otherwise it is closed here
  // and the caller sees no debug file.
  if (!tov_recognize_format(debug, TOV_FORMAT_OBJECT) ||
      !_tov_dwarf2_find_info_section(debug, names, nullptr) || !read_symbol_table(debug)) {
    tov_close(debug);
    return nullptr;
  }
  return debug;
}

bool place_or_fail(tov *file, dwarf2_debug *state, bool place_sections) {
  return !place_sections || _tov_dwarf2_assign_temp_vmas(file, state);
}

}  // namespace

// Makes *slot hold a usable state for the file and, if place_sections is set, leaves the temporary
// addresses in force on success. On failure no temporary addresses remain, so only a successful
// caller has to restore them. A failed attempt can leave a state in *slot, which lets the next
// call answer quickly.
bool _tov_dwarf2_load_debug_info(tov *file, tov *debug_file, const dwarf_debug_section *names,
                                 asymbol **symbols, dwarf2_debug **slot, bool place_sections) {
  if (!names) names = dwarf_debug_section_names;
  dwarf2_debug *state = *slot;
  if (state) {
    // Where no debug information was found, section addresses cannot bring any: the
    // answer stands while the file and its section count are the same.
    if (state->no_debug_info && state->file_id == file->id &&
        state->saved_vma_count == file->section_count)
      return false;
    if (still_valid(state, file)) {
      // An earlier attempt got as far as building the state but loaded no info data, and nothing
      // has changed since.
      if (state->main_file.info_size == 0) return false;
      return place_or_fail(file, state, place_sections);
    }
    // The file has changed, so what was derived from it is dropped. The structure is cleared and
    // reused in place because it lives in the file's pool; clearing also resets the counters,
    // cursors and name hash state to zero.
    free_state(state);
    memset(state, 0, sizeof *state);
  } else {
    state = static_cast<dwarf2_debug *>(tov_pool_zalloc(file, sizeof(dwarf2_debug)));
    if (!state) return false;
    *slot = state;
  }

  state->file_id = file->id;
  state->section_names = names;
  state->main_file.symbols = symbols;
  state->main_file.state = state;
  state->alt_file.state = state;
  // At least one element is requested, so that a file without sections does not ask for zero bytes
  // and a null result always means failure.
  state->saved_vmas = static_cast<tov_vma *>(
      tov_malloc(sizeof(tov_vma) * std::max<uint32_t>(file->section_count, 1)));
  if (!state->saved_vmas) return false;
  state->saved_vma_count = file->section_count;
  uint32_t i = 0;
  // Recorded before any temporary placement, because still_valid compares against the regular
  // addresses.
  for (asection *s = file->sections; s && i < file->section_count; s = s->next)
    state->saved_vmas[i++] = section_address(s);

  for (dwarf2_debug_file *f : {&state->main_file, &state->alt_file}) {
    f->abbrev_cache = _tov_dwarf2_new_abbrev_cache();
    f->address_trie = _tov_dwarf2_new_trie_leaf(file, DWARF2_TRIE_LEAF_SIZE);
    if (!f->abbrev_cache || !f->address_trie) return false;
  }

  if (!debug_file) debug_file = file;
  asection *info = _tov_dwarf2_find_info_section(debug_file, names, nullptr);
  // A separate file is searched for only when the caller did not name a debug file and the object
  // has no info section of its own.
  if (!info && debug_file == file) {
    tov *separate = open_separate_debug_file(file, names);
    if (!separate) {
      state->no_debug_info = true;
      return false;
    }
    debug_file = separate;
    info = _tov_dwarf2_find_info_section(debug_file, names, nullptr);
    // Symbols and sections must come from the same file, so the caller's symbols are replaced by
    // those of the separate file.
    state->main_file.symbols = separate->symbol_table;
    state->close_main_file = true;
  }
  if (!info) return false;
  // Set before placing, because the placement reads the owner to include the info sections of a
  // separate file.
  state->main_file.owner = debug_file;
  if (!place_or_fail(file, state, place_sections)) return false;

  dwarf2_debug_file *main = &state->main_file;
  if (!_tov_dwarf2_load_info_sections(debug_file, names, info, main)) {
    _tov_dwarf2_restore_vmas(state);
    return false;
  }
  // The cursor starts at the first unit. Units are not parsed here; the lookups parse them one at
  // a time as they need them.
  main->info_cursor = main->info_buffer;
  return true;
}

// ---------------------------------------------------------------------------------------
// Releasing the state

void _tov_dwarf2_free_debug_info(tov *file, dwarf2_debug **slot) {
  // Clearing the slot afterwards makes a second call harmless, and the next lookup allocates a new
  // state.
  if (!file || !slot || !*slot) return;
  free_state(*slot);
  *slot = nullptr;
}

// ---------------------------------------------------------------------------------------
// Name hashes for repeated symbol lookups

namespace {

// One function or variable under a name. Several can share a name, so each table entry heads a
// list of them.
struct dwarf2_name_node {
  dwarf2_name_node *next;
  void *item;  // dwarf2_function * or dwarf2_variable *
};

// The table's own entry must stay the first member, because the code casts between pointers to the
// two types.
struct dwarf2_name_entry {
  tov_hash_entry root;
  dwarf2_name_node *head;
};

// Entry constructor for the hash table: allocates the larger entry unless storage is passed in,
// lets the default constructor fill the base part, then starts with an empty list.
tov_hash_entry *_tov_dwarf2_name_entry_new(tov_hash_entry *entry, tov_hash_table *table,
                                           const char *string) {
  if (!entry)
    entry = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(dwarf2_name_entry)));
  if (!entry) return nullptr;
  entry = tov_hash_default_entry_ctor(entry, table, string);
  if (entry) reinterpret_cast<dwarf2_name_entry *>(entry)->head = nullptr;
  return entry;
}

bool add_name(tov_hash_table *table, const char *name, void *item) {
  auto *e = reinterpret_cast<dwarf2_name_entry *>(tov_hash_lookup(table, name, true, false));
  if (!e) return false;
  auto *n = static_cast<dwarf2_name_node *>(tov_hash_allocate(table, sizeof(dwarf2_name_node)));
  if (!n) return false;
  n->item = item;
  // New items go to the front, so those added last are examined first.
  n->next = e->head;
  e->head = n;
  return true;
}

// Brings both tables up to date with the units parsed so far. The units list starts at the newest
// unit, so the walk goes from the one after last_hashed_unit towards newer ones, and each unit is
// entered once. A failure sets name_hash_state to 2, which stops use of the tables for the life of
// this state, as they may be missing names.
bool _tov_dwarf2_update_name_hashes(dwarf2_debug *state) {
  dwarf2_debug_file *f = &state->main_file;
  if (f->units == state->last_hashed_unit) return true;
  comp_unit *u = state->last_hashed_unit ? state->last_hashed_unit->newer : f->oldest_unit;
  for (; u; u = u->newer) {
    if (!scan_unit_for_symbols(u)) {
      state->name_hash_state = 2;
      return false;
    }
    for (uint64_t i = 0; i < u->function_count; ++i)
      if (u->functions[i]->name &&
          !add_name(state->function_names, u->functions[i]->name, u->functions[i])) {
        state->name_hash_state = 2;
        return false;
      }
    for (uint64_t i = 0; i < u->variable_count; ++i) {
      dwarf2_variable *v = u->variables[i];
      // Variables on the stack have no fixed address to compare with, and one without a
      // declaration file could not supply the file name that is asked for.
      if (v->name && !v->on_stack && v->decl_file && !add_name(state->variable_names, v->name, v)) {
        state->name_hash_state = 2;
        return false;
      }
    }
    u->hashed = true;
  }
  state->last_hashed_unit = f->units;
  return true;
}

// The table structure comes from the file's pool; the caller treats a null result as a reason to
// do without hashing.
tov_hash_table *new_name_table(tov *file) {
  auto *t = static_cast<tov_hash_table *>(tov_pool_zalloc(file, sizeof(tov_hash_table)));
  if (!t || !tov_hash_table_init(t, _tov_dwarf2_name_entry_new, sizeof(dwarf2_name_entry)))
    return nullptr;
  return t;
}

// Answers a symbol from the name tables. A miss is not final: the caller goes on to search the
// units.
bool hash_lookup(dwarf2_debug *state, asymbol *symbol, tov_vma address, const char **file_name,
                 unsigned *line) {
  const char *name = symbol->name;
  if (!name) return false;
  if (symbol->flags & TOV_SYM_FUNCTION) {
    auto *e = reinterpret_cast<dwarf2_name_entry *>(
        tov_hash_lookup(state->function_names, name, false, false));
    if (!e) return false;
    dwarf2_function *best = nullptr;
    tov_vma best_length = 0;
    for (dwarf2_name_node *n = e->head; n; n = n->next) {
      auto *f = static_cast<dwarf2_function *>(n->item);
      // Of the functions with this name, the one with the shortest range around the address wins.
      // For 0x150, a range 0x140 to 0x160 (length 0x20) beats 0x100 to 0x200 (length 0x100). On
      // equal length the first one met stays.
      for (const dwarf2_range *r = &f->ranges; r; r = r->next)
        if (r->low <= address && address < r->high && (!best || r->high - r->low < best_length)) {
          best = f;
          best_length = r->high - r->low;
        }
    }
    if (!best) return false;
    *file_name = best->decl_file;
    *line = best->decl_line;
    return true;
  }
  auto *e = reinterpret_cast<dwarf2_name_entry *>(
      tov_hash_lookup(state->variable_names, name, false, false));
  if (!e) return false;
  for (dwarf2_name_node *n = e->head; n; n = n->next) {
    auto *v = static_cast<dwarf2_variable *>(n->item);
    // A variable must start exactly at the address; an address inside it does not match.
    if (v->address == address) {
      *file_name = v->decl_file;
      *line = v->decl_line;
      return true;
    }
  }
  return false;
}

// A unit that cannot hold the address: unusable, or with known ranges none of which
// holds it once its line table (which adds ranges) is loaded.
bool unit_excluded(const comp_unit *u, tov_vma address) {
  return u->error ||
         (u->ranges.high != 0 && u->line_table && !_tov_dwarf2_range_holds(&u->ranges, address));
}

// The section of the separate debug file that has the name of the object's section at
// the same position, up to the first debugging section.
asection *matching_debug_section(tov *file, tov *debug, asection *section) {
  asection *d = debug->sections;
  for (asection *s = file->sections; s && d; s = s->next, d = d->next) {
    if (d->flags & TOV_SF_DEBUG_INFO) break;
    if (s == section && strcmp(s->name, d->name) == 0) return d;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Symbols naming data addresses

namespace {

// A symbol of `file` that may name a data address; whether it is global or local.
bool names_data(const asymbol *s, const tov *file) {
  return s->owner == file && !(s->flags & TOV_SYM_SECTION) &&
         (s->flags & (TOV_SYM_GLOBAL | TOV_SYM_LOCAL));
}

// Must order entries just as the sort in build_data_symbol_index does, or the binary search fails.
// std::less is used because the built-in < gives no guaranteed order for pointers to unrelated
// sections.
bool entry_before(const dwarf2_data_symbol_entry &a, const asection *section, tov_vma value) {
  if (a.section != section) return std::less<const asection *>()(a.section, section);
  return a.value < value;
}

// Builds a sorted array with one entry per section and value, choosing the same symbol that
// _tov_dwarf2_walk_data_symbols would. Entries refer to symbols by position, so the array must
// stay unchanged while the index is in use. The index is emptied first, so after a failure the
// next lookup tries to build it again.
bool build_data_symbol_index(dwarf2_data_symbol_index *index, const tov *file, asymbol **symbols) {
  _tov_dwarf2_free_data_symbol_index(index);
  size_t count = 0;
  for (asymbol **p = symbols; *p; ++p)
    if (names_data(*p, file)) ++count;
  dwarf2_data_symbol_entry *entries = nullptr;
  if (count) {
    if (count > SIZE_MAX / sizeof *entries) return false;
    entries = static_cast<dwarf2_data_symbol_entry *>(tov_malloc(count * sizeof *entries));
    if (!entries) return false;
  }
  size_t n = 0;
  for (asymbol **p = symbols; *p; ++p)
    if (names_data(*p, file))
      entries[n++] = {(*p)->section, (*p)->value, static_cast<size_t>(p - symbols)};
  std::sort(entries, entries + n, [](const auto &a, const auto &b) {
    if (a.section != b.section) return std::less<const asection *>()(a.section, b.section);
    if (a.value != b.value) return a.value < b.value;
    // The position settles ties, so symbols at one address are visited in their order in the
    // symbol array, on which the choice below depends.
    return a.position < b.position;
  });
  // Keep one entry per (section, value), holding the symbol that answers for it.
  size_t kept = 0;
  for (size_t i = 0; i < n;) {
    size_t end = i, chosen = SIZE_MAX;
    for (; end < n && entries[end].section == entries[i].section &&
           entries[end].value == entries[i].value;
         ++end) {
      const asymbol *s = symbols[entries[end].position];
      // The first global wins, otherwise the last local. With a local at position 3 and globals at
      // 5 and 9, the choice is 5; with only locals at 3 and 9, it is 9.
      if (chosen == SIZE_MAX || !(symbols[chosen]->flags & TOV_SYM_GLOBAL)) {
        if (s->flags & TOV_SYM_GLOBAL)
          chosen = entries[end].position;
        else if (s->flags & TOV_SYM_LOCAL)
          chosen = entries[end].position;
      }
    }
    // Compacts in place: kept never passes i, so no unread group is overwritten.
    entries[kept] = entries[i];
    entries[kept++].position = chosen;
    i = end;
  }
  index->symbols = symbols;
  index->owner = file;
  index->entries = entries;
  index->count = kept;
  return true;
}

}  // namespace

// Linear search that needs no memory, used when the index cannot be built. It returns at the first
// global match but keeps overwriting the local one, so the last local answers if no global exists.
asymbol *_tov_dwarf2_walk_data_symbols(const tov *file, asymbol **symbols, const asection *section,
                                       tov_vma offset) {
  asymbol *local = nullptr;
  for (asymbol **p = symbols; *p; ++p) {
    asymbol *s = *p;
    if (s->owner != file || s->section != section || s->value != offset ||
        (s->flags & TOV_SYM_SECTION))
      continue;
    if (s->flags & TOV_SYM_GLOBAL) return s;
    if (s->flags & TOV_SYM_LOCAL) local = s;
  }
  return local;
}

asymbol *_tov_dwarf2_find_data_symbol(dwarf2_data_symbol_index *index, const tov *file,
                                      asymbol **symbols, const asection *section, tov_vma offset) {
  // The index serves one symbol array of one file; a different array or file causes a rebuild.
  // symbols must not be null.
  if (index->symbols != symbols || index->owner != file) {
    if (!build_data_symbol_index(index, file, symbols))
      return _tov_dwarf2_walk_data_symbols(file, symbols, section, offset);
  }
  const dwarf2_data_symbol_entry *begin = index->entries, *end = begin + index->count;
  const dwarf2_data_symbol_entry *e = std::lower_bound(
      begin, end, 0,
      [&](const dwarf2_data_symbol_entry &a, int) { return entry_before(a, section, offset); });
  if (e == end || e->section != section || e->value != offset) return nullptr;
  return symbols[e->position];
}

void _tov_dwarf2_free_data_symbol_index(dwarf2_data_symbol_index *index) {
  free(index->entries);
  *index = {};
}

// ---------------------------------------------------------------------------------------
// The lookups

int _tov_dwarf2_find_source_position_alt(tov *file, const char *alt_filename, asymbol **symbols,
                                         asymbol *symbol, asection *section, tov_vma offset,
                                         const char **file_name, const char **function_name,
                                         unsigned *line, unsigned *discriminator,
                                         const dwarf_debug_section *names, dwarf2_debug **slot) {
  *file_name = nullptr;
  if (function_name) *function_name = nullptr;
  *line = 0;
  if (discriminator) *discriminator = 0;
  bool symbol_mode = symbol != nullptr;
  // There are two ways to call: with a symbol and no section, offset or function_name, or without
  // a symbol but with both a section and function_name.
  if (symbol_mode ? (section || offset || function_name) : (!section || !function_name))
    _tov_assertion_failed("dwarf2.c", __LINE__);

  // Executables and dynamic objects already have distinct section addresses; only other files need
  // temporary ones.
  bool place = !(file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC));
  // A failed load leaves no temporary addresses behind, so this exit needs no restore, unlike
  // those below.
  if (!_tov_dwarf2_load_debug_info(file, nullptr, names, symbols, slot, place)) return 0;
  dwarf2_debug *state = *slot;

  // The alternate file is opened once and then kept with the state, so a different name in a later
  // call has no effect while the state lives.
  if (alt_filename && !state->alt_file.owner) {
    tov *alt = tov_open_debug_candidate(alt_filename);
    if (!alt) {
      _tov_dwarf2_restore_vmas(state);
      return 0;
    }
    if (!tov_recognize_format(alt, TOV_FORMAT_OBJECT)) {
      tov_set_error(TOV_ERR_WRONG_FORMAT);
      tov_close(alt);
      _tov_dwarf2_restore_vmas(state);
      return 0;
    }
    state->alt_file.owner = alt;
  }

  tov_vma address = offset;
  if (symbol_mode) {
    section = symbol->section;
    address = symbol->value;
  } else if (symbols && !(section->flags & TOV_SF_CODE)) {
    // A data address that a symbol names exactly is answered with that variable's
    // declaration.
    symbol = _tov_dwarf2_find_data_symbol(&state->data_symbols, file, symbols, section, offset);
    if (symbol) symbol_mode = true;
  }
  // Must come after loading, so that a relocatable object's temporary section address goes into
  // the sum, matching the ranges of the units.
  if (section) address += section_address(section);

  dwarf2_debug_file *main = &state->main_file;
  int result = 0;
  bool found = false;
  dwarf2_function *function = nullptr;
  // The cursor stays null in a state whose info sections failed to load.
  if (!main->info_cursor) {
    _tov_dwarf2_restore_vmas(state);
    return 0;
  }
  // Ends the caller chain of the previous lookup, so _tov_dwarf2_find_inlined_caller cannot
  // continue from an old address.
  state->inline_cursor = nullptr;

  if (symbol_mode) {
    bool is_function = (symbol->flags & TOV_SYM_FUNCTION) != 0;
    if (!state->name_hash_state) {
      // The first 100 symbol lookups walk the units; the next one pays for building the tables.
      // State 0 means not tried, 1 in use, 2 given up.
      if (state->lookup_count++ >= 100) {
        state->function_names = new_name_table(file);
        state->variable_names = new_name_table(file);
        if (!state->function_names || !state->variable_names)
          state->name_hash_state = 2;
        else if (_tov_dwarf2_update_name_hashes(state))
          state->name_hash_state = 1;
      }
    }
    // Units parsed since the last lookup are added first. If that fails, the partly filled tables
    // are not consulted and the walk below takes over.
    if (state->name_hash_state == 1 && _tov_dwarf2_update_name_hashes(state) &&
        hash_lookup(state, symbol, address, file_name, line)) {
      found = true;
    }
    for (comp_unit *u = main->units; !found && u; u = u->older) {
      // Unit ranges describe code, so they can rule out a unit for a function symbol but not for a
      // variable.
      if (is_function && unit_excluded(u, address)) continue;
      found = _tov_dwarf2_unit_find_symbol(u, symbol, address, file_name, line);
    }
    // Only when the units already parsed give no answer are further ones parsed, up to the first
    // that does.
    while (!found) {
      comp_unit *u = stash_comp_unit(state, main);
      if (!u) break;
      if (is_function && unit_excluded(u, address)) continue;
      found = _tov_dwarf2_unit_find_symbol(u, symbol, address, file_name, line);
    }
  } else {
    if (const dwarf2_trie_leaf *leaf = _tov_dwarf2_trie_leaf_for(main->address_trie, address)) {
      // A leaf can hold several ranges of one unit. The marks keep a unit from being searched
      // twice in one lookup, so they are cleared for the whole leaf beforehand.
      for (uint32_t i = 0; i < leaf->used; ++i) leaf->entries[i].unit->trie_visited = false;
      for (uint32_t i = 0; !found && i < leaf->used; ++i) {
        const dwarf2_trie_entry &e = leaf->entries[i];
        if (e.unit->trie_visited || !(e.low <= address && address < e.high)) continue;
        e.unit->trie_visited = true;
        found =
            _tov_dwarf2_unit_find_pc(e.unit, address, file_name, &function, line, discriminator);
      }
    }
    // Units whose entry named no range: trying one decodes its line table, which gives it
    // every range it will have, so each leaves the list after its try.
    for (comp_unit **link = &main->units_without_ranges; !found && *link;) {
      comp_unit *u = *link;
      if (u->ranges.high == 0 && !u->error)
        found = _tov_dwarf2_unit_find_pc(u, address, file_name, &function, line, discriminator);
      if (u->ranges.high != 0 || u->error || u->scanned) {
        *link = u->next_without_ranges;
        u->on_without_ranges = false;
      } else {
        link = &u->next_without_ranges;
      }
    }
    while (!found) {
      comp_unit *u = stash_comp_unit(state, main);
      if (!u) break;
      if (unit_excluded(u, address)) continue;
      found = _tov_dwarf2_unit_find_pc(u, address, file_name, &function, line, discriminator);
      if (u->on_without_ranges && (u->ranges.high != 0 || u->error || u->scanned)) {
        // Tried here already; the list above skips it from now on.
        for (comp_unit **link = &main->units_without_ranges; *link;
             link = &(*link)->next_without_ranges)
          if (*link == u) {
            *link = u->next_without_ranges;
            u->on_without_ranges = false;
            break;
          }
      }
    }
  }

  // The result is 1 when the debug information answered, 2 when only the symbol table supplied a
  // function name, and 0 for neither.
  if (!function_name) {
    result = found ? 1 : 0;
  } else if (function && function->name_is_linkage) {
    *function_name = function->name;
    result = 1;
  } else {
    // With a separate debug file, its symbols are used if it has a section matching the object's.
    // If a section was given but has no match, the object's own symbols and section are kept, so
    // the two never come from different files.
    asymbol **use_symbols = symbols;
    asection *use_section = section;
    tov *debug = main->owner;
    if (debug && debug != file) {
      asection *d = section ? matching_debug_section(file, debug, section) : nullptr;
      if (d) {
        use_symbols = main->symbols;
        use_section = d;
      } else if (!section) {
        use_symbols = main->symbols;
      }
    }
    asymbol *chosen = _tov_elf_find_function_in_symbols(
        file, use_symbols, use_section, offset, *file_name ? nullptr : file_name, function_name);
    result = found ? 1 : chosen ? 2 : 0;
    // Later lookups of this function take its name without asking the symbols again.
    if (function && !function->name_is_linkage) {
      // With no symbol to offer a linkage name, the name from the debug information is used and
      // marked as settled.
      if (!chosen) {
        *function_name = function->name;
        if (function->name) function->name_is_linkage = true;
      } else if (use_section &&
                 chosen->value + section_address(use_section) == function->ranges.low) {
        function->name = chosen->name;
        function->name_is_linkage = true;
      }
    }
  }
  _tov_dwarf2_restore_vmas(state);
  return result;
}

int _tov_dwarf2_find_source_position(tov *file, asymbol **symbols, asymbol *symbol,
                                     asection *section, tov_vma offset, const char **file_name,
                                     const char **function_name, unsigned *line,
                                     unsigned *discriminator, const dwarf_debug_section *names,
                                     dwarf2_debug **slot) {
  return _tov_dwarf2_find_source_position_alt(file, nullptr, symbols, symbol, section, offset,
                                              file_name, function_name, line, discriminator, names,
                                              slot);
}

// Steps outwards through inlined calls after an address lookup, one level per call. If a is
// inlined in b and b in c, the first call gives b with the place where a was called, the second
// gives c with the place where b was called, and the third returns false.
bool _tov_dwarf2_find_inlined_caller(tov *, const char **file_name, const char **function_name,
                                     unsigned *line, dwarf2_debug **slot) {
  dwarf2_debug *state = slot ? *slot : nullptr;
  if (!state || !state->inline_cursor || !state->inline_cursor->caller) return false;
  dwarf2_function *f = state->inline_cursor;
  *file_name = f->call_file;
  *function_name = f->caller->name;
  *line = f->call_line;
  state->inline_cursor = f->caller;
  return true;
}

// Finds how far the debug information's addresses lie from the symbols' by comparing the first
// function known to both. With low 0x401100 and a symbol of value 0x100 in a section at 0x1000,
// the bias is 0x400000. A result of 0 means either no difference or no common function.
int64_t _tov_dwarf2_address_bias(asymbol **symbols, dwarf2_debug **slot) {
  dwarf2_debug *state = slot ? *slot : nullptr;
  if (!symbols || !state) return 0;
  std::unordered_map<std::string_view, asymbol *> by_name;
  for (asymbol **p = symbols; *p; ++p)
    if (((*p)->flags & TOV_SYM_FUNCTION) && (*p)->section && (*p)->name)
      by_name.emplace((*p)->name, *p);
  // Covers only the units that earlier lookups have parsed; none are parsed here.
  for (comp_unit *u = state->main_file.units; u; u = u->older) {
    if (!scan_unit_for_symbols(u)) continue;
    for (uint64_t i = 0; i < u->function_count; ++i) {
      dwarf2_function *f = u->functions[i];
      if (!f->name || f->ranges.low == 0) continue;
      auto it = by_name.find(f->name);
      if (it == by_name.end()) continue;
      asymbol *s = it->second;
      // The subtraction is unsigned and may wrap; the conversion to a signed type turns that into
      // a negative bias.
      return static_cast<int64_t>(f->ranges.low - s->value - section_address(s->section));
    }
  }
  return 0;
}
