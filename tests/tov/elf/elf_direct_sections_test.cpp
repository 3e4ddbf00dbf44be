// The sections of an ELF file's headers are made in one step where the general path
// (tov_add_section and the vector's new-section hook) would make the same records: every
// ELF file of the test fixtures, and every member of their archives, is recognised both
// ways and the records compared field by field.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/elf/elf_fixture.h"
#include "tests/tov/file_fixture.h"
#include "tov/archive.h"
#include "tov/elf/elf-read.h"
#include "tests/tov/message_fixture.h"
#include "tov/section.h"

namespace {

namespace fs = std::filesystem;

// Sets the one-step path, and collects the messages, for the life of the guard.
struct DirectSections {
  bool saved = _tov_elf_direct_header_sections;
  tovtest::Messages messages;
  explicit DirectSections(bool on) { _tov_elf_direct_header_sections = on; }
  ~DirectSections() { _tov_elf_direct_header_sections = saved; }
};

void add_header(std::string &out, const Elf_Internal_Shdr &h) {
  char line[256];
  snprintf(line, sizeof line, " [%u %u %#llx %#llx %#llx %#llx %u %u %#llx %#llx %d %d]", h.sh_name,
           h.sh_type, static_cast<unsigned long long>(h.sh_flags),
           static_cast<unsigned long long>(h.sh_addr), static_cast<unsigned long long>(h.sh_offset),
           static_cast<unsigned long long>(h.sh_size), h.sh_link, h.sh_info,
           static_cast<unsigned long long>(h.sh_addralign),
           static_cast<unsigned long long>(h.sh_entsize), h.section != nullptr,
           h.contents != nullptr);
  out += line;
}

// Index of a section in its file's list (-1 for none), so that pointers compare by role.
int position(const tov *file, const asection *section) {
  if (!section) return -1;
  int i = 0;
  for (const asection *s = file->sections; s; s = s->next, ++i)
    if (s == section) return i;
  return -2;  // not one of the file's own
}

// Everything recognition leaves in the file's sections, their ELF data and symbols, the
// header table and the section lookup, as text (section ids relative to the first).
std::string describe(tov *file) {
  std::string out;
  char line[512];
  snprintf(line, sizeof line, "flags %#x count %u\n", file->flags, file->section_count);
  out += line;
  uint32_t first_id = file->sections ? file->sections->id : 0;
  for (asection *s = file->sections; s; s = s->next) {
    snprintf(line, sizeof line,
             "%s id+%u index %u flags %#x vma_set %u rela %u vma %#llx lma %#llx size %#llx "
             "align %u off %lld relocs %u at %lld entsize %u prev %d owner %d lookup %d",
             s->name, s->id - first_id, s->index, s->flags, s->vma_set, s->uses_rela,
             static_cast<unsigned long long>(s->virtual_address),
             static_cast<unsigned long long>(s->load_address),
             static_cast<unsigned long long>(s->size), s->align_log2,
             static_cast<long long>(s->file_offset), s->reloc_count,
             static_cast<long long>(s->reloc_file_offset), s->entry_size, position(file, s->prev),
             s->owner == file, position(file, tov_lookup_section(file, s->name)));
    out += line;
    if (const asymbol *sym = s->symbol) {
      snprintf(line, sizeof line, " symbol %s %#x %d %d", sym->name ? sym->name : "-", sym->flags,
               position(file, sym->section), sym->owner == file);
      out += line;
    }
    if (const elf_section_info *info = elf_section_info_of(s)) {
      snprintf(line, sizeof line, " elf %u rel %d rela %d secondary %d linked %d group %d",
               info->elf_index, info->rel.header != nullptr, info->rela.header != nullptr,
               info->has_secondary_relocs, position(file, info->linked_to),
               position(file, info->group_section));
      out += line;
      add_header(out, info->header);
    }
    out += "\n";
  }
  if (const elf_file_data *data = elf_file_data_of(file)) {
    for (uint32_t i = 0; i < data->num_sections; ++i) {
      const Elf_Internal_Shdr *h = data->section_headers[i];
      snprintf(line, sizeof line, "header %u %d", i, h ? position(file, h->section) : -3);
      out += line;
      if (h) {
        const elf_section_info *info = h->section ? elf_section_info_of(h->section) : nullptr;
        snprintf(line, sizeof line, " own %d file-copy %d", info && h == &info->header,
                 h == &data->symbol_table_header ? 1
                 : h == &data->shstrtab_hdr      ? 2
                 : h == &data->strtab_hdr        ? 3
                 : h == &data->dynsymtab_hdr     ? 4
                 : h == &data->dynstrtab_hdr     ? 5
                                                 : 0);
        out += line;
        add_header(out, *h);
      }
      out += "\n";
    }
    snprintf(line, sizeof line, "symtab %u dynsym %u object_flags %#x\n", data->symbol_table_index,
             data->dynsym_section, data->object_flags);
    out += line;
  }
  return out;
}

bool starts_with(const fs::path &path, const char *magic, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  return in.gcount() == static_cast<std::streamsize>(n) && head.compare(0, n, magic, n) == 0;
}

// The ELF files and archives among the test fixtures.
std::vector<fs::path> fixture_files() {
  std::vector<fs::path> files;
  for (const auto &entry :
       fs::recursive_directory_iterator(std::string(TOV_SOURCE_DIR) + "/tests")) {
    if (!entry.is_regular_file() || entry.file_size() > 4 * 1024 * 1024) continue;
    if (starts_with(entry.path(),
                    "\x7f"
                    "ELF",
                    4) ||
        starts_with(entry.path(), "!<arch>\n", 8))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The ELF files and archives of the fuzz corpora of ELF reading.
std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  for (const char *corpus : {"elf", "arm_elf", "elf_readers"}) {
    fs::path dir = fs::path(TOV_SOURCE_DIR) / "fuzz" / "corpus" / corpus;
    if (!fs::is_directory(dir)) continue;
    for (const auto &entry : fs::directory_iterator(dir))
      if (entry.is_regular_file() && (starts_with(entry.path(),
                                                  "\x7f"
                                                  "ELF",
                                                  4) ||
                                      starts_with(entry.path(), "!<arch>\n", 8)))
        files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Sets whether recognition compares every header entry with its section's copy.
struct CompareEveryHeader {
  bool saved = _tov_elf_settle_compares_every_header;
  explicit CompareEveryHeader(bool on) { _tov_elf_settle_compares_every_header = on; }
  ~CompareEveryHeader() { _tov_elf_settle_compares_every_header = saved; }
};

using tovtest::Image;

// What recognition as an object makes of a file, or of each member of an archive; with
// `image`, of the file read through callbacks from that image.
std::string recognise(const fs::path &path, bool direct, bool compare_all = false,
                      flagword file_flags = 0, Image *image = nullptr) {
  DirectSections mode(direct);
  CompareEveryHeader compare(compare_all);
  tov *file = image ? tovtest::open_image(path.c_str(), image)
                    : tov_open_for_reading(path.c_str(), nullptr);
  if (!file) return "unopened";
  file->flags |= file_flags;
  std::string out;
  if (tov_recognize_format(file, TOV_FORMAT_ARCHIVE)) {
    tov *previous = nullptr;
    int members = 0;
    for (tov *m = tov_next_member(file, nullptr); m && members < 200;
         m = tov_next_member(file, previous), ++members) {
      if (previous) tov_close(previous);
      out += std::string("member ") + (m->filename ? m->filename : "") + "\n";
      out += tov_recognize_format(m, TOV_FORMAT_OBJECT)
                 ? describe(m)
                 : "refused " + std::to_string(tov_get_error()) + "\n";
      previous = m;
    }
    if (previous) tov_close(previous);
  } else if (tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    out = describe(file);
  } else {
    out = "refused " + std::to_string(tov_get_error());
  }
  tov_close(file);
  return out + "messages:\n" + tovtest::Messages::text();
}

TEST(ElfDirectSections, EveryFixtureGetsTheSameRecordsBothWays) {
  std::vector<fs::path> files = fixture_files();
  ASSERT_GT(files.size(), 20u);
  size_t recognised = 0;
  for (const fs::path &path : files) {
    std::string general = recognise(path, false);
    std::string direct = recognise(path, true);
    EXPECT_EQ(direct, general) << path;
    recognised += general.find("refused") == std::string::npos;
  }
  EXPECT_GT(recognised, files.size() / 2);
}

// A file whose mapping serves its section-header table has the table converted in place:
// every fixture and archive member comes out as when every byte is read.
TEST(ElfDirectSections, MappedFilesGetTheRecordsOfFilesRead) {
  size_t compared = 0;
  for (const fs::path &path : fixture_files()) {
    Image image{elftest::read_bytes(path.string())};
    if (image.bytes.size() <= 4096) continue;  // a file of one page is never mapped
    EXPECT_EQ(recognise(path, true), recognise(path, true, false, 0, &image)) << path;
    ++compared;
  }
  EXPECT_GT(compared, 5u);
}

// The damaged files of the fuzz corpora too: loops of dependencies, tables that name
// themselves or each other, relocation tables read before their symbol table or target.
TEST(ElfDirectSections, EveryCorpusFileGetsTheSameRecordsBothWays) {
  for (const fs::path &path : corpus_files())
    EXPECT_EQ(recognise(path, true), recognise(path, false)) << path;
}

// An entry of the header table shares its section's copy of the header exactly when the
// two are equal: comparing only the entries written after their section was made gives
// the tables that comparing every entry gives.
TEST(ElfDirectSections, HeaderTablesShareTheSectionCopiesOnlyWhenEqual) {
  std::vector<fs::path> files = fixture_files();
  std::vector<fs::path> corpus = corpus_files();
  files.insert(files.end(), corpus.begin(), corpus.end());
  ASSERT_GT(files.size(), 20u);
  // Files to be compressed or decompressed prepare their debugging sections while they
  // are recognised.
  const flagword kFileFlags[] = {0, TOV_FILE_DECOMPRESS, TOV_FILE_COMPRESS,
                                 TOV_FILE_COMPRESS | TOV_FILE_COMPRESS_ELF_HEADER};
  for (const fs::path &path : files)
    for (bool direct : {false, true})
      for (flagword flags : kFileFlags)
        EXPECT_EQ(recognise(path, direct, false, flags), recognise(path, direct, true, flags))
            << path << " flags " << flags;
}

// A group member whose header lacks SHF_GROUP gets the flag in the header table after its
// section was made: the table keeps an entry of its own, the section the header as read.
TEST(ElfDirectSections, HeaderWrittenAfterItsSectionKeepsAnEntryOfItsOwn) {
  using elftest::le::get;
  using elftest::le::put;
  std::string b = elftest::read_bytes(elftest::fixture("comdat-arm.o"));
  ASSERT_GT(b.size(), 52u);
  const uint32_t shoff = get(b, 32, 4), shnum = get(b, 48, 2);
  uint32_t member = 0;
  for (uint32_t i = 1; i < shnum && !member; ++i) {
    size_t at = shoff + size_t{i} * 40;
    if (get(b, at + 4, 4) != SHT_GROUP) continue;
    // The group's words after the flag word are member indices; take the first.
    member = get(b, get(b, at + 16, 4) + 4, 4);
  }
  ASSERT_NE(member, 0u);
  size_t flags_at = shoff + size_t{member} * 40 + 8;
  ASSERT_TRUE(get(b, flags_at, 4) & SHF_GROUP);
  put(b, flags_at, 4, get(b, flags_at, 4) & ~SHF_GROUP);
  std::string path = testrun::write_file(testrun::scratch_dir("elf-late-header") + "/o", b);
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct);
    EXPECT_EQ(recognise(path, direct, false), recognise(path, direct, true));
    DirectSections mode(direct);
    elftest::FilePtr f = elftest::open_as(path, TOV_FORMAT_OBJECT);
    ASSERT_TRUE(f);
    const Elf_Internal_Shdr *entry = elf_file_data_of(f.get())->section_headers[member];
    ASSERT_NE(entry->section, nullptr);
    const elf_section_info *info = elf_section_info_of(entry->section);
    EXPECT_NE(entry, &info->header);
    EXPECT_TRUE(entry->sh_flags & SHF_GROUP);
    EXPECT_FALSE(info->header.sh_flags & SHF_GROUP);
  }
}

// One header of a made-up relocatable object.
struct HeaderCase {
  const char *name;
  uint32_t type;
  uint32_t flags;
  uint32_t entsize;
  flagword expected;  // the section's flags
  uint32_t entry_size;
};

constexpr uint32_t kW = 1, kA = 2, kX = 4, kMerge = 0x10, kStrings = 0x20, kTls = 0x400,
                   kRetain = 0x200000, kMbind = 0x1000000, kPure = 0x20000000,
                   kExclude = 0x80000000;

// What the type, sh_flags and name of a header make of its section's flags.
const HeaderCase kHeaderCases[] = {
    {".text", SHT_PROGBITS, kA | kX, 0, 0x11b, 0},
    {".data", SHT_PROGBITS, kW | kA, 0, 0x123, 0},
    {".bss", SHT_NOBITS, kW | kA, 0, 0x1, 0},
    {".rodata.str1.1", SHT_PROGBITS, kA | kMerge | kStrings, 1, 0x180012b, 1},
    {".merged", SHT_PROGBITS, kMerge, 4, 0x800108, 4},
    {".tdata", SHT_PROGBITS, kW | kA | kTls, 0, 0x523, 0},
    {".tbss", SHT_NOBITS, kW | kA | kTls, 0, 0x401, 0},
    {".init_array", SHT_INIT_ARRAY, kW | kA, 0, 0x123, 0},
    {".written", SHT_PROGBITS, kW, 0, 0x100, 0},
    {".excluded", SHT_PROGBITS, kExclude, 0, 0x8108, 0},
    {".debug_info", SHT_PROGBITS, 0, 0, 0x40002108, 0},
    {".debug_loaded", SHT_PROGBITS, kA, 0, 0x12b, 0},
    {".zdebug_line", SHT_PROGBITS, 0, 0, 0x40002108, 0},
    {".gnu.debuglto_.debug_info", SHT_PROGBITS, 0, 0, 0x40002108, 0},
    {".gnu.debuglto_.line", SHT_PROGBITS, 0, 0, 0x108, 0},
    {".gnu.linkonce.wi.f", SHT_PROGBITS, 0, 0, 0x40022108, 0},
    {".gnu.linkonce.t.f", SHT_PROGBITS, kA | kX, 0, 0x2011b, 0},
    {".gnu.build.attributes.x", SHT_PROGBITS, 0, 0, 0x40000108, 0},
    {".note.gnu.x", SHT_PROGBITS, 0, 0, 0x40000108, 0},
    {".note.other", SHT_PROGBITS, 0, 0, 0x108, 0},
    {".line", SHT_PROGBITS, 0, 0, 0x2108, 0},
    {".stab.x", SHT_PROGBITS, 0, 0, 0x2108, 0},
    {".gdb_index", SHT_PROGBITS, 0, 0, 0x2108, 0},
    {".gdb_index2", SHT_PROGBITS, 0, 0, 0x108, 0},
    {"debug_info", SHT_PROGBITS, 0, 0, 0x108, 0},
    {".d", SHT_PROGBITS, 0, 0, 0x108, 0},
    {".retained", SHT_PROGBITS, kA | kRetain, 0, 0x12b, 0},
    {".bound", SHT_PROGBITS, kA | kMbind, 0, 0x12b, 0},
    {".text.pure", SHT_PROGBITS, kA | kX | kPure, 0, 0x800011b, 0},
};

// A little-endian ELF32 ARM relocatable object of the cases' headers (each with 4 bytes
// of contents) and a section-name table, with OS ABI `osabi`.
std::string object_of_cases(unsigned char osabi) {
  using elftest::le::put;
  std::string names(1, '\0');
  std::vector<uint32_t> name_at;
  for (const HeaderCase &c : kHeaderCases) {
    name_at.push_back(static_cast<uint32_t>(names.size()));
    names += c.name;
    names += '\0';
  }
  const uint32_t shstrtab_name = static_cast<uint32_t>(names.size());
  names += ".shstrtab";
  names += '\0';
  const uint32_t count = static_cast<uint32_t>(std::size(kHeaderCases)) + 2;
  std::string b(52, '\0');
  const uint32_t contents = static_cast<uint32_t>(b.size());
  b.append(4 * std::size(kHeaderCases), '\x5a');
  const uint32_t names_at = static_cast<uint32_t>(b.size());
  b += names;
  b.resize((b.size() + 3) & ~size_t{3});
  const uint32_t shoff = static_cast<uint32_t>(b.size());
  b.append(size_t{40} * count, '\0');
  b.replace(0, 4,
            "\x7f"
            "ELF");
  b[4] = 1;  // ELFCLASS32
  b[5] = 1;  // little endian
  b[6] = 1;
  b[7] = static_cast<char>(osabi);
  put(b, 16, 2, 1);   // ET_REL
  put(b, 18, 2, 40);  // EM_ARM
  put(b, 20, 4, 1);
  put(b, 32, 4, shoff);
  put(b, 36, 4, 0x05000000);  // EABI version 5
  put(b, 40, 2, 52);
  put(b, 46, 2, 40);
  put(b, 48, 2, count);
  put(b, 50, 2, count - 1);
  for (size_t i = 0; i < std::size(kHeaderCases); ++i) {
    const HeaderCase &c = kHeaderCases[i];
    size_t at = shoff + 40 * (i + 1);
    put(b, at, 4, name_at[i]);
    put(b, at + 4, 4, c.type);
    put(b, at + 8, 4, c.flags);
    put(b, at + 16, 4, c.type == SHT_NOBITS ? 0 : contents + 4 * static_cast<uint32_t>(i));
    put(b, at + 20, 4, 4);
    put(b, at + 32, 4, 1);
    put(b, at + 36, 4, c.entsize);
  }
  size_t at = shoff + size_t{40} * (count - 1);
  put(b, at, 4, shstrtab_name);
  put(b, at + 4, 4, SHT_STRTAB);
  put(b, at + 16, 4, names_at);
  put(b, at + 20, 4, static_cast<uint32_t>(names.size()));
  put(b, at + 32, 4, 1);
  return b;
}

// The flags a section gets from its header, on both paths, and the OS ABI's part in the
// file's record of SHF_GNU_RETAIN and SHF_GNU_MBIND.
TEST(ElfDirectSections, HeaderTypeFlagsAndNameGiveTheSectionFlags) {
  const struct {
    unsigned char osabi;
    uint32_t object_flags;
  } kAbis[] = {{0, 0x400}, {3, 0x2400}, {9, 0x2400}, {97, 0}};
  for (const auto &abi : kAbis) {
    SCOPED_TRACE(static_cast<int>(abi.osabi));
    std::string path = testrun::write_file(
        testrun::scratch_dir("elf-header-flags") + "/o" + std::to_string(abi.osabi),
        object_of_cases(abi.osabi));
    EXPECT_EQ(recognise(path, true), recognise(path, false));
    for (bool direct : {false, true}) {
      SCOPED_TRACE(direct);
      DirectSections mode(direct);
      elftest::FilePtr f = elftest::open_as(path, TOV_FORMAT_OBJECT);
      ASSERT_TRUE(f);
      EXPECT_EQ(elf_file_data_of(f.get())->object_flags & 0x2400, abi.object_flags);
      const asection *s = f->sections;
      for (const HeaderCase &c : kHeaderCases) {
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->name, c.name);
        EXPECT_EQ(s->flags, c.expected) << c.name;
        EXPECT_EQ(s->entry_size, c.entry_size) << c.name;
        s = s->next;
      }
    }
  }
}

// A header of a made-up relocatable object with `size` zero bytes of contents.
struct RawHeader {
  const char *name;
  uint32_t type, flags, link, info, entsize, size;
};

// A little-endian ELF32 ARM relocatable object of the headers (after the null one) and a
// section-name table at the end.
std::string object_of(const std::vector<RawHeader> &headers) {
  using elftest::le::put;
  std::string names(1, '\0');
  std::vector<uint32_t> name_at;
  for (const RawHeader &h : headers) {
    name_at.push_back(static_cast<uint32_t>(names.size()));
    names += h.name;
    names += '\0';
  }
  const uint32_t shstrtab_name = static_cast<uint32_t>(names.size());
  names += ".shstrtab";
  names += '\0';
  const uint32_t count = static_cast<uint32_t>(headers.size()) + 2;
  std::string b(52, '\0');
  std::vector<uint32_t> at;
  for (const RawHeader &h : headers) {
    at.push_back(static_cast<uint32_t>(b.size()));
    b.append(h.size, '\0');
    b.resize((b.size() + 3) & ~size_t{3});
  }
  const uint32_t names_at = static_cast<uint32_t>(b.size());
  b += names;
  b.resize((b.size() + 3) & ~size_t{3});
  const uint32_t shoff = static_cast<uint32_t>(b.size());
  b.append(size_t{40} * count, '\0');
  b.replace(0, 4,
            "\x7f"
            "ELF");
  b[4] = 1;
  b[5] = 1;
  b[6] = 1;
  put(b, 16, 2, 1);
  put(b, 18, 2, 40);
  put(b, 20, 4, 1);
  put(b, 32, 4, shoff);
  put(b, 36, 4, 0x05000000);
  put(b, 40, 2, 52);
  put(b, 46, 2, 40);
  put(b, 48, 2, count);
  put(b, 50, 2, count - 1);
  auto header = [&](uint32_t i, uint32_t name, const RawHeader &h, uint32_t offset) {
    size_t o = shoff + size_t{40} * i;
    put(b, o, 4, name);
    put(b, o + 4, 4, h.type);
    put(b, o + 8, 4, h.flags);
    put(b, o + 16, 4, offset);
    put(b, o + 20, 4, h.size);
    put(b, o + 24, 4, h.link);
    put(b, o + 28, 4, h.info);
    put(b, o + 32, 4, 4);
    put(b, o + 36, 4, h.entsize);
  };
  for (uint32_t i = 0; i < headers.size(); ++i) header(i + 1, name_at[i], headers[i], at[i]);
  header(count - 1, shstrtab_name,
         {".shstrtab", SHT_STRTAB, 0, 0, 0, 0, static_cast<uint32_t>(names.size())}, names_at);
  return b;
}

// Relocation tables and the symbol and name tables in the orders and shapes that take the
// one-step loads, and in those that need the general one (a table read before its symbol
// table or target, a second table for one section, tables naming no symbol table or
// another table): both ways give the same records and messages.
TEST(ElfDirectSections, RelocationAndTableHeadersGetTheSameRecordsBothWays) {
  const uint32_t kAx = 6;
  const std::vector<std::vector<RawHeader>> kObjects = {
      // The symbol table first: every table attached in one step, one of them twice.
      {{".symtab", SHT_SYMTAB, 0, 2, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4},
       {".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.text", SHT_REL, 0x40, 1, 3, 8, 16},
       {".rela.text", SHT_RELA, 0x40, 1, 3, 12, 24},
       {".rel.text.again", SHT_REL, 0x40, 1, 3, 8, 8},
       {".data", SHT_PROGBITS, 3, 0, 0, 0, 4},
       {".rel.data", SHT_REL, 0, 1, 7, 8, 0}},
      // Tables the general load presents as sections of their own, or reports.
      {{".symtab", SHT_SYMTAB, 0, 2, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4},
       {".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.text", SHT_REL, 0x40, 1, 3, 8, 16},
       {".rel.none", SHT_REL, 0, 0, 3, 8, 8},
       {".rel.rel", SHT_REL, 0, 1, 4, 8, 8},
       {".rel.zip", SHT_REL, 0x800, 1, 3, 8, 8}},
      {{".symtab", SHT_SYMTAB, 0, 2, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4},
       {".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.badlink", SHT_REL, 0, 77, 3, 8, 8}},
      {{".symtab", SHT_SYMTAB, 0, 2, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4},
       {".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.far", SHT_REL, 0, 1, 99, 8, 8}},
      // A table read before its target.
      {{".symtab", SHT_SYMTAB, 0, 2, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4},
       {".rel.late", SHT_REL, 0, 1, 4, 8, 8},
       {".late", SHT_PROGBITS, kAx, 0, 0, 0, 4},
       {".rel.late2", SHT_REL, 0, 1, 4, 8, 8}},
      // The symbol table last, as assemblers write it; the string table is the name table.
      {{".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.text", SHT_REL, 0x40, 5, 1, 8, 16},
       {".data", SHT_PROGBITS, 3, 0, 0, 0, 4},
       {".rel.data", SHT_REL, 0x40, 5, 3, 8, 8},
       {".symtab", SHT_SYMTAB, 0, 6, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4}},
      // The symbol table last and loaded first by a relocation table before it, or by
      // itself; with an extended-index table, with SHF_ALLOC, with a second symbol table.
      {{".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.text", SHT_REL, 0x40, 3, 1, 8, 16},
       {".symtab", SHT_SYMTAB, 0, 4, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4},
       {".symtab_shndx", SHT_SYMTAB_SHNDX, 0, 3, 0, 4, 8}},
      {{".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".symtab", SHT_SYMTAB, 0, 3, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4}},
      {{".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.text", SHT_REL, 0x40, 3, 1, 8, 16},
       {".symtab", SHT_SYMTAB, SHF_ALLOC, 4, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4}},
      {{".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.text", SHT_REL, 0x40, 3, 1, 8, 16},
       {".symtab", SHT_SYMTAB, 0, 5, 1, 16, 32},
       {".symtab2", SHT_SYMTAB, 0, 5, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4},
       {".rel.text2", SHT_RELA, 0x40, 4, 1, 12, 12}},
      // A symbol table of more local symbols than it holds: an empty one loses them, any
      // other makes the file unusable.
      {{".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.text", SHT_REL, 0x40, 3, 1, 8, 16},
       {".symtab", SHT_SYMTAB, 0, 4, 5, 16, 0},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4}},
      {{".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.text", SHT_REL, 0x40, 3, 1, 8, 16},
       {".symtab", SHT_SYMTAB, 0, 4, 5, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4}},
      // A relocation table that names itself, one of a wrong entry size, and a symbol table
      // of a wrong entry size: each makes the file unusable.
      {{".text", SHT_PROGBITS, kAx, 0, 0, 0, 8}, {".rel.self", SHT_REL, 0, 2, 2, 8, 8}},
      {{".symtab", SHT_SYMTAB, 0, 2, 1, 16, 32},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4},
       {".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.odd", SHT_REL, 0, 1, 3, 4, 8}},
      {{".text", SHT_PROGBITS, kAx, 0, 0, 0, 8},
       {".rel.self", SHT_REL, 0, 2, 2, 8, 8},
       {".symtab", SHT_SYMTAB, 0, 4, 1, 12, 24},
       {".strtab", SHT_STRTAB, 0, 0, 0, 0, 4},
       {".rel.text", SHT_REL, 0, 3, 1, 8, 8}},
  };
  std::string dir = testrun::scratch_dir("elf-direct-relocs");
  for (size_t i = 0; i < kObjects.size(); ++i) {
    std::string path = testrun::write_file(dir + "/o" + std::to_string(i), object_of(kObjects[i]));
    std::string direct = recognise(path, true);
    EXPECT_EQ(direct, recognise(path, false)) << i;
    if (i == 0) {
      EXPECT_NE(direct.find(".text id+0 index 0 flags 0x11f"), std::string::npos) << direct;
      EXPECT_NE(direct.find("secondary relocation section '.rel.text.again'"), std::string::npos)
          << direct;
    }
  }
}

}  // namespace
