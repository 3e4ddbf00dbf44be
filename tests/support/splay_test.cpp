/*
 * Drives the splay-tree dictionary through its public calls and checks the order of its keys, the
 * shape of the tree and what becomes of stored keys, values and memory. Each test builds its own
 * tree, fills it, queries it and destroys it. Walks go through callbacks such as collect, whose
 * return value decides whether the walk goes on. Tests of ownership record the tree's delete
 * callbacks in vectors shared by the whole file, so they clear the ones they check first.
 */
#include "support/splay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

using namespace sup;

// Returning 0 keeps the walk going; any other value would end it early, as stop_at does on
// purpose.
int collect(splay_dict_node *node, void *arg) {
  static_cast<std::vector<uintptr_t> *>(arg)->push_back(node->key);
  return 0;
}

std::vector<uintptr_t> keys_in_order(splay_dict *t) {
  std::vector<uintptr_t> keys;
  EXPECT_EQ(splay_dict_foreach(t, collect, &keys), 0);
  return keys;
}

// Both ends are included: range(1, 42) has 42 entries. A from above to gives an empty vector.
std::vector<uintptr_t> range(uintptr_t from, uintptr_t to) {
  std::vector<uintptr_t> v;
  for (uintptr_t k = from; k <= to; ++k) v.push_back(k);
  return v;
}

TEST(SplayDict, IncreasingInsertionsMakeALeftSpine) {
  splay_dict *t = splay_dict_create(splay_dict_compare_ints, nullptr, nullptr);
  // Each key is larger than all before it, so the old root becomes the left child of the new one.
  for (uintptr_t k = 1; k <= 1000; ++k) EXPECT_EQ(splay_dict_insert(t, k, k * 10)->key, k);
  EXPECT_EQ(t->root->key, 1000u);
  int depth = 0;
  // Meeting 1000 nodes on the left path, none with a right child, proves that the whole tree is
  // one chain.
  for (splay_dict_node *n = t->root; n != nullptr; n = n->left, ++depth)
    EXPECT_EQ(n->right, nullptr);
  EXPECT_EQ(depth, 1000);

  // Key 1 is the deepest node here. A lookup changes the tree by bringing the node it finds to the
  // root, so the order is checked again afterwards.
  splay_dict_node *one = splay_dict_lookup(t, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(t->root, one);
  EXPECT_EQ(one->value, 10u);
  EXPECT_EQ(keys_in_order(t), range(1, 1000));
  EXPECT_EQ(splay_dict_lookup(t, 1001), nullptr);
  EXPECT_EQ(splay_dict_min(t)->key, 1u);
  EXPECT_EQ(splay_dict_max(t)->key, 1000u);
  splay_dict_destroy(t);
}

// The delete callbacks receive only the key or the value, with no argument for context, so what
// they see has to be kept at namespace scope.
std::vector<uintptr_t> deleted_keys, deleted_values;
void note_key(uintptr_t k) { deleted_keys.push_back(k); }
void note_value(uintptr_t v) { deleted_values.push_back(v); }

TEST(SplayDict, InsertingAPresentKeyReplacesIt) {
  deleted_keys.clear();
  deleted_values.clear();
  splay_dict *t = splay_dict_create(splay_dict_compare_ints, note_key, note_value);
  splay_dict_insert(t, 5, 50);
  splay_dict_insert(t, 3, 30);
  // The old pair (5, 50) goes to the delete callbacks even though the new key compares equal to
  // the old one.
  splay_dict_node *n = splay_dict_insert(t, 5, 55);
  EXPECT_EQ(n, t->root);
  EXPECT_EQ(n->value, 55u);
  EXPECT_EQ(deleted_keys, std::vector<uintptr_t>{5});
  EXPECT_EQ(deleted_values, std::vector<uintptr_t>{50});
  EXPECT_EQ(keys_in_order(t), (std::vector<uintptr_t>{3, 5}));
  splay_dict_destroy(t);
  // One deletion came from the replacement and two come from destroying the nodes 3 and 5.
  EXPECT_EQ(deleted_keys.size(), 3u);
  EXPECT_EQ(deleted_values.size(), 3u);
}

TEST(SplayDict, PredecessorAndSuccessor) {
  splay_dict *t = splay_dict_create(splay_dict_compare_ints, nullptr, nullptr);
  EXPECT_EQ(splay_dict_predecessor(t, 5), nullptr);
  EXPECT_EQ(splay_dict_successor(t, 5), nullptr);
  EXPECT_EQ(splay_dict_min(t), nullptr);
  EXPECT_EQ(splay_dict_max(t), nullptr);
  for (uintptr_t k : {10, 20, 30, 40, 50}) splay_dict_insert(t, k, 0);
  // The key asked for need not be in the tree, and the neighbours are strict: 15 gives 10 and 20,
  // while 10 itself gives none and 20.
  const struct {
    uintptr_t key;
    long pred, succ;  // -1: none
  } kCases[] = {{5, -1, 10},  {10, -1, 20}, {15, 10, 20}, {30, 20, 40},
                {35, 30, 40}, {50, 40, -1}, {99, 50, -1}};
  for (const auto &k : kCases) {
    splay_dict_node *p = splay_dict_predecessor(t, k.key);
    splay_dict_node *s = splay_dict_successor(t, k.key);
    // A missing node is reported without being dereferenced, so the remaining rows still run.
    if (k.pred < 0)
      EXPECT_EQ(p, nullptr) << k.key;
    else if (p == nullptr)
      ADD_FAILURE() << k.key;
    else
      EXPECT_EQ(p->key, static_cast<uintptr_t>(k.pred)) << k.key;
    if (k.succ < 0)
      EXPECT_EQ(s, nullptr) << k.key;
    else if (s == nullptr)
      ADD_FAILURE() << k.key;
    else
      EXPECT_EQ(s->key, static_cast<uintptr_t>(k.succ)) << k.key;
  }
  EXPECT_EQ(keys_in_order(t), (std::vector<uintptr_t>{10, 20, 30, 40, 50}));
  splay_dict_destroy(t);
}

struct StopAt {
  uintptr_t key;
  std::vector<uintptr_t> seen;
};
int stop_at(splay_dict_node *node, void *arg) {
  auto *s = static_cast<StopAt *>(arg);
  s->seen.push_back(node->key);
  // The 7 is an arbitrary non-zero value; the test expects splay_dict_foreach to hand it back
  // unchanged.
  return node->key == s->key ? 7 : 0;
}

TEST(SplayDict, ForeachWalksDeepTreesInOrder) {
  splay_dict *t = splay_dict_create(splay_dict_compare_ints, nullptr, nullptr);
  for (uintptr_t k = 1; k <= 250; ++k) splay_dict_insert(t, k, 0);
  EXPECT_EQ(keys_in_order(t), range(1, 250));
  StopAt s{42, {}};
  // The node that stops the walk has already been recorded, so seen ends with 42 and 43 is not
  // visited.
  EXPECT_EQ(splay_dict_foreach(t, stop_at, &s), 7);
  EXPECT_EQ(s.seen, range(1, 42));
  splay_dict_destroy(t);

  splay_dict *empty = splay_dict_create(splay_dict_compare_ints, nullptr, nullptr);
  EXPECT_TRUE(keys_in_order(empty).empty());
  splay_dict_destroy(empty);
}

TEST(SplayDict, RemoveKeepsOrder) {
  deleted_keys.clear();
  splay_dict *t = splay_dict_create(splay_dict_compare_ints, note_key, nullptr);
  for (uintptr_t k : {50, 30, 70, 20, 40, 60, 80}) splay_dict_insert(t, k, 0);
  // The last insertion left 80 at the root. Splaying 50 gives it smaller keys on the left and
  // larger ones on the right, so its removal has to join two non-empty subtrees.
  splay_dict_splay(t, 50);
  ASSERT_EQ(t->root->key, 50u);
  ASSERT_NE(t->root->left, nullptr);
  ASSERT_NE(t->root->right, nullptr);
  splay_dict_remove(t, 50);  // the root, with both subtrees
  EXPECT_EQ(deleted_keys, std::vector<uintptr_t>{50});
  EXPECT_EQ(keys_in_order(t), (std::vector<uintptr_t>{20, 30, 40, 60, 70, 80}));
  splay_dict_remove(t, 55);  // absent: nothing happens
  EXPECT_EQ(deleted_keys.size(), 1u);
  for (uintptr_t k : {20, 80, 40}) splay_dict_remove(t, k);
  EXPECT_EQ(keys_in_order(t), (std::vector<uintptr_t>{30, 60, 70}));
  for (uintptr_t k : {30, 60, 70}) splay_dict_remove(t, k);
  EXPECT_EQ(t->root, nullptr);
  splay_dict_remove(t, 1);
  splay_dict_destroy(t);
}

TEST(SplayDict, CompareFunctions) {
  // compare_ints reads the key as a signed int, so 0xffffffff is -1 and sorts below 0.
  // compare_pointers treats the same bits as a large unsigned number.
  EXPECT_EQ(splay_dict_compare_ints(0xffffffffu, 0), -1);
  EXPECT_EQ(splay_dict_compare_ints(0, 0xffffffffu), 1);
  EXPECT_EQ(splay_dict_compare_ints(7, 7), 0);
  EXPECT_EQ(splay_dict_compare_pointers(0xffffffffu, 0), 1);
  // A comparison by subtraction cut to int would fail here: UINTPTR_MAX - 1 would become -2 and
  // give the wrong sign.
  EXPECT_EQ(splay_dict_compare_pointers(UINTPTR_MAX, 1), 1);
  EXPECT_EQ(splay_dict_compare_pointers(1, 2), -1);

  splay_dict *t = splay_dict_create(splay_dict_compare_ints, nullptr, nullptr);
  for (uintptr_t k : {5u, 0xffffffffu, 0u}) splay_dict_insert(t, k, 0);
  EXPECT_EQ(keys_in_order(t), (std::vector<uintptr_t>{0xffffffffu, 0, 5}));
  splay_dict_destroy(t);
}

TEST(SplayDict, StringKeysFreedByTheTree) {
  splay_dict *t =
      splay_dict_create(splay_dict_compare_strings, splay_dict_free_key, splay_dict_free_key);
  for (const char *s : {"pear", "apple", "fig"})
    splay_dict_insert(t, reinterpret_cast<uintptr_t>(strdup(s)),
                      reinterpret_cast<uintptr_t>(strdup("v")));
  // The probe is a literal that the tree does not own. The same holds for the removal of "pear"
  // below: the tree must free its stored copy, not the argument.
  splay_dict_node *n = splay_dict_lookup(t, reinterpret_cast<uintptr_t>("fig"));
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(splay_dict_min(t)->key), "apple");
  splay_dict_remove(t, reinterpret_cast<uintptr_t>("pear"));
  splay_dict_destroy(t);  // the sanitizer build reports any leak or double free
}

struct Counts {
  int allocs = 0, frees = 0;
};
void *counting_allocate(int size, void *data) {
  ++static_cast<Counts *>(data)->allocs;
  return std::malloc(static_cast<size_t>(size));
}
void counting_deallocate(void *p, void *data) {
  ++static_cast<Counts *>(data)->frees;
  std::free(p);
}

TEST(SplayDict, CallerAllocatorServesRecordAndNodes) {
  Counts c;
  splay_dict *t = splay_dict_create_with_allocator(splay_dict_compare_ints, nullptr, nullptr,
                                                   counting_allocate, counting_deallocate, &c);
  // 101 is prime, so the 100 products leave 100 different remainders and no insertion replaces a
  // node. That makes 100 nodes and one record, 101 allocations.
  for (uintptr_t k = 0; k < 100; ++k) splay_dict_insert(t, k * 7 % 101, 0);
  // Key 7 is present (k = 1). Its node is freed here, the other 99 and the record by the destroy
  // call.
  splay_dict_remove(t, 7);
  EXPECT_EQ(c.allocs, 101);
  splay_dict_destroy(t);
  EXPECT_EQ(c.frees, 101);

  Counts nodes;
  // The record comes from the default allocator and is not counted in allocs, yet it is released
  // through the same deallocate function as the nodes.
  t = splay_dict_create_split_allocators(splay_dict_compare_ints, nullptr, nullptr,
                                         splay_dict_default_allocate, counting_allocate,
                                         counting_deallocate, &nodes);
  splay_dict_insert(t, 1, 0);
  splay_dict_insert(t, 2, 0);
  EXPECT_EQ(nodes.allocs, 2);
  splay_dict_destroy(t);
  EXPECT_EQ(nodes.frees, 3);  // the nodes and the record
}

TEST(SplayDict, MatchesAMapUnderRandomUse) {
  deleted_keys.clear();
  splay_dict *t = splay_dict_create(splay_dict_compare_pointers, note_key, nullptr);
  std::map<uintptr_t, uintptr_t> model;
  // The fixed seed makes every run perform the same operations, so a failure can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 50000; ++round) {
    uintptr_t k = rng() % 2000;
    switch (rng() % 4) {
      case 0:
      case 1:
        splay_dict_insert(t, k, round);
        model[k] = round;
        break;
      case 2:
        splay_dict_remove(t, k);
        model.erase(k);
        break;
      default: {
        splay_dict_node *n = splay_dict_lookup(t, k);
        auto it = model.find(k);
        ASSERT_EQ(n != nullptr, it != model.end());
        if (n != nullptr) ASSERT_EQ(n->value, it->second);
        splay_dict_node *p = splay_dict_predecessor(t, k);
        // lower_bound finds the first key not below k, so the entry before it is the strict
        // predecessor; if it is begin(), there is none.
        auto lb = model.lower_bound(k);
        ASSERT_EQ(p != nullptr, lb != model.begin());
        if (p != nullptr) ASSERT_EQ(p->key, std::prev(lb)->first);
        splay_dict_node *s = splay_dict_successor(t, k);
        auto ub = model.upper_bound(k);
        ASSERT_EQ(s != nullptr, ub != model.end());
        if (s != nullptr) ASSERT_EQ(s->key, ub->first);
      }
    }
  }
  std::vector<uintptr_t> want;
  for (const auto &[k, v] : model) want.push_back(k);
  EXPECT_EQ(keys_in_order(t), want);
  // Replacements and removals were recorded too; clearing leaves only the keys that the destroy
  // call reports.
  deleted_keys.clear();
  splay_dict_destroy(t);
  EXPECT_EQ(deleted_keys.size(), model.size());
}

TEST(SplayDict, DestroyOfADeepTreeDoesNotRecurse) {
  deleted_keys.clear();
  splay_dict *t = splay_dict_create(splay_dict_compare_pointers, note_key, nullptr);
  // Ascending keys build a left chain 200000 nodes deep, where one nested call per level could
  // exhaust the stack. The walk below meets the same depth.
  for (uintptr_t k = 0; k < 200000; ++k) splay_dict_insert(t, k, 0);
  EXPECT_EQ(keys_in_order(t).size(), 200000u);
  splay_dict_destroy(t);
  EXPECT_EQ(deleted_keys.size(), 200000u);
}

}  // namespace
