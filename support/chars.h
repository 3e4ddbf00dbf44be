#pragma once
// Locale-independent character classes, case maps and hex-digit values, indexed by an
// unsigned byte. Bytes 0x80-0xff belong to no class and map to themselves.

#include <cstdint>

namespace sup {

inline constexpr uint16_t CHAR_BLANK = 0x1;      // tab, space
inline constexpr uint16_t CHAR_CNTRL = 0x2;      // 0x00-0x1f, 0x7f
inline constexpr uint16_t CHAR_DIGIT = 0x4;      // 0-9
inline constexpr uint16_t CHAR_LOWER = 0x8;      // a-z
inline constexpr uint16_t CHAR_PRINT = 0x10;     // 0x20-0x7e
inline constexpr uint16_t CHAR_PUNCT = 0x20;     // printable, not blank, letter or digit
inline constexpr uint16_t CHAR_SPACE = 0x40;     // 0x09-0x0d, space
inline constexpr uint16_t CHAR_UPPER = 0x80;     // A-Z
inline constexpr uint16_t CHAR_XDIGIT = 0x100;   // 0-9, A-F, a-f
inline constexpr uint16_t CHAR_IDENT = 0x200;    // letters and '_'
inline constexpr uint16_t CHAR_VSPACE = 0x400;   // newline, carriage return
inline constexpr uint16_t CHAR_NVSPACE = 0x800;  // NUL, tab, vertical tab, form feed, space

namespace detail {

constexpr uint16_t char_class_of(unsigned c) {
  uint16_t bits = 0;
  bool digit = c >= '0' && c <= '9', lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
  if (c == '\t' || c == ' ') bits |= CHAR_BLANK;
  if (c < 0x20 || c == 0x7f) bits |= CHAR_CNTRL;
  if (digit) bits |= CHAR_DIGIT;
  if (lower) bits |= CHAR_LOWER;
  if (upper) bits |= CHAR_UPPER;
  if (c >= 0x20 && c <= 0x7e) bits |= CHAR_PRINT;
  if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
      (c >= 0x7b && c <= 0x7e))
    bits |= CHAR_PUNCT;
  if ((c >= 0x09 && c <= 0x0d) || c == ' ') bits |= CHAR_SPACE;
  if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= CHAR_XDIGIT;
  if (lower || upper || c == '_') bits |= CHAR_IDENT;
  if (c == '\n' || c == '\r') bits |= CHAR_VSPACE;
  if (c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ') bits |= CHAR_NVSPACE;
  return bits;
}

constexpr auto make_classes() {
  struct T {
    uint16_t v[256];
  } t{};
  for (unsigned c = 0; c < 256; ++c) t.v[c] = char_class_of(c);
  return t;
}
constexpr auto make_lower() {
  struct T {
    unsigned char v[256];
  } t{};
  for (unsigned c = 0; c < 256; ++c)
    t.v[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}
constexpr auto make_upper() {
  struct T {
    unsigned char v[256];
  } t{};
  for (unsigned c = 0; c < 256; ++c)
    t.v[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return t;
}
constexpr auto make_hex() {
  struct T {
    unsigned char v[256];
  } t{};
  for (unsigned c = 0; c < 256; ++c)
    t.v[c] = static_cast<unsigned char>(c >= '0' && c <= '9'   ? c - '0'
                                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : 99);
  return t;
}

inline constexpr auto classes_data = make_classes();
inline constexpr auto lower_data = make_lower();
inline constexpr auto upper_data = make_upper();
inline constexpr auto hex_data = make_hex();

}  // namespace detail

inline constexpr const uint16_t (&char_classes)[256] = detail::classes_data.v;
// The same table under the name some callers use for it.
inline constexpr const uint16_t (&char_class_table)[256] = detail::classes_data.v;
inline constexpr const unsigned char (&char_lower_map)[256] = detail::lower_data.v;
inline constexpr const unsigned char (&char_upper_map)[256] = detail::upper_data.v;
// 0-15 for a hex digit, 99 for every other byte.
inline constexpr const unsigned char (&hex_digit_values)[256] = detail::hex_data.v;

// The table is constant data; kept for callers that expect to initialise it.
inline void hex_table_init() {}

// True when byte c has any of the class bits.
constexpr bool char_is(unsigned char c, uint16_t bits) { return (char_classes[c] & bits) != 0; }
constexpr unsigned char char_to_lower(unsigned char c) { return char_lower_map[c]; }
constexpr unsigned char char_to_upper(unsigned char c) { return char_upper_map[c]; }
constexpr bool is_hex_digit(unsigned char c) { return hex_digit_values[c] != 99; }

}  // namespace sup
