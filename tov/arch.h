#pragma once
// Architecture records: one constant record per processor variant, on one chain that
// the lookups walk. Every file points to one record (tov.architecture), the "unknown"
// record until its format or a writer sets another.

#include "tov/types.h"

// Architecture numbers. Only UNKNOWN and ARM have records here; the others are named by
// the processor numbers that the default text matcher accepts. Any 32-bit value may be
// passed where a number is asked for.
enum tov_arch_kind : uint32_t {
  TOV_ARCH_UNKNOWN = 0,
  TOV_ARCH_M68K = 2,
  TOV_ARCH_MIPS = 7,
  TOV_ARCH_RS6000 = 17,
  TOV_ARCH_SH = 28,
  TOV_ARCH_ARM = 30,
};

struct tov_arch_record {
  int32_t word_bits;
  int32_t address_bits;
  int32_t byte_bits;
  tov_arch_kind arch;
  unsigned long mach;              // machine within the architecture; 0 for the general record
  const char *arch_name;           // such as "arm"
  const char *printable_name;      // the record's own name, such as "armv5te"
  uint32_t default_section_align;  // log2
  bool is_default;                 // the record meant by machine 0 of its architecture
  // The record that can hold code of both, or NULL.
  const tov_arch_record *(*pick_compatible)(const tov_arch_record *a, const tov_arch_record *b);
  // Whether a text names this record.
  bool (*matches_text)(const tov_arch_record *record, const char *text);
  // Filler for gaps: count bytes in tov_malloc memory (NULL with TOV_ERR_NO_MEMORY).
  tov_byte *(*fill_pattern)(tov_size_type count, bool big_endian, bool code);
  const tov_arch_record *next;  // NULL at the end of the chain
};

// The record of files whose architecture is not known. Not on the chain.
extern const tov_arch_record unknown_arch_record;
// The first record of the chain the lookups walk (the ARM records of tov/arm/, from the
// default "arm" record to "arm_any"); the library's umbrella supplies it, since the
// records belong to a layer above this one.
extern const tov_arch_record *const tov_arch_records;

// The first chain record of that architecture with that machine, or with is_default set
// when mach is 0; NULL.
const tov_arch_record *tov_find_arch_record(tov_arch_kind arch, unsigned long mach);
// The first chain record whose matches_text hook accepts the text; NULL.
const tov_arch_record *tov_find_arch_by_string(const char *text);
// The printable names of the chain records in chain order, NULL-terminated, in one
// tov_malloc block the caller frees (the names are not copied); NULL with
// TOV_ERR_NO_MEMORY.
const char **tov_list_arch_printable_names();
// The printable name of the record tov_find_arch_record finds, or "UNKNOWN!".
const char *tov_arch_machine_display_name(tov_arch_kind arch, unsigned long mach);
// Octets per target byte of that record; 1 when there is none.
unsigned tov_arch_target_byte_octets(tov_arch_kind arch, unsigned long mach);

// The architecture of a file.

// Stores the record found for the pair in tov.architecture (the set_architecture slot of
// formats that keep no architecture of their own). When none exists the file gets the
// "unknown" record and the call fails with TOV_ERR_BAD_VALUE.
bool tov_generic_set_architecture(tov *file, tov_arch_kind arch, unsigned long mach);
void tov_store_arch_record(tov *file, const tov_arch_record *record);
const tov_arch_record *tov_file_arch_record(const tov *file);
tov_arch_kind tov_get_arch(const tov *file);
unsigned long tov_get_machine_number(const tov *file);
int tov_file_byte_bits(const tov *file);
int tov_file_arch_address_bits(const tov *file);
const char *tov_file_printable_arch_name(const tov *file);
// Octets per target byte: 1 for a section of an ELF file addressed in octets
// (TOV_SF_OCTET_UNITS); otherwise that of the file's architecture. section may be NULL.
unsigned tov_file_target_byte_octets(const tov *file, const asection *section);
// The record that can hold the code of both files, or NULL. A file of unknown
// architecture takes the other's record only when accept_unknown is set, when a plug-in
// claimed it, or when it is raw binary.
const tov_arch_record *tov_arch_compatible_with(const tov *a, const tov *b, bool accept_unknown);

// Default hooks.
const tov_arch_record *tov_arch_pick_compatible_default(const tov_arch_record *a,
                                                        const tov_arch_record *b);
bool tov_arch_matches_text_default(const tov_arch_record *record, const char *text);
tov_byte *tov_arch_zero_fill_pattern(tov_size_type count, bool big_endian, bool code);
