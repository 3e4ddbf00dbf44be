// Malformed ELF headers and tables: each case patches a good fixture byte by byte and
// hands the result to the object or core recogniser of "elf32-little". A file that is
// simply not ELF is "file in wrong format"; a file that is ELF but broken gives another
// library error; a tolerable fault gives its warning and the file is recognised. Nothing
// may crash, read out of bounds or allocate from an unchecked field (run under the
// sanitizer build).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/elf/elf_fixture.h"

using namespace elftest;

namespace {

using elftest::le::get;
using elftest::le::put;

// File offset of a section header: e_shoff, stored at byte 32, plus 40 bytes for each header
// before it. With e_shoff 512, header 3 starts at 512 + 120 = 632. The table offset is read from
// the bytes on every call, so a patch that moves e_shoff must compute its header positions first.
size_t shdr(const std::string &b, unsigned index) { return get(b, 32, 4) + 40u * index; }

// The index of the section header with this name.
unsigned index_of(const std::string &b, const std::string &name) {
  // The lookup trusts e_shnum and e_shstrndx as they stand in the bytes, so a patch has to resolve
  // its section names before it overwrites either field. Used as an argument of put(), the lookup
  // finishes before the write begins.
  unsigned count = get(b, 48, 2), names = get(b, 50, 2);
  size_t table = get(b, shdr(b, names) + 16, 4);
  // The comparison takes in the terminating NUL, so ".text" does not match a longer name such as
  // ".text.hot". Entry 0 is the null header and is skipped, which leaves 0 free to mean that
  // nothing was found.
  for (unsigned i = 1; i < count; ++i)
    if (b.compare(table + get(b, shdr(b, i), 4), name.size() + 1, name.c_str(), name.size() + 1) ==
        0)
      return i;
  // ADD_FAILURE marks the test as failed but does not stop it. The caller goes on with index 0 and
  // patches the null header, so later failures of the same case may only follow from this one.
  ADD_FAILURE() << "no section " << name;
  return 0;
}

// How the recogniser's result is judged. The last two both expect a null result: kWrongFormat also
// demands exactly TOV_ERR_WRONG_FORMAT, while kOtherError accepts any error except that one and
// TOV_ERR_NONE.
enum Outcome { kRecognized, kWrongFormat, kOtherError };

// One row of the table: a fixture, the damage done to it and what must follow. A null message
// means standard error is not examined, not that it has to be empty.
struct Malformed {
  const char *what;
  const char *base;
  bool core;
  // Edits the bytes in place and may also shorten them. It runs on a freshly read fixture, so
  // damage does not carry over from one case to the next.
  std::function<void(std::string &)> patch;
  Outcome outcome;
  const char *message;  // expected on standard error, or null
};

// The numeric offsets are ELF32 field positions. In the file header, 28 and 32 are e_phoff and
// e_shoff, 42 and 44 e_phentsize and e_phnum, 46, 48 and 50 e_shentsize, e_shnum and e_shstrndx.
// Added to shdr(), 4 is sh_type, 8 sh_flags, 16 sh_offset, 20 sh_size, 24 sh_link, 28 sh_info and
// 36 sh_entsize.
std::vector<Malformed> cases() {
  const char *obj = "sections-arm.o";
  return {
      {"header cut at 40 bytes", obj, false, [](std::string &b) { b.resize(40); }, kWrongFormat,
       nullptr},
      {"EI_VERSION 0", obj, false, [](std::string &b) { b[6] = 0; }, kWrongFormat, nullptr},
      {"64-bit class", obj, false, [](std::string &b) { b[4] = 2; }, kWrongFormat, nullptr},
      {"big-endian data byte", obj, false, [](std::string &b) { b[5] = 2; }, kWrongFormat, nullptr},
      {"core type", obj, false, [](std::string &b) { put(b, 16, 2, 4); }, kWrongFormat, nullptr},
      {"section header size 20", obj, false, [](std::string &b) { put(b, 46, 2, 20); },
       kWrongFormat, nullptr},
      {"section table past the end", obj, false,
       [](std::string &b) { put(b, 32, 4, static_cast<uint32_t>(b.size()) + 1000); }, kOtherError,
       nullptr},
      {"section table cut short", obj, false, [](std::string &b) { b.resize(shdr(b, 3)); },
       kOtherError, nullptr},
      {"huge section count", obj, false,
       [](std::string &b) {
         // An e_shnum of 0 moves the real count to sh_size of header 0. At 40 bytes each,
         // 0xfffffe00 headers would need almost 160 GiB, so the count has to be refused before a
         // table is allocated for it.
         put(b, 48, 2, 0);
         put(b, shdr(b, 0) + 20, 4, 0xfffffe00u);
       },
       kWrongFormat, nullptr},
      {"count escape without a count", obj, false, [](std::string &b) { put(b, 48, 2, 0); },
       kWrongFormat, nullptr},
      {"sh_link out of range", obj, false,
       [](std::string &b) { put(b, shdr(b, 1) + 24, 4, get(b, 48, 2)); }, kWrongFormat, nullptr},
      {"reloc sh_info out of range", obj, false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".rel.data")) + 28, 4, get(b, 48, 2)); },
       kWrongFormat, nullptr},
      {"name table index names code", obj, false,
       [](std::string &b) { put(b, 50, 2, index_of(b, ".text")); }, kRecognized,
       "has a corrupt string table index"},
      {"name table index past the table", obj, false,
       [](std::string &b) { put(b, 50, 2, get(b, 48, 2) + 3); }, kRecognized,
       "has a corrupt string table index"},
      {"name table without final NUL", obj, false,
       [](std::string &b) {
         // The last byte of the name table is at sh_offset + sh_size - 1. Overwriting it leaves
         // the final name without an end inside the table.
         size_t h = shdr(b, get(b, 50, 2));
         b[get(b, h + 16, 4) + get(b, h + 20, 4) - 1] = 'x';
       },
       kRecognized, "is corrupt"},
      {"section past end of file", obj, false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".debug_info")) + 20, 4, 0x100000); },
       kRecognized, "has a section extending past end of file"},
      {"name offset past the name table", obj, false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".text")), 4, 0xfffff); }, kOtherError,
       "invalid string offset"},
      {"symbol entry size 10", obj, false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".symtab")) + 36, 4, 10); }, kOtherError,
       nullptr},
      {"symbol count beyond the table", obj, false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".symtab")) + 28, 4, 0x10000000); },
       kOtherError, nullptr},
      {"string tables naming each other", obj, false,
       [](std::string &b) {
         // Each section becomes a string table whose sh_link names the other, so following the
         // links from either one comes back to it. Types and links play no part in index_of(), and
         // both indices are taken before the first write.
         unsigned r = index_of(b, ".rodata"), t = index_of(b, ".tdata");
         put(b, shdr(b, r) + 4, 4, SHT_STRTAB);
         put(b, shdr(b, r) + 24, 4, t);
         put(b, shdr(b, t) + 4, 4, SHT_STRTAB);
         put(b, shdr(b, t) + 24, 4, r);
       },
       kOtherError, "loop in section dependencies detected"},
      {"name table index through the escape", obj, false,
       [](std::string &b) {
         // The order matters: the true index is saved in sh_link of header 0 before e_shstrndx
         // becomes the escape value 0xffff. The other way round, header 0 would receive 0xffff
         // itself.
         put(b, shdr(b, 0) + 24, 4, get(b, 50, 2));
         put(b, 50, 2, 0xffff);
       },
       kRecognized, nullptr},
      {"section count through the escape", obj, false,
       [](std::string &b) {
         // The count is copied to sh_size of header 0 before e_shnum is cleared; reversed, the
         // copy would be 0 and the escape would lead to no count.
         put(b, shdr(b, 0) + 20, 4, get(b, 48, 2));
         put(b, 48, 2, 0);
       },
       kRecognized, nullptr},
      {"empty symbol table with a first global", obj, false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".symtab")) + 20, 4, 0); }, kRecognized,
       nullptr},
      {"second symbol table", obj, false,
       [](std::string &b) {
         // .rodata is made a plausible symbol table: no flags, the string table that .symtab uses,
         // no local symbols and the 16-byte entry size of ELF32. Being the second one is then what
         // sets it apart, and the file is still recognised.
         size_t h = shdr(b, index_of(b, ".rodata"));
         put(b, h + 4, 4, SHT_SYMTAB);
         put(b, h + 8, 4, 0);
         put(b, h + 24, 4, get(b, shdr(b, index_of(b, ".symtab")) + 24, 4));
         put(b, h + 28, 4, 0);
         put(b, h + 36, 4, 16);
       },
       kRecognized, "multiple symbol tables detected - ignoring the table in section"},
      {"processor section type", obj, false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".rodata")) + 4, 4, 0x70000077); },
       kRecognized, nullptr},
      {"program header count without room", obj, false,
       [](std::string &b) { put(b, 44, 2, 0xffff); }, kWrongFormat, nullptr},
      {"program header alignment 24", "exec-arm", false,
       [](std::string &b) { put(b, get(b, 28, 4) + 28, 4, 24); }, kRecognized,
       "has a program header with invalid alignment"},
      {"program headers past the end", "exec-arm", false,
       [](std::string &b) { put(b, 28, 4, static_cast<uint32_t>(b.size()) - 40); }, kOtherError,
       nullptr},
      {"group member out of range", "comdat-arm.o", false,
       [](std::string &b) {
         // The first word of a group's contents holds its flags, so the first member index is 4
         // bytes in.
         put(b, get(b, shdr(b, index_of(b, ".group")) + 16, 4) + 4, 4, 0x7777);
       },
       kRecognized, "invalid entry (0x7777) in group"},
      {"group entry size 3", "comdat-arm.o", false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".group")) + 36, 4, 3); }, kWrongFormat,
       "section group entry number"},
      {"group of odd size", "comdat-arm.o", false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".group")) + 20, 4, 7); }, kWrongFormat,
       "section group entry number"},
      {"group contents past the end", "comdat-arm.o", false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".group")) + 16, 4, 0x7ffffff0); },
       kWrongFormat, "could not read contents of group"},
      {"group key symbol past the table", "comdat-arm.o", false,
       [](std::string &b) { put(b, shdr(b, index_of(b, ".group")) + 28, 4, 0x1000000); },
       kWrongFormat, nullptr},
      {"link-order link out of range", obj, false,
       [](std::string &b) {
         // Bit 0x80 is SHF_LINK_ORDER, added to the flags already there. The link is a valid
         // header index, so unlike the "sh_link out of range" case this one gets past a plain
         // range check and fails on what the link refers to.
         size_t h = shdr(b, index_of(b, ".rodata"));
         put(b, h + 8, 4, get(b, h + 8, 4) | 0x80);
         put(b, h + 24, 4, index_of(b, ".rel.data"));
       },
       kWrongFormat, "is incorrect"},
      {"core: segment count escape with a bad table offset", "core-le", true,
       [](std::string &b) {
         // A program header count of 0xffff sends the reader to sh_info of header 0, found through
         // e_shoff. Offset 20 lies inside the 52-byte file header, where no section header can be.
         put(b, 44, 2, 0xffff);
         put(b, 32, 4, 20);
       },
       kWrongFormat, nullptr},
      {"core: segment table past the end", "core-le", true,
       [](std::string &b) { put(b, 44, 2, 200); }, kOtherError, nullptr},
      {"core: segment size 20", "core-le", true, [](std::string &b) { put(b, 42, 2, 20); },
       kWrongFormat, nullptr},
      {"core: segment past end of file", "core-le", true,
       [](std::string &b) { put(b, 52 + 32 + 16, 4, 0x10000); }, kRecognized,
       "has a segment extending past end of file"},
      {"core: no program headers offset", "core-le", true, [](std::string &b) { put(b, 28, 4, 0); },
       kWrongFormat, nullptr},
  };
}

// Calls the recogniser straight from the target's table instead of going through open_as(), so the
// result, the error and the warnings are those of this one target and not of a search among
// candidates.
TEST(ElfMalformed, Headers) {
  for (const Malformed &c : cases()) {
    SCOPED_TRACE(c.what);
    std::string bytes = read_bytes(fixture(c.base));
    // read_bytes() gives an empty string for a file it cannot open, and the patches index into the
    // bytes without checking.
    ASSERT_FALSE(bytes.empty());
    c.patch(bytes);
    std::string path = testrun::write_file(testrun::scratch_dir("elf-malformed") + "/case", bytes);
    tov *raw = tov_open_for_reading(path.c_str(), nullptr);
    ASSERT_NE(raw, nullptr);
    FilePtr f(raw);
    // Target and format are set by hand because tov_recognize_format() is bypassed here.
    f->target = &elf32_little_target;
    f->format = c.core ? TOV_FORMAT_CORE : TOV_FORMAT_OBJECT;
    ASSERT_EQ(tov_seek(f.get(), 0, SEEK_SET), 0);
    // Cleared so that the error read afterwards belongs to this call and not to the opening or to
    // an earlier case.
    tov_clear_error();
    testing::internal::CaptureStderr();
    tov_cleanup result =
        elf32_little_target.recognize[c.core ? TOV_FORMAT_CORE : TOV_FORMAT_OBJECT](f.get());
    // Ends the capture before any assertion can leave the loop; GoogleTest allows only one capture
    // of standard error at a time.
    std::string err = testing::internal::GetCapturedStderr();
    tov_error_type error = tov_get_error();
    switch (c.outcome) {
      case kRecognized:
        EXPECT_NE(result, nullptr) << tov_error_message(error);
        break;
      case kWrongFormat:
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(error, TOV_ERR_WRONG_FORMAT) << tov_error_message(error);
        break;
      case kOtherError:
        EXPECT_EQ(result, nullptr);
        EXPECT_NE(error, TOV_ERR_WRONG_FORMAT);
        EXPECT_NE(error, TOV_ERR_NONE);
        break;
    }
    if (c.message) EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// A reset name table index still leaves a recognised file, without sections.
TEST(ElfMalformed, CorruptNameTableIndexGivesNoSections) {
  std::string bytes = read_bytes(fixture("sections-arm.o"));
  // .text exists but is not a string table, so the index is in range and still unusable.
  put(bytes, 50, 2, index_of(bytes, ".text"));
  std::string path = testrun::write_file(testrun::scratch_dir("elf-shstrndx") + "/f.o", bytes);
  testing::internal::CaptureStderr();
  FilePtr f = open_as(path, TOV_FORMAT_OBJECT);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->section_count, 0u);
  EXPECT_EQ(elf_file_data_of(f.get())->header.e_shstrndx, 0u);
  // Printed once for the winning vector, however many candidates saw it.
  size_t first = err.find("corrupt string table index");
  // This has to be an ASSERT: with npos, first + 1 wraps to 0 and the next search would start from
  // the beginning.
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("corrupt string table index", first + 1), std::string::npos) << err;
}

TEST(ElfMalformed, EscapedSymbolIndexWithoutExtensionTable) {
  std::string bytes = read_bytes(fixture("sections-arm.o"));
  size_t symtab = shdr(bytes, index_of(bytes, ".symtab"));
  // Symbols take 16 bytes and st_shndx is at offset 14, so symbol 1 has it 30 bytes into the
  // table. The value 0xffff says that the real section index is in an SHT_SYMTAB_SHNDX section.
  // Recognition still succeeds below; the fault shows only when the symbols are read.
  put(bytes, get(bytes, symtab + 16, 4) + 16 + 14, 2, 0xffff);  // symbol 1
  std::string path = testrun::write_file(testrun::scratch_dir("elf-xindex") + "/f.o", bytes);
  FilePtr f = open_as(path, TOV_FORMAT_OBJECT);
  ASSERT_TRUE(f);
  Elf_Internal_Shdr *h = &elf_file_data_of(f.get())->symbol_table_header;
  testing::internal::CaptureStderr();
  tov_clear_error();
  Elf_Internal_Sym *syms =
      tov_elf_get_elf_syms(f.get(), h, h->sh_size / 16, 0, nullptr, nullptr, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(syms, nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  EXPECT_NE(err.find("symbol number 1 references nonexistent SHT_SYMTAB_SHNDX section"),
            std::string::npos)
      << err;
  // The symbol slots fail with the same reason.
  testing::internal::CaptureStderr();
  // Without this, the TOV_ERR_BAD_VALUE left by the direct read above would satisfy the last check
  // even if read_symbols() set no error.
  tov_clear_error();
  long table_bytes = f->target->symbol_array_size(f.get());
  // The size is in bytes and signed; a negative failure value cast to size_t would ask for an
  // enormous vector.
  ASSERT_GT(table_bytes, 0);
  std::vector<asymbol *> table(static_cast<size_t>(table_bytes) / sizeof(asymbol *));
  EXPECT_EQ(f->target->read_symbols(f.get(), table.data()), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  // Past the end of the table: the read fails, nothing is allocated from the count.
  EXPECT_EQ(tov_elf_get_elf_syms(f.get(), h, size_t{1} << 40, 0, nullptr, nullptr, nullptr),
            nullptr);
}

}  // namespace

// The header pass stops at the first header whose links are out of range: the warning
// about contents past the end of the file is given for a header before it, not for one
// after it.
TEST(ElfMalformed, PastEndWarningOnlyForHeadersBeforeTheFirstBadOne) {
  struct Case {
    const char *what;
    bool bad_before;  // the bad link is on header 1, before the long section
    bool warned;
  };
  const Case cases[] = {
      {"long section, then a bad link", false, true},
      {"bad link, then a long section", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = read_bytes(fixture("sections-arm.o"));
    ASSERT_FALSE(bytes.empty());
    unsigned count = get(bytes, 48, 2), longest = index_of(bytes, ".debug_info");
    // The long section must lie strictly between header 1 and the last header, since those two
    // take the bad link, one on each side of it.
    ASSERT_GT(longest, 1u);
    ASSERT_LT(longest, count - 1);
    put(bytes, shdr(bytes, longest) + 20, 4, 0x100000);
    // The count is one more than the highest valid index, the smallest link that is out of range.
    put(bytes, shdr(bytes, c.bad_before ? 1 : count - 1) + 24, 4, count);
    std::string path = testrun::write_file(testrun::scratch_dir("elf-past-end") + "/f.o", bytes);
    FilePtr f(tov_open_for_reading(path.c_str(), nullptr));
    ASSERT_TRUE(f);
    f->target = &elf32_little_target;
    f->format = TOV_FORMAT_OBJECT;
    ASSERT_EQ(tov_seek(f.get(), 0, SEEK_SET), 0);
    testing::internal::CaptureStderr();
    tov_cleanup result = elf32_little_target.recognize[TOV_FORMAT_OBJECT](f.get());
    std::string err = testing::internal::GetCapturedStderr();
    // Both orders are refused with the same error, so only the warning tells how far the pass got.
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
    EXPECT_EQ(err.find("extending past end of file") != std::string::npos, c.warned) << err;
  }
}

// The sh_link chains list, for each header, the headers that link to it in ascending
// order, as the header table of the file gives them.
TEST(ElfMalformed, LinkChainsFollowTheHeaderTable) {
  for (const char *name : {"sections-arm.o", "comdat-arm.o", "sym-libv-gnu.so", "exec-arm"}) {
    SCOPED_TRACE(name);
    std::string bytes = read_bytes(fixture(name));
    ASSERT_FALSE(bytes.empty());
    FilePtr f = open_as(fixture(name), TOV_FORMAT_OBJECT);
    ASSERT_TRUE(f);
    const elf_file_data *data = elf_file_data_of(f.get());
    unsigned count = get(bytes, 48, 2);
    ASSERT_EQ(data->num_sections, count);
    // Stays 0 when the file has no SHT_DYNSYM header, which is also the value expected of
    // first_dynsym then.
    unsigned dynsym = 0;
    for (unsigned i = 1; i < count && !dynsym; ++i)
      if (get(bytes, shdr(bytes, i) + 4, 4) == SHT_DYNSYM) dynsym = i;
    EXPECT_EQ(data->first_dynsym, dynsym);
    // Target 0 is included, so headers whose sh_link is 0 must be chained as well. Header 0 itself
    // belongs to no chain, as both searches of the raw table start at 1.
    for (unsigned target = 0; target < count; ++target) {
      std::vector<unsigned> expected, chain;
      for (unsigned i = 1; i < count; ++i)
        if (get(bytes, shdr(bytes, i) + 24, 4) == target) expected.push_back(i);
      // Index 0 ends a chain. If headers 2 and 5 link to 7, first_by_link[7] is 2, next_by_link[2]
      // is 5 and next_by_link[5] is 0. The size limit stops a chain that runs in a circle after
      // count + 1 entries, more than expected can hold, so the test fails instead of hanging.
      for (uint32_t i = data->first_by_link[target]; i && chain.size() <= count;
           i = data->next_by_link[i])
        chain.push_back(i);
      EXPECT_EQ(chain, expected) << "header " << target;
    }
  }
}
