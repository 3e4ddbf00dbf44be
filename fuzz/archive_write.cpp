// Archive writing over names and sizes from the input: up to 16 in-memory members with
// names of 1 to 40 characters (so both the header field and the long-name table are
// used) and data taken from the input, written with or without a map, deterministic or
// not, traditional names or not, into an in-memory archive; the archive is then read
// back through our reader, which must find every member with its name and data.
//
// Input layout: one flag byte (bit 0 no map, bit 1 deterministic, bit 2 traditional
// names), then per member: a name length byte, the name bytes (mapped onto letters,
// digits, '.', '_' and '-'), a 16-bit little-endian data size, the data bytes.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tov/archive-write.h"
#include "tov/tov.h"

namespace {

constexpr char kNameChars[] = "abcdefghijklmnopqrstuvwxyz0123456789._-";

struct Image {
  std::string bytes;
};

void *image_open(tov *, void *closure) { return closure; }

file_ptr image_pread(tov *, void *stream, void *buffer, file_ptr count, file_ptr offset) {
  const std::string &bytes = static_cast<Image *>(stream)->bytes;
  if (offset < 0 || static_cast<uint64_t>(offset) >= bytes.size()) return 0;
  size_t n = bytes.size() - static_cast<size_t>(offset);
  if (static_cast<uint64_t>(count) < n) n = static_cast<size_t>(count);
  memcpy(buffer, bytes.data() + offset, n);
  return static_cast<file_ptr>(n);
}

int image_stat(tov *, void *stream, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  sb->st_mode = S_IFREG | 0644;
  sb->st_size = static_cast<off_t>(static_cast<Image *>(stream)->bytes.size());
  return 0;
}

struct Member {
  std::string name;
  std::string data;
};

std::vector<Member> parse(const uint8_t *data, size_t size, uint8_t *flags) {
  std::vector<Member> out;
  if (size == 0) return out;
  *flags = data[0];
  size_t pos = 1;
  while (pos < size && out.size() < 16) {
    size_t length = data[pos++] % 40 + 1;
    Member m;
    for (size_t i = 0; i < length && pos < size; ++i, ++pos)
      m.name += kNameChars[data[pos] % (sizeof kNameChars - 1)];
    if (m.name.empty()) break;
    // A leading letter keeps the name clear of the special and long-name forms.
    m.name[0] = static_cast<char>('a' + static_cast<unsigned char>(m.name[0]) % 26);
    size_t want = 0;
    if (pos + 2 <= size) {
      want = data[pos] | (data[pos + 1] << 8);
      pos += 2;
    }
    size_t take = want < size - pos ? want : size - pos;
    m.data.assign(reinterpret_cast<const char *>(data + pos), take);
    pos += take;
    out.push_back(std::move(m));
  }
  return out;
}

// A member's symbols read on a copy of its own: a reader that fails must say why (the
// writer would otherwise put "bad value" in for it, and the fault would go unseen).
void check_symbol_reading(const Member &m) {
  tov *file = _tov_open_memory_image(m.name.c_str(), nullptr, m.data.data(), m.data.size());
  if (!file) abort();
  tov_clear_error();
  if (tov_recognize_format(file, TOV_FORMAT_OBJECT) && (file->flags & TOV_FILE_HAS_SYMBOLS)) {
    tov_clear_error();
    long bytes = file->target->symbol_array_size(file);
    if (bytes < 0 && tov_get_error() == TOV_ERR_NONE) abort();
    if (bytes > 0) {
      std::vector<asymbol *> symbols(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1);
      if (file->target->read_symbols(file, symbols.data()) < 0 && tov_get_error() == TOV_ERR_NONE)
        abort();
    }
  }
  tov_close(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = [] {
    tov_init();
    setenv("SOURCE_DATE_EPOCH", "0", 1);
    return true;
  }();
  (void)initialised;
  uint8_t flags = 0;
  std::vector<Member> members = parse(data, size, &flags);
  if (members.empty()) return 0;
  const bool traditional = flags & 4;
  for (const Member &m : members) check_symbol_reading(m);

  tov *archive = tov_new_named_file("fuzz.a", nullptr);
  if (!archive) return 0;
  archive->target = _tov_target_by_name("elf32-littlearm");
  archive->format = TOV_FORMAT_UNKNOWN;
  if (!tov_switch_to_memory_output(archive) || !tov_set_format(archive, TOV_FORMAT_ARCHIVE)) {
    tov_close_without_writing(archive);
    return 0;
  }
  archive->has_symbol_map = !(flags & 1);
  if (flags & 2) archive->flags |= TOV_FILE_DETERMINISTIC;
  if (traditional) archive->flags |= TOV_FILE_TRADITIONAL_FORMAT;
  tov *previous = nullptr;
  for (const Member &m : members) {
    tov *file = _tov_open_memory_image(m.name.c_str(), nullptr, m.data.data(), m.data.size());
    if (!file) abort();
    if (previous)
      previous->next_member = file;
    else
      tov_set_first_member(archive, file);
    previous = file;
  }
  // Writes the archive and closes the members; the bytes are then read back the way a
  // client reads an archive it holds in memory (members of an in-memory file cannot be
  // opened). An object member whose symbols cannot be read makes the map, and so the
  // archive, fail: then nothing is left to compare.
  if (!tov_reopen_memory_output_for_reading(archive)) {
    if (tov_get_error() == TOV_ERR_NONE) abort();
    tov_close_without_writing(archive);
    return 0;
  }
  auto *memory = static_cast<const tov_memory_buffer *>(archive->stream);
  Image image{std::string(reinterpret_cast<const char *>(memory->buffer), memory->size)};
  tov_close(archive);
  // Read back with the vector that wrote it: a member of another format must not make
  // detection prefer another vector.
  archive = tov_open_with_callbacks("fuzz.a", "elf32-littlearm", image_open, &image, image_pread,
                                    nullptr, image_stat);
  if (!archive) abort();
  tov_clear_error();
  if (!tov_recognize_format(archive, TOV_FORMAT_ARCHIVE)) abort();

  size_t index = 0;
  for (tov *m = tov_next_member(archive, nullptr); m; m = tov_next_member(archive, m), ++index) {
    if (index >= members.size()) abort();
    std::string expected = members[index].name;
    if (traditional && expected.size() > 15) expected.resize(15);
    if (!m->filename || expected != m->filename) abort();
    auto *header = static_cast<const tov_member_header *>(m->member_data);
    if (!header || header->size != members[index].data.size()) abort();
    std::string got(header->size, '\0');
    if (tov_seek(m, 0, SEEK_SET) != 0) abort();
    if (!got.empty() && tov_read(got.data(), got.size(), m) != got.size()) abort();
    if (got != members[index].data) abort();
  }
  if (index != members.size()) abort();
  tov_close(archive);
  return 0;
}
