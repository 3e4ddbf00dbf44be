#pragma once
// What the tests read back with the library: a linked file's named symbols with the
// sections they lie in, its loaded bytes by address and the stub evaluator's view of them,
// and the branch relocations of an input object.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/tov/arm/arm_stub_eval.h"
#include "tov/reloc.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/tov.h"

namespace armtest {

// A symbol of a file read with the library.
struct LinkedSymbol {
  std::string name, section;
  uint64_t address;  // the section's address plus the value
  flagword flags;
};

// The symbol table of an opened file as the library reads it, ending in a null pointer;
// nothing where it cannot be read.
inline std::optional<std::vector<asymbol *>> symbol_table(tov *file) {
  const long size = file->target->symbol_array_size(file);
  if (size < 0) return std::nullopt;
  std::vector<asymbol *> table(static_cast<size_t>(size) / sizeof(asymbol *) + 1);
  const long n = size > 0 ? file->target->read_symbols(file, table.data()) : 0;
  if (n < 0) return std::nullopt;
  table.resize(static_cast<size_t>(n) + 1);
  table.back() = nullptr;
  return table;
}

// The symbols of a table that have a name and lie in a section, in the table's order.
inline std::vector<LinkedSymbol> linked_symbols(const std::vector<asymbol *> &table) {
  std::vector<LinkedSymbol> out;
  for (const asymbol *s : table) {
    if (!s || !s->section || !s->name || !*s->name) continue;
    out.push_back({s->name, s->section->name,
                   static_cast<uint64_t>(s->section->virtual_address + s->value), s->flags});
  }
  return out;
}

// Those of an opened file; none where its symbols cannot be read.
inline std::vector<LinkedSymbol> linked_symbols(tov *file) {
  const std::optional<std::vector<asymbol *>> table = symbol_table(file);
  return table ? linked_symbols(*table) : std::vector<LinkedSymbol>{};
}

// Whether a name is a mapping symbol: "$a", "$t" or "$d", alone or with a "." suffix.
inline bool is_mapping_symbol(const std::string &name) {
  return name.size() >= 2 && name[0] == '$' && (name.size() == 2 || name[2] == '.');
}

// The address of the first symbol of that name, or ~0.
inline uint64_t address_of(const std::vector<LinkedSymbol> &symbols, const std::string &name) {
  for (const LinkedSymbol &s : symbols)
    if (s.name == name) return s.address;
  return ~uint64_t{0};
}

// A linked file opened for reading with the library (by the target's name, or by what
// the library recognizes where there is none), and its symbols.
class LinkedFile {
 public:
  explicit LinkedFile(const std::string &path, const char *target = "elf32-littlearm") {
    file_ = tov_open_for_reading(path.c_str(), target);
    if (!file_ || !tov_recognize_format(file_, TOV_FORMAT_OBJECT)) return;
    symbols_ = linked_symbols(file_);
  }
  ~LinkedFile() {
    if (file_) tov_close(file_);
  }
  LinkedFile(const LinkedFile &) = delete;
  LinkedFile &operator=(const LinkedFile &) = delete;

  bool ok() const { return file_ && file_->format == TOV_FORMAT_OBJECT; }
  const asection *section(const char *name) const { return tov_lookup_section(file_, name); }
  uint64_t address_of(const std::string &name) const { return armtest::address_of(symbols_, name); }
  // The synthetic symbols ("f@plt") the library makes from the dynamic symbols, by name with
  // their values; none where the dynamic symbols cannot be read.
  std::map<std::string, uint64_t> synthetic_symbols() const {
    std::map<std::string, uint64_t> at;
    const long size = ok() ? file_->target->dynamic_symbol_array_size(file_) : 0;
    if (size <= 0) return at;
    std::vector<asymbol *> dynamic(static_cast<size_t>(size) / sizeof(asymbol *) + 1);
    const long count = file_->target->read_dynamic_symbols(file_, dynamic.data());
    if (count <= 0) return at;
    asymbol *synthetic = nullptr;
    const long made =
        file_->target->make_synthetic_symbols(file_, 0, nullptr, count, dynamic.data(), &synthetic);
    for (long i = 0; i < made; ++i) at[synthetic[i].name] = synthetic[i].value;
    std::free(synthetic);
    return at;
  }

 protected:
  tov *file_ = nullptr;
  std::vector<LinkedSymbol> symbols_;
};

// The contents of a file's loaded sections by address.
class LoadedBytes {
 public:
  // Reads every loaded section that has file data; false where one cannot be read.
  bool load(tov *file, bool big = false) {
    big_ = big;
    for (asection *s = file->sections; s; s = s->next) {
      if (!(s->flags & TOV_SF_LOADED) || !(s->flags & TOV_SF_FILE_DATA) || !s->size) continue;
      std::vector<uint8_t> bytes(s->size);
      if (!tov_get_section_contents(file, s, bytes.data(), 0, s->size)) return false;
      loaded_.push_back({s->virtual_address, std::move(bytes)});
    }
    return true;
  }
  // The `count` bytes at an address as one value in the file's byte order, or nothing
  // where they are not all in one loaded section.
  std::optional<uint32_t> bytes(uint64_t address, unsigned count) const {
    for (const auto &[start, data] : loaded_)
      if (address >= start && address + count <= start + data.size()) {
        uint32_t v = 0;
        for (unsigned i = 0; i < count; ++i)
          v |= uint32_t{data[address - start + i]} << (8 * (big_ ? count - 1 - i : i));
        return v;
      }
    return std::nullopt;
  }
  const std::vector<std::pair<uint64_t, std::vector<uint8_t>>> &sections() const { return loaded_; }

 private:
  bool big_ = false;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> loaded_;
};

// The branch relocations of ARM code, by their names.
inline const std::vector<std::string> kBranchRelocations = {
    "R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_THM_CALL", "R_ARM_THM_JUMP24", "R_ARM_THM_JUMP19"};

// A branch relocation of an input object.
struct InputBranch {
  std::string section;  // the code section it lies in
  uint64_t offset;      // where in that section
  std::string target;   // the symbol it branches to
  bool thumb;           // a Thumb relocation
};

// An input object read with the library: its symbols and the relocations of its code
// sections whose names are among `kinds`.
struct InputBranches {
  bool ok = false;
  std::vector<LinkedSymbol> symbols;
  std::vector<InputBranch> branches;
};

inline InputBranches input_branches(const std::string &path, const char *target,
                                    const std::vector<std::string> &kinds = kBranchRelocations) {
  InputBranches out;
  tov *file = tov_open_for_reading(path.c_str(), target);
  if (!file || !tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    if (file) tov_close(file);
    return out;
  }
  std::optional<std::vector<asymbol *>> symbols = symbol_table(file);
  if (!symbols) {
    tov_close(file);
    return out;
  }
  out.symbols = linked_symbols(*symbols);
  for (asection *s = file->sections; s; s = s->next) {
    if (!(s->flags & TOV_SF_CODE)) continue;
    const long room = file->target->reloc_array_size(file, s);
    if (room <= 0) continue;
    std::vector<arelent *> relocs(static_cast<size_t>(room) / sizeof(arelent *) + 1);
    const long n = file->target->read_relocs(file, s, relocs.data(), symbols->data());
    for (long i = 0; i < n; ++i) {
      const arelent *r = relocs[static_cast<size_t>(i)];
      const std::string howto = r->howto && r->howto->name ? r->howto->name : "";
      bool branch = false;
      for (const std::string &k : kinds) branch |= howto == k;
      if (branch)
        out.branches.push_back(
            {s->name, r->address, (*r->symbol_slot)->name, howto.rfind("R_ARM_THM_", 0) == 0});
    }
  }
  tov_close(file);
  out.ok = true;
  return out;
}

// The evaluator's view of loaded bytes: a function is any of `functions` that starts at
// the address, by `address_of` (a callable from a name to its address).
template <class AddressOf>
armstubeval::Image stub_eval_image(const LoadedBytes &loaded, std::vector<std::string> functions,
                                   AddressOf address_of) {
  armstubeval::Image im;
  im.word = [&loaded](uint64_t a) { return loaded.bytes(a, 4); };
  im.half = [&loaded](uint64_t a) { return loaded.bytes(a, 2); };
  im.function_at = [functions = std::move(functions), address_of](uint64_t a) -> std::string {
    for (const std::string &f : functions)
      if (address_of(f) == a) return f;
    return "";
  };
  return im;
}

}  // namespace armtest
