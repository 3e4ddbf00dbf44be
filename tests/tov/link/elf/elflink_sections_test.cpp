// Input-section work of an ELF link: merging mergeable strings and constants (blobs,
// offsets, tails, growth of the tables, writing), the policy for relocations against
// discarded sections, the kept section of a discarded duplicate, and link-time stabs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/elf/elf-write.h"
#include "tov/elf/merge.h"
#include "tov/elf/stabs.h"

namespace {

// Runs the input-section steps of a link on small prepared objects and checks sizes, flags,
// contents and offset maps afterwards. MergeLink enters the objects and keeps the mergeable
// section of each; after merge(), blob() gives the merged bytes and map() follows single offsets.
// StabLink does the like for stabs, which are registered while an object is entered, so no merge
// call follows there. In both, the library's record hangs on the section's private_info, and index
// i means the object added i-th. The discard policy and kept-section tests work on sections built
// by hand.
std::string fixture(const std::string &name) { return std::string(SECTION_FIXTURES) + "/" + name; }

struct MergeLink {
  ElfLinkClient client{test_double_little_target(), 0};
  std::vector<asection *> sections;  // the mergeable section of each input, in order

  explicit MergeLink(const std::vector<std::string> &files, const char *name) {
    for (const std::string &f : files) {
      EXPECT_TRUE(client.add(fixture(f))) << f;
      asection *s = tov_lookup_section(client.input(sections.size()), name);
      EXPECT_NE(s, nullptr) << f;
      // Pushed even when null, so that index i here stays input i of the client.
      sections.push_back(s);
    }
  }
  bool merge() {
    tov_link_info &info = client.info();
    return _tov_elf_merge_mergeable_sections(info.output_file, &info);
  }
  merge_section *record(size_t i) {
    return static_cast<merge_section *>(elf_section_info_of(sections[i])->private_info);
  }
  // The merged bytes, written by the library into a buffered output section.
  std::vector<unsigned char> blob(size_t i = 0) {
    merge_section *rep = record(i);
    EXPECT_NE(rep, nullptr);
    if (!rep) return {};
    // The 0xee filling shows up in a comparison wherever the writer leaves a byte alone.
    std::vector<unsigned char> bytes(sections[i]->size, 0xee);
    asection dest{};
    elf_section_info dest_info{};
    dest_info.header.sh_offset = static_cast<tov_size_type>(-1);
    dest.backend_data = &dest_info;
    dest.contents = bytes.data();
    dest.size = bytes.size();
    // dest lives in this stack frame, so the real output section has to be put back before
    // returning.
    asection *saved = sections[i]->destination_section;
    sections[i]->destination_section = &dest;
    EXPECT_TRUE(_tov_write_merged_section(client.info().output_file, sections[i], rep));
    sections[i]->destination_section = saved;
    return bytes;
  }
  tov_vma map(size_t i, tov_vma offset, asection **into = nullptr) {
    asection *s = sections[i];
    // The call may exchange the section for the one that holds the merged bytes. It gets a copy of
    // the pointer, so sections[i] stays as it was.
    tov_vma v = _tov_map_merged_offset(client.info().output_file, &s, record(i), offset);
    if (into) *into = s;
    return v;
  }
};

// The size is passed because the expected bytes contain zeros, where a string built from the
// pointer alone would stop.
std::vector<unsigned char> bytes_of(const char *text, size_t size) {
  return std::vector<unsigned char>(text, text + size);
}

TEST(MergeSections, TailOfALongerStringMapsInsideIt) {
  MergeLink l({"str-foobar.o", "str-bar.o"}, ".rodata.str1.1");
  ASSERT_TRUE(l.merge());
  EXPECT_EQ(l.sections[0]->special_info_kind, 2u);
  // The first input holds "foobar" and "x", the second "bar" and "foobar". The repeated "foobar"
  // is stored once and "bar" is the end of it, so 7 + 2 bytes remain.
  EXPECT_EQ(l.blob(), bytes_of("foobar\0x\0", 9));
  EXPECT_EQ(l.sections[0]->size, 9u);
  EXPECT_EQ(l.sections[0]->original_size, 9u);
  // The second input keeps no bytes of its own.
  EXPECT_TRUE(l.sections[1]->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  EXPECT_TRUE(l.sections[1]->flags & TOV_SF_KEEP);
  struct Case {
    size_t input;
    tov_vma offset, mapped;
  } cases[] = {
      {0, 0, 0}, {0, 3, 3}, {0, 7, 7}, {0, 8, 8}, {1, 0, 3}, {1, 2, 5}, {1, 4, 0}, {1, 9, 5},
  };
  // In input 1, "bar" at 0 lands on 3 and "foobar" at 4 lands on 0; offset 9 is five characters
  // into "foobar" and gives 5.
  for (const Case &c : cases) {
    asection *into = nullptr;
    EXPECT_EQ(l.map(c.input, c.offset, &into), c.mapped) << c.input << "+" << c.offset;
    EXPECT_EQ(into, l.sections[0]);
  }
}

TEST(MergeSections, BlobGoesToASectionThatStays) {
  // The first section registered drops out before the merge: the next one holds the blob.
  MergeLink l({"str-foobar.o", "str-bar.o"}, ".rodata.str1.1");
  tov *out = l.client.info().output_file;
  void *kinds = nullptr;
  // Registers by hand, where merge() would go straight on to merging, so that a section can be
  // dropped in between.
  for (asection *s : l.sections) {
    ASSERT_TRUE(_tov_add_merge_section(out, &kinds, s, &elf_section_info_of(s)->private_info));
    s->special_info_kind = 2;
  }
  l.sections[0]->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
  ASSERT_TRUE(
      _tov_merge_registered_sections(out, &l.client.info(), kinds, elf_merge_section_dropped));
  EXPECT_EQ(l.sections[0]->special_info_kind, 0u);
  EXPECT_EQ(l.record(0), nullptr);
  EXPECT_FALSE(l.sections[1]->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  // "x" was only in the dropped input and is gone. "bar" still lies inside "foobar" at 3, so its
  // offset 1 maps to 4.
  EXPECT_EQ(l.blob(1), bytes_of("foobar\0", 7));
  asection *into = nullptr;
  EXPECT_EQ(l.map(1, 1, &into), 4u);
  EXPECT_EQ(into, l.sections[1]);
  _tov_free_merge_info(kinds);
}

TEST(MergeSections, EqualConstantsShareOneSlot) {
  MergeLink l({"cst-a.o", "cst-b.o"}, ".rodata.cst4");
  ASSERT_TRUE(l.merge());
  // These are 0x11223344 and 0x55667788 in little-endian order. An offset inside a constant keeps
  // its distance from the start, so 2 in the second input stays 2.
  EXPECT_EQ(l.blob(), bytes_of("\x44\x33\x22\x11\x88\x77\x66\x55", 8));
  EXPECT_TRUE(l.sections[1]->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  EXPECT_EQ(l.map(1, 0), 0u);
  EXPECT_EQ(l.map(1, 2), 2u);
  EXPECT_EQ(l.map(0, 4), 4u);
}

TEST(MergeSections, AlignedTailsOnlyAtMultiplesOfTheirAlignment) {
  MergeLink l({"str-align.o"}, ".rodata.str4");
  ASSERT_TRUE(l.merge());
  // "abc" (4-aligned) fits 4 bytes into "wxyzabc"; "bc" would sit at 5 and keeps a slot.
  EXPECT_EQ(l.blob(), bytes_of("wxyzabc\0bc\0", 11));
  // In the input "abc" is at 8 and "bc" at 12; offset 13 is the second character of "bc" and
  // follows it to 9.
  EXPECT_EQ(l.map(0, 8), 4u);
  EXPECT_EQ(l.map(0, 12), 8u);
  EXPECT_EQ(l.map(0, 13), 9u);
}

TEST(MergeSections, UnterminatedStringGetsATerminator) {
  MergeLink l({"str-open.o", "str-foobar.o"}, ".rodata.str1.1");
  ASSERT_TRUE(l.merge());
  // original_size keeps the 7 bytes of the input; the added terminator shows in the blob, where
  // "tail" takes 5 bytes. The second input's strings therefore start at 8, and "x" goes from 7 to
  // 15.
  EXPECT_EQ(l.sections[0]->original_size, 7u);
  EXPECT_EQ(l.blob(), bytes_of("ab\0tail\0foobar\0x\0", 17));
  EXPECT_EQ(l.map(0, 5), 5u);
  EXPECT_EQ(l.map(1, 7), 15u);
}

TEST(MergeSections, WideCharacterStrings) {
  MergeLink l({"wide.o"}, ".rodata.str2.2");
  ASSERT_TRUE(l.merge());
  // "b" ends "ab"; 0x0100 is no terminator although one of its bytes is zero.
  EXPECT_EQ(l.blob(), bytes_of("a\0b\0\0\0\0\1c\0d\0\0\0", 14));
  // Offset 6 is the lone "b", now the second character of "ab" at byte 2. Offset 12 is the "c"
  // after 0x0100, whose string moved from 10 to 6.
  EXPECT_EQ(l.map(0, 6), 2u);
  EXPECT_EQ(l.map(0, 12), 8u);
}

TEST(MergeSections, SectionsLinkedUnmerged) {
  for (const char *file : {"cst-reloc.o", "cst-odd.o"}) {
    // One section left alone must not stop the others: the second still gets a record, while the
    // first has none, stays in the output and maps its offsets to themselves.
    MergeLink l({file, "cst-b.o"}, ".rodata.cst4");
    ASSERT_TRUE(l.merge());
    EXPECT_EQ(l.record(0), nullptr) << file;
    EXPECT_EQ(l.sections[0]->special_info_kind, 0u) << file;
    EXPECT_FALSE(l.sections[0]->flags & TOV_SF_REMOVED_FROM_OUTPUT) << file;
    EXPECT_NE(l.record(1), nullptr) << file;
    EXPECT_EQ(l.map(0, 2), 2u) << file;
  }
}

TEST(MergeSections, OffsetsAtAndPastTheEnd) {
  MergeLink l({"str-foobar.o", "str-bar.o"}, ".rodata.str1.1");
  ASSERT_TRUE(l.merge());
  // The end itself, 9 or 11, is accepted in silence. An offset beyond it gives the same result as
  // the end, but with a message.
  struct Case {
    size_t input;
    tov_vma offset, mapped;
    const char *message;
  } cases[] = {
      // The representative maps to the merged size, the others to 0.
      {0, 9, 9, nullptr},
      {1, 11, 0, nullptr},
      {0, 10, 9, "str-foobar.o: access beyond end of merged section (10)"},
      {1, 40, 0, "str-bar.o: access beyond end of merged section (40)"},
      // Printed unsigned, not as a negative number.
      {1, ~tov_vma{0}, 0, "str-bar.o: access beyond end of merged section (18446744073709551615)"},
  };
  for (const Case &c : cases) {
    // Cleared for each case, or a message from an earlier one could answer for a later one.
    l.client.clear_messages();
    EXPECT_EQ(l.map(c.input, c.offset), c.mapped) << c.offset;
    if (c.message)
      EXPECT_TRUE(l.client.has_message(fixture(c.message))) << c.message;
    else
      EXPECT_TRUE(l.client.messages().empty());
  }
}

TEST(MergeSections, TablesGrowPastTheirFirstSize) {
  MergeLink l({"str-many-a.o", "str-many-b.o"}, ".rodata.str1.1");
  ASSERT_TRUE(l.merge());
  // 19 characters and the terminator make 20 bytes, so 6000 strings take 120000.
  const size_t each = sizeof("string number 00000");
  ASSERT_EQ(l.sections[0]->size, 6000 * each);
  const std::vector<unsigned char> blob = l.blob();
  for (size_t i = 0; i < 6000; i += 997) {
    char text[32];
    snprintf(text, sizeof text, "string number %05zu", i);
    EXPECT_EQ(memcmp(blob.data() + i * each, text, each), 0) << i;
    // The same string in the second input, stored in reverse order.
    EXPECT_EQ(l.map(1, (5999 - i) * each + 3), i * each + 3) << i;
  }
  EXPECT_TRUE(l.sections[1]->flags & TOV_SF_REMOVED_FROM_OUTPUT);
}

TEST(MergeSections, HashOfEntitiesDependsOnEveryByte) {
  const unsigned char a[] = "string number 00001";
  const unsigned char b[] = "string number 00002";
  // Hashes the last n of 19 characters, which differ in the final byte only. Several lengths are
  // no multiple of 4, so a hash that skipped leftover bytes would give equal values.
  for (uint32_t n : {1u, 2u, 3u, 5u, 8u, 12u, 19u})
    EXPECT_NE(merge_hash_bytes(a + 19 - n, n), merge_hash_bytes(b + 19 - n, n)) << n;
}

TEST(DiscardPolicy, ActionsBySection) {
  ElfLinkClient client(test_double_little_target(), 0);
  tov *out = client.info().output_file;
  struct Case {
    const char *name;
    flagword flags;
    uint32_t action;
  } cases[] = {
      {".debug_info", TOV_SF_DEBUG_INFO, 2},
      {".debug_line.text.f", TOV_SF_DEBUG_INFO, 2},
      {".eh_frame", 0, 0},
      {".eh_frame.text", 0, 3},  // the ARM records do not count it as .eh_frame
      {".eh_frame.", 0, 3},
      {".sframe", 0, 0},
      {".gcc_except_table", 0, 0},
      {".gcc_except_table.f", 0, 3},
      {".text", TOV_SF_CODE, 3},
      {".data", TOV_SF_DATA, 3},
  };
  const auto *hooks = elf_backend_of(out)->link;
  ASSERT_EQ(hooks->discarded_section_reloc_action, &_tov_elf_discarded_reloc_policy_default);
  for (const Case &c : cases) {
    // Only name, flags and owner are filled in. The exception table's name must match in full:
    // .gcc_except_table gives 0, while .gcc_except_table.f gives 3 like .text.
    asection s{};
    s.name = c.name;
    s.flags = c.flags;
    s.owner = out;
    EXPECT_EQ(hooks->discarded_section_reloc_action(&s), c.action) << c.name;
  }
}

TEST(KeptSection, SizeChainAndGroups) {
  asection a{}, b{}, c{}, d{};
  a.size = 8;
  b.size = 8;
  c.size = 8;
  a.replacement = &b;
  b.replacement = &c;
  // Follows a to b to c and stores the end of the chain in a, so a later call gets there in one
  // step.
  EXPECT_EQ(_tov_elf_find_kept_section(&a, nullptr), &c);
  EXPECT_EQ(a.replacement, &c);
  // A kept copy of another size is not used, and the answer stays.
  d.size = 8;
  // 8 bytes against 12: the copy is refused and the link cleared, so the second call finds nothing
  // to follow.
  c.size = 12;
  d.replacement = &c;
  EXPECT_EQ(_tov_elf_find_kept_section(&d, nullptr), nullptr);
  EXPECT_EQ(d.replacement, nullptr);
  EXPECT_EQ(_tov_elf_find_kept_section(&d, nullptr), nullptr);
  // The size before merging counts.
  d.original_size = 12;
  // Set again because the refusal above cleared it. The size of d is still 8; only its
  // original_size, 12, equals the size of c.
  d.replacement = &c;
  EXPECT_EQ(_tov_elf_find_kept_section(&d, nullptr), &c);
  // A group with no member defining the same symbols keeps nothing.
  asection group{}, member{};
  elf_section_info gi{}, mi{};
  group.flags = TOV_SF_GROUP;
  group.backend_data = &gi;
  member.backend_data = &mi;
  gi.next_in_group = &member;
  // The member list is a ring, so a single member points to itself.
  mi.next_in_group = &member;
  asection lone{};
  lone.replacement = &group;
  EXPECT_EQ(_tov_elf_find_kept_section(&lone, nullptr), nullptr);
  EXPECT_EQ(lone.replacement, nullptr);
}

// ---------------------------------------------------------------------------------------
// Stabs

constexpr uint64_t kDeleted = ~uint64_t{0};

// Entering an object registers its stabs with the link table's stabs state.
struct StabLink {
  ElfLinkClient client{test_double_little_target(), 0};
  std::vector<asection *> stab, stabstr;

  bool add(const char *name) {
    // The new object is taken as input number stab.size(), which is right only while the earlier
    // adds have succeeded.
    if (!client.add(fixture(name))) return false;
    tov *f = client.input(stab.size());
    stab.push_back(tov_lookup_section(f, ".stab"));
    stabstr.push_back(tov_lookup_section(f, ".stabstr"));
    return stab.back() && stabstr.back() && stab.back()->special_info_kind == 1;
  }
  stab_link_state &state() { return client.table()->stab_info; }
  void *record_of(size_t i) { return elf_section_info_of(stab[i])->private_info; }
  stab_section_record *record(size_t i) { return static_cast<stab_section_record *>(record_of(i)); }
  std::vector<unsigned char> contents(size_t i) {
    // size shrinks when entries are dropped, but the input still holds them, so the buffer takes
    // original_size.
    std::vector<unsigned char> b(stab[i]->original_size);
    EXPECT_TRUE(tov_get_section_contents(client.input(i), stab[i], b.data(), 0, b.size()));
    return b;
  }
};

uint32_t get32(const std::vector<unsigned char> &b, size_t at) {
  // Little-endian. The top byte is cast first, since shifting it as an int could run into the sign
  // bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(Stabs, RepeatedHeaderBlockBecomesOneExclusion) {
  StabLink l;
  ASSERT_TRUE(l.add("stab-a.o"));
  ASSERT_TRUE(l.add("stab-b.o"));
  ASSERT_NE(l.state().stabstr_section, nullptr);
  // "", "a.c", "h.h", "t:(1,2)", "f:F1", "b.c"
  EXPECT_EQ(l.state().stabstr_section->size, 26u);
  EXPECT_TRUE(l.stabstr[0]->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  EXPECT_TRUE(l.stabstr[1]->flags & TOV_SF_REMOVED_FROM_OUTPUT);

  // The block's characters leave out the file number after '(': "t:(,2)".
  const uint64_t sum = 't' + ':' + '(' + ',' + '2' + ')';
  stab_exclusion *xa = l.record(0)->exclusions, *xb = l.record(1)->exclusions;
  ASSERT_TRUE(xa && xb);
  EXPECT_EQ(xa->type, N_BINCL);
  EXPECT_EQ(xb->type, N_EXCL);
  EXPECT_EQ(xa->value, sum);
  EXPECT_EQ(xb->value, sum);
  EXPECT_EQ(xb->entry_offset, 24u);

  EXPECT_EQ(l.stab[0]->size, 84u);
  EXPECT_EQ(l.stab[1]->size, 48u);  // header, the block's type and its N_EINCL are gone
  // Of the second object's entries, those at 0, 36 and 48 are gone. The others move down by 12 for
  // each dropped entry before them: 24 to 12, 60 to 24. The end, 84, goes to 48, and 90 beyond it
  // moves by the same 36 to 54.
  struct Case {
    size_t input;
    tov_vma offset, mapped;
  } cases[] = {
      {0, 36, 36},       {0, 84, 84}, {1, 0, kDeleted}, {1, 12, 0},  {1, 24, 12}, {1, 36, kDeleted},
      {1, 48, kDeleted}, {1, 60, 24}, {1, 72, 36},      {1, 84, 48}, {1, 90, 54},
  };
  for (const Case &c : cases)
    EXPECT_EQ(_tov_map_stab_offset(l.stab[c.input], l.record_of(c.input), c.offset), c.mapped)
        << c.input << "+" << c.offset;
}

TEST(Stabs, FirstHeaderKeptWithMergedSizeAndCount) {
  StabLink l;
  ASSERT_TRUE(l.add("stab-a.o"));
  ASSERT_TRUE(l.add("stab-b.o"));
  char path[] = SECTION_SCRATCH "/stab-out.o";
  tov *out = tov_open_for_writing(path, "elf32-littlearm");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(tov_set_format(out, TOV_FORMAT_OBJECT));
  asection *dest = tov_add_section_with_flags(out, ".stab", TOV_SF_FILE_DATA);
  ASSERT_NE(dest, nullptr);
  // The first object keeps 84 bytes and the second 48, placed behind them at 84.
  ASSERT_TRUE(tov_set_section_size(dest, 132));
  l.stab[0]->destination_section = dest;
  l.stab[1]->destination_section = dest;
  l.stab[1]->offset_in_destination = 84;

  // The emit call rewrites these buffers in place and moves the kept entries to the front, so the
  // checks read them and the output file can be closed unwritten.
  std::vector<unsigned char> a = l.contents(0), b = l.contents(1);
  ASSERT_TRUE(_tov_emit_stab_section(out, &l.state(), l.stab[0],
                                     &elf_section_info_of(l.stab[0])->private_info, a.data()));
  ASSERT_TRUE(_tov_emit_stab_section(out, &l.state(), l.stab[1],
                                     &elf_section_info_of(l.stab[1])->private_info, b.data()));
  EXPECT_TRUE(tov_close_without_writing(out));

  // a: the header's value is the merged size, its description the entry count - 1.
  EXPECT_EQ(get32(a, 0), 1u);
  EXPECT_EQ(a[4], 0u);
  // 132 / 12 = 11 entries, less the header itself, is 10. An entry has its string index at 0, type
  // at 4, description at 6 and value at 8.
  EXPECT_EQ(a[6] | a[7] << 8, 10);
  EXPECT_EQ(get32(a, 8), 26u);
  EXPECT_EQ(a[24 + 4], N_BINCL);
  EXPECT_EQ(get32(a, 24 + 8), 349u);
  EXPECT_EQ(get32(a, 36), 9u);   // "t:(1,2)"
  EXPECT_EQ(get32(a, 60), 17u);  // "f:F1"
  // b: N_SO "b.c", the N_EXCL, the function and its end.
  const uint32_t b_types[] = {0x64, N_EXCL, N_FUN, N_FUN};
  const uint32_t b_strings[] = {22, 5, 17, 0};
  // The four entries left lie at 0, 12, 24 and 36. Their string indexes lead to "b.c", "h.h",
  // "f:F1" and the empty string of the merged table.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b[i * 12 + 4], b_types[i]) << i;
    EXPECT_EQ(get32(b, i * 12), b_strings[i]) << i;
  }
  EXPECT_EQ(get32(b, 12 + 8), 349u);
  EXPECT_EQ(get32(b, 36 + 8), 4u);
}

// A ".stab" that claims more entries than its file holds is refused when its contents are
// read, before a record with one slot per claimed entry is made.
TEST(Stabs, SectionLargerThanItsFileGetsNoRecord) {
  FILE *in = fopen(fixture("stab-a.o").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::vector<unsigned char> b(1 << 16);
  b.resize(fread(b.data(), 1, b.size(), in));
  fclose(in);
  auto get16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
  // In the ELF32 header the section table's offset is at 0x20, the section count at 0x30 and the
  // name table's index at 0x32. A section header has 40 bytes, with the name at 0, the file offset
  // at 16 and the size at 20.
  const uint32_t shoff = get32(b, 0x20), shstr = shoff + 40 * get16(0x32);
  size_t size_at = 0;
  for (uint32_t i = 0; i < get16(0x30); ++i) {
    const uint32_t h = shoff + 40 * i;
    if (strcmp(reinterpret_cast<const char *>(&b[get32(b, shstr + 16) + get32(b, h)]), ".stab") ==
        0)
      size_at = h + 20;
  }
  ASSERT_NE(size_at, 0u);
  // 0xC0000000 bytes are exactly 268435456 entries, so the size is refused for exceeding the file
  // and not for a broken entry.
  const uint32_t claimed = 12u * 0x10000000u;
  for (int i = 0; i < 4; ++i) b[size_at + i] = static_cast<unsigned char>(claimed >> (8 * i));
  const std::string path =
      std::string(SECTION_SCRATCH) + "/stab-huge.o." + std::to_string(getpid());
  FILE *out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  fwrite(b.data(), 1, b.size(), out);
  fclose(out);
  ElfLinkClient client(test_double_little_target(), 0);
  EXPECT_FALSE(client.add(path));
  // The object is still listed as an input although entering it failed, so its section can be
  // examined.
  asection *stab = tov_lookup_section(client.input(0), ".stab");
  ASSERT_NE(stab, nullptr);
  EXPECT_EQ(elf_section_info_of(stab)->private_info, nullptr);
  EXPECT_LT(client.input(0)->pool_bytes, uint64_t{1} << 20);
  remove(path.c_str());
}

TEST(Stabs, InvalidStringIndex) {
  struct Case {
    const char *file;
    const char *message;
  } cases[] = {
      // The index is the end of ".stabstr": just outside it.
      {"stab-badindex.o", "stab-badindex.o(.stab+0x3c): stabs entry has invalid string index"},
      // Inside a header-file block, found while gathering the block's characters.
      {"stab-badincl.o", "stab-badincl.o(.stab+0x24): stabs entry has invalid string index"},
  };
  // The library names files by the path they were opened with.
  for (const Case &c : cases) {
    // A new link per case, so that messages and stabs state start empty. The places in the
    // messages are entry starts: 0x3c = 60 is the sixth entry, 0x24 = 36 the fourth.
    StabLink l;
    tov_set_error(TOV_ERR_NONE);
    EXPECT_FALSE(l.add(c.file)) << c.file;
    EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
    EXPECT_TRUE(l.client.has_message(fixture(c.message))) << c.message;
  }
}

// The callback is a plain function and cannot capture, so the test hands its set over here. The
// pointer must be set before the library calls deleted_at, and the set must outlive those calls.
std::set<uint64_t> *deleted_places;
bool deleted_at(uint64_t offset, elf_reloc_cursor *) { return deleted_places->count(offset) != 0; }

TEST(Stabs, DiscardedFunctionLosesItsEntries) {
  StabLink l;
  ASSERT_TRUE(l.add("stab-a.o"));
  std::set<uint64_t> places;
  deleted_places = &places;
  EXPECT_FALSE(
      _tov_discard_stab_entries(l.client.input(0), l.stab[0], l.record_of(0), deleted_at, nullptr));
  EXPECT_EQ(l.stab[0]->size, 84u);
  places.insert(60 + 8);  // the value field of the function's N_FUN
  EXPECT_TRUE(
      _tov_discard_stab_entries(l.client.input(0), l.stab[0], l.record_of(0), deleted_at, nullptr));
  // The function's opening entry at 60 and its closing one at 72 go together, though only the
  // first was hit: 84 - 24 = 60. Offsets before the function stay, and the end moves from 84 to
  // 60.
  EXPECT_EQ(l.stab[0]->size, 60u);
  EXPECT_EQ(_tov_map_stab_offset(l.stab[0], l.record_of(0), 60), kDeleted);
  EXPECT_EQ(_tov_map_stab_offset(l.stab[0], l.record_of(0), 72), kDeleted);
  EXPECT_EQ(_tov_map_stab_offset(l.stab[0], l.record_of(0), 48), 48u);
  EXPECT_EQ(_tov_map_stab_offset(l.stab[0], l.record_of(0), 84), 60u);
}

}  // namespace
