// ARM core-file notes: the 32-bit ARM layouts of the process-status note (signal, thread
// id, general registers) and the process-information note (process id, program name,
// command line), read and written in the core file's byte order.

#include "tov/arm/elf32-arm.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "tov/cursor.h"
#include "tov/elf/elf-notes.h"

namespace {

tov_io::ByteCursor descriptor(const tov *file, const Elf_Internal_Note *note) {
  return tov_io::ByteCursor(note->descdata, note->descsz,
                            file->target->data_endianness == TOV_ORDER_BIG_ENDIAN);
}

elf_core_info *core_info(tov *file) {
  return file->format_data ? elf_file_data_of(file)->core : nullptr;
}

// Appends one note (owner "CORE") to a malloc'd buffer of *size bytes: the three header
// words in the file's byte order, the owner and the description, each padded to 4.
char *append_core_note(tov *file, char *buffer, int *size, unsigned type, const void *data,
                       size_t data_size) {
  static constexpr char kOwner[] = "CORE";
  const size_t name_room = (sizeof kOwner + 3) & ~size_t{3};
  const size_t data_room = (data_size + 3) & ~size_t{3};
  const size_t old_size = buffer && *size > 0 ? static_cast<size_t>(*size) : 0;
  const size_t new_size = old_size + 12 + name_room + data_room;
  if (new_size > 0x7fffffff) {
    tov_set_error(TOV_ERR_TOO_BIG);
    free(buffer);
    return nullptr;
  }
  auto *grown = static_cast<char *>(tov_realloc_or_free(buffer, new_size));
  if (!grown) return nullptr;
  char *p = grown + old_size;
  memset(p, 0, new_size - old_size);
  file->target->data_put_32(sizeof kOwner, p);
  file->target->data_put_32(data_size, p + 4);
  file->target->data_put_32(type, p + 8);
  memcpy(p + 12, kOwner, sizeof kOwner);
  memcpy(p + 12 + name_room, data, data_size);
  *size = static_cast<int>(new_size);
  return grown;
}

}  // namespace

bool elf32_arm_read_core_prstatus(tov *file, Elf_Internal_Note *note) {
  elf_core_info *core = core_info(file);
  if (!core || note->descsz != ARM_PRSTATUS_SIZE) return false;
  tov_io::ByteCursor c = descriptor(file, note);
  c.seek(12);
  core->signal = c.u16();
  c.seek(24);
  core->lwpid = static_cast<int32_t>(c.u32());
  // The general registers r0-r15, cpsr and orig_r0.
  return _tov_elf_core_make_note_section(file, ".reg", 72,
                                         static_cast<file_ptr>(note->descpos + 72));
}

bool elf32_arm_read_core_psinfo(tov *file, Elf_Internal_Note *note) {
  elf_core_info *core = core_info(file);
  if (!core || note->descsz != ARM_PSINFO_SIZE) return false;
  tov_io::ByteCursor c = descriptor(file, note);
  c.seek(12);
  core->pid = static_cast<int32_t>(c.u32());
  core->program = _tov_elf_core_copy_note_string(file, note->descdata + 28, 16);
  char *command = _tov_elf_core_copy_note_string(file, note->descdata + 44, 80);
  // The kernel leaves a blank after the last argument.
  if (command) {
    size_t n = strlen(command);
    if (n > 0 && command[n - 1] == ' ') command[n - 1] = '\0';
  }
  core->command = command;
  return true;
}

char *elf32_arm_write_core_note(tov *file, char *buffer, int *size, int type, ...) {
  va_list ap;
  va_start(ap, type);
  char *result = nullptr;
  if (type == 3) {
    const char *program = va_arg(ap, const char *);
    const char *command = va_arg(ap, const char *);
    char data[ARM_PSINFO_SIZE] = {};
    if (program) strncpy(data + 28, program, 16);
    if (command) strncpy(data + 44, command, 80);
    result = append_core_note(file, buffer, size, 3, data, sizeof data);
  } else if (type == 1) {
    long pid = va_arg(ap, long);
    int signal = va_arg(ap, int);
    const void *registers = va_arg(ap, const void *);
    unsigned char data[ARM_PRSTATUS_SIZE] = {};
    file->target->data_put_32(static_cast<uint64_t>(pid), data + 24);
    file->target->data_put_16(static_cast<uint64_t>(signal), data + 12);
    if (registers) memcpy(data + 72, registers, 72);
    result = append_core_note(file, buffer, size, 1, data, sizeof data);
  }
  va_end(ap);
  return result;
}
