// Branch decoding and reading words of a linked image, on hand-made encodings and on
// ld.lld's link of a freestanding program whose data the source states.

#include <gtest/gtest.h>

#include <string>

#include "tests/tov/link/compare/branch.h"
#include "tests/tov/link/compare/elf-image.h"

namespace linkcmp {
namespace {

struct ArmCase {
  uint32_t word, address;
  bool branch;
  uint32_t target;
  bool call, to_thumb;
};

const ArmCase kArm[] = {
    {0xeb000000, 0x1000, true, 0x1008, true, false},        // BL .+8
    {0xebfffffe, 0x1000, true, 0x1000, true, false},        // BL .
    {0xeb800000, 0x4000000, true, 0x2000008, true, false},  // BL at the far end of its range
    {0xea000001, 0x2000, true, 0x200c, false, false},       // B
    {0x1a000000, 0x2000, true, 0x2008, false, false},       // BNE
    {0xfa000000, 0x1000, true, 0x1008, true, true},         // BLX, H clear
    {0xfb000000, 0x1000, true, 0x100a, true, true},         // BLX, H set
    {0xe12fff1e, 0x1000, false, 0, false, false},           // BX lr
    {0xe3a00001, 0x1000, false, 0, false, false},           // MOV r0, #1
};

TEST(Branch, ArmEncodings) {
  for (const ArmCase &c : kArm) {
    SCOPED_TRACE(c.word);
    std::optional<Branch> b = decode_arm(c.word, c.address);
    ASSERT_EQ(b.has_value(), c.branch);
    if (!b) continue;
    EXPECT_EQ(b->target, c.target);
    EXPECT_EQ(b->call, c.call);
    EXPECT_EQ(b->to_thumb, c.to_thumb);
    EXPECT_EQ(b->length, 4u);
  }
}

struct ThumbCase {
  uint16_t first, second;
  uint32_t address;
  bool branch;
  uint32_t target;
  bool call, to_thumb;
  unsigned length;
};

const ThumbCase kThumb[] = {
    {0xf000, 0xf880, 0x1000, true, 0x1104, true, true, 4},      // BL .+0x104
    {0xf7ff, 0xfffe, 0x1000, true, 0x1000, true, true, 4},      // BL .
    {0xf200, 0xf800, 0x1000, true, 0x201004, true, true, 4},    // Thumb-1 BL pair, +2 MiB
    {0xf600, 0xf800, 0x400000, true, 0x200004, true, true, 4},  // Thumb-1 BL pair, -2 MiB
    {0xf000, 0xe880, 0x1002, true, 0x1104, true, false, 4},     // BLX from a halfword address
    {0xf000, 0xe881, 0x1000, false, 0, false, false, 4},        // BLX with H set: undefined
    {0xf000, 0xb880, 0x1000, true, 0x1104, false, true, 4},     // B.W
    {0xf000, 0x8080, 0x1000, true, 0x1104, false, true, 4},     // BEQ.W
    {0xf012, 0x81a2, 0x1000, true, 0x13348, false, true, 4},    // BEQ.W .+0x12348
    {0xf3af, 0x8000, 0x1000, false, 0, false, false, 4},        // NOP.W (cond 111x)
    {0xe7fe, 0, 0x1000, true, 0x1000, false, true, 2},          // B .
    {0xd0fe, 0, 0x1000, true, 0x1000, false, true, 2},          // BEQ .
    {0xd001, 0, 0x1000, true, 0x1006, false, true, 2},          // BEQ .+6
    {0xdf00, 0, 0x1000, false, 0, false, false, 2},             // SVC #0
    {0xde00, 0, 0x1000, false, 0, false, false, 2},             // UDF #0
    {0x4770, 0, 0x1000, false, 0, false, false, 2},             // BX lr
};

TEST(Branch, ThumbEncodings) {
  for (const ThumbCase &c : kThumb) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
    EXPECT_EQ(thumb_is_32bit(c.first), c.length == 4);
    std::optional<Branch> b = decode_thumb(c.first, c.second, c.address);
    ASSERT_EQ(b.has_value(), c.branch);
    if (!b) continue;
    EXPECT_EQ(b->target, c.target);
    EXPECT_EQ(b->call, c.call);
    EXPECT_EQ(b->to_thumb, c.to_thumb);
    EXPECT_EQ(b->length, c.length);
  }
}

TEST(Branch, WideMoves) {
  struct Case {
    bool thumb;
    uint32_t first, second;
    bool move, top;
    unsigned reg;
    uint16_t imm;
  };
  const Case kCases[] = {
      {false, 0xe3010234, 0, true, false, 0, 0x1234},  // MOVW r0, #0x1234
      {false, 0xe34a1bcd, 0, true, true, 1, 0xabcd},   // MOVT r1, #0xabcd
      {false, 0xe3a00001, 0, false, false, 0, 0},      // MOV r0, #1
      {false, 0xf3010234, 0, false, false, 0, 0},      // unconditional space
      {true, 0xf241, 0x2234, true, false, 2, 0x1234},  // MOVW r2, #0x1234
      {true, 0xf6cf, 0x73ff, true, true, 3, 0xffff},   // MOVT r3, #0xffff
      {true, 0xf241, 0xa234, false, false, 0, 0},      // bit 15 of the second half set
      {true, 0xf04f, 0x0001, false, false, 0, 0},      // MOV.W r0, #1
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.first);
    std::optional<WideMove> m =
        c.thumb ? decode_thumb_move(static_cast<uint16_t>(c.first), static_cast<uint16_t>(c.second))
                : decode_arm_move(c.first);
    ASSERT_EQ(m.has_value(), c.move);
    if (!m) continue;
    EXPECT_EQ(m->top, c.top);
    EXPECT_EQ(m->reg, c.reg);
    EXPECT_EQ(m->imm, c.imm);
  }
}

const Symbol *symbol(const Image &im, const std::string &name) {
  for (const Symbol &s : im.symtab)
    if (s.name == name) return &s;
  return nullptr;
}

Image load(const std::string &name) {
  Image im;
  std::string error;
  EXPECT_TRUE(load_image(std::string(COMPARE_FIXTURES) + "/" + name, &im, &error)) << error;
  return im;
}

// main.c: int table[4] = {1, 2, 3, 4}; int *ptrs[2] = {&table[1], &table[3]};
// const char *greeting = "hello"; int counter; and _start calls main.
TEST(Branch, WordsOfLinkedProgram) {
  for (const char *file : {"static-1", "static-2"}) {
    SCOPED_TRACE(file);
    Image im = load(file);
    const Symbol *table = symbol(im, "table"), *ptrs = symbol(im, "ptrs"),
                 *greeting = symbol(im, "greeting"), *counter = symbol(im, "counter");
    ASSERT_TRUE(table && ptrs && greeting && counter);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(read_word(im, table->value + 4 * i), i + 1);
    EXPECT_EQ(read_word(im, ptrs->value), table->value + 4);
    EXPECT_EQ(read_word(im, ptrs->value + 4), table->value + 12);
    EXPECT_EQ(read_word(im, counter->value), 0u);  // in the zero-filled part of its segment
    std::optional<uint32_t> text = read_word(im, greeting->value);
    ASSERT_TRUE(text);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(read_bytes(im, *text, 6, &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("hello") + std::string(1, 0));
    EXPECT_FALSE(read_word(im, 0));
    // A word running past the end of the writable segment is not there.
    uint32_t end = 0;
    for (const Segment &s : im.segments)
      if (s.type == kPtLoad) end = std::max(end, s.vaddr + s.memsz);
    EXPECT_FALSE(read_word(im, end - 2));
    EXPECT_TRUE(read_half(im, end - 2));
  }
}

TEST(Branch, CallsOfLinkedProgram) {
  for (const char *file : {"static-1", "static-2"}) {
    SCOPED_TRACE(file);
    Image im = load(file);
    const Symbol *start = symbol(im, "_start"), *main_fn = symbol(im, "main"),
                 *tadd = symbol(im, "tadd"), *twice = symbol(im, "twice");
    ASSERT_TRUE(start && main_fn && tadd && twice);
    // _start (ARM) begins with its call of main.
    std::optional<Branch> b = branch_at(im, start->value, false);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->call);
    EXPECT_EQ(b->target, main_fn->value);
    // tadd is Thumb code; its first call is twice, ARM code, reached by BLX.
    ASSERT_EQ(tadd->value & 1, 1u);
    bool found = false;
    for (uint32_t at = tadd->value & ~1u; at < (tadd->value & ~1u) + tadd->size && !found;) {
      std::optional<Branch> t = branch_at(im, at, true);
      if (t && t->call) {
        found = true;
        EXPECT_EQ(t->target, twice->value);
        EXPECT_FALSE(t->to_thumb);
      }
      at += instruction_length(im, at, true);
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace linkcmp
