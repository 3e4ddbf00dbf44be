#pragma once
// Target vectors: one constant record per object format and byte order. Callers never
// test a file's format themselves; they call the slot of the file's `target`. This
// header also holds the registry (which vectors exist, which one is the default, how a
// name finds a vector) and format detection.

#include <cstdio>
#include <span>
#include <type_traits>

#include "tov/arch.h"
#include "tov/file.h"
#include "tov/reloc.h"
#include "tov/section.h"
#include "tov/types.h"

struct stat;
struct alent;
struct tov_map_build_entry;
struct section_flag_conditions;
struct tov_symbol_info_record;
struct tov_member_header;
struct tov_compression_header_ops;

// ---------------------------------------------------------------------------------------
// Flavours and byte orders

enum tov_flavour : uint32_t {
  TOV_FLAVOUR_UNKNOWN = 0,
  TOV_FLAVOUR_AOUT = 1,
  TOV_FLAVOUR_COFF = 2,
  TOV_FLAVOUR_ECOFF = 3,
  TOV_FLAVOUR_XCOFF = 4,
  TOV_FLAVOUR_ELF = 5,
  TOV_FLAVOUR_TEKHEX = 6,
  TOV_FLAVOUR_SREC = 7,
  TOV_FLAVOUR_VERILOG = 8,
  TOV_FLAVOUR_IHEX = 9,
  TOV_FLAVOUR_SOM = 10,
  TOV_FLAVOUR_MSDOS = 11,
  TOV_FLAVOUR_EVAX = 12,
  TOV_FLAVOUR_MMO = 13,
  TOV_FLAVOUR_MACH_O = 14,
  TOV_FLAVOUR_PEF = 15,
  TOV_FLAVOUR_PEF_XLIB = 16,
  TOV_FLAVOUR_SYM = 17,
};
inline constexpr uint32_t TOV_FLAVOUR_COUNT = 18;

enum tov_byte_order : uint32_t {
  TOV_ORDER_BIG_ENDIAN = 0,
  TOV_ORDER_LITTLE_ENDIAN = 1,
  TOV_ORDER_UNKNOWN = 2,
};

// What a recognizer returns on a match: the routine that undoes the match's setup when
// format detection drops it. Every recognizer here returns _tov_nothing_to_undo.
typedef void (*tov_cleanup)(tov *file);

// ---------------------------------------------------------------------------------------
// The target vector record

struct tov_target {
  // Header fields.
  const char *name;  // such as "elf32-littlearm"; the key of lookups by name
  tov_flavour flavour;
  tov_byte_order data_endianness;
  tov_byte_order header_endianness;
  uint32_t file_flags_mask;        // file flags a writer may set
  uint32_t section_flags_mask;     // section flags the format supports
  char symbol_prefix_char;         // put before C symbol names; 0 for none
  char member_name_pad_char;       // ends short member names in archive headers
  uint8_t member_name_max_length;  // longest name kept in the 16-byte header name field
  uint8_t detect_priority;         // format detection: the lower value wins
  bool keep_all_section_symbols;   // ELF final link writes every output section's symbol

  // Byte-swap slots: the section-data byte order, then the file-header byte order.
  // 32- and 16-bit unsigned fetches zero-extend, signed ones sign-extend to 64 bits;
  // stores write the low bits of the value.
  uint64_t (*data_get_u64)(const void *p);
  int64_t (*data_get_s64)(const void *p);
  void (*data_put_64)(uint64_t value, void *p);
  uint64_t (*data_get_u32)(const void *p);
  int64_t (*data_get_s32)(const void *p);
  void (*data_put_32)(uint64_t value, void *p);
  uint64_t (*data_get_u16)(const void *p);
  int64_t (*data_get_s16)(const void *p);
  void (*data_put_16)(uint64_t value, void *p);
  uint64_t (*header_get_u64)(const void *p);
  int64_t (*header_get_s64)(const void *p);
  void (*header_put_64)(uint64_t value, void *p);
  uint64_t (*header_get_u32)(const void *p);
  int64_t (*header_get_s32)(const void *p);
  void (*header_put_32)(uint64_t value, void *p);
  uint64_t (*header_get_u16)(const void *p);
  int64_t (*header_get_s16)(const void *p);
  void (*header_put_16)(uint64_t value, void *p);

  // Format level, indexed by tov_format. recognize: on a match set up the target data
  // and return the cleanup routine; otherwise NULL with an error code set.
  tov_cleanup (*recognize[4])(tov *file);
  bool (*init_new_file[4])(tov *file);  // give a file being created its per-file data
  bool (*write_file[4])(tov *file);     // write the whole file when it is closed

  // Generic.
  bool (*release_on_close)(tov *file);  // what the file holds besides its pool
  bool (*discard_cached_data)(tov *file);
  bool (*init_new_section)(tov *file, asection *section);
  bool (*read_section_contents)(tov *file, asection *section, void *buffer, file_ptr offset,
                                tov_size_type count);
  // A file object over an image of this format loaded in a process's memory, read through
  // `reader`; *size is the image's size (0: unknown). Null for formats that cannot find
  // their headers in memory.
  tov *(*open_memory_image)(tov *template_file, tov_vma address, tov_size_type *size,
                            tov_memory_reader reader);
  // The section compression headers of the format itself (ELF); null for formats whose
  // compressed sections carry only the legacy header.
  const tov_compression_header_ops *compression_headers;

  // Copying format-private data.
  bool (*copy_file_private)(tov *in, tov *out);
  bool (*merge_file_private)(tov *in, tov_link_info *info);
  bool (*prepare_section_private)(tov *in, asection *isec, tov *out, asection *osec,
                                  tov_link_info *info);
  bool (*copy_section_private)(tov *in, asection *isec, tov *out, asection *osec);
  bool (*copy_symbol_private)(tov *in, asymbol *isym, tov *out, asymbol *osym);
  bool (*copy_header_private)(tov *in, tov *out);
  bool (*set_file_private_flags)(tov *file, flagword flags);
  bool (*print_file_private)(tov *file, FILE *stream);

  // Core files.
  char *(*core_command)(tov *file);
  int (*core_signal)(tov *file);
  bool (*core_matches_program)(tov *core, tov *exec);
  int (*core_process_id)(tov *file);

  // Archives.
  bool (*read_archive_map)(tov *archive);
  bool (*read_long_names)(tov *archive);
  bool (*build_long_names)(tov *archive, char **table, tov_size_type *size,
                           const char **member_name);
  void (*store_member_name)(tov *archive, const char *path, char *name_field);
  bool (*write_archive_map)(tov *archive, unsigned long_names_size, tov_map_build_entry *entries,
                            unsigned count, int string_size);
  tov_member_header *(*read_member_header)(tov *archive);
  bool (*write_member_header)(tov *archive, tov *member);
  tov *(*open_next_member)(tov *archive, tov *previous);
  tov *(*member_at_map_index)(tov *archive, unsigned long index);
  int (*member_stat)(tov *member, struct stat *sb);
  bool (*refresh_map_timestamp)(tov *archive);

  // Symbols.
  long (*symbol_array_size)(tov *file);  // bytes of the pointer array, terminator included
  long (*read_symbols)(tov *file, asymbol **symbols);  // NULL-terminated; count or -1
  asymbol *(*new_symbol)(tov *file);
  void (*dump_symbol)(tov *file, FILE *stream, asymbol *symbol, int kind);
  void (*describe_symbol)(tov *file, asymbol *symbol, tov_symbol_info_record *info);
  const char *(*symbol_version_text)(tov *file, asymbol *symbol, bool base_too, bool *hidden);
  bool (*local_label_test)(tov *file, const char *name);
  bool (*is_format_marker_symbol)(tov *file, asymbol *symbol);
  alent *(*symbol_line_entries)(tov *file, asymbol *symbol);
  bool (*find_source_position)(tov *file, asymbol **symbols, asection *section, tov_vma offset,
                               const char **file_name, const char **function, unsigned *line,
                               unsigned *discriminator);
  bool (*find_source_position_alt)(tov *file, const char *alt_file, asymbol **symbols,
                                   asection *section, tov_vma offset, const char **file_name,
                                   const char **function, unsigned *line, unsigned *discriminator);
  bool (*find_symbol_source_line)(tov *file, asymbol **symbols, asymbol *symbol,
                                  const char **file_name, unsigned *line);
  bool (*find_inlined_caller)(tov *file, const char **file_name, const char **function,
                              unsigned *line);
  asymbol *(*new_debug_symbol)(tov *file, void *data, unsigned long size);
  long (*read_compact_symbols)(tov *file, bool dynamic, void **array, unsigned *element_size);
  asymbol *(*expand_compact_symbol)(tov *file, bool dynamic, const void *element, asymbol *scratch);

  // Relocations.
  long (*reloc_array_size)(tov *file, asection *section);
  long (*read_relocs)(tov *file, asection *section, arelent **relocs, asymbol **symbols);
  void (*attach_relocs)(tov *file, asection *section, arelent **relocs, unsigned count);
  const reloc_howto_type *(*howto_by_code)(tov *file, tov_reloc_code code);
  const reloc_howto_type *(*howto_by_name)(tov *file, const char *name);

  // Writing.
  bool (*set_architecture)(tov *file, tov_arch_kind arch, unsigned long machine);
  bool (*write_section_contents)(tov *file, asection *section, const void *data, file_ptr offset,
                                 tov_size_type count);

  // Linking.
  int (*headers_size)(tov *file, tov_link_info *info);
  tov_byte *(*relocated_contents)(tov *output, tov_link_info *info, tov_link_order *order,
                                  tov_byte *data, bool relocatable, asymbol **symbols);
  bool (*relax_pass)(tov *file, asection *section, tov_link_info *info, bool *again);
  tov_link_hash_table *(*new_link_table)(tov *output);
  bool (*link_enter_symbols)(tov *file, tov_link_info *info);
  void (*link_symbols_only)(asection *section, tov_link_info *info);
  void (*link_copy_symbol_kind)(tov *file, tov_link_hash_entry *dest, tov_link_hash_entry *src);
  bool (*link_write_output)(tov *output, tov_link_info *info);
  bool (*link_section_splittable)(tov *file, asection *section);
  bool (*link_scan_relocs)(tov *file, tov_link_info *info);
  bool (*link_drop_unused_sections)(tov *output, tov_link_info *info);
  bool (*link_match_section_flags)(tov_link_info *info, section_flag_conditions *conditions,
                                   asection *section);
  bool (*link_merge_mergeable)(tov *output, tov_link_info *info);
  bool (*section_in_group)(tov *file, asection *section);
  const char *(*section_group_signature)(tov *file, asection *section);
  bool (*drop_section_group)(tov *file, asection *section);
  bool (*link_dedup_section)(tov *file, asection *section, tov_link_info *info);
  bool (*link_allocate_common)(tov *output, tov_link_info *info, tov_link_hash_entry *entry);
  void (*link_make_symbol_local)(tov *output, tov_link_info *info, tov_link_hash_entry *entry);
  tov_link_hash_entry *(*link_section_bound_symbol)(tov_link_info *info, const char *name,
                                                    asection *section);

  // Dynamic symbols and relocations.
  long (*dynamic_symbol_array_size)(tov *file);
  long (*read_dynamic_symbols)(tov *file, asymbol **symbols);
  long (*make_synthetic_symbols)(tov *file, long count, asymbol **symbols, long dynamic_count,
                                 asymbol **dynamic_symbols, asymbol **result);
  long (*dynamic_reloc_array_size)(tov *file);
  long (*read_dynamic_relocs)(tov *file, arelent **relocs, asymbol **symbols);

  const tov_target *opposite_endian_target;  // the same format in the other byte order
  const void *backend_record;                // ELF: struct elf_backend_data; NULL for the others
};

// The section flags the binary and hex-text vectors support: contents, code and data
// that are loaded and occupy memory (0x40 is a bit no code of the library reads).
inline constexpr uint32_t TOV_RAW_FORMAT_SECTION_FLAGS_MASK =
    TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_CODE | TOV_SF_DATA | 0x40 | TOV_SF_FILE_DATA;
static_assert(TOV_RAW_FORMAT_SECTION_FLAGS_MASK == 0x173);

// ---------------------------------------------------------------------------------------
// Default slot routines shared by the vectors

tov_cleanup _tov_recognize_nothing(tov *file);  // NULL, TOV_ERR_WRONG_FORMAT
void _tov_nothing_to_undo(tov *file);
bool _tov_invalid_operation_false(tov *file);
bool _tov_link_invalid_operation(tov *file, tov_link_info *info);
tov_member_header *_tov_invalid_operation_null(tov *file);
long _tov_invalid_operation_minus_one(tov *file);
bool _tov_no_core_match(tov *core, tov *exec);
char *_tov_no_core_command(tov *file);
int _tov_no_core_signal(tov *file);
int _tov_no_core_process_id(tov *file);
bool _tov_section_op_invalid(tov *file, asection *section);
bool _tov_return_true(tov *file);
bool _tov_merge_private_noop(tov *in, tov_link_info *info);
bool _tov_copy_private_noop(tov *in, tov *out);
bool _tov_set_private_flags_noop(tov *file, flagword flags);
bool _tov_copy_section_private_noop(tov *in, asection *isec, tov *out, asection *osec);
bool _tov_copy_symbol_private_noop(tov *in, asymbol *isym, tov *out, asymbol *osym);
bool _tov_prepare_section_private_noop(tov *in, asection *isec, tov *out, asection *osec,
                                       tov_link_info *info);
bool _tov_drop_group_noop(tov *file, asection *section);
bool _tov_print_private_noop(tov *file, FILE *stream);
bool _tov_no_marker_symbols(tov *file, asymbol *symbol);
bool _tov_never_in_group(tov *file, asection *section);
const char *_tov_no_group_signature(tov *file, asection *section);
long _tov_empty_symbol_array_size(tov *file);
long _tov_no_relocs_array_size(tov *file, asection *section);  // room for the NULL
long _tov_read_no_relocs(tov *file, asection *section, arelent **relocs, asymbol **symbols);
void _tov_attach_relocs_ignored(tov *file, asection *section, arelent **relocs, unsigned count);
void _tov_empty_hook(tov *output, tov_link_info *info);

// A slot whose machinery (ELF, archives, the linker) is not part of this build yet:
// every call fails with TOV_ERR_INVALID_OPERATION and the slot's failure value
// (false, NULL, -1, or nothing).
void _tov_set_invalid_operation();
template <class Slot>
struct _tov_unavailable;
template <class R, class... A>
struct _tov_unavailable<R (*)(A...)> {
  static R call(A...) {
    _tov_set_invalid_operation();
    if constexpr (std::is_void_v<R>)
      return;
    else if constexpr (std::is_pointer_v<R> || std::is_same_v<R, bool>)
      return R{};
    else
      return R(-1);
  }
};
template <class Slot>
inline constexpr Slot _tov_unavailable_slot = &_tov_unavailable<Slot>::call;
#define TOV_UNAVAILABLE(slot) _tov_unavailable_slot<decltype(tov_target::slot)>

// ---------------------------------------------------------------------------------------
// The vectors of this library

extern const tov_target binary_target;

// ---------------------------------------------------------------------------------------
// Registry

// The lists of the registry. They name the vectors of every layer of the library, so the
// library's umbrella (tov/umbrella.cpp) defines them rather than the core.
//
// The vectors format detection tries, in order, followed by NULL.
extern const tov_target *const tov_search_targets[];
// Entries of tov_search_targets, the NULL included; detection sizes its candidate list
// from it.
extern const size_t tov_search_target_count;
// Vectors associated with the default one; NULL-terminated (empty here).
extern const tov_target *const tov_companion_targets[];
// {default target, NULL}; element 0 is replaced by tov_set_default_target.
extern const tov_target *tov_default_targets[2];
// The vector of the configured default target, whatever element 0 above holds.
extern const tov_target *const tov_configured_default_target;

// A configuration triplet pattern (fnmatch) and its vector. A NULL target stands for the
// target of the next row below that has one.
struct tov_triplet_entry {
  const char *pattern;
  const tov_target *target;
};
// Ended by a row of two NULLs.
extern const tov_triplet_entry tov_triplet_targets[];

const tov_target *_tov_target_by_name(const char *name);
// The lookup of _tov_target_by_name over given lists: exact names first, then the
// triplet patterns in row order.
const tov_target *_tov_target_by_name_in(const char *name,
                                         std::span<const tov_target *const> search,
                                         const tov_triplet_entry *triplets);
const tov_target *tov_find_target(const char *name, tov *file);
bool tov_set_default_target(const char *name);
const tov_target *tov_get_target_info(const char *name, tov *file, bool *is_big_endian,
                                      int *prefix_char, const char **default_arch);
const char **tov_target_list();
const tov_target *tov_first_target_where(int (*callback)(const tov_target *target, void *data),
                                         void *data);
const char *tov_flavour_name(tov_flavour flavour);
int tov_addresses_sign_extended(tov *file);

// ---------------------------------------------------------------------------------------
// Format detection

bool tov_recognize_format_with_matches(tov *file, tov_format wanted, const char ***matching);
bool tov_recognize_format(tov *file, tov_format wanted);
// Detection over a given NULL-terminated candidate list of candidate_count entries (the
// NULL included); the public entries pass tov_search_targets.
bool _tov_recognize_format_among(tov *file, tov_format wanted, const char ***matching,
                                 const tov_target *const *candidates, size_t candidate_count);
bool tov_set_format(tov *file, tov_format format);
const char *tov_format_name(tov_format format);
void _tov_classify_lto(tov *file);

// The parts of a file that a recognizer changes, saved before an attempt.
struct tov_saved_state {
  void *marker;  // one byte from the file's pool; NULL: the record is unused
  void *format_data;
  flagword flags;
  const tov_file_ops *io_ops;
  void *stream;
  const tov_arch_record *architecture;
  tov_build_id_record *build_id;
  tov_cleanup cleanup;  // of the match whose state this is
  asection *sections;
  asection *last_section;
  uint32_t section_count;
  uint32_t section_id;
  uint32_t symbol_count;
  bool corrupt_warning_given;
  tov_vma start_address;
  tov_hash_table section_table;
};

bool _tov_save_file_state(tov *file, tov_saved_state *state, tov_cleanup cleanup);
void _tov_reset_file_state(tov *file, uint32_t section_id, tov_saved_state *entry,
                           tov_cleanup cleanup);
tov_cleanup _tov_restore_file_state(tov *file, tov_saved_state *state);
void _tov_release_file_state(tov *file, tov_saved_state *state);
// Prints and frees the buffered messages of a detection; `winner` is the winning
// target, or TOV_NO_MESSAGE_TARGET when detection found none.
void _tov_print_buffered_messages(target_message_list *head, const tov_target *winner);

// ---------------------------------------------------------------------------------------
// File-level queries and small public calls

long tov_reloc_array_size(tov *file, asection *section);
long tov_read_relocs(tov *file, asection *section, arelent **relocs, asymbol **symbols);
// Stores the flags of a file being written; false when one is outside the target's mask
// (the flags stay stored).
bool tov_set_file_flags(tov *file, flagword flags);
unsigned tov_address_size_bits(tov *file);
// Eight hex digits (the low 32 bits) for 32-bit files, else sixteen; the buffer holds 17.
void tov_vma_to_string(tov *file, char *buffer, tov_vma address);
void tov_print_vma_to_stream(tov *file, FILE *stream, tov_vma address);
tov_vma tov_parse_vma(const char *text, const char **end, int base);
bool tov_set_start_address(tov *file, tov_vma address);
bool _tov_core_starts_with(const char *text, const char *prefix);
tov_vma tov_get_gp_small_data_limit(tov *file);
void tov_set_gp_small_data_limit(tov *file, tov_vma value);
tov_vma _tov_get_gp_value(tov *file);
void _tov_set_gp_value(tov *file, tov_vma value);
void tov_set_gp_value(tov *file, tov_vma value);
bool tov_add_segment_map_entry(tov *output, unsigned long type, bool flags_given, flagword flags,
                               bool paddr_given, tov_vma paddr, bool holds_file_header,
                               bool holds_program_headers, unsigned count, asection **sections);
bool tov_select_elf_machine_code(tov *output, int which);
unsigned long tov_target_max_page_size(const char *name);
unsigned long tov_target_common_page_size(const char *name);
// The demangled name (malloc'd) with a leading run of '.' and '$' and a version suffix
// kept; NULL when the name does not demangle.
char *tov_demangle_symbol(tov *file, const char *name, uint32_t options);
asymbol *tov_elf_group_signature_symbol(asection *group, asymbol **symbols);
// Records the key symbol of a group section of an output file being copied (the ELF
// layer's own, found with tov_elf_group_signature_symbol in the input); false for a
// section that is not an ELF section.
bool tov_elf_set_group_signature_symbol(asection *group, asymbol *symbol);
void *tov_elf_output_data_field(tov *file);
