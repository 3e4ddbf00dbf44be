// demangle_name under every style and option word. The input's first three bytes choose them
// (readable characters give the usual words, so seeds stay text), the rest is the name.
//   byte 0: style, ('0' + n) selects row n of the style table (taken modulo its seven rows);
//   byte 1: the option bits 0x1 to 0x40, XOR 0x40 ('K' is 0x0b, the desmo default);
//   byte 2: bit 0 adds DEMANGLE_OPT_UNLIMITED_DEPTH, bits 1 to 3 put a style bit into the
//           options themselves (0: none), bit 7 takes the whole word from bytes 3 to 6.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demangle/demangle.h"

namespace {

constexpr uint32_t kOptionStyles[8] = {
    0,
    DEMANGLE_STYLE_AUTO,
    DEMANGLE_STYLE_YINT_V3,
    DEMANGLE_STYLE_JAVA,
    DEMANGLE_STYLE_ARDO,
    DEMANGLE_STYLE_DLANG,
    DEMANGLE_STYLE_RUST,
    DEMANGLE_STYLE_DLANG | DEMANGLE_STYLE_ARDO,  // several style bits at once
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  int rows = 0;
  while (demangle_style_table[rows].name != nullptr) ++rows;
  set_demangle_style(demangle_style_table[static_cast<uint8_t>(data[0] - '0') % rows].style);

  uint32_t options = (data[1] ^ 0x40u) & 0x7fu;
  if (data[2] & 1) options |= DEMANGLE_OPT_UNLIMITED_DEPTH;
  options |= kOptionStyles[(data[2] >> 1) & 7];
  size_t skip = 3;
  if ((data[2] & 0x80) && size >= 7) {
    std::memcpy(&options, data + 3, 4);
    skip = 7;
  }

  // The name ends at the first NUL, as it does for every caller.
  std::string name(reinterpret_cast<const char *>(data + skip), size - skip);
  name.resize(std::strlen(name.c_str()));

  bool might = demangle_name_might_decode(name.c_str(), options);
  char *text = demangle_name(name.c_str(), options);
  // The prefix check must never turn away a name that decodes.
  if (text != nullptr && !might) std::abort();
  std::free(text);
  return 0;
}
