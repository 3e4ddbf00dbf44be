// Malformed SFrame images: byte patches of one small image, each refused in both byte
// orders, and the patches that the decoder accepts but whose rows it will not hand out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sframe_image.h"
#include "tov/sframe/sframe.h"

namespace {

using namespace sframe_test;

// Two functions of two 3-byte rows each. Offsets within the image: header fields at 2
// (version), 3 (flags), 7 (aux length), 8 (FDE count), 12 (FRE count), 16 (FRE length),
// 20 (FDE offset), 24 (FRE offset, 40); FDE 0 at 28 (size 32, FRE offset 36, FRE count 40,
// info 44), FDE 1 at 48 (size 52, FRE offset 56, FRE count 60, info 64); the FREs at 68,
// 71, 74 and 77 (info bytes one further); 80 bytes in all.
ImageSpec four_rows() {
  ImageSpec s;
  s.fdes = {{0x100, 0x10, 0x00, 0, {{0, fre_info(1, 0), {8}}, {4, fre_info(1, 0), {16}}}},
            {0x200, 0x10, 0x00, 0, {{0, fre_info(1, 0), {8}}, {4, fre_info(1, 0), {16}}}}};
  return s;
}

struct Patch {
  size_t offset;
  unsigned width;
  uint64_t value;
};

std::vector<unsigned char> patched(bool big, const std::vector<Patch> &patches) {
  std::vector<unsigned char> image = build(four_rows(), big);
  for (const Patch &p : patches)
    for (unsigned i = 0; i < p.width; ++i) {
      unsigned shift = 8 * (big ? p.width - 1 - i : i);
      image.at(p.offset + i) = static_cast<unsigned char>(p.value >> shift);
    }
  return image;
}

struct Case {
  std::string what;
  std::vector<Patch> patches;
};

const Case kRefused[] = {
    {"magic", {{0, 2, 0xdee3}}},
    {"version 0", {{2, 1, 0}}},
    {"version 3", {{2, 1, 3}}},
    {"flag 4", {{3, 1, 5}}},
    {"flag 0x80", {{3, 1, 0x81}}},
    {"FDE offset past the FRE offset", {{20, 4, 41}}},
    {"FDEs overlapping the FREs", {{20, 4, 4}}},
    {"FRE offset inside the FDEs", {{24, 4, 39}}},
    {"FRE offset one late", {{24, 4, 41}}},
    {"one FDE too many", {{8, 4, 3}}},
    {"FDE count 2^32-1", {{8, 4, 0xffffffff}}},
    {"FRE count low", {{12, 4, 3}}},
    {"FRE count high", {{12, 4, 5}}},
    {"FRE count 2^32-1", {{12, 4, 0xffffffff}}},
    {"FRE length short", {{16, 4, 11}}},
    {"FRE length long", {{16, 4, 13}}},
    {"FRE length 2^32-1", {{16, 4, 0xffffffff}}},
    {"auxiliary header that is not there", {{7, 1, 1}}},
    {"FRE type 3", {{44, 1, 3}}},
    {"FRE type 15", {{64, 1, 0x1f}}},
    {"two-byte start addresses", {{44, 1, 1}}},
    {"offset width code 3", {{69, 1, fre_info(1, 3)}}},
    {"four offsets", {{72, 1, fre_info(4, 0)}}},
    {"fifteen offsets", {{78, 1, fre_info(15, 0)}}},
    {"a row longer than laid out", {{69, 1, fre_info(2, 0)}}},
    {"the last row past the end", {{78, 1, fre_info(2, 0)}}},
    {"an FDE claiming a third row", {{40, 4, 3}}},
    {"an FDE claiming 2^32-1 rows", {{60, 4, 0xffffffff}}},
    {"rows past the FRE sub-section", {{56, 4, 12}}},
    {"rows far outside", {{56, 4, 0x80000000}}},
    {"the rows of two FDEs overlapping", {{56, 4, 3}}},
    {"rows taken twice", {{56, 4, 0}}},
};

TEST(SFrameMalformed, PatchedImagesAreRefusedInBothByteOrders) {
  for (const Case &c : kRefused)
    for (bool big : {false, true}) {
      std::vector<unsigned char> image = patched(big, c.patches);
      int error = 0;
      sframe_decoder *d = sframe_decode(image.data(), image.size(), &error);
      EXPECT_EQ(d, nullptr) << c.what << (big ? " (big-endian)" : "");
      EXPECT_EQ(error, SFRAME_ERROR_BAD_BUFFER) << c.what;
      sframe_decoder_release(&d);
    }
}

TEST(SFrameMalformed, CutAndPaddedImagesAreRefused) {
  for (bool big : {false, true}) {
    std::vector<unsigned char> image = patched(big, {});
    for (size_t size : {size_t{28}, size_t{47}, size_t{68}, image.size() - 1}) {
      int error = 0;
      EXPECT_EQ(sframe_decode(image.data(), size, &error), nullptr) << size;
      EXPECT_EQ(error, SFRAME_ERROR_BAD_BUFFER);
    }
    image.push_back(0);
    int error = 0;
    EXPECT_EQ(sframe_decode(image.data(), image.size(), &error), nullptr);
    EXPECT_EQ(error, SFRAME_ERROR_BAD_BUFFER);
  }
}

// Variants that are sound: the decoder takes them, in both byte orders alike.
const Case kAccepted[] = {
    {"unchanged", {}},
    {"one FDE holding every row", {{40, 4, 0}, {56, 4, 0}, {60, 4, 4}}},
    {"rows laid out in the other order", {{36, 4, 6}, {56, 4, 0}}},
    {"frame-pointer flag, unsorted", {{3, 1, 2}}},
    {"version 1", {{2, 1, 1}}},
};

TEST(SFrameMalformed, SoundVariantsAreTaken) {
  for (const Case &c : kAccepted) {
    sframe_decoder *little = nullptr, *big = nullptr;
    std::vector<unsigned char> l = patched(false, c.patches), b = patched(true, c.patches);
    little = sframe_decode(l.data(), l.size(), nullptr);
    big = sframe_decode(b.data(), b.size(), nullptr);
    EXPECT_TRUE(little) << c.what;
    EXPECT_TRUE(big) << c.what;
    if (little && big) {
      EXPECT_EQ(little->sfd_header, big->sfd_header) << c.what;
      EXPECT_EQ(little->sfd_fdes, big->sfd_fdes) << c.what;
      EXPECT_EQ(little->sfd_fres, big->sfd_fres) << c.what;
    }
    sframe_decoder_release(&little);
    sframe_decoder_release(&big);
    EXPECT_EQ(little, nullptr);
  }
}

// Rows the image holds but that lie outside their function: the image decodes, those
// rows are not handed out, the others are.
TEST(SFrameMalformed, RowsOutsideTheirFunction) {
  struct RowCase {
    std::string what;
    std::vector<Patch> patches;
    bool row0, row1;
  };
  const RowCase kCases[] = {
      {"a zero-size function", {{32, 4, 0}}, true, false},
      {"a function of 4 bytes", {{32, 4, 4}}, true, false},
      {"a function of 5 bytes", {{32, 4, 5}}, true, true},
      {"first row at the function's end", {{32, 4, 4}, {68, 1, 4}}, false, false},
  };
  for (const RowCase &c : kCases)
    for (bool big : {false, true}) {
      std::vector<unsigned char> image = patched(big, c.patches);
      sframe_decoder *d = sframe_decode(image.data(), image.size(), nullptr);
      ASSERT_TRUE(d) << c.what;
      sframe_fre f;
      EXPECT_EQ(sframe_decoder_get_fre(d, 0, 0, &f) == 0, c.row0) << c.what;
      EXPECT_EQ(sframe_decoder_get_fre(d, 0, 1, &f) == 0, c.row1) << c.what;
      EXPECT_EQ(sframe_decoder_get_fre(d, 1, 1, &f), 0) << c.what;
      sframe_decoder_release(&d);
    }
}

}  // namespace
