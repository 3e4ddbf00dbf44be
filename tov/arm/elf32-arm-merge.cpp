// The merge of a linker input's ARM header flags into the output: the build attributes
// first, then the EABI version and, for old objects, the calling-standard bits, which
// code of different standards cannot share.

#include <cstring>

#include "tov/arm/cpu-arm.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/arch.h"
#include "tov/link-output.h"
#include "tov/tov.h"

namespace {

// Returns a reference, so the merge uses it both to read either file's flags and to store the
// input's flags in the output.
uint64_t &header_flags(tov *file) { return elf_file_data_of(file)->header.e_flags; }

// An output without its ELF output record reads as not yet set, and mark_output_flags_set leaves
// such a file alone.
bool output_flags_set(tov *file) {
  elf_output_data *od = elf_file_data_of(file)->output;
  return od && od->flags_initialised;
}

void mark_output_flags_set(tov *file) {
  if (elf_output_data *od = elf_file_data_of(file)->output) od->flags_initialised = true;
}

bool uses_vxworks_record(const tov *file) {
  return elf_backend_of(file) == &elf32_arm_vxworks_backend;
}

// Whether the input's first section (the glue sections aside) is code with contents,
// the only kind of input whose calling standard can clash with the output's.
bool starts_with_code(tov *in) {
  constexpr flagword kCode = TOV_SF_LOADED | TOV_SF_CODE | TOV_SF_FILE_DATA;
  for (asection *s = in->sections; s; s = s->next) {
    // Glue sections hold interworking stubs that the linker makes, so they say nothing about how
    // the input itself was compiled.
    if (strcmp(s->name, ".glue_7") == 0 || strcmp(s->name, ".glue_7t") == 0) continue;
    return (s->flags & kCode) == kCode;
  }
  // Reached with no sections or only glue ones; the merge then skips the flag checks unless the
  // input is dynamic.
  return false;
}

// The checks of old (EABI version 0) objects; every mismatch is reported.
bool old_abi_flags_agree(tov *in, tov *out, uint64_t i, uint64_t o) {
  bool ok = true;
  // XOR keeps just the bits in which the two files differ, so each test below looks at one
  // property on its own.
  uint64_t differ = i ^ o;
  if (differ & EF_ARM_APCS_26) {
    _tov_report_message("error: %pB is compiled for APCS-%d, whereas target %pB uses APCS-%d", in,
                        i & EF_ARM_APCS_26 ? 26 : 32, out, o & EF_ARM_APCS_26 ? 26 : 32);
    ok = false;
  }
  if (differ & EF_ARM_APCS_FLOAT) {
    if (i & EF_ARM_APCS_FLOAT)
      _tov_report_message(
          "error: %pB passes floats in float registers, whereas %pB passes them in integer "
          "registers",
          in, out);
    else
      _tov_report_message(
          "error: %pB passes floats in integer registers, whereas %pB passes them in float "
          "registers",
          in, out);
    ok = false;
  }
  if (differ & EF_ARM_VFP_FLOAT) {
    _tov_report_message("error: %pB uses %s instructions, whereas %pB does not", in,
                        i & EF_ARM_VFP_FLOAT ? "VFP" : "FPA", out);
    ok = false;
  }
  // VFP code that passes floats in integer registers is soft-float code either way.
  bool vfp_with_integer_arguments = (i & EF_ARM_VFP_FLOAT) && !(i & EF_ARM_APCS_FLOAT);
  // Testing the input's bits alone is enough: if the output's VFP or float-argument bit differs, a
  // check above has already failed the merge.
  if (!vfp_with_integer_arguments && (differ & EF_ARM_SOFT_FLOAT)) {
    if (i & EF_ARM_SOFT_FLOAT)
      _tov_report_message("error: %pB uses software FP, whereas %pB uses hardware FP", in, out);
    else
      _tov_report_message("error: %pB uses hardware FP, whereas %pB uses software FP", in, out);
    ok = false;
  }
  // A difference in interworking only warns and leaves ok as it was, so objects that differ in
  // this bit alone still link.
  if (differ & EF_ARM_INTERWORK) {
    if (i & EF_ARM_INTERWORK)
      _tov_report_message("warning: %pB supports interworking, whereas %pB does not", in, out);
    else
      _tov_report_message("warning: %pB does not support interworking, whereas %pB does", in, out);
  }
  return ok;
}

}  // namespace

bool elf32_arm_merge_header_flags(tov *in, tov_link_info *info) {
  if (!in || !info || !info->output_file) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (!_tov_generic_check_byte_order_agreement(in, info)) return false;
  tov *out = info->output_file;
  if (!elf32_arm_data_of(in) || !elf32_arm_data_of(out)) return true;
  // Runs ahead of the flag tests because several of them return early, and the attributes must be
  // combined for those inputs too.
  if (!elf32_arm_combine_build_attributes(in, info)) return false;

  const uint64_t i = header_flags(in);
  const uint64_t o = header_flags(out);
  const bool dynamic = (in->flags & TOV_FILE_DYNAMIC) != 0;
  // BE8 code has already been swapped to little-endian by a final link, so it cannot be linked
  // again as big-endian input. A shared object is exempt, since its code is not copied into the
  // output.
  if (elf32_arm_eabi_version(i) >= 4 && (i & EF_ARM_BE8) && !dynamic) {
    _tov_report_message("error: %pB is already in final BE8 format", in);
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }

  if (!output_flags_set(out)) {
    // Zero flags leave the output unset, so a later input can still supply them: after inputs with
    // 0 and 0x05000000, the output holds 0x05000000.
    if (i == 0) return true;
    header_flags(out) = i;
    mark_output_flags_set(out);
    // The input's machine is taken only while the output still has the default one.
    if (tov_get_arch(in) == tov_get_arch(out) && tov_file_arch_record(out)->is_default)
      return out->target->set_architecture(out, tov_get_arch(in), tov_get_machine_number(in));
    return true;
  }

  // Must precede the equality shortcut, or inputs with identical flags would skip the machine
  // check.
  if (!tov_arm_combine_machines(in, out)) return false;
  if (i == o) return true;
  if (!dynamic && !starts_with_code(in)) return true;

  const unsigned iv = elf32_arm_eabi_version(i), ov = elf32_arm_eabi_version(o);
  // Versions 4 and 5 mix in either order; any other difference fails, such as 0 into 5.
  bool compatible = iv == ov || (iv == 4 && ov == 5) || (iv == 5 && ov == 4);
  if (!compatible) {
    _tov_report_message(
        "error: source object %pB has EABI version %d, but target %pB has EABI "
        "version %d",
        in, static_cast<int>(iv), out, static_cast<int>(ov));
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  // The versions are now equal or a 4 and 5 pair, so a non-zero iv means ov is non-zero too, and
  // the old calling-standard bits do not apply.
  if (iv != 0 || uses_vxworks_record(in) || uses_vxworks_record(out)) return true;
  if (old_abi_flags_agree(in, out, i, o)) return true;
  tov_set_error(TOV_ERR_WRONG_FORMAT);
  return false;
}
