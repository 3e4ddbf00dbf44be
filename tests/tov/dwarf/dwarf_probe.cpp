// tov_dwarf_probe: asks the DWARF reader about every instruction address of a section and
// prints the answers, for benchmarks and for looking at fixtures.
//
//   tov_dwarf_probe [-q] FILE SECTION [STEP]
//
// One line per address: "0x<offset> <result> <function> <file>:<line>", followed by
// " <- <function> <file>:<line>" for each inlining caller. With -q only the totals:
// "lookups <n> found <n> named <n>". STEP is the distance between addresses (default 4).

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tov/dwarf/dwarf2.h"
#include "tov/elf/elf-tov.h"
#include "tov/tov.h"

int main(int argc, char **argv) {
  bool quiet = argc > 1 && strcmp(argv[1], "-q") == 0;
  if (quiet) ++argv, --argc;
  if (argc < 3) {
    fprintf(stderr, "usage: tov_dwarf_probe [-q] FILE SECTION [STEP]\n");
    return 2;
  }
  tov_vma step = argc > 3 ? strtoull(argv[3], nullptr, 0) : 4;
  if (step == 0) step = 4;
  tov_set_program_name("tov_dwarf_probe");
  tov_init();
  tov *file = tov_open_for_reading(argv[1], nullptr);
  if (file) file->flags |= TOV_FILE_DECOMPRESS;
  if (!file || !tov_recognize_format(file, TOV_FORMAT_OBJECT) ||
      file->target->flavour != TOV_FLAVOUR_ELF) {
    fprintf(stderr, "tov_dwarf_probe: %s: %s\n", argv[1], tov_error_message(tov_get_error()));
    return 1;
  }
  asection *section = tov_lookup_section(file, argv[2]);
  if (!section) {
    fprintf(stderr, "tov_dwarf_probe: %s: no section %s\n", argv[1], argv[2]);
    return 1;
  }
  dwarf2_debug **slot = &elf_file_data_of(file)->dwarf2_info;
  unsigned long lookups = 0, found = 0, named = 0;
  for (tov_vma offset = 0; offset < section->size; offset += step) {
    const char *file_name = nullptr, *function = nullptr;
    unsigned line = 0;
    int r = _tov_dwarf2_find_source_position_alt(file, nullptr, nullptr, nullptr, section, offset,
                                                 &file_name, &function, &line, nullptr,
                                                 dwarf_debug_section_names, slot);
    ++lookups;
    found += r != 0;
    named += function != nullptr;
    if (!quiet)
      printf("%#" PRIx64 " %d %s %s:%u", offset, r, function ? function : "-",
             file_name ? file_name : "-", line);
    while (_tov_dwarf2_find_inlined_caller(file, &file_name, &function, &line, slot))
      if (!quiet)
        printf(" <- %s %s:%u", function ? function : "-", file_name ? file_name : "-", line);
    if (!quiet) printf("\n");
  }
  if (quiet) printf("lookups %lu found %lu named %lu\n", lookups, found, named);
  _tov_dwarf2_free_debug_info(file, slot);
  tov_close(file);
  return 0;
}
