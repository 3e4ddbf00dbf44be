// The strings run scanner over any bytes, in every encoding and display: the input scanned
// in place and read from a stream in small blocks must print what the plain per-character
// scanner prints.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tools/strings/scan_reference.h"
#include "tools/strings/options.h"
#include "tools/strings/scan.h"

namespace {

std::string scan(const uint8_t *data, size_t size, bool from_stream, size_t read_size) {
  char *text = nullptr;
  size_t length = 0;
  std::FILE *out = open_memstream(&text, &length);
  if (from_stream) {
    std::FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    scan_printable_runs_to(out, "name", in, 0, nullptr, 0, read_size);
    std::fclose(in);
  } else {
    scan_printable_runs_to(out, "name", nullptr, 0, data, size, read_size);
  }
  std::fclose(out);
  std::string result(text, length);
  std::free(text);
  return result;
}

}  // namespace

// Byte 0: encoding (bits 0-2), display (bits 3-5), "-w" (bit 6), offsets (bit 7);
// byte 1: the minimum run length (1 to 256); byte 2: the read size (1 to 256).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  static const char kEncodings[] = {'s', 'S', 'b', 'l', 'B', 'L', 's', 'S'};
  static const unicode_display kModes[] = {UNICODE_DEFAULT, UNICODE_LOCALE,    UNICODE_ESCAPE,
                                           UNICODE_HEX,     UNICODE_HIGHLIGHT, UNICODE_INVALID,
                                           UNICODE_DEFAULT, UNICODE_DEFAULT};
  strings_option_state o;
  o.char_encoding = kEncodings[data[0] & 7];
  o.utf8_mode = kModes[(data[0] >> 3) & 7];
  if (o.utf8_mode != UNICODE_DEFAULT) o.char_encoding = 'S';
  o.char_width = o.char_encoding == 'b' || o.char_encoding == 'l'   ? 2
                 : o.char_encoding == 'B' || o.char_encoding == 'L' ? 4
                                                                    : 1;
  o.accept_all_whitespace = (data[0] & 0x40) != 0;
  o.show_offsets = (data[0] & 0x80) != 0;
  o.offset_radix = 16;
  o.min_run_length = data[1] + 1u;
  strings_options = o;
  size_t read_size = data[2] + 1u;
  data += 3;
  size -= 3;

  std::string want = scan_reference::reference(o, std::string(data, data + size), 0);
  if (scan(data, size, false, read_size) != want) std::abort();
  if (scan(data, size, true, read_size) != want) std::abort();
  return 0;
}
