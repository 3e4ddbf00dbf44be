#include "tools/strings/strings.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/getopt.h"
#include "tools/strings/library.h"
#include "tools/strings/options.h"
#include "tools/strings/scan.h"
#include "tools/zecomm/start.h"
#include "tools/zecomm/zecomm.h"

namespace {

constexpr char kShortOptions[] = "adfhHn:wot:e:T:s:U:Vv0123456789";

constexpr sup::long_option kLongOptions[] = {
    {"all", sup::opt_no_arg, nullptr, 'a'},
    {"bytes", sup::opt_required_arg, nullptr, 'n'},
    {"data", sup::opt_no_arg, nullptr, 'd'},
    {"encoding", sup::opt_required_arg, nullptr, 'e'},
    {"help", sup::opt_no_arg, nullptr, 'h'},
    {"include-all-whitespace", sup::opt_no_arg, nullptr, 'w'},
    {"output-separator", sup::opt_required_arg, nullptr, 's'},
    {"print-file-name", sup::opt_no_arg, nullptr, 'f'},
    {"radix", sup::opt_required_arg, nullptr, 't'},
    {"target", sup::opt_required_arg, nullptr, 'T'},
    {"unicode", sup::opt_required_arg, nullptr, 'U'},
    {"version", sup::opt_no_arg, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// The names "-U" takes, in the order they are tried.
struct unicode_name {
  const char *word;
  const char *letter;
  unicode_display mode;
};
constexpr unicode_name kUnicodeNames[] = {
    {"default", "d", UNICODE_DEFAULT}, {"locale", "l", UNICODE_LOCALE},
    {"escape", "e", UNICODE_ESCAPE},   {"invalid", "i", UNICODE_INVALID},
    {"hex", "x", UNICODE_HEX},         {"highlight", "h", UNICODE_HIGHLIGHT},
};

// Bytes per character of each encoding letter.
struct encoding_width {
  char letter;
  int width;
};
constexpr encoding_width kEncodings[] = {
    {'s', 1}, {'S', 1}, {'b', 2}, {'l', 2}, {'B', 4}, {'L', 4},
};

// The usage text after its first line.
constexpr const char *kUsageLines[] = {
    " Display printable strings in [file(s)] (stdin by default)\n",
    " The options are:\n",
    "  -a - --all                Scan the entire file, not just the data section [default]\n",
    "  -d --data                 Only scan the data sections in the file\n",
    "  -f --print-file-name      Print the name of the file before each string\n",
    "  -n <number>               Locate & print any sequence of at least <number>\n",
    "    --bytes=<number>         displayable characters.  (The default is 4).\n",
    "  -t --radix={o,d,x}        Print the location of the string in base 8, 10 or 16\n",
    "  -w --include-all-whitespace Include all whitespace as valid string characters\n",
    "  -o                        An alias for --radix=o\n",
    "  -T --target=<TOVNAME>     Specify the binary file format\n",
    "  -e --encoding={s,S,b,l,B,L} Select character size and endianness:\n",
    "                            s = 7-bit, S = 8-bit, {b,l} = 16-bit, {B,L} = 32-bit\n",
    "  --unicode={default|locale|invalid|hex|escape|highlight}\n",
    "  -U {d|l|i|x|e|h}          Specify how to treat UTF-8 encoded unicode characters\n",
    "  -s --output-separator=<string> String used to separate strings in output.\n",
    "  @<file>                   Read options from <file>\n",
    "  -h --help                 Display this information\n",
    "  -v -V --version           Print the program's version number\n",
};

// An argv element that the option parser treats as options (not an operand).
bool is_option_element(const char *arg) { return arg[0] == '-' && arg[1] != '\0'; }

// The element that held the digit option the parser has just returned: still the current
// one while its letters last, else the one just stepped over. `index_before` is optind
// before the call; the elements the parser skipped on the way are operands.
char *digit_option_element(char **argv, int index_before) {
  int after = sup::optind;
  if (after - 1 >= index_before && is_option_element(argv[after - 1])) return argv[after - 1];
  return argv[after];
}

int encoding_width_of(char letter) {
  for (const encoding_width &e : kEncodings)
    if (e.letter == letter) return e.width;
  return 0;
}

// Scans one named file whole; false when it could not be opened or closed.
bool scan_whole_file(const char *path) {
  std::FILE *stream = std::fopen(path, "r");
  if (stream != nullptr) {
    scan_printable_runs(path, stream, 0, 0, nullptr);
    if (std::fclose(stream) != EOF) return true;
  }
  int error = errno;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", tool_program_name);
  errno = error;
  std::perror(path);
  return false;
}

}  // namespace

void strings_usage(std::FILE *stream, int status) {
  std::fprintf(stream, "Usage: %s [option(s)] [file(s)]\n", tool_program_name);
  for (const char *line : kUsageLines) std::fputs(line, stream);
  print_supported_targets(tool_program_name, stream);
  if (status == 0) std::fprintf(stream, "Report bugs to %s\n", tool_bug_report_address);
  sup::exit_with_cleanup(status);
}

void parse_min_run_length(const char *text) {
  char *end = nullptr;
  unsigned long value = std::strtoul(text, &end, 0);
  if (*end != '\0') tool_fatal("invalid integer argument %s", text);
  if (value > UINT32_MAX) tool_fatal("minimum string length is too big: %s", text);
  // The run buffer holds the minimum number of characters and a NUL.
  if (value == UINT32_MAX) tool_fatal("minimum string length %s is too big", text);
  if (value == 0) tool_fatal("minimum string length is too small: %s", text);
  strings_options.min_run_length = static_cast<uint32_t>(value);
}

int strings_run(int argc, char **argv) {
  strings_option_state &o = strings_options;
  o = strings_option_state{};
  o.offset_radix = 0;
  o.utf8_mode = UNICODE_DEFAULT;

  const char *digit_element = nullptr;  // the element of the last -NUM option
  for (;;) {
    int index_before = sup::optind;
    int c = sup::getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    const char *arg = sup::optarg;
    switch (c) {
      case 'a':
        o.data_sections_only = false;
        break;
      case 'd':
        o.data_sections_only = true;
        break;
      case 'f':
        o.show_file_names = true;
        break;
      case 'n':
        parse_min_run_length(arg);
        break;
      case 'w':
        o.accept_all_whitespace = true;
        break;
      case 'o':
        o.show_offsets = true;
        o.offset_radix = 8;
        break;
      case 't':
        o.show_offsets = true;
        if (arg[0] == '\0' || arg[1] != '\0') strings_usage(stderr, 1);
        if (arg[0] == 'd')
          o.offset_radix = 10;
        else if (arg[0] == 'o')
          o.offset_radix = 8;
        else if (arg[0] == 'x')
          o.offset_radix = 16;
        else
          strings_usage(stderr, 1);
        break;
      case 'T':
        o.target_name = arg;
        break;
      case 'e':
        if (arg[0] == '\0' || arg[1] != '\0') strings_usage(stderr, 1);
        o.char_encoding = arg[0];
        break;
      case 's':
        o.separator = arg;
        break;
      case 'U': {
        const unicode_name *found = nullptr;
        for (const unicode_name &u : kUnicodeNames) {
          if (std::strcmp(arg, u.word) == 0 || std::strcmp(arg, u.letter) == 0) {
            found = &u;
            break;
          }
        }
        if (found == nullptr) tool_fatal("invalid argument to -U/--unicode: %s", arg);
        o.utf8_mode = found->mode;
        break;
      }
      case 'h':
      case 'H':
        strings_usage(stdout, 0);
      case 'v':
      case 'V':
        print_tool_version("strings");
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        digit_element = digit_option_element(argv, index_before);
        break;
      default:
        strings_usage(stderr, 1);
    }
  }

  // A unicode display reads bytes, whatever "-e" said.
  if (o.utf8_mode != UNICODE_DEFAULT) o.char_encoding = 'S';
  // The -NUM form wins over "-n" whatever their order.
  if (digit_element != nullptr) parse_min_run_length(digit_element + 1);
  o.char_width = encoding_width_of(o.char_encoding);
  if (o.char_width == 0) strings_usage(stderr, 1);

  // Only now: a usage or version text needs no library.
  start_tool_library();

  int status = 0;
  if (sup::optind >= argc) {
    o.data_sections_only = false;
    scan_printable_runs("{standard input}", stdin, 0, 0, nullptr);
  }
  bool processed = false;  // an operand other than "-" was taken
  for (int i = sup::optind; i < argc; ++i) {
    const char *path = argv[i];
    if (std::strcmp(path, "-") == 0) {
      o.data_sections_only = false;
      if (i == argc - 1 && !processed) strings_usage(stderr, 1);
      continue;
    }
    processed = true;
    bool ok = false;
    struct stat st;
    if (stat(path, &st) < 0) {
      warn_unlocatable_file(path);
    } else if (S_ISDIR(st.st_mode)) {
      tool_warning("Warning: '%s' is a directory", path);
    } else if (o.data_sections_only && scan_loaded_sections(path)) {
      ok = true;
    } else {
      ok = scan_whole_file(path);
    }
    if (!ok) status = 1;
  }
  return status;
}

int main(int argc, char **argv) {
  return tool_main(argc, argv, {tool_locale::all, false, strings_run});
}
