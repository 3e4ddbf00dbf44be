#pragma once
// Parsed .eh_frame input sections: one table of CIEs and FDEs per section, used by
// garbage collection (marking code through FDEs), the discard pass (dropping FDEs of
// removed code, merging CIEs), the writer and the offset mapper.

#include <cstdint>
#include <vector>

#include "tov/elf/eh-frame.h"
#include "tov/elf/elflink.h"

// Readers.
uint64_t eh_fetch_value(tov *file, const unsigned char *bytes, unsigned width, bool is_signed);
// Width in bytes of a pointer encoding (0: unusable); pointer_size is the absolute width.
unsigned eh_encoding_width(unsigned encoding, unsigned pointer_size);
// Skips one call-frame instruction at *position (below end); false when it is unknown or
// its operands run past end.
bool eh_skip_one_cfa_insn(const unsigned char **position, const unsigned char *end,
                          unsigned pointer_width);
// The end of the last instruction that is not DW_CFA_nop (start when there is none), or
// null for an instruction that cannot be skipped. *set_loc_count counts DW_CFA_set_loc.
const unsigned char *eh_trim_cfa_padding(const unsigned char *start, const unsigned char *end,
                                         unsigned pointer_width, uint32_t *set_loc_count);
// Pointer size used in the .eh_frame of FILE.
unsigned _tov_elf_eh_address_width(tov *file, const asection *section);

// Parses one input .eh_frame. The cursor stands on the section's first relocation.
void _tov_elf_read_eh_frame_section(tov *file, tov_link_info *info, asection *section,
                                    elf_reloc_cursor *cursor);
// Frees the heap CIE array of a parsed section (the table itself lives in the pool).
void _tov_elf_release_eh_frame_cies(asection *section);

// Garbage collection (elflink-eh-frame-gc.cpp): parses every input .eh_frame before
// marking, making the parsed one of each file the one whose FDEs are marked one by one;
// and marks through the FDEs of a kept code section (what they and their CIEs refer to).
bool _tov_elf_gc_parse_eh_frames(tov_link_info *info);
bool _tov_elf_gc_keep_fde_targets(tov_link_info *info, asection *code, asection *eh,
                                  elf_gc_mark_hook_fn hook, elf_reloc_cursor *cursor);

// .eh_frame_entry sections of the compact unwind table.
bool _tov_elf_read_eh_frame_entry_section(tov_link_info *info, asection *section,
                                          elf_reloc_cursor *cursor);
bool _tov_elf_parse_eh_frame_entries(tov *output, tov_link_info *info);
// Writes one entry section (and its terminator) from its relocated contents.
bool _tov_elf_emit_eh_frame_entry_section(tov *output, tov_link_info *info, asection *section,
                                          const tov_byte *contents);
// Before the input sections are written: the entry sections' places after the header.
bool _tov_elf_fixup_eh_frame_hdr(tov_link_info *info);
// After the discard pass, for the compact form: leaves out the removed ".eh_frame_entry"
// sections, sorts the others by the address of the code each describes and gives each the
// room of the terminator that follows it.
void _tov_elf_finish_eh_frame_reading(tov_link_info *info);
// The order of that sort: by the output address of the described code.
bool eh_compare_entry_sections(const asection *a, const asection *b);

// A relocation cursor over one input section: the file's local symbols (heap copy, owned
// by the cursor), its link entries, and the section's relocations (owned unless they are
// the section's cached ones). Release with eh_reloc_cursor_close.
struct eh_reloc_cursor_state {
  elf_reloc_cursor cursor;
  const Elf_Internal_Rela *relocs;
  bool owns_relocs;
  bool owns_symbols;
};
bool eh_reloc_cursor_open(tov *file, tov_link_info *info, asection *section,
                          eh_reloc_cursor_state *state);
void eh_reloc_cursor_close(eh_reloc_cursor_state *state);

// Editing (elflink-eh-frame-edit.cpp).
// Whether the relocation at the offset refers to a removed section.
typedef bool (*eh_deleted_test)(uint64_t offset, elf_reloc_cursor *cursor);
// Decides the kept entries, merges CIEs and lays the section out anew; true when anything
// moved or the size changed. The cursor stands on the section's first relocation.
bool _tov_elf_prune_eh_frame_section(tov *file, tov_link_info *info, asection *section,
                                     eh_deleted_test deleted, elf_reloc_cursor *cursor);
// How far an old offset in a parsed section moves.
int64_t eh_offset_delta(uint64_t offset, const asection *section);
// Link-hash traversal callback: moves a symbol defined in a parsed .eh_frame. Always true.
bool _tov_elf_adjust_eh_frame_global_symbol(elf_link_hash_entry *entry, void *unused);
// The process-wide count of FDE-encoding warnings given so far.
unsigned _tov_elf_eh_fde_encoding_warnings();

// After the discard pass: releases the CIE merge table and sizes ".eh_frame_hdr"; true
// when it set the header's size.
bool _tov_elf_finish_eh_frame_merging(tov_link_info *info);

// Writing (elflink-eh-frame-write.cpp): writes a parsed and pruned section, from its
// relocated input contents, at its place in the output section; any other section as it
// is. Records the search-table rows of its FDEs when the table is being built.
bool _tov_elf_emit_eh_frame_section(tov *output, tov_link_info *info, asection *section,
                                    const tov_byte *contents);
// The rewritten bytes of a parsed and pruned section (section->size of them).
bool _tov_elf_build_eh_frame_contents(tov_link_info *info, asection *section,
                                      const tov_byte *contents, std::vector<unsigned char> *out);

// ".eh_frame_hdr" (elflink-eh-frame-hdr.cpp). A linker client that wants the header
// makes its linker-made section before garbage collection; the setup, run while the
// dynamic sections are sized (with input sections placed), drops it again when the output
// has nothing for it, or defines "__GNU_EH_FRAME_HDR" on it.
asection *tov_elf_make_eh_frame_hdr_section(tov_link_info *info);
// The link's ".eh_frame_hdr" (made above and not dropped since); null otherwise. The
// program headers' PT_GNU_EH_FRAME covers its output section.
asection *_tov_elf_unwind_header_section(tov_link_info *info);
bool _tov_elf_eh_frame_hdr_setup(tov_link_info *info);
bool _tov_elf_has_eh_frame_output(tov_link_info *info);
bool _tov_elf_has_eh_frame_entry_input(tov_link_info *info);
// The sorted-table ".eh_frame_hdr" (elflink-eh-frame-hdr.cpp): its bytes (8, or 12 + 8 per
// FDE with a table), false after an overflow or overlap message (the bytes are still
// made); and the write of them at the header's place, which also frees the table.
bool _tov_elf_build_eh_frame_hdr_contents(tov *output, tov_link_info *info,
                                          std::vector<unsigned char> *out);
bool _tov_elf_emit_eh_frame_hdr(tov *output, tov_link_info *info);
