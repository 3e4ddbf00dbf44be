#pragma once
// A small decoder of the ARM and Thumb instruction fields that relocations fill, for the
// relocation tests: branch destinations from the address of the instruction, immediates
// of MOVW/MOVT, ADD/SUB and the loads. Written from the architecture's encodings.

#include <cstdint>

namespace armdecode {

inline int64_t sext(uint64_t value, unsigned bits) {
  const uint64_t sign = uint64_t{1} << (bits - 1);
  value &= (sign << 1) - 1;
  return static_cast<int64_t>((value ^ sign) - sign);
}

// ARM B, BL (bit 24), BLX immediate (condition 0xf; H in bit 24).
struct ArmBranch {
  bool is_branch = false;
  bool link = false;
  bool blx = false;
  uint32_t cond = 0;
  uint64_t target = 0;
};
inline ArmBranch arm_branch(uint32_t insn, uint64_t pc_of_insn) {
  ArmBranch b;
  if (((insn >> 25) & 7) != 5) return b;
  b.is_branch = true;
  b.cond = insn >> 28;
  const int64_t offset = sext(insn & 0xffffff, 24) * 4;
  if (b.cond == 0xf) {
    b.blx = b.link = true;
    b.target = pc_of_insn + 8 + offset + (((insn >> 24) & 1) << 1);
  } else {
    b.link = (insn >> 24) & 1;
    b.target = pc_of_insn + 8 + offset;
  }
  return b;
}

// Thumb 32-bit BL, BLX and B.W (encoding T4), first halfword `upper`.
enum class ThumbBranchKind { none, bl, blx, b_w };
struct ThumbBranch {
  ThumbBranchKind kind = ThumbBranchKind::none;
  uint64_t target = 0;
};
inline ThumbBranch thumb_long_branch(uint32_t upper, uint32_t lower, uint64_t pc_of_insn) {
  ThumbBranch b;
  if ((upper & 0xf800) != 0xf000 || !(lower & 0x8000)) return b;
  const uint32_t s = (upper >> 10) & 1;
  const uint32_t i1 = ~(((lower >> 13) & 1) ^ s) & 1;
  const uint32_t i2 = ~(((lower >> 11) & 1) ^ s) & 1;
  const int64_t offset = sext(
      (s << 24) | (i1 << 23) | (i2 << 22) | ((upper & 0x3ff) << 12) | ((lower & 0x7ff) << 1), 25);
  const bool bit14 = (lower >> 14) & 1;
  const bool bit12 = (lower >> 12) & 1;
  if (bit14 && bit12) {
    b.kind = ThumbBranchKind::bl;
    b.target = pc_of_insn + 4 + offset;
  } else if (bit14 && !bit12) {
    b.kind = ThumbBranchKind::blx;
    b.target = ((pc_of_insn + 4) & ~uint64_t{3}) + offset;
  } else if (!bit14 && bit12) {
    b.kind = ThumbBranchKind::b_w;
    b.target = pc_of_insn + 4 + offset;
  }
  return b;
}

// Thumb B<c>.W (encoding T3): S:J2:J1:imm6:imm11:0.
inline uint64_t thumb_cond_branch_w(uint32_t upper, uint32_t lower, uint64_t pc_of_insn) {
  const int64_t offset =
      sext((((upper >> 10) & 1) << 20) | (((lower >> 11) & 1) << 19) | (((lower >> 13) & 1) << 18) |
               ((upper & 0x3f) << 12) | ((lower & 0x7ff) << 1),
           21);
  return pc_of_insn + 4 + offset;
}
inline uint32_t thumb_cond_branch_w_cond(uint32_t upper) { return (upper >> 6) & 0xf; }

// Thumb B (T2, 11-bit), B<c> (T1, 8-bit), CBZ/CBNZ (i:imm5, forward only).
inline uint64_t thumb_b_t2(uint32_t insn, uint64_t pc_of_insn) {
  return pc_of_insn + 4 + sext((insn & 0x7ff) << 1, 12);
}
inline uint64_t thumb_b_t1(uint32_t insn, uint64_t pc_of_insn) {
  return pc_of_insn + 4 + sext((insn & 0xff) << 1, 9);
}
inline uint64_t thumb_cbz(uint32_t insn, uint64_t pc_of_insn) {
  return pc_of_insn + 4 + ((((insn >> 9) & 1) << 6) | (((insn >> 3) & 0x1f) << 1));
}

// PC-relative Thumb loads and address computations; the base is Align(PC, 4).
inline uint64_t thumb_ldr_literal(uint32_t insn, uint64_t pc_of_insn) {
  return ((pc_of_insn + 4) & ~uint64_t{3}) + (insn & 0xff) * 4;
}
inline uint64_t thumb_ldr_w_literal(uint32_t upper, uint32_t lower, uint64_t pc_of_insn) {
  const uint64_t base = (pc_of_insn + 4) & ~uint64_t{3};
  const uint64_t imm = lower & 0xfff;
  return (upper & 0x80) ? base + imm : base - imm;
}
// ADDW/SUBW rd, pc, #imm12 (ADR.W); `ok` false for any other instruction.
inline uint64_t thumb_adr_w(uint32_t upper, uint32_t lower, uint64_t pc_of_insn, bool *ok) {
  const uint64_t base = (pc_of_insn + 4) & ~uint64_t{3};
  const uint64_t imm = (((upper >> 10) & 1) << 11) | (((lower >> 12) & 7) << 8) | (lower & 0xff);
  *ok = true;
  if ((upper & 0xfbff) == 0xf20f) return base + imm;
  if ((upper & 0xfbff) == 0xf2af) return base - imm;
  *ok = false;
  return 0;
}

// MOVW/MOVT immediates.
inline uint32_t arm_mov_imm16(uint32_t insn) { return ((insn >> 4) & 0xf000) | (insn & 0xfff); }
inline uint32_t thumb_mov_imm16(uint32_t upper, uint32_t lower) {
  return ((upper & 0xf) << 12) | (((upper >> 10) & 1) << 11) | (((lower >> 12) & 7) << 8) |
         (lower & 0xff);
}

// An ARM data-processing modified immediate, its opcode (2 SUB, 4 ADD) and rotation.
inline uint32_t arm_mod_imm(uint32_t insn) {
  const unsigned rot = ((insn >> 8) & 0xf) * 2;
  const uint32_t imm = insn & 0xff;
  return rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
}
inline unsigned arm_dp_opcode(uint32_t insn) { return (insn >> 21) & 0xf; }

// Signed offsets of ARM loads: LDR imm12, LDRH imm4H:imm4L, LDC imm8 x 4; U is bit 23.
inline int64_t arm_ldr_offset(uint32_t insn) {
  const int64_t m = insn & 0xfff;
  return (insn >> 23) & 1 ? m : -m;
}
inline int64_t arm_ldrh_offset(uint32_t insn) {
  const int64_t m = ((insn >> 4) & 0xf0) | (insn & 0xf);
  return (insn >> 23) & 1 ? m : -m;
}
inline int64_t arm_ldc_offset(uint32_t insn) {
  const int64_t m = (insn & 0xff) * 4;
  return (insn >> 23) & 1 ? m : -m;
}

}  // namespace armdecode
