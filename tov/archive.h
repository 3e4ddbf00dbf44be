#pragma once
// ar archives on the reading side: recognition of normal and thin archives, member
// headers with their three long-name conventions, members opened as file objects of their
// own and cached by the archive, the symbol maps (BSD, COFF and 64-bit forms), member
// stat, and what an archive releases when it is closed.

#include <sys/types.h>

#include "tov/target.h"

namespace sup {
struct open_hash_table;
}

// One symbol of an archive's symbol map: the name and the header offset of the member
// that defines it.
struct tov_archive_map_entry {
  const char *name;
  file_ptr member_offset;
};

// An archive's `format_data`, zeroed from the archive's pool.
struct tov_archive_data {
  file_ptr first_member_offset;        // header of the first ordinary member; always even
  sup::open_hash_table *member_cache;  // opened members by header offset, or NULL
  tov_archive_map_entry *map;
  tov_size_type map_count;
  char *long_names;  // the long-name table, NUL-separated after reading
  tov_size_type long_names_size;
  int64_t map_timestamp;     // date written into a BSD map
  file_ptr map_date_offset;  // file offset of the BSD map's date field
};

// One member of the cache: its header offset and the member.

// A symbol being collected for a map that is about to be written.
struct tov_map_build_entry {
  const char **name_cell;
  tov *member;
  uint32_t name_offset;
};

inline constexpr char TOV_ARCHIVE_MAGIC[] = "!<arch>\n";
inline constexpr char TOV_THIN_ARCHIVE_MAGIC[] = "!<thin>\n";
inline constexpr size_t TOV_ARCHIVE_MAGIC_SIZE = 8;
inline constexpr size_t TOV_MEMBER_HEADER_SIZE = 60;

// Recognition and setup.
tov_cleanup _tov_archive_recognize(tov *file);
bool _tov_archive_init_new_file(tov *file);

// Member headers and long names.
tov_member_header *_tov_read_member_header(tov *archive);
tov_member_header *_tov_read_member_header_with_magic(tov *archive, const char *magic);
// Frees a header record (a member's `member_data`); NULL is ignored.
void _tov_free_member_header(void *header);
bool _tov_read_long_names(tov *archive);

// Members.
tov *_tov_get_member_at(tov *archive, file_ptr header_offset, tov_link_info *info);
tov *_tov_member_at_map_index(tov *archive, unsigned long index);
tov *tov_next_member(tov *archive, tov *previous);
tov *_tov_generic_open_next_member(tov *archive, tov *previous);
long tov_archive_map_next_entry(tov *archive, long previous, tov_archive_map_entry **entry);
tov *tov_create_member_object(tov *archive);
const char *_tov_member_path_beside_archive(tov *archive, const char *name);
int _tov_generic_member_stat(tov *member, struct stat *sb);
bool _tov_generic_release_on_close(tov *file);

// The member cache.
tov *_tov_lookup_member_cache(tov *archive, file_ptr header_offset);
bool _tov_add_member_to_cache(tov *archive, file_ptr header_offset, tov *member);
void _tov_remove_from_member_cache(tov *member);
uint32_t _tov_member_cache_hash(const void *entry);
int _tov_member_cache_equal(const void *entry, const void *key);
void *_tov_member_cache_calloc(size_t count, size_t size);
void _tov_close_cached_member(void *entry);

// Stubs for the formats that have no archives.
tov *_tov_no_member_at_map_index(tov *archive, unsigned long index);
tov *_tov_no_next_member(tov *archive, tov *previous);

// Symbol maps.
bool _tov_read_archive_map(tov *archive);
bool _tov_read_bsd_archive_map(tov *archive);
bool _tov_read_coff_archive_map(tov *archive);
bool _tov_read_archive_map64(tov *archive);
bool _tov_name_field_starts_with(const char *field, const char *text);
void *_tov_read_exact_alloc(tov *file, tov_size_type alloc_size, tov_size_type read_size);
void *_tov_pool_read_exact(tov *file, tov_size_type alloc_size, tov_size_type read_size);
