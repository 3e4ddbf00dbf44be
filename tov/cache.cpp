// The open-file cache: a program may hold many more file objects than the process may
// have descriptors (thin-archive members, link inputs, separate debug files). The cache
// keeps at most a fixed number of streams open, closes the least recently used closeable
// one when it needs a descriptor, and reopens a closed file, at its remembered position,
// on the next access.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "support/strings.h"
#include "tov/tov.h"

namespace {

tov *cache_ring_head;       // most recently used; cache_prev leads to the oldest
unsigned cache_open_count;  // streams open through the cache, pinned ones included
unsigned cache_open_limit;  // 0 until first computed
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

// ---------------------------------------------------------------------------------------
// Held blocks. A reader of an object file or an archive jumps about: a member header here,
// a section table there, a name table further on, each a few dozen bytes. Through the
// stream every such read would cost a seek and a refill of the stream's buffer. A regular
// file opened for reading is therefore read in 64 KiB blocks with pread and the blocks are
// kept, so that a walk over an archive costs about one system call per block, and none for
// a block already held. The stream stays open beside them (the cache counts descriptors by
// streams), but its own position is not used: the position of such a file is the file
// object's `position`. Reading with pread at a position also keeps a file that shrinks
// while open harmless: the bytes that are gone are simply not there (a short read).

constexpr uint64_t kBlockSize = 64 * 1024;
constexpr unsigned kBlockSlots = 16;  // at most 1 MiB held per file
// A link holds hundreds of inputs open at once and reads each one again and again; were
// every file to keep its blocks, the process would hold a copy of every input. Past this
// many bytes held by all files together, the files used least recently give theirs up.
// The limit is what one file may hold: a file that is only being linked is read mostly
// once, part after part, and each pass over it takes its blocks again from the page cache
// at the cost of a pread; an archive walked member after member keeps its blocks.
constexpr uint64_t kHeldLimit = kBlockSlots * kBlockSize;
constexpr uint64_t kSmallBlockRounding = 64;  // the block of a file smaller than a block

struct held_block {
  uint64_t index;     // block number: the block holds the bytes from index * kBlockSize
  uint64_t last_use;  // the cache's clock when the block was last read from
  tov_byte *data;     // `capacity` bytes, null while the slot is unused
  uint32_t capacity;  // kBlockSize, or less for a file smaller than a block
  uint32_t valid;     // bytes of the block that the file held when it was read
};

struct live_mapping;

struct block_cache {
  // The whole file mapped read-only, when it could be: the bytes before `map_served` are
  // copied from it, the rest (the file's last page, and whatever it grew by) is read
  // through the blocks below. See "Mapped files".
  const tov_byte *map;
  uint64_t map_length;  // the length of the mapping
  uint64_t map_served;  // reads of bytes before this offset are served by the mapping
  live_mapping *map_slot;
  uint64_t clock;
  unsigned used;            // slots in use, from the first
  unsigned last;            // the slot of the last read
  uint64_t file_size_hint;  // the size when the cache was made: small files get small blocks
  held_block slots[kBlockSlots];
};

// What `read_blocks` holds for a file whose stream is not a regular file (a pipe, a
// terminal): it is read through its stream as before.
block_cache plain_stream_marker;

// Full-size block buffers of closed files, kept for the next file: a program that reads
// many files one after another (size over many archives) then does not allocate, fault in
// and give back the same megabyte again and again. Used under the library lock.
tov_byte *spare_blocks[kBlockSlots];
unsigned spare_count;
uint64_t held_bytes;  // the capacity of the blocks all files hold, spares not counted

// ---------------------------------------------------------------------------------------
// Mapped files. A regular file opened for reading is mapped whole, read-only, when it is
// bigger than a page: a read of a few dozen bytes is then a copy, with no system call and
// no copy into a block first. The file's last page is never served from the mapping (see
// `map_copy`), nor anything past the size the file had when it was mapped: those bytes are
// read through the held blocks, so that the end of the file is found where it now is.
//
// A file may shrink while it is mapped; touching a page of the mapping that lies wholly
// past the new end raises SIGBUS. The handler below, installed once for the process,
// looks the faulting address up among the live mappings; for one of ours it puts zero
// pages over the rest of that mapping, marks it damaged and returns, and the copy runs on
// over zeros. Every copy from a mapping is followed by a test of that mark: a damaged
// mapping is dropped and the read done again through pread, which finds the bytes still
// there (a short read, "file truncated"). Any other SIGBUS goes to the handler that was
// installed before ours.

struct live_mapping {
  std::atomic<uintptr_t> begin;  // 0 while the slot is free
  std::atomic<uintptr_t> end;
  volatile sig_atomic_t damaged;
};
static_assert(sizeof(sig_atomic_t) == sizeof(int), "the file's mark is an int");

// A fixed table, so that the signal handler can search it without locks or allocation.
// A file that finds it full is read through blocks.
constexpr unsigned kMappingSlots = 1024;
live_mapping live_mappings[kMappingSlots];
uintptr_t signal_page_mask;  // the page size minus one, for the handler
struct sigaction previous_sigbus;
enum { kHandlerUntried, kHandlerInstalled, kHandlerRefused } sigbus_handler_state;

// Mappings cost address space, not memory; a link maps hundreds of inputs. Past this many
// bytes mapped by all files together (and for a file bigger than that) files are read
// through blocks.
uint64_t map_limit = sizeof(void *) >= 8 ? uint64_t{16} << 30 : uint64_t{512} << 20;
uint64_t mapped_bytes;
constexpr uint64_t kPopulateLimit = 8 << 20;

void on_sigbus(int signal, siginfo_t *info, void *context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (live_mapping &slot : live_mappings) {
    uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (!begin || at < begin) continue;
    uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (at >= end) continue;
    uintptr_t page = at & ~signal_page_mask;
    // Zero pages over the rest of the mapping: the faulting copy then completes, and the
    // reader, seeing the mark, reads again through pread.
    if (mmap(reinterpret_cast<void *>(page), end - page, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      break;  // cannot repair: treat it as any other fault
    slot.damaged = 1;
    return;
  }
  if (previous_sigbus.sa_flags & SA_SIGINFO) {
    previous_sigbus.sa_sigaction(signal, info, context);
  } else if (previous_sigbus.sa_handler != SIG_DFL && previous_sigbus.sa_handler != SIG_IGN) {
    previous_sigbus.sa_handler(signal);
  } else {
    // Back to the default action; the faulting access, done again on return, ends the
    // process as it would have without us.
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    sigaction(SIGBUS, &restore, nullptr);
  }
}

bool install_sigbus_handler() {
  if (sigbus_handler_state != kHandlerUntried) return sigbus_handler_state == kHandlerInstalled;
  sigbus_handler_state = kHandlerRefused;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || (page & (page - 1)) != 0) return false;
  signal_page_mask = static_cast<uintptr_t>(page) - 1;
  struct sigaction ours {};
  ours.sa_sigaction = on_sigbus;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  if (sigaction(SIGBUS, &ours, &previous_sigbus) != 0) return false;
  // A runtime that keeps SIGBUS for itself may take the call and keep its own handler:
  // then no file is mapped.
  struct sigaction now {};
  if (sigaction(SIGBUS, nullptr, &now) != 0 || !(now.sa_flags & SA_SIGINFO) ||
      now.sa_sigaction != on_sigbus)
    return false;
  sigbus_handler_state = kHandlerInstalled;
  return true;
}

// Maps the file of `fd`, `size` bytes long, for `cache`; leaves the cache without a
// mapping when the file is too small or too big, the table is full, or mmap fails.
void map_file(tov *file, block_cache *cache, int fd, uint64_t size) {
  // The I/O layer copies from the mapping itself and touches pages by the library's
  // page size.
  if (!install_sigbus_handler() || tov_page_mask != signal_page_mask) return;
  const uint64_t mask = signal_page_mask;
  // The last page holding data is read through blocks; a file of one page has no bytes
  // to serve from a mapping.
  if (size == 0 || size > map_limit || size > SIZE_MAX - mask) return;
  const uint64_t length = (size + mask) & ~mask;
  const uint64_t served = (size - 1) & ~mask;
  if (served == 0 || length > map_limit || mapped_bytes > map_limit - length) return;
  live_mapping *slot = nullptr;
  for (live_mapping &candidate : live_mappings)
    if (!candidate.begin.load(std::memory_order_relaxed)) {
      slot = &candidate;
      break;
    }
  if (!slot) return;
  // Entering the pages of a file of the usual size at once costs less than a fault for
  // every few of them; a big file (a program with its debugging data, of which `size`
  // reads the headers) gets its pages as they are read.
  const int populate = size <= kPopulateLimit ? MAP_POPULATE : 0;
  void *base = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE | populate, fd, 0);
  if (base == MAP_FAILED) return;
  slot->damaged = 0;
  slot->end.store(reinterpret_cast<uintptr_t>(base) + length, std::memory_order_release);
  slot->begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
  cache->map = static_cast<const tov_byte *>(base);
  cache->map_length = length;
  cache->map_served = served;
  cache->map_slot = slot;
  mapped_bytes += length;
  file->read_map = cache->map;
  file->read_map_end = served;
  file->read_map_damaged = &slot->damaged;
  file->read_map_prefetched = 0;
}

void unmap_file(tov *file, block_cache *cache) {
  file->read_map = nullptr;
  file->read_map_end = 0;
  file->read_map_damaged = nullptr;
  file->read_map_prefetched = 0;
  if (!cache->map) return;
  cache->map_slot->begin.store(0, std::memory_order_release);
  cache->map_slot->end.store(0, std::memory_order_release);
  munmap(const_cast<tov_byte *>(cache->map), static_cast<size_t>(cache->map_length));
  mapped_bytes -= cache->map_length;
  cache->map = nullptr;
  cache->map_length = cache->map_served = 0;
  cache->map_slot = nullptr;
}

// Copies what the mapping serves of `count` bytes at `position`: all of them, the part
// before `map_served`, or none (also when the mapping turned out damaged; it is then
// dropped, and the caller reads the whole through blocks).
uint64_t map_copy(tov *file, block_cache *cache, uint64_t position, tov_byte *out, uint64_t count) {
  if (position >= cache->map_served || count == 0) return 0;
  const uint64_t n = std::min(count, cache->map_served - position);
  // The file's own record of the mapping is the cache's (see map_file).
  if (!_tov_copy_from_read_map(file, position, out, n)) {
    unmap_file(file, cache);
    return 0;
  }
  return n;
}

tov_byte *take_spare_block() { return spare_count ? spare_blocks[--spare_count] : nullptr; }

// Gives up every block of a cache; the cache itself stays, and reads fill it again.
void release_blocks(block_cache *cache) {
  for (unsigned i = 0; i < cache->used; ++i) {
    held_block &block = cache->slots[i];
    held_bytes -= block.capacity;
    if (block.capacity == kBlockSize && spare_count < kBlockSlots)
      spare_blocks[spare_count++] = block.data;
    else
      free(block.data);
    block = held_block{};
  }
  cache->used = 0;
  cache->last = 0;
}

void drop_blocks(tov *file) {
  auto *cache = static_cast<block_cache *>(file->read_blocks);
  file->read_blocks = nullptr;
  if (!cache || cache == &plain_stream_marker) return;
  release_blocks(cache);
  unmap_file(file, cache);
  free(cache);
}

// The held blocks of `file` when it has them, without touching its stream.
block_cache *held_cache(const tov *file) {
  auto *cache = static_cast<block_cache *>(file->read_blocks);
  return cache == &plain_stream_marker ? nullptr : cache;
}

// Brings the bytes held back within the limit, taking the blocks of the files of the
// ring from the least recently used on; `current` (the cache being read) keeps its own.
void keep_within_limit(const block_cache *current) {
  if (held_bytes <= kHeldLimit || !cache_ring_head) return;
  tov *file = cache_ring_head->cache_prev;
  for (tov *stop = file;;) {
    auto *cache = static_cast<block_cache *>(file->read_blocks);
    if (cache && cache != &plain_stream_marker && cache != current) release_blocks(cache);
    if (held_bytes <= kHeldLimit) return;
    file = file->cache_prev;
    if (file == stop) return;
  }
}

// The held blocks of a file that is read through the cache: made on first use for a
// regular file opened for reading; null when the file is read through its stream.
// `known` is a stat of the stream just taken, when the caller has one.
block_cache *blocks_for(tov *file, FILE *stream, const struct stat *known = nullptr) {
  auto *cache = static_cast<block_cache *>(file->read_blocks);
  if (cache) return cache == &plain_stream_marker ? nullptr : cache;
  if (file->access_mode != TOV_ACCESS_READ && file->access_mode != TOV_ACCESS_NONE) return nullptr;
  struct stat sb;
  if (known)
    sb = *known;
  else if (fstat(fileno(stream), &sb) != 0)
    sb.st_mode = 0;
  if (!S_ISREG(sb.st_mode)) {
    file->read_blocks = &plain_stream_marker;
    return nullptr;
  }
  // The I/O layer's size of a file opened for reading is a stat of this same stream,
  // taken once and kept: this one serves it, and the question costs no second call.
  if (file->cached_size == 0)
    file->cached_size = sb.st_size > 0 ? static_cast<uint64_t>(sb.st_size) : 1;
  cache = static_cast<block_cache *>(calloc(1, sizeof(block_cache)));
  if (!cache) return nullptr;  // read through the stream; try again next time
  cache->file_size_hint = sb.st_size > 0 ? static_cast<uint64_t>(sb.st_size) : 0;
  map_file(file, cache, fileno(stream), cache->file_size_hint);
  file->read_blocks = cache;
  return cache;
}

// pread until `count` bytes are in or the file ends: the bytes read, fewer at the end of
// the file or when a read failed (then `*failed` is set). A short read that reaches
// `known_end` (the file's size when it was opened) is taken as the end of the file without
// asking again for the nothing that follows; one that stops before it is retried, since
// the file may have shrunk or the read been cut short.
int64_t pread_fully(int fd, tov_byte *out, uint64_t count, uint64_t position, bool *failed,
                    uint64_t known_end = UINT64_MAX) {
  uint64_t total = 0;
  *failed = false;
  while (total < count) {
    size_t part = static_cast<size_t>(std::min<uint64_t>(count - total, 0x40000000));
    if (position + total > static_cast<uint64_t>(INT64_MAX)) break;
    ssize_t got = pread(fd, out + total, part, static_cast<off_t>(position + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      *failed = true;
      break;
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (static_cast<size_t>(got) < part && position + total >= known_end) break;
  }
  return static_cast<int64_t>(total);
}

held_block *find_block(block_cache *cache, uint64_t index) {
  held_block *last = &cache->slots[cache->last];
  if (cache->last < cache->used && last->index == index) return last;
  for (unsigned i = 0; i < cache->used; ++i)
    if (cache->slots[i].index == index) {
      cache->last = i;
      return &cache->slots[i];
    }
  return nullptr;
}

// The lowest held block number above `index`, or UINT64_MAX.
uint64_t next_held_block(const block_cache *cache, uint64_t index) {
  uint64_t next = UINT64_MAX;
  for (unsigned i = 0; i < cache->used; ++i)
    if (cache->slots[i].index > index) next = std::min(next, cache->slots[i].index);
  return next;
}

// Reads block `index` into `block` (a held one, read again), else into a free slot or
// the least recently used one. A file smaller than a block gets a block of its size
// (plus one byte, rounded up to 64 bytes) at first; a held block that came back full at that size is read
// again at full size. Null when no memory can be had for the block, or when the read
// fails before any byte arrived (`*failed`).
held_block *fill_block(block_cache *cache, int fd, uint64_t index, held_block *block,
                       bool *failed) {
  *failed = false;
  uint32_t wanted = static_cast<uint32_t>(kBlockSize);
  if (!block) {
    if (cache->used < kBlockSlots) {
      block = &cache->slots[cache->used++];
      *block = held_block{};
    } else {
      block = &cache->slots[0];
      for (unsigned i = 1; i < kBlockSlots; ++i)
        if (cache->slots[i].last_use < block->last_use) block = &cache->slots[i];
    }
    block->index = index;
    // One byte more than the file holds, so that the read that fills the block also
    // finds the end of the file.
    if (index == 0 && cache->file_size_hint < kBlockSize)
      wanted = static_cast<uint32_t>(std::min<uint64_t>(
          kBlockSize,
          (cache->file_size_hint + kSmallBlockRounding) & ~uint64_t{kSmallBlockRounding - 1}));
  } else if (block->valid < block->capacity) {
    wanted = block->capacity;  // the file ended inside the block: it may have grown since
  }
  block->valid = 0;
  block->last_use = ++cache->clock;
  cache->last = static_cast<unsigned>(block - cache->slots);
  const uint32_t had = block->capacity;
  if (block->capacity < wanted && wanted == kBlockSize && !block->data) {
    if (tov_byte *spare = take_spare_block()) {
      block->data = spare;
      block->capacity = wanted;
    }
  }
  if (block->capacity < wanted) {
    auto *grown = static_cast<tov_byte *>(realloc(block->data, wanted));
    if (!grown) return nullptr;
    block->data = grown;
    block->capacity = wanted;
  }
  if (block->capacity != had) {
    held_bytes += block->capacity - had;
    keep_within_limit(cache);
  }
  int64_t got = pread_fully(fd, block->data, block->capacity, index * kBlockSize, failed,
                            cache->file_size_hint ? cache->file_size_hint : UINT64_MAX);
  block->valid = static_cast<uint32_t>(got);
  return *failed && got == 0 ? nullptr : block;
}

// Reads `count` bytes at `position` through the held blocks. Returns the bytes read; a
// short count at the end of the file sets "file truncated", a failed read "system call
// error", like a read through the stream.
file_ptr blocks_read(block_cache *cache, int fd, uint64_t position, tov_byte *out, uint64_t count) {
  uint64_t total = 0;
  while (total < count) {
    uint64_t at = position + total;
    if (at < position) {  // past the largest position
      tov_set_error(TOV_ERR_TRUNCATED);
      break;
    }
    uint64_t index = at / kBlockSize;
    uint64_t offset = at % kBlockSize;
    uint64_t want = count - total;
    bool failed = false;
    held_block *block = find_block(cache, index);
    if (!block && offset == 0 && want >= kBlockSize) {
      // Whole blocks that are not held go straight to the caller: a large read (the
      // contents of a section) is copied once and does not push out the blocks of the
      // tables around it.
      uint64_t span = want - want % kBlockSize;
      uint64_t next = next_held_block(cache, index);
      if (next != UINT64_MAX && next - index < span / kBlockSize)
        span = (next - index) * kBlockSize;
      int64_t got = pread_fully(fd, out + total, span, at, &failed);
      total += static_cast<uint64_t>(got);
      if (static_cast<uint64_t>(got) < span) {
        tov_set_error(failed ? TOV_ERR_SYSTEM_CALL : TOV_ERR_TRUNCATED);
        break;
      }
      continue;
    }
    uint64_t in_block = std::min(want, kBlockSize - offset);
    if (!block || block->valid < offset + in_block) {
      // Not held, or held short (the file ended inside the block when it was read, or the
      // block was read small): read it (again), the file may have grown since.
      held_block *filled = fill_block(cache, fd, index, block, &failed);
      if (filled && filled->valid < offset + in_block && filled->valid == filled->capacity &&
          filled->capacity < kBlockSize)
        filled = fill_block(cache, fd, index, filled, &failed);
      if (!filled) {
        if (failed) {
          tov_set_error(TOV_ERR_SYSTEM_CALL);
          break;
        }
        // No memory for a block: this piece is read on its own.
        int64_t got = pread_fully(fd, out + total, in_block, at, &failed);
        total += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) < in_block) {
          tov_set_error(failed ? TOV_ERR_SYSTEM_CALL : TOV_ERR_TRUNCATED);
          break;
        }
        continue;
      }
      block = filled;
    } else {
      block->last_use = ++cache->clock;
    }
    uint64_t present =
        block->valid > offset ? std::min<uint64_t>(in_block, block->valid - offset) : 0;
    if (present) memcpy(out + total, block->data + offset, present);
    total += present;
    if (present < in_block) {
      tov_set_error(failed ? TOV_ERR_SYSTEM_CALL : TOV_ERR_TRUNCATED);
      break;
    }
  }
  return static_cast<file_ptr>(total);
}

// Closes the stream of a file that the cache holds; the file leaves the ring.
bool close_stream(tov *file, bool remember_position) {
  FILE *stream = stream_of(file);
  if (file->read_blocks) {
    // Read through held blocks, the file's position is its own; the stream's is stale.
    // A mapping does not need the descriptor: an evicted file keeps it (and its record)
    // until the file is closed, and goes on reading from it without being reopened.
    block_cache *cache = held_cache(file);
    if (remember_position && cache && cache->map)
      release_blocks(cache);
    else
      drop_blocks(file);
    remember_position = false;
  }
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
    auto *bytes = static_cast<tov_byte *>(buffer);
    const auto want = static_cast<uint64_t>(count);
    // What the mapping serves needs no stream: an evicted file is not reopened for it.
    uint64_t done = 0;
    block_cache *cache = held_cache(file);
    if (cache && cache->map) {
      done = map_copy(file, cache, file->position, bytes, want);
      if (done == want) return count;
    }
    FILE *stream = stream_for(file, TOV_CACHE_REOPEN);
    if (!stream) return -1;
    if ((cache = blocks_for(file, stream))) {
      if (done == 0 && cache->map) {
        done = map_copy(file, cache, file->position, bytes, want);
        if (done == want) return count;
      }
      return static_cast<file_ptr>(done) +
             blocks_read(cache, fileno(stream), file->position + done, bytes + done, want - done);
    }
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
    if (file->read_blocks && file->read_blocks != &plain_stream_marker) {
      // Held blocks would go stale; from here on the stream serves the file.
      drop_blocks(file);
      if (_tov_fseeko_wrapper(stream, static_cast<file_ptr>(file->position), SEEK_SET) != 0) {
        tov_set_error(TOV_ERR_SYSTEM_CALL);
        return -1;
      }
    }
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
    if (!stream || (file->read_blocks && file->read_blocks != &plain_stream_marker))
      return static_cast<file_ptr>(file->position);
    return _tov_ftello_wrapper(stream);
  });
}

int cache_bseek(tov *file, file_ptr position, int whence) {
  return locked<int>(-1, [&]() -> int {
    FILE *stream = stream_for(file, whence == SEEK_CUR ? TOV_CACHE_REOPEN : TOV_CACHE_SKIP_RESEEK);
    if (!stream) return -1;
    if (blocks_for(file, stream)) {
      // Only the file's own position moves; the held blocks are read at it.
      file_ptr base = 0;
      if (whence == SEEK_CUR) {
        base = static_cast<file_ptr>(file->position);
      } else if (whence == SEEK_END) {
        struct stat sb;
        if (fstat(fileno(stream), &sb) != 0) return -1;
        base = sb.st_size;
      }
      file_ptr target;
      if (__builtin_add_overflow(base, position, &target)) {
        errno = EOVERFLOW;
        return -1;
      }
      if (target < 0) {
        errno = EINVAL;
        return -1;
      }
      return 0;
    }
    return _tov_fseeko_wrapper(stream, position, whence);
  });
}

}  // namespace

bool _tov_cache_seeks_held(const tov *file) {
  const block_cache *cache = held_cache(file);
  return cache && (file == cache_ring_head || cache->map) && !_tov_lock_hooks_installed();
}

bool _tov_cache_read_held(tov *file, void *buffer, uint64_t count) {
  block_cache *cache = held_cache(file);
  if (!cache || file != cache_ring_head || _tov_lock_hooks_installed() ||
      cache->last >= cache->used)
    return false;
  held_block &block = cache->slots[cache->last];
  const uint64_t at = file->position;
  const uint64_t offset = at - block.index * kBlockSize;
  if (at / kBlockSize != block.index || count > block.valid || offset > block.valid - count)
    return false;
  block.last_use = ++cache->clock;
  memcpy(buffer, block.data + offset, count);
  return true;
}

namespace {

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
    if (result < 0)
      tov_set_error(TOV_ERR_SYSTEM_CALL);
    else
      blocks_for(file, stream, sb);  // the first read then needs no stat of its own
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
  if (file->io_ops != &_tov_cache_file_ops) return true;
  if (!file->stream) {
    if (file->read_blocks) drop_blocks(file);  // the mapping an evicted file kept
    return true;
  }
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
    // A file read through held blocks keeps its position itself; the stream's own
    // position is never used, so there is nothing to seek back to.
    if (blocks_for(file, stream)) return stream;
    if (_tov_fseeko_wrapper(stream, static_cast<file_ptr>(file->position), SEEK_SET) == 0 ||
        (flags & TOV_CACHE_IGNORE_RESEEK_FAILURE))
      return stream;
    tov_set_error(TOV_ERR_SYSTEM_CALL);
  }
  _tov_report_message("reopening %pB: %s", file, tov_error_message(tov_get_error()));
  return nullptr;
}

bool _tov_cache_pin(tov *file, bool pin, bool *previous) {
  // A pin that changes nothing (an archive member's, whose archive holds the stream, or
  // one already as asked) needs no lock when the client installed none.
  if (!_tov_lock_hook && (pin == static_cast<bool>(file->stream_pinned) ||
                          (file->container_archive && !file->container_archive->thin_archive))) {
    if (previous) *previous = file->stream_pinned;
    return true;
  }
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

uint64_t tov_cache_held_bytes() {
  return locked<uint64_t>(0, [] { return held_bytes; });
}

uint64_t tov_cache_mapped_bytes() {
  return locked<uint64_t>(0, [] { return mapped_bytes; });
}

uint64_t _tov_cache_set_map_limit(uint64_t limit) {
  return locked<uint64_t>(0, [&] { return std::exchange(map_limit, limit); });
}
