// The DWARF 1 and stabs readers over arbitrary bytes recognised as an ELF object: a
// relocatable one has its .debug, .line and .stab sections read with their relocations
// applied. Offsets of every code section are looked up, then the readers' data released.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tov/dwarf/dwarf1.h"
#include "tov/elf/elf-tov.h"
#include "tov/syms-stabs.h"
#include "tov/tov.h"

namespace {

void quiet(const char *format, va_list ap) {
  char text[256];
  vsnprintf(text, sizeof text, format, ap);
}

constexpr tov_vma kOffsets[] = {0, 4, 0x10, 0x1c, 0x24, 0x40, 0x100, 0x10c, 0x114, 0x13e, 0x204};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool hooked = (tov_install_error_hook(quiet), true);
  (void)hooked;
  tov *file = _tov_open_memory_image("fuzz.o", nullptr, data, size);
  if (!file) return 0;
  if (tov_recognize_format(file, TOV_FORMAT_OBJECT) && file->target->flavour == TOV_FLAVOUR_ELF &&
      file->format_data) {
    elf_file_data *elf = elf_file_data_of(file);
    for (asection *s = file->sections; s; s = s->next) {
      if (!(s->flags & TOV_SF_CODE)) continue;
      for (tov_vma offset : kOffsets) {
        const char *file_name, *function;
        unsigned line;
        if (_tov_dwarf1_find_source_position(file, nullptr, s, offset, &file_name, &function,
                                             &line)) {
          if (file_name) (void)strlen(file_name);
          if (function) (void)strlen(function);
        }
        bool found;
        if (_tov_stabs_find_source_position(file, nullptr, s, offset, &found, &file_name, &function,
                                            &line, &elf->stabs_info) &&
            found) {
          if (file_name) (void)strlen(file_name);
          if (function) (void)strlen(function);
        }
      }
    }
    _tov_dwarf1_free_debug_info(file, &elf->dwarf1_info);
    _tov_stabs_free_info(file, &elf->stabs_info);
  }
  tov_close(file);
  return 0;
}
