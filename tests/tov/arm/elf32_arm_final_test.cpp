// The ARM final link through the library: freestanding ARM and Thumb objects linked by
// the elf32-littlearm vector into a static program that runs under qemu-arm-static with
// the status its source computes, the unwind-table segment of an object with
// ".ARM.exidx", and the relocations a link must refuse, each failing the link with its
// message. Hooks that are not yet part of the back end are left out of the link records
// used here, so each lands in these links as soon as it is built.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_link_records.h"
#include "tests/tov/link/elf/link-client.h"
#include "tests/tov/link/tov_link_layout.h"
#include "tov/arm/elf32-arm-final.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/tov.h"

namespace {

std::string fixture(const std::string &name) { return std::string(FINAL_FIXTURES) + "/" + name; }

const tov_target *arm_link_target() { return armlinkrecords::arm_link_target(); }

struct LinkResult {
  bool linked = false;
  std::vector<std::string> messages;
};

// A link of the inputs (a static executable, or with kind 2 a relocatable object),
// written to `out` when the final link succeeds.
LinkResult link_static(const std::vector<std::string> &inputs, const std::string &out,
                       unsigned kind = 0, bool gc_sections = false) {
  LinkResult result;
  ElfLinkClient client(arm_link_target(), kind, "arm-final.tov");
  tov_link_info &info = client.info();
  tov *output = info.output_file;
  EXPECT_NE(output, nullptr);
  if (!output) return result;
  EXPECT_TRUE(tov_set_file_flags(
      output, kind == 2 ? TOV_FILE_HAS_RELOCS | TOV_FILE_HAS_SYMBOLS
                        : TOV_FILE_EXECUTABLE | TOV_FILE_PAGED | TOV_FILE_HAS_SYMBOLS));
  output->flags |= TOV_FILE_IN_MEMORY;
  info.has_interpreter = false;
  for (const std::string &f : inputs) EXPECT_TRUE(client.add(fixture(f))) << f;
  // The header flags and build attributes of the inputs become the output's: the
  // output's architecture decides whether calls may switch state with BLX.
  for (tov *in = info.input_files; in; in = in->link.next)
    EXPECT_TRUE(output->target->merge_file_private(in, &info));
  for (tov *in = info.input_files; in; in = in->link.next)
    EXPECT_TRUE(in->target->link_scan_relocs(in, &info));
  output->target->set_architecture(output, tov_get_arch(info.input_files),
                                   tov_get_machine_number(info.input_files));
  tov_link_name_node entry_root{nullptr, "_start"};
  if (gc_sections) {
    ElfLayout::mark_kept_sections(info);
    info.gc_sections = 1;
    info.gc_root_names = &entry_root;
    EXPECT_TRUE(output->target->link_drop_unused_sections(output, &info));
  }
  ElfLayout layout;
  EXPECT_TRUE(layout.place(info));
  EXPECT_TRUE(output->target->link_merge_mergeable(output, &info));
  asection *interpreter = nullptr;
  EXPECT_TRUE(tov_elf_prepare_dynamic_sections(output, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, &info, &interpreter));
  EXPECT_TRUE(layout.lay_out(info));
  tov_link_hash_entry *start = tov_link_hash_lookup(info.link_table, "_start", false, false, true);
  if (start && start->type == TOV_LINK_SYM_DEFINED && start->def_section &&
      start->def_section->destination_section)
    output->start_address = start->def_value + start->def_section->offset_in_destination +
                            start->def_section->destination_section->virtual_address;
  result.linked = output->target->link_write_output(output, &info);
  if (result.linked) EXPECT_TRUE(client.save_output(out));
  result.messages = client.messages();
  return result;
}

std::string scratch(const std::string &name) {
  return testrun::scratch_dir("arm-final") + "/" + name;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The p_type of every program header of a little-endian ELF32 file.
std::vector<uint32_t> segment_types(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
  std::vector<uint32_t> types;
  auto u32 = [&](size_t at) -> uint32_t {
    if (at + 4 > b.size()) return 0;
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
  };
  auto u16 = [&](size_t at) -> uint32_t { return at + 2 > b.size() ? 0 : b[at] | b[at + 1] << 8; };
  const uint32_t phoff = u32(28), phentsize = u16(42), phnum = u16(44);
  for (uint32_t i = 0; i < phnum; ++i) types.push_back(u32(phoff + i * phentsize));
  return types;
}

// The little-endian word at a defined symbol of a linked file, read back with the library.
bool word_at_symbol(const std::string &path, const char *name, uint32_t *word) {
  tov *file = tov_open_for_reading(path.c_str(), "elf32-littlearm");
  if (!file || !tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    if (file) tov_close(file);
    return false;
  }
  bool found = false;
  const long size = file->target->symbol_array_size(file);
  std::vector<asymbol *> symbols(size > 0 ? static_cast<size_t>(size) / sizeof(asymbol *) + 1 : 1);
  const long n = size > 0 ? file->target->read_symbols(file, symbols.data()) : 0;
  for (long i = 0; i < n && !found; ++i) {
    const asymbol *s = symbols[static_cast<size_t>(i)];
    if (strcmp(s->name, name) != 0 || !s->section || s->section == &tov_und_section) continue;
    tov_byte b[4];
    if (!tov_get_section_contents(file, s->section, b, static_cast<file_ptr>(s->value), 4)) break;
    *word = b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
    found = true;
  }
  tov_close(file);
  return found;
}

// The (sh_type, sh_flags) of every section header of a little-endian ELF32 file.
std::vector<std::pair<uint32_t, uint32_t>> section_kinds(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
  auto u32 = [&](size_t at) -> uint32_t {
    if (at + 4 > b.size()) return 0;
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
  };
  auto u16 = [&](size_t at) -> uint32_t { return at + 2 > b.size() ? 0 : b[at] | b[at + 1] << 8; };
  std::vector<std::pair<uint32_t, uint32_t>> kinds;
  const uint32_t shoff = u32(32), shentsize = u16(46), shnum = u16(48);
  for (uint32_t i = 0; i < shnum; ++i)
    kinds.emplace_back(u32(shoff + i * shentsize + 4), u32(shoff + i * shentsize + 8));
  return kinds;
}

TEST(ArmFinalLink, FreestandingArmAndThumbProgramRunsWithItsStatus) {
  const std::string out = scratch("prog");
  LinkResult r = link_static({"start.o", "main.o", "thumb.o"}, out);
  ASSERT_TRUE(r.linked) << testing::PrintToString(r.messages);
  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || !exists(qemu)) GTEST_SKIP() << "qemu-arm-static is not installed";
  const int raw = system((qemu + " " + out).c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 44);  // (4 * 9 + 1) + 5 + ('z' - 'x')
}

TEST(ArmFinalLink, UnwindTableGetsItsSegment) {
  const std::string out = scratch("exidx");
  LinkResult r = link_static({"start.o", "main.o", "thumb.o"}, out);
  ASSERT_TRUE(r.linked) << testing::PrintToString(r.messages);
  const std::vector<uint32_t> types = segment_types(out);
  EXPECT_EQ(std::count(types.begin(), types.end(), 0x70000001u), 1);
  // Its output section is an unwind table ordered by the code it links to.
  bool table = false;
  for (const auto &[type, flags] : section_kinds(out))
    table = table || (type == 0x70000001u && (flags & 0x80u) && (flags & 0x2u));
  EXPECT_TRUE(table);
}

// The collection keeps the unwind table of kept code, and the program still runs.
TEST(ArmFinalLink, GarbageCollectionKeepsTheUnwindTableOfKeptCode) {
  const std::string out = scratch("gc");
  LinkResult r = link_static({"start.o", "main.o", "thumb.o"}, out, 0, true);
  ASSERT_TRUE(r.linked) << testing::PrintToString(r.messages);
  const std::vector<uint32_t> types = segment_types(out);
  EXPECT_EQ(std::count(types.begin(), types.end(), 0x70000001u), 1);
  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || !exists(qemu)) GTEST_SKIP() << "qemu-arm-static is not installed";
  const int raw = system((qemu + " " + out).c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 44);
}

TEST(ArmFinalLink, RelocationsThatCannotBeAppliedFailTheLink) {
  struct Row {
    const char *object;
    const char *message;
  } rows[] = {
      {"far-branch.o", "R_ARM_THM_JUMP8"},
      {"unsupported.o", "unsupported relocation"},
      {"undefined.o", "missing"},
      {"past-end.o", "out of range"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.object);
    const std::string out = scratch(std::string(row.object) + ".out");
    LinkResult r = link_static({row.object}, out);
    EXPECT_FALSE(r.linked);
    bool found = false;
    for (const std::string &m : r.messages)
      found = found || m.find(row.message) != std::string::npos;
    EXPECT_TRUE(found) << testing::PrintToString(r.messages);
  }
}

// In an executable the call of a local variable's TLS descriptor becomes a no-op: the
// variable's offset is known at link time.
TEST(ArmFinalLink, TlsCallOfALocalVariableBecomesANop) {
  const std::string out = scratch("tls-call");
  LinkResult r = link_static({"tls-call.o"}, out);
  ASSERT_TRUE(r.linked) << testing::PrintToString(r.messages);
  uint32_t word = 0;
  ASSERT_TRUE(word_at_symbol(out, "_start", &word));
  EXPECT_EQ(word, 0xe1a00000u);
}

// A relocatable link moves the in-place addend of a call against a section symbol by the
// section's place in its output section: 0x100 bytes are 0x40 words.
TEST(ArmFinalLink, RelocatableLinkMovesSectionSymbolAddends) {
  const std::string out = scratch("section-call.o");
  LinkResult r = link_static({"pad.o", "section-call.o"}, out, 2);
  ASSERT_TRUE(r.linked) << testing::PrintToString(r.messages);
  uint32_t word = 0;
  ASSERT_TRUE(word_at_symbol(out, "caller", &word));
  // The call is assembled against the section symbol as "section - 8": 0xfffffe words.
  EXPECT_EQ(word, 0xeb000000u | ((0xfffffeu + 0x40u) & 0xffffffu));
}

// The hooks' answers for sections that are not ARM sections with link records.
TEST(ArmFinalHooks, ExtraRelocationsAndTheSectionWriterAskTheSectionsLinkRecords) {
  EXPECT_EQ(elf32_arm_extra_reloc_count(nullptr), 0u);
  tov *file = tov_open_for_reading(fixture("main.o").c_str(), "elf32-littlearm");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(tov_recognize_format(file, TOV_FORMAT_OBJECT));
  asection *text = tov_lookup_section(file, ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(elf32_arm_extra_reloc_count(text), 0u);  // no link records yet
  elf32_arm_section_link_data *link = elf32_arm_section_link_data_of(text);
  ASSERT_NE(link, nullptr);
  link->extra_reloc_count = 3;
  EXPECT_EQ(elf32_arm_extra_reloc_count(text), 3u);
  // Without an ARM link table nothing is written here.
  tov_link_info info{};
  EXPECT_FALSE(elf32_arm_write_section(nullptr, &info, text, nullptr));
  // A failed ARM link table lookup answers "invalid operation" from the write slot.
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(elf32_arm_final_link_and_glue(nullptr, &info));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  tov_close(file);
}

}  // namespace
