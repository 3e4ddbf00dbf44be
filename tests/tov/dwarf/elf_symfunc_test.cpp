// The symbol-table fallback of the nearest-line lookups, answered from its index, against
// a plain walk of the whole table in order over generated symbol tables: random values,
// sizes, types, bindings and FILE symbols in several sections of an ARM executable, so
// that the ARM size rule (mapping symbols, hidden markers, object symbols) is weighed.
// The walk keeps the same one-entry cache, so every answer of a sequence must agree.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tov/dwarf/dwarf2-internal.h"
#include "tov/dwarf/dwarf2.h"
#include "tov/elf/elf-tov.h"

namespace {

struct Closer {
  void operator()(tov *file) const {
    if (file) tov_close(file);
  }
};
using FilePtr = std::unique_ptr<tov, Closer>;

FilePtr open_fixture(const char *name) {
  std::string path = std::string(TOV_SOURCE_DIR) + "/tests/tov/dwarf/fixtures/" + name;
  FilePtr file(tov_open_for_reading(path.c_str(), nullptr));
  if (file && !tov_recognize_format(file.get(), TOV_FORMAT_OBJECT)) file.reset();
  return file;
}

unsigned elf_type(const asymbol *s) {
  return reinterpret_cast<const elf_symbol *>(s)->internal.st_info & 0xf;
}

// The walk of the whole table for every lookup that misses the one-entry cache.
struct LinearReference {
  asection *section = nullptr;
  asymbol *function = nullptr;
  const char *file_name = nullptr;
  tov_vma code_start = 0;
  tov_size_type code_size = 0;

  asymbol *find(tov *file, asymbol **symbols, asection *sec, tov_vma offset,
                const char **out_file) {
    if (!(function && section == sec && code_start <= offset && offset < code_start + code_size)) {
      section = sec;
      function = nullptr;
      file_name = nullptr;
      code_start = 0;
      code_size = 0;
      auto size_of = elf_backend_of(file)->function_symbol_size;
      int seen = 0;  // nothing, a symbol, a file symbol after a symbol
      const char *last_file = nullptr;
      for (asymbol **p = symbols; *p; ++p) {
        asymbol *sym = *p;
        if (sym->flags & TOV_SYM_FILE) {
          last_file = sym->name;
          if (seen == 1) seen = 2;
          continue;
        }
        if (seen == 0) seen = 1;
        tov_vma start = 0;
        tov_size_type size = size_of(sym, sec, &start);
        if (size == 0) continue;
        bool better = false;
        if (start <= offset) {
          if (!function || start > code_start) {
            better = true;
          } else if (start == code_start) {
            bool best_covers = code_start + code_size > offset;
            bool covers = start + size > offset;
            if (!best_covers) {
              better = size > code_size;
            } else if (covers) {
              bool fn = sym->flags & TOV_SYM_FUNCTION, best_fn = function->flags & TOV_SYM_FUNCTION;
              bool typed = elf_type(sym) != STT_NOTYPE,
                   best_typed = elf_type(function) != STT_NOTYPE;
              if (fn != best_fn)
                better = fn;
              else if (typed != best_typed)
                better = typed;
              else
                better = size < code_size;
            }
          }
        }
        if (better) {
          function = sym;
          code_start = start;
          code_size = size;
          file_name = (sym->flags & TOV_SYM_LOCAL) || seen != 2 ? last_file : nullptr;
        } else if (function && start > offset && start < code_start + code_size) {
          code_size = start - code_start;
        }
      }
    }
    if (function) *out_file = file_name;
    return function;
  }
};

// A generated table: the records live in a deque so that their addresses stay put.
struct GeneratedTable {
  std::deque<elf_symbol> records;
  std::deque<std::string> names;
  std::vector<asymbol *> pointers;

  GeneratedTable(std::mt19937 &rng, const std::vector<asection *> &sections, int count,
                 tov_vma span) {
    std::uniform_int_distribution<int> percent(0, 99);
    for (int i = 0; i < count; ++i) {
      elf_symbol e{};
      int kind = percent(rng);
      bool local = percent(rng) < 50;
      if (kind < 8) {
        names.push_back("unit" + std::to_string(i) + ".c");
        e.base.flags = TOV_SYM_FILE | TOV_SYM_LOCAL;
        e.internal.st_info = STT_FILE;
      } else {
        int type_pick = percent(rng);
        unsigned type = type_pick < 55 ? STT_FUNC : type_pick < 85 ? STT_NOTYPE : STT_OBJECT;
        bool mapping = type == STT_NOTYPE && local && percent(rng) < 15;
        names.push_back(mapping ? "$a" : "sym" + std::to_string(i));
        e.base.flags = local ? TOV_SYM_LOCAL : (percent(rng) < 20 ? TOV_SYM_WEAK : TOV_SYM_GLOBAL);
        if (type == STT_FUNC) e.base.flags |= TOV_SYM_FUNCTION;
        if (type == STT_OBJECT) e.base.flags |= TOV_SYM_OBJECT;
        e.internal.st_info = static_cast<unsigned char>(((local ? 0 : 1) << 4) | type);
        // Hidden markers, which the size rule leaves out when they are local and empty.
        if (percent(rng) < 10) e.internal.st_other = STV_HIDDEN;
        e.base.section = sections[rng() % sections.size()];
        e.base.value = rng() % span;
        int size_pick = percent(rng);
        e.internal.st_size = size_pick < 20 ? 0 : size_pick < 90 ? 1 + rng() % 24 : rng() % span;
        e.internal.st_value = e.base.value;
      }
      records.push_back(e);
      records.back().base.name = names.back().c_str();
    }
    for (elf_symbol &e : records) pointers.push_back(&e.base);
    pointers.push_back(nullptr);
  }
};

struct Case {
  const char *name;
  int symbols;
  tov_vma span;  // values and offsets fall below it
  int lookups;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class IndexedFallback : public testing::TestWithParam<Case> {};

TEST_P(IndexedFallback, AgreesWithTheWalkOfTheWholeTable) {
  const Case &c = GetParam();
  std::mt19937 rng(12345u + static_cast<unsigned>(c.symbols));
  for (int round = 0; round < 20; ++round) {
    FilePtr file = open_fixture("inline-dwarf4.elf");
    ASSERT_TRUE(file);
    std::vector<asection *> sections;
    for (asection *s = file->sections; s && sections.size() < 3; s = s->next) sections.push_back(s);
    ASSERT_EQ(sections.size(), 3u);
    GeneratedTable table(rng, sections, c.symbols, c.span);
    LinearReference reference;
    for (int i = 0; i < c.lookups; ++i) {
      asection *sec = sections[rng() % sections.size()];
      tov_vma offset = rng() % (c.span + 8);
      const char *want_file = nullptr, *got_file = nullptr, *got_function = nullptr;
      asymbol *want = reference.find(file.get(), table.pointers.data(), sec, offset, &want_file);
      asymbol *got = _tov_elf_find_function_in_symbols(file.get(), table.pointers.data(), sec,
                                                       offset, &got_file, &got_function);
      ASSERT_EQ(got, want) << "round " << round << " lookup " << i << " offset " << offset;
      if (want) {
        EXPECT_EQ(got_function, want->name);
        EXPECT_EQ(got_file, want_file) << "round " << round << " lookup " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, IndexedFallback,
                         testing::Values(Case{"crowded", 60, 40, 400},
                                         Case{"sparse", 300, 5000, 400},
                                         Case{"nested", 150, 300, 600}, Case{"empty", 0, 16, 20}),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// A file without debug information answers "not found" on every lookup, also after one
// of its sections has moved, and without looking for the debug information again.
TEST(NoDebugInformation, IsFoundOutOnce) {
  FilePtr file = open_fixture("inline-stripped.elf");
  ASSERT_TRUE(file);
  dwarf2_debug **slot = &elf_file_data_of(file.get())->dwarf2_info;
  asection *text = tov_lookup_section(file.get(), ".text");
  ASSERT_TRUE(text);
  for (int i = 0; i < 3; ++i) {
    const char *file_name = nullptr, *function = nullptr;
    unsigned line = 7;
    EXPECT_EQ(_tov_dwarf2_find_source_position_alt(file.get(), nullptr, nullptr, nullptr, text, 0,
                                                   &file_name, &function, &line, nullptr,
                                                   dwarf_debug_section_names, slot),
              0);
    EXPECT_EQ(line, 0u);
    ASSERT_TRUE(*slot);
    EXPECT_TRUE((*slot)->no_debug_info);
    text->virtual_address += 0x1000;
  }
  _tov_dwarf2_free_debug_info(file.get(), slot);
}

}  // namespace
