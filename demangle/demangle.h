#pragma once
// Symbol demangling: one entry, `demangle_name`, picks the demanglers to try from the
// current style and the option word, and returns the first decoded text.

#include <cstdint>

enum demangle_style : int32_t {
  DEMANGLE_STYLE_UNKNOWN = 0,
  DEMANGLE_STYLE_NONE = -1,
  DEMANGLE_STYLE_AUTO = 0x100,
  DEMANGLE_STYLE_YINT_V3 = 0x4000,
  DEMANGLE_STYLE_JAVA = 4,
  DEMANGLE_STYLE_ARDO = 0x8000,
  DEMANGLE_STYLE_DLANG = 0x10000,
  DEMANGLE_STYLE_RUST = 0x20000,
};

constexpr uint32_t DEMANGLE_STYLE_MASK = 0x3c104;

// Option bits; they share the word with the style bits.
constexpr uint32_t DEMANGLE_OPT_PARAMS = 0x1;
constexpr uint32_t DEMANGLE_OPT_BIT_2 = 0x2;
constexpr uint32_t DEMANGLE_OPT_JAVA = DEMANGLE_STYLE_JAVA;
constexpr uint32_t DEMANGLE_OPT_VERBOSE = 0x8;
constexpr uint32_t DEMANGLE_OPT_TYPES = 0x10;
constexpr uint32_t DEMANGLE_OPT_TRAILING_RETURN_TYPE = 0x20;
constexpr uint32_t DEMANGLE_OPT_NO_RETURN_TYPE = 0x40;
constexpr uint32_t DEMANGLE_OPT_UNLIMITED_DEPTH = 0x40000;

struct demangle_style_row {
  const char *name;
  int32_t style;
  const char *description;
};

// "none" to "rust", then a row of nulls that ends the table.
extern const demangle_style_row demangle_style_table[];

int32_t set_demangle_style(int32_t style);
int32_t demangle_style_from_name(const char *name);
int32_t current_demangle_style();  // the style set_demangle_style last installed

// Newly allocated text (released with free) or null when no chosen demangler accepts it.
char *demangle_name(const char *mangled, uint32_t options);

// A check by prefix alone, for filters that see mostly ordinary words: false only when
// demangle_name(mangled, options) with the current style is sure to return null.
bool demangle_name_might_decode(const char *mangled, uint32_t options);

// The language entries the dispatcher calls; each returns text from malloc or null.
char *demangle_rust(const char *mangled, uint32_t options);
char *demangle_cxx(const char *mangled, uint32_t options);
char *demangle_java(const char *mangled);
char *demangle_ada(const char *mangled);  // never null: an undecodable name comes back as "<name>"
char *demangle_d(const char *mangled, uint32_t options);
