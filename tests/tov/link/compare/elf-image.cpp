// The ELF32 reader of the link comparisons (see elf-image.h).

#include "tests/tov/link/compare/elf-image.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tov/cursor.h"

namespace linkcmp {

namespace {

using tov_io::ByteCursor;

// Subtracts instead of adding offset and size, so huge values cannot wrap around. With total 100,
// offset 96 and size 8, the space left is 4 and the answer is false. An empty range at the very
// end fits.
bool fits(size_t total, uint64_t offset, uint64_t size) {
  return offset <= total && size <= total - offset;
}

// The terminator must lie inside the table, or building the string would read past it. An offset
// out of range and an unterminated string both give an empty string, the same as an empty name.
std::string string_in(Bytes table, uint64_t offset) {
  if (offset >= table.size()) return {};
  const void *end = memchr(table.data() + offset, 0, table.size() - offset);
  if (!end) return {};
  return std::string(reinterpret_cast<const char *>(table.data() + offset));
}

bool read_symbols(const Image &image, const Section &table, std::vector<Symbol> *out,
                  std::string *error) {
  // The link is the index of the string table, so it is checked before it is used to index the
  // sections.
  if (table.link >= image.sections.size() || table.entsize != 16 || table.size % 16 != 0) {
    *error = "bad symbol table '" + table.name + "'";
    return false;
  }
  Bytes strings = image.section_bytes(image.sections[table.link]);
  ByteCursor c(image.section_bytes(table), image.big);
  // The fields are read in file order, and every entry is kept, the null symbol included, so that
  // a position in the vector equals the symbol index used by relocations and version tables.
  for (uint32_t i = 0; i < table.size / 16; ++i) {
    Symbol s;
    uint32_t name = c.u32();
    s.value = c.u32();
    s.size = c.u32();
    uint8_t info = c.u8();
    s.other = c.u8();
    s.shndx = c.u16();
    // For example, info 0x12 splits into binding 1 and type 2.
    s.bind = info >> 4;
    s.type = info & 15;
    s.name = string_in(strings, name);
    out->push_back(std::move(s));
  }
  return c.ok();
}

}  // namespace

Bytes Image::section_bytes(const Section &s) const {
  // parse_image skips the range check for sections of type 0 and those without file contents, so
  // the check is made again here. Callers get empty bytes, not an error.
  if (s.type == kShtNobits || !fits(bytes.size(), s.offset, s.size)) return {};
  return Bytes(bytes.data() + s.offset, s.size);
}

const Section *Image::find_section(std::string_view name) const {
  for (const Section &s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

const Section *Image::find_type(uint32_t t) const {
  for (const Section &s : sections)
    if (s.type == t) return &s;
  return nullptr;
}

const Section *Image::section_at(uint32_t addr) const {
  // Empty sections are skipped because they can share an address with the section that really
  // holds the byte. Subtracting after the comparison also works for a section that ends at the top
  // of the address space.
  for (const Section &s : sections)
    if ((s.flags & kShfAlloc) && s.size != 0 && addr >= s.addr && addr - s.addr < s.size) return &s;
  return nullptr;
}

// Returns the values in table order, for tags that may occur more than once, such as DT_NEEDED;
// dynamic_value takes just the first.
std::vector<uint32_t> Image::dynamic_values(uint32_t tag) const {
  std::vector<uint32_t> out;
  for (const auto &[t, v] : dynamic)
    if (t == tag) out.push_back(v);
  return out;
}

std::optional<uint32_t> Image::dynamic_value(uint32_t tag) const {
  for (const auto &[t, v] : dynamic)
    if (t == tag) return v;
  return std::nullopt;
}

std::string Image::dynamic_string(uint32_t offset) const {
  const Section *d = find_type(kShtDynamic);
  if (!d || d->link >= sections.size()) return {};
  return string_in(section_bytes(sections[d->link]), offset);
}

bool parse_image(std::vector<unsigned char> bytes, Image *out, std::string *error) {
  *out = Image{};
  // The bytes are moved into the result first, since every later offset refers to this copy. After
  // a failure the result holds whatever was read up to then, so callers must look at the return
  // value.
  out->bytes = std::move(bytes);
  Image &im = *out;
  const std::vector<unsigned char> &b = im.bytes;
  // 52 is the size of the ELF32 header. Byte 4 is the class, 1 for 32 bits, and byte 5 the byte
  // order, 1 for little and 2 for big endian, which has to be known before any cursor is made.
  if (b.size() < 52 || memcmp(b.data(), "\177ELF", 4) != 0 || b[4] != 1 ||
      (b[5] != 1 && b[5] != 2)) {
    *error = "not an ELF32 file";
    return false;
  }
  im.big = b[5] == 2;
  ByteCursor h(Bytes(b), im.big);
  h.seek(16);
  im.type = h.u16();
  im.machine = h.u16();
  h.u32();
  im.entry = h.u32();
  uint32_t phoff = h.u32(), shoff = h.u32();
  im.flags = h.u32();
  h.u16();
  uint16_t phentsize = h.u16(), phnum = h.u16(), shentsize = h.u16(), shnum = h.u16(),
           shstrndx = h.u16();
  // Offset and entry size are checked only when the count is nonzero, so a file without one of the
  // tables is accepted whatever those fields say.
  if (!h.ok() || (phnum && (phentsize != 32 || !fits(b.size(), phoff, 32ull * phnum))) ||
      (shnum && (shentsize != 40 || !fits(b.size(), shoff, 40ull * shnum)))) {
    *error = "header tables leave the file";
    return false;
  }
  ByteCursor p(Bytes(b), im.big);
  p.seek(phoff);
  for (uint16_t i = 0; i < phnum; ++i) {
    Segment s;
    s.type = p.u32();
    s.offset = p.u32();
    s.vaddr = p.u32();
    p.u32();
    s.filesz = p.u32();
    s.memsz = p.u32();
    s.flags = p.u32();
    p.u32();
    // read_bytes indexes the file through load segments without a check of its own and relies on
    // this one.
    if (s.type == kPtLoad && !fits(b.size(), s.offset, s.filesz)) {
      *error = "a segment leaves the file";
      return false;
    }
    im.segments.push_back(s);
  }
  ByteCursor c(Bytes(b), im.big);
  c.seek(shoff);
  // The name offsets are kept aside until all headers are read, because the section with the name
  // strings may come anywhere in the table.
  std::vector<uint32_t> names;
  for (uint16_t i = 0; i < shnum; ++i) {
    Section s;
    names.push_back(c.u32());
    s.type = c.u32();
    s.flags = c.u32();
    s.addr = c.u32();
    s.offset = c.u32();
    s.size = c.u32();
    s.link = c.u32();
    s.info = c.u32();
    s.align = c.u32();
    s.entsize = c.u32();
    if (s.type != kShtNobits && s.type != 0 && !fits(b.size(), s.offset, s.size)) {
      *error = "a section leaves the file";
      return false;
    }
    im.sections.push_back(s);
  }
  // If the index is out of range the names stay empty and parsing goes on.
  if (shstrndx < im.sections.size()) {
    Bytes strings = im.section_bytes(im.sections[shstrndx]);
    for (size_t i = 0; i < im.sections.size(); ++i)
      im.sections[i].name = string_in(strings, names[i]);
  }
  for (const Section &s : im.sections) {
    // Only the first table of each kind that has entries is read. Names and links must be in place
    // by now, since read_symbols uses both.
    if (s.type == kShtSymtab && im.symtab.empty() && !read_symbols(im, s, &im.symtab, error))
      return false;
    if (s.type == kShtDynsym && im.dynsym.empty() && !read_symbols(im, s, &im.dynsym, error))
      return false;
  }
  if (const Section *d = im.find_type(kShtDynamic)) {
    ByteCursor dc(im.section_bytes(*d), im.big);
    // Stops at the null tag, which is not stored, or when less than a whole entry is left.
    while (dc.remaining() >= 8) {
      uint32_t tag = dc.u32(), value = dc.u32();
      if (tag == kDtNull) break;
      im.dynamic.emplace_back(tag, value);
    }
  }
  if (const Section *v = im.find_type(kShtVersym)) {
    ByteCursor vc(im.section_bytes(*v), im.big);
    while (vc.remaining() >= 2) im.versym.push_back(vc.u16());
  }
  const Section *dynsym = im.find_type(kShtDynsym);
  for (size_t i = 0; i < im.sections.size(); ++i) {
    const Section &s = im.sections[i];
    // Keeps only relocations tied to the dynamic symbol table. Those against another table, such
    // as relocations left in the output for the static symbols, are passed over.
    if ((s.type != kShtRel && s.type != kShtRela) || !dynsym ||
        s.link != static_cast<uint32_t>(im.section_index(dynsym)))
      continue;
    uint32_t entry = s.type == kShtRela ? 12 : 8;
    ByteCursor rc(im.section_bytes(s), im.big);
    for (uint32_t k = 0; k < s.size / entry; ++k) {
      Reloc r;
      r.offset = rc.u32();
      uint32_t info = rc.u32();
      // For example, info 0x516 is type 0x16 with symbol 5.
      r.type = info & 0xff;
      r.sym = info >> 8;
      r.rela = s.type == kShtRela;
      // REL entries carry no addend; it lies in the relocated word itself, so the field is left at
      // its initial value.
      if (r.rela) r.addend = rc.s32();
      r.section = static_cast<uint32_t>(i);
      im.dynamic_relocs.push_back(r);
    }
    if (!rc.ok()) {
      *error = "bad relocation section '" + s.name + "'";
      return false;
    }
  }
  return true;
}

bool load_image(const std::string &path, Image *out, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open '" + path + "'";
    return false;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (!parse_image(std::move(bytes), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool read_bytes(const Image &image, uint32_t addr, uint32_t count,
                std::vector<unsigned char> *out) {
  // Filled with zeros first, so that the parts with no file bytes need no writing. The end is
  // computed in 64 bits, so a range at the top of the address space does not wrap. The whole range
  // must lie in a single segment or section.
  out->assign(count, 0);
  uint64_t end = uint64_t{addr} + count;
  for (const Segment &s : image.segments) {
    if (s.type != kPtLoad || addr < s.vaddr || end > uint64_t{s.vaddr} + s.memsz) continue;
    uint64_t at = addr - s.vaddr;
    // Bytes past the file size are the zeros of the segment's uninitialised part.
    for (uint32_t i = 0; i < count && at + i < s.filesz; ++i)
      (*out)[i] = image.bytes[s.offset + at + i];
    return true;
  }
  // Sections are tried only when no load segment covers the range, as in a file without program
  // headers.
  for (const Section &s : image.sections) {
    if (!(s.flags & kShfAlloc) || addr < s.addr || end > uint64_t{s.addr} + s.size) continue;
    if (s.type != kShtNobits) {
      Bytes data = image.section_bytes(s);
      std::copy_n(data.begin() + (addr - s.addr), count, out->begin());
    }
    return true;
  }
  return false;
}

std::optional<uint32_t> read_word(const Image &image, uint32_t addr) {
  std::vector<unsigned char> b;
  if (!read_bytes(image, addr, 4, &b)) return std::nullopt;
  // The top byte is widened to unsigned before the shift by 24, since a byte of 0x80 or more would
  // not fit a signed int there.
  return image.big ? (uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]
                   : (uint32_t{b[3]} << 24) | (b[2] << 16) | (b[1] << 8) | b[0];
}

std::optional<uint16_t> read_half(const Image &image, uint32_t addr) {
  std::vector<unsigned char> b;
  if (!read_bytes(image, addr, 2, &b)) return std::nullopt;
  return static_cast<uint16_t>(image.big ? (b[0] << 8) | b[1] : (b[1] << 8) | b[0]);
}

}  // namespace linkcmp
