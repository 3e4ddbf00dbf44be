#pragma once
// The ARM final link: the vector's slot that writes a linked output, the relocate-section
// hook, the garbage-collection pass that keeps unwind tables with their code, and the
// section writer's hooks.

#include "tov/arm/elf32-arm-link.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elflink.h"

// The link_write_output slot: the ELF final link of an ARM link table (false for any
// other table).
bool elf32_arm_final_link_and_glue(tov *output, tov_link_info *info);

// Applies the relocations of one input section; false when the table is not ARM or a
// relocation could not be applied as written (each reported once).
bool elf32_arm_apply_section_relocs(tov *output, tov_link_info *info, tov *input, asection *section,
                                    tov_byte *contents, Elf_Internal_Rela *relocs,
                                    Elf_Internal_Sym *local_symbols, asection **local_sections);
// The relocate_section hook: 1 on success, 0 on failure.
int elf32_arm_relocate_section(tov *output, tov_link_info *info, tov *input, asection *section,
                               tov_byte *contents, Elf_Internal_Rela *relocs,
                               Elf_Internal_Sym *local_symbols, asection **local_sections);

// The state of writing the output's mapping symbols: the link, the final link's output
// routine with its data, and the section the next symbols go to.
struct elf32_arm_marker_context {
  tov_link_info *info;
  void *output_info;
  elf_output_symbol_fn out;
  asection *section;
};
// A mapping symbol (kind 0 "$a", 1 "$t", 2 "$d") at `offset` of the context's section:
// recorded in the section's map and written through the output routine; true when the
// routine reports success. Nothing is written for a section whose output section has no
// ELF index.
bool elf32_arm_emit_marker_symbol(elf32_arm_marker_context *ctx, int kind, tov_vma offset);
// The symbols of one stub when it lies in the context's section: a local function symbol
// of its name (bit 0 set for a Thumb stub; a secure-gateway stub instead defines its
// entry function at the stub) and a mapping symbol wherever the kind of its template
// words changes.
bool elf32_arm_emit_stub_markers(elf32_arm_stub_entry *stub, elf32_arm_marker_context *ctx);
// The mapping symbols of one PLT entry at *plt_offset of ".iplt" (in_iplt) or ".plt", as
// the link's variant lays its entries out; an offset of -1 writes nothing.
bool elf32_arm_emit_plt_markers(elf32_arm_marker_context *ctx, bool in_iplt, tov_vma *plt_offset,
                                elf32_arm_plt_refs *refs);
// The PLT entry of one global symbol: in ".iplt" when the symbol resolves within the
// output; indirect entries are skipped, warning entries stand for their real entry.
bool elf32_arm_emit_symbol_plt_markers(elf_link_hash_entry *h, elf32_arm_marker_context *ctx);
// The hook that writes the output's extra local symbols: "$d" for ARM input sections
// without mapping symbols, then the mapping symbols of the glue, the stubs, the PLT
// header and every PLT and ".iplt" entry of global and local symbols. An input with more
// local symbols than its local arrays were made for fails.
bool elf32_arm_emit_marker_symbols(tov *output, tov_link_info *info, void *data,
                                   elf_output_symbol_fn out);
// The maps of the glue and stub sections that elf32_arm_emit_marker_symbols records,
// without writing a symbol: for a final link that strips all symbols, whose BE8 code is
// turned by them all the same. False when the table is not ARM.
bool elf32_arm_record_linker_code_maps(tov_link_info *info);
// The before-writing hook: the ARM-to-Thumb glue of exported symbols (none is made yet).
void elf32_arm_before_write(tov *output, tov_link_info *info);
// The gc_second_mark_pass hook: the generic marking of linked sections, then every
// ".ARM.exidx" of an ARM input whose code section is kept is kept too, until nothing
// more is marked.
bool elf32_arm_gc_keep_cmse_entries(tov_link_info *info, elf_gc_mark_hook_fn mark);

// The extra_reloc_count hook: the relocations that unwind-table edits add to a section.
uint32_t elf32_arm_extra_reloc_count(asection *section);

// The write_section hook: true when the section was written here (the caller must not
// write it again). In a BE8 link it turns the code of a section with a map little-endian,
// once: the map is given up as the section is written.
bool elf32_arm_write_section(tov *output, tov_link_info *info, asection *section,
                             tov_byte *contents);
// Store a 32-bit Thumb instruction (bits 16-31 first) or a 16-bit one at `place` in code
// byte order, big-endian exactly when the output is big-endian without BE8 or
// little-endian with it, for code that no section map turns; each returns the place
// after the instruction.
tov_byte *elf32_arm_store_thumb2_insn(elf32_arm_link_table *table, tov *output, tov_byte *place,
                                      uint32_t insn);
tov_byte *elf32_arm_store_thumb16_insn(elf32_arm_link_table *table, tov *output, tov_byte *place,
                                       uint16_t insn);
