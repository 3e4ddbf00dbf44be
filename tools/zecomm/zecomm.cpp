/*
 * Shared services of the command-line tools: messages, library error reports, target listings, and
 * helpers for files, archive members and temporary names. Messages start with tool_program_name,
 * which must be set before the first of them, and standard output is flushed before they go to
 * standard error. Failures of library calls are read back from the library's error code, so
 * functions here that fail in a system call set that code for their callers. The architecture
 * table is built in two passes: a probe of each target that fills rows, then a layout that cuts
 * the rows into blocks as wide as the terminal.
 */
#include "tools/zecomm/zecomm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/alloc.h"
#include "support/tempfile.h"

const char *tool_program_name = "";

// ---------------------------------------------------------------------------------------
// Messages

void vprint_tool_message(const char *format, va_list args) {
  // Output already produced has to come out before the message when both streams go to the same
  // place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", tool_program_name);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

void tool_warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprint_tool_message(format, args);
  va_end(args);
}

void tool_fatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprint_tool_message(format, args);
  va_end(args);
  sup::exit_with_cleanup(1);
}

void print_tool_version(const char *tool_name) {
  std::printf("YINT %s %s\n", tool_name, tool_version_text);
  std::exit(0);
}

// ---------------------------------------------------------------------------------------
// Library errors

namespace {

// Taken before anything else runs, since a flush may change errno, which the text of a
// failed system call is made from.
const char *current_error_text() {
  tov_error_type code = tov_get_error();
  return code != TOV_ERR_NONE ? tov_error_message(code) : "cause of error unknown";
}

}  // namespace

void report_library_error(const char *name) {
  const char *text = current_error_text();
  std::fflush(stdout);
  if (name != nullptr)
    std::fprintf(stderr, "%s: %s: %s\n", tool_program_name, name, text);
  else
    std::fprintf(stderr, "%s: %s\n", tool_program_name, text);
}

// Builds "program: name[section]: detail: error", leaving out the parts that are null. Without a
// name, the file supplies one, in the "archive(member)" form when it is a member; the section
// shows only when a file is given too.
void report_library_error_at(const char *name, tov *file, asection *section, const char *format,
                             ...) {
  const char *text = current_error_text();
  std::fflush(stdout);
  std::fputs(tool_program_name, stderr);
  if (name == nullptr && file != nullptr) name = tov_get_archive_filename(file);
  if (name != nullptr) {
    if (file != nullptr && section != nullptr && section->name != nullptr)
      std::fprintf(stderr, ": %s[%s]", name, section->name);
    else
      std::fprintf(stderr, ": %s", name);
  }
  if (format != nullptr) {
    std::fputs(": ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
  }
  std::fprintf(stderr, ": %s\n", text);
}

void die_with_library_error(const char *name) {
  report_library_error(name);
  sup::exit_with_cleanup(1);
}

void *pool_alloc_or_die(tov *file, tov_size_type size) {
  void *block = tov_pool_alloc(file, size);
  // No file is to blame for a failed allocation, so the null name gives a message of program and
  // error text only.
  if (block == nullptr) die_with_library_error(nullptr);
  return block;
}

void install_default_target() {
  if (!tov_set_default_target(default_target_name))
    tool_fatal("can't set TOV default target to `%s': %s", default_target_name,
               tov_error_message(tov_get_error()));
}

// ---------------------------------------------------------------------------------------
// Lists of formats, targets and architectures

void print_matching_formats(const char **names) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: Matching formats:", tool_program_name);
  if (names != nullptr)
    for (const char **p = names; *p != nullptr; ++p) std::fprintf(stderr, " %s", *p);
  std::fputc('\n', stderr);
  std::free(names);
}

namespace {

// "<name>: <what>:" or "<What>:", then the names of a NULL-terminated tov_malloc'd list,
// which is freed. A list the library could not make shows as empty.
void print_name_list(const char *name, std::FILE *stream, const char *what, const char *What,
                     const char **list) {
  if (name != nullptr)
    std::fprintf(stream, "%s: %s:", name, what);
  else
    std::fprintf(stream, "%s:", What);
  if (list != nullptr)
    for (const char **p = list; *p != nullptr; ++p) std::fprintf(stream, " %s", *p);
  std::fputc('\n', stream);
  std::free(list);
}

}  // namespace

void print_supported_targets(const char *name, std::FILE *stream) {
  print_name_list(name, stream, "supported targets", "Supported targets", tov_target_list());
}

void print_supported_architectures(const char *name, std::FILE *stream) {
  print_name_list(name, stream, "supported architectures", "Supported architectures",
                  tov_list_arch_printable_names());
}

namespace {

// The architecture numbers the table asks every target about.
constexpr unsigned kFirstArch = 2;
constexpr unsigned kLastArch = 86;
// Both ends count: 86 - 2 + 1 = 85 entries, the last at index 84.
constexpr unsigned kArchCount = kLastArch - kFirstArch + 1;

struct arch_table_row {
  const char *target_name;
  unsigned char accepts[kArchCount];  // by architecture number - kFirstArch
};

struct arch_table {
  const char *temp_name;
  int temp_fd;  // the temporary file's own descriptor; every probe writes through a copy
  int error;
  int row_count;
  size_t allocated;  // bytes of `rows`
  arch_table_row *rows;
};

const char *byte_order_text(tov_byte_order order) {
  switch (order) {
    case TOV_ORDER_BIG_ENDIAN:
      return "big endian";
    case TOV_ORDER_LITTLE_ENDIAN:
      return "little endian";
    default:
      return "endianness unknown";
  }
}

// Returns the next free row with its accepts bytes all zero. The pointer holds only until the next
// call, since growing may move the array.
arch_table_row *add_arch_table_row(arch_table *table, const char *target_name) {
  if (table->rows == nullptr) {
    table->allocated = 12288;
    table->rows = static_cast<arch_table_row *>(sup::checked_calloc(1, table->allocated));
  }
  size_t capacity = table->allocated / sizeof(arch_table_row);
  // Doubles the array once half of it is used. With 8-byte pointers a row takes 96 bytes (8 + 85,
  // padded), so 12288 bytes hold 128 rows, and the call that finds 64 in use grows the array to
  // 256.
  if (static_cast<size_t>(table->row_count) >= capacity / 2) {
    size_t old = table->allocated;
    table->allocated *= 2;
    table->rows =
        static_cast<arch_table_row *>(sup::checked_realloc(table->rows, table->allocated));
    // realloc leaves the added half undefined, while a zero in accepts must mean "not accepted".
    std::memset(reinterpret_cast<char *>(table->rows) + old, 0, table->allocated - old);
  }
  arch_table_row *row = &table->rows[table->row_count++];
  row->target_name = target_name;
  return row;
}

// Called once per target with the arch_table as `data`: prints the target's byte orders and
// accepted architectures, and records the same answers in a new row. Failures are kept in
// table->error, which print_target_arch_table checks after the walk, ignoring the walk's own
// result.
int probe_target_architectures(const tov_target *target, void *data) {
  auto *table = static_cast<arch_table *>(data);
  arch_table_row *row = add_arch_table_row(table, target->name);
  std::printf("%s\n (header %s, data %s)\n", target->name,
              byte_order_text(target->header_endianness), byte_order_text(target->data_endianness));

  // Through a copy of the descriptor the temporary file was made with, so no one can put
  // another file in its place between its creation and this open.
  int fd = dup(table->temp_fd);
  tov *file = fd < 0 ? nullptr : tov_open_descriptor_writable(table->temp_name, target->name, fd);
  // A failed dup is unknown to the library, so its error is set here for current_error_text to
  // find.
  if (fd < 0) tov_set_error(TOV_ERR_SYSTEM_CALL);
  if (file == nullptr) {
    const char *text = current_error_text();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: %s\n", tool_program_name, table->temp_name, text);
    table->error = 1;
    return 1;
  }
  // A target that refuses the object format with TOV_ERR_INVALID_OPERATION is not a failure: its
  // row stays zero and shows as dashes. Another error code is reported and marks the whole table
  // as failed.
  if (tov_set_format(file, TOV_FORMAT_OBJECT)) {
    for (unsigned arch = kFirstArch; arch <= kLastArch; ++arch) {
      if (!target->set_architecture(file, static_cast<tov_arch_kind>(arch), 0)) continue;
      std::printf("  %s\n", tov_arch_machine_display_name(static_cast<tov_arch_kind>(arch), 0));
      row->accepts[arch - kFirstArch] = 1;
    }
  } else if (tov_get_error() != TOV_ERR_INVALID_OPERATION) {
    const char *text = current_error_text();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: %s\n", tool_program_name, target->name, text);
    table->error = 1;
  }
  tov_close_without_writing(file);
  return table->error;
}

}  // namespace

// The per-target lists are printed during the probing, the table only after it, because the column
// layout needs the complete set of rows. When a probe failed, the lists stay printed but the table
// is left out and the error is returned.
int print_target_arch_table() {
  std::printf("TOV header file version %s\n", tool_version_text);
  arch_table table{};
  char *temp_name = sup::create_temp_file(nullptr, &table.temp_fd);
  table.temp_name = temp_name;
  tov_first_target_where(probe_target_architectures, &table);
  // Each probe worked on a duplicate, so this descriptor stayed open throughout and is closed here
  // once.
  close(table.temp_fd);
  unlink(temp_name);
  std::free(temp_name);
  if (table.error != 0) {
    std::free(table.rows);
    return table.error;
  }

  int longest = 0;
  for (unsigned arch = kFirstArch; arch <= kLastArch; ++arch) {
    int len = static_cast<int>(
        std::strlen(tov_arch_machine_display_name(static_cast<tov_arch_kind>(arch), 0)));
    // Names that the table later skips count towards this width too.
    if (len > longest) longest = len;
  }
  const char *columns = std::getenv("COLUMNS");
  int width = columns != nullptr ? std::atoi(columns) : 0;
  // An unset, zero or non-numeric COLUMNS falls back to 80. A negative one is kept and leads to
  // one target per block.
  if (width == 0) width = 80;

  for (int start = 0; start < table.row_count;) {
    // As many targets as fit beside the column of architecture names, at least one.
    int room = width - longest - 1;
    int end = start;
    while (end < table.row_count) {
      // Each name costs its length plus a space. With width 80 and longest 16 the room is 63; four
      // 12-letter names leave 11, a fifth would make it -2 and starts the next block.
      room -= static_cast<int>(std::strlen(table.rows[end].target_name)) + 1;
      // The first target of a block is taken even when it is too wide; otherwise `end` would stay
      // at `start` and the outer loop would never finish.
      if (room < 0 && end > start) break;
      ++end;
    }
    // Pads with longest + 1 spaces, the width of the name column below plus its separator, so that
    // the headings stand over their columns.
    std::printf("\n%*s", longest + 1, " ");
    for (int i = start; i < end; ++i) std::printf("%s ", table.rows[i].target_name);
    std::putchar('\n');
    for (unsigned arch = kFirstArch; arch <= kLastArch; ++arch) {
      const char *arch_name = tov_arch_machine_display_name(static_cast<tov_arch_kind>(arch), 0);
      // Numbers in the range that have no architecture of their own get no line.
      if (std::strcmp(arch_name, "UNKNOWN!") == 0) continue;
      std::printf("%*s ", longest, arch_name);
      for (int i = start; i < end; ++i) {
        const arch_table_row &row = table.rows[i];
        if (row.accepts[arch - kFirstArch]) {
          std::fputs(row.target_name, stdout);
        } else {
          // As many dashes as the target name has letters, so the following columns stay aligned.
          for (size_t n = std::strlen(row.target_name); n > 0; --n) std::putchar('-');
        }
        if (i != end - 1) std::putchar(' ');
      }
      std::putchar('\n');
    }
    start = end;
  }
  std::free(table.rows);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Files and archive members

namespace {
// One buffer shared by all calls of tov_get_archive_filename; it grows when needed and is kept
// between calls.
char *archive_name_buffer = nullptr;
size_t archive_name_buffer_size = 0;
}  // namespace

// Gives "archive(member)" for a member of an ordinary archive, and the plain file name for a
// member of a thin archive or a file outside any archive. The result must not be freed, and the
// next call may overwrite or release the combined form, so a caller that needs two names at once
// has to copy the first.
const char *tov_get_archive_filename(const tov *file) {
  assert(file != nullptr);
  if (file == nullptr) std::abort();
  const tov *archive = file->container_archive;
  if (archive == nullptr || archive->thin_archive) return file->filename;
  // The 3 covers two parentheses and the final NUL: "libx.a" and "y.o" need 6 + 3 + 3 = 12 bytes,
  // and the buffer is then made 18 to spare later calls a reallocation.
  size_t need = std::strlen(archive->filename) + std::strlen(file->filename) + 3;
  if (archive_name_buffer_size < need) {
    std::free(archive_name_buffer);
    archive_name_buffer_size = need + need / 2;
    archive_name_buffer = static_cast<char *>(sup::checked_malloc(archive_name_buffer_size));
  }
  std::snprintf(archive_name_buffer, archive_name_buffer_size, "%s(%s)", archive->filename,
                file->filename);
  return archive_name_buffer;
}

// Writes exactly ten characters, the type letter and nine permission letters, without a final NUL;
// the caller adds one if it needs a string. Octal 100755 gives "-rwxr-xr-x".
void format_file_mode(unsigned mode, char out[10]) {
  switch (mode & 0xf000) {
    case 0x1000:
      out[0] = 'p';
      break;
    case 0x2000:
      out[0] = 'c';
      break;
    case 0x4000:
      out[0] = 'd';
      break;
    case 0x6000:
      out[0] = 'b';
      break;
    case 0xa000:
      out[0] = 'l';
      break;
    case 0xc000:
      out[0] = 's';
      break;
    default:
      out[0] = '-';
      break;
  }
  static constexpr char kLetters[] = "rwxrwxrwx";
  // The mask moves from 0400 (owner read) at i = 0 down to 01 (others execute) at i = 8, in step
  // with the letters.
  for (int i = 0; i < 9; ++i) out[1 + i] = (mode & (0400u >> i)) ? kLetters[i] : '-';
  // The three special bits share the places of the execute letters, so they must come after the
  // loop. Lower case means that the execute bit is set as well: 04755 gives "rws", 04644 gives
  // "rwS".
  if (mode & 04000) out[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) out[6] = (mode & 010) ? 's' : 'S';
  if (mode & 01000) out[9] = (mode & 01) ? 't' : 'T';
}

// Prints one line for a member: on request the mode, owner, size and date first, then the name,
// then on request its offset in hexadecimal. When the member's status cannot be had, the line
// still appears with the name.
void print_member_description(std::FILE *stream, tov *member, bool verbose, bool show_offsets) {
  if (verbose) {
    // A member is asked about through its archive's target, and a file without an archive through
    // its own.
    const tov *owner = member->container_archive != nullptr ? member->container_archive : member;
    struct stat st;
    if (owner->target->member_stat(member, &st) == 0) {
      char date[32];
      time_t when = st.st_mtime;
      // ctime has fixed columns: of "Thu Jan  1 00:00:00 1970" the 12 characters from 4 are "Jan
      // 1 00:00" and the 4 from 20 are "1970", which drops weekday, seconds and newline.
      const char *text = std::ctime(&when);
      if (text != nullptr)
        std::snprintf(date, sizeof date, "%.12s %.4s", text + 4, text + 20);
      else
        std::snprintf(date, sizeof date, "<time data corrupt>");
      char mode[11];
      format_file_mode(static_cast<unsigned>(st.st_mode) & 0xffff, mode);
      // format_file_mode fills only the first ten bytes. The print below starts at mode + 1,
      // leaving out the type letter.
      mode[10] = '\0';
      std::fprintf(stream, "%s %ld/%ld %6lu %s ", mode + 1, static_cast<long>(st.st_uid),
                   static_cast<long>(st.st_gid), static_cast<unsigned long>(st.st_size), date);
    }
  }
  std::fputs(member->filename, stream);
  if (show_offsets) {
    uint64_t offset = member->thin_archive ? member->archive_position : member->member_offset;
    // An offset of zero prints nothing.
    if (offset != 0) std::fprintf(stream, " 0x%lx", static_cast<unsigned long>(offset));
  }
  std::fputc('\n', stream);
}

// Must be called straight after the failed call, since it picks its message by errno.
void warn_unlocatable_file(const char *path) {
  if (errno == ENOENT)
    tool_warning("'%s': No such file", path);
  else
    tool_warning("Warning: could not locate '%s'.  reason: %s", path, std::strerror(errno));
}

// Returns the size of a regular file, or -1 after a warning; a null path gives -1 silently. An
// empty file returns 0 without a message, so a caller that refuses it, as vantor does by testing
// for less than 1, stops with no text from here. stat follows symbolic links, so the target of a
// link is what counts.
off_t checked_file_size(const char *path) {
  if (path == nullptr) return -1;
  struct stat st;
  if (stat(path, &st) < 0) {
    warn_unlocatable_file(path);
    return -1;
  }
  if (S_ISREG(st.st_mode)) {
    if (st.st_size >= 0) return st.st_size;
    tool_warning("Warning: '%s' has negative size, probably it is too large", path);
    return -1;
  }
  if (S_ISDIR(st.st_mode))
    tool_warning("Warning: '%s' is a directory", path);
  else
    tool_warning("Warning: '%s' is not an ordinary file", path);
  return -1;
}

// Judges the text of the path alone, without asking the file system. An absolute path or a ".."
// component anywhere is refused, so "a/../b" fails although it would lead back inside; an empty
// path passes.
bool path_stays_inside(const char *path) {
  if (path[0] == '/') return false;
  for (const char *p = path; *p != '\0';) {
    while (*p == '/') ++p;
    const char *start = p;
    while (*p != '\0' && *p != '/') ++p;
    // Only a component of exactly two dots counts: "..." and "a..b" pass.
    if (p - start == 2 && start[0] == '.' && start[1] == '.') return false;
  }
  return true;
}

namespace {

// The directory part of `path` (through its last '/') followed by "stXXXXXX".
char *temp_template_near(const char *path) {
  const char *slash = std::strrchr(path, '/');
  // The slash is included: "out/lib.a" gives 4 and the name "out/stXXXXXX", while "lib.a" gives 0
  // and a name in the current directory.
  size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
  static constexpr char kTemplate[] = "stXXXXXX";
  char *name = static_cast<char *>(sup::checked_malloc(dir_len + sizeof kTemplate));
  std::memcpy(name, path, dir_len);
  // sizeof counts the NUL, so this copy also ends the string.
  std::memcpy(name + dir_len, kTemplate, sizeof kTemplate);
  return name;
}

}  // namespace

// Creates a file beside `path` and returns its name, which the caller frees. With a non-null `fd`
// the caller also owns the open descriptor. On failure the result is null, `*fd` is left untouched
// and the library error is a system call failure.
char *make_temp_file_near(const char *path, int *fd) {
  char *name = temp_template_near(path);
  int descriptor = mkstemp(name);
  if (descriptor < 0) {
    std::free(name);
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return nullptr;
  }
  // The caller writes through this descriptor: opening the name again would race with
  // whoever else can write to the directory.
  if (fd != nullptr)
    *fd = descriptor;
  else
    close(descriptor);
  return name;
}

// The directory counterpart of make_temp_file_near, with the same ownership of the name and the
// same error code; mkdtemp gives access to the owner only.
char *make_temp_dir_near(const char *path) {
  char *name = temp_template_near(path);
  if (mkdtemp(name) == nullptr) {
    std::free(name);
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return nullptr;
  }
  return name;
}

// Base 0 lets the prefix choose between decimal, octal and hexadecimal. The whole text must be
// used up: "12k" stops at the "k" and ends the process, with `what` at the head of the message.
tov_vma parse_number_or_die(const char *text, const char *what) {
  const char *end = nullptr;
  tov_vma value = tov_parse_vma(text, &end, 0);
  if (*end != '\0') tool_fatal("%s: bad number: %s", what, text);
  return value;
}
