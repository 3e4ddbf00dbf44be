// The message formatter: printf formats with positional arguments, plus "%pB" for a file
// and "%pA" for a section. It never prints by itself; each piece of output goes to a
// caller-supplied fprintf-like callback, so the same texts reach standard error or the
// buffers that collect messages during format detection.

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "tov/tov.h"

namespace {

constexpr const char kFlagChars[] = "-+ #0'I";
constexpr const char kLengthChars[] = "hlL";
constexpr const char kScanFunction[] =
    "unsigned int _tov_doprnt_scan(const char *, struct __va_list_tag *, union "
    "_tov_doprnt_args *)";
constexpr const char kPrintFunction[] =
    "int _tov_doprnt(tov_print_callback, void *, const char *, union _tov_doprnt_args *)";

bool is_flag(char c) { return c && strchr(kFlagChars, c); }
bool is_length(char c) { return c && strchr(kLengthChars, c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "d$" with d from 1 to 9: the argument number's slot, and the text is consumed.
bool positional(const char *&p, unsigned &slot) {
  if (p[0] >= '1' && p[0] <= '9' && p[1] == '$') {
    slot = static_cast<unsigned>(p[0] - '1');
    p += 2;
    return true;
  }
  return false;
}

[[noreturn]] void scan_fault() { _tov_abort_internal_error("tov.c", __LINE__, kScanFunction); }
[[noreturn]] void print_fault() { _tov_abort_internal_error("tov.c", __LINE__, kPrintFunction); }

const char *text_or_empty(const char *s) { return s ? s : ""; }

// The specification of one conversion as handed to the callback: '%', flags, two
// numbers, the length characters and the conversion.
class SpecBuffer {
 public:
  SpecBuffer() { text_[0] = '%'; }
  void put(char c) {
    if (length_ + 1 >= sizeof text_) print_fault();
    text_[length_++] = c;
    text_[length_] = '\0';
  }
  void put_number(unsigned value) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    while (n) put(digits[--n]);
  }
  const char *text() const { return text_; }

 private:
  char text_[64];
  size_t length_ = 1;
};

}  // namespace

unsigned _tov_doprnt_scan(const char *format, va_list ap, _tov_doprnt_args *args) {
  for (unsigned i = 0; i < TOV_DOPRNT_MAX_ARGS; ++i) args[i].type = TOV_ARG_NONE;
  unsigned count = 0;
  const char *p = format;
  while (*p) {
    if (*p != '%') {
      ++p;
      continue;
    }
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    unsigned slot = 0;
    bool has_slot = positional(p, slot);
    while (is_flag(*p)) ++p;
    // Width, then precision: a star takes an int argument of its own.
    for (int part = 0; part < 2; ++part) {
      if (part == 1) {
        if (*p != '.') break;
        ++p;
      }
      if (*p == '*') {
        ++p;
        unsigned star = count;
        positional(p, star);
        if (star >= TOV_DOPRNT_MAX_ARGS) scan_fault();
        args[star].type = TOV_ARG_INT;
        ++count;
      } else {
        while (is_digit(*p)) ++p;
      }
    }
    bool is_short = false;
    int wide = 0;
    for (; is_length(*p); ++p) {
      if (*p == 'h')
        is_short = true;
      else if (*p == 'l')
        ++wide;
      else
        wide = 2;
    }
    unsigned type;
    switch (*p++) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'c':
        type = (is_short || wide == 0) ? TOV_ARG_INT : wide == 1 ? TOV_ARG_LONG : TOV_ARG_LONG_LONG;
        break;
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
        type = wide == 0 ? TOV_ARG_DOUBLE : TOV_ARG_LONG_DOUBLE;
        break;
      case 's':
        type = TOV_ARG_PTR;
        break;
      case 'p':
        type = TOV_ARG_PTR;
        if (*p == 'A' || *p == 'B') ++p;
        break;
      default:
        scan_fault();
    }
    // Without a number the conversion takes the next argument after its stars.
    if (!has_slot) slot = count;
    if (slot >= TOV_DOPRNT_MAX_ARGS) scan_fault();
    args[slot].type = type;
    ++count;
  }
  // A format that numbers one argument several times would count past the slots.
  if (count > TOV_DOPRNT_MAX_ARGS) scan_fault();
  for (unsigned i = 0; i < count; ++i) {
    switch (args[i].type) {
      case TOV_ARG_INT:
        args[i].i = va_arg(ap, int);
        break;
      case TOV_ARG_LONG:
        args[i].l = va_arg(ap, long);
        break;
      case TOV_ARG_LONG_LONG:
        args[i].ll = va_arg(ap, long long);
        break;
      case TOV_ARG_DOUBLE:
        args[i].d = va_arg(ap, double);
        break;
      case TOV_ARG_LONG_DOUBLE:
        args[i].ld = va_arg(ap, long double);
        break;
      case TOV_ARG_PTR:
        args[i].p = va_arg(ap, void *);
        break;
      default:
        scan_fault();
    }
  }
  return count;
}

namespace {

int print_file(tov_print_callback print, void *stream, const tov *file) {
  if (!file) print_fault();
  const tov *archive = file->container_archive;
  if (archive && !archive->thin_archive)
    return print(stream, "%s(%s)", text_or_empty(archive->filename), text_or_empty(file->filename));
  return print(stream, "%s", text_or_empty(file->filename));
}

int print_section(tov_print_callback print, void *stream, asection *section) {
  if (!section) print_fault();
  const char *group = nullptr;
  tov *owner = section->owner;
  // An ELF section that belongs to a group is shown with the group's name.
  if (owner && owner->target && owner->target->flavour == TOV_FLAVOUR_ELF &&
      !(section->flags & TOV_SF_GROUP) && owner->target->section_in_group &&
      owner->target->section_in_group(owner, section) && owner->target->section_group_signature)
    group = owner->target->section_group_signature(owner, section);
  if (group) return print(stream, "%s[%s]", text_or_empty(section->name), group);
  return print(stream, "%s", text_or_empty(section->name));
}

}  // namespace

void _tov_doprnt(tov_print_callback print, void *stream, const char *format, va_list ap) {
  _tov_doprnt_args args[TOV_DOPRNT_MAX_ARGS];
  va_list copy;
  va_copy(copy, ap);
  _tov_doprnt_scan(format, copy, args);
  va_end(copy);

  unsigned count = 0;
  const char *p = format;
  while (*p) {
    if (*p != '%') {
      const char *next = strchr(p, '%');
      int result =
          next ? print(stream, "%.*s", static_cast<int>(next - p), p) : print(stream, "%s", p);
      if (result == -1) return;
      // Move by the text handed over, not by the callback's count: a callback that
      // reports fewer characters (a full buffer) would otherwise repeat or loop.
      p = next ? next : p + strlen(p);
      continue;
    }
    if (p[1] == '%') {
      print(stream, "%%");
      p += 2;
      continue;
    }
    ++p;
    SpecBuffer spec;
    unsigned slot = 0;
    bool has_slot = positional(p, slot);
    while (is_flag(*p)) spec.put(*p++);
    for (int part = 0; part < 2; ++part) {
      if (part == 1) {
        if (*p != '.') break;
        spec.put(*p++);
      }
      if (*p == '*') {
        ++p;
        unsigned star = count;
        positional(p, star);
        if (star >= TOV_DOPRNT_MAX_ARGS) print_fault();
        int value = args[star].i;
        spec.put_number(value < 0 ? 0u - static_cast<unsigned>(value)
                                  : static_cast<unsigned>(value));
        ++count;
      } else {
        while (is_digit(*p)) spec.put(*p++);
      }
    }
    bool is_short = false;
    int wide = 0;
    bool has_length = false;
    for (; is_length(*p); ++p) {
      has_length = true;
      if (*p == 'h')
        is_short = true;
      else if (*p == 'l')
        ++wide;
      else
        wide = 2;
      spec.put(*p);
    }
    char conversion = *p++;
    spec.put(conversion);
    if (!has_slot) slot = count;
    if (slot >= TOV_DOPRNT_MAX_ARGS) print_fault();
    const _tov_doprnt_args &value = args[slot];
    int result;
    switch (conversion) {
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
        result =
            has_length ? print(stream, spec.text(), value.ld) : print(stream, spec.text(), value.d);
        break;
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'c':
        result = (is_short || wide == 0) ? print(stream, spec.text(), value.i)
                                         : print(stream, spec.text(), value.ll);
        break;
      case 's':
        result = print(stream, spec.text(), value.p);
        break;
      case 'p':
        if (*p == 'B') {
          ++p;
          result = print_file(print, stream, static_cast<const tov *>(value.p));
        } else if (*p == 'A') {
          ++p;
          result = print_section(print, stream, static_cast<asection *>(value.p));
        } else {
          result = print(stream, spec.text(), value.p);
        }
        break;
      default:
        print_fault();
    }
    ++count;
    if (result == -1) return;
  }
}
