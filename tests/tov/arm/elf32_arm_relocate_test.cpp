// Applying single ARM relocations to section contents: one table with a case per kind
// (REL and RELA forms), whose checks decode the written instruction or data word and
// compare it with the value worked out from the symbol, the place and the addend; the
// reach of each branch at its edges; branches that would need a stub; and relocations
// whose field lies past the section, which must leave every byte alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/tov/arm/arm_fixture.h"
#include "tests/tov/arm/arm_insn_decode.h"
#include "tests/tov/arm/arm_link_fixture.h"
#include "tov/arm/elf32-arm-howto.h"
#include "tov/arm/elf32-arm-relocate.h"
#include "tov/elf/elf-attrs.h"
#include "tov/section.h"

namespace {

using namespace armdecode;

constexpr uint64_t kOutputAddress = 0x08000000;
// Non-zero, so an address computed without the place in the output section is wrong. With the
// default offset 0x10, P is 0x08000000 + 0x100 + 0x10 = 0x08000110.
constexpr uint64_t kInputOffset = 0x100;  // the input section's place in the output section
constexpr uint64_t kSectionSize = 0x40;
constexpr uint64_t kGuard = 16;  // bytes past the section in the buffer, never touched

// With REL the addend is decoded from the instruction or word itself; with RELA it is given in the
// entry and the field starts out neutral.
enum Form { REL, RELA };

// The link set-up a case changes.
struct Options {
  // Allows a call to change state by switching between BL and BLX. Without it a call into the
  // other state needs a stub.
  bool use_blx = false;
  bool target1_is_rel = false;
  // The relocation type that TARGET2 stands for; 3 is R_ARM_REL32.
  unsigned target2 = 3;
  // What happens to BX: 0 leaves it alone, 1 rewrites it as MOV PC, and 2 asks for a veneer, which
  // is refused.
  int fix_v4bx = 0;
  unsigned cpu_arch = 10;  // Tag_CPU_arch of the output: 10 ARMv7, 3 ARMv5T, 12 ARMv6S-M
  unsigned thumb_isa = 2;  // Tag_THUMB_ISA_use
  // 0 means that the attribute is not added to the output at all.
  unsigned profile = 0;    // Tag_CPU_arch_profile
  bool undefined_weak = false;
  // A place at 0x12 is aligned to a halfword but not to a word, which matters where Thumb code
  // rounds its PC down to a multiple of 4.
  uint64_t offset = 0x10;  // r_offset
  bool big_endian = false;
  unsigned output_kind = 0;  // 0 executable, 1 PIE, 3 shared library
};

// One input section and one output section of an ARM link, and the place's bytes.
class Place {
 public:
  // Input, output and link are all made for the same byte order. The options are then spread over
  // two places the routine reads: the attributes of the output file and the link table.
  explicit Place(const Options &o)
      : input_(armtest::arm_file(o.big_endian ? &elf32_bigarm_target : &elf32_littlearm_target)),
        link_(o.big_endian ? &elf32_bigarm_target : &elf32_littlearm_target),
        bytes_(kSectionSize + kGuard, 0xa5) {
    out_.name = ".text";
    out_.virtual_address = kOutputAddress;
    text_.name = ".text";
    // The section ends before the guard bytes, which are in the buffer but belong to neither the
    // section nor the contents passed on.
    text_.size = kSectionSize;
    text_.flags = TOV_SF_OCCUPIES_MEMORY;
    text_.destination_section = &out_;
    text_.offset_in_destination = kInputOffset;
    text_.owner = input_.get();
    tov *output = link_.output;
    tov_elf_add_attribute_int(output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch, o.cpu_arch);
    tov_elf_add_attribute_int(output, ELF_ATTR_VENDOR_PROC, 9, o.thumb_isa);
    if (o.profile) tov_elf_add_attribute_int(output, ELF_ATTR_VENDOR_PROC, 7, o.profile);
    elf32_arm_link_table *table = link_.table();
    table->use_blx = o.use_blx;
    table->target1_is_rel = o.target1_is_rel;
    table->target2_reloc = o.target2;
    table->fix_v4bx = o.fix_v4bx;
    link_.info.output_kind = o.output_kind;
  }

  uint64_t address(uint64_t offset) const { return kOutputAddress + kInputOffset + offset; }
  asection *output_section() { return &out_; }
  asection *input_section() { return &text_; }
  // Gives out the buffer with its guard, so a test can compare everything around the field.
  std::vector<tov_byte> &bytes() { return bytes_; }

  // The byte order follows the target of the input file, so the checks see the same value for both
  // orders.
  uint32_t get16(uint64_t at) const {
    return big() ? (bytes_[at] << 8) | bytes_[at + 1] : bytes_[at] | (bytes_[at + 1] << 8);
  }
  uint32_t get32(uint64_t at) const {
    return big() ? (get16(at) << 16) | get16(at + 2) : get16(at) | (get16(at + 2) << 16);
  }
  // In big-endian order the low byte goes to the higher address.
  void put16(uint64_t at, uint32_t v) {
    bytes_[at + (big() ? 1 : 0)] = static_cast<tov_byte>(v);
    bytes_[at + (big() ? 0 : 1)] = static_cast<tov_byte>(v >> 8);
  }
  // Splits the word so that both orders come out right: big-endian 0x12345678 has 0x5678 at at + 2
  // and is stored as 12 34 56 78.
  void put32(uint64_t at, uint32_t v) {
    put16(at + (big() ? 2 : 0), v & 0xffff);
    put16(at + (big() ? 0 : 2), v >> 16);
  }

  // Applies one relocation and keeps the message the routine returns. An empty `contents` stands
  // for the whole section; a shorter span lets a test make the contents smaller than the section
  // claims to be.
  tov_reloc_status_type apply(unsigned type, Form form, uint64_t offset, int64_t addend,
                              const elf32_arm_reloc_symbol &symbol,
                              std::span<tov_byte> contents = {}) {
    link_.table()->use_rel = form == REL;
    // The type is in the low byte and symbol index 1 above it. A REL entry carries the addend 0,
    // whatever the caller gave.
    Elf_Internal_Rela rel{offset, (uint64_t{1} << 8) | type, form == RELA ? addend : 0};
    if (contents.empty()) contents = std::span<tov_byte>(bytes_.data(), kSectionSize);
    bool unresolved = true;
    char *message = nullptr;
    const tov_reloc_status_type status = elf32_arm_final_link_relocate(
        elf32_arm_howto_of_type(type), input_.get(), link_.output, &text_, contents, &rel, symbol,
        &link_.info, &unresolved, &message);
    // The pointer stays null when there is nothing to say; that is kept as an empty string.
    message_ = message ? message : "";
    return status;
  }
  const std::string &message() const { return message_; }

  bool big() const { return input_->target->data_endianness == TOV_ORDER_BIG_ENDIAN; }

 private:
  tovtest::FilePtr input_;
  armtest::LinkOutput link_;
  asection out_{};
  asection text_{};
  std::vector<tov_byte> bytes_;
  std::string message_;
};

// What a check sees: the place's address P, the symbol's S, and the field after the
// relocation (a word, a Thumb pair as two halfwords, or a halfword).
struct Result {
  uint64_t P;
  uint64_t S;
  uint32_t word;
  // Also the field of a 16-bit instruction, since it is the halfword at the place.
  uint32_t upper;  // first halfword
  uint32_t lower;  // second halfword
  uint8_t byte;
};

// Tells run() how to store the instruction. PAIR and WORD are both four bytes but differ in the
// order of the halves for little-endian contents.
enum Width { WORD, PAIR, HALF, BYTE };

// One relocation with its set-up and expected outcome. The last two members have defaults, so most
// rows end with the check.
struct Case {
  const char *name;
  unsigned type;
  Form form;
  Width width;
  uint32_t insn;  // a pair has its first halfword in bits 16-31
  int64_t addend;
  // Relative to the place, so a row shows the distance directly. REL instructions hold an addend
  // that cancels the PC bias, and RELA rows give it as -8 or -4.
  int64_t target;  // S - P (or S itself when `absolute`)
  arm_st_branch_type state;
  tov_reloc_status_type status;
  // Run after the status was compared, for failing rows too; those use it to show that the field
  // is unchanged.
  std::function<void(const Result &)> check;
  Options options = {};
  // Makes `target` the symbol's address itself, for fields that depend on S and not on the
  // distance.
  bool absolute = false;
};

// Builds a fresh Place, stores the instruction, applies the relocation and returns the status,
// with the bytes at the place in every width.
tov_reloc_status_type run(const Case &c, Result *result) {
  Place place(c.options);
  const uint64_t off = c.options.offset;
  switch (c.width) {
    case WORD:
      place.put32(off, c.insn);
      break;
    case PAIR:
      // The first halfword goes to the lower address in either byte order, as Thumb code requires.
      place.put16(off, c.insn >> 16);
      place.put16(off + 2, c.insn & 0xffff);
      break;
    case HALF:
      place.put16(off, c.insn);
      break;
    case BYTE:
      place.bytes()[off] = static_cast<tov_byte>(c.insn);
      break;
  }
  const uint64_t P = place.address(off);
  // The sum is unsigned, so a negative target wraps round to the address before the place.
  const uint64_t S = c.absolute ? static_cast<uint64_t>(c.target) : P + c.target;
  // Has to outlive apply(), which gets a pointer to it when the row wants an undefined weak
  // symbol.
  elf_link_hash_entry weak{};
  weak.plt_ref = -1;
  weak.root.type = TOV_LINK_SYM_WEAK_UNDEFINED;
  elf32_arm_reloc_symbol symbol;
  // The routine sees the value 0 for a weak symbol, while Result still reports the S computed
  // above; the checks of those rows do not use it.
  symbol.value = c.options.undefined_weak ? 0 : S;
  symbol.section = c.options.undefined_weak ? &tov_und_section : place.input_section();
  symbol.name = "sym";
  symbol.type = 2;
  symbol.branch_type = c.state;
  // Without an entry the symbol counts as a local one, defined in the input section.
  symbol.entry = c.options.undefined_weak ? &weak : nullptr;
  const tov_reloc_status_type status = place.apply(c.type, c.form, off, c.addend, symbol);
  *result =
      Result{P, S, place.get32(off), place.get16(off), place.get16(off + 2), place.bytes()[off]};
  // Done for each case, so a write beyond the section is noticed even when the row's own check
  // passes.
  for (uint64_t i = kSectionSize; i < kSectionSize + kGuard; i++)
    EXPECT_EQ(place.bytes()[i], 0xa5) << "byte past the section at " << i;
  return status;
}

constexpr arm_st_branch_type ARM = TARGET_STATE_ARM;
constexpr arm_st_branch_type THUMB = TARGET_STATE_THUMB;
constexpr arm_st_branch_type ANY = TARGET_STATE_ANY;
constexpr tov_reloc_status_type OK = TOV_RELOC_STATUS_OK;
constexpr tov_reloc_status_type OVERFLOW = TOV_RELOC_STATUS_OVERFLOW;
constexpr tov_reloc_status_type REFUSED = TOV_RELOC_STATUS_NOT_SUPPORTED;
// A branch that would need a stub: refused with a message of its own.
constexpr tov_reloc_status_type NEEDS_STUB = TOV_RELOC_STATUS_HAZARD;

// Checks.
auto arm_branch_to_target(bool link, bool blx) {
  return [=](const Result &r) {
    const ArmBranch b = arm_branch(r.word, r.P);
    ASSERT_TRUE(b.is_branch);
    EXPECT_EQ(b.target, r.S);
    EXPECT_EQ(b.link, link);
    EXPECT_EQ(b.blx, blx);
  };
}
// The kind is compared too, because BL, BLX and B.W may share a target but differ in linking and
// in the state they arrive in.
auto thumb_branch_to_target(ThumbBranchKind kind) {
  return [=](const Result &r) {
    const ThumbBranch b = thumb_long_branch(r.upper, r.lower, r.P);
    EXPECT_EQ(static_cast<int>(b.kind), static_cast<int>(kind));
    EXPECT_EQ(b.target, r.S);
  };
}
// The function works in 64 bits and the result is cut to the 32 bits of the field, so negative
// distances may be written plainly.
auto word_is(std::function<uint64_t(const Result &)> f) {
  return [=](const Result &r) { EXPECT_EQ(r.word, static_cast<uint32_t>(f(r))); };
}
// Must be given the row's own width: a pair is put together again from its halves, and a halfword
// is compared without the bytes behind it.
auto unchanged(uint32_t insn, Width width) {
  return [=](const Result &r) {
    if (width == PAIR)
      EXPECT_EQ((r.upper << 16) | r.lower, insn);
    else if (width == HALF)
      EXPECT_EQ(r.upper, insn);
    else
      EXPECT_EQ(r.word, insn);
  };
}
// The ADD/SUB immediate of an ALU group relocation: opcode and value.
auto alu_is(unsigned opcode, uint32_t value) {
  return [=](const Result &r) {
    // 4 is ADD and 2 is SUB. The sign of a group value is in the opcode, as the immediate holds a
    // magnitude.
    EXPECT_EQ(arm_dp_opcode(r.word), opcode);
    EXPECT_EQ(arm_mod_imm(r.word), value);
  };
}
auto no_check() {
  return [](const Result &) {};
}

// Lets a row in the table name just the options that differ from the defaults.
Options with(std::function<void(Options &)> f) {
  Options o;
  f(o);
  return o;
}

// The immediate is -2 words, which is the addend -8. It cancels the 8 bytes by which the PC runs
// ahead in ARM state, so the branch goes to S exactly.
const uint32_t BL_REL = 0xebfffffe;     // BL .-0 with the in-place addend -8
const uint32_t B_REL = 0xeafffffe;      // B
const uint32_t BLX_REL = 0xfafffffe;    // BLX immediate
// The PC is 4 bytes ahead in Thumb state, hence the addend -4. The three encodings that follow
// hold the same offset.
const uint32_t TBL_REL = 0xf7fffffe;    // Thumb BL with the in-place addend -4
const uint32_t TBLX_REL = 0xf7ffeffe;   // Thumb BLX
const uint32_t TBW_REL = 0xf7ffbffe;    // Thumb B.W
const uint32_t TBEQW_REL = 0xf43faffe;  // Thumb BEQ.W

// One row per relocation kind (and a few per option), REL and RELA.
std::vector<Case> relocation_table() {
  // Ranges worth knowing: PREL31 is signed in 31 bits, so 0x3fffffff fits and 0x40000000 does not.
  // ABS8 takes -128 as well as 255, but not 256. The group rows split X = 0x12345678: G0 encodes
  // 0x12000000, G1 0x344000 of the remaining 0x345678. The _NC forms ignore what is left over,
  // while ALU_PC_G0 overflows on it. LDR_PC_G1 uses the rest itself: 0x12345 leaves 0x345 after
  // the first group.
  return {
      // Data words.
      {"ABS32 Thumb bit", 2, REL, WORD, 0x10, 0, 0x1000, THUMB, OK,
       word_is([](const Result &r) { return (r.S + 0x10) | 1; })},
      {"ABS32 RELA", 2, RELA, WORD, 0, 0x24, 0x1000, ARM, OK,
       word_is([](const Result &r) { return r.S + 0x24; })},
      {"ABS32_NOI no Thumb bit", 55, REL, WORD, 0x10, 0, 0x1000, THUMB, OK,
       word_is([](const Result &r) { return r.S + 0x10; })},
      {"REL32 Thumb", 3, REL, WORD, 4, 0, -0x2000, THUMB, OK,
       word_is([](const Result &r) { return ((r.S + 4) | 1) - r.P; })},
      {"REL32 RELA", 3, RELA, WORD, 0, -4, 0x300, ARM, OK,
       word_is([](const Result &r) { return r.S - 4 - r.P; })},
      {"PREL31 keeps bit 31", 42, REL, WORD, 0x80000000, 0, 0x12340, THUMB, OK,
       word_is([](const Result &r) { return 0x80000000 | ((r.S - r.P) & 0x7fffffff) | 1; })},
      {"PREL31 backwards RELA", 42, RELA, WORD, 0, 8, -0x4000, ARM, OK,
       word_is([](const Result &r) { return (r.S + 8 - r.P) & 0x7fffffff; })},
      {"PREL31 +0x40000000 overflows", 42, RELA, WORD, 0, 0, 0x40000000, ARM, OVERFLOW,
       unchanged(0, WORD)},
      {"PREL31 to undefined weak", 42, RELA, WORD, 0, 0, 0, ARM, OK, no_check(),
       with([](Options &o) { o.undefined_weak = true; })},
      {"ABS16",
       5,
       REL,
       HALF,
       0xffff,
       0,
       0x10,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(r.upper, 0xf); },
       {},
       true},
      {"ABS16 too big", 5, RELA, HALF, 0, 0x10000, 0, ARM, OVERFLOW, unchanged(0, HALF), {}, true},
      {"ABS8 -128",
       8,
       RELA,
       BYTE,
       0,
       -128,
       0,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(r.byte, 0x80); },
       {},
       true},
      {"ABS8 255",
       8,
       RELA,
       BYTE,
       0,
       255,
       0,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(r.byte, 0xff); },
       {},
       true},
      {"ABS8 256",
       8,
       RELA,
       BYTE,
       0,
       256,
       0,
       ARM,
       OVERFLOW,
       [](const Result &r) { EXPECT_EQ(r.byte, 0); },
       {},
       true},
      {"ABS12 LDR offset",
       6,
       REL,
       WORD,
       0xe5901004,
       0,
       0x120,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(r.word, 0xe5901124u); },
       {},
       true},
      {"ABS12 4096",
       6,
       RELA,
       WORD,
       0xe5901000,
       0,
       0x1000,
       ARM,
       OVERFLOW,
       unchanged(0xe5901000, WORD),
       {},
       true},
      {"TARGET1 as ABS32", 38, REL, WORD, 0, 0, 0x100, THUMB, OK,
       word_is([](const Result &r) { return r.S | 1; })},
      {"TARGET1 as REL32", 38, REL, WORD, 0, 0, 0x100, ARM, OK,
       word_is([](const Result &) { return 0x100; }),
       with([](Options &o) { o.target1_is_rel = true; })},
      {"TARGET2 REL32 by default", 41, REL, WORD, 0, 0, -0x40, ARM, OK,
       word_is([](const Result &) { return -0x40; })},
      {"TARGET2=abs", 41, REL, WORD, 0, 0, 0x40, ARM, OK,
       word_is([](const Result &r) { return r.S; }), with([](Options &o) { o.target2 = 2; })},
      {"TARGET2=got-rel needs the GOT", 41, REL, WORD, 0, 0, 0x40, ARM, REFUSED, unchanged(0, WORD),
       with([](Options &o) { o.target2 = 96; })},

      // MOVW/MOVT, ARM and Thumb.
      {"MOVW_ABS_NC Thumb bit",
       43,
       REL,
       WORD,
       0xe3000004,
       0,
       0x12345670,
       THUMB,
       OK,
       [](const Result &r) { EXPECT_EQ(arm_mov_imm16(r.word), ((r.S + 4) | 1) & 0xffff); },
       {},
       true},
      {"MOVT_ABS high half unchanged by Thumb",
       44,
       RELA,
       WORD,
       0xe3400000,
       0x10,
       0x1234fff8,
       THUMB,
       OK,
       [](const Result &r) { EXPECT_EQ(arm_mov_imm16(r.word), ((r.S + 0x10) >> 16) & 0xffff); },
       {},
       true},
      {"MOVW_PREL_NC", 45, REL, WORD, 0xe30f0ff8, 0, 0x5000, ARM, OK,
       [](const Result &r) { EXPECT_EQ(arm_mov_imm16(r.word), (r.S - 8 - r.P) & 0xffff); }},
      {"MOVT_PREL", 46, RELA, WORD, 0xe3400000, -4, -0x123456, ARM, OK,
       [](const Result &r) { EXPECT_EQ(arm_mov_imm16(r.word), ((r.S - 4 - r.P) >> 16) & 0xffff); }},
      {"MOVW_BREL_NC",
       84,
       RELA,
       WORD,
       0xe3000000,
       0,
       0x12345678,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(arm_mov_imm16(r.word), 0x5678u); },
       {},
       true},
      {"MOVT_BREL",
       85,
       RELA,
       WORD,
       0xe3400000,
       0,
       0x12345678,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(arm_mov_imm16(r.word), 0x1234u); },
       {},
       true},
      {"MOVW_BREL 0x10000",
       86,
       RELA,
       WORD,
       0xe3000000,
       0,
       0x10000,
       ARM,
       OVERFLOW,
       unchanged(0xe3000000, WORD),
       {},
       true},
      {"THM_MOVW_ABS_NC",
       47,
       REL,
       PAIR,
       0xf2400c08,
       0,
       0x8765abc0,
       THUMB,
       OK,
       [](const Result &r) {
         // 0x8765abc0 + 8 is 0x8765abc8; the Thumb bit makes the low half 0xabc9.
         EXPECT_EQ(thumb_mov_imm16(r.upper, r.lower), ((r.S + 8) | 1) & 0xffff);
         EXPECT_EQ(r.lower & 0x0f00, 0x0c00u);  // the register stays r12
       },
       {},
       true},
      {"THM_MOVT_ABS",
       48,
       RELA,
       PAIR,
       0xf2c00000,
       0,
       0x8765abc1,
       THUMB,
       OK,
       [](const Result &r) { EXPECT_EQ(thumb_mov_imm16(r.upper, r.lower), 0x8765u); },
       {},
       true},
      {"THM_MOVW_PREL_NC", 49, RELA, PAIR, 0xf2400000, -4, 0xfff0, ARM, OK,
       [](const Result &r) {
         // S - P is 0xfff0, so the immediate is 0xfff0 - 4 = 0xffec.
         EXPECT_EQ(thumb_mov_imm16(r.upper, r.lower), (r.S - 4 - r.P) & 0xffff);
       }},
      {"THM_MOVT_PREL REL", 50, REL, PAIR, 0xf6cf7ffc, 0, -0x70000, ARM, OK,
       [](const Result &r) {
         // The in-place immediate 0xfffc is the signed addend -4. The sum is -0x70004, or
         // 0xfff8fffc in 32 bits, with the high half 0xfff8. Reading the addend as unsigned would
         // give 0xfffa.
         EXPECT_EQ(thumb_mov_imm16(r.upper, r.lower), ((r.S - 4 - r.P) >> 16) & 0xffff);
       }},
      {"THM_MOVW_BREL_NC 0x10000",
       87,
       RELA,
       PAIR,
       0xf2400000,
       0,
       0x10000,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(thumb_mov_imm16(r.upper, r.lower), 0u); },
       {},
       true},
      {"THM_MOVT_BREL",
       88,
       RELA,
       PAIR,
       0xf2c00000,
       0,
       0x12345678,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(thumb_mov_imm16(r.upper, r.lower), 0x1234u); },
       {},
       true},
      {"THM_MOVW_BREL 0x10000",
       89,
       RELA,
       PAIR,
       0xf2400000,
       0,
       0x10000,
       ARM,
       OVERFLOW,
       unchanged(0xf2400000, PAIR),
       {},
       true},

      // Group relocations: X = S - P + A (PC) or S - B + A (SB, B the output section).
      {"ALU_PC_G0_NC", 57, RELA, WORD, 0xe28f0000, -8, 0x12345678 + 8, ARM, OK,
       alu_is(4, 0x12000000)},
      {"ALU_PC_G0 REL, SUB in place", 58, REL, WORD, 0xe24f0008, 0, 0x12000000 + 8, ARM, OK,
       alu_is(4, 0x12000000)},
      {"ALU_PC_G0 residual", 58, RELA, WORD, 0xe28f0000, -8, 0x12345678 + 8, ARM, OVERFLOW,
       unchanged(0xe28f0000, WORD)},
      {"ALU_PC_G0 backwards is SUB", 58, RELA, WORD, 0xe28f0000, -8, -0x100 + 8, ARM, OK,
       alu_is(2, 0x100)},
      {"ALU_PC_G1_NC", 59, RELA, WORD, 0xe2800000, -8, 0x12345678 + 8, ARM, OK,
       alu_is(4, 0x344000)},
      {"ALU_PC_G1", 60, RELA, WORD, 0xe2800000, -8, 0x12344000 + 8, ARM, OK, alu_is(4, 0x344000)},
      {"ALU_PC_G2", 61, RELA, WORD, 0xe2800000, -8, 0x12345600 + 8, ARM, OK, alu_is(4, 0x1600)},
      {"ALU_SB_G0_NC",
       70,
       RELA,
       WORD,
       0xe2800000,
       0,
       kOutputAddress + 0x1234,
       ARM,
       OK,
       alu_is(4, 0x1200),
       {},
       true},
      {"ALU_SB_G1",
       73,
       RELA,
       WORD,
       0xe2800000,
       0,
       kOutputAddress + 0x1234,
       ARM,
       OK,
       alu_is(4, 0x34),
       {},
       true},
      {"LDR_PC_G0", 4, RELA, WORD, 0xe59f1000, -8, 0x123 + 8, ARM, OK,
       [](const Result &r) { EXPECT_EQ(arm_ldr_offset(r.word), 0x123); }},
      {"LDR_PC_G0 REL backwards", 4, REL, WORD, 0xe51f1008, 0, -0x20 + 8, ARM, OK,
       [](const Result &r) { EXPECT_EQ(arm_ldr_offset(r.word), -0x20); }},
      {"LDR_PC_G0 4096", 4, RELA, WORD, 0xe59f1000, -8, 0x1000 + 8, ARM, OVERFLOW,
       unchanged(0xe59f1000, WORD)},
      {"LDR_PC_G1", 62, RELA, WORD, 0xe5901000, -8, 0x12345 + 8, ARM, OK,
       [](const Result &r) { EXPECT_EQ(arm_ldr_offset(r.word), 0x345); }},
      {"LDR_PC_G2", 63, RELA, WORD, 0xe5901000, -8, 0x12344567 + 8, ARM, OK,
       [](const Result &r) { EXPECT_EQ(arm_ldr_offset(r.word), 0x567); }},
      {"LDR_SB_G0",
       75,
       RELA,
       WORD,
       0xe5901000,
       0,
       kOutputAddress + 0x234,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(arm_ldr_offset(r.word), 0x234); },
       {},
       true},
      {"LDRS_PC_G0", 64, RELA, WORD, 0xe1df10b0, -8, 0xab + 8, ARM, OK,
       [](const Result &r) { EXPECT_EQ(arm_ldrh_offset(r.word), 0xab); }},
      {"LDRS_PC_G0 256", 64, RELA, WORD, 0xe1df10b0, -8, 0x100 + 8, ARM, OVERFLOW,
       unchanged(0xe1df10b0, WORD)},
      {"LDRS_PC_G1", 65, RELA, WORD, 0xe1d010b0, -8, 0x120ab + 8, ARM, OK,
       [](const Result &r) { EXPECT_EQ(arm_ldrh_offset(r.word), 0xab); }},
      {"LDRS_SB_G0",
       78,
       RELA,
       WORD,
       0xe1d010b0,
       0,
       kOutputAddress + 0x42,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(arm_ldrh_offset(r.word), 0x42); },
       {},
       true},
      {"LDC_PC_G0", 67, RELA, WORD, 0xed9f5e00, -8, 0x3fc + 8, ARM, OK,
       [](const Result &r) { EXPECT_EQ(arm_ldc_offset(r.word), 0x3fc); }},
      {"LDC_PC_G0 not a word multiple", 67, RELA, WORD, 0xed9f5e00, -8, 0x3fe + 8, ARM, OVERFLOW,
       unchanged(0xed9f5e00, WORD)},
      {"LDC_SB_G1",
       82,
       RELA,
       WORD,
       0xed905e00,
       0,
       kOutputAddress + 0x12010,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(arm_ldc_offset(r.word), 0x10); },
       {},
       true},

      // ARM branches and calls.
      {"PC24 B", 1, REL, WORD, B_REL, 0, 0x1000, ARM, OK, arm_branch_to_target(false, false)},
      {"CALL BL RELA", 28, RELA, WORD, 0xeb000000, -8, -0x1000, ARM, OK,
       arm_branch_to_target(true, false)},
      {"CALL BLX becomes BL for ARM", 28, REL, WORD, BLX_REL, 0, 0x2000, ARM, OK,
       arm_branch_to_target(true, false)},
      {"CALL to Thumb becomes BLX with H", 28, REL, WORD, BL_REL, 0, 0x1002, THUMB, OK,
       arm_branch_to_target(true, true), with([](Options &o) { o.use_blx = true; })},
      {"CALL to Thumb without BLX needs a stub", 28, REL, WORD, BL_REL, 0, 0x1000, THUMB,
       NEEDS_STUB, unchanged(BL_REL, WORD)},
      {"JUMP24 B", 29, REL, WORD, B_REL, 0, 0x40000, ARM, OK, arm_branch_to_target(false, false)},
      {"JUMP24 to Thumb needs a stub", 29, REL, WORD, B_REL, 0, 0x40000, THUMB, NEEDS_STUB,
       unchanged(B_REL, WORD), with([](Options &o) { o.use_blx = true; })},
      {"PLT32", 27, RELA, WORD, 0xeb000000, -8, 0x800, ARM, OK, arm_branch_to_target(true, false)},
      {"XPC25 BLX to Thumb", 15, REL, WORD, BLX_REL, 0, 0x106, THUMB, OK,
       arm_branch_to_target(true, true)},
      {"CALL already BLX to Thumb", 28, REL, WORD, BLX_REL, 0, 0x2002, THUMB, OK,
       arm_branch_to_target(true, true)},
      {"XPC25 BLX to ARM would arrive in Thumb state", 15, REL, WORD, BLX_REL, 0, 0x100, ARM,
       NEEDS_STUB, unchanged(BLX_REL, WORD)},
      {"PC24 to Thumb needs glue", 1, REL, WORD, BL_REL, 0, 0x100, THUMB, TOV_RELOC_STATUS_HAZARD,
       unchanged(BL_REL, WORD)},
      {"section symbol keeps the instruction", 28, REL, WORD, BL_REL, 0, 0x100, ANY, OK,
       arm_branch_to_target(true, false)},

      // Thumb branches and calls.
      {"THM_CALL BL", 10, REL, PAIR, TBL_REL, 0, 0x3456, THUMB, OK,
       thumb_branch_to_target(ThumbBranchKind::bl)},
      {"THM_CALL BLX becomes BL for Thumb", 10, REL, PAIR, TBLX_REL, 0, -0x3456, THUMB, OK,
       thumb_branch_to_target(ThumbBranchKind::bl), with([](Options &o) { o.use_blx = true; })},
      {"THM_CALL to ARM becomes BLX, rounded", 10, REL, PAIR, TBL_REL, 0, 0x10ee, ARM, OK,
       thumb_branch_to_target(ThumbBranchKind::blx), with([](Options &o) {
         // BLX from Thumb counts from the PC rounded down to a word. With P at 0x08000112 the PC
         // is 0x08000116, rounded to 0x08000114, so reaching S = 0x08001200 takes the offset
         // 0x10ec and not 0x10ea.
         o.use_blx = true;
         o.offset = 0x12;
       })},
      {"THM_CALL already BLX to ARM", 10, REL, PAIR, TBLX_REL, 0, 0x2000 - 0x10, ARM, OK,
       thumb_branch_to_target(ThumbBranchKind::blx)},
      {"THM_CALL RELA", 10, RELA, PAIR, 0xf000f800, -4, 0x100000, THUMB, OK,
       thumb_branch_to_target(ThumbBranchKind::bl)},
      {"THM_CALL to ARM without BLX needs a stub", 10, REL, PAIR, TBL_REL, 0, 0x100, ARM,
       NEEDS_STUB, unchanged(TBL_REL, PAIR)},
      {"THM_JUMP24 B.W", 30, REL, PAIR, TBW_REL, 0, -0x80000, THUMB, OK,
       thumb_branch_to_target(ThumbBranchKind::b_w)},
      {"THM_JUMP24 to ARM needs a stub", 30, REL, PAIR, TBW_REL, 0, 0x100, ARM, NEEDS_STUB,
       unchanged(TBW_REL, PAIR), with([](Options &o) { o.use_blx = true; })},
      {"THM_JUMP19 BEQ.W", 51, REL, PAIR, TBEQW_REL, 0, 0x8000, THUMB, OK,
       [](const Result &r) {
         EXPECT_EQ(thumb_cond_branch_w(r.upper, r.lower, r.P), r.S);
         // Condition 0 is EQ. It is stored in the first halfword next to offset bits, so the
         // rewrite must leave it alone.
         EXPECT_EQ(thumb_cond_branch_w_cond(r.upper), 0u);
       }},
      {"THM_JUMP19 RELA backwards", 51, RELA, PAIR, 0xf0408000, -4, -0x1234, THUMB, OK,
       [](const Result &r) {
         EXPECT_EQ(thumb_cond_branch_w(r.upper, r.lower, r.P), r.S);
         EXPECT_EQ(thumb_cond_branch_w_cond(r.upper), 1u);  // NE kept
       }},
      {"THM_JUMP11 B", 102, REL, HALF, 0xe7fe, 0, -0x200, THUMB, OK,
       [](const Result &r) { EXPECT_EQ(thumb_b_t2(r.upper, r.P), r.S); }},
      {"THM_JUMP8 BNE", 103, RELA, HALF, 0xd100, -4, 0x80, THUMB, OK,
       [](const Result &r) {
         EXPECT_EQ(thumb_b_t1(r.upper, r.P), r.S);
         // The offset takes the low byte; the opcode and the condition NE above it must stay.
         EXPECT_EQ(r.upper & 0xff00, 0xd100u);
       }},
      {"THM_JUMP6 CBZ RELA", 52, RELA, HALF, 0xb100, -4, 0x50, THUMB, OK,
       [](const Result &r) { EXPECT_EQ(thumb_cbz(r.upper, r.P), r.S); }},
      // REL: the field holds i:imm5:0 = 8 as its addend, so the CPU goes to S + 8 + 4.
      {"THM_JUMP6 CBNZ REL addend", 52, REL, HALF, 0xb900 | (4 << 3), 0, 0x40, THUMB, OK,
       [](const Result &r) {
         EXPECT_EQ(thumb_cbz(r.upper, r.P), r.S + 8 + 4);
         // The mask skips the offset bits i and imm5, leaving the CBNZ opcode and its register.
         EXPECT_EQ(r.upper & 0xfd07, 0xb900u);
       }},
      {"THM_PC8 LDR literal", 11, REL, HALF, 0x48ff, 0, 0x6e, THUMB, OK,
       [](const Result &r) { EXPECT_EQ(thumb_ldr_literal(r.upper, r.P), r.S); },
       with([](Options &o) { o.offset = 0x12; })},
      {"THM_PC8 RELA", 11, RELA, HALF, 0x4900, -4, 0x3f0, THUMB, OK,
       [](const Result &r) { EXPECT_EQ(thumb_ldr_literal(r.upper, r.P), r.S); }},
      {"THM_PC8 behind the PC", 11, RELA, HALF, 0x4900, -4, -0x10, THUMB, OVERFLOW,
       unchanged(0x4900, HALF)},
      {"THM_PC12 LDR.W literal", 54, REL, PAIR, 0xf85f1004, 0, 0xffc, THUMB, OK,
       [](const Result &r) { EXPECT_EQ(thumb_ldr_w_literal(r.upper, r.lower, r.P), r.S); }},
      {"THM_PC12 RELA", 54, RELA, PAIR, 0xf8df1000, -4, 0x124 - 0x12, THUMB, OK,
       [](const Result &r) { EXPECT_EQ(thumb_ldr_w_literal(r.upper, r.lower, r.P), r.S); },
       with([](Options &o) { o.offset = 0x12; })},
      {"THM_ALU_PREL_11_0 ADDW", 53, REL, PAIR, 0xf2af0004, 0, 0x804, ARM, OK,
       [](const Result &r) {
         bool ok = false;
         // The place held SUBW with 4, the addend -4. The distance becomes 0x804 - 4 = 0x800, so
         // the instruction has to turn into an ADDW.
         EXPECT_EQ(thumb_adr_w(r.upper, r.lower, r.P, &ok), r.S);
         EXPECT_TRUE(ok);
       }},
      {"THM_ALU_PREL_11_0 SUBW", 53, RELA, PAIR, 0xf20f0000, -4, -0x7f0, ARM, OK,
       [](const Result &r) {
         bool ok = false;
         EXPECT_EQ(thumb_adr_w(r.upper, r.lower, r.P, &ok), r.S);
         // A negative distance turns the ADDW 0xf20f into the SUBW 0xf2af. The mask drops bit 10,
         // the top bit of the immediate, which depends on the value.
         EXPECT_EQ(r.upper & 0xfbff, 0xf2afu);
       }},
      {"THM_ALU_PREL_11_0 Thumb bit", 53, RELA, PAIR, 0xf20f0000, -4, 0x100, THUMB, OK,
       [](const Result &r) {
         bool ok = false;
         // The Thumb bit goes into the offset, so the computed address can be used for an
         // interworking branch.
         EXPECT_EQ(thumb_adr_w(r.upper, r.lower, r.P, &ok), r.S | 1);
       }},
      {"THM_ALU_PREL_11_0 4096", 53, RELA, PAIR, 0xf20f0000, -4, 0x1004, ARM, OVERFLOW,
       unchanged(0xf20f0000, PAIR)},

      // BX rewrites without a veneer.
      {"V4BX as MOV PC", 40, REL, WORD, 0x112fff13, 0, 0, ARM, OK,
       [](const Result &r) { EXPECT_EQ(r.word, 0x11a0f003u); },
       with([](Options &o) { o.fix_v4bx = 1; })},
      {"V4BX left alone", 40, REL, WORD, 0xe12fff13, 0, 0, ARM, OK, unchanged(0xe12fff13, WORD)},
      {"V4BX veneer not made", 40, REL, WORD, 0xe12fff13, 0, 0, ARM, REFUSED,
       unchanged(0xe12fff13, WORD), with([](Options &o) { o.fix_v4bx = 2; })},

      // Branches to undefined weak symbols.
      {"CALL to weak on v7 is NOP", 28, REL, WORD, 0x1bfffffe, 0, 0, ARM, OK,
       [](const Result &r) { EXPECT_EQ(r.word, 0x1320f000u); },
       with([](Options &o) { o.undefined_weak = true; })},
      {"CALL to weak on v5 is MOV r0, r0", 28, REL, WORD, BL_REL, 0, 0, ARM, OK,
       [](const Result &r) { EXPECT_EQ(r.word, 0xe1a00000u); }, with([](Options &o) {
         // An ARMv5T output has no NOP instruction, so the call is replaced by a move of r0 to
         // itself.
         o.undefined_weak = true;
         o.cpu_arch = 3;
         o.thumb_isa = 1;
       })},
      {"THM_CALL to weak on v7-M is NOP.W", 10, REL, PAIR, TBL_REL, 0, 0, THUMB, OK,
       [](const Result &r) {
         // The two halves of NOP.W, one instruction in place of the whole call.
         EXPECT_EQ(r.upper, 0xf3afu);
         EXPECT_EQ(r.lower, 0x8000u);
       },
       with([](Options &o) {
         // The M profile makes the output Thumb-only.
         o.undefined_weak = true;
         o.profile = 'M';
       })},
      {"THM_CALL to weak on v5T", 10, REL, PAIR, TBL_REL, 0, 0, THUMB, OK,
       [](const Result &r) {
         // Without 32-bit Thumb instructions the call becomes a branch to P + 4, and that skips
         // the second halfword, 0xbf00.
         EXPECT_EQ(r.upper, 0xe000u);
         EXPECT_EQ(r.lower, 0xbf00u);
       },
       with([](Options &o) {
         // Architecture 3 with Thumb instruction set 1 describes a core that has 16-bit Thumb
         // code, apart from the BL pair.
         o.undefined_weak = true;
         o.cpu_arch = 3;
         o.thumb_isa = 1;
       })},

      // Thumb ALU-absolute bytes and a branch-future offset.
      {"THM_ALU_ABS_G0_NC Thumb bit",
       132,
       RELA,
       HALF,
       0x3000,
       0,
       0x12345678,
       THUMB,
       OK,
       [](const Result &r) { EXPECT_EQ(r.upper, 0x3079u); },
       {},
       true},
      {"THM_ALU_ABS_G1_NC",
       133,
       RELA,
       HALF,
       0x3000,
       0,
       0x12345678,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(r.upper, 0x3056u); },
       {},
       true},
      {"THM_ALU_ABS_G2_NC",
       134,
       RELA,
       HALF,
       0x3000,
       0,
       0x12345678,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(r.upper, 0x3034u); },
       {},
       true},
      {"THM_ALU_ABS_G3_NC REL",
       135,
       REL,
       HALF,
       0x3002,
       0,
       0x12345678,
       ARM,
       OK,
       [](const Result &r) { EXPECT_EQ(r.upper, 0x3012u); },
       {},
       true},
      {"THM_BF16", 136, RELA, PAIR, 0xf040e001, 0, 0x1234, THUMB, OK,
       [](const Result &r) {
         // The offset is spread over three fields: five bits from bit 12 up, ten bits from bit 2
         // up, and bit 1 on its own. 0x1234 gives 1, 0x8d and 0. The 17 bits are then sign
         // extended.
         const int64_t offset = sext(((r.upper & 0x1f) << 12) | (((r.lower >> 1) & 0x3ff) << 2) |
                                         (((r.lower >> 11) & 1) << 1),
                                     17);
         EXPECT_EQ(r.P + offset, r.S);
         // The bits outside the three offset fields must be those of the instruction that was
         // there.
         EXPECT_EQ(r.upper & 0xffe0, 0xf040u);
         EXPECT_EQ(r.lower & 0xf001, 0xe001u);
       }},

      // Big-endian (BE32) contents.
      {"ABS32 big-endian", 2, REL, WORD, 0x10, 0, 0x1000, THUMB, OK,
       word_is([](const Result &r) { return (r.S + 0x10) | 1; }),
       with([](Options &o) { o.big_endian = true; })},
      {"THM_CALL big-endian", 10, REL, PAIR, TBL_REL, 0, 0x3456, THUMB, OK,
       thumb_branch_to_target(ThumbBranchKind::bl), with([](Options &o) { o.big_endian = true; })},

      // The two encodings of our own choosing.
      // THM_ABS5: S + A goes into imm5 (bits 6-10) in the instruction's own units.
      {"THM_ABS5",
       7,
       REL,
       HALF,
       0x6808 | (3 << 6),
       0,
       0x18,
       ARM,
       OK,
       [](const Result &r) {
         // The field held 3 and S is 0x18, so it now holds 0x1b. It has five bits and the sum is
         // not scaled.
         EXPECT_EQ((r.upper >> 6) & 0x1f, 0x18u + 3);
         // The mask leaves out imm5, so the opcode and both registers are compared.
         EXPECT_EQ(r.upper & 0xf83f, 0x6808u);
       },
       {},
       true},
      // ALU_PCREL_*: the byte of X = S + A - P at bit 0, 8 or 16 is the rotated immediate.
      {"ALU_PCREL_7_0", 32, RELA, WORD, 0xe28f0000, -8, 0x123456 + 8, ARM, OK, alu_is(4, 0x56)},
      {"ALU_PCREL_15_8", 33, RELA, WORD, 0xe2800000, -8, 0x123456 + 8, ARM, OK, alu_is(4, 0x3400)},
      {"ALU_PCREL_23_15", 34, RELA, WORD, 0xe2800000, -8, 0x123456 + 8, ARM, OK,
       alu_is(4, 0x120000)},
  };
}

TEST(Elf32ArmRelocate, EachKindGivesTheDecodedValue) {
  armtest::Messages messages;  // the overflow rows report their splits
  for (const Case &c : relocation_table()) {
    // Names the row in each failure, including those from the guard check in run().
    SCOPED_TRACE(c.name);
    Result r{};
    EXPECT_EQ(run(c, &r), c.status);
    c.check(r);
  }
}

// The reach of each branch: the last offset that fits is written, one step further fails.
TEST(Elf32ArmRelocate, BranchReachEdges) {
  // The instruction of each edge holds an addend that cancels pc_bias, so `last` is the very
  // offset that ends up encoded.
  struct Edge {
    const char *name;
    unsigned type;
    uint32_t insn;
    Width width;
    int64_t pc_bias;  // what the CPU adds to P
    int64_t last;     // the furthest reachable offset from the PC in this direction
    int64_t step;     // one step beyond
    Options options;
  };
  const Options v7;
  // Without Thumb-2 the BL pair has a shorter offset, so the same instruction reaches 4 MiB
  // instead of 16.
  const Options v5 = with([](Options &o) {
    o.cpu_arch = 3;
    o.thumb_isa = 1;
  });
  // The limits follow from the width of the signed offset. ARM has 24 bits of words: the largest
  // is 0x7fffff * 4 = 0x1fffffc and the lowest -0x2000000. The Thumb forms count halfwords: JUMP8
  // has eight bits, hence 0x7f * 2 = 0xfe forwards and -0x100 backwards.
  const Edge edges[] = {
      {"ARM +32 MiB", 28, BL_REL, WORD, 8, 0x1fffffc, 4, v7},
      {"ARM -32 MiB", 29, B_REL, WORD, 8, -0x2000000, -4, v7},
      {"Thumb-2 +16 MiB", 10, TBL_REL, PAIR, 4, 0xfffffe, 2, v7},
      {"Thumb-2 -16 MiB", 30, TBW_REL, PAIR, 4, -0x1000000, -2, v7},
      {"Thumb-1 +4 MiB", 10, TBL_REL, PAIR, 4, 0x3ffffe, 2, v5},
      {"Thumb-1 -4 MiB", 10, TBL_REL, PAIR, 4, -0x400000, -2, v5},
      {"JUMP19 +1 MiB", 51, TBEQW_REL, PAIR, 4, 0xffffe, 2, v7},
      {"JUMP19 -1 MiB", 51, TBEQW_REL, PAIR, 4, -0x100000, -2, v7},
      {"JUMP11 +2 KiB", 102, 0xe7fe, HALF, 4, 0x7fe, 2, v7},
      {"JUMP11 -2 KiB", 102, 0xe7fe, HALF, 4, -0x800, -2, v7},
      {"JUMP8 +256", 103, 0xd0fe, HALF, 4, 0xfe, 2, v7},
      {"JUMP8 -256", 103, 0xd0fe, HALF, 4, -0x100, -2, v7},
  };
  for (const Edge &e : edges) {
    SCOPED_TRACE(e.name);
    // The first pass takes the last offset that fits, the second goes one step beyond it.
    for (int beyond = 0; beyond < 2; beyond++) {
      const int64_t offset = e.last + (beyond ? e.step : 0);
      // The target is counted from P, so the PC bias is added. For "JUMP8 +256" that is S = P +
      // 0x102, and P + 0x104 in the second pass.
      Case c{e.name,
             e.type,
             REL,
             e.width,
             e.insn,
             0,
             offset + e.pc_bias,
             THUMB,
             beyond ? OVERFLOW : OK,
             no_check(),
             e.options};
      // A word is an ARM branch. With a Thumb destination it would be refused for the change of
      // state before its reach mattered.
      if (e.width == WORD) c.state = ARM;
      Result r{};
      EXPECT_EQ(run(c, &r), c.status) << "beyond " << beyond;
      // The field is not decoded after an overflow; the status was what that pass is about.
      if (beyond) continue;
      uint64_t target = 0;
      // JUMP19 has to be tested before the general pair, as it is a pair too but has an encoding
      // of its own.
      if (e.width == WORD)
        target = arm_branch(r.word, r.P).target;
      else if (e.type == 51)
        target = thumb_cond_branch_w(r.upper, r.lower, r.P);
      else if (e.width == PAIR)
        target = thumb_long_branch(r.upper, r.lower, r.P).target;
      else if (e.type == 102)
        target = thumb_b_t2(r.upper, r.P);
      else
        target = thumb_b_t1(r.upper, r.P);
      EXPECT_EQ(target, r.S);
    }
  }
}

// CBZ and CBNZ reach 0..126 bytes past the PC, nothing behind it.
TEST(Elf32ArmRelocate, CompareAndBranchReachesForwardOnly) {
  const struct {
    int64_t offset;
    tov_reloc_status_type status;
  } rows[] = {{0, OK}, {2, OK}, {62, OK}, {64, OK}, {126, OK}, {128, OVERFLOW}, {-2, OVERFLOW}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.offset);
    // The addend -4 takes back the 4 added to the target, so row.offset is the distance from the
    // PC.
    Case c{"cbz", 52, RELA, HALF, 0xb100, -4, row.offset + 4, THUMB, row.status, no_check()};
    Result r{};
    EXPECT_EQ(run(c, &r), row.status);
    if (row.status == OK)
      EXPECT_EQ(thumb_cbz(r.upper, r.P), r.S);
    else
      EXPECT_EQ(r.upper, 0xb100u);
  }
}

// Each step takes the top eight bits of what is left, starting at an even bit position, and passes
// on the rest: 0x12345678 loses 0x12000000, then 0x344000, then 0x1640, leaving 0x38. For n = -1
// nothing is encoded and the whole value is left, which is what a load in group 0 starts from.
TEST(Elf32ArmRelocate, GroupValueOf0x12345678) {
  const struct {
    int n;
    uint32_t encoded;
    tov_vma residual;
  } rows[] = {{-1, 0, 0x12345678}, {0, 0x548, 0x345678}, {1, 0x9d1, 0x1678}, {2, 0xd59, 0x38}};
  for (const auto &row : rows) {
    tov_vma residual = 0;
    EXPECT_EQ(elf32_arm_group_relocation_value(0x12345678, row.n, &residual), row.encoded);
    EXPECT_EQ(residual, row.residual);
  }
  // 0x548 is 0x48 rotated right by 10: 0x12000000.
  EXPECT_EQ(arm_mod_imm(0x548), 0x12000000u);
}

TEST(Elf32ArmRelocate, GroupMessages) {
  {
    armtest::Messages messages;
    // 0xe3a00000 is MOV r0, #0. It has an immediate of the right form but is neither ADD nor SUB,
    // so the relocation is reported as an overflow and the word is kept.
    Case c{"mov", 58, REL, WORD, 0xe3a00000, 0, 0x100, ARM, OVERFLOW, unchanged(0xe3a00000, WORD)};
    Result r{};
    EXPECT_EQ(run(c, &r), OVERFLOW);
    c.check(r);
    EXPECT_NE(
        messages.str().find(
            ".text+0x10): only ADD or SUB instructions are allowed for ALU group relocations"),
        std::string::npos)
        << messages.str();
  }
  {
    armtest::Messages messages;
    // The checked form of group 0 can encode 0x12000000 and is left with 0x345678. The message
    // quotes the full value, not the rest.
    Case c{"split", 58, RELA, WORD, 0xe28f0000, -8, 0x12345678 + 8, ARM, OVERFLOW, no_check()};
    Result r{};
    EXPECT_EQ(run(c, &r), OVERFLOW);
    EXPECT_NE(messages.str().find(
                  ".text+0x10): overflow whilst splitting 0x12345678 for group relocation "
                  "R_ARM_ALU_PC_G0"),
              std::string::npos)
        << messages.str();
  }
}

TEST(Elf32ArmRelocate, ThumbOnlyOutputMessages) {
  // A Thumb-only output cannot call an ARM destination; an absolute one is taken as
  // Thumb, with the warning whose wording is kept as it always was.
  const Options m = with([](Options &o) {
    // Both attributes are set to describe a Thumb-only output: the M profile, and 13, which is
    // ARMv7E-M.
    o.profile = 'M';
    o.cpu_arch = 13;
  });
  {
    armtest::Messages messages;
    // The destination is an ARM symbol in an ordinary section, so there is no ground for taking it
    // as Thumb.
    Case c{"unknown", 10, REL, PAIR, TBL_REL, 0, 0x100, ARM, REFUSED, unchanged(TBL_REL, PAIR), m};
    Result r{};
    EXPECT_EQ(run(c, &r), REFUSED);
    c.check(r);
    EXPECT_NE(messages.str().find("(sym): Unknown destination type (ARM/Thumb) in "),
              std::string::npos)
        << messages.str();
  }
  {
    armtest::Messages messages;
    Place place(m);
    place.put16(0x10, TBL_REL >> 16);
    place.put16(0x12, TBL_REL & 0xffff);
    // Built by hand, because run() places symbols in the input section and this case depends on
    // the absolute one.
    elf32_arm_reloc_symbol symbol;
    symbol.value = place.address(0x10) + 0x200;
    symbol.section = &tov_abs_section;
    symbol.name = "abs";
    symbol.branch_type = TARGET_STATE_ARM;
    EXPECT_EQ(place.apply(10, REL, 0x10, 0, symbol), OK);
    // The branch is written as a plain Thumb branch to the symbol, although its state says ARM.
    EXPECT_EQ(thumb_long_branch(place.get16(0x10), place.get16(0x12), place.address(0x10)).target,
              symbol.value);
    EXPECT_NE(messages.str().find("warning: (abs): Forcing branch to absolute symbol in Thumb "
                                  "mode (Thumb-only CPU) in "),
              std::string::npos)
        << messages.str();
  }
  {
    // With a file behind the absolute section the warning keeps its old spelling.
    armtest::Messages messages;
    Place place(m);
    place.put16(0x10, TBL_REL >> 16);
    place.put16(0x12, TBL_REL & 0xffff);
    tovtest::FilePtr owner = armtest::arm_file();
    // The absolute section is a global object shared by all tests, so its owner is saved and put
    // back.
    tov *const saved = tov_abs_section.owner;
    tov_abs_section.owner = owner.get();
    elf32_arm_reloc_symbol symbol;
    symbol.value = place.address(0x10) + 0x200;
    symbol.section = &tov_abs_section;
    symbol.name = "abs";
    symbol.branch_type = TARGET_STATE_ARM;
    EXPECT_EQ(place.apply(10, REL, 0x10, 0, symbol), OK);
    // Restored before the checks and before `owner` is released at the end of the block, so the
    // section is not left pointing at a closed file.
    tov_abs_section.owner = saved;
    EXPECT_NE(messages.str().find("(abs): Forcing bramch to absolute symbol in Thumb mode "
                                  "(Thumb-only CPU) in "),
              std::string::npos)
        << messages.str();
  }
}

// Position-independent outputs turn data words into dynamic relocations, which are not
// made here: they are refused, never applied as if the output were fixed. A REL32
// between places that stay together is applied.
TEST(Elf32ArmRelocate, PositionIndependentDataWords) {
  Options pie;
  pie.output_kind = 1;
  {
    // The word would need the load address, which is not known for a PIE at link time.
    Case c{"ABS32 in a PIE", 2, REL, WORD, 0, 0, 0x100, ARM, REFUSED, unchanged(0, WORD), pie};
    Result r{};
    EXPECT_EQ(run(c, &r), REFUSED);
    c.check(r);
  }
  {
    // Place and symbol move together when the file is loaded, so their distance 0x100 is final.
    Case c{"local REL32 in a PIE",
           3,
           REL,
           WORD,
           0,
           0,
           0x100,
           ARM,
           OK,
           word_is([](const Result &) { return 0x100; }),
           pie};
    Result r{};
    EXPECT_EQ(run(c, &r), OK);
    c.check(r);
  }
  {
    armtest::Messages messages;
    Place place(pie);
    elf_link_hash_entry entry{};
    entry.plt_ref = -1;
    // An undefined symbol with an entry may be defined elsewhere, so its distance from the place
    // is not fixed.
    entry.root.type = TOV_LINK_SYM_UNDEFINED;
    elf32_arm_reloc_symbol symbol;
    symbol.section = &tov_und_section;
    symbol.name = "ext";
    symbol.entry = &entry;
    // The comparison takes in the whole buffer, not just the word at the place.
    const std::vector<tov_byte> before = place.bytes();
    EXPECT_EQ(place.apply(3, REL, 0x10, 0, symbol), REFUSED);
    EXPECT_EQ(place.bytes(), before);
    EXPECT_NE(messages.str().find(": relocation R_ARM_REL32 against external or undefined symbol "
                                  "`ext' can not be used when making a PIE executable; recompile "
                                  "with -fPIC"),
              std::string::npos)
        << messages.str();
  }
}

// Fields that reach past the end of the section, or of the contents, are refused before
// any read or write.
TEST(Elf32ArmRelocate, DamagedOffsetsWriteNothing) {
  struct Row {
    const char *name;
    unsigned type;
    unsigned width;
  };
  // The types are picked to go through different field sizes and kinds of instruction, since each
  // of them has to respect the same bound.
  const Row rows[] = {
      {"ARM word", 28, 4},       {"Thumb pair", 10, 4}, {"Thumb halfword", 102, 2},
      {"V4BX", 40, 4},           {"data byte", 8, 1},   {"MOVW", 43, 4},
      {"Thumb MOVT", 48, 4},     {"LDR_PC_G0", 4, 4},   {"ALU_PC_G2", 61, 4},
      {"branch future", 136, 4}, {"CBZ", 52, 2},        {"THM_PC12", 54, 4},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The section is kSectionSize bytes; the contents given are either all of it or only
    // its first half. Every offset puts the field at least partly past their end.
    for (const uint64_t extent : {kSectionSize, kSectionSize / 2}) {
      // Besides the end itself and offsets well past it, the last one is 2 below the wrap of 64
      // bits: adding a width of 4 to it gives 2, which would pass a check written as offset +
      // width <= size.
      std::vector<uint64_t> offsets = {extent, extent + 100, uint64_t{1} << 40, ~uint64_t{0} - 1};
      // Adds the fields that begin inside and end outside. For width 4 and extent 0x40 these are
      // 0x3d, 0x3e and 0x3f; for a single byte there are none.
      for (unsigned k = 1; k < row.width; k++) offsets.push_back(extent - row.width + k);
      for (const uint64_t offset : offsets) {
        Options o;
        // With 0 a BX relocation leaves its word alone; 1 makes that row one that would write.
        o.fix_v4bx = 1;
        Place place(o);
        const std::vector<tov_byte> before = place.bytes();
        // In the second round the span is half the section, so an offset may lie inside the
        // section's size and still be outside the bytes supplied.
        std::span<tov_byte> contents(place.bytes().data(), extent);
        elf32_arm_reloc_symbol symbol;
        symbol.value = place.address(0);
        symbol.section = place.input_section();
        symbol.branch_type = TARGET_STATE_ARM;
        for (Form form : {REL, RELA})
          EXPECT_EQ(place.apply(row.type, form, offset, 0, symbol, contents),
                    TOV_RELOC_STATUS_OUT_OF_RANGE)
              << "extent " << extent << " offset " << offset;
        // One comparison after both forms is enough, since neither may have changed a byte.
        EXPECT_EQ(place.bytes(), before);
      }
    }
  }
}

// An ARM PC24 call into Thumb code needs ARM-to-Thumb glue; without it the call is a
// hazard with the glue's name, and the word stays as it was.
TEST(Elf32ArmRelocate, ArmCallToThumbWithoutGlue) {
  // The defaults have BLX switched off, and PC24 is used here on a BL.
  Options o;
  Place place(o);
  place.put32(0x10, BL_REL);
  elf32_arm_reloc_symbol symbol;
  symbol.value = place.address(0x100);
  symbol.section = place.input_section();
  symbol.name = "thumb_fn";
  symbol.branch_type = TARGET_STATE_THUMB;
  EXPECT_EQ(place.apply(1, REL, 0x10, 0, symbol), TOV_RELOC_STATUS_HAZARD);
  // The glue's name is made from the symbol's name, so the message tells which routine was looked
  // for.
  EXPECT_EQ(place.message(), "unable to find ARM glue '__thumb_fn_from_arm' for 'thumb_fn'");
  EXPECT_EQ(place.get32(0x10), BL_REL);
}

// Without an ARM link table nothing is applied.
TEST(Elf32ArmRelocate, NeedsAnArmLinkTable) {
  // The routine is called directly, because Place would bring the link table that this test has to
  // do without.
  tovtest::FilePtr input = armtest::arm_file();
  tovtest::FilePtr output = armtest::arm_file();
  std::vector<tov_byte> bytes(8, 0);
  asection text{};
  text.size = bytes.size();
  Elf_Internal_Rela rel{0, (uint64_t{1} << 8) | 2, 0};
  elf32_arm_reloc_symbol symbol;
  symbol.value = 0x1000;
  // Zero-initialised, so the link information refers to no table at all.
  tov_link_info info{};
  bool unresolved = true;
  char *message = nullptr;
  EXPECT_EQ(elf32_arm_final_link_relocate(elf32_arm_howto_of_type(2), input.get(), output.get(),
                                          &text, bytes, &rel, symbol, &info, &unresolved, &message),
            TOV_RELOC_STATUS_NOT_SUPPORTED);
  // The status alone would not show that the word had stayed zero.
  EXPECT_EQ(bytes, std::vector<tov_byte>(8, 0));
}

// R_ARM_NONE touches nothing, wherever it points, and needs no symbol.
TEST(Elf32ArmRelocate, NoneTouchesNothing) {
  Options o;
  Place place(o);
  const std::vector<tov_byte> before = place.bytes();
  elf32_arm_reloc_symbol symbol;
  // The offset is 8 bytes past the section's end, which for a type that writes would be out of
  // range. The symbol is left as constructed.
  EXPECT_EQ(place.apply(0, REL, kSectionSize + 8, 0, symbol), OK);
  EXPECT_EQ(place.bytes(), before);
}

// A field that ends exactly at the section's end is applied.
TEST(Elf32ArmRelocate, FieldAtTheVeryEndIsApplied) {
  Options o;
  Place place(o);
  // The field covers 0x3c to 0x3f of a section of 0x40 bytes. A bound that is one too strict would
  // refuse it.
  place.put32(kSectionSize - 4, BL_REL);
  elf32_arm_reloc_symbol symbol;
  symbol.value = place.address(0);
  symbol.section = place.input_section();
  symbol.branch_type = TARGET_STATE_ARM;
  EXPECT_EQ(place.apply(28, REL, kSectionSize - 4, 0, symbol), OK);
  // The branch goes back to the start of the section, a distance of -0x3c from the place.
  EXPECT_EQ(arm_branch(place.get32(kSectionSize - 4), place.address(kSectionSize - 4)).target,
            symbol.value);
}

}  // namespace
