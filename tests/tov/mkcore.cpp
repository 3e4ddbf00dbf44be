// tov_mkcore: writes a small core file through the library, for the tests of the core
// writers.
//
//   tov_mkcore [-O TARGET] OUT PROGRAM ARGS PID SIGNAL
//
// OUT is created as a core file of TARGET (default "elf32-littlearm") with two program
// headers: a PT_NOTE holding the process-information note (PROGRAM, ARGS) and the
// process-status note (PID, SIGNAL, zeroed registers) built by the core-note writers, and
// one PT_LOAD of 256 bytes. Like a debugger saving a process, it names its segments
// itself, notes first. Exit status 0 on success; on failure one line
// "tov_mkcore: FILE: MESSAGE", status 1.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tov/elf/elf-notes.h"
#include "tov/elf/elf-segmap.h"
#include "tov/tov.h"

namespace {

constexpr tov_vma kLoadAddress = 0x10000;
constexpr tov_size_type kLoadSize = 256;

int usage() {
  fprintf(stderr, "usage: tov_mkcore [-O TARGET] OUT PROGRAM ARGS PID SIGNAL\n");
  return 2;
}

int fail(const char *name) {
  fprintf(stderr, "tov_mkcore: %s: %s\n", name, tov_error_message(tov_get_error()));
  return 1;
}

bool parse_number(const char *text, long *value) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 0);
  if (errno || end == text || *end) return false;
  *value = v;
  return true;
}

elf_segment_plan *one_section_plan(tov *file, uint64_t type, asection *section) {
  elf_segment_plan *m = elf_new_segment_plan(file, 1);
  if (!m) return nullptr;
  m->p_type = type;
  m->count = 1;
  m->sections[0] = section;
  return m;
}

}  // namespace

int main(int argc, char **argv) {
  const char *target = "elf32-littlearm";
  int i = 1;
  if (i < argc && strcmp(argv[i], "-O") == 0) {
    if (i + 1 >= argc) return usage();
    target = argv[i + 1];
    i += 2;
  }
  if (argc - i != 5) return usage();
  const char *out_name = argv[i], *program = argv[i + 1], *args = argv[i + 2];
  long pid = 0, signal = 0;
  if (!parse_number(argv[i + 3], &pid) || !parse_number(argv[i + 4], &signal)) return usage();

  tov_set_program_name("tov_mkcore");
  if (tov_init() != TOV_INIT_MAGIC) {
    fprintf(stderr, "tov_mkcore: fatal error: libtov ABI mismatch\n");
    return 1;
  }
  tov *out = tov_open_for_writing(out_name, target);
  if (!out) return fail(out_name);
  if (out->target->flavour != TOV_FLAVOUR_ELF) {
    tov_set_error(TOV_ERR_INVALID_TARGET);
    tov_close_without_writing(out);
    return fail(out_name);
  }
  auto give_up = [&]() {
    int status = fail(out_name);
    tov_close_without_writing(out);
    remove(out_name);
    return status;
  };
  if (!tov_set_format(out, TOV_FORMAT_CORE)) return give_up();
  const elf_backend_data *backend = elf_backend_of(out);
  if (backend->arch &&
      !out->target->set_architecture(out, static_cast<tov_arch_kind>(backend->arch), 0))
    return give_up();

  int size = 0;
  char *notes = tov_elf_write_prpsinfo_note(out, nullptr, &size, program, args);
  if (notes) {
    unsigned char registers[72] = {};
    notes =
        tov_elf_write_prstatus_note(out, notes, &size, pid, static_cast<int>(signal), registers);
  }
  if (!notes) return give_up();

  asection *note = tov_create_section_with_flags(
      out, "note0", TOV_SF_LOADED | TOV_SF_FILE_DATA | TOV_SF_READ_ONLY);
  asection *load = tov_create_section_with_flags(
      out, "load1", TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA | TOV_SF_DATA);
  if (!note || !load) {
    free(notes);
    return give_up();
  }
  note->requested_type = SHT_NOTE;
  note->align_log2 = 2;
  load->virtual_address = load->load_address = kLoadAddress;
  load->align_log2 = 2;
  if (!tov_set_section_size(note, static_cast<tov_size_type>(size)) ||
      !tov_set_section_size(load, kLoadSize)) {
    free(notes);
    return give_up();
  }

  elf_segment_plan *note_plan = one_section_plan(out, PT_NOTE, note);
  elf_segment_plan *load_plan = one_section_plan(out, PT_LOAD, load);
  if (!note_plan || !load_plan) {
    free(notes);
    return give_up();
  }
  note_plan->next = load_plan;
  elf_file_data_of(out)->output->segment_plan = note_plan;

  unsigned char image[kLoadSize];
  for (size_t k = 0; k < sizeof image; ++k) image[k] = static_cast<unsigned char>(k);
  bool written = tov_set_section_contents(out, note, notes, 0, static_cast<tov_size_type>(size)) &&
                 tov_set_section_contents(out, load, image, 0, sizeof image);
  free(notes);
  if (!written) return give_up();
  if (!tov_close(out)) {
    int status = fail(out_name);
    remove(out_name);
    return status;
  }
  return 0;
}
