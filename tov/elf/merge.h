#pragma once
// Merging of mergeable sections (SEC_MERGE): every distinct constant or string of the
// input sections of one kind (same output section, entry size, alignment and string
// flag) is kept once, in the order first seen; a string that ends a longer kept string
// points into it. The first registered section of a kind (its representative) receives
// the merged blob; every input offset maps to the place of its entity in the blob.

#include "tov/elf/elf-secserv.h"

struct merge_entry {
  uint32_t length;     // bytes, the terminator included
  uint32_t alignment;  // required alignment of its start; 0 once it is a tail of another
  union {
    uint64_t offset;         // its place in the blob
    merge_entry *container;  // the entry it is a tail of, while tails are merged
  } position;
  merge_entry *next;  // insertion order
  // the bytes follow
  unsigned char *bytes() { return reinterpret_cast<unsigned char *>(this + 1); }
  const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(this + 1); }
};

struct merge_table {
  tov_hash_table pool;  // used for its memory pool only
  uint64_t entity_count;
  merge_entry *first;
  merge_entry *last;
  uint32_t entry_size;
  bool is_strings;
  uint32_t bucket_count;
  uint64_t *key_lengths;  // per bucket (hash << 32) | length; 0 empty
  merge_entry **values;   // per bucket
};

struct merge_kind;

struct merge_section {
  merge_section *next;
  asection *section;
  void **owner_slot;
  merge_kind *kind;
  merge_section *representative;
  merge_entry *first_entry;  // the representative only: the first entry of the blob
  uint32_t map_count;
  uint32_t *map_offsets;      // input offset of each occurrence, ascending, + the section size
  void **map_targets;         // the entry of each occurrence; its output offset once prepared
  uint32_t *low_bound_index;  // per 32 input bytes: first occurrence past that boundary
  uint32_t fast_state;        // 0 not prepared, 1 preparing failed, 2 ready
};

struct merge_kind {
  merge_kind *next;
  merge_section *first_section;
  merge_section **last_link;
  merge_table *table;
};

bool _tov_add_merge_section(tov *file, void **kinds, asection *section, void **owner_slot);
bool _tov_merge_registered_sections(tov *output, tov_link_info *info, void *kinds,
                                    void (*remove_hook)(tov *, asection *));
bool _tov_write_merged_section(tov *output, asection *section, void *record);
// The mapper itself is declared with the other offset maps in elf-secserv.h.
void _tov_free_merge_info(void *kinds);
merge_table *merge_new_kind_table(uint32_t entry_size, bool is_strings);
int merge_compare_reversed(const void *a, const void *b);
int merge_compare_reversed_aligned(const void *a, const void *b);
// The hash of an entity's bytes as the tables store it.
uint32_t merge_hash_bytes(const unsigned char *bytes, uint32_t length);
