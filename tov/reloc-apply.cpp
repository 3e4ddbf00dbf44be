// Applying relocations: the overflow tests, reading and patching a relocated field, the
// in-place and relocatable applications of one relocation entry, the contents of a
// section with all its relocations applied, and the default relocation and link slots
// that many target vectors share.

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "tov/compress.h"
#include "tov/tov.h"
#include "tov/link.h"
#include "tov/cursor.h"
#include "tov/writer.h"

namespace {

// Computes the value of a relocation and merges it into the bits of a field, after turning the
// field's address into an octet offset and checking it against both the section's limit and the
// buffer held in memory. The generic section path reads contents and entries, sends each entry
// either to field clearing or to full application, and reports the resulting status through the
// link callbacks. A second path takes an already resolved value and also tests the sum with the
// addend found in the field. Both end in the same masked read and write, which follow the target's
// byte order. Entries are changed in place during relocatable output, so address and addend must
// be used in the order the code has them.
constexpr const char kSource[] = "reloc.c";

// The mask of the n low bits; all 64 for n = 64.
constexpr tov_vma ones(unsigned n) { return n >= 64 ? ~tov_vma{0} : (tov_vma{1} << n) - 1; }

// The size of a section as relocations see it: a file opened only for writing is still
// growing its sections, otherwise the size before any relaxation or compression counts.
tov_size_type octet_limit(const tov *file, const asection *section) {
  if (file->access_mode == TOV_ACCESS_WRITE) return section->size;
  return section->original_size != 0 ? section->original_size : section->size;
}

// Gives the bits an overflow test looks at: those of an address, plus the field's own bits moved
// back to their unshifted place. With 32 address bits, a 32-bit field and a shift of 2 this is
// 0xffffffff | 0x3fffffffc = 0x3ffffffff. A shift of 64 or more is undefined in C++, hence the
// separate case.
tov_vma address_mask(unsigned address_bits, tov_vma fieldmask, unsigned right_shift) {
  return ones(address_bits) | (right_shift >= 64 ? 0 : fieldmask << right_shift);
}

bool is_elf(const tov *file) { return file->target->flavour == TOV_FLAVOUR_ELF; }

// A field of the howto's size at octet offset `octets` lies wholly inside `size` bytes.
bool field_fits(const reloc_howto_type *howto, size_t size, tov_size_type octets) {
  // The first comparison keeps the subtraction from wrapping, and no sum is formed that could
  // wrap. For 10 bytes, offset 7 and a 4-byte field, 10 - 7 = 3 is less than 4, so the field does
  // not fit.
  return octets <= size && howto->size_bytes <= size - octets;
}

// The octet offset of a field at `address` target bytes into the section; false when
// the product does not fit an offset at all.
bool field_octets(const tov *file, const asection *section, tov_size_type address,
                  tov_size_type *octets) {
  tov_size_type opb = tov_file_target_byte_octets(file, section);
  // Dividing the maximum finds a wrapping product before it is formed: with 2 octets per byte,
  // address 2^63 would come out as offset 0 and pass later range checks. The test for 0 guards the
  // division.
  if (opb != 0 && address > std::numeric_limits<tov_size_type>::max() / opb) return false;
  *octets = address * opb;
  return true;
}

// The common last step: the value is shifted into place and added to the part of the
// field that holds the in-place addend; bits outside field_mask are kept. The caller has
// checked that the field fits the contents.
void place_value(const reloc_howto_type *howto, tov *file, tov_vma relocation,
                 std::span<tov_byte> contents, tov_size_type octets) {
  // With a right shift of 2, bit position 0 and both masks 0x3ffffff, the value 0x1008 becomes
  // 0x402, and a field of 0x94000001 ends as 0x94000403: the in-place addend 1 is added and the
  // top bits stay.
  tov_vma v = (relocation >> howto->right_shift) << howto->bit_pos;
  if (howto->negate) v = -v;
  tov_vma x = read_reloc(file, contents, octets, howto);
  // The outer mask drops a carry out of the sum, so it cannot spill into neighbouring bits that
  // belong to something else.
  x = (x & ~howto->field_mask) | (((x & howto->addend_mask) + v) & howto->field_mask);
  write_reloc(file, x, contents, octets, howto);
}

unsigned file_address_bits(const tov *file) {
  return static_cast<unsigned>(tov_file_arch_address_bits(file));
}

}  // namespace

// With size 0, reading yields 0 and writing succeeds without touching a byte, so an entry that
// carries this howto changes no contents. The section routine below gives it to entries whose
// target was discarded.
const reloc_howto_type tov_none_howto = {
    .type = 0,
    .size_bytes = 0,
    .bit_size = 0,
    .right_shift = 0,
    .bit_pos = 0,
    .overflow_check = COMPLAIN_OVERFLOW_NONE,
    .addend_mask = 0,
    .field_mask = 0,
    .special_handler = nullptr,
    .name = "unused",
};

// Both masks cover the whole word, so the value is added to what the word already holds, and with
// no overflow test the high bits of a wider value are dropped silently. pc_from_field has no
// effect here because pc_relative is not set.
const reloc_howto_type tov_vrt32_howto = {
    .type = 0,
    .size_bytes = 4,
    .bit_size = 32,
    .right_shift = 0,
    .bit_pos = 0,
    .overflow_check = COMPLAIN_OVERFLOW_NONE,
    .pc_from_field = 1,
    .addend_mask = 0xffffffff,
    .field_mask = 0xffffffff,
    .special_handler = nullptr,
    .name = "VRT32",
};

// Cuts the value to the address bits, scales it to the field and looks at what remains above the
// field. For 8 bits, shift 0 and 32 address bits, signed accepts 0xffffff80 (-128) but not 0x80;
// either-sign accepts both and refuses 0x100; unsigned accepts 0xff and refuses both 0x100 and
// 0xffffff80.
tov_reloc_status_type tov_check_overflow(complain_overflow how, unsigned bit_size,
                                         unsigned right_shift, unsigned address_bits,
                                         tov_vma value) {
  // Without this return a zero-width field would count every bit as a sign bit, and nearly any
  // nonzero value would overflow.
  if (bit_size == 0) return TOV_RELOC_STATUS_OK;
  tov_vma fieldmask = ones(bit_size);
  tov_vma signmask = ~fieldmask;
  tov_vma addrmask = address_mask(address_bits, fieldmask, right_shift);
  tov_vma a = (value & addrmask) >> right_shift;
  switch (how) {
    case COMPLAIN_OVERFLOW_NONE:
      return TOV_RELOC_STATUS_OK;
    case COMPLAIN_OVERFLOW_SIGNED:
      // Halving the mask moves the field's top bit to the sign bits, so it has to agree with the
      // bits above it. For 8 bits signmask becomes ~0x7f.
      signmask = ~(fieldmask >> 1);
      [[fallthrough]];
    case COMPLAIN_OVERFLOW_EITHER_SIGN: {
      tov_vma ss = a & signmask;
      // The upper bits must be all clear or all set, where "all set" is judged only up to the
      // address width: a negative 32-bit address held in 64 bits has zeros above bit 31 after
      // masking.
      if (ss != 0 && ss != ((addrmask >> right_shift) & signmask)) return TOV_RELOC_STATUS_OVERFLOW;
      return TOV_RELOC_STATUS_OK;
    }
    case COMPLAIN_OVERFLOW_UNSIGNED:
      return (a & signmask) != 0 ? TOV_RELOC_STATUS_OVERFLOW : TOV_RELOC_STATUS_OK;
  }
  // Every enumerator returns above, so only a value outside the enumeration gets here.
  _tov_abort_internal_error(kSource, 495,
                            "tov_reloc_status_type tov_check_overflow(enum complain_overflow, "
                            "unsigned int, unsigned int, unsigned int, tov_vma)");
}

bool _tov_reloc_offset_in_range(const reloc_howto_type *howto, tov *file, asection *section,
                                tov_size_type octets) {
  tov_size_type limit = octet_limit(file, section);
  // A field of size 0 may sit exactly at the end.
  return octets <= limit && howto->size_bytes <= limit - octets;
}

tov_vma read_reloc(tov *file, std::span<const tov_byte> contents, tov_size_type octets,
                   const reloc_howto_type *howto) {
  const unsigned width = howto->size_bytes;
  if (width > 4 && width != 8)
    _tov_abort_internal_error(kSource, 565,
                              "tov_vma read_reloc(tov *, tov_byte *, reloc_howto_type *)");
  // Leaves before the offset is looked at, so an empty field reads as 0 and sets no error wherever
  // it lies.
  if (width == 0) return 0;
  tov_io::ByteCursor in(contents);
  in.seek(octets);
  std::span<const unsigned char> field = in.bytes(width);
  // The cursor's state is tested before the span is used, because field.data() may be used only
  // when all of its bytes were there. A result of 0 alone does not tell failure from a stored
  // zero; the error code does.
  if (!in.ok()) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return 0;
  }
  // The target's own accessors decide the byte order of the whole-word sizes.
  const tov_target *t = file->target;
  const tov_byte *p = field.data();
  switch (width) {
    case 1:
      return p[0];
    case 2:
      return t->data_get_u16(p);
    case 3:
      // The target's accessors used here come in 16, 32 and 64 bits only, so the 24-bit field
      // picks its order from data_endianness.
      return t->data_endianness == TOV_ORDER_BIG_ENDIAN ? tov_get_be24(p) : tov_get_le24(p);
    case 4:
      return t->data_get_u32(p);
    default:
      return t->data_get_u64(p);
  }
}

bool write_reloc(tov *file, tov_vma value, std::span<tov_byte> contents, tov_size_type octets,
                 const reloc_howto_type *howto) {
  const unsigned width = howto->size_bytes;
  if (width > 4 && width != 8)
    _tov_abort_internal_error(kSource, 604,
                              "void write_reloc(tov *, tov_vma, tov_byte *, reloc_howto_type *)");
  if (width == 0) return true;
  // The field is laid out by the target's own accessors, then stored through the checked
  // writer over the contents already there.
  const tov_target *t = file->target;
  // Eight bytes hold the widest size let through above; only the first `width` of them are set and
  // stored.
  tov_byte field[8];
  switch (width) {
    case 1:
      field[0] = static_cast<tov_byte>(value);
      break;
    case 2:
      t->data_put_16(value, field);
      break;
    case 3:
      if (t->data_endianness == TOV_ORDER_BIG_ENDIAN)
        tov_put_be24(value, field);
      else
        tov_put_le24(value, field);
      break;
    case 4:
      t->data_put_32(value, field);
      break;
    default:
      t->data_put_64(value, field);
      break;
  }
  tov_io::ByteWriter<false> out(std::in_place, contents);
  // The offset is compared at its full width before the cast to size_t, since a narrower size_t
  // could turn a huge offset into a small one that seems to fit.
  if (octets > contents.size())
    out.fail();
  else
    out.patch_bytes_at(static_cast<size_t>(octets), std::span<const tov_byte>(field, width));
  if (!out.ok()) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  return true;
}

// The order of steps matters: the special handler comes first and may end the work, then absolute
// symbols, then the range check, and only then is the value computed and the entry or the contents
// changed. For relocatable output the entry itself is rewritten, so applying the same entry twice
// would move it twice.
tov_reloc_status_type tov_apply_relocation(tov *file, arelent *reloc, std::span<tov_byte> data,
                                           asection *input, tov *output, char **message) {
  tov_reloc_status_type status = TOV_RELOC_STATUS_OK;
  asymbol *symbol = *reloc->symbol_slot;
  const reloc_howto_type *howto = reloc->howto;
  bool test_overflow = true;

  // A strong undefined symbol in a final application only marks the status. Unless the handler
  // ends the work, the field is still patched and UNDEFINED is returned at the end. Weak ones
  // resolve quietly with the section's and symbol's values.
  if (symbol->section == &tov_und_section && (symbol->flags & TOV_SYM_WEAK) == 0 && !output) {
    status = TOV_RELOC_STATUS_UNDEFINED;
    test_overflow = false;
  }

  if (howto && howto->special_handler) {
    tov_reloc_status_type cont =
        howto->special_handler(file, reloc, symbol, data.data(), input, output, message);
    // The handler's result is returned as it is, replacing an UNDEFINED noted above.
    if (cont != TOV_RELOC_STATUS_DEFAULT_PROCESSING) return cont;
  }

  // An absolute value does not move with any section, so in relocatable output only the position
  // of the field changes. This comes before the howto test, so such an entry passes even without a
  // howto.
  if (symbol->section == &tov_abs_section && output) {
    reloc->address += input->offset_in_destination;
    return TOV_RELOC_STATUS_OK;
  }

  if (!howto) return TOV_RELOC_STATUS_UNDEFINED;

  tov_size_type octets;
  // The tests run left to right because octets is set only when the first one succeeds. The buffer
  // is tested besides the section, since the contents handed in may be shorter than the section's
  // limit.
  if (!field_octets(file, input, reloc->address, &octets) ||
      !_tov_reloc_offset_in_range(howto, file, input, octets) ||
      !field_fits(howto, data.size(), octets))
    return TOV_RELOC_STATUS_OUT_OF_RANGE;

  asection *symsec = symbol->section;
  tov_vma relocation = (symsec->flags & TOV_SF_COMMON_SYMBOLS) ? 0 : symbol->value;

  tov_vma base;
  // Relocatable output with the addend kept in the entry stays relative to the output section. For
  // a symbol at 0x10 in a section placed at 0x200 of an output section at 0x400000, with addend 4,
  // the final value is 0x400214, while the relocatable one is 0x214.
  if ((output && !howto->addend_in_contents) || !symsec->destination_section)
    base = 0;
  else
    base = symsec->destination_section->virtual_address;
  base += symsec->offset_in_destination;
  // The base is scaled from target bytes to octets for such sections: at 2 octets per byte, 0x100
  // becomes 0x200. The symbol's value and the addend are added unscaled.
  if (is_elf(file) && (symsec->flags & TOV_SF_OCTET_UNITS))
    base *= tov_file_target_byte_octets(file, symsec);
  relocation += base + reloc->addend;

  if (howto->pc_relative) {
    tov_vma output_base =
        input->destination_section ? input->destination_section->virtual_address : 0;
    // Turns the address into a distance from the input section's final place. With value 0x400214
    // and the input placed at 0x400100 the distance is 0x114; with pc_from_field and a field at
    // address 8 it is 0x10c. The address must still be relative to the input section here, so this
    // precedes its adjustment below.
    relocation -= output_base + input->offset_in_destination;
    if (howto->pc_from_field) relocation -= reloc->address;
  }

  if (output) {
    // The entry now describes the output section. The patch further down still uses octets,
    // computed from the old address, because the buffer holds the input section.
    reloc->address += input->offset_in_destination;
    reloc->addend = relocation;
    // With the whole addend in the entry there is nothing to store in the contents; otherwise the
    // same value also goes into the field.
    if (!howto->addend_in_contents) return status;
  }

  if (howto->overflow_check != COMPLAIN_OVERFLOW_NONE && status == TOV_RELOC_STATUS_OK &&
      test_overflow)
    status = tov_check_overflow(howto->overflow_check, howto->bit_size, howto->right_shift,
                                file_address_bits(file), relocation);

  // The field is patched even after an overflow, with the value cut to the field; the caller
  // learns of it from the status alone.
  place_value(howto, file, relocation, data, octets);
  return status;
}

// Unlike the routine above, this one uses the sections' own addresses instead of their
// destination, leaves the entry's address alone and accepts a buffer that starts partway into the
// section. Failures before the addend is stored leave the entry as it was, but OUT_OF_RANGE comes
// after it.
tov_reloc_status_type tov_apply_relocation_relocatable(tov *file, arelent *reloc,
                                                       std::span<tov_byte> data,
                                                       tov_vma data_start_offset, asection *input,
                                                       char **message) {
  asymbol *symbol = *reloc->symbol_slot;
  const reloc_howto_type *howto = reloc->howto;

  if (howto && howto->special_handler) {
    // Handlers address the contents from the section's start; a buffer that starts later
    // has no such pointer, and none is made up past its front.
    void *section_start = data_start_offset == 0 ? data.data() : nullptr;
    tov_reloc_status_type cont =
        howto->special_handler(file, reloc, symbol, section_start, input, file, message);
    if (cont != TOV_RELOC_STATUS_DEFAULT_PROCESSING) return cont;
  }
  // The routine needs a description; without one there is nothing it can install.
  if (!howto) return TOV_RELOC_STATUS_UNDEFINED;

  // The entry already says all there is to say about an absolute symbol, unless the howto asks for
  // the addend itself to be written.
  if (symbol->section == &tov_abs_section && !howto->addend_only) return TOV_RELOC_STATUS_OK;

  asection *symsec = symbol->section;
  tov_vma relocation;
  // The symbol, the section address and any pc-relative correction are all left out in this case.
  if (howto->addend_only) {
    relocation = reloc->addend;
  } else {
    relocation = (symsec->flags & TOV_SF_COMMON_SYMBOLS) ? 0 : symbol->value;
    // Only an in-place addend takes in the symbol section's address; a value kept in the entry
    // stays relative to that section.
    if (howto->addend_in_contents) {
      tov_vma base = symsec->virtual_address;
      if (is_elf(file) && (symsec->flags & TOV_SF_OCTET_UNITS))
        base *= tov_file_target_byte_octets(file, symsec);
      relocation += base;
    }
    relocation += reloc->addend;
    if (howto->pc_relative) {
      relocation -= input->virtual_address;
      if (howto->pc_from_field && howto->addend_in_contents) relocation -= reloc->address;
    }
  }

  if (!howto->addend_in_contents) {
    reloc->addend = relocation;
    return TOV_RELOC_STATUS_OK;
  }
  reloc->addend = relocation;

  // The field must lie in the section and in the part of it these contents hold.
  tov_size_type octets;
  // octets counts from the section's start, the buffer from data_start_offset. With 16 bytes
  // starting at 0x100, a 4-byte field at 0x10c lies at 12 and fits, while one at 0x10e lies at 14
  // and does not.
  if (!field_octets(file, input, reloc->address, &octets) ||
      !_tov_reloc_offset_in_range(howto, file, input, octets) || octets < data_start_offset ||
      !field_fits(howto, data.size(), octets - data_start_offset))
    return TOV_RELOC_STATUS_OUT_OF_RANGE;

  tov_reloc_status_type status = TOV_RELOC_STATUS_OK;
  if (howto->overflow_check != COMPLAIN_OVERFLOW_NONE)
    status = tov_check_overflow(howto->overflow_check, howto->bit_size, howto->right_shift,
                                file_address_bits(file), relocation);
  place_value(howto, file, relocation, data, octets - data_start_offset);
  return status;
}

// Checks the section's limit, makes the value relative if the howto says so and leaves the buffer
// check, the overflow test and the patching to _tov_relocate_contents. Here value is taken as
// already resolved: no symbol or output section is added to it.
tov_reloc_status_type _tov_link_relocate_field(const reloc_howto_type *howto, tov *input,
                                               asection *input_section,
                                               std::span<tov_byte> contents, tov_vma address,
                                               tov_vma value, tov_vma addend) {
  tov_size_type octets;
  if (!field_octets(input, input_section, address, &octets) ||
      !_tov_reloc_offset_in_range(howto, input, input_section, octets))
    return TOV_RELOC_STATUS_OUT_OF_RANGE;
  tov_vma relocation = value + addend;
  if (howto->pc_relative) {
    // An input section without a destination counts as based at 0, leaving just its offset to
    // subtract.
    const asection *out = input_section->destination_section;
    relocation -= (out ? out->virtual_address : 0) + input_section->offset_in_destination;
    if (howto->pc_from_field) relocation -= address;
  }
  return _tov_relocate_contents(howto, input, relocation, contents, octets);
}

tov_reloc_status_type _tov_relocate_contents(const reloc_howto_type *howto, tov *file,
                                             tov_vma relocation, std::span<tov_byte> contents,
                                             tov_size_type octets) {
  if (!field_fits(howto, contents.size(), octets)) return TOV_RELOC_STATUS_OUT_OF_RANGE;
  // Negating before the overflow test makes the test see the value that is really added.
  if (howto->negate) relocation = -relocation;
  tov_vma x = read_reloc(file, contents, octets, howto);
  tov_reloc_status_type status = TOV_RELOC_STATUS_OK;

  if (howto->overflow_check != COMPLAIN_OVERFLOW_NONE) {
    // The value and the addend already in the field are brought to the scale of the
    // field's significant bits before their sum is tested.
    tov_vma fieldmask = ones(howto->bit_size);
    tov_vma signmask = ~fieldmask;
    tov_vma addrmask = address_mask(file_address_bits(file), fieldmask, howto->right_shift);
    tov_vma a = (relocation & addrmask) >> howto->right_shift;
    // The in-place addend is taken out of its bit position, so that a and b are both counted in
    // units of the field's lowest significant bit and can be added.
    tov_vma b = (x & howto->addend_mask & addrmask) >> howto->bit_pos;
    addrmask >>= howto->right_shift;

    switch (howto->overflow_check) {
      case COMPLAIN_OVERFLOW_SIGNED:
        signmask = ~(fieldmask >> 1);
        [[fallthrough]];
      case COMPLAIN_OVERFLOW_EITHER_SIGN: {
        tov_vma ss = a & signmask;
        if (ss != 0 && ss != (addrmask & signmask)) status = TOV_RELOC_STATUS_OVERFLOW;
        // Sign-extend the in-place addend from the top bit of the addend mask.
        ss = ((~howto->addend_mask >> 1) & howto->addend_mask) >> howto->bit_pos;
        // Flipping the sign bit and subtracting it extends the sign: for an addend mask of 0xff,
        // ss is 0x80 and b = 0xff gives 0x7f - 0x80 = -1. If the mask fills all 64 bits, ss is 0
        // and b stays as it is.
        b = (b ^ ss) - ss;
        tov_vma sum = a + b;
        // Two operands of equal sign whose sum has the other sign have overflowed. In a signed
        // 8-bit field, 0x70 + 0x20 = 0x90 sets bit 7 and is reported, while 0x70 - 0x20 = 0x50
        // passes. Masking with addrmask lets sums wrap at the address width.
        if ((~(a ^ b) & (a ^ sum) & signmask & addrmask) != 0) status = TOV_RELOC_STATUS_OVERFLOW;
        break;
      }
      case COMPLAIN_OVERFLOW_UNSIGNED: {
        tov_vma sum = (a + b) & addrmask;
        // The operands are tested along with the sum because the sum may wrap back to a small
        // number: in 32 address bits, 0xffffffff + 1 gives 0, and only a shows the overflow. For
        // 0xff + 1 in 8 bits it is the sum, 0x100, that shows it.
        if (((a | b | sum) & signmask) != 0) status = TOV_RELOC_STATUS_OVERFLOW;
        break;
      }
      default:
        _tov_abort_internal_error(kSource, 1305,
                                  "tov_reloc_status_type _tov_relocate_contents(reloc_howto_type "
                                  "*, tov *, tov_vma, tov_byte *)");
    }
  }

  // Reached on overflow too, so the truncated value is stored before the status is returned.
  x = (x & ~howto->field_mask) |
      (((x & howto->addend_mask) + ((relocation >> howto->right_shift) << howto->bit_pos)) &
       howto->field_mask);
  write_reloc(file, x, contents, octets, howto);
  return status;
}

// Zeroes just the bits under field_mask, so opcode or other bits sharing the field survive. An
// offset outside the section or the buffer changes nothing.
tov_reloc_status_type _tov_clear_reloc_field(const reloc_howto_type *howto, tov *file,
                                             asection *section, std::span<tov_byte> contents,
                                             tov_size_type octets) {
  if (!_tov_reloc_offset_in_range(howto, file, section, octets) ||
      !field_fits(howto, contents.size(), octets))
    return TOV_RELOC_STATUS_OUT_OF_RANGE;
  tov_vma x = read_reloc(file, contents, octets, howto);
  x &= ~howto->field_mask;
  // A range list entry of 0 would end the list early; 1 keeps it an empty range.
  if (section->name && strcmp(section->name, ".debug_ranges") == 0 && (howto->field_mask & 1))
    x |= 1;
  write_reloc(file, x, contents, octets, howto);
  return TOV_RELOC_STATUS_OK;
}

const reloc_howto_type *tov_reloc_howto_by_code(tov *file, tov_reloc_code code) {
  return file->target->howto_by_code(file, code);
}

const reloc_howto_type *tov_reloc_howto_by_name(tov *file, const char *name) {
  return file->target->howto_by_name(file, name);
}

bool _tov_unrecognized_reloc_type(tov *file, asection *section, unsigned type) {
  _tov_report_message("%pB: unrecognized relocation type %#x in section `%pA'", file, type,
                      section);
  _tov_report_message("is this version of the linker - %s - out of date ?", TOV_VERSION_TEXT);
  tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}

// Returns the relocated bytes, or NULL on failure. When the caller passes no buffer, the one
// obtained here is the caller's on success and is freed on failure; a buffer the caller passed in
// is never freed, but may be left partly patched. Relocatable output also hands the entries on to
// the output section.
tov_byte *_tov_generic_relocated_contents(tov *output, tov_link_info *info, tov_link_order *order,
                                          tov_byte *data, bool relocatable, asymbol **symbols) {
  asection *input_section = order->input_section;
  tov *input = input_section->owner;
  // A size in bytes that covers one pointer per entry and the closing NULL: with 8-byte pointers,
  // 32 bytes leave room for 3 entries. Negative means failure, and 0 means the contents are
  // returned as read.
  long reloc_size = tov_reloc_array_size(input, input_section);
  if (reloc_size < 0) return nullptr;

  // Remembers whether the buffer came from the caller, since the read below may replace data and
  // fail() must know which one it may free.
  tov_byte *original = data;
  if (!tov_read_whole_section(input, input_section, &data)) return nullptr;
  if (!data) return nullptr;
  if (reloc_size == 0) return data;

  auto *relocs = static_cast<arelent **>(tov_malloc(static_cast<tov_size_type>(reloc_size)));
  auto fail = [&]() -> tov_byte * {
    free(relocs);
    if (!original) free(data);
    return nullptr;
  };
  if (!relocs) return fail();
  long count = tov_read_relocs(input, input_section, relocs, symbols);
  if (count < 0) return fail();
  if (count == 0 || !*relocs) {
    free(relocs);
    return data;
  }
  // The count must fit the array that was sized for it, the closing NULL included.
  if (static_cast<unsigned long>(count) >= static_cast<unsigned long>(reloc_size) / sizeof *relocs)
    return fail();

  // The buffer holds the section up to its octet limit, the extent relocations may touch.
  const std::span<tov_byte> contents(data, octet_limit(input, input_section));
  const tov_link_callbacks *cb = info->callbacks;
  for (long i = 0; i < count && relocs[i]; ++i) {
    arelent *r = relocs[i];
    char *message = nullptr;
    asymbol *symbol = r->symbol_slot ? *r->symbol_slot : nullptr;
    if (!symbol) {
      cb->error_message("%X%P: %pB(%pA): error: relocation for offset %V has no value\n", input,
                        input_section, r->address);
      return fail();
    }

    asection *symsec = symbol->section;
    // A symbol counts as discarded when its section was sent to the absolute section, apart from
    // two special_info_kind values, or when a debug section refers to an undefined symbol while
    // the output file is itself the head of the input list. Symbols that are absolute themselves
    // are excluded first, since they hold real values.
    bool discarded = symsec && symsec != &tov_abs_section &&
                     ((symsec->destination_section == &tov_abs_section &&
                       symsec->special_info_kind != 4 && symsec->special_info_kind != 2) ||
                      (symsec == &tov_und_section && (input_section->flags & TOV_SF_DEBUG_INFO) &&
                       info->input_files == info->output_file));

    tov_reloc_status_type status;
    if (discarded) {
      // Clearing needs a howto to know the field. The result is not looked at: a field out of
      // range is left alone and gives no message, as status is set to OK below.
      if (r->howto) {
        tov_size_type octets;
        if (field_octets(input, input_section, r->address, &octets) &&
            _tov_reloc_offset_in_range(r->howto, input, input_section, octets))
          _tov_clear_reloc_field(r->howto, input, input_section, contents, octets);
      }
      // The entry is kept but made harmless, pointing at the absolute section's symbol with no
      // addend and no field, so relocatable output can still store it in its place.
      r->symbol_slot = &tov_abs_section.symbol;
      r->addend = 0;
      r->howto = &tov_none_howto;
      status = TOV_RELOC_STATUS_OK;
    } else {
      status = tov_apply_relocation(input, r, contents, input_section,
                                    relocatable ? output : nullptr, &message);
    }

    if (relocatable) {
      asection *os = input_section->destination_section;
      // reloc_count doubles as the next free index, so output_relocs must already have room for
      // every entry added here. The array stores the pointers themselves; freeing relocs at the
      // end frees only the temporary list, not the entries.
      os->output_relocs[os->reloc_count++] = r;
    }

    // Undefined symbols, hazards, overflows and unknown statuses are reported and the loop goes
    // on, so one pass can report several problems. Out of range and not supported end the work and
    // return NULL.
    switch (status) {
      case TOV_RELOC_STATUS_OK:
        break;
      case TOV_RELOC_STATUS_UNDEFINED:
        cb->undefined_reference(info, symbol->name, input, input_section, r->address, true);
        break;
      case TOV_RELOC_STATUS_HAZARD:
        if (!message) _tov_assertion_failed(kSource, 8577);
        cb->reloc_hazard_report(info, message, input, input_section, r->address);
        break;
      case TOV_RELOC_STATUS_OVERFLOW:
        cb->reloc_value_overflow(info, nullptr, symbol->name, r->howto->name, r->addend, input,
                                 input_section, r->address);
        break;
      case TOV_RELOC_STATUS_OUT_OF_RANGE:
        cb->error_message("%X%P: %pB(%pA): relocation \"%pR\" goes out of range\n", input,
                          input_section, r);
        return fail();
      case TOV_RELOC_STATUS_NOT_SUPPORTED:
        cb->error_message("%X%P: %pB(%pA): relocation \"%pR\" is not supported\n", input,
                          input_section, r);
        return fail();
      default:
        cb->error_message("%X%P: %pB(%pA): relocation \"%pR\" returns an unrecognized value %x\n",
                          input, input_section, r, static_cast<unsigned>(status));
        break;
    }
  }
  free(relocs);
  return data;
}

// ---------------------------------------------------------------------------------------
// Default slot routines

const reloc_howto_type *_tov_default_howto_by_code(tov *file, tov_reloc_code code) {
  // Only the constructor code on a 32-bit architecture has an answer. Unlike the two routines
  // below, a miss returns NULL without setting an error.
  if (code == TOV_RELOC_CTOR && file->architecture && file->architecture->address_bits == 32)
    return &tov_vrt32_howto;
  return nullptr;
}

const reloc_howto_type *_tov_no_howto_by_code(tov *, tov_reloc_code) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return nullptr;
}

const reloc_howto_type *_tov_no_howto_by_name(tov *, const char *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return nullptr;
}

long _tov_no_dynamic_relocs(tov *, arelent **, asymbol **) {
  // The result is a count, so -1 marks failure where 0 would mean "no relocations".
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return -1;
}

void _tov_generic_attach_relocs(tov *, asection *section, arelent **relocs, unsigned count) {
  // Keeps the caller's array without copying it, so the array must live as long as the section
  // uses it. The flag is set or cleared together with the count, so that the two agree.
  section->output_relocs = relocs;
  section->reloc_count = count;
  if (count != 0)
    section->flags |= TOV_SF_HAS_RELOCATIONS;
  else
    section->flags &= ~TOV_SF_HAS_RELOCATIONS;
}

bool _tov_generic_relax_pass(tov *, asection *, tov_link_info *info, bool *again) {
  // The message does not change the result: the routine still returns true.
  if (info->output_kind == 2 && info->callbacks && info->callbacks->error_message)
    info->callbacks->error_message("%P%F: --relax and -r may not be used together\n");
  *again = false;
  return true;
}

bool _tov_drop_unused_sections_noop(tov *, tov_link_info *) { return true; }

bool _tov_generic_match_section_flags(tov_link_info *, section_flag_conditions *conditions,
                                      asection *) {
  // Having no conditions matches every section; any conditions at all are refused with a message,
  // whatever they contain.
  if (conditions) {
    _tov_report_message("INPUT_SECTION_FLAGS are not supported");
    return false;
  }
  return true;
}

bool _tov_merge_mergeable_noop(tov *, tov_link_info *) { return true; }
