// .eh_frame parsing over arbitrary bytes: the input becomes the ".eh_frame" of a fixed
// little-endian ARM relocatable object made in memory (a ".text" of 16 bytes, a local
// section symbol and a global "f" in it), with relocations taken from the input's head.
// Each input is parsed for an executable, a position-independent and a relocatable
// output; every table the parser accepts is walked and checked for sound offsets.
//
// Input: byte 0 = output-kind bits 0-1 (2 fixed kinds are always tried too) and, in bits
// 2-7, the number n of relocations; then n records of {u16 offset, u8 symbol index (0-2),
// u8 type}; the rest is the section.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/elf/elflink-eh-frame.h"
#include "tov/tov.h"
#include "tov/writer.h"

namespace {

using Writer = tov_io::ByteWriter<false, tov_io::Elf32Class>;

void section_header(Writer &w, uint32_t name, uint32_t type, uint32_t flags, uint32_t offset,
                    uint32_t size, uint32_t link, uint32_t info, uint32_t align, uint32_t entsize) {
  w.put32(name);
  w.put32(type);
  w.put32(flags);
  w.put32(0);  // address
  w.put32(offset);
  w.put32(size);
  w.put32(link);
  w.put32(info);
  w.put32(align);
  w.put32(entsize);
}

std::vector<unsigned char> shell(const unsigned char *relocs, size_t reloc_count,
                                 const unsigned char *eh, size_t eh_size) {
  static const char shstrtab[] = "\0.text\0.eh_frame\0.rel.eh_frame\0.symtab\0.strtab\0.shstrtab";
  static const char strtab[] = "\0f";
  std::vector<unsigned char> out;
  Writer w(out);
  // ELF header, then the section contents, then the section headers.
  w.put_bytes(
      "\x7f"
      "ELF\x01\x01\x01",
      7);
  w.put_zeros(9);
  w.put16(1);   // ET_REL
  w.put16(40);  // EM_ARM
  w.put32(1);
  w.put32(0);
  w.put32(0);
  size_t shoff_at = w.position();
  w.put32(0);           // e_shoff, patched below
  w.put32(0x05000000);  // EABI version 5
  w.put16(52);
  w.put16(0);
  w.put16(0);
  w.put16(40);
  w.put16(7);
  w.put16(6);
  uint32_t text = static_cast<uint32_t>(w.position());
  for (int i = 0; i < 4; ++i) w.put32(0xe12fff1e);  // bx lr
  uint32_t ehoff = static_cast<uint32_t>(w.position());
  w.put_bytes(eh, eh_size);
  w.pad_to(4);
  uint32_t reloff = static_cast<uint32_t>(w.position());
  for (size_t i = 0; i < reloc_count; ++i) {
    const unsigned char *r = relocs + 4 * i;
    w.put32(uint32_t{r[0]} | uint32_t{r[1]} << 8);
    w.put32(uint32_t{r[2]} % 3 << 8 | r[3]);
  }
  uint32_t symoff = static_cast<uint32_t>(w.position());
  w.put_zeros(16);
  w.put32(0), w.put32(0), w.put32(0), w.put8(3), w.put8(0), w.put16(1);     // .text section
  w.put32(1), w.put32(4), w.put32(4), w.put8(0x12), w.put8(0), w.put16(1);  // global f
  uint32_t stroff = static_cast<uint32_t>(w.position());
  w.put_bytes(strtab, sizeof strtab);
  uint32_t shstroff = static_cast<uint32_t>(w.position());
  w.put_bytes(shstrtab, sizeof shstrtab);
  w.pad_to(4);
  uint32_t shoff = static_cast<uint32_t>(w.position());
  section_header(w, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  section_header(w, 1, 1, 6, text, 16, 0, 0, 4, 0);
  section_header(w, 7, 1, 2, ehoff, static_cast<uint32_t>(eh_size), 0, 0, 4, 0);
  section_header(w, 17, 9, 0x40, reloff, static_cast<uint32_t>(8 * reloc_count), 4, 2, 4, 8);
  section_header(w, 31, 2, 0, symoff, 48, 5, 2, 4, 16);
  section_header(w, 39, 3, 0, stroff, sizeof strtab, 0, 0, 1, 0);
  section_header(w, 47, 3, 0, shstroff, sizeof shstrtab, 0, 0, 1, 0);
  w.patch_at(shoff_at, shoff, 4);
  if (!w.ok()) out.clear();
  return out;
}

// Offsets of an accepted table lie inside the section, in order, and point at their CIEs.
void check(const asection *section, const eh_section_info *t) {
  uint64_t end = 0;
  for (uint32_t i = 0; i < t->count; ++i) {
    const eh_entry &e = t->entries[i];
    if (e.input_offset < end || uint64_t{e.input_offset} + e.byte_size > section->size) abort();
    end = e.input_offset + uint64_t{e.byte_size};
    if (!e.is_cie && e.byte_size > 4 && e.u.fde.fde_cie &&
        (!e.u.fde.fde_cie->is_cie || e.u.fde.fde_cie->input_offset >= e.input_offset))
      abort();
    if (e.set_loc_offsets && e.set_loc_offsets[0] == 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    tov_init();
    tov_install_error_hook([](const char *, va_list) {});
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  size_t relocs = data[0] >> 2;
  if (size < 1 + 4 * relocs) return 0;
  const unsigned char *eh = data + 1 + 4 * relocs;
  size_t eh_size = size - 1 - 4 * relocs;
  std::vector<unsigned char> image = shell(data + 1, relocs, eh, eh_size);
  if (image.empty()) return 0;
  for (unsigned kind : {0u, 1u, 2u, data[0] & 3u}) {
    tov *file = _tov_open_memory_image("fuzz.o", "elf32-littlearm", image.data(), image.size());
    if (!file) return 0;
    if (tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
      asection *s = tov_lookup_section(file, ".eh_frame");
      tov_link_info info{};
      info.output_kind = kind;
      eh_reloc_cursor_state state{};
      if (s && eh_reloc_cursor_open(file, &info, s, &state)) {
        _tov_elf_read_eh_frame_section(file, &info, s, &state.cursor);
        eh_reloc_cursor_close(&state);
        if (const eh_section_info *t = eh_section_info_of(s)) check(s, t);
        _tov_elf_release_eh_frame_cies(s);
      }
    }
    tov_close(file);
  }
  return 0;
}
