#pragma once
// Archives written byte by byte for the archive tests, and a small object format whose
// vector reads them: a member whose data begin "OBJ" is an object with one code section
// as large as the member.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tov/archive.h"
#include "tov/tov.h"

namespace artest {

// A 60-byte member header: the name field as given (padded with blanks to 16), date 0,
// user and group 0, mode 644, the size and the terminator.
inline std::string header(std::string_view name, uint64_t size, std::string_view size_field = {},
                          std::string_view terminator = "`\n") {
  char buf[61];
  std::string sz = size_field.empty() ? std::to_string(size) : std::string(size_field);
  snprintf(buf, sizeof buf, "%-16.16s%-12s%-6s%-6s%-8s%-10.10s", std::string(name).c_str(), "0",
           "0", "0", "644", sz.c_str());
  std::string h(buf, 58);
  h += terminator;
  return h;
}

// A header, the data and the padding byte that brings the next header to an even offset.
inline std::string member(std::string_view name, std::string_view data) {
  std::string m = header(name, data.size());
  m += data;
  if (data.size() & 1) m += '\n';
  return m;
}

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
inline std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
inline std::string be64(uint64_t v) {
  return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// COFF map data: the count, the offsets, the names (given with their NULs).
inline std::string coff_map(const std::vector<uint32_t> &offsets, std::string_view names) {
  std::string d = be32(static_cast<uint32_t>(offsets.size()));
  for (uint32_t o : offsets) d += be32(o);
  d += names;
  return d;
}

inline std::string map64(const std::vector<uint64_t> &offsets, std::string_view names) {
  std::string d = be64(offsets.size());
  for (uint64_t o : offsets) d += be64(o);
  d += names;
  while (d.size() % 8) d += '\0';
  return d;
}

// BSD map data in little-endian order: entries of (name offset, member offset).
inline std::string bsd_map_le(const std::vector<std::pair<uint32_t, uint32_t>> &entries,
                              std::string_view strings) {
  std::string d = le32(static_cast<uint32_t>(entries.size() * 8));
  for (auto [n, o] : entries) d += le32(n) + le32(o);
  d += le32(static_cast<uint32_t>(strings.size()));
  d += strings;
  return d;
}

// The test vectors: copies of the binary vector with the archive slots and an object
// recogniser of their own; one per byte order, and a third of the same order as the
// first for detection over several candidates.
const tov_target &little_target();
const tov_target &big_target();
const tov_target &second_little_target();

// Opens a file of the scratch area with the given vector named explicitly.
tov *open_with(const std::string &path, const tov_target &target);

}  // namespace artest
