// Feeds arbitrary bytes to the DWARF reader as the debug sections of a fixed little-endian
// ELF32 ARM executable built in memory (a ".text" of code at 0x80000 and a few function
// symbols in it), opened and recognised like any file, then asks the vector's line slots:
// the nearest line of each address with its inlined callers, and the lines of the symbols
// (enough lookups for the reader to build its name hashes).
//
// Input: ten little-endian 16-bit lengths (.debug_abbrev, .debug_info, .debug_line,
// .debug_str, .debug_str_offsets, .debug_addr, .debug_line_str, .debug_ranges,
// .debug_rnglists, .debug_aranges), the sections' bytes in that order, then 32-bit
// addresses to look up.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tov/cursor.h"
#include "tov/tov.h"

namespace {

constexpr const char *kDebugSections[] = {
    ".debug_abbrev", ".debug_info",     ".debug_line",   ".debug_str",      ".debug_str_offsets",
    ".debug_addr",   ".debug_line_str", ".debug_ranges", ".debug_rnglists", ".debug_aranges"};
constexpr size_t kDebugCount = sizeof kDebugSections / sizeof kDebugSections[0];

constexpr uint32_t kTextAddress = 0x80000;
constexpr uint32_t kTextSize = 0x100;

struct shell_symbol {
  const char *name;
  uint32_t value, size;
  unsigned char info;  // binding << 4 | type
};
// Locals first, as the symbol table's sh_info requires.
constexpr shell_symbol kSymbols[] = {
    {"", 0, 0, 0},
    {"helper", kTextAddress + 0x14, 0x10, 0x02},  // STB_LOCAL, STT_FUNC
    {"", kTextAddress, 0, 0x03},                  // STT_SECTION of .text
    {"far_function", kTextAddress, 0x14, 0x12},   // STB_GLOBAL, STT_FUNC
    {"main", kTextAddress + 0x24, 0x14, 0x12},
    {"weak_hook", kTextAddress + 0x38, 0x08, 0x22}};  // STB_WEAK, STT_FUNC
constexpr unsigned kFirstGlobal = 3;

void put16(std::string &out, uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string &out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void align4(std::string &out) {
  while (out.size() % 4) out.push_back('\0');
}
uint32_t add_name(std::string &table, std::string_view name) {
  uint32_t at = static_cast<uint32_t>(table.size());
  table.append(name);
  table.push_back('\0');
  return at;
}

struct section_header {
  uint32_t name, type, flags, addr, offset, size, link, info, align, entsize;
};

// The whole image: header, section bodies, then the section header table.
std::string build_image(const std::vector<std::string_view> &debug) {
  std::string image(52, '\0');
  std::string shstrtab(1, '\0'), strtab(1, '\0');
  std::vector<section_header> headers(1, section_header{});

  align4(image);
  std::string text;
  for (uint32_t i = 0; i < kTextSize / 4; ++i) put32(text, i % 2 ? 0xe12fff1e : 0xe3a00000);
  headers.push_back({add_name(shstrtab, ".text"), 1 /* SHT_PROGBITS */, 6 /* SHF_ALLOC|EXEC */,
                     kTextAddress, static_cast<uint32_t>(image.size()), kTextSize, 0, 0, 4, 0});
  image += text;

  std::string symtab;
  for (const shell_symbol &s : kSymbols) {
    put32(symtab, *s.name ? add_name(strtab, s.name) : 0);
    put32(symtab, s.value);
    put32(symtab, s.size);
    symtab.push_back(static_cast<char>(s.info));
    symtab.push_back('\0');
    put16(symtab, s.value ? 1 : 0);  // every symbol but the null one lives in .text
  }
  align4(image);
  uint32_t symtab_index = static_cast<uint32_t>(headers.size());
  headers.push_back({add_name(shstrtab, ".symtab"), 2 /* SHT_SYMTAB */, 0, 0,
                     static_cast<uint32_t>(image.size()), static_cast<uint32_t>(symtab.size()),
                     symtab_index + 1, kFirstGlobal, 4, 16});
  image += symtab;
  headers.push_back({add_name(shstrtab, ".strtab"), 3 /* SHT_STRTAB */, 0, 0,
                     static_cast<uint32_t>(image.size()), static_cast<uint32_t>(strtab.size()), 0,
                     0, 1, 0});
  image += strtab;

  for (size_t i = 0; i < kDebugCount; ++i) {
    if (debug[i].empty()) continue;
    headers.push_back({add_name(shstrtab, kDebugSections[i]), 1, 0, 0,
                       static_cast<uint32_t>(image.size()), static_cast<uint32_t>(debug[i].size()),
                       0, 0, 1, 0});
    image += debug[i];
  }

  uint32_t shstrndx = static_cast<uint32_t>(headers.size());
  uint32_t shstr_name = add_name(shstrtab, ".shstrtab");
  headers.push_back({shstr_name, 3, 0, 0, static_cast<uint32_t>(image.size()),
                     static_cast<uint32_t>(shstrtab.size()), 0, 0, 1, 0});
  image += shstrtab;

  align4(image);
  uint32_t shoff = static_cast<uint32_t>(image.size());
  for (const section_header &h : headers)
    for (uint32_t v :
         {h.name, h.type, h.flags, h.addr, h.offset, h.size, h.link, h.info, h.align, h.entsize})
      put32(image, v);

  std::string header(
      "\x7f"
      "ELF\x01\x01\x01",
      7);  // ELFCLASS32, ELFDATA2LSB, EV_CURRENT
  header.resize(16, '\0');
  put16(header, 2);   // ET_EXEC
  put16(header, 40);  // EM_ARM
  put32(header, 1);
  put32(header, kTextAddress + 0x24);  // entry: main
  put32(header, 0);                    // no program headers
  put32(header, shoff);
  put32(header, 0x05000000);  // EABI version 5
  put16(header, 52);
  put16(header, 32);
  put16(header, 0);
  put16(header, 40);
  put16(header, static_cast<uint16_t>(headers.size()));
  put16(header, static_cast<uint16_t>(shstrndx));
  image.replace(0, header.size(), header);
  return image;
}

void touch(const char *text) {
  if (text) (void)strlen(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    tov_set_program_name("fuzz_dwarf");
    tov_init();
    tov_install_error_hook([](const char *, va_list) {});
    return true;
  }();
  (void)ready;

  tov_io::ByteCursor in(data, size);
  uint16_t lengths[kDebugCount];
  for (uint16_t &l : lengths) l = in.u16();
  if (!in.ok()) return 0;
  std::vector<std::string_view> debug;
  for (uint16_t l : lengths) {
    std::span<const unsigned char> b = in.bytes(std::min<size_t>(l, in.remaining()));
    debug.emplace_back(reinterpret_cast<const char *>(b.data()), b.size());
  }
  std::vector<uint32_t> addresses;
  while (in.remaining() >= 4 && addresses.size() < 64) addresses.push_back(in.u32());
  if (addresses.empty()) addresses = {kTextAddress, kTextAddress + 0x24, kTextAddress + 0x1000};

  std::string image = build_image(debug);
  tov *file = _tov_open_memory_image("fuzz.elf", nullptr, image.data(), image.size());
  if (!file) return 0;
  // The shell is fixed: failing to recognise it is a fault of the reader, not of the input.
  if (!tov_recognize_format(file, TOV_FORMAT_OBJECT) ||
      strcmp(file->target->name, "elf32-littlearm") != 0)
    abort();

  asection *text = tov_lookup_section(file, ".text");
  long bytes = file->target->symbol_array_size(file);
  if (!text || bytes <= 0) abort();
  std::vector<asymbol *> symbols(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1);
  long count = file->target->read_symbols(file, symbols.data());
  if (count <= 0) abort();

  for (uint32_t a : addresses) {
    const char *file_name = nullptr, *function = nullptr;
    unsigned line = 0, discriminator = 0;
    tov_vma offset = static_cast<tov_vma>(a) - kTextAddress;  // .text plus offset is the address
    if (!file->target->find_source_position(file, symbols.data(), text, offset, &file_name,
                                            &function, &line, &discriminator))
      continue;
    touch(file_name);
    touch(function);
    for (int depth = 0;
         depth < 1000 && file->target->find_inlined_caller(file, &file_name, &function, &line);
         ++depth) {
      touch(file_name);
      touch(function);
    }
  }
  // Past the hundredth symbol lookup the reader switches to its name hashes.
  for (int i = 0; i < 104; ++i) {
    const char *file_name = nullptr;
    unsigned line = 0;
    if (file->target->find_symbol_source_line(file, symbols.data(), symbols[i % count], &file_name,
                                              &line))
      touch(file_name);
  }
  tov_close(file);
  return 0;
}
