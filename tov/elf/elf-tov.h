#pragma once
// The reading record of the ELF object format inside the library: the back-end record
// through which generic ELF code reaches everything processor-specific, the record of one
// ELF class's external sizes and converters, the ELF data kept per file, per section and
// per symbol, and the entry points the other parts of the library (the ELF readers of
// symbols, relocations, notes, attributes and properties, the DWARF reader and the
// processor back ends) call. What only linking uses (the back end's link hooks, the output
// data of a file being written) is in tov/elf/elf-link-tov.h.
//
// A back end is found from a file as: file, its target vector, the vector's
// backend_record. A null hook means that there is no processor-specific step.

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "tov/elf/elf-common.h"
#include "tov/elf/elf-internal.h"
#include "tov/file.h"
#include "tov/reloc.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/target.h"
#include "tov/types.h"

struct elf_link_hash_entry;
struct elf_link_table;
struct elf_final_link_info;
struct elf_reloc_cursor;
struct elf_property;
struct elf_property_list;
struct elf_strtab_builder;
struct elf_segment_plan;
struct elf_symbol;
struct elf_special_section;
struct elf_class_layout;
struct sdt_note;
struct dwarf2_debug;
struct elf_version_need_state;
struct elf_backend_link_hooks;
struct elf_output_data;
struct tov_compression_header_ops;

typedef void (*elf_message_fn)(const char *format, ...);

// ---------------------------------------------------------------------------------------
// The flags word of the back-end record. Bits no code reads are 0 everywhere and left
// out.

inline constexpr uint32_t ELF_BACKEND_LINK_COLLECT = 1u << 0;
inline constexpr uint32_t ELF_BACKEND_TYPE_CHANGE_ALLOWED = 1u << 1;
inline constexpr uint32_t ELF_BACKEND_MAY_USE_REL = 1u << 2;
inline constexpr uint32_t ELF_BACKEND_MAY_USE_RELA = 1u << 3;
inline constexpr uint32_t ELF_BACKEND_DEFAULT_USE_RELA = 1u << 4;
inline constexpr uint32_t ELF_BACKEND_RELA_PLTS_AND_COPIES = 1u << 5;
inline constexpr uint32_t ELF_BACKEND_DYNAMIC_RELOCS_EXCLUDE_PLT = 1u << 7;
inline constexpr uint32_t ELF_BACKEND_SIGN_EXTEND_VMA = 1u << 8;
inline constexpr uint32_t ELF_BACKEND_WANT_GOT_PLT = 1u << 9;
inline constexpr uint32_t ELF_BACKEND_PLT_READONLY = 1u << 10;
inline constexpr uint32_t ELF_BACKEND_WANT_PLT_SYMBOL = 1u << 11;
inline constexpr uint32_t ELF_BACKEND_PLT_NOT_LOADED = 1u << 12;
inline constexpr unsigned ELF_BACKEND_PLT_ALIGNMENT_SHIFT = 13;  // 4 bits: log2
inline constexpr uint32_t ELF_BACKEND_PLT_ALIGNMENT_MASK = 0xfu << 13;
inline constexpr uint32_t ELF_BACKEND_CAN_GC_SECTIONS = 1u << 17;
inline constexpr uint32_t ELF_BACKEND_CAN_REFCOUNT = 1u << 18;
inline constexpr uint32_t ELF_BACKEND_WANT_GOT_SYMBOL = 1u << 19;
inline constexpr uint32_t ELF_BACKEND_WANT_DYNBSS = 1u << 20;
inline constexpr uint32_t ELF_BACKEND_WANT_DYNRELRO = 1u << 21;
inline constexpr uint32_t ELF_BACKEND_ZERO_PHYSICAL_ADDRESSES = 1u << 22;
inline constexpr uint32_t ELF_BACKEND_SEGMENTS_AVOID_SHARED_PAGES = 1u << 23;
inline constexpr uint32_t ELF_BACKEND_DEFAULT_EXECSTACK = 1u << 24;
inline constexpr uint32_t ELF_BACKEND_CACHES_RAW_SIZE = 1u << 25;
inline constexpr uint32_t ELF_BACKEND_EXTERN_PROTECTED_DATA = 1u << 26;
inline constexpr uint32_t ELF_BACKEND_ALWAYS_RENUMBER_DYNAMIC_SYMBOLS = 1u << 27;
inline constexpr uint32_t ELF_BACKEND_PRPSINFO32_16BIT_IDS = 1u << 28;
inline constexpr uint32_t ELF_BACKEND_PRPSINFO64_16BIT_IDS = 1u << 29;
inline constexpr uint32_t ELF_BACKEND_USE_MMAP = 1u << 30;

// The flags word of the two generic ELF32 records: RELA relocations, also for the PLT and
// copies, a PLT aligned to 2^2, the global-offset-table symbol, ".dynbss", executable
// stacks by default.
inline constexpr uint32_t ELF_GENERIC_BACKEND_FLAGS =
    ELF_BACKEND_MAY_USE_RELA | ELF_BACKEND_DEFAULT_USE_RELA | ELF_BACKEND_RELA_PLTS_AND_COPIES |
    (2u << ELF_BACKEND_PLT_ALIGNMENT_SHIFT) | ELF_BACKEND_WANT_GOT_SYMBOL |
    ELF_BACKEND_WANT_DYNBSS | ELF_BACKEND_DEFAULT_EXECSTACK;
static_assert(ELF_GENERIC_BACKEND_FLAGS == 0x01184038);

// The flags words of every ELF32 target vector: the file flags a writer may set and the
// section flags the format supports. The bits written as numbers are bits no code of the
// library reads.
inline constexpr uint32_t ELF_VECTOR_FILE_FLAGS_MASK =
    TOV_FILE_HAS_RELOCS | TOV_FILE_EXECUTABLE | 0x4 | 0x8 | TOV_FILE_HAS_SYMBOLS | 0x20 |
    TOV_FILE_DYNAMIC | 0x80 | TOV_FILE_PAGED | TOV_FILE_COMPRESS | TOV_FILE_DECOMPRESS |
    TOV_FILE_COMPRESS_ELF_HEADER | TOV_FILE_CONVERT_COMMON | TOV_FILE_COMMON_AS_STT_COMMON |
    TOV_FILE_COMPRESS_ZSTD | TOV_FILE_NO_SECTION_HEADERS;
static_assert(ELF_VECTOR_FILE_FLAGS_MASK == 0xcec1ff);
inline constexpr uint32_t ELF_VECTOR_SECTION_FLAGS_MASK =
    TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_HAS_RELOCATIONS | TOV_SF_READ_ONLY |
    TOV_SF_CODE | TOV_SF_DATA | TOV_SF_FILE_DATA | TOV_SF_DEBUG_INFO | TOV_SF_REMOVED_FROM_OUTPUT |
    0x10000 | TOV_SF_SMALL_DATA | TOV_SF_MERGEABLE | TOV_SF_MERGE_STRINGS | TOV_SF_GROUP;
static_assert(ELF_VECTOR_SECTION_FLAGS_MASK == 0x3c1a13f);

// The flags of the dynamic sections a link makes: made by the linker, with contents
// in memory and in the file, loaded and occupying memory.
inline constexpr uint32_t ELF_DYNAMIC_SECTION_FLAGS = TOV_SF_MADE_BY_LINKER |
                                                      TOV_SF_CONTENTS_IN_MEMORY | TOV_SF_FILE_DATA |
                                                      TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY;
static_assert(ELF_DYNAMIC_SECTION_FLAGS == 0x104103);

// ---------------------------------------------------------------------------------------
// The record of one ELF class: external sizes and the converters that a back end may
// replace. Generic code calls the converters through the record, never directly.

struct elf_class_layout {
  unsigned char ehdr_size;            // 52
  unsigned char phdr_size;            // 32
  unsigned char shdr_size;            // 40
  unsigned char rel_size;             // 8
  unsigned char rela_size;            // 12
  unsigned char sym_size;             // 16
  unsigned char dyn_size;             // 8
  unsigned char note_header_size;     // 13
  unsigned char hash_entry_size;      // 4
  unsigned char relocs_per_external;  // internal relocations per external one
  unsigned char arch_bits;            // 32
  unsigned char file_align_log2;      // 2
  unsigned char elf_class;            // ELFCLASS32
  unsigned char elf_version;          // EV_CURRENT

  int (*write_program_headers)(tov *file, const Elf_Internal_Phdr *headers, int count);
  bool (*write_headers)(tov *file);
  bool (*checksum_contents)(tov *file, void (*process)(const void *, size_t, void *), void *arg);
  void (*write_relocs)(tov *file, asection *section, void *data);
  bool (*swap_symbol_in)(tov *file, const void *external, const void *shndx_external,
                         Elf_Internal_Sym *internal);
  void (*swap_symbol_out)(tov *file, const Elf_Internal_Sym *internal, void *external,
                          void *shndx_external);
  bool (*read_relocs)(tov *file, asection *section, asymbol **symbols, bool dynamic);
  long (*read_symbol_table)(tov *file, asymbol **symbols, bool dynamic);
  void (*swap_dyn_in)(tov *file, const void *external, Elf_Internal_Dyn *internal);
  void (*swap_dyn_out)(tov *file, const Elf_Internal_Dyn *internal, void *external);
  void (*swap_rel_in)(tov *file, const void *external, Elf_Internal_Rela *internal);
  void (*swap_rel_out)(tov *file, const Elf_Internal_Rela *internal, void *external);
  void (*swap_rela_in)(tov *file, const void *external, Elf_Internal_Rela *internal);
  void (*swap_rela_out)(tov *file, const Elf_Internal_Rela *internal, void *external);
};

extern const elf_class_layout tov_elf32_layout;

// ---------------------------------------------------------------------------------------
// The ELF back-end record: one constant per back end, never changed at run time. Slots in
// record order. The hooks and constants that only linking uses are in a record of their
// own, the link record of elf-link-tov.h (`link`), so that reading code never sees them.

struct elf_backend_data {
  uint32_t arch;              // tov_arch_kind given to the architecture setter; 0 = none
  uint32_t target_id;         // low 6 bits stamped into every file's object_flags
  uint32_t target_os;         // 0 plain, 2 VxWorks, 3 NaCl
  uint32_t elf_machine_code;  // e_machine written and accepted; 0 = any (generic)
  uint32_t elf_osabi;         // EI_OSABI written; when nonzero also required
  uint64_t max_page_size;
  uint64_t min_page_size;  // alignment test of loaded sections at recognition
  uint64_t common_page_size;
  uint64_t segment_align;  // p_align of PT_LOAD; 0 = page size
  uint32_t dynamic_section_flags;

  bool (*rela_howto)(tov *file, arelent *reloc, const Elf_Internal_Rela *rela);
  bool (*rel_howto)(tov *file, arelent *reloc, const Elf_Internal_Rela *rel);
  bool (*symbol_is_global)(tov *file, asymbol *symbol);
  bool (*object_recognised)(tov *file);
  void (*adjust_read_symbol)(tov *file, asymbol *symbol);
  bool (*after_symbol_table_read)(tov *file, elf_symbol *symbols, unsigned count);
  int (*symbol_type)(const Elf_Internal_Sym *sym, int type);
  bool (*output_section_header_hook)(tov *file, Elf_Internal_Shdr *header);
  bool (*make_section_for_header)(tov *file, Elf_Internal_Shdr *header, const char *name,
                                  int index);
  bool (*section_flags)(const Elf_Internal_Shdr *header);
  // The sh_flags bits without which section_flags does nothing for a header, which then
  // goes without the call; 0: the hook is called for every header.
  uint64_t section_flags_acts_on;
  const elf_special_section *(*get_special_section)(tov *file, asection *section);
  // The new-section hook of this back end's vectors when it does exactly what
  // _tov_elf_init_new_section_sized does with a size of at most ELF_SECTION_DATA_ROOM (the
  // hook of the generic vectors, _tov_elf_init_new_section, is known without it): the
  // sections of a file's headers may then be made without calling it. Null otherwise.
  bool (*plain_new_section_hook)(tov *file, asection *section);
  bool (*make_sections_for_segment)(tov *file, Elf_Internal_Phdr *header, int index,
                                    const char *type_name);
  bool (*adjust_output_section_header)(tov *file, Elf_Internal_Shdr *header, asection *section);
  bool (*index_for_section)(tov *file, asection *section, int *index);
  bool (*last_write_step)(tov *file);
  int (*extra_program_header_count)(tov *file, tov_link_info *info);
  bool (*edit_segment_plan)(tov *file, tov_link_info *info);
  bool (*edit_headers)(tov *file, tov_link_info *info);
  bool (*accept_uncovered_phdr)(tov *file, Elf_Internal_Phdr *headers, unsigned count);
  bool (*fill_file_header)(tov *file, tov_link_info *info);
  const char *(*print_symbol_override)(tov *file, FILE *stream, asymbol *symbol);
  const char *(*dynamic_tag_name)(uint64_t tag);
  bool (*read_prstatus_note)(tov *file, Elf_Internal_Note *note);
  bool (*read_psinfo_note)(tov *file, Elf_Internal_Note *note);
  bool (*read_freebsd_prstatus_note)(tov *file, Elf_Internal_Note *note);
  char *(*write_core_note)(tov *file, char *buffer, int *size, int type, ...);
  flagword (*lookup_section_flags)(const char *name);
  tov *(*read_from_memory)(tov *template_file, tov_vma address, tov_size_type *size, tov_vma *base,
                           tov_memory_reader reader);
  bool (*core_image_build_id)(tov *core, file_ptr offset);
  tov_vma (*plt_symbol_value)(unsigned long index, const asection *plt, const arelent *reloc);
  bool (*is_function_type)(uint32_t type);
  tov_size_type (*function_symbol_size)(const asymbol *symbol, asection *section,
                                        tov_vma *code_offset);
  asection *(*reloc_section_by_name)(tov *file, const char *name);
  bool (*copy_os_section_links)(const tov *in, tov *out, const Elf_Internal_Shdr *in_header,
                                Elf_Internal_Shdr *out_header);
  elf_message_fn link_order_error_reporter;
  const char *plt_reloc_section_name;  // null: ".rela.plt" or ".rel.plt"
  uint32_t alternate_machine_code_1;
  uint32_t alternate_machine_code_2;
  const elf_class_layout *layout;
  const elf_special_section *special_sections;  // searched before the built-in rules
  const char *obj_attrs_vendor;                 // processor vendor of object attributes; null none
  const char *obj_attrs_section;                // name of the attributes section
  int (*obj_attrs_arg_type)(int tag);
  uint32_t obj_attrs_section_type;
  int (*obj_attrs_order)(int index);
  bool (*obj_attrs_handle_unknown)(tov *file, int tag);
  // Property notes of the processor range: the parser's answer is a property kind.
  int (*parse_properties)(tov *file, unsigned type, elf_property *property, tov_byte *data,
                          unsigned size);
  int (*os_symbol_section_index)(tov *file, elf_symbol *symbol);
  bool (*init_secondary_reloc_section)(tov *file, Elf_Internal_Shdr *header, const char *name,
                                       unsigned index);
  bool (*read_secondary_relocs)(tov *file, asection *section, asymbol **symbols, bool dynamic);
  bool (*write_secondary_relocs)(tov *file, asection *section);
  uint32_t tls_alignment_mode;   // 1: the TLS segment's start is rounded up
  uint32_t stack_segment_align;  // p_align of PT_GNU_STACK; 0 none
  uint64_t string_table_section_flags;
  uint32_t flags;  // ELF_BACKEND_* bits
  // The hooks and constants of linking (tov/elf/elf-link-tov.h).
  const elf_backend_link_hooks *link;
  // Constants that the processor records carry and no code reads.
  uint32_t unread_constants[2];
};

// The back-end record of a file (through its target vector).
inline const elf_backend_data *elf_backend_of(const tov *file) {
  return static_cast<const elf_backend_data *>(file->target->backend_record);
}
inline bool elf_backend_flag(const elf_backend_data *backend, uint32_t bit) {
  return (backend->flags & bit) != 0;
}

// ---------------------------------------------------------------------------------------
// Special-section rules: the ELF type and flags a new section gets from its name.

struct elf_special_section {
  const char *prefix;
  int32_t prefix_length;
  // 0: the name ends after the prefix; -2: or continues with "."; -1: any continuation,
  // except for RELA-using sections against a SHT_REL row; n > 0: the last n characters
  // equal the n stored after the prefix.
  int32_t suffix_length;
  uint32_t type;
  uint64_t attributes;
};

// ---------------------------------------------------------------------------------------
// Per-section ELF data (asection.backend_data)

struct tov_elf_section_reloc_data {
  Elf_Internal_Shdr *header;  // the REL or RELA header applying to the section
  uint32_t count;
  int32_t section_index;                 // ELF index of the reloc section in an output file
  elf_link_hash_entry **symbol_entries;  // link entry per relocation
};

struct elf_section_info {
  Elf_Internal_Shdr header;  // header.section points back to the section
  tov_elf_section_reloc_data rel;
  tov_elf_section_reloc_data rela;
  uint32_t elf_index;
  int32_t dynamic_symbol_index;  // its section symbol in .dynsym; 0 none
  asection *linked_to;           // sh_link of an SHF_LINK_ORDER section
  Elf_Internal_Rela *relocs;     // cached internal relocations (link code)
  asection *dynamic_reloc_section;
  // The group's signature text; for the group section itself its key symbol.
  union {
    const char *name;
    asymbol *symbol;
  } group_name;
  asection *group_section;  // the SHT_GROUP section of a member
  asection *next_in_group;  // circular list of members
  void *fde_list;           // .eh_frame entries of this section
  asection *eh_frame_entry_section;
  void *mmap_base;  // mapping of the contents when mapped
  size_t mmap_size;
  bool has_secondary_relocs;
  void *private_info;  // per-kind map of SEC_MERGE, .eh_frame, stabs, .sframe sections
};

inline elf_section_info *elf_section_info_of(const asection *section) {
  return static_cast<elf_section_info *>(section->backend_data);
}

// ---------------------------------------------------------------------------------------
// Per-file ELF data (tov.format_data of every ELF object or core file)

// One SHT_SYMTAB_SHNDX section: the extended section indices of the symbol table that
// its sh_link names.
struct elf_shndx_entry {
  elf_shndx_entry *next;
  Elf_Internal_Shdr header;
  uint32_t index;  // ELF index of the SHT_SYMTAB_SHNDX section itself
};

// One object attribute (filled by the attributes reader).
inline constexpr unsigned ELF_ATTR_TYPE_INT = 1;
inline constexpr unsigned ELF_ATTR_TYPE_STR = 2;
inline constexpr unsigned ELF_ATTR_TYPE_NOT_DEFAULT = 4;  // written even when empty
inline constexpr unsigned ELF_ATTR_TYPE_NO_DEFAULT = 8;   // never written
inline constexpr unsigned ELF_ATTR_VENDOR_PROC = 0;
inline constexpr unsigned ELF_ATTR_VENDOR_GNU = 1;
inline constexpr unsigned ELF_ATTR_VENDOR_COUNT = 2;
inline constexpr unsigned ELF_ATTR_LOW_TAG_COUNT = 77;  // tags 0-76 live in the array

struct elf_object_attribute {
  unsigned type;
  uint32_t i;
  char *s;
};

// Tags above 76, kept sorted by tag.
struct elf_attribute_list {
  elf_attribute_list *next;
  unsigned tag;
  elf_object_attribute attr;
};

// What the core-note readers record of a core file.
struct elf_core_info {
  int32_t signal;
  int32_t pid;
  int32_t lwpid;
  const char *program;
  const char *command;
};

// object_flags bits
inline constexpr uint32_t ELF_OBJECT_TARGET_ID_MASK = 0x3f;
inline constexpr uint32_t ELF_OBJECT_DYN_LIB_CLASS_MASK = 0x3c0;
inline constexpr uint32_t ELF_OBJECT_HAS_GNU_MBIND = 0x400;
inline constexpr uint32_t ELF_OBJECT_HAS_GNU_IFUNC = 0x800;
inline constexpr uint32_t ELF_OBJECT_HAS_GNU_UNIQUE = 0x1000;
inline constexpr uint32_t ELF_OBJECT_HAS_GNU_RETAIN = 0x2000;
inline constexpr uint32_t ELF_OBJECT_PROPERTY_BIT1 = 0x4000;
inline constexpr uint32_t ELF_OBJECT_PROPERTY_BIT2 = 0x8000;
inline constexpr uint32_t ELF_OBJECT_DYNAMIC_SEGMENT_DONE = 0x10000;

struct elf_section_symbol_record {
  uint64_t st_name;
  uint8_t st_info;
  uint8_t st_other;
};
struct elf_section_symbol_head {
  elf_section_symbol_record *symbols;
  uint64_t count;
  uint64_t section_index;
};
// A file's defined symbols grouped by section index, the groups in index order: one
// block, heads[0].count sections follow, then the records.
struct elf_section_symbol_index {
  elf_section_symbol_head heads[1];
};

struct elf_file_data {
  Elf_Internal_Ehdr header;
  Elf_Internal_Shdr **section_headers;  // num_sections pointers; null without headers
  Elf_Internal_Phdr *program_headers;   // header.e_phnum records; null when none

  // Copies of well-known tables. symbol_table_header.contents caches the raw symbols.
  Elf_Internal_Shdr symbol_table_header;
  Elf_Internal_Shdr shstrtab_hdr;
  Elf_Internal_Shdr strtab_hdr;
  Elf_Internal_Shdr dynsymtab_hdr;
  Elf_Internal_Shdr dynstrtab_hdr;
  Elf_Internal_Shdr dynversym_hdr;
  Elf_Internal_Shdr dynverref_hdr;
  Elf_Internal_Shdr dynverdef_hdr;

  // Read from PT_DYNAMIC when the file has no section headers.
  Elf_Internal_Sym *dynamic_segment_symbols;
  tov_byte *dynamic_segment_versym;
  tov_byte *dynamic_segment_verdef;
  tov_byte *dynamic_segment_verneed;
  uint64_t dynamic_segment_symbol_count;  // nonzero: symbols come from the segment
  uint64_t dynamic_segment_version_counts[2];
  char *dynamic_segment_strtab;
  uint64_t dynamic_segment_strtab_size;

  elf_shndx_entry *shndx_sections;
  tov_vma global_pointer;
  uint32_t num_sections;           // section headers, entry 0 included
  tov_byte *sections_in_progress;  // num_sections bytes; loop guard of header loading
  // While the file is recognised, num_sections bytes: 1 for a header-table entry written
  // after its section was made (its section's copy then may differ); null otherwise.
  tov_byte *headers_rewritten;

  // Link data.
  elf_link_hash_entry **sym_hashes;  // link entry per global input symbol
  int64_t *local_got_refcounts;
  void *local_got_data;
  bool bad_symbol_table;
  bool is_pie;
  const char *dt_audit;
  asection *eh_frame_section;
  elf_section_symbol_index *sorted_symbols;  // in the file's pool once built
  asection *unlisted_sections;  // a linked shared library's sections, taken off its list
  bool eh_frames_parsed;        // a section of the file holds a parsed .eh_frame
  void *symbol_buffer;          // per-file symbol buffer cache of the link code

  const char *dynamic_name;  // DT_SONAME of a shared object

  void *stabs_info;
  void *dwarf1_info;
  dwarf2_debug *dwarf2_info;
  void *symbol_line_cache;

  uint32_t verdef_count;
  uint32_t verref_count;
  Elf_Internal_Verdef *verdef;
  Elf_Internal_Verneed *verref;

  void *gc_link_data;      // section garbage collection
  void *linked_once_data;  // linked-once matching

  elf_property_list *properties;

  // Tags 0-76 of each vendor. The table is made when the first tag is set, and a slot
  // holds a value only once its bit in low_tag_present is on (it is cleared then): a file
  // sets a handful of tags, and clearing the whole table per file would cost more than
  // the rest of the record. Read slots through tov_elf_attribute_int/_string or
  // tov_elf_low_tag_attributes.
  elf_object_attribute (*low_tag_attributes)[ELF_ATTR_LOW_TAG_COUNT];
  uint64_t low_tag_present[ELF_ATTR_VENDOR_COUNT][2];
  elf_attribute_list *high_tag_attributes[ELF_ATTR_VENDOR_COUNT];

  sdt_note *sdt_notes;

  uint32_t symbol_table_index;
  uint32_t dynsym_section;
  uint32_t dynversym_section;
  uint32_t dynverdef_section;
  uint32_t dynverref_section;

  uint32_t object_flags;  // ELF_OBJECT_* bits

  elf_core_info *core;
  elf_output_data *output;

  // Reading helpers of this library (not part of the file's ELF meaning): for each
  // section-header index, the first later-or-earlier header whose sh_link names it, as a
  // chain (next_by_link[i] = next header with the same sh_link), built once so that the
  // string-table role search needs no scan per section.
  uint32_t *first_by_link;
  uint32_t *next_by_link;
  uint32_t first_dynsym;  // lowest index of a SHT_DYNSYM header; 0 none
  // Of the program headers, computed once: whether section load addresses follow them
  // (some p_paddr is nonzero, or at most one non-empty PT_LOAD exists).
  bool load_addresses_from_segments;
  // The PT_LOAD and PT_TLS headers ordered by address, built on first use by the
  // load-address search of sections when a file has many program headers.
  struct elf_segment_index *segment_index;
};

inline elf_file_data *elf_file_data_of(const tov *file) {
  return static_cast<elf_file_data *>(file->format_data);
}

// ---------------------------------------------------------------------------------------
// The library symbol of every ELF symbol

struct elf_symbol {
  asymbol base;  // first: asymbol * and elf_symbol * convert freely
  Elf_Internal_Sym internal;
  uint16_t version;  // from .gnu.version; bit 15 hidden
};

// A direct-mapped cache of single local symbols, owned by its caller (relocation scans).
struct elf_local_symbol_cache {
  tov *file;
  unsigned long indices[32];
  Elf_Internal_Sym symbols[32];
};

// ---------------------------------------------------------------------------------------
// The generic ELF32 vectors and their back-end record

extern const elf_backend_data elf32_generic_backend;
extern const tov_target elf32_little_target;
extern const tov_target elf32_big_target;

// ---------------------------------------------------------------------------------------
// File data, generic back-end hooks (elf.cpp)

bool tov_elf_alloc_file_data(tov *file, size_t size);
// The low-tag attributes of one vendor (ELF_ATTR_LOW_TAG_COUNT slots), every slot
// readable (unset ones cleared); null when the table cannot be allocated.
elf_object_attribute *tov_elf_low_tag_attributes(tov *file, int vendor);
bool tov_elf_make_object_data(tov *file);
bool tov_elf_make_core_data(tov *file);
bool tov_elf32_generic_rela_howto(tov *file, arelent *reloc, const Elf_Internal_Rela *rela);
bool tov_elf32_generic_rel_howto(tov *file, arelent *reloc, const Elf_Internal_Rela *rel);
bool _tov_elf_discard_cached_data(tov *file);
// Frees what the writing of an output file holds on the heap (its section-name table);
// the close slot calls it (elf-write.cpp).
void _tov_elf_release_output_tables(elf_file_data *data);
asymbol *_tov_elf_new_symbol(tov *file);

// ---------------------------------------------------------------------------------------
// ELF32 structure conversion (elfcode.cpp)

bool tov_elf32_swap_symbol_in(tov *file, const void *external, const void *shndx_external,
                              Elf_Internal_Sym *internal);
void tov_elf32_swap_symbol_out(tov *file, const Elf_Internal_Sym *internal, void *external,
                               void *shndx_external);
void tov_elf32_swap_ehdr_in(tov *file, const void *external, Elf_Internal_Ehdr *internal);
void tov_elf32_swap_ehdr_out(tov *file, const Elf_Internal_Ehdr *internal, void *external);
void tov_elf32_swap_shdr_in(tov *file, const void *external, Elf_Internal_Shdr *internal);
void tov_elf32_swap_shdr_out(tov *file, const Elf_Internal_Shdr *internal, void *external);
void tov_elf32_swap_phdr_in(tov *file, const void *external, Elf_Internal_Phdr *internal);
void tov_elf32_swap_phdr_out(tov *file, const Elf_Internal_Phdr *internal, void *external);
void tov_elf32_swap_rel_in(tov *file, const void *external, Elf_Internal_Rela *internal);
void tov_elf32_swap_rela_in(tov *file, const void *external, Elf_Internal_Rela *internal);
void tov_elf32_swap_rel_out(tov *file, const Elf_Internal_Rela *internal, void *external);
void tov_elf32_swap_rela_out(tov *file, const Elf_Internal_Rela *internal, void *external);
void tov_elf32_swap_dyn_in(tov *file, const void *external, Elf_Internal_Dyn *internal);
void tov_elf32_swap_dyn_out(tov *file, const Elf_Internal_Dyn *internal, void *external);
void _tov_elf_swap_verdef_in(tov *file, const void *source, void *destination);
void _tov_elf_swap_verdef_out(tov *file, const void *source, void *destination);
void _tov_elf_swap_verdaux_in(tov *file, const void *source, void *destination);
void _tov_elf_swap_verdaux_out(tov *file, const void *source, void *destination);
void _tov_elf_swap_verneed_in(tov *file, const void *source, void *destination);
void _tov_elf_swap_verneed_out(tov *file, const void *source, void *destination);
void _tov_elf_swap_vernaux_in(tov *file, const void *source, void *destination);
void _tov_elf_swap_vernaux_out(tov *file, const void *source, void *destination);
void _tov_elf_swap_versym_in(tov *file, const void *source, void *destination);
void _tov_elf_swap_versym_out(tov *file, const void *source, void *destination);
bool tov_elf32_write_headers(tov *file);
int tov_elf32_write_program_headers(tov *file, const Elf_Internal_Phdr *headers, int count);
bool tov_elf32_checksum_contents(tov *file, void (*process)(const void *, size_t, void *),
                                 void *arg);
uint32_t tov_elf_hash(const char *name);
uint32_t tov_elf_hash_times33(const char *name);

// ---------------------------------------------------------------------------------------
// Recognition and core-file queries (elfcode.cpp)

tov_cleanup tov_elf32_recognize_object(tov *file);
tov_cleanup tov_elf32_recognize_core(tov *file);
bool tov_elf32_core_read_build_id(tov *core, file_ptr offset);
char *tov_elf32_core_command(tov *file);
int tov_elf32_core_signal(tov *file);
int tov_elf32_core_process_id(tov *file);
bool tov_elf32_core_matches_program(tov *core, tov *program);

// ---------------------------------------------------------------------------------------
// String tables, raw symbols and section groups (elf.cpp)

char *tov_elf_load_string_section(tov *file, unsigned index);
const char *tov_elf_section_string(tov *file, unsigned index, unsigned offset);
// Raw symbols: the result, when `internal` is null, is a tov_malloc block the caller
// frees, also for files whose symbols come from the dynamic segment.
Elf_Internal_Sym *tov_elf_get_elf_syms(tov *file, Elf_Internal_Shdr *symtab_header, size_t count,
                                       size_t first, Elf_Internal_Sym *internal, void *external,
                                       Elf_External_Sym_Shndx *shndx);
const char *tov_elf_symbol_name(tov *file, Elf_Internal_Shdr *symtab_header,
                                Elf_Internal_Sym *symbol, asection *symbol_section);
Elf_Internal_Sym *tov_elf_cached_local_symbol(elf_local_symbol_cache *cache, tov *file,
                                              unsigned long index);
// `link_order` and `groups` false tell that no section header has SHF_LINK_ORDER, or
// the type SHT_GROUP, so that the search for them is not needed.
bool _tov_elf_resolve_links_and_groups(tov *file, bool link_order = true, bool groups = true);
bool _tov_elf_section_in_group(tov *file, asection *section);
const char *_tov_elf_section_group_signature(tov *file, asection *section);

// ---------------------------------------------------------------------------------------
// Sections from section headers (elf.cpp)

bool _tov_elf_load_section_header(tov *file, unsigned index);
bool _tov_elf_create_section_from_header(tov *file, Elf_Internal_Shdr *header, const char *name,
                                         int index);
bool elf_name_starts_with(const char *name, const char *prefix);
bool _tov_elf_mmap_section_contents(tov *file, asection *section, tov_byte **contents);
void _tov_elf_munmap_section_contents(asection *section, void *contents);
char *elf_debug_name_from_zdebug(tov *file, const char *name);
asection *tov_elf_index_to_section(tov *file, unsigned index);
const elf_special_section *elf_match_special_section(const char *name,
                                                     const elf_special_section *table, bool rela);
const elf_special_section *_tov_elf_get_special_section(tov *file, asection *section);
bool _tov_elf_init_new_section(tov *file, asection *section);
// The same for a back end whose section record is `size` bytes (at least
// sizeof(elf_section_info)): a new record is made here for the section.
bool _tov_elf_init_new_section_sized(tov *file, asection *section, size_t size);
// Room for the ELF data of one section: a back end's own section record, which begins
// with elf_section_info, fits in it.
inline constexpr size_t ELF_SECTION_DATA_ROOM = sizeof(elf_section_info) + 2 * sizeof(void *);

// Notes that header-table entry `index` is written after its section may have been made,
// while the file is being recognised (when the section's copy replaces equal entries).
inline void elf_note_header_rewritten(elf_file_data *data, unsigned index) {
  if (data->headers_rewritten && index < data->num_sections) data->headers_rewritten[index] = 1;
}
// The zeroed ELF data of a new section of `file`, `size` bytes from the file's pool
// (from the block the reader of the section headers made ahead, when there is one and
// the size fits its room); null when memory runs out.
void *_tov_elf_new_section_data(tov *file, size_t size);
extern const elf_special_section *const elf_special_sections_by_letter[26];

// ---------------------------------------------------------------------------------------
// Sections from program headers and output helpers (elf.cpp)

bool _tov_elf_sections_from_program_header(tov *file, Elf_Internal_Phdr *header, int index);
bool _tov_elf_make_segment_section(tov *file, Elf_Internal_Phdr *header, int index,
                                   const char *type_name);
tov_reloc_status_type tov_elf_reloc_special_default(tov *file, arelent *reloc, asymbol *symbol,
                                                    void *data, asection *input_section,
                                                    tov *output, char **message);
Elf_Internal_Shdr *_tov_elf_only_reloc_header(asection *section);
unsigned tov_elf_default_section_type(flagword flags);
void elf_fill_group_section(tov *file, asection *section, void *failed);
asection *_tov_elf_reloc_section_by_name(tov *file, const char *name);
file_ptr _tov_elf_set_section_file_position(Elf_Internal_Shdr *header, file_ptr offset, bool align,
                                            unsigned char log_file_align);

// ---------------------------------------------------------------------------------------
// The debug-information readers (tov/dwarf/), which sit above the ELF layer: the
// nearest-line slots and the release of a file's ELF data reach them only through this
// record. The library's umbrella (tov/umbrella.cpp) points elf_debug_readers at the DWARF
// layer's record; the reader states live in the file's ELF data.

struct elf_debug_info_readers {
  // DWARF 2 to 5 over the ELF debug sections: the source position of `offset` in
  // `section` (symbol null) or the declaration of `symbol` (section null). 0 nothing
  // found, 1 found, 2 only a function name. `alt_file` names an alternate debug file.
  int (*find_source_position)(tov *file, const char *alt_file, asymbol **symbols, asymbol *symbol,
                              asection *section, tov_vma offset, const char **file_name,
                              const char **function, unsigned *line, unsigned *discriminator,
                              dwarf2_debug **slot);
  // After a nearest-line lookup: the call site of the next inlined call outwards.
  bool (*find_inlined_caller)(tov *file, const char **file_name, const char **function,
                              unsigned *line, dwarf2_debug **slot);
  void (*free_info)(tov *file, dwarf2_debug **slot);
  // DWARF 1.
  bool (*dwarf1_find_source_position)(tov *file, asymbol **symbols, asection *section,
                                      tov_vma offset, const char **file_name, const char **function,
                                      unsigned *line);
  void (*dwarf1_free_info)(tov *file, void **slot);
  // The function symbol of the symbol table covering `offset` in `section` (and the FILE
  // symbol before it when `file_name` is given); null when none covers it.
  asymbol *(*find_function_in_symbols)(tov *file, asymbol **symbols, asection *section,
                                       tov_vma offset, const char **file_name,
                                       const char **function);
};
extern const elf_debug_info_readers *const elf_debug_readers;

// ---------------------------------------------------------------------------------------
// Entry points of the readers that recognition hands data to, each defined in the file of
// its own reader.

// Notes of a note section or PT_NOTE segment (build-id, properties, core notes, stapsdt).
bool _tov_elf_parse_notes(tov *file, char *contents, tov_size_type size, file_ptr offset,
                          tov_size_type align);
bool _tov_elf_read_segment_notes(tov *file, file_ptr offset, tov_size_type size,
                                 tov_size_type align);
// Object attributes of a SHT_GNU_ATTRIBUTES or processor attributes section.
void _tov_elf_parse_attributes(tov *file, Elf_Internal_Shdr *header);
// Symbols of PT_DYNAMIC when the file has no section headers.
bool _tov_elf_read_dynamic_segment(tov *file, Elf_Internal_Phdr *dynamic,
                                   Elf_Internal_Phdr *headers, size_t count,
                                   ufile_ptr readable_size);
// Compression of a debug section: whether it is compressed, and the preparation of its
// decompression or compression when the file asks for it (elf-compress.cpp).
bool _tov_elf_check_section_compression(tov *file, asection *section, const char *name);
// The ELF compression headers, for the vectors' `compression_headers` (elf-compress.cpp).
extern const tov_compression_header_ops elf_compression_header_ops;
// The vectors' `open_memory_image`: the back end's read_from_memory hook (elf-memory.cpp).
tov *_tov_elf_open_memory_image(tov *template_file, tov_vma address, tov_size_type *size,
                                tov_memory_reader reader);
// The relocation and symbol-table readers reached through the class layout.
bool tov_elf32_read_relocations(tov *file, asection *section, asymbol **symbols, bool dynamic);
long tov_elf32_read_symbol_table(tov *file, asymbol **symbols, bool dynamic);
void tov_elf32_write_relocs(tov *file, asection *section, void *data);
