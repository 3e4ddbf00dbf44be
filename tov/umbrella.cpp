// How the layers of the library meet. Each layer links only to the layers below it
// (tov/layers.txt), yet a few lists and hooks of a lower layer must name what an upper
// layer defines: the registry's lists of target vectors (core) name the hex, ELF and ARM
// vectors; the architecture lookups (core) walk the ARM records; the ELF nearest-line
// slots reach the DWARF readers. The lower layer declares them, and this file, part of
// the umbrella library `tov` that every program links, defines them. It is compiled into
// each program itself rather than archived, so the linker never drops it, and what it
// names pulls the upper layers' vectors and readers into the program.

#include <iterator>

#include "tov/arm/cpu-arm.h"
#include "tov/arm/elf32-arm.h"
#include "tov/dwarf/dwarf-elf.h"
#include "tov/early-refusal.h"
#include "tov/elf/elf-tov.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/elf/elflink.h"
#include "tov/hexio.h"
#include "tov/plugin.h"
#include "tov/target.h"

// ---------------------------------------------------------------------------------------
// The registry's lists. Each vector goes into the search list at its place in the
// detection order. The ARM ELF vectors that detection tries are the plain and FDPIC ones;
// their NaCl and VxWorks variants are reached only as one another's twins. The plug-in
// vector comes last: detection asks it only while nothing else has matched.

constexpr const tov_target *const tov_search_targets[] = {
    &elf32_littlearm_target,
    &elf32_littlearm_fdpic_target,
    &elf32_bigarm_target,
    &elf32_bigarm_fdpic_target,
    &elf32_little_target,
    &elf32_big_target,
    &srec_target,
    &symbolsrec_target,
    &verilog_target,
    &tekhex_target,
    &binary_target,
    &ihex_target,
    &plugin_target,
    nullptr,
};
const size_t tov_search_target_count = std::size(tov_search_targets);

constexpr const tov_target *const tov_companion_targets[] = {nullptr};

// Configuration triplets whose vector is not named explicitly. Rows whose target is NULL
// share the vector of the next row that names one.
constexpr tov_triplet_entry tov_triplet_targets[] = {
    {"arm-*-fuchsia*", &elf32_littlearm_target},
    {"arm*-*-haiku*", &elf32_littlearm_target},
    {"armeb-*-netbsd*", &elf32_bigarm_target},
    {"arm-*-netbsd*", nullptr},
    {"arm-*-openbsd*", &elf32_littlearm_target},
    {"arm-*-nto*", nullptr},
    {"nto*arm*", &elf32_littlearm_target},
    {"arm-*-phoenix*", &elf32_littlearm_target},
    {"armeb-*-elf", nullptr},
    {"arm*b-*-freebsd*", nullptr},
    {"arm*b-*-linux-*", nullptr},
    {"armeb-*-eabi*", &elf32_bigarm_target},
    {"arm-*-kaos*", &elf32_littlearm_target},
    {"arm-*-elf", nullptr},
    {"arm*-*-freebsd*", nullptr},
    {"arm*-*-linux-*", nullptr},
    {"arm*-*-conix*", nullptr},
    {"arm*-*-uclinux*", nullptr},
    {"arm-*-kfreebsd*-gnu", nullptr},
    {"arm*-*-eabi*", nullptr},
    {"arm-*-rtems*", nullptr},
    {"arm*-*-uclinuxfdpiceabi", &elf32_littlearm_target},
    {"arm9e-*-elf", &elf32_littlearm_target},
    {nullptr, nullptr},
};

// The vector of the configured default target.
constexpr const tov_target *const tov_configured_default_target = &elf32_littlearm_target;

const tov_target *tov_default_targets[2] = {tov_configured_default_target, nullptr};

// ---------------------------------------------------------------------------------------
// The recognizers' early refusals that detection consults (tov/early-refusal.h)

constexpr const tov_early_refusal *const tov_early_refusals[] = {
    &_tov_elf32_object_refusal, &_tov_elf32_core_refusal, &_tov_archive_refusal,
    &_tov_srec_refusal,         &_tov_symbolsrec_refusal, &_tov_ihex_refusal,
    &_tov_tekhex_refusal,       &_tov_nothing_refusal,
};
const size_t tov_early_refusal_count = std::size(tov_early_refusals);

// ---------------------------------------------------------------------------------------
// The architecture chain and the debug-information readers

const tov_arch_record *const tov_arch_records = arch_record_chain;

const elf_debug_info_readers *const elf_debug_readers = &dwarf_elf_debug_readers;

// The ELF link support that the ELF vectors' link slots call.
constexpr elf_link_support_entries kElfLinkSupport = {
    .add_object_symbols = elf_link_add_object_symbols,
    .check_file_relocs = elflink_check_file_relocs,
    .make_symbol_local = elflink_hide_symbol_for_output,
    .collect_garbage_sections = _tov_elf_collect_garbage_sections,
    .merge_mergeable_sections = _tov_elf_merge_mergeable_sections,
    .final_link = tov_elf_final_link,
    .unwind_header_section = _tov_elf_unwind_header_section,
};
const elf_link_support_entries *const elf_link_support = &kElfLinkSupport;
