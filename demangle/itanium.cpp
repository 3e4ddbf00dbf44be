// C++ demangler, Itanium ABI with the Java variant: the parser that turns a mangled name
// into a tree of cxx_node records, and the entry points. The printer is itanium-print.cpp.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "demangle/itanium.h"
#include "demangle/demangle.h"

// Letters a to z first (index = letter - 'a'; 'k', 'p', 'q', 'r' and 'u' are never looked
// up), then the two-letter "D" codes, "_Float" and std::bfloat16_t.
const cxx_builtin_row cxx_builtin_table[CXX_BUILTIN_ROWS] = {
    {"signed char", 11, "signed char", 11, CXX_PRINT_DEFAULT},
    {"bool", 4, "boolean", 7, CXX_PRINT_BOOL},
    {"char", 4, "byte", 4, CXX_PRINT_DEFAULT},
    {"double", 6, "double", 6, CXX_PRINT_FLOAT},
    {"long double", 11, "long double", 11, CXX_PRINT_FLOAT},
    {"float", 5, "float", 5, CXX_PRINT_FLOAT},
    {"__float128", 10, "__float128", 10, CXX_PRINT_FLOAT},
    {"unsigned char", 13, "unsigned char", 13, CXX_PRINT_DEFAULT},
    {"int", 3, "int", 3, CXX_PRINT_INT},
    {"unsigned int", 12, "unsigned", 8, CXX_PRINT_UNSIGNED},
    {nullptr, 0, nullptr, 0, CXX_PRINT_DEFAULT},
    {"long", 4, "long", 4, CXX_PRINT_LONG},
    {"unsigned long", 13, "unsigned long", 13, CXX_PRINT_UNSIGNED_LONG},
    {"__int128", 8, "__int128", 8, CXX_PRINT_DEFAULT},
    {"unsigned __int128", 17, "unsigned __int128", 17, CXX_PRINT_DEFAULT},
    {nullptr, 0, nullptr, 0, CXX_PRINT_DEFAULT},
    {nullptr, 0, nullptr, 0, CXX_PRINT_DEFAULT},
    {nullptr, 0, nullptr, 0, CXX_PRINT_DEFAULT},
    {"short", 5, "short", 5, CXX_PRINT_DEFAULT},
    {"unsigned short", 14, "unsigned short", 14, CXX_PRINT_DEFAULT},
    {nullptr, 0, nullptr, 0, CXX_PRINT_DEFAULT},
    {"void", 4, "void", 4, CXX_PRINT_VOID},
    {"wchar_t", 7, "char", 4, CXX_PRINT_DEFAULT},
    {"long long", 9, "long", 4, CXX_PRINT_LONG_LONG},
    {"unsigned long long", 18, "unsigned long long", 18, CXX_PRINT_UNSIGNED_LONG_LONG},
    {"...", 3, "...", 3, CXX_PRINT_DEFAULT},
    {"decimal32", 9, "decimal32", 9, CXX_PRINT_DEFAULT},
    {"decimal64", 9, "decimal64", 9, CXX_PRINT_DEFAULT},
    {"decimal128", 10, "decimal128", 10, CXX_PRINT_DEFAULT},
    {"half", 4, "half", 4, CXX_PRINT_FLOAT},
    {"char8_t", 7, "char8_t", 7, CXX_PRINT_DEFAULT},
    {"char16_t", 8, "char16_t", 8, CXX_PRINT_DEFAULT},
    {"char32_t", 8, "char32_t", 8, CXX_PRINT_DEFAULT},
    {"decltype(nullptr)", 17, "decltype(nullptr)", 17, CXX_PRINT_DEFAULT},
    {"_Float", 6, "_Float", 6, CXX_PRINT_FLOAT},
    {"std::bfloat16_t", 15, "std::bfloat16_t", 15, CXX_PRINT_FLOAT},
};

// The text must be a string literal: sizeof on it counts the closing NUL, hence the - 1, while on
// a pointer it would give the pointer's size. Trailing blanks count as well, so "delete[] " is
// stored with length 9.
#define OP(code, text, arity) \
  { code, text, sizeof(text) - 1, arity }
// Sorted by code in byte order for the binary search of operator names.
const cxx_operator_row cxx_operator_table[CXX_OPERATOR_ROWS] = {
    OP("aN", "&=", 2),
    OP("aS", "=", 2),
    OP("aa", "&&", 2),
    OP("ad", "&", 1),
    OP("an", "&", 2),
    OP("at", "alignof ", 1),
    OP("aw", "co_await ", 1),
    OP("az", "alignof ", 1),
    OP("cc", "const_cast", 2),
    OP("cl", "()", 2),
    OP("cm", ",", 2),
    OP("co", "~", 1),
    OP("dV", "/=", 2),
    OP("dX", "[...]=", 3),
    OP("da", "delete[] ", 1),
    OP("dc", "dynamic_cast", 2),
    OP("de", "*", 1),
    OP("di", "=", 2),
    OP("dl", "delete ", 1),
    OP("ds", ".*", 2),
    OP("dt", ".", 2),
    OP("dv", "/", 2),
    OP("dx", "]=", 2),
    OP("eO", "^=", 2),
    OP("eo", "^", 2),
    OP("eq", "==", 2),
    OP("fL", "...", 3),
    OP("fR", "...", 3),
    OP("fl", "...", 2),
    OP("fr", "...", 2),
    OP("ge", ">=", 2),
    OP("gs", "::", 1),
    OP("gt", ">", 2),
    OP("ix", "[]", 2),
    OP("lS", "<<=", 2),
    OP("le", "<=", 2),
    OP("li", "operator\"\" ", 1),
    OP("ls", "<<", 2),
    OP("lt", "<", 2),
    OP("mI", "-=", 2),
    OP("mL", "*=", 2),
    OP("mi", "-", 2),
    OP("ml", "*", 2),
    OP("mm", "--", 1),
    OP("na", "new[]", 3),
    OP("ne", "!=", 2),
    OP("ng", "-", 1),
    OP("nt", "!", 1),
    OP("nw", "new", 3),
    OP("nx", "noexcept", 1),
    OP("oR", "|=", 2),
    OP("oo", "||", 2),
    OP("or", "|", 2),
    OP("pL", "+=", 2),
    OP("pl", "+", 2),
    OP("pm", "->*", 2),
    OP("pp", "++", 1),
    OP("ps", "+", 1),
    OP("pt", "->", 2),
    OP("qu", "?", 3),
    OP("rM", "%=", 2),
    OP("rS", ">>=", 2),
    OP("rc", "reinterpret_cast", 2),
    OP("rm", "%", 2),
    OP("rs", ">>", 2),
    OP("sP", "sizeof...", 1),
    OP("sZ", "sizeof...", 1),
    OP("sc", "static_cast", 2),
    OP("ss", "<=>", 2),
    OP("st", "sizeof ", 1),
    OP("sz", "sizeof ", 1),
    OP("tr", "throw", 0),
    OP("tw", "throw ", 1),
};
#undef OP

namespace {

// One row per lower-case letter that may follow 'S'. parse_substitution picks the short or the
// full spelling and lets the node point straight at these literals, so nothing here is copied or
// freed.
struct std_abbreviation {
  char letter;
  const char *short_text;
  int32_t short_length;
  const char *full_text;
  int32_t full_length;
  const char *ctor_name;  // the class name a constructor or destructor prints, or null
  int32_t ctor_length;
};

// Expands to two initialisers, so one T(...) fills a text field and the length field after it.
#define T(s) s, sizeof(s) - 1
constexpr std_abbreviation kStdAbbreviations[] = {
    {'t', T("std"), T("std"), nullptr, 0},
    {'a', T("std::allocator"), T("std::allocator"), T("allocator")},
    {'b', T("std::basic_string"), T("std::basic_string"), T("basic_string")},
    {'s', T("std::string"),
     T("std::basic_string<char, std::char_traits<char>, std::allocator<char> >"),
     T("basic_string")},
    {'i', T("std::istream"), T("std::basic_istream<char, std::char_traits<char> >"),
     T("basic_istream")},
    {'o', T("std::ostream"), T("std::basic_ostream<char, std::char_traits<char> >"),
     T("basic_ostream")},
    {'d', T("std::iostream"), T("std::basic_iostream<char, std::char_traits<char> >"),
     T("basic_iostream")},
};
#undef T

// Names longer than this are refused unless the depth limits are lifted; the node array
// holds two nodes per input byte.
constexpr size_t kMaxInput = 1024;
// parse_function_type compares before it increments, so a nest of 2049 function types is still
// accepted and the next level is refused.
constexpr int kMaxFunctionDepth = 2048;
// With the limits lifted the grammar may nest as deep as the input allows; this bounds the
// parser's own recursion so that a long hostile name cannot exhaust the stack.
constexpr int kUnlimitedParseDepth = 4096;
// With the limits lifted the arrays come from the heap; no real name needs more than this
// many nodes, and a hostile multi-megabyte word must not claim memory by the gigabyte.
constexpr size_t kMaxHeapNodes = size_t(1) << 20;

// State of one parse, shared by all the grammar routines. Nodes hold pointers into the input, the
// static tables and other nodes, so the input and both arrays must outlive the tree. input_end
// points at the terminating NUL, which the routines read as the end of the name.
struct cxx_parser {
  const char *input;
  const char *input_end;
  uint32_t options;
  // Next unread byte. advance keeps it at or below input_end; it moves backwards just in
  // parse_type_inner, when tentative template arguments are given up.
  const char *position;
  cxx_node *nodes;
  int node_count;
  int node_capacity;
  // Pointers into nodes, in the order the components were completed. The position in this array is
  // the number a back reference uses, so the order of the add_substitution calls is part of the
  // grammar.
  cxx_node **substitutions;
  int substitution_count;
  int substitution_capacity;
  // The class name a following constructor or destructor will carry. parse_source_name and
  // parse_substitution set it; template arguments and ABI tags save and restore it, because the
  // names inside them are not the class.
  cxx_node *last_name;
  int32_t expansion;
  // Set while an expression is read. It decides whether "cv" in parse_operator_name is a cast or
  // the name of a conversion operator.
  int in_expression;
  // Set while the target type of a conversion operator is read; parse_type_inner then treats
  // arguments after a template parameter as tentative.
  int in_conversion;
  // How an "sr" scope in an expression is read: 1 means try it as a prefix, -1 means that this has
  // happened, 0 means read it as a type. demangle_core starts with 1 and makes a second pass with
  // 0 if the first fails at -1.
  int unresolved_mode;
  int function_depth;
  // Recursion of the grammar and the total number of grammar steps: tentative reads of
  // conversion-operator template arguments re-read input, and nested ones would otherwise
  // take exponential time.
  int depth;
  // INT_MAX when the ordinary limits apply, since the capped input length then bounds the
  // recursion; kUnlimitedParseDepth when they are lifted.
  int depth_limit;
  uint64_t steps;
  uint64_t step_limit;
};

// Array in the frame for the sizes the input limit allows, on the heap above that (only
// reachable when the limits are lifted). get() is null when the heap refused.
template <class T, size_t N>
class frame_array {
 public:
  // The body sets no element of inline_; alloc_node writes kind, counters and both links when it
  // hands a node out, so a short name does not pay for filling the whole array.
  frame_array() {}
  // ptr_ may point at this object's own inline_, so a member-wise copy would refer to another
  // frame's storage or free one heap block twice.
  frame_array(const frame_array &) = delete;
  frame_array &operator=(const frame_array &) = delete;
  ~frame_array() {
    // A null ptr_, left by a refused reserve or by no call at all, also gets here, and free
    // accepts it.
    if (ptr_ != inline_) free(ptr_);
  }
  // Meant to be called once per object: a second call would drop the pointer to an earlier heap
  // block. The heap memory is raw, so T must be a type that can be used without a constructor
  // having run. A 1024-byte name asks for 2048 nodes and stays in the frame.
  T *reserve(size_t n) {
    if (n <= N) return ptr_ = inline_;
    // Checked before the multiplication, which could otherwise wrap and yield a block smaller than
    // asked for.
    if (n > SIZE_MAX / sizeof(T)) return ptr_ = nullptr;
    return ptr_ = static_cast<T *>(malloc(n * sizeof(T)));
  }

 private:
  T inline_[N];
  T *ptr_ = nullptr;
};

using node_array = frame_array<cxx_node, 2 * kMaxInput + 1>;
using subst_array = frame_array<cxx_node *, kMaxInput + 1>;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The count leaves out the terminating NUL. It cannot wrap as long as position stays at or below
// input_end.
inline size_t remaining(const cxx_parser *p) { return size_t(p->input_end - p->position); }
// Needs no bounds check: at the end of the input it reads the NUL, which matches no grammar
// letter, so the routines fail or stop there.
inline char peek(const cxx_parser *p) { return *p->position; }
// The byte k places ahead, or 0 when that lies past the terminating NUL.
inline char peek_at(const cxx_parser *p, size_t k) {
  // With k equal to the remaining count the byte read is the NUL itself, hence <= and not <.
  return k <= remaining(p) ? p->position[k] : '\0';
}
// Stops at input_end when n is too large. With one byte left, advance(p, 2) moves by one, so a
// code cut short leaves position on the NUL and the next read fails.
inline void advance(cxx_parser *p, size_t n) {
  size_t r = remaining(p);
  p->position += n < r ? n : r;
}
inline bool check_char(cxx_parser *p, char c) {
  if (peek(p) != c) return false;
  advance(p, 1);
  return true;
}
// Added in 64 bits and clamped, so neither a long run of additions nor a negative n can overflow
// the signed field.
inline void grow(cxx_parser *p, int32_t n) {
  int64_t v = int64_t(p->expansion) + n;
  p->expansion = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

// Entered by every recursive grammar routine; false when the parse must stop.
struct depth_guard {
  cxx_parser *p;
  bool ok;
  // The depth goes up even when the guard refuses, because the destructor takes it down in either
  // case. Once steps has passed its limit it never comes down again, so each later guard refuses
  // too and the whole parse unwinds quickly.
  explicit depth_guard(cxx_parser *parser) : p(parser) {
    ++p->depth;
    ok = p->depth <= p->depth_limit && ++p->steps <= p->step_limit;
  }
  ~depth_guard() { --p->depth; }
};

// Hands out the next array slot; null when the array is full, which callers treat as a failed
// parse. Nodes are not freed one by one: they go with the array, or when parse_type_inner sets
// node_count back.
cxx_node *alloc_node(cxx_parser *p, uint32_t kind) {
  if (p->node_count >= p->node_capacity) return nullptr;
  cxx_node *n = &p->nodes[p->node_count++];
  n->kind = kind;
  n->print_nesting = 0;
  n->count_visits = 0;
  n->a.left = nullptr;
  n->b.right = nullptr;
  return n;
}

// Checks the operands by kind, so a failed sub-parse can be passed in as null and comes out as a
// null result. Many callers rely on this and nest the parse call in the argument list without a
// test of their own. A kind added to the grammar must be put into the right group here.
cxx_node *new_node(cxx_parser *p, uint32_t kind, cxx_node *left, cxx_node *right) {
  if (kind < 1 || kind > 94) return nullptr;
  switch (kind) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 11:
    case 34:
    case 44:
    case 46:
    case 56:
    case 57:
    case 58:
    case 59:
    case 60:
    case 62:
    case 63:
    case 64:
    case 66:
    case 78:
    case 80:
    case 87:
    case 94:
      // Kinds that make no sense without both operands.
      if (!left || !right) return nullptr;
      break;
    case 43:
    case 50:
    case 85:
    case 86:
      // The left link may be empty here, as for the first module name of a chain, which has no
      // parent.
      if (!right) return nullptr;
      break;
    case 5:
    case 6:
    case 7:
    case 8:
    case 24:
    case 40:
    case 45:
    case 51:
    case 52:
    case 67:
    case 68:
    case 72:
    case 73:
    case 74:
      // Refused whatever the operands. Nodes that hold text, a number or a table pointer are built
      // with alloc_node or the helpers below, which fill the words that new_node would treat as
      // links.
      return nullptr;
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
    case 32:
    case 33:
    case 42:
    case 47:
    case 48:
    case 79:
    case 82:
    case 83:
    case 90:
      // Either link may be empty. parse_qualifiers depends on this: it creates a qualifier with no
      // left link and the caller fills the slot later.
      break;
    default:
      if (!left) return nullptr;
      break;
  }
  cxx_node *n = alloc_node(p, kind);
  if (!n) return nullptr;
  n->a.left = left;
  n->b.right = right;
  return n;
}

// Stores the pointer, not a copy, so text must be a literal or part of the input. An empty or
// negative length is refused, which makes a missing name a failure.
cxx_node *new_name(cxx_parser *p, const char *text, int32_t length) {
  cxx_node *n = alloc_node(p, CXX_NODE_NAME);
  if (!n || !text || length <= 0) return nullptr;
  n->a.text = text;
  n->b.length = length;
  return n;
}

// The number goes into the first word and sub into the second. sub is not checked, since a null
// one is normal for plain numbers and parameter references; parse_operator_name therefore tests
// its name before calling.
cxx_node *new_number_node(cxx_parser *p, uint32_t kind, int32_t number, cxx_node *sub) {
  cxx_node *n = alloc_node(p, kind);
  if (!n) return nullptr;
  n->a.number = number;
  n->b.right = sub;
  return n;
}

// For kinds whose number sits in the second word (closures, default arguments).
cxx_node *new_node_number(cxx_parser *p, uint32_t kind, cxx_node *sub, int32_t number) {
  cxx_node *n = alloc_node(p, kind);
  if (!n) return nullptr;
  n->a.left = sub;
  n->b.number = number;
  return n;
}

// A null node is refused here, so callers may pass on a node they have just made without testing
// it. One call too many or too few shifts the number of each later back reference and makes it
// name the wrong component.
bool add_substitution(cxx_parser *p, cxx_node *n) {
  if (!n || p->substitution_count >= p->substitution_capacity) return false;
  p->substitutions[p->substitution_count++] = n;
  return true;
}

// Optional 'n', then decimal digits. False when the value does not fit in 31 bits: an
// overflowing number never reads as a value.
bool parse_number(cxx_parser *p, int32_t *out) {
  bool negative = check_char(p, 'n');
  int32_t v = 0;
  // With no digits at all the loop does not run and the value is 0, so callers that need a number
  // must test for a digit themselves.
  while (is_digit(peek(p))) {
    int d = peek(p) - '0';
    // Tested before multiplying. With v = 214748364 the digit 7 passes, as (2147483647 - 7) / 10
    // is 214748364, and gives INT32_MAX; the digit 8 lowers the bound to 214748363 and is refused.
    if (v > (INT32_MAX - d) / 10) return false;
    v = v * 10 + d;
    advance(p, 1);
  }
  *out = negative ? -v : v;
  return true;
}

// "_" is 0, digits and "_" are value + 1; -1 when malformed or when value + 1 would not fit.
int32_t parse_compact_number(cxx_parser *p) {
  if (check_char(p, '_')) return 0;
  if (peek(p) == 'n') return -1;
  int32_t v;
  if (!is_digit(peek(p)) || !parse_number(p, &v) || !check_char(p, '_')) return -1;
  if (v == INT32_MAX) return -1;
  return v + 1;
}

cxx_node *parse_type(cxx_parser *p);
cxx_node *parse_name(cxx_parser *p, int candidate);
cxx_node *parse_encoding(cxx_parser *p, int top);
cxx_node *parse_expression(cxx_parser *p);
cxx_node *parse_template_args(cxx_parser *p);
cxx_node *parse_template_arg(cxx_parser *p);
cxx_node *parse_unqualified_name(cxx_parser *p, cxx_node *scope, cxx_node *module);
cxx_node *parse_prefix(cxx_parser *p, int candidate);
cxx_node *parse_param_list(cxx_parser *p);
cxx_node *parse_mangled_name(cxx_parser *p, int top);

// The way into an expression from a type, a template argument or a list. The old flag is restored
// rather than cleared, because expressions nest inside types that are themselves part of an
// expression.
cxx_node *parse_expression_flagged(cxx_parser *p) {
  int saved = p->in_expression;
  p->in_expression = 1;
  cxx_node *e = parse_expression(p);
  p->in_expression = saved;
  return e;
}

cxx_node *parse_source_name(cxx_parser *p) {
  int32_t len;
  // Rejects an empty name, a negative length ("n3") and one that runs past the input, so the text
  // taken below lies inside the input. "3foo" passes with length 3.
  if (!parse_number(p, &len) || len < 1 || size_t(len) > remaining(p)) return nullptr;
  const char *text = p->position;
  advance(p, size_t(len));
  // In the Java variant one '$' directly after a name is skipped and does not become part of it.
  if ((p->options & DEMANGLE_OPT_JAVA) && peek(p) == '$') advance(p, 1);
  cxx_node *n;
  // The length test comes first, so the bytes compared, up to text[9], belong to this name.
  // "12_GLOBAL__N_1" matches with '_' as separator and prints as the anonymous namespace.
  if (len >= 10 && memcmp(text, "_GLOBAL_", 8) == 0 &&
      (text[8] == '.' || text[8] == '_' || text[8] == '$') && text[9] == 'N') {
    grow(p, 22 - len);
    n = new_name(p, "(anonymous namespace)", 21);
  } else {
    n = new_name(p, text, len);
  }
  // Each source name becomes the candidate class name. In "N1AC1Ev" the constructor C1 takes its
  // name from the "1A" read just before it.
  p->last_name = n;
  return n;
}

// 'T' then "_" or number "_".
cxx_node *parse_template_param(cxx_parser *p) {
  if (!check_char(p, 'T')) return nullptr;
  int32_t n = parse_compact_number(p);
  if (n < 0) return nullptr;
  // Holds just the index, 0 for "T_" and 1 for "T0_"; no argument is looked up during the parse.
  return new_number_node(p, CXX_NODE_TEMPLATE_PARAM_REF, n, nullptr);
}

// Optional, so its absence is success. The short form is "_5"; the long form "__12_" needs its
// closing '_' from 10 upwards. The value is checked but not kept, so it does not show in the tree.
bool parse_discriminator(cxx_parser *p) {
  if (!check_char(p, '_')) return true;
  bool long_form = check_char(p, '_');
  int32_t v;
  if (!parse_number(p, &v) || v < 0) return false;
  if (long_form && v >= 10 && !check_char(p, '_')) return false;
  return true;
}

// The caller has already seen the opening letter, 'I' or, for an argument pack, 'J'; it is skipped
// unread.
cxx_node *parse_template_args_after_i(cxx_parser *p) {
  advance(p, 1);
  return parse_template_args(p);
}

// One entry of the standard abbreviations, or a back reference.
cxx_node *parse_substitution(cxx_parser *p, int prefix) {
  // prefix is nonzero when the call comes from parse_prefix, where a constructor or destructor may
  // follow. A back reference returns the recorded node itself, not a copy, so the result may be
  // shared between several places in the tree.
  if (!check_char(p, 'S')) return nullptr;
  char c = peek(p);
  if (c == '_' || is_digit(c) || is_upper(c)) {
    uint64_t id = 0;
    if (c != '_') {
      // Base 36 with digits before capitals, and "S_" takes the first slot: "S_" is 0, "S0_" is 1,
      // "SZ_" is 36 and "S10_" is 37.
      uint32_t v = 0;
      for (;;) {
        c = peek(p);
        if (c == '_') break;
        uint32_t d;
        if (is_digit(c))
          d = uint32_t(c - '0');
        else if (is_upper(c))
          d = uint32_t(c - 'A' + 10);
        else
          return nullptr;
        if (v > (UINT32_MAX - d) / 36) return nullptr;
        v = v * 36 + d;
        advance(p, 1);
      }
      // Widened before the + 1, so that the largest 32-bit value does not wrap round to entry 0.
      id = uint64_t(v) + 1;
    }
    advance(p, 1);  // the '_'
    // Only components that are already complete can be referred to; a forward reference ends the
    // parse.
    if (id >= uint64_t(p->substitution_count)) return nullptr;
    return p->substitutions[id];
  }
  if (!is_lower(c)) return nullptr;
  const std_abbreviation *row = nullptr;
  for (const auto &r : kStdAbbreviations)
    if (r.letter == c) row = &r;
  if (!row) return nullptr;
  advance(p, 1);
  bool full = (p->options & DEMANGLE_OPT_VERBOSE) != 0;
  // A constructor or destructor follows, so the class is spelled out in full even without the
  // verbose option; "std::string" then appears as the basic_string template.
  if (prefix && (peek(p) == 'C' || peek(p) == 'D')) full = true;
  // Gives a following constructor or destructor the name of the real class: after "Ss" it is
  // basic_string, not string. "St" has no such name and leaves last_name as it was.
  if (row->ctor_name) {
    cxx_node *ln = alloc_node(p, CXX_NODE_STD_ABBREVIATION);
    if (!ln) return nullptr;
    ln->a.text = row->ctor_name;
    ln->b.length = row->ctor_length;
    p->last_name = ln;
  }
  cxx_node *n = alloc_node(p, CXX_NODE_STD_ABBREVIATION);
  if (!n) return nullptr;
  n->a.text = full ? row->full_text : row->short_text;
  n->b.length = full ? row->full_length : row->short_length;
  grow(p, n->b.length);
  if (peek(p) == 'B') {
    // parse_source_name would make the tag the current class name, so the old one is kept across
    // the loop.
    cxx_node *saved = p->last_name;
    while (check_char(p, 'B')) {
      cxx_node *tag = parse_source_name(p);
      n = new_node(p, CXX_NODE_ABI_TAG, n, tag);
      if (!n) return nullptr;
    }
    p->last_name = saved;
    // An abbreviation with a tag is a new component and takes a back reference number; without a
    // tag it takes none.
    if (!add_substitution(p, n)) return nullptr;
  }
  return n;
}

// Binary search that compares bytes as unsigned, which is also the order of the table: capitals
// sort before small letters, so "dV" comes before "da". A row out of place would make operators
// near it impossible to find.
const cxx_operator_row *find_operator(char c1, char c2) {
  int lo = 0, hi = CXX_OPERATOR_ROWS;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    const cxx_operator_row *r = &cxx_operator_table[mid];
    if (r->code[0] == c1 && r->code[1] == c2) return r;
    if (uint8_t(r->code[0]) < uint8_t(c1) ||
        (r->code[0] == c1 && uint8_t(r->code[1]) < uint8_t(c2)))
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// Accepts null, so the result of parse_operator_name can be tested before it is known to have
// succeeded.
inline bool is_operator(const cxx_node *n, const char *code) {
  return n && n->kind == CXX_NODE_OPERATOR && n->a.op->code[0] == code[0] &&
         n->a.op->code[1] == code[1];
}

// Consumes two bytes and then tells three forms apart: a vendor operator, "cv" with a type, and a
// code from the table. A NUL is not stepped over.
cxx_node *parse_operator_name(cxx_parser *p) {
  char c1 = peek(p);
  if (c1) advance(p, 1);
  char c2 = peek(p);
  if (c2) advance(p, 1);
  // The digit is the operand count and a source name follows: "v23foo" is the operator foo with
  // two operands.
  if (c1 == 'v' && is_digit(c2)) {
    cxx_node *name = parse_source_name(p);
    if (!name) return nullptr;
    return new_number_node(p, CXX_NODE_VENDOR_OPERATOR, c2 - '0', name);
  }
  if (c1 == 'c' && c2 == 'v') {
    int saved = p->in_conversion;
    // Outside an expression "cv" names a conversion operator, inside one it is a cast. The flag
    // must be set before parse_type runs, and the node kind must be taken from it before the saved
    // value goes back.
    p->in_conversion = !p->in_expression;
    cxx_node *t = parse_type(p);
    uint32_t kind = p->in_conversion ? CXX_NODE_CONVERSION : CXX_NODE_CAST;
    p->in_conversion = saved;
    return new_node(p, kind, t, nullptr);
  }
  const cxx_operator_row *row = find_operator(c1, c2);
  if (!row) return nullptr;
  cxx_node *n = alloc_node(p, CXX_NODE_OPERATOR);
  if (!n) return nullptr;
  n->a.op = row;
  return n;
}

// 'T' introduced template parameter declarations of closures and their heads.
cxx_node *parse_template_param_decl(cxx_parser *p, bool *error) {
  // A null result with *error unset means that no declaration starts here, which ends the callers'
  // loops. A null result with *error set means malformed input and must stop the parse.
  if (peek(p) != 'T') return nullptr;
  depth_guard g(p);
  if (!g.ok) {
    *error = true;
    return nullptr;
  }
  char c = peek_at(p, 1);
  cxx_node *n = nullptr;
  switch (c) {
    case 'y':
      advance(p, 2);
      n = new_node(p, CXX_NODE_TYPE_PARAM_DECL, nullptr, nullptr);
      break;
    case 'n':
      advance(p, 2);
      n = new_node(p, CXX_NODE_NON_TYPE_PARAM_DECL, parse_type(p), nullptr);
      break;
    // A template template parameter: its own declarations are chained through the right link up to
    // 'E'. An empty chain or a missing 'E' leaves n null, which is turned into an error below the
    // switch.
    case 't': {
      advance(p, 2);
      cxx_node *first = nullptr, *last = nullptr;
      for (;;) {
        cxx_node *d = parse_template_param_decl(p, error);
        if (*error) return nullptr;
        if (!d) break;
        if (last)
          last->b.right = d;
        else
          first = d;
        last = d;
      }
      if (!first || !check_char(p, 'E')) break;
      cxx_node *head = new_node(p, CXX_NODE_TEMPLATE_HEAD, first, nullptr);
      n = new_node(p, CXX_NODE_TEMPLATE_PARAM_DECL, head, nullptr);
      break;
    }
    case 'p': {
      advance(p, 2);
      cxx_node *d = parse_template_param_decl(p, error);
      if (*error) return nullptr;
      n = new_node(p, CXX_NODE_PACK_PARAM_DECL, d, nullptr);
      break;
    }
    // Any other letter after 'T', such as the '_' of "T_", belongs to an ordinary parameter type.
    // Nothing has been consumed, so the caller can read it again as a type.
    default:
      return nullptr;
  }
  if (!n) *error = true;
  return n;
}

// Reads optional template parameter declarations, the parameter list, 'E' and the number. "UlvE_"
// is closure 0 and "UlvE0_" closure 1. The list may not be empty; a closure with no parameters has
// "v".
cxx_node *parse_closure_type(cxx_parser *p) {
  advance(p, 2);  // "Ul"
  cxx_node *head = nullptr, *last = nullptr;
  for (;;) {
    bool error = false;
    cxx_node *d = parse_template_param_decl(p, &error);
    if (error) return nullptr;
    if (!d) break;
    if (!head) {
      head = new_node(p, CXX_NODE_TEMPLATE_HEAD, d, nullptr);
      if (!head) return nullptr;
    } else {
      // The right link of a declaration is still free and serves as the chain to the next one.
      last->b.right = d;
    }
    last = d;
  }
  cxx_node *list = parse_param_list(p);
  if (!list) return nullptr;
  cxx_node *operand = list;
  // With a template head the closure node points at the head and the head's right link at the
  // parameters; without one it points at the parameters directly.
  if (head) {
    head->b.right = list;
    operand = head;
  }
  if (!check_char(p, 'E')) return nullptr;
  int32_t num = parse_compact_number(p);
  if (num < 0) return nullptr;
  return new_node_number(p, CXX_NODE_CLOSURE_TYPE, operand, num);
}

// Adds itself to the substitutions, which parse_closure_type does not do.
cxx_node *parse_unnamed_type(cxx_parser *p) {
  advance(p, 2);  // "Ut"
  int32_t num = parse_compact_number(p);
  if (num < 0) return nullptr;
  cxx_node *n = new_number_node(p, CXX_NODE_UNNAMED_TYPE, num, nullptr);
  if (!add_substitution(p, n)) return nullptr;
  return n;
}

// Reads one name component and wraps it from the inside out: module, ABI tags, friend, then scope.
// The scope must be outermost, because later walks such as is_ctor_dtor_or_conversion expect the
// last component in the right link of a qualified name.
cxx_node *parse_unqualified_name(cxx_parser *p, cxx_node *scope, cxx_node *module) {
  depth_guard g(p);
  if (!g.ok) return nullptr;
  // Each 'W' takes the module so far as its parent, and each step is recorded, so a dotted module
  // name yields one substitution per part.
  while (check_char(p, 'W')) {
    bool partition = check_char(p, 'P');
    cxx_node *name = parse_source_name(p);
    module =
        new_node(p, partition ? CXX_NODE_MODULE_PARTITION : CXX_NODE_MODULE_NAME, module, name);
    if (!add_substitution(p, module)) return nullptr;
  }
  bool friend_name = check_char(p, 'F');
  char c = peek(p);
  cxx_node *ret = nullptr;
  if (is_digit(c)) {
    ret = parse_source_name(p);
  } else if (is_lower(c)) {
    int saved = p->in_expression;
    // "on" introduces an operator name inside an expression. Clearing the flag makes a "cv" after
    // it read as the name of a conversion operator instead of a cast.
    if (c == 'o' && peek_at(p, 1) == 'n') {
      advance(p, 2);
      p->in_expression = 0;
    }
    ret = parse_operator_name(p);
    p->in_expression = saved;
    // A literal operator is followed by its suffix, which becomes the operand of the operator
    // node.
    if (is_operator(ret, "li")) ret = new_node(p, CXX_NODE_UNARY_EXPR, ret, parse_source_name(p));
  } else if (c == 'D' && peek_at(p, 1) == 'C') {
    // A structured binding has no name of its own: its identifiers are chained through the right
    // link up to 'E', and there must be at least one.
    advance(p, 2);
    cxx_node *last = nullptr;
    do {
      cxx_node *cell = new_node(p, CXX_NODE_STRUCTURED_BINDING, parse_source_name(p), nullptr);
      if (!cell) return nullptr;
      if (last)
        last->b.right = cell;
      else
        ret = cell;
      last = cell;
    } while (!check_char(p, 'E'));
  } else if (c == 'C' || c == 'D') {
    // A constructor or destructor carries no name in the input, so without a class name read
    // earlier it is malformed.
    if (!p->last_name) return nullptr;
    int32_t kind = 0;
    if (c == 'C') {
      bool inheriting = peek_at(p, 1) == 'I';
      advance(p, inheriting ? 2 : 1);
      char d = peek(p);
      if (d < '1' || d > '5') return nullptr;
      kind = d - '0';
      advance(p, 1);
      // An inheriting constructor names a type after its digit. It is read in order to get past it
      // and is not linked into the tree.
      if (inheriting && !parse_type(p)) return nullptr;
      if (!p->last_name) return nullptr;
      grow(p, p->last_name->b.length);
      ret = new_number_node(p, CXX_NODE_CONSTRUCTOR, kind, p->last_name);
    } else {
      advance(p, 1);
      // Here the kind is not the digit itself: '0', '1' and '2' become 1, 2 and 3, while '4' and
      // '5' keep their value and '3' is refused. The kind is therefore never 0, which
      // cxx_destructor_kind returns for no destructor.
      switch (peek(p)) {
        case '0':
          kind = 1;
          break;
        case '1':
          kind = 2;
          break;
        case '2':
          kind = 3;
          break;
        case '4':
          kind = 4;
          break;
        case '5':
          kind = 5;
          break;
        default:
          return nullptr;
      }
      advance(p, 1);
      grow(p, p->last_name->b.length);
      ret = new_number_node(p, CXX_NODE_DESTRUCTOR, kind, p->last_name);
    }
  } else if (c == 'U') {
    char c2 = peek_at(p, 1);
    if (c2 == 't')
      ret = parse_unnamed_type(p);
    else if (c2 == 'l')
      ret = parse_closure_type(p);
    else
      return nullptr;
  } else if (c == 'L') {
    // The 'L' and the optional discriminator after the name are dropped; just the source name
    // reaches the tree.
    advance(p, 1);
    ret = parse_source_name(p);
    if (ret && !parse_discriminator(p)) return nullptr;
  } else {
    return nullptr;
  }
  if (!ret) return nullptr;
  if (module) ret = new_node(p, CXX_NODE_MODULE_ENTITY, ret, module);
  if (ret && peek(p) == 'B') {
    // Tags are read as source names. In "N1AB3tagC1Ev" the constructor must still be called A, so
    // the class name is put back after the tags.
    cxx_node *saved = p->last_name;
    while (ret && check_char(p, 'B'))
      ret = new_node(p, CXX_NODE_ABI_TAG, ret, parse_source_name(p));
    p->last_name = saved;
  }
  if (ret && friend_name) ret = new_node(p, CXX_NODE_FRIEND, ret, nullptr);
  if (ret && scope) ret = new_node(p, CXX_NODE_QUALIFIED_NAME, scope, ret);
  return ret;
}

// Reads components from left to right, each new node wrapping the prefix so far, and returns at
// 'E' without consuming it. With candidate set each proper prefix is recorded but the complete
// name is not: "N1A1B1CE" records A and A::B here and leaves A::B::C to parse_name.
cxx_node *parse_prefix(cxx_parser *p, int candidate) {
  cxx_node *ret = nullptr;
  for (;;) {
    char c = peek(p);
    if (c == '\0') return nullptr;
    cxx_node *dc;
    bool add = true;
    if (c == 'D' && (peek_at(p, 1) == 'T' || peek_at(p, 1) == 't')) {
      // A decltype can only open a prefix, and so can a template parameter or an ordinary
      // substitution below.
      if (ret) return nullptr;
      dc = parse_type(p);
    } else if (c == 'I') {
      if (!ret) return nullptr;
      dc = new_node(p, CXX_NODE_TEMPLATE_INSTANCE, ret, parse_template_args_after_i(p));
    } else if (c == 'T') {
      if (ret) return nullptr;
      dc = parse_template_param(p);
    } else if (c == 'M') {
      advance(p, 1);
      // Skips the letter and goes round without a component, so nothing is recorded for it.
      continue;
    } else if (c == 'S') {
      cxx_node *sub = parse_substitution(p, 1);
      if (!sub) return nullptr;
      // A module substitution qualifies the name that follows it and is no scope by itself, so the
      // name is read at once with the module attached.
      if (sub->kind == CXX_NODE_MODULE_NAME || sub->kind == CXX_NODE_MODULE_PARTITION) {
        dc = parse_unqualified_name(p, ret, sub);
      } else {
        if (ret) return nullptr;
        dc = sub;
        // A back reference already has its number; recording it again would shift the later ones.
        add = false;
      }
    } else {
      dc = parse_unqualified_name(p, ret, nullptr);
    }
    if (!dc) return nullptr;
    ret = dc;
    if (peek(p) == 'E') return ret;
    if (add && candidate && !add_substitution(p, ret)) return nullptr;
  }
}

// cv-qualifiers, noexcept and throw specifications in front of a type or a method. Returns
// the innermost empty slot of the chain (the caller fills it) or null on failure.
cxx_node **parse_qualifiers(cxx_parser *p, cxx_node **slot, bool member) {
  // Remembered so that the chain can be walked once more when a function type turns out to follow.
  cxx_node **start = slot;
  for (;;) {
    char c = peek(p);
    uint32_t kind;
    cxx_node *right = nullptr;
    if (c == 'r') {
      advance(p, 1);
      kind = member ? CXX_NODE_RESTRICT_THIS : CXX_NODE_RESTRICT;
      grow(p, 9);
    } else if (c == 'V') {
      advance(p, 1);
      kind = member ? CXX_NODE_VOLATILE_THIS : CXX_NODE_VOLATILE;
      grow(p, 9);
    } else if (c == 'K') {
      advance(p, 1);
      kind = member ? CXX_NODE_CONST_THIS : CXX_NODE_CONST;
      grow(p, 6);
    } else if (c == 'D') {
      char c2 = peek_at(p, 1);
      // "Dx", "Do", "DO" and "Dw" qualify a function: transaction_safe, plain noexcept, noexcept
      // with an expression, and a throw list; the last two end with 'E'. Any other 'D' code is a
      // type of its own and is left unread.
      if (c2 == 'x') {
        advance(p, 2);
        kind = CXX_NODE_TRANSACTION_SAFE;
        grow(p, 17);
      } else if (c2 == 'o') {
        advance(p, 2);
        kind = CXX_NODE_NOEXCEPT;
        grow(p, 9);
      } else if (c2 == 'O') {
        advance(p, 2);
        right = parse_expression_flagged(p);
        if (!right || !check_char(p, 'E')) return nullptr;
        kind = CXX_NODE_NOEXCEPT;
        grow(p, 11);
      } else if (c2 == 'w') {
        advance(p, 2);
        right = parse_param_list(p);
        if (!right || !check_char(p, 'E')) return nullptr;
        kind = CXX_NODE_THROW_SPEC;
        grow(p, 8);
      } else {
        break;
      }
    } else {
      break;
    }
    *slot = new_node(p, kind, nullptr, right);
    if (!*slot) return nullptr;
    // The next qualifier goes inside this one, so the first in the input is the outermost: "VKi"
    // becomes volatile around const around int.
    slot = &(*slot)->a.left;
  }
  if (!member && peek(p) == 'F') {
    // Qualifiers in front of a function type qualify the function.
    for (cxx_node **s = start; s != slot; s = &(*s)->a.left) {
      switch ((*s)->kind) {
        case CXX_NODE_RESTRICT:
          (*s)->kind = CXX_NODE_RESTRICT_THIS;
          break;
        case CXX_NODE_VOLATILE:
          (*s)->kind = CXX_NODE_VOLATILE_THIS;
          break;
        case CXX_NODE_CONST:
          (*s)->kind = CXX_NODE_CONST_THIS;
          break;
        default:
          break;
      }
    }
  }
  return slot;
}

// Reads 'N', qualifiers, a prefix and 'E'. The qualifiers come before the name in the input and
// wrap the finished name in the tree.
cxx_node *parse_nested_name(cxx_parser *p) {
  advance(p, 1);  // 'N'
  cxx_node *ret = nullptr;
  cxx_node **slot = &ret;
  cxx_node *ref = nullptr;
  if (check_char(p, 'H')) {
    ref = new_node(p, CXX_NODE_EXPLICIT_OBJECT, nullptr, nullptr);
    if (!ref) return nullptr;
  } else {
    slot = parse_qualifiers(p, &ret, true);
    if (!slot) return nullptr;
    // The reference qualifier is read before the name but must enclose the cv-qualifiers, so the
    // node is made now and linked after the prefix is complete. "NKR1A1fE" becomes the reference
    // node around const around A::f.
    if (check_char(p, 'R')) {
      ref = new_node(p, CXX_NODE_LVALUE_REF_THIS, nullptr, nullptr);
      grow(p, 2);
    } else if (check_char(p, 'O')) {
      ref = new_node(p, CXX_NODE_RVALUE_REF_THIS, nullptr, nullptr);
      grow(p, 3);
    }
  }
  *slot = parse_prefix(p, 1);
  if (!*slot) return nullptr;
  if (ref) {
    ref->a.left = ret;
    ret = ref;
  }
  if (!check_char(p, 'E')) return nullptr;
  return ret;
}

// These two carry a number of their own, so parse_local_name reads no discriminator after them.
bool is_closure_or_unnamed(const cxx_node *n) {
  return n && (n->kind == CXX_NODE_CLOSURE_TYPE || n->kind == CXX_NODE_UNNAMED_TYPE);
}

cxx_node *parse_local_name(cxx_parser *p) {
  advance(p, 1);  // 'Z'
  // The enclosing function is parsed with top = 0, so its parameters are read whatever the options
  // say; the 'E' that closes it could not be found otherwise.
  cxx_node *enc = parse_encoding(p, 0);
  if (!enc || !check_char(p, 'E')) return nullptr;
  cxx_node *entity;
  if (check_char(p, 's')) {
    if (!parse_discriminator(p)) return nullptr;
    entity = new_name(p, "string literal", 14);
  } else if (check_char(p, 'd')) {
    int32_t num = parse_compact_number(p);
    if (num < 0) return nullptr;
    entity = parse_name(p, 0);
    if (entity && !is_closure_or_unnamed(entity) && !parse_discriminator(p)) return nullptr;
    if (!entity) return nullptr;
    entity = new_node_number(p, CXX_NODE_DEFAULT_ARGUMENT, entity, num);
  } else {
    entity = parse_name(p, 0);
    if (entity && !is_closure_or_unnamed(entity) && !parse_discriminator(p)) return nullptr;
  }
  if (!entity) return nullptr;
  // The enclosing function serves as a scope here, so its return type is taken out of the tree; a
  // template function would otherwise keep it.
  if (enc->kind == CXX_NODE_TYPED_NAME && enc->b.right &&
      enc->b.right->kind == CXX_NODE_FUNCTION_TYPE)
    enc->b.right->a.left = nullptr;
  return new_node(p, CXX_NODE_LOCAL_NAME, enc, entity);
}

// candidate tells whether the finished name takes a substitution number: parse_type_inner passes
// 1, while encodings and special names pass 0.
cxx_node *parse_name(cxx_parser *p, int candidate) {
  depth_guard g(p);
  if (!g.ok) return nullptr;
  cxx_node *dc = nullptr;
  bool as_is = false;  // a substitution returned as it is
  switch (peek(p)) {
    case 'N':
      dc = parse_nested_name(p);
      break;
    case 'Z':
      dc = parse_local_name(p);
      break;
    case 'U':
      dc = parse_unqualified_name(p, nullptr, nullptr);
      break;
    case 'S': {
      cxx_node *module = nullptr;
      bool after_std = false;
      // "St" is taken apart here, not in parse_substitution, because it is the scope of the next
      // name and no name by itself.
      if (peek_at(p, 1) == 't') {
        advance(p, 2);
        dc = new_name(p, "std", 3);
        if (!dc) return nullptr;
        grow(p, 3);
        after_std = true;
      }
      if (peek(p) == 'S') {
        cxx_node *sub = parse_substitution(p, 0);
        if (!sub) return nullptr;
        if (sub->kind == CXX_NODE_MODULE_NAME || sub->kind == CXX_NODE_MODULE_PARTITION) {
          module = sub;
        } else {
          // After "St" only a module reference may come before the name; any other substitution
          // would be a second scope.
          if (after_std) return nullptr;
          dc = sub;
          as_is = true;
        }
      }
      if (!as_is) {
        dc = parse_unqualified_name(p, dc, module);
        if (dc && peek(p) == 'I') {
          // The template gets its number before its arguments are read, and they may add numbers
          // of their own. As a type, "St6vectorIiE" gives std::vector the first number and
          // std::vector<int> the second.
          if (!add_substitution(p, dc)) return nullptr;
          dc = new_node(p, CXX_NODE_TEMPLATE_INSTANCE, dc, parse_template_args_after_i(p));
        }
      } else if (peek(p) == 'I') {
        dc = new_node(p, CXX_NODE_TEMPLATE_INSTANCE, dc, parse_template_args_after_i(p));
        // The template itself was already recorded; its instance is a new component and has to be
        // added below.
        as_is = false;
      }
      break;
    }
    default:
      dc = parse_unqualified_name(p, nullptr, nullptr);
      if (dc && peek(p) == 'I') {
        if (!add_substitution(p, dc)) return nullptr;
        dc = new_node(p, CXX_NODE_TEMPLATE_INSTANCE, dc, parse_template_args_after_i(p));
      }
      break;
  }
  if (!dc) return nullptr;
  if (candidate && !as_is && !add_substitution(p, dc)) return nullptr;
  return dc;
}

// After the counter has gone up there is no early return: failures leave ret null and run down to
// the decrement, so the count stays balanced.
cxx_node *parse_function_type(cxx_parser *p) {
  bool limited = !(p->options & DEMANGLE_OPT_UNLIMITED_DEPTH);
  if (limited) {
    if (p->function_depth > kMaxFunctionDepth) return nullptr;
    ++p->function_depth;
  }
  cxx_node *ret = nullptr;
  advance(p, 1);  // 'F'
  // The two optional marks are accepted and leave no trace in the tree.
  check_char(p, 'Y');
  check_char(p, 'J');
  cxx_node *rt = parse_type(p);
  cxx_node *params = rt ? parse_param_list(p) : nullptr;
  if (rt && params) {
    ret = new_node(p, CXX_NODE_FUNCTION_TYPE, rt, params);
    // parse_param_list stops in front of an 'R' or 'O' that is followed by 'E', so the reference
    // qualifier is still unread here.
    if (ret && check_char(p, 'R')) {
      grow(p, 2);
      ret = new_node(p, CXX_NODE_LVALUE_REF_THIS, ret, nullptr);
    } else if (ret && check_char(p, 'O')) {
      grow(p, 3);
      ret = new_node(p, CXX_NODE_RVALUE_REF_THIS, ret, nullptr);
    }
    if (ret && !check_char(p, 'E')) ret = nullptr;
  }
  if (limited) --p->function_depth;
  return ret;
}

cxx_node *parse_param_list(cxx_parser *p) {
  cxx_node *list = nullptr, *last = nullptr;
  int count = 0;
  for (;;) {
    char c = peek(p);
    // None of these bytes is consumed. 'E' closes an enclosing construct, '.' starts a clone
    // suffix and 'Q' a constraint; the caller deals with them.
    if (c == '\0' || c == 'E' || c == '.' || c == 'Q') break;
    // An 'R' or 'O' directly before 'E' has no type to refer to, so it is the reference qualifier
    // of the function and not a parameter.
    if ((c == 'R' || c == 'O') && peek_at(p, 1) == 'E') break;
    cxx_node *t = parse_type(p);
    if (!t) return nullptr;
    cxx_node *cell = new_node(p, CXX_NODE_ARG_LIST, t, nullptr);
    if (!cell) return nullptr;
    if (last)
      last->b.right = cell;
    else
      list = cell;
    last = cell;
    ++count;
  }
  // A function without parameters is written with "v", so an empty list is malformed.
  if (!list) return nullptr;
  // A lone void stands for no parameters: the cell stays and its type is cleared. That keeps "no
  // parameters" apart from the null that means failure. A void in a longer list is left as it is.
  if (count == 1 && list->a.left->kind == CXX_NODE_BUILTIN_TYPE &&
      list->a.left->a.builtin->print_kind == CXX_PRINT_VOID) {
    grow(p, -list->a.left->a.builtin->length);
    list->a.left = nullptr;
  }
  return list;
}

cxx_node *parse_vector_type(cxx_parser *p) {
  cxx_node *dim;
  // "Dv4_f" has the plain number 4 as its dimension; a '_' directly after "Dv" announces an
  // expression instead.
  if (check_char(p, '_')) {
    dim = parse_expression_flagged(p);
  } else {
    int32_t n;
    if (!parse_number(p, &n)) return nullptr;
    dim = new_number_node(p, CXX_NODE_NUMBER, n, nullptr);
  }
  if (!dim || !check_char(p, '_')) return nullptr;
  return new_node(p, CXX_NODE_VECTOR_TYPE, dim, parse_type(p));
}

// row must be a valid index of cxx_builtin_table. parse_type_inner returns these nodes at once, so
// a builtin type takes no substitution number.
cxx_node *builtin_node(cxx_parser *p, int row) {
  cxx_node *n = alloc_node(p, CXX_NODE_BUILTIN_TYPE);
  if (!n) return nullptr;
  n->a.builtin = &cxx_builtin_table[row];
  grow(p, cxx_builtin_table[row].length);
  return n;
}

cxx_node *parse_type_inner(cxx_parser *p) {
  char c = peek(p);
  // The letter selects the row directly: 'i' is index 8, "int". The five letters left out have no
  // text in the table; 'r' and 'u' have cases of their own below, the others fall through to
  // parse_name.
  if (is_lower(c) && c != 'k' && c != 'p' && c != 'q' && c != 'r' && c != 'u') {
    advance(p, 1);
    return builtin_node(p, c - 'a');
  }
  cxx_node *ret = nullptr;
  char c2 = peek_at(p, 1);
  switch (c) {
    case 'r':
    case 'V':
    case 'K':
    qualifiers : {
      cxx_node *chain = nullptr;
      // The chain is recorded as one component at the end: "VKi" adds one entry, not one per
      // qualifier. A function type is parsed directly and not through parse_type, which would give
      // the unqualified function a number as well.
      cxx_node **slot = parse_qualifiers(p, &chain, false);
      if (!slot) return nullptr;
      *slot = peek(p) == 'F' ? parse_function_type(p) : parse_type(p);
      if (!*slot) return nullptr;
      // parse_function_type returns the reference qualifier outermost. For "KFvvRE" the relinking
      // turns const around reference around function into reference around const around function.
      if ((*slot)->kind == CXX_NODE_LVALUE_REF_THIS || (*slot)->kind == CXX_NODE_RVALUE_REF_THIS) {
        // The ref-qualifier of a function type goes outside its cv-qualifiers.
        cxx_node *refq = *slot;
        *slot = refq->a.left;
        refq->a.left = chain;
        chain = refq;
      }
      ret = chain;
      break;
    }
    case 'F':
      ret = parse_function_type(p);
      break;
    case 'A': {
      advance(p, 1);
      cxx_node *dim = nullptr;
      // The bound is left empty ("A_i"), kept as the digits of the input ("A10_i") or read as an
      // expression. Since the digits stay text, a large bound cannot overflow.
      if (peek(p) == '_') {
        dim = nullptr;
      } else if (is_digit(peek(p))) {
        const char *s = p->position;
        while (is_digit(peek(p))) advance(p, 1);
        dim = new_name(p, s, int32_t(p->position - s));
        if (!dim) return nullptr;
      } else {
        dim = parse_expression_flagged(p);
        if (!dim) return nullptr;
      }
      if (!check_char(p, '_')) return nullptr;
      ret = new_node(p, CXX_NODE_ARRAY_TYPE, dim, parse_type(p));
      break;
    }
    case 'M': {
      advance(p, 1);
      // The class comes first, then the type of the member; the second is not attempted when the
      // first has failed.
      cxx_node *cls = parse_type(p);
      cxx_node *mem = cls ? parse_type(p) : nullptr;
      ret = new_node(p, CXX_NODE_MEMBER_POINTER, cls, mem);
      break;
    }
    case 'P':
    case 'R':
    case 'O':
    case 'C':
    case 'G': {
      advance(p, 1);
      uint32_t kind = c == 'P'   ? CXX_NODE_POINTER
                      : c == 'R' ? CXX_NODE_LVALUE_REFERENCE
                      : c == 'O' ? CXX_NODE_RVALUE_REFERENCE
                      : c == 'C' ? CXX_NODE_COMPLEX
                                 : CXX_NODE_IMAGINARY;
      ret = new_node(p, kind, parse_type(p), nullptr);
      break;
    }
    case 'T': {
      ret = parse_template_param(p);
      if (!ret) return nullptr;
      if (peek(p) == 'I') {
        if (!p->in_conversion) {
          // The parameter itself is a component and must be numbered before the arguments add
          // theirs.
          if (!add_substitution(p, ret)) return nullptr;
          ret = new_node(p, CXX_NODE_TEMPLATE_INSTANCE, ret, parse_template_args_after_i(p));
        } else {
          // A conversion operator's type: the arguments may belong to the operator itself,
          // so they stay only when another argument list follows them.
          const char *pos = p->position;
          // Taken before anything tentative is built. ref was allocated earlier and therefore
          // survives the rewind.
          int nodes = p->node_count, subs = p->substitution_count;
          int32_t exp = p->expansion;
          cxx_node *ref = ret;
          if (!add_substitution(p, ref)) return nullptr;
          cxx_node *args = parse_template_args_after_i(p);
          // With "T_IiE" followed by another 'I' the first list belongs to the type and the second
          // to the operator. With no second list the first is the operator's own, so it is handed
          // back unread.
          if (args && peek(p) == 'I') {
            ret = new_node(p, CXX_NODE_TEMPLATE_INSTANCE, ref, args);
          } else {
            p->position = pos;
            // Setting the counts back drops the nodes and substitutions of the attempt, and later
            // allocations reuse the slots. The parameter is then recorded once, at the end of this
            // function.
            p->node_count = nodes;
            p->substitution_count = subs;
            p->expansion = exp;
            ret = ref;
          }
        }
      }
      break;
    }
    case 'U': {
      advance(p, 1);
      // A vendor qualifier: a name, optional template arguments, then the type it applies to.
      cxx_node *name = parse_source_name(p);
      if (name && peek(p) == 'I')
        name = new_node(p, CXX_NODE_TEMPLATE_INSTANCE, name, parse_template_args_after_i(p));
      if (!name) return nullptr;
      ret = new_node(p, CXX_NODE_VENDOR_QUALIFIER, parse_type(p), name);
      break;
    }
    case 'u':
      advance(p, 1);
      ret = new_node(p, CXX_NODE_VENDOR_TYPE, parse_source_name(p), nullptr);
      break;
    case 'D':
      switch (c2) {
        case 'O':
        case 'o':
        case 'w':
        case 'x':
          // These four codes are function qualifiers, so they take the same path as 'r', 'V' and
          // 'K'.
          goto qualifiers;
        case 'p':
          advance(p, 2);
          ret = new_node(p, CXX_NODE_PACK_EXPANSION, parse_type(p), nullptr);
          break;
        case 'v':
          advance(p, 2);
          ret = parse_vector_type(p);
          break;
        case 'T':
        case 't': {
          advance(p, 2);
          cxx_node *e = parse_expression_flagged(p);
          if (!e || !check_char(p, 'E')) return nullptr;
          ret = new_node(p, CXX_NODE_DECLTYPE, e, nullptr);
          break;
        }
        case 'a':
          advance(p, 2);
          // This return, like the others in this switch, skips the add_substitution call at the
          // end, so these types take no number.
          return new_name(p, "auto", 4);
        case 'c':
          advance(p, 2);
          return new_name(p, "decltype(auto)", 14);
        case 'f':
          advance(p, 2);
          // The literal row numbers from here on follow the order of cxx_builtin_table, where 26
          // is decimal32. A row inserted before them would make these codes print the wrong type.
          return builtin_node(p, 26);
        case 'd':
          advance(p, 2);
          return builtin_node(p, 27);
        case 'e':
          advance(p, 2);
          return builtin_node(p, 28);
        case 'h':
          advance(p, 2);
          return builtin_node(p, 29);
        case 'u':
          advance(p, 2);
          return builtin_node(p, 30);
        case 's':
          advance(p, 2);
          return builtin_node(p, 31);
        case 'i':
          advance(p, 2);
          return builtin_node(p, 32);
        case 'n':
          advance(p, 2);
          return builtin_node(p, CXX_BUILTIN_NULLPTR);
        case 'F': {
          advance(p, 2);
          int32_t width;
          if (!parse_number(p, &width)) return nullptr;
          // "DF16b" is std::bfloat16_t; no other width exists with that suffix.
          if (peek(p) == 'b') {
            if (width != 16) return nullptr;
            advance(p, 1);
            return builtin_node(p, CXX_BUILTIN_BFLOAT16);
          }
          char s = peek(p);
          // "DF16_" stands for _Float16 and "DF32x" for _Float32x. The node keeps the width and
          // the 'x' next to the shared "_Float" row.
          if (s != '_' && s != 'x') return nullptr;
          advance(p, 1);
          // The width is kept in 16 bits; anything else is no extended float type.
          if (width < 1 || width > 65535) return nullptr;
          cxx_node *n = alloc_node(p, CXX_NODE_EXTENDED_FLOAT);
          if (!n) return nullptr;
          n->a.builtin = &cxx_builtin_table[CXX_BUILTIN_FLOAT_N];
          n->b.fl.width = uint16_t(width);
          n->b.fl.suffix = s == 'x' ? 'x' : '\0';
          grow(p, 6 + 5);
          return n;
        }
        default:
          return nullptr;
      }
      break;
    default:
      // parse_name records the name itself where needed, so this returns instead of reaching the
      // call below, which would number it twice.
      return parse_name(p, 1);
  }
  // Common exit of the compound types. The type is added after its parts, so in "PKc" const char
  // has a lower number than the pointer to it.
  if (!ret || !add_substitution(p, ret)) return nullptr;
  return ret;
}

// Nested types come back through this wrapper, so each level is counted against both the depth and
// the step limit.
cxx_node *parse_type(cxx_parser *p) {
  depth_guard g(p);
  if (!g.ok) return nullptr;
  return parse_type_inner(p);
}

cxx_node *parse_template_args(cxx_parser *p) {
  depth_guard g(p);
  if (!g.ok) return nullptr;
  // "IE" is an empty argument list: one cell with both links null, so that it cannot be taken for
  // a failure.
  if (check_char(p, 'E')) return new_node(p, CXX_NODE_TEMPLATE_ARG_LIST, nullptr, nullptr);
  // In "N1AI1BEC1Ev" the argument B becomes the last name, but the constructor belongs to A, so
  // the name is put back after the list.
  cxx_node *saved = p->last_name;
  cxx_node *list = nullptr, *last = nullptr;
  for (;;) {
    cxx_node *a = parse_template_arg(p);
    if (!a) return nullptr;
    cxx_node *cell = new_node(p, CXX_NODE_TEMPLATE_ARG_LIST, a, nullptr);
    if (!cell) return nullptr;
    if (last)
      last->b.right = cell;
    else
      list = cell;
    last = cell;
    if (peek(p) == 'Q' || peek(p) == 'E') break;
  }
  cxx_node *ret = list;
  // A constraint may close the list; it wraps the list and must come before the 'E'.
  if (check_char(p, 'Q')) {
    ret = new_node(p, CXX_NODE_CONSTRAINTS, list, parse_expression_flagged(p));
    if (!ret) return nullptr;
  }
  if (!check_char(p, 'E')) return nullptr;
  p->last_name = saved;
  return ret;
}

cxx_node *parse_literal(cxx_parser *p) {
  if (!check_char(p, 'L')) return nullptr;
  // The address or name of an entity is written as an encoding instead of a type with a value; the
  // form without '_' is accepted too.
  if (peek(p) == 'Z' || (peek(p) == '_' && peek_at(p, 1) == 'Z')) {
    advance(p, peek(p) == 'Z' ? 1 : 2);
    cxx_node *enc = parse_encoding(p, 0);
    if (!enc || !check_char(p, 'E')) return nullptr;
    return enc;
  }
  cxx_node *t = parse_type(p);
  if (!t) return nullptr;
  if (t->kind == CXX_NODE_BUILTIN_TYPE) {
    if (t->a.builtin->print_kind != CXX_PRINT_DEFAULT) grow(p, -t->a.builtin->length);
    // The null pointer needs no value, so the type node alone stands for the literal.
    if (t->a.builtin == &cxx_builtin_table[CXX_BUILTIN_NULLPTR] && check_char(p, 'E')) return t;
  }
  bool negative = check_char(p, 'n');
  const char *s = p->position;
  // The value is not interpreted: the text up to the next 'E' is kept as it stands. "Lin5E"
  // becomes a negative literal of type int with the text "5".
  while (peek(p) != 'E') {
    if (peek(p) == '\0') return nullptr;
    advance(p, 1);
  }
  cxx_node *value = p->position > s ? new_name(p, s, int32_t(p->position - s)) : nullptr;
  advance(p, 1);
  return new_node(p, negative ? CXX_NODE_NEGATIVE_LITERAL : CXX_NODE_LITERAL, t, value);
}

cxx_node *parse_template_arg(cxx_parser *p) {
  depth_guard g(p);
  if (!g.ok) return nullptr;
  switch (peek(p)) {
    case 'I':
    case 'J':
      // An argument pack is a list of its own and becomes a single argument of the outer list.
      return parse_template_args_after_i(p);
    case 'L':
      return parse_literal(p);
    case 'X': {
      advance(p, 1);
      cxx_node *e = parse_expression_flagged(p);
      if (!e || !check_char(p, 'E')) return nullptr;
      return e;
    }
    default:
      return parse_type(p);
  }
}

// terminator is 'E' for calls and initialisers and '_' for the placement arguments of new. An
// empty list yields one cell with null links, which keeps it apart from the null of a failure.
cxx_node *parse_expression_list(cxx_parser *p, char terminator) {
  if (check_char(p, terminator)) return new_node(p, CXX_NODE_ARG_LIST, nullptr, nullptr);
  cxx_node *list = nullptr, *last = nullptr;
  for (;;) {
    cxx_node *e = parse_expression_flagged(p);
    if (!e) return nullptr;
    cxx_node *cell = new_node(p, CXX_NODE_ARG_LIST, e, nullptr);
    if (!cell) return nullptr;
    if (last)
      last->b.right = cell;
    else
      list = cell;
    last = cell;
    if (check_char(p, terminator)) return list;
  }
}

// Unlike parse_name this records nothing: a name inside an expression takes no substitution number
// when its arguments follow.
cxx_node *name_with_args(cxx_parser *p, cxx_node *name) {
  if (name && peek(p) == 'I')
    return new_node(p, CXX_NODE_TEMPLATE_INSTANCE, name, parse_template_args_after_i(p));
  return name;
}

// Literals, parameters, names and braced lists are recognised by their first letters. What is left
// is an operator, whose arity decides how many operands follow, with special cases for codes whose
// operands are not plain expressions.
cxx_node *parse_expression_inner(cxx_parser *p) {
  char c = peek(p), c2 = peek_at(p, 1);
  if (c == 'L') return parse_literal(p);
  if (c == 'T') return parse_template_param(p);
  if (c == 'f' && c2 == 'p') {
    advance(p, 2);
    int32_t index;
    // "fpT" is 0, "fp_" is 1 and "fp0_" is 2, so a written number is stored plus two; the test
    // before the addition keeps it from overflowing.
    if (check_char(p, 'T')) {
      index = 0;
    } else if (check_char(p, '_')) {
      index = 1;
    } else {
      int32_t v;
      if (!is_digit(peek(p)) || !parse_number(p, &v) || !check_char(p, '_')) return nullptr;
      if (v > INT32_MAX - 2) return nullptr;
      index = v + 2;
    }
    return new_number_node(p, CXX_NODE_FUNCTION_PARAM_REF, index, nullptr);
  }
  if (c == 'i' && c2 == 'l') {
    advance(p, 2);
    if (remaining(p) < 2) return nullptr;
    return new_node(p, CXX_NODE_BRACED_LIST, nullptr, parse_expression_list(p, 'E'));
  }
  if (c == 't' && c2 == 'l') {
    advance(p, 2);
    cxx_node *t = parse_type(p);
    if (!t || remaining(p) < 2) return nullptr;
    return new_node(p, CXX_NODE_BRACED_LIST, t, parse_expression_list(p, 'E'));
  }
  if ((c == 'o' && c2 == 'n') || is_digit(c)) {
    if (c == 'o') advance(p, 2);
    return name_with_args(p, parse_unqualified_name(p, nullptr, nullptr));
  }
  if (c == 's' && c2 == 'p') {
    advance(p, 2);
    return new_node(p, CXX_NODE_PACK_EXPANSION, parse_expression(p), nullptr);
  }
  if (c == 's' && c2 == 'r') {
    advance(p, 2);
    char n = peek(p);
    cxx_node *scope;
    if (p->unresolved_mode == 0 ||
        !(is_digit(n) || is_lower(n) || n == 'C' || n == 'L' || n == 'U')) {
      scope = parse_type(p);
    } else {
      // Leaves a mark for demangle_core: if the parse fails from here on, reading the scope as a
      // type is worth a second pass.
      p->unresolved_mode = -1;
      scope = parse_prefix(p, 0);
      check_char(p, 'E');
    }
    if (!scope) return nullptr;
    return name_with_args(p, parse_unqualified_name(p, scope, nullptr));
  }
  if (c == 'u') {
    advance(p, 1);
    cxx_node *name = parse_source_name(p);
    if (!name) return nullptr;
    check_char(p, 'I');
    return new_node(p, CXX_NODE_VENDOR_EXPR, name, parse_template_args(p));
  }

  cxx_node *op = parse_operator_name(p);
  if (!op) return nullptr;
  const char *code = "";
  int arity;
  if (op->kind == CXX_NODE_OPERATOR) {
    code = op->a.op->code;
    arity = op->a.op->arity;
    grow(p, op->a.op->length - 2);
    // This sizeof is applied to a type, while "sz" goes on to read an expression.
    if (is_operator(op, "st")) return new_node(p, CXX_NODE_UNARY_EXPR, op, parse_type(p));
  } else if (op->kind == CXX_NODE_VENDOR_OPERATOR) {
    // The count comes from the digit in the name, so values above 3 end in the default case and
    // are refused.
    arity = op->a.number;
  } else if (op->kind == CXX_NODE_CAST) {
    arity = 1;
  } else {
    return nullptr;
  }
  auto is = [&](const char *k) { return code[0] == k[0] && code[1] == k[1]; };
  switch (arity) {
    case 0:
      return new_node(p, CXX_NODE_NULLARY_EXPR, op, nullptr);
    case 1: {
      bool postfix = false;
      // "pp_" is the prefix form and "pp" alone the postfix form. The postfix form is marked by
      // giving the operand twice in a pair node, so both links point to the same subtree.
      if (is("pp") || is("mm")) postfix = !check_char(p, '_');
      cxx_node *operand;
      // A '_' after the cast's type announces a list of arguments up to 'E' instead of one
      // operand.
      if (op->kind == CXX_NODE_CAST && check_char(p, '_'))
        operand = parse_expression_list(p, 'E');
      else if (is("sP"))
        operand = parse_template_args(p);
      else
        operand = parse_expression(p);
      if (postfix) operand = new_node(p, CXX_NODE_BINARY_OPERANDS, operand, operand);
      return new_node(p, CXX_NODE_UNARY_EXPR, op, operand);
    }
    case 2: {
      cxx_node *first;
      // The named casts take a type first, a designated initialiser takes a field name, and a fold
      // takes the operator it folds over; everything else starts with an expression.
      if (is("cc") || is("dc") || is("rc") || is("sc"))
        first = parse_type(p);
      else if (is("di"))
        first = parse_unqualified_name(p, nullptr, nullptr);
      else if (is("fl") || is("fr"))
        first = parse_operator_name(p);
      else
        first = parse_expression(p);
      // After a failure position is not at a meaningful place, so the second operand is not tried.
      if (!first) return nullptr;
      cxx_node *second;
      if (is("cl")) {
        second = parse_expression_list(p, 'E');
      } else if (is("dt") || is("pt")) {
        // The right side of '.' and "->" is normally a bare member name. "sr" and "gs" start a
        // qualified one, which has to be read as an expression.
        char n1 = peek(p), n2 = peek_at(p, 1);
        if ((n1 == 's' && n2 == 'r') || (n1 == 'g' && n2 == 's'))
          second = parse_expression(p);
        else
          second = name_with_args(p, parse_unqualified_name(p, nullptr, nullptr));
      } else {
        second = parse_expression(p);
      }
      return new_node(p, CXX_NODE_BINARY_EXPR, op,
                      new_node(p, CXX_NODE_BINARY_OPERANDS, first, second));
    }
    case 3: {
      cxx_node *first, *second, *third;
      if (is("dX") || is("qu")) {
        first = parse_expression(p);
        second = first ? parse_expression(p) : nullptr;
        third = second ? parse_expression(p) : nullptr;
        if (!third) return nullptr;
      } else if (is("fL") || is("fR")) {
        first = parse_operator_name(p);
        second = first ? parse_expression(p) : nullptr;
        third = second ? parse_expression(p) : nullptr;
        if (!third) return nullptr;
      } else if (is("nw") || is("na")) {
        // Reads placement arguments up to '_', the type, and then an initialiser: "pi" with a
        // list, "il" with a braced list, or a bare 'E' for none. "nw_iE" is new int with neither.
        first = parse_expression_list(p, '_');
        second = first ? parse_type(p) : nullptr;
        if (!second) return nullptr;
        if (peek(p) == 'p' && peek_at(p, 1) == 'i') {
          advance(p, 2);
          third = parse_expression_list(p, 'E');
          if (!third) return nullptr;
        } else if (peek(p) == 'i' && peek_at(p, 1) == 'l') {
          third = parse_expression(p);
          if (!third) return nullptr;
        } else if (check_char(p, 'E')) {
          third = nullptr;
        } else {
          return nullptr;
        }
      } else {
        return nullptr;
      }
      // A node has two links, so the three operands are spread over two nested operand nodes; the
      // third may be null for new without an initialiser.
      return new_node(p, CXX_NODE_TERNARY_EXPR, op,
                      new_node(p, CXX_NODE_TERNARY_OPERANDS_1, first,
                               new_node(p, CXX_NODE_TERNARY_OPERANDS_2, second, third)));
    }
    default:
      return nullptr;
  }
}

cxx_node *parse_expression(cxx_parser *p) {
  depth_guard g(p);
  if (!g.ok) return nullptr;
  return parse_expression_inner(p);
}

// letter is 'h' or 'v' when the caller has already consumed it and 0 when it is still in the
// input, as for covariant thunks. The offsets are checked for form and dropped: for "_ZThn16_" the
// part read here is "n16_".
bool parse_call_offset(cxx_parser *p, char letter) {
  if (letter == 0) {
    letter = peek(p);
    if (letter == 0) return false;
    advance(p, 1);
  }
  int32_t v;
  if (letter == 'h') return parse_number(p, &v) && check_char(p, '_');
  if (letter == 'v')
    return parse_number(p, &v) && check_char(p, '_') && parse_number(p, &v) && check_char(p, '_');
  return false;
}

cxx_node *parse_java_resource(cxx_parser *p) {
  int32_t n;
  if (!parse_number(p, &n) || n <= 1 || !check_char(p, '_')) return nullptr;
  // The announced length includes the '_' just read. "6_a$Sbc" leaves 5 bytes: "a", the two-byte
  // escape for '/', and "bc", which join to "a/bc".
  int32_t count = n - 1;
  cxx_node *joined = nullptr;
  while (count > 0) {
    char c = peek(p);
    cxx_node *piece;
    if (c == '$') {
      // An escape takes two bytes; one that would run past the announced count is malformed.
      if (count < 2) return nullptr;
      char e = peek_at(p, 1);
      // "$$" is a dollar sign, "$S" a slash and "$_" a dot; any other escape is refused.
      int ch = e == '$' ? '$' : e == 'S' ? '/' : e == '_' ? '.' : 0;
      if (!ch) return nullptr;
      piece = new_number_node(p, CXX_NODE_CHARACTER, ch, nullptr);
      advance(p, 2);
      count -= 2;
    } else {
      if (c == '\0') return nullptr;
      const char *s = p->position;
      int32_t len = 0;
      // A plain run ends at the announced count, at the next escape or at the end of the input,
      // whichever comes first.
      while (len < count && peek(p) != '$' && peek(p) != '\0') {
        advance(p, 1);
        ++len;
      }
      piece = new_name(p, s, len);
      count -= len;
    }
    if (!piece) return nullptr;
    joined = joined ? new_node(p, CXX_NODE_CONCATENATION, joined, piece) : piece;
    if (!joined) return nullptr;
  }
  return new_node(p, CXX_NODE_JAVA_RESOURCE, joined, nullptr);
}

// Handles names that begin with 'T' or 'G' and stand for generated objects, not for something
// declared. The second letter decides whether a type, a name or a complete encoding follows.
cxx_node *parse_special_name(cxx_parser *p) {
  grow(p, 20);
  char c = peek(p), c2 = peek_at(p, 1);
  if (c2 == '\0') return nullptr;
  advance(p, 2);
  if (c == 'T') {
    switch (c2) {
      case 'V':
        grow(p, -5);
        return new_node(p, CXX_NODE_VTABLE, parse_type(p), nullptr);
      case 'T':
        grow(p, -10);
        return new_node(p, CXX_NODE_VTT, parse_type(p), nullptr);
      case 'I':
        return new_node(p, CXX_NODE_TYPEINFO, parse_type(p), nullptr);
      case 'S':
        return new_node(p, CXX_NODE_TYPEINFO_NAME, parse_type(p), nullptr);
      case 'F':
        return new_node(p, CXX_NODE_TYPEINFO_FUNCTION, parse_type(p), nullptr);
      case 'J':
        return new_node(p, CXX_NODE_JAVA_CLASS, parse_type(p), nullptr);
      case 'H':
        return new_node(p, CXX_NODE_TLS_INIT, parse_name(p, 0), nullptr);
      case 'W':
        return new_node(p, CXX_NODE_TLS_WRAPPER, parse_name(p, 0), nullptr);
      case 'A':
        return new_node(p, CXX_NODE_TEMPLATE_PARAM_OBJECT, parse_template_arg(p), nullptr);
      case 'h':
        if (!parse_call_offset(p, 'h')) return nullptr;
        return new_node(p, CXX_NODE_NONVIRTUAL_THUNK, parse_encoding(p, 0), nullptr);
      case 'v':
        if (!parse_call_offset(p, 'v')) return nullptr;
        return new_node(p, CXX_NODE_VIRTUAL_THUNK, parse_encoding(p, 0), nullptr);
      case 'c':
        // A covariant thunk has two adjustments, each with its own letter, before the target
        // function.
        if (!parse_call_offset(p, 0) || !parse_call_offset(p, 0)) return nullptr;
        return new_node(p, CXX_NODE_COVARIANT_THUNK, parse_encoding(p, 0), nullptr);
      // The derived class comes first in the input and the base second; the node stores them the
      // other way round. The offset between them must be well formed but is not kept.
      case 'C': {
        cxx_node *derived = parse_type(p);
        int32_t offset;
        if (!derived || !parse_number(p, &offset) || offset < 0 || !check_char(p, '_'))
          return nullptr;
        cxx_node *base = parse_type(p);
        return new_node(p, CXX_NODE_CONSTRUCTION_VTABLE, base, derived);
      }
      default:
        return nullptr;
    }
  }
  if (c == 'G') {
    switch (c2) {
      case 'V':
        return new_node(p, CXX_NODE_GUARD_VARIABLE, parse_name(p, 0), nullptr);
      case 'R': {
        cxx_node *name = parse_name(p, 0);
        int32_t n;
        if (!name || !parse_number(p, &n)) return nullptr;
        cxx_node *num = new_number_node(p, CXX_NODE_NUMBER, n, nullptr);
        return new_node(p, CXX_NODE_REFERENCE_TEMPORARY, name, num);
      }
      case 'A':
        return new_node(p, CXX_NODE_HIDDEN_ALIAS, parse_encoding(p, 0), nullptr);
      case 'T': {
        // 'n' selects the non-transactional clone; any other letter is taken as the transactional
        // one and skipped.
        bool non = peek(p) == 'n';
        if (peek(p)) advance(p, 1);
        return new_node(p, non ? CXX_NODE_NON_TRANSACTION_CLONE : CXX_NODE_TRANSACTION_CLONE,
                        parse_encoding(p, 0), nullptr);
      }
      case 'r':
        return parse_java_resource(p);
      case 'I': {
        if (peek(p) != 'W') return nullptr;
        cxx_node *module = nullptr;
        // Builds the same chain as parse_unqualified_name, each part with the earlier ones as its
        // parent and each recorded.
        while (check_char(p, 'W')) {
          bool partition = check_char(p, 'P');
          module = new_node(p, partition ? CXX_NODE_MODULE_PARTITION : CXX_NODE_MODULE_NAME, module,
                            parse_source_name(p));
          if (!add_substitution(p, module)) return nullptr;
        }
        return new_node(p, CXX_NODE_MODULE_INITIALIZER, module, nullptr);
      }
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// Follows the right links to the last component, since a scope sits in the left link of qualified
// and local names.
bool is_ctor_dtor_or_conversion(const cxx_node *n) {
  while (n) {
    switch (n->kind) {
      case CXX_NODE_QUALIFIED_NAME:
      case CXX_NODE_LOCAL_NAME:
        n = n->b.right;
        break;
      case CXX_NODE_CONSTRUCTOR:
      case CXX_NODE_DESTRUCTOR:
      case CXX_NODE_CONVERSION:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Template functions carry their return type in front of the parameters, other functions do not.
// In "_Z1fIiEvT_" the 'v' is the return type, in "_Z1fv" it is the empty parameter list.
// Constructors, destructors and conversion operators never have one, even as templates.
bool has_return_type(const cxx_node *n) {
  while (n) {
    if (n->kind == CXX_NODE_LOCAL_NAME)
      n = n->b.right;
    else if (cxx_is_function_qualifier(n))
      n = n->a.left;
    else if (n->kind == CXX_NODE_TEMPLATE_INSTANCE)
      return !is_ctor_dtor_or_conversion(n->a.left);
    else
      return false;
  }
  return false;
}

// top is nonzero just for the outermost name. A nested encoding has its signature read regardless
// of the options, because the bytes after it still have to be parsed.
cxx_node *parse_encoding(cxx_parser *p, int top) {
  depth_guard g(p);
  if (!g.ok) return nullptr;
  char c = peek(p);
  if (c == 'G' || c == 'T') return parse_special_name(p);
  cxx_node *name = parse_name(p, 0);
  if (!name) return nullptr;
  // Without the parameter option the name alone is wanted: qualifiers of the member function are
  // peeled off, also inside a local name, and the signature stays unread.
  if (top && !(p->options & DEMANGLE_OPT_PARAMS)) {
    while (cxx_is_function_qualifier(name)) name = name->a.left;
    if (name && name->kind == CXX_NODE_LOCAL_NAME) {
      cxx_node *r = name->b.right;
      while (cxx_is_function_qualifier(r)) r = r->a.left;
      name->b.right = r;
      if (!r) return nullptr;
    }
    return name;
  }
  c = peek(p);
  // Nothing follows the name, so it is a variable or another entity without a signature.
  if (c == '\0' || c == 'E') return name;
  bool ret_type = has_return_type(name);
  if (check_char(p, 'J')) ret_type = true;
  cxx_node *rt = nullptr;
  if (ret_type) {
    rt = parse_type(p);
    if (!rt) return nullptr;
  }
  cxx_node *params = parse_param_list(p);
  if (!params) return nullptr;
  cxx_node *ft = new_node(p, CXX_NODE_FUNCTION_TYPE, rt, params);
  if (!ft) return nullptr;
  // Inside another name a local function is printed without its return type.
  if (!top && name->kind == CXX_NODE_LOCAL_NAME) ft->a.left = nullptr;
  if (check_char(p, 'Q')) {
    ft = new_node(p, CXX_NODE_CONSTRAINTS, ft, parse_expression_flagged(p));
    if (!ft) return nullptr;
  }
  // Signature on the right, name on the left: parse_local_name and ctor_dtor_kind both rely on
  // this layout.
  return new_node(p, CXX_NODE_TYPED_NAME, name, ft);
}

cxx_node *parse_mangled_name(cxx_parser *p, int top) {
  if (!check_char(p, '_') && top) return nullptr;
  if (!check_char(p, 'Z')) return nullptr;
  cxx_node *enc = parse_encoding(p, top);
  if (!enc) return nullptr;
  if (top && (p->options & DEMANGLE_OPT_PARAMS)) {
    for (;;) {
      char n = peek_at(p, 1);
      // A suffix starts with '.' and a small letter, digit or '_'. ".constprop.0" is taken whole,
      // because groups of '.' and digits are joined to the word before them; a following ".isra.1"
      // becomes a second suffix around the first.
      if (peek(p) != '.' || !(is_lower(n) || is_digit(n) || n == '_')) break;
      const char *s = p->position;
      advance(p, 1);
      while (is_lower(peek(p)) || is_digit(peek(p)) || peek(p) == '_') advance(p, 1);
      while (peek(p) == '.' && is_digit(peek_at(p, 1))) {
        advance(p, 1);
        while (is_digit(peek(p))) advance(p, 1);
      }
      enc = new_node(p, CXX_NODE_CLONE_SUFFIX, enc, new_name(p, s, int32_t(p->position - s)));
      if (!enc) return nullptr;
    }
  }
  return enc;
}

// Resets the counters and limits but leaves nodes, substitutions and unresolved_mode to the
// caller, who must set them before parsing. length must be the strlen of input. A 1024-byte name
// gets room for 2048 nodes and 1024 substitutions, and 69632 steps.
void parser_init(cxx_parser *p, const char *input, uint32_t options, size_t length) {
  p->input = input;
  p->position = input;
  p->input_end = input + length;
  p->options = options;
  p->node_capacity = int(2 * length < kMaxHeapNodes ? 2 * length : kMaxHeapNodes);
  p->substitution_capacity = int(length < kMaxHeapNodes ? length : kMaxHeapNodes);
  p->node_count = 0;
  p->substitution_count = 0;
  p->last_name = nullptr;
  p->expansion = 0;
  p->in_expression = 0;
  p->in_conversion = 0;
  p->function_depth = 0;
  p->depth = 0;
  p->depth_limit = (options & DEMANGLE_OPT_UNLIMITED_DEPTH) ? kUnlimitedParseDepth : INT_MAX;
  // Without back-tracking every step builds at least one node, so a parse that takes many
  // times more steps than the input has bytes is re-reading hostile input.
  p->step_limit = 64 * uint64_t(length) + 4096;
  p->steps = 0;
}

enum name_class { NOT_MANGLED, MANGLED_NAME, GLOBAL_CTOR, GLOBAL_DTOR, BARE_TYPE };

// Looks at no more than the first eleven bytes. The comparisons run from left to right and stop at
// the first mismatch, so a short string is not read past its NUL. The fixed prefixes are tested
// before the fallback, so a mangled name is not taken for a bare type when types are allowed.
name_class classify(const char *s, uint32_t options) {
  if (s[0] == '_' && s[1] == 'Z') return MANGLED_NAME;
  if (strncmp(s, "_GLOBAL_", 8) == 0 && (s[8] == '.' || s[8] == '_' || s[8] == '$') &&
      (s[9] == 'I' || s[9] == 'D') && s[10] == '_')
    return s[9] == 'I' ? GLOBAL_CTOR : GLOBAL_DTOR;
  if (options & DEMANGLE_OPT_TYPES) return BARE_TYPE;
  return NOT_MANGLED;
}

cxx_node *parse_by_class(cxx_parser *p, name_class cls) {
  switch (cls) {
    case MANGLED_NAME:
      return parse_mangled_name(p, 1);
    case BARE_TYPE:
      return parse_type(p);
    case GLOBAL_CTOR:
    case GLOBAL_DTOR: {
      // The length of the prefix that classify matched, for example "_GLOBAL__I_".
      advance(p, 11);
      cxx_node *inner;
      if (peek(p) == '_' && peek_at(p, 1) == 'Z') {
        advance(p, 2);
        inner = parse_encoding(p, 0);
      } else {
        // What follows the prefix need not be mangled; then it is taken as plain text up to the
        // end, and empty text fails in new_name.
        inner =
            new_name(p, p->position, int32_t(remaining(p) > INT32_MAX ? INT32_MAX : remaining(p)));
      }
      // Marks the input as used up, so demangle_core's test for leftover bytes does not apply to
      // these names.
      p->position = p->input_end;
      return new_node(
          p, cls == GLOBAL_CTOR ? CXX_NODE_GLOBAL_CONSTRUCTORS : CXX_NODE_GLOBAL_DESTRUCTORS, inner,
          nullptr);
    }
    default:
      return nullptr;
  }
}

// Classifies, parses and prints. The callback runs only after the whole parse has succeeded; a
// refused or malformed name returns 0 without a call. The arrays live in this frame, so the tree
// is gone when the function returns.
int demangle_core(const char *mangled, uint32_t options, cxx_output_fn callback, void *opaque) {
  if (!mangled) return 0;
  // Most words handed to the demangler are no mangled names; they cost a prefix check.
  name_class cls = classify(mangled, options);
  if (cls == NOT_MANGLED) return 0;
  size_t length = strlen(mangled);
  if (!(options & DEMANGLE_OPT_UNLIMITED_DEPTH) && length > kMaxInput) return 0;
  node_array nodes;
  subst_array subs;
  cxx_parser p;
  parser_init(&p, mangled, options, length);
  p.nodes = nodes.reserve(size_t(p.node_capacity));
  p.substitutions = subs.reserve(size_t(p.substitution_capacity) + 1);
  if (!p.nodes || !p.substitutions) return 0;
  p.unresolved_mode = 1;
  cxx_node *root;
  // Runs at most twice: the second pass sets the mode to 0, and with 0 the expression parser no
  // longer changes it to -1.
  for (;;) {
    root = parse_by_class(&p, cls);
    // With the parameter option the parser is meant to read everything, so leftover bytes mean a
    // malformed name. Without it parse_encoding stops after the name on purpose.
    if ((options & DEMANGLE_OPT_PARAMS) && p.position != p.input_end) root = nullptr;
    if (root || p.unresolved_mode != -1) break;
    // A scoped unresolved name was read as a prefix; read it once more as a type.
    cxx_node *kept_nodes = p.nodes;
    cxx_node **kept_subs = p.substitutions;
    // Starts again at node 0 and substitution 0, so the second pass overwrites the first tree in
    // the same arrays.
    parser_init(&p, mangled, options, length);
    p.nodes = kept_nodes;
    p.substitutions = kept_subs;
    p.unresolved_mode = 0;
  }
  if (!root) return 0;
  // Back references can make the text grow exponentially with the name's length.
  uint64_t limit = 64 * uint64_t(length) + 65536;
  // The printer gets an output limit proportional to the input: for a 100-byte name it is 64 * 100
  // + 65536 = 71936.
  return cxx_print_to_callback(options, root, callback, opaque, limit);
}

char *demangle_allocating(const char *mangled, uint32_t options) {
  demangle_output out{};
  // The callback has no way to stop the printer, so a failed allocation shows up in out.failed
  // afterwards. Text collected before a failure is freed; on success it passes to the caller, who
  // releases it with free().
  if (!demangle_core(mangled, options, cxx_output_append, &out) || out.failed) {
    free(out.text);
    return nullptr;
  }
  return out.text;
}

// Both results stay 0 for null, for a name that does not parse and for one that is neither
// constructor nor destructor. The kind is copied out, because the nodes end with this frame.
void ctor_dtor_kind(const char *mangled, int *ctor, int *dtor) {
  *ctor = 0;
  *dtor = 0;
  if (!mangled) return;
  size_t length = strlen(mangled);
  node_array nodes;
  subst_array subs;
  cxx_parser p;
  parser_init(&p, mangled, DEMANGLE_STYLE_YINT_V3, length);
  // No input limit applies here; the parse's own recursion is bounded as for lifted limits.
  if (length > kMaxInput) p.depth_limit = kUnlimitedParseDepth;
  p.nodes = nodes.reserve(size_t(p.node_capacity));
  p.substitutions = subs.reserve(size_t(p.substitution_capacity) + 1);
  if (!p.nodes || !p.substitutions) return;
  p.unresolved_mode = 1;
  const cxx_node *n = parse_mangled_name(&p, 1);
  // Goes left through a signature or template arguments and right through a scope to the last
  // component. "_ZN1AC2Ev" passes the typed and the qualified name and yields constructor kind 2;
  // "_ZN1AD1Ev" yields destructor kind 2.
  while (n) {
    switch (n->kind) {
      case CXX_NODE_QUALIFIED_NAME:
      case CXX_NODE_LOCAL_NAME:
        n = n->b.right;
        break;
      case CXX_NODE_TYPED_NAME:
      case CXX_NODE_TEMPLATE_INSTANCE:
        n = n->a.left;
        break;
      case CXX_NODE_CONSTRUCTOR:
        *ctor = n->a.number;
        return;
      case CXX_NODE_DESTRUCTOR:
        *dtor = n->a.number;
        return;
      default:
        return;
    }
  }
}

}  // namespace

// Collects printed pieces in a growing heap buffer; opaque must be a demangle_output that started
// out zeroed. The text is NUL-terminated after each call.
void cxx_output_append(const char *text, size_t length, void *opaque) {
  auto *out = static_cast<demangle_output *>(opaque);
  // After a failed allocation further pieces are ignored; otherwise the result would be text with
  // a hole in it.
  if (out->failed) return;
  uint64_t need = out->length + length + 1;
  if (need > out->capacity) {
    // Doubling keeps the number of reallocations small: with an empty buffer and 6 bytes needed it
    // goes 2, 4, 8.
    uint64_t cap = out->capacity ? out->capacity : 2;
    while (cap < need) cap *= 2;
    // Kept in a separate variable, because on failure realloc returns null and leaves the old
    // block allocated; it is then freed here.
    char *t = static_cast<char *>(realloc(out->text, size_t(cap)));
    if (!t) {
      free(out->text);
      out->text = nullptr;
      out->length = 0;
      out->capacity = 0;
      out->failed = 1;
      return;
    }
    out->text = t;
    out->capacity = cap;
  }
  memcpy(out->text + out->length, text, length);
  out->length += length;
  out->text[out->length] = '\0';
}

int demangle_cxx_callback(const char *mangled, uint32_t options, cxx_output_fn callback,
                          void *opaque) {
  return demangle_core(mangled, options, callback, opaque);
}

// Passes the same fixed option word as demangle_java; the two have to be changed together to go on
// giving the same text.
int demangle_java_callback(const char *mangled, cxx_output_fn callback, void *opaque) {
  return demangle_core(mangled, 0x25, callback, opaque);
}

// Returns a heap string that the caller must free(), or null when the name is not mangled, is
// malformed or memory runs out.
char *demangle_cxx(const char *mangled, uint32_t options) {
  return demangle_allocating(mangled, options);
}

char *demangle_java(const char *mangled) { return demangle_allocating(mangled, 0x25); }

// Returns the digit after 'C', 1 to 5, or 0 when the name is no constructor.
int cxx_constructor_kind(const char *mangled) {
  int c, d;
  ctor_dtor_kind(mangled, &c, &d);
  return c;
}

// Returns the kind as parse_unqualified_name numbers it, so "D0" gives 1 and "D2" gives 3; 0 means
// no destructor.
int cxx_destructor_kind(const char *mangled) {
  int c, d;
  ctor_dtor_kind(mangled, &c, &d);
  return d;
}

// Fills a node the caller owns, outside any parser. Text is kept by pointer and must outlive the
// node. Returns 1 on success; on bad arguments it returns 0 and leaves the node untouched.
int cxx_init_name_node(cxx_node *node, const char *text, int32_t length) {
  if (!node || !text || length <= 0) return 0;
  *node = cxx_node{};
  node->kind = CXX_NODE_NAME;
  node->a.text = text;
  node->b.length = length;
  return 1;
}

// Unlike the parser, which can only produce one digit, this accepts any arity from 0 upwards.
int cxx_init_vendor_operator_node(cxx_node *node, int32_t arity, cxx_node *name) {
  if (!node || !name || arity < 0) return 0;
  *node = cxx_node{};
  node->kind = CXX_NODE_VENDOR_OPERATOR;
  node->a.number = arity;
  node->b.right = name;
  return 1;
}

namespace {

// Constructors and destructors hold the same fields: the kind (1 to 5) and the class name.
int init_structor_node(cxx_node *node, uint32_t node_kind, int32_t kind, cxx_node *name) {
  // Checked before the node is cleared, so a refused call changes nothing. The range is the one
  // the parser produces for both structors.
  if (!node || !name || kind < 1 || kind > 5) return 0;
  *node = cxx_node{};
  node->kind = node_kind;
  node->a.number = kind;
  node->b.right = name;
  return 1;
}

}  // namespace

int cxx_init_constructor_node(cxx_node *node, int32_t kind, cxx_node *name) {
  return init_structor_node(node, CXX_NODE_CONSTRUCTOR, kind, name);
}

int cxx_init_destructor_node(cxx_node *node, int32_t kind, cxx_node *name) {
  return init_structor_node(node, CXX_NODE_DESTRUCTOR, kind, name);
}
