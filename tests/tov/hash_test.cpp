// The string hash table and the string table.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tov/tov.h"

namespace {

// Checks both tables by what callers can observe: which entry a lookup returns, when the buckets
// grow and at which offset a string lands. Tests that need a hash table build one through Table,
// which initialises it on construction and destroys it at scope end, so entry pointers are good
// only within the test. The string table tests create and destroy theirs by hand. The default
// bucket count is global and outlives a test, so the test that changes it sets it again at its
// end.
struct Table {
  tov_hash_table t{};
  explicit Table(unsigned buckets = 4051) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(tov_hash_table_init_sized(&t, tov_hash_default_entry_ctor, sizeof(tov_hash_entry),
                                          buckets));
  }
  ~Table() { tov_hash_table_destroy(&t); }
};

TEST(Hash, HashValues) {
  EXPECT_EQ(tov_hash_string(""), 0u);
  // "a": h = 97 + (97 << 17) = 12714081, then h ^= h >> 2; then the length 1 + (1 << 17).
  uint64_t h = 97 + (uint64_t{97} << 17);
  h ^= h >> 2;
  // The length is mixed in the same way as a character, which is why the empty string hashes to 0.
  h += 1 + (1u << 17);
  h ^= h >> 2;
  EXPECT_EQ(tov_hash_string("a"), h);
}

TEST(Hash, LookupCreatesCopiesAndFinds) {
  Table table;
  char key[] = "alpha";
  EXPECT_EQ(tov_hash_lookup(&table.t, key, false, false), nullptr);
  tov_hash_entry *e = tov_hash_lookup(&table.t, key, true, true);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->string, key);  // copied into the table's pool
  // Changing the caller's buffer must leave the stored key alone, so "alpha" is still found below.
  key[0] = 'A';
  EXPECT_EQ(tov_hash_lookup(&table.t, "alpha", false, false), e);
  // Asking to create a key that exists returns the existing entry, and the count stays at 1.
  EXPECT_EQ(tov_hash_lookup(&table.t, "alpha", true, false), e);
  EXPECT_EQ(table.t.count, 1u);
  // Without copying, the table keeps the caller's pointer; a literal outlives the table, so that
  // is fine here.
  tov_hash_entry *f = tov_hash_lookup(&table.t, "beta", true, false);
  EXPECT_STREQ(f->string, "beta");
  EXPECT_EQ(table.t.count, 2u);
}

TEST(Hash, GrowsPastThreeQuartersFull) {
  Table table;
  std::vector<std::string> keys;
  // All keys are built before the first insertion, because the table stores their c_str() pointers
  // uncopied and a growing vector could move the strings and leave those pointers dangling.
  for (int i = 0; i < 3039; ++i) keys.push_back("k" + std::to_string(i));
  for (int i = 0; i < 3038; ++i) tov_hash_lookup(&table.t, keys[i].c_str(), true, false);
  EXPECT_EQ(table.t.size, 4051u);
  // The limit is 4051 * 3 / 4 = 3038 in integer arithmetic, so 3038 entries still fit and the
  // 3039th triggers the growth.
  tov_hash_lookup(&table.t, keys[3038].c_str(), true, false);
  EXPECT_EQ(table.t.size, 4093u);  // the first prime of the growth list above 4051
  for (const std::string &k : keys)
    ASSERT_NE(tov_hash_lookup(&table.t, k.c_str(), false, false), nullptr) << k;
}

TEST(Hash, SmallTablesGrowThroughThePrimesAndFrozenOnesDoNot) {
  Table table(31);
  // These keys must be copied, since each std::to_string temporary dies at the end of its
  // statement.
  for (int i = 0; i < 24; ++i) tov_hash_lookup(&table.t, std::to_string(i).c_str(), true, true);
  EXPECT_EQ(table.t.size, 61u);  // the 24th entry passed 31 * 3 / 4
  table.t.frozen = 1;
  // With 61 buckets the limit is 61 * 3 / 4 = 45, so 100 entries would grow the table if it were
  // not frozen. Entries are still added; only the resize is held back.
  for (int i = 24; i < 100; ++i) tov_hash_lookup(&table.t, std::to_string(i).c_str(), true, true);
  EXPECT_EQ(table.t.size, 61u);
  for (int i = 0; i < 100; ++i)
    EXPECT_NE(tov_hash_lookup(&table.t, std::to_string(i).c_str(), false, false), nullptr);
}

TEST(Hash, InsertedDuplicatesAreFoundNewestFirst) {
  Table table;
  unsigned long h = tov_hash_string("dup");
  // Insertion does not search for an equal key and takes the hash from the caller, so two calls
  // give two entries.
  tov_hash_entry *first = tov_hash_insert(&table.t, "dup", h);
  tov_hash_entry *second = tov_hash_insert(&table.t, "dup", h);
  EXPECT_NE(first, second);
  EXPECT_EQ(tov_hash_lookup(&table.t, "dup", false, false), second);
}

TEST(Hash, RenameAndReplace) {
  Table table;
  tov_hash_entry *e = tov_hash_lookup(&table.t, "old", true, false);
  tov_hash_rename(&table.t, "new", e);
  EXPECT_EQ(tov_hash_lookup(&table.t, "old", false, false), nullptr);
  EXPECT_EQ(tov_hash_lookup(&table.t, "new", false, false), e);
  // The copy carries over the string and the other fields of e, so the replacement can be found
  // under "new" without another rename.
  auto *other = static_cast<tov_hash_entry *>(tov_hash_allocate(&table.t, sizeof(tov_hash_entry)));
  *other = *e;
  tov_hash_replace(&table.t, e, other);
  EXPECT_EQ(tov_hash_lookup(&table.t, "new", false, false), other);
}

TEST(Hash, TraverseStopsAtFalseAndUnfreezes) {
  Table table;
  for (const char *k : {"a", "b", "c", "d"}) tov_hash_lookup(&table.t, k, true, false);
  struct State {
    int seen = 0;
    bool frozen_inside = false;
    tov_hash_table *t;
  } state{0, false, &table.t};
  // The callback has no captures, so it converts to a plain function pointer and reaches its state
  // through the void pointer. It returns true at the first entry (1 < 2) and false at the second,
  // which leaves seen at 2 of the 4 entries.
  tov_hash_traverse(
      &table.t,
      [](tov_hash_entry *, void *d) {
        auto *s = static_cast<State *>(d);
        s->frozen_inside = s->t->frozen;
        return ++s->seen < 2;
      },
      &state);
  EXPECT_EQ(state.seen, 2);
  EXPECT_TRUE(state.frozen_inside);
  // The flag is cleared even though the walk ended early; a table left frozen would stop growing.
  EXPECT_EQ(table.t.frozen, 0u);
}

TEST(Hash, DefaultSize) {
  struct Case {
    unsigned long n, result;
  };
  // The result is the first listed prime not below the request: 31 stays 31 and 32 gives 61. A
  // request beyond the list, such as 1 << 30, gets 134217689.
  const Case cases[] = {{0, 31}, {31, 31}, {32, 61}, {4051, 4093}, {1u << 30, 134217689}};
  for (const Case &c : cases) EXPECT_EQ(tov_hash_set_default_size(c.n), c.result) << c.n;
  hash_default_bucket_count = 4051;
}

TEST(StringTable, PrefixedOffsetsAndSizes) {
  tov_strtab *t = _tov_strtab_create_prefixed(false);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(_tov_strtab_add(t, "a", true, false), 2u);
  // "a" with its NUL fills offsets 2 and 3, the next two-byte length 4 and 5, so "bc" starts at 6
  // and ends the table at 6 + 3 = 9.
  EXPECT_EQ(_tov_strtab_add(t, "bc", true, true), 6u);
  EXPECT_EQ(_tov_strtab_total_size(t), 9u);
  EXPECT_EQ(_tov_strtab_add(t, "a", true, false), 2u);  // stored once
  EXPECT_EQ(_tov_strtab_total_size(t), 9u);
  _tov_strtab_destroy(t);
}

// Each string after its length (NUL included) in the output's data byte order; a data
// order the vector leaves open is big-endian.
TEST(StringTable, PrefixedTableWrittenInTheDataByteOrder) {
  struct Case {
    const char *target;
    bool long_prefix;
    // Built with an explicit size because the bytes contain NULs. Some literals are split after
    // \x02, since a following "a" would be read as another hex digit.
    std::string bytes;
  };
  const Case cases[] = {
      {"elf32-little", false, std::string("\x02\0a\0\x03\0bc\0", 9)},
      {"elf32-big", false,
       std::string("\0\x02"
                   "a\0\0\x03"
                   "bc\0",
                   9)},
      {"elf32-big", true,
       std::string("\0\0\0\x02"
                   "a\0\0\0\0\x03"
                   "bc\0",
                   13)},
      {"elf32-little", true, std::string("\x02\0\0\0a\0\x03\0\0\0bc\0", 13)},
      {"binary", false,
       std::string("\0\x02"
                   "a\0\0\x03"
                   "bc\0",
                   9)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.long_prefix ? " long" : " short"));
    const std::string path = testrun::scratch_dir("tov-strtab-write") + "/table";
    tov *out = tov_open_for_writing(path.c_str(), c.target);
    ASSERT_NE(out, nullptr);
    tov_strtab *t = _tov_strtab_create_prefixed(c.long_prefix);
    ASSERT_NE(t, nullptr);
    _tov_strtab_add(t, "a", true, false);
    _tov_strtab_add(t, "bc", true, false);
    EXPECT_TRUE(_tov_strtab_write(out, t));
    _tov_strtab_destroy(t);
    // Closing comes before reading, so that buffered output has reached the file.
    ASSERT_TRUE(tov_close_without_writing(out));
    std::ifstream in(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, c.bytes);
  }
}

TEST(StringTable, UnhashedAdditionsRepeatAndKeepInsertionOrder) {
  tov_strtab *t = _tov_strtab_create();
  EXPECT_EQ(_tov_strtab_add(t, "x", false, false), 0u);
  EXPECT_EQ(_tov_strtab_add(t, "x", false, true), 2u);
  EXPECT_EQ(_tov_strtab_add(t, "yz", true, false), 4u);
  EXPECT_EQ(_tov_strtab_total_size(t), 7u);
  std::string order;
  for (tov_string_table_entry *e = t->first; e; e = e->next) order += e->root.string;
  EXPECT_EQ(order, "xxyz");
  _tov_strtab_destroy(t);
}

}  // namespace
