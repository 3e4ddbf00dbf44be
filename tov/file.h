#pragma once
// The per-file object and what every back end needs around it: errors and messages,
// the message formatter, opening and closing, the file I/O layer with its in-memory and
// open-file-cache operations, and the small library utilities.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/objpool.h"
#include "tov/types.h"

struct stat;

// ---------------------------------------------------------------------------------------
// Scalar enumerations of the file object

enum tov_format : unsigned {
  TOV_FORMAT_UNKNOWN = 0,
  TOV_FORMAT_OBJECT = 1,
  TOV_FORMAT_ARCHIVE = 2,
  TOV_FORMAT_CORE = 3,
  TOV_FORMAT_INVALID = 4,  // end value; also the number of real formats
};

enum tov_access_mode : unsigned {
  TOV_ACCESS_NONE = 0,
  TOV_ACCESS_READ = 1,
  TOV_ACCESS_WRITE = 2,
  TOV_ACCESS_READ_WRITE = 3,
};

// ---------------------------------------------------------------------------------------
// File flags (tov.flags)

inline constexpr flagword TOV_FILE_HAS_RELOCS = 0x1;
inline constexpr flagword TOV_FILE_EXECUTABLE = 0x2;
inline constexpr flagword TOV_FILE_HAS_SYMBOLS = 0x10;
inline constexpr flagword TOV_FILE_DYNAMIC = 0x40;
inline constexpr flagword TOV_FILE_PAGED = 0x100;
inline constexpr flagword TOV_FILE_IN_MEMORY = 0x800;
inline constexpr flagword TOV_FILE_LINKER_CREATED = 0x1000;
inline constexpr flagword TOV_FILE_DETERMINISTIC = 0x2000;
inline constexpr flagword TOV_FILE_COMPRESS = 0x4000;
inline constexpr flagword TOV_FILE_DECOMPRESS = 0x8000;
inline constexpr flagword TOV_FILE_PLUGIN_PLACEHOLDER = 0x10000;
inline constexpr flagword TOV_FILE_COMPRESS_ELF_HEADER = 0x20000;
inline constexpr flagword TOV_FILE_CONVERT_COMMON = 0x40000;
inline constexpr flagword TOV_FILE_COMMON_AS_STT_COMMON = 0x80000;
inline constexpr flagword TOV_FILE_ARCHIVE_KEEP_PATHS = 0x100000;
inline constexpr flagword TOV_FILE_CLOSED_BY_CACHE = 0x200000;
inline constexpr flagword TOV_FILE_COMPRESS_ZSTD = 0x400000;
inline constexpr flagword TOV_FILE_NO_SECTION_HEADERS = 0x800000;

// ---------------------------------------------------------------------------------------
// File operations: the table through which the I/O layer reaches a stream. Every slot
// receives the file object that holds the stream; none updates the tracked position.

struct tov_file_ops {
  file_ptr (*bread)(tov *file, void *buffer, file_ptr count);
  file_ptr (*bwrite)(tov *file, const void *buffer, file_ptr count);
  file_ptr (*btell)(tov *file);
  int (*bseek)(tov *file, file_ptr position, int whence);
  int (*bclose)(tov *file);
  int (*bflush)(tov *file);
  int (*bstat)(tov *file, struct stat *sb);
  // Returns the address of the byte at `offset` inside the new mapping, or MAP_FAILED.
  void *(*bmmap)(tov *file, void *addr, size_t length, int prot, int flags, file_ptr offset,
                 void **map_base, size_t *map_length);
};

// ---------------------------------------------------------------------------------------
// The per-file object: one for every opened file, archive member or file being written.

struct tov {
  const char *filename;  // in the pool; in malloc memory once the pool was discarded
  const tov_target *target;
  void *stream;  // FILE *, tov_memory_buffer * or opncls_callbacks *
  const tov_file_ops *io_ops;
  tov *cache_prev;  // ring of the open-file cache
  tov *cache_next;
  uint64_t position;  // stream position as the I/O layer last left it
  int64_t mtime;
  uint32_t id;
  flagword flags;

  tov_format format : 3;
  tov_access_mode access_mode : 2;
  unsigned previous_access_kind : 2;  // 0 seek, 1 read, 2 write, 3 position unknown
  unsigned cache_may_close : 1;
  unsigned implicit_target : 1;
  unsigned was_opened : 1;
  unsigned mtime_cached : 1;
  unsigned hide_symbols : 1;
  unsigned writing_started : 1;
  unsigned has_symbol_map : 1;
  unsigned thin_archive : 1;
  unsigned no_member_cache : 1;
  unsigned unused_bit : 1;
  unsigned output_of_link : 1;
  unsigned rename_zdebug_on_decompress : 1;
  unsigned plugin_status : 2;  // 0 not offered, 1 claimed, 3 offered and not claimed
  unsigned lto_related_input : 1;
  unsigned corrupt_warning_given : 1;
  unsigned lto_kind : 3;
  unsigned stream_pinned : 1;

  uint64_t member_offset;     // where this file's data begin in the file that holds it
  uint64_t archive_position;  // archive member: position just past its header
  tov_hash_table section_table;
  asection *sections;
  asection *last_section;
  asection *object_only_section;
  uint32_t section_count;
  int plugin_fd;
  int plugin_fd_users;
  tov_size_type pool_bytes;
  tov_vma start_address;
  asymbol **symbol_table;
  uint32_t symbol_count;
  uint32_t dynamic_symbol_count;
  const tov_arch_record *architecture;
  uint64_t cached_size;  // 0 not known yet, 1 known to be unknown, else the stat size
  void *member_data;     // archive member: its tov_member_header (malloc'd)
  tov *container_archive;
  tov *next_member;
  tov *first_member;
  tov *nested_archives;
  union {
    tov *next;                   // input of a link: the next input file
    tov_link_hash_table *table;  // link output: its link hash table
  } link;
  void *format_data;
  void *user_data;
  sup::object_pool *pool;
  tov_build_id_record *build_id;
  void *mapped_pages;  // chain of the records of persistent mappings
  void *read_blocks;   // open-file cache: the held blocks of a regular file read through it
  // Open-file cache: the read-only mapping of the whole file that serves reads of the
  // bytes before `read_map_end` (null when the file is not mapped), and the mark that the
  // cache's SIGBUS handler sets when the file shrank under it (then the mapping's bytes
  // read as zeros from the faulting page on, and the read is done again through pread).
  const tov_byte *read_map;
  uint64_t read_map_end;
  const volatile int *read_map_damaged;
  uint64_t read_map_prefetched;  // the I/O layer has asked for the bytes up to here
};

// The parsed header of an archive member (its `member_data`), one malloc'd block: the
// I/O layer bounds member reads by `size` and looks at the raw header's terminator.
// An entry of an archive's member cache: the member opened at a header offset. It lives
// in the member's header record, so entering and leaving the cache allocates nothing.
struct tov_member_cache_entry {
  file_ptr header_offset;
  tov *member;
};

struct tov_member_header {
  const char *raw;      // the copy of the 60 header bytes (inside this block)
  tov_size_type size;   // data bytes, a BSD 4.4 name excluded
  uint32_t extra_size;  // name bytes that follow the header
  const char *name;
  file_ptr nested_offset;              // thin archives: header offset inside the nested archive
  void *parent_cache;                  // the member cache that holds the member
  file_ptr cache_key;                  // its header offset
  tov_member_cache_entry cache_entry;  // the cache's entry of the member
  void **cache_slot;                   // where the cache held the entry when it was entered
  uint32_t block_room;                 // bytes of the block when the archive reader made it, else 0
};

// The stream of an in-memory file. Writable ones grow geometrically; `capacity` is the
// allocated size of `buffer` (0 for an image that belongs to the caller's allocation).
struct tov_memory_buffer {
  tov_size_type size;  // bytes of valid contents
  tov_byte *buffer;    // malloc'd
  tov_size_type capacity;
};

// Caller-supplied I/O: the callbacks of tov_open_with_callbacks.
typedef void *(*tov_open_callback)(tov *file, void *closure);
typedef file_ptr (*tov_pread_callback)(tov *file, void *stream, void *buffer, file_ptr count,
                                       file_ptr offset);
typedef int (*tov_close_callback)(tov *file, void *stream);
typedef int (*tov_stat_callback)(tov *file, void *stream, struct stat *sb);

// The stream record of a file opened with caller-supplied callbacks (in the file's pool).
struct opncls_callbacks {
  void *stream;  // what the open callback returned
  tov_pread_callback pread;
  tov_close_callback close;
  tov_stat_callback stat;
  file_ptr where;  // the tracked position
};

// ---------------------------------------------------------------------------------------
// Errors

enum tov_error_type : unsigned {
  TOV_ERR_NONE = 0,
  TOV_ERR_SYSTEM_CALL,
  TOV_ERR_INVALID_TARGET,
  TOV_ERR_WRONG_FORMAT,
  TOV_ERR_WRONG_MEMBER_FORMAT,
  TOV_ERR_INVALID_OPERATION,
  TOV_ERR_NO_MEMORY,
  TOV_ERR_NO_SYMBOLS,
  TOV_ERR_NO_ARCHIVE_INDEX,
  TOV_ERR_NO_MORE_MEMBERS,
  TOV_ERR_MALFORMED_ARCHIVE,
  TOV_ERR_MISSING_DSO,
  TOV_ERR_UNRECOGNIZED_FORMAT,
  TOV_ERR_AMBIGUOUS_FORMAT,
  TOV_ERR_NO_CONTENTS,
  TOV_ERR_NONREPRESENTABLE_SECTION,
  TOV_ERR_NO_DEBUG_SECTION,
  TOV_ERR_BAD_VALUE,
  TOV_ERR_TRUNCATED,
  TOV_ERR_TOO_BIG,
  TOV_ERR_CANNOT_HANDLE,
  TOV_ERR_READING_INPUT,
  TOV_ERR_INVALID_CODE,  // end value
};

// The version text that diagnostics quote.
inline constexpr const char TOV_VERSION_TEXT[] = "(YINT Zembra) 2.44";
// What tov_init returns; clients compare it with the value they were built against.
inline constexpr unsigned TOV_INIT_MAGIC = 272;

tov_error_type tov_get_error();
void tov_set_error(tov_error_type code);
void tov_set_input_error(tov *input, tov_error_type inner);
const char *tov_error_message(tov_error_type code);
void tov_print_last_error(const char *prefix);
void tov_clear_error();
int tov_operation_not_supported();
// The thread's error state taken aside: its code and, for "error reading", the text that
// goes with it. Code that tries something allowed to fail and must leave the error as it
// found it takes the state with _tov_save_error (the thread then has no error) and puts it
// back with _tov_restore_error, which drops whatever error came in between. Putting back
// an input error with tov_set_error would stop the process: its text is not a code.
struct tov_saved_error {
  tov_error_type code;
  char *input_error_msg;
};
tov_saved_error _tov_save_error();
void _tov_restore_error(tov_saved_error *saved);
// Builds the thread's stored error text with vasprintf; NULL (and "memory exhausted")
// when it cannot be built.
char *_tov_format_error_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

unsigned tov_init();
void tov_set_program_name(const char *name);
const char *tov_get_program_name();

// ---------------------------------------------------------------------------------------
// Messages: one hook for every diagnostic, buffered per candidate during format detection

typedef void (*tov_error_handler_type)(const char *format, va_list ap);
typedef void (*tov_assert_handler_type)(const char *format, ...);
typedef int (*tov_print_callback)(void *stream, const char *format, ...);
typedef bool (*tov_lock_fn)(void *data);

extern tov_error_handler_type _tov_error_hook;
extern tov_assert_handler_type _tov_assert_hook;
extern const char *_tov_program_name;
extern tov_lock_fn _tov_lock_hook;
extern tov_lock_fn _tov_unlock_hook;
extern void *_tov_lock_data;

tov_error_handler_type tov_install_error_hook(tov_error_handler_type hook);
tov_assert_handler_type tov_install_assert_hook(tov_assert_handler_type hook);
void _tov_default_error_hook(const char *format, va_list ap);
void _tov_default_assert_hook(const char *format, ...);

// The library's single entry for diagnostics; "%pB" prints a file, "%pA" a section.
void _tov_report_message(const char *format, ...);

// One buffered message: the text is stored inline after the link.
struct buffered_message {
  buffered_message *next;
  char text[];
};

// The buffered messages of one candidate target during format detection.
struct target_message_list {
  tov *file;
  const tov_target *target;  // TOV_NO_MESSAGE_TARGET in the head until a message arrives
  buffered_message *list;    // oldest first
  target_message_list *next;
};

// The all-ones pointer values: a head without target yet, and "messages are silenced".
inline const tov_target *const TOV_NO_MESSAGE_TARGET =
    reinterpret_cast<const tov_target *>(~uintptr_t{0});
inline target_message_list *const TOV_MESSAGES_SILENCED =
    reinterpret_cast<target_message_list *>(~uintptr_t{0});
inline constexpr unsigned TOV_MAX_BUFFERED_MESSAGES = 5;

target_message_list *_tov_begin_message_buffering(target_message_list *head);
void _tov_end_message_buffering(target_message_list *state);
// The current buffering state of the thread (NULL, a head, or TOV_MESSAGES_SILENCED).
target_message_list *_tov_message_buffering_state();

// A tov_print_callback writing into a fixed buffer.
struct tov_print_buffer {
  char *position;
  int room;
};
int _tov_print_to_buffer(void *buffer, const char *format, ...);
void _tov_print_message_with_prefix(tov_print_callback print, void *stream, const char *format,
                                    va_list ap);

void _tov_assertion_failed(const char *file, int line);
[[noreturn]] void _tov_abort_internal_error(const char *file, int line, const char *function);

bool tov_set_lock_hooks(tov_lock_fn lock, tov_lock_fn unlock, void *data);
bool _tov_lock_hooks_installed();
// The library lock around shared state: a call of the client's hook when one is installed,
// else nothing (in line, since files, sections and reads take it all the time).
inline bool _tov_lock() { return _tov_lock_hook ? _tov_lock_hook(_tov_lock_data) : true; }
inline bool _tov_unlock() { return _tov_unlock_hook ? _tov_unlock_hook(_tov_lock_data) : true; }

// ---------------------------------------------------------------------------------------
// The message formatter

enum : unsigned {
  TOV_ARG_NONE = 0,
  TOV_ARG_INT,
  TOV_ARG_LONG,
  TOV_ARG_LONG_LONG,
  TOV_ARG_DOUBLE,
  TOV_ARG_LONG_DOUBLE,
  TOV_ARG_PTR,
};
inline constexpr unsigned TOV_DOPRNT_MAX_ARGS = 9;

// One argument slot of the formatter: the value and the type tag found while scanning.
struct _tov_doprnt_args {
  union {
    int i;
    long l;
    long long ll;
    double d;
    long double ld;
    void *p;
  };
  unsigned type;
};

void _tov_doprnt(tov_print_callback print, void *stream, const char *format, va_list ap);
unsigned _tov_doprnt_scan(const char *format, va_list ap, _tov_doprnt_args *args);

// ---------------------------------------------------------------------------------------
// Opening and closing

extern uint32_t _tov_file_id_counter;

tov *_tov_new_file_object();
tov *_tov_new_member_object(tov *archive);
tov *tov_open_with_mode(const char *path, const char *target, const char *mode, int fd);
tov *tov_open_for_reading(const char *path, const char *target);
// Opens for reading with the given vector as the named target, one that need not be in
// the registry (a test back end, say); archive members inherit it.
tov *tov_open_with_vector(const char *path, const tov_target *target);
tov *tov_fdopenr(const char *path, const char *target, int fd);
tov *tov_open_descriptor_writable(const char *path, const char *target, int fd);
tov *tov_open_on_stream(const char *path, const char *target, FILE *stream);
tov *tov_open_with_callbacks(const char *path, const char *target, tov_open_callback open_fn,
                             void *closure, tov_pread_callback pread_fn,
                             tov_close_callback close_fn, tov_stat_callback stat_fn);
tov *tov_open_for_writing(const char *path, const char *target);
tov *tov_new_named_file(const char *name, tov *template_file);
bool tov_switch_to_memory_output(tov *file);
bool tov_reopen_memory_output_for_reading(tov *file);
// A read-only in-memory file over a copy of `size` bytes (the copy is malloc'd and
// owned by the file); used for images that do not come from a file.
tov *_tov_open_memory_image(const char *name, const char *target, const void *data,
                            tov_size_type size);
typedef int (*tov_memory_reader)(tov_vma address, tov_byte *buffer, tov_size_type size);
tov *tov_object_from_process_image(tov *template_file, tov_vma address, tov_size_type size,
                                   const char **name, tov_memory_reader reader);
const char *tov_set_filename(tov *file, const char *name);
bool tov_close(tov *file);
bool tov_close_without_writing(tov *file);
void _tov_destroy_file_object(tov *file);
bool _tov_generic_discard_cached_data(tov *file);
char *tov_write_object_only_to_temp(tov *file);

// ---------------------------------------------------------------------------------------
// File I/O layer. Positions are relative to the file object's own start.

extern const tov_file_ops _tov_memory_file_ops;
extern const tov_file_ops _tov_opncls_file_ops;

tov_size_type tov_read(void *buffer, tov_size_type count, tov *file);
int tov_seek(tov *file, file_ptr position, int whence);
tov_size_type tov_write(const void *buffer, tov_size_type count, tov *file);
file_ptr tov_tell(tov *file);
int tov_flush(tov *file);
int tov_stat(tov *file, struct stat *sb);
int64_t tov_modification_time(tov *file);
ufile_ptr tov_underlying_file_size(tov *file);
ufile_ptr tov_readable_size(tov *file);
void *tov_mmap(tov *file, void *addr, size_t length, int prot, int flags, file_ptr offset,
               void **map_base, size_t *map_length);
FILE *_tov_fopen_cloexec(const char *path, const char *mode);
file_ptr _tov_ftello_wrapper(FILE *stream);
int _tov_fseeko_wrapper(FILE *stream, file_ptr position, int whence);
int64_t tov_output_timestamp(int64_t now);

// ---------------------------------------------------------------------------------------
// Open-file cache

enum cache_flag : unsigned {
  TOV_CACHE_REOPEN = 0,
  TOV_CACHE_KEEP_CLOSED = 1,
  TOV_CACHE_SKIP_RESEEK = 2,
  TOV_CACHE_IGNORE_RESEEK_FAILURE = 4,
};

extern const tov_file_ops _tov_cache_file_ops;

bool tov_cache_register(tov *file);
bool _tov_cache_add(tov *file);
FILE *tov_cache_open_stream(tov *file);
FILE *_tov_cache_open_stream_unlocked(tov *file);
FILE *tov_cache_lookup_worker(tov *file, unsigned flags);
bool tov_cache_close_stream(tov *file);
bool _tov_cache_remove_and_close(tov *file);
bool tov_cache_close_every_stream();
bool _tov_cache_pin(tov *file, bool pin, bool *previous);
unsigned tov_cache_open_count();
// The bytes of file blocks the cache holds for all files together: at most 1 MiB once
// more than one file is read (the file being read keeps its own blocks).
uint64_t tov_cache_held_bytes();
// The bytes of the read-only mappings of all files together, and the most that may be
// mapped (a file bigger than what is left is read through blocks); setting the limit
// returns the previous one.
uint64_t tov_cache_mapped_bytes();
uint64_t _tov_cache_set_map_limit(uint64_t limit);
bool _tov_cache_evict_oldest();
// Short cuts of the I/O layer for the file the cache used last, when it is read through
// held blocks and no lock hooks are installed: the read of `count` bytes at the file's
// position that one held block serves whole (false: read through the file's operations),
// and whether a seek moves only the file's position (no stream is touched; also true for
// a mapped file, whichever the cache used last).
bool _tov_cache_read_held(tov *file, void *buffer, uint64_t count);
bool _tov_cache_seeks_held(const tov *file);
// The most streams the cache keeps open: max(10, soft RLIMIT_NOFILE / 8), computed once.
unsigned _tov_cache_open_limit();
// The same figure for the current descriptor limit, computed afresh.
unsigned _tov_cache_limit_for_descriptors();

// ---------------------------------------------------------------------------------------
// Library utilities

extern unsigned long tov_page_size;
extern unsigned long tov_page_mask;
extern unsigned long tov_mmap_threshold;

// Copies `count` bytes (at least one) at `at` of `file`'s read-only mapping, which serves
// them, and tells whether the copy read the file's bytes: it touches the page after the
// last one copied (the mapping holds it, since a file's last page is never served from
// it), so that a file cut short inside that last page raises the fault that marks the
// mapping. False once the mapping is marked: its bytes from the fault on read as zeros,
// and the read is to be done again through the cache.
inline bool _tov_copy_from_read_map(const tov *file, uint64_t at, void *out, uint64_t count) {
  memcpy(out, file->read_map + at, count);
  (void)*static_cast<const volatile tov_byte *>(file->read_map +
                                                (((at + count - 1) | tov_page_mask) + 1));
  return !*file->read_map_damaged;
}

// A look at file bytes in place. When the `count` bytes (at least one) at `offset` of
// `file` (relative to its start, as for tov_seek) lie inside the file, or inside an archive
// member's data, and in the part of the holding file's read-only mapping that serves reads,
// returns their address there and the mapping's damage mark in `*mark`, and leaves the
// file's position just past them, as a seek and a read would. Null otherwise, with nothing
// changed: the caller then reads the bytes as usual. Once done looking, the caller asks
// _tov_view_intact; false means the file was cut short under the mapping, the bytes looked
// at are not the file's (zeros from the cut on), and the read is to be done again through
// tov_seek and tov_read, which find the file as it now is. The view is not used after that.
const tov_byte *_tov_view_bytes(tov *file, uint64_t offset, uint64_t count,
                                const volatile int **mark);
// The same for a member of an archive that is itself a member, walking up to the file
// that holds the stream.
const tov_byte *_tov_view_bytes_nested(tov *file, uint64_t offset, uint64_t count,
                                       const volatile int **mark);

// The I/O layer asks for the bytes ahead of the reads of a mapped file itself, a span at a
// time, from where it asked last unless the reads jumped away from there (see tovio.cpp).
inline constexpr uint64_t TOV_PREFETCH_SPAN = 8 * 1024;
void _tov_prefetch_mapped(tov *holder, uint64_t end);
inline bool _tov_prefetch_due(const tov *holder, uint64_t end) {
  const uint64_t asked = holder->read_map_prefetched;
  return end + TOV_PREFETCH_SPAN / 2 > asked || asked - end > 4 * TOV_PREFETCH_SPAN;
}

// The file that holds the stream of `file` and where `file`'s bytes begin in it, for a file
// of its own, a member of a thin archive or a member of an archive of its own; null for a
// member of a member.
inline tov *_tov_direct_holder(tov *file, uint64_t *origin) {
  tov *container = file->container_archive;
  if (!container || container->thin_archive) {
    *origin = file->member_offset;
    return file;
  }
  if (container->container_archive) return nullptr;
  *origin = file->member_offset + container->member_offset;
  return container;
}

// The view of `count` bytes `offset` bytes past `origin` in the mapping of `holder`.
inline const tov_byte *_tov_view_in_holder(tov *holder, uint64_t origin, uint64_t offset,
                                           uint64_t count, const volatile int **mark) {
  // A file being written, or whose position is not known, is read through its operations.
  const tov_byte *map = holder->read_map;
  if (!map || holder->previous_access_kind >= 2 || count == 0) return nullptr;
  const uint64_t served = holder->read_map_end;
  if (origin > served || offset > served - origin || count > served - origin - offset)
    return nullptr;
  const uint64_t end = origin + offset + count;
  holder->position = end;
  holder->previous_access_kind = 1;
  if (_tov_prefetch_due(holder, end)) _tov_prefetch_mapped(holder, end);
  *mark = holder->read_map_damaged;
  return map + (end - count);
}

inline const tov_byte *_tov_view_bytes(tov *file, uint64_t offset, uint64_t count,
                                       const volatile int **mark) {
  uint64_t origin;
  tov *holder = _tov_direct_holder(file, &origin);
  if (!holder) return _tov_view_bytes_nested(file, offset, count, mark);
  if (holder != file && file->member_data) {
    // The bounds tov_read keeps a member inside.
    auto *header = static_cast<const tov_member_header *>(file->member_data);
    if (offset >= header->size || count > header->size - offset) return nullptr;
  }
  return _tov_view_in_holder(holder, origin, offset, count, mark);
}

// Like _tov_copy_from_read_map: touches the page after the last byte viewed (which the
// mapping holds, since a file's last page is never served from it), so that a file cut
// short inside it raises the fault that marks the mapping, then tests the mark.
inline bool _tov_view_intact(const tov_byte *view, uint64_t count, const volatile int *mark) {
  (void)*reinterpret_cast<const volatile tov_byte *>(
      ((reinterpret_cast<uintptr_t>(view) + count - 1) | tov_page_mask) + 1);
  return !*mark;
}
// Copies the `count` bytes at `offset` of `file` into `buffer` straight from its mapping
// when _tov_view_bytes can view them and they were intact; false when not (the buffer's
// contents are then undefined and the caller seeks and reads as usual).
inline bool _tov_copy_if_viewable(tov *file, uint64_t offset, void *buffer, uint64_t count) {
  const volatile int *mark;
  const tov_byte *view = _tov_view_bytes(file, offset, count, &mark);
  if (!view) return false;
  memcpy(buffer, view, count);
  return _tov_view_intact(view, count, mark);
}

void *tov_malloc(tov_size_type size);
void *tov_zmalloc(tov_size_type size);
void *tov_realloc(void *block, tov_size_type size);
void *tov_realloc_or_free(void *block, tov_size_type size);
// Memory from the file's pool (8-byte aligned; zero-filled by the second); NULL with
// "memory exhausted" when there is none. A small object that fits the pool's current chunk
// is carved here without a call, and a constant size lets the compiler clear it in line.
void *_tov_pool_alloc_slow(tov *file, tov_size_type size);
inline void *tov_pool_alloc(tov *file, tov_size_type size) {
  sup::object_pool *pool = file->pool;
  if (pool && size - 1 < sup::OBJECT_POOL_BIG_REQUEST - sup::OBJECT_POOL_ALIGN) {
    uint32_t rounded = static_cast<uint32_t>((size + 7) & ~tov_size_type{7});
    if (rounded <= pool->room_left) {
      char *p = pool->next_free;
      pool->next_free += rounded;
      pool->room_left -= rounded;
      file->pool_bytes += rounded;
      return p;
    }
  }
  return _tov_pool_alloc_slow(file, size);
}
inline void *tov_pool_zalloc(tov *file, tov_size_type size) {
  void *p = tov_pool_alloc(file, size);
  if (p) __builtin_memset(p, 0, size ? size : 1);
  return p;
}
void tov_pool_release(tov *file, void *block);

uint64_t tov_get_be16(const void *p);
uint64_t tov_get_le16(const void *p);
int64_t tov_get_signed_be16(const void *p);
int64_t tov_get_signed_le16(const void *p);
uint64_t tov_get_be24(const void *p);
uint64_t tov_get_le24(const void *p);
uint64_t tov_get_be32(const void *p);
uint64_t tov_get_le32(const void *p);
int64_t tov_get_signed_be32(const void *p);
int64_t tov_get_signed_le32(const void *p);
uint64_t tov_get_be64(const void *p);
uint64_t tov_get_le64(const void *p);
int64_t tov_get_signed_be64(const void *p);
int64_t tov_get_signed_le64(const void *p);
void tov_put_be16(uint64_t value, void *p);
void tov_put_le16(uint64_t value, void *p);
void tov_put_be24(uint64_t value, void *p);
void tov_put_le24(uint64_t value, void *p);
void tov_put_be32(uint64_t value, void *p);
void tov_put_le32(uint64_t value, void *p);
void tov_put_be64(uint64_t value, void *p);
void tov_put_le64(uint64_t value, void *p);
bool tov_write_be32_to_file(uint64_t value, tov *file);
void tov_put_bits(uint64_t value, void *buffer, int bits, bool big_endian);
uint64_t tov_get_bits(const void *buffer, int bits, bool big_endian);

void *_tov_alloc_and_read(tov *file, tov_size_type alloc_size, tov_size_type read_size);
void *_tov_mmap_at_position(tov *file, size_t size, void **map_base, size_t *map_length);
void *_tov_map_or_read_at_position(tov *file, size_t size, void **map_base, size_t *map_length);
void _tov_munmap_temporary(void *base, size_t length);
bool _tov_mmap_read_temporary(void **data, size_t *size, void **base, tov *file, bool final_link);
void *_tov_map_persistent(tov *file, size_t size);
// Unmaps every persistent mapping of a file (when the file is destroyed).
void _tov_release_persistent_mappings(tov *file);
// What _tov_mmap_at_position and friends return when the file's operations cannot map.
inline void *const TOV_CANNOT_MAP = reinterpret_cast<void *>(~uintptr_t{0});

// Sections whose contents are mapped keep the mapping in the ELF back end's section data.
// The ELF back end installs these hooks: `record` keeps a mapping (or, with length 0, a
// malloc'd buffer) for a section, `release` unmaps or frees it when its file is destroyed.
struct tov_section_mapping_hooks {
  bool (*record)(asection *section, void *base, size_t length);
  void (*release)(asection *section);
};
extern tov_section_mapping_hooks _tov_section_mapping_hooks;

bool _tov_generic_get_section_contents(tov *file, asection *section, void *buffer, file_ptr offset,
                                       tov_size_type count);
bool _tov_generic_write_section_contents(tov *file, asection *section, const void *data,
                                         file_ptr offset, tov_size_type count);
unsigned tov_ceil_log2(uint64_t n);
bool _tov_generic_local_label_test(tov *file, const char *name);
uint64_t _tov_leb128_read_unsigned(tov *file, const tov_byte *buffer, unsigned *length);
int64_t _tov_leb128_read_signed(tov *file, const tov_byte *buffer, unsigned *length);
uint64_t _tov_leb128_read_bounded(tov *file, const tov_byte **cursor, bool sign,
                                  const tov_byte *end);
tov_byte *_tov_leb128_write_unsigned(tov_byte *buffer, tov_byte *end, uint64_t value);
void tov_init_pagesize();
