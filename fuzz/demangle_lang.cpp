// The Rust, D and Ada demanglers called directly, so their own faults show without the
// dispatcher's choice of order. Byte 0 picks the language by its low two bits ('d' D,
// 'a' Ada, 'r' and 's' Rust); byte 1 bit 0 adds DEMANGLE_OPT_VERBOSE and bit 1 DEMANGLE_OPT_UNLIMITED_DEPTH; the
// rest, up to its first NUL, is the name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demangle/demangle.h"
#include "demangle/rust-demangle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint32_t options = 0;
  if (data[1] & 1) options |= DEMANGLE_OPT_VERBOSE;
  if (data[1] & 2) options |= DEMANGLE_OPT_UNLIMITED_DEPTH;
  std::string name(reinterpret_cast<const char *>(data + 2), size - 2);
  name.resize(std::strlen(name.c_str()));

  char *text = nullptr;
  switch (data[0] & 3) {
    case 2:
    case 3: {
      text = demangle_rust(name.c_str(), options);
      // The streaming form agrees with the collecting one.
      std::string streamed;
      auto emit = [](const char *s, size_t n, void *arg) {
        static_cast<std::string *>(arg)->append(s, n);
      };
      int ok = demangle_rust_callback(name.c_str(), options, emit, &streamed);
      if ((ok != 0) != (text != nullptr) || (text && streamed != text)) std::abort();
      break;
    }
    case 0:
      text = demangle_d(name.c_str(), options);
      break;
    case 1:
      text = demangle_ada(name.c_str());
      if (!text) std::abort();  // never null: an undecodable name comes back bracketed
      break;
  }
  std::free(text);
  return 0;
}
