#pragma once
// Host-order forms of the ELF records, with the field names of the ELF standard. ELF
// code works on these only; elfcode.cpp converts them from and to the file's ELF32
// layout in its byte order. Widths are those held in memory, wide enough for both ELF
// classes and for the escaped counts of extended numbering.

#include <cstdint>

#include "tov/types.h"

struct Elf_Internal_Ehdr {
  unsigned char e_ident[16];
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint64_t e_version;
  uint64_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum;  // after the PN_XNUM escape: the real count
  uint32_t e_shentsize;
  uint32_t e_shnum;     // after the escape through section header 0: the real count
  uint32_t e_shstrndx;  // after the SHN_XINDEX escape: the real index
};

struct Elf_Internal_Shdr {
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
  asection *section;   // the library section made from this header, or NULL
  tov_byte *contents;  // cached bytes (string tables, raw symbols), or NULL
};

struct Elf_Internal_Phdr {
  uint64_t p_type;
  uint64_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  uint64_t p_align;
};

struct Elf_Internal_Sym {
  uint64_t st_value;
  uint64_t st_size;
  uint64_t st_name;  // the 32-bit string offset
  unsigned char st_info;
  unsigned char st_other;
  // Bytes that belong to the back end (ARM: the branch type in the last one); the last
  // is 0 after reading.
  unsigned char st_target_flags[2];
  // The section index; the reserved indices 0xff00-0xffff as -256 to -1 (SHN_ABS -15,
  // SHN_COMMON -14). Signed, although kept in 32 bits.
  int32_t st_shndx;
};
// The back-end byte of a symbol (ARM: its branch type).
inline unsigned char &elf_symbol_target_internal(Elf_Internal_Sym &sym) {
  return sym.st_target_flags[1];
}

struct Elf_Internal_Rela {
  uint64_t r_offset;
  uint64_t r_info;
  int64_t r_addend;  // 0 for REL entries
};

struct Elf_Internal_Dyn {
  uint64_t d_tag;
  uint64_t d_val;
};

// One note of a note section or PT_NOTE segment.
struct Elf_Internal_Note {
  uint64_t namesz;
  uint64_t descsz;
  uint64_t type;
  char *namedata;  // NUL-terminated owner name
  char *descdata;
  uint64_t descpos;  // file offset of the descriptor
  uint64_t alignment;
};

struct Elf_Internal_Verdaux {
  uint64_t vda_name;
  uint64_t vda_next;
  const char *vda_text;
  Elf_Internal_Verdaux *vda_next_aux;
};

struct Elf_Internal_Verdef {
  uint16_t vd_version;
  uint16_t vd_flags;
  uint16_t vd_ndx;
  uint16_t vd_cnt;
  uint64_t vd_hash;
  uint64_t vd_aux;
  uint64_t vd_next;
  tov *vd_owner;  // the file that holds the definition
  const char *vd_name;
  Elf_Internal_Verdef *vd_next_def;
  Elf_Internal_Verdaux *vd_aux_entries;
  unsigned vd_exp_refno;  // export reference number (link code)
};

struct Elf_Internal_Vernaux {
  uint64_t vna_hash;
  uint16_t vna_flags;
  uint16_t vna_other;
  uint64_t vna_name;
  uint64_t vna_next;
  const char *vna_text;
  Elf_Internal_Vernaux *vna_next_aux;
};

struct Elf_Internal_Verneed {
  uint16_t vn_version;
  uint16_t vn_cnt;
  uint64_t vn_file;
  uint64_t vn_aux;
  uint64_t vn_next;
  tov *vn_owner;  // the file that holds the reference
  const char *vn_file_name;
  tov *vn_tovfile;  // the library, when known (link code)
  Elf_Internal_Vernaux *vn_aux_entries;
  Elf_Internal_Verneed *vn_next_ref;
};

// One version-symbol entry: bit 15 hidden, bits 0-14 the version index.
struct Elf_Internal_Versym {
  uint16_t vs_vers;
};

// The extended section index word of an SHT_SYMTAB_SHNDX section, as stored.
struct Elf_External_Sym_Shndx {
  unsigned char est_shndx[4];
};

// ELF32 relocation info: symbol index in bits 8-31, type in bits 0-7.
inline constexpr uint64_t tov_elf32_make_reloc_info(uint64_t symbol, uint64_t type) {
  return (symbol << 8) | (type & 0xff);
}
inline constexpr uint64_t tov_elf32_reloc_info_symbol(uint64_t info) { return info >> 8; }
inline constexpr uint64_t tov_elf32_reloc_info_type(uint64_t info) { return info & 0xff; }
