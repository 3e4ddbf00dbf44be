// The ARM back end's reading side over arbitrary bytes: an in-memory image is recognised
// as an object and as a core file by each ARM vector in turn (the architecture note, the
// attributes and the core notes are read on the way), then its header flags are printed, its note is read again, and every
// 16-byte run of it is converted as an ARM symbol and asked about as a function.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tov/arm/elf32-arm.h"
#include "tov/tov.h"

namespace {

void exercise(tov *file, const uint8_t *data, size_t size) {
  FILE *sink = fopen("/dev/null", "w");
  if (sink) {
    file->target->print_file_private(file, sink);
    fclose(sink);
  }
  tov_arm_read_arch_note(file, ".note.gnu.arm.ident");
  asection *first = file->sections;
  for (size_t at = 0; at + 16 <= size && at < 4096; at += 16) {
    elf_symbol sym{};
    if (!elf32_arm_layout.swap_symbol_in(file, data + at, nullptr, &sym.internal)) continue;
    unsigned char out[16];
    elf32_arm_layout.swap_symbol_out(file, &sym.internal, out, nullptr);
    sym.base.name = reinterpret_cast<const char *>(out);
    out[15] = 0;
    sym.base.section = first;
    sym.base.flags = TOV_SYM_LOCAL;
    elf32_arm_mark_mapping_symbol(file, &sym.base);
    tov_vma start = 0;
    elf32_arm_function_symbol_size(&sym.base, first, &start);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    tov_set_program_name("fuzz_arm_elf");
    tov_init();
    tov_install_error_hook([](const char *, va_list) {});
    return true;
  }();
  (void)ready;
  for (const tov_target *target :
       {&elf32_littlearm_target, &elf32_bigarm_target, &elf32_littlearm_fdpic_target,
        &elf32_bigarm_nacl_target, &elf32_littlearm_vxworks_target}) {
    for (tov_format format : {TOV_FORMAT_OBJECT, TOV_FORMAT_CORE}) {
      tov *file = _tov_open_memory_image("fuzz.o", nullptr, data, size);
      if (!file) return 0;
      file->target = target;
      file->implicit_target = 0;
      if (target->recognize[format](file)) {
        file->format = format;
        exercise(file, data, size);
      }
      tov_close(file);
    }
  }
  return 0;
}
