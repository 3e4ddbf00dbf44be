// Archive reading over arbitrary bytes: recognition with the symbol map and long-name table,
// the map's entries and the members they name, and a walk of every member with its header
// stat and object recognition. The bytes are read through caller-supplied callbacks, the way
// a client reads an archive it holds in memory. Thin archives are recognised but their
// members are not opened: they name files of the machine, not of the input.

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tov/archive.h"
#include "tov/tov.h"

namespace {

struct Image {
  const uint8_t *data;
  size_t size;
};

void *image_open(tov *, void *closure) { return closure; }

file_ptr image_pread(tov *, void *stream, void *buffer, file_ptr count, file_ptr offset) {
  auto *image = static_cast<Image *>(stream);
  if (offset < 0 || static_cast<uint64_t>(offset) >= image->size) return 0;
  size_t n = image->size - static_cast<size_t>(offset);
  if (static_cast<uint64_t>(count) < n) n = static_cast<size_t>(count);
  memcpy(buffer, image->data + offset, n);
  return static_cast<file_ptr>(n);
}

int image_stat(tov *, void *stream, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  sb->st_mode = S_IFREG | 0644;
  sb->st_size = static_cast<off_t>(static_cast<Image *>(stream)->size);
  return 0;
}

// Members whose data begin "OBJ" are objects of one code section, so that recognition of
// members takes part.
tov_cleanup object_recognize(tov *file) {
  char magic[3];
  if (tov_read(magic, 3, file) != 3 || memcmp(magic, "OBJ", 3) != 0) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return nullptr;
  }
  asection *s = tov_create_section_with_flags(file, ".text", TOV_SF_OCCUPIES_MEMORY | TOV_SF_CODE);
  if (!s) return nullptr;
  s->size = tov_readable_size(file);
  return _tov_nothing_to_undo;
}

tov_target make_target(const char *name, tov_byte_order order) {
  tov_target t = binary_target;
  t.name = name;
  t.header_endianness = order;
  t.member_name_max_length = 15;
  t.recognize[TOV_FORMAT_OBJECT] = object_recognize;
  t.recognize[TOV_FORMAT_ARCHIVE] = _tov_archive_recognize;
  t.init_new_file[TOV_FORMAT_ARCHIVE] = _tov_archive_init_new_file;
  t.release_on_close = _tov_generic_release_on_close;
  t.read_archive_map = _tov_read_archive_map;
  t.read_long_names = _tov_read_long_names;
  t.read_member_header = _tov_read_member_header;
  t.open_next_member = _tov_generic_open_next_member;
  t.member_at_map_index = _tov_member_at_map_index;
  t.member_stat = _tov_generic_member_stat;
  return t;
}

const tov_target kLittle = make_target("fuzz-archive-little", TOV_ORDER_LITTLE_ENDIAN);
const tov_target kBig = make_target("fuzz-archive-big", TOV_ORDER_BIG_ENDIAN);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    tov_set_program_name("fuzz_archive");
    tov_init();
    tov_install_error_hook([](const char *, va_list) {});
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  // The first byte picks the byte order of BSD maps.
  const tov_target &target = (data[0] & 1) ? kBig : kLittle;
  Image image{data + 1, size - 1};
  tov *archive = tov_open_with_callbacks("fuzz.a", nullptr, image_open, &image, image_pread,
                                         nullptr, image_stat);
  if (!archive) return 0;
  archive->target = &target;
  archive->implicit_target = 0;
  if (tov_recognize_format(archive, TOV_FORMAT_ARCHIVE) && !archive->thin_archive) {
    tov_archive_map_entry *entry = nullptr;
    unsigned looked_up = 0;
    for (long i = tov_archive_map_next_entry(archive, -1, &entry); i >= 0 && looked_up < 16;
         i = tov_archive_map_next_entry(archive, i, &entry), ++looked_up) {
      volatile size_t n = strlen(entry->name);
      (void)n;
      archive->target->member_at_map_index(archive, static_cast<unsigned long>(i));
    }
    tov *previous = nullptr;
    for (unsigned count = 0; count < 4096; ++count) {
      tov *member = tov_next_member(archive, previous);
      if (previous && previous != member) tov_close(previous);
      if (!member || member == previous) break;
      struct stat sb;
      _tov_generic_member_stat(member, &sb);
      tov_recognize_format(member, TOV_FORMAT_OBJECT);
      previous = member;
    }
  }
  tov_close(archive);
  return 0;
}
