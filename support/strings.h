#pragma once
// Locale-independent text services: joining strings, comparing and hashing file names,
// shell-pattern matching, the current directory, base names of paths, the canonical form of
// a path and the removal of a path only when it is a plain file or a symbolic link.
// The character tables live in support/chars.h, included here.

#include <cstddef>
#include <cstdint>

#include "support/chars.h"

namespace sup {

// The joins take a list of strings ended by NULL.
size_t joined_length(const char *first, ...) __attribute__((sentinel));
// buffer must hold joined_length + 1 bytes.
char *join_into(char *buffer, const char *first, ...) __attribute__((sentinel));
// The caller-provided buffer of join_into_global; a caller must set it first.
extern char *join_global_buffer;
char *join_into_global(const char *first, ...) __attribute__((sentinel));
// A new checked_malloc string of all of them; "" when first is NULL.
char *join_strings(const char *first, ...) __attribute__((sentinel));
// join_strings, then free(old); old may be one of the joined strings.
char *join_strings_freeing_first(char *old, const char *first, ...) __attribute__((sentinel));

int path_name_compare(const char *a, const char *b);
int path_name_ncompare(const char *a, const char *b, size_t n);
// h = h * 67 + lower(byte) - 113 per byte, a backslash counted as '/'.
uint32_t path_name_hash(const char *name);
// 1 when equal (hash-table equality callback).
int path_name_equal(const void *a, const void *b);
// 1 when the canonical forms (resolved_path_copy) are equal.
int path_name_equal_canonical(const char *a, const char *b);

// Flags of fnmatch.
inline constexpr int FNMATCH_PATHNAME = 1;     // '/' only matched by '/'
inline constexpr int FNMATCH_NOESCAPE = 2;     // backslash is an ordinary character
inline constexpr int FNMATCH_PERIOD = 4;       // leading '.' only matched by '.'
inline constexpr int FNMATCH_LEADING_DIR = 8;  // a match may stop before a '/'
inline constexpr int FNMATCH_CASEFOLD = 16;    // compare through char_lower_map
inline constexpr int FNMATCH_NOMATCH = 1;

// 0 when string matches the shell pattern, FNMATCH_NOMATCH otherwise.
int fnmatch(const char *pattern, const char *string, int flags);

// The current directory, computed once: PWD when it names ".", else getcwd. NULL with errno
// set when it cannot be found (the failure is kept too).
const char *cached_working_dir();

// Pointers into path, never copies.
const char *posix_path_base_name(const char *path);  // after the last '/'
const char *path_base_name(const char *path);        // the same
const char *dos_path_base_name(const char *path);    // after a drive and the last '/' or '\'

// A malloc'd canonical copy of path (symbolic links, "." and ".." resolved), or a copy of path
// itself when it cannot be resolved; NULL only when memory runs out.
char *resolved_path_copy(const char *path);

// Removes path only when it is a regular file or a symbolic link: unlink's result (0 or -1),
// or 1 without touching anything.
int unlink_regular_file(const char *path);

}  // namespace sup
