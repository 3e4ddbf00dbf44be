#pragma once
// Sections: named runs of bytes of a file with flags, addresses, a size and a file
// position. A file keeps its sections in a creation-ordered list and in a name table
// (tov.section_table) whose entries hold the section record itself.

#include "tov/hash.h"
#include "tov/types.h"

// ---------------------------------------------------------------------------------------
// Section flags (asection.flags)

inline constexpr flagword TOV_SF_OCCUPIES_MEMORY = 0x1;  // occupies memory at run time
inline constexpr flagword TOV_SF_LOADED = 0x2;           // loaded from the file
inline constexpr flagword TOV_SF_HAS_RELOCATIONS = 0x4;
inline constexpr flagword TOV_SF_READ_ONLY = 0x8;
inline constexpr flagword TOV_SF_CODE = 0x10;
inline constexpr flagword TOV_SF_DATA = 0x20;
inline constexpr flagword TOV_SF_CONSTRUCTORS = 0x80;  // reading it gives zeros
inline constexpr flagword TOV_SF_FILE_DATA = 0x100;    // has contents in the file
inline constexpr flagword TOV_SF_NEVER_LOAD = 0x200;   // never written into a memory image
inline constexpr flagword TOV_SF_THREAD_LOCAL = 0x400;
inline constexpr flagword TOV_SF_COMMON_SYMBOLS = 0x1000;
inline constexpr flagword TOV_SF_DEBUG_INFO = 0x2000;
inline constexpr flagword TOV_SF_CONTENTS_IN_MEMORY = 0x4000;  // `contents` holds them
inline constexpr flagword TOV_SF_REMOVED_FROM_OUTPUT = 0x8000;
inline constexpr flagword TOV_SF_LINKED_ONCE = 0x20000;     // one section of this name is linked
inline constexpr flagword TOV_SF_DUPLICATE_RULE = 0xc0000;  // rule for duplicate linked-once
inline constexpr unsigned TOV_SF_DUPLICATE_RULE_SHIFT = 18;
inline constexpr flagword TOV_SF_MADE_BY_LINKER = 0x100000;
inline constexpr flagword TOV_SF_KEEP = 0x200000;  // kept by section garbage collection
inline constexpr flagword TOV_SF_SMALL_DATA = 0x400000;
inline constexpr flagword TOV_SF_MERGEABLE = 0x800000;  // entries of entry_size
inline constexpr flagword TOV_SF_MERGE_STRINGS = 0x1000000;
inline constexpr flagword TOV_SF_GROUP = 0x2000000;  // the section is a section group
// Entries (address-sized) are stored in reverse order.
inline constexpr flagword TOV_SF_REVERSED_CONTENTS = 0x4000000;
inline constexpr flagword TOV_SF_PURE_CODE = 0x8000000;     // ARM: execute-only code
inline constexpr flagword TOV_SF_OCTET_UNITS = 0x40000000;  // ELF: addressed in octets

// asection.compression_state
enum : unsigned {
  TOV_COMPRESSION_NONE = 0,
  TOV_COMPRESSION_RAW = 1,           // the contents hold the compressed data
  TOV_COMPRESSION_ZLIB_ON_READ = 2,  // zlib data decompressed when read
  TOV_COMPRESSION_ZSTD_ON_READ = 3,  // zstd data decompressed when read
};

// ---------------------------------------------------------------------------------------
// The section record

struct asection {
  const char *name;  // the pointer given at creation, not copied
  asection *next;
  asection *prev;
  uint32_t id;     // unique, from _tov_section_id_counter; 0 to 3 are the static sections
  uint32_t index;  // the file's section_count at creation
  flagword flags;

  uint32_t vma_set : 1;          // the virtual address was set explicitly
  uint32_t link_pass_mark : 1;   // generic linker
  uint32_t link_input_seen : 1;  // ELF link code: an output section received input
  uint32_t gc_keep : 1;          // kept by section garbage collection
  uint32_t compression_state : 2;
  uint32_t segment_done : 1;       // used while mapping sections to segments
  uint32_t special_info_kind : 3;  // kind of special data kept by link code
  uint32_t uses_rela : 1;          // relocations carry explicit addends
  uint32_t contents_mapped : 1;    // `contents` is a mapping, unmapped with the file

  tov_vma virtual_address;
  tov_vma load_address;
  tov_size_type size;           // octets; the uncompressed size when decompressed on read
  tov_size_type original_size;  // size before a change of `size`; 0 when unchanged
  tov_size_type stored_size;    // compressed data in the file
  tov_vma offset_in_destination;
  asection *destination_section;  // output section of a link
  arelent *input_relocs;
  arelent **output_relocs;
  uint32_t reloc_count;
  uint32_t align_log2;
  file_ptr file_offset;
  file_ptr reloc_file_offset;
  tov_byte *contents;
  uint32_t entry_size;  // mergeable and string sections
  int format_index;
  asection *replacement;  // the section kept in place of this discarded duplicate
  void *backend_data;     // ELF: elf_section_info
  tov *owner;
  asymbol *symbol;  // the section symbol
  tov_link_order *first_link_order;
  tov_link_order *last_link_order;
  uint32_t requested_type;  // ELF section type given for an output section; 0 derived
};

// The entry of a section table: the hash head immediately followed by the section.
struct tov_section_entry {
  tov_hash_entry root;
  asection section;
};

inline asection *_tov_section_of_entry(tov_hash_entry *entry) {
  return &reinterpret_cast<tov_section_entry *>(entry)->section;
}
inline tov_hash_entry *_tov_entry_of_section(asection *section) {
  return reinterpret_cast<tov_hash_entry *>(reinterpret_cast<char *>(section) -
                                            offsetof(tov_section_entry, section));
}

// Hands the table entries of the next `count` sections made in `file` to `block`, room
// for `count` tov_section_entry records from the file's pool, for a reader about to make
// them one after another (the entries then live and go with the file's other records of
// its sections). Nothing changes for the sections themselves. A null block ends the
// reservation; so does forgetting the file's sections.
inline constexpr uint32_t kMaxReservedSections = 64;
void _tov_reserve_sections(tov *file, void *block, uint32_t count);

// The global section identifier counter; starts at 16 (0 to 3 belong to the static
// sections). Format detection puts it back between candidates.
extern uint32_t _tov_section_id_counter;

// The four static sections shared by all files.
extern asection tov_com_section;  // "*COM*"
extern asection tov_und_section;  // "*UND*"
extern asection tov_abs_section;  // "*ABS*"
extern asection tov_ind_section;  // "*IND*"

inline bool tov_is_static_section(const asection *s) {
  return s == &tov_com_section || s == &tov_und_section || s == &tov_abs_section ||
         s == &tov_ind_section;
}

// ---------------------------------------------------------------------------------------
// Section services

tov_hash_entry *_tov_new_section_table_entry(tov_hash_entry *entry, tov_hash_table *table,
                                             const char *name);
asection *_tov_init_section(tov *file, asection *section);
asection *_tov_get_or_make_section(tov *file, const char *name);
// A new section even when one of that name exists; NULL once writing has started.
asection *tov_add_section_with_flags(tov *file, const char *name, flagword flags);
asection *tov_add_section(tov *file, const char *name);
// A new section only when none of that name exists (the static names included).
asection *tov_create_section_with_flags(tov *file, const char *name, flagword flags);
asection *tov_create_section(tov *file, const char *name);
asection *tov_lookup_section(tov *file, const char *name);
asection *tov_next_same_name_section(tov *file, asection *section);
asection *tov_lookup_linker_created_section(tov *file, const char *name);
asection *tov_lookup_section_matching(tov *file, const char *name,
                                      bool (*predicate)(tov *, asection *, void *), void *data);
asection *tov_find_first_section_matching(tov *file, bool (*predicate)(tov *, asection *, void *),
                                          void *data);
char *tov_get_unique_section_name(tov *file, const char *templ, int *count);
bool tov_set_section_flags(asection *section, flagword flags);
void tov_rename_section(asection *section, const char *name);
void tov_map_over_sections(tov *file, void (*function)(tov *, asection *, void *), void *data);
bool tov_set_section_size(asection *section, tov_size_type size);
bool tov_set_section_contents(tov *file, asection *section, const void *data, file_ptr offset,
                              tov_size_type count);
bool tov_get_section_contents(tov *file, asection *section, void *buffer, file_ptr offset,
                              tov_size_type count);
bool tov_malloc_and_get_section(tov *file, asection *section, tov_byte **buffer);
bool _tov_generic_init_new_section(tov *file, asection *section);
void _tov_reset_section_list(tov *file);
bool _tov_section_size_implausible(tov *file, asection *section);
