#pragma once
// The library's scalar types and the forward declarations its records point through.

#include <cstddef>
#include <cstdint>

typedef uint64_t tov_vma;  // an address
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

namespace sup {
struct object_pool;
}
struct tov_build_id_record;
struct tov_member_header;

// The chained string hash table on which section tables, link hash tables and string
// tables are built. The record is here because every file object embeds its section
// table; the operations live with the table's own code.
struct tov_hash_entry {
  tov_hash_entry *next;  // bucket chain
  const char *string;    // the key
  unsigned long hash;    // the full hash value of the key
};

typedef tov_hash_entry *(*tov_hash_entry_ctor)(tov_hash_entry *entry, tov_hash_table *table,
                                               const char *string);

struct tov_hash_table {
  tov_hash_entry **buckets;
  tov_hash_entry_ctor entry_ctor;  // allocates the entry when given NULL, fills the user part
  sup::object_pool *pool;          // entries and buckets; freed with the table
  uint32_t size;                   // bucket count
  uint32_t count;                  // entries inserted
  uint32_t entry_size;             // size of the user's entry record
  uint32_t frozen : 1;             // the table no longer grows (a traversal is running)
  // Entries made but not yet linked into the buckets, oldest first, chained through their
  // `next`: a file's section table links its sections only once a lookup by name needs
  // the buckets, so a file that is never asked for a section by name hashes no names.
  // Only a table without linked entries holds deferred ones.
  tov_hash_entry *deferred_first;
  tov_hash_entry *deferred_last;
  uint32_t deferred_scans;  // lookups answered from the deferred entries so far
  // Entries made ahead in one block for a reader that is about to make many (the sections
  // of a file from its section headers); the constructor takes them first.
  char *reserved_next;
  uint32_t reserved_left;
};
