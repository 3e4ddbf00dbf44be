// Parsing of input .eh_frame sections: entries, encodings, personality and LSDA pointers of
// assembled and compiled objects, FDE lists of code sections, and the malformed sections
// that keep no table (and so are copied unedited).

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/elf/elflink-eh-frame.h"

namespace {

std::string fixture(const std::string &name) { return std::string(EH_FRAME_FIXTURES) + "/" + name; }

// One input file and its .eh_frame section, parsed on request. The constructor's checks are
// EXPECTs, so they do not stop a test: when the section is missing, eh stays null and parse()
// returns null. kind selects the output: 0 an executable, 1 a position-independent one, 2 a
// relocatable link.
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
    // The relocations are copied before the parse, which moves cursor.current, and before the
    // cursor is closed. The copy keeps the section's order, so the reloc_index and first_reloc
    // values in the table can be checked against relocs afterwards.
    if (state.cursor.current) relocs.assign(state.cursor.current, state.cursor.end);
    _tov_elf_read_eh_frame_section(client.input(0), &client.info(), eh, &state.cursor);
    eh_reloc_cursor_close(&state);
    return eh_section_info_of(eh);
  }
  std::string error_text() {
    return std::string("error in ") + client.input(0)->filename +
           "(.eh_frame); no .eh_frame_hdr table will be created";
  }
  // Walks the chain of FDEs that the parse hangs on a code section and returns its length. A
  // section that does not exist also counts as 0, so a result of 0 does not tell the two cases
  // apart.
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

// The input holds two groups: a "zR" CIE followed by the FDEs of .text.a and .text.b, then a
// "zPLR" CIE followed by the FDE of .text.c. The entry numbers 0 to 4 below follow that order, and
// cies[0] and cies[1] are the records of entries 0 and 3.
TEST(EhFrameParse, AssembledCiesAndFdes) {
  EhLink l("cfi.o");
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(l.eh->special_info_kind, 3u);
  ASSERT_EQ(t->count, 5u);
  const bool cie[] = {true, false, false, true, false};
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(t->entries[i].is_cie, cie[i]) << i;
    // A parsed entry starts out as removed. The prune step clears the mark on what it keeps, so a
    // CIE that no kept FDE asks for drops out without further work.
    EXPECT_TRUE(t->entries[i].is_removed) << i;
  }
  ASSERT_NE(t->cies, nullptr);
  const eh_cie_info &plain = t->cies[0];
  EXPECT_STREQ(plain.augmentation, "zR");
  EXPECT_EQ(plain.fde_encoding, 0x1b);
  // 0xff means that the pointer is absent: "zR" has neither a P nor an L letter, so the CIE
  // announces no personality and no LSDA.
  EXPECT_EQ(plain.personality_encoding, 0xff);
  EXPECT_EQ(plain.lsda_encoding, 0xff);
  EXPECT_EQ(plain.return_column, 14u);
  const eh_cie_info &pers = t->cies[1];
  EXPECT_STREQ(pers.augmentation, "zPLR");
  // 0x9b is the pc-relative 4-byte form 0x1b with the indirect bit 0x80 added: the CIE points at a
  // word that holds the personality's address, not at the routine itself.
  EXPECT_EQ(pers.personality_encoding, 0x9b);
  EXPECT_EQ(pers.lsda_encoding, 0x1b);
  EXPECT_EQ(pers.fde_encoding, 0x1b);
  EXPECT_EQ(pers.entry, &t->entries[3]);
  EXPECT_EQ(t->entries[3].u.cie.cie_ref.info, &pers);
  EXPECT_TRUE(t->entries[3].u.cie.personality_is_pcrel);
  // "zPLR\0": 5 bytes; then alignments, return column, size, P (1 + 4), L and R.
  EXPECT_EQ(t->entries[3].u.cie.aug_string_length, 5u);
  // personality_at counts from behind the entry's first 8 bytes, the length word and the CIE id,
  // so both the entry's offset and 8 are added to reach the section offset that the relocation
  // carries. lsda_at below counts from the same place in an FDE.
  uint64_t pers_at = t->entries[3].input_offset + 8 + t->entries[3].u.cie.personality_at;
  // An ASSERT, because the next line indexes relocs with this value.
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
  // first_reloc may equal the number of relocations, which is the value for an entry with none at
  // or behind it; it must not be used as an index without that check.
  for (unsigned i = 0; i < 5; ++i) EXPECT_LE(t->entries[i].first_reloc, l.relocs.size()) << i;
  EXPECT_TRUE(l.client.messages().empty());
  // No prune follows in this test, so the CIE records that the parse allocated are handed back
  // here. After a prune the table's cies pointer is already null.
  _tov_elf_release_eh_frame_cies(l.eh);
}

// A relocatable link still gets the table of five entries but no CIE records, so this test has
// nothing to release.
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
  // The conditional yields one of the two counters itself, not a copy, so the increment lands in
  // cies or fdes.
  for (unsigned i = 0; i < t->count; ++i) (t->entries[i].is_cie ? cies : fdes)++;
  EXPECT_EQ(cies, 1u);
  EXPECT_EQ(fdes, 3u);
  EXPECT_EQ(l.fdes_of(".text.leaf"), 1u);
  EXPECT_EQ(l.fdes_of(".text.mid"), 1u);
  EXPECT_EQ(l.fdes_of(".text.top"), 1u);
  _tov_elf_release_eh_frame_cies(l.eh);
}

// The counterpart of the conversion test on hand-emptyaug.o: there the CIE has no encoding of its
// own, its pointers are absolute, and both flags checked here are set.
TEST(EhFrameParse, PositionIndependentOutputMarksAbsolutePointers) {
  // The CIE's FDE encoding is already pc-relative: nothing to convert.
  EhLink l("hand-good.o", 1);
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->entries[0].to_pcrel);
  EXPECT_FALSE(t->entries[0].u.cie.insert_fde_encoding);
  _tov_elf_release_eh_frame_cies(l.eh);
}

// The three files must parse to the same table. hand-zeros.o has more zero words behind its
// terminator, yet the count stays 3: a run of zero words makes one terminator entry.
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
    // byte_size is the size without trailing padding, so it need not be a multiple of 4. With 8
    // bytes of length and CIE pointer, 4 of location, 4 of range and 1 of augmentation length, 2
    // bytes of instructions make 19. The layout rounds up again when it places the next entry.
    EXPECT_EQ(t->entries[1].byte_size, 19u) << c.file;
    EXPECT_EQ(t->entries[2].byte_size, 4u) << c.file;
    EXPECT_EQ(t->entries[1].u.fde.fde_cie, &t->entries[0]) << c.file;
    EXPECT_EQ(t->cies[0].code_alignment, 1u) << c.file;
    // The data alignment factor is signed, unlike the code alignment; read as unsigned it would
    // not compare equal to -4.
    EXPECT_EQ(t->cies[0].data_alignment, -4) << c.file;
    EXPECT_EQ(t->cies[0].return_column, 14u) << c.file;
    EXPECT_EQ(t->cies[0].aug_size, 1u) << c.file;
    // The 20 bytes of the CIE add up with a 3-byte augmentation string such as "zR\0": 8 for
    // length and id, 1 for the version, 3 for the string, 3 for the two alignments and the return
    // column, 1 for the augmentation size, 1 for its data and 3 for the instructions.
    EXPECT_EQ(t->cies[0].instructions_length, 3u) << c.file;
    EXPECT_EQ(l.fdes_of(".text.f"), 1u) << c.file;
    EXPECT_TRUE(l.client.messages().empty()) << c.file;
    _tov_elf_release_eh_frame_cies(l.eh);
  }
}

// An FDE that covers no code is not a malformed section: the table is kept, and the entry is
// marked by a null fde_cie. The notice is compared as a prefix, so text behind the closing full
// stop does not matter.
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

// A refusal must leave nothing half done: no table, special_info_kind back at 0 rather than the 3
// of a parsed section, one message naming the file, and no FDE left on the chain of .text.f, even
// when the fault lies behind an FDE that was already read.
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
  // The flag is set by hand first, so the check below shows that the failed parse clears it. One
  // unreadable input is enough to give up the search table for the whole output, since the table
  // would lack that input's FDEs.
  l.client.table()->eh_hdr.build_table = true;
  EXPECT_EQ(l.parse(), nullptr);
  EXPECT_FALSE(l.client.table()->eh_hdr.build_table);
}

TEST(EhFrameParse, SectionParsedOnce) {
  EhLink l("hand-good.o");
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  // The second call must return the existing table. Parsing again would hang the same FDE on
  // .text.f a second time, which the count of 1 on the next line would show.
  EXPECT_EQ(l.parse(), t);
  EXPECT_EQ(l.fdes_of(".text.f"), 1u);
  _tov_elf_release_eh_frame_cies(l.eh);
}

// A parsed section that no later step edits (the collection removed it, say) gives its CIE
// records back when its file is closed: the leak check of the sanitizer build sees them.
TEST(EhFrameParse, UneditedSectionReleasesItsCiesAtClose) {
  EhLink l("cfi.o");
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t->cies, nullptr);
  // The release call of the neighbouring tests is left out on purpose: closing the client's input
  // has to do that work.
  l.eh->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
}

// A parsed .eh_frame whose header also calls it mergeable stays a parsed .eh_frame through
// the merge step.
TEST(EhFrameParse, MergeStepLeavesAParsedSectionAlone) {
  EhLink l("cfi.o");
  // The flag and the entry size are set before the parse, so that the merge step finds a section
  // that looks like one of its own. Its special information must stay the .eh_frame table, as the
  // kind 3 and the unchanged pointer show.
  l.eh->flags |= TOV_SF_MERGEABLE;
  l.eh->entry_size = 1;
  eh_section_info *t = l.parse();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(_tov_elf_merge_mergeable_sections(l.client.output(), &l.client.info()));
  EXPECT_EQ(l.eh->special_info_kind, 3u);
  EXPECT_EQ(eh_section_info_of(l.eh), t);
  _tov_elf_release_eh_frame_cies(l.eh);
}

TEST(EhFrameCfa, SkipAndTrim) {
  // Each row is run through one call with 4-byte pointers. An expression's length counts its
  // block: 0x0f, length 2 and two bytes make 4, while 0x10 has a register before the length, so
  // length 1 also makes 4. The opcodes 0x41 and 0x8e carry an operand in their low six bits.
  struct Case {
    std::vector<unsigned char> bytes;
    bool skips;
    size_t length;  // of the first instruction
  } cases[] = {
      {{0x00}, true, 1},
      {{0x41}, true, 1},                    // advance_loc
      {{0x8e, 0x02}, true, 2},              // offset r14
      {{0x0c, 0x0d, 0x00}, true, 3},        // def_cfa
      {{0x0f, 0x02, 0x11, 0x22}, true, 4},  // def_cfa_expression
      {{0x10, 0x01, 0x01, 0x99}, true, 4},  // expression
      {{0x01, 1, 2, 3, 4}, true, 5},        // set_loc, 4-byte pointers
      {{0x1d, 1, 2, 3, 4, 5, 6, 7, 8}, true, 9},
      {{0x04, 1, 2}, false, 0},        // advance_loc4 cut short
      {{0x0f, 0x05, 0x11}, false, 0},  // expression longer than the data
      {{0x3f}, false, 0},              // unknown
      {{0x0e, 0x80}, false, 0},        // LEB128 running off the end
  };
  for (const Case &c : cases) {
    // The call moves p to the next instruction, so the distance from the start is the length of
    // the first one. The position is compared just for the rows that succeed.
    const unsigned char *p = c.bytes.data();
    EXPECT_EQ(eh_skip_one_cfa_insn(&p, c.bytes.data() + c.bytes.size(), 4), c.skips);
    if (c.skips) EXPECT_EQ(static_cast<size_t>(p - c.bytes.data()), c.length);
  }
  // def_cfa takes 3 bytes and set_loc 5, so the last instruction that is not a nop ends at 8 and
  // the three zero bytes behind it are padding. The zero at index 2 is an operand of def_cfa,
  // which is why the trim has to go instruction by instruction.
  std::vector<unsigned char> insns = {0x0c, 0x0d, 0x00, 0x01, 1, 2, 3, 4, 0x00, 0x00, 0x00};
  uint32_t set_locs = 0;
  const unsigned char *end =
      eh_trim_cfa_padding(insns.data(), insns.data() + insns.size(), 4, &set_locs);
  EXPECT_EQ(end, insns.data() + 8);
  EXPECT_EQ(set_locs, 1u);
  std::vector<unsigned char> nops = {0, 0, 0};
  // The counter is set back because the trim is handed the same variable again. With nothing but
  // nops the returned end is the start, an empty instruction list.
  set_locs = 0;
  EXPECT_EQ(eh_trim_cfa_padding(nops.data(), nops.data() + 3, 4, &set_locs), nops.data());
}

// The width is that of the stored field for 4-byte pointers; 0 means that there is no fixed width.
// In these rows the low three bits choose it: 0 gives the pointer size, 2 gives 2, 3 gives 4, 4
// gives 8, and 1 is a LEB128. 0x60 and 0x70 give 0 although their low bits are 0, while 0x50 gives
// the pointer size.
TEST(EhFrameCfa, EncodingWidths) {
  struct Case {
    unsigned encoding, width;
  } cases[] = {{0x00, 4}, {0x1b, 4}, {0x02, 2}, {0x0c, 8}, {0x9b, 4},
               {0x01, 0}, {0x60, 0}, {0x70, 0}, {0x50, 4}};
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

  // All inputs are parsed before a test prunes the first one. With split_outputs the even inputs
  // go to ".eh_frame" and the odd ones to ".eh_frame.b"; otherwise they share the first. eh.size()
  // doubles as the index of the input just added, which holds because one section is pushed per
  // file.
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
    // Sized once before the loop: the elements are opened in place and stay open until the
    // destructor, and the prune takes their address.
    cursors.resize(eh.size());
    for (size_t i = 0; i < eh.size(); ++i) {
      EXPECT_TRUE(eh_reloc_cursor_open(client.input(i), &client.info(), eh[i], &cursors[i]));
      _tov_elf_read_eh_frame_section(client.input(i), &client.info(), eh[i], &cursors[i].cursor);
      // The parse leaves the cursor moved forward. The prune looks at the relocations from the
      // beginning again, so the cursor is rewound here.
      cursors[i].cursor.current = cursors[i].relocs;
      EXPECT_NE(eh_section_info_of(eh[i]), nullptr) << files[i];
    }
  }
  // The table of CIEs seen so far is shared by the prunes of all inputs, so it can be given up
  // just once, after the last of them. The body runs while client still exists, and the cursors
  // are closed last.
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
  // Translates an offset in the input section to its place after the prune. Two results are not
  // offsets: EH_OFFSET_DELETED for a place in a dropped entry, and EH_OFFSET_PCREL for a pointer
  // that was made pc-relative and needs no run-time relocation.
  tov_vma map(size_t i, tov_vma offset) {
    return _tov_elf_map_eh_frame_offset(client.info().output_file, &client.info(), eh[i], offset);
  }

  // The prune takes a plain function, which has no access to an EhEdit, so the offsets live in a
  // static. The list survives from one test to the next: set it before each prune, even when it is
  // to be empty.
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
  // Copies, not references: the expectations below compare against the state before the prune,
  // which updates the entries in place.
  const eh_entry a = t->entries[1], b = t->entries[2], cie2 = t->entries[3], c = t->entries[4];
  // Offset 8 of an FDE, behind the length word and the CIE pointer, is the initial location. Its
  // relocation names the code described, so reporting this one as deleted is how a caller says
  // that the code is gone.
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

// A zero word ends the reading of the whole output section, so a terminator may stay just at the
// very end. With a single input, that input is the last.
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
  // 40 bytes of entries and the 4-byte terminator make 44, while original_size keeps the 56 bytes
  // that have to be read from the file.
  EXPECT_EQ(l.eh[0]->size, 44u);
  EXPECT_EQ(l.eh[0]->original_size, 56u);
}

TEST(EhFrameEdit, CieWithoutKeptFdesGoes) {
  EhEdit l({"cfi.o"}, 0);
  eh_section_info *t = l.table(0);
  // Entry 4 is the sole user of the CIE at entry 3, so both go, and the size shrinks to where that
  // CIE began. Entries 1 and 2 still hold the first CIE.
  EhEdit::deleted = {t->entries[4].input_offset + 8u};
  EXPECT_TRUE(l.prune(0));
  EXPECT_TRUE(t->entries[3].is_removed);
  EXPECT_TRUE(t->entries[4].is_removed);
  EXPECT_EQ(l.eh[0]->size, t->entries[3].input_offset);
}

// The order of the prunes decides which copy survives: the first section keeps its CIEs, and equal
// ones met later are merged into them.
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
    // After the parse cie_ref.info names the CIE's record; for a merged CIE merged_into names the
    // entry that stands in for it, possibly in another input's table.
    EXPECT_EQ(second->entries[i].u.cie.cie_ref.merged_into, &first->entries[i]) << i;
  }
  // The FDEs of the second copy use the first copy's CIEs.
  EXPECT_EQ(second->entries[1].u.fde.fde_cie, &first->entries[0]);
  EXPECT_EQ(second->entries[4].u.fde.fde_cie, &first->entries[3]);
  // The second section keeps only its FDEs.
  EXPECT_EQ(second->entries[1].new_position, 0u);
  EXPECT_EQ(l.map(1, second->entries[0].input_offset + 4), EH_OFFSET_DELETED);
}

// An FDE reaches its CIE by a distance within one section, so CIEs that are equal but go to
// different output sections cannot be shared.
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
  // The sizes and the offset are saved first, because cie and fde refer to the live table entries
  // that the prune changes.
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
  // In an executable the absolute pointer is a link-time constant, so nothing is converted. The
  // CIE does not grow, the FDE stays where it was, and its location maps to an ordinary offset.
  EXPECT_EQ(l.map(0, t->entries[1].input_offset + 8), t->entries[1].input_offset + 8u);
}

}  // namespace

namespace {

// The rewritten bytes of a pruned section placed in an output section at vma 0x8000.
std::vector<unsigned char> emit(EhEdit &l, size_t i, std::vector<unsigned char> contents) {
  // dest lives on the stack, so the section's real destination is put back before returning; later
  // steps, such as the destructor's, must not find a pointer to it. contents is taken by value,
  // which leaves the caller's bytes as they were.
  asection dest{};
  dest.virtual_address = 0x8000;
  asection *saved = l.eh[i]->destination_section;
  l.eh[i]->destination_section = &dest;
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(_tov_elf_build_eh_frame_contents(&l.client.info(), l.eh[i], contents.data(), &bytes));
  EXPECT_EQ(bytes.size(), l.eh[i]->size);
  l.eh[i]->destination_section = saved;
  return bytes;
}

std::vector<unsigned char> contents_of(EhEdit &l, size_t i) {
  // Reads the full input section before or after a prune: the prune records the file's size in
  // original_size and shrinks size, and until then original_size may be 0.
  std::vector<unsigned char> c(l.eh[i]->original_size ? l.eh[i]->original_size : l.eh[i]->size);
  EXPECT_TRUE(tov_get_section_contents(l.client.input(i), l.eh[i], c.data(), 0, c.size()));
  return c;
}

// There is no bounds check here or in put_le32: the caller makes sure that four bytes exist at the
// offset.
uint32_t le32(const std::vector<unsigned char> &b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
void put_le32(std::vector<unsigned char> &b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (8 * k));
}

// A walker of its own over the written section: CIEs and FDEs with their lengths, CIE
// pointers, augmentations and the FDE fields the CIE's encodings announce.
struct WalkedFde {
  // Both values are offsets in the walked buffer. cie_at has a meaning just when the CIE is in
  // that same buffer; for a section whose CIEs were merged into an earlier one it would wrap
  // around.
  uint32_t at, cie_at;
  int32_t location;  // sdata4 as written
  uint32_t range;
  std::vector<unsigned char> augmentation, instructions;
};
struct WalkedCie {
  uint32_t at;
  std::string augmentation;
  std::vector<unsigned char> data;  // augmentation data
};
// Reads the output without the library's parser, so that a mistake shared by the library's reader
// and writer still shows. It returns false when an entry is shorter than its id or runs past the
// end, or when bytes follow a terminator. A section may also end without a terminator, as long as
// the last entry ends exactly at the end.
bool walk(const std::vector<unsigned char> &b, std::vector<WalkedCie> &cies,
          std::vector<WalkedFde> &fdes, bool &terminated) {
  size_t at = 0;
  terminated = false;
  while (at + 4 <= b.size()) {
    uint32_t length = le32(b, at);
    if (length == 0) {
      terminated = true;
      return at + 4 == b.size();
    }
    size_t end = at + 4 + length;
    if (end > b.size() || length < 4) return false;
    uint32_t id = le32(b, at + 4);
    if (id == 0) {
      WalkedCie c{static_cast<uint32_t>(at), {}, {}};
      // 9 skips the length word, the zero id and the version byte, so p stands on the augmentation
      // string.
      size_t p = at + 9;
      while (p < end && b[p]) c.augmentation += static_cast<char>(b[p++]);
      ++p;
      p += 3;  // 1-byte code and data alignment, return column in these fixtures
      if (!c.augmentation.empty() && c.augmentation[0] == 'z') {
        unsigned n = b[p++];
        c.data.assign(b.begin() + p, b.begin() + p + n);
      }
      cies.push_back(c);
    } else {
      // The CIE pointer is the distance back from its own field at at + 4, not from the start of
      // the entry. An FDE at 20 with the value 24 gives 20 + 4 - 24 = 0.
      WalkedFde f{static_cast<uint32_t>(at), static_cast<uint32_t>(at + 4 - id), 0, 0, {}, {}};
      f.location = static_cast<int32_t>(le32(b, at + 8));
      f.range = le32(b, at + 12);
      size_t p = at + 16;
      bool z = false;
      // The FDE does not say itself whether it has an augmentation length; the 'z' of its CIE
      // does. The CIE must therefore have been walked earlier, otherwise the length byte would be
      // read as an instruction.
      for (const WalkedCie &c : cies)
        if (c.at == f.cie_at) z = !c.augmentation.empty() && c.augmentation[0] == 'z';
      if (z) {
        unsigned n = b[p++];
        f.augmentation.assign(b.begin() + p, b.begin() + p + n);
        p += n;
      }
      f.instructions.assign(b.begin() + p, b.begin() + end);
      fdes.push_back(f);
    }
    at = end;
  }
  return at == b.size();
}

TEST(EhFrameWrite, EmptyAugmentationBecomesZrInPositionIndependentOutput) {
  EhEdit l({"hand-emptyaug.o"}, 1);
  EhEdit::deleted = {};
  std::vector<unsigned char> in = contents_of(l, 0);
  const uint32_t fde_in = l.table(0)->entries[1].input_offset;
  // The section contents come from the file unrelocated, so the test writes what the relocation
  // step would have left before the conversion.
  put_le32(in, fde_in + 8, 0x1000);  // the relocated, absolute initial location
  ASSERT_TRUE(l.prune(0));
  const uint32_t fde_out = l.table(0)->entries[1].new_position;
  std::vector<unsigned char> out = emit(l, 0, in);
  std::vector<WalkedCie> cies;
  std::vector<WalkedFde> fdes;
  bool terminated = false;
  ASSERT_TRUE(walk(out, cies, fdes, terminated));
  EXPECT_TRUE(terminated);
  ASSERT_EQ(cies.size(), 1u);
  EXPECT_EQ(cies[0].augmentation, "zR");
  EXPECT_EQ(cies[0].data, std::vector<unsigned char>{0x1b});
  ASSERT_EQ(fdes.size(), 1u);
  EXPECT_EQ(fdes[0].at, fde_out);
  EXPECT_EQ(fdes[0].cie_at, 0u);
  // The writer subtracts the address of the field in the output, not in the input. For an FDE at
  // 20 that is 0x1000 - 0x801c, a negative distance, hence the signed comparison.
  EXPECT_EQ(fdes[0].location, static_cast<int32_t>(0x1000 - (0x8000 + fde_out + 8)));
  EXPECT_EQ(fdes[0].range, 8u);
  EXPECT_TRUE(fdes[0].augmentation.empty());  // one zero augmentation-length byte
  // The old bytes after the range: a DW_CFA_nop, def_cfa_offset 8, then padding.
  ASSERT_GE(fdes[0].instructions.size(), 3u);
  EXPECT_EQ(fdes[0].instructions[0], 0x00);
  EXPECT_EQ(fdes[0].instructions[1], 0x0e);
  EXPECT_EQ(fdes[0].instructions[2], 0x08);
}

TEST(EhFrameWrite, MovedFdesKeepTheirTargetsAndCies) {
  EhEdit l({"cfi.o", "cfi-copy.o"}, 0);
  // deleted_at does not know which input is being pruned, so the offset is reported as deleted in
  // both of them.
  EhEdit::deleted = {l.table(0)->entries[2].input_offset + 8u};
  std::vector<unsigned char> in0 = contents_of(l, 0), in1 = contents_of(l, 1);
  // Pc-relative initial locations as relocated in place: target 0x2000 from the field.
  eh_section_info *t0 = l.table(0);
  const uint32_t c_in = t0->entries[4].input_offset;
  // The stored distance is right for the input position. When the entry moves from c_in to c_out
  // the target must stay 0x2000, so the writer has to add c_in - c_out to the field.
  put_le32(in0, c_in + 8, static_cast<uint32_t>(0x2000 - (0x8000 + c_in + 8)));
  l.prune(0);
  l.prune(1);
  // The second input follows the first in the output.
  l.eh[1]->offset_in_destination = l.eh[0]->size;
  std::vector<unsigned char> out0 = emit(l, 0, in0);
  std::vector<WalkedCie> cies;
  std::vector<WalkedFde> fdes;
  bool terminated = false;
  ASSERT_TRUE(walk(out0, cies, fdes, terminated));
  ASSERT_EQ(cies.size(), 2u);
  EXPECT_EQ(cies[1].augmentation, "zPLR");
  ASSERT_EQ(fdes.size(), 2u);
  EXPECT_EQ(fdes[1].cie_at, cies[1].at);
  const uint32_t c_out = t0->entries[4].new_position;
  EXPECT_EQ(static_cast<uint32_t>(fdes[1].location),
            static_cast<uint32_t>(0x2000 - (0x8000 + c_out + 8)));
  // The second section keeps only FDEs, pointing back into the first section's CIEs.
  std::vector<unsigned char> out1 = emit(l, 1, in1);
  eh_section_info *t1 = l.table(1);
  ASSERT_FALSE(t1->entries[1].is_removed);
  // out1 starts at the second input's place in the output, so that offset is added before the CIE
  // pointer is followed. The result is a position in the output section, where the first input
  // starts at 0: its first CIE is at 0, its second at entries[3].new_position.
  const uint64_t fde_at = l.eh[1]->offset_in_destination + t1->entries[1].new_position;
  EXPECT_EQ(fde_at + 4 - le32(out1, t1->entries[1].new_position + 4), 0u);
  const uint64_t fde_c = l.eh[1]->offset_in_destination + t1->entries[4].new_position;
  EXPECT_EQ(fde_c + 4 - le32(out1, t1->entries[4].new_position + 4), t0->entries[3].new_position);
}

}  // namespace

namespace {

// Builds header contents from rows written by hand, with .eh_frame at 0x9000 and the header at
// 0x8800. A row holds the code's start, its length and the address of its FDE.
struct HdrLink {
  ElfLinkClient client{test_double_little_target(), 0};
  asection header{};
  std::vector<eh_hdr_table_entry> rows;
  HdrLink() {
    tov *out = client.info().output_file;
    _tov_get_or_make_section(out, ".eh_frame")->virtual_address = 0x9000;
    asection *hdr_out = _tov_get_or_make_section(out, ".eh_frame_hdr");
    hdr_out->virtual_address = 0x8800;
    header.destination_section = hdr_out;
    client.table()->eh_hdr.header_section = &header;
  }
  std::vector<unsigned char> build(std::vector<eh_hdr_table_entry> table, bool *ok,
                                   uint32_t recorded = ~0u) {
    eh_hdr_state &hdr = client.table()->eh_hdr;
    // The state takes a raw pointer, so the rows are held in a member while the header is built.
    // The pointer is cleared afterwards because the vector owns the memory and the link table must
    // not keep it.
    rows = table;
    hdr.table = rows.data();
    hdr.fde_count = static_cast<uint32_t>(rows.size());
    // fde_count is the number of FDEs in the output, entry_count the number recorded while
    // writing. The default of all ones for recorded makes them equal; a smaller value stands for
    // an FDE whose location could not be recorded.
    hdr.entry_count = recorded == ~0u ? hdr.fde_count : recorded;
    std::vector<unsigned char> bytes;
    *ok = _tov_elf_build_eh_frame_hdr_contents(client.info().output_file, &client.info(), &bytes);
    hdr.table = nullptr;
    return bytes;
  }
};

std::vector<unsigned char> words(std::initializer_list<uint32_t> values) {
  std::vector<unsigned char> b;
  for (uint32_t v : values)
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
  return b;
}

TEST(EhFrameHdr, ThreeFdesMakeA36ByteSortedTable) {
  HdrLink l;
  bool ok = false;
  std::vector<unsigned char> b =
      l.build({{0x8100, 0x10, 0x9040}, {0x8000, 0x20, 0x9010}, {0x8050, 0x10, 0x9028}}, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(b.size(), 36u);
  // 36 bytes are 4 of version and encodings, 4 for the .eh_frame pointer, 4 for the count and 3
  // times 8 for the rows. The pointer is relative to its own field at 0x8804, the rows to the
  // header's start: code at 0x8000 becomes 0x8000 - 0x8800 = 0xfffff800, a negative distance.
  std::vector<unsigned char> want = {1, 0x1b, 0x03, 0x3b};
  for (unsigned char c :
       words({0x9000 - 0x8804, 3, static_cast<uint32_t>(0x8000 - 0x8800), 0x9010 - 0x8800,
              static_cast<uint32_t>(0x8050 - 0x8800), 0x9028 - 0x8800,
              static_cast<uint32_t>(0x8100 - 0x8800), 0x9040 - 0x8800}))
    want.push_back(c);
  EXPECT_EQ(b, want);
}

TEST(EhFrameHdr, EqualLocationsSortByRangeAndOverlapIsAnError) {
  HdrLink l;
  bool ok = true;
  std::vector<unsigned char> b = l.build({{0x8000, 0x40, 0x9020}, {0x8000, 0x10, 0x9010}}, &ok);
  // The ranges starting at 0x8000 overlap, so the build fails, but the contents are still filled
  // in: 12 bytes and two rows of 8 make 28. A row's second word is the FDE, so offsets 16 and 24
  // show the order.
  EXPECT_FALSE(ok);
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
  EXPECT_TRUE(l.client.has_message(".eh_frame_hdr refers to overlapping FDEs"));
  ASSERT_EQ(b.size(), 28u);
  // The shorter range first.
  EXPECT_EQ(le32(b, 16), 0x9010u - 0x8800u);
  EXPECT_EQ(le32(b, 24), 0x9020u - 0x8800u);
}

TEST(EhFrameHdr, WithoutEveryFdeThereIsNoTable) {
  HdrLink l;
  bool ok = false;
  // One of two FDEs was recorded. A search in such a table could miss a function, so the header
  // omits count and rows, marks their encodings as absent and shrinks to 8 bytes. This is not an
  // error.
  std::vector<unsigned char> b = l.build({{0x8000, 0x10, 0x9010}, {0x8100, 0x10, 0x9020}}, &ok, 1);
  EXPECT_TRUE(ok);
  std::vector<unsigned char> want = {1, 0x1b, 0xff, 0xff};
  for (unsigned char c : words({0x9000 - 0x8804})) want.push_back(c);
  EXPECT_EQ(b, want);
}

}  // namespace

namespace {

// Section garbage collection over parsed .eh_frame sections: the .eh_frame inputs are kept
// as a default script keeps them, and only the entry symbol is a root.
struct EhGc {
  ElfLinkClient client{test_double_little_target(), 0};
  tov_link_name_node root{};

  // The relocations are scanned before the collection runs. root is a member because the link info
  // keeps its address.
  bool collect(const std::string &file, const char *entry) {
    if (!client.add(fixture(file))) return false;
    tov_link_info &info = client.info();
    for (tov *in = info.input_files; in; in = in->link.next) {
      if (!in->target->link_scan_relocs(in, &info)) return false;
      for (asection *s = in->sections; s; s = s->next)
        if (strcmp(s->name, ".eh_frame") == 0) s->flags |= TOV_SF_KEEP;
    }
    root = {nullptr, entry};
    info.gc_root_names = &root;
    return info.output_file->target->link_drop_unused_sections(info.output_file, &info);
  }
  bool removed(const char *name) {
    asection *s = tov_lookup_section(client.input(0), name);
    EXPECT_NE(s, nullptr) << name;
    return s && (s->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  }
  // Whether the relocation at the offset refers to a section the collection removed.
  static bool removed_target(uint64_t offset, elf_reloc_cursor *c) {
    // Searches from the first relocation rather than from the cursor's position, so the order of
    // the questions does not matter. An offset without a relocation counts as not removed.
    for (const Elf_Internal_Rela *r = c->relocs; r < c->end; ++r) {
      if (r->r_offset != offset) continue;
      asection *s = _tov_elf_section_for_reloc_symbol(c, r->r_info >> 8, false);
      // No section came back for the symbol. If its index is that of a global, the hash entry is
      // asked instead, since the definition may be in another file; entries starts at
      // first_global, hence the subtraction. Without a defining section the target counts as
      // removed.
      if (!s && r->r_info >> 8 >= c->first_global && c->entries) {
        elf_link_hash_entry *h =
            elf_link_real_entry(c->entries[(r->r_info >> 8) - c->first_global]);
        if (h &&
            (h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED))
          s = h->root.def_section;
      }
      return !s || (s->flags & TOV_SF_REMOVED_FROM_OUTPUT);
    }
    return false;
  }
};

// An .eh_frame section that is kept refers to the code of its FDEs. If those references counted,
// nothing could be collected, so with "a" as the root the code of b and c must go, together with
// the exception table and personality word that c alone uses.
TEST(EhFrameGc, FdesKeepWhatTheyReferToButNotTheirCode) {
  struct Case {
    const char *entry;
    bool a, b, c;  // code kept
  } cases[] = {{"a", true, false, false}, {"c", false, false, true}};
  for (const Case &k : cases) {
    EhGc g;
    ASSERT_TRUE(g.collect("cfi.o", k.entry)) << k.entry;
    asection *eh = tov_lookup_section(g.client.input(0), ".eh_frame");
    EXPECT_EQ(elf_file_data_of(g.client.input(0))->eh_frame_section, eh);
    EXPECT_NE(eh_section_info_of(eh), nullptr);
    EXPECT_FALSE(g.removed(".eh_frame")) << k.entry;
    EXPECT_EQ(g.removed(".text.a"), !k.a) << k.entry;
    EXPECT_EQ(g.removed(".text.b"), !k.b) << k.entry;
    EXPECT_EQ(g.removed(".text.c"), !k.c) << k.entry;
    // The FDE of c keeps its LSDA, and its CIE the word that names the personality.
    EXPECT_EQ(g.removed(".gcc_except_table"), !k.c) << k.entry;
    EXPECT_EQ(g.removed(".data.DW.ref.pers"), !k.c) << k.entry;
    _tov_elf_release_eh_frame_cies(eh);
  }
}

TEST(EhFrameGc, FdesOfRemovedCodeAreDropped) {
  EhGc g;
  ASSERT_TRUE(g.collect("gc-eh.o", "top"));
  EXPECT_TRUE(g.removed(".text.unused"));
  EXPECT_FALSE(g.removed(".text.leaf"));
  EXPECT_FALSE(g.removed(".text.mid"));
  EXPECT_FALSE(g.removed(".text.top"));
  tov *file = g.client.input(0);
  asection *eh = tov_lookup_section(file, ".eh_frame");
  asection out{};
  out.name = ".eh_frame";
  out.virtual_address = 0x9000;
  eh->destination_section = &out;
  eh_section_info *t = eh_section_info_of(eh);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->count, 5u);  // one CIE, four FDEs
  eh_reloc_cursor_state state{};
  ASSERT_TRUE(eh_reloc_cursor_open(file, &g.client.info(), eh, &state));
  const uint64_t old_size = eh->size;
  // The collection removed sections but left .eh_frame whole; it is this prune that drops the FDE
  // of .text.unused, leaving three of four.
  EXPECT_TRUE(_tov_elf_prune_eh_frame_section(file, &g.client.info(), eh, EhGc::removed_target,
                                              &state.cursor));
  unsigned kept = 0;
  for (unsigned i = 0; i < t->count; ++i)
    if (!t->entries[i].is_cie && !t->entries[i].is_removed) ++kept;
  EXPECT_EQ(kept, 3u);
  EXPECT_EQ(g.client.table()->eh_hdr.fde_count, 3u);
  EXPECT_LT(eh->size, old_size);
  eh_reloc_cursor_close(&state);
  _tov_elf_finish_eh_frame_merging(&g.client.info());
}

}  // namespace

namespace {

// The compact header's output section may hold the header and the entry sections only.
TEST(EhFrameCompact, OtherContentsOfTheHeaderSectionAreAnError) {
  struct Case {
    bool data_statement;
    bool ok;
  } cases[] = {{false, true}, {true, false}};
  for (const Case &k : cases) {
    ElfLinkClient client{test_double_little_target(), 0};
    client.info().eh_header_kind = 2;
    asection out{}, header{}, entry{};
    out.name = ".eh_frame_hdr";
    header.destination_section = entry.destination_section = &out;
    header.size = 8;
    entry.size = 16;
    asection *list[] = {&entry};
    eh_hdr_state &hdr = client.table()->eh_hdr;
    hdr.header_section = &header;
    // Points at an array on the stack, which is why the state is reset at the end of the loop
    // body, before the client is destroyed.
    hdr.entry_sections = list;
    hdr.entry_count = 1;
    tov_link_order orders[3] = {};
    orders[0].kind = TOV_LINK_ORDER_INDIRECT;
    orders[0].input_section = &header;
    orders[0].next = &orders[1];
    orders[1].kind = TOV_LINK_ORDER_INDIRECT;
    orders[1].input_section = &entry;
    // Without the extra statement next stays null, so the chain ends at the entry section. With
    // it, the output section holds something that is neither header nor entries, and the fixup
    // fails.
    if (k.data_statement) {
      orders[1].next = &orders[2];
      orders[2].kind = TOV_LINK_ORDER_DATA;
    }
    out.first_link_order = &orders[0];
    EXPECT_EQ(_tov_elf_fixup_eh_frame_hdr(&client.info()), k.ok);
    EXPECT_EQ(client.has_message("invalid contents in .eh_frame_hdr section"), !k.ok);
    // The entry section follows the 8-byte header, in the failing case too; the link order's own
    // offset is checked just when the fixup succeeds.
    EXPECT_EQ(entry.offset_in_destination, 8u);
    if (k.ok) EXPECT_EQ(orders[1].offset, 8u);
    hdr = eh_hdr_state{};
  }
}

}  // namespace

namespace {

// A whole unwind header from real input: the FDEs of the kept code are recorded while
// the edited section is written, then sorted into the header's table.
struct EhHdrLink {
  ElfLinkClient client{test_double_little_target(), 0};
  asection &out = *_tov_get_or_make_section(client.info().output_file, ".eh_frame");
  asection &hdr_out = *_tov_get_or_make_section(client.info().output_file, ".eh_frame_hdr");
  tov_link_order order{};
  asection *eh = nullptr, *header = nullptr;

  // No layout runs in these tests, so the output section's list of contents is built by hand from
  // a single link order. The header setup finds its input through that list.
  explicit EhHdrLink(const char *file) {
    client.info().eh_header_kind = 1;
    EXPECT_TRUE(client.add(fixture(file)));
    eh = tov_lookup_section(client.input(0), ".eh_frame");
    out.virtual_address = 0x9000;
    hdr_out.virtual_address = 0x8800;
    eh->destination_section = &out;
    order.kind = TOV_LINK_ORDER_INDIRECT;
    order.input_section = eh;
    out.first_link_order = out.last_link_order = &order;
    header = tov_elf_make_eh_frame_hdr_section(&client.info());
    if (header) header->destination_section = &hdr_out;
  }
  // order is a member of this struct, so the output section must let go of it before client, which
  // is destroyed last, closes the output.
  ~EhHdrLink() { out.first_link_order = out.last_link_order = nullptr; }
};

TEST(EhFrameHdrSetup, AnOutputWithFdesGetsTheHeaderAndItsSymbol) {
  EhHdrLink l("c-eh.o");
  ASSERT_NE(l.header, nullptr);
  EXPECT_EQ(l.header->owner, l.client.input(0));
  EXPECT_TRUE(l.header->flags & TOV_SF_MADE_BY_LINKER);
  EXPECT_EQ(tov_elf_make_eh_frame_hdr_section(&l.client.info()), l.header);
  EXPECT_TRUE(_tov_elf_has_eh_frame_output(&l.client.info()));
  ASSERT_TRUE(_tov_elf_eh_frame_hdr_setup(&l.client.info()));
  eh_hdr_state &hdr = l.client.table()->eh_hdr;
  EXPECT_EQ(hdr.header_section, l.header);
  EXPECT_TRUE(hdr.build_table);
  elf_link_hash_entry *h = l.client.entry("__GNU_EH_FRAME_HDR");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.type, TOV_LINK_SYM_DEFINED);
  EXPECT_EQ(h->root.def_section, l.header);
  EXPECT_EQ(h->visibility(), 2u);
  EXPECT_TRUE(h->def_in_object());

  // Parse, prune with nothing removed, write: three FDEs make a 36-byte sorted table.
  eh_reloc_cursor_state state{};
  ASSERT_TRUE(eh_reloc_cursor_open(l.client.input(0), &l.client.info(), l.eh, &state));
  _tov_elf_read_eh_frame_section(l.client.input(0), &l.client.info(), l.eh, &state.cursor);
  // As in EhEdit, the cursor goes back to the first relocation between the parse and the prune.
  state.cursor.current = state.relocs;
  EhEdit::deleted = {};
  _tov_elf_prune_eh_frame_section(l.client.input(0), &l.client.info(), l.eh, EhEdit::deleted_at,
                                  &state.cursor);
  eh_reloc_cursor_close(&state);
  EXPECT_TRUE(_tov_elf_finish_eh_frame_merging(&l.client.info()));
  // The size is already fixed here, from the number of kept FDEs: 12 + 3 * 8 = 36. The contents
  // follow later and have to fit it.
  EXPECT_EQ(l.header->size, 36u);
  std::vector<unsigned char> in(l.eh->original_size), bytes, header;
  ASSERT_TRUE(tov_get_section_contents(l.client.input(0), l.eh, in.data(), 0, in.size()));
  // The pc-relative initial locations as the relocation would leave them: functions at
  // 0x3000, 0x2000 and 0x1000.
  eh_section_info *t = eh_section_info_of(l.eh);
  uint32_t target = 0x3000;
  for (unsigned i = 0; i < t->count; ++i)
    if (!t->entries[i].is_cie) {
      const uint32_t at = t->entries[i].input_offset;
      // The targets fall from 0x3000 to 0x1000 in the order of the entries, so the rows are
      // recorded in the wrong order and the check at the end shows the sorting. The field is
      // relative to its input position, as the relocation step would leave it.
      put_le32(in, at + 8, target - (0x9000 + at + 8));
      target -= 0x1000;
    }
  // Writing the section is also what records the rows, so it has to come before the header's
  // contents are built.
  ASSERT_TRUE(_tov_elf_build_eh_frame_contents(&l.client.info(), l.eh, in.data(), &bytes));
  EXPECT_EQ(hdr.entry_count, 3u);
  ASSERT_TRUE(
      _tov_elf_build_eh_frame_hdr_contents(l.client.info().output_file, &l.client.info(), &header));
  ASSERT_EQ(header.size(), 36u);
  EXPECT_EQ(header[0], 1);
  EXPECT_EQ(header[1], 0x1b);
  EXPECT_EQ(header[2], 0x03);
  EXPECT_EQ(header[3], 0x3b);
  EXPECT_EQ(le32(header, 8), 3u);
  for (unsigned i = 0; i < 3; ++i)  // sorted by address, relative to the header's section
    EXPECT_EQ(le32(header, 12 + 8 * i), 0x1000u * (i + 1) - 0x8800u) << i;
  // The recorded rows are on the heap; clearing the pointer keeps later code from using them after
  // the free.
  free(hdr.table);
  hdr.table = nullptr;
}

// Three ways to have nothing to describe: no .eh_frame input reaches the output, no header was
// asked for, or a compact header was asked for and there are no entry sections. The setup still
// succeeds, but the header is marked removed, no symbol is defined and the merging step reports no
// header.
TEST(EhFrameHdrSetup, NothingToDescribeDropsTheHeader) {
  struct Case {
    unsigned kind;
    bool with_input;
  } cases[] = {{1, false}, {0, true}, {2, true}};
  for (const Case &k : cases) {
    EhHdrLink l("hand-good.o");
    ASSERT_NE(l.header, nullptr);
    l.client.info().eh_header_kind = static_cast<uint8_t>(k.kind);
    if (!k.with_input) {
      l.out.first_link_order = l.out.last_link_order = nullptr;
      l.eh->destination_section = nullptr;
    }
    ASSERT_TRUE(_tov_elf_eh_frame_hdr_setup(&l.client.info())) << k.kind;
    EXPECT_EQ(l.client.table()->eh_hdr.header_section, nullptr) << k.kind;
    EXPECT_TRUE(l.header->flags & TOV_SF_REMOVED_FROM_OUTPUT) << k.kind;
    EXPECT_EQ(l.client.entry("__GNU_EH_FRAME_HDR"), nullptr) << k.kind;
    EXPECT_FALSE(_tov_elf_finish_eh_frame_merging(&l.client.info())) << k.kind;
  }
}

}  // namespace

namespace {

// Local labels in a pruned section follow the entries they stand at; the moved symbols
// are what the file's cached local symbols hold from then on.
TEST(EhFrameEdit, LocalSymbolsMoveWithTheirEntries) {
  EhEdit l({"hand-two.o"}, 0);
  eh_section_info *t = l.table(0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->count, 4u);
  const uint32_t f_at = t->entries[1].input_offset, g_at = t->entries[2].input_offset;
  EXPECT_EQ(f_at, 20u);
  EXPECT_EQ(g_at, 40u);
  EhEdit::deleted = {f_at + 8u};
  ASSERT_TRUE(l.prune(0));
  EXPECT_EQ(t->entries[2].new_position, f_at);
  tov *file = l.client.input(0);
  elf_file_data *data = elf_file_data_of(file);
  auto *cached = reinterpret_cast<Elf_Internal_Sym *>(data->symbol_table_header.contents);
  ASSERT_NE(cached, nullptr);
  const elf_reloc_cursor &c = l.cursors[0].cursor;
  std::map<std::string, uint64_t> moved;
  // Symbol 0 is the reserved null symbol, so the loop starts at 1. The cursor's symbols and the
  // file's cached ones must agree, since later steps read the cache.
  for (uint64_t i = 1; i < c.local_count; ++i) {
    const char *name = tov_elf_section_string(file, data->symbol_table_header.sh_link,
                                              static_cast<unsigned>(c.local_symbols[i].st_name));
    if (name) moved[name] = c.local_symbols[i].st_value;
    EXPECT_EQ(cached[i].st_value, c.local_symbols[i].st_value) << i;
  }
  EXPECT_EQ(moved["cie"], 0u);
  EXPECT_EQ(moved["fde_f"], f_at);  // the removed entry's label: the next kept entry
  // g moved from 40 to 20, the place f had, so both labels end up on the same entry.
  EXPECT_EQ(moved["fde_g"], f_at);
}

}  // namespace

namespace {

// One ".eh_frame_entry" section written at offset 8 of an output at 0x2000, describing
// code of 8 bytes at 0x1000: its entries must rise and stay inside the code, and a
// terminator needs the back end's can't-unwind opcode, which the double does not have.
TEST(EhFrameCompact, EntrySectionsAreCheckedAsTheyAreWritten) {
  // The code covers 0x1000 up to but not including 0x1008, so 0x1004 is accepted and 0x1008 is
  // past the end. The last row fails without a message of its own, so just the result is checked.
  struct Case {
    std::vector<int64_t> addresses;  // of the entries, absolute
    bool terminated;                 // room for a terminator after them
    bool ok;
    const char *message;
  } cases[] = {
      {{0x1000}, false, true, nullptr},
      {{0x1000, 0x1004}, false, true, nullptr},
      {{0x1004, 0x1000}, false, false, "not in order"},
      {{0x1000, 0x1008}, false, false, "points past end of text section"},
      {{0x1000}, true, false, nullptr},
  };
  for (const Case &k : cases) {
    ElfLinkClient client(test_double_little_target(), 0, "entry.out");
    client.info().eh_header_kind = 2;
    ASSERT_TRUE(client.add(fixture("entry.o")));
    tov *file = client.input(0);
    asection *entry = tov_lookup_section(file, ".eh_frame_entry");
    ASSERT_NE(entry, nullptr);
    eh_reloc_cursor_state state{};
    ASSERT_TRUE(eh_reloc_cursor_open(file, &client.info(), entry, &state));
    ASSERT_TRUE(_tov_elf_read_eh_frame_entry_section(&client.info(), entry, &state.cursor));
    eh_reloc_cursor_close(&state);
    asection *code = tov_lookup_section(file, ".text.f");
    // Reading the entry section ties it to the code it describes; the range check needs that link.
    ASSERT_EQ(elf_section_info_of(entry)->private_info, code);
    tov *out = client.output();
    asection *text = tov_create_section_with_flags(out, ".text", code->flags);
    asection *hdr = tov_create_section_with_flags(out, ".eh_frame_hdr", entry->flags);
    ASSERT_TRUE(text && hdr);
    text->virtual_address = 0x1000;
    hdr->virtual_address = 0x2000;
    ASSERT_TRUE(tov_set_section_size(hdr, 0x40));
    code->destination_section = text;
    entry->destination_section = hdr;
    entry->offset_in_destination = 8;
    entry->size = entry->original_size = 8 * k.addresses.size();
    // A size larger than original_size is how the room for a terminator is expressed: the extra 8
    // bytes are not in the input.
    if (k.terminated) entry->size += 8;
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < k.addresses.size(); ++i) {
      // An entry is two words, the first relative to its own address: 0x2000 for the output
      // section, 8 for the place in it and 8 per entry before. The first one for 0x1000 stores
      // 0x1000 - 0x2008 = -0x1008.
      const int64_t field = 0x2008 + 8 * static_cast<int64_t>(i);
      for (uint32_t v : {static_cast<uint32_t>(k.addresses[i] - field), 0x80b0b0b0u})
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>(v >> (8 * b)));
    }
    EXPECT_EQ(_tov_elf_emit_eh_frame_entry_section(out, &client.info(), entry, bytes.data()), k.ok)
        << k.addresses.size();
    std::string want =
        k.message ? std::string(file->filename) + ": .eh_frame_entry " + k.message : std::string();
    if (k.message) EXPECT_TRUE(client.has_message(want)) << want;
  }
}

}  // namespace
