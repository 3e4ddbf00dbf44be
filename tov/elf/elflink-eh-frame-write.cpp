// Writing edited .eh_frame sections: every kept entry is copied from the relocated input
// contents to its new place, lengths and CIE pointers are rewritten, pointers are moved
// with their entries or made pc-relative, and one search-table record is taken per FDE.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/cursor.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-tov.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/writer.h"

namespace {

void eh_soft_assert(int line) { _tov_assertion_failed("elf-eh-frame.c", line); }

bool big_endian_file(const tov *file) {
  return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

uint64_t eh_fetch_value_raw(const unsigned char *bytes, unsigned width, bool big) {
  tov_io::ByteCursor c(bytes, width, big);
  return c.uint_n(width);
}

// Pc-relative form of an encoding.
unsigned make_pcrel(unsigned encoding, unsigned ptr_size) {
  // The mask ignores the indirect bit 0x80. A pointer-sized absolute encoding gets an explicit
  // signed width: 0x00 becomes 0x1c for 8-byte pointers, and 0x80 becomes 0x9b for 4-byte ones. An
  // encoding with its own width just gains 0x10, so 0x03 becomes 0x13.
  if ((encoding & 0x7f) == 0) {
    if (ptr_size == 2)
      encoding |= 0x0a;
    else if (ptr_size == 4)
      encoding |= 0x0b;
    else if (ptr_size == 8)
      encoding |= 0x0c;
  }
  return encoding | 0x10;
}

// Field access on the output buffer, in the file's byte order.
struct Fields {
  std::vector<unsigned char> &out;
  bool big;
  // A bad width or a position past the buffer reports an assertion and reads as 0, which the
  // callers treat as an absent pointer.
  uint64_t get(uint64_t at, unsigned width, bool is_signed) const {
    if ((width != 2 && width != 4 && width != 8) || at + width > out.size()) {
      eh_soft_assert(193);
      return 0;
    }
    tov_io::ByteCursor c(out.data() + at, width, big);
    uint64_t v = c.uint_n(width);
    // Copies the sign bit upwards: a signed 4-byte 0xfffffff0 becomes 0xfffffffffffffff0. Width 8
    // is excluded because it needs no extension and a shift by 64 bits is undefined.
    if (is_signed && width < 8 && ((v >> (width * 8 - 1)) & 1)) v |= ~uint64_t{0} << (width * 8);
    return v;
  }
  // A write that does not fit reports an assertion and leaves the buffer as it was.
  void put(uint64_t at, uint64_t value, unsigned width) {
    if ((width != 2 && width != 4 && width != 8) || at + width > out.size()) {
      eh_soft_assert(210);
      return;
    }
    std::span<unsigned char> field(out.data() + at, width);
    if (big) {
      tov_io::ByteWriter<true> w(field);
      w.put_uint(value, width);
    } else {
      tov_io::ByteWriter<false> w(field);
      w.put_uint(value, width);
    }
  }
};

// Copies a CIE to its new place, adding the 'z' and 'R' augmentations it is to gain and
// making its pointers pc-relative. False when the entry does not read back as parsed.
bool write_cie(const eh_entry &e, const unsigned char *in, Fields &f, uint64_t at,
               uint64_t out_size, unsigned ptr_size, tov_vma base_address) {
  // Each added letter brings one data byte: 'z' the size byte, 'R' an encoding byte. A CIE with an
  // empty string that becomes "zR" thus grows by 2 letters and 2 data bytes.
  const uint32_t extra_string = e.insert_aug_size + e.u.cie.insert_fde_encoding;
  const uint32_t extra_data = extra_string;
  tov_io::ByteCursor c(in + e.input_offset, e.byte_size);
  c.skip(8);
  uint8_t version = c.u8();
  std::string_view aug = c.cstr();
  const uint64_t string_end = c.pos();
  if (version == 4) c.skip(2);
  c.uleb128();
  c.sleb128();
  if (version == 1)
    c.u8();
  else
    c.uleb128();
  if (!c.ok()) return false;
  const bool has_z = !aug.empty() && aug[0] == 'z';
  std::vector<unsigned char> &out = f.out;
  // Head: length, id and version; then the new string.
  uint64_t w = at;
  // This also copies the old length; _tov_elf_build_eh_frame_contents overwrites it afterwards.
  memcpy(&out[w], in + e.input_offset, 9);
  w += 9;
  if (has_z || e.insert_aug_size) out[w++] = 'z';
  // The new 'R' goes directly after 'z', ahead of the existing letters, so its encoding byte below
  // must come first in the augmentation data.
  if (e.u.cie.insert_fde_encoding) out[w++] = 'R';
  std::string_view letters = has_z ? aug.substr(1) : aug;
  memcpy(&out[w], letters.data(), letters.size());
  w += letters.size();
  out[w++] = 0;
  // Alignments and return column as they were.
  uint64_t middle = c.pos() - string_end;
  memcpy(&out[w], in + e.input_offset + string_end, middle);
  w += middle;
  if (has_z) {
    uint64_t size = c.u8();  // one byte, as the parse required
    // The size covers the bytes after it, so it grows by the one encoding byte that an added 'R'
    // brings.
    out[w++] = static_cast<unsigned char>(size + extra_data);
  } else if (e.insert_aug_size) {
    // The size byte does not count itself: for "zR" it is 2 - 1 = 1.
    out[w++] = static_cast<unsigned char>(extra_data - 1);
  }
  if (e.u.cie.insert_fde_encoding) out[w++] = static_cast<unsigned char>(make_pcrel(0, ptr_size));
  // The augmentation data, letter by letter, then the instructions.
  for (char letter : letters) {
    switch (letter) {
      case 'L':
      case 'R': {
        uint8_t enc = c.u8();
        if (!c.ok()) return false;
        // The 'R' encoding and the pointers in this CIE's FDEs must change together: the FDEs take
        // to_pcrel over from the CIE at parse time.
        bool convert = letter == 'L' ? e.u.cie.lsda_to_pcrel : e.to_pcrel;
        out[w++] = static_cast<unsigned char>(convert ? make_pcrel(enc, ptr_size) : enc);
        break;
      }
      case 'P': {
        uint8_t enc = c.u8();
        if (!c.ok()) return false;
        unsigned width = eh_encoding_width(enc, ptr_size);
        if (width == 0) {
          eh_soft_assert(2066);
          return false;
        }
        out[w++] = static_cast<unsigned char>(
            e.u.cie.personality_to_pcrel ? make_pcrel(enc, ptr_size) : enc);
        if ((enc & 0x70) == 0x50) {
          // Aligned pointers keep their place: CIEs that hold them gain no bytes.
          while ((e.input_offset + c.pos()) % width) {
            c.skip(1);
            out[w++] = 0;
          }
        }
        uint64_t value = eh_fetch_value_raw(in + e.input_offset + c.pos(), width, f.big);
        c.skip(width);
        if (!c.ok()) return false;
        if (e.u.cie.personality_is_pcrel) {
          // An absolute address becomes relative to the field's final place, base_address + w.
          // With value 0x5000, base 0x2000 and w 0x12 the result is 0x2fee.
          if (e.u.cie.personality_to_pcrel)
            value -= base_address + w;
          else
            value += uint64_t{e.input_offset} - e.new_position - extra_string - extra_data;
        }
        f.put(w, value, width);
        w += width;
        break;
      }
      default:
        break;  // 'B', 'S': nothing
    }
  }
  // Trimmed padding is not part of byte_size. The bytes after the copied instructions stay zero,
  // which is DW_CFA_nop.
  uint64_t rest = e.byte_size - c.pos();
  if (w + rest > at + out_size) return false;
  memcpy(&out[w], in + e.input_offset + c.pos(), rest);
  return true;
}

}  // namespace

// Writes one input section. A section without a parsed table is copied as it stands; an edited one
// is rebuilt in memory first, so a failed rebuild writes nothing.
bool _tov_elf_emit_eh_frame_section(tov *output, tov_link_info *info, asection *section,
                                    const tov_byte *contents) {
  asection *dest = section->destination_section;
  if (!eh_section_info_of(section))
    return tov_set_section_contents(output, dest, contents,
                                    static_cast<file_ptr>(section->offset_in_destination),
                                    section->size);
  std::vector<unsigned char> out;
  if (!_tov_elf_build_eh_frame_contents(info, section, contents, &out)) return false;
  return tov_set_section_contents(
      output, dest, out.data(), static_cast<file_ptr>(section->offset_in_destination), out.size());
}

// Builds the edited section in result from relocated contents and the positions already stored in
// new_position. It also adds this section's rows to the search table, so running it twice for a
// section would add them twice.
bool _tov_elf_build_eh_frame_contents(tov_link_info *info, asection *section,
                                      const tov_byte *contents,
                                      std::vector<unsigned char> *result) {
  asection *dest = section->destination_section;
  eh_section_info *t = eh_section_info_of(section);
  if (!t) return false;
  tov *file = section->owner;
  const unsigned ptr_size = _tov_elf_eh_address_width(file, section);
  if (ptr_size == 0) {
    eh_soft_assert(1936);
    return false;
  }
  elf_link_table *table = elf_table_of(info);
  eh_hdr_state *hdr = table ? &table->eh_hdr : nullptr;
  // The first section to get here allocates the table for the whole link. Should the allocation
  // return null, no rows are recorded and the header is written without a table.
  if (hdr && hdr->build_table && !hdr->table) {
    hdr->table = static_cast<eh_hdr_table_entry *>(
        tov_zmalloc(uint64_t{hdr->fde_count ? hdr->fde_count : 1} * sizeof(eh_hdr_table_entry)));
    hdr->is_compact = false;
  }
  const bool relocatable = info->output_kind == 2;
  const tov_vma out_base = (dest ? dest->virtual_address : 0) + section->offset_in_destination;
  std::vector<unsigned char> &out = *result;
  // Starting from zero supplies the DW_CFA_nop padding and the terminator without further writes.
  out.assign(section->size, 0);
  Fields f{out, big_endian_file(file)};
  const eh_entry *end = t->entries + t->count;
  for (const eh_entry *e = t->entries; e < end; ++e) {
    if (e->is_removed) continue;
    const eh_entry *next = e + 1;
    while (next < end && next->is_removed) ++next;
    // An entry reaches up to the next kept one, so alignment padding counts as part of it. With
    // entries at 0x18 and 0x30 the size is 0x18 and the length field, which leaves out its own 4
    // bytes, is 0x14.
    const uint64_t limit = next < end ? next->new_position : section->size;
    const uint64_t at = e->new_position;
    if (limit < at || limit > out.size() ||
        uint64_t{e->input_offset} + e->byte_size > section->original_size) {
      eh_soft_assert(1977);
      return false;
    }
    const uint64_t new_size = limit - at;
    if (!e->is_cie && e->byte_size == 4) {
      // Readers stop at a zero length, so a kept entry after the terminator would be lost to them.
      if (next < end) eh_soft_assert(1977);
      continue;  // the terminator: zero as it stands
    }
    if (e->is_cie) {
      if (e->to_pcrel || e->u.cie.lsda_to_pcrel || e->u.cie.personality_is_pcrel) {
        if (!write_cie(*e, contents, f, at, new_size, ptr_size, out_base)) return false;
      } else {
        memcpy(&out[at], contents + e->input_offset, e->byte_size);
      }
    } else {
      const unsigned w = eh_encoding_width(e->fde_pointer_encoding, ptr_size);
      // Length, CIE pointer, initial location and range. An FDE whose CIE gains a 'z' needs an
      // augmentation size right behind these; with 8-byte pointers that is a zero byte at offset
      // 24, and the rest moves up by one.
      const uint64_t head = 8 + 2 * uint64_t{w};
      if (e->insert_aug_size) {
        if (head > e->byte_size || e->byte_size + 1 > new_size) return false;
        memcpy(&out[at], contents + e->input_offset, head);
        out[at + head] = 0;
        memcpy(&out[at + head + 1], contents + e->input_offset + head, e->byte_size - head);
      } else {
        memcpy(&out[at], contents + e->input_offset, e->byte_size);
      }
    }
    f.put(at, new_size - 4, 4);
    if (e->is_cie) continue;

    // The CIE may be one in another input section, named by cie_ref.section; without one it lies
    // in this section.
    const eh_entry *cie = e->u.fde.fde_cie;
    const asection *cie_section = cie ? cie->u.cie.cie_ref.section : section;
    if (!cie_section) cie_section = section;
    // The pointer is the distance from its own field back to the CIE, counted in the output
    // section. An FDE at 0x30 in a section placed at 0x100, with its CIE at 0 in a section placed
    // at 0x80, gets 0x134 - 0x80 = 0xb4.
    f.put(at + 4,
          (at + section->offset_in_destination + 4) -
              (cie->new_position + cie_section->offset_in_destination),
          4);
    // In relocatable output the pointers stay as copied and no search rows are taken.
    if (relocatable) continue;
    const unsigned enc = e->fde_pointer_encoding;
    const unsigned w = eh_encoding_width(enc, ptr_size);
    uint64_t value = f.get(at + 8, w, enc & 0x08);
    // From here value is what goes into the field, while address becomes the absolute start of the
    // code for the search table.
    uint64_t address = value;
    if (value != 0) {
      switch (enc & 0x70) {
        case 0x20:
          if (hdr && hdr->table) eh_soft_assert(2135);
          break;
        case 0x30: {
          _tov_report_message("DW_EH_PE_datarel unspecified for this architecture");
          elf_link_hash_entry *got = table ? table->got_symbol : nullptr;
          if (got &&
              (got->root.type == TOV_LINK_SYM_DEFINED ||
               got->root.type == TOV_LINK_SYM_WEAK_DEFINED) &&
              got->root.def_section) {
            address += got->root.def_value + got->root.def_section->offset_in_destination +
                       (got->root.def_section->destination_section
                            ? got->root.def_section->destination_section->virtual_address
                            : 0);
          } else {
            eh_soft_assert(2156);
          }
          break;
        }
        case 0x10:
          // The contents were relocated for the old place. With the base at 0x2000, an FDE moved
          // from 0x60 to 0x40 and a value of -0x1068, address is 0x2068 - 0x1068 = 0x1000, and the
          // new value -0x1048 gives the same address from 0x2048.
          value += uint64_t{e->input_offset} - e->new_position;
          address += out_base + e->input_offset + 8;
          break;
        default:
          break;
      }
      if (e->to_pcrel) value -= out_base + e->new_position + 8;
      f.put(at + 8, value, w);
    }
    // The bound keeps rows inside the allocation. If the number of rows ends up different from
    // fde_count, the header is written without the table.
    if (hdr && hdr->table && hdr->entry_count < hdr->fde_count) {
      eh_hdr_table_entry &row = hdr->table[hdr->entry_count++];
      // A signed 4-byte read may have set the upper half, which would spoil both the sort order
      // and the range sums.
      row.initial_location = ptr_size == 4 ? address & 0xffffffffu : address;
      row.range = f.get(at + 8 + w, w, false);
      row.fde_address = out_base + e->new_position;
    }
    const unsigned lsda = e->lsda_pointer_encoding;
    const bool cie_lsda_pcrel = cie && cie->u.cie.lsda_to_pcrel;
    if ((lsda != 0xff && (lsda & 0x70) == 0x10) || cie_lsda_pcrel) {
      unsigned lw = eh_encoding_width(lsda, ptr_size);
      uint64_t where = at + 8 + e->lsda_at;
      uint64_t v = f.get(where, lw, lsda & 0x08);
      // A zero means that the function has no LSDA, so it must stay zero rather than become a
      // distance.
      if (v != 0) {
        if (cie_lsda_pcrel)
          v -= out_base + e->new_position + 8 + e->lsda_at;
        else
          v += uint64_t{e->input_offset} - e->new_position;
        f.put(where, v, lw);
      }
    }
    if (e->set_loc_offsets) {
      // New position of the FDE's bytes after the CIE pointer, past an inserted size byte; the
      // stored offsets count from the same point in the input. Element 0 holds their number.
      const uint64_t b = uint64_t{e->new_position} + 8 + e->insert_aug_size;
      for (uint32_t i = 1; i <= e->set_loc_offsets[0]; ++i) {
        uint64_t where = at + 8 + e->insert_aug_size + e->set_loc_offsets[i];
        uint64_t v = f.get(where, w, enc & 0x08);
        if (v == 0) continue;
        // Only the move is corrected here: an FDE that goes from 0x60 to 0x40 and gains one byte
        // has b = 0x49, so 0x68 - 0x49 = 0x1f is added.
        if ((enc & 0x70) == 0x10) v += uint64_t{e->input_offset} + 8 - b;
        if (e->to_pcrel) v -= out_base + b + e->set_loc_offsets[i];
        f.put(where, v, w);
      }
    }
  }
  return true;
}
