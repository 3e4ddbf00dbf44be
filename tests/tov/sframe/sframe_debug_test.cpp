// The SFRAME_DEBUG switch: read at the first decode of the process, it sends the debug
// texts to standard error for every decode from then on. (It runs in a program of its
// own, since the switch is read only once.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sframe_image.h"
#include "tov/sframe/sframe.h"

namespace {

using namespace sframe_test;

TEST(SFrameDebug, TextsFollowTheSwitchReadOnce) {
  ImageSpec s;
  s.fdes = {{0x100, 0x10, 0x00, 0, {{0, fre_info(1, 0), {8}}, {4, fre_info(2, 1), {16, -8}}}}};
  std::vector<unsigned char> image = build(s, false);
  setenv("SFRAME_DEBUG", "", 1);
  testing::internal::CaptureStderr();
  sframe_decoder *d = sframe_decode(image.data(), image.size(), nullptr);
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d);
  sframe_decoder_release(&d);
  // The magic is printed as the first two bytes read in host byte order.
  unsigned host_magic = image[0] | image[1] << 8;
  if (std::endian::native == std::endian::big) host_magic = image[0] << 8 | image[1];
  char first[64];
  snprintf(first, sizeof first, "sframe_decode: magic=0x%x version=2 flags=1\n", host_magic);
  EXPECT_EQ(out.find(first), 0u) << out;
  EXPECT_NE(out.find("20 total fidx size\n"), std::string::npos) << out;
  EXPECT_NE(out.find("9 total fre bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("offset_size =  0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("offset_size =  1\n"), std::string::npos) << out;

  // Unset later, the switch stays as it was first read; an image refused for its magic
  // still prints the first text.
  unsetenv("SFRAME_DEBUG");
  image[0] = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sframe_decode(image.data(), image.size(), nullptr), nullptr);
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("sframe_decode: magic=0x", 0), 0u) << out;
}

}  // namespace
