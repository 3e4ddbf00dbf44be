#pragma once
// An ELF32 file read byte by byte, apart from the library: the tests that check what the
// linker wrote read it back this way, so that a fault the library's own reader shares
// with its writer cannot hide. Section headers with their names, words and halfwords at
// addresses of allocated sections, the words of a section, ".dynamic" tags and the
// entries of a SHT_REL section; either byte order (e_ident[EI_DATA]). Reads outside the
// file give 0.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace armtest {

struct RawElf32 {
  struct Section {
    std::string name;
    uint32_t type = 0, addr = 0, offset = 0, size = 0, link = 0, index = 0;
  };
  // An entry of a SHT_REL section: its symbol index, and that symbol's name in ".dynsym"
  // (empty for index 0 or without ".dynsym").
  struct Rel {
    uint32_t offset = 0, type = 0, symbol_index = 0;
    std::string symbol;
  };

  std::vector<unsigned char> b;
  bool big = false;
  std::vector<Section> sections;

  explicit RawElf32(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(in), {});
    if (b.size() < 52) return;
    big = b[5] == 2;
    const uint32_t shoff = u32(32), shentsize = u16(46), shnum = u16(48), shstrndx = u16(50);
    std::vector<uint32_t> names;
    for (uint32_t i = 0; i < shnum; ++i) {
      const size_t h = shoff + size_t{i} * shentsize;
      names.push_back(u32(h));
      sections.push_back({"", u32(h + 4), u32(h + 12), u32(h + 16), u32(h + 20), u32(h + 24), i});
    }
    if (shstrndx < sections.size())
      for (size_t i = 0; i < sections.size(); ++i)
        sections[i].name = str(sections[shstrndx].offset + names[i]);
  }

  uint32_t u32(size_t at) const {
    if (at + 4 > b.size()) return 0;
    return big ? uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]
               : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
  }
  uint32_t u16(size_t at) const {
    if (at + 2 > b.size()) return 0;
    return big ? b[at] << 8 | b[at + 1] : b[at] | b[at + 1] << 8;
  }
  std::string str(size_t at) const {
    std::string s;
    while (at < b.size() && b[at]) s += static_cast<char>(b[at++]);
    return s;
  }
  const Section *find(const std::string &name) const {
    for (const Section &s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  // The allocated section with file contents that holds `count` bytes at `address`.
  const Section *holding(uint32_t address, uint32_t count = 4) const {
    for (const Section &s : sections)
      if (s.addr && s.type != 8 && address >= s.addr && address + count <= s.addr + s.size)
        return &s;
    return nullptr;
  }
  std::optional<uint32_t> word(uint32_t address) const {
    const Section *s = holding(address);
    if (!s) return std::nullopt;
    return u32(s->offset + (address - s->addr));
  }
  uint32_t half(uint32_t address) const {
    const Section *s = holding(address, 2);
    return s ? u16(s->offset + (address - s->addr)) : 0;
  }
  // The words of a section.
  std::vector<uint32_t> words(const std::string &name) const {
    std::vector<uint32_t> out;
    if (const Section *s = find(name))
      for (uint32_t i = 0; i + 4 <= s->size; i += 4) out.push_back(u32(s->offset + i));
    return out;
  }
  // The value of the first ".dynamic" entry with this tag.
  std::optional<uint32_t> tag(uint32_t tag) const {
    const Section *d = find(".dynamic");
    if (!d) return std::nullopt;
    for (uint32_t at = 0; at + 8 <= d->size; at += 8)
      if (u32(d->offset + at) == tag) return u32(d->offset + at + 4);
    return std::nullopt;
  }
  // The entries of a SHT_REL section.
  std::vector<Rel> rels(const Section &s) const {
    std::vector<Rel> out;
    const Section *dynsym = find(".dynsym");
    const Section *dynstr = find(".dynstr");
    for (uint32_t at = 0; at + 8 <= s.size; at += 8) {
      const uint32_t info = u32(s.offset + at + 4);
      std::string name;
      if ((info >> 8) && dynsym && dynstr)
        name = str(dynstr->offset + u32(dynsym->offset + (info >> 8) * 16));
      out.push_back({u32(s.offset + at), info & 0xff, info >> 8, name});
    }
    return out;
  }
};

}  // namespace armtest
