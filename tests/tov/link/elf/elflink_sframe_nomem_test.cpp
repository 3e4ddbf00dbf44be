// Refused allocations while input ".sframe" sections are merged: this program replaces
// the allocator with one that refuses the n-th request, and merges two inputs with
// n = 0, 1, 2, ... until the merge no longer meets a refusal. An FDE or FRE the encoder
// could not take is recorded in the link table, and the end of the link then reports an
// error and writes nothing of the output ".sframe".

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tests/tov/link/elf/sframe-link.h"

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

using sframe_link::SframeLink;

TEST(SframeLinkNoMemory, RefusedEntriesFailTheOutput) {
  unsigned refused_appends = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE("refusing request " + std::to_string(n));
    SframeLink l({"sframe-a.o", "sframe-b.o"});
    ASSERT_NE(l.out_sframe, nullptr);
    l.place(1, ".text.b", 0x10000);
    l.place(0, ".text.a", 0x10040);
    l.place(0, ".text.shared", 0x10070);
    l.discard(1, ".text.shared");
    ASSERT_EQ(l.discard_step(), 0);
    const std::vector<tov_byte> a = l.relocated(0), b = l.relocated(1);
    elf_link_table *table = l.client.table();

    requests = 0;
    refuse_at = n;
    const bool merged_a = l.add(0, a);
    const bool merged_b = l.add(1, b);
    const bool reached = requests > refuse_at;
    refuse_at = -1;

    if (!reached) {
      // Nothing refused: the whole output is written.
      EXPECT_TRUE(merged_a && merged_b);
      EXPECT_FALSE(table->sframe_merge_failed);
      ASSERT_TRUE(_tov_elf_emit_sframe_section(l.out, &l.client.info()));
      std::vector<unsigned char> image = l.written_sframe();
      sframe_decoder *d = sframe_decode(image.data(), image.size(), nullptr);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(sframe_decoder_fde_count(d), 4u);
      sframe_decoder_release(&d);
      break;
    }
    if (!merged_a) {
      // The encoder itself could not be made: that input's merge fails (the link of the
      // input fails with it); the next input makes the encoder.
      EXPECT_TRUE(merged_b);
      EXPECT_FALSE(table->sframe_merge_failed);
      continue;
    }
    ++refused_appends;
    EXPECT_TRUE(merged_b);
    EXPECT_TRUE(table->sframe_merge_failed);
    l.client.clear_messages();
    tov_set_error(TOV_ERR_NONE);
    EXPECT_FALSE(_tov_elf_emit_sframe_section(l.out, &l.client.info()));
    EXPECT_EQ(tov_get_error(), TOV_ERR_NO_MEMORY);
    EXPECT_EQ(
        l.client.messages(),
        std::vector<std::string>{l.path + "(.sframe): error: input SFrame sections could not be "
                                          "merged; no .sframe will be created"});
    EXPECT_EQ(table->sframe_encoder, nullptr);
    // Nothing of the section was written.
    EXPECT_FALSE(l.out->writing_started);
  }
  EXPECT_GT(refused_appends, 2u);
}

}  // namespace
