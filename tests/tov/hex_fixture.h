#pragma once
// Helpers of the hex text format tests: the committed fixtures, writing a file of chosen
// sections through the library, reading one back with its section contents, and
// catching the library's messages.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tov/file_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/hexio.h"
#include "tov/tov.h"

namespace hextest {

inline std::string fixture(const std::string &name) {
  return std::string(TOV_SOURCE_DIR) + "/tests/tov/fixtures/hex/" + name;
}

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A section to write: name, load (and virtual) address, bytes, flags.
struct OutSection {
  std::string name;
  tov_vma address;
  std::string bytes;
  flagword flags = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA | TOV_SF_DATA;
};

// A section read back: name, virtual address, contents.
struct InSection {
  std::string name;
  tov_vma address;
  std::string bytes;
  bool operator==(const InSection &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const InSection &s) {
  return os << s.name << "@0x" << std::hex << s.address << std::dec << "[" << s.bytes.size() << "]";
}

// Writes the sections (contents set in the order given) to `path` as `target`; the
// symbols, when given, become the output symbol table. Returns tov_close's result.
inline bool write_sections(const std::string &path, const char *target,
                           const std::vector<OutSection> &sections, tov_vma start = 0,
                           std::vector<asymbol *> *symbols = nullptr, tov **keep_open = nullptr) {
  tov *file = tov_open_for_writing(path.c_str(), target);
  if (!file) return false;
  if (!tov_set_format(file, TOV_FORMAT_OBJECT)) {
    tov_close(file);
    return false;
  }
  std::vector<asection *> made;
  for (const OutSection &s : sections) {
    // Section names are stored, not copied: they go into the file's pool.
    auto *name = static_cast<char *>(tov_pool_alloc(file, s.name.size() + 1));
    if (!name) return false;
    memcpy(name, s.name.c_str(), s.name.size() + 1);
    asection *sec = tov_add_section_with_flags(file, name, s.flags);
    if (!sec) return false;
    tov_set_section_size(sec, s.bytes.size());
    sec->virtual_address = sec->load_address = s.address;
    sec->destination_section = sec;
    made.push_back(sec);
  }
  if (symbols) {
    symbols->push_back(nullptr);
    tov_set_symbol_table(file, symbols->data(), static_cast<unsigned>(symbols->size() - 1));
  }
  tov_set_start_address(file, start);
  bool ok = true;
  for (size_t i = 0; i < sections.size() && ok; ++i)
    if (sections[i].flags & TOV_SF_FILE_DATA)
      ok = tov_set_section_contents(file, made[i], sections[i].bytes.data(), 0,
                                    sections[i].bytes.size());
  if (keep_open) {
    *keep_open = file;
    return ok;
  }
  return tov_close(file) && ok;
}

// An opened and recognised file, closed with the object.
struct Opened {
  tovtest::FilePtr file;
  bool ok = false;
  std::string target;
  std::vector<InSection> sections;
  std::vector<asymbol *> symbols;
};

// Opens `path` (by the named target, or by detection), reads every section's contents
// and the symbols.
inline Opened open_and_read(const std::string &path, const char *target = nullptr) {
  Opened o;
  o.file.reset(tov_open_for_reading(path.c_str(), target));
  if (!o.file) return o;
  tov *file = o.file.get();
  if (!tov_recognize_format(file, TOV_FORMAT_OBJECT)) return o;
  o.target = file->target->name;
  for (asection *s = file->sections; s; s = s->next) {
    std::string bytes(s->size, '\0');
    if (!tov_get_section_contents(file, s, bytes.data(), 0, s->size)) return o;
    o.sections.push_back({s->name, s->virtual_address, bytes});
  }
  long size = file->target->symbol_array_size(file);
  if (size < 0) return o;
  o.symbols.resize(static_cast<size_t>(size) / sizeof(asymbol *) + 1);
  long count = size ? file->target->read_symbols(file, o.symbols.data()) : 0;
  if (count < 0) return o;
  o.symbols.resize(static_cast<size_t>(count));
  o.ok = true;
  return o;
}

using tovtest::Messages;

}  // namespace hextest
