// The instruction templates of the ARM PLT: the ARM header and its short and long
// entries, the Thumb-2 header and entries of Thumb-only outputs, and the NaCl header and
// entries. The callers store the words in code byte order. Also the addresses of the
// entries that the "@plt" symbols of the NaCl, FDPIC and VxWorks outputs name.

#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/elf/elf-common.h"
#include "tov/elf/elf-tov.h"
#include "tov/reloc.h"
#include "tov/section.h"

namespace {

// movw/movt ip, #imm16 in Thumb-2 form: imm4:i:imm3:imm8 spread over the two
// halfwords, the first one in bits 0-15.
uint32_t thumb_imm16(uint32_t v) {
  return ((v & 0xf000) >> 12) | ((v & 0x0800) >> 1) | ((v & 0x0700) << 20) | ((v & 0x00ff) << 16);
}

// movw/movt ip, #imm16 in ARM form: imm4 in bits 16-19, imm12 in bits 0-11.
uint32_t arm_imm16(uint32_t v) { return ((v & 0xf000) << 4) | (v & 0x0fff); }

}  // namespace

unsigned elf32_arm_plt_arm_entry(uint32_t d, bool long_form, uint32_t words[4]) {
  if (long_form) {
    words[0] = 0xe28fc200 | ((d >> 28) & 0xf);   // add ip, pc, #N << 28
    words[1] = 0xe28cc600 | ((d >> 20) & 0xff);  // add ip, ip, #N << 20
    words[2] = 0xe28cca00 | ((d >> 12) & 0xff);  // add ip, ip, #N << 12
    words[3] = 0xe5bcf000 | (d & 0xfff);         // ldr pc, [ip, #N]!
    return 4;
  }
  words[0] = 0xe28fc600 | ((d >> 20) & 0xff);
  words[1] = 0xe28cca00 | ((d >> 12) & 0xff);
  words[2] = 0xe5bcf000 | (d & 0xfff);
  return 3;
}

unsigned elf32_arm_plt_arm_header(uint32_t got_plt_from_plt, uint32_t words[5]) {
  words[0] = 0xe52de004;  // str lr, [sp, #-4]!
  words[1] = 0xe59fe004;  // ldr lr, [pc, #4]
  words[2] = 0xe08fe00e;  // add lr, pc, lr
  words[3] = 0xe5bef008;  // ldr pc, [lr, #8]!
  words[4] = got_plt_from_plt;
  return 5;
}

unsigned elf32_arm_plt_thumb2_entry(uint32_t d2, uint32_t words[4]) {
  words[0] = 0x0c00f240 | thumb_imm16(d2 & 0xffff);  // movw ip, #lo
  words[1] = 0x0c00f2c0 | thumb_imm16(d2 >> 16);     // movt ip, #hi
  words[2] = 0xf8dc44fc;                             // add ip, pc; ldr.w pc, [ip] ...
  words[3] = 0xe7fcf000;                             // ... ; b.n .-4
  return 4;
}

unsigned elf32_arm_plt_thumb2_header(uint32_t got_plt_from_plt, uint32_t words[4]) {
  // push {lr}; ldr.w lr, [pc, #8]; add lr, pc; ldr.w pc, [lr, #8]!: the add reads its
  // PC at .plt + 10.
  words[0] = 0xf8dfb500;
  words[1] = 0x44fee008;
  words[2] = 0xff08f85e;
  words[3] = got_plt_from_plt;
  return 4;
}

unsigned elf32_arm_plt_nacl_header(uint32_t displacement, uint32_t words[16]) {
  static const uint32_t kRest[14] = {0xe08cc00f, 0xe52dc008, 0xe3ccc103, 0xe59cc000, 0xe3ccc13f,
                                     0xe12fff1c, 0xe320f000, 0xe320f000, 0xe320f000, 0xe50dc004,
                                     0xe3ccc103, 0xe59cc000, 0xe3ccc13f, 0xe12fff1c};
  words[0] = 0xe300c000 | arm_imm16(displacement & 0xffff);  // movw ip, #lo
  words[1] = 0xe340c000 | arm_imm16(displacement >> 16);     // movt ip, #hi
  for (unsigned i = 0; i < 14; ++i) words[2 + i] = kRest[i];
  return 16;
}

unsigned elf32_arm_plt_nacl_entry(uint32_t d3, uint64_t entry_offset, uint32_t words[4]) {
  words[0] = 0xe300c000 | arm_imm16(d3 & 0xffff);
  words[1] = 0xe340c000 | arm_imm16(d3 >> 16);
  words[2] = 0xe08cc00f;  // add ip, ip, pc
  // b to the header's offset 44 from the branch at entry_offset + 12.
  words[3] = 0xea000000 |
             (static_cast<uint32_t>((24 - static_cast<int64_t>(entry_offset)) >> 2) & 0xffffff);
  return 4;
}

tov_vma elf32_arm_plt_entry_address(unsigned long index, const asection *plt, const arelent *rel) {
  constexpr tov_vma kNoSymbol = ~tov_vma{0};
  const tov *file = plt ? plt->owner : nullptr;
  const elf_backend_data *backend = file ? elf_backend_of(file) : nullptr;
  if (!backend) return kNoSymbol;
  const tov_vma n = static_cast<tov_vma>(index);
  switch (backend->target_os) {
    case 3:  // NaCl: a 64-byte header, 16-byte entries
      return plt->virtual_address + 64 + 16 * n;
    case 2: {  // VxWorks: 24-byte entries after a 16-byte header in executables only
      const elf_file_data *data = elf_file_data_of(file);
      if (!data) return kNoSymbol;
      return plt->virtual_address + (data->header.e_type == ET_EXEC ? 16 : 0) + 24 * n;
    }
    default:
      break;
  }
  if (backend->elf_osabi != ELFOSABI_ARM_FDPIC) return kNoSymbol;
  // FDPIC: no header; only lazily bound entries, 40 bytes each, have PLT relocations.
  // They are appended in the order the entries were written: where the file keeps
  // ".got.plt" by its name, the entry is the one of the 8-byte descriptor (after the
  // 12-byte GOT header) that the relocation names; otherwise the relocation's index.
  const asection *got_plt = tov_lookup_section(const_cast<tov *>(file), ".got.plt");
  if (!got_plt || !rel) return plt->virtual_address + 40 * n;
  if (rel->address < got_plt->virtual_address + 12) return kNoSymbol;
  const tov_vma slot = rel->address - got_plt->virtual_address - 12;
  if (slot % 8 != 0 || slot + 8 > got_plt->size - 12) return kNoSymbol;
  return plt->virtual_address + 40 * (slot / 8);
}
