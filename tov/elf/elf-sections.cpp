// Sections from section headers: each header of a file becomes a library section, one of
// the file's well-known tables, or the relocation table of another section. Also the
// built-in special-section rules, the new-section hook and the index-to-section map.

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tov/elf/elf-read.h"
#include "tov/elf/elf-tov.h"
#include "tov/section-add.h"

// ---------------------------------------------------------------------------------------
// Special sections

namespace {

constexpr uint64_t W = SHF_WRITE, A = SHF_ALLOC, X = SHF_EXECINSTR, T = SHF_TLS, E = SHF_EXCLUDE;

constexpr elf_special_section kB[] = {
    {".bss", 4, -2, SHT_NOBITS, W | A},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kC[] = {
    {".comment", 8, 0, SHT_PROGBITS, 0},
    {".ctf", 4, 0, SHT_PROGBITS, 0},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kD[] = {
    {".data", 5, -2, SHT_PROGBITS, W | A},
    {".data1", 6, 0, SHT_PROGBITS, W | A},
    {".debug", 6, 0, SHT_PROGBITS, 0},
    {".debug_line", 11, 0, SHT_PROGBITS, 0},
    {".debug_info", 11, 0, SHT_PROGBITS, 0},
    {".debug_abbrev", 13, 0, SHT_PROGBITS, 0},
    {".debug_aranges", 14, 0, SHT_PROGBITS, 0},
    {".dynamic", 8, 0, SHT_DYNAMIC, A},
    {".dynstr", 7, 0, SHT_STRTAB, A},
    {".dynsym", 7, 0, SHT_DYNSYM, A},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kF[] = {
    {".fini", 5, 0, SHT_PROGBITS, A | X},
    {".fini_array", 11, -2, SHT_FINI_ARRAY, W | A},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kG[] = {
    {".gnu.linkonce.b", 15, -2, SHT_NOBITS, W | A},
    {".gnu.linkonce.n", 15, -2, SHT_NOBITS, W | A},
    {".gnu.linkonce.p", 15, -2, SHT_PROGBITS, W | A},
    {".gnu.lto_", 9, -1, SHT_PROGBITS, E},
    {".got", 4, 0, SHT_PROGBITS, W | A},
    {".gnu_object_only", 16, 0, SHT_GNU_OBJECT_ONLY, E},
    {".gnu.version", 12, 0, SHT_GNU_versym, 0},
    {".gnu.version_d", 14, 0, SHT_GNU_verdef, 0},
    {".gnu.version_r", 14, 0, SHT_GNU_verneed, 0},
    {".gnu.liblist", 12, 0, SHT_GNU_LIBLIST, A},
    {".gnu.conflict", 13, 0, SHT_RELA, A},
    {".gnu.hash", 9, 0, SHT_GNU_HASH, A},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kH[] = {
    {".hash", 5, 0, SHT_HASH, A},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kI[] = {
    {".init", 5, 0, SHT_PROGBITS, A | X},
    {".init_array", 11, -2, SHT_INIT_ARRAY, W | A},
    {".interp", 7, 0, SHT_PROGBITS, 0},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kL[] = {
    {".line", 5, 0, SHT_PROGBITS, 0},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kN[] = {
    {".noinit", 7, -2, SHT_NOBITS, W | A},
    {".note.GNU-stack", 15, 0, SHT_PROGBITS, 0},
    {".note", 5, -1, SHT_NOTE, 0},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kP[] = {
    {".persistent.bss", 15, 0, SHT_NOBITS, W | A},
    {".persistent", 11, -2, SHT_PROGBITS, W | A},
    {".preinit_array", 14, -2, SHT_PREINIT_ARRAY, W | A},
    {".plt", 4, 0, SHT_PROGBITS, A | X},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kR[] = {
    {".rodata", 7, -2, SHT_PROGBITS, A},
    {".rodata1", 8, 0, SHT_PROGBITS, A},
    {".relr.dyn", 9, 0, SHT_RELR, A},
    {".rela", 5, -1, SHT_RELA, 0},
    {".relro_padding", 14, 0, SHT_NOBITS, W | A},
    {".rel", 4, -1, SHT_REL, 0},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kS[] = {
    {".shstrtab", 9, 0, SHT_STRTAB, 0},
    {".strtab", 7, 0, SHT_STRTAB, 0},
    {".symtab", 7, 0, SHT_SYMTAB, 0},
    {".stabstr", 5, 3, SHT_STRTAB, 0},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kT[] = {
    {".text", 5, -2, SHT_PROGBITS, A | X},
    {".tbss", 5, -2, SHT_NOBITS, W | A | T},
    {".tdata", 6, -2, SHT_PROGBITS, W | A | T},
    {nullptr, 0, 0, 0, 0},
};
constexpr elf_special_section kZ[] = {
    {".zdebug_line", 12, 0, SHT_PROGBITS, 0},
    {".zdebug_info", 12, 0, SHT_PROGBITS, 0},
    {".zdebug_abbrev", 14, 0, SHT_PROGBITS, 0},
    {".zdebug_aranges", 15, 0, SHT_PROGBITS, 0},
    {nullptr, 0, 0, 0, 0},
};

}  // namespace

// Indexed by the second character of a name, 'a' first.
constexpr const elf_special_section *const elf_special_sections_by_letter[26] = {
    nullptr, kB,      kC,      kD,      nullptr, kF,      kG,      kH,      kI,
    nullptr, nullptr, kL,      nullptr, kN,      nullptr, kP,      nullptr, kR,
    kS,      kT,      nullptr, nullptr, nullptr, nullptr, nullptr, kZ,
};

bool elf_name_starts_with(const char *name, const char *prefix) {
  // Stops at the first difference, the end of the name included.
  for (; *prefix; ++name, ++prefix)
    if (*name != *prefix) return false;
  return true;
}

const elf_special_section *elf_match_special_section(const char *name,
                                                     const elf_special_section *table, bool rela) {
  size_t length = strlen(name);
  for (const elf_special_section *row = table; row->prefix; ++row) {
    size_t prefix_length = static_cast<size_t>(row->prefix_length);
    if (length < prefix_length || strncmp(name, row->prefix, prefix_length) != 0) continue;
    char next = name[prefix_length];
    if (row->suffix_length == 0) {
      if (next == 0) return row;
    } else if (row->suffix_length == -2) {
      if (next == 0 || next == '.') return row;
    } else if (row->suffix_length == -1) {
      if (next == 0 || next == '.' || !(rela && row->type == SHT_REL)) return row;
    } else {
      size_t suffix_length = static_cast<size_t>(row->suffix_length);
      if (length >= prefix_length + suffix_length &&
          memcmp(name + length - suffix_length, row->prefix + prefix_length, suffix_length) == 0)
        return row;
    }
  }
  return nullptr;
}

const elf_special_section *_tov_elf_get_special_section(tov *file, asection *section) {
  const char *name = section->name;
  if (!name) return nullptr;
  const elf_backend_data *backend = elf_backend_of(file);
  if (backend->special_sections) {
    const elf_special_section *rule =
        elf_match_special_section(name, backend->special_sections, section->uses_rela);
    if (rule) return rule;
  }
  if (name[0] != '.' || name[1] < 'a' || name[1] > 'z') return nullptr;
  const elf_special_section *list = elf_special_sections_by_letter[name[1] - 'a'];
  return list ? elf_match_special_section(name, list, section->uses_rela) : nullptr;
}

namespace {

// Set while a section is made from a section header: the header is copied over the
// section's header copy right after the new-section hook, so the built-in rules, which
// only fill that copy, need not be looked up for it.
thread_local bool making_from_header = false;

struct MakingFromHeader {
  bool saved = making_from_header;
  MakingFromHeader() { making_from_header = true; }
  ~MakingFromHeader() { making_from_header = saved; }
};

}  // namespace

// The blocks of the section reserve in effect (see elf_section_reserve).
struct elf_section_reserve_access {
  using state = elf_section_reserve::state;
  static thread_local state current;
};
thread_local elf_section_reserve_access::state elf_section_reserve_access::current{};

namespace {

// The header types below 32 that are always made into plain sections (unless they are the
// back end's attributes type).
constexpr uint32_t kPlainTypes = 1u << SHT_PROGBITS | 1u << SHT_HASH | 1u << SHT_NOTE |
                                 1u << SHT_NOBITS | 1u << SHT_INIT_ARRAY | 1u << SHT_FINI_ARRAY |
                                 1u << SHT_PREINIT_ARRAY | 1u << SHT_GROUP;

// Whether tov_add_section and the vector's new-section hook would do no more for a
// header's section than add_header_section does: the ELF hooks, and no special-section
// rules of the back end's own.
bool header_sections_direct(tov *file) {
  const tov_target *target = file->target;
  const elf_backend_data *backend = elf_backend_of(file);
  return _tov_elf_direct_header_sections && target->new_symbol == _tov_elf_new_symbol &&
         (target->init_new_section == _tov_elf_init_new_section ||
          (backend->plain_new_section_hook &&
           target->init_new_section == backend->plain_new_section_hook)) &&
         (!backend->get_special_section ||
          backend->get_special_section == _tov_elf_get_special_section);
}

}  // namespace

elf_section_reserve::elf_section_reserve(tov *file, uint32_t count)
    : saved_(elf_section_reserve_access::current) {
  elf_section_reserve_access::current = {};
  if (count > kMaxReservedSections) count = kMaxReservedSections;
  if (count < 2) return;
  tov_error_type before = tov_get_error();
  // One block for the table entries, the ELF data and the section symbols of the
  // sections. Each record is cleared when it is handed out: a fixed size, cleared in line,
  // where one clearing of the whole block would be a long string operation.
  constexpr size_t kPerSection =
      sizeof(tov_section_entry) + ELF_SECTION_DATA_ROOM + sizeof(elf_symbol);
  auto *block = static_cast<char *>(tov_pool_alloc(file, count * kPerSection));
  if (!block) {
    // The sections are then made one allocation at a time, and fail there.
    tov_set_error(before);
    return;
  }
  static_assert(sizeof(tov_section_entry) % 8 == 0 && ELF_SECTION_DATA_ROOM % 8 == 0 &&
                sizeof(elf_symbol) % 8 == 0);
  _tov_reserve_sections(file, block, count);
  char *data = block + count * sizeof(tov_section_entry);
  const elf_backend_data *backend = elf_backend_of(file);
  // The checks of _tov_add_reserved_section that hold for the file's life are made here.
  bool direct = header_sections_direct(file) && !file->writing_started &&
                file->section_table.entry_ctor == _tov_new_section_table_entry;
  uint32_t plain_types = direct ? kPlainTypes : 0;
  uint32_t reloc_types = direct ? (1u << SHT_REL | 1u << SHT_RELA) : 0;
  uint32_t table_types = direct ? (1u << SHT_SYMTAB | 1u << SHT_STRTAB) : 0;
  if (backend->obj_attrs_section_type < 32) {
    plain_types &= ~(1u << backend->obj_attrs_section_type);
    reloc_types &= ~(1u << backend->obj_attrs_section_type);
    table_types &= ~(1u << backend->obj_attrs_section_type);
  }
  elf_section_reserve_access::current = {
      file,
      data,
      reinterpret_cast<elf_symbol *>(data + count * ELF_SECTION_DATA_ROOM),
      count,
      count,
      direct,
      (backend->flags & ELF_BACKEND_DEFAULT_USE_RELA) != 0,
      plain_types,
      reloc_types,
      table_types,
      nullptr,
      0};
}

elf_section_reserve::~elf_section_reserve() {
  // What is left of the blocks stays unused: the sections made later get their own.
  if (tov *file = elf_section_reserve_access::current.file) _tov_reserve_sections(file, nullptr, 0);
  elf_section_reserve_access::current = saved_;
}

namespace {

// The next ELF data of the reserve, cleared; the reserve must have one left.
inline void *take_reserved_data(elf_section_reserve_access::state &reserve) {
  void *data = reserve.data;
  reserve.data += ELF_SECTION_DATA_ROOM;
  reserve.data_left--;
  memset(data, 0, ELF_SECTION_DATA_ROOM);
  return data;
}

// The next ELF data of the reserve with all but its header copy cleared, for a section
// whose header is copied in at once; the reserve must have one left.
inline elf_section_info *take_reserved_data_for(elf_section_reserve_access::state &reserve,
                                                const Elf_Internal_Shdr &header) {
  auto *info = reinterpret_cast<elf_section_info *>(reserve.data);
  reserve.data += ELF_SECTION_DATA_ROOM;
  reserve.data_left--;
  static_assert(offsetof(elf_section_info, header) == 0);
  memset(reinterpret_cast<char *>(info) + sizeof(Elf_Internal_Shdr), 0,
         ELF_SECTION_DATA_ROOM - sizeof(Elf_Internal_Shdr));
  info->header = header;
  return info;
}

// The section symbol of `section` as the ELF symbol constructor makes it, from the
// reserve, which must have one left.
inline void give_reserved_symbol(elf_section_reserve_access::state &reserve, tov *file,
                                 asection *section) {
  elf_symbol *symbol = reserve.symbols++;
  reserve.symbols_left--;
  memset(symbol, 0, sizeof *symbol);
  symbol->base.owner = file;
  symbol->base.name = section->name;
  symbol->base.flags = TOV_SYM_SECTION;
  symbol->base.section = section;
  section->symbol = &symbol->base;
}

}  // namespace

void *_tov_elf_new_section_data(tov *file, size_t size) {
  auto &reserve = elf_section_reserve_access::current;
  if (reserve.file == file && reserve.data_left != 0 && size <= ELF_SECTION_DATA_ROOM)
    return take_reserved_data(reserve);
  return tov_pool_zalloc(file, size);
}

thread_local bool _tov_elf_direct_header_sections = true;

namespace {

// The new-section work after the section's ELF data is in place.
inline bool finish_new_section(tov *file, asection *section) {
  const elf_backend_data *backend = elf_backend_of(file);
  section->uses_rela = (backend->flags & ELF_BACKEND_DEFAULT_USE_RELA) != 0;
  if (backend->get_special_section &&
      !(making_from_header && backend->get_special_section == _tov_elf_get_special_section)) {
    const elf_special_section *rule = backend->get_special_section(file, section);
    if (rule) {
      elf_section_info *info = elf_section_info_of(section);
      info->header.sh_type = rule->type;
      info->header.sh_flags = rule->attributes;
    }
  }
  auto &reserve = elf_section_reserve_access::current;
  if (reserve.file == file && reserve.symbols_left != 0 &&
      file->target->new_symbol == _tov_elf_new_symbol) {
    give_reserved_symbol(reserve, file, section);
    return true;
  }
  return _tov_generic_init_new_section(file, section);
}

// The section of `header` made in one step, while the section reserve of its file has
// room: what tov_add_section followed by the ELF new-section hook would make of it (the
// hook only fills the ELF data, the relocation kind and the section symbol, and the
// special-section rules give way to the header), with the header linked to it and copied
// into its ELF data. Null, with nothing changed, when the vector's hooks are not the ELF
// ones or the general path is needed for another reason.
asection *add_header_section(tov *file, const char *name, Elf_Internal_Shdr *header) {
  auto &reserve = elf_section_reserve_access::current;
  if (reserve.file != file || !reserve.direct || reserve.data_left == 0 ||
      reserve.symbols_left == 0 || !name)
    return nullptr;
  asection *section = _tov_add_reserved_section_of_reader(file, name);
  if (!section) return nullptr;
  header->section = section;
  section->backend_data = take_reserved_data_for(reserve, *header);
  if (reserve.uses_rela) section->uses_rela = 1;  // the section is cleared
  give_reserved_symbol(reserve, file, section);
  return section;
}

}  // namespace

bool _tov_elf_init_new_section(tov *file, asection *section) {
  if (!section->backend_data) {
    section->backend_data = _tov_elf_new_section_data(file, sizeof(elf_section_info));
    if (!section->backend_data) return false;
  }
  return finish_new_section(file, section);
}

bool _tov_elf_init_new_section_sized(tov *file, asection *section, size_t size) {
  section->backend_data = _tov_elf_new_section_data(file, size);
  if (!section->backend_data) return false;
  return finish_new_section(file, section);
}

// ---------------------------------------------------------------------------------------
// Section contents for the readers that parse them once (notes, checksums)

bool _tov_elf_mmap_section_contents(tov *file, asection *section, tov_byte **contents) {
  *contents = nullptr;
  if (section->contents) {
    // The caller releases what it gets: a copy of contents the section already holds.
    if (_tov_section_size_implausible(file, section)) return false;
    auto *copy = static_cast<tov_byte *>(tov_malloc(section->size));
    if (!copy) return false;
    memcpy(copy, section->contents, section->size);
    *contents = copy;
    return true;
  }
  if (!(section->flags & TOV_SF_FILE_DATA) || section->size == 0) return true;
  return tov_malloc_and_get_section(file, section, contents);
}

void _tov_elf_munmap_section_contents(asection *section, void *contents) {
  if (!contents) return;
  if (!section->contents_mapped) {
    free(contents);
    return;
  }
  elf_section_info *info = elf_section_info_of(section);
  if (contents == info->header.contents) return;
  if (!info->mmap_base) {
    free(contents);
    return;
  }
  if (info->mmap_size && munmap(info->mmap_base, info->mmap_size) != 0)
    _tov_abort_internal_error("elf", __LINE__,
                              "void _tov_elf_munmap_section_contents(asection *, void *)");
  if (!info->mmap_size) free(info->mmap_base);
  section->contents_mapped = 0;
  section->contents = nullptr;
  info->mmap_base = nullptr;
  info->mmap_size = 0;
}

char *elf_debug_name_from_zdebug(tov *file, const char *name) {
  size_t length = strlen(name);
  if (length < 2) return nullptr;
  auto *text = static_cast<char *>(tov_pool_alloc(file, length));
  if (!text) return nullptr;
  text[0] = '.';
  memcpy(text + 1, name + 2, length - 1);
  return text;
}

asection *tov_elf_index_to_section(tov *file, unsigned index) {
  elf_file_data *data = elf_file_data_of(file);
  if (!data || !data->section_headers || index >= data->num_sections) return nullptr;
  return data->section_headers[index]->section;
}

// ---------------------------------------------------------------------------------------
// Creating a section from a header

namespace {

unsigned lowest_bit_log2(uint64_t v) {
  if (v == 0) return 0;
  return static_cast<unsigned>(__builtin_ctzll(v));
}

// Whether program header p holds the section of header h (for its load address).
bool segment_holds(const Elf_Internal_Phdr &p, const Elf_Internal_Shdr &h) {
  bool tls = (h.sh_flags & SHF_TLS) != 0;
  bool candidate = (p.p_type == PT_LOAD && !tls) || (p.p_type == PT_TLS && tls);
  if (!candidate) return false;
  if (p.p_type == PT_LOAD && !(h.sh_flags & SHF_ALLOC)) return false;
  if (h.sh_type != SHT_NOBITS &&
      !(h.sh_offset >= p.p_offset && h.sh_offset - p.p_offset <= p.p_filesz &&
        h.sh_size <= p.p_filesz - (h.sh_offset - p.p_offset)))
    return false;
  if (h.sh_flags & SHF_ALLOC) {
    uint64_t size = (h.sh_type == SHT_NOBITS && tls && p.p_type == PT_LOAD) ? 0 : h.sh_size;
    if (!(h.sh_addr >= p.p_vaddr && h.sh_addr - p.p_vaddr <= p.p_memsz &&
          size <= p.p_memsz - (h.sh_addr - p.p_vaddr)))
      return false;
  }
  return true;
}

}  // namespace

// PT_LOAD or PT_TLS headers in address order, with the running maximum of their ends, so
// that the first holding header of a section is found without visiting every header.
struct elf_segment_index {
  struct Kind {
    uint32_t *order;    // program-header indices, by p_vaddr
    uint64_t *max_end;  // max over order[0..j] of p_vaddr + p_memsz
    uint32_t count;
  } load, tls;
};

namespace {

// Small tables are searched directly.
constexpr uint32_t kDirectSegmentSearch = 64;

bool build_kind(tov *file, const elf_file_data *data, uint64_t type, elf_segment_index::Kind *k) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < data->header.e_phnum; ++i) n += data->program_headers[i].p_type == type;
  k->count = n;
  k->order = static_cast<uint32_t *>(tov_pool_alloc(file, (n ? n : 1) * sizeof(uint32_t)));
  k->max_end = static_cast<uint64_t *>(tov_pool_alloc(file, (n ? n : 1) * sizeof(uint64_t)));
  if (!k->order || !k->max_end) return false;
  uint32_t j = 0;
  for (uint32_t i = 0; i < data->header.e_phnum; ++i)
    if (data->program_headers[i].p_type == type) k->order[j++] = i;
  const Elf_Internal_Phdr *p = data->program_headers;
  std::sort(k->order, k->order + n,
            [p](uint32_t a, uint32_t b) { return p[a].p_vaddr < p[b].p_vaddr; });
  uint64_t end = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Elf_Internal_Phdr &q = p[k->order[i]];
    uint64_t e = q.p_vaddr + q.p_memsz < q.p_vaddr ? UINT64_MAX : q.p_vaddr + q.p_memsz;
    if (e > end) end = e;
    k->max_end[i] = end;
  }
  return true;
}

// The first program header, in file order, that holds the section; -1 when none does.
int64_t holding_segment(tov *file, elf_file_data *data, const Elf_Internal_Shdr &h) {
  if (data->header.e_phnum <= kDirectSegmentSearch) {
    for (uint32_t i = 0; i < data->header.e_phnum; ++i)
      if (segment_holds(data->program_headers[i], h)) return i;
    return -1;
  }
  if (!data->segment_index) {
    auto *index =
        static_cast<elf_segment_index *>(tov_pool_zalloc(file, sizeof(elf_segment_index)));
    if (!index || !build_kind(file, data, PT_LOAD, &index->load) ||
        !build_kind(file, data, PT_TLS, &index->tls))
      return -1;
    data->segment_index = index;
  }
  const elf_segment_index::Kind &k =
      (h.sh_flags & SHF_TLS) ? data->segment_index->tls : data->segment_index->load;
  const Elf_Internal_Phdr *p = data->program_headers;
  // Headers starting at or below the section, walked down while one of them can still
  // reach its end.
  uint32_t *ub = std::upper_bound(k.order, k.order + k.count, h.sh_addr,
                                  [p](uint64_t a, uint32_t i) { return a < p[i].p_vaddr; });
  uint64_t need = h.sh_addr + h.sh_size < h.sh_addr ? UINT64_MAX : h.sh_addr + h.sh_size;
  int64_t best = -1;
  for (int64_t j = (ub - k.order) - 1; j >= 0 && k.max_end[j] >= need; --j) {
    uint32_t i = k.order[j];
    if ((best < 0 || i < best) && segment_holds(p[i], h)) best = i;
  }
  return best;
}

}  // namespace

namespace {

// The flags of a header's section from its type and its SHF_WRITE, SHF_ALLOC and
// SHF_EXECINSTR bits; kind 0 is any type but NOBITS (kind 1) and GROUP (kind 2).
constexpr flagword base_header_flags(unsigned kind, uint64_t shf) {
  flagword flags = 0;
  if (kind != 1) flags |= TOV_SF_FILE_DATA;
  if (kind == 2) flags |= TOV_SF_GROUP;
  if (shf & SHF_ALLOC) {
    flags |= TOV_SF_OCCUPIES_MEMORY;
    if (kind != 1) flags |= TOV_SF_LOADED;
  }
  if (!(shf & SHF_WRITE)) flags |= TOV_SF_READ_ONLY;
  if (shf & SHF_EXECINSTR)
    flags |= TOV_SF_CODE;
  else if (flags & TOV_SF_LOADED)
    flags |= TOV_SF_DATA;
  return flags;
}

constexpr uint64_t kBaseHeaderBits = SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR;
static_assert(kBaseHeaderBits == 7);

struct header_flag_table {
  flagword by_kind_and_bits[3][8];
  constexpr header_flag_table() : by_kind_and_bits{} {
    for (unsigned kind = 0; kind < 3; ++kind)
      for (unsigned bits = 0; bits < 8; ++bits)
        by_kind_and_bits[kind][bits] = base_header_flags(kind, bits);
  }
};
constexpr header_flag_table kHeaderFlags;

// The section flags that a header's type and sh_flags give (the name adds more).
inline flagword header_flags(uint32_t type, uint64_t shf) {
  static_assert(TOV_SF_THREAD_LOCAL == SHF_TLS);
  static_assert(TOV_SF_MERGEABLE == SHF_MERGE << 19 && TOV_SF_MERGE_STRINGS == SHF_STRINGS << 19);
  static_assert(TOV_SF_REMOVED_FROM_OUTPUT == SHF_EXCLUDE >> 16);
  unsigned kind = type == SHT_NOBITS ? 1 : type == SHT_GROUP ? 2 : 0;
  return kHeaderFlags.by_kind_and_bits[kind][shf & kBaseHeaderBits] |
         static_cast<flagword>(shf & SHF_TLS) |
         static_cast<flagword>((shf & (SHF_MERGE | SHF_STRINGS)) << 19) |
         static_cast<flagword>((shf & SHF_EXCLUDE) >> 16);
}

// The flags the name of a section without SHF_ALLOC gives it; `octets` is set for the
// names whose sections count their addresses in octets.
inline flagword unallocated_name_flags(const char *name, bool *octets) {
  if (name[0] != '.') return 0;
  constexpr flagword kDebug = TOV_SF_OCTET_UNITS | TOV_SF_DEBUG_INFO;
  switch (name[1]) {
    case 'd':
      return elf_name_starts_with(name, ".debug") ? kDebug : 0;
    case 'z':
      return elf_name_starts_with(name, ".zdebug") ? kDebug : 0;
    case 'g':
      if (elf_name_starts_with(name, ".gnu.debuglto_.debug_") ||
          elf_name_starts_with(name, ".gnu.linkonce.wi."))
        return kDebug;
      if (elf_name_starts_with(name, ".gnu.build.attributes")) {
        *octets = true;
        return TOV_SF_OCTET_UNITS;
      }
      return strcmp(name, ".gdb_index") == 0 ? TOV_SF_DEBUG_INFO : 0;
    case 'n':
      if (!elf_name_starts_with(name, ".note.gnu")) return 0;
      *octets = true;
      return TOV_SF_OCTET_UNITS;
    case 'l':
      return elf_name_starts_with(name, ".line") ? TOV_SF_DEBUG_INFO : 0;
    case 's':
      return elf_name_starts_with(name, ".stab") ? TOV_SF_DEBUG_INFO : 0;
    default:
      return 0;
  }
}

// Reads the notes of a new section. A note section of the usual few dozen bytes, held
// plainly in the file, is read on the stack; any other through the general reader.
bool parse_section_notes(tov *file, asection *section, const Elf_Internal_Shdr &header) {
  alignas(16) tov_byte small[256];
  const bool on_stack = !section->contents && !section->contents_mapped &&
                        (section->flags & TOV_SF_FILE_DATA) && section->size <= sizeof small &&
                        section->original_size == 0 &&
                        section->compression_state == TOV_COMPRESSION_NONE &&
                        !_tov_section_size_implausible(file, section);
  tov_byte *contents = nullptr;
  if (on_stack) {
    if (!tov_get_section_contents(file, section, small, 0, section->size)) return false;
    contents = small;
  } else if (!_tov_elf_mmap_section_contents(file, section, &contents)) {
    return false;
  }
  if (contents)
    _tov_elf_parse_notes(file, reinterpret_cast<char *>(contents), section->size,
                         static_cast<file_ptr>(header.sh_offset), header.sh_addralign);
  if (!on_stack) _tov_elf_munmap_section_contents(section, contents);
  return true;
}

}  // namespace

bool _tov_elf_create_section_from_header(tov *file, Elf_Internal_Shdr *header, const char *name,
                                         int index) {
  if (header->section) return true;
  asection *section = add_header_section(file, name, header);
  elf_section_info *info;
  if (section) {
    info = elf_section_info_of(section);
  } else {
    MakingFromHeader from_header;
    section = tov_add_section(file, name);
    if (!section) return false;
    header->section = section;
    info = elf_section_info_of(section);
    info->header = *header;
  }
  info->elf_index = static_cast<uint32_t>(index);
  section->file_offset = static_cast<file_ptr>(header->sh_offset);

  const uint64_t shf = header->sh_flags;
  flagword flags = header_flags(header->sh_type, shf);
  if (shf & (SHF_MERGE | SHF_STRINGS))
    section->entry_size = static_cast<uint32_t>(header->sh_entsize);

  elf_file_data *data = elf_file_data_of(file);
  if (shf & (SHF_GNU_RETAIN | SHF_GNU_MBIND)) {
    unsigned char osabi = data->header.e_ident[EI_OSABI];
    if ((osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) && (shf & SHF_GNU_RETAIN))
      data->object_flags |= ELF_OBJECT_HAS_GNU_RETAIN;
    if ((osabi == ELFOSABI_NONE || osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) &&
        (shf & SHF_GNU_MBIND))
      data->object_flags |= ELF_OBJECT_HAS_GNU_MBIND;
  }

  // Octets per byte only scale addresses: a file with no addresses in its section headers
  // nor program headers (a relocatable object) needs no lookup of them.
  unsigned opb = 1;
  if (header->sh_addr != 0 || data->program_headers) {
    opb = tov_file_target_byte_octets(file, nullptr);
    if (opb == 0) opb = 1;
  }
  if (!(shf & SHF_ALLOC)) {
    bool octets = false;
    flags |= unallocated_name_flags(name, &octets);
    if (octets) opb = 1;
  }

  // Octets per byte are 1 on every processor here: no division for them.
  section->virtual_address = opb == 1 ? header->sh_addr : header->sh_addr / opb;
  section->load_address = section->virtual_address;
  section->vma_set = 1;
  // The section is the file's own and the file is not being written (it was just added):
  // the size and the flags are set directly.
  section->size = header->sh_size;
  unsigned power = lowest_bit_log2(header->sh_addralign);
  if (power > 62) return false;
  section->align_log2 = power;

  if (name[0] == '.' && name[1] == 'g' && elf_name_starts_with(name, ".gnu.linkonce") &&
      !info->next_in_group)
    flags = (flags & ~TOV_SF_DUPLICATE_RULE) | TOV_SF_LINKED_ONCE;
  section->flags = flags;

  const elf_backend_data *backend = elf_backend_of(file);
  if (backend->section_flags &&
      (backend->section_flags_acts_on == 0 || (shf & backend->section_flags_acts_on)) &&
      !backend->section_flags(header))
    return false;

  if (header->sh_type == SHT_NOTE && header->sh_size != 0 &&
      !parse_section_notes(file, section, *header))
    return false;

  if (data->program_headers && (section->flags & TOV_SF_OCCUPIES_MEMORY) &&
      data->load_addresses_from_segments) {
    // Every holding header also contains the section's whole address range (a PT_LOAD
    // never holds a TLS section), so the first one found decides.
    int64_t i = holding_segment(file, data, *header);
    if (i >= 0) {
      const Elf_Internal_Phdr &p = data->program_headers[i];
      if (section->flags & TOV_SF_LOADED)
        section->load_address = (p.p_paddr + header->sh_offset - p.p_offset) / opb;
      else
        section->load_address = (p.p_paddr + header->sh_addr - p.p_vaddr) / opb;
    }
  }

  constexpr flagword kCompressible = TOV_SF_DEBUG_INFO | TOV_SF_OCTET_UNITS | TOV_SF_FILE_DATA;
  if ((section->flags & kCompressible) == kCompressible) {
    // Preparing compression may rewrite the section's copy of the header.
    elf_note_header_rewritten(data, static_cast<unsigned>(index));
    if (!_tov_elf_check_section_compression(file, section, name)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Loading one section header

namespace {

// The name of a section header: the fast case of tov_elf_section_string (a loaded
// section-name table) in line, the rest through it.
// While the section reserve allows the one-step sections, a loaded table is remembered in
// it: its contents stay in place and its last byte stays 0 for the file's life.
[[gnu::always_inline]] inline const char *header_name(tov *file, const elf_file_data *data,
                                                      unsigned offset) {
  auto &reserve = elf_section_reserve_access::current;
  if (reserve.names && reserve.file == file && offset != 0 && offset < reserve.names_size)
    return reserve.names + offset;
  unsigned table = data->header.e_shstrndx;
  if (offset != 0 && table < data->num_sections) {
    const Elf_Internal_Shdr *h = data->section_headers[table];
    if (h && h->contents && offset < h->sh_size && h->contents[h->sh_size - 1] == 0) {
      if (reserve.file == file && reserve.direct) {
        reserve.names = reinterpret_cast<const char *>(h->contents);
        reserve.names_size = h->sh_size;
      }
      return reinterpret_cast<const char *>(h->contents) + offset;
    }
  }
  return tov_elf_section_string(file, table, offset);
}


thread_local unsigned load_depth = 0;

struct DepthGuard {
  DepthGuard() { ++load_depth; }
  ~DepthGuard() { --load_depth; }
};

// A well-known table: the header-table entry is redirected to the file data's copy.
void redirect(elf_file_data *data, unsigned index, Elf_Internal_Shdr *copy) {
  *copy = *data->section_headers[index];
  data->section_headers[index] = copy;
}

bool load_symbol_table(tov *file, unsigned index, Elf_Internal_Shdr *h, const char *name,
                       bool dynamic) {
  elf_file_data *data = elf_file_data_of(file);
  uint32_t &current = dynamic ? data->dynsym_section : data->symbol_table_index;
  if (current == index) return true;
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  if (h->sh_entsize != layout->sym_size) return false;
  if (static_cast<uint64_t>(h->sh_info) * h->sh_entsize > h->sh_size) {
    if (h->sh_size != 0) return false;
    h->sh_info = 0;
    return true;
  }
  if (current != 0) {
    _tov_report_message(
        dynamic
            ? "%pB: warning: multiple dynamic symbol tables detected - ignoring the table in section %u"
            : "%pB: warning: multiple symbol tables detected - ignoring the table in section %u",
        file, index);
    return true;
  }
  current = index;
  Elf_Internal_Shdr *copy = dynamic ? &data->dynsymtab_hdr : &data->symbol_table_header;
  redirect(data, index, copy);
  file->flags |= TOV_FILE_HAS_SYMBOLS;
  if (dynamic || ((copy->sh_flags & SHF_ALLOC) && (file->flags & TOV_FILE_DYNAMIC))) {
    if (!_tov_elf_create_section_from_header(file, copy, name, static_cast<int>(index)))
      return false;
  }
  if (dynamic) return true;

  // The extended-index table of this symbol table: after it first, then before it.
  for (elf_shndx_entry *e = data->shndx_sections; e; e = e->next)
    if (e->header.sh_link == index) return true;
  unsigned after = 0, before = 0;
  for (uint32_t i = data->first_by_link ? data->first_by_link[index] : 0; i;
       i = data->next_by_link[i]) {
    const Elf_Internal_Shdr *o = data->section_headers[i];
    if (o->sh_type != SHT_SYMTAB_SHNDX || o->sh_link != index || i == index) continue;
    if (i > index) {
      after = i;
      break;
    }
    if (!before) before = i;
  }
  unsigned candidate = after ? after : before;
  if (candidate) return _tov_elf_load_section_header(file, candidate);
  return true;
}

bool load_string_table(tov *file, unsigned index, Elf_Internal_Shdr *h, const char *name) {
  elf_file_data *data = elf_file_data_of(file);
  if (h->section) return true;
  if (index == data->header.e_shstrndx) {
    redirect(data, index, &data->shstrtab_hdr);
    return true;
  }
  auto symtab_strings = [&] {
    redirect(data, index, &data->strtab_hdr);
    return true;
  };
  auto dynsym_strings = [&] {
    redirect(data, index, &data->dynstrtab_hdr);
    return _tov_elf_create_section_from_header(file, &data->dynstrtab_hdr, name,
                                               static_cast<int>(index));
  };
  if (data->section_headers[data->symbol_table_index]->sh_link == index) return symtab_strings();
  if (data->dynsym_section && data->section_headers[data->dynsym_section]->sh_link == index)
    return dynsym_strings();
  if (data->symbol_table_index && data->dynsym_section)
    return _tov_elf_create_section_from_header(file, h, name, static_cast<int>(index));
  for (uint32_t i = data->first_by_link[index]; i; i = data->next_by_link[i]) {
    if (data->section_headers[i]->sh_link != index) continue;
    if (i == index) return false;
    if (!_tov_elf_load_section_header(file, i)) return false;
    if (i == data->symbol_table_index) return symtab_strings();
    if (i == data->dynsym_section) return dynsym_strings();
  }
  return _tov_elf_create_section_from_header(file, data->section_headers[index], name,
                                             static_cast<int>(index));
}

// Loads header `index` as a dependency of another one, unless that load could only find
// its work done and give true: a header always made into a plain section that has its
// section, or the file's symbol table. A relocation table names both, and most of them
// name a target and a symbol table loaded before.
bool load_dependency(tov *file, unsigned index) {
  const elf_file_data *data = elf_file_data_of(file);
  if (index < data->num_sections && !data->sections_in_progress[index] &&
      load_depth < ELF_LOAD_DEPTH_LIMIT) {
    const Elf_Internal_Shdr *h = data->section_headers[index];
    switch (h->sh_type) {
      case SHT_PROGBITS:
      case SHT_HASH:
      case SHT_NOTE:
      case SHT_NOBITS:
      case SHT_INIT_ARRAY:
      case SHT_FINI_ARRAY:
      case SHT_PREINIT_ARRAY:
      case SHT_GNU_HASH:
      case SHT_GNU_LIBLIST:
      case SHT_GROUP:
        if (h->section && h->sh_type != elf_backend_of(file)->obj_attrs_section_type) return true;
        break;
      case SHT_SYMTAB:
        if (data->symbol_table_index == index) return true;
        break;
      default:
        break;
    }
  }
  return _tov_elf_load_section_header(file, index);
}

// Whether the first load of symbol table header `index` (of the file's first symbol table)
// can be done in one step by load_first_symbol_table: the general load would only take
// the table as the file's symbol table, with no section to make for it and no
// extended-index table to load after it.
bool first_symbol_table_direct(const tov *file, const elf_file_data *data, unsigned index) {
  const Elf_Internal_Shdr *h = data->section_headers[index];
  if (index == 0 || h->sh_type != SHT_SYMTAB || data->symbol_table_index != 0 ||
      data->shndx_sections || h->sh_entsize != elf_backend_of(file)->layout->sym_size ||
      static_cast<uint64_t>(h->sh_info) * h->sh_entsize > h->sh_size ||
      ((h->sh_flags & SHF_ALLOC) && (file->flags & TOV_FILE_DYNAMIC)))
    return false;
  if (data->first_by_link)
    for (uint32_t i = data->first_by_link[index]; i; i = data->next_by_link[i])
      if (data->section_headers[i]->sh_type == SHT_SYMTAB_SHNDX) return false;
  return true;
}

// The one-step first load of a symbol table that first_symbol_table_direct allows.
inline void load_first_symbol_table(tov *file, elf_file_data *data, unsigned index) {
  data->symbol_table_index = index;
  redirect(data, index, &data->symbol_table_header);
  file->flags |= TOV_FILE_HAS_SYMBOLS;
}

// Attaches relocation table header `index` to the free slot of its target section.
[[gnu::always_inline]] inline bool attach_reloc_table(tov *file, elf_file_data *data,
                                                      const elf_class_layout *layout,
                                                      unsigned index, const Elf_Internal_Shdr &h,
                                                      asection *target, Elf_Internal_Shdr **slot) {
  auto *copy = static_cast<Elf_Internal_Shdr *>(tov_pool_alloc(file, sizeof(Elf_Internal_Shdr)));
  if (!copy) return false;
  *copy = h;
  *slot = copy;
  data->section_headers[index] = copy;
  uint32_t entries = h.sh_entsize ? static_cast<uint32_t>(h.sh_size / h.sh_entsize) : 0;
  target->reloc_count += entries * layout->relocs_per_external;
  target->flags |= TOV_SF_HAS_RELOCATIONS;
  target->input_relocs = nullptr;
  target->reloc_file_offset = static_cast<file_ptr>(h.sh_offset);
  if (h.sh_type == SHT_RELA && h.sh_size != 0) target->uses_rela = 1;
  file->flags |= TOV_FILE_HAS_RELOCS;
  return true;
}

bool load_reloc_table(tov *file, unsigned index, Elf_Internal_Shdr *h, const char *name) {
  elf_file_data *data = elf_file_data_of(file);
  const elf_backend_data *backend = elf_backend_of(file);
  const elf_class_layout *layout = backend->layout;
  if (h->sh_type == SHT_RELR) {
    if (h->sh_entsize != layout->arch_bits / 8u) return false;
  } else if (h->sh_entsize != layout->rel_size && h->sh_entsize != layout->rela_size) {
    return false;
  }
  auto plain = [&] {
    return _tov_elf_create_section_from_header(file, h, name, static_cast<int>(index));
  };
  if (h->sh_link >= data->num_sections) {
    _tov_report_message("%pB: invalid link %u for reloc section %s (index %u)", file, h->sh_link,
                        name, index);
    return plain();
  }
  uint32_t link_type = data->section_headers[h->sh_link]->sh_type;
  if ((link_type == SHT_SYMTAB || link_type == SHT_DYNSYM) && !load_dependency(file, h->sh_link))
    return false;
  if (((file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) && (h->sh_flags & SHF_ALLOC)) ||
      (h->sh_flags & SHF_COMPRESSED) || h->sh_type == SHT_RELR || h->sh_link == 0 ||
      h->sh_link != data->symbol_table_index || h->sh_info == 0 ||
      h->sh_info >= data->num_sections || data->section_headers[h->sh_info]->sh_type == SHT_REL ||
      data->section_headers[h->sh_info]->sh_type == SHT_RELA)
    return plain();
  if (!load_dependency(file, h->sh_info)) return false;
  asection *target = data->section_headers[h->sh_info]->section;
  if (!target) return false;
  elf_section_info *ti = elf_section_info_of(target);
  Elf_Internal_Shdr **slot = h->sh_type == SHT_RELA ? &ti->rela.header : &ti->rel.header;
  if (*slot) {
    // The same table seen again through a dependency is no second table.
    if (*slot == data->section_headers[index]) return true;
    if (backend->init_secondary_reloc_section &&
        backend->init_secondary_reloc_section(file, h, name, index))
      ti->has_secondary_relocs = true;
    else
      _tov_report_message(
          "%pB: warning: secondary relocation section '%s' for section %pA found - ignoring", file,
          name, target);
    return true;
  }
  return attach_reloc_table(file, data, layout, index, *h, target, slot);
}

// Relocation table header `index` (of 0 to 3 levels of dependencies, see
// load_reloc_table) attached in one step, as the general load would attach it, when that
// load could only find the table's symbol table made (or load it in one step, see
// first_symbol_table_direct) and the target section made, and attach the table to the
// target's free slot. Nothing when the general load is needed; else the result.
// The loop marks are left alone, as no other header is loaded.
std::optional<bool> direct_reloc_table(tov *file, elf_file_data *data, unsigned index,
                                       Elf_Internal_Shdr *h) {
  const elf_backend_data *backend = elf_backend_of(file);
  const elf_class_layout *layout = backend->layout;
  const unsigned link = h->sh_link, info = h->sh_info, n = data->num_sections;
  // One level down is what the dependency loads would see.
  if ((h->sh_entsize != layout->rel_size && h->sh_entsize != layout->rela_size) || link == 0 ||
      link >= n || info == 0 || info >= n || (h->sh_flags & SHF_COMPRESSED) ||
      ((file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) && (h->sh_flags & SHF_ALLOC)) ||
      load_depth + 1 >= ELF_LOAD_DEPTH_LIMIT || data->sections_in_progress[link] ||
      data->sections_in_progress[info])
    return std::nullopt;
  const Elf_Internal_Shdr *target_header = data->section_headers[info];
  const uint32_t target_type = target_header->sh_type;
  if (data->section_headers[link]->sh_type != SHT_SYMTAB || target_type >= 32 ||
      !(elf_section_reserve_access::current.plain_types >> target_type & 1) ||
      !target_header->section)
    return std::nullopt;
  asection *target = target_header->section;
  elf_section_info *ti = elf_section_info_of(target);
  Elf_Internal_Shdr **slot = h->sh_type == SHT_RELA ? &ti->rela.header : &ti->rel.header;
  if (*slot) return std::nullopt;
  // The symbol table not yet loaded is loaded first, as the general load would load it
  // as a dependency, when that takes one step too.
  const bool load_symbols = link != data->symbol_table_index;
  if (load_symbols && !first_symbol_table_direct(file, data, link)) return std::nullopt;
  if (!header_name(file, data, h->sh_name)) return false;
  if (load_symbols) {
    if (!header_name(file, data, data->section_headers[link]->sh_name)) return false;
    load_first_symbol_table(file, data, link);
  }
  return attach_reloc_table(file, data, layout, index, *h, target, slot);
}

bool load_dynamic(tov *file, unsigned index, Elf_Internal_Shdr *h, const char *name) {
  elf_file_data *data = elf_file_data_of(file);
  if (!_tov_elf_create_section_from_header(file, h, name, static_cast<int>(index))) return false;
  if (h->sh_link >= data->num_sections) {
    tov_arch_kind arch = tov_get_arch(file);
    return (arch == 5 || arch == 8) && (h->sh_link == 0xff00 || h->sh_link == 0xff01);
  }
  if (data->section_headers[h->sh_link]->sh_type == SHT_STRTAB) return true;
  uint32_t dynsym = data->dynsym_section ? data->dynsym_section : data->first_dynsym;
  if (dynsym) {
    h->sh_link = data->section_headers[dynsym]->sh_link;
    elf_note_header_rewritten(data, index);
  }
  return true;
}

bool load_other(tov *file, unsigned index, Elf_Internal_Shdr *h, const char *name) {
  const elf_backend_data *backend = elf_backend_of(file);
  if (backend->make_section_for_header &&
      backend->make_section_for_header(file, h, name, static_cast<int>(index)))
    return true;
  auto unknown = [&] {
    _tov_report_message("%pB: unknown type [%#x] section `%s'", file, h->sh_type, name);
    return false;
  };
  auto plain = [&] {
    return _tov_elf_create_section_from_header(file, h, name, static_cast<int>(index));
  };
  if (h->sh_type >= SHT_LOUSER) return (h->sh_flags & SHF_ALLOC) ? unknown() : plain();
  if (h->sh_type >= SHT_LOOS && h->sh_type <= SHT_HIOS)
    return (h->sh_flags & SHF_OS_NONCONFORMING) ? unknown() : plain();
  return unknown();
}

bool load_by_type(tov *file, unsigned index, Elf_Internal_Shdr *h, const char *name) {
  elf_file_data *data = elf_file_data_of(file);
  const elf_backend_data *backend = elf_backend_of(file);
  auto plain = [&] {
    return _tov_elf_create_section_from_header(file, h, name, static_cast<int>(index));
  };
  uint32_t type = h->sh_type;
  if (type == SHT_GNU_ATTRIBUTES || type == backend->obj_attrs_section_type) {
    if (!plain()) return false;
    _tov_elf_parse_attributes(file, h);
    return true;
  }
  switch (type) {
    case SHT_NULL:
    case SHT_SHLIB:
      return true;
    case SHT_PROGBITS:
    case SHT_HASH:
    case SHT_NOTE:
    case SHT_NOBITS:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_GNU_HASH:
    case SHT_GNU_LIBLIST:
    case SHT_GROUP:
      return plain();
    case SHT_SYMTAB:
      return load_symbol_table(file, index, h, name, false);
    case SHT_DYNSYM:
      return load_symbol_table(file, index, h, name, true);
    case SHT_SYMTAB_SHNDX: {
      for (elf_shndx_entry *e = data->shndx_sections; e; e = e->next)
        if (e->index == index) return true;
      auto *entry = static_cast<elf_shndx_entry *>(tov_pool_zalloc(file, sizeof(elf_shndx_entry)));
      if (!entry) return false;
      entry->index = index;
      entry->header = *h;
      entry->next = data->shndx_sections;
      data->shndx_sections = entry;
      data->section_headers[index] = &entry->header;
      return true;
    }
    case SHT_STRTAB:
      return load_string_table(file, index, h, name);
    case SHT_REL:
    case SHT_RELA:
    case SHT_RELR:
      return load_reloc_table(file, index, h, name);
    case SHT_DYNAMIC:
      return load_dynamic(file, index, h, name);
    case SHT_GNU_verdef:
    case SHT_GNU_verneed: {
      bool def = type == SHT_GNU_verdef;
      if (h->sh_info != 0) (def ? data->dynverdef_section : data->dynverref_section) = index;
      (def ? data->dynverdef_hdr : data->dynverref_hdr) = *h;
      return plain();
    }
    case SHT_GNU_versym:
      if (h->sh_entsize != 2) return false;
      data->dynversym_section = index;
      data->dynversym_hdr = *h;
      return plain();
    default:
      return load_other(file, index, h, name);
  }
}

}  // namespace


namespace {

// The file's symbol table (first seen or seen again), or the section-name table, loaded in
// one step where the general load would find its work done or only take the table and
// redirect its entry. Nothing when the general load is needed; else the result.
std::optional<bool> direct_table(tov *file, elf_file_data *data, unsigned index,
                                 Elf_Internal_Shdr *h) {
  if (h->sh_type == SHT_SYMTAB) {
    if (data->symbol_table_index == index) return header_name(file, data, h->sh_name) != nullptr;
    if (!first_symbol_table_direct(file, data, index)) return std::nullopt;
    if (!header_name(file, data, h->sh_name)) return false;
    load_first_symbol_table(file, data, index);
    return true;
  }
  if (index != data->header.e_shstrndx || h->section) return std::nullopt;
  if (!header_name(file, data, h->sh_name)) return false;
  redirect(data, index, &data->shstrtab_hdr);
  return true;
}

// The general load of header `index` (see _tov_elf_load_section_header), with the marks
// that catch dependency loops.
[[gnu::noinline]] bool load_marked(tov *file, elf_file_data *data, unsigned index) {
  if (data->sections_in_progress[index] || load_depth >= ELF_LOAD_DEPTH_LIMIT) {
    _tov_report_message("%pB: warning: loop in section dependencies detected", file);
    return false;
  }
  DepthGuard depth;
  data->sections_in_progress[index] = 1;
  Elf_Internal_Shdr *h = data->section_headers[index];
  const char *name = header_name(file, data, h->sh_name);
  bool result = name && load_by_type(file, index, h, name);
  data->sections_in_progress[index] = 0;
  return result;
}

}  // namespace

bool _tov_elf_load_section_header(tov *file, unsigned index) {
  elf_file_data *data = elf_file_data_of(file);
  if (!data->section_headers || index >= data->num_sections) return false;
  // A header always made into a plain section loads no other header while its section is
  // made, so nothing could see its mark or the depth: while the section reserve allows
  // the one-step sections, such a header goes without them.
  // Most relocation tables likewise only attach themselves to a section made before.
  Elf_Internal_Shdr *h = data->section_headers[index];
  const auto &reserve = elf_section_reserve_access::current;
  if (reserve.file == file && !data->sections_in_progress[index] &&
      load_depth < ELF_LOAD_DEPTH_LIMIT) {
    if (h->sh_type < 32) {
      if (reserve.plain_types >> h->sh_type & 1) {
        const char *name = header_name(file, data, h->sh_name);
        return name && _tov_elf_create_section_from_header(file, h, name, static_cast<int>(index));
      }
      if (reserve.reloc_types >> h->sh_type & 1)
        if (std::optional<bool> result = direct_reloc_table(file, data, index, h)) return *result;
      if (reserve.table_types >> h->sh_type & 1)
        if (std::optional<bool> result = direct_table(file, data, index, h)) return *result;
    } else if (reserve.direct && (h->sh_type == SHT_GNU_ATTRIBUTES ||
                                  h->sh_type == elf_backend_of(file)->obj_attrs_section_type)) {
      // An attributes section is a plain section whose contents are parsed after it is
      // made: neither step loads another header.
      const char *name = header_name(file, data, h->sh_name);
      if (!name || !_tov_elf_create_section_from_header(file, h, name, static_cast<int>(index)))
        return false;
      _tov_elf_parse_attributes(file, h);
      return true;
    }
  }
  return load_marked(file, data, index);
}
