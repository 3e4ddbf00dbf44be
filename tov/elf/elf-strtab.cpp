// The ELF string-table builder. Indices are handed out as strings arrive; offsets exist
// only after finishing, when strings that end another string are folded into it.

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-strtab.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/file.h"
#include "tov/writer.h"

namespace {

constexpr uint64_t kInitialCapacity = 64;
// A length that the 32-bit length field (which turns negative for tails) can hold.
constexpr size_t kLongestString = 0x7ffffffe;

tov_hash_entry *elf_strtab_new_entry(tov_hash_entry *entry, tov_hash_table *table,
                                     const char *string) {
  if (!entry) {
    entry = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(elf_strtab_entry)));
    if (!entry) return nullptr;
  }
  entry = tov_hash_default_entry_ctor(entry, table, string);
  if (!entry) return nullptr;
  auto *e = reinterpret_cast<elf_strtab_entry *>(entry);
  e->length = 0;
  e->references = 0;
  e->place.index = ELF_STRTAB_FAILED;
  return entry;
}

// Orders strings by their bytes read from the end; a string that is the tail of another
// comes first, so that the walk from the end meets each container before its tails.
bool elf_strtab_compare_reversed(const elf_strtab_entry *a, const elf_strtab_entry *b) {
  const auto *sa = reinterpret_cast<const unsigned char *>(a->head.string);
  const auto *sb = reinterpret_cast<const unsigned char *>(b->head.string);
  int32_t la = a->length, lb = b->length;
  const unsigned char *pa = sa + la, *pb = sb + lb;
  for (int32_t n = std::min(la, lb); n > 0; --n) {
    unsigned ca = *--pa, cb = *--pb;
    if (ca != cb) return ca < cb;
  }
  return la < lb;
}

bool finished(const elf_strtab_builder *b) { return b->finished_size != 0; }

}  // namespace

elf_strtab_builder *_tov_elf_strtab_init() {
  auto *b = static_cast<elf_strtab_builder *>(tov_zmalloc(sizeof(elf_strtab_builder)));
  if (!b) return nullptr;
  if (!tov_hash_table_init(&b->table, elf_strtab_new_entry, sizeof(elf_strtab_entry))) {
    free(b);
    return nullptr;
  }
  b->entries =
      static_cast<elf_strtab_entry **>(tov_zmalloc(kInitialCapacity * sizeof(elf_strtab_entry *)));
  if (!b->entries) {
    tov_hash_table_destroy(&b->table);
    free(b);
    return nullptr;
  }
  b->count = 1;
  b->capacity = kInitialCapacity;
  return b;
}

void _tov_elf_strtab_free(elf_strtab_builder *builder) {
  if (!builder) return;
  tov_hash_table_destroy(&builder->table);
  free(builder->entries);
  free(builder);
}

uint64_t _tov_elf_strtab_add_string(elf_strtab_builder *b, const char *string, bool copy) {
  if (!*string) return 0;
  if (finished(b)) _tov_assertion_failed("elf-strtab", 154);
  auto *e = reinterpret_cast<elf_strtab_entry *>(tov_hash_lookup(&b->table, string, true, copy));
  if (!e) return ELF_STRTAB_FAILED;
  ++e->references;
  if (e->length != 0) return e->place.index;
  size_t length = strlen(string);
  if (length > kLongestString) {
    // The length with its NUL does not fit the signed 32-bit field: the add fails like
    // any other, and the reference just taken is given back.
    _tov_assertion_failed("elf-strtab", 166);
    --e->references;
    return ELF_STRTAB_FAILED;
  }
  if (b->count == b->capacity) {
    uint64_t capacity = b->capacity * 2;
    // The old array stays valid when the larger one cannot be had.
    auto *grown =
        static_cast<elf_strtab_entry **>(tov_malloc(capacity * sizeof(elf_strtab_entry *)));
    if (!grown) {
      --e->references;
      return ELF_STRTAB_FAILED;
    }
    memcpy(grown, b->entries, b->count * sizeof(elf_strtab_entry *));
    free(b->entries);
    b->entries = grown;
    b->capacity = capacity;
  }
  e->length = static_cast<int32_t>(length + 1);
  e->place.index = b->count;
  b->entries[b->count] = e;
  return b->count++;
}

void _tov_elf_strtab_add_ref(elf_strtab_builder *b, uint64_t index) {
  if (index == 0 || index == ELF_STRTAB_FAILED) return;
  if (finished(b)) _tov_assertion_failed("elf-strtab", 188);
  if (index >= b->count) {
    _tov_assertion_failed("elf-strtab", 189);
    return;
  }
  ++b->entries[index]->references;
}

void _tov_elf_strtab_drop_ref(elf_strtab_builder *b, uint64_t index) {
  if (index == 0 || index == ELF_STRTAB_FAILED) return;
  if (finished(b)) _tov_assertion_failed("elf-strtab", 198);
  if (index >= b->count) {
    _tov_assertion_failed("elf-strtab", 199);
    return;
  }
  elf_strtab_entry *e = b->entries[index];
  if (e->references == 0) {
    _tov_assertion_failed("elf-strtab", 200);
    return;
  }
  --e->references;
}

uint32_t _tov_elf_strtab_ref_count(elf_strtab_builder *b, uint64_t index) {
  if (index == 0 || index >= b->count) return 0;
  return b->entries[index]->references;
}

void _tov_elf_strtab_clear_refs(elf_strtab_builder *b) {
  for (uint64_t i = 1; i < b->count; ++i) b->entries[i]->references = 0;
}

void *_tov_elf_strtab_save_refs(elf_strtab_builder *b) {
  uint64_t bytes = sizeof(uint64_t) + b->count * sizeof(uint32_t);
  auto *snapshot = static_cast<unsigned char *>(tov_malloc(bytes));
  if (!snapshot) return nullptr;
  memcpy(snapshot, &b->count, sizeof(uint64_t));
  auto *refs = reinterpret_cast<uint32_t *>(snapshot + sizeof(uint64_t));
  refs[0] = 0;
  for (uint64_t i = 1; i < b->count; ++i) refs[i] = b->entries[i]->references;
  return snapshot;
}

void _tov_elf_strtab_restore_refs(elf_strtab_builder *b, const void *snapshot) {
  if (finished(b)) _tov_assertion_failed("elf-strtab", 252);
  uint64_t target = 1;
  const uint32_t *refs = nullptr;
  if (snapshot) {
    memcpy(&target, snapshot, sizeof(uint64_t));
    refs = reinterpret_cast<const uint32_t *>(static_cast<const unsigned char *>(snapshot) +
                                              sizeof(uint64_t));
  }
  if (target > b->count) {
    _tov_assertion_failed("elf-strtab", 256);
    target = b->count;
  }
  uint64_t old = b->count;
  b->count = target;
  for (uint64_t i = 1; i < target; ++i) b->entries[i]->references = refs[i];
  for (uint64_t i = target; i < old; ++i) {
    b->entries[i]->references = 0;
    b->entries[i]->length = 0;
    b->entries[i]->place.index = ELF_STRTAB_FAILED;
    b->entries[i] = nullptr;
  }
}

uint64_t _tov_elf_strtab_total_size(elf_strtab_builder *b) {
  return finished(b) ? b->finished_size : b->count;
}

uint64_t _tov_elf_strtab_entry_count(elf_strtab_builder *b) { return b->count; }

void _tov_elf_strtab_finish(elf_strtab_builder *b) {
  auto *scratch = static_cast<elf_strtab_entry **>(
      tov_malloc((b->count ? b->count : 1) * sizeof(elf_strtab_entry *)));
  uint64_t used = 0;
  for (uint64_t i = 1; i < b->count; ++i) {
    elf_strtab_entry *e = b->entries[i];
    if (e->references == 0) {
      e->length = 0;
      continue;
    }
    if (scratch) {
      --e->length;  // the NUL is set aside while tails are sought
      scratch[used++] = e;
    }
  }
  if (scratch) {
    std::sort(scratch, scratch + used, elf_strtab_compare_reversed);
    if (used) {
      elf_strtab_entry *container = scratch[used - 1];
      ++container->length;
      for (uint64_t k = used - 1; k-- > 0;) {
        elf_strtab_entry *e = scratch[k];
        ++e->length;
        // Compare the bytes before the container's NUL with the element's bytes.
        int32_t el = e->length - 1, cl = container->length - 1;
        if (container->length > e->length &&
            memcmp(container->head.string + (cl - el), e->head.string, el) == 0) {
          e->place.container = container;
          e->length = -e->length;
        } else {
          container = e;
        }
      }
    }
    free(scratch);
  }
  uint64_t offset = 1;
  for (uint64_t i = 1; i < b->count; ++i) {
    elf_strtab_entry *e = b->entries[i];
    if (e->references && e->length > 0) {
      e->place.offset = offset;
      offset += static_cast<uint64_t>(e->length);
    }
  }
  b->finished_size = offset;
  for (uint64_t i = 1; i < b->count; ++i) {
    elf_strtab_entry *e = b->entries[i];
    if (e->references && e->length < 0) {
      elf_strtab_entry *c = e->place.container;
      e->place.offset = c->place.offset + static_cast<uint64_t>(c->length) -
                        static_cast<uint64_t>(-static_cast<int64_t>(e->length));
    }
  }
}

uint64_t _tov_elf_strtab_final_offset(elf_strtab_builder *b, uint64_t index) {
  if (index == 0) return 0;
  if (index >= b->count) {
    _tov_assertion_failed("elf-strtab", 290);
    return 0;
  }
  if (!finished(b)) _tov_assertion_failed("elf-strtab", 291);
  elf_strtab_entry *e = b->entries[index];
  if (e->references == 0)
    _tov_assertion_failed("elf-strtab", 293);
  else
    --e->references;
  return e->place.offset;
}

const char *_tov_elf_strtab_string_at(elf_strtab_builder *b, uint64_t index, uint64_t *offset) {
  if (index == 0) return nullptr;
  if (index >= b->count) {
    _tov_assertion_failed("elf-strtab", 304);
    return nullptr;
  }
  if (!finished(b)) _tov_assertion_failed("elf-strtab", 305);
  elf_strtab_entry *e = b->entries[index];
  if (e->references == 0) return nullptr;
  if (offset) *offset = e->place.offset;
  return e->head.string;
}

bool _tov_elf_strtab_write(tov *file, elf_strtab_builder *b) {
  // The table is assembled in memory and handed to the I/O layer in one write.
  tov_io::ByteWriter<false> w;
  w.put8(0);
  for (uint64_t i = 1; i < b->count; ++i) {
    elf_strtab_entry *e = b->entries[i];
    if (e->references) _tov_assertion_failed("elf-strtab", 327);
    if (e->length > 0) w.put_bytes(e->head.string, static_cast<size_t>(e->length));
  }
  if (!w.ok()) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return false;
  }
  if (w.size() != b->finished_size) _tov_assertion_failed("elf-strtab", 339);
  return tov_write(w.data(), w.size(), file) == w.size();
}
