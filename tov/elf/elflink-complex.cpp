// Complex-symbol expressions: a relocation whose symbol name is a prefix-form expression
// over symbols, sections, constants and the place, evaluated while an input is linked.
//
// The evaluation keeps its pending operators on an explicit stack instead of recursing:
// every operator takes at least one character of a text of at most 4096, so the stack
// is bounded by the text, and no input can run the machine stack out. All arithmetic is
// done on unsigned 64-bit words; signed operations look at the sign bits explicitly, so
// that no operand (INT64_MIN divided by -1, a negative shift count) traps or is
// undefined.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tov/elf/elf-secserv.h"
#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

enum class op : uint8_t {
  negate,
  shift_left,
  shift_right,
  equal,
  not_equal,
  less_equal,
  greater_equal,
  logical_and,
  logical_or,
  complement,
  logical_not,
  multiply,
  divide,
  remainder,
  exclusive_or,
  inclusive_or,
  bitwise_and,
  add,
  subtract,
  less,
  greater,
};

struct operator_row {
  const char *token;
  uint8_t length;
  bool binary;
  op kind;
};

// Tried in this order against the text, so that the two-character tokens win over
// their one-character prefixes.
constexpr operator_row kOperators[] = {
    {"0-", 2, false, op::negate},       {"<<", 2, true, op::shift_left},
    {">>", 2, true, op::shift_right},   {"==", 2, true, op::equal},
    {"!=", 2, true, op::not_equal},     {"<=", 2, true, op::less_equal},
    {">=", 2, true, op::greater_equal}, {"&&", 2, true, op::logical_and},
    {"||", 2, true, op::logical_or},    {"~", 1, false, op::complement},
    {"!", 1, false, op::logical_not},   {"*", 1, true, op::multiply},
    {"/", 1, true, op::divide},         {"%", 1, true, op::remainder},
    {"^", 1, true, op::exclusive_or},   {"|", 1, true, op::inclusive_or},
    {"&", 1, true, op::bitwise_and},    {"+", 1, true, op::add},
    {"-", 1, true, op::subtract},       {"<", 1, true, op::less},
    {">", 1, true, op::greater},
};

const operator_row *match_operator(const char *p) {
  for (const operator_row &row : kOperators)
    if (strncmp(p, row.token, row.length) == 0) return &row;
  return nullptr;
}

bool negative(uint64_t v) { return (v & kSignBit) != 0; }
uint64_t magnitude(uint64_t v) { return negative(v) ? 0 - v : v; }

bool less_than(uint64_t a, uint64_t b, bool is_signed) {
  if (is_signed && negative(a) != negative(b)) return negative(a);
  return a < b;
}

// Quotient and remainder truncated towards zero, the remainder taking the dividend's
// sign. INT64_MIN / -1 comes out as INT64_MIN (the magnitude 2^63 read back as a word)
// with remainder 0. The divisor is not 0.
uint64_t divide(uint64_t a, uint64_t b, bool is_signed, bool want_remainder) {
  if (!is_signed) return want_remainder ? a % b : a / b;
  uint64_t ma = magnitude(a), mb = magnitude(b);
  if (want_remainder) {
    uint64_t r = ma % mb;
    return negative(a) ? 0 - r : r;
  }
  uint64_t q = ma / mb;
  return negative(a) != negative(b) ? 0 - q : q;
}

uint64_t shift_right(uint64_t a, uint64_t count, bool is_signed) {
  bool fill = is_signed && negative(a);
  if (count >= 64) return fill ? ~uint64_t{0} : 0;
  return fill ? ~(~a >> count) : a >> count;
}

// False only for a zero divisor.
bool apply(op kind, uint64_t a, uint64_t b, bool is_signed, uint64_t *out) {
  switch (kind) {
    case op::negate:
      *out = 0 - a;
      return true;
    case op::complement:
      *out = ~a;
      return true;
    case op::logical_not:
      *out = a == 0;
      return true;
    case op::shift_left:
      *out = b >= 64 ? 0 : a << b;
      return true;
    case op::shift_right:
      *out = shift_right(a, b, is_signed);
      return true;
    case op::equal:
      *out = a == b;
      return true;
    case op::not_equal:
      *out = a != b;
      return true;
    case op::less_equal:
      *out = !less_than(b, a, is_signed);
      return true;
    case op::greater_equal:
      *out = !less_than(a, b, is_signed);
      return true;
    case op::less:
      *out = less_than(a, b, is_signed);
      return true;
    case op::greater:
      *out = less_than(b, a, is_signed);
      return true;
    case op::logical_and:
      *out = a != 0 && b != 0;
      return true;
    case op::logical_or:
      *out = a != 0 || b != 0;
      return true;
    case op::multiply:
      *out = a * b;
      return true;
    case op::divide:
    case op::remainder:
      if (b == 0) return false;
      *out = divide(a, b, is_signed, kind == op::remainder);
      return true;
    case op::exclusive_or:
      *out = a ^ b;
      return true;
    case op::inclusive_or:
      *out = a | b;
      return true;
    case op::bitwise_and:
      *out = a & b;
      return true;
    case op::add:
      *out = a + b;
      return true;
    case op::subtract:
      *out = a - b;
      return true;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The constant after "#": the hexadecimal digits, all ones when they overflow.
uint64_t read_hex(const char **p) {
  uint64_t value = 0;
  bool overflow = false;
  for (int d; (d = hex_digit(**p)) >= 0; ++*p) {
    if (value >> 60) overflow = true;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  return overflow ? ~uint64_t{0} : value;
}

// An operator waiting for its operands.
struct pending_operator {
  op kind;
  bool binary;
  bool have_first;
  uint64_t first;
};

bool fail(tov_error_type code) {
  tov_set_error(code);
  return false;
}

// Reads the name of an "s" or "S" operand into `name` (ELF_COMPLEX_EXPRESSION_MAX
// bytes): a decimal length, one separator, that many characters.
bool read_name(const char **cursor, char *name) {
  const char *p = *cursor + 1;
  bool minus = false;
  if (*p == '-' || *p == '+') minus = *p++ == '-';
  uint64_t length = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (length < ELF_COMPLEX_EXPRESSION_MAX) length = length * 10 + static_cast<uint64_t>(*p - '0');
  if ((minus && length != 0) || length > ELF_COMPLEX_EXPRESSION_MAX - 1 || *p == 0)
    return fail(TOV_ERR_INVALID_OPERATION);
  ++p;  // the separator
  if (strnlen(p, length) != length) return fail(TOV_ERR_INVALID_OPERATION);
  memcpy(name, p, length);
  name[length] = 0;
  *cursor = p + length;
  return true;
}

}  // namespace

// The input's local symbols by name (then index), so that each name of an expression is
// found in logarithmic time however many relocations of the input name symbols.
struct elf_complex_name_index {
  struct entry {
    const char *name;
    uint64_t index;
  };
  const tov *input;
  const Elf_Internal_Sym *symbols;
  uint64_t local_count;
  uint64_t size;
  entry *entries;
};

namespace {

bool entry_before(const elf_complex_name_index::entry &a, const elf_complex_name_index::entry &b) {
  int c = strcmp(a.name, b.name);
  return c != 0 ? c < 0 : a.index < b.index;
}

// The index of the input's locals, made again when the input changed; null when there is
// no memory for it (the caller then searches the symbols one by one).
elf_complex_name_index *local_name_index(elf_final_link_info *flinfo, tov *input,
                                         const Elf_Internal_Sym *symbols, uint64_t count) {
  elf_complex_name_index *x = flinfo->complex_names;
  if (x && x->input == input && x->symbols == symbols && x->local_count == count) return x;
  elf_complex_name_index_free(flinfo);
  x = static_cast<elf_complex_name_index *>(tov_zmalloc(sizeof(elf_complex_name_index)));
  if (!x) return nullptr;
  x->entries = static_cast<elf_complex_name_index::entry *>(
      tov_malloc((count ? count : 1) * sizeof(elf_complex_name_index::entry)));
  if (!x->entries) {
    free(x);
    return nullptr;
  }
  x->input = input;
  x->symbols = symbols;
  x->local_count = count;
  const Elf_Internal_Shdr &symtab = elf_file_data_of(input)->symbol_table_header;
  for (uint64_t i = 0; i < count; ++i) {
    if (elf_st_bind(symbols[i].st_info) != STB_LOCAL) continue;
    const char *text =
        tov_elf_section_string(input, symtab.sh_link, static_cast<unsigned>(symbols[i].st_name));
    if (text) x->entries[x->size++] = {text, i};
  }
  std::sort(x->entries, x->entries + x->size, entry_before);
  flinfo->complex_names = x;
  return x;
}

// The first local symbol of that name among the first `count`, or -1.
int64_t find_local(elf_final_link_info *flinfo, const char *name, tov *input,
                   Elf_Internal_Sym *symbols, uint64_t count) {
  if (flinfo)
    if (elf_complex_name_index *x = local_name_index(flinfo, input, symbols, count)) {
      const elf_complex_name_index::entry key{name, 0};
      const auto *at = std::lower_bound(x->entries, x->entries + x->size, key, entry_before);
      return at != x->entries + x->size && strcmp(at->name, name) == 0
                 ? static_cast<int64_t>(at->index)
                 : -1;
    }
  const Elf_Internal_Shdr &symtab = elf_file_data_of(input)->symbol_table_header;
  for (uint64_t i = 0; i < count; ++i) {
    if (elf_st_bind(symbols[i].st_info) != STB_LOCAL) continue;
    const char *text =
        tov_elf_section_string(input, symtab.sh_link, static_cast<unsigned>(symbols[i].st_name));
    if (text && strcmp(text, name) == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

void elf_complex_name_index_free(elf_final_link_info *flinfo) {
  if (!flinfo || !flinfo->complex_names) return;
  free(flinfo->complex_names->entries);
  free(flinfo->complex_names);
  flinfo->complex_names = nullptr;
}

bool elf_resolve_section_name(const char *name, asection *sections, tov_vma *result, tov *input) {
  for (asection *s = sections; s; s = s->next)
    if (s->name && strcmp(s->name, name) == 0) {
      *result = s->virtual_address;
      return true;
    }
  for (asection *s = sections; s; s = s->next) {
    if (!s->name) continue;
    size_t length = strlen(s->name);
    if (strncmp(name, s->name, length) == 0 && strncmp(name + length, ".end", 4) == 0) {
      unsigned octets = tov_file_target_byte_octets(input, s);
      *result = s->virtual_address + s->size / (octets ? octets : 1);
      return true;
    }
  }
  return false;
}

bool elf_resolve_symbol_name(const char *name, tov *input, elf_final_link_info *flinfo,
                             tov_vma *result, Elf_Internal_Sym *local_symbols,
                             uint64_t local_count) {
  int64_t local = local_symbols && local_count
                      ? find_local(flinfo, name, input, local_symbols, local_count)
                      : -1;
  if (local >= 0) {
    Elf_Internal_Sym *sym = &local_symbols[local];
    asection *section = flinfo && flinfo->local_sections ? flinfo->local_sections[local] : nullptr;
    tov_vma value = sym->st_value;
    if (section) {
      value = tov_elf_merged_local_symbol_offset(input, sym, &section, 0);
      value += section->offset_in_destination;
      if (section->destination_section) value += section->destination_section->virtual_address;
    }
    *result = value;
    return true;
  }
  tov_link_info *info = flinfo ? flinfo->info : nullptr;
  if (!info || !info->link_table) return false;
  tov_link_hash_entry *h = tov_link_hash_lookup(info->link_table, name, false, false, true);
  if (!h || (h->type != TOV_LINK_SYM_DEFINED && h->type != TOV_LINK_SYM_WEAK_DEFINED)) return false;
  tov_vma value = h->def_value;
  if (asection *s = h->def_section) {
    value += s->offset_in_destination;
    if (s->destination_section) value += s->destination_section->virtual_address;
  }
  *result = value;
  return true;
}

bool elf_eval_complex_symbol(tov_vma *result, const char **cursor, tov *input,
                             elf_final_link_info *flinfo, tov_vma dot,
                             Elf_Internal_Sym *local_symbols, uint64_t local_count,
                             bool is_signed) {
  const char *p = *cursor;
  size_t length = p ? strnlen(p, ELF_COMPLEX_EXPRESSION_MAX + 1) : 0;
  if (length < 1 || length > ELF_COMPLEX_EXPRESSION_MAX) return fail(TOV_ERR_INVALID_OPERATION);

  // Each pending operator holds at least one character of the text.
  size_t bytes = ELF_COMPLEX_EXPRESSION_MAX + length * sizeof(pending_operator);
  auto *scratch = static_cast<char *>(tov_malloc(bytes));
  if (!scratch) return false;
  char *name = scratch;
  auto *stack = reinterpret_cast<pending_operator *>(scratch + ELF_COMPLEX_EXPRESSION_MAX);
  size_t depth = 0;
  asection *output_sections = flinfo && flinfo->output
                                  ? flinfo->output->sections
                                  : (flinfo && flinfo->info && flinfo->info->output_file
                                         ? flinfo->info->output_file->sections
                                         : nullptr);
  bool ok = true;
  for (;;) {
    // An operand, or an operator that opens one.
    if (*p == 0) {
      ok = fail(TOV_ERR_INVALID_OPERATION);
      break;
    }
    uint64_t value = 0;
    if (*p == '.') {
      value = dot;
      ++p;
    } else if (*p == '#') {
      ++p;
      value = read_hex(&p);
    } else if (*p == 's' || *p == 'S') {
      bool section_first = *p == 'S';
      if (!read_name(&p, name)) {
        ok = false;
        break;
      }
      bool found =
          section_first
              ? elf_resolve_section_name(name, output_sections, &value, input) ||
                    elf_resolve_symbol_name(name, input, flinfo, &value, local_symbols, local_count)
              : elf_resolve_symbol_name(name, input, flinfo, &value, local_symbols, local_count) ||
                    elf_resolve_section_name(name, output_sections, &value, input);
      if (!found) {
        _tov_report_message("undefined %s reference in complex symbol: %s",
                            section_first ? "section" : "symbol", name);
        ok = fail(TOV_ERR_BAD_VALUE);
        break;
      }
    } else {
      const operator_row *row = match_operator(p);
      if (!row) {
        _tov_report_message("unknown operator '%c' in complex symbol", *p);
        ok = fail(TOV_ERR_INVALID_OPERATION);
        break;
      }
      p += row->length;
      if (*p == ':') ++p;
      stack[depth++] = {row->kind, row->binary, false, 0};
      continue;
    }

    // The operand completes the operators waiting for it.
    bool need_operand = false;
    while (ok && depth > 0) {
      pending_operator &top = stack[depth - 1];
      if (top.binary && !top.have_first) {
        top.first = value;
        top.have_first = true;
        // One separator between the operands.
        if (*p == 0)
          ok = fail(TOV_ERR_INVALID_OPERATION);
        else
          ++p;
        need_operand = true;
        break;
      }
      uint64_t a = top.binary ? top.first : value, b = top.binary ? value : 0;
      if (!apply(top.kind, a, b, is_signed, &value)) {
        _tov_report_message("division by zero");
        ok = fail(TOV_ERR_BAD_VALUE);
      }
      --depth;
    }
    if (!ok) break;
    if (!need_operand) {
      *result = value;
      *cursor = p;
      break;
    }
  }
  free(scratch);
  return ok;
}
