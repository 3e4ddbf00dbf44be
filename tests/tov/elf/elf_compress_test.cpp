// Compressed debug sections of ELF files: the zlib-gnu and zlib forms made by
// llvm-objcopy, zstd sections of both byte orders, sections whose headers lie or whose
// streams are damaged, compression of output sections with ELF headers, and renaming on
// copy. The texts the sections hold are those fixtures/readers/make_fixtures.py put there.

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <string>

#include "tests/tov/elf/elf_fixture.h"
#include "tov/compress.h"
#include "tov/elf/elf-properties.h"

using namespace elftest;

namespace {

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kDebugInfo = repeat("debug-info-payload-0123456789abcdef", 64);
// The terminating NUL is added as a character because the conversion from a literal to std::string
// stops at it. Each entry is then 36 bytes, and 40 of them make 1440.
const std::string kDebugStr = repeat(std::string("compressed debug string table entry") + '\0', 40);
std::string zstd_lines() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "zstd section payload line " + std::to_string(i) + "\n";
  return s;
}

// Opens a fixture with the flags a reader of debug sections sets before detection.
FilePtr open_readers(const std::string &name, flagword flags, bool rename = false) {
  std::string path = fixture("readers/" + name);
  tov *file = tov_open_for_reading(path.c_str(), nullptr);
  if (!file) return nullptr;
  // The flags and the rename switch go in between opening and recognition, because recognising the
  // file is what prepares its sections: the tests find names, sizes and compression states already
  // settled when this function returns.
  file->flags |= flags;
  file->rename_zdebug_on_decompress = rename;
  if (!tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    // No FilePtr owns the file yet on this path, so it has to be closed by hand.
    tov_close(file);
    return nullptr;
  }
  return FilePtr(file);
}

// Reads a section into a buffer that the library allocates and the caller frees, then copies it
// into a string. The length is s->size as it stands after the read, which for a section being
// decompressed is the uncompressed size. A failed read gives an empty string and sets *ok to
// false; the buffer pointer starts out null, so freeing it is harmless if nothing was allocated.
std::string whole(tov *file, asection *s, bool *ok) {
  tov_byte *buffer = nullptr;
  *ok = tov_read_whole_section(file, s, &buffer);
  std::string out;
  if (*ok && buffer) out.assign(reinterpret_cast<char *>(buffer), s->size);
  free(buffer);
  return out;
}

// One section of a fixture and what it must look like with decompression asked for. The two names
// differ just for the zlib-gnu form, which marks compression by the ".zdebug" prefix; the other
// forms mark it by a section flag and keep their ".debug" name.
struct DecompressCase {
  const char *file;
  const char *section;  // as named in the file
  const char *renamed;  // after decompression with renaming
  std::string text;
  unsigned state;       // compression state once prepared
  unsigned align_log2;  // taken from the compression header
};

TEST(ElfCompression, SectionsDecompressOnWholeRead) {
  const DecompressCase kCases[] = {
      {"zlib-gnu.o", ".zdebug_info", ".debug_info", kDebugInfo, TOV_COMPRESSION_ZLIB_ON_READ, 0},
      {"zlib-gnu.o", ".zdebug_str", ".debug_str", kDebugStr, TOV_COMPRESSION_ZLIB_ON_READ, 0},
      {"zlib-gabi.o", ".debug_info", ".debug_info", kDebugInfo, TOV_COMPRESSION_ZLIB_ON_READ, 0},
      {"zlib-gabi.o", ".debug_str", ".debug_str", kDebugStr, TOV_COMPRESSION_ZLIB_ON_READ, 0},
      {"zstd-le.o", ".debug_info", ".debug_info", zstd_lines(), TOV_COMPRESSION_ZSTD_ON_READ, 0},
      {"zstd-le.o", ".debug_line", ".debug_line", zstd_lines(), TOV_COMPRESSION_ZLIB_ON_READ, 3},
      {"zstd-be.o", ".debug_info", ".debug_info", zstd_lines(), TOV_COMPRESSION_ZSTD_ON_READ, 0},
      {"zstd-be.o", ".debug_line", ".debug_line", zstd_lines(), TOV_COMPRESSION_ZLIB_ON_READ, 3},
  };
  for (const DecompressCase &c : kCases) {
    // With renaming off a ".zdebug" section must still be found under its stored name, and with it
    // on under the ".debug" name. For the other rows both passes look up the same name, which
    // shows that renaming leaves it alone.
    for (bool rename : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + " " + c.section + (rename ? " renamed" : ""));
      FilePtr f = open_readers(c.file, TOV_FILE_DECOMPRESS, rename);
      ASSERT_NE(f, nullptr);
      asection *s = tov_lookup_section(f.get(), rename ? c.renamed : c.section);
      ASSERT_NE(s, nullptr);
      // State, size and alignment are checked before any contents are read: they are already those
      // of the uncompressed data, so a caller can size its buffer from s->size.
      EXPECT_EQ(s->compression_state, c.state);
      EXPECT_EQ(s->size, c.text.size());
      EXPECT_EQ(s->align_log2, c.align_log2);
      bool ok;
      EXPECT_EQ(whole(f.get(), s, &ok), c.text);
      EXPECT_TRUE(ok);
      // The callers' whole-contents read decompresses as well.
      tov_byte *contents = nullptr;
      ASSERT_TRUE(tov_malloc_and_get_section(f.get(), s, &contents));
      EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), s->size), c.text);
      free(contents);
    }
  }
}

TEST(ElfCompression, WithoutDecompressionTheStoredFormIsRead) {
  FilePtr f = open_readers("zlib-gabi.o", 0);
  ASSERT_NE(f, nullptr);
  asection *s = tov_lookup_section(f.get(), ".debug_info");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->compression_state, TOV_COMPRESSION_NONE);
  EXPECT_TRUE(tov_section_has_compression_header(f.get(), s));
  // An ELF32 compression header is three 32-bit words, type, uncompressed size and alignment,
  // hence 12 bytes.
  EXPECT_EQ(tov_compression_header_size(f.get(), s), 12);
  int h;
  tov_size_type size;
  unsigned align, type;
  EXPECT_TRUE(_tov_read_compression_info(f.get(), s, &h, &size, &align, &type));
  EXPECT_EQ(h, 12);
  EXPECT_EQ(size, kDebugInfo.size());
  EXPECT_EQ(type, TOV_ELFCOMPRESS_ZLIB);
  bool ok;
  // Without the decompress flag s->size is the stored size, so this string holds the 12-byte
  // header followed by the stream.
  std::string stored = whole(f.get(), s, &ok);
  ASSERT_TRUE(ok);
  // Stops the test before the subtraction below, which is unsigned and would wrap to a huge length
  // for a section shorter than its header.
  ASSERT_GT(stored.size(), 12u);
  // The stored stream decompresses to the text.
  std::string out(kDebugInfo.size(), '\0');
  // The first argument picks the format, false for zlib and true for zstd. The function takes the
  // bare stream, so the header is stepped over in both the pointer and the length.
  EXPECT_TRUE(_tov_inflate_section_data(
      false, reinterpret_cast<const tov_byte *>(stored.data()) + 12, stored.size() - 12,
      reinterpret_cast<tov_byte *>(out.data()), out.size()));
  EXPECT_EQ(out, kDebugInfo);
}

// Sizes that lie, damaged streams and invalid headers end in a library error.
TEST(ElfCompression, MalformedSectionsFailCleanly) {
  struct Case {
    const char *file;
    const char *section;
    // Damage shows at one of two points. An invalid header (type or alignment) already makes
    // recognition fail, while a wrong size or a broken stream goes unnoticed until the contents
    // are read.
    bool recognised;  // with decompression asked for
  };
  const Case kCases[] = {
      {"bad-zstd-size.o", ".debug_info", true}, {"bad-zlib-size.o", ".debug_info", true},
      {"bad-huge-size.o", ".debug_info", true}, {"bad-zstd-huge.o", ".debug_info", true},
      {"bad-stream.o", ".debug_info", true},    {"bad-gnu-size.o", ".zdebug_info", true},
      {"bad-type.o", ".debug_info", false},     {"bad-align.o", ".debug_info", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.file);
    FilePtr f = open_readers(c.file, TOV_FILE_DECOMPRESS);
    if (!c.recognised) {
      EXPECT_EQ(f, nullptr);
      // Read as stored, the invalid header is reported as such.
      FilePtr plain = open_readers(c.file, 0);
      ASSERT_NE(plain, nullptr);
      asection *s = tov_lookup_section(plain.get(), c.section);
      ASSERT_NE(s, nullptr);
      // Starts at 0 so that the -1 expected below must have been written by the call.
      int h = 0;
      tov_size_type size;
      unsigned align, type;
      // The call returns true even for an invalid header and reports it through a header size of
      // -1, so a caller has to test h as well as the result.
      EXPECT_TRUE(_tov_read_compression_info(plain.get(), s, &h, &size, &align, &type));
      EXPECT_EQ(h, -1);
      EXPECT_FALSE(tov_section_has_compression_header(plain.get(), s));
      continue;
    }
    ASSERT_NE(f, nullptr);
    asection *s = tov_lookup_section(f.get(), c.section);
    ASSERT_NE(s, nullptr);
    // Cleared so that the error checked below comes from this read and not from opening the file.
    tov_set_error(TOV_ERR_NONE);
    bool ok = true;
    whole(f.get(), s, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  }
}

// A file being written compresses a section behind an ELF compression header.
TEST(ElfCompression, OutputSectionsGetElfHeaders) {
  std::string path = std::string(TOV_TEST_DATA_DIR) + "/compress-out.o";
  for (bool zstd : {false, true}) {
    SCOPED_TRACE(zstd ? "zstd" : "zlib");
    tov *out = tov_open_for_writing(path.c_str(), "elf32-little");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(tov_set_format(out, TOV_FORMAT_OBJECT));
    out->flags |=
        TOV_FILE_COMPRESS | TOV_FILE_COMPRESS_ELF_HEADER | (zstd ? TOV_FILE_COMPRESS_ZSTD : 0);
    asection *s =
        tov_add_section_with_flags(out, ".debug_info", TOV_SF_FILE_DATA | TOV_SF_DEBUG_INFO);
    ASSERT_NE(s, nullptr);
    // Size and alignment describe the uncompressed data and must be set before compression, which
    // takes both into the header and then replaces them with those of the compressed section.
    s->size = kDebugInfo.size();
    s->align_log2 = 3;
    auto *data = static_cast<tov_byte *>(malloc(kDebugInfo.size()));
    memcpy(data, kDebugInfo.data(), kDebugInfo.size());
    ASSERT_TRUE(tov_compress_supplied_contents(out, s, data));
    EXPECT_EQ(s->compression_state, TOV_COMPRESSION_RAW);
    // The alignment drops from 8 (log2 of 3) to 4 (log2 of 2), which is what the 32-bit words of
    // the header need. The section header's sh_addralign must follow.
    EXPECT_EQ(s->align_log2, 2u);
    elf_section_info *info = elf_section_info_of(s);
    EXPECT_TRUE(info->header.sh_flags & SHF_COMPRESSED);
    EXPECT_EQ(info->header.sh_addralign, 4u);
    EXPECT_EQ(tov_compression_header_size(out, s), 12);
    const tov_byte *p = s->contents;
    EXPECT_EQ(tov_get_le32(p), zstd ? 2u : 1u);
    EXPECT_EQ(tov_get_le32(p + 4), kDebugInfo.size());
    EXPECT_EQ(tov_get_le32(p + 8), 8u);  // the alignment the data had
    std::string back(kDebugInfo.size(), '\0');
    // s->size now counts header and stream together, so the stream is the 12 bytes less that are
    // passed here.
    EXPECT_TRUE(_tov_inflate_section_data(zstd, p + 12, s->size - 12,
                                          reinterpret_cast<tov_byte *>(back.data()), back.size()));
    EXPECT_EQ(back, kDebugInfo);
    EXPECT_TRUE(tov_close_without_writing(out));
  }
}

TEST(ElfCompression, CopyingRenamesDebugSections) {
  FilePtr in = open_readers("zlib-gnu.o", 0);
  ASSERT_NE(in, nullptr);
  asection *s = tov_lookup_section(in.get(), ".zdebug_info");
  ASSERT_NE(s, nullptr);
  std::string path = std::string(TOV_TEST_DATA_DIR) + "/copy-out.o";
  tov *out = tov_open_for_writing(path.c_str(), "elf32-little");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(tov_set_format(out, TOV_FORMAT_OBJECT));
  // The name is both input and output: it goes in as the section's own name and may come back
  // pointing to another, so it is reset before the second call.
  const char *name = s->name;
  tov_size_type size = 0;
  ASSERT_TRUE(tov_class_conversion_setup(in.get(), s, out, &name, &size));
  EXPECT_STREQ(name, ".zdebug_info");  // the output neither decompresses nor uses ELF headers
  out->flags |= TOV_FILE_DECOMPRESS;
  name = s->name;
  ASSERT_TRUE(tov_class_conversion_setup(in.get(), s, out, &name, &size));
  EXPECT_STREQ(name, ".debug_info");
  // The flag on the output changes the name alone; the input was opened without decompression and
  // the size stays the stored one.
  EXPECT_EQ(size, s->size);
  EXPECT_TRUE(tov_close_without_writing(out));
}

}  // namespace

namespace {

// A stand-in ELF64 vector: the generic record with a class layout of class 2 (only the
// class is read by the conversions).
struct Elf64Target {
  // The three records are copies changed in place, and the constructor links them by pointers into
  // this same object. A copied Elf64Target would still point at the records of the first one, so
  // it is used as a single global.
  elf_class_layout layout = tov_elf32_layout;
  elf_backend_data backend = elf32_generic_backend;
  tov_target target = elf32_little_target;
  Elf64Target() {
    layout.elf_class = ELFCLASS64;
    backend.layout = &layout;
    target.backend_record = &backend;
  }
};
Elf64Target elf64_target;

// Makes an ELF object with no file behind it, for either side of a conversion. Sections, flags and
// contents are supplied by the test, which also closes it.
tov *bare(const tov_target *target) {
  tov *file = _tov_new_file_object();
  file->target = target;
  file->access_mode = TOV_ACCESS_READ;
  file->format = TOV_FORMAT_OBJECT;
  EXPECT_TRUE(tov_elf_make_object_data(file));
  return file;
}

TEST(ElfCompression, HeadersChangeClassOnCopy) {
  tov *in32 = bare(&elf32_little_target);
  tov *in64 = bare(&elf64_target.target);
  std::string stream = "compressed-stream-bytes";
  // ELF32 header in, ELF64 header out.
  asection *s =
      tov_add_section_with_flags(in32, ".debug_info", TOV_SF_FILE_DATA | TOV_SF_DEBUG_INFO);
  // Set by hand, since no section header was read that could have marked the section as
  // compressed.
  elf_section_info_of(s)->header.sh_flags |= SHF_COMPRESSED;
  // Type 1, uncompressed size 0x1000, alignment 4. The stream after it is plain text, which will
  // do because the conversion rewrites the header and carries the rest over unread.
  std::string h32 =
      std::string("\x01\0\0\0", 4) + std::string("\x00\x10\0\0", 4) + std::string("\x04\0\0\0", 4);
  s->size = h32.size() + stream.size();
  const char *name = s->name;
  tov_size_type size = 0;
  ASSERT_TRUE(tov_class_conversion_setup(in32, s, in64, &name, &size));
  // The ELF64 header has 24 bytes: a 32-bit type, a reserved word, and 64-bit size and alignment.
  // With 23 bytes of stream the section grows from 35 to 47.
  EXPECT_EQ(size, s->size + 12);
  auto *contents = static_cast<tov_byte *>(malloc(s->size));
  memcpy(contents, (h32 + stream).data(), s->size);
  // The contents go in by address because 47 bytes do not fit the block of 35 allocated above, so
  // the pointer may be replaced. It has to be a malloc block, and the caller frees whichever one
  // it holds afterwards.
  ASSERT_TRUE(tov_class_conversion_contents(in32, s, in64, &contents, &size));
  ASSERT_EQ(size, s->size + 12);
  std::string h64 = std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x00\x10\0\0\0\0\0\0", 8) +
                    std::string("\x04\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), size), h64 + stream);

  // And back: the header shrinks in place.
  asection *t =
      tov_add_section_with_flags(in64, ".debug_info", TOV_SF_FILE_DATA | TOV_SF_DEBUG_INFO);
  elf_section_info_of(t)->header.sh_flags |= SHF_COMPRESSED;
  // The second conversion starts from the result of the first: the same buffer, now 47 bytes,
  // which must shrink back to 35.
  t->size = size;
  ASSERT_TRUE(tov_class_conversion_setup(in64, t, in32, &name, &size));
  EXPECT_EQ(size, t->size - 12);
  ASSERT_TRUE(tov_class_conversion_contents(in64, t, in32, &contents, &size));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), size), h32 + stream);
  free(contents);

  // A section shorter than its header cannot be converted.
  s->size = 8;
  contents = static_cast<tov_byte *>(malloc(8));
  EXPECT_FALSE(tov_class_conversion_contents(in32, s, in64, &contents, &size));
  free(contents);
  tov_close(in32);
  tov_close(in64);
}

// An ELF64 header whose uncompressed size or alignment needs more than 32 bits cannot be
// written in the 32-bit form.
TEST(ElfCompression, HeaderTooWideForThe32BitForm) {
  tov *in64 = bare(&elf64_target.target);
  tov *out32 = bare(&elf32_little_target);
  // In the first header the uncompressed size is 2^32 and the alignment 4; in the second the size
  // is 0x1000 and the alignment 2^33. Each has one field too wide, so both checks are exercised
  // separately.
  const std::string wide[] = {
      std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\0\0\0\0\x01\0\0\0", 8) +
          std::string("\x04\0\0\0\0\0\0\0", 8),
      std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x00\x10\0\0\0\0\0\0", 8) +
          std::string("\0\0\0\0\x02\0\0\0", 8),
  };
  for (const std::string &h64 : wide) {
    asection *t =
        tov_add_section_with_flags(in64, ".debug_info", TOV_SF_FILE_DATA | TOV_SF_DEBUG_INFO);
    elf_section_info_of(t)->header.sh_flags |= SHF_COMPRESSED;
    std::string bytes = h64 + "stream";
    t->size = bytes.size();
    auto *contents = static_cast<tov_byte *>(malloc(bytes.size()));
    memcpy(contents, bytes.data(), bytes.size());
    tov_size_type size = 0;
    tov_set_error(TOV_ERR_NONE);
    EXPECT_FALSE(tov_class_conversion_contents(in64, t, out32, &contents, &size));
    EXPECT_EQ(tov_get_error(), TOV_ERR_NONREPRESENTABLE_SECTION);
    // A refused conversion must leave the buffer as it was, with the 64-bit header intact, and in
    // the caller's hands.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), bytes.size()), bytes);
    free(contents);
  }
  tov_close(in64);
  tov_close(out32);
}

TEST(ElfCompression, PropertyNotesChangeClassOnCopy) {
  tov *in32 = bare(&elf32_little_target);
  tov *out64 = bare(&elf64_target.target);
  // One property: type 1 (stack size), a data length of 4, and the value 0x1000.
  std::string desc = std::string("\x01\0\0\0\x04\0\0\0\x00\x10\0\0", 12);
  Elf_Internal_Note note{};
  note.type = NT_GNU_PROPERTY_TYPE_0;
  note.descsz = desc.size();
  note.descdata = desc.data();
  // Parsing records the property on the input file. The conversion builds the new note from that
  // record and not from the section's bytes.
  ASSERT_TRUE(_tov_elf_parse_property_note(in32, &note));
  asection *s = tov_add_section_with_flags(in32, ".note.gnu.property", TOV_SF_FILE_DATA);
  // A 12-byte note header, 4 bytes of name and the 12-byte descriptor make 28. In ELF64 the value
  // widens to 8 bytes, so the descriptor becomes 16 and the note 32.
  s->size = 28;
  asection *dest = tov_add_section_with_flags(out64, ".note.gnu.property", TOV_SF_FILE_DATA);
  // The link to the output section is needed because the conversion also raises that section's
  // alignment, checked at the end.
  s->destination_section = dest;
  const char *name = s->name;
  tov_size_type size = 0;
  ASSERT_TRUE(tov_class_conversion_setup(in32, s, out64, &name, &size));
  EXPECT_EQ(size, 32u);
  auto *contents = static_cast<tov_byte *>(malloc(28));
  // Filler that is no valid note: any byte carried over from the old contents would show up in the
  // comparison.
  memset(contents, 0xee, 28);
  ASSERT_TRUE(tov_class_conversion_contents(in32, s, out64, &contents, &size));
  ASSERT_EQ(size, 32u);
  // The stack size takes eight bytes in ELF64; the padding is zero.
  std::string want = std::string("\x04\0\0\0\x10\0\0\0\x05\0\0\0GNU\0", 16) +
                     std::string("\x01\0\0\0\x08\0\0\0\x00\x10\0\0\0\0\0\0", 16);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(contents), size), want);
  EXPECT_EQ(dest->align_log2, 3u);
  free(contents);
  tov_close(in32);
  tov_close(out64);
}

}  // namespace
