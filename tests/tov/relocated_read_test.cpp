// A section read with its relocations applied outside a link, through a stand-in back end
// whose relocations and symbols the test lays out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tov/compress.h"
#include "tov/link.h"
#include "tov/tov.h"

namespace {

using Bytes = std::vector<tov_byte>;

constexpr reloc_howto_type kAbs32 = {.type = 2,
                                     .size_bytes = 4,
                                     .bit_size = 32,
                                     .overflow_check = COMPLAIN_OVERFLOW_EITHER_SIGN,
                                     .addend_in_contents = 1,
                                     .addend_mask = 0xffffffff,
                                     .field_mask = 0xffffffff,
                                     .name = "ABS32"};
constexpr reloc_howto_type kUnsigned8 = {.type = 3,
                                         .size_bytes = 1,
                                         .bit_size = 8,
                                         .overflow_check = COMPLAIN_OVERFLOW_UNSIGNED,
                                         .addend_in_contents = 1,
                                         .addend_mask = 0xff,
                                         .field_mask = 0xff,
                                         .name = "ABS8"};

// What the stand-in back end hands out.
struct Layout {
  asection *relocated = nullptr;  // the one section with relocations
  std::vector<arelent> relocs;
  std::vector<asymbol *> symbols;  // NULL-terminated by the reader
  int symbol_reads = 0;
  bool fail_relocs = false;
};
Layout *layout;

long reloc_array_size(tov *, asection *section) {
  size_t n = section == layout->relocated ? layout->relocs.size() : 0;
  return static_cast<long>((n + 1) * sizeof(arelent *));
}
long read_relocs(tov *, asection *section, arelent **relocs, asymbol **) {
  if (layout->fail_relocs) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return -1;
  }
  long n = 0;
  if (section == layout->relocated)
    for (arelent &r : layout->relocs) relocs[n++] = &r;
  relocs[n] = nullptr;
  return n;
}
long symbol_array_size(tov *) {
  return static_cast<long>((layout->symbols.size() + 1) * sizeof(asymbol *));
}
long read_symbols(tov *, asymbol **out) {
  ++layout->symbol_reads;
  long n = 0;
  for (asymbol *s : layout->symbols) out[n++] = s;
  out[n] = nullptr;
  return n;
}

class RelocatedRead : public testing::Test {
 protected:
  void SetUp() override {
    layout = &layout_;
    // .text: 16 bytes at 0; .debug_line: 8 bytes at 16; .debug_info: 16 bytes at 24.
    Bytes image(40, 0);
    for (int i = 0; i < 16; ++i) image[24 + i] = static_cast<tov_byte>(i);
    file_ = _tov_open_memory_image("a.o", "binary", image.data(), image.size());
    ASSERT_NE(file_, nullptr);
    target_ = *file_->target;
    target_.data_endianness = TOV_ORDER_LITTLE_ENDIAN;
    target_.data_get_u32 = tov_get_le32;
    target_.data_put_32 = tov_put_le32;
    target_.reloc_array_size = reloc_array_size;
    target_.read_relocs = read_relocs;
    target_.symbol_array_size = symbol_array_size;
    target_.read_symbols = read_symbols;
    target_.relocated_contents = _tov_generic_relocated_contents;
    file_->target = &target_;
    file_->format = TOV_FORMAT_OBJECT;
    file_->flags = TOV_FILE_HAS_RELOCS | TOV_FILE_HAS_SYMBOLS;
    file_->symbol_table = nullptr;
    text_ = add(".text", 0, 16, TOV_SF_CODE);
    line_ = add(".debug_line", 16, 8, TOV_SF_DEBUG_INFO);
    info_ = add(".debug_info", 24, 16, TOV_SF_DEBUG_INFO | TOV_SF_HAS_RELOCATIONS);
    text_->virtual_address = 0x2000;
    layout_.relocated = info_;
    text_sym_ = {
        .owner = file_, .name = ".text", .value = 0, .flags = TOV_SYM_SECTION, .section = text_};
    line_sym_ = {.owner = file_,
                 .name = ".debug_line",
                 .value = 0,
                 .flags = TOV_SYM_SECTION,
                 .section = line_};
    func_sym_ = {
        .owner = file_, .name = "f", .value = 8, .flags = TOV_SYM_GLOBAL, .section = text_};
    undef_sym_ = {.owner = file_,
                  .name = "g",
                  .value = 0,
                  .flags = TOV_SYM_GLOBAL,
                  .section = &tov_und_section};
    slots_[0] = &text_sym_;
    slots_[1] = &line_sym_;
    slots_[2] = &func_sym_;
    slots_[3] = &undef_sym_;
    layout_.symbols.assign(slots_, slots_ + 4);
  }
  void TearDown() override {
    file_->target = &binary_target;
    EXPECT_TRUE(tov_close(file_));
  }
  asection *add(const char *name, file_ptr offset, tov_size_type size, flagword flags) {
    asection *s = tov_add_section_with_flags(file_, name, flags | TOV_SF_FILE_DATA);
    s->file_offset = offset;
    s->size = size;
    return s;
  }
  void reloc(tov_size_type address, int symbol, tov_vma addend,
             const reloc_howto_type *howto = &kAbs32) {
    layout_.relocs.push_back({&slots_[symbol], address, addend, howto});
  }
  // The relocated .debug_info, or nothing.
  bool read(Bytes *out, asymbol **symbols) {
    Bytes buffer(16, 0xee);
    if (!tov_read_section_relocated(file_, info_, buffer.data(), symbols)) return false;
    *out = buffer;
    return true;
  }
  uint32_t word(const Bytes &b, size_t at) { return static_cast<uint32_t>(tov_get_le32(&b[at])); }

  Layout layout_;
  tov *file_ = nullptr;
  tov_target target_;
  asection *text_, *line_, *info_;
  asymbol text_sym_, line_sym_, func_sym_, undef_sym_;
  asymbol *slots_[4];
};

TEST_F(RelocatedRead, FieldsGetTheirSectionsOwnAddresses) {
  reloc(0, 0, 0x10);  // .text + 0x10
  reloc(4, 2, 0);     // f
  reloc(8, 1, 0);     // .debug_line + 0
  // A placement given before the call counts for the code but not for debug sections.
  asection elsewhere{};
  elsewhere.virtual_address = 0x9000;
  line_->destination_section = &elsewhere;
  line_->offset_in_destination = 0x40;
  Bytes out;
  ASSERT_TRUE(read(&out, slots_));
  EXPECT_EQ(word(out, 0), 0x2010u + 0x03020100u);
  EXPECT_EQ(word(out, 4), 0x2008u + 0x07060504u);
  EXPECT_EQ(word(out, 8), 0x0b0a0908u);  // .debug_line as its own output at 0
  EXPECT_EQ(word(out, 12), 0x0f0e0d0cu);
  // Every section has its placement back, and the file is no link output.
  EXPECT_EQ(line_->destination_section, &elsewhere);
  EXPECT_EQ(line_->offset_in_destination, 0x40u);
  EXPECT_EQ(text_->destination_section, nullptr);
  EXPECT_EQ(info_->destination_section, nullptr);
  EXPECT_EQ(file_->link.table, nullptr);
  EXPECT_FALSE(file_->output_of_link);
}

TEST_F(RelocatedRead, UndefinedSymbolsClearDebugFields) {
  reloc(4, 3, 0x55);
  Bytes out;
  ASSERT_TRUE(read(&out, slots_));
  EXPECT_EQ(word(out, 0), 0x03020100u);
  EXPECT_EQ(word(out, 4), 0u);
  EXPECT_EQ(layout_.relocs[0].howto, &tov_none_howto);
  EXPECT_EQ(layout_.relocs[0].addend, 0u);
}

TEST_F(RelocatedRead, OverflowStillDeliversTheSection) {
  reloc(1, 0, 0x105, &kUnsigned8);
  Bytes out;
  ASSERT_TRUE(read(&out, slots_));
  EXPECT_EQ(out[1], 0x06);  // 1 + 0x2105 in an 8-bit field keeps the low byte
}

TEST_F(RelocatedRead, FailuresAnswerNull) {
  Bytes out;
  reloc(13, 0, 0);  // a 4-byte field 3 bytes before the end
  EXPECT_FALSE(read(&out, slots_));
  layout_.relocs.clear();
  reloc(0, 0, 0);
  layout_.fail_relocs = true;
  EXPECT_FALSE(read(&out, slots_));
  layout_.fail_relocs = false;
  layout_.relocs[0].symbol_slot = nullptr;  // a relocation without a symbol
  EXPECT_FALSE(read(&out, slots_));
  EXPECT_EQ(file_->link.table, nullptr);
}

TEST_F(RelocatedRead, SymbolsAreReadOnceWhenNotGiven) {
  reloc(0, 2, 0);
  Bytes out;
  ASSERT_TRUE(read(&out, nullptr));
  EXPECT_EQ(word(out, 0), 0x2008u + 0x03020100u);
  ASSERT_TRUE(read(&out, nullptr));
  EXPECT_EQ(layout_.symbol_reads, 1);
  EXPECT_EQ(file_->symbol_count, 4u);
}

TEST_F(RelocatedRead, PlainReadsOutsideRelocatableObjects) {
  reloc(0, 0, 0x10);
  struct Case {
    flagword file_flags;
    flagword section_flags;
  };
  const Case kCases[] = {
      {TOV_FILE_HAS_RELOCS | TOV_FILE_EXECUTABLE, info_->flags},
      {TOV_FILE_HAS_RELOCS | TOV_FILE_DYNAMIC, info_->flags},
      {0, info_->flags},
      {TOV_FILE_HAS_RELOCS, info_->flags & ~TOV_SF_HAS_RELOCATIONS},
  };
  for (const Case &c : kCases) {
    file_->flags = c.file_flags;
    info_->flags = c.section_flags;
    Bytes out;
    ASSERT_TRUE(read(&out, slots_));
    EXPECT_EQ(word(out, 0), 0x03020100u);
  }
}

TEST_F(RelocatedRead, KeepsTheLinkChainOfTheFile) {
  tov other{};
  file_->link.next = &other;
  reloc(0, 0, 0);
  Bytes out;
  ASSERT_TRUE(read(&out, slots_));
  EXPECT_EQ(file_->link.next, &other);
  file_->link.next = nullptr;
}

}  // namespace
