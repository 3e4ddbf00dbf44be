// The ARM options of tov_link and their way into the ARM back end.

#include "tests/tov/link/tov_link_arm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tov/arm/elf32-arm-cortex-a8.h"
#include "tov/arm/elf32-arm-errata.h"
#include "tov/arm/elf32-arm-exidx.h"
#include "tov/elf/elf-tov.h"

namespace {

// Parses ARM command-line arguments into ArmLinkOptions through tables of member pointers, then
// carries those options and the input files through the ARM back end's part of a link. The calls
// follow the link's order: arm_apply_before_table, arm_apply_to_table once the link table exists,
// arm_make_glue before sections are placed, arm_find_errata after placement, and arm_locate_errata
// on the final layout. The back end's link table carries state between them: arm_find_errata scans
// and allocates only if a glue owner is set there. The glue and erratum steps succeed without
// doing anything when output_kind is 2, a relocatable link.
struct ArmSwitch {
  const char *name;
  bool ArmLinkOptions::*flag;
  bool value;
};
// Names must match the whole argument. The two --target1 rows write one flag, so the later of them
// on the command line wins.
constexpr ArmSwitch kSwitches[] = {
    {"--target1-rel", &ArmLinkOptions::target1_rel, true},
    {"--target1-abs", &ArmLinkOptions::target1_rel, false},
    {"--use-blx", &ArmLinkOptions::use_blx, true},
    {"--fix-arm1176", &ArmLinkOptions::fix_arm1176, true},
    {"--no-enum-size-warning", &ArmLinkOptions::no_enum_size_warning, true},
    {"--no-wchar-size-warning", &ArmLinkOptions::no_wchar_size_warning, true},
    {"--long-plt", &ArmLinkOptions::long_plt, true},
    {"--no-merge-exidx-entries", &ArmLinkOptions::no_merge_exidx_entries, true},
    {"--pic-veneer", &ArmLinkOptions::pic_veneer, true},
    {"--fix-v4bx", &ArmLinkOptions::fix_v4bx, true},
    {"--fix-v4bx-interworking", &ArmLinkOptions::fix_v4bx_interworking, true},
    {"--be8", &ArmLinkOptions::be8, true},
    {"--cmse-implib", &ArmLinkOptions::cmse_implib, true},
};
struct ArmFileOption {
  const char *name;
  std::string ArmLinkOptions::*path;
};
constexpr ArmFileOption kFileOptions[] = {
    {"--in-implib", &ArmLinkOptions::in_implib},
    {"--out-implib", &ArmLinkOptions::out_implib},
};
// The error text in arm_parse_option spells these names out again, so a new one has to be added in
// both places.
constexpr const char *kTarget2Texts[] = {"rel", "abs", "got-rel"};
// An array rather than a pointer, so that sizeof counts the characters: 11 with the terminator,
// and sizeof - 1 = 10 is where the value starts.
constexpr const char kTarget2[] = "--target2=";
constexpr const char kStubGroupSize[] = "--stub-group-size=";

struct ArmChoice {
  const char *arg;
  int ArmLinkOptions::*field;
  int value;
};
// Each row matches option and value together. The bare --fix-stm32l4xx-629360 needs its own row
// because it has no '='.
constexpr ArmChoice kChoices[] = {
    {"--vfp11-denorm-fix=scalar", &ArmLinkOptions::vfp11_fix, VFP11_FIX_SCALAR},
    {"--vfp11-denorm-fix=vector", &ArmLinkOptions::vfp11_fix, VFP11_FIX_VECTOR},
    {"--fix-stm32l4xx-629360", &ArmLinkOptions::stm32l4xx_fix, STM32L4XX_FIX_DEFAULT},
    {"--fix-stm32l4xx-629360=default", &ArmLinkOptions::stm32l4xx_fix, STM32L4XX_FIX_DEFAULT},
    {"--fix-stm32l4xx-629360=all", &ArmLinkOptions::stm32l4xx_fix, STM32L4XX_FIX_ALL},
    {"--fix-cortex-a8", &ArmLinkOptions::fix_cortex_a8, 1},
    {"--no-fix-cortex-a8", &ArmLinkOptions::fix_cortex_a8, 0},
};
constexpr const char *kChoicePrefixes[] = {"--vfp11-denorm-fix=", "--fix-stm32l4xx-629360="};

}  // namespace

// Tries the argument against every table. A bad value returns before anything is stored, so
// options stays as it was; error may be null.
ArmOptionParse arm_parse_option(const std::string &arg, ArmLinkOptions &options,
                                std::string *error) {
  ArmOptionParse result = ArmOptionParse::not_arm;
  for (const ArmSwitch &s : kSwitches)
    if (arg == s.name) {
      options.*s.flag = s.value;
      result = ArmOptionParse::taken;
    }
  for (const ArmChoice &c : kChoices)
    if (arg == c.arg) {
      options.*c.field = c.value;
      result = ArmOptionParse::taken;
    }
  // Has to follow the kChoices loop: "--vfp11-denorm-fix=scalar" is already taken by then and
  // passes, while "--vfp11-denorm-fix=foo" is still not_arm and is refused here.
  for (const char *prefix : kChoicePrefixes)
    if (result == ArmOptionParse::not_arm && arg.rfind(prefix, 0) == 0) {
      if (error) *error = arg + ": unknown value";
      return ArmOptionParse::bad_value;
    }
  if (arg.rfind(kTarget2, 0) == 0) {
    const std::string text = arg.substr(sizeof kTarget2 - 1);
    // Refused until a name matches. "--target2=" leaves an empty text, which matches none, so an
    // empty target2 can only mean that the option was not given.
    result = ArmOptionParse::bad_value;
    for (const char *t : kTarget2Texts)
      if (text == t) result = ArmOptionParse::taken;
    if (result == ArmOptionParse::bad_value) {
      if (error) *error = "--target2=" + text + ": unknown TARGET2 type (rel, abs or got-rel)";
      return result;
    }
    options.target2 = text;
  }
  for (const ArmFileOption &f : kFileOptions) {
    const size_t n = strlen(f.name);
    // The character after the name must be '=' or the end, so a longer option that merely begins
    // with "--in-implib" is not mistaken for it.
    if (arg.compare(0, n, f.name) != 0 || (arg.size() > n && arg[n] != '=')) continue;
    // For "--in-implib" n is 11: "--in-implib=" has size 12 and is refused, "--in-implib=a" has
    // size 13 and yields "a".
    if (arg.size() <= n + 1) {
      if (error) *error = std::string(f.name) + " needs a file";
      return ArmOptionParse::bad_value;
    }
    options.*f.path = arg.substr(n + 1);
    result = ArmOptionParse::taken;
  }
  if (arg.rfind(kStubGroupSize, 0) == 0) {
    const std::string text = arg.substr(sizeof kStubGroupSize - 1);
    char *end = nullptr;
    // Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, "010" gives 8.
    const long long size = text.empty() ? 0 : strtoll(text.c_str(), &end, 0);
    // The empty test must come first, since end is still null then. Trailing text such as the k of
    // "12k" is refused.
    if (text.empty() || *end) {
      if (error) *error = arg + ": the stub group size is an integer";
      return ArmOptionParse::bad_value;
    }
    options.stub_group_size = size;
    result = ArmOptionParse::taken;
  }
  // Kept from the first option taken, so that tov_link_elf_run can name it when the target is not
  // an ARM vector.
  if (result == ArmOptionParse::taken && options.first_given.empty()) options.first_given = arg;
  return result;
}

elf32_arm_link_options arm_link_record(const ArmLinkOptions &options) {
  elf32_arm_link_options r{};
  r.target1_is_rel = options.target1_rel;
  r.target2_type = options.target2.empty() ? nullptr : options.target2.c_str();
  // Interworking wins when both switches are given: the result is 2, whatever their order.
  r.fix_v4bx = options.fix_v4bx_interworking ? 2 : options.fix_v4bx ? 1 : 0;
  r.use_blx = options.use_blx;
  r.vfp11_fix = options.vfp11_fix;
  r.stm32l4xx_fix = options.stm32l4xx_fix;
  r.no_enum_size_warning = options.no_enum_size_warning;
  r.no_wchar_size_warning = options.no_wchar_size_warning;
  r.pic_veneer = options.pic_veneer;
  r.fix_cortex_a8 = options.fix_cortex_a8;
  r.fix_arm1176 = options.fix_arm1176;
  r.merge_exidx_entries = !options.no_merge_exidx_entries;
  r.cmse_implib = options.cmse_implib;
  r.in_implib = options.in_implib_file;
  return r;
}

bool arm_is_arm_vector(const tov_target *target) {
  // The flavour is checked before the cast because backend_record is untyped and is read here as
  // ELF data. A null target is simply not ARM.
  if (!target || target->flavour != TOV_FLAVOUR_ELF || !target->backend_record) return false;
  return static_cast<const elf_backend_data *>(target->backend_record)->target_id == ARM_ELF_DATA;
}

void arm_apply_before_table(const ArmLinkOptions &options) {
  if (options.long_plt) tov_elf32_arm_select_long_plt();
}

bool arm_apply_to_table(const ArmLinkOptions &options, tov_link_info *info) {
  const elf32_arm_link_options record = arm_link_record(options);
  if (!tov_elf32_arm_set_link_options(info->output_file, info, &record)) return false;
  tov_elf32_arm_set_be8(info, options.be8 ? 1 : 0);
  return true;
}

void arm_read_input_maps(tov_link_info *info) {
  for (tov *in = info->input_files; in; in = in->link.next)
    if (arm_is_arm_vector(in->target)) tov_elf32_arm_read_mapping_symbols(in);
}

// Every section needs a destination section and a laid-out address, since the sort reads both. The
// vector is a copy, so the caller's order is untouched.
void arm_fill_unwind_index(tov_link_info *info, std::vector<asection *> code, bool merge_entries) {
  auto address = [](const asection *s) {
    return s->destination_section->virtual_address + s->offset_in_destination;
  };
  // Stable, so sections at the same address, such as an empty one and its successor, keep the
  // order the caller gave them.
  std::stable_sort(code.begin(), code.end(),
                   [&](const asection *a, const asection *b) { return address(a) < address(b); });
  tov_elf32_arm_fill_exidx_gaps(code.data(), static_cast<unsigned>(code.size()), info,
                                merge_entries);
}

bool arm_make_glue(tov_link_info *info) {
  if (info->output_kind == 2) return true;
  tov *owner = nullptr;
  // Stops at the first ARM object that is not a shared library; a link without one needs no glue
  // and succeeds below.
  for (tov *in = info->input_files; in && !owner; in = in->link.next)
    if (arm_is_arm_vector(in->target) && !(in->flags & TOV_FILE_DYNAMIC) &&
        in->format == TOV_FORMAT_OBJECT) {
      if (!tov_elf32_arm_set_glue_owner(in, info)) return false;
      owner = in;
    }
  if (!owner) return true;
  if (!tov_elf32_arm_make_glue_sections(owner, info)) return false;
  for (tov *in = info->input_files; in; in = in->link.next)
    if (arm_is_arm_vector(in->target) && !tov_elf32_arm_process_before_allocation(in, info))
      return false;
  // The glue sections are allocated once the erratum scans have sized their veneers
  // (arm_find_errata).
  return true;
}

namespace {

bool arm_object(tov *in) {
  return arm_is_arm_vector(in->target) && in->format == TOV_FORMAT_OBJECT &&
         !(in->flags & TOV_FILE_DYNAMIC);
}

}  // namespace

bool arm_find_errata(tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || info->output_kind == 2) return true;
  // On by default for an ARMv7-A output, off for any other.
  tov_elf32_arm_default_cortex_a8_fix(info->output_file, info);
  // Both checks run before the modes are read into fixing, because they may settle them from the
  // output's architecture.
  tov_elf32_arm_check_vfp11_fix_option(info->output_file, info);
  tov_elf32_arm_check_stm32l4xx_fix_option(info->output_file, info);
  const bool fixing = table->vfp11_fix == VFP11_FIX_SCALAR ||
                      table->vfp11_fix == VFP11_FIX_VECTOR ||
                      table->stm32l4xx_fix != STM32L4XX_FIX_NONE;
  // A failed scan does not end the loop, so the remaining objects are still scanned before the
  // step fails.
  bool ok = true;
  if (fixing && table->glue_owner)
    for (tov *in = info->input_files; in; in = in->link.next) {
      if (!arm_object(in)) continue;
      if (!tov_elf32_arm_find_vfp11_hazards(in, info)) ok = false;
      if (!tov_elf32_arm_find_stm32l4xx_hazards(in, info)) ok = false;
    }
  if (!ok) return false;
  // A link with a dynamic file sizes its dynamic sections later and the glue with them
  // (exported Thumb functions may still need glue then); the glue sections stay placed
  // until that sizing drops the empty ones.
  const elf_link_table *elf = elf_table_of(info);
  if (!table->glue_owner || (elf && elf->dynamic_file)) return true;
  return tov_elf32_arm_allocate_glue_sections(info);
}

// Needs final addresses: a layout run after this step could move the veneers and branches it has
// located.
bool arm_locate_errata(tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || info->output_kind == 2) return true;
  for (tov *in = info->input_files; in; in = in->link.next) {
    if (!arm_object(in)) continue;
    tov_elf32_arm_vfp11_fix_veneer_locations(in, info);
    tov_elf32_arm_stm32l4xx_fix_veneer_locations(in, info);
  }
  return elf32_arm_errata_allocate_veneer_contents(table);
}
