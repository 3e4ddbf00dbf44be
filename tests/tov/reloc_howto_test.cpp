// The relocation description keeps its bit fields in one 32-bit word, lowest bit first.

#include <gtest/gtest.h>

#include <cstring>

#include "tov/reloc.h"

namespace {

uint32_t packed_word(const reloc_howto_type &howto) {
  uint32_t word;
  memcpy(&word, reinterpret_cast<const char *>(&howto) + sizeof howto.type, sizeof word);
  return word;
}

TEST(RelocHowto, FieldsSitAtTheirBitsOfThePackedWord) {
  struct Case {
    const char *field;
    reloc_howto_type howto;
    uint32_t word;
  };
  const Case kCases[] = {
      {"size_bytes", {.size_bytes = 8}, 8u},
      {"bit_size", {.bit_size = 64}, 64u << 4},
      {"right_shift", {.right_shift = 63}, 63u << 11},
      {"bit_pos", {.bit_pos = 63}, 63u << 17},
      {"overflow_check", {.overflow_check = COMPLAIN_OVERFLOW_UNSIGNED}, 3u << 23},
      {"negate", {.negate = 1}, 1u << 25},
      {"pc_relative", {.pc_relative = 1}, 1u << 26},
      {"addend_in_contents", {.addend_in_contents = 1}, 1u << 27},
      {"pc_from_field", {.pc_from_field = 1}, 1u << 28},
      {"addend_only", {.addend_only = 1}, 1u << 29},
  };
  for (const Case &c : kCases) EXPECT_EQ(packed_word(c.howto), c.word) << c.field;
}

}  // namespace
