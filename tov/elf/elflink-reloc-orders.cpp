// Two relocation writers of the ELF final link: a section-reloc or symbol-reloc link
// order becomes one relocation of its output section, and a self-describing (complex)
// relocation stores a computed value into the bit field its addend describes.

#include <cstdlib>
#include <cstring>

#include "tov/cursor.h"
#include "tov/elf/elflink.h"
#include "tov/tov.h"
#include "tov/writer.h"

namespace {

constexpr const char *kSource = "elflink";

bool fail(tov_error_type code) {
  tov_set_error(code);
  return false;
}

bool file_is_big_endian(const tov *file) {
  return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

// The bytes of an input section the relocation code may touch, as the relocation core
// counts them.
tov_size_type section_octets(const tov *file, const asection *section) {
  if (file->access_mode == TOV_ACCESS_WRITE) return section->size;
  return section->original_size != 0 ? section->original_size : section->size;
}

// A word of `word_size` bytes read as chunks of `chunk_size` bytes from the lowest
// address on, each chunk in the file's data byte order and below the ones read before.
uint64_t get_value(unsigned word_size, unsigned chunk_size, const tov *file,
                   const tov_byte *location) {
  tov_io::ByteCursor c(location, word_size, file_is_big_endian(file));
  uint64_t value = 0;
  for (unsigned at = 0; at < word_size; at += chunk_size) {
    uint64_t chunk = c.uint_n(chunk_size);
    value = chunk_size == 8 ? chunk : value << (8 * chunk_size) | chunk;
  }
  return value;
}

// The twin of get_value: the last chunk takes the lowest bits.
void put_value(unsigned word_size, unsigned chunk_size, const tov *file, uint64_t value,
               tov_byte *location) {
  bool big = file_is_big_endian(file);
  for (unsigned at = word_size; at >= chunk_size; at -= chunk_size) {
    uint64_t chunk = chunk_size == 8 ? value : value & ((uint64_t{1} << (8 * chunk_size)) - 1);
    if (big)
      tov_io::ByteWriter<true>::store(location + at - chunk_size, chunk, chunk_size);
    else
      tov_io::ByteWriter<false>::store(location + at - chunk_size, chunk, chunk_size);
    value = chunk_size == 8 ? 0 : value >> (8 * chunk_size);
  }
}

}  // namespace

elf_complex_reloc_field elf_decode_complex_reloc_addend(uint64_t addend) {
  return {
      .start = static_cast<unsigned>(addend & 0x3f),
      .length = static_cast<unsigned>((addend >> 6) & 0x3f),
      .word_size = static_cast<unsigned>((addend >> 18) & 0xf),
      .chunk_size = static_cast<unsigned>((addend >> 22) & 0xf),
      .lsb0 = ((addend >> 27) & 1) != 0,
      .is_signed = ((addend >> 28) & 1) != 0,
      .truncate = ((addend >> 29) & 1) != 0,
  };
}

tov_reloc_status_type _tov_elf_apply_complex_reloc(tov *input, asection *input_section,
                                                   tov_byte *contents, Elf_Internal_Rela *rel,
                                                   tov_vma value) {
  const elf_complex_reloc_field f =
      elf_decode_complex_reloc_addend(static_cast<uint64_t>(rel->r_addend));
  // The addend comes from the input: a field that is empty, leaves its word, or a word
  // that is not whole chunks of 1, 2, 4 or 8 bytes (at most 8 bytes) is refused.
  const unsigned c = f.chunk_size, w = f.word_size;
  bool chunk_ok = (c == 1 || c == 2 || c == 4 || c == 8) && w >= c && w <= 8 && w % c == 0;
  int64_t shift =
      f.lsb0 ? int64_t{f.start} + 1 - f.length : int64_t{8} * w - (int64_t{f.start} + f.length);
  if (!chunk_ok || f.length == 0 || f.length > 64 || shift < 0 ||
      shift + f.length > int64_t{8} * w || !contents) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return TOV_RELOC_STATUS_NOT_SUPPORTED;
  }
  tov_size_type limit = section_octets(input, input_section);
  unsigned octets = tov_file_target_byte_octets(input, input_section);
  tov_size_type offset = rel->r_offset;
  if (octets > 1 && offset > limit / octets) return TOV_RELOC_STATUS_OUT_OF_RANGE;
  offset *= octets;
  if (offset > limit || w > limit - offset) return TOV_RELOC_STATUS_OUT_OF_RANGE;
  tov_byte *location = contents + offset;

  const uint64_t mask = f.length == 64 ? ~uint64_t{0} : (uint64_t{1} << f.length) - 1;
  uint64_t word = get_value(w, c, input, location);
  tov_reloc_status_type status = TOV_RELOC_STATUS_OK;
  if (!f.truncate)
    status = tov_check_overflow(f.is_signed ? COMPLAIN_OVERFLOW_SIGNED : COMPLAIN_OVERFLOW_UNSIGNED,
                                f.length, 0, 8 * w, value);
  word = (word & ~(mask << shift)) | ((value & mask) << shift);
  put_value(w, c, input, word, location);
  return status;
}

bool elf_reloc_link_order(tov *output, tov_link_info *info, asection *output_section,
                          tov_link_order *order) {
  tov_link_order_reloc *request = order->reloc;
  const reloc_howto_type *howto = tov_reloc_howto_by_code(output, request->code);
  if (!howto) return fail(TOV_ERR_BAD_VALUE);

  elf_section_info *osi = elf_section_info_of(output_section);
  tov_elf_section_reloc_data *data = nullptr;
  if (osi && osi->rel.header)
    data = &osi->rel;
  else if (osi && osi->rela.header)
    data = &osi->rela;
  // The final link counted this order into one of the two.
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  bool is_rel = data && data->header->sh_type == SHT_REL;
  unsigned entry_size = is_rel ? layout->rel_size : layout->rela_size;
  unsigned per = layout->relocs_per_external ? layout->relocs_per_external : 1;
  if (!data || !data->header->contents || per > 3 ||
      data->count >= data->header->sh_size / entry_size) {
    elflink_soft_assert(11405);
    return fail(TOV_ERR_BAD_VALUE);
  }

  tov_vma addend = request->addend;
  uint64_t symbol_index = 0;
  elf_link_hash_entry *slot = nullptr;
  if (order->kind == TOV_LINK_ORDER_SECTION_RELOC) {
    symbol_index = static_cast<uint64_t>(request->section->format_index);
    if (symbol_index == 0) elflink_soft_assert(11424);
  } else {
    tov_link_hash_entry *h =
        tov_link_hash_lookup_honouring_wrap(output, info, request->name, false, false, true);
    if (h && (h->type == TOV_LINK_SYM_DEFINED || h->type == TOV_LINK_SYM_WEAK_DEFINED)) {
      asection *s = h->def_section;
      asection *os = s ? s->destination_section : nullptr;
      if (os) {
        symbol_index = static_cast<uint64_t>(os->format_index);
        addend += os->virtual_address + s->offset_in_destination;
      }
    } else if (h) {
      // Written at the end of the link, when the symbol has its ".symtab" index.
      slot = elf_entry(h);
      slot->index = -2;
    } else if (info->callbacks && info->callbacks->orphan_reloc_order) {
      info->callbacks->orphan_reloc_order(info, request->name, nullptr, nullptr, 0);
    }
  }

  // A REL relocation has nowhere else to keep its addend than the place it relocates,
  // whether or not the description reads the addend from there.
  if ((howto->addend_in_contents || is_rel) && addend != 0) {
    const unsigned size = howto->size_bytes;
    tov_byte buffer[8] = {};
    if (size > sizeof buffer) _tov_abort_internal_error(kSource, 11474, "elf_reloc_link_order");
    tov_reloc_status_type status =
        _tov_relocate_contents(howto, output, addend, std::span<tov_byte>(buffer, size), 0);
    if (status == TOV_RELOC_STATUS_OVERFLOW) {
      const char *name =
          order->kind == TOV_LINK_ORDER_SECTION_RELOC ? request->section->name : request->name;
      if (info->callbacks && info->callbacks->reloc_value_overflow)
        info->callbacks->reloc_value_overflow(info, nullptr, name, howto->name, addend, nullptr,
                                              nullptr, 0);
    } else if (status != TOV_RELOC_STATUS_OK) {
      _tov_abort_internal_error(kSource, 11496, "elf_reloc_link_order");
    }
    file_ptr at =
        static_cast<file_ptr>(order->offset * tov_file_target_byte_octets(output, output_section));
    if (!tov_set_section_contents(output, output_section, buffer, at, size)) return false;
  }

  tov_vma offset = order->offset;
  if (info->output_kind != 2) offset += output_section->virtual_address;
  Elf_Internal_Rela relocs[3] = {};
  for (unsigned i = 0; i < per; ++i) relocs[i].r_offset = offset;
  relocs[0].r_info = layout->arch_bits == 64 ? symbol_index << 32 | howto->type
                                             : symbol_index << 8 | (howto->type & 0xff);

  tov_byte *at = data->header->contents + uint64_t{data->count} * entry_size;
  if (is_rel) {
    layout->swap_rel_out(output, relocs, at);
  } else {
    relocs[0].r_addend = static_cast<int64_t>(addend);
    layout->swap_rela_out(output, relocs, at);
  }
  if (data->symbol_entries)
    data->symbol_entries[data->count] = slot;
  else if (slot)
    elflink_soft_assert(11530);  // nothing would give the relocation its symbol
  ++data->count;
  return true;
}
