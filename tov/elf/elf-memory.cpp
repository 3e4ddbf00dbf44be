// An ELF32 image in a process's memory made into a readable file: the header and program
// headers are fetched through the caller's reader, every PT_LOAD is copied to its file
// position, and the section headers are kept when the image shows them.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <utility>
#include <vector>

#include "tov/elf/elf-swap.h"
#include "tov/elf/elf-symbols.h"
#include "tov/writer.h"

namespace {

// Reads an ELF32 image through the caller's callback and opens it as a new file; a nonzero
// callback result goes to errno and ends the attempt. The ELF header and program headers are
// checked first. One pass over the load segments then settles the file length and the load base,
// and a second pass copies their bytes into one heap buffer, which is handed to the memory-image
// opener. The last two functions are thin ways in: one calls the back end's read_from_memory hook,
// the other adapts pointer arguments to the main routine.
bool fetch(tov_memory_reader reader, tov_vma address, void *buffer, tov_size_type size) {
  int result = reader(address, static_cast<tov_byte *>(buffer), size);
  if (result == 0) return true;
  errno = result;
  tov_set_error(TOV_ERR_SYSTEM_CALL);
  return false;
}

tov *wrong_format() {
  tov_set_error(TOV_ERR_WRONG_FORMAT);
  return nullptr;
}

}  // namespace

// Returns the new file, or null on failure. A size of 0 means that the caller does not know how
// long the image is. The base is stored through load_base on success alone, and load_base may be
// null.
tov *tov_elf32_open_from_memory(tov *template_file, tov_vma header_address, tov_size_type size,
                                tov_vma *load_base, tov_memory_reader reader) {
  unsigned char external[ELF32_EHDR_SIZE];
  if (!fetch(reader, header_address, external, sizeof external)) return nullptr;
  const tov_target *target = template_file->target;
  // The swap routines below work in the template's byte order, so an image of the other order must
  // be turned away before any field is decoded.
  unsigned char order =
      target->header_endianness == TOV_ORDER_BIG_ENDIAN ? ELFDATA2MSB : ELFDATA2LSB;
  if (external[EI_MAG0] != ELFMAG0 || external[EI_MAG1] != ELFMAG1 ||
      external[EI_MAG2] != ELFMAG2 || external[EI_MAG3] != ELFMAG3 ||
      external[EI_VERSION] != EV_CURRENT || external[EI_CLASS] != ELFCLASS32 ||
      external[EI_DATA] != order)
    return wrong_format();
  Elf_Internal_Ehdr header;
  tov_elf32_swap_ehdr_in(template_file, external, &header);
  if (header.e_phentsize != ELF32_PHDR_SIZE || header.e_phnum == 0) return wrong_format();

  std::vector<unsigned char> raw(static_cast<size_t>(header.e_phnum) * ELF32_PHDR_SIZE);
  // An e_phoff that wraps the address space would send the read below the header.
  if (header_address + header.e_phoff < header_address) return wrong_format();
  if (!fetch(reader, header_address + header.e_phoff, raw.data(), raw.size())) return nullptr;
  std::vector<Elf_Internal_Phdr> phdrs(header.e_phnum);
  for (size_t i = 0; i < phdrs.size(); ++i)
    tov_elf32_swap_phdr_in(template_file, raw.data() + i * ELF32_PHDR_SIZE, &phdrs[i]);

  const unsigned opb = 1;  // octets per byte of every ELF32 machine read here
  uint64_t contents_size = 0;
  const Elf_Internal_Phdr *first = nullptr, *last = nullptr;
  tov_vma base = 0;
  for (const Elf_Internal_Phdr &p : phdrs) {
    if (p.p_type != PT_LOAD) continue;
    uint64_t end = p.p_offset + p.p_filesz;
    if (end < p.p_offset) return wrong_format();
    // The segment that ends furthest into the file becomes last; on a tie the earlier one stays.
    if (!last || end > contents_size) {
      contents_size = end;
      last = &p;
    }
    // An alignment of 0 or 1 gives a mask of all ones, so such a segment must have file offset 0
    // to serve as the anchor.
    uint64_t mask = p.p_align >= 2 ? ~(p.p_align * opb - 1) : ~uint64_t{0};
    // The anchor's file offset lies within its first alignment unit. With p_offset 0x40, p_align
    // 0x1000 and p_vaddr 0x8048040, the base is header_address - 0x8048000.
    if (!first && (p.p_offset & mask) == 0) {
      first = &p;
      base = header_address - (p.p_vaddr & mask) / opb;
    }
  }
  // Without a segment that starts with the file there is nothing to anchor the image.
  if (contents_size == 0 || !first) return wrong_format();

  uint64_t shdr_end = 0;
  if (header.e_shoff && header.e_shnum && header.e_shentsize)
    shdr_end = header.e_shoff +
               static_cast<uint32_t>(static_cast<uint32_t>(header.e_shnum) * header.e_shentsize);
  // Section headers can follow the last segment in memory only where no zero-filled tail (p_memsz
  // above p_filesz) takes that place.
  if (last->p_filesz == last->p_memsz) {
    const elf_backend_data *backend = elf_backend_of(template_file);
    uint64_t last_end = last->p_offset + last->p_filesz;
    if (shdr_end != 0 && size != 0 && shdr_end <= size) {
      // The caller's size covers the section headers; the segments are never cut by it.
      if (size > contents_size) contents_size = size;
    } else if (backend->min_page_size >= 2 && shdr_end > last_end) {
      // The rest of the last page may hold the section headers. With last_end 0x1234 and a page of
      // 0x1000, rounded is 0x2000, so headers ending at 0x1300 are taken in. The test against
      // last_end catches a sum that wrapped.
      uint64_t page = backend->min_page_size;
      uint64_t rounded = (last_end + page - 1) / page * page;
      if (rounded >= last_end && shdr_end <= rounded) contents_size = shdr_end;
    }
  }
  if (contents_size > SIZE_MAX) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return nullptr;
  }

  auto *contents = static_cast<tov_byte *>(tov_zmalloc(contents_size));
  if (!contents) return nullptr;
  for (const Elf_Internal_Phdr &p : phdrs) {
    if (p.p_type != PT_LOAD) continue;
    // The anchor is read from file position 0, which brings in the file header before its own
    // p_offset, and the last segment is read up to contents_size to include any section headers.
    // In the example above the address comes out as header_address again.
    uint64_t start = &p == first ? 0 : p.p_offset;
    uint64_t end = &p == last ? contents_size : p.p_offset + p.p_filesz;
    // Keeps each write inside the buffer.
    if (end > contents_size || start > end) continue;
    tov_vma address = base + (p.p_vaddr - (p.p_offset - start)) / opb;
    if (end > start && !fetch(reader, address, contents + start, end - start)) {
      free(contents);
      return nullptr;
    }
  }

  // Zero reads the same in either byte order; the three offsets are those of the ELF32 header.
  if (contents_size < shdr_end) {
    // The section headers were not captured: the header stops pointing at them. An
    // image too short to hold the header is no ELF file.
    bool patched = tov_io::with_byte_writer(
        target->header_endianness == TOV_ORDER_BIG_ENDIAN,
        [](auto &w) {
          w.patch_at(32, 0, 4);  // e_shoff
          w.patch_at(48, 0, 2);  // e_shnum
          w.patch_at(50, 0, 2);  // e_shstrndx
          return w.ok();
        },
        std::in_place, std::span<unsigned char>(contents, static_cast<size_t>(contents_size)));
    if (!patched) {
      free(contents);
      return wrong_format();
    }
  }

  tov *file = _tov_open_memory_image("<in-memory>", nullptr, contents, contents_size);
  // The buffer is released whether or not the open succeeded, so the null test can wait until
  // after it.
  free(contents);
  if (!file) return nullptr;
  file->target = target;
  file->implicit_target = 0;
  file->member_offset = 0;
  file->mtime = time(nullptr);
  file->mtime_cached = 1;
  if (load_base) *load_base = base;
  return file;
}

// Here size is only read, never written back; a null pointer counts as an unknown size of 0.
tov *_tov_elf32_read_from_memory(tov *template_file, tov_vma address, tov_size_type *size,
                                 tov_vma *base, tov_memory_reader reader) {
  return tov_elf32_open_from_memory(template_file, address, size ? *size : 0, base, reader);
}

// Callers of this entry do not learn the load base, as null is passed for it. A back end without
// the hook gives an invalid-operation error.
tov *_tov_elf_open_memory_image(tov *template_file, tov_vma address, tov_size_type *size,
                                tov_memory_reader reader) {
  const elf_backend_data *backend = elf_backend_of(template_file);
  if (!backend || !backend->read_from_memory) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return backend->read_from_memory(template_file, address, size, nullptr, reader);
}
