// The ARM ELF header flags as listing tools print them, and the three hooks through
// which the generic object-attribute code asks about the "aeabi" vendor's tags.

#include "tov/arm/elf32-arm.h"

// ---------------------------------------------------------------------------------------
// Header flags

namespace {

// Prints `text` when `bit` is set in the flags and counts the bit as explained.
struct FlagPrinter {
  FILE *stream;
  uint32_t flags;
  uint32_t explained = 0;

  void when(uint32_t bit, const char *text) {
    if (flags & bit) fputs(text, stream);
    explained |= bit;
  }
  void either(uint32_t bit, const char *set, const char *clear) {
    fputs(flags & bit ? set : clear, stream);
    explained |= bit;
  }
};

}  // namespace

bool elf32_arm_print_header_flags(tov *file, FILE *stream) {
  if (!file || !stream) {
    _tov_assertion_failed("elf32-arm.c", __LINE__);
    return false;
  }
  const elf_file_data *data = file->format_data ? elf_file_data_of(file) : nullptr;
  if (!data) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  // The generic part (program headers, dynamic section, versions) comes first; what it
  // says about itself does not change the flags text, nor the error state.
  tov_saved_error saved_error = _tov_save_error();
  elf32_little_target.print_file_private(file, stream);
  _tov_restore_error(&saved_error);

  FlagPrinter p{stream, static_cast<uint32_t>(data->header.e_flags)};
  fprintf(stream, "private flags = 0x%lx:", static_cast<unsigned long>(p.flags));
  switch (elf32_arm_eabi_version(p.flags)) {
    case 0:
      // Old objects: the calling-standard bits of the pre-EABI toolchains.
      p.when(EF_ARM_INTERWORK, " [interworking enabled]");
      p.either(EF_ARM_APCS_26, " [APCS-26]", " [APCS-32]");
      p.either(EF_ARM_VFP_FLOAT, " [VFP float format]", " [FPA float format]");
      p.when(EF_ARM_APCS_FLOAT, " [floats passed in float registers]");
      p.when(EF_ARM_PIC, " [position independent]");
      p.when(EF_ARM_NEW_ABI, " [new ABI]");
      p.when(EF_ARM_OLD_ABI, " [old ABI]");
      p.when(EF_ARM_SOFT_FLOAT, " [software FP]");
      break;
    case 1:
      fputs(" [Version1 EABI]", stream);
      p.either(EF_ARM_SYMSARESORTED, " [sorted symbol table]", " [unsorted symbol table]");
      break;
    case 2:
      fputs(" [Version2 EABI]", stream);
      p.either(EF_ARM_SYMSARESORTED, " [sorted symbol table]", " [unsorted symbol table]");
      p.when(EF_ARM_DYNSYMSUSESEGIDX, " [dynamic symbols use segment index]");
      p.when(EF_ARM_MAPSYMSFIRST, " [mapping symbols precede others]");
      break;
    case 3:
      fputs(" [Version3 EABI]", stream);
      break;
    case 4:
      fputs(" [Version4 EABI]", stream);
      p.when(EF_ARM_BE8, " [BE8]");
      p.when(EF_ARM_LE8, " [LE8]");
      break;
    case 5:
      fputs(" [Version5 EABI]", stream);
      p.when(EF_ARM_ABI_FLOAT_SOFT, " [soft-float ABI]");
      p.when(EF_ARM_ABI_FLOAT_HARD, " [hard-float ABI]");
      p.when(EF_ARM_BE8, " [BE8]");
      p.when(EF_ARM_LE8, " [LE8]");
      break;
    default:
      fputs(" <EABI version unrecognised>", stream);
      break;
  }
  if (p.flags & EF_ARM_RELEXEC) fputs(" [relocatable executable]", stream);
  if ((p.flags & EF_ARM_PIC) && !(p.explained & EF_ARM_PIC))
    fputs(" [position independent]", stream);
  if (data->header.e_ident[EI_OSABI] == ELFOSABI_ARM_FDPIC)
    fputs(" [FDPIC ABI supplement]", stream);
  if (p.flags & 0xffffff & ~(p.explained | EF_ARM_RELEXEC | EF_ARM_PIC))
    fputs(" <Unrecognised flag bits set>", stream);
  fputc('\n', stream);
  return true;
}

// ---------------------------------------------------------------------------------------
// Object-attribute hooks

int elf32_arm_attribute_arg_type(int tag) {
  constexpr int kInteger = 1, kString = 2, kNoDefault = 4;
  if (tag == static_cast<int>(Tag_compatibility)) return kInteger | kString;
  if (tag == static_cast<int>(Tag_nodefaults)) return kInteger | kNoDefault;
  if (tag == 4 || tag == static_cast<int>(Tag_CPU_name)) return kString;
  if (tag < 32) return kInteger;
  return (tag & 1) ? kString : kInteger;
}

int elf32_arm_attribute_output_order(int position) {
  // Tag_conformance and Tag_nodefaults open the section; the rest follow in tag order.
  if (position == 2) return static_cast<int>(Tag_conformance);
  if (position == 3) return static_cast<int>(Tag_nodefaults);
  if (position >= 4 && position <= 65) return position - 2;
  if (position == 66 || position == 67) return position - 1;
  return position;
}

bool elf32_arm_unknown_attribute(tov *file, int tag) {
  // Tags with bit 6 set may be skipped by a reader that does not know them.
  if (tag & 0x40) {
    _tov_report_message("warning: %pB: unknown EABI object attribute %d", file, tag);
    return true;
  }
  _tov_report_message("%pB: unknown mandatory EABI object attribute %d", file, tag);
  tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}
