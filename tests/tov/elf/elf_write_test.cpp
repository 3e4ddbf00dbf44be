// A relocatable ARM object written from scratch through the library: its layout byte by
// byte (offsets, numbers, links, the symbol table's first global, nameless section
// symbols, common values), then linked by ld.lld into a program that runs.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/elf/elf_fixture.h"
#include "tov/tov.h"

namespace {

using elftest::le::get;

// _start: write(1, msg, 6); exit(42). The literal at 32 holds msg's address.
const uint32_t kCode[] = {0xe3a00001, 0xe59f1014, 0xe3a02006, 0xe3a07004, 0xef000000,
                          0xe3a0002a, 0xe3a07001, 0xef000000, 0x00000000};

asection *add(tov *out, const char *name, flagword flags, unsigned align, tov_size_type size) {
  asection *s = tov_add_section_with_flags(out, name, flags);
  EXPECT_NE(s, nullptr);
  s->align_log2 = align;
  s->destination_section = s;  // the output of its own assembly
  s->symbol->flags |= TOV_SYM_SECTION_SYMBOL_WANTED;
  EXPECT_TRUE(tov_set_section_size(s, size));
  return s;
}

asymbol *symbol(tov *out, const char *name, asection *section, tov_vma value, flagword flags) {
  asymbol *s = out->target->new_symbol(out);
  s->name = name;
  s->section = section;
  s->value = value;
  s->flags = flags;
  return s;
}

// Writes the object; true when every call succeeded.
bool write_object(const std::string &path) {
  tov *out = tov_open_for_writing(path.c_str(), "elf32-littlearm");
  if (!out) return false;
  bool ok = tov_set_format(out, TOV_FORMAT_OBJECT) &&
            out->target->set_architecture(out, TOV_ARCH_ARM, 0) &&
            out->target->set_file_private_flags(out, 0x05000000);
  const flagword code =
      TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_CODE | TOV_SF_FILE_DATA;
  asection *text = add(out, ".text", code, 2, sizeof kCode);
  asection *rodata = add(
      out, ".rodata",
      TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_FILE_DATA | TOV_SF_DATA, 0,
      6);
  add(out, ".bss", TOV_SF_OCCUPIES_MEMORY, 2, 8);
  static asymbol *symbols[5];
  symbols[0] = symbol(out, "_start", text, 0, TOV_SYM_GLOBAL | TOV_SYM_FUNCTION);
  symbols[1] = symbol(out, "msg", rodata, 0, TOV_SYM_LOCAL);
  symbols[2] = rodata->symbol;
  symbols[3] = symbol(out, "buf", &tov_com_section, 6, 0);
  symbols[4] = nullptr;
  ok = ok && tov_set_symbol_table(out, symbols, 4);
  static arelent literal;
  static arelent *relocs[1] = {&literal};
  literal = {&symbols[2], 32, 0, out->target->howto_by_code(out, TOV_RELOC_32)};
  ok = ok && literal.howto;
  out->target->attach_relocs(out, text, relocs, 1);
  unsigned char bytes[sizeof kCode];
  for (size_t i = 0; i < sizeof kCode / 4; ++i)
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(kCode[i] >> (8 * b));
  ok = ok && tov_set_section_contents(out, text, bytes, 0, sizeof bytes) &&
       tov_set_section_contents(out, rodata, "hello\n", 0, 6);
  if (!ok) {
    tov_close_without_writing(out);
    return false;
  }
  return tov_close(out);
}

struct Header {
  const char *name;
  uint32_t type, flags, offset, size, link, info, align, entsize;
};

// The layout the writing rules give this object: sections in creation order, each with
// its relocation header after it, then the symbol table, its strings and the section
// names; positions rounded to the section's alignment (at most 4), the tables whose
// size is known last placed after the others.
const Header kHeaders[] = {
    {"", 0, 0, 0, 0, 0, 0, 0, 0},
    {".text", 1, 0x6, 0x34, 0x24, 0, 0, 4, 0},
    {".rel.text", 9, 0x40, 0xe0, 0x8, 5, 1, 4, 8},
    {".rodata", 1, 0x2, 0x58, 0x6, 0, 0, 1, 0},
    {".bss", 8, 0x3, 0x60, 0x8, 0, 0, 4, 0},
    {".symtab", 2, 0, 0x60, 0x70, 6, 5, 4, 16},
    {".strtab", 3, 0, 0xd0, 0x10, 0, 0, 1, 0},
    {".shstrtab", 3, 0, 0xe8, 0x32, 0, 0, 1, 0},
};

struct Symbol {
  const char *name;
  uint32_t value, size;
  uint8_t info;
  uint16_t shndx;
};

const Symbol kSymbols[] = {
    {"", 0, 0, 0, 0},
    {"msg", 0, 0, 0x00, 3},  // local, no type
    {"", 0, 0, 0x03, 3},     // section symbols: local, no name
    {"", 0, 0, 0x03, 1},
    {"", 0, 0, 0x03, 4},
    {"_start", 0, 0, 0x12, 1},    // first global: sh_info 5
    {"buf", 8, 6, 0x11, 0xfff2},  // common of 6 bytes: value 8, the alignment
};

std::string cstr(const std::string &b, size_t at) { return std::string(b.c_str() + at); }

TEST(ElfWrite, RelocatableFromScratchLayout) {
  std::string path = testrun::scratch_dir("elf-write") + "/scratch.o";
  ASSERT_TRUE(write_object(path)) << tov_error_message(tov_get_error());
  std::string b = elftest::read_bytes(path);
  ASSERT_EQ(b.size(), 0x11cu + 8 * 40);
  EXPECT_EQ(b.substr(0, 7), std::string("\x7f"
                                        "ELF\x01\x01\x01",
                                        7));
  EXPECT_EQ(get(b, 16, 2), 1u);      // ET_REL
  EXPECT_EQ(get(b, 18, 2), 40u);     // EM_ARM
  EXPECT_EQ(get(b, 32, 4), 0x11cu);  // e_shoff, 4-aligned after the names
  EXPECT_EQ(get(b, 36, 4), 0x05000000u);
  EXPECT_EQ(get(b, 46, 2), 40u);
  EXPECT_EQ(get(b, 48, 2), 8u);
  EXPECT_EQ(get(b, 50, 2), 7u);
  const size_t shstr = get(b, 0x11c + 7 * 40 + 16, 4);
  for (uint32_t i = 0; i < 8; ++i) {
    const Header &h = kHeaders[i];
    SCOPED_TRACE(h.name);
    size_t at = 0x11c + i * 40;
    EXPECT_EQ(cstr(b, shstr + get(b, at, 4)), h.name);
    EXPECT_EQ(get(b, at + 4, 4), h.type);
    EXPECT_EQ(get(b, at + 8, 4), h.flags);
    EXPECT_EQ(get(b, at + 16, 4), h.offset);
    EXPECT_EQ(get(b, at + 20, 4), h.size);
    EXPECT_EQ(get(b, at + 24, 4), h.link);
    EXPECT_EQ(get(b, at + 28, 4), h.info);
    EXPECT_EQ(get(b, at + 32, 4), h.align);
    EXPECT_EQ(get(b, at + 36, 4), h.entsize);
  }
  // ".text" is written as the tail of ".rel.text".
  EXPECT_EQ(get(b, 0x11c + 40, 4), get(b, 0x11c + 80, 4) + 4);
  for (uint32_t i = 0; i < 7; ++i) {
    const Symbol &s = kSymbols[i];
    SCOPED_TRACE(i);
    size_t at = 0x60 + i * 16;
    EXPECT_EQ(cstr(b, 0xd0 + get(b, at, 4)), s.name);
    if (!*s.name) EXPECT_EQ(get(b, at, 4), 0u);
    EXPECT_EQ(get(b, at + 4, 4), s.value);
    EXPECT_EQ(get(b, at + 8, 4), s.size);
    EXPECT_EQ(get(b, at + 12, 1), s.info);
    EXPECT_EQ(get(b, at + 14, 2), s.shndx);
  }
  EXPECT_EQ(b.substr(0xd0, 16), std::string("\0msg\0_start\0buf\0", 16));
  EXPECT_EQ(get(b, 0xe0, 4), 32u);     // r_offset of the literal
  EXPECT_EQ(get(b, 0xe4, 4), 0x202u);  // symbol 2 (.rodata), R_ARM_ABS32
  EXPECT_EQ(b.substr(0x58, 6), "hello\n");
  EXPECT_EQ(get(b, 0x34 + 4, 4), 0xe59f1014u);
}

TEST(ElfWrite, RelocatableFromScratchLinksAndRuns) {
  std::string dir = testrun::scratch_dir("elf-write-run");
  ASSERT_TRUE(write_object(dir + "/scratch.o"));
  testrun::Result link =
      testrun::run(LD_LLD_PATH, {"-static", dir + "/scratch.o", "-o", dir + "/scratch"});
  ASSERT_EQ(link.status, 0) << link.err;
  testrun::Result r = testrun::run(QEMU_ARM_PATH, {dir + "/scratch"});
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.status, 42);
}

// The readers agree with what was written.
TEST(ElfWrite, RelocatableFromScratchReadsBack) {
  std::string path = testrun::scratch_dir("elf-write-read") + "/scratch.o";
  ASSERT_TRUE(write_object(path));
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {"-s", "-r", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("symbol _start value=0x0 flags=0x0000000a section=.text"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("symbol buf value=0x6 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("relocations .text: 1\nreloc offset=0x20 type=R_ARM_ABS32 symbol=.rodata"),
            std::string::npos)
      << r.out;
}

}  // namespace
