#pragma once
// A small ELF32 reader of the link comparisons, written from the ELF format alone and
// sharing no code with the library's readers: the headers, sections, segments, both symbol
// tables, the dynamic array, relocations and the symbol version indexes of one file, and
// the word at a virtual address as the loaded image holds it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace linkcmp {

using Bytes = std::span<const unsigned char>;

struct Section {
  std::string name;
  uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, align = 0,
           entsize = 0;
};

struct Segment {
  uint32_t type = 0, offset = 0, vaddr = 0, filesz = 0, memsz = 0, flags = 0;
};

struct Symbol {
  std::string name;
  uint32_t value = 0, size = 0;
  uint8_t bind = 0, type = 0, other = 0;
  uint16_t shndx = 0;
  bool defined() const { return shndx != 0; }
};

struct Reloc {
  uint32_t offset = 0, type = 0, sym = 0;
  int32_t addend = 0;  // RELA only; REL keeps the addend in place
  bool rela = false;
  uint32_t section = 0;  // index of the relocation section
};

struct Image {
  std::vector<unsigned char> bytes;
  bool big = false;
  uint16_t type = 0, machine = 0;
  uint32_t entry = 0, flags = 0;
  std::vector<Section> sections;
  std::vector<Segment> segments;
  std::vector<Symbol> symtab, dynsym;                  // index 0 included
  std::vector<std::pair<uint32_t, uint32_t>> dynamic;  // (tag, value) up to DT_NULL
  std::vector<Reloc> dynamic_relocs;  // of the relocation sections over .dynsym, in order
  std::vector<uint16_t> versym;       // one per .dynsym entry when present

  Bytes section_bytes(const Section &s) const;
  const Section *find_section(std::string_view name) const;
  const Section *find_type(uint32_t type) const;
  // The allocated section whose address range holds `addr` (empty sections never do).
  const Section *section_at(uint32_t addr) const;
  int section_index(const Section *s) const {
    return s ? static_cast<int>(s - sections.data()) : -1;
  }
  // The values of every dynamic entry with `tag`, in order.
  std::vector<uint32_t> dynamic_values(uint32_t tag) const;
  std::optional<uint32_t> dynamic_value(uint32_t tag) const;
  // Whether instructions are big-endian: ARM BE8 images keep them little-endian.
  bool code_big() const { return big && !(flags & 0x00800000); }
  // A string of the dynamic string table (the one .dynamic links to).
  std::string dynamic_string(uint32_t offset) const;
};

// Reads an ELF32 file; false with a message when it is not one or a table leaves the file.
bool parse_image(std::vector<unsigned char> bytes, Image *out, std::string *error);
bool load_image(const std::string &path, Image *out, std::string *error);

// `count` bytes at virtual address `addr` as the loaded image holds them: through the
// PT_LOAD segments (the part past a segment's file size reads as zeros), or through the
// allocated sections when no segment covers the range (a relocatable file). False when the
// range is not wholly inside one of them.
bool read_bytes(const Image &image, uint32_t addr, uint32_t count, std::vector<unsigned char> *out);
// The 32-bit word at `addr` in the file's byte order.
std::optional<uint32_t> read_word(const Image &image, uint32_t addr);
std::optional<uint16_t> read_half(const Image &image, uint32_t addr);

// ELF constants the comparisons use.
enum : uint32_t {
  kShtProgbits = 1,
  kShtSymtab = 2,
  kShtStrtab = 3,
  kShtRela = 4,
  kShtHash = 5,
  kShtDynamic = 6,
  kShtNobits = 8,
  kShtRel = 9,
  kShtDynsym = 11,
  kShtGnuHash = 0x6ffffff6,
  kShtVerdef = 0x6ffffffd,
  kShtVerneed = 0x6ffffffe,
  kShtVersym = 0x6fffffff,
  kShfWrite = 1,
  kShfAlloc = 2,
  kShfExec = 4,
  kPtLoad = 1,
  kDtNull = 0,
  kDtNeeded = 1,
  kDtStrtab = 5,
  kDtRel = 17,
  kDtRelsz = 18,
  kDtSoname = 14,
  kDtRelcount = 0x6ffffffa,
  kSttObject = 1,
  kSttFunc = 2,
  kSttSection = 3,
  kSttFile = 4,
  kStbLocal = 0,
  kStbGlobal = 1,
  kStbWeak = 2,
  kRArmAbs32 = 2,
  kRArmGlobDat = 21,
  kRArmJumpSlot = 22,
  kRArmRelative = 23,
};

}  // namespace linkcmp
