#pragma once
// A pool allocator for many small objects that are freed together, or freed back to a point:
// objects are carved from 4 KiB chunks obtained with malloc; a large object gets a chunk of
// its own. There is no way to free one object except together with everything allocated
// after it.

#include <cstddef>
#include <cstdint>

namespace sup {

// Header at the start of every chunk; the data follows it.
struct object_pool_chunk {
  object_pool_chunk *previous;  // the older chunk
  // NULL in a chunk of small objects; in a chunk holding one large object, the pool's
  // next_free when that object was allocated (always 8-aligned), with its two lowest bits
  // marking a chunk of a small chunk's size or twice that (see object_pool_saved_next_free).
  char *saved_next_free;
};

// The pool's next_free saved in a chunk holding one large object.
inline char *object_pool_saved_next_free(const object_pool_chunk *chunk) {
  return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(chunk->saved_next_free) &
                                  ~uintptr_t{3});
}

struct object_pool {
  char *next_free;            // where the next small object starts
  uint32_t room_left;         // bytes left in the current small chunk
  object_pool_chunk *chunks;  // newest first
};

inline constexpr size_t OBJECT_POOL_CHUNK_SIZE = 4096 - 32;
inline constexpr size_t OBJECT_POOL_HEADER_SIZE = 16;
inline constexpr size_t OBJECT_POOL_ALIGN = 8;
// A rounded request of this size or more gets a chunk of its own.
inline constexpr size_t OBJECT_POOL_BIG_REQUEST = 512;

static_assert(sizeof(object_pool_chunk) == OBJECT_POOL_HEADER_SIZE);

// NULL when memory runs out (nothing is leaked).
object_pool *object_pool_create();
// Memory aligned to 8 bytes and not cleared; size 0 counts as 1; NULL when malloc fails or the
// size is absurd.
void *object_pool_alloc(object_pool *pool, size_t size);

// The same, with the common case (a small object that fits the current chunk) a pointer bump
// at the caller.
inline void *object_pool_alloc_inline(object_pool *pool, size_t size) {
  size_t rounded = ((size ? size : 1) + OBJECT_POOL_ALIGN - 1) & ~(OBJECT_POOL_ALIGN - 1);
  if (rounded >= size && rounded < OBJECT_POOL_BIG_REQUEST && rounded <= pool->room_left) {
    char *p = pool->next_free;
    pool->next_free += rounded;
    pool->room_left -= static_cast<uint32_t>(rounded);
    return p;
  }
  return object_pool_alloc(pool, size);
}
// Frees every chunk and the pool itself; NULL is ignored.
void object_pool_free(object_pool *pool);
// Frees object and everything allocated after it; the pool continues from there. Aborts when
// object did not come from the pool.
void object_pool_release_from(object_pool *pool, void *object);

}  // namespace sup
