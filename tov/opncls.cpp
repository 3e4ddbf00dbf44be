// The per-file object and its lifecycle: creation with its memory pool, the open
// variants (path and mode, descriptor, existing stream, caller-supplied callbacks,
// in-memory output), closing with the execute-bit fix for written executables,
// and destruction.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/objpool.h"
#include "support/strings.h"
#include "tov/archive.h"
#include "tov/hash.h"
#include "tov/link.h"
#include "tov/tov.h"

uint32_t _tov_file_id_counter = 0;

namespace {

constexpr unsigned kSectionTableBuckets = 13;

void close_descriptor_keeping_errno(int fd) {
  if (fd < 0) return;
  int saved = errno;
  close(fd);
  errno = saved;
}

char *pool_copy(tov *file, const char *text) {
  size_t length = strlen(text);
  auto *copy = static_cast<char *>(tov_pool_alloc(file, length + 1));
  if (copy) memcpy(copy, text, length + 1);
  return copy;
}

// ---------------------------------------------------------------------------------------
// File operations of caller-supplied I/O

opncls_callbacks *callbacks_of(tov *file) { return static_cast<opncls_callbacks *>(file->stream); }

file_ptr opncls_bread(tov *file, void *buffer, file_ptr count) {
  opncls_callbacks *cb = callbacks_of(file);
  file_ptr got = cb->pread(file, cb->stream, buffer, count, cb->where);
  if (got >= 0) cb->where += got;
  return got;
}

file_ptr opncls_bwrite(tov *, const void *, file_ptr) { return -1; }

file_ptr opncls_btell(tov *file) { return callbacks_of(file)->where; }

int opncls_bseek(tov *file, file_ptr position, int whence) {
  opncls_callbacks *cb = callbacks_of(file);
  if (whence == SEEK_SET) {
    cb->where = position;
    return 0;
  }
  if (whence == SEEK_CUR) {
    cb->where += position;
    return 0;
  }
  return -1;
}

int opncls_bclose(tov *file) {
  opncls_callbacks *cb = callbacks_of(file);
  int result = 0;
  // A member shares its archive's callback stream; only the archive closes it.
  if (cb && cb->close && !file->container_archive) {
    result = cb->close(file, cb->stream);
    cb->close = nullptr;
  }
  file->stream = nullptr;
  return result;
}

int opncls_bflush(tov *) { return 0; }

int opncls_bstat(tov *file, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  opncls_callbacks *cb = callbacks_of(file);
  return cb->stat ? cb->stat(file, cb->stream, sb) : 0;
}

void *opncls_bmmap(tov *, void *, size_t, int, int, file_ptr, void **, size_t *) {
  return MAP_FAILED;
}

}  // namespace

const tov_file_ops _tov_opncls_file_ops = {
    opncls_bread,  opncls_bwrite, opncls_btell, opncls_bseek,
    opncls_bclose, opncls_bflush, opncls_bstat, opncls_bmmap,
};

// ---------------------------------------------------------------------------------------
// Creation

namespace {

// The last file object freed is kept for the next one made: a walk over an archive makes
// and frees one for every member. The address sanitizer keeps none, so that a use of a
// freed object is still seen.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOV_NO_SPARE_FILE_OBJECT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TOV_NO_SPARE_FILE_OBJECT)
constexpr bool kKeepSpareFile = false;
#else
constexpr bool kKeepSpareFile = true;
#endif
thread_local tov *spare_file = nullptr;

tov *zeroed_file_object() {
  if (tov *file = spare_file) {
    spare_file = nullptr;
    memset(static_cast<void *>(file), 0, sizeof *file);
    return file;
  }
  return static_cast<tov *>(tov_zmalloc(sizeof(tov)));
}

void free_file_object(tov *file) {
  if (kKeepSpareFile && !spare_file) {
    spare_file = file;
    return;
  }
  free(file);
}

}  // namespace

tov *_tov_new_file_object() {
  tov *file = zeroed_file_object();
  if (!file) return nullptr;
  if (!_tov_lock()) {
    free(file);
    return nullptr;
  }
  file->id = _tov_file_id_counter++;
  if (!_tov_unlock()) {
    free(file);
    return nullptr;
  }
  file->pool = sup::object_pool_create();
  if (!file->pool) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    free(file);
    return nullptr;
  }
  file->architecture = &unknown_arch_record;
  if (!tov_hash_table_init_sized(&file->section_table, _tov_new_section_table_entry,
                                 sizeof(tov_section_entry), kSectionTableBuckets)) {
    sup::object_pool_free(file->pool);
    free(file);
    return nullptr;
  }
  file->plugin_fd = -1;
  return file;
}

tov *_tov_new_member_object(tov *archive) {
  if (archive->flags & TOV_FILE_IN_MEMORY) {
    tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  tov *member = _tov_new_file_object();
  if (!member) return nullptr;
  member->target = archive->target;
  member->io_ops = archive->io_ops;
  if (archive->io_ops == &_tov_opncls_file_ops) member->stream = archive->stream;
  member->container_archive = archive;
  member->access_mode = TOV_ACCESS_READ;
  member->implicit_target = archive->implicit_target;
  member->hide_symbols = archive->hide_symbols;
  member->lto_related_input = archive->lto_related_input;
  return member;
}

// ---------------------------------------------------------------------------------------
// Opening

tov *tov_open_with_mode(const char *path, const char *target_name, const char *mode, int fd) {
  tov *file = _tov_new_file_object();
  if (!file) {
    close_descriptor_keeping_errno(fd);
    return nullptr;
  }
  if (!tov_find_target(target_name, file)) {
    close_descriptor_keeping_errno(fd);
    _tov_destroy_file_object(file);
    return nullptr;
  }
  FILE *stream = fd < 0 ? _tov_fopen_cloexec(path, mode) : fdopen(fd, mode);
  if (!stream) {
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    close_descriptor_keeping_errno(fd);
    _tov_destroy_file_object(file);
    return nullptr;
  }
  file->stream = stream;
  if (!tov_set_filename(file, path)) {
    fclose(stream);
    file->stream = nullptr;
    _tov_destroy_file_object(file);
    return nullptr;
  }
  if ((mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a') && mode[1] == '+')
    file->access_mode = TOV_ACCESS_READ_WRITE;
  else if (mode[0] == 'r')
    file->access_mode = TOV_ACCESS_READ;
  else
    file->access_mode = TOV_ACCESS_WRITE;
  if (!tov_cache_register(file)) {
    fclose(stream);
    file->stream = nullptr;
    _tov_destroy_file_object(file);
    return nullptr;
  }
  file->was_opened = 1;
  if (fd < 0) file->cache_may_close = 1;
  return file;
}

tov *tov_open_for_reading(const char *path, const char *target_name) {
  return tov_open_with_mode(path, target_name, "r", -1);
}

tov *tov_open_with_vector(const char *path, const tov_target *target) {
  if (!target) {
    tov_set_error(TOV_ERR_INVALID_TARGET);
    return nullptr;
  }
  tov *file = tov_open_with_mode(path, "default", "r", -1);
  if (file) {
    file->target = target;
    file->implicit_target = 0;
  }
  return file;
}

tov *tov_fdopenr(const char *path, const char *target_name, int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    close_descriptor_keeping_errno(fd);
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return nullptr;
  }
  const char *mode;
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      mode = "r";
      break;
    // fdopen refuses "r+" on a write-only descriptor; "w" does not truncate there.
    case O_WRONLY:
      mode = "w";
      break;
    case O_RDWR:
      mode = "r+";
      break;
    default:
      _tov_abort_internal_error("opncls.c", __LINE__,
                                "tov *tov_fdopenr(const char *, const char *, int)");
  }
  return tov_open_with_mode(path, target_name, mode, fd);
}

tov *tov_open_descriptor_writable(const char *path, const char *target_name, int fd) {
  tov *file = tov_fdopenr(path, target_name, fd);
  if (!file) return nullptr;
  if (!(file->access_mode & TOV_ACCESS_WRITE)) {
    if (file->io_ops) file->io_ops->bclose(file);
    _tov_destroy_file_object(file);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  file->access_mode = TOV_ACCESS_WRITE;
  return file;
}

tov *tov_open_on_stream(const char *path, const char *target_name, FILE *stream) {
  tov *file = _tov_new_file_object();
  if (!file) return nullptr;
  if (!tov_find_target(target_name, file) || !tov_set_filename(file, path)) {
    _tov_destroy_file_object(file);
    return nullptr;
  }
  file->stream = stream;
  file->access_mode = TOV_ACCESS_READ;
  if (!tov_cache_register(file)) {
    file->stream = nullptr;
    _tov_destroy_file_object(file);
    return nullptr;
  }
  return file;
}

tov *tov_open_with_callbacks(const char *path, const char *target_name, tov_open_callback open_fn,
                             void *closure, tov_pread_callback pread_fn,
                             tov_close_callback close_fn, tov_stat_callback stat_fn) {
  tov *file = _tov_new_file_object();
  if (!file) return nullptr;
  if (!tov_find_target(target_name, file) || !tov_set_filename(file, path)) {
    _tov_destroy_file_object(file);
    return nullptr;
  }
  file->access_mode = TOV_ACCESS_READ;
  void *handle = open_fn(file, closure);
  if (!handle) {
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    _tov_destroy_file_object(file);
    return nullptr;
  }
  auto *cb = static_cast<opncls_callbacks *>(tov_pool_zalloc(file, sizeof(opncls_callbacks)));
  if (!cb) {
    if (close_fn) close_fn(file, handle);
    _tov_destroy_file_object(file);
    return nullptr;
  }
  cb->stream = handle;
  cb->pread = pread_fn;
  cb->close = close_fn;
  cb->stat = stat_fn;
  file->stream = cb;
  file->io_ops = &_tov_opncls_file_ops;
  return file;
}

tov *tov_open_for_writing(const char *path, const char *target_name) {
  tov *file = _tov_new_file_object();
  if (!file) return nullptr;
  if (!tov_find_target(target_name, file) || !tov_set_filename(file, path)) {
    _tov_destroy_file_object(file);
    return nullptr;
  }
  file->access_mode = TOV_ACCESS_WRITE;
  if (!tov_cache_open_stream(file)) {
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    _tov_destroy_file_object(file);
    return nullptr;
  }
  return file;
}

tov *tov_new_named_file(const char *name, tov *template_file) {
  tov *file = _tov_new_file_object();
  if (!file) return nullptr;
  if (!tov_set_filename(file, name)) {
    _tov_destroy_file_object(file);
    return nullptr;
  }
  file->access_mode = TOV_ACCESS_NONE;
  if (template_file) {
    file->target = template_file->target;
    if (!tov_set_format(file, TOV_FORMAT_OBJECT)) {
      _tov_destroy_file_object(file);
      return nullptr;
    }
  } else {
    // Without a target there is no per-file data to set up yet.
    file->format = TOV_FORMAT_OBJECT;
  }
  return file;
}

bool tov_switch_to_memory_output(tov *file) {
  if (file->access_mode != TOV_ACCESS_NONE) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  auto *memory = static_cast<tov_memory_buffer *>(tov_zmalloc(sizeof(tov_memory_buffer)));
  if (!memory) return false;
  file->stream = memory;
  file->flags |= TOV_FILE_IN_MEMORY;
  file->io_ops = &_tov_memory_file_ops;
  file->member_offset = 0;
  file->position = 0;
  file->access_mode = TOV_ACCESS_WRITE;
  return true;
}

bool tov_reopen_memory_output_for_reading(tov *file) {
  if (!(file->flags & TOV_FILE_IN_MEMORY) || file->access_mode != TOV_ACCESS_WRITE ||
      !file->target) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (!file->target->write_file[file->format](file) || !file->target->release_on_close(file))
    return false;
  file->architecture = &unknown_arch_record;
  file->position = 0;
  file->previous_access_kind = 0;
  file->container_archive = nullptr;
  file->member_offset = 0;
  file->format = TOV_FORMAT_UNKNOWN;
  file->access_mode = TOV_ACCESS_READ;
  file->implicit_target = 1;
  file->cache_may_close = 0;
  file->was_opened = 0;
  file->mtime_cached = 0;
  file->writing_started = 0;
  file->symbol_table = nullptr;
  file->symbol_count = 0;
  file->format_data = nullptr;
  file->user_data = nullptr;
  file->cached_size = 0;
  _tov_reset_section_list(file);
  tov_recognize_format(file, TOV_FORMAT_OBJECT);
  return true;
}

tov *_tov_open_memory_image(const char *name, const char *target_name, const void *data,
                            tov_size_type size) {
  tov *file = _tov_new_file_object();
  if (!file) return nullptr;
  if (!tov_find_target(target_name, file) || !tov_set_filename(file, name)) {
    _tov_destroy_file_object(file);
    return nullptr;
  }
  auto *memory = static_cast<tov_memory_buffer *>(tov_zmalloc(sizeof(tov_memory_buffer)));
  auto *copy = static_cast<tov_byte *>(tov_malloc(size));
  if (!memory || !copy) {
    free(memory);
    free(copy);
    _tov_destroy_file_object(file);
    return nullptr;
  }
  if (size) memcpy(copy, data, size);
  *memory = {size, copy, size};
  file->stream = memory;
  file->flags |= TOV_FILE_IN_MEMORY;
  file->io_ops = &_tov_memory_file_ops;
  file->access_mode = TOV_ACCESS_READ;
  return file;
}

tov *tov_object_from_process_image(tov *template_file, tov_vma address, tov_size_type size,
                                   const char **name, tov_memory_reader reader) {
  // Only formats that can find their headers and segments in a loaded image (ELF) can.
  const tov_target *target = template_file ? template_file->target : nullptr;
  if (!target || !target->open_memory_image) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  tov *image = target->open_memory_image(template_file, address, &size, reader);
  if (image && name) *name = image->filename;
  return image;
}

const char *tov_set_filename(tov *file, const char *name) {
  if (file->filename) {
    if (file->stream) {
      file->cache_may_close = 0;
    } else if (file->flags & TOV_FILE_CLOSED_BY_CACHE) {
      // The cache reopens by name: a new name would open another file.
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      return nullptr;
    }
  }
  char *copy = pool_copy(file, name);
  if (!copy) return nullptr;
  file->filename = copy;
  return copy;
}

// ---------------------------------------------------------------------------------------
// Closing

bool tov_close(tov *file) {
  if (!file) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  bool written = true;
  if ((file->access_mode & TOV_ACCESS_WRITE) && file->target)
    written = file->target->write_file[file->format](file);
  bool closed = tov_close_without_writing(file);
  return written && closed;
}

bool tov_close_without_writing(tov *file) {
  bool ok = file->target ? file->target->release_on_close(file) : true;
  if (file->io_ops) ok = file->io_ops->bclose(file) == 0 && ok;
  if (ok && file->access_mode == TOV_ACCESS_WRITE &&
      (file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) && file->filename) {
    struct stat sb;
    if (stat(file->filename, &sb) == 0 && S_ISREG(sb.st_mode)) {
      // A written executable becomes executable as far as the umask allows.
      mode_t mask = umask(0);
      umask(mask);
      chmod(file->filename, (sb.st_mode & 0777) | (0111 & ~mask));
    }
  }
  _tov_destroy_file_object(file);
  return ok;
}

namespace {
// The file object being destroyed: the copy of its name that the clean-up keeps would be
// freed at once.
thread_local const tov *file_being_destroyed = nullptr;
}  // namespace

void _tov_destroy_file_object(tov *file) {
  // A stream still held by the cache must leave the ring before the object goes.
  if (file->io_ops == &_tov_cache_file_ops && file->stream) tov_cache_close_stream(file);
  // The output of a link takes its link table with it.
  if (file->output_of_link && file->link.table && file->link.table->free_table)
    file->link.table->free_table(file);
  if (file->target && file->target->flavour == TOV_FLAVOUR_ELF &&
      _tov_section_mapping_hooks.release)
    for (asection *section = file->sections; section; section = section->next)
      if (section->contents_mapped) _tov_section_mapping_hooks.release(section);
  if (file->pool && file->target && file->target->discard_cached_data) {
    const tov *outer = file_being_destroyed;
    file_being_destroyed = file;
    file->target->discard_cached_data(file);
    file_being_destroyed = outer;
  }
  if (!file->pool) {
    if (file->filename) free(const_cast<char *>(file->filename));
  } else {
    if (file->section_table.pool) tov_hash_table_destroy(&file->section_table);
    sup::object_pool_free(file->pool);
  }
  _tov_release_persistent_mappings(file);
  _tov_free_member_header(file->member_data);
  free_file_object(file);
}

bool _tov_generic_discard_cached_data(tov *file) {
  if (!file->pool) return true;
  char *name = nullptr;
  if (file->filename && file != file_being_destroyed) {
    name = strdup(file->filename);
    if (!name) {
      tov_set_error(TOV_ERR_NO_MEMORY);
      return false;
    }
  }
  file->filename = name;
  if (file->section_table.pool) tov_hash_table_destroy(&file->section_table);
  sup::object_pool_free(file->pool);
  file->pool = nullptr;
  // Everything below pointed into the pool that is gone.
  file->sections = nullptr;
  file->last_section = nullptr;
  file->section_count = 0;
  file->object_only_section = nullptr;
  file->symbol_table = nullptr;
  file->symbol_count = 0;
  file->build_id = nullptr;
  file->format_data = nullptr;
  file->user_data = nullptr;
  return true;
}
