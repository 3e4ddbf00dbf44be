#pragma once
// Secure-gateway veneers of ARMv8-M secure code (elf32-arm-cmse.cpp): an entry function
// "f" that non-secure code may call has a second, special symbol "__acle_se_f" at the same
// address; each gets an 8-byte veneer (SG, then B.W to the function) in the output section
// ".gnu.sgstubs", and the veneers' addresses are what an import library tells the
// non-secure side. A link given the import library of an earlier link keeps every
// veneer where it was.

#include <cstdint>

#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elflink.h"

// The prefix of the special symbol of an entry function.
inline constexpr char kCmseSpecialPrefix[] = "__acle_se_";
inline constexpr unsigned kCmseSpecialPrefixLength = sizeof kCmseSpecialPrefix - 1;

// Whether the output is ARMv8-M (Tag_CPU_arch at least 16 with profile 'M').
bool elf32_arm_output_is_armv8m(tov *output);

// The sizing's first pass, per input: every special symbol of `input` is checked against
// its entry function, and a veneer is made for each entry function that passes. Sets
// *changed when a veneer is new; false when a symbol was in error (after its message;
// the remaining symbols are still checked).
bool elf32_arm_cmse_scan_file(tov *input, tov_link_info *info, elf32_arm_link_table *table,
                              bool *changed);

// The sizing's first pass, at its end: the import library of the earlier link
// (`in_implib`) fixes the offsets of the veneers it lists, keeps a zero-filled slot for
// every entry function that disappeared, and sets `new_cmse_stub_offset` after them. False
// when the library or the link breaks a rule (after its messages); true at once without
// an import library.
bool elf32_arm_cmse_use_import_library(tov_link_info *info, elf32_arm_link_table *table,
                                       bool *changed);

// The import-library filter of the ARM vectors: in a secure-gateway link, the global or
// weak functions whose special symbol is a defined function of the link; otherwise the
// ELF rule. The kept symbols are packed to the front and null-terminated.
long elf32_arm_select_import_library_symbols(tov *output, tov_link_info *info, asymbol **symbols,
                                             long count);

// The garbage collection's first marking pass of an ARMv8-M output: the sections that
// define special symbols are kept, with the debugging sections of their files. Sets
// *marked when it marked anything; false when a mark fails.
bool elf32_arm_gc_keep_cmse_special_symbols(tov_link_info *info, elf_gc_mark_hook_fn mark,
                                            bool *marked);
