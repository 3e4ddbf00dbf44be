#pragma once
// Intel Hex and S-record lines built from the bytes they are to hold, for the section-mode
// tests: every section of such a file starts at the first character of its first record.

#include <cstdio>
#include <string>
#include <string_view>

namespace hex_records {

inline std::string hex_byte(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xff);
  return text;
}

// ":LLAAAATT<data>CC" and a newline; the checksum makes the byte sum 0 modulo 256.
inline std::string ihex(unsigned address, unsigned type, std::string_view data) {
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xff) + type;
  std::string line = ":" + hex_byte(static_cast<unsigned>(data.size())) + hex_byte(address >> 8) +
                     hex_byte(address) + hex_byte(type);
  for (unsigned char c : data) {
    line += hex_byte(c);
    sum += c;
  }
  return line + hex_byte(0x100 - (sum & 0xff)) + "\n";
}

// Data records of 16 bytes each from `address` on.
inline std::string ihex_data(unsigned address, std::string_view data) {
  std::string text;
  for (size_t at = 0; at < data.size(); at += 16)
    text += ihex(address + static_cast<unsigned>(at), 0, data.substr(at, 16));
  return text;
}

inline const std::string kIhexEnd = ":00000001FF\n";

// "S1" data records (16-bit addresses) of 16 bytes each; the checksum is the ones'
// complement of the sum of count, address and data bytes.
inline std::string srec_data(unsigned address, std::string_view data) {
  std::string text;
  for (size_t at = 0; at < data.size(); at += 16) {
    std::string_view part = data.substr(at, 16);
    unsigned a = address + static_cast<unsigned>(at);
    unsigned count = static_cast<unsigned>(part.size()) + 3;
    unsigned sum = count + (a >> 8) + (a & 0xff);
    std::string line = "S1" + hex_byte(count) + hex_byte(a >> 8) + hex_byte(a);
    for (unsigned char c : part) {
      line += hex_byte(c);
      sum += c;
    }
    text += line + hex_byte(~sum) + "\n";
  }
  return text;
}

inline const std::string kSrecEnd = "S9030000FC\n";

}  // namespace hex_records
