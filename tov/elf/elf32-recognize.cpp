// ELF32 header recognition of object and core files, the section-header conversion that
// warns about sections past the end of the file, the core-file queries and the build-id
// reader of an executable image inside a core file.
//
// Nothing in the headers is trusted: every count, offset and size is checked against
// what was read before it sizes a loop or an allocation, and the section-header and
// program-header tables are each read in one go.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tov/cursor.h"
#include "tov/early-refusal.h"
#include "tov/elf/elf-notes.h"
#include "tov/elf/elf-read.h"
#include "tov/elf/elf-swap.h"

thread_local bool _tov_elf_settle_compares_every_header = false;

namespace {

constexpr uint32_t kMaxSectionCount = 53687091;  // section headers that fit in 2 GiB
constexpr uint32_t kMaxCoreSegmentCount = 0x3ffffff;

tov_cleanup wrong_format() {
  tov_set_error(TOV_ERR_WRONG_FORMAT);
  return nullptr;
}

// A short read of the ELF header is "wrong format" unless the system failed.
tov_cleanup short_header() {
  if (tov_get_error() != TOV_ERR_SYSTEM_CALL) tov_set_error(TOV_ERR_WRONG_FORMAT);
  return nullptr;
}

bool magic_ok(const unsigned char *ident) {
  return ident[EI_MAG0] == ELFMAG0 && ident[EI_MAG1] == ELFMAG1 && ident[EI_MAG2] == ELFMAG2 &&
         ident[EI_MAG3] == ELFMAG3 && ident[EI_CLASS] == ELFCLASS32;
}

bool byte_order_ok(const unsigned char *ident, tov_byte_order order) {
  if (ident[EI_DATA] == ELFDATA2LSB) return order == TOV_ORDER_LITTLE_ENDIAN;
  if (ident[EI_DATA] == ELFDATA2MSB) return order == TOV_ORDER_BIG_ENDIAN;
  return false;
}

// The tests of the header's identification bytes that refuse a file before anything is
// kept of it; detection also applies them to the first bytes it has read.
bool object_ident_refused(const unsigned char *ident, tov_byte_order order) {
  return !magic_ok(ident) || ident[EI_VERSION] != EV_CURRENT || !byte_order_ok(ident, order);
}
bool core_ident_refused(const unsigned char *ident, tov_byte_order order) {
  return !magic_ok(ident) || !byte_order_ok(ident, order);
}

bool machine_ok(const elf_backend_data *backend, unsigned machine) {
  if (backend->elf_machine_code == 0 || machine == backend->elf_machine_code) return true;
  return (backend->alternate_machine_code_1 && machine == backend->alternate_machine_code_1) ||
         (backend->alternate_machine_code_2 && machine == backend->alternate_machine_code_2);
}

bool seek_to(tov *file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return false;
  }
  return tov_seek(file, static_cast<file_ptr>(offset), SEEK_SET) == 0;
}

// Reads e_phnum program headers at e_phoff into the file data (one read, then convert).
bool read_program_headers(tov *file, elf_file_data *data) {
  uint32_t count = data->header.e_phnum;
  tov_byte *table = _tov_elf_read_table(file, data->header.e_phoff,
                                        static_cast<uint64_t>(count) * ELF32_PHDR_SIZE);
  if (!table) return false;
  auto *headers =
      static_cast<Elf_Internal_Phdr *>(tov_pool_zalloc(file, count * sizeof(Elf_Internal_Phdr)));
  if (!headers) {
    free(table);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i)
    tov_elf32_swap_phdr_in(file, table + static_cast<size_t>(i) * ELF32_PHDR_SIZE, &headers[i]);
  free(table);
  data->program_headers = headers;
  return true;
}

// Whether the load addresses of allocated sections come from the program headers: not
// when every p_paddr is 0 and more than one non-empty PT_LOAD exists.
bool load_addresses_from_segments(const elf_file_data *data) {
  unsigned loads = 0;
  for (uint32_t i = 0; i < data->header.e_phnum; ++i) {
    const Elf_Internal_Phdr &p = data->program_headers[i];
    if (p.p_paddr != 0) return true;
    if (p.p_type == PT_LOAD && p.p_memsz != 0) ++loads;
  }
  return loads <= 1;
}

bool segment_past_end(const Elf_Internal_Phdr &p, ufile_ptr readable) {
  return p.p_filesz != 0 && (readable < p.p_filesz || p.p_offset > readable - p.p_filesz);
}

// Warns once about a section header whose contents lie past the end of the file, of
// `readable` bytes (0 unknown).
inline void warn_if_past_end(tov *file, const Elf_Internal_Shdr &header, ufile_ptr readable) {
  if (header.sh_type == SHT_NOBITS || readable == 0) return;
  if (readable < header.sh_offset || header.sh_size > readable - header.sh_offset)
    _tov_elf_warn_corrupt_once(file, "warning: %pB has a section extending past end of file");
}

// Memory that lives only while one file is recognized (the section-header table as read
// and its converted entries). Each kind is kept per thread, up to a bound, and lent to the
// next recognition: recognizing the members of an archive one after another then does
// not allocate and free it for every member. A recognition inside another, or a larger
// need, gets memory of its own. Without keeping (the address sanitizer) each use is a
// block of its own, so that a use after the recognition is still seen.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOV_ELF_NO_KEPT_SCRATCH 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TOV_ELF_NO_KEPT_SCRATCH)
constexpr size_t kKeptScratch = 0;
#else
constexpr size_t kKeptScratch = 64 * 1024;
#endif

struct scratch_store {
  void *data = nullptr;
  size_t size = 0;
  bool lent = false;
};
thread_local scratch_store scratch_stores[2];

class scratch {
 public:
  explicit scratch(unsigned kind) : store_(&scratch_stores[kind]) {}
  scratch(const scratch &) = delete;
  scratch &operator=(const scratch &) = delete;
  ~scratch() { reset(); }

  // `size` bytes, not cleared; null with "out of memory" when none can be had.
  void *take(size_t size) {
    reset();
    if (size <= kKeptScratch && !store_->lent) {
      if (store_->size < size) {
        void *grown = tov_realloc(store_->data, size);
        if (!grown) return nullptr;
        store_->data = grown;
        store_->size = size;
      }
      store_->lent = true;
      bytes_ = store_->data;
      return bytes_;
    }
    own_ = tov_malloc(size);
    bytes_ = own_;
    return bytes_;
  }
  // Holds a block of the caller's from malloc, freed with the scratch.
  void adopt(void *block) {
    reset();
    own_ = block;
    bytes_ = block;
  }
  void reset() {
    if (own_)
      free(own_);
    else if (bytes_)
      store_->lent = false;
    own_ = bytes_ = nullptr;
  }
  void *get() const { return bytes_; }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  scratch_store *store_;
  void *own_ = nullptr;
  void *bytes_ = nullptr;
};

// Reads `count` bytes at `offset` that are known to lie inside the file into scratch.
tov_byte *read_inside(tov *file, uint64_t offset, uint64_t count, scratch &into) {
  if (!seek_to(file, offset)) return nullptr;
  auto *bytes = static_cast<tov_byte *>(into.take(count ? count : 1));
  if (!bytes) return nullptr;
  if (!_tov_elf_read_exact(file, bytes, count)) {
    into.reset();
    return nullptr;
  }
  return bytes;
}

// Whether two headers hold the same bytes, compared a word at a time (the header is a
// few words; a call of memcmp for each section costs more than the comparison).
bool same_bytes(const Elf_Internal_Shdr &a, const Elf_Internal_Shdr &b) {
  static_assert(sizeof(Elf_Internal_Shdr) % sizeof(uint64_t) == 0);
  const auto *pa = reinterpret_cast<const unsigned char *>(&a);
  const auto *pb = reinterpret_cast<const unsigned char *>(&b);
  uint64_t difference = 0;
  for (size_t i = 0; i < sizeof a; i += sizeof(uint64_t)) {
    uint64_t x, y;
    memcpy(&x, pa + i, sizeof x);
    memcpy(&y, pb + i, sizeof y);
    difference |= x ^ y;
  }
  return difference == 0;
}

// What the pass over the section headers finds.
struct header_pass {
  uint32_t converted;  // entries converted: all of them, or up to the first bad one
  uint32_t plain;      // headers that will likely become sections
  uint32_t dynsym;     // the first SHT_DYNSYM header, 0 none
  uint64_t flags;      // the flags of all headers together
  bool groups, past, misaligned, broken;
};

// Converts entries 1 to n-1 of the raw table into `headers` (entry 0 is converted
// already), points `pointers` at them, and checks each: its contents against the
// readable size, an allocated section's alignment against the page size, and its links,
// up to the first header whose links are out of range.
template <class O>
header_pass convert_headers(const tov_byte *raw_table, Elf_Internal_Shdr *headers,
                            Elf_Internal_Shdr **pointers, uint32_t n, ufile_ptr readable,
                            uint64_t min_page, bool sign_extend) {
  // Types that make no section of their own as a rule (symbol, string and relocation
  // tables) and SHT_NULL, as bits of the types below 32.
  constexpr uint32_t kNotPlain = (1u << SHT_NULL) | (1u << SHT_SYMTAB) | (1u << SHT_STRTAB) |
                                 (1u << SHT_REL) | (1u << SHT_RELA);
  constexpr uint32_t kRelocTypes = (1u << SHT_REL) | (1u << SHT_RELA);
  constexpr uint32_t kRareTypes = (1u << SHT_GROUP) | (1u << SHT_DYNSYM);
  // Page sizes are powers of two: the remainder is then a mask, not a division.
  const bool page_mask = (min_page & (min_page - 1)) == 0;
  const uint64_t page_low = min_page - 1;
  header_pass r{};
  uint32_t i = 1;
  const tov_byte *raw = raw_table + ELF32_SHDR_SIZE;
  for (; i < n; ++i, raw += ELF32_SHDR_SIZE) {
    Elf_Internal_Shdr &s = headers[i];
    elf32_shdr_in<O>(raw, sign_extend, &s);
    pointers[i] = &s;
    const uint32_t type = s.sh_type;
    const uint64_t flags = s.sh_flags;
    const uint64_t offset = s.sh_offset;
    const uint64_t bytes = s.sh_size;
    const uint32_t bit = type < 32 ? 1u << type : 0;  // the type among the low ones
    r.flags |= flags;
    r.plain += !(bit & kNotPlain);
    if (bit & kRareTypes) [[unlikely]] {
      if (type == SHT_GROUP)
        r.groups = true;
      else if (!r.dynsym)
        r.dynsym = i;
    }
    if (type != SHT_NOBITS) {
      // Both are 32-bit values: their sum cannot wrap.
      if (offset + bytes > readable) [[unlikely]]
        r.past = true;
      if ((flags & SHF_ALLOC) && bytes != 0 &&
          (page_mask ? (s.sh_addr - offset) & page_low : (s.sh_addr - offset) % min_page) != 0)
        r.misaligned = true;
    }
    // The link, and the info where it names a header, must both be in range.
    const uint32_t info = ((flags & SHF_INFO_LINK) || (bit & kRelocTypes)) ? s.sh_info : 0;
    if (std::max<uint32_t>(s.sh_link, info) >= n) [[unlikely]] {
      r.broken = true;
      ++i;
      break;
    }
  }
  r.converted = i;
  return r;
}

// An entry that may differ from its section's copy: it points to that copy when the two
// are equal, else to a copy of its own from the file's pool.
[[gnu::noinline]] bool settle_entry(tov *file, Elf_Internal_Shdr *&entry) {
  const asection *section = entry->section;
  elf_section_info *si = section ? elf_section_info_of(section) : nullptr;
  if (si && same_bytes(si->header, *entry)) {
    entry = &si->header;
    return true;
  }
  auto *copy = static_cast<Elf_Internal_Shdr *>(tov_pool_alloc(file, sizeof *entry));
  if (!copy) return false;
  *copy = *entry;
  entry = copy;
  return true;
}

// Once every header is loaded, the table read from the file gives way: an entry of a
// section points to the section's own copy when the two agree (most sections, so the
// headers are held once), any other entry to a copy of its own from the file's pool.
bool settle_headers(tov *file, const Elf_Internal_Shdr *table) {
  elf_file_data *data = elf_file_data_of(file);
  const uint32_t n = data->num_sections;
  const tov_byte *rewritten = data->headers_rewritten;
  const bool compare_all = _tov_elf_settle_compares_every_header || !rewritten;
  data->headers_rewritten = nullptr;
  // Walked by pointers: the entry, the header of the table it started at, its mark.
  Elf_Internal_Shdr **entry_at = data->section_headers;
  Elf_Internal_Shdr **const end = entry_at + n;
  const Elf_Internal_Shdr *own = table;
  for (uint32_t i = 0; entry_at != end; ++entry_at, ++own, ++i) {
    Elf_Internal_Shdr *&entry = *entry_at;
    if (entry != own) continue;  // redirected while loading
    // An entry nothing wrote since its section was made still equals the section's copy.
    if (const asection *section = entry->section; section && !compare_all && !rewritten[i]) {
      if (elf_section_info *si = elf_section_info_of(section)) {
        entry = &si->header;
        continue;
      }
    }
    if (!settle_entry(file, entry)) return false;
  }
  return true;
}

}  // namespace

void tov_elf32_swap_shdr_in(tov *file, const void *external, Elf_Internal_Shdr *header) {
  _tov_elf32_convert_shdr(file, external, header);
  if (header->sh_type != SHT_NOBITS) warn_if_past_end(file, *header, tov_readable_size(file));
}

tov_cleanup tov_elf32_recognize_object(tov *file) {
  const elf_backend_data *backend = elf_backend_of(file);
  unsigned char external[ELF32_EHDR_SIZE];
  if (!_tov_elf_read_exact(file, external, sizeof external)) return short_header();
  if (object_ident_refused(external, file->target->header_endianness)) return wrong_format();
  if (!file->target->init_new_file[TOV_FORMAT_OBJECT](file)) return nullptr;

  elf_file_data *data = elf_file_data_of(file);
  Elf_Internal_Ehdr &h = data->header;
  tov_elf32_swap_ehdr_in(file, external, &h);
  if (h.e_type == ET_CORE) return wrong_format();
  if (h.e_type == ET_REL && h.e_shoff < ELF32_EHDR_SIZE) return wrong_format();
  if (h.e_shnum != 0 && h.e_shentsize != ELF32_SHDR_SIZE) return wrong_format();
  if (h.e_shnum != 0 && h.e_shoff < ELF32_EHDR_SIZE) return wrong_format();
  if (backend->layout->arch_bits != 32) return wrong_format();
  if (!machine_ok(backend, h.e_machine)) return wrong_format();

  if (h.e_type == ET_EXEC)
    file->flags |= TOV_FILE_EXECUTABLE;
  else if (h.e_type == ET_DYN)
    file->flags |= TOV_FILE_DYNAMIC;
  if (h.e_phnum != 0) file->flags |= TOV_FILE_PAGED;

  bool arch_set =
      file->target->set_architecture(file, static_cast<tov_arch_kind>(backend->arch), 0);
  if (!arch_set && backend->elf_machine_code) return nullptr;
  if (arch_set && backend->elf_machine_code && backend->elf_osabi &&
      backend->elf_osabi != h.e_ident[EI_OSABI])
    return wrong_format();

  ufile_ptr readable = tov_readable_size(file);
  uint32_t plain_sections = 0;            // headers that will likely become sections
  bool link_order = true, groups = true;  // whether a header may have either
  Elf_Internal_Shdr first{};
  scratch headers_scratch(0);
  Elf_Internal_Shdr *headers = nullptr;
  // The section-header table as read from the file, when it was read at once.
  scratch table(1);
  // The table in place in the file's mapping, instead, with the mapping's damage mark.
  const tov_byte *view = nullptr;
  const volatile int *view_mark = nullptr;
  uint64_t table_bytes = 0;
  if (h.e_shoff >= ELF32_EHDR_SIZE) {
    if (h.e_shnum > 1 && h.e_shnum <= kMaxSectionCount && readable != 0 && h.e_shoff <= readable &&
        static_cast<uint64_t>(h.e_shnum) * ELF32_SHDR_SIZE <= readable - h.e_shoff) {
      // A table of several entries that lies inside the file is read in one go: its
      // first entry need not be read by itself, nor its last be probed. Where the file's
      // mapping serves the table, it is converted in place, as the read would leave the
      // file (its position past the table, no error), and read after all when the
      // mapping turns out cut short under the entries looked at.
      table_bytes = static_cast<uint64_t>(h.e_shnum) * ELF32_SHDR_SIZE;
      view = _tov_view_bytes(file, h.e_shoff, table_bytes, &view_mark);
      if (view) {
        tov_set_error(TOV_ERR_NONE);
        _tov_elf32_convert_shdr(file, view, &first);
        if (!_tov_view_intact(view, ELF32_SHDR_SIZE, view_mark)) view = nullptr;
      }
      if (!view) {
        if (!read_inside(file, h.e_shoff, table_bytes, table)) return nullptr;
        _tov_elf32_convert_shdr(file, table.get(), &first);
      }
      warn_if_past_end(file, first, readable);  // the size taken above, as for the others
    } else {
      unsigned char raw[ELF32_SHDR_SIZE];
      if (!seek_to(file, h.e_shoff) || !_tov_elf_read_exact(file, raw, sizeof raw)) return nullptr;
      tov_elf32_swap_shdr_in(file, raw, &first);
    }
    if (h.e_shnum == 0) {
      if (first.sh_size == 0 || first.sh_size >= 0xffffff00u) return wrong_format();
      h.e_shnum = static_cast<uint32_t>(first.sh_size);
    }
    if (h.e_shstrndx == SHN_XINDEX_EXTERNAL) h.e_shstrndx = first.sh_link;
    if (h.e_phnum == PN_XNUM && first.sh_info != 0) h.e_phnum = first.sh_info;
    if (h.e_shnum > 1 && !table && !view) {
      if (h.e_shnum > kMaxSectionCount) return wrong_format();
      uint64_t last = h.e_shoff + static_cast<uint64_t>(h.e_shnum - 1) * ELF32_SHDR_SIZE;
      if (last <= h.e_shoff) return wrong_format();
      unsigned char probe[ELF32_SHDR_SIZE];
      if (!seek_to(file, last) || !_tov_elf_read_exact(file, probe, sizeof probe)) return nullptr;
    }
  } else if (h.e_shstrndx != 0) {
    return wrong_format();
  }

  if (h.e_shnum != 0) {
    // The whole table in one read; its last entry was seen to exist above, so the size
    // is bounded by the file.
    if (!table && !view)
      table.adopt(
          _tov_elf_read_table(file, h.e_shoff, static_cast<uint64_t>(h.e_shnum) * ELF32_SHDR_SIZE));
    if (!table && !view) return nullptr;
    uint32_t n = h.e_shnum;
    // Every entry is written below (entry 0 from the header already read). The entries
    // serve the loading alone: see settle_headers.
    headers = static_cast<Elf_Internal_Shdr *>(headers_scratch.take(n * sizeof(Elf_Internal_Shdr)));
    // One block of the file's pool: the entry pointers, then what starts cleared: the two
    // arrays of the sh_link chains, the loop guard and the marks of entries written late.
    const size_t pointer_bytes = size_t{n} * sizeof(Elf_Internal_Shdr *);
    const size_t cleared_bytes = size_t{n} * (2 * sizeof(uint32_t) + 2);
    auto *block = static_cast<tov_byte *>(tov_pool_alloc(file, pointer_bytes + cleared_bytes));
    if (!headers || !block) return nullptr;
    memset(block + pointer_bytes, 0, cleared_bytes);
    auto **pointers = reinterpret_cast<Elf_Internal_Shdr **>(block);
    auto *first_by_link = reinterpret_cast<uint32_t *>(block + pointer_bytes);
    uint32_t *next_by_link = first_by_link + n;
    tov_byte *progress = reinterpret_cast<tov_byte *>(next_by_link + n);
    data->num_sections = n;
    data->section_headers = pointers;
    data->sections_in_progress = progress;
    data->headers_rewritten = progress + n;
    headers[0] = first;
    pointers[0] = &headers[0];
    const uint64_t min_page = backend->min_page_size ? backend->min_page_size : 1;
    uint64_t flags_seen = 0;
    uint32_t first_dynsym = 0;
    const bool sign_extend = elf_sign_extends_vma(file);
    // One pass converts and checks every header, in the file's byte order; what it finds
    // is applied once after it.
    header_pass pass{};
    auto convert = [&](const tov_byte *raw_table) {
      elf_with_order(file, [&](auto order) {
        pass = convert_headers<decltype(order)>(raw_table, headers, pointers, n, readable, min_page,
                                                sign_extend);
      });
    };
    if (view) {
      convert(view);
      if (!_tov_view_intact(view, table_bytes, view_mark)) {
        // The bytes looked at were not all the file's: the table is read and converted
        // again.
        view = nullptr;
        if (!read_inside(file, h.e_shoff, table_bytes, table)) return nullptr;
      }
    }
    if (!view) convert(static_cast<const tov_byte *>(table.get()));
    const uint32_t converted = pass.converted;
    const bool bad = pass.broken, past_end = pass.past, unpaged = pass.misaligned;
    plain_sections = pass.plain;
    first_dynsym = pass.dynsym;
    flags_seen = pass.flags;
    groups = pass.groups;
    // The warning of the entries converted (header 0 was checked above).
    if (past_end && readable != 0)
      _tov_elf_warn_corrupt_once(file, "warning: %pB has a section extending past end of file");
    if (unpaged) file->flags &= ~TOV_FILE_PAGED;
    table.reset();
    if (bad) {
      for (uint32_t i = converted; i < n; ++i) pointers[i] = &headers[i];
      return wrong_format();
    }
    link_order = (flags_seen & SHF_LINK_ORDER) != 0;
    if (h.e_shstrndx >= n || headers[h.e_shstrndx].sh_type != SHT_STRTAB) {
      h.e_shstrndx = 0;
      _tov_elf_warn_corrupt_once(file, "warning: %pB has a corrupt string table index");
    }
    // The sh_link chains, built backwards so that each comes out in ascending index order;
    // 0 ends a chain (header 0 never links anywhere that matters). Every link was seen
    // to be in range above.
    for (uint32_t i = n; i-- > 1;) {
      const uint32_t link = headers[i].sh_link;
      next_by_link[i] = first_by_link[link];
      first_by_link[link] = i;
    }
    data->first_by_link = first_by_link;
    data->next_by_link = next_by_link;
    if (first_dynsym) data->first_dynsym = first_dynsym;
  }

  bool segment_past = false;
  if (h.e_phnum != 0) {
    if (readable != 0 && readable / ELF32_PHDR_SIZE < h.e_phnum) return wrong_format();
    if (!read_program_headers(file, data)) return nullptr;
    for (uint32_t i = 0; i < h.e_phnum; ++i) {
      Elf_Internal_Phdr &p = data->program_headers[i];
      if (p.p_align & (p.p_align - 1)) {
        p.p_align &= ~p.p_align + 1;
        _tov_elf_warn_corrupt_once(file,
                                   "warning: %pB has a program header with invalid alignment");
      }
      if (segment_past_end(p, readable)) segment_past = true;
    }
    data->load_addresses_from_segments = load_addresses_from_segments(data);
  }

  if (!segment_past && h.e_shoff == 0 && h.e_phnum != 0) {
    for (uint32_t i = 0; i < h.e_phnum; ++i) {
      Elf_Internal_Phdr &p = data->program_headers[i];
      if (p.p_type != PT_DYNAMIC || p.p_filesz == 0) continue;
      if (!_tov_elf_read_dynamic_segment(file, &p, data->program_headers, h.e_phnum, readable))
        return nullptr;
      break;
    }
  }

  if (h.e_shstrndx != 0 && h.e_shoff >= ELF32_EHDR_SIZE) {
    elf_section_reserve reserve(file, plain_sections);
    for (uint32_t i = 1; i < data->num_sections; ++i)
      if (!_tov_elf_load_section_header(file, i)) {
        if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_BAD_VALUE);
        return nullptr;
      }
    // Without a link-order flag or a group there is nothing to resolve.
    if ((link_order || groups) && !_tov_elf_resolve_links_and_groups(file, link_order, groups))
      return wrong_format();
  }

  if (backend->object_recognised && !backend->object_recognised(file)) return wrong_format();
  file->start_address = h.e_entry;

  // Relocations of debugging sections are debugging data too.
  for (asection *s = file->sections; s; s = s->next) {
    elf_section_info *info = elf_section_info_of(s);
    if (!info || (info->header.sh_type != SHT_REL && info->header.sh_type != SHT_RELA) ||
        info->header.sh_info == 0)
      continue;
    asection *target = tov_elf_index_to_section(file, info->header.sh_info);
    if (target && (target->flags & TOV_SF_DEBUG_INFO)) s->flags |= TOV_SF_DEBUG_INFO;
  }
  if (headers && !settle_headers(file, headers)) return nullptr;
  return _tov_nothing_to_undo;
}

tov_cleanup tov_elf32_recognize_core(tov *file) {
  const elf_backend_data *backend = elf_backend_of(file);
  unsigned char external[ELF32_EHDR_SIZE];
  if (!_tov_elf_read_exact(file, external, sizeof external)) return short_header();
  if (core_ident_refused(external, file->target->data_endianness)) return wrong_format();
  if (!file->target->init_new_file[TOV_FORMAT_CORE](file)) return nullptr;

  elf_file_data *data = elf_file_data_of(file);
  Elf_Internal_Ehdr &h = data->header;
  tov_elf32_swap_ehdr_in(file, external, &h);
  if (!machine_ok(backend, h.e_machine)) return wrong_format();
  if (backend->elf_machine_code && backend->elf_osabi && backend->elf_osabi != h.e_ident[EI_OSABI])
    return wrong_format();
  if (h.e_phoff == 0 || h.e_type != ET_CORE || h.e_phentsize != ELF32_PHDR_SIZE)
    return wrong_format();

  if (h.e_shoff != 0 && h.e_phnum == PN_XNUM) {
    if (h.e_shoff < ELF32_EHDR_SIZE) return wrong_format();
    unsigned char raw[ELF32_SHDR_SIZE];
    if (!seek_to(file, h.e_shoff) || !_tov_elf_read_exact(file, raw, sizeof raw)) return nullptr;
    Elf_Internal_Shdr first;
    tov_elf32_swap_shdr_in(file, raw, &first);
    if (first.sh_info != 0) h.e_phnum = first.sh_info;
  }
  if (h.e_phnum >= 2) {
    if (h.e_phnum > kMaxCoreSegmentCount) return wrong_format();
    uint64_t last = h.e_phoff + static_cast<uint64_t>(h.e_phnum - 1) * ELF32_PHDR_SIZE;
    if (last <= h.e_phoff) return wrong_format();
    unsigned char probe[ELF32_PHDR_SIZE];
    if (!seek_to(file, last) || !_tov_elf_read_exact(file, probe, sizeof probe)) return nullptr;
  }
  if (!seek_to(file, h.e_phoff)) return wrong_format();
  if (h.e_phnum != 0 && !read_program_headers(file, data)) return nullptr;

  bool arch_set =
      file->target->set_architecture(file, static_cast<tov_arch_kind>(backend->arch), 0);
  if (!arch_set && backend->elf_machine_code) return nullptr;
  if (backend->object_recognised && !backend->object_recognised(file)) return wrong_format();

  for (uint32_t i = 0; i < h.e_phnum; ++i)
    if (!_tov_elf_sections_from_program_header(file, &data->program_headers[i],
                                               static_cast<int>(i)))
      return nullptr;

  ufile_ptr readable = tov_readable_size(file);
  if (readable != 0)
    for (uint32_t i = 0; i < h.e_phnum; ++i)
      if (segment_past_end(data->program_headers[i], readable)) {
        _tov_report_message("warning: %pB has a segment extending past end of file", file);
        file->corrupt_warning_given = 1;
        break;
      }
  file->start_address = h.e_entry;
  return _tov_nothing_to_undo;
}

const tov_early_refusal _tov_elf32_object_refusal = {
    tov_elf32_recognize_object, ELF32_EHDR_SIZE,
    [](const tov_target *target, std::span<const unsigned char> head) {
      return object_ident_refused(head.data(), target->header_endianness);
    }};

const tov_early_refusal _tov_elf32_core_refusal = {
    tov_elf32_recognize_core, ELF32_EHDR_SIZE,
    [](const tov_target *target, std::span<const unsigned char> head) {
      return core_ident_refused(head.data(), target->data_endianness);
    }};

bool tov_elf32_core_read_build_id(tov *core, file_ptr offset) {
  if (offset < 0 || tov_seek(core, offset, SEEK_SET) != 0) return false;
  unsigned char external[ELF32_EHDR_SIZE];
  if (!_tov_elf_read_exact(core, external, sizeof external)) {
    if (tov_get_error() != TOV_ERR_SYSTEM_CALL) tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (!magic_ok(external) || external[EI_VERSION] != EV_CURRENT ||
      !byte_order_ok(external, core->target->header_endianness)) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  Elf_Internal_Ehdr h;
  tov_elf32_swap_ehdr_in(core, external, &h);
  if (h.e_phentsize != ELF32_PHDR_SIZE || h.e_phnum == 0) return false;
  uint64_t base = static_cast<uint64_t>(offset);
  tov_byte *table = _tov_elf_read_table(core, base + h.e_phoff,
                                        static_cast<uint64_t>(h.e_phnum) * ELF32_PHDR_SIZE);
  if (!table) return false;
  bool found = false;
  for (uint32_t i = 0; i < h.e_phnum && !found; ++i) {
    Elf_Internal_Phdr p;
    tov_elf32_swap_phdr_in(core, table + static_cast<size_t>(i) * ELF32_PHDR_SIZE, &p);
    if (p.p_type != PT_NOTE || p.p_filesz == 0) continue;
    _tov_elf_read_segment_notes(core, static_cast<file_ptr>(base + p.p_offset), p.p_filesz,
                                p.p_align);
    found = core->build_id != nullptr;
  }
  free(table);
  return found;
}

// ---------------------------------------------------------------------------------------
// Core-file queries

char *tov_elf32_core_command(tov *file) {
  elf_core_info *core = elf_file_data_of(file)->core;
  return core ? const_cast<char *>(core->command) : nullptr;
}

int tov_elf32_core_signal(tov *file) {
  elf_core_info *core = elf_file_data_of(file)->core;
  return core ? core->signal : 0;
}

int tov_elf32_core_process_id(tov *file) {
  elf_core_info *core = elf_file_data_of(file)->core;
  return core ? core->pid : 0;
}

bool tov_elf32_core_matches_program(tov *core, tov *program) {
  if (core->target != program->target) {
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return false;
  }
  const tov_build_id_record *a = core->build_id, *b = program->build_id;
  if (a && b && a->size == b->size && memcmp(a->data, b->data, a->size) == 0) return true;
  elf_core_info *info = elf_file_data_of(core)->core;
  if (!info || !info->program) return true;
  const char *name = program->filename ? program->filename : "";
  const char *slash = strrchr(name, '/');
  if (slash) name = slash + 1;
  return strcmp(name, info->program) == 0;
}
