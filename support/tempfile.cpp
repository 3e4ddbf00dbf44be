/*
 * Works out where a relocated program's companion directories lie, and creates temporary files.
 * Relocation finds the program, cuts its path and the two configured directories into components,
 * and builds a route from the first to the last; the components keep their slashes, so joining
 * them needs no separators. File creation takes its directory from a name computed once and builds
 * a template for mkstemps to complete. Relocation answers NULL when it has no path to give, while
 * a failed file creation aborts.
 */
#include "support/tempfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/argv.h"
#include "support/strings.h"

namespace sup {

// "/usr//bin" becomes "/", "usr//" and "bin": a cut falls only on the last slash of a run. In
// "/usr/" the final NUL adds no empty component, because p has not moved beyond start. *count is
// written only on success, so callers should initialise it.
char **split_path_components(const char *path, int *count) {
  if (path == nullptr || *path == '\0') return nullptr;
  size_t runs = 0;
  for (const char *p = path; *p != '\0'; ++p)
    if (*p == '/' && p[1] != '/') ++runs;
  // There is at most one component more than there are runs, plus the closing NULL. "/usr//bin"
  // has 2 runs and uses all 4 slots.
  auto **vector = static_cast<char **>(std::malloc((runs + 2) * sizeof(char *)));
  if (vector == nullptr) return nullptr;

  int n = 0;
  const char *start = path;
  for (const char *p = path;; ++p) {
    // A component ends after a run of '/' or at the end of the path.
    bool cut = (*p == '/' && p[1] != '/') || (*p == '\0' && p > start);
    if (cut) {
      const char *end = *p == '\0' ? p : p + 1;
      size_t len = static_cast<size_t>(end - start);
      char *component = static_cast<char *>(std::malloc(len + 1));
      if (component == nullptr) {
        // Terminates the partly filled vector, so that what is handed over for freeing ends after
        // the last component stored.
        vector[n] = nullptr;
        free_arg_vector(vector);
        return nullptr;
      }
      std::memcpy(component, start, len);
      component[len] = '\0';
      vector[n++] = component;
      start = end;
    }
    if (*p == '\0') break;
  }
  vector[n] = nullptr;
  if (count != nullptr) *count = n;
  return vector;
}

namespace {

// The first executable regular file named program in a PATH directory, or NULL.
char *search_path(const char *program) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return nullptr;
  // Large enough for the longest possible entry, an added '/', the program name and the NUL. The
  // minimum of 2 covers the "./" written when PATH is empty.
  size_t room = std::max(std::strlen(path) + 1, size_t{2}) + std::strlen(program) + 1;
  char *candidate = static_cast<char *>(checked_malloc(room));
  for (const char *entry = path;;) {
    const char *end = std::strchr(entry, ':');
    size_t len = end != nullptr ? static_cast<size_t>(end - entry) : std::strlen(entry);
    // An empty entry stands for the current directory, so "/bin::/usr/bin/" tries "/bin/prog",
    // "./prog" and "/usr/bin/prog".
    if (len == 0) {
      std::strcpy(candidate, "./");
    } else {
      std::memcpy(candidate, entry, len);
      candidate[len] = '\0';
      if (entry[len - 1] != '/') std::strcat(candidate, "/");
    }
    std::strcat(candidate, program);
    struct stat st;
    // access alone would also accept a searchable directory, hence the check for a regular file.
    if (access(candidate, X_OK) == 0 && stat(candidate, &st) == 0 && S_ISREG(st.st_mode))
      return candidate;
    if (end == nullptr) break;
    entry = end + 1;
  }
  std::free(candidate);
  return nullptr;
}

}  // namespace

// With the program at /opt/t/bin/cc, bin_dir "/usr/bin/" and wanted_dir "/usr/lib/x/", two
// components are common, one "../" climbs out of bin, and the result is "/opt/t/bin/../lib/x/".
// The path is only composed; whether it exists is not checked.
char *relocated_prefix_core(const char *program, const char *bin_dir, const char *wanted_dir,
                            bool resolve_links) {
  if (program == nullptr || bin_dir == nullptr || wanted_dir == nullptr) return nullptr;

  char *found = nullptr;
  // The base name is the same pointer as program only when there is no slash, which is when a
  // shell would search PATH. If the search finds nothing, the bare name is used.
  if (posix_path_base_name(program) == program) found = search_path(program);
  const char *name = found != nullptr ? found : program;
  char *full = resolve_links ? resolved_path_copy(name) : strdup(name);
  // name may point into found, so found can be released only once full has been made.
  std::free(found);
  if (full == nullptr) return nullptr;

  char *result = nullptr;
  int prog_count = 0, bin_count = 0, wanted_count = 0;
  char **prog_dirs = split_path_components(full, &prog_count);
  char **bin_dirs = split_path_components(bin_dir, &bin_count);
  char **wanted_dirs = nullptr;
  std::free(full);
  if (prog_dirs != nullptr && bin_dirs != nullptr &&
      (wanted_dirs = split_path_components(wanted_dir, &wanted_count)) != nullptr) {
    // The last component is the program file itself.
    int p = prog_count - 1;
    int b = bin_count;
    bool installed_as_configured = false;
    // The comparison includes the slashes: for a program in /usr/bin, "/usr/bin/" counts as the
    // configured place, while "/usr/bin" does not, since "bin/" and "bin" differ.
    if (p == b) {
      installed_as_configured = true;
      for (int i = 0; i < p && installed_as_configured; ++i)
        installed_as_configured = std::strcmp(prog_dirs[i], bin_dirs[i]) == 0;
    }
    int common = 0;
    while (common < b && common < wanted_count &&
           std::strcmp(bin_dirs[common], wanted_dirs[common]) == 0)
      ++common;
    // Without a common first component, as with one absolute and one relative directory, no number
    // of "../" steps would lead from bin_dir to wanted_dir.
    if (!installed_as_configured && common != 0) {
      size_t len = 0;
      for (int i = 0; i < p; ++i) len += std::strlen(prog_dirs[i]);
      // Each bin_dir component beyond the common part costs one "../", which is 3 bytes.
      len += 3 * static_cast<size_t>(b - common);
      for (int i = common; i < wanted_count; ++i) len += std::strlen(wanted_dirs[i]);
      result = static_cast<char *>(std::malloc(len + 1));
      if (result != nullptr) {
        char *out = result;
        auto put = [&out](const char *s) {
          size_t n = std::strlen(s);
          std::memcpy(out, s, n);
          out += n;
        };
        for (int i = 0; i < p; ++i) put(prog_dirs[i]);
        for (int i = common; i < b; ++i) put("../");
        for (int i = common; i < wanted_count; ++i) put(wanted_dirs[i]);
        *out = '\0';
      }
    }
  }
  free_arg_vector(prog_dirs);
  free_arg_vector(bin_dirs);
  free_arg_vector(wanted_dirs);
  return result;
}

char *relocated_prefix(const char *program, const char *bin_dir, const char *wanted_dir) {
  return relocated_prefix_core(program, bin_dir, wanted_dir, true);
}

char *relocated_prefix_keep_links(const char *program, const char *bin_dir,
                                  const char *wanted_dir) {
  return relocated_prefix_core(program, bin_dir, wanted_dir, false);
}

namespace {

bool usable_temp_dir(const char *dir) {
  struct stat st;
  return dir != nullptr && access(dir, R_OK | W_OK | X_OK) == 0 && stat(dir, &st) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace

const char *temp_dir_name() {
  static char *name = nullptr;
  if (name != nullptr) return name;
  const char *choice = ".";
  const char *candidates[] = {
      std::getenv("TMPDIR"), std::getenv("TMP"), std::getenv("TEMP"), "/tmp/", "/var/tmp", "/tmp"};
  for (const char *c : candidates) {
    if (usable_temp_dir(c)) {
      choice = c;
      break;
    }
  }
  size_t len = std::strlen(choice);
  // Two extra bytes hold the slash and the NUL. The slash is added even after an existing one, so
  // "/tmp/" becomes "/tmp//", which names the same directory. Being a copy, the name survives
  // later changes to the environment.
  name = static_cast<char *>(checked_malloc(len + 2));
  std::memcpy(name, choice, len);
  name[len] = '/';
  name[len + 1] = '\0';
  return name;
}

char *create_prefixed_temp_file(const char *prefix, const char *suffix, int *fd_out) {
  const char *dir = temp_dir_name();
  if (prefix == nullptr) prefix = "cc";
  if (suffix == nullptr) suffix = "";
  char *name = join_strings(dir, prefix, "XXXXXX", suffix, nullptr);
  // mkstemps overwrites the six X's in name itself and needs the suffix length to find them: with
  // ".o" it is 2. It creates the file exclusively, so an existing file is never reused.
  int fd = mkstemps(name, static_cast<int>(std::strlen(suffix)));
  if (fd < 0) {
    std::fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, std::strerror(errno));
    std::abort();
  }
  if (fd_out != nullptr) {
    // The caller works on the descriptor itself: opening the name again would race with
    // whoever else can write to the directory.
    *fd_out = fd;
  } else if (close(fd) != 0) {
    std::abort();
  }
  return name;
}

char *create_temp_file(const char *suffix, int *fd) {
  return create_prefixed_temp_file(nullptr, suffix, fd);
}

}  // namespace sup
