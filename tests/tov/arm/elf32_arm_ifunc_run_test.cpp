// Freestanding static programs with indirect functions (a C ifunc attribute and assembly
// %gnu_indirect_function, ARM and Thumb resolvers), in ARM and Thumb builds, linked by
// tov_link and by ld.lld: both run under qemu-arm-static with the status their start
// computes after applying the R_ARM_IRELATIVE relocations between __rel_iplt_start and
// __rel_iplt_end; the relocations, the ".iplt" entries and the slots they load mean the
// same resolvers in both links; ARM code of every ".iplt" entry lies under "$a". The
// outputs are read back with the library.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

std::string fixture(const std::string &name) {
  return std::string(IFUNC_RUN_FIXTURES) + "/" + name;
}

constexpr uint32_t kIrelative = 160;
constexpr int kStatus = 35;  // what the programs' start computes

// A linked little-endian image read back with the library.
class Image {
 public:
  explicit Image(const std::string &path) {
    tov *file = tov_open_for_reading(path.c_str(), "elf32-littlearm");
    if (!file || !tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
      if (file) tov_close(file);
      return;
    }
    for (asection *s = file->sections; s; s = s->next) {
      Section sec{s->name, s->virtual_address, {}};
      if ((s->flags & TOV_SF_FILE_DATA) && (s->flags & TOV_SF_OCCUPIES_MEMORY)) {
        sec.bytes.resize(s->size);
        if (s->size && !tov_get_section_contents(file, s, sec.bytes.data(), 0, s->size))
          sec.bytes.clear();
      }
      sections_.push_back(std::move(sec));
    }
    const long size = file->target->symbol_array_size(file);
    std::vector<asymbol *> syms(size > 0 ? static_cast<size_t>(size) / sizeof(asymbol *) + 1 : 1);
    const long n = size > 0 ? file->target->read_symbols(file, syms.data()) : 0;
    for (long i = 0; i < n; ++i) {
      const asymbol *s = syms[static_cast<size_t>(i)];
      if (!s->section || s->section == &tov_und_section || !s->name) continue;
      const uint64_t address = (s->value + s->section->virtual_address) & 0xffffffff;
      const std::string name = s->name;
      if (name.size() >= 2 && name[0] == '$' && (name.size() == 2 || name[2] == '.'))
        mapping_.push_back({address, name.substr(0, 2), s->section->name});
      else
        symbols_.emplace(name, address), names_.emplace(address, name);
    }
    std::sort(mapping_.begin(), mapping_.end(),
              [](const Mark &a, const Mark &b) { return a.address < b.address; });
    tov_close(file);
    ok_ = true;
  }

  bool ok() const { return ok_; }
  std::optional<uint32_t> word(uint64_t address) const {
    for (const Section &s : sections_)
      if (s.vma && address >= s.vma && address + 4 <= s.vma + s.bytes.size()) {
        const size_t at = address - s.vma;
        return s.bytes[at] | s.bytes[at + 1] << 8 | s.bytes[at + 2] << 16 |
               uint32_t{s.bytes[at + 3]} << 24;
      }
    return std::nullopt;
  }
  std::optional<uint32_t> half(uint64_t address) const {
    const std::optional<uint32_t> w = word(address & ~uint64_t{3});
    if (!w) return std::nullopt;
    return (address & 2) ? *w >> 16 : *w & 0xffff;
  }
  std::optional<uint64_t> at(const std::string &name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
  }
  // The resolver named at an address (its Thumb bit ignored): names ending "_r" or
  // beginning "resolve".
  std::string resolver_at(uint64_t address) const {
    auto [lo, hi] = names_.equal_range(address & ~uint64_t{1});
    for (auto it = lo; it != hi; ++it) {
      const std::string &n = it->second;
      if ((n.size() > 2 && n.compare(n.size() - 2, 2, "_r") == 0) || n.rfind("resolve", 0) == 0)
        return n;
    }
    return "";
  }
  struct Bounds {
    uint64_t start = 0, end = 0;
  };
  std::optional<Bounds> section(const std::string &name) const {
    for (const Section &s : sections_)
      if (s.name == name) return Bounds{s.vma, s.vma + s.bytes.size()};
    return std::nullopt;
  }
  // The mapping symbol in force at an address of a section ("" none).
  std::string mapping_at(uint64_t address, const std::string &section) const {
    std::string in_force;
    for (const Mark &m : mapping_)
      if (m.section == section && m.address <= address) in_force = m.name;
    return in_force;
  }

 private:
  struct Section {
    std::string name;
    uint64_t vma;
    std::vector<unsigned char> bytes;
  };
  struct Mark {
    uint64_t address;
    std::string name, section;
  };
  std::vector<Section> sections_;
  std::map<std::string, uint64_t> symbols_;
  std::multimap<uint64_t, std::string> names_;
  std::vector<Mark> mapping_;
  bool ok_ = false;
};

// The IRELATIVE relocations of the table between __rel_iplt_start and __rel_iplt_end, as
// the start walks it: the slot of each. Empty when the table is missing or another type
// shows up.
std::vector<uint64_t> irelative_slots(const Image &image) {
  std::vector<uint64_t> slots;
  const std::optional<uint64_t> start = image.at("__rel_iplt_start"),
                                end = image.at("__rel_iplt_end");
  if (!start || !end || *end < *start || (*end - *start) % 8) return {};
  for (uint64_t at = *start; at < *end; at += 8) {
    const std::optional<uint32_t> offset = image.word(at), info = image.word(at + 4);
    if (!offset || !info || (*info & 0xff) != kIrelative) return {};
    slots.push_back(*offset);
  }
  return slots;
}

// The ARM add/add/ldr entry (short or long form) at an address: the slot it loads.
std::optional<uint64_t> entry_slot(const Image &image, uint64_t entry) {
  uint64_t ip = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const std::optional<uint32_t> w = image.word(entry + 4 * i);
    if (!w) return std::nullopt;
    const unsigned rotation = 2 * ((*w >> 8) & 0xf);
    const uint32_t imm = *w & 0xff;
    const uint32_t value = rotation ? (imm >> rotation) | (imm << (32 - rotation)) : imm;
    if ((*w & 0xfffff000) == 0xe28fc000)
      ip = entry + 4 * i + 8 + value;  // add ip, pc, #value
    else if ((*w & 0xfffff000) == 0xe28cc000)
      ip += value;  // add ip, ip, #value
    else if ((*w & 0xfffff000) == 0xe5bcf000)
      return (ip + (*w & 0xfff)) & 0xffffffff;  // ldr pc, [ip, #value]!
    else
      return std::nullopt;
  }
  return std::nullopt;
}

struct Entry {
  uint64_t code;                 // the ARM code of the entry
  std::optional<uint64_t> stub;  // its Thumb stub
  uint64_t slot;
};

// The entries of ".iplt" in order: a Thumb stub (bx pc; b .-2) before some, the trap
// words some linkers pad entries with skipped.
std::vector<Entry> iplt_entries(const Image &image) {
  std::vector<Entry> entries;
  const std::optional<Image::Bounds> iplt = image.section(".iplt");
  if (!iplt) return entries;
  for (uint64_t at = iplt->start; at + 12 <= iplt->end;) {
    if (image.word(at) == 0xd4d4d4d4u) {
      at += 4;
      continue;
    }
    Entry e{at, std::nullopt, 0};
    if (image.half(at) == 0x4778u && image.half(at + 2) == 0xe7fdu) {
      e.stub = at;
      e.code = at + 4;
    }
    const std::optional<uint64_t> slot = entry_slot(image, e.code);
    if (!slot) return {};
    e.slot = *slot;
    entries.push_back(e);
    at = e.code + 12;
  }
  return entries;
}

// The resolver a slot holds before its IRELATIVE relocation is applied.
std::string slot_resolver(const Image &image, uint64_t slot) {
  const std::optional<uint32_t> w = image.word(slot);
  return w ? image.resolver_at(*w) : "";
}

// The resolver behind a function's address: the entry there, its slot, the slot's word.
std::string resolver_behind(const Image &image, uint64_t address) {
  for (const Entry &e : iplt_entries(image))
    if (e.code == address || (e.stub && *e.stub == address)) return slot_resolver(image, e.slot);
  return "";
}

std::multiset<std::string> resolvers_of(const Image &image, const std::vector<uint64_t> &slots) {
  std::multiset<std::string> names;
  for (uint64_t s : slots) names.insert(slot_resolver(image, s));
  return names;
}

bool runnable(const std::string &path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

TEST(ArmIfuncRun, StaticProgramsMeanAndRunAsLldsLinks) {
  const std::string dir = testrun::scratch_dir("arm-ifunc-run");
  const std::string qemu = QEMU_ARM_PATH;
  if (!runnable(qemu)) std::printf("qemu-arm-static is not installed: the programs are not run\n");
  for (const char *mode : {"arm", "thumb"}) {
    SCOPED_TRACE(mode);
    const std::string ours = dir + "/ifunc-" + mode;
    const std::string theirs = fixture(std::string("lld-") + mode);
    testrun::Result r = testrun::run(
        TOV_LINK_PATH, {"--target", "elf32-littlearm", "-static", "-o", ours,
                        fixture(std::string("start-") + mode + ".o"),
                        fixture(std::string("pick-") + mode + ".o"), fixture("twice.o")});
    ASSERT_EQ(r.status, 0) << r.err;
    Image a(ours), b(theirs);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());

    // The relocations the start applies: one per indirect function, each slot holding
    // the resolver, the same resolvers as ld.lld's.
    const std::vector<uint64_t> slots_a = irelative_slots(a), slots_b = irelative_slots(b);
    const std::multiset<std::string> expected = {"half_r", "resolve_pick", "twice_r"};
    EXPECT_EQ(resolvers_of(b, slots_b), expected);
    EXPECT_EQ(resolvers_of(a, slots_a), expected);
    // A Thumb resolver's address keeps bit 0.
    for (uint64_t s : slots_a)
      if (slot_resolver(a, s) == "half_r") EXPECT_EQ(a.word(s).value_or(0) & 1, 1u);

    // Every entry loads a slot the table relocates; the entries reach the same
    // resolvers as ld.lld's.
    for (const Image *image : {&a, &b}) {
      const std::vector<Entry> entries = iplt_entries(*image);
      ASSERT_EQ(entries.size(), 3u);
      std::vector<uint64_t> loaded;
      for (const Entry &e : entries) loaded.push_back(e.slot);
      const std::vector<uint64_t> &table = image == &a ? slots_a : slots_b;
      for (uint64_t s : loaded) EXPECT_EQ(std::count(table.begin(), table.end(), s), 1);
      EXPECT_EQ(resolvers_of(*image, loaded), expected);
    }

    // The address of pick, taken in C, is its entry.
    for (const Image *image : {&a, &b}) {
      const std::optional<uint64_t> pointer = image->at("pick_address");
      ASSERT_TRUE(pointer);
      EXPECT_EQ(resolver_behind(*image, image->word(*pointer).value_or(0)), "resolve_pick");
    }

    // The ARM code of every entry of our link lies under "$a", its Thumb stub under "$t".
    for (const Entry &e : iplt_entries(a)) {
      for (uint64_t at = e.code; at < e.code + 12; at += 4)
        EXPECT_EQ(a.mapping_at(at, ".iplt"), "$a") << std::hex << at;
      if (e.stub) EXPECT_EQ(a.mapping_at(*e.stub, ".iplt"), "$t");
    }

    if (runnable(qemu)) {
      EXPECT_EQ(testrun::run(qemu, {ours}).status, kStatus);
      EXPECT_EQ(testrun::run(qemu, {theirs}).status, kStatus);
    }
  }
}

}  // namespace
