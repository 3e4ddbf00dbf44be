#pragma once
// The ARM options of tov_link's ELF command line and how they reach the ARM back end: the
// long-PLT choice before the link table is made, the option record once it exists, and
// the code and data maps of every ARM input once the inputs are entered.

#include <cstdint>
#include <string>
#include <vector>

#include "tov/arm/elf32-arm-link.h"

struct ArmLinkOptions {
  bool target1_rel = false;           // --target1-rel; --target1-abs (the default) clears it
  std::string target2;                // --target2=rel|abs|got-rel; empty keeps the back end's "rel"
  bool use_blx = false;               // --use-blx
  bool fix_arm1176 = false;           // --fix-arm1176
  bool no_enum_size_warning = false;  // --no-enum-size-warning
  bool no_wchar_size_warning = false;  // --no-wchar-size-warning
  bool long_plt = false;               // --long-plt
  bool pic_veneer = false;             // --pic-veneer: position-independent stubs
  int64_t stub_group_size = 1;         // --stub-group-size=N; 1 is the back end's default
  bool fix_v4bx = false;               // --fix-v4bx: BX Rn becomes MOV PC, Rn
  bool fix_v4bx_interworking = false;  // --fix-v4bx-interworking: BX Rn branches to a veneer
  bool be8 = false;                    // --be8: a big-endian image with little-endian code
  int vfp11_fix = VFP11_FIX_DEFAULT;   // --vfp11-denorm-fix=scalar|vector
  int stm32l4xx_fix = 0;               // --fix-stm32l4xx-629360[=default|all]: 1 or 2
  int fix_cortex_a8 = -1;  // --fix-cortex-a8 1, --no-fix-cortex-a8 0; -1 leaves it to the back end
  std::string first_given;             // the first ARM option of the command line, or empty

  bool no_merge_exidx_entries = false;  // --no-merge-exidx-entries
  bool cmse_implib = false;             // --cmse-implib: a secure-gateway import library
  std::string in_implib;                // --in-implib FILE: the earlier link's import library
  std::string out_implib;               // --out-implib FILE: the import library written
  tov *in_implib_file = nullptr;        // `in_implib` opened by the caller, or null
};

enum class ArmOptionParse { not_arm, taken, bad_value };

// Takes one command-line argument when it is an ARM option. A --target2 text other than
// rel, abs and got-rel, and a --stub-group-size that is no integer are bad values;
// *error then names them. The import libraries are named as "--in-implib=FILE" and
// "--out-implib=FILE" (the caller joins a separate FILE argument); without a file they
// are bad values.
ArmOptionParse arm_parse_option(const std::string &arg, ArmLinkOptions &options,
                                std::string *error);

// The back end's option record for the command line's options; its TARGET2 text points
// into `options`, its input import library is `in_implib_file`. The options tov_link has
// no switch for keep their usual defaults: no V4BX fix, the default VFP11 and no STM32L4XX
// fix, EXIDX entries merged; the Cortex-A8 fix is left to the back end unless
// --fix-cortex-a8 or --no-fix-cortex-a8 is given.
elf32_arm_link_options arm_link_record(const ArmLinkOptions &options);

// Whether a vector is one of the ARM ELF vectors (not the test double, which only looks
// like one).
bool arm_is_arm_vector(const tov_target *target);

// Before the link table is made: --long-plt.
void arm_apply_before_table(const ArmLinkOptions &options);
// Once the link table exists: the option record, then BE8 (--be8). False, with the
// library's error, when the back end refuses the record.
bool arm_apply_to_table(const ArmLinkOptions &options, tov_link_info *info);
// After the symbol step: the code and data maps of every ARM input.
void arm_read_input_maps(tov_link_info *info);
// Once the stubs are sized: the unwind index tables are made to cover every code section
// of `code` (the code input sections of the output, in any order). The index sections
// change size; the caller lays the output out again.
void arm_fill_unwind_index(tov_link_info *info, std::vector<asection *> code, bool merge_entries);
// Before the input sections are placed: the first ARM object input becomes the glue
// owner and gets the glue sections; every input is scanned for the glue its relocations
// need. False when a step fails.
bool arm_make_glue(tov_link_info *info);
// Once the inputs have their output sections: the Cortex-A8 fix, the VFP11 and STM32L4XX
// fix modes settled against the output's architecture, then the scans of every ARM input, which size the
// veneer sections of the glue owner; without a dynamic file (whose sizing allocates the
// glue) the glue sections then get their contents. False when a scan fails.
bool arm_find_errata(tov_link_info *info);
// After the final layout: where the erratum veneers and their branches are, and room for
// the veneers' contents.
bool arm_locate_errata(tov_link_info *info);
