// ar archives on the reading side. An archive is recognised by its magic, then its
// special members are read (the symbol map, then the long-name table); ordinary members
// are opened on demand as file objects of their own, cached by header offset and closed
// with the archive. Thin archives name their members' files instead of holding them, and
// may point into other archives that they name.
//
// Format detection offers a file to every candidate vector in turn, and every ELF vector
// reads archives the same way, so the special members are parsed once per file and the
// result kept beside the file until it is closed: later candidates, and a candidate of the
// other byte order for the BSD map, reuse it.

#include "tov/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "support/hashtab.h"
#include "support/strings.h"
#include "tov/cursor.h"
#include "tov/early-refusal.h"
#include "tov/tov.h"

namespace {

constexpr file_ptr round_even(file_ptr v) { return v + (v & 1); }

// The deepest chain of thin archives pointing into one another that is followed.
constexpr int kMaxNestedArchiveDepth = 32;

tov_archive_data *archive_data(tov *file) {
  return static_cast<tov_archive_data *>(file->format_data);
}

bool read_exact(tov *file, void *buffer, tov_size_type count, bool *failed = nullptr) {
  tov_size_type got = tov_read(buffer, count, file);
  if (failed) *failed = got == static_cast<tov_size_type>(-1);
  return got == count;
}

// After a short read: the code, unless the read itself failed in a system call.
void set_short_read_error(bool read_failed, tov_error_type code) {
  if (!(read_failed && tov_get_error() == TOV_ERR_SYSTEM_CALL)) tov_set_error(code);
}

// ---------------------------------------------------------------------------------------
// The special members parsed once per file: every symbol map read, by the byte order of
// the reader that read it (BSD maps only; the other forms read alike for every target),
// and every long-name table, by its header offset. The blocks are malloc'd and live until
// the file is closed, so that an archive data record of any attempt may point into them.

struct parsed_map {
  bool order_free = false;
  tov_byte_order order = TOV_ORDER_UNKNOWN;
  file_ptr start = 0;  // header offset of the map member
  bool has_map = false;
  tov_archive_map_entry *map = nullptr;
  tov_size_type map_count = 0;
  file_ptr after = 0;  // the first member offset after the map
  std::vector<void *> blocks;
};

struct parsed_names {
  file_ptr start = 0;
  char *names = nullptr;
  tov_size_type size = 0;
  file_ptr after = 0;
};

struct archive_specials {
  tov *file;
  uint32_t id;
  std::vector<parsed_map> maps;
  std::vector<parsed_names> names;
};

// Never destroyed: a program that exits with archives open (a tool's fatal path) still
// reaches the records of those archives.
std::vector<archive_specials *> &specials_list() {
  static auto *list = new std::vector<archive_specials *>;
  return *list;
}

archive_specials *find_specials(tov *file, bool create) {
  for (archive_specials *s : specials_list())
    if (s->file == file && s->id == file->id) return s;
  if (!create) return nullptr;
  auto *s = new (std::nothrow) archive_specials{file, file->id, {}, {}};
  if (!s) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return nullptr;
  }
  specials_list().push_back(s);
  return s;
}

void free_map_blocks(parsed_map &m) {
  for (void *b : m.blocks) free(b);
  m.blocks.clear();
  m.map = nullptr;
  m.map_count = 0;
}

void release_specials(tov *file) {
  auto &list = specials_list();
  for (size_t i = 0; i < list.size(); ++i) {
    archive_specials *s = list[i];
    if (s->file != file || s->id != file->id) continue;
    for (parsed_map &m : s->maps) free_map_blocks(m);
    for (parsed_names &n : s->names) free(n.names);
    delete s;
    list[i] = list.back();
    list.pop_back();
    return;
  }
}

void *map_alloc(parsed_map &m, tov_size_type size) {
  void *p = tov_malloc(size);
  if (p) m.blocks.push_back(p);
  return p;
}

void install_map(tov *archive, const parsed_map &m) {
  tov_archive_data *data = archive_data(archive);
  data->map = m.map;
  data->map_count = m.map_count;
  data->first_member_offset = m.after;
  archive->has_symbol_map = m.has_map;
}

// Keeps a map that was read; false when the record cannot be grown.
bool keep_map(tov *archive, parsed_map &&m) {
  archive_specials *s = find_specials(archive, true);
  if (!s) {
    free_map_blocks(m);
    return false;
  }
  s->maps.push_back(std::move(m));
  install_map(archive, s->maps.back());
  return true;
}

tov_byte_order header_order(tov *file) { return file->target->header_endianness; }

// ---------------------------------------------------------------------------------------
// Header fields

// The size field, read the way "%lu" reads: blanks skipped, an optional sign, the digits.
bool parse_size_field(const char *field, size_t width, tov_size_type *value) {
  size_t i = 0;
  while (i < width && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < width && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  size_t first_digit = i;
  tov_size_type v = 0;
  for (; i < width; ++i) {
    const unsigned digit = static_cast<unsigned char>(field[i]) - unsigned{'0'};
    if (digit > 9) break;
    v = v * 10 + digit;
  }
  if (i == first_digit) return false;
  *value = negative ? static_cast<tov_size_type>(0) - v : v;
  return true;
}

// A header field as a NUL-terminated string, so that no number runs into its neighbour.
struct field_text {
  char text[17];
  field_text(const char *raw, size_t offset, size_t width) {
    memcpy(text, raw + offset, width);
    text[width] = '\0';
  }
};

bool is_digit(char c);

// A decimal number of a name field: false on overflow or a negative value.
bool parse_index(const char *text, long *value, char **end) {
  // Plain digits, the form of every long-name reference, need no strtol: up to 18 of
  // them cannot overflow.
  const char *p = text;
  long v = 0;
  for (const char *stop = text + 18; p < stop; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) break;
    v = v * 10 + digit;
  }
  if (p != text && !is_digit(*p)) {
    errno = 0;
    *end = const_cast<char *>(p);
    *value = v;
    return true;
  }
  errno = 0;
  v = strtol(text, end, 10);
  if (errno == ERANGE || v < 0) return false;
  *value = v;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Opens a file named by a thin archive with the archive's own way of choosing a target:
// the default when the archive's target was, else the archive's own vector.
tov *open_beside(tov *archive, const char *path) {
  if (archive->implicit_target) return tov_open_for_reading(path, nullptr);
  tov *file = tov_open_for_reading(path, "default");
  if (file) {
    file->target = archive->target;
    file->implicit_target = 0;
  }
  return file;
}

// Whether `path` names `archive` or one of the archives that lead to it: following it
// would go round in a circle.
bool names_an_enclosing_archive(tov *archive, const char *path) {
  struct stat target_sb;
  bool have_target = stat(path, &target_sb) == 0;
  int depth = 0;
  for (tov *a = archive; a; a = a->container_archive) {
    if (++depth > kMaxNestedArchiveDepth) return true;
    if (!a->filename) continue;
    if (sup::path_name_compare(a->filename, path) == 0) return true;
    struct stat sb;
    if (have_target && stat(a->filename, &sb) == 0 && sb.st_dev == target_sb.st_dev &&
        sb.st_ino == target_sb.st_ino)
      return true;
  }
  return false;
}

std::string path_beside(tov *archive, const char *name) {
  const char *archive_name = archive->filename ? archive->filename : "";
  const char *slash = strrchr(archive_name, '/');
  if (!slash) return name;
  std::string path(archive_name, static_cast<size_t>(slash - archive_name + 1));
  path += name;
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Recognition

bool _tov_archive_init_new_file(tov *file) {
  auto *data = static_cast<tov_archive_data *>(tov_pool_zalloc(file, sizeof(tov_archive_data)));
  if (!data) return false;
  data->first_member_offset = TOV_ARCHIVE_MAGIC_SIZE;
  file->format_data = data;
  return true;
}

namespace {

// Neither the plain nor the thin archive magic.
bool archive_magic_refused(const char *magic) {
  return memcmp(magic, TOV_THIN_ARCHIVE_MAGIC, TOV_ARCHIVE_MAGIC_SIZE) != 0 &&
         memcmp(magic, TOV_ARCHIVE_MAGIC, TOV_ARCHIVE_MAGIC_SIZE) != 0;
}

}  // namespace

tov_cleanup _tov_archive_recognize(tov *file) {
  // Format detection does not keep these two bits with the rest of an attempt's state: an
  // attempt that fails leaves them as they were, so that they stay those of the match kept.
  const unsigned entry_thin = file->thin_archive;
  const unsigned entry_map = file->has_symbol_map;
  auto refuse = [&] {
    file->thin_archive = entry_thin;
    file->has_symbol_map = entry_map;
    return nullptr;
  };
  char magic[TOV_ARCHIVE_MAGIC_SIZE];
  bool failed = false;
  if (!read_exact(file, magic, sizeof magic, &failed)) {
    set_short_read_error(failed, TOV_ERR_WRONG_FORMAT);
    return refuse();
  }
  if (archive_magic_refused(magic)) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return refuse();
  }
  file->thin_archive = memcmp(magic, TOV_THIN_ARCHIVE_MAGIC, sizeof magic) == 0;
  file->has_symbol_map = 0;

  if (!_tov_archive_init_new_file(file)) return refuse();
  void *data = file->format_data;
  if (!file->target->read_archive_map(file) || !file->target->read_long_names(file)) {
    if (tov_get_error() != TOV_ERR_SYSTEM_CALL) tov_set_error(TOV_ERR_WRONG_FORMAT);
    tov_pool_release(file, data);
    file->format_data = nullptr;
    return refuse();
  }

  if (file->implicit_target && file->has_symbol_map) {
    // Only the first member is looked at: an archive with a map whose members belong to
    // another target is a weaker match than one whose members are this target's own.
    unsigned saved = file->no_member_cache;
    file->no_member_cache = 1;
    tov *first = tov_next_member(file, nullptr);
    file->no_member_cache = saved;
    if (first) {
      first->implicit_target = 0;
      bool object = tov_recognize_format(first, TOV_FORMAT_OBJECT);
      bool other_target = object && first->target != file->target;
      tov_close(first);
      if (other_target) tov_set_error(TOV_ERR_WRONG_MEMBER_FORMAT);
    }
  }
  return _tov_nothing_to_undo;
}

const tov_early_refusal _tov_archive_refusal = {
    _tov_archive_recognize, TOV_ARCHIVE_MAGIC_SIZE,
    [](const tov_target *, std::span<const unsigned char> head) {
      return archive_magic_refused(reinterpret_cast<const char *>(head.data()));
    },
    true};

// ---------------------------------------------------------------------------------------
// Member headers

namespace {

// Header records of members with names of the name field's length are all of one size;
// those freed are kept for the next members (a few at most), since a walk over an archive
// makes and frees one for every member. The address sanitizer keeps none, so that it
// still sees every use of a freed record.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOV_NO_SPARE_MEMBER_HEADERS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TOV_NO_SPARE_MEMBER_HEADERS)
constexpr unsigned kSpareHeaderLimit = 0;
#else
constexpr unsigned kSpareHeaderLimit = 8;
#endif
constexpr uint32_t kHeaderBlockRoom = sizeof(tov_member_header) + TOV_MEMBER_HEADER_SIZE + 17;
thread_local tov_member_header *spare_headers = nullptr;  // linked through their first bytes
thread_local unsigned spare_header_count = 0;

// A record with room for `room` bytes after it, its block_room set; NULL when memory runs
// out.
tov_member_header *new_header_block(size_t room) {
  if (sizeof(tov_member_header) + room <= kHeaderBlockRoom) {
    if (tov_member_header *header = spare_headers) {
      spare_headers = *reinterpret_cast<tov_member_header **>(header + 1);
      --spare_header_count;
      header->block_room = kHeaderBlockRoom;
      return header;
    }
    auto *header = static_cast<tov_member_header *>(tov_malloc(kHeaderBlockRoom));
    if (header) header->block_room = kHeaderBlockRoom;
    return header;
  }
  auto *header = static_cast<tov_member_header *>(tov_malloc(sizeof(tov_member_header) + room));
  if (header) header->block_room = 0;
  return header;
}

tov_member_header *member_header_from(tov *archive, const char *raw, const char *magic);

}  // namespace

tov_member_header *_tov_read_member_header(tov *archive) {
  return _tov_read_member_header_with_magic(archive, nullptr);
}

tov_member_header *_tov_read_member_header_with_magic(tov *archive, const char *magic) {
  char raw[TOV_MEMBER_HEADER_SIZE];
  bool failed = false;
  if (!read_exact(archive, raw, sizeof raw, &failed)) {
    set_short_read_error(failed, TOV_ERR_NO_MORE_MEMBERS);
    return nullptr;
  }
  return member_header_from(archive, raw, magic);
}

namespace {

// The record of the header whose 60 bytes are `raw`, read from `archive` just before its
// current position.
tov_member_header *member_header_from(tov *archive, const char *raw, const char *magic) {
  bool failed = false;
  if (!(raw[58] == '`' && raw[59] == '\n') &&
      !(magic && raw[58] == magic[0] && raw[59] == magic[1])) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  tov_size_type size = 0;
  if (!parse_size_field(raw + 48, 10, &size)) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }

  tov_archive_data *data = archive_data(archive);
  size_t max_name = archive->target->member_name_max_length;
  if (max_name > 16) max_name = 16;
  const char *long_names = data ? data->long_names : nullptr;

  const char *table_name = nullptr;  // a name in the long-name table
  file_ptr nested_offset = 0;
  const char *plain_name = nullptr;  // a name in the header's name field
  size_t own_length = 0;             // bytes of a name kept in the record
  uint32_t extra = 0;

  if (long_names && (is_digit(raw[1]) || raw[1] == '-' || raw[1] == '+') &&
      (raw[0] == '/' || (raw[0] == ' ' && !memchr(raw, '/', max_name)))) {
    field_text field(raw, 0, 16);
    long index = 0;
    char *end = nullptr;
    if (!parse_index(field.text + 1, &index, &end) ||
        static_cast<tov_size_type>(index) >= data->long_names_size) {
      tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    if (archive->thin_archive && *end == ':') {
      long member_at = 0;
      if (!parse_index(end + 1, &member_at, &end)) {
        tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
        return nullptr;
      }
      nested_offset = member_at;
    }
    table_name = long_names + index;
  } else if (raw[0] == '#' && raw[1] == '1' && raw[2] == '/' && is_digit(raw[3])) {
    field_text field(raw, 3, 13);
    long length = atol(field.text);
    ufile_ptr readable = tov_readable_size(archive);
    if (length < 0 || static_cast<tov_size_type>(length) > size ||
        (readable != 0 && static_cast<ufile_ptr>(length) > readable)) {
      tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
      return nullptr;
    }
    own_length = static_cast<size_t>(length);
    size -= static_cast<tov_size_type>(length);
    extra = static_cast<uint32_t>(length);
  } else {
    const char *end = static_cast<const char *>(memchr(raw, '\0', max_name));
    if (!end) end = static_cast<const char *>(memchr(raw, '/', max_name));
    if (!end) end = static_cast<const char *>(memchr(raw, ' ', max_name));
    own_length = end ? static_cast<size_t>(end - raw) : max_name;
    plain_name = raw;
  }

  auto *header = new_header_block(TOV_MEMBER_HEADER_SIZE + own_length + 1);
  if (!header) return nullptr;
  char *copy = reinterpret_cast<char *>(header + 1);
  memcpy(copy, raw, TOV_MEMBER_HEADER_SIZE);
  char *name = copy + TOV_MEMBER_HEADER_SIZE;
  if (plain_name) {
    memcpy(name, plain_name, own_length);
  } else if (extra) {
    // A BSD 4.4 name follows the header.
    if (!read_exact(archive, name, own_length, &failed)) {
      _tov_free_member_header(header);
      set_short_read_error(failed, TOV_ERR_NO_MORE_MEMBERS);
      return nullptr;
    }
    own_length = strnlen(name, own_length);
  }
  name[own_length] = '\0';
  const uint32_t block_room = header->block_room;
  *header = tov_member_header{
      .raw = copy,
      .size = size,
      .extra_size = extra,
      .name = table_name ? table_name : name,
      .nested_offset = nested_offset,
      .parent_cache = nullptr,
      .cache_key = 0,
      .cache_entry = {},
      .cache_slot = nullptr,
      .block_room = block_room,
  };
  return header;
}

}  // namespace

void _tov_free_member_header(void *block) {
  auto *header = static_cast<tov_member_header *>(block);
  if (!header) return;
  if (header->block_room == kHeaderBlockRoom && spare_header_count < kSpareHeaderLimit) {
    *reinterpret_cast<tov_member_header **>(header + 1) = spare_headers;
    spare_headers = header;
    ++spare_header_count;
    return;
  }
  free(header);
}

// ---------------------------------------------------------------------------------------
// The long-name table

namespace {

bool read_long_names_uncached(tov *archive, parsed_names *out) {
  tov_member_header *header = archive->target->read_member_header(archive);
  if (!header) return false;
  tov_size_type size = header->size;
  _tov_free_member_header(header);
  ufile_ptr readable = tov_readable_size(archive);
  if (size == ~tov_size_type{0} || (readable != 0 && size > readable)) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  auto *names = static_cast<char *>(tov_malloc(size + 1));
  if (!names) return false;
  bool failed = false;
  if (!read_exact(archive, names, size, &failed)) {
    set_short_read_error(failed, TOV_ERR_MALFORMED_ARCHIVE);
    free(names);
    return false;
  }
  // Each name ends in "\n", in the "//" form with a '/' before it; thin archives may
  // write their paths with backslashes. The table of a large archive is long: the ends
  // and the backslashes are found with memchr, name by name.
  char *const end = names + size;
  for (char *p = names; p < end;) {
    auto *newline = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    char *stop = newline ? newline : end;
    for (auto *b = static_cast<char *>(memchr(p, '\\', static_cast<size_t>(stop - p))); b;
         b = static_cast<char *>(memchr(b + 1, '\\', static_cast<size_t>(stop - b - 1))))
      *b = '/';
    if (!newline) break;
    if (newline > names && newline[-1] == '/')
      newline[-1] = '\0';
    else
      *newline = '\0';
    p = newline + 1;
  }
  names[size] = '\0';
  out->names = names;
  out->size = size;
  out->after = round_even(tov_tell(archive));
  return true;
}

}  // namespace

bool _tov_read_long_names(tov *archive) {
  tov_archive_data *data = archive_data(archive);
  auto fail = [&] {
    data->long_names = nullptr;
    data->long_names_size = 0;
    return false;
  };
  file_ptr start = data->first_member_offset;
  if (tov_seek(archive, start, SEEK_SET) != 0) return fail();
  char field[16];
  if (tov_read(field, sizeof field, archive) != sizeof field) return true;
  if (tov_seek(archive, -static_cast<file_ptr>(sizeof field), SEEK_CUR) != 0) return fail();
  if (memcmp(field, "ARFILENAMES/    ", 16) != 0 && memcmp(field, "//              ", 16) != 0) {
    data->long_names = nullptr;
    data->long_names_size = 0;
    return true;
  }

  archive_specials *s = find_specials(archive, false);
  if (s)
    for (const parsed_names &n : s->names)
      if (n.start == start) {
        data->long_names = n.names;
        data->long_names_size = n.size;
        data->first_member_offset = n.after;
        return true;
      }

  data->long_names = nullptr;
  data->long_names_size = 0;
  parsed_names parsed;
  parsed.start = start;
  if (!read_long_names_uncached(archive, &parsed)) return fail();
  s = find_specials(archive, true);
  if (!s) {
    free(parsed.names);
    return fail();
  }
  s->names.push_back(parsed);
  data->long_names = parsed.names;
  data->long_names_size = parsed.size;
  data->first_member_offset = parsed.after;
  return true;
}

// ---------------------------------------------------------------------------------------
// The member cache

uint32_t _tov_member_cache_hash(const void *entry) {
  return static_cast<uint32_t>(static_cast<const tov_member_cache_entry *>(entry)->header_offset);
}

int _tov_member_cache_equal(const void *entry, const void *key) {
  return static_cast<const tov_member_cache_entry *>(entry)->header_offset ==
         static_cast<const tov_member_cache_entry *>(key)->header_offset;
}

void *_tov_member_cache_calloc(size_t count, size_t size) { return calloc(count, size); }

void _tov_close_cached_member(void *entry) {
  auto *e = static_cast<tov_member_cache_entry *>(entry);
  if (e->member) {
    if (auto *header = static_cast<tov_member_header *>(e->member->member_data))
      header->parent_cache = nullptr;
    tov_close_without_writing(e->member);  // the entry goes with the member's header
  }
}

tov *_tov_lookup_member_cache(tov *archive, file_ptr header_offset) {
  tov_archive_data *data = archive_data(archive);
  if (!data || !data->member_cache) return nullptr;
  tov_member_cache_entry key{header_offset, nullptr};
  auto *e = static_cast<tov_member_cache_entry *>(sup::open_hash_find(data->member_cache, &key));
  return e ? e->member : nullptr;
}

namespace {

// The entry a claimed slot holds until the member that is to fill it has been made; a
// member that cannot be made gives the slot back through it.
tov_member_cache_entry vacated_entry{-1, nullptr};

// Gives back a slot claimed for a member that was not made.
void give_back_slot(sup::open_hash_table *table, void **slot) {
  *slot = &vacated_entry;
  sup::open_hash_delete_at_slot(table, slot);
}

// Puts the member's entry into a slot of the cache.
void enter_member(sup::open_hash_table *table, void **slot, file_ptr header_offset, tov *member) {
  auto *header = static_cast<tov_member_header *>(member->member_data);
  tov_member_cache_entry *e = &header->cache_entry;
  *e = {header_offset, member};
  *slot = e;
  header->parent_cache = table;
  header->cache_key = header_offset;
  header->cache_slot = slot;
}

}  // namespace

bool _tov_add_member_to_cache(tov *archive, file_ptr header_offset, tov *member) {
  tov_archive_data *data = archive_data(archive);
  // The entry lives in the member's header record, which every member read from an
  // archive has.
  auto *header = static_cast<tov_member_header *>(member->member_data);
  if (!header) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (!data->member_cache) {
    // Entries live in the members' header records; the members themselves are closed by
    // the archive's close, not by the table.
    data->member_cache =
        sup::open_hash_create_or_null(16, _tov_member_cache_hash, _tov_member_cache_equal, nullptr);
    if (!data->member_cache) {
      tov_set_error(TOV_ERR_NO_MEMORY);
      return false;
    }
  }
  tov_member_cache_entry key{header_offset, nullptr};
  void **slot = sup::open_hash_slot(data->member_cache, &key, sup::OPEN_HASH_INSERT);
  if (!slot) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return false;
  }
  enter_member(data->member_cache, slot, header_offset, member);
  return true;
}

void _tov_remove_from_member_cache(tov *member) {
  auto *header = static_cast<tov_member_header *>(member->member_data);
  if (!header || !header->parent_cache) return;
  auto *table = static_cast<sup::open_hash_table *>(header->parent_cache);
  // The slot the entry went into still holds it unless the table has grown since; a slot
  // of the current table that holds this very entry is the entry's slot.
  void **slot = header->cache_slot;
  const auto at = reinterpret_cast<uintptr_t>(slot);
  const auto first = reinterpret_cast<uintptr_t>(table->slots);
  if (!(at >= first && at < first + table->size * sizeof(void *) &&
        *slot == &header->cache_entry)) {
    tov_member_cache_entry key{header->cache_key, nullptr};
    slot = sup::open_hash_slot(table, &key, sup::OPEN_HASH_FIND);
  }
  if (slot) {
    if (static_cast<tov_member_cache_entry *>(*slot)->member != member)
      _tov_assertion_failed("archive.c", 2875);
    sup::open_hash_delete_at_slot(table, slot);
  }
  header->parent_cache = nullptr;
  header->cache_slot = nullptr;
}

// ---------------------------------------------------------------------------------------
// Members

tov *tov_create_member_object(tov *archive) { return _tov_new_member_object(archive); }

const char *_tov_member_path_beside_archive(tov *archive, const char *name) {
  const char *archive_name = archive->filename ? archive->filename : "";
  if (!strrchr(archive_name, '/')) return name;
  std::string path = path_beside(archive, name);
  auto *copy = static_cast<char *>(tov_pool_alloc(archive, path.size() + 1));
  if (!copy) return nullptr;
  memcpy(copy, path.c_str(), path.size() + 1);
  return copy;
}

namespace {

// Gives a member just made its header record and what it takes from its archive, and
// enters it into the archive's member cache: into `claimed`, a slot of `table` claimed
// for it, when there is one. Null, the member closed, when it cannot be entered.
tov *finish_member(tov *archive, tov *member, tov_member_header *header, file_ptr header_offset,
                   sup::open_hash_table *table, void **claimed) {
  member->member_data = header;
  member->flags |=
      archive->flags & (TOV_FILE_COMPRESS | TOV_FILE_DECOMPRESS | TOV_FILE_COMPRESS_ELF_HEADER);
  member->rename_zdebug_on_decompress = archive->rename_zdebug_on_decompress;
  if (claimed) {
    enter_member(table, claimed, header_offset, member);
  } else if (!archive->no_member_cache &&
             !_tov_add_member_to_cache(archive, header_offset, member)) {
    tov_close_without_writing(member);
    return nullptr;
  }
  return member;
}

// The member of a thin archive whose header was read: a file of its own beside the
// archive, or a member of a nested archive.
tov *open_thin_member(tov *archive, tov_member_header *header, file_ptr header_offset,
                      tov_link_info *info) {
  // Just past the header: the next header follows.
  const file_ptr data_position =
      header_offset + static_cast<file_ptr>(TOV_MEMBER_HEADER_SIZE) + header->extra_size;
  std::string path =
      header->name[0] == '/' ? std::string(header->name) : path_beside(archive, header->name);
  if (header->nested_offset > 0) {
    file_ptr nested_offset = header->nested_offset;
    _tov_free_member_header(header);
    tov *nested = archive->nested_archives;
    while (nested && sup::path_name_compare(nested->filename, path.c_str()) != 0)
      nested = nested->next_member;
    if (!nested) {
      // An archive that leads back to itself would be opened without end.
      if (names_an_enclosing_archive(archive, path.c_str())) {
        tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
        return nullptr;
      }
      nested = open_beside(archive, path.c_str());
      if (!nested) return nullptr;
      nested->lto_related_input = archive->lto_related_input;
      nested->hide_symbols = archive->hide_symbols;
      nested->container_archive = archive;
      nested->next_member = archive->nested_archives;
      archive->nested_archives = nested;
    }
    if (!tov_recognize_format(nested, TOV_FORMAT_ARCHIVE)) return nullptr;
    tov *inner = _tov_get_member_at(nested, nested_offset, info);
    if (!inner) return nullptr;
    inner->archive_position = static_cast<uint64_t>(data_position);
    inner->flags |=
        archive->flags & (TOV_FILE_COMPRESS | TOV_FILE_DECOMPRESS | TOV_FILE_COMPRESS_ELF_HEADER);
    return inner;
  }
  tov_clear_error();
  tov *member = open_beside(archive, path.c_str());
  if (!member) {
    if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    _tov_free_member_header(header);
    return nullptr;
  }
  member->lto_related_input = archive->lto_related_input;
  member->hide_symbols = archive->hide_symbols;
  member->container_archive = archive;
  member->archive_position = static_cast<uint64_t>(data_position);
  member->member_offset = 0;
  return finish_member(archive, member, header, header_offset, nullptr, nullptr);
}

}  // namespace

tov *_tov_get_member_at(tov *archive, file_ptr header_offset, tov_link_info *info) {
  // One probe of the cache finds the member opened before, or claims the slot that the
  // member about to be read goes into; nothing else enters the cache of a normal archive
  // until it is filled.
  tov_archive_data *data = archive_data(archive);
  sup::open_hash_table *table = data ? data->member_cache : nullptr;
  void **claimed = nullptr;
  if (table && !archive->thin_archive && !archive->no_member_cache) {
    tov_member_cache_entry key{header_offset, nullptr};
    claimed = sup::open_hash_slot(table, &key, sup::OPEN_HASH_INSERT);
    if (claimed && *claimed != sup::OPEN_HASH_EMPTY) {
      tov *cached = static_cast<tov_member_cache_entry *>(*claimed)->member;
      cached->hide_symbols = archive->hide_symbols;
      return cached;
    }
  }
  if (!claimed) {
    if (tov *cached = _tov_lookup_member_cache(archive, header_offset)) {
      cached->hide_symbols = archive->hide_symbols;
      return cached;
    }
  }
  auto fail = [&](tov_member_header *header) -> tov * {
    if (claimed) give_back_slot(table, claimed);
    _tov_free_member_header(header);
    return nullptr;
  };
  // The header of the usual reader comes straight from the archive's mapping when it
  // serves it.
  tov_member_header *header;
  char raw[TOV_MEMBER_HEADER_SIZE];
  if (archive->target->read_member_header == _tov_read_member_header && header_offset >= 0 &&
      _tov_copy_if_viewable(archive, static_cast<uint64_t>(header_offset), raw, sizeof raw)) {
    header = member_header_from(archive, raw, nullptr);
  } else {
    if (tov_seek(archive, header_offset, SEEK_SET) != 0) return fail(nullptr);
    header = archive->target->read_member_header(archive);
  }
  if (!header) return fail(nullptr);
  if (archive->thin_archive) return open_thin_member(archive, header, header_offset, info);

  // Just past the header and a BSD 4.4 name: where the member's data begin.
  const file_ptr data_position =
      header_offset + static_cast<file_ptr>(TOV_MEMBER_HEADER_SIZE) + header->extra_size;
  // A member cannot reach past the end of its archive.
  ufile_ptr readable = tov_readable_size(archive);
  if (readable != 0 && (static_cast<ufile_ptr>(data_position) > readable ||
                        header->size > readable - static_cast<ufile_ptr>(data_position))) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return fail(header);
  }
  tov *member = _tov_new_member_object(archive);
  if (!member) return fail(header);
  member->archive_position = static_cast<uint64_t>(data_position);
  member->member_offset = static_cast<uint64_t>(data_position);
  if (!tov_set_filename(member, header->name)) {
    tov_close_without_writing(member);
    return fail(header);
  }
  return finish_member(archive, member, header, header_offset, table, claimed);
}

tov *_tov_member_at_map_index(tov *archive, unsigned long index) {
  tov_archive_data *data = archive_data(archive);
  if (!data || index >= data->map_count) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return _tov_get_member_at(archive, data->map[index].member_offset, nullptr);
}

tov *tov_next_member(tov *archive, tov *previous) {
  if (archive->format != TOV_FORMAT_ARCHIVE || archive->access_mode == TOV_ACCESS_WRITE ||
      !archive->format_data) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return archive->target->open_next_member(archive, previous);
}

tov *_tov_generic_open_next_member(tov *archive, tov *previous) {
  tov_archive_data *data = archive_data(archive);
  if (!previous) return _tov_get_member_at(archive, data->first_member_offset, nullptr);
  auto *header = static_cast<const tov_member_header *>(previous->member_data);
  if (!header) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  uint64_t start = previous->archive_position;
  uint64_t next = start;
  if (!archive->thin_archive) {
    next = start + header->size;
    next += next & 1;
  }
  if (next < start || next > static_cast<uint64_t>(INT64_MAX)) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  return _tov_get_member_at(archive, static_cast<file_ptr>(next), nullptr);
}

long tov_archive_map_next_entry(tov *archive, long previous, tov_archive_map_entry **entry) {
  tov_archive_data *data = archive_data(archive);
  if (!archive->has_symbol_map || !data) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return -1;
  }
  long next = previous < 0 ? 0 : previous + 1;
  if (static_cast<tov_size_type>(next) >= data->map_count) return -1;
  *entry = &data->map[next];
  return next;
}

int _tov_generic_member_stat(tov *member, struct stat *sb) {
  auto *header = static_cast<const tov_member_header *>(member->member_data);
  if (!header) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return -1;
  }
  if (!header->raw) return -1;
  struct field {
    size_t offset, width;
    int base;
  };
  constexpr field kFields[] = {{16, 12, 10}, {28, 6, 10}, {34, 6, 10}, {40, 8, 8}};
  long values[4];
  for (size_t i = 0; i < 4; ++i) {
    field_text text(header->raw, kFields[i].offset, kFields[i].width);
    char *end = nullptr;
    values[i] = strtol(text.text, &end, kFields[i].base);
    if (end == text.text) return -1;
  }
  sb->st_mtime = values[0];
  sb->st_uid = static_cast<uid_t>(values[1]);
  sb->st_gid = static_cast<gid_t>(values[2]);
  sb->st_mode = static_cast<mode_t>(values[3]);
  sb->st_size = static_cast<off_t>(header->size);
  return 0;
}

bool _tov_generic_release_on_close(tov *file) {
  bool writing =
      file->access_mode == TOV_ACCESS_WRITE || file->access_mode == TOV_ACCESS_READ_WRITE;
  bool reading = file->access_mode & TOV_ACCESS_READ;
  if (file->format == TOV_FORMAT_ARCHIVE) {
    if (writing) {
      while (tov *m = file->first_member) {
        file->first_member = m->next_member;
        tov_close_without_writing(m);
      }
    }
    if (reading) {
      while (tov *nested = file->nested_archives) {
        file->nested_archives = nested->next_member;
        tov_close_without_writing(nested);
      }
      tov_archive_data *data = archive_data(file);
      if (data && data->member_cache) {
        // The table goes first, so that closing a member does not look for it there.
        sup::open_hash_table *table = data->member_cache;
        data->member_cache = nullptr;
        std::vector<tov *> members;
        sup::open_hash_traverse(
            table,
            [](void **slot, void *arg) {
              auto *e = static_cast<tov_member_cache_entry *>(*slot);
              static_cast<std::vector<tov *> *>(arg)->push_back(e->member);
              return 1;
            },
            &members);
        for (tov *m : members)
          if (auto *header = static_cast<tov_member_header *>(m->member_data))
            header->parent_cache = nullptr;
        sup::open_hash_destroy(table);
        for (tov *m : members) tov_close_without_writing(m);
      }
      if (file->plugin_fd > 0) {
        close(file->plugin_fd);
        file->plugin_fd = -1;
      }
    }
  }
  if (file->member_data) _tov_remove_from_member_cache(file);
  release_specials(file);
  return true;
}

tov *_tov_no_member_at_map_index(tov *, unsigned long) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return nullptr;
}

tov *_tov_no_next_member(tov *, tov *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Symbol maps

bool _tov_name_field_starts_with(const char *field, const char *text) {
  size_t n = strlen(text);
  return n <= 16 && memcmp(field, text, n) == 0;
}

namespace {

// Whether the 16-byte name field is the text padded with blanks.
bool name_field_is(const char *field, const char *text) {
  size_t n = strlen(text);
  if (n > 16 || memcmp(field, text, n) != 0) return false;
  for (size_t i = n; i < 16; ++i)
    if (field[i] != ' ') return false;
  return true;
}

bool read_bsd_map(tov *archive, parsed_map &m) {
  tov_member_header *header = archive->target->read_member_header(archive);
  if (!header) return false;
  tov_size_type size = header->size;
  _tov_free_member_header(header);
  if (size < 8) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  ufile_ptr readable = tov_readable_size(archive);
  if (readable != 0 && size > readable) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return false;
  }
  // One byte more than the data, a NUL, so that the last name always ends in the block.
  auto *raw = static_cast<tov_byte *>(map_alloc(m, size + 1));
  if (!raw) return false;
  bool failed = false;
  if (!read_exact(archive, raw, size, &failed)) {
    set_short_read_error(failed, TOV_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  raw[size] = 0;
  tov_io::ByteCursor c(raw, size, header_order(archive) == TOV_ORDER_BIG_ENDIAN);
  uint64_t entries_size = c.u32();
  if (entries_size > size - 8 || entries_size % 8 != 0) {
    // Most likely a map written in the other byte order.
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  const tov_size_type string_size = size - 8 - entries_size;
  const char *strings = reinterpret_cast<const char *>(raw + 8 + entries_size);
  const tov_size_type count = entries_size / 8;
  auto *map =
      static_cast<tov_archive_map_entry *>(map_alloc(m, count * sizeof(tov_archive_map_entry)));
  if (!map) return false;
  for (tov_size_type i = 0; i < count; ++i) {
    uint32_t name_offset = c.u32();
    uint32_t member_offset = c.u32();
    if (name_offset >= string_size) {
      tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
      return false;
    }
    map[i] = {strings + name_offset, static_cast<file_ptr>(member_offset)};
  }
  if (!c.ok()) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  m.map = map;
  m.map_count = count;
  m.has_map = true;
  m.after = round_even(tov_tell(archive));
  return true;
}

// The two maps that list one big-endian member offset per entry and then one NUL-terminated
// name per entry, in entry order: the COFF map "/" with 32-bit numbers and the 64-bit map
// "/SYM64/". The member data is the entry count, the offsets and the names.
template <unsigned Width>
struct offset_map_form;

template <>
struct offset_map_form<4> {
  static uint64_t get(const tov_byte *p) { return tov_io::load_u32<true>(p); }
  // A short read of the offsets keeps the reader's own code.
  static constexpr bool truncation_is_malformed = false;
  // Some writers put a second map member of the same name right after the first.
  static constexpr bool may_repeat = true;
};

template <>
struct offset_map_form<8> {
  static uint64_t get(const tov_byte *p) { return tov_io::load_u64<true>(p); }
  static constexpr bool truncation_is_malformed = true;
  static constexpr bool may_repeat = false;
};

template <unsigned Width>
bool read_offset_map(tov *archive, parsed_map &m) {
  using form = offset_map_form<Width>;
  tov_member_header *header = archive->target->read_member_header(archive);
  if (!header) return false;
  tov_size_type size = header->size;
  _tov_free_member_header(header);
  ufile_ptr readable = tov_readable_size(archive);
  if (readable != 0 && size > readable) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  tov_byte count_bytes[Width];
  bool failed = false;
  if (!read_exact(archive, count_bytes, Width, &failed)) {
    set_short_read_error(failed, TOV_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  // The count word and one offset per entry must fit the member.
  uint64_t count = form::get(count_bytes);
  if (size < Width || count > (size - Width) / Width) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  const tov_size_type offsets_size = Width * count;
  const tov_size_type string_size = size - Width - offsets_size;
  // The entries, then the names with a final NUL, in one block of the map's own.
  constexpr tov_size_type kEntrySize = sizeof(tov_archive_map_entry);
  if (count > (~tov_size_type{0} - string_size - 1) / kEntrySize) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  auto *offsets =
      static_cast<tov_byte *>(_tov_read_exact_alloc(archive, offsets_size, offsets_size));
  if (!offsets) {
    if (form::truncation_is_malformed && tov_get_error() == TOV_ERR_TRUNCATED)
      tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return false;
  }
  auto *map =
      static_cast<tov_archive_map_entry *>(map_alloc(m, count * kEntrySize + string_size + 1));
  if (!map) {
    free(offsets);
    return false;
  }
  char *strings = reinterpret_cast<char *>(map + count);
  if (!read_exact(archive, strings, string_size, &failed)) {
    set_short_read_error(failed, TOV_ERR_MALFORMED_ARCHIVE);
    free(offsets);
    return false;
  }
  strings[string_size] = '\0';

  // The cursor hands out the block of exactly `count` offsets at once, and the names end in
  // the NUL put after them, so neither walk can leave its block.
  const char *p = strings;
  const char *end = strings + string_size;
  const tov_byte *offset_at =
      tov_io::ByteCursor(offsets, static_cast<size_t>(offsets_size)).bytes(offsets_size).data();
  for (uint64_t i = 0; i < count; ++i, offset_at += Width) {
    // Fewer names than entries: the map cannot be right.
    if (p >= end) {
      tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
      free(offsets);
      return false;
    }
    map[i] = {p, static_cast<file_ptr>(form::get(offset_at))};
    p += strlen(p) + 1;
  }
  free(offsets);
  m.map = map;
  m.map_count = count;
  m.has_map = true;
  m.after = round_even(tov_tell(archive));
  if constexpr (form::may_repeat) {
    if (tov_seek(archive, m.after, SEEK_SET) != 0) return false;
    // A failure to read the next header is no error of the map: the error the caller
    // had stays as it was, an input error's text included.
    tov_saved_error saved = _tov_save_error();
    if (tov_member_header *next = archive->target->read_member_header(archive)) {
      if (next->raw[0] == '/' && next->raw[1] == ' ')
        m.after = (m.after + static_cast<file_ptr>(next->size) + 61) & ~file_ptr{1};
      _tov_free_member_header(next);
    }
    _tov_restore_error(&saved);
  }
  return true;
}

// Runs one reader into a fresh record and keeps what it read.
bool run_map_reader(tov *archive, bool (*reader)(tov *, parsed_map &), bool order_free) {
  tov_archive_data *data = archive_data(archive);
  parsed_map m;
  m.order_free = order_free;
  m.order = header_order(archive);
  m.start = data->first_member_offset;
  data->map = nullptr;
  data->map_count = 0;
  if (!reader(archive, m)) {
    free_map_blocks(m);
    archive->has_symbol_map = 0;
    return false;
  }
  return keep_map(archive, std::move(m));
}

}  // namespace

bool _tov_read_bsd_archive_map(tov *archive) {
  return run_map_reader(archive, read_bsd_map, false);
}
bool _tov_read_coff_archive_map(tov *archive) {
  return run_map_reader(archive, read_offset_map<4>, true);
}

bool _tov_read_archive_map64(tov *archive) {
  tov_archive_data *data = archive_data(archive);
  data->map = nullptr;
  char field[16];
  tov_size_type got = tov_read(field, sizeof field, archive);
  if (got == 0) return true;
  if (got != sizeof field) return false;
  if (tov_seek(archive, -static_cast<file_ptr>(sizeof field), SEEK_CUR) != 0) return false;
  if (name_field_is(field, "/")) return _tov_read_archive_map(archive);
  if (!name_field_is(field, "/SYM64/")) {
    archive->has_symbol_map = 0;
    return true;
  }
  return run_map_reader(archive, read_offset_map<8>, true);
}

bool _tov_read_archive_map(tov *archive) {
  const file_ptr start = tov_tell(archive);
  char field[16];
  tov_size_type got = tov_read(field, sizeof field, archive);
  if (got == 0) return true;
  if (got != sizeof field) return false;
  if (tov_seek(archive, -static_cast<file_ptr>(sizeof field), SEEK_CUR) != 0) return false;

  enum { kNone, kBsd, kCoff, kSym64 } form = kNone;
  if (name_field_is(field, "__.SYMDEF") || name_field_is(field, "__.SYMDEF/")) {
    form = kBsd;
  } else if (name_field_is(field, "/")) {
    form = kCoff;
  } else if (name_field_is(field, "/SYM64/")) {
    form = kSym64;
  } else if (memcmp(field, "#1/", 3) == 0 && is_digit(field[3])) {
    // A BSD 4.4 name: the map's name follows the header, "__.SYMDEF SORTED" in 20 bytes,
    // or "__.SYMDEF" padded with NULs to any length (12 bytes from some writers).
    field_text digits(field, 3, 13);
    long length = atol(digits.text);
    if (length >= 9 && length <= 64) {
      char both[TOV_MEMBER_HEADER_SIZE + 64];
      size_t want = TOV_MEMBER_HEADER_SIZE + static_cast<size_t>(length);
      if (tov_read(both, want, archive) != want) return false;
      if (tov_seek(archive, -static_cast<file_ptr>(want), SEEK_CUR) != 0) return false;
      const char *name = both + TOV_MEMBER_HEADER_SIZE;
      if ((length >= 16 && memcmp(name, "__.SYMDEF SORTED", 16) == 0) ||
          memcmp(name, "__.SYMDEF", 9) == 0)
        form = kBsd;
    }
  }
  if (form == kNone) {
    archive->has_symbol_map = 0;
    return true;
  }

  // A map this file has already shown, read the same way, is taken as it was read.
  if (archive_specials *s = find_specials(archive, false)) {
    for (const parsed_map &m : s->maps) {
      if (m.start != start) continue;
      if (form == kBsd ? (m.order_free || m.order != header_order(archive)) : !m.order_free)
        continue;
      install_map(archive, m);
      return true;
    }
  }
  switch (form) {
    case kBsd:
      return _tov_read_bsd_archive_map(archive);
    case kCoff:
      return _tov_read_coff_archive_map(archive);
    default:
      return run_map_reader(archive, read_offset_map<8>, true);
  }
}

namespace {

// A block from `alloc` filled with the next `read_size` bytes of the file; a file known to
// be shorter fails before anything is allocated.
template <class Alloc, class Release>
void *read_exact_block(tov *file, tov_size_type alloc_size, tov_size_type read_size, Alloc alloc,
                       Release release) {
  ufile_ptr readable = tov_readable_size(file);
  if (readable != 0 && read_size > readable) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return nullptr;
  }
  void *buffer = alloc(alloc_size);
  if (!buffer) return nullptr;
  bool failed = false;
  if (!read_exact(file, buffer, read_size, &failed)) {
    if (!failed) tov_set_error(TOV_ERR_TRUNCATED);
    release(buffer);
    return nullptr;
  }
  return buffer;
}

}  // namespace

void *_tov_read_exact_alloc(tov *file, tov_size_type alloc_size, tov_size_type read_size) {
  return read_exact_block(
      file, alloc_size, read_size, [](tov_size_type size) { return tov_malloc(size); },
      [](void *buffer) { free(buffer); });
}

void *_tov_pool_read_exact(tov *file, tov_size_type alloc_size, tov_size_type read_size) {
  return read_exact_block(
      file, alloc_size, read_size,
      [file](tov_size_type size) { return tov_pool_alloc(file, size); },
      [file](void *buffer) { tov_pool_release(file, buffer); });
}
