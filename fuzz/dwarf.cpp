// Feeds arbitrary bytes to the DWARF reader as the debug sections of an in-memory file,
// then looks addresses up, walks the inlined callers and looks symbols up (enough of them
// for the name hashes to be built).
//
// Input: nine little-endian 16-bit lengths (.debug_abbrev, .debug_info, .debug_line,
// .debug_str, .debug_str_offsets, .debug_addr, .debug_line_str, .debug_ranges,
// .debug_rnglists), the sections' bytes in that order, then 32-bit addresses to look up.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tov/cursor.h"
#include "tov/dwarf/dwarf2.h"
#include "tov/tov.h"

namespace {

constexpr const char *kSections[] = {".debug_abbrev",   ".debug_info",        ".debug_line",
                                     ".debug_str",      ".debug_str_offsets", ".debug_addr",
                                     ".debug_line_str", ".debug_ranges",      ".debug_rnglists"};
constexpr size_t kSectionCount = sizeof kSections / sizeof kSections[0];

// Damaged input makes many messages; formatting them is part of the test, printing not.
void quiet(const char *format, va_list ap) {
  char text[256];
  vsnprintf(text, sizeof text, format, ap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool hooked = (tov_install_error_hook(quiet), true);
  (void)hooked;
  tov_io::ByteCursor in(data, size);
  uint16_t lengths[kSectionCount];
  for (uint16_t &l : lengths) l = in.u16();
  if (!in.ok()) return 0;
  std::vector<std::string> contents;
  for (uint16_t l : lengths) {
    std::span<const unsigned char> b = in.bytes(std::min<size_t>(l, in.remaining()));
    contents.emplace_back(reinterpret_cast<const char *>(b.data()), b.size());
  }
  std::vector<uint32_t> addresses;
  while (in.remaining() >= 4 && addresses.size() < 64) addresses.push_back(in.u32());
  if (addresses.empty()) addresses = {0, 0x1000, 0x8000};

  tov *file = _tov_new_file_object();
  file->target = &binary_target;
  file->access_mode = TOV_ACCESS_READ;
  file->format = TOV_FORMAT_OBJECT;
  file->flags |= TOV_FILE_EXECUTABLE;
  for (size_t i = 0; i < kSectionCount; ++i) {
    if (contents[i].empty()) continue;
    asection *s = tov_add_section_with_flags(file, kSections[i],
                                             TOV_SF_FILE_DATA | TOV_SF_CONTENTS_IN_MEMORY);
    s->size = contents[i].size();
    s->contents = reinterpret_cast<tov_byte *>(contents[i].data());
  }
  asection *text = tov_add_section_with_flags(file, ".text", TOV_SF_CODE | TOV_SF_OCCUPIES_MEMORY);
  text->size = ~tov_size_type{0} >> 1;

  dwarf2_debug *state = nullptr;
  for (uint32_t a : addresses) {
    const char *file_name, *function;
    unsigned line, discriminator;
    _tov_dwarf2_find_source_position_alt(file, nullptr, nullptr, nullptr, text, a, &file_name,
                                         &function, &line, &discriminator,
                                         dwarf_debug_section_names, &state);
    if (file_name) (void)strlen(file_name);
    if (function) (void)strlen(function);
    for (int depth = 0; depth < 1000 &&
                        _tov_dwarf2_find_inlined_caller(file, &file_name, &function, &line, &state);
         ++depth) {
      if (file_name) (void)strlen(file_name);
      if (function) (void)strlen(function);
    }
  }
  // Symbol lookups: past the hundredth the reader switches to its name hashes.
  asymbol symbol{};
  symbol.owner = file;
  symbol.section = text;
  for (int i = 0; i < 104; ++i) {
    symbol.name = i % 2 ? "main" : "counter";
    symbol.flags = i % 2 ? TOV_SYM_FUNCTION | TOV_SYM_GLOBAL : TOV_SYM_GLOBAL;
    symbol.value = addresses[i % addresses.size()];
    const char *file_name;
    unsigned line;
    _tov_dwarf2_find_source_position(file, nullptr, &symbol, nullptr, 0, &file_name, nullptr, &line,
                                     nullptr, dwarf_debug_section_names, &state);
  }
  _tov_dwarf2_free_debug_info(file, &state);
  tov_close(file);
  return 0;
}
