// The relocate-section hook of the ARM records: one pass over an input section's
// relocations, each symbol resolved to its output address, relocatable links moving the
// in-place addends of section symbols, and every relocation that cannot be applied as
// written failing the link with its message.

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tov/arm/elf32-arm-final.h"
#include "tov/arm/elf32-arm-howto.h"
#include "tov/arm/elf32-arm-relocate.h"
#include "tov/elf/elf-secserv.h"

namespace {

// The link's kinds of special section data: merged constants and strings, ".eh_frame".
constexpr unsigned kMergedKind = 2, kEhFrameKind = 3;

enum : unsigned {
  R_ARM_NONE = 0,
  R_ARM_PC24 = 1,
  R_ARM_THM_CALL = 10,
  R_ARM_TLS_DTPMOD32 = 17,
  R_ARM_TLS_DTPOFF32 = 18,
  R_ARM_TLS_TPOFF32 = 19,
  R_ARM_PLT32 = 27,
  R_ARM_CALL = 28,
  R_ARM_JUMP24 = 29,
  R_ARM_THM_JUMP24 = 30,
  R_ARM_TARGET1 = 38,
  R_ARM_V4BX = 40,
  R_ARM_TARGET2 = 41,
  R_ARM_MOVW_ABS_NC = 43,
  R_ARM_MOVT_ABS = 44,
  R_ARM_THM_MOVW_ABS_NC = 47,
  R_ARM_THM_MOVT_ABS = 48,
  R_ARM_TLS_GOTDESC = 90,
  R_ARM_TLS_CALL = 91,
  R_ARM_TLS_DESCSEQ = 92,
  R_ARM_THM_TLS_CALL = 93,
  R_ARM_GNU_VTENTRY = 100,
  R_ARM_GNU_VTINHERIT = 101,
  R_ARM_TLS_GD32 = 104,
  R_ARM_TLS_LDM32 = 105,
  R_ARM_TLS_LDO32 = 106,
  R_ARM_TLS_IE32 = 107,
  R_ARM_TLS_LE32 = 108,
  R_ARM_TLS_LDO12 = 109,
  R_ARM_TLS_LE12 = 110,
  R_ARM_TLS_IE12GP = 111,
  R_ARM_THM_TLS_DESCSEQ16 = 129,
  R_ARM_THM_TLS_DESCSEQ32 = 130,
  R_ARM_TLS_GD32_FDPIC = 165,
  R_ARM_TLS_LDM32_FDPIC = 166,
  R_ARM_TLS_IE32_FDPIC = 167,
};

bool big(const tov *file) { return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN; }

uint32_t read_field(const tov *file, const tov_byte *p, unsigned size) {
  uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) {
    const unsigned byte = big(file) ? i : size - 1 - i;
    v = (v << 8) | p[byte];
  }
  return v;
}

void write_field(const tov *file, tov_byte *p, unsigned size, uint32_t v) {
  for (unsigned i = 0; i < size; ++i) {
    const unsigned byte = big(file) ? size - 1 - i : i;
    p[byte] = static_cast<tov_byte>(v >> (8 * i));
  }
}

int64_t sign_extend(uint64_t value, unsigned top_bit) {
  const uint64_t sign = uint64_t{1} << top_bit;
  value &= (sign << 1) - 1;
  return static_cast<int64_t>((value ^ sign) - sign);
}

int top_bit_of(uint64_t mask) {
  int top = -1;
  for (int i = 0; i < 64; ++i)
    if (mask & (uint64_t{1} << i)) top = i;
  return top;
}

// A mask whose set bits form one run starting at bit 0.
bool is_low_contiguous(uint64_t mask) { return mask != 0 && (mask & (mask + 1)) == 0; }

bool is_tls_type(unsigned type) {
  switch (type) {
    case R_ARM_TLS_DTPMOD32:
    case R_ARM_TLS_DTPOFF32:
    case R_ARM_TLS_TPOFF32:
    case R_ARM_TLS_GOTDESC:
    case R_ARM_TLS_CALL:
    case R_ARM_TLS_DESCSEQ:
    case R_ARM_THM_TLS_CALL:
    case R_ARM_THM_TLS_DESCSEQ16:
    case R_ARM_THM_TLS_DESCSEQ32:
    case R_ARM_TLS_GD32:
    case R_ARM_TLS_LDM32:
    case R_ARM_TLS_LDO32:
    case R_ARM_TLS_IE32:
    case R_ARM_TLS_LE32:
    case R_ARM_TLS_LDO12:
    case R_ARM_TLS_LE12:
    case R_ARM_TLS_IE12GP:
    case R_ARM_TLS_GD32_FDPIC:
    case R_ARM_TLS_LDM32_FDPIC:
    case R_ARM_TLS_IE32_FDPIC:
      return true;
    default:
      return false;
  }
}

tov_vma output_address(const asection *section) {
  if (!section || !section->destination_section) return 0;
  return section->destination_section->virtual_address + section->offset_in_destination;
}

void warn(tov_link_info *info, const char *text, tov *input, asection *section, tov_vma offset,
          const char *symbol = nullptr) {
  if (info->callbacks && info->callbacks->symbol_warning)
    info->callbacks->symbol_warning(info, text, symbol, input, section, offset);
  else
    _tov_report_message("%pB(%pA+%#" PRIx64 "): %s", input, section, uint64_t{offset}, text);
}

void undefined(tov_link_info *info, const char *name, tov *input, asection *section, tov_vma offset,
               bool is_error) {
  if (info->callbacks && info->callbacks->undefined_reference)
    info->callbacks->undefined_reference(info, name, input, section, offset, is_error);
  else
    _tov_report_message("%pB(%pA+%#" PRIx64 "): undefined reference to `%s'", input, section,
                        uint64_t{offset}, name);
}

// Moves the in-place addend of a REL relocation against a section symbol by the
// section's output offset (relocatable links).
bool move_rel_addend(tov *input, asection *section, std::span<tov_byte> contents,
                     const Elf_Internal_Rela &rel, unsigned type, const reloc_howto_type *howto,
                     tov_vma delta) {
  const unsigned size = howto->size_bytes;
  if (size != 1 && size != 2 && size != 4) return true;
  const unsigned width = (type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24) ? 4 : size;
  if (rel.r_offset > contents.size() || width > contents.size() - rel.r_offset) {
    _tov_report_message("%pB(%pA+%#" PRIx64 "): %s", input, section, uint64_t{rel.r_offset},
                        "out of range");
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  tov_byte *at = contents.data() + rel.r_offset;
  if (type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24) {
    // The two 11-bit halves of the pair, the upper one carrying into itself.
    const uint32_t hi = read_field(input, at, 2), lo = read_field(input, at + 2, 2);
    int64_t offset = sign_extend(((hi & 0x7ffu) << 12) | ((lo & 0x7ffu) << 1), 22);
    offset += static_cast<int64_t>(delta);
    const auto v = static_cast<uint32_t>(offset);
    write_field(input, at, 2, (hi & 0xf800u) | ((v >> 12) & 0x7ffu));
    write_field(input, at + 2, 2, (lo & 0xf800u) | ((v >> 1) & 0x7ffu));
    return true;
  }
  const uint32_t word = read_field(input, at, size);
  const int top = top_bit_of(howto->addend_mask);
  if (top < 0) return true;
  int64_t addend = sign_extend(word & howto->addend_mask, static_cast<unsigned>(top));
  const bool shifted =
      type == R_ARM_PC24 || type == R_ARM_PLT32 || type == R_ARM_CALL || type == R_ARM_JUMP24;
  // Scaled to bytes, moved, and back to the field's units.
  if (shifted) addend *= 4;
  addend += static_cast<int64_t>(delta);
  if (shifted) addend >>= howto->right_shift;
  const auto field = static_cast<uint32_t>(howto->field_mask);
  write_field(input, at, size, (word & ~field) | (static_cast<uint32_t>(addend) & field));
  return true;
}

struct section_pass {
  tov *output;
  tov_link_info *info;
  tov *input;
  asection *section;
  std::span<tov_byte> contents;
  Elf_Internal_Sym *locals;
  asection **local_sections;
  elf_file_data *data;
  uint64_t first_global;
  uint64_t symbol_count;
  bool relocatable;
  bool use_rel;
  bool failed = false;
};

// A section that keeps its relocations in a relocatable link loses the ones the pass
// dropped: its relocation count and its relocation header shrink to the entries kept.
void forget_dropped_relocations(section_pass &p, uint32_t kept) {
  asection *s = p.section;
  const uint32_t dropped = s->reloc_count - kept;
  s->reloc_count = kept;
  elf_section_info *si = elf_section_info_of(s);
  Elf_Internal_Shdr *header = si->rel.header ? si->rel.header : si->rela.header;
  if (!header || !header->sh_entsize) return;
  const uint64_t bytes = uint64_t{dropped} * header->sh_entsize;
  header->sh_size = header->sh_size >= bytes ? header->sh_size - bytes : 0;
}

bool is_movw_movt_abs(unsigned type) {
  return type == R_ARM_MOVW_ABS_NC || type == R_ARM_MOVT_ABS || type == R_ARM_THM_MOVW_ABS_NC ||
         type == R_ARM_THM_MOVT_ABS;
}

// The same for the 16-bit immediate of an ARM or Thumb MOVW/MOVT.
bool map_merged_movw_addend(section_pass &p, const Elf_Internal_Rela &rel, unsigned type,
                            Elf_Internal_Sym &sym, asection **target, tov_vma *value) {
  if (rel.r_offset > p.contents.size() || p.contents.size() - rel.r_offset < 4) {
    warn(p.info, "out of range", p.input, p.section, rel.r_offset);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  tov_byte *at = p.contents.data() + rel.r_offset;
  const bool thumb = type == R_ARM_THM_MOVW_ABS_NC || type == R_ARM_THM_MOVT_ABS;
  uint32_t imm;
  uint32_t hi = 0, lo = 0, word = 0;
  if (thumb) {
    hi = read_field(p.input, at, 2);
    lo = read_field(p.input, at + 2, 2);
    imm = ((hi & 0xfu) << 12) | (((hi >> 10) & 1u) << 11) | (((lo >> 12) & 7u) << 8) | (lo & 0xffu);
  } else {
    word = read_field(p.input, at, 4);
    imm = ((word >> 4) & 0xf000u) | (word & 0xfffu);
  }
  const int64_t addend = sign_extend(imm, 15);
  asection *mapped = *target;
  const tov_vma offset =
      tov_elf_merged_local_symbol_offset(p.input, &sym, &mapped, static_cast<tov_vma>(addend));
  *value = output_address(mapped) + sym.st_value;
  const auto moved = static_cast<uint32_t>(offset - sym.st_value) & 0xffffu;
  if (thumb) {
    hi = (hi & 0xfbf0u) | ((moved >> 12) & 0xfu) | (((moved >> 11) & 1u) << 10);
    lo = (lo & 0x8f00u) | (((moved >> 8) & 7u) << 12) | (moved & 0xffu);
    write_field(p.input, at, 2, hi);
    write_field(p.input, at + 2, 2, lo);
  } else {
    write_field(p.input, at, 4, (word & 0xfff0f000u) | ((moved & 0xf000u) << 4) | (moved & 0xfffu));
  }
  *target = mapped;
  return true;
}

// A local section symbol of a mergeable section in a REL link: the in-place addend names
// the entry, which the merge moved.
bool map_merged_addend(section_pass &p, const Elf_Internal_Rela &rel, unsigned type,
                       const reloc_howto_type *howto, Elf_Internal_Sym &sym, asection **target,
                       tov_vma *value) {
  const unsigned size = howto->size_bytes;
  if (is_movw_movt_abs(type)) return map_merged_movw_addend(p, rel, type, sym, target, value);
  if (howto->right_shift != 0 || !is_low_contiguous(howto->addend_mask) ||
      (size != 1 && size != 2 && size != 4)) {
    _tov_report_message("%pB(%pA+%#" PRIx64 "): %s relocation against SEC_MERGE section", p.input,
                        p.section, uint64_t{rel.r_offset}, howto->name);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  if (rel.r_offset > p.contents.size() || size > p.contents.size() - rel.r_offset) {
    warn(p.info, "out of range", p.input, p.section, rel.r_offset);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  tov_byte *at = p.contents.data() + rel.r_offset;
  const uint32_t word = read_field(p.input, at, size);
  const auto mask = static_cast<uint32_t>(howto->addend_mask);
  const int64_t addend = sign_extend(word & mask, static_cast<unsigned>(top_bit_of(mask)));
  asection *mapped = *target;
  const tov_vma offset =
      tov_elf_merged_local_symbol_offset(p.input, &sym, &mapped, static_cast<tov_vma>(addend));
  // The symbol stays at its place in the merged section; the addend, written back, names
  // the entry where the merge put it.
  *value = output_address(mapped) + sym.st_value;
  write_field(p.input, at, size,
              (word & ~mask) | (static_cast<uint32_t>(offset - sym.st_value) & mask));
  *target = mapped;
  return true;
}

void report_status(section_pass &p, tov_reloc_status_type status, const Elf_Internal_Rela &rel,
                   const reloc_howto_type *howto, const elf32_arm_reloc_symbol &sym,
                   bool symbol_undefined, const char *error_message) {
  switch (status) {
    case TOV_RELOC_STATUS_OK:
      return;
    case TOV_RELOC_STATUS_OVERFLOW:
      if (!symbol_undefined && p.info->callbacks && p.info->callbacks->reloc_value_overflow)
        p.info->callbacks->reloc_value_overflow(p.info, sym.entry ? &sym.entry->root : nullptr,
                                                sym.name, howto->name, 0, p.input, p.section,
                                                rel.r_offset);
      else if (!symbol_undefined)
        _tov_report_message("%pB(%pA+%#" PRIx64 "): relocation truncated to fit: %s against `%s'",
                            p.input, p.section, uint64_t{rel.r_offset}, howto->name, sym.name);
      break;
    case TOV_RELOC_STATUS_UNDEFINED:
      undefined(p.info, sym.name, p.input, p.section, rel.r_offset, true);
      break;
    case TOV_RELOC_STATUS_OUT_OF_RANGE:
      warn(p.info, "out of range", p.input, p.section, rel.r_offset, sym.name);
      break;
    case TOV_RELOC_STATUS_NOT_SUPPORTED:
      warn(p.info, "unsupported relocation", p.input, p.section, rel.r_offset, sym.name);
      break;
    case TOV_RELOC_STATUS_HAZARD:
      if (!error_message) _tov_assertion_failed(__FILE__, __LINE__);
      warn(p.info, error_message ? error_message : "unknown error", p.input, p.section,
           rel.r_offset, sym.name);
      break;
    default:
      warn(p.info, "unknown error", p.input, p.section, rel.r_offset, sym.name);
      break;
  }
  // Nothing the relocation could not write as asked may reach the output.
  p.failed = true;
}

}  // namespace

bool elf32_arm_apply_section_relocs(tov *output, tov_link_info *info, tov *input, asection *section,
                                    tov_byte *contents, Elf_Internal_Rela *relocs,
                                    Elf_Internal_Sym *local_symbols, asection **local_sections) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    _tov_set_invalid_operation();
    return false;
  }
  if (!section || section->reloc_count == 0) return true;
  elf_file_data *data = elf_file_data_of(input);
  if (!data || !relocs) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  const tov_size_type limit = section->original_size ? section->original_size : section->size;
  section_pass p{output,
                 info,
                 input,
                 section,
                 std::span<tov_byte>(contents, contents ? static_cast<size_t>(limit) : 0),
                 local_symbols,
                 local_sections,
                 data,
                 data->symbol_table_header.sh_info,
                 0,
                 info->output_kind == 2,
                 table->use_rel != 0};
  const Elf_Internal_Shdr &symtab = data->symbol_table_header;
  p.symbol_count = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
  const bool keeps_relocs = p.relocatable || info->keep_relocs_in_output;

  // Relocations dropped from a relocatable output are squeezed out as the pass goes:
  // entry i moves down to `kept`, so every entry moves at most once.
  const uint32_t count = section->reloc_count;
  uint32_t kept = 0;
  bool dropped = false;
  for (uint32_t i = 0; i < count; ++i, kept += dropped ? 0 : 1) {
    dropped = false;
    if (kept != i) relocs[kept] = relocs[i];
    Elf_Internal_Rela &rel = relocs[kept];
    unsigned type = static_cast<unsigned>(rel.r_info & 0xff);
    const uint64_t index = rel.r_info >> 8;
    if (type == R_ARM_TARGET1)
      type = table->target1_is_rel ? R_ARM_REL32 : R_ARM_ABS32;
    else if (type == R_ARM_TARGET2)
      type = table->target2_reloc;
    if (type == R_ARM_GNU_VTENTRY || type == R_ARM_GNU_VTINHERIT) continue;
    const reloc_howto_type *howto = elf32_arm_howto_of_type(type);
    if (!howto) {
      _tov_unrecognized_reloc_type(input, section, type);
      return false;
    }

    elf32_arm_reloc_symbol sym;
    Elf_Internal_Sym *local = nullptr;
    asection *target = nullptr;
    bool unresolved_symbol = false, symbol_undefined = false;

    if (index < p.first_global) {
      if (!local_symbols || !local_sections) {
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
      local = &local_symbols[index];
      target = local_sections[index];
      sym.section = target;
      sym.type = static_cast<unsigned char>(elf_st_type(local->st_info));
      sym.branch_type = static_cast<arm_st_branch_type>(elf_symbol_target_internal(*local));
      if (type != R_ARM_NONE && type != R_ARM_V4BX && index != 0 && target == &tov_und_section &&
          elf_st_bind(local->st_info) != STB_WEAK) {
        undefined(info, tov_elf_symbol_name(input, &data->symbol_table_header, local, target),
                  input, section, rel.r_offset, true);
        p.failed = true;
      }
      if (!p.relocatable) {
        if (p.use_rel) {
          tov_vma value = output_address(target) + local->st_value;
          if (target && tov_is_static_section(target)) value = local->st_value;
          if (target && (target->flags & TOV_SF_MERGEABLE) && sym.type == STT_SECTION &&
              target->special_info_kind == kMergedKind &&
              !map_merged_addend(p, rel, type, howto, *local, &target, &value))
            return false;
          sym.value = value;
        } else {
          asection *mapped = target;
          sym.value = target ? tov_elf_merged_local_symbol_value(output, local, &mapped, &rel)
                             : local->st_value;
          target = mapped;
        }
        sym.section = target;
      }
    } else {
      if (index >= p.symbol_count || !data->sym_hashes) {
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
      elf_link_hash_entry *h = data->sym_hashes[index - p.first_global];
      // A section whose relocations are kept names the wrapped symbol, not its wrapper.
      if (h && info->wrap_names && keeps_relocs)
        h = reinterpret_cast<elf_link_hash_entry *>(
            tov_link_unwrap_hash_entry(info, input, &h->root));
      h = elf_link_real_entry(h);
      if (!h) {
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
      sym.entry = h;
      sym.name = h->root.root.string;
      sym.type = static_cast<unsigned char>(h->elf_type());
      sym.branch_type = static_cast<arm_st_branch_type>(h->target_specific_bits());
      switch (h->root.type) {
        case TOV_LINK_SYM_DEFINED:
        case TOV_LINK_SYM_WEAK_DEFINED:
          target = h->root.def_section;
          sym.section = target;
          if (target && (tov_is_static_section(target) || target->destination_section))
            sym.value =
                (tov_is_static_section(target) ? 0 : output_address(target)) + h->root.def_value;
          else
            unresolved_symbol = true;
          break;
        case TOV_LINK_SYM_WEAK_UNDEFINED:
          sym.section = &tov_und_section;
          break;
        default:
          symbol_undefined = true;
          sym.section = &tov_und_section;
          // A shared library may leave default-visibility symbols to its users when the
          // link ignores unresolved symbols of objects.
          if (!p.relocatable && !(info->unresolved_in_objects == 1 && h->visibility() == 0)) {
            undefined(info, h->root.root.string, input, section, rel.r_offset,
                      !info->warn_unresolved || h->visibility() != 0);
            if (!info->warn_unresolved || h->visibility() != 0) p.failed = true;
          }
          break;
      }
    }

    // Relocations against the contents of a discarded section clear their field.
    if (target && !tov_is_static_section(target) &&
        target->destination_section == &tov_abs_section &&
        target->special_info_kind != kMergedKind && target->special_info_kind != kEhFrameKind) {
      if (contents) _tov_clear_reloc_field(howto, input, section, p.contents, rel.r_offset);
      if (p.relocatable && keeps_relocs && (section->flags & TOV_SF_HAS_RELOCATIONS)) {
        dropped = true;
      } else {
        rel.r_info = 0;
        rel.r_addend = 0;
      }
      continue;
    }

    if (p.relocatable) {
      if (local && sym.type == STT_SECTION && target && !tov_is_static_section(target)) {
        if (p.use_rel) {
          if (!contents || !move_rel_addend(input, section, p.contents, rel, type, howto,
                                            target->offset_in_destination))
            return false;
        } else {
          rel.r_addend += static_cast<int64_t>(target->offset_in_destination);
        }
      }
      continue;
    }

    if (!sym.name && local) {
      sym.name = tov_elf_symbol_name(input, &data->symbol_table_header, local, target);
      if ((!sym.name || !*sym.name) && target) sym.name = target->name;
    }
    if (!sym.name) sym.name = "";

    if (index != 0 && (sym.entry || local)) {
      const bool tls_symbol = sym.type == STT_TLS;
      if (is_tls_type(type) && !tls_symbol)
        _tov_report_message("%pB(%pA+%#" PRIx64 "): %s used with non-TLS symbol %s", input, section,
                            uint64_t{rel.r_offset}, howto->name, sym.name);
      else if (!is_tls_type(type) && tls_symbol && type != R_ARM_NONE)
        _tov_report_message("%pB(%pA+%#" PRIx64 "): %s used with TLS symbol %s", input, section,
                            uint64_t{rel.r_offset}, howto->name, sym.name);
    }

    // TLS descriptor sequences are relaxed where the relocation is applied.
    bool unresolved = unresolved_symbol;
    char *error_message = nullptr;
    const tov_reloc_status_type status = elf32_arm_final_link_relocate(
        howto, input, output, section, p.contents, &rel, sym, info, &unresolved, &error_message);

    if (unresolved &&
        !(section->flags & TOV_SF_DEBUG_INFO && sym.entry && sym.entry->def_in_shared() &&
          !sym.entry->def_in_object()) &&
        tov_elf_map_input_offset(input, info, section, rel.r_offset) != static_cast<tov_vma>(-1)) {
      _tov_report_message("%pB(%pA+%#" PRIx64 "): unresolvable %s relocation against symbol `%s'",
                          input, section, uint64_t{rel.r_offset}, howto->name, sym.name);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    report_status(p, status, rel, howto, sym, symbol_undefined, error_message);
  }
  if (kept != count) forget_dropped_relocations(p, kept);
  if (p.failed) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  return true;
}

int elf32_arm_relocate_section(tov *output, tov_link_info *info, tov *input, asection *section,
                               tov_byte *contents, Elf_Internal_Rela *relocs,
                               Elf_Internal_Sym *local_symbols, asection **local_sections) {
  return elf32_arm_apply_section_relocs(output, info, input, section, contents, relocs,
                                        local_symbols, local_sections)
             ? 1
             : 0;
}
