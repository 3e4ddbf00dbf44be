// The generic link hash table of one output file: creation and release, lookups that
// follow aliases, the undefined list and traversal.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tov/link.h"
#include "tov/tov.h"

namespace {

// The table hangs off the one-byte in-memory file as link.table, so table_ is only a second
// pointer to it and dangles once the table is freed.
class LinkTable : public testing::Test {
 protected:
  void SetUp() override {
    file_ = _tov_open_memory_image("out.o", "binary", "x", 1);
    ASSERT_NE(file_, nullptr);
    table_ = _tov_generic_new_link_table(file_);
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    // A test may have freed the table already; the free clears output_of_link, so this check
    // prevents a second one.
    if (file_->output_of_link) _tov_link_hash_table_free(file_);
    EXPECT_TRUE(tov_close(file_));
  }
  // Creates the entry if missing and sets its state directly. Following is off, so the entry
  // returned is the one named, even if it is an alias.
  tov_link_hash_entry *make(const char *name, tov_link_symbol_state type) {
    tov_link_hash_entry *e = tov_link_hash_lookup(table_, name, true, true, false);
    e->type = type;
    return e;
  }
  tov *file_ = nullptr;
  tov_link_hash_table *table_ = nullptr;
};

TEST_F(LinkTable, CreatedForTheOutputAndFreedWithIt) {
  EXPECT_EQ(file_->link.table, table_);
  EXPECT_TRUE(file_->output_of_link);
  EXPECT_EQ(table_->kind, TOV_LINK_TABLE_GENERIC);
  EXPECT_EQ(table_->free_table, _tov_link_hash_table_free);
  EXPECT_EQ(table_->root.entry_size, sizeof(tov_generic_link_hash_entry));
  // From here table_ dangles, so the checks go through file_.
  _tov_link_hash_table_free(file_);
  EXPECT_EQ(file_->link.table, nullptr);
  EXPECT_FALSE(file_->output_of_link);
}

TEST_F(LinkTable, NewEntriesAreUnseenAndClear) {
  // The cast holds only because the generic entry begins with its root and the table allocates
  // entries of that size.
  auto *e = reinterpret_cast<tov_generic_link_hash_entry *>(
      tov_link_hash_lookup(table_, "main", true, true, false));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->root.root.string, "main");
  EXPECT_EQ(e->root.type, TOV_LINK_SYM_UNSEEN);
  EXPECT_EQ(e->root.link_flags, 0);
  EXPECT_EQ(e->root.next_undef, nullptr);
  EXPECT_EQ(e->root.def_section, nullptr);
  EXPECT_FALSE(e->written);
  EXPECT_EQ(e->output_symbol, nullptr);
  EXPECT_EQ(tov_link_hash_lookup(table_, "main", false, false, false), &e->root);
  EXPECT_EQ(tov_link_hash_lookup(table_, "other", false, false, false), nullptr);
  // A null table or name yields null even when creation is asked for.
  EXPECT_EQ(tov_link_hash_lookup(nullptr, "main", true, true, false), nullptr);
  EXPECT_EQ(tov_link_hash_lookup(table_, nullptr, true, true, false), nullptr);
}

TEST_F(LinkTable, FollowLeadsThroughAliasesAndWarnings) {
  tov_link_hash_entry *real = make("real", TOV_LINK_SYM_DEFINED);
  tov_link_hash_entry *alias = make("alias", TOV_LINK_SYM_ALIAS);
  alias->target = real;
  // Two hops of different kinds: warn leads to alias, alias to real.
  tov_link_hash_entry *warn = make("warn", TOV_LINK_SYM_WARNING_WRAPPER);
  warn->target = alias;
  EXPECT_EQ(tov_link_hash_lookup(table_, "warn", false, false, true), real);
  EXPECT_EQ(tov_link_hash_lookup(table_, "warn", false, false, false), warn);

  // A corrupted loop of aliases ends instead of spinning.
  tov_link_hash_entry *a = make("a", TOV_LINK_SYM_ALIAS);
  tov_link_hash_entry *b = make("b", TOV_LINK_SYM_ALIAS);
  a->target = b;
  b->target = a;
  // Which of the two ends the walk is left open; the call only has to return.
  tov_link_hash_entry *found = tov_link_hash_lookup(table_, "a", false, false, true);
  EXPECT_TRUE(found == a || found == b);
}

// Weak undefined and unseen entries leave the list; the others keep their order. The last one
// appended, w2, is dropped, so the tail has to move back to c1.
TEST_F(LinkTable, PruningTheUndefinedList) {
  const struct {
    const char *name;
    tov_link_symbol_state type;
    bool kept;
  } kEntries[] = {
      {"u1", TOV_LINK_SYM_UNDEFINED, true}, {"w1", TOV_LINK_SYM_WEAK_UNDEFINED, false},
      {"d1", TOV_LINK_SYM_DEFINED, true},   {"n1", TOV_LINK_SYM_UNSEEN, false},
      {"c1", TOV_LINK_SYM_COMMON, true},    {"w2", TOV_LINK_SYM_WEAK_UNDEFINED, false},
  };
  for (const auto &e : kEntries) tov_link_append_undef(table_, make(e.name, e.type));
  tov_link_prune_undefs(table_);
  std::string kept;
  for (tov_link_hash_entry *e = table_->undefined_list; e; e = e->next_undef) {
    kept += e->root.string;
    kept += ' ';
  }
  EXPECT_EQ(kept, "u1 d1 c1 ");
  ASSERT_NE(table_->undefined_list_tail, nullptr);
  EXPECT_STREQ(table_->undefined_list_tail->root.string, "c1");
  // A dropped entry must not keep a link into the list it left.
  for (const auto &e : kEntries)
    if (!e.kept)
      EXPECT_EQ(tov_link_hash_lookup(table_, e.name, false, false, false)->next_undef, nullptr);
}

TEST_F(LinkTable, PruningEverything) {
  tov_link_append_undef(table_, make("w", TOV_LINK_SYM_WEAK_UNDEFINED));
  // With its only entry gone, head and tail must both become null, or a later append would hang
  // off a dead tail.
  tov_link_prune_undefs(table_);
  EXPECT_EQ(table_->undefined_list, nullptr);
  EXPECT_EQ(table_->undefined_list_tail, nullptr);
}

// Returning true continues the walk. The set makes hash order irrelevant and shows an entry
// visited twice only once.
bool collect(tov_link_hash_entry *e, void *data) {
  static_cast<std::set<std::string> *>(data)->insert(e->root.string);
  return true;
}
bool stop_at_first(tov_link_hash_entry *, void *data) {
  ++*static_cast<int *>(data);
  return false;
}

TEST_F(LinkTable, TraversalSeesRealEntries) {
  tov_link_hash_entry *real = make("real", TOV_LINK_SYM_DEFINED);
  tov_link_hash_entry *warn = make("warned", TOV_LINK_SYM_WARNING_WRAPPER);
  warn->target = real;
  make("other", TOV_LINK_SYM_UNDEFINED);
  std::set<std::string> seen;
  tov_link_hash_traverse(table_, collect, &seen);
  // "warned" is absent because a wrapper is reported as its target.
  EXPECT_EQ(seen, (std::set<std::string>{"real", "other"}));
  int calls = 0;
  tov_link_hash_traverse(table_, stop_at_first, &calls);
  EXPECT_EQ(calls, 1);
  // The table must be unfrozen after a walk cut short, too.
  EXPECT_FALSE(table_->root.frozen);
}

}  // namespace
