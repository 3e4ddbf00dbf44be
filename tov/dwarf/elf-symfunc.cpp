// The function that the ELF symbol table names for an offset in a section: the fallback
// of the nearest-line lookups when the debug information names no function (or there is
// none). The last answer is cached in the file's ELF data, since successive lookups
// usually fall into the same function; a miss is answered from an index of the function
// symbols sorted by section and code start, built once per symbol array, instead of a
// walk of the whole table.

#include "tov/dwarf/dwarf2.h"
#include "tov/elf/elf-tov.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// One function symbol of the index: what the scan of the symbol table in table order
// would weigh when it meets the symbol.
struct function_entry {
  asection *section;
  tov_vma start;
  tov_size_type size;
  asymbol *symbol;
  const char *file_name;  // the file name it carries when it becomes the best fit
  uint32_t order;         // position in the symbol table
  bool function;
};

// The function symbols of one symbol array, sorted by section, code start and table
// order; built on the first lookup that misses the cache and kept with the file.
struct function_index {
  asymbol **symbols;
  function_entry *entries;
  size_t count;
};

struct symbol_line_cache {
  asection *section;
  asymbol *function;
  const char *file_name;
  tov_vma code_start;
  tov_size_type code_size;
  function_index index;
};

// Without a back-end rule, a function or untyped symbol of the section covers its ELF
// size from its value.
tov_size_type default_function_size(const asymbol *symbol, asection *section, tov_vma *start) {
  if (symbol->section != section || (symbol->flags & (TOV_SYM_SECTION | TOV_SYM_FILE))) return 0;
  const auto *elf = reinterpret_cast<const elf_symbol *>(symbol);
  unsigned type = elf->internal.st_info & 0xf;
  if (type != STT_FUNC && type != STT_NOTYPE && type != STT_GNU_IFUNC) return 0;
  *start = symbol->value;
  return elf->internal.st_size;
}

unsigned elf_type(const asymbol *symbol) {
  return reinterpret_cast<const elf_symbol *>(symbol)->internal.st_info & 0xf;
}

using size_rule = tov_size_type (*)(const asymbol *, asection *, tov_vma *);

bool entry_before(const function_entry &a, const function_entry &b) {
  if (a.section != b.section) return std::less<asection *>()(a.section, b.section);
  if (a.start != b.start) return a.start < b.start;
  return a.order < b.order;
}

// Every size rule answers 0 for a symbol of another section, so a symbol is weighed
// only in its own section and the index holds it once.
bool build_index(tov *file, asymbol **symbols, size_rule size_of, function_index *index) {
  std::vector<function_entry> entries;
  enum { nothing_seen, symbol_seen, file_after_symbol } seen = nothing_seen;
  const char *last_file = nullptr;
  uint32_t order = 0;
  for (asymbol **p = symbols; *p; ++p, ++order) {
    asymbol *sym = *p;
    if (sym->flags & TOV_SYM_FILE) {
      last_file = sym->name;
      if (seen == symbol_seen) seen = file_after_symbol;
      continue;
    }
    if (seen == nothing_seen) seen = symbol_seen;
    tov_vma start = 0;
    tov_size_type size = size_of(sym, sym->section, &start);
    if (size == 0) continue;
    function_entry e;
    e.section = sym->section;
    e.start = start;
    e.size = size;
    e.symbol = sym;
    e.file_name = (sym->flags & TOV_SYM_LOCAL) || seen != file_after_symbol ? last_file : nullptr;
    e.order = order;
    e.function = sym->flags & TOV_SYM_FUNCTION;
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), entry_before);
  function_entry *kept = nullptr;
  if (!entries.empty()) {
    kept = static_cast<function_entry *>(
        tov_pool_alloc(file, sizeof(function_entry) * entries.size()));
    if (!kept) return false;
    std::memcpy(kept, entries.data(), sizeof(function_entry) * entries.size());
  }
  *index = {symbols, kept, entries.size()};
  return true;
}

// The best fit that a walk of the whole table in order would leave for the offset. Only
// the symbols starting at the highest code start not above the offset can be chosen;
// symbols starting above the offset but inside a chosen fit shorten it when they come
// after it in the table, which may change how a later symbol of equal start compares.
void find_in_index(const function_index &index, asection *section, tov_vma offset,
                   symbol_line_cache *cache) {
  const function_entry *begin = index.entries, *end = index.entries + index.count;
  const function_entry *first = std::partition_point(begin, end, [&](const function_entry &e) {
    return std::less<asection *>()(e.section, section);
  });
  const function_entry *last = std::partition_point(
      first, end, [&](const function_entry &e) { return e.section == section; });
  const function_entry *above =
      std::partition_point(first, last, [&](const function_entry &e) { return e.start <= offset; });
  if (above == first) return;
  tov_vma best_start = above[-1].start;
  const function_entry *group = std::partition_point(
      first, above, [&](const function_entry &e) { return e.start < best_start; });

  // The symbols that may shorten a fit: they start above the offset and below the end of
  // the widest fit of the group.
  tov_vma widest_end = 0;
  for (const function_entry *g = group; g != above; ++g)
    widest_end = std::max<tov_vma>(widest_end, g->start + g->size);
  std::vector<const function_entry *> events;
  for (const function_entry *g = group; g != above; ++g) events.push_back(g);
  for (const function_entry *e = above; e != last && e->start < widest_end; ++e)
    if (e->order > group->order) events.push_back(e);
  if (events.size() > static_cast<size_t>(above - group))
    std::sort(events.begin(), events.end(),
              [](const function_entry *a, const function_entry *b) { return a->order < b->order; });

  const function_entry *best = nullptr;
  tov_size_type best_size = 0;
  for (const function_entry *e : events) {
    bool better = false;
    if (e->start <= offset) {
      if (!best) {
        better = true;
      } else {
        bool best_covers = best_start + best_size > offset;
        bool covers = e->start + e->size > offset;
        if (!best_covers) {
          better = e->size > best_size;
        } else if (covers) {
          if (e->function != best->function)
            better = e->function;
          else if (bool typed = elf_type(e->symbol) != STT_NOTYPE,
                   best_typed = elf_type(best->symbol) != STT_NOTYPE;
                   typed != best_typed)
            better = typed;
          else
            better = e->size < best_size;
        }
      }
    }
    if (better) {
      best = e;
      best_size = e->size;
    } else if (best && e->start > offset && e->start < best_start + best_size) {
      best_size = e->start - best_start;
    }
  }
  cache->function = best->symbol;
  cache->code_start = best_start;
  cache->code_size = best_size;
  cache->file_name = best->file_name;
}

}  // namespace

asymbol *_tov_elf_find_function_in_symbols(tov *file, asymbol **symbols, asection *section,
                                           tov_vma offset, const char **file_name,
                                           const char **function_name) {
  if (!file || !symbols || !file->target || file->target->flavour != TOV_FLAVOUR_ELF ||
      !file->format_data)
    return nullptr;
  elf_file_data *data = elf_file_data_of(file);
  auto *cache = static_cast<symbol_line_cache *>(data->symbol_line_cache);
  if (!cache) {
    cache = static_cast<symbol_line_cache *>(tov_pool_zalloc(file, sizeof(symbol_line_cache)));
    if (!cache) return nullptr;
    data->symbol_line_cache = cache;
  }

  if (!(cache->function && cache->section == section && cache->code_start <= offset &&
        offset < cache->code_start + cache->code_size)) {
    cache->section = nullptr;
    cache->function = nullptr;
    cache->file_name = nullptr;
    cache->code_start = 0;
    cache->code_size = 0;
    if (cache->index.symbols != symbols) {
      const elf_backend_data *backend =
          file->target->backend_record ? elf_backend_of(file) : nullptr;
      size_rule size_of = backend && backend->function_symbol_size ? backend->function_symbol_size
                                                                   : default_function_size;
      cache->index = {};
      if (!build_index(file, symbols, size_of, &cache->index)) return nullptr;
    }
    cache->section = section;
    find_in_index(cache->index, section, offset, cache);
  }
  if (!cache->function) return nullptr;
  *function_name = cache->function->name;
  if (file_name) *file_name = cache->file_name;
  return cache->function;
}
