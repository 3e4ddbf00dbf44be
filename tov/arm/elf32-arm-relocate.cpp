// Applying one ARM relocation: the common steps (type mapping, the in-place addend, the
// Thumb-only checks), the data and PC-relative words, the small instruction fields, the
// ARM and Thumb branches and calls, MOVW/MOVT, the group relocations and the
// branch-future fields.
//
// Every field is checked against the contents and the section before it is read; all
// reads go through a bounds-checked cursor and all stores through a checked writer.
// Relocations that belong to the GOT, TLS, FDPIC, PLT and dynamic-relocation machinery,
// and branches that need a stub or glue the link did not make, are refused
// (NOT_SUPPORTED or HAZARD) rather than applied partly. PC24 calls into Thumb code go
// through ARM-to-Thumb glue and, with interworking, BX goes through a veneer per register.

#include "tov/arm/elf32-arm-relocate.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/arm/elf32-arm-howto.h"
#include "tov/arm/elf32-arm-relocate-got.h"
#include "tov/arm/elf32-arm-stubs.h"
#include "tov/cursor.h"
#include "tov/elf/elf-attrs.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/writer.h"

namespace {

constexpr const char *kSource = "elf32-arm.c";

// ARM relocation types used by name here.
enum : unsigned {
  R_ARM_NONE = 0,
  R_ARM_PC24 = 1,
  R_ARM_LDR_PC_G0 = 4,
  R_ARM_ABS16 = 5,
  R_ARM_ABS12 = 6,
  R_ARM_THM_ABS5 = 7,
  R_ARM_ABS8 = 8,
  R_ARM_THM_CALL = 10,
  R_ARM_THM_PC8 = 11,
  R_ARM_XPC25 = 15,
  R_ARM_THM_XPC22 = 16,
  R_ARM_RELATIVE = 23,
  R_ARM_PLT32 = 27,
  R_ARM_CALL = 28,
  R_ARM_JUMP24 = 29,
  R_ARM_THM_JUMP24 = 30,
  R_ARM_ALU_PCREL_7_0 = 32,
  R_ARM_ALU_PCREL_15_8 = 33,
  R_ARM_ALU_PCREL_23_15 = 34,
  R_ARM_TARGET1 = 38,
  R_ARM_V4BX = 40,
  R_ARM_TARGET2 = 41,
  R_ARM_PREL31 = 42,
  R_ARM_MOVW_ABS_NC = 43,
  R_ARM_MOVT_ABS = 44,
  R_ARM_MOVW_PREL_NC = 45,
  R_ARM_MOVT_PREL = 46,
  R_ARM_THM_MOVW_ABS_NC = 47,
  R_ARM_THM_MOVT_ABS = 48,
  R_ARM_THM_MOVW_PREL_NC = 49,
  R_ARM_THM_MOVT_PREL = 50,
  R_ARM_THM_JUMP19 = 51,
  R_ARM_THM_JUMP6 = 52,
  R_ARM_THM_ALU_PREL_11_0 = 53,
  R_ARM_THM_PC12 = 54,
  R_ARM_ABS32_NOI = 55,
  R_ARM_REL32_NOI = 56,
  R_ARM_ALU_PC_G0_NC = 57,
  R_ARM_ALU_PC_G2 = 61,
  R_ARM_LDR_PC_G1 = 62,
  R_ARM_LDR_PC_G2 = 63,
  R_ARM_LDRS_PC_G0 = 64,
  R_ARM_LDRS_PC_G2 = 66,
  R_ARM_LDC_PC_G0 = 67,
  R_ARM_LDC_PC_G2 = 69,
  R_ARM_ALU_SB_G0_NC = 70,
  R_ARM_ALU_SB_G2 = 74,
  R_ARM_LDR_SB_G0 = 75,
  R_ARM_LDR_SB_G2 = 77,
  R_ARM_LDRS_SB_G0 = 78,
  R_ARM_LDRS_SB_G2 = 80,
  R_ARM_LDC_SB_G0 = 81,
  R_ARM_LDC_SB_G2 = 83,
  R_ARM_MOVW_BREL_NC = 84,
  R_ARM_MOVT_BREL = 85,
  R_ARM_MOVW_BREL = 86,
  R_ARM_THM_MOVW_BREL_NC = 87,
  R_ARM_THM_MOVT_BREL = 88,
  R_ARM_THM_MOVW_BREL = 89,
  R_ARM_TLS_GOTDESC = 90,
  R_ARM_TLS_CALL = 91,
  R_ARM_TLS_DESCSEQ = 92,
  R_ARM_THM_TLS_CALL = 93,
  R_ARM_GNU_VTENTRY = 100,
  R_ARM_GNU_VTINHERIT = 101,
  R_ARM_THM_JUMP11 = 102,
  R_ARM_THM_JUMP8 = 103,
  R_ARM_TLS_IE32 = 107,
  R_ARM_TLS_LE32 = 108,
  R_ARM_THM_TLS_DESCSEQ = 129,
  R_ARM_THM_ALU_ABS_G0_NC = 132,
  R_ARM_THM_ALU_ABS_G3_NC = 135,
  R_ARM_THM_BF16 = 136,
  R_ARM_THM_BF12 = 137,
  R_ARM_THM_BF18 = 138,
  R_ARM_IRELATIVE = 160,
};

// The link settings the relocation reads, from the ARM link table.
struct elf32_arm_reloc_settings {
  bool target1_is_rel;  // R_ARM_TARGET1 stands for R_ARM_REL32, else R_ARM_ABS32
  unsigned target2_reloc;
  bool use_rel;  // addends live in the contents
  int fix_v4bx;  // 0 leave BX, 1 rewrite it as MOV PC, 2 branch to a veneer
  bool use_blx;  // BL may become BLX to change instruction sets
  bool vxworks;
  bool fdpic;
};

constexpr uint32_t kTargetOsVxworks = 2;

constexpr unsigned kTagCpuArch = 6;
constexpr unsigned kTagCpuArchProfile = 7;
constexpr unsigned kTagThumbIsaUse = 9;

int64_t sign_extend(uint64_t value, unsigned top_bit) {
  const uint64_t sign = uint64_t{1} << top_bit;
  value &= (sign << 1) - 1;
  return static_cast<int64_t>((value ^ sign) - sign);
}

// The top set bit of a mask, or -1.
int top_bit_of(uint64_t mask) {
  int bit = -1;
  for (int i = 0; i < 64; i++)
    if ((mask >> i) & 1) bit = i;
  return bit;
}

// The place of one relocation: the contents as far as both they and the section reach,
// the offset and the output address P.
struct Place {
  tov *file;
  std::span<tov_byte> bytes;
  uint64_t offset;
  tov_vma address;

  bool big_endian() const { return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN; }

  uint32_t read(uint64_t at, unsigned width) const {
    tov_io::ByteCursor in{std::span<const tov_byte>(bytes)};
    in.seek(at);
    std::span<const unsigned char> field = in.bytes(width);
    if (!in.ok()) return 0;
    const tov_byte *p = field.data();
    switch (width) {
      case 1:
        return p[0];
      case 2:
        return static_cast<uint32_t>(file->target->data_get_u16(p));
      default:
        return static_cast<uint32_t>(file->target->data_get_u32(p));
    }
  }
  void write(uint64_t at, unsigned width, uint32_t value) const {
    tov_byte field[4];
    switch (width) {
      case 1:
        field[0] = static_cast<tov_byte>(value);
        break;
      case 2:
        file->target->data_put_16(value & 0xffff, field);
        break;
      default:
        file->target->data_put_32(value, field);
        break;
    }
    tov_io::ByteWriter<false> out(std::in_place, bytes);
    if (at <= bytes.size())
      out.patch_bytes_at(static_cast<size_t>(at), std::span<const tov_byte>(field, width));
  }

  uint32_t word() const { return read(offset, 4); }
  void set_word(uint32_t v) const { write(offset, 4, v); }
  uint32_t half(unsigned index = 0) const { return read(offset + 2 * index, 2); }
  void set_half(unsigned index, uint32_t v) const { write(offset + 2 * index, 2, v); }
  // A 32-bit Thumb instruction as one value, the first halfword in bits 16-31.
  uint32_t pair() const { return (half(0) << 16) | half(1); }
  void set_pair(uint32_t v) const {
    set_half(0, v >> 16);
    set_half(1, v & 0xffff);
  }
};

// Bytes of contents a relocation of this type reads and writes at its offset.
unsigned field_width(unsigned type, const reloc_howto_type *howto) {
  switch (type) {
    case R_ARM_LDR_PC_G0:  // its description says one byte; the instruction is a word
    case R_ARM_THM_BF16:
    case R_ARM_THM_BF12:
    case R_ARM_THM_BF18:
      return 4;
    default:
      return howto->size_bytes;
  }
}

bool is_undefined_weak(const elf32_arm_reloc_symbol &symbol) {
  return symbol.entry && symbol.entry->root.type == TOV_LINK_SYM_WEAK_UNDEFINED;
}

// A PLT entry of the symbol: a global's PLT offset, or a local's ".iplt" record.
bool has_plt_entry(tov *input, const elf32_arm_reloc_symbol &symbol, uint64_t symbol_index) {
  if (symbol.entry) return symbol.entry->plt_ref != -1;
  elf32_arm_file_data *data = elf32_arm_data_of(input);
  if (!data || !data->local_iplt_info || symbol_index >= data->local_count) return false;
  const elf32_arm_local_iplt *iplt = data->local_iplt_info[symbol_index];
  return iplt && iplt->plt_ref != -1;
}

tov_vma thumb_bit(const elf32_arm_reloc_symbol &symbol) {
  return symbol.branch_type == TARGET_STATE_THUMB ? 1 : 0;
}

// The text of the hazard of a call that needs ARM-to-Thumb glue; it lives until the
// next such call of this thread.
char *glue_message(const char *name) {
  static thread_local std::string text;
  const std::string symbol = name ? name : "";
  text = "unable to find ARM glue '__" + symbol + "_from_arm' for '" + symbol + "'";
  return text.data();
}

const char *name_or_local(const elf32_arm_reloc_symbol &symbol) {
  return symbol.entry ? symbol.name : "(local)";
}

tov_reloc_status_type overflow_if(bool overflow) {
  return overflow ? TOV_RELOC_STATUS_OVERFLOW : TOV_RELOC_STATUS_OK;
}

struct Reloc;
const elf32_arm_stub_entry *branch_stub(Reloc &r, elf32_arm_stub_type *type);

// ---------------------------------------------------------------------------------------
// The relocation being applied

struct Reloc {
  const elf32_arm_reloc_settings &settings;
  const reloc_howto_type *howto;
  unsigned type;
  tov *input;
  tov *output;
  asection *section;
  const Elf_Internal_Rela *rel;
  const elf32_arm_reloc_symbol &symbol;
  tov_link_info *info;
  Place place;
  tov_vma addend;         // A, unsigned form
  int64_t signed_addend;  // A, signed form
  arm_st_branch_type branch_type;
  bool *unresolved;
  char **error_message;
  const elf32_arm_plt_use &plt;                // the symbol's PLT entry, if it has one
  const elf32_arm_stub_entry *stub = nullptr;  // the stub the branch goes through

  tov_vma S() const { return symbol.value; }
  tov_vma P() const { return place.address; }
  tov_vma Pa() const { return place.address & ~tov_vma{3}; }
  uint64_t symbol_index() const { return rel->r_info >> 8; }
  bool is_thumb() const { return branch_type == TARGET_STATE_THUMB; }
};

// The stub the sizing made for this branch, found by the same choice of stub type; null
// when the branch needs none or the link made no stubs.
const elf32_arm_stub_entry *branch_stub(Reloc &r, elf32_arm_stub_type *type) {
  elf32_arm_link_table *table = elf32_arm_table_of(r.info);
  if (!table || !table->stub_groups) return nullptr;
  // Stubs made by the sizing have no stubs of their own, but a secure-gateway veneer out
  // of its function's reach must be told.
  if (r.section->id > table->top_id && strncmp(r.section->name, ".gnu.sgstubs", 12) != 0)
    return nullptr;
  arm_st_branch_type branch_type = r.branch_type;
  elf32_arm_link_entry *symbol = r.symbol.entry ? elf32_arm_entry(r.symbol.entry) : nullptr;
  *type = elf32_arm_choose_stub_type(r.info, r.section, r.rel, r.symbol.type, &branch_type, symbol,
                                     r.symbol.value + static_cast<tov_vma>(r.rel->r_addend),
                                     r.symbol.section, r.input, r.symbol.name);
  if (*type == ARM_STUB_NONE) return nullptr;
  return elf32_arm_lookup_branch_stub(r.section, r.symbol.section, symbol, r.rel, table, *type);
}

// Data and word relocations.
tov_reloc_status_type relocate_word(Reloc &r) {
  const int64_t s = static_cast<int64_t>(r.S());
  const int64_t p = static_cast<int64_t>(r.P());
  switch (r.type) {
    case R_ARM_ABS12: {
      const uint64_t v = r.S() + r.addend;
      if ((v & 0xffffffff) >= 4096) return TOV_RELOC_STATUS_OVERFLOW;
      r.place.set_word((r.place.word() & 0xfffff000) | static_cast<uint32_t>(v));
      return TOV_RELOC_STATUS_OK;
    }
    case R_ARM_ABS32:
      r.place.set_word(static_cast<uint32_t>((r.S() + r.addend) | thumb_bit(r.symbol)));
      return TOV_RELOC_STATUS_OK;
    case R_ARM_ABS32_NOI:
      r.place.set_word(static_cast<uint32_t>(r.S() + r.addend));
      return TOV_RELOC_STATUS_OK;
    case R_ARM_REL32:
      r.place.set_word(static_cast<uint32_t>(((r.S() + r.addend) | thumb_bit(r.symbol)) - r.P()));
      return TOV_RELOC_STATUS_OK;
    case R_ARM_REL32_NOI:
      r.place.set_word(static_cast<uint32_t>(r.S() + r.addend - r.P()));
      return TOV_RELOC_STATUS_OK;
    case R_ARM_PREL31: {
      const int64_t v = s - p + r.signed_addend;
      if (!is_undefined_weak(r.symbol) && (v < -(int64_t{1} << 30) || v >= (int64_t{1} << 30)))
        return TOV_RELOC_STATUS_OVERFLOW;
      uint32_t field = static_cast<uint32_t>(v) & 0x7fffffff;
      if (r.is_thumb()) field |= 1;
      r.place.set_word((r.place.word() & 0x80000000) | field);
      return TOV_RELOC_STATUS_OK;
    }
    default:
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
}

// A branch whose destination is in the other instruction set and that cannot change
// the state itself: it needs a stub, which this link does not make.
tov_reloc_status_type needs_stub(Reloc &r) {
  static thread_local std::string text;
  text = std::string("branch to '") + (r.symbol.name ? r.symbol.name : "(local)") +
         "' changes the instruction set and needs a stub, which this link does not make";
  *r.error_message = text.data();
  return TOV_RELOC_STATUS_HAZARD;
}

// The stub the sizing made for a branch to the symbol's PLT entry (out of the branch's
// reach), or null.
const elf32_arm_stub_entry *plt_branch_stub(Reloc &r, elf32_arm_stub_type *type) {
  elf32_arm_link_table *table = elf32_arm_table_of(r.info);
  if (!table || !table->stub_groups || r.section->id > table->top_id || !r.symbol.entry)
    return nullptr;
  asection *plt = r.plt.in_iplt && table->elf.dynamic_file
                      ? tov_lookup_section(table->elf.dynamic_file, ".iplt")
                      : table->elf.plt_section;
  if (!plt) return nullptr;
  arm_st_branch_type branch_type = TARGET_STATE_ARM;
  elf32_arm_link_entry *symbol = elf32_arm_entry(r.symbol.entry);
  *type = elf32_arm_choose_stub_type(r.info, r.section, r.rel, r.symbol.type, &branch_type, symbol,
                                     r.plt.address, plt, r.input, r.symbol.name);
  if (*type == ARM_STUB_NONE) return nullptr;
  return elf32_arm_lookup_branch_stub(r.section, plt, symbol, r.rel, table, *type);
}

// ARM B, BL, BLX: PC24, CALL, JUMP24, PLT32, XPC25.
tov_reloc_status_type relocate_arm_branch(Reloc &r, bool plt) {
  const uint32_t insn = r.place.word();
  if (r.type == R_ARM_XPC25 && !r.is_thumb())
    _tov_report_message("%pB: warning: %s BLX instruction targets %s function '%s'", r.input, "ARM",
                        "ARM", name_or_local(r.symbol));
  if (r.type == R_ARM_PC24 && r.is_thumb()) {
    // A PC24 call into Thumb code goes through the ARM-to-Thumb glue the scan made for it.
    elf32_arm_link_table *table = elf32_arm_table_of(r.info);
    asection *glue = table && table->glue_owner && r.symbol.entry
                         ? tov_lookup_section(table->glue_owner, ".glue_7")
                         : nullptr;
    if (!glue || !glue->contents) {
      *r.error_message = glue_message(r.symbol.name);
      return TOV_RELOC_STATUS_HAZARD;
    }
    if (!elf32_arm_branch_via_arm_to_thumb_glue(
            r.info, r.symbol.name, r.input, r.output, r.section,
            r.place.bytes.subspan(static_cast<size_t>(r.place.offset), 4), r.symbol.section,
            r.rel->r_offset, r.signed_addend, r.S(), r.error_message))
      return TOV_RELOC_STATUS_HAZARD;
    return TOV_RELOC_STATUS_OK;
  }
  // A call through the PLT enters the entry's ARM code.
  tov_vma S = r.S();
  if (plt) {
    S = r.plt.address;
    r.branch_type = TARGET_STATE_ARM;
    *r.unresolved = false;
    // An entry out of reach is reached through the stub the sizing made for it.
    elf32_arm_stub_type plt_stub_type = ARM_STUB_NONE;
    if (r.type == R_ARM_CALL || r.type == R_ARM_JUMP24 || r.type == R_ARM_PLT32)
      r.stub = plt_branch_stub(r, &plt_stub_type);
  }

  // A branch to an undefined weak symbol, or to a local one in the undefined section,
  // becomes a no-op that keeps its condition.
  if ((is_undefined_weak(r.symbol) && !plt) ||
      (!r.symbol.entry && r.symbol_index() != 0 && r.symbol.section == &tov_und_section)) {
    const uint32_t nop = elf32_arm_arch_has_arm_nop(r.output) ? 0x0320f000 : 0x01a00000;
    r.place.set_word((insn & 0xf0000000) | nop);
    return TOV_RELOC_STATUS_OK;
  }

  // A branch the sizing gave a stub goes there as a plain ARM branch; a call is a BL.
  elf32_arm_stub_type stub_type = ARM_STUB_NONE;
  if (!plt && (r.type == R_ARM_CALL || r.type == R_ARM_JUMP24 || r.type == R_ARM_PLT32))
    r.stub = branch_stub(r, &stub_type);
  if (r.stub) {
    const int64_t v = static_cast<int64_t>(elf32_arm_stub_address(r.stub)) -
                      static_cast<int64_t>(r.P()) + r.signed_addend;
    const int64_t w = v >> r.howto->right_shift;
    const int64_t mask = static_cast<int64_t>(r.howto->field_mask);
    if (w > mask / 2 || w < -((mask + 1) / 2)) return TOV_RELOC_STATUS_OVERFLOW;
    uint32_t out = (static_cast<uint32_t>(w) & static_cast<uint32_t>(mask)) |
                   (insn & ~static_cast<uint32_t>(mask));
    if (r.type == R_ARM_CALL) out = (out & ~(uint32_t{1} << 28)) | (uint32_t{1} << 24);
    r.place.set_word(out);
    return TOV_RELOC_STATUS_OK;
  }

  // Changing the instruction set is left to BLX only: an R_ARM_CALL that is already a
  // BLX, or an unconditional BL when the link may use BLX, and XPC25, which is a BLX.
  // Any other branch into Thumb code would need a stub, and a BLX into ARM code arrives
  // in the wrong state.
  const bool is_blx = (insn >> 28) == 0xf;
  if (r.is_thumb() && r.type != R_ARM_XPC25 &&
      !(r.type == R_ARM_CALL && (is_blx || (r.settings.use_blx && (insn >> 28) == 0xe))))
    return needs_stub(r);
  if (r.type == R_ARM_XPC25 && (!is_blx || r.branch_type == TARGET_STATE_ARM)) return needs_stub(r);

  const int64_t v = static_cast<int64_t>(S) - static_cast<int64_t>(r.P()) + r.signed_addend;
  const int64_t w = v >> r.howto->right_shift;
  const int64_t mask = static_cast<int64_t>(r.howto->field_mask);
  if (w > mask / 2 || w < -((mask + 1) / 2)) return TOV_RELOC_STATUS_OVERFLOW;
  uint32_t out = (static_cast<uint32_t>(w) & static_cast<uint32_t>(mask)) |
                 (insn & ~static_cast<uint32_t>(mask));
  const uint32_t h_bit = static_cast<uint32_t>((v >> 1) & 1) << 24;
  if (r.type == R_ARM_CALL) {
    if (r.is_thumb()) {
      out = (out & ~(uint32_t{1} << 24)) | h_bit;
      out |= uint32_t{1} << 28;  // BLX
    } else if (r.branch_type != TARGET_STATE_UNKNOWN) {
      out &= ~(uint32_t{1} << 28);  // BL
      out |= uint32_t{1} << 24;
    }
  } else if (r.type == R_ARM_XPC25 && r.is_thumb()) {
    // The H bit of BLX selects the halfword of a Thumb destination.
    out = (out & ~(uint32_t{1} << 24)) | h_bit;
  }
  r.place.set_word(out);
  return TOV_RELOC_STATUS_OK;
}

// The offset of a Thumb BL/BLX pair (first halfword in bits 16-31): S:I1:I2:imm10:imm11:0.
int64_t thumb_bl_offset(uint32_t insn) {
  const uint32_t upper = insn >> 16;
  const uint32_t lower = insn & 0xffff;
  const uint32_t s = (upper >> 10) & 1;
  const uint32_t i1 = ((lower >> 13) & 1) ^ s ^ 1;
  const uint32_t i2 = ((lower >> 11) & 1) ^ s ^ 1;
  const uint32_t offset =
      (s << 24) | (i1 << 23) | (i2 << 22) | ((upper & 0x3ff) << 12) | ((lower & 0x7ff) << 1);
  return sign_extend(offset, 24);
}

// The offset of a Thumb conditional B.W: S:J2:J1:imm6:imm11:0.
int64_t thumb_b19_offset(uint32_t insn) {
  const uint32_t upper = insn >> 16;
  const uint32_t lower = insn & 0xffff;
  const uint32_t offset = (((upper >> 10) & 1) << 20) | (((lower >> 11) & 1) << 19) |
                          (((lower >> 13) & 1) << 18) | ((upper & 0x3f) << 12) |
                          ((lower & 0x7ff) << 1);
  return sign_extend(offset, 20);
}

// Thumb BL, BLX and B.W: THM_CALL, THM_XPC22, THM_JUMP24.
tov_reloc_status_type relocate_thumb_call(Reloc &r, bool plt) {
  uint32_t upper = r.place.half(0);
  uint32_t lower = r.place.half(1);
  if (is_undefined_weak(r.symbol) && !plt) {
    const bool thumb2 = elf32_arm_arch_has_thumb2(r.output);
    r.place.set_half(0, thumb2 ? 0xf3af : 0xe000);
    r.place.set_half(1, thumb2 ? 0x8000 : 0xbf00);
    return TOV_RELOC_STATUS_OK;
  }
  int64_t addend = r.signed_addend;
  if (r.settings.use_rel) addend = thumb_bl_offset((upper << 16) | lower);
  if (r.type == R_ARM_THM_XPC22 && r.is_thumb())
    _tov_report_message("%pB: warning: %s BLX instruction targets %s function '%s'", r.input,
                        "Thumb", "Thumb", name_or_local(r.symbol));
  tov_vma S = r.S();
  const bool thumb_only = elf32_arm_output_thumb_only(r.info);
  elf32_arm_stub_type stub_type = ARM_STUB_NONE;
  if (plt && (r.type == R_ARM_THM_CALL || r.type == R_ARM_THM_JUMP24) &&
      (r.stub = plt_branch_stub(r, &stub_type)) != nullptr) {
    // A PLT entry out of reach: through the stub the sizing made for it, by BLX when the
    // stub is ARM code.
    S = elf32_arm_stub_address(r.stub);
    if (r.type == R_ARM_THM_CALL && r.settings.use_blx && !elf32_arm_stub_is_thumb_entry(stub_type))
      lower &= ~uint32_t{0x1000};
    else if (r.type == R_ARM_THM_CALL)
      lower |= 0x1800;
    *r.unresolved = false;
  } else if (plt) {
    // The PLT entry: an ARM entry is entered in ARM state by BLX, or through the Thumb
    // stub 4 bytes before it; a Thumb-only output's entries are Thumb code.
    S = r.plt.address;
    if (r.type == R_ARM_THM_CALL && r.settings.use_blx && !thumb_only) {
      lower &= ~uint32_t{0x1000};
    } else {
      if (!thumb_only) S -= 4;
      if (r.type == R_ARM_THM_CALL) lower |= 0x1800;
    }
    *r.unresolved = false;
  } else if ((r.type == R_ARM_THM_CALL || r.type == R_ARM_THM_JUMP24) &&
             (r.stub = branch_stub(r, &stub_type)) != nullptr) {
    // Through the stub: a call becomes BLX when the stub is entered in ARM state.
    S = elf32_arm_stub_address(r.stub);
    if (r.type == R_ARM_THM_CALL && r.settings.use_blx && !elf32_arm_stub_is_thumb_entry(stub_type))
      lower &= ~uint32_t{0x1000};
    else if (r.type == R_ARM_THM_CALL)
      lower |= 0x1800;
  } else if (r.type == R_ARM_THM_CALL) {
    // The call takes the instruction set of its destination: BL into Thumb code, BLX
    // into ARM code when it is a BLX already or the link may use BLX. Otherwise an ARM
    // destination needs a stub.
    if (r.branch_type == TARGET_STATE_ARM) {
      const bool is_blx = (lower & 0x5000) == 0x4000;
      if (!r.settings.use_blx && !is_blx) return needs_stub(r);
      lower &= ~uint32_t{0x1000};
    } else if (r.branch_type == TARGET_STATE_THUMB) {
      lower |= 0x1800;
    }
  } else if (r.type == R_ARM_THM_JUMP24) {
    if (r.branch_type == TARGET_STATE_ARM) return needs_stub(r);
  } else if (r.branch_type == TARGET_STATE_THUMB) {
    // An XPC22 BLX into Thumb code would arrive in the wrong state.
    return needs_stub(r);
  }

  int64_t v = static_cast<int64_t>(S) + addend - static_cast<int64_t>(r.P());
  const unsigned bits =
      elf32_arm_arch_is_v6t2_or_v7_plus(r.output) ? r.howto->bit_size : r.howto->bit_size - 2;
  const int64_t check = v >> 1;
  const bool overflow =
      check > (int64_t{1} << (bits - 1)) - 1 || check < -(int64_t{1} << (bits - 1));
  if ((lower & 0x5000) == 0x4000) v = (v + 2) & ~int64_t{3};  // BLX: word-aligned target
  const uint32_t u = static_cast<uint32_t>(v);
  const uint32_t sign = v < 0 ? 1 : 0;
  upper = (upper & 0xf800) | ((u >> 12) & 0x3ff) | (sign << 10);
  lower = (lower & 0xd000) | ((((~u >> 23) & 1) ^ sign) << 13) | ((((~u >> 22) & 1) ^ sign) << 11) |
          ((u >> 1) & 0x7ff);
  r.place.set_half(0, upper);
  r.place.set_half(1, lower);
  return overflow_if(overflow);
}

tov_reloc_status_type relocate_thumb_jump19(Reloc &r, bool plt) {
  const uint32_t upper = r.place.half(0);
  const uint32_t lower = r.place.half(1);
  int64_t addend = r.signed_addend;
  if (r.settings.use_rel) addend = thumb_b19_offset((upper << 16) | lower);
  tov_vma S = r.S();
  elf32_arm_stub_type plt_stub_type = ARM_STUB_NONE;
  if (plt && (r.stub = plt_branch_stub(r, &plt_stub_type)) != nullptr) {
    // A PLT entry out of reach: through the stub the sizing made for it.
    S = elf32_arm_stub_address(r.stub);
    *r.unresolved = false;
  } else if (plt) {
    // Through the Thumb stub before an ARM entry; a Thumb-only output's entries are
    // Thumb code and have none.
    S = r.plt.address - (elf32_arm_output_thumb_only(r.info) ? 0 : 4);
    *r.unresolved = false;
  } else if (elf32_arm_stub_type stub_type = ARM_STUB_NONE;
             (r.stub = branch_stub(r, &stub_type)) != nullptr) {
    S = elf32_arm_stub_address(r.stub);
  } else if (r.branch_type == TARGET_STATE_ARM) {
    // A conditional branch into ARM code goes through a stub, or cannot be made.
    return needs_stub(r);
  }
  const int64_t v = static_cast<int64_t>(S) + addend - static_cast<int64_t>(r.P());
  const bool overflow = v < -1048576 || v > 1048574;
  const uint32_t u = static_cast<uint32_t>(v);
  r.place.set_half(0, (upper & 0xfbc0) | ((u >> 12) & 0x3f) | (((u >> 20) & 1) << 10));
  r.place.set_half(
      1, (lower & 0xd000) | (((u >> 18) & 1) << 13) | (((u >> 19) & 1) << 11) | ((u >> 1) & 0x7ff));
  return overflow_if(overflow);
}

// THM_JUMP11 (B), THM_JUMP8 (B<cond>) and THM_JUMP6 (CBZ, CBNZ).
tov_reloc_status_type relocate_thumb_short_branch(Reloc &r) {
  const uint32_t insn = r.place.half(0);
  // These branches cannot change the instruction set.
  if (r.branch_type == TARGET_STATE_ARM) return needs_stub(r);
  const unsigned bits = r.howto->bit_size;
  int64_t max = (int64_t{1} << (bits - 1)) - 1;
  int64_t min = -(int64_t{1} << (bits - 1));
  int64_t addend = r.signed_addend;
  if (r.type == R_ARM_THM_JUMP6) {
    // CBZ and CBNZ branch forwards only, by an unsigned i:imm5 halfword count: 0..126
    // bytes from the PC.
    max = (int64_t{1} << bits) - 1;
    min = 0;
    // The in-place addend is decoded from the instruction's own bits (i in bit 9, imm5
    // in bits 3-7), not from the field already scaled by the right shift.
    if (r.settings.use_rel)
      addend = static_cast<int64_t>(((insn & 0x200) >> 3) | ((insn & 0xf8) >> 2));
  }
  const int64_t v =
      (static_cast<int64_t>(r.S()) + addend - static_cast<int64_t>(r.P())) >> r.howto->right_shift;
  if (v > max || v < min) return TOV_RELOC_STATUS_OVERFLOW;
  const uint32_t u = static_cast<uint32_t>(v);
  uint32_t field;
  if (r.type == R_ARM_THM_JUMP6)
    field = ((u & 0x20) << 4) | ((u & 0x1f) << 3);
  else
    field = u & static_cast<uint32_t>(r.howto->field_mask);
  r.place.set_half(0, field | (insn & ~static_cast<uint32_t>(r.howto->field_mask)));
  return TOV_RELOC_STATUS_OK;
}

// MOVW and MOVT, ARM and Thumb.
tov_reloc_status_type relocate_movw_movt(Reloc &r) {
  const bool thumb = r.type >= R_ARM_THM_MOVW_ABS_NC && r.type <= R_ARM_THM_MOVT_PREL;
  const bool thumb_brel = r.type >= R_ARM_THM_MOVW_BREL_NC && r.type <= R_ARM_THM_MOVW_BREL;
  const bool is_thumb = thumb || thumb_brel;
  const uint32_t insn = is_thumb ? r.place.pair() : r.place.word();
  int64_t addend = r.signed_addend;
  if (r.settings.use_rel) {
    const uint32_t imm = is_thumb ? (((insn >> 4) & 0xf000) | ((insn >> 15) & 0x0800) |
                                     ((insn >> 4) & 0x0700) | (insn & 0x00ff))
                                  : (((insn >> 4) & 0xf000) | (insn & 0xfff));
    addend = sign_extend(imm, 15);
  }
  const bool prel = r.type == R_ARM_MOVW_PREL_NC || r.type == R_ARM_MOVT_PREL ||
                    r.type == R_ARM_THM_MOVW_PREL_NC || r.type == R_ARM_THM_MOVT_PREL;
  const bool movt = r.type == R_ARM_MOVT_ABS || r.type == R_ARM_MOVT_PREL ||
                    r.type == R_ARM_MOVT_BREL || r.type == R_ARM_THM_MOVT_ABS ||
                    r.type == R_ARM_THM_MOVT_PREL || r.type == R_ARM_THM_MOVT_BREL;
  // The segment base of the BREL forms is 0.
  uint64_t v = r.S() + static_cast<uint64_t>(addend);
  if (prel) v -= r.P();
  v &= 0xffffffff;
  if ((r.type == R_ARM_MOVW_BREL || r.type == R_ARM_THM_MOVW_BREL) && v >= 0x10000)
    return TOV_RELOC_STATUS_OVERFLOW;
  if (movt)
    v >>= 16;
  else
    v |= thumb_bit(r.symbol);
  const uint32_t u = static_cast<uint32_t>(v);
  if (is_thumb) {
    const uint32_t upper = insn >> 16;
    const uint32_t lower = insn & 0xffff;
    r.place.set_half(0, (upper & 0xfbf0) | ((u >> 12) & 0xf) | (((u >> 11) & 1) << 10));
    r.place.set_half(1, (lower & 0x8f00) | (((u >> 8) & 7) << 12) | (u & 0xff));
  } else {
    r.place.set_word((insn & 0xfff0f000) | (u & 0xfff) | ((u & 0xf000) << 4));
  }
  return TOV_RELOC_STATUS_OK;
}

// The group a group relocation encodes: 0, 1 or 2.
int group_of(unsigned type) {
  switch (type) {
    case 57:
    case 58:
    case 70:
    case 71:
    case R_ARM_LDR_PC_G0:
    case R_ARM_LDRS_PC_G0:
    case R_ARM_LDC_PC_G0:
    case R_ARM_LDR_SB_G0:
    case R_ARM_LDRS_SB_G0:
    case R_ARM_LDC_SB_G0:
      return 0;
    case 59:
    case 60:
    case 72:
    case 73:
    case R_ARM_LDR_PC_G1:
    case 65:
    case 68:
    case 76:
    case 79:
    case 82:
      return 1;
    default:
      return 2;
  }
}

bool is_sb_group(unsigned type) { return type >= R_ARM_ALU_SB_G0_NC && type <= R_ARM_LDC_SB_G2; }

void report_group_overflow(Reloc &r, tov_vma value) {
  _tov_report_message("%pB(%pA+%#lx): overflow whilst splitting %#lx for group relocation %s",
                      r.input, r.section, static_cast<unsigned long>(r.rel->r_offset),
                      static_cast<unsigned long>(value), r.howto->name);
}

// ALU, LDR, LDRS and LDC group relocations.
tov_reloc_status_type relocate_group(Reloc &r) {
  const uint32_t insn = r.place.word();
  const bool alu = (r.type >= R_ARM_ALU_PC_G0_NC && r.type <= R_ARM_ALU_PC_G2) ||
                   (r.type >= R_ARM_ALU_SB_G0_NC && r.type <= R_ARM_ALU_SB_G2);
  int64_t addend = r.signed_addend;
  if (alu) {
    // The instruction is rewritten as ADD or SUB by the sign of the value; any other
    // opcode would be turned into one of them.
    const uint32_t opcode = (insn >> 21) & 0xf;
    if (opcode != 2 && opcode != 4) {
      _tov_report_message(
          "%pB(%pA+%#lx): only ADD or SUB instructions are allowed for ALU group relocations",
          r.input, r.section, static_cast<unsigned long>(r.rel->r_offset));
      return TOV_RELOC_STATUS_OVERFLOW;
    }
    if (r.settings.use_rel) {
      const uint32_t rotation = ((insn >> 8) & 0xf) * 2;
      const uint32_t imm = insn & 0xff;
      const uint32_t value = rotation ? (imm >> rotation) | (imm << (32 - rotation)) : imm;
      addend = opcode == 2 ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    }
  } else if (r.settings.use_rel) {
    const bool up = (insn >> 23) & 1;
    int64_t magnitude;
    if (r.type == R_ARM_LDR_PC_G0 || r.type == R_ARM_LDR_PC_G1 || r.type == R_ARM_LDR_PC_G2 ||
        (r.type >= R_ARM_LDR_SB_G0 && r.type <= R_ARM_LDR_SB_G2))
      magnitude = insn & 0xfff;
    else if ((r.type >= R_ARM_LDRS_PC_G0 && r.type <= R_ARM_LDRS_PC_G2) ||
             (r.type >= R_ARM_LDRS_SB_G0 && r.type <= R_ARM_LDRS_SB_G2))
      magnitude = ((insn >> 4) & 0xf0) | (insn & 0xf);
    else
      magnitude = (insn & 0xff) * 4;
    addend = up ? magnitude : -magnitude;
  }

  int64_t x;
  if (is_sb_group(r.type)) {
    const asection *out = r.symbol.section ? r.symbol.section->destination_section : nullptr;
    const tov_vma base = out ? out->virtual_address : 0;
    x = static_cast<int64_t>(r.S()) - static_cast<int64_t>(base) + addend;
  } else {
    x = static_cast<int64_t>(r.S()) - static_cast<int64_t>(r.P()) + addend;
  }
  if (alu && r.is_thumb()) x |= 1;
  const tov_vma magnitude = static_cast<tov_vma>(x < 0 ? -x : x) & 0xffffffff;
  const int group = group_of(r.type);
  tov_vma residual = 0;

  if (alu) {
    const uint32_t g = elf32_arm_group_relocation_value(magnitude, group, &residual);
    const bool checked = !(r.type == R_ARM_ALU_PC_G0_NC || r.type == 59 ||
                           r.type == R_ARM_ALU_SB_G0_NC || r.type == 72);
    if (checked && residual != 0) {
      report_group_overflow(r, magnitude);
      return TOV_RELOC_STATUS_OVERFLOW;
    }
    r.place.set_word((insn & 0xff1ff000) | g | (x < 0 ? uint32_t{1} << 22 : uint32_t{1} << 23));
    return TOV_RELOC_STATUS_OK;
  }

  elf32_arm_group_relocation_value(magnitude, group - 1, &residual);
  const uint32_t up = x < 0 ? 0 : uint32_t{1} << 23;
  const uint32_t res = static_cast<uint32_t>(residual);
  if (r.type == R_ARM_LDR_PC_G0 || r.type == R_ARM_LDR_PC_G1 || r.type == R_ARM_LDR_PC_G2 ||
      (r.type >= R_ARM_LDR_SB_G0 && r.type <= R_ARM_LDR_SB_G2)) {
    if (residual >= 0x1000) {
      report_group_overflow(r, magnitude);
      return TOV_RELOC_STATUS_OVERFLOW;
    }
    r.place.set_word((insn & 0xff7ff000) | res | up);
  } else if ((r.type >= R_ARM_LDRS_PC_G0 && r.type <= R_ARM_LDRS_PC_G2) ||
             (r.type >= R_ARM_LDRS_SB_G0 && r.type <= R_ARM_LDRS_SB_G2)) {
    if (residual >= 0x100) {
      report_group_overflow(r, magnitude);
      return TOV_RELOC_STATUS_OVERFLOW;
    }
    r.place.set_word((insn & 0xff7ff0f0) | ((res & 0xf0) << 4) | (res & 0xf) | up);
  } else {
    if ((residual & ~tov_vma{0x3fc}) != 0) {
      report_group_overflow(r, magnitude);
      return TOV_RELOC_STATUS_OVERFLOW;
    }
    r.place.set_word((insn & 0xff7fff00) | (res >> 2) | up);
  }
  return TOV_RELOC_STATUS_OK;
}

// The Thumb PC-relative loads and address computations, the Thumb ALU-absolute bytes,
// THM_ABS5, the old ALU_PCREL forms and the branch-future fields.
tov_reloc_status_type relocate_thumb_field(Reloc &r) {
  const int64_t s = static_cast<int64_t>(r.S());
  const int64_t pa = static_cast<int64_t>(r.Pa());
  switch (r.type) {
    case R_ARM_THM_PC8: {
      // LDR (literal) and ADR: an unsigned word count from the aligned PC. A value that
      // the field cannot hold is refused rather than cut.
      const uint32_t insn = r.place.half(0);
      int64_t addend = r.signed_addend;
      if (r.settings.use_rel) addend = static_cast<int64_t>(((insn & 0xff) * 4 + 4) % 1024) - 4;
      const int64_t v = s + addend - pa;
      if (v < 0 || v > 1020 || (v & 3) != 0) return TOV_RELOC_STATUS_OVERFLOW;
      r.place.set_half(0, (insn & 0xff00) | ((static_cast<uint32_t>(v) >> 2) & 0xff));
      return TOV_RELOC_STATUS_OK;
    }
    case R_ARM_THM_PC12: {
      const uint32_t insn = r.place.pair();
      int64_t addend = r.signed_addend;
      if (r.settings.use_rel) {
        addend = insn & 0xfff;
        if (!(insn & 0x800000)) addend = -addend;
      }
      const int64_t v = s + addend - pa;
      if (v < 0 || v > 4095) return TOV_RELOC_STATUS_OVERFLOW;
      r.place.set_pair((insn & 0xfffff000) | 0x800000 | static_cast<uint32_t>(v));
      return TOV_RELOC_STATUS_OK;
    }
    case R_ARM_THM_ALU_PREL_11_0: {
      const uint32_t insn = r.place.pair();
      int64_t addend = r.signed_addend;
      if (r.settings.use_rel) {
        addend =
            static_cast<int64_t>(((insn >> 15) & 0x800) | ((insn >> 4) & 0x700) | (insn & 0xff));
        if (insn & 0xf00000) addend = -addend;
      }
      const int64_t rel = s + addend - pa;
      const int64_t magnitude = rel < 0 ? -rel : rel;
      if (magnitude >= 4096) return TOV_RELOC_STATUS_OVERFLOW;
      const uint32_t v =
          static_cast<uint32_t>(magnitude) | static_cast<uint32_t>(thumb_bit(r.symbol));
      uint32_t out = (insn & 0xfb0f8f00) | (v & 0xff) | ((v & 0x700) << 4) | ((v & 0x800) << 15);
      if (rel < 0) out += 0xa00000;
      r.place.set_pair(out);
      return TOV_RELOC_STATUS_OK;
    }
    case R_ARM_THM_ABS5: {
      // Thumb LDR/STR (immediate): S + A, in the units of the instruction's own access
      // size, goes into imm5 (bits 6-10). The range check follows the field's signed
      // reading (-16..31); a negative value keeps its low five bits.
      const uint32_t insn = r.place.half(0);
      int64_t addend = r.signed_addend;
      if (r.settings.use_rel) addend = (insn & 0x7e0) >> 6;
      const int64_t v = s + addend;
      if (v > 31 || v < -16) return TOV_RELOC_STATUS_OVERFLOW;
      r.place.set_half(0, (insn & 0xf83f) | ((static_cast<uint32_t>(v) & 0x1f) << 6));
      return TOV_RELOC_STATUS_OK;
    }
    case R_ARM_ALU_PCREL_7_0:
    case R_ARM_ALU_PCREL_15_8:
    case R_ARM_ALU_PCREL_23_15: {
      // ADD/SUB rd, pc, #imm building an offset one byte at a time: X = S + A - P; the
      // byte at the type's bit position (0, 8, 16) becomes imm8 and the rotation field
      // puts it back in place (rotate right by 0, 24, 16). The in-place addend is the
      // instruction's rotated immediate.
      const uint32_t insn = r.place.word();
      int64_t addend = r.signed_addend;
      if (r.settings.use_rel) {
        const uint32_t rotation = ((insn >> 8) & 0xf) * 2;
        const uint32_t imm = insn & 0xff;
        addend = rotation ? (imm >> rotation) | (imm << (32 - rotation)) : imm;
      }
      const uint64_t x = static_cast<uint64_t>(s + addend - static_cast<int64_t>(r.P()));
      const unsigned pos = r.howto->bit_pos;
      const uint32_t rotation = ((32 - pos) / 2) & 0xf;
      r.place.set_word((insn & 0xfffff000) | (rotation << 8) |
                       static_cast<uint32_t>((x >> pos) & 0xff));
      return TOV_RELOC_STATUS_OK;
    }
    default:
      break;
  }
  if (r.type >= R_ARM_THM_ALU_ABS_G0_NC && r.type <= R_ARM_THM_ALU_ABS_G3_NC) {
    const uint32_t insn = r.place.half(0);
    uint64_t addend = r.addend;
    if (r.settings.use_rel) addend = insn & 0xff;
    const uint64_t a = (r.S() + addend) | thumb_bit(r.symbol);
    const unsigned shift = 8 * (r.type - R_ARM_THM_ALU_ABS_G0_NC);
    r.place.set_half(0, (insn & 0xff00) | static_cast<uint32_t>((a >> shift) & 0xff));
    *r.unresolved = false;
    return TOV_RELOC_STATUS_OK;
  }
  // Branch-future offsets.
  const uint32_t upper = r.place.half(0);
  const uint32_t lower = r.place.half(1);
  const unsigned a_bits = r.type == R_ARM_THM_BF16 ? 5 : r.type == R_ARM_THM_BF12 ? 1 : 7;
  const uint32_t a_mask = (uint32_t{1} << a_bits) - 1;
  int64_t addend = r.signed_addend;
  if (r.settings.use_rel)
    addend = (sign_extend(upper & a_mask, a_bits - 1) << 12) |
             static_cast<int64_t>(((lower >> 1) & 0x3ff) << 2) |
             static_cast<int64_t>(((lower >> 11) & 1) << 1);
  if (r.settings.use_rel) addend += 1;
  const uint32_t v = static_cast<uint32_t>(s + addend - static_cast<int64_t>(r.P()));
  r.place.set_half(0, (upper & ~a_mask) | ((v >> 12) & a_mask));
  r.place.set_half(1, (lower & 0xf001) | (((v >> 1) & 1) << 11) | (((v >> 2) & 0x3ff) << 1));
  return TOV_RELOC_STATUS_OK;
}

tov_reloc_status_type relocate_v4bx(Reloc &r) {
  if (r.settings.fix_v4bx == 0) return TOV_RELOC_STATUS_OK;
  const uint32_t insn = r.place.word();
  if ((insn & 0x0ffffff0) != 0x012fff10) {
    // Only a BX is rewritten; anything else is left as it is and refused.
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  // With interworking, a BX of any register but the PC becomes a branch to the register's
  // veneer in ".v4_bx", which the scan allocated.
  if (r.settings.fix_v4bx >= 2 && (insn & 0xf) != 0xf) {
    const tov_vma veneer = elf32_arm_emit_v4bx_veneer(r.info, static_cast<int>(insn & 0xf));
    if (veneer == 0) return TOV_RELOC_STATUS_NOT_SUPPORTED;
    const int64_t v = static_cast<int64_t>(veneer) - static_cast<int64_t>(r.P()) - 8;
    if (v < -(int64_t{1} << 25) || v >= (int64_t{1} << 25)) return TOV_RELOC_STATUS_OVERFLOW;
    r.place.set_word((insn & 0xf0000000) | 0x0a000000 |
                     ((static_cast<uint32_t>(v) >> 2) & 0xffffff));
    return TOV_RELOC_STATUS_OK;
  }
  r.place.set_word((insn & 0xf000000f) + 0x01a0f000);  // MOV PC, Rm
  return TOV_RELOC_STATUS_OK;
}

bool is_group_type(unsigned type) {
  return type == R_ARM_LDR_PC_G0 || (type >= R_ARM_ALU_PC_G0_NC && type <= R_ARM_LDC_SB_G2);
}

bool is_movw_movt(unsigned type) {
  return (type >= R_ARM_MOVW_ABS_NC && type <= R_ARM_THM_MOVT_PREL) ||
         (type >= R_ARM_MOVW_BREL_NC && type <= R_ARM_THM_MOVW_BREL);
}

}  // namespace

uint32_t elf32_arm_group_relocation_value(tov_vma value, int n, tov_vma *residual) {
  tov_vma rest = value & 0xffffffff;
  uint32_t encoded = 0;
  for (int group = 0; group <= n; group++) {
    unsigned shift = 0;
    if (rest != 0) {
      // The lower bit of the highest bit pair holding a set bit.
      const int top = top_bit_of(rest) & ~1;
      shift = top > 6 ? static_cast<unsigned>(top - 6) : 0;
    }
    const tov_vma g = rest & (tov_vma{0xff} << shift);
    encoded = static_cast<uint32_t>(g >> shift);
    if (g > 0xff) encoded |= ((32 - shift) / 2) << 8;
    rest &= ~g;
  }
  if (residual) *residual = rest;
  return encoded;
}

bool elf32_arm_arch_is_thumb_only(tov *output) {
  const uint32_t profile = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArchProfile);
  if (profile == 'M') return true;
  if (profile != 0) return false;
  const uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArch);
  if (arch > 21) {
    _tov_assertion_failed(kSource, __LINE__);
    return false;
  }
  return arch == 11 || arch == 12 || arch == 13 || arch == 16 || arch == 17 || arch == 21;
}

bool elf32_arm_arch_has_thumb2(tov *output) {
  const uint32_t isa = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagThumbIsaUse);
  if (isa == 2) return true;
  if (isa < 2) return false;
  const uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArch);
  if (arch > 21) {
    _tov_assertion_failed(kSource, __LINE__);
    return false;
  }
  return arch == 8 || arch == 10 || arch == 13 || arch == 14 || arch == 15 || arch == 17 ||
         arch == 21;
}

bool elf32_arm_arch_is_v6t2_or_v7_plus(tov *output) {
  const uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArch);
  if (arch > 22) _tov_assertion_failed(kSource, __LINE__);
  return arch == 8 || arch >= 10;
}

bool elf32_arm_arch_has_arm_nop(tov *output) {
  const uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArch);
  if (arch > 22) _tov_assertion_failed(kSource, __LINE__);
  return arch == 8 || arch == 9 || arch == 10 || arch == 14 || arch == 15 || arch == 22;
}

tov_reloc_status_type elf32_arm_final_link_relocate(const reloc_howto_type *howto, tov *input,
                                                    tov *output, asection *input_section,
                                                    std::span<tov_byte> contents,
                                                    const Elf_Internal_Rela *rel,
                                                    const elf32_arm_reloc_symbol &symbol,
                                                    tov_link_info *info, bool *unresolved,
                                                    char **error_message) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !howto || !rel || !input_section || !unresolved || !error_message)
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  const elf32_arm_reloc_settings settings{
      table->target1_is_rel != 0,
      table->target2_reloc,
      table->use_rel,
      table->fix_v4bx,
      table->use_blx != 0,
      table->elf.target_os == kTargetOsVxworks,
      table->fdpic != 0,
  };
  if (!elf32_arm_data_of(input)) _tov_assertion_failed(kSource, __LINE__);

  // Type mapping.
  unsigned type = static_cast<unsigned>(rel->r_info & 0xff);
  if (type == R_ARM_TARGET1)
    type = settings.target1_is_rel ? R_ARM_REL32 : R_ARM_ABS32;
  else if (type == R_ARM_TARGET2)
    type = settings.target2_reloc;

  // The field must lie inside both the contents and the section.
  const tov_size_type limit =
      input_section->original_size != 0 ? input_section->original_size : input_section->size;
  const uint64_t extent = std::min<uint64_t>(limit, contents.size());

  // Outside shared objects a TLS descriptor sequence becomes initial-exec code for a
  // global symbol and local-exec code for a local one. The calls and the sequence
  // instructions are rewritten here and need nothing more; the descriptor's word goes
  // on as TLS_IE32 or TLS_LE32.
  bool relaxed = false;
  if (elf32_arm_tls_descriptor_relaxed(type, info, symbol)) {
    bool done = false;
    const tov_reloc_status_type status = elf32_arm_relax_tls_descriptor(
        input, output, input_section, contents.first(static_cast<size_t>(extent)), rel, type,
        symbol.entry != nullptr, &done);
    // A rewritten instruction uses no value of the symbol, which may well be defined
    // only by a shared library.
    if (done) *unresolved = false;
    if (status != TOV_RELOC_STATUS_OK || done) return status;
    type = symbol.entry ? R_ARM_TLS_IE32 : R_ARM_TLS_LE32;
    relaxed = true;
  }
  if (type != howto->type) {
    howto = elf32_arm_howto_of_type(type);
    if (!howto) return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }

  // Relocations that touch no contents.
  if (type == R_ARM_NONE) {
    *unresolved = false;
    return TOV_RELOC_STATUS_OK;
  }
  if (type == R_ARM_GNU_VTENTRY || type == R_ARM_GNU_VTINHERIT) return TOV_RELOC_STATUS_OK;

  const unsigned width = field_width(type, howto);
  if (rel->r_offset > extent || width > extent - rel->r_offset)
    return TOV_RELOC_STATUS_OUT_OF_RANGE;

  const asection *out = input_section->destination_section;
  Place place{
      input, contents.first(static_cast<size_t>(extent)), rel->r_offset,
      (out ? out->virtual_address : 0) + input_section->offset_in_destination + rel->r_offset};

  // The in-place addend, by the description's size and addend mask.
  tov_vma addend = 0;
  int64_t signed_addend = 0;
  if (settings.use_rel) {
    const unsigned size = howto->size_bytes;
    const uint64_t raw =
        (size == 1 || size == 2 || size == 4) ? place.read(rel->r_offset, size) : 0;
    const uint64_t bits = raw & howto->addend_mask;
    const int top = top_bit_of(howto->addend_mask);
    signed_addend = top >= 0 ? sign_extend(bits, static_cast<unsigned>(top)) : 0;
    addend = bits << howto->right_shift;
    signed_addend =
        static_cast<int64_t>(static_cast<uint64_t>(signed_addend) << howto->right_shift);
  } else {
    addend = static_cast<tov_vma>(rel->r_addend);
    signed_addend = rel->r_addend;
  }

  const uint64_t symbol_index = rel->r_info >> 8;
  const bool plt = has_plt_entry(input, symbol, symbol_index);

  // The PLT entry. An indirect function resolved in the output is reached through its
  // ".iplt" entry, written on first use with the resolver in its slot: every reference
  // then names the entry, an ARM function.
  elf32_arm_plt_use plt_use;
  elf32_arm_reloc_symbol resolved = symbol;
  if (plt) {
    const tov_vma dynamic_value = symbol.value | thumb_bit(symbol);
    if (!elf32_arm_use_plt_entry(input, output, info, symbol.entry, symbol_index, dynamic_value,
                                 &plt_use))
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
    if (plt_use.in_iplt) {
      resolved.value = plt_use.address;
      resolved.type = STT_FUNC;
      resolved.branch_type = TARGET_STATE_ARM;
    }
  }
  arm_st_branch_type branch_type = resolved.branch_type;

  // Thumb-only outputs: a call to an ARM destination cannot be right.
  if ((type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24) && elf32_arm_output_thumb_only(info)) {
    if (branch_type == TARGET_STATE_ARM && !plt) {
      if (symbol.section == &tov_abs_section) {
        branch_type = TARGET_STATE_THUMB;
        if (symbol.section->owner)
          _tov_report_message(
              "warning: %pB(%s): Forcing bramch to absolute symbol in Thumb mode (Thumb-only CPU) "
              "in %pB",
              symbol.section->owner, symbol.name, input);
        else
          _tov_report_message(
              "warning: (%s): Forcing branch to absolute symbol in Thumb mode (Thumb-only CPU) in "
              "%pB",
              symbol.name, input);
      } else {
        branch_type = TARGET_STATE_UNKNOWN;
      }
    }
    if (branch_type == TARGET_STATE_UNKNOWN && !(is_undefined_weak(symbol) && !plt)) {
      if (symbol.section && symbol.section->owner)
        _tov_report_message("%pB(%s): Unknown destination type (ARM/Thumb) in %pB",
                            symbol.section->owner, symbol.name, input);
      else
        _tov_report_message("(%s): Unknown destination type (ARM/Thumb) in %pB", symbol.name,
                            input);
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
    }
  }

  Reloc r{settings,    howto,      type,          input,  output, input_section,
          rel,         resolved,   info,          place,  addend, signed_addend,
          branch_type, unresolved, error_message, plt_use};

  // Position-independent and FDPIC outputs copy data relocations into dynamic ones: a
  // symbol bound at run time keeps its name, anything else becomes RELATIVE (IRELATIVE
  // for an indirect function, a ".rofixup" word in an FDPIC executable).
  const bool position_independent = info->output_kind == 1 || info->output_kind == 3;
  const bool data_word = type == R_ARM_ABS32 || type == R_ARM_ABS32_NOI || type == R_ARM_REL32 ||
                         type == R_ARM_REL32_NOI || type == R_ARM_XPC25 ||
                         (type == R_ARM_ABS12 && settings.vxworks);
  const bool rel32 = type == R_ARM_REL32 || type == R_ARM_REL32_NOI;
  const bool weak = is_undefined_weak(symbol);
  const bool resolved_to_zero =
      weak && (symbol.entry->visibility() != 0 || info->dynamic_undefined_weak == 0);
  const asection *out_section = input_section->destination_section;
  const bool tls_vars = settings.vxworks && out_section && out_section->name &&
                        std::strcmp(out_section->name, ".tls_vars") == 0;
  // Stub sections are named after the section they follow (".text.__stub").
  const bool stub_section = table->stub_file && input_section->owner == table->stub_file &&
                            input_section->name &&
                            std::strstr(input_section->name, ".__stub") != nullptr;
  if (data_word && (position_independent || settings.fdpic) &&
      (input_section->flags & TOV_SF_OCCUPIES_MEMORY) && !tls_vars && !stub_section &&
      !(rel32 && (!symbol.entry || _tov_elf_symbol_resolves_locally(symbol.entry, info, false))) &&
      (!symbol.entry || (symbol.entry->visibility() == 0 && !resolved_to_zero) || !weak)) {
    if (rel32 && symbol.entry && !symbol.entry->def_in_object()) {
      _tov_report_message(
          "%pB: relocation %s against external or undefined symbol `%s' can not be used when "
          "making a %s; recompile with -fPIC",
          input, howto->name, symbol.name,
          info->output_kind == 1 ? "PIE executable" : "shared object");
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
    }
    *unresolved = false;
    asection *sreloc = nullptr;
    if (table->elf.dynamic_sections_made)
      sreloc = _tov_elf_find_dynamic_reloc_section(input, input_section, !settings.use_rel);
    const bool fdpic_fixup = settings.fdpic && !position_independent;
    if (!sreloc && !fdpic_fixup) return TOV_RELOC_STATUS_NOT_SUPPORTED;
    // The value the loader adds: the Thumb bit of a Thumb function, except for ABS32_NOI.
    const tov_vma dynamic_value =
        resolved.value | (type == R_ARM_ABS32_NOI ? 0 : thumb_bit(resolved));
    Elf_Internal_Rela out{};
    const tov_vma mapped = tov_elf_map_input_offset(input, info, input_section, rel->r_offset);
    const bool removed = mapped == ~tov_vma{0};
    const bool removed_but_relocated = mapped == ~tov_vma{0} - 1;
    bool relocate_place = !removed;
    if (!removed && !removed_but_relocated) {
      out.r_offset = mapped + (out_section ? out_section->virtual_address : 0) +
                     input_section->offset_in_destination;
      out.r_addend = static_cast<int64_t>(addend);
    }
    elf_link_hash_entry *h = symbol.entry;
    if (removed || removed_but_relocated) {
      // An all-zero relocation keeps the count the sizing reserved.
      if (!sreloc || !elf32_arm_dynreloc_fits(info, sreloc, 0) ||
          !elf32_arm_add_dynreloc(output, info, sreloc, &out))
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
    } else if (h && h->dynsym_index != -1 &&
               !(position_independent && h->def_in_object() &&
                 (info->output_kind == 1 || info->symbolic_binding))) {
      out.r_info = (static_cast<uint64_t>(h->dynsym_index) << 8) | type;
      if (!sreloc || !elf32_arm_dynreloc_fits(info, sreloc, type) ||
          !elf32_arm_add_dynreloc(output, info, sreloc, &out))
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
      return TOV_RELOC_STATUS_OK;
    } else {
      if (!(type == R_ARM_ABS32 || type == R_ARM_ABS32_NOI || fdpic_fixup))
        _tov_assertion_failed(kSource, __LINE__);
      if (resolved.type == STT_GNU_IFUNC)
        out.r_info = R_ARM_IRELATIVE;
      else if (!fdpic_fixup)
        out.r_info = R_ARM_RELATIVE;
      if (!settings.use_rel) out.r_addend += static_cast<int64_t>(dynamic_value);
      if (fdpic_fixup && out.r_info == 0) {
        elf32_arm_append_rofixup(output, table->rofixup_section, out.r_offset);
      } else if (!sreloc || !elf32_arm_dynreloc_fits(info, sreloc, out.r_info & 0xff) ||
                 !elf32_arm_add_dynreloc(output, info, sreloc, &out)) {
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
      }
      relocate_place = settings.use_rel || fdpic_fixup;
    }
    if (!relocate_place) return TOV_RELOC_STATUS_OK;
    return _tov_link_relocate_field(howto, input, input_section, place.bytes, rel->r_offset,
                                    dynamic_value, 0);
  }

  if (elf32_arm_is_got_tls_type(type)) {
    // A GOT entry of an indirect function whose address is taken holds its ".iplt"
    // entry; otherwise the entry is the function's own (resolved at startup).
    const elf32_arm_reloc_symbol &got_symbol =
        plt_use.in_iplt && plt_use.noncall_refs ? resolved : symbol;
    const elf32_arm_got_reloc got{howto,       type,          relaxed,     input,
                                  output,      input_section, place.bytes, rel,
                                  &got_symbol, info,          table,       place.address,
                                  plt,         unresolved,    &plt_use,    error_message};
    return elf32_arm_relocate_got_tls(got);
  }

  switch (type) {
    case R_ARM_ABS32:
    case R_ARM_REL32:
    case R_ARM_ABS32_NOI:
    case R_ARM_REL32_NOI:
    case R_ARM_ABS12:
    case R_ARM_PREL31:
      if (plt && type != R_ARM_ABS32 && type != R_ARM_REL32 && type != R_ARM_ABS32_NOI &&
          type != R_ARM_REL32_NOI) {
        // Other words with a PLT entry name the entry.
        *unresolved = false;
        return _tov_link_relocate_field(howto, input, input_section, place.bytes, rel->r_offset,
                                        plt_use.address, static_cast<tov_vma>(rel->r_addend));
      }
      return relocate_word(r);
    case R_ARM_ABS16:
    case R_ARM_ABS8: {
      const int64_t v = static_cast<int64_t>(r.S()) + signed_addend;
      const bool half = type == R_ARM_ABS16;
      if (half ? (v < -0x8000 || v > 0xffff) : (v < -0x80 || v > 0xff))
        return TOV_RELOC_STATUS_OVERFLOW;
      place.write(rel->r_offset, half ? 2 : 1, static_cast<uint32_t>(v));
      return TOV_RELOC_STATUS_OK;
    }
    case R_ARM_PC24:
    case R_ARM_CALL:
    case R_ARM_JUMP24:
    case R_ARM_PLT32:
    case R_ARM_XPC25:
      return relocate_arm_branch(r, plt);
    case R_ARM_THM_CALL:
    case R_ARM_THM_XPC22:
    case R_ARM_THM_JUMP24:
      return relocate_thumb_call(r, plt);
    case R_ARM_THM_JUMP19:
      return relocate_thumb_jump19(r, plt);
    case R_ARM_THM_JUMP11:
    case R_ARM_THM_JUMP8:
    case R_ARM_THM_JUMP6:
      return relocate_thumb_short_branch(r);
    case R_ARM_V4BX:
      return relocate_v4bx(r);
    case R_ARM_THM_PC8:
    case R_ARM_THM_PC12:
    case R_ARM_THM_ALU_PREL_11_0:
    case R_ARM_THM_ABS5:
    case R_ARM_ALU_PCREL_7_0:
    case R_ARM_ALU_PCREL_15_8:
    case R_ARM_ALU_PCREL_23_15:
    case R_ARM_THM_BF16:
    case R_ARM_THM_BF12:
    case R_ARM_THM_BF18:
      return relocate_thumb_field(r);
    default:
      break;
  }
  if (type >= R_ARM_THM_ALU_ABS_G0_NC && type <= R_ARM_THM_ALU_ABS_G3_NC)
    return relocate_thumb_field(r);
  if (is_movw_movt(type)) return relocate_movw_movt(r);
  if (is_group_type(type)) return relocate_group(r);
  // FUNCDESC_VALUE, and the types no final link applies.
  return TOV_RELOC_STATUS_NOT_SUPPORTED;
}
