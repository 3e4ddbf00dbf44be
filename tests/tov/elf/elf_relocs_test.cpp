// ELF relocations and section services: RELA entries of another 32-bit target through
// the generic vectors, the writer of a section's relocations, relocations whose symbol
// comes from a file of another vector, function sizes, the last write check, secondary
// relocation sections and the names of "@plt" symbols.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/file_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-secserv.h"

namespace {

using tovtest::Messages;

// Makes an empty file and runs the vector's own set-up for object files, which the tests need
// before they use the ELF data of the file or its sections. The check is an EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
tovtest::FilePtr elf_file(const tov_target *target = &elf32_littlearm_target) {
  tovtest::FilePtr file = tovtest::bare_file(target);
  EXPECT_TRUE(target->init_new_file[TOV_FORMAT_OBJECT](file.get()));
  return file;
}

// RISC-V RELA entries read through the generic little-endian vector: the generic
// description, and the explicit addends.
TEST(ElfRelocs, RelaOfAnotherTargetThroughTheGenericVector) {
  std::string path = std::string(TOV_SOURCE_DIR) + "/tests/tov/arm/fixtures/reloc/rela32.o";
  tovtest::FilePtr file(tov_open_for_reading(path.c_str(), nullptr));
  ASSERT_TRUE(file);
  ASSERT_TRUE(tov_recognize_format(file.get(), TOV_FORMAT_OBJECT));
  EXPECT_STREQ(file->target->name, "elf32-little");
  // The vector reports the space for the symbol pointers in bytes, so it is divided by the size of
  // one pointer. The same holds for the relocation array below.
  std::vector<asymbol *> symbols(file->target->symbol_array_size(file.get()) / sizeof(asymbol *));
  // Symbols have to be read before relocations, because read_relocs is given this array to tie
  // each entry to its symbol.
  ASSERT_GE(file->target->read_symbols(file.get(), symbols.data()), 0);
  asection *data = tov_lookup_section(file.get(), ".data");
  ASSERT_TRUE(data);
  std::vector<arelent *> relocs(file->target->reloc_array_size(file.get(), data) /
                                sizeof(arelent *));
  ASSERT_EQ(file->target->read_relocs(file.get(), data, relocs.data(), symbols.data()), 2);
  EXPECT_EQ(relocs[0]->address, 0u);
  EXPECT_STREQ((*relocs[0]->symbol_slot)->name, "entry");
  EXPECT_EQ(relocs[0]->addend, 0x10u);
  EXPECT_EQ(relocs[1]->address, 4u);
  EXPECT_STREQ((*relocs[1]->symbol_slot)->name, "other");
  // The addend is an unsigned type, so a negative one is compared after a cast; -8 also shows that
  // the 32-bit field was sign-extended to 64 bits.
  EXPECT_EQ(static_cast<int64_t>(relocs[1]->addend), -8);
  EXPECT_STREQ(relocs[0]->howto->name, "UNKNOWN");
}

// A section of a new ARM file with a RELA table for its output relocations.
struct Writing {
  tovtest::FilePtr file = elf_file();
  asection *text = nullptr;
  Elf_Internal_Shdr rela{};
  std::vector<arelent> relocs;
  std::vector<arelent *> pointers;

  // Sets up what the writer reads: the flag, the count, the array of pointers and a RELA header
  // with its type and entry size. The section ends up pointing at rela and pointers, and pointers
  // at the elements of relocs, so a Writing must stay where it was built and relocs must not grow
  // afterwards.
  explicit Writing(std::vector<arelent> entries) : relocs(std::move(entries)) {
    text = tov_add_section(file.get(), ".text");
    EXPECT_TRUE(text);
    text->flags |= TOV_SF_HAS_RELOCATIONS;
    rela.sh_type = SHT_RELA;
    rela.sh_entsize = ELF32_RELA_SIZE;
    elf_section_info_of(text)->rela.header = &rela;
    for (arelent &r : relocs) pointers.push_back(&r);
    text->reloc_count = static_cast<uint32_t>(relocs.size());
    text->output_relocs = pointers.data();
  }

  // Reads one of the three words of a 12-byte RELA entry: field 0 is the offset, 1 the info word,
  // 2 the addend. Entry 2, field 1 lies at byte 28. The writer must have filled the contents
  // first, and the copy takes the host's byte order, which matches the little-endian file on a
  // little-endian host only.
  uint32_t word(size_t entry, size_t field) const {
    uint32_t v;
    memcpy(&v, rela.contents + entry * 12 + field * 4, 4);
    return v;
  }
};

// Type 0x105 does not fit the 8-bit type field of an ELF32 info word, and a 64-bit value does not
// fit the 32-bit addend.
const reloc_howto_type kWide = {.type = 0x105, .size_bytes = 8, .bit_size = 64, .name = "WIDE"};
const reloc_howto_type kAbs32 = {.type = 2, .size_bytes = 4, .bit_size = 32, .name = "ABS"};

TEST(ElfRelocs, WritingEntriesWithSymbolIndexes) {
  asymbol sym{};
  sym.name = "sym";
  sym.section = &tov_und_section;
  sym.user_data.i = 3;  // the index the symbol-table writer gave it
  asymbol *slot = &sym;
  Writing w({{&slot, 0x10, 0x20, &kAbs32},
             {&slot, 0x14, 0, &kAbs32},
             {&tov_abs_section.symbol, 0x18, 7, &kAbs32}});
  // The owner can be set only now, since the file is created inside Writing.
  slot->owner = w.file.get();
  bool failed = false;
  tov_elf32_write_relocs(w.file.get(), w.text, &failed);
  // Stops the test here on failure, because the word checks below read contents that the writer
  // would then perhaps not have made.
  ASSERT_FALSE(failed);
  EXPECT_EQ(w.rela.sh_size, 36u);
  EXPECT_EQ(w.word(0, 0), 0x10u);
  // An ELF32 info word holds the symbol index above the 8-bit type, so index 3 with type 2 gives
  // 0x302.
  EXPECT_EQ(w.word(0, 1), (3u << 8) | 2);
  EXPECT_EQ(w.word(0, 2), 0x20u);
  EXPECT_EQ(w.word(1, 1), (3u << 8) | 2);
  EXPECT_EQ(w.word(2, 1), 2u);  // "*ABS*" at 0: index 0
  EXPECT_EQ(w.word(2, 2), 7u);
}

// The entries as the file's byte order lays them out, REL and RELA, in a little- and a
// big-endian ARM file.
TEST(ElfRelocs, WrittenEntriesInBothByteOrders) {
  struct Case {
    const tov_target *target;
    unsigned type;
    std::vector<unsigned char> bytes;
  };
  // Two entries take 16 bytes as REL and 24 as RELA. The info word 0x302 is 02 03 00 00 in the
  // little-endian file and 00 00 03 02 in the big-endian one. The addends -4 and 7 appear only in
  // the RELA rows, -4 as 0xfffffffc; a REL entry has no field for them.
  const Case cases[] = {
      {&elf32_littlearm_target,
       SHT_REL,
       {0x10, 0, 0, 0, 0x02, 0x03, 0, 0, 0x18, 0, 0, 0, 0x02, 0, 0, 0}},
      {&elf32_bigarm_target,
       SHT_REL,
       {0, 0, 0, 0x10, 0, 0, 0x03, 0x02, 0, 0, 0, 0x18, 0, 0, 0, 0x02}},
      {&elf32_littlearm_target, SHT_RELA, {0x10, 0, 0, 0, 0x02, 0x03, 0, 0, 0xfc, 0xff, 0xff, 0xff,
                                           0x18, 0, 0, 0, 0x02, 0,    0, 0, 0x07, 0,    0,    0}},
      {&elf32_bigarm_target, SHT_RELA, {0, 0, 0, 0x10, 0, 0, 0x03, 0x02, 0xff, 0xff, 0xff, 0xfc,
                                        0, 0, 0, 0x18, 0, 0, 0,    0x02, 0,    0,    0,    0x07}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target->name) + (c.type == SHT_REL ? " REL" : " RELA"));
    tovtest::FilePtr file = elf_file(c.target);
    asection *text = tov_add_section(file.get(), ".text");
    ASSERT_TRUE(text);
    text->flags |= TOV_SF_HAS_RELOCATIONS;
    // The section only points at this header, through rel or rela according to the type, so the
    // writer's size and contents are read back from here.
    Elf_Internal_Shdr header{};
    header.sh_type = c.type;
    header.sh_entsize = c.type == SHT_REL ? ELF32_REL_SIZE : ELF32_RELA_SIZE;
    (c.type == SHT_REL ? elf_section_info_of(text)->rel : elf_section_info_of(text)->rela).header =
        &header;
    asymbol sym{};
    sym.name = "sym";
    sym.section = &tov_und_section;
    sym.user_data.i = 3;
    sym.owner = file.get();
    asymbol *slot = &sym;
    arelent relocs[] = {{&slot, 0x10, static_cast<tov_vma>(-4), &kAbs32},
                        {&tov_abs_section.symbol, 0x18, 7, &kAbs32}};
    arelent *pointers[] = {&relocs[0], &relocs[1]};
    text->reloc_count = 2;
    text->output_relocs = pointers;
    bool failed = false;
    tov_elf32_write_relocs(file.get(), text, &failed);
    ASSERT_FALSE(failed);
    // The sizes must match before the contents are read, as the vector below is built from sh_size
    // bytes.
    ASSERT_EQ(header.sh_size, c.bytes.size());
    EXPECT_EQ(std::vector<unsigned char>(header.contents, header.contents + header.sh_size),
              c.bytes);
  }
}

TEST(ElfRelocs, WritingAnAddendTooLargeForTheEntry) {
  Messages messages;
  // 1 << 32 is the smallest value that needs a 33rd bit. Its low 32 bits are zero, which is why
  // the addend word written is 0.
  Writing w({{&tov_abs_section.symbol, 0x8, uint64_t{1} << 32, &kWide}});
  bool failed = false;
  tov_elf32_write_relocs(w.file.get(), w.text, &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  EXPECT_NE(messages.text().find(".text+8: relocation addend 100000000 too large"),
            std::string::npos)
      << messages.text();
  // Written all the same, truncated.
  EXPECT_EQ(w.word(0, 0), 8u);
  EXPECT_EQ(w.word(0, 2), 0u);
}

TEST(ElfRelocs, WritingStopsAtAMissingSymbolOrHowto) {
  {
    Messages messages;
    // The symbol's index stays 0, which for an undefined symbol means that the symbol table has no
    // entry for it. The absolute section's symbol in the other tests may have index 0, so the
    // writer has to tell the two apart.
    asymbol sym{};
    sym.name = "lost";
    sym.section = &tov_und_section;
    asymbol *slot = &sym;
    Writing w({{&slot, 0, 0, &kAbs32}});
    sym.owner = w.file.get();
    bool failed = false;
    tov_elf32_write_relocs(w.file.get(), w.text, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(tov_get_error(), TOV_ERR_NO_SYMBOLS);
    EXPECT_NE(messages.text().find("symbol `lost' required but not present"), std::string::npos);
  }
  {
    // A relocation without a howto has no type to write, so the writer must set the flag instead
    // of reading through the null pointer.
    Writing w({{&tov_abs_section.symbol, 0, 0, nullptr}});
    bool failed = false;
    tov_elf32_write_relocs(w.file.get(), w.text, &failed);
    EXPECT_TRUE(failed);
  }
  {
    // Already failed: nothing happens.
    Writing w({{&tov_abs_section.symbol, 0, 0, &kAbs32}});
    // The flag is input as well as output: a caller can pass the same one for section after
    // section, and once it is set the writer returns before it allocates contents.
    bool failed = true;
    tov_elf32_write_relocs(w.file.get(), w.text, &failed);
    EXPECT_EQ(w.rela.contents, nullptr);
  }
}

// One relocation as another vector describes it, and the ARM howto and addend it should turn into.
// When new_name is null the conversion has to be refused and new_addend is not looked at.
struct ForeignCase {
  reloc_howto_type howto;
  tov_vma addend;
  const char *new_name;  // null: unsupported
  tov_vma new_addend;
};

// Relocations whose symbol belongs to a generic-vector file, written into an ARM file.
const ForeignCase kForeign[] = {
    {{.type = 1, .size_bytes = 4, .bit_size = 32, .name = "A32"}, 5, "R_ARM_ABS32", 5},
    {{.type = 1, .size_bytes = 2, .bit_size = 16, .name = "A16"}, 5, "R_ARM_ABS16", 5},
    // pc-relative without pc_from_field to R_ARM_REL32, which has it: + the address.
    {{.type = 1, .size_bytes = 4, .bit_size = 32, .pc_relative = 1, .name = "P32"},
     5,
     "R_ARM_REL32",
     5 + 0x40},
    {{.type = 1, .size_bytes = 4, .bit_size = 24, .name = "A24"}, 5, nullptr, 0},
};

TEST(ElfRelocs, RelocationsFromFilesOfAnotherVector) {
  tovtest::FilePtr output = elf_file();
  tovtest::FilePtr other = elf_file(&elf32_little_target);
  for (const ForeignCase &c : kForeign) {
    SCOPED_TRACE(c.howto.name);
    Messages messages;
    asymbol sym{};
    // The owner decides whether a conversion happens: this symbol's file uses the generic vector,
    // the output the ARM one.
    sym.owner = other.get();
    sym.name = "s";
    asymbol *slot = &sym;
    arelent r{&slot, 0x40, c.addend, &c.howto};
    // On success the call rewrites the relocation in place, replacing the howto by an ARM one of
    // the same width and pc-relative kind. For P32 the addend grows by the address, 5 + 0x40 =
    // 0x45.
    bool ok = elf_reloc_is_valid_for_target(output.get(), &r);
    if (!c.new_name) {
      EXPECT_FALSE(ok);
      // No ARM howto is chosen for a 24-bit absolute field, so the call reports the foreign
      // howto's name and fails.
      EXPECT_EQ(tov_get_error(), TOV_ERR_CANNOT_HANDLE);
      EXPECT_NE(messages.text().find(": A24 unsupported"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_STREQ(r.howto->name, c.new_name);
    EXPECT_EQ(r.addend, c.new_addend);
  }
  // A symbol of the output's own vector is kept as it is.
  asymbol own{};
  own.owner = output.get();
  asymbol *slot = &own;
  // kWide is not one of the ARM relocations, so finding the same pointer afterwards shows that the
  // howto was not looked up again.
  arelent r{&slot, 0, 0, &kWide};
  EXPECT_TRUE(elf_reloc_is_valid_for_target(output.get(), &r));
  EXPECT_EQ(r.howto, &kWide);
}

TEST(ElfSectionServices, FunctionSizes) {
  tovtest::FilePtr file = elf_file();
  asection *text = tov_add_section(file.get(), ".text");
  ASSERT_TRUE(text);
  // An expected size of 0 means that the symbol is no function in this section, and 1 stands for a
  // function whose size is unknown. The info byte holds the binding in its high half and the type
  // in its low half, so 0x12 is a global function. The third and fourth rows differ in visibility
  // alone, which decides whether a local untyped symbol counts.
  struct Case {
    flagword flags;
    uint64_t size;
    unsigned char info, other;
    tov_size_type expected;
  } cases[] = {
      {TOV_SYM_GLOBAL | TOV_SYM_FUNCTION, 24, 0x12, 0, 24},
      {TOV_SYM_GLOBAL, 0, 0x10, 0, 1},          // size unknown
      {TOV_SYM_LOCAL, 0, 0x00, STV_HIDDEN, 0},  // local hidden NOTYPE: no function
      {TOV_SYM_LOCAL, 0, 0x00, STV_DEFAULT, 1},
      {TOV_SYM_OBJECT | TOV_SYM_GLOBAL, 8, 0x11, 0, 0},  // data
      {TOV_SYM_SECTION | TOV_SYM_LOCAL, 0, 0x03, 0, 0},
  };
  for (const Case &c : cases) {
    elf_symbol s{};
    s.base.flags = c.flags;
    s.base.section = text;
    s.base.value = 0x30;
    s.internal.st_size = c.size;
    s.internal.st_info = c.info;
    s.internal.st_other = c.other;
    tov_vma offset = 0;
    EXPECT_EQ(_tov_elf_function_symbol_size(&s.base, text, &offset), c.expected);
    // The offset is checked for functions only; with a size of 0 the test expects nothing of it.
    if (c.expected) EXPECT_EQ(offset, 0x30u);
  }
  // A symbol of another section gives 0, since the caller asks about functions in .text.
  elf_symbol elsewhere{};
  elsewhere.base.section = &tov_abs_section;
  tov_vma offset = 0;
  EXPECT_EQ(_tov_elf_function_symbol_size(&elsewhere.base, text, &offset), 0u);
  EXPECT_TRUE(_tov_elf_type_is_function(STT_FUNC));
  EXPECT_TRUE(_tov_elf_type_is_function(STT_GNU_IFUNC));
  EXPECT_FALSE(_tov_elf_type_is_function(STT_OBJECT));
}

// Offsets of sections the linker did not rewrite: plain sections keep them, sections of
// reversed address-sized entries count them from the last entry, and local symbols take
// their section's place in the output.
TEST(ElfSectionServices, InputOffsetsOfPlainAndReversedSections) {
  tovtest::FilePtr file = elf_file();
  asection *data = tov_add_section(file.get(), ".data.rel");
  asection *out = tov_add_section(file.get(), ".data");
  ASSERT_TRUE(data && out);
  data->size = 0x20;
  out->virtual_address = 0x8000;
  data->destination_section = out;
  data->offset_in_destination = 0x100;

  EXPECT_EQ(tov_elf_map_input_offset(file.get(), nullptr, data, 8), 8u);
  data->flags |= TOV_SF_REVERSED_CONTENTS;
  // The last 4-byte entry of the 0x20 bytes starts at 0x1c, and offset 8 counts back from there to
  // 0x14.
  EXPECT_EQ(tov_elf_map_input_offset(file.get(), nullptr, data, 8), 0x20u - 4 - 8);
  data->flags &= ~TOV_SF_REVERSED_CONTENTS;
  // A stabs or .eh_frame section without its record keeps its offsets.
  data->special_info_kind = 1;
  // Cleared first so that the checks below can tell that the mapping itself sets no error when the
  // section's record is absent.
  tov_set_error(TOV_ERR_NONE);
  EXPECT_EQ(tov_elf_map_input_offset(file.get(), nullptr, data, 12), 12u);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
  data->special_info_kind = 3;
  EXPECT_EQ(tov_elf_map_input_offset(file.get(), nullptr, data, 12), 12u);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);

  // Three local symbols for which no merge map applies, so all give the same plain result: output
  // address 0x8000, plus the section's place 0x100, plus the symbol's value 0x10, which is 0x8110.
  struct Case {
    unsigned kind;
    flagword flags;
    unsigned char info;
  } cases[] = {
      {0, 0, elf_st_info(STB_LOCAL, STT_OBJECT)},
      {0, TOV_SF_MERGEABLE, elf_st_info(STB_LOCAL, STT_SECTION)},  // not merged yet
      {2, TOV_SF_MERGEABLE, elf_st_info(STB_LOCAL, STT_SECTION)},  // merged, no map
  };
  for (const Case &c : cases) {
    data->special_info_kind = c.kind;
    data->flags = c.flags;
    Elf_Internal_Sym sym{};
    sym.st_value = 0x10;
    sym.st_info = c.info;
    Elf_Internal_Rela rela{0x4, 0, 6};
    // Passed by address because the functions may exchange the section for another one; here it
    // has to come back unchanged, as does the addend.
    asection *where = data;
    EXPECT_EQ(tov_elf_merged_local_symbol_value(file.get(), &sym, &where, &rela),
              0x8000u + 0x100 + 0x10);
    EXPECT_EQ(rela.r_addend, 6);
    EXPECT_EQ(where, data);
    // This variant takes the addend directly and returns an offset within the input section, 0x10
    // + 6, without the output address.
    EXPECT_EQ(tov_elf_merged_local_symbol_offset(file.get(), &sym, &where, 6), 0x16u);
    EXPECT_EQ(where, data);
  }
}

TEST(ElfSectionServices, LastWriteCheckOfGnuOnlyFeatures) {
  {
    tovtest::FilePtr file = elf_file();
    // The test sets no OS ABI itself, and the check fills in the GNU one because an indirect
    // function was used.
    elf_file_data_of(file.get())->object_flags |= ELF_OBJECT_HAS_GNU_IFUNC;
    EXPECT_TRUE(_tov_elf_final_write_check(file.get()));
    EXPECT_EQ(elf_file_data_of(file.get())->header.e_ident[EI_OSABI], ELFOSABI_GNU);
  }
  {
    Messages messages;
    tovtest::FilePtr file = elf_file();
    elf_file_data_of(file.get())->header.e_ident[EI_OSABI] = ELFOSABI_SOLARIS;
    // Two features are flagged at once: the check must report both before it fails, not stop at
    // the first, and the exact text comparison fixes their order.
    elf_file_data_of(file.get())->object_flags |=
        ELF_OBJECT_HAS_GNU_IFUNC | ELF_OBJECT_HAS_GNU_RETAIN;
    EXPECT_FALSE(_tov_elf_final_write_check(file.get()));
    EXPECT_EQ(tov_get_error(), TOV_ERR_CANNOT_HANDLE);
    EXPECT_EQ(messages.text(),
              "symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets\n"
              "GNU_RETAIN section is supported only by GNU and FreeBSD targets\n");
  }
  {
    tovtest::FilePtr file = elf_file();
    // FreeBSD is accepted as it stands, so a unique symbol passes.
    elf_file_data_of(file.get())->header.e_ident[EI_OSABI] = ELFOSABI_FREEBSD;
    elf_file_data_of(file.get())->object_flags |= ELF_OBJECT_HAS_GNU_UNIQUE;
    EXPECT_TRUE(_tov_elf_final_write_check(file.get()));
  }
}

TEST(ElfSectionServices, ProgramHeaderCopies) {
  tovtest::FilePtr file = elf_file();
  Elf_Internal_Phdr headers[2] = {{.p_type = 1, .p_vaddr = 0x8000}, {.p_type = 2}};
  elf_file_data *data = elf_file_data_of(file.get());
  data->program_headers = headers;
  data->header.e_phnum = 2;
  // The size counts internal headers, not the 32-byte records of an ELF32 file, because the caller
  // uses it to make room for the copy below. The copying call returns the number of headers
  // instead of bytes.
  EXPECT_EQ(tov_elf_program_headers_size(file.get()),
            static_cast<int64_t>(2 * sizeof(Elf_Internal_Phdr)));
  Elf_Internal_Phdr copy[2];
  EXPECT_EQ(tov_elf_get_program_headers(file.get(), copy), 2);
  EXPECT_EQ(copy[0].p_vaddr, 0x8000u);
  EXPECT_EQ(copy[1].p_type, 2u);
  // The headers are a local array, so they are detached before the file is closed at the end of
  // the test.
  data->program_headers = nullptr;
  data->header.e_phnum = 0;

  // A file that is not ELF gives -1 from both calls, which a caller can tell from an ELF file with
  // no headers.
  tovtest::FilePtr binary = tovtest::bare_file();
  EXPECT_EQ(tov_elf_program_headers_size(binary.get()), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
  EXPECT_EQ(tov_elf_get_program_headers(binary.get(), copy), -1);
}

TEST(ElfSectionServices, PltSymbolNames) {
  tovtest::FilePtr file = elf_file();
  asection *plt = tov_add_section(file.get(), ".plt");
  ASSERT_TRUE(plt);
  asymbol foo{};
  foo.name = "foo";
  foo.flags = TOV_SYM_LOCAL;
  asymbol *slot = &foo;
  // A zero addend is left out of the name, so "foo@plt" needs 8 bytes with its NUL, and
  // "foo+0x10@plt" needs 13.
  for (tov_vma addend : {tov_vma{0}, tov_vma{0x10}}) {
    arelent r{&slot, 0, addend, &kAbs32};
    // The room is asked for first and may exceed what the name takes; the maker returns the end of
    // what it used, which must not lie beyond that room.
    size_t room = _tov_elf_plt_symbol_name_room(file.get(), &r);
    std::vector<char> names(room);
    asymbol out{};
    char *end = _tov_elf_make_plt_symbol(file.get(), &out, &r, plt, 0x24, names.data(),
                                         names.data() + room);
    EXPECT_LE(end, names.data() + room);
    EXPECT_STREQ(out.name, addend ? "foo+0x10@plt" : "foo@plt");
    EXPECT_EQ(out.value, 0x24u);
    EXPECT_EQ(out.section, plt);
    EXPECT_EQ(out.flags, TOV_SYM_LOCAL | TOV_SYM_SYNTHETIC);

    // Room one byte short of the name and its NUL: the name is left empty and nothing is
    // written past the room.
    const size_t needed = strlen(addend ? "foo+0x10@plt" : "foo@plt") + 1;
    // The buffer has the full size, but the end passed on is one byte earlier. The last '#'
    // therefore lies outside the permitted room and shows whether anything was written there.
    std::vector<char> small(needed, '#');
    char *small_end = _tov_elf_make_plt_symbol(file.get(), &out, &r, plt, 0x24, small.data(),
                                               small.data() + needed - 1);
    // A returned end equal to the start tells the caller that no bytes were used, so the next name
    // can begin at the same place.
    EXPECT_EQ(small_end, small.data());
    EXPECT_STREQ(out.name, "");
    EXPECT_EQ(small.back(), '#');
  }
}

TEST(ElfSectionServices, SecondaryRelocSectionWithZeroSizedEntries) {
  Messages messages;
  tovtest::FilePtr file = elf_file();
  asection *text = tov_add_section(file.get(), ".text");
  asection *extra = tov_add_section(file.get(), ".rela.extra");
  ASSERT_TRUE(text && extra);
  // The index ties the two sections together: the extra section's sh_info of 1 names .text as the
  // section its relocations apply to. Without the match the writer would not take it up for .text.
  elf_section_info_of(text)->elf_index = 1;
  Elf_Internal_Shdr &h = elf_section_info_of(extra)->header;
  h.sh_type = SHT_RELA;
  h.sh_info = 1;
  // With entries of size 0 the 24 bytes give no entry count, so the writer must refuse before it
  // allocates contents.
  h.sh_entsize = 0;
  h.sh_size = 24;
  EXPECT_FALSE(_tov_elf_write_secondary_relocs(file.get(), text));
  EXPECT_EQ(h.contents, nullptr);
  EXPECT_NE(messages.text().find("(.rela.extra): error: secondary reloc section has zero "
                                 "sized entries"),
            std::string::npos)
      << messages.text();
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  // A null section is answered with false too.
  EXPECT_FALSE(_tov_elf_write_secondary_relocs(file.get(), nullptr));
}

}  // namespace
