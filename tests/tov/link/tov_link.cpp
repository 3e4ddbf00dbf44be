// tov_link: a small linker built on the library's generic linker, for the tests. It
// links relocatable objects and archives into raw binary, Intel Hex, S-record, Tektronix
// hex or ELF output through the output vector's link slots. The layout rules are its
// own and fixed (see usage() and README.md).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/link/tov_link_elf.h"
#include "tov/archive.h"
#include "tov/link.h"
#include "tov/plugin.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/target.h"
#include "tov/tov.h"

namespace {

// Printed to stdout for --help and to stderr after a usage error. The layout rules in it are
// carried out by group_of, plan_layout, enter_inputs and check_undefined, and the map columns by
// write_map, so a change in any of these has to be matched here.
const char kUsage[] =
    "usage: tov_link [--target NAME] [-r] [-e SYMBOL] [--base ADDR] [--page SIZE] [-s | -S]\n"
    "                [-x | -X] [--wrap NAME]... [--map FILE] [--plugin PATH] -o OUT INPUT...\n"
    "Layout:\n"
    "  inputs are linked in command-line order; an archive is searched, where it stands,\n"
    "  for members that define symbols still undefined (members join the link then);\n"
    "  input sections go by name into the output sections, in this order:\n"
    "    .text (.text, .text.*), .ARM.exidx (.ARM.exidx*), .rodata (.rodata*),\n"
    "    every other read-only loaded section under its own name,\n"
    "    .data (.data*), every other writable loaded section under its own name,\n"
    "    .bss (.bss*, then the common symbols);\n"
    "  sections that are not loaded are dropped; .gnu.linkonce.* sections after the first\n"
    "  of a name are discarded;\n"
    "  within an output section the inputs follow in input order, each at its alignment,\n"
    "  gaps filled with zeros; an output section starts at the largest alignment of its\n"
    "  inputs;\n"
    "  .text starts at ADDR (default 0x10000) plus the size of the output's headers; the\n"
    "  first writable section starts at the end of the read-only part rounded up to a\n"
    "  multiple of SIZE (default 0x1000), plus that end modulo SIZE;\n"
    "  the entry point is SYMBOL (default _start); an undefined non-weak symbol is an\n"
    "  error; --target names the output vector (default: that of the first object);\n"
    "  -r keeps undefined and common symbols and every relocation, sections at 0;\n"
    "  --plugin names a plug-in that may claim inputs: every input is offered to it.\n"
    "Map (--map FILE), tab-separated, \"-\" for an empty field, numbers in hex:\n"
    "  input INDEX NAME KIND; section FILE NAME OUTPUT OFFSET SIZE STATUS;\n"
    "  output NAME VMA SIZE FILEOFF; symbol NAME STATE FILE VALUE.\n";

// Returns the exit status for a bad command line, 2, so that callers can write "return
// usage_error(...)"; a link that fails gives 1. A null text prints the usage alone.
int usage_error(const char *text) {
  if (text) fprintf(stderr, "tov_link: %s\n", text);
  fputs(kUsage, stderr);
  return 2;
}

// The pointers point into argv or at literals and are not owned; argv lives as long as the
// program, so copying Options into Link is cheap and leaves nothing dangling.
struct Options {
  const char *target = nullptr;
  const char *plugin = nullptr;  // --plugin
  bool relocatable = false;
  const char *entry = "_start";
  tov_vma base = 0x10000;
  tov_vma page = 0x1000;
  int strip = 0;    // 0 none, 1 debugging, 3 all
  int discard = 0;  // 0 default, 2 local labels, 3 all locals
  std::vector<const char *> wraps;
  const char *map = nullptr;
  const char *out = nullptr;
  std::vector<const char *> inputs;
};

// Base 0 lets strtoull take decimal, 0x hexadecimal and leading-0 octal, so "0x1000" and "4096"
// give the same number. The whole text must be consumed: "12k" stops at the k and is refused, as
// are an empty text and a value that sets ERANGE. On failure *value is left as it was.
bool parse_number(const char *text, tov_vma *value) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 0);
  if (!*text || *end || errno) return false;
  *value = v;
  return true;
}

// ---------------------------------------------------------------------------------------
// State of the link and messages

bool g_failed = false;

// Gives "lib.a(foo.o)" for an archive member and the plain file name otherwise. A null file gives
// "-", which is also the map's mark for an empty field.
std::string display_name(const tov *file) {
  if (!file) return "-";
  const char *name = file->filename ? file->filename : "";
  if (file->container_archive && file->container_archive->filename)
    return std::string(file->container_archive->filename) + "(" + name + ")";
  return name;
}

// Formats a text of the library's link messages: the linker directives %P (the program
// name, given by the prefix), %X (error), %F (fatal), %E (the library error), %V (an
// address), %pB (a file), %pA (a section), %pR (a relocation), and the plain printf
// conversions with their flags.
std::string format_link_text(const char *format, va_list ap) {
  std::string out;
  // Inside the switch, "continue" goes on with the next character of the format, while "break"
  // falls through to the plain printf handling below. In each case p must be left on the last
  // character consumed, because the loop steps past it.
  for (const char *p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (!*p) break;
    switch (*p) {
      case '%':
        out += '%';
        continue;
      case 'P':
        continue;
      // Only a bare %X is the error directive. With a flag, width or length in front, as in %08X
      // or %lX, the switch sees that character first and the text ends up as an upper-case
      // hexadecimal conversion further down.
      case 'X':
        g_failed = true;
        continue;
      case 'F':
        g_failed = true;
        continue;
      case 'E':
        // The library error is read here, while formatting, so no library call that could change
        // it should come between the failure and the message.
        out += tov_error_message(tov_get_error());
        continue;
      case 'V': {
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%08" PRIx64, static_cast<uint64_t>(va_arg(ap, tov_vma)));
        out += buffer;
        continue;
      }
      // The letter after %p decides: B, A and R are consumed together with it and take one pointer
      // argument. Any other letter is ordinary text after a plain %p, so p stays on the 'p' and
      // the letter is copied on the next turn.
      case 'p': {
        char kind = p[1];
        if (kind == 'B' || kind == 'A' || kind == 'R') {
          ++p;
          void *ptr = va_arg(ap, void *);
          if (kind == 'B') out += display_name(static_cast<tov *>(ptr));
          if (kind == 'A') out += ptr ? static_cast<asection *>(ptr)->name : "(null)";
          if (kind == 'R') {
            auto *r = static_cast<arelent *>(ptr);
            out += r && r->howto && r->howto->name ? r->howto->name : "(unknown)";
          }
          continue;
        }
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%p", va_arg(ap, void *));
        out += buffer;
        continue;
      }
      default:
        break;
    }
    // A plain conversion: flags, width, length, conversion.
    std::string spec = "%";
    while (*p && strchr("#0- +", *p)) spec += *p++;
    while (*p >= '0' && *p <= '9') spec += *p++;
    // The length has to be known to fetch an argument of the right width: reading an int where a
    // long was passed is undefined. With %lx longs is 1 and an unsigned long is read; 'z' is
    // treated like a long.
    int longs = 0;
    while (*p == 'l') {
      spec += *p++;
      ++longs;
    }
    if (*p == 'z') spec += *p++, longs = 3;
    if (!*p) break;
    spec += *p;
    char buffer[64];
    switch (*p) {
      case 's': {
        const char *s = va_arg(ap, const char *);
        out += s ? s : "(null)";
        continue;
      }
      case 'c':
        out += static_cast<char>(va_arg(ap, int));
        continue;
      case 'd':
      case 'i':
        if (longs == 0)
          snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, int));
        else
          snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, long));
        break;
      case 'u':
      case 'x':
      case 'X':
        if (longs == 0)
          snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, unsigned));
        else
          snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, unsigned long));
        break;
      default:
        buffer[0] = 0;
        break;
    }
    // Reached only by the numeric conversions and the default case; the string and character cases
    // append directly and continue, so the 64-byte buffer never has to hold a string of unknown
    // length.
    out += buffer;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // "%P: " names the program, which every line starts with anyway.
  if (out.rfind(": ", 0) == 0) out.erase(0, 2);
  return out;
}

// Adds the program prefix and the newline itself, which is why format_link_text strips a leading
// ": " left by "%P: " and any trailing newlines.
void say(const std::string &text) { fprintf(stderr, "tov_link: %s\n", text.c_str()); }

// Does not mark the link as failed by itself; that happens only when the format carries %X or %F.
void error_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = format_link_text(format, ap);
  va_end(ap);
  say(text);
}

void info_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = format_link_text(format, ap);
  va_end(ap);
  say(text);
}

// Adapts vfprintf to the printer signature that _tov_doprnt is given, with the stream passed as an
// untyped pointer.
int print_to_stream(void *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vfprintf(static_cast<FILE *>(stream), format, ap);
  va_end(ap);
  return n;
}

// The library's own diagnostics, through its hook.
void library_message(const char *format, va_list ap) {
  fputs("tov_link: ", stderr);
  _tov_doprnt(print_to_stream, stderr, format, ap);
  fputc('\n', stderr);
}

tov_link_info *g_info = nullptr;

// Appends the member to the list of link inputs. input_files_tail points at the link field to fill
// next: the list head while the list is empty, then the last file's link.next, so one store serves
// both cases. The member's own link is cleared first to keep the list terminated. The last
// parameter is left alone, so the caller goes on with the member itself.
bool accept_member(tov_link_info *info, tov *member, const char *, tov **) {
  member->link.next = nullptr;
  *info->input_files_tail = member;
  info->input_files_tail = &member->link.next;
  return true;
}

// Reports and lets the symbol pass go on, so that several conflicts can be shown in one run;
// enter_inputs fails afterwards on g_failed.
void duplicate_definition(tov_link_info *, tov_link_hash_entry *entry, tov *file, asection *section,
                          tov_vma) {
  // A definition in a discarded duplicate of a linked-once section is no conflict.
  if (section && section->destination_section == &tov_abs_section) return;
  say("multiple definition of `" + std::string(entry->root.string) + "' in " + display_name(file));
  g_failed = true;
}

// Has no effect: a clash involving a common symbol is neither reported nor counted as an error.
void common_conflict(tov_link_info *, tov_link_hash_entry *, tov *, tov_link_symbol_state,
                     tov_size_type) {}
void set_element(tov_link_info *, tov_link_hash_entry *, tov_reloc_code, tov *, asection *,
                 tov_vma) {}
void constructor(tov_link_info *, bool, const char *, tov *, asection *, tov_vma) {}

// Only prints; unlike the error callbacks it leaves g_failed alone, so the link can still succeed.
void warning(tov_link_info *, const char *text, const char *symbol, tov *file, asection *,
             tov_vma) {
  say(display_name(file) + ": warning: " + (text ? text : "") + " (" + (symbol ? symbol : "") +
      ")");
}

// The place is printed as file(section+0xOFFSET), for example "a.o(.text+0x1c)". The message
// appears in either case, but only is_error makes the link fail.
void undefined_reference(tov_link_info *, const char *name, tov *file, asection *section,
                         tov_vma address, bool is_error) {
  char at[32];
  snprintf(at, sizeof at, "+0x%" PRIx64, static_cast<uint64_t>(address));
  say(display_name(file) + "(" + (section ? section->name : "") + at +
      "): undefined reference to `" + (name ? name : "") + "'");
  if (is_error) g_failed = true;
}

// The value did not fit the relocation's field. The callback cannot stop the output pass, so the
// failure is picked up by run, which tests g_failed even when link_write_output returns true.
void overflow(tov_link_info *, tov_link_hash_entry *, const char *name, const char *reloc_name,
              tov_vma, tov *file, asection *section, tov_vma address) {
  char at[32];
  snprintf(at, sizeof at, "+0x%" PRIx64, static_cast<uint64_t>(address));
  say(display_name(file) + "(" + (section ? section->name : "") + at +
      "): relocation truncated to fit: " + (reloc_name ? reloc_name : "") + " against `" +
      (name ? name : "") + "'");
  g_failed = true;
}

void hazard(tov_link_info *, const char *message, tov *file, asection *section, tov_vma) {
  say(display_name(file) + "(" + (section ? section->name : "") +
      "): " + (message ? message : "dangerous relocation"));
  g_failed = true;
}

void orphan(tov_link_info *, const char *name, tov *, asection *, tov_vma) {
  say(std::string("relocation against unknown symbol `") + (name ? name : "") + "'");
  g_failed = true;
}

bool notice(tov_link_info *, tov_link_hash_entry *, tov_link_hash_entry *, tov *, asection *,
            tov_vma, flagword) {
  return true;
}

// Positional initialisation: the order must match the members of tov_link_callbacks. The last two
// slots share info_message.
const tov_link_callbacks kCallbacks = {
    accept_member, duplicate_definition, common_conflict, set_element,  constructor,
    warning,       undefined_reference,  overflow,        hazard,       orphan,
    notice,        error_message,        info_message,    info_message,
};

// An archive member is linked when it defines a symbol that is still undefined; its
// symbols are then entered like those of an object.
bool member_needed(tov *member, tov_link_info *info, tov_link_hash_entry *, const char *,
                   bool *needed) {
  *needed = false;
  // A false return means an error, not "member not needed"; the latter is true with *needed left
  // false.
  if (!_tov_generic_link_read_symbols(member)) return false;
  for (uint32_t i = 0; member->symbol_table && i < member->symbol_count; ++i) {
    asymbol *p = member->symbol_table[i];
    if (!p) break;
    // Only a real definition can pull a member in. A symbol the member itself leaves undefined, or
    // offers merely as a common, does not count.
    if (p->section == &tov_und_section || (p->section->flags & TOV_SF_COMMON_SYMBOLS)) continue;
    if (!(p->flags & (TOV_SYM_GLOBAL | TOV_SYM_INDIRECT | TOV_SYM_WEAK))) continue;
    tov_link_hash_entry *h = tov_link_hash_lookup(info->link_table, p->name, false, false, true);
    // Weak undefined entries have a type of their own and do not match, so a weak reference alone
    // never brings in a member. Names the link has not seen, or has already defined, are passed
    // over too.
    if (!h || h->type != TOV_LINK_SYM_UNDEFINED) continue;
    *needed = true;
    tov *chosen = member;
    // The member joins the input list before its symbols are entered. One match is enough to
    // return, since entering the symbols takes in the whole member and not just the name that
    // matched.
    if (!info->callbacks->accept_archive_member(info, member, p->name, &chosen)) return false;
    return _tov_generic_link_enter_symbols(chosen, info);
  }
  return true;
}

bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// ---------------------------------------------------------------------------------------
// Layout

enum Group { kText, kExidx, kRodata, kOtherRo, kData, kOtherRw, kBss };

// One output section in the making. The flags repeat those given to the section at creation,
// because stage_sections later clears TOV_SF_LOADED on the section itself and needs the earlier
// state to find the same sections again.
struct OutputPlan {
  std::string name;
  Group group;
  asection *section = nullptr;
  std::vector<asection *> inputs;
  flagword flags = 0;
};

// Sorts by name first and looks at the flags only for names it does not know. For .text the dot
// matters: ".text.hot" joins .text but ".text1" keeps its own name, while ".rodata1" or ".data1"
// go by bare prefix. The comma expressions store the output name and then yield the group.
Group group_of(const asection *s, std::string *name) {
  const char *n = s->name;
  if (!strcmp(n, ".text") || starts_with(n, ".text.")) return *name = ".text", kText;
  if (starts_with(n, ".ARM.exidx")) return *name = ".ARM.exidx", kExidx;
  if (starts_with(n, ".rodata")) return *name = ".rodata", kRodata;
  if (starts_with(n, ".data")) return *name = ".data", kData;
  if (starts_with(n, ".bss")) return *name = ".bss", kBss;
  *name = n;
  return (s->flags & TOV_SF_READ_ONLY) ? kOtherRo : kOtherRw;
}

// Rounds up by division, so the alignment need not be a power of two; 0 and 1 leave the value as
// it is. For example align_up(0x1234, 0x1000) is (0x2233 / 0x1000) * 0x1000 = 0x2000.
tov_vma align_up(tov_vma value, tov_vma alignment) {
  return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

// The link orders keep a pointer to this byte until the output is written, so it must have static
// storage.
const tov_byte kZero = 0;

// Covers a gap with a one-byte pattern, fill_size 1, over the given size. An empty gap, or a
// section without file contents such as .bss, needs no order and counts as success.
bool add_zero_fill(tov *out, asection *os, tov_vma offset, tov_size_type size) {
  if (size == 0 || !(os->flags & TOV_SF_FILE_DATA)) return true;
  tov_link_order *o = tov_new_link_order(out, os);
  if (!o) return false;
  o->kind = TOV_LINK_ORDER_DATA;
  o->offset = offset;
  o->size = size;
  o->fill_size = 1;
  o->fill = const_cast<tov_byte *>(&kZero);
  return true;
}

// Everything one link holds. Once run has set up info, input_files_tail and wrap_names can point
// into this same object, so it must not be copied or moved after that; it is passed by reference
// throughout.
struct Link {
  Options opt;
  std::vector<tov *> opened;  // every file opened from the command line
  tov *out = nullptr;
  tov_link_info info{};
  tov_hash_table wraps{};
  bool wraps_ready = false;
  // Input sections that receive common symbols. plan_layout leaves them out of its ordinary walk
  // and appends them last to .bss, so they must not be placed twice.
  std::vector<asection *> common_sections;
  std::vector<OutputPlan> plans;
  bool staged = false;  // text output: sections built in memory, stored once each
};

bool is_common_target(const Link &l, const asection *s) {
  return std::find(l.common_sections.begin(), l.common_sections.end(), s) !=
         l.common_sections.end();
}

// Works in three steps: collect the inputs of each output section, create the sections and place
// the inputs at offsets, then assign addresses. It needs the final set of input files and, for a
// full link, allocated commons; set_entry, stage_sections and write_map rely on its results.
bool plan_layout(Link &l) {
  tov *out = l.out;
  // The output sections, each made at the first input that goes into it.
  std::vector<OutputPlan> plans;
  // The reference returned points into the vector and is good only until the next call, which may
  // add a plan and move the others. Callers use it at once.
  auto plan_for = [&](const std::string &name, Group g) -> OutputPlan & {
    for (OutputPlan &p : plans)
      if (p.name == name) return p;
    plans.push_back(OutputPlan{name, g});
    return plans.back();
  };
  for (tov *in = l.info.input_files; in; in = in->link.next) {
    for (asection *s = in->sections; s; s = s->next) {
      if (!(s->flags & TOV_SF_OCCUPIES_MEMORY)) continue;
      // The absolute section as destination marks a discarded duplicate; placing it would bring
      // the duplicate back.
      if (s->destination_section == &tov_abs_section) continue;
      if (is_common_target(l, s)) continue;
      std::string name;
      Group g = group_of(s, &name);
      OutputPlan &p = plan_for(name, g);
      p.inputs.push_back(s);
    }
  }
  if (!l.common_sections.empty()) {
    OutputPlan &p = plan_for(".bss", kBss);
    for (asection *s : l.common_sections) p.inputs.push_back(s);
  }
  // The sort has to be stable: several sections can share kOtherRo or kOtherRw, and they must stay
  // in the order in which the inputs first named them.
  std::stable_sort(plans.begin(), plans.end(),
                   [](const OutputPlan &a, const OutputPlan &b) { return a.group < b.group; });

  const bool relocatable = l.opt.relocatable;
  for (OutputPlan &p : plans) {
    constexpr flagword kKept = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY |
                               TOV_SF_CODE | TOV_SF_DATA | TOV_SF_FILE_DATA | TOV_SF_THREAD_LOCAL;
    flagword flags = 0;
    uint32_t power = 0;
    for (asection *s : p.inputs) {
      // A property held by one input goes to the whole output section, so a single input with file
      // data gives the section file contents. Read-only is the exception and is taken back below
      // if one input is writable.
      flags |= s->flags & kKept;
      power = std::max(power, s->align_log2);
    }
    // A section is read-only only when all its inputs are.
    for (asection *s : p.inputs)
      if (!(s->flags & TOV_SF_READ_ONLY)) flags &= ~TOV_SF_READ_ONLY;
    if (power > 31) {
      say("alignment of section " + p.name + " too large");
      return false;
    }
    // Section names are kept, not copied: the name goes into the output's pool.
    char *name = static_cast<char *>(tov_pool_alloc(out, p.name.size() + 1));
    if (!name) return false;
    memcpy(name, p.name.c_str(), p.name.size() + 1);
    asection *os = tov_create_section_with_flags(out, name, flags);
    if (!os) return false;
    p.section = os;
    p.flags = flags;
    os->align_log2 = power;
    tov_vma offset = 0;
    for (asection *s : p.inputs) {
      // Example: after a 5-byte input, one with align_log2 3 starts at 8; bytes 5 to 7 become zero
      // fill, and the next offset is 8 plus its size.
      tov_vma start = align_up(offset, tov_vma{1} << std::min<uint32_t>(s->align_log2, 31));
      if (!add_zero_fill(out, os, offset, start - offset)) return false;
      // This pair ties the input to its place in the output; entry_address and the map compute
      // from it.
      s->destination_section = os;
      s->offset_in_destination = start;
      if ((os->flags & TOV_SF_FILE_DATA) && s->size) {
        // This happens when, say, a .data* input without contents lands in a .data that has some.
        // The output section occupies file space throughout, so the hole is filled explicitly.
        if (!(s->flags & TOV_SF_FILE_DATA)) {
          // A section without contents inside one with: zeros.
          if (!add_zero_fill(out, os, start, s->size)) return false;
        } else {
          tov_link_order *o = tov_new_link_order(out, os);
          if (!o) return false;
          o->kind = TOV_LINK_ORDER_INDIRECT;
          o->offset = start;
          o->size = s->size;
          o->input_section = s;
        }
      }
      offset = start + s->size;
    }
    // The size is set only after the last input, and before the addresses are assigned, since each
    // section's address depends on the sizes in front of it.
    if (!tov_set_section_size(os, offset)) return false;
  }

  // The addresses, once for headers of no size and again while the headers' size, which
  // depends on the addresses (the segments), changes.
  auto assign = [&](tov_vma headers) {
    tov_vma address = l.opt.base + headers;
    bool writable_started = false;
    for (OutputPlan &p : plans) {
      asection *os = p.section;
      if (relocatable) {
        os->virtual_address = os->load_address = 0;
        continue;
      }
      if (p.group >= kData && !writable_started) {
        writable_started = true;
        // Keeps the address modulo the page size unchanged while moving to another page, so file
        // offsets can run on without padding. With page 0x1000, 0x11234 becomes 0x12000 + 0x234 =
        // 0x12234; an address already on a page boundary stays put. This is done once, at the
        // first writable section.
        address = align_up(address, l.opt.page) + address % l.opt.page;
      }
      address = align_up(address, tov_vma{1} << os->align_log2);
      os->virtual_address = os->load_address = address;
      address += os->size;
    }
  };
  tov_vma headers = 0;
  assign(headers);
  for (int round = 0; round < 4; ++round) {
    int size = l.out->target->headers_size(out, &l.info);
    if (size < 0) return false;
    // The loop ends when the headers need just the size the current addresses were computed with.
    // If the first answer is 0x74, the sections move to base + 0x74 and the next round confirms
    // it; four rounds bound the search.
    if (static_cast<tov_vma>(size) == headers) break;
    headers = static_cast<tov_vma>(size);
    assign(headers);
  }
  // The plans can be moved only now, since assign works on the local vector.
  l.plans = std::move(plans);
  return true;
}

// ---------------------------------------------------------------------------------------
// The map

const char *state_name(tov_link_symbol_state t) {
  switch (t) {
    case TOV_LINK_SYM_UNDEFINED:
      return "undefined";
    case TOV_LINK_SYM_WEAK_UNDEFINED:
      return "undefweak";
    case TOV_LINK_SYM_DEFINED:
      return "defined";
    case TOV_LINK_SYM_WEAK_DEFINED:
      return "defweak";
    case TOV_LINK_SYM_COMMON:
      return "common";
    case TOV_LINK_SYM_ALIAS:
      return "indirect";
    case TOV_LINK_SYM_WARNING_WRAPPER:
      return "warning";
    default:
      return "undefined";
  }
}

std::string hex(uint64_t v) {
  char buffer[24];
  snprintf(buffer, sizeof buffer, "%" PRIx64, v);
  return buffer;
}

// The address of a defined entry in the output.
tov_vma entry_address(const tov_link_hash_entry *h) {
  const asection *s = h->def_section;
  if (!s) return h->def_value;
  if (s->destination_section && s->destination_section != &tov_abs_section && s->owner &&
      s->owner->output_of_link == 0 && s != s->destination_section)
    return s->destination_section->virtual_address + s->offset_in_destination + h->def_value;
  return s->virtual_address + h->def_value;
}

bool collect_entry(tov_link_hash_entry *h, void *data) {
  static_cast<std::vector<tov_link_hash_entry *> *>(data)->push_back(h);
  return true;
}

// Reads the output's sections and the symbol table, so main calls it after the link but before the
// output is closed.
bool write_map(Link &l) {
  FILE *f = fopen(l.opt.map, "w");
  if (!f) {
    say(std::string("cannot write ") + l.opt.map + ": " + strerror(errno));
    return false;
  }
  unsigned index = 0;
  for (tov *in = l.info.input_files; in; in = in->link.next, ++index)
    fprintf(f, "input\t%u\t%s\t%s\n", index, display_name(in).c_str(),
            in->container_archive ? "member" : "object");
  for (tov *in = l.info.input_files; in; in = in->link.next) {
    for (asection *s = in->sections; s; s = s->next) {
      asection *os = s->destination_section;
      // Sections that plan_layout dropped or that lost as duplicates do not lead to a section of
      // the output and are listed as discarded, with "-" for name and offset.
      bool kept = os && os != &tov_abs_section && os->owner == l.out;
      fprintf(f, "section\t%s\t%s\t%s\t%s\t%s\t%s\n", display_name(in).c_str(), s->name,
              kept ? os->name : "-", kept ? hex(s->offset_in_destination).c_str() : "-",
              hex(s->size).c_str(), kept ? "kept" : "discarded");
    }
  }
  for (asection *os = l.out->sections; os; os = os->next)
    fprintf(
        f, "output\t%s\t%s\t%s\t%s\n", os->name, hex(os->virtual_address).c_str(),
        hex(os->size).c_str(),
        (os->flags & TOV_SF_FILE_DATA) ? hex(static_cast<uint64_t>(os->file_offset)).c_str() : "-");
  std::vector<tov_link_hash_entry *> entries;
  tov_link_hash_traverse(l.info.link_table, collect_entry, &entries);
  // Sorting by name makes the map independent of the hash table's traversal order, so that maps
  // can be compared as text.
  std::sort(entries.begin(), entries.end(), [](tov_link_hash_entry *a, tov_link_hash_entry *b) {
    return strcmp(a->root.string, b->root.string) < 0;
  });
  for (tov_link_hash_entry *h : entries) {
    std::string file = "-", value = "-";
    switch (h->type) {
      case TOV_LINK_SYM_UNDEFINED:
      case TOV_LINK_SYM_WEAK_UNDEFINED:
        file = display_name(h->undef_owner);
        break;
      case TOV_LINK_SYM_DEFINED:
      case TOV_LINK_SYM_WEAK_DEFINED:
        // The library's static sections, such as the absolute one, belong to no input file, so the
        // file column stays "-".
        if (h->def_section && !tov_is_static_section(h->def_section))
          file = display_name(h->def_section->owner);
        value = hex(entry_address(h));
        break;
      case TOV_LINK_SYM_COMMON:
        if (h->common && h->common->section) file = display_name(h->common->section->owner);
        // For a common symbol, which has no address yet, the value column holds its size.
        value = hex(h->common_size);
        break;
      default:
        break;
    }
    if (h->type == TOV_LINK_SYM_UNSEEN) continue;
    fprintf(f, "symbol\t%s\t%s\t%s\t%s\n", h->root.string, state_name(h->type), file.c_str(),
            value.c_str());
  }
  // Buffered output may reach the disk only at fclose, so its result decides whether the map
  // counts as written.
  return fclose(f) == 0;
}

// ---------------------------------------------------------------------------------------
// The link

bool open_inputs(Link &l) {
  for (const char *path : l.opt.inputs) {
    // Once a plug-in is known detection leaves the plug-in vector out of its search, so
    // the inputs name it: each is offered to the plug-in, and read as before otherwise.
    tov *f = tov_open_for_reading(path, l.opt.plugin ? "plugin" : nullptr);
    if (!f) {
      say(std::string(path) + ": " + tov_error_message(tov_get_error()));
      return false;
    }
    // Recorded before the format is known, so that main closes the file even when it is neither an
    // object nor an archive.
    l.opened.push_back(f);
    if (tov_recognize_format(f, TOV_FORMAT_OBJECT)) continue;
    if (tov_recognize_format(f, TOV_FORMAT_ARCHIVE)) continue;
    say(std::string(path) + ": " + tov_error_message(tov_get_error()));
    return false;
  }
  return true;
}

// Builds the input list and the symbol table in one pass in command-line order. An archive is
// searched only against what is undefined at that moment, so one that stands before the object
// needing it contributes nothing for that object.
bool enter_inputs(Link &l) {
  tov_link_info &info = l.info;
  for (tov *f : l.opened) {
    if (f->format == TOV_FORMAT_ARCHIVE) {
      if (!tov_link_archive_pass(f, &info, member_needed)) {
        say(display_name(f) + ": " + tov_error_message(tov_get_error()));
        return false;
      }
      continue;
    }
    f->link.next = nullptr;
    *info.input_files_tail = f;
    info.input_files_tail = &f->link.next;
    // Duplicates of linked-once sections are discarded before their symbols count.
    for (asection *s = f->sections; s; s = s->next)
      if (starts_with(s->name, ".gnu.linkonce.")) f->target->link_dedup_section(f, s, &info);
    if (!_tov_generic_link_enter_symbols(f, &info)) {
      say(display_name(f) + ": " + tov_error_message(tov_get_error()));
      return false;
    }
  }
  // Members pulled in need the byte-order check too.
  for (tov *in = info.input_files; in; in = in->link.next)
    if (in->container_archive && !_tov_generic_check_byte_order_agreement(in, &info)) return false;
  // Duplicate definitions are reported through a callback without stopping the pass; here they
  // make it fail.
  return !g_failed;
}

// Goes through the whole list before failing, so each undefined symbol is named in one run. Weak
// undefined symbols are accepted.
bool check_undefined(Link &l) {
  bool ok = true;
  for (tov_link_hash_entry *h = l.info.link_table->undefined_list; h; h = h->next_undef) {
    // Being on the list does not mean still being undefined: an entry can have been defined or
    // turned common since it was added, so its type decides.
    if (h->type == TOV_LINK_SYM_UNDEFINED) {
      say("undefined symbol `" + std::string(h->root.string) + "' referenced by " +
          display_name(h->undef_owner));
      ok = false;
    }
    if (h == l.info.link_table->undefined_list_tail) break;
  }
  return ok;
}

// Runs before plan_layout, which needs to know the sections holding commons to put them at the end
// of .bss.
bool allocate_commons(Link &l) {
  std::vector<tov_link_hash_entry *> commons;
  for (tov_link_hash_entry *h = l.info.link_table->undefined_list; h; h = h->next_undef) {
    if (h->type == TOV_LINK_SYM_COMMON) commons.push_back(h);
    if (h == l.info.link_table->undefined_list_tail) break;
  }
  for (tov_link_hash_entry *h : commons) {
    // The section is taken from the entry before the target's allocation call, while the entry is
    // still a common. Several commons may share one section, which is recorded once.
    asection *s = h->common->section;
    if (!is_common_target(l, s)) l.common_sections.push_back(s);
    if (!l.out->target->link_allocate_common(l.out, &l.info, h)) return false;
  }
  return true;
}

// A missing entry symbol gives a warning and not a failure; the output then has no start address
// set. It must follow plan_layout, because the address comes from the final section addresses.
bool set_entry(Link &l) {
  if (l.opt.relocatable) return true;
  tov_link_hash_entry *h = tov_link_hash_lookup(l.info.link_table, l.opt.entry, false, false, true);
  if (!h || (h->type != TOV_LINK_SYM_DEFINED && h->type != TOV_LINK_SYM_WEAK_DEFINED)) {
    say(std::string("warning: cannot find entry symbol ") + l.opt.entry +
        "; not setting start address");
    return true;
  }
  return tov_set_start_address(l.out, entry_address(h));
}

// Text formats keep one record run per stored piece: the sections are built in memory
// during the link and each is stored once afterwards, so that its records run from its
// start like those of a converted image.
bool stage_sections(Link &l, bool on) {
  for (OutputPlan &p : l.plans) {
    asection *os = p.section;
    if (!(os->flags & TOV_SF_FILE_DATA) || !(p.flags & TOV_SF_LOADED)) continue;
    if (on) {
      // The zeroed memory comes from the output's pool, so there is nothing to free here. An empty
      // section still asks for one byte, so that a null pointer can only mean failure.
      os->contents = static_cast<tov_byte *>(tov_pool_zalloc(l.out, os->size ? os->size : 1));
      if (!os->contents) return false;
      os->flags = (os->flags | TOV_SF_CONTENTS_IN_MEMORY) & ~TOV_SF_LOADED;
    } else {
      // The flags go back before the contents are stored, so that the section counts as loaded
      // again when the whole of it is handed to the format in one call.
      os->flags = (os->flags & ~TOV_SF_CONTENTS_IN_MEMORY) | TOV_SF_LOADED;
      if (os->size && !tov_set_section_contents(l.out, os, os->contents, 0, os->size)) return false;
    }
  }
  return true;
}

// The steps build on each other: inputs, output file, link table, symbols, commons, layout, entry
// address, contents. On failure it just returns false; main does the closing and cleaning up for
// whatever stage was reached.
bool run(Link &l) {
  if (!open_inputs(l)) return false;
  const tov_target *target = nullptr;
  tov *first_object = nullptr;
  for (tov *f : l.opened)
    if (f->format == TOV_FORMAT_OBJECT) {
      first_object = f;
      break;
    }
  // --target wins over the first object's format. With archives alone there is no object to take
  // the format from, so --target is then required.
  if (l.opt.target) {
    target = tov_find_target(l.opt.target, nullptr);
    if (!target) {
      say(std::string(l.opt.target) + ": " + tov_error_message(tov_get_error()));
      return false;
    }
  } else if (first_object) {
    target = first_object->target;
  } else {
    say("no input objects");
    return false;
  }

  l.out = tov_open_for_writing(l.opt.out, target->name);
  if (!l.out || !tov_set_format(l.out, TOV_FORMAT_OBJECT)) {
    say(std::string(l.opt.out) + ": " + tov_error_message(tov_get_error()));
    return false;
  }
  flagword flags = l.opt.relocatable ? TOV_FILE_HAS_RELOCS | TOV_FILE_HAS_SYMBOLS
                                     : TOV_FILE_EXECUTABLE | TOV_FILE_HAS_SYMBOLS;
  // Flags the output format does not support are masked out before they are set.
  tov_set_file_flags(l.out, flags & l.out->target->file_flags_mask);
  if (first_object)
    l.out->target->set_architecture(l.out, tov_get_arch(first_object),
                                    tov_get_machine_number(first_object));

  tov_link_info &info = l.info;
  info.output_kind = l.opt.relocatable ? 2 : 0;
  info.strip_mode = l.opt.strip;
  info.discard_mode = l.opt.discard;
  info.callbacks = &kCallbacks;
  info.output_file = l.out;
  info.input_files = nullptr;
  // An empty list has its tail at the head pointer; accept_member and enter_inputs count on this
  // for the first file.
  info.input_files_tail = &info.input_files;
  if (!l.opt.wraps.empty()) {
    if (!tov_hash_table_init(&l.wraps, tov_hash_default_entry_ctor, sizeof(tov_hash_entry)))
      return false;
    // Set as soon as the table exists, so that main destroys it even if adding a name fails.
    l.wraps_ready = true;
    for (const char *w : l.opt.wraps)
      if (!tov_hash_lookup(&l.wraps, w, true, true)) return false;
    info.wrap_names = &l.wraps;
  }
  // Every object must agree with the output's byte order.
  for (tov *f : l.opened)
    if (f->format == TOV_FORMAT_OBJECT && !_tov_generic_check_byte_order_agreement(f, &info))
      return false;
  info.link_table = l.out->target->new_link_table(l.out);
  if (!info.link_table) {
    say(std::string(l.opt.out) + ": " + tov_error_message(tov_get_error()));
    return false;
  }
  if (!tov_already_linked_table_init()) return false;

  if (!enter_inputs(l)) return false;
  // A relocatable output keeps undefined and common symbols for the next link.
  if (!l.opt.relocatable && !check_undefined(l)) return false;
  if (!l.opt.relocatable && !allocate_commons(l)) return false;
  if (!plan_layout(l)) {
    say(std::string(l.opt.out) + ": " + tov_error_message(tov_get_error()));
    return false;
  }
  if (!set_entry(l)) return false;
  // Raw binary and ELF take section contents piece by piece as the link produces them; other
  // formats are staged.
  l.staged = l.out->target->flavour != TOV_FLAVOUR_ELF && l.out->target != &binary_target;
  if (l.staged && !stage_sections(l, true)) return false;
  if (!l.out->target->link_write_output(l.out, &info) || g_failed) {
    // When a callback has set g_failed, it has already printed the reason; the library error is
    // shown only for a failure nobody has reported.
    if (!g_failed) say(std::string(l.opt.out) + ": " + tov_error_message(tov_get_error()));
    return false;
  }
  if (l.staged && !stage_sections(l, false)) {
    say(std::string(l.opt.out) + ": " + tov_error_message(tov_get_error()));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // Decided before any option is parsed, so an ELF-mode command line is never judged by the
  // options below.
  if (tov_link_elf_wanted(argc, argv)) return tov_link_elf_main(argc, argv);
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not see it again. It is taken
    // even if it begins with a dash; null means the command line has ended.
    auto value = [&](const char *what) -> const char * {
      if (i + 1 >= argc) return nullptr;
      (void)what;
      return argv[++i];
    };
    if (a == "--target") {
      if (!(opt.target = value("--target"))) return usage_error("--target needs a name");
    } else if (a == "-r") {
      opt.relocatable = true;
    } else if (a == "-e") {
      if (!(opt.entry = value("-e"))) return usage_error("-e needs a symbol");
    } else if (a == "--base" || a == "--page") {
      const char *v = value(a.c_str());
      tov_vma n;
      if (!v || !parse_number(v, &n)) return usage_error((a + " needs a number").c_str());
      if (a == "--base")
        opt.base = n;
      else if (n == 0 || (n & (n - 1)))
        return usage_error("--page needs a power of two");
      else
        opt.page = n;
    } else if (a == "-s" || a == "-S") {
      if (opt.strip) return usage_error("-s and -S exclude each other");
      opt.strip = a == "-s" ? 3 : 1;
    } else if (a == "-x" || a == "-X") {
      if (opt.discard) return usage_error("-x and -X exclude each other");
      opt.discard = a == "-x" ? 3 : 2;
    } else if (a == "--wrap") {
      const char *v = value("--wrap");
      if (!v) return usage_error("--wrap needs a name");
      opt.wraps.push_back(v);
    } else if (a == "--map") {
      if (!(opt.map = value("--map"))) return usage_error("--map needs a file");
    } else if (a == "--plugin") {
      if (!(opt.plugin = value("--plugin"))) return usage_error("--plugin needs a file");
    } else if (a == "-o") {
      if (!(opt.out = value("-o"))) return usage_error("-o needs a file");
    } else if (a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error(("unknown option " + a).c_str());
    } else {
      opt.inputs.push_back(argv[i]);
    }
  }
  if (!opt.out) return usage_error("no output file given");
  if (opt.inputs.empty()) return usage_error("no input files");

  tov_set_program_name("tov_link");
  if (tov_init() != TOV_INIT_MAGIC) {
    say("libtov ABI mismatch");
    return 1;
  }
  tov_install_error_hook(library_message);
  // The plug-in has to be chosen before run opens the inputs, because open_inputs then asks for
  // the plug-in target by name.
  if (opt.plugin) tov_plugin_choose_file(opt.plugin);

  Link l;
  l.opt = opt;
  g_info = &l.info;
  bool ok = run(l);
  if (ok && opt.map) ok = write_map(l);
  if (l.out) {
    if (ok) {
      // Closing can itself fail, and the output counts as good only when it succeeds. After a
      // failed link the file is closed without writing instead.
      if (!tov_close(l.out)) {
        say(std::string(opt.out) + ": " + tov_error_message(tov_get_error()));
        ok = false;
      }
    } else {
      tov_close_without_writing(l.out);
    }
  }
  tov_already_linked_table_free();
  if (l.wraps_ready) tov_hash_table_destroy(&l.wraps);
  for (tov *f : l.opened) tov_close(f);
  if (!ok) {
    // A failed link leaves neither an output nor a map behind that could be taken for a good
    // result.
    unlink(opt.out);
    if (opt.map) unlink(opt.map);
    return 1;
  }
  return 0;
}
