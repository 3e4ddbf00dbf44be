#pragma once
// What the SFrame decoder and encoder share: the FRE info byte, the header's validity,
// and the walk that checks an image's sub-sections and can turn it into the other byte
// order.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tov/sframe/sframe.h"

namespace sframe_internal {

inline constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// Whether SFRAME_DEBUG was set when the process first decoded an image.
bool debug_enabled();
void read_debug_switch();

inline unsigned fre_offset_count(uint8_t info) { return (info >> 1) & 0xf; }
// The width code of the FRE's offsets (0 one byte, 1 two, 2 four, 3 invalid).
unsigned fre_offset_width_code(uint8_t info);
// Bytes of each offset, 0 for the invalid code.
unsigned fre_offset_size(uint8_t info);
inline bool fre_info_valid(uint8_t info) {
  return fre_offset_count(info) <= SFRAME_FRE_MAX_OFFSETS && fre_offset_size(info) != 0;
}

inline unsigned fde_fre_type(uint8_t info) { return info & 0xf; }
inline unsigned fde_type(uint8_t info) { return (info >> 4) & 1; }

bool header_valid(const sframe_header &h);

// Where the sub-sections lie in an image whose header has been read.
struct SubSections {
  uint64_t fde_begin = 0;
  uint64_t fre_begin = 0;
};
SubSections sub_sections(const sframe_header &h);

// Where each FRE starts within the FRE sub-section, FDE by FDE, and the index in that
// list of each FDE's first FRE.
struct FreIndex {
  std::vector<uint32_t> fre_starts;
  std::vector<uint32_t> fde_first_fre;
};

// Checks the FDE and FRE sub-sections of `image`, whose fields are in the byte order
// `big_endian` and whose header (read into `h`, host values) must be valid. The FDE
// sub-section must lie before the FRE sub-section, the image must end where the FRE
// sub-section ends, every FDE's FRE type and every FRE's info byte must be valid, every
// FRE must lie within the FRE sub-section, the FREs of different FDEs must not overlap,
// and the FREs must add up to the header's FRE count and FRE length. When `flipped` is
// not empty (a copy of the image) every multi-byte field of the sub-sections is written
// into it in the other byte order. When `index` is given it is filled. Answers 0,
// SFRAME_ERROR_BAD_BUFFER or SFRAME_ERROR_NO_MEMORY.
int check_sub_sections(std::span<const unsigned char> image, bool big_endian,
                       const sframe_header &h, std::span<unsigned char> flipped, FreIndex *index);

}  // namespace sframe_internal
