// The test back end's dynamic relocations: ".rel.dyn" sized from the relocation scan's
// counts, and each absolute word of a position-independent output written through the
// library's appender as R_ARM_RELATIVE (a target resolving within the output) or
// R_ARM_ABS32 against the symbol (one only a shared library defines).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/elf/elf-secserv.h"
#include "tov/tov.h"

namespace {

std::string fixture(const char *name) { return std::string(ELFLINK_FIXTURES) + "/" + name; }

constexpr unsigned R_ARM_ABS32 = 2, R_ARM_RELATIVE = 23;

struct dynamic_case {
  const char *name;
  unsigned output_kind;
  unsigned count;  // dynamic relocations counted and written
  // What the words of reloc.o's .data become: vdata (a library's), then local_ref (the
  // object's own global).
  unsigned first_type, second_type;
};

const dynamic_case kDynamicCases[] = {
    // In an executable only the library's symbol needs one.
    {"executable", 0, 1, R_ARM_ABS32, 0},
    // A PIE also rebases the word pointing into itself.
    {"pie", 1, 2, R_ARM_ABS32, R_ARM_RELATIVE},
};

uint32_t word(const tov_byte *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

TEST(ElfDouble, DynamicRelocationsAreSizedFromTheCountsAndWrittenThroughTheAppender) {
  for (const dynamic_case &c : kDynamicCases) {
    SCOPED_TRACE(c.name);
    ElfLinkClient client(test_double_little_target(), c.output_kind);
    ASSERT_TRUE(client.add(fixture("reloc.o")));
    ASSERT_TRUE(client.add(fixture("libv.so")));
    tov_link_info &info = client.info();
    tov *input = client.input(0);
    ASSERT_TRUE(input->target->link_scan_relocs(input, &info));
    EXPECT_EQ(test_double_counters().dynamic_abs32, c.count);

    const elf_backend_link_hooks *hooks = elf_backend_of(info.output_file)->link;
    ASSERT_TRUE(hooks->second_sizing_pass(info.output_file, &info));
    asection *rel = test_double_dynamic_reloc_section(&info);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->size, c.count * 8u);

    // The library's symbol has its ".dynsym" entry once the dynamic symbols are numbered.
    elf_link_hash_entry *vdata = client.entry("vdata", true);
    ASSERT_NE(vdata, nullptr);
    vdata->dynsym_index = 5;

    asection *data = tov_lookup_section(input, ".data");
    ASSERT_NE(data, nullptr);
    std::vector<tov_byte> contents(data->size);
    ASSERT_TRUE(tov_get_section_contents(input, data, contents.data(), 0, data->size));
    Elf_Internal_Rela *relocs = tov_elf_load_section_relocs(input, data, nullptr, nullptr, true);
    ASSERT_NE(relocs, nullptr);
    Elf_Internal_Shdr *symtab = &elf_file_data_of(input)->symbol_table_header;
    const size_t locals = symtab->sh_info;
    std::vector<Elf_Internal_Sym> syms(locals);
    ASSERT_NE(tov_elf_get_elf_syms(input, symtab, locals, 0, syms.data(), nullptr, nullptr),
              nullptr);
    std::vector<asection *> sections(locals);
    for (size_t i = 0; i < locals; ++i)
      sections[i] = syms[i].st_shndx > 0
                        ? tov_elf_index_to_section(input, static_cast<unsigned>(syms[i].st_shndx))
                        : &tov_und_section;
    ASSERT_EQ(hooks->relocate_section(info.output_file, &info, input, data, contents.data(), relocs,
                                      syms.data(), sections.data()),
              1);

    ASSERT_EQ(rel->reloc_count, c.count);
    const tov_byte *first = rel->contents;
    // The word against the library's symbol: ABS32 of its ".dynsym" entry, addend 0 in
    // place.
    EXPECT_EQ(word(first), 0u);
    EXPECT_EQ(word(first + 4), (5u << 8) | c.first_type);
    EXPECT_EQ(word(contents.data()), 0u);
    if (c.count > 1) {
      // The word against local_ref, at .data+4: RELATIVE, its value (local_ref's place,
      // .data+8 before the layout) in place.
      const tov_byte *second = rel->contents + 8;
      EXPECT_EQ(word(second), 4u);
      EXPECT_EQ(word(second + 4), c.second_type);
      EXPECT_EQ(word(contents.data() + 4), 8u);
    } else {
      EXPECT_EQ(word(contents.data() + 4), 8u);  // resolved in place
    }
  }
}

TEST(ElfDouble, DynamicRelocationBeyondTheSizedRoomIsRefused) {
  ElfLinkClient client(test_double_little_target(), 1);
  ASSERT_TRUE(client.add(fixture("reloc.o")));
  ASSERT_TRUE(client.add(fixture("libv.so")));
  tov_link_info &info = client.info();
  tov *input = client.input(0);
  // No scan: nothing was counted, so ".rel.dyn" has no room.
  const elf_backend_link_hooks *hooks = elf_backend_of(info.output_file)->link;
  ASSERT_TRUE(hooks->second_sizing_pass(info.output_file, &info));
  asection *data = tov_lookup_section(input, ".data");
  std::vector<tov_byte> contents(data->size);
  ASSERT_TRUE(tov_get_section_contents(input, data, contents.data(), 0, data->size));
  Elf_Internal_Rela *relocs = tov_elf_load_section_relocs(input, data, nullptr, nullptr, true);
  ASSERT_NE(relocs, nullptr);
  Elf_Internal_Shdr *symtab = &elf_file_data_of(input)->symbol_table_header;
  std::vector<Elf_Internal_Sym> syms(symtab->sh_info);
  std::vector<asection *> sections(symtab->sh_info, &tov_und_section);
  EXPECT_EQ(hooks->relocate_section(info.output_file, &info, input, data, contents.data(), relocs,
                                    syms.data(), sections.data()),
            0);
}

}  // namespace
