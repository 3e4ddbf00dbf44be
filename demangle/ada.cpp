// Ada external names: lower-case unit and entity names joined by "__" become dotted names,
// encoded operators become quoted operator symbols, and the compiler's suffixes for bodies,
// elaboration, stream attributes, finalization and overloading are dropped or turned into
// attribute names. A name that cannot be decoded comes back in angle brackets.

#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "support/alloc.h"
#include "support/chars.h"

namespace {

// Decodes a name in one left-to-right walk over its bytes. Decoder::run alternates two steps:
// segment copies a name or an operator into the output, then handle looks at the byte that stopped
// it and either ends the walk or asks for another segment. Both share the position i_, which only
// moves forward, and append to out as they go, so a failed run leaves partial text behind.
// demangle_ada takes that text only after run returned true, and otherwise prints its input in
// brackets.
struct Operator {
  const char *code;
  const char *printed;
};

// Tried in this order; the first whose code begins the text wins.
constexpr Operator kOperators[] = {
    {"Oabs", "abs"},  {"Oand", "and"},    {"Omod", "mod"},  {"Onot", "not"},  {"Oor", "or"},
    {"Orem", "rem"},  {"Oxor", "xor"},    {"Oeq", "="},     {"One", "/="},    {"Olt", "<"},
    {"Ole", "<="},    {"Ogt", ">"},       {"Oge", ">="},    {"Oadd", "+"},    {"Osubtract", "-"},
    {"Oconcat", "&"}, {"Omultiply", "*"}, {"Odivide", "/"}, {"Oexpon", "**"},
};

// Compiler-generated subprograms, compared from the third of their three underscores.
struct Suffix {
  const char *code;
  const char *appended;
};
// The last row carries its own dot because it prints an operator name: "foo___assign" becomes
// foo.":=".
constexpr Suffix kSuffixes[] = {
    {"_elabb", "'Elab_Body"},     {"_elabs", "'Elab_Spec"}, {"_size", "'Size"},
    {"_alignment", "'Alignment"}, {"_assign", ".\":=\""},
};

// The cast keeps bytes above 0x7F from becoming negative table indexes where char is signed.
bool is_lower(char c) {
  return sup::char_class_table[static_cast<unsigned char>(c)] & sup::CHAR_LOWER;
}
bool is_digit(char c) {
  return sup::char_class_table[static_cast<unsigned char>(c)] & sup::CHAR_DIGIT;
}

// The decoded text, grown through the checked allocator.
class Text {
 public:
  ~Text() { std::free(buf_); }
  void add(const char *s, size_t n) {
    // One byte beyond the text is kept in reserve, and the capacity doubles from 32: adding 40
    // bytes to an empty text needs 41, so it allocates 64.
    if (len_ + n + 1 > cap_) {
      size_t cap = cap_ ? cap_ : 32;
      while (cap < len_ + n + 1) cap *= 2;
      buf_ = static_cast<char *>(sup::checked_realloc(buf_, cap));
      cap_ = cap;
    }
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  void add(const char *s) { add(s, std::strlen(s)); }
  void add(char c) { add(&c, 1); }
  // Terminates the text and hands the buffer to the caller, who frees it. It must be the last call
  // on the object, since len_ and cap_ keep their old values while buf_ is null.
  char *release() {
    add("", 1);
    char *out = buf_;
    buf_ = nullptr;
    return out;
  }

 private:
  char *buf_ = nullptr;
  size_t len_ = 0, cap_ = 0;
};

class Decoder {
 public:
  Decoder(const char *s, size_t n) : s_(s), n_(n) {}

  // True when the whole name decoded into `out`.
  bool run() {
    if (!is_lower(at(0))) return false;
    // Each successful segment consumes at least one byte, so the loop ends. A separator with
    // nothing after it fails here: "foo__" adds the dot, then finds no segment.
    for (;;) {
      if (!segment()) return false;
      switch (handle(at(i_))) {
        case Next::segment:
          continue;
        case Next::finish:
          return true;
        case Next::fail:
          return false;
      }
    }
  }
  Text out;

 private:
  enum class Next { segment, finish, fail };

  // The byte at `k`, or NUL past the end: every look-ahead stays inside the name.
  char at(size_t k) const { return k < n_ ? s_[k] : 0; }
  bool begins(size_t k, const char *code) const {
    size_t len = std::strlen(code);
    return k <= n_ && n_ - k >= len && std::memcmp(s_ + k, code, len) == 0;
  }

  // Consumes one name or one encoded operator at i_. On false i_ has not moved and nothing was
  // added.
  bool segment() {
    if (is_lower(at(i_))) {
      size_t start = i_;
      while (i_ < n_) {
        // A single underscore belongs to the name only when a letter or digit follows, so
        // "text_io__put" stops at the double underscore with "text_io" copied.
        if (is_lower(s_[i_]) || is_digit(s_[i_]))
          ++i_;
        else if (s_[i_] == '_' && (is_lower(at(i_ + 1)) || is_digit(at(i_ + 1))))
          ++i_;
        else
          break;
      }
      out.add(s_ + start, i_ - start);
      return true;
    }
    if (at(i_) == 'O') {
      for (const Operator &op : kOperators) {
        if (begins(i_, op.code)) {
          out.add('"');
          out.add(op.printed);
          out.add('"');
          i_ += std::strlen(op.code);
          return true;
        }
      }
    }
    return false;
  }

  // Skips the 'X' and the run of 'n' and 'b' after it; none of them is printed.
  void skip_x() {
    ++i_;
    while (at(i_) == 'n' || at(i_) == 'b') ++i_;
  }

  // Decides what the byte after a segment means. The NUL that at() gives at the end of the name
  // falls to end_rule, which finishes.
  Next handle(char c) {
    switch (c) {
      case 'E':
        return Next::fail;
      case 'N':
      case 'P':
        // These letters are dropped, but only as the very last byte of the name.
        return i_ + 1 == n_ ? Next::finish : Next::fail;
      case 'T':
        // This marker separates names as "__" does: "fooTK__bar" becomes "foo.bar".
        if (begins(i_, "TK__")) {
          out.add('.');
          i_ += 4;
          return Next::segment;
        }
        if (i_ + 3 == n_ && begins(i_, "TKB")) return Next::finish;
        return Next::fail;
      case 'X':
        skip_x();
        switch (at(i_)) {
          case 'S':
            return stream_attribute();
          case 'D':
            return finalization();
          case '_':
            return underscore();
          default:
            return end_rule();
        }
      case 'S':
        return stream_attribute();
      case 'D':
        return finalization();
      case '_':
        return underscore();
      default:
        return end_rule();
    }
  }

  // Turns 'S' and a letter into an attribute, which must end the name or be followed by an
  // underscore suffix: "fooSR__2" becomes "foo'Read", with the overload number dropped by
  // underscore().
  Next stream_attribute() {
    const char *attr = nullptr;
    switch (at(i_ + 1)) {
      case 'I':
        attr = "'Input";
        break;
      case 'O':
        attr = "'Output";
        break;
      case 'R':
        attr = "'Read";
        break;
      case 'W':
        attr = "'Write";
        break;
      default:
        return Next::fail;
    }
    char after = at(i_ + 2);
    if (after != '_' && i_ + 2 != n_) return Next::fail;
    out.add(attr);
    i_ += 2;
    return after == '_' ? underscore() : end_rule();
  }

  Next finalization() {
    if (at(i_ + 1) == 'F') {
      out.add(".Finalize");
      return Next::finish;
    }
    if (at(i_ + 1) == 'A') {
      out.add(".Adjust");
      return Next::finish;
    }
    return Next::fail;
  }

  // Tells the underscore forms apart by the next bytes. The digit test comes first, because an
  // overload number would otherwise be taken for a new segment after a dot.
  Next underscore() {
    char c1 = at(i_ + 1), c2 = at(i_ + 2);
    if (c1 == '_' && is_digit(c2)) {
      // An overload number, possibly in several '_'-separated groups.
      i_ += 2;
      while (is_digit(at(i_))) ++i_;
      // An underscore without a digit behind it is left for end_rule to reject, so "foo__1_2"
      // gives "foo" but "foo__1_" fails.
      while (at(i_) == '_' && is_digit(at(i_ + 1))) {
        ++i_;
        while (is_digit(at(i_))) ++i_;
      }
      if (at(i_) == 'X') skip_x();
      return end_rule();
    }
    if (c1 == '_' && c2 != '_') {
      out.add('.');
      i_ += 2;
      return Next::segment;
    }
    // Exactly three underscores: i_ is at the first, so the table codes are compared from i_ + 2.
    // A fourth one falls through and fails.
    if (c1 == '_' && c2 == '_' && at(i_ + 3) != '_') {
      for (const Suffix &sfx : kSuffixes) {
        if (begins(i_ + 2, sfx.code)) {
          out.add(sfx.appended);
          return Next::finish;
        }
      }
      return Next::fail;
    }
    // A single underscore, 'B' or 'E', optional digits and a final 's' are dropped: "foo_B12s"
    // becomes "foo".
    if (c1 == 'B' || c1 == 'E') {
      size_t k = i_ + 2;
      while (is_digit(at(k))) ++k;
      return at(k) == 's' && k + 1 == n_ ? Next::finish : Next::fail;
    }
    return Next::fail;
  }

  // Accepts the end of the name, after dropping one optional dot and number: "foo.12" becomes
  // "foo".
  Next end_rule() {
    if (at(i_) == '.' && is_digit(at(i_ + 1))) {
      ++i_;
      while (is_digit(at(i_))) ++i_;
    }
    return i_ == n_ ? Next::finish : Next::fail;
  }

  const char *s_;
  size_t n_;
  size_t i_ = 0;
};

}  // namespace

char *demangle_ada(const char *mangled) {
  // The prefix is gone from the bracketed form too, because mangled itself moves on.
  if (std::strncmp(mangled, "_ada_", 5) == 0) mangled += 5;
  size_t n = std::strlen(mangled);
  Decoder d(mangled, n);
  if (d.run()) return d.out.release();
  // A name that already starts with a bracket is copied as it is, so brackets do not pile up.
  if (mangled[0] == '<') return sup::checked_strdup(mangled);
  // Two brackets and the NUL make the three extra bytes.
  char *out = static_cast<char *>(sup::checked_malloc(n + 3));
  out[0] = '<';
  std::memcpy(out + 1, mangled, n);
  out[n + 1] = '>';
  out[n + 2] = 0;
  return out;
}
