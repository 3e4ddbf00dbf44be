// The open-file cache: a program may hold many more file objects than the process may
// have descriptors (thin-archive members, link inputs, separate debug files). The cache
// keeps at most a fixed number of streams open, closes the least recently used closeable
// one when it needs a descriptor, and reopens a closed file, at its remembered position,
// on the next access.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/strings.h"
#include "tov/tov.h"

namespace {

tov *cache_ring_head;          // most recently used; cache_prev leads to the oldest
unsigned cache_open_count;     // streams open through the cache, pinned ones included
unsigned cache_open_limit;     // 0 until first computed
constexpr size_t kReadChunk = 0x800000;

FILE *stream_of(tov *file) { return static_cast<FILE *>(file->stream); }

bool in_ring(const tov *file) { return file->cache_next != nullptr; }

void insert_at_head(tov *file) {
  if (!cache_ring_head) {
    file->cache_next = file->cache_prev = file;
  } else {
    file->cache_next = cache_ring_head;
    file->cache_prev = cache_ring_head->cache_prev;
    file->cache_prev->cache_next = file;
    cache_ring_head->cache_prev = file;
  }
  cache_ring_head = file;
}

void unlink_from_ring(tov *file) {
  file->cache_next->cache_prev = file->cache_prev;
  file->cache_prev->cache_next = file->cache_next;
  if (file == cache_ring_head)
    cache_ring_head = file->cache_next == file ? nullptr : file->cache_next;
  file->cache_next = file->cache_prev = nullptr;
}

bool writable(const tov *file) {
  return file->access_mode == TOV_ACCESS_WRITE || file->access_mode == TOV_ACCESS_READ_WRITE;
}

// Closes the stream of a file that the cache holds; the file leaves the ring.
bool close_stream(tov *file, bool remember_position) {
  FILE *stream = stream_of(file);
  if (remember_position) {
    file_ptr position = _tov_ftello_wrapper(stream);
    if (position >= 0) file->position = static_cast<uint64_t>(position);
  }
  bool ok = fclose(stream) == 0;
  if (!ok) tov_set_error(TOV_ERR_SYSTEM_CALL);
  if (in_ring(file)) unlink_from_ring(file);
  file->stream = nullptr;
  if (cache_open_count == 0)
    _tov_assertion_failed("cache.c", 177);
  else
    --cache_open_count;
  file->flags |= TOV_FILE_CLOSED_BY_CACHE;
  return ok;
}

// The stream for one file operation: the ring head's without a lookup.
FILE *stream_for(tov *file, unsigned flags) {
  if (file == cache_ring_head) return stream_of(file);
  return tov_cache_lookup_worker(file, flags);
}

// Runs one cache operation under the library lock; `fail` is its failure value.
template <class R, class F>
R locked(R fail, F work) {
  if (!_tov_lock()) return fail;
  R result = work();
  if (!_tov_unlock()) return fail;
  return result;
}

file_ptr cache_bread(tov *file, void *buffer, file_ptr count) {
  return locked<file_ptr>(-1, [&]() -> file_ptr {
    FILE *stream = stream_for(file, TOV_CACHE_REOPEN);
    if (!stream) return -1;
    auto *out = static_cast<char *>(buffer);
    file_ptr total = 0;
    while (total < count) {
      size_t chunk = static_cast<size_t>(count - total);
      if (chunk > kReadChunk) chunk = kReadChunk;
      size_t got = fread(out + total, 1, chunk, stream);
      if (got > 0 || total == 0) total += static_cast<file_ptr>(got);
      if (got < chunk) {
        tov_set_error(ferror(stream) ? TOV_ERR_SYSTEM_CALL : TOV_ERR_TRUNCATED);
        break;
      }
    }
    return total;
  });
}

file_ptr cache_bwrite(tov *file, const void *buffer, file_ptr count) {
  return locked<file_ptr>(-1, [&]() -> file_ptr {
    FILE *stream = stream_for(file, TOV_CACHE_REOPEN);
    if (!stream) return 0;
    size_t put = fwrite(buffer, 1, static_cast<size_t>(count), stream);
    if (put < static_cast<size_t>(count) && ferror(stream)) {
      tov_set_error(TOV_ERR_SYSTEM_CALL);
      return -1;
    }
    return static_cast<file_ptr>(put);
  });
}

file_ptr cache_btell(tov *file) {
  return locked<file_ptr>(-1, [&]() -> file_ptr {
    FILE *stream = stream_for(file, TOV_CACHE_KEEP_CLOSED);
    if (!stream) return static_cast<file_ptr>(file->position);
    return _tov_ftello_wrapper(stream);
  });
}

int cache_bseek(tov *file, file_ptr position, int whence) {
  return locked<int>(-1, [&]() -> int {
    FILE *stream =
        stream_for(file, whence == SEEK_CUR ? TOV_CACHE_REOPEN : TOV_CACHE_SKIP_RESEEK);
    if (!stream) return -1;
    return _tov_fseeko_wrapper(stream, position, whence);
  });
}

int cache_bclose(tov *file) {
  return locked<int>(-1, [&]() -> int { return _tov_cache_remove_and_close(file) ? 0 : -1; });
}

int cache_bflush(tov *file) {
  return locked<int>(-1, [&]() -> int {
    FILE *stream = stream_for(file, TOV_CACHE_KEEP_CLOSED);
    if (!stream) return 0;
    int result = fflush(stream);
    if (result < 0) tov_set_error(TOV_ERR_SYSTEM_CALL);
    return result;
  });
}

int cache_bstat(tov *file, struct stat *sb) {
  return locked<int>(-1, [&]() -> int {
    FILE *stream = stream_for(file, TOV_CACHE_IGNORE_RESEEK_FAILURE);
    if (!stream) return -1;
    int result = fstat(fileno(stream), sb);
    if (result < 0) tov_set_error(TOV_ERR_SYSTEM_CALL);
    return result;
  });
}

void *cache_bmmap(tov *file, void *addr, size_t length, int prot, int flags, file_ptr offset,
                  void **map_base, size_t *map_length) {
  return locked<void *>(MAP_FAILED, [&]() -> void * {
    if (file->flags & TOV_FILE_IN_MEMORY) _tov_abort_internal_error("cache.c", 512, "cache_bmmap");
    FILE *stream = stream_for(file, TOV_CACHE_IGNORE_RESEEK_FAILURE);
    if (!stream || offset < 0) return MAP_FAILED;
    uint64_t mask = tov_page_mask;
    uint64_t start = static_cast<uint64_t>(offset) & ~mask;
    uint64_t in_page = static_cast<uint64_t>(offset) - start;
    if (length > SIZE_MAX - in_page - mask) return MAP_FAILED;
    size_t span = static_cast<size_t>((length + in_page + mask) & ~mask);
    void *base = mmap(addr, span, prot, flags, fileno(stream), static_cast<off_t>(start));
    if (base == MAP_FAILED) {
      tov_set_error(TOV_ERR_SYSTEM_CALL);
      return MAP_FAILED;
    }
    *map_base = base;
    *map_length = span;
    return static_cast<char *>(base) + in_page;
  });
}

}  // namespace

const tov_file_ops _tov_cache_file_ops = {
    cache_bread,  cache_bwrite, cache_btell, cache_bseek,
    cache_bclose, cache_bflush, cache_bstat, cache_bmmap,
};

unsigned _tov_cache_limit_for_descriptors() {
  long descriptors;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    descriptors = limit.rlim_cur > LONG_MAX ? LONG_MAX : static_cast<long>(limit.rlim_cur);
  else
    descriptors = sysconf(_SC_OPEN_MAX);
  long quotient = descriptors / 8;
  if (quotient > UINT_MAX) quotient = UINT_MAX;
  return quotient < 10 ? 10u : static_cast<unsigned>(quotient);
}

unsigned _tov_cache_open_limit() {
  if (cache_open_limit == 0) cache_open_limit = _tov_cache_limit_for_descriptors();
  return cache_open_limit;
}

bool tov_cache_register(tov *file) {
  return locked<bool>(false, [&] { return _tov_cache_add(file); });
}

bool _tov_cache_add(tov *file) {
  if (!file->stream) {
    // Only a file whose stream is open can be cached; taking one without would make
    // the cache close a stream that does not exist.
    _tov_assertion_failed("cache.c", 558);
    return false;
  }
  if (cache_open_count >= _tov_cache_open_limit() && !_tov_cache_evict_oldest()) return false;
  file->io_ops = &_tov_cache_file_ops;
  insert_at_head(file);
  file->flags &= ~TOV_FILE_CLOSED_BY_CACHE;
  ++cache_open_count;
  return true;
}

bool _tov_cache_evict_oldest() {
  if (!cache_ring_head) return true;
  tov *candidate = cache_ring_head->cache_prev;
  while (!candidate->cache_may_close) {
    if (candidate == cache_ring_head) return true;  // nothing closeable: exceed the limit
    candidate = candidate->cache_prev;
  }
  return close_stream(candidate, true);
}

bool _tov_cache_remove_and_close(tov *file) {
  if (file->io_ops != &_tov_cache_file_ops || !file->stream) return true;
  return close_stream(file, false);
}

bool tov_cache_close_stream(tov *file) {
  return locked<bool>(false, [&] { return _tov_cache_remove_and_close(file); });
}

bool tov_cache_close_every_stream() {
  return locked<bool>(false, [&] {
    bool ok = true;
    while (cache_ring_head) {
      tov *head = cache_ring_head;
      ok &= _tov_cache_remove_and_close(head);
      if (cache_ring_head == head) break;
    }
    return ok;
  });
}

FILE *tov_cache_open_stream(tov *file) {
  return locked<FILE *>(nullptr, [&] { return _tov_cache_open_stream_unlocked(file); });
}

FILE *_tov_cache_open_stream_unlocked(tov *file) {
  file->cache_may_close = 1;
  if (cache_open_count >= _tov_cache_open_limit() && !_tov_cache_evict_oldest()) return nullptr;
  FILE *stream;
  if (!writable(file)) {
    stream = _tov_fopen_cloexec(file->filename, "r");
  } else if (file->was_opened) {
    stream = _tov_fopen_cloexec(file->filename, "r+");
    if (!stream) stream = _tov_fopen_cloexec(file->filename, "w+");
  } else {
    // The first open for writing starts a new file: an existing one is removed first,
    // so that a file with several links is not overwritten for all of them.
    struct stat sb;
    if (stat(file->filename, &sb) == 0 && sb.st_size != 0) sup::unlink_regular_file(file->filename);
    stream = _tov_fopen_cloexec(file->filename, "w+");
    file->was_opened = 1;
  }
  file->stream = stream;
  if (!stream) {
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return nullptr;
  }
  if (!_tov_cache_add(file)) {
    fclose(stream);
    file->stream = nullptr;
    return nullptr;
  }
  return stream;
}

FILE *tov_cache_lookup_worker(tov *file, unsigned flags) {
  if ((file->flags & TOV_FILE_IN_MEMORY) ||
      (file->container_archive && !file->container_archive->thin_archive))
    _tov_abort_internal_error("cache.c", 254, "tov_cache_lookup_worker");
  if (file->stream_pinned) {
    if (!file->stream) _tov_abort_internal_error("cache.c", 261, "tov_cache_lookup_worker");
    return stream_of(file);
  }
  if (file->stream) {
    if (file != cache_ring_head) {
      if (in_ring(file)) unlink_from_ring(file);
      insert_at_head(file);
    }
    return stream_of(file);
  }
  if (flags & TOV_CACHE_KEEP_CLOSED) return nullptr;
  if (FILE *stream = _tov_cache_open_stream_unlocked(file)) {
    if (flags & TOV_CACHE_SKIP_RESEEK) return stream;
    if (_tov_fseeko_wrapper(stream, static_cast<file_ptr>(file->position), SEEK_SET) == 0 ||
        (flags & TOV_CACHE_IGNORE_RESEEK_FAILURE))
      return stream;
    tov_set_error(TOV_ERR_SYSTEM_CALL);
  }
  _tov_report_message("reopening %pB: %s", file, tov_error_message(tov_get_error()));
  return nullptr;
}

bool _tov_cache_pin(tov *file, bool pin, bool *previous) {
  return locked<bool>(false, [&] {
    if (previous) *previous = file->stream_pinned;
    if (pin == static_cast<bool>(file->stream_pinned) || file->io_ops != &_tov_cache_file_ops ||
        (file->flags & TOV_FILE_IN_MEMORY) ||
        (file->container_archive && !file->container_archive->thin_archive))
      return true;
    if (pin) {
      FILE *stream = file == cache_ring_head ? stream_of(file)
                                             : tov_cache_lookup_worker(file, TOV_CACHE_REOPEN);
      if (!stream) return false;
      if (in_ring(file)) unlink_from_ring(file);
      file->stream_pinned = 1;
    } else {
      file->stream_pinned = 0;
      if (file->stream) insert_at_head(file);
    }
    return true;
  });
}

unsigned tov_cache_open_count() { return cache_open_count; }
