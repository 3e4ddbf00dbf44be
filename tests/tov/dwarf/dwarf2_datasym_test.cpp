// The symbol that names a data address exactly: the sorted index of the reader state gives
// the same symbol as a walk over the whole symbol array.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tov/dwarf/dwarf2-internal.h"

namespace {

constexpr flagword kLocal = TOV_SYM_LOCAL;
constexpr flagword kGlobal = TOV_SYM_GLOBAL;
constexpr flagword kSection = TOV_SYM_SECTION;

// Only the addresses of files and sections matter to the lookup.
struct Fixture {
  std::unique_ptr<tov> files = std::make_unique<tov>();  // the file looked up
  std::unique_ptr<tov> other = std::make_unique<tov>();
  // The generated symbols use sections 0 to 2 only, so section 3 is always one without symbols.
  std::unique_ptr<asection[]> sections = std::make_unique<asection[]>(4);
  std::vector<asymbol> symbols;
  std::vector<asymbol *> table;

  // A nonzero file number gives the symbol to the other file; such symbols must never be answered.
  void add(int file, int section, tov_vma value, flagword flags) {
    asymbol s{};
    s.owner = file ? other.get() : files.get();
    s.section = &sections[section];
    s.value = value;
    s.flags = flags;
    symbols.push_back(s);
  }
  // Call this after the last add. The table points into the symbols vector, which may move its
  // elements when it grows. The null at the end is what stops a walk over the table.
  asymbol **finish() {
    table.clear();
    for (asymbol &s : symbols) table.push_back(&s);
    table.push_back(nullptr);
    return table.data();
  }
};

// Small pseudo-random stream, so failures can be replayed.
struct Stream {
  uint64_t state;
  uint32_t next(uint32_t bound) {
    // A linear congruential step; the result is taken from the high bits because the low bits of
    // such a generator repeat with short periods. The bound must not be zero.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33) % bound;
  }
};

// The plain walk is the reference. Generated values stay below max_value, so max_value and
// max_value + 1 test addresses past every symbol. A failed ASSERT leaves only this helper, and the
// caller still frees the index.
void expect_same_everywhere(Fixture &f, dwarf2_data_symbol_index *index, asymbol **symbols,
                            tov_vma max_value, const char *label) {
  for (int s = 0; s < 4; ++s)
    for (tov_vma v = 0; v <= max_value + 1; ++v) {
      asymbol *walked = _tov_dwarf2_walk_data_symbols(f.files.get(), symbols, &f.sections[s], v);
      asymbol *found =
          _tov_dwarf2_find_data_symbol(index, f.files.get(), symbols, &f.sections[s], v);
      ASSERT_EQ(found, walked) << label << ": section " << s << " value " << v;
    }
}

TEST(Dwarf2DataSymbols, IndexAgreesWithWalkOnGeneratedTables) {
  static const flagword kFlags[] = {kLocal, kGlobal,          kSection | kLocal, kSection | kGlobal,
                                    0,      kLocal | kGlobal, TOV_SYM_WEAK};
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    Stream r{seed};
    Fixture f;
    // Zero is possible and gives a table that holds only the final null.
    uint32_t count = r.next(60);
    tov_vma max_value = 1 + r.next(12);  // few values: many duplicates
    for (uint32_t i = 0; i < count; ++i)
      f.add(r.next(5) == 0, static_cast<int>(r.next(3)), r.next(static_cast<uint32_t>(max_value)),
            kFlags[r.next(std::size(kFlags))]);
    asymbol **symbols = f.finish();
    // A zeroed index is the empty state; the first lookup builds it and later lookups for the same
    // table reuse it.
    dwarf2_data_symbol_index index{};
    std::string label = "seed " + std::to_string(seed);
    expect_same_everywhere(f, &index, symbols, max_value, label.c_str());
    _tov_dwarf2_free_data_symbol_index(&index);
  }
}

struct ChoiceCase {
  const char *label;
  std::vector<flagword> flags;  // all at (section 0, value 8), in table order
  int expected;                 // position answered, or -1
};

// The two kinds are chosen in opposite directions: the first global wins, but among locals the
// last one does. In the row local, global, local the answer is therefore position 1, not 2.
TEST(Dwarf2DataSymbols, ChoiceAmongSymbolsOfOneAddress) {
  const ChoiceCase cases[] = {
      {"first global wins over later ones", {kGlobal, kGlobal}, 0},
      {"global wins over locals before and after", {kLocal, kGlobal, kLocal}, 1},
      {"last local without a global", {kLocal, kLocal, kLocal}, 2},
      {"section symbols never answer", {kSection | kGlobal, kLocal}, 1},
      {"symbols neither local nor global never answer", {TOV_SYM_WEAK, 0}, -1},
      {"no symbol", {}, -1},
  };
  for (const ChoiceCase &c : cases) {
    Fixture f;
    for (flagword fl : c.flags) f.add(0, 0, 8, fl);
    asymbol **symbols = f.finish();
    dwarf2_data_symbol_index index{};
    asymbol *found =
        _tov_dwarf2_find_data_symbol(&index, f.files.get(), symbols, &f.sections[0], 8);
    // Pointers are compared, not contents, since the symbols of a row may be identical in
    // everything but position.
    EXPECT_EQ(found, c.expected < 0 ? nullptr : symbols[c.expected]) << c.label;
    _tov_dwarf2_free_data_symbol_index(&index);
  }
}

TEST(Dwarf2DataSymbols, AnotherSymbolArrayRebuildsTheIndex) {
  Fixture a;
  a.add(0, 1, 4, kLocal);
  asymbol **first = a.finish();
  dwarf2_data_symbol_index index{};
  EXPECT_EQ(_tov_dwarf2_find_data_symbol(&index, a.files.get(), first, &a.sections[1], 4),
            first[0]);

  // Sized at once so that the addresses stored in second[] stay valid.
  std::vector<asymbol> second_symbols(2);
  second_symbols[0] = {a.files.get(), nullptr, 4, kLocal, &a.sections[2], {}};
  second_symbols[1] = {a.files.get(), nullptr, 4, kGlobal, &a.sections[1], {}};
  asymbol *second[] = {&second_symbols[0], &second_symbols[1], nullptr};
  // Section 1, value 4 exists in both arrays, so an index kept from the first array would return
  // first[0] here. The expected pointer shows that the index was rebuilt for the new array.
  EXPECT_EQ(_tov_dwarf2_find_data_symbol(&index, a.files.get(), second, &a.sections[1], 4),
            second[1]);
  EXPECT_EQ(_tov_dwarf2_find_data_symbol(&index, a.files.get(), second, &a.sections[2], 4),
            second[0]);
  _tov_dwarf2_free_data_symbol_index(&index);
}

}  // namespace
