#pragma once
// Separate debug files. An executable whose debugging information was moved out names
// the debug file in a ".gnu_debuglink" section (base name and CRC-32 of the debug file),
// names a shared alternate debug file in ".gnu_debugaltlink" (name and build-id), or
// carries a build-id note by which its debug file is found in a ".build-id" tree. The
// searches try the file's own directory, its ".debug" directory, the system's debug
// root ("/usr/lib/debug", and the same with "/usr" appended) and the caller's debug
// directory; every candidate must be a regular file before it is read.

#include <cstdint>

#include "tov/types.h"

// A file's build-id as found in its notes: the size, then the bytes (in the file's pool).
struct tov_build_id_record {
  tov_size_type size;
  tov_byte data[];
};

// The type of the GNU build-id note (".note.gnu.build-id", owner "GNU").
inline constexpr uint32_t NT_GNU_BUILD_ID = 3;

// The standard reflected CRC-32 (zlib's crc32) continued over `length` bytes; a length
// of 0 or less gives `crc` back.
uint32_t tov_crc32_update(uint32_t crc, const tov_byte *buffer, int64_t length);

// The malloc'd contents of ".gnu_debuglink" (they begin with the NUL-terminated name)
// and the recorded CRC-32; NULL when the section is missing or malformed, or when it
// names anything but a plain base name.
char *_tov_read_debuglink(tov *file, uint32_t *crc);
char *tov_debuglink_name_and_crc(tov *file, uint32_t *crc);
// The malloc'd contents of ".gnu_debugaltlink" (they begin with the name); the build-id
// bytes after the name are copied into a malloc'd buffer of *build_id_length bytes.
char *_tov_read_debugaltlink(tov *file, tov_size_type *build_id_length, tov_byte **build_id);
// The file's build-id, read once from ".note.gnu.build-id" and cached in tov.build_id.
tov_build_id_record *_tov_read_build_id(tov *file);

// The malloc'd path of a separate debug file, or NULL. `debug_directory` (NULL for ".")
// is searched last.
char *tov_find_debuglink_file(tov *file, const char *debug_directory);
char *tov_find_debugaltlink_file(tov *file, const char *debug_directory);
char *tov_find_build_id_debug_file(tov *file, const char *debug_directory);

// The search shared by the three: `name_fn` gives the malloc'd name to look for (relative
// to each directory tried), `check_fn` accepts or refuses a candidate path.
typedef char *(*tov_debug_name_fn)(tov *file, void *data);
typedef bool (*tov_debug_check_fn)(const char *path, void *data);
char *_tov_search_debug_file(tov *file, const char *debug_directory, bool include_dirs,
                             tov_debug_name_fn name_fn, tov_debug_check_fn check_fn, void *data);

bool _tov_check_debuglink_crc(const char *path, uint32_t expected_crc);
char *_tov_get_altlink_name(tov *file);
bool _tov_file_exists(const char *path);
// ".build-id/xx/yyyy....debug" for the file's build-id, malloc'd; the record is handed
// out through *build_id.
char *_tov_build_id_debug_path(tov *file, tov_build_id_record **build_id);
bool _tov_check_build_id(const char *path, const tov_build_id_record *expected);

// Opens a debug file that a search found (or a caller named) for reading, only when it
// is a regular file when opened: a path swapped for a FIFO or a device after the search
// must not make the open wait or read standard input. NULL with the error set otherwise.
tov *tov_open_debug_candidate(const char *path);

// Output: the empty ".gnu_debuglink" section for a debug file, then its contents (the
// base name and the CRC-32 of the file at `path`).
asection *tov_add_debuglink_section(tov *file, const char *debug_file_name);
bool tov_set_debuglink_contents(tov *file, asection *section, const char *path);

// The system's debug root, "/usr/lib/debug" unless a client moved it (NULL puts the
// default back). The root and the root followed by "/usr" are searched.
void tov_set_system_debug_root(const char *root);
const char *tov_system_debug_root();
