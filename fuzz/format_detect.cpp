// Format detection and the section and symbol reads of whatever vector wins, over an
// in-memory image. The first byte picks the default target or "binary".

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tov/tov.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The initialiser of this static runs on the first input only, so later inputs reuse the same
  // library set-up. The empty hook drops the library's error messages.
  static bool ready = [] {
    tov_set_program_name("fuzz_format_detect");
    tov_init();
    tov_install_error_hook([](const char *, va_list) {});
    return true;
  }();
  (void)ready;
  // An empty input has no selector byte, and size - 1 below would wrap to a huge length.
  if (size == 0) return 0;
  const char *target = (data[0] & 1) ? "binary" : nullptr;
  tov *file = _tov_open_memory_image("fuzz.bin", target, data + 1, size - 1);
  if (!file) return 0;
  bool ok = false;
  // The formats are tried in turn on the same handle, and the first success ends the loop with ok
  // still true.
  for (tov_format f : {TOV_FORMAT_OBJECT, TOV_FORMAT_ARCHIVE, TOV_FORMAT_CORE}) {
    const char **matching = nullptr;
    ok = tov_recognize_format_with_matches(file, f, &matching);
    free(matching);
    if (ok) break;
  }
  if (ok && file->format == TOV_FORMAT_OBJECT) {
    std::vector<unsigned char> buffer;
    for (asection *s = file->sections; s; s = s->next) {
      // Sizes come from the input, so a section above 1 MiB is skipped before it can force a huge
      // allocation.
      if (_tov_section_size_implausible(file, s) || s->size > (1u << 20)) continue;
      buffer.resize(s->size);
      tov_get_section_contents(file, s, buffer.data(), 0, s->size);
    }
    long bytes = file->target->symbol_array_size(file);
    if (bytes > 0 && bytes < (1 << 20)) {
      // The extra slot covers the division's remainder: 20 bytes with 8-byte pointers gives 2 + 1
      // = 3 slots.
      std::vector<asymbol *> symbols(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1);
      long n = file->target->read_symbols(file, symbols.data());
      for (long i = 0; i < n; ++i) {
        tov_symbol_info_record info;
        file->target->describe_symbol(file, symbols[i], &info);
      }
    }
  }
  tov_close(file);
  return 0;
}
