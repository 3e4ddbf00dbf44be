// Interworking glue and ARMv4 BX veneers. One input of the link, the glue owner, holds
// the linker-made sections: ".glue_7" (ARM-to-Thumb glue of R_ARM_PC24 calls from ARM
// code into Thumb functions), ".glue_7t" (Thumb-to-ARM glue; nothing records any, so it
// leaves the output), ".v4_bx" (veneers that stand for BX on ARMv4), ".vfp11_veneer" and
// ".text.stm32l4xx_veneer". Before allocation every input's relocations are scanned for
// the glue they need; each glue entry is written on its first use while relocating.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tov/arm/elf32-arm-link.h"
#include "tov/cursor.h"
#include "tov/elf/elflink.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/writer.h"

namespace {

// Names this code in assertion reports. A failed assertion does not end the function by itself, so
// the return value after each one decides how the link goes on.
constexpr const char *kSource = "elf32-arm-glue";

// The ELF relocation types R_ARM_PC24 and R_ARM_V4BX, as found in the low 8 bits of r_info.
constexpr unsigned kPc24 = 1;
constexpr unsigned kV4bx = 40;

constexpr unsigned char kSttFunc = 2;

// The same names create, find and allocate the sections, so a changed spelling must reach every
// user through these constants.
constexpr const char kArmGlue[] = ".glue_7";
constexpr const char kThumbGlue[] = ".glue_7t";
constexpr const char kBxGlue[] = ".v4_bx";
constexpr const char kVfp11Glue[] = ".vfp11_veneer";
constexpr const char kStm32Glue[] = ".text.stm32l4xx_veneer";

// ARM-to-Thumb glue words: through ip with BX, a load of the PC with BLX, and the
// position-independent form that adds the PC to a relative address.
constexpr uint32_t kStaticLoad = 0xe59fc000;  // ldr ip, [pc]
// In ARM state the PC reads as the instruction's address plus 8. The static load at offset 0
// therefore fetches the word at offset 8, right behind this BX.
constexpr uint32_t kBxIp = 0xe12fff1c;        // bx ip
// At offset 0 this reads address 0 + 8 - 4 = 4, the word directly after it. Loading the PC changes
// to Thumb state by bit 0 of that word on ARMv5T and later.
constexpr uint32_t kBlxLoad = 0xe51ff004;     // ldr pc, [pc, #-4]
// At offset 0 this reads the word at 0 + 8 + 4 = 12, the last word of the 16-byte entry.
constexpr uint32_t kPicLoad = 0xe59fc004;     // ldr ip, [pc, #4]
constexpr uint32_t kPicAdd = 0xe08cc00f;      // add ip, ip, pc

// BX veneer words for register r: tst r, #1; moveq pc, r; bx r.
constexpr uint32_t kBxTst = 0xe3100001;
// The register number goes into the low four bits of this word and the next, but into bits 16-19
// of the TST word.
constexpr uint32_t kBxMoveq = 0x01a0f000;
constexpr uint32_t kBxBx = 0xe12fff10;
constexpr uint64_t kBxVeneerSize = 12;

// Header-flag bits that mark an object built for interworking (or for an EABI version
// whose code interworks).
constexpr uint32_t kInterworkFlags = 0xfc000004;


// Called when an entry is reserved and again when it is written, where the size also selects the
// layout. The settings read here must therefore not change between the two, or entries would
// overlap or leave gaps.
uint64_t arm_glue_entry_size(const tov_link_info *info, const elf32_arm_link_table *table) {
  if (elf32_arm_pic_output(info) || table->pic_veneer) return 16;
  return table->use_blx ? 8 : 12;
}

bool big_endian(const tov *file) { return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN; }

// Stores a word in the output's data byte order. The glue sections' instructions are
// stored so too: they pass through the section writer, which turns them little-endian by
// their mapping symbols in a BE8 image.
void store_data_word(tov *output, uint32_t value, std::span<tov_byte> place) {
  // The target's own routine picks the byte order; the writer then copies the four bytes to the
  // start of `place`, so callers pass a subspan that begins at the word.
  tov_byte field[4];
  output->target->data_put_32(value, field);
  tov_io::ByteWriter<false> out(std::in_place, place);
  out.patch_bytes_at(0, std::span<const tov_byte>(field, 4));
}

// The section of the glue owner, or null.
asection *glue_section(const elf32_arm_link_table *table, const char *name) {
  return table->glue_owner ? tov_lookup_section(table->glue_owner, name) : nullptr;
}

// Looks a name up without entering it; null tells the callers that the glue symbol has not been
// made.
tov_link_hash_entry *lookup(tov_link_info *info, const std::string &name) {
  return tov_link_hash_lookup(info->link_table, name.c_str(), false, false, true);
}

// Enters a glue symbol at `value` of `section` of the glue owner: a function symbol made
// local, ARM code.
elf_link_hash_entry *add_glue_symbol(tov_link_info *info, elf32_arm_link_table *table,
                                     const std::string &name, asection *section, tov_vma value) {
  tov_link_hash_entry *entry = nullptr;
  if (!_tov_generic_link_add_one_symbol(info, table->glue_owner, name.c_str(), TOV_SYM_GLOBAL,
                                        section, value, nullptr, true, false, &entry) ||
      !entry)
    return nullptr;
  // The generic routine knows nothing of these ELF and ARM attributes, so they are set on the
  // entry afterwards. The ARM state matters to scan_section, which asks for glue only when the
  // target is in Thumb state.
  elf_link_hash_entry *h = elf_entry(entry);
  h->set_elf_type(kSttFunc);
  h->set_made_local(true);
  h->set_def_in_object(true);
  h->set_target_specific_bits(TARGET_STATE_ARM);
  return h;
}

asection *make_glue_section(tov *owner, const char *name) {
  // A section that already exists is reused, so asking twice for the same owner does not make a
  // second one.
  if (asection *s = tov_lookup_section(owner, name)) return s;
  asection *s = tov_add_section_with_flags(
      owner, name,
      TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_CODE | TOV_SF_FILE_DATA |
          TOV_SF_CONTENTS_IN_MEMORY | TOV_SF_MADE_BY_LINKER | TOV_SF_KEEP);
  if (!s) return nullptr;
  // A power of two: 2 gives 4-byte alignment, which ARM instructions and the address words beside
  // them need.
  s->align_log2 = 2;
  s->gc_keep = 1;
  return s;
}

// The BX veneer of register r: allocated once, at the end of ".v4_bx".
bool record_bx_veneer(tov_link_info *info, elf32_arm_link_table *table, unsigned reg) {
  // Register 15 gets no veneer, and a nonzero offset means that this register has one already.
  if (reg >= 15 || table->bx_glue_offset[reg] != 0) return true;
  asection *section = glue_section(table, kBxGlue);
  if (!section) {
    _tov_assertion_failed(kSource, __LINE__);
    return true;
  }
  const std::string name = "__bx_r" + std::to_string(reg);
  if (lookup(info, name)) _tov_assertion_failed(kSource, __LINE__);
  if (!add_glue_symbol(info, table, name, section, table->bx_glue_size)) return false;
  // Bit 1 marks the veneer as recorded, so that the one at offset 0 differs from "none": the first
  // register stores 0 | 2 = 2, the second 12 | 2 = 14. Bit 0 stays free for
  // elf32_arm_emit_v4bx_veneer to mark the veneer written; offsets are multiples of 12, so both
  // bits are spare.
  table->bx_glue_offset[reg] = table->bx_glue_size | 2;
  // The table's total and the section's size grow together; elf32_arm_allocate_glue_section later
  // checks that they agree.
  table->bx_glue_size += kBxVeneerSize;
  section->size += kBxVeneerSize;
  return true;
}

// One input section's relocations that need glue.
bool scan_section(tov *input, tov_link_info *info, elf32_arm_link_table *table, asection *section) {
  // Walks the relocations once and records two needs: a veneer for the register of a BX, and
  // ARM-to-Thumb glue for a PC24 branch to a global Thumb function. It reserves space and symbols
  // but writes no code.
  Elf_Internal_Rela *relocs =
      _tov_elf_read_section_relocs(input, info, section, nullptr, nullptr, info->keep_memory);
  if (!relocs) return false;
  // Relocations cached in the section's data belong to the section; any other array was read for
  // this call and is freed at the end.
  const bool owned_relocs = elf_section_info_of(section)->relocs != relocs;
  elf_file_data *data = elf_file_data_of(input);
  const Elf_Internal_Shdr &symtab = data->symbol_table_header;
  // In an ELF symbol table sh_info is the index of the first non-local symbol, and sym_hashes
  // starts there. An entry size of zero gives a count of zero below, so that every index is then
  // refused.
  const uint64_t local_limit = symtab.sh_info;
  const uint64_t symbol_count = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
  asection *plt = table->elf.plt_section;

  tov_byte *contents = nullptr;  // read on the first BX, unless the section caches them
  bool owned_contents = false;
  bool ok = true;
  for (uint64_t i = 0; i < section->reloc_count && ok; ++i) {
    const Elf_Internal_Rela &rel = relocs[i];
    const unsigned type = static_cast<unsigned>(rel.r_info & 0xff);
    // Veneers are recorded from fix level 2 up; below that a V4BX relocation falls through and is
    // skipped by the type test further down.
    if (type == kV4bx && table->fix_v4bx >= 2) {
      if (!contents) {
        // Cached contents are borrowed, so owned_contents stays false and they are not freed here.
        if (section->contents) {
          contents = section->contents;
        } else if (tov_malloc_and_get_section(input, section, &contents)) {
          owned_contents = true;
        } else {
          ok = false;
          break;
        }
      }
      tov_io::ByteCursor in(contents, static_cast<size_t>(section->size), big_endian(input));
      in.seek(rel.r_offset);
      const uint32_t insn = in.u32();
      if (!in.ok()) continue;  // outside the section: the relocation step refuses it
      // BX holds its register in the low four bits: 0xe12fff13 is "bx r3" and leads to the symbol
      // "__bx_r3".
      const unsigned reg = insn & 0xf;
      if (reg != 15) ok = record_bx_veneer(info, table, reg);
      continue;
    }
    if (type != kPc24) continue;
    // ELF32 packs the symbol index above the 8-bit type: r_info 0x501 is type 1 against symbol 5.
    // Local symbols and indexes past the table get no glue.
    const uint64_t index = rel.r_info >> 8;
    if (index < local_limit || index >= symbol_count || !data->sym_hashes) continue;
    elf_link_hash_entry *h = data->sym_hashes[index - local_limit];
    if (!h) continue;
    // The PLT and state tests below must see the entry the name finally stands for, not one that
    // merely forwards to it.
    h = elf_link_real_entry(h);
    // A symbol with a PLT reference is reached through its PLT entry, so the call does not need
    // glue for the function itself.
    if (plt && h->plt_ref != -1) continue;
    if (h->target_specific_bits() != TARGET_STATE_THUMB) continue;
    if (!elf32_arm_note_arm_to_thumb_glue(info, h)) ok = false;
  }
  // The loop ends through `ok` or a break instead of returning, so that both buffers are released
  // here on failure too.
  if (owned_contents) free(contents);
  if (owned_relocs) free(relocs);
  return ok;
}

}  // namespace

// The first input offered while no owner is set becomes the glue owner, and later calls leave it
// alone. This must come before the scan, which does nothing for glue without an owner.
bool tov_elf32_arm_set_glue_owner(tov *input, tov_link_info *info) {
  if (info->output_kind == 2) return true;
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return true;
  if (input->flags & TOV_FILE_DYNAMIC) _tov_assertion_failed(kSource, __LINE__);
  if (!table->glue_owner) table->glue_owner = input;
  return true;
}

// The owner passed in must be the file set as glue owner, since later lookups search that file.
// Without an ARM table the four common sections are still made; the STM32 one needs the table to
// ask for it.
bool tov_elf32_arm_make_glue_sections(tov *owner, tov_link_info *info) {
  if (info->output_kind == 2) return true;
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!owner) return false;
  for (const char *name : {kArmGlue, kThumbGlue, kVfp11Glue, kBxGlue})
    if (!make_glue_section(owner, name)) return false;
  if (table && table->stm32l4xx_fix != 0 && !make_glue_section(owner, kStm32Glue)) return false;
  return true;
}

// Runs once per input, after the glue sections exist and before
// tov_elf32_arm_allocate_glue_sections, because it is what makes them grow.
bool tov_elf32_arm_process_before_allocation(tov *input, tov_link_info *info) {
  if (info->output_kind == 2) return true;
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return true;
  // Settled before any scan, because the choice of BLX decides whether a static glue entry takes 8
  // or 12 bytes.
  elf32_arm_settle_use_blx(info);
  // BE8 starts from big-endian objects and turns their code, so a little-endian input fails the
  // link. The test comes before the early exits below and so also covers inputs that need no glue.
  if (table->byteswap_code && !big_endian(input)) {
    _tov_report_message("%pB: BE8 images only valid in big-endian mode", input);
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (!table->glue_owner) return true;
  if (!elf32_arm_data_of(input) || (input->flags & TOV_FILE_DYNAMIC)) return true;
  for (asection *s = input->sections; s; s = s->next) {
    // Passes over sections with nothing to scan or no place in the output, and over linker-made
    // ones, which include the glue sections themselves.
    if (!(s->flags & TOV_SF_HAS_RELOCATIONS) || s->reloc_count == 0 ||
        (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) || !(s->flags & TOV_SF_FILE_DATA) ||
        (s->flags & TOV_SF_MADE_BY_LINKER))
      continue;
    if (!scan_section(input, info, table, s)) return false;
  }
  return true;
}

bool elf32_arm_allocate_glue_section(tov *owner, tov_size_type size, const char *name) {
  asection *s = owner ? tov_lookup_section(owner, name) : nullptr;
  // An unused glue section is dropped from the output; having no owner or no such section is fine
  // in this case.
  if (size == 0) {
    if (s) s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
    return true;
  }
  if (!owner || !s) {
    _tov_assertion_failed(kSource, __LINE__);
    return true;
  }
  // A mismatch is reported, and the recorded size then replaces the section's own.
  if (s->size != size) _tov_assertion_failed(kSource, __LINE__);
  // Zeroed memory from the owner's pool, so nothing here frees it; the glue is filled in later, on
  // first use.
  auto *contents = static_cast<tov_byte *>(tov_pool_zalloc(owner, size));
  if (!contents) return false;
  s->contents = contents;
  s->size = size;
  return true;
}

bool tov_elf32_arm_allocate_glue_sections(tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    _tov_assertion_failed(kSource, __LINE__);
    return true;
  }
  tov *owner = table->glue_owner;
  const struct {
    uint64_t size;
    const char *name;
  } rows[] = {{table->arm_glue_size, kArmGlue},
              {table->thumb_glue_size, kThumbGlue},
              {table->vfp11_glue_size, kVfp11Glue},
              {table->stm32l4xx_glue_size, kStm32Glue},
              {table->bx_glue_size, kBxGlue}};
  // A failure is remembered but the loop goes on, so the remaining sections are still allocated or
  // dropped.
  bool ok = true;
  for (const auto &row : rows)
    if (!elf32_arm_allocate_glue_section(owner, row.size, row.name)) ok = false;
  return ok;
}

elf_link_hash_entry *elf32_arm_note_arm_to_thumb_glue(tov_link_info *info, elf_link_hash_entry *h) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !h) return nullptr;
  asection *section = glue_section(table, kArmGlue);
  if (!section) {
    _tov_assertion_failed(kSource, __LINE__);
    return nullptr;
  }
  const std::string name = std::string("__") + h->root.root.string + "_from_arm";
  // A function called from many places shares one entry: the second request finds the symbol and
  // reserves nothing more.
  if (tov_link_hash_entry *existing = lookup(info, name)) return elf_entry(existing);
  // Bit 0 of the value: not written yet.
  elf_link_hash_entry *glue = add_glue_symbol(info, table, name, section, table->arm_glue_size + 1);
  if (!glue) return nullptr;
  // With 12-byte entries the first symbol gets value 0 + 1 = 1 and the second 12 + 1 = 13, while
  // the section grows to 24 bytes.
  const uint64_t size = arm_glue_entry_size(info, table);
  table->arm_glue_size += size;
  section->size += size;
  return glue;
}

elf_link_hash_entry *elf32_arm_find_thumb_to_arm_glue(tov_link_info *info, const char *name,
                                                      char **error_message) {
  if (!elf32_arm_table_of(info) || !name) return nullptr;
  const std::string glue = std::string("__") + name + "_from_thumb";
  tov_link_hash_entry *entry = lookup(info, glue);
  if (!entry && error_message) {
    // The message lives in a per-thread buffer: the caller must not free it, and the next failure
    // here on the same thread overwrites it.
    static thread_local std::string text;
    text = "unable to find Thumb glue '" + glue + "' for '" + name + "'";
    *error_message = text.data();
  }
  return entry ? elf_entry(entry) : nullptr;
}

void elf32_arm_store_arm_insn(elf32_arm_link_table *table, tov *output, uint32_t insn,
                              std::span<tov_byte> place) {
  // Code is big-endian in a big-endian output, unless BE8 keeps it little-endian; a
  // little-endian output with BE8 set stores it big-endian. For code that no section map
  // turns: the glue is written in data order (store_data_word).
  const bool big = big_endian(output) != (table->byteswap_code != 0);
  tov_byte field[4];
  for (unsigned i = 0; i < 4; ++i) {
    // For 0xe12fff1c the shifts 24, 16, 8, 0 give the bytes e1 2f ff 1c, and 0, 8, 16, 24 give 1c
    // ff 2f e1.
    const unsigned shift = big ? 8 * (3 - i) : 8 * i;
    field[i] = static_cast<tov_byte>(insn >> shift);
  }
  tov_io::ByteWriter<false> out(std::in_place, place);
  out.patch_bytes_at(0, std::span<const tov_byte>(field, 4));
}

elf_link_hash_entry *elf32_arm_emit_arm_to_thumb_glue(tov_link_info *info, const char *name,
                                                      tov *input, tov *output,
                                                      asection *destination_section,
                                                      tov_vma destination, asection *glue,
                                                      char **error_message) {
  // Finds the entry reserved by elf32_arm_note_arm_to_thumb_glue, writes its words if bit 0 of its
  // value is still set, and returns it either way. Null means that no glue was recorded under this
  // name or that an argument was missing.
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !glue || !name) return nullptr;
  const std::string glue_name = std::string("__") + name + "_from_arm";
  tov_link_hash_entry *entry = lookup(info, glue_name);
  if (!entry) {
    static thread_local std::string text;
    text = "unable to find ARM glue '" + glue_name + "' for '" + name + "'";
    if (error_message) *error_message = text.data();
    return nullptr;
  }
  elf_link_hash_entry *h = elf_entry(entry);
  if (entry->def_value & 1) {
    tov *owner = destination_section ? destination_section->owner : nullptr;
    // This sits inside the first-use branch, so the warning names the first caller and is not
    // repeated for later calls to the same function.
    if (owner && !(owner->flags & TOV_FILE_LINKER_CREATED) && elf_file_data_of(owner) &&
        !(elf_file_data_of(owner)->header.e_flags & kInterworkFlags))
      _tov_report_message(
          "%pB(%s): warning: interworking not enabled; first occurrence: %pB: %s call to %s", owner,
          name, input, "ARM", "Thumb");
    // Clearing the bit leaves the plain offset and marks the entry as written.
    entry->def_value &= ~tov_vma{1};
    const uint64_t at = entry->def_value;
    const uint64_t size = arm_glue_entry_size(info, table);
    // The limits are subtracted rather than added so that a huge offset cannot wrap round: `at` is
    // checked against the total before the subtraction, and `size` against the section before its
    // own.
    if (at > table->arm_glue_size || size > table->arm_glue_size - at || !glue->contents ||
        size > glue->size || at > glue->size - size) {
      _tov_assertion_failed(kSource, __LINE__);
      return h;
    }
    std::span<tov_byte> bytes(glue->contents + at, static_cast<size_t>(size));
    const asection *out = glue->destination_section;
    const tov_vma glue_address =
        (out ? out->virtual_address : 0) + glue->offset_in_destination + at;
    // Bit 0 of the address makes the BX or PC load enter Thumb state.
    const uint32_t target = static_cast<uint32_t>(destination | 1);
    if (size == 16) {
      store_data_word(output, kPicLoad, bytes.subspan(0, 4));
      store_data_word(output, kPicAdd, bytes.subspan(4, 4));
      store_data_word(output, kBxIp, bytes.subspan(8, 4));
      // The ADD at offset 4 reads the PC as glue address + 12, so the word is relative to that
      // point. With glue at 0x8000 and a destination of 0x9000 it is 0xff4 | 1 = 0xff5, and 0xff5
      // + 0x800c = 0x9001.
      store_data_word(output, static_cast<uint32_t>((destination - (glue_address + 12)) | 1),
                      bytes.subspan(12, 4));
    } else if (size == 8) {
      store_data_word(output, kBlxLoad, bytes.subspan(0, 4));
      store_data_word(output, target, bytes.subspan(4, 4));
    } else {
      store_data_word(output, kStaticLoad, bytes.subspan(0, 4));
      store_data_word(output, kBxIp, bytes.subspan(4, 4));
      store_data_word(output, target, bytes.subspan(8, 4));
    }
  }
  return h;
}

bool elf32_arm_branch_via_arm_to_thumb_glue(tov_link_info *info, const char *name, tov *input,
                                            tov *output, asection *input_section,
                                            std::span<tov_byte> place,
                                            asection *destination_section, tov_vma r_offset,
                                            int64_t addend, tov_vma destination,
                                            char **error_message) {
  // Redirects one ARM branch to the glue of its target, writing the glue first if this is its
  // first use.
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  asection *glue = table ? glue_section(table, kArmGlue) : nullptr;
  if (!table || !glue || !glue->contents || !glue->destination_section || place.size() < 4) {
    _tov_assertion_failed(kSource, __LINE__);
    static const char kMissing[] = "ARM-to-Thumb glue section missing";
    if (error_message) *error_message = const_cast<char *>(kMissing);
    return false;
  }
  elf_link_hash_entry *h = elf32_arm_emit_arm_to_thumb_glue(
      info, name, input, output, destination_section, destination, glue, error_message);
  if (!h) return false;
  const asection *out = input_section->destination_section;
  const tov_vma p =
      (out ? out->virtual_address : 0) + input_section->offset_in_destination + r_offset;
  // Bit 0 is the "not written" mark and not part of the address, so it is masked off.
  const tov_vma s = glue->destination_section->virtual_address + glue->offset_in_destination +
                    (h->root.def_value & ~tov_vma{1});
  // S + A - P: the in-place addend of a BL already holds the -8 of the pipeline.
  const int64_t v = static_cast<int64_t>(s) + addend - static_cast<int64_t>(p);
  // The instruction is read in the input's byte order but stored in the output's data order.
  tov_io::ByteCursor in(place.data(), 4, big_endian(input));
  const uint32_t insn = in.u32();
  // The top eight bits keep the condition and opcode; the low 24 take the distance in words. For a
  // BL at 0x8000, glue at 0x8100 and addend -8, v is 0xf8 and the field 0x3e, giving 0xeb00003e.
  const uint32_t word = (insn & 0xff000000) | (static_cast<uint32_t>(v >> 2) & 0x00ffffff);
  store_data_word(output, word, place.first(4));
  return true;
}

tov_vma elf32_arm_emit_v4bx_veneer(tov_link_info *info, int reg) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  asection *section = table ? glue_section(table, kBxGlue) : nullptr;
  // Bit 1 must be set, which proves that the scan reserved a veneer for this register; otherwise
  // the result is 0.
  if (!table || !section || !section->contents || !section->destination_section || reg < 0 ||
      reg >= 15 || !(table->bx_glue_offset[reg] & 2)) {
    _tov_assertion_failed(kSource, __LINE__);
    return 0;
  }
  // Strips both mark bits: a stored 14 or 15 gives offset 12.
  const uint64_t at = table->bx_glue_offset[reg] & ~uint64_t{3};
  if (at > section->size || kBxVeneerSize > section->size - at) {
    _tov_assertion_failed(kSource, __LINE__);
    return 0;
  }
  if (!(table->bx_glue_offset[reg] & 1)) {
    std::span<tov_byte> bytes(section->contents + at, kBxVeneerSize);
    const uint32_t r = static_cast<uint32_t>(reg);
    tov *output = info->output_file;
    // For r3 the words are 0xe3130001, 0x01a0f003 and 0xe12fff13. An even address returns through
    // the MOV, so the BX is reached only for a Thumb address and a plain ARMv4 core never executes
    // it for ARM code.
    store_data_word(output, kBxTst + (r << 16), bytes.subspan(0, 4));
    store_data_word(output, kBxMoveq + r, bytes.subspan(4, 4));
    store_data_word(output, kBxBx + r, bytes.subspan(8, 4));
    table->bx_glue_offset[reg] |= 1;
  }
  // The veneer's address in the output, the same on every call for this register.
  return at + section->offset_in_destination + section->destination_section->virtual_address;
}

bool elf32_arm_export_thumb_functions_through_glue(tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  // With BLX in use, or without a glue section, exported Thumb functions keep their own addresses.
  if (!table || table->use_blx || !glue_section(table, kArmGlue)) return true;
  // The symbols first: entering the new ones while the table is traversed could move
  // its entries.
  std::vector<elf_link_hash_entry *> exported;
  tov_link_hash_traverse(
      info->link_table,
      [](tov_link_hash_entry *entry, void *data) {
        // Picks defined Thumb functions from regular objects that are in the dynamic symbol table.
        // Those that already have an arm_glue_symbol are left out, so a second run does not
        // redirect them again.
        elf_link_hash_entry *h = elf_entry(entry);
        if ((entry->type == TOV_LINK_SYM_DEFINED || entry->type == TOV_LINK_SYM_WEAK_DEFINED) &&
            h->dynsym_index != -1 && h->def_in_object() && !h->def_in_shared() &&
            h->target_specific_bits() == TARGET_STATE_THUMB && entry->def_section &&
            !elf32_arm_entry(h)->arm_glue_symbol)
          static_cast<std::vector<elf_link_hash_entry *> *>(data)->push_back(h);
        return true;
      },
      &exported);
  for (elf_link_hash_entry *h : exported) {
    asection *section = h->root.def_section;
    // The "__real_" symbol saves the Thumb address before the exported name is moved to the glue;
    // without it the destination would be lost.
    const std::string name = std::string("__real_") + h->root.root.string;
    tov_link_hash_entry *entry = nullptr;
    if (!_tov_generic_link_add_one_symbol(info, section->owner, name.c_str(), TOV_SYM_GLOBAL,
                                          section, h->root.def_value, nullptr, true, false,
                                          &entry) ||
        !entry)
      return false;
    elf_link_hash_entry *real = elf_entry(entry);
    real->set_elf_type(kSttFunc);
    real->set_made_local(true);
    real->set_def_in_object(true);
    real->set_target_specific_bits(TARGET_STATE_THUMB);
    elf32_arm_entry(h)->arm_glue_symbol = real;
    // Uses the exported name, so glue that the relocation scan already recorded for ARM callers is
    // shared.
    elf_link_hash_entry *glue = elf32_arm_note_arm_to_thumb_glue(info, h);
    if (!glue) return false;
    // Callers of the exported name now enter the glue, in ARM state.
    h->set_elf_type(kSttFunc);
    h->set_target_specific_bits(TARGET_STATE_ARM);
    h->root.def_section = glue->root.def_section;
    // The exported symbol gets the clean offset, 12 for a glue value of 13, while the glue symbol
    // keeps its bit until the words are written.
    h->root.def_value = glue->root.def_value & ~tov_vma{1};
  }
  return true;
}

// Writes the glue of a symbol that elf32_arm_export_thumb_functions_through_glue redirected, and
// ignores others. Every path returns true; trouble shows up as an assertion report.
bool elf32_arm_write_symbol_glue(elf_link_hash_entry *h, tov_link_info *info) {
  elf_link_hash_entry *real = elf32_arm_entry(h)->arm_glue_symbol;
  if (!real) return true;
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  asection *glue = table ? glue_section(table, kArmGlue) : nullptr;
  asection *section = real->root.def_section;
  if (!glue || !glue->contents || !glue->destination_section || !section ||
      !section->destination_section) {
    _tov_assertion_failed(kSource, __LINE__);
    return true;
  }
  // Computed from the saved real symbol, because the exported one now points at the glue and would
  // make it branch to itself.
  const tov_vma destination = section->destination_section->virtual_address +
                              section->offset_in_destination + real->root.def_value;
  // The glue was recorded under the exported name, so that name finds it. If a call has already
  // caused it to be written, this changes nothing.
  if (!elf32_arm_emit_arm_to_thumb_glue(info, h->root.root.string, section->owner,
                                        info->output_file, section, destination, glue, nullptr))
    _tov_assertion_failed(kSource, __LINE__);
  return true;
}
