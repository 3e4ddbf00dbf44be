// The VFP11 erratum workaround. Under denormal operands the VFP11 coprocessor can let the
// instruction after a multiply-accumulate or divide overwrite one of its sources while it
// is still in flight. Each such instruction in ARM code is replaced by a branch to an
// 8-byte veneer in ".vfp11_veneer" that runs it and branches back. The helpers shared with
// the STM32L4XX workaround (the veneer sections, their symbols, the scanned sections) are
// here too.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tov/arm/elf32-arm-errata.h"
#include "tov/cursor.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-tov.h"
#include "tov/elf/elflink.h"
#include "tov/writer.h"

namespace {

// Finds instruction pairs that need the workaround, reserves a veneer for each, and later writes
// the branches. The scan walks the ARM spans of each eligible section with a small state machine,
// and each hit makes two records joined by their partner fields, one on the scanned section and
// one on the veneer section. Symbols numbered by veneer mark both places until layout is known.
// The order is option check, scan, location, then writing, which skips a pair while either address
// is still kUnlocated.
constexpr tov_vma kUnlocated = ~tov_vma{0};
constexpr unsigned kTagCpuArchV7 = 10;

bool output_big_endian(const tov *output) {
  return output->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

// Register fields.
int single_d(uint32_t i) { return static_cast<int>(((i >> 11) & 0x1e) | ((i >> 22) & 1)); }
// Doubles are numbered from 32 so that one int can name either kind. A single has its extra bit
// lowest, a double has it highest: field 5 with the extra bit set is S11 as a single, but 32 + 16
// + 5 = 53, D21, as a double.
int double_d(uint32_t i) { return 32 + static_cast<int>(((i >> 18) & 0x10) | ((i >> 12) & 0xf)); }
int single_m(uint32_t i) { return static_cast<int>(((i & 0xf) << 1) | ((i >> 5) & 1)); }
int double_m(uint32_t i) { return 32 + static_cast<int>(((i >> 1) & 0x10) | (i & 0xf)); }
int single_n(uint32_t i) { return static_cast<int>(((i >> 15) & 0x1e) | ((i >> 7) & 1)); }
int double_n(uint32_t i) { return 32 + static_cast<int>(((i >> 3) & 0x10) | ((i >> 16) & 0xf)); }

// The write-mask bits of register r (S0-S31 0-31, D0-D15 32-47; D16-D31 have none).
uint32_t mask_of(int r) {
  if (r < 32) return uint32_t{1} << r;
  // A double covers two singles: D3 is number 35, so the mask is 3 << 6, the bits of S6 and S7.
  if (r < 48) return uint32_t{3} << (2 * (r - 32));
  return 0;
}

// Whether a write mask touches any of the registers.
bool touches(uint32_t mask, const int *registers, int count) {
  for (int i = 0; i < count; ++i) {
    const int r = registers[i];
    if (r < 32 ? (mask & (uint32_t{1} << r)) != 0 : (r < 48 && (mask & mask_of(r)) != 0))
      return true;
  }
  return false;
}

// Sorts a section's map once; a map already in order is left alone.
void sort_map(elf32_arm_section_link_data *link) {
  auto less = [](const elf32_arm_map_entry &a, const elf32_arm_map_entry &b) {
    return elf32_arm_compare_map_entries(&a, &b) < 0;
  };
  elf32_arm_map_entry *begin = link->map;
  elf32_arm_map_entry *end = link->map + link->map_count;
  // Order matters because the scan takes the start of the next entry as the end of a span.
  if (!std::is_sorted(begin, end, less)) std::sort(begin, end, less);
}

// Whether an input is one the scans look at: an ARM relocatable object.
bool scanned_input(tov *input) {
  return elf32_arm_data_of(input) && input->format == TOV_FORMAT_OBJECT &&
         !(input->flags & (TOV_FILE_DYNAMIC | TOV_FILE_EXECUTABLE));
}

// Places a 32-bit word at `offset` of the section's contents, in the output's byte order.
void put_word(std::span<tov_byte> contents, uint64_t offset, uint32_t value, bool big_endian) {
  tov_io::with_byte_writer(
      big_endian, [&](auto &w) { w.patch_at(offset, value, 4); }, std::in_place, contents);
}

bool in_range(int64_t offset) {
  // An ARM branch holds a signed 24-bit count of words, which reaches from -2^25 bytes up to, but
  // not including, 2^25.
  return offset >= -(int64_t{1} << 25) && offset < (int64_t{1} << 25);
}

// Makes the veneer for the branch record `branch` at `offset` of `section`.
bool record_vfp11_erratum_veneer(tov_link_info *info, elf32_arm_link_table *table,
                                 asection *section, elf32_vfp11_erratum_list *branch,
                                 tov_vma offset) {
  asection *veneers = elf32_arm_errata_veneer_section(table, kVfp11VeneerSection);
  if (!veneers) {
    _tov_assertion_failed(__FILE__, __LINE__);
    return false;
  }
  char name[48];
  // The number is in hexadecimal, so the eleventh veneer is "__vfp11_veneer_a". The location pass
  // is given the same prefix, and the two must stay alike.
  snprintf(name, sizeof name, "__vfp11_veneer_%x", table->vfp11_fix_count);
  // The glue size so far is the new veneer's offset: with two veneers made it is 16, and the third
  // starts there.
  if (!elf32_arm_errata_add_symbol(info, veneers, name, table->vfp11_glue_size, true)) {
    _tov_assertion_failed(__FILE__, __LINE__);
    return false;
  }
  elf32_arm_section_link_data *vlink = elf32_arm_section_link_data_of(veneers);
  // Comes from the owner's pool, so the record is not freed on its own. It holds the veneer number
  // and type 2, while the branch record holds the displaced instruction and type 0.
  auto *veneer = static_cast<elf32_vfp11_erratum_list *>(
      tov_pool_alloc(veneers->owner, sizeof(elf32_vfp11_erratum_list)));
  if (!vlink || !veneer) return false;
  *veneer = {vlink->vfp11_erratum_list, kUnlocated, branch, table->vfp11_fix_count, 2};
  vlink->vfp11_erratum_list = veneer;
  ++vlink->vfp11_erratum_count;
  // The link goes both ways because the writer needs the other end's address from either record,
  // and the veneer needs the branch record's instruction.
  branch->partner = veneer;
  // The "_r" symbol marks the return point, the instruction after the replaced one. The writer
  // therefore steps back 4 bytes from the branch record's address.
  snprintf(name, sizeof name, "__vfp11_veneer_%x_r", table->vfp11_fix_count);
  if (!elf32_arm_errata_add_symbol(info, section, name, offset + 4, false))
    _tov_abort_internal_error(__FILE__, __LINE__, "record_vfp11_erratum_veneer");
  // One "$a" at offset 0 marks the whole section as ARM code, which is enough as a veneer holds
  // nothing else. The test has to come before the size grows.
  if (table->vfp11_glue_size == 0) {
    if (!elf32_arm_errata_add_symbol(info, veneers, "$a", 0, false)) return false;
    elf32_arm_section_map_add(veneers, 'a', 0);
  }
  veneers->size += 8;
  table->vfp11_glue_size += 8;
  ++table->vfp11_fix_count;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared with the STM32L4XX workaround

asection *elf32_arm_errata_veneer_section(elf32_arm_link_table *table, const char *name) {
  if (!table || !table->glue_owner) return nullptr;
  // An existing section is reused, so later veneers are added to the one the first call made.
  if (asection *s = tov_lookup_section(table->glue_owner, name)) return s;
  asection *s = tov_add_section_with_flags(
      table->glue_owner, name,
      TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_CODE | TOV_SF_FILE_DATA |
          TOV_SF_CONTENTS_IN_MEMORY | TOV_SF_KEEP | TOV_SF_MADE_BY_LINKER);
  if (!s) return nullptr;
  s->align_log2 = 2;
  return s;
}

bool elf32_arm_errata_add_symbol(tov_link_info *info, asection *section, const char *name,
                                 tov_vma value, bool function) {
  tov_link_hash_entry *old = tov_link_hash_lookup(info->link_table, name, false, false, false);
  // A name that already has a meaning makes the call fail instead of being redefined. An entry
  // that was merely created and never seen in a symbol table is accepted.
  if (old && old->type != TOV_LINK_SYM_UNSEEN) return false;
  tov_link_hash_entry *entry = tov_link_hash_lookup(info->link_table, name, true, true, false);
  if (!entry) return false;
  if (!_tov_generic_link_add_one_symbol(info, section->owner, name,
                                        TOV_SYM_LOCAL | (function ? TOV_SYM_FUNCTION : 0), section,
                                        value, nullptr, true, false, &entry))
    return false;
  elf_link_hash_entry *h = elf_entry(entry);
  h->set_elf_type(function ? STT_FUNC : STT_NOTYPE);
  h->set_def_in_object(true);
  elflink_hide(info, h, true);
  return true;
}

tov_vma elf32_arm_errata_section_address(const asection *section) {
  const asection *out = section->destination_section;
  // Without an output section the result is just an offset, not yet an address.
  if (!out) return section->offset_in_destination;
  return out->virtual_address + section->offset_in_destination;
}

bool elf32_arm_errata_symbol_address(tov_link_info *info, const char *name, tov_vma *address) {
  tov_link_hash_entry *h = tov_link_hash_lookup(info->link_table, name, false, false, true);
  // On failure *address is left as it was, so the caller must test the result first.
  if (!h || (h->type != TOV_LINK_SYM_DEFINED && h->type != TOV_LINK_SYM_WEAK_DEFINED) ||
      !h->def_section)
    return false;
  *address = h->def_value + elf32_arm_errata_section_address(h->def_section);
  return true;
}

bool elf32_arm_errata_scanned_section(asection *section, const char *veneer_name) {
  const elf_section_info *si = elf_section_info_of(section);
  if (!si || si->header.sh_type != SHT_PROGBITS || !(si->header.sh_flags & SHF_EXECINSTR))
    return false;
  if (section->flags & TOV_SF_REMOVED_FROM_OUTPUT) return false;
  if (section->special_info_kind == 4) return false;  // symbols only
  if (!section->destination_section || section->destination_section == &tov_abs_section)
    return false;
  // Veneers contain the same VFP instructions, so scanning them would ask for veneers of veneers.
  if (strcmp(section->name, veneer_name) == 0) return false;
  elf32_arm_section_info *arm = elf32_arm_section_data_of(section);
  // A count of -1 is treated like an empty map; without a map ARM code cannot be told from Thumb
  // code or data.
  if (!arm || !arm->link || arm->link->map_count == 0 ||
      arm->link->map_count == static_cast<uint32_t>(-1))
    return false;
  // Sorted here, so a caller that gets true may walk the map in address order.
  sort_map(arm->link);
  return true;
}

bool elf32_arm_errata_allocate_veneer_contents(elf32_arm_link_table *table) {
  if (!table || !table->glue_owner) return true;
  for (const char *name : {kVfp11VeneerSection, kStm32l4xxVeneerSection}) {
    asection *s = tov_lookup_section(table->glue_owner, name);
    // Sections that are absent, empty or already filled are passed over, so a second call does no
    // harm.
    if (!s || s->size == 0 || s->contents) continue;
    auto *bytes = static_cast<tov_byte *>(tov_pool_alloc(table->glue_owner, s->size));
    if (!bytes) return false;
    memset(bytes, 0, s->size);
    s->contents = bytes;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The classifier

tov_arm_vfp11_pipe tov_arm_vfp11_insn_decode(uint32_t insn, uint32_t *write_mask, int *registers,
                                             int *register_count) {
  // Coprocessor 11 means double precision and 10 single. The write mask is only added to, and the
  // register count is not set on every path, so a caller passes both in as 0.
  const bool is_double = ((insn & 0xf00) >> 8) == 0xb;
  if ((insn & 0x0f000e10) == 0x0e000a00) {  // data processing
    // Gathers the opcode bits 23, 21, 20 and 6 into one number. An add has bits 21 and 20 set and
    // gives 6; a divide has only bit 23 set and gives 8.
    const uint32_t pqrs =
        ((insn & 0x00800000) >> 20) | ((insn & 0x00300000) >> 19) | ((insn & 0x00000040) >> 6);
    const int fd = is_double ? double_d(insn) : single_d(insn);
    const int fm = is_double ? double_m(insn) : single_m(insn);
    const int fn = is_double ? double_n(insn) : single_n(insn);
    switch (pqrs) {
      case 0:
      case 1:
      case 2:
      case 3:  // multiply-accumulate forms
        *write_mask |= mask_of(fd);
        // The destination is listed too because a multiply-accumulate also reads it. The plain
        // arithmetic forms below list only their two operands.
        registers[0] = fd;
        registers[1] = fn;
        registers[2] = fm;
        *register_count = 3;
        return VFP11_PIPE_FMAC;
      case 4:
      case 5:
      case 6:
      case 7:  // multiply, add, subtract
      case 8:  // divide
        *write_mask |= mask_of(fd);
        registers[0] = fn;
        registers[1] = fm;
        *register_count = 2;
        return pqrs == 8 ? VFP11_PIPE_DS : VFP11_PIPE_FMAC;
      case 15: {  // extension
        // Bits 19-16 and bit 7 form the extension number: square root has 0001 and 1, giving 2 + 1
        // = 3.
        const uint32_t ext = ((insn & 0x000f0000) >> 15) | ((insn & 0x00000080) >> 7);
        switch (ext) {
          case 0:
          case 1:
          case 2:
          case 8:
          case 9:
          case 10:
          case 11:
          case 16:
          case 17:
          case 24:
          case 25:
          case 26:
          case 27:
            *register_count = 0;
            // With no registers listed, the scan opens its window but cannot report a hazard from
            // this instruction.
            return VFP11_PIPE_FMAC;
          case 3:  // square root
            *write_mask |= mask_of(fd);
            return VFP11_PIPE_DS;
          case 15:  // conversion
            *write_mask |= mask_of(fd);
            if (insn & 0x100) {  // double to single
              registers[0] = fm;
              *register_count = 1;
            } else {
              *register_count = 0;
            }
            return VFP11_PIPE_FMAC;
          default:
            return VFP11_PIPE_NONE;
        }
      }
      default:
        return VFP11_PIPE_NONE;
    }
  }
  if ((insn & 0x0fe00ed0) == 0x0c400a10) {  // two-register transfer
    // Bit 20 set means a move to the ARM registers, which writes no VFP register and leaves the
    // mask alone.
    if (!(insn & 0x00100000)) {
      if (!is_double) {
        const int fm = single_m(insn);
        *write_mask |= mask_of(fm) | mask_of(fm + 1);  // S31 + 1 is D0
      } else if (!(insn & 0x20)) {
        *write_mask |= mask_of(double_m(insn));
      }
    }
    return VFP11_PIPE_LS;
  }
  if ((insn & 0x0e100e00) == 0x0c100a00) {  // load
    const int fd = is_double ? double_d(insn) : single_d(insn);
    // Packs bits 24, 23 and 21 into P, U and W. A single load with a positive offset is 1, 1, 0
    // and gives 6; a multiple load that counts upwards with writeback is 0, 1, 1 and gives 3.
    const uint32_t puw = ((insn >> 22) & 4) | ((insn >> 22) & 2) | ((insn >> 21) & 1);
    switch (puw) {
      case 0:
        // An undefined encoding, as any data word in ARM code can hold: it starts no
        // pipeline use.
        return VFP11_PIPE_NONE;
      case 2:
      case 3:
      case 5: {  // multiple
        // The field counts words and a double takes two, so 6 means three doubles. The odd count
        // of the FLDMX form, such as 7, also gives three because the shift drops the extra word.
        int count = static_cast<int>(insn & 0xff);
        if (is_double) count >>= 1;
        for (int i = fd; i < fd + count; ++i) *write_mask |= mask_of(i);
        break;
      }
      case 4:
      case 6:  // single
        *write_mask |= mask_of(fd);
        break;
      default:  // 1, 7
        return VFP11_PIPE_NONE;
    }
    return VFP11_PIPE_LS;
  }
  if ((insn & 0x0f100e10) == 0x0e000a10) {  // single-register transfer
    // Moves to the VFP system registers have these bits set and change no data register.
    if (!(insn & 0x00c00000)) *write_mask |= mask_of(single_n(insn));
    return VFP11_PIPE_LS;
  }
  // Integer and other non-VFP instructions end here; the scan neither starts a window at them nor
  // sees a hazard in them.
  return VFP11_PIPE_NONE;
}

// ---------------------------------------------------------------------------------------
// The option check, the scan and the locations

void tov_elf32_arm_check_vfp11_fix_option(tov *output, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return;
  // From architecture v7 on, an unset option becomes "none", while an explicit choice stays in
  // force and only brings a warning.
  if (tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch) >= kTagCpuArchV7) {
    if (table->vfp11_fix == VFP11_FIX_DEFAULT || table->vfp11_fix == VFP11_FIX_NONE)
      table->vfp11_fix = VFP11_FIX_NONE;
    else
      _tov_report_message(
          "%pB: warning: selected VFP11 erratum workaround is not necessary for target "
          "architecture",
          output);
  } else if (table->vfp11_fix == VFP11_FIX_DEFAULT) {
    // Older architectures get no workaround by default either. After this call the option is no
    // longer VFP11_FIX_DEFAULT, which the scan asserts.
    table->vfp11_fix = VFP11_FIX_NONE;
  }
}

bool tov_elf32_arm_find_vfp11_hazards(tov *input, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || info->output_kind == 2 || !scanned_input(input)) return true;
  if (table->vfp11_fix == VFP11_FIX_DEFAULT) _tov_assertion_failed(__FILE__, __LINE__);
  if (table->vfp11_fix != VFP11_FIX_SCALAR && table->vfp11_fix != VFP11_FIX_VECTOR) return true;
  // The state says how much of the window is left: 0 looks for a first instruction, 1 checks a
  // follower with one more to come, and 2 checks the last. Vector mode thus looks at two followers
  // and scalar mode at one.
  const int window_state = table->vfp11_fix == VFP11_FIX_VECTOR ? 1 : 2;
  const bool big = input->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
  for (asection *s = input->sections; s; s = s->next) {
    if (!elf32_arm_errata_scanned_section(s, kVfp11VeneerSection)) continue;
    tov_byte *contents = nullptr;
    // The buffer belongs to this function. The loops below leave by break, not return, so that the
    // free after them is reached.
    if (!tov_malloc_and_get_section(input, s, &contents)) return false;
    elf32_arm_section_link_data *link = elf32_arm_section_data_of(s)->link;
    tov_io::ByteCursor code(contents, s->size, big);
    bool ok = true;
    int state = 0;
    uint32_t first = 0;
    uint64_t first_at = 0;
    int registers[3] = {};
    int register_count = 0;
    const uint32_t span_count = link->map_count;
    for (uint32_t span = 0; ok && span < span_count; ++span) {
      if (link->map[span].type != 'a') continue;
      const uint64_t start = link->map[span].vma;
      // A span runs to the next map entry of whatever type, and the last one to the end of the
      // section.
      const uint64_t end = span + 1 < span_count ? link->map[span + 1].vma : s->size;
      // Two entries at one address give an empty span, and an entry past the section gives one out
      // of bounds; neither is read.
      if (start >= end || end > s->size) continue;
      for (uint64_t at = start; ok && at + 4 <= end; at += 4) {
        code.seek(at);
        const uint32_t insn = code.u32();
        if (!code.ok()) break;
        uint32_t mask = 0;
        if (state == 0) {
          register_count = 0;
          const tov_arm_vfp11_pipe pipe =
              tov_arm_vfp11_insn_decode(insn, &mask, registers, &register_count);
          if (pipe == VFP11_PIPE_FMAC || pipe == VFP11_PIPE_DS) {
            first = insn;
            first_at = at;
            state = window_state;
          }
          continue;
        }
        int scratch[3];
        int scratch_count = 0;
        const tov_arm_vfp11_pipe pipe =
            tov_arm_vfp11_insn_decode(insn, &mask, scratch, &scratch_count);
        // The follower must be a VFP instruction itself and write a register the first one listed.
        const bool hazard = pipe != VFP11_PIPE_NONE && register_count > 0 &&
                            touches(mask, registers, register_count);
        if (hazard) {
          auto *branch = static_cast<elf32_vfp11_erratum_list *>(
              tov_pool_alloc(input, sizeof(elf32_vfp11_erratum_list)));
          if (!branch) {
            ok = false;
            break;
          }
          *branch = {link->vfp11_erratum_list, kUnlocated, nullptr, first, 0};
          // The record keeps the first instruction's word, since the writer later puts it in the
          // veneer and the contents read here are freed.
          link->vfp11_erratum_list = branch;
          ++link->vfp11_erratum_count;
          // The veneer takes the place of the first instruction, not the follower that showed the
          // hazard, hence first_at.
          if (!record_vfp11_erratum_veneer(info, table, s, branch, first_at)) ok = false;
          state = 0;
        } else if (state == 1) {
          state = 2;
        } else {
          // Goes back so that each follower is also tried as a first instruction. In vector mode,
          // with a first at 0x10 and no hazard at 0x14 or 0x18, the scan resumes at 0x14.
          state = 0;
          at = first_at;  // resumes at the first instruction + 4
        }
      }
    }
    free(contents);
    if (!ok) return false;
  }
  return true;
}

// Has to run after the sections have their final places, because the addresses recorded here are
// what the branches are computed from.
void tov_elf32_arm_vfp11_fix_veneer_locations(tov *input, tov_link_info *info) {
  if (!elf32_arm_table_of(info) || info->output_kind == 2 || !elf32_arm_data_of(input)) return;
  elf32_arm_locate_erratum_records(input, info, "__vfp11_veneer", "VFP11",
                                   &elf32_arm_section_link_data::vfp11_erratum_list, 2, 3);
}

// ---------------------------------------------------------------------------------------
// Writing

bool elf32_arm_write_vfp11_errata(tov *output, tov_link_info *info, asection *section,
                                  tov_byte *contents) {
  elf32_arm_section_info *arm = elf32_arm_section_data_of(section);
  if (!arm || !arm->link || !arm->link->vfp11_erratum_list || !contents) return true;
  const bool big = output_big_endian(output);
  const tov_vma base = elf32_arm_errata_section_address(section);
  const std::span<tov_byte> bytes(contents, static_cast<size_t>(section->size));
  bool ok = true;
  for (elf32_vfp11_erratum_list *r = arm->link->vfp11_erratum_list; r; r = r->next) {
    // A pair with an end not yet located is skipped, since no distance can be computed.
    if (r->vma == kUnlocated || !r->partner || r->partner->vma == kUnlocated) continue;
    const uint64_t offset = r->vma - base;
    switch (r->type) {
      case 0:
      case 1: {  // the VFP instruction becomes B to the veneer
        // The address is one instruction past the word to replace. Below 4 the subtraction would
        // wrap, while an offset equal to the section size is valid and means the last word.
        if (offset < 4 || offset > section->size) break;
        // An ARM branch counts from its own address plus 8, and this one sits at vma - 4. With vma
        // 0x8014 and the veneer at 0x9000 the distance is 0x9000 - 0x8018 = 0xfe8, stored as 0x3fa
        // words.
        const int64_t distance = static_cast<int64_t>(r->partner->vma - r->vma - 4);
        if (!in_range(distance)) {
          elf32_arm_errata_link_error(info, "%X%pB: error: VFP11 veneer out of range", output);
          // The loop goes on after an error, so further veneers out of range are reported in the
          // same run.
          ok = false;
          break;
        }
        // Keeps the condition of the replaced instruction: if it fails, the branch is not taken
        // and the code falls through as before.
        const uint32_t b = (r->insn_or_id & 0xf0000000) | 0x0a000000 |
                           ((static_cast<uint32_t>(distance) >> 2) & 0xffffff);
        put_word(bytes, offset - 4, b, big);
        break;
      }
      case 2:
      case 3: {  // the veneer: the instruction, then B back
        if (offset + 8 > section->size) break;
        // The branch back is the veneer's second word, at vma + 4, so it counts from vma + 12.
        // From a veneer at 0x9000 to 0x8014 that is 0x8014 - 0x900c = -0xff8, stored as 0xfffc02
        // in 24 bits.
        const int64_t distance = static_cast<int64_t>(r->partner->vma - r->vma - 12);
        if (!in_range(distance)) {
          elf32_arm_errata_link_error(info, "%X%pB: error: VFP11 veneer out of range", output);
          ok = false;
          break;
        }
        put_word(bytes, offset, r->partner->insn_or_id, big);
        // Condition "always" is right here, because the veneer is entered only when the original
        // condition held.
        put_word(bytes, offset + 4,
                 0xea000000 | ((static_cast<uint32_t>(distance) >> 2) & 0xffffff), big);
        break;
      }
      default:
        _tov_abort_internal_error(__FILE__, __LINE__, "elf32_arm_write_vfp11_errata");
    }
  }
  return ok;
}
