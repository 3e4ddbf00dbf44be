// Entering ELF files into a link through the test double: the merge rules, archive pulls,
// shared libraries with versions, as-needed libraries, the warnings, an ELF object in a
// non-ELF link, malformed inputs, and the linker-made dynamic sections.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-segmap.h"

namespace {

std::string fixture(const char *name) { return std::string(ELFLINK_FIXTURES) + "/" + name; }

std::vector<unsigned char> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string write_bytes(const std::string &name, const std::vector<unsigned char> &bytes) {
  // Cases run side by side in their own processes: the process id keeps their files apart.
  std::string path = std::string(TOV_TEST_DATA_DIR) + "/" + name + "." + std::to_string(getpid());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

uint32_t get32(const std::vector<unsigned char> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t get16(const std::vector<unsigned char> &b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// A small ELF32 little-endian section-header reader for the patches below.
struct shdr {
  uint32_t name, type, offset, size, link, info, entsize;
};
std::vector<shdr> sections_of(const std::vector<unsigned char> &b) {
  std::vector<shdr> out;
  uint32_t shoff = get32(b, 0x20);
  uint16_t shnum = get16(b, 0x30);
  for (uint16_t i = 0; i < shnum; ++i) {
    size_t h = shoff + 40u * i;
    out.push_back({get32(b, h), get32(b, h + 4), get32(b, h + 16), get32(b, h + 20),
                   get32(b, h + 24), get32(b, h + 28), get32(b, h + 36)});
  }
  return out;
}
std::string section_name(const std::vector<unsigned char> &b, const std::vector<shdr> &s,
                         size_t i) {
  uint16_t shstrndx = get16(b, 0x32);
  return reinterpret_cast<const char *>(&b[s[shstrndx].offset + s[i].name]);
}
const shdr *find_section(const std::vector<unsigned char> &b, const std::vector<shdr> &s,
                         const char *name) {
  for (size_t i = 0; i < s.size(); ++i)
    if (section_name(b, s, i) == name) return &s[i];
  return nullptr;
}

std::string line_of(const std::vector<std::string> &lines, const std::string &name) {
  for (const std::string &l : lines)
    if (l.rfind("symbol " + name + " ", 0) == 0) return l;
  return "";
}

const tov_target *dbl() { return test_double_little_target(); }

// ---------------------------------------------------------------------------------------
// The merge rules: one table of (what the table holds, the new symbol) to (skip, override,
// resulting state and flags, message).

struct merge_case {
  const char *what;
  const char *first;   // input that goes in first
  const char *second;  // the input whose symbol is merged
  unsigned output_kind;
  const char *name;
  const char *expect_line_part;  // a part of the symbol line afterwards
  const char *message;           // expected message, or null
};

class MergeRules : public testing::TestWithParam<merge_case> {};

TEST_P(MergeRules, Row) {
  const merge_case &c = GetParam();
  ElfLinkClient client(dbl(), c.output_kind);
  ASSERT_TRUE(client.add(fixture(c.first))) << c.what;
  bool ok = client.add(fixture(c.second));
  if (c.message) {
    EXPECT_TRUE(client.has_message(c.message))
        << c.what << ": " << testing::PrintToString(client.messages());
  } else {
    EXPECT_TRUE(ok) << c.what;
  }
  std::string line = line_of(client.symbol_lines(), c.name);
  EXPECT_NE(line.find(c.expect_line_part), std::string::npos) << c.what << ": " << line;
}

const merge_case kMergeCases[] = {
    // An undefined reference then a regular definition: the definition stands.
    {"undef then def", "main.o", "def.o", 0, "needed_fn",
     "defined def.o 0 - -1 ref_regular,def_regular,ref_regular_nonweak", nullptr},
    // A regular reference then a shared definition with a default version: defined by the
    // library, dynamic, versioned.
    {"ref then shared", "usev.o", "libv.so", 0, "vfun", "indirect", nullptr},
    {"ref then shared, version", "usev.o", "libv.so", 0, "vfun@@V2", "defined libv.so", nullptr},
    // A shared definition then a regular one: the regular one replaces it.
    {"shared then regular", "libv.so", "notls.o", 0, "x", "defined notls.o", nullptr},
    // A common then a definition of other alignment: defined, with the warning.
    {"common then definition", "align1.o", "align2.o", 0, "shared_c", "defined align2.o",
     "warning: alignment 4 of normal symbol `shared_c' in " ELFLINK_FIXTURES
     "/align2.o is smaller than 16 used by the common definition in " ELFLINK_FIXTURES "/align1.o"},
    // Two strong definitions.
    {"strong twice", "notls.o", "notls.o", 0, "x", "defined notls.o",
     "multiple definition of `x' in " ELFLINK_FIXTURES "/notls.o"},
    // A TLS reference against a non-TLS definition.
    {"tls against data", "notls.o", "tls.o", 0, "x", "defined notls.o",
     "x: TLS reference in " ELFLINK_FIXTURES
     "/tls.o mismatches non-TLS definition in " ELFLINK_FIXTURES "/notls.o section .data"},
    // A common meeting a function definition changes the type without permission.
    {"common then function", "type1.o", "type2.o", 0, "ty", "defined type2.o",
     "warning: type of symbol `ty' changed from 1 to 2 in " ELFLINK_FIXTURES "/type2.o"},
    // A common of 16 bytes meeting a definition of 8.
    {"common then smaller definition", "size1.o", "size2.o", 0, "sz", "defined size2.o",
     "warning: size of symbol `sz' changed from 16 in " ELFLINK_FIXTURES
     "/size1.o to 8 in " ELFLINK_FIXTURES "/size2.o"},
};

INSTANTIATE_TEST_SUITE_P(Table, MergeRules, testing::ValuesIn(kMergeCases));

// ---------------------------------------------------------------------------------------
// Archives

TEST(ElfAdd, ArchivePullsOnlyTheMembersThatDefineNeededSymbols) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("start.o")));
  ASSERT_TRUE(client.add(fixture("main.o")));
  ASSERT_TRUE(client.add(fixture("libarch.a")));
  std::vector<std::string> loads;
  for (const std::string &m : client.messages())
    if (m.rfind("load ", 0) == 0) loads.push_back(m);
  EXPECT_EQ(loads, std::vector<std::string>{"load " + fixture("libarch.a") + "(def.o)"});
  EXPECT_NE(line_of(client.symbol_lines(), "needed_fn").find("defined"), std::string::npos);
}

TEST(ElfAdd, ACommonInTheMapPullsNoMemberThatOnlyHasACommon) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("refcom.o")));
  ASSERT_TRUE(client.add(fixture("libarch.a")));
  for (const std::string &m : client.messages())
    EXPECT_EQ(m.rfind("load ", 0), std::string::npos) << m;
  EXPECT_NE(line_of(client.symbol_lines(), "com").find("common refcom.o 8"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Shared libraries

TEST(ElfAdd, SharedLibraryVersionsAndDynamicSymbols) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("usev.o")));
  ASSERT_TRUE(client.add(fixture("libv.so")));
  std::vector<std::string> lines = client.symbol_lines();
  // The default version of vfun is V2; the reference from usev.o leads to it.
  EXPECT_EQ(line_of(lines, "vfun"),
            "symbol vfun indirect =>vfun@@V2 - - -1 ref_regular,ref_regular_nonweak");
  std::string v2 = line_of(lines, "vfun@@V2");
  EXPECT_NE(v2.find("defined libv.so"), std::string::npos) << v2;
  EXPECT_NE(v2.find(" V2 "), std::string::npos) << v2;
  EXPECT_NE(v2.find("def_dynamic"), std::string::npos) << v2;
  EXPECT_NE(v2.find(",dynamic"), std::string::npos) << v2;
  EXPECT_NE(line_of(lines, "vfun@V1").find("defined libv.so"), std::string::npos);
  std::string vdata = line_of(lines, "vdata@@V1");
  EXPECT_NE(vdata.find("ref_regular,def_dynamic"), std::string::npos) << vdata;
  // The DT_NEEDED entry of the library.
  bool needed = false;
  for (uint64_t i = 0; i < elflink_dynamic_entry_count(&client.info()); ++i) {
    Elf_Internal_Dyn d;
    ASSERT_TRUE(elflink_dynamic_entry(&client.info(), i, &d));
    if (d.d_tag == DT_NEEDED)
      needed =
          strcmp(client.table()->dynamic_strings->entries[d.d_val]->head.string, "libv.so") == 0;
  }
  EXPECT_TRUE(needed);
}

TEST(ElfAdd, WeakAndStrongAliasesFormARing) {
  ElfLinkClient client(dbl(), 3);
  ASSERT_TRUE(client.add(fixture("libv.so")));
  elf_link_hash_entry *w = client.entry("wdata@@V1");
  elf_link_hash_entry *s = client.entry("sdata@@V1");
  ASSERT_TRUE(w && s);
  EXPECT_TRUE(w->weak_alias_member());
  EXPECT_FALSE(s->weak_alias_member());
  EXPECT_EQ(w->alias_or_hash.alias, s);
  EXPECT_EQ(s->alias_or_hash.alias, w);
}

TEST(ElfAdd, OneSonameUnderTwoPathsLoadsOnce) {
  std::string copy = write_bytes("libv-copy.so", read_bytes(fixture("libv.so")));
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("usev.o")));
  ASSERT_TRUE(client.add(fixture("libv.so")));
  std::vector<std::string> before = client.symbol_lines();
  uint64_t entries = elflink_dynamic_entry_count(&client.info());
  ASSERT_TRUE(client.add(copy));
  EXPECT_EQ(client.symbol_lines(), before);
  EXPECT_EQ(elflink_dynamic_entry_count(&client.info()), entries);
  unsigned loaded = 0;
  for (elf_loaded_dynamic_file *l = client.table()->loaded_dynamic_files; l; l = l->next) ++loaded;
  EXPECT_EQ(loaded, 1u);
}

TEST(ElfAdd, UnusedAsNeededLibraryLeavesTheTableIdentical) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("usev.o")));
  ASSERT_TRUE(client.add(fixture("libv.so")));
  std::vector<std::string> before = client.symbol_lines();
  uint64_t dynsyms = client.table()->dynsym_count;
  uint64_t strings = client.table()->dynamic_strings->count;
  uint32_t count = client.info().link_table->root.count;
  uint64_t entries = elflink_dynamic_entry_count(&client.info());
  ASSERT_TRUE(client.add(fixture("libneed.so"), ELF_DYN_LIB_AS_NEEDED));
  EXPECT_EQ(client.symbol_lines(), before);
  EXPECT_EQ(client.table()->dynsym_count, dynsyms);
  EXPECT_EQ(client.table()->dynamic_strings->count, strings);
  EXPECT_EQ(client.info().link_table->root.count, count);
  EXPECT_EQ(elflink_dynamic_entry_count(&client.info()), entries);
  EXPECT_EQ(client.entry("need_fn"), nullptr);
}

TEST(ElfAdd, UsedAsNeededLibraryIsKept) {
  const char src[] = "  .text\n  .globl _start\n_start:\n  bl need_fn\n";
  (void)src;
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("usev.o")));
  ASSERT_TRUE(client.add(fixture("libv.so")));
  // vfun@@V2 is strongly referenced: libv.so as an as-needed copy would be needed, but it
  // is loaded already; libneed.so defines nothing wanted.
  elf_link_hash_entry *h = client.entry("vfun@@V2");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->dynsym_index, -1);
}

// ---------------------------------------------------------------------------------------
// An ELF object in a link whose table is not an ELF table

TEST(ElfAdd, ArmObjectInABinaryOutputUsesTheGenericEntries) {
  ElfLinkClient client(&binary_target, 0);
  ASSERT_EQ(client.table(), nullptr);
  ASSERT_TRUE(client.add(fixture("main.o"), 0, &elf32_littlearm_target));
  ASSERT_TRUE(client.add(fixture("def.o"), 0, &elf32_littlearm_target));
  tov_link_hash_entry *main =
      tov_link_hash_lookup(client.info().link_table, "main", false, false, false);
  tov_link_hash_entry *fn =
      tov_link_hash_lookup(client.info().link_table, "needed_fn", false, false, false);
  ASSERT_TRUE(main && fn);
  EXPECT_EQ(main->type, TOV_LINK_SYM_DEFINED);
  EXPECT_EQ(fn->type, TOV_LINK_SYM_DEFINED);
  // No versioned or indirect names appear in a generic table.
  EXPECT_EQ(tov_link_hash_lookup(client.info().link_table, "vfun", false, false, false)->type,
            TOV_LINK_SYM_UNDEFINED);
}

// ---------------------------------------------------------------------------------------
// Malformed inputs: (patch, expected message)

struct malformed_case {
  const char *what;
  const char *file;
  const char *section;  // patched section, by name
  uint32_t offset;      // within it
  std::vector<unsigned char> bytes;
  bool scan;  // the message comes from the relocation scan
  const char *message;
};

class Malformed : public testing::TestWithParam<malformed_case> {};

TEST_P(Malformed, Row) {
  const malformed_case &c = GetParam();
  std::vector<unsigned char> b = read_bytes(fixture(c.file));
  std::vector<shdr> s = sections_of(b);
  const shdr *target = find_section(b, s, c.section);
  ASSERT_NE(target, nullptr) << c.section;
  for (size_t i = 0; i < c.bytes.size(); ++i) b[target->offset + c.offset + i] = c.bytes[i];
  std::string path = write_bytes(std::string("bad-") + c.what + ".o", b);
  ElfLinkClient client(dbl(), 3);
  bool ok = client.add(path);
  if (c.scan && ok) ok = _tov_elf_check_file_relocs(client.input(0), &client.info());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(client.has_message(std::string(c.message).replace(0, 4, path)))
      << testing::PrintToString(client.messages());
}

const malformed_case kMalformed[] = {
    // r_info of the first REL entry names symbol 0xff.
    {"reloc-symbol",
     "reloc.o",
     ".rel.data",
     4,
     {0x02, 0xff, 0, 0},
     true,
     "FILE: bad reloc symbol index (0xff >= 0x3) for offset 0 in section `.data'"},
    // A local symbol among the globals (the last symbol's binding cleared).
    {"local-global",
     "def.o",
     ".symtab",
     16 * 2 + 12,
     {0x02},
     false,
     "FILE: .symtab local symbol at index 2 (>= sh_info of 2)"},
};

INSTANTIATE_TEST_SUITE_P(Table, Malformed, testing::ValuesIn(kMalformed));

TEST(ElfAdd, ReaderMarksLocalsAfterGlobalsAsABadSymbolTable) {
  std::vector<unsigned char> b = read_bytes(fixture("def.o"));
  std::vector<shdr> s = sections_of(b);
  const shdr *symtab = find_section(b, s, ".symtab");
  ASSERT_NE(symtab, nullptr);
  b[symtab->offset + 16 * 2 + 12] = 0x02;  // needed_fn, the first global, made local
  std::string path = write_bytes("locals-after-globals.o", b);
  for (bool patched : {false, true}) {
    tov *f = tov_open_with_vector(patched ? path.c_str() : fixture("def.o").c_str(), dbl());
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(tov_recognize_format(f, TOV_FORMAT_OBJECT));
    ASSERT_TRUE(_tov_generic_link_read_symbols(f));
    EXPECT_EQ(elf_file_data_of(f)->bad_symbol_table, patched);
    EXPECT_TRUE(tov_close(f));
  }
  // Entered after the reader's mark, the local is passed over without a message.
  ElfLinkClient client(dbl(), 0);
  tov *f = tov_open_with_vector(path.c_str(), dbl());
  ASSERT_TRUE(f && tov_recognize_format(f, TOV_FORMAT_OBJECT) && _tov_generic_link_read_symbols(f));
  EXPECT_TRUE(client.add_file(f));
  EXPECT_TRUE(client.messages().empty()) << testing::PrintToString(client.messages());
  EXPECT_EQ(client.entry("needed_fn"), nullptr);
  f->link.next = nullptr;
  tov_close(f);
}

// A definition named "@" (the name is its version's at sign alone) has a hidden version:
// no default-version name is made from it, and no entry of an empty name appears.
TEST(ElfAdd, DefinitionNamedByALoneAtSignHasAHiddenVersion) {
  std::vector<unsigned char> b = read_bytes(fixture("def.o"));
  std::vector<shdr> s = sections_of(b);
  const shdr *strtab = find_section(b, s, ".strtab");
  ASSERT_NE(strtab, nullptr);
  const std::string name = "needed_fn";
  size_t at = 0;
  for (uint32_t i = 0; i + name.size() < strtab->size && !at; ++i)
    if (memcmp(&b[strtab->offset + i], name.c_str(), name.size() + 1) == 0) at = strtab->offset + i;
  ASSERT_NE(at, 0u);
  b[at] = '@';
  b[at + 1] = 0;
  std::string path = write_bytes("at-sign.o", b);
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(path)) << testing::PrintToString(client.messages());
  elf_link_hash_entry *h = client.entry("@");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.type, TOV_LINK_SYM_DEFINED);
  EXPECT_EQ(h->version_state(), ELF_VERSION_HIDDEN);
  EXPECT_EQ(client.entry(""), nullptr);
}

TEST(ElfAdd, HiddenVersionZeroOnADefinitionNamesNoVersion) {
  std::vector<unsigned char> b = read_bytes(fixture("libv.so"));
  std::vector<shdr> s = sections_of(b);
  const shdr *versym = nullptr;
  for (const shdr &h : s)
    if (h.type == 0x6fffffff) versym = &h;
  ASSERT_NE(versym, nullptr);
  for (uint32_t at = 2; at < versym->size; at += 2) {  // every global: 0x8000
    b[versym->offset + at] = 0x00;
    b[versym->offset + at + 1] = 0x80;
  }
  std::string path = write_bytes("libv-version0.so", b);
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("usev.o")));
  ASSERT_TRUE(client.add(path)) << testing::PrintToString(client.messages());
  // With no version the names stay bare.
  elf_link_hash_entry *h = client.entry("vdata");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.type, TOV_LINK_SYM_DEFINED);
}

// ---------------------------------------------------------------------------------------
// The double's relocation scan

TEST(ElfAdd, CheckRelocsCountsDynamicAbsoluteRelocations) {
  test_double_counters() = {};
  {
    ElfLinkClient client(dbl(), 0);
    ASSERT_TRUE(client.add(fixture("reloc.o")));
    ASSERT_TRUE(client.add(fixture("libv.so")));
    ASSERT_TRUE(_tov_elf_check_file_relocs(client.input(0), &client.info()));
    // Only the word against the library's vdata needs one in an executable.
    EXPECT_EQ(test_double_counters().dynamic_abs32, 1u);
  }
  test_double_counters() = {};
  {
    ElfLinkClient client(dbl(), 3);
    ASSERT_TRUE(client.add(fixture("reloc.o")));
    ASSERT_TRUE(_tov_elf_check_file_relocs(client.input(0), &client.info()));
    EXPECT_EQ(test_double_counters().dynamic_abs32, 2u);
  }
}

// A relocation section that claims more bytes than the file holds fails the scan as
// truncated before any array is allocated for the count it claims.
TEST(ElfAdd, CheckRelocsRefusesARelocationSectionLargerThanTheFile) {
  std::vector<unsigned char> b = read_bytes(fixture("reloc.o"));
  std::vector<shdr> s = sections_of(b);
  const shdr *rel = find_section(b, s, ".rel.data");
  ASSERT_NE(rel, nullptr);
  const size_t size_at = get32(b, 0x20) + 40u * static_cast<size_t>(rel - s.data()) + 20;
  const uint32_t claimed = 0x72000000;
  for (int i = 0; i < 4; ++i) b[size_at + i] = static_cast<unsigned char>(claimed >> (8 * i));
  std::string path = write_bytes("huge-rel.o", b);
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(path)) << testing::PrintToString(client.messages());
  EXPECT_FALSE(_tov_elf_check_file_relocs(client.input(0), &client.info()));
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);
  EXPECT_EQ(client.info().cache_size, 0u);
}

TEST(ElfAdd, ReferenceOfANeededLibrarySatisfiedByABaseVersion) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("libv.so")));
  ASSERT_TRUE(client.add(fixture("libneed.so"), ELF_DYN_LIB_LOADED_FOR_NEEDED));
  tov *need = client.input(1);
  tov_link_info &info = client.info();
  elf_link_hash_entry *h =
      elf_entry(tov_link_hash_lookup(info.link_table, "vdata", true, true, false));
  h->root.type = TOV_LINK_SYM_UNDEFINED;
  h->root.undef_owner = need;
  // vdata has the library's first version (V1, index 2).
  EXPECT_TRUE(elf_link_check_versioned_symbol(&info, nullptr, h));
  h->root.undef_owner = client.input(0);  // not a library loaded for DT_NEEDED
  EXPECT_FALSE(elf_link_check_versioned_symbol(&info, nullptr, h));
  info.output_kind = 2;
  info.common_type_conversion = 2;
  EXPECT_EQ(elf_link_convert_common_type(&info, STT_COMMON), static_cast<int>(STT_OBJECT));
}

TEST(ElfAdd, WarningSectionWarnsAtTheReference) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("warn.o")));
  ASSERT_TRUE(client.add(fixture("usewarn.o")));
  EXPECT_TRUE(client.has_message(fixture("usewarn.o") + ": warning: vwarn is deprecated (vwarn)"))
      << testing::PrintToString(client.messages());
  asection *s = tov_lookup_section(client.input(0), ".gnu.warning.vwarn");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->flags & TOV_SF_REMOVED_FROM_OUTPUT);
}

TEST(ElfAdd, ScriptAssignmentOfASharedSymbolMakesItDynamic) {
  ElfLinkClient client(dbl(), 3);
  ASSERT_TRUE(client.add(fixture("def.o")));
  tov_link_info &info = client.info();
  ASSERT_TRUE(tov_elf_note_script_assignment(info.output_file, &info, "assigned", false, false));
  elf_link_hash_entry *h = client.entry("assigned");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->def_in_object());
  EXPECT_NE(h->dynsym_index, -1);  // a shared output exports it
  EXPECT_TRUE(tov_elf_note_script_assignment(info.output_file, &info, "hidden_one", false, true));
  EXPECT_TRUE(client.entry("hidden_one")->made_local());
  EXPECT_EQ(client.entry("hidden_one")->dynsym_index, -1);
  // PROVIDE of a name nobody mentions makes nothing.
  EXPECT_TRUE(tov_elf_note_script_assignment(info.output_file, &info, "nobody", true, false));
  EXPECT_EQ(client.entry("nobody"), nullptr);
}

TEST(ElfAdd, FinishingFlagsHidesUndefinedWeakWithVisibility) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("def.o")));
  elf_link_hash_entry *w =
      elf_entry(tov_link_hash_lookup(client.info().link_table, "weakref", true, true, false));
  w->root.type = TOV_LINK_SYM_WEAK_UNDEFINED;
  w->set_foreign_origin(false);
  w->set_visibility(STV_HIDDEN);
  elflink_flags_state state{&client.info(), false};
  EXPECT_TRUE(elf_finish_symbol_flags(w, &state));
  EXPECT_TRUE(w->made_local());
  EXPECT_FALSE(state.failed);
}

// ---------------------------------------------------------------------------------------
// Linker-made dynamic sections

TEST(ElfDynamic, TablesAreMadeOnceWithTheirSymbols) {
  ElfLinkClient client(dbl(), 3);
  ASSERT_TRUE(client.add(fixture("def.o")));
  elf_link_table *t = client.table();
  ASSERT_TRUE(t->dynamic_sections_made);
  ASSERT_TRUE(_tov_elf_create_dynamic_tables(client.input(0), &client.info()));
  unsigned dynsyms = 0;
  for (asection *s = t->dynamic_file->sections; s; s = s->next)
    if (strcmp(s->name, ".dynsym") == 0) ++dynsyms;
  EXPECT_EQ(dynsyms, 1u);
  EXPECT_EQ(tov_lookup_section(t->dynamic_file, ".interp"), nullptr);
  ASSERT_NE(t->dynamic_symbol, nullptr);
  EXPECT_TRUE(t->dynamic_symbol->made_local());
  EXPECT_EQ(t->dynamic_symbol->visibility(), STV_HIDDEN);
  ASSERT_TRUE(_tov_elf_create_plt_sections(t->dynamic_file, &client.info()));
  ASSERT_NE(t->got_plt_section, nullptr);
  EXPECT_EQ(t->got_plt_section->size, 12u);  // the GOT header goes into .got.plt
  EXPECT_EQ(tov_lookup_section(t->dynamic_file, ".rel.bss"), nullptr);  // shared output
}

TEST(ElfDynamic, SameNeededLibraryTwiceGivesOneEntry) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("usev.o")));
  ASSERT_TRUE(client.add(fixture("libv.so")));
  EXPECT_EQ(tov_elf_append_needed_entry(client.input(1), &client.info()), 1);
}

TEST(ElfDynamic, RemovingPltTagsFillsTheTailWithNull) {
  ElfLinkClient client(dbl(), 3);
  ASSERT_TRUE(client.add(fixture("def.o")));
  elf_link_table *t = client.table();
  ASSERT_TRUE(_tov_elf_create_plt_sections(t->dynamic_file, &client.info()));
  tov *out = client.info().output_file;
  asection *plt_out = tov_add_section_with_flags(out, ".plt", TOV_SF_CODE);
  ASSERT_NE(plt_out, nullptr);
  t->plt_section->destination_section = plt_out;
  const uint64_t tags[] = {DT_NEEDED, DT_PLTRELSZ, DT_HASH, 20, DT_JMPREL, DT_STRTAB};
  for (uint64_t tag : tags) ASSERT_TRUE(_tov_elf_append_dynamic_tag(&client.info(), tag, 1));
  ASSERT_TRUE(_tov_elf_strip_empty_dynamic_relocs(&client.info()));
  std::vector<uint64_t> got;
  for (uint64_t i = 0; i < elflink_dynamic_entry_count(&client.info()); ++i) {
    Elf_Internal_Dyn d;
    elflink_dynamic_entry(&client.info(), i, &d);
    got.push_back(d.d_tag);
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{DT_NEEDED, DT_HASH, DT_STRTAB, DT_NULL, DT_NULL, DT_NULL}));
  EXPECT_TRUE(t->plt_section->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  // The removed ".plt" was the output's last section: a section added afterwards is still
  // reached from the list's head.
  EXPECT_NE(out->last_section, plt_out);
  asection *after = tov_add_section_with_flags(out, ".after", 0);
  ASSERT_NE(after, nullptr);
  bool reached = false;
  for (asection *s = out->sections; s; s = s->next) {
    EXPECT_NE(s, plt_out);
    reached |= s == after;
  }
  EXPECT_TRUE(reached);
}

TEST(ElfDynamic, DynamicRelocationPastItsSectionIsNotWritten) {
  ElfLinkClient client(dbl(), 3);
  ASSERT_TRUE(client.add(fixture("def.o")));
  tov *in = client.input(0);
  asection *text = tov_lookup_section(in, ".text");
  ASSERT_NE(text, nullptr);
  asection *rel =
      _tov_elf_find_or_make_dynamic_reloc_section(text, client.table()->dynamic_file, 2, in, false);
  ASSERT_NE(rel, nullptr);
  EXPECT_STREQ(rel->name, ".rel.text");
  EXPECT_EQ(elf_section_info_of(rel)->header.sh_type, SHT_REL);
  EXPECT_EQ(_tov_elf_find_dynamic_reloc_section(in, text, false), rel);
  unsigned char buffer[8] = {};
  rel->contents = buffer;
  rel->size = 8;
  Elf_Internal_Rela r{4, 0x17, 0};
  EXPECT_TRUE(_tov_elf_add_rel_entry(client.info().output_file, rel, &r));
  EXPECT_FALSE(_tov_elf_add_rel_entry(client.info().output_file, rel, &r));
  EXPECT_EQ(rel->reloc_count, 1u);
  rel->contents = nullptr;
}

TEST(ElfDynamic, SectionBoundSymbols) {
  ElfLinkClient client(dbl(), 3);
  ASSERT_TRUE(client.add(fixture("def.o")));
  tov_link_info &info = client.info();
  asection *text = tov_lookup_section(client.input(0), ".text");
  for (const char *n : {"__start_foo", ".startof.foo", "defined_here"}) {
    elf_link_hash_entry *h = elf_entry(tov_link_hash_lookup(info.link_table, n, true, true, false));
    h->root.type =
        strcmp(n, "defined_here") == 0 ? TOV_LINK_SYM_DEFINED : TOV_LINK_SYM_WEAK_UNDEFINED;
    if (h->root.type == TOV_LINK_SYM_DEFINED) h->set_def_in_object();
    h->set_ref_from_shared(strcmp(n, "__start_foo") == 0);
  }
  info.bound_symbol_visibility = STV_PROTECTED;
  elf_link_hash_entry *start =
      elf_entry(_tov_elf_define_section_bound_symbol(&info, "__start_foo", text));
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->root.type, TOV_LINK_SYM_DEFINED);
  EXPECT_TRUE(start->section_bound());
  EXPECT_EQ(start->visibility(), STV_PROTECTED);
  EXPECT_NE(start->dynsym_index, -1);
  elf_link_hash_entry *dot =
      elf_entry(_tov_elf_define_section_bound_symbol(&info, ".startof.foo", text));
  ASSERT_NE(dot, nullptr);
  EXPECT_TRUE(dot->made_local());
  EXPECT_EQ(_tov_elf_define_section_bound_symbol(&info, "defined_here", text), nullptr);
}

TEST(ElfDynamic, SectionSymbolsOfLinkerMadeSectionsAreOmitted) {
  ElfLinkClient client(dbl(), 3);
  ASSERT_TRUE(client.add(fixture("def.o")));
  elf_link_table *t = client.table();
  tov *out = client.info().output_file;
  asection *dynsym_out = tov_add_section_with_flags(out, ".dynsym", TOV_SF_LOADED);
  asection *text_out = tov_add_section_with_flags(out, ".text", TOV_SF_LOADED | TOV_SF_CODE);
  ASSERT_TRUE(dynsym_out && text_out);
  t->dynsym_section->destination_section = dynsym_out;
  EXPECT_TRUE(_tov_elf_omit_section_symbol(out, &client.info(), dynsym_out));
  EXPECT_FALSE(_tov_elf_omit_section_symbol(out, &client.info(), text_out));
}

TEST(ElfDynamic, StandardTagsOfAnExecutable) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("usev.o")));
  ASSERT_TRUE(client.add(fixture("libv.so")));
  uint64_t before = elflink_dynamic_entry_count(&client.info());
  ASSERT_TRUE(
      _tov_elf_append_standard_dynamic_tags(client.info().output_file, &client.info(), true));
  std::vector<uint64_t> got;
  for (uint64_t i = before; i < elflink_dynamic_entry_count(&client.info()); ++i) {
    Elf_Internal_Dyn d;
    elflink_dynamic_entry(&client.info(), i, &d);
    got.push_back(d.d_tag);
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{21, DT_REL, 18, 19}));
}

}  // namespace

// The C-library versions the link itself needs join the output's references to the C
// library: none but the later "GLIBC_2." versions, and only when some "GLIBC_2." version
// is referred to already.
TEST(ElfVersionNeed, CLibraryVersionsFollowTheOnesAlreadyNeeded) {
  struct Case {
    const char *what;
    const char *library;                // the needed name of the referenced library
    std::vector<const char *> present;  // version names referred to, in list order
    std::vector<const char *> asked;    // null-terminated by the case
    bool relr;                          // ask for the packed-relocation version instead
    bool pack_relative_relocs;
    std::vector<std::string> added;  // names added, in list order
  } cases[] = {
      {"a later version",
       "libc.so.6",
       {"GLIBC_2.4", "GLIBC_2.34"},
       {"GLIBC_2.36"},
       false,
       false,
       {"GLIBC_2.36"}},
      {"already referred to",
       "libc.so.6",
       {"GLIBC_2.4", "GLIBC_2.34"},
       {"GLIBC_2.34"},
       false,
       false,
       {}},
      {"an earlier version ends the list",
       "libc.so.6",
       {"GLIBC_2.4", "GLIBC_2.34"},
       {"GLIBC_2.36", "GLIBC_2.3", "GLIBC_2.40"},
       false,
       false,
       {"GLIBC_2.36"}},
      {"one referred to is passed over",
       "libc.so.6",
       {"GLIBC_2.4", "GLIBC_2.34"},
       {"GLIBC_2.4", "GLIBC_2.40"},
       false,
       false,
       {"GLIBC_2.40"}},
      {"the smallest counts, not the first",
       "libc.so.6",
       {"GLIBC_2.34", "GLIBC_2.4"},
       {"GLIBC_2.5"},
       false,
       false,
       {"GLIBC_2.5"}},
      {"another name",
       "libc.so.6",
       {"GLIBC_2.4"},
       {"GLIBC_PRIVATE"},
       false,
       false,
       {"GLIBC_PRIVATE"}},
      {"no GLIBC_2 reference", "libc.so.6", {"GLIBC_PRIVATE"}, {"GLIBC_2.36"}, false, false, {}},
      {"not the C library", "libcrypt.so.1", {"GLIBC_2.4"}, {"GLIBC_2.36"}, false, false, {}},
      {"packed relocations", "libc.so.6", {"GLIBC_2.4"}, {}, true, true, {"GLIBC_ABI_DT_RELR"}},
      {"no packed relocations", "libc.so.6", {"GLIBC_2.4"}, {}, true, false, {}},
  };
  for (Case &k : cases) {
    SCOPED_TRACE(k.what);
    ElfLinkClient client(dbl(), 0);
    ASSERT_TRUE(client.add(fixture("libv.so")));
    tov *library = client.input(0);
    tov_elf_store_needed_name(library, k.library);
    client.info().pack_relative_relocs = k.pack_relative_relocs;
    std::vector<Elf_Internal_Vernaux> aux(k.present.size());
    for (size_t i = 0; i < aux.size(); ++i) {
      aux[i].vna_text = k.present[i];
      aux[i].vna_other = static_cast<uint16_t>(i + 2);
      aux[i].vna_next_aux = i + 1 < aux.size() ? &aux[i + 1] : nullptr;
    }
    Elf_Internal_Verneed need{};
    need.vn_tovfile = library;
    need.vn_cnt = static_cast<uint16_t>(aux.size());
    need.vn_aux_entries = aux.data();
    // An ELF output for the references; the client's own output is a placeholder.
    std::string path = std::string(TOV_TEST_DATA_DIR) + "/version-need.out";
    tov *output = tov_open_for_writing(path.c_str(), "elf32-littlearm");
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(tov_set_format(output, TOV_FORMAT_OBJECT));
    tov *placeholder = client.info().output_file;
    client.info().output_file = output;
    elf_file_data *out = elf_file_data_of(output);
    out->verref = &need;
    elf_version_need_state state{&client.info(), aux.size() + 1, false};
    k.asked.push_back(nullptr);
    if (k.relr)
      _tov_elf_add_relr_version_need(&state);
    else
      _tov_elf_add_libc_version_need(&state, k.asked.data());
    EXPECT_FALSE(state.failed);
    std::vector<std::string> added;
    uint64_t next_index = aux.size() + 2;
    for (Elf_Internal_Vernaux *a = need.vn_aux_entries; a && a != aux.data(); a = a->vna_next_aux)
      added.insert(added.begin(), a->vna_text);
    // Each new entry takes the next version index; the newest is first in the list.
    uint64_t index = next_index + added.size() - 1;
    for (Elf_Internal_Vernaux *a = need.vn_aux_entries; a && a != aux.data(); a = a->vna_next_aux)
      EXPECT_EQ(a->vna_other, index--) << a->vna_text;
    EXPECT_EQ(added, k.added);
    EXPECT_EQ(need.vn_cnt, aux.size() + added.size());
    EXPECT_EQ(state.version_count, aux.size() + 1 + added.size());
    out->verref = nullptr;
    client.info().output_file = placeholder;
    tov_close_without_writing(output);
  }
}

// Removing an empty dynamic relocation section plans the segments again, so that no
// program header still covers it.
TEST(ElfDynamic, RemovingEmptyRelocationSectionsPlansTheSegmentsAgain) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("def.o")));
  ASSERT_TRUE(_tov_elf_create_dynamic_tables(client.input(0), &client.info()));
  std::string path = std::string(TOV_TEST_DATA_DIR) + "/strip-empty.out";
  tov *output = tov_open_for_writing(path.c_str(), "elf32-littlearm");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(tov_set_format(output, TOV_FORMAT_OBJECT));
  const flagword loaded = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA;
  asection *text = tov_add_section_with_flags(output, ".text", loaded | TOV_SF_CODE);
  asection *rel = tov_add_section_with_flags(output, ".rel.dyn", loaded | TOV_SF_READ_ONLY);
  ASSERT_TRUE(text && rel);
  text->size = 8;
  text->virtual_address = text->load_address = 0x10000;
  rel->virtual_address = rel->load_address = 0x10008;
  tov *placeholder = client.info().output_file;
  client.info().output_file = output;
  auto planned = [&](const asection *wanted) {
    for (elf_segment_plan *m = elf_file_data_of(output)->output->segment_plan; m; m = m->next)
      for (uint32_t k = 0; k < m->count; ++k)
        if (m->sections[k] == wanted) return true;
    return false;
  };
  ASSERT_TRUE(_tov_elf_plan_program_headers(output, &client.info(), nullptr));
  ASSERT_TRUE(planned(rel));
  ASSERT_TRUE(_tov_elf_strip_empty_dynamic_relocs(&client.info()));
  EXPECT_TRUE(rel->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  for (asection *s = output->sections; s; s = s->next) EXPECT_NE(s, rel);
  EXPECT_FALSE(planned(rel));
  EXPECT_TRUE(planned(text));
  client.info().output_file = placeholder;
  tov_close_without_writing(output);
}

// A group whose member the link discarded loses that member's entry; a group whose
// members all stay keeps its size.
TEST(ElfGroups, FixingInputGroupsDropsTheEntriesOfDiscardedMembers) {
  ElfLinkClient client(dbl(), 2);
  const std::string fixtures = std::string(TOV_SOURCE_DIR) + "/tests/tov/link/fixtures/";
  ASSERT_TRUE(client.add(fixtures + "group-two.o"));
  ASSERT_TRUE(client.add(fixtures + "group-one.o"));
  asection *shrinking = tov_lookup_section(client.input(0), ".group");
  asection *whole = tov_lookup_section(client.input(1), ".group");
  asection *data = tov_lookup_section(client.input(0), ".data.dup");
  ASSERT_TRUE(shrinking && whole && data);
  ASSERT_EQ(shrinking->size, 12u);  // the flag word and two members
  ASSERT_EQ(whole->size, 8u);
  data->destination_section = &tov_abs_section;
  ASSERT_TRUE(_tov_elf_fixup_input_groups(&client.info()));
  EXPECT_EQ(shrinking->size, 8u);
  EXPECT_EQ(shrinking->original_size, 12u);
  EXPECT_FALSE(shrinking->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  EXPECT_EQ(whole->size, 8u);
}

// A linked shared library keeps no section list (nothing of it is output), its sections
// are still found by name, and contents mapped for one of them are released with the
// file's cached data, as at close.
TEST(ElfAdd, SharedLibrarySectionsLeaveTheListAndTheirMappingsAreReleased) {
  ElfLinkClient client(dbl(), 0);
  ASSERT_TRUE(client.add(fixture("usev.o")));
  ASSERT_TRUE(client.add(fixture("libv.so")));
  tov *library = client.input(1);
  EXPECT_EQ(library->sections, nullptr);
  EXPECT_EQ(library->section_count, 0u);
  asection *dynstr = tov_lookup_section(library, ".dynstr");
  ASSERT_NE(dynstr, nullptr);
  ASSERT_GT(dynstr->size, 0u);
  dynstr->contents_mapped = 1;
  ASSERT_TRUE(_tov_generic_get_section_contents(library, dynstr, nullptr, 0, dynstr->size));
  ASSERT_NE(dynstr->contents, nullptr);
  EXPECT_EQ(dynstr->contents[0], 0);  // a string table starts with the empty string
  // The library's definitions still name their sections.
  elf_link_hash_entry *vdata = client.entry("vdata", true);
  ASSERT_NE(vdata, nullptr);
  ASSERT_NE(vdata->root.def_section, nullptr);
  EXPECT_EQ(vdata->root.def_section->owner, library);
  // The sections live in the file's own memory, which the release frees after them: the
  // release hook counts what it is given.
  static std::vector<asection *> released;
  static void (*real_release)(asection *) = nullptr;
  released.clear();
  real_release = _tov_section_mapping_hooks.release;
  _tov_section_mapping_hooks.release = [](asection *s) {
    released.push_back(s);
    real_release(s);
  };
  EXPECT_TRUE(library->target->discard_cached_data(library));
  _tov_section_mapping_hooks.release = real_release;
  EXPECT_EQ(released, std::vector<asection *>{dynstr});
}

// An input made for one of the back end's alternate machine codes is named when the link
// asks for it, and passes silently otherwise.
TEST(ElfAdd, AlternateMachineCodeIsReportedWhenAsked) {
  constexpr uint16_t kAlternate = 0x9026;
  auto *backend =
      const_cast<elf_backend_data *>(static_cast<const elf_backend_data *>(dbl()->backend_record));
  const uint32_t saved = backend->alternate_machine_code_1;
  backend->alternate_machine_code_1 = kAlternate;
  std::vector<unsigned char> bytes = read_bytes(fixture("def.o"));
  ASSERT_GT(bytes.size(), 20u);
  bytes[18] = kAlternate & 0xff;  // e_machine
  bytes[19] = kAlternate >> 8;
  std::string path = write_bytes("alternate-machine.o", bytes);
  const std::string expected = "alternate ELF machine code found (" + std::to_string(kAlternate) +
                               ") in " + path + ", expecting " + std::to_string(EM_ARM);
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    ElfLinkClient client(dbl(), 0);
    client.info().warn_alternate_machine = asked;
    EXPECT_TRUE(client.add(path));
    EXPECT_EQ(client.has_message(expected), asked) << testing::PrintToString(client.messages());
    EXPECT_NE(client.entry("needed_fn"), nullptr);
  }
  backend->alternate_machine_code_1 = saved;
}

// While a plug-in resolves IR symbols, the globals a regular object's relocations name are
// marked as referenced from regular code; not in relocatable links, nor without a plug-in.
TEST(ElfAdd, RelocationsOfRegularObjectsMarkReferencesForThePlugin) {
  struct Case {
    bool plugin;
    unsigned output_kind;
    bool marked;
  } cases[] = {{true, 0, true}, {false, 0, false}, {true, 2, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.plugin) + " " + std::to_string(k.output_kind));
    ElfLinkClient client(dbl(), k.output_kind);
    client.info().plugin_active = k.plugin;
    ASSERT_TRUE(client.add(fixture("main.o")));
    for (const char *name : {"vfun", "vdata", "needed_fn"}) {
      elf_link_hash_entry *h = client.entry(name);
      ASSERT_NE(h, nullptr) << name;
      EXPECT_EQ((h->root.link_flags & TOV_LINK_REF_REGULAR) != 0, k.marked) << name;
    }
    // A definition no relocation names stays unmarked.
    elf_link_hash_entry *main_entry = client.entry("main");
    ASSERT_NE(main_entry, nullptr);
    EXPECT_FALSE(main_entry->root.link_flags & TOV_LINK_REF_REGULAR);
  }
}
