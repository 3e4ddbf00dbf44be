#pragma once
// Two services: turning a directory fixed at configuration time into the corresponding
// directory relative to where the running program really is (so a relocated installation
// still finds its files), and uniquely named temporary files in a directory chosen once per
// process.

namespace sup {

// The path relative to the program's real location that corresponds to wanted_dir, when the
// program does not sit in bin_dir; NULL when it does or no relocated form exists. The result
// is malloc'd. The first resolves symbolic links of the program path, the second does not.
char *relocated_prefix(const char *program, const char *bin_dir, const char *wanted_dir);
char *relocated_prefix_keep_links(const char *program, const char *bin_dir, const char *wanted_dir);
char *relocated_prefix_core(const char *program, const char *bin_dir, const char *wanted_dir,
                            bool resolve_links);

// The components of path, each with the run of '/' that follows it (joined they give the path
// back), in a NULL-terminated malloc'd vector of malloc'd strings; the number of components
// goes to *count when count is not NULL. NULL for an empty path or when memory runs out.
char **split_path_components(const char *path, int *count);

// The directory for temporary files, ending in '/': the first usable of TMPDIR, TMP, TEMP,
// "/tmp/", "/var/tmp", "/tmp", else ".". Computed once.
const char *temp_dir_name();

// Creates an empty file named <temp dir><prefix>XXXXXX<suffix> (prefix "cc" and suffix ""
// when NULL) and returns its checked_malloc'd name; the caller removes the file and frees
// the name. When fd is not NULL the open read-write descriptor is handed over there, so the
// caller need not open the name again; otherwise it is closed. Aborts when no file can be
// made.
char *create_prefixed_temp_file(const char *prefix, const char *suffix, int *fd = nullptr);
char *create_temp_file(const char *suffix, int *fd = nullptr);

}  // namespace sup
