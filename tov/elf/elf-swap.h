#pragma once
// Byte order as a compile-time parameter of the ELF converters: readers go through a
// checked cursor over the fixed-size external record, writers through the checked writer
// of that order. elf_with_order and elf_with_writer pick the instance for a file once.

#include <type_traits>

#include "tov/cursor.h"
#include "tov/elf/elf-tov.h"
#include "tov/writer.h"

template <bool BigEndian>
struct ElfOrder {
  using Writer = tov_io::ByteWriter<BigEndian, tov_io::Elf32Class>;
  static tov_io::ByteCursor in(const void *p, size_t size) {
    return tov_io::ByteCursor(p, size, BigEndian);
  }
  // The 32-bit word at `p` of a range a cursor handed out, in one load.
  static uint32_t word(const unsigned char *p) { return tov_io::load_u32<BigEndian>(p); }
  static uint64_t get32(const void *p) {
    if constexpr (BigEndian)
      return tov_get_be32(p);
    else
      return tov_get_le32(p);
  }
};

inline bool elf_header_big_endian(const tov *file) {
  return file->target->header_endianness == TOV_ORDER_BIG_ENDIAN;
}

// Calls f(ElfOrder<true>{}) or f(ElfOrder<false>{}) after the file's header byte order.
template <class F>
decltype(auto) elf_with_order(const tov *file, F &&f) {
  if (elf_header_big_endian(file)) return f(ElfOrder<true>{});
  return f(ElfOrder<false>{});
}

// Calls f(w) with a ByteWriter of the file's header byte order made from `args` (a
// buffer and its size, a vector to grow, or nothing for a writer that owns its bytes).
template <class F, class... Args>
decltype(auto) elf_with_writer(const tov *file, F &&f, Args &&...args) {
  return tov_io::with_byte_writer<tov_io::Elf32Class>(
      elf_header_big_endian(file), std::forward<F>(f), std::forward<Args>(args)...);
}

// Writing ELF32 records: each appends the record's external form to the writer in the
// writer's byte order, or fails the writer when it does not fit. `file` supplies what
// the file's flags and back end decide (no section headers, zeroed physical addresses).
template <bool Big>
void elf32_put_ehdr(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Ehdr &h);
template <bool Big>
void elf32_put_shdr(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Shdr &s);
template <bool Big>
void elf32_put_phdr(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Phdr &h);
// A symbol whose section index does not fit the 16-bit field gets SHN_XINDEX there and
// its index in the extension word. With `shndx`, every symbol puts one word there (its
// escaped index, else 0), as a parallel extension table holds; without it a symbol that
// needs the word fails the writer.
template <bool Big>
void elf32_put_sym(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Sym &s,
                   std::type_identity_t<tov_io::ByteWriter<Big>> *shndx);
template <bool Big>
void elf32_put_rel(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Rela &r);
template <bool Big>
void elf32_put_rela(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Rela &r);
template <bool Big>
void elf32_put_dyn(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Dyn &d);
template <bool Big>
void elf_put_verdef(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Verdef &v);
template <bool Big>
void elf_put_verdaux(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Verdaux &v);
template <bool Big>
void elf_put_verneed(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Verneed &v);
template <bool Big>
void elf_put_vernaux(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Vernaux &v);
template <bool Big>
void elf_put_versym(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Versym &v);

// Whether a symbol's section index needs the extension word.
inline bool elf32_index_needs_extension(int32_t index) {
  return !((index >= 0 && static_cast<uint32_t>(index) < SHN_LORESERVE_EXTERNAL) ||
           (index < 0 && index >= SHN_LORESERVE));
}

// Whether the back end of `file` sign-extends 32-bit addresses (sign_extend_vma).
inline bool elf_sign_extends_vma(const tov *file) {
  const elf_backend_data *backend = elf_backend_of(file);
  return backend && (backend->flags & ELF_BACKEND_SIGN_EXTEND_VMA);
}

// A 32-bit address, sign-extended under `sign_extend`.
inline uint64_t elf_extend_32(bool sign_extend, uint64_t value) {
  return sign_extend ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)))
                     : value;
}

// One section header from its 40 external bytes in the byte order of O, the address
// sign-extended under `sign_extend`; no pointers of its own yet. Always in line: the
// cursor's checks of a fixed-size record then fold away, and a caller's loop over a table
// keeps the fields it tests in registers.
template <class O>
[[gnu::always_inline]] inline void elf32_shdr_in(const void *external, bool sign_extend,
                                                 Elf_Internal_Shdr *s) {
  // The record's bytes come from the cursor in one checked step, and are then taken a
  // word at a time.
  const unsigned char *p = O::in(external, ELF32_SHDR_SIZE).bytes(ELF32_SHDR_SIZE).data();
  s->sh_name = O::word(p);
  s->sh_type = O::word(p + 4);
  s->sh_flags = O::word(p + 8);
  s->sh_addr = elf_extend_32(sign_extend, O::word(p + 12));
  s->sh_offset = O::word(p + 16);
  s->sh_size = O::word(p + 20);
  s->sh_link = O::word(p + 24);
  s->sh_info = O::word(p + 28);
  s->sh_addralign = O::word(p + 32);
  s->sh_entsize = O::word(p + 36);
  s->section = nullptr;
  s->contents = nullptr;
}

// A 32-bit address as the back end wants it: sign-extended under sign_extend_vma.
inline uint64_t elf_address_from_32(const tov *file, uint64_t value) {
  return elf_extend_32(elf_sign_extends_vma(file), value);
}
