// Compilation units of ".debug_info": unit headers, abbreviation tables (cached by their
// offset in ".debug_abbrev"), the attribute-value reader every part of the reader uses,
// and the strings and addresses that DWARF 5 reaches through index tables.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "support/hashtab.h"
#include "support/splay.h"
#include "tov/dwarf/dwarf2-internal.h"
#include "tov/elf/elf-tov.h"
#include "tov/opncls-debug.h"

using tov_io::ByteCursor;

namespace {

// Turns the info buffer into comp_unit records, one per call of stash_comp_unit, in stored order.
// Each call checks the header, gets the abbreviation table from the cache or parses it, and reads
// the unit entry through _tov_dwarf2_read_form_value, which loads string and address sections as
// forms need them. Finished units go into a list and into a splay tree keyed by byte range, where
// _tov_dwarf2_find_unit_for_offset looks before it parses further. The file's info_buffer and
// info_cursor have to be set first, and a unit that cannot be read ends the parsing of that file.
constexpr const char kDebugDirectory[] = "/usr/local/lib/debug";

// A fixed-size value; with too few bytes left it reads as 0 and the cursor moves to the
// end, so the next attribute meets the end and fails there.
uint64_t fixed(ByteCursor &c, unsigned width) {
  if (c.remaining() < width) {
    c.seek(c.size());
    return 0;
  }
  return c.uint_n(width);
}

// Decodes on a copy of the cursor, so that a number cut off by the end does not leave the real one
// in a failed state: it is moved to the end and the value is 0, as in fixed.
uint64_t uleb(ByteCursor &c) {
  ByteCursor t = c;
  uint64_t v = t.uleb128();
  if (!t.ok()) {
    c.seek(c.size());
    return 0;
  }
  c = t;
  return v;
}

// The signed counterpart of uleb, with the same result for a number that is cut off.
int64_t sleb(ByteCursor &c) {
  ByteCursor t = c;
  int64_t v = t.sleb128();
  if (!t.ok()) {
    c.seek(c.size());
    return 0;
  }
  c = t;
  return v;
}

// The block points into the cursor's buffer and is not a copy, so it lives only as long as that
// buffer. A size beyond the remaining bytes gives an empty block with null data.
dwarf2_block block(ByteCursor &c, uint64_t size) {
  if (c.remaining() < size) {
    c.seek(c.size());
    return {0, nullptr};
  }
  std::span<const unsigned char> b = c.bytes(size);
  return {size, b.data()};
}

// A string at an offset of a loaded section whose buffer ends in a NUL.
const char *string_at(const tov_byte *buffer, uint64_t size, uint64_t offset) {
  if (!buffer || offset >= size) return nullptr;
  const char *s = reinterpret_cast<const char *>(buffer + offset);
  // An empty string is reported as null, so callers cannot tell it from a missing one.
  return *s ? s : nullptr;
}

// An offset of the unit's offset size; null (and the cursor at the end) when it is cut off.
bool read_offset(const comp_unit *unit, ByteCursor &c, uint64_t *offset) {
  if (c.remaining() < unit->offset_size) {
    c.seek(c.size());
    return false;
  }
  *offset = c.uint_n(unit->offset_size);
  return true;
}

// The offset goes to the loader as well, which reports one that lies beyond the section. The
// result points into the file's string buffer.
const char *read_strp(comp_unit *unit, ByteCursor &c) {
  uint64_t offset;
  if (!read_offset(unit, c, &offset)) return nullptr;
  dwarf2_debug_file *f = unit->file;
  if (!_tov_dwarf2_load_section(f, _tov_dwarf2_names(unit->state), DWARF_SECTION_STR, f->symbols,
                                offset, &f->str_buffer, &f->str_size))
    return nullptr;
  return string_at(f->str_buffer, f->str_size, offset);
}

const char *read_line_strp(comp_unit *unit, ByteCursor &c) {
  uint64_t offset;
  if (!read_offset(unit, c, &offset)) return nullptr;
  dwarf2_debug_file *f = unit->file;
  if (!_tov_dwarf2_load_section(f, _tov_dwarf2_names(unit->state), DWARF_SECTION_LINE_STR,
                                f->symbols, offset, &f->line_str_buffer, &f->line_str_size))
    return nullptr;
  return string_at(f->line_str_buffer, f->line_str_size, offset);
}

// The offset is read before the alternate file is opened, so the cursor moves past the value even
// if that file cannot be found, and the next attribute still starts in the right place.
const char *read_alt_strp(comp_unit *unit, ByteCursor &c) {
  uint64_t offset;
  if (!read_offset(unit, c, &offset)) return nullptr;
  dwarf2_debug *state = unit->state;
  if (!state || !_tov_dwarf2_open_alt_file(unit)) return nullptr;
  dwarf2_debug_file *alt = &state->alt_file;
  if (!_tov_dwarf2_load_section(alt, _tov_dwarf2_names(state), DWARF_SECTION_ALT_STR, nullptr,
                                offset, &alt->str_buffer, &alt->str_size))
    return nullptr;
  return string_at(alt->str_buffer, alt->str_size, offset);
}

// Indexed strings and addresses are read at once when the unit's base is known; the unit
// entry itself names the bases, possibly after the attributes that need them.
void indexed_string(dwarf2_attribute *attr, comp_unit *unit, uint64_t index) {
  attr->index = index;
  attr->u.str = nullptr;
  // A base of 0 means not known yet. Only the index is kept then, and _tov_dwarf2_resolve_pending
  // does the lookup once the unit entry has been read.
  if (unit->str_offsets_base)
    attr->u.str = _tov_dwarf2_read_indexed_string(index, unit);
  else
    attr->pending_index = true;
}

void indexed_address(dwarf2_attribute *attr, comp_unit *unit, uint64_t index) {
  attr->index = index;
  if (unit->addr_base) {
    attr->u.val = _tov_dwarf2_read_indexed_address(index, unit);
  } else {
    // Until it is resolved the value is the bare index, so code that wants an address must resolve
    // the attribute first.
    attr->u.val = index;
    attr->pending_index = true;
  }
}

// The numbered forms have consecutive codes and are tested as a range; DW_FORM_strx lies outside
// it and needs its own test.
bool is_strx(uint32_t form) {
  return form == DW_FORM_strx || (form >= DW_FORM_strx1 && form <= DW_FORM_strx4);
}
bool is_addrx(uint32_t form) {
  return form == DW_FORM_addrx || (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4);
}

}  // namespace

// Text beyond 511 characters is cut. The error is set after the report, so the caller finds
// TOV_ERR_BAD_VALUE whatever the reporting did.
void _tov_dwarf2_error(const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  _tov_report_message("%s", text);
  tov_set_error(TOV_ERR_BAD_VALUE);
}

// Starts at the unit's length field, so a cursor position is the same as an offset within the
// unit.
ByteCursor _tov_dwarf2_unit_cursor(const comp_unit *unit) {
  return ByteCursor(unit->start, static_cast<size_t>(unit->end - unit->start), unit->big_endian);
}

// Reads an address of the unit's size; with too few bytes left it gives 0 and ends the cursor, as
// fixed does.
uint64_t read_address(const comp_unit *unit, ByteCursor &c) {
  unsigned size = unit->address_size;
  if (c.remaining() < size) {
    c.seek(c.size());
    return 0;
  }
  uint64_t v = c.uint_n(size);
  // On targets that sign-extend addresses the top bit is copied upwards: a four-byte 0x80000000
  // becomes 0xffffffff80000000. The size test also keeps the shift below 64 bits, beyond which it
  // would be undefined.
  if (unit->sign_extend && size < 8 && (v >> (size * 8 - 1)) & 1) v |= ~uint64_t{0} << (size * 8);
  return v;
}

// Tells whether the value may be used as a number. Callers ask first, because the same union also
// holds strings and blocks.
bool _tov_dwarf2_form_is_integer(const dwarf2_attribute *attr) {
  switch (attr->form) {
    case DW_FORM_addr:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_ref_addr:
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
    case DW_FORM_sec_offset:
    case DW_FORM_flag_present:
    case DW_FORM_addrx:
    case DW_FORM_ref_sig8:
    case DW_FORM_implicit_const:
    case DW_FORM_addrx1:
    case DW_FORM_addrx2:
    case DW_FORM_addrx3:
    case DW_FORM_addrx4:
    case DW_FORM_GNU_ref_alt:
    // A range list named by its index in the unit's offsets table.
    case DW_FORM_rnglistx:
      return true;
    default:
      return false;
  }
}

// Tells whether the value is in u.str. That pointer may still be null, for an empty string or one
// that could not be read.
bool _tov_dwarf2_form_is_string(const dwarf2_attribute *attr) {
  switch (attr->form) {
    case DW_FORM_string:
    case DW_FORM_strp:
    case DW_FORM_strx:
    case DW_FORM_line_strp:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4:
    case DW_FORM_GNU_strp_alt:
      return true;
    default:
      return false;
  }
}

bool _tov_dwarf2_read_form_value(dwarf2_attribute *attr, uint32_t form, int64_t implicit_const,
                                 comp_unit *unit, ByteCursor &c) {
  // DW_FORM_indirect names the real form in the data; it may not name itself again, so
  // the data cannot make this loop.
  if (form == DW_FORM_indirect) {
    if (c.at_end()) {
      _tov_dwarf2_error("DWARF error: info pointer extends beyond end of attributes");
      return false;
    }
    form = static_cast<uint32_t>(uleb(c));
    // An implicit constant normally comes from the abbreviation; when named through
    // DW_FORM_indirect it follows the form code in the data.
    if (form == DW_FORM_implicit_const) implicit_const = sleb(c);
    if (form == DW_FORM_indirect) {
      _tov_dwarf2_error("DWARF error: invalid or unhandled FORM value: %#x", form);
      return false;
    }
  }
  // The two exempt forms take no bytes from the data, so they may stand at the very end of the
  // unit.
  if (c.at_end() && form != DW_FORM_flag_present && form != DW_FORM_implicit_const) {
    _tov_dwarf2_error("DWARF error: info pointer extends beyond end of attributes");
    return false;
  }
  attr->form = form;
  attr->pending_index = false;
  attr->index = 0;
  attr->u.val = 0;
  switch (form) {
    case DW_FORM_addr:
      attr->u.val = read_address(unit, c);
      break;
    case DW_FORM_block2:
      // The inner call runs first and moves the cursor past the length, so block starts at the
      // contents.
      attr->u.blk = block(c, fixed(c, 2));
      break;
    case DW_FORM_block4:
      attr->u.blk = block(c, fixed(c, 4));
      break;
    case DW_FORM_data2:
    case DW_FORM_ref2:
      attr->u.val = fixed(c, 2);
      break;
    case DW_FORM_data4:
    case DW_FORM_ref4:
      attr->u.val = fixed(c, 4);
      break;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      attr->u.val = fixed(c, 8);
      break;
    case DW_FORM_string: {
      std::span<const unsigned char> rest = c.rest();
      // A string counts only if its NUL lies within the cursor's bytes. The pointer then goes
      // straight into the buffer, and the skip covers the NUL too.
      const void *nul = memchr(rest.data(), 0, rest.size());
      if (!nul) {
        c.seek(c.size());
        attr->u.str = nullptr;
      } else {
        size_t length = static_cast<const unsigned char *>(nul) - rest.data();
        attr->u.str = length ? reinterpret_cast<const char *>(rest.data()) : nullptr;
        c.skip(length + 1);
      }
      break;
    }
    case DW_FORM_block:
    case DW_FORM_exprloc:
      attr->u.blk = block(c, uleb(c));
      break;
    case DW_FORM_block1:
      attr->u.blk = block(c, fixed(c, 1));
      break;
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_ref1:
      attr->u.val = fixed(c, 1);
      break;
    case DW_FORM_sdata:
      attr->u.sval = sleb(c);
      break;
    case DW_FORM_strp:
      attr->u.str = read_strp(unit, c);
      break;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
      attr->u.val = uleb(c);
      break;
    case DW_FORM_ref_addr:
      // DWARF 2 stored this reference in the size of an address; from version 3 on it has the size
      // of an offset.
      attr->u.val = fixed(c, unit->version == 2 ? unit->address_size : unit->offset_size);
      break;
    case DW_FORM_sec_offset:
    case DW_FORM_GNU_ref_alt:
      attr->u.val = fixed(c, unit->offset_size);
      break;
    case DW_FORM_flag_present:
      attr->u.val = 1;
      break;
    case DW_FORM_strx:
      indexed_string(attr, unit, uleb(c));
      break;
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4:
      // The distance between the consecutive form codes gives the width: DW_FORM_strx3 is 2 past
      // DW_FORM_strx1, so 2 + 1 = 3 bytes are read. The addrx forms work the same way.
      indexed_string(attr, unit, fixed(c, form - DW_FORM_strx1 + 1));
      break;
    case DW_FORM_addrx:
      indexed_address(attr, unit, uleb(c));
      break;
    case DW_FORM_addrx1:
    case DW_FORM_addrx2:
    case DW_FORM_addrx3:
    case DW_FORM_addrx4:
      indexed_address(attr, unit, fixed(c, form - DW_FORM_addrx1 + 1));
      break;
    case DW_FORM_data16:
      // Sixteen bytes do not fit in u.val, so the value is kept as a block.
      attr->u.blk = block(c, 16);
      break;
    case DW_FORM_line_strp:
      attr->u.str = read_line_strp(unit, c);
      break;
    case DW_FORM_implicit_const:
      // Stored as DW_FORM_sdata, so later code need not know that the constant came from the
      // abbreviation.
      attr->form = DW_FORM_sdata;
      attr->u.sval = implicit_const;
      break;
    case DW_FORM_GNU_strp_alt:
      attr->u.str = read_alt_strp(unit, c);
      break;
    default:
      _tov_dwarf2_error("DWARF error: invalid or unhandled FORM value: %#x", form);
      return false;
  }
  return true;
}

bool _tov_dwarf2_read_attribute(dwarf2_attribute *attr, const dwarf2_abbrev_attr *spec,
                                comp_unit *unit, ByteCursor &c) {
  attr->name = spec->name;
  return _tov_dwarf2_read_form_value(attr, spec->form, spec->implicit_const, unit, c);
}

// Call this only once the unit's bases are set. The flag is cleared first, so a second call
// changes nothing. If the unit named no base, the index counts from the start of the section.
void _tov_dwarf2_resolve_pending(dwarf2_attribute *attr, comp_unit *unit) {
  if (!attr->pending_index) return;
  attr->pending_index = false;
  if (is_strx(attr->form))
    attr->u.str = _tov_dwarf2_read_indexed_string(attr->index, unit);
  else if (is_addrx(attr->form))
    attr->u.val = _tov_dwarf2_read_indexed_address(attr->index, unit);
}

// Goes through two tables: the index picks an entry in the offsets section, and that entry is an
// offset into the string section. With 4-byte offsets, a base of 8 and index 3, the entry is at 3
// * 4 + 8 = 20. Null stands for any failure, including an index out of range.
const char *_tov_dwarf2_read_indexed_string(uint64_t index, comp_unit *unit) {
  dwarf2_debug *state = unit->state;
  if (!state) return nullptr;
  dwarf2_debug_file *f = unit->file;
  const dwarf_debug_section *names = _tov_dwarf2_names(state);
  if (!_tov_dwarf2_load_section(f, names, DWARF_SECTION_STR, f->symbols, 0, &f->str_buffer,
                                &f->str_size) ||
      !_tov_dwarf2_load_section(f, names, DWARF_SECTION_STR_OFFSETS, f->symbols, 0,
                                &f->str_offsets_buffer, &f->str_offsets_size))
    return nullptr;
  unsigned width = unit->offset_size;
  if (width != 4 && width != 8) return nullptr;
  // The product and the sum are both checked before they are formed, so a huge index cannot wrap
  // round to a position that looks valid.
  if (index > UINT64_MAX / width) return nullptr;
  uint64_t at = index * width;
  if (at > UINT64_MAX - unit->str_offsets_base) return nullptr;
  at += unit->str_offsets_base;
  // Subtracting avoids a sum that could overflow. For a section of 24 bytes and a width of 4,
  // position 20 passes and 21 fails.
  if (at > f->str_offsets_size || width > f->str_offsets_size - at) return nullptr;
  ByteCursor c(f->str_offsets_buffer, static_cast<size_t>(f->str_offsets_size), unit->big_endian);
  c.seek(at);
  uint64_t offset = c.uint_n(width);
  // The loader was given offset 0, so the bounds check on the real offset is the one in string_at.
  return string_at(f->str_buffer, f->str_size, offset);
}

// Works like the string lookup, except that the table holds the value itself. A result of 0 may be
// a failure or a stored 0, and the caller cannot tell which.
uint64_t _tov_dwarf2_read_indexed_address(uint64_t index, comp_unit *unit) {
  dwarf2_debug_file *f = unit->file;
  if (!_tov_dwarf2_load_section(f, _tov_dwarf2_names(unit->state), DWARF_SECTION_ADDR, f->symbols,
                                0, &f->addr_buffer, &f->addr_size))
    return 0;
  unsigned width = unit->address_size;
  if (width != 4 && width != 8) return 0;
  if (index > UINT64_MAX / width) return 0;
  uint64_t at = index * width;
  if (at > UINT64_MAX - unit->addr_base) return 0;
  at += unit->addr_base;
  if (at > f->addr_size || width > f->addr_size - at) return 0;
  ByteCursor c(f->addr_buffer, static_cast<size_t>(f->addr_size), unit->big_endian);
  c.seek(at);
  return read_address(unit, c);
}

namespace {

// The end of the unit's table in the loaded ".debug_addr". A DWARF 5 table starts with a
// header (length, version 5, address and segment sizes) just before the address base; its
// length bounds the table. Without such a header the table runs to the section's end.
uint64_t unit_address_table_end(const comp_unit *unit) {
  const dwarf2_debug_file *f = unit->file;
  uint64_t size = f->addr_size;
  // The length field takes 4 bytes, or 12 with the 64-bit escape, and the version and the two
  // sizes take 4 more.
  unsigned header = unit->offset_size == 8 ? 16 : 8;
  if (unit->version < 5 || unit->addr_base < header || unit->addr_base > size) return size;
  ByteCursor c(f->addr_buffer, static_cast<size_t>(size), unit->big_endian);
  c.seek(unit->addr_base - header);
  uint64_t length;
  if (unit->offset_size == 8) {
    if (c.u32() != 0xffffffffu) return size;
    length = c.u64();
  } else {
    length = c.u32();
    if (length >= 0xfffffff0u) return size;
  }
  if (!c.ok() || c.u16() != 5 || length < 4) return size;
  // With a base of 8 and a length of 36, the count starts at 4 and the table ends at 40, which
  // leaves 32 bytes, or four 8-byte addresses.
  uint64_t start = unit->addr_base - 4;  // the length counts from the version on
  return length > size - start ? size : start + length;
}

}  // namespace

// A stricter lookup than _tov_dwarf2_read_indexed_address: it also refuses an index beyond the
// unit's own table, where the section may already hold another unit's addresses. Without an
// address base it gives 0 and does not count from the start of the section.
uint64_t _tov_dwarf2_read_unit_table_address(uint64_t index, comp_unit *unit) {
  if (!unit->addr_base) return 0;
  // This has to come before unit_address_table_end, which reads the address buffer without loading
  // it.
  uint64_t address = _tov_dwarf2_read_indexed_address(index, unit);  // loads the section
  unsigned width = unit->address_size;
  if (!address || width == 0) return 0;
  uint64_t end = unit_address_table_end(unit);
  if (end < unit->addr_base || index >= (end - unit->addr_base) / width) return 0;
  return address;
}

// ---------------------------------------------------------------------------------------
// Abbreviation tables

const dwarf2_abbrev *_tov_dwarf2_lookup_abbrev(const dwarf2_abbrev_table *table, uint64_t number) {
  if (!table || number == 0) return nullptr;
  // A dense table holds the numbers 1 to count without a gap, so number 5 is records[4]. Other
  // tables are bisected, which needs the records sorted by number.
  if (table->dense) return number <= table->count ? &table->records[number - 1] : nullptr;
  const dwarf2_abbrev *end = table->records + table->count;
  const dwarf2_abbrev *it =
      std::lower_bound(static_cast<const dwarf2_abbrev *>(table->records), end, number,
                       [](const dwarf2_abbrev &a, uint64_t n) { return a.number < n; });
  return it != end && it->number == number ? it : nullptr;
}

namespace {

// Hash and equality look at the offset alone, so a key with nothing else filled in finds the
// table.
uint32_t _tov_dwarf2_abbrev_table_hash(const void *entry) {
  return sup::pointer_hash(reinterpret_cast<const void *>(
      static_cast<uintptr_t>(static_cast<const dwarf2_abbrev_table *>(entry)->offset)));
}
int _tov_dwarf2_abbrev_table_equal(const void *entry, const void *key) {
  return static_cast<const dwarf2_abbrev_table *>(entry)->offset ==
         static_cast<const dwarf2_abbrev_table *>(key)->offset;
}

}  // namespace

sup::open_hash_table *_tov_dwarf2_new_abbrev_cache() {
  return sup::open_hash_create_with_allocator(
      10, _tov_dwarf2_abbrev_table_hash, _tov_dwarf2_abbrev_table_equal, nullptr, calloc, free);
}

// Units that name the same offset share one table through the cache, so callers must not change
// it. Its memory comes from the owner's pool and is not freed here. Null means that the section
// could not be loaded or memory ran out; a table without records is still returned as a table.
const dwarf2_abbrev_table *_tov_dwarf2_read_abbrevs(dwarf2_debug_file *file, uint64_t offset) {
  dwarf2_abbrev_table key{};
  key.offset = offset;
  if (file->abbrev_cache)
    if (void *known = sup::open_hash_find(file->abbrev_cache, &key))
      return static_cast<const dwarf2_abbrev_table *>(known);
  tov *owner = file->owner;
  if (!_tov_dwarf2_load_section(file, _tov_dwarf2_names(file->state), DWARF_SECTION_ABBREV,
                                file->symbols, offset, &file->abbrev_buffer, &file->abbrev_size))
    return nullptr;

  // No byte order is given, because the table consists of single bytes and LEB128 numbers.
  ByteCursor c(file->abbrev_buffer, static_cast<size_t>(file->abbrev_size));
  c.seek(offset);
  std::vector<dwarf2_abbrev> records;
  std::vector<dwarf2_abbrev_attr> attrs;
  std::vector<size_t> first_attr;
  std::unordered_set<uint64_t> seen;
  while (c.ok() && !c.at_end()) {
    uint64_t number = c.uleb128();
    // A number seen before ends the table just as 0 does. This keeps a table that lacks its
    // terminator from running on into the next one, where the numbers start again.
    if (!c.ok() || number == 0 || !seen.insert(number).second) break;
    dwarf2_abbrev a{};
    a.number = number;
    a.tag = static_cast<uint32_t>(c.uleb128());
    a.has_children = c.u8() != 0;
    // Kept as an index, because attrs may move its elements while it grows. Pointers are made only
    // once the attributes are in the pool.
    size_t first = attrs.size();
    for (;;) {
      uint64_t name = c.uleb128();
      uint64_t form = c.uleb128();
      // The form is read before this test because the list ends with a pair of zeros, and both
      // have to be consumed.
      if (!c.ok() || name == 0) break;
      int64_t implicit = -1;
      if (form == DW_FORM_implicit_const) implicit = c.sleb128();
      if (!c.ok()) break;
      attrs.push_back({static_cast<uint32_t>(name), static_cast<uint32_t>(form), implicit});
    }
    if (!c.ok()) {
      attrs.resize(first);  // a record cut off by the section's end is dropped
      break;
    }
    a.attr_count = static_cast<uint32_t>(attrs.size() - first);
    records.push_back(a);
    first_attr.push_back(first);
  }

  auto *table =
      static_cast<dwarf2_abbrev_table *>(tov_pool_zalloc(owner, sizeof(dwarf2_abbrev_table)));
  // At least one element is requested, so an empty table does not ask the pool for zero bytes.
  auto *recs = static_cast<dwarf2_abbrev *>(
      tov_pool_alloc(owner, sizeof(dwarf2_abbrev) * std::max<size_t>(records.size(), 1)));
  auto *pool_attrs = static_cast<dwarf2_abbrev_attr *>(
      tov_pool_alloc(owner, sizeof(dwarf2_abbrev_attr) * std::max<size_t>(attrs.size(), 1)));
  if (!table || !recs || !pool_attrs) return nullptr;
  if (!attrs.empty()) memcpy(pool_attrs, attrs.data(), sizeof(dwarf2_abbrev_attr) * attrs.size());
  // The attribute pointers are set before the sort: first_attr follows the stored order and would
  // no longer match the records afterwards.
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].attrs = pool_attrs + first_attr[i];
    recs[i] = records[i];
  }
  std::sort(recs, recs + records.size(),
            [](const dwarf2_abbrev &a, const dwarf2_abbrev &b) { return a.number < b.number; });
  table->offset = offset;
  table->count = records.size();
  table->records = recs;
  table->dense = true;
  // Sorted numbers 1, 2, 3 equal i + 1 throughout; 1, 2, 4 differs at i = 2, and lookups in that
  // table use bisection.
  for (size_t i = 0; i < records.size(); ++i)
    if (recs[i].number != i + 1) table->dense = false;
  // If the cache cannot take the table it is still returned, at the cost of parsing it again next
  // time.
  if (file->abbrev_cache)
    if (void **slot = sup::open_hash_slot(file->abbrev_cache, &key, sup::OPEN_HASH_INSERT))
      *slot = table;
  return table;
}

// ---------------------------------------------------------------------------------------
// The unit tree: units by the bytes they occupy in the info buffer

namespace {

// A half-open range of the info buffer: end is the first byte after the unit. Keys in the tree are
// allocated with malloc and released by _tov_dwarf2_free_unit_key.
struct unit_key {
  const tov_byte *start;
  const tov_byte *end;
};

// Because overlap counts as equal, a one-byte key finds the unit that contains it. For units at
// [0, 40) and [40, 80), byte 40 matches only the second. The order is consistent only while the
// ranges in the tree are disjoint, which stash_comp_unit checks before each insertion.
int _tov_dwarf2_compare_unit_ranges(sup::splay_dict_key a, sup::splay_dict_key b) {
  auto *x = reinterpret_cast<const unit_key *>(a);
  auto *y = reinterpret_cast<const unit_key *>(b);
  if (x->start < y->end && y->start < x->end) return 0;  // overlapping ranges are one key
  return x->start < y->start ? -1 : 1;
}

void _tov_dwarf2_free_unit_key(uintptr_t key) { free(reinterpret_cast<void *>(key)); }

bool unit_holds(const comp_unit *unit, const tov_byte *p) {
  return unit->start <= p && p < unit->end;
}

}  // namespace

// The offset counts from the start of the info buffer. A miss in the tree makes this parse further
// units, which stay in the lists and the tree as a side effect. Null means that the offset is out
// of range or that parsing ended before reaching it.
comp_unit *_tov_dwarf2_find_unit_for_offset(dwarf2_debug *state, dwarf2_debug_file *file,
                                            uint64_t offset) {
  if (!file->info_buffer || offset >= file->info_size) return nullptr;
  const tov_byte *p = file->info_buffer + offset;
  // A key on the stack is enough for a lookup; only an inserted key has to outlive the call.
  if (file->unit_tree) {
    unit_key key{p, p + 1};
    sup::splay_dict_node *node =
        sup::splay_dict_lookup(file->unit_tree, reinterpret_cast<sup::splay_dict_key>(&key));
    if (node) return reinterpret_cast<comp_unit *>(node->value);
  }
  // Units are parsed in order, so one not yet parsed can only lie further on.
  while (comp_unit *unit = stash_comp_unit(state, file))
    if (unit_holds(unit, p)) return unit;
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Parsing the next unit

namespace {

// A compilation directory written as "host.domain:/path" is the path alone.
const char *strip_host_prefix(const char *dir) {
  // The dot has to come before the first colon and may not be the first character. So
  // "host.lan:/src" becomes "/src", while "C:/src" stays as it is.
  const char *colon = strchr(dir, ':');
  if (!colon || colon[1] != '/') return dir;
  for (const char *p = dir + 1; p < colon; ++p)
    if (*p == '.') return colon + 1;
  return dir;
}

// Puts the cursor at the end of the buffer, so later calls of stash_comp_unit return null at once.
// One unreadable unit therefore also ends the reading of the units after it.
comp_unit *stop(dwarf2_debug_file *file) {
  file->info_cursor = file->info_buffer + file->info_size;
  return nullptr;
}

}  // namespace

// Parses the unit at info_cursor and returns null at the end of the data or on failure. The unit
// joins the tree and the lists only after its header and entry have been read, so a half-read one
// is not found there. Its memory comes from the owner's pool.
comp_unit *stash_comp_unit(dwarf2_debug *state, dwarf2_debug_file *file) {
  if (!file->info_cursor || !file->info_buffer) return nullptr;
  const tov_byte *info_end = file->info_buffer + file->info_size;
  if (file->info_cursor >= info_end) return nullptr;
  tov *owner = file->owner;
  bool big_endian = owner->target && owner->target->data_endianness == TOV_ORDER_BIG_ENDIAN;

  const tov_byte *start = file->info_cursor;
  ByteCursor c(start, static_cast<size_t>(info_end - start), big_endian);
  if (c.remaining() < 4) return stop(file);
  uint64_t length = c.u32();
  unsigned offset_size = 4;
  // This value is the DWARF escape for the 64-bit format: the real length follows in eight bytes,
  // and offsets in the unit take eight bytes as well.
  if (length == 0xffffffff) {
    length = c.u64();
    offset_size = 8;
  } else if (length == 0) {
    // A leading 0 is taken as the upper half of an eight-byte big-endian length, so the next four
    // bytes hold the rest. If they are 0 too, parsing stops below.
    length = c.u32();
    offset_size = 8;
  }
  if (!c.ok() || length == 0) return stop(file);
  if (length > c.remaining() || length <= 1) return stop(file);
  // The length does not count its own field: 0x2c after a four-byte field puts the end at 0x30.
  const tov_byte *end = start + c.pos() + length;
  // Header reads get a cursor that ends with the unit, so a short unit cannot take bytes from the
  // next one.
  ByteCursor h = c.sub(c.pos(), length);

  unsigned version = h.u16();
  if (version == 0) return stop(file);
  if (version < 2 || version > 5) {
    _tov_dwarf2_error(
        "DWARF error: found dwarf version '%u', this reader only handles version 2, 3, 4 and "
        "5 information",
        version);
    return stop(file);
  }
  unsigned address_size;
  uint64_t abbrev_offset;
  // Version 5 has a unit type and puts the address size before the abbreviation offset; older
  // versions have the offset first. Some types carry more fields, which are skipped so that h
  // stops at the unit entry.
  if (version == 5) {
    unsigned unit_type = h.u8();
    address_size = h.u8();
    abbrev_offset = h.uint_n(offset_size);
    if (unit_type == 4)
      h.skip(8);
    else if (unit_type == 2)
      h.skip(8 + offset_size);
  } else {
    abbrev_offset = h.uint_n(offset_size);
    address_size = h.u8();
  }
  // The header reads above are not checked one by one; this test covers them together.
  if (!h.ok()) return stop(file);
  if (address_size > 8) {
    _tov_dwarf2_error(
        "DWARF error: found address size '%u', this reader can not handle sizes greater than "
        "'%u'",
        address_size, 8u);
    return stop(file);
  }
  if (address_size != 2 && address_size != 4 && address_size != 8) {
    _tov_dwarf2_error(
        "DWARF error: found address size '%u', this reader can only handle address sizes '2', "
        "'4' and '8'",
        address_size);
    return stop(file);
  }
  const dwarf2_abbrev_table *abbrevs = _tov_dwarf2_read_abbrevs(file, abbrev_offset);
  if (!abbrevs) return stop(file);
  ByteCursor d(start, static_cast<size_t>(end - start), big_endian);
  // h counts from behind the length field and d from the unit's first byte, so the two positions
  // are added.
  d.seek(c.pos() + h.pos());
  uint64_t number = d.uleb128();
  if (!d.ok() || number == 0) return stop(file);
  const dwarf2_abbrev *abbrev = _tov_dwarf2_lookup_abbrev(abbrevs, number);
  if (!abbrev) {
    _tov_dwarf2_error("DWARF error: could not find abbrev number %u",
                      static_cast<unsigned>(number));
    return stop(file);
  }

  // The memory has to be zeroed, because a base of 0 is what marks a string or address base as not
  // yet known.
  auto *unit = static_cast<comp_unit *>(tov_pool_zalloc(owner, sizeof(comp_unit)));
  if (!unit) return stop(file);
  unit->owner = owner;
  unit->version = static_cast<int>(version);
  unit->address_size = static_cast<uint8_t>(address_size);
  unit->offset_size = static_cast<uint8_t>(offset_size);
  unit->abbrevs = abbrevs;
  unit->end = end;
  unit->state = state;
  unit->file = file;
  unit->start = start;
  unit->big_endian = big_endian;
  if (owner->target && owner->target->flavour == TOV_FLAVOUR_ELF && owner->target->backend_record)
    unit->sign_extend = elf_backend_flag(elf_backend_of(owner), ELF_BACKEND_SIGN_EXTEND_VMA);

  // Read the whole unit entry first: the bases it names apply to indexed strings,
  // addresses and range lists written before them.
  std::vector<dwarf2_attribute> attrs(abbrev->attr_count);
  for (uint32_t i = 0; i < abbrev->attr_count; ++i) {
    if (!_tov_dwarf2_read_attribute(&attrs[i], &abbrev->attrs[i], unit, d)) {
      unit->error = true;
      return stop(file);
    }
  }
  for (const dwarf2_attribute &a : attrs) {
    if (a.name == DW_AT_str_offsets_base && _tov_dwarf2_form_is_integer(&a))
      unit->str_offsets_base = a.u.val;
    else if (a.name == DW_AT_addr_base && _tov_dwarf2_form_is_integer(&a))
      unit->addr_base = a.u.val;
    else if (a.name == DW_AT_rnglists_base && _tov_dwarf2_form_is_integer(&a))
      unit->rnglists_base = a.u.val;
  }
  tov_vma low = 0, high = 0;
  bool high_relative = false;
  const dwarf2_attribute *ranges = nullptr;
  for (dwarf2_attribute &a : attrs) {
    _tov_dwarf2_resolve_pending(&a, unit);
    bool integer = _tov_dwarf2_form_is_integer(&a);
    switch (a.name) {
      case DW_AT_name:
        if (_tov_dwarf2_form_is_string(&a)) unit->name = a.u.str;
        break;
      case DW_AT_stmt_list:
        if (integer) {
          unit->has_line_program = true;
          unit->line_offset = a.u.val;
        }
        break;
      case DW_AT_low_pc:
        if (integer) {
          low = a.u.val;
          if (abbrev->tag == DW_TAG_compile_unit) unit->base_address = low;
        }
        break;
      case DW_AT_high_pc:
        if (integer) {
          high = a.u.val;
          high_relative = a.form != DW_FORM_addr;
        }
        break;
      case DW_AT_language:
        if (integer) unit->language = static_cast<uint32_t>(a.u.val);
        break;
      case DW_AT_comp_dir:
        if (!_tov_dwarf2_form_is_string(&a)) {
          _tov_report_message(
              "DWARF error: DW_AT_comp_dir attribute encountered with a non-string form");
          unit->comp_dir = nullptr;
        } else {
          unit->comp_dir = a.u.str ? strip_host_prefix(a.u.str) : nullptr;
        }
        break;
      case DW_AT_ranges:
        if (integer) ranges = &a;
        break;
      default:
        break;
    }
  }
  // Read only after the loop, when the unit's base_address is settled whatever the order of the
  // attributes.
  if (ranges && !_tov_dwarf2_read_ranges(unit, &unit->ranges, &file->address_trie, ranges->u.val,
                                         ranges->form == DW_FORM_rnglistx)) {
    unit->error = true;
    return stop(file);
  }
  // Added after the loop because DW_AT_low_pc may follow DW_AT_high_pc. A low of 0x1000 and a
  // relative high of 0x20 give 0x1020.
  if (high_relative) high += low;
  if (high != 0 &&
      !_tov_dwarf2_add_unit_range(unit, &unit->ranges, &file->address_trie, low, high)) {
    unit->error = true;
    return stop(file);
  }
  // d has passed the unit entry's attributes, so this points at whatever entry follows it.
  unit->first_die = start + d.pos();

  if (!file->unit_tree)
    file->unit_tree =
        sup::splay_dict_create(_tov_dwarf2_compare_unit_ranges, _tov_dwarf2_free_unit_key, nullptr);
  auto *key = static_cast<unit_key *>(malloc(sizeof(unit_key)));
  if (!key) return stop(file);
  key->start = unit->start;
  key->end = unit->end;
  // Units are cut from the buffer one after another, so an empty or overlapping range is an
  // internal error and not a matter of bad input. Inserting one would break the order of the tree.
  if (!(key->start < key->end) ||
      sup::splay_dict_lookup(file->unit_tree, reinterpret_cast<sup::splay_dict_key>(key)))
    _tov_abort_internal_error("dwarf2.c", __LINE__, "stash_comp_unit");
  sup::splay_dict_insert(file->unit_tree, reinterpret_cast<sup::splay_dict_key>(key),
                         reinterpret_cast<sup::splay_dict_value>(unit));

  // units is the newest end of the list and oldest_unit the other; older and newer link it in both
  // directions.
  unit->older = file->units;
  if (file->units)
    file->units->newer = unit;
  else
    file->oldest_unit = unit;
  file->units = unit;
  // A unit whose ranges are still empty also goes on a list of its own, and the flag records that
  // it is there.
  if (unit->ranges.high == 0) {
    unit->next_without_ranges = file->units_without_ranges;
    file->units_without_ranges = unit;
    unit->on_without_ranges = true;
  }
  // The next unit starts where this one's length says it ends, however much of it was read.
  file->info_cursor = end;
  return unit;
}

// ---------------------------------------------------------------------------------------
// The alternate debug file

bool _tov_dwarf2_open_alt_file(comp_unit *unit) {
  dwarf2_debug *state = unit->state;
  if (!state) return false;
  // The alternate file is opened once and then serves all units of the state. A failure is not
  // recorded, so the next call searches again.
  if (state->alt_file.owner) return true;
  if (!_tov_dwarf2_services.find_debugaltlink_file) return false;
  char *path = _tov_dwarf2_services.find_debugaltlink_file(unit->file->owner, kDebugDirectory);
  if (!path) return false;
  tov *alt = tov_open_debug_candidate(path);
  free(path);
  if (!alt) return false;
  // Only a file recognized as an object is kept. Otherwise it is closed here and alt_file.owner
  // stays null.
  if (!tov_recognize_format(alt, TOV_FORMAT_OBJECT)) {
    tov_close(alt);
    return false;
  }
  state->alt_file.owner = alt;
  return true;
}

// The listed language codes give 0 and others give 1, including the 0 that a unit has when its
// entry names no language.
int _tov_dwarf2_language_demangle_style(uint32_t language) {
  static constexpr uint32_t kUnmangled[] = {0x0001, 0x0002, 0x0005, 0x0006, 0x0007, 0x0009, 0x000c,
                                            0x000f, 0x0012, 0x001d, 0x002c, 0x002d, 0x0031, 0x003e,
                                            0x003f, 0x8001, 0x8004, 0x8006, 0x8007, 0x8765};
  for (uint32_t l : kUnmangled)
    if (l == language) return 0;
  return 1;
}
