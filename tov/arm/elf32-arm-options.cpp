// The options a linker hands the ARM back end once per link, and the BLX decision that
// the output's architecture adds to them.

#include <cstring>

#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-attrs.h"
#include "tov/tov.h"

namespace {

struct Target2Name {
  const char *text;
  unsigned type;
};
constexpr Target2Name kTarget2Names[] = {
    {"rel", R_ARM_REL32},
    {"abs", R_ARM_ABS32},
    {"got-rel", R_ARM_GOT_PREL},
};

// The relocation type a TARGET2 text names; 0 for none of them.
unsigned target2_type_of(const char *text) {
  for (const Target2Name &n : kTarget2Names)
    if (strcmp(text, n.text) == 0) return n.type;
  return 0;
}

}  // namespace

bool tov_elf32_arm_set_link_options(tov *output, tov_link_info *info,
                                    const elf32_arm_link_options *options) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  // An FDPIC link always reaches its TARGET2 data through the GOT; elsewhere a text that
  // names no type would leave every TARGET2 relocation meaning something else than the
  // linker asked for, so it is refused before anything changes.
  unsigned target2 = 0;
  if (table && table->fdpic) {
    target2 = R_ARM_GOT32;
  } else if (options->target2_type) {
    target2 = target2_type_of(options->target2_type);
    if (target2 == 0) {
      _tov_report_message("invalid TARGET2 relocation type '%s'", options->target2_type);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
  }

  if (table) {
    table->target1_is_rel = options->target1_is_rel;
    if (target2 != 0) table->target2_reloc = target2;
    table->fix_v4bx = options->fix_v4bx;
    table->use_blx |= options->use_blx;
    table->vfp11_fix = options->vfp11_fix;
    table->stm32l4xx_fix = options->stm32l4xx_fix;
    table->pic_veneer = table->fdpic ? 1 : options->pic_veneer;
    table->fix_cortex_a8 = options->fix_cortex_a8;
    table->fix_arm1176 = options->fix_arm1176;
    table->cmse_implib = options->cmse_implib;
    table->in_implib = options->in_implib;
  }

  elf32_arm_file_data *data = elf32_arm_data_of(output);
  if (!data) {
    _tov_assertion_failed("elf32-arm", __LINE__);
    return true;
  }
  data->quiet_enum_size = options->no_enum_size_warning;
  data->quiet_wchar_size = options->no_wchar_size_warning;
  return true;
}

void tov_elf32_arm_select_long_plt() { elf32_arm_long_plt_flag = 1; }

void tov_elf32_arm_set_be8(tov_link_info *info, int byteswap_code) {
  if (elf32_arm_link_table *table = elf32_arm_table_of(info)) table->byteswap_code = byteswap_code;
}

bool elf32_arm_output_has_blx(tov *output, bool fix_arm1176) {
  if (!elf32_arm_data_of(output)) return false;
  uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch);
  // v6T2 is 8 and v6K 9; 10 and above are v7 and later.
  if (fix_arm1176) return arch == 8 || arch > 9;
  return arch > 2;
}

void elf32_arm_settle_use_blx(tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return;
  if (elf32_arm_output_has_blx(table->output, table->fix_arm1176 != 0)) table->use_blx = 1;
}
