// The Cortex-A8 erratum workaround. The stub sizing notes, file by file, the Thumb
// branch relocations at addresses ending in 0xffe, then walks the file's Thumb code for
// 32-bit branches that meet the erratum's condition; each one found becomes a fix, and
// after the last pass a stub entry whose veneer is written among the stubs (the Thumb
// veneers after all others). The section writer finally points each such branch at its
// veneer.

#include "tov/arm/elf32-arm-cortex-a8.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tov/arm/elf32-arm-errata.h"
#include "tov/arm/elf32-arm-stubs.h"
#include "tov/cursor.h"
#include "tov/elf/elf-attrs.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/writer.h"

namespace {

enum : unsigned {
  R_ARM_THM_CALL = 10,
  R_ARM_THM_XPC22 = 16,
  R_ARM_THM_JUMP24 = 30,
  R_ARM_THM_JUMP19 = 51,
};

constexpr unsigned kTagCpuArch = 6;
constexpr unsigned kTagCpuArchProfile = 7;
constexpr uint32_t kArchV7 = 10;
// add_fix doubles from here: 10, 20, 40 and so on.
constexpr uint32_t kFirstRoom = 10;
// The Thumb entry that precedes an ARM PLT entry.
constexpr int64_t kPltThumbEntrySize = 4;
// Two addresses lie in the same 4 KiB page when they agree under this mask.
constexpr uint64_t kPageMask = ~uint64_t{0xfff};

bool is_a8_reloc_type(unsigned type) {
  return type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19 || type == R_ARM_THM_CALL ||
         type == R_ARM_THM_XPC22;
}

// A range test, so it depends on the order of the enumeration: the Cortex-A8 types must stay
// together, with the conditional branch first and the call exchange last.
bool is_a8_veneer(elf32_arm_stub_type type) {
  return type >= ARM_STUB_CORTEX_A8_COND_BRANCH && type <= ARM_STUB_CORTEX_A8_CALL_EXCHANGE;
}

bool big_endian(const tov *file) { return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN; }

// Flips the sign bit and then subtracts its weight. With sign bit 20, 0x1ffffe becomes 0x0ffffe,
// and less 0x100000 that is -2. The bits above the sign bit must be clear.
int64_t sign_extend(uint64_t value, unsigned sign_bit) {
  const uint64_t sign = uint64_t{1} << sign_bit;
  return static_cast<int64_t>((value ^ sign) - sign);
}

// The offset of B<c>.W (encoding T3): S:J2:J1:imm6:imm11:0.
int64_t conditional_branch_offset(uint32_t insn) {
  // J1 and J2 are used here as they stand, without the exclusive or with S that the longer
  // branches need. J2, in bit 11, ranks above J1, in bit 13.
  const uint64_t offset = (uint64_t{insn & 0x7ff} << 1) | (uint64_t{(insn >> 16) & 0x3f} << 12) |
                          (uint64_t{(insn >> 13) & 1} << 18) | (uint64_t{(insn >> 11) & 1} << 19) |
                          (uint64_t{(insn >> 26) & 1} << 20);
  return sign_extend(offset, 20);
}

// The offset of B.W, BL and BLX: S:I1:I2:imm10:imm11:0 with I = not (J xor S).
int64_t branch_offset(uint32_t insn) {
  // For 0xf7ffbffe S, J1 and J2 are all 1, so I1 and I2 are 1 as well; the fields join to
  // 0x1fffffc, which is -4 once extended: a branch to itself. elf32_arm_encode_thumb2_b is the
  // inverse.
  const uint32_t s = (insn >> 26) & 1;
  const uint32_t i1 = ~(((insn >> 13) & 1) ^ s) & 1;
  const uint32_t i2 = ~(((insn >> 11) & 1) ^ s) & 1;
  const uint64_t offset = (uint64_t{insn & 0x7ff} << 1) | (uint64_t{(insn >> 16) & 0x3ff} << 12) |
                          (uint64_t{i2} << 22) | (uint64_t{i1} << 23) | (uint64_t{s} << 24);
  return sign_extend(offset, 24);
}

// The noted relocation of the branch at `from`, by bisection of the sorted notes.
elf32_arm_a8_reloc *find_reloc(std::vector<elf32_arm_a8_reloc> &relocs, uint64_t from) {
  // The notes must already be sorted by `from`, which elf32_arm_cortex_a8_scan_file does before it
  // scans any section.
  auto it = std::lower_bound(relocs.begin(), relocs.end(), from,
                             [](const elf32_arm_a8_reloc &r, uint64_t v) {
                               return elf32_arm_compare_vma(&r.from, &v) < 0;
                             });
  return it != relocs.end() && it->from == from ? &*it : nullptr;
}

// Appends a fix; a fix that differs from the one in its slot in the pass before marks the
// stubs as changed.
bool add_fix(elf32_arm_a8_sizing *a8, const elf32_arm_a8_fix &fix, bool *changed) {
  if (a8->count == a8->room) {
    const uint32_t room = a8->room ? a8->room * 2 : kFirstRoom;
    auto *grown =
        static_cast<elf32_arm_a8_fix *>(realloc(a8->fixes, sizeof(elf32_arm_a8_fix) * room));
    // On failure the old array still belongs to `a8`, whose destructor frees it.
    if (!grown) {
      tov_set_error(TOV_ERR_NO_MEMORY);
      return false;
    }
    a8->fixes = grown;
    a8->room = room;
  }
  // The slot still holds what the pass before put there, so it must be compared before it is
  // overwritten. If that pass found branches at 0xffe and 0x1ffe and this one finds 0xffe and
  // 0x2ffe, the counts agree and only this comparison sees the change.
  elf32_arm_a8_fix &slot = a8->fixes[a8->count];
  if (a8->count < a8->previous_count && (slot.section != fix.section || slot.offset != fix.offset))
    *changed = true;
  slot = fix;
  ++a8->count;
  return true;
}

// What stays the same during the scan of one section. It owns nothing; each pointer must outlive
// the scan.
struct scan_context {
  elf32_arm_a8_sizing *a8;
  tov_link_info *info;
  elf32_arm_link_table *table;
  tov *input;
  asection *section;
  tov_vma base;  // the section's output address
  bool *changed;
};

// One candidate: a 32-bit branch at `at` (its address ends in 0xffe) after a 32-bit
// instruction that is not a branch.
bool consider_branch(scan_context &c, uint64_t at, uint32_t insn, elf32_arm_stub_type type) {
  // The note is looked up by output address, the same form in which
  // elf32_arm_cortex_a8_note_branch stored it.
  const tov_vma from = c.base + at;
  elf32_arm_a8_reloc *found = find_reloc(c.a8->relocs, from);
  bool force_arm = false, force_thumb = false, use_plt = false;
  if (found) {
    // A branch already sent through Thumb-to-ARM glue needs nothing more.
    if (found->symbol_name && elf32_arm_find_thumb_to_arm_glue(c.info, found->symbol_name, nullptr))
      found->has_other_stub = true;
    // A symbol with a PLT entry is reached through that entry, which is ARM code; this decides
    // both the kind of call and the target below.
    use_plt = c.table->elf.plt_section && found->symbol && found->symbol->elf.plt_ref != -1;
    if (found->reloc_type == R_ARM_THM_CALL) {
      if (found->branch_type == TARGET_STATE_ARM || use_plt)
        force_arm = true;
      else
        force_thumb = true;
    }
    // The long-branch or interworking stub of the branch lies elsewhere and does.
    if (found->has_other_stub) return true;
  }
  int64_t offset = type == ARM_STUB_CORTEX_A8_COND_BRANCH ? conditional_branch_offset(insn)
                                                          : branch_offset(insn);
  // The target of a BLX is ARM code, which is aligned to 4 bytes.
  if (type == ARM_STUB_CORTEX_A8_CALL_EXCHANGE) offset &= ~int64_t{3};
  // A BL to ARM code would have become a BLX, a BLX to Thumb code a BL.
  if (c.table->use_blx && force_arm && type == ARM_STUB_CORTEX_A8_CALL)
    type = ARM_STUB_CORTEX_A8_CALL_EXCHANGE;
  else if (force_thumb && type == ARM_STUB_CORTEX_A8_CALL_EXCHANGE)
    type = ARM_STUB_CORTEX_A8_CALL;
  // A Thumb branch counts from its own address plus 4, and a BLX from that value rounded down to a
  // word. This follows the type corrections above, because they decide which rule applies: for a
  // branch at 0x8ffe the base is 0x9002, or 0x9000 for a BLX.
  tov_vma pc = from + 4;
  if (type == ARM_STUB_CORTEX_A8_CALL_EXCHANGE) pc &= ~tov_vma{3};
  // The instruction has not been relocated yet, so where a note exists its destination replaces
  // the offset decoded from the instruction.
  if (found) offset = static_cast<int64_t>(found->destination - pc);
  // A branch that stays in Thumb state must enter at the Thumb code just before the ARM PLT entry:
  // for an entry at 0xa000 it goes to 0x9ffc.
  if (use_plt && type != ARM_STUB_CORTEX_A8_CALL_EXCHANGE) offset -= kPltThumbEntrySize;
  const tov_vma target = pc + static_cast<tov_vma>(offset);
  // Only a target in the page of the branch's first halfword meets the condition. A branch at
  // 0x8ffe with offset -0x100 goes to 0x8f02, in the same page, and gets a fix; one to 0x9100 does
  // not.
  if ((from & kPageMask) != (target & kPageMask)) return true;

  elf32_arm_a8_fix fix{};
  fix.input_file = c.input;
  fix.section = c.section;
  fix.offset = at;
  // Relative to the section's start, since the stub entry names this section as its target.
  // Unsigned wrap-around keeps this correct for a target before the section.
  fix.target_offset = target - c.base;
  fix.branch_insn = insn;
  // The section id and the offset, both in hexadecimal, identify the branch: section 0x1f at 0xffe
  // gives `1f:ffe`. elf32_arm_cortex_a8_make_stub_entries files the stub under this name and
  // elf32_arm_write_cortex_a8_branches finds it again by it.
  snprintf(fix.stub_name, sizeof fix.stub_name, "%x:%x", c.section->id, static_cast<unsigned>(at));
  fix.stub_type = type;
  fix.branch_type =
      type == ARM_STUB_CORTEX_A8_CALL_EXCHANGE ? TARGET_STATE_ARM : TARGET_STATE_THUMB;
  return add_fix(c.a8, fix, c.changed);
}

// The Thumb spans of one section that cross a page boundary, instruction by instruction.
bool scan_section(scan_context &c, const tov_byte *contents) {
  asection *section = c.section;
  const elf32_arm_section_link_data *link = elf32_arm_section_data_of(section)->link;
  tov_io::ByteCursor code(contents, section->size, big_endian(c.input));
  const uint32_t span_count = link->map_count;
  for (uint32_t span = 0; span < span_count; ++span) {
    if (link->map[span].type != 't') continue;
    const uint64_t start = link->map[span].vma;
    // A span reaches to the next one's start, whatever its type, and the last one to the section's
    // end. This relies on the map being in address order.
    uint64_t end = span + 1 < span_count ? link->map[span + 1].vma : section->size;
    end = std::min<uint64_t>(end, section->size);
    if (start >= end) continue;
    // A span within one page cannot hold a branch that straddles two. One from 0x8000 to 0x8f00 is
    // skipped, one from 0x8ff0 to 0x9010 is scanned.
    if (((c.base + start) & kPageMask) == ((c.base + end) & kPageMask)) continue;
    bool last_was_32bit = false, last_was_branch = false;
    // Decoding has to begin at the start of the span: instructions are 2 or 4 bytes long, so one
    // can't tell from the middle where the next begins. The two flags start afresh with each span.
    for (uint64_t at = start; at + 2 <= end;) {
      code.seek(at);
      uint32_t insn = code.u16();
      // A first halfword that starts with the bits 11101, 11110 or 11111 opens a 32-bit
      // instruction, while 11100 is a 16-bit branch. So 0xf7ff is wide and 0xe7fe is not.
      const bool wide = (insn & 0xe000) == 0xe000 && (insn & 0x1800) != 0;
      bool is_branch = false;
      if (wide) {
        if (at + 4 > end) break;
        insn = (insn << 16) | code.u16();
        elf32_arm_stub_type type = ARM_STUB_NONE;
        // Keeps the bits that tell the branch kinds apart and drops the offset bits, J1 and J2
        // among them. 0xf7ffbffe is reduced to 0xf0009000, a B.W.
        switch (insn & 0xf800d000) {
          case 0xf0009000:
            type = ARM_STUB_CORTEX_A8_BRANCH;
            break;
          case 0xf000d000:
            type = ARM_STUB_CORTEX_A8_CALL;
            break;
          case 0xf000c000:
            type = ARM_STUB_CORTEX_A8_CALL_EXCHANGE;
            break;
          case 0xf0008000:
            if ((insn & 0x07f00000) != 0x03800000) type = ARM_STUB_CORTEX_A8_COND_BRANCH;
            break;
          default:
            break;
        }
        is_branch = type != ARM_STUB_NONE;
        if (!code.ok()) break;
        // The flags still describe the instruction before this one, since they are updated only at
        // the end of the step. consider_branch fails only when the list of fixes cannot grow.
        if (is_branch && ((c.base + at) & 0xfff) == 0xffe && last_was_32bit && !last_was_branch &&
            !consider_branch(c, at, insn, type))
          return false;
      }
      if (!code.ok()) break;
      at += wide ? 4 : 2;
      last_was_32bit = wide;
      last_was_branch = is_branch;
    }
  }
  return true;
}

}  // namespace

elf32_arm_a8_sizing::~elf32_arm_a8_sizing() { free(fixes); }

void tov_elf32_arm_default_cortex_a8_fix(tov *output, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  // Only -1 means undecided; a choice already made, on or off, is left alone.
  if (!table || !output || table->fix_cortex_a8 != -1) return;
  const uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArch);
  const uint32_t profile = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArchProfile);
  // A v7 output without a stated profile also gets the workaround, since it may run on an
  // A-profile core; the profiles 'R' and 'M' do not.
  table->fix_cortex_a8 = arch == kArchV7 && (profile == 'A' || profile == 0) ? 1 : 0;
}

// Compares instead of subtracting, because a 64-bit difference would not fit the int result.
int elf32_arm_compare_vma(const uint64_t *a, const uint64_t *b) {
  if (*a > *b) return 1;
  if (*a < *b) return -1;
  return 0;
}

// The offset counts from the branch's address plus 4, as a signed number in 32 bits. Offset 0
// gives 0xf000b800, with J1 and J2 set because S, I1 and I2 are 0; offset -4 gives 0xf7ffbffe. Bit
// 0 of the offset is dropped.
uint32_t elf32_arm_encode_thumb2_b(uint32_t offset) {
  const auto value = static_cast<int32_t>(offset);
  if (value < -(int32_t{1} << 24) || value > (int32_t{1} << 24) - 1)
    _tov_assertion_failed(__FILE__, __LINE__);
  const uint32_t s = (offset >> 24) & 1;
  const uint32_t j1 = ~(((offset >> 23) & 1) ^ s) & 1;
  const uint32_t j2 = ~(((offset >> 22) & 1) ^ s) & 1;
  return 0xf0009000 | ((offset >> 1) & 0x7ff) | ((offset << 4) & 0x3ff0000) |
         ((offset & 0x1000000) << 2) | (j1 << 13) | (j2 << 11);
}

uint32_t elf32_arm_cortex_a8_redirect_insn(elf32_arm_stub_type type, uint32_t offset) {
  const uint32_t b = elf32_arm_encode_thumb2_b(offset);
  switch (type) {
    case ARM_STUB_CORTEX_A8_COND_BRANCH:
    case ARM_STUB_CORTEX_A8_BRANCH:
      return b;
    case ARM_STUB_CORTEX_A8_CALL:
      return b | 0x4000;  // BL: bits 14 and 12 of the second halfword
    case ARM_STUB_CORTEX_A8_CALL_EXCHANGE:
      // BLX: bit 14 set and bit 12 clear; J1 and J2 carry the offset's bits 23 and 22
      // as for BL, so that veneers more than 4 MiB away are reached too.
      return ((b & ~uint32_t{0x1000}) | 0x4000) & ~uint32_t{1};
    default:
      return 0;
  }
}

// Called once before the passes. It drops the state of an earlier sizing, so that the first pass
// has nothing to compare with.
bool elf32_arm_cortex_a8_begin_sizing(elf32_arm_a8_sizing *a8) {
  free(a8->fixes);
  a8->fixes = static_cast<elf32_arm_a8_fix *>(malloc(sizeof(elf32_arm_a8_fix) * kFirstRoom));
  a8->count = a8->previous_count = 0;
  a8->room = a8->fixes ? kFirstRoom : 0;
  a8->relocs.clear();
  if (!a8->fixes) tov_set_error(TOV_ERR_NO_MEMORY);
  return a8->fixes != nullptr;
}

// Only the count is reset. The old fixes stay in the array, where add_fix compares them slot by
// slot as it overwrites them.
void elf32_arm_cortex_a8_begin_pass(elf32_arm_a8_sizing *a8) {
  a8->previous_count = a8->count;
  a8->count = 0;
}

void elf32_arm_cortex_a8_note_branch(elf32_arm_a8_sizing *a8, const asection *section,
                                     const Elf_Internal_Rela *rel, tov_vma destination,
                                     elf32_arm_link_entry *symbol, const char *symbol_name,
                                     arm_st_branch_type branch_type, bool has_other_stub) {
  // The low byte of r_info holds the relocation type in 32-bit ELF.
  const auto type = static_cast<unsigned>(rel->r_info & 0xff);
  if (!is_a8_reloc_type(type)) return;
  const tov_vma from = elf32_arm_errata_section_address(section) + rel->r_offset;
  // Only a branch whose first halfword is the last one of a page can straddle two pages. Dropping
  // the others here keeps the list short.
  if ((from & 0xfff) != 0xffe) return;
  a8->relocs.push_back({from, destination, symbol, symbol_name, type, branch_type, has_other_stub});
}

bool elf32_arm_cortex_a8_scan_file(elf32_arm_a8_sizing *a8, tov *input, tov_link_info *info,
                                   bool *changed) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return true;
  // The notes come in relocation order, while find_reloc bisects by address.
  std::sort(a8->relocs.begin(), a8->relocs.end(),
            [](const elf32_arm_a8_reloc &x, const elf32_arm_a8_reloc &y) {
              return elf32_arm_compare_vma(&x.from, &y.from) < 0;
            });
  bool ok = true;
  for (asection *s = input->sections; s && ok; s = s->next) {
    if (!elf32_arm_errata_scanned_section(s, kStm32l4xxVeneerSection)) continue;
    tov_byte *read = nullptr;
    const tov_byte *contents = s->contents;
    if (!contents) {
      if (!tov_malloc_and_get_section(input, s, &read)) {
        ok = false;
        break;
      }
      // `read` stays null when the section's contents were already in memory, so the free below
      // releases only what was loaded here.
      contents = read;
    }
    scan_context c{a8, info, table, input, s, elf32_arm_errata_section_address(s), changed};
    ok = scan_section(c, contents);
    free(read);
  }
  // The notes belong to this one file and must not be met while the next is scanned.
  a8->relocs.clear();
  return ok;
}

void elf32_arm_cortex_a8_end_pass(const elf32_arm_a8_sizing *a8, bool *changed) {
  // Catches fixes that were added or dropped; add_fix catches those that moved while their number
  // stayed the same.
  if (a8->count != a8->previous_count) *changed = true;
}

bool elf32_arm_cortex_a8_size_stub_sections(const elf32_arm_a8_sizing *a8,
                                            elf32_arm_link_table *table) {
  for (uint32_t i = 0; i < a8->count; ++i) {
    const elf32_arm_a8_fix &fix = a8->fixes[i];
    asection *link_section = nullptr;
    asection *stub_section =
        elf32_arm_stub_section_for_group(&link_section, fix.section, table, fix.stub_type);
    if (!stub_section) return false;
    // Only adds to the size, so the stub sections must already hold the sizes of the other stubs
    // when this runs.
    stub_section->size += static_cast<uint64_t>(elf32_arm_stub_size(fix.stub_type));
  }
  return true;
}

bool elf32_arm_cortex_a8_make_stub_entries(elf32_arm_a8_sizing *a8, elf32_arm_link_table *table) {
  for (uint32_t i = 0; i < a8->count; ++i) {
    const elf32_arm_a8_fix &fix = a8->fixes[i];
    asection *link_section = nullptr;
    asection *stub_section =
        elf32_arm_stub_section_for_group(&link_section, fix.section, table, fix.stub_type);
    if (!stub_section) return false;
    auto *stub = reinterpret_cast<elf32_arm_stub_entry *>(
        tov_hash_lookup(&table->stub_hash, fix.stub_name, true, true));
    if (!stub) {
      _tov_report_message("%pB: cannot create stub entry %s", fix.section->owner, fix.stub_name);
      return false;
    }
    const elf32_arm_stub_template &t = elf32_arm_stub_templates[fix.stub_type];
    stub->section = stub_section;
    stub->group_section = link_section;
    // The place among the stubs is not known yet; all ones marks the offset as still open.
    stub->offset = ~uint64_t{0};
    stub->stub_type = fix.stub_type;
    // The source value is the branch's own offset in the section, which the writer patches, while
    // the target value is where the branch was meant to go.
    stub->source_value = fix.offset;
    stub->target_section = fix.section;
    stub->target_value = fix.target_offset;
    stub->branch_insn = fix.branch_insn;
    stub->branch_type = fix.branch_type;
    stub->size = elf32_arm_stub_size(fix.stub_type);
    stub->stub_template = t.insns;
    stub->template_words = t.count;
  }
  // The writer looks a section's fixes up by bisection.
  std::sort(a8->fixes, a8->fixes + a8->count,
            [](const elf32_arm_a8_fix &x, const elf32_arm_a8_fix &y) {
              if (x.section->id != y.section->id) return x.section->id < y.section->id;
              return x.offset < y.offset;
            });
  // The array passes to the link table, which replaces any earlier one. `a8` gives up its pointer
  // below, so that its destructor does not free what the table now owns. With no fixes the table
  // gets null and the empty array is freed here.
  free(table->cortex_a8_fixes);
  table->cortex_a8_fixes = a8->count ? a8->fixes : nullptr;
  table->cortex_a8_fix_count = a8->count;
  if (a8->count == 0) free(a8->fixes);
  a8->fixes = nullptr;
  a8->count = a8->room = a8->previous_count = 0;
  return true;
}

namespace {

// The patched branch, two halfwords in the input's data byte order.
template <bool BigEndian>
bool store_branch(tov_byte *contents, uint64_t size, uint64_t offset, uint32_t insn) {
  // The first halfword of a Thumb instruction holds the upper 16 bits and comes first in either
  // byte order; only the bytes within each halfword differ.
  tov_io::ByteWriter<BigEndian> w(std::in_place, std::span<tov_byte>(contents, size));
  w.patch_at(offset, insn >> 16, 2);
  w.patch_at(offset + 2, insn & 0xffff, 2);
  return w.ok();
}

}  // namespace

bool elf32_arm_patch_cortex_a8_branch(elf32_arm_stub_entry *stub, elf32_arm_a8_patch *patch) {
  asection *section = patch->section;
  // Other stubs may have their destination in this section too; they are not redirections.
  if (stub->target_section != section || !is_a8_veneer(stub->stub_type)) return true;
  // The target section also serves as the source, since the fixes record both offsets against the
  // same section.
  tov_vma branch = elf32_arm_errata_section_address(section) + stub->source_value;
  // A BLX counts from a word boundary. For a branch at 0x8ffe and a veneer at 0xa000 the offset is
  // 0xa000 - 0x8ffc - 4 = 0x1000; without the rounding it would be 0xffe.
  if (stub->stub_type == ARM_STUB_CORTEX_A8_CALL_EXCHANGE) branch &= ~tov_vma{3};
  const tov_vma veneer = elf32_arm_stub_address(stub);
  // The exclusive or is at most 0xfff when both addresses share a page. A veneer there would leave
  // the redirected branch with the very condition it was meant to avoid.
  if ((branch ^ veneer) <= 0xfff) {
    elf32_arm_errata_link_error(
        patch->info, "%X%pB: error: Cortex-A8 erratum stub is allocated in unsafe location",
        section->owner);
    return false;
  }
  const int64_t offset = static_cast<int64_t>(veneer - branch - 4);
  // The reach of a 25-bit signed offset whose lowest bit is 0: from -2^24 to 2^24 - 2. Checking it
  // here keeps elf32_arm_encode_thumb2_b within its asserted range.
  if (offset < -16777216 || offset > 16777214) {
    elf32_arm_errata_link_error(
        patch->info, "%X%pB: error: Cortex-A8 erratum stub out of range (input file too large)",
        section->owner);
    return false;
  }
  // The instruction is built anew and replaces all four bytes, so nothing of the branch that stood
  // there is kept.
  const uint32_t insn =
      elf32_arm_cortex_a8_redirect_insn(stub->stub_type, static_cast<uint32_t>(offset));
  const bool stored =
      big_endian(section->owner)
          ? store_branch<true>(patch->contents, section->size, stub->source_value, insn)
          : store_branch<false>(patch->contents, section->size, stub->source_value, insn);
  if (!stored) _tov_assertion_failed(__FILE__, __LINE__);
  return stored;
}

bool elf32_arm_write_cortex_a8_branches(tov_link_info *info, asection *section,
                                        tov_byte *contents) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !contents || !table->cortex_a8_fixes) return true;
  const elf32_arm_a8_fix *begin = table->cortex_a8_fixes;
  const elf32_arm_a8_fix *end = begin + table->cortex_a8_fix_count;
  // The fixes were sorted by section id and then by offset, so those of this section form one run,
  // and the loop below stops at the first fix of another section.
  const elf32_arm_a8_fix *it =
      std::lower_bound(begin, end, section->id,
                       [](const elf32_arm_a8_fix &f, unsigned id) { return f.section->id < id; });
  elf32_arm_a8_patch patch{info, section, contents};
  for (; it != end && it->section == section; ++it) {
    auto *stub = reinterpret_cast<elf32_arm_stub_entry *>(
        tov_hash_lookup(&table->stub_hash, it->stub_name, false, false));
    if (!stub) continue;
    // A branch that would still meet the erratum, or miss its veneer, fails the link
    // (the message marks it failed).
    if (!elf32_arm_patch_cortex_a8_branch(stub, &patch)) {
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
  }
  return true;
}
