#pragma once
// The ARM side of a link: the ARM link table and its entries, the stub entries of its
// stub table, the options a linker hands the back end, the merge of an input's header
// flags and build attributes into the output, and the architecture questions that
// decide BLX use.

#include <cstdint>
#include <span>

#include "tov/arm/elf32-arm.h"
#include "tov/elf/elflink.h"

// The relocation types the link options name.
inline constexpr unsigned R_ARM_ABS32 = 2;
inline constexpr unsigned R_ARM_REL32 = 3;
inline constexpr unsigned R_ARM_GOT32 = 26;
inline constexpr unsigned R_ARM_GOT_PREL = 96;

// ---------------------------------------------------------------------------------------
// Link entries

// The GOT kinds of a symbol (elf32_arm_link_entry.tls_kinds and the local arrays).
inline constexpr unsigned char GOT_UNKNOWN = 0;
inline constexpr unsigned char GOT_NORMAL = 1;
inline constexpr unsigned char GOT_TLS_GD = 2;  // two slots: module and offset
inline constexpr unsigned char GOT_TLS_IE = 4;
inline constexpr unsigned char GOT_TLS_GDESC = 8;

struct elf32_arm_fdpic_refs {
  uint32_t gotofffuncdesc_refs;
  uint32_t gotfuncdesc_refs;
  uint32_t funcdesc_refs;
};

struct elf32_arm_stub_entry;

struct elf32_arm_link_entry {
  elf_link_hash_entry elf;
  elf32_arm_plt_refs plt_refs;   // starts 0, 0, 0, -1
  unsigned char tls_kinds;       // GOT_* bits
  bool in_iplt;                  // the PLT entry is in ".iplt" (an indirect function)
  uint64_t tls_desc_got_offset;  // the TLS descriptor's offset in ".got.plt"; -1 none
  // An exported Thumb function whose dynamic symbol moved to ARM-to-Thumb glue keeps its
  // Thumb definition in this local "__real_" symbol.
  elf_link_hash_entry *arm_glue_symbol;
  elf32_arm_stub_entry *last_stub;  // the stub most recently used for branches here
  elf32_arm_fdpic_refs fdpic_refs;
  int32_t funcdesc_offset;      // in ".got"; -1 none; bit 0 once written
  int32_t got_funcdesc_offset;  // the GOT slot holding the descriptor's address; as above
};

// Whether the output is position independent: a PIE or a shared library.
inline bool elf32_arm_pic_output(const tov_link_info *info) {
  return info->output_kind == 1 || info->output_kind == 3;
}

// Whether the output is written through the VxWorks records.
inline bool elf32_arm_vxworks_output(const tov_link_info *info) {
  return elf_backend_of(info->output_file) == &elf32_arm_vxworks_backend;
}

inline elf32_arm_link_entry *elf32_arm_entry(elf_link_hash_entry *entry) {
  return reinterpret_cast<elf32_arm_link_entry *>(entry);
}

// ---------------------------------------------------------------------------------------
// Stubs

enum elf32_arm_stub_type : int32_t {
  ARM_STUB_NONE,
  ARM_STUB_LONG_ABS,
  ARM_STUB_LONG_V4T_ARM_TO_THUMB,
  ARM_STUB_LONG_THUMB_ONLY,
  ARM_STUB_LONG_V4T_THUMB_TO_THUMB,
  ARM_STUB_LONG_V4T_THUMB_TO_ARM,
  ARM_STUB_SHORT_V4T_THUMB_TO_ARM,
  ARM_STUB_LONG_ARM_PIC,
  ARM_STUB_LONG_PIC_BX,
  ARM_STUB_LONG_V4T_THUMB_TO_THUMB_PIC,
  ARM_STUB_LONG_V4T_ARM_TO_THUMB_PIC,
  ARM_STUB_LONG_V4T_THUMB_TO_ARM_PIC,
  ARM_STUB_LONG_THUMB_ONLY_PIC,
  ARM_STUB_LONG_TLS_CALL_PIC,
  ARM_STUB_LONG_V4T_THUMB_TLS_PIC,
  ARM_STUB_LONG_NACL,
  ARM_STUB_LONG_NACL_PIC,
  ARM_STUB_CMSE_SECURE_GATEWAY,
  ARM_STUB_CORTEX_A8_COND_BRANCH,
  ARM_STUB_CORTEX_A8_BRANCH,
  ARM_STUB_CORTEX_A8_CALL,
  ARM_STUB_CORTEX_A8_CALL_EXCHANGE,
  ARM_STUB_LONG_THUMB2,
  ARM_STUB_LONG_THUMB2_PURECODE,
};

// The kinds of a stub's template words and the bytes each takes.
enum elf32_arm_stub_insn_kind : int32_t {
  STUB_INSN_THUMB16 = 1,  // 2 bytes
  STUB_INSN_THUMB32 = 2,  // 4 bytes, stored as two halfwords, the high one first
  STUB_INSN_ARM = 3,      // 4 bytes
  STUB_INSN_DATA = 4,     // 4 bytes
};

// One word of a stub template.
struct elf32_arm_stub_insn {
  uint64_t value;  // the instruction or data word (16 or 32 bits of it)
  elf32_arm_stub_insn_kind kind;
  uint32_t reloc_type;  // 0 none
  int32_t addend;
};

// An entry of the link table's stub table, keyed by the stub's name.
struct elf32_arm_stub_entry {
  tov_hash_entry root;
  asection *section;      // the stub section holding the stub
  uint64_t offset;        // in `section`; -1 until placed
  uint64_t target_value;  // the destination's offset in target_section
  asection *target_section;
  uint64_t source_value;  // Cortex-A8 stubs: the patched branch's offset
  uint64_t branch_insn;   // Cortex-A8 stubs: the branch, first halfword in bits 16-31
  elf32_arm_stub_type stub_type;
  int32_t size;  // bytes of the template
  const elf32_arm_stub_insn *stub_template;
  int32_t template_words;        // -1 in a new entry; 0 for a secure-gateway slot kept in place
  elf32_arm_link_entry *symbol;  // the destination's global symbol, or null
  arm_st_branch_type branch_type;
  asection *group_section;  // the link section of the caller's group
  char *symbol_name;        // the local symbol placed at the stub
};

tov_hash_entry *elf32_arm_new_stub_hash_entry(tov_hash_entry *memory, tov_hash_table *table,
                                              const char *name);

// One stub group per input section id.
struct elf32_arm_stub_group {
  asection *link_section;
  asection *stub_section;
};

struct elf32_arm_a8_fix;

// The linker's callbacks of the stub sizing: make a stub section of the stub file placed
// after link_section (anywhere in output_section when it is null); lay the output out
// again.
typedef asection *(*elf32_arm_add_stub_section_fn)(const char *name, asection *output_section,
                                                   asection *link_section,
                                                   unsigned alignment_power);
typedef void (*elf32_arm_layout_again_fn)();

// ---------------------------------------------------------------------------------------
// The link table

// VFP11 erratum fix modes.
enum elf32_arm_vfp11_fix : int32_t {
  VFP11_FIX_DEFAULT = 0,
  VFP11_FIX_NONE = 1,
  VFP11_FIX_SCALAR = 2,
  VFP11_FIX_VECTOR = 3,
};

struct elf32_arm_link_table {
  elf_link_table elf;  // target_id ARM_ELF_DATA

  uint64_t thumb_glue_size;  // ".glue_7t"
  uint64_t arm_glue_size;    // ".glue_7"
  uint64_t bx_glue_size;     // ".v4_bx"
  // Per register r0-r14: its BX veneer's offset; bit 1 once allocated, bit 0 once written.
  uint64_t bx_glue_offset[15];
  uint64_t vfp11_glue_size;
  uint64_t stm32l4xx_glue_size;
  elf32_arm_a8_fix *cortex_a8_fixes;  // heap block, freed with the table
  uint32_t cortex_a8_fix_count;
  tov *glue_owner;  // the input holding the glue and veneer sections

  int32_t byteswap_code;   // BE8: code little-endian in a big-endian image
  int32_t target1_is_rel;  // R_ARM_TARGET1 means R_ARM_REL32 (else R_ARM_ABS32)
  uint32_t target2_reloc;  // the relocation type R_ARM_TARGET2 means
  int32_t fix_v4bx;
  int32_t fix_cortex_a8;  // -1 unset, 0 off, 1 on
  int32_t fix_arm1176;
  int32_t use_blx;  // BLX may be used for interworking calls
  int32_t vfp11_fix;
  uint32_t vfp11_fix_count;
  int32_t stm32l4xx_fix;
  uint32_t stm32l4xx_fix_count;
  int32_t pic_veneer;  // position-independent stubs and glue always

  uint64_t plt_header_size;
  uint64_t plt_entry_size;
  bool use_rel;  // REL dynamic relocations (8 bytes) rather than RELA (12)
  int32_t cmse_implib;
  tov *in_implib;
  uint64_t plt_reloc_count;  // PLT relocations so far; numbers the TLS descriptor slots
  uint64_t tls_desc_count;
  asection *unloaded_plt_reloc_section;  // VxWorks
  uint64_t tls_trampoline;               // its offset in ".plt"; -1 wanted but not placed; 0 none
  int64_t tls_ldm_got;                   // reference count while scanning, then the ".got" offset
  tov *output;
  uint64_t got_plt_jump_table_size;

  tov_hash_table stub_hash;  // elf32_arm_stub_entry by stub name
  tov *stub_file;
  elf32_arm_add_stub_section_fn add_stub_section;
  elf32_arm_layout_again_fn layout_sections_again;
  elf32_arm_stub_group *stub_groups;  // heap block of top_id + 1 entries, freed with the table
  asection *cmse_stub_section;
  uint64_t new_cmse_stub_offset;
  uint32_t top_id;
  uint32_t input_file_count;
  uint32_t top_index;
  asection **input_lists;  // heap block of top_index + 1 entries, freed with the table

  int32_t fdpic;  // an FDPIC link
  asection *rofixup_section;
  elf_local_symbol_cache local_symbol_cache;  // local symbols read by the relocation scan
  // Whether the output runs Thumb code only: -1 until decided once from the output's
  // merged attributes before sizing (elf32_arm_settle_thumb_only), then 0 or 1. PLT
  // sizes, templates and mapping symbols all follow it.
  int32_t thumb_only;
};

// The ARM link table of a link, or null when the link's table is not an ELF table of the
// ARM back end.
elf32_arm_link_table *elf32_arm_table_of(tov_link_info *info);

// The new_link_table slots of the plain, NaCl, FDPIC and VxWorks vectors.
tov_link_hash_table *elf32_arm_new_link_hash_table(tov *output);
tov_link_hash_table *elf32_arm_nacl_new_link_hash_table(tov *output);
tov_link_hash_table *elf32_arm_fdpic_new_link_hash_table(tov *output);
tov_link_hash_table *elf32_arm_vxworks_new_link_hash_table(tov *output);
tov_hash_entry *elf32_arm_new_link_hash_entry(tov_hash_entry *memory, tov_hash_table *table,
                                              const char *name);
void elf32_arm_release_link_table(tov *output);

// ---------------------------------------------------------------------------------------
// Link options (elf32-arm-options.cpp)

struct elf32_arm_link_options {
  const char *thumb_entry_symbol;  // not read here
  int byteswap_code;               // not read here: tov_elf32_arm_set_be8 sets BE8
  int target1_is_rel;
  const char *target2_type;  // "rel", "abs" or "got-rel"; null keeps the table's R_ARM_REL32
  int fix_v4bx;
  int use_blx;
  int vfp11_fix;
  int stm32l4xx_fix;
  int no_enum_size_warning;
  int no_wchar_size_warning;
  int pic_veneer;
  int fix_cortex_a8;
  int fix_arm1176;
  int merge_exidx_entries;  // not read here
  int cmse_implib;
  tov *in_implib;
};

// PLT entries of 16 instead of 12 bytes in tables made from now on; process-wide.
extern int elf32_arm_long_plt_flag;

// Stores the options in the ARM link table of the link and the two warning switches in
// the output's ARM data. A TARGET2 text other than "rel", "abs" and "got-rel" is refused
// (a message, TOV_ERR_BAD_VALUE, false) before anything is stored.
bool tov_elf32_arm_set_link_options(tov *output, tov_link_info *info,
                                    const elf32_arm_link_options *options);
void tov_elf32_arm_select_long_plt();
void tov_elf32_arm_set_be8(tov_link_info *info, int byteswap_code);

// Whether the output's Tag_CPU_arch has BLX: with the ARM1176 rule v6T2 and above v6K,
// otherwise above v4T.
bool elf32_arm_output_has_blx(tov *output, bool fix_arm1176);
// Adds the output architecture's BLX to the table's use_blx. A requested BLX stays on
// whatever the architecture says.
void elf32_arm_settle_use_blx(tov_link_info *info);

// ---------------------------------------------------------------------------------------
// Interworking glue and ARMv4 BX veneers (elf32-arm-glue.cpp)

// The linker's calls, in this order: the glue owner (the first input offered; no effect
// for relocatable output), its glue sections, the scan of every input for the glue its
// relocations need (before the layout), then, once the sizes are known, the glue
// sections' zeroed contents; an empty glue section leaves the output.
bool tov_elf32_arm_set_glue_owner(tov *input, tov_link_info *info);
bool tov_elf32_arm_make_glue_sections(tov *owner, tov_link_info *info);
bool tov_elf32_arm_process_before_allocation(tov *input, tov_link_info *info);
bool tov_elf32_arm_allocate_glue_sections(tov_link_info *info);
bool elf32_arm_allocate_glue_section(tov *owner, tov_size_type size, const char *name);
// The "__NAME_from_arm" glue symbol of a Thumb function called by R_ARM_PC24: made on
// first need, with a glue entry at the end of ".glue_7".
elf_link_hash_entry *elf32_arm_note_arm_to_thumb_glue(tov_link_info *info, elf_link_hash_entry *h);
// The "__NAME_from_thumb" glue symbol, or null with the message in *error_message.
elf_link_hash_entry *elf32_arm_find_thumb_to_arm_glue(tov_link_info *info, const char *name,
                                                      char **error_message);
// Writes the glue entry of NAME on its first use and returns its symbol; null, with the
// message in *error_message, when the scan made none.
elf_link_hash_entry *elf32_arm_emit_arm_to_thumb_glue(tov_link_info *info, const char *name,
                                                      tov *input, tov *output,
                                                      asection *destination_section,
                                                      tov_vma destination, asection *glue,
                                                      char **error_message);
// Points the ARM branch at `place` (4 bytes) at the glue entry of NAME, whose Thumb
// destination is at `destination`: S + A - P with S the entry's address.
bool elf32_arm_branch_via_arm_to_thumb_glue(tov_link_info *info, const char *name, tov *input,
                                            tov *output, asection *input_section,
                                            std::span<tov_byte> place,
                                            asection *destination_section, tov_vma r_offset,
                                            int64_t addend, tov_vma destination,
                                            char **error_message);
// The output address of register reg's BX veneer, written on first use; 0 when the scan
// allocated none.
tov_vma elf32_arm_emit_v4bx_veneer(tov_link_info *info, int reg);
// Without BLX, every Thumb function the output exports keeps its definition in a local
// "__real_NAME" and is itself moved to ARM-to-Thumb glue that enters it, so that callers
// in ARM state reach it. No effect without a glue owner.
bool elf32_arm_export_thumb_functions_through_glue(tov_link_info *info);
// Writes the glue of such an exported symbol (nothing for others); true.
bool elf32_arm_write_symbol_glue(elf_link_hash_entry *h, tov_link_info *info);
// Stores an instruction word in code byte order: big-endian exactly when the output is
// big-endian without BE8 or little-endian with it.
void elf32_arm_store_arm_insn(elf32_arm_link_table *table, tov *output, uint32_t insn,
                              std::span<tov_byte> place);

// ---------------------------------------------------------------------------------------
// Code and data maps of input sections (elf32-arm-maps.cpp)

// Appends (vma, type) to the section's map: type 'a' ARM code, 't' Thumb code, 'd' data
// from vma on, up to the next entry or the section's end. The room starts at one entry
// and doubles; an entry that finds no room is dropped.
void elf32_arm_section_map_add(asection *section, char type, tov_vma vma);
// The order of map entries: by start, then by type character.
int elf32_arm_compare_map_entries(const elf32_arm_map_entry *a, const elf32_arm_map_entry *b);
// Builds the maps of an input's sections from its local "$a", "$t" and "$d" symbols (alone
// or followed by '.'). No effect on files that are not ARM ELF or are shared objects, nor
// when the local symbols cannot be read.
void tov_elf32_arm_read_mapping_symbols(tov *input);

// ---------------------------------------------------------------------------------------
// Header flags and build attributes of a link (elf32-arm-merge.cpp, elf32-arm-attrs.cpp)

// The merge_file_private slot: byte order, build attributes, then the header flags of
// the input against the output's.
bool elf32_arm_merge_header_flags(tov *in, tov_link_info *info);
// Merges the input's "aeabi" attributes into those of the link's output.
bool elf32_arm_combine_build_attributes(tov *in, tov_link_info *info);

// The printed names of the Tag_CPU_arch values 0-22.
extern const char *const elf32_arm_cpu_arch_names[23];

// ---------------------------------------------------------------------------------------
// The relocation scan and the hooks around it (elf32-arm-scan.cpp)

// The GOT kinds of a symbol after one more access of new_kinds. Normal and thread-local
// accesses of one symbol are refused by the scan before they are combined.
unsigned char elf32_arm_combine_got_kinds(unsigned char old_kinds, unsigned char new_kinds);
bool elf32_arm_check_relocs(tov *input, tov_link_info *info, asection *section,
                            const Elf_Internal_Rela *relocs);
bool elf32_arm_add_symbol_check(tov *input, tov_link_info *info, Elf_Internal_Sym *sym,
                                const char **name, flagword *flags, asection **section,
                                tov_vma *value);
// Takes back what the scan counted for the relocations of sections removed from the
// output after it (garbage collection): GOT slots, the local-dynamic slot and FDPIC
// descriptors are then sized for the references that are written. Once per section.
bool elf32_arm_forget_removed_section_refs(tov_link_info *info);
void elf32_arm_move_indirect_counts(tov_link_info *info, elf_link_hash_entry *target,
                                    elf_link_hash_entry *indirect);
asection *elf32_arm_gc_reloc_section(asection *section, tov_link_info *info, Elf_Internal_Rela *rel,
                                     elf_link_hash_entry *h, Elf_Internal_Sym *sym);

// ---------------------------------------------------------------------------------------
// Sizing of a static link (elf32-arm-size.cpp)

bool elf32_arm_place_dynamic_symbol(tov_link_info *info, elf_link_hash_entry *h);
bool elf32_arm_define_tls_and_stack_symbols(tov *output, tov_link_info *info);
bool elf32_arm_size_dynamic_contents(tov *output, tov_link_info *info);
// Whether a PLT entry reached from these references is preceded by a Thumb stub.
bool elf32_arm_plt_wants_thumb_entry(tov_link_info *info, const elf32_arm_plt_refs *refs);
// Allocates one PLT entry (in ".iplt" when in_iplt) with its GOT slot and relocation.
bool elf32_arm_reserve_plt_slot(tov_link_info *info, bool in_iplt, tov_vma *plt_offset,
                                elf32_arm_plt_refs *refs);

// ---------------------------------------------------------------------------------------
// The dynamic sections (elf32-arm-dynsec.cpp)

// The create_dynamic_sections hook: the GOT, PLT and copy-relocation sections in the
// dynamic file, and the PLT geometry of the VxWorks and FDPIC variants.
bool elf32_arm_create_dynamic_sections(tov *dynamic_file, tov_link_info *info);
// The dynamic_reloc_sort_class hook: 1 relative, 2 copy, 3 indirect function, 4 PLT,
// 0 the others.
int elf32_arm_dynamic_reloc_kind(const tov_link_info *info, const asection *reloc_section,
                                 const Elf_Internal_Rela *rel);
// The FDPIC skip_section_dynamic_symbol hook: only sections of type SHT_NULL,
// SHT_PROGBITS and SHT_NOBITS have their section symbols in ".dynsym".
bool elf32_arm_fdpic_skip_section_symbol(tov *output, tov_link_info *info, asection *section);

// ---------------------------------------------------------------------------------------
// GOT and ".iplt" contents (elf32-arm-got.cpp)

// Writes one PLT entry of an indirect function resolved in the output (in ".iplt"), its
// ".igot.plt" slot (the resolver's address) and its R_ARM_IRELATIVE relocation.
bool elf32_arm_fill_plt_entry(tov *output, tov_link_info *info, tov_vma *plt_offset,
                              elf32_arm_plt_refs *refs, long dynindx, tov_vma symbol_value);
// Appends a relocation at the next free slot of the section (of the IPLT relocation
// section for R_ARM_IRELATIVE in a link without dynamic sections).
bool elf32_arm_add_dynreloc(tov *output, tov_link_info *info, asection *reloc_section,
                            const Elf_Internal_Rela *rel);
// The complete_dynamic_symbol and complete_dynamic_sections hooks.
bool elf32_arm_write_dynamic_symbol(tov *output, tov_link_info *info, elf_link_hash_entry *h,
                                    Elf_Internal_Sym *sym);
bool elf32_arm_write_dynamic_sections(tov *output, tov_link_info *info, tov_byte *buffer);
