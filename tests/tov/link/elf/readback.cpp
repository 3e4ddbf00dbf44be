// Read-back helpers of the link tests (see readback.h).

#include "tests/tov/link/elf/readback.h"

#include <cstring>

namespace readback {

namespace {

// Subtracts only after at <= b.size() is known, so neither side can wrap. Computing at + size
// instead could overflow for a huge offset and let it pass.
bool fits(Bytes b, uint64_t at, uint64_t size) { return at <= b.size() && b.size() - at >= size; }

}  // namespace

// An offset outside the bytes reads as 0, so a caller for whom 0 means something, such as an end
// of chain, has to check the range itself first.
uint32_t get16(Bytes b, uint64_t at, bool big) {
  if (!fits(b, at, 2)) return 0;
  return big ? (b[at] << 8) | b[at + 1] : b[at] | (b[at + 1] << 8);
}

uint32_t get32(Bytes b, uint64_t at, bool big) {
  if (!fits(b, at, 4)) return 0;
  uint32_t v = 0;
  // Byte i of the value, counted from the least significant, comes from offset 3 - i in big-endian
  // data. Bytes 12 34 56 78 give 0x12345678 when big is set and 0x78563412 otherwise.
  for (int i = 0; i < 4; ++i) v |= uint32_t{b[at + (big ? 3 - i : i)]} << (8 * i);
  return v;
}

const char *string_at(Bytes dynstr, uint64_t offset) {
  if (offset >= dynstr.size()) return nullptr;
  // The terminator must lie inside the table, otherwise a later strlen or comparison would run
  // past its end.
  const void *end = memchr(dynstr.data() + offset, 0, dynstr.size() - offset);
  return end ? reinterpret_cast<const char *>(dynstr.data() + offset) : nullptr;
}

const char *DynamicSymbols::name(uint64_t index) const {
  if (index >= count()) return nullptr;
  // An ELF32 symbol entry takes 16 bytes and starts with the string offset of its name.
  return string_at(dynstr, get32(dynsym, 16 * index, big));
}

uint32_t elf_hash(std::string_view name) {
  uint32_t h = 0;
  for (unsigned char c : name) {
    h = (h << 4) + c;
    // The top four bits are folded into bits 4 to 7 and then cleared, so h stays below 2^28 and
    // the next shift loses nothing. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
    uint32_t g = h & 0xf0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

uint32_t gnu_hash(std::string_view name) {
  uint32_t h = 5381;
  // Multiplies by 33 and adds the byte, modulo 2^32. "a" gives 5381 * 33 + 97 = 177670.
  for (unsigned char c : name) h = (h << 5) + h + c;
  return h;
}

int64_t sysv_lookup(Bytes hash, const DynamicSymbols &symbols, std::string_view name) {
  uint32_t nbucket = get32(hash, 0, symbols.big), nchain = get32(hash, 4, symbols.big);
  // Zero buckets must be refused before the modulo below. The sum is taken in 64 bits, so large
  // counts cannot wrap to a small size that seems to fit.
  if (nbucket == 0 || !fits(hash, 8, 4 * (uint64_t{nbucket} + nchain))) return -1;
  uint64_t chains = 8 + 4 * uint64_t{nbucket};
  uint32_t y = get32(hash, 8 + 4 * uint64_t{elf_hash(name) % nbucket}, symbols.big);
  // A chain visits each entry at most once.
  for (uint32_t steps = 0; y != 0; ++steps) {
    // Counting steps against nchain ends the walk of a chain that loops back on itself, which
    // would otherwise never reach 0.
    if (y >= nchain || steps > nchain) return -1;
    const char *n = symbols.name(y);
    if (!n) return -1;
    if (name == n) return y;
    y = get32(hash, chains + 4 * uint64_t{y}, symbols.big);
  }
  return 0;
}

bool gnu_hash_header(Bytes gnu_hash, bool big, GnuHashHeader *out) {
  if (!fits(gnu_hash, 0, 16)) return false;
  out->bucket_count = get32(gnu_hash, 0, big);
  out->symbol_offset = get32(gnu_hash, 4, big);
  out->bloom_words = get32(gnu_hash, 8, big);
  out->bloom_shift = get32(gnu_hash, 12, big);
  return true;
}

int64_t gnu_lookup(Bytes table, const DynamicSymbols &symbols, std::string_view name) {
  GnuHashHeader h;
  // A Bloom shift of 32 or more would shift the whole hash out of a 32-bit word.
  if (!gnu_hash_header(table, symbols.big, &h) || h.bucket_count == 0 || h.bloom_words == 0 ||
      h.bloom_shift >= 32)
    return -1;
  // The Bloom words follow the 16-byte header, then the buckets, then the chain words. With 2
  // Bloom words and 3 buckets, the buckets start at 24 and the chains at 36.
  uint64_t bloom = 16, buckets = bloom + 4 * uint64_t{h.bloom_words};
  uint64_t chains = buckets + 4 * uint64_t{h.bucket_count};
  // Covers the table only up to the end of the buckets. The header holds no chain length, so the
  // loop below checks each chain word before reading it.
  if (!fits(table, 16, chains - 16)) return -1;
  uint32_t v = gnu_hash(name);
  uint32_t word = get32(table, bloom + 4 * uint64_t{(v / 32) % h.bloom_words}, symbols.big);
  // Both bits are tested in the same word. Hash 177670 with a shift of 5 needs bits 6 and 16. A
  // clear bit proves the name absent, while two set bits only allow it to be present.
  uint32_t bits = (1u << (v % 32)) | (1u << ((v >> h.bloom_shift) % 32));
  if ((word & bits) != bits) return 0;
  uint32_t i = get32(table, buckets + 4 * uint64_t{v % h.bucket_count}, symbols.big);
  if (i == 0) return 0;
  // A bucket below symbol_offset would make the subtraction in the loop wrap.
  if (i < h.symbol_offset) return -1;
  for (;; ++i) {
    uint64_t at = chains + 4 * uint64_t{i - h.symbol_offset};
    if (!fits(table, at, 4) || i >= symbols.count()) return -1;
    uint32_t chain = get32(table, at, symbols.big);
    // The low bit of a chain word marks the end of its chain, so it is left out of the hash
    // comparison. Names can share a hash, hence the string comparison that follows.
    if ((chain | 1) == (v | 1)) {
      const char *n = symbols.name(i);
      if (!n) return -1;
      if (name == n) return i;
    }
    if (chain & 1) return 0;
  }
}

bool walk_version_definitions(Bytes section, uint32_t count, Bytes dynstr, bool big,
                              std::vector<VersionDefinition> *out) {
  out->clear();
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!fits(section, at, 20)) return false;
    VersionDefinition d;
    d.version = static_cast<uint16_t>(get16(section, at, big));
    d.flags = static_cast<uint16_t>(get16(section, at + 2, big));
    d.index = static_cast<uint16_t>(get16(section, at + 4, big));
    d.count = static_cast<uint16_t>(get16(section, at + 6, big));
    d.hash = get32(section, at + 8, big);
    // Offsets to auxiliary records count from the start of their definition, not of the section.
    uint64_t aux = at + get32(section, at + 12, big);
    for (uint16_t k = 0; k < d.count; ++k) {
      if (!fits(section, aux, 8)) return false;
      const char *name = string_at(dynstr, get32(section, aux, big));
      if (!name) return false;
      d.names.push_back(name);
      // A zero link ends the names early without failing. d.count keeps the stored number, so a
      // caller can compare it with names.size().
      uint32_t next = get32(section, aux + 4, big);
      if (next == 0) break;
      aux += next;
    }
    out->push_back(d);
    uint32_t next = get32(section, at + 16, big);
    // A zero link is right only on the last of the count records: with count 3, one on the second
    // record returns false. The records read so far stay in out.
    if (next == 0) return i + 1 == count;
    at += next;
  }
  return true;
}

bool walk_version_needs(Bytes section, uint32_t count, Bytes dynstr, bool big,
                        std::vector<VersionNeed> *out) {
  out->clear();
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!fits(section, at, 16)) return false;
    VersionNeed n;
    n.version = static_cast<uint16_t>(get16(section, at, big));
    uint16_t versions = static_cast<uint16_t>(get16(section, at + 2, big));
    const char *file = string_at(dynstr, get32(section, at + 4, big));
    if (!file) return false;
    n.file = file;
    // As with definitions, the offset is relative to this record. The links are unsigned and
    // nonzero when followed, so both walks only move forward.
    uint64_t aux = at + get32(section, at + 8, big);
    for (uint16_t k = 0; k < versions; ++k) {
      if (!fits(section, aux, 16)) return false;
      VersionNeedEntry e;
      e.hash = get32(section, aux, big);
      e.flags = static_cast<uint16_t>(get16(section, aux + 4, big));
      e.other = static_cast<uint16_t>(get16(section, aux + 6, big));
      const char *name = string_at(dynstr, get32(section, aux + 8, big));
      if (!name) return false;
      e.name = name;
      n.versions.push_back(e);
      uint32_t next = get32(section, aux + 12, big);
      if (next == 0) break;
      aux += next;
    }
    out->push_back(n);
    uint32_t next = get32(section, at + 12, big);
    if (next == 0) return i + 1 == count;
    at += next;
  }
  return true;
}

}  // namespace readback
