// File-level queries and small public calls: each checks the file's format or flavour and
// then uses the slot or field that holds the answer.

#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/target.h"

namespace {

bool is_elf(const tov *file) { return file->target && file->target->flavour == TOV_FLAVOUR_ELF; }

// Whether addresses of the file print with eight digits.
bool is_32bit(tov *file) {
  if (is_elf(file)) return tov_address_size_bits(file) <= 32;
  return file->architecture->address_bits <= 32;
}

}  // namespace

long tov_reloc_array_size(tov *file, asection *section) {
  if (file->format != TOV_FORMAT_OBJECT) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return -1;
  }
  return file->target->reloc_array_size(file, section);
}

long tov_read_relocs(tov *file, asection *section, arelent **relocs, asymbol **symbols) {
  if (file->format != TOV_FORMAT_OBJECT) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return -1;
  }
  return file->target->read_relocs(file, section, relocs, symbols);
}

bool tov_set_file_flags(tov *file, flagword flags) {
  if (file->format != TOV_FORMAT_OBJECT) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (file->access_mode & TOV_ACCESS_READ) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  file->flags = flags;
  if (flags & ~file->target->file_flags_mask) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  return true;
}

unsigned tov_address_size_bits(tov *file) {
  // ELF files take the width of their class; until the ELF class records exist every
  // file answers from its architecture.
  return file->architecture->address_bits > 32 ? 64 : 32;
}

void tov_vma_to_string(tov *file, char *buffer, tov_vma address) {
  if (is_32bit(file))
    snprintf(buffer, 17, "%08lx", static_cast<unsigned long>(address & 0xffffffff));
  else
    snprintf(buffer, 17, "%016lx", static_cast<unsigned long>(address));
}

void tov_print_vma_to_stream(tov *file, FILE *stream, tov_vma address) {
  char text[17];
  tov_vma_to_string(file, text, address);
  fputs(text, stream);
}

tov_vma tov_parse_vma(const char *text, const char **end, int base) {
  char *stop = nullptr;
  tov_vma value = strtoul(text, &stop, base);
  if (end) *end = stop;
  return value;
}

bool tov_set_start_address(tov *file, tov_vma address) {
  file->start_address = address;
  return true;
}

bool _tov_core_starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The global-pointer values live in the ELF file data; other files have none.
tov_vma tov_get_gp_small_data_limit(tov *file) { return 0; }
void tov_set_gp_small_data_limit(tov *file, tov_vma value) {}
tov_vma _tov_get_gp_value(tov *file) { return 0; }

void _tov_set_gp_value(tov *file, tov_vma value) {
  if (!file) _tov_abort_internal_error("tov.c", __LINE__, "void _tov_set_gp_value(tov *, tov_vma)");
}
void tov_set_gp_value(tov *file, tov_vma value) { _tov_set_gp_value(file, value); }

bool tov_add_segment_map_entry(tov *output, unsigned long type, bool flags_given, flagword flags,
                               bool paddr_given, tov_vma paddr, bool holds_file_header,
                               bool holds_program_headers, unsigned count, asection **sections) {
  if (!is_elf(output)) return true;
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

bool tov_select_elf_machine_code(tov *output, int which) {
  if (is_elf(output)) tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

unsigned long tov_target_max_page_size(const char *name) {
  tov_find_target(name, nullptr);
  return 0;
}

unsigned long tov_target_common_page_size(const char *name) {
  tov_find_target(name, nullptr);
  return 0;
}

char *tov_demangle_symbol(tov *file, const char *name, uint32_t options) {
  bool skipped = false;
  if (file && file->target && file->target->symbol_prefix_char != 0 &&
      name[0] == file->target->symbol_prefix_char) {
    ++name;
    skipped = true;
  }
  // Leading '.' and '$' and a version suffix from '@' on are kept around the decoded text.
  size_t prefix_length = strspn(name, ".$");
  const char *rest = name + prefix_length;
  const char *suffix = strchr(rest, '@');
  char *copy = nullptr;
  if (suffix) {
    size_t n = static_cast<size_t>(suffix - rest);
    copy = static_cast<char *>(malloc(n + 1));
    if (!copy) return nullptr;
    memcpy(copy, rest, n);
    copy[n] = '\0';
  }
  char *decoded = demangle_name(copy ? copy : rest, options);
  free(copy);
  if (!decoded) return skipped ? strdup(name) : nullptr;
  if (prefix_length == 0 && !suffix) return decoded;
  size_t decoded_length = strlen(decoded);
  size_t suffix_length = suffix ? strlen(suffix) : 0;
  char *text = static_cast<char *>(malloc(prefix_length + decoded_length + suffix_length + 1));
  if (text) {
    memcpy(text, name, prefix_length);
    memcpy(text + prefix_length, decoded, decoded_length);
    memcpy(text + prefix_length + decoded_length, suffix ? suffix : "", suffix_length + 1);
  }
  free(decoded);
  return text;
}

void *tov_elf_output_data_field(tov *file) { return nullptr; }
