// The work of vantor once the library is up: the options, the one executable with its
// symbol table, then for every address (an operand, or a line of standard input) the
// source position that the target vector's nearest-line slot finds, with the chain of
// inlining callers on request.
//
// Both lookups that would otherwise walk a whole table per address go through indexes
// built once: the sections that occupy memory sorted by address, and the symbols sorted
// by name (and, when a name is not found as it stands, by demangled name).

#include "tools/vantor/vantor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "demangle/demangle.h"
#include "support/alloc.h"
#include "support/chars.h"
#include "support/getopt.h"
#include "tools/zecomm/demangle-style.h"
#include "tools/zecomm/filter-io.h"
#include "tools/zecomm/zecomm.h"
#include "tov/elf/elf-public.h"
#include "tov/tov.h"

namespace {

// Program-wide state of one run.
struct vantor_options {
  bool show_addresses = false;
  bool pretty_print = false;
  bool show_functions = false;
  bool base_names = false;
  bool unwind_inlines = false;
  bool demangle = false;
  uint32_t demangle_options = DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_BIT_2;
  const char *executable = "a.out";
  const char *target_name = nullptr;
  const char *section_name = nullptr;
};

// One section that can hold code addresses, as the address search sees it.
struct section_span {
  tov_vma start;
  tov_vma end;      // start + size, held at the top of the address space when that wraps
  tov_vma max_end;  // the largest end of this and every span before it in address order
  uint32_t order;   // position in the file's section list
  asection *section;
};

// Between two neighbouring section boundaries the set of sections holding an address does
// not change; the first of them in section order is kept for each such stretch.
struct first_holder {
  tov_vma start;             // the stretch runs from here to the next row's start
  const section_span *span;  // null where no section lies
};

// What the nearest-line and inlined-caller slots answered for one address.
struct lookup_result {
  bool found = false;
  const char *file_name = nullptr;
  const char *function = nullptr;
  unsigned line = 0;
  unsigned discriminator = 0;
};

vantor_options options;
const char *program_name = "vantor";

tov *file = nullptr;
asymbol **symbols = nullptr;
long symbol_count = 0;

std::vector<section_span> spans;         // by start address, then section order
std::vector<first_holder> holders;       // by start
std::vector<section_span *> candidates;  // the spans holding one address (reused)
std::vector<uint32_t> symbols_by_name;   // symbol indexes by name, then table order
bool name_index_made = false;
// Demangled names with their symbol index, by name then table order; made on first need.
std::vector<std::pair<char *, uint32_t>> symbols_by_demangled_name;
bool demangled_index_made = false;
asection *chosen_section = nullptr;  // the -j section

enum long_option_value { OPTION_RECURSE_LIMIT = 'R', OPTION_NO_RECURSE_LIMIT = 'r' };

constexpr char kShortOptions[] = "ab:Ce:rRsfHhij:pVv";

const sup::long_option kLongOptions[] = {
    {"addresses", sup::opt_no_arg, nullptr, 'a'},
    {"basenames", sup::opt_no_arg, nullptr, 's'},
    {"demangle", sup::opt_optional_arg, nullptr, 'C'},
    {"exe", sup::opt_required_arg, nullptr, 'e'},
    {"functions", sup::opt_no_arg, nullptr, 'f'},
    {"inlines", sup::opt_no_arg, nullptr, 'i'},
    {"pretty-print", sup::opt_no_arg, nullptr, 'p'},
    {"recurse-limit", sup::opt_no_arg, nullptr, OPTION_RECURSE_LIMIT},
    {"recursion-limit", sup::opt_no_arg, nullptr, OPTION_RECURSE_LIMIT},
    {"no-recurse-limit", sup::opt_no_arg, nullptr, OPTION_NO_RECURSE_LIMIT},
    {"no-recursion-limit", sup::opt_no_arg, nullptr, OPTION_NO_RECURSE_LIMIT},
    {"section", sup::opt_required_arg, nullptr, 'j'},
    {"target", sup::opt_required_arg, nullptr, 'b'},
    {"help", sup::opt_no_arg, nullptr, 'H'},
    {"version", sup::opt_no_arg, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

constexpr const char kOptionsText[] =
    " The options are:\n"
    "  @<file>                Read options from <file>\n"
    "  -a --addresses         Show addresses\n"
    "  -b --target=<tovname>  Set the binary file format\n"
    "  -e --exe=<executable>  Set the input file name (default is a.out)\n"
    "  -i --inlines           Unwind inlined functions\n"
    "  -j --section=<name>    Read section-relative offsets instead of addresses\n"
    "  -p --pretty-print      Make the output easier to read for humans\n"
    "  -s --basenames         Strip directory names\n"
    "  -f --functions         Show function names\n"
    "  -C --demangle[=style]  Demangle function names\n"
    "  -R --recurse-limit     Enable a limit on recursion whilst demangling.  [Default]\n"
    "  -r --no-recurse-limit  Disable a limit on recursion whilst demangling\n"
    "  -h --help              Display this information\n"
    "  -v --version           Display the program's version\n"
    "\n";

[[noreturn]] void usage(FILE *stream, int status) {
  fprintf(stream, "Usage: %s [option(s)] [addr(s)]\n", program_name);
  fprintf(stream, " Convert addresses into line number/file name pairs.\n");
  fprintf(stream,
          " If no addresses are specified on the command line, they will be read from stdin\n");
  fputs(kOptionsText, stream);
  print_supported_targets(program_name, stream);
  if (status == 0) fprintf(stream, "Report bugs to %s\n", tool_bug_report_address);
  exit(status);
}

// ---------------------------------------------------------------------------------------
// The executable's symbols

// Reads the static symbol table, or the dynamic one when the file has no static table or
// it holds no symbols. A table that cannot be read leaves the tool without symbols.
void read_symbol_table() {
  if (!(file->flags & TOV_FILE_HAS_SYMBOLS)) return;
  const tov_target *target = file->target;
  bool dynamic = false;
  long storage = target->symbol_array_size(file);
  if (storage == 0) {
    storage = target->dynamic_symbol_array_size(file);
    dynamic = true;
  }
  if (storage < 0) {
    report_library_error(file->filename);
    return;
  }
  symbols = static_cast<asymbol **>(sup::checked_malloc(static_cast<size_t>(storage)));
  symbol_count =
      dynamic ? target->read_dynamic_symbols(file, symbols) : target->read_symbols(file, symbols);
  if (symbol_count < 0) report_library_error(file->filename);

  if (symbol_count == 0 && !dynamic && (storage = target->dynamic_symbol_array_size(file)) > 0) {
    free(symbols);
    symbols = static_cast<asymbol **>(sup::checked_malloc(static_cast<size_t>(storage)));
    symbol_count = target->read_dynamic_symbols(file, symbols);
    if (symbol_count < 0) report_library_error(file->filename);
  }
  if (symbol_count <= 0) {
    free(symbols);
    symbols = nullptr;
    symbol_count = 0;
  }
}

std::string_view name_of(uint32_t index) {
  const char *name = symbols[index]->name;
  return name ? std::string_view(name) : std::string_view();
}

void index_symbols_by_name() {
  name_index_made = true;
  symbols_by_name.resize(static_cast<size_t>(symbol_count));
  for (uint32_t i = 0; i < symbols_by_name.size(); ++i) symbols_by_name[i] = i;
  std::stable_sort(symbols_by_name.begin(), symbols_by_name.end(),
                   [](uint32_t a, uint32_t b) { return name_of(a) < name_of(b); });
}

void index_symbols_by_demangled_name() {
  demangled_index_made = true;
  for (uint32_t i = 0; i < static_cast<uint32_t>(symbol_count); ++i) {
    if (!symbols[i]->name) continue;
    if (char *text = tov_demangle_symbol(file, symbols[i]->name, options.demangle_options))
      symbols_by_demangled_name.emplace_back(text, i);
  }
  std::stable_sort(symbols_by_demangled_name.begin(), symbols_by_demangled_name.end(),
                   [](const auto &a, const auto &b) {
                     return std::string_view(a.first) < std::string_view(b.first);
                   });
}

// The first symbol of the table with that name, else the first whose demangled name it
// is; null when there is none. The indexes are made on the first request by name, so a
// run that asks only for addresses never sorts the table.
asymbol *find_symbol_by_name(std::string_view name) {
  if (symbol_count <= 0) return nullptr;
  if (!name_index_made) index_symbols_by_name();
  auto exact =
      std::lower_bound(symbols_by_name.begin(), symbols_by_name.end(), name,
                       [](uint32_t index, std::string_view n) { return name_of(index) < n; });
  if (exact != symbols_by_name.end() && name_of(*exact) == name) return symbols[*exact];

  if (!demangled_index_made) index_symbols_by_demangled_name();
  auto decoded = std::lower_bound(
      symbols_by_demangled_name.begin(), symbols_by_demangled_name.end(), name,
      [](const auto &entry, std::string_view n) { return std::string_view(entry.first) < n; });
  if (decoded != symbols_by_demangled_name.end() && decoded->first == name)
    return symbols[decoded->second];
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Sections

void collect_span(tov *, asection *section, void *) {
  if (!(section->flags & TOV_SF_OCCUPIES_MEMORY) || section->size == 0) return;
  tov_vma start = section->virtual_address;
  tov_vma end = start + section->size;
  if (end < start) end = ~static_cast<tov_vma>(0);
  spans.push_back({start, end, 0, static_cast<uint32_t>(spans.size()), section});
}

// Sections in address order, with the running maximum of their ends so that a search
// walking back from an address can stop as soon as nothing earlier reaches it. Sections
// of a relocatable object may all start at 0 and overlap; the search then tries every
// holder in section order, as a walk over the section list would.
void index_sections() {
  tov_map_over_sections(file, collect_span, nullptr);
  std::stable_sort(spans.begin(), spans.end(),
                   [](const section_span &a, const section_span &b) { return a.start < b.start; });
  tov_vma max_end = 0;
  for (section_span &s : spans) {
    max_end = std::max(max_end, s.end);
    s.max_end = max_end;
  }

  // A sweep over the boundaries with the open sections in a heap by section order; a
  // section that has ended leaves the heap once it comes to the top.
  std::vector<tov_vma> bounds;
  bounds.reserve(spans.size() * 2);
  for (const section_span &s : spans) {
    bounds.push_back(s.start);
    bounds.push_back(s.end);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  auto later_in_list = [](const section_span *a, const section_span *b) {
    return a->order > b->order;
  };
  std::vector<const section_span *> open;
  size_t next = 0;
  for (tov_vma at : bounds) {
    for (; next < spans.size() && spans[next].start <= at; ++next) {
      open.push_back(&spans[next]);
      std::push_heap(open.begin(), open.end(), later_in_list);
    }
    while (!open.empty() && open.front()->end <= at) {
      std::pop_heap(open.begin(), open.end(), later_in_list);
      open.pop_back();
    }
    holders.push_back({at, open.empty() ? nullptr : open.front()});
  }
}

// Asks the nearest-line slot about one offset of one section.
bool vantor_search_section(asection *section, tov_vma offset, lookup_result *result) {
  result->found =
      file->target->find_source_position(file, symbols, section, offset, &result->file_name,
                                         &result->function, &result->line, &result->discriminator);
  return result->found;
}

// The first section in section order that holds the address is asked first; only when it
// cannot answer are the other holders, if any, asked in section order.
void search_all_sections(tov_vma address, lookup_result *result) {
  auto stretch = std::upper_bound(holders.begin(), holders.end(), address,
                                  [](tov_vma a, const first_holder &h) { return a < h.start; });
  if (stretch == holders.begin()) return;
  const section_span *first = (--stretch)->span;
  if (!first) return;
  if (vantor_search_section(first->section, address - first->start, result)) return;

  auto after = std::upper_bound(spans.begin(), spans.end(), address,
                                [](tov_vma a, const section_span &s) { return a < s.start; });
  candidates.clear();
  for (auto it = after; it != spans.begin();) {
    --it;
    if (it->max_end <= address) break;
    if (it->end > address && &*it != first) candidates.push_back(&*it);
  }
  if (candidates.size() > 1)
    std::sort(candidates.begin(), candidates.end(),
              [](const section_span *a, const section_span *b) { return a->order < b->order; });
  for (section_span *span : candidates)
    if (vantor_search_section(span->section, address - span->start, result)) return;
}

// ---------------------------------------------------------------------------------------
// One address

// ELF addresses are as wide as the file's class, sign-extended where the back end says
// its addresses are.
tov_vma cut_to_address_width(tov_vma address) {
  unsigned bits;
  bool sign_extended;
  if (!tov_elf_address_width(file, &bits, &sign_extended)) return address;
  if (bits == 0 || bits >= 64) return address;
  tov_vma mask = (static_cast<tov_vma>(1) << bits) - 1;
  address &= mask;
  if (sign_extended) {
    tov_vma sign = static_cast<tov_vma>(1) << (bits - 1);
    address = (address ^ sign) - sign;
  }
  return address;
}

bool is_space(char c) { return sup::char_is(static_cast<unsigned char>(c), sup::CHAR_SPACE); }

// An input is a number (hexadecimal, "0x" allowed), or a symbol name with an optional
// "+offset" (decimal, octal or hexadecimal). A name made only of the letters a to f reads
// as a number unless an offset follows it. An unknown name gives address 0.
tov_vma parse_address(const char *text) {
  while (is_space(*text)) ++text;
  const char first = *text;
  bool hex_letter = (first >= 'a' && first <= 'f') || (first >= 'A' && first <= 'F');
  if (first == '\0' || sup::char_is(static_cast<unsigned char>(first), sup::CHAR_DIGIT) ||
      (hex_letter && !strchr(text, '+')))
    return cut_to_address_width(tov_parse_vma(text, nullptr, 16));

  const char *end = text;
  while (*end && *end != '+' && !is_space(*end)) ++end;
  std::string_view name(text, static_cast<size_t>(end - text));
  const char *rest = end;
  while (is_space(*rest)) ++rest;
  tov_vma offset = *rest == '+' ? tov_parse_vma(rest + 1, nullptr, 0) : 0;

  tov_vma address = 0;
  if (asymbol *symbol = find_symbol_by_name(name)) {
    address = offset + symbol->value;
    if (symbol->section) address += symbol->section->virtual_address;
  }
  return cut_to_address_width(address);
}

void print_function_name(const char *function) {
  if (!function || !*function) {
    fputs("??", stdout);
  } else {
    char *decoded =
        options.demangle ? tov_demangle_symbol(file, function, options.demangle_options) : nullptr;
    fputs(decoded ? decoded : function, stdout);
    free(decoded);
  }
  fputs(options.pretty_print ? " at " : "\n", stdout);
}

void print_frame(const char *function, const char *file_name, unsigned line,
                 unsigned discriminator) {
  if (options.show_functions) print_function_name(function);
  if (!file_name) {
    fputs("??", stdout);
  } else {
    if (options.base_names)
      if (const char *slash = strrchr(file_name, '/')) file_name = slash + 1;
    fputs(file_name, stdout);
  }
  putchar(':');
  if (line != 0 && discriminator != 0)
    printf("%u (discriminator %u)\n", line, discriminator);
  else if (line != 0)
    printf("%u\n", line);
  else
    fputs("?\n", stdout);
}

void answer(const char *input, asection *section) {
  tov_vma address = parse_address(input);
  if (options.show_addresses) {
    fputs("0x", stdout);
    tov_print_vma_to_stream(file, stdout, address);
    fputs(options.pretty_print ? ": " : "\n", stdout);
  }

  lookup_result result;
  if (section) {
    if ((section->flags & TOV_SF_OCCUPIES_MEMORY) && address < section->size)
      vantor_search_section(section, address, &result);
  } else {
    search_all_sections(address, &result);
  }

  if (!result.found) {
    if (options.show_functions) fputs(options.pretty_print ? "?? " : "??\n", stdout);
    fputs("??:0\n", stdout);
  } else {
    print_frame(result.function, result.file_name, result.line, result.discriminator);
    if (options.unwind_inlines) {
      const char *caller_file = nullptr, *caller_function = nullptr;
      unsigned caller_line = 0;
      while (
          file->target->find_inlined_caller(file, &caller_file, &caller_function, &caller_line)) {
        if (options.pretty_print) fputs(" (inlined by) ", stdout);
        print_frame(caller_function, caller_file, caller_line, 0);
      }
    }
  }
}

// A line of standard input is one request however long it is, so that a long mangled name
// with an offset stays whole; of a line longer than this only the first bytes are kept
// (the rest is skipped up to its newline), so that input without newlines cannot take all
// memory.
constexpr size_t kKeptLine = 64 * 1024;
constexpr size_t kInputBlock = 64 * 1024;
// Answers are written in large blocks: standard output is flushed when this buffer fills,
// when vantor is about to wait for more input, and at the end.
constexpr size_t kOutputBuffer = 1024 * 1024;

// Answers every line of standard input. A program that writes one address and waits for
// its answer gets it at once: before every read that would wait, the answers so far are
// flushed.
void answer_lines(asection *section) {
  static char output_buffer[kOutputBuffer];
  setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  tool_enlarge_output_pipe(STDOUT_FILENO, kOutputBuffer);
  std::vector<char> block(kInputBlock);
  std::string line;
  bool pending = false;  // a line has begun and not yet been answered
  for (;;) {
    if (!tool_input_waiting(STDIN_FILENO)) fflush(stdout);
    ssize_t got = read(STDIN_FILENO, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const char *p = block.data();
    const char *end = p + got;
    while (p < end) {
      const char *newline =
          static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
      const char *stop = newline ? newline : end;
      size_t take = std::min(static_cast<size_t>(stop - p), kKeptLine - line.size());
      line.append(p, take);
      pending = true;
      if (!newline) break;
      line.push_back('\n');
      answer(line.c_str(), section);
      line.clear();
      pending = false;
      p = newline + 1;
    }
  }
  if (pending) answer(line.c_str(), section);
  fflush(stdout);
}

// Each operand (flushed one by one), or each line of standard input.
void answer_all(int argc, char **argv, asection *section) {
  if (sup::optind < argc) {
    for (int i = sup::optind; i < argc; ++i) {
      answer(argv[i], section);
      fflush(stdout);
    }
    return;
  }
  answer_lines(section);
}

// Opens the executable, answers every address and closes it again; the exit status.
int process_file() {
  if (checked_file_size(options.executable) < 1) return 1;
  file = tov_open_for_reading(options.executable, options.target_name);
  if (!file) die_with_library_error(options.executable);
  file->flags |= TOV_FILE_DECOMPRESS;

  if (tov_recognize_format(file, TOV_FORMAT_ARCHIVE)) {
    tool_warning("%s: cannot get addresses from archive", options.executable);
    tov_close(file);
    return 1;
  }
  const char **matching = nullptr;
  if (!tov_recognize_format_with_matches(file, TOV_FORMAT_OBJECT, &matching)) {
    report_library_error(file->filename);
    if (tov_get_error() == TOV_ERR_AMBIGUOUS_FORMAT)
      print_matching_formats(matching);
    else
      free(matching);
    tov_close(file);
    return 1;
  }

  if (options.section_name) {
    chosen_section = tov_lookup_section(file, options.section_name);
    if (!chosen_section) {
      tool_warning("%s: cannot find section %s", options.executable, options.section_name);
      tov_close(file);
      return 1;
    }
  }

  read_symbol_table();
  if (!chosen_section) index_sections();
  return 0;
}

void release_all() {
  for (auto &entry : symbols_by_demangled_name) free(entry.first);
  symbols_by_demangled_name.clear();
  demangled_index_made = false;
  symbols_by_name.clear();
  name_index_made = false;
  spans.clear();
  holders.clear();
  candidates.clear();
  free(symbols);
  symbols = nullptr;
  symbol_count = 0;
  if (file) tov_close(file);
  file = nullptr;
  chosen_section = nullptr;
}

}  // namespace

int vantor_run(int argc, char **argv) {
  options = vantor_options{};
  program_name = argv[0];
  sup::optind = 0;

  for (;;) {
    int c = sup::getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'a':
        options.show_addresses = true;
        break;
      case 'b':
        options.target_name = sup::optarg;
        break;
      case 'C':
        options.demangle = true;
        if (sup::optarg) select_demangle_style(sup::optarg);
        break;
      case 'e':
        options.executable = sup::optarg;
        break;
      case 'f':
        options.show_functions = true;
        break;
      case 'i':
        options.unwind_inlines = true;
        break;
      case 'j':
        options.section_name = sup::optarg;
        break;
      case 'p':
        options.pretty_print = true;
        break;
      case 's':
        options.base_names = true;
        break;
      case 'R':
        options.demangle_options &= ~DEMANGLE_OPT_UNLIMITED_DEPTH;
        break;
      case 'r':
        options.demangle_options |= DEMANGLE_OPT_UNLIMITED_DEPTH;
        break;
      case 'H':
      case 'h':
        usage(stdout, 0);
      case 'V':
      case 'v':
        print_tool_version("vantor");
      default:
        usage(stderr, 1);
    }
  }

  // A file that cannot be used has been closed already.
  int status = process_file();
  if (status == 0)
    answer_all(argc, argv, chosen_section);
  else
    file = nullptr;
  release_all();
  return status;
}
