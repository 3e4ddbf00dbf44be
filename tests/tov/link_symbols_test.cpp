// Entering symbols into a generic link table: the action table by symbol kind and entry
// state, commons, aliases and their loops, warnings, and wrapped names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tov/hash.h"
#include "tov/link.h"
#include "tov/tov.h"

namespace {

// The callbacks are plain functions without a place for test data, so they record into this
// global, in call order. SetUp empties it for each test.
std::vector<std::string> events;

// `kind` is written as its number: in these tests 5 is a common symbol and 3 a definition.
void conflict(tov_link_info *, tov_link_hash_entry *e, tov *, tov_link_symbol_state kind,
              tov_size_type size) {
  events.push_back("common " + std::string(e->root.string) + " " + std::to_string(kind) + " " +
                   std::to_string(size));
}
void duplicate(tov_link_info *, tov_link_hash_entry *e, tov *, asection *, tov_vma) {
  events.push_back("duplicate " + std::string(e->root.string));
}
void warning(tov_link_info *, const char *text, const char *symbol, tov *, asection *, tov_vma) {
  events.push_back("warning " + std::string(symbol) + ": " + text);
}
void set_element(tov_link_info *, tov_link_hash_entry *e, tov_reloc_code code, tov *, asection *,
                 tov_vma) {
  events.push_back("set " + std::string(e->root.string) + " " + std::to_string(code));
}
// Messages through the callbacks are dropped; the library's own error reports reach collect()
// instead.
void message(const char *, ...) {}

std::vector<std::string> reports;
// The hook receives a format and its arguments, not finished text, so the library's own formatter
// expands them into the buffer.
void collect(const char *format, va_list ap) {
  char text[512];
  tov_print_buffer buffer{text, sizeof text};
  _tov_doprnt(_tov_print_to_buffer, &buffer, format, ap);
  // The length comes from how far the write position moved, so the text needs no terminating null.
  reports.emplace_back(text, static_cast<size_t>(buffer.position - text));
}

const tov_link_callbacks kCallbacks = {
    .duplicate_definition = duplicate,
    .common_symbol_conflict = conflict,
    .add_set_element = set_element,
    .symbol_warning = warning,
    .error_message = message,
    .info_message = message,
};

// Each test gets a new link table owned by an output file, and two input files a_ and b_ that
// stand for the objects the symbols come from. The files are tiny memory images: the tests enter
// symbols by hand and never read any from them.
class LinkSymbols : public testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    reports.clear();
    output_ = _tov_open_memory_image("out", "binary", "x", 1);
    a_ = _tov_open_memory_image("a.o", "binary", "x", 1);
    b_ = _tov_open_memory_image("b.o", "binary", "x", 1);
    ASSERT_TRUE(output_ && a_ && b_);
    info_.output_file = output_;
    info_.callbacks = &kCallbacks;
    info_.link_table = _tov_generic_new_link_table(output_);
    ASSERT_NE(info_.link_table, nullptr);
    text_ = tov_add_section_with_flags(a_, ".text", TOV_SF_CODE);
    saved_ = tov_install_error_hook(collect);
  }
  void TearDown() override {
    tov_install_error_hook(saved_);
    // Only the test of wrapped names sets up this table, so the flag tells whether there is one to
    // destroy.
    if (names_ready_) tov_hash_table_destroy(&wrap_names_);
    // The table was made for output_ and is freed while that file is still open.
    _tov_link_hash_table_free(output_);
    for (tov *f : {output_, a_, b_}) EXPECT_TRUE(tov_close(f));
  }
  // `string` is the target name for an alias and the text for a warning; other kinds leave it
  // null. The result is the library's success flag, and a duplicate definition still counts as
  // success.
  bool add(tov *file, const char *name, flagword flags, asection *section, tov_vma value = 0,
           const char *string = nullptr) {
    tov_link_hash_entry *h = nullptr;
    return _tov_generic_link_add_one_symbol(&info_, file, name, flags, section, value, string, true,
                                            false, &h);
  }
  // Never creates an entry, so null means that the name was not entered. With `follow` the search
  // goes on through aliases to the entry they lead to.
  tov_link_hash_entry *entry(const char *name, bool follow = false) {
    return tov_link_hash_lookup(info_.link_table, name, false, false, follow);
  }
  bool on_undefined_list(const char *name) {
    for (tov_link_hash_entry *e = info_.link_table->undefined_list; e; e = e->next_undef) {
      if (std::string(e->root.string) == name) return true;
      // The walk ends at the recorded tail, whatever the tail's own link holds.
      if (e == info_.link_table->undefined_list_tail) break;
    }
    return false;
  }

  tov_link_info info_{};
  tov *output_ = nullptr, *a_ = nullptr, *b_ = nullptr;
  asection *text_ = nullptr;
  tov_hash_table wrap_names_{};
  bool names_ready_ = false;
  tov_error_handler_type saved_ = nullptr;
};

TEST_F(LinkSymbols, UndefinedAndWeakReferences) {
  ASSERT_TRUE(add(a_, "u", TOV_SYM_GLOBAL, &tov_und_section));
  EXPECT_EQ(entry("u")->type, TOV_LINK_SYM_UNDEFINED);
  EXPECT_EQ(entry("u")->undef_owner, a_);
  // A weak reference to an undefined entry changes nothing.
  ASSERT_TRUE(add(b_, "u", TOV_SYM_WEAK, &tov_und_section));
  EXPECT_EQ(entry("u")->type, TOV_LINK_SYM_UNDEFINED);
  EXPECT_EQ(entry("u")->undef_owner, a_);

  ASSERT_TRUE(add(a_, "w", TOV_SYM_WEAK, &tov_und_section));
  EXPECT_EQ(entry("w")->type, TOV_LINK_SYM_WEAK_UNDEFINED);
  // A weak reference alone does not ask for a definition, so its entry stays off the list until a
  // plain reference arrives.
  EXPECT_FALSE(on_undefined_list("w"));
  // A plain reference to a weak undefined entry makes it undefined and lists it.
  ASSERT_TRUE(add(b_, "w", TOV_SYM_GLOBAL, &tov_und_section));
  EXPECT_EQ(entry("w")->type, TOV_LINK_SYM_UNDEFINED);
  // The owner becomes the file whose plain reference made the entry undefined, not the one with
  // the weak reference.
  EXPECT_EQ(entry("w")->undef_owner, b_);
  EXPECT_TRUE(on_undefined_list("w"));
}

TEST_F(LinkSymbols, DefinitionsAndDuplicates) {
  ASSERT_TRUE(add(a_, "f", TOV_SYM_GLOBAL, text_, 8));
  EXPECT_EQ(entry("f")->type, TOV_LINK_SYM_DEFINED);
  EXPECT_EQ(entry("f")->def_section, text_);
  EXPECT_EQ(entry("f")->def_value, 8u);
  ASSERT_TRUE(add(b_, "f", TOV_SYM_WEAK, text_, 16));  // a weak one after it: nothing
  EXPECT_EQ(entry("f")->def_value, 8u);
  ASSERT_TRUE(add(b_, "f", TOV_SYM_GLOBAL, text_, 24));
  // Only the second strong definition is reported; the weak one before it passed in silence. The
  // first definition keeps its value of 8 in both cases.
  EXPECT_EQ(events, std::vector<std::string>{"duplicate f"});
  EXPECT_EQ(entry("f")->def_value, 8u);

  ASSERT_TRUE(add(a_, "g", TOV_SYM_WEAK, text_, 4));
  EXPECT_EQ(entry("g")->type, TOV_LINK_SYM_WEAK_DEFINED);
  ASSERT_TRUE(add(b_, "g", TOV_SYM_GLOBAL, text_, 12));  // a strong one replaces it
  EXPECT_EQ(entry("g")->type, TOV_LINK_SYM_DEFINED);
  EXPECT_EQ(entry("g")->def_value, 12u);
}

TEST_F(LinkSymbols, Commons) {
  // For a common symbol the value argument is its size, here 4 bytes, which gives an alignment of
  // 2 to the power of 2.
  ASSERT_TRUE(add(a_, "c", TOV_SYM_GLOBAL, &tov_com_section, 4));
  tov_link_hash_entry *c = entry("c");
  EXPECT_EQ(c->type, TOV_LINK_SYM_COMMON);
  EXPECT_EQ(c->common_size, 4u);
  EXPECT_EQ(c->common->align_log2, 2u);
  // The space is reserved in a section named COMMON of the file that brought the symbol.
  EXPECT_EQ(c->common->section, tov_lookup_section(a_, "COMMON"));
  EXPECT_TRUE(c->common->section->flags & TOV_SF_OCCUPIES_MEMORY);
  // A common is still open to a real definition, so it is on the undefined list as well.
  EXPECT_TRUE(on_undefined_list("c"));
  ASSERT_TRUE(add(b_, "c", TOV_SYM_GLOBAL, &tov_com_section, 24));
  EXPECT_EQ(c->common_size, 24u);
  EXPECT_EQ(c->common->align_log2, 4u);  // capped
  // The larger common takes over the entry along with its section, which is now that of b.o.
  EXPECT_EQ(c->common->section, tov_lookup_section(b_, "COMMON"));
  ASSERT_TRUE(add(a_, "c", TOV_SYM_GLOBAL, &tov_com_section, 8));  // smaller: kept
  EXPECT_EQ(c->common_size, 24u);
  // A definition meeting the common reports kind 3 and size 0, then defines it.
  ASSERT_TRUE(add(a_, "c", TOV_SYM_GLOBAL, text_, 0));
  EXPECT_EQ(c->type, TOV_LINK_SYM_DEFINED);
  // The first common met an empty entry and reported nothing. The next two are reported with their
  // own sizes, 24 and 8, even though the smaller one changes nothing.
  EXPECT_EQ(events, (std::vector<std::string>{"common c 5 24", "common c 5 8", "common c 3 0"}));
}

TEST_F(LinkSymbols, AliasesAndLoops) {
  ASSERT_TRUE(add(a_, "A", TOV_SYM_INDIRECT, &tov_ind_section, 0, "B"));
  EXPECT_EQ(entry("A")->type, TOV_LINK_SYM_ALIAS);
  // The alias creates the entry of its target, undefined until something defines it.
  EXPECT_EQ(entry("B")->type, TOV_LINK_SYM_UNDEFINED);
  EXPECT_EQ(entry("A", true), entry("B"));
  // B already is the target of A, so this would make the two point at each other; it is refused
  // with an error and one report.
  EXPECT_FALSE(add(b_, "B", TOV_SYM_INDIRECT, &tov_ind_section, 0, "A"));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "b.o: indirect symbol `B' to `A' is a loop");

  // An alias to a defined name leads to the definition; defining the alias is a duplicate.
  ASSERT_TRUE(add(a_, "D", TOV_SYM_GLOBAL, text_, 4));
  ASSERT_TRUE(add(a_, "E", TOV_SYM_INDIRECT, &tov_ind_section, 0, "D"));
  EXPECT_EQ(entry("E", true), entry("D"));
  ASSERT_TRUE(add(b_, "E", TOV_SYM_GLOBAL, text_, 8));
  // The duplicate is reported under the alias's name E, not under D, to which it leads.
  EXPECT_EQ(events, std::vector<std::string>{"duplicate E"});
}

TEST_F(LinkSymbols, LongerAliasLoopsEnd) {
  ASSERT_TRUE(add(a_, "A", TOV_SYM_INDIRECT, &tov_ind_section, 0, "B"));
  ASSERT_TRUE(add(a_, "B", TOV_SYM_INDIRECT, &tov_ind_section, 0, "C"));
  // C to A closes a loop of three that the direct check does not see.
  EXPECT_FALSE(add(a_, "C", TOV_SYM_INDIRECT, &tov_ind_section, 0, "A"));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  // A later reference that has to follow the chain from A fails as well, instead of going round
  // the loop for ever.
  EXPECT_FALSE(add(b_, "A", TOV_SYM_GLOBAL, &tov_und_section));
}

TEST_F(LinkSymbols, WarningsWaitForAReference) {
  ASSERT_TRUE(add(a_, "old", TOV_SYM_WARNING, text_, 0, "old is obsolete"));
  // The lookup does not follow, so it returns the wrapper that holds the text; the symbol proper
  // is behind its `target`.
  tov_link_hash_entry *w = entry("old");
  EXPECT_EQ(w->type, TOV_LINK_SYM_WARNING_WRAPPER);
  EXPECT_STREQ(w->warning_text, "old is obsolete");
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(add(b_, "old", TOV_SYM_GLOBAL, &tov_und_section));
  ASSERT_TRUE(add(b_, "old", TOV_SYM_GLOBAL, &tov_und_section));
  // Two references give one warning: the text is cleared when it is issued, as the next check
  // shows.
  EXPECT_EQ(events, std::vector<std::string>{"warning old: old is obsolete"});
  EXPECT_EQ(w->warning_text, nullptr);
  EXPECT_EQ(w->target->type, TOV_LINK_SYM_UNDEFINED);

  // A warning for a name already referenced is issued at once.
  events.clear();
  ASSERT_TRUE(add(b_, "used", TOV_SYM_GLOBAL, &tov_und_section));
  ASSERT_TRUE(add(a_, "used", TOV_SYM_WARNING, text_, 0, "do not"));
  EXPECT_EQ(events, std::vector<std::string>{"warning used: do not"});
}

TEST_F(LinkSymbols, SetElements) {
  ASSERT_TRUE(add(a_, "__CTOR_LIST__", TOV_SYM_CONSTRUCTOR, text_, 0));
  // A constructor symbol goes to the add_set_element callback; the number is the relocation code
  // passed to it.
  EXPECT_EQ(events, std::vector<std::string>{"set __CTOR_LIST__ 610"});
}

TEST_F(LinkSymbols, WrappedNames) {
  ASSERT_TRUE(
      tov_hash_table_init(&wrap_names_, tov_hash_default_entry_ctor, sizeof(tov_hash_entry)));
  names_ready_ = true;
  // The name is created in the table, which is what marks malloc as wrapped.
  ASSERT_NE(tov_hash_lookup(&wrap_names_, "malloc", true, true), nullptr);
  info_.wrap_names = &wrap_names_;
  ASSERT_TRUE(add(a_, "malloc", TOV_SYM_GLOBAL, &tov_und_section));
  // With malloc wrapped, a reference to it lands on __wrap_malloc and leaves no entry for malloc
  // itself.
  ASSERT_NE(entry("__wrap_malloc"), nullptr);
  EXPECT_EQ(entry("__wrap_malloc")->type, TOV_LINK_SYM_UNDEFINED);
  EXPECT_TRUE(entry("__wrap_malloc")->link_flags & TOV_LINK_WRAP_ENTRY);
  EXPECT_EQ(entry("malloc"), nullptr);
  ASSERT_TRUE(add(a_, "__real_malloc", TOV_SYM_GLOBAL, &tov_und_section));
  // A reference to __real_malloc is what enters the plain name, so the wrapper can reach the
  // original.
  ASSERT_NE(entry("malloc"), nullptr);
  EXPECT_TRUE(entry("malloc")->link_flags & TOV_LINK_REAL_REF);
  ASSERT_TRUE(add(b_, "malloc", TOV_SYM_GLOBAL, text_, 0));  // definitions keep their name
  EXPECT_EQ(entry("malloc")->type, TOV_LINK_SYM_DEFINED);
  // Unwrapping leads from the wrapper's entry back to the plain one and leaves an entry that is
  // not a wrapper as it is.
  EXPECT_EQ(tov_link_unwrap_hash_entry(&info_, a_, entry("__wrap_malloc")), entry("malloc"));
  EXPECT_EQ(tov_link_unwrap_hash_entry(&info_, a_, entry("malloc")), entry("malloc"));
}

// ---------------------------------------------------------------------------------------
// Archive passes

std::vector<std::string> accepted;
// The refusal makes the whole archive pass return false, which the test expects once a member is
// really asked for.
bool accept(tov_link_info *, tov *member, const char *symbol, tov **) {
  accepted.push_back(std::string(symbol) + " from " + member->filename);
  return false;  // ELF members cannot enter a generic link: stop here
}

// Returns null both when the file does not open and when it is not recognised as an archive; in
// the second case it is closed here. Otherwise the caller closes it.
tov *open_archive(const char *name) {
  std::string path = std::string(TOV_SOURCE_DIR) + "/tests/tov/fixtures/link/" + name;
  tov *file = tov_open_for_reading(path.c_str(), nullptr);
  if (file && !tov_recognize_format(file, TOV_FORMAT_ARCHIVE)) {
    tov_close(file);
    return nullptr;
  }
  return file;
}

// A member_needed routine standing in for a linker: a member is needed for the name
// asked, defines it, and its reference to "other" (fn.o's) becomes a new undefined entry.
std::vector<std::string> pulled;
bool define_asked(tov *member, tov_link_info *info, tov_link_hash_entry *, const char *name,
                  bool *needed) {
  *needed = true;
  pulled.push_back(std::string(name) + " from " + member->filename);
  tov_link_hash_entry *h = nullptr;
  // An absolute symbol needs no section of the member, so the definition can be entered without
  // loading anything from it.
  if (!_tov_generic_link_add_one_symbol(info, member, name, TOV_SYM_GLOBAL, &tov_abs_section, 0,
                                        nullptr, true, false, &h))
    return false;
  h = nullptr;
  if (std::string(name) == "fn")
    return _tov_generic_link_add_one_symbol(info, member, "other", TOV_SYM_GLOBAL, &tov_und_section,
                                            0, nullptr, true, false, &h);
  return true;
}

TEST_F(LinkSymbols, ArchiveCommonsStayOutOfTheLink) {
  tov *archive = open_archive("members.a");
  ASSERT_NE(archive, nullptr);
  // The shared table is const and has no accept_archive_member, so this test fills it in on a
  // copy.
  tov_link_callbacks callbacks = kCallbacks;
  callbacks.accept_archive_member = accept;
  info_.callbacks = &callbacks;
  accepted.clear();
  ASSERT_TRUE(add(a_, "buf", TOV_SYM_GLOBAL, &tov_und_section));
  // A member that has `buf` only as a common does not join the link: the undefined entry turns
  // into a common of the member's size.
  EXPECT_TRUE(tov_link_archive_pass(archive, &info_, _tov_generic_archive_member_needed));
  tov_link_hash_entry *h = entry("buf");
  EXPECT_EQ(h->type, TOV_LINK_SYM_COMMON);
  EXPECT_EQ(h->common_size, 64u);
  // 64 bytes would give 6, but the alignment derived from a size stops at 4, which is 16 bytes.
  EXPECT_EQ(h->common->align_log2, 4u);
  // The space belongs to a.o, which made the reference, because the member itself stays out.
  EXPECT_EQ(h->common->section, tov_lookup_section(a_, "COMMON"));
  EXPECT_TRUE(accepted.empty());

  // A defined symbol of a member is what pulls the member in.
  ASSERT_TRUE(add(a_, "fn", TOV_SYM_GLOBAL, &tov_und_section));
  // False comes from accept(), not from a failed search: the one recorded call shows that the
  // member was found through fn.
  EXPECT_FALSE(tov_link_archive_pass(archive, &info_, _tov_generic_archive_member_needed));
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].substr(0, 8), "fn from ");
  EXPECT_TRUE(tov_close(archive));
}

TEST_F(LinkSymbols, ArchivePassesRepeatForNewReferences) {
  tov *archive = open_archive("members.a");
  ASSERT_NE(archive, nullptr);
  pulled.clear();
  ASSERT_TRUE(add(a_, "fn", TOV_SYM_GLOBAL, &tov_und_section));
  EXPECT_TRUE(tov_link_archive_pass(archive, &info_, define_asked));
  // Only fn was undefined at the start. Pulling it in adds the reference to `other`, and the same
  // call goes on until that is resolved too.
  ASSERT_EQ(pulled.size(), 2u);
  EXPECT_EQ(pulled[0].substr(0, 2), "fn");
  EXPECT_EQ(pulled[1].substr(0, 5), "other");
  EXPECT_EQ(entry("other")->type, TOV_LINK_SYM_DEFINED);
  EXPECT_TRUE(tov_close(archive));
}

TEST_F(LinkSymbols, ArchivesWithoutMap) {
  tov *empty = open_archive("empty.a");
  ASSERT_NE(empty, nullptr);
  // An archive without members needs no symbol map, so the pass succeeds with nothing to do.
  EXPECT_TRUE(tov_link_archive_pass(empty, &info_, define_asked));
  EXPECT_TRUE(tov_close(empty));
  tov *nomap = open_archive("nomap.a");
  if (!nomap) GTEST_SKIP() << "an archive without map is not recognised on its own";
  // With members but no map there is no way to look up names, and the pass reports that as an
  // error of its own.
  EXPECT_FALSE(tov_link_archive_pass(nomap, &info_, define_asked));
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_ARCHIVE_INDEX);
  EXPECT_TRUE(tov_close(nomap));
}

TEST(LinkActionTable, RowsAsTheLinkerDefinesThem) {
  // Spot checks of the 64 entries, row by row.
  EXPECT_EQ(tov_link_action_table[0][0], TOV_LINK_ACT_UNDEF);
  EXPECT_EQ(tov_link_action_table[1][2], TOV_LINK_ACT_NONE);
  // The second index is the state the entry is in, and 5 is a common, the number also seen in the
  // conflict events. Row 2 brings a definition to it and row 4 another common, as in the Commons
  // test.
  EXPECT_EQ(tov_link_action_table[2][5], TOV_LINK_ACT_COMMON_TO_DEFINE);
  EXPECT_EQ(tov_link_action_table[3][7], TOV_LINK_ACT_FOLLOW);
  EXPECT_EQ(tov_link_action_table[4][5], TOV_LINK_ACT_BIGGER_COMMON);
  EXPECT_EQ(tov_link_action_table[5][5], TOV_LINK_ACT_COMMON_TO_INDIRECT);
  EXPECT_EQ(tov_link_action_table[6][0], TOV_LINK_ACT_MAKE_WARNING);
  EXPECT_EQ(tov_link_action_table[7][6], TOV_LINK_ACT_FOLLOW);
  int fails = 0;
  for (const auto &row : tov_link_action_table)
    for (tov_link_action a : row) fails += a == TOV_LINK_ACT_FAIL;
  // The loop covers the whole table, so no pair of kind and state is left with the failing action.
  EXPECT_EQ(fails, 0);
}

}  // namespace
