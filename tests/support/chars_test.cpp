/*
 * Checks lookup tables indexed by a byte value: class bits, case maps and hex digit values. The
 * rows sit mostly at the edges of each range, such as '/', '0', '9' and ':', where an off-by-one
 * in a table would show. A separate loop covers the bytes from 0x80 up.
 */
#include "support/chars.h"

#include <gtest/gtest.h>

namespace {

using namespace sup;

struct ClassCase {
  unsigned char c;
  uint16_t bits;
};

// The comparison is on the whole bit set, so an extra bit fails as well as a missing one. Some
// entries are easy to get wrong: newline and carriage return are VSPACE while tab, \v and \f are
// NVSPACE; NUL is NVSPACE but not SPACE; '_' is both PUNCT and IDENT; digits are not IDENT.
const ClassCase kClasses[] = {
    {0x00, CHAR_CNTRL | CHAR_NVSPACE},
    {'\t', CHAR_BLANK | CHAR_CNTRL | CHAR_SPACE | CHAR_NVSPACE},
    {'\n', CHAR_CNTRL | CHAR_SPACE | CHAR_VSPACE},
    {'\v', CHAR_CNTRL | CHAR_SPACE | CHAR_NVSPACE},
    {'\f', CHAR_CNTRL | CHAR_SPACE | CHAR_NVSPACE},
    {'\r', CHAR_CNTRL | CHAR_SPACE | CHAR_VSPACE},
    {0x1f, CHAR_CNTRL},
    {' ', CHAR_BLANK | CHAR_PRINT | CHAR_SPACE | CHAR_NVSPACE},
    {'!', CHAR_PRINT | CHAR_PUNCT},
    {'/', CHAR_PRINT | CHAR_PUNCT},
    {'0', CHAR_DIGIT | CHAR_PRINT | CHAR_XDIGIT},
    {'9', CHAR_DIGIT | CHAR_PRINT | CHAR_XDIGIT},
    {':', CHAR_PRINT | CHAR_PUNCT},
    {'@', CHAR_PRINT | CHAR_PUNCT},
    {'A', CHAR_UPPER | CHAR_PRINT | CHAR_XDIGIT | CHAR_IDENT},
    {'F', CHAR_UPPER | CHAR_PRINT | CHAR_XDIGIT | CHAR_IDENT},
    {'G', CHAR_UPPER | CHAR_PRINT | CHAR_IDENT},
    {'Z', CHAR_UPPER | CHAR_PRINT | CHAR_IDENT},
    {'[', CHAR_PRINT | CHAR_PUNCT},
    {'_', CHAR_PRINT | CHAR_PUNCT | CHAR_IDENT},
    {'`', CHAR_PRINT | CHAR_PUNCT},
    {'a', CHAR_LOWER | CHAR_PRINT | CHAR_XDIGIT | CHAR_IDENT},
    {'f', CHAR_LOWER | CHAR_PRINT | CHAR_XDIGIT | CHAR_IDENT},
    {'g', CHAR_LOWER | CHAR_PRINT | CHAR_IDENT},
    {'z', CHAR_LOWER | CHAR_PRINT | CHAR_IDENT},
    {'{', CHAR_PRINT | CHAR_PUNCT},
    {'~', CHAR_PRINT | CHAR_PUNCT},
    {0x7f, CHAR_CNTRL},
    {0x80, 0},
    {0xe9, 0},
    {0xff, 0},
};

TEST(CharClasses, Table) {
  for (const auto &k : kClasses) EXPECT_EQ(char_classes[k.c], k.bits) << int(k.c);
  // Both names must refer to the same storage.
  EXPECT_EQ(&char_class_table[0], &char_classes[0]);
  // Evaluated at compile time, so char_is has to stay usable in constant expressions.
  static_assert(char_is('7', CHAR_DIGIT) && char_is('q', CHAR_LOWER) && !char_is(0xc0, CHAR_UPPER));
}

TEST(CharClasses, HighBytesHaveNoClass) {
  for (unsigned c = 0x80; c < 256; ++c) {
    EXPECT_EQ(char_classes[c], 0) << c;
    EXPECT_EQ(char_lower_map[c], c);
    EXPECT_EQ(char_upper_map[c], c);
    // The value 99 marks a byte that is no hex digit; real digits give 0 to 15.
    EXPECT_EQ(hex_digit_values[c], 99);
  }
}

TEST(CharClasses, CaseMaps) {
  const struct {
    unsigned char c, lower, upper;
  } kMaps[] = {{'A', 'a', 'A'}, {'Z', 'z', 'Z'}, {'a', 'a', 'A'}, {'z', 'z', 'Z'}, {'@', '@', '@'},
               {'[', '[', '['}, {'`', '`', '`'}, {'{', '{', '{'}, {'5', '5', '5'}};
  for (const auto &k : kMaps) {
    EXPECT_EQ(char_lower_map[k.c], k.lower) << k.c;
    EXPECT_EQ(char_upper_map[k.c], k.upper) << k.c;
  }
}

TEST(CharClasses, HexDigitValues) {
  hex_table_init();
  const struct {
    unsigned char c;
    unsigned value;
  } kHex[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
              {'g', 99}, {'G', 99}, {'/', 99}, {':', 99}, {0, 99},   {'x', 99}};
  for (const auto &k : kHex) EXPECT_EQ(hex_digit_values[k.c], k.value) << k.c;
}

}  // namespace
