// The work of size once the library is up: the options, then for every file its
// sections summed up in the "berkeley" layout (text, data and bss totals on one line per
// file), the "sysv" layout (a table of sections per file) or the "yint" layout
// (berkeley's columns, wider).

#include "tools/size/size.h"

#include <algorithm>
#include <array>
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

// Hexadecimal digits two at a time, from a table of the 256 pairs.
constexpr std::array<char, 512> hex_digit_pairs() {
  std::array<char, 512> pairs{};
  for (unsigned i = 0; i < 256; ++i) {
    pairs[2 * i] = "0123456789abcdef"[i >> 4];
    pairs[2 * i + 1] = "0123456789abcdef"[i & 15];
  }
  return pairs;
}
constexpr std::array<char, 512> kHexDigitPairs = hex_digit_pairs();

template <>
char *put_digits_in<16>(char *end, uint64_t value) {
  while (value >= 256) {
    end -= 2;
    memcpy(end, kHexDigitPairs.data() + 2 * (value & 255), 2);
    value >>= 8;
  }
  if (value >= 16) {
    end -= 2;
    memcpy(end, kHexDigitPairs.data() + 2 * value, 2);
  } else {
    *--end = "0123456789abcdef"[value];
  }
  return end;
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

// The numbers that are at most four characters in each radix (decimal below 1000, octal
// below 01000, hexadecimal below 0x100), each right-aligned in four bytes with blanks
// before it: in a field of blanks at least four wide such a number is one copy.
template <int Radix>
constexpr unsigned kShortNumbers = Radix == RADIX_DECIMAL ? 1000
                                   : Radix == RADIX_OCTAL ? 512
                                                          : 256;

template <int Radix>
constexpr std::array<std::array<char, 4>, kShortNumbers<Radix>> short_number_texts() {
  constexpr unsigned base = Radix == RADIX_DECIMAL ? 10 : Radix == RADIX_OCTAL ? 8 : 16;
  std::array<std::array<char, 4>, kShortNumbers<Radix>> texts{};
  for (unsigned value = 0; value < kShortNumbers<Radix>; ++value) {
    std::array<char, 4> &text = texts[value];
    text = {' ', ' ', ' ', ' '};
    int at = 4;
    unsigned rest = value;
    do {
      text[--at] = "0123456789abcdef"[rest % base];
      rest /= base;
    } while (rest != 0);
    if (Radix == RADIX_OCTAL) text[--at] = '0';
    if (Radix == RADIX_HEX) {
      text[--at] = 'x';
      text[--at] = '0';
    }
  }
  return texts;
}

template <int Radix>
constexpr std::array<std::array<char, 4>, kShortNumbers<Radix>> kShortNumberTexts =
    short_number_texts<Radix>();

// A number in the radix ending at `end`, in a field whose four bytes before `end` are
// blanks to keep; returns the length of its text, or 4 for a short number (whose blanks
// then count as its own: every width it is printed at is at least 4).
template <int Radix>
inline size_t put_number_in_field(char *end, uint64_t value) {
  if (value < kShortNumbers<Radix>) {
    memcpy(end - 4, kShortNumberTexts<Radix>[value].data(), 4);
    return 4;
  }
  return static_cast<size_t>(end - radix_text_in<Radix>(end, value));
}

template <int Radix>
size_t radix_width(uint64_t value) {
  char buffer[32];
  char *end = buffer + sizeof buffer;
  return static_cast<size_t>(end - radix_text_in<Radix>(end, value));
}

// Output is made in blocks, a member's whole table or line at a time, each in room asked
// for beforehand. When standard output's buffer has that room left the block is made
// right there (through the stream's write pointer, as the C library's own putc_unlocked
// does); otherwise in a buffer of our own, written with one fwrite. A line-buffered or
// unbuffered stream (a terminal) never shows room, so its lines still go through fwrite
// and keep their buffering; and nothing is held outside the stream between blocks, so
// the flush before every message sends all that came before it.
struct output_buffer {
  char *bytes = nullptr;
  size_t room = 0;
};
output_buffer block_buffer;
bool block_in_stream = false;

char *begin_block(size_t room) {
#if defined(__GLIBC__)
  FILE *out = stdout;
  if (out->_IO_write_ptr && static_cast<size_t>(out->_IO_write_end - out->_IO_write_ptr) >= room) {
    block_in_stream = true;
    return out->_IO_write_ptr;
  }
#endif
  block_in_stream = false;
  if (block_buffer.room < room) {
    size_t grown = block_buffer.room ? block_buffer.room : 4096;
    while (grown < room) grown *= 2;
    block_buffer.bytes = static_cast<char *>(sup::checked_realloc(block_buffer.bytes, grown));
    block_buffer.room = grown;
  }
  return block_buffer.bytes;
}

// Ends the block begun last at `end`, which lies within the room asked for.
void end_block(char *end) {
#if defined(__GLIBC__)
  if (block_in_stream) {
    stdout->_IO_write_ptr = end;
    return;
  }
#endif
  fwrite_unlocked(block_buffer.bytes, 1, static_cast<size_t>(end - block_buffer.bytes), stdout);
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

// Lines are made with copies of a fixed size wherever a field is short: a block asks for
// kField bytes of room past its end, which later fields overwrite.
//
// A number is first written into a field of kField bytes, right-aligned so that it ends
// at the field's end, blanks before it; "%*s" at width w (or three blanks and then the
// number, at width 3 + w) is then the last w bytes of the field, copied as a whole kField
// bytes. The longest number (octal with its prefix, 23 characters) leaves more than three
// blanks in front of it, and no width exceeds 26, so every such copy takes only the field
// and the bytes that follow it in the same record.
constexpr size_t kField = 32;

template <size_t N>
constexpr std::array<char, N> blanks_then(const char *tail = "", size_t at = N) {
  std::array<char, N> bytes{};
  for (char &c : bytes) c = ' ';
  for (size_t i = 0; tail[i] != '\0'; ++i) bytes[at + i] = tail[i];
  return bytes;
}

constexpr std::array<char, kField> kBlanks = blanks_then<kField>();

// The last `count` bytes before `field_end`, at `out`; returns the end of them.
inline char *copy_field(char *out, const char *field_end, size_t count) {
  memcpy(out, field_end - count, kField);
  return out + count;
}

// A number in the radix right-aligned at `width` (4 to 26) at `out`, with kField bytes
// of room; returns the end. A short number is written over blanks in place, a longer one
// formatted aside and copied.
template <int Radix>
inline char *put_right_number(char *out, uint64_t value, size_t width) {
  if (value < kShortNumbers<Radix>) {
    memcpy(out, kBlanks.data(), kField);
    memcpy(out + width - 4, kShortNumberTexts<Radix>[value].data(), 4);
    return out + width;
  }
  std::array<char, 2 *kField> field = blanks_then<2 * kField>();
  char *end = field.data() + kField;
  const size_t length = static_cast<size_t>(end - radix_text_in<Radix>(end, value));
  return copy_field(out, end, std::max(width, length));
}

// The same for a number in one base without prefix ("%*lo", "%*lx").
template <unsigned Base>
inline char *put_right_digits(char *out, uint64_t value, size_t width) {
  std::array<char, 2 *kField> field = blanks_then<2 * kField>();
  char *end = field.data() + kField;
  const size_t length = static_cast<size_t>(end - put_digits_in<Base>(end, value));
  return copy_field(out, end, std::max(width, length));
}

// `length` bytes of `text` to `out`: short texts (names, numbers; at most 32 bytes) by two
// overlapping copies of one size that read only the text's own bytes, longer ones by
// memcpy.
inline void copy_short_text(char *out, const char *text, size_t length) {
  if (length < 4) {
    if (length != 0) {  // the first, middle and last bytes cover 1 to 3
      out[0] = text[0];
      out[length / 2] = text[length / 2];
      out[length - 1] = text[length - 1];
    }
  } else if (length < 8) {
    uint32_t head, tail;
    memcpy(&head, text, 4);
    memcpy(&tail, text + length - 4, 4);
    memcpy(out, &head, 4);
    memcpy(out + length - 4, &tail, 4);
  } else if (length <= 16) {
    uint64_t head, tail;
    memcpy(&head, text, 8);
    memcpy(&tail, text + length - 8, 8);
    memcpy(out, &head, 8);
    memcpy(out + length - 8, &tail, 8);
  } else if (length <= 32) {
    char head[16], tail[16];
    memcpy(head, text, 16);
    memcpy(tail, text + length - 16, 16);
    memcpy(out, head, 16);
    memcpy(out + length - 16, tail, 16);
  }
}

inline void copy_text(char *out, const char *text, size_t length) {
  if (length <= 32)
    copy_short_text(out, text, length);
  else
    memcpy(out, text, length);
}

// Text left-aligned at a width ("%-*s") at `out`; returns its end.
inline char *put_left(char *out, const char *text, size_t length, size_t width) {
  if (width <= kField)
    memcpy(out, kBlanks.data(), kField);
  else
    memset(out, ' ', width);
  copy_text(out, text, length);
  return out + std::max(length, width);
}

// A file's name and, for a member, " (ex %s)" with its archive's name, at `out`; returns
// the end.
inline char *put_file_name(char *out, const char *name, size_t name_length, const char *archive,
                           size_t archive_length) {
  copy_text(out, name, name_length);
  out += name_length;
  if (archive) {
    memcpy(out, " (ex ", 5);
    copy_text(out + 5, archive, archive_length);
    out += 5 + archive_length;
    *out++ = ')';
  }
  return out;
}

// The archive being walked and the length of its name, measured once for its members.
const tov *walked_archive = nullptr;
const char *walked_archive_name = nullptr;
size_t walked_archive_name_length = 0;

// The name of a member's archive (none for a file that is not a member) and its length.
struct archive_name {
  const char *text;
  size_t length;
};

archive_name archive_name_of(const tov *file) {
  const tov *archive = file->container_archive;
  if (!archive) return {nullptr, 0};
  if (archive == walked_archive && archive->filename == walked_archive_name)
    return {walked_archive_name, walked_archive_name_length};
  return {archive->filename, strlen(archive->filename)};
}

// One berkeley or yint line: text, data and bss formatted by the radix and right-aligned
// at the width (7 or 10), each followed by the separator; the sum (yint: by the radix at
// 10; berkeley: octal or decimal at 7, the separator, plain hexadecimal at 7); the
// separator, the name, the archive's " (ex %s)", and with `end_line` a newline.
template <int Radix>
void put_berkeley_line(const char *name, archive_name archive, uint64_t text, uint64_t data,
                       uint64_t bss, bool end_line) {
  const bool yint = output_format == FORMAT_YINT;
  const size_t width = yint ? 10 : 7;
  const char separator = yint ? ' ' : '\t';
  const uint64_t sum = text + data + bss;
  const size_t name_length = strlen(name);
  // Each field is at most 23 characters and its separator.
  char *out = begin_block(5 * 24 + name_length + archive.length + 7 + kField);
  for (uint64_t value : {text, data, bss}) {
    out = put_right_number<Radix>(out, value, width);
    *out++ = separator;
  }
  if (yint) {
    out = put_right_number<Radix>(out, sum, width);
  } else {
    // octal without its prefix, or decimal; then plain hexadecimal
    if (Radix == RADIX_OCTAL)
      out = put_right_digits<8>(out, sum, 7);
    else
      out = put_right_number<RADIX_DECIMAL>(out, sum, 7);
    *out++ = separator;
    out = put_right_digits<16>(out, sum, 7);
  }
  *out++ = separator;
  out = put_file_name(out, name, name_length, archive.text, archive.length);
  if (end_line) *out++ = '\n';
  end_block(out);
}

void put_berkeley_line(const char *name, archive_name archive, uint64_t text, uint64_t data,
                       uint64_t bss, bool end_line) {
  switch (radix) {
    case RADIX_OCTAL:
      return put_berkeley_line<RADIX_OCTAL>(name, archive, text, data, bss, end_line);
    case RADIX_HEX:
      return put_berkeley_line<RADIX_HEX>(name, archive, text, data, bss, end_line);
    default:
      return put_berkeley_line<RADIX_DECIMAL>(name, archive, text, data, bss, end_line);
  }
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

void print_berkeley_or_yint(tov *file, bool end_line) {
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
  put_berkeley_line(file->filename, archive_name_of(file), object_text, object_data, object_bss,
                    end_line);
}

bool sysv_counts(const asection *section) {
  return section->flags != 0 && !(section->flags & TOV_SF_COMMON_SYMBOLS) &&
         section != &tov_und_section && section != &tov_abs_section;
}

// One counted section as the first pass finds it.
struct sysv_row {
  const char *name;
  size_t name_length;
  uint64_t size;
  uint64_t address;
};

// The lines of one object's table, kept from object to object.
sysv_row *sysv_rows = nullptr;
size_t sysv_row_room = 0;

// Room for twice as many rows; returns where they now are.
sysv_row *grow_sysv_rows() {
  sysv_row_room = sysv_row_room ? 2 * sysv_row_room : 64;
  sysv_rows =
      static_cast<sysv_row *>(sup::checked_realloc(sysv_rows, sysv_row_room * sizeof(sysv_row)));
  return sysv_rows;
}

// What the first pass gathers: the name column width (an int, compared signed), the size
// total, the largest address, whether the total stayed within 64 bits (then no size is
// longer than it), and the sum of the name lengths.
struct sysv_measures {
  int name_width = 0;
  uint64_t size_total = 0;
  uint64_t largest_address = 0;
  bool sizes_fit = true;
  size_t names_length = 0;
  size_t longest_name = 0;
};

// The first pass over a counted section: the size total grows, the largest address is
// remembered. The name's length is measured after the walk (see `sysv_measure_names`).
inline void sysv_measure_section(sysv_measures &m, sysv_row &row, const char *name, uint64_t size,
                                 uint64_t address) {
  row.name = name;
  row.size = size;
  row.address = address;
  if (address > m.largest_address) m.largest_address = address;
  m.sizes_fit &= !__builtin_add_overflow(m.size_total, size, &m.size_total);
}

// The names' lengths, in a walk of their own that keeps little across each strlen: the
// name column width becomes a name's length when that is larger.
inline void sysv_measure_names(sysv_measures &m, sysv_row *rows, size_t count) {
  int name_width = 0;
  size_t names_length = 0;
  size_t longest_name = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = strlen(rows[i].name);
    rows[i].name_length = length;
    if (static_cast<int>(length) > name_width) name_width = static_cast<int>(length);
    names_length += length;
    longest_name = std::max(longest_name, length);
  }
  m.name_width = name_width;
  m.names_length = names_length;
  m.longest_name = longest_name;
}

// Three blanks and a number right-aligned at `width` ("   %*s"), at `out`; the number's
// text is no longer than the width.
template <int Radix>
inline char *put_number_after_blanks(char *out, uint64_t value, size_t width) {
  memcpy(out, kBlanks.data(), kField);
  put_number_in_field<Radix>(out + 3 + width, value);
  return out + 3 + width;
}

struct sysv_widths {
  size_t name;
  size_t size;
  size_t address;
};

// A line is first all blanks, the first kLineBlanks bytes in one copy of a fixed size
// (past the end of a shorter line too); its name and numbers then overwrite their places.
constexpr size_t kLineBlanks = 64;
constexpr std::array<char, kLineBlanks> kLineOfBlanks = blanks_then<kLineBlanks>();

// The second pass over a counted section: "%-*s   %*s   %*s\n" with its name, size and
// address, at `out`; returns the end. With `uniform` the name and the size are known to
// fit their widths.
template <int Radix>
inline char *sysv_print_section(char *out, const sysv_row &row, const sysv_widths &widths,
                                bool uniform) {
  size_t name_field = widths.name;
  size_t size_field = widths.size;
  if (!uniform) {
    name_field = std::max(name_field, row.name_length);
    size_field = std::max(size_field, radix_width<Radix>(row.size));
  }
  const size_t size_end = name_field + 3 + size_field;
  const size_t address_end = size_end + 3 + widths.address;
  memcpy(out, kLineOfBlanks.data(), kLineBlanks);
  if (address_end > kLineBlanks) memset(out + kLineBlanks, ' ', address_end - kLineBlanks);
  copy_text(out, row.name, row.name_length);
  put_number_in_field<Radix>(out + size_end, row.size);
  put_number_in_field<Radix>(out + address_end, row.address);
  out[address_end] = '\n';
  return out + address_end + 1;
}

// The same for lines that all have their numbers end at `size_end` and `address_end`
// (less than kLineBlanks), names of at most 32 characters.
template <int Radix>
char *sysv_print_short_lines(char *out, const sysv_row *rows, size_t count, size_t size_end,
                             size_t address_end) {
  for (size_t i = 0; i < count; ++i) {
    const sysv_row &row = rows[i];
    memcpy(out, kLineOfBlanks.data(), kLineBlanks);
    copy_short_text(out, row.name, row.name_length);
    put_number_in_field<Radix>(out + size_end, row.size);
    put_number_in_field<Radix>(out + address_end, row.address);
    out[address_end] = '\n';
    out += address_end + 1;
  }
  return out;
}

// The column headings as a line's two number fields: "   " and "size" right-aligned so
// that they end at kField, "   " and "addr" so that they end at 2 * kField, then the
// newline and slack for the copies of a fixed size.
constexpr std::array<char, 3 * kField> heading_fields() {
  std::array<char, 3 *kField> text = blanks_then<3 * kField>();
  for (size_t i = 0; i < 4; ++i) {
    text[kField - 4 + i] = "size"[i];
    text[2 * kField - 4 + i] = "addr"[i];
  }
  text[2 * kField] = '\n';
  return text;
}
constexpr std::array<char, 3 *kField> kHeadingFields = heading_fields();

// The table of one object: "%s  " with the name, the archive's " (ex %s)" and ":\n";
// the headings; for every counted section (the second pass, `sysv_print_section`, in the
// file's order) "%-*s   %*s   %*s\n" with its name, size and address; with --common the
// "*COM*" line; "%-*s   %*s\n\n" with "Total" and the size total. With `end_line` the
// newline that ends the object's output too.
template <int Radix>
void print_sysv(tov *file, bool end_line) {
  sysv_measures m;
  sysv_row *rows = sysv_rows;
  size_t row_room = sysv_row_room;
  size_t count = 0;
  for (asection *section = file->sections; section; section = section->next) {
    if (!sysv_counts(section)) continue;
    if (count == row_room) {
      rows = grow_sysv_rows();
      row_room = sysv_row_room;
    }
    sysv_measure_section(m, rows[count++], section->name, section->size, section->virtual_address);
  }
  if (show_common) {
    // "*COM*" widens a name column of 4 or less to its 5 characters; its address is 0.
    if (count == row_room) rows = grow_sysv_rows();
    sysv_measure_section(m, rows[count++], "*COM*", common_total, 0);
  }
  sysv_measure_names(m, rows, count);
  sysv_name_width = m.name_width;
  sysv_size_total = m.size_total;
  sysv_largest_address = m.largest_address;
  sysv_address_width = static_cast<int>(std::max<size_t>(radix_width<Radix>(m.largest_address), 4));
  sysv_size_width = static_cast<int>(std::max<size_t>(radix_width<Radix>(m.size_total), 4));
  const size_t name_width = static_cast<size_t>(std::max(m.name_width, 0));
  const size_t size_width = static_cast<size_t>(sysv_size_width);
  const size_t address_width = static_cast<size_t>(sysv_address_width);
  const sysv_widths widths = {name_width, size_width, address_width};

  const auto [archive, archive_length] = archive_name_of(file);
  const size_t file_name_length = strlen(file->filename);
  // Every line is at most a name (or "section" or "Total"), the numbers with their
  // blanks (a size at most 23 characters) and a newline.
  const size_t line = name_width + 7 + 3 + std::max<size_t>(size_width, 23) + 3 + address_width + 3;
  char *out = begin_block(file_name_length + archive_length + 12 + (count + 2) * line +
                          m.names_length + kLineBlanks);
  copy_text(out, file->filename, file_name_length);
  out += file_name_length;
  if (archive) {
    memcpy(out, "   (ex ", 7);
    copy_text(out + 7, archive, archive_length);
    out += 7 + archive_length;
    memcpy(out, "):\n", 3);
    out += 3;
  } else {
    memcpy(out, "  :\n", 4);
    out += 4;
  }
  out = put_left(out, "section", 7, name_width);
  out = copy_field(out, kHeadingFields.data() + kField, 3 + size_width);
  out = copy_field(out, kHeadingFields.data() + 2 * kField + 1, 4 + address_width);

  // Every line alike: its numbers end at the same columns, unless a name is longer than
  // the width (one longer than an int holds) or a size longer than the total.
  const bool uniform = m.sizes_fit && m.longest_name <= name_width;
  // The usual table, of short names and lines, in a loop that calls nothing.
  const size_t address_end = name_width + 3 + size_width + 3 + address_width;
  if (uniform && name_width <= 32 && address_end < kLineBlanks)
    out = sysv_print_short_lines<Radix>(out, rows, count, name_width + 3 + size_width, address_end);
  else
    for (size_t i = 0; i < count; ++i)
      out = sysv_print_section<Radix>(out, rows[i], widths, uniform);

  out = put_left(out, "Total", 5, name_width);
  out = put_number_after_blanks<Radix>(out, m.size_total, size_width);
  memcpy(out, "\n\n\n", 3);
  out += end_line ? 3 : 2;
  end_block(out);
}

void print_sysv(tov *file, bool end_line) {
  switch (radix) {
    case RADIX_OCTAL:
      return print_sysv<RADIX_OCTAL>(file, end_line);
    case RADIX_HEX:
      return print_sysv<RADIX_HEX>(file, end_line);
    default:
      return print_sysv<RADIX_DECIMAL>(file, end_line);
  }
}

// The sizes of one object in the chosen layout; with `end_line` the newline that ends an
// object's output follows in the same block.
void size_print_object_sizes(tov *file, bool end_line) {
  if (show_common) count_common_symbols(file);
  if (output_format == FORMAT_SYSV)
    print_sysv(file, end_line);
  else
    print_berkeley_or_yint(file, end_line);
}

void size_process_object(tov *file) {
  if (tov_recognize_format(file, TOV_FORMAT_ARCHIVE)) return;  // an archive inside an archive

  const char **matching = nullptr;
  if (tov_recognize_format_with_matches(file, TOV_FORMAT_OBJECT, &matching)) {
    size_print_object_sizes(file, true);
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
    size_print_object_sizes(file, false);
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
    walked_archive = file;
    walked_archive_name = file->filename;
    walked_archive_name_length = strlen(file->filename);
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
    walked_archive = nullptr;
  } else {
    size_process_object(file);
  }

  if (!tov_close(file)) {
    report_library_error(name);
    exit_status = 1;
  }
}

// The totals line: the run's three totals, their sum and "(TOTALS)", as an object's line.
void print_totals() {
  put_berkeley_line("(TOTALS)", {nullptr, 0}, total_text, total_data, total_bss, true);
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
