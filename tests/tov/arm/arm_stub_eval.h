#pragma once
// A small evaluator of linker-made branch code, for the stub tests: from a branch
// instruction of a linked image it follows the branch, then runs the instructions the
// stubs are made of (literal loads, MOVW/MOVT in both instruction sets, PC-relative adds,
// BX, "bx pc" into ARM code, "ldr pc", and the Thumb-1 push/pop sequences) until it reaches one of the named functions, and tells the function and
// the instruction set it is entered in. Written from the architecture's encodings.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tests/tov/arm/arm_insn_decode.h"

namespace armstubeval {

struct Reached {
  std::string name;  // empty when the evaluation got lost
  bool thumb = false;
  int steps = 0;  // instructions run after the branch
  bool operator==(const Reached &o) const { return name == o.name && thumb == o.thumb; }
};

struct Image {
  // The little-endian word and halfword at an address, or nothing outside the image.
  std::function<std::optional<uint32_t>(uint64_t)> word;
  std::function<std::optional<uint32_t>(uint64_t)> half;
  // The function that starts at an address, or empty.
  std::function<std::string(uint64_t)> function_at;
};

// Follows the branch at `site` (ARM or Thumb) to the function it reaches.
inline Reached follow(const Image &image, uint64_t site, bool thumb) {
  using namespace armdecode;
  uint64_t r[16] = {};
  uint64_t stack[2] = {};  // what the Thumb-1 push {r0, r1} / pop {r0, pc} sequences keep
  uint64_t at = site;
  bool first = true;
  auto jump = [&](uint64_t to) {
    thumb = to & 1;
    at = to & ~uint64_t{1};
  };
  for (int step = 0; step < 16; ++step) {
    if (!first) {
      const std::string name = image.function_at(at);
      if (!name.empty()) return {name, thumb, step};
    }
    first = false;
    const uint64_t pc = at + (thumb ? 4 : 8);
    auto reg = [&](unsigned n) { return n == 15 ? pc : r[n]; };
    if (!thumb) {
      const auto w = image.word(at);
      if (!w) break;
      const uint32_t i = *w;
      if (ArmBranch b = arm_branch(i, at); b.is_branch) {
        at = b.target;
        thumb = b.blx;
      } else if ((i & 0x0f7f0000) == 0x051f0000) {  // ldr rd, [pc, #+/-imm]
        const uint64_t address = (i & 0x800000) ? pc + (i & 0xfff) : pc - (i & 0xfff);
        const auto v = image.word(address);
        if (!v) break;
        const unsigned rd = (i >> 12) & 15;
        if (rd == 15)
          jump(*v);
        else
          r[rd] = *v;
        if (rd != 15) at += 4;
      } else if ((i & 0x0fe00ff0) == 0x00800000) {  // add rd, rn, rm
        const unsigned rd = (i >> 12) & 15;
        const uint64_t v = (reg((i >> 16) & 15) + reg(i & 15)) & 0xffffffff;
        if (rd == 15) {
          jump(v);
        } else {
          r[rd] = v;
          at += 4;
        }
      } else if ((i & 0x0ff00000) == 0x03000000) {  // movw
        r[(i >> 12) & 15] = arm_mov_imm16(i);
        at += 4;
      } else if ((i & 0x0ff00000) == 0x03400000) {  // movt
        uint64_t &d = r[(i >> 12) & 15];
        d = (d & 0xffff) | (uint64_t{arm_mov_imm16(i)} << 16);
        at += 4;
      } else if ((i & 0x0ffffff0) == 0x012fff10) {  // bx rm
        jump(reg(i & 15));
      } else {
        break;
      }
      continue;
    }
    const auto h = image.half(at);
    if (!h) break;
    const uint32_t i = *h;
    if ((i & 0xf800) >= 0xe800) {  // a 32-bit instruction
      const auto l = image.half(at + 2);
      if (!l) break;
      const uint32_t lo = *l;
      if (ThumbBranch b = thumb_long_branch(i, lo, at); b.kind != ThumbBranchKind::none) {
        at = b.target;
        thumb = b.kind != ThumbBranchKind::blx;
      } else if ((i & 0xf800) == 0xf000 && (lo & 0xd000) == 0x8000) {  // B<c>.W
        at = thumb_cond_branch_w(i, lo, at);
      } else if ((i & 0xff7f) == 0xf85f) {  // ldr.w rt, [pc, #+/-imm]
        const uint64_t base = pc & ~uint64_t{3};
        const auto v = image.word((i & 0x80) ? base + (lo & 0xfff) : base - (lo & 0xfff));
        if (!v) break;
        const unsigned rt = lo >> 12;
        if (rt == 15) {
          jump(*v);
        } else {
          r[rt] = *v;
          at += 4;
        }
      } else if ((i & 0xfbf0) == 0xf240) {  // movw
        r[(lo >> 8) & 15] = thumb_mov_imm16(i, lo);
        at += 4;
      } else if ((i & 0xfbf0) == 0xf2c0) {  // movt
        uint64_t &d = r[(lo >> 8) & 15];
        d = (d & 0xffff) | (uint64_t{thumb_mov_imm16(i, lo)} << 16);
        at += 4;
      } else {
        break;
      }
      continue;
    }
    if (i == 0x4778) {  // bx pc: ARM code from the next word
      thumb = false;
      at = pc & ~uint64_t{3};
    } else if ((i & 0xf800) == 0xe000) {  // b.n
      at = pc + static_cast<uint64_t>(sext((i & 0x7ff) << 1, 12));
    } else if ((i & 0xf800) == 0x4800) {  // ldr rd, [pc, #imm]
      const auto v = image.word((pc & ~uint64_t{3}) + (i & 0xff) * 4);
      if (!v) break;
      r[(i >> 8) & 7] = *v;
      at += 2;
    } else if ((i & 0xff00) == 0x4600 || (i & 0xff00) == 0x4400) {  // mov / add, high registers
      const unsigned rd = ((i >> 4) & 8) | (i & 7);
      const uint64_t v = reg((i >> 3) & 15);
      r[rd] = (i & 0xff00) == 0x4600 ? v : (r[rd] + v) & 0xffffffff;
      at += 2;
    } else if ((i & 0xff87) == 0x4700) {  // bx rm
      jump(reg((i >> 3) & 15));
    } else if (i == 0xb401 || i == 0xbc01 || i == 0xbf00) {  // push {r0}, pop {r0}, nop
      at += 2;
    } else if (i == 0xb403) {  // push {r0, r1}
      stack[0] = r[0];
      stack[1] = r[1];
      at += 2;
    } else if (i == 0x9001) {  // str r0, [sp, #4]
      stack[1] = r[0];
      at += 2;
    } else if (i == 0xbd01) {  // pop {r0, pc}
      r[0] = stack[0];
      jump(stack[1]);
    } else if ((i & 0xfe00) == 0x1800) {  // adds rd, rn, rm
      r[i & 7] = (r[(i >> 3) & 7] + r[(i >> 6) & 7]) & 0xffffffff;
      at += 2;
    } else {
      break;
    }
  }
  return {"", thumb, -1};
}

}  // namespace armstubeval
