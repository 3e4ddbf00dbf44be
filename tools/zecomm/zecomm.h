#pragma once
// Support shared by the four programs: the one shape of their messages ("prog: text" on
// standard error, after standard output has been flushed so the two streams interleave in
// order), the version banner printed for "-v"/"--version", the reporting of library errors,
// the default target, the lists of targets, architectures and matching formats, the checks
// made on a file before it is opened, archive display names and temporary names beside a
// file.

#include <sys/types.h>

#include <cstdarg>
#include <cstdio>

#include "tov/tov.h"

// The program name as invoked (argv[0], never shortened); every message begins with it.
extern const char *tool_program_name;

// Where users report bugs; the last line of every usage text shown for "--help".
inline constexpr const char tool_bug_report_address[] = "<https://tov.example.org/bugs>";

// The version shown by every banner.
inline constexpr const char tool_version_text[] = "(YINT Zembra) 2.44";

// The target every tool makes the library's default at start-up.
inline constexpr const char default_target_name[] = "arm-gnueabi-freebsd14.4";

// ---------------------------------------------------------------------------------------
// Messages

// Flushes standard output, then writes "<program>: ", the formatted text and a newline on
// standard error.
void vprint_tool_message(const char *format, va_list args);

// A message after which the program goes on.
void tool_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A message, then the process ends with status 1 through the clean-up hook.
[[noreturn]] void tool_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes "YINT <tool> (YINT Zembra) 2.44" and a newline on standard output, then exits with 0.
[[noreturn]] void print_tool_version(const char *tool_name);

// ---------------------------------------------------------------------------------------
// Library errors

// "<program>: <name>: <text>" (or "<program>: <text>" without a name), the text being that
// of the library's current error, "cause of error unknown" when there is none.
void report_library_error(const char *name);

// "<program>: <name>[: <formatted text>]: <error text>". A NULL name with a file stands for
// the file's display name (archive(member)), followed by "[section]" when a section with a
// name is given.
void report_library_error_at(const char *name, tov *file, asection *section, const char *format,
                             ...) __attribute__((format(printf, 4, 5)));

// report_library_error, then the process ends with status 1.
[[noreturn]] void die_with_library_error(const char *name);

// Memory from the file's pool; the process ends with the library's error when there is none.
void *pool_alloc_or_die(tov *file, tov_size_type size);

// Makes "arm-gnueabi-freebsd14.4" the library's default target, or ends the process with
// "can't set TOV default target to `...': <error text>".
void install_default_target();

// ---------------------------------------------------------------------------------------
// Lists of formats, targets and architectures

// The candidates of an ambiguous format detection, "<program>: Matching formats: a b" on
// standard error. Frees the NULL-terminated array (the names belong to the targets).
void print_matching_formats(const char **names);
inline void print_matching_formats(char **names) {
  print_matching_formats(const_cast<const char **>(names));
}

// "<name>: supported targets: a b ..." ("Supported targets: ..." without a name) on one line.
void print_supported_targets(const char *name, std::FILE *stream);
// The same for the printable names of the architectures.
void print_supported_architectures(const char *name, std::FILE *stream);

// Asks every target which architectures it can write and prints the result as a table
// whose width follows COLUMNS (default 80). Returns 0 when the table was printed, else
// non-zero after the failure has been reported.
int print_target_arch_table();

// ---------------------------------------------------------------------------------------
// Files and archive members

// "archive(member)" for a member of a normal archive, else the file's own name. The text
// lives in a buffer reused by the next call.
const char *tov_get_archive_filename(const tov *file);

// One line of an archive listing: with `verbose` the mode, owner, group, size and date of
// the member first; with `show_offsets` its offset in the archive when that is not 0.
void print_member_description(std::FILE *stream, tov *member, bool verbose, bool show_offsets);

// The ten characters of an "ls -l" mode (type letter, then rwx three times with the
// set-id and sticky bits); the caller adds the NUL.
void format_file_mode(unsigned mode, char out[10]);

// Warns why `path` could not be looked at after stat failed with errno: "No such file", or
// the system's reason.
void warn_unlocatable_file(const char *path);

// The size of the ordinary file at `path`, or -1 after a warning that says why it cannot
// be used (missing, a directory, not an ordinary file, a size that does not fit); a NULL
// path gives -1 without a message. An empty file gives 0.
off_t checked_file_size(const char *path);

// Whether a relative path stays below the directory it is taken from: it does not begin
// with '/' and no component is "..".
bool path_stays_inside(const char *path);

// A new empty file "stXXXXXX" in the directory of `path` (the current one when the path has
// no '/'). Returns its malloc'd name and stores the open descriptor in *fd (the file is not
// to be opened again by name); NULL with TOV_ERR_SYSTEM_CALL when it cannot be made.
char *make_temp_file_near(const char *path, int *fd);
// The same name made as a new directory.
char *make_temp_dir_near(const char *path);

// The number in `text` (decimal, 0x hexadecimal or leading-0 octal); anything after it
// ends the process with "<what>: bad number: <text>".
tov_vma parse_number_or_die(const char *text, const char *what);
