// Library utilities: allocation that reports exhaustion as "memory exhausted" instead of
// stopping the program, byte-order access, reading file data into
// temporary or persistent buffers (mapped when large), the generic section-contents
// reader and writer, LEB128 coding and the page-size constants.

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "tov/tov.h"

// Supplies the low-level services that format code builds on. A static object sets the page values
// at program start, and the mapping threshold derived from them decides whether a read goes to
// ordinary memory or to a mapping. Readers first compare the request with the file's size, then
// map or read at the current position, so a caller seeks beforehand. Temporary results go back
// through _tov_munmap_temporary, while persistent mappings are recorded on the file until it is
// destroyed. Failures are mostly reported by a null or false result with the library error set;
// broken internal conditions abort.
unsigned long tov_page_size;
unsigned long tov_page_mask;
unsigned long tov_mmap_threshold;
// The `record` hook must be set before a section with contents_mapped is read; the generic reader
// aborts without it.
tov_section_mapping_hooks _tov_section_mapping_hooks;

namespace {

// Sizes with this bit set are treated as exhausted memory without asking the allocator. A negative
// length converted to the unsigned type is caught this way.
constexpr tov_size_type kTopBit = tov_size_type{1} << 63;

// The mapping records of a file: the mappings that live until the file is destroyed.
struct mapping_record {
  // Points to the older, full record; the newest one is at the head.
  mapping_record *next;
  uint32_t capacity;
  // The entries below this index are in use; the ones from it up to the capacity are
  // uninitialized.
  uint32_t count;
  struct {
    void *base;
    size_t length;
  } entries[];
};

// The file that holds the stream of `file` (archive members of normal archives live in
// their container).
tov *outermost_holder(tov *file) {
  // A thin archive stores no member data, so its member has a stream of its own and the walk stops
  // there. Nested normal archives are climbed to the outermost.
  while (file->container_archive && !file->container_archive->thin_archive)
    file = file->container_archive;
  return file;
}

struct page_size_setup {
  // Runs during static initialization, so the threshold is set by the time main begins.
  page_size_setup() { tov_init_pagesize(); }
} page_size_setup_at_start;

}  // namespace

void tov_init_pagesize() {
  long size = sysconf(_SC_PAGESIZE);
  if (size <= 0) _tov_abort_internal_error("libtov.c", __LINE__, "void tov_init_pagesize(void)");
  tov_page_size = static_cast<unsigned long>(size);
  // Works as a mask because a page size is a power of two: 4096 gives 0xfff. The threshold is then
  // 16384 bytes.
  tov_page_mask = tov_page_size - 1;
  tov_mmap_threshold = 4 * tov_page_size;
}

// ---------------------------------------------------------------------------------------
// Allocation

void *tov_malloc(tov_size_type size) {
  if (size & kTopBit) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return nullptr;
  }
  // malloc(0) may return null, which would look like exhaustion here; asking for one byte keeps
  // null an unambiguous failure.
  void *p = malloc(size ? size : 1);
  if (!p) tov_set_error(TOV_ERR_NO_MEMORY);
  return p;
}

void *tov_zmalloc(tov_size_type size) {
  if (size & kTopBit) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return nullptr;
  }
  // One byte for size zero, for the same reason as in tov_malloc.
  void *p = calloc(1, size ? size : 1);
  if (!p) tov_set_error(TOV_ERR_NO_MEMORY);
  return p;
}

// On failure the old block stays valid and still belongs to the caller; tov_realloc_or_free is the
// variant that gives it up.
void *tov_realloc(void *block, tov_size_type size) {
  if (size & kTopBit) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return nullptr;
  }
  // Size zero shrinks the block to one byte instead of passing zero to realloc, whose effect then
  // depends on the C library.
  void *p = block ? realloc(block, size ? size : 1) : malloc(size ? size : 1);
  if (!p) tov_set_error(TOV_ERR_NO_MEMORY);
  return p;
}

void *tov_realloc_or_free(void *block, tov_size_type size) {
  // Here null is not an error: the block is freed and the library error is left alone. A caller
  // that may pass zero must tell the two cases apart by the size.
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void *p = (size & kTopBit) ? nullptr : block ? realloc(block, size) : malloc(size);
  if (!p) {
    // realloc leaves the old block alive when it fails, so it is freed here. After this call the
    // old pointer is dead whatever the result.
    free(block);
    tov_set_error(TOV_ERR_NO_MEMORY);
  }
  return p;
}

// ---------------------------------------------------------------------------------------
// Byte order

namespace {

template <unsigned Bytes, bool BigEndian>
uint64_t get(const void *p) {
  // Going byte by byte puts no alignment demand on the pointer and does not depend on the host's
  // byte order.
  const auto *b = static_cast<const tov_byte *>(p);
  uint64_t v = 0;
  // Both loops feed the most significant byte first. The bytes 12 34 give 0x1234 as big-endian and
  // 0x3412 as little-endian.
  if constexpr (BigEndian)
    for (unsigned i = 0; i < Bytes; ++i) v = (v << 8) | b[i];
  else
    for (unsigned i = Bytes; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

template <unsigned Bytes, bool BigEndian>
void put(uint64_t v, void *p) {
  auto *b = static_cast<tov_byte *>(p);
  // Takes the value from its low end, so big-endian fills the field from its last byte backwards.
  // Bits above the field's width are dropped without notice.
  for (unsigned i = 0; i < Bytes; ++i) {
    b[BigEndian ? Bytes - 1 - i : i] = static_cast<tov_byte>(v);
    v >>= 8;
  }
}

template <unsigned Bytes>
int64_t sign_extend(uint64_t v) {
  if constexpr (Bytes == 8) return static_cast<int64_t>(v);
  // Flipping the sign bit and subtracting it extends the sign without a branch. For two bytes,
  // 0xFFFE becomes 0x7FFE, and minus 0x8000 that is -2; 0x0005 becomes 0x8005 and comes back as 5.
  constexpr uint64_t sign = uint64_t{1} << (Bytes * 8 - 1);
  return static_cast<int64_t>((v ^ sign) - sign);
}

}  // namespace

uint64_t tov_get_be16(const void *p) { return get<2, true>(p); }
uint64_t tov_get_le16(const void *p) { return get<2, false>(p); }
int64_t tov_get_signed_be16(const void *p) { return sign_extend<2>(get<2, true>(p)); }
int64_t tov_get_signed_le16(const void *p) { return sign_extend<2>(get<2, false>(p)); }
uint64_t tov_get_be24(const void *p) { return get<3, true>(p); }
uint64_t tov_get_le24(const void *p) { return get<3, false>(p); }
uint64_t tov_get_be32(const void *p) { return get<4, true>(p); }
uint64_t tov_get_le32(const void *p) { return get<4, false>(p); }
int64_t tov_get_signed_be32(const void *p) { return sign_extend<4>(get<4, true>(p)); }
int64_t tov_get_signed_le32(const void *p) { return sign_extend<4>(get<4, false>(p)); }
uint64_t tov_get_be64(const void *p) { return get<8, true>(p); }
uint64_t tov_get_le64(const void *p) { return get<8, false>(p); }
int64_t tov_get_signed_be64(const void *p) { return sign_extend<8>(get<8, true>(p)); }
int64_t tov_get_signed_le64(const void *p) { return sign_extend<8>(get<8, false>(p)); }
void tov_put_be16(uint64_t v, void *p) { put<2, true>(v, p); }
void tov_put_le16(uint64_t v, void *p) { put<2, false>(v, p); }
void tov_put_be24(uint64_t v, void *p) { put<3, true>(v, p); }
void tov_put_le24(uint64_t v, void *p) { put<3, false>(v, p); }
void tov_put_be32(uint64_t v, void *p) { put<4, true>(v, p); }
void tov_put_le32(uint64_t v, void *p) { put<4, false>(v, p); }
void tov_put_be64(uint64_t v, void *p) { put<8, true>(v, p); }
void tov_put_le64(uint64_t v, void *p) { put<8, false>(v, p); }

bool tov_write_be32_to_file(uint64_t value, tov *file) {
  tov_byte bytes[4];
  tov_put_be32(value, bytes);
  // A short write counts as failure, though some of the bytes may already be in the file.
  return tov_write(bytes, 4, file) == 4;
}

void tov_put_bits(uint64_t value, void *buffer, int bits, bool big_endian) {
  // The width is in bits but must be whole bytes, from 0 to 64; anything else is a caller's
  // mistake and aborts. A width of 0 writes nothing.
  if (bits % 8 != 0 || bits < 0 || bits > 64)
    _tov_abort_internal_error("libtov.c", __LINE__,
                              "void tov_put_bits(uint64_t, void *, int, _Bool)");
  auto *b = static_cast<tov_byte *>(buffer);
  int bytes = bits / 8;
  for (int i = 0; i < bytes; ++i) {
    b[big_endian ? bytes - 1 - i : i] = static_cast<tov_byte>(value);
    value >>= 8;
  }
}

uint64_t tov_get_bits(const void *buffer, int bits, bool big_endian) {
  if (bits % 8 != 0 || bits < 0 || bits > 64)
    _tov_abort_internal_error("libtov.c", __LINE__,
                              "uint64_t tov_get_bits(const void *, int, _Bool)");
  const auto *b = static_cast<const tov_byte *>(buffer);
  int bytes = bits / 8;
  uint64_t v = 0;
  // The index is mirrored for little-endian so that the most significant byte is again taken
  // first; tov_put_bits is the exact inverse.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[big_endian ? i : bytes - 1 - i];
  return v;
}

// ---------------------------------------------------------------------------------------
// Reading file data

namespace {

// Whether `count` bytes can come from the file at all; sets "file truncated" when the
// file's readable size is known to be smaller.
bool fits_readable_size(tov *file, tov_size_type count) {
  // A limit of zero means the size is not known, and the request passes. Otherwise a size field
  // from a damaged file is refused before memory is allocated for it.
  ufile_ptr limit = tov_readable_size(file);
  if (limit != 0 && limit < count) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return false;
  }
  return true;
}

}  // namespace

void *_tov_alloc_and_read(tov *file, tov_size_type alloc_size, tov_size_type read_size) {
  if (!fits_readable_size(file, read_size)) return nullptr;
  // The allocation may be larger than the read, for instance to leave room for a terminator, but
  // not smaller. Bytes past read_size are not filled from the file.
  if (read_size > alloc_size) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return nullptr;
  }
  void *buffer = tov_pool_alloc(file, alloc_size);
  if (!buffer) return nullptr;
  if (tov_read(buffer, read_size, file) != read_size) {
    // The pool would otherwise hold the useless buffer for as long as the file lives.
    tov_pool_release(file, buffer);
    return nullptr;
  }
  return buffer;
}

void *_tov_mmap_at_position(tov *file, size_t size, void **map_base, size_t *map_length) {
  // Position and size belong to the file that owns the stream, so for an archive member they are
  // taken from the container.
  tov *holder = outermost_holder(file);
  ufile_ptr file_size = tov_underlying_file_size(holder);
  uint64_t position = holder->position;
  // The first test makes sure that the subtraction in the second cannot wrap.
  if (file_size < position || file_size - position < size) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return nullptr;
  }
  // The private mapping is writable, so contents may be changed in memory without touching the
  // file.
  void *data =
      tov_mmap(holder, nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE,
               static_cast<file_ptr>(position - holder->member_offset), map_base, map_length);
  // Three outcomes must be told apart: null is an error, TOV_CANNOT_MAP asks the caller to read
  // instead, anything else is the data.
  return data == MAP_FAILED ? TOV_CANNOT_MAP : data;
}

void *_tov_map_or_read_at_position(tov *file, size_t size, void **map_base, size_t *map_length) {
  // Small requests are read into malloc memory. The zero length stored with that buffer is what
  // tells _tov_munmap_temporary to free it and not unmap it.
  if (size < tov_mmap_threshold) {
    if (!fits_readable_size(file, size)) return nullptr;
    void *buffer = tov_malloc(size);
    if (!buffer) return nullptr;
    if (tov_read(buffer, size, file) != size) {
      free(buffer);
      return nullptr;
    }
    *map_base = buffer;
    *map_length = 0;
    return buffer;
  }
  return _tov_mmap_at_position(file, size, map_base, map_length);
}

void _tov_munmap_temporary(void *base, size_t length) {
  // A null base means the data went into the caller's own buffer, so there is nothing to release.
  if (!base) return;
  if (length == 0) {
    free(base);
    return;
  }
  if (munmap(base, length) != 0)
    _tov_abort_internal_error("libtov.c", __LINE__, "void _tov_munmap_temporary(void *, size_t)");
}

bool _tov_mmap_read_temporary(void **data, size_t *size, void **base, tov *file, bool final_link) {
  // `size` works both ways: the byte count on entry, the mapped length on return. That length and
  // `base` are what _tov_munmap_temporary needs.
  size_t count = *size;
  // A large request is mapped in a final link even if the caller brought a buffer; otherwise only
  // when there is no buffer and the file is no plugin placeholder.
  if (count >= tov_mmap_threshold &&
      (final_link || (!*data && !(file->flags & TOV_FILE_PLUGIN_PLACEHOLDER)))) {
    void *map_base = nullptr;
    size_t map_length = 0;
    void *mapped = _tov_map_or_read_at_position(file, count, &map_base, &map_length);
    if (!mapped) return false;
    // When mapping is impossible, control falls through to the ordinary read below, at the same
    // file position.
    if (mapped != TOV_CANNOT_MAP) {
      *data = mapped;
      *base = map_base;
      *size = map_length;
      return true;
    }
  }
  if (*data) {
    *base = nullptr;
    *size = 0;
    return tov_read(*data, count, file) == count;
  }
  if (!fits_readable_size(file, count)) return false;
  void *buffer = tov_malloc(count);
  if (!buffer) return false;
  *data = buffer;
  *base = buffer;
  *size = 0;
  // The outputs are set before this read, so the buffer can be released through `base` even when
  // the read fails.
  return tov_read(buffer, count, file) == count;
}

void *_tov_map_persistent(tov *file, size_t size) {
  // Small data live in the file's pool and need no mapping record; either way the result lasts as
  // long as the file.
  if (size < tov_mmap_threshold) return _tov_alloc_and_read(file, size, size);
  void *map_base = nullptr;
  size_t map_length = 0;
  void *data = _tov_mmap_at_position(file, size, &map_base, &map_length);
  if (data == TOV_CANNOT_MAP) return _tov_alloc_and_read(file, size, size);
  if (!data) return nullptr;

  auto *record = static_cast<mapping_record *>(file->mapped_pages);
  // A new record is needed for the first mapping of a file and again whenever the newest record is
  // full.
  if (!record || record->count == record->capacity) {
    // A new record of one page's worth of entries, newest first.
    uint32_t capacity = static_cast<uint32_t>(tov_page_size / 16 - 1);
    // With 4096-byte pages the capacity is 4096 / 16 - 1 = 255 entries; on a 64-bit host their
    // 4080 bytes and the 16-byte head fill one page.
    auto *fresh = static_cast<mapping_record *>(
        malloc(sizeof(mapping_record) + capacity * sizeof(record->entries[0])));
    if (!fresh) {
      // A mapping that cannot be recorded would never be released, so it is undone at once.
      munmap(map_base, map_length);
      tov_set_error(TOV_ERR_NO_MEMORY);
      return nullptr;
    }
    fresh->next = record;
    fresh->capacity = capacity;
    fresh->count = 0;
    file->mapped_pages = record = fresh;
  }
  record->entries[record->count].base = map_base;
  record->entries[record->count].length = map_length;
  ++record->count;
  return data;
}

// Unmaps every persistent mapping of a file and frees the records (file destruction).
void _tov_release_persistent_mappings(tov *file) {
  auto *record = static_cast<mapping_record *>(file->mapped_pages);
  while (record) {
    // Only the first `count` entries hold mappings.
    for (uint32_t i = 0; i < record->count; ++i)
      munmap(record->entries[i].base, record->entries[i].length);
    // Fetched before the record that holds it is freed.
    mapping_record *next = record->next;
    free(record);
    record = next;
  }
  // Leaves an empty list, so a second call does nothing.
  file->mapped_pages = nullptr;
}

// ---------------------------------------------------------------------------------------
// Section contents

bool _tov_generic_get_section_contents(tov *file, asection *section, void *buffer, file_ptr offset,
                                       tov_size_type count) {
  if (count == 0) return true;
  if (section->compression_state == 2 || section->compression_state == 3) {
    _tov_report_message("%pB: unable to get decompressed section %pA", file, section);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  // A mapped section receives its contents through section->contents, so a buffer, or contents
  // already present, contradicts the request.
  if (section->contents_mapped && (buffer || section->contents)) {
    _tov_report_message("%pB: mapped section %pA has non-NULL buffer", file, section);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  // When reading, a nonzero original_size is the limit, because it and not the present size bounds
  // the range allowed; for a file being written the present size counts.
  tov_size_type limit = (file->access_mode == TOV_ACCESS_WRITE || section->original_size == 0)
                            ? section->size
                            : section->original_size;
  uint64_t start = static_cast<uint64_t>(offset);
  // The middle test catches wrap-around: start 16 with a count of 2^64 - 8 adds up to 8, which is
  // below 16.
  if (offset < 0 || start + count < start || start + count > limit) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  // A member of a normal archive shares the stream with its neighbours, so the range must also end
  // within the member's own size, or bytes of the next member would be returned.
  if (file->member_data && file->container_archive && !file->container_archive->thin_archive) {
    auto *header = static_cast<const tov_member_header *>(file->member_data);
    uint64_t end = start + count + static_cast<uint64_t>(section->file_offset);
    if (section->file_offset < 0 || end < start + count || end > header->size) {
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      return false;
    }
  }
  // Contents copied into the caller's buffer come straight from the file's mapping when
  // it serves them.
  const file_ptr at = section->file_offset + offset;
  // On success neither a seek nor a read takes place, so the file position must not be relied on
  // after this function.
  if (!section->contents_mapped &&
      _tov_copy_if_viewable(file, static_cast<uint64_t>(at), buffer, count))
    return true;
  if (tov_seek(file, at, SEEK_SET) != 0) return false;

  if (section->contents_mapped) {
    if (!file->target || file->target->flavour != TOV_FLAVOUR_ELF)
      _tov_abort_internal_error(
          "libtov.c", __LINE__,
          "_Bool _tov_generic_get_section_contents(tov *, sec_ptr, void *, file_ptr, "
          "tov_size_type)");
    bool (*record)(asection *, void *, size_t) = _tov_section_mapping_hooks.record;
    if (!record)
      _tov_abort_internal_error(
          "libtov.c", __LINE__,
          "_Bool _tov_generic_get_section_contents(tov *, sec_ptr, void *, file_ptr, "
          "tov_size_type)");
    void *map_base = nullptr;
    size_t map_length = 0;
    void *mapped = _tov_mmap_at_position(file, count, &map_base, &map_length);
    if (!mapped) return false;
    if (mapped != TOV_CANNOT_MAP) {
      // Once recorded, the mapping is the section's to release; if recording fails, it is still
      // this function's and is unmapped here.
      if (!record(section, map_base, map_length)) {
        munmap(map_base, map_length);
        return false;
      }
      section->contents = static_cast<tov_byte *>(mapped);
      return true;
    }
    // The file cannot be mapped: the contents are read into memory of their own, which
    // the section's record frees with the file.
    if (!fits_readable_size(file, count)) return false;
    auto *contents = static_cast<tov_byte *>(tov_malloc(count));
    if (!contents) {
      _tov_report_message("error: %pB(%pA) is too large (%#lx bytes)", file, section,
                          static_cast<long>(count));
      return false;
    }
    // Length zero marks malloc memory, the same convention as with temporary buffers.
    if (!record(section, contents, 0)) {
      free(contents);
      return false;
    }
    section->contents = contents;
    return tov_read(contents, count, file) == count;
  }
  return tov_read(buffer, count, file) == count;
}

bool _tov_generic_write_section_contents(tov *file, asection *section, const void *data,
                                         file_ptr offset, tov_size_type count) {
  // An empty write succeeds without moving the file position.
  if (count == 0) return true;
  if (tov_seek(file, section->file_offset + offset, SEEK_SET) != 0) return false;
  return tov_write(data, count, file) == count;
}

// ---------------------------------------------------------------------------------------
// Small helpers

unsigned tov_ceil_log2(uint64_t n) {
  // Zero and one both give 0, which also keeps n - 1 from wrapping for zero.
  if (n <= 1) return 0;
  unsigned k = 0;
  // Counts the bits of n - 1, which rounds up: 5 leaves 4, three bits, so 3; 8 leaves 7, also 3; 9
  // leaves 8, so 4.
  uint64_t v = n - 1;
  while (v) {
    ++k;
    v >>= 1;
  }
  return k;
}

bool _tov_generic_local_label_test(tov *file, const char *name) {
  // Where symbols carry an underscore prefix, local labels begin with 'L', otherwise with a dot. A
  // missing file or target counts as having no prefix.
  char local = (file && file->target && file->target->symbol_prefix_char == '_') ? 'L' : '.';
  return name && name[0] == local;
}

namespace {

// The 7-bit groups of one LEB128 number: their value (bits past 64 dropped), how many bits
// and bytes they take, and the last byte, whose bit 6 is the sign of the signed form.
struct leb128_groups {
  uint64_t value = 0;
  unsigned shift = 0, count = 0;
  tov_byte last = 0;
};

// Stops at the first byte with bit 7 clear and has no end pointer, so the caller must know that
// the number ends inside the buffer. Otherwise _tov_leb128_read_bounded is the one to use.
leb128_groups read_leb128_groups(const tov_byte *buffer) {
  leb128_groups g;
  do {
    g.last = buffer[g.count++];
    // The lowest group comes first: E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. The
    // guard avoids shifts of 64 or more, which C++ leaves undefined; such groups are still
    // counted.
    if (g.shift < 64) g.value |= static_cast<uint64_t>(g.last & 0x7f) << g.shift;
    g.shift += 7;
  } while (g.last & 0x80);
  return g;
}

}  // namespace

uint64_t _tov_leb128_read_unsigned(tov *file, const tov_byte *buffer, unsigned *length) {
  leb128_groups g = read_leb128_groups(buffer);
  if (length) *length = g.count;
  return g.value;
}

int64_t _tov_leb128_read_signed(tov *file, const tov_byte *buffer, unsigned *length) {
  leb128_groups g = read_leb128_groups(buffer);
  // Fills the bits above the last group with ones when its bit 6 is set: the single byte 7F has
  // value 0x7F and shift 7 and becomes -1. Once 64 bits are filled there is nothing to extend.
  if (g.shift < 64 && (g.last & 0x40)) g.value |= ~uint64_t{0} << g.shift;
  if (length) *length = g.count;
  return static_cast<int64_t>(g.value);
}

uint64_t _tov_leb128_read_bounded(tov *file, const tov_byte **cursor, bool sign,
                                  const tov_byte *end) {
  const tov_byte *p = *cursor;
  uint64_t value = 0;
  unsigned shift = 0;
  tov_byte byte = 0;
  // Ends at `end` even if the last byte asks for another. The value is then made of the groups
  // seen so far and the cursor stands at `end`; an empty range gives 0 and leaves the cursor in
  // place.
  while (p < end) {
    byte = *p++;
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    if (!(byte & 0x80)) break;
  }
  *cursor = p;
  if (sign && shift < 64 && (byte & 0x40)) value |= ~uint64_t{0} << shift;
  return value;
}

tov_byte *_tov_leb128_write_unsigned(tov_byte *buffer, tov_byte *end, uint64_t value) {
  // Testing after the body makes zero take one byte.
  do {
    if (buffer > end) return nullptr;
    tov_byte byte = value & 0x7f;
    value >>= 7;
    // Bit 7 is set only while bits remain: 300 is written as AC 02. The result points just past
    // the last byte written, ready for the next number.
    if (value) byte |= 0x80;
    *buffer++ = byte;
  } while (value);
  return buffer;
}
