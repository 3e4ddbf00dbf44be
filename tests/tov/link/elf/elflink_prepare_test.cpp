// Sizing the dynamic sections: the order and values of the ".dynamic" entries for the
// string options and flags, the ".preinit_array" refusal, ".gnu.version" exclusion, the
// executable-stack decision with its messages, and the numbering of ".dynsym".

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"

namespace {

// Tag numbers as plain uint64_t values, the type of d_tag in the comparisons below, so a whole
// expected table can be written as one list and compared in a single step.
constexpr uint64_t DT_NEEDED_ = 1, DT_HASH_ = 4, DT_STRTAB_ = 5, DT_SYMTAB_ = 6, DT_STRSZ_ = 10,
                   DT_SYMENT_ = 11, DT_INIT = 12, DT_FINI = 13, DT_SONAME_ = 14, DT_RPATH = 15,
                   DT_SYMBOLIC = 16, DT_BIND_NOW = 24, DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26,
                   DT_INIT_ARRAYSZ = 27, DT_FINI_ARRAYSZ = 28, DT_RUNPATH = 29, DT_FLAGS = 30,
                   DT_GNU_FLAGS_1 = 0x6ffffdf4, DT_GNU_HASH_ = 0x6ffffef5, DT_DEPAUDIT = 0x6ffffefb,
                   DT_AUDIT = 0x6ffffefc, DT_FLAGS_1 = 0x6ffffffb, DT_VERDEF_ = 0x6ffffffc,
                   DT_VERDEFNUM_ = 0x6ffffffd, DT_VERNEED_ = 0x6ffffffe,
                   DT_VERNEEDNUM_ = 0x6fffffff, DT_AUXILIARY = 0x7ffffffd, DT_FILTER = 0x7fffffff;

std::string outsyms(const char *name) { return std::string(OUTSYMS_FIXTURES) + "/" + name; }
std::string elflink(const char *name) { return std::string(ELFLINK_FIXTURES) + "/" + name; }

// Gives every call its own path: the counter is shared by all names, so two calls with "stack"
// might give "stack4" and "stack5". The directory is obtained once, on the first call, and then
// reused.
std::string scratch(const std::string &name) {
  static const std::string dir = testrun::scratch_dir("elflink-prepare");
  static int n = 0;
  return dir + "/" + name + std::to_string(n++);
}

// Reads the ".dynamic" entries back one by one by index, so a position in the returned vector is
// also the entry's position in the section. An empty vector means that no entries were added.
std::vector<Elf_Internal_Dyn> dynamic_entries(ElfLinkClient &c) {
  std::vector<Elf_Internal_Dyn> out;
  for (uint64_t i = 0, n = elflink_dynamic_entry_count(&c.info()); i < n; ++i) {
    Elf_Internal_Dyn d;
    elflink_dynamic_entry(&c.info(), i, &d);
    out.push_back(d);
  }
  return out;
}

// Drops the values so that the order of the entries can be checked separately from what they hold.
std::vector<uint64_t> tags_of(const std::vector<Elf_Internal_Dyn> &entries) {
  std::vector<uint64_t> tags;
  for (const Elf_Internal_Dyn &d : entries) tags.push_back(d.d_tag);
  return tags;
}

// Here `index` is a position in the string table's entry array, not a byte offset into ".dynstr".
// It is not range-checked, so pass only the d_val of an entry that names a string.
std::string dynstr(ElfLinkClient &c, uint64_t index) {
  return c.table()->dynamic_strings->entries[index]->head.string;
}

// A link of dyn.o against libv.so: an output with ".init_array" and ".fini_array" input,
// the versions the version steps would have counted.
struct DynamicLink {
  // Once start() has been given versions, the client's link info points at node_, a member of this
  // same object. The object therefore has to stay at its address and outlive the calls under test.
  ElfLinkClient client;
  // `kind` is the output kind as the tests use it: 0 makes an executable, 2 a relocatable output
  // and 3 a shared object.
  explicit DynamicLink(unsigned kind)
      : client(test_double_little_target(), kind, scratch("dynamic").c_str()) {}
  // `verdefs` 2 gives the output a version of its own beside its base definition (one
  // node "V1" holding every global), `verrefs` 1 adds an object that refers to versioned
  // definitions of libv.so.
  bool start(uint32_t verdefs, uint32_t verrefs) {
    if (!client.add(outsyms("dyn.o"))) return false;
    // As with `verdefs`, only zero or non-zero matters here: the numbers in the calls describe the
    // expected counts, and 1 or 2 would set up the same link.
    if (verrefs && !client.add(elflink("usev.o"))) return false;
    if (!client.add(elflink("libv.so"))) return false;
    if (verdefs) {
      all_globals_.pattern = "*";
      all_globals_.flags = TOV_VERSION_FROM_SCRIPT;
      node_.name = "V1";
      node_.version = 1;
      // The node's single global pattern is "*", so it covers every global name without listing
      // the symbols of dyn.o.
      node_.globals = &all_globals_;
      node_.name_index = ~uint32_t{0};
      node_.match = tov_version_match_wildcard;
      client.info().version_script = &node_;
    }
    // The output sections are made by hand, because start() does not map input sections to output
    // ones. link_input_seen marks them as having received input, which is what the array entries
    // in the first test depend on.
    for (const char *name : {".init_array", ".fini_array"}) {
      asection *s = tov_add_section_with_flags(
          client.output(), name, TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA);
      if (!s) return false;
      s->link_input_seen = 1;
    }
    // False means that the inputs did not lead to dynamic sections. The tests assert on this
    // result because they go on to read the entries and to look up ".gnu.version" in the table's
    // dynamic file.
    return client.table()->dynamic_sections_made;
  }

 private:
  tov_version_pattern all_globals_{};
  tov_version_tree node_{};
};

// Sets every option that adds an entry at once, then checks the full tag list before looking at
// single values. A new entry in the middle shifts all the fixed indexes after it, so the list and
// the indexes must be changed together.
TEST(ElfPrepare, SharedOutputEntriesFollowTheOptionsInTheirOrder) {
  DynamicLink link(3);
  ASSERT_TRUE(link.start(2, 1));
  tov_link_info &info = link.client.info();
  // Shows up in three places: as a DT_SYMBOLIC entry, as bit 0x2 of DT_FLAGS, and as the same bit
  // in info.dynamic_flags after the call.
  info.symbolic_binding = true;
  // Makes the run path come out as DT_RUNPATH instead of DT_RPATH, and brings in DT_FLAGS for the
  // symbolic bit.
  info.use_new_dtags = true;
  info.init_function_name = "my_init";
  info.fini_function_name = "my_fini";
  // The two flag words are separate: this one ends in DT_GNU_FLAGS_1 and the next in DT_FLAGS_1.
  // Different values, 0x40 and 0x8, would reveal a mix-up.
  info.dt_extra_flags_1 = 0x40;
  info.dt_flags_1 = 0x8;  // DF_1_NODELETE stays in a shared object
  // The list ends at the null pointer, and each name before it yields its own DT_AUXILIARY entry,
  // here at indexes 5 and 6 in list order.
  const char *aux[] = {"libaux1.so", "libaux2.so", nullptr};
  // A non-null marker that is never dereferenced. It proves that the call itself writes null,
  // which a pointer starting out as null could not show.
  asection *interp = reinterpret_cast<asection *>(1);
  ASSERT_TRUE(tov_elf_prepare_dynamic_sections(link.client.output(), "libx.so.1", "/opt/lib",
                                               "libfilter.so", "libaudit.so", "libdepaudit.so", aux,
                                               &info, &interp));
  EXPECT_EQ(interp, nullptr);  // a shared object has no ".interp"
  std::vector<Elf_Internal_Dyn> d = dynamic_entries(link.client);
  const std::vector<uint64_t> want = {
      DT_NEEDED_,      DT_SONAME_,    DT_SYMBOLIC,     DT_RUNPATH,     DT_FILTER,    DT_AUXILIARY,
      DT_AUXILIARY,    DT_AUDIT,      DT_DEPAUDIT,     DT_INIT,        DT_FINI,      DT_INIT_ARRAY,
      DT_INIT_ARRAYSZ, DT_FINI_ARRAY, DT_FINI_ARRAYSZ, DT_HASH_,       DT_GNU_HASH_, DT_STRTAB_,
      DT_SYMTAB_,      DT_STRSZ_,     DT_SYMENT_,      DT_GNU_FLAGS_1, DT_VERDEF_,   DT_VERDEFNUM_,
      DT_FLAGS,        DT_FLAGS_1,    DT_VERNEED_,     DT_VERNEEDNUM_};
  // A fatal assertion, since the checks below index `d` directly up to 27 and need all 28 entries
  // to be present.
  ASSERT_EQ(tags_of(d), want);
  // String entries hold ".dynstr" indexes of their texts, in option order.
  const std::vector<std::pair<size_t, std::string>> strings = {
      {0, "libv.so"},    {1, "libx.so.1"},  {3, "/opt/lib"},    {4, "libfilter.so"},
      {5, "libaux1.so"}, {6, "libaux2.so"}, {7, "libaudit.so"}, {8, "libdepaudit.so"}};
  // Index 2 is absent from the pairs because DT_SYMBOLIC does not name a string. A failure prints
  // the entry index.
  for (const auto &[at, text] : strings) EXPECT_EQ(dynstr(link.client, d[at].d_val), text) << at;
  // 16 bytes is the size of a symbol in 32-bit ELF, so this value depends on the test target being
  // a 32-bit one.
  EXPECT_EQ(d[20].d_val, 16u);    // DT_SYMENT
  EXPECT_EQ(d[21].d_val, 0x40u);  // DT_GNU_FLAGS_1
  // The base definition of the output plus the node "V1" make two.
  EXPECT_EQ(d[23].d_val, 2u);     // DT_VERDEFNUM
  EXPECT_EQ(d[24].d_val, 0x2u);   // DT_FLAGS: DF_SYMBOLIC
  EXPECT_EQ(d[25].d_val, 0x8u);   // DT_FLAGS_1
  EXPECT_EQ(d[27].d_val, 1u);     // DT_VERNEEDNUM
  // The call also updates the link info, so code that reads dynamic_flags later sees the symbolic
  // bit as well as the entry.
  EXPECT_EQ(info.dynamic_flags & 0x2, 0x2u);
}

// The flag entries at the end, by output kind and flags.
struct FlagCase {
  const char *name;
  unsigned kind;
  bool new_dtags;
  // Copied to info.dynamic_flags before the call. Bit 0x8 asks for immediate binding and 0x10
  // marks static TLS, so 0x18 is both together.
  uint32_t dynamic_flags;
  // Copied to info.dt_flags_1. What arrives in the entry may be less, since some bits are masked
  // out for an executable.
  uint32_t flags_1;
  std::vector<std::pair<uint64_t, uint64_t>> tail;  // the entries after DT_SYMENT
};

// With old tags, 0x8 alone becomes a DT_BIND_NOW entry whose value is 0. Once the static TLS bit
// is there too, DT_FLAGS is written even with old tags and carries the whole 0x18, with no
// separate DT_BIND_NOW. For an executable, 0x8 | 0x1 loses the 0x8 and leaves 0x1.
const FlagCase kFlagCases[] = {
    {"bind now, old tags", 3, false, 0x8, 0, {{DT_BIND_NOW, 0}}},
    {"bind now, new tags", 3, true, 0x8, 0, {{DT_FLAGS, 0x8}}},
    {"static TLS, old tags", 3, false, 0x18, 0, {{DT_FLAGS, 0x18}}},
    {"no flags", 3, true, 0, 0, {}},
    // An executable cannot be NODELETE, INITFIRST or NOOPEN: the entry stays with 0.
    {"executable nodelete", 0, false, 0, 0x8, {{DT_FLAGS_1, 0}}},
    {"executable keeps now", 0, false, 0, 0x8 | 0x1, {{DT_FLAGS_1, 0x1}}},
    {"shared keeps initfirst", 3, false, 0, 0x20, {{DT_FLAGS_1, 0x20}}},
};

TEST(ElfPrepare, FlagEntries) {
  for (const FlagCase &fc : kFlagCases) {
    SCOPED_TRACE(fc.name);
    DynamicLink link(fc.kind);
    // Without version definitions or references there are no version entries, so what follows
    // DT_SYMENT consists of the flag entries alone and can be compared exactly.
    ASSERT_TRUE(link.start(0, 0));
    tov_link_info &info = link.client.info();
    info.use_new_dtags = fc.new_dtags;
    info.dynamic_flags = fc.dynamic_flags;
    info.dt_flags_1 = fc.flags_1;
    asection *interp = nullptr;
    // The run path "/r" is passed in each case so that one of DT_RPATH and DT_RUNPATH must appear.
    ASSERT_TRUE(tov_elf_prepare_dynamic_sections(link.client.output(), nullptr, "/r", nullptr,
                                                 nullptr, nullptr, nullptr, &info, &interp));
    std::vector<Elf_Internal_Dyn> d = dynamic_entries(link.client);
    size_t at = 0;
    while (at < d.size() && d[at].d_tag != DT_SYMENT_) ++at;
    // Fails here if DT_SYMENT is not found, rather than letting an empty tail look like a correct
    // "no flags" result.
    ASSERT_LT(at, d.size());
    std::vector<std::pair<uint64_t, uint64_t>> tail;
    for (size_t i = at + 1; i < d.size(); ++i) tail.emplace_back(d[i].d_tag, d[i].d_val);
    EXPECT_EQ(tail, fc.tail);
    // Old tags name the run path DT_RPATH.
    bool rpath = false, runpath = false;
    for (const Elf_Internal_Dyn &e : d) {
      rpath |= e.d_tag == DT_RPATH;
      runpath |= e.d_tag == DT_RUNPATH;
    }
    // Both flags are checked so that a table holding both tags, or neither, fails as well.
    EXPECT_EQ(rpath, !fc.new_dtags);
    EXPECT_EQ(runpath, fc.new_dtags);
    // An executable with dynamic sections gets an interpreter section, handed back through the
    // last argument. The shared-object side of this is checked in the test above.
    if (fc.kind == 0) {
      ASSERT_NE(interp, nullptr);
      EXPECT_STREQ(interp->name, ".interp");
    }
    // Without versions ".gnu.version" leaves the output.
    asection *versym =
        tov_lookup_linker_created_section(link.client.table()->dynamic_file, ".gnu.version");
    // Exclusion only sets a flag: the section remains in the dynamic file and can still be looked
    // up afterwards.
    ASSERT_NE(versym, nullptr);
    EXPECT_TRUE(versym->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  }
}

TEST(ElfPrepare, VersionSectionStaysWithVersionsAndDynamicSymbols) {
  DynamicLink link(3);
  ASSERT_TRUE(link.start(2, 0));
  tov_link_info &info = link.client.info();
  // Gives the globals of dyn.o ".dynsym" entries, so the output has both conditions for keeping
  // ".gnu.version": versions and dynamic symbols.
  info.export_all_dynamic = true;
  asection *interp = nullptr;
  ASSERT_TRUE(tov_elf_prepare_dynamic_sections(link.client.output(), nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, &info, &interp));
  asection *versym =
      tov_lookup_linker_created_section(link.client.table()->dynamic_file, ".gnu.version");
  ASSERT_NE(versym, nullptr);
  EXPECT_FALSE(versym->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  EXPECT_NE(link.client.entry("f")->dynsym_index, -1);
  EXPECT_NE(link.client.entry("d")->dynsym_index, -1);
}

// A version node defines a symbol named after it with a ".dynsym" entry, even in an
// executable that exports nothing else, so ".gnu.version" stays with the definitions.
TEST(ElfPrepare, AVersionNodeKeepsTheVersionSectionInAnExecutable) {
  DynamicLink link(0);
  ASSERT_TRUE(link.start(1, 0));
  asection *interp = nullptr;
  ASSERT_TRUE(tov_elf_prepare_dynamic_sections(link.client.output(), nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, &link.client.info(),
                                               &interp));
  // One node in the script gives a count of two, because the base definition is counted as well.
  EXPECT_EQ(elf_file_data_of(link.client.output())->verdef_count, 2u);
  ASSERT_NE(link.client.entry("V1"), nullptr);
  EXPECT_NE(link.client.entry("V1")->dynsym_index, -1);
  // The control for the check above: an ordinary global of dyn.o stays out of ".dynsym", so it is
  // the version symbol that keeps the section.
  EXPECT_EQ(link.client.entry("f")->dynsym_index, -1);
  asection *versym =
      tov_lookup_linker_created_section(link.client.table()->dynamic_file, ".gnu.version");
  ASSERT_NE(versym, nullptr);
  EXPECT_FALSE(versym->flags & TOV_SF_REMOVED_FROM_OUTPUT);
}

TEST(ElfPrepare, PreinitArrayIsRefusedInASharedObjectNamingTheInput) {
  // Builds the link by hand because the extra input preinit.o has to be among the objects. Kind 3
  // matters, as the refusal is for shared objects.
  ElfLinkClient c(test_double_little_target(), 3, scratch("preinit").c_str());
  ASSERT_TRUE(c.add(outsyms("dyn.o")));
  ASSERT_TRUE(c.add(outsyms("preinit.o")));
  ASSERT_TRUE(c.add(elflink("libv.so")));
  asection *s = tov_add_section_with_flags(c.output(), ".preinit_array", TOV_SF_OCCUPIES_MEMORY);
  ASSERT_NE(s, nullptr);
  // Marks the output section as filled from an input, standing in for the mapping step that is not
  // run here.
  s->link_input_seen = 1;
  asection *interp = nullptr;
  EXPECT_FALSE(tov_elf_prepare_dynamic_sections(c.output(), nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, &c.info(), &interp));
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONREPRESENTABLE_SECTION);
  // The message must name the input that brought the section. dyn.o is added first, so code that
  // blamed simply the first input would fail the next check.
  EXPECT_TRUE(
      c.has_message(outsyms("preinit.o") + ": .preinit_array section is not allowed in DSO"));
  EXPECT_FALSE(c.has_message(outsyms("dyn.o") + ": .preinit_array section is not allowed in DSO"));
}

// No shared library is added, so there are no dynamic sections to size. The soname and run path
// are then ignored without an error, the interpreter pointer is still cleared, and the stack flags
// come from the note in stack-nx.o.
TEST(ElfPrepare, WithoutDynamicSectionsOnlyTheStackIsDecided) {
  ElfLinkClient c(test_double_little_target(), 0, scratch("static").c_str());
  ASSERT_TRUE(c.add(outsyms("stack-nx.o")));
  asection *interp = reinterpret_cast<asection *>(1);
  ASSERT_TRUE(tov_elf_prepare_dynamic_sections(c.output(), "ignored.so", "/ignored", nullptr,
                                               nullptr, nullptr, nullptr, &c.info(), &interp));
  EXPECT_EQ(interp, nullptr);
  EXPECT_EQ(elflink_dynamic_entry_count(&c.info()), 0u);
  EXPECT_EQ(elf_file_data_of(c.output())->output->stack_flags, uint32_t{PF_R | PF_W});
}

// ---------------------------------------------------------------------------------------
// The executable stack

struct StackCase {
  const char *name;
  // Added to the link in this order.
  std::vector<const char *> inputs;
  bool exec_option, noexec_option;
  // In the table, 0 keeps a missing note silent, 1 reports the command line option and missing
  // notes, and 2 reports an executable note but not the option.
  uint8_t warning;
  // `error` turns a reason for an executable stack into a failed decision with an "error:"
  // message, and has no effect when the stack is not executable. `default_exec` says whether an
  // input without a note asks for an executable stack.
  bool error, default_exec;
  // Any stack size given here forces a decision even when no input has a note: 0x10000 yields
  // flags 6 where 0 leaves them at 0.
  int64_t stack_size;
  bool ok;
  // The segment permission bits: read 4, write 2 and execute 1, so 7 is an executable stack and 6
  // a plain one. 0 means undecided, and in rows where `ok` is false the value is not compared.
  uint32_t flags;
  std::vector<std::string> messages;  // "@" stands for the fixture directory
};

const std::string kDeprecated =
    "NOTE: This behaviour is deprecated and will be removed in a future version of the linker";

// The options come first: "noexec option" gives 6 despite an executable note. Next come the notes,
// where one executable note is enough for 7. A missing note counts only beside an input that has
// one: stack-none.o with stack-nx.o and the executable default gives 7, while stack-none.o alone
// stays at 0 under the same default.
const StackCase kStackCases[] = {
    {"option warns",
     {"stack-nx.o"},
     true,
     false,
     1,
     false,
     false,
     0,
     true,
     7,
     {"warning: enabling an executable stack because of -z execstack command line option"}},
    {"option error",
     {"stack-nx.o"},
     true,
     false,
     1,
     true,
     false,
     0,
     false,
     0,
     {"error: creating an executable stack because of -z execstack command line option"}},
    {"option, input warnings only", {"stack-nx.o"}, true, false, 2, false, false, 0, true, 7, {}},
    {"noexec option", {"stack-x.o"}, false, true, 1, false, true, 0, true, 6, {}},
    {"executable note warns",
     {"stack-nx.o", "stack-x.o", "stack-none.o"},
     false,
     false,
     2,
     false,
     true,
     0,
     true,
     7,
     {"warning: @/stack-x.o: requires executable stack (because the .note.GNU-stack section is "
      "executable)"}},
    {"executable note error",
     {"stack-x.o"},
     false,
     false,
     1,
     true,
     false,
     0,
     false,
     0,
     {"error: @/stack-x.o: is triggering the generation of an executable stack (because it has "
      "an executable .note.GNU-stack section)"}},
    {"missing note warns",
     {"stack-none.o", "stack-nx.o"},
     false,
     false,
     1,
     false,
     true,
     0,
     true,
     7,
     {"warning: @/stack-none.o: missing .note.GNU-stack section implies executable stack",
      kDeprecated}},
    {"missing note error",
     {"stack-nx.o", "stack-none.o"},
     false,
     false,
     1,
     true,
     true,
     0,
     false,
     0,
     {"error: @/stack-none.o: is triggering the generation of an executable stack because it "
      "does not have a .note.GNU-stack section"}},
    {"missing note, no warnings",
     {"stack-none.o", "stack-nx.o"},
     false,
     false,
     0,
     false,
     true,
     0,
     true,
     7,
     {}},
    {"missing note, no default",
     {"stack-none.o", "stack-nx.o"},
     false,
     false,
     1,
     false,
     false,
     0,
     true,
     6,
     {}},
    {"no note, no size: undecided",
     {"stack-none.o"},
     false,
     false,
     1,
     false,
     false,
     0,
     true,
     0,
     {}},
    {"no note, a stack size",
     {"stack-none.o"},
     false,
     false,
     1,
     false,
     false,
     0x10000,
     true,
     6,
     {}},
    {"no note, default, no size", {"stack-none.o"}, false, false, 1, false, true, 0, true, 0, {}},
    {"non-executable notes", {"stack-nx.o", "dyn.o"}, false, false, 1, true, false, 0, true, 6, {}},
};

TEST(ElfPrepare, ExecutableStackDecisionAndMessages) {
  for (const StackCase &sc : kStackCases) {
    SCOPED_TRACE(sc.name);
    ElfLinkClient c(test_double_little_target(), 0, scratch("stack").c_str());
    for (const char *in : sc.inputs) ASSERT_TRUE(c.add(outsyms(in)));
    tov_link_info &info = c.info();
    info.exec_stack_option = sc.exec_option;
    info.noexec_stack_option = sc.noexec_option;
    info.exec_stack_warning = sc.warning;
    info.exec_stack_error = sc.error;
    info.default_exec_stack = sc.default_exec;
    info.stack_size = sc.stack_size;
    // Drops whatever was reported while the inputs were added, so the comparison below sees only
    // the messages of the decision.
    c.clear_messages();
    EXPECT_EQ(_tov_elf_decide_exec_stack(c.output(), &info), sc.ok);
    std::vector<std::string> want;
    for (std::string m : sc.messages) {
      // `m` is a copy, so the table keeps its "@". Only the first one is replaced, which suffices
      // as no message holds more than one.
      if (size_t at = m.find('@'); at != std::string::npos) m.replace(at, 1, OUTSYMS_FIXTURES);
      want.push_back(m);
    }
    // Compares the complete list, so an extra message, a missing one or a different order fails.
    // The rows with an empty list check that the decision is silent.
    EXPECT_EQ(c.messages(), want);
    if (sc.ok) EXPECT_EQ(elf_file_data_of(c.output())->output->stack_flags, sc.flags);
  }
}

TEST(ElfPrepare, RelocatableOutputMarksAnExecutableStackNote) {
  ElfLinkClient c(test_double_little_target(), 2, scratch("stack-r").c_str());
  ASSERT_TRUE(c.add(outsyms("stack-nx.o")));
  ASSERT_TRUE(c.add(outsyms("stack-x.o")));
  // Created without flags, so a code flag found on it at the end can only have been set by the
  // decision.
  asection *out_note = tov_add_section_with_flags(c.output(), ".note.GNU-stack", 0);
  ASSERT_NE(out_note, nullptr);
  // Connects both input notes to the output note by hand, as section mapping would. One of the two
  // is executable, and that is enough to mark the shared output section.
  for (size_t i = 0; i < 2; ++i)
    tov_lookup_section(c.input(i), ".note.GNU-stack")->destination_section = out_note;
  ASSERT_TRUE(_tov_elf_decide_exec_stack(c.output(), &c.info()));
  EXPECT_EQ(elf_file_data_of(c.output())->output->stack_flags, uint32_t{PF_R | PF_W | PF_X});
  EXPECT_TRUE(out_note->flags & TOV_SF_CODE);
}

// ---------------------------------------------------------------------------------------
// Numbering ".dynsym"

TEST(ElfPrepare, NumberingPutsSectionSymbolsThenLocalsThenGlobals) {
  // The resulting layout is: 0 the null symbol, 1 ".text", 2 ".data", 3 the local `d`, and 4 to 6
  // the three remaining globals.
  ElfLinkClient c(test_double_little_target(), 3, scratch("number").c_str());
  ASSERT_TRUE(c.add(outsyms("dyn.o")));
  tov *out = c.output();
  asection *text = tov_add_section_with_flags(out, ".text", TOV_SF_OCCUPIES_MEMORY | TOV_SF_CODE);
  // Does not occupy memory, so it must be passed over and keep index 0. It stands between the two
  // other sections to show that skipping it leaves no gap in the numbers.
  asection *note = tov_add_section_with_flags(out, ".comment", 0);
  asection *data = tov_add_section_with_flags(out, ".data", TOV_SF_OCCUPIES_MEMORY);
  ASSERT_TRUE(text && note && data);
  elf_link_hash_entry *f = c.entry("f"), *d = c.entry("d"), *my_init = c.entry("my_init");
  for (elf_link_hash_entry *h : {f, d, my_init})
    ASSERT_TRUE(tov_elf_add_dynamic_symbol(&c.info(), h));
  d->set_made_local();  // a local symbol that keeps its ".dynsym" entry
  // Section symbols are numbered only when there are dynamic relocations that could refer to them.
  c.table()->has_dynamic_relocs = true;
  // A shared output exports my_fini as well.
  elf_link_hash_entry *my_fini = c.entry("my_fini");
  ASSERT_NE(my_fini->dynsym_index, -1);
  // A start value that cannot be a correct result, so the check on 2 shows that the count was
  // written.
  uint64_t sections = 99;
  // 1 null symbol + 2 sections + 1 local + 3 globals = 7.
  EXPECT_EQ(_tov_elf_number_dynamic_symbols(out, &c.info(), &sections), 7u);
  EXPECT_EQ(sections, 2u);
  EXPECT_EQ(elf_section_info_of(text)->dynamic_symbol_index, 1);
  EXPECT_EQ(elf_section_info_of(note)->dynamic_symbol_index, 0);
  EXPECT_EQ(elf_section_info_of(data)->dynamic_symbol_index, 2);
  EXPECT_EQ(d->dynsym_index, 3);
  // Counts the section symbols along with `d`, 2 + 1, but not the null symbol. The first global
  // index is therefore this count plus one.
  EXPECT_EQ(c.table()->local_dynsym_count, 3u);
  EXPECT_EQ(c.table()->dynsym_count, 7u);
  // The test fixes which numbers the globals get, not which global gets which, so they are sorted
  // before comparing.
  std::vector<int64_t> globals = {f->dynsym_index, my_init->dynsym_index, my_fini->dynsym_index};
  std::sort(globals.begin(), globals.end());
  EXPECT_EQ(globals, (std::vector<int64_t>{4, 5, 6}));
  // Without dynamic relocations no section gets an entry.
  c.table()->has_dynamic_relocs = false;
  // Numbering again starts from scratch: 1 + 0 + 1 + 3 = 5. The old index of ".text" has to be
  // reset to 0, and `d` moves from 3 to 1.
  EXPECT_EQ(_tov_elf_number_dynamic_symbols(out, &c.info(), &sections), 5u);
  EXPECT_EQ(sections, 0u);
  EXPECT_EQ(elf_section_info_of(text)->dynamic_symbol_index, 0);
  EXPECT_EQ(d->dynsym_index, 1);
}


// ---------------------------------------------------------------------------------------
// The traversal callbacks

class ElfPrepareSymbols : public testing::Test {
 protected:
  ElfLinkClient client{test_double_little_target(), 3, scratch("symbols").c_str()};
  asection *kept = nullptr, *dropped = nullptr;
  void SetUp() override {
    ASSERT_TRUE(client.add(outsyms("dyn.o")));
    // The first two sections of dyn.o serve only as carriers of a gc_keep mark; their contents
    // play no part. The marks are set by hand, as if section collection had already run.
    kept = client.input(0)->sections;
    ASSERT_NE(kept, nullptr);
    dropped = kept->next;
    ASSERT_NE(dropped, nullptr);
    kept->gc_keep = 1;
    dropped->gc_keep = 0;
  }
  // A new entry of an ELF input: not of foreign origin.
  elf_link_hash_entry *make(const char *name, tov_link_symbol_state type) {
    elf_link_hash_entry *h =
        elf_entry(tov_link_hash_lookup(client.info().link_table, name, true, true, false));
    h->root.type = type;
    h->set_foreign_origin(false);
    // Only defined symbols have a section. They start out in the kept one, and a test that needs
    // the other replaces it.
    if (type == TOV_LINK_SYM_DEFINED || type == TOV_LINK_SYM_WEAK_DEFINED) {
      h->root.def_section = kept;
      h->root.def_value = 0;
    }
    return h;
  }
};

TEST_F(ElfPrepareSymbols, SweepHidesWhatCollectionLeftUnused) {
  // A symbol stays if it is marked, common, or defined in a kept section by something other than a
  // shared library alone. So "kept weak shared" is hidden although its section is kept, and
  // undefined symbols without a mark are hidden too.
  struct Row {
    const char *name;
    tov_link_symbol_state type;
    bool in_kept_section, regular, shared, marked;
    bool hidden;
  } rows[] = {
      {"marked", TOV_LINK_SYM_UNDEFINED, false, false, false, true, false},
      {"kept regular", TOV_LINK_SYM_DEFINED, true, true, false, false, false},
      {"kept common definition", TOV_LINK_SYM_DEFINED, true, false, false, false, false},
      {"kept weak shared", TOV_LINK_SYM_WEAK_DEFINED, true, false, true, false, true},
      {"dropped regular", TOV_LINK_SYM_DEFINED, false, true, false, false, true},
      {"undefined", TOV_LINK_SYM_UNDEFINED, false, false, false, false, true},
      {"weak undefined", TOV_LINK_SYM_WEAK_UNDEFINED, false, false, false, false, true},
      {"common", TOV_LINK_SYM_COMMON, false, false, false, false, false},
  };
  elf_sweep_state sweep{&client.info(), _tov_elf_hide_symbol};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    elf_link_hash_entry *h = make(r.name, r.type);
    if (r.type == TOV_LINK_SYM_DEFINED || r.type == TOV_LINK_SYM_WEAK_DEFINED)
      h->root.def_section = r.in_kept_section ? kept : dropped;
    h->set_def_in_object(r.regular);
    // Both reference flags are set on every row beforehand, so that hiding can be seen to clear
    // them and keeping to leave them alone.
    h->set_ref_from_object();
    h->set_strong_ref_from_object();
    h->set_def_in_shared(r.shared);
    h->set_gc_kept(r.marked);
    // The callback returns true whether or not it hides the symbol, so a walk over the table would
    // go on to the next one.
    EXPECT_TRUE(elf_hide_swept_symbol(h, &sweep));
    EXPECT_EQ(h->made_local(), r.hidden);
    EXPECT_EQ(h->ref_from_object(), !r.hidden);
    EXPECT_EQ(h->strong_ref_from_object(), !r.hidden);
    if (r.hidden) EXPECT_FALSE(h->def_in_object());
  }
}

TEST_F(ElfPrepareSymbols, UndefinedWeakSymbolsByTheOption) {
  // Option 0 makes the symbol local, 1 gives it a ".dynsym" entry, and -1 does neither. Protected
  // visibility overrides option 1.
  struct Row {
    int8_t option;
    unsigned visibility;
    bool hidden, dynamic;
  } rows[] = {
      {0, STV_DEFAULT, true, false},
      {1, STV_DEFAULT, false, true},
      {1, STV_PROTECTED, true, false},  // non-default visibility: made local on the way
      {-1, STV_DEFAULT, false, false},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(n);
    // A fresh name for each row, since looking up the same name again would find the entry that
    // the previous row had already changed.
    std::string name = "w" + std::to_string(n++);
    elf_link_hash_entry *h = make(name.c_str(), TOV_LINK_SYM_WEAK_UNDEFINED);
    h->set_ref_from_object();
    h->set_visibility(r.visibility);
    client.info().dynamic_undefined_weak = r.option;
    elf_prepare_state state{&client.info(), false};
    EXPECT_TRUE(elf_prepare_dynamic_symbol(h, &state));
    // Errors are reported through the state and not only by the return value, so both are checked.
    EXPECT_FALSE(state.failed);
    EXPECT_EQ(h->made_local(), r.hidden);
    EXPECT_EQ(h->dynsym_index != -1, r.dynamic);
  }
}

TEST_F(ElfPrepareSymbols, RegularDefinitionsNeedNoDynamicSettling) {
  elf_link_hash_entry *h = make("regular", TOV_LINK_SYM_DEFINED);
  h->set_def_in_object();
  // A value different from the expected one, to show that the visit replaces the count with the
  // table's new_entry_plt_offset for a symbol that needs no PLT entry.
  h->plt_ref = 5;
  client.table()->new_entry_plt_offset = -1;
  elf_prepare_state state{&client.info(), false};
  EXPECT_TRUE(elf_prepare_dynamic_symbol(h, &state));
  EXPECT_EQ(h->plt_ref, -1);
  // The symbol is defined by a regular object, so the visit ends before the settling step and
  // leaves the mark unset.
  EXPECT_FALSE(h->dynamic_settled());
}

TEST_F(ElfPrepareSymbols, SharedDefinitionWithoutTypeOrSizeIsReported) {
  elf_link_hash_entry *h = make("bare", TOV_LINK_SYM_DEFINED);
  // Defined by a library and referenced by an object is the combination that needs settling. The
  // type and size are left unset on purpose, which is what triggers the warning.
  h->set_def_in_shared();
  h->set_ref_from_object();
  client.clear_messages();
  elf_prepare_state state{&client.info(), false};
  EXPECT_TRUE(elf_prepare_dynamic_symbol(h, &state));
  EXPECT_TRUE(h->dynamic_settled());
  EXPECT_EQ(
      client.messages(),
      std::vector<std::string>{"warning: type and size of dynamic symbol `bare' are not defined"});
  // Settled once: a second visit says nothing.
  client.clear_messages();
  EXPECT_TRUE(elf_prepare_dynamic_symbol(h, &state));
  EXPECT_TRUE(client.messages().empty());
}

TEST_F(ElfPrepareSymbols, WeakAliasSettlesItsDefinitionFirst) {
  elf_link_hash_entry *def = make("strong", TOV_LINK_SYM_DEFINED);
  elf_link_hash_entry *alias = make("weak", TOV_LINK_SYM_WEAK_DEFINED);
  // A type and a size keep the "not defined" warning out of this case.
  for (elf_link_hash_entry *h : {def, alias}) {
    h->set_def_in_shared();
    h->set_elf_type(STT_OBJECT);
    h->size = 4;
  }
  // Only the alias is referenced by an object. The definition starts without that flag, so finding
  // it set at the end shows that the visit passed it on.
  alias->set_ref_from_object();
  alias->set_weak_alias_member();
  // The two entries form a ring, alias to definition and back, and only the alias carries the
  // member flag. Following the links from the alias leads to the definition.
  alias->alias_or_hash.alias = def;
  def->alias_or_hash.alias = alias;
  elf_prepare_state state{&client.info(), false};
  // Only the alias is visited here, so the definition can have been settled only from within this
  // call.
  EXPECT_TRUE(elf_prepare_dynamic_symbol(alias, &state));
  EXPECT_TRUE(alias->dynamic_settled());
  EXPECT_TRUE(def->dynamic_settled());
  EXPECT_TRUE(def->ref_from_object());
}

TEST_F(ElfPrepareSymbols, ExportOnlyWhatIsAskedFor) {
  elf_link_hash_entry *asked = make("asked", TOV_LINK_SYM_DEFINED);
  elf_link_hash_entry *other = make("other", TOV_LINK_SYM_DEFINED);
  elf_link_hash_entry *unused = make("unused", TOV_LINK_SYM_DEFINED);
  asked->set_def_in_object();
  // Export takes two things: a request, made by this flag, and a definition or reference in a
  // regular object. `other` lacks the first and `unused` the second.
  asked->set_made_dynamic();
  other->set_def_in_object();
  unused->set_made_dynamic();  // neither defined nor referenced by a regular object
  elf_prepare_state state{&client.info(), false};
  for (elf_link_hash_entry *h : {asked, other, unused})
    EXPECT_TRUE(elf_export_if_requested(h, &state));
  EXPECT_NE(asked->dynsym_index, -1);
  EXPECT_EQ(other->dynsym_index, -1);
  EXPECT_EQ(unused->dynsym_index, -1);
  // The option replaces the request on the single symbol: `other` is unchanged since its first
  // visit but now gets an entry.
  client.info().export_all_dynamic = true;
  EXPECT_TRUE(elf_export_if_requested(other, &state));
  EXPECT_NE(other->dynsym_index, -1);
}

// ---------------------------------------------------------------------------------------
// Symbol base sections

TEST(ElfPrepare, BaseSectionsAreTheFirstReadOnlyAndWritableSections) {
  ElfLinkClient c(test_double_little_target(), 3, scratch("bases").c_str());
  ASSERT_TRUE(c.add(outsyms("dyn.o")));
  tov *out = c.output();
  constexpr flagword kAlloc = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA;
  // Created first and writable, so picking merely the first writable section would choose it. The
  // expected data base is ".data", which comes last.
  asection *tdata = tov_add_section_with_flags(out, ".tdata", kAlloc | TOV_SF_THREAD_LOCAL);
  asection *dynsym = tov_add_section_with_flags(out, ".dynsym", kAlloc | TOV_SF_READ_ONLY);
  asection *text =
      tov_add_section_with_flags(out, ".text", kAlloc | TOV_SF_READ_ONLY | TOV_SF_CODE);
  asection *data = tov_add_section_with_flags(out, ".data", kAlloc);
  ASSERT_TRUE(tdata && dynsym && text && data);
  // The linker-made ".dynsym" lands in the output ".dynsym": that one never stands for others.
  c.table()->dynsym_section->destination_section = dynsym;
  _tov_elf_pick_symbol_base_sections(out, &c.info());
  EXPECT_EQ(c.table()->data_symbol_base_section, data);
  EXPECT_EQ(c.table()->text_symbol_base_section, text);
  // Clears the first result so that the checks below see only what the second function chose.
  c.table()->text_symbol_base_section = c.table()->data_symbol_base_section = nullptr;
  // This variant settles on a single section for all symbols, so the data base stays null even
  // though ".data" would qualify.
  _tov_elf_pick_one_symbol_base_section(out, &c.info());
  EXPECT_EQ(c.table()->text_symbol_base_section, text);  // the thread-local one is passed over
  EXPECT_EQ(c.table()->data_symbol_base_section, nullptr);
}

}  // namespace
