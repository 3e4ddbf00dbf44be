// The plug-in loader and the "plugin" target vector. Plug-ins are shared objects found in
// two directories beside the installation of a program a client names, or one file the
// client names; each is opened only for one load-and-claim attempt and closed again. A
// plug-in that claims a file delivers its symbols, which this vector then presents over
// the four "plug" sections. Without a named program or plug-in (the four tools name
// neither) recognition answers "no match" at once and touches no file.

#include "tov/plugin.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "support/tempfile.h"
#include "tov/archive-write.h"
#include "tov/archive.h"
#include "tov/corefile.h"
#include "tov/file.h"
#include "tov/link-output.h"
#include "tov/reloc.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/target.h"

namespace {

constexpr const char kSource[] = "plugin.c";

// Process-wide state: set by the client, kept for the life of the process.
const char *tov_plugin_program_name = nullptr;
const char *tov_plugin_named = nullptr;
tov_plugin_entry *tov_plugin_list = nullptr;
int tov_plugin_list_state = -1;  // -1 not scanned yet, 1 plug-ins found, 0 none found
tov_plugin_linker_hook_fn tov_plugin_linker_hook = nullptr;
tov_plugin_entry *tov_plugin_current = nullptr;

// The configured plug-in directories, relative to the named program's installation.
constexpr const char kBinDir[] = "/usr/local/bin";
constexpr const char *const kPluginDirs[] = {"/usr/local/lib/tov-plugins",
                                             "/usr/local/bin/../lib/tov-plugins"};

tov_plugin_data *plugin_data(tov *file) {
  return file->target == &plugin_target ? static_cast<tov_plugin_data *>(file->format_data)
                                        : nullptr;
}

// Load failures are told at once on standard error: they happen inside format detection,
// whose buffered messages would keep them only when the plug-in vector wins.
void report_load_failure(const char *path, const char *reason) {
  fflush(stdout);
  fprintf(stderr, "Failed to load plugin '%s', reason: %s\n", path, reason);
  fflush(stderr);
}

int open_read_only(const char *name) { return open(name, O_RDONLY | O_CLOEXEC); }

// The file whose descriptor a claim reads: the outermost non-thin archive that holds the
// file, or the file itself.
tov *outermost_container(tov *file) {
  tov *o = file;
  while (o->container_archive && !o->container_archive->thin_archive) o = o->container_archive;
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The sections of plug-in symbols. Each is its own output section and has no owner.

extern asymbol _tov_plugin_text_symbol, _tov_plugin_data_symbol, _tov_plugin_bss_symbol,
    _tov_plugin_common_symbol;

#define TOV_PLUGIN_SECTION(var, sym, text, number, section_flags) \
  asection var = {                                                \
      .name = text,                                               \
      .id = number,                                               \
      .flags = section_flags,                                     \
      .destination_section = &var,                                \
      .symbol = &sym,                                             \
  };                                                              \
  asymbol sym = {.name = text, .flags = TOV_SYM_SECTION, .section = &var};

TOV_PLUGIN_SECTION(tov_plugin_text_section, _tov_plugin_text_symbol, "plug", 4,
                   TOV_SF_FILE_DATA | TOV_SF_CODE | TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY)
TOV_PLUGIN_SECTION(tov_plugin_data_section, _tov_plugin_data_symbol, "plug", 5,
                   TOV_SF_FILE_DATA | TOV_SF_DATA | TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY)
TOV_PLUGIN_SECTION(tov_plugin_bss_section, _tov_plugin_bss_symbol, "plug", 6,
                   TOV_SF_OCCUPIES_MEMORY)
// The common section has no name of its own; an empty one keeps listings safe.
TOV_PLUGIN_SECTION(tov_plugin_common_section, _tov_plugin_common_symbol, "", 7,
                   TOV_SF_COMMON_SYMBOLS)
#undef TOV_PLUGIN_SECTION

static_assert(0x113 == (TOV_SF_FILE_DATA | TOV_SF_CODE | TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY));
static_assert(0x123 == (TOV_SF_FILE_DATA | TOV_SF_DATA | TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY));

// ---------------------------------------------------------------------------------------
// Client calls

void tov_plugin_set_program_name(const char *program) { tov_plugin_program_name = program; }

void tov_plugin_choose_file(const char *path) { tov_plugin_named = path; }

void tov_plugin_set_linker_hook(tov_plugin_linker_hook_fn hook) { tov_plugin_linker_hook = hook; }

bool tov_plugin_have_plugins() { return tov_plugin_list != nullptr; }

bool tov_is_plugin_target(const tov_target *target) { return target == &plugin_target; }

bool tov_plugin_linker_hook_check(tov *file) {
  return tov_plugin_linker_hook && tov_plugin_linker_hook(file, false) != nullptr;
}

// ---------------------------------------------------------------------------------------
// Callbacks handed to plug-ins

int _tov_plugin_message(int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fputs("tov plugin: ", stdout);
  vfprintf(stdout, format, ap);
  putchar('\n');
  va_end(ap);
  return 0;
}

int _tov_plugin_register_claim_hook(tov_plugin_claim_hook hook) {
  if (tov_plugin_current) tov_plugin_current->claim_hook = hook;
  return 0;
}

int _tov_plugin_register_claim_hook_v2(tov_plugin_claim_hook_v2 hook) {
  if (tov_plugin_current) tov_plugin_current->claim_hook_v2 = hook;
  return 0;
}

namespace {

asymbol *plugin_new_symbol(tov *file) {
  auto *s = static_cast<asymbol *>(tov_pool_zalloc(file, sizeof(asymbol)));
  if (s) s->owner = file;
  return s;
}

// A copy of a text in the file's pool; NULL stays NULL.
const char *pool_copy(tov *file, const char *text, bool *failed) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  auto *copy = static_cast<char *>(tov_pool_alloc(file, n));
  if (!copy) {
    *failed = true;
    return nullptr;
  }
  memcpy(copy, text, n);
  return copy;
}

// The section of a symbol of the object code kept beside a plug-in's intermediate code.
asection *object_only_section_for(const asymbol *s) {
  const asection *sec = s->section;
  if (sec->flags & TOV_SF_COMMON_SYMBOLS) return &tov_plugin_common_section;
  if (sec == &tov_und_section) return &tov_und_section;
  if (sec->flags & TOV_SF_CODE) return &tov_plugin_text_section;
  if (sec->flags & TOV_SF_LOADED) return &tov_plugin_data_section;
  return &tov_plugin_bss_section;
}

// The global, weak, unique, common and undefined symbols of the temporary object file
// become symbols of the claimed file.
void add_object_only_symbols(tov *file, tov_plugin_data *data, const char *temp_path) {
  tov *o = tov_open_for_reading(temp_path, nullptr);
  if (!o || !tov_recognize_format(o, TOV_FORMAT_OBJECT)) {
    _tov_report_message("%pB: failed to open object only section: %s", file,
                        tov_error_message(tov_get_error()));
    if (o) tov_close(o);
    return;
  }
  long bytes = o->target->symbol_array_size(o);
  if (bytes < 0) {
    _tov_report_message("%pB: failed to get symbol table in object only section: %s", file,
                        tov_error_message(tov_get_error()));
    tov_close(o);
    return;
  }
  if (bytes > 0) {
    size_t slots = static_cast<size_t>(bytes) / sizeof(asymbol *);
    auto **symbols = static_cast<asymbol **>(calloc(slots + 1, sizeof(asymbol *)));
    long count = symbols ? o->target->read_symbols(o, symbols) : -1;
    if (count > 0 && static_cast<size_t>(count) <= slots) {
      auto **kept = static_cast<asymbol **>(
          tov_pool_alloc(file, static_cast<tov_size_type>(count) * sizeof(asymbol *)));
      uint32_t n = 0;
      for (long i = 0; kept && i < count; ++i) {
        const asymbol *s = symbols[i];
        if (!s || !s->section) continue;
        bool wanted = (s->section->flags & TOV_SF_COMMON_SYMBOLS) ||
                      s->section == &tov_und_section ||
                      (s->flags & (TOV_SYM_GLOBAL | TOV_SYM_WEAK | TOV_SYM_UNIQUE));
        if (!wanted) continue;
        asymbol *copy = plugin_new_symbol(file);
        bool failed = false;
        const char *name = copy ? pool_copy(file, s->name, &failed) : nullptr;
        if (!copy || failed) {
          _tov_assertion_failed(kSource, 294);
          continue;
        }
        copy->name = name;
        copy->value = 0;
        copy->flags = s->flags;
        copy->section = object_only_section_for(s);
        kept[n++] = copy;
      }
      if (kept) {
        data->object_only_symbols = kept;
        data->object_only_count = n;
      }
    }
    free(symbols);
  }
  tov_close(o);
}

// The object code a mixed file keeps in its object-only section: written to a temporary
// file, read for its symbols and removed again.
void extract_object_only(tov *file, tov_plugin_data *data) {
  tov *r = file;
  if (file->sections || file->container_archive) {
    if (!tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
      _tov_report_message("%pB: invalid file to extract object only section: %s", file,
                          tov_error_message(tov_get_error()));
      return;
    }
  } else {
    r = tov_open_for_reading(file->filename, nullptr);
    if (!r) {
      _tov_report_message("%s: failed to open to extract object only section: %s", file->filename,
                          tov_error_message(tov_get_error()));
      return;
    }
    if (!tov_recognize_format(r, TOV_FORMAT_OBJECT)) {
      tov_close(r);
      return;
    }
  }
  char *temp_path = nullptr;
  if (r->lto_kind == 4 && (r->flags & TOV_FILE_HAS_SYMBOLS)) {
    temp_path = tov_write_object_only_to_temp(r);
    if (!temp_path)
      _tov_report_message("%pB: failed to extract object only section: %s", file,
                          tov_error_message(tov_get_error()));
  }
  if (r != file) tov_close(r);
  if (!temp_path) return;
  add_object_only_symbols(file, data, temp_path);
  unlink(temp_path);
  free(temp_path);
}

}  // namespace

int _tov_plugin_add_symbols(void *handle, int count, const tov_plugin_symbol *symbols) {
  auto *file = static_cast<tov *>(handle);
  auto *data = static_cast<tov_plugin_data *>(tov_pool_zalloc(file, sizeof(tov_plugin_data)));
  if (!data) return 3;
  // The plug-in is closed after the claim: its records and names are copied.
  uint32_t n = count > 0 && symbols ? static_cast<uint32_t>(count) : 0;
  tov_plugin_symbol *copy = nullptr;
  if (n) {
    copy = static_cast<tov_plugin_symbol *>(
        tov_pool_alloc(file, static_cast<tov_size_type>(n) * sizeof(tov_plugin_symbol)));
    if (!copy) return 3;
    bool failed = false;
    for (uint32_t i = 0; i < n && !failed; ++i) {
      copy[i] = symbols[i];
      copy[i].name = pool_copy(file, symbols[i].name, &failed);
    }
    if (failed) return 3;
  }
  data->symbol_count = n;
  data->symbols = copy;
  data->typed_symbols = tov_plugin_current && tov_plugin_current->typed_symbols;
  file->format_data = data;

  extract_object_only(file, data);
  if (data->symbol_count + data->object_only_count != 0) file->flags |= TOV_FILE_HAS_SYMBOLS;
  return 0;
}

int _tov_plugin_add_symbols_v2(void *handle, int count, const tov_plugin_symbol *symbols) {
  if (tov_plugin_current) tov_plugin_current->typed_symbols = true;
  return _tov_plugin_add_symbols(handle, count, symbols);
}

namespace {

// clang-format off
constexpr tov_plugin_tv_entry kTransferVector[] = {
    {.tag = TOV_PLUGIN_TAG_MESSAGE, .value = {.message = _tov_plugin_message}},
    {.tag = TOV_PLUGIN_TAG_REGISTER_CLAIM_HOOK,
     .value = {.register_claim_hook = _tov_plugin_register_claim_hook}},
    {.tag = TOV_PLUGIN_TAG_REGISTER_CLAIM_HOOK_V2,
     .value = {.register_claim_hook_v2 = _tov_plugin_register_claim_hook_v2}},
    {.tag = TOV_PLUGIN_TAG_ADD_SYMBOLS, .value = {.add_symbols = _tov_plugin_add_symbols}},
    {.tag = TOV_PLUGIN_TAG_ADD_SYMBOLS_V2, .value = {.add_symbols = _tov_plugin_add_symbols_v2}},
    {.tag = TOV_PLUGIN_TAG_END, .value = {.number = 0}},
};
// clang-format on

}  // namespace

// ---------------------------------------------------------------------------------------
// Inputs offered for a claim

bool _tov_plugin_open_input(tov *file, tov_plugin_input *input) {
  tov *o = outermost_container(file);
  const char *name = o->filename;
  if (!name) return false;
  if (!o->stream) {
    if (o->io_ops != &_tov_cache_file_ops || !_tov_cache_open_stream_unlocked(o)) return false;
  }
  int fd = -1;
  if (o != file && o->plugin_fd >= 0) {
    fd = o->plugin_fd;
  } else {
    fd = open_read_only(name);
    if (fd < 0 && errno == EMFILE) {
      struct rlimit limit;
      if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0) fd = open_read_only(name);
      }
      if (fd < 0) {
        fflush(stdout);
        fputs("plugin framework: out of file descriptors. Try using fewer objects/archives\n",
              stderr);
        fflush(stderr);
        return false;
      }
    }
    if (fd < 0) return false;
  }
  if (o == file) {
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
      close(fd);
      return false;
    }
    input->offset = 0;
    input->file_size = sb.st_size;
  } else {
    auto *header = static_cast<const tov_member_header *>(file->member_data);
    o->plugin_fd = fd;
    o->plugin_fd_users++;
    input->offset = static_cast<int64_t>(file->member_offset);
    input->file_size = header ? static_cast<int64_t>(header->size) : 0;
  }
  input->name = name;
  input->fd = fd;
  input->handle = file;
  return true;
}

void _tov_plugin_close_input(tov *member, int fd) {
  if (!member) {
    close(fd);
    return;
  }
  tov *o = outermost_container(member);
  if (o->plugin_fd == -1) {
    close(fd);
    return;
  }
  if (--o->plugin_fd_users == 0) {
    // The archive keeps a descriptor for the next member's claim.
    o->plugin_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    close(fd);
  }
}

// ---------------------------------------------------------------------------------------
// Loading and claiming

bool _tov_plugin_try_load(const char *path, tov_plugin_entry *entry, tov *file, bool listing_only) {
  if (tov_plugin_current) {
    tov_plugin_current->claim_hook = nullptr;
    tov_plugin_current->claim_hook_v2 = nullptr;
    tov_plugin_current->typed_symbols = false;
  }
  if (entry) path = entry->path;
  // Only a regular file is handed to the dynamic loader: a FIFO or a device would block
  // or misbehave when opened.
  struct stat sb;
  int stat_error = stat(path, &sb) != 0 ? errno : 0;
  if (stat_error || !S_ISREG(sb.st_mode)) {
    if (!listing_only)
      report_load_failure(path, stat_error ? strerror(stat_error) : "not a regular file");
    return false;
  }
  void *handle = dlopen(path, RTLD_NOW);
  if (!handle) {
    if (!listing_only) {
      const char *reason = dlerror();
      report_load_failure(path, reason ? reason : "unknown error");
    }
    return false;
  }
  if (!entry) {
    entry = static_cast<tov_plugin_entry *>(tov_zmalloc(sizeof(tov_plugin_entry)));
    size_t n = strlen(path) + 1;
    char *copy = entry ? static_cast<char *>(tov_malloc(n)) : nullptr;
    if (!copy) {
      free(entry);
      dlclose(handle);
      return false;
    }
    memcpy(copy, path, n);
    entry->path = copy;
    entry->next = tov_plugin_list;
    tov_plugin_list = entry;
  }
  tov_plugin_current = entry;
  if (listing_only) {
    dlclose(handle);
    return false;
  }
  auto onload = reinterpret_cast<tov_plugin_onload_fn>(dlsym(handle, "onload"));
  if (!onload || onload(kTransferVector) != 0) {
    dlclose(handle);
    return false;
  }
  file->plugin_status = 3;
  bool claimed = false;
  if (entry->claim_hook) {
    int taken = 0;
    tov_plugin_input input;
    if (_tov_plugin_open_input(file, &input)) {
      if (entry->claim_hook_v2)
        entry->claim_hook_v2(&input, &taken, 0);
      else
        entry->claim_hook(&input, &taken);
      _tov_plugin_close_input(file->container_archive ? file : nullptr, input.fd);
    }
    if (taken) {
      file->plugin_status = 1;
      claimed = true;
    }
  }
  dlclose(handle);
  return claimed;
}

namespace {

// Every regular file of the two plug-in directories becomes a known plug-in; the second
// directory is skipped when it is the first one under another name.
void scan_plugin_directories() {
  bool first_scanned = false;
  dev_t first_device = 0;
  ino_t first_inode = 0;
  for (size_t k = 0; k < std::size(kPluginDirs); ++k) {
    char *relocated = sup::relocated_prefix(tov_plugin_program_name, kBinDir, kPluginDirs[k]);
    const char *dir = relocated ? relocated : kPluginDirs[k];
    struct stat sb;
    bool skip = stat(dir, &sb) != 0 || !S_ISDIR(sb.st_mode) ||
                (k > 0 && first_scanned && sb.st_ino != 0 && sb.st_dev == first_device &&
                 sb.st_ino == first_inode);
    int dir_fd = skip ? -1 : open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = dir_fd >= 0 ? fdopendir(dir_fd) : nullptr;
    if (!listing && dir_fd >= 0) close(dir_fd);
    if (listing) {
      if (k == 0) {
        first_scanned = true;
        first_device = sb.st_dev;
        first_inode = sb.st_ino;
      }
      while (const dirent *e = readdir(listing)) {
        std::string path = std::string(dir) + "/" + e->d_name;
        struct stat entry_sb;
        if (stat(path.c_str(), &entry_sb) == 0 && S_ISREG(entry_sb.st_mode))
          _tov_plugin_try_load(path.c_str(), nullptr, nullptr, true);
      }
      closedir(listing);
    }
    free(relocated);
  }
  tov_plugin_list_state = tov_plugin_list ? 1 : 0;
}

}  // namespace

tov_cleanup plugin_recognize(tov *file) {
  if (tov_plugin_linker_hook) return tov_plugin_linker_hook(file, true);
  if (file->plugin_status == 0) {
    if (tov_plugin_named) {
      _tov_plugin_try_load(tov_plugin_named, tov_plugin_list, file, false);
    } else {
      if (!tov_plugin_program_name) return nullptr;
      if (tov_plugin_list_state == -1) scan_plugin_directories();
      for (tov_plugin_entry *e = tov_plugin_list; e; e = e->next)
        if (_tov_plugin_try_load(nullptr, e, file, false)) break;
    }
  }
  return file->plugin_status == 1 ? _tov_nothing_to_undo : nullptr;
}

// ---------------------------------------------------------------------------------------
// Symbols of a claimed file

long plugin_symbol_array_size(tov *file) {
  const tov_plugin_data *data = plugin_data(file);
  uint64_t count = data ? uint64_t{data->symbol_count} + data->object_only_count : 0;
  return static_cast<long>((count + 1) * sizeof(asymbol *));
}

long plugin_read_symbols(tov *file, asymbol **symbols) {
  const tov_plugin_data *data = plugin_data(file);
  long n = 0;
  if (data) {
    for (uint32_t i = 0; i < data->symbol_count; ++i) {
      const tov_plugin_symbol &p = data->symbols[i];
      asymbol *s = plugin_new_symbol(file);
      if (!s) {
        _tov_assertion_failed(kSource, 877);
        continue;
      }
      s->name = p.name;
      s->value = 0;
      s->user_data.i = 0;
      switch (p.kind) {
        case TOV_PLUGIN_DEFINED:
        case TOV_PLUGIN_UNDEFINED:
        case TOV_PLUGIN_COMMON:
          s->flags = TOV_SYM_GLOBAL;
          break;
        case TOV_PLUGIN_WEAK_DEFINED:
        case TOV_PLUGIN_WEAK_UNDEFINED:
          s->flags = TOV_SYM_GLOBAL | TOV_SYM_WEAK;
          break;
        default:
          _tov_assertion_failed(kSource, 859);
          s->flags = 0;
          break;
      }
      switch (p.kind) {
        case TOV_PLUGIN_DEFINED:
        case TOV_PLUGIN_WEAK_DEFINED:
          if (data->typed_symbols && p.symbol_type == TOV_PLUGIN_TYPE_VARIABLE)
            s->section = p.section_kind == TOV_PLUGIN_SECTION_UNINITIALIZED
                             ? &tov_plugin_bss_section
                             : &tov_plugin_data_section;
          else
            s->section = &tov_plugin_text_section;
          break;
        case TOV_PLUGIN_UNDEFINED:
        case TOV_PLUGIN_WEAK_UNDEFINED:
          s->section = &tov_und_section;
          break;
        case TOV_PLUGIN_COMMON:
          s->section = &tov_plugin_common_section;
          break;
        default:
          // A kind the interface does not know: an undefined symbol, so that no caller
          // finds a symbol without a section.
          _tov_assertion_failed(kSource, 917);
          s->section = &tov_und_section;
          break;
      }
      symbols[n++] = s;
    }
    for (uint32_t i = 0; i < data->object_only_count; ++i)
      symbols[n++] = data->object_only_symbols[i];
  }
  // The array size reserves the slot of the terminating NULL that the slot promises.
  symbols[n] = nullptr;
  return n;
}

// ---------------------------------------------------------------------------------------
// The slots that make no sense for a claimed file

namespace {

bool plugin_copy_file_private(tov *, tov *) {
  _tov_assertion_failed(kSource, 774);
  return true;
}

bool plugin_copy_section_private(tov *, asection *, tov *, asection *) {
  _tov_assertion_failed(kSource, 787);
  return true;
}

bool plugin_copy_symbol_private(tov *, asymbol *, tov *, asymbol *) {
  _tov_assertion_failed(kSource, 800);
  return true;
}

bool plugin_print_file_private(tov *, FILE *) {
  _tov_assertion_failed(kSource, 807);
  return true;
}

char *plugin_core_command(tov *) {
  _tov_assertion_failed(kSource, 814);
  return nullptr;
}

int plugin_core_signal(tov *) {
  _tov_assertion_failed(kSource, 821);
  return 0;
}

int plugin_core_process_id(tov *) {
  _tov_assertion_failed(kSource, 828);
  return 0;
}

void plugin_dump_symbol(tov *, FILE *, asymbol *, int) { _tov_assertion_failed(kSource, 935); }

void plugin_describe_symbol(tov *, asymbol *symbol, tov_symbol_info_record *info) {
  tov_symbol_info(symbol, info);
}

int plugin_headers_size(tov *, tov_link_info *) {
  _tov_assertion_failed(kSource, 962);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The vector

// clang-format off
const tov_target plugin_target = {
    .name = "plugin",
    .flavour = TOV_FLAVOUR_UNKNOWN,
    .data_endianness = TOV_ORDER_LITTLE_ENDIAN,
    .header_endianness = TOV_ORDER_LITTLE_ENDIAN,
    .file_flags_mask = 0x1ff,
    .section_flags_mask = 0x177,
    .symbol_prefix_char = 0,
    .member_name_pad_char = '/',
    .member_name_max_length = 15,
    .detect_priority = 255,
    .keep_all_section_symbols = true,

    .data_get_u64 = tov_get_le64, .data_get_s64 = tov_get_signed_le64, .data_put_64 = tov_put_le64,
    .data_get_u32 = tov_get_le32, .data_get_s32 = tov_get_signed_le32, .data_put_32 = tov_put_le32,
    .data_get_u16 = tov_get_le16, .data_get_s16 = tov_get_signed_le16, .data_put_16 = tov_put_le16,
    .header_get_u64 = tov_get_le64, .header_get_s64 = tov_get_signed_le64, .header_put_64 = tov_put_le64,
    .header_get_u32 = tov_get_le32, .header_get_s32 = tov_get_signed_le32, .header_put_32 = tov_put_le32,
    .header_get_u16 = tov_get_le16, .header_get_s16 = tov_get_signed_le16, .header_put_16 = tov_put_le16,

    .recognize = {_tov_recognize_nothing, plugin_recognize, _tov_archive_recognize,
                  _tov_recognize_nothing},
    .init_new_file = {_tov_invalid_operation_false, _tov_invalid_operation_false,
                      _tov_archive_init_new_file, _tov_invalid_operation_false},
    .write_file = {_tov_invalid_operation_false, _tov_invalid_operation_false,
                   _tov_archive_write_file, _tov_invalid_operation_false},

    .release_on_close = _tov_generic_release_on_close,
    .discard_cached_data = _tov_generic_discard_cached_data,
    .init_new_section = _tov_generic_init_new_section,
    .read_section_contents = _tov_generic_get_section_contents,

    .copy_file_private = plugin_copy_file_private,
    .merge_file_private = _tov_merge_private_noop,
    .prepare_section_private = _tov_prepare_section_private_noop,
    .copy_section_private = plugin_copy_section_private,
    .copy_symbol_private = plugin_copy_symbol_private,
    .copy_header_private = _tov_copy_private_noop,
    .set_file_private_flags = _tov_set_private_flags_noop,
    .print_file_private = plugin_print_file_private,

    .core_command = plugin_core_command,
    .core_signal = plugin_core_signal,
    .core_matches_program = _tov_generic_core_matches_program,
    .core_process_id = plugin_core_process_id,

    .read_archive_map = _tov_read_archive_map,
    .read_long_names = _tov_read_long_names,
    .build_long_names = _tov_build_slash_long_names,
    .store_member_name = tov_dont_truncate_arname,
    .write_archive_map = _tov_write_coff_archive_map,
    .read_member_header = _tov_read_member_header,
    .write_member_header = _tov_write_member_header,
    .open_next_member = _tov_generic_open_next_member,
    .member_at_map_index = _tov_member_at_map_index,
    .member_stat = _tov_generic_member_stat,
    .refresh_map_timestamp = _tov_return_true,

    .symbol_array_size = plugin_symbol_array_size,
    .read_symbols = plugin_read_symbols,
    .new_symbol = plugin_new_symbol,
    .dump_symbol = plugin_dump_symbol,
    .describe_symbol = plugin_describe_symbol,
    .symbol_version_text = _tov_no_symbol_version,
    .local_label_test = _tov_no_local_labels,
    .is_format_marker_symbol = _tov_no_marker_symbols,
    .symbol_line_entries = _tov_no_line_entries,
    .find_source_position = _tov_no_source_position,
    .find_source_position_alt = _tov_no_source_position_alt,
    .find_symbol_source_line = _tov_no_symbol_source_line,
    .find_inlined_caller = _tov_no_inlined_caller,
    .new_debug_symbol = _tov_no_debug_symbol,
    .read_compact_symbols = _tov_generic_read_compact_symbols,
    .expand_compact_symbol = _tov_generic_expand_compact_symbol,

    .reloc_array_size = _tov_no_relocs_array_size,
    .read_relocs = _tov_read_no_relocs,
    .attach_relocs = _tov_attach_relocs_ignored,
    .howto_by_code = _tov_no_howto_by_code,
    .howto_by_name = _tov_no_howto_by_name,

    .set_architecture = tov_generic_set_architecture,
    .write_section_contents = _tov_generic_write_section_contents,

    .headers_size = plugin_headers_size,
    .relocated_contents = _tov_generic_relocated_contents,
    .relax_pass = _tov_generic_relax_pass,
    .new_link_table = _tov_generic_new_link_table,
    .link_enter_symbols = _tov_generic_link_enter_symbols,
    .link_symbols_only = _tov_generic_link_symbols_only,
    .link_copy_symbol_kind = _tov_generic_copy_symbol_kind,
    .link_write_output = _tov_generic_final_link,
    .link_section_splittable = _tov_generic_section_not_splittable,
    .link_scan_relocs = _tov_generic_scan_relocs_noop,
    .link_drop_unused_sections = _tov_drop_unused_sections_noop,
    .link_match_section_flags = _tov_generic_match_section_flags,
    .link_merge_mergeable = _tov_merge_mergeable_noop,
    .section_in_group = _tov_never_in_group,
    .section_group_signature = _tov_no_group_signature,
    .drop_section_group = _tov_drop_group_noop,
    .link_dedup_section = _tov_generic_link_dedup_section,
    .link_allocate_common = _tov_generic_allocate_common,
    .link_make_symbol_local = _tov_generic_make_symbol_local,
    .link_section_bound_symbol = _tov_generic_section_bound_symbol,

    .dynamic_symbol_array_size = _tov_invalid_operation_minus_one,
    .read_dynamic_symbols = _tov_read_no_symbols,
    .make_synthetic_symbols = _tov_no_synthetic_symbols,
    .dynamic_reloc_array_size = _tov_invalid_operation_minus_one,
    .read_dynamic_relocs = _tov_no_dynamic_relocs,

    .opposite_endian_target = nullptr,
    .backend_record = nullptr,
};
// clang-format on
