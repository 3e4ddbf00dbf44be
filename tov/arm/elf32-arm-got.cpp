// PLT and GOT contents of an ARM link: the PLT entries with their GOT slots and
// relocations (".plt" entries of imported functions in every variant, ".iplt" entries of
// indirect functions resolved in the output), the final-link hooks for dynamic symbols
// and for the finished dynamic sections (".dynamic" entries, the PLT header, the TLS
// trampolines, the GOT header), and the appending of dynamic relocations.
//
// Instruction words are stored in code byte order (little-endian when the output is
// little-endian or BE8 is on, not both); data words in the output's byte order. Every
// store is checked against the section's contents; a relocation slot past its section
// stops the program, since its size was fixed when the link was sized.

#include <cstring>
#include <span>
#include <utility>

#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-tov.h"
#include "tov/elf/elf-write.h"
#include "tov/elf/elflink.h"
#include "tov/section.h"
#include "tov/tov.h"
#include "tov/writer.h"

namespace {

// A relocation's r_info is built throughout as (symbol index << 8) | type, so these types must
// stay below 256. Symbol 5 with kRJumpSlot gives 0x516.
constexpr unsigned kRAbs32 = 2;
constexpr unsigned kRCopy = 20;
constexpr unsigned kRJumpSlot = 22;
constexpr unsigned kRIrelative = 160;
constexpr unsigned kRFuncdescValue = 164;
constexpr unsigned kTagCpuArchProfile = 7;
constexpr unsigned kTagThumbIsaUse = 9;
constexpr uint32_t kTargetOsVxworks = 2;
constexpr uint32_t kTargetOsNacl = 3;
// When this bit is set in the link's dynamic flags, FDPIC entries are written without their lazy
// half and their relocations go to the GOT's relocation section instead of the PLT's.
constexpr uint32_t kDfBindNow = 8;
// Three words precede the first slot of ".got.plt", the same three that
// elf32_arm_write_dynamic_sections fills at its end. ".igot.plt" has no such header, so slots
// there count from 0.
constexpr uint64_t kGotHeaderSize = 12;

// Dynamic tags the ARM back end finishes.
constexpr uint64_t kDtPltRelSz = 2;
constexpr uint64_t kDtPltGot = 3;
constexpr uint64_t kDtInit = 12;
constexpr uint64_t kDtFini = 13;
constexpr uint64_t kDtJmpRel = 23;
constexpr uint64_t kDtTlsDescPlt = 0x6ffffef6;
constexpr uint64_t kDtTlsDescGot = 0x6ffffef7;

// Words stored in place in a section's contents; a word that does not fit fails.
class SectionWords {
 public:
  // A section without contents becomes an empty span, so a store into it reports failure instead
  // of writing through a null pointer.
  explicit SectionWords(asection *section)
      : bytes_(section->contents, section->contents ? section->size : 0) {}
  bool store(uint64_t offset, uint32_t value, bool big_endian, unsigned width = 4) {
    // The offset is compared first so that the subtraction cannot wrap. In a 16-byte section, a
    // 4-byte store at 14 fails because 2 bytes remain; one at 12 fits exactly.
    if (offset > bytes_.size() || width > bytes_.size() - offset) return false;
    if (big_endian) {
      tov_io::ByteWriter<true> w(std::in_place, bytes_);
      w.patch_at(offset, value, width);
      return w.ok();
    }
    tov_io::ByteWriter<false> w(std::in_place, bytes_);
    w.patch_at(offset, value, width);
    return w.ok();
  }
  // Words of a template: ARM words whole, Thumb ones as two halfwords, the halfword in
  // bits 0-15 first.
  bool store_arm(uint64_t offset, const uint32_t *words, unsigned count, bool big_endian) {
    // Stops at the first word that does not fit; the words before it stay written, so a caller
    // must treat false as a failed link and not as an untouched section.
    for (unsigned i = 0; i < count; ++i)
      if (!store(offset + 4 * i, words[i], big_endian)) return false;
    return true;
  }
  bool store_thumb(uint64_t offset, const uint32_t *words, unsigned count, bool big_endian) {
    // The template word 0xc00cf8df becomes the halfword 0xf8df at the offset and 0xc00c two bytes
    // later. Byte order is applied within a halfword, so the order of the halfwords is the same
    // for either endianness.
    for (unsigned i = 0; i < count; ++i)
      if (!store(offset + 4 * i, words[i] & 0xffff, big_endian, 2) ||
          !store(offset + 4 * i + 2, words[i] >> 16, big_endian, 2))
        return false;
    return true;
  }

 private:
  std::span<unsigned char> bytes_;
};

bool output_big_endian(const tov *output) {
  return output->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

// Code byte order: big-endian in a big-endian output without BE8 and in a little-endian
// one with it. The PLT sections are written as they are, through no section map, so their
// instructions are stored in that order here.
bool code_big_endian(const tov *output, const elf32_arm_link_table *table) {
  // Inequality acts as an exclusive or: a big-endian output with byteswap_code set yields
  // little-endian code, while its data words stay big-endian.
  return output_big_endian(output) != (table->byteswap_code != 0);
}

// Final address of an input or linker-made section: the output section's address plus the offset
// within it. A section not placed in another one answers with its own address, and null gives 0,
// which callers such as the PLT header code rely on when there is no ".got.plt".
tov_vma output_address(const asection *section) {
  if (!section) return 0;
  const asection *out = section->destination_section;
  return out ? out->virtual_address + section->offset_in_destination : section->virtual_address;
}

// A nonzero profile attribute settles the question alone; the architecture list is consulted when
// the profile is absent. The attributes are read from the output, so they must have been merged
// from the inputs before this is asked.
bool decide_thumb_only(tov *output) {
  uint32_t profile = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArchProfile);
  if (profile) return profile == 'M';
  uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch);
  return arch == 11 || arch == 12 || arch == 13 || arch == 16 || arch == 17 || arch == 21;
}

// Returns false so that a caller can report, set the error and fail in one return statement.
bool out_of_room(const char *name) {
  _tov_report_message("ARM link: the entry does not fit %s", name);
  tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}

// REL has two words (r_offset, r_info); RELA adds r_addend as a third.
uint64_t reloc_size(const elf32_arm_link_table *table) { return table->use_rel ? 8 : 12; }

// Null both when the link has no dynamic file and when that file lacks the section, so callers
// have to test the result.
asection *dynamic_section_named(const elf32_arm_link_table *table, const char *name) {
  return table->elf.dynamic_file ? tov_lookup_section(table->elf.dynamic_file, name) : nullptr;
}

asection *iplt_reloc_section(const elf32_arm_link_table *table) {
  return dynamic_section_named(table, table->use_rel ? ".rel.iplt" : ".rela.iplt");
}

// Stores a relocation at slot `index` of the section (REL or RELA by the table). A slot
// past the section's size stops the program.
void store_reloc(tov *output, const elf32_arm_link_table *table, asection *section, uint64_t index,
                 const Elf_Internal_Rela *rel, const char *routine) {
  // Whole slots are counted: 24 bytes of REL hold 3, so index 3 already stops the program. An
  // overflow here means that sizing and writing disagree about how many relocations the link
  // needs.
  const uint64_t size = reloc_size(table);
  if (!section || !section->contents || index >= section->size / size)
    _tov_abort_internal_error(__FILE__, __LINE__, routine);
  SectionWords words(section);
  const bool big = output_big_endian(output);
  const uint64_t at = index * size;
  // With REL the r_addend is dropped, so whoever makes the relocation must also put the addend in
  // the relocated word itself.
  if (!words.store(at, static_cast<uint32_t>(rel->r_offset), big) ||
      !words.store(at + 4, static_cast<uint32_t>(rel->r_info), big) ||
      (!table->use_rel && !words.store(at + 8, static_cast<uint32_t>(rel->r_addend), big)))
    _tov_abort_internal_error(__FILE__, __LINE__, routine);
}

elf_link_hash_entry *lookup(tov_link_info *info, const char *name) {
  tov_link_hash_entry *e = tov_link_hash_lookup(info->link_table, name, false, false, true);
  return e ? elf_entry(e) : nullptr;
}

// The output symbol index of a named symbol for the VxWorks unloaded relocations.
uint64_t symbol_index_of(tov_link_info *info, const char *name) {
  // A missing symbol, or one without a positive index yet, gives 0, the ELF index of the undefined
  // symbol. elf32_arm_write_dynamic_sections therefore writes these indexes a second time.
  elf_link_hash_entry *h = lookup(info, name);
  return h && h->index > 0 ? static_cast<uint64_t>(h->index) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The output's instruction sets

void elf32_arm_settle_thumb_only(tov_link_info *info) {
  // Must run before the PLT is sized, since it may change the header and entry sizes that sizing
  // and elf32_arm_fill_plt_entry both go by. FDPIC and the variants with a target OS keep the
  // sizes they have.
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !info->output_file) return;
  table->thumb_only = decide_thumb_only(info->output_file) ? 1 : 0;
  // The plain variant's Thumb-only PLT: a Thumb-2 header and entries of 16 bytes.
  if (table->thumb_only && !table->fdpic && table->elf.target_os == 0) {
    table->plt_header_size = 16;
    table->plt_entry_size = 16;
  }
}

bool elf32_arm_output_thumb_only(tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  // Without an ARM table there is nowhere to keep the answer, so it is worked out from the
  // attributes on each call.
  if (!table) return info && info->output_file && decide_thumb_only(info->output_file);
  // A negative value means not decided yet. The first answer is kept, so that the header, the
  // entries and the lazy slot values agree on one instruction set.
  if (table->thumb_only < 0) table->thumb_only = decide_thumb_only(info->output_file) ? 1 : 0;
  return table->thumb_only == 1;
}

// ---------------------------------------------------------------------------------------
// Dynamic relocations

bool elf32_arm_add_dynreloc(tov *output, tov_link_info *info, asection *reloc_section,
                            const Elf_Internal_Rela *rel) {
  // Appends at the slot given by the section's reloc_count and then advances the count.
  // Relocations stored by index, such as the jump slots, bypass this counter, so one section
  // should not mix the two ways.
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  // A link without dynamic sections still needs its indirect functions resolved, and their
  // relocations belong in the ".iplt" relocation section whatever section the caller passed.
  if (!table->elf.dynamic_sections_made && (rel->r_info & 0xff) == kRIrelative)
    reloc_section = iplt_reloc_section(table);
  // Running out of room stops the program too, through store_reloc; callers that want an ordinary
  // error ask elf32_arm_dynreloc_fits first.
  if (!reloc_section) _tov_abort_internal_error(__FILE__, __LINE__, "elf32_arm_add_dynreloc");
  store_reloc(output, table, reloc_section, reloc_section->reloc_count, rel,
              "elf32_arm_add_dynreloc");
  ++reloc_section->reloc_count;
  return true;
}

bool elf32_arm_dynreloc_fits(tov_link_info *info, asection *reloc_section, unsigned type) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return false;
  // The same redirection as in elf32_arm_add_dynreloc. The two must stay alike, or the check would
  // look at a different section from the one that is written.
  if (!table->elf.dynamic_sections_made && type == kRIrelative)
    reloc_section = iplt_reloc_section(table);
  if (reloc_section && reloc_section->contents &&
      uint64_t{reloc_section->reloc_count} < reloc_section->size / reloc_size(table))
    return true;
  _tov_report_message("ARM link: no room for a dynamic relocation in %s",
                      reloc_section ? reloc_section->name : "a missing section");
  return false;
}

// ---------------------------------------------------------------------------------------
// PLT entries

bool elf32_arm_fill_plt_entry(tov *output, tov_link_info *info, tov_vma *plt_offset,
                              elf32_arm_plt_refs *refs, long dynindx, tov_vma symbol_value) {
  // Writes the entry's code, then its GOT slot, then the relocation for that slot. The entry's
  // variant comes from the target OS, FDPIC and the instruction set, in that order. Nothing here
  // remembers that an entry was written: for ".iplt" entries the callers keep that mark in bit 0
  // of their own offset.
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  // An indirect function resolved in the output has no dynamic index; its entry lies in
  // ".iplt".
  const bool in_iplt = dynindx == -1;
  asection *plt, *got, *rel_section;
  uint64_t got_header;
  if (in_iplt) {
    plt = dynamic_section_named(table, ".iplt");
    got = dynamic_section_named(table, ".igot.plt");
    rel_section = iplt_reloc_section(table);
    got_header = 0;
  } else {
    plt = table->elf.plt_section;
    got = table->elf.got_plt_section;
    rel_section = table->elf.plt_reloc_section;
    got_header = kGotHeaderSize;
  }
  if (!plt || !got || !rel_section || !plt->contents || !got->contents) {
    _tov_assertion_failed(__FILE__, __LINE__);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  const bool code_big = code_big_endian(output, table);
  const bool data_big = output_big_endian(output);
  const bool thumb_only = elf32_arm_output_thumb_only(info);
  const bool bind_now = (info->dynamic_flags & kDfBindNow) != 0;
  SectionWords code(plt);
  const tov_vma plt_address = output_address(plt);
  // Bit 0 of the offset is the callers' written mark and no part of the position: 0x21 means the
  // entry at 0x20.
  const uint64_t e = *plt_offset & ~uint64_t{1};
  const tov_vma entry_address = plt_address + e;
  const uint64_t got_offset = refs->got_offset;
  const tov_vma g = output_address(got) + got_offset;
  // A slot inside the header would overwrite reserved words, and the subtraction below would wrap
  // to a huge index.
  if (got_offset < got_header) {
    _tov_assertion_failed(__FILE__, __LINE__);
    return out_of_room(got->name);
  }
  // The index comes from the GOT slot and not from the PLT offset, because Thumb stubs in front of
  // some entries make PLT offsets uneven. Slot offset 20 gives (20 - 12) / 4 = 2, or 1 under
  // FDPIC, where a slot is a two-word descriptor.
  const uint64_t plt_index = (got_offset - got_header) / (table->fdpic ? 8 : 4);
  const uint64_t rsize = reloc_size(table);

  bool ok = true;
  if (table->elf.target_os == kTargetOsNacl) {
    if ((e + table->plt_entry_size) % 4 != 0) _tov_assertion_failed(__FILE__, __LINE__);
    if (elf32_arm_plt_wants_thumb_entry(info, refs)) _tov_assertion_failed(__FILE__, __LINE__);
    uint32_t words[4];
    elf32_arm_plt_nacl_entry(static_cast<uint32_t>(g - entry_address - 16), e, words);
    ok = code.store_arm(e, words, 4, code_big);
  } else if (table->elf.target_os == kTargetOsVxworks) {
    const bool pic = info->output_kind == 1 || info->output_kind == 3;
    uint32_t words[6];
    if (pic) {
      // Position-independent code cannot hold the slot's address, so word 2 is the slot's offset
      // in the GOT; word 5 is the byte offset of the entry's relocation.
      const uint32_t w[6] = {0xe59fc000, 0xe79cf009, static_cast<uint32_t>(got_offset),
                             0xe59fc000, 0xe599f008, static_cast<uint32_t>(plt_index * rsize)};
      std::memcpy(words, w, sizeof w);
    } else {
      // Word 4 branches to the PLT header at offset 0. It lies at e + 16 and ARM code reads pc as
      // 8 further on, so the distance in words is -(e + 24) / 4. For e = 32 that is -14, stored as
      // 0xfffff2 in the 24-bit field.
      const uint32_t w[6] = {
          0xe59fc000,
          0xe59cf000,
          static_cast<uint32_t>(g),
          0xe59fc000,
          0xea000000 | (static_cast<uint32_t>(-6 - static_cast<int64_t>(e / 4)) & 0xffffff),
          static_cast<uint32_t>(plt_index * rsize)};
      std::memcpy(words, w, sizeof w);
    }
    // The data words are data; the code words code.
    for (unsigned i = 0; i < 6 && ok; ++i)
      ok = code.store(e + 4 * i, words[i], (i == 2 || i == 5) ? data_big : code_big);
    // Two absolute words of a non-PIC entry depend on the load address: the literal at entry + 8,
    // which holds the slot's address, and the slot itself, which points into the PLT.
    if (ok && !pic && table->unloaded_plt_reloc_section) {
      Elf_Internal_Rela r{};
      r.r_offset = entry_address + 8;
      r.r_info = (symbol_index_of(info, "_GLOBAL_OFFSET_TABLE_") << 8) | kRAbs32;
      r.r_addend = static_cast<int64_t>(got_offset);
      // Slot 0 belongs to the PLT header, and entry n owns slots 1 + 2n and 2 + 2n: index 2 uses 5
      // and 6. elf32_arm_write_dynamic_sections tells the GOT and PLT symbols apart by this odd
      // and even order.
      store_reloc(output, table, table->unloaded_plt_reloc_section, 1 + 2 * plt_index, &r,
                  "elf32_arm_fill_plt_entry");
      r.r_offset = g;
      r.r_info = (symbol_index_of(info, "_PROCEDURE_LINKAGE_TABLE_") << 8) | kRAbs32;
      r.r_addend = 0;
      store_reloc(output, table, table->unloaded_plt_reloc_section, 2 + 2 * plt_index, &r,
                  "elf32_arm_fill_plt_entry");
    }
  } else if (table->fdpic) {
    // The Thumb stub sits in the 4 bytes before the entry, so e names the ARM code behind it. An
    // entry at offset 0 has no room for a stub, and e >= 4 also keeps e - 4 from wrapping.
    if (elf32_arm_plt_wants_thumb_entry(info, refs))
      ok = e >= 4 && code.store(e - 4, kArmPltThumbStub[0], code_big, 2) &&
           code.store(e - 2, kArmPltThumbStub[1], code_big, 2);
    // The first four words make the call through the descriptor; the last four are the lazy half,
    // written when binding at load time is not requested. Both tables keep the same byte layout,
    // so the offsets below serve either.
    static const uint32_t kArm[8] = {0xe59fc008, 0xe08cc009, 0xe59c9004, 0xe59cf000,
                                     0xe51fc00c, 0xe92d1000, 0xe599c004, 0xe599f000};
    static const uint32_t kThumb[8] = {0xc00cf8df, 0x0c09eb0c, 0x9004f8dc, 0xf000f8dc,
                                       0xc008f85f, 0xcd04f84d, 0xc004f8d9, 0xf000f8d9};
    const uint32_t *t = thumb_only ? kThumb : kArm;
    auto store_code = [&](uint64_t at, const uint32_t *w, unsigned n) {
      return thumb_only ? code.store_thumb(at, w, n, code_big) : code.store_arm(at, w, n, code_big);
    };
    // Layout from e: 16 bytes of code, the descriptor's GOT offset at 16, then for lazy binding
    // the relocation's offset at 20 and 16 more bytes of code at 24.
    ok = ok && store_code(e, t, 4) &&
         code.store(e + 16, static_cast<uint32_t>(got_offset), data_big);
    // This reads reloc_count before elf32_arm_add_dynreloc advances it further down, so it names
    // the very relocation this call appends. With 3 REL relocations present, the word is 24.
    // Appending first would make the entry point at its successor's relocation.
    if (ok && !bind_now)
      ok = code.store(e + 20, static_cast<uint32_t>(rel_section->reloc_count * rsize), data_big) &&
           store_code(e + 24, t + 4, 4);
  } else if (thumb_only) {
    const uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch);
    const uint32_t isa = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagThumbIsaUse);
    const bool thumb2 =
        isa == 2 || (isa >= 3 && (arch == 8 || arch == 10 || arch == 13 || arch == 14 ||
                                  arch == 15 || arch == 17 || arch == 21));
    // A value of 2 is enough by itself, and 3 or more defers to the architecture; anything lower
    // is refused. The refusal comes before any byte of the entry or its slot is written.
    if (!thumb2) {
      _tov_report_message("%pB: warning: thumb-1 mode PLT generation not currently supported",
                          output);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    uint32_t words[4];
    elf32_arm_plt_thumb2_entry(static_cast<uint32_t>(g - entry_address - 12), words);
    ok = code.store_thumb(e, words, 4, code_big);
  } else {
    // The stub goes first, and its result is carried in ok, so a failed stub also skips the ARM
    // code.
    if (elf32_arm_plt_wants_thumb_entry(info, refs))
      ok = e >= 4 && code.store(e - 4, kArmPltThumbStub[0], code_big, 2) &&
           code.store(e - 2, kArmPltThumbStub[1], code_big, 2);
    // Distance from the pc value that the entry's first instruction sees, 8 bytes past it, to the
    // slot. With g = 0x20100 and the entry at 0x10040 it is 0x100b8. A GOT below the PLT wraps to
    // a large unsigned value.
    const uint32_t d = static_cast<uint32_t>(g - entry_address - 8);
    // The form follows the room the table gave every entry.
    const bool long_form = table->plt_entry_size == 16;
    // The short form covers distances below 256 MB; a wrapped negative distance is caught here as
    // well. Which form is used is fixed by the entry size and cannot be switched for a single far
    // entry.
    if (!long_form && d >= (uint32_t{1} << 28)) _tov_assertion_failed(__FILE__, __LINE__);
    uint32_t words[4];
    const unsigned n = elf32_arm_plt_arm_entry(d, long_form, words);
    ok = ok && code.store_arm(e, words, n, code_big);
  }
  if (!ok) return out_of_room(plt->name);

  // The GOT slot and its relocation.
  SectionWords slot(got);
  Elf_Internal_Rela rel{};
  rel.r_offset = g;
  if (in_iplt) {
    // No symbol is involved, so the index part stays 0. The resolver's address is put into the
    // slot itself, where a REL relocation finds its addend.
    rel.r_info = kRIrelative;
    if (!slot.store(got_offset, static_cast<uint32_t>(symbol_value), data_big))
      return out_of_room(got->name);
    return elf32_arm_add_dynreloc(output, info, rel_section, &rel);
  }
  const uint64_t index = static_cast<uint64_t>(dynindx);
  if (table->fdpic) {
    rel.r_info = (index << 8) | kRFuncdescValue;
    // For lazy binding the descriptor's first word leads to the lazy half at entry + 24, the
    // offset used when the code was stored. With binding at load time that half does not exist, so
    // the word is 0 and the loader must fill it from the relocation.
    bool stored = slot.store(got_offset, 0, data_big);
    if (stored && !bind_now)
      stored = slot.store(got_offset, static_cast<uint32_t>(entry_address + 24), data_big) &&
               slot.store(got_offset + 4, 0xffffffff, data_big);
    if (!stored) return out_of_room(got->name);
    // The choice has to match sizing, which reserved the room in one of the two sections.
    asection *target = bind_now ? table->elf.got_reloc_section : rel_section;
    return elf32_arm_add_dynreloc(output, info, target, &rel);
  }
  rel.r_info = (index << 8) | kRJumpSlot;
  // Until it is bound, the slot leads to the start of the PLT, where the header is. Bit 0 is set
  // for a Thumb-only output because a load into pc takes the instruction set from it: a PLT at
  // 0x8000 gives 0x8001.
  const tov_vma lazy = output_address(table->elf.plt_section) + (thumb_only ? 1 : 0);
  if (!slot.store(got_offset, static_cast<uint32_t>(lazy), data_big)) return out_of_room(got->name);
  // Stored at the entry's own index, not appended, so the relocation order follows the GOT slots
  // even when symbols arrive in another order.
  store_reloc(output, table, rel_section, plt_index, &rel, "elf32_arm_fill_plt_entry");
  return true;
}

tov_vma elf32_arm_igot_slot_address(tov_link_info *info, uint64_t got_offset) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  asection *igot = table ? dynamic_section_named(table, ".igot.plt") : nullptr;
  return igot ? output_address(igot) + got_offset : 0;
}

bool elf32_arm_use_plt_entry(tov *input, tov *output, tov_link_info *info, elf_link_hash_entry *h,
                             uint64_t symbol_index, tov_vma dynamic_value, elf32_arm_plt_use *use) {
  *use = elf32_arm_plt_use{};
  // The answer lies in use->has_entry; true with has_entry unset just means that the reference
  // does not go through the PLT. False is kept for an ".iplt" entry that could not be written.
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return true;
  int64_t *plt_ref;
  elf32_arm_plt_refs *refs;
  bool in_iplt;
  if (h) {
    // -1 marks a symbol without an entry. It has to be tested before bit 0 is looked at, since -1
    // has that bit set too.
    if (h->plt_ref == -1) return true;
    plt_ref = &h->plt_ref;
    refs = &elf32_arm_entry(h)->plt_refs;
    in_iplt = elf32_arm_entry(h)->in_iplt;
  } else {
    elf32_arm_file_data *data = elf32_arm_data_of(input);
    // Local symbols are described per input file, and both the array and its single elements may
    // be absent.
    if (!data || !data->local_iplt_info || symbol_index >= data->local_count) return true;
    elf32_arm_local_iplt *local = data->local_iplt_info[symbol_index];
    if (!local || local->plt_ref == -1) return true;
    plt_ref = &local->plt_ref;
    refs = &local->plt_refs;
    // A local symbol has no dynamic index to bind by, so its entry can only be one for an indirect
    // function.
    in_iplt = true;
  }
  use->has_entry = true;
  use->in_iplt = in_iplt;
  use->got_offset = refs->got_offset;
  use->noncall_refs = refs->noncall_refs != 0;
  asection *plt = in_iplt ? dynamic_section_named(table, ".iplt") : table->elf.plt_section;
  use->address = output_address(plt) + (static_cast<uint64_t>(*plt_ref) & ~uint64_t{1});
  // The first reference writes the entry, and bit 0 keeps later ones from writing it again.
  // Without the mark each further reference would append another IRELATIVE relocation and overrun
  // the section. Entries in ".plt" are left to elf32_arm_write_dynamic_symbol.
  if (in_iplt && (*plt_ref & 1) == 0) {
    tov_vma offset = static_cast<tov_vma>(*plt_ref);
    if (!elf32_arm_fill_plt_entry(output, info, &offset, refs, -1, dynamic_value)) return false;
    *plt_ref |= 1;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The final-link hooks

bool elf32_arm_write_dynamic_symbol(tov *output, tov_link_info *info, elf_link_hash_entry *h,
                                    Elf_Internal_Sym *sym) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  auto *eh = elf32_arm_entry(h);
  if (h->plt_ref != -1) {
    if (!eh->in_iplt) {
      // An index of -1 would make elf32_arm_fill_plt_entry take this for an ".iplt" entry, so the
      // case is stopped here.
      if (h->dynsym_index == -1) {
        _tov_assertion_failed(__FILE__, __LINE__);
      } else {
        tov_vma offset = static_cast<tov_vma>(h->plt_ref);
        if (!elf32_arm_fill_plt_entry(output, info, &offset, &eh->plt_refs, h->dynsym_index, 0))
          return false;
      }
      // The symbol is left undefined in this output. Its value is kept when a regular object
      // refers to it strongly and its address is compared, so that the PLT entry can stand as the
      // function's one address; otherwise 0 keeps other modules from binding to the entry.
      if (!h->def_in_object()) {
        sym->st_shndx = 0;
        if (!(h->strong_ref_from_object() && h->address_compared())) sym->st_value = 0;
      }
    } else {
      // An ".iplt" entry no applied relocation wrote (its references were in removed
      // code) is written now, so that no entry of the output is left empty.
      if ((h->plt_ref & 1) == 0 && h->def_in_object() && h->root.def_section &&
          h->root.def_section->destination_section) {
        tov_vma offset = static_cast<tov_vma>(h->plt_ref);
        tov_vma resolver = output_address(h->root.def_section) + h->root.def_value;
        // Bit 0 makes the resolver be entered in Thumb state; without it Thumb code would be run
        // as ARM code.
        if (h->target_specific_bits() == TARGET_STATE_THUMB) resolver |= 1;
        if (!elf32_arm_fill_plt_entry(output, info, &offset, &eh->plt_refs, -1, resolver))
          return false;
        h->plt_ref |= 1;
      }
      // When the address is used for more than calls, the symbol is turned into an ordinary
      // function at its ".iplt" entry, so that outside users see the same address as the code in
      // this output.
      if (h->def_in_object() && eh->plt_refs.noncall_refs != 0) {
        asection *iplt = dynamic_section_named(table, ".iplt");
        if (iplt && iplt->destination_section) {
          // The high half holds the binding and is kept: 0x1a, a global indirect function, becomes
          // 0x12, a global plain one.
          sym->st_info = static_cast<unsigned char>((sym->st_info & 0xf0) | STT_FUNC);
          sym->st_other &= ~3u;
          if (elf_section_info *out = elf_section_info_of(iplt->destination_section))
            sym->st_shndx = static_cast<uint32_t>(out->elf_index);
          sym->st_value = output_address(iplt) + (static_cast<uint64_t>(h->plt_ref) & ~uint64_t{1});
        }
      }
    }
  }
  if (h->needs_copy_reloc()) {
    if (h->dynsym_index == -1 ||
        !(h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED)) {
      _tov_assertion_failed(__FILE__, __LINE__);
    } else {
      asection *where = h->root.def_section;
      // Compared by output section, since the variable may have been placed in any input piece of
      // it. The last test keeps two missing output sections from counting as a match.
      const bool in_relro =
          table->elf.data_rel_ro_section && where &&
          where->destination_section == table->elf.data_rel_ro_section->destination_section &&
          where->destination_section;
      asection *rel_section =
          in_relro ? table->elf.data_rel_ro_copy_reloc_section : table->elf.bss_copy_reloc_section;
      Elf_Internal_Rela rel{};
      // The loader copies the variable's initial contents to this place, which the link reserved
      // in the output, so the symbol must already be defined there.
      rel.r_offset = output_address(where) + h->root.def_value;
      rel.r_info = (static_cast<uint64_t>(h->dynsym_index) << 8) | kRCopy;
      if (!elf32_arm_add_dynreloc(output, info, rel_section, &rel)) return false;
    }
  }
  // FDPIC and VxWorks keep _GLOBAL_OFFSET_TABLE_ tied to its section; elsewhere it is made
  // absolute, as _DYNAMIC is in all variants.
  const char *name = h->root.root.string;
  if (name && (std::strcmp(name, "_DYNAMIC") == 0 ||
               (std::strcmp(name, "_GLOBAL_OFFSET_TABLE_") == 0 && !table->fdpic &&
                table->elf.target_os != kTargetOsVxworks)))
    sym->st_shndx = SHN_ABS;  // 0xfff1, in the internal form of reserved indices
  return true;
}

bool elf32_arm_write_dynamic_sections(tov *output, tov_link_info *info, tov_byte *) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  asection *got_plt = table->elf.got_plt_section;
  // Slots and header words need a real place in the output, so a ".got.plt" assigned to the
  // absolute section fails before anything is written.
  if (got_plt && got_plt->destination_section == &tov_abs_section) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  const bool code_big = code_big_endian(output, table);
  const bool data_big = output_big_endian(output);
  const bool vxworks = table->elf.target_os == kTargetOsVxworks;
  const bool nacl = table->elf.target_os == kTargetOsNacl;
  asection *plt = table->elf.plt_section;
  asection *dynamic = table->elf.dynamic_section;
  if (table->elf.dynamic_sections_made) {
    if (!plt || !dynamic) _tov_assertion_failed(__FILE__, __LINE__);
    if (dynamic && dynamic->contents) {
      // An entry is a tag and a value of 4 bytes each; a remainder shorter than 8 bytes is not
      // touched.
      const uint64_t count = dynamic->size / 8;
      for (uint64_t i = 0; i < count; ++i) {
        tov_byte *at = dynamic->contents + i * 8;
        Elf_Internal_Dyn dyn{};
        tov_elf32_swap_dyn_in(output, at, &dyn);
        // Cleared for tags that need no work, so their bytes stay exactly as they were.
        bool changed = true;
        switch (dyn.d_tag) {
          case kDtPltRelSz:
            dyn.d_val = table->elf.plt_reloc_section ? table->elf.plt_reloc_section->size : 0;
            break;
          case kDtPltGot:
            dyn.d_val = output_address(got_plt);
            break;
          case kDtJmpRel: {
            const char *name = table->use_rel ? ".rel.plt" : ".rela.plt";
            asection *s = tov_lookup_section(output, name);
            // The tag promises a table of PLT relocations, so a missing output section fails the
            // link instead of leaving a wrong address for the loader.
            if (!s) {
              _tov_report_message("could not find section %s", name);
              tov_set_error(TOV_ERR_INVALID_OPERATION);
              return false;
            }
            dyn.d_val = s->virtual_address;
            break;
          }
          case kDtInit:
          case kDtFini: {
            const char *name =
                dyn.d_tag == kDtInit ? info->init_function_name : info->fini_function_name;
            // The loader calls these addresses directly, so a Thumb function needs bit 0 set. A
            // zero value or an unknown name leaves the entry as it is.
            elf_link_hash_entry *h = dyn.d_val && name ? lookup(info, name) : nullptr;
            if (h && h->target_specific_bits() == TARGET_STATE_THUMB) dyn.d_val |= 1;
            changed = h != nullptr;
            break;
          }
          case kDtTlsDescPlt:
            dyn.d_val = output_address(plt) + table->elf.tlsdesc_plt_offset;
            break;
          case kDtTlsDescGot:
            dyn.d_val = output_address(table->elf.got_section) + table->elf.tlsdesc_got_offset;
            break;
          default:
            changed = vxworks && tov_elf_vxworks_finish_tls_dynamic_tag(output, &dyn);
            break;
        }
        if (changed) tov_elf32_swap_dyn_out(output, &dyn, at);
      }
    }

    // The PLT header.
    if (plt && plt->size && plt->contents && table->plt_header_size) {
      SectionWords code(plt);
      const tov_vma plt_address = output_address(plt);
      const tov_vma got_plt_address = output_address(got_plt);
      bool ok;
      if (nacl) {
        uint32_t words[16];
        elf32_arm_plt_nacl_header(static_cast<uint32_t>(got_plt_address - plt_address - 8), words);
        ok = code.store_arm(0, words, 16, code_big);
      } else if (vxworks) {
        // Three instructions and the absolute address of ".got.plt" at offset 12. That address is
        // data, and it is what relocation 0 of the unloaded set describes.
        const uint32_t words[4] = {0xe52dc008, 0xe59fc000, 0xe59cf008,
                                   static_cast<uint32_t>(got_plt_address)};
        ok = code.store_arm(0, words, 3, code_big) && code.store(12, words[3], data_big);
        if (ok && table->unloaded_plt_reloc_section) {
          Elf_Internal_Rela r{};
          r.r_offset = plt_address + 12;
          r.r_info = (symbol_index_of(info, "_GLOBAL_OFFSET_TABLE_") << 8) | kRAbs32;
          store_reloc(output, table, table->unloaded_plt_reloc_section, 0, &r,
                      "elf32_arm_write_dynamic_sections");
        }
      } else if (elf32_arm_output_thumb_only(info)) {
        uint32_t words[4];
        elf32_arm_plt_thumb2_header(static_cast<uint32_t>(got_plt_address - (plt_address + 10)),
                                    words);
        ok = code.store_thumb(0, words, 3, code_big) && code.store(12, words[3], data_big);
      } else {
        // Four instructions and, at offset 16, one word in data byte order, which is why the fifth
        // word is stored apart.
        uint32_t words[5];
        elf32_arm_plt_arm_header(static_cast<uint32_t>(got_plt_address - plt_address - 16), words);
        ok = code.store_arm(0, words, 4, code_big) && code.store(16, words[4], data_big);
      }
      if (!ok) return out_of_room(plt->name);
      if (plt->destination_section && plt->destination_section->owner == output)
        if (elf_section_info *out = elf_section_info_of(plt->destination_section))
          out->header.sh_entsize = 4;
    }

    // The TLS descriptor trampoline.
    if (plt && table->elf.tlsdesc_plt_offset) {
      const uint64_t at = table->elf.tlsdesc_plt_offset;
      uint32_t words[6] = {0xe52d2004, 0xe59f200c, 0xe59f100c, 0xe79f2002, 0xe081100f, 0xe12fff12};
      // Replaces the final BX r2 by MOV pc, r2, for processors of ARMv4 without Thumb, which lack
      // BX.
      if (table->fix_v4bx) words[5] = 0xe1a0f002;
      const tov_vma here = output_address(plt) + at;
      SectionWords code(plt);
      // The fourth and fifth instructions, at 12 and 16, add these words to pc, which reads 8
      // bytes ahead; hence 20 and 24. Moving an instruction means changing the matching constant.
      const uint32_t got_word = static_cast<uint32_t>(output_address(table->elf.got_section) +
                                                      table->elf.tlsdesc_got_offset - here - 20);
      const uint32_t got_plt_word = static_cast<uint32_t>(output_address(got_plt) - here - 24);
      if (!code.store_arm(at, words, 6, code_big) || !code.store(at + 24, got_word, data_big) ||
          !code.store(at + 28, got_plt_word, data_big))
        return out_of_room(plt->name);
    }
    // The TLS call trampoline.
    if (plt && table->tls_trampoline && table->tls_trampoline != ~uint64_t{0}) {
      uint32_t words[3] = {0xe08e0000, 0xe5901004, 0xe12fff11};
      // The same replacement as above, here for BX r1.
      if (table->fix_v4bx) words[2] = 0xe1a0f001;
      SectionWords code(plt);
      if (!code.store_arm(table->tls_trampoline, words, 3, code_big)) return out_of_room(plt->name);
    }

    // VxWorks: the unloaded relocations name the current symbol indexes.
    if (vxworks && table->unloaded_plt_reloc_section &&
        table->unloaded_plt_reloc_section->contents && info->output_kind != 1 &&
        info->output_kind != 3) {
      asection *s = table->unloaded_plt_reloc_section;
      const uint64_t count = s->size / reloc_size(table);
      const uint64_t got_index = symbol_index_of(info, "_GLOBAL_OFFSET_TABLE_");
      const uint64_t plt_index = symbol_index_of(info, "_PROCEDURE_LINKAGE_TABLE_");
      SectionWords words(s);
      // Slot 0 was written with the header above and already has its index. The others came from
      // elf32_arm_fill_plt_entry, possibly before the symbols had their output indexes, so just
      // r_info, at byte 4, is rewritten.
      for (uint64_t i = 1; i < count; ++i) {
        const uint64_t symbol = (i % 2) ? got_index : plt_index;
        if (!words.store(i * reloc_size(table) + 4, static_cast<uint32_t>((symbol << 8) | kRAbs32),
                         data_big))
          return out_of_room(s->name);
      }
    }
  }

  // A NaCl ".iplt" has its own header.
  if (nacl) {
    asection *iplt = dynamic_section_named(table, ".iplt");
    if (iplt && iplt->size && iplt->contents) {
      uint32_t words[16];
      elf32_arm_plt_nacl_header(0, words);
      SectionWords code(iplt);
      if (!code.store_arm(0, words, 16, code_big)) return out_of_room(iplt->name);
    }
  }

  // The GOT header: the address of ".dynamic" (0 without), then two zero words.
  if (got_plt && got_plt->size && got_plt->contents) {
    // Done outside the dynamic branch, because a ".got.plt" can exist in a link without dynamic
    // sections; its first word is then 0.
    SectionWords words(got_plt);
    const tov_vma dynamic_address =
        table->elf.dynamic_sections_made && dynamic ? output_address(dynamic) : 0;
    if (!words.store(0, static_cast<uint32_t>(dynamic_address), data_big) ||
        !words.store(4, 0, data_big) || !words.store(8, 0, data_big))
      return out_of_room(got_plt->name);
    if (got_plt->destination_section)
      if (elf_section_info *out = elf_section_info_of(got_plt->destination_section))
        out->header.sh_entsize = 4;
  }

  // FDPIC: the last fixup names the GOT, and every word of ".rofixup" is written.
  if (table->fdpic && table->rofixup_section) {
    // This has to come after the other fixups, as it takes the last word. The check then compares
    // words written with words reserved: 5 fixups need a section of exactly 20 bytes.
    elf32_arm_append_rofixup(output, table->rofixup_section, elf32_arm_got_symbol_address(info));
    if (uint64_t{table->rofixup_section->reloc_count} * 4 != table->rofixup_section->size)
      _tov_assertion_failed(__FILE__, __LINE__);
  }
  return true;
}

// Returns 0 when the symbol is missing or not defined in a section, so a caller cannot tell that
// case from a symbol at address 0.
tov_vma elf32_arm_got_symbol_address(tov_link_info *info) {
  elf_link_hash_entry *got_symbol = lookup(info, "_GLOBAL_OFFSET_TABLE_");
  if (!got_symbol || !got_symbol->root.def_section ||
      !(got_symbol->root.type == TOV_LINK_SYM_DEFINED ||
        got_symbol->root.type == TOV_LINK_SYM_WEAK_DEFINED))
    return 0;
  return output_address(got_symbol->root.def_section) + got_symbol->root.def_value;
}

bool elf32_arm_store_function_descriptor(tov *output, tov_link_info *info, int32_t *funcdesc_offset,
                                         long dynindx, int32_t offset, tov_vma relocated_value,
                                         tov_vma address) {
  // Bit 0 of the caller's field says that the descriptor exists. Many references may share one
  // descriptor, and the mark keeps its relocation or fixups from being added twice, which would
  // upset the counts fixed at sizing.
  if (*funcdesc_offset & 1) return true;
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  asection *got = table ? table->elf.got_section : nullptr;
  if (!got || !got->contents || offset < 0) {
    _tov_assertion_failed(__FILE__, __LINE__);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  const bool data_big = output_big_endian(output);
  const uint64_t at = static_cast<uint64_t>(offset);
  const tov_vma where = output_address(got) + at;
  SectionWords words(got);
  if (info->output_kind == 1 || info->output_kind == 3) {
    // The loader fills the descriptor: the entry point from the relocation, the GOT
    // pointer of the module that defines it.
    Elf_Internal_Rela rel{};
    rel.r_offset = where;
    // A negative index, for a symbol that is not dynamic, becomes symbol 0; the value stored in
    // the descriptor then has to locate the function.
    rel.r_info = (static_cast<uint64_t>(dynindx < 0 ? 0 : dynindx) << 8) | kRFuncdescValue;
    // Asking first turns a full section into a reported error; elf32_arm_add_dynreloc alone would
    // stop the program.
    if (!elf32_arm_dynreloc_fits(info, table->elf.got_reloc_section, kRFuncdescValue) ||
        !elf32_arm_add_dynreloc(output, info, table->elf.got_reloc_section, &rel))
      return false;
    // The second word is a placeholder until the loader puts the GOT pointer there.
    if (!words.store(at, static_cast<uint32_t>(relocated_value), data_big) ||
        !words.store(at + 4, 0xffffffff, data_big))
      return out_of_room(got->name);
  } else {
    // An executable is complete but for the segments' moves, which the two fixups name.
    elf32_arm_append_rofixup(output, table->rofixup_section, where);
    elf32_arm_append_rofixup(output, table->rofixup_section, where + 4);
    // The entry point and the GOT address are both final link-time addresses here, whereas the
    // branch above stores the relocated value for the loader to work on.
    if (!words.store(at, static_cast<uint32_t>(address), data_big) ||
        !words.store(at + 4, static_cast<uint32_t>(elf32_arm_got_symbol_address(info)), data_big))
      return out_of_room(got->name);
  }
  *funcdesc_offset |= 1;
  return true;
}

// Writes at word reloc_count and advances it, so a count of 3 writes at byte 12. A missing section
// is ignored. In a full one the count stays put and an assertion is reported, but the caller gets
// no failure back.
void elf32_arm_append_rofixup(tov *output, asection *rofixup, tov_vma address) {
  if (!rofixup) return;
  SectionWords words(rofixup);
  if (!words.store(uint64_t{rofixup->reloc_count} * 4, static_cast<uint32_t>(address),
                   output_big_endian(output))) {
    _tov_assertion_failed(__FILE__, __LINE__);
    return;
  }
  ++rofixup->reloc_count;
}
