// ELF recognition over arbitrary bytes: an in-memory image goes through format
// detection as an object and as a core file, and the sections of whatever is recognised
// are walked: contents read, group membership and signatures asked, raw symbols read,
// symbols and dynamic symbols read with their versions, and the relocations and "@plt"
// symbols that refer to them.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tov/elf/elf-tov.h"
#include "tov/tov.h"

namespace {

void walk(tov *file) {
  std::vector<unsigned char> buffer;
  for (asection *s = file->sections; s; s = s->next) {
    if (!_tov_section_size_implausible(file, s) && s->size <= (1u << 20) &&
        (s->flags & TOV_SF_FILE_DATA)) {
      buffer.resize(s->size);
      tov_get_section_contents(file, s, buffer.data(), 0, s->size);
    }
    file->target->section_in_group(file, s);
    file->target->section_group_signature(file, s);
  }
  if (file->target->flavour != TOV_FLAVOUR_ELF || !file->format_data) return;
  elf_file_data *data = elf_file_data_of(file);
  Elf_Internal_Shdr *symtab = &data->symbol_table_header;
  if (data->symbol_table_index && symtab->sh_entsize == ELF32_SYM_SIZE) {
    size_t count = symtab->sh_size / ELF32_SYM_SIZE;
    if (count > 4096) count = 4096;
    Elf_Internal_Sym *syms =
        tov_elf_get_elf_syms(file, symtab, count, 0, nullptr, nullptr, nullptr);
    if (syms) {
      for (size_t i = 0; i < count; ++i) {
        asection *sec = syms[i].st_shndx > 0 ? tov_elf_index_to_section(
                                                   file, static_cast<unsigned>(syms[i].st_shndx))
                                             : nullptr;
        tov_elf_symbol_name(file, symtab, &syms[i], sec);
      }
      free(syms);
    }
  }
  // The symbol slots: static and dynamic symbols with their version texts.
  for (bool dynamic : {false, true}) {
    long bytes = dynamic ? file->target->dynamic_symbol_array_size(file)
                         : file->target->symbol_array_size(file);
    if (bytes <= 0 || bytes > (1l << 24)) continue;
    std::vector<asymbol *> symbols(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1);
    long count = dynamic ? file->target->read_dynamic_symbols(file, symbols.data())
                         : file->target->read_symbols(file, symbols.data());
    for (long i = 0; i < count; ++i) {
      bool hidden;
      file->target->symbol_version_text(file, symbols[i], true, &hidden);
    }
    if (count < 0) continue;
    // Relocations refer into the symbols just read: each section's, or the dynamic ones
    // and the "@plt" symbols made from the PLT relocations.
    if (!dynamic) {
      for (asection *s = file->sections; s; s = s->next) {
        long room = file->target->reloc_array_size(file, s);
        if (room <= 0 || room > (1l << 24)) continue;
        std::vector<arelent *> relocs(static_cast<size_t>(room) / sizeof(arelent *) + 1);
        file->target->read_relocs(file, s, relocs.data(), symbols.data());
      }
      continue;
    }
    long room = file->target->dynamic_reloc_array_size(file);
    if (room > 0 && room <= (1l << 24)) {
      std::vector<arelent *> relocs(static_cast<size_t>(room) / sizeof(arelent *) + 1);
      file->target->read_dynamic_relocs(file, relocs.data(), symbols.data());
    }
    asymbol *synthetic = nullptr;
    if (file->target->make_synthetic_symbols(file, 0, nullptr, count, symbols.data(), &synthetic) >=
        0)
      free(synthetic);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    tov_set_program_name("fuzz_elf");
    tov_init();
    tov_install_error_hook([](const char *, va_list) {});
    return true;
  }();
  (void)ready;
  for (tov_format format : {TOV_FORMAT_OBJECT, TOV_FORMAT_CORE}) {
    tov *file = _tov_open_memory_image("fuzz.elf", nullptr, data, size);
    if (!file) return 0;
    if (tov_recognize_format(file, format)) walk(file);
    tov_close(file);
  }
  return 0;
}
