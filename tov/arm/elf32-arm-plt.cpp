// The "@plt" symbols of the plain ARM vectors: one synthetic symbol per PLT relocation of
// an executable or shared object, placed at its PLT entry. The entries are found by
// walking ".plt" from its header, since ARM entries vary in size (an optional Thumb
// stub, short and long ARM forms, Thumb-2 entries).

#include <cstdlib>
#include <memory>

#include "tov/arm/elf32-arm-plt.h"
#include "tov/arm/elf32-arm.h"
#include "tov/cursor.h"
#include "tov/elf/elf-secserv.h"

namespace {

struct free_deleter {
  void operator()(void *p) const { free(p); }
};

constexpr uint32_t kArmPltHeaderWord = 0xe52de004;     // str lr, [sp, #-4]!
constexpr uint32_t kThumb2PltHeaderWord = 0xf8dfb500;  // push {lr}; ldr.w lr, ...
constexpr uint16_t kThumbStubHalfword = 0x4778;        // bx pc
// Some linkers fill the rest of the PLT header and of each entry up to its slot size with
// this trap word; it belongs to no entry.
constexpr uint32_t kPltPaddingWord = 0xd4d4d4d4;

}  // namespace

long elf32_arm_plt_header_length(uint32_t first_word) {
  if (first_word == kArmPltHeaderWord) return 20;
  if (first_word == kThumb2PltHeaderWord) return 16;
  return -1;
}

long elf32_arm_plt_header_length(tov *file, const tov_byte *plt, tov_size_type size) {
  const elf_file_data *data = elf_file_data_of(file);
  if (!data || !plt) return -1;
  // BE8 images keep their instructions little-endian.
  const bool big =
      !(data->header.e_flags & EF_ARM_BE8) && file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
  tov_io::ByteCursor c(plt, static_cast<size_t>(size), big);
  const uint32_t first = c.u32();
  return c.ok() ? elf32_arm_plt_header_length(first) : -1;
}

long elf32_arm_make_plt_symbols(tov *file, long, asymbol **, long dynamic_count,
                                asymbol **dynamic_symbols, asymbol **result) {
  *result = nullptr;
  if (dynamic_count <= 0 || !(file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC))) return 0;
  asection *plt = nullptr;
  asection *relplt = _tov_elf_plt_relocation_section(file, ".rel.plt", &plt);
  if (!relplt) return 0;
  const Elf_Internal_Shdr &header = elf_section_info_of(relplt)->header;

  if (!elf_backend_of(file)->layout->read_relocs(file, relplt, dynamic_symbols, true)) return -1;
  tov_byte *raw = nullptr;
  if (!tov_malloc_and_get_section(file, plt, &raw)) return -1;
  std::unique_ptr<tov_byte, free_deleter> contents(raw);

  uint64_t count = header.sh_entsize ? header.sh_size / header.sh_entsize : 0;
  // Never more than the relocation reader made.
  if (count > relplt->reloc_count) count = relplt->reloc_count;
  const arelent *relocs = relplt->input_relocs;
  if (!relocs) count = 0;

  uint64_t bytes = count * sizeof(asymbol);
  for (uint64_t i = 0; i < count; ++i) bytes += _tov_elf_plt_symbol_name_room(file, &relocs[i]);
  auto *symbols = static_cast<asymbol *>(tov_malloc(bytes ? bytes : 1));
  if (!symbols) return -1;
  char *names = reinterpret_cast<char *>(symbols + count);
  char *const names_end = reinterpret_cast<char *>(symbols) + bytes;

  // BE8 images keep their instructions little-endian.
  const elf_file_data *data = elf_file_data_of(file);
  const bool big = !(data->header.e_flags & EF_ARM_BE8) &&
                   file->target->header_endianness == TOV_ORDER_BIG_ENDIAN;
  const uint64_t size = plt->size;
  // A fresh cursor per place, so that one read past the end does not spoil the next.
  auto at = [&](uint64_t position) {
    tov_io::ByteCursor c(contents.get(), size, big);
    c.seek(position);
    return c;
  };
  tov_io::ByteCursor c = at(0);
  const uint32_t first = c.u32();
  const long header_length = elf32_arm_plt_header_length(file, contents.get(), size);
  if (header_length < 0) {
    free(symbols);
    return -1;
  }
  uint64_t offset = static_cast<uint64_t>(header_length);
  auto skip_padding = [&] {
    for (;;) {
      tov_io::ByteCursor w = at(offset);
      if (w.u32() != kPltPaddingWord || !w.ok()) return;
      offset += 4;
    }
  };
  const bool thumb2 = first == kThumb2PltHeaderWord;
  if (!thumb2) skip_padding();

  long made = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length;
    if (thumb2) {
      length = 16;
    } else {
      tov_io::ByteCursor h = at(offset);
      uint64_t stub = h.u16() == kThumbStubHalfword && h.ok() ? 4 : 0;
      tov_io::ByteCursor w = at(offset + stub);
      uint32_t word = w.u32();
      if (!w.ok()) break;
      if ((word & 0xffffff00) == 0xe28fc600)
        length = 12 + stub;
      else if ((word & 0xffffff00) == 0xe28fc200)
        length = 16 + stub;
      else
        break;
    }
    if (offset > size || length > size - offset) break;
    names =
        _tov_elf_make_plt_symbol(file, &symbols[made++], &relocs[i], plt, offset, names, names_end);
    offset += length;
    if (!thumb2) skip_padding();
  }
  *result = symbols;
  return made;
}
