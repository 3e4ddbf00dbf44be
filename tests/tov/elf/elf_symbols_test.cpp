// ELF symbols on the read side: static and dynamic symbol tables of ARM objects, shared
// objects and executables (the fixtures of make-symbol-fixtures.sh), their version texts,
// the dynamic symbols of files without section headers, Thumb functions and mapping
// symbols, and malformed version tables and dynamic segments patched byte by byte.
// Expectations come from the sources, version scripts and link commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/elf/elf_fixture.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-symbols.h"

using namespace elftest;

namespace {

// ---------------------------------------------------------------------------------------
// Helpers

// The library messages reported while a test runs: their formats, or the text of those
// buffered during format detection (which arrive as "%s").
std::vector<std::string> g_messages;
// Formats other than "%s" are stored unexpanded, without touching their arguments, which is why
// expected messages further down contain literal "%pB" and "%ld". The argument list is read just
// for "%s", where one string is known to follow.
void record_message(const char *format, va_list ap) {
  if (strcmp(format, "%s") == 0)
    g_messages.push_back(va_arg(ap, const char *));
  else
    g_messages.push_back(format);
}

// Holds the hook for the length of a scope and puts the previous handler back at its end. It has
// to be created before the image is opened, because some messages are reported while the format is
// being recognized. The texts live in g_messages, which the constructor empties, so two captures
// cannot be nested without losing the messages of the outer one.
struct MessageCapture {
  tov_error_handler_type old;
  MessageCapture() : old(tov_install_error_hook(record_message)) { g_messages.clear(); }
  ~MessageCapture() { tov_install_error_hook(old); }
  // Matches a part of a message, so a test can leave out a prefix that varies, such as the file
  // name in a text that arrived already formatted.
  bool saw(const std::string &text) const {
    for (const std::string &m : g_messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

struct Symbols {
  std::vector<asymbol *> list;
  // Stays -1 when the size of the array cannot be determined, so a failed size query and a failed
  // read look the same to the tests.
  long count = -1;
};

// Follows the two-step protocol of the target: first ask how many bytes the pointer array needs,
// then pass an array of at least that size to be filled. A negative size ends the read early and
// leaves the error of the library in place for the caller to check.
Symbols read_symbols(tov *file, bool dynamic) {
  Symbols s;
  long bytes = dynamic ? file->target->dynamic_symbol_array_size(file)
                       : file->target->symbol_array_size(file);
  if (bytes < 0) return s;
  // The size already includes a terminating null pointer: a stripped file reports the size of one
  // pointer for zero symbols. One more slot is added, so that file gets an array of 8 / 8 + 1 = 2
  // entries with 8-byte pointers.
  s.list.assign(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1, nullptr);
  s.count = dynamic ? file->target->read_dynamic_symbols(file, s.list.data())
                    : file->target->read_symbols(file, s.list.data());
  // Cuts off the terminator and the spare slot so that loops over the list meet symbols alone. A
  // call that needs a null-terminated array has to append the null again.
  if (s.count >= 0) s.list.resize(static_cast<size_t>(s.count));
  return s;
}

// "name version section" of a symbol, version as "@x", "@@x" or nothing.
std::string describe(tov *file, asymbol *s) {
  bool hidden = false;
  const char *v = file->target->symbol_version_text(file, s, false, &hidden);
  std::string text = std::string(s->name) + " ";
  // A null and an empty version text give the same result, nothing between the two spaces, which
  // is why the expected entry of __tls_get_addr has two spaces in a row.
  if (v && *v) text += std::string(hidden ? "@" : "@@") + v;
  return text + " " + s->section->name;
}

// A multiset ignores the order of the table, which may differ between builds of the same library,
// but still counts duplicates.
std::multiset<std::string> described(tov *file, const Symbols &s) {
  std::multiset<std::string> out;
  for (asymbol *sym : s.list) out.insert(describe(file, sym));
  return out;
}

// Returns the first symbol of that name, or null. The default value_bit of all ones accepts any
// value; otherwise bit 1 of the value must match, so 0 and 2 are the useful arguments.
asymbol *find(const Symbols &s, const char *name, tov_vma value_bit = ~tov_vma{0}) {
  for (asymbol *sym : s.list)
    if (strcmp(sym->name, name) == 0 && (value_bit == ~tov_vma{0} || (sym->value & 2) == value_bit))
      return sym;
  return nullptr;
}

// The cast depends on the asymbol being the leading `base` member of an elf_symbol, so it is valid
// just for symbols that came from an ELF reader.
unsigned char branch_type(asymbol *s) {
  return elf_symbol_target_internal(reinterpret_cast<elf_symbol *>(s)->internal);
}

using elftest::le::get;
using elftest::le::put;

// The file offset of the section header with this name.
size_t section_header(const std::string &b, const std::string &name) {
  // Reads the raw ELF32 header: e_shoff at 32, e_shnum at 48 and e_shstrndx at 50. Working on the
  // bytes keeps the patches independent of the reader they are meant to test.
  unsigned count = get(b, 48, 2), names = get(b, 50, 2);
  size_t shoff = get(b, 32, 4);
  // Headers are 40 bytes long with sh_offset at 16, so this is the file offset of the section name
  // strings.
  size_t table = get(b, shoff + 40 * names + 16, 4);
  // Starts at 1 because entry 0 of a section header table is the reserved null entry.
  for (unsigned i = 1; i < count; ++i) {
    size_t h = shoff + 40 * i;
    // Comparing one character more than the name takes in the terminating NUL. Without it a search
    // for ".gnu.version" could stop at ".gnu.version_r" or ".gnu.version_d".
    if (b.compare(table + get(b, h, 4), name.size() + 1, name.c_str(), name.size() + 1) == 0)
      return h;
  }
  ADD_FAILURE() << "no section " << name;
  return 0;
}

// Of a file without section headers: the file offset of an address, and of the d_val of
// the first dynamic entry with this tag.
size_t offset_of_address(const std::string &b, uint32_t address) {
  // Goes through the 32-byte program headers, whose table offset is at 28 and whose count is at
  // 44. The address must lie within p_filesz, as the zero-filled rest of a segment has no bytes in
  // the file.
  size_t phoff = get(b, 28, 4);
  for (unsigned i = 0; i < get(b, 44, 2); ++i) {
    size_t p = phoff + 32 * i;
    uint32_t vaddr = get(b, p + 8, 4), filesz = get(b, p + 16, 4);
    if (get(b, p, 4) == PT_LOAD && address >= vaddr && address < vaddr + filesz)
      return get(b, p + 4, 4) + (address - vaddr);
  }
  ADD_FAILURE() << "no segment holds " << address;
  return 0;
}
// Returns the offset of the tag word of the entry, so callers add 4 to reach its value. The walk
// goes through 8-byte entries until the null tag, and 0 means that the tag is absent; 0 is
// otherwise the offset of the ELF header and cannot be an entry.
size_t dynamic_entry(const std::string &b, uint32_t tag) {
  size_t phoff = get(b, 28, 4);
  for (unsigned i = 0; i < get(b, 44, 2); ++i) {
    size_t p = phoff + 32 * i;
    if (get(b, p, 4) != PT_DYNAMIC) continue;
    for (size_t d = get(b, p + 4, 4); get(b, d, 4) != 0; d += 8)
      if (get(b, d, 4) == tag) return d;
  }
  return 0;
}

// Yields null both when the image cannot be opened and when it is not recognized as an object. In
// the second case the file is closed here, so callers have nothing to release.
FilePtr open_image(const std::string &bytes) {
  tov *file = _tov_open_memory_image("patched", nullptr, bytes.data(), bytes.size());
  if (!file) return nullptr;
  if (!tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    tov_close(file);
    return nullptr;
  }
  return FilePtr(file);
}

// The dynamic symbols every build of sym-libv.c exports (sym-libv.map).
const std::multiset<std::string> kLibvDynamic = {
    "__tls_get_addr  *UND*",      "counter @@VERS_1 .data", "bar @@VERS_2 .text",
    "per_thread @@VERS_2 .tdata", "old @@VERS_1 .text",     "foo @VERS_1 .text",
    "foo @@VERS_2 .text",
};

// The dynamic symbols of sym-exec: what it needs of both libraries; counter was copied
// into the executable's data.
const std::multiset<std::string> kExecDynamic = {
    "foo @VERS_2 *UND*",
    "bar @VERS_2 *UND*",
    "wfunc @W_1 *UND*",
    "counter @VERS_1 .bss",
};

// ---------------------------------------------------------------------------------------
// Dynamic symbols and versions of the fixtures

struct DynamicCase {
  const char *fixture;
  // A pointer, so that the builds of one library share a single table of expected symbols.
  const std::multiset<std::string> *expected;
  // Set for the "-nosh" fixtures, where sections are derived from the dynamic segment and one
  // expected section name differs.
  bool without_section_headers;
};

// The fixtures differ in hash table style and in whether section headers survive, but the symbols
// must come out the same for each build of a source.
class DynamicSymbols : public testing::TestWithParam<DynamicCase> {};

TEST_P(DynamicSymbols, NamesVersionsAndSections) {
  const DynamicCase &c = GetParam();
  FilePtr file = open_as(fixture(c.fixture), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  Symbols d = read_symbols(file.get(), true);
  ASSERT_EQ(d.count, static_cast<long>(c.expected->size()));
  std::multiset<std::string> got = described(file.get(), d);
  if (c.without_section_headers) {
    // .bss of the executable is not known without headers: copied data is an object.
    std::multiset<std::string> fixed;
    for (std::string s : got) {
      // Rewrites the result rather than the expectation, so that kExecDynamic can serve both forms
      // of the executable.
      if (s == "counter @VERS_1 .data") s = "counter @VERS_1 .bss";
      fixed.insert(s);
    }
    got = fixed;
  }
  EXPECT_EQ(got, *c.expected);
  for (asymbol *s : d.list) {
    EXPECT_TRUE(s->flags & TOV_SYM_DYNAMIC) << s->name;
    // Undefined symbols are neither global nor local.
    if (s->section == &tov_und_section) EXPECT_FALSE(s->flags & (TOV_SYM_GLOBAL | TOV_SYM_LOCAL));
  }
  // Reading also records the count in the file object, so both numbers have to agree.
  EXPECT_EQ(file->dynamic_symbol_count, static_cast<uint32_t>(d.count));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DynamicSymbols,
                         testing::Values(DynamicCase{"sym-libv-sysv.so", &kLibvDynamic, false},
                                         DynamicCase{"sym-libv-gnu.so", &kLibvDynamic, false},
                                         DynamicCase{"sym-libv-both.so", &kLibvDynamic, false},
                                         DynamicCase{"sym-libv-stripped.so", &kLibvDynamic, false},
                                         DynamicCase{"sym-libv-sysv-nosh.so", &kLibvDynamic, true},
                                         DynamicCase{"sym-libv-gnu-nosh.so", &kLibvDynamic, true},
                                         DynamicCase{"sym-exec", &kExecDynamic, false},
                                         DynamicCase{"sym-exec-nosh", &kExecDynamic, true}));

TEST(DynamicSymbols, FlagsFromBindingAndType) {
  FilePtr file = open_as(fixture("sym-libv-both.so"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  Symbols d = read_symbols(file.get(), true);
  ASSERT_GT(d.count, 0);
  // Compares the whole flag word rather than testing single bits, so an extra flag fails as well.
  EXPECT_EQ(find(d, "counter")->flags, TOV_SYM_GLOBAL | TOV_SYM_OBJECT | TOV_SYM_DYNAMIC);
  EXPECT_EQ(find(d, "bar")->flags, TOV_SYM_GLOBAL | TOV_SYM_FUNCTION | TOV_SYM_DYNAMIC);
  EXPECT_EQ(find(d, "per_thread")->flags, TOV_SYM_GLOBAL | TOV_SYM_THREAD_LOCAL | TOV_SYM_DYNAMIC);
  // An undefined symbol without a function or object type carries nothing but the dynamic flag.
  EXPECT_EQ(find(d, "__tls_get_addr")->flags, TOV_SYM_DYNAMIC);
}

TEST(DynamicSymbols, BaseVersionOnlyWhenAsked) {
  FilePtr file = open_as(fixture("sym-libv-both.so"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  Symbols d = read_symbols(file.get(), true);
  ASSERT_GT(d.count, 0);
  elf_file_data *data = elf_file_data_of(file.get());
  // The first definition is the file's own name, libv.so.1, with VER_FLG_BASE.
  ASSERT_GE(data->verdef_count, 3u);
  EXPECT_EQ(data->verdef[0].vd_flags, VER_FLG_BASE);
  EXPECT_STREQ(data->verdef[0].vd_name, "libv.so.1");
  EXPECT_STREQ(data->verdef[1].vd_name, "VERS_1");
  // Definitions are linked through vd_next_def as well as being adjacent in the array, and a
  // walker may use either form.
  EXPECT_EQ(data->verdef[1].vd_next_def, &data->verdef[2]);

  auto *sym = reinterpret_cast<elf_symbol *>(find(d, "bar"));
  // Starts out true although the first case expects false, which proves that the call writes the
  // flag even where there is no version to print.
  bool hidden = true;
  struct Case {
    uint16_t version;
    bool base;
    const char *text;
    bool hidden;
  };
  // The top bit of a version number marks it hidden and the rest is the index: 0x8002 is index 2,
  // VERS_1, shown as hidden. Index 0 is local, index 1 the base, and 9 belongs to none of the
  // definitions or references of this library, so it prints as corrupt.
  const Case cases[] = {
      {0, false, "", false},          {1, false, "", false},           {1, true, "Base", false},
      {2, false, "VERS_1", false},    {0x8002, false, "VERS_1", true}, {3, false, "VERS_2", false},
      {9, false, "<corrupt>", false},
  };
  for (const Case &c : cases) {
    // The version is planted directly in the symbol that was read, so one fixture covers numbers
    // which a linker would not produce for it.
    sym->version = c.version;
    EXPECT_STREQ(_tov_elf_symbol_version_text(file.get(), &sym->base, c.base, &hidden), c.text)
        << c.version;
    EXPECT_EQ(hidden, c.hidden) << c.version;
  }
  // A definition named after the symbol itself prints nothing unless the base is wanted.
  const char *saved = sym->base.name;
  // Index 3 is the definition VERS_2, and renaming the symbol makes the two names equal. The
  // borrowed name is put back afterwards.
  sym->base.name = "VERS_2";
  sym->version = 3;
  EXPECT_STREQ(_tov_elf_symbol_version_text(file.get(), &sym->base, false, &hidden), "");
  EXPECT_STREQ(_tov_elf_symbol_version_text(file.get(), &sym->base, true, &hidden), "VERS_2");
  sym->base.name = saved;
}

TEST(DynamicSymbols, NoVersionTablesGiveNoText) {
  FilePtr file = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  Symbols s = read_symbols(file.get(), false);
  ASSERT_GT(s.count, 0);
  bool hidden = false;
  // A null result means that the file has no version information at all, which differs from the
  // empty text for an unversioned symbol. Asking for the base version does not change that.
  EXPECT_EQ(file->target->symbol_version_text(file.get(), s.list[0], true, &hidden), nullptr);
}

// The references of the executable name two libraries; without section headers they
// come through the dynamic segment and are chained as well, so that a symbol versioned
// against the second library finds its version.
TEST(VersionReferences, ChainedThroughBothLibraries) {
  for (const char *name : {"sym-exec", "sym-exec-nosh"}) {
    FilePtr file = open_as(fixture(name), TOV_FORMAT_OBJECT);
    ASSERT_TRUE(file) << name;
    Symbols d = read_symbols(file.get(), true);
    ASSERT_EQ(d.count, 4) << name;
    elf_file_data *data = elf_file_data_of(file.get());
    ASSERT_EQ(data->verref_count, 2u) << name;
    std::set<std::string> files;
    unsigned reached = 0;
    // Follows the links instead of the array. If the chain stopped after the first library,
    // `reached` would be 1 while verref_count still said 2.
    for (Elf_Internal_Verneed *r = data->verref; r; r = r->vn_next_ref, ++reached)
      files.insert(r->vn_file_name);
    EXPECT_EQ(reached, 2u) << name;
    EXPECT_EQ(files, (std::set<std::string>{"libv.so.1", "libw.so.1"})) << name;
    bool hidden = false;
    // The symbol wfunc comes from the second library, so its version can be found only by going
    // past the first reference record.
    EXPECT_STREQ(_tov_elf_symbol_version_text(file.get(), find(d, "wfunc"), false, &hidden), "W_1");
    // Versions of references count as hidden, which gives them a single "@" in printed names.
    EXPECT_TRUE(hidden);
  }
}

// ---------------------------------------------------------------------------------------
// Static symbols, Thumb state and mapping symbols

TEST(StaticSymbols, ArrayKeepsTableOrder) {
  FilePtr file = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  Symbols s = read_symbols(file.get(), false);
  elf_file_data *data = elf_file_data_of(file.get());
  // The table includes the reserved null symbol at index 0, while the array leaves it out. Eight
  // table entries therefore become seven symbols.
  size_t entries = data->symbol_table_header.sh_size / ELF32_SYM_SIZE;
  ASSERT_EQ(s.count, static_cast<long>(entries - 1));
  // Reads the same table again in raw form as the yardstick. With no buffers supplied the function
  // allocates the result, which is why it is freed below.
  Elf_Internal_Sym *raw = tov_elf_get_elf_syms(file.get(), &data->symbol_table_header, entries, 0,
                                               nullptr, nullptr, nullptr);
  ASSERT_NE(raw, nullptr);
  // Relocation symbol index k names element k - 1.
  for (size_t k = 1; k < entries; ++k) {
    auto *e = reinterpret_cast<elf_symbol *>(s.list[k - 1]);
    // Compares the name offset and info byte, which the reader passes through. The value is left
    // out because the Thumb bit and the section address may have been taken off it.
    EXPECT_EQ(e->internal.st_name, raw[k].st_name) << k;
    EXPECT_EQ(e->internal.st_info, raw[k].st_info) << k;
  }
  free(raw);
  EXPECT_EQ(file->symbol_count, static_cast<uint32_t>(s.count));
}

TEST(StaticSymbols, ThumbStateMappingSymbolsAndCommons) {
  FilePtr file = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  Symbols s = read_symbols(file.get(), false);
  ASSERT_GT(s.count, 0);
  asymbol *thumb = find(s, "thumb_func"), *arm = find(s, "arm_func");
  ASSERT_TRUE(thumb && arm);
  // The Thumb bit leaves the value and becomes the branch type.
  EXPECT_EQ(thumb->value, 0u);
  // ARM ELF marks a Thumb function by an odd address. Once the bit is stripped the branch type is
  // the sole record of the state, so both halves of the conversion are checked.
  EXPECT_EQ(branch_type(thumb), TARGET_STATE_THUMB);
  EXPECT_EQ(branch_type(arm), TARGET_STATE_ARM);
  EXPECT_EQ(arm->value % 4, 0u);
  EXPECT_EQ(thumb->flags, TOV_SYM_GLOBAL | TOV_SYM_FUNCTION);
  EXPECT_STREQ(thumb->section->name, ".text");

  unsigned mapping = 0;
  // Mapping symbols such as $t and $a mark where Thumb and ARM code begin. In a relocatable object
  // they need the keep flag, as they still describe the code after later processing.
  for (asymbol *sym : s.list)
    if (sym->name[0] == '$') {
      ++mapping;
      EXPECT_TRUE(sym->flags & TOV_SYM_KEEP) << sym->name;
      EXPECT_TRUE(file->target->is_format_marker_symbol(file.get(), sym)) << sym->name;
    }
  // The object holds both Thumb and ARM code, so there must be at least one marker for each; the
  // check also keeps the loop from passing on an empty set.
  EXPECT_GE(mapping, 2u);

  asymbol *common = find(s, "common_value");
  ASSERT_TRUE(common);
  // Compared by address: common symbols belong to one shared section object and not to a section
  // of the file.
  EXPECT_EQ(common->section, &tov_com_section);
  EXPECT_EQ(common->value, 4u);  // the size of an int
  // A common symbol is not yet a definition, so it does not get the global flag that other
  // external symbols carry.
  EXPECT_FALSE(common->flags & TOV_SYM_GLOBAL);

  asymbol *file_symbol = find(s, "sym-thumb.c");
  ASSERT_TRUE(file_symbol);
  EXPECT_EQ(file_symbol->flags, TOV_SYM_LOCAL | TOV_SYM_FILE | TOV_SYM_DEBUGGING);
}

// In a linked file st_value is an address, so the reader has to subtract the address of the
// section. The value 0 for foo_old, which lies at the start of .text, shows the subtraction.
TEST(StaticSymbols, ValuesOfSharedObjectsAreSectionRelative) {
  FilePtr file = open_as(fixture("sym-libv-both.so"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  Symbols s = read_symbols(file.get(), false);
  ASSERT_GT(s.count, 0);
  Symbols d = read_symbols(file.get(), true);
  asymbol *foo_new = find(s, "foo_new"), *foo_old = find(s, "foo_old"), *bar = find(s, "bar");
  ASSERT_TRUE(foo_new && foo_old && bar);
  // foo_old and foo_new are Thumb functions of 2 or 4 bytes laid out first; bar is ARM.
  EXPECT_EQ(foo_old->value, 0u);
  EXPECT_EQ(branch_type(foo_new), TARGET_STATE_THUMB);
  EXPECT_EQ(branch_type(bar), TARGET_STATE_ARM);
  EXPECT_EQ(foo_new->value % 2, 0u);
  // The dynamic foo@@VERS_2 is foo_new.
  bool hidden = false;
  // Two dynamic symbols are called foo, so the version text is needed to pick the one that foo_new
  // implements; foo@VERS_1 is skipped.
  for (asymbol *sym : d.list)
    if (strcmp(sym->name, "foo") == 0 &&
        strcmp(_tov_elf_symbol_version_text(file.get(), sym, false, &hidden), "VERS_2") == 0) {
      EXPECT_EQ(sym->value, foo_new->value);
      EXPECT_EQ(branch_type(sym), TARGET_STATE_THUMB);
    }
  // Mapping symbols of linked files get no keep flag.
  for (asymbol *sym : s.list)
    if (sym->name[0] == '$') EXPECT_FALSE(sym->flags & TOV_SYM_KEEP) << sym->name;
}

TEST(StaticSymbols, StrippedFileHasNone) {
  FilePtr file = open_as(fixture("sym-libv-stripped.so"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  // A missing static table is not an error: the answer is room for the terminating null alone. A
  // missing dynamic table is refused with -1 instead, as DynamicSymbols.NoneWithoutTable checks.
  EXPECT_EQ(file->target->symbol_array_size(file.get()), static_cast<long>(sizeof(asymbol *)));
  Symbols s = read_symbols(file.get(), false);
  EXPECT_EQ(s.count, 0);
}

TEST(StaticSymbols, TableLargerThanFileIsTruncated) {
  std::string bytes = read_bytes(fixture("sym-thumb.o"));
  // Offset 20 of a section header is sh_size. The new value, 256 MiB, is far beyond the end of the
  // file, but the headers themselves stay readable, so the file is still recognized and the
  // failure appears when the array size is requested.
  put(bytes, section_header(bytes, ".symtab") + 20, 4, 0x10000000);
  MessageCapture capture;
  FilePtr file = open_image(bytes);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->target->symbol_array_size(file.get()), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);
}

TEST(DynamicSymbols, NoneWithoutTable) {
  FilePtr file = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->target->dynamic_symbol_array_size(file.get()), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

// ---------------------------------------------------------------------------------------
// Malformed version tables

struct VersionCase {
  const char *what;
  const char *fixture;
  // Edits the bytes of the file in place before it is opened, so the reader sees the damage as if
  // it had been on disk.
  std::function<void(std::string &)> patch;
  long count;            // dynamic symbols read, or -1
  const char *message;   // a message expected, or null
  tov_error_type error;  // with count -1
};

class MalformedVersions : public testing::TestWithParam<VersionCase> {};

TEST_P(MalformedVersions, Read) {
  const VersionCase &c = GetParam();
  std::string bytes = read_bytes(fixture(c.fixture));
  c.patch(bytes);
  // Installed ahead of open_image so that complaints made during recognition are recorded too; the
  // cases without an expected message rely on that.
  MessageCapture capture;
  FilePtr file = open_image(bytes);
  ASSERT_TRUE(file);
  // Clears what opening may have left behind, so the error compared below must come from reading
  // the symbols.
  tov_set_error(TOV_ERR_NONE);
  Symbols d = read_symbols(file.get(), true);
  EXPECT_EQ(d.count, c.count);
  if (c.count < 0) EXPECT_EQ(tov_get_error(), c.error);
  if (c.message)
    EXPECT_TRUE(capture.saw(c.message)) << c.what;
  else
    EXPECT_TRUE(g_messages.empty()) << c.what << ": " << g_messages.front();
}

// Offsets inside the executable's .gnu.version_r: the first record and its first
// auxiliary entry.
size_t verneed(const std::string &b) { return get(b, section_header(b, ".gnu.version_r") + 16, 4); }

// The patches address raw fields. In a section header, 16 is sh_offset, 20 sh_size and 28 sh_info,
// the record count. In a reference record, 4 is vn_file, 8 vn_aux and 12 vn_next. A damaged record
// makes the whole dynamic read fail with -1, whereas a count of 0 or a version table of the wrong
// size still gives all the symbols.
INSTANTIATE_TEST_SUITE_P(
    Patched, MalformedVersions,
    testing::Values(
        // A reference section that counts no records is not taken as one.
        VersionCase{"reference count 0", "sym-exec",
                    [](std::string &b) { put(b, section_header(b, ".gnu.version_r") + 28, 4, 0); },
                    4, nullptr, TOV_ERR_NONE},
        VersionCase{"reference count past the table", "sym-exec",
                    [](std::string &b) { put(b, section_header(b, ".gnu.version_r") + 28, 4, 99); },
                    -1, "%pB: .gnu.version_r invalid entry", TOV_ERR_BAD_VALUE},
        VersionCase{"vn_next past the table", "sym-exec",
                    [](std::string &b) { put(b, verneed(b) + 12, 4, 0x1000); }, -1,
                    "%pB: .gnu.version_r invalid entry", TOV_ERR_BAD_VALUE},
        VersionCase{"vn_aux past the table", "sym-exec",
                    [](std::string &b) { put(b, verneed(b) + 8, 4, 0x7fffffff); }, -1,
                    "%pB: .gnu.version_r invalid entry", TOV_ERR_BAD_VALUE},
        VersionCase{"vn_file past the strings", "sym-exec",
                    [](std::string &b) { put(b, verneed(b) + 4, 4, 0x7fffffff); }, -1,
                    "%pB: .gnu.version_r invalid entry", TOV_ERR_BAD_VALUE},
        VersionCase{"vd_ndx 0", "sym-libv-both.so",
                    [](std::string &b) {
                      // Offset 4 of a definition is vd_ndx. Index 0 stands for local symbols, so a
                      // definition cannot carry it.
                      put(b, get(b, section_header(b, ".gnu.version_d") + 16, 4) + 4, 2, 0);
                    },
                    -1, "%pB: .gnu.version_d invalid entry", TOV_ERR_BAD_VALUE},
        VersionCase{"vd_next past the table", "sym-libv-both.so",
                    [](std::string &b) {
                      // Offset 16 of a definition is vd_next, the distance to the following
                      // record; 0x10000 leads out of the section.
                      put(b, get(b, section_header(b, ".gnu.version_d") + 16, 4) + 16, 4, 0x10000);
                    },
                    -1, "%pB: .gnu.version_d invalid entry", TOV_ERR_BAD_VALUE},
        VersionCase{"version table of another size", "sym-libv-both.so",
                    [](std::string &b) { put(b, section_header(b, ".gnu.version") + 20, 4, 8); }, 7,
                    "%pB: version count (%ld) does not match symbol count (%ld)", TOV_ERR_NONE}));

TEST(MalformedVersions, ShortAuxiliaryChainShortensCount) {
  std::string bytes = read_bytes(fixture("sym-exec"));
  // The first reference's first auxiliary entry ends its chain while more are announced.
  size_t ref = verneed(bytes);
  unsigned announced = get(bytes, ref + 2, 2);
  ASSERT_GE(announced, 1u);
  // Claims two entries more than the chain holds. With 2 announced, the record now says 4, and the
  // reader must bring vn_cnt back to the 2 it can reach.
  put(bytes, ref + 2, 2, announced + 2);
  size_t aux = ref + get(bytes, ref + 8, 4);
  // Each step adds vna_next, at offset 12, to the position of the current entry. Starting from the
  // first entry, announced - 1 steps lead to the last one.
  for (unsigned i = 1; i < announced; ++i) aux += get(bytes, aux + 12, 4);
  // A next distance of 0 ends the chain whatever the count in the reference says.
  put(bytes, aux + 12, 4, 0);
  FilePtr file = open_image(bytes);
  ASSERT_TRUE(file);
  ASSERT_EQ(read_symbols(file.get(), true).count, 4);
  EXPECT_EQ(elf_file_data_of(file.get())->verref[0].vn_cnt, announced);
}

TEST(MalformedVersions, DefaultVersionNamedAfterSoname) {
  FilePtr file = open_as(fixture("sym-libv-both.so"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  // The stored name is what the default definition will be called, so it has to be set before the
  // version tables are read with the default requested.
  tov_elf_store_needed_name(file.get(), "libv.so.1");
  ASSERT_TRUE(_tov_elf_read_version_tables(file.get(), true));
  elf_file_data *data = elf_file_data_of(file.get());
  // Definitions 1 to 3 (base, VERS_1, VERS_2), no references: the default is index 4.
  ASSERT_EQ(data->verdef_count, 4u);
  // Version indices start at 1 and array positions at 0, so position 3 holds index 4, the first
  // index that the three real definitions leave free.
  EXPECT_EQ(data->verdef[3].vd_ndx, 4u);
  EXPECT_STREQ(data->verdef[3].vd_name, "libv.so.1");
  EXPECT_STREQ(data->verdef[3].vd_aux_entries->vda_text, "libv.so.1");

  FilePtr object = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(object);
  // Without a stored name the default definition cannot be named, so the request fails; the same
  // call succeeds once the name is set.
  EXPECT_FALSE(_tov_elf_read_version_tables(object.get(), true));  // no DT_SONAME recorded
  tov_elf_store_needed_name(object.get(), "libx.so");
  ASSERT_TRUE(_tov_elf_read_version_tables(object.get(), true));
  // The object defines no versions, yet the array gets three places, with the default in the last
  // of them at position 2.
  EXPECT_EQ(elf_file_data_of(object.get())->verdef_count, 3u);
  EXPECT_STREQ(elf_file_data_of(object.get())->verdef[2].vd_name, "libx.so");
}

// ---------------------------------------------------------------------------------------
// Dynamic segments of files without section headers

struct SegmentCase {
  const char *what;
  const char *fixture;
  std::function<void(std::string &)> patch;
  // False when the damage already prevents recognition, in which case no symbols are read and
  // `count` is not looked at.
  bool recognized;
  long count;  // dynamic symbols, -1 when the array size fails
};

class DynamicSegment : public testing::TestWithParam<SegmentCase> {};

// Files without section headers have their dynamic segment examined while they are being
// recognized, so most of the damage shows up as a file that does not open at all rather than as a
// failed symbol read.
TEST_P(DynamicSegment, Read) {
  const SegmentCase &c = GetParam();
  std::string bytes = read_bytes(fixture(c.fixture));
  c.patch(bytes);
  MessageCapture capture;
  FilePtr file = open_image(bytes);
  ASSERT_EQ(file != nullptr, c.recognized) << c.what;
  if (!file) return;
  Symbols d = read_symbols(file.get(), true);
  EXPECT_EQ(d.count, c.count) << c.what;
}

// The GNU hash table of sym-libv-gnu-nosh.so: header, buckets and chains.
struct GnuHash {
  // These are offsets in the file and not addresses, so they can be passed to get and put
  // directly.
  size_t header, buckets, chains;
  uint32_t nbuckets, symoffset;
};
// Locates the parts of the table from its 16-byte header: bucket count, first hashed symbol,
// number of filter words and shift. The filter has 4-byte words in ELF32, so with one filter word
// and 3 buckets, the buckets start 20 bytes after the header and the chains 32.
GnuHash gnu_hash(const std::string &b) {
  GnuHash h{};
  size_t entry = dynamic_entry(b, DT_GNU_HASH);
  // All fields stay 0 when the file has no GNU hash table.
  if (!entry) return h;
  h.header = offset_of_address(b, get(b, entry + 4, 4));
  h.nbuckets = get(b, h.header, 4);
  h.symoffset = get(b, h.header + 4, 4);
  h.buckets = h.header + 16 + 4 * get(b, h.header + 8, 4);
  h.chains = h.buckets + 4 * h.nbuckets;
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Patched, DynamicSegment,
    testing::Values(
        SegmentCase{"as made", "sym-libv-gnu-nosh.so", [](std::string &) {}, true, 7},
        SegmentCase{"all buckets empty", "sym-libv-gnu-nosh.so",
                    [](std::string &b) {
                      // The symbol count has to be worked out from the hash table, as there is no
                      // section header to give a size. With no bucket in use nothing tells how
                      // many symbols exist, so the file opens but the array size is refused.
                      GnuHash h = gnu_hash(b);
                      for (uint32_t i = 0; i < h.nbuckets; ++i) put(b, h.buckets + 4 * i, 4, 0);
                    },
                    true, -1},
        SegmentCase{"bucket below symoffset", "sym-libv-gnu-nosh.so",
                    [](std::string &b) {
                      // Symbols below symoffset are not hashed and have no chain word, so a bucket
                      // that points to one would lead to a position ahead of the chain array.
                      GnuHash h = gnu_hash(b);
                      put(b, h.buckets, 4, h.symoffset - 1);
                    },
                    false, 0},
        SegmentCase{"chain without end bit", "sym-libv-gnu-nosh.so",
                    [](std::string &b) {
                      // The low bit of a chain word marks the last symbol of its chain. With it
                      // cleared up to the end of the file, the walk runs out of data before it
                      // finds an end.
                      GnuHash h = gnu_hash(b);
                      // Every chain value even up to the end of the file.
                      for (size_t p = h.chains; p + 4 <= b.size(); p += 4)
                        put(b, p, 4, get(b, p, 4) & ~1u);
                    },
                    false, 0},
        SegmentCase{"buckets all on one chain", "sym-libv-gnu-nosh.so",
                    [](std::string &b) {
                      GnuHash h = gnu_hash(b);
                      for (uint32_t i = 0; i < h.nbuckets; ++i)
                        put(b, h.buckets + 4 * i, 4, h.symoffset);
                    },
                    true, 7},
        SegmentCase{"symbol name past DT_STRSZ", "sym-libv-sysv-nosh.so",
                    [](std::string &b) {
                      // Symbols are 16 bytes long with st_name first, so adding 16 skips the null
                      // symbol and damages the name of the first real one.
                      size_t symtab =
                          offset_of_address(b, get(b, dynamic_entry(b, DT_SYMTAB) + 4, 4));
                      put(b, symtab + 16, 4, 0x7fffffff);
                    },
                    false, 0},
        SegmentCase{"DT_SYMENT of another size", "sym-libv-sysv-nosh.so",
                    [](std::string &b) { put(b, dynamic_entry(b, DT_SYMENT) + 4, 4, 24); }, false,
                    0},
        SegmentCase{"symbol table outside every segment", "sym-libv-sysv-nosh.so",
                    [](std::string &b) { put(b, dynamic_entry(b, DT_SYMTAB) + 4, 4, 0xfffffff0); },
                    false, 0},
        SegmentCase{"DT_HASH count past the file", "sym-libv-sysv-nosh.so",
                    [](std::string &b) {
                      // The second word of a DT_HASH table is its chain count, which equals the
                      // number of dynamic symbols; this one asks for far more than the file can
                      // hold.
                      put(b, offset_of_address(b, get(b, dynamic_entry(b, DT_HASH) + 4, 4)) + 4, 4,
                          0x0fffffff);
                    },
                    false, 0}));

TEST(DynamicSegment, VersionsNeedDT_VERSYM) {
  std::string bytes = read_bytes(fixture("sym-libv-sysv-nosh.so"));
  // Changes the tag word itself, hence no 4 added to the offset. The value stays, but the reader
  // no longer recognizes the entry.
  put(bytes, dynamic_entry(bytes, DT_VERSYM), 4, 0x6ffffeff);  // an unknown tag
  FilePtr file = open_image(bytes);
  ASSERT_TRUE(file);
  elf_file_data *data = elf_file_data_of(file.get());
  EXPECT_EQ(data->dynamic_segment_versym, nullptr);
  // The definitions are dropped along with the version numbers, although their own dynamic entry
  // is untouched: without DT_VERSYM nothing links a symbol to a definition.
  EXPECT_EQ(data->dynamic_segment_verdef, nullptr);
  Symbols d = read_symbols(file.get(), true);
  ASSERT_EQ(d.count, 7);
  bool hidden;
  EXPECT_EQ(file->target->symbol_version_text(file.get(), d.list[0], false, &hidden), nullptr);
}

TEST(DynamicSegment, CorruptStringTableIsEndedAndUsed) {
  std::string bytes = read_bytes(fixture("sym-libv-sysv-nosh.so"));
  uint32_t strtab = get(bytes, dynamic_entry(bytes, DT_STRTAB) + 4, 4);
  uint32_t size = get(bytes, dynamic_entry(bytes, DT_STRSZ) + 4, 4);
  // Overwrites the final NUL of the string table, so the last string has no end. The reader
  // reports this, ends the table itself and carries on, which the seven symbols below confirm.
  bytes[offset_of_address(bytes, strtab) + size - 1] = 'x';
  MessageCapture capture;
  FilePtr file = open_image(bytes);
  ASSERT_TRUE(file);
  EXPECT_TRUE(capture.saw(": DT_STRTAB table is corrupt"));
  EXPECT_EQ(read_symbols(file.get(), true).count, 7);
}

TEST(DynamicSegment, SectionsMadeOnDemand) {
  FilePtr file = open_as(fixture("sym-libv-sysv-nosh.so"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  Symbols d = read_symbols(file.get(), true);
  ASSERT_EQ(d.count, 7);
  // Looked up after the symbols are read, since that is what creates sections in a file that has
  // no headers to list them.
  asection *text = tov_lookup_section(file.get(), ".text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->flags & (TOV_SF_CODE | TOV_SF_LOADED), TOV_SF_CODE | TOV_SF_LOADED);
  // The symbol and the lookup must share one section object, not two of the same name.
  EXPECT_EQ(find(d, "bar")->section, text);
  EXPECT_STREQ(find(d, "per_thread")->section->name, ".tdata");
  // A zeroed symbol has no type, so there is no hint whether it is code, data or thread-local, and
  // it falls back to the absolute section.
  Elf_Internal_Sym notype{};
  EXPECT_EQ(_tov_elf_section_for_dynamic_symbol(file.get(), &notype), &tov_abs_section);

  FilePtr with_headers = open_as(fixture("sym-libv-sysv.so"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(with_headers);
  // With real section headers present nothing is made up, and the caller gets null for the same
  // symbol.
  EXPECT_EQ(_tov_elf_section_for_dynamic_symbol(with_headers.get(), &notype), nullptr);
}

// Checks the translation from address to file offset on hand-made headers. The first segment gives
// 0x1170 - 0x1100 + 0x100 = 0x170 with 0x10 bytes left, so a request for 0x11 bytes fails. Its
// alignment extends the match down to 0x1000, which maps to offset 0 with 0x80 + 0x100 = 0x180
// bytes left.
TEST(DynamicSegment, FileOffsetOfAddress) {
  Elf_Internal_Phdr headers[3] = {};
  headers[0] = {.p_type = PT_LOAD,
                .p_offset = 0x100,
                .p_vaddr = 0x1100,
                .p_filesz = 0x80,
                .p_memsz = 0x200,
                .p_align = 0x1000};
  headers[1] = {
      .p_type = PT_LOAD, .p_offset = 0x400, .p_vaddr = 0x5000, .p_filesz = 0x40, .p_align = 0};
  headers[2] = {.p_type = PT_LOAD,
                .p_offset = 0x800,
                .p_vaddr = 0xfffffffffffffff0ull,
                .p_filesz = 0x100,
                .p_align = 1};
  struct Case {
    tov_vma address;
    tov_size_type size;
    file_ptr offset;
    tov_size_type left;
  } cases[] = {
      {0x1100, 0x10, 0x100, 0x80},
      {0x1170, 0x10, 0x170, 0x10},
      {0x1170, 0x11, -1, 0},        // past p_filesz, although inside p_memsz
      {0x1000, 0x4, 0x0, 0x180},    // in the alignment unit below p_vaddr
      {0x5000, 0x40, 0x400, 0x40},  // p_align 0: no rounding
      {0x4ff0, 0x4, -1, 0},
      {0xfffffffffffffff0ull, 0x8, -1, 0},  // the segment's end wraps around
      {0x6000, 0, -1, 0},
  };
  for (const Case &c : cases) {
    // A value no case expects, so the failing rows also prove that the function sets the remainder
    // to 0.
    tov_size_type left = 99;
    EXPECT_EQ(elf_file_offset_of_address(headers, 3, c.address, c.size, &left), c.offset)
        << std::hex << c.address;
    EXPECT_EQ(left, c.left) << std::hex << c.address;
  }
}

// ---------------------------------------------------------------------------------------
// Other entries of the vectors

TEST(Entries, LocalLabels) {
  // Local are the prefixes ".L", ".." and "_.L_", and also "L" with digits followed by the
  // character \001. The digits alone do not suffice, as "L123" shows, and neither does another
  // control character.
  struct Case {
    const char *name;
    bool local;
  } cases[] = {
      {".Lfoo", true},      {"..x", true},   {"_.L_x", true}, {"L1\001", true},
      {"L1\001rest", true}, {"L123", false}, {"Lfoo", false}, {"L1\002", false},
      {".foo", false},      {"foo", false},  {"", false},
  };
  FilePtr file = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  for (const Case &c : cases)
    EXPECT_EQ(file->target->local_label_test(file.get(), c.name), c.local) << c.name;
}

TEST(Entries, NearestLineFromSymbolsAlone) {
  FilePtr file = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  Symbols s = read_symbols(file.get(), false);
  // read_symbols trims the terminator, but this entry takes a bare pointer without a length, so
  // the null is put back.
  s.list.push_back(nullptr);
  asection *text = tov_lookup_section(file.get(), ".text");
  ASSERT_TRUE(text);
  const char *file_name = nullptr, *function = nullptr;
  // Starts at 7 so that the 0 expected below must have been written by the call: the symbols give
  // a function name but no line number.
  unsigned line = 7, discriminator = 0;
  // Offset 2 lies inside thumb_func, which starts at 0 and comes before arm_func at 0x10.
  ASSERT_TRUE(file->target->find_source_position(file.get(), s.list.data(), text, 2, &file_name,
                                                 &function, &line, &discriminator));
  EXPECT_STREQ(function, "thumb_func");
  EXPECT_EQ(line, 0u);
  // With neither debug information nor symbols there is nothing to search, so the same position is
  // now refused.
  EXPECT_FALSE(file->target->find_source_position(file.get(), nullptr, text, 2, &file_name,
                                                  &function, &line, &discriminator));
}

TEST(Entries, NeededNamesAndLibraryClass) {
  FilePtr exec = open_as(fixture("sym-exec"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(exec);
  elf_needed_entry *list = nullptr;
  ASSERT_TRUE(tov_elf_read_needed_names(exec.get(), &list));
  // Linked against libv before libw: the list comes out in reverse.
  std::vector<std::string> names;
  for (elf_needed_entry *e = list; e; e = e->next) {
    names.push_back(e->name);
    EXPECT_EQ(e->file, exec.get());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"libw.so.1", "libv.so.1"}));

  FilePtr object = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(object);
  // The list still points to the entries of the executable here, so the null expected next shows
  // that the call resets it. An object without a dynamic section counts as a success with an empty
  // list.
  ASSERT_TRUE(tov_elf_read_needed_names(object.get(), &list));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(tov_elf_shared_object_name(object.get()), nullptr);
  // The value 0x13 has a bit outside the flags: 3 comes back and 0x10 is dropped. The target id
  // held in object_flags must not be disturbed by the store.
  tov_elf_store_dynamic_library_flags(object.get(), 0x13);
  EXPECT_EQ(tov_elf_dynamic_library_flags(object.get()), 3);
  EXPECT_EQ(elf_file_data_of(object.get())->object_flags & ELF_OBJECT_TARGET_ID_MASK, ARM_ELF_DATA);

  // Both getters accept a null file and answer with null and 0.
  EXPECT_EQ(tov_elf_shared_object_name(nullptr), nullptr);
  EXPECT_EQ(tov_elf_dynamic_library_flags(nullptr), 0);
}

TEST(Entries, ArchitectureOfAnotherKindRefused) {
  FilePtr file = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(file);
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(file->target->set_architecture(file.get(), TOV_ARCH_M68K, 0));
  // The refusal is reported through the return value alone and leaves the error state untouched.
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
  EXPECT_TRUE(file->target->set_architecture(file.get(), TOV_ARCH_ARM, 0));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Images in memory

namespace memory_image {

// The address space the reader serves: `bytes` from `start` on.
tov_vma g_start;
std::string g_bytes;
// When not 0, read_memory fails with this number before it looks at the address. It is shared by
// the tests, so each of them sets it before opening an image.
int g_fail_errno;
// Returns 0 or an errno value, the convention that the in-memory opener expects of its callback. A
// request that is only partly covered fails as a whole.
int read_memory(tov_vma address, tov_byte *buffer, tov_size_type size) {
  if (g_fail_errno) return g_fail_errno;
  // Compares remaining lengths instead of adding address and size, which could wrap around. With
  // 0x54 bytes served, a request for 8 bytes at offset 0x50 finds 4 left and fails.
  if (address < g_start || address - g_start > g_bytes.size() ||
      size > g_bytes.size() - (address - g_start))
    return EFAULT;
  memcpy(buffer, g_bytes.data() + (address - g_start), size);
  return 0;
}

// A 52-byte header and one PT_LOAD at p_offset 0, p_vaddr 0x10000, p_align 0x1000.
std::string minimal_image() {
  // 0x54 is 84: the 52-byte ELF header followed directly by one 32-byte program header. The
  // section header fields stay 0, so the image announces none.
  std::string b(0x54, '\0');
  // After the magic come the 32-bit class, little-endian data and version 1, which have to agree
  // with the template file.
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
  put(b, 16, 2, ET_EXEC);
  put(b, 18, 2, EM_ARM);
  put(b, 20, 4, 1);
  put(b, 28, 4, 52);  // e_phoff
  put(b, 40, 2, 52);
  put(b, 42, 2, 32);
  put(b, 44, 2, 1);
  size_t p = 52;
  put(b, p, 4, PT_LOAD);
  put(b, p + 8, 4, 0x10000);
  put(b, p + 12, 4, 0x10000);
  // Both the file size and the memory size of the segment cover the whole image, headers included,
  // so reading this one segment brings in everything.
  put(b, p + 16, 4, 0x54);
  put(b, p + 20, 4, 0x54);
  put(b, p + 28, 4, 0x1000);
  return b;
}

TEST(MemoryImage, LoadBaseFromFirstSegment) {
  // The template is an unrelated object; it supplies the target for the new file and none of its
  // contents.
  FilePtr templ = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(templ);
  g_start = 0x7f0000;
  g_bytes = minimal_image();
  g_fail_errno = 0;
  tov_vma base = 0;
  FilePtr image(tov_elf32_open_from_memory(templ.get(), 0x7f0000, 0, &base, read_memory));
  ASSERT_TRUE(image);
  // The load base is the difference between where the image is and where it was linked: 0x7f0000 -
  // 0x10000 = 0x7e0000.
  EXPECT_EQ(base, 0x7e0000u);
  EXPECT_STREQ(image->filename, "<in-memory>");
  EXPECT_EQ(image->target, templ->target);
  EXPECT_TRUE(image->flags & TOV_FILE_IN_MEMORY);
  EXPECT_TRUE(tov_recognize_format(image.get(), TOV_FORMAT_OBJECT));
}

// The public entry hands ELF templates to their back end and refuses the others.
TEST(MemoryImage, ProcessImageThroughTheTemplatesBackEnd) {
  FilePtr templ = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(templ);
  g_start = 0x7f0000;
  g_bytes = minimal_image();
  g_fail_errno = 0;
  const char *name = nullptr;
  FilePtr image(tov_object_from_process_image(templ.get(), 0x7f0000, 0, &name, read_memory));
  ASSERT_TRUE(image);
  EXPECT_STREQ(name, "<in-memory>");
  EXPECT_EQ(image->target, templ->target);

  // Kept as a plain pointer, so it has to be destroyed by hand at the end of the test.
  tov *binary = _tov_new_file_object();
  ASSERT_NE(binary, nullptr);
  ASSERT_NE(tov_find_target("binary", binary), nullptr);
  tov_clear_error();
  // The binary target has no back end that can read a process image, so the call is refused as an
  // invalid operation before an image comes into being.
  EXPECT_EQ(tov_object_from_process_image(binary, 0x7f0000, 0, &name, read_memory), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  _tov_destroy_file_object(binary);
}

TEST(MemoryImage, Refused) {
  FilePtr templ = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(templ);
  g_start = 0x7f0000;
  struct Case {
    const char *what;
    std::function<void(std::string &)> patch;
    int fail_errno;
    tov_error_type error;
  } cases[] = {
      {"big-endian header", [](std::string &b) { b[5] = 2; }, 0, TOV_ERR_WRONG_FORMAT},
      {"64-bit class", [](std::string &b) { b[4] = 2; }, 0, TOV_ERR_WRONG_FORMAT},
      {"no program headers", [](std::string &b) { put(b, 44, 2, 0); }, 0, TOV_ERR_WRONG_FORMAT},
      {"program header size 40", [](std::string &b) { put(b, 42, 2, 40); }, 0,
       TOV_ERR_WRONG_FORMAT},
      {"no PT_LOAD", [](std::string &b) { put(b, 52, 4, PT_NOTE); }, 0, TOV_ERR_WRONG_FORMAT},
      {"reader fails", [](std::string &) {}, EIO, TOV_ERR_SYSTEM_CALL},
      {"segment outside the memory", [](std::string &b) { put(b, 52 + 16, 4, 0x100000); }, 0,
       TOV_ERR_SYSTEM_CALL},
      // Section headers the image does not hold, and a segment too short for the header
      // whose section-header fields would be cleared.
      {"image shorter than its header",
       [](std::string &b) {
         // Announces one 40-byte section header at 0x100, past the end of the memory, and shrinks
         // the segment to 16 bytes, less than the 52 of the ELF header.
         put(b, 32, 4, 0x100);
         put(b, 46, 2, 40);
         put(b, 48, 2, 1);
         put(b, 52 + 16, 4, 16);
       },
       0, TOV_ERR_WRONG_FORMAT},
  };
  for (const Case &c : cases) {
    // Starts from an undamaged image, so the patches of earlier cases do not add up.
    g_bytes = minimal_image();
    c.patch(g_bytes);
    g_fail_errno = c.fail_errno;
    // Cleared so that the errno checked after a failing reader must come from this call. The
    // number returned by the reader has to reach the caller unchanged.
    errno = 0;
    EXPECT_EQ(tov_elf32_open_from_memory(templ.get(), 0x7f0000, 0, nullptr, read_memory), nullptr)
        << c.what;
    EXPECT_EQ(tov_get_error(), c.error) << c.what;
    if (c.fail_errno) EXPECT_EQ(errno, c.fail_errno) << c.what;
  }
  g_fail_errno = 0;
}

// An executable laid out at its load addresses: its dynamic symbols are read back from
// the image, through the section headers when the image covers them, else through the
// dynamic segment.
TEST(MemoryImage, ExecutableReadBack) {
  FilePtr templ = open_as(fixture("sym-thumb.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(templ);
  std::string file = read_bytes(fixture("sym-exec"));
  size_t phoff = get(file, 28, 4);
  unsigned phnum = get(file, 44, 2);
  // Starts with an empty range, highest possible low end and lowest possible high end, so the
  // first loadable segment sets both.
  uint32_t low = ~0u, high = 0;
  for (unsigned i = 0; i < phnum; ++i) {
    size_t p = phoff + 32 * i;
    if (get(file, p, 4) != PT_LOAD) continue;
    // p_vaddr - p_offset is the address at which byte 0 of the file would lie. With segments at
    // 0x10000 from offset 0 and at 0x11f00 from offset 0xf00, the results are 0x10000 and 0x11000,
    // and the minimum is where the ELF header sits.
    low = std::min(low, get(file, p + 8, 4) - get(file, p + 4, 4));
    // Uses p_memsz at 20 and not p_filesz, so that memory without file contents is served as well.
    high = std::max(high, get(file, p + 8, 4) + get(file, p + 20, 4));
  }
  g_start = low;
  // Filled with zeros, as a loader would leave gaps and .bss; the second loop then copies in just
  // the bytes that the file has.
  g_bytes.assign(high - low, '\0');
  for (unsigned i = 0; i < phnum; ++i) {
    size_t p = phoff + 32 * i;
    if (get(file, p, 4) != PT_LOAD) continue;
    // The removed and inserted lengths are equal, so the string keeps its size and later segments
    // stay at their addresses.
    g_bytes.replace(get(file, p + 8, 4) - low, get(file, p + 16, 4), file, get(file, p + 4, 4),
                    get(file, p + 16, 4));
  }
  g_fail_errno = 0;
  // Starts at 1 so that the 0 expected below cannot be a leftover.
  tov_vma base = 1;
  FilePtr image(tov_elf32_open_from_memory(templ.get(), low, 0, &base, read_memory));
  ASSERT_TRUE(image);
  EXPECT_EQ(base, 0u);  // an executable is loaded where it was linked
  ASSERT_TRUE(tov_recognize_format(image.get(), TOV_FORMAT_OBJECT));
  Symbols d = read_symbols(image.get(), true);
  EXPECT_EQ(described(image.get(), d).size(), 4u);
  EXPECT_EQ(d.count, 4);
}

}  // namespace memory_image

namespace {

// The probe lists dynamic symbols with "@" and "@@" version texts.
TEST(Probe, DynamicSymbolsWithVersions) {
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {"-D", fixture("sym-exec-nosh")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("dynamic symbols: 4\n"), std::string::npos) << r.out;
  // The flags 0x8008 combine dynamic and function. Being undefined, these symbols have neither the
  // global nor the local bit.
  for (const char *line : {"symbol foo value=0x0 flags=0x00008008 section=*UND* version=@VERS_2\n",
                           "symbol wfunc value=0x0 flags=0x00008008 section=*UND* version=@W_1\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  r = testrun::run(TOV_PROBE_PATH, {"-D", fixture("sym-libv-sysv.so")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The "=" ahead of the "@" matters: it keeps this text from matching a line with "@@VERS_1".
  EXPECT_NE(r.out.find(" section=.text version=@VERS_1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" section=.text version=@@VERS_2\n"), std::string::npos) << r.out;
}

// The probe lists the static symbols in table order: the file symbol, mapping symbols
// kept in a relocatable object, Thumb functions at even values, the common symbol with
// its size; in the executable the Thumb _start sits at an even section offset too.
TEST(Probe, StaticSymbolsOfThumbCode) {
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {"-s", fixture("sym-thumb.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  // One unbroken string, so the order of the symbols and the absence of others between them are
  // checked together with their values. The markers $t.0 and $a.1 have 0x21, local plus keep.
  EXPECT_NE(r.out.find("symbols: 7\n"
                       "symbol sym-thumb.c value=0x0 flags=0x00004005 section=*ABS*\n"
                       "symbol $t.0 value=0x0 flags=0x00000021 section=.text\n"
                       "symbol $a.1 value=0x10 flags=0x00000021 section=.text\n"
                       "symbol thumb_func value=0x0 flags=0x0000000a section=.text\n"
                       "symbol shared_value value=0x0 flags=0x00010002 section=.data\n"
                       "symbol arm_func value=0x10 flags=0x0000000a section=.text\n"
                       "symbol common_value value=0x4 flags=0x00010000 section=*COM*\n"),
            std::string::npos)
      << r.out;
  r = testrun::run(TOV_PROBE_PATH, {"-s", fixture("sym-exec")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Searched line by line because the executable also contains symbols not listed here. Its $t.0
  // has flags 0x1, without the keep bit 0x20 that the relocatable object shows.
  for (const char *line : {"symbol main_thumb value=0x0 flags=0x0000000a section=.text\n",
                           "symbol _start value=0x2a flags=0x0000000a section=.text\n",
                           "symbol foo value=0x0 flags=0x00000008 section=*UND*\n",
                           "symbol exec_data value=0x0 flags=0x00010002 section=.data\n",
                           "symbol $t.0 value=0x0 flags=0x00000001 section=.text\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

// The probe lists the "@plt" symbols of the executable's PLT: one per function it calls
// in the libraries, at the entries after the PLT header, in the order of .rel.plt; a file
// without section headers has no PLT relocation section to make them from.
TEST(Probe, PltSymbolsOfAnExecutable) {
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {"-p", fixture("sym-exec")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first entry lies at 0x20, past the header of the PLT, and the others follow at steps of
  // 0x10: 0x20, 0x30, 0x40.
  EXPECT_NE(r.out.find("synthetic symbols: 3\n"
                       "symbol foo@plt value=0x20 flags=0x0020800a section=.plt\n"
                       "symbol bar@plt value=0x30 flags=0x0020800a section=.plt\n"
                       "symbol wfunc@plt value=0x40 flags=0x0020800a section=.plt\n"),
            std::string::npos)
      << r.out;
  r = testrun::run(TOV_PROBE_PATH, {"-p", fixture("sym-exec-nosh")});
  // Finding no PLT relocations is an ordinary result for the probe, with exit status 0 and a count
  // of 0.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("synthetic symbols: 0\n"), std::string::npos) << r.out;
}

// Symbols without a name (st_name 0) in a relocatable object and in a separate debug file
// (make-nameless-symbols.py): the section symbol is known by its section's name, the file
// symbol, the nameless function and the nameless absolute object keep the empty name
// rather than taking the name of the section they lie in.
struct NamelessRow {
  const char *name;
  tov_vma value;
  const char *section;
};
// In table order: the file symbol, the section symbol, the nameless function at 4, the nameless
// absolute object at 0x40 and, for contrast, a function with a name. Both tests below compare
// against these rows by position.
constexpr NamelessRow kNamelessRows[] = {
    {"", 0x0, "*ABS*"},  {".text", 0x0, ".text"}, {"", 0x4, ".text"},
    {"", 0x40, "*ABS*"}, {"main", 0x0, ".text"},
};
constexpr const char *kNamelessFiles[] = {"nameless-symbols.o", "nameless-symbols.debug"};

TEST(StaticSymbols, NamelessSymbolsKeepTheEmptyName) {
  for (const char *name : kNamelessFiles) {
    SCOPED_TRACE(name);
    FilePtr file = open_as(fixture(name), TOV_FORMAT_OBJECT);
    ASSERT_TRUE(file);
    Symbols s = read_symbols(file.get(), false);
    // Asserted before the loop, which indexes the list by the number of rows.
    ASSERT_EQ(s.count, static_cast<long>(std::size(kNamelessRows)));
    for (size_t i = 0; i < std::size(kNamelessRows); ++i) {
      SCOPED_TRACE(i);
      EXPECT_STREQ(s.list[i]->name, kNamelessRows[i].name);
      EXPECT_EQ(s.list[i]->value, kNamelessRows[i].value);
      EXPECT_STREQ(s.list[i]->section->name, kNamelessRows[i].section);
    }
  }
}

TEST(Probe, NamelessSymbolsKeepTheEmptyName) {
  for (const char *name : kNamelessFiles) {
    SCOPED_TRACE(name);
    testrun::Result r = testrun::run(TOV_PROBE_PATH, {"-s", fixture(name)});
    ASSERT_EQ(r.status, 0) << r.err;
    // "symbol <name> value=0x<hex> flags=... section=<section>", in table order.
    std::string listed;
    // The leading newline ties the match to the start of a line, and the space after "symbol"
    // passes over the "symbols: N" heading. That heading also supplies the newline ahead of the
    // first symbol.
    for (size_t at = r.out.find("\nsymbol "); at != std::string::npos;
         at = r.out.find("\nsymbol ", at + 1)) {
      size_t end = r.out.find('\n', at + 1);
      std::string line = r.out.substr(at + 1, end - at - 1);
      std::string before_flags = line.substr(0, line.find(" flags="));
      // Leaves out the flags, which these rows do not state: "symbol main value=0x0 flags=...
      // section=.text" becomes "symbol main value=0x0 section=.text". An empty name shows as two
      // spaces after "symbol".
      listed += before_flags + line.substr(line.find(" section=")) + "\n";
    }
    std::string expected;
    for (const NamelessRow &row : kNamelessRows) {
      char value[32];
      // The cast gives the argument the exact type that "%llx" requires, whatever integer type
      // tov_vma is.
      std::snprintf(value, sizeof value, "0x%llx", static_cast<unsigned long long>(row.value));
      expected +=
          std::string("symbol ") + row.name + " value=" + value + " section=" + row.section + "\n";
    }
    EXPECT_EQ(listed, expected) << r.out;
  }
}

}  // namespace
