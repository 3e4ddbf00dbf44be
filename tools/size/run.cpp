// The work of size once the library is up: the options, then for every file its
// sections summed up in the "berkeley" layout (text, data and bss totals on one line per
// file), the "sysv" layout (a table of sections per file) or the "yint" layout
// (berkeley's columns, wider).

#include "tools/size/size.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/getopt.h"
#include "tools/zecomm/zecomm.h"
#include "tov/archive.h"
#include "tov/corefile.h"
#include "tov/tov.h"

namespace {

enum output_format { FORMAT_BERKELEY = 0, FORMAT_SYSV = 1, FORMAT_YINT = 2 };
enum radix_kind { RADIX_DECIMAL = 0, RADIX_OCTAL = 1, RADIX_HEX = 2 };

int output_format = FORMAT_BERKELEY;
int radix = RADIX_DECIMAL;
int show_totals = 0;
int show_common = 0;
int show_help = 0;
int show_version = 0;
const char *target_name = nullptr;
const char *program_name = "size";

uint64_t total_text = 0;
uint64_t total_data = 0;
uint64_t total_bss = 0;
int lines_printed = 0;
uint64_t common_total = 0;
int exit_status = 0;

// Per-object sums of the berkeley and yint layouts.
uint64_t object_text = 0;
uint64_t object_data = 0;
uint64_t object_bss = 0;

// The sysv layout's column widths and sums.
int sysv_name_width = 0;
uint64_t sysv_size_total = 0;
uint64_t sysv_largest_address = 0;
int sysv_size_width = 0;
int sysv_address_width = 0;

enum long_option_value { OPTION_FORMAT = 200, OPTION_RADIX, OPTION_TARGET };

constexpr char kShortOptions[] = "ABGHhVvdfotx";

const sup::long_option kLongOptions[] = {
    {"common", sup::opt_no_arg, &show_common, 1},
    {"format", sup::opt_required_arg, nullptr, OPTION_FORMAT},
    {"radix", sup::opt_required_arg, nullptr, OPTION_RADIX},
    {"target", sup::opt_required_arg, nullptr, OPTION_TARGET},
    {"totals", sup::opt_no_arg, &show_totals, 1},
    {"version", sup::opt_no_arg, &show_version, 1},
    {"help", sup::opt_no_arg, &show_help, 1},
    {nullptr, 0, nullptr, 0},
};

constexpr const char kOptionsText[] =
    " The options are:\n"
    "  -A|-B|-G  --format={sysv|berkeley|yint}  Select output style (default is %s)\n"
    "  -o|-d|-x  --radix={8|10|16}         Display numbers in octal, decimal or hex\n"
    "  -t        --totals                  Display the total sizes (Berkeley only)\n"
    "  -f                                  Ignored.\n"
    "            --common                  Display total size for *COM* syms\n"
    "            --target=<tovname>        Set the binary file format\n"
    "            @<file>                   Read options from <file>\n"
    "  -h|-H|-?  --help                    Display this information\n"
    "  -v|-V     --version                 Display the program's version\n"
    "\n";

[[noreturn]] void usage(FILE *stream, int status) {
  fprintf(stream, "Usage: %s [option(s)] [file(s)]\n", program_name);
  fprintf(stream, " Displays the sizes of sections inside binary files\n");
  fprintf(stream, " If no input file(s) are specified, a.out is assumed\n");
  fprintf(stream, kOptionsText, "berkeley");
  print_supported_targets(program_name, stream);
  if (status == 0) fprintf(stream, "Report bugs to %s\n", tool_bug_report_address);
  exit(status);
}

// Numbers are formatted here rather than by printf: an archive of thousands of members
// prints several numbers per member, and a printf per field would cost more than reading
// the member. The forms are those of "%lu", "0%lo", "0x%lx" and "%lx".

// The digits of `value` in base 8, 10 or 16 (lower case), written backwards from `end`;
// returns where they start. The base is a constant of each form, so no digit costs a
// division instruction.
template <unsigned Base>
char *put_digits_in(char *end, uint64_t value) {
  do {
    *--end = "0123456789abcdef"[value % Base];
    value /= Base;
  } while (value != 0);
  return end;
}

// Decimal digits two at a time: half the divisions of the loop above.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

template <>
char *put_digits_in<10>(char *end, uint64_t value) {
  while (value >= 100) {
    const unsigned pair = static_cast<unsigned>(value % 100);
    value /= 100;
    end -= 2;
    memcpy(end, kDigitPairs + 2 * pair, 2);
  }
  if (value >= 10) {
    end -= 2;
    memcpy(end, kDigitPairs + 2 * value, 2);
  } else {
    *--end = static_cast<char>('0' + value);
  }
  return end;
}

char *put_digits(char *end, uint64_t value, unsigned base) {
  switch (base) {
    case 8:
      return put_digits_in<8>(end, value);
    case 16:
      return put_digits_in<16>(end, value);
    default:
      return put_digits_in<10>(end, value);
  }
}

// A number in the chosen radix ("%lu", "0%lo" or "0x%lx"): its text ends at `end`.
template <int Radix>
char *radix_text_in(char *end, uint64_t value) {
  if constexpr (Radix == RADIX_OCTAL) {
    char *start = put_digits_in<8>(end, value);
    *--start = '0';
    return start;
  } else if constexpr (Radix == RADIX_HEX) {
    char *start = put_digits_in<16>(end, value);
    *--start = 'x';
    *--start = '0';
    return start;
  } else {
    return put_digits_in<10>(end, value);
  }
}

char *radix_text(char *end, uint64_t value) {
  switch (radix) {
    case RADIX_OCTAL:
      return radix_text_in<RADIX_OCTAL>(end, value);
    case RADIX_HEX:
      return radix_text_in<RADIX_HEX>(end, value);
    default:
      return radix_text_in<RADIX_DECIMAL>(end, value);
  }
}

// The layouts build each object's lines here and write them at once.
struct output_buffer {
  char *bytes = nullptr;
  size_t length = 0;
  size_t room = 0;
};
output_buffer pending_output;

// Grows the buffer to hold `count` more bytes; returns where they go.
char *grow_output(size_t count) {
  output_buffer &out = pending_output;
  size_t room = out.room ? out.room : 4096;
  while (room - out.length < count) room *= 2;
  out.bytes = static_cast<char *>(sup::checked_realloc(out.bytes, room));
  out.room = room;
  return out.bytes + out.length;
}

// Where `count` more bytes of output go.
inline char *output_room(size_t count) {
  output_buffer &out = pending_output;
  if (out.room - out.length >= count) return out.bytes + out.length;
  return grow_output(count);
}

inline void put_text(const char *text, size_t length) {
  memcpy(output_room(length), text, length);
  pending_output.length += length;
}
void put_text(const char *text) { put_text(text, strlen(text)); }
void put_char(char c) {
  *output_room(1) = c;
  pending_output.length++;
}

void write_pending_output() {
  if (pending_output.length != 0)
    fwrite_unlocked(pending_output.bytes, 1, pending_output.length, stdout);
  pending_output.length = 0;
}

void put_spaces(int count) {
  if (count <= 0) return;
  memset(output_room(static_cast<size_t>(count)), ' ', static_cast<size_t>(count));
  pending_output.length += static_cast<size_t>(count);
}

// Text right-aligned ("%*s") or left-aligned ("%-*s") at a width.
void put_right(const char *text, size_t length, int width) {
  if (static_cast<size_t>(width) > length) put_spaces(width - static_cast<int>(length));
  put_text(text, length);
}
void put_left(const char *text, int width) {
  size_t length = strlen(text);
  put_text(text, length);
  if (static_cast<size_t>(width) > length) put_spaces(width - static_cast<int>(length));
}

// A number in the chosen radix, right-aligned at the width.
void print_number(uint64_t value, int width) {
  char buffer[32];
  char *end = buffer + sizeof buffer;
  char *start = radix_text(end, value);
  put_right(start, static_cast<size_t>(end - start), width);
}

int number_width(uint64_t value) {
  char buffer[32];
  char *end = buffer + sizeof buffer;
  return static_cast<int>(end - radix_text(end, value));
}

// A number in one base, without prefix, right-aligned at the width.
void print_in_base(uint64_t value, unsigned base, int width) {
  char buffer[32];
  char *end = buffer + sizeof buffer;
  char *start = put_digits(end, value, base);
  put_right(start, static_cast<size_t>(end - start), width);
}

// The sum column of the berkeley and yint layouts: yint prints it in the radix; berkeley
// prints it twice, octal or decimal and then plain hexadecimal, whatever the radix.
void print_sum(uint64_t sum) {
  if (output_format == FORMAT_YINT) {
    print_number(sum, 10);
    return;
  }
  print_in_base(sum, radix == RADIX_OCTAL ? 8 : 10, 7);
  put_char('\t');
  print_in_base(sum, 16, 7);
}

// The member's archive after its name, " (ex %s)".
void print_archive_of(tov *file) {
  if (!file->container_archive) return;
  put_text(" (ex ", 5);
  put_text(file->container_archive->filename);
  put_char(')');
}

// The bytes of common symbols of a relocatable object (executables and shared objects
// have none left). A symbol table that cannot be read ends the run.
void count_common_symbols(tov *file) {
  common_total = 0;
  if ((file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_HAS_SYMBOLS | TOV_FILE_DYNAMIC)) !=
      TOV_FILE_HAS_SYMBOLS)
    return;
  long storage = file->target->symbol_array_size(file);
  if (storage < 0) die_with_library_error(file->filename);
  if (storage == 0) return;
  auto **symbols = static_cast<asymbol **>(sup::checked_malloc(static_cast<size_t>(storage)));
  long count = file->target->read_symbols(file, symbols);
  if (count < 0) {
    free(symbols);
    die_with_library_error(file->filename);
  }
  for (long i = 0; i < count; ++i) {
    const asymbol *s = symbols[i];
    if (s->section && (s->section->flags & TOV_SF_COMMON_SYMBOLS) && !(s->flags & TOV_SYM_SECTION))
      common_total += s->value;
  }
  free(symbols);
}

// Room a line asks for beyond its length: a short run of blanks is written as a whole
// block of kPadBlock blanks (one fixed-size copy), whose tail the rest of the line then
// overwrites.
constexpr size_t kPadBlock = 32;
constexpr char kBlanks[kPadBlock] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// `count` blanks at `out`, in a line with kPadBlock bytes of room past its end; returns
// the end of the blanks.
char *fill_blanks(char *out, size_t count) {
  if (count <= kPadBlock)
    memcpy(out, kBlanks, kPadBlock);
  else
    memset(out, ' ', count);
  return out + count;
}

// `length` bytes of `text` to `out`: short texts (names, numbers) by two overlapping
// word copies that read only the text's own bytes, longer ones by memcpy.
inline void copy_text(char *out, const char *text, size_t length) {
  if (length >= 8 && length <= 16) {
    uint64_t head, tail;
    memcpy(&head, text, 8);
    memcpy(&tail, text + length - 8, 8);
    memcpy(out, &head, 8);
    memcpy(out + length - 8, &tail, 8);
  } else if (length >= 4 && length < 8) {
    uint32_t head, tail;
    memcpy(&head, text, 4);
    memcpy(&tail, text + length - 4, 4);
    memcpy(out, &head, 4);
    memcpy(out + length - 4, &tail, 4);
  } else if (length < 4) {
    if (length != 0) {  // the first, middle and last bytes cover 1 to 3
      out[0] = text[0];
      out[length / 2] = text[length / 2];
      out[length - 1] = text[length - 1];
    }
  } else {
    memcpy(out, text, length);
  }
}

// Text left-aligned at a width at `out`; returns the end.
char *fill_left(char *out, const char *text, size_t length, int width) {
  copy_text(out, text, length);
  out += length;
  if (static_cast<size_t>(width) > length)
    out = fill_blanks(out, static_cast<size_t>(width) - length);
  return out;
}

// Text right-aligned at a width at `out`; returns the end.
char *fill_right(char *out, const char *text, size_t length, int width) {
  if (static_cast<size_t>(width) > length)
    out = fill_blanks(out, static_cast<size_t>(width) - length);
  copy_text(out, text, length);
  return out + length;
}

size_t at_least(size_t length, int width) {
  return static_cast<size_t>(width) > length ? static_cast<size_t>(width) : length;
}

// The numbers of one berkeley or yint line, with their separators, made in place:
// "%*s" at the width for text, data and bss, then the sum (see `print_sum`), then the
// object's name and its archive.
void print_berkeley_line(tov *file, uint64_t text, uint64_t data, uint64_t bss, int width,
                         char separator) {
  char digits[5][32];
  const char *start[5];
  size_t length[5];
  int widths[5] = {width, width, width, width, 7};
  const uint64_t sum = text + data + bss;
  const uint64_t values[4] = {text, data, bss, sum};
  int fields = 4;
  for (int i = 0; i < 3; ++i) {
    char *end = digits[i] + sizeof digits[i];
    start[i] = radix_text(end, values[i]);
    length[i] = static_cast<size_t>(end - start[i]);
  }
  char *end = digits[3] + sizeof digits[3];
  if (output_format == FORMAT_YINT) {
    start[3] = radix_text(end, sum);
  } else {
    widths[3] = 7;
    start[3] = radix == RADIX_OCTAL ? put_digits_in<8>(end, sum) : put_digits_in<10>(end, sum);
    char *hex_end = digits[4] + sizeof digits[4];
    start[4] = put_digits_in<16>(hex_end, sum);
    length[4] = static_cast<size_t>(hex_end - start[4]);
    fields = 5;
  }
  length[3] = static_cast<size_t>(end - start[3]);
  size_t line = 0;
  for (int i = 0; i < fields; ++i) line += at_least(length[i], widths[i]) + 1;
  char *out = output_room(line + kPadBlock);
  for (int i = 0; i < fields; ++i) {
    out = fill_right(out, start[i], length[i], widths[i]);
    *out++ = separator;
  }
  pending_output.length += line;
  put_text(file->filename);
  print_archive_of(file);
}

inline void berkeley_add_section(tov *, asection *section, void *) {
  flagword flags = section->flags;
  if (!(flags & TOV_SF_OCCUPIES_MEMORY)) return;
  if ((flags & TOV_SF_CODE) || (output_format == FORMAT_BERKELEY && (flags & TOV_SF_READ_ONLY)))
    object_text += section->size;
  else if (flags & TOV_SF_FILE_DATA)
    object_data += section->size;
  else
    object_bss += section->size;
}

void print_berkeley_or_yint(tov *file) {
  const int width = output_format == FORMAT_YINT ? 10 : 7;
  const char separator = output_format == FORMAT_YINT ? ' ' : '\t';
  object_text = object_data = object_bss = 0;
  for (asection *s = file->sections; s; s = s->next) berkeley_add_section(file, s, nullptr);
  object_bss += common_total;

  if (lines_printed++ == 0) {
    if (output_format == FORMAT_YINT)
      puts("      text       data        bss      total filename");
    else if (radix == RADIX_OCTAL)
      puts("   text\t   data\t    bss\t    oct\t    hex\tfilename");
    else
      puts("   text\t   data\t    bss\t    dec\t    hex\tfilename");
  }
  if (show_totals) {
    total_text += object_text;
    total_data += object_data;
    total_bss += object_bss;
  }
  print_berkeley_line(file, object_text, object_data, object_bss, width, separator);
  write_pending_output();
}

bool sysv_counts(const asection *section) {
  return section->flags != 0 && !(section->flags & TOV_SF_COMMON_SYMBOLS) &&
         section != &tov_und_section && section != &tov_abs_section;
}

// The counted sections of one object, gathered in one walk: their names are measured
// once and the widths known before the first line. Kept from object to object.
struct sysv_row {
  const char *name;
  size_t name_length;
  uint64_t size;
  uint64_t address;
};
sysv_row *sysv_rows = nullptr;
size_t sysv_row_room = 0;

size_t gather_sysv_rows(tov *file) {
  size_t count = 0;
  for (asection *section = file->sections; section; section = section->next) {
    if (!sysv_counts(section)) continue;
    if (count == sysv_row_room) {
      sysv_row_room = sysv_row_room ? 2 * sysv_row_room : 64;
      sysv_rows = static_cast<sysv_row *>(
          sup::checked_realloc(sysv_rows, sysv_row_room * sizeof(sysv_row)));
    }
    sysv_row &row = sysv_rows[count++];
    row.name = section->name;
    row.name_length = strlen(section->name);
    row.size = section->size;
    row.address = section->virtual_address;
    if (static_cast<int>(row.name_length) > sysv_name_width)
      sysv_name_width = static_cast<int>(row.name_length);
    sysv_size_total += row.size;
    if (row.address > sysv_largest_address) sysv_largest_address = row.address;
  }
  return count;
}

// The lines of the table, "%-*s   %*s   %*s\n" with the name, the size and the address
// of each row, made in place in room taken once for them all; the radix is a constant of
// each form.
constexpr size_t kNumberRoom = 24;  // room for the longest number with its prefix

// A number right-aligned at a width at `out`, its text copied as a whole kNumberRoom
// bytes (the text has that many readable bytes, the line that much room past `out`).
inline char *fill_number(char *out, const char *text, size_t length, int width) {
  if (static_cast<size_t>(width) > length)
    out = fill_blanks(out, static_cast<size_t>(width) - length);
  memcpy(out, text, kNumberRoom);
  return out + length;
}

template <int Radix>
void sysv_print_rows(const sysv_row *rows, size_t count) {
  const size_t name_width = static_cast<size_t>(sysv_name_width);
  const size_t size_width = std::max(static_cast<size_t>(sysv_size_width), kNumberRoom);
  const size_t address_width = std::max(static_cast<size_t>(sysv_address_width), kNumberRoom);
  size_t room = kPadBlock;
  for (size_t i = 0; i < count; ++i)
    room += std::max(rows[i].name_length, name_width) + size_width + address_width + 7;
  char *const first = output_room(room);
  char *out = first;
  for (size_t i = 0; i < count; ++i) {
    const sysv_row &row = rows[i];
    sysv_size_total += row.size;
    // The numbers end halfway through their buffers, so that a whole kNumberRoom bytes
    // from the start of either can be copied at once: the line's room takes the excess,
    // which the next field overwrites.
    char size_text[2 * kNumberRoom], address_text[2 * kNumberRoom];
    char *size_end = size_text + kNumberRoom;
    char *address_end = address_text + kNumberRoom;
    char *size_start = radix_text_in<Radix>(size_end, row.size);
    char *address_start = radix_text_in<Radix>(address_end, row.address);
    out = fill_left(out, row.name, row.name_length, sysv_name_width);
    memcpy(out, "   ", 3);
    out = fill_number(out + 3, size_start, static_cast<size_t>(size_end - size_start),
                      sysv_size_width);
    memcpy(out, "   ", 3);
    out = fill_number(out + 3, address_start, static_cast<size_t>(address_end - address_start),
                      sysv_address_width);
    *out++ = '\n';
  }
  pending_output.length += static_cast<size_t>(out - first);
}

// A line of the table made in place: the first text left-aligned at the name width, three
// blanks, the second right-aligned at the size width, then, when there is one, three blanks
// and the third right-aligned at the address width; then `end`.
void sysv_put_line(const char *name, size_t name_length, const char *size, size_t size_length,
                   const char *address, size_t address_length, const char *end, size_t end_length) {
  size_t line = at_least(name_length, sysv_name_width) + 3 +
                at_least(size_length, sysv_size_width) + end_length;
  if (address) line += 3 + at_least(address_length, sysv_address_width);
  char *const first = output_room(line + kPadBlock);
  char *out = fill_left(first, name, name_length, sysv_name_width);
  memcpy(out, "   ", 3);
  out = fill_right(out + 3, size, size_length, sysv_size_width);
  if (address) {
    memcpy(out, "   ", 3);
    out = fill_right(out + 3, address, address_length, sysv_address_width);
  }
  memcpy(out, end, end_length);
  pending_output.length += line;
}

void print_sysv(tov *file) {
  sysv_name_width = 0;
  sysv_size_total = 0;
  sysv_largest_address = 0;
  const size_t rows = gather_sysv_rows(file);
  if (show_common) {
    if (sysv_name_width <= 4) sysv_name_width = 5;
    sysv_size_total += common_total;
  }
  sysv_address_width = number_width(sysv_largest_address);
  if (sysv_address_width < 4) sysv_address_width = 4;
  sysv_size_width = number_width(sysv_size_total);
  if (sysv_size_width < 4) sysv_size_width = 4;

  sysv_size_total = 0;
  put_text(file->filename);
  put_text("  ", 2);
  print_archive_of(file);
  put_text(":\n", 2);
  sysv_put_line("section", 7, "size", 4, "addr", 4, "\n", 1);
  switch (radix) {
    case RADIX_OCTAL:
      sysv_print_rows<RADIX_OCTAL>(sysv_rows, rows);
      break;
    case RADIX_HEX:
      sysv_print_rows<RADIX_HEX>(sysv_rows, rows);
      break;
    default:
      sysv_print_rows<RADIX_DECIMAL>(sysv_rows, rows);
      break;
  }
  if (show_common) {
    sysv_size_total += common_total;
    put_left("*COM*", sysv_name_width);
    put_text("   ", 3);
    print_number(common_total, sysv_size_width);
    put_text("   ", 3);
    print_number(0, sysv_address_width);
    put_char('\n');
  }
  char total_text[32];
  char *total_end = total_text + sizeof total_text;
  char *total_start = radix_text(total_end, sysv_size_total);
  sysv_put_line("Total", 5, total_start, static_cast<size_t>(total_end - total_start), nullptr, 0,
                "\n\n", 2);
  write_pending_output();
}

void size_print_object_sizes(tov *file) {
  if (show_common) count_common_symbols(file);
  if (output_format == FORMAT_SYSV)
    print_sysv(file);
  else
    print_berkeley_or_yint(file);
}

void size_process_object(tov *file) {
  if (tov_recognize_format(file, TOV_FORMAT_ARCHIVE)) return;  // an archive inside an archive

  const char **matching = nullptr;
  if (tov_recognize_format_with_matches(file, TOV_FORMAT_OBJECT, &matching)) {
    size_print_object_sizes(file);
    putc_unlocked('\n', stdout);
    return;
  }
  if (tov_get_error() == TOV_ERR_AMBIGUOUS_FORMAT) {
    report_library_error(file->filename);
    print_matching_formats(matching);
    exit_status = 3;
    return;
  }
  free(matching);
  matching = nullptr;

  if (tov_recognize_format_with_matches(file, TOV_FORMAT_CORE, &matching)) {
    size_print_object_sizes(file);
    fputs(" (core file", stdout);
    if (const char *command = tov_core_dump_command(file)) printf(" invoked as %s", command);
    puts(")\n");
    return;
  }
  report_library_error(file->filename);
  if (tov_get_error() == TOV_ERR_AMBIGUOUS_FORMAT)
    print_matching_formats(matching);
  else
    free(matching);
  exit_status = 3;
}

void size_process_file(const char *name) {
  if (checked_file_size(name) <= 0) {
    exit_status = 1;
    return;
  }
  tov *file = tov_open_for_reading(name, target_name);
  if (!file) {
    report_library_error(name);
    exit_status = 1;
    return;
  }

  if (tov_recognize_format(file, TOV_FORMAT_ARCHIVE)) {
    // One member open at a time besides the one being asked for: the archive's memory stays
    // that of its largest member.
    tov *last = nullptr;
    tov *member = tov_next_member(file, nullptr);
    while (member) {
      if (last) tov_close(last);
      size_process_object(member);
      last = member;
      tov *next = tov_next_member(file, member);
      if (next == member) {
        tov_set_error(TOV_ERR_MALFORMED_ARCHIVE);
        break;
      }
      member = next;
    }
    if (tov_get_error() != TOV_ERR_NO_MORE_MEMBERS) {
      report_library_error(name);
      exit_status = 2;
    }
    if (last) tov_close(last);
  } else {
    size_process_object(file);
  }

  if (!tov_close(file)) {
    report_library_error(name);
    exit_status = 1;
  }
}

void print_totals() {
  const int width = output_format == FORMAT_YINT ? 10 : 7;
  const char separator = output_format == FORMAT_YINT ? ' ' : '\t';
  print_number(total_text, width);
  put_char(separator);
  print_number(total_data, width);
  put_char(separator);
  print_number(total_bss, width);
  put_char(separator);
  print_sum(total_text + total_data + total_bss);
  put_char(separator);
  put_text("(TOTALS)\n");
  write_pending_output();
}

}  // namespace

int size_run(int argc, char **argv) {
  // Everything a run sets starts afresh, so that a caller may run it more than once.
  output_format = FORMAT_BERKELEY;
  radix = RADIX_DECIMAL;
  show_totals = show_common = show_help = show_version = 0;
  target_name = nullptr;
  program_name = argv[0];
  total_text = total_data = total_bss = 0;
  lines_printed = 0;
  common_total = 0;
  exit_status = 0;
  sup::optind = 0;

  for (;;) {
    int c = sup::getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case OPTION_FORMAT:
        switch (sup::optarg[0]) {
          case 'B':
          case 'b':
            output_format = FORMAT_BERKELEY;
            break;
          case 'S':
          case 's':
            output_format = FORMAT_SYSV;
            break;
          case 'G':
          case 'g':
            output_format = FORMAT_YINT;
            break;
          default:
            tool_warning("invalid argument to --format: %s", sup::optarg);
            usage(stderr, 1);
        }
        break;
      case OPTION_TARGET:
        target_name = sup::optarg;
        break;
      case OPTION_RADIX:
        switch (static_cast<int>(atol(sup::optarg))) {
          case 8:
            radix = RADIX_OCTAL;
            break;
          case 10:
            radix = RADIX_DECIMAL;
            break;
          case 16:
            radix = RADIX_HEX;
            break;
          default:
            tool_warning("Invalid radix: %s\n", sup::optarg);
            usage(stderr, 1);
        }
        break;
      case 'A':
        output_format = FORMAT_SYSV;
        break;
      case 'B':
        output_format = FORMAT_BERKELEY;
        break;
      case 'G':
        output_format = FORMAT_YINT;
        break;
      case 'v':
      case 'V':
        show_version = 1;
        break;
      case 'd':
        radix = RADIX_DECIMAL;
        break;
      case 'o':
        radix = RADIX_OCTAL;
        break;
      case 'x':
        radix = RADIX_HEX;
        break;
      case 't':
        show_totals = 1;
        break;
      case 'f':
        break;  // accepted for compatibility; it means nothing here
      case 0:
        break;  // a long option that set its flag
      case 'h':
      case 'H':
      case '?':
      default:
        usage(stderr, 1);
    }
  }

  if (show_version) print_tool_version("size");
  if (show_help) usage(stdout, 0);

  if (sup::optind == argc)
    size_process_file("a.out");
  else
    for (int i = sup::optind; i < argc; ++i) size_process_file(argv[i]);

  if (show_totals && output_format != FORMAT_SYSV) print_totals();
  return exit_status;
}
