/*
 * Checks a pool that hands out objects from chunks and releases them in stack order: giving back
 * one object also gives back everything allocated after it. The tests compare addresses, the
 * next_free and room_left fields and the chunk list, so they depend on a 16-byte chunk header and
 * on sizes rounded up to 8. Small objects share a chunk, while a large one gets its own, which
 * remembers where small allocation was to continue.
 */
#include "support/objpool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// A failed malloc must come back as NULL under the address sanitizer too.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace sup;

struct ChunkCounts {
  int small = 0, large = 0;
};
ChunkCounts count_chunks(const object_pool *pool) {
  ChunkCounts n;
  // Goes from the newest chunk back to the oldest; a null saved_next_free is what marks a small
  // chunk.
  for (const object_pool_chunk *c = pool->chunks; c != nullptr; c = c->previous)
    (c->saved_next_free == nullptr ? n.small : n.large)++;
  return n;
}

char *alloc(object_pool *pool, size_t size) {
  return static_cast<char *>(object_pool_alloc(pool, size));
}

TEST(ObjectPool, FirstChunkServes506EightByteObjects) {
  object_pool *pool = object_pool_create();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->room_left, 4048u);
  char *first = alloc(pool, 8);
  EXPECT_EQ(first, reinterpret_cast<char *>(pool->chunks) + 16);
  char *last = first;
  for (int i = 1; i < 506; ++i) {
    char *p = alloc(pool, 8);
    EXPECT_EQ(p, last + 8);
    last = p;
  }
  // 506 * 8 = 4048 uses the chunk up exactly, so the next request has to open a second one.
  EXPECT_EQ(pool->room_left, 0u);
  EXPECT_EQ(count_chunks(pool).small, 1);
  char *next = alloc(pool, 8);
  EXPECT_EQ(count_chunks(pool).small, 2);
  EXPECT_EQ(next, reinterpret_cast<char *>(pool->chunks) + 16);
  object_pool_free(pool);
}

TEST(ObjectPool, SizesRoundToEightBytes) {
  object_pool *pool = object_pool_create();
  const struct {
    size_t size, step;
  } kSizes[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {100, 104}};
  for (const auto &k : kSizes) {
    char *a = alloc(pool, k.size);
    char *b = alloc(pool, 1);
    EXPECT_EQ(static_cast<size_t>(b - a), k.step) << k.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  }
  object_pool_free(pool);
}

TEST(ObjectPool, LargeObjectsGetTheirOwnChunk) {
  object_pool *pool = object_pool_create();
  char *a = alloc(pool, 504);
  EXPECT_EQ(count_chunks(pool).large, 0);
  char *after_a = pool->next_free;
  EXPECT_EQ(after_a, a + 504);
  char *big = alloc(pool, 505);  // rounds to 512
  EXPECT_EQ(count_chunks(pool).large, 1);
  EXPECT_EQ(big, reinterpret_cast<char *>(pool->chunks) + 16);
  EXPECT_EQ(object_pool_saved_next_free(pool->chunks), after_a);
  std::memset(big, 0x5a, 512);
  // The next small allocation continues in the old small chunk.
  EXPECT_EQ(alloc(pool, 16), after_a);
  object_pool_free(pool);
}

// Large objects of every size class (a chunk of their own size, of a small chunk's size,
// of twice that) keep where small allocations continue, are released with everything
// after them, and come back whole from chunks that earlier pools gave back.
TEST(ObjectPool, LargeObjectsOfEverySizeComeAndGo) {
  const size_t kSizes[] = {512, 1000, 1016, 2464, 4048, 4056, 5680, 8160, 8176, 20000};
  for (int round = 0; round < 3; ++round) {
    object_pool *pool = object_pool_create();
    ASSERT_NE(pool, nullptr);
    for (size_t size : kSizes) {
      // Each pass keeps one 8-byte object, 80 bytes a round, so the shared chunk never fills up
      // and after_before stays inside it.
      char *before = alloc(pool, 8);
      char *after_before = pool->next_free;
      char *big = alloc(pool, size);
      ASSERT_NE(big, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 8, 0u) << size;
      EXPECT_EQ(big, reinterpret_cast<char *>(pool->chunks) + 16) << size;
      EXPECT_EQ(object_pool_saved_next_free(pool->chunks), after_before) << size;
      std::memset(big, static_cast<int>(size & 0xff), size);
      EXPECT_EQ(alloc(pool, 8), after_before) << size;
      object_pool_release_from(pool, big);
      EXPECT_EQ(pool->next_free, after_before) << size;
      EXPECT_EQ(count_chunks(pool).large, 0) << size;
      std::memset(before, 1, 8);
    }
    // Kept for the next round's pools.
    for (size_t size : kSizes) std::memset(alloc(pool, size), 2, size);
    object_pool_free(pool);
  }
}

TEST(ObjectPool, AbsurdAndFailingRequestsGiveNull) {
  object_pool *pool = object_pool_create();
  // SIZE_MAX wraps when rounded up to 8. SIZE_MAX - 7 is already a multiple of 8 and wraps when
  // the 16-byte header is added; SIZE_MAX - 20 rounds to 16 below 2^64, so the header brings it to
  // 0. 2^60 does not wrap, so there the allocation itself has to fail.
  EXPECT_EQ(object_pool_alloc(pool, SIZE_MAX), nullptr);
  EXPECT_EQ(object_pool_alloc(pool, SIZE_MAX - 7), nullptr);
  EXPECT_EQ(object_pool_alloc(pool, SIZE_MAX - 20), nullptr);
  EXPECT_EQ(object_pool_alloc(pool, size_t{1} << 60), nullptr);
  // The pool is still usable.
  EXPECT_NE(object_pool_alloc(pool, 8), nullptr);
  EXPECT_EQ(count_chunks(pool).large, 0);
  object_pool_free(pool);
  object_pool_free(nullptr);
}

TEST(ObjectPool, ReleaseToTheFirstObject) {
  object_pool *pool = object_pool_create();
  char *first = alloc(pool, 24);
  // A chunk holds 101 of these (4040 of 4048 bytes), so 2000 spread over about twenty chunks.
  for (int i = 0; i < 2000; ++i) alloc(pool, 40);
  alloc(pool, 10000);
  for (int i = 0; i < 100; ++i) alloc(pool, 8);
  EXPECT_GT(count_chunks(pool).small, 1);
  object_pool_release_from(pool, first);
  EXPECT_EQ(count_chunks(pool).small, 1);
  EXPECT_EQ(count_chunks(pool).large, 0);
  // The mark itself goes too: the full room is back and the next object takes its address.
  EXPECT_EQ(pool->room_left, 4048u);
  EXPECT_EQ(alloc(pool, 8), first);
  object_pool_free(pool);
}

TEST(ObjectPool, ReleaseToALargeObject) {
  object_pool *pool = object_pool_create();
  char *small = alloc(pool, 100);
  char *kept_big = alloc(pool, 1000);
  char *mark = pool->next_free;
  // 100 rounds to 104, so 4048 - 104 = 3944 bytes are left here and 82 of the 48-byte objects fit
  // before the spill. The release must bring back this position and this number.
  uint32_t room = pool->room_left;
  char *big = alloc(pool, 2000);
  for (int i = 0; i < 100; ++i) alloc(pool, 48);  // spills into a second small chunk
  alloc(pool, 3000);
  EXPECT_EQ(count_chunks(pool).small, 2);
  object_pool_release_from(pool, big);
  EXPECT_EQ(count_chunks(pool).small, 1);
  EXPECT_EQ(count_chunks(pool).large, 1);
  // kept_big was made before big, so its chunk becomes the head; the header starts 16 bytes before
  // the object.
  EXPECT_EQ(pool->chunks, reinterpret_cast<object_pool_chunk *>(kept_big - 16));
  EXPECT_EQ(pool->next_free, mark);
  EXPECT_EQ(pool->room_left, room);
  EXPECT_EQ(alloc(pool, 8), mark);
  std::memset(kept_big, 1, 1000);
  std::memset(small, 2, 100);
  object_pool_free(pool);
}

TEST(ObjectPool, ReleaseInsideASmallChunkKeepsOlderLargeObjects) {
  object_pool *pool = object_pool_create();
  alloc(pool, 16);
  char *older_big = alloc(pool, 600);
  char *mark = alloc(pool, 16);
  char *newer_big = alloc(pool, 700);
  alloc(pool, 16);
  (void)newer_big;
  // Both large chunks were added after the small chunk, so list position alone cannot decide what
  // stays. The saved positions can: older_big's equals mark, newer_big's is mark + 16.
  object_pool_release_from(pool, mark);
  // The large object made before the mark stays and heads the list; the newer one is gone.
  EXPECT_EQ(count_chunks(pool).large, 1);
  EXPECT_EQ(pool->chunks, reinterpret_cast<object_pool_chunk *>(older_big - 16));
  EXPECT_EQ(pool->next_free, mark);
  std::memset(older_big, 3, 600);
  EXPECT_EQ(alloc(pool, 16), mark);
  object_pool_free(pool);
}

TEST(ObjectPoolDeath, ReleaseToAForeignPointerAborts) {
  object_pool *pool = object_pool_create();
  alloc(pool, 8);
  int local = 0;
  EXPECT_DEATH(object_pool_release_from(pool, &local), "");
  object_pool_free(pool);
}

// Random allocations and releases, with every live object's bytes checked: a release must
// keep exactly the objects made before the mark.
TEST(ObjectPool, RandomUseKeepsEarlierObjectsIntact) {
  struct Obj {
    unsigned char *p;
    size_t size;
    unsigned char fill;
  };
  std::mt19937 rng(11);
  object_pool *pool = object_pool_create();
  std::vector<Obj> live;
  for (int round = 0; round < 20000; ++round) {
    if (!live.empty() && rng() % 50 == 0) {
      // live is in allocation order, so cutting it at keep matches a release that takes object
      // keep and everything newer.
      size_t keep = rng() % live.size();
      object_pool_release_from(pool, live[keep].p);
      live.resize(keep);
      for (const Obj &o : live)
        for (size_t i = 0; i < o.size; ++i) ASSERT_EQ(o.p[i], o.fill);
      continue;
    }
    // One request in eight is 400 to 3399 bytes, on both sides of the 504-byte limit for shared
    // chunks; the others are 0 to 199.
    size_t size = rng() % 8 == 0 ? 400 + rng() % 3000 : rng() % 200;
    auto *p = static_cast<unsigned char *>(object_pool_alloc(pool, size));
    ASSERT_NE(p, nullptr);
    // The low byte of the round number, so neighbouring objects differ and an overlap shows up.
    auto fill = static_cast<unsigned char>(round);
    std::memset(p, fill, size);
    live.push_back({p, size, fill});
  }
  for (const Obj &o : live)
    for (size_t i = 0; i < o.size; ++i) ASSERT_EQ(o.p[i], o.fill);
  object_pool_free(pool);
}

}  // namespace
