// ARM symbols and sections as the library reads them: the Thumb bit of function
// addresses becomes a branch type, the mapping and tagging symbols ("$a", "$t", "$d" ...)
// are recognised, the ARM section types and the execute-only flag are accepted, and the
// machine of a file is found from its architecture note or its processor attributes.

#include <cstring>
#include <iterator>

#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-attrs.h"

namespace {

unsigned symbol_type(const Elf_Internal_Sym &sym) { return sym.st_info & 0xf; }
unsigned symbol_binding(const Elf_Internal_Sym &sym) { return sym.st_info >> 4; }
unsigned char make_info(unsigned binding, unsigned type) {
  return static_cast<unsigned char>((binding << 4) | (type & 0xf));
}

bool starts_with(const char *name, const char *prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Symbol conversion

bool elf32_arm_read_symbol_with_branch_type(tov *file, const void *external,
                                            const void *shndx_external,
                                            Elf_Internal_Sym *internal) {
  if (!tov_elf32_swap_symbol_in(file, external, shndx_external, internal)) return false;
  unsigned char &branch = elf_symbol_target_internal(*internal);
  switch (symbol_type(*internal)) {
    case STT_FUNC:
    case STT_GNU_IFUNC:
      // A Thumb function's address carries bit 0; the library keeps the real address and
      // remembers the state instead.
      if (internal->st_value & 1) {
        internal->st_value &= ~uint64_t{1};
        branch = TARGET_STATE_THUMB;
      } else {
        branch = TARGET_STATE_ARM;
      }
      break;
    case STT_ARM_TFUNC:
      internal->st_info = make_info(symbol_binding(*internal), STT_FUNC);
      branch = TARGET_STATE_THUMB;
      break;
    case STT_SECTION:
      branch = TARGET_STATE_ANY;
      break;
    default:
      branch = TARGET_STATE_UNKNOWN;
      break;
  }
  return true;
}

void elf32_arm_write_symbol_with_thumb_bit(tov *file, const Elf_Internal_Sym *internal,
                                           void *external, void *shndx_external) {
  Elf_Internal_Sym copy = *internal;
  if (elf_symbol_target_internal(copy) == TARGET_STATE_THUMB) {
    if (symbol_type(copy) != STT_GNU_IFUNC)
      copy.st_info = make_info(symbol_binding(copy), STT_FUNC);
    // An undefined symbol has no address to mark.
    if (copy.st_shndx != 0) copy.st_value |= 1;
  }
  tov_elf32_swap_symbol_out(file, &copy, external, shndx_external);
}

// ---------------------------------------------------------------------------------------
// Special symbol names

bool tov_arm_is_mapping_symbol_name(const char *name, int classes) {
  if (!name || name[0] != '$') return false;
  int kind;
  switch (name[1]) {
    case 'a':
    case 'd':
    case 't':
      kind = ARM_SPECIAL_SYM_MAP;
      break;
    case 'f':
    case 'm':
    case 'p':
      kind = ARM_SPECIAL_SYM_TAG;
      break;
    default:
      if (name[1] < 'a' || name[1] > 'z') return false;
      kind = ARM_SPECIAL_SYM_OTHER;
      break;
  }
  if (!(kind & classes)) return false;
  return name[2] == '\0' || name[2] == '.';
}

bool elf32_arm_is_marker_symbol(tov *, asymbol *symbol) {
  return symbol && tov_arm_is_mapping_symbol_name(symbol->name, ARM_SPECIAL_SYM_ANY);
}

void elf32_arm_mark_mapping_symbol(tov *file, asymbol *symbol) {
  // Only a relocatable object's mapping symbols must survive a link: the linker needs
  // them to tell code from data in each input section.
  if (file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) return;
  if (!symbol->name || symbol->section == &tov_abs_section) return;
  const char *n = symbol->name;
  if (n[0] != '$') return;
  if (n[1] != 'a' && n[1] != 'd' && n[1] != 't' && n[1] != 'x') return;
  if (n[2] == '\0' || n[2] == '.') symbol->flags |= TOV_SYM_KEEP;
}

int elf32_arm_reported_symbol_type(const Elf_Internal_Sym *sym, int proposed) {
  switch (symbol_type(*sym)) {
    case STT_ARM_TFUNC:
      return STT_ARM_TFUNC;
    case STT_ARM_16BIT:
      if (proposed == STT_OBJECT || proposed == STT_TLS) return proposed;
      return STT_ARM_16BIT;
    default:
      return proposed;
  }
}

tov_size_type elf32_arm_function_symbol_size(const asymbol *symbol, asection *section,
                                             tov_vma *code_offset) {
  constexpr flagword kNeverFunctions = TOV_SYM_SECTION | TOV_SYM_FILE | TOV_SYM_OBJECT |
                                       TOV_SYM_THREAD_LOCAL | TOV_SYM_RELC | TOV_SYM_SRELC;
  if ((symbol->flags & kNeverFunctions) || symbol->section != section) return 0;

  tov_size_type size = 0;
  if (!(symbol->flags & TOV_SYM_SYNTHETIC)) {
    const Elf_Internal_Sym &sym = reinterpret_cast<const elf_symbol *>(symbol)->internal;
    size = sym.st_size;
    switch (symbol_type(sym)) {
      case STT_NOTYPE:
        // Hidden local markers of size 0 (left by compiler plug-ins) start no function.
        if (size == 0 && (symbol->flags & TOV_SYM_LOCAL) && (sym.st_other & 3) == 2) return 0;
        break;
      case STT_FUNC:
      case STT_ARM_TFUNC:
        break;
      default:
        return 0;
    }
  }
  if ((symbol->flags & TOV_SYM_LOCAL) &&
      tov_arm_is_mapping_symbol_name(symbol->name, ARM_SPECIAL_SYM_ANY))
    return 0;
  *code_offset = symbol->value;
  return size ? size : 1;
}

bool elf32_arm_inlined_caller_lookup(tov *file, const char **file_name, const char **function,
                                     unsigned *line) {
  // The DWARF reader's state lives in the generic ELF data, so the generic ELF lookup
  // serves ARM files unchanged.
  return elf32_little_target.find_inlined_caller(file, file_name, function, line);
}

// ---------------------------------------------------------------------------------------
// Sections

bool elf32_arm_section_from_processor_header(tov *file, Elf_Internal_Shdr *header, const char *name,
                                             int index) {
  switch (header->sh_type) {
    case SHT_ARM_EXIDX:
    case SHT_ARM_PREEMPTMAP:
    case SHT_ARM_ATTRIBUTES:
      return _tov_elf_create_section_from_header(file, header, name, index);
    default:
      return false;
  }
}

bool elf32_arm_section_flags_from_header(const Elf_Internal_Shdr *header) {
  if ((header->sh_flags & SHF_ARM_PURECODE) && header->section)
    header->section->flags |= TOV_SF_PURE_CODE;
  return true;
}

bool elf32_arm_set_section_header_type(tov *, Elf_Internal_Shdr *header, asection *section) {
  const char *name = section->name ? section->name : "";
  if (starts_with(name, ".ARM.exidx") || starts_with(name, ".gnu.linkonce.armexidx.")) {
    header->sh_type = SHT_ARM_EXIDX;
    header->sh_flags |= SHF_LINK_ORDER;
  }
  if (section->flags & TOV_SF_PURE_CODE) header->sh_flags |= SHF_ARM_PURECODE;
  return true;
}

flagword elf32_arm_section_flag_by_name(const char *name) {
  return name && strcmp(name, "SHF_ARM_PURECODE") == 0 ? static_cast<flagword>(SHF_ARM_PURECODE)
                                                       : 0;
}

bool elf32_arm_copy_exidx_header_fields(const tov *in, tov *out, const Elf_Internal_Shdr *in_header,
                                        Elf_Internal_Shdr *out_header) {
  if (out_header->sh_type == SHT_ARM_PREEMPTMAP) {
    out_header->sh_flags = SHF_ALLOC;
    return false;
  }
  if (out_header->sh_type != SHT_ARM_EXIDX) return false;

  out_header->sh_flags = SHF_ALLOC | SHF_LINK_ORDER;
  out_header->sh_info = 0;
  const elf_file_data *od = elf_file_data_of(out);
  if (!od || !od->section_headers) return false;
  const uint32_t count = od->num_sections;

  // An unwind table is linked to the code it describes: the output of the input's
  // linked section when that is known, else the nearest executable section before it.
  constexpr uint32_t kNotFound = 0xffffffff;
  uint32_t link = kNotFound;
  const asection *linked_output = nullptr;
  if (in_header && in_header->section && out_header->section &&
      in_header->section->destination_section == out_header->section && in && in->target &&
      in->target->flavour == TOV_FLAVOUR_ELF && in->format_data) {
    const elf_file_data *id = elf_file_data_of(in);
    if (id->section_headers && in_header->sh_link < id->num_sections) {
      const Elf_Internal_Shdr *linked = id->section_headers[in_header->sh_link];
      if (linked && linked->section) linked_output = linked->section->destination_section;
    }
  }
  if (linked_output) {
    for (uint32_t i = count; i-- > 1;)
      if (od->section_headers[i] && od->section_headers[i]->section == linked_output) {
        link = i;
        break;
      }
  } else {
    uint32_t own = 0;
    for (uint32_t i = 1; i < count; ++i)
      if (od->section_headers[i] == out_header) {
        own = i;
        break;
      }
    if (own == 0) return false;
    for (uint32_t i = own; i-- > 1;) {
      const Elf_Internal_Shdr *h = od->section_headers[i];
      if (h && h->sh_type == SHT_PROGBITS &&
          (h->sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR)) {
        link = i;
        break;
      }
    }
  }
  out_header->sh_link = link;
  if (link != kNotFound && (od->section_headers[link]->sh_flags & SHF_GROUP))
    out_header->sh_flags |= SHF_GROUP;
  return true;
}

// ---------------------------------------------------------------------------------------
// The machine of a file

namespace {

uint32_t proc_attribute_int(tov *file, unsigned tag) {
  return tov_elf_attribute_int(file, ELF_ATTR_VENDOR_PROC, tag);
}

const char *proc_attribute_string(tov *file, unsigned tag) {
  return tov_elf_attribute_string(file, ELF_ATTR_VENDOR_PROC, tag);
}

// Machine numbers by Tag_CPU_arch value; -1 for the values that name no architecture.
constexpr int kMachineByCpuArch[] = {
    4, 5, 6, 8, 9, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, -1, -1, -1, 27, 28,
};

}  // namespace

unsigned long elf32_arm_machine_from_attributes(tov *file) {
  if (!elf_file_data_of(file)) return 0;
  uint32_t arch = proc_attribute_int(file, Tag_CPU_arch);
  if (arch >= std::size(kMachineByCpuArch)) return 0;
  int mach = kMachineByCpuArch[arch];
  if (mach < 0) {
    _tov_assertion_failed("elf32-arm.c", __LINE__);
    return 0;
  }
  if (arch == 4) {
    // v5TE covers the XScale and iWMMXt processors, told apart by the CPU name.
    const char *name = proc_attribute_string(file, Tag_CPU_name);
    if (name) {
      if (strcmp(name, "IWMMXT2") == 0) return 13;
      if (strcmp(name, "IWMMXT") == 0) return 12;
      if (strcmp(name, "XSCALE") == 0) {
        uint32_t wmmx = proc_attribute_int(file, Tag_WMMX_arch);
        return wmmx == 1 ? 12 : wmmx == 2 ? 13 : 10;
      }
    }
  }
  return static_cast<unsigned long>(mach);
}

namespace {

// Whether a section of the file's list has this name (which begins with '.'). Recognition
// has just made every section of the file, all of them on the list: when none has the
// name, a lookup of it finds nothing either, and a walk of an object's few names costs
// less than the lookup.
bool listed_section_named(const tov *file, const char *name) {
  for (const asection *s = file->sections; s; s = s->next) {
    const char *own = s->name;
    if (own && own[0] == '.' && own[1] == name[1] && strcmp(own, name) == 0) return true;
  }
  return false;
}

}  // namespace

bool elf32_arm_object_recognised(tov *file) {
  // The note, written by old toolchains, names the machine explicitly; the attributes
  // are the modern way.
  constexpr char kNote[] = ".note.gnu.arm.ident";
  unsigned long mach = listed_section_named(file, kNote) ? tov_arm_read_arch_note(file, kNote) : 0;
  if (mach == 0) mach = elf32_arm_machine_from_attributes(file);
  tov_generic_set_architecture(file, TOV_ARCH_ARM, mach);
  return true;
}
