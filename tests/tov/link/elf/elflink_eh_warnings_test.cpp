// The FDE-encoding warnings of position-independent outputs: ten of them, then one line
// saying that further ones are dropped, then silence. The count is process-wide and never
// reset, so this is the only case of its process.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/elf/elflink-eh-frame.h"

namespace {

bool nothing_deleted(uint64_t, elf_reloc_cursor *) { return false; }

TEST(EhFrameWarnings, TenThenOneLineThenSilence) {
  const std::string path = std::string(EH_FRAME_FIXTURES) + "/hand-emptyaug.o";
  std::vector<std::string> seen;
  for (int i = 0; i < 13; ++i) {
    // Parsed for an executable (the absolute encoding stays), pruned for a
    // position-independent output that asks for the search table.
    ElfLinkClient client(test_double_little_target(), 0);
    ASSERT_TRUE(client.add(path));
    tov *file = client.input(0);
    asection *eh = tov_lookup_section(file, ".eh_frame");
    ASSERT_NE(eh, nullptr);
    asection header{};
    client.table()->eh_hdr.header_section = &header;
    client.table()->eh_hdr.build_table = true;
    client.info().eh_header_kind = 1;
    eh_reloc_cursor_state state{};
    ASSERT_TRUE(eh_reloc_cursor_open(file, &client.info(), eh, &state));
    _tov_elf_read_eh_frame_section(file, &client.info(), eh, &state.cursor);
    ASSERT_NE(eh_section_info_of(eh), nullptr);
    client.info().output_kind = 1;
    state.cursor.current = state.relocs;
    _tov_elf_prune_eh_frame_section(file, &client.info(), eh, nothing_deleted, &state.cursor);
    eh_reloc_cursor_close(&state);
    EXPECT_FALSE(client.table()->eh_hdr.build_table);
    _tov_elf_finish_eh_frame_merging(&client.info());
    client.table()->eh_hdr.header_section = nullptr;
    for (const std::string &m : client.messages()) seen.push_back(m);
  }
  const std::string warning =
      "FDE encoding in " + path + "(.eh_frame) prevents .eh_frame_hdr table being created";
  std::vector<std::string> want(10, warning);
  want.push_back("further warnings about FDE encoding preventing .eh_frame_hdr generation dropped");
  EXPECT_EQ(seen, want);
  EXPECT_EQ(_tov_elf_eh_fde_encoding_warnings(), 11u);
}

}  // namespace
