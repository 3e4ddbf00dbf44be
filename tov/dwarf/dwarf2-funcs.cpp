// Functions, inlined calls and variables of a unit, their address ranges (from low and high
// pc, from ".debug_ranges" and from the DWARF 5 ".debug_rnglists"), the address trie that
// maps an address to the units that may hold it, and the per-unit lookups by address and by
// symbol.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <vector>

#include "tov/dwarf/dwarf2-internal.h"
#include "tov/elf/elf-tov.h"

using tov_io::ByteCursor;

// ---------------------------------------------------------------------------------------
// The address trie

dwarf2_trie_node *_tov_dwarf2_new_trie_leaf(tov *owner, uint32_t room) {
  // The entries sit right behind the header in one pool block, so a leaf cannot grow in place. The
  // room must not be 0: the code tells a leaf from an interior node by room > 0, and a zeroed
  // interior node has room 0.
  auto *leaf = static_cast<dwarf2_trie_leaf *>(
      tov_pool_zalloc(owner, sizeof(dwarf2_trie_leaf) + sizeof(dwarf2_trie_entry) * room));
  if (!leaf) return nullptr;
  leaf->head.room = room;
  return &leaf->head;
}

namespace {

// The last address of the bucket that starts at `bucket` after `bits` address bits.
tov_vma bucket_last(tov_vma bucket, unsigned bits) {
  // No bits used means the whole address space. This case and the one for 64 bits stand apart
  // because shifting a 64-bit value by 64 is undefined. With 8 bits used, the bucket spans 2^56
  // addresses and its last one is bucket + 2^56 - 1.
  if (bits == 0) return ~tov_vma{0};
  if (bits >= 64) return bucket;
  return bucket + ((tov_vma{1} << (64 - bits)) - 1);
}

}  // namespace

// Depth is bounded by the 64 address bits: each interior level uses 8 of them.
dwarf2_trie_node *_tov_dwarf2_trie_insert(tov *owner, dwarf2_trie_node *node, tov_vma bucket,
                                          unsigned bits, comp_unit *unit, tov_vma low,
                                          tov_vma high) {
  // The return value is the node that now stands in this place, which may be a different one after
  // a leaf was split or enlarged, so the caller must store it. NULL means an allocation failed. An
  // empty range leaves the tree as it is.
  if (!(low < high)) return node;
  if (node->room > 0) {
    auto *leaf = reinterpret_cast<dwarf2_trie_leaf *>(node);
    for (uint32_t i = 0; i < leaf->used; ++i) {
      dwarf2_trie_entry &e = leaf->entries[i];
      // A range of the same unit that overlaps or just touches a stored one widens that entry
      // instead of taking a new slot. 0x100-0x200 followed by 0x200-0x280 becomes 0x100-0x280,
      // since both comparisons accept equality.
      if (e.unit == unit && low <= e.high && e.low <= high) {
        e.low = std::min(e.low, low);
        e.high = std::max(e.high, high);
        return node;
      }
    }
    // A full leaf is either split into an interior node or replaced by a leaf of twice the room.
    // At 64 bits no address bits are left to split on, so only growing remains.
    if (leaf->used == leaf->head.room) {
      if (bits < 64) {
        tov_vma last = bucket_last(bucket, bits);
        bool separable = false;
        // Splitting helps as soon as one stored range misses part of the bucket: it starts after
        // the bucket's first address, or its exclusive end is not past the bucket's last one.
        // Entries keep their full ranges, not clipped to the bucket, so this comparison is
        // meaningful.
        for (uint32_t i = 0; i < leaf->used && !separable; ++i)
          separable = leaf->entries[i].low > bucket || leaf->entries[i].high <= last;
        if (separable) {
          auto *interior = static_cast<dwarf2_trie_interior *>(
              tov_pool_zalloc(owner, sizeof(dwarf2_trie_interior)));
          if (!interior) return nullptr;
          // The new node has room 0 from the zeroed allocation, so the recursive calls take the
          // interior path below and spread the old entries over child leaves. The bucket and bit
          // count stay the same because the new node takes the place of the full leaf. The new
          // range goes in last.
          dwarf2_trie_node *n = &interior->head;
          for (uint32_t i = 0; i < leaf->used; ++i) {
            const dwarf2_trie_entry &e = leaf->entries[i];
            n = _tov_dwarf2_trie_insert(owner, n, bucket, bits, e.unit, e.low, e.high);
            if (!n) return nullptr;
          }
          return _tov_dwarf2_trie_insert(owner, n, bucket, bits, unit, low, high);
        }
      }
      // Every range covers the whole bucket, so splitting would not separate them.
      if (leaf->head.room > UINT32_MAX / 2) return nullptr;
      // The old leaf stays in the pool, unreferenced once the caller stores the returned node. The
      // entries are copied and the new range is then added below, where a free slot is now
      // certain.
      dwarf2_trie_node *bigger = _tov_dwarf2_new_trie_leaf(owner, leaf->head.room * 2);
      if (!bigger) return nullptr;
      auto *b = reinterpret_cast<dwarf2_trie_leaf *>(bigger);
      memcpy(b->entries, leaf->entries, sizeof(dwarf2_trie_entry) * leaf->used);
      b->used = leaf->used;
      leaf = b;
      node = bigger;
    }
    leaf->entries[leaf->used++] = {unit, low, high};
    return node;
  }

  auto *interior = reinterpret_cast<dwarf2_trie_interior *>(node);
  // The last address is kept inclusive, so that the clipping and the child index work on addresses
  // that really belong to the range. An exclusive end on a bucket border would otherwise select
  // one child too many.
  tov_vma first = low, last = high - 1;
  // Below the root the range may reach beyond this bucket, so it is clipped before the child
  // indexes are taken. Without that, the 8 index bits of an address outside the bucket would pick
  // an unrelated child.
  if (bits > 0) {
    first = std::max(first, bucket);
    last = std::min(last, bucket_last(bucket, bits));
    if (first > last) return node;
  }
  // The 8 bits right after those already used select the child. With bits = 8 the shift is 48, so
  // address 0x1234000000000000 goes to child 0x34 of bucket 0x1200000000000000. An interior node
  // has at most 56 bits used, so the shift cannot go below 0.
  unsigned shift = 56 - bits;
  unsigned from = (first >> shift) & 0xff, to = (last >> shift) & 0xff;
  for (unsigned i = from; i <= to; ++i) {
    dwarf2_trie_node *child = interior->children[i];
    if (!child) child = _tov_dwarf2_new_trie_leaf(owner, DWARF2_TRIE_LEAF_SIZE);
    if (!child) return nullptr;
    // The unclipped low and high go down, and each level clips for itself. The result is stored
    // back into the child slot because the child may have been split or replaced by a larger leaf.
    child = _tov_dwarf2_trie_insert(owner, child, bucket + (tov_vma{i} << shift), bits + 8, unit,
                                    low, high);
    if (!child) return nullptr;
    interior->children[i] = child;
  }
  return node;
}

// Follows one child per address byte from the top until a leaf turns up. NULL means that no range
// was ever entered for that part of the address space. A leaf covers a whole bucket, so its
// entries are candidates and the caller still has to compare the address with their ranges.
const dwarf2_trie_leaf *_tov_dwarf2_trie_leaf_for(const dwarf2_trie_node *node, tov_vma address) {
  int shift = 56;
  while (node && node->room == 0) {
    if (shift < 0) return nullptr;
    node =
        reinterpret_cast<const dwarf2_trie_interior *>(node)->children[(address >> shift) & 0xff];
    shift -= 8;
  }
  return reinterpret_cast<const dwarf2_trie_leaf *>(node);
}

// ---------------------------------------------------------------------------------------
// Ranges

bool _tov_dwarf2_range_holds(const dwarf2_range *r, tov_vma address) {
  // Ranges are half open: the low address belongs to the range, the high one does not.
  for (; r; r = r->next)
    if (r->low <= address && address < r->high) return true;
  return false;
}

bool _tov_dwarf2_add_unit_range(comp_unit *unit, dwarf2_range *first, dwarf2_trie_node **trie,
                                tov_vma low, tov_vma high) {
  // A range that does not end above its start holds no address.
  if (!(low < high)) return true;
  // The trie is optional; with NULL only the range list is extended. The insertion can return a
  // new root, so the caller's root pointer is updated before the list is touched.
  if (trie) {
    dwarf2_trie_node *root = _tov_dwarf2_trie_insert(unit->owner, *trie, 0, 0, unit, low, high);
    if (!root) return false;
    *trie = root;
  }
  // The first range is embedded in its owner, and a high of 0 marks it as unused. No stored range
  // can have that value, because its high lies above its low.
  if (first->high == 0) {
    first->low = low;
    first->high = high;
    return true;
  }
  // Ranges mostly arrive in address order, so the first and the newest range are the
  // ones a new range continues; looking no further keeps this constant-time.
  for (dwarf2_range *r : {first, first->next}) {
    // Only one end has to meet for a range to be extended. With 0x100-0x200 stored, 0x200-0x280
    // raises the end to 0x280, and 0x80-0x100 lowers the start to 0x80.
    if (!r) continue;
    if (r->high == low) {
      r->high = high;
      return true;
    }
    if (r->low == high) {
      r->low = low;
      return true;
    }
  }
  // A range that continues neither goes in right behind the embedded one, so first->next is the
  // newest separate range. The list is therefore not sorted by address.
  auto *r = static_cast<dwarf2_range *>(tov_pool_alloc(unit->owner, sizeof(dwarf2_range)));
  if (!r) return false;
  r->low = low;
  r->high = high;
  r->next = first->next;
  first->next = r;
  return true;
}

namespace {

bool read_rnglists(comp_unit *unit, dwarf2_range *first, dwarf2_trie_node **trie, uint64_t value,
                   bool is_index) {
  dwarf2_debug_file *f = unit->file;
  if (!_tov_dwarf2_load_section(f, _tov_dwarf2_names(unit->state), DWARF_SECTION_RNGLISTS,
                                f->symbols, 0, &f->rnglists_buffer, &f->rnglists_size))
    return false;
  ByteCursor c(f->rnglists_buffer, static_cast<size_t>(f->rnglists_size), unit->big_endian);
  uint64_t offset = value;
  // Without a base from the unit, the table is taken to start after the header of the section's
  // first list, which has 12 bytes with 4-byte offsets and 20 with 8-byte ones. For base 12 and
  // index 2, the slot is at 12 + 2 * 4 = 20; if it holds 0x30, the list starts at 12 + 48 = 60.
  if (is_index) {
    // DW_FORM_rnglistx: the index selects an entry of the offsets table that follows the
    // range-list header; its offsets count from the table's start.
    uint64_t base = unit->rnglists_base ? unit->rnglists_base : (unit->offset_size == 8 ? 20 : 12);
    unsigned width = unit->offset_size;
    // The index comes from the input, so the multiplication is checked by dividing first. The next
    // test subtracts instead of adding, so a slot near the end of the section cannot pass through
    // wrap-around.
    if (value > (UINT64_MAX - base) / width) return false;
    uint64_t at = base + value * width;
    if (at > f->rnglists_size || width > f->rnglists_size - at) return false;
    c.seek(at);
    uint64_t relative = c.uint_n(width);
    if (relative > UINT64_MAX - base) return false;
    offset = base + relative;
  }
  if (offset >= f->rnglists_size) return false;
  c.seek(offset);
  // Offset pairs count from this base. It starts as the unit's base address, and the two base
  // entries replace it for the entries that follow.
  tov_vma base = unit->base_address;
  for (;;) {
    // A list that stops at the end of the section counts as complete, and so does one whose
    // variable-length operand is cut short; the ranges added so far stay. Missing fixed-size
    // addresses and unknown kinds are failures instead. An unknown kind has operands of unknown
    // size, so the walk could not find the next entry.
    if (c.at_end()) return true;
    uint8_t kind = c.u8();
    tov_vma low = 0, high = 0;
    switch (kind) {
      case DW_RLE_end_of_list:
        return true;
      case DW_RLE_base_addressx: {
        uint64_t index = c.uleb128();
        if (!c.ok()) return true;
        base = _tov_dwarf2_read_indexed_address(index, unit);
        continue;
      }
      case DW_RLE_startx_endx: {
        uint64_t a = c.uleb128(), b = c.uleb128();
        if (!c.ok()) return true;
        low = _tov_dwarf2_read_indexed_address(a, unit);
        high = _tov_dwarf2_read_indexed_address(b, unit);
        break;
      }
      case DW_RLE_startx_length: {
        uint64_t a = c.uleb128(), length = c.uleb128();
        if (!c.ok()) return true;
        low = _tov_dwarf2_read_indexed_address(a, unit);
        high = low + length;
        break;
      }
      case DW_RLE_offset_pair: {
        uint64_t a = c.uleb128(), b = c.uleb128();
        if (!c.ok()) return true;
        low = base + a;
        high = base + b;
        break;
      }
      case DW_RLE_base_address:
        if (c.remaining() < unit->address_size) return false;
        base = read_address(unit, c);
        continue;
      case DW_RLE_start_end:
        if (c.remaining() < 2u * unit->address_size) return false;
        low = read_address(unit, c);
        high = read_address(unit, c);
        break;
      case DW_RLE_start_length: {
        if (c.remaining() < unit->address_size) return false;
        low = read_address(unit, c);
        uint64_t length = c.uleb128();
        if (!c.ok()) return true;
        high = low + length;
        break;
      }
      default:
        return false;
    }
    // Entries that are empty or whose end wrapped below the start need no test here, because
    // adding such a range does nothing and succeeds.
    if (!_tov_dwarf2_add_unit_range(unit, first, trie, low, high)) return false;
  }
}

bool read_debug_ranges(comp_unit *unit, dwarf2_range *first, dwarf2_trie_node **trie,
                       uint64_t offset) {
  dwarf2_debug_file *f = unit->file;
  if (!_tov_dwarf2_load_section(f, _tov_dwarf2_names(unit->state), DWARF_SECTION_RANGES, f->symbols,
                                0, &f->ranges_buffer, &f->ranges_size))
    return false;
  if (offset > f->ranges_size) return false;
  ByteCursor c(f->ranges_buffer, static_cast<size_t>(f->ranges_size), unit->big_endian);
  c.seek(offset);
  unsigned size = unit->address_size;
  // The base-selection marker is the largest address of the unit's width, 0xffffffff for 4 bytes.
  // Eight bytes are handled apart because a shift by 64 is undefined. The tests below also accept
  // the 64-bit all-ones value, which a sign-extended 4-byte marker would give.
  tov_vma all_ones = size >= 8 ? ~tov_vma{0} : (tov_vma{1} << (size * 8)) - 1;
  tov_vma base = unit->base_address;
  for (;;) {
    // Unlike the DWARF 5 list, this one must end with a pair of zeros. Running out of data first
    // is a failure, though the ranges added until then remain.
    if (c.remaining() < 2u * size) return false;
    tov_vma a = read_address(unit, c);
    tov_vma b = read_address(unit, c);
    if (a == 0 && b == 0) return true;
    bool a_ones = a == all_ones || a == ~tov_vma{0};
    bool b_ones = b == all_ones || b == ~tov_vma{0};
    // A pair led by the marker holds no range: its second value becomes the base for the pairs
    // after it. With base 0x1000, a following pair 0x10, 0x30 gives the range 0x1010-0x1030.
    if (a_ones && !b_ones) {
      base = b;
      continue;
    }
    if (a == b) continue;
    if (!_tov_dwarf2_add_unit_range(unit, first, trie, a + base, b + base)) return false;
  }
}

}  // namespace

bool _tov_dwarf2_read_ranges(comp_unit *unit, dwarf2_range *first, dwarf2_trie_node **trie,
                             uint64_t value, bool is_index) {
  // The unit's version decides which section the value refers to. The index form is honoured from
  // version 5 on; for older units the value is a plain offset into ".debug_ranges".
  if (unit->version >= 5) return read_rnglists(unit, first, trie, value, is_index);
  return read_debug_ranges(unit, first, trie, value);
}

// ---------------------------------------------------------------------------------------
// Abstract origins and specifications

namespace {

// A chain of this many links is taken for a loop.
constexpr unsigned kMaxOriginDepth = 100;

// The last abbreviation number reported missing by an entry scan, so that one broken
// table does not repeat the same message for every entry.
uint64_t last_missing_abbrev = 0;

bool is_function_tag(uint32_t tag) {
  return tag == DW_TAG_entry_point || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram;
}

bool is_variable_tag(uint32_t tag) { return tag == DW_TAG_member || tag == DW_TAG_variable; }

// What the attributes after a followed DW_AT_specification do once the entry it names
// has been read: the first name fills a still missing name, the last linkage name wins,
// and so do the last declaration file and line.
struct origin_suffix {
  comp_unit *unit;
  const char *name;
  const char *linkage;
  bool has_file;
  uint64_t file;
  bool has_line;
  uint64_t line;
};

// Finds the entry an origin or specification attribute names: its unit and a cursor at it.
// answers: 1 found, 0 no entry (a zero reference, which is no failure), -1 failure.
int locate_entry(comp_unit *unit, const dwarf2_attribute *attr, comp_unit **target,
                 ByteCursor *cursor) {
  dwarf2_debug *state = unit->state;
  uint64_t offset = attr->u.val;
  // These two forms hold an offset from the start of a whole info section, either that of the
  // unit's own file or that of the alternate file. The other forms, handled at the end, count from
  // the start of the current unit.
  if (attr->form == DW_FORM_ref_addr || attr->form == DW_FORM_GNU_ref_alt) {
    dwarf2_debug_file *file = unit->file;
    if (attr->form == DW_FORM_ref_addr) {
      if (offset == 0) return 0;
      if (offset >= file->info_size) {
        _tov_dwarf2_error("DWARF error: invalid abstract instance DIE ref");
        return -1;
      }
    } else {
      file = state ? &state->alt_file : nullptr;
      if (!file || !_tov_dwarf2_open_alt_file(unit) ||
          !_tov_dwarf2_load_section(file, _tov_dwarf2_names(state), DWARF_SECTION_ALT_INFO, nullptr,
                                    offset, &file->info_buffer, &file->info_size)) {
        _tov_dwarf2_error("DWARF error: unable to read alt ref %lu",
                          static_cast<unsigned long>(offset));
        return -1;
      }
      // Unit parsing in the alternate file begins at its first byte. The cursor is set only once,
      // so a later reference does not send the parsing back over units already read.
      if (!file->info_cursor) file->info_cursor = file->info_buffer;
    }
    comp_unit *u = _tov_dwarf2_find_unit_for_offset(state, file, offset);
    if (!u) {
      _tov_dwarf2_error("DWARF error: unable to locate abstract instance DIE ref %lu",
                        static_cast<unsigned long>(offset));
      return -1;
    }
    *target = u;
    *cursor = _tov_dwarf2_unit_cursor(u);
    // Turns the section offset into one within the unit found. If the unit starts at 0x100 of the
    // section and the reference is 0x130, the cursor moves to 0x30.
    cursor->seek(static_cast<uint64_t>(file->info_buffer + offset - u->start));
    return 1;
  }
  uint64_t unit_length = static_cast<uint64_t>(unit->end - unit->start);
  // Offset 0 would be the unit's own header, never an entry, so it is refused together with
  // offsets past the unit's end.
  if (offset == 0 || offset >= unit_length) {
    _tov_dwarf2_error("DWARF error: invalid abstract instance DIE ref");
    return -1;
  }
  *target = unit;
  *cursor = _tov_dwarf2_unit_cursor(unit);
  cursor->seek(offset);
  return 1;
}

bool apply_name(comp_unit *unit, const char *str, const char **name, bool *is_linkage) {
  // An existing name stays, and then the linkage flag stays too. For a language without a
  // demangling style the plain name is also the symbol's name, so it is marked as a linkage name.
  if (str && !*name) {
    *name = str;
    if (!_tov_dwarf2_language_demangle_style(unit->language)) *is_linkage = true;
  }
  return true;
}

bool apply_file(comp_unit *unit, uint64_t number, const char **file_name) {
  // Only the file table of the entry's unit is needed, never its entries, so following a
  // reference cannot start another scan.
  if (!_tov_dwarf2_decode_line_table(unit)) return false;
  // File numbers index the table of the unit that holds the attribute, so the unit passed in must
  // be the entry's own and not the one the search began in.
  if (file_name) *file_name = _tov_dwarf2_line_file_name(unit->line_table, number);
  return true;
}

}  // namespace

// Follows an origin or a chain of specifications without recursion, in the order a
// nested reading would meet the attributes: each entry's attributes before its
// DW_AT_specification at once, then the entry it names, then (on the way back) the
// attributes after it, kept in condensed form meanwhile.
bool _tov_dwarf2_read_origin(comp_unit *unit, const dwarf2_attribute *attr, const char **name,
                             bool *is_linkage, const char **file_name, uint32_t *line) {
  std::vector<origin_suffix> suffixes;
  dwarf2_attribute next = *attr;
  comp_unit *from = unit;
  for (unsigned links = 0;; ++links) {
    // The count limits the work on a chain that leads back to itself. At most 99 entries are read
    // before the chain is reported as a failure.
    if (links + 1 >= kMaxOriginDepth) {
      _tov_dwarf2_error("DWARF error: abstract instance recursion detected");
      return false;
    }
    comp_unit *target = nullptr;
    ByteCursor c;
    int found = locate_entry(from, &next, &target, &c);
    if (found < 0) return false;
    // A zero reference, like a null entry below, ends the chain without an error. Suffixes
    // collected on the way are still applied after the loop.
    if (found == 0) break;
    uint64_t number = c.uleb128();
    if (!c.ok() || number == 0) break;
    const dwarf2_abbrev *abbrev = _tov_dwarf2_lookup_abbrev(target->abbrevs, number);
    if (!abbrev) {
      _tov_dwarf2_error("DWARF error: could not find abbrev number %u",
                        static_cast<unsigned>(number));
      return false;
    }
    origin_suffix suffix{target, nullptr, nullptr, false, 0, false, 0};
    bool follow = false;
    for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
      dwarf2_attribute a;
      // An attribute that cannot be read ends this entry but not the whole search; what was
      // gathered before it is kept.
      if (!_tov_dwarf2_read_attribute(&a, &abbrev->attrs[i], target, c)) break;
      bool string = _tov_dwarf2_form_is_string(&a), integer = _tov_dwarf2_form_is_integer(&a);
      switch (a.name) {
        case DW_AT_name:
          if (!string) break;
          if (!follow)
            apply_name(target, a.u.str, name, is_linkage);
          else if (!suffix.name)
            suffix.name = a.u.str;
          break;
        case DW_AT_linkage_name:
        case DW_AT_MIPS_linkage_name:
          if (!string || !a.u.str) break;
          if (!follow) {
            *name = a.u.str;
            *is_linkage = true;
          } else {
            suffix.linkage = a.u.str;
          }
          break;
        case DW_AT_decl_file:
          if (!integer) break;
          if (!follow) {
            if (!apply_file(target, a.u.val, file_name)) return false;
          } else {
            suffix.has_file = true;
            suffix.file = a.u.val;
          }
          break;
        case DW_AT_decl_line:
          if (!integer) break;
          if (!follow) {
            if (line) *line = static_cast<uint32_t>(a.u.val);
          } else {
            suffix.has_line = true;
            suffix.line = a.u.val;
          }
          break;
        case DW_AT_specification:
          // The first specification is the one followed. From here on, this entry's attributes go
          // into the suffix, because the named entry has to be applied before them.
          if (integer && !follow) {
            follow = true;
            next = a;
          }
          break;
        default:
          break;
      }
    }
    if (!follow) break;
    suffixes.push_back(suffix);
    from = target;
  }
  for (size_t k = suffixes.size(); k-- > 0;) {
    const origin_suffix &s = suffixes[k];
    apply_name(s.unit, s.name, name, is_linkage);
    if (s.linkage) {
      *name = s.linkage;
      *is_linkage = true;
    }
    if (s.has_file && !apply_file(s.unit, s.file, file_name)) return false;
    if (s.has_line && line) *line = static_cast<uint32_t>(s.line);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The entry scan

namespace {

// Appends to a malloc'd array whose room is 8 and then every power of two.
template <class T>
bool append(T ***array, uint64_t *count, T *item) {
  // The room is not stored but follows from the count: it is 8 after the first item, 16 once the
  // ninth arrives, then 32 at the seventeenth. The array must therefore grow through this function
  // alone. On failure the array pointer and count stay unchanged.
  uint64_t n = *count;
  if (n == 0 || (n >= 8 && (n & (n - 1)) == 0)) {
    void *p = tov_realloc(*array, (n ? n * 2 : 8) * sizeof(T *));
    if (!p) return false;
    *array = static_cast<T **>(p);
  }
  (*array)[n] = item;
  *count = n + 1;
  return true;
}

// A location expression that begins with an operation naming a static address takes the
// variable off the stack. When that operation is the whole expression it gives the address:
// DW_OP_addr holds it, DW_OP_addrx and DW_OP_constx index the unit's table of addresses.
// An index the table does not hold leaves the address 0, as a longer expression does.
void read_static_location(comp_unit *unit, const dwarf2_attribute &a, dwarf2_variable *var) {
  // An empty block has no first byte to look at, so the variable keeps its stack mark.
  if (a.u.blk.size == 0) return;
  switch (a.u.blk.data[0]) {
    case DW_OP_addr:
      var->on_stack = false;
      if (a.u.blk.size == unit->address_size + 1u) {
        ByteCursor b(a.u.blk.data + 1, unit->address_size, unit->big_endian);
        var->address = b.uint_n(unit->address_size);
      }
      break;
    case DW_OP_addrx:
    case DW_OP_constx: {
      var->on_stack = false;
      ByteCursor b(a.u.blk.data + 1, static_cast<size_t>(a.u.blk.size - 1), unit->big_endian);
      uint64_t index = b.uleb128();
      // The index must be the last thing in the expression. Further operations would compute
      // something else from the address, so the variable is then marked static but gets no
      // address.
      if (b.ok() && b.at_end()) var->address = _tov_dwarf2_read_unit_table_address(index, unit);
      break;
    }
    default:
      break;
  }
}

bool scan_entries(comp_unit *unit) {
  ByteCursor c = _tov_dwarf2_unit_cursor(unit);
  c.seek(static_cast<uint64_t>(unit->first_die - unit->start));
  // nest[level] is the function entry most recently met at that depth, or NULL when the last entry
  // there was something else. It gives an inlined call its caller without links between entries.
  std::vector<dwarf2_function *> nest(1, nullptr);
  size_t level = 0;
  dwarf2_trie_node **trie = &unit->file->address_trie;
  for (;;) {
    if (c.at_end()) return false;
    uint64_t die_offset = c.pos();
    uint64_t number = c.uleb128();
    if (!c.ok()) return false;
    // A zero number closes the current list of children. At the outermost level it ends the scan,
    // and this is the one successful way out; data that ends earlier is a failure.
    if (number == 0) {
      if (level == 0) return true;
      --level;
      continue;
    }
    const dwarf2_abbrev *abbrev = _tov_dwarf2_lookup_abbrev(unit->abbrevs, number);
    if (!abbrev) {
      if (number != last_missing_abbrev) {
        last_missing_abbrev = number;
        _tov_dwarf2_error("DWARF error: could not find abbrev number %u",
                          static_cast<unsigned>(number));
      } else {
        tov_set_error(TOV_ERR_BAD_VALUE);
      }
      return false;
    }
    dwarf2_function *func = nullptr;
    dwarf2_variable *var = nullptr;
    if (is_function_tag(abbrev->tag)) {
      func = static_cast<dwarf2_function *>(tov_pool_zalloc(unit->owner, sizeof *func));
      if (!func) return false;
      func->tag = abbrev->tag;
      func->die_offset = die_offset;
      func->index = static_cast<uint32_t>(unit->function_count);
      if (!append(&unit->functions, &unit->function_count, func)) return false;
      // Searches outward from the level just above for the nearest enclosing function, passing
      // over lexical blocks and other entries that left NULL. Other function entries get no
      // caller, even when nested.
      if (abbrev->tag == DW_TAG_inlined_subroutine)
        for (size_t k = level; k-- > 0;)
          if (nest[k]) {
            func->caller = nest[k];
            break;
          }
      nest[level] = func;
    } else {
      // Clears what an earlier sibling left at this depth. Otherwise an inlined call inside a
      // block would take the function before that block as its caller.
      nest[level] = nullptr;
      if (is_variable_tag(abbrev->tag)) {
        var = static_cast<dwarf2_variable *>(tov_pool_zalloc(unit->owner, sizeof *var));
        if (!var) return false;
        var->tag = abbrev->tag;
        var->die_offset = die_offset;
        // A variable counts as local until an external mark or a static location says otherwise.
        // The lookup by symbol skips the ones still marked.
        var->on_stack = true;
        if (!append(&unit->variables, &unit->variable_count, var)) return false;
      }
    }

    tov_vma low = 0, high = 0;
    bool high_relative = false;
    for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
      dwarf2_attribute a;
      // Every attribute is read, also for entries of no interest, because reading is what moves
      // the cursor to the next entry.
      if (!_tov_dwarf2_read_attribute(&a, &abbrev->attrs[i], unit, c)) return false;
      if (!func && !var) continue;
      bool integer = _tov_dwarf2_form_is_integer(&a);
      bool string = _tov_dwarf2_form_is_string(&a);
      if (func) {
        switch (a.name) {
          case DW_AT_call_file:
            if (integer) func->call_file = _tov_dwarf2_line_file_name(unit->line_table, a.u.val);
            break;
          case DW_AT_call_line:
            if (integer) func->call_line = static_cast<uint32_t>(a.u.val);
            break;
          case DW_AT_abstract_origin:
          case DW_AT_specification:
            if (integer && !_tov_dwarf2_read_origin(unit, &a, &func->name, &func->name_is_linkage,
                                                    &func->decl_file, &func->decl_line))
              return false;
            break;
          case DW_AT_name:
            // A plain name does not replace one already taken from an origin or a linkage name. A
            // linkage name, handled next, replaces whatever is there, so the outcome does not
            // depend on which of the two comes first.
            if (string && !func->name && a.u.str) {
              func->name = a.u.str;
              if (!_tov_dwarf2_language_demangle_style(unit->language))
                func->name_is_linkage = true;
            }
            break;
          case DW_AT_linkage_name:
          case DW_AT_MIPS_linkage_name:
            if (string && a.u.str) {
              func->name = a.u.str;
              func->name_is_linkage = true;
            }
            break;
          case DW_AT_low_pc:
            if (integer) low = a.u.val;
            break;
          case DW_AT_high_pc:
            if (integer) {
              high = a.u.val;
              high_relative = a.form != DW_FORM_addr;
            }
            break;
          case DW_AT_ranges:
            if (integer && !_tov_dwarf2_read_ranges(unit, &func->ranges, trie, a.u.val,
                                                    a.form == DW_FORM_rnglistx))
              return false;
            break;
          case DW_AT_decl_file:
            if (integer) func->decl_file = _tov_dwarf2_line_file_name(unit->line_table, a.u.val);
            break;
          case DW_AT_decl_line:
            if (integer) func->decl_line = static_cast<uint32_t>(a.u.val);
            break;
          default:
            break;
        }
      } else {
        switch (a.name) {
          case DW_AT_specification:
            if (integer && a.u.val) {
              // Variables do not record whether their name is a linkage name, so that answer is
              // dropped. A specification that cannot be read is reported and the scan goes on,
              // while the same failure on a function ends it.
              bool scratch = false;
              if (!_tov_dwarf2_read_origin(unit, &a, &var->name, &scratch, &var->decl_file,
                                           &var->decl_line))
                _tov_dwarf2_error(
                    "DWARF error: could not find variable specification at offset 0x%lx",
                    static_cast<unsigned long>(a.u.val));
            }
            break;
          case DW_AT_name:
            if (string && a.u.str) var->name = a.u.str;
            break;
          case DW_AT_decl_file:
            if (integer) var->decl_file = _tov_dwarf2_line_file_name(unit->line_table, a.u.val);
            break;
          case DW_AT_decl_line:
            if (integer) var->decl_line = static_cast<uint32_t>(a.u.val);
            break;
          case DW_AT_external:
            if (integer && a.u.val) var->on_stack = false;
            break;
          case DW_AT_location:
            switch (a.form) {
              case DW_FORM_block1:
              case DW_FORM_block2:
              case DW_FORM_block4:
              case DW_FORM_block:
              case DW_FORM_exprloc:
                read_static_location(unit, a, var);
                break;
              default:
                break;
            }
            break;
          default:
            break;
        }
      }
    }
    if (func) {
      // A relative high pc is a length, and it is added only now because low pc may come after it
      // among the attributes. Low 0x400 with length 0x30 gives 0x400-0x430. A high of 0 means
      // there is no such range.
      if (high_relative) high += low;
      if (high != 0 && !_tov_dwarf2_add_unit_range(unit, &func->ranges, trie, low, high))
        return false;
    }
    if (abbrev->has_children) {
      ++level;
      // The stack grows with the depth of the input and never shrinks, so a slot may hold a
      // function from an earlier subtree; it is cleared before the children are read.
      if (nest.size() <= level) nest.resize(level + 1);
      nest[level] = nullptr;
    }
  }
}

}  // namespace

bool scan_unit_for_symbols(comp_unit *unit) {
  // A failed scan is remembered and never repeated. The error test comes first because the unit is
  // marked as scanned before the scan starts, and half-filled function and variable lists must not
  // be used.
  if (unit->error) return false;
  if (unit->scanned) return true;
  // The line table must be there before the entries are scanned, since their file numbers are
  // turned into names at once.
  if (!_tov_dwarf2_decode_line_table(unit)) return false;
  unit->scanned = true;
  if (unit->first_die < unit->end && !scan_entries(unit)) {
    unit->error = true;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Lookups within one unit

namespace {

struct range_item {
  tov_vma low;
  tov_vma high;
  dwarf2_function *function;
};

// Heap order: the best candidate on top, that is the shortest range, and of equal ones
// the function met later in the scan.
struct worse {
  // The queue keeps its greatest element on top, so the order is reversed: a longer range compares
  // as less. On equal length the higher index wins. An inlined call comes after its enclosing
  // function in the scan, so it is preferred when both cover the same addresses.
  bool operator()(const range_item &a, const range_item &b) const {
    tov_vma la = a.high - a.low, lb = b.high - b.low;
    if (la != lb) return la > lb;
    return a.function->index < b.function->index;
  }
};

// Cuts the unit's addresses into stretches that each have one best function, so that an
// address lookup is one binary search however the functions' ranges overlap or scatter.
bool build_lookup(comp_unit *unit) {
  // Set before the work starts, so the table is built at most once, even if the allocation at the
  // end fails.
  unit->lookup_built = true;
  std::vector<range_item> items;
  for (uint64_t i = 0; i < unit->function_count; ++i) {
    dwarf2_function *f = unit->functions[i];
    if (f->ranges.high == 0) continue;
    for (const dwarf2_range *r = &f->ranges; r; r = r->next)
      if (r->low < r->high) items.push_back({r->low, r->high, f});
  }
  if (items.empty()) return true;
  std::sort(items.begin(), items.end(),
            [](const range_item &a, const range_item &b) { return a.low < b.low; });
  // Each start and end is a point where the best function can change; between two neighbouring
  // points it stays the same. For f at 0x10-0x50 and g at 0x20-0x30 the points are 0x10, 0x20,
  // 0x30 and 0x50, and the stretches become f, g, f.
  std::vector<tov_vma> points;
  points.reserve(items.size() * 2);
  for (const range_item &r : items) {
    points.push_back(r.low);
    points.push_back(r.high);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  std::vector<dwarf2_lookup_segment> segments;
  std::priority_queue<range_item, std::vector<range_item>, worse> active;
  size_t next = 0;
  for (size_t p = 0; p + 1 < points.size(); ++p) {
    // Ranges that have started are added, then ended ones are removed while they are on top. An
    // ended range deeper in the queue does no harm: it cannot be chosen until it reaches the top,
    // and there it is dropped first.
    tov_vma at = points[p];
    while (next < items.size() && items[next].low <= at) active.push(items[next++]);
    while (!active.empty() && active.top().high <= at) active.pop();
    if (active.empty()) continue;
    dwarf2_function *best = active.top().function;
    // Neighbouring stretches with the same best function are joined, but only when they touch. A
    // gap with no function stays a gap.
    if (!segments.empty() && segments.back().function == best && segments.back().high == at)
      segments.back().high = points[p + 1];
    else
      segments.push_back({at, points[p + 1], best});
  }
  auto *array = static_cast<dwarf2_lookup_segment *>(
      tov_malloc(sizeof(dwarf2_lookup_segment) * std::max<size_t>(segments.size(), 1)));
  if (!array) return false;
  std::copy(segments.begin(), segments.end(), array);
  unit->lookup = array;
  unit->lookup_count = segments.size();
  return true;
}

dwarf2_function *function_at(comp_unit *unit, tov_vma address) {
  if (!unit->lookup_built && !build_lookup(unit)) return nullptr;
  const dwarf2_lookup_segment *begin = unit->lookup, *end = unit->lookup + unit->lookup_count;
  // Finds the first stretch that starts after the address and steps back one. With stretches
  // 0x10-0x20, 0x20-0x30 and 0x30-0x50, address 0x25 stops at the third and steps back to the
  // second. The final test rejects addresses in a gap or past the last stretch.
  const dwarf2_lookup_segment *it = std::upper_bound(
      begin, end, address, [](tov_vma a, const dwarf2_lookup_segment &s) { return a < s.low; });
  if (it == begin) return nullptr;
  --it;
  return address < it->high ? it->function : nullptr;
}

// The length of the shortest range of a function holding the address; 0 when none does.
tov_vma holding_length(const dwarf2_range *r, tov_vma address) {
  // Zero can stand for "none" because a range that holds an address is at least 1 long.
  tov_vma best = 0;
  for (; r; r = r->next)
    if (r->low <= address && address < r->high && (best == 0 || r->high - r->low < best))
      best = r->high - r->low;
  return best;
}

}  // namespace

bool _tov_dwarf2_unit_find_pc(comp_unit *unit, tov_vma address, const char **file_name,
                              dwarf2_function **function, unsigned *line, unsigned *discriminator) {
  if (!scan_unit_for_symbols(unit)) return false;
  dwarf2_function *f = function_at(unit, address);
  *function = f;
  // Remembers where a later request for the callers of an inlined function starts. Other results
  // leave the earlier position untouched.
  if (f && f->tag == DW_TAG_inlined_subroutine && unit->state) unit->state->inline_cursor = f;
  bool row = _tov_dwarf2_lookup_line(unit->line_table, address, file_name, line, discriminator);
  // Success may mean a function without a line row, or a row without a function. The file name is
  // cleared when there is no row, so the caller can tell which part was found.
  if (!row) *file_name = nullptr;
  return f || row;
}

bool _tov_dwarf2_unit_find_symbol(comp_unit *unit, asymbol *symbol, tov_vma address,
                                  const char **file_name, unsigned *line) {
  if (!scan_unit_for_symbols(unit)) return false;
  const char *name = symbol->name ? symbol->name : "";
  if (symbol->flags & TOV_SYM_FUNCTION) {
    dwarf2_function *best = nullptr;
    tov_vma best_length = 0;
    for (uint64_t i = 0; i < unit->function_count; ++i) {
      dwarf2_function *f = unit->functions[i];
      // The debug name only has to occur within the symbol's name, so "foo" matches both "_foo"
      // and "_Z3foov". Since this is loose, the address must also lie in one of the function's
      // ranges.
      if (!f->decl_file || !f->name || !strstr(name, f->name)) continue;
      tov_vma length = holding_length(&f->ranges, address);
      // The shortest range that holds the address wins, which favours the innermost function. On a
      // tie the function met first stays.
      if (length && (!best || length < best_length)) {
        best = f;
        best_length = length;
      }
    }
    if (!best) return false;
    *file_name = best->decl_file;
    *line = best->decl_line;
    return true;
  }
  for (uint64_t i = 0; i < unit->variable_count; ++i) {
    // A variable has no range here, so its address must equal the symbol's exactly. The first
    // match in scan order is taken.
    dwarf2_variable *v = unit->variables[i];
    if (v->on_stack || v->address != address || !v->decl_file || !v->name || !strstr(name, v->name))
      continue;
    *file_name = v->decl_file;
    *line = v->decl_line;
    return true;
  }
  return false;
}
