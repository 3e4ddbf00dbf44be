// The libraries of a dynamic object: the DT_NEEDED names of its .dynamic section, the
// name under which it is itself needed (its DT_SONAME, or what a linker stores) and its
// dynamic-library class.

#include <cstdio>

#include "tov/elf/elf-symbols.h"

namespace {

// Gives access to what a dynamic ELF object says about libraries. The small getters and setters
// share two fields of the object's ELF data and do nothing, or return 0 or null, for a file that
// is not an ELF object; the reader walks .dynamic and builds a list in the object's pool.
bool is_elf_object(const tov *file) {
  return file && file->target && file->target->flavour == TOV_FLAVOUR_ELF &&
         file->format == TOV_FORMAT_OBJECT && file->format_data;
}

}  // namespace

// The pointer is kept, not the text, so the name must live as long as it may be asked for.
void tov_elf_store_needed_name(tov *library, const char *name) {
  if (is_elf_object(library)) elf_file_data_of(library)->dynamic_name = name;
}

int tov_elf_dynamic_library_flags(tov *library) {
  if (!is_elf_object(library)) return 0;
  return static_cast<int>(
      (elf_file_data_of(library)->object_flags & ELF_OBJECT_DYN_LIB_CLASS_MASK) >> 6);
}

void tov_elf_store_dynamic_library_flags(tov *library, unsigned library_class) {
  if (!is_elf_object(library)) return;
  uint32_t &flags = elf_file_data_of(library)->object_flags;
  // Four bits of the class are kept, from bit 6 up: a class of 0x13 is cut to 3 and stored as
  // 0xc0.
  flags = (flags & ~ELF_OBJECT_DYN_LIB_CLASS_MASK) | ((library_class & 0xf) << 6);
}

const char *tov_elf_shared_object_name(tov *library) {
  return is_elf_object(library) ? elf_file_data_of(library)->dynamic_name : nullptr;
}

// A file that is not an ELF object, or has no .dynamic contents, gives true and an empty list.
// False can leave the entries made so far in the list.
bool tov_elf_read_needed_names(tov *library, elf_needed_entry **list) {
  *list = nullptr;
  if (!is_elf_object(library)) return true;
  asection *dynamic = tov_lookup_section(library, ".dynamic");
  if (!dynamic || dynamic->size == 0 || !(dynamic->flags & TOV_SF_FILE_DATA)) return true;

  tov_byte *contents = nullptr;
  if (!_tov_elf_mmap_section_contents(library, dynamic, &contents)) return false;
  bool ok = true;
  elf_file_data *data = elf_file_data_of(library);
  const elf_section_info *info = elf_section_info_of(dynamic);
  uint32_t link = info ? info->header.sh_link : 0;
  // sh_link must name a real section, as the library names are looked up there.
  if (!info || !contents || link >= data->num_sections) {
    ok = false;
  } else {
    const elf_class_layout *layout = elf_backend_of(library)->layout;
    // pos never passes the size, so the subtraction cannot wrap. A partial entry at the end is
    // ignored: 20 bytes with 8-byte entries give two.
    for (tov_size_type pos = 0; ok && dynamic->size - pos >= layout->dyn_size;
         pos += layout->dyn_size) {
      Elf_Internal_Dyn dyn;
      layout->swap_dyn_in(library, contents + pos, &dyn);
      if (dyn.d_tag == DT_NULL) break;
      if (dyn.d_tag != DT_NEEDED) continue;
      const char *name =
          dyn.d_val <= UINT32_MAX
              ? tov_elf_section_string(library, link, static_cast<unsigned>(dyn.d_val))
              : nullptr;
      auto *entry =
          name ? static_cast<elf_needed_entry *>(tov_pool_alloc(library, sizeof(elf_needed_entry)))
               : nullptr;
      if (!entry) {
        ok = false;
        break;
      }
      // Entries go in at the front, so the list runs in the reverse of the file's order.
      entry->next = *list;
      entry->file = library;
      entry->name = name;
      *list = entry;
    }
  }
  _tov_elf_munmap_section_contents(dynamic, contents);
  return ok;
}
