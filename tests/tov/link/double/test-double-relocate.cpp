// The final-link hooks of the test back end: relocate_section for the data, branch and
// MOVW/MOVT relocations of freestanding ARM code (no stubs, no PLT, no GOT), and the
// ".rel.dyn" entries of position-independent outputs: R_ARM_RELATIVE for targets that
// resolve locally, R_ARM_ABS32 against the symbol otherwise.

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tests/tov/link/double/test-double.h"
#include "tov/arm/elf32-arm-howto.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-secserv.h"
#include "tov/tov.h"

namespace {

// Applies the relocations of one input section to its contents in place. double_relocate_section
// takes the entries in order, resolves the symbol into a `resolved`, reads the addend from the
// field with in_place_addend and writes the result over it. In a relocatable output it only shifts
// addends against section symbols, through adjust_relocatable. An absolute word that must be
// settled at load time also gets an entry from add_dynamic_reloc. An error ends the walk with 0
// and leaves the fields before it already rewritten, so the same contents must not be relocated
// twice.
enum : unsigned {
  R_NONE = 0,
  R_ABS32 = 2,
  R_REL32 = 3,
  R_THM_CALL = 10,
  R_RELATIVE = 23,
  R_CALL = 28,
  R_JUMP24 = 29,
  R_THM_JUMP24 = 30,
  R_TARGET1 = 38,
  R_V4BX = 40,
  R_TARGET2 = 41,
  R_PREL31 = 42,
  R_MOVW_ABS_NC = 43,
  R_MOVT_ABS = 44,
  R_MOVW_PREL_NC = 45,
  R_MOVT_PREL = 46,
};

// The data byte order governs every field here, instructions included.
bool big(const tov *file) { return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN; }

// The bytes are widened to unsigned before shifting, because a byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t get32(const tov *f, const tov_byte *p) {
  return big(f) ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
void put32(const tov *f, tov_byte *p, uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) p[i] = static_cast<tov_byte>(v >> (big(f) ? 24 - 8 * i : 8 * i));
}
uint16_t get16(const tov *f, const tov_byte *p) {
  return static_cast<uint16_t>(big(f) ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}
void put16(const tov *f, tov_byte *p, uint16_t v) {
  p[big(f) ? 0 : 1] = static_cast<tov_byte>(v >> 8);
  p[big(f) ? 1 : 0] = static_cast<tov_byte>(v);
}

// Flips the sign bit and subtracts it again: with 26 bits, 0x3fffff8 becomes 0x1fffff8 less
// 0x2000000, which is -8.
int64_t sign_extend(uint64_t v, unsigned bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  v &= (m << 1) - 1;
  return static_cast<int64_t>((v ^ m) - m);
}

// The range is uneven by one: 26 bits hold -33554432 to 33554431.
bool fits_signed(int64_t v, unsigned bits) {
  return v >= -(int64_t{1} << (bits - 1)) && v < (int64_t{1} << (bits - 1));
}

// Thumb-2 BL/B.W offset fields.
int64_t thumb_branch_offset(uint16_t hi, uint16_t lo) {
  const uint32_t s = (hi >> 10) & 1, j1 = (lo >> 13) & 1, j2 = (lo >> 11) & 1;
  // J1 and J2 are stored as the inverted exclusive-or of I1 and I2 with the sign, so this undoes
  // what set_thumb_branch_offset does.
  const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
  const uint32_t v = s << 24 | i1 << 23 | i2 << 22 | (hi & 0x3ffu) << 12 | (lo & 0x7ffu) << 1;
  return sign_extend(v, 25);
}
// Bits above 24 and bit 0 of the offset are dropped silently, so the caller checks the range
// first. The masks keep the opcode bits, among them bit 12 of the second halfword, which tells BL
// from BLX. An offset of -4 sets S, J1 and J2 and turns a BL into f7ff fffe.
void set_thumb_branch_offset(uint16_t *hi, uint16_t *lo, int64_t offset) {
  const uint32_t v = static_cast<uint32_t>(offset);
  const uint32_t s = (v >> 24) & 1, i1 = (v >> 23) & 1, i2 = (v >> 22) & 1;
  const uint32_t j1 = !(i1 ^ s), j2 = !(i2 ^ s);
  *hi = static_cast<uint16_t>((*hi & 0xf800u) | s << 10 | ((v >> 12) & 0x3ffu));
  *lo = static_cast<uint16_t>((*lo & 0xd000u) | j1 << 13 | j2 << 11 | ((v >> 1) & 0x7ffu));
}

// The 16-bit immediate of an ARM MOVW/MOVT.
uint32_t mov_immediate(uint32_t insn) { return ((insn >> 4) & 0xf000u) | (insn & 0xfffu); }
// Keeps the condition, opcode and register, and uses only the low 16 bits of `imm`, so callers may
// pass a whole address: 0xe3002000 with 0x1234 becomes 0xe3012234.
uint32_t with_mov_immediate(uint32_t insn, uint32_t imm) {
  return (insn & 0xfff0f000u) | ((imm & 0xf000u) << 4) | (imm & 0xfffu);
}

// The addend a REL relocation keeps in the contents.
int64_t in_place_addend(tov *f, unsigned type, const tov_byte *at) {
  // Reads four bytes at `at` for the types with a field, so the bounds must be checked before the
  // call.
  switch (type) {
    case R_ABS32:
    case R_REL32:
    case R_TARGET1:
    case R_TARGET2:
      return sign_extend(get32(f, at), 32);
    case R_PREL31:
      // Bit 31 is not part of the value; the writers of this type preserve it.
      return sign_extend(get32(f, at), 31);
    case R_CALL:
    case R_JUMP24: {
      const uint32_t insn = get32(f, at);
      // The field counts words, so 24 bits make a 26-bit byte offset.
      int64_t a = sign_extend((insn & 0xffffffu) << 2, 26);
      // Moves bit 24 down to bit 1, the halfword step that a BLX to Thumb code can take.
      if ((insn >> 28) == 0xf) a |= (insn >> 23) & 2;  // BLX: the H bit
      return a;
    }
    case R_THM_CALL:
    case R_THM_JUMP24:
      return thumb_branch_offset(get16(f, at), get16(f, at + 2));
    case R_MOVW_ABS_NC:
    case R_MOVT_ABS:
    case R_MOVW_PREL_NC:
    case R_MOVT_PREL:
      // The same for MOVT as for MOVW: the addend is the plain 16-bit field, not a value shifted
      // up by 16.
      return sign_extend(mov_immediate(get32(f, at)), 16);
    default:
      return 0;
  }
}

// The gate for the other switches. A type added here also needs its case in in_place_addend,
// adjust_relocatable and double_relocate_section, whose default would pass over it and leave the
// field as it was.
bool known_type(unsigned type) {
  switch (type) {
    case R_NONE:
    case R_ABS32:
    case R_REL32:
    case R_PREL31:
    case R_CALL:
    case R_JUMP24:
    case R_THM_CALL:
    case R_THM_JUMP24:
    case R_MOVW_ABS_NC:
    case R_MOVT_ABS:
    case R_MOVW_PREL_NC:
    case R_MOVT_PREL:
    case R_TARGET1:
    case R_TARGET2:
    case R_V4BX:
      return true;
    default:
      return false;
  }
}

const char *type_name(unsigned type) {
  const reloc_howto_type *howto = elf32_arm_howto_of_type(type);
  return howto && howto->name ? howto->name : "unknown";
}

// Always returns false, so that adjust_relocatable can return the call itself.
bool fail(tov *input, asection *section, const Elf_Internal_Rela &r, const char *what,
          unsigned type) {
  char text[256];
  // The result is itself a format: the doubled percent signs leave %pB and %pA for
  // _tov_report_message to fill with the file and the section. `what` therefore must not contain a
  // percent sign.
  snprintf(text, sizeof text, "%%pB: %%pA+0x%" PRIx64 ": %s %s (%u)", r.r_offset, what,
           type_name(type), type);
  _tov_report_message(text, input, section);
  tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}

// Where a section's bytes land: its output section's address + its offset there.
tov_vma output_place(const asection *s) {
  if (tov_is_static_section(s)) return 0;
  // With the output section at 0x8000 and this one 0x120 into it, the answer is 0x8120. A section
  // without an output section counts from 0.
  return (s->destination_section ? s->destination_section->virtual_address : 0) +
         s->offset_in_destination;
}

// The written-in-place REL addend of a relocation against a section symbol moves with the
// section inside its output section.
bool adjust_relocatable(tov *input, asection *section, tov_byte *contents,
                        const Elf_Internal_Rela &r, asection *target) {
  const unsigned type = r.r_info & 0xff;
  if (type == R_NONE || type == R_V4BX || !target || tov_is_static_section(target)) return true;
  if (r.r_offset + 4 > section->size) return fail(input, section, r, "offset outside", type);
  tov_byte *at = contents + r.r_offset;
  // A word holding 4 against a section placed 0x20 into its output section becomes 0x24, since the
  // symbol will then stand for the output section's start.
  const int64_t a =
      in_place_addend(input, type, at) + static_cast<int64_t>(target->offset_in_destination);
  switch (type) {
    case R_ABS32:
    case R_REL32:
    case R_TARGET1:
    case R_TARGET2:
      put32(input, at, static_cast<uint32_t>(a));
      return true;
    case R_PREL31:
      // Bit 31 belongs to the table entry around the offset and is kept.
      put32(input, at, (get32(input, at) & 0x80000000u) | (static_cast<uint32_t>(a) & 0x7fffffffu));
      return true;
    case R_CALL:
    case R_JUMP24:
      // The top byte, with the condition and opcode, stays; only the word offset is replaced.
      put32(input, at,
            (get32(input, at) & 0xff000000u) | ((static_cast<uint32_t>(a) >> 2) & 0xffffffu));
      return true;
    case R_THM_CALL:
    case R_THM_JUMP24: {
      uint16_t hi = get16(input, at), lo = get16(input, at + 2);
      set_thumb_branch_offset(&hi, &lo, a);
      put16(input, at, hi);
      put16(input, at + 2, lo);
      return true;
    }
    case R_MOVW_ABS_NC:
    case R_MOVT_ABS:
    case R_MOVW_PREL_NC:
    case R_MOVT_PREL:
      put32(input, at, with_mov_immediate(get32(input, at), static_cast<uint32_t>(a)));
      return true;
    default:
      return fail(input, section, r, "unsupported relocation", type);
  }
}

// Describes the symbol of one relocation. The defaults serve for symbol index 0, which means no
// symbol: value 0, resolved within the output.
struct resolved {
  tov_vma value = 0;   // S
  bool thumb = false;  // T
  // Kept apart from a value of 0, because a branch to an undefined symbol must not have its
  // instruction changed for a state nobody knows.
  bool undefined = false;
  bool local = true;  // resolves within the output
  // Null for local symbols, which have no hash table entry.
  elf_link_hash_entry *entry = nullptr;
  bool section_relative = false;  // a merged section symbol: the addend was mapped in
};

// The kinds as used here: 3 is a shared library, and 2, left out, is the relocatable output.
bool is_pic(const tov_link_info *info) { return info->output_kind == 1 || info->output_kind == 3; }

// The dynamic relocation of an absolute word, through the library's appender: R_ARM_RELATIVE
// with the word's value in place for a target that resolves within the output, else
// R_ARM_ABS32 against the symbol's ".dynsym" entry with the addend in place.
bool add_dynamic_reloc(tov *input, tov_link_info *info, tov_vma place, const resolved &s,
                       tov_byte *at, uint32_t value, int64_t addend) {
  // Without the section the call fails with the error set but no message.
  asection *rel = test_double_dynamic_reloc_section(info);
  if (!rel) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  Elf_Internal_Rela r{};
  r.r_offset = place;
  // An entry without a ".dynsym" index cannot be named in a relocation, so it takes this branch
  // too.
  if (s.local || !s.entry || s.entry->dynsym_index < 0) {
    r.r_info = R_RELATIVE;
    // A REL entry has no addend field, so the word itself carries the link-time address to which
    // the load address is added.
    put32(input, at, value);
  } else {
    r.r_info = (static_cast<uint64_t>(s.entry->dynsym_index) << 8) | R_ABS32;
    // Only the addend goes into the word, since the dynamic linker adds the symbol's address;
    // writing `value` would count the symbol twice.
    put32(input, at, static_cast<uint32_t>(addend));
  }
  return _tov_elf_add_rel_entry(info->output_file, rel, &r);
}

// Whether an absolute word needs a dynamic relocation: in a loaded section of a
// position-independent output, or against a symbol only a shared library defines.
bool needs_dynamic(const tov_link_info *info, const asection *section,
                   const elf_link_hash_entry *h) {
  // Sections that are not loaded, such as debugging data, are never seen by the dynamic linker and
  // get their final value now.
  if (!(section->flags & TOV_SF_OCCUPIES_MEMORY)) return false;
  return is_pic(info) || (h && h->def_in_shared() && !h->def_in_object());
}

int double_relocate_section(tov *output, tov_link_info *info, tov *input, asection *section,
                            tov_byte *contents, Elf_Internal_Rela *relocs,
                            Elf_Internal_Sym *local_syms, asection **local_sections) {
  elf_file_data *data = elf_file_data_of(input);
  // In an ELF symbol table sh_info is the index of the first global symbol, with the locals before
  // it.
  const uint64_t first_global = data->symbol_table_header.sh_info;
  const bool relocatable = info->output_kind == 2;
  for (uint32_t i = 0; i < section->reloc_count; ++i) {
    const Elf_Internal_Rela &r = relocs[i];
    const unsigned type = r.r_info & 0xff;
    const uint64_t index = r.r_info >> 8;
    // Checked before the symbol is looked at, so an unknown type is refused even in a relocatable
    // output.
    if (!known_type(type)) {
      fail(input, section, r, "unsupported relocation", type);
      return 0;
    }
    resolved s;
    asection *target = nullptr;
    if (index != 0 && index < first_global) {
      Elf_Internal_Sym &sym = local_syms[index];
      target = local_sections[index];
      // Only section symbols need work here: other symbols keep their meaning when the section
      // moves, while an offset from a section's start does not.
      if (relocatable) {
        if (elf_st_type(sym.st_info) == STT_SECTION &&
            !adjust_relocatable(input, section, contents, r, target))
          return 0;
        continue;
      }
      if (sym.st_shndx == SHN_ABS) {
        s.value = sym.st_value;
      } else if (target && elf_st_type(sym.st_info) == STT_SECTION &&
                 target->special_info_kind == 2 && r.r_offset + 4 <= section->size) {
        // A merged section: the addend names the entry, which moved.
        const int64_t a = in_place_addend(input, type, contents + r.r_offset);
        // Passed by address, so the lookup can name a different section from the one the symbol
        // was in; the place is then taken from that section.
        asection *mapped = target;
        const tov_vma offset = tov_elf_merged_local_symbol_offset(input, &sym, &mapped, a);
        s.value = output_place(mapped) + offset;
        // The lookup has already used the addend, so `a` is set to 0 below and not added a second
        // time.
        s.section_relative = true;
      } else {
        // A symbol's value in an object file is an offset in its section, so the section's address
        // is added.
        s.value = (target ? output_place(target) : 0) + sym.st_value;
      }
      s.thumb = elf_symbol_target_internal(sym) == TARGET_STATE_THUMB;
    } else if (index != 0) {
      const Elf_Internal_Shdr &symtab = data->symbol_table_header;
      // A zero entry size gives zero symbols, which avoids a division by zero and makes the check
      // below reject the index.
      const uint64_t symbols = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
      if (!data->sym_hashes || index >= symbols) {
        fail(input, section, r, "bad symbol index in", type);
        return 0;
      }
      // The hash array covers global symbols only, hence the shift by first_global.
      elf_link_hash_entry *h = elf_link_real_entry(data->sym_hashes[index - first_global]);
      if (relocatable) continue;
      s.entry = h;
      if (h &&
          (h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED)) {
        s.value = h->root.def_value + output_place(h->root.def_section);
        // A symbol only a shared library defines stays with the dynamic linker; in a
        // shared library so does every default-visibility global.
        const bool shared_only = h->def_in_shared() && !h->def_in_object();
        s.local =
            !shared_only && (info->output_kind != 3 || h->visibility() != 0 || h->made_local());
      } else {
        // Undefined symbols, weak ones included, keep the value 0 and are never taken as local.
        s.undefined = true;
        s.local = false;
      }
      s.thumb = h && h->target_specific_bits() == TARGET_STATE_THUMB;
    } else if (relocatable) {
      continue;
    }
    if (type == R_NONE || type == R_V4BX) continue;
    // Subtracting after the first test avoids a sum that could wrap: with size 6 and offset 4 only
    // 2 bytes are left, and the entry is refused.
    if (r.r_offset > section->size || section->size - r.r_offset < 4) {
      fail(input, section, r, "offset outside the section for", type);
      return 0;
    }
    tov_byte *at = contents + r.r_offset;
    const int64_t a = s.section_relative ? 0 : in_place_addend(input, type, at);
    const tov_vma place = output_place(section) + r.r_offset;
    const uint64_t t = s.thumb ? 1 : 0;
    // Unsigned arithmetic wraps, so a negative addend subtracts as intended once the result is cut
    // to its field.
    const uint64_t sa = s.value + static_cast<uint64_t>(a);
    switch (type) {
      case R_ABS32:
      case R_TARGET1: {
        const uint32_t v = static_cast<uint32_t>(sa | t);
        if (needs_dynamic(info, section, s.entry)) {
          // Both values are handed over: `v` is written when the target resolves here, the bare
          // addend when the symbol is left to the dynamic linker.
          if (!add_dynamic_reloc(input, info, place, s, at, v, a)) return 0;
        } else {
          put32(input, at, v);
        }
        break;
      }
      case R_REL32:
      case R_TARGET2:
        put32(input, at, static_cast<uint32_t>((sa | t) - place));
        break;
      case R_PREL31: {
        const int64_t v = static_cast<int64_t>((sa | t) - place);
        // Allows 1 GiB either way; a value beyond that would spill into bit 31, which is kept from
        // the input.
        if (!fits_signed(v, 31)) {
          fail(input, section, r, "value out of range for", type);
          return 0;
        }
        put32(input, at,
              (get32(input, at) & 0x80000000u) | (static_cast<uint32_t>(v) & 0x7fffffffu));
        break;
      }
      case R_CALL:
      case R_JUMP24: {
        uint32_t insn = get32(input, at);
        // The Thumb bit is left out, because a branch shows the state by its opcode and not by its
        // target.
        const int64_t v = static_cast<int64_t>(sa - place);
        if (s.thumb && !s.undefined) {
          // An ARM call into Thumb code becomes BLX; a jump would need a stub.
          if (type == R_JUMP24 || (insn >> 28) != 0xe) {
            fail(input, section, r, "needs an interworking stub:", type);
            return 0;
          }
          // A Thumb target may lie halfway between words, and bit 24 carries that half. Calling
          // 0x8102 from 0x8000 with addend -8 gives v 0xfa: bit 1 is set, so the top byte is 0xfb
          // and the word offset 0x3e.
          insn = 0xfa000000u | ((static_cast<uint32_t>(v) & 2u) << 23);
        } else if (type == R_CALL && (insn >> 28) == 0xf) {
          insn = 0xeb000000u;  // BLX to ARM code is BL again
        }
        if (!fits_signed(v, 26)) {
          fail(input, section, r, "branch out of range (no stubs) for", type);
          return 0;
        }
        put32(input, at, (insn & 0xff000000u) | ((static_cast<uint32_t>(v) >> 2) & 0xffffffu));
        break;
      }
      case R_THM_CALL:
      case R_THM_JUMP24: {
        uint16_t hi = get16(input, at), lo = get16(input, at + 2);
        int64_t v;
        if (!s.thumb && !s.undefined) {
          if (type == R_THM_JUMP24) {
            fail(input, section, r, "needs an interworking stub:", type);
            return 0;
          }
          // A Thumb call into ARM code becomes BLX, which counts from the word below.
          v = static_cast<int64_t>(sa - (place & ~tov_vma{3}));
          // Clearing bit 12 selects BLX; the branch for Thumb targets sets it again, as the input
          // may hold either form.
          lo = static_cast<uint16_t>(lo & ~0x1000u);
          v &= ~int64_t{3};
        } else {
          v = static_cast<int64_t>(sa - place);
          if (type == R_THM_CALL) lo = static_cast<uint16_t>(lo | 0x1000u);
        }
        if (!fits_signed(v, 25)) {
          fail(input, section, r, "branch out of range (no stubs) for", type);
          return 0;
        }
        set_thumb_branch_offset(&hi, &lo, v);
        put16(input, at, hi);
        put16(input, at + 2, lo);
        break;
      }
      case R_MOVW_ABS_NC:
        // Only the low half is stored and nothing is checked for range; the rest belongs to the
        // MOVT.
        put32(input, at, with_mov_immediate(get32(input, at), static_cast<uint32_t>(sa | t)));
        break;
      case R_MOVT_ABS:
        // Shifting the full sum carries the low half's overflow up: S 0x1fff0 with addend 0x20
        // gives 2 here and 0x10 in the MOVW. The Thumb bit cannot reach this half.
        put32(input, at, with_mov_immediate(get32(input, at), static_cast<uint32_t>(sa >> 16)));
        break;
      case R_MOVW_PREL_NC:
        put32(input, at,
              with_mov_immediate(get32(input, at), static_cast<uint32_t>((sa | t) - place)));
        break;
      case R_MOVT_PREL:
        // Each half of a relative pair subtracts its own place, so the pair agrees only if the
        // addends in the input allow for the distance between the two instructions.
        put32(input, at,
              with_mov_immediate(get32(input, at), static_cast<uint32_t>((sa - place) >> 16)));
        break;
      default:
        break;
    }
  }
  return 1;
}

}  // namespace

int test_double_relocate_section(tov *output, tov_link_info *info, tov *input, asection *section,
                                 tov_byte *contents, Elf_Internal_Rela *relocs,
                                 Elf_Internal_Sym *local_syms, asection **local_sections) {
  return double_relocate_section(output, info, input, section, contents, relocs, local_syms,
                                 local_sections);
}
