#pragma once
// ELF notes: walking a buffer of notes from a note section or a PT_NOTE segment. In an
// object file the build-id, the GNU property notes and the "stapsdt" probe notes are
// kept; in a core file each note goes to the reader of its owner, which records the core
// facts and makes pseudo-sections (".reg/<thread>", ".reg", ".reg2", ".auxv", ...) over
// the note descriptors.

#include <cstdint>

#include "tov/elf/elf-tov.h"
#include "tov/opncls-debug.h"


// A "stapsdt" probe note of an object file: a copy of its descriptor.
struct sdt_note {
  sdt_note *next;
  uint64_t size;
  tov_byte data[];
};

inline constexpr uint32_t NT_STAPSDT = 3;

// One row of the core-note reader table: a note whose name begins with `prefix` (and is
// at least that long) goes to `reader`. Rows are searched from the last to the first.
struct elf_core_note_reader_row {
  const char *prefix;
  unsigned prefix_length;
  bool (*reader)(tov *file, Elf_Internal_Note *note);
};
extern const elf_core_note_reader_row elf_core_note_readers[8];

// The thread whose registers QNX register notes describe: set by QNX status notes and
// read by the register notes after them, across files.
extern long elf_qnx_current_thread;

bool _tov_elf_parse_notes(tov *file, char *buffer, tov_size_type size, file_ptr file_offset,
                          tov_size_type alignment);
bool _tov_elf_read_segment_notes(tov *file, file_ptr offset, tov_size_type size,
                                 tov_size_type alignment);
// The thread-specific pseudo-section "<name>/<thread>" and, when missing, the plain one.
bool _tov_elf_core_make_note_section(tov *file, const char *name, tov_size_type size,
                                     file_ptr file_offset);
// Unless a section `name` exists, one with the flags, size, position and alignment of
// `model`.
bool elf_core_copy_section(tov *file, const char *name, asection *model);
// At most `max` bytes, up to a NUL, NUL-terminated in the file's pool; NULL when it is
// exhausted.
char *_tov_elf_core_copy_note_string(tov *file, const char *bytes, size_t max);

bool elf_core_read_note(tov *file, Elf_Internal_Note *note);
bool elf_core_read_freebsd_note(tov *file, Elf_Internal_Note *note);
bool elf_core_read_netbsd_note(tov *file, Elf_Internal_Note *note);
bool elf_core_read_openbsd_note(tov *file, Elf_Internal_Note *note);
bool elf_core_read_qnx_note(tov *file, Elf_Internal_Note *note);
bool elf_core_read_spu_note(tov *file, Elf_Internal_Note *note);
bool elf_core_read_build_id_note(tov *file, Elf_Internal_Note *note);
bool elf_core_read_core_note(tov *file, Elf_Internal_Note *note);
bool elf_core_read_win32pstatus(tov *file, Elf_Internal_Note *note);
bool elf_core_make_auxv_section(tov *file, Elf_Internal_Note *note, unsigned skip);
bool elf_core_make_thread_section(tov *file, Elf_Internal_Note *note, long thread,
                                  const char *base);
void elf_core_copy_psinfo_strings(tov *file, Elf_Internal_Note *note, unsigned program_offset,
                                  unsigned command_offset);
bool elf_core_read_lwpstatus(tov *file, Elf_Internal_Note *note, unsigned register_size,
                             unsigned register_offset, unsigned fp_size, unsigned fp_offset);
