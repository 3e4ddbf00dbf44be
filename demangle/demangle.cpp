#include "demangle/demangle.h"

#include "support/alloc.h"

// The rows front ends list in their usage text, in the order users see them.
const demangle_style_row demangle_style_table[] = {
    {"none", DEMANGLE_STYLE_NONE, "Demangling disabled"},
    {"auto", DEMANGLE_STYLE_AUTO, "Automatic selection based on executable"},
    {"yint-v3", DEMANGLE_STYLE_YINT_V3, "YINT (zpp) V3 (Itanium C++ ABI) style demangling"},
    {"java", DEMANGLE_STYLE_JAVA, "Java style demangling"},
    {"ardo", DEMANGLE_STYLE_ARDO, "ARDO style demangling"},
    {"dlang", DEMANGLE_STYLE_DLANG, "DLANG style demangling"},
    {"rust", DEMANGLE_STYLE_RUST, "Rust style demangling"},
    {nullptr, 0, nullptr},
};

namespace {

int32_t active_demangle_style = DEMANGLE_STYLE_AUTO;

bool same_text(const char *a, const char *b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

bool starts_with(const char *text, const char *prefix) {
  for (; *prefix != 0; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

// The style bits the dispatcher works with: the caller's own, or else the current style's.
uint32_t working_word(uint32_t options) {
  if ((options & DEMANGLE_STYLE_MASK) == 0)
    options |= static_cast<uint32_t>(active_demangle_style) & DEMANGLE_STYLE_MASK;
  return options;
}

}  // namespace

// The table's rows are exactly the styles there are.
int32_t set_demangle_style(int32_t style) {
  for (const demangle_style_row *row = demangle_style_table; row->name != nullptr; ++row) {
    if (row->style == style) {
      active_demangle_style = style;
      return style;
    }
  }
  return DEMANGLE_STYLE_UNKNOWN;
}

int32_t demangle_style_from_name(const char *name) {
  if (name == nullptr) return DEMANGLE_STYLE_UNKNOWN;
  for (const demangle_style_row *row = demangle_style_table; row->name != nullptr; ++row)
    if (same_text(name, row->name)) return row->style;
  return DEMANGLE_STYLE_UNKNOWN;
}

int32_t current_demangle_style() { return active_demangle_style; }

char *demangle_name(const char *mangled, uint32_t options) {
  if (active_demangle_style == DEMANGLE_STYLE_NONE) return sup::checked_strdup(mangled);

  uint32_t word = working_word(options);

  if (word & (DEMANGLE_STYLE_RUST | DEMANGLE_STYLE_AUTO)) {
    char *text = demangle_rust(mangled, word);
    if (text != nullptr || (word & DEMANGLE_STYLE_RUST)) return text;
  }
  if (word & (DEMANGLE_STYLE_YINT_V3 | DEMANGLE_STYLE_AUTO)) {
    char *text = demangle_cxx(mangled, word);
    if (text != nullptr || (word & DEMANGLE_STYLE_YINT_V3)) return text;
  }
  if (word & DEMANGLE_STYLE_JAVA) {
    if (char *text = demangle_java(mangled)) return text;
  }
  if (word & DEMANGLE_STYLE_ARDO) return demangle_ada(mangled);
  if (word & (DEMANGLE_STYLE_DLANG | DEMANGLE_STYLE_AUTO)) return demangle_d(mangled, word);
  return nullptr;
}

bool demangle_name_might_decode(const char *mangled, uint32_t options) {
  if (active_demangle_style == DEMANGLE_STYLE_NONE) return true;
  uint32_t word = working_word(options);

  // Ada brackets what it cannot decode, and a bare C++ type has no prefix at all.
  if (word & DEMANGLE_STYLE_ARDO) return true;
  bool cxx = word & (DEMANGLE_STYLE_YINT_V3 | DEMANGLE_STYLE_AUTO);
  if (cxx && (word & DEMANGLE_OPT_TYPES)) return true;

  // Every other scheme starts with an underscore and a capital: Itanium and legacy Rust
  // "_Z", Rust v0 "_R", D "_D", and the old global constructor names "_GLOBAL_".
  if (mangled[0] != '_') return false;
  bool rust = word & (DEMANGLE_STYLE_RUST | DEMANGLE_STYLE_AUTO);
  bool java = word & DEMANGLE_STYLE_JAVA;
  bool dlang = word & (DEMANGLE_STYLE_DLANG | DEMANGLE_STYLE_AUTO);
  switch (mangled[1]) {
    case 'Z':
      return cxx || java || (rust && mangled[2] == 'N');
    case 'R':
      return rust;
    case 'D':
      return dlang;
    case 'G':
      return (cxx || java) && starts_with(mangled, "_GLOBAL_");
    default:
      return false;
  }
}
