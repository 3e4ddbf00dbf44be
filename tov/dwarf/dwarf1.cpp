// The DWARF 1 reader. Units are parsed lazily in file order as lookups need them, and a
// unit's line table and function list are decoded on its first use. Every walk follows
// sibling offsets only forward, so no input can make it revisit an entry.

#include "tov/dwarf/dwarf1.h"

#include <algorithm>
#include <cstdlib>

#include "tov/cursor.h"
#include "tov/elf/elf-tov.h"
#include "tov/link.h"
#include "tov/tov.h"

namespace {

bool big_endian_data(const tov *file) {
  return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

// A whole section, relocated when the file is a relocatable object, into a heap block one
// byte longer than the data (a NUL follows it).
bool read_section(tov *file, const char *name, asymbol **symbols, tov_byte **buffer,
                  const tov_byte **end) {
  asection *s = tov_lookup_section(file, name);
  if (!s || !(s->flags & TOV_SF_FILE_DATA)) return false;
  if (_tov_section_size_implausible(file, s)) return false;
  tov_size_type size = s->original_size != 0 ? s->original_size : s->size;
  auto *data = static_cast<tov_byte *>(tov_malloc(std::max(size, s->size) + 1));
  if (!data) return false;
  if (!tov_read_section_relocated(file, s, data, symbols)) {
    free(data);
    return false;
  }
  data[size] = 0;
  *buffer = data;
  *end = data + size;
  return true;
}

// The offset of an entry in ".debug" as the pointer it names, or NULL when it lies at or
// past the end.
const tov_byte *debug_at(const dwarf1_debug *state, uint32_t offset) {
  if (offset >= static_cast<uint64_t>(state->debug_end - state->debug)) return nullptr;
  return state->debug + offset;
}

bool read_lines(dwarf1_debug *state, dwarf1_unit *unit) {
  if (!state->line_tried) {
    state->line_tried = true;
    if (!read_section(state->file, ".line", state->symbols, &state->line, &state->line_end)) {
      state->line = nullptr;
      state->line_end = nullptr;
    }
  }
  if (!state->line) return false;

  tov_io::ByteCursor c(state->line, static_cast<size_t>(state->line_end - state->line),
                       big_endian_data(state->file));
  c.seek(unit->stmt_list_offset);
  uint32_t length = c.u32();
  uint32_t base = c.u32();
  unit->line_count = 0;
  unit->lines = nullptr;
  if (c.ok()) {
    // The declared length only bounds the table; what is there counts.
    uint64_t declared = length >= 8 ? (uint64_t{length} - 8) / 10 : 0;
    uint64_t count = std::min<uint64_t>(declared, c.remaining() / 10);
    if (count != 0) {
      unit->lines =
          static_cast<dwarf1_line *>(tov_pool_alloc(state->file, count * sizeof(dwarf1_line)));
      if (!unit->lines) return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t line = c.u32();
      c.u16();  // position in the line
      uint32_t offset = c.u32();
      if (!c.ok()) break;
      unit->lines[unit->line_count++] = {uint64_t{base} + offset, line};
    }
  }
  unit->lines_read = true;
  return true;
}

bool is_function_tag(unsigned tag) {
  return tag == DWARF1_TAG_GLOBAL_SUBROUTINE || tag == DWARF1_TAG_SUBROUTINE ||
         tag == DWARF1_TAG_INLINED_SUBROUTINE || tag == DWARF1_TAG_ENTRY_POINT;
}

bool read_functions(dwarf1_debug *state, dwarf1_unit *unit) {
  for (const tov_byte *p = unit->first_child; p;) {
    dwarf1_die die;
    if (!_tov_dwarf1_parse_die(state->file, &die, p, state->debug_end)) return false;
    if (is_function_tag(die.tag)) {
      auto *f =
          static_cast<dwarf1_function *>(tov_pool_alloc(state->file, sizeof(dwarf1_function)));
      if (!f) return false;
      *f = {unit->functions, die.name, die.low_pc, die.high_pc};
      unit->functions = f;
    }
    // A sibling that does not lie ahead of this entry would lead the walk back; it ends here.
    const tov_byte *next = die.sibling ? debug_at(state, die.sibling) : nullptr;
    p = next > p ? next : nullptr;
  }
  unit->functions_read = true;
  return true;
}

}  // namespace

bool _tov_dwarf1_parse_die(tov *file, dwarf1_die *die, const tov_byte *entry, const tov_byte *end) {
  *die = {};
  if (entry >= end) return false;
  tov_io::ByteCursor all(entry, static_cast<size_t>(end - entry), big_endian_data(file));
  uint32_t length = all.u32();
  if (!all.ok() || length <= 4 || length > all.size()) return false;
  die->length = length;
  if (length < 6) return true;  // a filler entry, tag 0

  tov_io::ByteCursor c = all.sub(0, length);
  c.skip(4);
  die->tag = c.u16();
  while (c.remaining() >= 2) {
    unsigned attribute = c.u16();
    switch (attribute & 0xf) {
      case 1:    // address
      case 2:    // reference
      case 6: {  // 4-byte data
        if (c.remaining() < 4) {
          c.skip(c.remaining());
          break;
        }
        uint32_t value = c.u32();
        if (attribute == DWARF1_AT_LOW_PC) die->low_pc = value;
        if (attribute == DWARF1_AT_HIGH_PC) die->high_pc = value;
        if (attribute == DWARF1_AT_SIBLING) die->sibling = value;
        if (attribute == DWARF1_AT_STMT_LIST) {
          die->stmt_list_offset = value;
          die->has_stmt_list = true;
        }
        break;
      }
      case 3: {  // block with a 2-byte length
        uint16_t size = c.u16();
        if (!c.ok() || size > c.remaining()) return false;
        c.skip(size);
        break;
      }
      case 4: {  // block with a 4-byte length
        uint32_t size = c.u32();
        if (!c.ok() || size > c.remaining()) return false;
        c.skip(size);
        break;
      }
      case 5:
        c.skip(std::min<size_t>(2, c.remaining()));
        break;
      case 7:
        c.skip(std::min<size_t>(8, c.remaining()));
        break;
      case 8: {  // string, bounded by the entry's end
        const char *start = reinterpret_cast<const char *>(c.rest().data());
        c.cstr();
        if (!c.ok()) return true;  // no NUL inside the entry: no name, nothing more to read
        if (attribute == DWARF1_AT_NAME) die->name = start;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

bool _tov_dwarf1_unit_find_pc(dwarf1_debug *state, dwarf1_unit *unit, uint64_t address,
                              const char **file_name, const char **function, unsigned *line) {
  if (address < unit->low_pc || address >= unit->high_pc || !unit->has_stmt_list) return false;
  if (!unit->lines_read && !read_lines(state, unit)) return false;
  if (!unit->functions_read && !unit->functions && unit->first_child &&
      !read_functions(state, unit))
    return false;

  bool line_found = false;
  for (uint32_t i = 0; i + 1 < unit->line_count; ++i) {
    if (unit->lines[i].address <= address && address < unit->lines[i + 1].address) {
      *file_name = unit->name;
      *line = unit->lines[i].line;
      line_found = true;
      break;
    }
  }
  for (dwarf1_function *f = unit->functions; f; f = f->prev) {
    if (f->low_pc <= address && address < f->high_pc) {
      *function = f->name;
      return true;
    }
  }
  return line_found;
}

bool _tov_dwarf1_find_source_position(tov *file, asymbol **symbols, asection *section,
                                      tov_vma offset, const char **file_name, const char **function,
                                      unsigned *line) {
  *file_name = nullptr;
  *function = nullptr;
  *line = 0;
  if (file->target->flavour != TOV_FLAVOUR_ELF || !file->format_data) return false;
  void **slot = &elf_file_data_of(file)->dwarf1_info;
  uint64_t address = section->virtual_address + offset;

  auto *state = static_cast<dwarf1_debug *>(*slot);
  if (!state) {
    state = static_cast<dwarf1_debug *>(tov_pool_zalloc(file, sizeof(dwarf1_debug)));
    if (!state) return false;
    *slot = state;
    state->file = file;
    state->symbols = symbols;
    tov_byte *debug;
    const tov_byte *end;
    if (!read_section(file, ".debug", symbols, &debug, &end)) return false;
    state->debug = debug;
    state->debug_end = end;
    state->next_entry = debug;
  }
  if (!state->debug) return false;

  for (dwarf1_unit *u = state->units; u; u = u->prev)
    if (u->low_pc <= address && address < u->high_pc)
      return _tov_dwarf1_unit_find_pc(state, u, address, file_name, function, line);

  while (state->next_entry && state->next_entry < state->debug_end) {
    const tov_byte *entry = state->next_entry;
    dwarf1_die die;
    if (!_tov_dwarf1_parse_die(file, &die, entry, state->debug_end)) return false;
    const tov_byte *after = entry + die.length;

    // The next entry: the sibling when there is one and it lies ahead, else the one right
    // after. A sibling pointing back or past the end ends the scan of the section.
    const tov_byte *next = after;
    if (die.sibling != 0) {
      const tov_byte *sibling = debug_at(state, die.sibling);
      next = sibling > entry ? sibling : nullptr;
    }
    state->next_entry = next;

    if (die.tag != DWARF1_TAG_COMPILE_UNIT) continue;
    auto *unit = static_cast<dwarf1_unit *>(tov_pool_zalloc(file, sizeof(dwarf1_unit)));
    if (!unit) return false;
    unit->prev = state->units;
    state->units = unit;
    unit->name = die.name;
    unit->low_pc = die.low_pc;
    unit->high_pc = die.high_pc;
    unit->has_stmt_list = die.has_stmt_list;
    unit->stmt_list_offset = die.stmt_list_offset;
    if (die.sibling != 0 && after < state->debug_end &&
        static_cast<uint64_t>(after - state->debug) != die.sibling)
      unit->first_child = after;
    if (unit->low_pc <= address && address < unit->high_pc)
      return _tov_dwarf1_unit_find_pc(state, unit, address, file_name, function, line);
  }
  return false;
}

void _tov_dwarf1_free_debug_info(tov *, void **slot) {
  auto *state = static_cast<dwarf1_debug *>(*slot);
  if (!state) return;
  free(state->debug);
  free(state->line);
  state->debug = nullptr;
  state->line = nullptr;
  *slot = nullptr;
}
