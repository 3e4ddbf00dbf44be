#pragma once
// Compressed sections. Debug sections are stored in one of two forms: the legacy form,
// whose contents start with "ZLIB" and the 64-bit big-endian uncompressed size (the
// section is usually named ".zdebug_" plus a name), and the ELF form, where the section
// header has SHF_COMPRESSED and the contents start with an ELF compression header whose
// type selects zlib or zstd. Sections are prepared for decompression when a file is read
// and decompressed by a whole-section read; sections being written are compressed when
// that makes them smaller.

#include "tov/types.h"

enum tov_compression_kind : unsigned {
  TOV_COMPRESS_NONE = 0,
  TOV_COMPRESS_ZLIB_LEGACY = 2,  // "zlib-gnu": the "ZLIB" header
  TOV_COMPRESS_ZLIB = 4,         // "zlib" (also "zlib-gabi"): ELF header of type zlib
  TOV_COMPRESS_ZSTD = 8,         // "zstd": ELF header of type zstd
  TOV_COMPRESS_UNKNOWN = 16,     // a name that is none of these
};

// ch_type of the ELF compression header.
inline constexpr unsigned TOV_ELFCOMPRESS_ZLIB = 1;
inline constexpr unsigned TOV_ELFCOMPRESS_ZSTD = 2;

// Bytes of the legacy header, and of the ELF32 and ELF64 compression headers.
inline constexpr unsigned TOV_LEGACY_COMPRESSION_HEADER_SIZE = 12;
inline constexpr unsigned TOV_ELF32_COMPRESSION_HEADER_SIZE = 12;
inline constexpr unsigned TOV_ELF64_COMPRESSION_HEADER_SIZE = 24;

// What a format whose sections carry compression headers of its own (ELF) provides,
// reached through the target vector's `compression_headers`.
struct tov_compression_header_ops {
  // 12 or 24 (by class) for a section marked compressed in the format's section header,
  // or, with a NULL section, for a file that compresses with the format's headers; 0
  // otherwise.
  int (*header_size)(tov *file, asection *section);
  // Reads a header of header_size bytes; false for an unknown type or an alignment that
  // is no power of two.
  bool (*parse_header)(tov *file, const tov_byte *header, unsigned *ch_type,
                       tov_size_type *uncompressed_size, unsigned *align_log2);
  // When the file compresses with the format's headers: writes the header for the
  // section's current size at the start of `contents`, marks the section compressed and
  // true. Otherwise marks the section uncompressed and false (the legacy header is
  // written instead).
  bool (*write_header)(tov *file, tov_byte *contents, asection *section);
  // Marks the section as stored uncompressed in its section header.
  void (*mark_uncompressed)(asection *section);
  // A section copied into `out`, a file of the other class: its size there, and its
  // contents rewritten for that class (the compression header, the property notes).
  bool (*converted_size)(tov *in, asection *in_section, tov *out, tov_size_type *size);
  bool (*convert_contents)(tov *in, asection *in_section, tov *out, tov_byte **contents,
                           tov_size_type *size);
};

// Names are compared without regard to case.
tov_compression_kind tov_compression_kind_by_name(const char *name);
// NULL for kinds without a name (only 0, 2, 4 and 8 have one).
const char *tov_compression_kind_name(tov_compression_kind kind);

// 12 or 24 (by ELF class) for an ELF section with SHF_COMPRESSED, or, with a NULL section,
// for an ELF file that compresses with ELF headers; 0 otherwise.
int tov_compression_header_size(tov *file, asection *section);
// Writes the header for the section's current size at the start of `contents`.
void tov_update_compression_header(tov *file, tov_byte *contents, asection *section);
// Whether the section is stored compressed; the header size is 0 for the legacy form
// and -1 for an invalid ELF header.
bool _tov_read_compression_info(tov *file, asection *section, int *header_size,
                                tov_size_type *uncompressed_size, unsigned *align_log2,
                                unsigned *ch_type);
bool tov_section_has_compression_header(tov *file, asection *section);

bool tov_prepare_section_decompression(tov *file, asection *section);
bool tov_prepare_section_compression(tov *file, asection *section);
bool tov_compress_supplied_contents(tov *file, asection *section, tov_byte *contents);
// The uncompressed size, or (tov_size_type) -1 on failure.
tov_size_type tov_compress_section_contents(tov *file, asection *section);

// The whole, uncompressed contents. With *buffer NULL a new malloc'd buffer is handed
// out (the caller frees it); otherwise the caller's buffer must hold the whole contents.
bool tov_read_whole_section(tov *file, asection *section, tov_byte **buffer);
// Decompresses exactly `expected_length` bytes; false for a corrupt, short or over-long
// stream.
bool _tov_inflate_section_data(bool zstd, const tov_byte *input, tov_size_type input_length,
                               tov_byte *output, tov_size_type expected_length);

// Name, size and contents of a section copied into a file of another ELF class or
// compression setting.
bool tov_class_conversion_setup(tov *in, asection *in_section, tov *out, const char **name,
                                tov_size_type *size);
bool tov_class_conversion_contents(tov *in, asection *in_section, tov *out, tov_byte **contents,
                                   tov_size_type *size);

tov_size_type _tov_section_size_in_units(tov *file, asection *section);
bool _tov_compress_starts_with(const char *text, const char *prefix);
