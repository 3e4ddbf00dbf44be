// Rust symbol names: the legacy scheme (a "_ZN" path whose last segment is a 17-character
// hash) and the v0 scheme ("_R" and an upper-case letter). Both share the state, the reading
// primitives, the print rule and the identifier handling; the v0 grammar follows them.

#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "demangle/rust-demangle.h"

namespace rdem {

constexpr uint32_t kMaxDepth = 1024;
// With DEMANGLE_OPT_UNLIMITED_DEPTH the limit above is lifted, but nesting still stops
// here: a hostile name of a few hundred kilobytes would otherwise overflow the stack.
constexpr uint32_t kStackSafeDepth = 4096;

// One call's state; nothing survives between calls.
struct rdem_state {
  const char *text = nullptr;  // after the "_R" or "_ZN" prefix
  size_t text_len = 0;         // how many characters of `text` belong to the name
  rdem_emit_fn emit = nullptr;
  void *emit_arg = nullptr;
  size_t pos = 0;
  bool failed = false;  // from then on nothing is printed and every rule returns at once
  bool silent = false;  // parsed but not shown
  bool verbose_output = false;
  bool unlimited = false;
  int scheme = 0;  // 0 v0, -1 legacy
  uint32_t depth = 0;
  uint32_t max_depth = kMaxDepth;
  uint64_t bound_lifetimes = 0;
  // With the depth unlimited, a back reference followed while another is expanded must lie
  // before that one's tag, so expansions always move backwards and cycles cannot form.
  size_t backref_limit = 0;
  // Printed bytes and rule entries left before the decode is given up.
  uint64_t budget = 0;

  char peek() const { return pos < text_len ? text[pos] : 0; }
  char take() {
    char c = peek();
    if (!c)
      failed = true;
    else
      ++pos;
    return c;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  void print(const char *s, size_t n);
  void print(const char *s) { print(s, std::strlen(s)); }
  bool spend(uint64_t units);
};

// A parsed identifier: the basic characters and, for punycode, the encoded part.
struct rdem_ident {
  const char *plain = nullptr;
  size_t plain_len = 0;
  const char *encoded = nullptr;
  size_t encoded_len = 0;
};

void rdem_print_path(rdem_state &st, bool in_value);

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
int lower_hex_value(char c) { return is_ascii_digit(c) ? c - '0' : c - 'a' + 10; }

// Bootstring parameters of punycode.
constexpr uint64_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kInitialBias = 72,
                   kInitialN = 128, kDamp = 700;
constexpr uint64_t kMaxCodePoint = 0x10FFFF;

// Legacy escapes between two '$': the code and the character it stands for.
struct Escape {
  const char *code;
  char ch;
};
constexpr Escape kEscapes[] = {
    {"C", ','},  {"SP", '@'}, {"BP", '*'}, {"RF", '&'},
    {"LT", '<'}, {"GT", '>'}, {"LP", '('}, {"RP", ')'},
};

// Decodes one escape code (the text between the two '$'); 0 when it is not one.
char decode_escape(const char *code, size_t len) {
  for (const Escape &e : kEscapes)
    if (std::strlen(e.code) == len && std::memcmp(e.code, code, len) == 0) return e.ch;
  if (len == 3 && code[0] == 'u' && is_lower_hex(code[1]) && is_lower_hex(code[2])) {
    int v = lower_hex_value(code[1]) * 16 + lower_hex_value(code[2]);
    if (code[1] <= '7' && v >= 0x20) return static_cast<char>(v);
  }
  return 0;
}

void print_legacy_identifier(rdem_state &st, const char *s, size_t len) {
  if (len >= 2 && s[0] == '_' && s[1] == '$') {
    ++s;
    --len;
  }
  size_t i = 0;
  while (i < len && !st.failed) {
    if (s[i] == '$') {
      const void *close = std::memchr(s + i + 1, '$', len - i - 1);
      char ch = 0;
      size_t end = 0;
      if (close) {
        end = static_cast<const char *>(close) - s;
        ch = decode_escape(s + i + 1, end - i - 1);
      }
      if (!ch) {
        // Not an escape this scheme knows: the rest of the segment is shown as it stands.
        st.print(s + i, len - i);
        return;
      }
      st.print(&ch, 1);
      i = end + 1;
    } else if (s[i] == '.') {
      if (i + 1 < len && s[i + 1] == '.') {
        st.print("::");
        i += 2;
      } else {
        st.print(".");
        ++i;
      }
    } else {
      size_t j = i;
      while (j < len && s[j] != '$' && s[j] != '.') ++j;
      st.print(s + i, j - i);
      i = j;
    }
  }
}

// Appends one code point in UTF-8; `out` has room for four bytes.
size_t encode_utf8(uint32_t cp, char *out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// A growable list of code points in 4-byte cells; allocation failure is reported, not fatal.
class CodePoints {
 public:
  ~CodePoints() { std::free(cells_); }
  size_t size() const { return len_; }
  const uint32_t *data() const { return cells_; }
  bool insert(size_t at, uint32_t cp) {
    if (len_ == cap_) {
      size_t cap = cap_ ? cap_ * 2 : 4;
      if (cap < cap_ || cap > SIZE_MAX / sizeof(uint32_t)) return false;
      void *p = std::realloc(cells_, cap * sizeof(uint32_t));
      if (!p) return false;
      cells_ = static_cast<uint32_t *>(p);
      cap_ = cap;
    }
    std::memmove(cells_ + at + 1, cells_ + at, (len_ - at) * sizeof(uint32_t));
    cells_[at] = cp;
    ++len_;
    return true;
  }

 private:
  uint32_t *cells_ = nullptr;
  size_t len_ = 0, cap_ = 0;
};

int punycode_digit(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

// Decodes a punycode identifier and prints it in one piece. A punycode part that ends in the
// middle of a number prints nothing and is no error; every other malformation fails.
void print_punycode_identifier(rdem_state &st, const rdem_ident &id) {
  CodePoints list;
  for (size_t k = 0; k < id.plain_len; ++k)
    if (!list.insert(list.size(), static_cast<unsigned char>(id.plain[k]))) {
      st.failed = true;
      return;
    }
  uint64_t i = 0, n = kInitialN, bias = kInitialBias, damp = kDamp;
  size_t p = 0;
  for (;;) {
    uint64_t delta = 0, w = 1;
    for (uint64_t k = kBase;; k += kBase) {
      uint64_t t = k <= bias ? kTmin : k - bias;
      if (t > kTmax) t = kTmax;
      if (p == id.encoded_len) return;
      int digit = punycode_digit(id.encoded[p++]);
      if (digit < 0) {
        st.failed = true;
        return;
      }
      // The sums of a hostile name would wrap around; no real identifier comes near.
      if (static_cast<uint64_t>(digit) > (UINT64_MAX - delta) / w) {
        st.failed = true;
        return;
      }
      delta += digit * w;
      if (static_cast<uint64_t>(digit) < t) break;
      if (w > UINT64_MAX / (kBase - t)) {
        st.failed = true;
        return;
      }
      w *= kBase - t;
    }
    uint64_t len = list.size() + 1;
    if (delta > UINT64_MAX - i) {
      st.failed = true;
      return;
    }
    i += delta;
    if (i / len > kMaxCodePoint - n) {
      st.failed = true;
      return;
    }
    n += i / len;
    i %= len;
    if (!list.insert(i, static_cast<uint32_t>(n))) {
      st.failed = true;
      return;
    }
    if (p == id.encoded_len) break;
    ++i;
    delta /= damp;
    damp = 2;
    delta += delta / len;
    uint64_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    bias = k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  }
  // Up to four bytes per code point.
  if (list.size() > SIZE_MAX / 4) {
    st.failed = true;
    return;
  }
  char *utf8 = static_cast<char *>(std::malloc(list.size() * 4 + 1));
  if (!utf8) {
    st.failed = true;
    return;
  }
  size_t out = 0;
  for (size_t k = 0; k < list.size(); ++k) out += encode_utf8(list.data()[k], utf8 + out);
  st.print(utf8, out);
  std::free(utf8);
}

// The text collected for `demangle_rust`: capacity starts at 4 and doubles until the text
// fits; any overflow or allocation failure marks the record failed and drops its text.
struct rdem_output {
  char *text = nullptr;
  size_t len = 0, cap = 0;
  bool failed = false;
};

void rdem_output_append(const char *s, size_t n, void *arg) {
  auto *o = static_cast<rdem_output *>(arg);
  if (o->failed) return;
  if (n > SIZE_MAX - o->len) {
    o->failed = true;
    return;
  }
  size_t need = o->len + n;
  if (need > o->cap) {
    size_t cap = o->cap ? o->cap : 4;
    while (cap < need) {
      if (cap > SIZE_MAX / 2) {
        o->failed = true;
        return;
      }
      cap *= 2;
    }
    void *p = std::realloc(o->text, cap);
    if (!p) {
      std::free(o->text);
      o->text = nullptr;
      o->len = o->cap = 0;
      o->failed = true;
      return;
    }
    o->text = static_cast<char *>(p);
    o->cap = cap;
  }
  std::memcpy(o->text + o->len, s, n);
  o->len = need;
}

// Hostile names whose back references multiply the output must end within a bound; a real
// name prints a few times its own length.
constexpr uint64_t kBudgetPerByte = 64, kBudgetConstant = 1 << 20;

}  // namespace

void rdem_state::print(const char *s, size_t n) {
  if (failed || silent || n == 0) return;
  if (!spend(n)) return;
  emit(s, n, emit_arg);
}

bool rdem_state::spend(uint64_t units) {
  if (units > budget) {
    failed = true;
    return false;
  }
  budget -= units;
  return true;
}

rdem_ident rdem_parse_identifier(rdem_state &st) {
  rdem_ident id;
  if (st.failed) return id;
  bool punycode = st.scheme == 0 && st.eat('u');
  char c = st.take();
  if (st.failed) return id;
  if (!is_ascii_digit(c)) {
    st.failed = true;
    return id;
  }
  uint64_t len = c - '0';
  if (c != '0') {
    while (is_ascii_digit(st.peek())) {
      unsigned d = st.peek() - '0';
      if (len > (UINT64_MAX - d) / 10) {
        st.failed = true;
        return id;
      }
      len = len * 10 + d;
      ++st.pos;
    }
  }
  if (st.scheme == 0) st.eat('_');
  if (len > st.text_len - st.pos) {
    st.failed = true;
    return id;
  }
  const char *s = st.text + st.pos;
  st.pos += len;
  if (!punycode) {
    if (len) {
      id.plain = s;
      id.plain_len = len;
    }
    return id;
  }
  size_t split = len;
  while (split > 0 && s[split - 1] != '_') --split;
  if (split > 0) {
    // The last '_' separates the basic code points from the encoded part.
    if (split > 1) {
      id.plain = s;
      id.plain_len = split - 1;
    }
    id.encoded = s + split;
    id.encoded_len = len - split;
  } else {
    id.encoded = s;
    id.encoded_len = len;
  }
  if (id.encoded_len == 0) st.failed = true;
  return id;
}

void rdem_print_identifier(rdem_state &st, const rdem_ident &id) {
  if (st.failed || st.silent) return;
  if (st.scheme == -1) {
    print_legacy_identifier(st, id.plain, id.plain_len);
  } else if (!id.encoded) {
    st.print(id.plain, id.plain_len);
  } else {
    print_punycode_identifier(st, id);
  }
}

bool rdem_is_legacy_hash(const rdem_ident &id) {
  if (id.plain_len != 17 || id.plain[0] != 'h') return false;
  unsigned seen = 0;
  for (size_t k = 1; k < 17; ++k) {
    if (!is_lower_hex(id.plain[k])) return false;
    seen |= 1u << lower_hex_value(id.plain[k]);
  }
  return __builtin_popcount(seen) >= 5;
}

void rdem_print_decimal(rdem_state &st, uint64_t n) {
  char buf[24];
  size_t k = sizeof buf;
  do {
    buf[--k] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  st.print(buf + k, sizeof buf - k);
}

void print_hex(rdem_state &st, uint64_t n) {
  char buf[24];
  size_t k = sizeof buf;
  do {
    buf[--k] = "0123456789abcdef"[n & 0xF];
    n >>= 4;
  } while (n);
  st.print(buf + k, sizeof buf - k);
}

// ---- The v0 grammar: paths, generic arguments, types, lifetimes and constants. ----

namespace {

// Counts one nested rule: paths, non-basic types, constants and dyn-trait paths. Every
// entry also spends one unit of the call's budget, so the work of a name is bounded even
// where its expansions print nothing.
class Nest {
 public:
  explicit Nest(rdem_state &st) : st_(st) {
    if (st_.failed || !st_.spend(1)) return;
    if (st_.depth >= st_.max_depth) {
      st_.failed = true;
      return;
    }
    ++st_.depth;
    counted_ = true;
    ok_ = true;
  }
  ~Nest() {
    if (counted_) --st_.depth;
  }
  bool ok() const { return ok_; }

 private:
  rdem_state &st_;
  bool ok_ = false, counted_ = false;
};

uint64_t rdem_parse_base62(rdem_state &st) {
  if (st.failed) return 0;
  if (st.eat('_')) return 0;
  uint64_t x = 0;
  while (!st.eat('_')) {
    char c = st.take();
    unsigned v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      v = c - 'A' + 36;
    else {
      st.failed = true;
      return 0;
    }
    if (x > (UINT64_MAX - v) / 62) {
      st.failed = true;
      return 0;
    }
    x = x * 62 + v;
  }
  if (x == UINT64_MAX) {
    st.failed = true;
    return 0;
  }
  return x + 1;
}

uint64_t rdem_parse_optional_base62(rdem_state &st, char tag) {
  if (st.failed || !st.eat(tag)) return 0;
  uint64_t n = rdem_parse_base62(st);
  if (st.failed || n == UINT64_MAX) {
    st.failed = true;
    return 0;
  }
  return n + 1;
}

const char *rdem_basic_type_name(char c) {
  switch (c) {
    case 'a':
      return "i8";
    case 'b':
      return "bool";
    case 'c':
      return "char";
    case 'd':
      return "f64";
    case 'e':
      return "str";
    case 'f':
      return "f32";
    case 'h':
      return "u8";
    case 'i':
      return "isize";
    case 'j':
      return "usize";
    case 'l':
      return "i32";
    case 'm':
      return "u32";
    case 'n':
      return "i128";
    case 'o':
      return "u128";
    case 'p':
      return "_";
    case 's':
      return "i16";
    case 't':
      return "u16";
    case 'u':
      return "()";
    case 'v':
      return "...";
    case 'x':
      return "i64";
    case 'y':
      return "u64";
    case 'z':
      return "!";
    default:
      return nullptr;
  }
}

// Follows a back reference whose 'B' was just taken: `rule` runs at the target, then the
// position returns. Answers whether the reference was followed (never while silent).
template <class Rule>
bool follow_backref(rdem_state &st, Rule &&rule) {
  size_t tag = st.pos - 1;
  uint64_t target = rdem_parse_base62(st);
  if (st.failed || st.silent) return false;
  if (target >= st.text_len || (st.unlimited && (tag >= st.backref_limit || target >= tag))) {
    st.failed = true;
    return false;
  }
  size_t saved_pos = st.pos, saved_limit = st.backref_limit;
  st.pos = target;
  if (st.unlimited) st.backref_limit = tag;
  rule();
  st.pos = saved_pos;
  st.backref_limit = saved_limit;
  return true;
}

void rdem_print_type(rdem_state &st);
void rdem_print_const(rdem_state &st);

void rdem_print_lifetime(rdem_state &st, uint64_t index) {
  st.print("'");
  if (index == 0) {
    st.print("_");
    return;
  }
  uint64_t n = st.bound_lifetimes - index;
  if (n < 26) {
    char c = static_cast<char>('a' + n);
    st.print(&c, 1);
  } else {
    st.print("_");
    rdem_print_decimal(st, n);
  }
}

void rdem_print_binder(rdem_state &st) {
  uint64_t count = rdem_parse_optional_base62(st, 'G');
  if (st.failed) return;
  // Each bound lifetime prints a few bytes; a count beyond the name's own length is hostile.
  if (count > st.text_len - st.pos) {
    st.failed = true;
    return;
  }
  if (count == 0) return;
  st.print("for<");
  for (uint64_t k = 0; k < count && !st.failed; ++k) {
    if (k) st.print(", ");
    ++st.bound_lifetimes;
    rdem_print_lifetime(st, 1);
  }
  st.print("> ");
}

void print_generic_arg(rdem_state &st) {
  if (st.eat('L')) {
    uint64_t index = rdem_parse_base62(st);
    rdem_print_lifetime(st, index);
  } else if (st.eat('K')) {
    rdem_print_const(st);
  } else {
    rdem_print_type(st);
  }
}

// Generic arguments separated by ", " up to the closing 'E'.
void print_generic_args(rdem_state &st) {
  for (int k = 0; !st.failed && !st.eat('E'); ++k) {
    if (k) st.print(", ");
    print_generic_arg(st);
  }
}

bool has_text(const rdem_ident &id) { return id.plain_len || id.encoded_len; }

}  // namespace

void rdem_print_path(rdem_state &st, bool in_value) {
  Nest nest(st);
  if (!nest.ok()) return;
  char tag = st.take();
  switch (tag) {
    case 'C': {
      uint64_t dis = rdem_parse_optional_base62(st, 's');
      rdem_ident id = rdem_parse_identifier(st);
      rdem_print_identifier(st, id);
      if (st.verbose_output) {
        st.print("[");
        print_hex(st, dis);
        st.print("]");
      }
      break;
    }
    case 'N': {
      char ns = st.take();
      if (st.failed) return;
      if (!is_ascii_letter(ns)) {
        st.failed = true;
        return;
      }
      rdem_print_path(st, in_value);
      uint64_t dis = rdem_parse_optional_base62(st, 's');
      rdem_ident id = rdem_parse_identifier(st);
      if (ns >= 'A' && ns <= 'Z') {
        st.print("::{");
        if (ns == 'C')
          st.print("closure");
        else if (ns == 'S')
          st.print("shim");
        else
          st.print(&ns, 1);
        if (has_text(id)) {
          st.print(":");
          rdem_print_identifier(st, id);
        }
        st.print("#");
        rdem_print_decimal(st, dis);
        st.print("}");
      } else if (has_text(id)) {
        st.print("::");
        rdem_print_identifier(st, id);
      }
      break;
    }
    case 'M':
    case 'X': {
      rdem_parse_optional_base62(st, 's');
      bool was_silent = st.silent;
      st.silent = true;
      rdem_print_path(st, false);
      st.silent = was_silent;
      st.print("<");
      rdem_print_type(st);
      if (tag == 'X') {
        st.print(" as ");
        rdem_print_path(st, false);
      }
      st.print(">");
      break;
    }
    case 'Y':
      st.print("<");
      rdem_print_type(st);
      st.print(" as ");
      rdem_print_path(st, false);
      st.print(">");
      break;
    case 'I':
      rdem_print_path(st, in_value);
      if (in_value) st.print("::");
      st.print("<");
      print_generic_args(st);
      st.print(">");
      break;
    case 'B':
      follow_backref(st, [&] { rdem_print_path(st, in_value); });
      break;
    default:
      st.failed = true;
      break;
  }
}

namespace {

// Lower-case hexadecimal digits up to the closing '_': the value (modulo 2^64), the count
// and where the digits start.
struct Nibbles {
  uint64_t value = 0;
  size_t count = 0;
  const char *digits = nullptr;
};

Nibbles parse_nibbles(rdem_state &st) {
  Nibbles nb;
  nb.digits = st.text + st.pos;
  while (!st.failed && !st.eat('_')) {
    char c = st.take();
    if (st.failed) break;
    if (!is_lower_hex(c)) {
      st.failed = true;
      break;
    }
    nb.value = nb.value * 16 + lower_hex_value(c);
    ++nb.count;
  }
  return nb;
}

void rdem_print_const_uint(rdem_state &st) {
  Nibbles nb = parse_nibbles(st);
  if (st.failed) return;
  if (nb.count == 0) {
    st.failed = true;
  } else if (nb.count <= 16) {
    rdem_print_decimal(st, nb.value);
  } else {
    st.print("0x");
    st.print(nb.digits, nb.count);
  }
}

void rdem_print_const_bool(rdem_state &st) {
  Nibbles nb = parse_nibbles(st);
  if (st.failed) return;
  if (nb.count != 1 || nb.value > 1) {
    st.failed = true;
    return;
  }
  st.print(nb.value ? "true" : "false");
}

void rdem_print_const_char(rdem_state &st) {
  Nibbles nb = parse_nibbles(st);
  if (st.failed) return;
  if (nb.count == 0 || nb.count > 8) {
    st.failed = true;
    return;
  }
  st.print("'");
  uint64_t v = nb.value;
  if (v == 9) {
    st.print("\\t");
  } else if (v == 13) {
    st.print("\\r");
  } else if (v == 10) {
    st.print("\\n");
  } else if (v >= 0x21 && v <= 0x7D) {
    char c = static_cast<char>(v);
    st.print(&c, 1);
  } else {
    st.print("\\u{");
    print_hex(st, v);
    st.print("}");
  }
  st.print("'");
}

void rdem_print_const(rdem_state &st) {
  Nest nest(st);
  if (!nest.ok()) return;
  if (st.eat('B')) {
    follow_backref(st, [&] { rdem_print_const(st); });
    return;
  }
  char ty = st.take();
  switch (ty) {
    case 'p':
      st.print("_");
      return;
    case 'h':
    case 't':
    case 'm':
    case 'y':
    case 'o':
    case 'j':
      rdem_print_const_uint(st);
      break;
    case 'a':
    case 's':
    case 'l':
    case 'x':
    case 'n':
    case 'i':
      if (st.eat('n')) st.print("-");
      rdem_print_const_uint(st);
      break;
    case 'b':
      rdem_print_const_bool(st);
      break;
    case 'c':
      rdem_print_const_char(st);
      break;
    default:
      st.failed = true;
      return;
  }
  if (!st.failed && st.verbose_output) {
    st.print(": ");
    st.print(rdem_basic_type_name(ty));
  }
}

// Answers whether it left a generic-argument list open (no closing ">" printed yet).
bool rdem_print_dyn_trait_path(rdem_state &st) {
  Nest nest(st);
  if (!nest.ok()) return false;
  if (st.eat('B')) {
    bool open = false;
    follow_backref(st, [&] { open = rdem_print_dyn_trait_path(st); });
    return open;
  }
  if (st.eat('I')) {
    rdem_print_path(st, false);
    st.print("<");
    print_generic_args(st);
    return true;
  }
  rdem_print_path(st, false);
  return false;
}

void print_dyn_trait(rdem_state &st) {
  bool open = rdem_print_dyn_trait_path(st);
  while (!st.failed && st.eat('p')) {
    // An associated-type binding joins the trait's generic arguments.
    st.print(open ? ", " : "<");
    open = true;
    rdem_ident id = rdem_parse_identifier(st);
    rdem_print_identifier(st, id);
    st.print(" = ");
    rdem_print_type(st);
  }
  if (open) st.print(">");
}

void print_fn_type(rdem_state &st) {
  uint64_t saved = st.bound_lifetimes;
  rdem_print_binder(st);
  if (st.eat('U')) st.print("unsafe ");
  if (st.eat('K')) {
    const char *abi = "C";
    size_t abi_len = 1;
    if (!st.eat('C')) {
      rdem_ident id = rdem_parse_identifier(st);
      if (st.failed || !id.plain || id.encoded) {
        st.failed = true;
        st.bound_lifetimes = saved;
        return;
      }
      abi = id.plain;
      abi_len = id.plain_len;
    }
    st.print("extern \"");
    for (size_t k = 0; k < abi_len; ++k) {
      // The ABI is written with '-' where its name has one; the mangling spells it '_'.
      size_t run = k;
      while (run < abi_len && abi[run] != '_') ++run;
      st.print(abi + k, run - k);
      if (run < abi_len) st.print("-");
      k = run;
    }
    st.print("\" ");
  }
  st.print("fn(");
  for (int k = 0; !st.failed && !st.eat('E'); ++k) {
    if (k) st.print(", ");
    rdem_print_type(st);
  }
  st.print(")");
  if (!st.eat('u')) {
    st.print(" -> ");
    rdem_print_type(st);
  }
  st.bound_lifetimes = saved;
}

void rdem_print_type(rdem_state &st) {
  if (st.failed) return;
  char tag = st.take();
  if (st.failed) return;
  if (const char *name = rdem_basic_type_name(tag)) {
    st.print(name);
    return;
  }
  Nest nest(st);
  if (!nest.ok()) return;
  switch (tag) {
    case 'R':
    case 'Q':
      st.print("&");
      if (st.eat('L')) {
        uint64_t index = rdem_parse_base62(st);
        if (index) {
          rdem_print_lifetime(st, index);
          st.print(" ");
        }
      }
      if (tag == 'Q') st.print("mut ");
      rdem_print_type(st);
      break;
    case 'P':
      st.print("*const ");
      rdem_print_type(st);
      break;
    case 'O':
      st.print("*mut ");
      rdem_print_type(st);
      break;
    case 'A':
      st.print("[");
      rdem_print_type(st);
      st.print("; ");
      rdem_print_const(st);
      st.print("]");
      break;
    case 'S':
      st.print("[");
      rdem_print_type(st);
      st.print("]");
      break;
    case 'T': {
      st.print("(");
      int count = 0;
      for (; !st.failed && !st.eat('E'); ++count) {
        if (count) st.print(", ");
        rdem_print_type(st);
      }
      if (count == 1) st.print(",");
      st.print(")");
      break;
    }
    case 'F':
      print_fn_type(st);
      break;
    case 'D': {
      st.print("dyn ");
      uint64_t saved = st.bound_lifetimes;
      rdem_print_binder(st);
      for (int k = 0; !st.failed && !st.eat('E'); ++k) {
        if (k) st.print(" + ");
        print_dyn_trait(st);
      }
      st.bound_lifetimes = saved;
      if (st.failed) return;
      if (!st.eat('L')) {
        st.failed = true;
        return;
      }
      uint64_t index = rdem_parse_base62(st);
      if (index) {
        st.print(" + ");
        rdem_print_lifetime(st, index);
      }
      break;
    }
    case 'B':
      follow_backref(st, [&] { rdem_print_type(st); });
      break;
    default:
      --st.pos;
      rdem_print_path(st, false);
      break;
  }
}

}  // namespace

namespace {

int demangle_legacy(rdem_state &st) {
  // Drop a trailing suffix that begins with a dot, and the 'E' that closes the path.
  size_t e = st.text_len;
  for (;;) {
    if (e == 0) return 0;
    --e;
    if (st.text[e] == 'E' && (e + 1 == st.text_len || st.text[e + 1] == '.')) break;
  }
  st.text_len = e;
  if (st.text_len < 20 || std::memcmp(st.text + st.text_len - 19, "17h", 3) != 0) return 0;

  rdem_ident last;
  while (st.pos < st.text_len) {
    last = rdem_parse_identifier(st);
    if (st.failed || !last.plain) return 0;
  }
  if (!rdem_is_legacy_hash(last)) return 0;

  st.pos = 0;
  if (!st.verbose_output) st.text_len -= 19;
  for (bool first = true; st.pos < st.text_len && !st.failed; first = false) {
    rdem_ident id = rdem_parse_identifier(st);
    if (!first) st.print("::");
    rdem_print_identifier(st, id);
  }
  return st.failed ? 0 : 1;
}

int demangle_v0(rdem_state &st) {
  rdem_print_path(st, true);
  if (!st.failed && st.pos < st.text_len) {
    // The instantiating crate: parsed so the name is checked whole, never shown.
    st.silent = true;
    rdem_print_path(st, false);
  }
  if (st.pos != st.text_len) st.failed = true;
  return st.failed ? 0 : 1;
}

}  // namespace

}  // namespace rdem

int demangle_rust_callback(const char *mangled, uint32_t options, rdem_emit_fn emit,
                           void *emit_arg) {
  rdem::rdem_state st;
  st.emit = emit;
  st.emit_arg = emit_arg;
  st.verbose_output = (options & DEMANGLE_OPT_VERBOSE) != 0;
  st.unlimited = (options & DEMANGLE_OPT_UNLIMITED_DEPTH) != 0;
  if (st.unlimited) st.max_depth = rdem::kStackSafeDepth;

  if (mangled[0] == '_' && mangled[1] == 'R') {
    st.scheme = 0;
    st.text = mangled + 2;
  } else if (mangled[0] == '_' && mangled[1] == 'Z' && mangled[2] == 'N') {
    st.scheme = -1;
    st.text = mangled + 3;
  } else {
    return 0;
  }
  if (st.scheme == 0 && !(st.text[0] >= 'A' && st.text[0] <= 'Z')) return 0;
  if (st.scheme == -1 && st.text[0] == 0) return 0;

  size_t len = 0;
  for (; st.text[len]; ++len) {
    char c = st.text[len];
    if (st.scheme == 0 && c == '.') break;  // a suffix follows, not part of the name
    bool ok = c == '_' || rdem::is_ascii_letter(c) || rdem::is_ascii_digit(c) ||
              (st.scheme == -1 && (c == '$' || c == '.' || c == ':' || c == '@'));
    if (!ok) return 0;
  }
  st.text_len = len;
  st.backref_limit = len;
  size_t whole = std::strlen(mangled);
  st.budget = rdem::kBudgetPerByte * whole + rdem::kBudgetConstant;

  return st.scheme == -1 ? rdem::demangle_legacy(st) : rdem::demangle_v0(st);
}

char *demangle_rust(const char *mangled, uint32_t options) {
  rdem::rdem_output out;
  int ok = demangle_rust_callback(mangled, options, rdem::rdem_output_append, &out);
  if (ok) rdem::rdem_output_append("", 1, &out);
  if (!ok || out.failed) {
    std::free(out.text);
    return nullptr;
  }
  return out.text;
}
