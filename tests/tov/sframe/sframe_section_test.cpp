// A ".sframe" section written by hand in assembly (fixtures/sframe-section.s), assembled
// for little- and big-endian ARM: its contents, read through the ELF reader, decode to what
// the source lays out, alike in both byte orders.

#include <gtest/gtest.h>

#include <vector>

#include "tov/sframe/sframe.h"
#include "tov/tov.h"

namespace {

#if defined(SFRAME_SECTION_LE) && defined(SFRAME_SECTION_BE)
std::vector<unsigned char> sframe_contents(const char *path) {
  std::vector<unsigned char> bytes;
  tov *file = tov_open_for_reading(path, nullptr);
  EXPECT_TRUE(file) << path;
  if (!file) return bytes;
  if (tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    if (asection *s = tov_lookup_section(file, ".sframe")) {
      bytes.resize(s->size);
      EXPECT_TRUE(tov_get_section_contents(file, s, bytes.data(), 0, s->size));
    }
  }
  EXPECT_TRUE(tov_close(file));
  return bytes;
}
#endif

TEST(SFrameSection, AssembledInBothByteOrders) {
#if !defined(SFRAME_SECTION_LE) || !defined(SFRAME_SECTION_BE)
  GTEST_SKIP() << "llvm-mc was not found";
#else
  std::vector<unsigned char> little = sframe_contents(SFRAME_SECTION_LE);
  std::vector<unsigned char> big = sframe_contents(SFRAME_SECTION_BE);
  ASSERT_EQ(little.size(), 28u + 40u + 11u);
  ASSERT_EQ(big.size(), little.size());
  EXPECT_EQ(little[0], 0xe2);
  EXPECT_EQ(big[0], 0xde);
  int error = 0;
  sframe_decoder *l = sframe_decode(little.data(), little.size(), &error);
  ASSERT_TRUE(l) << error;
  sframe_decoder *b = sframe_decode(big.data(), big.size(), &error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(l->sfd_header, b->sfd_header);
  EXPECT_EQ(l->sfd_fdes, b->sfd_fdes);
  EXPECT_EQ(l->sfd_fres, b->sfd_fres);

  for (const sframe_decoder *d : {l, b}) {
    EXPECT_EQ(sframe_decoder_abi(d), 0x7e);
    EXPECT_EQ(sframe_decoder_fixed_ra_offset(d), -8);
    EXPECT_EQ(sframe_decoder_fde_count(d), 2u);
    uint32_t count = 0, size = 0;
    int32_t start = -1;
    uint8_t info = 0, rep = 0;
    // The starts are "sym - ." references: the relocations carry them, and the fields
    // hold the (REL) addend, which is none.
    ASSERT_EQ(sframe_decoder_read_fde(d, 0, &count, &size, &start, &info, &rep), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(size, 0x20u);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(info, 0x00);
    ASSERT_EQ(sframe_decoder_read_fde(d, 1, &count, &size, &start, &info, &rep), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(size, 0x18u);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(info, 0x01);

    sframe_fre f;
    int e = 0;
    ASSERT_EQ(sframe_decoder_get_fre(d, 0, 1, &f), 0);
    EXPECT_EQ(f.fre_start_addr, 4u);
    EXPECT_EQ(sframe_fre_cfa_offset_value(d, &f, &e), 16);
    EXPECT_EQ(sframe_fre_fp_offset_value(d, &f, &e), -4);
    EXPECT_EQ(sframe_fre_ra_offset_value(d, &f, &e), -8);
    ASSERT_EQ(sframe_decoder_get_fre(d, 1, 0, &f), 0);
    EXPECT_EQ(f.fre_start_addr, 0u);
    EXPECT_EQ(sframe_fre_uses_fp_base(&f, &e), 1);
    EXPECT_EQ(sframe_fre_cfa_offset_value(d, &f, &e), 8);
  }
  sframe_decoder_release(&l);
  sframe_decoder_release(&b);
#endif
}

}  // namespace
