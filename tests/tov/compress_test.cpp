// Section compression in its legacy form ("ZLIB" and the big-endian size) on files of the
// binary back end: kind names, recognising and preparing compressed sections, whole-section
// reads through zlib and zstd, lying sizes, and compressing sections for output.

#include "tov/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/file_fixture.h"
#include "tests/tov/message_fixture.h"

namespace {

using Bytes = std::vector<tov_byte>;

// compressBound gives the worst case for this input size, so compress2 cannot run out of room at
// any level. `length` goes in as the capacity and comes back as the bytes written, hence the trim
// afterwards.
Bytes zlib_stream(const Bytes &data, int level = Z_DEFAULT_COMPRESSION) {
  uLongf length = compressBound(data.size());
  Bytes out(length);
  EXPECT_EQ(compress2(out.data(), &length, data.data(), data.size(), level), Z_OK);
  out.resize(length);
  return out;
}

// Same pattern as zlib_stream: allocate the worst case, compress in one call, trim to the returned
// length. That return value doubles as an error code, so it has to be tested before it is used as
// a size.
Bytes zstd_frame(const Bytes &data) {
  Bytes out(ZSTD_compressBound(data.size()));
  size_t length = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(length));
  out.resize(length);
  return out;
}

// The text repeats every 16 bytes, so it compresses very well, and `seed` only shifts where the
// cycle starts: seed 1 begins at "ebug", seed 5 at the space before "info". Buffers with different
// seeds therefore differ from the first byte.
Bytes text(size_t n, unsigned seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<tov_byte>("debug info text "[(i + seed) % 16]);
  return b;
}

// A xorshift generator with a fixed, nonzero start value, since a zero state would produce only
// zeros. The bytes are the same in each run but have no repetition worth compressing.
Bytes noise(size_t n) {
  Bytes b(n);
  uint32_t x = 2463534242u;
  for (auto &c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<tov_byte>(x);
  }
  return b;
}

// Builds the 12-byte header: the four magic bytes, then the size in eight bytes, most significant
// first. For 200 that is "ZLIB", seven zero bytes and 0xc8.
Bytes legacy_header(uint64_t size) {
  Bytes h = {'Z', 'L', 'I', 'B'};
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<tov_byte>(size >> (8 * i)));
  return h;
}

// `a` is taken by value, so the caller's buffer stays as it was and can be used again for other
// cases.
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using tovtest::messages;

// An in-memory file of the binary back end whose one section holds `contents`, found
// after `padding` bytes of other data.
class LegacySection : public tovtest::MessageTest {
 protected:
  // Closes whatever file the test left open. A test that closes its own file must reset file_ to
  // null, or it would be closed a second time here.
  void TearDown() override {
    if (file_) EXPECT_TRUE(tov_close(file_));
    MessageTest::TearDown();
  }
  // The section is described by hand: its size and offset are set to cover just `contents`, past
  // the padding. The 0xee filler makes a read from the wrong offset show up, and a larger padding
  // raises the file size that stated sizes are judged against. Each call overwrites file_, so a
  // loop has to close the previous file first.
  asection *make(const char *name, const Bytes &contents, size_t padding = 16) {
    Bytes image(padding, 0xee);
    image = cat(image, contents);
    file_ = _tov_open_memory_image("image.o", "binary", image.data(), image.size());
    EXPECT_NE(file_, nullptr);
    asection *s = tov_add_section_with_flags(file_, name, TOV_SF_FILE_DATA | TOV_SF_DEBUG_INFO);
    EXPECT_NE(s, nullptr);
    s->size = contents.size();
    s->file_offset = static_cast<file_ptr>(padding);
    return s;
  }
  // A null buffer pointer asks the library to allocate, and the result is released with free. On
  // failure the returned vector is empty, so callers must look at `ok` to tell that from an empty
  // section.
  Bytes read_whole(asection *s, bool *ok) {
    tov_byte *buffer = nullptr;
    *ok = tov_read_whole_section(file_, s, &buffer);
    Bytes out;
    if (*ok && buffer) out.assign(buffer, buffer + read_size(s));
    free(buffer);
    return out;
  }
  // Length of the buffer a whole read yields. A zero original_size counts as unset, and the
  // current size applies instead.
  static tov_size_type read_size(const asection *s) {
    return s->original_size ? s->original_size : s->size;
  }
  tov *file_ = nullptr;
};

// Lookup ignores case and accepts two names for TOV_COMPRESS_ZLIB, while the reverse direction
// yields just "zlib". Unknown names map to TOV_COMPRESS_UNKNOWN, and a value with no name of its
// own gives null.
TEST(CompressionKinds, NamesAndLookups) {
  struct Case {
    const char *name;
    tov_compression_kind kind;
  };
  const Case kCases[] = {
      {"none", TOV_COMPRESS_NONE},    {"zlib-gnu", TOV_COMPRESS_ZLIB_LEGACY},
      {"zlib", TOV_COMPRESS_ZLIB},    {"zlib-gabi", TOV_COMPRESS_ZLIB},
      {"ZSTD", TOV_COMPRESS_ZSTD},    {"Zlib-GNU", TOV_COMPRESS_ZLIB_LEGACY},
      {"lzma", TOV_COMPRESS_UNKNOWN}, {"", TOV_COMPRESS_UNKNOWN},
  };
  for (const Case &c : kCases) EXPECT_EQ(tov_compression_kind_by_name(c.name), c.kind) << c.name;
  EXPECT_STREQ(tov_compression_kind_name(TOV_COMPRESS_NONE), "none");
  EXPECT_STREQ(tov_compression_kind_name(TOV_COMPRESS_ZLIB_LEGACY), "zlib-gnu");
  EXPECT_STREQ(tov_compression_kind_name(TOV_COMPRESS_ZLIB), "zlib");
  EXPECT_STREQ(tov_compression_kind_name(TOV_COMPRESS_ZSTD), "zstd");
  EXPECT_EQ(tov_compression_kind_name(TOV_COMPRESS_UNKNOWN), nullptr);
  EXPECT_EQ(tov_compression_kind_name(static_cast<tov_compression_kind>(3)), nullptr);
}

TEST(Inflate, StreamsMustFillTheExpectedSizeExactly) {
  // The different seeds make the order of the two streams visible: inflating the first one twice,
  // or in the wrong order, would not match `want`.
  Bytes a = text(3000, 1), b = text(1000, 5);
  Bytes both = cat(zlib_stream(a), zlib_stream(b));
  Bytes want = cat(a, b);
  struct Case {
    const char *what;
    bool zstd;
    Bytes input;
    size_t expected;
    bool ok;
  };
  Bytes corrupt = zlib_stream(a);
  // One damaged byte in the middle leaves the zlib header intact, so the error must be found while
  // inflating or by the checksum at the end.
  corrupt[corrupt.size() / 2] ^= 0x55;
  const Case kCases[] = {
      {"one zlib stream", false, zlib_stream(a), a.size(), true},
      {"two concatenated streams", false, both, want.size(), true},
      {"one byte short", false, both, want.size() + 1, false},
      {"one byte too long", false, both, want.size() - 1, false},
      {"corrupt stream", false, corrupt, a.size(), false},
      {"empty input", false, Bytes{}, a.size(), false},
      {"zstd frame", true, zstd_frame(a), a.size(), true},
      {"zstd frame, stated size short", true, zstd_frame(a), a.size() - 1, false},
      {"zstd frame, stated size long", true, zstd_frame(a), a.size() + 1, false},
      {"zlib data as zstd", true, zlib_stream(a), a.size(), false},
  };
  for (const Case &c : kCases) {
    Bytes out(c.expected + 8, 0);
    EXPECT_EQ(
        _tov_inflate_section_data(c.zstd, c.input.data(), c.input.size(), out.data(), c.expected),
        c.ok)
        << c.what;
    // Output is compared only for rows that succeed. Among those, just the concatenated input
    // expands to `want`; the others all come from `a`.
    if (c.ok) {
      const Bytes &src = c.input == both ? want : a;
      EXPECT_EQ(memcmp(out.data(), src.data(), c.expected), 0) << c.what;
    }
  }
  // zlib lengths beyond 32 bits are refused before anything is read.
  tov_byte dummy[4];
  // 1 << 32 is the first value that does not fit; cut to 32 bits it would become 0 and could pass
  // for an empty result.
  EXPECT_FALSE(_tov_inflate_section_data(false, dummy, 4, dummy, uint64_t{1} << 32));
}

TEST_F(LegacySection, RecognisedByMagicExceptStringsThatMerelyStartSo) {
  struct Case {
    const char *name;
    Bytes contents;
    bool compressed;
  };
  Bytes stream = zlib_stream(text(200));
  // The same "ZLIBxyz" bytes count as compressed in .debug_info but not in .debug_str. There the
  // byte after the magic decides: 'x' is printable and suggests a string, while a real header for
  // 200 has 0 in that place, the top byte of the size.
  const Case kCases[] = {
      {".zdebug_info", cat(legacy_header(200), stream), true},
      {".debug_info", cat({'Z', 'L', 'I', 'B', 'x', 'y', 'z', 0, 0, 0, 0, 0}, stream), true},
      // A string section whose first string begins "ZLIB" followed by a printable byte.
      {".debug_str", cat({'Z', 'L', 'I', 'B', 'x', 'y', 'z', 0, 0, 0, 0, 0}, stream), false},
      {".debug_str", cat(legacy_header(200), stream), true},
      {".debug_info", cat({'Z', 'L', 'I', 'X'}, text(20)), false},
      {".debug_info", {'Z', 'L', 'I', 'B', 0}, false},  // too short for a header
  };
  for (const Case &c : kCases) {
    asection *s = make(c.name, c.contents);
    // Starting values of 99 prove that header size and alignment are really written: both must
    // come back as 0, whether or not the section is compressed.
    int h = 99;
    tov_size_type size = 0;
    unsigned align = 99, type = 99;
    EXPECT_EQ(_tov_read_compression_info(file_, s, &h, &size, &align, &type), c.compressed)
        << c.name;
    EXPECT_EQ(h, 0);
    EXPECT_EQ(align, 0u);
    // For a section that is not compressed, the reported size is simply the section's own size.
    if (!c.compressed) EXPECT_EQ(size, c.contents.size());
    // Asking for the information must not change the section; only preparing it does that.
    EXPECT_EQ(s->compression_state, TOV_COMPRESSION_NONE);
    EXPECT_TRUE(tov_close(file_));
    file_ = nullptr;
  }
}

// The magic and the stream are both valid here; the stated size of zero alone makes the answer no.
TEST_F(LegacySection, UncompressedSizeZeroHasNoCompressionHeader) {
  asection *s = make(".zdebug_info", cat(legacy_header(0), zlib_stream({})));
  EXPECT_FALSE(tov_section_has_compression_header(file_, s));
}

TEST_F(LegacySection, PreparedSectionDecompressesOnWholeRead) {
  Bytes data = text(5000);
  Bytes stored = cat(legacy_header(data.size()), zlib_stream(data));
  // The file must be larger than a tenth of the uncompressed size for the size to be
  // plausible.
  asection *s = make(".zdebug_line", stored, 1000);
  // A nonzero alignment, so that the reset to 0 by the preparation can be seen below.
  s->align_log2 = 3;
  EXPECT_TRUE(tov_section_has_compression_header(file_, s));
  ASSERT_TRUE(tov_prepare_section_decompression(file_, s));
  EXPECT_EQ(s->compression_state, TOV_COMPRESSION_ZLIB_ON_READ);
  // Preparation swaps the meaning of the sizes: `size` becomes the 5000 bytes a reader will get,
  // and stored_size keeps the length of header plus stream in the file.
  EXPECT_EQ(s->size, data.size());
  EXPECT_EQ(s->stored_size, stored.size());
  EXPECT_EQ(s->align_log2, 0u);
  bool ok;
  EXPECT_EQ(read_whole(s, &ok), data);
  EXPECT_TRUE(ok);
  // Fields changed for the read are back.
  EXPECT_EQ(s->size, data.size());
  EXPECT_EQ(s->compression_state, TOV_COMPRESSION_ZLIB_ON_READ);
  // The caller's buffer is filled in place.
  Bytes mine(data.size());
  // A non-null pointer on entry means the caller supplies the buffer, which must hold the
  // uncompressed size. The pointer has to come back unchanged.
  tov_byte *p = mine.data();
  ASSERT_TRUE(tov_read_whole_section(file_, s, &p));
  EXPECT_EQ(p, mine.data());
  EXPECT_EQ(mine, data);
  // Once prepared it cannot be prepared again.
  EXPECT_FALSE(tov_prepare_section_decompression(file_, s));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

TEST_F(LegacySection, PreparationRefusals) {
  struct Case {
    const char *what;
    Bytes contents;
    tov_error_type error;
  };
  const Case kCases[] = {
      {"five bytes: no header to read", {'Z', 'L', 'I', 'B', 0}, TOV_ERR_INVALID_OPERATION},
      {"no magic", cat({'Z', 'L', 'I', 'P', 0, 0, 0, 0, 0, 0, 1, 0}, text(40)),
       TOV_ERR_WRONG_FORMAT},
      {"size beyond 32 bits", cat(legacy_header(uint64_t{1} << 32), zlib_stream(text(9))),
       TOV_ERR_NONREPRESENTABLE_SECTION},
  };
  for (const Case &c : kCases) {
    asection *s = make(".zdebug_info", c.contents);
    // Clears the error left by the previous row, so the code checked below can only come from this
    // call.
    tov_set_error(TOV_ERR_NONE);
    EXPECT_FALSE(tov_prepare_section_decompression(file_, s)) << c.what;
    EXPECT_EQ(tov_get_error(), c.error) << c.what;
    // A refused preparation leaves state and size as they were, so the section can still be
    // treated as plain data.
    EXPECT_EQ(s->compression_state, TOV_COMPRESSION_NONE) << c.what;
    EXPECT_EQ(s->size, c.contents.size()) << c.what;
    EXPECT_TRUE(tov_close(file_));
    file_ = nullptr;
  }
}

// A stated size that the stream does not deliver is an error; a stated size that no
// stream of that length could deliver is refused before anything is allocated for it.
TEST_F(LegacySection, LyingSizesFailCleanly) {
  Bytes data = text(4000);
  Bytes stream = zlib_stream(data);
  struct Case {
    const char *what;
    uint64_t stated;
    size_t padding;
  };
  // 4001 and 3999 are plausible for files of over 1000 bytes, so they fail only when the stream is
  // inflated. 0xfffffff0 still fits in 32 bits but is far over ten times the file. With 1 << 20
  // bytes of padding, 2000000 passes that limit, yet deflate expands at most about 1032 to 1, so
  // it would need over 1900 bytes of stream, far more than this text takes.
  const Case kCases[] = {
      {"stated one byte more", data.size() + 1, 1000},
      {"stated one byte less", data.size() - 1, 1000},
      {"stated far more than the file could hold", 0xfffffff0u, 1000},
      // Within ten times the file's size, but beyond what deflate can expand to.
      {"stated beyond deflate's ratio", 2000000, 1 << 20},
  };
  for (const Case &c : kCases) {
    asection *s = make(".zdebug_info", cat(legacy_header(c.stated), stream), c.padding);
    // Preparation accepts all four sizes; they are judged only by the read that follows.
    ASSERT_TRUE(tov_prepare_section_decompression(file_, s)) << c.what;
    tov_set_error(TOV_ERR_NONE);
    bool ok = true;
    Bytes out = read_whole(s, &ok);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE) << c.what;
    EXPECT_TRUE(tov_close(file_));
    file_ = nullptr;
  }
  // The implausible one is reported with the section.
  ASSERT_FALSE(messages.empty());
  // Being the first message, it also shows that the two rows before it, off by one byte each,
  // reported none.
  EXPECT_EQ(messages[0], "error: image.o(.zdebug_info) is too large (0xfffffff0 bytes)");
}

TEST_F(LegacySection, ReadOfAPlainSectionAndOfAnEmptyOne) {
  Bytes data = text(100);
  asection *s = make(".debug_info", data);
  bool ok;
  EXPECT_EQ(read_whole(s, &ok), data);
  EXPECT_TRUE(ok);
  s->size = 0;
  // Any non-null address will do: nothing is written through it, and it shows that reading an
  // empty section sets the pointer to null.
  tov_byte *p = reinterpret_cast<tov_byte *>(&ok);
  EXPECT_TRUE(tov_read_whole_section(file_, s, &p));
  EXPECT_EQ(p, nullptr);
}

TEST_F(LegacySection, ReadingCompressedContentsHeldInMemory) {
  asection *s = make(".debug_info", text(10));
  tov_byte held[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  // In the raw state a read takes its bytes from `contents`, not from the file, so it fails while
  // that pointer is null. The six letters are no valid compressed data, which shows that they are
  // copied without being parsed.
  s->compression_state = TOV_COMPRESSION_RAW;
  s->size = 6;
  bool ok;
  EXPECT_TRUE(read_whole(s, &ok).empty());
  EXPECT_FALSE(ok);
  s->contents = held;
  EXPECT_EQ(read_whole(s, &ok), Bytes(held, held + 6));
  EXPECT_TRUE(ok);
  // Detaches the stack array before TearDown closes the file, because by then `held` no longer
  // exists.
  s->contents = nullptr;
  s->compression_state = TOV_COMPRESSION_NONE;
}

// Sets up a file opened for writing with compression requested, the conditions under which
// supplied contents are accepted and compressed.
class OutputCompression : public testing::Test {
 protected:
  void SetUp() override {
    file_ = tovtest::bare_file();
    file_->access_mode = TOV_ACCESS_WRITE;
    file_->flags |= TOV_FILE_COMPRESS;
  }
  asection *section(size_t size) {
    asection *s = tov_add_section_with_flags(file_.get(), ".debug_info",
                                             TOV_SF_FILE_DATA | TOV_SF_DEBUG_INFO);
    s->size = size;
    s->align_log2 = 2;
    return s;
  }
  // Contents handed to the library must come from malloc. A successful call takes them over; after
  // a refusal they still belong to the test, which frees them.
  static tov_byte *copy(const Bytes &b) {
    auto *p = static_cast<tov_byte *>(malloc(b.size()));
    memcpy(p, b.data(), b.size());
    return p;
  }
  tovtest::FilePtr file_;
};

// The 12-byte header alone is longer than these 10 bytes, so compression cannot save anything. The
// call still succeeds, and the original bytes are attached to the section as they are.
TEST_F(OutputCompression, IncompressibleDataStaysUncompressed) {
  Bytes data = noise(10);
  asection *s = section(data.size());
  ASSERT_TRUE(tov_compress_supplied_contents(file_.get(), s, copy(data)));
  EXPECT_EQ(s->compression_state, TOV_COMPRESSION_NONE);
  EXPECT_EQ(s->size, 10u);
  ASSERT_NE(s->contents, nullptr);
  EXPECT_EQ(Bytes(s->contents, s->contents + 10), data);
  EXPECT_TRUE(s->flags & TOV_SF_CONTENTS_IN_MEMORY);
}

TEST_F(OutputCompression, CompressibleDataGetsTheLegacyHeader) {
  Bytes data = text(8192);
  asection *s = section(data.size());
  // All ones is the failure value of this call, which otherwise returns the uncompressed size.
  ASSERT_EQ(tov_compress_section_contents(file_.get(), s), ~tov_size_type{0}) << "no contents yet";
  s->contents = nullptr;
  ASSERT_TRUE(tov_compress_supplied_contents(file_.get(), s, copy(data)));
  EXPECT_EQ(s->compression_state, TOV_COMPRESSION_RAW);
  EXPECT_LT(s->size, data.size());
  // The alignment of 2 set by section() is dropped, since compressed bytes in this form need none.
  EXPECT_EQ(s->align_log2, 0u);
  Bytes stored(s->contents, s->contents + s->size);
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 12), legacy_header(data.size()));
  Bytes out(data.size());
  // The inflater expects the bare stream, so the 12 header bytes are skipped.
  EXPECT_TRUE(_tov_inflate_section_data(false, stored.data() + 12, stored.size() - 12, out.data(),
                                        out.size()));
  EXPECT_EQ(out, data);
  // A whole read of compressed contents held in memory copies them as stored.
  tov_byte *p = nullptr;
  ASSERT_TRUE(tov_read_whole_section(file_.get(), s, &p));
  EXPECT_EQ(Bytes(p, p + s->size), stored);
  free(p);
}

// Each call breaks one condition only: null contents, a file not in write mode, then a section
// whose stored_size is already set. Write mode is restored before the last one so that the mode
// cannot be what refuses it.
TEST_F(OutputCompression, ModeAndStateAreChecked) {
  asection *s = section(100);
  Bytes data = text(100);
  EXPECT_FALSE(tov_compress_supplied_contents(file_.get(), s, nullptr));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  file_->access_mode = TOV_ACCESS_READ;
  tov_byte *p = copy(data);
  EXPECT_FALSE(tov_compress_supplied_contents(file_.get(), s, p));
  free(p);
  file_->access_mode = TOV_ACCESS_WRITE;
  s->stored_size = 5;
  p = copy(data);
  EXPECT_FALSE(tov_compress_supplied_contents(file_.get(), s, p));
  free(p);
  // None of the refused calls may leave its buffer attached, as those buffers have been freed.
  EXPECT_EQ(s->contents, nullptr);
}

// Unlike the supplied-contents path, no buffer is passed in: the preparation reads the section
// from the file, compresses it and leaves the result in `contents`.
TEST_F(LegacySection, InputSectionIsCompressedForCopying) {
  Bytes data = text(6000);
  asection *s = make(".debug_info", data);
  file_->flags |= TOV_FILE_COMPRESS;
  ASSERT_TRUE(tov_prepare_section_compression(file_, s));
  EXPECT_EQ(s->compression_state, TOV_COMPRESSION_RAW);
  ASSERT_NE(s->contents, nullptr);
  EXPECT_EQ(Bytes(s->contents, s->contents + 12), legacy_header(data.size()));
  Bytes out(data.size());
  EXPECT_TRUE(
      _tov_inflate_section_data(false, s->contents + 12, s->size - 12, out.data(), out.size()));
  EXPECT_EQ(out, data);
  // Already compressed: refused.
  EXPECT_FALSE(tov_prepare_section_compression(file_, s));
}

TEST_F(LegacySection, AlreadyCompressedLegacyStreamIsMovedNotRecompressed) {
  Bytes data = text(6000);
  Bytes stream = zlib_stream(data, 1);
  asection *s = make(".zdebug_info", cat(legacy_header(data.size()), stream));
  file_->flags |= TOV_FILE_COMPRESS;
  // tov_compress_section_contents works on contents already in memory, so the stored bytes are
  // loaded by hand. The section then holds the buffer, and the test does not free it.
  auto *contents = static_cast<tov_byte *>(malloc(s->size));
  ASSERT_TRUE(tov_get_section_contents(file_, s, contents, 0, s->size));
  s->contents = contents;
  s->flags |= TOV_SF_CONTENTS_IN_MEMORY;
  // The result is the uncompressed size, 6000, not the length of the stored bytes.
  EXPECT_EQ(tov_compress_section_contents(file_, s), data.size());
  EXPECT_EQ(s->compression_state, TOV_COMPRESSION_RAW);
  // The same stream behind a fresh header: level 1 output is kept as it was.
  EXPECT_EQ(Bytes(s->contents, s->contents + s->size), cat(legacy_header(data.size()), stream));
}

TEST(CompressStartsWith, Prefixes) {
  EXPECT_TRUE(_tov_compress_starts_with(".zdebug_info", ".zdebug_"));
  EXPECT_FALSE(_tov_compress_starts_with(".debug_info", ".zdebug_"));
  // A null string has no prefix: the answer is false, and the pointer is not followed.
  EXPECT_FALSE(_tov_compress_starts_with(nullptr, "."));
}

}  // namespace
