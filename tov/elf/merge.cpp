// Merging of mergeable sections: registration by kind, the entity tables (open
// addressing over a pool, no per-entity strings), tail merging of strings, writing the
// merged blob and mapping input offsets into it.

#include "tov/elf/merge.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/compress.h"
#include "tov/cursor.h"
#include "tov/writer.h"

namespace {

// Deduplicates the constants and strings of mergeable input sections and lays the survivors out as
// one blob per kind. _tov_add_merge_section only files a section under its kind;
// _tov_merge_registered_sections then reads the contents, enters the entities in the kind's table
// and fixes their offsets. Writing and mapping use those offsets, so they come after it, and
// _tov_free_merge_info comes last because the records point into the table's pool. The per-section
// maps hold pointers to shared merge_entry objects, so tail merging and layout change an entry
// once and its occurrences all see the result.
constexpr const char *kSource = "merge.c";
constexpr uint32_t kMapBlock = 2048;
// With the two-thirds limit this holds 8192 / 3 * 2 = 5460 entities before the first doubling.
constexpr uint32_t kFirstBuckets = 8192;
constexpr uint32_t kHashMultiplier = 0xa08228ad;

// Mixes the upper half of a 64-bit product into the lower one; plain truncation would lose what
// the upper bits carry.
uint32_t fold(uint64_t v) { return static_cast<uint32_t>(v) ^ static_cast<uint32_t>(v >> 32); }

// The entity bytes are our own copy of section data; words are read little-endian from
// any position through the cursor.
uint32_t word_at(const tov_io::ByteCursor &all, size_t at) {
  tov_io::ByteCursor c(all.data() + at, 4);
  return c.u32();
}

merge_kind *kind_chain(void *kinds) { return static_cast<merge_kind *>(kinds); }

// Memory from here goes back only when the whole pool is destroyed, so bucket arrays and entries
// are never freed singly.
void *table_alloc(merge_table *t, size_t size) {
  return tov_hash_allocate(&t->pool, static_cast<unsigned>(size));
}

bool fresh_buckets(merge_table *t, uint32_t count) {
  auto *keys = static_cast<uint64_t *>(table_alloc(t, sizeof(uint64_t) * count));
  auto *values = static_cast<merge_entry **>(table_alloc(t, sizeof(merge_entry *) * count));
  if (!keys || !values) return false;
  // A zero key marks a free bucket, so the keys must be cleared before the first probe.
  memset(keys, 0, sizeof(uint64_t) * count);
  memset(values, 0, sizeof(merge_entry *) * count);
  t->key_lengths = keys;
  t->values = values;
  t->bucket_count = count;
  return true;
}

// Doubles the bucket arrays until `wanted` entries stay within two thirds of them and
// puts every entry back by its stored hash.
bool grow_table(merge_table *t, uint64_t wanted) {
  // Counting in 64 bits keeps the doubling from wrapping before the limit is tested.
  uint64_t count = t->bucket_count;
  // For 8192 buckets the limit is 5460, so a wanted count of 5461 doubles to 16384, whose limit is
  // 10922.
  while (wanted > count / 3 * 2) {
    count *= 2;
    if (count > (uint64_t{1} << 32)) return false;
  }
  // 2^32 buckets do not fit a 32-bit count; such a table cannot be allocated anyway.
  if (count >= (uint64_t{1} << 32)) return false;
  uint64_t *old_keys = t->key_lengths;
  merge_entry **old_values = t->values;
  const uint32_t old_count = t->bucket_count;
  if (!fresh_buckets(t, static_cast<uint32_t>(count))) {
    t->key_lengths = old_keys;
    t->values = old_values;
    t->bucket_count = old_count;
    return false;
  }
  for (uint32_t i = 0; i < old_count; ++i) {
    // The low half of a key is the entity's length. Stored entities are at least one entry long,
    // so a zero there means an empty bucket whatever the hash is.
    if (!(old_keys[i] & 0xffffffffu)) continue;
    // The hash is taken from the key's upper half, so no entity bytes are read again. The start
    // bucket must be computed as lookup_entity does it, or moved entries would not be found.
    uint32_t b = static_cast<uint32_t>((old_keys[i] >> 32) % t->bucket_count);
    while (t->key_lengths[b] & 0xffffffffu) b = (b + 1) % t->bucket_count;
    t->key_lengths[b] = old_keys[i];
    t->values[b] = old_values[i];
  }
  // The old arrays stay in the pool until the table is freed.
  return true;
}

// The entry of these bytes, inserted when new; its alignment rises to `alignment`.
merge_entry *lookup_entity(merge_table *t, const unsigned char *bytes, uint32_t length,
                           uint32_t alignment) {
  const uint32_t hash = merge_hash_bytes(bytes, length);
  const uint64_t key = (uint64_t{hash} << 32) | length;
  // The second round is needed only after growing: the free bucket found before belongs to the old
  // arrays, so the probe starts over in the new ones.
  for (int round = 0; round < 2; ++round) {
    uint32_t b = hash % t->bucket_count;
    for (;;) {
      const uint64_t k = t->key_lengths[b];
      if (!(k & 0xffffffffu)) break;
      // One comparison covers hash and length together; the bytes are compared only when both
      // agree, which also keeps memcmp inside the stored entry.
      if (k == key && memcmp(t->values[b]->bytes(), bytes, length) == 0) {
        merge_entry *e = t->values[b];
        // One copy serves several occurrences, so it must satisfy the strictest of them.
        if (alignment > e->alignment) e->alignment = alignment;
        return e;
      }
      b = (b + 1) % t->bucket_count;
    }
    // Testing before the insertion leaves free buckets in the table, and a free bucket is what
    // ends the probe loop for an entity that is not there.
    if (t->entity_count + 1 > t->bucket_count / 3 * 2) {
      if (round == 1 || !grow_table(t, t->entity_count + 1)) return nullptr;
      continue;
    }
    auto *e = static_cast<merge_entry *>(table_alloc(t, sizeof(merge_entry) + length));
    if (!e) return nullptr;
    e->length = length;
    e->alignment = alignment;
    e->position.offset = 0;
    e->next = nullptr;
    memcpy(e->bytes(), bytes, length);
    // The list keeps insertion order, and the blob is laid out along it, so the output does not
    // depend on bucket count or hash order.
    if (t->last)
      t->last->next = e;
    else
      t->first = e;
    t->last = e;
    ++t->entity_count;
    t->key_lengths[b] = key;
    t->values[b] = e;
    return e;
  }
  return nullptr;
}

// The result is at least 1, also for a section without owner, so callers may divide by it.
uint32_t octets_of(const asection *s) {
  const unsigned o = s->owner ? tov_file_target_byte_octets(s->owner, s) : 1;
  return o ? o : 1;
}

uint64_t alignment_of(const asection *s) {
  const uint64_t log2 = uint64_t{s->align_log2} * octets_of(s);
  // A shift by 64 or more is undefined, hence the 0. Registration refuses shifts of 32 and above,
  // so registered sections get a nonzero power of two that fits 32 bits.
  return log2 < 64 ? uint64_t{1} << log2 : 0;
}

// Stores a pair at index map_count without raising the count. The caller raises it for real
// occurrences and leaves it alone for the closing sentinel. `room` is the capacity of both arrays.
bool append_map(merge_section *rec, uint32_t &room, uint32_t offset, void *target) {
  if (rec->map_count + 1 >= room) {
    const uint64_t grown = uint64_t{room} + kMapBlock;
    if (grown > UINT32_MAX) return false;
    auto *o = static_cast<uint32_t *>(realloc(rec->map_offsets, grown * sizeof(uint32_t)));
    if (!o) return false;
    // The new pointer is stored at once because realloc has released the old block; if the second
    // realloc fails, free_maps still frees the right one.
    rec->map_offsets = o;
    auto *v = static_cast<void **>(realloc(rec->map_targets, grown * sizeof(void *)));
    if (!v) return false;
    rec->map_targets = v;
    // The capacity rises only when both arrays have grown, so it never exceeds the shorter one.
    room = static_cast<uint32_t>(grown);
  }
  rec->map_offsets[rec->map_count] = offset;
  rec->map_targets[rec->map_count] = target;
  return true;
}

void free_maps(merge_section *rec) {
  free(rec->map_offsets);
  free(rec->map_targets);
  free(rec->low_bound_index);
  // A null map_offsets is also how the merge pass recognises a section that dropped out.
  rec->map_offsets = nullptr;
  rec->map_targets = nullptr;
  rec->low_bound_index = nullptr;
  rec->map_count = 0;
}

// Bytes of the string at `bytes`: its characters up to and including the first all-zero
// one; 0 when no such character is left.
uint64_t string_length(const unsigned char *bytes, size_t room, uint32_t es) {
  tov_io::ByteCursor c(bytes, room);
  if (es == 1) {
    const std::string_view text = c.cstr();
    return c.ok() ? text.size() + 1 : 0;
  }
  // Wide characters are tested whole, so a zero byte inside one does not end the string. With es =
  // 2 the bytes 41 00 42 00 00 00 give length 6.
  for (uint64_t length = es;; length += es) {
    std::span<const unsigned char> ch = c.bytes(es);
    if (!c.ok()) return 0;
    bool zero = true;
    for (unsigned char b : ch) zero = zero && b == 0;
    if (zero) return length;
  }
}

// Reads one section and enters each of its entities; false drops the section.
bool record_section(merge_section *rec, merge_table *t) {
  asection *sec = rec->section;
  tov_byte *contents = nullptr;
  // Kept because the representative's size is later replaced by the blob's, while offsets to be
  // mapped still refer to the input size.
  sec->original_size = sec->size;
  if (!tov_read_whole_section(sec->owner, sec, &contents)) return false;
  const uint64_t size = sec->size;
  const uint32_t es = t->entry_size;
  const uint64_t cap = alignment_of(sec);
  std::vector<unsigned char> buffer(size + (t->is_strings ? es : 0), 0);
  if (size) memcpy(buffer.data(), contents, size);
  free(contents);
  tov_io::ByteCursor all(buffer.data(), buffer.size());

  // The zeroed tail of the buffer ends a last string that has no terminator.
  uint32_t room = 0;
  bool ok = true;
  for (uint64_t p = 0; p < size && ok;) {
    const uint64_t length =
        t->is_strings ? string_length(all.data() + p, buffer.size() - p, es) : es;
    if (length == 0 || length > UINT32_MAX) {
      ok = false;
      break;
    }
    uint64_t alignment = cap;
    if (p) {
      // Isolates the lowest set bit of p, the largest power of two dividing it. In a section
      // aligned to 16, the entity at 12 needs 4 and the one at 32 needs 16. Offset 0 has no set
      // bit and takes the section's full alignment.
      const uint64_t low = p & (~p + 1);
      if (low < alignment) alignment = low;
    }
    merge_entry *e = lookup_entity(t, all.data() + p, static_cast<uint32_t>(length),
                                   static_cast<uint32_t>(alignment));
    ok = e && append_map(rec, room, static_cast<uint32_t>(p), e);
    if (ok) ++rec->map_count;
    // For an unterminated last string the length includes the added zero character, so p passes
    // `size` and the loop ends.
    p += length;
  }
  // The sentinel holds the section size as its offset and is not counted. The scan in
  // _tov_map_merged_offset has no bound of its own and stops here at the latest.
  ok = ok && append_map(rec, room, static_cast<uint32_t>(size), nullptr);
  if (!ok) {
    free_maps(rec);
    return false;
  }
  // Shrink to the entries and the sentinel.
  const size_t n = size_t{rec->map_count} + 1;
  // If shrinking fails, the larger block is still valid and stays in use, so the failure is
  // ignored.
  if (auto *o = static_cast<uint32_t *>(realloc(rec->map_offsets, n * sizeof(uint32_t))))
    rec->map_offsets = o;
  if (auto *v = static_cast<void **>(realloc(rec->map_targets, n * sizeof(void *))))
    rec->map_targets = v;
  return true;
}

// Compares from the last byte backwards, the shorter first when one string ends the other. "c",
// "bc", "abc" therefore sort in that order, each string before the longer ones that end with it.
int compare_reversed(const merge_entry *a, const merge_entry *b) {
  const unsigned char *ea = a->bytes() + a->length;
  const unsigned char *eb = b->bytes() + b->length;
  const uint32_t n = a->length < b->length ? a->length : b->length;
  for (uint32_t i = 0; i < n; ++i) {
    --ea;
    --eb;
    if (*ea != *eb) return *ea < *eb ? -1 : 1;
  }
  return a->length < b->length ? -1 : a->length > b->length ? 1 : 0;
}

// Strings that end longer strings are placed inside them.
bool merge_tails(merge_table *t) {
  std::vector<merge_entry *> all;
  all.reserve(t->entity_count);
  bool one_alignment = true;
  for (merge_entry *e = t->first; e; e = e->next) {
    if (!e->alignment) continue;
    if (!all.empty() && all.front()->alignment != e->alignment) one_alignment = false;
    // The terminators are equal everywhere and would only be compared in vain, so they are taken
    // off for the sort. Each length is restored in the loop below before it is used again.
    e->length -= t->entry_size;
    all.push_back(e);
  }
  if (all.empty()) return true;
  // When the common alignment exceeds the entry size, many tails would start at an unaligned
  // place. The aligned order then groups strings whose lengths differ by a multiple of the
  // alignment, which puts usable containers next to their tails.
  const bool aligned = one_alignment && all.front()->alignment > t->entry_size;
  qsort(all.data(), all.size(), sizeof(merge_entry *),
        aligned ? merge_compare_reversed_aligned : merge_compare_reversed);
  merge_entry *c = all.back();
  c->length += t->entry_size;
  // Walks from the longest string of a run to its shorter endings. `c` stays the current container
  // until a string does not fit in it; that string becomes the next one, so a container is never
  // itself a tail.
  for (size_t i = all.size() - 1; i-- > 0;) {
    merge_entry *e = all[i];
    e->length += t->entry_size;
    // The tail starts at the difference of the lengths, which must suit its own alignment. With
    // alignment 4, a tail of 8 bytes in a container of 12 starts at 4 and fits; one of 6 bytes
    // would start at 6 and is refused.
    if (c->alignment >= e->alignment && (c->length - e->length) % e->alignment == 0 &&
        e->length < c->length &&
        memcmp(c->bytes() + (c->length - e->length), e->bytes(), e->length) == 0) {
      // From here on the union holds the container, not an offset. The zero alignment says so,
      // until the layout pass turns it back into an offset.
      e->position.container = c;
      e->alignment = 0;
    } else {
      c = e;
    }
  }
  return true;
}

uint64_t round_up(uint64_t v, uint64_t a) { return a > 1 ? (v + a - 1) / a * a : v; }

}  // namespace

// Takes eight bytes per step, then four to seven or one to three left over. Words are read in a
// fixed byte order, so the value is the same on any host. Equal hashes are harmless: lookup_entity
// still compares the bytes.
uint32_t merge_hash_bytes(const unsigned char *bytes, uint32_t length) {
  tov_io::ByteCursor all(bytes, length);
  uint32_t hash = 0;
  size_t at = 0;
  uint32_t r = length;
  if (length >= 8) {
    uint32_t acc = length * 0x9e3779b1u;
    while (r >= 8) {
      const uint32_t i1 = word_at(all, at) ^ (0x396cfeb8u + r);
      const uint32_t i2 = word_at(all, at + 4) ^ (0xbe4ba423u + r);
      acc += fold(uint64_t{i1} * i2);
      at += 8;
      r -= 8;
    }
    acc ^= acc >> 7;
    hash = fold(uint64_t{kHashMultiplier} * acc);
    // A length that is a multiple of 8 has no rest to mix in.
    if (r == 0) return hash;
  }
  if (r >= 4) {
    uint32_t i1 = word_at(all, at);
    // The second word ends at the last byte and may overlap the first. With r = 5 the words start
    // at 0 and 1, so the five bytes are covered without reading past the end.
    uint32_t i2 = word_at(all, at + r - 4);
    i1 = (i1 + r) ^ (i1 >> 7);
    i2 ^= i2 >> 7;
    hash += fold(uint64_t{kHashMultiplier} * i1 + i2);
  } else if (r > 0) {
    // First, middle and last byte cover any rest of one to three. With r = 1 all three are the
    // same byte, with r = 2 the middle one is the last; r itself is mixed in to tell such cases
    // apart.
    uint32_t i1 = (uint32_t{bytes[at]} << 16) | (uint32_t{bytes[at + r / 2]} << 24) |
                  bytes[at + r - 1] | (r << 8);
    i1 ^= i1 >> 7;
    hash += fold(uint64_t{kHashMultiplier} * i1);
  }
  return hash;
}

// qsort passes pointers to the array's elements, which are themselves entry pointers, hence the
// double indirection.
int merge_compare_reversed(const void *a, const void *b) {
  return compare_reversed(*static_cast<merge_entry *const *>(a),
                          *static_cast<merge_entry *const *>(b));
}

int merge_compare_reversed_aligned(const void *a, const void *b) {
  const merge_entry *ea = *static_cast<merge_entry *const *>(a);
  const merge_entry *eb = *static_cast<merge_entry *const *>(b);
  // Only the first entry's alignment is used. The order is consistent only if all entries share
  // it, which merge_tails checks before choosing this comparison.
  const uint32_t align = ea->alignment ? ea->alignment : 1;
  const uint32_t ma = ea->length % align, mb = eb->length % align;
  if (ma != mb) return ma < mb ? -1 : 1;
  return compare_reversed(ea, eb);
}

// Returns null on failure with everything released. The table itself comes from calloc and its
// contents from the pool, so freeing it takes both tov_hash_table_destroy and free.
merge_table *merge_new_kind_table(uint32_t entry_size, bool is_strings) {
  auto *t = static_cast<merge_table *>(calloc(1, sizeof(merge_table)));
  if (!t) return nullptr;
  if (!tov_hash_table_init_sized(&t->pool, tov_hash_default_entry_ctor, 32, kFirstBuckets)) {
    free(t);
    return nullptr;
  }
  t->entry_size = entry_size;
  t->is_strings = is_strings;
  if (!fresh_buckets(t, kFirstBuckets)) {
    tov_hash_table_destroy(&t->pool);
    free(t);
    return nullptr;
  }
  return t;
}

bool _tov_add_merge_section(tov *file, void **kinds, asection *section, void **owner_slot) {
  tov *owner = section->owner ? section->owner : file;
  if ((owner->flags & TOV_FILE_DYNAMIC) || !(section->flags & TOV_SF_MERGEABLE))
    _tov_abort_internal_error(kSource, 626,
                              "_Bool _tov_add_merge_section(tov *, void **, asection *, void **)");
  // Returning true here is no error: the section is left unregistered, its owner slot untouched,
  // and it goes to the output unmerged. The size limit exists because the maps hold 32-bit
  // offsets.
  if (section->size == 0 || (section->flags & TOV_SF_REMOVED_FROM_OUTPUT) ||
      !(section->flags & TOV_SF_FILE_DATA) || section->entry_size == 0 ||
      section->size > UINT32_MAX || section->size % section->entry_size != 0 ||
      (section->flags & TOV_SF_HAS_RELOCATIONS))
    return true;
  const uint64_t log2 = uint64_t{section->align_log2} * octets_of(section);
  if (log2 >= 32) return true;
  const uint64_t a = uint64_t{1} << log2;
  const uint32_t es = section->entry_size;
  // Entries smaller than the alignment are accepted only for strings with a power-of-two character
  // size. Constants of 4 bytes in a section aligned to 16 stay unmerged.
  if (es < a && (!(section->flags & TOV_SF_MERGE_STRINGS) || (es & (es - 1)) != 0)) return true;
  // Larger entries must be a multiple of the alignment: 12 bytes with alignment 4 pass, 12 with 8
  // do not.
  if (es > a && es % a != 0) return true;

  auto *rec = static_cast<merge_section *>(tov_pool_zalloc(owner, sizeof(merge_section)));
  if (!rec) {
    if (owner_slot) *owner_slot = nullptr;
    return false;
  }
  rec->section = section;
  rec->owner_slot = owner_slot;
  // The slot is filled early, so the failure path below has to clear it again.
  if (owner_slot) *owner_slot = rec;

  const flagword same = TOV_SF_MERGEABLE | TOV_SF_MERGE_STRINGS;
  merge_kind *kind = nullptr;
  for (merge_kind *k = kind_chain(*kinds); k; k = k->next) {
    // The first section stands for the whole kind, since the later ones were admitted by this same
    // comparison.
    const asection *r = k->first_section->section;
    if ((r->flags & same) == (section->flags & same) && r->entry_size == es &&
        r->align_log2 == section->align_log2 &&
        r->destination_section == section->destination_section) {
      kind = k;
      break;
    }
  }
  if (!kind) {
    kind = static_cast<merge_kind *>(tov_pool_zalloc(file, sizeof(merge_kind)));
    merge_table *t =
        kind ? merge_new_kind_table(es, section->flags & TOV_SF_MERGE_STRINGS) : nullptr;
    if (!t) {
      if (owner_slot) *owner_slot = nullptr;
      return false;
    }
    kind->table = t;
    kind->first_section = rec;
    // last_link addresses the `next` field of the last record, so appending needs no walk and
    // registration order is kept.
    kind->last_link = &rec->next;
    kind->next = kind_chain(*kinds);
    *kinds = kind;
  } else {
    *kind->last_link = rec;
    kind->last_link = &rec->next;
  }
  rec->kind = kind;
  rec->representative = kind->first_section;
  return true;
}

bool _tov_merge_registered_sections(tov *output, tov_link_info *, void *kinds,
                                    void (*remove_hook)(tov *, asection *)) {
  for (merge_kind *k = kind_chain(kinds); k; k = k->next) {
    if (!k->first_section) continue;
    merge_table *t = k->table;
    uint64_t common_alignment = 0;
    bool round = true;
    for (merge_section *rec = k->first_section; rec; rec = rec->next) {
      asection *sec = rec->section;
      if ((sec->flags & TOV_SF_REMOVED_FROM_OUTPUT) || !record_section(rec, t)) {
        // The cleared slot tells the owner that there is no record, so the section's offsets are
        // not mapped.
        if (rec->owner_slot) *rec->owner_slot = nullptr;
        if (remove_hook) remove_hook(output, sec);
        continue;
      }
      const uint64_t a = uint64_t{1} << sec->align_log2;
      // The blob's size is rounded up only if every section read so far had a size that is a
      // multiple of the alignment. With alignment 8, sizes 16 and 32 keep rounding on; a section
      // of 13 turns it off for the kind.
      if (round && (sec->size / octets_of(sec)) % a == 0)
        common_alignment = a;
      else
        round = false;
    }
    // Sections that dropped out are unlinked, so that the blob goes to a section that
    // stays in the output even when the first one registered dropped out.
    merge_section **link = &k->first_section;
    for (merge_section *rec = k->first_section; rec; rec = rec->next) {
      // Dropped sections have no maps, because they were never read or record_section freed them.
      if (!rec->map_offsets) continue;
      *link = rec;
      link = &rec->next;
    }
    *link = nullptr;
    k->last_link = link;
    for (merge_section *rec = k->first_section; rec; rec = rec->next)
      rec->representative = k->first_section;
    if (!t->first || !k->first_section) continue;
    merge_section *rep = k->first_section;
    if (t->is_strings) {
      merge_tails(t);
      if (rep->first_entry) _tov_assertion_failed(kSource, 969);
    } else if (rep->first_entry) {
      _tov_assertion_failed(kSource, 1030);
    }
    rep->first_entry = t->first;

    uint64_t size = 0;
    for (merge_entry *e = t->first; e; e = e->next) {
      if (!e->alignment) continue;
      // Tails have alignment 0 here and take no space; the gaps this rounding leaves are filled
      // with zeros when writing.
      size = round_up(size, e->alignment);
      e->position.offset = size;
      size += e->length;
    }
    if (t->is_strings) {
      // Tails take their container's place; a tail's container is never a tail itself.
      merge_entry **link = &t->first;
      t->last = nullptr;
      // Runs after the layout because it needs the containers' final offsets. Tails leave the
      // list, so the writer does not meet them, but the maps still point to them and need their
      // offsets.
      for (merge_entry *e = t->first; e; e = e->next) {
        if (e->alignment) {
          *link = e;
          link = &e->next;
          t->last = e;
          continue;
        }
        // The container must be read before the offset is stored, as both share the union. If
        // "abc" (4 bytes with terminator) lies at 8, its tail "bc" (3 bytes) gets 8 + (4 - 3) = 9.
        merge_entry *c = e->position.container;
        e->alignment = c->alignment;
        e->position.offset = c->position.offset + (c->length - e->length);
      }
      *link = nullptr;
      rep->first_entry = t->first;
    }
    // The representative now stands for the whole blob, so its size replaces the input size.
    rep->section->size = round && common_alignment ? round_up(size, common_alignment) : size;
    for (merge_section *rec = k->first_section; rec; rec = rec->next)
      if (!rec->first_entry && rec->section->special_info_kind == 2)
        rec->section->flags |= TOV_SF_REMOVED_FROM_OUTPUT | TOV_SF_KEEP;
  }
  return true;
}

bool _tov_write_merged_section(tov *output, asection *sec, void *record) {
  auto *rec = static_cast<merge_section *>(record);
  if (!rec) return false;
  // Only the representative has a first entry; the other sections of the kind have nothing of
  // their own to write.
  if (!rec->first_entry) return true;
  asection *dest = sec->destination_section;
  if (!dest) return false;
  if (rec->section != sec) _tov_assertion_failed(kSource, 1097);
  if (rec->kind->first_section != rec) _tov_assertion_failed(kSource, 1098);

  tov_io::ByteWriter<false> w;
  for (merge_entry *e = rec->first_entry; e; e = e->next) {
    if (!e->length) continue;
    if (e->position.offset < w.position()) _tov_assertion_failed(kSource, 561);
    if (e->alignment && e->position.offset % e->alignment) _tov_assertion_failed(kSource, 565);
    // Fills the alignment gap before the entry, so that its position in the buffer equals its
    // offset.
    if (e->position.offset > w.position()) w.put_zeros(e->position.offset - w.position());
    w.put_bytes(e->bytes(), e->length);
  }
  if (w.position() > sec->size)
    _tov_assertion_failed(kSource, 595);
  else
    w.put_zeros(sec->size - w.position());
  if (!w.ok()) return false;

  const elf_section_info *dest_info = elf_section_info_of(dest);
  if (dest_info && dest_info->header.sh_offset == static_cast<tov_size_type>(-1)) {
    // The output section is compressed later: its bytes are gathered in memory.
    if (!dest->contents) _tov_abort_internal_error(kSource, 1087, "_tov_write_merged_section");
    // Testing the offset first keeps the subtraction from wrapping.
    if (sec->offset_in_destination > dest->size ||
        w.position() > dest->size - sec->offset_in_destination) {
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    memcpy(dest->contents + sec->offset_in_destination, w.data(), w.position());
    return true;
  }
  if (tov_seek(output, dest->file_offset + static_cast<file_ptr>(sec->offset_in_destination),
               SEEK_SET) != 0)
    return false;
  return tov_write(w.data(), w.position(), output) == w.position();
}

tov_vma _tov_map_merged_offset(tov *, asection **section, void *record, tov_vma offset) {
  auto *rec = static_cast<merge_section *>(record);
  if (!rec) return offset;
  asection *sec = rec->section;
  // At or past the end there is no entity to look up, and `*section` is left as it is. The offset
  // equal to the size is an ordinary end reference and is not reported.
  if (offset >= sec->original_size) {
    if (offset > sec->original_size)
      _tov_report_message("%pB: access beyond end of merged section (%lu)", sec->owner,
                          static_cast<unsigned long>(offset));
    return rec->first_entry ? sec->size : 0;
  }
  if (rec->fast_state == 1) return offset;
  if (rec->fast_state == 0) {
    const uint64_t blocks = sec->original_size / 32 + 1;
    // Allocated before the targets are rewritten, so a failure leaves map_targets holding entry
    // pointers.
    auto *low = static_cast<uint32_t *>(malloc(blocks * sizeof(uint32_t)));
    if (!low) {
      rec->fast_state = 1;
      return offset;
    }
    // Replaces entry pointers by their offsets in place. This must happen once only, after the
    // layout; fast_state 2 keeps later calls from reading the numbers as pointers.
    for (uint32_t i = 0; i < rec->map_count; ++i)
      rec->map_targets[i] = reinterpret_cast<void *>(
          static_cast<uintptr_t>(static_cast<merge_entry *>(rec->map_targets[i])->position.offset));
    uint32_t i = 0;
    // With occurrences at 0, 10 and 40 in a section of 50 bytes there are two blocks: low[0] = 1
    // and low[1] = 2.
    for (uint64_t b = 0; b < blocks; ++b) {
      while (i < rec->map_count && rec->map_offsets[i] <= b * 32) ++i;
      low[b] = i;
    }
    rec->low_bound_index = low;
    rec->fast_state = 2;
  }
  *section = rec->representative->section;
  // The index starts the scan close to the answer, and the occurrence before the stopping point
  // contains the offset. In that example offset 45 starts at 2, passes 40, stops at the sentinel
  // 50 and lies 5 bytes into the occurrence at 40.
  uint32_t i = rec->low_bound_index[offset / 32];
  while (rec->map_offsets[i] <= offset) ++i;
  const uint64_t target = reinterpret_cast<uintptr_t>(rec->map_targets[i - 1]);
  return target + offset - rec->map_offsets[i - 1];
}

void _tov_free_merge_info(void *kinds) {
  for (merge_kind *k = kind_chain(kinds); k; k = k->next) {
    // The maps come from realloc and malloc and are freed here; the records and kinds belong to
    // the files' pools and are not.
    for (merge_section *rec = k->first_section; rec; rec = rec->next) free_maps(rec);
    if (k->table) {
      tov_hash_table_destroy(&k->table->pool);
      free(k->table);
      k->table = nullptr;
    }
  }
}
