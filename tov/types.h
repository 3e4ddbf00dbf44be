#pragma once
// The library's scalar types and the forward declarations its records point through.

#include <cstddef>
#include <cstdint>

typedef uint64_t tov_vma;        // an address
typedef int64_t tov_signed_vma;
typedef uint64_t tov_size_type;  // a size
typedef int64_t file_ptr;        // a file offset, relative to the file object's own start
typedef uint64_t ufile_ptr;
typedef uint32_t flagword;
typedef unsigned char tov_byte;

struct tov;
struct tov_target;
struct tov_file_ops;
struct asection;
typedef asection *sec_ptr;
struct asymbol;
struct arelent;
struct reloc_howto_type;
struct tov_arch_record;
struct tov_link_info;
struct tov_link_hash_entry;
struct tov_link_hash_table;
struct tov_link_order;
struct tov_hash_table;
struct tov_hash_entry;
struct tov_strtab;
