// Link-time ".sframe": the discard step that decodes and prunes the inputs, the merge of
// the inputs into the link's encoder, and the written output read back and decoded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/link/elf/sframe-link.h"

namespace {

using sframe_link::kSframeAddress;
using sframe_link::SframeLink;

struct Row {
  uint32_t at;
  int32_t cfa;
  bool has_fp;
  int32_t fp;
};
struct Function {
  const char *name;
  tov_vma address;
  uint32_t size;
  uint32_t fre_off;
  std::vector<Row> rows;
};

// Checks a decoded image FDE by FDE: start, size, FRE offset and the rows.
void expect_functions(const sframe_decoder *d, const std::vector<Function> &want) {
  ASSERT_EQ(sframe_decoder_fde_count(d), want.size());
  for (uint32_t i = 0; i < want.size(); ++i) {
    const Function &f = want[i];
    const sframe_fde &fde = d->sfd_fdes[i];
    EXPECT_EQ(fde.sfde_func_start, static_cast<int32_t>(f.address - kSframeAddress)) << f.name;
    EXPECT_EQ(fde.sfde_func_size, f.size) << f.name;
    EXPECT_EQ(fde.sfde_func_fre_off, f.fre_off) << f.name;
    ASSERT_EQ(fde.sfde_func_fre_count, f.rows.size()) << f.name;
    for (uint32_t j = 0; j < f.rows.size(); ++j) {
      sframe_fre fre;
      ASSERT_EQ(sframe_decoder_get_fre(d, i, j, &fre), 0) << f.name << " row " << j;
      int error = 0;
      EXPECT_EQ(fre.fre_start_addr, f.rows[j].at) << f.name << " row " << j;
      EXPECT_EQ(sframe_fre_cfa_offset_value(d, &fre, &error), f.rows[j].cfa) << f.name << j;
      int32_t fp = sframe_fre_fp_offset_value(d, &fre, &error);
      if (f.rows[j].has_fp)
        EXPECT_EQ(fp, f.rows[j].fp) << f.name << " row " << j;
      else
        EXPECT_EQ(error, SFRAME_ERROR_NO_OFFSET) << f.name << " row " << j;
      EXPECT_EQ(sframe_fre_ra_offset_value(d, &fre, &error), -8) << f.name << " row " << j;
    }
  }
}

TEST(SframeLink, TwoInputsAndADiscardedGroupCopy) {
  // The step alone and within the discard-info pass.
  for (bool big : {false, true})
    for (bool whole_pass : {false, true}) {
      SCOPED_TRACE(big ? "big-endian" : "little-endian");
      SCOPED_TRACE(whole_pass ? "discard-info pass" : ".sframe step");
      SframeLink l({"sframe-a.o", "sframe-b.o"}, big);
      ASSERT_NE(l.out_sframe, nullptr);
      // b1 is placed first, so that the output's order differs from the merge order.
      l.place(1, ".text.b", 0x10000);
      l.place(0, ".text.a", 0x10040);
      l.place(0, ".text.shared", 0x10070);
      l.discard(1, ".text.shared");

      EXPECT_EQ(whole_pass ? l.discard_pass() : l.discard_step(), 0);
      EXPECT_EQ(elf_file_data_of(l.out)->output->sframe_output, l.out_sframe);
      EXPECT_TRUE(_tov_elf_has_sframe_output(&l.client.info()));
      sframe_section_info *a = sframe_section_info_of(l.sframe[0]);
      sframe_section_info *b = sframe_section_info_of(l.sframe[1]);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(a->fde_count, 3u);
      ASSERT_EQ(b->fde_count, 2u);
      for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a->func_records[i].deleted, 0u) << i;
        EXPECT_EQ(a->func_records[i].reloc_offset, 28u + 20 * i) << i;
        EXPECT_EQ(a->func_records[i].reloc_index, i) << i;
      }
      // The copy of the group's function goes; b1 stays.
      EXPECT_EQ(b->func_records[0].deleted, 1u);
      EXPECT_EQ(b->func_records[1].deleted, 0u);

      ASSERT_TRUE(l.add(0));
      ASSERT_TRUE(l.add(1));
      EXPECT_EQ(a->decoder, nullptr);
      EXPECT_EQ(b->decoder, nullptr);
      EXPECT_EQ(sframe_encoder_fde_count(l.client.table()->sframe_encoder), 4u);
      ASSERT_TRUE(_tov_elf_emit_sframe_section(l.out, &l.client.info()));
      EXPECT_EQ(l.client.table()->sframe_encoder, nullptr);
      EXPECT_TRUE(l.client.messages().empty());

      std::vector<unsigned char> image = l.written_sframe();
      // 4 FDEs and 8 FREs of 3 or 4 bytes: 27 bytes of rows.
      ASSERT_EQ(image.size(), 28u + 4 * 20 + 27);
      // No SFrame ABI code of these inputs asks for big-endian data.
      EXPECT_EQ(image[0], 0xe2);
      int error = 0;
      sframe_decoder *d = sframe_decode(image.data(), image.size(), &error);
      ASSERT_NE(d, nullptr) << error;
      EXPECT_EQ(d->sfd_header.sfh_flags, SFRAME_F_FDE_SORTED);
      EXPECT_EQ(sframe_decoder_abi(d), 0x7e);
      EXPECT_EQ(sframe_decoder_version(d), SFRAME_VERSION_2);
      EXPECT_EQ(d->sfd_header.sfh_num_fres, 8u);
      // Sorted by start; the rows stay in merge order (a1, a2, shared, then b1), and the
      // group's rows are those of the kept copy.
      expect_functions(
          d,
          {{"b1", 0x10000, 0x30, 16, {{0, 8, false, 0}, {4, 16, true, -4}, {0x20, 32, true, -12}}},
           {"a1", 0x10040, 0x20, 0, {{0, 8, false, 0}, {4, 16, true, -4}}},
           {"a2", 0x10060, 0x10, 7, {{0, 8, false, 0}}},
           {"shared", 0x10070, 0x18, 10, {{0, 8, false, 0}, {8, 24, false, 0}}}});
      // An address within b1's last row, relative to the output ".sframe".
      sframe_fre fre;
      ASSERT_EQ(sframe_find_fre_for_pc(d, static_cast<int32_t>(0x10024 - kSframeAddress), &fre), 0);
      EXPECT_EQ(fre.fre_start_addr, 0x20u);
      // Past the end of the group's function nothing is found.
      EXPECT_EQ(sframe_find_fre_for_pc(d, static_cast<int32_t>(0x10088 - kSframeAddress), &fre),
                -1);
      sframe_decoder_release(&d);
    }
}

TEST(SframeLink, RelocatableLinkKeepsTheInputStarts) {
  SframeLink l({"sframe-a.o", "sframe-b.o"}, false, 2);
  l.place(1, ".text.b", 0x10000);
  l.place(0, ".text.a", 0x10040);
  EXPECT_EQ(l.discard_step(), 0);
  // The relocated contents hold resolved starts; the input values (the addends in place,
  // all 0) are what a relocatable output keeps.
  ASSERT_TRUE(l.add(0));
  ASSERT_TRUE(l.add(1));
  ASSERT_TRUE(_tov_elf_emit_sframe_section(l.out, &l.client.info()));
  std::vector<unsigned char> image = l.written_sframe();
  sframe_decoder *d = sframe_decode(image.data(), image.size(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(sframe_decoder_fde_count(d), 5u);
  // Equal starts keep the order they were merged in.
  const uint32_t sizes[] = {0x20, 0x10, 0x18, 0x18, 0x30};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d->sfd_fdes[i].sfde_func_start, 0) << i;
    EXPECT_EQ(d->sfd_fdes[i].sfde_func_size, sizes[i]) << i;
  }
  sframe_decoder_release(&d);
}

TEST(SframeLink, InputsThatDifferFromTheFirstStopTheirMerge) {
  const std::string abi = "input SFrame sections with different abi prevent .sframe generation";
  const std::string version =
      "input SFrame sections with different format versions prevent .sframe generation";
  struct Case {
    const char *first, *second;
    bool first_merged, second_merged;
    std::vector<std::string> messages;
    uint32_t fdes;  // in the written output
  } cases[] = {
      {"sframe-a.o", "sframe-abi.o", true, false, {abi}, 3},
      {"sframe-a.o", "sframe-v1.o", true, false, {version}, 3},
      // The encoder takes the first input's ABI code before the version is looked at.
      {"sframe-v1.o", "sframe-a.o", false, true, {version}, 3},
      {"sframe-v1.o", "sframe-abi.o", false, false, {version, abi}, 0},
      // ABI code 0 makes no encoder; the next input makes it.
      {"sframe-abi0.o", "sframe-a.o", false, true, {}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    SframeLink l({c.first, c.second});
    l.place(0, ".text.a", 0x10000);
    l.place(1, ".text.a", 0x10000);
    EXPECT_EQ(l.discard_step(), 0);
    EXPECT_EQ(l.add(0), c.first_merged);
    if (std::string(c.first) == "sframe-abi0.o")
      EXPECT_EQ(l.client.table()->sframe_encoder, nullptr);
    EXPECT_EQ(l.add(1), c.second_merged);
    EXPECT_EQ(l.client.messages(), c.messages);
    ASSERT_TRUE(_tov_elf_emit_sframe_section(l.out, &l.client.info()));
    std::vector<unsigned char> image = l.written_sframe();
    if (c.fdes == 0) {
      EXPECT_TRUE(image.empty());
      continue;
    }
    sframe_decoder *d = sframe_decode(image.data(), image.size(), nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(sframe_decoder_fde_count(d), c.fdes);
    sframe_decoder_release(&d);
  }
}

TEST(SframeLink, LinkWithoutSframePassesTheStep) {
  // No ".sframe" in the output: the step does nothing and the emit has nothing to write.
  for (bool with_input_sframe : {false, true}) {
    SframeLink l(with_input_sframe ? std::vector<std::string>{"plain.o", "sframe-a.o"}
                                   : std::vector<std::string>{"plain.o"},
                 false, 0, false);
    EXPECT_EQ(l.discard_step(), 0);
    EXPECT_EQ(l.discard_pass(), 0);
    EXPECT_FALSE(_tov_elf_has_sframe_output(&l.client.info()));
    EXPECT_EQ(elf_file_data_of(l.out)->output->sframe_output, nullptr);
    EXPECT_FALSE(_tov_elf_remember_sframe_output(l.out, &l.client.info()));
    if (with_input_sframe) EXPECT_EQ(l.sframe[1]->special_info_kind, 0u);
    EXPECT_TRUE(_tov_elf_emit_sframe_section(l.out, &l.client.info()));
    EXPECT_TRUE(l.client.messages().empty());
  }
}

TEST(SframeLink, OutputWorthMaking) {
  struct Case {
    std::vector<std::string> files;
    bool worth;
  } cases[] = {
      {{"sframe-hdr.o"}, false},
      {{"plain.o", "sframe-hdr.o"}, false},
      {{"sframe-hdr.o", "sframe-a.o"}, true},
  };
  for (const Case &c : cases) {
    SframeLink l(c.files);
    EXPECT_EQ(_tov_elf_has_sframe_output(&l.client.info()), c.worth) << c.files.back();
  }
}

TEST(SframeLink, NothingMergedWritesAnEmptySection) {
  SframeLink l({"sframe-hdr.o"});
  EXPECT_EQ(l.discard_step(), 0);
  sframe_section_info *r = sframe_section_info_of(l.sframe[0]);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fde_count, 0u);
  EXPECT_TRUE(l.add(0));
  ASSERT_TRUE(_tov_elf_emit_sframe_section(l.out, &l.client.info()));
  EXPECT_EQ(l.out_sframe->size, 0u);
  EXPECT_TRUE(l.written_sframe().empty());
}

TEST(SframeLink, SectionsTheStepDoesNotRead) {
  {
    // Discarded from the link.
    SframeLink l({"sframe-a.o"});
    l.sframe[0]->destination_section = &tov_abs_section;
    EXPECT_EQ(l.discard_step(), 0);
    EXPECT_EQ(l.sframe[0]->special_info_kind, 0u);
    EXPECT_FALSE(l.add(0));
    EXPECT_TRUE(l.client.messages().empty());
  }
  {
    // Read once: a second pass leaves the record as it is.
    SframeLink l({"sframe-a.o"});
    EXPECT_EQ(l.discard_step(), 0);
    sframe_section_info *r = sframe_section_info_of(l.sframe[0]);
    ASSERT_NE(r, nullptr);
    elf_reloc_cursor c;
    ASSERT_TRUE(_tov_elf_gc_read_symbols(&c, &l.client.info(), l.sframe[0], true));
    EXPECT_FALSE(
        _tov_elf_read_sframe_section(l.client.input(0), &l.client.info(), l.sframe[0], &c));
    EXPECT_EQ(sframe_section_info_of(l.sframe[0]), r);
    EXPECT_TRUE(l.client.messages().empty());
  }
  {
    // An FDE whose start has no relocation has no known start: the section loses its
    // SFrame data rather than give that FDE a start read from elsewhere.
    SframeLink l({"sframe-fewrel.o"});
    EXPECT_EQ(l.discard_step(), 0);
    EXPECT_EQ(l.sframe[0]->special_info_kind, 0u);
    const std::vector<std::string> &m = l.client.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[0].find("assertion fail elf-sframe:"), std::string::npos) << m[0];
    EXPECT_EQ(m[1], "error in " + sframe_link::fixture("sframe-fewrel.o", false) +
                        "(.sframe); no .sframe will be created");
  }
  {
    // An image that does not decode loses its SFrame data, with a message.
    SframeLink l({"sframe-bad.o", "sframe-a.o"});
    l.place(1, ".text.a", 0x10000);
    EXPECT_EQ(l.discard_step(), 0);
    EXPECT_EQ(l.sframe[0]->special_info_kind, 0u);
    EXPECT_EQ(l.client.messages(),
              std::vector<std::string>{"error in " + sframe_link::fixture("sframe-bad.o", false) +
                                       "(.sframe); no .sframe will be created"});
    EXPECT_FALSE(l.add(0));
    EXPECT_TRUE(l.add(1));
    ASSERT_TRUE(_tov_elf_emit_sframe_section(l.out, &l.client.info()));
    std::vector<unsigned char> image = l.written_sframe();
    sframe_decoder *d = sframe_decode(image.data(), image.size(), nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(sframe_decoder_fde_count(d), 3u);
    sframe_decoder_release(&d);
  }
}

TEST(SframeLink, LinkerMadeSectionWithoutRelocations) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    // The bare header first: the linker-made section lies 28 bytes into the output.
    SframeLink l({"sframe-hdr.o", "sframe-norel.o"}, big);
    l.sframe[1]->flags |= TOV_SF_MADE_BY_LINKER;
    EXPECT_EQ(l.discard_step(), 0);
    sframe_section_info *r = sframe_section_info_of(l.sframe[1]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fde_count, 2u);
    EXPECT_EQ(r->func_records[0].reloc_offset, 0u);
    ASSERT_TRUE(l.add(0));
    ASSERT_TRUE(l.add(1));
    ASSERT_TRUE(_tov_elf_emit_sframe_section(l.out, &l.client.info()));
    std::vector<unsigned char> image = l.written_sframe();
    sframe_decoder *d = sframe_decode(image.data(), image.size(), nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(sframe_decoder_fde_count(d), 2u);
    // The first start is the value in the first field plus the field's place (28 into
    // the section, which is 28 into the output); the second adds its own field's value.
    EXPECT_EQ(d->sfd_fdes[0].sfde_func_start, -0x100 + 28 + 28);
    EXPECT_EQ(d->sfd_fdes[1].sfde_func_start, -0x100 + 0x10 + 28 + 28);
    sframe_decoder_release(&d);
  }
}

}  // namespace
