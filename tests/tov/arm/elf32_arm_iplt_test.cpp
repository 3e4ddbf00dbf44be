// Indirect functions in a static ARM link: every ".iplt" entry is decoded and the
// address it loads is computed; that slot must hold the resolver and carry an
// R_ARM_IRELATIVE relocation. Calls, data words and GOT references to the functions go
// to their entries (or slots), and the same objects linked by ld.lld resolve, in
// meaning, to the same resolvers. The outputs are read back with the library.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_link_records.h"
#include "tests/tov/arm/arm_insn_decode.h"
#include "tests/tov/link/elf/link-client.h"
#include "tests/tov/link/tov_link_layout.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/tov.h"

namespace {

std::string fixture(const std::string &name) { return std::string(IPLT_FIXTURES) + "/" + name; }
std::string scratch(const std::string &name) {
  return testrun::scratch_dir("arm-iplt") + "/" + name;
}

// The mapping symbols of linker-made code are left out: these checks do not read them.
const tov_target *arm_link_target() { return armlinkrecords::arm_link_target(false); }

struct LinkResult {
  bool linked = false;
  std::vector<std::string> messages;
};

LinkResult link_static(const std::vector<std::string> &inputs, const std::string &out) {
  LinkResult result;
  ElfLinkClient client(arm_link_target(), 0, "arm-iplt.tov");
  tov_link_info &info = client.info();
  tov *output = info.output_file;
  EXPECT_NE(output, nullptr);
  if (!output) return result;
  EXPECT_TRUE(
      tov_set_file_flags(output, TOV_FILE_EXECUTABLE | TOV_FILE_PAGED | TOV_FILE_HAS_SYMBOLS));
  output->flags |= TOV_FILE_IN_MEMORY;
  info.has_interpreter = false;
  for (const std::string &f : inputs) EXPECT_TRUE(client.add(fixture(f))) << f;
  for (tov *in = info.input_files; in; in = in->link.next)
    EXPECT_TRUE(output->target->merge_file_private(in, &info));
  for (tov *in = info.input_files; in; in = in->link.next)
    EXPECT_TRUE(in->target->link_scan_relocs(in, &info));
  output->target->set_architecture(output, tov_get_arch(info.input_files),
                                   tov_get_machine_number(info.input_files));
  ElfLayout layout;
  EXPECT_TRUE(layout.place(info));
  EXPECT_TRUE(output->target->link_merge_mergeable(output, &info));
  asection *interpreter = nullptr;
  EXPECT_TRUE(tov_elf_prepare_dynamic_sections(output, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, &info, &interpreter));
  EXPECT_TRUE(layout.lay_out(info));
  result.linked = output->target->link_write_output(output, &info);
  if (result.linked) EXPECT_TRUE(client.save_output(out));
  result.messages = client.messages();
  return result;
}

// A linked little-endian image read back with the library: sections, symbols and the
// REL relocations of its relocation sections.
struct Image {
  struct Section {
    std::string name;
    uint64_t vma = 0;
    std::vector<unsigned char> bytes;
  };
  struct Rel {
    uint32_t offset, type;
    std::string section;
  };
  std::vector<Section> sections;
  std::map<std::string, uint64_t> symbols;          // global and local names
  std::multimap<uint64_t, std::string> by_address;  // names that are not mapping symbols
  std::vector<Rel> rels;
  bool ok = false;

  explicit Image(const std::string &path) {
    tov *file = tov_open_for_reading(path.c_str(), "elf32-littlearm");
    if (!file || !tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
      if (file) tov_close(file);
      return;
    }
    for (asection *s = file->sections; s; s = s->next) {
      Section sec{s->name, s->virtual_address, {}};
      if (s->flags & TOV_SF_FILE_DATA) {
        sec.bytes.resize(s->size);
        if (s->size && !tov_get_section_contents(file, s, sec.bytes.data(), 0, s->size))
          sec.bytes.clear();
      }
      sections.push_back(sec);
    }
    const long size = file->target->symbol_array_size(file);
    std::vector<asymbol *> syms(size > 0 ? static_cast<size_t>(size) / sizeof(asymbol *) + 1 : 1);
    const long n = size > 0 ? file->target->read_symbols(file, syms.data()) : 0;
    for (long i = 0; i < n; ++i) {
      const asymbol *s = syms[static_cast<size_t>(i)];
      if (!s->section || s->section == &tov_und_section || s->name[0] == '$') continue;
      const uint64_t address = s->value + s->section->virtual_address;
      symbols[s->name] = address;
      by_address.emplace(address, s->name);
    }
    tov_close(file);
    for (const Section &s : sections) {
      if (s.name.rfind(".rel", 0) != 0 || s.name.rfind(".rela", 0) == 0) continue;
      for (size_t at = 0; at + 8 <= s.bytes.size(); at += 8)
        rels.push_back({word_of(s.bytes, at), word_of(s.bytes, at + 4) & 0xff, s.name});
    }
    ok = true;
  }

  static uint32_t word_of(const std::vector<unsigned char> &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
  }
  const Section *section(const std::string &name) const {
    for (const Section &s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  std::optional<uint32_t> word(uint64_t address) const {
    for (const Section &s : sections)
      if (address >= s.vma && address + 4 <= s.vma + s.bytes.size() && s.vma)
        return word_of(s.bytes, address - s.vma);
    return std::nullopt;
  }
  std::optional<uint32_t> half(uint64_t address) const {
    for (const Section &s : sections)
      if (address >= s.vma && address + 2 <= s.vma + s.bytes.size() && s.vma)
        return s.bytes[address - s.vma] | s.bytes[address - s.vma + 1] << 8;
    return std::nullopt;
  }
  uint64_t at(const std::string &name) const {
    auto it = symbols.find(name);
    return it == symbols.end() ? 0 : it->second;
  }
  // The names at an address that end in "_r" or begin "resolve": the resolvers.
  std::string resolver_at(uint64_t address) const {
    auto [lo, hi] = by_address.equal_range(address & ~uint64_t{1});
    for (auto it = lo; it != hi; ++it) {
      const std::string &n = it->second;
      if ((n.size() > 2 && n.compare(n.size() - 2, 2, "_r") == 0) || n.rfind("resolve", 0) == 0)
        return n;
    }
    return "";
  }
  int irelative_count_at(uint64_t slot) const {
    int n = 0;
    for (const Rel &r : rels) n += r.offset == slot && r.type == 160;
    return n;
  }
};

// The ARM add/add/ldr entry (short or long) at an address: the GOT slot it loads.
std::optional<uint64_t> arm_entry_slot(const Image &image, uint64_t entry) {
  uint64_t ip = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const std::optional<uint32_t> w = image.word(entry + 4 * i);
    if (!w) return std::nullopt;
    const unsigned rotation = 2 * ((*w >> 8) & 0xf);  // a modified immediate
    const uint32_t imm = *w & 0xff;
    const uint32_t rotated = rotation ? (imm >> rotation) | (imm << (32 - rotation)) : imm;
    if ((*w & 0xfffff000) == 0xe28fc000) {
      ip = entry + 4 * i + 8 + rotated;  // add ip, pc, #imm
    } else if ((*w & 0xfffff000) == 0xe28cc000) {
      ip += rotated;  // add ip, ip, #imm
    } else if ((*w & 0xfffff000) == 0xe5bcf000) {
      return ip + (*w & 0xfff);  // ldr pc, [ip, #imm]!
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// What a reference to `target` resolves to: the resolver that the IRELATIVE relocation
// of the slot loaded by the entry there names; "" when the chain breaks. An entry is
// entered either at its ARM code or at its Thumb stub.
std::string resolver_behind(const Image &image, uint64_t target) {
  if (image.half(target) == 0x4778 && image.half(target + 2) == 0xe7fd) target += 4;
  const std::optional<uint64_t> slot = arm_entry_slot(image, target);
  if (!slot || image.irelative_count_at(*slot) != 1) return "";
  const std::optional<uint32_t> resolver = image.word(*slot);  // REL: the addend in place
  return resolver ? image.resolver_at(*resolver) : "";
}

// The destination of the ARM BL/BLX at an address.
std::optional<uint64_t> arm_call_target(const Image &image, uint64_t at) {
  const std::optional<uint32_t> w = image.word(at);
  if (!w) return std::nullopt;
  const armdecode::ArmBranch b = armdecode::arm_branch(*w, at);
  if (!b.is_branch) return std::nullopt;
  return b.target;
}

armdecode::ThumbBranch thumb_branch(const Image &image, uint64_t at) {
  return armdecode::thumb_long_branch(image.half(at).value_or(0), image.half(at + 2).value_or(0),
                                      at);
}

bool have_lld() { return access("/usr/bin/ld.lld", X_OK) == 0; }

// ld.lld's static link of the same objects.
bool lld_link(const std::vector<std::string> &inputs, const std::string &out) {
  std::string command = "ld.lld -static -o " + out;
  for (const std::string &f : inputs) command += " " + fixture(f);
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

TEST(ArmIplt, EveryEntryLoadsItsSlotWhichHoldsTheResolverAndItsIrelative) {
  const std::string out = scratch("asm");
  LinkResult r = link_static({"iplt.o", "thumb-calls.o"}, out);
  ASSERT_TRUE(r.linked) << testing::PrintToString(r.messages);
  Image image(out);
  ASSERT_TRUE(image.ok);
  const Image::Section *iplt = image.section(".iplt");
  const Image::Section *igot = image.section(".igot.plt");
  ASSERT_NE(iplt, nullptr);
  ASSERT_NE(igot, nullptr);
  // Three entries: gf and gc (gc with the Thumb stub of its Thumb branch), and lf.
  EXPECT_EQ(igot->bytes.size(), 12u);
  int irelative = 0;
  for (const Image::Rel &rel : image.rels) irelative += rel.type == 160;
  EXPECT_EQ(irelative, 4);  // three slots behind entries and go's own GOT slot
  for (const Image::Rel &rel : image.rels) {
    EXPECT_EQ(rel.type, 160u);
    EXPECT_EQ(rel.section, ".rel.iplt");
  }

  // Every entry decodes to a load of its own slot.
  std::vector<uint64_t> slots;
  for (uint64_t at = iplt->vma; at < iplt->vma + iplt->bytes.size();) {
    if (image.half(at) == 0x4778) {
      EXPECT_EQ(image.half(at + 2), 0xe7fdu);
      at += 4;
    }
    const std::optional<uint64_t> slot = arm_entry_slot(image, at);
    ASSERT_TRUE(slot) << std::hex << at;
    slots.push_back(*slot);
    EXPECT_GE(*slot, igot->vma);
    EXPECT_LT(*slot, igot->vma + igot->bytes.size());
    EXPECT_EQ(image.irelative_count_at(*slot), 1);
    at += 12;
  }
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_NE(slots[0], slots[1]);
  EXPECT_NE(slots[1], slots[2]);

  // Calls from ARM code go to the entries of their functions.
  const uint64_t start = image.at("_start");
  EXPECT_EQ(resolver_behind(image, arm_call_target(image, start).value_or(0)), "gf_r");
  EXPECT_EQ(resolver_behind(image, arm_call_target(image, start + 4).value_or(0)), "gc_r");
  EXPECT_EQ(resolver_behind(image, arm_call_target(image, start + 8).value_or(0)), "lf_r");
  // A Thumb resolver's address keeps its Thumb bit.
  const uint64_t lf_entry = arm_call_target(image, start + 8).value_or(0);
  EXPECT_EQ(image.word(arm_entry_slot(image, lf_entry).value_or(0)), image.at("lf_r") | 1);

  // Data words hold the entries: the functions' addresses are their entries.
  const uint64_t words = image.at("words");
  EXPECT_EQ(resolver_behind(image, image.word(words).value_or(0)), "gf_r");
  EXPECT_EQ(resolver_behind(image, image.word(words + 4).value_or(0)), "lf_r");
  // gf's symbol moved to its entry, whose address was taken.
  EXPECT_EQ(image.at("gf"), image.word(words).value_or(1));

  // The Thumb caller: BLX into gf's ARM entry, B.W to the Thumb stub before gc's.
  const uint64_t thumb = image.at("thumb_calls") & ~uint64_t{1};
  const armdecode::ThumbBranch blx = thumb_branch(image, thumb + 2);
  ASSERT_EQ(blx.kind, armdecode::ThumbBranchKind::blx);
  EXPECT_EQ(blx.target, arm_call_target(image, start).value_or(1));
  const armdecode::ThumbBranch bw = thumb_branch(image, thumb + 6);
  ASSERT_EQ(bw.kind, armdecode::ThumbBranchKind::b_w);
  const uint64_t stub = bw.target;
  EXPECT_EQ(image.half(stub), 0x4778u);
  EXPECT_EQ(stub + 4, arm_call_target(image, start + 4).value_or(1));

  // GOT_PREL of gc names the slot behind its entry; go's names a GOT slot of its own
  // that holds go's resolver under an IRELATIVE relocation.
  const uint64_t got_gc = image.at("got_gc");
  const uint64_t gc_slot = got_gc + image.word(got_gc).value_or(0);
  EXPECT_EQ(gc_slot, arm_entry_slot(image, arm_call_target(image, start + 4).value_or(0)));
  const uint64_t got_go = image.at("got_go");
  const uint64_t go_slot = got_go + image.word(got_go).value_or(0);
  EXPECT_EQ(image.irelative_count_at(go_slot), 1);
  EXPECT_EQ(image.resolver_at(image.word(go_slot).value_or(0)), "go_r");
}

TEST(ArmIplt, ReferencesResolveToTheResolversOfTheLldLink) {
  if (!have_lld()) GTEST_SKIP() << "ld.lld is not installed";
  struct Row {
    const char *name;
    std::vector<std::string> inputs;
    // Data words and ARM calls, by symbol and offset, with the resolver each reaches.
    std::vector<std::pair<std::string, uint64_t>> words, calls;
  } rows[] = {
      {"asm",
       {"iplt.o", "thumb-calls.o"},
       {{"words", 0}, {"words", 4}},
       {{"_start", 0}, {"_start", 4}, {"_start", 8}}},
      {"c-arm", {"start.o", "ifunc-arm.o"}, {{"fp", 0}, {"lp", 0}}, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string ours = scratch(std::string(row.name) + ".ours");
    const std::string theirs = scratch(std::string(row.name) + ".lld");
    LinkResult r = link_static(row.inputs, ours);
    ASSERT_TRUE(r.linked) << testing::PrintToString(r.messages);
    ASSERT_TRUE(lld_link(row.inputs, theirs));
    Image a(ours), b(theirs);
    ASSERT_TRUE(a.ok && b.ok);
    for (const auto &[name, offset] : row.words) {
      SCOPED_TRACE(name);
      const std::string expected = resolver_behind(b, b.word(b.at(name) + offset).value_or(0));
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(resolver_behind(a, a.word(a.at(name) + offset).value_or(0)), expected);
    }
    for (const auto &[name, offset] : row.calls) {
      SCOPED_TRACE(name + "+" + std::to_string(offset));
      const std::string expected =
          resolver_behind(b, arm_call_target(b, b.at(name) + offset).value_or(0));
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(resolver_behind(a, arm_call_target(a, a.at(name) + offset).value_or(0)), expected);
    }
  }
}

// A C program compiled for Thumb: its calls reach the ARM entries of its indirect
// functions (BLX), and the pointers hold the entries.
TEST(ArmIplt, ThumbCodeCallsItsIndirectFunctionsThroughTheirEntries) {
  const std::string out = scratch("c-thumb");
  LinkResult r = link_static({"start.o", "ifunc-thumb.o"}, out);
  ASSERT_TRUE(r.linked) << testing::PrintToString(r.messages);
  Image image(out);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(resolver_behind(image, image.word(image.at("fp")).value_or(0)), "resolve_f");
  EXPECT_EQ(resolver_behind(image, image.word(image.at("lp")).value_or(0)), "resolve_l");
  // Every call in compute that lands in ".iplt" lands on an entry.
  const Image::Section *iplt = image.section(".iplt");
  ASSERT_NE(iplt, nullptr);
  const uint64_t compute = image.at("compute") & ~uint64_t{1};
  int calls = 0;
  for (uint64_t at = compute; at < compute + 64; at += 2) {
    const armdecode::ThumbBranch b = thumb_branch(image, at);
    if (b.kind != armdecode::ThumbBranchKind::bl && b.kind != armdecode::ThumbBranchKind::blx)
      continue;
    const uint64_t target = b.target;
    if (target < iplt->vma || target >= iplt->vma + iplt->bytes.size()) continue;
    ++calls;
    EXPECT_FALSE(resolver_behind(image, target).empty()) << std::hex << at;
    at += 2;
  }
  EXPECT_EQ(calls, 2);
}

}  // namespace
