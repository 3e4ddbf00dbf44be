// Writing ELF32 records through the checked writer: the exact bytes of each record in
// both byte orders, read back through the record readers, and a writer without room
// for a record failing once, with nothing written past its end.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "tests/tov/elf/elf_fixture.h"
#include "tov/elf/elf-swap.h"

using namespace elftest;

namespace {

using Bytes = std::vector<unsigned char>;
// The layout of a record: each field's width in bytes and its value.
using Fields = std::vector<std::pair<unsigned, uint64_t>>;

// The record writers and readers are given nothing here beyond a target and write access: no name,
// no contents, no format detection. The returned pointer owns the object, so a test can leave its
// scope early without releasing the file by hand.
FilePtr bare(const tov_target *target) {
  tov *file = _tov_new_file_object();
  file->target = target;
  file->access_mode = TOV_ACCESS_WRITE;
  return FilePtr(file);
}

// Builds the expected bytes by shifting alone, independently of the writer being tested. A field
// {4, 0x1234} becomes 34 12 00 00 in little-endian order and 00 00 12 34 in big-endian order.
Bytes layout_bytes(const Fields &fields, bool big) {
  Bytes out;
  for (auto [width, value] : fields)
    for (unsigned i = 0; i < width; ++i) {
      // The distance of this byte from the least significant one, in bits. For the first byte of a
      // four-byte field it is 24 in big-endian order and 0 in little-endian order.
      unsigned shift = 8 * (big ? width - 1 - i : i);
      out.push_back(static_cast<unsigned char>(value >> shift));
    }
  return out;
}

// Byte 5 declares little-endian data, yet the same sixteen bytes are expected from the big-endian
// writer: the identification is copied as it stands and is not derived from the order of the
// writer.
const unsigned char kIdent[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Splitting the identification into one-byte fields keeps layout_bytes from reversing it, so one
// layout serves both byte orders.
Fields ident_fields() {
  Fields f;
  for (unsigned char c : kIdent) f.push_back({1, c});
  return f;
}

// Filled in by a lambda because e_ident is an array that has to be copied. The three size fields,
// 52, 32 and 40, are those of the ELF32 file header, program header and section header.
const Elf_Internal_Ehdr kEhdr = [] {
  Elf_Internal_Ehdr h{};
  memcpy(h.e_ident, kIdent, 16);
  h.e_type = 1;
  h.e_machine = 40;
  h.e_version = 1;
  h.e_entry = 0x8000;
  h.e_phoff = 0x34;
  h.e_shoff = 0x1234;
  h.e_flags = 0x05000000;
  h.e_ehsize = 52;
  h.e_phentsize = 32;
  h.e_phnum = 2;
  h.e_shentsize = 40;
  h.e_shnum = 9;
  h.e_shstrndx = 8;
  return h;
}();
// The two trailing null pointers belong to the structure in memory and have no field in the layout
// of the record.
const Elf_Internal_Shdr kShdr{0x11, 2, 6, 0x8000, 0x34, 0x120, 7, 8, 16, 24, nullptr, nullptr};
// In memory p_flags follows p_type, but in an ELF32 record it comes seventh, after p_memsz. The
// layout in kCases therefore has 5 near its end, and a writer that followed the order of the
// structure would fail there.
const Elf_Internal_Phdr kPhdr{.p_type = 1,
                              .p_flags = 5,
                              .p_offset = 0x1000,
                              .p_vaddr = 0x8000,
                              .p_paddr = 0x9000,
                              .p_filesz = 0x200,
                              .p_memsz = 0x300,
                              .p_align = 0x1000};
// ELF32 packs the symbol index above an eight-bit type, so symbol 7 with type 2 gives 0x702. The
// negative addend checks the two's complement form, 0xfffffffc, on the way out and its sign on the
// way back.
const Elf_Internal_Rela kRela{0x10, (7u << 8) | 2, -4};
const Elf_Internal_Dyn kDyn{5, 0x1234};

// The section index is the one parameter because it decides the encoding: 5 is stored directly,
// SHN_ABS becomes the reserved 0xfff1, and 70000 does not fit in the 16-bit field at all.
Elf_Internal_Sym symbol(int32_t shndx) {
  Elf_Internal_Sym s{};
  s.st_name = 0x21;
  s.st_value = 0x8001;
  s.st_size = 4;
  s.st_info = 0x12;
  s.st_other = 2;
  s.st_shndx = shndx;
  return s;
}

// The offsets describe a plausible chain: the auxiliary entry follows the 20-byte definition, and
// the next definition follows that 8-byte entry, at 28.
Elf_Internal_Verdef verdef() {
  Elf_Internal_Verdef v{};
  v.vd_version = 1;
  v.vd_flags = 1;
  v.vd_ndx = 2;
  v.vd_cnt = 1;
  v.vd_hash = 0x0abcdef0;
  v.vd_aux = 20;
  v.vd_next = 28;
  return v;
}

// The value of vna_next, 16, is the size of this record itself: 4 + 2 + 2 + 4 + 4 bytes.
Elf_Internal_Vernaux vernaux() {
  Elf_Internal_Vernaux v{};
  v.vna_hash = 0x0abcdef0;
  v.vna_flags = 2;
  v.vna_other = 3;
  v.vna_name = 0x40;
  v.vna_next = 16;
  return v;
}

// Writes one record with a writer of the byte order and reads it back.
struct Case {
  const char *what;
  Fields layout;
  // Two callbacks are needed because the byte order is a template argument of the writer, so a
  // single std::function cannot accept both writer types.
  std::function<void(tov *, tov_io::ByteWriter<false> &)> write_little;
  std::function<void(tov *, tov_io::ByteWriter<true> &)> write_big;
  // Receives no byte order: the reader takes it from the target of the file, so the same callback
  // serves both runs.
  std::function<void(tov *, const Bytes &)> read_back;
};

// The same writing call in a writer of each byte order.
#define BOTH(call)                                    \
  [](tov *f, tov_io::ByteWriter<false> &w) { call; }, \
      [](tov *f, tov_io::ByteWriter<true> &w) { call; }

// The layouts are spelled out in file order because reading back is not proof enough: a writer and
// a reader that exchanged the same two fields would still agree with each other.
const Case kCases[] = {
    {"ELF header",
     [] {
       // Sixteen identification bytes plus 36 bytes of further fields make up the 52 bytes of the
       // header.
       Fields f = ident_fields();
       Fields rest = {{2, 1},      {2, 40},         {4, 1},  {4, 0x8000}, {4, 0x34},
                      {4, 0x1234}, {4, 0x05000000}, {2, 52}, {2, 32},     {2, 2},
                      {2, 40},     {2, 9},          {2, 8}};
       f.insert(f.end(), rest.begin(), rest.end());
       return f;
     }(),
     BOTH(elf32_put_ehdr(f, w, kEhdr)),
     [](tov *f, const Bytes &b) {
       Elf_Internal_Ehdr h;
       tov_elf32_swap_ehdr_in(f, b.data(), &h);
       EXPECT_EQ(memcmp(h.e_ident, kIdent, 16), 0);
       EXPECT_EQ(h.e_entry, 0x8000u);
       EXPECT_EQ(h.e_shoff, 0x1234u);
       EXPECT_EQ(h.e_flags, 0x05000000u);
       EXPECT_EQ(h.e_phnum, 2u);
       EXPECT_EQ(h.e_shnum, 9u);
       EXPECT_EQ(h.e_shstrndx, 8u);
     }},
    {"section header",
     {{4, 0x11},
      {4, 2},
      {4, 6},
      {4, 0x8000},
      {4, 0x34},
      {4, 0x120},
      {4, 7},
      {4, 8},
      {4, 16},
      {4, 24}},
     BOTH(elf32_put_shdr(f, w, kShdr)),
     [](tov *f, const Bytes &b) {
       Elf_Internal_Shdr s;
       tov_elf32_swap_shdr_in(f, b.data(), &s);
       // The comparison stops ahead of `section`, so whatever the reader does with the in-memory
       // pointers has no influence on the result.
       EXPECT_EQ(memcmp(&s, &kShdr, offsetof(Elf_Internal_Shdr, section)), 0);
     }},
    {"program header",
     {{4, 1}, {4, 0x1000}, {4, 0x8000}, {4, 0x9000}, {4, 0x200}, {4, 0x300}, {4, 5}, {4, 0x1000}},
     BOTH(elf32_put_phdr(f, w, kPhdr)),
     [](tov *f, const Bytes &b) {
       Elf_Internal_Phdr p;
       tov_elf32_swap_phdr_in(f, b.data(), &p);
       EXPECT_EQ(memcmp(&p, &kPhdr, sizeof p), 0);
     }},
    {"symbol",
     {{4, 0x21}, {4, 0x8001}, {4, 4}, {1, 0x12}, {1, 2}, {2, 5}},
     BOTH(elf32_put_sym(f, w, symbol(5), nullptr)),
     [](tov *f, const Bytes &b) {
       Elf_Internal_Sym s;
       ASSERT_TRUE(tov_elf32_swap_symbol_in(f, b.data(), nullptr, &s));
       Elf_Internal_Sym want = symbol(5);
       EXPECT_EQ(s.st_name, want.st_name);
       EXPECT_EQ(s.st_value, want.st_value);
       EXPECT_EQ(s.st_size, want.st_size);
       EXPECT_EQ(s.st_info, want.st_info);
       EXPECT_EQ(s.st_other, want.st_other);
       EXPECT_EQ(s.st_shndx, 5);
     }},
    {"symbol of a reserved index",
     {{4, 0x21}, {4, 0x8001}, {4, 4}, {1, 0x12}, {1, 2}, {2, 0xfff1}},
     BOTH(elf32_put_sym(f, w, symbol(SHN_ABS), nullptr)),
     [](tov *f, const Bytes &b) {
       Elf_Internal_Sym s;
       ASSERT_TRUE(tov_elf32_swap_symbol_in(f, b.data(), nullptr, &s));
       // The stored 16-bit 0xfff1 has to come back as the in-memory constant, not as an ordinary
       // section number.
       EXPECT_EQ(s.st_shndx, SHN_ABS);
     }},
    {"REL entry",
     {{4, 0x10}, {4, 0x702}},
     BOTH(elf32_put_rel(f, w, kRela)),
     [](tov *f, const Bytes &b) {
       Elf_Internal_Rela r;
       tov_elf32_swap_rel_in(f, b.data(), &r);
       EXPECT_EQ(r.r_offset, 0x10u);
       EXPECT_EQ(r.r_info, 0x702u);
       // A REL record has no addend word, so the -4 of kRela is dropped on writing and the reader
       // must set the field to 0 itself.
       EXPECT_EQ(r.r_addend, 0);
     }},
    {"RELA entry",
     {{4, 0x10}, {4, 0x702}, {4, 0xfffffffc}},
     BOTH(elf32_put_rela(f, w, kRela)),
     [](tov *f, const Bytes &b) {
       Elf_Internal_Rela r;
       tov_elf32_swap_rela_in(f, b.data(), &r);
       EXPECT_EQ(r.r_offset, 0x10u);
       EXPECT_EQ(r.r_info, 0x702u);
       // The stored word 0xfffffffc has to be sign-extended; a plain widening would give
       // 4294967292.
       EXPECT_EQ(r.r_addend, -4);
     }},
    {"dynamic entry",
     {{4, 5}, {4, 0x1234}},
     BOTH(elf32_put_dyn(f, w, kDyn)),
     [](tov *f, const Bytes &b) {
       Elf_Internal_Dyn d;
       tov_elf32_swap_dyn_in(f, b.data(), &d);
       EXPECT_EQ(d.d_tag, 5u);
       EXPECT_EQ(d.d_val, 0x1234u);
     }},
    {"version definition",
     {{2, 1}, {2, 1}, {2, 2}, {2, 1}, {4, 0x0abcdef0}, {4, 20}, {4, 28}},
     BOTH(elf_put_verdef(f, w, verdef())),
     [](tov *f, const Bytes &b) {
       Elf_Internal_Verdef v{};
       _tov_elf_swap_verdef_in(f, b.data(), &v);
       EXPECT_EQ(v.vd_ndx, 2u);
       EXPECT_EQ(v.vd_hash, 0x0abcdef0u);
       EXPECT_EQ(v.vd_next, 28u);
     }},
    {"version need entry",
     {{4, 0x0abcdef0}, {2, 2}, {2, 3}, {4, 0x40}, {4, 16}},
     BOTH(elf_put_vernaux(f, w, vernaux())),
     [](tov *f, const Bytes &b) {
       Elf_Internal_Vernaux v{};
       _tov_elf_swap_vernaux_in(f, b.data(), &v);
       EXPECT_EQ(v.vna_flags, 2u);
       EXPECT_EQ(v.vna_other, 3u);
       EXPECT_EQ(v.vna_name, 0x40u);
     }},
};

#undef BOTH

TEST(ElfSwapOut, ExactBytesInBothOrdersReadBack) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    {
      FilePtr f = bare(&elf32_little_target);
      tov_io::ByteWriter<false> w;
      // The case gets a fresh writer, so the bytes compared below hold this one record and nothing
      // of an earlier case.
      c.write_little(f.get(), w);
      ASSERT_TRUE(w.ok());
      Bytes b(w.bytes().begin(), w.bytes().end());
      EXPECT_EQ(b, layout_bytes(c.layout, false));
      c.read_back(f.get(), b);
    }
    {
      FilePtr f = bare(&elf32_big_target);
      tov_io::ByteWriter<true> w;
      c.write_big(f.get(), w);
      ASSERT_TRUE(w.ok());
      Bytes b(w.bytes().begin(), w.bytes().end());
      EXPECT_EQ(b, layout_bytes(c.layout, true));
      c.read_back(f.get(), b);
    }
  }
}

// The old converters over a caller's buffer give the same bytes as the writer.
TEST(ElfSwapOut, BufferConvertersMatchTheWriter) {
  for (const tov_target *t : {&elf32_little_target, &elf32_big_target}) {
    FilePtr f = bare(t);
    unsigned char ehdr[ELF32_EHDR_SIZE], shdr[ELF32_SHDR_SIZE], phdr[ELF32_PHDR_SIZE];
    unsigned char rela[ELF32_RELA_SIZE], sym[ELF32_SYM_SIZE];
    tov_elf32_swap_ehdr_out(f.get(), &kEhdr, ehdr);
    tov_elf32_swap_shdr_out(f.get(), &kShdr, shdr);
    tov_elf32_swap_phdr_out(f.get(), &kPhdr, phdr);
    tov_elf32_swap_rela_out(f.get(), &kRela, rela);
    Elf_Internal_Sym s = symbol(5);
    tov_elf32_swap_symbol_out(f.get(), &s, sym, nullptr);
    Bytes joined;
    // Joins the separate buffers in the same order in which the lambda below writes its records;
    // changing one order without the other breaks the comparison.
    for (auto [p, n] : {std::pair<const unsigned char *, size_t>{ehdr, sizeof ehdr},
                        {shdr, sizeof shdr},
                        {phdr, sizeof phdr},
                        {rela, sizeof rela},
                        {sym, sizeof sym}})
      joined.insert(joined.end(), p, p + n);
    Bytes written;
    // The lambda is generic because the type of the writer depends on the byte order of the file,
    // which changes from one turn of the loop to the next.
    elf_with_writer(
        f.get(),
        [&](auto &w) {
          elf32_put_ehdr(f.get(), w, kEhdr);
          elf32_put_shdr(f.get(), w, kShdr);
          elf32_put_phdr(f.get(), w, kPhdr);
          elf32_put_rela(f.get(), w, kRela);
          elf32_put_sym(f.get(), w, s, nullptr);
          EXPECT_TRUE(w.ok());
        },
        written);
    EXPECT_EQ(written, joined);
  }
}

TEST(ElfSwapOut, EscapedSectionIndexGoesToTheExtensionWord) {
  FilePtr f = bare(&elf32_big_target);
  tov_io::ByteWriter<true> symbols, extension;
  // 70000 is 0x11170, which exceeds 16 bits, so the symbol record gets the escape value 0xffff and
  // the extension word the real index, as bytes 00 01 11 70.
  elf32_put_sym(f.get(), symbols, symbol(70000), &extension);
  elf32_put_sym(f.get(), symbols, symbol(3), &extension);
  ASSERT_TRUE(symbols.ok() && extension.ok());
  // One word per symbol: the escaped index, then 0 for an index that fits.
  EXPECT_EQ(Bytes(extension.bytes().begin(), extension.bytes().end()),
            (Bytes{0, 1, 0x11, 0x70, 0, 0, 0, 0}));
  Bytes b(symbols.bytes().begin(), symbols.bytes().end());
  ASSERT_EQ(b.size(), 2u * ELF32_SYM_SIZE);
  // The section index sits at offset 14 of a 16-byte symbol, after three words and two single
  // bytes.
  EXPECT_EQ(b[14], 0xff);
  EXPECT_EQ(b[15], 0xff);
  Elf_Internal_Sym back;
  // The reader meets 0xffff and needs the matching extension word to recover the index, so the
  // start of the extension table is passed along with the first symbol.
  ASSERT_TRUE(tov_elf32_swap_symbol_in(f.get(), b.data(), extension.bytes().data(), &back));
  EXPECT_EQ(back.st_shndx, 70000);

  // Without an extension table such a symbol cannot be written: the writer fails and
  // holds nothing of it.
  tov_io::ByteWriter<true> alone;
  elf32_put_sym(f.get(), alone, symbol(70000), nullptr);
  EXPECT_FALSE(alone.ok());
  EXPECT_EQ(alone.position(), 0u);
}

TEST(ElfSwapOut, AWriterWithoutRoomFailsOnce) {
  FilePtr f = bare(&elf32_little_target);
  // Room for one section header and part of a second; a guard byte after it.
  unsigned char buffer[ELF32_SHDR_SIZE + 11];
  memset(buffer, 0xee, sizeof buffer);
  // The writer is told of 50 bytes while the array has 51, which leaves the byte at index 50 as
  // the guard. The first header takes 40 bytes, and the second needs 40 where 10 remain.
  tov_io::ByteWriter<false> w(buffer, ELF32_SHDR_SIZE + 10);
  elf32_put_shdr(f.get(), w, kShdr);
  EXPECT_TRUE(w.ok());
  elf32_put_shdr(f.get(), w, kShdr);
  EXPECT_FALSE(w.ok());
  // Later records that would fit change nothing.
  elf32_put_rel(f.get(), w, kRela);
  EXPECT_FALSE(w.ok());
  // An upper bound rather than an exact position: the test does not fix how much of the second
  // header is written before the failure.
  EXPECT_LE(w.position(), size_t{ELF32_SHDR_SIZE} + 10);
  EXPECT_EQ(buffer[ELF32_SHDR_SIZE + 10], 0xee);
  Elf_Internal_Shdr back;
  // The record completed before the failure must still be intact.
  tov_elf32_swap_shdr_in(f.get(), buffer, &back);
  EXPECT_EQ(memcmp(&back, &kShdr, offsetof(Elf_Internal_Shdr, section)), 0);
}

}  // namespace
