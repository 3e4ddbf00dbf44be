#pragma once
// What the tests read back from a linked file with the library: its named symbols with the
// sections they lie in, and its loaded bytes by address, with the stub evaluator's view of
// them.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/tov/arm/arm_stub_eval.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/tov.h"

namespace armtest {

struct LinkedSymbol {
  std::string name, section;
  uint64_t address;  // the section's address plus the value
  flagword flags;
};

// The symbols of an opened file that have a name and lie in a section, in the file's order.
inline std::vector<LinkedSymbol> linked_symbols(tov *file) {
  std::vector<LinkedSymbol> out;
  const long size = file->target->symbol_array_size(file);
  std::vector<asymbol *> symbols(size > 0 ? static_cast<size_t>(size) / sizeof(asymbol *) + 1 : 1);
  const long n = size > 0 ? file->target->read_symbols(file, symbols.data()) : 0;
  for (long i = 0; i < n; ++i) {
    const asymbol *s = symbols[static_cast<size_t>(i)];
    if (!s->section || !s->name || !*s->name) continue;
    out.push_back({s->name, s->section->name,
                   static_cast<uint64_t>(s->section->virtual_address + s->value), s->flags});
  }
  return out;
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
    free(synthetic);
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
