// Debug sections of a file: their names, plain and compressed, finding the info sections,
// and loading a section's contents (relocated in a relocatable object) into a buffer that
// the reader keeps for the file; several info sections load as one buffer.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tov/compress.h"
#include "tov/dwarf/dwarf2-internal.h"

// Finds a file's debug sections and reads them into memory when something first asks for them. A
// request goes to _tov_dwarf2_load_section, which uses the caller's buffer if it is already filled
// and otherwise has load_contents look the section up, check it and read it. A failed load is
// recorded in the dwarf2_debug_file and not tried again. The info sections have their own path:
// _tov_dwarf2_load_info_sections walks them with _tov_dwarf2_find_info_section and joins them when
// there are several. Both paths put a NUL after the last byte, which the string readers rely on.
#define DEBUG_ROW(name) \
  { ".debug_" name, ".zdebug_" name }
// Rows are picked by the DWARF_SECTION_ constants, so their order has to match those values. A
// repeated name still needs its own row: DWARF_SECTION_ALT_STR, for one, serves the strings of the
// alternate debug file.
const dwarf_debug_section dwarf_debug_section_names[DWARF_SECTION_COUNT] = {
    DEBUG_ROW("abbrev"),    DEBUG_ROW("aranges"),     DEBUG_ROW("frame"),
    DEBUG_ROW("info"),      DEBUG_ROW("info"),        DEBUG_ROW("line"),
    DEBUG_ROW("loc"),       DEBUG_ROW("macinfo"),     DEBUG_ROW("macro"),
    DEBUG_ROW("pubnames"),  DEBUG_ROW("pubtypes"),    DEBUG_ROW("ranges"),
    DEBUG_ROW("rnglists"),  DEBUG_ROW("static_func"), DEBUG_ROW("static_vars"),
    DEBUG_ROW("str"),       DEBUG_ROW("str"),         DEBUG_ROW("str_offsets"),
    DEBUG_ROW("addr"),      DEBUG_ROW("line_str"),    DEBUG_ROW("types"),
    DEBUG_ROW("sfnames"),   DEBUG_ROW("srcinfo"),     DEBUG_ROW("funcnames"),
    DEBUG_ROW("typenames"), DEBUG_ROW("varnames"),    DEBUG_ROW("weaknames"),
};
#undef DEBUG_ROW

namespace {

// The number of bytes that count as contents. Outside write access a nonzero original_size wins,
// so a section with original_size 100 and size 120 counts as 100 bytes, while a read may still
// fill 120.
tov_size_type section_size(const tov *file, const asection *s) {
  if (file->access_mode != TOV_ACCESS_WRITE && s->original_size != 0) return s->original_size;
  return s->size;
}

bool relocatable(const tov *file) {
  return (file->flags & TOV_FILE_HAS_RELOCS) &&
         !(file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC));
}

// The contents of one debug section into a buffer of at least its size. A relocatable
// object's sections get their relocations applied when the library can do so.
bool read_debug_section(tov *file, asection *s, asymbol **symbols, tov_byte *buffer) {
  // Without symbols, as for the alternate file's strings, or with an empty service slot, the
  // section is read as stored.
  if (symbols && relocatable(file) && (s->flags & TOV_SF_HAS_RELOCATIONS) &&
      _tov_dwarf2_services.read_section_relocated)
    return _tov_dwarf2_services.read_section_relocated(file, s, buffer, symbols) != nullptr;
  return tov_read_whole_section(file, s, &buffer);
}

}  // namespace

namespace {

static_assert(DWARF_SECTION_COUNT <= 32, "a bit per row of the failed-load mask");

// Reads the section of the row, by its plain or its compressed name, into a new buffer.
bool load_contents(tov *file, const dwarf_debug_section *names, unsigned row, asymbol **symbols,
                   tov_byte **buffer, uint64_t *size) {
  const char *name = names[row].uncompressed_name;
  asection *s = tov_lookup_section(file, name);
  const char *found = name;
  if (!s) {
    found = names[row].compressed_name;
    s = tov_lookup_section(file, found);
  }
  if (!s) {
    _tov_dwarf2_error("DWARF error: can't find %s section.", name);
    return false;
  }
  if (!(s->flags & TOV_SF_FILE_DATA)) {
    _tov_report_message("DWARF error: section %s has no contents", found);
    tov_set_error(TOV_ERR_NO_CONTENTS);
    return false;
  }
  // Checked before the allocation, so that a damaged size in the file does not become a huge
  // request.
  if (_tov_section_size_implausible(file, s)) {
    _tov_report_message("DWARF error: section %s is too big", found);
    return false;
  }
  tov_size_type amount = section_size(file, s);
  if (amount == ~tov_size_type{0}) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return false;
  }
  // Room for the larger of the two sizes, plus one byte for the NUL. With amount 100 and size 120
  // that is 121 bytes, and the NUL goes to data[100].
  auto *data = static_cast<tov_byte *>(tov_malloc(std::max(amount, s->size) + 1));
  if (!data) return false;
  if (!read_debug_section(file, s, symbols, data)) {
    free(data);
    return false;
  }
  data[amount] = 0;
  *buffer = data;
  *size = amount;
  return true;
}

}  // namespace

// Callers pass the buffer and size fields that belong to the row; a filled buffer is taken as
// loaded. Strings handed out later point into it, so it must not be freed or replaced while they
// are in use.
bool _tov_dwarf2_load_section(dwarf2_debug_file *file, const dwarf_debug_section *names,
                              unsigned row, asymbol **symbols, uint64_t offset, tov_byte **buffer,
                              uint64_t *size) {
  if (!file || !file->owner || row >= DWARF_SECTION_COUNT) return false;
  if (!*buffer) {
    // The first failure and its error are kept, so later requests fail the same way without
    // another lookup or message.
    const uint32_t bit = uint32_t{1} << row;
    if (file->failed_loads & bit) {
      tov_set_error(file->failed_load_errors[row]);
      return false;
    }
    if (!load_contents(file->owner, names, row, symbols, buffer, size)) {
      file->failed_loads |= bit;
      file->failed_load_errors[row] = tov_get_error();
      return false;
    }
  }
  // Offset 0 passes even for an empty section, so callers that only want the load pass 0 and check
  // bounds themselves. With a size of 0x40, 0x3f passes and 0x40 fails. This failure is not
  // recorded, since the next offset may be good.
  if (offset != 0 && offset >= *size) {
    _tov_dwarf2_error("DWARF error: offset (%lu) greater than or equal to %s size (%lu)",
                      static_cast<unsigned long>(offset), names[row].uncompressed_name,
                      static_cast<unsigned long>(*size));
    return false;
  }
  return true;
}

// A null previous asks for the first section by priority: plain name, compressed name, then the
// linkonce prefix. Otherwise the next section in file order that matches any of the three is
// returned, so repeated calls walk forward until null.
asection *_tov_dwarf2_find_info_section(tov *file, const dwarf_debug_section *names,
                                        asection *previous) {
  const char *name = names[DWARF_SECTION_INFO].uncompressed_name;
  const char *compressed = names[DWARF_SECTION_INFO].compressed_name;
  auto is_info = [&](const asection *s) {
    return (s->flags & TOV_SF_FILE_DATA) &&
           (strcmp(s->name, name) == 0 || strcmp(s->name, compressed) == 0 ||
            strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0);
  };
  if (previous) {
    for (asection *s = previous->next; s; s = s->next)
      if (is_info(s)) return s;
    return nullptr;
  }
  for (const char *want : {name, compressed}) {
    for (asection *s = file->sections; s; s = s->next)
      if (strcmp(s->name, want) == 0) {
        // A section of this name without file data ends the search for the name, and the next name
        // is tried.
        if (s->flags & TOV_SF_FILE_DATA) return s;
        break;
      }
  }
  for (asection *s = file->sections; s; s = s->next)
    if ((s->flags & TOV_SF_FILE_DATA) && strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0) return s;
  return nullptr;
}

bool _tov_dwarf2_load_info_sections(tov *debug_file, const dwarf_debug_section *names,
                                    asection *info, dwarf2_debug_file *main) {
  asection *second = _tov_dwarf2_find_info_section(debug_file, names, info);
  bool named = strcmp(info->name, names[DWARF_SECTION_INFO].uncompressed_name) == 0 ||
               strcmp(info->name, names[DWARF_SECTION_INFO].compressed_name) == 0;
  if (!second && named) {
    if (!_tov_dwarf2_load_section(main, names, DWARF_SECTION_INFO, main->symbols, 0,
                                  &main->info_buffer, &main->info_size)) {
      return false;
    }
  } else {
    // Several info sections are read as one buffer, in section order (so is a lone
    // ".gnu.linkonce.wi." section, which the lookup by name would not find).
    uint64_t total = 0;
    for (asection *s = info; s; s = _tov_dwarf2_find_info_section(debug_file, names, s)) {
      if (_tov_section_size_implausible(debug_file, s)) {
        return false;
      }
      uint64_t size = section_size(debug_file, s);
      // An unsigned sum that wraps comes out below the old total.
      if (total + size < total) {
        tov_set_error(TOV_ERR_NO_MEMORY);
        return false;
      }
      total += size;
    }
    auto *buffer = static_cast<tov_byte *>(tov_malloc(total + 1));
    if (!buffer) {
      return false;
    }
    uint64_t at = 0;
    // This walk visits the same sections as the one that summed the sizes, so the writes end
    // exactly at total.
    for (asection *s = info; s; s = _tov_dwarf2_find_info_section(debug_file, names, s)) {
      uint64_t size = section_size(debug_file, s);
      if (size == 0) continue;
      // A section whose read needs more room than its size says is read on its own first.
      tov_byte *scratch = nullptr;
      bool ok;
      if (s->size > size) {
        scratch = static_cast<tov_byte *>(tov_malloc(s->size));
        ok = scratch && read_debug_section(debug_file, s, main->symbols, scratch);
        if (ok) memcpy(buffer + at, scratch, size);
        free(scratch);
      } else {
        ok = read_debug_section(debug_file, s, main->symbols, buffer + at);
      }
      if (!ok) {
        free(buffer);
        return false;
      }
      at += size;
    }
    buffer[total] = 0;
    main->info_buffer = buffer;
    main->info_size = total;
  }
  return true;
}
