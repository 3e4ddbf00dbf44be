// Compressed sections: recognising the two stored forms, decompressing on a whole-section
// read, compressing sections for output and renaming debug sections for a copy. What
// depends on the format's own compression headers (ELF: the header layouts by class, the
// section-header flag, class conversion) is reached through the target vector's
// `compression_headers`.

#include "tov/compress.h"

#include <strings.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tov/cursor.h"
#include "tov/tov.h"
#include "tov/writer.h"

namespace {

// Moves a section between its stored and its uncompressed bytes, with the section's
// compression_state, size, stored_size and contents as the shared record of where it stands. On
// input, preparation parses the header and swaps the sizes without inflating; the later
// whole-section read goes by that state to fetch the stored bytes, step over the header and
// inflate. For output, one routine moves an existing zlib stream behind a new header, compresses
// afresh or keeps the bytes plain, then sets the state to match. A format header size of 0 stands
// for the legacy 12-byte header.
constexpr const char kSource[] = "compress.c";

// The format's own compression headers, or null.
const tov_compression_header_ops *header_ops(const tov *file) {
  return file->target ? file->target->compression_headers : nullptr;
}

// Bytes a read delivers. Outside write access a nonzero original_size wins over size, even when it
// is the smaller: with size 120 and original_size 100, 100 bytes are read.
tov_size_type read_size(const tov *file, const asection *section) {
  if (file->access_mode != TOV_ACCESS_WRITE && section->original_size != 0)
    return section->original_size;
  return section->size;
}

// Bytes a buffer needs: the larger of the two sizes outside write access, so it is never less than
// read_size. With size 120 and original_size 100 the buffer has 120 bytes, of which a read fills
// 100.
tov_size_type allocation_size(const tov *file, const asection *section) {
  if (file->access_mode != TOV_ACCESS_WRITE && section->original_size > section->size)
    return section->original_size;
  return section->size;
}

// Guards the casts to zlib's uInt counters, which would otherwise cut a longer length short.
bool fits_32(uint64_t v) { return v <= 0xffffffffu; }

// Deflate never expands more than 1032 to 1 (a 258-byte match for two bits); a zstd
// frame's bound comes from walking its block headers. A stated uncompressed size beyond
// what the stream can deliver is a lie, refused before anything is allocated for it.
bool stream_can_deliver(bool zstd, const tov_byte *stream, tov_size_type length,
                        tov_size_type expected) {
  if (zstd) {
    unsigned long long bound = ZSTD_decompressBound(stream, length);
    // The error value is itself a huge number, so it must be ruled out before the comparison or a
    // malformed stream would pass for any size.
    return bound != ZSTD_CONTENTSIZE_ERROR && expected <= bound;
  }
  // Beyond this length the product below would wrap, and no 64-bit size could be refused anyway.
  // Otherwise a 10-byte stream may claim up to 10 * 1032 + 1032 = 11352 bytes.
  if (length > ~uint64_t{0} / 1032) return true;
  return expected <= length * 1032 + 1032;
}

// The legacy header's magic, unless the section is a string section that merely begins
// with that text.
bool legacy_magic(const asection *section, const tov_byte *header) {
  if (memcmp(header, "ZLIB", 4) != 0) return false;
  // Byte 4 is the top byte of the big-endian size. A printable character there would mean a size
  // of at least 0x20 << 56, or 2^61 bytes, so it is taken as string text that goes on after
  // "ZLIB".
  if (section->name && strcmp(section->name, ".debug_str") == 0 && header[4] >= 0x20 &&
      header[4] < 0x7f)
    return false;
  return true;
}

struct KindRow {
  const char *name;
  tov_compression_kind kind;
};
// Name lookups; the first row of a kind is its printed name.
constexpr KindRow kKindNames[] = {
    {"none", TOV_COMPRESS_NONE}, {"zlib-gnu", TOV_COMPRESS_ZLIB_LEGACY},
    {"zlib", TOV_COMPRESS_ZLIB}, {"zlib-gabi", TOV_COMPRESS_ZLIB},
    {"zstd", TOV_COMPRESS_ZSTD},
};

}  // namespace

// A null name matches no row and gives TOV_COMPRESS_UNKNOWN, as an unlisted name does.
tov_compression_kind tov_compression_kind_by_name(const char *name) {
  for (const KindRow &row : kKindNames)
    if (name && strcasecmp(name, row.name) == 0) return row.kind;
  return TOV_COMPRESS_UNKNOWN;
}

// Returns the first matching row, so TOV_COMPRESS_ZLIB prints as "zlib" and not "zlib-gabi"; the
// order of the table matters.
const char *tov_compression_kind_name(tov_compression_kind kind) {
  for (const KindRow &row : kKindNames)
    if (row.kind == kind) return row.name;
  return nullptr;
}

// Without format operations the answer is 0, which callers take as "use the legacy header" and
// replace with 12.
int tov_compression_header_size(tov *file, asection *section) {
  const tov_compression_header_ops *ops = header_ops(file);
  return ops ? ops->header_size(file, section) : 0;
}

// Needs section->size to hold the uncompressed size at the time of the call, since that is the
// value recorded. The format's writer goes first; when it declines, the legacy header is written.
void tov_update_compression_header(tov *file, tov_byte *contents, asection *section) {
  if (!(file->flags & TOV_FILE_COMPRESS))
    _tov_abort_internal_error(kSource, 154, "tov_update_compression_header");
  if (const tov_compression_header_ops *ops = header_ops(file))
    if (ops->write_header(file, contents, section)) return;
  tov_io::ByteWriter<true> w(contents, TOV_LEGACY_COMPRESSION_HEADER_SIZE);
  w.put_bytes("ZLIB");
  w.put64(section->size);
  // The 12 legacy bytes are all magic and size, leaving no room for an alignment, so the section
  // falls back to byte alignment.
  section->align_log2 = 0;
}

// Reads only the header and leaves the section's state as it found it. When the read fails or no
// header is recognised, the result is false and the size reported is the section's own, so callers
// can use it as the uncompressed size.
bool _tov_read_compression_info(tov *file, asection *section, int *header_size,
                                tov_size_type *uncompressed_size, unsigned *align_log2,
                                unsigned *ch_type) {
  int h = tov_compression_header_size(file, section);
  unsigned count = h ? static_cast<unsigned>(h) : TOV_LEGACY_COMPRESSION_HEADER_SIZE;
  // Sized for the largest header; count is 12 or 24.
  tov_byte header[TOV_ELF64_COMPRESSION_HEADER_SIZE];
  *align_log2 = 0;
  *ch_type = 0;
  *header_size = h;

  unsigned saved_state = section->compression_state;
  // The header is wanted as stored, so the state is none during the read. It is restored before
  // the result is checked, which keeps a failed read from changing the section.
  section->compression_state = TOV_COMPRESSION_NONE;
  bool read = tov_get_section_contents(file, section, header, 0, count);
  section->compression_state = saved_state;
  if (!read) {
    *uncompressed_size = section->size;
    return false;
  }
  if (h != 0) {
    // A header that does not parse still returns true, with a header size of -1: the section is
    // marked compressed but cannot be decoded. Callers must test the header size before using the
    // other values.
    if (!header_ops(file)->parse_header(file, header, ch_type, uncompressed_size, align_log2))
      *header_size = -1;
    return true;
  }
  if (legacy_magic(section, header)) {
    *uncompressed_size = tov_get_be64(header + 4);
    return true;
  }
  *uncompressed_size = section->size;
  return false;
}

bool tov_section_has_compression_header(tov *file, asection *section) {
  int h;
  tov_size_type size;
  unsigned align, type;
  // The order of the tests matters: size is looked at only after h shows that the header was
  // parsed. A section that states an uncompressed size of 0 does not count.
  return _tov_read_compression_info(file, section, &h, &size, &align, &type) && h >= 0 && size > 0;
}

// Switches the section to its uncompressed view without inflating: a 100-byte section whose header
// states 400 ends with stored_size 100 and size 400. The section is changed only after every check
// has passed, so a failure leaves its sizes and state alone.
bool tov_prepare_section_decompression(tov *file, asection *section) {
  int h = tov_compression_header_size(file, section);
  unsigned count = h ? static_cast<unsigned>(h) : TOV_LEGACY_COMPRESSION_HEADER_SIZE;
  tov_byte header[TOV_ELF64_COMPRESSION_HEADER_SIZE];
  // Must run once, on an untouched section. The header read comes last and is tried only when the
  // other conditions hold.
  if (section->original_size != 0 || section->contents ||
      section->compression_state != TOV_COMPRESSION_NONE ||
      !tov_get_section_contents(file, section, header, 0, count)) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  tov_size_type uncompressed;
  // The legacy header names neither type nor alignment, so these defaults stand for it: a zlib
  // stream and alignment power 0.
  unsigned type = TOV_ELFCOMPRESS_ZLIB, align = 0;
  if (h == 0) {
    if (memcmp(header, "ZLIB", 4) != 0) {
      tov_set_error(TOV_ERR_WRONG_FORMAT);
      return false;
    }
    uncompressed = tov_get_be64(header + 4);
  } else if (!header_ops(file)->parse_header(file, header, &type, &uncompressed, &align)) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  // _tov_inflate_section_data takes only 32-bit lengths for zlib; larger sizes are turned down
  // here, for zstd too, before the section is changed.
  if (!fits_32(section->size) || !fits_32(uncompressed)) {
    tov_set_error(TOV_ERR_NONREPRESENTABLE_SECTION);
    return false;
  }
  section->stored_size = section->size;
  section->size = uncompressed;
  // The alignment of the uncompressed bytes replaces that of the stored ones; a power above 62 is
  // ignored and the old alignment stays.
  if (align <= 62) section->align_log2 = align;
  section->compression_state =
      type == TOV_ELFCOMPRESS_ZSTD ? TOV_COMPRESSION_ZSTD_ON_READ : TOV_COMPRESSION_ZLIB_ON_READ;
  return true;
}

bool _tov_inflate_section_data(bool zstd, const tov_byte *input, tov_size_type input_length,
                               tov_byte *output, tov_size_type expected_length) {
  if (zstd) {
    // The output capacity is exactly the expected length, so a longer result makes zstd report an
    // error, and a shorter one fails the comparison below.
    size_t got = ZSTD_decompress(output, expected_length, input, input_length);
    return !ZSTD_isError(got) && got == expected_length;
  }
  if (!fits_32(input_length) || !fits_32(expected_length)) return false;
  z_stream strm{};
  strm.next_in = const_cast<Bytef *>(input);
  strm.avail_in = static_cast<uInt>(input_length);
  strm.next_out = output;
  strm.avail_out = static_cast<uInt>(expected_length);
  if (inflateInit(&strm) != Z_OK) return false;
  int rc = Z_OK;
  // A section may hold several streams one after another; each ends with Z_STREAM_END
  // and the next starts after a reset.
  while (strm.avail_in > 0 && strm.avail_out > 0) {
    // With Z_FINISH, Z_STREAM_END means this stream ended within the remaining output; any other
    // code leaves the loop as a failure. Streams of 300 and 100 bytes take avail_out from 400 to
    // 100 to 0.
    rc = inflate(&strm, Z_FINISH);
    if (rc != Z_STREAM_END) break;
    // The reset keeps the input and output positions, so the next stream goes on where this one
    // stopped. It also turns rc back to Z_OK, which the final test relies on.
    rc = inflateReset(&strm);
  }
  int end = inflateEnd(&strm);
  // A full output buffer is required as well, because input that runs out between streams leaves
  // rc at Z_OK with too few bytes written.
  return end == Z_OK && rc == Z_OK && strm.avail_out == 0;
}

// Chooses by compression_state: none reads straight from the file, raw copies the bytes held in
// memory, and the on-read states fetch and inflate. A buffer allocated here is freed again on
// failure, while one passed in by the caller is never freed.
bool tov_read_whole_section(tov *file, asection *section, tov_byte **buffer) {
  tov_size_type alloc = allocation_size(file, section);
  tov_size_type want = read_size(file, section);
  // An empty section succeeds and sets *buffer to null even if the caller passed a buffer, so a
  // caller must keep its own pointer to free it.
  if (alloc == 0) {
    *buffer = nullptr;
    return true;
  }
  tov_byte *p = *buffer;
  // Checked only when a buffer would have to be allocated for bytes that are not already in
  // memory.
  if (!p && section->compression_state != TOV_COMPRESSION_RAW &&
      _tov_section_size_implausible(file, section)) {
    _tov_report_message("error: %pB(%pA) is too large (%#lx bytes)", file, section,
                        static_cast<unsigned long>(want));
    return false;
  }

  switch (section->compression_state) {
    case TOV_COMPRESSION_NONE: {
      if (!p && !section->contents_mapped) {
        p = static_cast<tov_byte *>(tov_malloc(alloc));
        if (!p) {
          if (tov_get_error() == TOV_ERR_NO_MEMORY)
            _tov_report_message("error: %pB(%pA) is too large (%#lx bytes)", file, section,
                                static_cast<unsigned long>(alloc));
          return false;
        }
      }
      if (!tov_get_section_contents(file, section, p, 0, want)) {
        if (p != *buffer) free(p);
        return false;
      }
      *buffer = p;
      return true;
    }

    // Raw contents are handed out as they are, header and compressed stream included; size already
    // counts those bytes.
    case TOV_COMPRESSION_RAW:
      if (!section->contents) {
        tov_set_error(TOV_ERR_INVALID_OPERATION);
        return false;
      }
      if (!p) {
        p = static_cast<tov_byte *>(tov_malloc(alloc));
        if (!p) return false;
        *buffer = p;
      }
      // The caller may pass the section's own contents as the buffer; memcpy on overlapping ranges
      // is undefined, so that case copies nothing.
      if (p != section->contents) memcpy(p, section->contents, want);
      return true;

    default: {
      bool zstd = section->compression_state == TOV_COMPRESSION_ZSTD_ON_READ;
      tov_size_type stored = section->stored_size;
      auto *compressed = static_cast<tov_byte *>(tov_malloc(stored));
      if (!compressed) return false;
      tov_size_type saved_size = section->size;
      tov_size_type saved_original = section->original_size;
      unsigned saved_state = section->compression_state;
      // For this one read the section is made to look like a plain section of the stored size. All
      // three fields are put back before the result is checked, so a failed read leaves no trace.
      section->original_size = 0;
      section->size = stored;
      section->compression_state = TOV_COMPRESSION_NONE;
      bool read = tov_get_section_contents(file, section, compressed, 0, stored);
      section->size = saved_size;
      section->original_size = saved_original;
      section->compression_state = saved_state;
      if (!read) {
        free(compressed);
        return false;
      }
      int h = tov_compression_header_size(file, section);
      tov_size_type header = h ? static_cast<unsigned>(h) : TOV_LEGACY_COMPRESSION_HEADER_SIZE;
      // Without this check the subtraction below would wrap: 8 stored bytes less a 12-byte header
      // would give a stream length near 2^64.
      if (stored < header) {
        free(compressed);
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
      const tov_byte *stream = compressed + header;
      tov_size_type stream_length = stored - header;
      if (!p) {
        // Guards the allocation against an inflated size claim, so it is not needed when the
        // caller's buffer already exists.
        if (!stream_can_deliver(zstd, stream, stream_length, want)) {
          free(compressed);
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
        p = static_cast<tov_byte *>(tov_malloc(alloc));
        if (!p) {
          free(compressed);
          return false;
        }
      }
      if (!_tov_inflate_section_data(zstd, stream, stream_length, p, want)) {
        tov_set_error(TOV_ERR_BAD_VALUE);
        if (p != *buffer) free(p);
        free(compressed);
        return false;
      }
      free(compressed);
      *buffer = p;
      return true;
    }
  }
}

// Takes over section->contents, which must come from malloc, and on success replaces it with a
// block from the file's pool. The return value is the uncompressed size whether or not compression
// paid off; size and compression_state tell which. On failure section->contents still points to a
// malloc'd block for the caller to free.
tov_size_type tov_compress_section_contents(tov *file, asection *section) {
  constexpr tov_size_type kFailed = ~tov_size_type{0};
  tov_byte *input = section->contents;
  // The null section asks for the header this file will write, which can differ in size from the
  // one the section has now.
  int new_header_size = tov_compression_header_size(file, nullptr);
  if (new_header_size == 0) new_header_size = TOV_LEGACY_COMPRESSION_HEADER_SIZE;
  tov_size_type n = static_cast<unsigned>(new_header_size);

  int old_header_size;
  tov_size_type uncompressed;
  unsigned align, ch_type;
  bool compressed =
      _tov_read_compression_info(file, section, &old_header_size, &uncompressed, &align, &ch_type);
  if (compressed && old_header_size < 0)
    _tov_abort_internal_error(kSource, 586, "tov_compress_section_contents");
  // A stated size equal to the failure value could not be told apart from failure by the caller.
  if (uncompressed == kFailed) return kFailed;
  bool legacy = compressed && old_header_size == 0;
  if (legacy) old_header_size = TOV_LEGACY_COMPRESSION_HEADER_SIZE;
  bool zstd_out = (file->flags & TOV_FILE_COMPRESS_ZSTD) != 0;

  tov_byte *result = nullptr;
  tov_size_type result_size = 0;
  tov_size_type compressed_size = 0;
  bool keep_uncompressed = false;
  bool moved = false;

  if (compressed) {
    tov_size_type stream_length = section->size - static_cast<unsigned>(old_header_size);
    const tov_byte *stream = input + old_header_size;
    // A 1000-byte legacy section going behind a 24-byte header has a 988-byte stream and a new
    // size of 1012; it is moved only if the uncompressed size is above 1012.
    compressed_size = stream_length + n;
    bool zlib_stream = legacy || ch_type == TOV_ELFCOMPRESS_ZLIB;
    if (zlib_stream && !zstd_out && compressed_size < uncompressed) {
      // The zlib stream moves behind a header of the other form, unchanged.
      result = static_cast<tov_byte *>(tov_pool_alloc(file, compressed_size));
      if (!result) return kFailed;
      result_size = compressed_size;
      // The header is filled in below; the stream goes behind its room.
      tov_io::ByteWriter<false> w(result, result_size);
      w.put_zeros(n);
      w.put_bytes(stream, stream_length);
      if (!w.ok()) _tov_abort_internal_error(kSource, 587, "tov_compress_section_contents");
      moved = true;
    } else {
      bool zstd_in = !legacy && ch_type == TOV_ELFCOMPRESS_ZSTD;
      tov_byte *plain = nullptr;
      // The tests run in this order so that plain is allocated only for a believable size and
      // inflated into only once it exists. It is still null if the first test fails, which free
      // accepts.
      if (!stream_can_deliver(zstd_in, stream, stream_length, uncompressed) ||
          !(plain = static_cast<tov_byte *>(tov_malloc(uncompressed))) ||
          !_tov_inflate_section_data(zstd_in, stream, stream_length, plain, uncompressed)) {
        free(plain);
        tov_set_error(TOV_ERR_BAD_VALUE);
        return kFailed;
      }
      // From here the section owns the inflated block instead. Both input and section->contents
      // must change together, so that a later failure frees the live block and not the one
      // released here.
      free(input);
      input = plain;
      if (align <= 62) section->align_log2 = align;
      section->contents = plain;
      section->flags |= TOV_SF_CONTENTS_IN_MEMORY;
      section->compression_state = TOV_COMPRESSION_NONE;
      section->size = uncompressed;
      // Here compressed_size is at least uncompressed, so a block of that size is sure to hold the
      // plain bytes copied into it below.
      if (zlib_stream && !zstd_out) {
        // It could have moved but would not be smaller: keep it uncompressed.
        result = static_cast<tov_byte *>(tov_pool_alloc(file, compressed_size));
        if (!result) return kFailed;
        result_size = compressed_size;
        keep_uncompressed = true;
      }
    }
  }

  if (!moved && !keep_uncompressed) {
    tov_size_type bound = compressBound(uncompressed);
    // zstd's own bound can exceed zlib's for small inputs; room for either keeps an
    // incompressible input from failing the compressor instead of staying uncompressed.
    if (zstd_out) bound = std::max<tov_size_type>(bound, ZSTD_compressBound(uncompressed));
    // The compressor writes from offset n, leaving room in front for a header that is filled in
    // only if the result is kept.
    tov_size_type capacity = n + bound;
    result = static_cast<tov_byte *>(tov_pool_alloc(file, capacity));
    if (!result) return kFailed;
    result_size = capacity;
    tov_size_type out_length;
    bool failed;
    if (zstd_out) {
      size_t got = ZSTD_compress(result + n, capacity - n, input, uncompressed, 3);
      failed = ZSTD_isError(got);
      out_length = got;
    } else {
      uLongf dest_length = capacity - n;
      failed = compress(result + n, &dest_length, input, uncompressed) != Z_OK;
      out_length = dest_length;
    }
    if (failed) {
      tov_pool_release(file, result);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return kFailed;
    }
    compressed_size = n + out_length;
  }

  // The header counts, and a tie stays uncompressed: 500 bytes that compress to 480 behind a
  // 24-byte header would take 504, so the plain bytes overwrite the attempt in the same block.
  if (keep_uncompressed || compressed_size >= uncompressed) {
    tov_io::ByteWriter<false> w(result, result_size);
    w.put_bytes(input, uncompressed);
    if (!w.ok()) _tov_abort_internal_error(kSource, 588, "tov_compress_section_contents");
    if (const tov_compression_header_ops *ops = header_ops(file)) ops->mark_uncompressed(section);
    section->compression_state = TOV_COMPRESSION_NONE;
    section->size = uncompressed;
  } else {
    // The header writer records section->size, so it must hold the uncompressed size during the
    // call and take the stored size only afterwards. Swapping these steps would put the compressed
    // size in the header.
    section->size = uncompressed;
    tov_update_compression_header(file, result, section);
    section->size = compressed_size;
    section->compression_state = TOV_COMPRESSION_RAW;
  }
  section->contents = result;
  section->flags |= TOV_SF_CONTENTS_IN_MEMORY;
  // Freed last, since the plain bytes may have been copied from it just above. The new contents
  // belong to the pool and must not be passed to free.
  free(input);
  return uncompressed;
}

namespace {

// Hands `contents` (malloc'd, the section's uncompressed bytes) to the section and
// compresses them there; on failure they are freed and the section holds none.
bool compress_contents(tov *file, asection *section, tov_byte *contents) {
  section->contents = contents;
  if (tov_compress_section_contents(file, section) == ~tov_size_type{0}) {
    // Freed through the section and not through the parameter, because the compressor may already
    // have freed that block and put an inflated one in its place.
    free(section->contents);
    section->contents = nullptr;
    return false;
  }
  return true;
}

}  // namespace

// Reads an untouched section of a file open for reading into memory and compresses it there. With
// the state at none, a section already stored compressed is read with its header, and the
// compressor then converts it.
bool tov_prepare_section_compression(tov *file, asection *section) {
  if (file->access_mode != TOV_ACCESS_READ || section->size == 0 || section->original_size != 0 ||
      section->contents || section->compression_state != TOV_COMPRESSION_NONE ||
      _tov_section_size_implausible(file, section)) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  tov_byte *contents = nullptr;
  if (!tov_read_whole_section(file, section, &contents)) {
    free(contents);
    return false;
  }
  return compress_contents(file, section, contents);
}

// Ownership of contents passes only once the checks succeed: after an invalid-operation refusal
// here the caller still has to free it, but after a failed compression it is already gone.
bool tov_compress_supplied_contents(tov *file, asection *section, tov_byte *contents) {
  if (!contents || file->access_mode != TOV_ACCESS_WRITE || section->size == 0 ||
      section->contents || section->stored_size != 0 ||
      section->compression_state != TOV_COMPRESSION_NONE) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  return compress_contents(file, section, contents);
}

// Settles the name and size of the copy. *name changes only for debug sections with file data that
// need the other prefix, and the new string lives in the pool of out.
bool tov_class_conversion_setup(tov *in, asection *in_section, tov *out, const char **name,
                                tov_size_type *size) {
  constexpr flagword kDebugData = TOV_SF_DEBUG_INFO | TOV_SF_FILE_DATA;
  if ((in_section->flags & kDebugData) == kDebugData) {
    const char *old_name = *name;
    const char *new_name = nullptr;
    if (out->flags & (TOV_FILE_DECOMPRESS | TOV_FILE_COMPRESS_ELF_HEADER)) {
      if (_tov_compress_starts_with(old_name, ".zdebug_")) {
        // ".zdebug_info" becomes ".debug_info".
        size_t len = strlen(old_name);
        // Dropping the 'z' makes room for the NUL: ".zdebug_info" has 12 characters, and
        // ".debug_info" with its NUL takes 12 bytes. The copy of len - 1 bytes from offset 2
        // includes that NUL.
        auto *s = static_cast<char *>(tov_pool_alloc(out, len));
        if (!s) return false;
        s[0] = '.';
        memcpy(s + 1, old_name + 2, len - 1);
        new_name = s;
      }
    } else if (in_section->compression_state == TOV_COMPRESSION_RAW &&
               _tov_compress_starts_with(old_name, ".debug_")) {
      // ".debug_info" becomes ".zdebug_info".
      size_t len = strlen(old_name);
      // One byte more for the 'z' and one for the NUL: 11 characters of ".debug_info" need 13
      // bytes. A section that compression left plain is not raw and keeps its name.
      auto *s = static_cast<char *>(tov_pool_alloc(out, len + 2));
      if (!s) return false;
      s[0] = '.';
      s[1] = 'z';
      memcpy(s + 2, old_name + 1, len);
      new_name = s;
    }
    if (new_name) *name = new_name;
  }
  *size = in_section->size;

  const tov_compression_header_ops *ops = header_ops(in);
  // The input section's size stands unless the format's operations change it; without such
  // operations the copy needs no conversion.
  return !ops || ops->converted_size(in, in_section, out, size);
}

// Without format operations this succeeds and leaves contents and size as they were passed in.
bool tov_class_conversion_contents(tov *in, asection *in_section, tov *out, tov_byte **contents,
                                   tov_size_type *size) {
  const tov_compression_header_ops *ops = header_ops(in);
  return !ops || ops->convert_contents(in, in_section, out, contents, size);
}

// Converts octets to the target's bytes, rounding down: 8 octets at 2 per byte give 4. A reported
// 0 counts as 1 to avoid dividing by zero.
tov_size_type _tov_section_size_in_units(tov *file, asection *section) {
  unsigned opb = tov_file_target_byte_octets(file, section);
  if (opb == 0) opb = 1;
  return read_size(file, section) / opb;
}

// Null text has no prefix; text shorter than the prefix differs at its NUL, so the comparison does
// not run past it.
bool _tov_compress_starts_with(const char *text, const char *prefix) {
  return text && strncmp(text, prefix, strlen(prefix)) == 0;
}
