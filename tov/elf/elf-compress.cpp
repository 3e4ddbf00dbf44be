// The ELF half of section compression: the compression header of either class, the
// SHF_COMPRESSED flag and alignment of the section header, the conversion of compressed
// sections and property notes between ELF classes, and the decision, when a section is
// read, whether to decompress or compress it. The core's compressed-section code reaches
// these through the vectors' `compression_headers`.

#include <cstdlib>
#include <cstring>
#include <span>

#include "tov/compress.h"
#include "tov/elf/elf-properties.h"
#include "tov/elf/elf-tov.h"
#include "tov/writer.h"

namespace {

bool is_elf(const tov *file) { return file->target && file->target->flavour == TOV_FLAVOUR_ELF; }

// A file without an ELF backend or without a layout counts as 32-bit here, so callers need no null
// check of their own.
bool elf_is_64(const tov *file) {
  const elf_backend_data *backend = elf_backend_of(file);
  return backend && backend->layout && backend->layout->elf_class == ELFCLASS64;
}

bool data_big_endian(const tov *file) {
  return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

Elf_Internal_Shdr *elf_header_of(asection *section) {
  elf_section_info *info = elf_section_info_of(section);
  return info ? &info->header : nullptr;
}

// Sections that carry no ELF data read as uncompressed, because elf_header_of gives null for them.
bool has_shf_compressed(asection *section) {
  Elf_Internal_Shdr *h = elf_header_of(section);
  return h && (h->sh_flags & SHF_COMPRESSED);
}

void set_shf_compressed(asection *section, bool on) {
  if (Elf_Internal_Shdr *h = elf_header_of(section)) {
    if (on)
      h->sh_flags |= SHF_COMPRESSED;
    else
      h->sh_flags &= ~SHF_COMPRESSED;
  }
}

// This changes the section header alone. The section's own align_log2 is a separate field, and
// write_header has to set both to keep them in step.
void set_elf_alignment(asection *section, uint64_t align) {
  if (Elf_Internal_Shdr *h = elf_header_of(section)) h->sh_addralign = align;
}

bool is_property_note(const asection *section) {
  return _tov_compress_starts_with(section->name, ".note.gnu.property");
}

// The fields of a compression header, in either class.
struct CompressionHeader {
  uint64_t type;
  uint64_t size;
  uint64_t align;
};

// In the 64-bit layout a reserved word follows the type, so the size starts at byte 8 and the
// alignment at 16. The 32-bit fields are packed at 0, 4 and 8. The caller must have checked that
// the whole header is present, 24 or 12 bytes.
CompressionHeader read_header(const tov *file, const tov_byte *header, bool is_64) {
  const tov_target *t = file->target;
  if (is_64)
    return {t->data_get_u32(header), t->data_get_u64(header + 8), t->data_get_u64(header + 16)};
  return {t->data_get_u32(header), t->data_get_u32(header + 4), t->data_get_u32(header + 8)};
}

unsigned header_bytes(bool is_64) {
  return is_64 ? TOV_ELF64_COMPRESSION_HEADER_SIZE : TOV_ELF32_COMPRESSION_HEADER_SIZE;
}

// Writes `h` in the layout of the class, then `stream`, into the `size` bytes at `out`.
bool write_compressed_section(bool big_endian, bool is_64, const CompressionHeader &h,
                              std::span<const tov_byte> stream, tov_byte *out, size_t size) {
  return tov_io::with_byte_writer(
      big_endian,
      [&](auto &w) {
        w.put32(h.type);
        if (is_64) {
          // Without this padding word the two 64-bit fields would start at byte 4 instead of 8,
          // and read_header would not find them.
          w.put32(0);  // ch_reserved
          w.put64(h.size);
          w.put64(h.align);
        } else {
          w.put32(h.size);
          w.put32(h.align);
        }
        w.put_bytes(stream);
        return w.ok();
      },
      out, size);
}

// With a section, the answer describes the header it has now. With null, it describes the header
// that the file's flags ask for on output. Zero means no ELF compression header.
int header_size(tov *file, asection *section) {
  if (!is_elf(file)) return 0;
  bool compressed =
      section ? has_shf_compressed(section) : (file->flags & TOV_FILE_COMPRESS_ELF_HEADER) != 0;
  if (!compressed) return 0;
  return elf_is_64(file) ? TOV_ELF64_COMPRESSION_HEADER_SIZE : TOV_ELF32_COMPRESSION_HEADER_SIZE;
}

// The results are stored after both checks have passed, so a refused header leaves the caller's
// variables untouched.
bool parse_header(tov *file, const tov_byte *header, unsigned *ch_type,
                  tov_size_type *uncompressed_size, unsigned *align_log2) {
  CompressionHeader h = read_header(file, header, elf_is_64(file));
  if (h.type != TOV_ELFCOMPRESS_ZLIB && h.type != TOV_ELFCOMPRESS_ZSTD) return false;
  // This keeps powers of two and zero: 8 & 7 is 0, while 12 & 11 is 8 and is refused. Zero is then
  // reported as a log2 of 0, the same as an alignment of 1.
  if (h.align & (h.align - 1)) return false;
  *ch_type = static_cast<unsigned>(h.type);
  *uncompressed_size = h.size;
  *align_log2 = h.align ? static_cast<unsigned>(__builtin_ctzll(h.align)) : 0;
  return true;
}

// Returns true when an ELF header was written. The section must still hold its uncompressed size
// and original alignment on entry, since both go into the header, and `contents` needs room for
// the header of the file's class.
bool write_header(tov *file, tov_byte *contents, asection *section) {
  if (!is_elf(file)) return false;
  if (!(file->flags & TOV_FILE_COMPRESS_ELF_HEADER)) {
    // The flag may have come over from an input section, so it is cleared when no ELF header is
    // going to precede the stream.
    set_shf_compressed(section, false);
    return false;
  }
  set_shf_compressed(section, true);
  unsigned type =
      (file->flags & TOV_FILE_COMPRESS_ZSTD) ? TOV_ELFCOMPRESS_ZSTD : TOV_ELFCOMPRESS_ZLIB;
  // The mask keeps the shift count below 64, where the shift is defined. This must run before
  // align_log2 is overwritten below.
  uint64_t align = uint64_t{1} << (section->align_log2 & 63);
  bool is_64 = elf_is_64(file);
  write_compressed_section(data_big_endian(file), is_64, {type, section->size, align}, {}, contents,
                           header_bytes(is_64));
  // From here on the section is aligned for its compression header, whose widest field is 8 or 4
  // bytes. The alignment of the uncompressed data survives in the header's align field, where
  // parse_header finds it.
  section->align_log2 = is_64 ? 3 : 2;
  set_elf_alignment(section, is_64 ? 8 : 4);
  return true;
}

void mark_uncompressed(asection *section) { set_shf_compressed(section, false); }

// Whether a section of `in` changes class on its way into `out`.
bool changes_class(tov *in, tov *out) {
  return is_elf(in) && is_elf(out) && elf_is_64(in) != elf_is_64(out);
}

// 24 - 12 = 12 bytes, the difference between the two header layouts that read_header knows.
constexpr tov_size_type kHeaderGrowth =
    TOV_ELF64_COMPRESSION_HEADER_SIZE - TOV_ELF32_COMPRESSION_HEADER_SIZE;

// `size` is both input and output: for a compressed section it is adjusted, not computed afresh.
// The cases tested here mirror those of convert_contents, so that the size announced matches the
// contents delivered.
bool converted_size(tov *in, asection *in_section, tov *out, tov_size_type *size) {
  if (!changes_class(in, out)) return true;
  if (is_property_note(in_section)) {
    *size = _tov_elf_property_note_size(in, out);
  } else if (!(in->flags & TOV_FILE_DECOMPRESS) && has_shf_compressed(in_section)) {
    // Only the header changes length: a 100-byte section becomes 112 bytes going from 32-bit to
    // 64-bit, and 88 going the other way.
    if (!elf_is_64(in))
      *size += kHeaderGrowth;
    else
      *size -= kHeaderGrowth;
  }
  return true;
}

// `*contents` must come from the malloc family, as the growing case frees it and hands back a new
// buffer. In the compressed-section path a failure leaves buffer and size as they were.
bool convert_contents(tov *in, asection *in_section, tov *out, tov_byte **contents,
                      tov_size_type *size) {
  if (!changes_class(in, out)) return true;
  if (is_property_note(in_section))
    return _tov_elf_convert_property_note(in, in_section, out, contents, size);
  // When the input is being decompressed, or was never compressed, there is no header to convert.
  if ((in->flags & TOV_FILE_DECOMPRESS) || !has_shf_compressed(in_section)) return true;

  // The header is rewritten for the other class; the compressed stream is kept.
  tov_size_type size_now = in_section->size;
  tov_size_type units = _tov_section_size_in_units(in, in_section);
  bool from_64 = elf_is_64(in);
  unsigned in_header = header_bytes(from_64);
  // Both sizes are checked before the header is read. The second test also keeps the subtraction
  // that gives the stream length from wrapping.
  if (units < in_header || size_now < in_header) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  tov_byte *p = *contents;
  // The fields are copied out first because the shrinking case below reuses the same buffer.
  CompressionHeader h = read_header(in, p, from_64);
  tov_size_type stream = size_now - in_header;
  if (!from_64) {
    // The longer header does not fit in the old buffer, so header and stream are assembled in a
    // new one.
    auto *q = static_cast<tov_byte *>(tov_malloc(size_now + kHeaderGrowth));
    if (!q) return false;
    write_compressed_section(data_big_endian(out), true, h,
                             std::span<const tov_byte>(p, size_now).subspan(in_header), q,
                             size_now + kHeaderGrowth);
    // The stream was copied out of p just above, so p can be released only now.
    free(p);
    *contents = q;
    *size = size_now + kHeaderGrowth;
    return true;
  }
  // The 32-bit header cannot hold what does not fit 32 bits: cutting it would announce
  // a wrong uncompressed size.
  if (h.size > 0xffffffffu || h.align > 0xffffffffu) {
    tov_set_error(TOV_ERR_NONREPRESENTABLE_SECTION);
    return false;
  }
  // In place: the stream moves down over the longer header first.
  memmove(p + TOV_ELF32_COMPRESSION_HEADER_SIZE, p + in_header, stream);
  // The stream span is empty because the stream is already in place behind the 12 header bytes.
  // The buffer keeps its allocation, with 12 unused bytes at the end.
  write_compressed_section(data_big_endian(out), false, h, {}, p, header_bytes(false));
  *size = size_now - kHeaderGrowth;
  return true;
}

}  // namespace

const tov_compression_header_ops elf_compression_header_ops = {
    .header_size = header_size,
    .parse_header = parse_header,
    .write_header = write_header,
    .mark_uncompressed = mark_uncompressed,
    .converted_size = converted_size,
    .convert_contents = convert_contents,
};

bool _tov_elf_check_section_compression(tov *file, asection *section, const char *name) {
  constexpr flagword kDebug = TOV_SF_DEBUG_INFO | TOV_SF_OCTET_UNITS | TOV_SF_FILE_DATA;
  // All three flags are required. Any other section is accepted unchanged.
  if ((section->flags & kDebug) != kDebug) return true;
  int header_size;
  tov_size_type uncompressed;
  unsigned align, type;
  bool compressed =
      _tov_read_compression_info(file, section, &header_size, &uncompressed, &align, &type);
  // Decompression is tested first and returns, so a file with both flags set has its compressed
  // sections decompressed and not compressed again.
  if ((file->flags & TOV_FILE_DECOMPRESS) && compressed) {
    if (!tov_prepare_section_decompression(file, section)) {
      _tov_report_message("%pB: unable to decompress section %s", file, name);
      return false;
    }
    // A name such as .zdebug_info has its z at index 1. Testing name[0] first avoids reading past
    // the end of an empty name.
    if (file->rename_zdebug_on_decompress && name[0] && name[1] == 'z') {
      char *plain = elf_debug_name_from_zdebug(file, name);
      if (!plain) return false;
      tov_rename_section(section, plain);
    }
    return true;
  }
  if ((file->flags & TOV_FILE_COMPRESS) && section->size != 0 && header_size >= 0 &&
      uncompressed != 0) {
    // Zero stands for a request without an ELF header. A section already compressed in the wanted
    // type is left alone, whereas a zlib section is prepared again when zstd is wanted.
    unsigned wanted = 0;
    if (file->flags & TOV_FILE_COMPRESS_ELF_HEADER)
      wanted = (file->flags & TOV_FILE_COMPRESS_ZSTD) ? TOV_ELFCOMPRESS_ZSTD : TOV_ELFCOMPRESS_ZLIB;
    if ((!compressed || wanted != type) && !tov_prepare_section_compression(file, section)) {
      _tov_report_message("%pB: unable to compress section %s", file, name);
      return false;
    }
  }
  return true;
}
