#pragma once
// Read-back helpers of the link tests, written from the ELF formats alone and sharing no
// code with the library: symbol lookups through ".hash" and ".gnu.hash", and walkers of
// ".gnu.version_d" and ".gnu.version_r". Each takes the section bytes as they would be
// written to the file (ELF32) and checks every offset before it follows it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace readback {

using Bytes = std::span<const unsigned char>;

uint32_t get16(Bytes b, uint64_t at, bool big);
uint32_t get32(Bytes b, uint64_t at, bool big);

// ".dynsym" and ".dynstr" of an ELF32 file.
struct DynamicSymbols {
  Bytes dynsym;
  Bytes dynstr;
  bool big = false;
  // The name of entry `index`; null when the entry or its name is outside the tables.
  const char *name(uint64_t index) const;
  uint64_t count() const { return dynsym.size() / 16; }
};
// A string of ".dynstr" at `offset`; null when it does not end inside the table.
const char *string_at(Bytes dynstr, uint64_t offset);

// The ".dynsym" index of `name` through the System V hash table (4-byte entries); 0 when
// absent, -1 when the table is malformed.
int64_t sysv_lookup(Bytes hash, const DynamicSymbols &symbols, std::string_view name);

struct GnuHashHeader {
  uint32_t bucket_count = 0;
  uint32_t symbol_offset = 0;
  uint32_t bloom_words = 0;
  uint32_t bloom_shift = 0;
};
bool gnu_hash_header(Bytes gnu_hash, bool big, GnuHashHeader *out);
// The ".dynsym" index of `name` through the GNU hash table with 32-bit Bloom words
// (Bloom filter, bucket, chain); 0 when absent, -1 when the table is malformed.
int64_t gnu_lookup(Bytes gnu_hash, const DynamicSymbols &symbols, std::string_view name);

uint32_t elf_hash(std::string_view name);
uint32_t gnu_hash(std::string_view name);

struct VersionDefinition {
  uint16_t version, flags, index, count;
  uint32_t hash;
  std::vector<std::string> names;  // the auxiliary records' names in chain order
};
// Walks `count` definitions; false when an offset leaves the section or a name the table.
bool walk_version_definitions(Bytes section, uint32_t count, Bytes dynstr, bool big,
                              std::vector<VersionDefinition> *out);

struct VersionNeedEntry {
  uint32_t hash;
  uint16_t flags, other;
  std::string name;
};
struct VersionNeed {
  uint16_t version;
  std::string file;
  std::vector<VersionNeedEntry> versions;
};
bool walk_version_needs(Bytes section, uint32_t count, Bytes dynstr, bool big,
                        std::vector<VersionNeed> *out);

}  // namespace readback
