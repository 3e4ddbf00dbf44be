#pragma once
// Byte order as a compile-time parameter of the ELF converters: readers go through a
// checked cursor over the fixed-size external record, writers through the library's
// store routines of that order. elf_with_order picks the instance for a file once.

#include <type_traits>

#include "tov/cursor.h"
#include "tov/elf/elf-tov.h"

template <bool BigEndian>
struct ElfOrder {
  static tov_io::ByteCursor in(const void *p, size_t size) {
    return tov_io::ByteCursor(p, size, BigEndian);
  }
  static void put8(void *p, uint64_t v) { *static_cast<unsigned char *>(p) = static_cast<unsigned char>(v); }
  static void put16(void *p, uint64_t v) {
    if constexpr (BigEndian) tov_put_be16(v, p);
    else tov_put_le16(v, p);
  }
  static void put32(void *p, uint64_t v) {
    if constexpr (BigEndian) tov_put_be32(v, p);
    else tov_put_le32(v, p);
  }
  static uint64_t get32(const void *p) {
    if constexpr (BigEndian) return tov_get_be32(p);
    else return tov_get_le32(p);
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

// A 32-bit address as the back end wants it: sign-extended under sign_extend_vma.
inline uint64_t elf_address_from_32(const tov *file, uint64_t value) {
  const elf_backend_data *backend = elf_backend_of(file);
  if (backend && (backend->flags & ELF_BACKEND_SIGN_EXTEND_VMA))
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
  return value;
}
