#pragma once
// Decoding of the ARM and Thumb instructions that name an address in themselves: the
// branches whose target is in the instruction:
// ARM B, BL and BLX (imm24); Thumb B (16-bit, conditional and not), B.W (conditional and
// not), BL and BLX, which also decodes the two-halfword BL and BLX of Thumb before
// Thumb-2 (their J bits are both set); and the MOVW/MOVT pairs that build an address.

#include <cstdint>
#include <optional>

#include "tests/tov/link/compare/elf-image.h"

namespace linkcmp {

struct Branch {
  uint32_t target = 0;
  bool call = false;      // BL or BLX; false for B
  bool to_thumb = false;  // the state at the target
  unsigned length = 4;    // bytes of the instruction
};

// `address` is the instruction's own address (the PC reads it plus 8 in ARM state and
// plus 4 in Thumb state).
std::optional<Branch> decode_arm(uint32_t word, uint32_t address);
// `second` is read only for a 32-bit instruction (first halfword 0b11101, 0b11110 or
// 0b11111 in its top five bits).
std::optional<Branch> decode_thumb(uint16_t first, uint16_t second, uint32_t address);
bool thumb_is_32bit(uint16_t first);

// The branch at `address` of a loaded image in the given state; none when the bytes are not
// there or hold no such branch.
std::optional<Branch> branch_at(const Image &image, uint32_t address, bool thumb);
// MOVW and MOVT with their 16-bit immediate: ARM (A2/A1) and Thumb (T3/T1).
struct WideMove {
  bool top = false;  // MOVT
  unsigned reg = 0;
  uint16_t imm = 0;
};
std::optional<WideMove> decode_arm_move(uint32_t word);
std::optional<WideMove> decode_thumb_move(uint16_t first, uint16_t second);
std::optional<WideMove> wide_move_at(const Image &image, uint32_t address, bool thumb);

// The bytes of the instruction at `address` in the given state (2 or 4).
unsigned instruction_length(const Image &image, uint32_t address, bool thumb);

}  // namespace linkcmp
