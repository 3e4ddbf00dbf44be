#pragma once
// Builds ".sframe" images byte by byte from a description, in either byte order, for the
// tests: the header, an optional auxiliary header and gaps before each sub-section (the
// header's offsets say where they are), FDEs whose FRE offsets count the FRE bytes laid
// out so far, and the FREs.

#include <cstdint>
#include <cstring>
#include <vector>

#include "tov/sframe/sframe.h"

namespace sframe_test {

// No SFrame ABI code exists for 32-bit ARM: the tests use one no ABI has.
inline constexpr uint8_t kPlaceholderAbi = 0x7e;

// The FRE info byte: bit 0 the CFA base (set: frame pointer), bits 1-4 the offset count,
// bits 5-6 the offset width code, bit 7 a mangled return address.
constexpr uint8_t fre_info(unsigned count, unsigned width_code, bool fp_base = false,
                           bool mangled = false) {
  return static_cast<uint8_t>((fp_base ? 1 : 0) | count << 1 | width_code << 5 |
                              (mangled ? 0x80 : 0));
}

struct FreSpec {
  uint32_t start;
  uint8_t info;
  std::vector<int32_t> offsets;
};

struct FdeSpec {
  int32_t start;
  uint32_t size;
  uint8_t info;  // FRE type + 16 x FDE type
  uint8_t rep_block = 0;
  std::vector<FreSpec> fres;
};

struct ImageSpec {
  uint8_t version = SFRAME_VERSION_2;
  uint8_t flags = SFRAME_F_FDE_SORTED;
  uint8_t abi = kPlaceholderAbi;
  int8_t fixed_fp = 0, fixed_ra = 0;
  uint8_t aux_len = 0;
  uint32_t fde_gap = 0;  // bytes between the auxiliary header and the FDEs
  uint32_t fre_gap = 0;  // bytes between the FDEs and the FREs
  std::vector<FdeSpec> fdes;
};

class Bytes {
 public:
  explicit Bytes(bool big) : big_(big) {}
  void put(uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      unsigned shift = 8 * (big_ ? width - 1 - i : i);
      b.push_back(static_cast<unsigned char>(v >> shift));
    }
  }
  std::vector<unsigned char> b;

 private:
  bool big_;
};

inline unsigned width_of(uint8_t info) {
  static constexpr unsigned kWidths[4] = {1, 2, 4, 0};
  return kWidths[(info >> 5) & 3];
}

inline unsigned addr_width(uint8_t fde_info) {
  static constexpr unsigned kWidths[3] = {1, 2, 4};
  return kWidths[fde_info & 0xf];
}

inline std::vector<unsigned char> build(const ImageSpec &s, bool big) {
  Bytes fres(big);
  std::vector<uint32_t> fre_offs;
  uint32_t fre_count = 0;
  for (const FdeSpec &f : s.fdes) {
    fre_offs.push_back(static_cast<uint32_t>(fres.b.size()));
    for (const FreSpec &r : f.fres) {
      fres.put(r.start, addr_width(f.info));
      fres.put(r.info, 1);
      for (int32_t o : r.offsets) fres.put(static_cast<uint32_t>(o), width_of(r.info));
      ++fre_count;
    }
  }
  Bytes out(big);
  const uint32_t fde_bytes = static_cast<uint32_t>(20 * s.fdes.size());
  out.put(SFRAME_MAGIC, 2);
  out.put(s.version, 1);
  out.put(s.flags, 1);
  out.put(s.abi, 1);
  out.put(static_cast<uint8_t>(s.fixed_fp), 1);
  out.put(static_cast<uint8_t>(s.fixed_ra), 1);
  out.put(s.aux_len, 1);
  out.put(s.fdes.size(), 4);
  out.put(fre_count, 4);
  out.put(fres.b.size(), 4);
  out.put(s.fde_gap, 4);
  out.put(s.fde_gap + fde_bytes + s.fre_gap, 4);
  for (unsigned i = 0; i < s.aux_len; ++i) out.put(0xa0 + i, 1);
  for (unsigned i = 0; i < s.fde_gap; ++i) out.put(0xee, 1);
  for (size_t i = 0; i < s.fdes.size(); ++i) {
    const FdeSpec &f = s.fdes[i];
    out.put(static_cast<uint32_t>(f.start), 4);
    out.put(f.size, 4);
    out.put(fre_offs[i], 4);
    out.put(f.fres.size(), 4);
    out.put(f.info, 1);
    out.put(f.rep_block, 1);
    out.put(0, 2);
  }
  for (unsigned i = 0; i < s.fre_gap; ++i) out.put(0xdd, 1);
  out.b.insert(out.b.end(), fres.b.begin(), fres.b.end());
  return out.b;
}

// The in-memory FRE the decoder should hand out for a description: offsets packed at
// their width in host byte order.
inline sframe_fre expected_fre(const FreSpec &r) {
  sframe_fre f;
  f.fre_start_addr = r.start;
  f.fre_info = r.info;
  unsigned w = width_of(r.info);
  for (size_t i = 0; i < r.offsets.size(); ++i) {
    int8_t v1 = static_cast<int8_t>(r.offsets[i]);
    int16_t v2 = static_cast<int16_t>(r.offsets[i]);
    int32_t v4 = r.offsets[i];
    const void *src = w == 1   ? static_cast<const void *>(&v1)
                      : w == 2 ? static_cast<const void *>(&v2)
                               : static_cast<const void *>(&v4);
    memcpy(f.fre_stack_offsets + i * w, src, w);
  }
  return f;
}

// An image of three functions with rows of every FRE type and offset width, fixed
// offsets in neither, and a frame-pointer based, mangled row.
inline ImageSpec three_functions() {
  ImageSpec s;
  s.fdes = {
      {0x100,
       0x40,
       0x00,
       0,
       {{0x0, fre_info(1, 0), {8}},
        {0x4, fre_info(2, 0), {16, -8}},
        {0x20, fre_info(3, 0, true), {16, -8, -16}}}},
      {0x200,
       0x1234,
       0x01,
       0,
       {{0x0, fre_info(1, 1), {0x300}}, {0x1000, fre_info(2, 1, false, true), {-0x300, -4}}}},
      {0x20000,
       0x12345,
       0x02,
       0,
       {{0x0, fre_info(1, 2), {0x12345678}},
        {0x10, fre_info(2, 2), {-0x100000, 0x7fffffff}},
        {0x12000, fre_info(0, 0), {}},
        {0x12344, fre_info(3, 1, true), {12, -4, -8}}}},
  };
  return s;
}

}  // namespace sframe_test
