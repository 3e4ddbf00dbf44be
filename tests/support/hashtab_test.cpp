/*
 * Tests an open-addressing hash table with entries whose hash is chosen, so that slots, sizes and
 * counters can be worked out by hand. Many cases go through insert, which asks open_hash_slot for
 * a place and stores the item pointer there, and then compare slot_of, open_hash_find or the
 * table's own fields with the expected numbers. The items belong to the tests; in the string cases
 * the table frees its entries through std::free. item_delete and the failing_alloc pair get no
 * context argument, so they report through deleted_ids and current_alloc, which a test has to
 * prepare first.
 */
#include "support/hashtab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace sup;

// Entries whose hash the test chooses, so it knows the slot each lands in.
struct Item {
  uint32_t hash;
  int id;
};
uint32_t item_hash(const void *e) { return static_cast<const Item *>(e)->hash; }
int item_equal(const void *e, const void *k) {
  return static_cast<const Item *>(e)->id == static_cast<const Item *>(k)->id;
}
std::vector<int> deleted_ids;
void item_delete(void *e) { deleted_ids.push_back(static_cast<Item *>(e)->id); }

// Requires an id that is not in the table yet: for a present key the slot comes back occupied and
// the second assertion fails. A fatal assertion leaves this helper, not the calling test, which
// then goes on without the item.
void insert(open_hash_table *t, Item *item) {
  void **slot = open_hash_slot(t, item, OPEN_HASH_INSERT);
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(*slot, OPEN_HASH_EMPTY);
  *slot = item;
}

// Scans for the pointer itself instead of probing, so it checks the probe order independently.
// SIZE_MAX stands for absent and cannot equal a slot index.
size_t slot_of(open_hash_table *t, const Item *item) {
  for (size_t i = 0; i < t->size; ++i)
    if (t->slots[i] == item) return i;
  return SIZE_MAX;
}

TEST(OpenHash, CreationRoundsUpToAPrime) {
  const struct {
    size_t n, size;
  } kSizes[] = {{0, 7}, {7, 7}, {8, 13}, {14, 31}, {128, 251}, {1000, 1021}, {65522, 131071}};
  for (const auto &k : kSizes) {
    open_hash_table *t = open_hash_create(k.n, item_hash, item_equal, nullptr);
    EXPECT_EQ(open_hash_size(t), k.size) << k.n;
    EXPECT_EQ(open_hash_primes[t->prime_index].prime, k.size);
    EXPECT_EQ(open_hash_count(t), 0u);
    open_hash_destroy(t);
  }
}

// Hands out room for the record, and for the slots an array that is never touched (the
// largest size would not fit in memory).
void *dummy_alloc(size_t count, size_t) {
  static open_hash_table record;
  static void *slots[4];
  // A count of 1 means the record, a larger count the slots array. Both are static, so they start
  // zeroed like memory from calloc and need no release.
  return count == 1 ? static_cast<void *>(&record) : static_cast<void *>(slots);
}
void dummy_free(void *) {}

TEST(OpenHash, LargestPrimeIsAccepted) {
  open_hash_table *t = open_hash_create_with_allocator(4294967291u, item_hash, item_equal, nullptr,
                                                       dummy_alloc, dummy_free);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->size, 4294967291u);
  // The test ends without destroying the table: size claims 4294967291 slots but four exist, so a
  // walk over the slots would run off the array.
  EXPECT_EQ(t->prime_index, 29u);
}

TEST(OpenHashDeath, BeyondTheLargestPrimeAborts) {
  EXPECT_DEATH(open_hash_create(4294967292u, item_hash, item_equal, nullptr),
               "Cannot find prime bigger than 4294967292\n");
}

TEST(OpenHash, ProbeSequenceIsDoubleHashing) {
  const uint32_t kHashes[] = {0, 1, 6, 7, 12345, 0x7fffffff, 0x80000000u, 0xfffffffeu, 0xffffffffu};
  for (uint32_t pi = 0; pi < 14; ++pi) {
    uint32_t p = open_hash_primes[pi].prime;
    for (uint32_t h : kHashes) {
      open_hash_table *t = open_hash_create(p, item_hash, item_equal, nullptr);
      ASSERT_EQ(t->size, p);
      Item a{h, 1}, b{h, 2}, c{h, 3};
      insert(t, &a);
      insert(t, &b);
      insert(t, &c);
      // Equal hashes force three probes along one path. For p = 7 and h = 6 the first slot is 6
      // and the step 1 + 6 % 5 = 2, so b wraps to (6 + 2) % 7 = 1 and c lands in 3. The step lies
      // between 1 and p - 2, so with p prime a path reaches every slot before it repeats.
      size_t first = h % p, step = 1 + h % (p - 2);
      EXPECT_EQ(slot_of(t, &a), first) << p << " " << h;
      EXPECT_EQ(slot_of(t, &b), (first + step) % p) << p << " " << h;
      EXPECT_EQ(slot_of(t, &c), (first + 2 * step) % p) << p << " " << h;
      open_hash_destroy(t);
    }
  }
}

TEST(OpenHash, GrowsAtThreeQuartersFull) {
  open_hash_table *t = open_hash_create(0, item_hash, item_equal, nullptr);
  Item items[7];
  for (int i = 0; i < 6; ++i) {
    items[i] = {static_cast<uint32_t>(i * 101), i};
    insert(t, &items[i]);
    EXPECT_EQ(t->size, 7u) << i;
  }
  items[6] = {606, 6};
  // Five entries still left room, as 5 * 4 = 20 is below 7 * 3 = 21. Six give 24, so the table
  // grows before placing the seventh, to 13, the first listed prime that holds twice the six live
  // entries.
  insert(t, &items[6]);
  EXPECT_EQ(t->size, 13u);
  EXPECT_EQ(t->element_count, 7u);
  for (auto &item : items) EXPECT_EQ(open_hash_find(t, &item), &item);
  open_hash_destroy(t);
}

TEST(OpenHash, DeletedSlotsKeepProbingAndAreReused) {
  deleted_ids.clear();
  open_hash_table *t = open_hash_create(13, item_hash, item_equal, item_delete);
  // With 13 slots and hash 5 the path starts at 5 and steps by 1 + 5 % 11 = 6: a takes slot 5, b
  // takes 11, and the next stop is 17 % 13 = 4.
  Item a{5, 1}, b{5, 2}, c{5, 3};
  insert(t, &a);
  insert(t, &b);
  size_t a_slot = slot_of(t, &a);
  open_hash_remove(t, &a);
  EXPECT_EQ(deleted_ids, std::vector<int>{1});
  // The slot gets a marker instead of becoming empty, because an empty slot would end the search
  // for b early. element_count still includes it, and open_hash_count leaves it out.
  EXPECT_EQ(t->slots[a_slot], OPEN_HASH_DELETED);
  EXPECT_EQ(t->deleted_count, 1u);
  EXPECT_EQ(open_hash_count(t), 1u);
  // b probed past a's slot and is still found.
  EXPECT_EQ(open_hash_find(t, &b), &b);
  EXPECT_EQ(open_hash_find(t, &a), nullptr);
  EXPECT_EQ(open_hash_slot(t, &a, OPEN_HASH_FIND), nullptr);
  // Removing what is absent does nothing.
  open_hash_remove(t, &a);
  EXPECT_EQ(t->deleted_count, 1u);
  // A new key reuses the first deleted slot on its path.
  size_t before = t->element_count;
  // The search has to pass the marker at 5 and b at 11 and reach empty slot 4 before c is known to
  // be absent; then slot 5 is handed out. The marker was already counted, so element_count stays
  // at 2 while deleted_count drops.
  insert(t, &c);
  EXPECT_EQ(slot_of(t, &c), a_slot);
  EXPECT_EQ(t->element_count, before);
  EXPECT_EQ(t->deleted_count, 0u);
  // Looking up a present key with INSERT gives its own slot.
  EXPECT_EQ(*open_hash_slot(t, &b, OPEN_HASH_INSERT), &b);
  open_hash_destroy(t);
}

TEST(OpenHash, ExpandShrinksOnlyLargeSparseTables) {
  // The new size is the listed prime at or above twice the live count: 100 live entries ask for
  // 200 and get 251, 10 ask for 20 and get 31. The 31-slot table stays although it is sparse, and
  // 8 entries in 61 slots or 200 in 1021 are too many to shrink.
  const struct {
    size_t n, live, size_after;
  } kCases[] = {{61, 3, 7},       {31, 3, 31},       {61, 8, 61},
                {1021, 100, 251}, {1021, 200, 1021}, {1021, 10, 31}};
  for (const auto &k : kCases) {
    open_hash_table *t = open_hash_create(k.n, item_hash, item_equal, nullptr);
    std::vector<Item> items(k.live);
    for (size_t i = 0; i < k.live; ++i) {
      items[i] = {static_cast<uint32_t>(i * 7919), static_cast<int>(i)};
      insert(t, &items[i]);
    }
    ASSERT_EQ(open_hash_expand(t), 1);
    EXPECT_EQ(t->size, k.size_after) << k.n << " " << k.live;
    for (auto &item : items) EXPECT_EQ(open_hash_find(t, &item), &item);
    open_hash_destroy(t);
  }
}

TEST(OpenHash, RebuildDropsDeletedSlots) {
  open_hash_table *t = open_hash_create(13, item_hash, item_equal, nullptr);
  Item items[10];
  for (int i = 0; i < 10; ++i) {
    items[i] = {static_cast<uint32_t>(i), i};
    insert(t, &items[i]);
  }
  for (int i = 0; i < 10; i += 2) open_hash_remove(t, &items[i]);
  EXPECT_EQ(t->element_count, 10u);
  EXPECT_EQ(t->deleted_count, 5u);
  // The next insertion meets 10 * 4 >= 13 * 3 and rebuilds first: 5 live entries keep 13.
  Item extra{100, 100};
  insert(t, &extra);
  EXPECT_EQ(t->size, 13u);
  EXPECT_EQ(t->deleted_count, 0u);
  EXPECT_EQ(t->element_count, 6u);
  for (int i = 1; i < 10; i += 2) EXPECT_EQ(open_hash_find(t, &items[i]), &items[i]);
  open_hash_destroy(t);
}

TEST(OpenHash, DestroyAndEmptyDeleteLastSlotFirst) {
  deleted_ids.clear();
  open_hash_table *t = open_hash_create(13, item_hash, item_equal, item_delete);
  // Hashes below 13 are their own slot numbers, so going down from the last slot meets 9, 4 and 2,
  // giving ids 90, 40, 20.
  Item items[3] = {{2, 20}, {9, 90}, {4, 40}};
  for (auto &item : items) insert(t, &item);
  open_hash_empty(t);
  EXPECT_EQ(deleted_ids, (std::vector<int>{90, 40, 20}));
  EXPECT_EQ(open_hash_count(t), 0u);
  EXPECT_EQ(t->size, 13u);
  for (size_t i = 0; i < t->size; ++i) EXPECT_EQ(t->slots[i], OPEN_HASH_EMPTY);
  deleted_ids.clear();
  for (auto &item : items) insert(t, &item);
  open_hash_destroy(t);
  EXPECT_EQ(deleted_ids, (std::vector<int>{90, 40, 20}));
}

TEST(OpenHash, EmptyShrinksAHugeTable) {
  open_hash_table *t = open_hash_create(262139, item_hash, item_equal, nullptr);
  Item a{1, 1};
  insert(t, &a);
  open_hash_empty(t);
  EXPECT_EQ(t->size, 251u);
  EXPECT_EQ(t->prime_index, 5u);
  insert(t, &a);
  EXPECT_EQ(open_hash_find(t, &a), &a);
  open_hash_destroy(t);

  t = open_hash_create(131071, item_hash, item_equal, nullptr);
  open_hash_empty(t);
  EXPECT_EQ(t->size, 131071u);
  open_hash_destroy(t);
}

int count_and_stop_at_three(void **slot, void *arg) {
  auto *seen = static_cast<std::vector<int> *>(arg);
  seen->push_back(static_cast<Item *>(*slot)->id);
  return seen->size() < 3;
}

TEST(OpenHash, WalksVisitLiveSlotsInOrder) {
  open_hash_table *t = open_hash_create(61, item_hash, item_equal, nullptr);
  Item items[4] = {{40, 4}, {3, 1}, {20, 2}, {30, 3}};
  for (auto &item : items) insert(t, &item);
  // Leaves a deleted marker in slot 20; the walk has to skip it, as the callback would otherwise
  // read the marker as an Item.
  open_hash_remove(t, &items[2]);
  std::vector<int> seen;
  open_hash_walk_fixed_size(t, count_and_stop_at_three, &seen);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(t->size, 61u);
  // Three live entries in 61 slots: traversing shrinks the table first.
  seen.clear();
  open_hash_traverse(t, count_and_stop_at_three, &seen);
  EXPECT_EQ(t->size, 7u);
  // In 7 slots the hashes 3, 30 and 40 go to 3, 2 and 5, which changes the visiting order, so just
  // the number of visits is compared.
  EXPECT_EQ(seen.size(), 3u);
  open_hash_destroy(t);
}

TEST(OpenHashDeath, DeleteAtSlotChecksTheSlot) {
  open_hash_table *t = open_hash_create(7, item_hash, item_equal, nullptr);
  Item a{3, 1};
  insert(t, &a);
  void *outside = nullptr;
  // EXPECT_DEATH runs its statement in a child process, so the table here is unchanged afterwards.
  // The refused slots are one outside the array, an empty one and, further down, one already
  // deleted.
  EXPECT_DEATH(open_hash_delete_at_slot(t, &outside), "");
  EXPECT_DEATH(open_hash_delete_at_slot(t, &t->slots[0]), "");
  open_hash_delete_at_slot(t, &t->slots[3]);
  EXPECT_EQ(t->slots[3], OPEN_HASH_DELETED);
  EXPECT_DEATH(open_hash_delete_at_slot(t, &t->slots[3]), "");
  open_hash_destroy(t);
}

// An allocator that fails from its n-th call on and counts frees.
struct FailingAlloc {
  // Number of allocations that still succeed: 1 gives the record and refuses the slots array.
  int calls_left;
  int frees = 0;
};
FailingAlloc *current_alloc;
void *failing_alloc(size_t count, size_t size) {
  return current_alloc->calls_left-- > 0 ? std::calloc(count, size) : nullptr;
}
void counting_free(void *p) {
  ++current_alloc->frees;
  std::free(p);
}
void *context_alloc(void *arg, size_t count, size_t size) {
  auto *a = static_cast<FailingAlloc *>(arg);
  return a->calls_left-- > 0 ? std::calloc(count, size) : nullptr;
}
void context_free(void *arg, void *p) {
  ++static_cast<FailingAlloc *>(arg)->frees;
  std::free(p);
}

TEST(OpenHash, AllocationFailures) {
  FailingAlloc fa{1};
  current_alloc = &fa;
  EXPECT_EQ(open_hash_create_with_allocator(7, item_hash, item_equal, nullptr, failing_alloc,
                                            counting_free),
            nullptr);
  EXPECT_EQ(fa.frees, 1);  // the record went back

  FailingAlloc ctx{1};
  EXPECT_EQ(open_hash_create_with_context(7, item_hash, item_equal, nullptr, &ctx, context_alloc,
                                          context_free),
            nullptr);
  EXPECT_EQ(ctx.frees, 1);

  // A table that cannot grow refuses the insertion and stays as it was.
  fa = {2};
  open_hash_table *t = open_hash_create_with_allocator(7, item_hash, item_equal, nullptr,
                                                       failing_alloc, counting_free);
  ASSERT_NE(t, nullptr);
  Item items[7];
  for (int i = 0; i < 6; ++i) {
    items[i] = {static_cast<uint32_t>(i), i};
    insert(t, &items[i]);
  }
  items[6] = {6, 6};
  // The seventh insertion needs a third allocation for a larger array, after the record and the
  // first array used up the two allowed.
  EXPECT_EQ(open_hash_slot(t, &items[6], OPEN_HASH_INSERT), nullptr);
  EXPECT_EQ(open_hash_expand(t), 0);
  EXPECT_EQ(t->size, 7u);
  EXPECT_EQ(open_hash_count(t), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(open_hash_find(t, &items[i]), &items[i]);
  open_hash_destroy(t);
  EXPECT_EQ(fa.frees, 2);

  // The context allocator serves the rebuild too.
  ctx = {3};
  t = open_hash_create_with_context(7, item_hash, item_equal, nullptr, &ctx, context_alloc,
                                    context_free);
  for (int i = 0; i < 7; ++i) insert(t, &items[i]);
  EXPECT_EQ(t->size, 13u);
  open_hash_destroy(t);
  EXPECT_EQ(ctx.frees, 3);
}

TEST(OpenHash, CreateOrNullAndSplitAllocators) {
  open_hash_table *t = open_hash_create_or_null(100, string_hash, string_equal, std::free);
  ASSERT_NE(t, nullptr);
  char *s = strdup("name");
  *open_hash_slot(t, s, OPEN_HASH_INSERT) = s;
  EXPECT_EQ(open_hash_find(t, "name"), s);
  open_hash_destroy(t);  // frees s through the delete callback

  FailingAlloc fa{10};
  current_alloc = &fa;
  t = open_hash_create_split_allocators(7, item_hash, item_equal, nullptr, failing_alloc,
                                        failing_alloc, counting_free);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->alloc_fn, failing_alloc);
  open_hash_destroy(t);
  EXPECT_EQ(fa.frees, 2);
}

TEST(OpenHash, MatchesASetUnderRandomUse) {
  open_hash_table *t = open_hash_create(0, string_hash, string_equal, std::free);
  std::set<std::string> model;
  std::mt19937 rng(7);
  for (int round = 0; round < 200000; ++round) {
    std::string key = "k" + std::to_string(rng() % 5000);
    switch (rng() % 3) {
      case 0:
      case 1: {
        void **slot = open_hash_slot(t, key.c_str(), OPEN_HASH_INSERT);
        ASSERT_NE(slot, nullptr);
        // Stores a copy because key ends with this iteration. A present key keeps its old copy,
        // which overwriting would leak.
        if (*slot == OPEN_HASH_EMPTY) *slot = strdup(key.c_str());
        model.insert(key);
        break;
      }
      default:
        open_hash_remove(t, key.c_str());
        model.erase(key);
        break;
    }
    ASSERT_EQ(open_hash_count(t), model.size());
  }
  for (int i = 0; i < 5000; ++i) {
    std::string key = "k" + std::to_string(i);
    EXPECT_EQ(open_hash_find(t, key.c_str()) != nullptr, model.count(key) == 1) << key;
  }
  EXPECT_GT(t->searches, 0u);
  EXPECT_GE(open_hash_collision_ratio(t), 0.0);
  open_hash_destroy(t);
}

TEST(OpenHash, CollisionRatio) {
  open_hash_table *t = open_hash_create(7, item_hash, item_equal, nullptr);
  // Before the first search the ratio is 0.0 instead of 0 / 0, which would be NaN.
  EXPECT_EQ(open_hash_collision_ratio(t), 0.0);
  Item a{1, 1}, b{1, 2};
  insert(t, &a);
  insert(t, &b);  // one extra probe
  EXPECT_EQ(t->searches, 2u);
  EXPECT_EQ(t->collisions, 1u);
  EXPECT_DOUBLE_EQ(open_hash_collision_ratio(t), 0.5);
  open_hash_destroy(t);
}

TEST(OpenHash, HashFunctions) {
  EXPECT_EQ(string_hash(""), 0u);
  // Starting from 0, each character c gives hash * 67 + c - 113 in 32 bits: 97 - 113 = -16 wraps
  // to 4294967280.
  EXPECT_EQ(string_hash("a"), 4294967280u);
  EXPECT_EQ(string_hash("ab"), (97u - 113u) * 67u + 98u - 113u);
  EXPECT_EQ(string_equal("x", "x"), 1);
  EXPECT_EQ(string_equal("x", "y"), 0);

  const struct {
    const char *bytes;
    uint32_t initial, hash;
  } kJenkins[] = {
      {"", 0, 0xbd49d10du},
      {"a", 0, 0x29eec818u},
      {"abc", 0, 0x251e4793u},
      {"hello, world!", 0, 0xaf803418u},
      {"0123456789ab", 0, 0x92f31ad0u},
      {"the quick brown fox jumps", 0x12345678u, 0xf0c92062u},
  };
  for (const auto &k : kJenkins)
    EXPECT_EQ(jenkins_hash_bytes(k.bytes, std::strlen(k.bytes), k.initial), k.hash) << k.bytes;

  EXPECT_EQ(pointer_hash(reinterpret_cast<void *>(uintptr_t{0x1000})), 0x3577b9c6u);
  EXPECT_EQ(pointer_hash(reinterpret_cast<void *>(uintptr_t{0x7fff12345678})), 0xe09084c3u);
  EXPECT_EQ(pointer_hash_fn, pointer_hash);
  int x, y;
  EXPECT_EQ(pointer_equal_fn(&x, &x), 1);
  EXPECT_EQ(pointer_equal(&x, &y), 0);
}

}  // namespace
