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

namespace {

// Inputs parsed into one or two output sections, then pruned with a set of deleted
// relocation offsets per input.
struct EhEdit {
  ElfLinkClient client;
  std::vector<asection *> eh;
  std::vector<eh_reloc_cursor_state> cursors;

  EhEdit(const std::vector<std::string> &files, unsigned kind, bool split_outputs = false)
      : client(test_double_little_target(), kind) {
    asection *outs[2] = {_tov_get_or_make_section(client.info().output_file, ".eh_frame"),
                         _tov_get_or_make_section(client.info().output_file, ".eh_frame.b")};
    for (const std::string &f : files) {
      EXPECT_TRUE(client.add(fixture(f))) << f;
      asection *s = tov_lookup_section(client.input(eh.size()), ".eh_frame");
      EXPECT_NE(s, nullptr);
      s->destination_section = outs[split_outputs ? eh.size() % 2 : 0];
      eh.push_back(s);
    }
    cursors.resize(eh.size());
    for (size_t i = 0; i < eh.size(); ++i) {
      EXPECT_TRUE(eh_reloc_cursor_open(client.input(i), &client.info(), eh[i], &cursors[i]));
      _tov_elf_read_eh_frame_section(client.input(i), &client.info(), eh[i], &cursors[i].cursor);
      cursors[i].cursor.current = cursors[i].relocs;
      EXPECT_NE(eh_section_info_of(eh[i]), nullptr) << files[i];
    }
  }
  ~EhEdit() {
    _tov_elf_finish_eh_frame_merging(&client.info());
    EXPECT_EQ(client.table()->eh_hdr.cie_table, nullptr);
    for (auto &c : cursors) eh_reloc_cursor_close(&c);
  }
  bool prune(size_t i) {
    return _tov_elf_prune_eh_frame_section(client.input(i), &client.info(), eh[i], deleted_at,
                                           &cursors[i].cursor);
  }
  eh_section_info *table(size_t i) { return eh_section_info_of(eh[i]); }
  tov_vma map(size_t i, tov_vma offset) {
    return _tov_elf_map_eh_frame_offset(client.info().output_file, &client.info(), eh[i], offset);
  }

  static std::vector<uint64_t> deleted;
  static bool deleted_at(uint64_t offset, elf_reloc_cursor *) {
    for (uint64_t d : deleted)
      if (d == offset) return true;
    return false;
  }
};
std::vector<uint64_t> EhEdit::deleted;

TEST(EhFrameEdit, FdeOfRemovedCodeIsDropped) {
  EhEdit l({"cfi.o"}, 0);
  eh_section_info *t = l.table(0);
  const eh_entry a = t->entries[1], b = t->entries[2], cie2 = t->entries[3], c = t->entries[4];
  EhEdit::deleted = {b.input_offset + 8u};
  const uint64_t old_size = l.eh[0]->size;
  EXPECT_TRUE(l.prune(0));
  EXPECT_FALSE(t->entries[0].is_removed);
  EXPECT_FALSE(t->entries[1].is_removed);
  EXPECT_TRUE(t->entries[2].is_removed);
  EXPECT_FALSE(t->entries[3].is_removed);
  EXPECT_FALSE(t->entries[4].is_removed);
  EXPECT_EQ(t->cies, nullptr);
  // Everything after the dropped FDE moves up by its (4-aligned) size.
  const uint32_t gone = cie2.input_offset - b.input_offset;
  EXPECT_EQ(t->entries[3].new_position, cie2.input_offset - gone);
  EXPECT_EQ(t->entries[4].new_position, c.input_offset - gone);
  EXPECT_EQ(l.eh[0]->original_size, old_size);
  EXPECT_EQ(l.eh[0]->size, old_size - gone);
  EXPECT_EQ(l.client.table()->eh_hdr.fde_count, 2u);
  // Offsets: deleted entries map to all ones, moved ones follow their entry, and offsets
  // past the old end move with the size.
  EXPECT_EQ(l.map(0, b.input_offset + 8), EH_OFFSET_DELETED);
  EXPECT_EQ(l.map(0, a.input_offset + 8), a.input_offset + 8u);
  EXPECT_EQ(l.map(0, c.input_offset + 8), c.input_offset + 8u - gone);
  EXPECT_EQ(l.map(0, old_size), old_size - gone);
  // A symbol at the removed FDE moves to the next kept entry.
  EXPECT_EQ(static_cast<int64_t>(b.input_offset) + eh_offset_delta(b.input_offset, l.eh[0]),
            static_cast<int64_t>(cie2.input_offset - gone));
}

TEST(EhFrameEdit, TerminatorOfTheLastInputIsKept) {
  EhEdit l({"hand-zeros.o"}, 0);
  EhEdit::deleted = {};
  EXPECT_TRUE(l.prune(0));
  eh_section_info *t = l.table(0);
  ASSERT_EQ(t->count, 3u);
  EXPECT_FALSE(t->entries[2].is_removed);
  // CIE 20, FDE 19 (its padding dropped) rounded to 20, one 4-byte terminator; the two
  // further zero words are gone.
  EXPECT_EQ(t->entries[2].new_position, 40u);
  EXPECT_EQ(l.eh[0]->size, 44u);
  EXPECT_EQ(l.eh[0]->original_size, 56u);
}

TEST(EhFrameEdit, CieWithoutKeptFdesGoes) {
  EhEdit l({"cfi.o"}, 0);
  eh_section_info *t = l.table(0);
  EhEdit::deleted = {t->entries[4].input_offset + 8u};
  EXPECT_TRUE(l.prune(0));
  EXPECT_TRUE(t->entries[3].is_removed);
  EXPECT_TRUE(t->entries[4].is_removed);
  EXPECT_EQ(l.eh[0]->size, t->entries[3].input_offset);
}

TEST(EhFrameEdit, TwoCopiesShareOneCie) {
  EhEdit l({"cfi.o", "cfi-copy.o"}, 0);
  EhEdit::deleted = {};
  l.prune(0);
  l.prune(1);
  eh_section_info *first = l.table(0), *second = l.table(1);
  for (unsigned i : {0u, 3u}) {
    EXPECT_FALSE(first->entries[i].is_removed) << i;
    EXPECT_TRUE(second->entries[i].is_removed) << i;
    EXPECT_TRUE(second->entries[i].u.cie.is_merged) << i;
    EXPECT_EQ(second->entries[i].u.cie.cie_ref.merged_into, &first->entries[i]) << i;
  }
  // The FDEs of the second copy use the first copy's CIEs.
  EXPECT_EQ(second->entries[1].u.fde.fde_cie, &first->entries[0]);
  EXPECT_EQ(second->entries[4].u.fde.fde_cie, &first->entries[3]);
  // The second section keeps only its FDEs.
  EXPECT_EQ(second->entries[1].new_position, 0u);
  EXPECT_EQ(l.map(1, second->entries[0].input_offset + 4), EH_OFFSET_DELETED);
}

TEST(EhFrameEdit, DifferentOutputSectionsKeepTheirCies) {
  EhEdit l({"cfi.o", "cfi-copy.o"}, 0, true);
  EhEdit::deleted = {};
  l.prune(0);
  l.prune(1);
  for (unsigned i : {0u, 3u}) {
    EXPECT_FALSE(l.table(1)->entries[i].is_removed) << i;
    EXPECT_FALSE(l.table(1)->entries[i].u.cie.is_merged) << i;
  }
}

TEST(EhFrameEdit, PositionIndependentConversionOfAnEmptyAugmentation) {
  EhEdit l({"hand-emptyaug.o"}, 1);
  eh_section_info *t = l.table(0);
  ASSERT_NE(t, nullptr);
  const eh_entry &cie = t->entries[0], &fde = t->entries[1];
  EXPECT_TRUE(cie.to_pcrel);
  EXPECT_TRUE(cie.insert_aug_size);
  EXPECT_TRUE(cie.u.cie.insert_fde_encoding);
  EXPECT_TRUE(fde.to_pcrel);
  EXPECT_TRUE(fde.insert_aug_size);
  const uint32_t cie_size = cie.byte_size, fde_size = fde.byte_size, fde_at = fde.input_offset;
  EhEdit::deleted = {};
  EXPECT_TRUE(l.prune(0));
  // "zR" and its two data bytes: the CIE grows by 4, each FDE by one byte.
  EXPECT_EQ(t->entries[1].new_position, (cie_size + 4 + 3) / 4 * 4);
  EXPECT_EQ(l.eh[0]->size, (t->entries[1].new_position + fde_size + 1 + 3) / 4 * 4 + 4);
  // The FDE's location needs no run-time relocation any more.
  EXPECT_EQ(l.map(0, fde_at + 8), EH_OFFSET_PCREL);
  EXPECT_EQ(l.map(0, fde_at + 12), t->entries[1].new_position + 12u + 1u);
}

TEST(EhFrameEdit, AbsoluteFdeEncodingIsKeptInExecutables) {
  EhEdit l({"hand-emptyaug.o"}, 0);
  eh_section_info *t = l.table(0);
  EXPECT_FALSE(t->entries[0].to_pcrel);
  EhEdit::deleted = {};
  l.prune(0);
  EXPECT_EQ(l.map(0, t->entries[1].input_offset + 8), t->entries[1].input_offset + 8u);
}

}  // namespace
