// The STM32L4XX erratum workaround. On these parts a Thumb-2 multiple load (LDMIA, LDMDB,
// VLDM) of many registers can fail; each affected load is replaced by a B.W to a veneer in
// ".text.stm32l4xx_veneer" that performs the same loads in pieces of at most eight
// registers and branches back.

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "tov/arm/elf32-arm-errata.h"
#include "tov/cursor.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-tov.h"
#include "tov/writer.h"

namespace {

// Records start with this address until their place in the output is known; the writing pass skips
// a pair in which either side still holds it.
constexpr tov_vma kUnlocated = ~tov_vma{0};
constexpr unsigned kTagCpuArchV7EM = 13;
constexpr unsigned kTagCpuArchProfile = 7;

bool is_ldmia(uint32_t insn) { return (insn & 0xffd02000) == 0xe8900000; }
bool is_ldmdb(uint32_t insn) { return (insn & 0xffd02000) == 0xe9100000; }
// OR-ing in 0x100 makes single and double precision compare alike. VLDR shares these opcode bits
// but has P set and W clear, so the check of the form turns it away.
bool is_vldm(uint32_t insn) {
  if (((insn & 0xfe100f00) | 0x100) != 0xec100b00) return false;
  const uint32_t form = (insn >> 21) & 0xd;  // P:U:-:W
  return form == 4 || form == 5 || form == 9;
}

// The registers (LDM) or words (VLDM) a multiple load loads.
unsigned loaded_count(uint32_t insn) {
  if (is_vldm(insn)) return insn & 0xff;
  return static_cast<unsigned>(std::popcount(insn & 0xffff));
}

// The room is reserved before the veneer is written, so it has to cover the longest sequence: 14
// bytes for LDM (a 2-byte move and three 4-byte instructions), and 24 for a VLDM of 32 words (four
// loads, a subtraction and a branch).
uint32_t veneer_size(uint32_t insn) { return is_vldm(insn) ? 24 : 16; }

// B.W with the given branch offset.
uint32_t encode_b_w(uint32_t offset) {
  // The offset counts from the branch's address plus 4. J1 and J2 hold bits 23 and 22 XORed with
  // the sign and inverted, so a short forward branch has both set: offset 0x100 gives 0xf000b880.
  const uint32_t s = (offset >> 24) & 1;
  const uint32_t j1 = (~(((offset >> 23) & 1) ^ s)) & 1;
  const uint32_t j2 = (~(((offset >> 22) & 1) ^ s)) & 1;
  return 0xf0009000 | ((offset >> 1) & 0x7ff) | ((offset << 4) & 0x3ff0000) |
         ((offset & 0x1000000) << 2) | (j1 << 13) | (j2 << 11);
}

// The veneer's instructions, appended one by one in the output's byte order.
struct veneer_writer {
  tov_byte *base;
  uint64_t at;
  uint64_t size;
  bool big;
  tov_vma vma;  // of base

  void half(uint32_t h) {
    // A halfword that would pass the end is reported and dropped, and `at` stays put, so an
    // overlong veneer cannot run into its neighbour.
    if (at + 2 > size) {
      _tov_assertion_failed(__FILE__, __LINE__);
      return;
    }
    tov_io::with_byte_writer(
        big, [&](auto &w) { w.patch_at(at, h, 2); }, std::in_place,
        std::span<tov_byte>(base, size));
    at += 2;
  }
  void word(uint32_t insn) {
    half(insn >> 16);
    half(insn & 0xffff);
  }
  void branch_to(tov_vma target) {
    word(encode_b_w(static_cast<uint32_t>(target - (vma + at + 4))));
  }
};

uint32_t ldm(uint32_t opcode, unsigned rn, uint32_t list) { return opcode | (rn << 16) | list; }
uint32_t mov(unsigned ri, unsigned rn) { return 0x4600 | (rn << 3) | (ri & 7) | ((ri & 8) << 4); }
// SUB.W without the flags bit, because the code after the load may still test the flags. The
// immediate stands for itself only below 256, which holds here: 16 registers give 64 and 32 words
// give 128.
uint32_t sub(unsigned rd, unsigned rn, uint32_t v) {
  return 0xf1a00000 | (rd << 8) | (rn << 16) | (v & 0xff) | ((v & 0x700) << 4) |
         ((v & 0x800) << 15);
}

constexpr uint32_t kLdmia = 0xe8900000;
constexpr uint32_t kLdmiaWb = 0xe8b00000;
constexpr uint32_t kLdmdb = 0xe9100000;
constexpr uint32_t kLdmdbWb = 0xe9300000;

// The lowest register of `set` & 0x1fff other than rn.
unsigned lowest_of(uint32_t set, unsigned rn) {
  // The mask keeps r0-r12, so SP, LR and PC are never picked as the working base, and rn is left
  // out because it may have to survive the veneer.
  const uint32_t r = set & 0x1fff & ~(uint32_t{1} << rn);
  if (r == 0) {
    _tov_assertion_failed(__FILE__, __LINE__);
    return rn;
  }
  return static_cast<unsigned>(std::countr_zero(r));
}

void write_ldm_veneer(veneer_writer &w, uint32_t insn, tov_vma back) {
  const unsigned rn = (insn >> 16) & 0xf;
  const bool wback = (insn >> 21) & 1;
  const uint32_t list = insn & 0xffff;
  // The two pieces split the list at r7. As SP is absent and LR and PC do not occur together, each
  // holds at most seven registers, so with nine or more in the list neither piece has fewer than
  // two.
  const uint32_t low = list & 0x007f;
  const uint32_t high = list & 0xdf80;
  const bool pc = list & 0x8000;
  const bool rn_in_list = list & (uint32_t{1} << rn);
  const unsigned n = static_cast<unsigned>(std::popcount(list));
  const bool ia = is_ldmia(insn);
  if (n <= 8) {
    w.word(insn);
    if (!(ia && pc)) w.branch_to(back);
    return;
  }
  if ((list & 0x2000) || (list & 0xc000) == 0xc000 || (wback && rn_in_list))
    _tov_assertion_failed(__FILE__, __LINE__);
  if (ia) {
    if (wback) {
      w.word(ldm(kLdmiaWb, rn, low));
      w.word(ldm(kLdmiaWb, rn, high));
    } else {
      // Without write-back rn must keep its value, so a register that the last load overwrites
      // anyway walks through memory. LDMIA r0, {r1-r9} becomes MOV r7, r0; LDMIA r7!, {r1-r6};
      // LDMIA r7, {r7-r9}. If rn is itself in the high piece, it can serve directly.
      unsigned ri = rn;
      if (!(high & (uint32_t{1} << rn))) {
        ri = lowest_of(high, rn);
        w.half(mov(ri, rn));
      }
      w.word(ldm(kLdmiaWb, ri, low));
      w.word(ldm(kLdmia, ri, high));
    }
    if (!pc) w.branch_to(back);
    return;
  }
  if (!wback && !pc && !rn_in_list) {
    // Decrementing loads go from the top of memory down, so the high piece comes first and the
    // working base is taken from the low piece, which is loaded last.
    const unsigned ri = lowest_of(low, rn);
    w.half(mov(ri, rn));
    w.word(ldm(kLdmdbWb, ri, high));
    w.word(ldm(kLdmdb, ri, low));
    w.branch_to(back);
  } else if (wback && !pc) {
    w.word(ldm(kLdmdbWb, rn, high));
    w.word(ldm(kLdmdbWb, rn, low));
    w.branch_to(back);
  } else if (!wback && pc && !rn_in_list) {
    const unsigned ri = lowest_of(high, rn);
    // PC has to be loaded last, but a decrementing sequence would load it first. The base is
    // therefore moved down by the whole size, 36 bytes for nine registers, and the pieces are
    // loaded upwards.
    w.word(sub(ri, rn, 4 * n));
    w.word(ldm(kLdmiaWb, ri, low));
    w.word(ldm(kLdmia, ri, high));
  } else if (wback && pc) {
    const unsigned ri = lowest_of(high, rn);
    // Here rn must end up lowered, so the subtraction goes into rn itself and a copy of it walks
    // upwards.
    w.word(sub(rn, rn, 4 * n));
    w.half(mov(ri, rn));
    w.word(ldm(kLdmiaWb, ri, low));
    w.word(ldm(kLdmia, ri, high));
  } else if (!pc) {  // no write-back, rn in the list
    unsigned ri = rn;
    if (!(low & (uint32_t{1} << rn))) {
      ri = lowest_of(low, rn);
      w.half(mov(ri, rn));
    }
    w.word(ldm(kLdmdbWb, ri, high));
    w.word(ldm(kLdmdb, ri, low));
    w.branch_to(back);
  } else {  // no write-back, PC and rn in the list
    const unsigned ri = (high & (uint32_t{1} << rn)) ? rn : lowest_of(high, rn);
    w.word(sub(ri, rn, 4 * n));
    w.word(ldm(kLdmiaWb, ri, low));
    w.word(ldm(kLdmia, ri, high));
  }
}

void write_vldm_veneer(veneer_writer &w, uint32_t insn, tov_vma back) {
  const uint32_t words = insn & 0xff;
  if (words <= 8) {
    w.word(insn);
    w.branch_to(back);
    return;
  }
  const uint32_t form = (insn >> 21) & 0xd;
  if (form != 4 && form != 5 && form != 9) _tov_assertion_failed(__FILE__, __LINE__);
  const bool increment = form != 9;
  const unsigned rn = (insn >> 16) & 0xf;
  const uint32_t precision = ((insn >> 8) & 0xf) == 0xb ? 0x100 : 0;
  uint32_t first = (insn >> 12) & 0xf;
  // Twenty words become pieces of 8, 8 and 4. Eight words are four double or eight single
  // registers, and either way the register field grows by 4, since a single register's lowest bit
  // sits in the separate bit 22, which is copied unchanged.
  for (uint32_t done = 0; done < words; done += 8) {
    const uint32_t chunk = words - done < 8 ? words - done : 8;
    w.word((increment ? 0xecb00a00 : 0xed300a00) | precision | (rn << 16) | (insn & 0x400000) |
           ((first & 0xf) << 12) | chunk);
    first += 4;
  }
  // The pieces write back, so a load that did not must have its base restored: 20 words take 80
  // off again.
  if (form == 4) w.word(sub(rn, rn, 4 * words));
  w.branch_to(back);
}

// Makes the veneer of the branch record `branch` for the load at `offset` of `section`.
bool record_stm32l4xx_erratum_veneer(tov_link_info *info, elf32_arm_link_table *table,
                                     asection *section, elf32_stm32l4xx_erratum_list *branch,
                                     tov_vma offset) {
  asection *veneers = elf32_arm_errata_veneer_section(table, kStm32l4xxVeneerSection);
  if (!veneers) {
    _tov_assertion_failed(__FILE__, __LINE__);
    return false;
  }
  char name[48];
  snprintf(name, sizeof name, "__stm32l4xx_veneer_%x", table->stm32l4xx_fix_count);
  if (!elf32_arm_errata_add_symbol(info, veneers, name, table->stm32l4xx_glue_size, true)) {
    _tov_assertion_failed(__FILE__, __LINE__);
    return false;
  }
  elf32_arm_section_link_data *vlink = elf32_arm_section_link_data_of(veneers);
  auto *veneer = static_cast<elf32_stm32l4xx_erratum_list *>(
      tov_pool_alloc(veneers->owner, sizeof(elf32_stm32l4xx_erratum_list)));
  if (!vlink || !veneer) return false;
  *veneer = {vlink->stm32l4xx_erratum_list, kUnlocated, branch, table->stm32l4xx_fix_count, 1};
  vlink->stm32l4xx_erratum_list = veneer;
  ++vlink->stm32l4xx_erratum_count;
  // The two records point at each other: the load's record carries the instruction, the veneer's
  // only its number, and the writing pass needs both addresses for each branch.
  branch->partner = veneer;
  // The return label stands just past the 4-byte load, where the veneer's final branch goes.
  snprintf(name, sizeof name, "__stm32l4xx_veneer_%x_r", table->stm32l4xx_fix_count);
  if (!elf32_arm_errata_add_symbol(info, section, name, offset + 4, false))
    _tov_abort_internal_error(__FILE__, __LINE__, "record_stm32l4xx_erratum_veneer");
  // A mapping symbol at the start marks the section as Thumb code; one is enough, as all veneers
  // here are Thumb.
  if (table->stm32l4xx_glue_size == 0) {
    if (!elf32_arm_errata_add_symbol(info, veneers, "$t", 0, false)) return false;
    elf32_arm_section_map_add(veneers, 't', 0);
  }
  const uint32_t size = veneer_size(branch->insn_or_id);
  veneers->size += size;
  table->stm32l4xx_glue_size += size;
  ++table->stm32l4xx_fix_count;
  return true;
}

}  // namespace

void tov_elf32_arm_check_stm32l4xx_fix_option(tov *output, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || table->stm32l4xx_fix == STM32L4XX_FIX_NONE) return;
  if (tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch) != kTagCpuArchV7EM ||
      tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArchProfile) != 'M')
    _tov_report_message(
        "%pB: warning: selected STM32L4XX erratum workaround is not necessary for target "
        "architecture",
        output);
}

bool tov_elf32_arm_find_stm32l4xx_hazards(tov *input, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return false;
  if (info->output_kind == 2 || !elf32_arm_data_of(input) ||
      table->stm32l4xx_fix == STM32L4XX_FIX_NONE || input->format != TOV_FORMAT_OBJECT ||
      (input->flags & (TOV_FILE_DYNAMIC | TOV_FILE_EXECUTABLE)))
    return true;
  const bool all = table->stm32l4xx_fix == STM32L4XX_FIX_ALL;
  const bool big = input->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
  bool ok = true;
  for (asection *s = input->sections; s; s = s->next) {
    if (!elf32_arm_errata_scanned_section(s, kStm32l4xxVeneerSection)) continue;
    tov_byte *contents = nullptr;
    if (!tov_malloc_and_get_section(input, s, &contents)) return false;
    elf32_arm_section_link_data *link = elf32_arm_section_data_of(s)->link;
    tov_io::ByteCursor code(contents, s->size, big);
    const uint32_t span_count = link->map_count;
    for (uint32_t span = 0; span < span_count; ++span) {
      if (link->map[span].type != 't') continue;
      const uint64_t start = link->map[span].vma;
      const uint64_t end = span + 1 < span_count ? link->map[span + 1].vma : s->size;
      if (start >= end || end > s->size) continue;
      unsigned it_left = 0;  // instructions of the IT block still to come
      for (uint64_t at = start; at + 2 <= end;) {
        code.seek(at);
        const uint32_t h = code.u16();
        if (!code.ok()) break;
        // A first halfword whose top three bits are 111, with bits 12 and 11 not both clear,
        // begins a 32-bit instruction; anything else is 16 bits long.
        if ((h & 0xe000) != 0xe000 || (h & 0x1800) == 0) {
          // The lowest set bit of the IT mask gives the block's length: mask 8 means one
          // instruction, mask 1 means four. A zero mask is a hint such as NOP and opens no block.
          if ((h & 0xff00) == 0xbf00 && (h & 0xf) != 0)
            it_left = 4 - static_cast<unsigned>(std::countr_zero(h & 0xf));
          else if (it_left)
            --it_left;
          at += 2;
          continue;
        }
        if (at + 4 > end) break;
        const uint32_t insn = (h << 16) | code.u16();
        if (!code.ok()) break;
        const bool multiple = is_ldmia(insn) || is_ldmdb(insn) || is_vldm(insn);
        if (multiple && (all || loaded_count(insn) > 8)) {
          // The count still includes the load itself. A branch may stand only last in an IT block,
          // so a load with more to follow cannot be replaced; the scan goes on, so that further
          // errors are reported too.
          if (it_left > 1) {
            elf32_arm_errata_link_error(
                info,
                "%X%pB(%pA+%#x): error: multiple load detected in non-last IT block instruction: "
                "STM32L4XX veneer cannot be generated; use vorc option -mrestrict-it to "
                "generate only one instruction per IT block",
                input, s, static_cast<unsigned>(at));
            ok = false;
          } else {
            auto *branch = static_cast<elf32_stm32l4xx_erratum_list *>(
                tov_pool_alloc(input, sizeof(elf32_stm32l4xx_erratum_list)));
            bool made = branch != nullptr;
            if (made) {
              *branch = {link->stm32l4xx_erratum_list, kUnlocated, nullptr, insn, 0};
              link->stm32l4xx_erratum_list = branch;
              ++link->stm32l4xx_erratum_count;
              made = record_stm32l4xx_erratum_veneer(info, table, s, branch, at);
            }
            if (!made) {
              free(contents);
              return false;
            }
          }
        }
        if (it_left) --it_left;
        at += 4;
      }
    }
    free(contents);
  }
  return ok;
}

void tov_elf32_arm_stm32l4xx_fix_veneer_locations(tov *input, tov_link_info *info) {
  if (!elf32_arm_table_of(info) || info->output_kind == 2 || !elf32_arm_data_of(input)) return;
  elf32_arm_locate_erratum_records(input, info, "__stm32l4xx_veneer", "STM32L4XX",
                                   &elf32_arm_section_link_data::stm32l4xx_erratum_list, 1, 1);
}

void elf32_arm_pad_with_thumb_udf(elf32_arm_link_table *table, tov *output, tov_byte *base,
                                  uint64_t from, uint64_t to) {
  (void)table;
  veneer_writer w{base, from, to, output->target->data_endianness == TOV_ORDER_BIG_ENDIAN, 0};
  // After a 14-byte veneer one halfword fills the last two of its 16 bytes; otherwise whole words
  // do.
  if (w.at < to && w.at % 4 == 2) w.half(0xde00);
  while (w.at + 4 <= to) w.word(0xf7f0a000);
}

bool elf32_arm_write_stm32l4xx_errata(tov *output, tov_link_info *info, asection *section,
                                      tov_byte *contents) {
  elf32_arm_section_info *arm = elf32_arm_section_data_of(section);
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !arm || !arm->link || !arm->link->stm32l4xx_erratum_list || !contents) return true;
  const bool big = output->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
  const tov_vma base = elf32_arm_errata_section_address(section);
  bool ok = true;
  for (elf32_stm32l4xx_erratum_list *r = arm->link->stm32l4xx_erratum_list; r; r = r->next) {
    if (r->vma == kUnlocated || !r->partner || r->partner->vma == kUnlocated) continue;
    const uint64_t offset = r->vma - base;
    if (r->type == 0) {  // the load becomes B.W to the veneer
      // The record's address is the one just after the load, so the load sits at offset - 4 and
      // the distance to the veneer is already counted from the branch's PC.
      if (offset < 4 || offset > section->size) continue;
      const int64_t d = static_cast<int64_t>(r->partner->vma - r->vma);
      if (d < -(int64_t{1} << 24) || d >= (int64_t{1} << 24)) {
        const int64_t excess = d < 0 ? d + (int64_t{1} << 24) : d - (int64_t{1} << 24);
        elf32_arm_errata_link_error(
            info,
            "%X%pB(%#lx): error: cannot create STM32L4XX veneer; jump out of range by %ld "
            "bytes; cannot encode branch instruction",
            output, static_cast<unsigned long>(r->vma - 4), static_cast<long>(excess));
        ok = false;
        continue;
      }
      veneer_writer w{contents, offset - 4, section->size, big, base};
      w.word(encode_b_w(static_cast<uint32_t>(d)));
    } else if (r->type == 1) {  // the veneer
      const uint32_t insn = r->partner->insn_or_id;
      const uint32_t size = veneer_size(insn);
      if (offset + size > section->size) continue;
      const int64_t d = static_cast<int64_t>(r->partner->vma - r->vma);
      if (d >= (int64_t{1} << 24) || d < -(int64_t{1} << 24)) {
        elf32_arm_errata_link_error(info, "%X%pB: error: cannot create STM32L4XX veneer", output);
        ok = false;
        continue;
      }
      // The writer starts at the veneer and stops at its reserved size, and it knows the veneer's
      // address, from which the branch back is computed.
      veneer_writer w{contents + offset, 0, size, big, r->vma};
      if (is_vldm(insn))
        write_vldm_veneer(w, insn, r->partner->vma);
      else
        write_ldm_veneer(w, insn, r->partner->vma);
      elf32_arm_pad_with_thumb_udf(table, output, contents + offset, w.at, size);
    } else {
      _tov_abort_internal_error(__FILE__, __LINE__, "elf32_arm_write_stm32l4xx_errata");
    }
  }
  return ok;
}
