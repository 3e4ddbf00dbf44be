// The relocation core: the generic relocation code names.

#include "tov/reloc.h"

#include <array>

namespace {

struct CodeRow {
  unsigned value;
  const char *name;
};

constexpr CodeRow kCodeRows[] = {
#define TOV_RELOC_CODE(name, value) {value, #name},
#include "tov/reloc-codes.def"
#undef TOV_RELOC_CODE
};

// The rows are the codes 1 up to the end marker, each once, in value order; the name
// table below is indexed by value and would otherwise leave holes or lose names.
constexpr bool rows_are_dense() {
  for (unsigned i = 0; i < std::size(kCodeRows); ++i)
    if (kCodeRows[i].value != i + 1) return false;
  return std::size(kCodeRows) + 1 == TOV_RELOC_UNUSED;
}
static_assert(rows_are_dense(), "reloc-codes.def: values must run from 1 without gaps");

constexpr auto kCodeNames = [] {
  std::array<const char *, TOV_RELOC_UNUSED + 1> names{};
  names[TOV_RELOC_UNINITIALIZED] = "@@uninitialized@@";
  for (const CodeRow &row : kCodeRows) names[row.value] = row.name;
  names[TOV_RELOC_UNUSED] = "@@overflow: TOV_RELOC_UNUSED@@";
  return names;
}();

}  // namespace

const char *tov_reloc_code_name(tov_reloc_code code) {
  if (code >= kCodeNames.size()) return nullptr;
  return kCodeNames[code];
}
