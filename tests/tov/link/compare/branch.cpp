// Branch-target decoding (see branch.h).

#include "tests/tov/link/compare/branch.h"

#include <vector>

namespace linkcmp {

namespace {

// The low `bits` bits of `v` as a signed number.
int32_t sign_extend(uint32_t v, unsigned bits) {
  // m is the sign bit; flipping it and subtracting it again extends the sign. For 8 bits, 0xfe ^
  // 0x80 = 0x7e, and 0x7e - 0x80 = -2.
  uint32_t m = 1u << (bits - 1);
  v &= (m << 1) - 1;
  return static_cast<int32_t>((v ^ m) - m);
}

}  // namespace

std::optional<Branch> decode_arm(uint32_t word, uint32_t address) {
  if ((word & 0x0e000000) != 0x0a000000) return std::nullopt;
  uint32_t pc = address + 8;
  // The field counts words: 0xfffffe is -2, so -8 bytes, which cancels the PC's +8 and makes a
  // branch to itself.
  int32_t offset = sign_extend(word & 0xffffff, 24) * 4;
  Branch b;
  // This comes before the link-bit test, because under condition 0xf bit 24 is H and not the link
  // bit.
  if ((word >> 28) == 0xf) {
    // BLX imm24: H supplies bit 1 of the Thumb target.
    b.call = true;
    b.to_thumb = true;
    b.target = pc + static_cast<uint32_t>(offset) + ((word >> 23) & 2);
    return b;
  }
  b.call = (word & 0x01000000) != 0;
  b.target = pc + static_cast<uint32_t>(offset);
  return b;
}

bool thumb_is_32bit(uint16_t first) {
  unsigned top = first >> 11;
  return top == 0x1d || top == 0x1e || top == 0x1f;
}

std::optional<Branch> decode_thumb(uint16_t first, uint16_t second, uint32_t address) {
  uint32_t pc = address + 4;
  Branch b;
  b.to_thumb = true;
  if (!thumb_is_32bit(first)) {
    b.length = 2;
    // Conditions 0xe and 0xf are left out: those encodings are UDF and SVC. 0xd0fe at 0x1000 gives
    // 0x1004 - 4 = 0x1000.
    if ((first & 0xf000) == 0xd000 && ((first >> 8) & 0xe) != 0xe) {  // B<c> T1
      b.target = pc + static_cast<uint32_t>(sign_extend(first & 0xff, 8) * 2);
      return b;
    }
    if ((first & 0xf800) == 0xe000) {  // B T2
      b.target = pc + static_cast<uint32_t>(sign_extend(first & 0x7ff, 11) * 2);
      return b;
    }
    return std::nullopt;
  }
  if ((first & 0xf800) != 0xf000 || (second & 0x8000) == 0) return std::nullopt;
  uint32_t s = (first >> 10) & 1, j1 = (second >> 13) & 1, j2 = (second >> 11) & 1;
  uint32_t imm11 = second & 0x7ff;
  // Bits 15, 14 and 12 choose the form; bits 13 and 11 are J1 and J2 and must stay out of the
  // mask.
  unsigned kind = second & 0xd000;
  if (kind == 0x8000) {                                // B<c>.W T3: S:J2:J1:imm6:imm11:0
    if (((first >> 7) & 7) == 7) return std::nullopt;  // cond 111x: not a branch
    uint32_t imm6 = first & 0x3f;
    // J1 and J2 go in unchanged here, unlike in T4. 0xf012 0x81a2 at 0x1000 gives 0x12344 + 0x1004
    // = 0x13348.
    uint32_t v = (s << 20) | (j2 << 19) | (j1 << 18) | (imm6 << 12) | (imm11 << 1);
    b.target = pc + static_cast<uint32_t>(sign_extend(v, 21));
    return b;
  }
  // BL, BLX and B.W T4: S:I1:I2:imm10:imm11:0 with I = NOT(J XOR S).
  uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1, imm10 = first & 0x3ff;
  // When both J bits are set, I1 and I2 equal S and merely repeat the sign, which is how the older
  // BL pairs decode by the same formula.
  uint32_t v = (s << 24) | (i1 << 23) | (i2 << 22) | (imm10 << 12) | (imm11 << 1);
  int32_t offset = sign_extend(v, 25);
  if (kind == 0x9000) {
    b.target = pc + static_cast<uint32_t>(offset);
    return b;
  }
  b.call = true;
  if (kind == 0xd000) {
    b.target = pc + static_cast<uint32_t>(offset);
    return b;
  }
  // BLX: an ARM target from the word-aligned PC; the low bit of imm11 must be clear.
  if (second & 1) return std::nullopt;
  b.to_thumb = false;
  // From 0x1002 the PC is 0x1006, aligned to 0x1004; an offset of 0x100 then gives 0x1104.
  b.target = (pc & ~3u) + static_cast<uint32_t>(offset);
  return b;
}

std::optional<WideMove> decode_arm_move(uint32_t word) {
  if ((word >> 28) == 0xf ||
      ((word & 0x0ff00000) != 0x03000000 && (word & 0x0ff00000) != 0x03400000))
    return std::nullopt;
  // Bit 22 tells MOVT from MOVW. 0xe34a1bcd joins 0xa000 and 0xbcd into 0xabcd for r1.
  return WideMove{(word & 0x00400000) != 0, (word >> 12) & 15,
                  static_cast<uint16_t>(((word >> 4) & 0xf000) | (word & 0xfff))};
}

std::optional<WideMove> decode_thumb_move(uint16_t first, uint16_t second) {
  if (((first & 0xfbf0) != 0xf240 && (first & 0xfbf0) != 0xf2c0) || (second & 0x8000))
    return std::nullopt;
  // The immediate is imm4:i:imm3:imm8. 0xf241 0x2234 gives 0x1000 + 0 + 0x200 + 0x34 = 0x1234.
  uint32_t imm = ((first & 0xf) << 12) | (((first >> 10) & 1) << 11) | (((second >> 12) & 7) << 8) |
                 (second & 0xff);
  return WideMove{(first & 0x0080) != 0, (second >> 8) & 15u, static_cast<uint16_t>(imm)};
}

namespace {

// An instruction unit in its own byte order, which differs from the data's in BE8 images.
std::optional<uint32_t> code(const Image &image, uint32_t at, uint32_t size) {
  // Thumb callers ask for one halfword at a time, since a 4-byte read would not keep the two
  // halves in instruction order for both byte orders.
  std::vector<unsigned char> b;
  if (!read_bytes(image, at, size, &b)) return std::nullopt;
  uint32_t v = 0;
  for (uint32_t i = 0; i < size; ++i)
    v |= uint32_t{b[image.code_big() ? size - 1 - i : i]} << (8 * i);
  return v;
}

}  // namespace

std::optional<WideMove> wide_move_at(const Image &image, uint32_t address, bool thumb) {
  if (!thumb) {
    std::optional<uint32_t> w = code(image, address, 4);
    return w ? decode_arm_move(*w) : std::nullopt;
  }
  // A 16-bit instruction is no wide move, so failing when the second halfword cannot be read loses
  // nothing.
  std::optional<uint32_t> first = code(image, address, 2), second = code(image, address + 2, 2);
  if (!first || !second) return std::nullopt;
  return decode_thumb_move(static_cast<uint16_t>(*first), static_cast<uint16_t>(*second));
}

std::optional<Branch> branch_at(const Image &image, uint32_t address, bool thumb) {
  auto code = [&](uint32_t at, uint32_t size) { return linkcmp::code(image, at, size); };
  if (!thumb) {
    std::optional<uint32_t> w = code(address, 4);
    return w ? decode_arm(*w, address) : std::nullopt;
  }
  std::optional<uint32_t> first = code(address, 2);
  if (!first) return std::nullopt;
  uint32_t second = 0;
  // The second halfword is read only when needed, so a 16-bit branch in the last two bytes of a
  // segment still decodes.
  if (thumb_is_32bit(static_cast<uint16_t>(*first))) {
    std::optional<uint32_t> h = code(address + 2, 2);
    if (!h) return std::nullopt;
    second = *h;
  }
  return decode_thumb(static_cast<uint16_t>(*first), static_cast<uint16_t>(second), address);
}

unsigned instruction_length(const Image &image, uint32_t address, bool thumb) {
  if (!thumb) return 4;
  std::vector<unsigned char> b;
  // Unreadable bytes count as length 2, so a caller stepping by the result still moves forward.
  if (!read_bytes(image, address, 2, &b)) return 2;
  uint16_t first =
      static_cast<uint16_t>(image.code_big() ? (b[0] << 8) | b[1] : (b[1] << 8) | b[0]);
  return thumb_is_32bit(first) ? 4 : 2;
}

}  // namespace linkcmp
