// The ELF readers that interpret section and note contents, over bytes the fuzzer makes:
// the low bits of the first byte pick the reader (notes of a core file or of an object file, one
// property note, an attributes section, or a compressed debug section read whole, with
// decompression prepared), the next bytes are its input.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tov/compress.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-notes.h"
#include "tov/elf/elf-properties.h"
#include "tov/tov.h"

namespace {

// A readable in-memory ELF file of the generic vector whose first section holds the
// input, so that section reads go through the file.
tov *elf_image(const uint8_t *data, size_t size, tov_format format, const char *section_name,
               flagword flags) {
  tov *file = _tov_open_memory_image("fuzz.o", "binary", data, size);
  if (!file) return nullptr;
  file->target = (flags & 1) ? &elf32_big_target : &elf32_little_target;
  file->format = format;
  bool made =
      format == TOV_FORMAT_CORE ? tov_elf_make_core_data(file) : tov_elf_make_object_data(file);
  asection *s =
      made ? tov_add_section_with_flags(file, section_name, TOV_SF_FILE_DATA | TOV_SF_DEBUG_INFO)
           : nullptr;
  if (!s) {
    tov_close(file);
    return nullptr;
  }
  s->size = size;
  s->file_offset = 0;
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    tov_set_program_name("fuzz_elf_readers");
    tov_init();
    tov_install_error_hook([](const char *, va_list) {});
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  unsigned pick = data[0];
  ++data, --size;
  switch (pick & 7) {
    case 0:
    case 1: {
      tov *file = elf_image(data, size, (pick & 7) ? TOV_FORMAT_OBJECT : TOV_FORMAT_CORE, "note",
                            pick >> 7);
      if (!file) return 0;
      std::string copy(reinterpret_cast<const char *>(data), size);
      _tov_elf_parse_notes(file, copy.data(), copy.size(), 0, (pick & 0x40) ? 8 : 4);
      tov_close(file);
      break;
    }
    case 2: {
      tov *file = elf_image(data, size, TOV_FORMAT_OBJECT, ".note.gnu.property", pick >> 7);
      if (!file) return 0;
      std::string copy(reinterpret_cast<const char *>(data), size);
      Elf_Internal_Note note{};
      note.type = NT_GNU_PROPERTY_TYPE_0;
      note.descsz = copy.size();
      note.descdata = copy.data();
      _tov_elf_parse_property_note(file, &note);
      unsigned note_size = _tov_elf_property_note_size(file, file);
      std::string out(note_size, '\0');
      elf_write_yint_properties(file, reinterpret_cast<tov_byte *>(out.data()),
                                elf_file_data_of(file)->properties, note_size, 4, nullptr);
      tov_close(file);
      break;
    }
    case 3: {
      tov *file = elf_image(data, size, TOV_FORMAT_OBJECT, ".gnu.attributes", pick >> 7);
      if (!file) return 0;
      Elf_Internal_Shdr header{};
      header.sh_type = SHT_GNU_ATTRIBUTES;
      header.sh_size = size;
      header.section = file->sections;
      _tov_elf_parse_attributes(file, &header);
      tov_vma out_size = tov_elf_attributes_section_size(file);
      std::string out(out_size, '\0');
      if (out_size)
        tov_elf_set_obj_attr_contents(file, reinterpret_cast<tov_byte *>(out.data()), out_size);
      tov_close(file);
      break;
    }
    default: {
      // Bit 6 asks for the ELF form (SHF_COMPRESSED), else the legacy "ZLIB" form.
      tov *file = elf_image(data, size, TOV_FORMAT_OBJECT,
                            (pick & 0x40) ? ".debug_info" : ".zdebug_info", pick >> 7);
      if (!file) return 0;
      asection *s = file->sections;
      if (pick & 0x40) elf_section_info_of(s)->header.sh_flags |= SHF_COMPRESSED;
      if (tov_prepare_section_decompression(file, s) && s->size <= (1u << 24)) {
        tov_byte *buffer = nullptr;
        if (tov_read_whole_section(file, s, &buffer)) free(buffer);
      }
      tov_close(file);
      break;
    }
  }
  return 0;
}
