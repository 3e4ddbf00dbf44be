// ARM core-file notes: the 32-bit ARM layouts of the process-status note (signal, thread
// id, general registers) and the process-information note (process id, program name,
// command line), read and written in the core file's byte order.

#include "tov/arm/elf32-arm.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "tov/cursor.h"
#include "tov/elf/elf-notes.h"
#include "tov/writer.h"

namespace {

tov_io::ByteCursor descriptor(const tov *file, const Elf_Internal_Note *note) {
  return tov_io::ByteCursor(note->descdata, note->descsz,
                            file->target->data_endianness == TOV_ORDER_BIG_ENDIAN);
}

elf_core_info *core_info(tov *file) {
  return file->format_data ? elf_file_data_of(file)->core : nullptr;
}

bool data_big_endian(const tov *file) {
  return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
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
    unsigned char data[ARM_PSINFO_SIZE] = {};
    // The names with strncpy semantics: NUL-filled, no NUL when they fill the field.
    char name[16] = {}, args[80] = {};
    if (program) strncpy(name, program, sizeof name);
    if (command) strncpy(args, command, sizeof args);
    bool ok = tov_io::with_byte_writer(
        data_big_endian(file),
        [&](auto &w) {
          w.put_zeros(28);
          w.put_bytes(name, sizeof name);
          w.put_bytes(args, sizeof args);
          return w.ok();
        },
        data, sizeof data);
    if (ok) result = tov_elf_append_note(file, buffer, size, "CORE", 3, data, sizeof data);
  } else if (type == 1) {
    long pid = va_arg(ap, long);
    int signal = va_arg(ap, int);
    const void *registers = va_arg(ap, const void *);
    unsigned char data[ARM_PRSTATUS_SIZE] = {};
    bool ok = tov_io::with_byte_writer(
        data_big_endian(file),
        [&](auto &w) {
          w.put_zeros(12);
          w.put16(static_cast<uint64_t>(signal));  // pr_cursig
          w.put_zeros(10);
          w.put32(static_cast<uint64_t>(pid));  // pr_pid
          w.put_zeros(44);
          if (registers)
            w.put_bytes(registers, 72);
          else
            w.put_zeros(72);
          w.put_zeros(4);  // pr_fpvalid
          return w.ok() && w.position() == ARM_PRSTATUS_SIZE;
        },
        data, sizeof data);
    if (ok) result = tov_elf_append_note(file, buffer, size, "CORE", 1, data, sizeof data);
  }
  va_end(ap);
  return result;
}
