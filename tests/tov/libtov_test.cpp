// Library utilities: allocation with "memory exhausted", byte-order access, bit fields,
// LEB128 coding and the ceiling log2.

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tov/tov.h"

namespace {

// The error code is cleared before a call whose code is read afterwards, so that an old failure
// cannot stand in for a new one.
TEST(AllocTest, ZeroAndAbsurdSizes) {
  // A request for zero bytes must still give a block that can be freed, so a null from tov_malloc
  // means failure.
  void *p = tov_malloc(0);
  ASSERT_NE(p, nullptr);
  free(p);
  tov_clear_error();
  // 2^63 is one more than the largest signed 64-bit size, so no allocation can meet it.
  EXPECT_EQ(tov_malloc(uint64_t{1} << 63), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_MEMORY);
  tov_clear_error();
  // At 2^64 - 1, rounding the size up or adding to it would wrap to a small number and could
  // wrongly succeed.
  EXPECT_EQ(tov_zmalloc(~uint64_t{0}), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_MEMORY);

  auto *z = static_cast<unsigned char *>(tov_zmalloc(16));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(z[i], 0);
  // Growth may move the block, so the result replaces z.
  z = static_cast<unsigned char *>(tov_realloc(z, 32));
  ASSERT_NE(z, nullptr);
  tov_clear_error();
  // A refused growth keeps the old block; realloc-or-free gives it up.
  EXPECT_EQ(tov_realloc(z, uint64_t{1} << 63), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_MEMORY);
  EXPECT_EQ(tov_realloc_or_free(z, uint64_t{1} << 63), nullptr);  // z is freed here

  tov_clear_error();
  void *q = tov_malloc(8);
  // Size 0 gives null without a failure; the clear error code is what tells this from a refused
  // growth. q is given up by the call and not freed again.
  EXPECT_EQ(tov_realloc_or_free(q, 0), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
}

// The bytes all differ and all have the top bit set, so a swapped byte or an unwanted sign
// extension changes the result.
TEST(ByteOrderTest, FetchAndStore) {
  const unsigned char bytes[8] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88};
  EXPECT_EQ(tov_get_be16(bytes), 0x8182u);
  EXPECT_EQ(tov_get_le16(bytes), 0x8281u);
  // 0x8182 - 0x10000 = -0x7e7e.
  EXPECT_EQ(tov_get_signed_be16(bytes), -0x7e7e);
  EXPECT_EQ(tov_get_be24(bytes), 0x818283u);
  EXPECT_EQ(tov_get_le24(bytes), 0x838281u);
  EXPECT_EQ(tov_get_be32(bytes), 0x81828384u);
  EXPECT_EQ(tov_get_le32(bytes), 0x84838281u);
  EXPECT_EQ(tov_get_signed_le32(bytes), static_cast<int32_t>(0x84838281u));
  EXPECT_EQ(tov_get_be64(bytes), 0x8182838485868788u);
  EXPECT_EQ(tov_get_le64(bytes), 0x8887868584838281u);

  unsigned char out[8] = {};
  tov_put_le32(0x11223344, out);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 4),
            (std::vector<unsigned char>{0x44, 0x33, 0x22, 0x11}));
  tov_put_be24(0xaabbcc, out);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 3),
            (std::vector<unsigned char>{0xaa, 0xbb, 0xcc}));
  // A round trip alone would also pass with both directions reversed; tov_get_be64 was held to
  // fixed bytes above, so this settles the stored order too.
  tov_put_be64(0x0102030405060708, out);
  EXPECT_EQ(tov_get_be64(out), 0x0102030405060708u);
}

TEST(BitsTest, WholeBytesInEitherOrder) {
  unsigned char out[3];
  tov_put_bits(0x112233, out, 24, true);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 3),
            (std::vector<unsigned char>{0x11, 0x22, 0x33}));
  EXPECT_EQ(tov_get_bits(out, 24, true), 0x112233u);
  tov_put_bits(0x112233, out, 24, false);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 3),
            (std::vector<unsigned char>{0x33, 0x22, 0x11}));
  EXPECT_EQ(tov_get_bits(out, 24, false), 0x112233u);
  // out still holds nonzero bytes, so the 0 comes from the width and not from the data.
  EXPECT_EQ(tov_get_bits(out, 0, false), 0u);
}

// EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run. Twelve
// bits are not a whole number of bytes. The patterns spell out the C signatures, so a changed
// parameter type must be changed here too.
TEST(BitsDeathTest, PartialBytesAreInternalErrors) {
  unsigned char out[2];
  EXPECT_EXIT(
      tov_put_bits(1, out, 12, true), testing::ExitedWithCode(1),
      "aborting at libtov\\.c:[0-9]+ in void tov_put_bits\\(uint64_t, void \\*, int, _Bool\\)");
  EXPECT_EXIT(tov_get_bits(out, 12, true), testing::ExitedWithCode(1),
              "in uint64_t tov_get_bits\\(const void \\*, int, _Bool\\)");
}

TEST(Leb128Test, Reading) {
  struct Case {
    std::vector<unsigned char> bytes;
    uint64_t unsigned_value;
    int64_t signed_value;
    unsigned length;
  };
  // Seven bits per byte, lowest group first: 0x65 + (0x0e << 7) + (0x26 << 14) = 624485. Read as
  // signed, bit 6 of the last byte is the sign: {0x80, 0x7f} is 0x3f80 unsigned and 0x3f80 -
  // 0x4000 = -128 signed.
  const Case kCases[] = {
      {{0xe5, 0x8e, 0x26}, 624485, 624485, 3},
      {{0x7f}, 127, -1, 1},
      {{0x80, 0x7f}, 0x3f80, -128, 2},
      {{0x02}, 2, 2, 1},
      // Groups past 64 bits are read but ignored.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, ~uint64_t{0}, -1, 11},
  };
  for (const Case &c : kCases) {
    unsigned length = 0;
    EXPECT_EQ(_tov_leb128_read_unsigned(nullptr, c.bytes.data(), &length), c.unsigned_value);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(_tov_leb128_read_signed(nullptr, c.bytes.data(), &length), c.signed_value);
    const tov_byte *cursor = c.bytes.data();
    EXPECT_EQ(_tov_leb128_read_bounded(nullptr, &cursor, false, c.bytes.data() + c.bytes.size()),
              c.unsigned_value);
    EXPECT_EQ(cursor, c.bytes.data() + c.length);
  }
}

TEST(Leb128Test, BoundedReadStopsAtTheEnd) {
  const unsigned char bytes[] = {0xe5, 0x8e, 0x26};
  const tov_byte *cursor = bytes;
  // Cut after two bytes: the value so far, the cursor at the end.
  EXPECT_EQ(_tov_leb128_read_bounded(nullptr, &cursor, false, bytes + 2), 0x0765u);
  EXPECT_EQ(cursor, bytes + 2);
  // With nothing left to read the value is 0 and the cursor stays where it is.
  EXPECT_EQ(_tov_leb128_read_bounded(nullptr, &cursor, true, bytes + 2), 0u);
  EXPECT_EQ(cursor, bytes + 2);
  const unsigned char minus[] = {0x7f};
  cursor = minus;
  EXPECT_EQ(static_cast<int64_t>(_tov_leb128_read_bounded(nullptr, &cursor, true, minus + 1)), -1);
}

TEST(Leb128Test, Writing) {
  unsigned char out[4] = {};
  // The second argument is the last byte that may be written, not one past it: out + 1 gives room
  // for two bytes, and 624485 needs three.
  EXPECT_EQ(_tov_leb128_write_unsigned(out, out + 1, 624485), nullptr);
  tov_byte *end = _tov_leb128_write_unsigned(out, out + 3, 624485);
  ASSERT_EQ(end, out + 3);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 3),
            (std::vector<unsigned char>{0xe5, 0x8e, 0x26}));
  // Room for exactly one byte, which zero still takes; out[0] held 0xe5 before.
  EXPECT_EQ(_tov_leb128_write_unsigned(out, out, 0), out + 1);
  EXPECT_EQ(out[0], 0);
}

// The result is the smallest k with 2^k >= n, and 0 for n = 0. It can reach 64, which is too large
// a shift count for a 64-bit value.
TEST(CeilLog2Test, Values) {
  const std::pair<uint64_t, unsigned> kCases[] = {{0, 0},
                                                  {1, 0},
                                                  {2, 1},
                                                  {3, 2},
                                                  {5, 3},
                                                  {8, 3},
                                                  {9, 4},
                                                  {uint64_t{1} << 63, 63},
                                                  {(uint64_t{1} << 63) + 1, 64}};
  for (auto [n, k] : kCases) EXPECT_EQ(tov_ceil_log2(n), k) << n;
}

// No call here sets these variables; they must hold their values before the test runs.
TEST(PageSizeTest, SetAtStart) {
  EXPECT_GT(tov_page_size, 0u);
  EXPECT_EQ(tov_page_mask, tov_page_size - 1);
  EXPECT_EQ(tov_mmap_threshold, 4 * tov_page_size);
}

TEST(LocalLabelTest, DependsOnSymbolPrefix) {
  tov_target plain{};
  tov_target underscored{};
  underscored.symbol_prefix_char = '_';
  // The prefix character is reached through file.target, so switching the target changes the
  // answer for the same name.
  tov file{};
  file.target = &plain;
  EXPECT_TRUE(_tov_generic_local_label_test(&file, ".L1"));
  EXPECT_FALSE(_tov_generic_local_label_test(&file, "L1"));
  file.target = &underscored;
  EXPECT_TRUE(_tov_generic_local_label_test(&file, "L1"));
  EXPECT_FALSE(_tov_generic_local_label_test(&file, ".L1"));
}

}  // namespace
