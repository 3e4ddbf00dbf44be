#pragma once
// Numbers of the ELF file format that the ELF code reads and writes: identification
// bytes, file types, machines, section types and flags, special section indices,
// segment types and flags, symbol bindings and types, group flags and dynamic tags.

#include <cstdint>

// ---------------------------------------------------------------------------------------
// Identification (e_ident)

inline constexpr unsigned EI_MAG0 = 0, EI_MAG1 = 1, EI_MAG2 = 2, EI_MAG3 = 3;
inline constexpr unsigned EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6, EI_OSABI = 7;
inline constexpr unsigned EI_ABIVERSION = 8, EI_NIDENT = 16;
inline constexpr unsigned char ELFMAG0 = 0x7f, ELFMAG1 = 'E', ELFMAG2 = 'L', ELFMAG3 = 'F';
inline constexpr unsigned char ELFCLASSNONE = 0, ELFCLASS32 = 1, ELFCLASS64 = 2;
inline constexpr unsigned char ELFDATANONE = 0, ELFDATA2LSB = 1, ELFDATA2MSB = 2;
inline constexpr unsigned char EV_NONE = 0, EV_CURRENT = 1;

inline constexpr unsigned char ELFOSABI_NONE = 0;
inline constexpr unsigned char ELFOSABI_NETBSD = 2;
inline constexpr unsigned char ELFOSABI_GNU = 3;  // also ELFOSABI_LINUX
inline constexpr unsigned char ELFOSABI_SOLARIS = 6;
inline constexpr unsigned char ELFOSABI_FREEBSD = 9;
inline constexpr unsigned char ELFOSABI_OPENBSD = 12;
inline constexpr unsigned char ELFOSABI_ARM_FDPIC = 65;
inline constexpr unsigned char ELFOSABI_ARM = 97;
inline constexpr unsigned char ELFOSABI_STANDALONE = 255;

// ---------------------------------------------------------------------------------------
// File types (e_type) and machines (e_machine)

inline constexpr unsigned ET_NONE = 0, ET_REL = 1, ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4;

inline constexpr unsigned EM_NONE = 0;
inline constexpr unsigned EM_SPARC = 2;
inline constexpr unsigned EM_386 = 3;
inline constexpr unsigned EM_68K = 4;
inline constexpr unsigned EM_MIPS = 8;
inline constexpr unsigned EM_PPC = 20;
inline constexpr unsigned EM_PPC64 = 21;
inline constexpr unsigned EM_ARM = 40;
inline constexpr unsigned EM_SH = 42;
inline constexpr unsigned EM_X86_64 = 62;
inline constexpr unsigned EM_AARCH64 = 183;
inline constexpr unsigned EM_RISCV = 243;

// ---------------------------------------------------------------------------------------
// External sizes of ELF32 records

inline constexpr unsigned ELF32_EHDR_SIZE = 52;
inline constexpr unsigned ELF32_PHDR_SIZE = 32;
inline constexpr unsigned ELF32_SHDR_SIZE = 40;
inline constexpr unsigned ELF32_SYM_SIZE = 16;
inline constexpr unsigned ELF32_REL_SIZE = 8;
inline constexpr unsigned ELF32_RELA_SIZE = 12;
inline constexpr unsigned ELF32_DYN_SIZE = 8;

// ---------------------------------------------------------------------------------------
// Section indices. The reserved range 0xff00-0xffff is held internally as negative
// numbers (the file value minus 0x10000), so that real indices of files with extended
// numbering never collide with them.

inline constexpr int SHN_UNDEF = 0;
inline constexpr int SHN_LORESERVE = -0x100;  // 0xff00
inline constexpr int SHN_LOPROC = -0x100;     // 0xff00
inline constexpr int SHN_HIPROC = -0xe1;      // 0xff1f
inline constexpr int SHN_LOOS = -0xe0;        // 0xff20
inline constexpr int SHN_HIOS = -0xc1;        // 0xff3f
inline constexpr int SHN_ABS = -15;           // 0xfff1
inline constexpr int SHN_COMMON = -14;        // 0xfff2
inline constexpr int SHN_XINDEX = -1;         // 0xffff
inline constexpr int SHN_HIRESERVE = -1;
inline constexpr int SHN_BAD = -0x10001;  // no index at all: not representable
// The same reserved values as they stand in a file.
inline constexpr unsigned SHN_LORESERVE_EXTERNAL = 0xff00;
inline constexpr unsigned SHN_XINDEX_EXTERNAL = 0xffff;
inline constexpr unsigned PN_XNUM = 0xffff;

// ---------------------------------------------------------------------------------------
// Section types (sh_type)

inline constexpr uint32_t SHT_NULL = 0;
inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_HASH = 5;
inline constexpr uint32_t SHT_DYNAMIC = 6;
inline constexpr uint32_t SHT_NOTE = 7;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint32_t SHT_SHLIB = 10;
inline constexpr uint32_t SHT_DYNSYM = 11;
inline constexpr uint32_t SHT_INIT_ARRAY = 14;
inline constexpr uint32_t SHT_FINI_ARRAY = 15;
inline constexpr uint32_t SHT_PREINIT_ARRAY = 16;
inline constexpr uint32_t SHT_GROUP = 17;
inline constexpr uint32_t SHT_SYMTAB_SHNDX = 18;
inline constexpr uint32_t SHT_RELR = 19;
inline constexpr uint32_t SHT_LOOS = 0x60000000;
inline constexpr uint32_t SHT_GNU_ATTRIBUTES = 0x6ffffff5;
inline constexpr uint32_t SHT_GNU_HASH = 0x6ffffff6;
inline constexpr uint32_t SHT_GNU_LIBLIST = 0x6ffffff7;
inline constexpr uint32_t SHT_CHECKSUM = 0x6ffffff8;
inline constexpr uint32_t SHT_GNU_OBJECT_ONLY = 0x6ffffff9;
inline constexpr uint32_t SHT_GNU_verdef = 0x6ffffffd;
inline constexpr uint32_t SHT_GNU_verneed = 0x6ffffffe;
inline constexpr uint32_t SHT_GNU_versym = 0x6fffffff;
inline constexpr uint32_t SHT_HIOS = 0x6fffffff;
inline constexpr uint32_t SHT_LOPROC = 0x70000000;
inline constexpr uint32_t SHT_ARM_EXIDX = 0x70000001;
inline constexpr uint32_t SHT_ARM_PREEMPTMAP = 0x70000002;
inline constexpr uint32_t SHT_ARM_ATTRIBUTES = 0x70000003;
inline constexpr uint32_t SHT_HIPROC = 0x7fffffff;
inline constexpr uint32_t SHT_LOUSER = 0x80000000;
inline constexpr uint32_t SHT_HIUSER = 0xffffffff;

// ---------------------------------------------------------------------------------------
// Section flags (sh_flags)

inline constexpr uint64_t SHF_WRITE = 0x1;
inline constexpr uint64_t SHF_ALLOC = 0x2;
inline constexpr uint64_t SHF_EXECINSTR = 0x4;
inline constexpr uint64_t SHF_MERGE = 0x10;
inline constexpr uint64_t SHF_STRINGS = 0x20;
inline constexpr uint64_t SHF_INFO_LINK = 0x40;
inline constexpr uint64_t SHF_LINK_ORDER = 0x80;
inline constexpr uint64_t SHF_OS_NONCONFORMING = 0x100;
inline constexpr uint64_t SHF_GROUP = 0x200;
inline constexpr uint64_t SHF_TLS = 0x400;
inline constexpr uint64_t SHF_COMPRESSED = 0x800;
inline constexpr uint64_t SHF_GNU_RETAIN = 0x200000;
inline constexpr uint64_t SHF_MASKOS = 0x0ff00000;
inline constexpr uint64_t SHF_GNU_MBIND = 0x01000000;
inline constexpr uint64_t SHF_MASKPROC = 0xf0000000;
inline constexpr uint64_t SHF_EXCLUDE = 0x80000000;

// Section group flag word.
inline constexpr uint32_t GRP_COMDAT = 0x1;

// ---------------------------------------------------------------------------------------
// Segment types (p_type) and flags (p_flags)

inline constexpr uint32_t PT_NULL = 0;
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PT_DYNAMIC = 2;
inline constexpr uint32_t PT_INTERP = 3;
inline constexpr uint32_t PT_NOTE = 4;
inline constexpr uint32_t PT_SHLIB = 5;
inline constexpr uint32_t PT_PHDR = 6;
inline constexpr uint32_t PT_TLS = 7;
inline constexpr uint32_t PT_GNU_EH_FRAME = 0x6474e550;
inline constexpr uint32_t PT_GNU_STACK = 0x6474e551;
inline constexpr uint32_t PT_GNU_RELRO = 0x6474e552;
inline constexpr uint32_t PT_GNU_PROPERTY = 0x6474e553;
inline constexpr uint32_t PT_GNU_SFRAME = 0x6474e554;
inline constexpr uint32_t PT_ARM_EXIDX = 0x70000001;

inline constexpr uint32_t PF_X = 0x1;
inline constexpr uint32_t PF_W = 0x2;
inline constexpr uint32_t PF_R = 0x4;

// ---------------------------------------------------------------------------------------
// Symbols

inline constexpr unsigned STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2, STB_GNU_UNIQUE = 10;
inline constexpr unsigned STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3,
                          STT_FILE = 4, STT_COMMON = 5, STT_TLS = 6, STT_RELC = 8, STT_SRELC = 9,
                          STT_GNU_IFUNC = 10;
inline constexpr unsigned STV_DEFAULT = 0, STV_INTERNAL = 1, STV_HIDDEN = 2, STV_PROTECTED = 3;

inline constexpr unsigned elf_st_bind(unsigned info) { return info >> 4; }
inline constexpr unsigned elf_st_type(unsigned info) { return info & 0xf; }
inline constexpr unsigned elf_st_info(unsigned bind, unsigned type) {
  return (bind << 4) | (type & 0xf);
}
inline constexpr unsigned elf_st_visibility(unsigned other) { return other & 3; }

// ---------------------------------------------------------------------------------------
// Dynamic tags (d_tag) the reading side looks at

inline constexpr uint64_t DT_NULL = 0, DT_NEEDED = 1, DT_PLTRELSZ = 2, DT_HASH = 4, DT_STRTAB = 5,
                          DT_SYMTAB = 6, DT_RELA = 7, DT_STRSZ = 10, DT_SYMENT = 11, DT_SONAME = 14,
                          DT_REL = 17, DT_JMPREL = 23, DT_GNU_HASH = 0x6ffffef5,
                          DT_VERSYM = 0x6ffffff0, DT_VERDEF = 0x6ffffffc, DT_VERDEFNUM = 0x6ffffffd,
                          DT_VERNEED = 0x6ffffffe, DT_VERNEEDNUM = 0x6fffffff;

// ---------------------------------------------------------------------------------------
// Compressed sections (the header of an SHF_COMPRESSED section)

inline constexpr uint32_t ELFCOMPRESS_ZLIB = 1;
inline constexpr uint32_t ELFCOMPRESS_ZSTD = 2;
