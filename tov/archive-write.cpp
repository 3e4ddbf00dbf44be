// ar archives on the writing side. Closing an archive opened for writing writes, in this
// order: the magic, the symbol map, the long-name table, then every member's 60-byte
// header followed (normal archives only) by its data, each member starting at an even
// offset. A member that was not read from an archive gets its header from the file
// system; its name goes into the header's name field when it fits, else into the table.

#include "tov/archive-write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/strings.h"
#include "tov/tov.h"
#include "tov/writer.h"

namespace {

constexpr size_t kNameWidth = 16;
constexpr size_t kDateOffset = 16, kDateWidth = 12;
constexpr size_t kUserOffset = 28, kUserWidth = 6;
constexpr size_t kGroupOffset = 34, kGroupWidth = 6;
constexpr size_t kModeOffset = 40, kModeWidth = 8;
constexpr size_t kSizeOffset = 48, kSizeWidth = 10;
constexpr size_t kTerminatorOffset = 58;

// Wide enough for any 64-bit number in decimal or octal, with a sign.
constexpr size_t kNumberBuffer = 24;

constexpr tov_size_type round_even(tov_size_type v) { return v + (v & 1); }

tov_member_header *header_of(tov *member) {
  return static_cast<tov_member_header *>(member->member_data);
}

// The raw header bytes of a member's record; the record is the member's own copy.
char *raw_of(tov *member) { return const_cast<char *>(header_of(member)->raw); }

bool opened_for_writing(const tov *file) {
  return file->access_mode == TOV_ACCESS_WRITE || file->access_mode == TOV_ACCESS_READ_WRITE;
}

// Writes `text` into a field of `width` bytes: blank-padded, cut when longer.
void put_text_field(char *field, size_t width, std::string_view text) {
  tov_io::ByteWriter<false> w(field, width);
  w.put_bytes(text.substr(0, width));
  w.put_fill(' ', width - w.position());
}

// The name a member is stored under: its file name, or the part after the last '/'
// unless the archive keeps paths.
const char *normalized_name(const tov *archive, const char *path) {
  if (archive->flags & TOV_FILE_ARCHIVE_KEEP_PATHS) return path;
  return sup::path_base_name(path);
}

// Stores `name` at the start of the name field with `pad` after it when `pad_wanted`.
void put_name(char *field, std::string_view name, char pad, bool pad_wanted) {
  tov_io::ByteWriter<false> w(field, kNameWidth);
  w.put_bytes(name.substr(0, kNameWidth));
  if (pad_wanted && w.position() < kNameWidth) w.put8(static_cast<unsigned char>(pad));
}

bool write_all(tov *file, const void *data, tov_size_type size) {
  return size == 0 || tov_write(data, size, file) == size;
}

// A header for a member that has none: from its file's stat, or, for an in-memory
// file, from the current time and user. Then the archive target's storer names it.
bool make_member_header(tov *archive, tov *member) {
  const size_t room = sizeof(tov_member_header) + TOV_MEMBER_HEADER_SIZE;
  auto *header = static_cast<tov_member_header *>(tov_zmalloc(room));
  if (!header) return false;
  char *raw = reinterpret_cast<char *>(header + 1);
  memset(raw, ' ', TOV_MEMBER_HEADER_SIZE);

  int64_t date;
  long user, group;
  unsigned long mode;
  tov_size_type size;
  // Deterministic headers take no time, so none is looked up.
  const bool deterministic = archive->flags & TOV_FILE_DETERMINISTIC;
  if (member->flags & TOV_FILE_IN_MEMORY) {
    date = deterministic ? 0 : tov_output_timestamp(0);
    user = static_cast<long>(getuid());
    group = static_cast<long>(getgid());
    mode = 0644;
    auto *memory = static_cast<const tov_memory_buffer *>(member->stream);
    size = memory ? memory->size : 0;
  } else {
    // The file as it is open, when it is: the data copied later are read from that very
    // file, even when its name has been given to another one since; a file the cache
    // has closed is reopened by its name, and so is described by it.
    struct stat sb;
    const bool open = member->stream && member->io_ops == &_tov_cache_file_ops;
    if (!member->filename || (open ? tov_stat(member, &sb) : stat(member->filename, &sb)) != 0) {
      tov_set_input_error(member, TOV_ERR_SYSTEM_CALL);
      free(header);
      return false;
    }
    date = deterministic ? 0 : tov_output_timestamp(sb.st_mtime);
    user = static_cast<long>(sb.st_uid);
    group = static_cast<long>(sb.st_gid);
    mode = sb.st_mode;
    size = static_cast<tov_size_type>(sb.st_size);
  }
  if (deterministic) {
    date = 0;
    user = group = 0;
    mode = 0644;
  }
  _tov_ar_fill_field(raw + kDateOffset, kDateWidth, "%-12ld", static_cast<long>(date));
  _tov_ar_fill_field(raw + kUserOffset, kUserWidth, "%ld", user);
  _tov_ar_fill_field(raw + kGroupOffset, kGroupWidth, "%ld", group);
  _tov_ar_fill_field(raw + kModeOffset, kModeWidth, "%-8lo", static_cast<long>(mode));
  if (!_tov_ar_fill_size_field(raw + kSizeOffset, kSizeWidth, size)) {
    tov_set_input_error(member, TOV_ERR_TOO_BIG);
    free(header);
    return false;
  }
  raw[kTerminatorOffset] = '`';
  raw[kTerminatorOffset + 1] = '\n';
  header->raw = raw;
  header->size = size;
  member->member_data = header;
  archive->target->store_member_name(archive, member->filename, raw);
  return true;
}

// Copies a member's data into the archive in blocks of at most the copy buffer's size.
bool copy_member_data(tov *archive, tov *member, tov_size_type size, std::span<tov_byte> buffer) {
  if (tov_seek(member, 0, SEEK_SET) != 0) {
    tov_error_type code = tov_get_error();
    tov_set_input_error(
        member, code == TOV_ERR_NONE || code > TOV_ERR_CANNOT_HANDLE ? TOV_ERR_SYSTEM_CALL : code);
    return false;
  }
  while (size > 0) {
    tov_size_type block = size < buffer.size() ? size : buffer.size();
    errno = 0;
    if (tov_read(buffer.data(), block, member) != block) {
      // A member that shrank since its header was made reads short without errno.
      tov_set_input_error(member, errno ? TOV_ERR_SYSTEM_CALL : TOV_ERR_TRUNCATED);
      return false;
    }
    if (tov_write(buffer.data(), block, archive) != block) {
      tov_set_input_error(member, TOV_ERR_SYSTEM_CALL);
      return false;
    }
    size -= block;
  }
  return true;
}

// A member read from an archive with a BSD 4.4 name keeps that archive's header, whose
// size field counts the name bytes that followed it there. Here the name is stored anew,
// so the size field and the name field are made for the data alone.
bool reset_bsd44_name(tov *archive, tov *member) {
  tov_member_header *header = header_of(member);
  if (header->extra_size == 0) return true;
  char *raw = raw_of(member);
  if (!_tov_ar_fill_size_field(raw + kSizeOffset, kSizeWidth, header->size)) {
    tov_set_input_error(member, TOV_ERR_TOO_BIG);
    return false;
  }
  // A thin archive names the member by the header offset inside its archive, which the
  // name bytes follow; the name field goes to the table anyway.
  if (archive->thin_archive) return true;
  header->extra_size = 0;
  put_text_field(raw, kNameWidth, "");
  archive->target->store_member_name(archive, member->filename, raw);
  return true;
}

// Writes data kept by the map pass, in blocks of at most one copy block.
bool write_kept_data(tov *archive, tov *member, std::span<const tov_byte> bytes) {
  for (size_t done = 0; done < bytes.size();) {
    size_t block = bytes.size() - done;
    if (block > TOV_ARCHIVE_COPY_BLOCK) block = TOV_ARCHIVE_COPY_BLOCK;
    if (tov_write(bytes.data() + done, block, archive) != block) {
      tov_set_input_error(member, TOV_ERR_SYSTEM_CALL);
      return false;
    }
    done += block;
  }
  return true;
}

// The bytes of the archive's members gathered for one write. A failed write is an error
// of the member that was being added when it came (the last member for the final write),
// as a failed write of its own data would have been.
constexpr tov_size_type kBatchSize = 256 * 1024;

class output_batch {
 public:
  explicit output_batch(tov *archive) : archive_(archive) {}

  // Adds bytes, first writing out what the batch holds when they do not fit; bytes larger
  // than a batch are written at once.
  bool put(tov *member, const void *data, size_t size) {
    if (bytes_.size() + size > kBatchSize && !flush(member)) return false;
    if (size > kBatchSize)
      return write_kept_data(archive_, member, {static_cast<const tov_byte *>(data), size});
    if (!reserve()) return false;
    const auto *p = static_cast<const tov_byte *>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return true;
  }

  // Adds a member's data, read straight into the batch (`size` is at most a batch).
  bool read_from(tov *member, tov_size_type size) {
    if (bytes_.size() + size > kBatchSize && !flush(member)) return false;
    if (!reserve()) return false;
    const size_t old = bytes_.size();
    bytes_.resize(old + size);
    if (tov_seek(member, 0, SEEK_SET) != 0) {
      tov_error_type code = tov_get_error();
      tov_set_input_error(member, code == TOV_ERR_NONE || code > TOV_ERR_CANNOT_HANDLE
                                      ? TOV_ERR_SYSTEM_CALL
                                      : code);
      return false;
    }
    errno = 0;
    if (size != 0 && tov_read(bytes_.data() + old, size, member) != size) {
      // A member that shrank since its header was made reads short without errno.
      tov_set_input_error(member, errno ? TOV_ERR_SYSTEM_CALL : TOV_ERR_TRUNCATED);
      return false;
    }
    return true;
  }

  bool flush(tov *member) {
    if (bytes_.empty()) return true;
    bool ok = tov_write(bytes_.data(), bytes_.size(), archive_) == bytes_.size();
    bytes_.clear();
    if (!ok && member) tov_set_input_error(member, TOV_ERR_SYSTEM_CALL);
    return ok;
  }

 private:
  bool reserve() {
    if (bytes_.capacity() >= kBatchSize) return true;
    try {
      bytes_.reserve(kBatchSize);
    } catch (const std::bad_alloc &) {
      tov_set_error(TOV_ERR_NO_MEMORY);
      return false;
    }
    return true;
  }

  tov *archive_;
  std::vector<tov_byte> bytes_;
};

// Whether a path names a file from the root.
bool is_absolute(const char *path) { return path && path[0] == '/'; }

// The path a thin archive's table holds for a member: the member's own file, or the
// archive it was read from when that archive holds its data.
const char *thin_member_path(tov *member) {
  tov *container = member->container_archive;
  if (container && !container->thin_archive) return container->filename;
  return member->filename;
}

}  // namespace

namespace {

// The member data the map pass kept while an archive is being written, by member.
struct kept_bytes {
  std::unique_ptr<tov_byte[]> bytes;
  size_t size;
};
struct kept_member_data {
  std::unordered_map<const tov *, kept_bytes> data;
  tov_size_type room = TOV_ARCHIVE_KEEP_BUDGET;
};
thread_local kept_member_data *kept_data = nullptr;

// Keeps the member's data when they fit the room left; a failure only means they are
// read again when the member is copied.
void keep_member_data(tov *member) {
  auto *header = static_cast<const tov_member_header *>(member->member_data);
  if (!kept_data || !header || header->size > kept_data->room) return;
  const size_t size = static_cast<size_t>(header->size);
  // Not cleared first: every byte is read over.
  std::unique_ptr<tov_byte[]> bytes(new (std::nothrow) tov_byte[size ? size : 1]);
  if (!bytes || tov_seek(member, 0, SEEK_SET) != 0 ||
      (size && tov_read(bytes.get(), size, member) != size))
    return;
  try {
    kept_data->data.emplace(member, kept_bytes{std::move(bytes), size});
    kept_data->room -= size;
  } catch (const std::bad_alloc &) {
  }
}

}  // namespace

void _tov_release_member_stream(tov *member, bool keep_data) {
  if (member->container_archive || !member->cache_may_close || !member->stream ||
      member->io_ops != &_tov_cache_file_ops ||
      tov_cache_open_count() + 1 < _tov_cache_open_limit())
    return;
  tov_saved_error saved = _tov_save_error();
  if (keep_data) keep_member_data(member);
  tov_cache_close_stream(member);
  _tov_restore_error(&saved);
}

// ---------------------------------------------------------------------------------------
// Header fields

namespace {

// printf of one long with a format of the form "%[-][width]l(d|o|u)", the forms header
// fields are written with, without the cost of the general formatter (it runs several
// times for every member); -1 for any other format, which is left to snprintf.
int format_long(char *out, size_t room, const char *format, long value) {
  const char *p = format;
  if (*p++ != '%') return -1;
  const bool left = *p == '-';
  if (left) ++p;
  size_t width = 0;
  while (*p >= '0' && *p <= '9') {
    width = width * 10 + static_cast<size_t>(*p++ - '0');
    if (width > room) return -1;
  }
  if (*p++ != 'l') return -1;
  const char conversion = *p++;
  if (*p != '\0') return -1;
  char digits[kNumberBuffer];
  std::to_chars_result r;
  if (conversion == 'd')
    r = std::to_chars(digits, digits + sizeof digits, value);
  else if (conversion == 'u' || conversion == 'o')
    r = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long>(value),
                      conversion == 'o' ? 8 : 10);
  else
    return -1;
  if (r.ec != std::errc()) return -1;
  const size_t length = static_cast<size_t>(r.ptr - digits);
  const size_t total = length < width ? width : length;
  if (total + 1 > room) return -1;
  tov_io::ByteWriter<false> w(out, room);
  if (!left) w.put_fill(' ', total - length);
  w.put_bytes(std::string_view(digits, length));
  if (left) w.put_fill(' ', total - length);
  w.put8(0);
  return w.ok() ? static_cast<int>(total) : -1;
}

// The decimal digits of `value`, with a sign when it is negative.
template <class T>
std::string_view decimal(char (&buffer)[kNumberBuffer], T value) {
  std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string_view(buffer, static_cast<size_t>(r.ptr - buffer));
}

}  // namespace

void _tov_ar_fill_field(char *field, size_t width, const char *format, long value) {
  char text[kNumberBuffer];
  int n = format_long(text, sizeof text, format, value);
  if (n < 0) n = snprintf(text, sizeof text, format, value);
  // A number that does not fit its field is written as 0: cut digits would be another,
  // wrong number.
  if (n < 0 || static_cast<size_t>(n) > width) {
    put_text_field(field, width, "0");
    return;
  }
  put_text_field(field, width, std::string_view(text, static_cast<size_t>(n)));
}

bool _tov_ar_fill_size_field(char *field, size_t width, tov_size_type size) {
  // "%-10lu": the digits, blank-padded; the pad blanks do not count, only the digits must
  // fit.
  char text[kNumberBuffer];
  std::string_view digits = decimal(text, size);
  if (digits.size() > width) {
    tov_set_error(TOV_ERR_TOO_BIG);
    return false;
  }
  put_text_field(field, width, digits);
  return true;
}

// ---------------------------------------------------------------------------------------
// Member names in headers

void tov_dont_truncate_arname(tov *archive, const char *path, char *name_field) {
  if (archive->flags & TOV_FILE_TRADITIONAL_FORMAT) {
    _tov_store_bsd_member_name(archive, path, name_field);
    return;
  }
  if (!path)
    _tov_abort_internal_error("archive.c", 2046,
                              "void tov_dont_truncate_arname(tov *, const char *, char *)");
  std::string_view name = normalized_name(archive, path);
  const size_t max = archive->target->member_name_max_length;
  // Longer names are left for the long-name table.
  if (name.size() > max) return;
  put_name(name_field, name, archive->target->member_name_pad_char,
           name.size() < max || name.size() < kNameWidth);
}

void _tov_store_bsd_member_name(tov *archive, const char *path, char *name_field) {
  std::string_view name = sup::path_base_name(path ? path : "");
  const size_t max = archive->target->member_name_max_length;
  if (name.size() > max) name = name.substr(0, max);
  put_name(name_field, name, archive->target->member_name_pad_char, name.size() < max);
}

void _tov_store_member_name_keep_dot_o(tov *archive, const char *path, char *name_field) {
  std::string name = sup::path_base_name(path ? path : "");
  const size_t max = archive->target->member_name_max_length;
  if (name.size() > max) {
    bool dot_o = name.size() >= 2 && name.compare(name.size() - 2, 2, ".o") == 0;
    name.resize(max);
    if (dot_o && max >= 2) name.replace(max - 2, 2, ".o");
  }
  put_name(name_field, name, archive->target->member_name_pad_char, name.size() < kNameWidth);
}

void _tov_store_member_name_noop(tov *, const char *, char *) {}

// ---------------------------------------------------------------------------------------
// The long-name table

bool _tov_build_long_names_table(tov *archive, bool slash, char **table, tov_size_type *size) {
  *table = nullptr;
  *size = 0;
  if (!archive->first_member) return true;
  const size_t max = archive->target->member_name_max_length;
  const bool thin = archive->thin_archive;
  const bool traditional = archive->flags & TOV_FILE_TRADITIONAL_FORMAT;
  const char *archive_name = archive->filename ? archive->filename : "";

  // First pass: the name each member is listed under, and the table's size. Equal names
  // share one entry, found through the hash: each listed name knows the first member
  // listed under it, whose entry it uses.
  struct listed {
    tov *member;
    std::string_view name;  // into the member's file name, or into `paths`
    size_t first;           // the index in `entries` of the first member of this name
    tov_size_type offset;   // of the entry in the table, once written
  };
  std::vector<listed> entries;
  std::deque<std::string> paths;  // thin archives' relative paths; a deque never moves them
  std::unordered_map<std::string_view, size_t> first_of;
  tov_size_type total = 0;
  auto list = [&](tov *m, std::string_view name) {
    auto [found, added] = first_of.emplace(name, entries.size());
    if (added) total += name.size() + 1 + (slash ? 1 : 0);
    entries.push_back({m, name, found->second, 0});
  };
  for (tov *m = archive->first_member; m; m = m->next_member) {
    if (thin) {
      const char *path = thin_member_path(m);
      if (!path) path = "";
      // The reader joins a relative path to the archive's directory.
      if (!is_absolute(path)) {
        const char *relative = _tov_relative_member_path(path, archive_name);
        if (!relative) return false;
        path = paths.emplace_back(relative).c_str();
      }
      list(m, path);
      continue;
    }
    std::string_view name = normalized_name(archive, m->filename ? m->filename : "");
    if (traditional && name.size() > max) name = name.substr(0, max);
    if (name.size() > max) {
      list(m, name);
      continue;
    }
    // A name that fits stays in the field, ended by the member target's pad character.
    char *field = raw_of(m);
    const char pad =
        m->target ? m->target->member_name_pad_char : archive->target->member_name_pad_char;
    bool holds = memcmp(field, name.data(), name.size()) == 0 &&
                 (name.size() >= kNameWidth || field[name.size()] == pad);
    if (!holds) put_name(field, name, pad, name.size() < kNameWidth);
  }
  if (total == 0) return true;

  auto *text = static_cast<char *>(tov_pool_alloc(archive, total));
  if (!text) return false;
  tov_io::ByteWriter<false> w(text, total);
  for (size_t i = 0; i < entries.size(); ++i) {
    listed &e = entries[i];
    if (e.first == i) {
      e.offset = w.position();
      w.put_bytes(e.name);
      if (slash) w.put8('/');
      w.put8('\n');
    } else {
      e.offset = entries[e.first].offset;
    }
    char *field = raw_of(e.member);
    const char pad = e.member->target ? e.member->target->member_name_pad_char
                                      : archive->target->member_name_pad_char;
    char number[2 * kNumberBuffer];
    tov_io::ByteWriter<false> n(number, sizeof number);
    char digits[kNumberBuffer];
    n.put_bytes(decimal(digits, e.offset));
    if (thin && e.member->member_offset != 0) {
      // A member of a nested archive: the table names that archive, the number after
      // ':' is the member's header offset inside it.
      n.put8(':');
      n.put_bytes(decimal(digits, static_cast<int64_t>(e.member->member_offset) -
                                      static_cast<int64_t>(TOV_MEMBER_HEADER_SIZE) -
                                      static_cast<int64_t>(header_of(e.member)->extra_size)));
    }
    // Cut digits would point elsewhere in the table.
    if (!n.ok() || n.position() > max - 1) {
      tov_set_error(TOV_ERR_TOO_BIG);
      return false;
    }
    field[0] = pad;
    put_text_field(field + 1, max - 1, std::string_view(number, n.position()));
  }
  if (!w.ok() || w.position() != total) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return false;
  }
  *table = text;
  *size = total;
  return true;
}

bool _tov_build_slash_long_names(tov *archive, char **table, tov_size_type *size,
                                 const char **member_name) {
  if (!_tov_build_long_names_table(archive, true, table, size)) return false;
  *member_name = "//";
  return true;
}

bool _tov_build_arfilenames_long_names(tov *archive, char **table, tov_size_type *size,
                                       const char **member_name) {
  if (!_tov_build_long_names_table(archive, false, table, size)) return false;
  *member_name = "ARFILENAMES/";
  return true;
}

bool _tov_build_bsd44_names(tov *archive, char **table, tov_size_type *size,
                            const char **member_name) {
  *table = nullptr;
  *size = 0;
  *member_name = nullptr;
  const size_t max = archive->target->member_name_max_length;
  for (tov *m = archive->first_member; m; m = m->next_member) {
    std::string_view name = normalized_name(archive, m->filename ? m->filename : "");
    if (name.size() <= max && name.find(' ') == std::string_view::npos) continue;
    tov_size_type padded = (name.size() + 3) & ~tov_size_type{3};
    if (padded > UINT32_MAX) {
      tov_set_error(TOV_ERR_TOO_BIG);
      return false;
    }
    header_of(m)->extra_size = static_cast<uint32_t>(padded);
    char text[kNumberBuffer];
    int n = snprintf(text, sizeof text, "#1/%lu", static_cast<unsigned long>(padded));
    put_text_field(raw_of(m), max, std::string_view(text, static_cast<size_t>(n)));
  }
  return true;
}

bool _tov_build_no_long_names(tov *, char **table, tov_size_type *size, const char **) {
  *table = nullptr;
  *size = 0;
  return true;
}

// ---------------------------------------------------------------------------------------
// Relative member paths

namespace {

// Joins a relative path to the current directory and removes "." and ".." components,
// so that what is left names the same file from the root.
std::string absolute_lexical(const char *path) {
  std::string joined;
  if (!is_absolute(path)) {
    const char *cwd = sup::cached_working_dir();
    joined = cwd ? cwd : "";
    joined += '/';
  }
  joined += path;
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// The canonical form of a path; when it cannot be resolved (a file not yet created), the
// resolved directory with the last component, else the lexical absolute form.
std::string resolved_for_relative(const char *path) {
  if (char *r = realpath(path, nullptr)) {
    std::string s = r;
    free(r);
    return s;
  }
  std::string whole = absolute_lexical(path);
  size_t slash = whole.rfind('/');
  std::string dir = slash == 0 ? "/" : whole.substr(0, slash);
  if (char *r = realpath(dir.c_str(), nullptr)) {
    std::string s = r;
    free(r);
    if (s != "/") s += '/';
    return s + whole.substr(slash + 1);
  }
  return whole;
}

}  // namespace

const char *_tov_relative_member_path(const char *member_path, const char *archive_path) {
  static char *buffer = nullptr;
  static size_t capacity = 0;

  // Both paths from the root, with no "." or ".." left: every directory that remains in
  // the archive's path is then one "../" for the reader, which starts from the archive's
  // directory.
  std::string member = resolved_for_relative(member_path);
  std::string archive = resolved_for_relative(archive_path);
  std::string_view m = member, a = archive;
  for (;;) {
    size_t ms = m.find('/'), as = a.find('/');
    if (ms == std::string_view::npos || as == std::string_view::npos) break;
    if (ms != as || sup::path_name_ncompare(m.data(), a.data(), ms) != 0) break;
    m.remove_prefix(ms + 1);
    a.remove_prefix(as + 1);
  }
  std::string result;
  for (char c : a)
    if (c == '/') result += "../";
  result += m;

  if (result.size() + 1 > capacity) {
    free(buffer);
    capacity = result.size() + 1;
    buffer = static_cast<char *>(tov_malloc(capacity));
    if (!buffer) {
      capacity = 0;
      return nullptr;
    }
  }
  memcpy(buffer, result.c_str(), result.size() + 1);
  return buffer;
}

// ---------------------------------------------------------------------------------------
// Member headers

bool _tov_write_member_header(tov *archive, tov *member) {
  return write_all(archive, header_of(member)->raw, TOV_MEMBER_HEADER_SIZE);
}

bool _tov_write_bsd44_member_header(tov *archive, tov *member) {
  tov_member_header *header = header_of(member);
  if (memcmp(header->raw, "#1/", 3) != 0) return _tov_write_member_header(archive, member);
  const char *path = member->filename ? member->filename : "";
  std::string_view name =
      (member->flags & TOV_FILE_ARCHIVE_KEEP_PATHS) ? path : sup::path_base_name(path);
  tov_size_type padded = (name.size() + 3) & ~tov_size_type{3};
  if (padded != header->extra_size) _tov_assertion_failed("archive.c", 1814);
  char raw[TOV_MEMBER_HEADER_SIZE];
  memcpy(raw, header->raw, sizeof raw);
  if (!_tov_ar_fill_size_field(raw + kSizeOffset, kSizeWidth, header->size + padded)) return false;
  std::vector<unsigned char> out;
  tov_io::ByteWriter<false> w(out);
  w.put_bytes(raw, sizeof raw);
  w.put_bytes(name);
  w.put_zeros(padded - name.size());
  if (!w.ok()) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return false;
  }
  return write_all(archive, w.data(), w.size());
}

bool _tov_no_member_header_write(tov *, tov *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

// ---------------------------------------------------------------------------------------
// Writing the archive

bool tov_set_first_member(tov *archive, tov *first) {
  archive->first_member = first;
  return true;
}

bool _tov_archive_write_file(tov *archive) {
  kept_member_data kept;
  struct keep_scope {
    kept_member_data *previous;
    explicit keep_scope(kept_member_data *k) : previous(kept_data) { kept_data = k; }
    ~keep_scope() { kept_data = previous; }
  } scope(&kept);
  bool has_objects = false;
  for (tov *m = archive->first_member; m; m = m->next_member) {
    if (opened_for_writing(m)) {
      tov_set_input_error(m, TOV_ERR_INVALID_OPERATION);
      return false;
    }
    if (!m->member_data && !make_member_header(archive, m)) return false;
    if (!reset_bsd44_name(archive, m)) return false;
    if (archive->has_symbol_map && !has_objects) {
      // A member that is no object is no error: the error state stays as it was.
      tov_saved_error saved = _tov_save_error();
      has_objects = tov_recognize_format(m, TOV_FORMAT_OBJECT);
      _tov_restore_error(&saved);
    }
  }

  char *table = nullptr;
  tov_size_type table_size = 0;
  const char *table_name = nullptr;
  if (!archive->target->build_long_names(archive, &table, &table_size, &table_name)) return false;
  if (tov_seek(archive, 0, SEEK_SET) != 0) return false;
  const char *magic = archive->thin_archive ? TOV_THIN_ARCHIVE_MAGIC : TOV_ARCHIVE_MAGIC;
  if (!write_all(archive, magic, TOV_ARCHIVE_MAGIC_SIZE)) return false;

  bool map_written = false;
  if (archive->has_symbol_map && has_objects) {
    if (table_size > UINT32_MAX - TOV_MEMBER_HEADER_SIZE - 1) {
      tov_set_error(TOV_ERR_TOO_BIG);
      return false;
    }
    if (!_tov_compute_archive_map(archive, static_cast<unsigned>(table_size))) return false;
    map_written = true;
  }

  if (table_size > 0) {
    char raw[TOV_MEMBER_HEADER_SIZE];
    memset(raw, ' ', sizeof raw);
    put_text_field(raw, kNameWidth, table_name ? table_name : "//");
    if (!_tov_ar_fill_size_field(raw + kSizeOffset, kSizeWidth, round_even(table_size)))
      return false;
    raw[kTerminatorOffset] = '`';
    raw[kTerminatorOffset + 1] = '\n';
    if (!write_all(archive, raw, sizeof raw) || !write_all(archive, table, table_size) ||
        ((table_size & 1) && !write_all(archive, "\n", 1)))
      return false;
  }

  // Headers and the data of small members go out in batches: one write for many members
  // instead of a few for each. A member larger than a batch is copied as it is, in blocks
  // of the copy buffer, as large as the largest such member and at most one copy block.
  const bool plain_headers = archive->target->write_member_header == _tov_write_member_header;
  output_batch batch(archive);
  tov_size_type largest = 0;
  if (!archive->thin_archive)
    for (tov *m = archive->first_member; m; m = m->next_member)
      if (header_of(m)->size > kBatchSize && header_of(m)->size > largest)
        largest = header_of(m)->size;
  const tov_size_type block = largest < TOV_ARCHIVE_COPY_BLOCK ? largest : TOV_ARCHIVE_COPY_BLOCK;
  std::unique_ptr<tov_byte, decltype(&free)> buffer(nullptr, free);
  if (block > 0) {
    buffer.reset(static_cast<tov_byte *>(tov_malloc(block)));
    if (!buffer) return false;
  }
  tov *last = nullptr;
  for (tov *m = archive->first_member; m; m = m->next_member) {
    last = m;
    tov_size_type size = header_of(m)->size;
    bool ok = plain_headers ? batch.put(m, header_of(m)->raw, TOV_MEMBER_HEADER_SIZE)
                            : batch.flush(m) && archive->target->write_member_header(archive, m);
    if (ok && !archive->thin_archive) {
      auto found = kept.data.find(m);
      if (found != kept.data.end()) {
        ok = batch.put(m, found->second.bytes.get(), found->second.size);
        kept.data.erase(found);
      } else if (size <= kBatchSize) {
        ok = batch.read_from(m, size);
      } else {
        ok = batch.flush(m) &&
             copy_member_data(archive, m, size, std::span<tov_byte>(buffer.get(), block));
      }
      if (ok && (size & 1)) ok = batch.put(m, "\n", 1);
    }
    if (!ok) return false;
    _tov_release_member_stream(m, false);
  }
  if (!batch.flush(last)) return false;

  if (map_written) {
    for (int tries = 0; tries < 5; ++tries) {
      if (archive->target->refresh_map_timestamp(archive)) break;
      _tov_report_message("warning: writing archive was slow: rewriting timestamp");
    }
  }
  return true;
}
