// The layout rules and the object writer on small outputs: header numbering, alignments,
// symbol ordering, the writer's edge cases and a file opened for update.

#include <gtest/gtest.h>

#include <string>

#include "tests/common/run.h"
#include "tests/tov/elf/elf_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/elf/elf-write.h"
#include "tov/tov.h"

namespace {

using elftest::le::get;

std::string scratch(const std::string &name) {
  static const std::string dir = testrun::scratch_dir("elf-layout");
  return dir + "/" + name;
}

tov *output(const std::string &path, flagword flags = 0) {
  tov *out = tov_open_for_writing(path.c_str(), "elf32-littlearm");
  EXPECT_NE(out, nullptr);
  EXPECT_TRUE(tov_set_format(out, TOV_FORMAT_OBJECT));
  EXPECT_TRUE(tov_set_file_flags(out, flags));
  return out;
}

class ElfLayout : public tovtest::MessageTest {};

// Only ".shstrtab" besides entry 0; the header table 4-aligned after the names.
TEST_F(ElfLayout, ExecutableWithoutSectionsOrSymbols) {
  std::string path = scratch("empty-exec");
  ASSERT_TRUE(tov_close(output(path, TOV_FILE_EXECUTABLE)));
  std::string b = elftest::read_bytes(path);
  EXPECT_EQ(get(b, 16, 2), 2u);   // ET_EXEC
  EXPECT_EQ(get(b, 44, 2), 0u);   // no program headers
  EXPECT_EQ(get(b, 48, 2), 2u);   // e_shnum
  EXPECT_EQ(get(b, 50, 2), 1u);   // e_shstrndx
  EXPECT_EQ(get(b, 32, 4), 64u);  // 52 + 11 name bytes, rounded to 4
  EXPECT_EQ(b.substr(52, 11), std::string("\0.shstrtab\0", 11));
  EXPECT_EQ(b.size(), 64u + 2 * 40);
}

// A relocatable object without symbols whose sections carry relocations still gets a
// symbol table; the section symbols of its sections are in it.
TEST_F(ElfLayout, RelocatableWithRelocationsGetsASymbolTable) {
  std::string path = scratch("relocs-only.o");
  tov *out = output(path, TOV_FILE_HAS_RELOCS);
  asection *text = tov_add_section_with_flags(
      out, ".text", TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA | TOV_SF_CODE);
  text->size = 4;
  text->symbol->flags |= TOV_SYM_SECTION_SYMBOL_WANTED;
  static arelent r;
  static arelent *list[] = {&r};
  r = {&text->symbol, 0, 0, out->target->howto_by_code(out, TOV_RELOC_32)};
  out->target->attach_relocs(out, text, list, 1);
  ASSERT_TRUE(tov_set_symbol_table(out, nullptr, 0));
  ASSERT_TRUE(tov_set_section_contents(out, text, "\0\0\0\0", 0, 4));
  ASSERT_TRUE(tov_close(out)) << tov_error_message(tov_get_error());
  std::string b = elftest::read_bytes(path);
  ASSERT_EQ(get(b, 48, 2), 6u);  // .text, .rel.text, .symtab, .strtab, .shstrtab
  size_t shoff = get(b, 32, 4);
  EXPECT_EQ(get(b, shoff + 3 * 40 + 4, 4), 2u);    // SHT_SYMTAB at 3
  EXPECT_EQ(get(b, shoff + 3 * 40 + 20, 4), 32u);  // null and the section symbol
  EXPECT_EQ(get(b, shoff + 2 * 40 + 24, 4), 3u);   // .rel.text links it
  size_t symtab = get(b, shoff + 3 * 40 + 16, 4);
  EXPECT_EQ(get(b, symtab + 16 + 12, 1), 0x03u);  // local section symbol
  EXPECT_EQ(get(b, symtab + 16 + 14, 2), 1u);
}

struct AlignCase {
  tov_vma address;
  unsigned power;
  uint32_t recorded;
};

// An address less aligned than the section lowers the recorded alignment.
TEST_F(ElfLayout, AlignmentRecordedIsTheAddressesWhenLower) {
  const AlignCase cases[] = {{0x1002, 4, 2}, {0x1000, 4, 16}, {0, 3, 8}};
  for (const AlignCase &c : cases) {
    std::string path = scratch("align.o");
    tov *out = output(path);
    asection *s = tov_add_section_with_flags(out, ".data", TOV_SF_OCCUPIES_MEMORY);
    s->virtual_address = c.address;
    s->align_log2 = c.power;
    s->size = 8;
    ASSERT_TRUE(tov_close(out));
    std::string b = elftest::read_bytes(path);
    EXPECT_EQ(get(b, get(b, 32, 4) + 40 + 32, 4), c.recorded) << c.address;
  }
}

TEST_F(ElfLayout, AlignmentPowerTooBigFailsTheLayout) {
  tov *out = output(scratch("big-align.o"));
  asection *s = tov_add_section_with_flags(out, ".data", TOV_SF_OCCUPIES_MEMORY);
  s->align_log2 = 63;
  EXPECT_FALSE(_tov_elf_compute_file_layout(out, nullptr));
  ASSERT_EQ(tovtest::messages.size(), 1u);
  EXPECT_NE(tovtest::messages[0].find("error: alignment power 63 of section `.data' is too big"),
            std::string::npos);
  tov_close_without_writing(out);
}

TEST_F(ElfLayout, RelocationAgainstAStrippedSymbolIsReported) {
  tov *out = output(scratch("stripped.o"));
  asymbol *sym = out->target->new_symbol(out);
  sym->name = "gone";
  sym->section = &tov_und_section;
  EXPECT_EQ(elf_output_symbol_index(out, &sym), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_SYMBOLS);
  ASSERT_EQ(tovtest::messages.size(), 1u);
  EXPECT_NE(tovtest::messages[0].find("symbol `gone' required but not present"), std::string::npos);
  tov_close_without_writing(out);
}

// Contents of a section placed only when the file is written are collected in memory,
// within the section.
TEST_F(ElfLayout, BufferedSectionRefusesWritesPastItsEnd) {
  tov *out = output(scratch("buffered.o"));
  asection *s = tov_add_section_with_flags(out, ".debug_info", TOV_SF_FILE_DATA);
  s->size = 20;
  ASSERT_TRUE(_tov_elf_compute_file_layout(out, nullptr));
  Elf_Internal_Shdr &h = elf_section_info_of(s)->header;
  h.sh_offset = ~uint64_t{0};
  unsigned char buffer[20] = {};
  h.contents = buffer;
  char bytes[16] = "0123456789abcde";
  EXPECT_FALSE(_tov_elf_write_section_contents(out, s, bytes, 10, 16));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  ASSERT_EQ(tovtest::messages.size(), 1u);
  EXPECT_NE(tovtest::messages[0].find("error: attempting to write over the end of the section"),
            std::string::npos);
  EXPECT_TRUE(_tov_elf_write_section_contents(out, s, bytes, 4, 16));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer) + 4, 16), std::string(bytes, 16));
  h.contents = nullptr;
  EXPECT_FALSE(_tov_elf_write_section_contents(out, s, bytes, 0, 4));
  tov_close_without_writing(out);
}

// A file opened for update keeps its bytes when closed.
TEST_F(ElfLayout, FileOpenedForUpdateIsNotRewritten) {
  std::string original = elftest::read_bytes(elftest::fixture("sections-arm.o"));
  std::string path = testrun::write_file(scratch("update.o"), original);
  tov *file = tov_open_with_mode(path.c_str(), nullptr, "r+", -1);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(tov_recognize_format(file, TOV_FORMAT_OBJECT));
  EXPECT_TRUE(tov_close(file));
  EXPECT_EQ(elftest::read_bytes(path), original);
}

}  // namespace
