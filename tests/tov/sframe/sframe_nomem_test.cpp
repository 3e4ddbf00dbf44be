// Refused allocations: this program replaces the allocator with one that refuses the
// n-th request, and runs the decoder and the encoder with n = 0, 1, 2, ... until they no
// longer meet a refusal. Every refusal must come back as a failure with the memory error
// number where the routine reports one, and leave nothing allocated.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "sframe_image.h"
#include "tov/sframe/sframe.h"

namespace {
long refuse_at = -1;  // the request to refuse, counted from 0; -1: none
long requests = 0;
}  // namespace

void *operator new(size_t size) {
  if (refuse_at >= 0 && requests++ == refuse_at) throw std::bad_alloc();
  void *p = malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

namespace {

using namespace sframe_test;

void refuse(long n) {
  requests = 0;
  refuse_at = n;
}
// Whether the request to refuse was reached.
bool refused() {
  bool reached = requests > refuse_at;
  refuse_at = -1;
  return reached;
}

TEST(SFrameNoMemory, DecoderReportsEveryRefusal) {
  for (bool big : {false, true}) {
    std::vector<unsigned char> image = build(three_functions(), big);
    for (long n = 0;; ++n) {
      int error = 0;
      refuse(n);
      sframe_decoder *d = sframe_decode(image.data(), image.size(), &error);
      bool was_refused = refused();
      if (!was_refused) {
        ASSERT_TRUE(d) << n;
        sframe_decoder_release(&d);
        break;
      }
      EXPECT_EQ(d, nullptr) << n;
      EXPECT_EQ(error, SFRAME_ERROR_NO_MEMORY) << n;
      sframe_decoder_release(&d);
      ASSERT_LT(n, 1000);
    }
  }
}

TEST(SFrameNoMemory, EncoderReportsEveryRefusal) {
  const ImageSpec s = three_functions();
  // Built before the allocator starts refusing.
  std::vector<sframe_fre> fres;
  for (const FdeSpec &f : s.fdes)
    for (const FreSpec &r : f.fres) fres.push_back(expected_fre(r));
  for (long n = 0;; ++n) {
    int create_error = 0, write_error = 0;
    bool steps_ok = true;
    const unsigned char *image = nullptr;
    size_t size = 0;
    refuse(n);
    sframe_encoder *e =
        sframe_encoder_create(SFRAME_VERSION_2, 0, kPlaceholderAbi, 0, 0, &create_error);
    if (e) {
      size_t k = 0;
      for (size_t i = 0; i < s.fdes.size(); ++i) {
        const FdeSpec &f = s.fdes[i];
        steps_ok &= sframe_encoder_append_fde(e, f.start, f.size, f.info, 0, 0) == 0;
        for (size_t j = 0; j < f.fres.size(); ++j, ++k)
          steps_ok &= sframe_encoder_add_fre(e, static_cast<uint32_t>(i), &fres[k]) == 0;
      }
      image = sframe_encoder_write_sframe(e, &size, &write_error);
    }
    bool was_refused = refused();
    if (!was_refused) {
      EXPECT_TRUE(e && steps_ok && image) << n;
      sframe_encoder_release(&e);
      break;
    }
    if (!e) {
      EXPECT_EQ(create_error, SFRAME_ERROR_NO_MEMORY) << n;
    } else {
      // A refused table leaves the encoder unusable: it is not written.
      EXPECT_EQ(image, nullptr) << n;
      if (steps_ok)
        EXPECT_EQ(write_error, SFRAME_ERROR_NO_MEMORY) << n;
      else
        EXPECT_NE(write_error, 0) << n;
      EXPECT_EQ(size, 0u);
    }
    sframe_encoder_release(&e);
    ASSERT_LT(n, 1000);
  }
}

}  // namespace
