#pragma once
// The ARM ELF back end: the eight ARM target vectors with their four ELF back-end records
// and class layout, the ARM extensions of the per-file and per-section ELF data, and the
// ARM hooks that the generic ELF code calls while it reads an ARM file (symbols with
// their branch types, mapping symbols, the ARM section types, the header flags, the
// object-attribute hooks and the ".note.gnu.arm.ident" architecture note).

#include <cstdint>
#include <cstdio>

#include "tov/elf/elf-tov.h"

// ---------------------------------------------------------------------------------------
// ARM ELF constants

// e_flags bits (EF_ARM_*). Several bits mean different things in different EABI
// versions; the version is the top byte.
inline constexpr uint32_t EF_ARM_RELEXEC = 0x01;
inline constexpr uint32_t EF_ARM_INTERWORK = 0x04;         // version 0
inline constexpr uint32_t EF_ARM_SYMSARESORTED = 0x04;     // versions 1 and 2
inline constexpr uint32_t EF_ARM_APCS_26 = 0x08;           // version 0
inline constexpr uint32_t EF_ARM_DYNSYMSUSESEGIDX = 0x08;  // version 2
inline constexpr uint32_t EF_ARM_APCS_FLOAT = 0x10;        // version 0
inline constexpr uint32_t EF_ARM_MAPSYMSFIRST = 0x10;      // version 2
inline constexpr uint32_t EF_ARM_PIC = 0x20;
inline constexpr uint32_t EF_ARM_NEW_ABI = 0x80;
inline constexpr uint32_t EF_ARM_OLD_ABI = 0x100;
inline constexpr uint32_t EF_ARM_SOFT_FLOAT = 0x200;      // version 0
inline constexpr uint32_t EF_ARM_ABI_FLOAT_SOFT = 0x200;  // version 5
inline constexpr uint32_t EF_ARM_VFP_FLOAT = 0x400;       // version 0
inline constexpr uint32_t EF_ARM_ABI_FLOAT_HARD = 0x400;  // version 5
inline constexpr uint32_t EF_ARM_LE8 = 0x400000;
inline constexpr uint32_t EF_ARM_BE8 = 0x800000;
inline constexpr uint32_t EF_ARM_EABIMASK = 0xff000000;
inline constexpr unsigned elf32_arm_eabi_version(uint64_t flags) {
  return static_cast<unsigned>((flags & EF_ARM_EABIMASK) >> 24);
}

// Symbol types of old objects.
inline constexpr unsigned STT_ARM_TFUNC = 13;  // a Thumb function
inline constexpr unsigned STT_ARM_16BIT = 15;

// Execute-only code.
inline constexpr uint64_t SHF_ARM_PURECODE = 0x20000000;

// The back-end identifier of the ARM records, stamped into every ARM file's data.
inline constexpr uint32_t ARM_ELF_DATA = 5;

// The state a branch to a symbol arrives in; kept in the target-internal byte of the
// symbol (elf_symbol_target_internal) and, while linking, in the link entry.
enum arm_st_branch_type : unsigned char {
  TARGET_STATE_ARM = 0,
  TARGET_STATE_THUMB = 1,
  TARGET_STATE_ANY = 2,  // section symbols: a branch needs no stub
  TARGET_STATE_UNKNOWN = 3,
};

// Classes of the special "$" symbol names, as bits of a mask.
inline constexpr int ARM_SPECIAL_SYM_MAP = 1;    // "$a", "$d", "$t"
inline constexpr int ARM_SPECIAL_SYM_TAG = 2;    // "$f", "$m", "$p"
inline constexpr int ARM_SPECIAL_SYM_OTHER = 4;  // any other "$" and a lower-case letter
inline constexpr int ARM_SPECIAL_SYM_ANY = 7;

// The processor attributes the back end reads (vendor "aeabi").
inline constexpr unsigned Tag_CPU_name = 5;
inline constexpr unsigned Tag_CPU_arch = 6;
inline constexpr unsigned Tag_WMMX_arch = 11;
inline constexpr unsigned Tag_ABI_VFP_args = 28;
inline constexpr unsigned Tag_compatibility = 32;
inline constexpr unsigned Tag_nodefaults = 64;
inline constexpr unsigned Tag_conformance = 67;

// ---------------------------------------------------------------------------------------
// Per-file and per-section ARM data

// Records kept per local symbol while linking; made on first need.
struct elf32_arm_plt_refs {
  int64_t thumb_refs;        // calls from Thumb code that must enter the PLT in Thumb state
  int64_t maybe_thumb_refs;  // references from code that may be Thumb (no BLX)
  uint32_t noncall_refs;     // references that a PLT entry alone does not serve
  uint64_t got_offset;       // the entry's slot in ".got.plt" or ".igot.plt"; -1 none
};

struct elf32_arm_dynamic_reloc_counts {
  elf32_arm_dynamic_reloc_counts *next;
  asection *section;
  uint64_t count;
  uint64_t pc_count;
};

struct elf32_arm_local_iplt {
  int64_t plt_ref;  // reference count while scanning, then the PLT offset; -1 none
  elf32_arm_plt_refs plt_refs;
  elf32_arm_dynamic_reloc_counts *dynamic_relocs;
};

struct elf32_arm_local_fdpic {
  uint32_t funcdesc_refs;
  uint32_t gotofffuncdesc_refs;
  int32_t funcdesc_offset;  // -1 while unassigned; bit 0 set once written
};

// The ARM extension of the ELF data of a file (its format_data). The local arrays have
// local_count entries each; they are made by elf32_arm_make_local_symbol_arrays.
struct elf32_arm_file_data {
  elf_file_data elf;
  int32_t quiet_enum_size;   // no enum-size attribute warnings for this file
  int32_t quiet_wchar_size;  // no wchar_t-size attribute warnings for this file
  uint64_t local_count;
  unsigned char *local_tls_kinds;
  uint64_t *local_tls_desc_got;
  elf32_arm_local_iplt **local_iplt_info;
  elf32_arm_local_fdpic *local_fdpic_refs;
};

// One mapping-symbol entry of a section: where a run of ARM code ('a'), Thumb code ('t')
// or data ('d') begins.
struct elf32_arm_map_entry {
  tov_vma vma;
  char type;
};

// Erratum and EXIDX edit records belong to the link machinery.
struct elf32_vfp11_erratum_list;
struct elf32_stm32l4xx_erratum_list;
struct arm_unwind_table_edit;

// What the ARM link records of a section: its mapping symbols, errata and EXIDX edits.
struct elf32_arm_section_link_data {
  uint32_t map_count;
  uint32_t map_room;
  elf32_arm_map_entry *map;
  uint32_t vfp11_erratum_count;
  elf32_vfp11_erratum_list *vfp11_erratum_list;
  uint32_t stm32l4xx_erratum_count;
  elf32_stm32l4xx_erratum_list *stm32l4xx_erratum_list;
  uint32_t extra_reloc_count;  // relocations that EXIDX edits add to the output
  arm_unwind_table_edit *exidx_edits;
  arm_unwind_table_edit *exidx_edits_tail;
  asection *exidx_section;  // code sections: the ".ARM.exidx" that describes them
  // Dynamic relocations that the scan counted against local symbols of this section, one
  // node per relocated input section.
  elf32_arm_dynamic_reloc_counts *local_dynamic_relocs;
};

// The ARM extension of the ELF data of a section (its backend_data). A link's inputs
// have tens of thousands of sections and the link records of few: those are made on
// first use, from the file's pool.
struct elf32_arm_section_info {
  elf_section_info elf;
  elf32_arm_section_link_data *link;  // null until the link records something
  bool relocs_counted;                // the relocation scan counted this section's needs
};

// The ARM data of a file: null unless the file's vector is ELF and its ELF data carries
// the ARM back-end identifier.
elf32_arm_file_data *elf32_arm_data_of(const tov *file);
// The ARM data of a section of an ARM file, or null.
elf32_arm_section_info *elf32_arm_section_data_of(const asection *section);
// Its link records, made (cleared) on first use; null for a section of another back end
// or when memory runs out.
elf32_arm_section_link_data *elf32_arm_section_link_data_of(asection *section);

// ---------------------------------------------------------------------------------------
// The vectors and records

extern const tov_target elf32_littlearm_target;
extern const tov_target elf32_bigarm_target;
extern const tov_target elf32_littlearm_nacl_target;
extern const tov_target elf32_bigarm_nacl_target;
extern const tov_target elf32_littlearm_fdpic_target;
extern const tov_target elf32_bigarm_fdpic_target;
extern const tov_target elf32_littlearm_vxworks_target;
extern const tov_target elf32_bigarm_vxworks_target;

extern const elf_class_layout elf32_arm_layout;
extern const elf_backend_data elf32_arm_backend;
extern const elf_backend_data elf32_arm_nacl_backend;
extern const elf_backend_data elf32_arm_fdpic_backend;
extern const elf_backend_data elf32_arm_vxworks_backend;

// ---------------------------------------------------------------------------------------
// Per-file and per-section data (elf32-arm-data.cpp)

bool elf32_arm_make_object_data(tov *file);
bool elf32_arm_section_created(tov *file, asection *section);
// Makes the per-local-symbol arrays of an ARM input (once); false when memory runs out
// or the symbol table's local count does not fit the file.
bool elf32_arm_make_local_symbol_arrays(tov *file);

// ---------------------------------------------------------------------------------------
// Symbols and sections (elf32-arm-syms.cpp)

bool elf32_arm_read_symbol_with_branch_type(tov *file, const void *external,
                                            const void *shndx_external, Elf_Internal_Sym *internal);
void elf32_arm_write_symbol_with_thumb_bit(tov *file, const Elf_Internal_Sym *internal,
                                           void *external, void *shndx_external);
bool tov_arm_is_mapping_symbol_name(const char *name, int classes);
bool elf32_arm_is_marker_symbol(tov *file, asymbol *symbol);
void elf32_arm_mark_mapping_symbol(tov *file, asymbol *symbol);
int elf32_arm_reported_symbol_type(const Elf_Internal_Sym *sym, int proposed);
tov_size_type elf32_arm_function_symbol_size(const asymbol *symbol, asection *section,
                                             tov_vma *code_offset);
bool elf32_arm_inlined_caller_lookup(tov *file, const char **file_name, const char **function,
                                     unsigned *line);
bool elf32_arm_section_from_processor_header(tov *file, Elf_Internal_Shdr *header, const char *name,
                                             int index);
bool elf32_arm_section_flags_from_header(const Elf_Internal_Shdr *header);
bool elf32_arm_set_section_header_type(tov *file, Elf_Internal_Shdr *header, asection *section);
flagword elf32_arm_section_flag_by_name(const char *name);
bool elf32_arm_copy_exidx_header_fields(const tov *in, tov *out, const Elf_Internal_Shdr *in_header,
                                        Elf_Internal_Shdr *out_header);
// The machine number of a file from Tag_CPU_arch (and, for v5TE, the CPU name and
// Tag_WMMX_arch); 0 when the value names no machine.
unsigned long elf32_arm_machine_from_attributes(tov *file);
bool elf32_arm_object_recognised(tov *file);

// ---------------------------------------------------------------------------------------
// Header flags and object-attribute hooks (elf32-arm-flags.cpp)

bool elf32_arm_print_header_flags(tov *file, FILE *stream);
int elf32_arm_attribute_arg_type(int tag);

// ---------------------------------------------------------------------------------------
// Header flags of output files and the unwind-table segment (elf32-arm-header.cpp)

// The set_file_private_flags slot: stores the flags unless others are already set.
bool elf32_arm_store_header_flags(tov *file, flagword flags);
// The copy_file_private slot: reconciles the interworking and PIC bits, then the generic
// ELF copy.
bool elf32_arm_copy_header_flags(tov *in, tov *out);
// The fill_file_header hook: OS ABI, the link's BE8 and FDPIC marks, float ABI of EABI 5
// executables, execute-only segments.
bool elf32_arm_set_file_header(tov *file, tov_link_info *info);
// The PT_ARM_EXIDX program header of a loaded ".ARM.exidx".
int elf32_arm_exidx_segment_count(tov *output, tov_link_info *info);
bool elf32_arm_add_exidx_segment(tov *output, tov_link_info *info);
// The NaCl record's plan edit and the last write steps of the NaCl and VxWorks records.
bool elf32_arm_nacl_add_exidx_segment(tov *output, tov_link_info *info);
bool elf32_arm_nacl_final_write_fixups(tov *file);
bool elf32_arm_vxworks_final_write_fixups(tov *file);
int elf32_arm_attribute_output_order(int position);
bool elf32_arm_unknown_attribute(tov *file, int tag);

// ---------------------------------------------------------------------------------------
// Core-file notes (elf32-arm-core.cpp)

// The description sizes of the 32-bit ARM layouts.
inline constexpr uint64_t ARM_PRSTATUS_SIZE = 148;
inline constexpr uint64_t ARM_PSINFO_SIZE = 124;

// NT_PRSTATUS: false unless the description is 148 bytes; records the signal and the
// thread id and makes ".reg" (and ".reg/<thread>") over the 72 bytes of registers.
bool elf32_arm_read_core_prstatus(tov *file, Elf_Internal_Note *note);
// NT_PRPSINFO: false unless the description is 124 bytes; records the process id, the
// program name (16 bytes at most) and the command line (80 bytes at most, one trailing
// blank removed).
bool elf32_arm_read_core_psinfo(tov *file, Elf_Internal_Note *note);
// Appends a "CORE" note to the malloc'd buffer of *size bytes (NULL for none yet) and
// returns the grown buffer: type 3 takes the program name and the command line (const
// char *), type 1 the thread id (long), the signal (int) and the 72-byte register block
// (const void *). Any other type gives NULL and leaves the buffer alone.
char *elf32_arm_write_core_note(tov *file, char *buffer, int *size, int type, ...);

// ---------------------------------------------------------------------------------------
// The architecture note (elf32-arm-note.cpp)

// The machine that the "arch: " note of the section names; 0 when the section is
// missing, unreadable or holds no valid note naming a known machine.
unsigned long tov_arm_read_arch_note(tov *file, const char *section_name);
// Rewrites the note's description to the name of the file's machine.
bool tov_arm_update_arch_note(tov *file, const char *section_name);
bool elf32_arm_final_write_fixups(tov *file);
