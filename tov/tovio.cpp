// The file I/O layer: every byte the library reads or writes passes through here. A
// position is relative to the file object's own start; the layer finds the object that
// really holds the stream, adds the member offsets on the way, keeps archive members
// inside their bounds and switches cleanly between reading and writing. Also the
// in-memory file operations.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "tov/tov.h"

namespace {

// The object that holds the stream of `file`, and the position of `file`'s data in it.
tov *stream_holder(tov *file, uint64_t *origin) {
  uint64_t sum = 0;
  for (;;) {
    sum += file->member_offset;
    tov *container = file->container_archive;
    if (!container || container->thin_archive) break;
    file = container;
  }
  if (origin) *origin = sum;
  return file;
}

bool opened_for_writing(const tov *file) {
  return file->access_mode == TOV_ACCESS_WRITE || file->access_mode == TOV_ACCESS_READ_WRITE;
}

bool is_normal_member(const tov *file) {
  return file->member_data && file->container_archive && !file->container_archive->thin_archive;
}

constexpr tov_size_type kFailed = static_cast<tov_size_type>(-1);

}  // namespace

// The readers of a mapped file go forward through it in small reads a few hundred bytes
// apart (a member header, a section table, a string table), each the first touch of its
// memory. The processor's own prefetching stops at every page; the layer asks for the
// bytes ahead of the reads itself.
__attribute__((noinline)) void _tov_prefetch_mapped(tov *holder, uint64_t end) {
  uint64_t from = holder->read_map_prefetched;
  if (from < end || from - end > 4 * TOV_PREFETCH_SPAN) from = end;
  uint64_t to = end + TOV_PREFETCH_SPAN;
  if (to > holder->read_map_end) to = holder->read_map_end;
  for (uint64_t at = from & ~uint64_t{63}; at < to; at += 64)
    __builtin_prefetch(holder->read_map + at);
  holder->read_map_prefetched = to > from ? to : from;
}

tov_size_type tov_read(void *buffer, tov_size_type count, tov *file) {
  uint64_t origin;
  tov *holder = stream_holder(file, &origin);
  if (is_normal_member(file)) {
    auto *header = static_cast<const tov_member_header *>(file->member_data);
    if (holder->position < origin || holder->position - origin >= header->size) {
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      return kFailed;
    }
    uint64_t offset = holder->position - origin;
    if (count > header->size - offset) count = header->size - offset;
  }
  if (!holder->io_ops) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return kFailed;
  }
  if (holder->previous_access_kind == 2) {
    holder->previous_access_kind = 3;
    if (tov_seek(holder, 0, SEEK_CUR) != 0) return kFailed;
  }
  holder->previous_access_kind = 1;
  if (count > static_cast<tov_size_type>(INT64_MAX)) count = INT64_MAX;
  // Most reads of an archive walk are a few dozen bytes of a file the cache has mapped.
  const uint64_t at = holder->position;
  if (holder->read_map && at < holder->read_map_end && count <= holder->read_map_end - at &&
      count) {
    // A copy that found the file cut short is done again below, through the cache, which
    // drops the mapping and finds the bytes still there.
    if (_tov_copy_from_read_map(holder, at, buffer, count)) {
      holder->position = at + count;
      if (_tov_prefetch_due(holder, at + count)) _tov_prefetch_mapped(holder, at + count);
      return count;
    }
  } else if (holder->io_ops == &_tov_cache_file_ops &&
             _tov_cache_read_held(holder, buffer, count)) {
    // A few dozen bytes of a block the cache holds.
    holder->position += count;
    return count;
  }
  file_ptr got = holder->io_ops->bread(holder, buffer, static_cast<file_ptr>(count));
  if (got == -1) return kFailed;
  holder->position += static_cast<uint64_t>(got);
  return static_cast<tov_size_type>(got);
}

const tov_byte *_tov_view_bytes_nested(tov *file, uint64_t offset, uint64_t count,
                                       const volatile int **mark) {
  if (is_normal_member(file)) {
    auto *header = static_cast<const tov_member_header *>(file->member_data);
    if (offset >= header->size || count > header->size - offset) return nullptr;
  }
  uint64_t origin;
  tov *holder = stream_holder(file, &origin);
  return _tov_view_in_holder(holder, origin, offset, count, mark);
}

int tov_seek(tov *file, file_ptr position, int whence) {
  uint64_t origin;
  tov *holder = stream_holder(file, &origin);
  if (whence == SEEK_SET && holder->read_map && holder->io_ops == &_tov_cache_file_ops &&
      holder->previous_access_kind != 3) {
    // A file read through its mapping (by the cache's operations, which made it): the
    // position is all there is to move.
    const auto target = static_cast<file_ptr>(static_cast<uint64_t>(position) + origin);
    if (target >= 0) {
      if (static_cast<uint64_t>(target) != holder->position) {
        holder->previous_access_kind = 0;
        holder->position = static_cast<uint64_t>(target);
      }
      return 0;
    }
  }
  if (!holder->io_ops) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return -1;
  }
  if (whence != SEEK_SET && whence != SEEK_CUR) {
    _tov_assertion_failed("tovio.c", 550);
    whence = SEEK_SET;
  }
  file_ptr target = whence == SEEK_CUR
                        ? position
                        : static_cast<file_ptr>(static_cast<uint64_t>(position) + origin);
  if (holder->previous_access_kind != 3 &&
      ((whence == SEEK_CUR && target == 0) ||
       (whence == SEEK_SET && static_cast<uint64_t>(target) == holder->position)))
    return 0;
  holder->previous_access_kind = 0;
  if (holder->io_ops == &_tov_cache_file_ops && target >= 0 &&
      (whence == SEEK_SET || (target <= INT64_MAX - static_cast<file_ptr>(holder->position) &&
                              static_cast<file_ptr>(holder->position) + target >= 0)) &&
      (holder->read_map || _tov_cache_seeks_held(holder))) {
    // Read through its mapping or held blocks, the file's position is all there is to move.
    holder->position = whence == SEEK_CUR ? holder->position + static_cast<uint64_t>(target)
                                          : static_cast<uint64_t>(target);
    return 0;
  }
  int result = holder->io_ops->bseek(holder, target, whence);
  if (result != 0) {
    tov_set_error(errno == EINVAL ? TOV_ERR_TRUNCATED : TOV_ERR_SYSTEM_CALL);
    return result;
  }
  if (whence == SEEK_CUR)
    holder->position += static_cast<uint64_t>(target);
  else
    holder->position = static_cast<uint64_t>(target);
  return 0;
}

tov_size_type tov_write(const void *buffer, tov_size_type count, tov *file) {
  tov *holder = stream_holder(file, nullptr);
  if (!holder->io_ops) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return kFailed;
  }
  if (holder->previous_access_kind == 1) {
    holder->previous_access_kind = 3;
    if (tov_seek(holder, 0, SEEK_CUR) != 0) return kFailed;
  }
  holder->previous_access_kind = 2;
  if (count > static_cast<tov_size_type>(INT64_MAX)) count = INT64_MAX;
  errno = 0;
  file_ptr put = holder->io_ops->bwrite(holder, buffer, static_cast<file_ptr>(count));
  if (put != -1) holder->position += static_cast<uint64_t>(put);
  if (put == -1 || static_cast<tov_size_type>(put) != count) {
    // A short write that says nothing about its reason is taken for a full disk; a
    // reason the system gave (EIO, EFBIG, ...) is the one the user sees.
    if (errno == 0) errno = ENOSPC;
    tov_set_error(TOV_ERR_SYSTEM_CALL);
  }
  return static_cast<tov_size_type>(put);
}

file_ptr tov_tell(tov *file) {
  uint64_t origin;
  tov *holder = stream_holder(file, &origin);
  if (!holder->io_ops) return 0;
  file_ptr position = holder->io_ops->btell(holder);
  holder->position = static_cast<uint64_t>(position);
  return position - static_cast<file_ptr>(origin);
}

int tov_flush(tov *file) {
  tov *holder = stream_holder(file, nullptr);
  if (!holder->io_ops) return 0;
  return holder->io_ops->bflush(holder);
}

int tov_stat(tov *file, struct stat *sb) {
  tov *holder = stream_holder(file, nullptr);
  if (!holder->io_ops) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return -1;
  }
  int result = holder->io_ops->bstat(holder, sb);
  if (result < 0) tov_set_error(TOV_ERR_SYSTEM_CALL);
  return result;
}

int64_t tov_modification_time(tov *file) {
  if (file->mtime_cached) return file->mtime;
  struct stat sb;
  if (tov_stat(file, &sb) != 0) return 0;
  file->mtime = sb.st_mtime;
  return file->mtime;
}

ufile_ptr tov_underlying_file_size(tov *file) {
  if (!opened_for_writing(file)) {
    if (file->cached_size > 1) return file->cached_size;
    if (file->cached_size == 1) return 0;
  }
  struct stat sb;
  if (tov_stat(file, &sb) != 0 || sb.st_size <= 0) {
    file->cached_size = 1;
    return 0;
  }
  file->cached_size = static_cast<uint64_t>(sb.st_size);
  return file->cached_size;
}

ufile_ptr tov_readable_size(tov *file) {
  ufile_ptr limit = ~ufile_ptr{0};
  unsigned factor = 1;
  tov *source = file;
  if (is_normal_member(file)) {
    auto *header = static_cast<const tov_member_header *>(file->member_data);
    limit = header->size;
    // A member whose header ends in "Z\n" holds compressed data, which may expand.
    if (header->raw && header->raw[58] == 'Z' && header->raw[59] == '\n') factor = 8;
    source = file->container_archive;
  }
  ufile_ptr size = tov_underlying_file_size(source);
  ufile_ptr scaled = size > (~ufile_ptr{0}) / factor ? ~ufile_ptr{0} : size * factor;
  return scaled < limit ? scaled : limit;
}

void *tov_mmap(tov *file, void *addr, size_t length, int prot, int flags, file_ptr offset,
               void **map_base, size_t *map_length) {
  uint64_t origin;
  tov *holder = stream_holder(file, &origin);
  if (!holder->io_ops) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return MAP_FAILED;
  }
  return holder->io_ops->bmmap(holder, addr, length, prot, flags,
                               offset + static_cast<file_ptr>(origin), map_base, map_length);
}

FILE *_tov_fopen_cloexec(const char *path, const char *mode) {
#if defined(__GLIBC__) || defined(__FreeBSD__)
  // The C library opens the descriptor with O_CLOEXEC for an 'e' in the mode: set at the
  // open itself, with no window in which a child could inherit it, and with no further
  // system calls.
  char with_cloexec[8];
  size_t length = strlen(mode);
  if (length + 2 <= sizeof with_cloexec) {
    memcpy(with_cloexec, mode, length);
    with_cloexec[length] = 'e';
    with_cloexec[length + 1] = '\0';
    return fopen(path, with_cloexec);
  }
#endif
  FILE *stream = fopen(path, mode);
  if (stream) {
    int fd = fileno(stream);
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return stream;
}

file_ptr _tov_ftello_wrapper(FILE *stream) { return ftello(stream); }

int _tov_fseeko_wrapper(FILE *stream, file_ptr position, int whence) {
  return fseeko(stream, position, whence);
}

int64_t tov_output_timestamp(int64_t now) {
  if (const char *epoch = getenv("SOURCE_DATE_EPOCH"))
    return static_cast<int64_t>(strtoull(epoch, nullptr, 0));
  return now ? now : static_cast<int64_t>(time(nullptr));
}

// ---------------------------------------------------------------------------------------
// In-memory files: the stream is a tov_memory_buffer and the position is the file
// object's own `position`.

namespace {

constexpr tov_size_type kMemoryStep = 128;

tov_size_type round_up_step(tov_size_type n) { return (n + kMemoryStep - 1) & ~(kMemoryStep - 1); }

// Makes room for `new_size` bytes, growing geometrically so that a file written a few
// bytes at a time is not copied again and again. Bytes past `size` are always zero.
// A failed growth leaves no buffer at all (size 0), never a dangling one.
bool memory_grow(tov_memory_buffer *memory, tov_size_type new_size) {
  if (new_size <= memory->capacity) return true;
  tov_size_type wanted = round_up_step(new_size);
  if (wanted < new_size) wanted = new_size;  // rounding wrapped
  tov_size_type doubled = memory->capacity * 2;
  if (doubled > wanted && doubled / 2 == memory->capacity) wanted = doubled;
  auto *grown = static_cast<tov_byte *>(tov_realloc_or_free(memory->buffer, wanted));
  if (!grown) {
    memory->buffer = nullptr;
    memory->capacity = 0;
    memory->size = 0;
    return false;
  }
  memset(grown + memory->capacity, 0, wanted - memory->capacity);
  memory->buffer = grown;
  memory->capacity = wanted;
  return true;
}

tov_memory_buffer *memory_of(tov *file) { return static_cast<tov_memory_buffer *>(file->stream); }

file_ptr memory_bread(tov *file, void *buffer, file_ptr count) {
  tov_memory_buffer *memory = memory_of(file);
  uint64_t position = file->position;
  uint64_t want = static_cast<uint64_t>(count);
  if (position > memory->size || want > memory->size - position) {
    tov_set_error(TOV_ERR_TRUNCATED);
    want = position >= memory->size ? 0 : memory->size - position;
  }
  if (want) memcpy(buffer, memory->buffer + position, want);
  return static_cast<file_ptr>(want);
}

file_ptr memory_bwrite(tov *file, const void *buffer, file_ptr count) {
  tov_memory_buffer *memory = memory_of(file);
  uint64_t position = file->position;
  uint64_t want = static_cast<uint64_t>(count);
  if (want > ~uint64_t{0} - position) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return 0;
  }
  if (position + want > memory->size) {
    if (!memory_grow(memory, position + want)) return 0;
    memory->size = position + want;
  }
  if (want) memcpy(memory->buffer + position, buffer, want);
  return count;
}

file_ptr memory_btell(tov *file) { return static_cast<file_ptr>(file->position); }

int memory_bseek(tov *file, file_ptr position, int whence) {
  tov_memory_buffer *memory = memory_of(file);
  file_ptr target =
      whence == SEEK_SET ? position : static_cast<file_ptr>(file->position) + position;
  if (target < 0) {
    file->position = 0;
    errno = EINVAL;
    return -1;
  }
  uint64_t wanted = static_cast<uint64_t>(target);
  if (wanted <= memory->size) return 0;
  if (opened_for_writing(file)) {
    if (!memory_grow(memory, wanted)) {
      errno = EINVAL;
      return -1;
    }
    memory->size = wanted;
    return 0;
  }
  file->position = memory->size;
  errno = EINVAL;
  tov_set_error(TOV_ERR_TRUNCATED);
  return -1;
}

int memory_bclose(tov *file) {
  tov_memory_buffer *memory = memory_of(file);
  if (memory) {
    free(memory->buffer);
    free(memory);
  }
  file->stream = nullptr;
  return 0;
}

int memory_bflush(tov *) { return 0; }

int memory_bstat(tov *file, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(memory_of(file)->size);
  return 0;
}

void *memory_bmmap(tov *, void *, size_t, int, int, file_ptr, void **, size_t *) {
  return MAP_FAILED;
}

}  // namespace

const tov_file_ops _tov_memory_file_ops = {
    memory_bread,  memory_bwrite, memory_btell, memory_bseek,
    memory_bclose, memory_bflush, memory_bstat, memory_bmmap,
};
