// The C++ and Java demanglers called directly. Byte 0 is the low byte of the option word
// (parameters, Java printing, verbose, types, return-type placement), byte 1 bit 0 adds
// DEMANGLE_OPT_UNLIMITED_DEPTH and bit 1 selects the Java entry; the rest, up to its first
// NUL, is the name. The collecting and the streaming entries must agree, and no text may
// outgrow the per-call output budget.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demangle/itanium.h"
#include "demangle/demangle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint32_t options = data[0] & 0x7f;
  if (data[1] & 1) options |= DEMANGLE_OPT_UNLIMITED_DEPTH;
  bool java = (data[1] & 2) != 0;
  std::string name(reinterpret_cast<const char *>(data + 2), size - 2);
  name.resize(std::strlen(name.c_str()));

  char *text = java ? demangle_java(name.c_str()) : demangle_cxx(name.c_str(), options);
  std::string streamed;
  auto emit = [](const char *s, size_t n, void *arg) {
    static_cast<std::string *>(arg)->append(s, n);
  };
  int ok = java ? demangle_java_callback(name.c_str(), emit, &streamed)
                : demangle_cxx_callback(name.c_str(), options, emit, &streamed);
  if ((ok != 0) != (text != nullptr) || (text && streamed != text)) std::abort();
  if (text && std::strlen(text) > 64 * name.size() + 65536) std::abort();
  std::free(text);
  cxx_constructor_kind(name.c_str());
  return 0;
}
