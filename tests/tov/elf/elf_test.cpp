// ELF files of both byte orders and several machines through the generic ELF32 vectors:
// the sections made from section headers and from program headers, groups, raw symbols
// and extended section numbering. Expectations come from the sources the fixtures were
// assembled and linked from (fixtures/make-fixtures.sh).

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/elf/elf_fixture.h"
#include "tov/elf/elf-notes.h"

using namespace elftest;

namespace {

constexpr flagword kText = 0x11b;    // occupies, loaded, read-only, code, contents
constexpr flagword kData = 0x123;    // occupies, loaded, data, contents
constexpr flagword kRoData = 0x12b;  // the same, read-only
constexpr flagword kRelocs = TOV_SF_HAS_RELOCATIONS;

struct SectionRow {
  const char *name;
  flagword flags;
  tov_size_type size;
  tov_vma vma, lma;
  const char *marker;  // the bytes the source put first in the section, or null
};

struct FixtureCase {
  const char *file;
  const char *target;
  tov_format format;
  bool exact;  // the file has exactly these sections (else the assembler may add some)
  // ARM files are named to the generic vector (detection gives them to the ARM vectors);
  // the others show that detection hands any other machine to the generic vectors.
  bool named;
  std::vector<SectionRow> sections;
};

const std::vector<SectionRow> kObjectSections = {
    {".text", kText, 16, 0, 0, "TEXTMARK"},
    {".data", kData | kRelocs, 16, 0, 0, "DATAMARK"},
    {".rodata", kRoData, 8, 0, 0, "RODATAMK"},
    {".bss", TOV_SF_OCCUPIES_MEMORY, 64, 0, 0, nullptr},
    {".tdata", kData | TOV_SF_THREAD_LOCAL, 8, 0, 0, "TDATAMRK"},
    {".tbss", TOV_SF_OCCUPIES_MEMORY | TOV_SF_THREAD_LOCAL, 16, 0, 0, nullptr},
    {".rodata.str", kRoData | TOV_SF_MERGEABLE | TOV_SF_MERGE_STRINGS, 6, 0, 0, "merge"},
    {".note.test", kRoData, 20, 0, 0, nullptr},
    {".debug_info", TOV_SF_FILE_DATA | TOV_SF_READ_ONLY | TOV_SF_DEBUG_INFO | TOV_SF_OCTET_UNITS, 8,
     0, 0, "DEBUGMRK"},
};

std::vector<FixtureCase> fixture_cases() {
  return {
      {"sections-arm.o", "elf32-little", TOV_FORMAT_OBJECT, true, true, kObjectSections},
      {"sections-i386.o", "elf32-little", TOV_FORMAT_OBJECT, true, false, kObjectSections},
      {"sections-mips.o", "elf32-big", TOV_FORMAT_OBJECT, false, false, kObjectSections},
      {"sections-ppc.o", "elf32-big", TOV_FORMAT_OBJECT, false, false, kObjectSections},
      // exec.ld: .text at 0x8000 loaded at 0x100000, .rodata after it, .data at 0x20000
      // loaded at 0x100100, .bss after it.
      {"exec-arm",
       "elf32-little",
       TOV_FORMAT_OBJECT,
       false,
       true,
       {{".text", kText, 16, 0x8000, 0x100000, "TEXTMARK"},
        {".rodata", kRoData, 8, 0x8010, 0x100010, "RODATAMK"},
        {".data", kData, 16, 0x20000, 0x100100, "DATAMARK"},
        {".bss", TOV_SF_OCCUPIES_MEMORY, 64, 0x20010, 0x100110, nullptr},
        {".debug_info", 0x40002108, 8, 0, 0, "DEBUGMRK"}}},
      // make-core.py: a note, a split PT_LOAD, a memory-only PT_LOAD and a property
      // segment, which the generic code leaves to the back end's hook ("proc").
      {"core-le",
       "elf32-little",
       TOV_FORMAT_CORE,
       true,
       true,
       {{"note0", TOV_SF_FILE_DATA | TOV_SF_READ_ONLY, 24, 0, 0, "\x05\0\0\0"},
        {"load1a", kText, 0x100, 0x10000, 0x10000, "\x00\x01\x02\x03"},
        {"load1b", TOV_SF_OCCUPIES_MEMORY | TOV_SF_READ_ONLY | TOV_SF_CODE, 0x200, 0x10100, 0x10100,
         nullptr},
        {"load2", TOV_SF_OCCUPIES_MEMORY, 0x1000, 0x20000, 0x20000, nullptr},
        {"proc3", TOV_SF_FILE_DATA | TOV_SF_READ_ONLY, 8, 0, 0, "PROPERTY"}}},
  };
}

TEST(ElfSections, Fixtures) {
  for (const FixtureCase &c : fixture_cases()) {
    SCOPED_TRACE(c.file);
    std::string path = fixture(c.file);
    FilePtr f = open_as(path, c.format, c.named ? c.target : nullptr);
    ASSERT_TRUE(f) << tov_error_message(tov_get_error());
    EXPECT_STREQ(f->target->name, c.target);
    if (c.exact) EXPECT_EQ(f->section_count, c.sections.size());
    std::string bytes = read_bytes(path);
    for (const SectionRow &row : c.sections) {
      SCOPED_TRACE(row.name);
      asection *s = tov_lookup_section(f.get(), row.name);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->flags, row.flags);
      EXPECT_EQ(s->size, row.size);
      EXPECT_EQ(s->virtual_address, row.vma);
      EXPECT_EQ(s->load_address, row.lma);
      if (row.marker) {
        std::string marker = row.name[0] == 'n' || row.name[0] == 'l' ? std::string(row.marker, 4)
                                                                      : std::string(row.marker);
        ASSERT_LE(static_cast<size_t>(s->file_offset) + marker.size(), bytes.size());
        EXPECT_EQ(bytes.substr(static_cast<size_t>(s->file_offset), marker.size()), marker);
      }
    }
  }
}

TEST(ElfSections, ElfDataOfARelocatableObject) {
  FilePtr f = open_as(fixture("sections-arm.o"), TOV_FORMAT_OBJECT, "elf32-little");
  ASSERT_TRUE(f);
  elf_file_data *data = elf_file_data_of(f.get());
  EXPECT_EQ(data->header.e_machine, EM_ARM);
  EXPECT_EQ(data->object_flags & ELF_OBJECT_TARGET_ID_MASK, 44u);
  EXPECT_EQ(data->output, nullptr);  // opened for reading only
  EXPECT_NE(data->symbol_table_index, 0u);
  EXPECT_TRUE(f->flags & TOV_FILE_HAS_RELOCS);
  EXPECT_TRUE(f->flags & TOV_FILE_HAS_SYMBOLS);
  asection *text = tov_lookup_section(f.get(), ".text");
  asection *s_data = tov_lookup_section(f.get(), ".data");
  ASSERT_TRUE(text && s_data);
  elf_section_info *info = elf_section_info_of(s_data);
  ASSERT_NE(info->rel.header, nullptr) << "ARM objects carry REL relocations";
  EXPECT_EQ(s_data->reloc_count, 1u);  // .4byte entry
  EXPECT_EQ(tov_elf_index_to_section(f.get(), elf_section_info_of(text)->elf_index), text);
  EXPECT_EQ(tov_elf_index_to_section(f.get(), data->num_sections), nullptr);
  asection *str = tov_lookup_section(f.get(), ".rodata.str");
  ASSERT_TRUE(str);
  EXPECT_EQ(str->entry_size, 1u);
}

TEST(ElfSections, ExecutableAndStrippedExecutable) {
  FilePtr f = open_as(fixture("exec-arm"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->flags & TOV_FILE_EXECUTABLE);
  EXPECT_EQ(f->start_address, 0x8000u);  // the entry label is the first byte of .text
  ASSERT_NE(elf_file_data_of(f.get())->program_headers, nullptr);

  // Without section headers the file is still an object, with no sections.
  FilePtr n = open_as(fixture("exec-arm-nosh"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(n) << tov_error_message(tov_get_error());
  EXPECT_EQ(n->section_count, 0u);
  EXPECT_TRUE(n->flags & TOV_FILE_EXECUTABLE);
  EXPECT_EQ(n->start_address, 0x8000u);
  elf_file_data *data = elf_file_data_of(n.get());
  EXPECT_EQ(data->section_headers, nullptr);
  EXPECT_NE(data->program_headers, nullptr);
  // No symbol table: reading none succeeds with the caller's buffer, reading one fails
  // cleanly.
  Elf_Internal_Sym buffer[1];
  EXPECT_EQ(
      tov_elf_get_elf_syms(n.get(), &data->symbol_table_header, 0, 0, buffer, nullptr, nullptr),
      buffer);
}

// Without section headers the symbols rebuilt from the dynamic segment are served as a
// copy: the caller frees the block whichever way the file keeps its symbols.
TEST(ElfSections, RawSymbolsWithoutSectionHeadersBelongToTheCaller) {
  FilePtr f = open_as(fixture("sym-exec-nosh"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(f) << tov_error_message(tov_get_error());
  ASSERT_GT(f->target->dynamic_symbol_array_size(f.get()), 0);
  elf_file_data *data = elf_file_data_of(f.get());
  const size_t total = data->dynamic_segment_symbol_count;
  ASSERT_GT(total, 1u);
  Elf_Internal_Sym *all =
      tov_elf_get_elf_syms(f.get(), &data->dynsymtab_hdr, total, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_NE(all, data->dynamic_segment_symbols);
  Elf_Internal_Sym *tail =
      tov_elf_get_elf_syms(f.get(), &data->dynsymtab_hdr, total - 1, 1, nullptr, nullptr, nullptr);
  ASSERT_NE(tail, nullptr);
  for (size_t i = 1; i < total; ++i) {
    EXPECT_EQ(all[i].st_name, data->dynamic_segment_symbols[i].st_name) << i;
    EXPECT_EQ(tail[i - 1].st_value, data->dynamic_segment_symbols[i].st_value) << i;
  }
  free(all);
  free(tail);
  // A caller's buffer is filled and handed back; a read past the end fails.
  std::vector<Elf_Internal_Sym> mine(total);
  EXPECT_EQ(
      tov_elf_get_elf_syms(f.get(), &data->dynsymtab_hdr, total, 0, mine.data(), nullptr, nullptr),
      mine.data());
  EXPECT_EQ(
      tov_elf_get_elf_syms(f.get(), &data->dynsymtab_hdr, total, 1, nullptr, nullptr, nullptr),
      nullptr);
}

TEST(ElfSections, CoreFile) {
  FilePtr f = open_as(fixture("core-le"), TOV_FORMAT_CORE);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->format, TOV_FORMAT_CORE);
  // Not an object: the object recogniser leaves core files to the core one.
  EXPECT_FALSE(open_as(fixture("core-le"), TOV_FORMAT_OBJECT));
  EXPECT_EQ(tov_lookup_section(f.get(), "load1b")->align_log2, 8u);  // lowest bit of 0x10100
  EXPECT_EQ(tov_lookup_section(f.get(), "load1a")->align_log2, 12u);
  EXPECT_NE(elf_file_data_of(f.get())->core, nullptr);
}

TEST(ElfSections, ComdatAndPlainGroups) {
  FilePtr f = open_as(fixture("comdat-arm.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(f);
  asection *text_foo = tov_lookup_section(f.get(), ".text.foo");
  asection *data_foo = tov_lookup_section(f.get(), ".data.foo");
  asection *text_bar = tov_lookup_section(f.get(), ".text.bar");
  ASSERT_TRUE(text_foo && data_foo && text_bar);
  asection *group_foo = elf_section_info_of(text_foo)->group_section;
  asection *group_bar = elf_section_info_of(text_bar)->group_section;
  ASSERT_TRUE(group_foo && group_bar);
  EXPECT_NE(group_foo, group_bar);
  EXPECT_EQ(elf_section_info_of(data_foo)->group_section, group_foo);
  EXPECT_STREQ(_tov_elf_section_group_signature(f.get(), text_foo), "foo");
  EXPECT_STREQ(_tov_elf_section_group_signature(f.get(), text_bar), "bar");
  EXPECT_EQ(_tov_elf_section_group_signature(f.get(), group_foo), nullptr);
  EXPECT_TRUE(_tov_elf_section_in_group(f.get(), group_foo));
  EXPECT_TRUE(_tov_elf_section_in_group(f.get(), text_foo));
  EXPECT_FALSE(_tov_elf_section_in_group(f.get(), tov_lookup_section(f.get(), ".text")));
  EXPECT_TRUE(group_foo->flags & TOV_SF_GROUP);
  EXPECT_TRUE(group_foo->flags & TOV_SF_LINKED_ONCE) << "COMDAT";
  EXPECT_FALSE(group_bar->flags & TOV_SF_LINKED_ONCE);
  // Members from the group section on, in reverse file order, closing on the first.
  EXPECT_EQ(elf_section_info_of(group_foo)->next_in_group, data_foo);
  EXPECT_EQ(elf_section_info_of(data_foo)->next_in_group, text_foo);
  EXPECT_EQ(elf_section_info_of(text_foo)->next_in_group, data_foo);
  // The relocation table of .data.foo is a member too; it has no section of its own but
  // its header is marked.
  elf_section_info *di = elf_section_info_of(data_foo);
  ASSERT_NE(di->rel.header, nullptr);
  EXPECT_TRUE(di->rel.header->sh_flags & SHF_GROUP);
}

// Once read, a header is held once: the entry of a section in the header table is the
// section's own copy; the headers without a section (relocation tables, the symbol and
// string tables) have copies of their own that still read as the file has them.
TEST(ElfSections, HeaderTableEntriesAreHeldOnce) {
  FilePtr f = open_as(fixture("comdat-arm.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(f);
  elf_file_data *data = elf_file_data_of(f.get());
  std::vector<bool> of_section(data->num_sections, false);
  for (asection *s = f->sections; s; s = s->next) {
    elf_section_info *si = elf_section_info_of(s);
    ASSERT_LT(si->elf_index, data->num_sections);
    EXPECT_EQ(data->section_headers[si->elf_index], &si->header) << s->name;
    EXPECT_EQ(si->header.section, s);
    of_section[si->elf_index] = true;
  }
  unsigned others = 0;
  for (uint32_t i = 1; i < data->num_sections; ++i) {
    if (of_section[i]) continue;
    ++others;
    const Elf_Internal_Shdr *h = data->section_headers[i];
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->sh_type == SHT_REL || h->sh_type == SHT_SYMTAB || h->sh_type == SHT_STRTAB)
        << i << " " << h->sh_type;
  }
  EXPECT_GT(others, 2u);
  asection *data_foo = tov_lookup_section(f.get(), ".data.foo");
  ASSERT_NE(data_foo, nullptr);
  const Elf_Internal_Shdr *rel = elf_section_info_of(data_foo)->rel.header;
  ASSERT_NE(rel, nullptr);
  EXPECT_EQ(rel->sh_info, elf_section_info_of(data_foo)->elf_index);
  EXPECT_EQ(rel->sh_link, data->symbol_table_index);
}

TEST(ElfSymbols, RawSymbolsAndNames) {
  FilePtr f = open_as(fixture("sections-arm.o"), TOV_FORMAT_OBJECT);
  ASSERT_TRUE(f);
  elf_file_data *data = elf_file_data_of(f.get());
  Elf_Internal_Shdr *symtab = &data->symbol_table_header;
  size_t count = symtab->sh_size / symtab->sh_entsize;
  ASSERT_GT(count, 1u);
  Elf_Internal_Sym *syms =
      tov_elf_get_elf_syms(f.get(), symtab, count, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(syms, nullptr);
  bool found = false;
  asection *text = tov_lookup_section(f.get(), ".text");
  for (size_t i = 0; i < count; ++i) {
    asection *sec =
        syms[i].st_shndx > 0 ? tov_elf_index_to_section(f.get(), syms[i].st_shndx) : nullptr;
    const char *name = tov_elf_symbol_name(f.get(), symtab, &syms[i], sec);
    if (std::string(name) == "entry") {
      found = true;
      EXPECT_EQ(sec, text);
      EXPECT_EQ(syms[i].st_value, 0u);
      EXPECT_EQ(elf_st_bind(syms[i].st_info), STB_GLOBAL);
    }
    if (elf_st_type(syms[i].st_info) == STT_SECTION && sec) EXPECT_STREQ(name, sec->name);
  }
  EXPECT_TRUE(found);
  free(syms);  // the caller owns the block

  // Through the local-symbol cache: the same symbol twice, the second from the cache.
  elf_local_symbol_cache cache{};
  Elf_Internal_Sym *one = tov_elf_cached_local_symbol(&cache, f.get(), 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(tov_elf_cached_local_symbol(&cache, f.get(), 1), one);
  EXPECT_EQ(tov_elf_cached_local_symbol(&cache, f.get(), count + 100), nullptr);

  // Strings: offset 0 is "" whatever the index; offsets at or past the end fail.
  EXPECT_STREQ(tov_elf_section_string(f.get(), 9999, 0), "");
  unsigned strtab = symtab->sh_link;
  unsigned size = static_cast<unsigned>(data->section_headers[strtab]->sh_size);
  ASSERT_GT(size, 1u);
  EXPECT_NE(tov_elf_section_string(f.get(), strtab, size - 1), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tov_elf_section_string(f.get(), strtab, size), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("invalid string offset"), std::string::npos) << err;
}

// The first string asked of a string table not yet loaded loads it; what comes back and
// what is reported match a second ask of the loaded table.
TEST(ElfSymbols, FirstStringOfUnloadedTable) {
  struct Case {
    const char *what;
    bool past_end;
  } cases[] = {{"inside", false}, {"past the end", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FilePtr f = open_as(fixture("sections-arm.o"), TOV_FORMAT_OBJECT);
    ASSERT_TRUE(f);
    elf_file_data *data = elf_file_data_of(f.get());
    unsigned strtab = data->symbol_table_header.sh_link;
    ASSERT_LT(strtab, data->num_sections);
    Elf_Internal_Shdr *h = data->section_headers[strtab];
    ASSERT_EQ(h->sh_type, static_cast<uint32_t>(SHT_STRTAB));
    h->contents = nullptr;  // forgotten, as if never read (the pool keeps the old copy)
    unsigned size = static_cast<unsigned>(h->sh_size);
    ASSERT_GT(size, 1u);
    unsigned offset = c.past_end ? size : 1;
    testing::internal::CaptureStderr();
    const char *first = tov_elf_section_string(f.get(), strtab, offset);
    std::string first_err = testing::internal::GetCapturedStderr();
    EXPECT_NE(h->contents, nullptr);
    testing::internal::CaptureStderr();
    const char *second = tov_elf_section_string(f.get(), strtab, offset);
    std::string second_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first_err, second_err);
    EXPECT_EQ(first == nullptr, c.past_end);
    if (first) EXPECT_EQ(first, reinterpret_cast<const char *>(h->contents) + 1);
  }
}

TEST(ElfSections, ExtendedSectionNumbering) {
#ifndef ELF_MANY_SECTIONS_PATH
  GTEST_SKIP() << "llvm-mc was not found when the tests were configured";
#else
  FilePtr f = open_as(ELF_MANY_SECTIONS_PATH, TOV_FORMAT_OBJECT);
  ASSERT_TRUE(f) << tov_error_message(tov_get_error());
  elf_file_data *data = elf_file_data_of(f.get());
  EXPECT_GT(data->num_sections, 65300u);
  std::string bytes = read_bytes(ELF_MANY_SECTIONS_PATH);
  // The header's count field holds the escape; the count is in section header 0.
  EXPECT_EQ(bytes[48], 0);
  EXPECT_EQ(bytes[49], 0);
  for (unsigned i : {0u, 1u, 255u, 65279u, 65280u, 65299u}) {
    std::string name = ".s" + std::to_string(i);
    asection *s = tov_lookup_section(f.get(), name.c_str());
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->size, i == 65299 ? 2u : 1u) << name;  // the last one also holds the label
    EXPECT_EQ(static_cast<unsigned char>(bytes[s->file_offset]), i % 256) << name;
  }
  // The label's symbol needs the extended index table.
  Elf_Internal_Shdr *symtab = &data->symbol_table_header;
  size_t count = symtab->sh_size / symtab->sh_entsize;
  Elf_Internal_Sym *syms =
      tov_elf_get_elf_syms(f.get(), symtab, count, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(syms, nullptr);
  bool found = false;
  for (size_t i = 0; i < count; ++i)
    if (std::string(tov_elf_symbol_name(f.get(), symtab, &syms[i], nullptr)) == "last_label") {
      found = true;
      asection *s = tov_elf_index_to_section(f.get(), static_cast<unsigned>(syms[i].st_shndx));
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s->name, ".s65299");
    }
  EXPECT_TRUE(found);
  free(syms);
#endif
}

// The sections of a file of many headers are made in blocks for the first of them and one
// by one after: every one has its own ELF data and section symbol, in creation order, and
// the file still takes new sections afterwards.
TEST(ElfSections, EverySectionOfManyHasItsOwnRecords) {
#ifndef ELF_MANY_SECTIONS_PATH
  GTEST_SKIP() << "llvm-mc was not found when the tests were configured";
#else
  FilePtr f = open_as(ELF_MANY_SECTIONS_PATH, TOV_FORMAT_OBJECT);
  ASSERT_TRUE(f) << tov_error_message(tov_get_error());
  std::set<const void *> seen;
  unsigned position = 0;
  uint32_t first_id = f->sections->id;
  for (asection *s = f->sections; s && position < 300; s = s->next, ++position) {
    SCOPED_TRACE(s->name);
    EXPECT_EQ(s->index, position);
    EXPECT_EQ(s->id, first_id + position);
    EXPECT_EQ(s->owner, f.get());
    ASSERT_NE(s->backend_data, nullptr);
    EXPECT_EQ(elf_section_info_of(s)->header.section, s);
    ASSERT_NE(s->symbol, nullptr);
    EXPECT_EQ(s->symbol->owner, f.get());
    EXPECT_EQ(s->symbol->section, s);
    EXPECT_STREQ(s->symbol->name, s->name);
    EXPECT_EQ(s->symbol->flags, TOV_SYM_SECTION);
    EXPECT_EQ(s->symbol->value, 0u);
    EXPECT_TRUE(seen.insert(s).second);
    EXPECT_TRUE(seen.insert(s->backend_data).second);
    EXPECT_TRUE(seen.insert(s->symbol).second);
  }
  EXPECT_EQ(position, 300u);
  EXPECT_EQ(tov_lookup_section(f.get(), ".s70"), tov_lookup_section(f.get(), ".s70"));
  asection *added = tov_add_section(f.get(), ".added");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(tov_lookup_section(f.get(), ".added"), added);
  EXPECT_EQ(added->index, f->section_count - 1);
  EXPECT_EQ(added->size, 0u);
  EXPECT_NE(added->symbol, nullptr);
#endif
}

}  // namespace

namespace {

// An executable of many program headers, made byte by byte: the load address of an
// allocated section comes from the first program header, in file order, that holds it.
TEST(ElfSections, LoadAddressesFromManyProgramHeaders) {
  constexpr unsigned kSegments = 100;
  std::string b;
  auto u8 = [&](unsigned v) { b.push_back(static_cast<char>(v)); };
  auto u16 = [&](unsigned v) {
    u8(v & 0xff);
    u8(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  const uint32_t phoff = 52, shoff = phoff + kSegments * 32;
  const char names[] = "\0.shstrtab\0.a\0.b\0.c\0.d";
  const uint32_t names_off = shoff + 6 * 40, data_off = names_off + sizeof names;
  const uint32_t file_size = data_off + 16;
  b.append(
      "\x7f"
      "ELF\x01\x01\x01",
      7);
  b.append(9, '\0');
  u16(ET_EXEC);
  u16(EM_386);
  u32(1);
  u32(0x3000);
  u32(phoff);
  u32(shoff);
  u32(0);
  u16(52);
  u16(32);
  u16(kSegments);
  u16(40);
  u16(6);
  u16(1);
  for (unsigned i = 0; i < kSegments; ++i) {
    uint32_t vaddr = 0x1000 * i, memsz = 0x1000, paddr = 0x100000 + 0x1000 * i;
    if (i == 2) vaddr = 0x40000, memsz = 0x20000, paddr = 0x700000;         // overlaps 0x40-0x5f
    if (i == kSegments - 1) vaddr = 0, memsz = 0x100000, paddr = 0x900000;  // covers all
    u32(PT_LOAD);
    u32(0);
    u32(vaddr);
    u32(paddr);
    u32(file_size);
    u32(memsz);
    u32(PF_R | PF_W);
    u32(0x1000);
  }
  auto section = [&](uint32_t name, uint32_t type, uint32_t flags, uint32_t addr, uint32_t off,
                     uint32_t size) {
    u32(name);
    u32(type);
    u32(flags);
    u32(addr);
    u32(off);
    u32(size);
    u32(0);
    u32(0);
    u32(1);
    u32(0);
  };
  section(0, 0, 0, 0, 0, 0);
  section(1, SHT_STRTAB, 0, 0, names_off, sizeof names);
  section(11, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x3000, data_off, 0x10);    // .a
  section(14, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x45000, data_off, 0x10);   // .b
  section(17, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x200000, data_off, 0x10);  // .c
  section(20, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x7008, data_off, 8);     // .d
  b.append(names, sizeof names);
  b.append(16, 'x');
  ASSERT_EQ(b.size(), file_size);
  std::string path = testrun::write_file(testrun::scratch_dir("elf-phdrs") + "/many", b);
  FilePtr f = open_as(path, TOV_FORMAT_OBJECT);
  ASSERT_TRUE(f) << tov_error_message(tov_get_error());
  struct Row {
    const char *name;
    tov_vma lma;
  } rows[] = {
      {".a", 0x103000},                      // its own segment 3
      {".b", 0x705000},                      // segment 2 comes before segment 0x45
      {".c", 0x200000},                      // held by none: load address = address
      {".d", 0x100000 + 0x7000 + data_off},  // loaded: p_paddr + file offset - p_offset
  };
  for (const Row &r : rows) {
    asection *s = tov_lookup_section(f.get(), r.name);
    ASSERT_NE(s, nullptr) << r.name;
    EXPECT_EQ(s->load_address, r.lma) << r.name;
  }
}

}  // namespace

namespace {

// A core file whose one PT_LOAD segment maps an executable image that carries a build-id
// note: recognising the core finds the image's build-id. Made byte by byte.
TEST(ElfSections, CoreFindsTheBuildIdOfAMappedImage) {
  std::string b;
  auto u8 = [&](unsigned v) { b.push_back(static_cast<char>(v)); };
  auto u16 = [&](unsigned v) {
    u8(v & 0xff);
    u8(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  auto ehdr = [&](unsigned type, uint32_t phnum) {
    b.append(
        "\x7f"
        "ELF\x01\x01\x01",
        7);
    b.append(9, '\0');
    u16(type);
    u16(EM_386);
    u32(1);
    u32(0);
    u32(52);
    u32(0);
    u32(0);
    u16(52);
    u16(32);
    u16(phnum);
    u16(0);
    u16(0);
    u16(0);
  };
  const uint32_t image = 128;             // where the image starts in the core
  const uint32_t note = 52 + 32;          // its note, relative to the image
  const uint32_t note_size = 12 + 4 + 4;  // "GNU\0", four descriptor bytes
  const uint32_t image_size = note + note_size;
  ehdr(ET_CORE, 1);
  u32(PT_LOAD);
  u32(image);
  u32(0x400000);
  u32(0);
  u32(image_size);
  u32(image_size);
  u32(PF_R | PF_X);
  u32(4);
  b.resize(image, '\0');
  ehdr(ET_EXEC, 1);
  u32(PT_NOTE);
  u32(note);
  u32(0);
  u32(0);
  u32(note_size);
  u32(note_size);
  u32(PF_R);
  u32(4);
  u32(4);
  u32(4);
  u32(3);
  b.append("GNU\0", 4);
  b.append("\xde\xad\xbe\xef", 4);
  std::string path = testrun::write_file(testrun::scratch_dir("elf-core-id") + "/core", b);
  FilePtr f = open_as(path, TOV_FORMAT_CORE, "elf32-little");
  ASSERT_TRUE(f) << tov_error_message(tov_get_error());
  ASSERT_NE(f->build_id, nullptr);
  ASSERT_EQ(f->build_id->size, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(f->build_id->data), 4), "\xde\xad\xbe\xef");
  asection *load = tov_lookup_section(f.get(), "load0");
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->size, image_size);
  // A program of the same build-id matches whatever its name.
  FilePtr g = open_as(path, TOV_FORMAT_CORE, "elf32-little");
  ASSERT_TRUE(g);
  EXPECT_TRUE(tov_elf32_core_matches_program(f.get(), g.get()));
}

}  // namespace
