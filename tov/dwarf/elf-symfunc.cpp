// The function that the ELF symbol table names for an offset in a section: the fallback
// of the nearest-line lookups when the debug information names no function (or there is
// none). The last answer is cached in the file's ELF data, since successive lookups
// usually fall into the same function.

#include "tov/dwarf/dwarf2.h"
#include "tov/elf/elf-tov.h"

namespace {

struct symbol_line_cache {
  asection *section;
  asymbol *function;
  const char *file_name;
  tov_vma code_start;
  tov_size_type code_size;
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
    *cache = {};
    cache->section = section;
    const elf_backend_data *backend = file->target->backend_record ? elf_backend_of(file) : nullptr;
    auto size_of = backend && backend->function_symbol_size ? backend->function_symbol_size
                                                            : default_function_size;
    enum { nothing_seen, symbol_seen, file_after_symbol } seen = nothing_seen;
    const char *last_file = nullptr;
    for (asymbol **p = symbols; *p; ++p) {
      asymbol *sym = *p;
      if (sym->flags & TOV_SYM_FILE) {
        last_file = sym->name;
        if (seen == symbol_seen) seen = file_after_symbol;
        continue;
      }
      if (seen == nothing_seen) seen = symbol_seen;
      tov_vma start = 0;
      tov_size_type size = size_of(sym, section, &start);
      if (size == 0) continue;
      asymbol *best = cache->function;
      bool better = false;
      if (start <= offset) {
        if (!best || start > cache->code_start) {
          better = true;
        } else if (start == cache->code_start) {
          bool best_covers = cache->code_start + cache->code_size > offset;
          bool covers = start + size > offset;
          if (!best_covers) {
            better = size > cache->code_size;
          } else if (covers) {
            bool fn = sym->flags & TOV_SYM_FUNCTION, best_fn = best->flags & TOV_SYM_FUNCTION;
            bool typed = elf_type(sym) != STT_NOTYPE, best_typed = elf_type(best) != STT_NOTYPE;
            if (fn != best_fn)
              better = fn;
            else if (typed != best_typed)
              better = typed;
            else
              better = size < cache->code_size;
          }
        }
      }
      if (better) {
        cache->function = sym;
        cache->code_start = start;
        cache->code_size = size;
        cache->file_name =
            (sym->flags & TOV_SYM_LOCAL) || seen != file_after_symbol ? last_file : nullptr;
      } else if (best && start > offset && start < cache->code_start + cache->code_size) {
        // A later symbol inside the best fit ends it.
        cache->code_size = start - cache->code_start;
      }
    }
  }
  if (!cache->function) return nullptr;
  *function_name = cache->function->name;
  if (file_name) *file_name = cache->file_name;
  return cache->function;
}
