// The section scan of "strings -d" over any file: the file is recognised through the search
// list (or through the target the first byte names), its loaded sections with contents are
// read and scanned; whatever the bytes, nothing may crash, leak or read out of bounds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/strings/library.h"
#include "tools/strings/options.h"
#include "tools/zecomm/zecomm.h"
#include "tov/tov.h"

namespace {

// The file the library opens: one memory file rewritten for every input, by its /proc name.
int input_fd = -1;
std::string input_path;

bool set_up() {
  tool_program_name = "strings";
  strings_library_program_name("strings");
  tov_init();
  tov_set_default_target(default_target_name);  // may not resolve; detection searches anyway
  input_fd = memfd_create("strings-sections", 0);
  if (input_fd < 0) return false;
  input_path = "/proc/self/fd/" + std::to_string(input_fd);
  // The runs are not what is checked here. Messages stay on standard error, where the
  // fuzzer's own reports go ("-close_fd_mask=2" silences them).
  return std::freopen("/dev/null", "w", stdout) != nullptr;
}

}  // namespace

// Byte 0: the target named with "-T" (bits 0-2: none or one of a few names), the encoding
// (bits 3-5), offsets (bit 6), "-U e" (bit 7); the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = set_up();
  if (!ready || size < 1) return 0;
  static const char *const kTargets[] = {nullptr,     nullptr,           nullptr, "elf32-little",
                                         "elf32-big", "elf32-littlearm", "ihex",  "binary"};
  static const char kEncodings[] = {'s', 'S', 'b', 'l', 'B', 'L', 's', 'S'};
  const uint8_t control = data[0];
  if (ftruncate(input_fd, 0) != 0 || pwrite(input_fd, data + 1, size - 1, 0) < 0) return 0;

  strings_option_state &o = strings_options;
  o = strings_option_state{};
  o.data_sections_only = true;
  o.target_name = kTargets[control & 7];
  o.char_encoding = kEncodings[(control >> 3) & 7];
  o.char_width = o.char_encoding == 'b' || o.char_encoding == 'l'   ? 2
                 : o.char_encoding == 'B' || o.char_encoding == 'L' ? 4
                                                                    : 1;
  if (control & 0x40) {
    o.show_offsets = true;
    o.offset_radix = 16;
  }
  if (control & 0x80) {
    o.utf8_mode = UNICODE_ESCAPE;
    o.char_encoding = 'S';
    o.char_width = 1;
  }
  scan_loaded_sections(input_path.c_str());
  return 0;
}
