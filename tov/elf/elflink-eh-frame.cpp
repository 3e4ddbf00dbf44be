// Parsing of .eh_frame input sections into tables of CIEs and FDEs, and of the
// .eh_frame_entry sections of the compact unwind table. A section that cannot be
// understood keeps no table: it is copied as it is and only costs the search table.

#include "tov/elf/elflink-eh-frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/cursor.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-tov.h"
#include "tov/file.h"
#include "tov/section.h"

namespace {

void eh_soft_assert(int line) { _tov_assertion_failed("elf-eh-frame.c", line); }

bool big_endian_file(const tov *file) {
  return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

constexpr unsigned DW_EH_PE_omit = 0xff;
constexpr unsigned DW_EH_PE_pcrel = 0x10;
constexpr unsigned DW_EH_PE_aligned = 0x50;

// The parse of one section: the contents, the relocation rules and the tables built.
struct EhParse {
  tov *file;
  tov_link_info *info;
  asection *section;
  // One cursor serves the whole parse and moves forward only, so fields must be visited in offset
  // order.
  elf_reloc_cursor *cursor;
  const Elf_Internal_Rela *first;  // the section's first relocation
  const unsigned char *bytes;
  uint64_t size;
  // Code sections given an FDE, with their previous list head, to undo a failed parse.
  std::vector<std::pair<elf_section_info *, void *>> chained;

  // The parse stores this index in each entry, and _tov_elf_gc_keep_fde_targets later starts from
  // it to follow that entry's relocations.
  uint32_t reloc_index() const { return static_cast<uint32_t>(cursor->current - first); }
  bool has_reloc() const { return cursor && cursor->current && cursor->current < cursor->end; }
  // Every relocation before X must be a cleared one; they are passed over.
  bool no_relocs_up_to(uint64_t x) {
    while (has_reloc() && cursor->current->r_offset < x) {
      if (cursor->current->r_info != 0) return false;
      ++cursor->current;
    }
    return true;
  }
  // Unlike no_relocs_up_to, this passes over live relocations too, for places where they are
  // expected.
  void skip_relocs_up_to(uint64_t x) {
    while (has_reloc() && cursor->current->r_offset < x) ++cursor->current;
  }
  bool reloc_at(uint64_t x) const { return has_reloc() && cursor->current->r_offset == x; }
};

unsigned symbol_index_of(const tov *file, const Elf_Internal_Rela *rel) {
  bool wide = elf_backend_of(file)->layout->elf_class == ELFCLASS64;
  // 64-bit ELF keeps the symbol index in the upper 32 bits of r_info and 32-bit ELF above the low
  // 8: 0x500000002 and 0x502 both name symbol 5.
  return static_cast<unsigned>(wide ? rel->r_info >> 32 : rel->r_info >> 8);
}

// The code section an FDE's initial-location relocation refers to (the back end may
// choose another one); null when the code belongs to a discarded group or is undefined.
asection *fde_code_section(EhParse &p, const Elf_Internal_Rela *rel) {
  elf_reloc_cursor *c = p.cursor;
  uint64_t index = symbol_index_of(p.file, rel);
  const elf_backend_link_hooks *hooks = elf_backend_of(p.file)->link;
  elf_link_hash_entry *h = nullptr;
  Elf_Internal_Sym *sym = nullptr;
  // Indexes below first_global name local symbols; the rest count from first_global into the hash
  // entries. An index outside its array gives null.
  if (index < c->first_global) {
    if (index >= c->local_count || !c->local_symbols) return nullptr;
    sym = &c->local_symbols[index];
  } else if (c->entries) {
    // The entry array ends with the symbol table.
    const elf_file_data *fd = elf_file_data_of(p.file);
    const unsigned sym_size = elf_backend_of(p.file)->layout->sym_size;
    if (!fd || !sym_size || index >= fd->symbol_table_header.sh_size / sym_size) return nullptr;
    h = c->entries[index - c->first_global];
    if (h) h = elf_link_real_entry(h);
  }
  // A back end whose hook is not built yet counts as one without it.
  using target_hook = decltype(elf_backend_link_hooks::gc_reloc_target_section);
  if (hooks && hooks->gc_reloc_target_section &&
      hooks->gc_reloc_target_section != _tov_unavailable_slot<target_hook>)
    return hooks->gc_reloc_target_section(p.section, p.info, const_cast<Elf_Internal_Rela *>(rel),
                                          h, sym);
  if (sym) {
    // Index 0 is the undefined section, so there is no code to attach the FDE to.
    if (sym->st_shndx <= 0) return nullptr;
    return tov_elf_index_to_section(p.file, static_cast<unsigned>(sym->st_shndx));
  }
  if (h && (h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED))
    return h->root.def_section;
  return nullptr;
}

// The index of the CIE at the given input offset among the CIEs met so far (in offset
// order), or -1.
int64_t cie_at(const std::vector<eh_entry *> &cies, uint64_t offset) {
  // The binary search needs ascending offsets, which holds because parse_entries appends CIEs as
  // it walks the section.
  auto it = std::lower_bound(cies.begin(), cies.end(), offset,
                             [](const eh_entry *e, uint64_t o) { return e->input_offset < o; });
  if (it == cies.end() || (*it)->input_offset != offset) return -1;
  return it - cies.begin();
}

struct CountPass {
  uint32_t entries = 0, cies = 0;
};

// A first pass that finds how many entries and CIEs to allocate. It checks just the framing and
// stops after the first terminator; parse_entries examines what follows it.
bool count_entries(tov *file, const unsigned char *bytes, uint64_t size, CountPass *out) {
  tov_io::ByteCursor c(bytes, size, big_endian_file(file));
  while (!c.at_end()) {
    if (c.remaining() < 4) return false;
    uint32_t length = c.u32();
    // This value announces the 64-bit DWARF length format, which the tables do not handle.
    if (length == 0xffffffffu) return false;
    ++out->entries;
    if (length == 0) return true;
    if (c.remaining() < 4) return false;
    uint32_t id = c.u32();
    if (id == 0) ++out->cies;
    // The length counts the 4-byte id already read. A length of 0x14 leaves 0x10 bytes to skip,
    // and one below 4 could not even hold the id.
    if (c.remaining() < uint64_t{length} - 4 || length < 4) return false;
    c.skip(length - 4);
  }
  return true;
}

// Parses the entries; false on anything the tables cannot represent.
bool parse_entries(EhParse &p, eh_section_info *sec, eh_cie_info *cie_array, uint32_t cie_total) {
  const bool big = big_endian_file(p.file);
  const unsigned ptr_size = _tov_elf_eh_address_width(p.file, p.section);
  const bool relocatable = p.info && p.info->output_kind == 2;
  const bool pic_output = p.info && (p.info->output_kind & 1);
  const elf_backend_link_hooks *hooks = elf_backend_of(p.file)->link;
  std::vector<eh_entry *> cies;
  cies.reserve(cie_total);
  uint32_t cie_count = 0;
  uint64_t offset = 0;
  uint32_t n = 0;

  while (offset < p.size) {
    tov_io::ByteCursor whole(p.bytes, p.size, big);
    whole.seek(offset);
    if (whole.remaining() < 4) return false;
    uint32_t length = whole.u32();
    // The length leaves out its own 4 bytes: an entry at 0x18 with length 0x14 ends at 0x30.
    if (length == 0xffffffffu || uint64_t{length} > whole.remaining()) return false;
    const uint64_t entry_end = offset + 4 + length;
    // The array was sized by count_entries, so going past it would write outside the allocation.
    if (n >= sec->count) return false;
    eh_entry *e = &sec->entries[n];
    e->input_offset = static_cast<uint32_t>(offset);
    e->byte_size = 4 + length;
    e->first_reloc = p.reloc_index();
    // Reads of the entry stop at its end.
    tov_io::ByteCursor c(p.bytes, entry_end, big);
    c.seek(offset + 4);

    if (length == 0) {
      // A terminator: only zero words may follow, up to the exact section end.
      tov_io::ByteCursor rest(p.bytes, p.size, big);
      rest.seek(entry_end);
      if (rest.remaining() % 4) return false;
      while (!rest.at_end())
        if (rest.u32() != 0) return false;
      // A live relocation behind the terminator would belong to no entry.
      if (!p.no_relocs_up_to(p.size)) return false;
      e->is_removed = 1;
      ++n;
      break;
    }

    if (c.remaining() < 4) return false;
    uint32_t id = c.u32();
    const uint64_t after_id = c.pos();
    const unsigned char *instructions = nullptr;
    eh_cie_info *ci = nullptr;
    eh_entry *cie_entry = nullptr;

    // A zero id marks a CIE; in an FDE this word is the distance back to its CIE.
    if (id == 0) {
      e->is_cie = 1;
      if (cie_count >= cie_total) return false;
      ci = &cie_array[cie_count++];
      ci->length = length;
      ci->entry = e;
      ci->version = c.u8();
      if (!c.ok() || (ci->version != 1 && ci->version != 3 && ci->version != 4)) return false;
      std::string_view aug = c.cstr();
      if (!c.ok() || aug.size() >= sizeof ci->augmentation) return false;
      memcpy(ci->augmentation, aug.data(), aug.size());
      ci->augmentation[aug.size()] = 0;
      // The packed field holds the string with its NUL in 3 bits.
      if (aug.size() + 1 > 7) return false;
      e->u.cie.aug_string_length = static_cast<uint32_t>(aug.size() + 1) & 7;
      if (!p.no_relocs_up_to(c.pos())) return false;
      // The old "eh" augmentation puts one pointer right after the string. Its relocations are
      // passed over and its letters are not read as ordinary ones.
      const bool eh_aug = aug.size() >= 2 && aug[0] == 'e' && aug[1] == 'h';
      if (eh_aug) {
        c.skip(ptr_size);
        if (!c.ok()) return false;
        p.skip_relocs_up_to(c.pos());
      }
      if (ci->version == 4) {
        uint8_t address_size = c.u8();
        uint8_t segment_size = c.u8();
        if (!c.ok() || address_size != ptr_size || segment_size != 0) return false;
      }
      ci->code_alignment = c.uleb128();
      ci->data_alignment = c.sleb128();
      // Version 1 stores the return column as a single byte, later versions as a LEB128 number.
      ci->return_column = ci->version == 1 ? c.u8() : c.uleb128();
      if (!c.ok() || !p.no_relocs_up_to(c.pos())) return false;
      // Omitted stands for "no such letter". The choice below between converting an 'R' and adding
      // one depends on it.
      ci->personality_encoding = ci->lsda_encoding = ci->fde_encoding = DW_EH_PE_omit;
      if (!eh_aug) {
        size_t letter = 0;
        if (!aug.empty() && aug[0] == 'z') {
          uint64_t before = c.pos();
          ci->aug_size = c.uleb128();
          // The edited CIE's augmentation size is one byte; a padded one does not fit.
          if (!c.ok() || c.pos() != before + 1 || !p.no_relocs_up_to(c.pos())) return false;
          letter = 1;
        }
        // The letters say which data follows and in which order, so one unknown letter makes the
        // rest unreadable and fails the parse.
        for (; letter < aug.size(); ++letter) {
          switch (aug[letter]) {
            case 'B':
            case 'S':
              break;
            case 'L':
            case 'R': {
              uint8_t enc = c.u8();
              // Width 0 covers encodings of variable length and the omitted value 0xff, neither of
              // which the writer could rewrite in place.
              if (!c.ok() || !p.no_relocs_up_to(c.pos()) || eh_encoding_width(enc, ptr_size) == 0)
                return false;
              (aug[letter] == 'L' ? ci->lsda_encoding : ci->fde_encoding) = enc;
              break;
            }
            case 'P': {
              uint8_t enc = c.u8();
              if (!c.ok()) return false;
              unsigned w = eh_encoding_width(enc, ptr_size);
              if (w == 0) return false;
              ci->personality_encoding = enc;
              if ((enc & 0x70) == DW_EH_PE_aligned) {
                // Rounds up to a multiple of the width, counted from the section start: position
                // 0x13 with width 8 moves to 0x18.
                uint64_t aligned = (c.pos() + w - 1) / w * w;
                c.seek(aligned);
                if (!c.ok()) return false;
                if (w == 8) e->u.cie.personality_aligned8 = 1;
              }
              uint64_t at = c.pos() - after_id;
              if (at > 0xff) return false;
              e->u.cie.personality_at = static_cast<uint32_t>(at);
              // The personality pointer must have its own relocation, with no live one between the
              // previous field and it.
              if (!p.no_relocs_up_to(c.pos()) || !p.reloc_at(c.pos())) return false;
              ci->personality.reloc_index = p.reloc_index();
              // Composite relocations share the offset.
              while (p.reloc_at(c.pos())) ++p.cursor->current;
              c.skip(w);
              if (!c.ok()) return false;
              break;
            }
            default:
              return false;
          }
        }
      }
      // What lies between the string and the instructions. In a version 1 CIE with "zR" there are
      // 9 bytes after the id; less the version byte and the 3 of the string, 5 remain. More than
      // 31 is refused.
      uint64_t data_length = c.pos() - after_id - 1 - e->u.cie.aug_string_length;
      if (data_length > 31) return false;
      e->u.cie.aug_data_length = static_cast<uint32_t>(data_length);
      // "eh" CIEs keep their encodings: their layout has no room for an 'R' augmentation.
      const bool eh_pcrel_allowed =
          pic_output && !eh_aug &&
          (!hooks || !hooks->allow_pcrel_eh_frame_encoding ||
           hooks->allow_pcrel_eh_frame_encoding(p.file, p.info, p.section));
      if (eh_pcrel_allowed) {
        // An absolute encoding has none of the 0x70 bits set. In position-independent output such
        // pointers would need run-time relocations, so they are marked to become pc-relative.
        if (ci->fde_encoding != DW_EH_PE_omit && (ci->fde_encoding & 0x70) == 0) {
          e->to_pcrel = 1;
        } else if (ci->fde_encoding == DW_EH_PE_omit &&
                   (ci->personality_encoding & 0x70) != DW_EH_PE_aligned) {
          e->u.cie.insert_fde_encoding = 1;
          e->to_pcrel = 1;
          if (aug.empty()) e->insert_aug_size = 1;
        }
        if (ci->lsda_encoding != DW_EH_PE_omit && (ci->lsda_encoding & 0x70) == 0)
          ci->lsda_may_be_pcrel = 1;
      }
      // A missing 'R' means absolute pointers. This has to follow the test above, which still
      // needs to tell missing from explicit.
      if (ci->fde_encoding == DW_EH_PE_omit) ci->fde_encoding = 0;
      instructions = p.bytes + c.pos();
      ci->instructions_length = static_cast<uint32_t>(entry_end - c.pos());
      // The copy is cut to the size of the array, while instructions_length keeps the full length,
      // so a longer program can be recognised as incomplete.
      memcpy(ci->instructions, instructions,
             std::min<size_t>(ci->instructions_length, sizeof ci->instructions));
      if (!p.no_relocs_up_to(entry_end)) return false;
      // The CIE array outlives this parse just when the output is not relocatable; otherwise the
      // caller frees it, and a pointer stored here would dangle.
      if (!relocatable) e->u.cie.cie_ref.info = ci;
      if ((ci->personality_encoding & 0x70) == DW_EH_PE_pcrel &&
          ci->personality_encoding != DW_EH_PE_omit && !relocatable)
        e->u.cie.personality_is_pcrel = 1;
      cies.push_back(e);
      cie_entry = e;
    } else {
      // The CIE pointer counts back from itself to a CIE of this section.
      int64_t target = static_cast<int64_t>(offset) + 4 - int64_t{id};
      int64_t k = target >= 0 ? cie_at(cies, static_cast<uint64_t>(target)) : -1;
      if (k < 0) return false;
      cie_entry = cies[static_cast<size_t>(k)];
      // The same index works for both arrays because every CIE takes a slot in each, in the same
      // order.
      ci = &cie_array[k];
      e->u.fde.fde_cie = cie_entry;
      e->to_pcrel = cie_entry->to_pcrel;
      e->insert_aug_size = cie_entry->insert_aug_size;
      if (!p.no_relocs_up_to(c.pos())) return false;
      // A section made by the linker without relocations has nothing that names its code, so its
      // FDEs join no code section's list.
      const bool need_reloc =
          !((p.section->flags & TOV_SF_MADE_BY_LINKER) && p.section->reloc_count == 0);
      if (need_reloc) {
        if (!p.reloc_at(c.pos())) return false;
        asection *code = fde_code_section(p, p.cursor->current);
        if (code) {
          if (code->owner != p.file) return false;
          elf_section_info *csi = elf_section_info_of(code);
          if (!csi) return false;
          // The old list head is saved before the FDE goes in front of it, so that a failure later
          // in the section can undo the change.
          p.chained.push_back({csi, csi->fde_list});
          e->u.fde.next_in_section = static_cast<eh_entry *>(csi->fde_list);
          csi->fde_list = e;
        }
      }
      unsigned w = eh_encoding_width(ci->fde_encoding, ptr_size);
      if (w == 0) return false;
      c.skip(w);
      uint64_t range_at = c.pos();
      c.skip(w);
      if (!c.ok()) return false;
      p.skip_relocs_up_to(range_at);
      // A zero range without a relocation covers no code. The null fde_cie marks such an FDE, and
      // the rest of this iteration goes on with the local cie_entry and ci.
      if (!p.reloc_at(range_at) && eh_fetch_value(p.file, p.bytes + range_at, w, false) == 0) {
        if (p.info && p.info->callbacks && p.info->callbacks->map_message)
          p.info->callbacks->map_message("discarding zero address range FDE in %pB(%pA).\n", p.file,
                                         p.section);
        e->u.fde.fde_cie = nullptr;
      }
      const bool has_z = ci->augmentation[0] == 'z';
      uint64_t aug_length = 0;
      if (has_z) {
        aug_length = c.uleb128();
        if (!c.ok()) return false;
      }
      if (ci->lsda_encoding != DW_EH_PE_omit) {
        p.skip_relocs_up_to(c.pos());
        // The LSDA encoding of the CIE is converted once an FDE with a relocated LSDA pointer
        // turns up; until then there is nothing to convert.
        if (ci->lsda_may_be_pcrel && p.reloc_at(c.pos())) cie_entry->u.cie.lsda_to_pcrel = 1;
        // Counted from behind the CIE pointer. With 8-byte pointers and a one-byte augmentation
        // size this is 8 + 8 + 1 = 17.
        uint64_t at = c.pos() - (offset + 8);
        if (at > 0xff) return false;
        e->lsda_at = static_cast<uint32_t>(at);
        // Without 'z' no size tells where the data ends, so all the rest counts as data. No
        // instructions are then examined and no padding is trimmed.
        if (!has_z) aug_length = c.remaining();
      }
      c.skip(aug_length);
      if (!c.ok()) return false;
      instructions = p.bytes + c.pos();
      // The next entry's first_reloc is taken from the cursor, so it must have left this entry.
      p.skip_relocs_up_to(entry_end);
    }

    // Trailing DW_CFA_nop bytes are padding.
    const unsigned fde_width = eh_encoding_width(ci->fde_encoding, ptr_size);
    uint32_t set_locs = 0;
    const unsigned char *end = p.bytes + entry_end;
    const unsigned char *last = eh_trim_cfa_padding(instructions, end, fde_width, &set_locs);
    if (!last) return false;
    // No offsets are kept for a CIE's own set_loc operands, so one that has them cannot be edited.
    if (e->is_cie && set_locs) return false;
    uint32_t padding = static_cast<uint32_t>(end - last);
    // An FDE of 0x20 bytes ending in 5 nops is recorded as 0x1b bytes; the writer pads it again
    // with zeros up to the next entry.
    e->byte_size -= padding;
    if (e->is_cie) {
      ci->instructions_length -= padding;
      ci->length -= padding;
    }
    // Operands relative to their own place, or about to be, change when the entry moves. Absolute
    // ones that stay absolute need no list.
    if (set_locs && ((ci->fde_encoding & 0x70) == DW_EH_PE_pcrel || e->to_pcrel)) {
      auto *offsets = static_cast<uint32_t *>(
          tov_pool_zalloc(p.file, (uint64_t{set_locs} + 1) * sizeof(uint32_t)));
      if (!offsets) return false;
      offsets[0] = set_locs;
      const unsigned char *at = instructions;
      for (uint32_t k = 1; k <= set_locs && at < last;) {
        // Records the place of the operand, one byte after the opcode, counted from behind the CIE
        // pointer.
        if (*at == 0x01) offsets[k++] = static_cast<uint32_t>(at + 1 - (p.bytes + offset + 8));
        if (!eh_skip_one_cfa_insn(&at, last, fde_width)) return false;
      }
      e->set_loc_offsets = offsets;
    }
    // Entries start out as removed, and the writer skips those that still carry the flag, so
    // keeping one takes an explicit decision after the parse.
    e->is_removed = 1;
    e->fde_pointer_encoding = ci->fde_encoding;
    e->lsda_pointer_encoding = ci->lsda_encoding;
    ++n;
    offset = entry_end;
  }
  if (n != sec->count) eh_soft_assert(1035);
  if (cie_count != cie_total) eh_soft_assert(1036);
  sec->count = n;
  return true;
}

}  // namespace

// Reads a fixed-width pointer in the file's byte order. An unsupported width reports an assertion
// and gives 0, so callers should have ruled out width 0 first.
uint64_t eh_fetch_value(tov *file, const unsigned char *bytes, unsigned width, bool is_signed) {
  if (width != 2 && width != 4 && width != 8) {
    eh_soft_assert(193);
    return 0;
  }
  tov_io::ByteCursor c(bytes, width, big_endian_file(file));
  uint64_t v = c.uint_n(width);
  if (is_signed && width < 8 && (v >> (width * 8 - 1)) & 1) v |= ~uint64_t{0} << (width * 8);
  return v;
}

unsigned eh_encoding_width(unsigned encoding, unsigned pointer_size) {
  // This rejects the omitted value 0xff, whose low bits would otherwise reach the switch. The
  // signed bit 0x08 and the indirect bit 0x80 do not affect the width: 0x1b & 7 is 3, so 4 bytes.
  if ((encoding & 0x60) == 0x60) return 0;
  switch (encoding & 7) {
    case 0:
      return pointer_size;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 8;
    default:
      // Format 1, LEB128, has no fixed width and cannot be rewritten in place.
      return 0;
  }
}

// Moves *position past one call-frame instruction. On an unknown opcode or operands that run past
// end it returns false and leaves *position alone.
bool eh_skip_one_cfa_insn(const unsigned char **position, const unsigned char *end,
                          unsigned pointer_width) {
  const unsigned char *p = *position;
  if (p >= end) return false;
  tov_io::ByteCursor c(p, static_cast<size_t>(end - p));
  unsigned op = c.u8();
  // Opcodes with either of the top two bits set carry an operand in the low six, so 0x83 is
  // handled as 0x80.
  if (op & 0xc0) op &= 0xc0;
  auto skip_leb = [&c] { c.uleb128(); };
  auto skip_block = [&c] {
    uint64_t n = c.uleb128();
    c.skip(n);
  };
  switch (op) {
    case 0x00:
    case 0x0a:
    case 0x0b:
    case 0x2c:
    case 0x2d:
    case 0x40:
    case 0xc0:
      break;
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x0d:
    case 0x0e:
    case 0x13:
    case 0x2e:
    case 0x80:
      skip_leb();
      break;
    case 0x05:
    case 0x09:
    case 0x0c:
    case 0x11:
    case 0x12:
    case 0x14:
    case 0x15:
    case 0x2f:
      skip_leb();
      skip_leb();
      break;
    case 0x0f:
      skip_block();
      break;
    case 0x10:
    case 0x16:
      skip_leb();
      skip_block();
      break;
    case 0x01:
      if (pointer_width == 0) return false;
      c.skip(pointer_width);
      break;
    case 0x02:
      c.skip(1);
      break;
    case 0x03:
      c.skip(2);
      break;
    case 0x04:
      c.skip(4);
      break;
    case 0x1d:
      c.skip(8);
      break;
    default:
      // The operands of an unknown opcode have no known length, so nothing after it could be read.
      return false;
  }
  if (!c.ok()) return false;
  *position = p + c.pos();
  return true;
}

// Finds the end of the last instruction that is not a nop; nops between instructions stay. For 0c
// 07 08 00 00 the result is start + 3. A zero inside an operand is not taken for padding, because
// whole instructions are skipped. The set_loc count is added to, so the caller starts it at 0.
const unsigned char *eh_trim_cfa_padding(const unsigned char *start, const unsigned char *end,
                                         unsigned pointer_width, uint32_t *set_loc_count) {
  const unsigned char *last = start;
  const unsigned char *p = start;
  while (p < end) {
    if (*p == 0x00) {
      ++p;
      continue;
    }
    if (*p == 0x01) ++*set_loc_count;
    if (!eh_skip_one_cfa_insn(&p, end, pointer_width)) return nullptr;
    last = p;
  }
  return last;
}

unsigned _tov_elf_eh_address_width(tov *file, const asection *section) {
  const elf_backend_link_hooks *hooks = elf_backend_of(file)->link;
  // A hook that points back to this very function is ignored, as calling it would recurse without
  // end.
  if (hooks && hooks->eh_frame_address_size &&
      hooks->eh_frame_address_size !=
          reinterpret_cast<uint32_t (*)(tov *, const asection *)>(&_tov_elf_eh_address_width))
    return hooks->eh_frame_address_size(file, section);
  return elf_backend_of(file)->layout->elf_class == ELFCLASS64 ? 8 : 4;
}

// Parses one section, attaches the table to it and chains its FDEs to the code sections they
// describe. Failure is reported but not returned: the section stays without a table and the link
// loses the search table. Sections already marked with a kind are passed over, so a repeated call
// after success changes nothing.
void _tov_elf_read_eh_frame_section(tov *file, tov_link_info *info, asection *section,
                                    elf_reloc_cursor *cursor) {
  if (section->size == 0 || !(section->flags & TOV_SF_FILE_DATA) ||
      section->special_info_kind != 0 || section->destination_section == &tov_abs_section)
    return;
  elf_section_info *si = elf_section_info_of(section);
  if (!si) return;
  tov_byte *contents = nullptr;
  eh_cie_info *cie_array = nullptr;
  bool ok = false;
  do {
    // Entry offsets are stored in 32 bits.
    if (section->size > 0xffffffffu) break;
    if (_tov_elf_eh_address_width(file, section) == 0) break;
    if (!tov_malloc_and_get_section(file, section, &contents)) break;
    CountPass counted;
    if (!count_entries(file, contents, section->size, &counted)) break;
    // The header and the entry array share one pool block, with the entries right behind the
    // header, so a single release drops both.
    uint64_t bytes = sizeof(eh_section_info) + uint64_t{counted.entries} * sizeof(eh_entry);
    auto *sec = static_cast<eh_section_info *>(tov_pool_zalloc(file, bytes));
    if (!sec) break;
    sec->count = counted.entries;
    sec->entries = reinterpret_cast<eh_entry *>(sec + 1);
    if (counted.cies) {
      cie_array =
          static_cast<eh_cie_info *>(tov_zmalloc(uint64_t{counted.cies} * sizeof(eh_cie_info)));
      if (!cie_array) break;
    }
    EhParse p{file,     info,          section, cursor, cursor ? cursor->current : nullptr,
              contents, section->size, {}};
    if (!parse_entries(p, sec, cie_array, counted.cies)) {
      // Code sections given FDEs of this section get their lists back.
      for (size_t i = p.chained.size(); i-- > 0;)
        p.chained[i].first->fde_list = p.chained[i].second;
      tov_pool_release(file, sec);
      break;
    }
    si->private_info = sec;
    section->special_info_kind = EH_SPECIAL_INFO_EH_FRAME;
    elf_file_data_of(section->owner)->eh_frames_parsed = true;
    // Ownership passes to the section, to be freed by _tov_elf_release_eh_frame_cies. For
    // relocatable output the array is freed below, and no entry points to it.
    if (!(info && info->output_kind == 2)) {
      sec->cies = cie_array;
      cie_array = nullptr;
    }
    ok = true;
  } while (false);
  if (!ok) {
    _tov_report_message("error in %pB(%pA); no .eh_frame_hdr table will be created", file, section);
    if (elf_link_table *table = info ? elf_table_of(info) : nullptr)
      table->eh_hdr.build_table = false;
  }
  // Nothing kept points into the contents: the tables store offsets and a copy of the
  // instructions.
  free(contents);
  free(cie_array);
}

// Frees the CIE details but keeps the entries, which the writer still needs. Pointers in
// cie_ref.info lead into this array, so their last use must come before. A second call does no
// harm, as the pointer is cleared.
void _tov_elf_release_eh_frame_cies(asection *section) {
  eh_section_info *sec = eh_section_info_of(section);
  if (!sec) return;
  free(sec->cies);
  sec->cies = nullptr;
}

// ---------------------------------------------------------------------------------------
// .eh_frame_entry

bool _tov_elf_read_eh_frame_entry_section(tov_link_info *info, asection *section,
                                          elf_reloc_cursor *cursor) {
  if (section->size == 0 || section->special_info_kind != 0 ||
      section->destination_section == &tov_abs_section)
    return true;
  // The first relocation is what names the described code; without one the section cannot be
  // placed in the table.
  if (!cursor || !cursor->current || cursor->current >= cursor->end) return false;
  tov *file = section->owner;
  uint64_t index = symbol_index_of(file, cursor->current);
  if (index == 0) return false;
  // A shell that carries just the file, link, section and cursor fde_code_section works with;
  // there are no contents to parse.
  EhParse p{file, info, section, cursor, cursor->current, nullptr, 0, {}};
  asection *code = fde_code_section(p, cursor->current);
  if (!code) return false;
  elf_section_info *csi = elf_section_info_of(code);
  elf_section_info *si = elf_section_info_of(section);
  if (!csi || !si) return false;
  // Links both ways: the code section names its entry section here, and private_info below leads
  // back to the code for sorting and for the checks at output.
  csi->eh_frame_entry_section = section;
  // Entries for discarded code go with it; _tov_elf_finish_eh_frame_reading then drops them from
  // the array.
  if (code->destination_section == &tov_abs_section) section->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
  section->special_info_kind = EH_SPECIAL_INFO_EH_FRAME_ENTRY;
  si->private_info = code;
  elf_link_table *table = elf_table_of(info);
  if (!table) return true;
  eh_hdr_state &hdr = table->eh_hdr;
  if (hdr.entry_count == hdr.entry_capacity) {
    // The capacity goes 2, 4, 8 and so on, so adding many sections does not reallocate for each.
    uint32_t capacity = hdr.entry_capacity ? hdr.entry_capacity * 2 : 2;
    auto *grown = static_cast<asection **>(
        tov_realloc(hdr.entry_sections, uint64_t{capacity} * sizeof(asection *)));
    if (!grown) {
      eh_soft_assert(516);
      return true;
    }
    hdr.entry_sections = grown;
    hdr.entry_capacity = capacity;
    hdr.is_compact = true;
  }
  hdr.entry_sections[hdr.entry_count++] = section;
  return true;
}

// Collects the entry sections of all ELF inputs. One that cannot be opened or read is passed over
// and the result is still true.
bool _tov_elf_parse_eh_frame_entries(tov *, tov_link_info *info) {
  for (tov *file = info->input_files; file; file = file->link.next) {
    if (file->target->flavour != TOV_FLAVOUR_ELF || !file->sections ||
        file->sections->special_info_kind == 4)
      continue;
    for (asection *s = file->sections; s; s = s->next) {
      // Comparing 15 characters matches the bare name and also names with a suffix, such as
      // ".eh_frame_entry.text".
      if (strncmp(s->name, ".eh_frame_entry", 15) != 0) continue;
      eh_reloc_cursor_state state{};
      if (!eh_reloc_cursor_open(file, info, s, &state)) continue;
      _tov_elf_read_eh_frame_entry_section(info, s, &state.cursor);
      eh_reloc_cursor_close(&state);
    }
  }
  return true;
}

namespace {

// Output address of the code an entry section describes. It is meaningful once the code has been
// placed; a missing code or output section counts as 0.
tov_vma code_address_of_entry(const asection *entry) {
  const auto *code = static_cast<const asection *>(elf_section_info_of(entry)->private_info);
  const asection *out = code ? code->destination_section : nullptr;
  return (out ? out->virtual_address : 0) + (code ? code->offset_in_destination : 0);
}

}  // namespace

bool eh_compare_entry_sections(const asection *a, const asection *b) {
  return code_address_of_entry(a) < code_address_of_entry(b);
}

// Drops removed entry sections, sorts the rest by code address and makes room for terminators. It
// must run after the code is laid out and before _tov_elf_fixup_eh_frame_hdr assigns offsets from
// the sizes. Each run adds 8 bytes again, so it belongs to a link once.
void _tov_elf_finish_eh_frame_reading(tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table || info->eh_header_kind != 2) return;
  eh_hdr_state &hdr = table->eh_hdr;
  if (hdr.entry_count == 0 || !hdr.entry_sections) return;
  asection **first = hdr.entry_sections;
  asection **last = std::remove_if(first, first + hdr.entry_count, [](const asection *s) {
    return (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) != 0;
  });
  hdr.entry_count = static_cast<uint32_t>(last - first);
  std::stable_sort(first, last, eh_compare_entry_sections);
  // Where the next entry's code does not start right after this one's, the entry gets room
  // for a can't-unwind terminator covering the gap; the last one always does.
  auto grow = [](asection *s) {
    // The size before growing is kept because the output step has contents for that many bytes and
    // writes the terminator behind them.
    if (s->original_size == 0) s->original_size = s->size;
    s->size += 8;
  };
  for (uint32_t i = 0; i < hdr.entry_count; ++i) {
    asection *s = first[i];
    if (i + 1 == hdr.entry_count) {
      grow(s);
      break;
    }
    const auto *code = static_cast<const asection *>(elf_section_info_of(s)->private_info);
    tov_vma end = code_address_of_entry(s) + (code ? code->size : 0);
    // Code at 0x1000 of size 0x40 followed by code at 0x1040 needs no terminator. If the next
    // starts at 0x1050, the 0x10 bytes between would otherwise seem to belong to the first
    // section's last entry.
    if (end != code_address_of_entry(first[i + 1])) grow(s);
  }
}

// ---------------------------------------------------------------------------------------
// Relocation cursors over one input section

bool eh_reloc_cursor_open(tov *file, tov_link_info *info, asection *section,
                          eh_reloc_cursor_state *state) {
  *state = {};
  elf_reloc_cursor &c = state->cursor;
  c.file = file;
  elf_file_data *fd = elf_file_data_of(file);
  if (!fd) return false;
  Elf_Internal_Shdr *symtab = &fd->symbol_table_header;
  uint64_t symbols = symtab->sh_entsize ? symtab->sh_size / symtab->sh_entsize : 0;
  // The header's sh_info is the number of local symbols. It is limited to the number the table can
  // hold, which is 0 when the entry size is 0.
  c.local_count = symtab->sh_info < symbols ? symtab->sh_info : symbols;
  c.first_global = c.local_count;
  c.entries = fd->sym_hashes;
  c.symbol_shift = elf_backend_of(file)->layout->elf_class == ELFCLASS64 ? 32 : 8;
  if (c.local_count) {
    c.local_symbols =
        tov_elf_get_elf_syms(file, symtab, c.local_count, 0, nullptr, nullptr, nullptr);
    if (!c.local_symbols) return false;
    state->owns_symbols = true;
  }
  if (section->reloc_count) {
    Elf_Internal_Rela *relocs =
        _tov_elf_read_section_relocs(file, info, section, nullptr, nullptr, false);
    if (!relocs) {
      // The local symbols may already be loaded, so closing frees them before the failure is
      // returned.
      eh_reloc_cursor_close(state);
      return false;
    }
    const elf_class_layout *layout = elf_backend_of(file)->layout;
    uint64_t per = layout->relocs_per_external ? layout->relocs_per_external : 1;
    state->relocs = relocs;
    // Relocations cached on the section belong to it; freeing them here would leave the section
    // with a dangling pointer.
    state->owns_relocs = elf_section_info_of(section)->relocs != relocs;
    c.relocs = relocs;
    c.current = relocs;
    // One relocation in the file may expand to several in memory: 2 in the file at 3 each make the
    // cursor end after 6.
    c.end = relocs + uint64_t{section->reloc_count} * per;
  }
  return true;
}

// Frees what the open call allocated and clears the state, so a second close finds nothing to
// free. It uses state->relocs because the cursor's current pointer moves during reading.
void eh_reloc_cursor_close(eh_reloc_cursor_state *state) {
  if (state->owns_relocs) free(const_cast<Elf_Internal_Rela *>(state->relocs));
  if (state->owns_symbols) free(state->cursor.local_symbols);
  *state = {};
}
