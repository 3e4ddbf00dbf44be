// Symbol versions of a link's output: ".gnu.version_d" for scripted version trees (with
// and without the default definition, anonymous first nodes, weak and dependent
// versions), nodes an executable makes for versioned symbols, the script checks, and
// ".gnu.version_r" from shared definitions; all read back after ".dynstr" is finished.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/tov/link/elf/dynamic-output.h"

namespace {

// Runs small links through the version steps that come before the dynamic sections are sized, then
// decodes the resulting bytes and compares them with expected tables. A Script builds the linked
// version tree that a test hangs on the link's info, and a VersionLink owns the client and the
// output and enters symbols by hand. Script and link options are set first, then define_versions()
// numbers the definitions, and finish() adds the references and fixes the string offsets. The
// read-back helpers depend on that order, since they resolve names through the finished strings.
// The last test uses a bare client instead and checks the cached name index of a loaded library.
const tov_target *dbl() { return test_double_little_target(); }
std::string fixture(const char *name) { return std::string(ELFLINK_FIXTURES) + "/" + name; }

// Values of the flags field of a version definition in the ELF format: the entry for the file
// itself, and a weak version.
constexpr uint16_t kBase = 1, kWeak = 2;

// A version script as the linker client would parse it: every pattern comes from the
// script unless said otherwise; a pattern without wildcards is literal.
struct ScriptNode {
  const char *name;
  // Zero goes with an anonymous node, whose name is the empty string; named nodes count from 1 in
  // script order.
  uint32_t version;
  std::vector<const char *> globals, locals;
  std::vector<int> depends;  // indexes of earlier nodes
};
// Owns the nodes, patterns and dependencies of one script and links them with raw pointers, so it
// has to stay alive while the link reads the tree or a test compares a symbol's version with a
// node.
class Script {
 public:
  explicit Script(const std::vector<ScriptNode> &described,
                  uint32_t pattern_flags = TOV_VERSION_FROM_SCRIPT) {
    for (const ScriptNode &s : described) {
      // The new element is value-initialized, so its list pointers start out null and end the
      // lists unless something is appended below.
      tov_version_tree &t = nodes_.emplace_back();
      t.name = s.name;
      t.version = s.version;
      t.name_index = ~uint32_t{0};
      t.match = tov_version_match_wildcard;
      t.globals = patterns(s.globals, pattern_flags);
      t.locals = patterns(s.locals, pattern_flags);
      // Appending through a tail pointer keeps the described order: {0, 1} on node C gives A and
      // then B, the order in which the names are expected after C in its record.
      tov_version_dependency **tail = &t.dependencies;
      for (int d : s.depends) {
        tov_version_dependency &dep = dependencies_.emplace_back();
        // The index is not checked, so it has to name a node that has already been built; a later
        // one does not exist in the deque yet.
        dep.version = &nodes_[static_cast<size_t>(d)];
        *tail = &dep;
        tail = &dep.next;
      }
    }
    // Writing the bound as i + 1 < size keeps an empty script out of the loop, where size - 1
    // would wrap around to a huge number. The last node keeps its null next.
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].next = &nodes_[i + 1];
  }
  // An empty description gives null, which the link takes as having no version script.
  tov_version_tree *first() { return nodes_.empty() ? nullptr : &nodes_[0]; }
  tov_version_tree *node(size_t i) { return &nodes_[i]; }

 private:
  // Chains the texts in their given order and returns the head, or null for an empty list.
  tov_version_pattern *patterns(const std::vector<const char *> &texts, uint32_t flags) {
    tov_version_pattern *head = nullptr, **tail = &head;
    for (const char *p : texts) {
      tov_version_pattern &v = patterns_.emplace_back();
      v.pattern = p;
      // With the default flags "a" becomes a literal pattern from the script, while "*" carries
      // the script flag alone. With flags of 0, "missing" is left with the literal flag alone,
      // which is how a test imitates a version named by an input.
      v.flags = flags | (strpbrk(p, "*?[") ? 0 : TOV_VERSION_LITERAL);
      *tail = &v;
      tail = &v.next;
    }
    return head;
  }
  // Deques, because appending to one does not move the elements already there; in a vector, growth
  // would leave the stored pointers dangling.
  std::deque<tov_version_tree> nodes_;
  std::deque<tov_version_pattern> patterns_;
  std::deque<tov_version_dependency> dependencies_;
};

// A dynamic link with def.o, run through the version steps and the sizing of ".dynstr".
struct VersionLink {
  ElfLinkClient client;
  // Declared after the client because it is built from it, and so destroyed before it.
  ElfOutput out;
  // Stays null when the constructor stops early, which is what ready() detects.
  asection *text = nullptr;

  // Byte order handed to the record readers, taken from the target's data order.
  bool big;

  // A constructor cannot use the fatal gtest assertions, so a failed step simply returns and
  // leaves the object not ready. Tests have to assert ready() before they go on. Kind 3 is used
  // here for shared libraries and 0 for executables.
  VersionLink(unsigned kind, const char *name, std::vector<std::string> inputs = {fixture("def.o")},
              const tov_target *target = dbl())
      : client(target, kind),
        out(client, name, target),
        big(target->data_endianness == TOV_ORDER_BIG_ENDIAN) {
    if (!out.file()) return;
    for (const std::string &i : inputs)
      if (!client.add(i)) return;
    if (!_tov_elf_create_dynamic_tables(client.input(0), &client.info())) return;
    text = tov_lookup_section(client.input(0), ".text");
    // Stands in for the layout of a real link: the input's code section needs a destination in the
    // output before symbols defined in it can be treated as part of that output.
    asection *text_out = tov_add_section_with_flags(
        out.file(), ".text", TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_CODE);
    if (text && text_out) text->destination_section = text_out;
  }
  // The body runs while client and output still exist, so assertion messages the library reported
  // at any time during the test fail it here.
  ~VersionLink() { EXPECT_EQ(assertion_messages(client), std::vector<std::string>{}); }
  bool ready() const { return text && text->destination_section; }
  // Enters a symbol as if a regular object defined it in ".text" and makes it dynamic. The name is
  // entered whole, with its version suffix, so "f@VER" and "f" are different entries.
  elf_link_hash_entry *define(const char *name) {
    // The lookup creates a missing entry and copies the name, but does not follow an alias, so the
    // fields set below belong to the entry of exactly this name.
    auto *h = elf_entry(tov_link_hash_lookup(client.info().link_table, name, true, true, false));
    h->root.type = TOV_LINK_SYM_DEFINED;
    h->root.def_section = text;
    h->set_def_in_object();
    const char *at = strchr(name, '@');
    // The number of at signs decides: "a" has no version, "missing@@V1" names the default version
    // and "f@VER" a hidden one.
    h->set_version_state(!at            ? ELF_VERSION_NONE
                         : at[1] == '@' ? ELF_VERSION_DEFAULT
                                        : ELF_VERSION_HIDDEN);
    EXPECT_TRUE(tov_elf_add_dynamic_symbol(&client.info(), h));
    return h;
  }
  // What the sizing of the dynamic sections does around the version steps.
  bool define_versions(const char *soname) {
    // The name goes into the string table and becomes a DT_SONAME entry before the versions are
    // defined, so it is the first dynamic entry the test adds. With a null soname the base
    // definition is expected to carry the output's file name, such as "vers.so".
    tov_link_info &info = client.info();
    if (soname) {
      uint64_t i = _tov_elf_strtab_add_string(client.table()->dynamic_strings, soname, true);
      if (!_tov_elf_append_dynamic_tag(&info, DT_SONAME, i)) return false;
    }
    return _tov_elf_define_versions(out.file(), &info, soname);
  }
  // References come first because they add library and version names to the dynamic strings; the
  // sizing that follows fixes the offsets, and no string may be added after it.
  bool finish() {
    return _tov_elf_reference_versions(out.file(), &client.info()) &&
           tov_elf_size_dynsym_hash_dynstr(out.file(), &client.info());
  }
  // The references are skipped when defining the versions fails.
  bool run(const char *soname) { return define_versions(soname) && finish(); }

  asection *section(const char *name) { return dynamic_section_named(client, name); }
  std::vector<unsigned char> dynstr() { return dynstr_image(client.table()->dynamic_strings); }
  // Valid after finish(). The walker is told how many records to expect by the count kept on the
  // output, so a section that disagrees with that count fails the walk.
  std::vector<readback::VersionDefinition> definitions() {
    std::vector<readback::VersionDefinition> defs;
    std::vector<unsigned char> strings = dynstr();
    EXPECT_TRUE(readback::walk_version_definitions(section_bytes(section(".gnu.version_d")),
                                                   out.data()->verdef_count, strings, big, &defs));
    return defs;
  }
  // Counterpart of definitions() for the needed versions: one element per library, holding the
  // versions wanted from it.
  std::vector<readback::VersionNeed> needs() {
    std::vector<readback::VersionNeed> needs;
    std::vector<unsigned char> strings = dynstr();
    EXPECT_TRUE(readback::walk_version_needs(section_bytes(section(".gnu.version_r")),
                                             out.data()->verref_count, strings, big, &needs));
    return needs;
  }
};

// One expected definition record. The first name is the version itself and the rest are its
// dependencies, so count equals the number of names: V2 depending on V1 has count 2.
struct Def {
  uint16_t flags, index, count;
  std::vector<std::string> names;
};

// A fatal assertion in here leaves this helper but not the calling test. The size is compared
// first so that the loop cannot index past the shorter list.
void expect_definitions(const std::vector<readback::VersionDefinition> &got,
                        const std::vector<Def> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // Revision of the record format, which is 1 in ELF, not the number of the version.
    EXPECT_EQ(got[i].version, 1);
    EXPECT_EQ(got[i].flags, want[i].flags);
    EXPECT_EQ(got[i].index, want[i].index);
    EXPECT_EQ(got[i].count, want[i].count);
    EXPECT_EQ(got[i].names, want[i].names);
    ASSERT_FALSE(got[i].names.empty());
    // The record stores the ELF hash of its own name, not of a dependency, so the name list has to
    // be non-empty before this line.
    EXPECT_EQ(got[i].hash, readback::elf_hash(got[i].names[0]));
  }
}

// Index 1 belongs to the base entry, the default definition takes 2 when requested, and the
// script's versions follow in order. V1 and V2 are therefore 2 and 3 without the default and 3 and
// 4 with it.
TEST(ElfVersionDefinitions, LayoutsOfScriptedTrees) {
  struct Case {
    const char *what;
    unsigned kind;
    bool default_version;
    const char *soname;
    std::vector<ScriptNode> script;
    std::vector<Def> defs;  // empty: no ".gnu.version_d"
  };
  const Case cases[] = {
      {"two versions, the second depending on the first",
       3,
       false,
       "libt.so.1",
       {{"V1", 1, {"a"}, {"*"}, {}}, {"V2", 2, {"b"}, {}, {0}}},
       {{kBase, 1, 1, {"libt.so.1"}}, {0, 2, 1, {"V1"}}, {0, 3, 2, {"V2", "V1"}}}},
      {"the same with the default definition",
       3,
       true,
       "libt.so.1",
       {{"V1", 1, {"a"}, {"*"}, {}}, {"V2", 2, {"b"}, {}, {0}}},
       {{kBase, 1, 1, {"libt.so.1"}},
        {0, 2, 1, {"libt.so.1"}},
        {0, 3, 1, {"V1"}},
        {0, 4, 2, {"V2", "V1"}}}},
      {"an anonymous first node defines nothing",
       3,
       false,
       "libt.so.1",
       {{"", 0, {"a"}, {"*"}, {}}},
       {}},
      {"an anonymous first node with the default definition",
       3,
       true,
       "libt.so.1",
       {{"", 0, {"a"}, {"*"}, {}}},
       {{kBase, 1, 1, {"libt.so.1"}}, {0, 2, 1, {"libt.so.1"}}}},
      {"a version without patterns that nothing uses is weak",
       3,
       false,
       nullptr,
       {{"V1", 1, {"a"}, {}, {}}, {"VW", 2, {}, {}, {}}},
       {{kBase, 1, 1, {"vers.so"}}, {0, 2, 1, {"V1"}}, {kWeak, 3, 1, {"VW"}}}},
      {"three dependencies",
       3,
       false,
       "libd.so",
       {{"A", 1, {"a"}, {}, {}}, {"B", 2, {"b"}, {}, {}}, {"C", 3, {}, {"*"}, {0, 1}}},
       {{kBase, 1, 1, {"libd.so"}},
        {0, 2, 1, {"A"}},
        {0, 3, 1, {"B"}},
        {0, 4, 3, {"C", "A", "B"}}}},
      {"a second anonymous node leaves the base entry alone",
       3,
       false,
       "libt.so.1",
       {{"", 0, {"a"}, {}, {}}, {"", 0, {"b"}, {}, {}}},
       {{kBase, 1, 1, {"libt.so.1"}}}},
      {"no script, only the default definition",
       3,
       true,
       nullptr,
       {},
       {{kBase, 1, 1, {"vers.so"}}, {0, 2, 1, {"vers.so"}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh link for each row, because the definitions, symbols and strings of one run would
    // otherwise carry over into the next.
    VersionLink link(c.kind, "vers.so");
    ASSERT_TRUE(link.ready());
    Script script(c.script);
    // Both settings have to be in place before run(), which is where the definitions are laid out
    // from them.
    link.client.info().version_script = script.first();
    link.client.info().create_default_version = c.default_version;
    elf_link_hash_entry *a = link.define("a");
    elf_link_hash_entry *b = link.define("b");
    ASSERT_TRUE(link.run(c.soname))
        << (link.client.messages().empty() ? "" : link.client.messages()[0]);
    asection *verdef = link.section(".gnu.version_d");
    // The section exists even when nothing is defined; it is then marked as dropped from the
    // output, not missing.
    ASSERT_NE(verdef, nullptr);
    if (c.defs.empty()) {
      EXPECT_TRUE(verdef->flags & TOV_SF_REMOVED_FROM_OUTPUT);
      EXPECT_EQ(link.out.data()->verdef_count, 0u);
      continue;
    }
    EXPECT_FALSE(verdef->flags & TOV_SF_REMOVED_FROM_OUTPUT);
    EXPECT_EQ(link.out.data()->verdef_count, c.defs.size());
    expect_definitions(link.definitions(), c.defs);
    // The base entry's own offsets: its record follows the default definition when there
    // is one, which shares it.
    readback::Bytes raw = section_bytes(verdef);
    // Bytes 12 and 16 hold the offset to the names and the offset to the next record. A record
    // takes 20 bytes and a name entry 8. With a default definition the layout is base, default,
    // shared name, so the names are at 40 and the next record at 20. Without it the name follows
    // at 20 and the next record at 28, or 0 when the base is the last.
    EXPECT_EQ(readback::get32(raw, 12, false), c.default_version ? 40u : 20u);
    EXPECT_EQ(readback::get32(raw, 16, false), c.default_version   ? 20u
                                               : c.defs.size() > 1 ? 28u
                                                                   : 0u);
    // Every version is a defined, exported symbol of its own name, found through
    // ".gnu.hash".
    std::vector<unsigned char> strings = link.dynstr(), symbols = dynsym_image(link.client);
    readback::DynamicSymbols ds{symbols, strings, false};
    for (const Def &d : c.defs) {
      // The base entry stands for the file, not for a version, and no symbol is expected for it.
      if (d.flags & kBase) continue;
      elf_link_hash_entry *v = link.client.entry(d.names[0].c_str());
      ASSERT_NE(v, nullptr) << d.names[0];
      EXPECT_EQ(v->root.type, TOV_LINK_SYM_DEFINED);
      // A version has no address in a section of the output, so its symbol is absolute.
      EXPECT_EQ(v->root.def_section, &tov_abs_section);
      EXPECT_NE(v->dynsym_index, -1);
      EXPECT_EQ(v->elf_type(), STT_OBJECT);
      EXPECT_EQ(readback::gnu_lookup(section_bytes(link.section(".gnu.hash")), ds, d.names[0]),
                v->dynsym_index);
    }
    // Skips the rows without a script and those with an anonymous first node, where the symbols
    // are not tied to a named version. The inner test likewise skips a second node without
    // patterns, which cannot match b.
    if (!c.script.empty() && c.script[0].version != 0) {
      EXPECT_EQ(a->version_info, script.node(0));
      if (c.script.size() > 1 && !c.script[1].globals.empty())
        EXPECT_EQ(b->version_info, script.node(1));
    }
  }
}

// A big-endian output: the version records, the hash tables and ".dynamic" are written in
// its byte order.
TEST(ElfVersionDefinitions, BigEndianOutput) {
  // Nothing but bedef2 is entered by hand here; bedef has to come from the fixture's own symbols,
  // because entry() does not create a missing name.
  VersionLink link(3, "big.so", {std::string(DYNSYM_FIXTURES) + "/defbe.o"},
                   test_double_big_target());
  ASSERT_TRUE(link.ready());
  ASSERT_TRUE(link.big);
  Script script({{"V1", 1, {"bedef"}, {"*"}, {}}, {"V2", 2, {"bedef2"}, {}, {0}}});
  link.client.info().version_script = script.first();
  elf_link_hash_entry *f = link.define("bedef2");
  ASSERT_TRUE(link.run("libbig.so"));
  expect_definitions(link.definitions(),
                     {{kBase, 1, 1, {"libbig.so"}}, {0, 2, 1, {"V1"}}, {0, 3, 2, {"V2", "V1"}}});
  std::vector<unsigned char> strings = link.dynstr(), symbols = dynsym_image(link.client, true);
  readback::DynamicSymbols ds{symbols, strings, true};
  std::vector<unsigned char> sysv = filled_sysv_hash(link.client, link.section(".hash"), true);
  for (const char *name : {"bedef", "bedef2", "V1", "V2"}) {
    elf_link_hash_entry *h = link.client.entry(name);
    ASSERT_NE(h, nullptr) << name;
    // Both hash tables must lead from the name to the same dynamic symbol index; a table written
    // in the wrong byte order would miss it.
    EXPECT_EQ(readback::gnu_lookup(section_bytes(link.section(".gnu.hash")), ds, name),
              h->dynsym_index)
        << name;
    EXPECT_EQ(readback::sysv_lookup(sysv, ds, name), h->dynsym_index) << name;
  }
  EXPECT_EQ(f->version_info, script.node(1));
  Elf_Internal_Dyn soname;
  // Entry 0 is the one define_versions() appended before the version work, so its value has to
  // resolve to the soname once the strings are final.
  ASSERT_TRUE(elflink_dynamic_entry(&link.client.info(), 0, &soname));
  EXPECT_EQ(soname.d_tag, DT_SONAME);
  EXPECT_STREQ(readback::string_at(strings, soname.d_val), "libbig.so");
}

// An executable defines the version that an exported symbol names when the script does
// not: the node gets the next number and ".gnu.version_d" an entry for it.
TEST(ElfVersionDefinitions, ExecutableMakesTheNodeOfAVersionedSymbol) {
  for (bool with_script : {false, true}) {
    SCOPED_TRACE(with_script);
    VersionLink link(0, "prog");
    ASSERT_TRUE(link.ready());
    // Built in both rounds but attached in one, so the two rounds differ in nothing but the link's
    // script pointer.
    Script script({{"V1", 1, {"a"}, {}, {}}});
    if (with_script) link.client.info().version_script = script.first();
    link.define("a");
    // Exported by request: an executable hides other symbols of a non-default version.
    elf_link_hash_entry *f = link.define("f@VER");
    f->set_made_dynamic();
    ASSERT_TRUE(link.run(nullptr));
    ASSERT_NE(f->version_info, nullptr);
    // The pointer is untyped. For a symbol defined by a regular object it leads to a script node,
    // which makes this cast right; for a definition from a shared library it would be another
    // type.
    const auto *node = static_cast<const tov_version_tree *>(f->version_info);
    EXPECT_STREQ(node->name, "VER");
    EXPECT_TRUE(node->used);
    // The node's number and its record index differ by one because the base entry takes index 1:
    // VER is node 1 and record 2 alone, and node 2 and record 3 after V1.
    EXPECT_EQ(node->version, with_script ? 2u : 1u);
    std::vector<Def> want = {{kBase, 1, 1, {"prog"}}};
    if (with_script) want.push_back({0, 2, 1, {"V1"}});
    want.push_back({0, static_cast<uint16_t>(with_script ? 3 : 2), 1, {"VER"}});
    expect_definitions(link.definitions(), want);
  }
}

// Unlike an executable, a shared output does not make up a missing node: the definition step fails
// with a bad-value error and names the symbol.
TEST(ElfVersionDefinitions, SharedOutputNeedsTheNodeOfAVersionedSymbol) {
  VersionLink link(3, "vers.so");
  ASSERT_TRUE(link.ready());
  Script script({{"V1", 1, {"a"}, {}, {}}});
  link.client.info().version_script = script.first();
  link.define("f@VER");
  // Clears an earlier error, so the code checked below can only come from the failing call.
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(link.define_versions(nullptr));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  // The message starts with a file name that the test does not fix, so the end alone is compared,
  // and something has to stand before it.
  const std::string suffix = ": version node not found for symbol f@VER";
  bool reported = false;
  for (const std::string &m : link.client.messages())
    reported |=
        m.size() > suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0;
  EXPECT_TRUE(reported);
}

// A literal name that does not come from the script (a version the inputs name) must be
// defined with its version, unless the link allows undefined versions.
TEST(ElfVersionDefinitions, NamesOfUndefinedVersions) {
  struct Case {
    const char *what;
    bool allow;
    bool define_versioned;
    uint32_t flags;
    bool ok;
  };
  const Case cases[] = {
      {"undefined", false, false, 0, false},
      {"allowed", true, false, 0, true},
      {"defined with the version", false, true, 0, true},
      {"named by the script", false, false, TOV_VERSION_FROM_SCRIPT, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    VersionLink link(3, "vers.so");
    ASSERT_TRUE(link.ready());
    // The row's flags replace the default ones, which decides whether the pattern counts as
    // written in the script.
    Script script({{"V1", 1, {"missing"}, {}, {}}}, c.flags);
    link.client.info().version_script = script.first();
    link.client.info().allow_undefined_versions = c.allow;
    if (c.define_versioned) link.define("missing@@V1");
    EXPECT_EQ(link.define_versions(nullptr), c.ok);
    EXPECT_EQ(link.client.has_message("missing: undefined version: V1"), !c.ok);
    // The defined mark follows from a real definition with that version. Allowing undefined
    // versions, or naming the symbol in the script, lets the link pass without setting it.
    EXPECT_EQ((script.first()->globals->flags & TOV_VERSION_DEFINED) != 0, c.define_versioned);
  }
}

// ".gnu.version_r" of an executable linked with usev.o against libv.so: one library with
// the versions of vfun (V2) and vdata (V1), numbered after the definitions.
TEST(ElfVersionReferences, VersionsNeededFromALibrary) {
  struct Case {
    const char *what;
    uint32_t definitions;  // version definitions the output already has
    unsigned library_class;
    bool also_sdata;  // a second symbol of version V1
  };
  const Case cases[] = {
      {"no definitions", 0, 0, false},
      {"after three definitions", 3, 0, false},
      {"two symbols of one version", 0, 0, true},
      {"an as-needed library", 0, ELF_DYN_LIB_AS_NEEDED, false},
      {"a library loaded for DT_NEEDED", 0, ELF_DYN_LIB_LOADED_FOR_NEEDED, false},
      {"a library never needed", 0, ELF_DYN_LIB_NO_NEEDED, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    VersionLink link(0, "prog", {fixture("usev.o"), fixture("libv.so")});
    ASSERT_TRUE(link.ready());
    tov *lib = link.client.input(1);
    // Set after the library has been read, so its symbols are already entered and the class
    // affects the reference step alone.
    if (c.library_class) tov_elf_store_dynamic_library_flags(lib, c.library_class);
    // sdata shares version V1 with vdata. Making it dynamic asks for V1 a second time, which must
    // not produce a second entry.
    if (c.also_sdata) {
      elf_link_hash_entry *s = link.client.entry("sdata", true);
      ASSERT_NE(s, nullptr);
      ASSERT_TRUE(tov_elf_add_dynamic_symbol(&link.client.info(), s));
    }
    // Set by hand because these links skip define_versions(); the numbering of needed versions
    // starts from this count.
    link.out.data()->verdef_count = c.definitions;
    ASSERT_TRUE(link.finish());
    asection *verneed = link.section(".gnu.version_r");
    ASSERT_NE(verneed, nullptr);
    // Libraries in these classes contribute no needed entry, so the section is dropped even though
    // the program uses their symbols.
    if (c.library_class) {
      EXPECT_TRUE(verneed->flags & TOV_SF_REMOVED_FROM_OUTPUT);
      EXPECT_EQ(link.out.data()->verref_count, 0u);
      continue;
    }
    EXPECT_EQ(link.out.data()->verref_count, 1u);
    std::vector<readback::VersionNeed> needs = link.needs();
    ASSERT_EQ(needs.size(), 1u);
    EXPECT_EQ(needs[0].version, 1);
    EXPECT_EQ(needs[0].file, "libv.so");
    // One 16-byte record for the library and 16 bytes for each version under it, so two versions
    // make 48.
    EXPECT_EQ(verneed->size, 16u + 16 * needs[0].versions.size());
    std::map<std::string, uint16_t> others;
    for (const readback::VersionNeedEntry &e : needs[0].versions) {
      EXPECT_EQ(e.hash, readback::elf_hash(e.name)) << e.name;
      EXPECT_EQ(e.flags, 0) << e.name;
      // Inserting fails on a repeated name, which is how a duplicate V1 would show up.
      EXPECT_TRUE(others.emplace(e.name, e.other).second) << e.name;
    }
    ASSERT_EQ(others.size(), 2u);
    ASSERT_TRUE(others.count("V1") && others.count("V2"));
    // Indexes 0 and 1 are reserved in ELF, so no definitions count as one and the first needed
    // version gets 2. After three definitions it gets 4, and the second 5.
    uint16_t first = static_cast<uint16_t>((c.definitions ? c.definitions : 1) + 1);
    // Compared as a set because which of V1 and V2 gets the lower number is left open.
    EXPECT_EQ(std::set<uint16_t>({others["V1"], others["V2"]}),
              std::set<uint16_t>({first, static_cast<uint16_t>(first + 1)}));
  }
}

// The versioned-symbol check reads each loaded library once, however many symbols ask.
TEST(ElfVersionReferences, VersionedSymbolCheckIndexesEachLibraryOnce) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("libv.so")));
  ASSERT_TRUE(client.add(fixture("libneed.so"), ELF_DYN_LIB_LOADED_FOR_NEEDED));
  tov_link_info &info = client.info();
  elf_loaded_dynamic_file *libv = nullptr;
  for (elf_loaded_dynamic_file *l = client.table()->loaded_dynamic_files; l; l = l->next)
    if (l->file == client.input(0)) libv = l;
  ASSERT_NE(libv, nullptr);
  // The name index is built on demand, so it must still be missing before the first check.
  EXPECT_EQ(libv->versioned_names, nullptr);
  struct Case {
    const char *name;
    bool satisfied;
  };
  // vdata, sdata and wdata have the first version (V1); nothing defines missing.
  const Case cases[] = {
      {"vdata", true}, {"sdata", true}, {"wdata", true}, {"missing", false}, {"vdata@V1", true}};
  const elf_versioned_name_index *index = nullptr;
  for (const Case &c : cases) {
    elf_link_hash_entry *h =
        elf_entry(tov_link_hash_lookup(info.link_table, c.name, true, true, false));
    // The check needs an undefined symbol, so the entry is changed for the call and put back
    // afterwards; otherwise a later row would start from a disturbed entry.
    tov_link_hash_entry saved = h->root;
    h->root.type = TOV_LINK_SYM_UNDEFINED;
    h->root.undef_owner = client.input(1);
    EXPECT_EQ(elf_link_check_versioned_symbol(&info, nullptr, h), c.satisfied) << c.name;
    h->root = saved;
    // Remembers the index made by the first check. Later rows must find the same pointer,
    // including the row whose name no library defines, or the library has been read again.
    if (!index) index = libv->versioned_names;
    EXPECT_NE(libv->versioned_names, nullptr);
    EXPECT_EQ(libv->versioned_names, index) << c.name;
  }
}

}  // namespace
