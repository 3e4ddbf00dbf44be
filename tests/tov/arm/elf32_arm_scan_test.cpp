// The ARM relocation scan and the sizing of a static link, driven through the library: a
// link table from the ARM vector, inputs entered with link_enter_symbols, the scan
// through the vectors' link_scan_relocs, the sizing through the back end's hooks.

#include <gtest/gtest.h>

#include <string>

#include "tests/tov/link/elf/link-client.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/section.h"

namespace {

std::string fixture(const char *name) { return std::string(SCAN_FIXTURES) + "/" + name; }

struct ScanLink {
  ElfLinkClient client{&elf32_littlearm_target, 0, "a.out"};
  bool add(const char *name) { return client.add(fixture(name)); }
  bool scan() {
    tov_link_info &info = client.info();
    for (tov *in = info.input_files; in; in = in->link.next)
      if (!in->target->link_scan_relocs(in, &info)) return false;
    return true;
  }
  elf32_arm_link_table *table() { return elf32_arm_table_of(&client.info()); }
  elf32_arm_link_entry *entry(const char *name) {
    elf_link_hash_entry *h = client.entry(name, true);
    return h ? elf32_arm_entry(h) : nullptr;
  }
  asection *dynamic_section(const char *name) {
    return table() && table()->elf.dynamic_file
               ? tov_lookup_section(table()->elf.dynamic_file, name)
               : nullptr;
  }
  bool size() { return elf32_arm_size_dynamic_contents(client.output(), &client.info()); }
};

// GOT accesses and TLS accesses: per symbol, the reference count and the GOT kinds the
// scan records, then the GOT offsets and size that sizing gives.
struct GotCase {
  const char *inputs[2];
  const char *symbol;
  int64_t got_refs;
  unsigned char kinds;
  uint64_t got_size;
};

const GotCase kGotCases[] = {
    {{"got.o", "tlsdef.o"}, "ext", 2, GOT_NORMAL, 8},
    {{"got.o", "tlsdef.o"}, "def", 2, GOT_NORMAL, 8},
    {{"tls-global-dynamic.o", "tlsdef.o"}, "tv", 1, GOT_TLS_GD, 8},
    {{"tls-initial-exec.o", "tlsdef.o"}, "tv", 1, GOT_TLS_IE, 4},
    {{"tls-local-exec.o", "tlsdef.o"}, "tv", 0, GOT_UNKNOWN, 0},
    // A descriptor access in an executable takes an initial-exec slot; the local
    // descriptor access needs none, the two GOT32 reads of a local one normal slot.
    {{"desc.o", "tlsdef.o"}, "tv", 1, GOT_TLS_IE, 8},
};

TEST(ArmScan, CountsGotSlotsAndKindsPerSymbol) {
  for (const GotCase &c : kGotCases) {
    SCOPED_TRACE(std::string(c.inputs[0]) + " " + c.symbol);
    ScanLink link;
    ASSERT_TRUE(link.add(c.inputs[0]));
    ASSERT_TRUE(link.add(c.inputs[1]));
    ASSERT_TRUE(link.scan());
    elf32_arm_link_entry *e = link.entry(c.symbol);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->elf.got_ref, c.got_refs);
    EXPECT_EQ(e->tls_kinds, c.kinds);
    EXPECT_NE(link.dynamic_section(".iplt"), nullptr);
    EXPECT_NE(link.dynamic_section(".igot.plt"), nullptr);
    ASSERT_TRUE(link.size());
    asection *got = link.table()->elf.got_section;
    if (c.got_size) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->size, c.got_size);
      EXPECT_GE(e->elf.got_ref, 0);
      EXPECT_LT(static_cast<uint64_t>(e->elf.got_ref), c.got_size);
    } else {
      EXPECT_TRUE(!got || got->size == 0);
    }
  }
}

// Local symbols: their counts and kinds live in the input's local arrays.
TEST(ArmScan, LocalSymbolsCountInTheLocalArrays) {
  ScanLink link;
  ASSERT_TRUE(link.add("desc.o"));
  ASSERT_TRUE(link.add("tlsdef.o"));
  ASSERT_TRUE(link.scan());
  tov *desc = link.client.input(0);
  elf32_arm_file_data *arm = elf32_arm_data_of(desc);
  ASSERT_NE(arm->elf.local_got_refcounts, nullptr);
  int64_t counted = 0, normal = 0;
  for (uint64_t i = 0; i < arm->local_count; ++i) {
    counted += arm->elf.local_got_refcounts[i];
    if (arm->local_tls_kinds[i] == GOT_NORMAL) ++normal;
    EXPECT_TRUE(arm->local_tls_kinds[i] == GOT_UNKNOWN || arm->local_tls_kinds[i] == GOT_NORMAL);
  }
  EXPECT_EQ(counted, 2);  // lvar twice; ltv's descriptor becomes local-exec
  EXPECT_EQ(normal, 1);
  ASSERT_TRUE(link.size());
  // tv's initial-exec slot and lvar's normal slot.
  EXPECT_EQ(link.table()->elf.got_section->size, 8u);
}

TEST(ArmScan, LocalGeneralDynamicAccessTakesTwoSlots) {
  ScanLink link;
  ASSERT_TRUE(link.add("tls-local.o"));
  ASSERT_TRUE(link.scan());
  elf32_arm_file_data *arm = elf32_arm_data_of(link.client.input(0));
  ASSERT_NE(arm->elf.local_got_refcounts, nullptr);
  uint64_t gd = 0;
  for (uint64_t i = 0; i < arm->local_count; ++i)
    if (arm->local_tls_kinds[i] == GOT_TLS_GD) gd = i;
  ASSERT_NE(gd, 0u);
  EXPECT_EQ(arm->elf.local_got_refcounts[gd], 1);
  ASSERT_TRUE(link.size());
  EXPECT_EQ(arm->elf.local_got_refcounts[gd], 0);
  EXPECT_EQ(link.table()->elf.got_section->size, 8u);
}

TEST(ArmScan, LocalDynamicAccessCountsTheModuleSlot) {
  ScanLink link;
  ASSERT_TRUE(link.add("ldm.o"));
  ASSERT_TRUE(link.scan());
  EXPECT_EQ(link.table()->tls_ldm_got, 2);
  ASSERT_TRUE(link.size());
  EXPECT_EQ(link.table()->tls_ldm_got, 0);
  EXPECT_EQ(link.table()->elf.got_section->size, 8u);
}

// The ELF link support refuses such relocations before the scan sees them; the scan
// checks the index again for callers that hand it relocations of their own.
TEST(ArmScan, SymbolIndexPastTheTableFails) {
  ScanLink link;
  ASSERT_TRUE(link.add("got.o"));
  tov *input = link.client.input(0);
  elf_file_data *data = elf_file_data_of(input);
  uint64_t count = data->symbol_table_header.sh_size / data->symbol_table_header.sh_entsize;
  asection *text = tov_lookup_section(input, ".text");
  ASSERT_NE(text, nullptr);
  Elf_Internal_Rela rel{};
  rel.r_info = (count << 8) | R_ARM_GOT_PREL;
  uint32_t saved = text->reloc_count;
  text->reloc_count = 1;
  EXPECT_FALSE(elf32_arm_check_relocs(input, &link.client.info(), text, &rel));
  text->reloc_count = saved;
  EXPECT_TRUE(
      link.client.has_message(fixture("got.o") + ": bad symbol index: " + std::to_string(count)));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
}

TEST(ArmScan, TwoSymbolsTakeDistinctGotSlots) {
  ScanLink link;
  ASSERT_TRUE(link.add("got.o"));
  ASSERT_TRUE(link.add("tlsdef.o"));
  ASSERT_TRUE(link.scan());
  ASSERT_TRUE(link.size());
  EXPECT_NE(link.entry("ext")->elf.got_ref, link.entry("def")->elf.got_ref);
}

TEST(ArmScan, IndirectFunctionGetsIpltEntries) {
  ScanLink link;
  ASSERT_TRUE(link.add("ifunc.o"));
  ASSERT_TRUE(link.scan());
  elf32_arm_link_entry *fn = link.entry("fn");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn->elf.plt_ref, 3);  // three calls
  EXPECT_TRUE(fn->elf.needs_plt_entry());
  EXPECT_EQ(fn->plt_refs.noncall_refs, 0u);
  ASSERT_TRUE(link.size());
  EXPECT_TRUE(fn->in_iplt);
  EXPECT_EQ(fn->elf.plt_ref, 0);
  EXPECT_EQ(link.dynamic_section(".iplt")->size, link.table()->plt_entry_size);
  EXPECT_EQ(link.dynamic_section(".igot.plt")->size, 4u);
  EXPECT_EQ(link.dynamic_section(".rel.iplt")->size, 8u);
}

// An ".iplt" entry, its ".igot.plt" slot and R_ARM_IRELATIVE, for a displacement of
// 0x1000 from the entry to the slot.
TEST(ArmScan, IpltEntryAndSlotAreWritten) {
  ScanLink link;
  ASSERT_TRUE(link.add("ifunc.o"));
  ASSERT_TRUE(link.scan());
  ASSERT_TRUE(link.size());
  elf32_arm_link_entry *fn = link.entry("fn");
  asection *iplt = link.dynamic_section(".iplt");
  asection *igot = link.dynamic_section(".igot.plt");
  asection *rel = link.dynamic_section(".rel.iplt");
  ASSERT_TRUE(iplt && igot && rel && iplt->contents && igot->contents && rel->contents);
  iplt->virtual_address = 0x10000;
  igot->virtual_address = 0x11008;
  tov_vma offset = static_cast<tov_vma>(fn->elf.plt_ref);
  ASSERT_TRUE(elf32_arm_fill_plt_entry(link.client.output(), &link.client.info(), &offset,
                                       &fn->plt_refs, -1, 0x8001));
  auto word = [](const tov_byte *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  EXPECT_EQ(word(iplt->contents), 0xe28fc600u);
  EXPECT_EQ(word(iplt->contents + 4), 0xe28cca01u);
  EXPECT_EQ(word(iplt->contents + 8), 0xe5bcf000u);
  EXPECT_EQ(word(igot->contents), 0x8001u);
  EXPECT_EQ(rel->reloc_count, 1u);
  EXPECT_EQ(word(rel->contents), 0x11008u);
  EXPECT_EQ(word(rel->contents + 4), 160u);  // R_ARM_IRELATIVE, no symbol
}

// A Thumb branch to an indirect function (no BLX for a B.W) enters its ARM ".iplt" entry
// through a Thumb stub placed before it.
TEST(ArmScan, ThumbBranchToIpltGetsAStub) {
  ScanLink link;
  ASSERT_TRUE(link.add("ifunc-thumb.o"));
  ASSERT_TRUE(link.scan());
  elf32_arm_link_entry *fn = link.entry("fn");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn->plt_refs.thumb_refs, 1);
  ASSERT_TRUE(link.size());
  EXPECT_EQ(fn->elf.plt_ref, 4);
  asection *iplt = link.dynamic_section(".iplt");
  EXPECT_EQ(iplt->size, 4 + link.table()->plt_entry_size);
  tov_vma offset = static_cast<tov_vma>(fn->elf.plt_ref);
  ASSERT_TRUE(elf32_arm_fill_plt_entry(link.client.output(), &link.client.info(), &offset,
                                       &fn->plt_refs, -1, 0x8001));
  EXPECT_EQ(iplt->contents[0] | iplt->contents[1] << 8, 0x4778);
  EXPECT_EQ(iplt->contents[2] | iplt->contents[3] << 8, 0xe7fd);
}

// The whole sizing step of the ELF link support on a static link: the ARM hooks give
// the GOT and ".iplt" sizes.
TEST(ArmScan, StaticLinkSizesThroughTheLinkSupport) {
  ScanLink link;
  ASSERT_TRUE(link.add("got.o"));
  ASSERT_TRUE(link.add("tlsdef.o"));
  ASSERT_TRUE(link.add("ifunc.o"));
  ASSERT_TRUE(link.scan());
  asection *interpreter = nullptr;
  ASSERT_TRUE(tov_elf_prepare_dynamic_sections(link.client.output(), nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, &link.client.info(),
                                               &interpreter));
  for (const std::string &m : link.client.messages()) ADD_FAILURE() << m;
  EXPECT_EQ(link.table()->elf.got_section->size, 8u);
  EXPECT_EQ(link.dynamic_section(".iplt")->size, link.table()->plt_entry_size);
  EXPECT_EQ(link.dynamic_section(".igot.plt")->size, 4u);
  EXPECT_TRUE(link.entry("fn")->in_iplt);
}

TEST(ArmScan, NormalAndThreadLocalAccessOfOneSymbolFail) {
  ScanLink link;
  ASSERT_TRUE(link.add("mixed.o"));
  ASSERT_TRUE(link.add("tlsdef.o"));
  EXPECT_FALSE(link.scan());
  EXPECT_TRUE(link.client.has_message(
      fixture("mixed.o") + ": `tv' accessed both as a normal and as a thread-local symbol"));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
}

TEST(ArmScan, GotKindsCombine) {
  struct Row {
    unsigned char old_kinds, new_kinds, result;
  } rows[] = {
      {GOT_TLS_IE, GOT_TLS_GDESC, GOT_TLS_IE},
      {GOT_TLS_GD, GOT_TLS_GDESC, GOT_TLS_GD | GOT_TLS_GDESC},
      {GOT_TLS_GDESC, GOT_TLS_IE, GOT_TLS_IE},
      {GOT_UNKNOWN, GOT_NORMAL, GOT_NORMAL},
  };
  for (const Row &r : rows)
    EXPECT_EQ(elf32_arm_combine_got_kinds(r.old_kinds, r.new_kinds), r.result);
}

TEST(ArmScan, TlsModuleBaseIsDefinedForThreadLocalOutput) {
  ScanLink link;
  ASSERT_TRUE(link.add("tlsdef.o"));
  ASSERT_TRUE(link.scan());
  asection *tdata = tov_lookup_section(link.client.input(0), ".tdata");
  ASSERT_NE(tdata, nullptr);
  link.table()->elf.tls_section = tdata;
  ASSERT_TRUE(elf32_arm_define_tls_and_stack_symbols(link.client.output(), &link.client.info()));
  elf_link_hash_entry *base = link.client.entry("_TLS_MODULE_BASE_");
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->root.type, TOV_LINK_SYM_DEFINED);
  EXPECT_EQ(base->root.def_section, tdata);
  EXPECT_EQ(base->elf_type(), 6u);
  EXPECT_EQ(base->visibility(), 2u);
}

TEST(ArmScan, NoTlsModuleBaseWithoutThreadLocalData) {
  ScanLink link;
  ASSERT_TRUE(link.add("got.o"));
  ASSERT_TRUE(link.scan());
  ASSERT_TRUE(elf32_arm_define_tls_and_stack_symbols(link.client.output(), &link.client.info()));
  EXPECT_EQ(link.client.entry("_TLS_MODULE_BASE_"), nullptr);
}

}  // namespace
