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

// ---------------------------------------------------------------------------------------
// Writing the notes of a core file's PT_NOTE segment into a growing malloc'd buffer of
// *size bytes. Every writer appends one note and returns the possibly moved buffer, or
// NULL: when the buffer cannot grow (the old block and *size are left as they were) or
// when the grown size would not fit an int.

// The input of the Linux-layout process-information writers.
struct elf_linux_process_info {
  char state;
  char state_letter;
  char zombie;
  char nice;
  uint64_t flags;
  uint32_t uid, gid;
  int32_t pid, ppid, pgrp, sid;
  char program_name[17];
  char arguments[81];
};

char *tov_elf_append_note(tov *file, char *buffer, int *size, const char *name, int type,
                          const void *data, int data_size);
// Through the back end's write_core_note hook; without the hook, or when it fails, the
// buffer is freed and NULL returned.
char *tov_elf_write_prpsinfo_note(tov *file, char *buffer, int *size, const char *program_name,
                                  const char *arguments);
char *tov_elf_write_prstatus_note(tov *file, char *buffer, int *size, long pid, int signal,
                                  const void *registers);
char *tov_elf_write_linux_prpsinfo32(tov *file, char *buffer, int *size,
                                     const elf_linux_process_info *info);
char *tov_elf_write_linux_prpsinfo64(tov *file, char *buffer, int *size,
                                     const elf_linux_process_info *info);
// The register note whose contents the reading side names `section_name` (".reg2",
// ".reg-arm-vfp", ...); NULL, buffer untouched, for a name it does not know.
char *tov_elf_write_register_note(tov *file, char *buffer, int *size, const char *section_name,
                                  const void *data, int data_size);
char *tov_elf_write_file_note(tov *file, char *buffer, int *size, const void *data, int data_size);

#define TOV_ELF_REGISTER_NOTE_WRITERS(X)                                                       \
  X(reg2)                                                                                      \
  X(reg_xfp) X(reg_xstate) X(reg_x86_segbases) X(reg_ppc_vmx) X(reg_ppc_vsx) X(reg_ppc_tar)    \
      X(reg_ppc_ppr) X(reg_ppc_dscr) X(reg_ppc_ebb) X(reg_ppc_pmu) X(reg_ppc_tm_cgpr)          \
          X(reg_ppc_tm_cfpr) X(reg_ppc_tm_cvmx) X(reg_ppc_tm_cvsx) X(reg_ppc_tm_spr)           \
              X(reg_ppc_tm_ctar) X(reg_ppc_tm_cppr) X(reg_ppc_tm_cdscr) X(reg_s390_timer)      \
                  X(reg_s390_todcmp) X(reg_s390_todpreg) X(reg_s390_ctrs) X(reg_s390_prefix)   \
                      X(reg_s390_last_break) X(reg_s390_system_call) X(reg_s390_tdb)           \
                          X(reg_s390_vxrs_low) X(reg_s390_vxrs_high) X(reg_s390_gs_cb)         \
                              X(reg_s390_gs_bc) X(reg_arm_vfp) X(reg_aarch_tls)                \
                                  X(reg_aarch_hw_break) X(reg_aarch_hw_watch) X(reg_aarch_sve) \
                                      X(reg_aarch_pauth) X(reg_aarch_mte) X(reg_aarch_ssve)    \
                                          X(reg_aarch_za) X(reg_aarch_zt) X(reg_arc_v2)        \
                                              X(reg_riscv_csr) X(reg_loongarch_cpucfg)         \
                                                  X(reg_loongarch_lbt) X(reg_loongarch_lsx)    \
                                                      X(reg_loongarch_lasx) X(target_description)

#define TOV_ELF_DECLARE_REGISTER_WRITER(kind)                                             \
  char *tov_elf_write_##kind##_note(tov *file, char *buffer, int *size, const void *data, \
                                    int data_size);
TOV_ELF_REGISTER_NOTE_WRITERS(TOV_ELF_DECLARE_REGISTER_WRITER)
#undef TOV_ELF_DECLARE_REGISTER_WRITER
