// ARM relocations read through the library from the files of fixtures/reloc (made by
// fixtures/reloc/make-fixtures.sh): REL entries of compiled and assembled objects, RELA
// entries made byte by byte, the checks of symbol indexes, counts and types, dynamic
// relocations of a shared object, and the "@plt" symbols of an executable linked against
// a shared library.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/tov/arm/arm_fixture.h"
#include "tov/arm/elf32-arm-plt.h"
#include "tov/elf/elf-secserv.h"

namespace {

std::string reloc_fixture(const std::string &name) { return armtest::fixture("reloc/" + name); }

struct Reloc {
  uint64_t offset;
  std::string type;
  std::string symbol;
  int64_t addend;
  bool operator==(const Reloc &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Reloc &r) {
  return os << "{0x" << std::hex << r.offset << ", " << r.type << ", " << r.symbol << ", "
            << std::dec << r.addend << "}";
}

// An opened and recognised fixture with its symbols read.
struct Object {
  tovtest::FilePtr file;
  std::vector<asymbol *> symbols;
  std::vector<asymbol *> dynamic_symbols;

  explicit Object(const std::string &name) {
    file.reset(tov_open_for_reading(reloc_fixture(name).c_str(), nullptr));
    if (!file || !tov_recognize_format(file.get(), TOV_FORMAT_OBJECT)) {
      ADD_FAILURE() << name << ": " << tov_error_message(tov_get_error());
      file.reset();
      return;
    }
    symbols = read(false);
  }

  std::vector<asymbol *> read(bool dynamic) {
    long bytes = dynamic ? file->target->dynamic_symbol_array_size(file.get())
                         : file->target->symbol_array_size(file.get());
    if (bytes <= 0) return {nullptr};
    std::vector<asymbol *> s(bytes / sizeof(asymbol *) + 1);
    long n = dynamic ? file->target->read_dynamic_symbols(file.get(), s.data())
                     : file->target->read_symbols(file.get(), s.data());
    EXPECT_GE(n, 0);
    return s;
  }

  // The relocations of the section through the vector's slots; false when reading fails.
  bool relocs(const char *section_name, std::vector<Reloc> *out) {
    asection *s = tov_lookup_section(file.get(), section_name);
    if (!s) {
      ADD_FAILURE() << "no section " << section_name;
      return false;
    }
    long room = file->target->reloc_array_size(file.get(), s);
    if (room < 0) return false;
    std::vector<arelent *> r(room / sizeof(arelent *) + 1);
    long n = file->target->read_relocs(file.get(), s, r.data(), symbols.data());
    if (n < 0) return false;
    for (long i = 0; i < n; ++i)
      out->push_back({r[i]->address, r[i]->howto->name ? r[i]->howto->name : "",
                      (*r[i]->symbol_slot)->name, static_cast<int64_t>(r[i]->addend)});
    return true;
  }
};

struct RelocCase {
  const char *fixture;
  const char *section;
  std::vector<Reloc> expected;
};

// Offsets of the instructions and words the assembler sources place; REL entries keep
// their addends in the contents, so the entries carry 0.
const RelocCase kRelocCases[] = {
    {"insns.o",
     ".text",
     {{0x0, "R_ARM_CALL", "far_func", 0},
      {0x4, "R_ARM_JUMP24", "far_func", 0},
      {0x8, "R_ARM_MOVW_ABS_NC", "data_sym", 0},
      {0xc, "R_ARM_MOVT_ABS", "data_sym", 0},
      {0x14, "R_ARM_THM_CALL", "far_func", 0},
      {0x18, "R_ARM_THM_JUMP24", "far_func", 0}}},
    {"insns.o",
     ".data",
     {{0x0, "R_ARM_ABS32", "data_sym", 0},
      {0x4, "R_ARM_REL32", "far_func", 0},
      {0x8, "R_ARM_ABS32", "start", 0}}},
    {"directives.o",
     ".text",
     {{0x0, "R_ARM_NONE", "target", 0},
      {0x4, "R_ARM_V4BX", "target", 0},
      {0x8, "R_ARM_PREL31", "target", 0},
      {0xc, "R_ARM_TARGET2", "target", 0}}},
    // RELA: explicit addends; symbol index 0 is "*ABS*".
    {"arm-rela.o",
     ".text",
     {{0x0, "R_ARM_ABS32", "foo", 0x10},
      {0x4, "R_ARM_CALL", "bar", -8},
      {0x8, "R_ARM_ABS32", "*ABS*", 0x1234},
      {0xc, "R_ARM_REL32", "qux", 0x7fffffff}}},
    // A shared object: the address is relative to the section at 0x1000.
    {"arm-dyn.so", ".text", {{0x234, "R_ARM_ABS32", "*ABS*", 0}}},
};

TEST(ArmRelocs, EntriesOfAssembledAndHandMadeFiles) {
  for (const RelocCase &c : kRelocCases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.section);
    Object o(c.fixture);
    ASSERT_TRUE(o.file);
    std::vector<Reloc> got;
    ASSERT_TRUE(o.relocs(c.section, &got)) << tov_error_message(tov_get_error());
    EXPECT_EQ(got, c.expected);
  }
}

// Compiled C: each call of helper and each reference to counter and table has its
// relocation, ARM ones inside arm_caller and Thumb ones inside thumb_caller.
TEST(ArmRelocs, CompiledCallsAndDataReferences) {
  Object o("calls.o");
  ASSERT_TRUE(o.file);
  tov_vma thumb_start = 0;
  for (asymbol *s : o.symbols)
    if (s && std::string(s->name) == "thumb_caller") thumb_start = s->value;
  ASSERT_NE(thumb_start, 0u);
  std::vector<Reloc> got;
  ASSERT_TRUE(o.relocs(".text", &got));
  std::set<std::string> arm, thumb;
  for (const Reloc &r : got) {
    (r.offset < thumb_start ? arm : thumb).insert(r.type + " " + r.symbol);
    EXPECT_EQ(r.addend, 0);
  }
  EXPECT_EQ(arm, (std::set<std::string>{"R_ARM_CALL helper", "R_ARM_MOVW_ABS_NC counter",
                                        "R_ARM_MOVT_ABS counter", "R_ARM_MOVW_ABS_NC table",
                                        "R_ARM_MOVT_ABS table"}));
  EXPECT_EQ(thumb, (std::set<std::string>{"R_ARM_THM_CALL helper", "R_ARM_THM_MOVW_ABS_NC counter",
                                          "R_ARM_THM_MOVT_ABS counter"}));
}

TEST(ArmRelocs, SymbolIndexPastTheTableIsReportedAndReadAsAbsolute) {
  Object o("arm-badsym.o");
  ASSERT_TRUE(o.file);
  armtest::Messages messages;
  tov_set_error(TOV_ERR_NONE);
  std::vector<Reloc> got;
  ASSERT_TRUE(o.relocs(".text", &got));
  EXPECT_EQ(got,
            (std::vector<Reloc>{{0x0, "R_ARM_ABS32", "foo", 0}, {0x4, "R_ARM_ABS32", "*ABS*", 4}}));
  EXPECT_EQ(messages.text(),
            reloc_fixture("arm-badsym.o") + "(.text): relocation 1 has invalid symbol index 7\n");
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
}

TEST(ArmRelocs, UnknownTypeFailsTheRead) {
  Object o("arm-badtype.o");
  ASSERT_TRUE(o.file);
  armtest::Messages messages;
  std::vector<Reloc> got;
  EXPECT_FALSE(o.relocs(".text", &got));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  EXPECT_EQ(messages.text(),
            reloc_fixture("arm-badtype.o") + ": unsupported relocation type 0x8b\n");
}

// A RELA table of four entries for a section whose count says five, or three: the read
// fails and keeps nothing.
TEST(ArmRelocs, CountDifferentFromTheTableFails) {
  Object o("arm-rela.o");
  ASSERT_TRUE(o.file);
  asection *text = tov_lookup_section(o.file.get(), ".text");
  ASSERT_TRUE(text);
  ASSERT_EQ(text->reloc_count, 4u);
  text->reloc_count = 5;
  EXPECT_FALSE(tov_elf32_read_relocations(o.file.get(), text, o.symbols.data(), false));
  text->reloc_count = 3;
  EXPECT_FALSE(tov_elf32_read_relocations(o.file.get(), text, o.symbols.data(), false));
  EXPECT_EQ(text->input_relocs, nullptr);
  text->reloc_count = 4;
  EXPECT_TRUE(tov_elf32_read_relocations(o.file.get(), text, o.symbols.data(), false));
  ASSERT_NE(text->input_relocs, nullptr);
  // Read once, kept afterwards.
  arelent *first = text->input_relocs;
  EXPECT_TRUE(tov_elf32_read_relocations(o.file.get(), text, o.symbols.data(), false));
  EXPECT_EQ(text->input_relocs, first);
}

// The same entry read as dynamic relocation keeps its r_offset.
TEST(ArmRelocs, DynamicRelocationsKeepTheirOffsets) {
  Object o("arm-dyn.so");
  ASSERT_TRUE(o.file);
  asection *dyn = tov_lookup_section(o.file.get(), ".rel.dyn");
  ASSERT_TRUE(dyn);
  ASSERT_TRUE(tov_elf32_read_relocations(o.file.get(), dyn, nullptr, true));
  ASSERT_EQ(dyn->reloc_count, 1u);
  EXPECT_EQ(dyn->input_relocs[0].address, 0x1234u);
  EXPECT_STREQ(dyn->input_relocs[0].howto->name, "R_ARM_ABS32");
  EXPECT_EQ(*dyn->input_relocs[0].symbol_slot, tov_abs_section.symbol);
}

// One truncated entry: the count comes from the table header, and a header whose bytes
// run past the file is refused before anything is allocated for it.
TEST(ArmRelocs, TableRunningPastTheFileIsTruncated) {
  Object o("arm-rela.o");
  ASSERT_TRUE(o.file);
  asection *text = tov_lookup_section(o.file.get(), ".text");
  Elf_Internal_Shdr *rela = elf_section_info_of(text)->rela.header;
  ASSERT_TRUE(rela);
  Elf_Internal_Shdr bad = *rela;
  bad.sh_size = uint64_t{1} << 40;
  arelent out[4];
  EXPECT_FALSE(
      tov_elf32_read_reloc_section(o.file.get(), text, &bad, 4, out, o.symbols.data(), false));
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);
  // A count larger than the table holds is refused, not read past the table.
  EXPECT_FALSE(
      tov_elf32_read_reloc_section(o.file.get(), text, rela, 5, out, o.symbols.data(), false));
}

// A second RELA table for .text is a secondary reloc section: its entries are read after
// the section's own and kept on it, and the symbols they name are kept.
TEST(ArmRelocs, SecondaryRelocSection) {
  Object o("arm-secondary.o");
  ASSERT_TRUE(o.file);
  asection *extra = tov_lookup_section(o.file.get(), ".rela.extra");
  ASSERT_TRUE(extra);
  EXPECT_EQ(elf_section_info_of(extra)->header.sh_type, 0x60000004u);
  std::vector<Reloc> got;
  ASSERT_TRUE(o.relocs(".text", &got)) << tov_error_message(tov_get_error());
  EXPECT_EQ(got, (std::vector<Reloc>{{0x0, "R_ARM_ABS32", "foo", 1}}));
  const auto *secondary = static_cast<const arelent *>(elf_section_info_of(extra)->private_info);
  ASSERT_TRUE(secondary);
  EXPECT_EQ(secondary[0].address, 4u);
  EXPECT_STREQ(secondary[0].howto->name, "R_ARM_ABS32");
  EXPECT_STREQ((*secondary[0].symbol_slot)->name, "baz");
  EXPECT_EQ(secondary[0].addend, 0x20u);
  EXPECT_EQ(secondary[1].address, 8u);
  EXPECT_STREQ(secondary[1].howto->name, "R_ARM_CALL");
  EXPECT_STREQ((*secondary[1].symbol_slot)->name, "qux");
  EXPECT_EQ(static_cast<int64_t>(secondary[1].addend), -4);
  EXPECT_TRUE((*secondary[0].symbol_slot)->flags & TOV_SYM_KEEP);
  EXPECT_TRUE((*secondary[1].symbol_slot)->flags & TOV_SYM_KEEP);
  // foo, named by the section's own table only.
  EXPECT_FALSE(o.symbols[1]->flags & TOV_SYM_KEEP);
}

// ld.lld's PLT: a 32-byte header (the 20-byte ARM header and trap-word padding) and
// 16-byte entries (12 bytes of code and one padding word), one per library function the
// executable calls.
TEST(ArmRelocs, PltSymbolsOfAnExecutableLinkedWithLld) {
  Object o("plt-exec");
  ASSERT_TRUE(o.file);
  o.dynamic_symbols = o.read(true);
  long dynamic_count = static_cast<long>(o.file->dynamic_symbol_count);
  ASSERT_EQ(dynamic_count, 3);
  asymbol *synthetic = nullptr;
  long n = o.file->target->make_synthetic_symbols(o.file.get(), 0, o.symbols.data(), dynamic_count,
                                                  o.dynamic_symbols.data(), &synthetic);
  ASSERT_EQ(n, 3);
  std::set<std::string> names;
  for (long i = 0; i < n; ++i) {
    const asymbol &s = synthetic[i];
    names.insert(s.name);
    EXPECT_EQ(s.value, static_cast<tov_vma>(32 + 16 * i)) << s.name;
    EXPECT_STREQ(s.section->name, ".plt");
    EXPECT_TRUE(s.flags & TOV_SYM_SYNTHETIC);
    EXPECT_TRUE(s.flags & TOV_SYM_GLOBAL);
  }
  EXPECT_EQ(names, (std::set<std::string>{"lib_add@plt", "lib_twice@plt", "lib_reset@plt"}));
  free(synthetic);
}

// The same executable with other PLT layouts written over its ".plt"
// (make-plt-variants.py): the values are the entries' offsets, -1 none.
struct PltCase {
  const char *fixture;
  long result;
  std::vector<tov_vma> values;
};

const PltCase kPltCases[] = {
    {"plt-arm-short", 3, {20, 32, 44}},
    {"plt-thumb-stub", 3, {20, 32, 48}},  // the stub's offset; 16 bytes with it
    {"plt-bad-header", -1, {}},
};

TEST(ArmRelocs, PltLayouts) {
  for (const PltCase &c : kPltCases) {
    SCOPED_TRACE(c.fixture);
    Object o(c.fixture);
    ASSERT_TRUE(o.file);
    o.dynamic_symbols = o.read(true);
    asymbol *synthetic = nullptr;
    long n = elf32_arm_make_plt_symbols(o.file.get(), 0, nullptr, 3, o.dynamic_symbols.data(),
                                        &synthetic);
    ASSERT_EQ(n, c.result);
    for (long i = 0; i < n; ++i) EXPECT_EQ(synthetic[i].value, c.values[i]);
    free(synthetic);
  }
}

TEST(ArmRelocs, NoPltSymbolsForObjectsOrWithoutDynamicSymbols) {
  Object exec("plt-exec");
  ASSERT_TRUE(exec.file);
  asymbol *synthetic = reinterpret_cast<asymbol *>(1);
  EXPECT_EQ(elf32_arm_make_plt_symbols(exec.file.get(), 0, nullptr, 0, nullptr, &synthetic), 0);
  EXPECT_EQ(synthetic, nullptr);
  Object object("insns.o");
  ASSERT_TRUE(object.file);
  EXPECT_EQ(elf32_arm_make_plt_symbols(object.file.get(), 0, nullptr, 3, object.symbols.data(),
                                       &synthetic),
            0);
}

TEST(ArmRelocs, PltHeaderWords) {
  EXPECT_EQ(elf32_arm_plt_header_length(0xe52de004), 20);
  EXPECT_EQ(elf32_arm_plt_header_length(0xf8dfb500), 16);
  EXPECT_EQ(elf32_arm_plt_header_length(0xd4d4d4d4), -1);
}

}  // namespace

namespace {

// ARM back ends do not map contents: the whole section is read into a new buffer.
TEST(ArmRelocs, SectionContentsReadWhenNotMapped) {
  Object o("insns.o");
  ASSERT_TRUE(o.file);
  asection *text = tov_lookup_section(o.file.get(), ".text");
  ASSERT_TRUE(text);
  tov_byte *contents = nullptr;
  ASSERT_TRUE(elf_mmap_section_contents(o.file.get(), text, &contents));
  ASSERT_TRUE(contents);
  EXPECT_FALSE(text->contents_mapped);
  // bx lr at 0x10.
  EXPECT_EQ(contents[0x10] | contents[0x11] << 8 | contents[0x12] << 16 | contents[0x13] << 24,
            0xe12fff1e);
  free(contents);
  _tov_elf_link_munmap_section_contents(text);  // nothing mapped: nothing happens
}

}  // namespace

namespace {

// The generic "@plt" maker with a back end that places entry i at .plt + 0x100 + 8i and
// has no entry for the second relocation.
tov_vma every_entry_but_the_second(unsigned long index, const asection *plt, const arelent *) {
  return index == 1 ? static_cast<tov_vma>(-1) : plt->virtual_address + 0x100 + 8 * index;
}

TEST(ArmRelocs, GenericPltSymbolsLeaveOutEntriesTheBackEndLacks) {
  static elf_backend_data backend = elf32_arm_backend;
  backend.plt_symbol_value = every_entry_but_the_second;
  static tov_target target = elf32_littlearm_target;
  target.backend_record = &backend;
  tovtest::FilePtr file(tov_open_for_reading(reloc_fixture("plt-exec").c_str(), nullptr));
  ASSERT_TRUE(file);
  file->target = &target;
  file->implicit_target = 0;
  ASSERT_TRUE(target.recognize[TOV_FORMAT_OBJECT](file.get()));
  file->format = TOV_FORMAT_OBJECT;
  std::vector<asymbol *> dynamic(target.dynamic_symbol_array_size(file.get()) / sizeof(asymbol *));
  long count = target.read_dynamic_symbols(file.get(), dynamic.data());
  ASSERT_EQ(count, 3);
  asymbol *synthetic = nullptr;
  ASSERT_EQ(
      _tov_elf_make_synthetic_symbols(file.get(), 0, nullptr, count, dynamic.data(), &synthetic),
      2);
  EXPECT_EQ(synthetic[0].value, 0x100u);
  EXPECT_EQ(synthetic[1].value, 0x110u);
  EXPECT_EQ(std::string(synthetic[0].name).substr(std::string(synthetic[0].name).size() - 4),
            "@plt");
  free(synthetic);
}

}  // namespace
