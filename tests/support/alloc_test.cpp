/*
 * Checks allocators that end the process on failure, so callers never see a null result. The
 * ordinary tests use the returned blocks directly and release them with std::free. The death tests
 * run in a child process and compare its exit status and the text it leaves on stderr. Names and
 * hooks set inside them therefore don't reach the other tests.
 */
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Let an impossible request fail with NULL under the address sanitizer too, so the checked
// allocators' own failure path is what the death tests see.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

TEST(CheckedAlloc, ZeroSizedRequestsGiveUsableBlocks) {
  auto *p = static_cast<unsigned char *>(sup::checked_malloc(0));
  ASSERT_NE(p, nullptr);
  // Writing a byte shows that a request for 0 bytes yields at least one usable byte.
  p[0] = 1;
  // Plain realloc with size 0 may free the block and return null, so the checked form has to
  // handle this size itself.
  p = static_cast<unsigned char *>(sup::checked_realloc(p, 0));
  ASSERT_NE(p, nullptr);
  p[0] = 2;
  std::free(p);

  auto *z = static_cast<unsigned char *>(sup::checked_calloc(0, 16));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[0], 0);
  std::free(z);
}

TEST(CheckedAlloc, ReallocOfNullAllocatesAndKeepsContents) {
  auto *p = static_cast<char *>(sup::checked_realloc(nullptr, 4));
  // Four bytes cover "abc" and its NUL, which the string comparison after the growth relies on.
  std::memcpy(p, "abc", 4);
  p = static_cast<char *>(sup::checked_realloc(p, 1 << 20));
  EXPECT_STREQ(p, "abc");
  std::free(p);
}

TEST(CheckedAlloc, StrdupCopiesTheNul) {
  char *s = sup::checked_strdup("");
  EXPECT_STREQ(s, "");
  std::free(s);
  s = sup::checked_strdup("text");
  EXPECT_STREQ(s, "text");
  std::free(s);
}

TEST(CheckedAllocDeath, MessageWithProgramName) {
  EXPECT_EXIT(
      {
        sup::set_alloc_failure_name("prog");
        sup::report_alloc_failure(100);
      },
      testing::ExitedWithCode(1), "^\nprog: out of memory allocating 100 bytes\n$");
}

// The name set in the previous test stayed in its child process, so the message has no prefix
// here.
TEST(CheckedAllocDeath, MessageWithoutProgramName) {
  EXPECT_EXIT(sup::report_alloc_failure(7), testing::ExitedWithCode(1),
              "^\nout of memory allocating 7 bytes\n$");
}

TEST(CheckedAllocDeath, ExhaustionEndsTheProcess) {
  // With a 64-bit size_t this is 9223372036854775807, the number in the messages below. The calloc
  // product is 2^40 * 2^20 = 2^60, which doesn't overflow.
  const size_t huge = SIZE_MAX / 2;
  EXPECT_EXIT(sup::checked_malloc(huge), testing::ExitedWithCode(1),
              "out of memory allocating 9223372036854775807 bytes");
  EXPECT_EXIT(sup::checked_realloc(sup::checked_malloc(8), huge), testing::ExitedWithCode(1),
              "out of memory allocating 9223372036854775807 bytes");
  // The product in the message is the requested count times size.
  EXPECT_EXIT(sup::checked_calloc(size_t{1} << 40, size_t{1} << 20), testing::ExitedWithCode(1),
              "out of memory allocating 1152921504606846976 bytes");
}

void hook(int status) { std::fprintf(stderr, "hook %d\n", status); }

TEST(CheckedAllocDeath, ExitRunsTheCleanupHook) {
  EXPECT_EXIT(
      {
        sup::exit_cleanup_hook = hook;
        sup::exit_with_cleanup(3);
      },
      testing::ExitedWithCode(3), "hook 3");
  // The expected text fixes the order: the failure message is written first, then the hook runs
  // with status 1.
  EXPECT_EXIT(
      {
        sup::exit_cleanup_hook = hook;
        sup::report_alloc_failure(1);
      },
      testing::ExitedWithCode(1), "out of memory allocating 1 bytes\nhook 1\n");
}

TEST(StrerrorOrNumber, AlwaysGivesText) {
  EXPECT_STREQ(sup::strerror_or_number(ENOENT), std::strerror(ENOENT));
  // The C library formats unknown numbers itself; its text is passed through.
  const char *unknown = sup::strerror_or_number(123456);
  ASSERT_NE(unknown, nullptr);
  EXPECT_NE(std::strlen(unknown), 0u);
}

}  // namespace
