#pragma once
// ar archives on the writing side: an archive opened for writing holds a list of member
// files (`first_member`, linked by `next_member`); closing it writes the magic, the symbol
// map, the long-name table and every member's header and data. The name storers, the
// long-name builders, the header writers and the map writers are target-vector slots.

#include "tov/archive.h"

// Member names are cut to the target's maximum instead of going to a long-name table.
inline constexpr flagword TOV_FILE_TRADITIONAL_FORMAT = 0x400;

// Members whose data are copied in blocks of at most this many bytes.
inline constexpr tov_size_type TOV_ARCHIVE_COPY_BLOCK = 0x800000;

// Closes the stream of a member file the writer is done with when the open-file cache is
// full (the cache reopens it by name when it is needed again). The stream just used is
// the newest one, which the C library closes at once, whereas the cache, left to itself,
// would close its oldest stream to make room, and closing old streams one after another
// costs time in proportion to the number of streams open. Streams that cannot be reopened,
// and those of members read from other archives, stay as they are. With `keep_data`
// (the map pass), the member's data are read first and kept for the copy, up to
// TOV_ARCHIVE_KEEP_BUDGET bytes in all, so that its file is not opened once more.
void _tov_release_member_stream(tov *member, bool keep_data);
inline constexpr tov_size_type TOV_ARCHIVE_KEEP_BUDGET = 64 * TOV_ARCHIVE_COPY_BLOCK / 8;

// Writing the whole archive: write_file[archive] of the ELF vectors.
bool _tov_archive_write_file(tov *archive);
bool tov_set_first_member(tov *archive, tov *first);

// Header fields. The value is formatted into a buffer wide enough for any 64-bit number
// and copied blank-padded; a text wider than its field is written as 0, since cut digits
// would be a wrong number.
void _tov_ar_fill_field(char *field, size_t width, const char *format, long value);
// The size field: false with TOV_ERR_TOO_BIG when the size does not fit.
bool _tov_ar_fill_size_field(char *field, size_t width, tov_size_type size);

// store_member_name slot routines.
void tov_dont_truncate_arname(tov *archive, const char *path, char *name_field);
void _tov_store_bsd_member_name(tov *archive, const char *path, char *name_field);
void _tov_store_member_name_keep_dot_o(tov *archive, const char *path, char *name_field);
void _tov_store_member_name_noop(tov *archive, const char *path, char *name_field);

// build_long_names slot routines.
bool _tov_build_long_names_table(tov *archive, bool slash, char **table, tov_size_type *size);
bool _tov_build_slash_long_names(tov *archive, char **table, tov_size_type *size,
                                 const char **member_name);
bool _tov_build_arfilenames_long_names(tov *archive, char **table, tov_size_type *size,
                                       const char **member_name);
bool _tov_build_bsd44_names(tov *archive, char **table, tov_size_type *size,
                            const char **member_name);
bool _tov_build_no_long_names(tov *archive, char **table, tov_size_type *size,
                              const char **member_name);

// The member's path relative to the archive's directory, in a buffer that the next call
// overwrites; NULL when memory runs out.
const char *_tov_relative_member_path(const char *member_path, const char *archive_path);

// write_member_header slot routines.
bool _tov_write_member_header(tov *archive, tov *member);
bool _tov_write_bsd44_member_header(tov *archive, tov *member);
bool _tov_no_member_header_write(tov *archive, tov *member);

// Symbol maps: computed from the members' symbols, written by the write_archive_map slot.
bool _tov_compute_archive_map(tov *archive, unsigned long_names_size);
bool _tov_write_coff_archive_map(tov *archive, unsigned long_names_size,
                                 tov_map_build_entry *entries, unsigned count, int string_size);
bool _tov_write_archive_map64(tov *archive, unsigned long_names_size, tov_map_build_entry *entries,
                              unsigned count, int string_size);
bool _tov_write_bsd_archive_map(tov *archive, unsigned long_names_size,
                                tov_map_build_entry *entries, unsigned count, int string_size);
bool _tov_write_no_archive_map(tov *archive, unsigned long_names_size, tov_map_build_entry *entries,
                               unsigned count, int string_size);
bool _tov_refresh_bsd_map_timestamp(tov *archive);

// The COFF and BSD writers turn to the 64-bit form when a member's header offset reaches
// this value. Tests lower it to write a 64-bit map without a 4 GiB archive.
extern uint64_t _tov_archive_map64_threshold;
