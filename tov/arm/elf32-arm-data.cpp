// The ARM extensions of the ELF data of files and sections: made when a file or section
// of an ARM vector is created, and checked before any ARM-specific use, since a hook may
// be handed a file of another back end (an input of a link, the other file of a copy).

#include "tov/arm/elf32-arm.h"

#include <cstring>

elf32_arm_file_data *elf32_arm_data_of(const tov *file) {
  if (!file || !file->target || file->target->flavour != TOV_FLAVOUR_ELF || !file->format_data)
    return nullptr;
  auto *data = static_cast<elf32_arm_file_data *>(file->format_data);
  if ((data->elf.object_flags & ELF_OBJECT_TARGET_ID_MASK) != ARM_ELF_DATA) return nullptr;
  return data;
}

elf32_arm_section_info *elf32_arm_section_data_of(const asection *section) {
  if (!section || !section->backend_data || !elf32_arm_data_of(section->owner)) return nullptr;
  return static_cast<elf32_arm_section_info *>(section->backend_data);
}

elf32_arm_section_link_data *elf32_arm_section_link_data_of(asection *section) {
  elf32_arm_section_info *info = elf32_arm_section_data_of(section);
  if (!info) return nullptr;
  if (!info->link)
    info->link = static_cast<elf32_arm_section_link_data *>(
        tov_pool_zalloc(section->owner, sizeof(elf32_arm_section_link_data)));
  return info->link;
}

bool elf32_arm_make_object_data(tov *file) {
  return tov_elf_alloc_file_data(file, sizeof(elf32_arm_file_data));
}

bool elf32_arm_section_created(tov *file, asection *section) {
  static_assert(sizeof(elf32_arm_section_info) <= ELF_SECTION_DATA_ROOM);
  return _tov_elf_init_new_section_sized(file, section, sizeof(elf32_arm_section_info));
}

bool elf32_arm_make_local_symbol_arrays(tov *file) {
  elf32_arm_file_data *data = elf32_arm_data_of(file);
  if (!data) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (data->elf.local_got_refcounts) return true;

  // The local count is sh_info of the symbol table; a count whose symbols could not be
  // in the file is refused before it sizes five arrays.
  uint64_t n = data->elf.symbol_table_header.sh_info;
  ufile_ptr readable = tov_readable_size(file);
  if (readable != 0 && n > readable / elf32_arm_layout.sym_size) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }

  data->local_count = 0;
  auto *got = static_cast<int64_t *>(tov_pool_zalloc(file, n * sizeof(int64_t)));
  auto *desc = static_cast<uint64_t *>(tov_pool_zalloc(file, n * sizeof(uint64_t)));
  auto *iplt = static_cast<elf32_arm_local_iplt **>(
      tov_pool_zalloc(file, n * sizeof(elf32_arm_local_iplt *)));
  auto *fdpic = static_cast<elf32_arm_local_fdpic *>(
      tov_pool_zalloc(file, n * sizeof(elf32_arm_local_fdpic)));
  auto *kinds = static_cast<unsigned char *>(tov_pool_zalloc(file, n));
  if (!got || !desc || !iplt || !fdpic || !kinds) return false;

  data->elf.local_got_refcounts = got;
  data->local_tls_desc_got = desc;
  data->local_iplt_info = iplt;
  data->local_fdpic_refs = fdpic;
  data->local_tls_kinds = kinds;
  data->local_count = n;
  return true;
}
