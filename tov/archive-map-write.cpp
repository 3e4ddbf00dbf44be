// Symbol maps of archives being written. The map lists every global symbol an object
// member defines, with the header offset of that member, in member order and, within a
// member, in its symbol-table order. It is computed in one pass over each member's
// symbols, then written by the target's map writer: the COFF form ("/", 32-bit
// big-endian numbers), the 64-bit form ("/SYM64/") when an offset does not fit 32 bits,
// or the BSD form ("__.SYMDEF", numbers in the header byte order, with a date that must
// stay newer than the archive file).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "tov/archive-write.h"
#include "tov/tov.h"
#include "tov/writer.h"

uint64_t _tov_archive_map64_threshold = uint64_t{1} << 32;

namespace {

constexpr uint64_t round_even(uint64_t v) { return v + (v & 1); }

const tov_member_header *header_of(const tov *member) {
  return static_cast<const tov_member_header *>(member->member_data);
}

// A 60-byte header of a map member: name, date, ids, mode (blank when `mode` is NULL),
// size; false with TOV_ERR_TOO_BIG when the size does not fit.
bool map_header(char *raw, const char *name, long date, long user, long group, const char *mode,
                uint64_t size) {
  memset(raw, ' ', TOV_MEMBER_HEADER_SIZE);
  tov_io::ByteWriter<false> w(raw, 16);
  w.put_bytes(std::string_view(name));
  _tov_ar_fill_field(raw + 16, 12, "%ld", date);
  _tov_ar_fill_field(raw + 28, 6, "%ld", user);
  _tov_ar_fill_field(raw + 34, 6, "%ld", group);
  if (mode) _tov_ar_fill_field(raw + 40, 8, mode, 0);
  if (!_tov_ar_fill_size_field(raw + 48, 10, size)) return false;
  raw[58] = '`';
  raw[59] = '\n';
  return true;
}

// The header offset of each entry's member, walking the member list once: the first
// member's header follows the map and the long-name member, every later one follows its
// predecessor's header and (normal archives) data, at an even offset.
std::vector<uint64_t> member_offsets(tov *archive, uint64_t map_size, unsigned long_names_size,
                                     const tov_map_build_entry *entries, unsigned count,
                                     bool add_extra) {
  std::vector<uint64_t> offsets(count);
  tov *member = archive->first_member;
  uint64_t offset = TOV_ARCHIVE_MAGIC_SIZE + TOV_MEMBER_HEADER_SIZE + map_size + long_names_size;
  for (unsigned i = 0; i < count; ++i) {
    while (member && member != entries[i].member) {
      uint64_t next = offset + TOV_MEMBER_HEADER_SIZE;
      if (!archive->thin_archive) {
        next += header_of(member)->size;
        if (add_extra) next += header_of(member)->extra_size;
      }
      offset = round_even(next);
      member = member->next_member;
    }
    offsets[i] = offset;
  }
  return offsets;
}

bool any_beyond_threshold(const std::vector<uint64_t> &offsets) {
  for (uint64_t o : offsets)
    if (o >= _tov_archive_map64_threshold) return true;
  return false;
}

bool write_out(tov *archive, std::span<const unsigned char> bytes, bool ok) {
  if (!ok) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return false;
  }
  return tov_write(bytes.data(), bytes.size(), archive) == bytes.size();
}

// The names of the entries, each with its NUL.
template <class W>
void put_names(W &w, const tov_map_build_entry *entries, unsigned count) {
  for (unsigned i = 0; i < count; ++i) w.put_cstr(*entries[i].name_cell);
}

bool is_deterministic(const tov *archive) { return archive->flags & TOV_FILE_DETERMINISTIC; }

// Messages given once per process, however many members call for them.
bool lto_message_given = false;

void lto_message(tov *member) {
  if (lto_message_given) return;
  lto_message_given = true;
  _tov_report_message("%pB: plugin needed to handle lto object", member);
}

// A member whose symbols cannot be read fails the map; the message names the member. A
// reader that gave no reason has met symbols that are not as they should be.
void symbol_failure(tov *member) {
  tov_error_type code = tov_get_error();
  if (code == TOV_ERR_READING_INPUT) return;
  tov_set_input_error(
      member, code == TOV_ERR_NONE || code > TOV_ERR_CANNOT_HANDLE ? TOV_ERR_BAD_VALUE : code);
}

// The error state as it was before one member was looked at: put back when the member is
// done, dropped when the member failed and its error is the one to report.
struct error_set_aside {
  tov_saved_error saved = _tov_save_error();
  bool failed = false;
  error_set_aside() = default;
  error_set_aside(const error_set_aside &) = delete;
  error_set_aside &operator=(const error_set_aside &) = delete;
  ~error_set_aside() {
    if (failed)
      free(saved.input_error_msg);
    else
      _tov_restore_error(&saved);
  }
};

bool counts_for_map(const asymbol *s) {
  if (!s->section || s->section == &tov_und_section) return false;
  return (s->flags & (TOV_SYM_GLOBAL | TOV_SYM_WEAK | TOV_SYM_INDIRECT | TOV_SYM_UNIQUE)) ||
         (s->section->flags & TOV_SF_COMMON_SYMBOLS);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Computing the map

bool _tov_compute_archive_map(tov *archive, unsigned long_names_size) {
  const unsigned long_member_size =
      long_names_size == 0
          ? 0
          : static_cast<unsigned>(round_even(uint64_t{long_names_size} + TOV_MEMBER_HEADER_SIZE));
  // Everything copied into the archive's pool below goes back with this marker.
  void *marker = tov_pool_alloc(archive, 1);
  if (!marker) return false;

  // A BSD map kept as a member of an archive written anew would be a second map. The
  // archive owns its members: one it drops is closed here, as its close would have.
  while (archive->first_member && archive->first_member->filename &&
         strcmp(archive->first_member->filename, "__.SYMDEF") == 0) {
    tov *dropped = archive->first_member;
    archive->first_member = dropped->next_member;
    tov_close_without_writing(dropped);
  }

  std::vector<tov_map_build_entry> entries;
  entries.reserve(1024);
  std::vector<asymbol *> symbols;
  uint64_t string_size = 0;
  bool ok = true;
  for (tov *m = archive->first_member; m && ok; m = m->next_member) {
    // A member that is no object, or has no symbols, is no error; the error state is put
    // back as it was after each member, unless the member failed the map. With the state
    // set aside, a reader that failed without a code is also told from one that set one.
    error_set_aside aside;
    if (!tov_recognize_format(m, TOV_FORMAT_OBJECT) || !(m->flags & TOV_FILE_HAS_SYMBOLS)) {
      _tov_release_member_stream(m, true);
      continue;
    }
    if (m->lto_kind == 2) lto_message(m);
    long bytes = m->target->symbol_array_size(m);
    if (bytes < 0) {
      symbol_failure(m);
      ok = false;
      aside.failed = true;
      break;
    }
    size_t slots = static_cast<size_t>(bytes) / sizeof(asymbol *) + 1;
    if (symbols.size() < slots) symbols.resize(slots);
    long n = bytes == 0 ? 0 : m->target->read_symbols(m, symbols.data());
    if (n < 0) {
      symbol_failure(m);
      ok = false;
      aside.failed = true;
      break;
    }
    for (long i = 0; i < n && ok; ++i) {
      const asymbol *s = symbols[static_cast<size_t>(i)];
      if (!s || !s->name || !counts_for_map(s)) continue;
      std::string_view name = s->name;
      if (name == "__gnu_lto_slim" || name == "___gnu_lto_slim") lto_message(m);
      // The cell and the name copy in one block of the archive's pool.
      auto *cell = static_cast<const char **>(
          tov_pool_alloc(archive, sizeof(const char *) + name.size() + 1));
      if (!cell) {
        ok = false;
        break;
      }
      char *copy = reinterpret_cast<char *>(cell + 1);
      memcpy(copy, name.data(), name.size());
      copy[name.size()] = '\0';
      *cell = copy;
      if (string_size > INT32_MAX - name.size() - 1 || entries.size() >= UINT32_MAX / 8) {
        tov_set_error(TOV_ERR_TOO_BIG);
        ok = false;
        break;
      }
      entries.push_back({cell, m, static_cast<uint32_t>(string_size)});
      string_size += name.size() + 1;
    }
    if (ok && !m->target->discard_cached_data(m)) ok = false;
    aside.failed = !ok;
    _tov_release_member_stream(m, true);
  }
  if (ok)
    ok = archive->target->write_archive_map(archive, long_member_size, entries.data(),
                                            static_cast<unsigned>(entries.size()),
                                            static_cast<int>(string_size));
  tov_pool_release(archive, marker);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Writers

bool _tov_write_coff_archive_map(tov *archive, unsigned long_names_size,
                                 tov_map_build_entry *entries, unsigned count, int string_size) {
  uint64_t map_size = round_even(4 + 4 * uint64_t{count} + static_cast<uint64_t>(string_size));
  std::vector<uint64_t> offsets =
      member_offsets(archive, map_size, long_names_size, entries, count, false);
  if (any_beyond_threshold(offsets))
    return _tov_write_archive_map64(archive, long_names_size, entries, count, string_size);

  char raw[TOV_MEMBER_HEADER_SIZE];
  long date = is_deterministic(archive) ? 0 : static_cast<long>(time(nullptr));
  if (!map_header(raw, "/", date, 0, 0, "%-7lo", map_size)) return false;
  // Written into a buffer of exactly the member's size: tens of thousands of small puts
  // then never grow a buffer.
  std::vector<unsigned char> out(TOV_MEMBER_HEADER_SIZE + map_size);
  tov_io::ByteWriter<true> w{std::span<unsigned char>(out)};
  w.put_bytes(raw, sizeof raw);
  w.put32(count);
  for (uint64_t o : offsets) w.put32(o);
  put_names(w, entries, count);
  w.pad_to(2);
  return write_out(archive, w.bytes(), w.ok() && w.position() == out.size());
}

bool _tov_write_archive_map64(tov *archive, unsigned long_names_size, tov_map_build_entry *entries,
                              unsigned count, int string_size) {
  uint64_t map_size = 8 + 8 * uint64_t{count} + static_cast<uint64_t>(string_size);
  map_size = (map_size + 7) & ~uint64_t{7};
  std::vector<uint64_t> offsets =
      member_offsets(archive, map_size, long_names_size, entries, count, false);
  char raw[TOV_MEMBER_HEADER_SIZE];
  long date = is_deterministic(archive) ? 0 : static_cast<long>(tov_output_timestamp(0));
  if (!map_header(raw, "/SYM64/", date, 0, 0, "%-7lo", map_size)) return false;
  std::vector<unsigned char> out;
  tov_io::ByteWriter<true> w(out);
  w.put_bytes(raw, sizeof raw);
  size_t start = w.position();
  w.put64(count);
  for (uint64_t o : offsets) w.put64(o);
  put_names(w, entries, count);
  w.put_zeros(start + map_size - w.position());
  return write_out(archive, w.bytes(), w.ok());
}

bool _tov_write_bsd_archive_map(tov *archive, unsigned long_names_size,
                                tov_map_build_entry *entries, unsigned count, int string_size) {
  const uint64_t strings = round_even(static_cast<uint64_t>(string_size));
  const uint64_t map_size = 8 * uint64_t{count} + strings + 8;
  std::vector<uint64_t> offsets =
      member_offsets(archive, map_size, long_names_size, entries, count, true);
  if (any_beyond_threshold(offsets))
    return _tov_write_archive_map64(archive, long_names_size, entries, count, string_size);

  auto *data = static_cast<tov_archive_data *>(archive->format_data);
  long user = 0, group = 0;
  int64_t timestamp = 0;
  if (!is_deterministic(archive)) {
    struct stat sb;
    if (archive->filename && stat(archive->filename, &sb) == 0) {
      // Newer than the file will be once written, so that a linker takes the map as
      // current.
      timestamp = tov_output_timestamp(sb.st_mtime) + 60;
      user = static_cast<long>(getuid());
      group = static_cast<long>(getgid());
    }
  }
  if (data) {
    data->map_timestamp = timestamp;
    data->map_date_offset = TOV_ARCHIVE_MAGIC_SIZE + 16;
  }
  char raw[TOV_MEMBER_HEADER_SIZE];
  if (!map_header(raw, "__.SYMDEF", static_cast<long>(timestamp), user, group, nullptr, map_size))
    return false;
  const bool big = archive->target->header_endianness == TOV_ORDER_BIG_ENDIAN;
  return tov_io::with_byte_writer(big, [&](auto &w) {
    w.put_bytes(raw, sizeof raw);
    w.put32(8 * uint64_t{count});
    for (unsigned i = 0; i < count; ++i) {
      w.put32(entries[i].name_offset);
      w.put32(offsets[i]);
    }
    w.put32(strings);
    put_names(w, entries, count);
    w.pad_to(2);
    return write_out(archive, w.bytes(), w.ok());
  });
}

bool _tov_write_no_archive_map(tov *, unsigned, tov_map_build_entry *, unsigned, int) {
  return true;
}

bool _tov_refresh_bsd_map_timestamp(tov *archive) {
  if (is_deterministic(archive)) return true;
  auto *data = static_cast<tov_archive_data *>(archive->format_data);
  if (!data) return true;
  struct stat sb;
  if (tov_flush(archive) != 0 || tov_stat(archive, &sb) != 0) {
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    tov_print_last_error("Reading archive file mod timestamp");
    return true;
  }
  if (data->map_timestamp >= static_cast<int64_t>(sb.st_mtime)) return true;
  if (getenv("SOURCE_DATE_EPOCH") && data->map_timestamp == tov_output_timestamp(0) + 60)
    return true;
  data->map_timestamp = static_cast<int64_t>(sb.st_mtime) + 60;
  char field[12];
  _tov_ar_fill_field(field, sizeof field, "%ld", static_cast<long>(data->map_timestamp));
  if (tov_seek(archive, data->map_date_offset, SEEK_SET) != 0 ||
      tov_write(field, sizeof field, archive) != sizeof field) {
    tov_print_last_error("Writing updated armap timestamp");
    return true;
  }
  return false;
}
