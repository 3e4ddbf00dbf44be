// The offsets that sizing a dynamic ARM link leaves for the PLT and GOT writer: where
// each PLT entry and its ".got.plt" slot lie, the TLS descriptors behind the jump slots,
// the trampolines at the end of ".plt", a general-dynamic pair ahead of an initial-exec
// slot, and the output's Thumb-only decision. The link runs through the library: inputs
// entered and scanned, then the ELF support's sizing of the dynamic sections.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/link/elf/link-client.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/section.h"

namespace {

std::string fixture(const char *name) { return std::string(DYNAMIC_FIXTURES) + "/" + name; }

struct DynamicLink {
  explicit DynamicLink(unsigned kind, const tov_target *target = &elf32_littlearm_target)
      : client(target, kind, "out") {}
  bool link(const std::vector<const char *> &inputs) {
    for (const char *in : inputs)
      if (!client.add(fixture(in))) return false;
    tov_link_info &info = client.info();
    for (tov *in = info.input_files; in; in = in->link.next)
      if (!(in->flags & TOV_FILE_DYNAMIC) &&
          !info.output_file->target->merge_file_private(in, &info))
        return false;
    for (tov *in = info.input_files; in; in = in->link.next)
      if (!in->target->link_scan_relocs(in, &info)) return false;
    asection *interp = nullptr;
    return tov_elf_prepare_dynamic_sections(client.output(), nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, &info, &interp);
  }
  elf32_arm_link_table *table() { return elf32_arm_table_of(&client.info()); }
  elf32_arm_link_entry *entry(const char *name) {
    elf_link_hash_entry *h = client.entry(name, true);
    return h ? elf32_arm_entry(h) : nullptr;
  }
  ElfLinkClient client;
};

TEST(ArmDynamicOffsets, PltEntriesAndTheirSlots) {
  DynamicLink d(3);
  ASSERT_TRUE(d.link({"calls.o", "thumbcalls.o"})) << testing::PrintToString(d.client.messages());
  elf32_arm_link_table *t = d.table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->thumb_only, 0);
  EXPECT_EQ(t->plt_reloc_count, 3u);
  EXPECT_EQ(t->got_plt_jump_table_size, 12u);
  // The hidden function is called directly.
  EXPECT_EQ(d.entry("hidden_fn")->elf.plt_ref, -1);
  // Entries in symbol-table order after the 20-byte header; each slot after the 3-word
  // header of ".got.plt". A Thumb stub lies before its entry, whose offset stays even.
  std::vector<int64_t> offsets;
  std::vector<uint64_t> slots;
  for (const char *name : {"f1", "ext_fn", "ext_tail"}) {
    SCOPED_TRACE(name);
    elf32_arm_link_entry *e = d.entry(name);
    ASSERT_NE(e, nullptr);
    ASSERT_GE(e->elf.plt_ref, 20);
    EXPECT_EQ(e->elf.plt_ref % 4, 0);
    offsets.push_back(e->elf.plt_ref);
    slots.push_back(e->plt_refs.got_offset);
    EXPECT_GE(e->plt_refs.got_offset, 12u);
    EXPECT_EQ((e->plt_refs.got_offset - 12) % 4, 0u);
  }
  EXPECT_TRUE(elf32_arm_plt_wants_thumb_entry(&d.client.info(), &d.entry("ext_tail")->plt_refs));
  EXPECT_FALSE(elf32_arm_plt_wants_thumb_entry(&d.client.info(), &d.entry("ext_fn")->plt_refs));
  uint64_t end = 0;
  for (size_t i = 0; i < offsets.size(); ++i)
    end = std::max<uint64_t>(end, static_cast<uint64_t>(offsets[i]) + 12);
  EXPECT_EQ(end, t->elf.plt_section->size);
  EXPECT_EQ(t->elf.plt_section->size, 20u + 3 * 12 + 4);
}

TEST(ArmDynamicOffsets, TlsDescriptorsFollowTheJumpSlots) {
  DynamicLink d(3);
  ASSERT_TRUE(d.link({"calls.o", "desc.o"})) << testing::PrintToString(d.client.messages());
  elf32_arm_link_table *t = d.table();
  ASSERT_NE(t, nullptr);
  elf32_arm_link_entry *desc = d.entry("tv_desc");
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->elf.got_ref, -2);  // its only slot is the descriptor
  // Counted from the end of the jump slots: the writer adds got_plt_jump_table_size.
  EXPECT_EQ(t->got_plt_jump_table_size, 8u);
  EXPECT_EQ(t->tls_desc_count, 2u);               // tv_desc and the local one
  EXPECT_EQ(desc->tls_desc_got_offset, 12u + 8);  // after the local one (locals come first)
  EXPECT_EQ(t->elf.got_plt_section->size, 12u + 2 * 4 + 2 * 8);
  // The call trampoline after the two entries, then the lazy trampoline (32 bytes) with
  // its word in ".got".
  EXPECT_EQ(t->tls_trampoline, 20u + 2 * 12);
  EXPECT_EQ(t->elf.tlsdesc_plt_offset, t->tls_trampoline + 12);
  EXPECT_EQ(t->elf.plt_section->size, t->elf.tlsdesc_plt_offset + 32);
  EXPECT_EQ(t->elf.tlsdesc_got_offset + 4, t->elf.got_section->size);
  // PLT relocations: two jump slots and two descriptors; plt_reloc_count numbers the
  // entries only, the descriptors' relocations follow them when written.
  EXPECT_EQ(t->plt_reloc_count, 2u);
  EXPECT_EQ(t->elf.plt_reloc_section->size, 4u * 8);
}

TEST(ArmDynamicOffsets, GeneralDynamicPairBeforeInitialExec) {
  DynamicLink d(3);
  ASSERT_TRUE(d.link({"gdie.o"})) << testing::PrintToString(d.client.messages());
  elf32_arm_link_entry *e = d.entry("tv");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tls_kinds, GOT_TLS_GD | GOT_TLS_IE);
  EXPECT_EQ(e->elf.got_ref, 0);  // the pair; the initial-exec slot at +8
  EXPECT_EQ(d.table()->elf.got_section->size, 12u);
  EXPECT_EQ(d.table()->elf.got_reloc_section->size, 3u * 8);
}

TEST(ArmDynamicOffsets, ThumbOnlyOutputsAreDecidedFromTheMergedAttributes) {
  DynamicLink d(3);
  ASSERT_TRUE(d.link({"noattrs.o", "mprofile.o"})) << testing::PrintToString(d.client.messages());
  elf32_arm_link_table *t = d.table();
  EXPECT_EQ(t->thumb_only, 1);
  EXPECT_EQ(t->plt_header_size, 16u);
  EXPECT_EQ(t->plt_entry_size, 16u);
  EXPECT_EQ(t->elf.plt_section->size, 16u + 2 * 16);
  // No Thumb stubs in a Thumb-only PLT.
  EXPECT_FALSE(elf32_arm_plt_wants_thumb_entry(&d.client.info(), &d.entry("ext_tail")->plt_refs));
}

TEST(ArmDynamicOffsets, CopiedDataAndImportedFunctionsOfAnExecutable) {
  DynamicLink d(0);
  ASSERT_TRUE(d.link({"main.o", "libdef.so"})) << testing::PrintToString(d.client.messages());
  elf32_arm_link_table *t = d.table();
  elf32_arm_link_entry *data = d.entry("lib_data");
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->elf.needs_copy_reloc());
  EXPECT_EQ(data->elf.root.def_section, t->elf.dynbss_section);
  elf32_arm_link_entry *ro = d.entry("lib_ro");
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->elf.root.def_section, t->elf.data_rel_ro_section);
  // The imported function's address is its PLT entry (ARM code).
  elf32_arm_link_entry *fn = d.entry("lib_func");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn->elf.root.def_section, t->elf.plt_section);
  EXPECT_EQ(fn->elf.root.def_value, 20u);
  EXPECT_EQ(fn->elf.target_specific_bits(), 0u);
}

// VxWorks: RELA relocations of 12 bytes, 24-byte entries, no PLT header in a library and
// a 16-byte one in an executable, whose loader relocations take one word for the header
// and two per entry.
TEST(ArmDynamicOffsets, VxWorksPltGeometry) {
  DynamicLink lib(3, &elf32_littlearm_vxworks_target);
  ASSERT_TRUE(lib.link({"calls.o"})) << testing::PrintToString(lib.client.messages());
  elf32_arm_link_table *t = lib.table();
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->use_rel);
  EXPECT_EQ(t->elf.plt_section->size, 2u * 24);
  EXPECT_EQ(t->elf.plt_reloc_section->size, 2u * 12);
  EXPECT_EQ(t->unloaded_plt_reloc_section, nullptr);

  DynamicLink exe(0, &elf32_littlearm_vxworks_target);
  ASSERT_TRUE(exe.link({"main.o", "libdef.so"})) << testing::PrintToString(exe.client.messages());
  t = exe.table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->elf.plt_section->size, 16u + 24);
  ASSERT_NE(t->unloaded_plt_reloc_section, nullptr);
  EXPECT_EQ(t->unloaded_plt_reloc_section->size, 3u * 12);
}

}  // namespace
