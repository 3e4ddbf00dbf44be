// Link-time stabs: registering each input ".stab"/".stabstr" pair (merged strings,
// header-file blocks reduced to N_EXCL), removing the entries of discarded sections,
// writing the compacted ".stab" sections and the merged ".stabstr", and mapping entry
// offsets.

#include "tov/elf/stabs.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tov/cursor.h"
#include "tov/writer.h"

namespace {

// Compacts the stabs of a link in place and merges their strings into one table. Registration
// fills a record per section, giving each entry its merged string index or kDeleted; discarding
// marks more entries in the same record, and emission and offset mapping read it. Emission writes
// the final string table size into the header entry, so registration has to be complete by then.
// _tov_emit_stab_strings frees the shared state, and sections emitted after that would be written
// without compaction, so it comes last.
constexpr const char *kSource = "stabs.c";
// Stored in place of a string index. A zero there means the entry has not been handled yet.
constexpr uint64_t kDeleted = ~uint64_t{0};
constexpr size_t kCharStep = 32 * 1024;

bool big_endian_file(const tov *file) {
  return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

struct stab_entry {
  uint32_t strx;
  uint8_t type;
  uint8_t other;
  uint16_t desc;
  uint32_t value;
};

// Reads the fields at bytes 0, 4, 5, 6 and 8 in the file's byte order; compact_stabs patches at
// the same positions.
stab_entry entry_at(const tov_byte *stabs, uint64_t offset, bool big) {
  tov_io::ByteCursor c(stabs + offset, STAB_ENTRY_SIZE, big);
  stab_entry e;
  e.strx = c.u32();
  e.type = c.u8();
  e.other = c.u8();
  e.desc = c.u16();
  e.value = c.u32();
  return e;
}

tov_hash_entry *stab_string_entry_init(tov_hash_entry *entry, tov_hash_table *table,
                                       const char *string) {
  // The hash table passes null when it wants a new entry. The larger size must be allocated here,
  // before the default constructor runs, or there would be no room for `totals`.
  if (!entry)
    entry = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(stab_include_entry)));
  if (!entry) return nullptr;
  entry = tov_hash_default_entry_ctor(entry, table, string);
  if (entry) reinterpret_cast<stab_include_entry *>(entry)->totals = nullptr;
  return entry;
}

// The string at `index` of the input strings; a last string without terminator ends at
// the end of the section. `ok` is false when the index is not inside the section.
std::string_view string_at(const tov_byte *strings, uint64_t size, uint64_t index, bool *ok) {
  *ok = index < size;
  // The range test precedes the seek, which also keeps size - index below from wrapping.
  if (!*ok) return {};
  tov_io::ByteCursor c(strings, size);
  c.seek(index);
  std::string_view s = c.cstr();
  if (c.ok()) return s;
  return std::string_view(reinterpret_cast<const char *>(strings + index), size - index);
}

void report_bad_index(tov *file, asection *stab, uint64_t offset) {
  _tov_report_message("%pB(%pA+%#lx): stabs entry has invalid string index", file, stab,
                      static_cast<unsigned long>(offset));
  tov_set_error(TOV_ERR_BAD_VALUE);
}

// Per entry the bytes of the deleted entries before it.
void fill_skips(stab_section_record *rec, uint64_t n, unsigned line) {
  // The count is stored before the entry itself is looked at, so a deleted entry does not count
  // itself. With entries 1 and 2 of four deleted, the values are 0, 0, 1 and 2 entry sizes.
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    rec->cumulative_skips[i] = total;
    if (rec->string_indices[i] == kDeleted) total += STAB_ENTRY_SIZE;
  }
  if (total == 0) _tov_assertion_failed(kSource, static_cast<int>(line));
}

bool free_totals(tov_hash_entry *entry, void *) {
  for (stab_header_totals *t = reinterpret_cast<stab_include_entry *>(entry)->totals; t;
       t = t->next) {
    // Only the characters come from malloc. The totals themselves lie in the hash table's memory
    // and go with it.
    free(t->chars);
    t->chars = nullptr;
  }
  return true;
}

bool is_abs_destination(const asection *s) { return s->destination_section == &tov_abs_section; }

}  // namespace

void _tov_free_stab_state(stab_link_state *state) {
  // A null `strings` marks the state as freed, so a second call does nothing.
  if (!state || !state->strings) return;
  // The traversal needs the table's entries, so it precedes the destroy.
  tov_hash_traverse(&state->includes, free_totals, nullptr);
  tov_hash_table_destroy(&state->includes);
  _tov_strtab_destroy(state->strings);
  state->strings = nullptr;
}

bool _tov_register_stab_input(tov *file, stab_link_state *state, asection *stab, asection *stabstr,
                              void **record_slot, uint64_t *string_offset) {
  // Unsuitable pairs are left as they are and reported as success; without a record their offsets
  // map to themselves.
  if (stab->size == 0 || stabstr->size == 0 || !(stab->flags & TOV_SF_FILE_DATA) ||
      stab->size % STAB_ENTRY_SIZE != 0 || !(stabstr->flags & TOV_SF_FILE_DATA) ||
      (stabstr->flags & TOV_SF_HAS_RELOCATIONS) || is_abs_destination(stab) ||
      is_abs_destination(stabstr))
    return true;

  // Set for the section that creates the shared state. It alone keeps its header entry, because
  // the output needs just one.
  bool first = false;
  if (!state->stabstr_section) {
    state->strings = _tov_strtab_create();
    if (!state->strings) return false;
    if (_tov_strtab_add(state->strings, "", true, true) == static_cast<tov_size_type>(-1) ||
        !tov_hash_table_init(&state->includes, stab_string_entry_init,
                             sizeof(stab_include_entry))) {
      _tov_strtab_destroy(state->strings);
      state->strings = nullptr;
      return false;
    }
    state->stabstr_section = tov_add_section_with_flags(
        file, ".stabstr",
        TOV_SF_FILE_DATA | TOV_SF_READ_ONLY | TOV_SF_DEBUG_INFO | TOV_SF_MADE_BY_LINKER);
    if (!state->stabstr_section) {
      _tov_free_stab_state(state);
      return false;
    }
    first = true;
  }

  // The contents first: the reader refuses sizes the file cannot hold, and the record's
  // array is as long as the section's entry count.
  tov_byte *stabs = nullptr, *strings = nullptr;
  if (!tov_malloc_and_get_section(file, stab, &stabs) ||
      !tov_malloc_and_get_section(file, stabstr, &strings)) {
    // The first buffer may already have been read when the second read fails.
    free(stabs);
    return false;
  }
  const uint64_t n = stab->size / STAB_ENTRY_SIZE;
  auto *rec =
      static_cast<stab_section_record *>(tov_pool_zalloc(file, sizeof(stab_section_record)));
  if (rec)
    rec->string_indices = static_cast<uint64_t *>(tov_pool_zalloc(file, n * sizeof(uint64_t)));
  if (!rec || !rec->string_indices) {
    free(stabs);
    free(strings);
    return false;
  }
  *record_slot = rec;
  stab->original_size = stab->size;
  const bool big = big_endian_file(file);
  const uint64_t strings_size = stabstr->size;
  uint64_t base = 0, next_base = string_offset ? *string_offset : 0;
  uint64_t skipped = 0;
  std::string chars;
  bool ok = true;

  for (uint64_t i = 0; i < n && ok; ++i) {
    // An entry inside a repeated header-file block has already been marked deleted from the
    // block's start.
    if (rec->string_indices[i] != 0) continue;
    const uint64_t off = i * STAB_ENTRY_SIZE;
    const stab_entry e = entry_at(stabs, off, big);
    if (e.type == 0) {
      // A type 0 entry starts a new unit, and its value is the size of that unit's strings. With
      // values 100 and 60, the first unit's indices count from 0, the second's from 100, and 160
      // is handed on through string_offset to the next call.
      base = next_base;
      next_base += e.value;
      if (string_offset) *string_offset = next_base;
      if (!first) {
        rec->string_indices[i] = kDeleted;
        ++skipped;
        continue;
      }
    }
    bool inside = false;
    std::string_view s = string_at(strings, strings_size, base + e.strx, &inside);
    if (!inside) {
      report_bad_index(file, stab, off);
      ok = false;
      break;
    }
    // The view need not end in a zero byte, so a terminated copy is passed on.
    const tov_size_type merged =
        _tov_strtab_add(state->strings, std::string(s).c_str(), true, true);
    if (merged == static_cast<tov_size_type>(-1)) {
      ok = false;
      break;
    }
    rec->string_indices[i] = merged;
    if (e.type != N_BINCL) continue;

    // A header-file block: its identity is the characters of the strings at its own
    // level, with type-reference file numbers left out.
    chars.clear();
    uint64_t sum = 0;
    unsigned nest = 0;
    for (uint64_t j = i + 1; j < n; ++j) {
      const uint64_t joff = j * STAB_ENTRY_SIZE;
      const stab_entry f = entry_at(stabs, joff, big);
      // A block without its end marker stops at the next unit's header.
      if (f.type == 0) break;
      if (f.type == N_EXCL) continue;
      if (f.type == N_BINCL) {
        ++nest;
        continue;
      }
      if (f.type == N_EINCL) {
        if (nest == 0) break;
        --nest;
        continue;
      }
      // Nested blocks are judged on their own when the outer loop reaches them, so their strings
      // do not count here.
      if (nest != 0) continue;
      bool in = false;
      std::string_view t = string_at(strings, strings_size, base + f.strx, &in);
      if (!in) {
        report_bad_index(file, stab, joff);
        ok = false;
        break;
      }
      for (size_t k = 0; k < t.size(); ++k) {
        if (chars.size() == chars.capacity()) chars.reserve(chars.capacity() + kCharStep);
        chars.push_back(t[k]);
        // The cast through signed char gives the same sum whether plain char is signed or not.
        sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(t[k])));
        // The digits after a parenthesis are the file number, which can differ between units that
        // include the same header. "(12,3)" is kept as "(,3)" and adds 40 + 44 + 51 + 41 = 176 to
        // the sum.
        if (t[k] == '(')
          while (k + 1 < t.size() && t[k + 1] >= '0' && t[k + 1] <= '9') ++k;
      }
    }
    if (!ok) break;

    // Totals are grouped by header name. One name can have several, as the same header may give
    // different contents in different units.
    auto *name = reinterpret_cast<stab_include_entry *>(
        tov_hash_lookup(&state->includes, std::string(s).c_str(), true, true));
    auto *x = static_cast<stab_exclusion *>(tov_pool_zalloc(file, sizeof(stab_exclusion)));
    if (!name || !x) {
      ok = false;
      break;
    }
    stab_header_totals *known = nullptr;
    for (stab_header_totals *t = name->totals; t; t = t->next)
      if (t->char_sum == sum && t->char_count == chars.size() &&
          memcmp(t->chars, chars.data(), chars.size()) == 0) {
        known = t;
        break;
      }
    x->entry_offset = off;
    // The sum becomes the entry's value in the output for N_BINCL and N_EXCL alike, so a reader
    // can match an excluded block to the kept one by name and value.
    x->value = sum;
    x->type = N_BINCL;
    x->next = rec->exclusions;
    rec->exclusions = x;
    if (!known) {
      auto *t = static_cast<stab_header_totals *>(
          tov_hash_allocate(&state->includes, sizeof(stab_header_totals)));
      // At least one byte is requested, so that a null result always means failure, even for a
      // block without characters.
      char *copy = static_cast<char *>(malloc(chars.size() ? chars.size() : 1));
      if (!t || !copy) {
        free(copy);
        ok = false;
        break;
      }
      if (!chars.empty()) memcpy(copy, chars.data(), chars.size());
      t->chars = copy;
      t->char_sum = sum;
      t->char_count = chars.size();
      t->next = name->totals;
      name->totals = t;
      // First appearance: the block stays whole, and its N_BINCL entry only gets the sum as value.
      continue;
    }
    // A repeated block shrinks to its opening entry. Entries at its own level are deleted up to
    // and including its N_EINCL, while nested blocks and N_EXCL entries stay for the outer loop to
    // handle.
    x->type = N_EXCL;
    nest = 0;
    for (uint64_t j = i + 1; j < n; ++j) {
      const stab_entry f = entry_at(stabs, j * STAB_ENTRY_SIZE, big);
      if (f.type == 0) break;
      if (f.type == N_EXCL) continue;
      if (f.type == N_BINCL) {
        ++nest;
        continue;
      }
      // At nesting 0 the N_EINCL falls through, so it is deleted too and then ends the loop.
      if (f.type == N_EINCL && nest != 0) {
        --nest;
        continue;
      }
      if (nest != 0) continue;
      rec->string_indices[j] = kDeleted;
      ++skipped;
      if (f.type == N_EINCL) break;
    }
  }
  free(stabs);
  free(strings);
  if (!ok) return false;

  // From here `size` is the compacted size and original_size the input's; the entry arrays stay
  // indexed by input position.
  stab->size = (n - skipped) * STAB_ENTRY_SIZE;
  if (stab->size == 0) stab->flags |= TOV_SF_REMOVED_FROM_OUTPUT | TOV_SF_KEEP;
  // The strings now live in the merged table, so the input string section is not output.
  stabstr->flags |= TOV_SF_REMOVED_FROM_OUTPUT | TOV_SF_KEEP;
  state->stabstr_section->size = _tov_strtab_total_size(state->strings);
  // Without deletions the array stays null, which _tov_map_stab_offset takes as offsets unchanged.
  if (skipped) {
    rec->cumulative_skips = static_cast<uint64_t *>(tov_pool_zalloc(file, n * sizeof(uint64_t)));
    if (!rec->cumulative_skips) return false;
    fill_skips(rec, n, 520);
  }
  return true;
}

// Returns true only if entries were removed. Entries deleted at registration are skipped, so their
// size is not subtracted twice.
bool _tov_discard_stab_entries(tov *file, asection *stab, void *record, stab_deleted_test deleted,
                               elf_reloc_cursor *cursor) {
  auto *rec = static_cast<stab_section_record *>(record);
  if (stab->size == 0 || stab->size % STAB_ENTRY_SIZE != 0 || !(stab->flags & TOV_SF_FILE_DATA) ||
      !rec || is_abs_destination(stab))
    return false;
  const uint64_t n = (stab->original_size ? stab->original_size : stab->size) / STAB_ENTRY_SIZE;
  // The skip counts are allocated first, so that a failure changes nothing.
  if (!rec->cumulative_skips) {
    // The array starts as zeros, which is also correct if nothing turns out to be deleted.
    rec->cumulative_skips = static_cast<uint64_t *>(tov_pool_zalloc(file, n * sizeof(uint64_t)));
    if (!rec->cumulative_skips) return false;
  }
  tov_byte *stabs = nullptr;
  if (!tov_malloc_and_get_section(file, stab, &stabs)) return false;
  // The read gives the section's stored bytes, all `original_size` of them.
  const bool big = big_endian_file(file);
  enum { OUTSIDE, KEPT_FUNCTION, DELETED_FUNCTION } state = OUTSIDE;
  uint64_t removed = 0;
  auto drop = [&](uint64_t i) {
    rec->string_indices[i] = kDeleted;
    ++removed;
  };
  for (uint64_t i = 0; i < n; ++i) {
    if (rec->string_indices[i] == kDeleted) continue;
    const uint64_t off = i * STAB_ENTRY_SIZE;
    const stab_entry e = entry_at(stabs, off, big);
    // An N_FUN without a name closes a function. It stays only if the function was kept, otherwise
    // it would close something no longer there.
    if (e.type == N_FUN && e.strx == 0) {
      if (state != KEPT_FUNCTION) drop(i);
      state = OUTSIDE;
    } else if (e.type == N_FUN) {
      // Byte 8 of the entry is its value field, the address whose relocation tells whether the
      // target was discarded.
      if (deleted(off + 8, cursor)) {
        state = DELETED_FUNCTION;
        drop(i);
      } else {
        state = KEPT_FUNCTION;
      }
    } else if (state == DELETED_FUNCTION) {
      drop(i);
    } else if (state == OUTSIDE && (e.type == N_STSYM || e.type == N_LCSYM) &&
               deleted(off + 8, cursor)) {
      drop(i);
    }
  }
  free(stabs);
  if (!removed) return false;
  stab->size -= removed * STAB_ENTRY_SIZE;
  if (stab->size == 0) stab->flags |= TOV_SF_REMOVED_FROM_OUTPUT | TOV_SF_KEEP;
  // Recomputed over the whole section, so the counts cover the deletions made at registration as
  // well.
  fill_skips(rec, n, 681);
  return true;
}

namespace {

template <bool Big>
bool compact_stabs(stab_link_state *state, asection *stab, stab_section_record *rec,
                   tov_byte *contents) {
  const uint64_t original = stab->original_size ? stab->original_size : stab->size;
  std::span<unsigned char> all(contents, original);
  tov_io::ByteWriter<Big> patch(std::in_place, all);
  // The exclusions hold input offsets, so they must be applied before the loop below moves
  // entries.
  for (stab_exclusion *x = rec->exclusions; x; x = x->next) {
    if (x->entry_offset >= original || original - x->entry_offset < STAB_ENTRY_SIZE) {
      _tov_assertion_failed(kSource, 728);
      continue;
    }
    patch.patch_at(x->entry_offset + 8, x->value & 0xffffffffu, 4);
    patch.patch_at(x->entry_offset + 4, x->type, 1);
  }
  const uint64_t n = original / STAB_ENTRY_SIZE;
  const uint64_t total = _tov_strtab_total_size(state->strings);
  const uint64_t dest_size = stab->destination_section ? stab->destination_section->size : 0;
  uint64_t out = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (rec->string_indices[i] == kDeleted) continue;
    const uint64_t off = i * STAB_ENTRY_SIZE;
    // The fields are copied out first, because the slot being written can be the very one being
    // read.
    const stab_entry e = entry_at(contents, off, Big);
    // Entries only move down: the slot written never lies past the one read.
    patch.patch_at(out, rec->string_indices[i] & 0xffffffffu, 4);
    patch.patch_at(out + 4, e.type, 1);
    patch.patch_at(out + 5, e.other, 1);
    if (e.type == 0) {
      if (i != 0) _tov_assertion_failed(kSource, 754);
      // The header's count leaves out the header itself: an output section of 1200 bytes with
      // 12-byte entries gives 99. Only 16 bits are stored.
      patch.patch_at(out + 6, (dest_size / STAB_ENTRY_SIZE - 1) & 0xffffu, 2);
      patch.patch_at(out + 8, total & 0xffffffffu, 4);
    } else {
      patch.patch_at(out + 6, e.desc, 2);
      patch.patch_at(out + 8, e.value, 4);
    }
    out += STAB_ENTRY_SIZE;
  }
  if (out != stab->size) _tov_assertion_failed(kSource, 766);
  return patch.ok();
}

}  // namespace

bool _tov_emit_stab_section(tov *output, stab_link_state *state, asection *stab, void **record_slot,
                            tov_byte *contents) {
  auto *rec = record_slot ? static_cast<stab_section_record *>(*record_slot) : nullptr;
  // Without a record, or once the strings are freed, the contents go out as they came in.
  if (rec && state->strings) {
    const bool ok = big_endian_file(stab->owner) ? compact_stabs<true>(state, stab, rec, contents)
                                                 : compact_stabs<false>(state, stab, rec, contents);
    if (!ok) return false;
  }
  // Only the compacted size is written; the leftover entries behind it are ignored.
  return tov_set_section_contents(output, stab->destination_section, contents,
                                  static_cast<file_ptr>(stab->offset_in_destination), stab->size);
}

bool _tov_emit_stab_strings(tov *output, stab_link_state *state) {
  asection *s = state->stabstr_section;
  if (!s || !state->strings) return true;
  if (is_abs_destination(s)) return true;
  asection *dest = s->destination_section;
  if (!dest) return true;
  const uint64_t total = _tov_strtab_total_size(state->strings);
  // Comparing the offset first keeps the subtraction from wrapping.
  if (s->offset_in_destination > dest->size || total > dest->size - s->offset_in_destination) {
    // Writing on would overwrite whatever follows the output section.
    _tov_assertion_failed(kSource, 793);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  if (tov_seek(output, dest->file_offset + static_cast<file_ptr>(s->offset_in_destination),
               SEEK_SET) != 0 ||
      !_tov_strtab_write(output, state->strings))
    return false;
  _tov_free_stab_state(state);
  return true;
}

tov_vma _tov_map_stab_offset(asection *stab, void *record, tov_vma offset) {
  auto *rec = static_cast<stab_section_record *>(record);
  if (!rec) return offset;
  // Offsets at or past the end shift by the section's shrinkage: if 120 bytes became 96, offset
  // 120 maps to 96.
  if (offset >= stab->original_size) return offset - stab->original_size + stab->size;
  if (rec->cumulative_skips) {
    const uint64_t i = offset / STAB_ENTRY_SIZE;
    // All ones tells the caller that the entry is gone and has no place in the output.
    if (rec->string_indices[i] == kDeleted) return ~tov_vma{0};
    // The position within the entry is preserved. With 12-byte entries, offset 44 lies in entry 3;
    // if two entries before it were deleted, it maps to 44 - 24 = 20.
    return offset - rec->cumulative_skips[i];
  }
  return offset;
}
