// ELF32 structure conversion, the symbol-name hashes and the special-section rules.

#include <gtest/gtest.h>

#include <cstring>

#include "tests/tov/elf/elf_fixture.h"
#include "tov/elf/elf-link-tov.h"

using namespace elftest;

namespace {

// Converts hand-built ELF32 records between their external bytes and internal structures, and
// checks symbol hashes, special-section rules, output helpers and per-file ELF data. Most tests
// pass a file from bare, which has a target and read access but no stream, to the routine under
// test; the chosen target sets the byte order of the expected bytes. Where a test needs a
// different back end, it copies a stock record, changes one member and points a copied target
// vector at it. Those copies are function-local statics, so the pointers to them stay valid as
// long as a file uses them.
FilePtr bare(const tov_target *target) {
  tov *file = _tov_new_file_object();
  file->target = target;
  file->access_mode = TOV_ACCESS_READ;
  return FilePtr(file);
}

// A vector like elf32-big whose back end sign-extends 32-bit addresses.
const tov_target &sign_extending_target() {
  // Both records are built once, on the first call. The target keeps the address of this one, so
  // it must be static too; a plain local would leave backend_record dangling after the return.
  static const elf_backend_data backend = [] {
    elf_backend_data b = elf32_generic_backend;
    b.flags |= ELF_BACKEND_SIGN_EXTEND_VMA;
    return b;
  }();
  static const tov_target target = [] {
    tov_target t = elf32_big_target;
    t.backend_record = &backend;
    return t;
  }();
  return target;
}

// Reads a symbol whose section index sits in bytes 14 and 15, then writes it back and expects the
// same 16 bits. The value 0xffff is an escape: the real index, here 70000, comes from the separate
// extension word.
TEST(ElfCode, SymbolSectionIndices) {
  FilePtr f = bare(&elf32_little_target);
  struct Case {
    uint16_t external;
    uint32_t word;  // extension word
    bool has_word;
    int32_t internal;
  };
  // Reserved indices become negative internally: 0xff00 - 0x10000 = -256. A real section number of
  // 65280, which has the same low 16 bits, therefore stays distinct from it.
  const Case cases[] = {
      {5, 0, false, 5},         {0xfff1, 0, false, SHN_ABS},  {0xfff2, 0, false, SHN_COMMON},
      {0xff00, 0, false, -256}, {0xffff, 70000, true, 70000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.external);
    unsigned char ext[16] = {};
    // The target is little-endian, so the low byte goes first: 0xfff1 is stored as 0xf1 at 14 and
    // 0xff at 15.
    ext[14] = static_cast<unsigned char>(c.external);
    ext[15] = static_cast<unsigned char>(c.external >> 8);
    unsigned char word[4];
    tov_put_le32(c.word, word);
    Elf_Internal_Sym sym;
    ASSERT_TRUE(tov_elf32_swap_symbol_in(f.get(), ext, c.has_word ? word : nullptr, &sym));
    EXPECT_EQ(sym.st_shndx, c.internal);
    unsigned char out[16], out_word[4] = {};
    tov_elf32_swap_symbol_out(f.get(), &sym, out, out_word);
    EXPECT_EQ(tov_get_le16(out + 14), c.external);
    if (c.has_word) EXPECT_EQ(tov_get_le32(out_word), c.word);
  }
  // An escaped index without the extension table cannot be read.
  unsigned char ext[16] = {};
  ext[14] = ext[15] = 0xff;
  Elf_Internal_Sym sym;
  EXPECT_FALSE(tov_elf32_swap_symbol_in(f.get(), ext, nullptr, &sym));
}

// The same sixteen bytes are read through two targets, so a difference in the result can come only
// from the back-end flag. The value 0x80000000 has bit 31 set, which is what sign extension copies
// into the upper half.
TEST(ElfCode, AddressesSignExtendOnlyWhenTheBackEndSaysSo) {
  unsigned char ext[16] = {};
  tov_put_be32(0x80000000u, ext + 4);
  Elf_Internal_Sym sym;
  FilePtr plain = bare(&elf32_big_target);
  ASSERT_TRUE(tov_elf32_swap_symbol_in(plain.get(), ext, nullptr, &sym));
  EXPECT_EQ(sym.st_value, 0x80000000u);
  FilePtr sign = bare(&sign_extending_target());
  ASSERT_TRUE(tov_elf32_swap_symbol_in(sign.get(), ext, nullptr, &sym));
  EXPECT_EQ(sym.st_value, 0xffffffff80000000u);
}

TEST(ElfCode, HeaderCountsEscapeWhenTheyDoNotFit) {
  FilePtr f = bare(&elf32_big_target);
  Elf_Internal_Ehdr h{};
  // The literal is split after \x7f because E is a hex digit and would otherwise be taken into the
  // escape. The bytes that follow ELF mark the 32-bit class, big-endian data and version 1, which
  // agrees with the target.
  memcpy(h.e_ident,
         "\x7f"
         "ELF\x01\x02\x01",
         7);
  // Neither 70000 fits in 16 bits. The string-table index 65300 would fit, but it lies at or above
  // 0xff00 (65280), in the reserved range, so it is escaped as well.
  h.e_phnum = 70000;
  h.e_shnum = 70000;
  h.e_shstrndx = 65300;
  h.e_shentsize = 40;
  unsigned char out[52];
  tov_elf32_swap_ehdr_out(f.get(), &h, out);
  EXPECT_EQ(tov_get_be16(out + 44), 0xffffu);
  EXPECT_EQ(tov_get_be16(out + 48), 0u);
  EXPECT_EQ(tov_get_be16(out + 50), 0xffffu);
  Elf_Internal_Ehdr back;
  tov_elf32_swap_ehdr_in(f.get(), out, &back);
  EXPECT_EQ(back.e_shentsize, 40u);
  // Reading the header does not resolve the escape; the caller still sees 0xffff, because the true
  // count is not among these 52 bytes.
  EXPECT_EQ(back.e_phnum, 0xffffu);

  h.e_phnum = 3;
  h.e_shnum = 12;
  h.e_shstrndx = 11;
  tov_elf32_swap_ehdr_out(f.get(), &h, out);
  EXPECT_EQ(tov_get_be16(out + 44), 3u);
  EXPECT_EQ(tov_get_be16(out + 48), 12u);
  EXPECT_EQ(tov_get_be16(out + 50), 11u);
}

TEST(ElfCode, RecordsRoundTrip) {
  for (const tov_target *t : {&elf32_little_target, &elf32_big_target}) {
    FilePtr f = bare(t);
    // The values differ from one another, so two members swapped in the conversion would show up
    // in the comparison.
    Elf_Internal_Shdr s{1, 2, 3, 4, 5, 6, 7, 8, 16, 0, nullptr, nullptr};
    unsigned char ext[40];
    tov_elf32_swap_shdr_out(f.get(), &s, ext);
    Elf_Internal_Shdr back;
    tov_elf32_swap_shdr_in(f.get(), ext, &back);
    // The comparison stops where the section pointer begins, since the members from there on have
    // no place in the 40 external bytes.
    EXPECT_EQ(memcmp(&s, &back, offsetof(Elf_Internal_Shdr, section)), 0);

    Elf_Internal_Phdr p{1, 5, 0x100, 0x8000, 0x9000, 0x20, 0x40, 0x1000};
    unsigned char pext[32];
    tov_elf32_swap_phdr_out(f.get(), &p, pext);
    Elf_Internal_Phdr pback;
    tov_elf32_swap_phdr_in(f.get(), pext, &pback);
    EXPECT_EQ(memcmp(&p, &pback, sizeof p), 0);

    // A negative addend shows that the 32-bit field is sign-extended on the way in; without that,
    // -4 would come back as 4294967292.
    Elf_Internal_Rela r{0x10, tov_elf32_make_reloc_info(7, 2), -4};
    unsigned char rext[12];
    tov_elf32_swap_rela_out(f.get(), &r, rext);
    Elf_Internal_Rela rback;
    tov_elf32_swap_rela_in(f.get(), rext, &rback);
    EXPECT_EQ(rback.r_addend, -4);
    EXPECT_EQ(tov_elf32_reloc_info_symbol(rback.r_info), 7u);
    // Reads the same bytes as a record without an addend. The routine has to store 0 itself,
    // because rback still holds -4 from the read before.
    tov_elf32_swap_rel_in(f.get(), rext, &rback);
    EXPECT_EQ(rback.r_addend, 0);
  }
}

// An empty name returns the starting value of each hash, 0 and 5381. The second hash multiplies by
// 33 and adds the character, so p (112) first gives 5381 * 33 + 112 = 177685; later steps wrap at
// 32 bits.
TEST(ElfCode, SymbolNameHashes) {
  EXPECT_EQ(tov_elf_hash(""), 0u);
  EXPECT_EQ(tov_elf_hash("printf"), 0x077905a6u);
  EXPECT_EQ(tov_elf_hash_times33(""), 5381u);
  EXPECT_EQ(tov_elf_hash_times33("printf"), 0x156b2bb8u);
}

TEST(ElfSections, SpecialSectionRules) {
  struct Case {
    const char *name;
    bool rela;
    const char *rule;  // prefix of the matching row, or null
  };
  // A rule may need an exact name, a dot after the prefix, or just the prefix: .text takes
  // .text.hot but not .textual, while .gnu.lto_ takes .gnu.lto_main. For .stabstr the start and
  // the end count, so .stab.indexstr matches. The name .relfoo matches .rel only in a section
  // without addends, whereas .rel.text matches even with them.
  const Case cases[] = {
      {".text", false, ".text"},
      {".text.hot", false, ".text"},
      {".textual", false, nullptr},
      {".rela.text", false, ".rela"},
      {".rel.text", true, ".rel"},
      {".relfoo", false, ".rel"},
      {".relfoo", true, nullptr},
      {".stab.indexstr", false, ".stabstr"},
      {".stab", false, nullptr},
      {".note.GNU-stack", false, ".note.GNU-stack"},
      {".note.gnu.build-id", false, ".note"},
      {".data1", false, ".data1"},
      {".gnu.lto_main", false, ".gnu.lto_"},
      {"text", false, nullptr},
      {".Xtext", false, nullptr},
  };
  FilePtr f = bare(&elf32_little_target);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.rela ? " rela" : " rel"));
    asection s{};
    s.name = c.name;
    s.uses_rela = c.rela;
    const elf_special_section *rule = _tov_elf_get_special_section(f.get(), &s);
    if (!c.rule) {
      EXPECT_EQ(rule, nullptr);
    } else {
      ASSERT_NE(rule, nullptr);
      EXPECT_STREQ(rule->prefix, c.rule);
    }
  }
}

TEST(ElfSections, OutputHelpers) {
  // Memory without loaded contents, or common symbols, takes no file space; no flags at all still
  // gives ordinary contents.
  EXPECT_EQ(tov_elf_default_section_type(TOV_SF_OCCUPIES_MEMORY), SHT_NOBITS);
  EXPECT_EQ(tov_elf_default_section_type(TOV_SF_COMMON_SYMBOLS), SHT_NOBITS);
  EXPECT_EQ(tov_elf_default_section_type(TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED), SHT_PROGBITS);
  EXPECT_EQ(tov_elf_default_section_type(0), SHT_PROGBITS);

  Elf_Internal_Shdr h{};
  h.sh_addralign = 16;
  h.sh_size = 10;
  // The result is the position after the section. With alignment on, 0x31 is rounded up to the
  // section's 16, giving 0x40; with it off, the last argument is a power of two, so 2 means 4
  // bytes and gives 0x34.
  EXPECT_EQ(_tov_elf_set_section_file_position(&h, 0x31, true, 2), 0x40 + 10);
  EXPECT_EQ(h.sh_offset, 0x40u);
  EXPECT_EQ(_tov_elf_set_section_file_position(&h, 0x31, false, 2), 0x34 + 10);
  h.sh_type = SHT_NOBITS;
  // A section without file contents does not advance the position, although its size is still 10.
  EXPECT_EQ(_tov_elf_set_section_file_position(&h, 0x31, false, 0), 0x31);
}

}  // namespace

namespace {

TEST(ElfFileData, OutputDataOnlyForWritableFiles) {
  FilePtr reading = bare(&elf32_little_target);
  ASSERT_TRUE(tov_elf_make_object_data(reading.get()));
  EXPECT_EQ(elf_file_data_of(reading.get())->output, nullptr);

  FilePtr writing = bare(&elf32_little_target);
  writing->access_mode = TOV_ACCESS_WRITE;
  ASSERT_TRUE(tov_elf_make_object_data(writing.get()));
  ASSERT_NE(elf_file_data_of(writing.get())->output, nullptr);
  EXPECT_EQ(elf_file_data_of(writing.get())->output->program_header_size, -1);

  FilePtr core = bare(&elf32_big_target);
  ASSERT_TRUE(tov_elf_make_core_data(core.get()));
  EXPECT_NE(elf_file_data_of(core.get())->core, nullptr);
}

TEST(ElfFileData, TargetIdKeepsItsLowSixBits) {
  static const elf_backend_data backend = [] {
    elf_backend_data b = elf32_generic_backend;
    // 0x45 is 1000101 in binary; dropping bit 6 leaves 000101, which is 5.
    b.target_id = 0x45;
    return b;
  }();
  static const tov_target target = [] {
    tov_target t = elf32_little_target;
    t.backend_record = &backend;
    return t;
  }();
  FilePtr f = bare(&target);
  ASSERT_TRUE(tov_elf_make_object_data(f.get()));
  EXPECT_EQ(elf_file_data_of(f.get())->object_flags, 5u);
}

TEST(ElfFileData, GenericVectorsListRelocationsButDoNotLinkThem) {
  arelent reloc{};
  Elf_Internal_Rela rela{0, tov_elf32_make_reloc_info(1, 2), 0};
  FilePtr f = bare(&elf32_little_target);
  ASSERT_TRUE(tov_elf32_generic_rel_howto(f.get(), &reloc, &rela));
  ASSERT_NE(reloc.howto, nullptr);
  EXPECT_STREQ(reloc.howto->name, "UNKNOWN");

  FilePtr obj = open_as(fixture("sections-i386.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(obj);
  // The refusal is reported on stderr, so capture has to start before the call. The 3 in the
  // expected message is the ELF machine number of i386.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(obj->target->link_enter_symbols(obj.get(), nullptr));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
  EXPECT_NE(err.find("relocations in generic ELF (EM: 3)"), std::string::npos) << err;
}

}  // namespace
