// The GOT and TLS relocations of a final ARM link, the FDPIC function-descriptor
// relocations, and the rewriting of TLS descriptor sequences into initial-exec and
// local-exec code.
//
// GOT entries are filled here on first use: an address for a normal entry, the module
// number and the offset in the TLS block for a general-dynamic pair, the thread-pointer
// offset for an initial-exec entry, each with the dynamic relocation (or FDPIC
// ".rofixup" word) the output needs. FDPIC descriptors are filled the same way. Bit 0
// of the entry's offset marks it filled. A relocation the sizing left no room for is
// refused, never applied partly. Every read and write of the section or of the GOT is
// bounds-checked before it happens.

#include "tov/arm/elf32-arm-relocate-got.h"

#include <cstdint>

#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/arm/elf32-arm-stubs.h"
#include "tov/cursor.h"
#include "tov/elf/elf-common.h"
#include "tov/elf/elf-tov.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/writer.h"

namespace {

constexpr const char *kSource = "elf32-arm.c";

enum : unsigned {
  R_ARM_TLS_DESC = 13,
  R_ARM_TLS_DTPMOD32 = 17,
  R_ARM_TLS_DTPOFF32 = 18,
  R_ARM_TLS_TPOFF32 = 19,
  R_ARM_GLOB_DAT = 21,
  R_ARM_RELATIVE = 23,
  R_ARM_GOTOFF32 = 24,
  R_ARM_GOTPC = 25,
  R_ARM_TLS_GOTDESC = 90,
  R_ARM_TLS_CALL = 91,
  R_ARM_TLS_DESCSEQ = 92,
  R_ARM_THM_TLS_CALL = 93,
  R_ARM_TLS_GD32 = 104,
  R_ARM_TLS_LDM32 = 105,
  R_ARM_TLS_LDO32 = 106,
  R_ARM_TLS_IE32 = 107,
  R_ARM_TLS_LE32 = 108,
  R_ARM_THM_TLS_DESCSEQ = 129,
  R_ARM_IRELATIVE = 160,
  R_ARM_GOTFUNCDESC = 161,
  R_ARM_GOTOFFFUNCDESC = 162,
  R_ARM_FUNCDESC = 163,
  R_ARM_TLS_GD32_FDPIC = 165,
  R_ARM_TLS_LDM32_FDPIC = 166,
  R_ARM_TLS_IE32_FDPIC = 167,
};

bool is_descriptor_type(unsigned type) {
  return type == R_ARM_TLS_GOTDESC || type == R_ARM_TLS_CALL || type == R_ARM_TLS_DESCSEQ ||
         type == R_ARM_THM_TLS_CALL || type == R_ARM_THM_TLS_DESCSEQ;
}

// Bytes of a buffer read and written by offset in one file's data byte order; reads
// past the end give 0 and ok() false, writes past the end change nothing.
struct Bytes {
  tov *file;
  std::span<tov_byte> bytes;

  bool fits(uint64_t at, unsigned width) const {
    return at <= bytes.size() && width <= bytes.size() - at;
  }
  uint32_t read(uint64_t at, unsigned width) const {
    tov_io::ByteCursor in{std::span<const tov_byte>(bytes)};
    in.seek(at);
    std::span<const unsigned char> field = in.bytes(width);
    if (!in.ok()) return 0;
    return width == 2 ? static_cast<uint32_t>(file->target->data_get_u16(field.data()))
                      : static_cast<uint32_t>(file->target->data_get_u32(field.data()));
  }
  void write(uint64_t at, unsigned width, uint32_t value) const {
    tov_byte field[4];
    if (width == 2)
      file->target->data_put_16(value & 0xffff, field);
    else
      file->target->data_put_32(value, field);
    tov_io::ByteWriter<false> out(std::in_place, bytes);
    if (fits(at, width))
      out.patch_bytes_at(static_cast<size_t>(at), std::span<const tov_byte>(field, width));
  }
};

// The first address of the TLS block, and the offset that a thread pointer adds in front
// of it: 8 bytes of thread control block, rounded up to the block's alignment.
tov_vma tls_base(const elf32_arm_link_table *table) {
  const asection *tls = table->elf.tls_section;
  return tls ? tls->virtual_address : 0;
}
tov_vma tp_offset(const elf32_arm_link_table *table, tov_vma address) {
  const asection *tls = table->elf.tls_section;
  if (!tls) return 0;
  const tov_vma align = tls->align_log2 < 32 ? tov_vma{1} << tls->align_log2 : 1;
  return address - tls->virtual_address + ((8 + align - 1) & ~(align - 1));
}

tov_vma output_address(const asection *section) {
  const asection *out = section->destination_section;
  return (out ? out->virtual_address : 0) + section->offset_in_destination;
}
tov_vma output_section_address(const asection *section) {
  const asection *out = section->destination_section;
  return out ? out->virtual_address : 0;
}

// The GOT's contents, written in the output's byte order.
Bytes got_bytes(tov *output, asection *got) {
  const tov_size_type size = got->contents ? got->size : 0;
  return Bytes{output, std::span<tov_byte>(got->contents, static_cast<size_t>(size))};
}

tov_reloc_status_type apply_field(const elf32_arm_got_reloc &r, tov_vma value) {
  return _tov_link_relocate_field(r.howto, r.input, r.section, r.contents, r.rel->r_offset, value,
                                  static_cast<tov_vma>(r.rel->r_addend));
}

// Stores a 32-bit word at the place, in the input's byte order.
tov_reloc_status_type write_got_offset(const elf32_arm_got_reloc &r, tov_vma value) {
  const Bytes place{r.input, r.contents};
  if (!place.fits(r.rel->r_offset, 4)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
  place.write(r.rel->r_offset, 4, static_cast<uint32_t>(value));
  return TOV_RELOC_STATUS_OK;
}

bool is_undefined_weak(const elf32_arm_reloc_symbol &symbol) {
  return symbol.entry && symbol.entry->root.type == TOV_LINK_SYM_WEAK_UNDEFINED;
}

// Where the GOT offset of the relocation's symbol lives: a global's got_ref or the
// file's local array; null (after a message when the index is bad) when there is none.
int64_t *got_offset_slot(const elf32_arm_got_reloc &r) {
  if (r.symbol->entry) return &r.symbol->entry->got_ref;
  elf32_arm_file_data *data = elf32_arm_data_of(r.input);
  const uint64_t index = r.rel->r_info >> 8;
  if (!data || !data->elf.local_got_refcounts || index >= data->local_count) {
    _tov_report_message(
        "%pB: expected symbol index in range 0..%lu but found local symbol with "
        "index %lu",
        r.input, static_cast<unsigned long>(data && data->local_count ? data->local_count - 1 : 0),
        static_cast<unsigned long>(index));
    return nullptr;
  }
  return &data->elf.local_got_refcounts[index];
}

unsigned char tls_kinds_of(const elf32_arm_got_reloc &r) {
  if (r.symbol->entry) return elf32_arm_entry(r.symbol->entry)->tls_kinds;
  elf32_arm_file_data *data = elf32_arm_data_of(r.input);
  const uint64_t index = r.rel->r_info >> 8;
  if (!data || !data->local_tls_kinds || index >= data->local_count) return GOT_UNKNOWN;
  return data->local_tls_kinds[index];
}

// GOT32 and GOT_PREL: the symbol's GOT entry holds its address. On first use the entry
// is filled and, where the output needs one, gets its dynamic relocation: GLOB_DAT for a
// symbol bound at run time, RELATIVE in a position-independent output, IRELATIVE for an
// indirect function.
tov_reloc_status_type relocate_got_entry(const elf32_arm_got_reloc &r) {
  asection *got = r.table->elf.got_section;
  if (!got) return TOV_RELOC_STATUS_NOT_SUPPORTED;
  const elf32_arm_reloc_symbol &symbol = *r.symbol;
  elf_link_hash_entry *h = symbol.entry;
  const bool binds_locally = !h || _tov_elf_symbol_resolves_locally(h, r.info, false);
  const tov_vma got_base = output_section_address(got);
  const bool dynamic = r.table->elf.dynamic_sections_made;
  const bool pic = r.info->output_kind == 1 || r.info->output_kind == 3;

  // An indirect function with a ".iplt" entry that resolves here: its ".igot.plt" slot
  // is the entry.
  if (symbol.type == STT_GNU_IFUNC && r.plt && r.plt_use && binds_locally) {
    *r.unresolved = false;
    const tov_vma slot = elf32_arm_igot_slot_address(r.info, r.plt_use->got_offset);
    tov_vma value = slot - got_base;
    if (r.type == R_ARM_GOT_PREL) value += got_base;
    return apply_field(r, value);
  }

  int64_t *slot = got_offset_slot(r);
  if (!slot) return TOV_RELOC_STATUS_NOT_SUPPORTED;
  if (*slot == -1) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  const uint64_t offset = static_cast<uint64_t>(*slot) & ~uint64_t{1};
  const tov_vma dynamic_value =
      symbol.value | (symbol.branch_type == TARGET_STATE_THUMB ? tov_vma{1} : tov_vma{0});
  if ((*slot & 1) == 0) {
    const Bytes entry = got_bytes(r.output, got);
    if (!entry.fits(offset, 4)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
    Elf_Internal_Rela out{};
    out.r_offset = output_address(got) + offset;
    bool with_reloc = false;
    bool fixup = false;
    tov_vma addend = 0;
    if (h && (h->dynsym_index != -1 || r.table->fdpic) && !binds_locally) {
      if (dynamic) {
        if (h->dynsym_index < 0) return TOV_RELOC_STATUS_NOT_SUPPORTED;
        out.r_info = (static_cast<uint64_t>(h->dynsym_index) << 8) | R_ARM_GLOB_DAT;
        with_reloc = true;
        *r.unresolved = false;
      }
    } else {
      const bool weak = is_undefined_weak(symbol);
      const bool resolved_to_zero =
          weak && (h->visibility() != 0 || r.info->dynamic_undefined_weak == 0);
      if (symbol.type == STT_GNU_IFUNC) {
        out.r_info = R_ARM_IRELATIVE;
        with_reloc = true;
      } else if (pic && !resolved_to_zero) {
        out.r_info = R_ARM_RELATIVE;
        with_reloc = true;
      } else if (r.table->fdpic) {
        fixup = true;
      }
      addend = h ? dynamic_value : dynamic_value + static_cast<tov_vma>(r.rel->r_addend);
    }
    // A relocation the sizing left no room for is refused before anything is written.
    if (with_reloc &&
        !elf32_arm_dynreloc_fits(r.info, r.table->elf.got_reloc_section, out.r_info & 0xff))
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
    if (addend != 0 && (r.table->use_rel || !with_reloc)) {
      entry.write(offset, 4, static_cast<uint32_t>(addend));
      addend = 0;
    }
    if (fixup) {
      elf32_arm_append_rofixup(r.output, r.table->rofixup_section, out.r_offset);
    } else if (with_reloc) {
      out.r_addend = static_cast<int64_t>(addend);
      if (!elf32_arm_add_dynreloc(r.output, r.info, r.table->elf.got_reloc_section, &out))
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
    }
    *slot |= 1;
  } else if (h && dynamic && !binds_locally) {
    *r.unresolved = false;
  }
  tov_vma value = got->offset_in_destination + offset;
  if (r.type == R_ARM_GOT_PREL) value += got_base;
  return apply_field(r, value);
}

// The dynamic index a TLS relocation names: the symbol's own when it is bound at run time
// (unresolved is then cleared), else 0 (the module's own variable).
uint64_t tls_dynamic_index(const elf32_arm_got_reloc &r) {
  elf_link_hash_entry *h = r.symbol->entry;
  if (!h) return 0;
  const bool pic = r.info->output_kind == 1 || r.info->output_kind == 3;
  if (r.table->elf.dynamic_sections_made && (h->dynsym_index != -1 || !h->made_local()) &&
      (!pic || !_tov_elf_symbol_resolves_locally(h, r.info, false)) && h->dynsym_index > 0) {
    *r.unresolved = false;
    return static_cast<uint64_t>(h->dynsym_index);
  }
  return 0;
}

// The offset in ".got.plt" (after the PLT's slots) of the symbol's TLS descriptor, or
// all ones.
uint64_t tls_descriptor_offset(const elf32_arm_got_reloc &r) {
  if (r.symbol->entry) return elf32_arm_entry(r.symbol->entry)->tls_desc_got_offset;
  elf32_arm_file_data *data = elf32_arm_data_of(r.input);
  const uint64_t index = r.rel->r_info >> 8;
  if (!data || !data->local_tls_desc_got || index >= data->local_count) return ~uint64_t{0};
  return data->local_tls_desc_got[index];
}

// Appends one dynamic relocation to `section`, refusing one the sizing left no room for.
bool add_tls_reloc(const elf32_arm_got_reloc &r, asection *section, tov_vma offset, unsigned type,
                   uint64_t dynamic_index, tov_vma addend) {
  Elf_Internal_Rela out{};
  out.r_offset = offset;
  out.r_info = (dynamic_index << 8) | type;
  out.r_addend = static_cast<int64_t>(addend);
  return elf32_arm_dynreloc_fits(r.info, section, type) &&
         elf32_arm_add_dynreloc(r.output, r.info, section, &out);
}

// Fills the symbol's TLS entries of the given kinds on first use, starting at the GOT
// offset `offset`: with the dynamic relocations a shared object or a symbol bound at run
// time needs (the descriptor's TLS_DESC, the general-dynamic pair's DTPMOD32 and
// DTPOFF32, the initial-exec TPOFF32), else with the values known now. Bit 0 of *slot
// marks them filled. NOT_SUPPORTED when an entry or relocation has no room.
tov_reloc_status_type fill_tls_entries(const elf32_arm_got_reloc &r, unsigned char kinds,
                                       int64_t *slot, uint64_t dynamic_index) {
  if (*slot & 1) return TOV_RELOC_STATUS_OK;
  asection *got = r.table->elf.got_section;
  const elf32_arm_reloc_symbol &symbol = *r.symbol;
  const bool weak = is_undefined_weak(symbol);
  const bool resolved_to_zero =
      weak && (symbol.entry->visibility() != 0 || r.info->dynamic_undefined_weak == 0);
  const bool needs_relocs =
      (r.info->output_kind == 3 || dynamic_index != 0) &&
      (!symbol.entry || (symbol.entry->visibility() == 0 && !resolved_to_zero) || !weak);
  const uint64_t offset = static_cast<uint64_t>(*slot) & ~uint64_t{1};
  const Bytes entries = got_bytes(r.output, got);
  const tov_vma got_address = output_address(got);
  const tov_vma value = symbol.value - tls_base(r.table);
  asection *got_reloc = r.table->elf.got_reloc_section;
  if (kinds & GOT_TLS_GDESC) {
    asection *got_plt = r.table->elf.got_plt_section;
    asection *plt_reloc = r.table->elf.plt_reloc_section;
    const uint64_t descriptor = tls_descriptor_offset(r);
    if (!got_plt || !plt_reloc || descriptor == ~uint64_t{0}) return TOV_RELOC_STATUS_NOT_SUPPORTED;
    if (!is_undefined_weak(symbol) && r.info->output_kind != 3)
      _tov_assertion_failed(kSource, __LINE__);
    const uint64_t at = descriptor + r.table->got_plt_jump_table_size;
    const Bytes words = got_bytes(r.output, got_plt);
    const uint64_t rsize = r.table->use_rel ? 8 : 12;
    if (!words.fits(at, 8) || r.table->plt_reloc_count >= plt_reloc->size / rsize) {
      _tov_assertion_failed(kSource, __LINE__);
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
    }
    // The descriptor's relocation takes the next PLT relocation slot after the entries'.
    const uint64_t saved = plt_reloc->reloc_count;
    plt_reloc->reloc_count = static_cast<uint32_t>(r.table->plt_reloc_count);
    const bool added =
        add_tls_reloc(r, plt_reloc, output_address(got_plt) + at, R_ARM_TLS_DESC, dynamic_index, 0);
    plt_reloc->reloc_count = static_cast<uint32_t>(saved);
    if (!added) return TOV_RELOC_STATUS_NOT_SUPPORTED;
    ++r.table->plt_reloc_count;
    uint32_t first = 0x80000000u | static_cast<uint32_t>(dynamic_index);
    if (dynamic_index == 0)
      first = static_cast<uint32_t>(value);
    else if (r.info->dynamic_flags & 8)  // DF_BIND_NOW
      first = 0;
    words.write(at, 4, first);
    words.write(at + 4, 4, 0);
  }
  uint64_t at = offset;
  if (kinds & GOT_TLS_GD) {
    if (!entries.fits(at, 8)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
    if (needs_relocs) {
      if (!add_tls_reloc(r, got_reloc, got_address + at, R_ARM_TLS_DTPMOD32, dynamic_index, 0))
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
      if (r.table->use_rel) entries.write(at, 4, 0);
      if (dynamic_index == 0) {
        entries.write(at + 4, 4, static_cast<uint32_t>(value));
      } else {
        if (!add_tls_reloc(r, got_reloc, got_address + at + 4, R_ARM_TLS_DTPOFF32, dynamic_index,
                           0))
          return TOV_RELOC_STATUS_NOT_SUPPORTED;
        if (r.table->use_rel) entries.write(at + 4, 4, 0);
      }
    } else {
      entries.write(at, 4, 1);
      entries.write(at + 4, 4, static_cast<uint32_t>(value));
    }
    at += 8;
  }
  if (kinds & GOT_TLS_IE) {
    if (!entries.fits(at, 4)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
    if (needs_relocs) {
      const tov_vma addend = dynamic_index == 0 ? value : 0;
      if (!add_tls_reloc(r, got_reloc, got_address + at, R_ARM_TLS_TPOFF32, dynamic_index,
                         r.table->use_rel ? 0 : addend))
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
      if (r.table->use_rel) entries.write(at, 4, static_cast<uint32_t>(addend));
    } else {
      entries.write(at, 4, static_cast<uint32_t>(tp_offset(r.table, symbol.value)));
    }
  }
  // A descriptor-only symbol keeps -2, which with bit 0 would read as "no slot" (-1):
  // it is marked written as -3.
  *slot = *slot == -2 ? -3 : (*slot | 1);
  return TOV_RELOC_STATUS_OK;
}

// GD32 and IE32 (also from relaxed descriptors): the symbol's TLS entries in the GOT.
tov_reloc_status_type relocate_tls_entry(const elf32_arm_got_reloc &r) {
  asection *got = r.table->elf.got_section;
  if (!got) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  const uint64_t dynamic_index = tls_dynamic_index(r);
  int64_t *slot = got_offset_slot(r);
  if (!slot) return TOV_RELOC_STATUS_NOT_SUPPORTED;
  if (*slot == -1) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }

  unsigned char kinds = tls_kinds_of(r);
  // A relaxed descriptor uses the initial-exec entry; the entry's place still follows
  // every kind the symbol has, so a general-dynamic pair in front of it is kept.
  if (r.relaxed) kinds = static_cast<unsigned char>((kinds & ~GOT_TLS_GDESC) | GOT_TLS_IE);
  // The entry asked for must be one the GOT has room for.
  const bool general_dynamic = r.type == R_ARM_TLS_GD32 || r.type == R_ARM_TLS_GD32_FDPIC;
  if ((kinds & (general_dynamic ? GOT_TLS_GD : GOT_TLS_IE)) == 0) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }

  const uint64_t offset = static_cast<uint64_t>(*slot) & ~uint64_t{1};
  const Bytes entries = got_bytes(r.output, got);
  const uint64_t extent = (kinds & GOT_TLS_GD ? 8 : 0) + (kinds & GOT_TLS_IE ? 4 : 0);
  if (!entries.fits(offset, static_cast<unsigned>(extent))) return TOV_RELOC_STATUS_OUT_OF_RANGE;
  const tov_reloc_status_type filled = fill_tls_entries(r, kinds, slot, dynamic_index);
  if (filled != TOV_RELOC_STATUS_OK) return filled;
  const uint64_t entry = (kinds & GOT_TLS_GD) && !general_dynamic ? offset + 8 : offset;
  // The FDPIC forms hold the entry's offset from the GOT pointer.
  if ((r.type == R_ARM_TLS_GD32_FDPIC || r.type == R_ARM_TLS_IE32_FDPIC) && r.table->fdpic)
    return write_got_offset(r, got->offset_in_destination + entry);
  return apply_field(r, output_address(got) + entry - r.place);
}

// A descriptor relocation that was not relaxed: only an already filled descriptor can
// be referred to; the descriptor itself needs a dynamic relocation.
tov_reloc_status_type relocate_descriptor(const elf32_arm_got_reloc &r) {
  if (r.type != R_ARM_TLS_GOTDESC) return TOV_RELOC_STATUS_NOT_SUPPORTED;
  // The word names the instruction that uses the descriptor: bit 0 says Thumb, the other
  // bits its distance back from the place. That instruction must lie in this section,
  // whatever else is wrong with the relocation.
  const Bytes code{r.input, r.contents};
  if (!code.fits(r.rel->r_offset, 4)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
  const uint32_t word = code.read(r.rel->r_offset, 4);
  const bool thumb = word & 1;
  const int64_t back = static_cast<int32_t>(word & ~uint32_t{1});
  const int64_t at = static_cast<int64_t>(r.rel->r_offset) - back;
  if (at < 0 || !code.fits(static_cast<uint64_t>(at), thumb ? 2 : 4))
    return TOV_RELOC_STATUS_OUT_OF_RANGE;
  const elf32_arm_reloc_symbol &symbol = *r.symbol;
  asection *got_plt = r.table->elf.got_plt_section;
  if (!r.table->elf.got_section || !got_plt) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  if ((tls_kinds_of(r) & GOT_TLS_GDESC) == 0) return TOV_RELOC_STATUS_NOT_SUPPORTED;
  int64_t *slot = got_offset_slot(r);
  if (!slot || *slot == -1) return TOV_RELOC_STATUS_NOT_SUPPORTED;
  const tov_reloc_status_type filled =
      fill_tls_entries(r, tls_kinds_of(r), slot, tls_dynamic_index(r));
  if (filled != TOV_RELOC_STATUS_OK) return filled;
  uint64_t descriptor = 0;
  if (symbol.entry) {
    descriptor = elf32_arm_entry(symbol.entry)->tls_desc_got_offset;
  } else {
    elf32_arm_file_data *data = elf32_arm_data_of(r.input);
    const uint64_t index = r.rel->r_info >> 8;
    if (!data || !data->local_tls_desc_got || index >= data->local_count)
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
    descriptor = data->local_tls_desc_got[index];
  }
  if (descriptor == ~uint64_t{0}) return TOV_RELOC_STATUS_NOT_SUPPORTED;

  int64_t delta = 0;
  const uint64_t where = static_cast<uint64_t>(at);
  uint32_t insn = 0;
  if (thumb) {
    insn = code.read(where, 2);
    if ((insn & 0xf000) == 0xf000 || (insn & 0xf800) == 0xe800) {
      if (!code.fits(where + 2, 2)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
      insn = (insn << 16) | code.read(where + 2, 2);
    }
    if ((insn & 0xf800c000) == 0xf000c000)
      delta = -6;
    else if ((insn >> 8) == 0x44)
      delta = -5;
  } else {
    insn = code.read(where, 4);
    if ((insn >> 24) == 0xfa || (insn >> 24) == 0xeb)
      delta = -4;
    else if ((insn >> 24) == 0xe0)
      delta = -8;
  }
  if (delta == 0) {
    _tov_report_message("%pB(%pA+%#lx): unexpected %s instruction '%#lx' referenced by TLS_GOTDESC",
                        r.input, r.section, static_cast<unsigned long>(r.rel->r_offset),
                        thumb ? "Thumb" : "ARM", static_cast<unsigned long>(insn));
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  const tov_vma value = static_cast<tov_vma>(delta) + output_address(got_plt) + descriptor +
                        r.table->got_plt_jump_table_size - r.place;
  return apply_field(r, value);
}

// A TLS call kept in a shared object calls the descriptor trampoline in ".plt"; the
// descriptor sequence's other instructions stay as they are. Both fill the descriptor on
// first use.
tov_reloc_status_type relocate_tls_call(const elf32_arm_got_reloc &r) {
  if (!r.table->elf.plt_section || r.table->tls_trampoline == 0 ||
      r.table->tls_trampoline == ~uint64_t{0})
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  int64_t *slot = got_offset_slot(r);
  if (!slot || *slot == -1) return TOV_RELOC_STATUS_NOT_SUPPORTED;
  const tov_reloc_status_type filled =
      fill_tls_entries(r, tls_kinds_of(r), slot, tls_dynamic_index(r));
  if (filled != TOV_RELOC_STATUS_OK) return filled;
  asection *plt = r.table->elf.plt_section;
  if (r.type != R_ARM_TLS_CALL && r.type != R_ARM_THM_TLS_CALL) return TOV_RELOC_STATUS_OK;
  tov_vma target = output_address(plt) + r.table->tls_trampoline;
  // A trampoline out of the call's reach is reached through the stub the sizing made.
  bool thumb_entry_stub = false;
  if (r.table->stub_groups && r.section->id <= r.table->top_id) {
    arm_st_branch_type branch_type = TARGET_STATE_ARM;
    const elf32_arm_stub_type stub_type =
        elf32_arm_choose_stub_type(r.info, r.section, r.rel, 2 /* STT_FUNC */, &branch_type,
                                   nullptr, target, plt, r.input, nullptr);
    if (stub_type != ARM_STUB_NONE) {
      const elf32_arm_stub_entry *stub =
          elf32_arm_lookup_branch_stub(r.section, plt, nullptr, r.rel, r.table, stub_type);
      if (!stub) return TOV_RELOC_STATUS_OVERFLOW;
      target = elf32_arm_stub_address(stub);
      thumb_entry_stub = elf32_arm_stub_is_thumb_entry(stub_type);
    }
  }
  const Bytes code{r.input, r.contents};
  const uint64_t at = r.rel->r_offset;
  if (!code.fits(at, 4)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
  if (r.type == R_ARM_TLS_CALL) {
    const int64_t offset = static_cast<int64_t>(target) - static_cast<int64_t>(r.place) - 8;
    if (offset < -(int64_t{1} << 25) || offset >= (int64_t{1} << 25))
      return TOV_RELOC_STATUS_OVERFLOW;
    // The trampoline is ARM code: a BLX would enter it in Thumb state, so ARM callers
    // always reach it with BL.
    const uint32_t insn = 0xeb000000u | (static_cast<uint32_t>(offset >> 2) & 0xffffff);
    code.write(at, 4, insn);
    return TOV_RELOC_STATUS_OK;
  }
  // Thumb: BLX to the ARM trampoline (or an ARM stub), its offset from the word-aligned
  // PC; BL to a stub entered in Thumb state.
  int64_t offset = static_cast<int64_t>(target) - static_cast<int64_t>(r.place) - 4;
  if (!thumb_entry_stub) offset = (offset + 2) & ~int64_t{3};
  if (offset < -(int64_t{1} << 24) || offset >= (int64_t{1} << 24))
    return TOV_RELOC_STATUS_OVERFLOW;
  const uint32_t u = static_cast<uint32_t>(offset);
  const uint32_t sign = offset < 0 ? 1 : 0;
  const uint32_t upper = 0xf000 | ((u >> 12) & 0x3ff) | (sign << 10);
  const uint32_t lower = (thumb_entry_stub ? 0xd000 : 0xc000) | ((((~u >> 23) & 1) ^ sign) << 13) |
                         ((((~u >> 22) & 1) ^ sign) << 11) | ((u >> 1) & 0x7ff);
  code.write(at, 2, upper);
  code.write(at + 2, 2, lower);
  return TOV_RELOC_STATUS_OK;
}

// ---------------------------------------------------------------------------------------
// FDPIC function descriptors: a function's address is that of an 8-byte pair in ".got"
// (entry point, GOT pointer of its module), filled once by the first relocation that
// needs it.

// A HAZARD with its constant text for the relocate-section hook to report.
tov_reloc_status_type hazard(const elf32_arm_got_reloc &r, const char *text) {
  if (r.error_message) *r.error_message = const_cast<char *>(text);
  return TOV_RELOC_STATUS_HAZARD;
}

// The ".dynsym" index of the output section that holds the symbol (0 none).
long section_dynamic_index(const elf32_arm_reloc_symbol &symbol) {
  const asection *out = symbol.section ? symbol.section->destination_section : nullptr;
  const elf_section_info *si = out ? elf_section_info_of(out) : nullptr;
  return si ? si->dynamic_symbol_index : 0;
}

// The descriptor offset word of the relocation's symbol: a global's or the file's local
// record; null when the local index is past the file's symbols.
int32_t *descriptor_slot(const elf32_arm_got_reloc &r) {
  if (r.symbol->entry) return &elf32_arm_entry(r.symbol->entry)->funcdesc_offset;
  elf32_arm_file_data *data = elf32_arm_data_of(r.input);
  const uint64_t index = r.rel->r_info >> 8;
  if (!data || !data->local_fdpic_refs || index >= data->local_count) return nullptr;
  return &data->local_fdpic_refs[index].funcdesc_offset;
}

// Fills the symbol's descriptor once. In a position-independent output its relocation
// names the symbol's output section, so the entry point is stored relative to it.
tov_reloc_status_type fill_descriptor(const elf32_arm_got_reloc &r, int32_t *slot,
                                      long dynamic_index) {
  if (*slot == -1) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  const elf32_arm_reloc_symbol &symbol = *r.symbol;
  const tov_vma address =
      symbol.value | (symbol.branch_type == TARGET_STATE_THUMB ? tov_vma{1} : tov_vma{0});
  const tov_vma base = symbol.section ? output_section_address(symbol.section) : 0;
  if (!elf32_arm_store_function_descriptor(r.output, r.info, slot, dynamic_index,
                                           *slot & ~int32_t{1}, address - base, address))
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  return TOV_RELOC_STATUS_OK;
}

// Appends one relocation to the GOT relocation section, refusing one without room.
bool add_got_reloc(const elf32_arm_got_reloc &r, tov_vma offset, uint64_t info) {
  Elf_Internal_Rela out{};
  out.r_offset = offset;
  out.r_info = info;
  asection *section = r.table->elf.got_reloc_section;
  return elf32_arm_dynreloc_fits(r.info, section, static_cast<unsigned>(info & 0xff)) &&
         elf32_arm_add_dynreloc(r.output, r.info, section, &out);
}

// GOTFUNCDESC: the place gets the GOT-pointer offset of a GOT slot that holds the
// address of the function's descriptor: the module's own descriptor for a symbol bound
// here, else one the loader makes for the dynamic symbol (R_ARM_FUNCDESC).
tov_reloc_status_type relocate_gotfuncdesc(const elf32_arm_got_reloc &r) {
  elf_link_hash_entry *h = r.symbol->entry;
  asection *got = r.table->elf.got_section;
  if (!h) return TOV_RELOC_STATUS_NOT_SUPPORTED;
  if (!got || !got->contents) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  auto *eh = elf32_arm_entry(h);
  if (eh->got_funcdesc_offset == -1) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  const uint64_t slot = static_cast<uint64_t>(eh->got_funcdesc_offset & ~int32_t{1});
  const Bytes entries = got_bytes(r.output, got);
  if (!entries.fits(slot, 4)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
  const bool dynamic = h->dynsym_index != -1;
  const bool pic = r.info->output_kind == 1 || r.info->output_kind == 3;
  const bool weak = is_undefined_weak(*r.symbol);
  if (!dynamic) {
    const long section_index = section_dynamic_index(*r.symbol);
    if (pic && section_index == 0 && !weak) {
      return hazard(r, "no dynamic index information available");
    }
    const tov_reloc_status_type filled = fill_descriptor(r, &eh->funcdesc_offset, section_index);
    if (filled != TOV_RELOC_STATUS_OK) return filled;
  }
  if ((eh->got_funcdesc_offset & 1) == 0) {
    const tov_vma slot_address = output_address(got) + slot;
    uint64_t info;
    if (dynamic) {
      info = (static_cast<uint64_t>(h->dynsym_index) << 8) | R_ARM_FUNCDESC;
    } else {
      info = R_ARM_RELATIVE;
      const tov_vma descriptor =
          weak ? 0 : output_address(got) + static_cast<uint64_t>(eh->funcdesc_offset & ~int32_t{1});
      entries.write(slot, 4, static_cast<uint32_t>(descriptor));
    }
    if (dynamic || pic) {
      if (!add_got_reloc(r, slot_address, info)) return TOV_RELOC_STATUS_NOT_SUPPORTED;
    } else {
      elf32_arm_append_rofixup(r.output, r.table->rofixup_section,
                               weak ? ~tov_vma{0} : slot_address);
    }
    eh->got_funcdesc_offset |= 1;
  }
  *r.unresolved = false;
  return write_got_offset(r, got->offset_in_destination + slot);
}

// GOTOFFFUNCDESC: the place gets the GOT-pointer offset of the function's descriptor,
// which must be this module's (a function bound at run time has none here).
tov_reloc_status_type relocate_gotofffuncdesc(const elf32_arm_got_reloc &r) {
  // A local symbol the scan kept no record of (a reference from a section it does not
  // see) is refused before the GOT is looked at: the link may have none.
  int32_t *slot = descriptor_slot(r);
  if (!slot) {
    return hazard(r, "local symbol index too big");
  }
  asection *got = r.table->elf.got_section;
  if (!got) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  const bool pic = r.info->output_kind == 1 || r.info->output_kind == 3;
  const long section_index = section_dynamic_index(*r.symbol);
  if (pic && section_index == 0) {
    return hazard(r, "no dynamic index information available");
  }
  if (r.symbol->entry && r.symbol->entry->dynsym_index != -1) {
    return hazard(r, "invalid dynamic index");
  }
  if (*slot == -1) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  const uint64_t offset = static_cast<uint64_t>(*slot & ~int32_t{1});
  const tov_reloc_status_type written = write_got_offset(r, got->offset_in_destination + offset);
  if (written != TOV_RELOC_STATUS_OK) return written;
  const tov_reloc_status_type filled = fill_descriptor(r, slot, section_index);
  if (filled != TOV_RELOC_STATUS_OK) return filled;
  *r.unresolved = false;
  return TOV_RELOC_STATUS_OK;
}

// FUNCDESC: the place holds the address of the function's descriptor: one the loader
// makes for a dynamic symbol, else this module's, relocated at load time (a RELATIVE
// relocation, or a ".rofixup" word in an executable).
tov_reloc_status_type relocate_funcdesc(const elf32_arm_got_reloc &r) {
  elf_link_hash_entry *h = r.symbol->entry;
  const Bytes place{r.input, r.contents};
  if (!place.fits(r.rel->r_offset, 4)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
  const tov_vma place_address = r.place;
  if (h && h->dynsym_index != -1) {
    if (!add_got_reloc(r, place_address,
                       (static_cast<uint64_t>(h->dynsym_index) << 8) | R_ARM_FUNCDESC))
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
    *r.unresolved = false;
    return TOV_RELOC_STATUS_OK;
  }
  asection *got = r.table->elf.got_section;
  int32_t *slot = descriptor_slot(r);
  if (!got || !slot || *slot == -1) {
    _tov_assertion_failed(kSource, __LINE__);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  const long section_index = section_dynamic_index(*r.symbol);
  if (r.info->output_kind == 3 || r.info->output_kind == 1) {
    if (section_index == 0) {
      if (r.info->output_kind == 1 && !h) {
        return hazard(r, "dynamic index information not available");
      }
      _tov_abort_internal_error(kSource, __LINE__, "elf32_arm_final_link_relocate");
    }
    if (!add_got_reloc(r, place_address,
                       (static_cast<uint64_t>(section_index) << 8) | R_ARM_RELATIVE))
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
  } else {
    elf32_arm_append_rofixup(r.output, r.table->rofixup_section, place_address);
  }
  place.write(
      r.rel->r_offset, 4,
      static_cast<uint32_t>(output_address(got) + static_cast<uint64_t>(*slot & ~int32_t{1})));
  const tov_reloc_status_type filled = fill_descriptor(r, slot, section_index);
  if (filled != TOV_RELOC_STATUS_OK) return filled;
  *r.unresolved = false;
  return TOV_RELOC_STATUS_OK;
}

}  // namespace

bool elf32_arm_is_got_tls_type(unsigned type) {
  return type == R_ARM_GOTOFF32 || type == R_ARM_GOTPC || type == R_ARM_GOT32 ||
         type == R_ARM_GOT_PREL || (type >= R_ARM_TLS_GD32 && type <= R_ARM_TLS_LE32) ||
         is_descriptor_type(type) || (type >= R_ARM_GOTFUNCDESC && type <= R_ARM_FUNCDESC) ||
         (type >= R_ARM_TLS_GD32_FDPIC && type <= R_ARM_TLS_IE32_FDPIC);
}

tov_reloc_status_type elf32_arm_relocate_got_tls(const elf32_arm_got_reloc &r) {
  const elf32_arm_reloc_symbol &symbol = *r.symbol;
  asection *got = r.table->elf.got_section;
  switch (r.type) {
    case R_ARM_GOTOFF32: {
      if (!got) {
        _tov_assertion_failed(kSource, __LINE__);
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
      }
      const tov_vma s =
          symbol.value + (symbol.branch_type == TARGET_STATE_THUMB ? tov_vma{1} : tov_vma{0});
      return apply_field(r, s - output_section_address(got));
    }
    case R_ARM_GOTPC:
      if (!got) {
        _tov_assertion_failed(kSource, __LINE__);
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
      }
      *r.unresolved = false;
      return apply_field(r, output_section_address(got));
    case R_ARM_GOT32:
    case R_ARM_GOT_PREL:
      return relocate_got_entry(r);
    case R_ARM_TLS_LDO32:
      return apply_field(r, symbol.value - tls_base(r.table));
    case R_ARM_TLS_LDM32:
    case R_ARM_TLS_LDM32_FDPIC: {
      // A damaged input can carry the relocation in a section the scan never saw, so that
      // no GOT was made for it: the relocation fails, as GOTOFF32's and GOTPC's do.
      if (!got) {
        _tov_assertion_failed(kSource, __LINE__);
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
      }
      const uint64_t offset = static_cast<uint64_t>(r.table->tls_ldm_got) & ~uint64_t{1};
      if ((r.table->tls_ldm_got & 1) == 0) {
        // An executable is module 1; a shared object learns its number at load time.
        const Bytes slot = got_bytes(r.output, got);
        if (!slot.fits(offset, 4)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
        if (r.info->output_kind == 3) {
          if (!r.table->elf.got_reloc_section)
            _tov_abort_internal_error(kSource, __LINE__, "elf32_arm_final_link_relocate");
          if (!add_tls_reloc(r, r.table->elf.got_reloc_section, output_address(got) + offset,
                             R_ARM_TLS_DTPMOD32, 0, 0))
            return TOV_RELOC_STATUS_NOT_SUPPORTED;
          if (r.table->use_rel) slot.write(offset, 4, 0);
        } else {
          slot.write(offset, 4, 1);
        }
        r.table->tls_ldm_got |= 1;
      }
      if (r.type == R_ARM_TLS_LDM32_FDPIC)
        return write_got_offset(r, got->offset_in_destination + offset);
      return apply_field(r, output_address(got) + offset - r.place);
    }
    case R_ARM_TLS_LE32:
      if (r.info->output_kind == 3) {
        _tov_report_message("%pB(%pA+%#lx): %s relocation not permitted in shared object", r.input,
                            r.section, static_cast<unsigned long>(r.rel->r_offset), r.howto->name);
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
      }
      return apply_field(r, tp_offset(r.table, symbol.value));
    case R_ARM_TLS_GD32:
    case R_ARM_TLS_IE32:
    case R_ARM_TLS_GD32_FDPIC:
    case R_ARM_TLS_IE32_FDPIC:
      return relocate_tls_entry(r);
    case R_ARM_GOTFUNCDESC:
      return relocate_gotfuncdesc(r);
    case R_ARM_GOTOFFFUNCDESC:
      return relocate_gotofffuncdesc(r);
    case R_ARM_FUNCDESC:
      return relocate_funcdesc(r);
    default:
      if (r.type == R_ARM_TLS_GOTDESC) return relocate_descriptor(r);
      if (is_descriptor_type(r.type)) return relocate_tls_call(r);
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
}

bool elf32_arm_tls_descriptor_relaxed(unsigned type, tov_link_info *info,
                                      const elf32_arm_reloc_symbol &symbol) {
  return is_descriptor_type(type) && info->output_kind != 3 && !is_undefined_weak(symbol);
}

tov_reloc_status_type elf32_arm_relax_tls_descriptor(tov *input, tov *output, asection *section,
                                                     std::span<tov_byte> contents,
                                                     const Elf_Internal_Rela *rel, unsigned type,
                                                     bool initial_exec, bool *done) {
  *done = false;
  const Bytes code{input, contents};
  const uint64_t at = rel->r_offset;
  const unsigned width = type == R_ARM_THM_TLS_DESCSEQ ? 2 : 4;
  if (!code.fits(at, width)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
  constexpr uint32_t kArmNop = 0xe1a00000;  // mov r0, r0
  switch (type) {
    case R_ARM_TLS_GOTDESC: {
      // The word's PC bias belongs to the call that goes away; the load that replaces
      // the sequence is relocated as initial or local exec.
      const uint32_t word = code.read(at, 4);
      code.write(at, 4, initial_exec ? word - ((word & 1) ? 5 : 8) : 0);
      return TOV_RELOC_STATUS_OK;
    }
    case R_ARM_TLS_CALL:
      code.write(at, 4, initial_exec ? 0xe79f0000 : kArmNop);  // ldr r0, [pc, r0]
      break;
    case R_ARM_TLS_DESCSEQ: {
      const uint32_t insn = code.read(at, 4);
      uint32_t out;
      if ((insn & 0xffff0ff0) == 0xe08f0000)  // add rx, pc, ry
        out = initial_exec ? insn : (insn & 0xf00f) | kArmNop;
      else if ((insn & 0xfff00fff) == 0xe5900004)  // ldr rx, [ry, #4]
        out = initial_exec ? insn & 0xe59ff000 : kArmNop;
      else if ((insn & 0xfffffff0) == 0xe12fff30)  // blx rx
        out = initial_exec ? 0xe1a00000 | (insn & 0xf) : kArmNop;
      else {
        _tov_report_message("%pB(%pA+%#lx): unexpected %s instruction '%#lx' in TLS trampoline",
                            input, section, static_cast<unsigned long>(at), "ARM",
                            static_cast<unsigned long>(insn));
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
      }
      code.write(at, 4, out);
      break;
    }
    case R_ARM_THM_TLS_CALL:
      if (initial_exec) {
        code.write(at, 2, 0x4478);      // add r0, pc
        code.write(at + 2, 2, 0x6800);  // ldr r0, [r0]
      } else if (elf32_arm_arch_has_thumb2(output)) {
        code.write(at, 2, 0xf3af);  // nop.w
        code.write(at + 2, 2, 0x8000);
      } else {
        code.write(at, 2, 0xbf00);
        code.write(at + 2, 2, 0xbf00);
      }
      break;
    case R_ARM_THM_TLS_DESCSEQ: {
      const uint32_t insn = code.read(at, 2);
      uint32_t out;
      if ((insn & 0xff78) == 0x4478)  // add rx, pc
        out = initial_exec ? insn : 0x46c0;
      else if ((insn & 0xffc0) == 0x6840)  // ldr rx, [ry, #4]
        out = initial_exec ? insn & 0x683f : 0x46c0;
      else if ((insn & 0xff87) == 0x4780)  // blx rx
        out = initial_exec ? insn & 0x4678 : 0x46c0;
      else {
        uint32_t shown = insn;
        if (((insn & 0xf000) == 0xf000 || (insn & 0xf800) == 0xe800) && code.fits(at + 2, 2))
          shown = (insn << 16) | code.read(at + 2, 2);
        _tov_report_message("%pB(%pA+%#lx): unexpected %s instruction '%#lx' in TLS trampoline",
                            input, section, static_cast<unsigned long>(at), "Thumb",
                            static_cast<unsigned long>(shown));
        return TOV_RELOC_STATUS_NOT_SUPPORTED;
      }
      code.write(at, 2, out);
      break;
    }
    default:
      return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  *done = true;
  return TOV_RELOC_STATUS_OK;
}
