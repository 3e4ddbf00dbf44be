// D symbol names ("_D" ...): a recursive-descent parser over the mangled text that writes
// one growing output text. Every rule returns the position after what it consumed, or null
// for failure, and a rule given null returns null at once, so a failure anywhere reaches the
// entry. Names, types and function types come first; template instances and template values
// follow them.

#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "support/alloc.h"

namespace {

// Turns a D symbol into readable text in one descent from ddem_parse_mangled_name through
// qualified names to identifiers, types, parameters and template arguments. Parts that print in
// another order than they are encoded are collected in scratch texts and joined afterwards. All
// texts draw on one byte budget held in ddem_info, and appending never reports a failure, so
// demangle_d has to check over_budget before it hands out the result. A rule that tries one
// reading and then another must cut the output back to its earlier length first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for a character that passed is_hex. Setting bit 0x20 folds upper case to lower, so
// 'B' and 'b' both give 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Hostile names (back references that double the text at every level) could otherwise
// print gigabytes: every byte a rule writes is charged to a budget of the call.
constexpr size_t kBudgetPerByte = 64, kBudgetConstant = 1 << 20;
// Nesting of the recursive rules; far beyond any real name, well inside the stack.
constexpr int kMaxDepth = 1024;

struct ddem_info;

// A growing output text; not NUL-terminated until the entry finishes.
class ddem_string {
 public:
  explicit ddem_string(ddem_info &info) : info_(info) {}
  ddem_string(const ddem_string &) = delete;
  ddem_string &operator=(const ddem_string &) = delete;
  // Defined after ddem_info, because it needs that type complete.
  ~ddem_string();

  size_t length() const { return end_ - begin_; }
  const char *data() const { return begin_; }
  char last() const { return end_ > begin_ ? end_[-1] : 0; }

  // Charges the budget first and writes nothing when the bytes do not fit; the caller is not told.
  void append(const char *s, size_t n);
  void append(const char *s) { append(s, std::strlen(s)); }
  void append(char c) { append(&c, 1); }
  // Text already charged when it was written into the scratch text.
  void append(const ddem_string &other) { put(other.begin_, other.length()); }
  void prepend(const char *s);
  // Cuts the text back to an earlier length and does nothing if it is already shorter. The budget
  // is not refunded, so repeated retries still use it up.
  void truncate(size_t len) {
    if (length() > len) end_ = begin_ + len;
  }
  // Adds the NUL through put(), outside the budget, and passes the malloc buffer to the caller.
  // The nulled pointers keep the destructor from freeing it, and an empty text still yields a
  // valid empty string.
  char *release() {
    put("", 1);
    char *out = begin_;
    begin_ = end_ = limit_ = nullptr;
    return out;
  }

 private:
  // Makes room for n more bytes. With 30 of 32 bytes used, a request for 10 grows the buffer to 2
  // * (30 + 10) = 80. Reallocation may move the text, so pointers from data() do not survive a
  // write.
  void reserve(size_t n) {
    if (!begin_) {
      size_t size = n > 32 ? n : 32;
      begin_ = end_ = static_cast<char *>(sup::checked_malloc(size));
      limit_ = begin_ + size;
    } else if (static_cast<size_t>(limit_ - end_) < n) {
      // The length is taken before the reallocation, since end_ points into the old block.
      size_t len = length(), size = 2 * (len + n);
      begin_ = static_cast<char *>(sup::checked_realloc(begin_, size));
      end_ = begin_ + len;
      limit_ = begin_ + size;
    }
  }
  void put(const char *s, size_t n) {
    if (n == 0) return;
    reserve(n);
    std::memcpy(end_, s, n);
    end_ += n;
  }

  ddem_info &info_;
  char *begin_ = nullptr, *end_ = nullptr, *limit_ = nullptr;
};

// The parse state shared by all rules of one call.
struct ddem_info {
  const char *start;        // the "_" of "_D"
  const char *end;          // the terminating NUL
  ptrdiff_t backref_limit;  // offset of the innermost type back reference being expanded
  size_t budget;            // bytes that may still be written
  bool over_budget = false;
  int depth = 0;
  // Where the qualified-name rule last appended its ".": the text and its length then.
  const ddem_string *dot_text = nullptr;
  size_t dot_length = 0;

  // Takes `n` bytes from the budget; false, and over budget from then on, when they do
  // not fit.
  bool spend(size_t n) {
    // The failure is sticky: otherwise a short piece could still fit after a long one was refused,
    // leaving a text with a hole in it.
    if (over_budget) return false;
    if (n > budget) {
      over_budget = true;
      return false;
    }
    budget -= n;
    return true;
  }
};

ddem_string::~ddem_string() {
  // Forgets the dot position, because a later scratch text could be built at the same address and
  // be taken for this one.
  if (info_.dot_text == this) info_.dot_text = nullptr;
  std::free(begin_);
}

void ddem_string::append(const char *s, size_t n) {
  if (info_.spend(n)) put(s, n);
}

void ddem_string::prepend(const char *s) {
  size_t n = std::strlen(s);
  if (!info_.spend(n)) return;
  // Room comes first, since it may move the buffer. The old text then shifts by n, and memmove is
  // needed because the two ranges can overlap.
  reserve(n);
  std::memmove(begin_ + n, begin_, length());
  std::memcpy(begin_, s, n);
  end_ += n;
}

// Counts one level of the recursive rules; fails past the limit or once over budget. Each
// entry also spends one unit of the budget, so retries that print nothing stay bounded too.
class Nest {
 public:
  explicit Nest(ddem_info &info) : info_(info) {
    // The depth goes up even when the check fails, which matches the destructor's unconditional
    // decrement. Rules must test ok() before they recurse.
    ok_ = ++info_.depth <= kMaxDepth && info_.spend(1);
  }
  ~Nest() { --info_.depth; }
  bool ok() const { return ok_; }

 private:
  ddem_info &info_;
  bool ok_;
};

using pos = const char *;

pos ddem_parse_type(ddem_string &out, pos p, ddem_info &info);
pos ddem_parse_qualified_name(ddem_string &out, pos p, ddem_info &info, bool this_modifiers);
pos ddem_parse_mangled_name(ddem_string &out, pos p, ddem_info &info);
pos ddem_parse_template_instance(ddem_string &out, pos p, ddem_info &info, const size_t *expected);

// One or more digits, at most 4294967295, never followed by the end of the text.
pos ddem_parse_number(pos p, uint64_t &value) {
  // On failure value is left unset, so callers look at the returned position first.
  if (!p || !is_digit(*p)) return nullptr;
  uint64_t v = 0;
  for (; is_digit(*p); ++p) {
    unsigned d = *p - '0';
    // Tests before multiplying, so v stays within 32 bits. With v = 429496729 a digit 5 passes and
    // gives 4294967295, while a digit 6 lowers the bound to 429496728 and fails.
    if (v > (4294967295u - d) / 10) return nullptr;
    v = v * 10 + d;
  }
  if (*p == 0) return nullptr;
  value = v;
  return p;
}

// A back-reference number after a 'Q' at `q`: upper-case letters for the higher base-26
// digits and one final lower-case letter. Sets `target` (always before the 'Q') and returns
// the position after the letters.
pos ddem_decode_backref(pos q, const ddem_info &info, pos &target) {
  if (!q || *q != 'Q') return nullptr;
  pos p = q + 1;
  uint64_t v = 0;
  for (;; ++p) {
    if (!is_letter(*p)) return nullptr;
    // The largest v for which v * 26 + 25 still fits in 64 bits, so the sum cannot wrap round to a
    // small, plausible distance.
    if (v > 709490156681136599u) return nullptr;
    v *= 26;
    // An upper-case letter continues the number and a lower-case one ends it: "Qb" is 1, and "QBc"
    // is 1 * 26 + 2 = 28.
    if (is_upper(*p)) {
      v += *p - 'A';
      continue;
    }
    v += *p - 'a';
    ++p;
    break;
  }
  // The number is a distance back from the 'Q'. Zero would point at the 'Q' itself, and anything
  // above q - start would point before the symbol.
  if (static_cast<int64_t>(v) <= 0 || v > static_cast<uint64_t>(q - info.start)) return nullptr;
  target = q - v;
  return p;
}

// Looks ahead without consuming. A 'Q' counts as a name only when its target begins with a digit,
// the length prefix of an identifier; otherwise it may be a type back reference, which is not this
// rule's to take.
bool ddem_starts_symbol_name(pos p, const ddem_info &info) {
  if (!p) return false;
  if (is_digit(*p)) return true;
  if (p[0] == '_' && p[1] == '_' && (p[2] == 'T' || p[2] == 'U')) return true;
  pos target;
  if (*p == 'Q' && ddem_decode_backref(p, info, target)) return is_digit(*target);
  return false;
}

bool begins(pos p, const ddem_info &info, const char *text) {
  size_t n = std::strlen(text);
  return static_cast<size_t>(info.end - p) >= n && std::memcmp(p, text, n) == 0;
}

// Special names of constructors, destructors and compiler-made data.
struct Special {
  size_t length;     // the identifier's length prefix
  // The rows with a trailing 'Z' match only when that letter follows the identifier in the symbol.
  const char *text;  // compared in full, which may run past the identifier
  bool prefix;       // true: put the phrase in front of the whole name
  const char *phrase;
  // How far to move on. For "__initZ" it is 6, which leaves the 'Z' for ddem_parse_mangled_name to
  // end on; for "__postblitMFZ" it is 13, which also swallows the empty parameter list, so no "()"
  // follows the phrase.
  size_t consumed;
};
constexpr Special kSpecials[] = {
    {6, "__ctor", false, "this", 6},
    {6, "__dtor", false, "~this", 6},
    {6, "__initZ", true, "initializer for ", 6},
    {6, "__vtblZ", true, "vtable for ", 6},
    {7, "__ClassZ", true, "ClassInfo for ", 7},
    {10, "__postblitMFZ", false, "this(this)", 13},
    {11, "__InterfaceZ", true, "Interface for ", 11},
    {12, "__ModuleInfoZ", true, "ModuleInfo for ", 12},
};

// Prints the n bytes at p, or the phrase for a special name. The length was read by the caller,
// and the check here keeps the copy inside the symbol.
pos ddem_parse_identifier(ddem_string &out, pos p, size_t n, ddem_info &info) {
  if (!p || static_cast<size_t>(info.end - p) < n) return nullptr;
  for (const Special &sp : kSpecials) {
    if (sp.length != n || !begins(p, info, sp.text)) continue;
    if (!sp.prefix) {
      out.append(sp.phrase);
      return p + sp.consumed;
    }
    // The phrase names the whole symbol: the "." just written before this identifier
    // goes, and only that one.
    bool drop_dot = info.dot_text == &out && info.dot_length == out.length() && out.last() == '.';
    out.prepend(sp.phrase);
    if (drop_dot) out.truncate(out.length() - 1);
    return p + sp.consumed;
  }
  out.append(p, n);
  return p + n;
}

// Reads one name: a back reference to an earlier identifier, a template instance with or without a
// length prefix, or a plain identifier. It loops only to step over fake parents.
pos ddem_parse_symbol_name(ddem_string &out, pos p, ddem_info &info) {
  for (;;) {
    if (!p || *p == 0) return nullptr;
    if (*p == 'Q') {
      pos target;
      pos after = ddem_decode_backref(p, info, target);
      if (!after) return nullptr;
      uint64_t n;
      pos text = ddem_parse_number(target, n);
      if (!text || static_cast<uint64_t>(info.end - text) < n) return nullptr;
      // The identifier is read at the target, but parsing goes on after the reference's letters,
      // so the position inside the earlier text is used only as a success flag.
      return ddem_parse_identifier(out, text, n, info) ? after : nullptr;
    }
    if (p[0] == '_' && p[1] == '_' && (p[2] == 'T' || p[2] == 'U'))
      return ddem_parse_template_instance(out, p, info, nullptr);
    uint64_t n;
    p = ddem_parse_number(p, n);
    if (!p || n == 0 || static_cast<uint64_t>(info.end - p) < n) return nullptr;
    if (n >= 5 && p[0] == '_' && p[1] == '_' && (p[2] == 'T' || p[2] == 'U')) {
      // With a length prefix the instance must fill exactly n bytes, which
      // ddem_parse_template_instance checks.
      size_t expected = n;
      return ddem_parse_template_instance(out, p, info, &expected);
    }
    // At least one digit must follow "__S", hence n >= 4. In "4__S13foo" the first four bytes
    // after the length are skipped and "foo" is printed.
    if (n >= 4 && p[0] == '_' && p[1] == '_' && p[2] == 'S') {
      bool digits = true;
      for (uint64_t k = 3; k < n; ++k) digits = digits && is_digit(p[k]);
      if (digits) {
        // A fake parent that makes local declarations unique: not shown.
        p += n;
        continue;
      }
    }
    return ddem_parse_identifier(out, p, n, info);
  }
}

bool is_call_convention(char c) {
  return c == 'F' || c == 'U' || c == 'W' || c == 'V' || c == 'R' || c == 'Y';
}

// 'F' is the default convention and prints nothing. The letters must stay in step with
// is_call_convention, which callers use to decide whether a function type starts here.
pos ddem_parse_call_convention(ddem_string &out, pos p) {
  if (!p) return nullptr;
  switch (*p) {
    case 'F':
      break;
    case 'U':
      out.append("extern(C) ");
      break;
    case 'W':
      out.append("extern(Windows) ");
      break;
    case 'V':
      out.append("extern(Pascal) ");
      break;
    case 'R':
      out.append("extern(C++) ");
      break;
    case 'Y':
      out.append("extern(Objective-C) ");
      break;
    default:
      return nullptr;
  }
  return p + 1;
}

// Collects the modifiers, each with a leading space because they print after the parameters. 'x'
// and 'y' end the run at once, while 'O' and "Ng" may be followed by more.
pos ddem_parse_type_modifiers(ddem_string &out, pos p) {
  if (!p) return nullptr;
  for (;;) {
    switch (*p) {
      case 0:
        return nullptr;
      case 'x':
        out.append(" const");
        return p + 1;
      case 'y':
        out.append(" immutable");
        return p + 1;
      case 'O':
        out.append(" shared");
        ++p;
        break;
      case 'N':
        if (p[1] != 'g') return nullptr;
        out.append(" inout");
        p += 2;
        break;
      default:
        return p;
    }
  }
}

// Collects function attributes in encoded order, each with a trailing space. An 'N' can also open
// a parameter type, so the second letter decides, and in that case p stays on the 'N' for
// ddem_parse_parameters.
pos ddem_parse_attributes(ddem_string &out, pos p) {
  if (!p || *p == 0) return nullptr;
  while (*p == 'N') {
    const char *text = nullptr;
    switch (p[1]) {
      case 'a':
        text = "pure ";
        break;
      case 'b':
        text = "nothrow ";
        break;
      case 'c':
        text = "ref ";
        break;
      case 'd':
        text = "@property ";
        break;
      case 'e':
        text = "@trusted ";
        break;
      case 'f':
        text = "@safe ";
        break;
      case 'i':
        text = "@nogc ";
        break;
      case 'j':
        text = "return ";
        break;
      case 'l':
        text = "scope ";
        break;
      case 'm':
        text = "@live ";
        break;
      case 'g':
      case 'h':
      case 'k':
      case 'n':
        return p;  // the first parameter begins here
      default:
        return nullptr;
    }
    out.append(text);
    p += 2;
  }
  return p;
}

// Prints the parameters up to their end marker, separated by commas: "iKiZ" gives "int, ref int".
// A type that fails makes p null, which the top of the next round returns.
pos ddem_parse_parameters(ddem_string &out, pos p, ddem_info &info) {
  for (int count = 0;; ++count) {
    if (!p) return nullptr;
    switch (*p) {
      case 0:
        return p;  // left open: callers that need more text fail or backtrack
      case 'X':
        // This variadic form attaches to the last parameter, so "iX" prints "int..." while "iY"
        // prints "int, ...".
        out.append("...");
        return p + 1;
      case 'Y':
        if (count) out.append(", ");
        out.append("...");
        return p + 1;
      case 'Z':
        return p + 1;
    }
    if (count) out.append(", ");
    // Storage classes are accepted in this fixed order: 'M', then "Nk", then one of 'I', 'J', 'K'
    // and 'L'.
    if (*p == 'M') {
      out.append("scope ");
      ++p;
    }
    if (p[0] == 'N' && p[1] == 'k') {
      out.append("return ");
      p += 2;
    }
    switch (*p) {
      case 'I':
        out.append("in ");
        ++p;
        if (*p == 'K') {
          out.append("ref ");
          ++p;
        }
        break;
      case 'J':
        out.append("out ");
        ++p;
        break;
      case 'K':
        out.append("ref ");
        ++p;
        break;
      case 'L':
        out.append("lazy ");
        ++p;
        break;
    }
    p = ddem_parse_type(out, p, info);
  }
}

pos ddem_parse_function_type(ddem_string &out, pos p, ddem_info &info) {
  if (!p || *p == 0) return nullptr;
  // The encoding gives attributes, parameters, then the return type, but the return type prints
  // first, so each part needs its own text. "FNaiZv" becomes "void(int) pure ", and the caller
  // adds "function" or "delegate".
  ddem_string attr(info), args(info), ret(info);
  p = ddem_parse_call_convention(out, p);
  p = ddem_parse_attributes(attr, p);
  args.append("(");
  p = ddem_parse_parameters(args, p, info);
  args.append(")");
  p = ddem_parse_type(ret, p, info);
  if (!p) return nullptr;
  out.append(ret);
  out.append(args);
  out.append(" ");
  out.append(attr);
  return p;
}

// A type back reference at the 'Q' `q`; must lie before the one being expanded.
pos ddem_parse_back_reference(ddem_string &out, pos q, ddem_info &info, bool function_type) {
  if (!q) return nullptr;
  ptrdiff_t offset = q - info.start;
  // Every nested reference must lie strictly before the one being expanded, so the offsets shrink
  // and a chain of references cannot loop.
  if (offset >= info.backref_limit) return nullptr;
  ptrdiff_t saved = info.backref_limit;
  info.backref_limit = offset;
  pos target;
  pos after = ddem_decode_backref(q, info, target);
  pos done = nullptr;
  if (after)
    done = function_type ? ddem_parse_function_type(out, target, info)
                         : ddem_parse_type(out, target, info);
  // Restored on success and failure alike, so that a later sibling reference is measured against
  // the outer limit again.
  info.backref_limit = saved;
  // The target is parsed only for its text; reading resumes after the reference's own letters.
  return done ? after : nullptr;
}

// A count, then that many types: "B2ik" prints "Tuple!(int, uint)". A count larger than the text
// holds ends at the first type that fails.
pos ddem_parse_tuple(ddem_string &out, pos p, ddem_info &info) {
  uint64_t n;
  p = ddem_parse_number(p, n);
  if (!p) return nullptr;
  out.append("Tuple!(");
  for (uint64_t k = 0; k < n && p; ++k) {
    if (k) out.append(", ");
    p = ddem_parse_type(out, p, info);
  }
  out.append(")");
  return p;
}

const char *basic_type(char c) {
  switch (c) {
    case 'v':
      return "void";
    case 'g':
      return "byte";
    case 'h':
      return "ubyte";
    case 's':
      return "short";
    case 't':
      return "ushort";
    case 'i':
      return "int";
    case 'k':
      return "uint";
    case 'l':
      return "long";
    case 'm':
      return "ulong";
    case 'f':
      return "float";
    case 'd':
      return "double";
    case 'e':
      return "real";
    case 'o':
      return "ifloat";
    case 'p':
      return "idouble";
    case 'j':
      return "ireal";
    case 'q':
      return "cfloat";
    case 'r':
      return "cdouble";
    case 'c':
      return "creal";
    case 'b':
      return "bool";
    case 'a':
      return "char";
    case 'u':
      return "wchar";
    case 'w':
      return "dchar";
    case 'n':
      return "typeof(null)";
    default:
      return nullptr;
  }
}

// T, wrapped as head + T + tail.
pos wrapped_type(ddem_string &out, pos p, ddem_info &info, const char *head, const char *tail) {
  out.append(head);
  p = ddem_parse_type(out, p, info);
  out.append(tail);
  return p;
}

pos ddem_parse_type(ddem_string &out, pos p, ddem_info &info) {
  if (!p || *p == 0) return nullptr;
  // Types contain types, so each level is counted here. The guard lives until the rule returns and
  // covers all the recursive calls below.
  Nest nest(info);
  if (!nest.ok()) return nullptr;
  char c = *p;
  switch (c) {
    case 'O':
      return wrapped_type(out, p + 1, info, "shared(", ")");
    case 'x':
      return wrapped_type(out, p + 1, info, "const(", ")");
    case 'y':
      return wrapped_type(out, p + 1, info, "immutable(", ")");
    case 'N':
      switch (p[1]) {
        case 'g':
          return wrapped_type(out, p + 2, info, "inout(", ")");
        case 'h':
          return wrapped_type(out, p + 2, info, "__vector(", ")");
        case 'n':
          out.append("typeof(*null)");
          return p + 2;
        default:
          return nullptr;
      }
    case 'A':
      p = ddem_parse_type(out, p + 1, info);
      out.append("[]");
      return p;
    case 'G': {
      // The dimension is copied as text, so its size is not limited by ddem_parse_number. p stays
      // at the end of the digits while the element type is parsed, which gives the copy its
      // length: "G3i" becomes "int[3]".
      pos digits = ++p;
      while (is_digit(*p)) ++p;
      pos after = ddem_parse_type(out, p, info);
      out.append("[");
      out.append(digits, p - digits);
      out.append("]");
      return after;
    }
    case 'H': {
      // The key is encoded first but printed last, so it waits in a scratch text: "Hai" becomes
      // "int[char]".
      ddem_string key(info);
      p = ddem_parse_type(key, p + 1, info);
      p = ddem_parse_type(out, p, info);
      out.append("[");
      out.append(key);
      out.append("]");
      return p;
    }
    case 'P':
      // A pointer to a function prints as the function type alone, without a star: "PFZv" is
      // "void() function", while "Pi" is "int*".
      if (!is_call_convention(p[1])) {
        p = ddem_parse_type(out, p + 1, info);
        out.append("*");
        return p;
      }
      ++p;
      [[fallthrough]];
    case 'F':
    case 'U':
    case 'W':
    case 'V':
    case 'R':
    case 'Y':
      p = ddem_parse_function_type(out, p, info);
      out.append("function");
      return p;
    case 'C':
    case 'S':
    case 'E':
    case 'T':
      return ddem_parse_qualified_name(out, p + 1, info, false);
    case 'D': {
      // Modifiers come right after the 'D' but print at the end: "DxFZv" becomes "void() delegate
      // const".
      ddem_string mods(info);
      p = ddem_parse_type_modifiers(mods, p + 1);
      // The function part may be a back reference, whose target must then be read as a function
      // type and not as a general type, or "function" would be printed as well.
      if (p && *p == 'Q')
        p = ddem_parse_back_reference(out, p, info, true);
      else
        p = ddem_parse_function_type(out, p, info);
      out.append("delegate");
      out.append(mods);
      return p;
    }
    case 'B':
      return ddem_parse_tuple(out, p + 1, info);
    case 'Q':
      return ddem_parse_back_reference(out, p, info, false);
    case 'z':
      if (p[1] == 'i') {
        out.append("cent");
        return p + 2;
      }
      if (p[1] == 'k') {
        out.append("ucent");
        return p + 2;
      }
      return nullptr;
    default:
      if (const char *name = basic_type(c)) {
        out.append(name);
        return p + 1;
      }
      return nullptr;
  }
}

// Prints names joined by dots for as long as another name starts. this_modifiers selects whether a
// member function's modifiers, such as const, are shown after its parameters.
pos ddem_parse_qualified_name(ddem_string &out, pos p, ddem_info &info, bool this_modifiers) {
  if (!p) return nullptr;
  Nest nest(info);
  if (!nest.ok()) return nullptr;
  int printed = 0;
  do {
    if (*p == '0') {
      // Anonymous symbols print nothing.
      while (*p == '0') ++p;
      // In a do-while loop this goes to the condition, so the run of zeros must be followed by
      // another name or the rule ends here.
      continue;
    }
    // Counts names, not rounds, so anonymous parents leave no stray dot.
    if (printed++) {
      out.append(".");
      info.dot_text = &out;
      info.dot_length = out.length();
    }
    p = ddem_parse_symbol_name(out, p, info);
    if (p && (*p == 'M' || is_call_convention(*p))) {
      // A nested function's parameter types follow its name, unless this is no function.
      pos before = p;
      // The parameter list is a guess, since the same letters may begin the symbol's type.
      // Position and length are saved to undo it.
      size_t length = out.length();
      ddem_string mods(info), discard(info);
      if (*p == 'M') p = ddem_parse_type_modifiers(mods, p + 1);
      p = ddem_parse_call_convention(discard, p);
      p = ddem_parse_attributes(discard, p);
      out.append("(");
      p = ddem_parse_parameters(out, p, info);
      out.append(")");
      if (this_modifiers) out.append(mods);
      // Something, such as a return type or another name, has to follow a real parameter list. If
      // the guess failed or ran to the end, the letters are given back for the caller to read as a
      // type.
      if (!p || *p == 0) {
        p = before;
        out.truncate(length);
      }
    }
  } while (p && ddem_starts_symbol_name(p, info));
  return p;
}

// The caller has checked that p starts with "_D"; the first two bytes are skipped unread. Used for
// the whole symbol and for symbols nested in template arguments.
pos ddem_parse_mangled_name(ddem_string &out, pos p, ddem_info &info) {
  if (!p) return nullptr;
  Nest nest(info);
  if (!nest.ok()) return nullptr;
  p = ddem_parse_qualified_name(out, p + 2, info, true);
  if (!p) return nullptr;
  // Compiler-made data such as "__initZ" ends in 'Z' and has no type.
  if (*p == 'Z') return p + 1;
  // The declaration's type, or the function's return type, is never shown.
  ddem_string type(info);
  // The type is still parsed, to find where the symbol ends and to reject a malformed one. Its
  // text goes to a scratch text and is dropped, though it counts against the budget.
  return ddem_parse_type(type, p, info);
}

// ---- Template instances, their arguments and template value literals. ----

pos ddem_parse_value(ddem_string &out, pos p, ddem_info &info, const char *name, char type);

// Prints a number the way its type letter demands: a character, a boolean, or digits with a
// suffix. A type of 0, used for nested elements, gives plain digits.
pos ddem_parse_integer_value(ddem_string &out, pos p, char type) {
  if (!p) return nullptr;
  switch (type) {
    case 'a':
    case 'u':
    case 'w': {
      uint64_t v;
      p = ddem_parse_number(p, v);
      if (!p) return nullptr;
      out.append("'");
      // Printable ASCII appears as itself; other values become escapes of 2, 4 or 8 hex digits
      // depending on the character type.
      if (type == 'a' && v >= 0x20 && v <= 0x7E) {
        out.append(static_cast<char>(v));
      } else {
        int width = type == 'a' ? 2 : type == 'u' ? 4 : 8;
        out.append(type == 'a' ? "\\x" : type == 'u' ? "\\u" : "\\U");
        char hex[17];
        int k = 16;
        hex[k] = 0;
        for (uint64_t x = v; x; x >>= 4) hex[--k] = "0123456789abcdef"[x & 0xF];
        for (int pad = 16 - k; pad < width; ++pad) out.append('0');
        out.append(hex + k);
      }
      out.append("'");
      return p;
    }
    case 'b': {
      uint64_t v;
      p = ddem_parse_number(p, v);
      if (!p) return nullptr;
      out.append(v ? "true" : "false");
      return p;
    }
    default: {
      // Copied as text, not converted, so 64-bit values above ddem_parse_number's limit come
      // through unchanged.
      pos digits = p;
      while (is_digit(*p)) ++p;
      if (p == digits) return nullptr;
      out.append(digits, p - digits);
      switch (type) {
        case 'h':
        case 't':
        case 'k':
          out.append("u");
          break;
        case 'l':
          out.append("L");
          break;
        case 'm':
          out.append("uL");
          break;
      }
      return p;
    }
  }
}

pos ddem_parse_real_value(ddem_string &out, pos p) {
  if (!p) return nullptr;
  // These words must be tested before the sign, because "NAN" and "NINF" also begin with the 'N'
  // that otherwise means minus.
  if (std::strncmp(p, "NAN", 3) == 0) {
    out.append("NaN");
    return p + 3;
  }
  if (std::strncmp(p, "INF", 3) == 0) {
    out.append("Inf");
    return p + 3;
  }
  if (std::strncmp(p, "NINF", 4) == 0) {
    out.append("-Inf");
    return p + 4;
  }
  if (*p == 'N') {
    out.append("-");
    ++p;
  }
  // A hexadecimal float: one digit before the point, the rest after it, then 'P' and a decimal
  // exponent. "NA8P3" prints as "-0xA.8p3".
  if (!is_hex(*p)) return nullptr;
  out.append("0x");
  out.append(*p++);
  out.append(".");
  pos digits = p;
  while (is_hex(*p)) ++p;
  out.append(digits, p - digits);
  if (*p != 'P') return nullptr;
  out.append("p");
  ++p;
  if (*p == 'N') {
    out.append("-");
    ++p;
  }
  digits = p;
  while (is_digit(*p)) ++p;
  out.append(digits, p - digits);
  return p;
}

// The caller has seen the kind letter at p. Then come a byte count, an underscore and two hex
// digits per byte: "a3_616263" prints "abc" in quotes.
pos ddem_parse_string_literal(ddem_string &out, pos p) {
  char kind = *p;
  uint64_t n;
  p = ddem_parse_number(p + 1, n);
  if (!p || *p != '_') return nullptr;
  ++p;
  out.append('"');
  for (uint64_t k = 0; k < n; ++k, p += 2) {
    // Also stops at the end of the symbol, since the NUL is no hex digit and p[1] is read only
    // when p[0] passed.
    if (!is_hex(p[0]) || !is_hex(p[1])) return nullptr;
    int b = hex_value(p[0]) * 16 + hex_value(p[1]);
    switch (b) {
      case ' ':
        out.append(" ");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\v':
        out.append("\\v");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (b >= 0x21 && b <= 0x7E) {
          out.append(static_cast<char>(b));
        } else {
          out.append("\\x");
          out.append(p, 2);
        }
    }
  }
  out.append('"');
  // The wide kinds keep their letter as a suffix after the closing quote.
  if (kind != 'a') out.append(kind);
  return p;
}

// An array literal: the count, then that many values, or that many key and value pairs
// for an associative array.
pos ddem_parse_array_literal(ddem_string &out, pos p, ddem_info &info, bool assoc) {
  uint64_t n;
  p = ddem_parse_number(p, n);
  if (!p) return nullptr;
  out.append("[");
  for (uint64_t k = 0; k < n && p; ++k) {
    if (k) out.append(", ");
    // Elements carry no type of their own, so they are parsed with type 0 and their integers print
    // without a suffix.
    p = ddem_parse_value(out, p, info, nullptr, 0);
    if (assoc) {
      out.append(":");
      p = ddem_parse_value(out, p, info, nullptr, 0);
    }
  }
  out.append("]");
  return p;
}

// The first letter picks the kind of literal. type is the first letter of the value's type and
// steers integers and the array or associative array choice; name is the type's text, used only
// for a struct literal and null for nested values.
pos ddem_parse_value(ddem_string &out, pos p, ddem_info &info, const char *name, char type) {
  if (!p || *p == 0) return nullptr;
  Nest nest(info);
  if (!nest.ok()) return nullptr;
  switch (*p) {
    case 'n':
      out.append("null");
      return p + 1;
    case 'N':
      out.append("-");
      return ddem_parse_integer_value(out, p + 1, type);
    case 'i':
      return ddem_parse_integer_value(out, p + 1, type);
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
      return ddem_parse_integer_value(out, p, type);
    case 'e':
      return ddem_parse_real_value(out, p + 1);
    case 'c':
      p = ddem_parse_real_value(out, p + 1);
      // A complex number is two reals with a 'c' between them: "c8P1c8P2" prints "0x8.p1+0x8.p2i".
      if (!p || *p != 'c') return nullptr;
      out.append("+");
      p = ddem_parse_real_value(out, p + 1);
      out.append("i");
      return p;
    case 'a':
    case 'w':
    case 'd':
      return ddem_parse_string_literal(out, p);
    case 'A':
      return ddem_parse_array_literal(out, p + 1, info, type == 'H');
    case 'S': {
      uint64_t n;
      p = ddem_parse_number(p + 1, n);
      if (!p) return nullptr;
      // A struct value prints like a constructor call, its type name followed by the fields in
      // parentheses.
      if (name) out.append(name);
      out.append("(");
      for (uint64_t k = 0; k < n && p; ++k) {
        if (k) out.append(", ");
        p = ddem_parse_value(out, p, info, nullptr, 0);
      }
      out.append(")");
      return p;
    }
    case 'f':
      // A function literal holds a complete mangled name, whose "_D" is verified here because
      // ddem_parse_mangled_name skips it.
      if (p[1] != '_' || p[2] != 'D' || !ddem_starts_symbol_name(p + 3, info)) return nullptr;
      return ddem_parse_mangled_name(out, p + 1, info);
    default:
      return nullptr;
  }
}

// One try of the symbol-argument split: a qualified or a whole mangled name at `p`.
pos ddem_parse_symbol_try(ddem_string &out, pos p, ddem_info &info) {
  if (ddem_starts_symbol_name(p, info)) return ddem_parse_qualified_name(out, p, info, false);
  if (p[0] == '_' && p[1] == 'D' && ddem_starts_symbol_name(p + 2, info))
    return ddem_parse_mangled_name(out, p, info);
  return nullptr;
}

// Handles a symbol passed as a template argument: a full mangled name, a back reference, or a name
// with an optional outer length.
pos ddem_parse_symbol_argument(ddem_string &out, pos p, ddem_info &info) {
  if (p[0] == '_' && p[1] == 'D' && ddem_starts_symbol_name(p + 2, info))
    return ddem_parse_mangled_name(out, p, info);
  if (*p == 'Q') return ddem_parse_qualified_name(out, p, info, false);
  uint64_t length;
  pos e = ddem_parse_number(p, length);
  if (!e || length == 0) return nullptr;
  // The number may be the length of a mangled name that itself begins with digits: the split
  // between the two is searched from the right.
  size_t saved = out.length();
  pos at = e;
  // Each round moves one digit from the length to the name. For "43foo" it first tries length 43
  // at "foo", which fails, then length 4 at "3foo", which consumes exactly 4 bytes and is
  // accepted.
  for (uint64_t size = length; size != 0; size /= 10, --at) {
    pos done = ddem_parse_symbol_try(out, at, info);
    if (done && static_cast<uint64_t>(done - at) == size) return done;
    // A failed try may have written part of a name, which must go before the next split is
    // printed.
    out.truncate(saved);
    if (info.over_budget) return nullptr;
  }
  // No digits are left for an outer length, so the number is the name's own prefix, as in "3foo",
  // and there is no size to compare.
  pos done = ddem_parse_symbol_try(out, at, info);
  if (!done) out.truncate(saved);
  return done;
}

// Prints the arguments up to the closing 'Z'. The end of the text also stops the list without
// failing, and the rules that still need input then reject it.
pos ddem_parse_template_args(ddem_string &out, pos p, ddem_info &info) {
  for (int count = 0;; ++count) {
    if (!p) return nullptr;
    if (*p == 0) return p;
    if (*p == 'Z') return p + 1;
    if (count) out.append(", ");
    // This marker before an argument prints nothing.
    if (*p == 'H') ++p;
    switch (*p) {
      case 'S':
        p = ddem_parse_symbol_argument(out, p + 1, info);
        break;
      case 'T':
        p = ddem_parse_type(out, p + 1, info);
        break;
      case 'V': {
        ++p;
        char type = *p;
        // For a type given by back reference the real type letter is at the target. Without this
        // step the value would be printed as if its type were 'Q', losing suffixes and character
        // forms.
        if (type == 'Q') {
          pos target;
          if (!ddem_decode_backref(p, info, target)) return nullptr;
          type = *target;
        }
        // The type is not shown as an argument. Its text is kept until the value is parsed, since
        // name.data() points into it.
        ddem_string name(info);
        p = ddem_parse_type(name, p, info);
        if (!p) return nullptr;
        // With the budget used up this NUL is not written, but ddem_parse_value then fails in its
        // own Nest before it reads the name.
        name.append("", 1);  // terminated, so the struct literal can print it
        p = ddem_parse_value(out, p, info, name.data(), type);
        break;
      }
      case 'X': {
        uint64_t n;
        p = ddem_parse_number(p + 1, n);
        // The length is checked before the bytes are copied as they stand, without decoding.
        if (!p || static_cast<uint64_t>(info.end - p) < n) return nullptr;
        out.append(p, n);
        p += n;
        break;
      }
      default:
        return nullptr;
    }
  }
}

// p is at "__T" or "__U". For "__T3fooTiZ" the result is "foo!(int)", and an expected length, when
// given, counts all 10 bytes from the first underscore to the 'Z'.
pos ddem_parse_template_instance(ddem_string &out, pos p, ddem_info &info, const size_t *expected) {
  Nest nest(info);
  if (!nest.ok()) return nullptr;
  pos start = p;
  p += 3;
  // ddem_starts_symbol_name accepts any digit, so a leading zero has to be excluded separately.
  if (!ddem_starts_symbol_name(p, info) || *p == '0') return nullptr;
  p = ddem_parse_symbol_name(out, p, info);
  // Arguments get a text of their own, so a special name inside them puts its phrase in front of
  // the arguments and not of the whole symbol.
  ddem_string args(info);
  p = ddem_parse_template_args(args, p, info);
  out.append("!(");
  out.append(args);
  out.append(")");
  if (!p || (expected && static_cast<size_t>(p - start) != *expected)) return nullptr;
  return p;
}

}  // namespace

char *demangle_d(const char *mangled, uint32_t) {
  if (!mangled || mangled[0] != '_' || mangled[1] != 'D') return nullptr;
  // The program's entry function has no length prefix after "_D", so the parser would refuse it.
  if (std::strcmp(mangled, "_Dmain") == 0) return sup::checked_strdup("D main");
  size_t len = std::strlen(mangled);
  // Declared before out, and so destroyed after it: the text's destructor still writes to info.
  ddem_info info;
  info.start = mangled;
  info.end = mangled + len;
  // Every offset in the symbol is below its length, so the first back reference is allowed
  // wherever it stands.
  info.backref_limit = static_cast<ptrdiff_t>(len);
  info.budget = kBudgetPerByte * len + kBudgetConstant;
  ddem_string out(info);
  pos p = ddem_parse_mangled_name(out, mangled, info);
  // Success needs all input consumed and the budget intact, as a rule can return a position after
  // some of its text was refused. A symbol made only of anonymous parts, such as "_D0Z", prints
  // nothing and is rejected too.
  if (!p || *p != 0 || info.over_budget || out.length() == 0) return nullptr;
  return out.release();
}
