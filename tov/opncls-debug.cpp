// Separate debug files: reading ".gnu_debuglink", ".gnu_debugaltlink" and the build-id
// note, searching the standard directories for the files they name, checking each
// candidate, and making the ".gnu_debuglink" section of a file being written.
//
// The names come from the file being inspected, so a candidate is only ever opened once
// it is known to be a regular file (and not the file on standard input): a link to a
// FIFO, a terminal or a device is refused without reading from it or waiting on it.

#include "tov/opncls-debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/strings.h"
#include "tov/compress.h"
#include "tov/cursor.h"
#include "tov/tov.h"
#include "tov/writer.h"

namespace {

constexpr const char kSource[] = "opncls.c";
constexpr const char kDefaultDebugRoot[] = "/usr/lib/debug";
constexpr size_t kCrcChunk = 64 * 1024;

std::string &debug_root() {
  static std::string root = kDefaultDebugRoot;
  return root;
}

char *malloc_copy(std::string_view text) {
  auto *copy = static_cast<char *>(tov_malloc(text.size() + 1));
  if (!copy) return nullptr;
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Bytes of a section's contents as the whole-section reader delivers them.
tov_size_type contents_size(const tov *file, const asection *section) {
  if (file->access_mode != TOV_ACCESS_WRITE && section->original_size != 0)
    return section->original_size;
  return section->size;
}

// Reads a link section of at least 8 bytes with contents; NULL when there is none.
tov_byte *read_link_section(tov *file, const char *name, tov_size_type *size) {
  asection *section = tov_lookup_section(file, name);
  if (!section || !(section->flags & TOV_SF_FILE_DATA) || section->size < 8) return nullptr;
  tov_byte *contents = nullptr;
  if (!tov_read_whole_section(file, section, &contents)) return nullptr;
  *size = contents_size(file, section);
  if (!contents || *size < 8) {
    free(contents);
    return nullptr;
  }
  return contents;
}

// A debug link names a file beside the executable or in one of the debug directories;
// anything but a plain base name would reach elsewhere.
bool plain_base_name(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool same_file_as_standard_input(const struct stat &st) {
  struct stat in;
  return fstat(STDIN_FILENO, &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino;
}

// Opens a candidate for reading only when it is a regular file, checked before the open
// (so that opening cannot wait on a FIFO or a device) and again on the descriptor (the
// path may have changed in between). Gives the descriptor and the file's size, or -1.
int open_regular_candidate(const char *path, uint64_t *size) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // With standard input closed, the open itself may have been given descriptor 0: that
  // is the candidate, not a standard input to keep away from.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (fd != STDIN_FILENO && same_file_as_standard_input(st))) {
    close(fd);
    return -1;
  }
  if (size) *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return fd;
}

// The CRC-32 of at most `size` bytes of the descriptor; false on a read error.
bool crc_of_descriptor(int fd, uint64_t size, uint32_t *crc) {
  auto *chunk = static_cast<tov_byte *>(tov_malloc(kCrcChunk));
  if (!chunk) return false;
  uint32_t value = 0;
  bool ok = true;
  while (size > 0) {
    ssize_t n = read(fd, chunk, static_cast<size_t>(std::min<uint64_t>(size, kCrcChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;  // the file shrank: the CRC covers what is there
    value = tov_crc32_update(value, chunk, n);
    size -= static_cast<uint64_t>(n);
  }
  free(chunk);
  *crc = value;
  return ok;
}

// The CRC-32 of a whole file named by the caller (not by file data), read through the
// library's close-on-exec stream.
bool crc_of_stream(FILE *stream, uint32_t *crc) {
  auto *chunk = static_cast<tov_byte *>(tov_malloc(kCrcChunk));
  if (!chunk) return false;
  uint32_t value = 0;
  size_t n;
  while ((n = fread(chunk, 1, kCrcChunk, stream)) > 0)
    value = tov_crc32_update(value, chunk, static_cast<int64_t>(n));
  bool ok = !ferror(stream);
  free(chunk);
  *crc = value;
  return ok;
}

// Name and check routines of the three searches.

struct debuglink_data {
  uint32_t crc;
};

char *debuglink_name(tov *file, void *data) {
  return _tov_read_debuglink(file, &static_cast<debuglink_data *>(data)->crc);
}

bool debuglink_check(const char *path, void *data) {
  return _tov_check_debuglink_crc(path, static_cast<debuglink_data *>(data)->crc);
}

char *altlink_name(tov *file, void *) { return _tov_get_altlink_name(file); }

bool altlink_check(const char *path, void *) { return _tov_file_exists(path); }

char *build_id_name(tov *file, void *data) {
  return _tov_build_id_debug_path(file, static_cast<tov_build_id_record **>(data));
}

bool build_id_check(const char *path, void *data) {
  return _tov_check_build_id(path, *static_cast<tov_build_id_record **>(data));
}

// "<dir>/" of a path, the slash included; empty when it has none.
std::string_view directory_part(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CRC-32

uint32_t tov_crc32_update(uint32_t crc, const tov_byte *buffer, int64_t length) {
  if (length <= 0 || !buffer) return crc;
  return static_cast<uint32_t>(crc32_z(crc, buffer, static_cast<size_t>(length)));
}

// ---------------------------------------------------------------------------------------
// The debug root

void tov_set_system_debug_root(const char *root) { debug_root() = root ? root : kDefaultDebugRoot; }

const char *tov_system_debug_root() { return debug_root().c_str(); }

// ---------------------------------------------------------------------------------------
// Reading the link records

char *_tov_read_debuglink(tov *file, uint32_t *crc) {
  if (!file || !crc) {
    _tov_assertion_failed(kSource, __LINE__);
    return nullptr;
  }
  tov_size_type size = 0;
  tov_byte *contents = read_link_section(file, ".gnu_debuglink", &size);
  if (!contents) return nullptr;
  const char *name = reinterpret_cast<const char *>(contents);
  size_t n = strnlen(name, size);
  // The CRC follows the name's NUL, padded to a multiple of 4.
  tov_size_type crc_offset = (n & ~size_t{3}) + 4;
  if (crc_offset > size - 4 || !plain_base_name(std::string_view(name, n))) {
    free(contents);
    return nullptr;
  }
  *crc = static_cast<uint32_t>(file->target->data_get_u32(contents + crc_offset));
  return reinterpret_cast<char *>(contents);
}

char *tov_debuglink_name_and_crc(tov *file, uint32_t *crc) {
  return _tov_read_debuglink(file, crc);
}

char *_tov_read_debugaltlink(tov *file, tov_size_type *build_id_length, tov_byte **build_id) {
  if (!file || !build_id_length || !build_id) {
    _tov_assertion_failed(kSource, __LINE__);
    return nullptr;
  }
  tov_size_type size = 0;
  tov_byte *contents = read_link_section(file, ".gnu_debugaltlink", &size);
  if (!contents) return nullptr;
  tov_size_type n = strnlen(reinterpret_cast<const char *>(contents), size) + 1;
  if (n >= size) {
    free(contents);
    return nullptr;
  }
  *build_id_length = size - n;
  *build_id = static_cast<tov_byte *>(tov_malloc(size - n));
  if (!*build_id) {
    free(contents);
    return nullptr;
  }
  memcpy(*build_id, contents + n, size - n);
  return reinterpret_cast<char *>(contents);
}

tov_build_id_record *_tov_read_build_id(tov *file) {
  if (file->build_id && file->build_id->size != 0) return file->build_id;
  asection *section = tov_lookup_section(file, ".note.gnu.build-id");
  if (!section || !(section->flags & TOV_SF_FILE_DATA)) {
    tov_set_error(TOV_ERR_NO_DEBUG_SECTION);
    return nullptr;
  }
  // The note's header (12 bytes) and its name "GNU" (4): an id of any length follows.
  constexpr tov_size_type kDescriptorOffset = 12 + 4;
  if (section->size < kDescriptorOffset) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  tov_byte *contents = nullptr;
  if (!tov_read_whole_section(file, section, &contents)) return nullptr;
  tov_size_type size = contents ? contents_size(file, section) : 0;
  const tov_target *target = file->target;
  bool whole_header = size >= kDescriptorOffset;
  uint64_t namesz = whole_header ? target->header_get_u32(contents) : 0;
  uint64_t descsz = whole_header ? target->header_get_u32(contents + 4) : 0;
  uint64_t type = whole_header ? target->header_get_u32(contents + 8) : 0;
  if (!whole_header || descsz == 0 || type != NT_GNU_BUILD_ID || namesz != 4 ||
      memcmp(contents + 12, "GNU", 4) != 0 || descsz > 0x7ffffffe ||
      descsz > size - kDescriptorOffset) {
    free(contents);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  auto *record = static_cast<tov_build_id_record *>(
      tov_pool_alloc(file, sizeof(tov_build_id_record) + descsz));
  if (!record) {
    free(contents);
    return nullptr;
  }
  record->size = descsz;
  memcpy(record->data, contents + kDescriptorOffset, descsz);
  file->build_id = record;
  free(contents);
  return record;
}

// ---------------------------------------------------------------------------------------
// Checking candidates

bool _tov_check_debuglink_crc(const char *path, uint32_t expected_crc) {
  uint64_t size = 0;
  int fd = open_regular_candidate(path, &size);
  if (fd < 0) return false;
  uint32_t crc = 0;
  bool ok = crc_of_descriptor(fd, size, &crc);
  close(fd);
  return ok && crc == expected_crc;
}

char *_tov_get_altlink_name(tov *file) {
  tov_size_type length = 0;
  tov_byte *build_id = nullptr;
  char *contents = _tov_read_debugaltlink(file, &length, &build_id);
  free(build_id);
  return contents;
}

bool _tov_file_exists(const char *path) {
  int fd = open_regular_candidate(path, nullptr);
  if (fd < 0) return false;
  close(fd);
  return true;
}

char *_tov_build_id_debug_path(tov *file, tov_build_id_record **build_id) {
  if (!file || !build_id || !file->filename) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  tov_build_id_record *record = _tov_read_build_id(file);
  if (!record) return nullptr;
  *build_id = record;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = ".build-id/";
  path.reserve(2 * record->size + 18);
  for (tov_size_type i = 0; i < record->size; ++i) {
    if (i == 1) path += '/';
    path += kHex[record->data[i] >> 4];
    path += kHex[record->data[i] & 0xf];
  }
  if (record->size == 1) path += '/';
  path += ".debug";
  return malloc_copy(path);
}

tov *tov_open_debug_candidate(const char *path) {
  int fd = open_regular_candidate(path, nullptr);
  if (fd < 0) {
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return nullptr;
  }
  // Regular files never block; the stream reads as any other.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return tov_fdopenr(path, nullptr, fd);
}

bool _tov_check_build_id(const char *path, const tov_build_id_record *expected) {
  if (!expected) return false;
  tov *candidate = tov_open_debug_candidate(path);
  if (!candidate) return false;
  bool match = false;
  if (tov_recognize_format(candidate, TOV_FORMAT_OBJECT)) {
    const tov_build_id_record *id = _tov_read_build_id(candidate);
    match = id && id->size == expected->size && memcmp(id->data, expected->data, id->size) == 0;
  }
  tov_close(candidate);
  return match;
}

// ---------------------------------------------------------------------------------------
// The search

char *_tov_search_debug_file(tov *file, const char *debug_directory, bool include_dirs,
                             tov_debug_name_fn name_fn, tov_debug_check_fn check_fn, void *data) {
  if (!file) {
    _tov_assertion_failed(kSource, __LINE__);
    return nullptr;
  }
  if (!file->filename) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  char *name_copy = name_fn(file, data);
  if (!name_copy) return nullptr;
  std::string name = name_copy;
  free(name_copy);
  if (name.empty()) {
    tov_set_error(TOV_ERR_NO_DEBUG_SECTION);
    return nullptr;
  }

  std::string dir = include_dirs ? std::string(directory_part(file->filename)) : std::string();
  std::string canon;
  if (char *resolved = sup::resolved_path_copy(file->filename)) {
    canon = directory_part(resolved);
    free(resolved);
  }
  std::string top = debug_directory ? debug_directory : ".";
  const std::string &root = debug_root();
  const std::string root_dir = include_dirs ? canon : std::string("/");

  std::string last = top;
  if (top.size() > 1 && top.back() != '/' && !(include_dirs && !canon.empty() && canon[0] == '/'))
    last += '/';
  if (include_dirs) last += canon;
  last += name;

  const std::string candidates[] = {
      dir + name, dir + ".debug/" + name, root + root_dir + name, root + "/usr" + root_dir + name,
      last,
  };
  for (const std::string &path : candidates)
    if (check_fn(path.c_str(), data)) return malloc_copy(path);
  return nullptr;
}

char *tov_find_debuglink_file(tov *file, const char *debug_directory) {
  debuglink_data data{};
  return _tov_search_debug_file(file, debug_directory, true, debuglink_name, debuglink_check,
                                &data);
}

char *tov_find_debugaltlink_file(tov *file, const char *debug_directory) {
  return _tov_search_debug_file(file, debug_directory, true, altlink_name, altlink_check, nullptr);
}

char *tov_find_build_id_debug_file(tov *file, const char *debug_directory) {
  tov_build_id_record *record = nullptr;
  return _tov_search_debug_file(file, debug_directory, false, build_id_name, build_id_check,
                                &record);
}

// ---------------------------------------------------------------------------------------
// Output

asection *tov_add_debuglink_section(tov *file, const char *debug_file_name) {
  if (!file || !debug_file_name || tov_lookup_section(file, ".gnu_debuglink")) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  constexpr flagword kFlags = TOV_SF_FILE_DATA | TOV_SF_READ_ONLY | TOV_SF_DEBUG_INFO;
  asection *section = tov_create_section_with_flags(file, ".gnu_debuglink", kFlags);
  if (!section) return nullptr;
  size_t length = strlen(sup::path_base_name(debug_file_name));
  if (!tov_set_section_size(section, (length & ~size_t{3}) + 8)) return nullptr;
  section->align_log2 = 2;
  return section;
}

bool tov_set_debuglink_contents(tov *file, asection *section, const char *path) {
  if (!file || !section || !path) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  FILE *stream = _tov_fopen_cloexec(path, "r");
  if (!stream) {
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return false;
  }
  uint32_t crc = 0;
  bool read = crc_of_stream(stream, &crc);
  fclose(stream);
  if (!read) {
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return false;
  }
  // The name, its NUL and zeros to a multiple of 4, then the CRC in the data byte order
  // (unknown counts as big-endian).
  std::vector<unsigned char> contents;
  const bool big = file->target->data_endianness != TOV_ORDER_LITTLE_ENDIAN;
  bool written = tov_io::with_byte_writer(
      big,
      [&](auto &w) {
        w.put_cstr(sup::path_base_name(path));
        w.pad_to(4);
        w.put32(crc);
        return w.ok();
      },
      contents);
  if (!written) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return false;
  }
  return tov_set_section_contents(file, section, contents.data(), 0, contents.size());
}
