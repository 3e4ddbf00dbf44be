// Allocation from a file's memory pool: names, sections, symbols and format data all
// come from it and go together when the file is closed.

#include <cstring>

#include "support/objpool.h"
#include "tov/tov.h"

namespace {
constexpr tov_size_type kPoolTopBit = tov_size_type{1} << 63;
}

void *_tov_pool_alloc_slow(tov *file, tov_size_type size) {
  if (size == 0) size = 1;
  if ((size & kPoolTopBit) || !file->pool) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return nullptr;
  }
  size = (size + 7) & ~tov_size_type{7};
  void *p = sup::object_pool_alloc(file->pool, size);
  if (!p) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return nullptr;
  }
  file->pool_bytes += size;
  return p;
}

void tov_pool_release(tov *file, void *block) {
  if (file->pool && block) sup::object_pool_release_from(file->pool, block);
}
