// The SFrame decoder and encoder: hand-written sections, images of both byte orders,
// round trips through the encoder, the address lookup and the error numbers.

#include "tov/sframe/sframe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "sframe_image.h"

namespace {

using namespace sframe_test;

// Two functions, as an assembler would lay them out by hand: a header with a fixed RA
// offset of -8, a PC-increment FDE at 0x40 (0x20 bytes, rows at 0 and 4) and a PC-mask
// FDE at 0x80 (0x10 bytes, blocks of 8, rows at 0 and 4, the second on the frame pointer).
const std::vector<unsigned char> kLittle = {
    0xe2, 0xde, 0x02, 0x01, 0x7e, 0x00, 0xf8, 0x00,  // magic, v2, sorted, ABI, fp, ra, aux
    0x02, 0x00, 0x00, 0x00,                          // 2 FDEs
    0x04, 0x00, 0x00, 0x00,                          // 4 FREs
    0x0d, 0x00, 0x00, 0x00,                          // 13 FRE bytes
    0x00, 0x00, 0x00, 0x00,                          // FDEs at 0
    0x28, 0x00, 0x00, 0x00,                          // FREs at 40
    0x40, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // FRE type 0, PC-increment
    0x80, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x07, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x08, 0x00, 0x00,  // FRE type 0, PC-mask, block 8
    0x00, 0x02, 0x08,                                            // at 0: CFA 8
    0x04, 0x04, 0x10, 0xfc,                                      // at 4: CFA 16, FP -4
    0x00, 0x02, 0x08,                                            // at 0: CFA 8
    0x04, 0x03, 0x10,  // at 4: CFA 16 from the frame pointer
};

// The same section with its two- and four-byte fields reversed; one-byte fields stay as they are.
// FRE type 0 and offset width code 0 make start addresses, info bytes and offsets one byte wide,
// so the last 13 bytes match kLittle's last 13 exactly.
const std::vector<unsigned char> kBig = {
    0xde, 0xe2, 0x02, 0x01, 0x7e, 0x00, 0xf8, 0x00,  //
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0d, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28,  //
    0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x07, 0x00,
    0x00, 0x00, 0x02, 0x10, 0x08, 0x00, 0x00,  //
    0x00, 0x02, 0x08, 0x04, 0x04, 0x10, 0xfc, 0x00, 0x02, 0x08, 0x04, 0x03, 0x10,
};

// The description behind kLittle and kBig, whose field values must change together with those
// bytes. It leaves flags, ABI and fixed FP offset at the ImageSpec defaults, which are the values
// the hand-written headers hold.
ImageSpec two_hand_written_functions() {
  ImageSpec s;
  s.fixed_ra = -8;
  // The info bytes work out to 0x02 for one offset, 0x04 for two (2 << 1) and 0x03 for one offset
  // on the frame pointer. The second FDE's info 0x10 is FRE type 0 + 16 x FDE type 1, PC-mask,
  // with blocks of 8 bytes.
  s.fdes = {{0x40, 0x20, 0x00, 0, {{0, fre_info(1, 0), {8}}, {4, fre_info(2, 0), {16, -4}}}},
            {0x80, 0x10, 0x10, 8, {{0, fre_info(1, 0), {8}}, {4, fre_info(1, 0, true), {16}}}}};
  return s;
}

// Releases the decoder on every way out of a scope, including the early return of a failed ASSERT.
// The pointer may still be null then. One holder must own a decoder: a copy would release the same
// one again.
struct DecoderPtr {
  sframe_decoder *d = nullptr;
  ~DecoderPtr() { sframe_decoder_release(&d); }
};
// The encoder's counterpart. A test may release the encoder itself before the end of the scope, as
// Queries does, since the release sets the pointer to null and the destructor then meets a null.
struct EncoderPtr {
  sframe_encoder *e = nullptr;
  ~EncoderPtr() { sframe_encoder_release(&e); }
};

// The caller owns the result and must release it, normally by storing it in a DecoderPtr. A null
// result is an expected outcome in the tests that feed it refused images, so nothing is checked
// here.
sframe_decoder *decode(const std::vector<unsigned char> &image, int *error = nullptr) {
  return sframe_decode(image.data(), image.size(), error);
}

// Every FRE of every FDE, as the decoder hands them out.
std::vector<std::vector<sframe_fre>> all_fres(const sframe_decoder *d) {
  std::vector<std::vector<sframe_fre>> out;
  // The outer index is the FDE's position in the image and the inner one the row's position within
  // that function. A function without rows still gets its empty entry, so the indices stay in step
  // with the FDE table.
  for (uint32_t i = 0; i < sframe_decoder_fde_count(d); ++i) {
    uint32_t count = 0, size = 0;
    int32_t start = 0;
    uint8_t info = 0;
    // EXPECT is used because ASSERT needs a function returning void. If this read fails, count
    // keeps its 0 and the row loop is skipped.
    EXPECT_EQ(sframe_decoder_read_fde_basic(d, i, &count, &size, &start, &info), 0);
    out.emplace_back();
    for (uint32_t j = 0; j < count; ++j) {
      sframe_fre f;
      EXPECT_EQ(sframe_decoder_get_fre(d, i, j, &f), 0) << i << " " << j;
      out.back().push_back(f);
    }
  }
  return out;
}

// Compares the decoded tables directly and then once more through the accessor functions, so a
// difference in either view shows up. The images may differ in byte order, since the tables hold
// host-order values.
void expect_same_decoding(const sframe_decoder *a, const sframe_decoder *b) {
  // A failed ASSERT leaves this helper but not the test that called it, so callers check their
  // pointers themselves before calling.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sfd_header, b->sfd_header);
  EXPECT_EQ(a->sfd_fdes, b->sfd_fdes);
  EXPECT_EQ(a->sfd_fres, b->sfd_fres);
  EXPECT_EQ(a->sfd_fre_bytes, b->sfd_fre_bytes);
  EXPECT_EQ(all_fres(a), all_fres(b));
}

TEST(SFrameDecode, HandWrittenSection) {
  // Both byte orders run through the same expectations, so a value that is swapped wrongly fails
  // for one of the two images.
  for (const auto *image : {&kLittle, &kBig}) {
    DecoderPtr p;
    int error = 0;
    p.d = decode(*image, &error);
    ASSERT_TRUE(p.d) << error;
    const sframe_decoder *d = p.d;
    EXPECT_EQ(sframe_decoder_header_size(d), 28u);
    EXPECT_EQ(sframe_decoder_abi(d), kPlaceholderAbi);
    EXPECT_EQ(sframe_decoder_version(d), 2);
    EXPECT_EQ(sframe_decoder_fixed_fp_offset(d), 0);
    EXPECT_EQ(sframe_decoder_fixed_ra_offset(d), -8);
    EXPECT_EQ(sframe_decoder_fde_count(d), 2u);

    uint32_t count = 0, size = 0;
    int32_t start = 0;
    uint8_t info = 0, rep = 0;
    ASSERT_EQ(sframe_decoder_read_fde(d, 1, &count, &size, &start, &info, &rep), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(size, 0x10u);
    EXPECT_EQ(start, 0x80);
    EXPECT_EQ(info, 0x10);
    EXPECT_EQ(rep, 8);
    // The image has FDEs 0 and 1, so index 2 is the first one past the end.
    EXPECT_EQ(sframe_decoder_read_fde(d, 2, &count, &size, &start, &info, &rep), -1);

    sframe_fre f;
    // This row is the bytes 04 04 10 fc: start 4, info 0x04 for two one-byte offsets, then 16 and
    // 0xfc, which sign-extends to -4.
    ASSERT_EQ(sframe_decoder_get_fre(d, 0, 1, &f), 0);
    EXPECT_EQ(f.fre_start_addr, 4u);
    // A value that no successful call leaves behind: reading 0 afterwards shows that success
    // writes the error number too.
    int e = -5;
    EXPECT_EQ(sframe_fre_cfa_offset_value(d, &f, &e), 16);
    EXPECT_EQ(e, 0);
    // Since the header fixes the RA offset, the row stores none, and its second offset is the
    // FP's. Without a fixed RA offset the second offset would be the RA's and the FP's would come
    // third.
    EXPECT_EQ(sframe_fre_ra_offset_value(d, &f, &e), -8);  // fixed by the header
    EXPECT_EQ(sframe_fre_fp_offset_value(d, &f, &e), -4);  // the second offset
    EXPECT_EQ(sframe_fre_uses_fp_base(&f, &e), 0);
    EXPECT_FALSE(sframe_fre_ra_is_mangled(&f, &e));

    ASSERT_EQ(sframe_decoder_get_fre(d, 1, 1, &f), 0);
    EXPECT_EQ(sframe_fre_uses_fp_base(&f, &e), 1);
    EXPECT_EQ(sframe_fre_cfa_offset_value(d, &f, &e), 16);
    // The row holds just the CFA offset and the header fixes no FP offset. As -1 could also be a
    // real offset, it is the error number that tells the two apart.
    EXPECT_EQ(sframe_fre_fp_offset_value(d, &f, &e), -1);
    EXPECT_EQ(e, SFRAME_ERROR_NO_OFFSET);
    EXPECT_EQ(sframe_decoder_get_fre(d, 1, 2, &f), -1);
  }
}

TEST(SFrameDecode, PrintsNothingWithoutTheDebugSwitch) {
  // The switch is read at the first decode of the process, so a variable set from outside would
  // turn the texts on for this whole program.
  if (getenv("SFRAME_DEBUG")) GTEST_SKIP() << "SFRAME_DEBUG is set";
  testing::internal::CaptureStderr();
  DecoderPtr p;
  p.d = decode(kBig);
  EXPECT_TRUE(p.d);
  std::vector<unsigned char> bad = kLittle;
  // Byte 2 is the version. A refused image must be as silent as an accepted one.
  bad[2] = 7;
  EXPECT_EQ(decode(bad), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Ties the builder to bytes written independently of it, since the other tests take the builder's
// images as their reference.
TEST(SFrameDecode, BuilderWritesTheHandWrittenBytes) {
  EXPECT_EQ(build(two_hand_written_functions(), false), kLittle);
  EXPECT_EQ(build(two_hand_written_functions(), true), kBig);
}

TEST(SFrameDecode, BigEndianTwinDecodesEqual) {
  ImageSpec fixed = three_functions();
  fixed.fixed_fp = -16;
  fixed.fixed_ra = -8;
  // Version 1 with the frame-pointer flag alone, so the sorted flag is absent here: decoding does
  // not depend on it, though the address lookup does.
  ImageSpec version1 = three_functions();
  version1.version = SFRAME_VERSION_1;
  version1.flags = SFRAME_F_FRAME_POINTER;
  ImageSpec spaced = three_functions();  // sub-sections not where the writer puts them
  // The header's offsets count from the end of the auxiliary header. Here the FDEs start at 28 + 3
  // + 12 = 43, and the FRE offset is 12 + 3 x 20 + 5 = 77, which puts the rows at 31 + 77 = 108.
  spaced.aux_len = 3;
  spaced.fde_gap = 12;
  spaced.fre_gap = 5;
  // No functions at all: a bare 28-byte header is a valid image.
  ImageSpec empty;
  const ImageSpec cases[] = {
      three_functions(), fixed, version1, spaced, two_hand_written_functions(), empty};
  for (const ImageSpec &s : cases) {
    DecoderPtr little, big;
    int error = 0;
    little.d = decode(build(s, false), &error);
    ASSERT_TRUE(little.d) << error;
    big.d = decode(build(s, true), &error);
    ASSERT_TRUE(big.d) << error;
    expect_same_decoding(little.d, big.d);
    // And both are what the image was made to hold.
    ASSERT_EQ(sframe_decoder_fde_count(little.d), s.fdes.size());
    EXPECT_EQ(sframe_decoder_header_size(little.d), 28u + s.aux_len);
    std::vector<std::vector<sframe_fre>> fres = all_fres(little.d);
    for (size_t i = 0; i < s.fdes.size(); ++i) {
      // The decoder keeps the FDEs in image order, so position i of the description can be
      // compared with position i of the table.
      EXPECT_EQ(little.d->sfd_fdes[i].sfde_func_start, s.fdes[i].start);
      EXPECT_EQ(little.d->sfd_fdes[i].sfde_func_size, s.fdes[i].size);
      // Must stop the test on a mismatch, because the loop below indexes the description's rows by
      // the decoded count.
      ASSERT_EQ(fres[i].size(), s.fdes[i].fres.size());
      for (size_t j = 0; j < fres[i].size(); ++j)
        EXPECT_EQ(fres[i][j], expected_fre(s.fdes[i].fres[j])) << i << " " << j;
    }
  }
}

// Read from a big-endian image, so that on a little-endian host each wide offset is swapped before
// its sign is extended.
TEST(SFrameDecode, OffsetsOfEveryWidthAreSignExtended) {
  ImageSpec s = three_functions();
  DecoderPtr p;
  p.d = decode(build(s, true));
  ASSERT_TRUE(p.d);
  struct Case {
    // The offsets are stored in the order CFA, RA, FP when the header fixes neither of the last
    // two. Row {0, 2} stores 16, -8, -16 and so gives cfa 16, ra -8, fp -16; a row with two
    // offsets has an RA but no FP.
    uint32_t fde, fre;
    int32_t cfa, ra, fp;
    int ra_error, fp_error;
    bool mangled;
  };
  // Offset width and start-address width are independent: the last case has two-byte offsets in a
  // function with four-byte start addresses. In the fourth case -0x300 is stored as 0xfd00.
  const Case kCases[] = {
      {0, 0, 8, -1, -1, SFRAME_ERROR_NO_OFFSET, SFRAME_ERROR_NO_OFFSET, false},
      {0, 2, 16, -8, -16, 0, 0, false},
      {1, 0, 0x300, -1, -1, SFRAME_ERROR_NO_OFFSET, SFRAME_ERROR_NO_OFFSET, false},
      {1, 1, -0x300, -4, -1, 0, SFRAME_ERROR_NO_OFFSET, true},
      {2, 1, -0x100000, 0x7fffffff, -1, 0, SFRAME_ERROR_NO_OFFSET, false},
      {2, 3, 12, -4, -8, 0, 0, false},
  };
  for (const Case &c : kCases) {
    sframe_fre f;
    ASSERT_EQ(sframe_decoder_get_fre(p.d, c.fde, c.fre, &f), 0);
    int e = -1;
    EXPECT_EQ(sframe_fre_cfa_offset_value(p.d, &f, &e), c.cfa);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(sframe_fre_ra_offset_value(p.d, &f, &e), c.ra);
    EXPECT_EQ(e, c.ra_error);
    EXPECT_EQ(sframe_fre_fp_offset_value(p.d, &f, &e), c.fp);
    EXPECT_EQ(e, c.fp_error);
    EXPECT_EQ(sframe_fre_ra_is_mangled(&f, &e), c.mangled);
  }
  // A row without offsets carries not even the CFA offset.
  sframe_fre bare;
  ASSERT_EQ(sframe_decoder_get_fre(p.d, 2, 2, &bare), 0);
  int e = 0;
  EXPECT_EQ(sframe_fre_cfa_offset_value(p.d, &bare, &e), -1);
  EXPECT_EQ(e, SFRAME_ERROR_NO_OFFSET);
}

// The lookup table: the FDEs' frame of reference, with PC-increment and PC-mask functions.
TEST(SFrameFind, FreForPc) {
  // Each row's CFA offset is a different number from 1 to 6, which serves as a label showing which
  // row the lookup chose.
  ImageSpec s;
  s.fdes = {
      {0x100, 0x80, 0x00, 0, {{0, fre_info(1, 0), {1}}}},
      {0x200, 0x40, 0x00, 0, {{4, fre_info(1, 0), {2}}, {0x10, fre_info(1, 0), {3}}}},
      // PLT-like code at a start that is no multiple of its 16-byte block.
      {0x248, 0x30, 0x10, 16, {{0, fre_info(1, 0), {4}}, {6, fre_info(1, 0), {5}}}},
      {0x400, 0x10, 0x00, 0, {{0, fre_info(1, 0), {6}}}},
  };
  struct Case {
    int32_t pc;
    int cfa;  // -1: no row
  };
  // The cases sit on the edges. The function at 0x200 has its first row at 4, so 0x200 to 0x203
  // find none. In the PC-mask function the offset is counted from its start and then reduced by
  // the block: 0x25e - 0x248 = 0x16, modulo 16 is 6, row 5. Masking the address itself would give
  // 14 at 0x256 and 8 at 0x248, which is row 5 instead of 4.
  const Case kCases[] = {
      {0xff, -1},  {0x100, 1}, {0x150, 1}, {0x17f, 1},  {0x180, -1}, {0x1f0, -1}, {0x200, -1},
      {0x203, -1}, {0x204, 2}, {0x20f, 2}, {0x210, 3},  {0x23f, 3},  {0x240, -1}, {0x248, 4},
      {0x24d, 4},  {0x24e, 5}, {0x257, 5}, {0x258, 4},  {0x25e, 5},  {0x277, 5},  {0x278, -1},
      {0x3ff, -1}, {0x400, 6}, {0x40f, 6}, {0x410, -1}, {-5, -1},
  };
  for (bool big : {false, true}) {
    DecoderPtr p;
    p.d = decode(build(s, big));
    ASSERT_TRUE(p.d);
    for (const Case &c : kCases) {
      sframe_fre f;
      int r = sframe_find_fre_for_pc(p.d, c.pc, &f);
      if (c.cfa < 0) {
        EXPECT_EQ(r, -1) << std::hex << c.pc;
      } else {
        // ASSERT, because f holds no row to look at when the lookup has failed.
        ASSERT_EQ(r, 0) << std::hex << c.pc;
        EXPECT_EQ(sframe_fre_cfa_offset_value(p.d, &f, nullptr), c.cfa) << std::hex << c.pc;
      }
    }
  }
}

TEST(SFrameFind, RefusesWhatItCannotSearch) {
  ImageSpec s;
  // The flag alone decides: a single FDE is trivially in order, yet the lookup refuses an image
  // that does not declare itself sorted.
  s.flags = 0;  // not sorted
  s.fdes = {{0x100, 0x80, 0x00, 0, {{0, fre_info(1, 0), {1}}}}};
  DecoderPtr unsorted;
  unsorted.d = decode(build(s, false));
  ASSERT_TRUE(unsorted.d);
  sframe_fre f;
  EXPECT_EQ(sframe_find_fre_for_pc(unsorted.d, 0x100, &f), -1);

  // The same description with the flag set and two functions added that decode but cannot be
  // searched. A block size of 0 gives nothing to reduce the offset by.
  s.flags = SFRAME_F_FDE_SORTED;
  s.fdes.push_back({0x200, 0x40, 0x10, 0, {{0, fre_info(1, 0), {2}}}});  // block size 0
  s.fdes.push_back({0x300, 0x40, 0x00, 0, {}});                          // no rows
  DecoderPtr p;
  p.d = decode(build(s, false));
  ASSERT_TRUE(p.d);
  // The first function is still found, so the two unsearchable ones do not spoil the lookup for
  // their neighbours.
  EXPECT_EQ(sframe_find_fre_for_pc(p.d, 0x100, &f), 0);
  EXPECT_EQ(sframe_find_fre_for_pc(p.d, 0x200, &f), -1);
  EXPECT_EQ(sframe_find_fre_for_pc(p.d, 0x300, &f), -1);
  EXPECT_EQ(sframe_find_fre_for_pc(p.d, 0x100, nullptr), -1);
  EXPECT_EQ(sframe_find_fre_for_pc(nullptr, 0x100, &f), -1);
}

// Encodes the description's FDEs (in its order) and FREs through the encoder.
sframe_encoder *encode(const ImageSpec &s) {
  // Takes flags, ABI, fixed offsets and functions from the description. Its version, auxiliary
  // header and gaps are ignored, so a description that sets those will not round-trip to the bytes
  // build() makes. The caller owns the encoder.
  int error = 0;
  sframe_encoder *e =
      sframe_encoder_create(SFRAME_VERSION_2, s.flags, s.abi, s.fixed_fp, s.fixed_ra, &error);
  EXPECT_TRUE(e) << error;
  for (size_t i = 0; i < s.fdes.size(); ++i) {
    const FdeSpec &f = s.fdes[i];
    EXPECT_EQ(sframe_encoder_append_fde(e, f.start, f.size, f.info, f.rep_block, 0), 0);
    // The index passed with a row counts the functions in the order they were appended, whatever
    // order the written image puts them in.
    for (const FreSpec &r : f.fres) {
      sframe_fre fre = expected_fre(r);
      EXPECT_EQ(sframe_encoder_add_fre(e, static_cast<uint32_t>(i), &fre), 0);
    }
  }
  return e;
}

// Copies the image out, so the result does not depend on how long the encoder lives. A failed
// write is recorded and gives an empty vector.
std::vector<unsigned char> written(sframe_encoder *e) {
  size_t size = 0;
  int error = 0;
  const unsigned char *image = sframe_encoder_write_sframe(e, &size, &error);
  EXPECT_TRUE(image) << error;
  return image ? std::vector<unsigned char>(image, image + size) : std::vector<unsigned char>();
}

TEST(SFrameEncode, RoundTripsMultiFunctionImages) {
  ImageSpec big_endian = three_functions();
  big_endian.abi = SFRAME_ABI_BIG_ENDIAN;
  ImageSpec fixed = three_functions();
  fixed.fixed_ra = -8;
  fixed.flags = SFRAME_F_FRAME_POINTER;
  // These descriptions list their functions by ascending start. That is required for the byte
  // comparison below, since build() keeps the description's order while the encoder sorts.
  for (const ImageSpec &s : {three_functions(), big_endian, fixed, two_hand_written_functions()}) {
    EncoderPtr p;
    p.e = encode(s);
    std::vector<unsigned char> image = written(p.e);
    // The writer's layout is the one the builder makes of a sorted description.
    ImageSpec expected = s;
    // The encoder sets the sorted flag itself, even if it was created without it, as the case with
    // just the frame-pointer flag shows.
    expected.flags |= SFRAME_F_FDE_SORTED;
    EXPECT_EQ(image, build(expected, s.abi == SFRAME_ABI_BIG_ENDIAN));
    DecoderPtr d;
    d.d = decode(image);
    ASSERT_TRUE(d.d);
    EXPECT_EQ(d.d->sfd_header.sfh_flags, expected.flags);
    std::vector<std::vector<sframe_fre>> fres = all_fres(d.d);
    ASSERT_EQ(fres.size(), s.fdes.size());
    for (size_t i = 0; i < s.fdes.size(); ++i)
      for (size_t j = 0; j < s.fdes[i].fres.size(); ++j)
        EXPECT_EQ(fres[i][j], expected_fre(s.fdes[i].fres[j]));
  }
}

// The ABI given at creation picks the byte order of the image, whatever the host's is. The first
// two bytes, the magic, are enough to tell.
TEST(SFrameEncode, BigEndianAbiWritesBigEndian) {
  ImageSpec s = three_functions();
  s.abi = SFRAME_ABI_BIG_ENDIAN;
  EncoderPtr p;
  p.e = encode(s);
  std::vector<unsigned char> image = written(p.e);
  ASSERT_GE(image.size(), 2u);
  EXPECT_EQ(image[0], 0xde);
  EXPECT_EQ(image[1], 0xe2);
  s.abi = kPlaceholderAbi;
  EncoderPtr q;
  q.e = encode(s);
  std::vector<unsigned char> little = written(q.e);
  EXPECT_EQ(little[0], 0xe2);
  EXPECT_EQ(little[1], 0xde);
}

TEST(SFrameEncode, SortsFunctionsAndKeepsRowsInPlace) {
  ImageSpec s;
  s.flags = 0;
  // Appended out of order and with a negative start, so the sort has to compare the starts as
  // signed numbers: as unsigned ones, -20 would come last.
  s.fdes = {{300, 0x10, 0x00, 0, {{0, fre_info(1, 0), {1}}, {8, fre_info(1, 0), {2}}}},
            {-20, 0x10, 0x00, 0, {{0, fre_info(1, 0), {3}}}},
            {100, 0x10, 0x00, 0, {{0, fre_info(2, 0), {4, -4}}}}};
  EncoderPtr p;
  p.e = encode(s);
  std::vector<unsigned char> image = written(p.e);
  DecoderPtr d;
  d.d = decode(image);
  ASSERT_TRUE(d.d);
  EXPECT_EQ(d.d->sfd_header.sfh_flags, SFRAME_F_FDE_SORTED);
  const std::vector<sframe_fde> &fdes = d.d->sfd_fdes;
  ASSERT_EQ(fdes.size(), 3u);
  EXPECT_EQ(fdes[0].sfde_func_start, -20);
  EXPECT_EQ(fdes[1].sfde_func_start, 100);
  EXPECT_EQ(fdes[2].sfde_func_start, 300);
  // The rows stay in the order added: those of 300 first, then -20's, then 100's.
  EXPECT_EQ(fdes[2].sfde_func_fre_off, 0u);
  // Rows here take 3 bytes, or 4 with two offsets. The two rows of 300 fill bytes 0 to 5, the one
  // of -20 bytes 6 to 8, and that of 100 begins at 9. Sorting moves the FDEs and leaves these
  // offsets as they were.
  EXPECT_EQ(fdes[0].sfde_func_fre_off, 6u);
  EXPECT_EQ(fdes[1].sfde_func_fre_off, 9u);
  sframe_fre f;
  // 308 is offset 8 in the function at 300, exactly where its second row starts. Below, -11 is
  // offset 9 in the function at -20.
  ASSERT_EQ(sframe_find_fre_for_pc(d.d, 308, &f), 0);
  EXPECT_EQ(sframe_fre_cfa_offset_value(d.d, &f, nullptr), 2);
  ASSERT_EQ(sframe_find_fre_for_pc(d.d, -11, &f), 0);
  EXPECT_EQ(sframe_fre_cfa_offset_value(d.d, &f, nullptr), 3);
}

TEST(SFrameEncode, EqualStartsKeepTheirOrder) {
  ImageSpec s;
  // The starts repeat as 0, 0x100, 0x200 while the sizes grow by one with each function, so the
  // size records the order of appending. Start 0, for example, gets sizes 0x10, 0x13, 0x16 and so
  // on. A handful of entries could come out in order even from an unstable sort, hence 40.
  for (uint32_t i = 0; i < 40; ++i)
    s.fdes.push_back({static_cast<int32_t>(i % 3) * 0x100,
                      0x10 + i,
                      0x00,
                      0,
                      {{0, fre_info(1, 0), {static_cast<int32_t>(i)}}}});
  EncoderPtr p;
  p.e = encode(s);
  DecoderPtr d;
  d.d = decode(written(p.e));
  ASSERT_TRUE(d.d);
  ASSERT_EQ(d.d->sfd_fdes.size(), 40u);
  for (size_t k = 1; k < 40; ++k) {
    const sframe_fde &a = d.d->sfd_fdes[k - 1], &b = d.d->sfd_fdes[k];
    // Strictly growing sizes within equal starts mean that no two such functions changed places.
    EXPECT_TRUE(a.sfde_func_start < b.sfde_func_start ||
                (a.sfde_func_start == b.sfde_func_start && a.sfde_func_size < b.sfde_func_size))
        << k;
  }
}

// Rows added to an earlier function after a later one got rows still land with their own
// function.
TEST(SFrameEncode, RowsAddedOutOfOrderStayWithTheirFunction) {
  EncoderPtr p;
  int error = 0;
  p.e = sframe_encoder_create(SFRAME_VERSION_2, 0, kPlaceholderAbi, 0, 0, &error);
  ASSERT_TRUE(p.e);
  sframe_fre a = expected_fre({0, fre_info(1, 0), {10}});
  // A two-byte offset makes this row 4 bytes long, against 3 for the others, so FRE offsets
  // derived from a row count instead of bytes would go wrong.
  sframe_fre b = expected_fre({0, fre_info(1, 1), {20}});
  sframe_fre c = expected_fre({4, fre_info(1, 0), {30}});
  ASSERT_EQ(sframe_encoder_append_fde_basic(p.e, 0x10, 8, 0x00), 0);
  ASSERT_EQ(sframe_encoder_append_fde_basic(p.e, 0x20, 8, 0x00), 0);
  ASSERT_EQ(sframe_encoder_add_fre(p.e, 0, &a), 0);
  ASSERT_EQ(sframe_encoder_add_fre(p.e, 1, &b), 0);
  ASSERT_EQ(sframe_encoder_add_fre(p.e, 0, &c), 0);
  DecoderPtr d;
  d.d = decode(written(p.e));
  ASSERT_TRUE(d.d);
  std::vector<std::vector<sframe_fre>> fres = all_fres(d.d);
  ASSERT_EQ(fres.size(), 2u);
  // An FDE names its rows by one offset and a count, so a and c must end up next to each other in
  // the image. The extra parentheses keep the macro from splitting its arguments at the comma in
  // the braces.
  EXPECT_EQ(fres[0], (std::vector<sframe_fre>{a, c}));
  EXPECT_EQ(fres[1], (std::vector<sframe_fre>{b}));
}

TEST(SFrameEncode, RefusesRowsItCannotWrite) {
  EncoderPtr p;
  p.e = sframe_encoder_create(SFRAME_VERSION_2, 0, kPlaceholderAbi, 0, 0, nullptr);
  ASSERT_TRUE(p.e);
  ASSERT_EQ(sframe_encoder_append_fde_basic(p.e, 0, 0x10, 0x00), 0);
  ASSERT_EQ(sframe_encoder_append_fde_basic(p.e, 0x10, 0, 0x00), 0);
  // Appending does not check the FRE type; the refusal comes when a row is added to this function.
  ASSERT_EQ(sframe_encoder_append_fde_basic(p.e, 0x20, 0x10, 0x03), 0);  // FRE type 3
  // Starts are offsets into the function and must lie below its size, so 0x0f would be the last
  // one allowed here.
  sframe_fre f = expected_fre({0x10, fre_info(1, 0), {8}});
  EXPECT_EQ(sframe_encoder_add_fre(p.e, 0, &f), -1);  // at the function's end
  f.fre_start_addr = 1;
  EXPECT_EQ(sframe_encoder_add_fre(p.e, 1, &f), -1);  // a zero-size function: only 0
  f.fre_start_addr = 0;
  EXPECT_EQ(sframe_encoder_add_fre(p.e, 1, &f), 0);
  EXPECT_EQ(sframe_encoder_add_fre(p.e, 2, &f), -1);
  EXPECT_EQ(sframe_encoder_add_fre(p.e, 3, &f), -1);
  EXPECT_EQ(sframe_encoder_add_fre(p.e, 0, nullptr), -1);
  // The start is 0 by now, which function 0 accepts, so the refusals below can come from the info
  // byte alone: first too many offsets, then the width code that has no width.
  f.fre_info = fre_info(4, 0);
  EXPECT_EQ(sframe_encoder_add_fre(p.e, 0, &f), -1);
  f.fre_info = fre_info(1, 3);
  EXPECT_EQ(sframe_encoder_add_fre(p.e, 0, &f), -1);

  // A start address that does not fit the FDE's FRE type makes the image unwritable.
  EncoderPtr q;
  q.e = sframe_encoder_create(SFRAME_VERSION_2, 0, kPlaceholderAbi, 0, 0, nullptr);
  ASSERT_EQ(sframe_encoder_append_fde_basic(q.e, 0, 0x1000, 0x00), 0);
  // 0x100 lies inside the 0x1000-byte function, so adding the row succeeds. FRE type 0 stores
  // starts in one byte, up to 0xff, and this is found out when the image is written.
  sframe_fre wide = expected_fre({0x100, fre_info(1, 0), {8}});
  ASSERT_EQ(sframe_encoder_add_fre(q.e, 0, &wide), 0);
  // Starts at 1 so that the 0 expected below shows the failed write clearing it.
  size_t size = 1;
  int error = 0;
  EXPECT_EQ(sframe_encoder_write_sframe(q.e, &size, &error), nullptr);
  EXPECT_EQ(error, SFRAME_ERROR_BAD_BUFFER);
  EXPECT_EQ(size, 0u);
}

TEST(SFrameEncode, Queries) {
  EncoderPtr p;
  p.e = sframe_encoder_create(SFRAME_VERSION_2, 0, 9, 1, 2, nullptr);
  ASSERT_TRUE(p.e);
  EXPECT_EQ(sframe_encoder_header_size(p.e), 28u);
  EXPECT_EQ(sframe_encoder_abi(p.e), 9);
  EXPECT_EQ(sframe_encoder_version(p.e), 2);
  EXPECT_EQ(sframe_encoder_fde_count(p.e), 0u);
  sframe_encoder_append_fde_basic(p.e, 0, 4, 0);
  EXPECT_EQ(sframe_encoder_fde_count(p.e), 1u);
  // The queries accept a null encoder or decoder and answer 0, which cannot be told from a real
  // count of 0.
  EXPECT_EQ(sframe_encoder_abi(nullptr), 0);
  EXPECT_EQ(sframe_encoder_fde_count(nullptr), 0u);
  EXPECT_EQ(sframe_decoder_fde_count(nullptr), 0u);
  sframe_encoder_release(&p.e);
  EXPECT_EQ(p.e, nullptr);
}

TEST(SFrameFields, Helpers) {
  // The first argument is the FRE type, in the low four bits, and the second the FDE type, in the
  // next ones: 2 + 16 x 1 = 0x12.
  EXPECT_EQ(sframe_fde_create_func_info(2, 1), 0x12);
  EXPECT_EQ(sframe_fde_create_func_info(1, 0), 0x01);
  struct Case {
    uint64_t size;
    unsigned type;
  };
  // The type follows the function's size, with the changes at 256 and 65536. A size that needs
  // more than 32 bits gives 0, the same answer as for sizes up to 255.
  const Case kCases[] = {{0, 0},     {255, 0},           {256, 1},           {65535, 1},
                         {65536, 2}, {0xffffffffull, 2}, {0x100000000ull, 0}};
  for (const Case &c : kCases) EXPECT_EQ(sframe_fre_type_for_size(c.size), c.type) << c.size;
  EXPECT_EQ(sframe_fre_start_addr_size(0), 1u);
  EXPECT_EQ(sframe_fre_start_addr_size(1), 2u);
  EXPECT_EQ(sframe_fre_start_addr_size(2), 4u);
  EXPECT_EQ(sframe_fre_start_addr_size(3), 0u);

  // With FRE type 1 this row takes 2 bytes of start address, 1 of info and 2 x 2 of offsets, 7 in
  // all; the final 0x99 lies beyond it and must not be counted. The first offset, 0xffff, reads as
  // -1 in either byte order.
  const unsigned char bytes[] = {0x34, 0x12, fre_info(2, 1), 0xff, 0xff, 0x02, 0x00, 0x99};
  sframe_fre f;
  size_t size = 0;
  ASSERT_EQ(sframe_decode_fre(bytes, sizeof bytes, &f, 1, &size), 0);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(f.fre_info, fre_info(2, 1));
  EXPECT_EQ(sframe_fre_cfa_offset_value(nullptr, &f, nullptr), -1);  // 0xffff
  EXPECT_EQ(sframe_decode_fre(bytes, 6, &f, 1, &size), -1);          // cut short
  // FRE type 3 has no start-address width, so the row cannot be measured.
  EXPECT_EQ(sframe_decode_fre(bytes, sizeof bytes, &f, 3, &size), -1);
  EXPECT_EQ(sframe_decode_fre(nullptr, 0, &f, 0, &size), -1);
  EXPECT_EQ(sframe_decode_fre(bytes, sizeof bytes, nullptr, 0, &size), -1);
}

// Every error number the routines report, each from the call that reports it (memory
// exhaustion has a test program of its own).
TEST(SFrameErrors, EveryNumber) {
  // The number is set back to 0 before a call that expects the same error as the one before it, so
  // that a leftover value cannot pass for a fresh one.
  int e = 0;
  const unsigned char zero[28] = {};
  EXPECT_EQ(sframe_decode(nullptr, 28, &e), nullptr);
  EXPECT_EQ(e, SFRAME_ERROR_BAD_ARGUMENT);
  e = 0;
  EXPECT_EQ(sframe_decode(kLittle.data(), 0, &e), nullptr);
  EXPECT_EQ(e, SFRAME_ERROR_BAD_ARGUMENT);
  // One byte less than the fixed header. An empty buffer counts as a bad argument, a buffer that
  // is merely too short as a bad image.
  EXPECT_EQ(sframe_decode(kLittle.data(), 27, &e), nullptr);
  EXPECT_EQ(e, SFRAME_ERROR_BAD_BUFFER);
  e = 0;
  EXPECT_EQ(sframe_decode(zero, sizeof zero, &e), nullptr);  // no magic
  EXPECT_EQ(e, SFRAME_ERROR_BAD_BUFFER);
  std::vector<unsigned char> miscounted = kBig;
  // Byte 15 is the low byte of the big-endian FRE count, which occupies bytes 12 to 15.
  miscounted[15] = 5;  // five FREs claimed, four there
  e = 0;
  EXPECT_EQ(decode(miscounted, &e), nullptr);
  EXPECT_EQ(e, SFRAME_ERROR_BAD_BUFFER);
  EXPECT_EQ(decode(miscounted), nullptr);  // the error pointer is optional

  e = 0;
  // Version 1 images can be decoded but not encoded.
  EXPECT_EQ(sframe_encoder_create(SFRAME_VERSION_1, 0, 1, 0, 0, &e), nullptr);
  EXPECT_EQ(e, SFRAME_ERROR_VERSION);
  e = 0;
  EXPECT_EQ(sframe_encoder_create(3, 0, 1, 0, 0, &e), nullptr);
  EXPECT_EQ(e, SFRAME_ERROR_VERSION);

  EncoderPtr p;
  p.e = sframe_encoder_create(SFRAME_VERSION_2, 0, kPlaceholderAbi, 0, 0, &e);
  ASSERT_TRUE(p.e);
  size_t size = 0;
  e = 0;
  // The encoder will not write an image without functions, although the decoder accepts one.
  EXPECT_EQ(sframe_encoder_write_sframe(p.e, &size, &e), nullptr);  // nothing at all
  EXPECT_EQ(e, SFRAME_ERROR_BAD_BUFFER);
  ASSERT_EQ(sframe_encoder_append_fde_basic(p.e, 0, 0x10, 0), 0);
  e = 0;
  EXPECT_EQ(sframe_encoder_write_sframe(p.e, &size, &e), nullptr);  // FDEs but no FREs
  EXPECT_EQ(e, SFRAME_ERROR_BAD_BUFFER);
  e = 0;
  EXPECT_EQ(sframe_encoder_write_sframe(nullptr, &size, &e), nullptr);
  EXPECT_EQ(e, SFRAME_ERROR_BAD_ARGUMENT);
  e = 0;
  EXPECT_EQ(sframe_encoder_write_sframe(p.e, nullptr, &e), nullptr);
  EXPECT_EQ(e, SFRAME_ERROR_BAD_ARGUMENT);
  // The error pointer is optional here as well; the write still fails because the function has no
  // rows.
  EXPECT_EQ(sframe_encoder_write_sframe(p.e, &size, nullptr), nullptr);

  e = 0;
  // 255 stands apart from the two real answers, 0 and 1.
  EXPECT_EQ(sframe_fre_uses_fp_base(nullptr, &e), 255);
  EXPECT_EQ(e, SFRAME_ERROR_BAD_FRE);
  sframe_fre invalid;
  invalid.fre_info = fre_info(1, 3);  // width code 3
  sframe_fre too_many;
  too_many.fre_info = fre_info(4, 0);
  // The casts give the three elements one type, which the braced list needs in order to be
  // deduced.
  for (const sframe_fre *f :
       {static_cast<const sframe_fre *>(nullptr), static_cast<const sframe_fre *>(&invalid),
        static_cast<const sframe_fre *>(&too_many)}) {
    DecoderPtr d;
    // This image fixes the RA offset at -8, so the failing RA query below shows that the row is
    // checked before the header's value is used.
    d.d = decode(kLittle);
    e = 0;
    EXPECT_EQ(sframe_fre_cfa_offset_value(d.d, f, &e), -1);
    EXPECT_EQ(e, SFRAME_ERROR_BAD_FRE);
    e = 0;
    EXPECT_EQ(sframe_fre_ra_offset_value(d.d, f, &e), -1);
    EXPECT_EQ(e, SFRAME_ERROR_BAD_FRE);
    e = 0;
    EXPECT_EQ(sframe_fre_fp_offset_value(d.d, f, &e), -1);
    EXPECT_EQ(e, SFRAME_ERROR_BAD_FRE);
    e = 0;
    // A bad row counts as mangled, so a caller has to look at the error number before relying on
    // the answer.
    EXPECT_TRUE(sframe_fre_ra_is_mangled(f, &e));
    EXPECT_EQ(e, SFRAME_ERROR_BAD_FRE);
  }

  // One offset, the CFA's, read against an image whose header fixes neither RA nor FP, so both
  // have to be reported as absent.
  sframe_fre one = expected_fre({0, fre_info(1, 0), {8}});
  DecoderPtr unfixed;
  unfixed.d = decode(build(three_functions(), false));
  e = 0;
  EXPECT_EQ(sframe_fre_ra_offset_value(unfixed.d, &one, &e), -1);
  EXPECT_EQ(e, SFRAME_ERROR_NO_OFFSET);
  e = 0;
  EXPECT_EQ(sframe_fre_fp_offset_value(unfixed.d, &one, &e), -1);
  EXPECT_EQ(e, SFRAME_ERROR_NO_OFFSET);

  e = 0;
  // Fails with a bad argument even though the decoder passed in is a valid one.
  EXPECT_EQ(sframe_unsupported_query(unfixed.d, 0x100, &e), nullptr);
  EXPECT_EQ(e, SFRAME_ERROR_BAD_ARGUMENT);
}

TEST(SFrameErrors, QueriesOutOfRange) {
  DecoderPtr d;
  d.d = decode(kLittle);
  ASSERT_TRUE(d.d);
  uint32_t count, size;
  int32_t start;
  uint8_t info, rep;
  EXPECT_EQ(sframe_decoder_read_fde_basic(d.d, 2, &count, &size, &start, &info), -1);
  // The output pointers are required: a null one makes the read fail even for an FDE that exists.
  EXPECT_EQ(sframe_decoder_read_fde_basic(d.d, 0, nullptr, &size, &start, &info), -1);
  EXPECT_EQ(sframe_decoder_read_fde_basic(nullptr, 0, &count, &size, &start, &info), -1);
  EXPECT_EQ(sframe_decoder_read_fde(d.d, 0, &count, &size, &start, &info, nullptr), -1);
  sframe_fre f;
  EXPECT_EQ(sframe_decoder_get_fre(d.d, 2, 0, &f), -1);
  EXPECT_EQ(sframe_decoder_get_fre(d.d, 0, 2, &f), -1);
  EXPECT_EQ(sframe_decoder_get_fre(d.d, 0, 0, nullptr), -1);
  EXPECT_EQ(sframe_decoder_get_fre(nullptr, 0, 0, &f), -1);

  // A version 1 image answers the basic FDE read but not the one with the block size.
  ImageSpec v1 = two_hand_written_functions();
  // The builder writes the block size byte for this version too, so it is the version in the
  // header that makes the full read fail.
  v1.version = SFRAME_VERSION_1;
  DecoderPtr old;
  old.d = decode(build(v1, true));
  ASSERT_TRUE(old.d);
  EXPECT_EQ(sframe_decoder_read_fde_basic(old.d, 1, &count, &size, &start, &info), 0);
  EXPECT_EQ(sframe_decoder_read_fde(old.d, 1, &count, &size, &start, &info, &rep), -1);

  // The default description carries the sorted flag, so the lookup below fails for want of
  // functions and not for a missing flag.
  ImageSpec none;
  DecoderPtr empty;
  empty.d = decode(build(none, false));
  ASSERT_TRUE(empty.d);
  EXPECT_EQ(sframe_decoder_read_fde_basic(empty.d, 0, &count, &size, &start, &info), -1);
  EXPECT_EQ(sframe_find_fre_for_pc(empty.d, 0, &f), -1);
}

}  // namespace
