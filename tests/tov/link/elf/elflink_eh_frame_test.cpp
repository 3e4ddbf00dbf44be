// Parsing of input .eh_frame sections: entries, encodings, personality and LSDA pointers of
// assembled and compiled objects, FDE lists of code sections, and the malformed sections
// that keep no table (and so are copied unedited).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/elf/elflink-eh-frame.h"

namespace {

std::string fixture(const std::string &name) { return std::string(EH_FRAME_FIXTURES) + "/" + name; }

struct EhLink {
  ElfLinkClient client;
  asection *eh = nullptr;
  std::vector<Elf_Internal_Rela> relocs;  // the .eh_frame relocations seen by the parse

  explicit EhLink(const std::string &file, unsigned kind = 0)
      : client(test_double_little_target(), kind) {
    EXPECT_TRUE(client.add(fixture(file))) << file;
    eh = tov_lookup_section(client.input(0), ".eh_frame");
    EXPECT_NE(eh, nullptr) << file;
  }
  // Parses the section; the table or null.
  eh_section_info *parse() {
    if (!eh) return nullptr;
    eh_reloc_cursor_state state{};
    EXPECT_TRUE(eh_reloc_cursor_open(client.input(0), &client.info(), eh, &state));
    if (state.cursor.current) relocs.assign(state.cursor.current, state.cursor.end);
    _tov_elf_read_eh_frame_section(client.input(0), &client.info(), eh, &state.cursor);
    eh_reloc_cursor_close(&state);
    return eh_section_info_of(eh);
  }
  std::string error_text() {
    return std::string("error in ") + client.input(0)->filename +
           "(.eh_frame); no .eh_frame_hdr table will be created";
  }
  size_t fdes_of(const char *code) {
    asection *s = tov_lookup_section(client.input(0), code);
    if (!s) return 0;
    size_t n = 0;
    for (auto *e = static_cast<eh_entry *>(elf_section_info_of(s)->fde_list); e;
         e = e->u.fde.next_in_section)
      ++n;
    return n;
  }
};

TEST(EhFrameParse, AssembledCiesAndFdes) {
  EhLink l("cfi.o");
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(l.eh->special_info_kind, 3u);
  ASSERT_EQ(t->count, 5u);
  const bool cie[] = {true, false, false, true, false};
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(t->entries[i].is_cie, cie[i]) << i;
    EXPECT_TRUE(t->entries[i].is_removed) << i;
  }
  ASSERT_NE(t->cies, nullptr);
  const eh_cie_info &plain = t->cies[0];
  EXPECT_STREQ(plain.augmentation, "zR");
  EXPECT_EQ(plain.fde_encoding, 0x1b);
  EXPECT_EQ(plain.personality_encoding, 0xff);
  EXPECT_EQ(plain.lsda_encoding, 0xff);
  EXPECT_EQ(plain.return_column, 14u);
  const eh_cie_info &pers = t->cies[1];
  EXPECT_STREQ(pers.augmentation, "zPLR");
  EXPECT_EQ(pers.personality_encoding, 0x9b);
  EXPECT_EQ(pers.lsda_encoding, 0x1b);
  EXPECT_EQ(pers.fde_encoding, 0x1b);
  EXPECT_EQ(pers.entry, &t->entries[3]);
  EXPECT_EQ(t->entries[3].u.cie.cie_ref.info, &pers);
  EXPECT_TRUE(t->entries[3].u.cie.personality_is_pcrel);
  // "zPLR\0": 5 bytes; then alignments, return column, size, P (1 + 4), L and R.
  EXPECT_EQ(t->entries[3].u.cie.aug_string_length, 5u);
  uint64_t pers_at = t->entries[3].input_offset + 8 + t->entries[3].u.cie.personality_at;
  ASSERT_LT(pers.personality.reloc_index, l.relocs.size());
  EXPECT_EQ(l.relocs[pers.personality.reloc_index].r_offset, pers_at);
  // FDEs take their CIE's encodings and are chained on their code sections.
  EXPECT_EQ(t->entries[1].u.fde.fde_cie, &t->entries[0]);
  EXPECT_EQ(t->entries[2].u.fde.fde_cie, &t->entries[0]);
  EXPECT_EQ(t->entries[4].u.fde.fde_cie, &t->entries[3]);
  EXPECT_EQ(t->entries[4].fde_pointer_encoding, 0x1b);
  EXPECT_EQ(t->entries[4].lsda_pointer_encoding, 0x1b);
  // The LSDA pointer follows the location, range and 1-byte augmentation length.
  EXPECT_EQ(t->entries[4].lsda_at, 4u + 4u + 1u);
  EXPECT_EQ(l.fdes_of(".text.a"), 1u);
  EXPECT_EQ(l.fdes_of(".text.b"), 1u);
  EXPECT_EQ(l.fdes_of(".text.c"), 1u);
  for (unsigned i = 0; i < 5; ++i)
    EXPECT_LE(t->entries[i].first_reloc, l.relocs.size()) << i;
  EXPECT_TRUE(l.client.messages().empty());
  _tov_elf_release_eh_frame_cies(l.eh);
}

TEST(EhFrameParse, RelocatableLinkKeepsNoCies) {
  EhLink l("cfi.o", 2);
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cies, nullptr);
  EXPECT_EQ(t->count, 5u);
}

TEST(EhFrameParse, CompiledFunctionsOneFdeEach) {
  EhLink l("c-eh.o");
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  unsigned cies = 0, fdes = 0;
  for (unsigned i = 0; i < t->count; ++i) (t->entries[i].is_cie ? cies : fdes)++;
  EXPECT_EQ(cies, 1u);
  EXPECT_EQ(fdes, 3u);
  EXPECT_EQ(l.fdes_of(".text.leaf"), 1u);
  EXPECT_EQ(l.fdes_of(".text.mid"), 1u);
  EXPECT_EQ(l.fdes_of(".text.top"), 1u);
  _tov_elf_release_eh_frame_cies(l.eh);
}

TEST(EhFrameParse, PositionIndependentOutputMarksAbsolutePointers) {
  // The CIE's FDE encoding is already pc-relative: nothing to convert.
  EhLink l("hand-good.o", 1);
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->entries[0].to_pcrel);
  EXPECT_FALSE(t->entries[0].u.cie.insert_fde_encoding);
  _tov_elf_release_eh_frame_cies(l.eh);
}

TEST(EhFrameParse, HandWrittenEntries) {
  struct Case {
    const char *file;
    unsigned count;  // CIE, FDE, terminators
  } cases[] = {{"hand-good.o", 3}, {"hand-version3.o", 3}, {"hand-zeros.o", 3}};
  for (const Case &c : cases) {
    EhLink l(c.file);
    eh_section_info *t = l.parse();
    ASSERT_NE(t, nullptr) << c.file;
    ASSERT_EQ(t->count, c.count) << c.file;
    // CIE 20 bytes; the FDE's instructions end 19 bytes in, the rest is DW_CFA_nop.
    EXPECT_EQ(t->entries[0].byte_size, 20u) << c.file;
    EXPECT_EQ(t->entries[1].input_offset, 20u) << c.file;
    EXPECT_EQ(t->entries[1].byte_size, 19u) << c.file;
    EXPECT_EQ(t->entries[2].byte_size, 4u) << c.file;
    EXPECT_EQ(t->entries[1].u.fde.fde_cie, &t->entries[0]) << c.file;
    EXPECT_EQ(t->cies[0].code_alignment, 1u) << c.file;
    EXPECT_EQ(t->cies[0].data_alignment, -4) << c.file;
    EXPECT_EQ(t->cies[0].return_column, 14u) << c.file;
    EXPECT_EQ(t->cies[0].aug_size, 1u) << c.file;
    EXPECT_EQ(t->cies[0].instructions_length, 3u) << c.file;
    EXPECT_EQ(l.fdes_of(".text.f"), 1u) << c.file;
    EXPECT_TRUE(l.client.messages().empty()) << c.file;
    _tov_elf_release_eh_frame_cies(l.eh);
  }
}

TEST(EhFrameParse, ZeroRangeFdeIsDropped) {
  EhLink l("hand-norange.o");
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->entries[1].u.fde.fde_cie, nullptr);
  std::string name = l.client.input(0)->filename;
  std::string want = "map: discarding zero address range FDE in " + name + "(.eh_frame).";
  ASSERT_EQ(l.client.messages().size(), 1u);
  EXPECT_EQ(l.client.messages()[0].substr(0, want.size()), want);
  _tov_elf_release_eh_frame_cies(l.eh);
}

TEST(EhFrameParse, MalformedSectionsKeepNoTable) {
  const char *cases[] = {
      "hand-version2.o",   // CIE version 2
      "hand-longaug.o",    // a 20-character augmentation string
      "hand-zlong.o",      // a "z..." string too long for the packed length
      "hand-letterG.o",    // an unknown augmentation letter
      "hand-outside.o",    // a CIE pointer outside the section
      "hand-aftertail.o",  // a non-zero word after the terminator
      "hand-padsize.o",    // a padded augmentation size
      "hand-padalign.o",   // a padded code alignment: too much augmentation data
      "hand-setloc.o",     // DW_CFA_set_loc in a CIE
      "hand-badinsn.o",    // an unknown call-frame instruction
  };
  for (const char *file : cases) {
    EhLink l(file);
    EXPECT_EQ(l.parse(), nullptr) << file;
    EXPECT_EQ(l.eh->special_info_kind, 0u) << file;
    EXPECT_TRUE(l.client.has_message(l.error_text())) << file;
    EXPECT_FALSE(l.client.table()->eh_hdr.build_table) << file;
    // No code section keeps an FDE of the refused section.
    EXPECT_EQ(l.fdes_of(".text.f"), 0u) << file;
  }
}

TEST(EhFrameParse, FailedParseClearsTheSearchTable) {
  EhLink l("hand-version2.o");
  l.client.table()->eh_hdr.build_table = true;
  EXPECT_EQ(l.parse(), nullptr);
  EXPECT_FALSE(l.client.table()->eh_hdr.build_table);
}

TEST(EhFrameParse, SectionParsedOnce) {
  EhLink l("hand-good.o");
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(l.parse(), t);
  EXPECT_EQ(l.fdes_of(".text.f"), 1u);
  _tov_elf_release_eh_frame_cies(l.eh);
}

TEST(EhFrameCfa, SkipAndTrim) {
  struct Case {
    std::vector<unsigned char> bytes;
    bool skips;
    size_t length;  // of the first instruction
  } cases[] = {
      {{0x00}, true, 1},
      {{0x41}, true, 1},                     // advance_loc
      {{0x8e, 0x02}, true, 2},               // offset r14
      {{0x0c, 0x0d, 0x00}, true, 3},         // def_cfa
      {{0x0f, 0x02, 0x11, 0x22}, true, 4},   // def_cfa_expression
      {{0x10, 0x01, 0x01, 0x99}, true, 4},   // expression
      {{0x01, 1, 2, 3, 4}, true, 5},         // set_loc, 4-byte pointers
      {{0x1d, 1, 2, 3, 4, 5, 6, 7, 8}, true, 9},
      {{0x04, 1, 2}, false, 0},              // advance_loc4 cut short
      {{0x0f, 0x05, 0x11}, false, 0},        // expression longer than the data
      {{0x3f}, false, 0},                    // unknown
      {{0x0e, 0x80}, false, 0},              // LEB128 running off the end
  };
  for (const Case &c : cases) {
    const unsigned char *p = c.bytes.data();
    EXPECT_EQ(eh_skip_one_cfa_insn(&p, c.bytes.data() + c.bytes.size(), 4), c.skips);
    if (c.skips) EXPECT_EQ(static_cast<size_t>(p - c.bytes.data()), c.length);
  }
  std::vector<unsigned char> insns = {0x0c, 0x0d, 0x00, 0x01, 1, 2, 3, 4, 0x00, 0x00, 0x00};
  uint32_t set_locs = 0;
  const unsigned char *end =
      eh_trim_cfa_padding(insns.data(), insns.data() + insns.size(), 4, &set_locs);
  EXPECT_EQ(end, insns.data() + 8);
  EXPECT_EQ(set_locs, 1u);
  std::vector<unsigned char> nops = {0, 0, 0};
  set_locs = 0;
  EXPECT_EQ(eh_trim_cfa_padding(nops.data(), nops.data() + 3, 4, &set_locs), nops.data());
}

TEST(EhFrameCfa, EncodingWidths) {
  struct Case {
    unsigned encoding, width;
  } cases[] = {{0x00, 4}, {0x1b, 4}, {0x02, 2}, {0x0c, 8}, {0x9b, 4}, {0x01, 0}, {0x60, 0},
               {0x70, 0}, {0x50, 4}};
  for (const Case &c : cases) EXPECT_EQ(eh_encoding_width(c.encoding, 4), c.width) << c.encoding;
}

}  // namespace
